// The proxy control codes of the NetworkDirect device: binding further handles to an
// application, parking and completing overlapped requests in its three cancel-safe
// queues, and fetching callback records.
#pragma once

#include <wdm.h>

#include "rdma/cl_status.h"
#include "uverbs/ib_file.h"

struct NicCtx;

// The 32-byte overlapped-request record (little-endian).
inline constexpr ULONG NDI_OVP_REQ_SIZE = 32;
typedef struct _ndi_ovp_req {
    ULONG64 object;
    ULONG64 ovp;
    ULONG status;
    ULONG type;  // 0 CM, 1 CQ, 2 VERBS
    ULONG complete_at_once;
    ULONG complete_parked;
} ndi_ovp_req;
static_assert(sizeof(ndi_ovp_req) == NDI_OVP_REQ_SIZE);

cl_status_t proxy_ioctl(PIRP Irp, NicCtx* Adapter);
cl_status_t proxy_bind_file(PIRP Irp, NicCtx* Adapter);
cl_status_t proxy_queue_async_irp(PIRP Irp);
NTSTATUS ndi_irp_queues_init(hca_context* context);
// Completes up to `count` parked IRPs matching the key (-1: all); the count left.
LONG ndi_irp_compl_cb(ndi_irp_queue* queue, const ndi_ovp_req* key, NTSTATUS status, LONG count);
void ndi_irp_queues_flush(hca_context* context);
void dump_pending_io_completions(hca_context* context);
