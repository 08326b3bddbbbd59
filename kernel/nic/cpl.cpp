// CPL messages: the offload receive queues' messages handed to the installed offload
// client, and the table of opcode names.
#include "nic/trace_log.h"

#include "nic/cpl.h"

#include <g7_formats.h>

#include "nic/adapter.h"
#include "nic/freelist.h"

// Turns one message from an offload receive queue into at most one call to the installed client's
// handlers. _NicProcessCpl finds the message inside the queue entry, takes its opcode and
// connection number (tid), and uses the tid to index the table the client left in the adapter's
// ToeClient area; the pointer stored there is what the handler receives. An ACT_OPEN_RPL fills the
// slot that later messages with the same tid read, so it has to be handled before them. The opcode
// name table stands apart: the dispatch writes its trace texts itself and does not look names up.
CplOpcodeName CplOpcodeTable[G7NIC_CPL_OPCODE_NAMES] = {
    {0x40, "ACT_ESTABLISH"},
    {0x41, "PASS_ESTABLISH"},
    {0x01, "PASS_OPEN_REQ"},
    {0x02, "PASS_ACCEPT_RPL"},
    {0x03, "ACT_OPEN_REQ"},
    {0x04, "SET_TCB"},
    {0x05, "SET_TCB_FIELD"},
    {0x06, "GET_TCB"},
    {0x08, "CLOSE_CON_REQ"},
    {0x09, "CLOSE_LISTSRV_REQ"},
    {0x0A, "ABORT_REQ"},
    {0x0B, "ABORT_RPL"},
    {0x0C, "TX_DATA"},
    {0x0D, "RX_DATA_ACK"},
    {0x0E, "TX_PKT"},
    {0x0F, "RTE_DELETE_REQ"},
    {0x10, "RTE_WRITE_REQ"},
    {0x11, "RTE_READ_REQ"},
    {0x12, "L2T_WRITE_REQ"},
    {0x13, "L2T_READ_REQ"},
    {0x14, "SMT_WRITE_REQ"},
    {0x15, "SMT_READ_REQ"},
    {0x16, "TAG_WRITE_REQ"},
    {0x18, "BARRIER"},
    {0x1A, "TID_RELEASE"},
    {0x1B, "TAG_READ_REQ"},
    {0x1C, "SRQ_TABLE_REQ"},
    {0x20, "CLOSE_LISTSRV_RPL"},
    {0x21, "ERROR"},
    {0x22, "GET_TCB_RPL"},
    {0x23, "L2T_WRITE_RPL"},
    {0x24, "PASS_OPEN_RPL"},
    {0x25, "ACT_OPEN_RPL"},
    {0x26, "PEER_CLOSE"},
    {0x27, "RTE_DELETE_RPL"},
    {0x28, "RTE_WRITE_RPL"},
    {0x2A, "TAG_WRITE_RPL"},
    {0x2B, "ABORT_REQ_RSS"},
    {0x2C, "RX_URG_NOTIFY"},
    {0x2D, "ABORT_RPL_RSS"},
    {0x2E, "SMT_WRITE_RPL"},
    {0x2F, "TX_DATA_ACK"},
    {0x30, "RX_PHYS_ADDR"},
    {0x31, "PCMD_READ_RPL"},
    {0x32, "CLOSE_CON_RPL"},
    {0x34, "L2T_READ_RPL"},
    {0x35, "RDMA_CQE"},
    {0x36, "RDMA_CQE_READ_RSP"},
    {0x37, "RDMA_CQE_ERR"},
    {0x38, "RTE_READ_RPL"},
    {0x39, "RX_DATA"},
    {0x3A, "SET_TCB_RPL"},
    {0x3B, "RX_PKT"},
    {0x3C, "TAG_READ_RPL"},
    {0x42, "RX_DATA_DDP"},
    {0x43, "SMT_READ_RP"},
    {0x44, "PASS_ACCEPT_REQ"},
    {0x48, "G8_TRACE_PKT"},
    {0x4D, "ERR_NOTIFY"},
    {0x60, "RDMA_READ_REQ"},
    {0x80, "SET_LE_REQ"},
    {0x81, "PASS_OPEN_REQ6"},
    {0x83, "ACT_OPEN_REQ6"},
    {0xA2, "RDMA_TERMINATE"},
    {0xA4, "RDMA_WRITE"},
    {0xA5, "SGE_EGR_UPDATE"},
    {0xA6, "SET_LE_RPL"},
    {0xA7, "FW2_MSG"},
    {0xA8, "FW2_PLD"},
    {0xA9, "G8_RDMA_READ_REQ"},
    {0xAA, "RDMA_ATOMIC_REQ"},
    {0xAB, "RDMA_ATOMIC_RPL"},
    {0xAC, "RDMA_IMM_DATA"},
    {0xAD, "RDMA_IMM_DATA_SE"},
    {0xAF, "RX_MPS_PKT"},
    {0xB0, "TRACE_PKT"},
    {0xB1, "RX2TX_DATA"},
    {0xC0, "FW4_MSG"},
    {0xC1, "FW4_PLD"},
    {0xC3, "FW4_ACK"},
    {0xCC, "SRQ_TABLE_RPL"},
    {0xE0, "FW6_MSG"},
    {0xE1, "FW6_PLD"},
    {0xEE, "TX_PKT_XT"},
};

// Scans the table row by row and returns the row's own string, which the caller must not free. An
// opcode without a row, such as 0x07, gives NULL, so a caller has to check before printing the
// result.
const char* G7Nic_CplOpcodeName(ULONG Opcode)
{
    // The row's opcode is widened instead of Opcode being narrowed, so 0x140 finds nothing rather
    // than matching 0x40.
    for (const CplOpcodeName& row : CplOpcodeTable)
        if ((ULONG)row.Opcode == Opcode) return row.Name;
    return NULL;
}

// The tid is the low 24 bits of the first big-endian word; the top byte is masked off. Bytes 39 00
// 01 02 give tid 0x102, which is 258.
static ULONG _Tid(const UCHAR* Cpl) { return G7GetBe32(Cpl) & 0xFFFFFF; }
// The atid is 14 bits wide and sits in bits 8 to 21 of the second big-endian word, so it is at
// most 16383. Bytes 00 01 23 45 at offset 4 give 0x123, which is 291.
static ULONG _Atid(const UCHAR* Cpl) { return (G7GetBe32(Cpl + 4) >> 8) & 0x3FFF; }

// The entries of the client's tid table: the count the client gave, else the adapter's
// own number of connection tids, which a table of the client contract covers.
static ULONG _TidTableEntries(NicCtx* Adapter)
{
    // Zero entries means that no tid is valid: _TidSlot's unsigned compare then fails even for tid
    // 0, so a missing table is never indexed.
    const ToeClientArea& area = Adapter->ToeClient;
    if (area.TidTable == NULL) return 0;
    if (area.TidCount != 0) return area.TidCount;
    const tid_tables* tids = Adapter->Common.TidTables;
    return tids != NULL ? tids->ntids : 0;
}

// The client's connection for a tid, or NULL (logged) when the tid lies outside the
// table the client gave: the tid is the adapter's and indexes a table of the client's.
static PVOID* _TidSlot(NicCtx* Adapter, ULONG Tid)
{
    const ToeClientArea& area = Adapter->ToeClient;
    const ULONG entries = _TidTableEntries(Adapter);
    // Returns the slot's address, not its content, because the ACT_OPEN_RPL case stores through it
    // while the other cases read it. The content is not examined here.
    if (Tid < entries) return &area.TidTable[Tid];
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TOE, "[nic%u] tid %u is max tids %u\n", G7Nic_AdapterNumber(Adapter), Tid,
             entries);
    return NULL;
}

// Calls one per-connection handler; a client that left the slot empty gets nothing.
static NTSTATUS _CallConnectionHandler(NicCtx* Adapter, ToeCplHandler Handler, ULONG Tid, const UCHAR* Cpl,
                                       NicOfldRxCtx* Context)
{
    // The slot is looked up before the handler is tested, so a tid out of range is logged even
    // when the client has no handler for the message.
    PVOID* slot = _TidSlot(Adapter, Tid);
    if (slot == NULL || Handler == NULL) return 0;
    return Handler(*slot, Cpl, Context);
}

// Returns the handler's status, or 0 when the message was dropped, so 0 does not tell the caller
// that a handler ran.
NTSTATUS _NicProcessCpl(NicRespQue* Queue, const UCHAR* Entry, NicOfldRxCtx* Context)
{
    NicCtx* adapter = Queue->Header.Adapter;
    const ULONG n = G7Nic_AdapterNumber(adapter);
    ToeClientArea* area = &adapter->ToeClient;
    const ToeClientHandlers* handlers = area->Handlers;
    // The exchange returns the flag's previous value, so of several queues arriving here at once
    // only one finds 0 and logs.
    if (handlers == NULL) {
        // The offload queues run whenever the keyword is on, client or not.
        if (InterlockedExchange(&area->NoClientReported, 1) == 0)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TOE,
                     "[nic%u] no offload client is installed; offload messages are dropped\n", n);
        return 0;
    }

    // An FW4 message of the wrapping type carries a whole message (its opcode first,
    // its CPL 8 bytes on) where its own body starts.
    const UCHAR* message = Entry;
    // The type byte is meaningful only once the opcode is known to be FW4_MSG, hence the order of
    // the tests. Moving the base pointer lets the same opcode and payload offsets serve the inner
    // message. One level is unwrapped; an FW4 message of another type keeps its opcode and ends in
    // the default case.
    if (message[G7NIC_RSP_OPCODE] == G7NIC_CPL_FW4_MSG &&
        message[G7NIC_RSP_PAYLOAD + G7NIC_FW_MSG_TYPE] == G7NIC_FW4_TYPE_WRAPPED_CPL)
        message += G7NIC_RSP_PAYLOAD + G7NIC_FW4_INNER_OPCODE;
    const UCHAR opcode = message[G7NIC_RSP_OPCODE];
    const UCHAR* cpl = message + G7NIC_RSP_PAYLOAD;
    // These two arrive with their CPL at the start of the first free-list buffer; the
    // same message inside the entry keeps it there.
    if ((opcode == G7NIC_CPL_GET_TCB_RPL || opcode == G7NIC_CPL_RX_DATA) && Context->RxCtx != NULL)
        cpl = (const UCHAR*)Context->RxCtx->BufferVa;
    // Read only after cpl has its final value, since for the two buffer-borne messages the tid
    // lies in the free-list buffer and not in the entry.
    const ULONG tid = _Tid(cpl);

    switch (opcode) {
    case G7NIC_CPL_ACT_OPEN_RPL: {
        // This reply carries both numbers: the atid finds the connection that asked to be opened,
        // and the tid is the one later messages will use.
        const ULONG atid = _Atid(cpl);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_TOE, "[nic%u] CPL_ACT_OPEN_RPL atid %u tid %u\n", n, atid, tid);
        // Unlike the tid table, this one has no fallback count: an AtidCount of 0 rejects every
        // atid.
        if (area->AtidTable == NULL || atid >= area->AtidCount) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TOE, "[nic%u] atid %u is max atids %u\n", n, atid,
                     area->AtidTable != NULL ? area->AtidCount : 0);
            return 0;
        }
        PVOID* slot = _TidSlot(adapter, tid);
        // Without a handler the tid table is left unchanged as well. The store below is not undone
        // if the handler returns a failure, and the atid entry is not cleared here.
        if (slot == NULL || handlers->toe_act_open_rpl == NULL) return 0;
        // The connection is found under its new tid before the client sees the reply.
        PVOID connection = area->AtidTable[atid];
        *slot = connection;
        return handlers->toe_act_open_rpl(connection, cpl, Context);
    }
    case G7NIC_CPL_ABORT_REQ_RSS: {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] CPL_ABORT_REQ_RSS tid %u\n", n, tid);
        PVOID* slot = _TidSlot(adapter, tid);
        // Written out instead of going through _CallConnectionHandler because this handler takes
        // the client area as an additional first argument.
        if (slot == NULL || handlers->toe_abort_req_rss == NULL) return 0;
        return handlers->toe_abort_req_rss(area, *slot, cpl, Context);
    }
    case G7NIC_CPL_RX_DATA:
    case G7NIC_CPL_RX_DATA_DDP: {
        ToeCplHandler handler;
        if (opcode == G7NIC_CPL_RX_DATA) {
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] CPL_RX_DATA tid %u\n", n, tid);
            handler = handlers->toe_rx_data;
        } else {
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] CPL_RX_DATA_DDP tid %u\n", n, tid);
            handler = handlers->toe_rx_data_ddp;
        }
        PVOID* slot = _TidSlot(adapter, tid);
        if (slot == NULL || handler == NULL) return 0;
        NTSTATUS status = handler(*slot, cpl, Context);
        // Only a message that a handler accepted is counted; one dropped for its tid or for lack
        // of a handler has already returned above.
        if (status == 0) Queue->Counters.UnicastFrames++;
        return status;
    }
    // From here on the cases differ only in handler and trace text. For this one, cpl may point
    // into the free-list buffer, so the handler must not assume it lies within the queue entry.
    case G7NIC_CPL_GET_TCB_RPL:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] CPL_GET_TCB_RPL tid %u\n", n, tid);
        return _CallConnectionHandler(adapter, handlers->toe_get_tcb_rpl, tid, cpl, Context);
    case G7NIC_CPL_PEER_CLOSE:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] CPL_PEER_CLOSE tid %u\n", n, tid);
        return _CallConnectionHandler(adapter, handlers->toe_peer_close, tid, cpl, Context);
    case G7NIC_CPL_ABORT_RPL_RSS:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] CPL_ABORT_RPL_RSS tid %u\n", n, tid);
        return _CallConnectionHandler(adapter, handlers->toe_abort_rpl_rss, tid, cpl, Context);
    case G7NIC_CPL_CLOSE_CON_RPL:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] CPL_CLOSE_CON_RPL tid %u\n", n, tid);
        return _CallConnectionHandler(adapter, handlers->toe_close_con_rpl, tid, cpl, Context);
    case G7NIC_CPL_SET_TCB_RPL:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] CPL_SET_TCB_RPL tid %u\n", n, tid);
        return _CallConnectionHandler(adapter, handlers->toe_set_tcb_rpl, tid, cpl, Context);
    case G7NIC_CPL_RX_DATA_DDP_COMPLETE:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] CPL_RX_DATA_DDP_COMPLETE tid %u\n", n, tid);
        return _CallConnectionHandler(adapter, handlers->toe_rx_data_ddp_complete, tid, cpl, Context);
    case G7NIC_CPL_FW4_ACK:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] CPL_FW4_ACK tid %u\n", n, tid);
        return _CallConnectionHandler(adapter, handlers->toe_fw4_ack, tid, cpl, Context);
    default:
        // The opcode shown is the inner one if the message was unwrapped. An unknown message is
        // reported to the caller as 0, just like a handled one.
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TOE, "[nic%u] invalid rx event opcode %u\n", n, (ULONG)opcode);
        return 0;
    }
}
