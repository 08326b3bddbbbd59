// What a miniport tells NDIS about an adapter: status indications, kept for the tests
// to take. Send completions are with the sends (send_host.cpp).

#include "host.h"

using namespace g7;

// Checks a miniport's status indication and stores a copy on its adapter, from which a test later
// takes the stored records in one go. A malformed indication ends in a bug check before anything
// is recorded. The adapter's list is the state both functions share, and both touch it under the
// NDIS lock.
VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle, PNDIS_STATUS_INDICATION StatusIndication)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisMIndicateStatusEx");
    NdisAdapter* a = NdisAdapterFromHandle(MiniportAdapterHandle, "NdisMIndicateStatusEx");
    if (StatusIndication == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "NdisMIndicateStatusEx: no status indication");
    const NDIS_STATUS_INDICATION& s = *StatusIndication;
    if (!NdisHeaderValid(s.Header, NDIS_OBJECT_TYPE_STATUS_INDICATION, {NDIS_SIZEOF_STATUS_INDICATION_REVISION_1}))
        BugCheck(kDriverVerifierDetectedViolation,
                 "NdisMIndicateStatusEx: bad status indication header (type 0x%02X, revision %u, size %u)",
                 s.Header.Type, s.Header.Revision, s.Header.Size);
    // The indication must name the same adapter twice, as the call's handle and as its source.
    if (s.SourceHandle != MiniportAdapterHandle)
        BugCheck(kDriverVerifierDetectedViolation,
                 "NdisMIndicateStatusEx: source handle %p is not the adapter handle %p", s.SourceHandle,
                 MiniportAdapterHandle);
    if (s.StatusBufferSize != 0 && s.StatusBuffer == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "NdisMIndicateStatusEx: %u-byte status buffer at NULL",
                 s.StatusBufferSize);

    NdisStatusRecord record;
    record.code = s.StatusCode;
    record.port = s.PortNumber;
    record.request_id = s.RequestId;
    const auto* bytes = static_cast<const uint8_t*>(s.StatusBuffer);
    // The bytes are copied because the buffer belongs to the caller. An empty buffer may be NULL
    // and leaves the record's buffer empty.
    if (s.StatusBufferSize != 0) record.buffer.assign(bytes, bytes + s.StatusBufferSize);
    std::lock_guard<std::mutex> lk(NdisLock());
    a->status_indications.push_back(std::move(record));
}

namespace g7 {

// Swapping with an empty vector hands over the records and clears the adapter's list in one step,
// so a second call returns only what arrived in between.
std::vector<NdisStatusRecord> NdisTakeStatusIndications(NdisAdapter* adapter)
{
    AdapterOrMisuse(adapter, "NdisTakeStatusIndications");
    std::lock_guard<std::mutex> lk(NdisLock());
    std::vector<NdisStatusRecord> taken;
    taken.swap(adapter->status_indications);
    return taken;
}

}  // namespace g7
