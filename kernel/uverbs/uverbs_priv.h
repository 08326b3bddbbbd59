// The records the user verbs share between their core (devices, files, events, command
// dispatch), their object commands and their data-path commands.
#pragma once

#include <wdm.h>

#include "iwarp/wait.h"
#include "rdma/device.h"
#include "rdma/idr.h"
#include "rdma/verbs.h"
#include "uverbs/ib_file.h"
#include "uverbs/kref.h"
#include "uverbs/umem.h"
#include "uverbs/uobject.h"

inline constexpr int IB_UVERBS_MAX_DEVICES = 32;
inline constexpr ULONG IB_UVERBS_CMD_COUNT = 37;

// One RDMA device seen by the user verbs (pool tag "vmn5").
typedef struct _ib_uverbs_device {
    kref ref;  // the device's own plus one per open VERBS file
    xriw_wait_record comp;  // completed once when the last reference goes
    int devnum;
    ib_file* file_template;  // only its operations are used (pool tag "vmn6")
    ib_device* ib_dev;
    int num_comp_vectors;
    // Set once the device is being removed: its files' objects are gone and their later
    // commands answer -5.
    volatile LONG removed;
    // Commands and mappings running on the device's files; a removal waits for them.
    volatile LONG in_flight;
    // The device's user QPs and CQs live in the process's mappings: the provider keeps
    // software queues for kernel consumers only, a user queue's doorbell is a page of
    // the process and its ring indexes are the library's. A kernel post or poll on them
    // would work on queues that are not there and undo the library's indexes, so the
    // data-path commands refuse them on such a device.
    BOOLEAN user_queues_mapped;
} ib_uverbs_device;

struct ib_uverbs_event_file;

// The private record of a VERBS file (pool tag "vmn4").
typedef struct _ib_uverbs_file {
    kref ref;  // 1 for the file; the async event file holds one more
    KMUTEX mutex;  // context creation and the context's object lists
    ib_uverbs_device* device;
    ib_ucontext* ucontext;
    ib_event_handler event_handler;
    ib_uverbs_event_file* async_file;
    hca_context* hca;
    ib_file* filp;
    LIST_ENTRY device_link;  // on the device's list of files, for its removal
    LIST_ENTRY event_files;  // the EVENT files it made, under uverbs_device_lock
} ib_uverbs_file;

// The private record of an EVENT file (pool tag "vmn3").
struct ib_uverbs_event_file {
    kref ref;
    ib_file* filp;  // NULL once released: no event is queued any more
    ib_uverbs_file* uverbs_file;
    KSPIN_LOCK lock;  // event_list and filp
    ULONG is_async;
    xriw_counted_event wait;
    volatile LONG blocked;
    volatile LONG closing;
    LIST_ENTRY event_list;
    LIST_ENTRY creator_link;  // on its VERBS file's event_files, under uverbs_device_lock
};

// One queued event (pool tags "vmn2" asynchronous, "vmn1" completion); a read returns
// its first 16 (asynchronous) or 8 (completion) bytes.
typedef struct _ib_uverbs_event {
    ULONG64 element;
    ULONG event_type;
    ULONG reserved;
    LIST_ENTRY list;
    LIST_ENTRY obj_list;
    ULONG* counter;
} ib_uverbs_event;
static_assert(offsetof(ib_uverbs_event, list) == 16);

typedef struct _ib_ucq_object {
    ib_uobject uobject;
    ib_uverbs_file* uverbs_file;
    LIST_ENTRY comp_list;
    LIST_ENTRY async_list;
    ULONG comp_events_reported;
    ULONG async_events_reported;
} ib_ucq_object;

typedef struct _ib_uevent_object {
    ib_uobject uobject;
    LIST_ENTRY event_list;
    ULONG events_reported;
} ib_uevent_object;

typedef struct _ib_uqp_object {
    ib_uevent_object uevent;
    LIST_ENTRY mcast_list;
} ib_uqp_object;

typedef ib_uevent_object ib_usrq_object;

typedef struct _ib_umr_object {
    ib_uobject uobject;
    ib_umem umem;
} ib_umr_object;

// One multicast group a QP is attached to (pool tag "vc14").
typedef struct _ib_mcast_entry {
    LIST_ENTRY list;
    ib_gid gid;
    USHORT lid;
} ib_mcast_entry;

// The seven id tables, global to the driver, under one lock.
extern idr ib_uverbs_pd_idr;
extern idr ib_uverbs_mr_idr;
extern idr ib_uverbs_mw_idr;
extern idr ib_uverbs_ah_idr;
extern idr ib_uverbs_cq_idr;
extern idr ib_uverbs_qp_idr;
extern idr ib_uverbs_srq_idr;
extern KSPIN_LOCK uverbs_idr_lock;

typedef LONG (*ib_uverbs_cmd_fn)(ib_uverbs_file* file, const UCHAR* user_in, ULONG in_len, void* user_out,
                                 ULONG out_len);

// Handlers: the input length on success, else a negative errno.
LONG ib_uverbs_get_context(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_query_device(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_query_port(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_alloc_pd(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_dealloc_pd(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_create_ah(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_destroy_ah(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_reg_mr(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_dereg_mr(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_alloc_mw(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_dealloc_mw(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_create_comp_channel(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_create_cq(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_resize_cq(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_destroy_cq(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_poll_cq(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_req_notify_cq(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_create_qp(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_query_qp(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_modify_qp(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_destroy_qp(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_post_send(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_post_recv(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_attach_mcast(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_detach_mcast(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_create_srq(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_modify_srq(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_query_srq(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_destroy_srq(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);
LONG ib_uverbs_post_srq_recv(ib_uverbs_file*, const UCHAR*, ULONG, void*, ULONG);

// Core services of the object commands.
ib_file* ib_uverbs_alloc_event_file(ib_uverbs_file* file, ULONG is_async, ib_uverbs_event_file** out);
ib_uverbs_event_file* ib_uverbs_lookup_comp_file(ULONG64 handle, ib_uverbs_file* file);
void ib_uverbs_put_event_file(ib_uverbs_event_file* ev_file);
void ib_uverbs_release_file_ref(ib_uverbs_file* file);
void ib_uverbs_comp_handler(ib_cq* cq, PVOID cq_context);
void ib_uverbs_cq_event_handler(ib_event* event, PVOID context);
void ib_uverbs_qp_event_handler(ib_event* event, PVOID context);
void ib_uverbs_srq_event_handler(ib_event* event, PVOID context);
void ib_uverbs_event_handler(ib_event_handler* handler, ib_event* event);
void ib_uverbs_async_handler(ib_uverbs_file* file, ULONG64 element, ULONG event_type, LIST_ENTRY* obj_list,
                             ULONG* counter);
void ib_uverbs_release_ucq(ib_uverbs_file* file, ib_uverbs_event_file* channel, ib_ucq_object* ucq);
void ib_uverbs_release_uevent(ib_uverbs_file* file, ib_uevent_object* uobj);
void ib_uverbs_cleanup_ucontext(ib_uverbs_file* file, ib_ucontext* context);

// Uobject helpers.
void uobj_init(ib_uobject* uobj, ULONG64 user_handle, ib_ucontext* context);
ib_uobject* uobj_idr_lookup(idr* map, int id, ib_ucontext* context);
PVOID uobj_get_object(idr* map, int id, ib_ucontext* context);
ib_uobject* uobj_get_locked(idr* map, int id, ib_ucontext* context);
void uobj_put(ib_uobject* uobj);
void uobj_put_object(PVOID object_uobject);
int uobj_idr_add(idr* map, ib_uobject* uobj);
void uobj_idr_remove(idr* map, ib_uobject* uobj);

// Little-endian field access in copied command buffers.
inline ULONG uv_get32(const UCHAR* p)
{
    ULONG v;
    RtlCopyMemory(&v, p, 4);
    return v;
}
inline ULONG64 uv_get64(const UCHAR* p)
{
    ULONG64 v;
    RtlCopyMemory(&v, p, 8);
    return v;
}
inline USHORT uv_get16(const UCHAR* p)
{
    USHORT v;
    RtlCopyMemory(&v, p, 2);
    return v;
}
// A flag or count that other threads change with interlocked operations.
inline LONG uv_read(volatile LONG* p) { return InterlockedCompareExchange(p, 0, 0); }

inline void uv_put32(UCHAR* p, ULONG v) { RtlCopyMemory(p, &v, 4); }
inline void uv_put64(UCHAR* p, ULONG64 v) { RtlCopyMemory(p, &v, 8); }
inline void uv_put16(UCHAR* p, USHORT v) { RtlCopyMemory(p, &v, 2); }
