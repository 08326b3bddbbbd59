// The kernel verbs of the RDMA core: the records of the objects that a device creates
// (protection domains, completion queues, queue pairs, shared receive queues, memory
// regions and windows, address handles, fast-register page lists, user contexts), the
// work-request and completion records that the data path passes straight to the
// device, the attribute records of the device queries, and the verbs themselves.
//
// Each verb is a thin layer over an operation slot of the object's device
// (rdma/device.h); it keeps object ownership and the use counts that stop a busy object
// from being destroyed. Verbs that create an object return the object or a negative
// error from -999 to -1 carried in the pointer (rdma/err.h: IS_ERR, PTR_ERR).
#pragma once

#include <wdm.h>

#include "rdma/err.h"

struct ib_device;
struct ib_pd;
struct ib_cq;
struct ib_srq;
struct ib_qp;
struct ib_mr;
struct ib_mw;
struct ib_ah;
struct ib_ucontext;
struct ib_event;
struct ib_event_handler;
struct user_mmap_area;  // the user-mapping request of the user-mode interface

// Node types and transports.
enum : UCHAR {
    RDMA_NODE_IB_CA = 1,
    RDMA_NODE_IB_SWITCH = 2,
    RDMA_NODE_RNIC = 4,
};
enum : int {
    RDMA_TRANSPORT_IB = 0,
    RDMA_TRANSPORT_IWARP = 1,
};

// Port states.
enum : LONG {
    IB_PORT_NOP = 0,
    IB_PORT_DOWN = 1,
    IB_PORT_INIT = 2,
    IB_PORT_ARMED = 3,
    IB_PORT_ACTIVE = 4,
};

// QP types and states, and the attribute-mask bits the core and the provider use.
enum : ULONG {
    IB_QPT_RC = 2,
    IB_QPT_UD = 4,
    IB_QPT_RAW_PACKET = 8,
};
enum : LONG {
    IB_QPS_RESET = 0,
    IB_QPS_INIT = 1,
    IB_QPS_RTR = 2,
    IB_QPS_RTS = 3,
    IB_QPS_SQD = 4,
    IB_QPS_SQE = 5,
    IB_QPS_ERR = 6,
};
enum : int {
    IB_QP_STATE = 0x1,
    IB_QP_ACCESS_FLAGS = 0x8,
    IB_QP_RQ_PSN = 0x1000,
    IB_QP_SQ_PSN = 0x10000,
};
enum : int {
    IB_ACCESS_LOCAL_WRITE = 1,
    IB_ACCESS_REMOTE_WRITE = 2,
    IB_ACCESS_REMOTE_READ = 4,
};

// Completion-queue arming.
enum : int {
    IB_CQ_SOLICITED = 1,
    IB_CQ_NEXT_COMP = 2,
    IB_CQ_REPORT_MISSED_EVENTS = 4,
};

// Work requests and completions.
enum : ULONG {
    IB_WR_RDMA_WRITE = 0,
    IB_WR_SEND = 2,
    IB_WR_RDMA_READ = 4,
    IB_WR_SEND_WITH_INV = 8,
    IB_WR_RDMA_READ_WITH_INV = 9,
    IB_WR_LOCAL_INV = 10,
    IB_WR_FAST_REG_MR = 11,
};
enum : ULONG {
    IB_SEND_FENCE = 0x1,
    IB_SEND_SIGNALED = 0x2,
    IB_SEND_SOLICITED = 0x4,
    IB_SEND_INLINE = 0x8,
    IB_SEND_DEFER_DOORBELL = 0x10,  // the NDK consumer's "defer" flag
};
enum : ULONG {
    IB_WC_SUCCESS = 0,
    IB_WC_WR_FLUSH_ERR = 5,
};
enum : ULONG {
    IB_WC_SEND = 0,
    IB_WC_RDMA_WRITE = 1,
    IB_WC_RDMA_READ = 2,
    IB_WC_BIND_MW = 5,
    IB_WC_LOCAL_INV = 7,
    IB_WC_FAST_REG_MR = 8,
    IB_WC_RECV = 128,
};
enum : ULONG {
    IB_WC_WITH_INVALIDATE = 0x4,
};

// A 16-byte GID. On these adapters: the port's MAC address, then ten zero bytes.
union ib_gid {
    UCHAR raw[16];
    struct {
        UCHAR subnet_prefix[8];
        UCHAR interface_id[8];
    } global;
};
static_assert(sizeof(ib_gid) == 16 && alignof(ib_gid) == 1);

struct ib_device_attr {
    ULONG64 fw_ver;
    ULONG64 sys_image_guid;
    ULONG64 max_mr_size;
    ULONG64 page_size_cap;
    ULONG vendor_id;
    ULONG vendor_part_id;
    ULONG hw_ver;
    ULONG max_qp;
    ULONG max_qp_wr;
    ULONG device_cap_flags;
    ULONG max_sge;  // receive scatter entries
    ULONG max_sge_rd;
    ULONG max_cq;
    ULONG max_cqe;
    ULONG max_mr;
    ULONG max_pd;
    ULONG max_qp_rd_atom;  // inbound reads per QP (IRD)
    ULONG max_ee_rd_atom;
    ULONG max_res_rd_atom;      // adapter-wide inbound-read resources
    ULONG max_qp_init_rd_atom;  // outbound reads per QP (ORD)
    ULONG max_ee_init_rd_atom;
    ULONG atomic_cap;
    ULONG max_ee;
    ULONG max_rdd;
    ULONG max_mw;
    ULONG max_raw_ipv6_qp;
    ULONG max_raw_ethy_qp;
    ULONG max_mcast_grp;
    ULONG max_mcast_qp_attach;
    ULONG max_total_mcast_qp_attach;
    ULONG max_ah;
    ULONG max_fmr;
    ULONG max_map_per_fmr;
    ULONG max_srq;
    ULONG max_srq_wr;
    ULONG max_srq_sge;
    USHORT max_pkeys;
    UCHAR local_ca_ack_delay;
    // What this provider reports beyond the common limits.
    ULONG max_fast_reg_page_list_len;
    ULONG max_send_sge;
    ULONG max_inline_data;
    ULONG ftid_base;  // the adapter's filter-tid base
};
static_assert(offsetof(ib_device_attr, vendor_id) == 32);
static_assert(offsetof(ib_device_attr, max_srq_sge) == 32 + 31 * 4);
static_assert(offsetof(ib_device_attr, max_pkeys) == 160 && offsetof(ib_device_attr, local_ca_ack_delay) == 162);

struct ib_port_attr {
    LONG state;  // IB_PORT_ACTIVE when usable
    LONG max_mtu;
    LONG active_mtu;
    LONG gid_tbl_len;
    ULONG port_cap_flags;
    ULONG max_msg_sz;
    ULONG bad_pkey_cntr;
    ULONG qkey_viol_cntr;
    USHORT pkey_tbl_len;
    USHORT lid;
    USHORT sm_lid;
    UCHAR lmc;
    UCHAR max_vl_num;
    UCHAR sm_sl;
    UCHAR subnet_timeout;
    UCHAR init_type_reply;
    UCHAR active_width;
    UCHAR active_speed;
    UCHAR phys_state;
};
typedef ib_port_attr ib_port_attributes;
static_assert(offsetof(ib_port_attr, pkey_tbl_len) == 32 && offsetof(ib_port_attr, lmc) == 38);
static_assert(offsetof(ib_port_attr, active_speed) + 1 == offsetof(ib_port_attr, phys_state));

// The user-data record the user-mode interface passes to provider operations.
struct ib_udata {
    PVOID inbuf;   // user address
    PVOID outbuf;  // user address
    ULONG64 inlen;
    ULONG64 outlen;
};

// A user context: its device and its seven lists of user objects.
struct ib_ucontext {
    ib_device* device;
    PVOID owner;  // the process that opened it
    LIST_ENTRY pd_list;
    LIST_ENTRY mr_list;
    LIST_ENTRY mw_list;
    LIST_ENTRY cq_list;
    LIST_ENTRY qp_list;
    LIST_ENTRY srq_list;
    LIST_ENTRY ah_list;
};

typedef void (*ib_comp_handler)(ib_cq* cq, PVOID cq_context);
typedef void (*ib_async_handler)(ib_event* event, PVOID context);

// Use counts are changed only with interlocked operations.
struct ib_pd {
    ib_device* device;
    PVOID uobject;  // none for kernel consumers
    volatile LONG usecnt;  // objects made on the PD
};

struct ib_cq {
    ib_device* device;
    PVOID uobject;
    ib_comp_handler comp_handler;
    ib_async_handler event_handler;
    PVOID cq_context;
    ULONG cqe;               // entries
    volatile LONG usecnt;    // QPs using the CQ
};

struct ib_srq {
    ib_device* device;
    ib_pd* pd;
    volatile LONG usecnt;  // QPs using the SRQ
    PVOID uobject;
    ib_async_handler event_handler;
    PVOID srq_context;
};

struct ib_qp {
    ib_device* device;
    ib_pd* pd;
    ib_cq* send_cq;
    ib_cq* recv_cq;
    ib_srq* srq;
    PVOID uobject;
    ib_async_handler event_handler;
    PVOID qp_context;
    ULONG qp_num;   // set by the provider
    ULONG qp_type;  // IB_QPT_RC for NDK queue pairs
};

struct ib_mr {
    ib_device* device;
    ib_pd* pd;
    PVOID uobject;
    ULONG lkey;
    ULONG rkey;
    volatile LONG usecnt;  // while not 0 the region is not deregistered
};

struct ib_mw {
    ib_device* device;
    ib_pd* pd;
    PVOID uobject;
    ULONG rkey;
};

struct ib_ah {
    ib_device* device;
    ib_pd* pd;
    PVOID uobject;
};

struct ib_global_route {
    ib_gid dgid;
    ULONG flow_label;
    UCHAR sgid_index;
    UCHAR hop_limit;
    UCHAR traffic_class;
};

struct ib_ah_attr {
    ib_global_route grh;
    USHORT dlid;
    UCHAR sl;
    UCHAR src_path_bits;
    UCHAR static_rate;
    UCHAR ah_flags;
    UCHAR port_num;
};

// A path record of an InfiniBand route (an iWARP route has none).
struct ib_sa_path_rec {
    ib_gid dgid;
    ib_gid sgid;
    USHORT dlid;
    USHORT slid;
    ULONG raw_traffic;
    ULONG flow_label;
    UCHAR hop_limit;
    UCHAR traffic_class;
    ULONG reversible;
    UCHAR numb_path;
    USHORT pkey;
    UCHAR sl;
    UCHAR mtu_selector;
    UCHAR mtu;
    UCHAR rate_selector;
    UCHAR rate;
    UCHAR packet_life_time_selector;
    UCHAR packet_life_time;
    UCHAR preference;
};

struct ib_fast_reg_page_list {
    ib_device* device;
    ULONG64* page_list;  // set by the provider
    ULONG max_page_list_len;
};

struct ib_qp_cap {
    ULONG max_send_wr;
    ULONG max_recv_wr;
    ULONG max_send_sge;
    ULONG max_recv_sge;
    ULONG max_inline_data;
};

struct ib_qp_init_attr {
    ib_async_handler event_handler;
    PVOID qp_context;
    ib_cq* send_cq;
    ib_cq* recv_cq;
    ib_srq* srq;
    ib_qp_cap cap;  // the provider writes the depths and the inline limit back
    ULONG sq_sig_type;
    ULONG qp_type;
};

struct ib_qp_attr {
    LONG qp_state;
    ULONG rq_psn;  // the provider takes the low 16 bits as doorbell increments
    ULONG sq_psn;
    ULONG qp_access_flags;
    ib_qp_cap cap;
    UCHAR max_rd_atomic;
    UCHAR max_dest_rd_atomic;
};
static_assert(offsetof(ib_qp_attr, qp_state) == 0);

struct ib_srq_attr {
    ULONG max_wr;
    ULONG max_sge;
    ULONG srq_limit;
};

struct ib_srq_init_attr {
    ib_async_handler event_handler;
    PVOID srq_context;
    ib_srq_attr attr;
};

// One scatter-gather entry: 16 bytes as the provider reads them.
struct ib_sge {
    ULONG64 addr;
    ULONG length;
    ULONG lkey;
};
static_assert(sizeof(ib_sge) == 16);

struct ib_send_wr {
    ib_send_wr* next;
    ULONG64 wr_id;
    ib_sge* sg_list;
    int num_sge;
    ULONG opcode;
    ULONG send_flags;
    ULONG invalidate_rkey;
    union {
        struct {
            ULONG64 remote_addr;
            ULONG rkey;
        } rdma;
        struct {
            ib_ah* ah;
            ULONG remote_qpn;
            ULONG remote_qkey;
        } ud;
        struct {
            ULONG64 remote_addr;
            ULONG64 compare_add;
            ULONG64 swap;
            ULONG rkey;
        } atomic;
        struct {
            ULONG64 iova_start;
            ib_fast_reg_page_list* page_list;
            UCHAR page_shift;
            ULONG page_list_len;
            ULONG length;
            ULONG access_flags;
            ULONG rkey;
        } fast_reg;
    } wr;
};
typedef ib_send_wr ib_send_request;

struct ib_recv_wr {
    ib_recv_wr* next;
    ULONG64 wr_id;
    ib_sge* sg_list;
    int num_sge;
};
typedef ib_recv_wr ib_recv_request;

struct ib_wc {
    ULONG64 wr_id;
    ULONG status;  // 0 success, 5 flushed
    ULONG opcode;
    ULONG vendor_err;
    ULONG byte_len;
    union {
        ULONG64 value;
        ULONG invalidate_rkey;  // the key a received send-with-invalidate invalidated
        ULONG imm_data;
    } ex;
    ULONG wc_flags;  // IB_WC_WITH_INVALIDATE
    // The QP the completion belongs to (NULL when the provider cannot tell). Its record
    // may be gone once the poll returns (another processor may destroy the QP): only
    // what the poll copied below is read after it.
    ib_qp* qp;
    ULONG qp_num;       // the QP's number, 0 with no QP
    PVOID qp_context;   // the QP's consumer context, NULL with no QP
};
typedef ib_wc ib_work_completion;

struct ib_phys_buf {
    ULONG64 addr;
    ULONG64 size;
};

// Transport of a node type: RNICs speak iWARP, everything else InfiniBand.
int rdma_node_get_transport(UCHAR node_type);

// Queries: straight calls of the slots; ib_query_port refuses a port the device does
// not have (-22).
int ib_query_device(ib_device* device, ib_device_attr* attr);
int ib_query_port(ib_device* device, UCHAR port, ib_port_attr* attr);
int ib_query_gid(ib_device* device, UCHAR port, int index, ib_gid* gid);
int ib_query_pkey(ib_device* device, UCHAR port, USHORT index, USHORT* pkey);

ib_pd* ib_alloc_pd(ib_device* device);
int ib_dealloc_pd(ib_pd* pd);  // -16 while objects use the PD

ib_ah* ib_create_ah(ib_pd* pd, ib_ah_attr* attr);
int ib_destroy_ah(ib_ah* ah);

ib_cq* ib_create_cq(ib_device* device, ib_comp_handler comp_handler, ib_async_handler event_handler,
                    PVOID cq_context, int cqe);
int ib_destroy_cq(ib_cq* cq);  // -16 while QPs use the CQ
int ib_resize_cq(ib_cq* cq, int cqe);
int ib_modify_cq(ib_cq* cq, ULONG count, ULONG value, PVOID context);

ib_qp* ib_create_qp(ib_pd* pd, ib_qp_init_attr* init_attr);
int ib_modify_qp(ib_qp* qp, ib_qp_attr* attr, int mask);
int ib_query_qp(ib_qp* qp, ib_qp_attr* attr, int mask, ib_qp_init_attr* init_attr);
int ib_destroy_qp(ib_qp* qp);

int ib_query_srq(ib_srq* srq, ib_srq_attr* attr);
int ib_destroy_srq(ib_srq* srq);  // -16 while QPs use the SRQ

ib_mr* ib_get_dma_mr(ib_pd* pd, int access);
ib_mr* ib_reg_phys_mr(ib_pd* pd, ib_phys_buf* buffers, int count, int access, ULONG64* iova);
ib_mr* ib_alloc_fast_reg_mr(ib_pd* pd, int max_pages);
int ib_dereg_mr(ib_mr* mr);  // -16 while the region is in use
// The caller gives up a region whose deregistration failed: the provider keeps it while
// the adapter may reach it and frees it when the device ends; its PD can then go.
void ib_abandon_mr(ib_mr* mr);

ib_fast_reg_page_list* ib_alloc_fast_reg_page_list(ib_device* device, int page_list_len);
void ib_free_fast_reg_page_list(ib_fast_reg_page_list* page_list);

ib_mw* ib_alloc_mw(ib_pd* pd);
int ib_dealloc_mw(ib_mw* mw);
// The caller gives up a window whose deallocation failed, as ib_abandon_mr a region.
void ib_abandon_mw(ib_mw* mw);

// -22 unless the GID is multicast (first byte 0xff) and the QP unreliable datagram.
int ib_attach_mcast(ib_qp* qp, ib_gid* gid, USHORT lid);
int ib_detach_mcast(ib_qp* qp, ib_gid* gid, USHORT lid);
