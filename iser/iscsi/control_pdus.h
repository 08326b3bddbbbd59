// Control PDUs of the initiator: NOP-Out/NOP-In, SendTargets text exchange, task
// management, logout, asynchronous messages, rejects, and the final termination of a
// connection. The receive handlers are reached through ii_pdu_dispatch; each returns
// its PDU to its pool.
#pragma once

#include "iscsi/session.h"

struct iscsi_sglist_entry;

// Task management functions the driver uses.
constexpr UCHAR ISCSI_TMF_ABORT_TASK = 1;
constexpr UCHAR ISCSI_TMF_LOGICAL_UNIT_RESET = 5;
constexpr UCHAR ISCSI_TMF_TARGET_WARM_RESET = 6;

// Logout reasons.
constexpr UCHAR ISCSI_LOGOUT_CLOSE_SESSION = 0;
constexpr UCHAR ISCSI_LOGOUT_CLOSE_CONNECTION = 1;
constexpr UCHAR ISCSI_LOGOUT_REMOVE_FOR_RECOVERY = 2;

// A ping (ping non-zero; a fresh task tag, advances CmdSN) or the answer to a target's
// ping (ITT 0xFFFFFFFF, immediate). The data of `sglist` is copied, cut at the send
// limit. 0, -26 (a count without a list), -22 (no PDU) or the send error.
int ii_xmt_nop_out(iscsi_connection* connection, int ping, ULONG target_transfer_tag,
                   const iscsi_sglist_entry* sglist, ULONG sg_count);
int ii_rcv_nop_in(iscsi_pdu* pdu);

// Sends a SendTargets=All Text Request, or (continuation) the empty request that asks
// for the rest of the answer. 0, -31 (closing), -22 or the send error.
int iscsi_connection_kvp_init(iscsi_connection* connection, ULONG target_transfer_tag, int continuation);
int ii_rcv_text_response(iscsi_pdu* pdu);

// An immediate Task Management Function Request for `command`: numbered with a task tag
// of its own, marked as a task management request and put on the session's active queue
// before it is sent (taken off again when the send fails). 0, -22, -25 (no tag) or the
// send error; 0 as well when a response ended it before a send that then failed. Refused
// (-31) once a Logout Request went out on the connection.
int ii_xmt_tmf_request(iscsi_connection* connection, iscsi_scsi_command* command, UCHAR function, UCHAR lun,
                       ULONG referenced_task_tag, ULONG ref_cmd_sn);
int ii_rcv_tmf_response(iscsi_pdu* pdu);

int ii_xmt_logout_request(iscsi_connection* connection, UCHAR reason);
int ii_rcv_logout_response(iscsi_pdu* pdu);

int ii_rcv_async_message(iscsi_pdu* pdu);
int ii_rcv_reject(iscsi_pdu* pdu);

// The final close of a connection: terminated, its login count and timer released, and
// unless the driver keeps it, closed and destroyed.
void iscsi_connection_terminate(iscsi_connection* connection);
