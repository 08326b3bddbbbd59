// Device lookups.
#include "iwarp/device_lookup.h"

#include "iwarp/device.h"
#include "nic/adapter.h"
#include "rdma/err.h"

// The adapter and rdev lookups both go through xriw_uld_to_dev, which checks the context and its
// device.
xriw_dev* xriw_adapter_to_dev(NicCtx* Adapter)
{
    xriw_uld_context* ctx = Adapter != NULL ? Adapter->UldContext : NULL;
    return ctx != NULL ? xriw_uld_to_dev(ctx) : NULL;
}

xriw_dev* xriw_uld_to_dev(xriw_uld_context* Context)
{
    // Error-encoded pointers become NULL here, so callers need only one test.
    if (IS_ERR_OR_NULL(Context) || IS_ERR_OR_NULL(Context->dev)) return NULL;
    return Context->dev;
}

xriw_rdev* xriw_uld_to_rdev(xriw_uld_context* Context)
{
    xriw_dev* dev = xriw_uld_to_dev(Context);
    // A NULL device could otherwise yield a non-NULL member address.
    return dev != NULL ? &dev->rdev : NULL;
}
