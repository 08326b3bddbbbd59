// Bus attachment of a physical-function adapter.
#include "nic/bus_attach.h"

NTSTATUS G7Nic_SetupVbdAccess(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(bus attachment: attach, version check, queries and callback registration)
    return STATUS_NOT_IMPLEMENTED;
}

void G7Nic_RegisterUldCallbacks(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(bus attachment: commands 67 and 68 with the doorbell and RDMA control callbacks)
}
