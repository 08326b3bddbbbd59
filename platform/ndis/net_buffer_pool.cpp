// Pools of lone net buffers (no list around them) and the net buffers they give out.

#include <atomic>
#include <new>

#include "g7/faults.h"
#include "g7/pool.h"
#include "host.h"

using namespace g7;

namespace {

constexpr ULONG kNbPoolMagic = 0x4E42504C;  // "NBPL"

// Lives in pool memory charged to the pool's tag, so a pool never freed shows up
// among the leaks.
struct NbPool {
    ULONG magic = kNbPoolMagic;
    ULONG tag = 0;
    std::atomic<LONG> outstanding{0};
};

NbPool* PoolFromHandle(NDIS_HANDLE handle, const char* call)
{
    auto* pool = static_cast<NbPool*>(handle);
    if (pool == nullptr || pool->magic != kNbPoolMagic)
        BugCheck(kDriverVerifierDetectedViolation, "%s: %p is not a net buffer pool", call, handle);
    return pool;
}

}  // namespace

NDIS_HANDLE NdisAllocateNetBufferPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_POOL_PARAMETERS Parameters)
{
    (void)NdisHandle;
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateNetBufferPool");
    if (Parameters == nullptr) BugCheck(kDriverVerifierDetectedViolation, "NdisAllocateNetBufferPool: no parameters");
    if (Parameters->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        Parameters->Header.Revision < NET_BUFFER_POOL_PARAMETERS_REVISION_1 ||
        Parameters->Header.Size < NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1)
        return nullptr;
    if (Parameters->PoolTag == 0) BugCheck(kDriverVerifierDetectedViolation, "NdisAllocateNetBufferPool: pool tag 0");
    // TODO(send paths: data buffers allocated with the net buffers)
    if (Parameters->DataSize != 0) return nullptr;
    void* memory = PoolAllocate(false, sizeof(NbPool), Parameters->PoolTag, true, "NdisAllocateNetBufferPool",
                                __builtin_return_address(0));
    if (memory == nullptr) return nullptr;
    auto* pool = new (memory) NbPool;
    pool->tag = Parameters->PoolTag;
    return pool;
}

VOID NdisFreeNetBufferPool(NDIS_HANDLE PoolHandle)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeNetBufferPool");
    NbPool* pool = PoolFromHandle(PoolHandle, "NdisFreeNetBufferPool");
    LONG outstanding = pool->outstanding.load();
    if (outstanding != 0)
        BugCheck(kPlatformMisuse, "NdisFreeNetBufferPool: pool %p still has %d net buffers", PoolHandle,
                 outstanding);
    pool->magic = 0;
    ULONG tag = pool->tag;
    pool->~NbPool();
    PoolFree(pool, tag, __builtin_return_address(0));
}

PNET_BUFFER NdisAllocateNetBuffer(NDIS_HANDLE PoolHandle, PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateNetBuffer");
    NbPool* pool = PoolFromHandle(PoolHandle, "NdisAllocateNetBuffer");
    SIZE_T chainBytes = 0;
    for (PMDL m = MdlChain; m != nullptr; m = m->Next) chainBytes += m->ByteCount;
    if (SIZE_T{DataOffset} + DataLength > chainBytes)
        BugCheck(kDriverVerifierDetectedViolation,
                 "NdisAllocateNetBuffer: offset %u and length %zu past the %zu bytes of the MDLs", DataOffset,
                 static_cast<size_t>(DataLength), static_cast<size_t>(chainBytes));
    // The used data starts in the MDL that holds byte DataOffset of the chain.
    PMDL current = MdlChain;
    ULONG currentOffset = DataOffset;
    while (current != nullptr && currentOffset >= current->ByteCount && current->Next != nullptr) {
        currentOffset -= current->ByteCount;
        current = current->Next;
    }
    void* memory = PoolAllocate(false, sizeof(NET_BUFFER), pool->tag, true, "NdisAllocateNetBuffer",
                                __builtin_return_address(0));
    if (memory == nullptr) return nullptr;
    auto* nb = static_cast<PNET_BUFFER>(memory);
    nb->MdlChain = MdlChain;
    nb->CurrentMdl = current;
    nb->CurrentMdlOffset = currentOffset;
    nb->DataOffset = DataOffset;
    nb->DataLength = static_cast<ULONG>(DataLength);
    nb->NdisPoolHandle = PoolHandle;
    pool->outstanding.fetch_add(1);
    return nb;
}

VOID NdisFreeNetBuffer(PNET_BUFFER NetBuffer)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeNetBuffer");
    if (NetBuffer == nullptr) BugCheck(kDriverVerifierDetectedViolation, "NdisFreeNetBuffer: no net buffer");
    NbPool* pool = PoolFromHandle(NetBuffer->NdisPoolHandle, "NdisFreeNetBuffer");
    NetBuffer->NdisPoolHandle = nullptr;
    pool->outstanding.fetch_sub(1);
    PoolFree(NetBuffer, pool->tag, __builtin_return_address(0));
}
