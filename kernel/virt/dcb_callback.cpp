// Firmware DCB messages that the bus hands the adapter.
#include "virt/dcb_callback.h"

NTSTATUS G7NIC_DcbCallBackHandler(NicCtx* Adapter, PVOID Message)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Message);
    // TODO(DCB: take the firmware message and run the DCB state machine)
    return STATUS_NOT_IMPLEMENTED;
}
