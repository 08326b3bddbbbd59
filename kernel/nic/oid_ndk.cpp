// The NDK rows of the OID table: the NDK enable/disable report that OID_NDK_SET_STATE
// starts, and the connection and local-endpoint snapshots NDIS enumerates.
#include "nic/oid_ndk.h"

#include <ndis/pnp.h>

#include "nic/adapter.h"
#include "nic/ndk_lists.h"
#include "nic/runtime.h"
#include "nic/trace_log.h"
#include "virt/vswitch.h"

namespace {

constexpr ULONG kNdkStateWorkTag = 'ppcx';
constexpr ULONG kMaxVPortId = 63;
// NDIS_NDK_CAPABILITIES as registered at initialisation.
constexpr ULONG kNdkCapabilitiesLength = 56;
// The adapter serves NDK port 445 on 5445; the enumeration shows both.
constexpr USHORT kNdkServedPort = 5445;
constexpr USHORT kNdkPublishedPort = 445;
constexpr USHORT kHeaderSizeTooLarge = 0xFFFF;
// Halt waits for a queued state report in NdisMSleep steps of 1 ms.
constexpr ULONG kStateReportWaitPollUs = 1000;

// The state-change record; it lives from the set request to the end of its work item.
struct NdkStateChangeWork {
    NicCtx* Adapter;
    ULONG VPortId;
    UCHAR State;  // non-zero: enable
};
static_assert(sizeof(NdkStateChangeWork) == 16);

// Halt must not free an adapter a queued report still refers to.
volatile LONG* _PendingReports(NicCtx* Adapter) { return &Adapter->NdkStateReportsPending; }

USHORT _HeaderSize(ULONG64 Size) { return Size > kHeaderSizeTooLarge ? kHeaderSizeTooLarge : (USHORT)Size; }

// Copies a stored socket address with its stored length (never more than the entry
// holds) and, when Publish is set, shows the served port as the published one.
void _CopyAddress(SOCKADDR_INET* Target, const SOCKADDR_INET* Source, ULONG Length, BOOLEAN Publish)
{
    const ULONG length = Length < sizeof(SOCKADDR_INET) ? Length : (ULONG)sizeof(SOCKADDR_INET);
    RtlCopyMemory(Target, Source, length);
    if (!Publish || length < offsetof(SOCKADDR_IN, sin_port) + sizeof(USHORT)) return;
    if (Target->si_family != AF_INET && Target->si_family != AF_INET6) return;
    // sin_port and sin6_port share their place and are in network byte order.
    PUCHAR port = (PUCHAR)&Target->Ipv4.sin_port;
    if (port[0] == (kNdkServedPort >> 8) && port[1] == (kNdkServedPort & 0xFF)) {
        port[0] = kNdkPublishedPort >> 8;
        port[1] = kNdkPublishedPort & 0xFF;
    }
}

// The completion both enumeration OIDs share. A 4-byte buffer is NDIS asking for the
// size: it gets the header alone with the size the record itself has (the head and its
// entries; with none, the head alone), while BytesNeeded names the length asked for.
BOOLEAN _EnumerationFits(PNDIS_OID_REQUEST Request, UCHAR Revision, ULONG64 RecordSize, ULONG Required)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    if (query.InformationBufferLength >= Required) return TRUE;
    if (query.InformationBufferLength == sizeof(NDIS_OBJECT_HEADER)) {
        NDIS_OBJECT_HEADER header;
        header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        header.Revision = Revision;
        header.Size = _HeaderSize(RecordSize);
        RtlCopyMemory(query.InformationBuffer, &header, sizeof(header));
    }
    query.BytesNeeded = Required;
    return FALSE;
}

// 16 + EntrySize x Entries, and room for one entry when there are none; a count too
// large for a buffer NDIS could give stops at the largest length NDIS can ask about.
ULONG _RequiredLength(ULONG HeadSize, ULONG EntrySize, ULONG64 Entries)
{
    const ULONG64 required = HeadSize + ULONG64{EntrySize} * (Entries != 0 ? Entries : 1);
    return required > MAXULONG ? MAXULONG : (ULONG)required;
}

}  // namespace

// ---------------------------------------------------------------------------
// The NDK state report.

NTSTATUS G7Nic_QueueNdkAdapterStateChange(NicCtx* Adapter, UCHAR Enable, ULONG VPortId)
{
    if (Enable != 0 && Adapter->Config.NetworkDirect == 0) return STATUS_SUCCESS;
    auto* work = (NdkStateChangeWork*)NdisAllocateMemoryWithTagPriority(
        Adapter->AdapterHandle, sizeof(NdkStateChangeWork), kNdkStateWorkTag, NormalPoolPriority);
    if (work == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NDIS_HANDLE workItem = NdisAllocateIoWorkItem(Adapter->AdapterHandle);
    if (workItem == NULL) {
        NdisFreeMemory(work, 0, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(work, sizeof(*work));
    work->Adapter = Adapter;
    work->VPortId = VPortId;
    work->State = Enable;
    InterlockedIncrement(_PendingReports(Adapter));
    NdisQueueIoWorkItem(workItem, _HandleNdkAdapterState, work);
    return STATUS_SUCCESS;
}

void _HandleNdkAdapterState(PVOID Context, NDIS_HANDLE WorkItem)
{
    auto* work = (NdkStateChangeWork*)Context;
    NicCtx* adapter = work->Adapter;
    const ULONG n = G7Nic_AdapterNumber(adapter);
    const BOOLEAN enable = work->State != 0;

    NET_PNP_EVENT_NOTIFICATION notification;
    RtlZeroMemory(&notification, sizeof(notification));
    notification.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    notification.NetPnPEvent.NetEvent = enable ? NetEventNDKEnable : NetEventNDKDisable;
    BOOLEAN send = TRUE;
    if (adapter->DriverContext->NdisVersion < G7NIC_NDIS_VERSION_650) {
        notification.Header.Revision = NET_PNP_EVENT_NOTIFICATION_REVISION_1;
        notification.Header.Size = NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_1;
        adapter->NdkEnabled = work->State;
    } else {
        notification.Header.Revision = NET_PNP_EVENT_NOTIFICATION_REVISION_2;
        notification.Header.Size = NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_2;
        if (enable && adapter->NdkCapabilities == NULL) {
            // Without registered capabilities (their registration failed, or the NDK
            // start was refused) there is nothing to enable: an enable naming 56 bytes
            // at NULL would send NDIS to read them. Nothing is reported or kept.
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] NDK enable not reported: no NDK capabilities\n", n);
            send = FALSE;
        } else {
            if (enable) {
                notification.NetPnPEvent.Buffer = adapter->NdkCapabilities;
                notification.NetPnPEvent.BufferLength = kNdkCapabilitiesLength;
            }
            if (work->VPortId <= kMaxVPortId) {
                notification.VPortId = work->VPortId;
                // Under the switch lock, which a VPort's removal from the table takes
                // before the VPort is freed.
                BOOLEAN kept = FALSE;
                G7NIC_VSWITCH_CTX* sw = adapter->VSwitch;
                if (sw != NULL) {
                    KIRQL irql;
                    KeAcquireSpinLock(&sw->Lock, &irql);
                    G7NIC_VPORT_CTX* vport = sw->VPorts[work->VPortId];
                    if (vport != NULL) {
                        vport->NdkState = work->State;
                        kept = TRUE;
                    }
                    KeReleaseSpinLock(&sw->Lock, irql);
                }
                // NDIS named a VPort the adapter does not have (deleted meanwhile, or
                // never created): the report still goes out, no state is kept.
                if (!kept)
                    G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_OID,
                             "[nic%u] NDK state for VPort %u, which does not exist\n", n, work->VPortId);
            } else {
                adapter->NdkEnabled = work->State;
            }
        }
    }

    if (send) {
        const NDIS_STATUS status = NdisMNetPnPEvent(adapter->AdapterHandle, &notification);
        if (status != NDIS_STATUS_SUCCESS)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] NdisMNetPnPEvent failed %#x\n", n, status);
    }

    volatile LONG* pending = _PendingReports(adapter);
    NdisFreeMemory(work, 0, 0);
    NdisFreeIoWorkItem(WorkItem);
    // Last: from here on halt may free the adapter.
    InterlockedDecrement(pending);
}

void G7Nic_WaitNdkStateReports(NicCtx* Adapter)
{
    // A queued work item always runs, and it reads the adapter: freeing the adapter
    // before it ends would be worse than waiting, so the wait has no end but says what
    // it waits for.
    volatile LONG* pending = _PendingReports(Adapter);
    ULONGLONG nextReport = KeQueryInterruptTime() + G7NIC_WAIT_REPORT_INTERVAL;
    while (InterlockedCompareExchange(pending, 0, 0) != 0) {
        NdisMSleep(kStateReportWaitPollUs);
        if (KeQueryInterruptTime() >= nextReport) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] still waiting for %d queued NDK state reports\n",
                     G7Nic_AdapterNumber(Adapter), (int)InterlockedCompareExchange(pending, 0, 0));
            nextReport += G7NIC_WAIT_REPORT_INTERVAL;
        }
    }
}

// ---------------------------------------------------------------------------
// Snapshots.

void _SnapshotNdkConnections(NicCtx* Adapter, PNDIS_NDK_CONNECTIONS Connections, ULONG Capacity)
{
    Connections->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Connections->Header.Revision = NDIS_NDK_CONNECTIONS_REVISION_1;
    Connections->Flags = 0;
    Connections->NDConnectionsMappedtoTCPConnections = TRUE;
    ULONG count = 0;
    const KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&Adapter->NdkLock);
    Adapter->NdkOldIrql = oldIrql;
    for (PLIST_ENTRY link = Adapter->NdkConnectors.Flink; link != &Adapter->NdkConnectors && count + 1 < Capacity;
         link = link->Flink) {
        const NdkListedConnection* c = CONTAINING_RECORD(link, NdkListedConnection, Link);
        for (ULONG copy = 0; copy < 2; copy++) {
            const BOOLEAN publish = copy == 0;
            NDIS_NDK_CONNECTION_ENTRY* entry = &Connections->Connections[count++];
            _CopyAddress(&entry->Local, &c->LocalAddress, c->LocalAddressLength, publish);
            _CopyAddress(&entry->Remote, &c->RemoteAddress, c->RemoteAddressLength, publish);
            entry->UserModeOwner = FALSE;
            entry->OwnerPid = 0;
        }
    }
    KeReleaseSpinLock(&Adapter->NdkLock, Adapter->NdkOldIrql);
    Connections->Count = count;
    Connections->Header.Size =
        _HeaderSize(NDIS_NDK_CONNECTIONS_HEAD_SIZE + ULONG64{sizeof(NDIS_NDK_CONNECTION_ENTRY)} * count);
}

void _SnapshotNdkLocalEndpoints(NicCtx* Adapter, PNDIS_NDK_LOCAL_ENDPOINTS Endpoints, ULONG Capacity)
{
    Endpoints->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Endpoints->Header.Revision = NDIS_NDK_LOCAL_ENDPOINTS_REVISION_1;
    Endpoints->Flags = 0;
    Endpoints->NDLocalEndpointsMappedtoTCPLocalEndpoints = TRUE;
    ULONG count = 0;
    const KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&Adapter->NdkListenerLock);
    for (PLIST_ENTRY link = Adapter->NdkListeners.Flink; link != &Adapter->NdkListeners && count + 1 < Capacity;
         link = link->Flink) {
        const NdkListedEndpoint* e = CONTAINING_RECORD(link, NdkListedEndpoint, Link);
        for (ULONG copy = 0; copy < 2; copy++) {
            const BOOLEAN publish = copy == 0;
            NDIS_NDK_LOCAL_ENDPOINT_ENTRY* entry = &Endpoints->LocalEndpoints[count++];
            _CopyAddress(&entry->Local, &e->LocalAddress, e->LocalAddressLength, publish);
            entry->UserModeOwner = FALSE;
            entry->Listener = TRUE;
            entry->OwnerPid = 0;
        }
    }
    KeReleaseSpinLock(&Adapter->NdkListenerLock, oldIrql);
    Endpoints->Count = count;
    Endpoints->Header.Size =
        _HeaderSize(NDIS_NDK_LOCAL_ENDPOINTS_HEAD_SIZE + ULONG64{sizeof(NDIS_NDK_LOCAL_ENDPOINT_ENTRY)} * count);
}

NDIS_STATUS G7Nic_QueryNdkConnections(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    const KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&Adapter->NdkLock);
    Adapter->NdkOldIrql = oldIrql;
    const ULONG64 active = Adapter->NdkCounters[FIELD_OFFSET(NDIS_NDK_PERFORMANCE_COUNTERS, ActiveConnection) / 8];
    KeReleaseSpinLock(&Adapter->NdkLock, Adapter->NdkOldIrql);
    const ULONG64 entries = 2 * active;
    const ULONG required = _RequiredLength(NDIS_NDK_CONNECTIONS_HEAD_SIZE, sizeof(NDIS_NDK_CONNECTION_ENTRY), entries);
    const ULONG64 recordSize = NDIS_NDK_CONNECTIONS_HEAD_SIZE + ULONG64{sizeof(NDIS_NDK_CONNECTION_ENTRY)} * entries;
    if (!_EnumerationFits(Request, NDIS_NDK_CONNECTIONS_REVISION_1, recordSize, required))
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    // Whatever fits the length asked for: entries beyond it cannot be given anyway.
    const ULONG capacity = (required - NDIS_NDK_CONNECTIONS_HEAD_SIZE) / sizeof(NDIS_NDK_CONNECTION_ENTRY);
    RtlZeroMemory(query.InformationBuffer, required);
    _SnapshotNdkConnections(Adapter, (PNDIS_NDK_CONNECTIONS)query.InformationBuffer,
                            entries < capacity ? (ULONG)entries : capacity);
    query.BytesWritten = required;
    query.BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_QueryNdkLocalEndpoints(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    ULONG64 listeners = 0;
    const KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&Adapter->NdkListenerLock);
    for (PLIST_ENTRY link = Adapter->NdkListeners.Flink; link != &Adapter->NdkListeners; link = link->Flink)
        listeners++;
    KeReleaseSpinLock(&Adapter->NdkListenerLock, oldIrql);
    const ULONG64 entries = 2 * listeners;
    const ULONG required =
        _RequiredLength(NDIS_NDK_LOCAL_ENDPOINTS_HEAD_SIZE, sizeof(NDIS_NDK_LOCAL_ENDPOINT_ENTRY), entries);
    const ULONG64 recordSize =
        NDIS_NDK_LOCAL_ENDPOINTS_HEAD_SIZE + ULONG64{sizeof(NDIS_NDK_LOCAL_ENDPOINT_ENTRY)} * entries;
    if (!_EnumerationFits(Request, NDIS_NDK_LOCAL_ENDPOINTS_REVISION_1, recordSize, required))
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    const ULONG capacity = (required - NDIS_NDK_LOCAL_ENDPOINTS_HEAD_SIZE) / sizeof(NDIS_NDK_LOCAL_ENDPOINT_ENTRY);
    RtlZeroMemory(query.InformationBuffer, required);
    _SnapshotNdkLocalEndpoints(Adapter, (PNDIS_NDK_LOCAL_ENDPOINTS)query.InformationBuffer,
                               entries < capacity ? (ULONG)entries : capacity);
    query.BytesWritten = required;
    query.BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}
