// State dumps of the iWARP device for the control device's and the NetworkDirect
// device's IOCTLs: endpoints, QPs, memory-registration tags and resource statistics,
// as packed little-endian records in the IRP's system buffer. Endpoint records carry,
// where a kernel address of the endpoint and of its connection-manager identifier
// would be, a value that names each for as long as it lives and tells nothing of its
// address.
#pragma once

#include <wdm.h>

struct NicCtx;

// Record sizes.
inline constexpr ULONG XRIW_DUMP_EP_SIZE = 114;
inline constexpr ULONG XRIW_DUMP_QP_SIZE = 98;
inline constexpr ULONG XRIW_DUMP_STAG_SIZE = 4;
inline constexpr ULONG XRIW_DUMP_STATS_SIZE = 256;

// Each: the records while they fit in the output length, *BytesReturned the bytes
// written and STATUS_SUCCESS when all fit; else the size needed as a u32 (4 bytes,
// STATUS_BUFFER_OVERFLOW), or STATUS_BUFFER_TOO_SMALL below 4 bytes; STATUS_NOT_SUPPORTED
// for an adapter without an iWARP device. PASSIVE_LEVEL or DISPATCH_LEVEL.
NTSTATUS xriw_ioctl_dump_eps(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned);
NTSTATUS xriw_ioctl_dump_qps(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned);
NTSTATUS xriw_ioctl_dump_stags(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned);
NTSTATUS xriw_ioctl_get_stats(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned);
// The 256-byte statistics record.
void xriw_fill_stats(struct _xriw_dev* Dev, UCHAR* Record);
