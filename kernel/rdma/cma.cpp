// The RDMA connection manager: start and stop, the thread, identifiers and their states,
// binding and the port spaces, address and route resolution, and destruction.
#include "rdma/cma.h"

#include "nic/trace_log.h"

#include "iwarp/route.h"
#include "rdma/cache.h"
#include "rdma/cma_priv.h"
#include "rdma/err.h"
#include "rdma/iwcm.h"
#include "rdma/list.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

// Drives connection identifiers through a state machine guarded by a spin lock in each, from idle
// through bound, address resolution and route resolution to destruction. The resolve calls claim a
// state change, take a reference and return; the result reaches the user's handler through
// addr_handler or through work run on one system thread. cma_mutex guards the device list, the
// listen-any list and the links between identifiers and devices. cma_init must come before any
// other use, and destruction waits until the references are dropped.
KMUTEX cma_mutex;
LIST_ENTRY cma_dev_list;
LIST_ENTRY cma_listen_any_list;
ib_client cma_client;

namespace {

constexpr ULONG kIdTag = RDMA_TAG("ca05");
// Both deferred-work tags mark the same record type. The code that frees a record works out its
// tag again from old_state, so a new kind of work needs a matching choice there.
constexpr ULONG kRouteWorkTag = RDMA_TAG("ca07");
constexpr ULONG kLoopbackWorkTag = RDMA_TAG("ca08");


volatile LONG cma_users;
rdma_address_client cma_addr_client;


HANDLE cma_thread_handle;
PVOID cma_thread_object;
KEVENT cma_thread_event;
// Set to 1 to ask the thread to end; the thread resets it to 0 on its way out, which a stop
// without a thread object polls for.
volatile LONG cma_thread_stop;
LIST_ENTRY cma_work_list;
KSPIN_LOCK cma_work_lock;

// ---------------------------------------------------------------------------
// The thread

void core_cma_thread(PVOID)
{
    // Sleeps until the event is set, then empties the work list one entry at a time, running each
    // outside the spin lock. The stop flag is tested before each entry, so a stop leaves the rest
    // for _DiscardQueuedWork.
    for (;;) {
        KeWaitForSingleObject(&cma_thread_event, Executive, KernelMode, FALSE, NULL);
        // Cleared before the list is drained: work queued afterwards sets the event again, whereas
        // clearing after the drain could erase the signal for an entry that has just arrived.
        KeClearEvent(&cma_thread_event);
        if (ReadAcquire(&cma_thread_stop) != 0) break;
        for (;;) {
            if (ReadAcquire(&cma_thread_stop) != 0) break;
            RDMA_LOCK_HANDLE lh;
            rdma_spin_lock(&cma_work_lock, &lh);
            PLIST_ENTRY entry = IsListEmpty(&cma_work_list) ? NULL : RemoveHeadList(&cma_work_list);
            rdma_spin_unlock(&lh);
            if (entry == NULL) break;
            cma_work* work = CONTAINING_RECORD(entry, cma_work, list);
            work->func(work);
        }
        if (ReadAcquire(&cma_thread_stop) != 0) break;
    }
    // The event is set before the stop flag is reset: a stop that has no thread object to
    // wait on returns once it reads the flag reset, and the next start initialises the
    // event again, which must not find this thread still inside KeSetEvent.
    KeSetEvent(&cma_thread_event, 0, FALSE);
    InterlockedExchange(&cma_thread_stop, 0);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "shutdown\n");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Resets the event and the flag before the thread exists. Failing to get the thread object is not
// an error: the thread keeps its default priority and _StopThread falls back to polling the flag.
int _StartThread(void)
{
    KeInitializeEvent(&cma_thread_event, NotificationEvent, FALSE);
    InterlockedExchange(&cma_thread_stop, 0);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    NTSTATUS status =
        PsCreateSystemThread(&cma_thread_handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, core_cma_thread, NULL);
    if (!NT_SUCCESS(status)) {
        cma_thread_handle = NULL;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Unable to start cma thread!\n");
        return -RDMA_ENOMEM;
    }
    // The reference also lets the stop wait for the thread itself to end, not only for
    // its last word.
    cma_thread_object = NULL;
    status = ObReferenceObjectByHandle(cma_thread_handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                       &cma_thread_object, NULL);
    if (NT_SUCCESS(status))
        KeSetPriorityThread((PKTHREAD)cma_thread_object, LOW_REALTIME_PRIORITY);
    else
        cma_thread_object = NULL;
    return 0;
}

// Work still queued when the thread stops is not run; its records are freed and the
// identifier references they hold are dropped, so that the identifiers' destruction does
// not wait for them forever.
void _DiscardQueuedWork(void)
{
    for (;;) {
        RDMA_LOCK_HANDLE lh;
        rdma_spin_lock(&cma_work_lock, &lh);
        PLIST_ENTRY entry = IsListEmpty(&cma_work_list) ? NULL : RemoveHeadList(&cma_work_list);
        rdma_spin_unlock(&lh);
        if (entry == NULL) return;
        // Each queued entry is taken to be embedded in a cma_deferred_work, so work of another
        // type must not be on the list here.
        auto* work = CONTAINING_RECORD(entry, cma_deferred_work, work.list);
        const ULONG tag = work->old_state == CMA_ROUTE_QUERY ? kRouteWorkTag : kLoopbackWorkTag;
        cma_deref_id(work->id);
        rdma_free(work, tag);
    }
}

void _StopThread(void)
{
    if (cma_thread_handle == NULL) return;
    // The flag goes up before the event, so that the woken thread sees it.
    InterlockedExchange(&cma_thread_stop, 1);
    KeSetEvent(&cma_thread_event, 1, FALSE);
    if (cma_thread_object != NULL) {
        KeWaitForSingleObject(cma_thread_object, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(cma_thread_object);
        cma_thread_object = NULL;
    } else {
        // Without the thread object, the handshake on the stop flag is all there is.
        LARGE_INTEGER interval;
        interval.QuadPart = -10 * 1000;  // 1 ms
        while (ReadAcquire(&cma_thread_stop) != 0) {
            // The thread clears this same event when it wakes, so it is set again on each round
            // until the flag reads 0.
            KeSetEvent(&cma_thread_event, 1, FALSE);
            KeWaitForSingleObject(&cma_thread_event, Executive, KernelMode, FALSE, &interval);
        }
    }
    ZwClose(cma_thread_handle);
    cma_thread_handle = NULL;
    _DiscardQueuedWork();
}

// ---------------------------------------------------------------------------
// Address and route resolution

void cma_run_deferred_work(cma_work* w)
{
    // Second half of a loopback address or route resolution, run on the thread: moves the state
    // from old_state to new_state and delivers the stored event. If the identifier has left
    // old_state, for instance because it is being destroyed, the event is dropped.
    auto* work = CONTAINING_RECORD(w, cma_deferred_work, work);
    rdma_cm_id* id = work->id;
    const ULONG tag = work->old_state == CMA_ROUTE_QUERY ? kRouteWorkTag : kLoopbackWorkTag;
    bool destroy = false;

    mutex_acquire(&id->handler_mutex);
    if (cma_comp_exch(id, work->old_state, work->new_state)) {
        if (cma_deliver(id, &work->event) != 0) {
            cma_exch(id, CMA_DESTROYING);
            destroy = true;
        }
    }
    mutex_release(&id->handler_mutex);
    // The work's reference goes before the destruction, which waits for the count to reach 0 and
    // would otherwise wait for this function. The mutex is already released, because the
    // destruction takes it and then frees the identifier.
    cma_deref_id(id);
    if (destroy) rdma_destroy_id(id);
    rdma_free(work, tag);
}

// Takes no reference: the caller must already hold one for the record.
cma_deferred_work* _NewDeferredWork(rdma_cm_id* id, ULONG tag, ULONG old_state, ULONG new_state, ULONG event)
{
    auto* work = (cma_deferred_work*)rdma_zalloc(sizeof(cma_deferred_work), tag);
    if (work == NULL) return NULL;
    work->work.func = cma_run_deferred_work;
    work->id = id;
    work->old_state = old_state;
    work->new_state = new_state;
    work->event.event = event;
    work->event.status = 0;
    return work;
}

// Completion of rdma_address_resolve. It first claims CMA_ADDR_RESOLVED; a failed lookup or attach
// moves the state back to CMA_ADDR_BOUND, so that resolving can be tried again. If the state has
// been changed elsewhere meanwhile, no event is delivered.
void addr_handler(int status, SOCKADDR* src_addr, rdma_device_address*, PVOID context)
{
    auto* id = (rdma_cm_id*)context;
    rdma_cm_event event = {};
    bool destroy = false;

    mutex_acquire(&id->handler_mutex);
    if (!cma_comp_exch(id, CMA_ADDR_QUERY, CMA_ADDR_RESOLVED)) goto out;

    // An identifier bound to a specific address got its device in rdma_bind_addr; one bound to a
    // wildcard or loopback address may get it only now.
    if (status == 0 && id->cma_dev == NULL) status = cma_attach_device(id);
    if (status != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Address NOT resolved\n");
        if (!cma_comp_exch(id, CMA_ADDR_RESOLVED, CMA_ADDR_BOUND)) goto out;
        event.event = RDMA_CM_EVENT_ADDR_ERROR;
    } else {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "Address resolved\n");
        memcpy(&id->src_addr, src_addr, cma_addr_size(src_addr));
        event.event = RDMA_CM_EVENT_ADDR_RESOLVED;
    }
    event.status = status;

    if (cma_deliver(id, &event) != 0) {
        // A non-zero result asks for destruction. Setting the state under the handler mutex makes
        // later state claims fail before rdma_destroy_id runs.
        cma_exch(id, CMA_DESTROYING);
        destroy = true;
    }
out:
    mutex_release(&id->handler_mutex);
    // Drops the reference taken by rdma_resolve_addr; from here the identifier is used again only
    // if this function destroys it.
    cma_deref_id(id);
    if (destroy) rdma_destroy_id(id);
}

// Picks the first active port in device and port order, or port 1 of the first device if none is
// active. The source GID and P_Key come from index 0 of that port's cached tables. cma_mutex is
// held throughout, as cma_attach_to_dev needs.
int cma_bind_first_active_port(rdma_cm_id* id)
{
    int ret = 0;
    mutex_acquire(&cma_mutex);
    if (IsListEmpty(&cma_dev_list)) {
        mutex_release(&cma_mutex);
        return -RDMA_ENODEV;
    }
    cma_dev_entry* chosen = NULL;
    UCHAR port = 1;
    for (PLIST_ENTRY e = cma_dev_list.Flink; e != &cma_dev_list && chosen == NULL; e = e->Flink) {
        cma_dev_entry* cma_dev = CONTAINING_RECORD(e, cma_dev_entry, list);
        for (UCHAR p = 1; p <= cma_dev->device->phys_port_cnt; p++) {
            ib_port_attr attr = {};
            if (ib_query_port(cma_dev->device, p, &attr) == 0 && attr.state == IB_PORT_ACTIVE) {
                chosen = cma_dev;
                port = p;
                break;
            }
        }
    }
    if (chosen == NULL) {
        chosen = CONTAINING_RECORD(cma_dev_list.Flink, cma_dev_entry, list);
        port = 1;
    }

    ib_gid gid;
    USHORT pkey = 0;
    ret = ib_cache_read_gid(chosen->device, port, 0, &gid);
    if (ret == 0) ret = ib_cache_read_pkey(chosen->device, port, 0, &pkey);
    if (ret == 0) {
        id->port_num = port;
        memcpy(&id->dev_addr.src_dev_addr[4], gid.raw, sizeof(gid.raw));
        // The P_Key sits at bytes 72 and 73 of the device address record.
        id->dev_addr.broadcast[8] = (UCHAR)(pkey >> 8);
        // High byte first: P_Key 0x8001 is stored as 0x80, 0x01.
        id->dev_addr.broadcast[9] = (UCHAR)pkey;
        cma_attach_to_dev(id, chosen);
    }
    mutex_release(&cma_mutex);
    return ret;
}

// Resolves a wildcard or loopback destination without a lookup and queues the completion to the
// thread. On success the caller's reference passes to the work record; on failure it stays with
// the caller. The record is allocated first, so that running out of memory leaves no device
// attached.
int cma_loopback_resolve(rdma_cm_id* id)
{
    cma_deferred_work* work = _NewDeferredWork(id, kLoopbackWorkTag, CMA_ADDR_QUERY, CMA_ADDR_RESOLVED,
                                               RDMA_CM_EVENT_ADDR_RESOLVED);
    if (work == NULL) return -RDMA_ENOMEM;
    if (id->cma_dev == NULL) {
        int ret = cma_bind_first_active_port(id);
        if (ret != 0) {
            rdma_free(work, kLoopbackWorkTag);
            return ret;
        }
    }
    // Both ends are the same port, so its 16-byte GID, 4 bytes into the address, serves as the
    // destination too.
    memcpy(&id->dev_addr.dst_dev_addr[4], &id->dev_addr.src_dev_addr[4], 16);
    // An unspecified source takes the destination's family and address; its port number is left as
    // it was.
    if (cma_any_addr(&id->src_addr)) {
        id->src_addr.si_family = id->dst_addr.si_family;
        if (id->dst_addr.si_family == AF_INET6)
            id->src_addr.Ipv6.sin6_addr = id->dst_addr.Ipv6.sin6_addr;
        else
            id->src_addr.Ipv4.sin_addr = id->dst_addr.Ipv4.sin_addr;
    }
    queue_cma_work(&work->work);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers

void queue_cma_work(cma_work* work)
{
    // The entry is listed before the event is set, so the thread finds it on waking. Once the lock
    // is released the thread may run and free the record, so callers must not touch it afterwards.
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cma_work_lock, &lh);
    InsertTailList(&cma_work_list, &work->list);
    rdma_spin_unlock(&lh);
    KeSetEvent(&cma_thread_event, 1, FALSE);
}

// The answer may be out of date once the lock is released; cma_comp_exch is for changes that
// depend on it.
bool cma_comp(rdma_cm_id* id, ULONG state)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&id->lock, &lh);
    const bool ret = id->state == state;
    rdma_spin_unlock(&lh);
    return ret;
}

// The compare and the store share one hold of the lock, so of two callers racing to leave the same
// state only one gets true. Operations are claimed, and undone after a failure, this way.
bool cma_comp_exch(rdma_cm_id* id, ULONG old_state, ULONG new_state)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&id->lock, &lh);
    const bool ret = id->state == old_state;
    if (ret) id->state = new_state;
    rdma_spin_unlock(&lh);
    return ret;
}

ULONG cma_exch(rdma_cm_id* id, ULONG new_state)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&id->lock, &lh);
    const ULONG old = id->state;
    id->state = new_state;
    rdma_spin_unlock(&lh);
    return old;
}

void cma_deref_id(rdma_cm_id* id)
{
    // The last reference wakes cma_free_id, which frees the identifier, so a caller must not use
    // it after dropping its own.
    if (InterlockedDecrement(&id->refcount) == 0) xriw_signal_reply(&id->comp, 0);
}

// Records the running thread around the handler call, so that rdma_destroy_id recognises a call
// from inside the handler and only sets destroy_requested. A handler that returns 0 after such a
// request makes this return 1, and the caller then destroys the identifier once it has released
// the handler mutex. A nested delivery leaves the request to the outer one.
int cma_deliver(rdma_cm_id* id, rdma_cm_event* event)
{
    PVOID previous = InterlockedExchangePointer(&id->handler_thread, KeGetCurrentThread());
    int ret = id->event_handler(id, event);
    InterlockedExchangePointer(&id->handler_thread, previous);
    // Only the outermost delivery on this thread may end the identifier.
    if (previous == NULL && InterlockedExchange(&id->destroy_requested, 0) != 0 && ret == 0) ret = 1;
    return ret;
}

// For IPv4 only the first byte is tested, so any address that starts with 0 counts as unspecified;
// IPv6 needs all 16 bytes zero.
bool cma_any_addr(const SOCKADDR_INET* addr)
{
    if (addr->si_family == AF_INET6) {
        for (UCHAR b : addr->Ipv6.sin6_addr.u.Byte)
            if (b != 0) return false;
        return true;
    }
    return ((const UCHAR*)&addr->Ipv4.sin_addr)[0] == 0;
}

bool cma_loopback_addr(const SOCKADDR_INET* addr)
{
    if (addr->si_family == AF_INET6) {
        static const UCHAR loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return memcmp(addr->Ipv6.sin6_addr.u.Byte, loopback, 16) == 0;
    }
    return ((const UCHAR*)&addr->Ipv4.sin_addr)[0] == 127;
}

size_t cma_addr_size(const SOCKADDR* addr)
{
    return addr->sa_family == AF_INET6 ? sizeof(SOCKADDR_IN6) : sizeof(SOCKADDR_IN);
}

// Call with cma_mutex held, as it guards id_list. The device reference taken here is given back by
// cma_detach_device.
void cma_attach_to_dev(rdma_cm_id* id, cma_dev_entry* cma_dev)
{
    InterlockedIncrement(&cma_dev->refcount);
    id->cma_dev = cma_dev;
    id->device = cma_dev->device;
    InsertTailList(&cma_dev->id_list, &id->list);
}

// Takes the first 16 bytes of the source device address as a GID and attaches the first device
// whose cache holds it. The result is -RDMA_ENODEV with no devices at all, and -RDMA_ENOENT when
// none has the GID.
int cma_attach_device(rdma_cm_id* id)
{
    ib_gid gid;
    memcpy(gid.raw, id->dev_addr.src_dev_addr, sizeof(gid.raw));
    mutex_acquire(&cma_mutex);
    int ret = IsListEmpty(&cma_dev_list) ? -RDMA_ENODEV : -RDMA_ENOENT;
    for (PLIST_ENTRY e = cma_dev_list.Flink; e != &cma_dev_list; e = e->Flink) {
        cma_dev_entry* cma_dev = CONTAINING_RECORD(e, cma_dev_entry, list);
        if (ib_cache_find_gid(cma_dev->device, &gid, &id->port_num, NULL) == 0) {
            cma_attach_to_dev(id, cma_dev);
            ret = 0;
            break;
        }
    }
    mutex_release(&cma_mutex);
    return ret;
}

void cma_deref_dev(cma_dev_entry* cma_dev)
{
    if (InterlockedDecrement(&cma_dev->refcount) == 0) xriw_signal_reply(&cma_dev->comp, 0);
}

void cma_detach_device(rdma_cm_id* id)
{
    mutex_acquire(&cma_mutex);
    cma_dev_entry* cma_dev = id->cma_dev;
    if (cma_dev != NULL) {
        // Device removal may have taken the identifier off the list already; the entry
        // is then linked to itself and unlinking it again changes nothing.
        rdma_list_del_init(&id->list);
        id->cma_dev = NULL;
        cma_deref_dev(cma_dev);
    }
    mutex_release(&cma_mutex);
}

// Asks the routing code for the local address that reaches dst and binds to it with source port 0.
int cma_bind_source(rdma_cm_id* id, const SOCKADDR* dst)
{
    SOCKADDR_INET src;
    RtlZeroMemory(&src, sizeof(src));
    if (dst->sa_family == AF_INET6) {
        if (xriw_get_src_route_ip6(&src.Ipv6.sin6_addr, &((const SOCKADDR_IN6*)dst)->sin6_addr) != 0)
            return -RDMA_EADDRNOTAVAIL;
        src.Ipv6.sin6_family = AF_INET6;
    } else {
        const ULONG address = xriw_get_route4(0, ((const SOCKADDR_IN*)dst)->sin_addr.s_addr);
        if (address == 0) return -RDMA_EADDRNOTAVAIL;
        src.Ipv4.sin_family = AF_INET;
        src.Ipv4.sin_addr.s_addr = address;
    }
    return rdma_bind_addr(id, (const SOCKADDR*)&src);
}

// Stops what the given earlier state had in progress: an address query is cancelled through its
// dev_addr, and a listener without a device has its per-device listeners destroyed. Other states
// need no action here.
void cma_cancel_operation(rdma_cm_id* id, ULONG state)
{
    if (state == CMA_ADDR_QUERY) {
        rdma_address_cancel(&id->dev_addr);
        return;
    }
    if (state != CMA_LISTEN || id->cma_dev != NULL) return;

    // The listener leaves the listen-any list first, so no device that arrives meanwhile
    // gives it a new per-device listener; each one is then claimed under the mutex and
    // destroyed outside it, since its destruction waits for its iWARP events, whose
    // handling takes the mutex.
    mutex_acquire(&cma_mutex);
    rdma_list_del_init(&id->list);
    for (;;) {
        // The list is read afresh on each pass, because the mutex was released during the last
        // destruction.
        if (IsListEmpty(&id->listen_list)) break;
        rdma_cm_id* child = CONTAINING_RECORD(id->listen_list.Flink, rdma_cm_id, listen_list);
        cma_claim_device_listener(child);
        mutex_release(&cma_mutex);
        cma_destroy_device_listener(child);
        mutex_acquire(&cma_mutex);
    }
    mutex_release(&cma_mutex);
}

// ---------------------------------------------------------------------------
// Start and stop

int cma_init(void)
{
    if (InterlockedIncrement(&cma_users) != 1) return 0;

    cma_client.name = "cma";
    cma_client.add = cma_client_add;
    cma_client.remove = cma_client_remove;
    cma_port_spaces_init();
    mutex_init(&cma_mutex);
    KeInitializeSpinLock(&cma_work_lock);
    InitializeListHead(&cma_dev_list);
    InitializeListHead(&cma_listen_any_list);
    InitializeListHead(&cma_work_list);

    int ret = _StartThread();
    if (ret != 0) {
        InterlockedExchange(&cma_users, 0);
        return ret;
    }
    rdma_address_client_init(&cma_addr_client);
    // Registered last: the client's add operation can run from here on and needs the lists and the
    // mutex set up above.
    ret = ib_register_client(&cma_client);
    if (ret != 0) {
        rdma_address_client_release(&cma_addr_client);
        // Nothing is left running, so that a later start begins afresh.
        _StopThread();
        InterlockedExchange(&cma_users, 0);
        return ret;
    }
    return 0;
}

void cma_cleanup(void)
{
    if (InterlockedDecrement(&cma_users) != 0) return;
    // Stopping the thread first also drops the references held by queued work, so that destroying
    // an identifier later does not wait for work that will not run.
    _StopThread();
    ib_unregister_client(&cma_client);
    rdma_address_client_release(&cma_addr_client);
    cma_port_spaces_destroy();
}

// ---------------------------------------------------------------------------
// Identifiers

rdma_cm_id* rdma_create_id(rdma_cm_event_handler event_handler, PVOID context, int ps, LONG if_selector)
{
    // Failure comes back as an ERR_PTR value, not NULL.
    auto* id = (rdma_cm_id*)rdma_zalloc(sizeof(rdma_cm_id), kIdTag);
    if (id == NULL) return (rdma_cm_id*)ERR_PTR(-RDMA_ENOMEM);
    id->state = CMA_IDLE;
    id->context = context;
    id->event_handler = event_handler;
    id->ps = ps;
    id->dev_addr.if_selector = if_selector;
    KeInitializeSpinLock(&id->lock);
    xriw_init_wait_record(&id->comp);
    // This first reference belongs to the creator and is dropped in cma_free_id.
    InterlockedExchange(&id->refcount, 1);
    mutex_init(&id->handler_mutex);
    InitializeListHead(&id->listen_list);
    // Linked to itself, so that unlinking an identifier that is on no list changes nothing.
    InitializeListHead(&id->list);
    InitializeListHead(&id->node);
    return id;
}

// Claims the idle state, finds the device that owns the address, then takes a port. A failure
// detaches the device if one was attached and returns the state to CMA_IDLE, so that another bind
// can be tried.
int rdma_bind_addr(rdma_cm_id* id, const SOCKADDR* addr)
{
    if (addr->sa_family != AF_INET && addr->sa_family != AF_INET6) return -RDMA_EINVAL;
    if (!cma_comp_exch(id, CMA_IDLE, CMA_ADDR_BOUND)) return -RDMA_EINVAL;

    SOCKADDR_INET bound;
    RtlZeroMemory(&bound, sizeof(bound));
    memcpy(&bound, addr, cma_addr_size(addr));
    int ret = 0;
    // Wildcard and loopback addresses do not name one device, so the identifier stays without one
    // for now.
    if (!cma_any_addr(&bound) && !cma_loopback_addr(&bound)) {
        ret = rdma_translate_ip(addr, &id->dev_addr);
        if (ret == 0) ret = cma_attach_device(id);
        if (ret != 0) {
            cma_comp_exch(id, CMA_ADDR_BOUND, CMA_IDLE);
            return ret;
        }
    }
    id->src_addr = bound;
    ret = cma_get_port(id);
    if (ret != 0) {
        if (id->cma_dev != NULL) cma_detach_device(id);
        cma_comp_exch(id, CMA_ADDR_BOUND, CMA_IDLE);
    }
    return ret;
}

// An idle identifier is bound first, to src_addr if one is given, else to the local address that
// routes to dst_addr. If the resolution then fails to start, it stays bound and a second call
// skips the bind. The loopback path does not use the timeout.
int rdma_resolve_addr(rdma_cm_id* id, const SOCKADDR* src_addr, const SOCKADDR* dst_addr, ULONG timeout_ms)
{
    int ret;
    if (cma_comp(id, CMA_IDLE)) {
        if (src_addr != NULL && src_addr->sa_family != 0)
            ret = rdma_bind_addr(id, src_addr);
        else
            ret = cma_bind_source(id, dst_addr);
        if (ret != 0) return ret;
    }
    if (!cma_comp_exch(id, CMA_ADDR_BOUND, CMA_ADDR_QUERY)) return -RDMA_EINVAL;

    // Taken before the query starts, since the completion may run and drop it before the call
    // returns.
    InterlockedIncrement(&id->refcount);
    RtlZeroMemory(&id->dst_addr, sizeof(id->dst_addr));
    memcpy(&id->dst_addr, dst_addr, cma_addr_size(dst_addr));
    if (cma_any_addr(&id->dst_addr) || cma_loopback_addr(&id->dst_addr))
        ret = cma_loopback_resolve(id);
    else
        ret = rdma_address_resolve(&cma_addr_client, (const SOCKADDR*)&id->src_addr, dst_addr, &id->dev_addr,
                                   timeout_ms, addr_handler, id);
    // On success the event may already have been delivered and the identifier destroyed
    // by its handler: it is not touched again.
    if (ret != 0) {
        cma_comp_exch(id, CMA_ADDR_QUERY, CMA_ADDR_BOUND);
        cma_deref_id(id);
    }
    return ret;
}

// No lookup is made: a work record carries the state on to CMA_ROUTE_RESOLVED, so the handler is
// called on the thread and not from inside this call.
int rdma_resolve_route(rdma_cm_id* id, ULONG timeout_ms)
{
    UNREFERENCED_PARAMETER(timeout_ms);
    if (!cma_comp_exch(id, CMA_ADDR_RESOLVED, CMA_ROUTE_QUERY)) return -RDMA_EINVAL;
    InterlockedIncrement(&id->refcount);
    cma_deferred_work* work = _NewDeferredWork(id, kRouteWorkTag, CMA_ROUTE_QUERY, CMA_ROUTE_RESOLVED,
                                               RDMA_CM_EVENT_ROUTE_RESOLVED);
    if (work == NULL) {
        cma_comp_exch(id, CMA_ROUTE_QUERY, CMA_ADDR_RESOLVED);
        cma_deref_id(id);
        return -RDMA_ENOMEM;
    }
    queue_cma_work(&work->work);
    return 0;
}

int rdma_notify(rdma_cm_id* id) { return cma_comp(id, CMA_CONNECT) ? 0 : -RDMA_EINVAL; }

int rdma_init_qp_attr(rdma_cm_id* id, ib_qp_attr* qp_attr, int* qp_attr_mask)
{
    // The device is tested first because its node type is read next.
    if (id->device == NULL) return -RDMA_ENODEV;
    if (rdma_node_get_transport(id->device->node_type) != RDMA_TRANSPORT_IWARP) return -RDMA_ENOSYS;
    if (id->cm_id == NULL) return -RDMA_EINVAL;
    return iw_cm_init_qp_attr(id->cm_id, qp_attr, qp_attr_mask);
}

// Moves to CMA_DESTROYING, cancels what was in progress, waits out a running handler, then gives
// up the iWARP identifier, the device, the port and the memory in that order. The caller must not
// use the identifier afterwards.
void rdma_destroy_id(rdma_cm_id* id)
{
    // From inside the identifier's own handler nothing here may wait: the delivery in
    // progress holds a reference and, on the iWARP thread, the iWARP identifier's events.
    // The delivery destroys the identifier once the handler has returned.
    if (InterlockedCompareExchangePointer(&id->handler_thread, NULL, NULL) == KeGetCurrentThread()) {
        InterlockedExchange(&id->destroy_requested, 1);
        return;
    }

    // From here a late completion fails its state claim and drops its event. The old state tells
    // which operation to cancel.
    const ULONG state = cma_exch(id, CMA_DESTROYING);
    cma_cancel_operation(id, state);

    // A handler still running finishes first.
    mutex_acquire(&id->handler_mutex);
    mutex_release(&id->handler_mutex);

    if (id->cma_dev != NULL) {
        if (id->cm_id != NULL) {
            // Done while the device is still referenced, since cma_detach_device gives that
            // reference up.
            iw_destroy_cm_id(id->cm_id);
            id->cm_id = NULL;
        }
        cma_detach_device(id);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "id_priv: %p\n", id);
    cma_release_port(id);

    cma_free_id(id);
}

// Drops the creator's reference and sleeps until queries and queued work have dropped theirs. A
// caller that still holds another reference would wait for itself.
void cma_free_id(rdma_cm_id* id)
{
    cma_deref_id(id);
    _wait_completion_count(&id->comp, 0);
    rdma_free(id, kIdTag);
}

void rdma_dump_id(rdma_cm_id* id)
{
    // The state is read without the lock, so the traced value may already be stale.
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "rdma_cm_id %p state %u qp_num %u device %s\n", id,
             (ULONG)ReadNoFence((const volatile LONG*)&id->state), id->qp_num, id->device != NULL ? id->device->name : "NULL");
    iwcm_dump_id(id->cm_id);
}

void iwcm_dump_all_ids(void)
{
    // Covers identifiers attached to a device; the others are on no id_list. The mutex keeps
    // attach and detach from changing the lists during the walk.
    mutex_acquire(&cma_mutex);
    for (PLIST_ENTRY d = cma_dev_list.Flink; d != &cma_dev_list; d = d->Flink) {
        cma_dev_entry* cma_dev = CONTAINING_RECORD(d, cma_dev_entry, list);
        for (PLIST_ENTRY e = cma_dev->id_list.Flink; e != &cma_dev->id_list; e = e->Flink)
            iwcm_dump_id(CONTAINING_RECORD(e, rdma_cm_id, list)->cm_id);
    }
    mutex_release(&cma_mutex);
}
