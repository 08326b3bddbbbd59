// The iWARP provider's device of one adapter (xriw_dev with its embedded xriw_rdev) and
// the lower-layer information it is created from.
//
// TODO(device lifecycle): the device unit grows these records to their full layouts (the
// 216-byte tarnet_lower_layer_info, xriw_dev of 1,640 bytes around the core's ib_device);
// until then they carry, by name and in order, the fields that the resource pools and
// the firmware-reply wait use.
#pragma once

#include <wdm.h>

#include "iwarp/resource_pool.h"
#include "rdma/gen_pool.h"

struct NicCtx;

// The driver-wide slots of resources that the functions of one chip share; the bus
// names an adapter's slot in its child record.
inline constexpr ULONG XRIW_SHARED_RESOURCE_SLOTS = 8;
extern xriw_shared_resources xriw_shared_resource_slots[XRIW_SHARED_RESOURCE_SLOTS];

typedef struct _tarnet_resource_range {
    ULONG start;
    ULONG size;
} tarnet_resource_range;

// The adapter's virtual-resource ranges (what g7bus returns beside the tid tables).
typedef struct _tarnet_resource_ranges {
    tarnet_resource_range stag;
    tarnet_resource_range rqt;
    tarnet_resource_range pbl;
    tarnet_resource_range qp;
    tarnet_resource_range cq;
    tarnet_resource_range ocq;
    ULONG l2t_size;
} tarnet_resource_ranges;

typedef struct _tarnet_lower_layer_info {
    tarnet_resource_ranges* vres;
    struct NicCtx* adapter;
    ULONG pbl_offset;  // added to the PBL range; 0 on a physical function
    ULONG stag_offset;
    ULONG pbl_size;
    ULONG stag_size;
} tarnet_lower_layer_info;

enum : ULONG {
    XRIW_RDEV_STOPPED = 0x1,          // NDK shut down: received messages ignored, firmware waits give up
    XRIW_RDEV_NO_STATUS_PAGE = 0x2,   // a user context cannot see the status page
    XRIW_RDEV_SHUTTING_DOWN = 0x4,    // incoming connection requests are dropped
};

typedef struct _xriw_rdev {
    xriw_shared_resources* slot;
    ULONG qpshift;
    ULONG qpmask;
    ULONG cqshift;
    ULONG cqmask;
    xriw_id_cache resource_cache;  // for kernel consumers
    ib_gen_pool* pbl_pool;
    ib_gen_pool* rqt_pool;
    ib_gen_pool* ocqp_pool;
    ULONG flags;
    tarnet_lower_layer_info lli;
    xriw_resource_stats* stats;
} xriw_rdev;
