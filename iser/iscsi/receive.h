// The initiator's receive side in the full feature phase: the dispatcher every received
// PDU passes through, and the SCSI command phase's receive handlers (Data-In, SCSI
// Response, R2T) with residuals and completion.
#pragma once

#include "iscsi/session.h"

// Hands a complete received PDU to its handler and takes the command window from it.
// 0 or the handler's result; the driver closes the connection on a negative one (-12
// for every Reject). The PDU goes back to its pool unless a handler keeps it.
int ii_pdu_dispatch(iscsi_connection* connection, iscsi_pdu* pdu);

// Data-In header match during header parse: ties the PDU to its command and points its
// sglist into the command's buffer at the PDU's offset. 0 or -26.
int iscsi_initiator_pdu_data_in_bhs_rcv(iscsi_pdu* pdu);

int ii_rcv_scsi_data_in(iscsi_pdu* pdu);
int ii_rcv_scsi_response(iscsi_pdu* pdu);
int ii_rcv_ready_to_transfer(iscsi_pdu* pdu);

// Records the residual of a Data-In with status or a SCSI Response in the command.
void ii_scsi_response_residual(iscsi_scsi_command* command, iscsi_pdu* pdu);

// State 7, then the command's completion routine.
void iscsi_initiator_scsi_command_done(iscsi_scsi_command* command);
