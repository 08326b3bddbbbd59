// The firmware event queue: its DPC and the decoder of the port messages it carries.
#include "nic/fw_event.h"

#include "iwarp/filter.h"
#include "iwarp/lower_layer.h"
#include "nic/adapter.h"
#include "nic/doorbell.h"
#include "nic/link.h"
#include "nic/mode_ops.h"
#include "nic/rx_walk.h"
#include "nic/send.h"
#include "nic/trace_log.h"

// The control, offload, forwarding or RDMA ring an egress update names, searched
// RDMA, offload, control, forwarding; NULL for an id no such ring has.
static NicTxQue* _FindOfldTxQue(NicCtx* Adapter, ULONG QueueId)
{
    // Collects the rings in use first, so one loop applies the same match to each. The offload
    // rings occupy TxToe consecutive slots from G7NIC_TX_TOE_FIRST.
    const NicQueueCounts& counts = Adapter->QueueCounts;
    NicTxQue* candidates[G7NIC_TX_QUE_COUNT];
    ULONG n = 0;
    if (counts.TxRdma != 0) candidates[n++] = &Adapter->TxQue[G7NIC_TX_RDMA];
    for (ULONG i = 0; i < counts.TxToe; i++) candidates[n++] = &Adapter->TxQue[G7NIC_TX_TOE_FIRST + i];
    if (counts.TxCtrl != 0) candidates[n++] = &Adapter->TxQue[G7NIC_TX_CTRL];
    if (counts.TxFwd != 0) candidates[n++] = &Adapter->TxQue[G7NIC_TX_FWD];
    for (ULONG i = 0; i < n; i++) {
        // The active flag is tested along with the id, so a ring that is not active cannot take
        // the update even if its RelQueueId equals the one asked for.
        const NicQueHeader& h = candidates[i]->Header;
        if ((h.Flags & G7NIC_QUE_ACTIVE) != 0 && h.RelQueueId == QueueId) return candidates[i];
    }
    return NULL;
}

static void _HandleEgressUpdate(NicCtx* Adapter, const UCHAR* Message)
{
    // The first big-endian word of the message carries the queue id under the mask. An update that
    // matches no active ring is dropped without a trace, and its entry still counts as consumed.
    NicTxQue* queue = _FindOfldTxQue(Adapter, G7GetBe32(Message) & G7NIC_EGR_UPDATE_QUEUE_MASK);
    if (queue != NULL) G7Nic_ReclaimTxOfldDesc(queue, Message);
}

// Handles one entry; every entry is consumed, whatever it holds.
static void _HandleFwEvent(NicCtx* Adapter, const UCHAR* Entry)
{
    const UCHAR* payload = Entry + G7NIC_RSP_PAYLOAD;
    UCHAR opcode = Entry[G7NIC_RSP_OPCODE];
    switch (opcode) {
    case G7NIC_CPL_FW4_MSG:
        if (payload[G7NIC_FW_MSG_TYPE] == G7NIC_FW4_TYPE_WRAPPED_CPL) {
            UCHAR inner = payload[G7NIC_FW4_INNER_OPCODE];
            if (inner == G7NIC_CPL_SGE_EGR_UPDATE) {
                _HandleEgressUpdate(Adapter, payload + G7NIC_FW4_INNER_CPL);
            } else {
                // Consumed after logging: left in place it would stop every later pass
                // at this entry and block the queue (link events, ring completions) for
                // good.
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_RX, "[nic%u] unexpected FW4/CPL %#x on FW event queue",
                         G7Nic_AdapterNumber(Adapter), inner);
            }
            break;
        }
        // An FW4 message that is not a wrapped CPL is judged by the FW6 type test below: a command
        // reply goes to the port decoder, other types are dropped.
        [[fallthrough]];
    case G7NIC_CPL_FW6_MSG:
        if (payload[G7NIC_FW_MSG_TYPE] == G7NIC_FW6_TYPE_CMD_REPLY)
            G7Nic_HandleFwPortMsg(&Adapter->Common, payload + G7NIC_FW6_REPLY, 0, __func__);
        break;
    case G7NIC_CPL_SGE_EGR_UPDATE:
        _HandleEgressUpdate(Adapter, payload);
        break;
    case G7NIC_CPL_L2T_WRITE_RPL:
        break;
    case G7NIC_CPL_SET_TCB_RPL:
        G7Iwarp_FilterRpl(&Adapter->Common, payload);
        break;
    default:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_RX, "[nic%u] Invalid FW Event Opcode. Ignored: %u",
                 G7Nic_AdapterNumber(Adapter), opcode);
        break;
    }
}

void G7Nic_FwEventQueDpcHandler(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(SystemArgument1);
    UNREFERENCED_PARAMETER(SystemArgument2);
    NicRespQue* queue = (NicRespQue*)DeferredContext;
    NicQueHeader* h = &queue->Header;
    NicCtx* adapter = h->Adapter;

    ULONG holdoff = queue->HoldoffParams;
    KDPC_WATCHDOG_INFORMATION watchdog = {};
    // DpcWatchdogCount is what remains of the watchdog limit. With a limit of 1000 ticks and a
    // threshold of 20, fewer than 200 left selects the throttled holdoff. A limit of 0 compares 0
    // < 0 and a failed query skips the test, so both keep the queue's own holdoff.
    if (NT_SUCCESS(KeQueryDpcWatchdogInformation(&watchdog)) &&
        (ULONG64)watchdog.DpcWatchdogCount <
            (ULONG64)watchdog.DpcWatchdogLimit * adapter->Config.DpcWatchdogThreshold / 100) {
        queue->Counters.WatchdogSkips++;
        holdoff = G7NIC_HOLDOFF_WATCHDOG_THROTTLE;
    }

    ULONG budget = adapter->Config.MaxFwEvtQueMsgs;
    ULONG consumed = 0;
    const UCHAR* entry;
    // The budget is tested before an entry is fetched, and the queue advances after the handler
    // returns because the handler reads the entry in place. Entries beyond the budget stay queued
    // for a later pass.
    while (consumed < budget && (entry = G7Nic_NextRespEntry(h)) != NULL) {
        _HandleFwEvent(adapter, entry);
        consumed++;
        G7Nic_AdvanceRespQue(h);
    }
    adapter->NicModeOps->RearmIngressQueue(queue, consumed, holdoff);
}

// Link speeds of status bits 24-30.
static const ULONG PortSpeedsMbps[7] = {100, 1000, 10000, 25000, 40000, 50000, 100000};

NTSTATUS G7Nic_HandleFwPortMsg(CommonCtx* Common, const UCHAR* Reply, ULONG Reserved, const char* Caller)
{
    UNREFERENCED_PARAMETER(Reserved);
    UNREFERENCED_PARAMETER(Caller);
    if (Common == NULL) return STATUS_INVALID_PARAMETER;
    // A reply to another command is ignored with success, as is a reply for another port further
    // down.
    if (Reply[0] != G7NIC_FW_PORT_CMD) return STATUS_SUCCESS;

    ULONG port = Reply[G7NIC_PORT_REPLY_PORT] & G7NIC_PORT_REPLY_PORT_MASK;
    ULONG status = G7GetBe32(Reply + G7NIC_PORT_REPLY_STATUS);
    UCHAR linkUp = (status & G7NIC_PORT_LINK_UP) != 0;
    UCHAR pauseBits =
        (UCHAR)(((status & G7NIC_PORT_PAUSE_RX) != 0 ? 1 : 0) | ((status & G7NIC_PORT_PAUSE_TX) != 0 ? 2 : 0));
    UCHAR moduleType = (UCHAR)(status & G7NIC_PORT_MODULE_MASK);
    ULONG speed = 0;
    // The lowest speed bit set wins: with bits 26 and 28 both set, the loop stops at 26, which is
    // index 2, and gives 10000.
    for (ULONG bit = G7NIC_PORT_SPEED_FIRST_BIT; bit <= G7NIC_PORT_SPEED_LAST_BIT; bit++) {
        if ((status & (1u << bit)) != 0) {
            speed = PortSpeedsMbps[bit - G7NIC_PORT_SPEED_FIRST_BIT];
            break;
        }
    }
    // A link that is up with none of the seven speed bits set is recorded as 200000 Mb/s; a link
    // that is down with none keeps 0.
    if (speed == 0 && linkUp) speed = 200000;

    lld_port* lport = &Common->LldPort;
    if (port != G7Nic_GetPortId(lport)) return STATUS_SUCCESS;

    NicCtx* adapter = Common->Adapter;
    ULONG portIndex = adapter->PortIndex;
    BOOLEAN linkChanged = FALSE;
    BOOLEAN moduleChanged = FALSE;
    // The link block's readers (the OIDs, the link callback) hold the link lock.
    KIRQL irql;
    KeAcquireSpinLock(&adapter->LinkLock, &irql);
    VbdLinkBlock* link = &lport->Link;
    // Link and module are compared with the stored values separately, so a reply that repeats the
    // known state raises neither notification.
    if (link->LinkUp != linkUp || link->SpeedMbps != speed || link->PauseBits != pauseBits) {
        link->LinkUp = linkUp;
        link->SpeedMbps = speed;
        link->PauseBits = pauseBits;
        linkChanged = TRUE;
    }
    if (lport->PortChannel[1] != moduleType) {
        lport->PortChannel[1] = moduleType;
        moduleChanged = TRUE;
    }
    KeReleaseSpinLock(&adapter->LinkLock, irql);

    // Both notifications run after the lock is released and use values decoded from this reply, so
    // a callee can take the link lock itself.
    if (linkChanged) adapter->NicModeOps->LinkChanged(Common, portIndex, linkUp, pauseBits);
    if (moduleChanged) g7_os_portmod_changed(Common, portIndex);
    return STATUS_SUCCESS;
}
