// The lower layer's accessors of adapter state that the iWARP provider and the RDMA
// core read: the adapter that owns a local IP address; the adapter's port, upper-layer
// context, device object, user-file table, child record, shared-resource slot and L2T
// table; its DMA handle and DMA memory; its interface index and emulated
// network-device identity (link-layer type and hardware addresses); and its RDMA
// debug-record list.
#pragma once

#include <wdm.h>

#include "ws2def.h"

struct NicCtx;
struct lld_port;
struct vbd_dma_adapter_handle;
struct ib_file_tables;
struct l2t_table;
struct _DMA_ADAPTER;
struct _VbdChildRecord;
typedef struct _xriw_uld_context xriw_uld_context;
typedef struct _xriw_shared_resources xriw_shared_resources;

NicCtx* tarnet_get_adapter(lld_port* Port);
lld_port* tarnet_get_port(NicCtx* Adapter);
// The adapter's upper-layer context, or NULL.
xriw_uld_context* tarnet_get_uld_context(NicCtx* Adapter);
// The device object work items are allocated against.
PDEVICE_OBJECT tarnet_get_device_object(NicCtx* Adapter);
struct ib_file_tables* tarnet_get_file_table(NicCtx* Adapter);
struct _VbdChildRecord* tarnet_get_child_record(NicCtx* Adapter);
// The shared-resource slot the bus names for the adapter's chip, or NULL when the bus
// names none of the eight.
xriw_shared_resources* tarnet_get_shared_resources(NicCtx* Adapter);
// The L2T table of that slot, or NULL.
l2t_table* tarnet_get_l2t_table(NicCtx* Adapter);
// The adapter's CLIP table, or NULL.
struct clipm_table* tarnet_get_clip_table(NicCtx* Adapter);

// A zeroed, cache-enabled DMA common buffer of the adapter and its descriptor (tag
// "dmah"), which tarnet_free_dma_mem takes back.
typedef struct _tarnet_dma_mem {
    PVOID Address;
    PHYSICAL_ADDRESS BusAddress;
    ULONG Size;
    // Its allocator's use and one per holder besides (a ring's user mapping entry or
    // view): the buffer goes with the last.
    volatile LONG Uses;
    struct _DMA_ADAPTER* DmaAdapter;
    BOOLEAN CacheEnabled;
    UCHAR Reserved21[23];
} tarnet_dma_mem;
static_assert(sizeof(tarnet_dma_mem) == 56);

// STATUS_SUCCESS with the buffer's address, bus address and descriptor, or
// STATUS_INSUFFICIENT_RESOURCES (the outputs NULL). PASSIVE_LEVEL.
NTSTATUS tarnet_alloc_dma_mem(NicCtx* Adapter, ULONG Size, PVOID* Address, PHYSICAL_ADDRESS* BusAddress,
                              tarnet_dma_mem** Descriptor);
// Drops a use of the buffer (the allocator's, or a holder's): the last frees it.
// PASSIVE_LEVEL.
void tarnet_free_dma_mem(NicCtx* Adapter, tarnet_dma_mem* Descriptor);
// One more use: a user mapping of the buffer keeps it until the process's view is gone,
// whenever its allocator lets it go.
void tarnet_hold_dma_mem(tarnet_dma_mem* Descriptor);

// The adapter's RDMA debug-record list: set up empty with its limit of 100, or emptied
// (every record freed, limit 0).
inline constexpr ULONG TARNET_IB_DEBUG_LIMIT = 100;
void tarnet_init_ib_debug_list(NicCtx* Adapter);
void tarnet_free_ib_debug_list(NicCtx* Adapter);

// Link-layer types of the emulated network device.
enum : ULONG {
    TARNET_DEV_TYPE_ETHER = 1,
    TARNET_DEV_TYPE_INFINIBAND = 32,
};

// The length of the device and broadcast hardware-address blocks.
constexpr ULONG TARNET_HW_ADDR_LEN = 32;

// The adapter (not shut down) whose interface, or one of its VPorts' interfaces, has
// `address` (family AF_INET or AF_INET6) as a unicast address; NULL when none does.
// The adapter comes held: its halt waits until the caller lets it go with
// tarnet_put_adapter. PASSIVE_LEVEL (it reads the IP helper's tables).
NicCtx* tarnet_find_adapter_by_ip(const SOCKADDR* address, ULONG flags);
void tarnet_put_adapter(NicCtx* adapter);
// `adapter`, held as above, while it is still one of the driver's (not shut down);
// NULL once it went.
NicCtx* tarnet_hold_adapter(NicCtx* adapter);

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
