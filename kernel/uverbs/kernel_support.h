// Small kernel routines of the user-mode RDMA interface that the iWARP provider uses.
#pragma once

#include <wdm.h>

struct NicCtx;

// The adapter's base filter index, which is subtracted from hardware ids (the
// get_ftid_base operation of the physical function).
ULONG xriw_get_fidx_base(NicCtx* Adapter);
