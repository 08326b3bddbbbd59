// OID requests. No adapter initialises yet, so NDIS sends none; a request that came
// would be refused rather than answered with made-up values.
#include "nic/oid.h"

NDIS_STATUS G7Nic_MpOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(OidRequest);
    // TODO(OID requests: state check and dispatch by request type)
    return NDIS_STATUS_FAILURE;
}

NDIS_STATUS G7Nic_MpDirectOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(OidRequest);
    // TODO(OID requests: direct queries)
    return NDIS_STATUS_FAILURE;
}

NDIS_STATUS G7Nic_MpSynchronousOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(OidRequest);
    // TODO(OID requests: synchronous method requests)
    return NDIS_STATUS_FAILURE;
}
