// Net buffer list pools, net buffer lists with their net buffer, and NDIS MDLs.
#include <atomic>
#include <new>

#include "g7/faults.h"
#include "g7/pool.h"
#include "g7/verifier.h"
#include "host.h"

using namespace g7;

namespace {

constexpr ULONG kNblPoolMagic = 0x4E424C50;  // "NBLP"

// What a pool handle points at. It lives in pool memory charged to the pool's tag, so a
// pool never freed shows up among the leaks.
struct NblPool {
    ULONG magic = kNblPoolMagic;
    ULONG tag = 0;
    bool allocate_net_buffer = false;
    std::atomic<LONG> outstanding{0};
};

// A list and its one net buffer come in one block.
struct NblBlock {
    NET_BUFFER_LIST list;
    NET_BUFFER buffer;
};

NblPool* PoolFromHandle(NDIS_HANDLE handle, const char* call)
{
    auto* pool = static_cast<NblPool*>(handle);
    if (pool == nullptr || pool->magic != kNblPoolMagic)
        BugCheck(kDriverVerifierDetectedViolation, "%s: %p is not a net buffer list pool", call, handle);
    return pool;
}

}  // namespace

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters)
{
    (void)NdisHandle;
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateNetBufferListPool");
    if (Parameters == nullptr) BugCheck(kDriverVerifierDetectedViolation, "NdisAllocateNetBufferListPool: no parameters");
    if (Parameters->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        Parameters->Header.Revision < NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ||
        Parameters->Header.Size < NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1)
        return nullptr;
    if (Parameters->PoolTag == 0)
        BugCheck(kDriverVerifierDetectedViolation, "NdisAllocateNetBufferListPool: pool tag 0");
    // TODO(send paths: context areas and data buffers allocated with the lists)
    if (Parameters->ContextSize != 0 || Parameters->DataSize != 0) return nullptr;
    void* memory = PoolAllocate(false, sizeof(NblPool), Parameters->PoolTag, true, "NdisAllocateNetBufferListPool",
                                __builtin_return_address(0));
    if (memory == nullptr) return nullptr;
    auto* pool = new (memory) NblPool;
    pool->tag = Parameters->PoolTag;
    pool->allocate_net_buffer = Parameters->fAllocateNetBuffer != FALSE;
    return pool;
}

VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeNetBufferListPool");
    NblPool* pool = PoolFromHandle(PoolHandle, "NdisFreeNetBufferListPool");
    LONG outstanding = pool->outstanding.load();
    if (outstanding != 0)
        BugCheck(kDriverVerifierDetectedViolation,
                 "NdisFreeNetBufferListPool: pool %p still has %d net buffer lists", PoolHandle, outstanding);
    pool->magic = 0;
    ULONG tag = pool->tag;
    pool->~NblPool();
    PoolFree(pool, tag, __builtin_return_address(0));
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateNetBufferAndNetBufferList");
    NblPool* pool = PoolFromHandle(PoolHandle, "NdisAllocateNetBufferAndNetBufferList");
    if (!pool->allocate_net_buffer)
        BugCheck(kDriverVerifierDetectedViolation,
                 "NdisAllocateNetBufferAndNetBufferList: pool %p does not allocate net buffers", PoolHandle);
    // TODO(send paths: context areas allocated with the lists)
    if (ContextSize != 0 || ContextBackFill != 0) return nullptr;

    // The used data starts in the MDL that holds byte DataOffset of the chain.
    PMDL current = MdlChain;
    ULONG currentOffset = DataOffset;
    SIZE_T chainBytes = 0;
    for (PMDL m = MdlChain; m != nullptr; m = m->Next) chainBytes += m->ByteCount;
    if (SIZE_T{DataOffset} + DataLength > chainBytes)
        BugCheck(kDriverVerifierDetectedViolation,
                 "NdisAllocateNetBufferAndNetBufferList: offset %u and length %zu past the %zu bytes of the MDLs",
                 DataOffset, static_cast<size_t>(DataLength), static_cast<size_t>(chainBytes));
    while (current != nullptr && currentOffset >= current->ByteCount && current->Next != nullptr) {
        currentOffset -= current->ByteCount;
        current = current->Next;
    }

    void* memory = PoolAllocate(false, sizeof(NblBlock), pool->tag, true, "NdisAllocateNetBufferAndNetBufferList",
                                __builtin_return_address(0));
    if (memory == nullptr) return nullptr;
    auto* block = static_cast<NblBlock*>(memory);
    NET_BUFFER* nb = &block->buffer;
    nb->MdlChain = MdlChain;
    nb->CurrentMdl = current;
    nb->CurrentMdlOffset = currentOffset;
    nb->DataOffset = DataOffset;
    nb->DataLength = static_cast<ULONG>(DataLength);
    nb->NdisPoolHandle = PoolHandle;
    NET_BUFFER_LIST* nbl = &block->list;
    nbl->FirstNetBuffer = nb;
    nbl->NdisPoolHandle = PoolHandle;
    pool->outstanding.fetch_add(1);
    return nbl;
}

VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeNetBufferList");
    if (NetBufferList == nullptr) BugCheck(kDriverVerifierDetectedViolation, "NdisFreeNetBufferList: no list");
    NblPool* pool = PoolFromHandle(NetBufferList->NdisPoolHandle, "NdisFreeNetBufferList");
    auto* block = reinterpret_cast<NblBlock*>(NetBufferList);
    // A driver that chained other net buffers in must put the list back as it got it.
    if (NetBufferList->FirstNetBuffer != &block->buffer || block->buffer.Next != nullptr)
        BugCheck(kDriverVerifierDetectedViolation,
                 "NdisFreeNetBufferList: list %p does not hold the net buffer it was allocated with",
                 static_cast<void*>(NetBufferList));
    NetBufferList->NdisPoolHandle = nullptr;
    pool->outstanding.fetch_sub(1);
    PoolFree(block, pool->tag, __builtin_return_address(0));
}

PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length)
{
    (void)NdisHandle;
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateMdl");
    if (ShouldFail("NdisAllocateMdl")) return nullptr;
    PMDL mdl = IoAllocateMdl(VirtualAddress, Length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) return nullptr;
    MmBuildMdlForNonPagedPool(mdl);
    return mdl;
}

VOID NdisFreeMdl(PMDL Mdl)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeMdl");
    IoFreeMdl(Mdl);
}
