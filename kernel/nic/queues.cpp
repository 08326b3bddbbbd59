// NIC queues: counts, ring allocation and the ordered set-up of every queue.
#include "nic/queues.h"

#include <string.h>

#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "nic/doorbell.h"
#include "nic/freelist.h"
#include "nic/fw_event.h"
#include "nic/interrupt.h"
#include "nic/mode_ops.h"
#include "nic/offload.h"
#include "nic/queue_commands.h"
#include "nic/queue_teardown.h"
#include "nic/receive.h"
#include "nic/trace_log.h"
#include "nic/send.h"

// Builds the adapter's DMA rings and brings its ingress, free-list and transmit queues into
// service. G7Nic_NicSetupQues drives the work: queue counts are fixed first, then the ingress
// queues get their DPC, interrupt index and rings, and the transmit queues follow because they are
// tied to an ingress queue. G7NIC_NicAllocQue is the common allocator, and the set-up routines
// above it activate the queue and fetch its doorbell. A step that fails returns at once and leaves
// what it built recorded in the queue, and G7Nic_NicSetupQues unwinds the whole set.
// Scatter-gather registration must come before the transmit queues, whose send contexts are sized
// from its result.
inline constexpr ULONG G7NIC_OFLD_RX_CTX_TAG = 'XCVQ';  // "QVCX"
inline constexpr ULONG G7NIC_SEND_CTX_TAG = 'XCBN';  // "NBCX"
inline constexpr ULONG G7NIC_QUE_IWARP_CTRL = 0x40000000;  // the iWARP provider's control class

// G7NIC_NicAllocQue uses this mask to decide that a header sits inside a NicTxQue and needs its
// PendingSends list initialised. A new transmit kind has to be added here, or its list head stays
// unset.
inline constexpr ULONG G7NIC_TX_KINDS = G7NIC_QUE_TX_VPORT | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_NVGRE |
                                        G7NIC_QUE_TX_ETH | G7NIC_QUE_TX_TOE | G7NIC_QUE_TX_CTRL |
                                        G7NIC_QUE_TX_FWD | G7NIC_QUE_TX_RDMA;
// The transmit kinds that get a SendContexts lookaside in G7Nic_SetupTxQue. The forwarding queue
// belongs here although its software ring is made of NicOfldSwDesc entries, so this mask and the
// packetDesc test there are not interchangeable.
inline constexpr ULONG G7NIC_PKT_TX_KINDS =
    G7NIC_QUE_TX_VPORT | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_NVGRE | G7NIC_QUE_TX_ETH | G7NIC_QUE_TX_FWD;

// ---------------------------------------------------------------------------
// Kind names.

struct QueueKindName {
    ULONG Bit;
    const char* Name;
};

// Searched in this order; any ingress queue without a more particular bit is "IngrQ".
static const QueueKindName QueueKindNames[] = {
    {G7NIC_QUE_FWD_INT, "FwdIntQ"},   {G7NIC_QUE_FL0, "FLQ 0"},         {G7NIC_QUE_FL1, "FLQ 1"},
    {G7NIC_QUE_FW_EVT, "FwEvtQ"},     {G7NIC_QUE_TX_ETH, "TxEthQ"},     {G7NIC_QUE_TX_TOE, "TxToeQ"},
    {G7NIC_QUE_TX_CTRL, "TxCtrlQ"},   {G7NIC_QUE_TX_FWD, "TxFwdQ"},     {G7NIC_QUE_TX_RDMA, "TxRdmaQ"},
    {G7NIC_QUE_TX_VMQ, "TxVMQ"},      {G7NIC_QUE_RX_VMQ, "RxVMQ"},      {G7NIC_QUE_RX_ETH, "RxEthQ"},
    {G7NIC_QUE_RX_TOE, "RxToeQ"},     {G7NIC_QUE_RX_RDMA, "RxRdmaQ"},   {G7NIC_QUE_TX_NVGRE, "TxNvgreQ"},
    {G7NIC_QUE_RX_NVGRE, "RxNvgreQ"}, {G7NIC_QUE_TX_VPORT, "TxVPortQ"}, {G7NIC_QUE_RX_VPORT, "RxVPortQ"},
    {G7NIC_QUE_INGRESS, "IngrQ"},
};

// The first match in table order wins, so the order matters for flags with several bits. Free list
// 0 of an Ethernet queue carries the RX_ETH, INGRESS and FL0 bits and is named "FLQ 0", because
// the free-list bits stand before the receive kinds. The result is a string literal and must not
// be freed.
const char* GetQueueTypeString(ULONG Flags)
{
    for (const QueueKindName& k : QueueKindNames)
        if ((Flags & k.Bit) != 0) return k.Name;
    return "Unknown";
}

// Bit i lives in word i / 32 at position i % 32, so bit 37 is bit 5 of Words[1]. The array must
// hold BitCount bits rounded up to whole words. Returns -1 when no bit is set or BitCount is 0.
LONG FindFirstSetBit(const ULONG* Words, ULONG BitCount)
{
    for (ULONG i = 0; i < BitCount; i++)
        if ((Words[i / 32] >> (i % 32) & 1) != 0) return (LONG)i;
    return -1;
}

// ---------------------------------------------------------------------------
// DMA memory of rings and receive buffers.

PVOID G7Nic_AllocCommonBuffer(NicCtx* Adapter, ULONG Length, PPHYSICAL_ADDRESS BusAddress)
{
    PDMA_ADAPTER dma = (PDMA_ADAPTER)Adapter->ChildRecord.DmaAdapter;
    if (dma == NULL) return NULL;
    PVOID va = NULL;
    // The version is tested before the function pointer is read, since older DMA operation tables
    // end before this member. This call asks for memory on the adapter's preferred NUMA node.
    if (dma->Version >= 3 && dma->DmaOperations->AllocateCommonBufferEx != NULL) {
        va = dma->DmaOperations->AllocateCommonBufferEx(dma, NULL, Length, BusAddress, TRUE,
                                                        Adapter->PreferredNumaNode);
    }
    // Reached when the node-aware call is not available or found no memory; memory from another
    // node is better than no queue at all.
    if (va == NULL) va = dma->DmaOperations->AllocateCommonBuffer(dma, Length, BusAddress, TRUE);
    return va;
}

// Length, BusAddress and VirtualAddress must be the values the allocation gave, not the aligned
// ones kept in a queue header. For a ring, AlignmentOffset has to be subtracted from both
// addresses and added to AllocationSize first. The DMA adapter must still exist, as it is used
// without a test.
void G7Nic_FreeCommonBuffer(NicCtx* Adapter, ULONG Length, PHYSICAL_ADDRESS BusAddress, PVOID VirtualAddress)
{
    PDMA_ADAPTER dma = (PDMA_ADAPTER)Adapter->ChildRecord.DmaAdapter;
    dma->DmaOperations->FreeCommonBuffer(dma, Length, BusAddress, VirtualAddress, TRUE);
}

// ---------------------------------------------------------------------------
// Counts.

static ULONG _ChipVersionNibble(const CommonCtx* Common)
{
    // Copied bytewise so that the field needs no particular alignment. The result is bits 4 to 7:
    // a version of 0x6A gives 6.
    ULONG version;
    memcpy(&version, Common->Identity + VBD_IDENTITY_CHIP_VERSION, sizeof(version));
    return (version >> 4) & 0xF;
}

// Fills Adapter->QueueCounts from the configuration, the interrupt vectors and the processor
// count. When the bus granted fewer ingress queues than the minimum, it fails before touching the
// counts, which then keep their earlier values.
NTSTATUS InitializeQueueCount(NicCtx* Adapter, ULONG RssProcessorCount)
{
    const NicConfig& cfg = Adapter->Config;
    NicQueueCounts& counts = Adapter->QueueCounts;
    ULONG minimum = 0, wanted = 0;
    G7Nic_GetIntrVectorCounts(Adapter, &minimum, &wanted);
    ULONG granted = Adapter->ChildRecord.IngressQueuesGranted;
    if (granted < minimum) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] MaxRxQues %u is less than min Reqd %u",
                 G7Nic_AdapterNumber(Adapter), granted, minimum);
        VbdLogEvent(&Adapter->ChildRecord, Adapter->FunctionalDeviceObject, 3,
                    "[nic%u] MaxRxQues %u is less than min Reqd %u", G7Nic_AdapterNumber(Adapter), granted, minimum);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    USHORT eth;
    // A virtual switch, VMQ preferred over RSS, or RSS switched off each lead to a single Ethernet
    // queue pair. This test comes before the mirror interface, which therefore gets its two queues
    // only when none of these holds.
    if (Adapter->IsVSwitch || (cfg.VmqEnable != 0 && cfg.RssOrVmqPreference != 0) || cfg.RssEnable == 0) {
        eth = 1;
    } else if (cfg.MirrorIface != 0) {
        eth = 2;
    } else {
        // The limits are applied in this order, so the configured queue number has the last word.
        // With 2 RSS processors n is raised to 4, and a NumRssQueues of 3 then brings it down to
        // 3.
        ULONG n = RssProcessorCount < 4 ? 4 : RssProcessorCount;
        if (n > G7NIC_MAX_ETH_QUES) n = G7NIC_MAX_ETH_QUES;
        if (n > cfg.NumRssQueues) n = cfg.NumRssQueues;
        eth = (USHORT)n;
    }
    // Receive and transmit counts must stay equal: _NicSetupAllQues ties transmit queue i to the
    // ingress queue with the same index.
    counts.RxEth = counts.TxEth = eth;
    counts.TxCtrl = 1;
    counts.RxNvgre = counts.TxNvgre = 0;
    // The NVGRE pair needs both the configuration switch and a chip version nibble of 5 or less;
    // otherwise the counts stay 0 and the set-up loops skip it.
    if (cfg.fEnableTO != 0 && _ChipVersionNibble(&Adapter->Common) <= 5) counts.RxNvgre = counts.TxNvgre = 1;
    counts.TxRdma = counts.RxRdma = 0;
    if (cfg.NetworkDirect != 0 || cfg.fUserModeNetworkDirect != 0) {
        counts.TxRdma = 1;
        const VbdChildRecord& record = Adapter->ChildRecord;
        // With interrupts of its own but fewer vectors than it wanted, the adapter settles for
        // four RDMA ingress queues instead of the number G7Nic_GetRdmaQueCount works out.
        if (record.OwnInterrupts != 0 && record.VectorsGranted < wanted) counts.RxRdma = 4;
        else counts.RxRdma = (USHORT)G7Nic_GetRdmaQueCount(Adapter);
    }
    counts.RxToe = counts.TxToe = counts.TxFwd = 0;
    // Offload transmit and receive queues come in equal numbers, and the forwarding queue exists
    // only alongside them.
    if (cfg.fEnableChimney != 0) {
        counts.RxToe = counts.TxToe = (USHORT)cfg.MaxRxToeQues;
        counts.TxFwd = 1;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// One queue's rings.

NicRespQue* _NicFreeListOwner(NicFreeList* FreeList)
{
    // Steps back to element 0 of the owner's FreeList array, then by the array's offset to the
    // start of the NicRespQue. This holds only for a list embedded in such an array, and the FL1
    // flag must already be in the header: G7NIC_NicAllocQue stores Flags before the free list is
    // built for that reason.
    ULONG index = (FreeList->Header.Flags & G7NIC_QUE_FL1) != 0 ? 1 : 0;
    return (NicRespQue*)((PUCHAR)(FreeList - index) - offsetof(NicRespQue, FreeList));
}

static ULONG _PacketShift(const NicCtx* Adapter)
{
    ULONG shift;
    memcpy(&shift, Adapter->Common.QueueParameters + VBD_QPARAM_PKT_SHIFT, sizeof(shift));
    return shift;
}

// Receive contexts, buffers and NBLs of a free list, and the ring filled with them.
static NTSTATUS _NicAllocFreeList(NicFreeList* FreeList, ULONG RxBufferOffset, NicCtx* Adapter)
{
    NicQueHeader* h = &FreeList->Header;
    NicRespQue* owner = _NicFreeListOwner(FreeList);
    ULONG flags = h->Flags;
    // The refill DPC is aimed at the owning queue's processor, so TargetProcessor must be set
    // before the free list is allocated. _SetupIngress sees to that by preparing the queue's DPC
    // before its rings.
    InitializeSListHead(&FreeList->ReturnedContexts);
    KeInitializeDpc(&FreeList->RefillDpc, G7Nic_FlQueDpcHandler, FreeList);
    KeSetImportanceDpc(&FreeList->RefillDpc, LowImportance);
    KeSetTargetProcessorDpcEx(&FreeList->RefillDpc, &owner->TargetProcessor);

    // The buffer size of list 0 depends on the kind of the owning queue: 1536 for TOE, 512 for
    // RDMA, else the MTU plus 18 plus the packet shift. An MTU of 1500 with a shift of 2 gives
    // 1520. A second list has size 0 unless it serves a VMQ, where the caller's offset becomes
    // part of the size and is then cleared so that it is not applied twice.
    ULONG bufferSize = 0;
    if ((flags & G7NIC_QUE_FL0) != 0) {
        if ((flags & G7NIC_QUE_RX_TOE) != 0) bufferSize = 1536;
        else if ((flags & G7NIC_QUE_RX_RDMA) != 0) bufferSize = 512;
        else bufferSize = Adapter->CurrentMtu + 18 + _PacketShift(Adapter);
    } else if ((flags & G7NIC_QUE_RX_VMQ) != 0) {
        bufferSize = RxBufferOffset + _PacketShift(Adapter);
        RxBufferOffset = 0;
    }

    NTSTATUS status = _NicAllocRxCtx(FreeList, bufferSize, RxBufferOffset);
    // NBLs are made for these four packet kinds alone; TOE and RDMA lists have contexts and
    // buffers but no NBL.
    if (NT_SUCCESS(status) &&
        (flags & (G7NIC_QUE_RX_ETH | G7NIC_QUE_RX_VMQ | G7NIC_QUE_RX_NVGRE | G7NIC_QUE_RX_VPORT)) != 0)
        status = _NicAllocRxNbl(FreeList, RxBufferOffset);
    NicFlSwDesc* sw = (NicFlSwDesc*)h->SwRingBase;
    if (!NT_SUCCESS(status)) {
        for (ULONG i = 0; i < h->ElementCount; i++) sw[i].Context = NULL;
        return status;
    }
    PUCHAR hw = (PUCHAR)h->HwRingBase;
    // Moves one context per slot from ContextList into the software ring and writes its bus
    // address into the matching hardware slot. Both rings must stay in step, because the software
    // entry is what leads from a slot back to its context. If the list runs dry, the slots filled
    // so far keep their contexts and InUseCount tells how many there are.
    for (ULONG i = 0; i < h->ElementCount; i++) {
        if (IsListEmpty(&FreeList->ContextList)) return STATUS_INSUFFICIENT_RESOURCES;
        NicRxCtx* ctx = CONTAINING_RECORD(RemoveHeadList(&FreeList->ContextList), NicRxCtx, Link);
        sw[i].Context = ctx;
        sw[i].Index = i;
        G7PutFlEntry(hw + (ULONG64)i * G7NIC_FL_HW_ELEM_SIZE, ctx->BufferBusAddress);
        FreeList->InUseCount++;
    }
    return STATUS_SUCCESS;
}

// Allocates and records one ring of any kind. The flags decide what Queue is taken for: a
// free-list bit makes it a NicFreeList and a transmit bit a NicTxQue, so they must match the real
// object. On failure nothing is freed here; memory already obtained stays recorded in the header
// for the caller's unwind, and the ALLOCATED flag is not set.
NTSTATUS G7NIC_NicAllocQue(NicQueHeader* Queue, ULONG Flags, ULONG ElementCount, ULONG HwElementSize,
                           ULONG SwElementSize, ULONG ExtraBytes, LONG InterruptIndex, ULONG RxBufferOffset,
                           NicCtx* Adapter)
{
    if (Queue == NULL || Flags == 0 || ElementCount == 0 || HwElementSize == 0 || Adapter == NULL)
        return STATUS_INVALID_PARAMETER;

    Queue->HwElementSize = HwElementSize;
    Queue->SwElementSize = SwElementSize;
    Queue->Flags = Flags;
    Queue->ElementCount = ElementCount;
    Queue->InterruptIndex = InterruptIndex;
    Queue->Adapter = Adapter;
    Queue->GenerationBit = 1;
    Queue->ProducerIndex = 0;
    Queue->ConsumerIndex = 0;
    // The list heads are set up before the first allocation that can fail, so even a half-built
    // queue has a valid empty list to walk.
    BOOLEAN freeList = (Flags & (G7NIC_QUE_FL0 | G7NIC_QUE_FL1)) != 0;
    if (freeList) InitializeListHead(&((NicFreeList*)Queue)->ContextList);
    else if ((Flags & (G7NIC_TX_KINDS | G7NIC_QUE_IWARP_CTRL)) != 0)
        InitializeListHead(&((NicTxQue*)Queue)->PendingSends);

    // Rounds the ring and its extra bytes up to 512 and adds another 512 as room for the alignment
    // shift below. For 1000 entries of 64 bytes with 64 extra bytes, 64064 is rounded to 64512 and
    // 65024 bytes are requested.
    ULONG size = ((ExtraBytes + ElementCount * HwElementSize + 511) & ~511u) + 512;
    PHYSICAL_ADDRESS bus = {};
    PUCHAR va = (PUCHAR)G7Nic_AllocCommonBuffer(Adapter, size, &bus);
    if (va == NULL) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] hw ring allocation for %s(size=%u) failed",
                 G7Nic_AdapterNumber(Adapter), GetQueueTypeString(Flags), size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The distance to the next 64-byte boundary of the bus address, not the virtual one. An
    // address ending in 0x30 needs 16 bytes; the outer mask turns the 64 of an aligned address
    // into 0.
    ULONG offset = (ULONG)((64 - (bus.QuadPart & 63)) & 63);
    if (offset != 0) {
        // Bus address, virtual address and size move together, so that the clearing below stays
        // inside the buffer and both addresses still name the same byte.
        bus.QuadPart += offset;
        va += offset;
        size -= offset;
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                 "[nic%u] hw ring for %s offset adjusted PhysAddr=%llx, Va=%p Offset=%u AllocSize=%u",
                 G7Nic_AdapterNumber(Adapter), GetQueueTypeString(Flags), (ULONG64)bus.QuadPart, va, offset, size);
    }
    RtlZeroMemory(va, size);
    // These are the shifted values. AlignmentOffset is kept beside them because the start and
    // length of the original buffer, needed to free it, can be recovered only with it.
    Queue->HwRingBase = va;
    Queue->CurHwEntry = va;
    Queue->HwRingBusAddress = (ULONG64)bus.QuadPart;
    Queue->AllocationSize = size;
    Queue->AlignmentOffset = offset;

    // Ingress queues pass a software element size of 0 and get no software ring.
    if (SwElementSize != 0) {
        ULONG swSize = ElementCount * SwElementSize;
        PVOID sw = ExAllocatePoolWithTagPriority(NonPagedPool, swSize, G7NIC_SW_RING_TAG, NormalPoolPriority);
        if (sw == NULL) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] sw ring allocation for %s(size=%u) failed",
                     G7Nic_AdapterNumber(Adapter), GetQueueTypeString(Flags), swSize);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlZeroMemory(sw, swSize);
        Queue->SwRingBase = sw;
        Queue->CurSwEntry = sw;
        Queue->SwRingSize = swSize;
    }

    // Filling a free list writes to both rings, so it has to wait until both exist and are
    // cleared.
    if (freeList) {
        NTSTATUS status = _NicAllocFreeList((NicFreeList*)Queue, RxBufferOffset, Adapter);
        if (!NT_SUCCESS(status)) return status;
    }
    Queue->Flags |= G7NIC_QUE_ALLOCATED;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Set-up of each kind.

static void _MapAndFetchDoorbell(NicCtx* Adapter, NicQueHeader* Queue, BOOLEAN Ingress)
{
    // Used after the queue has been activated. A free list counts as an egress queue here:
    // G7Nic_SetupResponseQue passes FALSE for it and TRUE for the ring it serves.
    Adapter->NicModeOps->MapQueueDb(Adapter, Queue, Ingress);
    Queue->UserDoorbellOffset = Ingress ? Adapter->NicModeOps->GetIngressQueueDbAddr(&Adapter->Common, Queue->RelQueueId)
                                        : Adapter->NicModeOps->GetEgressQueueDbAddr(&Adapter->Common, Queue->RelQueueId);
}

// Builds the response ring, then free list 0, activates the two together, fetches both doorbells
// and finally hands the buffers to the adapter. FreeList[1] is not set up here. A failure at any
// step returns without undoing the earlier ones.
NTSTATUS G7Nic_SetupResponseQue(NicRespQue* Queue, NicCtx* Adapter, LONG InterruptIndex, ULONG Flags)
{
    if (Queue == NULL || Adapter == NULL) return STATUS_INVALID_PARAMETER;
    const NicConfig& cfg = Adapter->Config;
    ULONG ringElements, flElements;
    if ((Flags & (G7NIC_QUE_RX_ETH | G7NIC_QUE_RX_NVGRE | G7NIC_QUE_RX_VPORT)) != 0) {
        ringElements = cfg.ResponseQueSize;
        flElements = cfg.FreeListSize;
    } else if ((Flags & G7NIC_QUE_RX_TOE) != 0) {
        ringElements = cfg.ResponseQueSize;
        flElements = cfg.ChmFlEntries;
    } else {
        ringElements = cfg.RxOfldQueSize;
        flElements = cfg.OfldFreeListSize;
    }
    // The adapter takes a free list's size in units of 8 buffers and wraps its ring
    // there; the driver must wrap at the same slot.
    flElements &= ~7u;
    ULONG n = G7Nic_AdapterNumber(Adapter);

    NTSTATUS status =
        G7NIC_NicAllocQue(&Queue->Header, Flags, ringElements, G7NIC_HW_ELEM_SIZE, 0, 0, InterruptIndex, 0, Adapter);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u]  NicAllocQue(resp) failed %#x", n, status);
        return status;
    }
    if ((Flags & G7NIC_QUE_RX_TOE) != 0) {
        // The contexts hold no code; from NDIS 6.30 on they come from the no-execute pool.
        const POOL_TYPE type =
            Adapter->DriverContext != NULL && Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_630
                ? NonPagedPoolNx
                : NonPagedPool;
        status = ExInitializeLookasideListEx(&Queue->OfldRxContexts, NULL, NULL, type, 0,
                                             sizeof(NicOfldRxCtx), G7NIC_OFLD_RX_CTX_TAG, 0);
        if (!NT_SUCCESS(status)) return status;
    }
    NicFreeList* fl0 = &Queue->FreeList[0];
    // The free list inherits the queue's kind bits along with FL0, since _NicAllocFreeList picks
    // buffer size and NBLs by them. The extra bytes leave room for a status page behind the last
    // entry.
    status = G7NIC_NicAllocQue(&fl0->Header, Flags | G7NIC_QUE_FL0, flElements, G7NIC_FL_HW_ELEM_SIZE,
                               G7NIC_FL_SW_ELEM_SIZE, G7NIC_STATUS_PAGE_SIZE, InterruptIndex, 0, Adapter);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u]  NicAllocQue(fl0) failed %#x", n, status);
        return status;
    }
    status = _NicActivateIngressQue(Queue);
    if (!NT_SUCCESS(status)) return status;

    _MapAndFetchDoorbell(Adapter, &Queue->Header, TRUE);
    _MapAndFetchDoorbell(Adapter, &fl0->Header, FALSE);
    // Tell the adapter about the buffers of the whole ring at once (in units of 8).
    fl0->PendingDoorbellCount = fl0->Header.ElementCount - 2;
    Adapter->NicModeOps->RingFlDb(Adapter, fl0);
    // Cleared so that the next refill counts from zero and does not announce these buffers again.
    fl0->PendingDoorbellCount = 0;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
             "[nic%u] %s: AbsId: %u, RelId: %u, udb: %#llx Fl0 Relid: %u, Fl0 udb: %#llx MsiMsgIdx: %d, MaxElems: "
             "%u, HwElemSize: %u",
             n, GetQueueTypeString(Flags), Queue->Header.AbsQueueId, Queue->Header.RelQueueId,
             Queue->Header.UserDoorbellOffset, fl0->Header.RelQueueId, fl0->Header.UserDoorbellOffset,
             Queue->Header.InterruptIndex, Queue->Header.ElementCount, Queue->Header.HwElementSize);
    // From here on ElementCount is one less than the number of slots: a list of 1024 filled slots
    // says 1023. The doorbell count above needs the full number, so this must stay after it. Code
    // that has to reach the last slot, or that needs the ring's size, must not take this field for
    // the slot count.
    fl0->Header.ElementCount--;
    fl0->Header.Flags |= G7NIC_QUE_ACTIVE;
    return STATUS_SUCCESS;
}

// UpdateQueue is the ingress queue this transmit queue is tied to: the one of the same index for
// Ethernet and NVGRE, and the firmware event queue for the forwarding, TOE, control and RDMA
// queues.
NTSTATUS G7Nic_SetupTxQue(NicTxQue* Queue, NicCtx* Adapter, ULONG Flags, NicRespQue* UpdateQueue)
{
    if (Queue == NULL || Adapter == NULL) return STATUS_INVALID_PARAMETER;
    const NicConfig& cfg = Adapter->Config;
    ULONG elements;
    ULONG swSize;
    BOOLEAN packetDesc = (Flags & (G7NIC_QUE_TX_ETH | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_VPORT | G7NIC_QUE_TX_NVGRE)) != 0;
    // An NVGRE ring is 128 entries shorter than the response ring, so a ResponseQueSize of 1024
    // gives 896. The subtraction is unsigned, so that setting must be greater than 128.
    if ((Flags & (G7NIC_QUE_TX_ETH | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_VPORT)) != 0) elements = cfg.TxTunnelQueSize;
    else if ((Flags & G7NIC_QUE_TX_NVGRE) != 0) elements = cfg.ResponseQueSize - 128;
    else if ((Flags & (G7NIC_QUE_TX_RDMA | G7NIC_QUE_TX_TOE)) != 0) elements = cfg.TxOfldQueSize;
    else elements = cfg.TxTunnelQueSize;
    swSize = packetDesc ? sizeof(NicTxSwDesc) : sizeof(NicOfldSwDesc);
    ULONG n = G7Nic_AdapterNumber(Adapter);

    NTSTATUS status = G7NIC_NicAllocQue(&Queue->Header, Flags, elements, G7NIC_HW_ELEM_SIZE, swSize,
                                        G7NIC_STATUS_PAGE_SIZE, 0, 0, Adapter);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u]  NicAllocQue failed %#x", n, status);
        return status;
    }
    // An empty ring has all its entries to give, so the credits start at the full element count.
    Queue->CreditsAvail = (LONG)elements;
    Queue->UpdateQueue = UpdateQueue;
    // The two descriptor types share one software ring field, and packetDesc must choose the same
    // type here as for swSize above, or the writes would run at the wrong stride. Packet entries
    // start out with the idle marker as owner; offload entries point back to their queue.
    for (ULONG i = 0; i < elements; i++) {
        if (packetDesc) {
            NicTxSwDesc* d = (NicTxSwDesc*)Queue->Header.SwRingBase + i;
            d->Owner = (PVOID)G7NIC_TX_SW_DESC_IDLE;
            d->Index = i;
        } else {
            NicOfldSwDesc* d = (NicOfldSwDesc*)Queue->Header.SwRingBase + i;
            d->Queue = Queue;
            d->Index = i;
        }
    }
    if ((Flags & G7NIC_PKT_TX_KINDS) != 0) {
        // A send context has room for NDIS's scatter-gather list plus 112 bytes. SgListBufferSize
        // is filled in by G7Nic_RegisterSGDma, which therefore must have succeeded before a packet
        // transmit queue is set up.
        status = ExInitializeLookasideListEx(&Queue->SendContexts, NULL, NULL, NonPagedPool, 0,
                                             Adapter->SgListBufferSize + 112, G7NIC_SEND_CTX_TAG, 0);
        if (!NT_SUCCESS(status)) return status;
        // Set only after the lookaside list is initialised, so that a queue which failed earlier
        // can be told from one whose list has to be deleted.
        Queue->SendContextsReady = TRUE;
    }
    // The status page follows directly behind the last descriptor, in the extra bytes requested
    // from G7NIC_NicAllocQue. With 1024 entries of 64 bytes it would start 65536 bytes into the
    // ring.
    Queue->Header.StatusPage = (PUCHAR)Queue->Header.HwRingBase + (ULONG64)elements * G7NIC_HW_ELEM_SIZE;

    // The kind selects the activation command. Flags that match no branch keep the success status
    // from above without being activated, so a new transmit kind needs a branch of its own.
    if ((Flags & (G7NIC_QUE_TX_FWD | G7NIC_QUE_TX_ETH | G7NIC_QUE_TX_VMQ | G7NIC_QUE_TX_VPORT)) != 0)
        status = G7Nic_ActivateTxQue(Queue);
    else if ((Flags & (G7NIC_QUE_TX_RDMA | G7NIC_QUE_TX_TOE)) != 0) status = _NicActivateOfldQue(Queue);
    else if ((Flags & G7NIC_QUE_TX_CTRL) != 0) status = _NicActivateCtrlQue(Queue);
    else if ((Flags & G7NIC_QUE_TX_NVGRE) != 0) status = _NicActivateTxNvgreQue(Queue);
    if (!NT_SUCCESS(status)) return status;

    _MapAndFetchDoorbell(Adapter, &Queue->Header, FALSE);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
             "[nic%u] %s: AbsId: %d, RelId: %d, udb: 0x%llx NumElems: %u, HwElemSize: %u, SwElemSize: %u", n,
             GetQueueTypeString(Flags), Queue->Header.AbsQueueId, Queue->Header.RelQueueId,
             Queue->Header.UserDoorbellOffset, Queue->Header.ElementCount, Queue->Header.HwElementSize,
             Queue->Header.SwElementSize);
    return STATUS_SUCCESS;
}

// A shorter form of G7Nic_SetupResponseQue: the event queue is a single ring without free list or
// software ring, so one activation and one ingress doorbell complete it.
NTSTATUS _NicSetupFwEventQue(NicRespQue* Queue, NicCtx* Adapter, LONG InterruptIndex, ULONG Flags)
{
    if (Queue == NULL || Adapter == NULL) return STATUS_INVALID_PARAMETER;
    ULONG n = G7Nic_AdapterNumber(Adapter);
    NTSTATUS status = G7NIC_NicAllocQue(&Queue->Header, Flags, Adapter->Config.FwEventQueSize, G7NIC_HW_ELEM_SIZE,
                                        0, 0, InterruptIndex, 0, Adapter);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] %s NicAllocQue failed %#x", n,
                 GetQueueTypeString(Flags), status);
        return status;
    }
    status = _NicActivateIngressQue(Queue);
    if (!NT_SUCCESS(status)) return status;
    _MapAndFetchDoorbell(Adapter, &Queue->Header, TRUE);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
             "[nic%u] %s: AbsId: %u, RelId: %u, udb: %#llx MsiMsgIdx: %d, MaxElems: %u, HwElemSize: %u", n,
             GetQueueTypeString(Flags), Queue->Header.AbsQueueId, Queue->Header.RelQueueId,
             Queue->Header.UserDoorbellOffset, Queue->Header.InterruptIndex, Queue->Header.ElementCount,
             Queue->Header.HwElementSize);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The adapter's queues.

// The processor of entry Index of the system processor information (taken modulo its
// core count); the processor of that index when the information is missing.
static PROCESSOR_NUMBER _SystemProcessor(NicCtx* Adapter, ULONG Index)
{
    PROCESSOR_NUMBER number = {};
    ADD_DEVICE_CONTEXT* add = Adapter->AddDeviceContext;
    PNDIS_SYSTEM_PROCESSOR_INFO_EX info = add != NULL ? add->SystemProcessorInfo : NULL;
    if (info != NULL && info->NumCores != 0 && info->NumberOfProcessors != 0) {
        // With 4 cores, index 5 takes entry 1. The second modulo covers a core count larger than
        // the number of entries, which would otherwise lead past the end of the table.
        ULONG entry = Index % info->NumCores;
        if (entry >= info->NumberOfProcessors) entry %= info->NumberOfProcessors;
        // Entries are found by the offset and entry size NDIS reports, not by the size of the
        // structure this driver was built with, because the two can differ.
        const NDIS_PROCESSOR_INFO_EX* p =
            (const NDIS_PROCESSOR_INFO_EX*)((const UCHAR*)info + info->ProcessorInfoOffset +
                                            (SIZE_T)entry * info->ProcessorInfoEntrySize);
        return p->ProcNum;
    }
    ULONG count = KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS);
    KeGetProcessorNumberFromIndex(count != 0 ? Index % count : 0, &number);
    return number;
}

// Wraps the index around the RSS set, so index 5 of 4 processors takes entry 1. Without a set the
// result is processor 0 of group 0.
static PROCESSOR_NUMBER _RssProcessor(ULONG RssProcessorCount, PPROCESSOR_NUMBER RssProcessors, ULONG Index)
{
    PROCESSOR_NUMBER number = {};
    if (RssProcessors != NULL && RssProcessorCount != 0) number = RssProcessors[Index % RssProcessorCount];
    return number;
}

// DPC, interrupt index and rings of one ingress queue.
static NTSTATUS _SetupIngress(NicCtx* Adapter, NicRespQue* Queue, PKDEFERRED_ROUTINE Routine,
                              PROCESSOR_NUMBER Processor, ULONG Flags, BOOLEAN EventQueue)
{
    // The DPC comes first: the interrupt lookup is given the queue's desired affinity, and the
    // free list reads its target processor, so both must be settled before the next two steps.
    G7Nic_SetQueueDpc(Queue, Adapter, Routine, &Processor);
    LONG index = G7Nic_GetQueIntrIndex(&Adapter->ChildRecord, &Queue->DesiredAffinity, &Queue->InterruptDescription);
    return EventQueue ? _NicSetupFwEventQue(Queue, Adapter, index, Flags)
                      : G7Nic_SetupResponseQue(Queue, Adapter, index, Flags);
}

// Sets up the queues in order of dependence, ingress before transmit, and returns at the first
// failure with the earlier queues still running. The caller has to free them.
static NTSTATUS _NicSetupAllQues(NicCtx* Adapter, ULONG RssProcessorCount, PPROCESSOR_NUMBER RssProcessors)
{
    const NicConfig& cfg = Adapter->Config;
    NicQueueCounts& counts = Adapter->QueueCounts;
    ULONG n = G7Nic_AdapterNumber(Adapter);
    NTSTATUS status = Adapter->NicModeOps->InitializeQueueCount(Adapter, RssProcessorCount);
    if (!NT_SUCCESS(status)) return status;
    Adapter->GetTxQue = G7Nic_GetTxQue;

    ULONG rxKindBits = Adapter->NicModeOps->RxQueKindBits;
    ULONG counter = 0;
    for (ULONG i = 0; i < counts.RxRdma; i++) {
        // Queue 2 starts again at entry 0, so the queues take entries 0, 1, 0, 1, 2 and so on. The
        // first two thus share their processors with the third and fourth.
        ULONG entry = i == 2 ? 0 : counter;
        counter = entry + 1;
        NicRespQue* q = &Adapter->RespQue[G7NIC_RX_RDMA_FIRST + i];
        status = _SetupIngress(Adapter, q, G7Nic_RxRdmaQueDpcHandler, _SystemProcessor(Adapter, entry),
                               G7NIC_QUE_RX_RDMA | G7NIC_QUE_INGRESS | rxKindBits, FALSE);
        if (!NT_SUCCESS(status)) return status;
        if (cfg.fNdkIntrModeration != 0) {
            // The first two queues get no delay, the last one gets timer 2 and those between get
            // timer 1. With four queues that is 0, 0, timer 1, timer 2; with two queues both stay
            // at 0, since the index test comes first.
            ULONG timer = i < 2 ? 0 : (i == (ULONG)counts.RxRdma - 1u ? cfg.NdkIntrModerationTimer2
                                                                      : cfg.NdkIntrModerationTimer1);
            status = G7Nic_SetQueHoldoff(q, timer, 0);
        } else {
            status = G7Nic_SetQueHoldoff(q, 0, 1);
        }
        if (!NT_SUCCESS(status)) return status;
    }

    for (ULONG i = 0; i < counts.RxEth; i++) {
        NicRespQue* q = &Adapter->RespQue[i];
        status = _SetupIngress(Adapter, q, G7Nic_RxEthQueDpcHandler,
                               _RssProcessor(RssProcessorCount, RssProcessors, i),
                               G7NIC_QUE_RX_ETH | G7NIC_QUE_INGRESS | rxKindBits, FALSE);
        if (!NT_SUCCESS(status)) return status;
        status = cfg.IntrModeration != 0 ? G7Nic_SetQueHoldoff(q, cfg.RxCoalesceTime, cfg.RxCoalesceThreshold)
                                         : G7Nic_SetQueHoldoff(q, 0, 1);
        if (!NT_SUCCESS(status)) return status;
    }

    // Counts back from the last RSS processor by adapter number, so that several adapters spread
    // out. With 8 processors adapter 1 gets entry 6, and so does adapter 9, as the number wraps.
    // The result stays within the RSS set.
    ULONG lastRss = RssProcessorCount != 0 ? RssProcessorCount - 1 - (n % RssProcessorCount) : 0;
    if (cfg.fEnableTO != 0) {
        for (ULONG i = 0; i < counts.RxNvgre; i++) {
            NicRespQue* q = &Adapter->RespQue[G7NIC_RX_NVGRE + i];
            status = _SetupIngress(Adapter, q, G7Nic_RxNvgreQueDpcHandler,
                                   _RssProcessor(RssProcessorCount, RssProcessors, lastRss),
                                   G7NIC_QUE_RX_NVGRE | G7NIC_QUE_INGRESS, FALSE);
            // No steering id yet, whatever happens next: the unwind gives back only ids.
            q->NvgreIpv4FilterId = q->NvgreIpv6FilterId = q->VxlanFilterId = G7NIC_IP_FILTER_UNUSED;
            if (!NT_SUCCESS(status)) return status;
            status = G7Nic_SetQueHoldoff(q, 5, 4);
            if (!NT_SUCCESS(status)) return status;
        }
        // Only the filter ids are taken here: the filters are programmed once the control
        // ring and the firmware event queue run. An id that cannot be had leaves that
        // steering off and fails nothing.
        for (ULONG i = 0; i < counts.RxNvgre; i++) {
            NicRespQue* q = &Adapter->RespQue[G7NIC_RX_NVGRE + i];
            if (cfg.fEnableNvgre != 0) (void)G7Nic_NicAllocNvgreFilt(Adapter, q);
            if (cfg.fEnableVxLan != 0) (void)G7Nic_NicAllocVxlanFilt(Adapter, q);
        }
    }

    if (Adapter->NicModeOps->IsVfMode == 0) {
        NicRespQue* q = &Adapter->FwEventQue;
        status = _SetupIngress(Adapter, q, G7Nic_FwEventQueDpcHandler,
                               _RssProcessor(RssProcessorCount, RssProcessors, lastRss),
                               G7NIC_QUE_INGRESS | Adapter->NicModeOps->FwEvtQueKindBits, TRUE);
        if (!NT_SUCCESS(status)) return status;
        // InitializeQueueCount does not set this count. It becomes 1 once the event queue is up,
        // and before the holdoff step, so a failure there still leaves the queue counted.
        counts.FwEvt = 1;
        status = G7Nic_SetQueHoldoff(q, 0, 1);
        if (!NT_SUCCESS(status)) return status;
    }

    for (ULONG i = 0; i < counts.RxToe; i++) {
        NicRespQue* q = &Adapter->RespQue[G7NIC_RX_TOE_FIRST + i];
        status = _SetupIngress(Adapter, q, G7Nic_RxToeQueDpcHandler,
                               _RssProcessor(RssProcessorCount, RssProcessors, i),
                               G7NIC_QUE_RX_TOE | G7NIC_QUE_INGRESS, FALSE);
        if (!NT_SUCCESS(status)) return status;
        status = G7Nic_SetQueHoldoff(q, 10, 8);
        if (!NT_SUCCESS(status)) return status;
    }

    for (ULONG i = 0; i < counts.TxEth; i++) {
        // Records in ingress queue i that transmit queue i belongs to it. The bit is set before
        // the set-up and stays if that fails. The bitmap is built with a 32-bit shift, so the
        // index must stay below 32.
        Adapter->RespQue[i].TxQueueBitmap |= 1u << i;
        status = G7Nic_SetupTxQue(&Adapter->TxQue[i], Adapter, G7NIC_QUE_TX_ETH, &Adapter->RespQue[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    // The forwarding, TOE, control and RDMA transmit queues below all report to the event queue,
    // which is why it is set up before them.
    NicRespQue* fwEvt = &Adapter->FwEventQue;
    if (cfg.fEnableTO != 0) {
        for (ULONG i = 0; i < counts.TxNvgre; i++) {
            status = G7Nic_SetupTxQue(&Adapter->TxQue[G7NIC_TX_NVGRE + i], Adapter, G7NIC_QUE_TX_NVGRE,
                                      &Adapter->RespQue[G7NIC_RX_NVGRE + i]);
            if (!NT_SUCCESS(status)) return status;
        }
    }
    if (counts.TxFwd != 0) {
        status = G7Nic_SetupTxQue(&Adapter->TxQue[G7NIC_TX_FWD], Adapter, G7NIC_QUE_TX_FWD, fwEvt);
        if (!NT_SUCCESS(status)) return status;
    }
    for (ULONG i = 0; i < counts.TxToe; i++) {
        status = G7Nic_SetupTxQue(&Adapter->TxQue[G7NIC_TX_TOE_FIRST + i], Adapter, G7NIC_QUE_TX_TOE, fwEvt);
        if (!NT_SUCCESS(status)) return status;
    }
    if (counts.TxCtrl != 0) {
        status = G7Nic_SetupTxQue(&Adapter->TxQue[G7NIC_TX_CTRL], Adapter, G7NIC_QUE_TX_CTRL, fwEvt);
        if (!NT_SUCCESS(status)) return status;
    }
    if (counts.TxRdma != 0) {
        status = G7Nic_SetupTxQue(&Adapter->TxQue[G7NIC_TX_RDMA], Adapter, G7NIC_QUE_TX_RDMA, fwEvt);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

// On success the queues are running. On failure they are freed and the child is stopped, and the
// caller gets the status of the set-up step that failed, not that of the unwind.
NTSTATUS G7Nic_NicSetupQues(NicCtx* Adapter, ULONG RssProcessorCount, PPROCESSOR_NUMBER RssProcessors)
{
    // Derived from the mode's work request header length, so it has to be computed after the mode
    // operations are chosen.
    Adapter->MaxTxSgEntries = G7Nic_MaxTxSgEntries(Adapter->NicModeOps->TxPktWrHdrLen);
    // No receive-filter slot holds hardware (MAC lookup entry, filter ids) before the
    // queues are built.
    for (G7NIC_RX_FILTER& slot : Adapter->RxFilters) slot.DestIdx = slot.Ftid = slot.Ftid6 = -1;
    NTSTATUS status = _NicSetupAllQues(Adapter, RssProcessorCount, RssProcessors);
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;

    // The debug dumps, registered with the bus access, walk the rings freed below; the
    // withdrawal waits for a dump in progress. Initialisation and power-up register
    // them again with their next bus access.
    G7Nic_WithdrawDumps(Adapter);
    ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Setup Ques failed %#x", n, status);
    VbdLogEvent(&Adapter->ChildRecord, Adapter->FunctionalDeviceObject, 3, "[nic%u] Setup Ques failed  %#x", n,
                status);
    // Comes before the child is stopped, because freeing the queues still sends disable commands
    // to the firmware.
    G7Nic_NicFreeQues(Adapter);
    // The scatter-gather registration stays: NDIS takes it only during initialisation,
    // whose unwind gives it back, and a power-up that failed here must leave the next one
    // its DMA. Every send maps through it.
    G7Nic_VbdStopChild(&Adapter->Common);
    return status;
}

// ---------------------------------------------------------------------------
// Scatter-gather DMA and the offload probe.

NTSTATUS G7Nic_RegisterSGDma(NicCtx* Adapter)
{
    // Registers G7Nic_ProcessSGList as the routine NDIS calls with a finished scatter-gather list.
    // The flags declare 64-bit addressing, and a single mapping is limited to 65535 bytes.
    NDIS_SG_DMA_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.Header.Type = NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION;
    description.Header.Revision = NDIS_SG_DMA_DESCRIPTION_REVISION_1;
    description.Header.Size = NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1;
    description.Flags = NDIS_SG_DMA_64_BIT_ADDRESS | NDIS_SG_DMA_V3_HAL_API;
    description.MaximumPhysicalMapping = 0xffff;
    description.ProcessSGListHandler = G7Nic_ProcessSGList;
    description.SharedMemAllocateCompleteHandler = NULL;
    NDIS_STATUS status = NdisMRegisterScatterGatherDma(Adapter->AdapterHandle, &description, &Adapter->SgDmaHandle);
    ULONG n = G7Nic_AdapterNumber(Adapter);
    if (status != NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] NdisMRegisterScatterGatherDma failed %#x", n, status);
        // A NULL handle marks the registration as absent, which lets G7Nic_DeregisterSGDma be
        // called whether or not this succeeded.
        Adapter->SgDmaHandle = NULL;
        return status;
    }
    // NDIS writes the list size into the description during registration, so it can be read only
    // after success.
    Adapter->SgListBufferSize = description.ScatterGatherListSize;
    Adapter->DmaAlignment = NdisMGetDmaAlignment(Adapter->AdapterHandle);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] ScatterGatherListSize %u DMAAligmentSize %u", n,
             Adapter->SgListBufferSize, Adapter->DmaAlignment);
    return STATUS_SUCCESS;
}

// May be called more than once: the handle is cleared after the first call and later ones return
// at once.
void G7Nic_DeregisterSGDma(NicCtx* Adapter)
{
    if (Adapter->SgDmaHandle == NULL) return;
    NdisMDeregisterScatterGatherDma(Adapter->SgDmaHandle);
    Adapter->SgDmaHandle = NULL;
}

// Asks the firmware for one parameter through the adapter's mailbox. An answer of 0 counts as
// failure just like an error code, and Count is written only on success, so the caller must check
// the status before using it.
NTSTATUS G7Nic_QueryMaxOfldConns(NicCtx* Adapter, PULONG Count)
{
    CommonCtx* common = &Adapter->Common;
    ULONG id = G7NIC_FW_PARAM_MAX_OFLD_CONNS;
    ULONG value = 0;
    int rc = G7Nic_VbdQueryFwParams(common, Adapter->MailboxNumber, common->PfNumber, 0, 1, &id, &value);
    if (rc != 0 || value == 0) return STATUS_UNSUCCESSFUL;
    *Count = value;
    return STATUS_SUCCESS;
}
