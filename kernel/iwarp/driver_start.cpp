// The driver-wide start and stop of the iWARP provider.
#include "iwarp/driver_start.h"

#include "iwarp/device.h"
#include "rdma/err.h"

xriw_shared_resources xriw_shared_resource_slots[XRIW_SHARED_RESOURCE_SLOTS];

int xriw_driver_init(void)
{
    // TODO(iWARP device lifecycle: start the RDMA core modules in order)
    return -RDMA_ENOSYS;
}

void xriw_driver_exit(void)
{
    // Nothing is ever started yet, so there is nothing to stop.
    // TODO(iWARP device lifecycle: stop the modules and empty the eight slots)
}
