// Test seams of the endpoint record's lifetime: a connection-manager handler that has
// found the endpoint its message's tid names, and an endpoint whose last reference has
// gone, before it leaves the device's tables. Tests run another holder's last release,
// or the adapter's next message, at those points.
// It is built into the driver library the tests link (G7_TEST_SEAMS), never into a
// loadable image.
#pragma once

#include "iwarp/cm/endpoint.h"

// When set, it runs as a handler has found the endpoint of a message's tid, before it
// uses it.
extern void (*xriw_get_ep_by_tidTestHook)(xriw_ep* ep);
// When set, it runs as a server reply has found the listener its stid names, before it
// uses it.
extern void (*xriw_get_listener_by_stidTestHook)(xriw_listen_ep* listener);
// When set, it runs as the last reference of an endpoint has gone, before anything of it
// is released.
extern void (*_xriw_free_epTestHook)(ep_common* com);
