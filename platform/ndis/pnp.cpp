// Network PnP events a miniport raises (NDK enabled or disabled and the like), kept for
// the tests to take.

#include "g7/faults.h"
#include "../ndk/ndk.h"
#include "host.h"

using namespace g7;

// Validates a miniport's event notification, copies it into a record on the adapter's pnp_events,
// and tells NDK when the event is a disable. Validation comes first, so a malformed notification
// stops the machine before a failure can be injected or a record queued. NdisTakeNetPnPEvents
// empties that queue, and both functions touch it under the NDIS lock.
NDIS_STATUS NdisMNetPnPEvent(NDIS_HANDLE MiniportAdapterHandle, PNET_PNP_EVENT_NOTIFICATION NetPnPEventNotification)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMNetPnPEvent");
    NdisAdapter* a = NdisAdapterFromHandle(MiniportAdapterHandle, "NdisMNetPnPEvent");
    if (NetPnPEventNotification == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "NdisMNetPnPEvent: no notification");
    const NET_PNP_EVENT_NOTIFICATION& n = *NetPnPEventNotification;
    if (!NdisHeaderValid(n.Header, NDIS_OBJECT_TYPE_DEFAULT,
                         {NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_1,
                          NDIS_SIZEOF_NET_PNP_EVENT_NOTIFICATION_REVISION_2}))
        BugCheck(kDriverVerifierDetectedViolation,
                 "NdisMNetPnPEvent: bad notification header (type 0x%02X, revision %u, size %u)", n.Header.Type,
                 n.Header.Revision, n.Header.Size);
    const NET_PNP_EVENT& e = n.NetPnPEvent;
    if (e.BufferLength != 0 && e.Buffer == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "NdisMNetPnPEvent: %u-byte event buffer at NULL", e.BufferLength);
    // The cast turns a negative event code into a very large one, so this single comparison
    // rejects both ends of the range.
    if (static_cast<ULONG>(e.NetEvent) >= static_cast<ULONG>(NetEventMaximum))
        BugCheck(kDriverVerifierDetectedViolation, "NdisMNetPnPEvent: event code %u is none NDIS knows",
                 static_cast<ULONG>(e.NetEvent));

    NTSTATUS injected = NDIS_STATUS_RESOURCES;
    // An injected failure leaves no trace: nothing is queued, and NDK is not told even of a
    // disable.
    if (ShouldFail("NdisMNetPnPEvent", &injected)) return injected;

    NdisNetPnPEventRecord record;
    record.revision = n.Header.Revision;
    record.port = n.PortNumber;
    record.event = e.NetEvent;
    record.buffer_length = e.BufferLength;
    const auto* bytes = static_cast<const uint8_t*>(e.Buffer);
    // The bytes are copied, so the record does not depend on the miniport's buffer after the call.
    if (e.BufferLength != 0) record.buffer.assign(bytes, bytes + e.BufferLength);
    // Revision 1 has no switch fields; whatever follows it is not the caller's to name.
    if (n.Header.Revision >= NET_PNP_EVENT_NOTIFICATION_REVISION_2) {
        record.switch_id = n.SwitchId;
        record.vport_id = n.VPortId;
    }
    // Read under the lock but used after it is released, so that NdkReportDisabled runs without
    // the NDIS lock.
    NET_IFINDEX if_index = 0;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        a->pnp_events.push_back(std::move(record));
        if_index = a->if_index;
    }
    // NDK disabled: its consumers close what they hold on the interface.
    if (e.NetEvent == NetEventNDKDisable) NdkReportDisabled(if_index);
    return NDIS_STATUS_SUCCESS;
}

namespace g7 {

std::vector<NdisNetPnPEventRecord> NdisTakeNetPnPEvents(NdisAdapter* adapter)
{
    AdapterOrMisuse(adapter, "NdisTakeNetPnPEvents");
    std::lock_guard<std::mutex> lk(NdisLock());
    std::vector<NdisNetPnPEventRecord> taken;
    // The swap hands over the events in arrival order and leaves the queue empty, so a second call
    // sees just the newer ones.
    taken.swap(adapter->pnp_events);
    return taken;
}

}  // namespace g7
