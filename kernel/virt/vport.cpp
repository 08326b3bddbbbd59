// VPorts of the NIC switch: creation, parameters and deletion, and the queue pairs of
// a host VPort (a receive and a transmit queue of the adapter core each, on a VM
// resource of the bus) with the VPort's own VI and RSS key index when it does RSS.
// NDIS serialises the VPort OIDs; the receive DPCs and transmit selectors read the
// records without a lock, ordered by fQPairEnabled.
#include "nic/trace_log.h"

#include "virt/vport.h"

#include <string.h>

#include "iwarp/rx_filter.h"
#include "nic/bus_commands.h"
#include "nic/driver.h"
#include "nic/interrupt.h"
#include "nic/mode_ops.h"
#include "nic/oid_ndk.h"
#include "nic/queue_accounting.h"
#include "nic/queue_teardown.h"
#include "nic/queues.h"
#include "nic/receive.h"
#include "nic/rss.h"
#include "nic/doorbell.h"
#include "virt/dcb.h"
#include "virt/sriov_records.h"

namespace {

constexpr ULONG kVPortTag = 'pv7g';  // "g7vp"
constexpr ULONG kProcessorEntryTag = 'tdni';  // "indt"
constexpr ULONG kVfPf = 0xFFFF;  // AttachedFunctionId of a host VPort
constexpr ULONG kRxVPortKind = G7NIC_QUE_RX_VPORT | G7NIC_QUE_INGRESS;  // 0x11000
constexpr ULONG kTxVPortKind = G7NIC_QUE_TX_VPORT;                      // 0x800

// Flags of the VPort parameters request.
constexpr ULONG kNameChanged = 0x20000;
constexpr ULONG kQueuePairsChanged = 0x800000;
constexpr ULONG kAffinityChanged = 0x100000;
constexpr ULONG kNdkChanged = 0x200000;
constexpr ULONG kStateChanged = 0x80000;

ULONG Number(const NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

const NDIS_NIC_SWITCH_CAPABILITIES* SwitchCaps(const NicCtx* Adapter)
{
    return (const NDIS_NIC_SWITCH_CAPABILITIES*)&Adapter->CurrentNicSwitchCapabilities;
}
ULONG MaxVPorts(const NicCtx* Adapter)
{
    const auto* caps = (const NDIS_NIC_SWITCH_CAPABILITIES*)&Adapter->HwNicSwitchCapabilities;
    return caps->MaxNumVPorts < G7NIC_MAX_VPORTS ? caps->MaxNumVPorts : G7NIC_MAX_VPORTS;
}

ULONG LowestBit(ULONG64 Mask)
{
    for (ULONG b = 0; b < 64; b++)
        if ((Mask >> b) & 1) return b;
    return 0;
}

NDIS_STATUS CheckHeader(const void* Buffer, ULONG Length, ULONG Minimum)
{
    if (Buffer == NULL || Length < sizeof(NDIS_OBJECT_HEADER)) return NDIS_STATUS_INVALID_LENGTH;
    NDIS_OBJECT_HEADER header;
    memcpy(&header, Buffer, sizeof(header));
    if (header.Revision == 0) return NDIS_STATUS_NOT_SUPPORTED;
    if (header.Size < Minimum || Length < Minimum) return NDIS_STATUS_INVALID_LENGTH;
    return NDIS_STATUS_SUCCESS;
}

int SendBus(NicCtx* Adapter, ULONG Command, VbdCmdBlock* Block)
{
    return G7Nic_VbdSendCommand(&Adapter->ChildRecord, Command, Block);
}

LONG PortKeyIndex(const NicCtx* Adapter) { return (LONG)Adapter->Common.LldPort.RssKeySlot; }

void FreeKeyIndex(NicCtx* Adapter, LONG Index)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, (ULONG)Index);
    (void)SendBus(Adapter, G7_FREE_RSS_KEY_IDX, &block);
}

void EnableVi(NicCtx* Adapter, USHORT ViId, BOOLEAN Enable)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    VbdCmdPut16(&block, 0x1A, Enable ? 0x101 : 0);
    VbdCmdPutPtr(&block, 0x20, &Adapter->ChildRecord);
    (void)SendBus(Adapter, G7_ENABLE_VI, &block);
}

void FreeVi(NicCtx* Adapter, USHORT ViId)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, ViId);
    VbdCmdPutPtr(&block, 0x20, &Adapter->ChildRecord);
    (void)SendBus(Adapter, G7_FREE_VI, &block);
}

// Gives back what the VPort's VI setup took: the VI (disabled first when it was
// enabled) and an RSS key index of its own.
void UndoVi(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, BOOLEAN Enabled)
{
    if (VPort->ViId != 0) {
        if (Enabled) EnableVi(Adapter, (USHORT)VPort->ViId, FALSE);
        FreeVi(Adapter, (USHORT)VPort->ViId);
        VPort->ViId = 0;
    }
    G7Nic_VPortFreeOwnRssKey(Adapter, VPort);
}

// A VI of the VPort's own, in the receive mode of the adapter's MTU, enabled. FALSE
// (with the VI, when it was made, left to the caller's UndoVi) on a refusal.
BOOLEAN SetUpVi(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    const ULONG n = Number(Adapter);
    const ULONG id = VPort->Params.VPortId;
    // The bus writes the VI's MAC as a whole 64-bit word.
    UCHAR mac[8] = {};
    VbdCmdBlock block = {};
    VbdCmdPut16(&block, 0x0E, 1);
    VbdCmdPutPtr(&block, 0x10, mac);
    VbdCmdPutPtr(&block, 0x20, &Adapter->ChildRecord);
    int rc = SendBus(Adapter, G7_ALLOC_VI, &block);
    if (rc <= 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] allocate vi failed %d for vport:%u\n", n, rc, id);
        return FALSE;
    }
    VPort->ViId = (USHORT)rc;
    VPort->RssSize = VbdCmdGet16(&block, 0x18);
    VPort->ViVld = VbdCmdGet8(&block, 0x0C);
    VPort->Vin = VbdCmdGet8(&block, 0x0D);
    rc = G7Nic_VbdSetRxMode(&Adapter->Common, (USHORT)VPort->ViId, (LONG)Adapter->CurrentMtu, 0, 0, 0, 1, 1);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] set rx mode failed %d for vport:%u\n", (int)n, rc, id);
        return FALSE;
    }
    EnableVi(Adapter, (USHORT)VPort->ViId, TRUE);
    return TRUE;
}

// Points the VPort's VI at its queue pairs' receive queues: Count entries of Ids.
NDIS_STATUS ProgramRss(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, const USHORT* Ids, ULONG Count)
{
    return G7Nic_NicSetupRSS(Adapter, (USHORT)VPort->ViId, (ULONG)VPort->RssKeyIdx, VPort->RssSize, Ids, Count);
}

NDIS_STATUS ParkRss(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, ULONG Count)
{
    USHORT zeros[G7NIC_VPORT_MAX_QUEUE_PAIRS] = {};
    if (Count == 0 || Count > G7NIC_VPORT_MAX_QUEUE_PAIRS) Count = 1;
    return ProgramRss(Adapter, VPort, zeros, Count);
}

// The adapter's RSS processors: their count, and entry I.
ULONG ProcessorCount(NicCtx* Adapter)
{
    ADD_DEVICE_CONTEXT* add = Adapter->AddDeviceContext;
    return add != NULL && add->RssProcessorInfo != NULL ? add->RssProcessorInfo->RssProcessorCount : 0;
}
PROCESSOR_NUMBER ProcessorAt(NicCtx* Adapter, ULONG I)
{
    const NDIS_RSS_PROCESSOR_INFO* info = Adapter->AddDeviceContext->RssProcessorInfo;
    const ULONG size = info->RssProcessorEntrySize != 0 ? info->RssProcessorEntrySize : sizeof(NDIS_RSS_PROCESSOR);
    const auto* entry = (const NDIS_RSS_PROCESSOR*)((const UCHAR*)info + info->RssProcessorArrayOffset + I * size);
    return entry->ProcNum;
}

void HoldoffOf(NicCtx* Adapter, NicRespQue* Rx)
{
    const NicConfig& cfg = Adapter->Config;
    if (cfg.IntrModeration == 1)
        (void)G7Nic_SetQueHoldoff(Rx, cfg.RxCoalesceTime, cfg.RxCoalesceThreshold);
    else
        (void)G7Nic_SetQueHoldoff(Rx, 0, 1);
}

// Tears one built pair down: its interrupt first, then its queues.
// The switch dump reads a pair's queue records and rings through the VPort's queue
// pointers, under the switch lock: pairs leave its view before their rings are freed or
// their records rewritten, and come back (idle or new) after.
void _ShowPairs(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, BOOLEAN Show)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    KIRQL irql = PASSIVE_LEVEL;
    if (sw != NULL) KeAcquireSpinLock(&sw->Lock, &irql);
    for (ULONG i = 0; i < G7NIC_VPORT_MAX_QUEUE_PAIRS; i++) {
        const BOOLEAN shown = Show && i < VPort->Params.NumQueuePairs;
        VPort->RxQueues[i] = shown ? &VPort->QPairs[i].RxQueue : NULL;
        VPort->TxQueues[i] = shown ? &VPort->QPairs[i].TxQueue : NULL;
    }
    if (sw != NULL && !Show) sw->ViewGeneration++;
    if (sw != NULL) KeReleaseSpinLock(&sw->Lock, irql);
}

// Without Commands the pair's queues are only freed: the adapter runs them no more (a
// fatal error, a stopped function).
void TeardownPair(NicCtx* Adapter, G7NIC_VPORT_QPAIR* Pair, BOOLEAN WaitForRings, BOOLEAN Commands = TRUE)
{
    NicTxQue* tx = &Pair->TxQueue;
    NicRespQue* rx = &Pair->RxQueue;
    if (WaitForRings && Commands && (tx->Header.Flags & G7NIC_QUE_ACTIVE) != 0) {
        // The ring empties as the adapter completes what was posted: at most a second.
        for (ULONG waited = 0; waited < 1000 && tx->Header.ProducerIndex != tx->Header.ConsumerIndex; waited++)
            NdisMSleep(1000);
    }
    (void)G7Nic_DeregisterWdmInterrupt(Adapter, rx);
    KeFlushQueuedDpcs();
    if ((rx->Header.Flags & G7NIC_QUE_ACTIVE) != 0) G7Nic_WaitRxNblsReturned(Adapter, rx);
    if ((tx->Header.Flags & G7NIC_QUE_ALLOCATED) != 0) {
        if (Commands)
            (void)G7Nic_TeardownTxQue(tx, Adapter);
        else
            G7Nic_FreeTxQueMemory(tx, Adapter);
    }
    const ULONG64 filters = rx->VmqMacFilterBitmap;
    const ULONG owner = rx->VPortIndex;
    if (Commands)
        (void)G7NIC_NicTeardownResponseQue(rx, Adapter);
    else
        G7Nic_FreeResponseQueMemory(rx, Adapter);
    // What the pair is, beyond its hardware, stays for a later activation.
    rx->VmqMacFilterBitmap = filters;
    rx->VPortIndex = owner;
    rx->FreeList[0].Header.Flags = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queue pairs.

NTSTATUS _NicInitQPair(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, ULONG Count)
{
    // The count is checked before anything takes it: the record has room for 16 pairs.
    if (Count == 0 || Count > G7NIC_VPORT_MAX_QUEUE_PAIRS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]: Requested NumQueuePairs:%u exeeding the limits\n",
                 Number(Adapter), Count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A count the record has room for is the VPort's even when the counters refuse it:
    // its pairs then stay stopped, but are set up for it, so that a later activation
    // builds pairs of this VPort and none left as another's.
    const NTSTATUS status = G7Nic_CheckQCounter(Adapter, Count, Count);
    if (!NT_SUCCESS(status))
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]: Requested NumQueuePairs:%u exeeding the limits\n",
                 Number(Adapter), Count);
    _ShowPairs(Adapter, VPort, FALSE);
    VPort->Params.NumQueuePairs = Count;
    for (ULONG i = 0; i < G7NIC_VPORT_MAX_QUEUE_PAIRS; i++) {
        G7NIC_VPORT_QPAIR* pair = &VPort->QPairs[i];
        const ULONG64 filters = pair->RxQueue.VmqMacFilterBitmap;
        RtlZeroMemory(&pair->RxQueue, sizeof(pair->RxQueue));
        RtlZeroMemory(&pair->TxQueue, sizeof(pair->TxQueue));
        if (i >= Count) continue;
        pair->RxQueue.VmqMacFilterBitmap = filters;
        pair->RxQueue.VPortIndex = VPort->Params.VPortId;
        pair->RxQueue.TxQueueBitmap = 1u << i;
        // Its buffers come from NDIS's shared memory, asked for receive.
        pair->RxQueue.FreeList[0].SharedMemoryUsage = NdisSharedMemoryUsageReceive;
    }
    _ShowPairs(Adapter, VPort, TRUE);
    return status;
}

NTSTATUS _NicAllocateQPair(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    const ULONG n = VPort->Params.NumQueuePairs;
    if (n == 0 || n > G7NIC_VPORT_MAX_QUEUE_PAIRS) return STATUS_INVALID_PARAMETER;
    VbdChildRecord* r = &VPort->VmResource;
    RtlZeroMemory(r, sizeof(*r));
    r->Kind = VBD_CHILD_KIND_VM_RESOURCE;
    r->Version = VBD_CHILD_RECORD_VERSION;
    r->Size = VBD_CHILD_RECORD_SIZE_FIELD;
    r->ChildHandle = Adapter->ChildRecord.ChildHandle;
    r->VectorRequest = (n << 16) | 1;
    r->CommandEntry = Adapter->ChildRecord.CommandEntry;
    int rc = G7Nic_VbdAllocVmResource(r);
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]  AllocateVMResource failed %d\n", Number(Adapter), rc);
        return STATUS_UNSUCCESSFUL;
    }
    const ULONG c = ProcessorCount(Adapter);
    ULONG s = 0;
    const ULONG64 mask = VPort->Params.ProcessorAffinity.Mask;
    const USHORT group = VPort->Params.ProcessorAffinity.Group;
    for (ULONG i = 0; i < c; i++) {
        PROCESSOR_NUMBER p = ProcessorAt(Adapter, i);
        if (mask != 0 && p.Group == group && p.Number == LowestBit(mask)) {
            s = i;
            break;
        }
    }
    // The pairs are built, and a failure's unwind frees them, out of the dumps' view.
    _ShowPairs(Adapter, VPort, FALSE);
    ULONG j = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (; j < n; j++) {
        G7NIC_VPORT_QPAIR* pair = &VPort->QPairs[j];
        NicRespQue* rx = &pair->RxQueue;
        PROCESSOR_NUMBER p = {};
        if (c != 0) p = ProcessorAt(Adapter, (s + j) % c);
        G7Nic_SetQueueDpc(rx, Adapter, G7Nic_RxEthQueDpcHandler, &p);
        rx->DesiredAffinity.Group = p.Group;
        rx->DesiredAffinity.Mask = (KAFFINITY)1 << p.Number;
        const LONG msi = G7Nic_GetQueIntrIndex(r, &rx->DesiredAffinity, &rx->InterruptDescription);
        status = G7Nic_SetupResponseQue(rx, Adapter, msi, kRxVPortKind);
        if (!NT_SUCCESS(status)) break;
        HoldoffOf(Adapter, rx);
        status = G7Nic_SetupTxQue(&pair->TxQueue, Adapter, kTxVPortKind, rx);
        if (!NT_SUCCESS(status)) break;
        status = G7Nic_RegisterWdmInterrupt(Adapter, rx);
        if (!NT_SUCCESS(status)) break;
        Adapter->NicModeOps->RearmIngressQueue(rx, 0, rx->HoldoffParams);
    }
    if (j == n) {
        // Pairs run before the selectors and the receive path may see them.
        status = G7Nic_UpdateQCounter(Adapter, n, n, TRUE);
        if (NT_SUCCESS(status)) {
            InterlockedExchange(&VPort->fQPairEnabled, 1);
            _ShowPairs(Adapter, VPort, TRUE);
            return status;
        }
        // The counters refused the pairs: they do not run while the request fails.
        j = n - 1;
    }
    for (ULONG k = 0; k <= j && k < n; k++) TeardownPair(Adapter, &VPort->QPairs[k], FALSE);
    _ShowPairs(Adapter, VPort, TRUE);
    (void)G7Nic_VbdFreeVmResource(r);
    return STATUS_UNSUCCESSFUL;
}

namespace {

NTSTATUS _FreePairs(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, BOOLEAN Commands)
{
    if (InterlockedCompareExchange(&VPort->fQPairEnabled, 0, 0) == 0) return STATUS_SUCCESS;
    // Cleared before _ShowPairs takes the switch lock: a walk of the pairs under that lock
    // (the transmit drain) that saw them running ends before any of them goes.
    InterlockedExchange(&VPort->fQPairEnabled, 0);
    const ULONG n = VPort->Params.NumQueuePairs;
    NTSTATUS status = G7Nic_UpdateQCounter(Adapter, n, n, FALSE);
    _ShowPairs(Adapter, VPort, FALSE);
    for (ULONG i = 0; i < n && i < G7NIC_VPORT_MAX_QUEUE_PAIRS; i++)
        TeardownPair(Adapter, &VPort->QPairs[i], TRUE, Commands);
    _ShowPairs(Adapter, VPort, TRUE);
    // A detach gives the VM resources back with the function.
    if (Commands) (void)G7Nic_VbdFreeVmResource(&VPort->VmResource);
    return status;
}

}  // namespace

NTSTATUS _NicFreeQPair(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort) { return _FreePairs(Adapter, VPort, TRUE); }

void G7Nic_SetVPortProcessors(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    UNREFERENCED_PARAMETER(Adapter);
    if (VPort == NULL) return;
    ULONG64 mask = VPort->Params.ProcessorAffinity.Mask;
    const USHORT group = VPort->Params.ProcessorAffinity.Group;
    for (ULONG i = 0; i < VPort->Params.NumQueuePairs && i < G7NIC_VPORT_MAX_QUEUE_PAIRS && mask != 0; i++) {
        NicRespQue* rx = &VPort->QPairs[i].RxQueue;
        if ((rx->Header.Flags & G7NIC_QUE_ACTIVE) == 0) break;
        const ULONG b = LowestBit(mask);
        mask &= mask - 1;
        rx->TargetProcessor.Group = group;
        rx->TargetProcessor.Number = (UCHAR)b;
        // Both of the queue's DPCs follow it: its receive DPC and its free list's refill.
        if (pKeSetTargetProcessorDpcEx != NULL) {
            (void)pKeSetTargetProcessorDpcEx(&rx->Interrupt.Dpc, &rx->TargetProcessor);
            (void)pKeSetTargetProcessorDpcEx(&rx->FreeList[0].RefillDpc, &rx->TargetProcessor);
        }
    }
}

// Starts the filter of `Slot` on the VPort: on its VI with RSS, else on its first pair.
int G7Nic_StartVPortFilter(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, ULONG Slot)
{
    if (VPort->fvRssEnabled) return G7Nic_StartViFilter(Adapter, Slot, VPort);
    return G7Nic_StartFilter(Adapter, &VPort->QPairs[0].RxQueue, Slot);
}
int G7Nic_StopVPortFilter(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, ULONG Slot)
{
    if (VPort->fvRssEnabled) return G7Nic_StopViFilter(Adapter, Slot, (USHORT)VPort->ViId);
    return G7Nic_StopFilter(Adapter, Slot);
}

// Starts the filters of Slots that steer to the VPort and have not started. A slot
// still started on the VI (a refused pair-count rebuild leaves them there) is not
// started twice: that would take a second address entry.
static NTSTATUS _StartVPortFilters(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, ULONG64 Slots)
{
    ULONG64 pending = Slots & VPort->QPairs[0].RxQueue.VmqMacFilterBitmap;
    NTSTATUS status = STATUS_SUCCESS;
    while (pending != 0) {
        const ULONG slot = LowestBit(pending);
        pending &= pending - 1;
        if (Adapter->RxFilters[slot].Started == 0 && G7Nic_StartVPortFilter(Adapter, VPort, slot) != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u cannot be started on VPortId: %u\n",
                     Number(Adapter), slot, VPort->Params.VPortId);
            status = STATUS_UNSUCCESSFUL;
            continue;
        }
        VPort->HeldBackFilters &= ~(1ULL << slot);
    }
    return status;
}

NTSTATUS _NicSetQPair(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, ULONG Count)
{
    const ULONG n = Number(Adapter);
    if (!VPort->fvRssEnabled || Count == VPort->Params.NumQueuePairs) return STATUS_SUCCESS;
    // Checked before anything changes: the record holds 16 pairs.
    if (Count == 0 || Count > G7NIC_VPORT_MAX_QUEUE_PAIRS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u]: Requested NumQueuePairs:%u exeeding the limits\n", n,
                 Count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A PacketDirect provider's receive queues stand in for exactly the pairs there were
    // when it took them: new pairs would have no PD queue to steer to, and pairs taken
    // away would leave PD queues that nothing steers to. The count waits for the release.
    if (VPort->fPDEnabled != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                 "[nic%u] VPortId: %u NumQueuePairs cannot change while PacketDirect holds its receive queues\n", n,
                 VPort->Params.VPortId);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (VPort->Params.VPortState != NdisNicSwitchVPortStateActivated) {
        NTSTATUS status = _NicInitQPair(Adapter, VPort, Count);
        if (!NT_SUCCESS(status))
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d QPair initialization failed\n", (int)n,
                     (int)VPort->Params.VPortId);
        return status;
    }
    const ULONG64 filters = VPort->QPairs[0].RxQueue.VmqMacFilterBitmap;
    if (Count > 1 && VPort->RssKeyIdx == PortKeyIndex(Adapter)) {
        VbdCmdBlock block = {};
        int rc = SendBus(Adapter, G7_ALLOC_RSS_KEY_IDX, &block);
        if (rc < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] allocate rss key index failed %d for vport:%u\n", n,
                     rc, VPort->Params.VPortId);
            return STATUS_UNSUCCESSFUL;
        }
        VPort->RssKeyIdx = rc;
    }
    (void)ParkRss(Adapter, VPort, 1);
    (void)_NicFreeQPair(Adapter, VPort);
    NTSTATUS status = _NicInitQPair(Adapter, VPort, Count);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d QPair initialization failed\n", (int)n,
                 (int)VPort->Params.VPortId);
        return status;
    }
    RtlZeroMemory(VPort->TxIndirection, sizeof(VPort->TxIndirection));
    for (ULONG i = 0; i < Count; i++) VPort->QPairs[i].RxQueue.VmqMacFilterBitmap = filters;
    status = _NicAllocateQPair(Adapter, VPort);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d QPair creation failed\n", (int)n,
                 (int)VPort->Params.VPortId);
        return status;
    }
    if (Adapter->Config.QOSEnable == 1)
        for (ULONG i = 0; i < Count; i++) G7NIC_DcbEnablePrioForTxQueue(Adapter, &VPort->QPairs[i].TxQueue, 0, 1);
    const USHORT first = (USHORT)VPort->QPairs[0].RxQueue.Header.AbsQueueId;
    status = ProgramRss(Adapter, VPort, &first, 1);
    // Filters set while an earlier rebuild had left no pairs start now; the others
    // stayed started on the VI.
    const NTSTATUS held = _StartVPortFilters(Adapter, VPort, VPort->HeldBackFilters);
    return NT_SUCCESS(status) ? held : status;
}

NTSTATUS G7Nic_SetVPortQueues(NicCtx* Adapter, ULONG VPortId, const NDIS_RECEIVE_SCALE_PARAMETERS_V2* Params)
{
    const ULONG Count = Params->NumberOfQueues;
    const ULONG n = Number(Adapter);
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAt(Adapter, VPortId);
    if (vport == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VPortId: %d is invalid\n", (int)n, (int)VPortId);
        return STATUS_INVALID_PARAMETER;
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] NumQueuePairs on VPortId: %u changed from %u to %u\n",
             n, VPortId, vport->Params.NumQueuePairs, Count);
    NTSTATUS status = _NicSetQPair(Adapter, vport, Count);
    if (!NT_SUCCESS(status))
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d Changing NumQueuePairs failed\n", (int)n,
                 (int)VPortId);
    return status;
}

G7NIC_VPORT_CTX* G7Nic_VPortAt(NicCtx* Adapter, ULONG VPortId)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL || VPortId >= G7NIC_MAX_VPORTS) return NULL;
    return sw->VPorts[VPortId];
}

void G7Nic_VPortFreeOwnRssKey(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    if (VPort->RssKeyIdx >= 0 && VPort->RssKeyIdx != PortKeyIndex(Adapter)) FreeKeyIndex(Adapter, VPort->RssKeyIdx);
    VPort->RssKeyIdx = PortKeyIndex(Adapter);
}

// ---------------------------------------------------------------------------
// Records.

G7NIC_VPORT_CTX* G7Nic_VPortAllocate(NicCtx* Adapter, const GROUP_AFFINITY* Affinity)
{
    auto* vport = (G7NIC_VPORT_CTX*)NdisAllocateMemoryWithTagPriority(Adapter->AdapterHandle, sizeof(G7NIC_VPORT_CTX),
                                                                      kVPortTag, NormalPoolPriority);
    if (vport == NULL) return NULL;
    RtlZeroMemory(vport, sizeof(*vport));
    vport->RssKeyIdx = PortKeyIndex(Adapter);
    KeInitializeSpinLock(&vport->Rss.Lock);
    PROCESSOR_NUMBER p = {};
    p.Group = Affinity->Group;
    p.Number = (UCHAR)LowestBit(Affinity->Mask);
    if (Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_680) {
        auto* entry = (RssIndirectionEntryV2*)NdisAllocateMemoryWithTagPriority(
            Adapter->AdapterHandle, sizeof(RssIndirectionEntryV2), kProcessorEntryTag, NormalPoolPriority);
        if (entry == NULL) {
            NdisFreeMemory(vport, 0, 0);
            return NULL;
        }
        RtlZeroMemory(entry, sizeof(*entry));
        entry->TargetProcessorNumber = p;
        vport->Rss.EntryTable = entry;
        vport->Rss.TableSize = 1;
    }
    vport->Rss.PrimaryProcessor = p;
    vport->Rss.DefaultProcessor = p;
    return vport;
}

void _NicVPortFree(G7NIC_VPORT_CTX* VPort)
{
    if (VPort->Rss.HashKey != NULL) NdisFreeMemory(VPort->Rss.HashKey, 0, 0);
    if (VPort->Rss.IndirectionTable != NULL) NdisFreeMemory(VPort->Rss.IndirectionTable, 0, 0);
    if (VPort->Rss.EntryTable != NULL) NdisFreeMemory(VPort->Rss.EntryTable, 0, 0);
    NdisFreeMemory(VPort, 0, 0);
}

void G7Nic_VPortInstall(NicCtx* Adapter, ULONG VPortId, G7NIC_VPORT_CTX* VPort)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    KIRQL irql;
    KeAcquireSpinLock(&sw->Lock, &irql);
    if (sw->VPorts[VPortId] != NULL) sw->ViewGeneration++;
    InterlockedExchangePointer((PVOID volatile*)&sw->VPorts[VPortId], VPort);
    KeReleaseSpinLock(&sw->Lock, irql);
}

NTSTATUS G7Nic_VPortActivate(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    const ULONG n = Number(Adapter);
    const ULONG id = VPort->Params.VPortId;
    VPort->Params.VPortState = NdisNicSwitchVPortStateActivated;
    // A VF's VPort has no queues here: the VF receives on its own.
    if (VPort->pVF != NULL) return STATUS_SUCCESS;
    NTSTATUS status = _NicAllocateQPair(Adapter, VPort);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d QPair allocation failed\n", (int)n, (int)id);
        return status;
    }
    const ULONG pairs = VPort->Params.NumQueuePairs;
    if (Adapter->Config.QOSEnable == 1)
        for (ULONG i = 0; i < pairs; i++) G7NIC_DcbEnablePrioForTxQueue(Adapter, &VPort->QPairs[i].TxQueue, 0, 1);
    if (VPort->fvRssEnabled) {
        const USHORT first = (USHORT)VPort->QPairs[0].RxQueue.Header.AbsQueueId;
        (void)ProgramRss(Adapter, VPort, &first, 1);
    }
    const ULONG64 filters = VPort->QPairs[0].RxQueue.VmqMacFilterBitmap;
    if (filters == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] No filter set on VPortId: %u\n", n, id);
        return STATUS_SUCCESS;
    }
    // The lowest slot, and every filter held back while an earlier activation or
    // pair-count rebuild had left the VPort without pairs.
    return _StartVPortFilters(Adapter, VPort, (1ULL << LowestBit(filters)) | VPort->HeldBackFilters);
}

// ---------------------------------------------------------------------------
// NDK on a VPort.

ULONG G7Nic_SmacIndexOf(NicCtx* Adapter, USHORT ViId, const UCHAR* Reply)
{
    if ((Adapter->Common.HwAccessFlags & G7NIC_HWACC_SMT_INDEX) != 0) return G7SmtReplyIndex(Reply);
    if (G7Nic_ChipGeneration(&Adapter->Common) > G7NIC_CHIP_G8) return ViId & 0x7F;
    return (UCHAR)(2 * ViId);
}

// The source-MAC entry of the VPort's VI for Mac; a refusal leaves SmacIdx as it was.
static void _SetSMT(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort, const UCHAR* Mac)
{
    const ULONG n = Number(Adapter);
    UCHAR cmd[G7_FW_SMT_SIZE];
    G7BuildSmtEntry(cmd, (USHORT)VPort->ViId, Mac);
    if (G7Nic_VbdFwMailbox(&Adapter->Common, Adapter->MailboxNumber, cmd, sizeof(cmd), cmd) != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VPortId:%d Failed to configure SMT table for VI:%d\n",
                 (int)n, (int)VPort->Params.VPortId, (int)VPort->ViId);
        return;
    }
    VPort->SmacIdx = G7Nic_SmacIndexOf(Adapter, (USHORT)VPort->ViId, cmd);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PFVF, "[nic%u]: smac idx:%u\n", n, VPort->SmacIdx);
}

void _SetVPortRdmaCaps(NicCtx* Adapter, NDIS_NIC_SWITCH_VPORT_PARAMETERS* Params, G7NIC_VPORT_CTX* VPort)
{
    const ULONG n = Number(Adapter);
    const ULONG id = VPort->Params.VPortId;
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (Params->NdkRequest != 1) {
        if (VPort->NdkState == 1) {
            (void)G7Nic_QueueNdkAdapterStateChange(Adapter, 0, id);
            NdisMSleep(1000);
        }
        Params->NdkResult = 0;
        RtlZeroMemory(Params->NdkCapabilities, sizeof(Params->NdkCapabilities));
        VPort->NdkState = 0;
        if (id < G7NIC_MAX_VPORTS) sw->VPortNdkEnabled[id] = 0;
        if (id == 1) {
            UCHAR zero[6] = {};
            VbdCmdBlock block = {};
            VbdCmdPutPtr(&block, 0x30, zero);
            (void)SendBus(Adapter, G7_SET_RDMA_QUEUES, &block);
        }
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] VPortId:%d RdmaState:%d\n", (int)n, (int)id, 0);
        return;
    }
    if (Adapter->NdkEnabled) {
        Params->NdkResult = 1;
        if (Adapter->NdkCapabilities != NULL)
            memcpy(Params->NdkCapabilities, Adapter->NdkCapabilities, sizeof(Params->NdkCapabilities));
        VPort->NdkState = 1;
        if (VPort->fvRssEnabled && VPort->ViId != 0) _SetSMT(Adapter, VPort, Params->NdkMacAddress);
    } else {
        Params->NdkResult = 0;
        RtlZeroMemory(Params->NdkCapabilities, sizeof(Params->NdkCapabilities));
        VPort->NdkState = 0;
    }
    // The VPort keeps the NDK block as asked (the request byte through the capabilities).
    memcpy(&VPort->Params.NdkRequest, &Params->NdkRequest,
           offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, NdisReserved) - offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, NdkRequest));
    // The PF-VF channel serves a VF only through a VPort whose NDK block asked for NDK
    // and got it: with the adapter's NDK off, nothing would serve it.
    if (id < G7NIC_MAX_VPORTS) sw->VPortNdkEnabled[id] = VPort->NdkState == 1 ? 1 : 0;
    if (id == 1) {
        VbdCmdBlock block = {};
        VbdCmdPut32(&block, 0x08, Params->NdkNetIfIndex);
        VbdCmdPut32(&block, 0x0C, VPort->SmacIdx);
        VbdCmdPutPtr(&block, 0x30, Params->NdkMacAddress);
        (void)SendBus(Adapter, G7_SET_RDMA_QUEUES, &block);
    }
    const UCHAR* m = Params->NdkMacAddress;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
             "[nic%d] VPortId:%d RdmaState:%d NetIfIdx:%d VlanId:%u Mac:%02x-%02x-%02x-%02x-%02x-%02x\n", (int)n, (int)id,
             (int)VPort->NdkState, (int)Params->NdkNetIfIndex, (ULONG)Params->NdkVlanId, m[0], m[1], m[2], m[3], m[4],
             m[5]);
}

// ---------------------------------------------------------------------------
// The OIDs.

static NDIS_STATUS ServeCreateVPort(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    auto& m = Request->DATA.METHOD_INFORMATION;
    NDIS_STATUS status = CheckHeader(m.InformationBuffer, m.InputBufferLength, NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1);
    if (status != NDIS_STATUS_SUCCESS) return status;
    NDIS_NIC_SWITCH_VPORT_PARAMETERS params;
    RtlZeroMemory(&params, sizeof(params));
    const bool ndkBlock = Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_650 &&
                          m.InputBufferLength >= NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2;
    const ULONG copy = ndkBlock ? NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2
                                : NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1;
    memcpy(&params, m.InformationBuffer, copy);
    // The state and the moderation are the caller's words, read as numbers: the
    // enumerations hold only the values they name, and the VPort keeps both. One that
    // neither names is refused before anything is made.
    ULONG state, moderation;
    memcpy(&state, &params.VPortState, sizeof(state));
    memcpy(&moderation, &params.InterruptModeration, sizeof(moderation));
    const bool knownModeration =
        moderation == NdisNicSwitchVPortInterruptModerationUndefined ||
        moderation == NdisNicSwitchVPortInterruptModerationAdaptive ||
        moderation == NdisNicSwitchVPortInterruptModerationOff || moderation == NdisNicSwitchVPortInterruptModerationLow ||
        moderation == NdisNicSwitchVPortInterruptModerationMedium || moderation == NdisNicSwitchVPortInterruptModerationHigh;
    if (state >= NdisNicSwitchVPortStateMaximum || !knownModeration) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VPortId: %u state %u or moderation %u is invalid\n",
                 (int)n, params.VPortId, state, moderation);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    const ULONG id = params.VPortId;
    if (sw == NULL || id == 0 || id >= MaxVPorts(Adapter) || sw->VPorts[id] != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VPortId: %d is invalid\n", (int)n, (int)id);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const ULONG function = params.AttachedFunctionId;
    G7NIC_VF_CTX* vf = NULL;
    if (function != kVfPf) {
        vf = function < G7NIC_MAX_VFS ? sw->VfTable[function] : NULL;
        if (vf == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VFId: %d is invalid for VPortId: %d\n", (int)n,
                     (int)function, (int)id);
            return NDIS_STATUS_INVALID_PARAMETER;
        }
    }
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAllocate(Adapter, &params.ProcessorAffinity);
    if (vport == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d memory allocation failed\n", (int)n, (int)id);
        return NDIS_STATUS_FAILURE;
    }
    const ULONG requested = params.NumQueuePairs;
    memcpy(&vport->Params, &params, sizeof(params));
    vport->Params.NdkResult = 0;
    vport->pVF = vf;
    vport->fvRssEnabled = Adapter->Config.RssOnHostVPorts == 1;
    vport->Params.NumQueuePairs = vport->fvRssEnabled ? requested : 1;
    const ULONG rssBound = SwitchCaps(Adapter)->MaxNumRssCapableNonDefaultPFVPorts;
    if (vf == NULL && vport->fvRssEnabled && id > rssBound) {
        vport->fvRssEnabled = 0;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
                 "[nic%d] VPortId: %d is exceeding the MaxRssCapableVPorts: %u, Disabling the RSS on this VPort\n",
                 (int)n, (int)id, rssBound);
    }
    if (vf != NULL) {
        // A VF's VPort gets no VI and no queues here.
        vport->fvRssEnabled = 0;
        vport->RssKeyIdx = -1;
        vf->VPortIndex = id;
    } else {
        BOOLEAN viEnabled = FALSE;
        if (vport->fvRssEnabled) {
            if (vport->Params.NumQueuePairs >= 2 && PortKeyIndex(Adapter) >= 0) {
                VbdCmdBlock block = {};
                int rc = SendBus(Adapter, G7_ALLOC_RSS_KEY_IDX, &block);
                if (rc < 0) {
                    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] allocate rss key index failed %d for vport:%u\n",
                             n, rc, id);
                    _NicVPortFree(vport);
                    return NDIS_STATUS_FAILURE;
                }
                vport->RssKeyIdx = rc;
            }
            if (!SetUpVi(Adapter, vport)) {
                UndoVi(Adapter, vport, FALSE);
                _NicVPortFree(vport);
                return NDIS_STATUS_FAILURE;
            }
            viEnabled = TRUE;
        }
        NTSTATUS st = _NicInitQPair(Adapter, vport, vport->Params.NumQueuePairs);
        if (!NT_SUCCESS(st)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d QPair initialization failed\n", (int)n,
                     (int)id);
            if (vport->fvRssEnabled) UndoVi(Adapter, vport, viEnabled);
            _NicVPortFree(vport);
            return (NDIS_STATUS)st;
        }
    }
    G7Nic_VPortInstall(Adapter, id, vport);
    if (ndkBlock) {
        _SetVPortRdmaCaps(Adapter, &params, vport);
        // The request carries the NDK result and capabilities back.
        memcpy(m.InformationBuffer, &params, NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2);
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
             "[nic%d] VPortId:%u FuncId:%u NumQp:%u State:%u IntrMod:%u Proc:%u:%u RssIdx:%u\n", (int)n, id, function,
             requested, (ULONG)params.VPortState, (ULONG)params.InterruptModeration,
             (ULONG)params.ProcessorAffinity.Mask, (ULONG)params.ProcessorAffinity.Group, (ULONG)vport->RssKeyIdx);
    m.BytesRead = copy;
    m.BytesWritten = copy;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_CreateVPort(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeCreateVPort(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

static NDIS_STATUS ServeDeleteVPort(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    auto& set = Request->DATA.SET_INFORMATION;
    NDIS_STATUS status = CheckHeader(set.InformationBuffer, set.InformationBufferLength, 12);
    if (status != NDIS_STATUS_SUCCESS) return status;
    ULONG id;
    memcpy(&id, (const UCHAR*)set.InformationBuffer + 8, sizeof(id));
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL || id == 0 || id >= MaxVPorts(Adapter)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VPortId: %d is invalid\n", (int)n, (int)id);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    G7NIC_VPORT_CTX* vport = sw->VPorts[id];
    if (vport == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VPortId: %d is deleted already\n", (int)n, (int)id);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // NDIS clears a VPort's filters before deleting it; a filter left behind would
    // steer to queues that are gone and name a freed record as its owner.
    G7Nic_ClearVPortFilters(Adapter, vport);
    // Out of the table first: a walk of it under the switch lock (the transmit drain, the
    // NDK state reports) that found the VPort is over before its queues go.
    G7Nic_VPortInstall(Adapter, id, NULL);
    // The function attached to it has no VPort now: NDIS may give the id to another
    // owner's, which the function must not reach (its channel opens through its VPort).
    if (vport->pVF != NULL && vport->pVF->VPortIndex == id) vport->pVF->VPortIndex = G7NIC_MAX_VPORTS;
    G7Nic_VPortDestroy(Adapter, vport);
    _NicVPortFree(vport);
    sw->VPortNdkEnabled[id] = 0;
    set.BytesRead = 12;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] VPortId:%d deleted\n", (int)n, (int)id);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_DeleteVPort(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeDeleteVPort(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

void G7Nic_VPortDestroy(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    if (VPort->pVF != NULL) return;
    if (VPort->Params.VPortState == NdisNicSwitchVPortStateActivated) (void)_NicFreeQPair(Adapter, VPort);
    if (VPort->fvRssEnabled && VPort->ViId != 0) {
        (void)ParkRss(Adapter, VPort, VPort->Params.NumQueuePairs);
        UndoVi(Adapter, VPort, TRUE);
    }
    // A power-down gave the VI back but kept the key index: it goes with the VPort.
    G7Nic_VPortFreeOwnRssKey(Adapter, VPort);
}

void G7Nic_VPortRelease(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    if (VPort->pVF != NULL) return;
    (void)_FreePairs(Adapter, VPort, FALSE);
    // The key index is the bus's, not the function's: the bus takes it back even after
    // a power-down or a fatal error, or it is lost to every later VPort.
    G7Nic_VPortFreeOwnRssKey(Adapter, VPort);
}

static NDIS_STATUS ServeSetVPortParams(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    auto& set = Request->DATA.SET_INFORMATION;
    NDIS_STATUS status =
        CheckHeader(set.InformationBuffer, set.InformationBufferLength, NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1);
    if (status != NDIS_STATUS_SUCCESS) return status;
    NDIS_NIC_SWITCH_VPORT_PARAMETERS params;
    RtlZeroMemory(&params, sizeof(params));
    const bool ndkBlock = Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_650 &&
                          set.InformationBufferLength >= NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2;
    memcpy(&params, set.InformationBuffer,
           ndkBlock ? NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2 : NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1);
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (params.SwitchId != 0 || sw == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] SwitchId: %d is invalid\n", (int)n, (int)params.SwitchId);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    const ULONG id = params.VPortId;
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAt(Adapter, id);
    if (vport == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VPortId: %d is invalid\n", (int)n, (int)id);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    set.BytesRead = set.InformationBufferLength;
    const ULONG flags = params.Flags;
    if (flags & kNameChanged) vport->Params.VPortName = params.VPortName;
    if (flags & kQueuePairsChanged) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
                 "[nic%u] NumQueuePairs on VPortId: %u changed from %u to %u\n", n, id, vport->Params.NumQueuePairs,
                 params.NumQueuePairs);
        NTSTATUS st = _NicSetQPair(Adapter, vport, params.NumQueuePairs);
        if (!NT_SUCCESS(st)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d Changing NumQueuePairs failed\n", (int)n,
                     (int)id);
            return (NDIS_STATUS)st;
        }
    }
    if (flags & kAffinityChanged) {
        vport->Params.ProcessorAffinity = params.ProcessorAffinity;
        if (!vport->fvRssEnabled) G7Nic_SetVPortProcessors(Adapter, vport);
    }
    if ((flags & kNdkChanged) && ndkBlock) {
        _SetVPortRdmaCaps(Adapter, &params, vport);
        memcpy(set.InformationBuffer, &params, NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2);
    }
    // The state is the caller's word, read as a number: the enumeration holds only the
    // states it names, and any other value may come.
    ULONG requestedState;
    memcpy(&requestedState, &params.VPortState, sizeof(requestedState));
    // Pairs that run are not built twice; a VPort whose activation failed, or whose new
    // pair count the counters refused, has none and is activated again: with its pairs
    // set up anew for its count, once the counters take it.
    if ((flags & kStateChanged) && requestedState == NdisNicSwitchVPortStateActivated &&
        (vport->Params.VPortState != NdisNicSwitchVPortStateActivated || vport->fQPairEnabled == 0)) {
        if (vport->Params.VPortState == NdisNicSwitchVPortStateActivated && vport->pVF == NULL) {
            NTSTATUS st = _NicInitQPair(Adapter, vport, vport->Params.NumQueuePairs);
            if (!NT_SUCCESS(st)) return (NDIS_STATUS)st;
        }
        NTSTATUS st = G7Nic_VPortActivate(Adapter, vport);
        if (!NT_SUCCESS(st)) return (NDIS_STATUS)st;
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] VPortId:%u Changed:%#x State:%u IntrMod:%u Proc:%u:%u\n",
             (int)n, id, flags, (ULONG)vport->Params.VPortState, (ULONG)vport->Params.InterruptModeration,
             (ULONG)vport->Params.ProcessorAffinity.Mask, (ULONG)vport->Params.ProcessorAffinity.Group);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_SetVPortParams(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeSetVPortParams(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

// ---------------------------------------------------------------------------
// Power. The function's detach at power-down takes every VI, queue and address entry of
// it: a host VPort gives its own back first, while the adapter still answers, and keeps
// its record (parameters, filters, RSS settings) to build them again at power-up.

NTSTATUS G7Nic_StartDefaultVPortPairs(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    const ULONG n = Number(Adapter);
    NTSTATUS status = _NicAllocateQPair(Adapter, VPort);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d QPair creation failed\n", (int)n, 0);
        return status;
    }
    const ULONG pairs = VPort->Params.NumQueuePairs;
    if (Adapter->Config.QOSEnable == 1)
        for (ULONG i = 0; i < pairs; i++) G7NIC_DcbEnablePrioForTxQueue(Adapter, &VPort->QPairs[i].TxQueue, 0, 1);
    USHORT ids[G7NIC_VPORT_MAX_QUEUE_PAIRS];
    for (ULONG i = 0; i < pairs; i++) ids[i] = (USHORT)VPort->QPairs[i].RxQueue.Header.AbsQueueId;
    const lld_port& port = Adapter->Common.LldPort;
    const NDIS_STATUS rss = G7Nic_NicSetupRSS(Adapter, port.ViId, port.RssKeySlot, port.RssSize, ids, pairs);
    if (rss != NDIS_STATUS_SUCCESS) {
        (void)_NicFreeQPair(Adapter, VPort);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] pVPort: %d Setup RSS failed\n", (int)n, 0);
        return (NTSTATUS)rss;
    }
    return STATUS_SUCCESS;
}

void G7Nic_VPortPowerDown(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    // A VF's VPort has nothing here: the VF runs on its own function.
    if (VPort->pVF != NULL) return;
    G7Nic_VPortFiltersPowerDown(Adapter, VPort);
    (void)_FreePairs(Adapter, VPort, TRUE);
    // The default VPort stands on the port's VI, which the power-down itself gives back.
    if (VPort->Params.VPortId != 0 && VPort->fvRssEnabled && VPort->ViId != 0) {
        (void)ParkRss(Adapter, VPort, VPort->Params.NumQueuePairs);
        EnableVi(Adapter, (USHORT)VPort->ViId, FALSE);
        FreeVi(Adapter, (USHORT)VPort->ViId);
    }
    if (VPort->Params.VPortId != 0) VPort->ViId = 0;
    // Key indexes are the bus's, not the function's: an own one goes back while the bus
    // still answers, or a halt after the power-down would leave it taken for good.
    if (VPort->RssKeyIdx >= 0 && VPort->RssKeyIdx != PortKeyIndex(Adapter)) {
        G7Nic_VPortFreeOwnRssKey(Adapter, VPort);
        VPort->OwnRssKeyGivenBack = 1;
    }
}

NTSTATUS G7Nic_VPortPowerUp(NicCtx* Adapter, G7NIC_VPORT_CTX* VPort)
{
    if (VPort->pVF != NULL) return STATUS_SUCCESS;
    const ULONG n = Number(Adapter);
    const ULONG id = VPort->Params.VPortId;
    if (VPort->OwnRssKeyGivenBack != 0) {
        VPort->OwnRssKeyGivenBack = 0;
        VbdCmdBlock block = {};
        const int rc = SendBus(Adapter, G7_ALLOC_RSS_KEY_IDX, &block);
        if (rc < 0) {
            // Its RSS would share the port's key: the VPort stays down instead.
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] allocate rss key index failed %d for vport:%u\n", n,
                     rc, id);
            return STATUS_UNSUCCESSFUL;
        }
        VPort->RssKeyIdx = rc;
    }
    if (id == 0) {
        const lld_port& port = Adapter->Common.LldPort;
        VPort->ViId = port.ViId;
        VPort->RssSize = port.RssSize;
    } else if (VPort->fvRssEnabled && !SetUpVi(Adapter, VPort)) {
        // Without its VI the VPort has nothing to steer to: its pairs stay down, as after
        // a failed activation, and its filters held back.
        if (VPort->ViId != 0) FreeVi(Adapter, (USHORT)VPort->ViId);
        VPort->ViId = 0;
        return STATUS_UNSUCCESSFUL;
    }
    G7Nic_VPortFiltersPowerUp(Adapter, VPort);
    if (VPort->NdkState == 1) {
        NDIS_NIC_SWITCH_VPORT_PARAMETERS params = VPort->Params;
        _SetVPortRdmaCaps(Adapter, &params, VPort);
    }
    if (VPort->Params.VPortState != NdisNicSwitchVPortStateActivated) return STATUS_SUCCESS;
    NTSTATUS status = _NicInitQPair(Adapter, VPort, VPort->Params.NumQueuePairs);
    if (NT_SUCCESS(status)) {
        if (id == 0) {
            status = G7Nic_StartDefaultVPortPairs(Adapter, VPort);
            if (NT_SUCCESS(status)) status = _StartVPortFilters(Adapter, VPort, VPort->HeldBackFilters);
        } else {
            status = G7Nic_VPortActivate(Adapter, VPort);
        }
    }
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] VPortId: %u does not run again after power-up %#x\n", n,
                 id, (ULONG)status);
        return status;
    }
    // What NDIS set for the VPort's RSS: key, hash types and table.
    if (VPort->Rss.Enabled != 0) (void)G7Nic_NicReplayRss(Adapter, id);
    return STATUS_SUCCESS;
}
