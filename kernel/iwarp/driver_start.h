// The driver-wide start and stop of the iWARP provider and the RDMA core modules, run
// with the first NDK-capable adapter and after the last.
#pragma once

#include <wdm.h>

// Starts the RDMA core, address resolution, the RDMA and user connection managers, the
// iWARP connection manager and user verbs: 0 or a negative errno.
int xriw_driver_init(void);
// Stops them in reverse and empties the shared-resource slots.
void xriw_driver_exit(void);
