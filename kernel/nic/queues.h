// NIC queues: how many queues of each kind an adapter gets, how one queue's rings are
// allocated, and the order in which the adapter's queues are built.
#pragma once

#include <wdm.h>

#include <g7_formats.h>

struct NicCtx;
struct NicFreeList;
struct NicQueHeader;
struct NicRespQue;
struct NicTxQue;

// Software entry of an Ethernet, VMQ, VPort or NVGRE transmit ring: the owning sending
// context once a frame occupies the slot, G7NIC_TX_SW_DESC_IDLE before.
struct NicTxSwDesc {
    PVOID Owner;
    ULONG Index;
    ULONG Reserved;
};
static_assert(sizeof(NicTxSwDesc) == 16);
inline constexpr ULONG_PTR G7NIC_TX_SW_DESC_IDLE = 0xbadf00d;

// Software entry of a control, forwarding, offload or RDMA transmit ring.
struct NicOfldSwDesc {
    NicTxQue* Queue;
    PVOID Packet;      // the request that occupies the slot
    UCHAR Reserved[80];
    ULONG InUse;       // +96
    ULONG Index;
};
static_assert(sizeof(NicOfldSwDesc) == 104);
static_assert(offsetof(NicOfldSwDesc, InUse) == 96);

// Pool tag of software rings ("swdc" as the debugger shows it).
inline constexpr ULONG G7NIC_SW_RING_TAG = 'cdws';

// Ring geometry.
inline constexpr ULONG G7NIC_HW_ELEM_SIZE = 64;  // ingress entries and egress descriptors
inline constexpr ULONG G7NIC_FL_SW_ELEM_SIZE = 16;

// The consumer index the adapter last wrote in an egress ring's status page (the
// big-endian u16 at byte 4), read whole while the adapter may be writing it; as stored.
inline USHORT G7Nic_StatusPageCidxBe(const void* StatusPage)
{
    return __atomic_load_n((const USHORT*)((const UCHAR*)StatusPage + 4), __ATOMIC_ACQUIRE);
}
// The same as a number.
inline ULONG G7Nic_StatusPageCidx(const void* StatusPage)
{
    USHORT be = G7Nic_StatusPageCidxBe(StatusPage);
    return G7GetBe16((const UCHAR*)&be);
}

// Scatter-gather entries of one transmit work request: ((464 - header) / 24) * 2 + 1.
inline constexpr ULONG G7Nic_MaxTxSgEntries(ULONG TxPktWrHdrLen) { return ((464 - TxPktWrHdrLen) / 24) * 2 + 1; }

// Decides the adapter's queue counts from the configuration and the RSS processor count
// (the InitializeQueueCount operation of the physical function).
NTSTATUS InitializeQueueCount(NicCtx* Adapter, ULONG RssProcessorCount);

// Allocates a queue's hardware ring (DMA common buffer, 64-byte aligned), its software
// ring and, for a free list, its receive contexts and buffers. Marks it allocated.
NTSTATUS G7NIC_NicAllocQue(NicQueHeader* Queue, ULONG Flags, ULONG ElementCount, ULONG HwElementSize,
                           ULONG SwElementSize, ULONG ExtraBytes, LONG InterruptIndex, ULONG RxBufferOffset,
                           NicCtx* Adapter);

// Builds every queue of the adapter; on failure frees what was built and stops the
// bus child. PASSIVE_LEVEL, under the driver mutex.
NTSTATUS G7Nic_NicSetupQues(NicCtx* Adapter, ULONG RssProcessorCount, PPROCESSOR_NUMBER RssProcessors);

NTSTATUS G7Nic_SetupResponseQue(NicRespQue* Queue, NicCtx* Adapter, LONG InterruptIndex, ULONG Flags);
NTSTATUS G7Nic_SetupTxQue(NicTxQue* Queue, NicCtx* Adapter, ULONG Flags, NicRespQue* UpdateQueue);
NTSTATUS _NicSetupFwEventQue(NicRespQue* Queue, NicCtx* Adapter, LONG InterruptIndex, ULONG Flags);

NTSTATUS G7Nic_RegisterSGDma(NicCtx* Adapter);
void G7Nic_DeregisterSGDma(NicCtx* Adapter);

// The adapter's maximum number of offloaded TCP connections (firmware parameter).
NTSTATUS G7Nic_QueryMaxOfldConns(NicCtx* Adapter, PULONG Count);

// Index of the first set bit of a BitCount-bit map held in 32-bit words, or -1.
LONG FindFirstSetBit(const ULONG* Words, ULONG BitCount);

// The name of a queue's kind, for messages.
const char* GetQueueTypeString(ULONG Flags);

// Cached DMA common buffers of the adapter's DMA adapter: the Ex form with the preferred
// NUMA node from version 3 on, falling back to the plain form.
PVOID G7Nic_AllocCommonBuffer(NicCtx* Adapter, ULONG Length, PPHYSICAL_ADDRESS BusAddress);
// The ingress queue a free list (0 or 1) belongs to.
NicRespQue* _NicFreeListOwner(NicFreeList* FreeList);
void G7Nic_FreeCommonBuffer(NicCtx* Adapter, ULONG Length, PHYSICAL_ADDRESS BusAddress, PVOID VirtualAddress);
