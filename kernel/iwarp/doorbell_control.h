// Doorbell flow control of the RDMA provider: the bus tells it when the adapter's
// doorbell FIFO fills up, drains or drops doorbells.
#pragma once

#include <wdm.h>

typedef struct _xriw_uld_context xriw_uld_context;

// Command: VBD_ULD_CONTROL_DB_FULL, _DB_EMPTY or _DB_DROPPED. Returns 0.
int xriw_uld_control(xriw_uld_context* Context, int Command);
