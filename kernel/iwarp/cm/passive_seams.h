// Test seams of the passive side: the provider's abort of a refused connection request,
// for tests of the iWARP CM that play the provider themselves (their endpoints are not
// this provider's), and a connection request that has found its listener.
// It is built into the driver library the tests link (G7_TEST_SEAMS), never into a
// loadable image.
#pragma once

#include "iwarp/cm/passive.h"

// When set, it runs in place of xriw_abort_and_put_ep.
extern void (*xriw_abort_and_put_epTestHook)(iw_cm_id* cm_id);
// When set, it runs as a connection request has found its listener, with the listener
// held (tests of a listener's destruction racing a request).
extern void (*xriw_pass_accept_reqTestHook)(xriw_listen_ep* listener);
