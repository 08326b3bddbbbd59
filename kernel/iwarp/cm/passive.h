// Passive open: listeners, connection requests, accept and reject.
#pragma once

#include <wdm.h>

struct iw_cm_id;

// For the iWARP CM when it cannot take a connection request: aborts the endpoint that
// is the identifier's provider data and drops the request's reference on it.
void xriw_abort_and_put_ep(iw_cm_id* cm_id);
