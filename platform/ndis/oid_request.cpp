// OID requests: delivery to the miniport's OID handlers and their completion.

#include <cstring>

#include "g7/ndis_oid.h"
#include "host.h"

namespace g7 {

namespace {

NdisAdapter* InitialisedOrMisuse(NdisAdapter* adapter, const char* call)
{
    NdisAdapterRunState state = NdisAdapterStateOf(adapter);
    if (state != NdisAdapterRunState::Paused && state != NdisAdapterRunState::Running)
        BugCheck(kPlatformMisuse, "%s: NDIS sends OID requests only to an initialised adapter (%p)", call,
                 static_cast<void*>(adapter));
    return adapter;
}

void FillRequest(NDIS_OID_REQUEST* r, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer)
{
    memset(r, 0, sizeof(*r));
    r->Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    r->Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    r->Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    r->RequestType = type;
    r->PortNumber = NDIS_DEFAULT_PORT_NUMBER;
    r->RequestId = r;
    PVOID data = buffer != nullptr && !buffer->empty() ? buffer->data() : nullptr;
    UINT length = buffer != nullptr ? static_cast<UINT>(buffer->size()) : 0;
    if (type == NdisRequestMethod) {
        r->DATA.METHOD_INFORMATION.Oid = oid;
        r->DATA.METHOD_INFORMATION.InformationBuffer = data;
        r->DATA.METHOD_INFORMATION.InputBufferLength = length;
        r->DATA.METHOD_INFORMATION.OutputBufferLength = length;
    } else if (type == NdisRequestSetInformation) {
        r->DATA.SET_INFORMATION.Oid = oid;
        r->DATA.SET_INFORMATION.InformationBuffer = data;
        r->DATA.SET_INFORMATION.InformationBufferLength = length;
    } else {
        r->DATA.QUERY_INFORMATION.Oid = oid;
        r->DATA.QUERY_INFORMATION.InformationBuffer = data;
        r->DATA.QUERY_INFORMATION.InformationBufferLength = length;
    }
}

NdisOidResult ResultOf(const NDIS_OID_REQUEST& r, NDIS_STATUS status)
{
    NdisOidResult result;
    result.status = status;
    if (r.RequestType == NdisRequestMethod) {
        result.bytes_written = r.DATA.METHOD_INFORMATION.BytesWritten;
        result.bytes_read = r.DATA.METHOD_INFORMATION.BytesRead;
        result.bytes_needed = r.DATA.METHOD_INFORMATION.BytesNeeded;
    } else if (r.RequestType == NdisRequestSetInformation) {
        result.bytes_read = r.DATA.SET_INFORMATION.BytesRead;
        result.bytes_needed = r.DATA.SET_INFORMATION.BytesNeeded;
    } else {
        result.bytes_written = r.DATA.QUERY_INFORMATION.BytesWritten;
        result.bytes_needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
    }
    return result;
}

NdisOidResult Deliver(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer,
                      bool direct)
{
    const char* call = direct ? "NdisDirectOidRequest" : "NdisOidRequest";
    InitialisedOrMisuse(adapter, call);
    CheckIrqlAtMost(PASSIVE_LEVEL, call);
    MINIPORT_OID_REQUEST_HANDLER handler = nullptr;
    NDIS_HANDLE context = NdisAdapterContext(adapter);
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        handler = direct ? adapter->driver->characteristics.DirectOidRequestHandler
                         : adapter->driver->characteristics.OidRequestHandler;
    }
    if (handler == nullptr) BugCheck(kPlatformMisuse, "%s: the miniport registered no handler for it", call);
    // A pending request keeps its record until NdisMOidRequestComplete frees it.
    auto* request = new NDIS_OID_REQUEST;
    FillRequest(request, type, oid, buffer);
    NDIS_STATUS status;
    {
        NdisHandlerScope scope(adapter, direct ? "MiniportDirectOidRequest" : "MiniportOidRequest");
        status = handler(context, request);
    }
    NdisOidResult result = ResultOf(*request, status);
    if (status != NDIS_STATUS_PENDING) delete request;
    return result;
}

}  // namespace

NdisOidResult NdisOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<uint8_t>* buffer)
{
    return Deliver(adapter, type, oid, buffer, false);
}

NdisOidResult NdisDirectOidRequest(NdisAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                   std::vector<uint8_t>* buffer)
{
    return Deliver(adapter, type, oid, buffer, true);
}

NDIS_STATUS NdisSetDevicePower(NdisAdapter* adapter, NDIS_DEVICE_POWER_STATE state)
{
    // NDIS pauses a miniport before any power transition and restarts it after D0.
    if (NdisAdapterStateOf(adapter) != NdisAdapterRunState::Paused)
        BugCheck(kPlatformMisuse, "NdisSetDevicePower: adapter %p is not paused", static_cast<void*>(adapter));
    std::vector<uint8_t> value(sizeof(ULONG));
    ULONG raw = static_cast<ULONG>(state);
    if (state != NdisDeviceStateD0) {
        memcpy(value.data(), &raw, sizeof(raw));
        NdisOidResult query = NdisOidRequest(adapter, NdisRequestQueryInformation, OID_PNP_QUERY_POWER, &value);
        if (query.status != NDIS_STATUS_SUCCESS) return query.status;
    }
    memcpy(value.data(), &raw, sizeof(raw));
    return NdisOidRequest(adapter, NdisRequestSetInformation, OID_PNP_SET_POWER, &value).status;
}

std::vector<NdisOidCompletion> NdisTakeOidCompletions(NdisAdapter* adapter)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    std::vector<NdisOidCompletion> out;
    for (const auto& [oid, status] : adapter->oid_completions) out.push_back({oid, status});
    adapter->oid_completions.clear();
    return out;
}

}  // namespace g7

using namespace g7;

VOID NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "NdisMOidRequestComplete");
    NdisAdapter* a = NdisAdapterFromHandle(MiniportAdapterHandle, "NdisMOidRequestComplete");
    if (OidRequest == nullptr || OidRequest->RequestId != OidRequest)
        BugCheck(kPlatformMisuse, "NdisMOidRequestComplete: %p is not a pending request of this NDIS",
                 static_cast<void*>(OidRequest));
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        a->oid_completions.emplace_back(OidRequest->DATA.QUERY_INFORMATION.Oid, Status);
    }
    delete OidRequest;
}
