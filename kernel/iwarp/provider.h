// The provider's registration with the RDMA core: the device's operation slots and its
// identity, and the removal from the core again.
#pragma once

#include <wdm.h>

typedef struct _xriw_dev xriw_dev;

// The user-verbs commands the device accepts (bit n: command n): get_context,
// query_device, query_port, alloc_pd, dealloc_pd, reg_mr, dereg_mr, create_comp_channel,
// create_cq, destroy_cq, poll_cq, req_notify_cq, create_qp, query_qp, modify_qp,
// destroy_qp, post_send, post_recv, attach_mcast, detach_mcast, create_srq, modify_srq and
// destroy_srq.
inline constexpr ULONG64 XRIW_UVERBS_CMD_MASK = 0xbffb6221full;
// The device capability word of query_device (bits 15, 17 and 21).
inline constexpr ULONG XRIW_DEVICE_CAP_FLAGS = 0x228000;

// Fills the device's ib_device and registers it: 0 or the core's error.
int xriw_register_device(xriw_dev* dev);
// Takes the device out of the core (only after a successful registration).
void xriw_unregister_device(xriw_dev* dev);
