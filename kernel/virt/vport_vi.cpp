// The VI of a vPort.
#include "virt/vport_vi.h"

USHORT G7Nic_GetVPortViId(NicCtx* Adapter, ULONG VPortIndex)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(VPortIndex);
    // TODO(virtualization: the VI id of the vPort record; no vPort has a VI of its own
    // until vPorts exist)
    return 0;
}
