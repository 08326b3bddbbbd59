// Completion of the control device's raw transmit frames.
#include "ctl/ioctl_frame.h"

void G7Nic_CompleteIoctlTxFrame(PVOID RequestContext, PSCATTER_GATHER_LIST Sgl, NTSTATUS Status)
{
    UNREFERENCED_PARAMETER(RequestContext);
    UNREFERENCED_PARAMETER(Sgl);
    UNREFERENCED_PARAMETER(Status);
    // TODO(control device: the frame-transmit request that builds the context; return
    // its list, free its MDL, complete its IRP and free it here)
}
