// Net buffer list pools, net buffer lists with their net buffer, and NDIS MDLs.
#include "g7/faults.h"
#include "host.h"
#include "pool_head.h"

using namespace g7;

namespace {

// Hands out net buffer lists that each carry one net buffer in the same allocation, and builds
// MDLs over nonpaged memory for drivers. A driver first creates a pool, which fixes the tag and
// says whether net buffers come with the lists. Allocation finds the pool through its handle,
// takes one block, links the list to its buffer and raises the pool's outstanding count. The list
// remembers the pool handle, so freeing needs nothing but the list: it finds the pool again,
// checks that the block is as it was handed out, and lowers the count. The MDL functions share no
// state with the pools.
constexpr ULONG kNblPoolMagic = 0x4E424C50;  // "NBLP"

struct NblPool {
    NdisPoolHead head;
    // Set once when the pool is created; NdisAllocateNetBufferAndNetBufferList refuses a pool
    // without it.
    bool allocate_net_buffer = false;
};

// A list and its one net buffer come in one block.
struct NblBlock {
    // Must stay the first member: NdisFreeNetBufferList casts the list pointer back to the block.
    NET_BUFFER_LIST list;
    NET_BUFFER buffer;
};

// Every use of a handle in these pool functions goes through here, so the magic and the wording of
// the reports stay the same for allocation, freeing and pool destruction.
NblPool* PoolFromHandle(NDIS_HANDLE handle, const char* call)
{
    return NdisPoolFromHandle<NblPool>(handle, kNblPoolMagic, call, "net buffer list");
}

}  // namespace

NDIS_HANDLE NdisAllocateNetBufferListPool(NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters)
{
    (void)NdisHandle;
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateNetBufferListPool");
    if (Parameters == nullptr) BugCheck(kDriverVerifierDetectedViolation, "NdisAllocateNetBufferListPool: no parameters");
    // The header is judged before any other field is read, because it says how much of the
    // structure the caller filled in. A wrong type, revision or size is an ordinary failure with
    // NULL, whereas a zero tag is a bug check.
    if (Parameters->Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
        Parameters->Header.Revision < NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1 ||
        Parameters->Header.Size < NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1)
        return nullptr;
    if (Parameters->PoolTag == 0)
        BugCheck(kDriverVerifierDetectedViolation, "NdisAllocateNetBufferListPool: pool tag 0");
    // TODO(send paths: context areas and data buffers allocated with the lists)
    if (Parameters->ContextSize != 0 || Parameters->DataSize != 0) return nullptr;
    NblPool* pool = NdisPoolCreate<NblPool>(kNblPoolMagic, Parameters->PoolTag, "NdisAllocateNetBufferListPool",
                                            __builtin_return_address(0));
    if (pool == nullptr) return nullptr;
    // Folds any nonzero BOOLEAN into true.
    pool->allocate_net_buffer = Parameters->fAllocateNetBuffer != FALSE;
    return pool;
}

VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeNetBufferListPool");
    // The handle is resolved before anything is destroyed, and the caller's return address is
    // passed on with it.
    NdisPoolDestroy(PoolFromHandle(PoolHandle, "NdisFreeNetBufferListPool"), "NdisFreeNetBufferListPool",
                    "net buffer lists", __builtin_return_address(0));
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(NDIS_HANDLE PoolHandle, USHORT ContextSize,
                                                       USHORT ContextBackFill, PMDL MdlChain, ULONG DataOffset,
                                                       SIZE_T DataLength)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateNetBufferAndNetBufferList");
    NblPool* pool = PoolFromHandle(PoolHandle, "NdisAllocateNetBufferAndNetBufferList");
    // A mismatch between the pool's kind and this call is a driver error, not a shortage, so it
    // does not come back as NULL.
    if (!pool->allocate_net_buffer)
        BugCheck(kDriverVerifierDetectedViolation,
                 "NdisAllocateNetBufferAndNetBufferList: pool %p does not allocate net buffers", PoolHandle);
    // TODO(send paths: context areas allocated with the lists)
    if (ContextSize != 0 || ContextBackFill != 0) return nullptr;

    // One allocation holds both structures, so a failure leaves nothing half made and a single
    // PoolFree releases both.
    void* memory = PoolAllocate(false, sizeof(NblBlock), pool->head.tag, true,
                                "NdisAllocateNetBufferAndNetBufferList",
                                __builtin_return_address(0));
    if (memory == nullptr) return nullptr;
    auto* block = static_cast<NblBlock*>(memory);
    NET_BUFFER* nb = &block->buffer;
    NdisDescribeNetBuffer(nb, PoolHandle, MdlChain, DataOffset, DataLength, "NdisAllocateNetBufferAndNetBufferList");
    NET_BUFFER_LIST* nbl = &block->list;
    nbl->FirstNetBuffer = nb;
    // The way back to the pool: NdisFreeNetBufferList has no pool argument and reads this field.
    nbl->NdisPoolHandle = PoolHandle;
    // Counted only after the block exists, so failed allocations need no undoing.
    pool->head.outstanding.fetch_add(1);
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
    // NdisReceiveHeld tells whether a receive still has the list; freeing it then would pull the
    // memory from under that user.
    if (NdisReceiveHeld(NetBufferList))
        BugCheck(kDriverVerifierDetectedViolation, "NdisFreeNetBufferList: list %p is freed while NDIS holds it",
                 static_cast<void*>(NetBufferList));
    // Cleared before the memory goes back, so the pool has to be looked up beforehand, as it is
    // above.
    NetBufferList->NdisPoolHandle = nullptr;
    pool->head.outstanding.fetch_sub(1);
    PoolFree(block, pool->head.tag, __builtin_return_address(0));
}

PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress, UINT Length)
{
    (void)NdisHandle;
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisAllocateMdl");
    if (ShouldFail("NdisAllocateMdl")) return nullptr;
    // The MDL stands alone: no secondary buffer, no quota charge and no IRP to attach it to.
    PMDL mdl = IoAllocateMdl(VirtualAddress, Length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) return nullptr;
    // Fills in the page array without locking pages, which is valid only for nonpaged memory; the
    // caller must pass such an address.
    MmBuildMdlForNonPagedPool(mdl);
    return mdl;
}

// Releases only the MDL; the memory it describes stays with its owner.
VOID NdisFreeMdl(PMDL Mdl)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisFreeMdl");
    IoFreeMdl(Mdl);
}
