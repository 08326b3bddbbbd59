// The iWARP provider's receive entry: each message of the adapter's RDMA ingress queues
// is copied into a message buffer and handled at once or queued for the connection
// manager.
#include "nic/trace_log.h"

#include "iwarp/rx_handler.h"

#include <string.h>

#include <g7_formats.h>

#include "iwarp/cm/handlers.h"
#include "iwarp/cm/work_list.h"
#include "iwarp/device.h"
#include "iwarp/events.h"
#include "iwarp/l2t.h"
#include "nic/adapter.h"
#include "nic/cpl.h"
#include "nic/mode_ops.h"
#include "nic/receive.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/skb.h"

#ifdef G7_TEST_SEAMS
#include "iwarp/rx_handler_seams.h"

int (*xriw_uld_rx_handlerTestHook)(xriw_uld_context* Context, const UCHAR* Entry, NicRxBufList* BufList) = NULL;
#endif

namespace {

constexpr const char* kDevName = "xriw";
constexpr ULONG kInlineTag = RDMA_TAG("dv10");
constexpr ULONG kRxPktTag = RDMA_TAG("vd09");
constexpr ULONG kCutTag = RDMA_TAG("vd08");
constexpr ULONG kWholeTag = RDMA_TAG("vd11");

constexpr ULONG kInlineBufferSize = 256;
constexpr ULONG kInlineLength = 40;       // the message bytes a response entry holds
constexpr ULONG kRxPktHeaderCopy = 32;    // of the descriptor, in front of an RX_PKT's frame
constexpr ULONG kLongMessage = 512;       // a longer message is cut ...
constexpr ULONG kLongMessageKept = 128;   // ... to this many bytes
constexpr UCHAR kFw4WrappedCpl = 4;       // FW4_MSG byte 9: a CPL follows the FW4 header

enum class Route { Queue, QueueUnlessShuttingDown, Now, None };

Route _RouteOf(UCHAR opcode)
{
    switch (opcode) {
    case 0x0B:  // ABORT_RPL
    case 0x24:  // PASS_OPEN_RPL
    case 0x25:  // ACT_OPEN_RPL
    case 0x26:  // PEER_CLOSE
    case 0x2D:  // ABORT_RPL_RSS
    case 0x32:  // CLOSE_CON_RPL
    case 0x39:  // RX_DATA
    case 0x3B:  // RX_PKT
    case 0x40:  // ACT_ESTABLISH
    case 0x41:  // PASS_ESTABLISH
    case 0xA2:  // RDMA_TERMINATE
    case 0xC3:  // FW4_ACK
        return Route::Queue;
    case 0x44:  // PASS_ACCEPT_REQ
        return Route::QueueUnlessShuttingDown;
    case 0x20:  // CLOSE_LISTSRV_RPL
    case 0x2B:  // ABORT_REQ_RSS
    case 0x34:  // L2T_READ_RPL
    case 0x3A:  // SET_TCB_RPL
    case 0xE0:  // FW6_MSG
        return Route::Now;
    default:
        return Route::None;
    }
}

skb* _Alloc(NicCtx* adapter, ULONG length, ULONG tag) { return adapter->IwarpModeOps->alloc_skb(adapter, length, tag); }
void _Free(NicCtx* adapter, skb* buf) { adapter->IwarpModeOps->free_skb(adapter, buf); }

void _Dispatch(xriw_dev* dev, NicCtx* adapter, UCHAR opcode, skb* buf)
{
    switch (_RouteOf(opcode)) {
    case Route::QueueUnlessShuttingDown:
        if ((InterlockedCompareExchange(&dev->rdev.flags, 0, 0) & XRIW_RDEV_SHUTTING_DOWN) != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "connect request during shutdown...dropping");
            _Free(adapter, buf);
            return;
        }
        [[fallthrough]];
    case Route::Queue:
        xriw_sched(dev, buf);
        return;
    case Route::Now:
        switch (opcode) {
        case 0x20:
            if (close_listsrv_rpl(dev, buf) == 0) _Free(adapter, buf);
            return;
        case 0x2B: xriw_peer_abort_intr(dev, buf); return;
        case 0x34: xriw_l2t_dump(dev, buf); return;
        case 0x3A: xriw_set_tcb_rpl(dev, buf); return;
        default: xriw_fw6_msg(dev, buf); return;
        }
    case Route::None:
        break;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "no handler opcode 0x%x...", (ULONG)opcode);
    _Free(adapter, buf);
}

void _TraceUnexpected(xriw_rdev* rdev, const UCHAR* desc, const UCHAR* buffer, ULONG length)
{
    UNREFERENCED_PARAMETER(rdev);
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s: unexpected FL contents at %p, RSS %#llx, FL %#llx, len %u",
             kDevName, buffer, (unsigned long long)G7GetBe64(desc),
             (unsigned long long)(buffer != NULL ? G7GetBe64(buffer) : 0), length);
}

}  // namespace

int xriw_uld_rx_handler(xriw_uld_context* Context, const UCHAR* Entry, NicRxBufList* BufList)
{
#ifdef G7_TEST_SEAMS
    if (xriw_uld_rx_handlerTestHook != NULL) return xriw_uld_rx_handlerTestHook(Context, Entry, BufList);
#endif
    if (IS_ERR_OR_NULL(Context) || IS_ERR_OR_NULL(Context->dev)) return 0;
    xriw_dev* dev = Context->dev;
    xriw_rdev* rdev = &dev->rdev;
    NicCtx* adapter = rdev->lli.adapter;
    if ((InterlockedCompareExchange(&rdev->flags, 0, 0) & XRIW_RDEV_STOPPED) != 0) return 0;

    if (BufList == G7NIC_RX_NOTIFICATION) {
        xriw_ev_handler(dev, G7GetBe32(Entry + 4), G7GetBe32(Entry) & 0x7FFFFFFF);
        return 0;
    }

    // The message follows the 8-byte header; a CPL that the firmware wrapped in FW4_MSG
    // follows the FW4 header as well.
    UCHAR opcode = Entry[G7NIC_RSP_OPCODE];
    const UCHAR* msg = Entry + G7NIC_RSP_PAYLOAD;
    if (opcode == G7NIC_CPL_FW4_MSG && Entry[9] == kFw4WrappedCpl) {
        msg += 8;
        opcode = msg[0];
    }

    skb* buf;
    if (BufList == NULL) {
        buf = _Alloc(adapter, kInlineBufferSize, kInlineTag);
        if (buf == NULL) return -1;
        memcpy(skb_put(buf, kInlineLength), msg, kInlineLength);
    } else {
        const ULONG shift = rdev->lli.packet_shift;
        const ULONG length = BufList->PayloadLength;
        const UCHAR* data = (const UCHAR*)BufList->FirstBuffer;
        // The length is the adapter's word and counts the packet shift: a message shorter
        // than the shift, or a buffer list that holds none, carries nothing to copy.
        if (data == NULL || length <= shift) {
            _TraceUnexpected(rdev, Entry, data, length);
            return 0;
        }
        const ULONG message_length = length - shift;
        data += shift;
        if (data[0] != opcode) {
            // Only RX_PKT carries a frame rather than a CPL in its buffer; the frame must
            // lie in the one buffer the provider reads.
            buf = NULL;
            if (opcode == G7NIC_CPL_RX_PKT && BufList->BufferCount == 1) {
                // The packet message gives its frame's length; the buffer's length word
                // may not count the packet shift, as on the NIC's queues, and then the
                // word less the shift would cut the frame's end.
                const ULONG frame_length = G7GetBe16(Entry + G7NIC_RX_PKT_LENGTH);
                const ULONG copied = frame_length != 0 && frame_length <= length ? frame_length : message_length;
                buf = _Alloc(adapter, copied + kRxPktHeaderCopy, kRxPktTag);
                if (buf != NULL) {
                    // skb_put answers the start of the data, not the old end.
                    skb_put(buf, kRxPktHeaderCopy + copied);
                    memcpy(buf->data, Entry, kRxPktHeaderCopy);
                    memcpy(buf->data + kRxPktHeaderCopy, data, copied);
                    xriw_sched(dev, buf);
                    return 0;
                }
            }
            _TraceUnexpected(rdev, Entry, (const UCHAR*)BufList->FirstBuffer, length);
            return 0;
        }
        if (message_length > kLongMessage) {
            buf = _Alloc(adapter, kLongMessageKept, kCutTag);
            if (buf == NULL) return -1;
            memcpy(skb_put(buf, kLongMessageKept), data, kLongMessageKept);
        } else {
            if (BufList->BufferCount != 1) {
                _TraceUnexpected(rdev, Entry, (const UCHAR*)BufList->FirstBuffer, length);
                return 0;
            }
            buf = _Alloc(adapter, message_length, kWholeTag);
            if (buf == NULL) return -1;
            memcpy(skb_put(buf, message_length), data, message_length);
        }
    }
    if (adapter->NicModeOps->IsVfMode != 0)
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nicx] cpl received %s (%#x)", G7Nic_CplOpcodeName(opcode),
                 (ULONG)opcode);
    _Dispatch(dev, adapter, opcode, buf);
    return 0;
}
