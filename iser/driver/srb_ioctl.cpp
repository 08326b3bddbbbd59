// The private SRB I/O control interface.
//
// TODO(private SRB I/O control interface): the signature check and the control codes
// (sessions, LUNs, TCP tuning values). Until then every request is refused.
#include "driver/srb_ioctl.h"

void qviSpPrivateIoctl(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb)
{
    UNREFERENCED_PARAMETER(extension);
    srb->SrbStatus = srb->DataTransferLength < sizeof(SRB_IO_CONTROL) ? SRB_STATUS_ERROR : SRB_STATUS_INVALID_REQUEST;
}
