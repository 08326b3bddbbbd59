// The virtual-function personality.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "virt/vf_mode.h"

#include <g7bus.h>

#include "ctl/debug_dump.h"
#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "nic/clip.h"
#include "nic/doorbell.h"
#include "nic/driver.h"
#include "nic/link.h"
#include "nic/oid_list.h"
#include "rdma/ndk_provider.h"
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
constexpr ULONG kVfIdentityText1 = 12;
constexpr ULONG kVfIdentityText2 = 37;
// The first holdoff timer as a firmware parameter.
constexpr ULONG kVfHoldoffTimerParam = 0x03001044;
// Receive queues a VF asks the bus for at attach: at least, and wanted.
constexpr ULONG kVfRequestMinimum = 7;
constexpr ULONG kVfRequestWanted = 8;
// Free-list doorbells of a VF: buffers are announced in units of 8, with the type bits.
constexpr ULONG kVfFlDoorbellUnit = 8;
constexpr ULONG kVfFlDoorbellType = 0x6000;
constexpr ULONG kVfDoorbellQidShift = 15;
// The ingress re-arm register of a VF's register window.
constexpr ULONG kVfRearmRegister = 4;
// Ids at the start of a function's CQ and QP ranges that it does not hand out.
constexpr ULONG kVfReservedIds = 20;
// General attributes of a VF.
constexpr ULONG kVfPacketFilters = 0x2F;
constexpr ULONG kVfMulticastListSize = 32;
constexpr ULONG kVfSupportedStatistics = 0x7FFFFF;
constexpr ULONG kVfRssCapsFlags = 0x29000301;
constexpr ULONG kVfRssCapsFlags680 = 0x29001B01;
constexpr ULONG kVfRssExtraMessages = 64;
constexpr ULONG kVfRssTableEntries = 128;

int VfRegisterEvent(NicCtx* Adapter, ULONG Kind, VbdEventCallback Handler)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, VBD_REGCB_KIND, Kind);
    VbdCmdPutPtr(&block, VBD_REGCB_FN, reinterpret_cast<PVOID>(Handler));
    VbdCmdPutPtr(&block, VBD_REGCB_CONTEXT, Handler != NULL ? Adapter : NULL);
    return G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_REGISTER_CALLBACK, &block);
}

// The chip generation code (0x40 G7, 0x50 G8, 0x60 G9) a PCI device id names by its top
// four bits: the family numbers each generation's physical functions 0x4, 0x5, 0x6 and
// its virtual functions 0x8, 0x9, 0xA. Any other value names none (0).
constexpr ULONG kChipGenerationBits = 0xF0;
ULONG _ChipFromDeviceId(ULONG DeviceId)
{
    switch ((DeviceId >> 12) & 0xF) {
    case 0x4:
    case 0x8:
        return 0x40;
    case 0x5:
    case 0x9:
        return 0x50;
    case 0x6:
    case 0xA:
        return 0x60;
    default:
        return 0;
    }
}

BOOLEAN VfNdkOn(NicCtx* Adapter)
{
    return Adapter->DriverContext != NULL && Adapter->DriverContext->NdkProviderState == G7NIC_NDK_PROVIDER_RUNNING &&
           (Adapter->Config.NetworkDirect != 0 || Adapter->Config.fUserModeNetworkDirect != 0);
}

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
    VbdCmdBlock versions = {};
    VbdCmdPutPtr(&versions, 0x30, &Adapter->VfFirmwareVersion);
    VbdCmdPutPtr(&versions, 0x38, &Adapter->VfBootVersion);
    (void)G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_VF_GET_ADAPTER_INFO, &versions);
    // Block 1 of the PF's configuration blocks: the adapter information, with the VLAN
    // the PF keeps for this function at byte 54.
    UCHAR info[kVfAdapterInfoSize] = {};
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, 1);
    VbdCmdPut32(&block, 0x0C, sizeof(info));
    VbdCmdPutPtr(&block, 0x30, info);
    static const char kNotAvailable[] = "Not available";
    if (G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_VF_READ_CFG_BLOCK, &block) == 0) {
        USHORT vlan;
        memcpy(&vlan, info + kVfAdapterInfoVlan, sizeof(vlan));
        Adapter->Config.VlanID = vlan;
        // The texts come from the host: each keeps its NUL whatever the block holds.
        memcpy(Adapter->VfIdentityText1, info + kVfIdentityText1, sizeof(Adapter->VfIdentityText1));
        memcpy(Adapter->VfIdentityText2, info + kVfIdentityText2, sizeof(Adapter->VfIdentityText2));
        Adapter->VfIdentityText1[sizeof(Adapter->VfIdentityText1) - 1] = 0;
        Adapter->VfIdentityText2[sizeof(Adapter->VfIdentityText2) - 1] = 0;
    } else {
        memcpy(Adapter->VfIdentityText1, kNotAvailable, sizeof(kNotAvailable));
        memcpy(Adapter->VfIdentityText2, kNotAvailable, sizeof(kNotAvailable));
    }
    CommonCtx* common = &Adapter->Common;
    common->ChipIdentity = (common->ChipIdentity & ~kChipGenerationBits) | _ChipFromDeviceId(Adapter->PciDeviceId);
}

void Vf_StopChannelThread(NicCtx* Adapter) { PfVf_Vf_StopPollThread(Adapter); }

int Vf_TidTableAlloc(NicCtx* Adapter, ULONG Ntids, ULONG Nstids, ULONG Natids, ULONG StidBase)
{
    // The function's tables hold the ranges the PF's init answer names (tids, server tids,
    // active-open tids, the first server tid) and no filter or server-filter range: the
    // answer carries none, and a filter's request is not among the work requests the PF
    // puts on the adapter for a function. A listener in filter mode therefore finds no
    // filter entry and is refused at once (-7) rather than waiting for connections.
    constexpr ULONG kLimit = 1u << 20;
    if (Ntids > kLimit || Nstids > kLimit || Natids > kLimit) return -22;
    tid_tables* t = (tid_tables*)ExAllocatePoolZero(NonPagedPool, sizeof(tid_tables), kVfTidTag);
    if (t == NULL) return -12;
    const SIZE_T owners = (SIZE_T)Ntids + Nstids + Natids + 1;
    PVOID* slots = (PVOID*)ExAllocatePoolZero(NonPagedPool, owners * sizeof(PVOID), kVfTidTag);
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
    _PfUldDeinit(Adapter);
    Adapter->UldContext = NULL;
    PfVf_Vf_Iwarp_Deinit(Adapter);
}

xriw_uld_context* Vf_UldInit(NicCtx* Adapter)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    Adapter->UldContext = NULL;
    tarnet_lower_layer_info info;
    RtlZeroMemory(&info, sizeof(info));
    const int opened = PfVf_Vf_Iwarp_Init(Adapter, &info);
    if (opened != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] PfVf_Vf_Iwarp_Init failed %#x\n", n, (ULONG)opened);
        return NULL;
    }
    // What refers to this adapter: the physical function's record names its own.
    // The ingress-queue ids stay the PF's that the channel stored: the adapter answers the
    // function's RDMA work there, on the queue the PF takes the function's messages from.
    // The function's CQs name its own RDMA ingress queue (vf_get_iq_id).
    CommonCtx* common = &Adapter->Common;
    info.tids = common->TidTables;
    info.port = &common->LldPort;
    info.vres = (tarnet_resource_ranges*)&common->ResourceRanges;
    info.udb_length = Adapter->ChildRecord.DoorbellLength;
    info.udb_base = (ULONG)Adapter->ChildRecord.DoorbellBase;
    info.bar2 = common->DoorbellWindow;
    // An unmapped window leaves the re-arm register null too: no offset from a null pointer.
    info.gts_reg = common->RegisterWindow != NULL ? (volatile ULONG*)(common->RegisterWindow + kVfRearmRegister)
                                                  : NULL;
    info.db_reg = (volatile ULONG*)common->RegisterWindow;
    // The function's own register window, by the address the bus gave for it: a page of it
    // mapped into a process is mapped by this address.
    info.reg_bus_base = Adapter->ChildRecord.RegisterBase;
    info.reg_length = Adapter->ChildRecord.RegisterLength;
    info.rxq_ids = Adapter->UldRxQueIds;
    info.adapter = Adapter;
    info.cq_physid_off = 0;
    info.qp_physid_off = 0;

    // The physical function gave the adapter-wide CQ and QP starts in the upper halves
    // of the start words.
    NicResourceRanges& ranges = common->ResourceRanges;
    const USHORT cqPhysical = (USHORT)(ranges.CqId.Start >> 16);
    const USHORT qpPhysical = (USHORT)(ranges.QpId.Start >> 16);
    ranges.CqId.Start &= 0xFFFF;
    ranges.CqId.Size &= 0xFFFF;
    ranges.QpId.Start &= 0xFFFF;
    ranges.QpId.Size &= 0xFFFF;
    // The first 20 ids of each range are not the function's; a range no larger than
    // that would wrap into a huge one, and holds nothing to use.
    if (ranges.CqId.Size > kVfReservedIds && ranges.QpId.Size > kVfReservedIds) {
        ranges.CqId.Size -= kVfReservedIds;
        ranges.QpId.Size -= kVfReservedIds;
        info.cq_physid_off = (USHORT)(cqPhysical - (USHORT)ranges.CqId.Start);
        info.qp_physid_off = (USHORT)(qpPhysical - (USHORT)ranges.QpId.Start);
        ranges.CqId.Start = cqPhysical;
        ranges.QpId.Start = qpPhysical;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                 "[nic%u] : cq_physid_off %#x qp_physid_off %#x cq.start %#x qp.start %#x\n", n,
                 (ULONG)info.cq_physid_off, (ULONG)info.qp_physid_off, ranges.CqId.Start, ranges.QpId.Start);
        // The function's CQ and QP ids go to the adapter as they are (the provider adds
        // no offset): right only while the PF's adapter-wide starts are the ones the
        // function sees. A PF that sends others gets no RDMA from this function, rather
        // than queues the adapter would take for someone else's.
        if (info.cq_physid_off != 0 || info.qp_physid_off != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                     "[nic%u] : CQ and QP id offsets %#x and %#x from the PF are not supported\n", n,
                     (ULONG)info.cq_physid_off, (ULONG)info.qp_physid_off);
        } else {
            xriw_uld_context* ctx = xriw_uld_add(&info);
            if (!IS_ERR(ctx)) Adapter->UldContext = ctx;
        }
    }
    if (Adapter->UldContext == NULL) PfVf_Vf_Iwarp_Deinit(Adapter);
    return Adapter->UldContext;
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
    if (!VfNdkOn(Adapter)) return;
    if (Adapter->UldContext != NULL) SendPnpEventToEnableNdk(Adapter);
}

void Vf_DisableNdk(NicCtx* Adapter)
{
    if (!VfNdkOn(Adapter)) return;
    if (Adapter->UldContext != NULL) SendPnpEventToDisableNdk(Adapter);
    PfVf_Vf_StopPollThread(Adapter);
}

namespace {

// The VLAN the host keeps for this function (bus command 113); 0 when the bus cannot say.
USHORT _Vf_ReadVfVlanId(NicCtx* Adapter)
{
    USHORT vlan = 0;
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x30, &vlan);
    int rc = G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_VF_GET_VLAN_ID, &block);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] ERROR - Read VF vlan failed %d\n",
                 G7Nic_AdapterNumber(Adapter), rc);
        vlan = 0;
    }
    return vlan;
}

}  // namespace

NTSTATUS Vf_GetVlanId(NicCtx* Adapter)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "ENTER\n");
    Adapter->Config.VlanID = _Vf_ReadVfVlanId(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_FUNC, "EXIT\n");
    return STATUS_SUCCESS;
}

void Vf_MapQueueDb(NicCtx* Adapter, NicQueHeader* Queue, BOOLEAN Ingress)
{
    ULONG64 page = 0;
    ULONG id = 0;
    const int rc = Vf_MapRdmaQueueDb(&Adapter->Common, Queue->RelQueueId, Ingress ? 1 : 0, &id, &page);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] doorbell page of queue %u not mapped %d\n",
                 G7Nic_AdapterNumber(Adapter), Queue->RelQueueId, rc);
        Queue->DoorbellPage = NULL;
        return;
    }
    Queue->DoorbellPageQid = id;
    Queue->DoorbellPage = (PUCHAR)(ULONG_PTR)page;
}

int Vf_MapRdmaQueueDb(CommonCtx* Common, ULONG QueueId, ULONG Kind, PULONG PageQueueId, PULONG64 Page)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, Kind != 0 ? 1 : 0);
    VbdCmdPut32(&block, 0x0C, QueueId);
    VbdCmdPutPtr(&block, 0x30, PageQueueId);
    VbdCmdPutPtr(&block, 0x38, Page);
    return G7Nic_VbdSendCommand(&Common->Adapter->ChildRecord, G7_VF_MAP_QUEUE_DB, &block);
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
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    lld_port* port = &Adapter->Common.LldPort;
    UCHAR mac[6] = {};
    VbdCmdBlock ask = {};
    VbdCmdPut32(&ask, 0x08, Adapter->PortIndex);
    VbdCmdPutPtr(&ask, 0x30, mac);
    const int rc = G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_VF_GET_MAC_ADDR, &ask);
    static const UCHAR kZero[6] = {};
    if (rc == 0 && memcmp(mac, kZero, sizeof(mac)) != 0) {
        memcpy(port->PermanentMacAddress, mac, sizeof(mac));
        memcpy(port->CurrentMacAddress, mac, sizeof(mac));
        memcpy(port->ViMacAddress, mac, sizeof(mac));
    } else {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] Using Quorvix synthesized MAC %d\n", n, rc);
        memcpy(port->CurrentMacAddress, port->PermanentMacAddress, sizeof(mac));
    }

    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* g = &attributes.GeneralAttributes;
    g->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    g->Header.Revision = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
    g->Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
    g->MediaType = NdisMedium802_3;
    g->PhysicalMediumType = (NDIS_PHYSICAL_MEDIUM)14;
    g->MtuSize = Adapter->CurrentMtu;
    g->LookaheadSize = Adapter->CurrentLookAhead;
    const ULONG64 maxSpeed = (ULONG64)Adapter->ChildRecord.LinkSpeed * 1000000ULL;
    g->MaxXmitLinkSpeed = maxSpeed;
    g->MaxRcvLinkSpeed = maxSpeed;
    g->XmitLinkSpeed = Adapter->XmitLinkSpeed;
    g->RcvLinkSpeed = Adapter->RcvLinkSpeed;
    ULONG connectState = 0;
    G7Nic_NicGetMediaConnectState(Adapter, &connectState);
    g->MediaConnectState = (NDIS_MEDIA_CONNECT_STATE)connectState;
    g->MediaDuplexState = (NDIS_MEDIA_DUPLEX_STATE)Adapter->MediaDuplexState;
    g->MacOptions = Adapter->MacOptions;
    g->SupportedPacketFilters = kVfPacketFilters;
    g->MaxMulticastListSize = kVfMulticastListSize;
    g->MacAddressLength = sizeof(port->PermanentMacAddress);
    memcpy(g->PermanentMacAddress, port->PermanentMacAddress, sizeof(port->PermanentMacAddress));
    memcpy(g->CurrentMacAddress, port->CurrentMacAddress, sizeof(port->CurrentMacAddress));
    g->AccessType = NET_IF_ACCESS_BROADCAST;
    g->DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
    g->ConnectionType = NET_IF_CONNECTION_DEDICATED;
    g->IfType = IF_TYPE_ETHERNET_CSMACD;
    g->IfConnectorPresent = TRUE;
    g->SupportedStatistics = kVfSupportedStatistics;
    const NDIS_OID* oids = NULL;
    ULONG oidBytes = 0;
    G7Nic_GetSupportedOidList(Adapter->DriverContext->NdisVersion, &oids, &oidBytes);
    g->SupportedOidList = (PNDIS_OID)oids;
    g->SupportedOidListLength = oidBytes;
    g->PowerManagementCapabilities = NULL;
    if (Adapter->Config.RssEnable == 1) {
        NDIS_RECEIVE_SCALE_CAPABILITIES* rss = &Adapter->RssCapabilities;
        rss->CapabilitiesFlags =
            Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_680 ? kVfRssCapsFlags680 : kVfRssCapsFlags;
        rss->NumberOfInterruptMessages = Adapter->Config.NumRssQueues + kVfRssExtraMessages;
        rss->NumberOfReceiveQueues = Adapter->Config.NumRssQueues < Adapter->QueueCounts.RxEth
                                         ? Adapter->Config.NumRssQueues
                                         : Adapter->QueueCounts.RxEth;
        rss->NumberOfIndirectionTableEntries = kVfRssTableEntries;
        g->RecvScaleCapabilities = rss;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                 "[nic%u] Rss enabled NumberOfInterruptMessages:%u NumberOfReceiveQueues:%u\n", n,
                 rss->NumberOfInterruptMessages, rss->NumberOfReceiveQueues);
    } else {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Rss disabled\n", n);
    }
    NDIS_STATUS status = NdisMSetMiniportAttributes(Adapter->AdapterHandle, &attributes);
    if (status != NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] NdisMSetMiniportAttributes failed %#x\n", n, status);
    return status;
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
    NicQueHeader* h = &Queue->Header;
    KeMemoryBarrier();
    if (h->DoorbellPage != NULL)
        WRITE_REGISTER_ULONG((volatile ULONG*)(h->DoorbellPage + G7NIC_UDB_PRODUCER),
                             Descriptors | (h->DoorbellPageQid << kVfDoorbellQidShift));
    KeMemoryBarrier();
    Queue->LastDoorbellPidx = h->ProducerIndex;
}

void Vf_RingFlDoorbell(NicCtx* Adapter, NicFreeList* FreeList)
{
    UNREFERENCED_PARAMETER(Adapter);
    NicQueHeader* h = &FreeList->Header;
    KeMemoryBarrier();
    const ULONG pending = ++FreeList->PendingDoorbellCount;
    if (pending < kVfFlDoorbellUnit) return;
    if (h->DoorbellPage != NULL)
        WRITE_REGISTER_ULONG((volatile ULONG*)(h->DoorbellPage + G7NIC_UDB_PRODUCER),
                             (pending / kVfFlDoorbellUnit) | kVfFlDoorbellType |
                                 (h->DoorbellPageQid << kVfDoorbellQidShift));
    FreeList->PendingDoorbellCount = pending % kVfFlDoorbellUnit;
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

int Vf_VbdFwMailbox(CommonCtx* Common, ULONG Mailbox, PVOID Command, ULONG Length, PVOID Reply)
{
    UNREFERENCED_PARAMETER(Mailbox);
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x08, Command);
    VbdCmdPut32(&block, 0x10, Length);
    VbdCmdPutPtr(&block, 0x18, Reply);
    return G7Nic_VbdSendCommand(&Common->Adapter->ChildRecord, G7_FW_MAILBOX, &block);
}

void Vf_RearmIngressQue(NicRespQue* Queue, ULONG Consumed, ULONG HoldoffParams)
{
    NicCtx* adapter = Queue->Header.Adapter;
    WRITE_REGISTER_ULONG((volatile ULONG*)(adapter->Common.RegisterWindow + kVfRearmRegister),
                         G7IngressUpdateWord(Consumed, HoldoffParams) |
                             (Queue->Header.RelQueueId << G7NIC_GTS_QUEUE_SHIFT));
    KeMemoryBarrier();
}

ULONG Vf_GetRxPacketOffset(NicCtx* Adapter)
{
    VbdCmdBlock block = {};
    const int rc = G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_VF_GET_QUEUE_PARAM, &block);
    Adapter->PacketShift = rc > 0 ? (ULONG)rc : 0;
    // The receive path reads the offset where the physical function's parameter block
    // (command 70, which a VF does not send) holds it.
    memcpy(Adapter->Common.QueueParameters + VBD_QPARAM_PKT_SHIFT, &Adapter->PacketShift, sizeof(ULONG));
    return Adapter->PacketShift;
}

NTSTATUS VfNic_SetupVbdAccess(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    VbdChildRecord* record = &Adapter->ChildRecord;
    RtlZeroMemory(record, sizeof(*record));
    NdisMGetDeviceProperty(Adapter->AdapterHandle, &Adapter->PhysicalDeviceObject, &Adapter->FunctionalDeviceObject,
                           &Adapter->NextLowerDeviceObject, NULL, NULL);
    record->VectorRequest = (kVfRequestWanted << 16) | kVfRequestMinimum;
    int rc = VbdGetBusInterface(Adapter->NextLowerDeviceObject, Adapter->PhysicalDeviceObject, record);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Vbd_AllocateResourcesForChild failed %d\n", n, rc);
        RtlZeroMemory(record, sizeof(*record));
        return STATUS_UNSUCCESSFUL;
    }
    // What the bus granted, as the physical function copies it; the function id is the
    // mailbox as well.
    CommonCtx* common = &Adapter->Common;
    G7Nic_CopyChildRecord(Adapter);

    rc = G7Nic_VbdQueryInfo(common, common->Identity, VBD_QINFO_SELECTOR_ID_RECORD);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] VBD and NDIS mismatch %d\n", n, rc);
        record->CommandEntry(G7_FREE_CHILD_RESOURCES, record);
        return STATUS_UNSUCCESSFUL;
    }
    common->ChipIdentity = record->ChipIdentity;
    // Only the resource ranges: a VF builds its own tid tables when its channel opens.
    VbdCmdBlock tidInfo = {};
    VbdCmdPutPtr(&tidInfo, VBD_TIDINFO_RANGES, &common->ResourceRanges);
    (void)G7Nic_VbdSendCommand(record, G7_GET_TID_INFO, &tidInfo);

    (void)VfRegisterEvent(Adapter, VbdCallbackSurpriseRemoval, &VbdCallbackHandler);
    ADD_DEVICE_CONTEXT* addContext = Adapter->AddDeviceContext;
    if (record->OwnInterrupts != 0 && addContext != NULL && record->VectorsGranted < addContext->VectorBudget)
        addContext->VectorBudget = record->VectorsGranted;
    (void)Vf_GetRxPacketOffset(Adapter);
    Vf_FillAdapterInfo(Adapter);
    (void)VfRegisterEvent(Adapter, VbdCallbackNicDump, &NicDebugDumpCallback);
    (void)VfRegisterEvent(Adapter, VbdCallbackIwarpDump, &IwarpDebugDumpCallback);
    return STATUS_SUCCESS;
}

void Vf_LinkUp(NicCtx* Adapter)
{
    if (Adapter->Config.LinkAlwaysON == 0) return;
    Adapter->Common.LldPort.Link.LinkUp = 1;
    g7_os_link_changed(&Adapter->Common, Adapter->PortIndex, 1, 0);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Link always ON\n", G7Nic_AdapterNumber(Adapter));
}
