// The VI of a vPort and the vPort fields the iWARP provider's lower layer reads. NDIS
// does not delete a VPort while its queues or connections use it, so the record is
// read without the switch's lock.
#include "virt/vport_vi.h"

#include "nic/adapter.h"
#include "virt/vport.h"
#include "virt/vswitch.h"

namespace {

G7NIC_VPORT_CTX* _Existing(NicCtx* Adapter, ULONG VPortIndex)
{
    return G7Nic_VPortExists(Adapter, VPortIndex) ? Adapter->VSwitch->VPorts[VPortIndex] : NULL;
}

}  // namespace

USHORT G7Nic_GetVPortViId(NicCtx* Adapter, ULONG VPortIndex)
{
    G7NIC_VPORT_CTX* vport = _Existing(Adapter, VPortIndex);
    return vport != NULL ? (USHORT)vport->ViId : 0;
}

BOOLEAN G7Nic_VPortExists(NicCtx* Adapter, ULONG VPortIndex)
{
    return Adapter->IsVSwitch && Adapter->VSwitch != NULL && VPortIndex < G7NIC_MAX_VPORTS &&
           Adapter->VSwitch->VPorts[VPortIndex] != NULL;
}

USHORT G7Nic_GetVPortVlanId(NicCtx* Adapter, ULONG VPortIndex)
{
    G7NIC_VPORT_CTX* vport = _Existing(Adapter, VPortIndex);
    return vport != NULL ? vport->Params.NdkVlanId : 0;
}

BOOLEAN G7Nic_GetVPortVfVlanId(NicCtx* Adapter, ULONG VPortIndex, USHORT* VlanId)
{
    G7NIC_VPORT_CTX* vport = _Existing(Adapter, VPortIndex);
    if (vport == NULL || vport->pVF == NULL || vport->pVF->VfId >= G7NIC_MAX_VFS) return FALSE;
    *VlanId = Adapter->VSwitch->VfVlanIds[vport->pVF->VfId];
    return TRUE;
}

ULONG G7Nic_GetVPortSmtIdx(NicCtx* Adapter, ULONG VPortIndex)
{
    G7NIC_VPORT_CTX* vport = _Existing(Adapter, VPortIndex);
    return vport != NULL ? vport->SmacIdx : 0;
}

ULONG G7Nic_GetVPortIfIndex(NicCtx* Adapter, ULONG VPortIndex)
{
    G7NIC_VPORT_CTX* vport = _Existing(Adapter, VPortIndex);
    return vport != NULL ? vport->Params.NdkNetIfIndex : 0;
}

USHORT G7Nic_GetVPortCtxViId(G7NIC_VPORT_CTX* VPort) { return VPort != NULL ? (USHORT)VPort->ViId : 0; }

void G7Nic_SetVPortCtxSmtIdx(G7NIC_VPORT_CTX* VPort, ULONG SmtIndex)
{
    if (VPort != NULL) VPort->SmacIdx = SmtIndex;
}
