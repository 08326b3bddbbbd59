// The iWARP device's control-device dumps.
#include "iwarp/ioctl_dump.h"


namespace {

// What every dump answers while the adapter has no iWARP device, and, until the dumps
// walk the device's tables, with one.
// TODO(iWARP device: the stag, statistics, QP and endpoint records under the device's
// lock once devices exist; no adapter has one yet)
NTSTATUS _NoDevice(NicCtx* Adapter, PULONG BytesReturned)
{
    UNREFERENCED_PARAMETER(Adapter);
    *BytesReturned = 0;
    return STATUS_NOT_SUPPORTED;
}

}  // namespace

NTSTATUS xriw_ioctl_dump_stags(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    UNREFERENCED_PARAMETER(Irp);
    return _NoDevice(Adapter, BytesReturned);
}

NTSTATUS xriw_ioctl_get_stats(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    UNREFERENCED_PARAMETER(Irp);
    return _NoDevice(Adapter, BytesReturned);
}

NTSTATUS xriw_ioctl_dump_qps(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    UNREFERENCED_PARAMETER(Irp);
    return _NoDevice(Adapter, BytesReturned);
}

NTSTATUS xriw_ioctl_dump_eps(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    UNREFERENCED_PARAMETER(Irp);
    return _NoDevice(Adapter, BytesReturned);
}
