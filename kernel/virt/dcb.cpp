// DCB and QoS of the adapter.
#include "virt/dcb.h"

NTSTATUS G7NIC_InitializeDcbQOSConfig(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(DCB: the three 192-byte parameter sets and the DCB state)
    return STATUS_NOT_IMPLEMENTED;
}

void G7NIC_FreeDcbQOSConfig(NicCtx* Adapter)
{
    // No parameter set is ever allocated yet, so there is none to free.
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(DCB: reset the state and free the parameter sets)
}

void G7NIC_DcbStateInit(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(DCB: DCB data and the transmit queues' priorities)
}

void G7NIC_DcbStateDeInit(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(DCB: reset the DCB data and the transmit queues' priorities)
}

NDIS_STATUS G7NIC_SetDCBQosParameters(NicCtx* Adapter, struct _NDIS_QOS_PARAMETERS* Parameters, PULONG Length,
                                      UCHAR Selector)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Parameters);
    UNREFERENCED_PARAMETER(Selector);
    *Length = 0;
    // TODO(DCB: validate, store and program the local parameter set)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS G7NIC_GetDCBQosParameters(NicCtx* Adapter, PVOID Buffer, PULONG Length, UCHAR Selector)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Buffer);
    UNREFERENCED_PARAMETER(Selector);
    *Length = 0;
    // TODO(DCB: the operational and remote parameter sets)
    return NDIS_STATUS_NOT_SUPPORTED;
}
