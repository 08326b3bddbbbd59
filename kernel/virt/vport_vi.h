// The VI of a vPort and what the iWARP provider's lower layer reads of a vPort record:
// the queues of a vPort name its VI in their firmware commands, and its connections
// take their VLAN, SMT index and interface from it.
#pragma once

#include <wdm.h>

struct NicCtx;
typedef struct _G7NIC_VPORT_CTX G7NIC_VPORT_CTX;

// The VI id of the adapter's vPort VPortIndex, or 0 when the vPort has none.
USHORT G7Nic_GetVPortViId(NicCtx* Adapter, ULONG VPortIndex);
// Whether the adapter runs VPorts and VPort VPortIndex (at most 63) exists.
BOOLEAN G7Nic_VPortExists(NicCtx* Adapter, ULONG VPortIndex);
// The VLAN id of an existing VPort (0: none).
USHORT G7Nic_GetVPortVlanId(NicCtx* Adapter, ULONG VPortIndex);
// The VLAN id of the virtual function attached to an existing VPort: FALSE when none
// is attached.
BOOLEAN G7Nic_GetVPortVfVlanId(NicCtx* Adapter, ULONG VPortIndex, USHORT* VlanId);
// The SMT index and the NDIS interface index of an existing VPort.
ULONG G7Nic_GetVPortSmtIdx(NicCtx* Adapter, ULONG VPortIndex);
ULONG G7Nic_GetVPortIfIndex(NicCtx* Adapter, ULONG VPortIndex);
// The VI id of a vPort record (0: it has none), and where a VI filter's SMT index goes.
USHORT G7Nic_GetVPortCtxViId(G7NIC_VPORT_CTX* VPort);
void G7Nic_SetVPortCtxSmtIdx(G7NIC_VPORT_CTX* VPort, ULONG SmtIndex);
