// The kernel RDMA ping test: its five control handlers, the client and server endpoints
// that run as work items, their connection-manager and completion handlers, and the test
// records that hold the registered buffers, the endpoints and the statistics.
#include "nic/trace_log.h"

#include "uverbs/krping.h"

#include <ws2def.h>

#include "iwarp/adapter_access.h"
#include "iwarp/device_lookup.h"
#include "iwarp/device.h"
#include "iwarp/mem.h"
#include "iwarp/route.h"
#include "nic/adapter.h"
#include "rdma/device.h"
#include "rdma/mem.h"
#include "uverbs/user_map.h"

namespace {

// Runs an RDMA ping test: a client connects and advertises registered buffers, and the server
// reads from or writes to them and reports back. krping_ioctl dispatches the requests; buffers are
// pinned into a per-adapter record first, since an endpoint takes a free read and a free write
// buffer from it during set-up or fails. Endpoints run on their own work items. The
// connection-manager and completion handlers pass progress to them through the endpoint's state,
// its completion flags and two events. Endpoints end in _Teardown, and krping_adapter_stop and
// krping_adapter_exit end what still runs when the adapter goes.
constexpr ULONG kBufTag = RDMA_TAG("KRRW");
constexpr ULONG kEpTag = RDMA_TAG("KREP");
constexpr ULONG kMsgSize = sizeof(krping_msg);
// More entries than the 64 + 2 = 66 work requests that the queue pair is created to hold.
constexpr ULONG kCqEntries = 128;
constexpr ULONG kSendDepth = 64;
// One for each of the endpoint's two message receive buffers.
constexpr ULONG kRecvDepth = 2;
constexpr ULONG kResolveMs = 2000;
constexpr LONGLONG kSecond = 10000000;  // 100-ns units
constexpr LONGLONG kCompletionWaitSeconds = 5;
// A connection-manager step that never reports back ends the endpoint instead of
// holding its work item for ever.
constexpr LONGLONG kCmWaitSeconds = 60;
// How long the device's removal waits for endpoints to let go; how often a handle's close
// reports the buffers they still hold (it waits until they let go).
constexpr ULONG kReleaseWaitSeconds = 60;
constexpr int kBacklog = 3;
constexpr ULONG kPage = 4096;
constexpr ULONG kErrorCodeOther = 0;

// One record per adapter: adapters that share a port index (on different cards) would
// otherwise mix their buffers, endpoints and counters.
constexpr ULONG kRecords = 16;
// An entry is free while its adapter is NULL. The array is static, so a pointer to a record stays
// valid after the lock is dropped.
krping_adapter g_records[kRecords];
KSPIN_LOCK g_records_lock;

// Looks for the adapter's record first and takes a free one only when claim is set. Both searches
// run under one hold of the lock, so two callers cannot claim two records for the same adapter.
// Returns NULL when there is no record, or none left to claim. Adapter must not be NULL, because a
// free record would match it.
krping_adapter* _FindRecord(NicCtx* Adapter, bool claim)
{
    krping_adapter* found = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&g_records_lock, &irql);
    for (ULONG i = 0; i < kRecords && found == NULL; i++)
        if (g_records[i].adapter == Adapter) found = &g_records[i];
    for (ULONG i = 0; i < kRecords && found == NULL && claim; i++) {
        if (g_records[i].adapter != NULL) continue;
        found = &g_records[i];
        // Clears what an earlier adapter left in the entry, its stopping flag and counters
        // included.
        RtlZeroMemory(found, sizeof(*found));
        InitializeListHead(&found->read_bufs);
        InitializeListHead(&found->write_bufs);
        InitializeListHead(&found->endpoints);
        KeInitializeSpinLock(&found->read_lock);
        KeInitializeSpinLock(&found->write_lock);
        KeInitializeSpinLock(&found->ep_lock);
        KeInitializeMutex(&found->listen_mutex, 0);
        found->adapter = Adapter;
    }
    KeReleaseSpinLock(&g_records_lock, irql);
    return found;
}

ULONG _InputLength(PIRP Irp) { return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength; }
ULONG _OutputLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}

LONG _State(krping_cb* cb) { return ReadAcquire(&cb->state); }
void _SetState(krping_cb* cb, LONG state) { InterlockedExchange(&cb->state, state); }

// The server's event handler finds an endpoint by its identifier, walking the adapter's
// endpoints under their lock: the identifier changes under that lock too.
void _SetCmId(krping_cb* cb, rdma_cm_id* id)
{
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&cb->record->ep_lock, &handle);
    cb->cm_id = id;
    KeReleaseInStackQueuedSpinLock(&handle);
}

// A step of the exchange: an endpoint already disconnected or failed stays so, whatever
// completes after.
void _AdvanceState(krping_cb* cb, LONG state)
{
    // Retries when the state changes between the read and the exchange. If a disconnect lands
    // there, the exchange fails, the loop reads KRPING_DISCONNECTED and returns without
    // overwriting it.
    for (;;) {
        const LONG now = _State(cb);
        if (now == KRPING_DISCONNECTED || now >= KRPING_ERROR) return;
        if (InterlockedCompareExchange(&cb->state, state, now) == now) return;
    }
}

krping_msg_buf* _RecvBuf(krping_cb* cb, ULONG i) { return i == 0 ? &cb->recv_buf : &cb->recv_buf1; }

// Needs an endpoint whose identifier is set and already tied to a device: on a client that is
// after address resolution, and in _Teardown it no longer holds once the identifier is cleared.
ib_device* _Device(krping_cb* cb) { return cb->cm_id->device; }

// A bounded wait on one of the endpoint's events: FALSE when it timed out.
bool _Wait(KEVENT* event, LONGLONG seconds)
{
    LARGE_INTEGER timeout;
    // A negative value is a relative time in 100-ns units: 5 seconds become -50000000.
    timeout.QuadPart = -seconds * kSecond;
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) != STATUS_TIMEOUT;
}

void _Sleep(LONGLONG seconds)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -seconds * kSecond;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

bool _Stopping(krping_adapter* record) { return ReadAcquire(&record->stopping) != 0; }

// A place for one more endpoint of the record (counted at once, the endpoint listed
// after): FALSE when it runs its most already, or the device is going.
bool _TakeEndpointSlot(krping_adapter* record)
{
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&record->ep_lock, &handle);
    // Both conditions are read under ep_lock, the lock krping_adapter_stop holds to set the flag,
    // so no slot is given out once stopping has begun.
    const bool room = record->endpoint_count < KRPING_MAX_ENDPOINTS && record->stopping == 0;
    if (room) record->endpoint_count++;
    KeReleaseInStackQueuedSpinLock(&handle);
    return room;
}

// For a slot whose endpoint was never listed. A listed endpoint gives its slot back in _Teardown,
// in the same step that unlinks it.
void _GiveEndpointSlot(krping_adapter* record)
{
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&record->ep_lock, &handle);
    record->endpoint_count--;
    KeReleaseInStackQueuedSpinLock(&handle);
}

// Destroys the record's listening id, if any: under its mutex, as a server request or
// another cleanup may be replacing or destroying it at the same time.
void _EndListener(krping_adapter* record)
{
    KeWaitForSingleObject(&record->listen_mutex, Executive, KernelMode, FALSE, NULL);
    // Taking the pointer out under the mutex leaves a single caller with the id, which can then be
    // destroyed after the mutex is released.
    rdma_cm_id* id = record->listen_id;
    record->listen_id = NULL;
    KeReleaseMutex(&record->listen_mutex, FALSE);
    if (id != NULL) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "destroy cma id\n");
        rdma_destroy_id(id);
    }
}

// Ends an endpoint from outside its work item: it leaves at its next wake-up.
void _StopEndpoint(krping_cb* cb, LONG state)
{
    InterlockedExchange(&cb->stop, 1);
    if (state != 0) _SetState(cb, state);
    KeSetEvent(&cb->cm_event, 0, FALSE);
    KeSetEvent(&cb->comp_event, 0, FALSE);
}

bool _Stopped(krping_cb* cb) { return ReadAcquire(&cb->stop) != 0; }

// Lists an endpoint whose slot was taken: the device's removal may have begun since, and
// has not seen it to stop it.
void _ListEndpoint(krping_adapter* record, krping_cb* cb)
{
    KLOCK_QUEUE_HANDLE handle;
    // krping_adapter_stop sets the flag under this lock before it walks the list. Either its walk
    // finds the endpoint, or the flag is already visible here.
    KeAcquireInStackQueuedSpinLock(&record->ep_lock, &handle);
    InsertTailList(&record->endpoints, &cb->link);
    if (record->stopping != 0) _StopEndpoint(cb, 0);
    KeReleaseInStackQueuedSpinLock(&handle);
}

void _PrintAddresses(rdma_cm_id* id, const char* name)
{
    const SOCKADDR_INET& s = id->src_addr;
    const SOCKADDR_INET& d = id->dst_addr;
    // For IPv6, only the first two and last two bytes are printed: 2001:db8::1 appears as
    // 2001::0001. Ports are stored in network order and swapped for printing.
    if (s.si_family == AF_INET6) {
        const UCHAR* sa = s.Ipv6.sin6_addr.u.Byte;
        const UCHAR* da = d.Ipv6.sin6_addr.u.Byte;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "%s %02x%02x::%02x%02x:%d -> %02x%02x::%02x%02x:%d\n",
                 name, sa[0], sa[1], sa[14], sa[15], (int)RtlUshortByteSwap(s.Ipv6.sin6_port), da[0], da[1], da[14], da[15],
                 (int)RtlUshortByteSwap(d.Ipv6.sin6_port));
        return;
    }
    const UCHAR* sa = (const UCHAR*)&s.Ipv4.sin_addr;
    const UCHAR* da = (const UCHAR*)&d.Ipv4.sin_addr;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "%s %d.%d.%d.%d:%d -> %d.%d.%d.%d:%d\n", name, sa[0], sa[1],
             sa[2], sa[3], (int)RtlUshortByteSwap(s.Ipv4.sin_port), da[0], da[1], da[2], da[3],
             (int)RtlUshortByteSwap(d.Ipv4.sin_port));
}

const char* _EventName(ULONG event)
{
    // Indexed by the event's number, so the order here must follow the event constants. A number
    // past the end gives the unknown name.
    static const char* const kNames[] = {"RDMA_CM_EVENT_ADDR_RESOLVED",    "RDMA_CM_EVENT_ADDR_ERROR",
                                         "RDMA_CM_EVENT_ROUTE_RESOLVED",   "RDMA_CM_EVENT_ROUTE_ERROR",
                                         "RDMA_CM_EVENT_CONNECT_REQUEST",  "RDMA_CM_EVENT_CONNECT_RESPONSE",
                                         "RDMA_CM_EVENT_CONNECT_ERROR",    "RDMA_CM_EVENT_UNREACHABLE",
                                         "RDMA_CM_EVENT_REJECTED",         "RDMA_CM_EVENT_ESTABLISHED",
                                         "RDMA_CM_EVENT_DISCONNECTED",     "RDMA_CM_EVENT_DEVICE_REMOVAL",
                                         "RDMA_CM_EVENT_DUPLICATE_DREQ"};
    return event < sizeof(kNames) / sizeof(kNames[0]) ? kNames[event] : "RDMA_CM_EVENT_UNKNOWN";
}

// The port in the parameters is in host order and is swapped here. The address is already in
// network order and is copied as it is.
SOCKADDR_IN _ParamsAddress(const krping_params& p)
{
    SOCKADDR_IN a;
    RtlZeroMemory(&a, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = RtlUshortByteSwap(p.port);
    RtlCopyMemory(&a.sin_addr, &p.addr, 4);
    return a;
}

// The adapter's first IPv4 address (port 0).
bool _AdapterAddress(NicCtx* Adapter, SOCKADDR_IN* out)
{
    // Zeroed, so entries that the call does not fill are skipped by the loop below.
    ULONG addresses[10] = {};
    if (!NT_SUCCESS(xriw_get_ip4_list(Adapter->NetIfIndex, addresses, 10))) return false;
    for (ULONG a : addresses) {
        // Loopback addresses are no way off the adapter.
        if (a == 0 || (a & 0xFF) == 127) continue;
        RtlZeroMemory(out, sizeof(*out));
        out->sin_family = AF_INET;
        RtlCopyMemory(&out->sin_addr, &a, 4);
        return true;
    }
    return false;
}

// --- Buffers.

void _ReleaseBuf(krping_adapter* record, krping_rdma_buf* buf)
{
    ib_device* device = NULL;
    xriw_dev* dev = record->adapter != NULL ? xriw_adapter_to_dev(record->adapter) : NULL;
    if (dev != NULL) device = &dev->ibdev;
    ib_umem_release(device, &buf->umem);
    rdma_free(buf, kBufTag);
}

// Takes the first free buffer of the list.
krping_rdma_buf* _TakeBuf(LIST_ENTRY* list, KSPIN_LOCK* lock)
{
    krping_rdma_buf* taken = NULL;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(lock, &handle);
    for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) {
        auto* buf = CONTAINING_RECORD(e, krping_rdma_buf, link);
        // The buffer is marked rather than unlinked, so _DetachFree still finds it on the list and
        // can count it as held. An orphaned buffer belongs to a handle being closed and is not
        // given out again.
        if (buf->in_use == 0 && buf->orphaned == 0) {
            buf->in_use = 1;
            taken = buf;
            break;
        }
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    return taken;
}

// Once the mark is cleared, _DetachFree may unlink the buffer and its caller free it, so the
// endpoint must not use it after this call.
void _GiveBack(krping_rdma_buf* buf, KSPIN_LOCK* lock)
{
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(lock, &handle);
    buf->in_use = 0;
    KeReleaseInStackQueuedSpinLock(&handle);
}

// Moves every buffer of the list that no endpoint holds (of `owner` only, when given) to
// `out`; buffers of `owner` still held are marked orphaned. Returns how many stay held.
ULONG _DetachFree(LIST_ENTRY* list, KSPIN_LOCK* lock, PVOID owner, LIST_ENTRY* out)
{
    ULONG held = 0;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(lock, &handle);
    for (LIST_ENTRY* e = list->Flink; e != list;) {
        auto* buf = CONTAINING_RECORD(e, krping_rdma_buf, link);
        // The next entry is read before this one may be unlinked. If an owner has two buffers and
        // one is in use, the free one moves to the caller's list, the other is marked orphaned and
        // the result is 1. The caller frees the detached ones after the lock is dropped, through
        // _ReleaseList.
        e = e->Flink;
        if (owner != NULL && buf->owner != owner) continue;
        if (buf->in_use == 0) {
            RemoveEntryList(&buf->link);
            InsertTailList(out, &buf->link);
        } else {
            if (owner != NULL) buf->orphaned = 1;
            held++;
        }
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    return held;
}

void _ReleaseList(krping_adapter* record, LIST_ENTRY* list)
{
    while (!IsListEmpty(list)) {
        auto* buf = CONTAINING_RECORD(RemoveHeadList(list), krping_rdma_buf, link);
        _ReleaseBuf(record, buf);
    }
}

// --- Message buffers and posts.

int krping_post_send(krping_cb* cb, krping_msg_buf* buf)
{
    // The bus address serves as the address within the region, because _AllocMsgBuf registers the
    // region with that address as its start.
    ib_sge sge{(ULONG64)buf->dma.QuadPart, buf->size, buf->mr->lkey};
    ib_send_wr wr;
    RtlZeroMemory(&wr, sizeof(wr));
    wr.wr_id = (ULONG64)(ULONG_PTR)buf;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = IB_WR_SEND;
    wr.send_flags = IB_SEND_SIGNALED | IB_SEND_SOLICITED;
    ib_send_wr* bad = NULL;
    const int ret = _Device(cb)->post_send(cb->qp, &wr, &bad);
    if (ret != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_post_send error %d\n", ret);
    return ret;
}

int krping_post_recv(krping_cb* cb, krping_msg_buf* buf)
{
    ib_sge sge{(ULONG64)buf->dma.QuadPart, buf->size, buf->mr->lkey};
    ib_recv_wr wr;
    RtlZeroMemory(&wr, sizeof(wr));
    // The completion handler compares this value with the address of recv_buf1 to tell which
    // buffer was filled.
    wr.wr_id = (ULONG64)(ULONG_PTR)buf;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ib_recv_wr* bad = NULL;
    const int ret = _Device(cb)->post_recv(cb->qp, &wr, &bad);
    if (ret != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_post_recv error %d\n", ret);
    return ret;
}

krping_msg* _Msg(krping_msg_buf* buf) { return (krping_msg*)buf->va; }

// --- Completion and connection handlers.

void krping_cq_event_handler(ib_cq* cq, PVOID context)
{
    auto* cb = (krping_cb*)context;
    krping_stats* stats = &cb->record->stats;
    ib_device* device = cq->device;
    // Armed before the queue is drained. An entry that arrives during the loop is either polled
    // here or raises a new call; arming after the loop would lose one that came in between the
    // last poll and the arming.
    device->req_notify_cq(cq, IB_CQ_NEXT_COMP);
    ib_wc wc;
    int ret;
    while ((ret = device->poll_cq(cq, 1, &wc)) == 1) {
        // Work requests flushed off the queue pair are skipped without waking the endpoint.
        // Polling goes on, so completions behind them are still handled.
        if (wc.status == IB_WC_WR_FLUSH_ERR) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "cq flushed %#llx\n", (unsigned long long)wc.wr_id);
            continue;
        }
        if (wc.status != IB_WC_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                     "cq completion failed with wr_id %#llx status %d opcode %d vender_err %x\n\n",
                     (unsigned long long)wc.wr_id, (int)wc.status, (int)wc.opcode, wc.vendor_err);
            KeSetEvent(&cb->comp_event, 0, FALSE);
            return;
        }
        switch (wc.opcode) {
        case IB_WC_SEND: {
            // Exact under endpoints completing in parallel on other processors.
            const LONG64 total = InterlockedAdd64(&stats->send_bytes, cb->send_buf[0].size);
            InterlockedIncrement64(&stats->sends);
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "Sent %#x bytes (total %#llx)\n", cb->send_buf[0].size,
                     (unsigned long long)total);
            break;
        }
        case IB_WC_RDMA_WRITE: {
            // krping_recv stores write_len before it posts the WRITE, so the length is in place
            // when the completion is counted.
            const LONG64 total = InterlockedAdd64(&stats->write_bytes, cb->write_len);
            InterlockedIncrement64(&stats->writes);
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "RDMA WRITE total %#llx\n", (unsigned long long)total);
            _AdvanceState(cb, KRPING_RDMA_WRITE_DONE);
            // A flag of its own besides the state: a message that arrives next may change the
            // state before the work item runs, and the finished WRITE would otherwise go
            // unanswered. It is set before the event so that the woken work item finds it.
            InterlockedExchange(&cb->write_done, 1);
            KeSetEvent(&cb->comp_event, 0, FALSE);
            break;
        }
        case IB_WC_RDMA_READ: {
            const LONG64 total = InterlockedAdd64(&stats->read_bytes, cb->read_len);
            InterlockedIncrement64(&stats->reads);
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "RDMA READ total %#llx\n", (unsigned long long)total);
            _AdvanceState(cb, KRPING_RDMA_READ_DONE);
            InterlockedExchange(&cb->read_done, 1);
            KeSetEvent(&cb->comp_event, 0, FALSE);
            break;
        }
        case IB_WC_FAST_REG_MR:
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "IB_WC_FAST_REG_MR wc_id:%#llx status:%d\n",
                     (unsigned long long)wc.wr_id, (int)wc.status);
            break;
        case IB_WC_RECV: {
            const LONG64 total = InterlockedAdd64(&stats->recv_bytes, cb->recv_buf.size);
            InterlockedIncrement64(&stats->recvs);
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "Received %#x bytes (total %#llx)\n", cb->recv_buf.size,
                     (unsigned long long)total);
            const ULONG i = wc.wr_id == (ULONG64)(ULONG_PTR)&cb->recv_buf1 ? 1 : 0;
            const USHORT type = _Msg(_RecvBuf(cb, i))->type;
            if (type == KRPING_MSG_READ_ADV) _AdvanceState(cb, KRPING_READ_ADV);
            if (type == KRPING_MSG_WRITE_ADV) _AdvanceState(cb, KRPING_WRITE_ADV);
            // The flag holds an arrival number instead of a plain 1. Numbers start at 1, so 0
            // means an empty buffer, and _NextReceived can serve two waiting messages in the order
            // they came.
            InterlockedExchange(&cb->recv_full[i], InterlockedIncrement(&cb->recv_seq));
            KeSetEvent(&cb->comp_event, 0, FALSE);
            break;
        }
        default:
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "opcode:%d \n", (int)wc.opcode);
            break;
        }
    }
    // A negative result from polling wakes the work item; zero just means that the queue is empty.
    if (ret < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_poll_cq error %d\n", ret);
        KeSetEvent(&cb->comp_event, 0, FALSE);
    }
}

// Translates each event into an endpoint state, with failures numbered from KRPING_ERROR upwards:
// an address error becomes KRPING_ERROR + 2. The work item compares the result with the state it
// expects after each step.
int krping_client_cm_handler(rdma_cm_id* id, rdma_cm_event* event)
{
    auto* cb = (krping_cb*)id->context;
    krping_stats* stats = &cb->record->stats;
    _PrintAddresses(id, _EventName(event->event));
    LONG state;
    switch (event->event) {
    case RDMA_CM_EVENT_ADDR_RESOLVED: state = KRPING_ADDR_RESOLVED; break;
    case RDMA_CM_EVENT_ROUTE_RESOLVED: state = KRPING_ROUTE_RESOLVED; break;
    case RDMA_CM_EVENT_ESTABLISHED:
        state = KRPING_CONNECTED;
        InterlockedIncrement(&stats->established);
        break;
    case RDMA_CM_EVENT_DISCONNECTED:
        state = KRPING_DISCONNECTED;
        InterlockedIncrement(&stats->disconnects);
        break;
    case RDMA_CM_EVENT_ADDR_ERROR: state = KRPING_ERROR + 2; break;
    case RDMA_CM_EVENT_ROUTE_ERROR: state = KRPING_ERROR + 3; break;
    case RDMA_CM_EVENT_CONNECT_ERROR: state = KRPING_ERROR + 4; break;
    case RDMA_CM_EVENT_UNREACHABLE: state = KRPING_ERROR + 1; break;
    case RDMA_CM_EVENT_REJECTED: state = KRPING_ERROR + 5; break;
    default: state = KRPING_ERROR; break;
    }
    if (state >= KRPING_ERROR) InterlockedIncrement(&stats->errors);
    // Stored before the event is set, so _WaitCm reads this state, or a later one, once it wakes.
    _SetState(cb, state);
    KeSetEvent(&cb->cm_event, 0, FALSE);
    return 0;
}

void krping_accept(PDEVICE_OBJECT DeviceObject, PVOID Context);

int krping_server_cm_handler(rdma_cm_id* id, rdma_cm_event* event)
{
    auto* record = (krping_adapter*)id->context;
    _PrintAddresses(id, _EventName(event->event));
    KLOCK_QUEUE_HANDLE handle;
    switch (event->event) {
    case RDMA_CM_EVENT_CONNECT_REQUEST: {
        PIO_WORKITEM item = IoAllocateWorkItem(tarnet_get_device_object(record->adapter));
        auto* cb = (krping_cb*)rdma_zalloc(sizeof(krping_cb), kEpTag);
        // The slot is taken last, so a failed allocation has no slot to return. If no endpoint can
        // be made, the nonzero result refuses the request and, by the usual connection-manager
        // convention, leaves the new identifier to its caller.
        if (item == NULL || cb == NULL || !_TakeEndpointSlot(record)) {
            if (item != NULL) IoFreeWorkItem(item);
            rdma_free(cb, kEpTag);
            return -111;
        }
        cb->state = KRPING_CONNECT_REQUEST;
        // Stored without _SetCmId because no other thread can see the endpoint before it is
        // listed.
        cb->cm_id = id;
        cb->record = record;
        cb->work_item = item;
        cb->mem_mode = record->params.mem_mode;
        // Both events must be ready before _ListEndpoint, which may already signal them when the
        // device is going.
        KeInitializeEvent(&cb->cm_event, SynchronizationEvent, FALSE);
        KeInitializeEvent(&cb->comp_event, SynchronizationEvent, FALSE);
        _ListEndpoint(record, cb);
        InterlockedIncrement(&record->stats.started);
        // From here on the work item owns the endpoint and may have freed it already, so it is not
        // touched again.
        IoQueueWorkItem(item, krping_accept, DelayedWorkQueue, cb);
        return 0;
    }
    case RDMA_CM_EVENT_ESTABLISHED:
    case RDMA_CM_EVENT_DISCONNECTED: {
        KeAcquireInStackQueuedSpinLock(&record->ep_lock, &handle);
        for (LIST_ENTRY* e = record->endpoints.Flink; e != &record->endpoints; e = e->Flink) {
            auto* cb = CONTAINING_RECORD(e, krping_cb, link);
            // Accepted connections share the listener's context, which is the record, so the
            // endpoint is found by its identifier. Holding ep_lock keeps it from being freed
            // meanwhile: _Teardown needs that lock to unlink it.
            if (cb->cm_id != id) continue;
            if (event->event == RDMA_CM_EVENT_ESTABLISHED) {
                _SetState(cb, KRPING_CONNECTED);
                InterlockedIncrement(&record->stats.established);
                // krping_accept waits on cm_event for this answer. A disconnect signals comp_event
                // instead, the event its service loop waits on.
                KeSetEvent(&cb->cm_event, 0, FALSE);
                break;
            }
            // An endpoint already marked disconnected is passed over, so a repeated event does not
            // count twice.
            if (_State(cb) == KRPING_DISCONNECTED) continue;
            _SetState(cb, KRPING_DISCONNECTED);
            InterlockedIncrement(&record->stats.disconnects);
            KeSetEvent(&cb->comp_event, 0, FALSE);
            break;
        }
        KeReleaseInStackQueuedSpinLock(&handle);
        return 0;
    }
    default: {
        ULONG code;
        switch (event->event) {
        case RDMA_CM_EVENT_ADDR_ERROR: code = 2; break;
        case RDMA_CM_EVENT_ROUTE_ERROR: code = 3; break;
        case RDMA_CM_EVENT_CONNECT_ERROR: code = 4; break;
        case RDMA_CM_EVENT_UNREACHABLE: code = 1; break;
        case RDMA_CM_EVENT_REJECTED: code = 5; break;
        default: code = kErrorCodeOther; break;
        }
        KeAcquireInStackQueuedSpinLock(&record->ep_lock, &handle);
        for (LIST_ENTRY* e = record->endpoints.Flink; e != &record->endpoints; e = e->Flink) {
            auto* cb = CONTAINING_RECORD(e, krping_cb, link);
            // The walk does not compare identifiers: each endpoint listed on the record gets the
            // error state and is woken on both events. The error counter goes up once for the
            // event, not once per endpoint.
            _SetState(cb, KRPING_ERROR + (LONG)code);
            KeSetEvent(&cb->cm_event, 0, FALSE);
            KeSetEvent(&cb->comp_event, 0, FALSE);
        }
        KeReleaseInStackQueuedSpinLock(&handle);
        InterlockedIncrement(&record->stats.errors);
        return 0;
    }
    }
}

// --- Endpoint set-up and teardown.

int krping_setup_pd_cq_qp(krping_cb* cb)
{
    ib_device* device = _Device(cb);
    ib_pd* pd = ib_alloc_pd(device);
    if (IS_ERR_OR_NULL(pd)) {
        // A NULL result carries no error code, so it is reported as -12; an error pointer carries
        // its own.
        const int ret = pd == NULL ? -12 : (int)PTR_ERR(pd);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_alloc_pd error %d\n", ret);
        return ret;
    }
    cb->pd = pd;
    ib_cq* cq = ib_create_cq(device, krping_cq_event_handler, NULL, cb, kCqEntries);
    if (IS_ERR_OR_NULL(cq)) {
        const int ret = cq == NULL ? -12 : (int)PTR_ERR(cq);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_create_cq error %d\n", ret);
        return ret;
    }
    cb->cq = cq;
    int ret = device->req_notify_cq(cq, IB_CQ_NEXT_COMP);
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_req_notify_cq error %d\n", ret);
        return ret;
    }
    KeInitializeEvent(&cb->comp_event, SynchronizationEvent, FALSE);
    ib_qp_init_attr attr;
    RtlZeroMemory(&attr, sizeof(attr));
    attr.send_cq = cq;
    attr.recv_cq = cq;
    attr.cap.max_send_wr = kSendDepth;
    attr.cap.max_recv_wr = kRecvDepth;
    attr.cap.max_send_sge = 1;
    attr.cap.max_recv_sge = 1;
    attr.sq_sig_type = 1;
    attr.qp_type = IB_QPT_RC;
    ret = rdma_create_qp(cb->cm_id, pd, &attr);
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_create_qp error %d\n", ret);
        return ret;
    }
    // rdma_create_qp leaves the new queue pair on the identifier. The endpoint keeps its own
    // pointer, since the identifier is destroyed first at teardown.
    cb->qp = cb->cm_id->qp;
    return 0;
}

int _AllocMsgBuf(krping_cb* cb, krping_msg_buf* buf, const char* name, int access)
{
    NicCtx* adapter = cb->record->adapter;
    // Fills in the buffer step by step. When registration fails, the allocated memory stays
    // recorded in va, and krping_free_buffers frees it.
    buf->owner = cb;
    buf->size = kMsgSize;
    buf->va = dma_alloc_coherent(adapter, kMsgSize, &buf->dma, 0, &buf->handle);
    if (buf->va == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "dma_alloc_coherent error %s size %d\n", name, (int)kMsgSize);
        return -12;
    }
    ib_phys_buf range{(ULONG64)buf->dma.QuadPart, kMsgSize};
    // Using the bus address as the region's start lets the posting helpers pass buf->dma as the
    // scatter address.
    ULONG64 iova = (ULONG64)buf->dma.QuadPart;
    ib_mr* mr = ib_reg_phys_mr(cb->pd, &range, 1, access, &iova);
    if (IS_ERR_OR_NULL(mr)) {
        const int ret = mr == NULL ? -12 : (int)PTR_ERR(mr);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_reg_phys_mr error %s %d\n", name, ret);
        return ret;
    }
    buf->mr = mr;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s addr:%#llx size:%#llx lkey:%#x\n", name,
             (unsigned long long)buf->dma.QuadPart, (unsigned long long)kMsgSize, mr->lkey);
    return 0;
}

int _SetupUserRegion(krping_cb* cb, krping_rdma_buf* buf, int access, const char* name)
{
    // In this mode the region is registered in full here and can be used at once. The other mode
    // below prepares just a page list and an empty region, which krping_fastreg_mr registers later
    // through the send queue.
    if (cb->mem_mode == KRPING_MEM_USER_MR) {
        ib_mr* mr = xriw_reg_user_mr(cb->pd, &buf->umem, access, NULL);
        if (IS_ERR_OR_NULL(mr)) {
            const int ret = mr == NULL ? -12 : (int)PTR_ERR(mr);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "xriw_reg_user_mr failed ret = %d\n", ret);
            return ret;
        }
        // What ib_reg_user_mr would do for any consumer: the region knows its device and
        // PD, and the PD counts it.
        mr->device = cb->pd->device;
        mr->pd = cb->pd;
        InterlockedIncrement(&cb->pd->usecnt);
        buf->mr = mr;
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s addr:%#llx size:%#llx offset:%#x lkey:%#x rkey:%#x\n", name,
                 (unsigned long long)buf->umem.virt_base, (unsigned long long)buf->umem.length, buf->umem.offset,
                 mr->lkey, mr->rkey);
        return 0;
    }
    // Pages spanned, including a partial first one: address 0x1800 with length 0x1000 gives
    // (0x1000 + 0x800 + 0xFFF) >> 12 = 2.
    buf->page_count = (ULONG)((buf->umem.length + (buf->umem.address & 0xFFF) + kPage - 1) >> 12);
    ib_fast_reg_page_list* list = ib_alloc_fast_reg_page_list(_Device(cb), (int)buf->page_count);
    if (IS_ERR_OR_NULL(list)) {
        const int ret = list == NULL ? -12 : (int)PTR_ERR(list);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_alloc_fast_reg_page_list failed ret = %d\n", ret);
        return ret;
    }
    buf->page_list = list;
    // Sized by what the page list can really hold, so that the region can take any list
    // krping_fastreg_mr fills.
    ib_mr* mr = ib_alloc_fast_reg_mr(cb->pd, (int)list->max_page_list_len);
    if (IS_ERR_OR_NULL(mr)) {
        const int ret = mr == NULL ? -12 : (int)PTR_ERR(mr);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_alloc_fast_reg_mr failed ret = %d\n", ret);
        return ret;
    }
    buf->mr = mr;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT,
             "%s addr:%#llx size:%#llx offset:%#x lkey:%#x rkey:%#x pbl_len:%u\n",
             (access & IB_ACCESS_REMOTE_READ) ? "READ" : "WRITE", (unsigned long long)buf->umem.virt_base,
             (unsigned long long)buf->umem.length, buf->umem.offset, mr->lkey, mr->rkey, list->max_page_list_len);
    return 0;
}

int krping_setup_mem(krping_cb* cb)
{
    krping_adapter* record = cb->record;
    // Takes one registered buffer of each kind for the endpoint's lifetime. If the second is
    // missing, the first stays recorded in the endpoint and goes back to the list in _Teardown.
    cb->read_buf = _TakeBuf(&record->read_bufs, &record->read_lock);
    if (cb->read_buf == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "could not get read user mem\n");
        return -12;
    }
    cb->write_buf = _TakeBuf(&record->write_bufs, &record->write_lock);
    if (cb->write_buf == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "could not get write user mem\n");
        return -12;
    }
    // The send buffers need no access flags, since the adapter only reads them. The receive
    // buffers need local write, because incoming messages are placed there.
    int ret = _AllocMsgBuf(cb, &cb->send_buf[0], "SendBuf[0]", 0);
    if (ret == 0) ret = _AllocMsgBuf(cb, &cb->send_buf[1], "SendBuf[1]", 0);
    if (ret == 0) ret = _AllocMsgBuf(cb, &cb->recv_buf, "RecvBuf", IB_ACCESS_LOCAL_WRITE);
    if (ret == 0) ret = _AllocMsgBuf(cb, &cb->recv_buf1, "RecvBuf[1]", IB_ACCESS_LOCAL_WRITE);
    if (ret != 0) return ret;
    // Refused before the user buffers are set up: _SetupUserRegion treats a mode other than
    // KRPING_MEM_USER_MR as fast registration.
    if (cb->mem_mode != KRPING_MEM_USER_MR && cb->mem_mode != KRPING_MEM_FASTREG) return -22;
    // The read buffer is also where a server's READ places the peer's data, and remote
    // write needs local write: both regions allow local writes.
    ret = _SetupUserRegion(cb, cb->read_buf, IB_ACCESS_REMOTE_READ | IB_ACCESS_LOCAL_WRITE, "READBUF");
    if (ret == 0)
        ret = _SetupUserRegion(cb, cb->write_buf, IB_ACCESS_REMOTE_WRITE | IB_ACCESS_LOCAL_WRITE, "WRITEBUF");
    return ret;
}

// The region and page list go before the buffer is given back, because another endpoint may take
// it at once and set up its own, or its owner's close may free it. A NULL buffer, from an endpoint
// that failed before taking one, is ignored.
void _FreeUserRegion(krping_rdma_buf* buf, KSPIN_LOCK* lock)
{
    if (buf == NULL) return;
    if (buf->mr != NULL) {
        const int ret = ib_dereg_mr(buf->mr);
        if (ret != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_dereg_mr error %d\n", ret);
        buf->mr = NULL;
    }
    if (buf->page_list != NULL) {
        ib_free_fast_reg_page_list(buf->page_list);
        buf->page_list = NULL;
    }
    _GiveBack(buf, lock);
}

void krping_free_buffers(krping_cb* cb)
{
    krping_adapter* record = cb->record;
    _FreeUserRegion(cb->read_buf, &record->read_lock);
    _FreeUserRegion(cb->write_buf, &record->write_lock);
    cb->read_buf = NULL;
    cb->write_buf = NULL;
    krping_msg_buf* bufs[] = {&cb->recv_buf, &cb->recv_buf1, &cb->send_buf[0], &cb->send_buf[1]};
    // The memory regions go in a first pass and the memory in a second, so the adapter has lost
    // access to a buffer before it is freed. Cleared pointers make entries that were never set up,
    // or are already released, fall through.
    for (krping_msg_buf* buf : bufs) {
        if (buf->mr != NULL) (void)ib_dereg_mr(buf->mr);
        buf->mr = NULL;
    }
    for (krping_msg_buf* buf : bufs) {
        if (buf->va != NULL) dma_free_coherent(record->adapter, kMsgSize, buf->va, buf->dma, buf->handle);
        buf->va = NULL;
    }
}

// The QP and CQ; the PD stays for the regions, which go after them.
void krping_free_qp(krping_cb* cb)
{
    // The queue pair reports into the completion queue, so it is destroyed first.
    if (cb->qp != NULL) (void)ib_destroy_qp(cb->qp);
    if (cb->cq != NULL) (void)ib_destroy_cq(cb->cq);
    cb->qp = NULL;
    cb->cq = NULL;
}

// The end of every endpoint, whatever happened.
void _Teardown(krping_cb* cb)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "endpoint %p ends in state %d%s\n", cb, (int)_State(cb),
             _Stopped(cb) ? " (stopped)" : "");
    rdma_cm_id* id = cb->cm_id;
    if (id != NULL) (void)rdma_disconnect(id);
    // The connection manager holds the QP until the identifier goes: the identifier
    // first. The QP and CQ go before the buffers: a receive still posted would otherwise
    // complete into freed memory, and the completion handler read it. The endpoint stops
    // answering to the identifier before it is destroyed: a new connection's identifier
    // may take its address.
    _SetCmId(cb, NULL);
    if (id != NULL) rdma_destroy_id(id);
    krping_free_qp(cb);
    krping_free_buffers(cb);
    // The queue pair and the memory regions belong to the protection domain, which therefore goes
    // after them.
    if (cb->pd != NULL) (void)ib_dealloc_pd(cb->pd);
    cb->pd = NULL;
    krping_adapter* record = cb->record;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&record->ep_lock, &handle);
    // Unlinked once the buffers and RDMA objects are released: krping_adapter_exit and
    // krping_client_begin take an empty list to mean that endpoints hold nothing any more. The
    // record is not touched after the lock is dropped, as it may then be given to another adapter.
    RemoveEntryList(&cb->link);
    record->endpoint_count--;
    KeReleaseInStackQueuedSpinLock(&handle);
    // Read out before the endpoint is freed. A work item may be freed from within its own routine.
    PIO_WORKITEM item = cb->work_item;
    rdma_free(cb, kEpTag);
    IoFreeWorkItem(item);
}

// --- The exchange.

int krping_fastreg_mr(krping_cb* cb, krping_rdma_buf* buf, int access, bool invalidate_first)
{
    ULONG n = 0;
    // Lists the bus address of each page of the buffer. A run at 0x40000 of length 0x3000 with a
    // page size of 0x1000 adds 0x40000, 0x41000 and 0x42000.
    for (LIST_ENTRY* e = buf->umem.chunk_list.Flink; e != &buf->umem.chunk_list; e = e->Flink) {
        auto* chunk = CONTAINING_RECORD(e, ib_umem_chunk, list);
        for (ULONG i = 0; i < chunk->nmap; i++)
            for (ULONG j = 0; j < chunk->page_list[i].length / buf->umem.page_size; j++) {
                // The list holds the pages the buffer spans; a chunk describing more is not
                // written past it.
                if (n < buf->page_list->max_page_list_len)
                    buf->page_list->page_list[n] = chunk->page_list[i].page_addr + (ULONG64)j * buf->umem.page_size;
                n++;
            }
    }
    ib_send_wr inv;
    ib_send_wr fr;
    RtlZeroMemory(&inv, sizeof(inv));
    RtlZeroMemory(&fr, sizeof(fr));
    if (invalidate_first) {
        inv.wr_id = 1;
        inv.opcode = IB_WR_LOCAL_INV;
        // The old key, read before the low byte is changed below.
        inv.invalidate_rkey = buf->mr->rkey;
        inv.next = &fr;
        cb->key++;
        // The low byte of a key can be changed by its user, while the upper bytes name the region.
        // With cb->key going from 0 to 1, rkey 0x1200 becomes 0x1201, so a peer still holding the
        // old key no longer reaches the buffer.
        buf->mr->lkey = (buf->mr->lkey & ~0xFFu) | cb->key;
        buf->mr->rkey = (buf->mr->rkey & ~0xFFu) | cb->key;
    }
    fr.wr_id = 2;
    fr.opcode = IB_WR_FAST_REG_MR;
    fr.send_flags = IB_SEND_SIGNALED;
    // The region starts at the user's virtual address, the same value _Advertise sends as the
    // remote address, so both sides name a byte by one address.
    fr.wr.fast_reg.iova_start = buf->umem.virt_base;
    fr.wr.fast_reg.page_list = buf->page_list;
    fr.wr.fast_reg.page_shift = 12;
    fr.wr.fast_reg.page_list_len = buf->page_count;
    fr.wr.fast_reg.length = (ULONG)buf->umem.length;
    fr.wr.fast_reg.access_flags = (ULONG)access;
    fr.wr.fast_reg.rkey = buf->mr->rkey;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "fr stag:0x%x plen:%u size:%#llx addr:%#llx\n", buf->mr->rkey,
             buf->page_count, (unsigned long long)buf->umem.length, (unsigned long long)buf->umem.virt_base);
    ib_send_wr* bad = NULL;
    // Posted as a chain, so the old registration is invalidated before the new one is made on the
    // same region.
    const int ret = _Device(cb)->post_send(cb->qp, invalidate_first ? &inv : &fr, &bad);
    if (ret != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_post_send error %d\n", ret);
    return ret;
}

int _Advertise(krping_cb* cb, krping_rdma_buf* buf, krping_msg_buf* out, USHORT type, USHORT flag, int access)
{
    krping_adapter* record = cb->record;
    if (cb->mem_mode == KRPING_MEM_FASTREG) {
        // Posted on the same queue pair ahead of the message below, so the region is registered
        // before the peer can learn its key.
        const int ret = krping_fastreg_mr(cb, buf, access, record->params.no_invalidate == 0);
        if (ret != 0) return ret;
    }
    krping_msg* msg = _Msg(out);
    RtlZeroMemory(msg, sizeof(*msg));
    msg->type = type;
    msg->flag = flag;
    // Read after krping_fastreg_mr, which may just have changed the key.
    msg->rkey = buf->mr->rkey;
    msg->addr = buf->umem.virt_base;
    msg->len = buf->umem.length;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s rkey:%#x raddr:%#llx rlen:%#llx\n",
             type == KRPING_MSG_READ_ADV ? "ReadBuf" : "WriteBuf", msg->rkey, (unsigned long long)msg->addr,
             (unsigned long long)msg->len);
    return krping_post_send(cb, out);
}

int krping_buf_advertise(krping_cb* cb)
{
    const ULONG flags = cb->record->params.flags;
    if (flags & KRPING_READ_TEST) {
        // The two adverts use different send buffers, because the first may still be in
        // transmission when the second is written. The flag of 1 tells the server that a WRITE
        // advert follows this one.
        const int ret = _Advertise(cb, cb->read_buf, &cb->send_buf[0], KRPING_MSG_READ_ADV,
                                   (flags & KRPING_WRITE_TEST) ? 1 : 0,
                                   IB_ACCESS_REMOTE_READ | IB_ACCESS_LOCAL_WRITE);
        if (ret != 0) return ret;
    }
    if (flags & KRPING_WRITE_TEST)
        return _Advertise(cb, cb->write_buf, &cb->send_buf[1], KRPING_MSG_WRITE_ADV, 0,
                          IB_ACCESS_REMOTE_WRITE | IB_ACCESS_LOCAL_WRITE);
    return 0;
}

int krping_start_test(krping_cb* cb)
{
    const int ret = krping_buf_advertise(cb);
    if (ret != 0) return ret;
    // Successful sends and fast registrations do not set this event, so the client wakes on a
    // received message, a failed completion or a stop. A timeout is logged and still returns 0;
    // the client's teardown follows in either case.
    if (!_Wait(&cb->comp_event, kCompletionWaitSeconds))
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Wait for CqEvent timedout\n");
    return 0;
}

int _PostRdma(krping_cb* cb, krping_rdma_buf* buf, ULONG opcode, const krping_msg* msg)
{
    // A fast-register region reaches no memory until registered: the server registers
    // its buffer before the READ or WRITE that uses it, as the client does before it
    // advertises.
    if (cb->mem_mode == KRPING_MEM_FASTREG) {
        const int ret = krping_fastreg_mr(cb, buf, IB_ACCESS_LOCAL_WRITE, cb->record->params.no_invalidate == 0);
        if (ret != 0) return ret;
    }
    // The length is the peer's, which krping_recv has already compared with the local buffer's
    // length.
    ib_sge sge{buf->umem.virt_base, (ULONG)msg->len, buf->mr->lkey};
    ib_send_wr wr;
    RtlZeroMemory(&wr, sizeof(wr));
    wr.wr_id = buf->umem.virt_base;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = opcode;
    // A nonzero flag, which krping_buf_advertise sets on a READ advert that a WRITE advert
    // follows, adds the deferred doorbell to this request.
    wr.send_flags = msg->flag != 0 ? (IB_SEND_SIGNALED | IB_SEND_DEFER_DOORBELL) : IB_SEND_SIGNALED;
    wr.wr.rdma.remote_addr = msg->addr;
    wr.wr.rdma.rkey = msg->rkey;
    ib_send_wr* bad = NULL;
    return _Device(cb)->post_send(cb->qp, &wr, &bad);
}

// Handles a received message of the server's exchange and posts its buffer again.
int krping_recv(krping_cb* cb, krping_msg_buf* received)
{
    // A copy: the buffer is posted again below, and the next message may land in it.
    krping_msg msg;
    RtlCopyMemory(&msg, _Msg(received), sizeof(msg));
    // The state this message set, whatever completed after it.
    LONG state = _State(cb);
    if (msg.type == KRPING_MSG_READ_ADV) state = KRPING_READ_ADV;
    if (msg.type == KRPING_MSG_WRITE_ADV) state = KRPING_WRITE_ADV;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "epstate:%u rkey:%#x raddr:%#llx rlen:%#x\n", (ULONG)state,
             msg.rkey, (unsigned long long)msg.addr, (ULONG)msg.len);
    int ret = 0;
    // The peer names the length, which becomes the local side's too: a length past the
    // local buffer is refused here rather than left to the adapter's region check.
    krping_rdma_buf* local = state == KRPING_READ_ADV ? cb->read_buf : state == KRPING_WRITE_ADV ? cb->write_buf : NULL;
    if (local != NULL && msg.len > local->umem.length) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "advertised length %#llx exceeds the local buffer's %#llx\n",
                 (unsigned long long)msg.len, (unsigned long long)local->umem.length);
        return -22;
    }
    switch (state) {
    case KRPING_READ_ADV:
        // Stored before the READ is posted, because the completion handler adds it to the
        // statistics and may run before the post returns.
        cb->read_len = (ULONG)msg.len;
        ret = _PostRdma(cb, cb->read_buf, IB_WR_RDMA_READ, &msg);
        if (ret != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_post_send(IB_WR_RDMA_READ) failed %d\n", ret);
        break;
    case KRPING_WRITE_ADV:
        cb->write_len = (ULONG)msg.len;
        ret = _PostRdma(cb, cb->write_buf, IB_WR_RDMA_WRITE, &msg);
        if (ret != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_post_send(IB_WR_RDMA_WRITE) failed %d\n", ret);
        break;
    default:
        break;
    }
    // On a failure the receive buffer is not posted again; the error makes krping_accept leave its
    // loop and tear the endpoint down.
    if (ret != 0) return ret;
    return krping_post_recv(cb, received);
}

int krping_recv_done(krping_cb* cb, LONG state)
{
    _AdvanceState(cb, state);
    const LONG now = _State(cb);
    // The connection is gone, so there is no one to tell. This returns 0, and the loop in
    // krping_accept sees the state on its own.
    if (now == KRPING_DISCONNECTED || now >= KRPING_ERROR) return 0;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "epstate:%u\n", (ULONG)state);
    // A READ is answered from the first send buffer and a WRITE from the second, so two answers in
    // a row do not overwrite each other.
    krping_msg_buf* out = &cb->send_buf[state == KRPING_RDMA_READ_DONE ? 0 : 1];
    RtlZeroMemory(_Msg(out), sizeof(krping_msg));
    _Msg(out)->type = state == KRPING_RDMA_READ_DONE ? KRPING_MSG_READ_DONE : KRPING_MSG_WRITE_DONE;
    const int ret = krping_post_send(cb, out);
    if (ret != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "krping_post_send failed %d\n", ret);
    return ret;
}

// The next received message in arrival order: its buffer's index, or -1.
int _NextReceived(krping_cb* cb)
{
    const LONG a = ReadAcquire(&cb->recv_full[0]);
    const LONG b = ReadAcquire(&cb->recv_full[1]);
    if (a == 0 && b == 0) return -1;
    if (a == 0) return 1;
    if (b == 0) return 0;
    // The lower arrival number goes first: with 3 in the first buffer and 2 in the second, the
    // result is 1.
    return a < b ? 0 : 1;
}

// Everything that completed since the last wake-up, in order: 0, or the failure.
int _ServeCompletions(krping_cb* cb)
{
    // Several completions can merge into a single wake-up of the event, so everything waiting is
    // served here and not just one item.
    for (int i = _NextReceived(cb); i >= 0; i = _NextReceived(cb)) {
        // Cleared before krping_recv posts the buffer again. Clearing it afterwards could wipe the
        // mark of a new message that had already landed there.
        InterlockedExchange(&cb->recv_full[i], 0);
        const int ret = krping_recv(cb, _RecvBuf(cb, (ULONG)i));
        if (ret != 0) return ret;
    }
    // The exchange reads and clears in one step, so a READ that completes after it sets the flag
    // afresh for the next pass.
    if (InterlockedExchange(&cb->read_done, 0) != 0) {
        const int ret = krping_recv_done(cb, KRPING_RDMA_READ_DONE);
        if (ret != 0) return ret;
    }
    if (InterlockedExchange(&cb->write_done, 0) != 0) return krping_recv_done(cb, KRPING_RDMA_WRITE_DONE);
    return 0;
}

// --- Work items.

// Waits for the connection manager's answer: the endpoint's state, or an error state when
// it never came or the endpoint was stopped.
LONG _WaitCm(krping_cb* cb)
{
    // A timeout gives the caller an error value without changing the endpoint's own state. The
    // stop flag is checked after the wait, since _StopEndpoint wakes this event without setting an
    // error state.
    if (!_Wait(&cb->cm_event, kCmWaitSeconds)) return KRPING_ERROR;
    return _Stopped(cb) ? KRPING_ERROR : _State(cb);
}

void krping_client_ep(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* cb = (krping_cb*)Context;
    krping_adapter* record = cb->record;
    // The endpoint is the identifier's context, through which krping_client_cm_handler finds it.
    rdma_cm_id* id = rdma_create_id(krping_client_cm_handler, cb, RDMA_PS_TCP, -1);
    if (IS_ERR_OR_NULL(id)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "rdma_create_id error %d\n", id == NULL ? -12 : (int)PTR_ERR(id));
        return _Teardown(cb);
    }
    _SetCmId(cb, id);
    SOCKADDR_IN dst = _ParamsAddress(record->params);
    // The connection leaves through the adapter whose record it belongs to (its message
    // buffers are that adapter's DMA memory), not whichever one the route would pick.
    SOCKADDR_IN src;
    const bool bound = _AdapterAddress(record->adapter, &src);
    // Without a usable IPv4 address on the adapter, the source is left NULL and the choice falls
    // to the connection manager.
    int ret = rdma_resolve_addr(id, bound ? (const SOCKADDR*)&src : NULL, (const SOCKADDR*)&dst, kResolveMs);
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "rdma_resolve_addr error %d\n", ret);
        return _Teardown(cb);
    }
    // The request only starts the step; its outcome arrives through the handler. A state other
    // than the one expected, a timeout or a stop ends the endpoint. The steps that follow repeat
    // this pattern.
    if (_WaitCm(cb) != KRPING_ADDR_RESOLVED) return _Teardown(cb);
    ret = rdma_resolve_route(id, kResolveMs);
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "rdma_resolve_route error %d\n", ret);
        return _Teardown(cb);
    }
    if (_WaitCm(cb) != KRPING_ROUTE_RESOLVED) return _Teardown(cb);
    // Has to wait until the address is resolved, because that ties the identifier to the device on
    // which these objects are created.
    ret = krping_setup_pd_cq_qp(cb);
    if (ret == 0) ret = krping_setup_mem(cb);
    // Both receives are posted before the connection exists, so that the peer's first message
    // finds a buffer.
    if (ret == 0) ret = krping_post_recv(cb, &cb->recv_buf);
    if (ret == 0) ret = krping_post_recv(cb, &cb->recv_buf1);
    if (ret != 0) return _Teardown(cb);
    rdma_connect_params params;
    RtlZeroMemory(&params, sizeof(params));
    // Allows one RDMA READ outstanding in each direction.
    params.responder_resources = 1;
    params.initiator_depth = 1;
    params.retry_count = 10;
    ret = rdma_connect(id, &params);
    if (ret != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "rdma_connect error %d\n", ret);
        return _Teardown(cb);
    }
    if (_WaitCm(cb) == KRPING_CONNECTED) (void)krping_start_test(cb);
    _Teardown(cb);
}

void krping_accept(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* cb = (krping_cb*)Context;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "endpoint %p accepts a connection\n", cb);
    // The identifier came with the connection request and already has its device, so set-up starts
    // at once. The receives are posted before the accept, because the client may send its advert
    // as soon as it is connected.
    int ret = krping_setup_pd_cq_qp(cb);
    if (ret == 0) ret = krping_setup_mem(cb);
    if (ret == 0) ret = krping_post_recv(cb, &cb->recv_buf);
    if (ret == 0) ret = krping_post_recv(cb, &cb->recv_buf1);
    if (ret == 0) {
        rdma_connect_params params;
        RtlZeroMemory(&params, sizeof(params));
        params.responder_resources = 1;
        params.initiator_depth = 1;
        ret = rdma_accept(cb->cm_id, &params);
        if (ret != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "rdma_accept error %d\n", ret);
    }
    // Tests for the absence of an error instead of for KRPING_CONNECTED: an advert may already
    // have moved the state on to KRPING_READ_ADV or KRPING_WRITE_ADV by the time this thread
    // wakes.
    if (ret == 0 && _WaitCm(cb) < KRPING_ERROR) {
        for (;;) {
            // Waits without a limit while the peer is quiet. A completed READ, WRITE or receive, a
            // disconnect, a connection error and a stop set this event.
            KeWaitForSingleObject(&cb->comp_event, Executive, KernelMode, FALSE, NULL);
            const LONG state = _State(cb);
            // Checked before completions are served, so nothing more is posted for a connection
            // that has ended.
            if (_Stopped(cb) || state >= KRPING_ERROR || state == KRPING_DISCONNECTED) break;
            if (_ServeCompletions(cb) != 0) break;
        }
    }
    _Teardown(cb);
}

bool _EndpointsLeft(krping_adapter* record)
{
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&record->ep_lock, &handle);
    const bool left = !IsListEmpty(&record->endpoints);
    KeReleaseInStackQueuedSpinLock(&handle);
    return left;
}

// Stops the endpoints holding a buffer of `owner` (every endpoint when NULL).
void _StopEndpoints(krping_adapter* record, PVOID owner)
{
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&record->ep_lock, &handle);
    for (LIST_ENTRY* e = record->endpoints.Flink; e != &record->endpoints; e = e->Flink) {
        auto* cb = CONTAINING_RECORD(e, krping_cb, link);
        krping_rdma_buf* r = cb->read_buf;
        krping_rdma_buf* w = cb->write_buf;
        // Only buffers an endpoint has already taken can tie it to an owner. An endpoint still in
        // its set-up may be missed, which is why _ReleaseBuffers repeats the walk on each pass.
        if (owner == NULL || (r != NULL && r->owner == owner) || (w != NULL && w->owner == owner))
            _StopEndpoint(cb, 0);
    }
    KeReleaseInStackQueuedSpinLock(&handle);
}

// Releases the buffers of `owner` (all when NULL), ending the endpoints that hold them
// first. Until the device goes it does not give up: a buffer pins its owner's pages,
// which must not outlive the owner's handle. A stopped endpoint's own waits are bounded
// (kCmWaitSeconds, kCompletionWaitSeconds), and those for the firmware end with its
// answer or with the device's stop, so its buffers go in bounded time. The device's
// removal waits for this close: once it began, an endpoint that still holds a buffer
// kReleaseWaitSeconds later keeps it, and the removal reports it.
void _ReleaseBuffers(krping_adapter* record, PVOID owner)
{
    for (ULONG waited = 0, stopped = 0;; waited++) {
        LIST_ENTRY released;
        InitializeListHead(&released);
        // Each pass takes whatever has become free, releases it, then stops the endpoints that
        // hold the rest and sleeps a second. Marking held buffers as orphaned keeps other
        // endpoints from taking them in between, so the number held can only fall.
        ULONG held = _DetachFree(&record->read_bufs, &record->read_lock, owner, &released);
        held += _DetachFree(&record->write_bufs, &record->write_lock, owner, &released);
        _ReleaseList(record, &released);
        if (held == 0) return;
        // This counter moves only while the device is stopping, so the endpoints get the full 60
        // passes from then on, however long the close had waited before.
        if (_Stopping(record) && stopped++ >= kReleaseWaitSeconds) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%u ping buffers still held as the device goes\n", held);
            return;
        }
        if (waited != 0 && waited % kReleaseWaitSeconds == 0)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%u ping buffers still held by endpoints\n", held);
        _StopEndpoints(record, owner);
        _Sleep(1);
    }
}

}  // namespace

// --- Control handlers.

NTSTATUS krping_server(NicCtx* Adapter, PIRP Irp, ULONG* Bytes)
{
    *Bytes = 0;
    if (_InputLength(Irp) != sizeof(krping_params) || Irp->AssociatedIrp.SystemBuffer == NULL)
        return STATUS_NOT_SUPPORTED;
    // Claims a record if the adapter has none yet, so a server may be started before buffers are
    // registered. Incoming connections need them, though: krping_setup_mem fails without a free
    // pair.
    krping_adapter* record = _FindRecord(Adapter, true);
    if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // The whole request under the listener's mutex: a second server request, a cleanup
    // or the adapter's end meanwhile would destroy or replace the id it is setting up.
    KeWaitForSingleObject(&record->listen_mutex, Executive, KernelMode, FALSE, NULL);
    // The device's removal ended the listener already: no new one.
    if (_Stopping(record)) {
        KeReleaseMutex(&record->listen_mutex, FALSE);
        return STATUS_DEVICE_NOT_READY;
    }
    RtlCopyMemory(&record->params, Irp->AssociatedIrp.SystemBuffer, sizeof(krping_params));
    // A second server request would leave the first listening id behind with nothing to
    // destroy it: the earlier listener ends first.
    if (record->listen_id != NULL) {
        rdma_destroy_id(record->listen_id);
        record->listen_id = NULL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    do {
        rdma_cm_id* id = rdma_create_id(krping_server_cm_handler, record, RDMA_PS_TCP, -1);
        if (IS_ERR_OR_NULL(id)) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "rdma_create_id error %d\n",
                     id == NULL ? -12 : (int)PTR_ERR(id));
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        // Stored before the bind and the listen. If either fails, the id stays on the record, and
        // the next server request, a cleanup or the adapter's stop destroys it.
        record->listen_id = id;
        SOCKADDR_IN addr = _ParamsAddress(record->params);
        // Swapped to host order for the trace lines only; the bind uses the address as it came.
        const ULONG host = RtlUlongByteSwap(record->params.addr);
        int ret = rdma_bind_addr(id, (const SOCKADDR*)&addr);
        if (ret != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "rdma_bind_addr error %d\n", ret);
            status = STATUS_CONNECTION_INVALID;
            break;
        }
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "rdma_bind_addr %#x:%u successful!\n", host,
                 (ULONG)record->params.port);
        ret = rdma_listen(id, kBacklog);
        if (ret != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "rdma_listen error %d\n", ret);
            status = STATUS_CONNECTION_REFUSED;
            break;
        }
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "rdma_listen %#x:%u successful!\n", host,
                 (ULONG)record->params.port);
    } while (0);
    KeReleaseMutex(&record->listen_mutex, FALSE);
    return status;
}

NTSTATUS krping_client_begin(NicCtx* Adapter, PIRP Irp, ULONG* Bytes)
{
    *Bytes = 0;
    krping_adapter* record = _FindRecord(Adapter, true);
    if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG count = 0;
    if (_InputLength(Irp) != sizeof(krping_params) || Irp->AssociatedIrp.SystemBuffer == NULL) {
        status = STATUS_INVALID_BUFFER_SIZE;
    } else {
        KeWaitForSingleObject(&record->listen_mutex, Executive, KernelMode, FALSE, NULL);
        RtlCopyMemory(&record->params, Irp->AssociatedIrp.SystemBuffer, sizeof(krping_params));
        // Copied while the mutex is held, so the limit check and the loop below use the same count
        // even if another request stores new parameters.
        count = record->params.client_count;
        KeReleaseMutex(&record->listen_mutex, FALSE);
        // Each endpoint takes a system work item for as long as it runs.
        if (count > KRPING_MAX_ENDPOINTS) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%u client endpoints asked, at most %u\n", count,
                     KRPING_MAX_ENDPOINTS);
            status = STATUS_INVALID_PARAMETER;
            count = 0;
        }
    }
    for (ULONG i = 0; i < count; i++) {
        if (!_TakeEndpointSlot(record)) {
            // A refused slot has two causes, told apart here: the device is going, or the record
            // already runs its maximum of endpoints.
            status = _Stopping(record) ? STATUS_DEVICE_NOT_READY : STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        auto* cb = (krping_cb*)rdma_zalloc(sizeof(krping_cb), kEpTag);
        PIO_WORKITEM item = cb != NULL ? IoAllocateWorkItem(tarnet_get_device_object(Adapter)) : NULL;
        if (cb == NULL || item == NULL) {
            rdma_free(cb, kEpTag);
            // The endpoint was never listed, so its slot is returned here and not by _Teardown.
            // Endpoints queued in earlier rounds keep running, and the wait below covers them.
            _GiveEndpointSlot(record);
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        cb->record = record;
        cb->work_item = item;
        cb->mem_mode = record->params.mem_mode;
        KeInitializeEvent(&cb->cm_event, SynchronizationEvent, FALSE);
        KeInitializeEvent(&cb->comp_event, SynchronizationEvent, FALSE);
        // The record, the work item and both events are in place before listing, since from then
        // on other threads can find the endpoint and stop it.
        _ListEndpoint(record, cb);
        InterlockedIncrement(&record->stats.started);
        IoQueueWorkItem(item, krping_client_ep, DelayedWorkQueue, cb);
    }
    // Whatever was queued or refused, the request returns once the record's endpoints,
    // the server's included, have all ended. The device's removal, which waits for this
    // request, stops them; one that still runs a while after is left to the removal.
    for (ULONG stopped = 0; _EndpointsLeft(record); _Sleep(1)) {
        // The limit counts from the moment the device starts going. Without a removal, the request
        // waits for as long as endpoints run.
        if (_Stopping(record) && stopped++ >= kReleaseWaitSeconds) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ping endpoints still running as the device goes\n");
            status = STATUS_DEVICE_NOT_READY;
            break;
        }
    }
    return status;
}

NTSTATUS krping_handle_cleanup(NicCtx* Adapter, PIRP Irp, ULONG* Bytes)
{
    UNREFERENCED_PARAMETER(Irp);
    *Bytes = 0;
    // Does not claim a record: an adapter that never ran the test has nothing to clean up, which
    // counts as success.
    krping_adapter* record = _FindRecord(Adapter, false);
    if (record == NULL) return STATUS_SUCCESS;
    // The parameters a server or client request may be storing meanwhile.
    KeWaitForSingleObject(&record->listen_mutex, Executive, KernelMode, FALSE, NULL);
    const ULONG host = RtlUlongByteSwap(record->params.addr);
    const ULONG port = record->params.port;
    KeReleaseMutex(&record->listen_mutex, FALSE);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%#x:%u\n", host, port);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "Cleanup mem regions\n");
    LIST_ENTRY released;
    InitializeListHead(&released);
    (void)_DetachFree(&record->read_bufs, &record->read_lock, NULL, &released);
    (void)_DetachFree(&record->write_bufs, &record->write_lock, NULL, &released);
    // Releases the free buffers of all owners. Those an endpoint holds stay listed, and running
    // endpoints are not stopped; their buffers go with a later cleanup, their handle's close or
    // the adapter's exit.
    _ReleaseList(record, &released);
    _EndListener(record);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%#x:%u\n", host, port);
    return STATUS_SUCCESS;
}

namespace {

// Pins one user buffer at its own address: 0 or the failure's status.
NTSTATUS _PinUserBuffer(NicCtx* Adapter, ULONG64 address, ULONG64 length, bool read_buffer, PVOID owner,
                        krping_rdma_buf** out)
{
    *out = NULL;
    auto* buf = (krping_rdma_buf*)rdma_zalloc(sizeof(krping_rdma_buf), kBufTag);
    if (buf == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    __try {
        // Raises when the range is outside the user's address space or the address is not a
        // multiple of 8, hence the handler.
        ProbeForRead((const volatile void*)(ULONG_PTR)address, (SIZE_T)length, 8);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Exception triggered during probe mem\n");
        rdma_free(buf, kBufTag);
        return GetExceptionCode();
    }
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    // An adapter without an RDMA device gives -19. The caller sees each failure of this step as
    // STATUS_INSUFFICIENT_RESOURCES, and the number itself appears only in the trace.
    const int ret = dev != NULL ? ib_umem_get(&dev->ibdev, &buf->umem, address, length, 1) : -19;
    if (ret != 0) {
        if (read_buffer)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_umem_get read error %d\n", ret);
        else
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ib_umem_get write error %d\n", ret);
        rdma_free(buf, kBufTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Makes the region's addresses equal to the user's own virtual addresses, which are what the
    // adverts carry.
    buf->umem.virt_base = address;
    // Kept as a value to compare with: krping_handle_close passes the same file object to find the
    // buffers of the handle being closed.
    buf->owner = owner;
    *out = buf;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS krping_handle_rdma_buf_reg(NicCtx* Adapter, PIRP Irp, ULONG* Bytes)
{
    *Bytes = 0;
    if (_InputLength(Irp) != sizeof(krping_buf_reg) || Irp->AssociatedIrp.SystemBuffer == NULL)
        return STATUS_NOT_SUPPORTED;
    krping_buf_reg req;
    RtlCopyMemory(&req, Irp->AssociatedIrp.SystemBuffer, sizeof(req));
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "inp:%#llx inpsz:%#llx outp:%#llx outpsz:%#llx\n",
             (unsigned long long)req.read_addr, (unsigned long long)req.read_len, (unsigned long long)req.write_addr,
             (unsigned long long)req.write_len);
    krping_adapter* record = _FindRecord(Adapter, true);
    if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    PVOID owner = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    krping_rdma_buf* read = NULL;
    krping_rdma_buf* write = NULL;
    // The read buffer is pinned writable too: on a server it receives the peer's data.
    NTSTATUS status = _PinUserBuffer(Adapter, req.read_addr, req.read_len, true, owner, &read);
    if (NT_SUCCESS(status)) status = _PinUserBuffer(Adapter, req.write_addr, req.write_len, false, owner, &write);
    if (!NT_SUCCESS(status)) {
        // Buffers are registered as a pair or not at all: when the write buffer fails, the pinned
        // read buffer is released again. Neither is on a list yet, so no lock is needed.
        if (read != NULL) _ReleaseBuf(record, read);
        return status;
    }
    KLOCK_QUEUE_HANDLE handle;
    // Each list has its own lock, and the two are taken one after the other, not nested.
    KeAcquireInStackQueuedSpinLock(&record->read_lock, &handle);
    InsertTailList(&record->read_bufs, &read->link);
    KeReleaseInStackQueuedSpinLock(&handle);
    KeAcquireInStackQueuedSpinLock(&record->write_lock, &handle);
    InsertTailList(&record->write_bufs, &write->link);
    KeReleaseInStackQueuedSpinLock(&handle);
    return STATUS_SUCCESS;
}

NTSTATUS krping_get_stats(NicCtx* Adapter, PIRP Irp, ULONG* Bytes)
{
    *Bytes = 0;
    if (_OutputLength(Irp) != sizeof(krping_stats) || Irp->AssociatedIrp.SystemBuffer == NULL)
        return STATUS_INVALID_BUFFER_SIZE;
    // Claims a record when there is none, so an adapter that never ran the test reports zeros.
    krping_adapter* record = _FindRecord(Adapter, true);
    if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    krping_stats* s = &record->stats;
    volatile LONG64* live[8] = {&s->send_bytes, &s->sends, &s->recv_bytes, &s->recvs,
                       &s->write_bytes, &s->writes, &s->read_bytes, &s->reads};
    PUCHAR out = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    for (ULONG i = 0; i < 8; i++) {
        // Exchanging 0 for 0 changes nothing and returns the 64-bit value in one piece. The
        // counters are read one by one, so a running test can change some of them between two
        // reads.
        const LONG64 v = InterlockedCompareExchange64(live[i], 0, 0);
        RtlCopyMemory(out + 8 * i, &v, 8);
    }
    const LONG counts[4] = {ReadAcquire(&s->started), ReadAcquire(&s->established), ReadAcquire(&s->disconnects),
                            ReadAcquire(&s->errors)};
    // The eight 64-bit counters fill bytes 0 to 63, so the four 32-bit counts follow at 64 and end
    // at byte 79.
    RtlCopyMemory(out + 64, counts, sizeof(counts));
    *Bytes = sizeof(krping_stats);
    return STATUS_SUCCESS;
}

// FALSE means that the code is not one of the test's and that Status and Bytes were left
// untouched. On TRUE the handler has set both.
BOOLEAN krping_ioctl(NicCtx* Adapter, PIRP Irp, ULONG Code, NTSTATUS* Status, ULONG* Bytes)
{
    switch (Code) {
    case KRPING_IOCTL_SERVER: *Status = krping_server(Adapter, Irp, Bytes); return TRUE;
    case KRPING_IOCTL_CLIENT: *Status = krping_client_begin(Adapter, Irp, Bytes); return TRUE;
    case KRPING_IOCTL_CLEANUP: *Status = krping_handle_cleanup(Adapter, Irp, Bytes); return TRUE;
    case KRPING_IOCTL_BUF_REG: *Status = krping_handle_rdma_buf_reg(Adapter, Irp, Bytes); return TRUE;
    case KRPING_IOCTL_STATS: *Status = krping_get_stats(Adapter, Irp, Bytes); return TRUE;
    default: return FALSE;
    }
}

void krping_handle_close(NicCtx* Adapter, PVOID FileObject)
{
    krping_adapter* record = _FindRecord(Adapter, false);
    if (record == NULL || FileObject == NULL) return;
    // Blocks until the handle's buffers are released, stopping the endpoints that hold them.
    // Buffers registered through other handles are left alone.
    _ReleaseBuffers(record, FileObject);
}

void krping_adapter_stop(NicCtx* Adapter)
{
    krping_adapter* record = _FindRecord(Adapter, false);
    if (record == NULL) return;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&record->ep_lock, &handle);
    // Set under ep_lock to pair with _TakeEndpointSlot and _ListEndpoint: an endpoint is either
    // refused, stopped as it is listed, or found by the walk below.
    InterlockedExchange(&record->stopping, 1);
    KeReleaseInStackQueuedSpinLock(&handle);
    // The listener first: it would otherwise start endpoints for new connections while
    // the running ones are stopped.
    _EndListener(record);
    _StopEndpoints(record, NULL);
}

void krping_adapter_exit(NicCtx* Adapter)
{
    // Repeating the stop does no harm if it already ran: the flag is set again and the listener
    // pointer is already NULL.
    krping_adapter_stop(Adapter);
    krping_adapter* record = _FindRecord(Adapter, false);
    if (record == NULL) return;
    // Gives the endpoints up to 60 seconds to finish, and asks them again each second.
    for (ULONG waited = 0; _EndpointsLeft(record) && waited < kReleaseWaitSeconds; waited++) {
        _StopEndpoints(record, NULL);
        _Sleep(1);
    }
    LIST_ENTRY released;
    InitializeListHead(&released);
    (void)_DetachFree(&record->read_bufs, &record->read_lock, NULL, &released);
    (void)_DetachFree(&record->write_bufs, &record->write_lock, NULL, &released);
    _ReleaseList(record, &released);
    if (_EndpointsLeft(record)) {
        // An endpoint that never ended still points at the record: it is kept.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "ping endpoints still running at the device's removal\n");
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&g_records_lock, &irql);
    // Marks the entry as free for another adapter, which _FindRecord then clears and sets up
    // afresh.
    record->adapter = NULL;
    KeReleaseSpinLock(&g_records_lock, irql);
}

// Looks up without claiming: NULL when the adapter has no record.
krping_adapter* krping_find_record(NicCtx* Adapter) { return _FindRecord(Adapter, false); }
