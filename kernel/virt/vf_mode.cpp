// The virtual-function personality.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "virt/vf_mode.h"

#include <g7bus.h>

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/clip.h"
#include "nic/doorbell.h"
#include "nic/driver.h"
#include "nic/link.h"
#include "virt/sriov_records.h"
#include "virt/pfvf_vf.h"

namespace {

NDIS_STRING VfKeyword = RTL_CONSTANT_STRING(u"VF");
constexpr ULONG kVfTidTag = 'ditv';
// A VF's transmit work request carries the frame's first bytes after its header.
constexpr ULONG kVfTxCopyBytes = 16;
// Receive queues a VF asks the bus for at least.
constexpr ULONG kVfMinRxQueues = 7;
// The three queue counts A, B and C of the identity answer (selector 1).
constexpr ULONG kVfQueueCountA = 0xA0;
// The adapter information block (configuration block 1) and its VLAN id.
constexpr ULONG kVfAdapterInfoSize = 56;
constexpr ULONG kVfAdapterInfoVlan = 54;
// The first holdoff timer as a firmware parameter.
constexpr ULONG kVfHoldoffTimerParam = 0x03001044;

}  // namespace

BOOLEAN Vf_IsVfMode(NDIS_HANDLE MiniportAdapterHandle)
{
    NDIS_CONFIGURATION_OBJECT object;
    RtlZeroMemory(&object, sizeof(object));
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = MiniportAdapterHandle;
    NDIS_HANDLE config = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, &config);
    if (status != NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nicx] NdisOpenConfigurationEx failed %#x\n", status);
        return FALSE;
    }
    PNDIS_CONFIGURATION_PARAMETER value = NULL;
    NdisReadConfiguration(&status, &value, config, &VfKeyword, NdisParameterInteger);
    // The keyword's presence decides, whatever its value ("VF" = 0 is a VF too).
    BOOLEAN isVf = status == NDIS_STATUS_SUCCESS && value != NULL;
    NdisCloseConfiguration(config);
    return isVf;
}

void Vf_FillAdapterInfo(NicCtx* Adapter)
{
    // Block 1 of the PF's configuration blocks: the adapter information, with the VLAN
    // the PF keeps for this function at byte 54.
    UCHAR info[kVfAdapterInfoSize] = {};
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, 1);
    VbdCmdPut32(&block, 0x0C, sizeof(info));
    VbdCmdPutPtr(&block, 0x30, info);
    if (G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_VF_READ_CFG_BLOCK, &block) == 0) {
        USHORT vlan;
        memcpy(&vlan, info + kVfAdapterInfoVlan, sizeof(vlan));
        Adapter->Config.VlanID = vlan;
    }
    // TODO(virtual-function personality: the chip generation from the PCI device id, the
    // firmware version words (bus command 98) and the two identity texts of the block,
    // which the adapter record does not hold yet)
}

void Vf_StopChannelThread(NicCtx* Adapter) { PfVf_Vf_StopPollThread(Adapter); }

int Vf_TidTableAlloc(NicCtx* Adapter, ULONG Ntids, ULONG Nstids, ULONG Natids, ULONG StidBase)
{
    // TODO(virtual-function personality: the filter and server-filter ranges of the
    // function's tables; the channel needs the tid, server-tid and atid owners)
    constexpr ULONG kLimit = 1u << 20;
    if (Ntids > kLimit || Nstids > kLimit || Natids > kLimit) return -22;
    tid_tables* t = (tid_tables*)ExAllocatePoolZero(NonPagedPoolNx, sizeof(tid_tables), kVfTidTag);
    if (t == NULL) return -12;
    const SIZE_T owners = (SIZE_T)Ntids + Nstids + Natids + 1;
    PVOID* slots = (PVOID*)ExAllocatePoolZero(NonPagedPoolNx, owners * sizeof(PVOID), kVfTidTag);
    if (slots == NULL) {
        ExFreePoolWithTag(t, kVfTidTag);
        return -12;
    }
    t->tid_tab = slots;
    t->ntids = Ntids;
    t->stid_tab = slots + Ntids;
    t->nstids = Nstids;
    t->stid_base = (LONG)StidBase;
    t->atid_tab = slots + Ntids + Nstids;
    t->natids = Natids;
    KeInitializeSpinLock(&t->atid_lock);
    KeInitializeSpinLock(&t->stid_lock);
    KeInitializeSpinLock(&t->ftid_lock);
    Adapter->Common.TidTables = t;
    return 0;
}

void Vf_TidTableFree(NicCtx* Adapter)
{
    tid_tables* t = Adapter->Common.TidTables;
    if (t == NULL) return;
    Adapter->Common.TidTables = NULL;
    ExFreePoolWithTag(t->tid_tab, kVfTidTag);
    ExFreePoolWithTag(t, kVfTidTag);
}

void Vf_UldDeinit(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: remove the iWARP lower layer and close the channel's iWARP side)
}

xriw_uld_context* Vf_UldInit(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: open the PF-VF channel and add the iWARP lower layer)
    return NULL;
}

void Vf_clipm_entry_free(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key)
{
    UNREFERENCED_PARAMETER(Table);
    PfVf_Vf_FreeResource(Adapter, PFVF_RES_CLIP, (ULONG64)(ULONG_PTR)&Key->Address, sizeof(SOCKADDR_IN6));
}

int Vf_clipm_entry_alloc(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key)
{
    UNREFERENCED_PARAMETER(Table);
    return (int)PfVf_Vf_AllocResource(Adapter, PFVF_RES_CLIP, sizeof(SOCKADDR_IN6), (PVOID)&Key->Address);
}

void Vf_EnableNdk(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: report NDK enabled to NDIS)
}

void Vf_DisableNdk(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: report NDK disabled to NDIS)
}

NTSTATUS Vf_GetVlanId(NicCtx* Adapter)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "ENTER\n");
    USHORT vlan = 0;
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x30, &vlan);
    int rc = G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_VF_GET_VLAN_ID, &block);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] ERROR - Read VF vlan failed %d\n",
                 G7Nic_AdapterNumber(Adapter), rc);
        vlan = 0;
    }
    Adapter->Config.VlanID = vlan;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "EXIT\n");
    return STATUS_SUCCESS;
}

void Vf_MapQueueDb(NicCtx* Adapter, NicQueHeader* Queue, BOOLEAN Ingress)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Ingress);
    // TODO(virtual function: bus command 93 and the queue's doorbell page)
}

NTSTATUS Vf_WriteTxWrHdr(PVOID Header, struct _NET_BUFFER* NetBuffer, ULONG Word0, ULONG Word1, ULONG64 Word2)
{
    if (NetBuffer == NULL || NET_BUFFER_DATA_LENGTH(NetBuffer) < kVfTxCopyBytes) return STATUS_INVALID_PARAMETER;
    (void)G7Nic_WriteTxWrHdr(Header, NetBuffer, Word0, Word1, Word2);
    // The frame's first 16 bytes follow the header: straight from the frame when they lie
    // in one piece, else gathered into the header itself.
    PUCHAR copy = (PUCHAR)Header + 16;
    PVOID first = NdisGetDataBuffer(NetBuffer, kVfTxCopyBytes, copy, 1, 0);
    if (first == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if (first != copy) memcpy(copy, first, kVfTxCopyBytes);
    return STATUS_SUCCESS;
}

NTSTATUS Vf_InitializeQueueCount(NicCtx* Adapter, ULONG RssProcessorCount)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    const NicConfig& cfg = Adapter->Config;
    const ULONG granted = Adapter->ChildRecord.IngressQueuesGranted;
    if (granted < kVfMinRxQueues) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] MaxRxQues %u is less than min Reqd %u\n", n, granted,
                 kVfMinRxQueues);
        VbdLogEvent(&Adapter->ChildRecord, Adapter->FunctionalDeviceObject, 3,
                    "[nic%u] MaxRxQues %u is less than min Reqd %u", n, granted, kVfMinRxQueues);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG processors = RssProcessorCount;
    if (processors > cfg.NumRssQueues) processors = cfg.NumRssQueues;
    const ULONG rss = cfg.RssEnable != 0 ? processors : 1;
    ULONG countA, countB, countC;
    memcpy(&countA, Adapter->Common.Identity + kVfQueueCountA, sizeof(countA));
    memcpy(&countB, Adapter->Common.Identity + kVfQueueCountA + 4, sizeof(countB));
    memcpy(&countC, Adapter->Common.Identity + kVfQueueCountA + 8, sizeof(countC));
    // C - 1, and one less again for a function whose interrupts the bus connects: a
    // count of 0 would wrap into a huge one, so there is nothing to run on.
    const BOOLEAN busInterrupts = Adapter->ChildRecord.OwnInterrupts == 0;
    const ULONG needed = busInterrupts ? 2 : 1;
    if (countC < needed + 1 || countB < needed) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] queue counts %u %u %u leave no queue\n", n, countA,
                 countB, countC);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG a = countB < countC - 1 ? countB : countC - 1;
    if (busInterrupts) a--;
    if (a == 0) return STATUS_INSUFFICIENT_RESOURCES;
    const ULONG q = countA >= 2 * a ? a : countA / 2;
    if (q == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] queue counts %u %u %u leave no queue\n", n, countA,
                 countB, countC);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG eth = rss < q ? rss : q;
    if (eth > G7NIC_MAX_ETH_QUES) eth = G7NIC_MAX_ETH_QUES;
    if (eth == 0) eth = 1;
    NicQueueCounts& c = Adapter->QueueCounts;
    c.RxEth = (USHORT)eth;
    c.TxEth = (USHORT)eth;
    c.TxCtrl = 0;
    c.TxRdma = 0;
    c.RxRdma = cfg.NetworkDirect != 0 && Adapter->DriverContext->NdkProviderState == G7NIC_NDK_PROVIDER_RUNNING ? 1 : 0;
    return STATUS_SUCCESS;
}

void Vf_os_link_changed(CommonCtx* Common, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits)
{
    NicCtx* adapter = Common->Adapter;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] _LinkStatus %d\n", G7Nic_AdapterNumber(adapter),
             (int)LinkUp);
    // With "LinkUp" the link is reported up for good: a down from the adapter is dropped.
    if (!LinkUp && adapter->Config.LinkAlwaysON != 0) return;
    g7_os_link_changed(Common, PortIndex, LinkUp, PauseBits);
}

NTSTATUS Vf_RegisterDeviceGenAttributes(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: general attributes)
    return STATUS_NOT_IMPLEMENTED;
}

NDIS_STATUS Vf_GetStatistic(CommonCtx* Common, ULONG Code, PULONG64 Value)
{
    *Value = 0;
    NicCtx* adapter = Common->Adapter;
    // The handle, then sixteen counters the bus fills; a failure leaves them zero.
    struct {
        VbdCmdBlock Block;
        UCHAR Tail[8];
    } area = {};
    static_assert(sizeof(area) == 136);
    const UCHAR* stats = (const UCHAR*)&area;
    (void)G7Nic_VbdSendCommand(&adapter->ChildRecord, G7_VF_GET_STATS, &area.Block);
    auto counter = [&](ULONG offset) {
        ULONG64 v;
        memcpy(&v, stats + offset, sizeof(v));
        return v;
    };
    ULONG64 txU = 0, txM = 0, txB = 0, rxU = 0, rxM = 0, rxB = 0, discards = 0;
    for (ULONG i = 0; i < adapter->QueueCounts.TxEth && i < G7NIC_MAX_ETH_QUES; i++) {
        const NicTxCounters& t = adapter->TxQue[i].Counters;
        txU += t.UnicastBytes;
        txM += t.MulticastBytes;
        txB += t.BroadcastBytes;
    }
    for (ULONG i = 0; i < adapter->QueueCounts.RxEth && i < G7NIC_MAX_ETH_QUES; i++) {
        const NicRxCounters& r = adapter->RespQue[i].Counters;
        rxU += r.UnicastBytes;
        rxM += r.MulticastBytes;
        rxB += r.BroadcastBytes;
        discards += r.DroppedFrames;
    }
    const ULONG64 bcastTx = counter(16), mcastTx = counter(32), ucastTx = counter(48), dropTx = counter(56);
    const ULONG64 bcastRx = counter(88), mcastRx = counter(104), ucastRx = counter(120), errRx = counter(128);
    switch (Code) {
    case 0x00020101: *Value = bcastTx + mcastTx + ucastTx; break;
    case 0x00020102: *Value = bcastRx + mcastRx + ucastRx; break;
    case 0x00020103: *Value = dropTx; break;
    case 0x00020104: *Value = errRx; break;
    case 0x00020201: *Value = txU; break;
    case 0x00020202: *Value = ucastTx; break;
    case 0x00020203: *Value = txM; break;
    case 0x00020204: *Value = mcastTx; break;
    case 0x00020205: *Value = txB; break;
    case 0x00020206: *Value = bcastTx; break;
    case 0x00020207: *Value = rxU; break;
    case 0x00020208: *Value = ucastRx; break;
    case 0x00020209: *Value = rxM; break;
    case 0x0002020A: *Value = mcastRx; break;
    case 0x0002020B: *Value = rxB; break;
    case 0x0002020C: *Value = bcastRx; break;
    case 0x0002020D: *Value = errRx; break;
    case 0x0002021B: *Value = discards; break;
    case 0x400: *Value = txU + txM + txB; break;
    case 0x468: *Value = dropTx; break;
    case 0x540: *Value = rxU + rxM + rxB; break;
    default: break;  // 0x00020105 (no buffer) and the rest read 0
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Vf_SetupSriov(NicCtx* Adapter)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", G7Nic_AdapterNumber(Adapter));
    auto* hw = (NDIS_SRIOV_CAPABILITIES*)&Adapter->HwSriovCapabilities;
    RtlZeroMemory(&Adapter->HwSriovCapabilities, sizeof(NicNdisBlock));
    hw->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    hw->Header.Revision = 1;
    hw->Header.Size = sizeof(NDIS_SRIOV_CAPABILITIES);
    hw->SriovCapabilities = G7NIC_SRIOV_SUPPORTED | G7NIC_SRIOV_VF_MINIPORT;
    memcpy(&Adapter->CurrentSriovCapabilities, &Adapter->HwSriovCapabilities, sizeof(NicNdisBlock));
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", G7Nic_AdapterNumber(Adapter));
    return NDIS_STATUS_SUCCESS;
}

void Vf_RingTxDoorbell(NicCtx* Adapter, NicTxQue* Queue, ULONG Descriptors)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Descriptors);
    // TODO(virtual function: transmit doorbell through the mapped page)
}

void Vf_RingFlDoorbell(NicCtx* Adapter, NicFreeList* FreeList)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(FreeList);
    // TODO(virtual function: free-list doorbell through the mapped page)
}

LONG Vf_ClosestPktCntIdx(CommonCtx* Common, ULONG Count)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, Count);
    return G7Nic_VbdSendCommand(&Common->Adapter->ChildRecord, G7_VF_GET_PKTCNT_IDX, &block);
}

LONG Vf_FindTimerIndex(CommonCtx* Common, ULONG Size)
{
    // The ten holdoff timers, which a function reads as firmware parameters, five at a time.
    ULONG ids[10];
    ULONG values[10] = {};
    for (ULONG i = 0; i < 10; i++) ids[i] = kVfHoldoffTimerParam + 4 * i;
    NicCtx* adapter = Common->Adapter;
    for (ULONG half = 0; half < 2; half++) {
        if (G7Nic_VbdQueryFwParams(Common, adapter->MailboxNumber, adapter->PfId, 0, 5, ids + 5 * half,
                                   values + 5 * half) != 0)
            return (LONG)0xFFFFFFFF;
    }
    LONG best = -1;
    for (ULONG i = 0; i < 10; i++)
        if (values[i] >= Size && (best < 0 || values[i] < values[best])) best = (LONG)i;
    return best < 0 ? 0 : best;
}

void Vf_RearmIngressQue(NicRespQue* Queue, ULONG Consumed, ULONG HoldoffParams)
{
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(Consumed);
    UNREFERENCED_PARAMETER(HoldoffParams);
    // TODO(virtual function: ingress update through the mapped page)
}

NTSTATUS VfNic_SetupVbdAccess(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(virtual function: attaching to the bus driver)
    return STATUS_NOT_IMPLEMENTED;
}

void Vf_LinkUp(NicCtx* Adapter)
{
    if (Adapter->Config.LinkAlwaysON == 0) return;
    Adapter->Common.LldPort.Link.LinkUp = 1;
    g7_os_link_changed(&Adapter->Common, Adapter->PortIndex, 1, 0);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Link always ON\n", G7Nic_AdapterNumber(Adapter));
}
