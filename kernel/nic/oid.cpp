// OID query requests: the query table and the direct path.
#include "nic/oid.h"

#include "nic/adapter.h"
#include "nic/teardown.h"
#include "nic/trace_log.h"
#include "virt/vmq.h"

namespace {

// OID_PNP_QUERY_POWER: NDIS asks whether the adapter can go to the state; D0 and D3
// are the two the adapter knows.
NDIS_STATUS _OidQueryPower(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    if (query.InformationBufferLength < sizeof(ULONG)) {
        query.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    ULONG state = *static_cast<const ULONG*>(query.InformationBuffer);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Get OID_PNP_QUERY_POWER %u\n",
             G7Nic_AdapterNumber(Adapter), state);
    query.BytesWritten = 0;
    query.BytesNeeded = 0;
    if (state != NdisDeviceStateD0 && state != NdisDeviceStateD3) return NDIS_STATUS_NOT_SUPPORTED;
    InterlockedExchange(&Adapter->MiniportState, G7NIC_MP_STATE_POWER_QUERY);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS G7Nic_OidQueryInfo(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    if (query.Oid == OID_PNP_QUERY_POWER) return _OidQueryPower(Adapter, Request);
    // TODO(OID requests: the rest of the query table)
    query.BytesWritten = 0;
    query.BytesNeeded = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_DirectOidQueryInfo(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    Request->DATA.QUERY_INFORMATION.BytesWritten = 0;
    Request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
    // TODO(OID requests: OID_NDK_STATISTICS)
    return NDIS_STATUS_NOT_SUPPORTED;
}
