// CPL messages: dispatch of the offload receive queues' messages to an installed
// offload client through its handler table, and the opcode names trace text uses.
#pragma once

#include <ndis.h>

struct NicCtx;
struct NicRespQue;
struct NicOfldRxCtx;
struct ToeClientArea;
struct TxOfldPkt;

// What an offload client installs (16 pointer-sized slots, in this order). The client
// context goes first to the transmit completions.
typedef VOID (*ToeTxDoneHandler)(PVOID ClientContext, TxOfldPkt* Packet);
typedef NTSTATUS (*ToeCplHandler)(PVOID Connection, const UCHAR* Cpl, NicOfldRxCtx* Context);
typedef NTSTATUS (*ToeAbortReqHandler)(ToeClientArea* Area, PVOID Connection, const UCHAR* Cpl,
                                       NicOfldRxCtx* Context);
struct ToeClientHandlers {
    PVOID Context;
    PVOID Unused;
    ToeTxDoneHandler fwd_tx_done;
    ToeTxDoneHandler toe_tx_done;
    ToeTxDoneHandler ctrl_tx_done;
    ToeCplHandler toe_act_open_rpl;
    ToeCplHandler toe_set_tcb_rpl;
    ToeCplHandler toe_get_tcb_rpl;
    ToeCplHandler toe_fw4_ack;
    ToeCplHandler toe_rx_data;
    ToeCplHandler toe_rx_data_ddp;
    ToeCplHandler toe_rx_data_ddp_complete;
    ToeCplHandler toe_close_con_rpl;
    ToeCplHandler toe_peer_close;
    ToeCplHandler toe_abort_rpl_rss;
    ToeAbortReqHandler toe_abort_req_rss;
};
static_assert(sizeof(ToeClientHandlers) == 16 * sizeof(PVOID));

// Hands the offload message copied into Context (its 64-byte response entry) to the
// client's handler. Returns the handler's status (STATUS_PENDING: the client keeps the
// context and any buffers), or 0 when the message was dropped.
NTSTATUS _NicProcessCpl(NicRespQue* Queue, const UCHAR* Entry, NicOfldRxCtx* Context);

// The name of a CPL opcode, or NULL.
struct CplOpcodeName {
    ULONG64 Opcode;
    const char* Name;
};
inline constexpr ULONG G7NIC_CPL_OPCODE_NAMES = 84;
extern CplOpcodeName CplOpcodeTable[G7NIC_CPL_OPCODE_NAMES];
const char* G7Nic_CplOpcodeName(ULONG Opcode);
