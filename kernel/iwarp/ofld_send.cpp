// Sending a message buffer to the adapter.
#include "nic/trace_log.h"

#include "iwarp/ofld_send.h"

#include <string.h>

#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/skb.h"

namespace {

constexpr ULONG kPacketTag = RDMA_TAG("pctx");

// A context whose send failed goes where its completion would have sent it.
void _Release(NicCtx* adapter, pkt_ctx* ctx)
{
    if (ctx->Completion != NULL)
        ctx->Completion(adapter, ctx);
    else
        ExFreePool(ctx);
}

}  // namespace

int xriw_ofld_send(xriw_rdev* rdev, skb* buf, pkt_ctx* spare, pkt_ctx_completion completion)
{
    NicCtx* adapter = rdev->lli.adapter;
    const IWARP_MODE_OPS* ops = adapter->IwarpModeOps;
    const ULONG length = buf->len;
    pkt_ctx* ctx = spare;
    if (ctx == NULL) {
        ctx = (pkt_ctx*)rdma_zalloc(PKT_CTX_HEADER_SIZE + length, kPacketTag);
        if (ctx == NULL) {
            ops->free_skb(adapter, buf);
            return -RDMA_ENOMEM;
        }
    }
    ctx->Completion = completion;
    // A context of this call's own ends with the message: it has no chain link.
    if (completion != NULL && spare != NULL) ctx->ChainNext = spare;
    ctx->ControlQueue = buf->queue & 1;
    ctx->DataLength = length;
    ctx->Data = ctx->Inline;
    memcpy(ctx->Inline, buf->data, length);
    ops->free_skb(adapter, buf);

    // A failed adapter would answer nothing: the caller learns it at once.
    if ((InterlockedCompareExchange(&rdev->flags, 0, 0) & (XRIW_RDEV_STOPPED | XRIW_RDEV_FAILED)) != 0) {
        _Release(adapter, ctx);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s - device in error state - dropping", __func__);
        return -RDMA_EIO;
    }
    int rc = ops->ofld_send(rdev->lli.port, ctx);
    if (rc < 0) {
        _Release(adapter, ctx);
        return rc;
    }
    return 0;
}
