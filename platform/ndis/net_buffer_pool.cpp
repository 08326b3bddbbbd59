// Pools of lone net buffers (no list around them) and the net buffers they give out.

#include "host.h"
#include "pool_head.h"

using namespace g7;

namespace {

// Hands out single net buffers from pools that a driver creates beforehand. Each allocation
// resolves the pool handle, takes memory under the pool's tag, has NdisDescribeNetBuffer fill in
// the MDL chain and data range, and raises the pool's outstanding count. The net buffer carries
// its pool handle, which is how NdisFreeNetBuffer finds the tag and the count to lower. The pool
// must therefore outlive the net buffers taken from it.
constexpr ULONG kNbPoolMagic = 0x4E42504C;  // "NBPL"

struct NbPool {
    NdisPoolHead head;
};

// Fixes the magic and the report wording for all handle lookups here; the magic differs from that
// of the list pools.
NbPool* PoolFromHandle(NDIS_HANDLE handle, const char* call)
{
    return NdisPoolFromHandle<NbPool>(handle, kNbPoolMagic, call, "net buffer");
}

}  // namespace

NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters)
{
    (void)NdisHandle;
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateNetBufferPool");
    if (Parameters == nullptr) BugCheck(kDriverVerifierDetectedViolation, "NdisAllocateNetBufferPool: no parameters");
    // Checked before the remaining fields are read. An unfit header yields NULL, while the zero
    // tag below is treated as a driver error.
    if (Parameters->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        Parameters->Header.Revision < NET_BUFFER_POOL_PARAMETERS_REVISION_1 ||
        Parameters->Header.Size < NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1)
        return nullptr;
    if (Parameters->PoolTag == 0) BugCheck(kDriverVerifierDetectedViolation, "NdisAllocateNetBufferPool: pool tag 0");
    // TODO(send paths: data buffers allocated with the net buffers)
    if (Parameters->DataSize != 0) return nullptr;
    return NdisPoolCreate<NbPool>(kNbPoolMagic, Parameters->PoolTag, "NdisAllocateNetBufferPool",
                                  __builtin_return_address(0));
}

VOID NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeNetBufferPool");
    NdisPoolDestroy(PoolFromHandle(PoolHandle, "NdisFreeNetBufferPool"), "NdisFreeNetBufferPool", "net buffers",
                    __builtin_return_address(0));
}

PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateNetBuffer");
    NbPool* pool = PoolFromHandle(PoolHandle, "NdisAllocateNetBuffer");
    void* memory = PoolAllocate(false, sizeof(NET_BUFFER), pool->head.tag, true, "NdisAllocateNetBuffer",
                                __builtin_return_address(0));
    // Nothing has been counted yet, so failure needs no cleanup.
    if (memory == nullptr) return nullptr;
    auto* nb = static_cast<PNET_BUFFER>(memory);
    // The pool handle goes in here too; NdisFreeNetBuffer later reads it back from the net buffer.
    NdisDescribeNetBuffer(nb, PoolHandle, MdlChain, DataOffset, DataLength, "NdisAllocateNetBuffer");
    pool->head.outstanding.fetch_add(1);
    return nb;
}

VOID NdisFreeNetBuffer(PNET_BUFFER NetBuffer)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeNetBuffer");
    if (NetBuffer == nullptr) BugCheck(kDriverVerifierDetectedViolation, "NdisFreeNetBuffer: no net buffer");
    NbPool* pool = PoolFromHandle(NetBuffer->NdisPoolHandle, "NdisFreeNetBuffer");
    // The pool was looked up through this field just above, so it can be cleared only now.
    NetBuffer->NdisPoolHandle = nullptr;
    pool->head.outstanding.fetch_sub(1);
    // Frees only the NET_BUFFER itself under the tag it was allocated with; the MDL chain is not
    // touched.
    PoolFree(NetBuffer, pool->head.tag, __builtin_return_address(0));
}
