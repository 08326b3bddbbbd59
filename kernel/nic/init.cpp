// Adapter initialisation: the InitializeEx handler with its numbered steps and their
// one unwind, and the attribute blocks the adapter registers with NDIS.
#include "nic/init.h"

#include "ctl/control_device.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "nic/interrupt.h"
#include "nic/link.h"
#include "nic/mac_address.h"
#include "nic/mode_ops.h"
#include "nic/offload.h"
#include "nic/oid_list.h"
#include "nic/queue_accounting.h"
#include "nic/queue_teardown.h"
#include "nic/queues.h"
#include "nic/rss.h"
#include "rdma/ndk_provider.h"
#include "uverbs/nd_device.h"
#include "virt/dcb.h"
#include "virt/packet_direct.h"
#include "virt/ptp.h"
#include "virt/vf_mode.h"

namespace {

constexpr ULONG kDefragPoolTag = 'Dfrg';
constexpr ULONG kNdkCapabilitiesTag = 'ndkc';
constexpr ULONG kRssProcessorListTag = 'rssl';

constexpr UINT kCheckForHangSeconds = 2;
constexpr ULONG kSupportedPacketFilters = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                          NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
                                          NDIS_PACKET_TYPE_PROMISCUOUS;
// Pins the mask to 0x01 + 0x02 + 0x04 + 0x08 + 0x20, so adding or dropping a filter above stops
// the build until this number is changed too.
static_assert(kSupportedPacketFilters == 0x2F);
constexpr ULONG kMaxMulticastListSize = 32;
constexpr ULONG kSupportedStatistics = 0x7FFFFF;
constexpr USHORT kRssIndirectionTableEntries = 128;
// The interrupt messages NDIS is told about beyond one per RSS queue.
constexpr ULONG kExtraInterruptMessages = 64;

// MSI-X supported and in use, message-signalled interrupts, TCP over IPv6 and IPv4,
// Toeplitz; from NDIS 6.80 also independent entry moves and UDP over IPv4 and IPv6.
constexpr ULONG kRssCapsFlags = NDIS_RSS_CAPS_SUPPORTS_MSI_X | NDIS_RSS_CAPS_USING_MSI_X |
                                NDIS_RSS_CAPS_MESSAGE_SIGNALED_INTERRUPTS | NDIS_RSS_CAPS_HASH_TYPE_TCP_IPV6 |
                                NDIS_RSS_CAPS_HASH_TYPE_TCP_IPV4 | NdisHashFunctionToeplitz;
// Extends the base set instead of replacing it. _FillGeneralAttributes picks one of the two by the
// driver's NDIS version, so an older NDIS is not offered flags it does not define.
constexpr ULONG kRssCapsFlags680 = kRssCapsFlags | NDIS_RSS_CAPS_SUPPORTS_INDEPENDENT_ENTRY_MOVE |
                                   NDIS_RSS_CAPS_HASH_TYPE_UDP_IPV4 | NDIS_RSS_CAPS_HASH_TYPE_UDP_IPV6;
// The 6.80 value differs from the base by 0x40001800: the entry-move flag and the two UDP hash
// types.
static_assert(kRssCapsFlags == 0x29000301 && kRssCapsFlags680 == 0x69001B01);

// QoS needs a traffic class per RSS processor and per RSS queue.
constexpr ULONG kQosRequiredQueues = 8;

// Bus command 110 (RDMA queues) block offsets.
constexpr ULONG kRdmaQueuesIfIndex = 0x08;
// G7Nic_SetRdmaQueues stores the port number at this offset.
constexpr ULONG kRdmaQueuesMacIndex = 0x0C;
// Holds a pointer to the MAC address, not the address bytes, so the caller's buffer has to stay
// valid while the command runs.
constexpr ULONG kRdmaQueuesMac = 0x30;

// The G9 register that holds the VXLAN UDP port; bit 16 enables the match.
constexpr ULONG kVxlanPortRegister = 0x11234;
// Sits just above a 16-bit port number, so the two can be ORed together: port 4789 (0x12B5) is
// written as 0x112B5.
constexpr ULONG kVxlanPortEnable = 0x10000;

// Timestamp capability bits that mean PTP receive timestamping is wanted.
constexpr ULONG kPtpCapabilityMask = 0x7FF;
// Bits 0 and 4. G7Nic_StartTimestamps needs at least one of them: flags of 0x10 pass, while 0x02
// lies inside the capability mask but turns PTP off.
constexpr ULONG kPtpReceiveMask = 0x11;

ULONG _Number(NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// Gives NDIS the adapter context that it hands back to the miniport's other handlers. NDIS wants
// these attributes before the other attribute blocks, which is why this is the first step of
// initialisation.
NDIS_STATUS _RegisterRegistrationAttributes(NicCtx* Adapter)
{
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES& r = attributes.RegistrationAttributes;
    r.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
    r.Header.Revision = NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2;
    r.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2;
    r.MiniportAdapterContext = Adapter;
    // The flags come from the mode operations, so NicModeOps must have been selected before this
    // runs. The no-pause flag is added from NDIS 6.30 on.
    r.AttributeFlags = Adapter->NicModeOps->AdapterAttrFlags;
    if (Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_630)
        r.AttributeFlags |= NDIS_MINIPORT_ATTRIBUTES_NO_PAUSE_ON_SUSPEND;
    r.CheckForHangTimeInSeconds = kCheckForHangSeconds;
    r.InterfaceType = NdisInterfacePci;
    NDIS_STATUS status = NdisMSetMiniportAttributes(Adapter->AdapterHandle, &attributes);
    if (status != NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] - NdisMSetMiniportAttributes %#x\n",
                 _Number(Adapter), status);
    return status;
}

// PacketDirect attributes. *Offered is FALSE when NDIS does not take PacketDirect.
NDIS_STATUS _RegisterPacketDirectAttributes(NicCtx* Adapter, BOOLEAN* Offered)
{
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    NDIS_MINIPORT_ADAPTER_PACKET_DIRECT_ATTRIBUTES& pd = attributes.PacketDirectAttributes;
    pd.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_PACKET_DIRECT_ATTRIBUTES;
    pd.Header.Revision = NDIS_MINIPORT_ADAPTER_PACKET_DIRECT_ATTRIBUTES_REVISION_1;
    pd.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_PACKET_DIRECT_ATTRIBUTES_REVISION_1;
    NDIS_STATUS status = NdisMSetMiniportAttributes(Adapter->AdapterHandle, &attributes);
    *Offered = status == NDIS_STATUS_SUCCESS;
    // A refusal because NDIS lacks PacketDirect is turned into success with *Offered left FALSE,
    // so initialisation goes on without the feature. Other failures are traced and returned, and
    // they end initialisation.
    if (status == NDIS_STATUS_NOT_SUPPORTED) return NDIS_STATUS_SUCCESS;
    if (status != NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] - NdisMSetMiniportAttributes %#x\n",
                 _Number(Adapter), status);
    return status;
}

// QoS needs eight RSS processors and eight RSS queues; otherwise the adapter runs
// without it, and says so in the trace, the event log and the bus log.
void _QosPreCheck(NicCtx* Adapter, ULONG RssProcessorCount)
{
    // Must run before the queues are set up, since it may clear QOSEnable. The processor count is
    // tested first and the queue count in the else branch, so one shortage is reported even when
    // both exist: 4 processors with 4 queues logs the processor message.
    if (Adapter->Config.QOSEnable != 1) return;
    const ULONG n = _Number(Adapter);
    if (RssProcessorCount < kQosRequiredQueues) {
        Adapter->Config.QOSEnable = 0;
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                 "[nic%u] *QoS Cannot be enabled. RssProcessorCount(%d) is less than required(%d)\n", n,
                 (int)RssProcessorCount, (int)kQosRequiredQueues);
        VbdLogEvent(&Adapter->ChildRecord, Adapter->FunctionalDeviceObject, 2,
                    "[nic%u] *QoS Cannot be enabled. RssProcessorCount(%d) is less than required(%d)\n", n,
                    (int)RssProcessorCount, (int)kQosRequiredQueues);
    } else if (Adapter->Config.NumRssQueues < kQosRequiredQueues) {
        Adapter->Config.QOSEnable = 0;
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                 "[nic%u] *QoS Cannot be enabled. NumRssQueues[%d] is less than required(%d)\n", n,
                 (int)Adapter->Config.NumRssQueues, (int)kQosRequiredQueues);
        VbdLogEvent(&Adapter->ChildRecord, Adapter->FunctionalDeviceObject, 2,
                    "[nic%u] *QoS Cannot be enabled. NumRssQueues[%d] is less than required(%d)\n", n,
                    (int)Adapter->Config.NumRssQueues, (int)kQosRequiredQueues);
    }
}

// The RSS processors of the add-device context as the queue set-up takes them: one
// processor number per entry (the NDIS entries are wider). NULL with a count of 0 when
// there are none; the caller frees the list.
PPROCESSOR_NUMBER _RssProcessorList(ADD_DEVICE_CONTEXT* Context, PULONG Count, NTSTATUS* Status)
{
    *Count = 0;
    *Status = STATUS_SUCCESS;
    PNDIS_RSS_PROCESSOR_INFO info = Context->RssProcessorInfo;
    // NULL with a success status means there are no processors to place queues on, which is not an
    // error. Callers tell it from a failed allocation by *Status, not by the returned pointer.
    if (info == NULL || info->RssProcessorCount == 0 || Context->FirstRssProcessor == NULL) return NULL;
    auto* list = (PPROCESSOR_NUMBER)G7Nic_AllocatePool(info->RssProcessorCount * sizeof(PROCESSOR_NUMBER),
                                                       kRssProcessorListTag);
    if (list == NULL) {
        *Status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    // NDIS states its own entry size, which may be larger than the structure this driver was built
    // with. Stepping by that size keeps later entries aligned: with 24-byte entries, entry 3 is
    // read at offset 72. A size of 0 falls back to the structure known here.
    const ULONG stride = info->RssProcessorEntrySize != 0 ? info->RssProcessorEntrySize : sizeof(NDIS_RSS_PROCESSOR);
    const PUCHAR first = (PUCHAR)Context->FirstRssProcessor;
    for (ULONG i = 0; i < info->RssProcessorCount; i++) list[i] = ((PNDIS_RSS_PROCESSOR)(first + i * stride))->ProcNum;
    *Count = info->RssProcessorCount;
    return list;
}

}  // namespace

NTSTATUS G7Nic_SetupQueuesOnRssProcessors(NicCtx* Adapter)
{
    ULONG count = 0;
    NTSTATUS status;
    // A failed allocation is returned before any queue is touched. A NULL list with a count of 0
    // still goes on to the queue set-up.
    PPROCESSOR_NUMBER list = _RssProcessorList(Adapter->AddDeviceContext, &count, &status);
    if (!NT_SUCCESS(status)) return status;
    status = G7Nic_NicSetupQues(Adapter, count, list);
    // The list is freed whether or not the set-up succeeded, so G7Nic_NicSetupQues must not keep a
    // pointer into it.
    if (list != NULL) G7Nic_FreePool(list, kRssProcessorListTag);
    return status;
}

namespace {

// The RSS list, command 110 and the RSS programming; List receives the slot table.
NTSTATUS _ProgramRss(NicCtx* Adapter, USHORT* List)
{
    lld_port* port = &Adapter->Common.LldPort;
    // The slot table is left in the caller's array because G7Nic_MpInitializeEx needs it again for
    // the transmit queue map. The array must hold G7NIC_MAX_RSS_SLOTS entries.
    const ULONG slots = G7Nic_BuildRssQueueList(Adapter, List);
    // The RDMA queues are set just when the NDK provider runs and NetworkDirect is configured. The
    // command's result is dropped, so a refusal does not stop RSS from being programmed.
    if (G7Nic_NdkProviderRunning(Adapter) && Adapter->Config.NetworkDirect != 0)
        (void)G7Nic_SetRdmaQueues(Adapter, Adapter->NetIfIndex, port->PortNumber, port->CurrentMacAddress);
    return G7Nic_NicSetupRSS(Adapter, port->ViId, port->RssKeySlot, slots, List, Adapter->QueueCounts.RxEth);
}

NTSTATUS _ConnectQueueInterrupt(NicCtx* Adapter, NicRespQue* Queue)
{
    // The interrupt is registered before the queue is armed, so the first event finds its handler
    // in place. Arming passes 0 consumed entries because nothing has been read from the queue yet.
    NTSTATUS status = G7Nic_RegisterWdmInterrupt(Adapter, Queue);
    if (!NT_SUCCESS(status)) return status;
    Adapter->NicModeOps->RearmIngressQueue(Queue, 0, Queue->HoldoffParams);
    return STATUS_SUCCESS;
}

// Step 26: the first link report and the link callback.
NTSTATUS _ReportFirstLink(NicCtx* Adapter)
{
    CommonCtx* common = &Adapter->Common;
    // Link reports are opened first, since the steps below already produce one.
    // G7Nic_CloseLinkReports is the counterpart in the unwind.
    G7Nic_OpenLinkReports(Adapter);
    if (Adapter->NicModeOps->IsVfMode != 0) {
        Vf_LinkUp(Adapter);
    } else {
        // The port status is queried before flow control is set and before the link is reported,
        // so a port that cannot answer ends the step without a report. The int result is no
        // NTSTATUS and is mapped to a general failure.
        int rc = G7Nic_VbdGetPortStatus(common);
        if (rc != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Get port status failed %d\n", _Number(Adapter), rc);
            return NDIS_STATUS_FAILURE;
        }
        NDIS_STATUS status = G7Nic_NicSetFlowControl(Adapter);
        if (status != NDIS_STATUS_SUCCESS) return status;
        const VbdLinkBlock& link = common->LldPort.Link;
        // This report is unconditional, unlike the one in G7Nic_HandleFwPortMsg, which is raised
        // on a change. The upper side therefore gets a first state even if the link has not moved
        // since the port was set up.
        Adapter->NicModeOps->LinkChanged(common, Adapter->PortIndex, link.LinkUp, link.PauseBits);
    }
    (void)G7Nic_VbdRegisterLinkCallback(common);
    return STATUS_SUCCESS;
}

// Step 27: the VI starts passing traffic, then the port information.
NTSTATUS _StartLinkTraffic(NicCtx* Adapter)
{
    CommonCtx* common = &Adapter->Common;
    // The link is started before the port information is asked for, so a failure of the second
    // call is reported with the link already started.
    NDIS_STATUS status = G7Nic_NicLinkStart(Adapter, &common->LldPort);
    if (status != NDIS_STATUS_SUCCESS) return status;
    int rc = G7Nic_VbdGetPortInfo(common, Adapter->MaxFrameSize, common->LldPort.CurrentMacAddress);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Get port info failed %d\n", _Number(Adapter), rc);
        return NDIS_STATUS_FAILURE;
    }
    return STATUS_SUCCESS;
}

void _FillGeneralAttributes(NicCtx* Adapter, NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* g)
{
    DrvCtx* driver = Adapter->DriverContext;
    lld_port* port = &Adapter->Common.LldPort;
    const ULONG n = _Number(Adapter);

    g->Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
    g->Header.Revision = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
    g->Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
    g->MediaType = (NDIS_MEDIUM)Adapter->MediumType;
    g->PhysicalMediumType = (NDIS_PHYSICAL_MEDIUM)Adapter->PhysicalMediumType;
    g->MtuSize = Adapter->CurrentMtu;
    // LinkSpeed is in Mb/s and NDIS wants bits per second. The cast comes before the
    // multiplication because 100000 Mb/s gives 100000000000, which does not fit in 32 bits.
    const ULONG64 maxSpeed = (ULONG64)Adapter->ChildRecord.LinkSpeed * 1000000ULL;
    g->MaxXmitLinkSpeed = maxSpeed;
    g->MaxRcvLinkSpeed = maxSpeed;
    // The current speeds are kept apart from the maximum above: a link running below its top rate
    // reports two different numbers.
    g->XmitLinkSpeed = Adapter->XmitLinkSpeed;
    g->RcvLinkSpeed = Adapter->RcvLinkSpeed;
    ULONG connectState = 0;
    G7Nic_NicGetMediaConnectState(Adapter, &connectState);
    g->MediaConnectState = (NDIS_MEDIA_CONNECT_STATE)connectState;
    g->MediaDuplexState = (NDIS_MEDIA_DUPLEX_STATE)Adapter->MediaDuplexState;
    g->LookaheadSize = Adapter->CurrentLookAhead;
    // The older capability pointer stays NULL; power management is described by
    // PowerManagementCapabilitiesEx at the end of this method.
    g->PowerManagementCapabilities = NULL;
    g->MacOptions = Adapter->MacOptions;
    g->SupportedPacketFilters = kSupportedPacketFilters;
    g->MaxMulticastListSize = kMaxMulticastListSize;
    g->MacAddressLength = sizeof(port->PermanentMacAddress);
    RtlCopyMemory(g->PermanentMacAddress, port->PermanentMacAddress, sizeof(port->PermanentMacAddress));
    RtlCopyMemory(g->CurrentMacAddress, port->CurrentMacAddress, sizeof(port->CurrentMacAddress));

    if (Adapter->Config.RssEnable == 1) {
        // The block lives in the adapter and not on the stack because the attributes carry a
        // pointer to it.
        NDIS_RECEIVE_SCALE_CAPABILITIES* rss = &Adapter->RssCapabilities;
        rss->CapabilitiesFlags = driver->NdisVersion >= G7NIC_NDIS_VERSION_680 ? kRssCapsFlags680 : kRssCapsFlags;
        rss->NumberOfIndirectionTableEntries = kRssIndirectionTableEntries;
        rss->NumberOfReceiveQueues = Adapter->Config.NumRssQueues;
        // With 16 RSS queues this gives 16 + 64 = 80 messages, while NumberOfReceiveQueues stays
        // 16.
        rss->NumberOfInterruptMessages = Adapter->Config.NumRssQueues + kExtraInterruptMessages;
        g->RecvScaleCapabilities = rss;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                 "[nic%u] Rss enabled NumberOfInterruptMessages:%u NumberOfReceiveQueues:%u\n", n,
                 rss->NumberOfInterruptMessages, rss->NumberOfReceiveQueues);
    } else {
        g->RecvScaleCapabilities = NULL;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Rss disabled\n", n);
    }

    g->AccessType = NET_IF_ACCESS_BROADCAST;
    g->DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
    g->ConnectionType = NET_IF_CONNECTION_DEDICATED;
    g->IfType = IF_TYPE_ETHERNET_CSMACD;
    g->IfConnectorPresent = TRUE;
    g->SupportedStatistics = kSupportedStatistics;

    const NDIS_OID* oids = NULL;
    ULONG oidBytes = 0;
    // The list depends on the NDIS version, and its length is passed on in bytes, not in entries.
    // The cast below drops const because the NDIS field is not declared const.
    G7Nic_GetSupportedOidList(driver->NdisVersion, &oids, &oidBytes);
    g->SupportedOidList = (PNDIS_OID)oids;
    g->SupportedOidListLength = oidBytes;

    // The adapter stores this block in a driver type of its own. The check makes sure that the
    // larger revision, whose size is written to the header below, really fits in it.
    static_assert(NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_2 <= sizeof(NicNdisBlock));
    NicNdisBlock* pm = &Adapter->PmCapabilities;
    // Apart from the header the block stays zero, so no wake-up ability is announced to NDIS.
    RtlZeroMemory(pm, sizeof(*pm));
    pm->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    // Revision and size change together: NDIS uses them to decide how much of the block to read,
    // so revision 2 is given from 6.30 on.
    if (driver->NdisVersion >= G7NIC_NDIS_VERSION_630) {
        pm->Header.Revision = NDIS_PM_CAPABILITIES_REVISION_2;
        pm->Header.Size = NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_2;
    } else {
        pm->Header.Revision = NDIS_PM_CAPABILITIES_REVISION_1;
        pm->Header.Size = NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1;
    }
    g->PowerManagementCapabilitiesEx = (struct _NDIS_PM_CAPABILITIES*)pm;
}

// A capability block the attributes may point to as "current": only one that has been
// filled (its header has a size).
template <typename T>
T* _CurrentBlock(NicNdisBlock* Block)
{
    // An empty block becomes NULL, which tells NDIS that the feature has no current configuration,
    // instead of handing over a block with an invalid header.
    return Block->Header.Size != 0 ? (T*)Block : NULL;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up steps shared with power-up.

void G7Nic_FillInterruptModeration(NicCtx* Adapter)
{
    NicInterruptModerationParameters* p = &Adapter->InterruptModeration;
    p->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p->Header.Revision = NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
    p->Header.Size = NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
    // Tells NDIS that a change of interrupt moderation takes effect after the miniport is
    // initialised again, so no code has to switch it on a running adapter.
    p->Flags = NDIS_INTERRUPT_MODERATION_CHANGE_NEEDS_REINITIALIZE;
    p->InterruptModeration =
        Adapter->Config.IntrModeration != 0 ? NdisInterruptModerationEnabled : NdisInterruptModerationDisabled;
}

NTSTATUS G7Nic_AllocDefragPool(NicCtx* Adapter)
{
    NET_BUFFER_POOL_PARAMETERS parameters;
    RtlZeroMemory(&parameters, sizeof(parameters));
    parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    parameters.Header.Revision = NET_BUFFER_POOL_PARAMETERS_REVISION_1;
    parameters.Header.Size = NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1;
    parameters.PoolTag = kDefragPoolTag;
    // With a data size of 0 the pool hands out NET_BUFFER structures without data space, so
    // whoever allocates from it has to supply the MDL chain.
    parameters.DataSize = 0;
    Adapter->DefragNbPool = NdisAllocateNetBufferPool(Adapter->AdapterHandle, &parameters);
    if (Adapter->DefragNbPool == NULL) {
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "Defrag pool allocation failed\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

void G7Nic_FreeDefragPool(NicCtx* Adapter)
{
    // The NULL test together with the clearing below makes a repeated call harmless, and also a
    // call after a failed allocation, which leaves DefragNbPool NULL.
    if (Adapter->DefragNbPool == NULL) return;
    NdisFreeNetBufferPool(Adapter->DefragNbPool);
    Adapter->DefragNbPool = NULL;
}

NTSTATUS G7Nic_StartControlDevice(NicCtx* Adapter)
{
    NDIS_STATUS status = G7Nic_RegisterDevice(Adapter);
    // A name that is already taken costs the adapter its IOCTL interface and nothing else. It is
    // logged and turned into success so that networking still comes up; other failures are
    // returned.
    if (status == STATUS_OBJECT_NAME_COLLISION) {
        VbdLogEvent(&Adapter->ChildRecord, Adapter->FunctionalDeviceObject, 2,
                    "Symbolic name collision happened during device registration of adapter %p.Won't be able to "
                    "use any IOCTL to this device.",
                    (void*)Adapter);
        return STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS G7Nic_SetCurrentMac(NicCtx* Adapter)
{
    lld_port* port = &Adapter->Common.LldPort;
    // A configured admin address replaces the permanent one and also has to be written to the
    // adapter, which can fail. Without it the permanent address is copied and nothing is written.
    if (Adapter->Config.fAdminMacAddr != 0) {
        RtlCopyMemory(port->CurrentMacAddress, Adapter->Config.AdminMacAddr, sizeof(port->CurrentMacAddress));
        if (G7Nic_NicMacAddressWrite(Adapter, port->CurrentMacAddress) != NDIS_STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Set admin mac address failed\n", _Number(Adapter));
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    RtlCopyMemory(port->CurrentMacAddress, port->PermanentMacAddress, sizeof(port->CurrentMacAddress));
    return STATUS_SUCCESS;
}

int G7Nic_SetRdmaQueues(NicCtx* Adapter, ULONG IfIndex, UCHAR PortNumber, const UCHAR* MacAddress)
{
    // The block starts zeroed, so fields that are not set below go out as 0. MacAddress is passed
    // by pointer and is not copied here.
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, kRdmaQueuesIfIndex, IfIndex);
    VbdCmdPut32(&block, kRdmaQueuesMacIndex, PortNumber);
    VbdCmdPutPtr(&block, kRdmaQueuesMac, MacAddress);
    return G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_SET_RDMA_QUEUES, &block);
}

NTSTATUS G7Nic_ProgramRss(NicCtx* Adapter)
{
    // The slot table is thrown away on return. Callers that need it afterwards, as
    // G7Nic_MpInitializeEx does, use _ProgramRss with an array of their own.
    USHORT list[G7NIC_MAX_RSS_SLOTS] = {};
    return _ProgramRss(Adapter, list);
}

NTSTATUS G7Nic_StartNdk(NicCtx* Adapter, BOOLEAN PowerUp)
{
    // An adapter without a running provider, or one that does not want NDK, gets
    // STATUS_NOT_SUPPORTED without a trace and with NdkEnabled unchanged. Callers must not treat
    // this status alone as a failed start.
    if (!G7Nic_NdkProviderRunning(Adapter) || !G7Nic_NdkWanted(Adapter)) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = G7Ndk_AdapterInit(Adapter);
    if (NT_SUCCESS(status)) {
        // A started NDK counts as enabled when NetworkDirect is configured, so the start can
        // succeed and still leave NdkEnabled at 0.
        Adapter->NdkEnabled = Adapter->Config.NetworkDirect != 0;
        return status;
    }
    // A start that failed for any reason leaves no NDK behind: reporting NDK enabled
    // then would hand consumers an adapter without an upper-layer context.
    Adapter->NdkEnabled = 0;
    // Initialisation and power-up report the same outcome in their own words.
    if (status == STATUS_NOT_SUPPORTED && PowerUp)
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] NDK feature is not supported on this adapter\n",
                 _Number(Adapter));
    else if (status == STATUS_NOT_SUPPORTED)
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u] - NDK feature is not supported on this adapter\n",
                 _Number(Adapter));
    else if (PowerUp)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] NDK start failed %#x, NDK disabled\n",
                 _Number(Adapter), status);
    else
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] - NDK start failed %#x, NDK disabled\n",
                 _Number(Adapter), status);
    return status;
}

void G7Nic_StopNdk(NicCtx* Adapter)
{
    // UldContext tells whether there is something to stop. It is cleared after the exit call, so a
    // second stop, or a stop on an adapter that has no context, returns here.
    if (!G7Nic_NdkProviderRunning(Adapter) || !G7Nic_NdkWanted(Adapter) || Adapter->UldContext == NULL) return;
    G7Ndk_AdapterExit(Adapter);
    Adapter->UldContext = NULL;
}

// Connects and arms the queues class by class. A failure returns at once and leaves the queues
// connected so far as they are, so the caller has to run its own unwind.
NTSTATUS G7Nic_ConnectQueueInterrupts(NicCtx* Adapter, BOOLEAN SetupEncapSteering)
{
    const NicQueueCounts& counts = Adapter->QueueCounts;
    NTSTATUS status;
    // The firmware event queue comes first: it carries link events and ring completions, so it is
    // armed before the data queues can cause such events.
    if (counts.FwEvt != 0) {
        status = _ConnectQueueInterrupt(Adapter, &Adapter->FwEventQue);
        if (!NT_SUCCESS(status)) return status;
    }
    for (ULONG i = 0; i < counts.RxNvgre; i++) {
        status = _ConnectQueueInterrupt(Adapter, &Adapter->RespQue[G7NIC_RX_NVGRE + i]);
        if (!NT_SUCCESS(status)) return status;
    }
    // The restart falls between the encapsulation queues and the ordinary receive queues, so the
    // queues it steers to are already armed. G7Nic_MpInitializeEx passes FALSE and skips it.
    if (SetupEncapSteering) G7Nic_NicRestartEncapSteering(Adapter);
    // The receive classes share one RespQue array: the Ethernet queues start at index 0, the
    // others at their own base constants.
    for (ULONG i = 0; i < counts.RxEth; i++) {
        status = _ConnectQueueInterrupt(Adapter, &Adapter->RespQue[i]);
        if (!NT_SUCCESS(status)) return status;
    }
    for (ULONG i = 0; i < counts.RxToe; i++) {
        status = _ConnectQueueInterrupt(Adapter, &Adapter->RespQue[G7NIC_RX_TOE_FIRST + i]);
        if (!NT_SUCCESS(status)) return status;
    }
    for (ULONG i = 0; i < counts.RxRdma; i++) {
        status = _ConnectQueueInterrupt(Adapter, &Adapter->RespQue[G7NIC_RX_RDMA_FIRST + i]);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS G7Nic_StartLink(NicCtx* Adapter)
{
    // Runs the same two steps that G7Nic_MpInitializeEx calls one by one. That method keeps them
    // apart because each has its own unwind number, 20 and 21.
    NTSTATUS status = _ReportFirstLink(Adapter);
    if (!NT_SUCCESS(status)) return status;
    return _StartLinkTraffic(Adapter);
}

void G7Nic_WriteVxlanPortRegister(NicCtx* Adapter)
{
    CommonCtx* common = &Adapter->Common;
    // Just a physical function on a G9 chip writes the register, and the window must be mapped. In
    // the other cases the method returns without a write and without an error.
    if (Adapter->NicModeOps->IsVfMode != 0 || G7Nic_ChipGeneration(common) != G7NIC_CHIP_G9) return;
    if (common->RegisterWindow == NULL) return;
    WRITE_REGISTER_ULONG((volatile ULONG*)(common->RegisterWindow + kVxlanPortRegister),
                         Adapter->Config.VxLanPort | kVxlanPortEnable);
    // Keeps the register write ahead of the memory accesses that follow it.
    KeMemoryBarrier();
}

void G7Nic_MarkIpFiltersUnused(NicCtx* Adapter)
{
    for (NicIpFilterRow& row : Adapter->IpFilters) {
        // Each of the three fields has its own marker, since a row can hold an IPv4 filter without
        // an IPv6 one or the reverse.
        row.Ipv4FilterId = G7NIC_IP_FILTER_UNUSED;
        row.Ipv6FilterId = G7NIC_IP_FILTER_UNUSED;
        row.MacEntryIndex = G7NIC_IP_FILTER_UNUSED;
    }
}

void G7Nic_StartTimestamps(NicCtx* Adapter)
{
    if (Adapter->DriverContext->NdisVersion < G7NIC_NDIS_VERSION_682) return;
    if (Adapter->Common.HwTimestampsOffered == 0) return;
    // The default capabilities are set before the current ones, and CurrTimestampFlags is read
    // after both calls, so the test below sees the values they leave.
    G7Nic_NicSetDefaultTimestampCaps(Adapter);
    G7Nic_NicSetCurrentTimestampCaps(Adapter);
    const ULONG caps = Adapter->CurrTimestampFlags;
    if ((caps & kPtpCapabilityMask) == 0 || (caps & kPtpReceiveMask) == 0) return;
    // The second argument is 0 to start and 1 to stop. A failure is not passed to the caller: the
    // adapter then runs with PtpEnabled at 0.
    if (!NT_SUCCESS(G7Nic_SetPtpRxTimestamping(Adapter, 0))) {
        Adapter->PtpEnabled = 0;
        return;
    }
    // Set before the read below. If that read fails, receive timestamping is stopped again and the
    // flag cleared, so the flag and the adapter agree on both ways out.
    Adapter->PtpEnabled = 1;
    if (!NT_SUCCESS(G7Nic_NicRdPtpRxPacket(Adapter))) {
        (void)G7Nic_SetPtpRxTimestamping(Adapter, 1);
        Adapter->PtpEnabled = 0;
    }
}

void G7Nic_StopTimestamps(NicCtx* Adapter)
{
    // PtpEnabled shows whether a start is still in effect. This lets the unwind call the method
    // even if timestamps were never started on the adapter.
    if (Adapter->PtpEnabled == 0) return;
    (void)G7Nic_SetPtpRxTimestamping(Adapter, 1);
    Adapter->PtpEnabled = 0;
}

NTSTATUS G7Nic_AcquireQueueCounters(NicCtx* Adapter)
{
    // Asks for the default maximum in both directions first. Once that is granted, the update
    // below passes the adapter's real ingress and egress queue counts; its result does not affect
    // the returned status.
    NTSTATUS status =
        G7Nic_InitializeQCounter(Adapter, G7NIC_QCOUNTER_DEFAULT_MAX, G7NIC_QCOUNTER_DEFAULT_MAX, FALSE);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7Nic_InitializeQCounter() failed - %#x\n",
                 _Number(Adapter), status);
        return status;
    }
    (void)G7Nic_UpdateQCounter(Adapter, G7Nic_IngressQueueCount(Adapter), G7Nic_EgressQueueCount(Adapter), TRUE);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Attribute registrations.

NTSTATUS RegisterDeviceGenAttributes(NicCtx* Adapter)
{
    // The address has to be settled first, because _FillGeneralAttributes copies CurrentMacAddress
    // into the attributes. A failed write of an admin address ends the registration.
    NTSTATUS status = G7Nic_SetCurrentMac(Adapter);
    if (!NT_SUCCESS(status)) return status;

    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    // Cleared as a whole, so attribute fields that _FillGeneralAttributes does not set reach NDIS
    // as zero.
    RtlZeroMemory(&attributes, sizeof(attributes));
    _FillGeneralAttributes(Adapter, &attributes.GeneralAttributes);
    status = NdisMSetMiniportAttributes(Adapter->AdapterHandle, &attributes);
    if (status != NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] NdisMSetMiniportAttributes failed %#x\n",
                 _Number(Adapter), status);
    return status;
}

NTSTATUS RegisterDeviceNDKAttributes(NicCtx* Adapter)
{
    const ULONG n = _Number(Adapter);
    PVOID block = NdisAllocateMemoryWithTagPriority(Adapter->AdapterHandle, G7NDK_CAPABILITIES_BLOCK_SIZE,
                                                    kNdkCapabilitiesTag, NormalPoolPriority);
    // Stored before the NULL test and before the fill, since G7Ndk_FillNdkCapabilities receives
    // just the adapter and no pointer to the block.
    Adapter->NdkCapabilities = block;
    if (block == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Memory allocation for NDK_ADAPTER_INFO failed\n", n);
        // Running out of memory is traced but reported as success: the adapter carries on without
        // NDK attributes. For the same reason a refused registration below returns success too.
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(block, G7NDK_CAPABILITIES_BLOCK_SIZE);
    auto* caps = (PNDIS_NDK_CAPABILITIES)block;
    // The adapter information sits in the same allocation, right after the capabilities, so
    // freeing the block releases both. G7NDK_CAPABILITIES_BLOCK_SIZE has to cover the two parts.
    caps->NdkInfo = (struct _NDK_ADAPTER_INFO*)((PUCHAR)block + G7NDK_CAPABILITIES_SIZE);
    G7Ndk_FillNdkCapabilities(Adapter);

    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    NDIS_MINIPORT_ADAPTER_NDK_ATTRIBUTES& ndk = attributes.NDKAttributes;
    ndk.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NDK_ATTRIBUTES;
    ndk.Header.Revision = NDIS_MINIPORT_ADAPTER_NDK_ATTRIBUTES_REVISION_1;
    ndk.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_NDK_ATTRIBUTES_REVISION_1;
    ndk.Enabled = Adapter->Config.NetworkDirect != 0;
    ndk.Capabilities = caps;
    NDIS_STATUS status = NdisMSetMiniportAttributes(Adapter->AdapterHandle, &attributes);
    if (status != NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] NdisMSetMiniportAttributes for NDK caps failed %#x\n",
                 n, status);
        // NDIS did not take the block, so it is freed here and the adapter's pointer cleared.
        // After a successful registration it stays allocated, because the attributes refer to it.
        NdisFreeMemory(block, 0, 0);
        Adapter->NdkCapabilities = NULL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS _RegisterDeviceHardwareAssistAttributes(NicCtx* Adapter)
{
    // The capability set-up on the next line runs before the attributes are built, since they
    // point straight at the adapter's blocks.
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    (void)G7Nic_NicSetupHwAssistCaps(Adapter);

    NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES& hw = attributes.HardwareAssistAttributes;
    hw.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES;
    // Revision 2 is used for exactly NDIS 6.20; other versions get revision 3 with its matching
    // size.
    if (Adapter->DriverContext->NdisVersion == G7NIC_NDIS_VERSION_620) {
        hw.Header.Revision = NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_2;
        hw.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_2;
    } else {
        hw.Header.Revision = NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3;
        hw.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3;
    }
    // The hardware blocks are passed unconditionally, while the current ones go through
    // _CurrentBlock and may be NULL. The blocks belong to the adapter, so the pointers outlive
    // this call.
    hw.HardwareReceiveFilterCapabilities =
        (struct _NDIS_RECEIVE_FILTER_CAPABILITIES*)&Adapter->HwReceiveFilterCapabilities;
    hw.CurrentReceiveFilterCapabilities =
        _CurrentBlock<struct _NDIS_RECEIVE_FILTER_CAPABILITIES>(&Adapter->CurrentReceiveFilterCapabilities);
    hw.HardwareNicSwitchCapabilities = (struct _NDIS_NIC_SWITCH_CAPABILITIES*)&Adapter->HwNicSwitchCapabilities;
    hw.CurrentNicSwitchCapabilities =
        _CurrentBlock<struct _NDIS_NIC_SWITCH_CAPABILITIES>(&Adapter->CurrentNicSwitchCapabilities);
    hw.HardwareSriovCapabilities = (struct _NDIS_SRIOV_CAPABILITIES*)&Adapter->HwSriovCapabilities;
    hw.CurrentSriovCapabilities = _CurrentBlock<struct _NDIS_SRIOV_CAPABILITIES>(&Adapter->CurrentSriovCapabilities);
    // Without the DCB capability both QoS pointers keep the NULL from the zeroed attributes, so
    // NDIS sees an adapter without hardware QoS.
    if ((Adapter->ChildRecord.CapabilityFlags & VBD_CAP_DCB) != 0) {
        hw.HardwareQosCapabilities = &Adapter->HwQosCaps;
        hw.CurrentQosCapabilities = &Adapter->CurrQosCaps;
    }
    NDIS_STATUS status = NdisMSetMiniportAttributes(Adapter->AdapterHandle, &attributes);
    if (status != NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nic%u] - NdisMSetMiniportAttributes %#x\n",
                 _Number(Adapter), status);
    return status;
}

// ---------------------------------------------------------------------------
// InitializeEx.

NDIS_STATUS G7Nic_MpInitializeEx(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                                 PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters)
{
    auto* driver = (DrvCtx*)MiniportDriverContext;
    // The parameters are checked further down, so this read and the one of the add-device context
    // guard against NULL themselves.
    const ULONG ifIndex = MiniportInitParameters != NULL ? MiniportInitParameters->IfIndex : 0;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nicx] ENTER\n");
    G7Nic_LogMessage(driver->DriverObject, (ULONG)G7NIC_EVENT_INFORMATIONAL, "Initializing adapter NetIfIdx=%u",
                     ifIndex);

    // Held until the method returns, so adapters are initialised one at a time. The early exit and
    // the common exit both release it.
    G7Nic_AcquireDriverMutex(driver);

    // What the registry gives is kept driver-wide: the last values read, whichever
    // adapter read them.
    G7Nic_ReadEventlogRegistryKeys(NdisMiniportHandle, &RegistryEventlogFlags, &RegistryEventlogLevel);

    // The tables go to the adapter once its context exists: other adapters keep theirs.
    const ULONG vf = Vf_IsVfMode(NdisMiniportHandle) ? 1 : 0;
    if (vf != 0) G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "Driver running in VF mode\n");

    // This reference is balanced by NdkProviderRelease on both failure paths: in the early exit
    // below and in the last case of the unwind. A successful initialisation keeps it.
    NdkProviderAcquire(driver);

    // Checks that happen before there is an adapter context: nothing to unwind but the
    // provider reference.
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    auto* addContext = MiniportInitParameters != NULL
                           ? (ADD_DEVICE_CONTEXT*)MiniportInitParameters->MiniportAddDeviceContext
                           : NULL;
    NicCtx* nic = NULL;
    // The checks form one chain, so the adapter context is allocated only after the parameters and
    // the add-device signature have passed. When a check fails, nic is still NULL and the early
    // exit has no context to free.
    if (MiniportInitParameters == NULL ||
        MiniportInitParameters->Header.Type != NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS ||
        MiniportInitParameters->Header.Revision != NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1 ||
        MiniportInitParameters->Header.Size < NDIS_SIZEOF_MINIPORT_INIT_PARAMETERS_REVISION_1) {
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "Invalid Init Params\n");
        status = STATUS_UNSUCCESSFUL;
    } else if (!G7Nic_IsValidSignature(addContext, G7NIC_ADD_DEVICE_CTX_SIGNATURE)) {
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "Invalid Add Device Context\n");
        status = STATUS_UNSUCCESSFUL;
    } else if (!NT_SUCCESS(G7Nic_NicAlloc(NdisMiniportHandle, addContext, driver, &nic))) {
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "Nic Alloc failed\n");
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        NdkProviderRelease(driver);
        G7Nic_ReleaseDriverMutex(driver);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nicx] EXIT\n");
        return status;
    }

    // Both operation tables must be in place before the steps start, as the very first step
    // already reads its attribute flags through NicModeOps.
    nic->NicModeOps = SelectNicModeOps(vf);
    nic->IwarpModeOps = SelectIwarpModeOps(vf);
    const ULONG n = addContext->AdapterNumber;
    // The mask works as a remainder, which requires G7NIC_MAX_ADAPTERS to be a power of two. If it
    // were 32, adapter 33 would use slot 1.
    const ULONG slot = n & (G7NIC_MAX_ADAPTERS - 1);
    KIRQL table;
    KeAcquireSpinLock(&NicCtxTableLock, &table);
    // From here on a walk of the table can find the adapter although it is not yet initialised;
    // the unwind therefore has to remove the entry before it frees the context.
    NicCtxTable[slot] = nic;
    KeReleaseSpinLock(&NicCtxTableLock, table);
    CommonCtx* common = &nic->Common;
    lld_port* port = &common->LldPort;
    BOOLEAN packetDirectOffered = FALSE;
    USHORT rssList[G7NIC_MAX_RSS_SLOTS] = {};
    // Names the step in progress and is set before the step runs. On a break the switch enters at
    // that number and undoes the steps completed earlier, not the failed one. 0 means there is
    // nothing to undo.
    ULONG unwindFrom = 0;

    do {
        unwindFrom = 1;
        status = _RegisterRegistrationAttributes(nic);
        if (status != NDIS_STATUS_SUCCESS) break;

        unwindFrom = 2;
        nic->NetIfIndex = ifIndex;
        status = G7Nic_ConfigRead(nic);
        if (status != NDIS_STATUS_SUCCESS) break;

        G7Nic_FillInterruptModeration(nic);

        // Step 4 runs before step 3. The numbers are labels, not an order: a failure here has just
        // the provider reference and the context to give back, so case 4 shares the last block of
        // the unwind.
        unwindFrom = 4;
        status = nic->NicModeOps->SetupVbdAccess(nic);
        if (!NT_SUCCESS(status)) break;

        // If the pool cannot be allocated, the bus access gained in the previous step has to go,
        // which is why case 3 stands above case 4 in the switch.
        unwindFrom = 3;
        status = G7Nic_AllocDefragPool(nic);
        if (!NT_SUCCESS(status)) break;

        unwindFrom = 5;
        status = G7Nic_StartControlDevice(nic);
        if (!NT_SUCCESS(status)) break;

        // Set outside the condition, so the number moves on even if the user-mode device is not
        // configured. The matching undo in case 7 tests the same configuration value.
        unwindFrom = 6;
        if (nic->Config.fUserModeNetworkDirect != 0) {
            status = G7Nd_RegisterDevice(nic);
            if (status != NDIS_STATUS_SUCCESS) break;
        }

        unwindFrom = 7;
        status = G7Nic_InitializeVI(nic, port);
        if (!NT_SUCCESS(status)) break;
        // Published after the VI exists, so code that goes through common->Port does not meet a
        // port without one.
        common->Port = port;

        unwindFrom = 8;
        // PacketDirect is offered just when all three settings are on. If one is off,
        // packetDirectOffered stays FALSE and step 14 skips the capability indication.
        if (nic->Config.fEnablePD != 0 && nic->Config.fUserModeNetworkDirect != 0 && nic->Config.NetworkDirect != 0) {
            status = _RegisterPacketDirectAttributes(nic, &packetDirectOffered);
            if (status != NDIS_STATUS_SUCCESS) break;
        }
        if (nic->Config.fEnableChimney != 0) {
            // TCP offload asked for without a connection limit from the firmware would
            // be offered with a capacity of none.
            ULONG connections = 0;
            // The firmware's limit replaces the configured number of connections before the
            // offload set-up of step 12.
            status = G7Nic_QueryMaxOfldConns(nic, &connections);
            if (!NT_SUCCESS(status)) break;
            nic->Config.MaxOfldTcpConnections = connections;
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "MaxTcpOffloadConnections %u\n",
                     nic->Config.MaxOfldTcpConnections);
        }
        // Still counted as step 8, so a failure here frees the VI without deregistering the DMA.
        // From step 9 on the deregistration is part of the unwind.
        status = G7Nic_RegisterSGDma(nic);
        if (!NT_SUCCESS(status)) break;

        // Missing processor information counts as 0 processors, which makes _QosPreCheck turn QoS
        // off if it was requested.
        const ULONG rssProcessors =
            addContext->RssProcessorInfo != NULL ? addContext->RssProcessorInfo->RssProcessorCount : 0;
        _QosPreCheck(nic, rssProcessors);

        unwindFrom = 9;
        status = G7Nic_SetupQueuesOnRssProcessors(nic);
        if (!NT_SUCCESS(status)) break;

        unwindFrom = 10;
        status = nic->NicModeOps->RegisterGenAttributes(nic);
        if (!NT_SUCCESS(status)) break;

        unwindFrom = 11;
        status = _ProgramRss(nic, rssList);
        if (!NT_SUCCESS(status)) break;
        // Uses the slot table that _ProgramRss has just filled, so it cannot be moved ahead of
        // that call.
        G7Nic_ComputeTxQueMap(nic, port, rssList, 0xFFFFFFFF);

        unwindFrom = 12;
        status = G7Nic_NicSetupOffload(nic);
        if (!NT_SUCCESS(status)) break;

        unwindFrom = 13;
        status = _RegisterDeviceHardwareAssistAttributes(nic);
        if (!NT_SUCCESS(status)) break;
        (void)G7NIC_InitializeDcbQOSConfig(nic);

        // The capability indication goes with the PacketDirect attributes: an adapter that
        // did not register them has no PacketDirect to describe.
        unwindFrom = 14;
        if (driver->NdisVersion >= G7NIC_NDIS_VERSION_650 && packetDirectOffered) {
            status = G7Nic_PDIndicateCapabilities(nic);
            if (!NT_SUCCESS(status)) break;
        }

        // A failed NDK start does not end initialisation, and there is no break and no step number
        // of its own. Ordinary networking continues without it.
        NTSTATUS ndk = G7Nic_StartNdk(nic, FALSE);
        // Separates a start that failed from one that was not wanted, since both return an error
        // status. In the second case the NDK attributes are still registered, with Enabled taken
        // from NetworkDirect.
        const BOOLEAN ndkRefused = G7Nic_NdkProviderRunning(nic) && G7Nic_NdkWanted(nic) && !NT_SUCCESS(ndk);
        if (!ndkRefused && driver->NdisVersion >= G7NIC_NDIS_VERSION_630 && G7Nic_NdkProviderRunning(nic))
            (void)RegisterDeviceNDKAttributes(nic);

        // The first number whose unwind includes G7Nic_StopNdk. That call checks for itself
        // whether there is an upper-layer context to stop.
        unwindFrom = 17;
        status = G7Nic_ConnectQueueInterrupts(nic, FALSE);
        if (!NT_SUCCESS(status)) break;

        // Comes after the interrupts are connected, so link events that the first report and the
        // callback bring about can be handled.
        unwindFrom = 20;
        status = _ReportFirstLink(nic);
        if (!NT_SUCCESS(status)) break;

        unwindFrom = 21;
        status = _StartLinkTraffic(nic);
        if (!NT_SUCCESS(status)) break;

        // These three calls return nothing, so they cannot end initialisation; a feature that
        // cannot be started is left off.
        G7Nic_WriteVxlanPortRegister(nic);
        G7Nic_MarkIpFiltersUnused(nic);
        G7Nic_StartTimestamps(nic);

        // A fatal error reported since the bus callbacks went in stays: the hang check
        // reports it, and the halt takes the path that avoids the adapter.
        if (InterlockedCompareExchange(&nic->DeviceState, G7NIC_DEV_STATE_FULLINIT, G7NIC_DEV_STATE_NONE) !=
            G7NIC_DEV_STATE_NONE)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] fatal error during initialization\n", n);

        // The device state has already been changed by now, so case 22 has to set it back before
        // it takes the link and the queues down.
        unwindFrom = 22;
        status = G7Nic_AcquireQueueCounters(nic);
        if (!NT_SUCCESS(status)) break;

        // Keeps the group and number of the first RSS processor in the adapter, so later users do
        // not depend on the add-device context.
        if (addContext->FirstRssProcessor != NULL) {
            nic->RssFirstProcessorGroup = addContext->FirstRssProcessor->ProcNum.Group;
            nic->RssFirstProcessorNumber = addContext->FirstRssProcessor->ProcNum.Number;
        }
        // Reached when no step has broken out of the block. Code that can fail must stay above
        // this line, or its failure would skip the unwind.
        unwindFrom = 0;
    } while (0);

    if (unwindFrom != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Initialization failed at step %u: %#x\n", n, unwindFrom,
                 status);
        // The control device exists from step 6: a request in progress reads the
        // adapter the steps below take down, and none starts after this.
        G7Nic_StopDeviceRequests(nic);
        // The debug dumps walk the queues, which the steps from 10 on free.
        if (unwindFrom >= 10) G7Nic_WithdrawDumps(nic);
        // Whatever step failed, NDIS hears of the link no more: a report arriving while
        // the steps are undone would describe an adapter that is going away.
        G7Nic_CloseLinkReports(nic, TRUE);
        // The cases run from the last step to the first and fall through. A failure at step 9
        // deregisters the DMA, then gives back the VI, the user-mode device, the control device,
        // the defrag pool, the bus access, the provider reference and the context. A new step
        // needs its undo in the case of the step after it.
        switch (unwindFrom) {
        case 22:
            // The device state said "running" a moment ago; DPCs and bus callbacks must
            // see the adapter as gone before its queues are freed under them.
            InterlockedExchange(&nic->DeviceState, G7NIC_DEV_STATE_NONE);
            // Timestamps, filters and the link are stopped while the queues still exist; case 10
            // further down frees them.
            G7Nic_StopTimestamps(nic);
            (void)G7Nic_VbdFlushFilters(common);
            (void)G7Nic_NicLinkStop(nic, port);
            [[fallthrough]];
        case 21:
            (void)G7Nic_VbdStopChild(common);
            [[fallthrough]];
        case 17:
        case 19:
        case 20:
            G7Nic_StopNdk(nic);
            [[fallthrough]];
        case 14:
            G7NIC_FreeDcbQOSConfig(nic);
            [[fallthrough]];
        // Steps 10 to 13 add nothing that is undone separately, so they share the release of the
        // queues that step 9 created.
        case 10:
        case 11:
        case 12:
        case 13:
            (void)G7Nic_NicFreeQues(nic);
            [[fallthrough]];
        case 9:
            G7Nic_DeregisterSGDma(nic);
            [[fallthrough]];
        case 8:
            (void)G7Nic_FreeVI(nic, port);
            [[fallthrough]];
        case 7:
            // Tests the same setting as step 6, because without it no user-mode device was
            // registered.
            if (nic->Config.fUserModeNetworkDirect != 0) (void)G7Nd_DeRegisterDevice(nic);
            [[fallthrough]];
        case 6:
            (void)G7Nic_DeRegisterDevice(nic);
            [[fallthrough]];
        case 5:
            G7Nic_FreeDefragPool(nic);
            [[fallthrough]];
        case 3:
            (void)G7Nic_ReleaseVbdAccess(nic);
            [[fallthrough]];
        // A failure in one of these steps has acquired nothing beyond the provider reference, the
        // table entry and the context, which are released here for each failed initialisation.
        case 1:
        case 2:
        case 4:
        default:
            NdkProviderRelease(driver);
            // The entry goes before the context it points at; a walk of the table that
            // found it (an address resolution, another adapter's event-log gate request)
            // holds the adapter until it is done.
            KeAcquireSpinLock(&NicCtxTableLock, &table);
            NicCtxTable[slot] = NULL;
            KeReleaseSpinLock(&NicCtxTableLock, table);
            // The wait stays outside the spin lock because it can block, and it comes after the
            // entry is cleared so that no new walk can find the adapter in the meantime.
            ExWaitForRundownProtectionRelease(&nic->AddressLookups);
            G7Nic_NicFree(nic);
            break;
        }
    }

    G7Nic_ReleaseDriverMutex(driver);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nic%u] EXIT\n", n);
    // Success and an unwound failure both leave here; after an unwind, status still holds the
    // result of the step that failed.
    return status;
}
