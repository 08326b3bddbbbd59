// What a miniport hands back to NDIS about an adapter: status indications and the
// completion of sent net buffer lists. Both are kept for the tests to take.

#include "host.h"

using namespace g7;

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
    const auto* bytes = static_cast<const uint8_t*>(s.StatusBuffer);
    if (s.StatusBufferSize != 0) record.buffer.assign(bytes, bytes + s.StatusBufferSize);
    std::lock_guard<std::mutex> lk(NdisLock());
    a->status_indications.push_back(std::move(record));
}

VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferList,
                                     ULONG SendCompleteFlags)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisMSendNetBufferListsComplete");
    NdisAdapter* a = NdisAdapterFromHandle(MiniportAdapterHandle, "NdisMSendNetBufferListsComplete");
    KIRQL irql = KeGetCurrentIrql();
    bool flagged = (SendCompleteFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) != 0;
    if (flagged != (irql == DISPATCH_LEVEL))
        BugCheck(kDriverVerifierDetectedViolation,
                 "NdisMSendNetBufferListsComplete: the DISPATCH_LEVEL flag is %s at %s", flagged ? "set" : "clear",
                 IrqlName(irql));
    if (NetBufferList == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "NdisMSendNetBufferListsComplete: no net buffer list");
    std::vector<PNET_BUFFER_LIST> chain;
    for (PNET_BUFFER_LIST nbl = NetBufferList; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        // No adapter has a million sends outstanding: a chain that long runs in a circle.
        if (chain.size() > (1u << 20))
            BugCheck(kDriverVerifierDetectedViolation, "NdisMSendNetBufferListsComplete: the chain loops");
        chain.push_back(nbl);
    }
    std::lock_guard<std::mutex> lk(NdisLock());
    a->send_completions.insert(a->send_completions.end(), chain.begin(), chain.end());
}

namespace g7 {

std::vector<NdisStatusRecord> NdisTakeStatusIndications(NdisAdapter* adapter)
{
    AdapterOrMisuse(adapter, "NdisTakeStatusIndications");
    std::lock_guard<std::mutex> lk(NdisLock());
    std::vector<NdisStatusRecord> taken;
    taken.swap(adapter->status_indications);
    return taken;
}

std::vector<PNET_BUFFER_LIST> NdisTakeSendCompletions(NdisAdapter* adapter)
{
    AdapterOrMisuse(adapter, "NdisTakeSendCompletions");
    std::lock_guard<std::mutex> lk(NdisLock());
    std::vector<PNET_BUFFER_LIST> taken;
    taken.swap(adapter->send_completions);
    return taken;
}

}  // namespace g7
