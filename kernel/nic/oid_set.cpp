// OID set and method requests.
#include "nic/oid.h"

#include "nic/adapter.h"
#include "nic/teardown.h"
#include "nic/trace_log.h"
#include "virt/vmq.h"

namespace {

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
