// Close, abort and the endpoint timer: what the rest of the connection manager calls to
// end a connection besides what endpoint.h declares.
#pragma once

#include <wdm.h>

typedef struct _xriw_ep xriw_ep;

// ABORT_REQ_RSS statuses that only advise (the connection lives on).
inline bool xriw_is_neg_adv(UCHAR status) { return status >= 35 && status <= 37; }

// CLOSE_CON_REQ on the connection: 0 or the send's error.
int send_halfclose(xriw_ep* ep);
// The expiry of the endpoint's timer, on the work-queue thread; drops the timer's
// reference.
void process_timeout(xriw_ep* ep);

// Events to the endpoint's cm_id (nothing without one). CLOSE lets the cm_id go.
void close_complete_upcall(xriw_ep* ep, int status);
void peer_close_upcall(xriw_ep* ep);
void peer_abort_upcall(xriw_ep* ep);
