// Device lookups. No upper-layer context is created yet (the NDK adapter start makes
// none), so no adapter has an iWARP device.
#include "iwarp/device_lookup.h"

#include "nic/adapter.h"

xriw_dev* xriw_adapter_to_dev(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(iWARP device lifecycle: the device that the adapter's upper-layer context holds)
    return NULL;
}

xriw_rdev* xriw_uld_to_rdev(xriw_uld_context* Context)
{
    UNREFERENCED_PARAMETER(Context);
    // TODO(iWARP device lifecycle: the rdev embedded in the context's device)
    return NULL;
}
