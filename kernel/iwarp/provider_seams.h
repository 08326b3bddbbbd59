// Test seam of the provider's registration: built into the driver library the tests link
// (G7_TEST_SEAMS), never into a loadable image.
#pragma once

#include "rdma/device.h"

// When set, called with the filled ib_device just before it is registered (a test can
// empty a slot the core insists on).
extern void (*xriw_register_deviceTestHook)(ib_device* device);
