// The SCSI command phase of the initiator, sending side: numbering commands within the
// target's command window, the SCSI Command PDU, immediate and unsolicited write data,
// and Data-Out bursts.
#pragma once

#include "iscsi/session.h"

// Sends the session's queued commands while the command window and the task tags allow;
// what cannot go now waits at the head of the new-command queue.
void ii_process_new_scmd(iscsi_session* session);

// Gives the command its Initiator Task Tag and the session's next CmdSN (the caller holds
// the submission lock and moves the CmdSN on); 0 or -25 when no tag is free.
int ii_scsi_command_itt(iscsi_scsi_command* command);

// Builds and sends the SCSI Command PDU (with its immediate data, followed by its
// unsolicited data). 0 or a negative error.
int ii_xmt_scsi_command(iscsi_scsi_command* command);

// Prepares the command PDU of a write with its immediate data and builds its
// unsolicited Data-Out PDUs. 0 or a negative error.
int ii_scsi_command_write_prepare(iscsi_scsi_command* command);

// Appends the Data-Out PDUs of one burst [offset, offset + length) to the command's data
// queue, each at most the connection's send limit. The number built, or -26 (outside
// the buffer), -22 (no PDU).
int iscsi_scsi_command_build_burst(iscsi_scsi_command* command, ULONG offset, ULONG length);

// Prepares the headers of the data queue's PDUs not yet prepared and counts their data
// off the bytes still expected; the caller holds the data queue's lock. Whoever takes
// the queue next sends them counted.
void iscsi_scsi_command_data_count_nolock(iscsi_scsi_command* command);

// Hands the command's data queue to the transport, kept on the command's keep queue.
int iscsi_scsi_command_data_send(iscsi_scsi_command* command);

// Sends an R2T's burst as one of the command's senders: the caller counted itself in
// `senders` under the command's lock, where it found the status not yet taken. A
// response that came since left the completion to the last sender, this one perhaps;
// the caller's reference keeps the command until it lets go.
int iscsi_scsi_command_burst_send(iscsi_scsi_command* command);
