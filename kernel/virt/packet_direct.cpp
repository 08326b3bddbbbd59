// PacketDirect.
#include "virt/packet_direct.h"

NTSTATUS G7Nic_PDIndicateCapabilities(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(PacketDirect: the capability indication)
    return STATUS_NOT_IMPLEMENTED;
}

NDIS_STATUS G7Nic_PDOpenProvider(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(PacketDirect: opening the provider)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7Nic_PDCloseProvider(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(PacketDirect: closing the provider)
    return NDIS_STATUS_NOT_SUPPORTED;
}

ULONG G7PD_VPortQueueCounters(NicCtx* Adapter, ULONG VPortId, BOOLEAN Receive, G7PD_QUEUE_COUNTERS* Out,
                              ULONG Capacity, BOOLEAN Clear)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(VPortId);
    UNREFERENCED_PARAMETER(Receive);
    UNREFERENCED_PARAMETER(Out);
    UNREFERENCED_PARAMETER(Capacity);
    UNREFERENCED_PARAMETER(Clear);
    // TODO(PacketDirect: copy the provider's queue ids and counters)
    return 0;
}
