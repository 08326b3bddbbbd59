// OID request handlers. Of the OID table only the device power requests are served so
// far; every other request is answered as an OID outside the served set, never with
// made-up values.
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

// OID_PNP_SET_POWER: the transition itself.
NDIS_STATUS _OidSetPower(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    set.BytesRead = sizeof(ULONG);
    if (set.InformationBufferLength != sizeof(ULONG)) {
        set.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    set.BytesNeeded = 0;
    ULONG state = *static_cast<const ULONG*>(set.InformationBuffer);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_PNP_SET_POWER %u\n",
             G7Nic_AdapterNumber(Adapter), state);
    if (state == NdisDeviceStateD0) {
        if (!NT_SUCCESS(G7Nic_PowerUp(Adapter))) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] Nic Power up failed\n", G7Nic_AdapterNumber(Adapter));
            return NDIS_STATUS_NOT_ACCEPTED;
        }
        G7Nic_VmqPowerUp(Adapter);
        return NDIS_STATUS_SUCCESS;
    }
    if (state == NdisDeviceStateD3) {
        G7Nic_VmqPowerDown(Adapter);
        G7Nic_PowerDown(Adapter);
        InterlockedExchange(&Adapter->MiniportState, G7NIC_MP_STATE_D3);
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_NOT_SUPPORTED;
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

NDIS_STATUS G7Nic_OidSetInfo(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    if (set.Oid == OID_PNP_SET_POWER) return _OidSetPower(Adapter, Request);
    // TODO(OID requests: the rest of the set table)
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] unsupported OID %#x\n", G7Nic_AdapterNumber(Adapter),
             set.Oid);
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_OidRequest(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    Request->DATA.METHOD_INFORMATION.BytesWritten = 0;
    Request->DATA.METHOD_INFORMATION.BytesNeeded = 0;
    // TODO(OID requests: the method OIDs)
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
