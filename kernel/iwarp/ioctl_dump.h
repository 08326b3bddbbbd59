// The iWARP device's answers to the control device's RDMA dumps: its memory-registration
// tags, its resource statistics, its QP and endpoint records. Each writes into the IRP's
// system buffer up to the output length of the current stack location and sets
// *BytesReturned. A buffer too small for all records: at least 4 bytes get the needed
// size in their first u32 (STATUS_BUFFER_OVERFLOW, 4 returned), fewer get
// STATUS_BUFFER_TOO_SMALL. An adapter without an iWARP device: STATUS_NOT_SUPPORTED.
#pragma once

#include <wdm.h>

struct NicCtx;

NTSTATUS xriw_ioctl_dump_stags(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned);
NTSTATUS xriw_ioctl_get_stats(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned);
NTSTATUS xriw_ioctl_dump_qps(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned);
NTSTATUS xriw_ioctl_dump_eps(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned);
