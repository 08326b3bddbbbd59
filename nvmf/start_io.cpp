// Start I/O, the stop and restart of the adapter's targets, and the crash-dump
// bring-up of target slot 0.
//
// TODO(start I/O, resets, link loss and power; SCSI translation): WMI and IO_CONTROL
// requests are served; every other request is refused as invalid until the dispatcher
// and the SCSI translation exist.
#include "trace.h"

#include "controller.h"

BOOLEAN NVMeStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb)
{
    auto* extension = static_cast<NvmeDeviceExtension*>(DeviceExtension);
    if (Srb->Function == SRB_FUNCTION_WMI) {
        // WMI requests go to the library when the target they name is ready.
        if (Srb->TargetId >= NVME_MAX_TARGETS || !extension->Targets[Srb->TargetId].Ready) {
            Srb->DataTransferLength = 0;
            Srb->SrbStatus = SRB_STATUS_NO_DEVICE;
            StorPortNotification(RequestComplete, extension, Srb);
            return TRUE;
        }
        NVMeWmiSrb(extension, reinterpret_cast<PSCSI_WMI_REQUEST_BLOCK>(Srb));
        return TRUE;
    }
    if (Srb->Function == SRB_FUNCTION_PNP) {
        // TODO(start I/O, resets, link loss and power): the PnP actions of the adapter;
        // for now a stop or removal ends what the targets hold, so nothing stays with the
        // adapter as it goes.
        auto* pnp = reinterpret_cast<PSCSI_PNP_REQUEST_BLOCK>(Srb);
        if (pnp->PnPAction == StorRemoveDevice || pnp->PnPAction == StorSurpriseRemoval ||
            pnp->PnPAction == StorStopDevice)
            NVMeEndTargetRequests(extension);
        Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        StorPortNotification(RequestComplete, extension, Srb);
        return TRUE;
    }
    if (Srb->Function == SRB_FUNCTION_IO_CONTROL) {
        if (Srb->SrbExtension == NULL) {
            Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            StorPortNotification(RequestComplete, extension, Srb);
            return TRUE;
        }
        NVMeIoControl(extension, Srb);
        return TRUE;
    }
    NVME_TRACE(TRACE_LEVEL_VERBOSE, NVME_TRACE_IO, "SRB function %#x refused: not served yet", Srb->Function);
    Srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    StorPortNotification(RequestComplete, extension, Srb);
    return TRUE;
}

void NVMeStopAdapter(NvmeDeviceExtension* extension)
{
    // TODO(start I/O, resets, link loss and power): stops every target's queues and
    // disables the controllers; here the commands outstanding end, so that no request
    // stays with the adapter as it stops.
    extension->Stopping = 1;
    NVMeEndTargetRequests(extension);
}

BOOLEAN NVMeRestartTargets(NvmeDeviceExtension* extension)
{
    // TODO(start I/O, resets, link loss and power): reconnects every target that was
    // connected at the stop; none can be added yet.
    extension->Stopping = 0;
    return TRUE;
}

BOOLEAN NVMeInitializeCrashDumpTarget(NvmeDeviceExtension* extension)
{
    // TODO(queue connections, fabrics commands, start state machine): slot 0 alone, one
    // queue pair of depth 2, enabled and started from the dump buffer. Until those
    // exist the crash-dump start fails rather than claim a disk it cannot reach.
    NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "crash-dump start of adapter %p is not available",
               static_cast<void*>(extension));
    return FALSE;
}
