// The lower layer's accessors of adapter state that the RDMA core reads: the adapter
// that owns a local IP address, and the adapter's DMA handle, interface index and
// emulated network-device identity (link-layer type and hardware addresses).
#pragma once

#include <wdm.h>

#include "ws2def.h"

struct NicCtx;
struct vbd_dma_adapter_handle;

// Link-layer types of the emulated network device.
enum : ULONG {
    TARNET_DEV_TYPE_ETHER = 1,
    TARNET_DEV_TYPE_INFINIBAND = 32,
};

// The length of the device and broadcast hardware-address blocks.
constexpr ULONG TARNET_HW_ADDR_LEN = 32;

// The adapter (not shut down) whose interface, or one of its VPorts' interfaces, has
// `address` (family AF_INET or AF_INET6) as a unicast address; NULL when none does.
// PASSIVE_LEVEL (it reads the IP helper's tables).
NicCtx* tarnet_find_adapter_by_ip(const SOCKADDR* address, ULONG flags);

// The adapter's DMA-handle block (made by the NDK adapter start), or NULL.
vbd_dma_adapter_handle* tarnet_get_dma_handle(NicCtx* adapter);

// The NDIS interface index of the VPort (index at most 63 on an adapter with VPorts)
// or of the adapter.
ULONG tarnet_get_if_index(NicCtx* adapter, ULONG vport_index);

ULONG tarnet_get_dev_type(NicCtx* adapter);
// Copy the adapter's 32-byte device (MAC address, then zeros) and broadcast
// hardware-address blocks to `addr`.
void tarnet_get_dev_addr(NicCtx* adapter, UCHAR* addr);
void tarnet_get_broadcast_addr(NicCtx* adapter, UCHAR* addr);
