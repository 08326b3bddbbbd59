// The RDMA core's device registry: the device record `ib_device` that the iWARP
// provider fills and registers (the head of its own device record), the clients that
// keep per-device data on every registered device ("cache", "cma", "uverbs"), the
// per-device event-handler lists, and the start and stop of the core.
//
// Registration, unregistration and client registration are serialised by one device
// mutex (PASSIVE_LEVEL); client add and remove operations run under it and may block.
// ib_get_client_data, ib_set_client_data and the event-handler calls take per-device
// spin locks and work up to DISPATCH_LEVEL.
#pragma once

#include <wdm.h>

#include "rdma/verbs.h"

struct iw_cm_verbs;             // the iWARP connection-manager operations of the device
struct vbd_dma_adapter_handle;  // VBD_DMA_HANDLE: the adapter's DMA-handle block

// Registration states.
enum : LONG {
    IB_DEV_UNINITIALIZED = 0,
    IB_DEV_REGISTERED = 1,
    IB_DEV_UNREGISTERED = 2,
};

// Device events: the record given to every handler on the device's list. `event` is
// the 32-bit kind after the device and the element.
struct ib_event {
    ib_device* device;
    union {
        ib_qp* qp;
        ib_cq* cq;
        ib_srq* srq;
        ULONG64 port_num;
    } element;
    ULONG event;
};
static_assert(offsetof(ib_event, event) == 16);

// Event kinds the provider raises on a QP.
enum : ULONG {
    IB_EVENT_QP_FATAL = 1,
    IB_EVENT_QP_REQ_ERR = 2,
    IB_EVENT_QP_ACCESS_ERR = 3,
    IB_EVENT_DEVICE_FATAL = 8,
};

struct ib_event_handler {
    ib_device* device;
    void (*handler)(ib_event_handler* handler, ib_event* event);
    LIST_ENTRY list;
};

// The GID/P_Key cache of one port: a count followed by that many entries.
struct ib_pkey_cache {
    LONG table_len;
    USHORT table[1];
};
struct ib_gid_cache {
    LONG table_len;
    ib_gid table[1];
};
static_assert(offsetof(ib_pkey_cache, table) == 4 && offsetof(ib_gid_cache, table) == 4);

constexpr size_t IB_DEVICE_NAME_MAX = 64;
constexpr size_t IB_DEVICE_NODE_DESC_MAX = 64;

struct ib_device {
    PVOID dma_device;  // DMA parent: the owning adapter context (set by the provider)
    vbd_dma_adapter_handle* dma_handle;  // taken from the DMA parent at registration
    char name[IB_DEVICE_NAME_MAX];       // "tarnet_%d" until registration makes it unique

    LIST_ENTRY event_handler_list;
    KSPIN_LOCK event_handler_lock;
    LIST_ENTRY core_list;  // link in the device list
    LIST_ENTRY client_data_list;
    KSPIN_LOCK client_data_lock;

    // The GID/P_Key cache, per port from the first port.
    KSPIN_LOCK cache_lock;
    ib_event_handler cache_event_handler;
    ib_pkey_cache** pkey_cache;
    ib_gid_cache** gid_cache;
    UCHAR* lmc_cache;

    iw_cm_verbs* iwcm;

    // Operation slots, in slot order. Slots without a name are never called by the core;
    // the provider may put its not-supported routine in some of them.
    int (*query_device)(ib_device* device, ib_device_attr* attr);                        // 0
    int (*query_port)(ib_device* device, UCHAR port, ib_port_attr* attr);                // 1
    int (*query_gid)(ib_device* device, UCHAR port, int index, ib_gid* gid);             // 2
    int (*query_pkey)(ib_device* device, UCHAR port, USHORT index, USHORT* pkey);        // 3
    PVOID slot_4;
    PVOID slot_5;
    ib_ucontext* (*alloc_ucontext)(ib_device* device, ib_udata* udata);                  // 6
    int (*dealloc_ucontext)(ib_ucontext* context);                                      // 7
    int (*mmap)(ib_ucontext* context, user_mmap_area* area);                            // 8
    ib_pd* (*alloc_pd)(ib_device* device, ib_ucontext* context, ib_udata* udata);       // 9
    int (*dealloc_pd)(ib_pd* pd);                                                       // 10
    ib_ah* (*create_ah)(ib_pd* pd, ib_ah_attr* attr);                                   // 11
    PVOID slot_12;
    PVOID slot_13;
    int (*destroy_ah)(ib_ah* ah);                                                       // 14
    ib_srq* (*create_srq)(ib_pd* pd, ib_srq_init_attr* init_attr, ib_udata* udata);    // 15
    int (*modify_srq)(ib_srq* srq, ib_srq_attr* attr, int mask, ib_udata* udata);      // 16
    int (*query_srq)(ib_srq* srq, ib_srq_attr* attr);                                  // 17
    int (*destroy_srq)(ib_srq* srq);                                                    // 18
    int (*post_srq_recv)(ib_srq* srq, ib_recv_wr* wr, ib_recv_wr** bad_wr);             // 19
    ib_qp* (*create_qp)(ib_pd* pd, ib_qp_init_attr* init_attr, ib_udata* udata);       // 20
    int (*modify_qp)(ib_qp* qp, ib_qp_attr* attr, int mask, ib_udata* udata);          // 21
    int (*query_qp)(ib_qp* qp, ib_qp_attr* attr, int mask, ib_qp_init_attr* init_attr);  // 22
    int (*destroy_qp)(ib_qp* qp);                                                       // 23
    int (*post_send)(ib_qp* qp, ib_send_wr* wr, ib_send_wr** bad_wr);                   // 24
    int (*post_recv)(ib_qp* qp, ib_recv_wr* wr, ib_recv_wr** bad_wr);                   // 25
    ib_cq* (*create_cq)(ib_device* device, int cqe, int vector, ib_ucontext* context, ib_udata* udata);  // 26
    int (*destroy_cq)(ib_cq* cq);                                                       // 27
    int (*resize_cq)(ib_cq* cq, int cqe, ib_udata* udata);                              // 28
    int (*poll_cq)(ib_cq* cq, int num_entries, ib_wc* wc);                              // 29
    PVOID slot_30;
    int (*modify_cq)(ib_cq* cq, ULONG count, ULONG value, PVOID context);               // 31
    int (*req_notify_cq)(ib_cq* cq, int flags);                                         // 32
    PVOID slot_33;
    ib_mr* (*get_dma_mr)(ib_pd* pd, int access);                                        // 34
    ib_mr* (*reg_phys_mr)(ib_pd* pd, ib_phys_buf* buffers, int count, int access, ULONG64* iova);  // 35
    ib_mr* (*reg_user_mr)(ib_pd* pd, PVOID umem, int access, PVOID reserved);          // 36
    PVOID slot_37;
    int (*dereg_mr)(ib_mr* mr);                                                         // 38
    ib_mr* (*alloc_fast_reg_mr)(ib_pd* pd, int max_pages);                              // 39
    ib_fast_reg_page_list* (*alloc_fast_reg_page_list)(ib_device* device, int page_list_len);  // 40
    void (*free_fast_reg_page_list)(ib_fast_reg_page_list* page_list);                  // 41
    PVOID slot_42;
    ib_mw* (*alloc_mw)(ib_pd* pd);                                                      // 43
    PVOID bind_mw;                                                                      // 44
    int (*dealloc_mw)(ib_mw* mw);                                                       // 45
    PVOID slot_46;
    PVOID slot_47;
    PVOID slot_48;
    PVOID slot_49;
    int (*attach_mcast)(ib_qp* qp, ib_gid* gid, USHORT lid);                            // 50
    int (*detach_mcast)(ib_qp* qp, ib_gid* gid, USHORT lid);                            // 51
    PVOID slot_52;

    volatile LONG reg_state;
    ULONG64 uverbs_cmd_mask;  // bit n allows user command n
    LONG uverbs_abi_ver;
    char node_desc[IB_DEVICE_NODE_DESC_MAX];
    ULONG64 node_guid;
    UCHAR node_type;
    UCHAR phys_port_cnt;
};
static_assert((offsetof(ib_device, slot_52) - offsetof(ib_device, query_device)) / sizeof(PVOID) == 52,
              "53 operation slots");
static_assert(offsetof(ib_device, req_notify_cq) - offsetof(ib_device, query_device) == 32 * sizeof(PVOID));
static_assert(offsetof(ib_device, attach_mcast) - offsetof(ib_device, query_device) == 50 * sizeof(PVOID));

struct ib_client {
    const char* name;
    int (*add)(ib_device* device);      // optional; non-zero fails the device's registration
    void (*remove)(ib_device* device);  // optional
    LIST_ENTRY list;
};

// The core: the first ib_core_init initialises the registry and sets up the GID/P_Key
// cache client; the ib_core_cleanup that brings the user count back to 0 tears it down.
int ib_core_init(void);
void ib_core_cleanup(void);

// A zeroed record of `size` bytes (the provider's device record, beginning with the
// ib_device) or NULL; freed with ib_dealloc_device after unregistration.
ib_device* ib_alloc_device(size_t size);
void ib_dealloc_device(ib_device* device);

int ib_register_device(ib_device* device);
void ib_unregister_device(ib_device* device);

int ib_register_client(ib_client* client);
void ib_unregister_client(ib_client* client);
PVOID ib_get_client_data(ib_device* device, ib_client* client);
void ib_set_client_data(ib_device* device, ib_client* client, PVOID data);

int ib_register_event_handler(ib_event_handler* handler);
int ib_unregister_event_handler(ib_event_handler* handler);
// Calls every handler on the event's device with the record, under the device's
// event-handler lock (handlers must not block).
void ib_dispatch_event(ib_event* event);

// The device's ports: 0 only for a switch, 1 to the physical port count otherwise.
UCHAR ib_device_first_port(const ib_device* device);
UCHAR ib_device_last_port(const ib_device* device);
