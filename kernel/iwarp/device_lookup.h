// From an adapter or its upper-layer context to the adapter's iWARP device.
#pragma once

#include <wdm.h>

struct NicCtx;
typedef struct _xriw_uld_context xriw_uld_context;
typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_rdev xriw_rdev;

// The adapter's iWARP device, or NULL when the adapter has no upper-layer context.
xriw_dev* xriw_adapter_to_dev(NicCtx* Adapter);
// The rdev of the device an upper-layer context belongs to.
xriw_rdev* xriw_uld_to_rdev(xriw_uld_context* Context);
