// The provider's registration with the RDMA core: the device's operation slots and its
// identity, and the removal from the core again.
#pragma once

#include <wdm.h>

typedef struct _xriw_dev xriw_dev;

// Fills the device's ib_device and registers it: 0 or the core's error.
int xriw_register_device(xriw_dev* dev);
// Takes the device out of the core (only after a successful registration).
void xriw_unregister_device(xriw_dev* dev);
