// The VI of a vPort and the vPort fields the iWARP provider's lower layer reads.
#include "virt/vport_vi.h"

#include "nic/adapter.h"
#include "virt/vswitch.h"

USHORT G7Nic_GetVPortViId(NicCtx* Adapter, ULONG VPortIndex)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(VPortIndex);
    // TODO(virtualization: the VI id of the vPort record; no vPort has a VI of its own
    // until vPorts exist)
    return 0;
}

BOOLEAN G7Nic_VPortExists(NicCtx* Adapter, ULONG VPortIndex)
{
    return Adapter->IsVSwitch && Adapter->VSwitch != NULL && VPortIndex < G7NIC_MAX_VPORTS &&
           Adapter->VSwitch->VPorts[VPortIndex] != NULL;
}

// TODO(virtualization: the vPort record's VLAN, attached VF, SMT index and interface
// index; no vPort record exists yet, so nothing reaches these with one)
USHORT G7Nic_GetVPortVlanId(NicCtx* Adapter, ULONG VPortIndex)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(VPortIndex);
    return 0;
}

BOOLEAN G7Nic_GetVPortVfVlanId(NicCtx* Adapter, ULONG VPortIndex, USHORT* VlanId)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(VPortIndex);
    UNREFERENCED_PARAMETER(VlanId);
    return FALSE;
}

ULONG G7Nic_GetVPortSmtIdx(NicCtx* Adapter, ULONG VPortIndex)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(VPortIndex);
    return 0;
}

ULONG G7Nic_GetVPortIfIndex(NicCtx* Adapter, ULONG VPortIndex)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(VPortIndex);
    return 0;
}

USHORT G7Nic_GetVPortCtxViId(G7NIC_VPORT_CTX* VPort)
{
    UNREFERENCED_PARAMETER(VPort);
    return 0;
}

void G7Nic_SetVPortCtxSmtIdx(G7NIC_VPORT_CTX* VPort, ULONG SmtIndex)
{
    UNREFERENCED_PARAMETER(VPort);
    UNREFERENCED_PARAMETER(SmtIndex);
}
