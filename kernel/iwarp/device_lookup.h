// From an adapter or its upper-layer context to the adapter's iWARP device.
#pragma once

#include <wdm.h>

struct NicCtx;
typedef struct _xriw_uld_context xriw_uld_context;
typedef struct _xriw_dev xriw_dev;
typedef struct _xriw_rdev xriw_rdev;

// The adapter's iWARP device, or NULL when the adapter has no upper-layer context.
xriw_dev* xriw_adapter_to_dev(NicCtx* Adapter);
// The device and the rdev of an upper-layer context, NULL when it has none.
xriw_dev* xriw_uld_to_dev(xriw_uld_context* Context);
xriw_rdev* xriw_uld_to_rdev(xriw_uld_context* Context);
