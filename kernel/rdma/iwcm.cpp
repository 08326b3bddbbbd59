// The iWARP connection manager: identifiers, their state machine, the provider calls and
// core_iwqv_cm_thread, which hands the provider's events to the owners' handlers.
#include "nic/trace_log.h"

#include "rdma/iwcm.h"

#include <ntstrsafe.h>

#include "iwarp/cm/endpoint.h"
#include "iwarp/cm/passive.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/sync.h"
#include "uverbs/uobject.h"

namespace {

constexpr ULONG kIwcmIdTag = RDMA_TAG("wcm1");
constexpr ULONG kIwcmWorkTag = RDMA_TAG("wcm2");
constexpr ULONG kIwcmPrivateDataTag = RDMA_TAG("wcm3");

constexpr KPRIORITY kIwcmThreadPriority = 16;

constexpr int kRequestWorkEntries = 3;

// QP access: local write, remote write, remote read.
constexpr ULONG kIwcmQpAccess = 7;

struct iwcm_thread_state {
    volatile LONG users;
    HANDLE handle;
    PVOID thread;  // referenced until the thread has ended
    KEVENT event;
    volatile LONG stop;
    LIST_ENTRY work_list;
    KSPIN_LOCK work_lock;
};

iwcm_thread_state g_iwcm;

const char* const kStateNames[] = {"IDLE", "LISTEN", "CONN_RECV", "CONN_SENT", "ESTABLISHED", "CLOSING", "DESTROYING"};

LONG _flags(iw_cm_id* cm_id) { return InterlockedOr(&cm_id->flags, 0); }

void queue_iwcm_work(iwcm_work* work)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&g_iwcm.work_lock, &lh);
    InsertTailList(&g_iwcm.work_list, &work->list);
    rdma_spin_unlock(&lh);
    KeSetEvent(&g_iwcm.event, 1, FALSE);
}

void core_iwqv_cm_thread(PVOID)
{
    for (;;) {
        KeWaitForSingleObject(&g_iwcm.event, Executive, KernelMode, FALSE, NULL);
        KeClearEvent(&g_iwcm.event);
        if (InterlockedCompareExchange(&g_iwcm.stop, 0, 1) == 1) {
            KeSetEvent(&g_iwcm.event, 1, FALSE);
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "shutdown\n");
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
        for (;;) {
            RDMA_LOCK_HANDLE lh;
            rdma_spin_lock(&g_iwcm.work_lock, &lh);
            if (IsListEmpty(&g_iwcm.work_list)) {
                rdma_spin_unlock(&lh);
                break;
            }
            auto* work = CONTAINING_RECORD(RemoveHeadList(&g_iwcm.work_list), iwcm_work, list);
            rdma_spin_unlock(&lh);
            work->func(work);
        }
    }
}

void _free_cm_id(iw_cm_id* cm_id)
{
    while (!IsListEmpty(&cm_id->work_free_list)) {
        PLIST_ENTRY entry = RemoveHeadList(&cm_id->work_free_list);
        rdma_free(CONTAINING_RECORD(entry, iwcm_work, free_list), kIwcmWorkTag);
    }
    rdma_free(cm_id->reply_private_data, kIwcmPrivateDataTag);
    rdma_free(cm_id, kIwcmIdTag);
}

// Drops a reference. The last one either frees the record (flag 2: nobody waits for it)
// or completes the destroyer's wait, after which the record may be gone at once.
BOOLEAN _deref_id(iw_cm_id* cm_id)
{
    if (InterlockedDecrement(&cm_id->refcount) != 0) return FALSE;
    if (_flags(cm_id) & IWCM_F_CALLBACK_DESTROY)
        _free_cm_id(cm_id);
    else
        xriw_signal_reply(&cm_id->destroy_comp, 0);
    return TRUE;
}

BOOLEAN _finish_teardown(iw_cm_id* cm_id);
int _disconnect(iw_cm_id* cm_id, int abrupt);

BOOLEAN _on_cm_thread() { return g_iwcm.thread != NULL && KeGetCurrentThread() == (PKTHREAD)g_iwcm.thread; }

// Ends the operation in progress: clears flag 4 (and the disconnect and teardown left
// pending on it) and returns the flags as they were. The caller carries out what was
// pending after its own work, once nothing more of it touches the identifier's owner.
LONG _connect_wait_clear(iw_cm_id* cm_id)
{
    return InterlockedAnd(&cm_id->flags, ~(IWCM_F_CONNECT_WAIT | IWCM_F_TEARDOWN_PENDING |
                                           IWCM_F_DISCONNECT_PENDING | IWCM_F_DISCONNECT_ABRUPT));
}

// A disconnect left pending goes first: an owner disconnects before it destroys.
void _finish_pending_disconnect(iw_cm_id* cm_id, LONG old)
{
    if (old & IWCM_F_DISCONNECT_PENDING) _disconnect(cm_id, (old & IWCM_F_DISCONNECT_ABRUPT) ? 1 : 0);
}

void _connect_wait_end(iw_cm_id* cm_id)
{
    const LONG old = _connect_wait_clear(cm_id);
    KeSetEvent(&cm_id->connect_wait.event, 0, FALSE);
    _finish_pending_disconnect(cm_id, old);
    if (old & IWCM_F_TEARDOWN_PENDING) _finish_teardown(cm_id);
}

// A connect, accept or reject begins: later waiters must sleep until it ends, so an
// event left set by an earlier operation that nobody waited for is cleared. FALSE when
// another operation is already in progress: a call refused for its state must then
// leave that operation's flag alone.
BOOLEAN _connect_wait_begin(iw_cm_id* cm_id)
{
    if (InterlockedOr(&cm_id->flags, IWCM_F_CONNECT_WAIT) & IWCM_F_CONNECT_WAIT) return FALSE;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->connect_wait.lock, &lh);
    if (cm_id->connect_wait.count == 0) KeClearEvent(&cm_id->connect_wait.event);
    rdma_spin_unlock(&lh);
    return TRUE;
}

// The end of a call that was refused before it reached the provider.
void _connect_wait_refused(iw_cm_id* cm_id, BOOLEAN began)
{
    if (began)
        _connect_wait_end(cm_id);
    else
        KeSetEvent(&cm_id->connect_wait.event, 0, FALSE);
}

void _wait_for_connect_clear(iw_cm_id* cm_id)
{
    xriw_counted_event* ce = &cm_id->connect_wait;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&ce->lock, &lh);
    ce->count++;
    rdma_spin_unlock(&lh);

    while (_flags(cm_id) & IWCM_F_CONNECT_WAIT) {
        KeWaitForSingleObject(&ce->event, Executive, KernelMode, FALSE, NULL);
        if (!(_flags(cm_id) & IWCM_F_CONNECT_WAIT)) break;
        // Woken by an earlier operation's end: as the only waiter, clear the event and
        // look at the flag again, since the operation may have ended meanwhile.
        rdma_spin_lock(&ce->lock, &lh);
        if (ce->count == 1) KeClearEvent(&ce->event);
        rdma_spin_unlock(&lh);
    }

    rdma_spin_lock(&ce->lock, &lh);
    if (--ce->count == 0) KeClearEvent(&ce->event);
    rdma_spin_unlock(&lh);
}

void _modify_qp_state(ib_qp* qp, LONG state)
{
    ib_qp_attr attr = {};
    attr.qp_state = state;
    ib_modify_qp(qp, &attr, IB_QP_STATE);
}

iw_cm_verbs* _verbs(iw_cm_id* cm_id) { return cm_id->device->iwcm; }

// On the manager's thread the event that ends a connect or accept in progress can only
// run after the current work returns, so waiting for it there would wait for ever: the
// teardown is left to whoever ends the operation. TRUE when it was left pending.
BOOLEAN _defer_teardown(iw_cm_id* cm_id)
{
    if (!_on_cm_thread()) return FALSE;
    for (;;) {
        const LONG flags = _flags(cm_id);
        if (!(flags & IWCM_F_CONNECT_WAIT)) return FALSE;
        if (InterlockedCompareExchange(&cm_id->flags, flags | IWCM_F_TEARDOWN_PENDING, flags) == flags) return TRUE;
    }
}

// As _defer_teardown, for a disconnect. Only the first disconnect left pending counts,
// as only the first of several in a row finds the connection established.
BOOLEAN _defer_disconnect(iw_cm_id* cm_id, int abrupt)
{
    if (!_on_cm_thread()) return FALSE;
    for (;;) {
        const LONG flags = _flags(cm_id);
        if (!(flags & IWCM_F_CONNECT_WAIT)) return FALSE;
        if (flags & IWCM_F_DISCONNECT_PENDING) return TRUE;
        const LONG pending = flags | IWCM_F_DISCONNECT_PENDING | (abrupt ? IWCM_F_DISCONNECT_ABRUPT : 0);
        if (InterlockedCompareExchange(&cm_id->flags, pending, flags) == flags) return TRUE;
    }
}

// Drops the creation reference, once; TRUE when that was the last reference.
BOOLEAN iwcm_teardown_id(iw_cm_id* cm_id)
{
    if (_defer_teardown(cm_id)) return FALSE;
    _wait_for_connect_clear(cm_id);
    return _finish_teardown(cm_id);
}

BOOLEAN _finish_teardown(iw_cm_id* cm_id)
{
    ib_qp* qp = NULL;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    switch (cm_id->state) {
    case IW_CM_STATE_LISTEN:
        cm_id->state = IW_CM_STATE_DESTROYING;
        rdma_spin_unlock(&lh);
        _verbs(cm_id)->destroy_listen(cm_id);
        break;
    case IW_CM_STATE_CONN_RECV:
        cm_id->state = IW_CM_STATE_DESTROYING;
        rdma_spin_unlock(&lh);
        _verbs(cm_id)->reject(cm_id, NULL, 0);
        break;
    case IW_CM_STATE_ESTABLISHED:
        cm_id->state = IW_CM_STATE_DESTROYING;
        qp = cm_id->qp;
        rdma_spin_unlock(&lh);
        if (qp != NULL) _modify_qp_state(qp, IB_QPS_ERR);
        break;
    case IW_CM_STATE_IDLE:
    case IW_CM_STATE_CLOSING:
        cm_id->state = IW_CM_STATE_DESTROYING;
        rdma_spin_unlock(&lh);
        break;
    default:
        rdma_spin_unlock(&lh);
        break;
    }

    rdma_spin_lock(&cm_id->lock, &lh);
    qp = cm_id->qp;
    cm_id->qp = NULL;
    rdma_spin_unlock(&lh);
    if (qp != NULL) _verbs(cm_id)->rem_ref(qp);

    // A handler may have destroyed its identifier and asked for destruction as well.
    if (InterlockedOr(&cm_id->flags, IWCM_F_TORN_DOWN) & IWCM_F_TORN_DOWN) return FALSE;
    return _deref_id(cm_id);
}

// Calls the owner's handler, unless the owner has already let the identifier go.
int _call_handler(iw_cm_id* cm_id, iw_cm_event* event)
{
    if (_flags(cm_id) & IWCM_F_CALLBACK_DESTROY) return 0;
    InterlockedExchangePointer(&cm_id->handler_thread, KeGetCurrentThread());
    int ret = cm_id->cm_handler(cm_id, event);
    InterlockedExchangePointer(&cm_id->handler_thread, NULL);
    return ret;
}

void iwcm_connect_request_handler(iw_cm_id* listener, iw_cm_event* event)
{
    iw_cm_id* cm_id = iw_create_cm_id(listener->device, listener->cm_handler, listener->context,
                                      kRequestWorkEntries, listener->if_selector);
    if (IS_ERR(cm_id)) {
        // The provider's abort works on an identifier's endpoint: lend it one.
        iw_cm_id request = {};
        request.device = listener->device;
        request.provider_data = event->provider_data;
        xriw_abort_and_put_ep(&request);
        return;
    }
    cm_id->provider_data = event->provider_data;
    cm_id->local_addr = event->local_addr;
    cm_id->remote_addr = event->remote_addr;
    cm_id->state = IW_CM_STATE_CONN_RECV;

    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&listener->lock, &lh);
    BOOLEAN listening = listener->state == IW_CM_STATE_LISTEN;
    rdma_spin_unlock(&lh);

    if (!listening) {
        iw_cm_reject(cm_id, NULL, 0);
        iw_destroy_cm_id(cm_id);
        return;
    }
    // Held across the handler so that the handler may destroy the new identifier.
    iw_cm_add_ref(cm_id);
    if (_call_handler(cm_id, event) != 0) {
        iw_cm_reject(cm_id, NULL, 0);
        InterlockedOr(&cm_id->flags, IWCM_F_CALLBACK_DESTROY);
        iwcm_teardown_id(cm_id);
    }
    _deref_id(cm_id);
}

int iwcm_connect_reply_handler(iw_cm_id* cm_id, iw_cm_event* event)
{
    ib_qp* qp = NULL;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    const LONG old = _connect_wait_clear(cm_id);
    if (event->status == 0) {
        cm_id->local_addr = event->local_addr;
        cm_id->remote_addr = event->remote_addr;
        cm_id->state = IW_CM_STATE_ESTABLISHED;
    } else {
        qp = cm_id->qp;
        cm_id->qp = NULL;
        cm_id->state = IW_CM_STATE_IDLE;
    }
    rdma_spin_unlock(&lh);
    if (qp != NULL) _verbs(cm_id)->rem_ref(qp);
    int ret = _call_handler(cm_id, event);
    KeSetEvent(&cm_id->connect_wait.event, 0, FALSE);
    _finish_pending_disconnect(cm_id, old);
    if (old & IWCM_F_TEARDOWN_PENDING) {
        _finish_teardown(cm_id);
        return 0;
    }
    return ret;
}

int iwcm_established_handler(iw_cm_id* cm_id, iw_cm_event* event)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    const LONG old = _connect_wait_clear(cm_id);
    cm_id->state = IW_CM_STATE_ESTABLISHED;
    rdma_spin_unlock(&lh);
    int ret = _call_handler(cm_id, event);
    KeSetEvent(&cm_id->connect_wait.event, 0, FALSE);
    _finish_pending_disconnect(cm_id, old);
    if (old & IWCM_F_TEARDOWN_PENDING) {
        _finish_teardown(cm_id);
        return 0;
    }
    return ret;
}

void iwcm_disconnect_handler(iw_cm_id* cm_id)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    if (cm_id->state == IW_CM_STATE_ESTABLISHED) cm_id->state = IW_CM_STATE_CLOSING;
    rdma_spin_unlock(&lh);
}

int iwcm_close_handler(iw_cm_id* cm_id, iw_cm_event* event)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    ib_qp* qp = cm_id->qp;
    cm_id->qp = NULL;
    BOOLEAN deliver = cm_id->state == IW_CM_STATE_ESTABLISHED || cm_id->state == IW_CM_STATE_CLOSING;
    if (deliver) cm_id->state = IW_CM_STATE_IDLE;
    rdma_spin_unlock(&lh);
    if (qp != NULL) _verbs(cm_id)->rem_ref(qp);
    return deliver ? _call_handler(cm_id, event) : 0;
}

void _handle_event(iw_cm_id* cm_id, iw_cm_event* event)
{
    int ret = 0;
    switch (event->event) {
    case IW_CM_EVENT_CONNECT_REQUEST:
        iwcm_connect_request_handler(cm_id, event);
        break;
    case IW_CM_EVENT_CONNECT_REPLY:
        ret = iwcm_connect_reply_handler(cm_id, event);
        break;
    case IW_CM_EVENT_ESTABLISHED:
        ret = iwcm_established_handler(cm_id, event);
        break;
    case IW_CM_EVENT_DISCONNECT:
        iwcm_disconnect_handler(cm_id);
        break;
    case IW_CM_EVENT_CLOSE:
        ret = iwcm_close_handler(cm_id, event);
        break;
    default:
        break;
    }
    if (ret != 0) {
        InterlockedOr(&cm_id->flags, IWCM_F_CALLBACK_DESTROY);
        iwcm_teardown_id(cm_id);
    }
}

// Drains the identifier's events. Only one run per identifier is ever queued or running
// (work_scheduled): a second run queued while the first still drains could find its
// entry reused, or the identifier freed, by the time the thread reaches it.
void iwcm_run_work(iwcm_work* work)
{
    iw_cm_id* cm_id = work->cm_id;
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    for (;;) {
        if (IsListEmpty(&cm_id->work_list)) {
            cm_id->work_scheduled = FALSE;
            rdma_spin_unlock(&lh);
            return;
        }
        auto* next = CONTAINING_RECORD(RemoveHeadList(&cm_id->work_list), iwcm_work, id_list);
        iw_cm_event event = next->event;
        InsertTailList(&cm_id->work_free_list, &next->free_list);
        rdma_spin_unlock(&lh);

        _handle_event(cm_id, &event);
        if (event.private_data != NULL) rdma_free(event.private_data, kIwcmPrivateDataTag);

        rdma_spin_lock(&cm_id->lock, &lh);
        BOOLEAN more = !IsListEmpty(&cm_id->work_list);
        if (!more) cm_id->work_scheduled = FALSE;
        rdma_spin_unlock(&lh);
        if (_deref_id(cm_id) || !more) return;
        rdma_spin_lock(&cm_id->lock, &lh);
    }
}

// IPv6 text in the usual short form: hexadecimal groups, the longest run of two or more
// zero groups written as "::".
void _format_ip6(const UCHAR* b, char* text, size_t size)
{
    USHORT groups[8];
    for (int i = 0; i < 8; i++) groups[i] = (USHORT)(b[2 * i] << 8 | b[2 * i + 1]);
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) j++;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    size_t used = 0;
    text[0] = 0;
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            RtlStringCbPrintfA(text + used, size - used, "::");
            used += 2;
            i += best_len - 1;
            continue;
        }
        BOOLEAN after_gap = i > 0 && i == best + best_len;
        RtlStringCbPrintfA(text + used, size - used, i == 0 || after_gap ? "%x" : ":%x", groups[i]);
        used = strlen(text);
    }
}

void _format_addr(const iw_sockaddr* addr, char* text, size_t size, ULONG* v4, ULONG* port)
{
    if (addr->sa.sa_family == AF_INET6) {
        _format_ip6(addr->sin6.sin6_addr.u.Byte, text, size);
        *port = RtlUshortByteSwap(addr->sin6.sin6_port);
    } else {
        *v4 = RtlUlongByteSwap(addr->sin.sin_addr.s_addr);
        *port = RtlUshortByteSwap(addr->sin.sin_port);
    }
}

// The QP a connect or accept names, with the provider's reference: for a user's
// identifier only a QP of the same process's contexts, so that a process cannot bind
// another's QP by its number.
ib_qp* _CallersQp(iw_cm_verbs* verbs, iw_cm_id* cm_id, const iw_cm_connect_params* params)
{
    ib_qp* qp = verbs->get_qp(cm_id->device, (int)params->qpn);
    if (qp == NULL || params->owner == NULL) return qp;
    ib_ucontext* context = ib_uobject_context(qp->uobject);
    if (context != NULL && context->owner == params->owner) return qp;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "%s: qpn 0x%x is not the caller's", __func__, params->qpn);
    verbs->rem_ref(qp);
    return NULL;
}

}  // namespace

int iw_cm_init(void)
{
    if (InterlockedCompareExchange(&g_iwcm.users, 1, 0) != 0) return -RDMA_EINVAL;

    KeInitializeEvent(&g_iwcm.event, NotificationEvent, FALSE);
    KeInitializeSpinLock(&g_iwcm.work_lock);
    InitializeListHead(&g_iwcm.work_list);
    InterlockedExchange(&g_iwcm.stop, 0);
    g_iwcm.thread = NULL;

    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    NTSTATUS status =
        PsCreateSystemThread(&g_iwcm.handle, THREAD_ALL_ACCESS, &attributes, NULL, NULL, core_iwqv_cm_thread, NULL);
    if (!NT_SUCCESS(status)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "Unable to start cm thread!\n");
        InterlockedExchange(&g_iwcm.users, 0);
        return -RDMA_ENOMEM;
    }
    // The reference stays until the stop, which waits for the thread itself to end, so
    // that nothing of it runs once the driver may be unloaded.
    PVOID thread = NULL;
    status = ObReferenceObjectByHandle(g_iwcm.handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, NULL);
    if (NT_SUCCESS(status)) {
        KeSetPriorityThread((PKTHREAD)thread, kIwcmThreadPriority);
        g_iwcm.thread = thread;
    }
    return 0;
}

void iw_cm_cleanup(void)
{
    for (;;) {
        LONG users = g_iwcm.users;
        if (users == 0) return;
        if (InterlockedCompareExchange(&g_iwcm.users, users - 1, users) == users) {
            if (users != 1) return;
            break;
        }
    }
    InterlockedExchange(&g_iwcm.stop, 1);
    KeSetEvent(&g_iwcm.event, 1, FALSE);
    if (g_iwcm.thread != NULL) {
        KeWaitForSingleObject(g_iwcm.thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(g_iwcm.thread);
        g_iwcm.thread = NULL;
    } else {
        while (InterlockedCompareExchange(&g_iwcm.stop, 1, 1) != 0) {
            KeSetEvent(&g_iwcm.event, 1, FALSE);
            KeWaitForSingleObject(&g_iwcm.event, Executive, KernelMode, FALSE, NULL);
        }
    }
    ZwClose(g_iwcm.handle);
    g_iwcm.handle = NULL;
}

iw_cm_id* iw_create_cm_id(ib_device* device, iw_cm_handler handler, PVOID context, int work_entries,
                          ULONG if_selector)
{
    auto* cm_id = (iw_cm_id*)rdma_zalloc(sizeof(iw_cm_id), kIwcmIdTag);
    if (cm_id == NULL) return (iw_cm_id*)ERR_PTR(-RDMA_ENOMEM);
    cm_id->cm_handler = handler;
    cm_id->context = context;
    cm_id->device = device;
    cm_id->event_handler = iwcm_provider_event_handler;
    cm_id->if_selector = if_selector;
    cm_id->add_ref = iw_cm_add_ref;
    cm_id->rem_ref = iw_cm_rem_ref;
    cm_id->state = IW_CM_STATE_IDLE;
    cm_id->refcount = 1;
    xriw_init_wait_record(&cm_id->destroy_comp);
    xriw_init_counted_event(&cm_id->connect_wait);
    KeInitializeSpinLock(&cm_id->lock);
    InitializeListHead(&cm_id->work_list);
    InitializeListHead(&cm_id->work_free_list);

    for (int i = 0; i < work_entries; i++) {
        auto* work = (iwcm_work*)rdma_zalloc(sizeof(iwcm_work), kIwcmWorkTag);
        if (work == NULL) {
            _free_cm_id(cm_id);
            return (iw_cm_id*)ERR_PTR(-RDMA_ENOMEM);
        }
        InsertTailList(&cm_id->work_free_list, &work->free_list);
    }
    return cm_id;
}

void iw_destroy_cm_id(iw_cm_id* cm_id)
{
    // From the identifier's own handler the wait below would wait for the handler's own
    // event reference, and anywhere on the manager's thread for events queued behind the
    // current one: leave the freeing to the drop of the last reference instead.
    if (InterlockedCompareExchangePointer(&cm_id->handler_thread, NULL, NULL) == KeGetCurrentThread() ||
        _on_cm_thread()) {
        InterlockedOr(&cm_id->flags, IWCM_F_CALLBACK_DESTROY);
        iwcm_teardown_id(cm_id);
        return;
    }
    iwcm_teardown_id(cm_id);
    _wait_completion_count(&cm_id->destroy_comp, 0);
    _free_cm_id(cm_id);
}

int iw_cm_listen(iw_cm_id* cm_id, int backlog)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    if (cm_id->state != IW_CM_STATE_IDLE) {
        rdma_spin_unlock(&lh);
        return -RDMA_EINVAL;
    }
    cm_id->state = IW_CM_STATE_LISTEN;
    rdma_spin_unlock(&lh);

    int ret = _verbs(cm_id)->create_listen(cm_id, backlog);
    if (ret != 0) {
        rdma_spin_lock(&cm_id->lock, &lh);
        cm_id->state = IW_CM_STATE_IDLE;
        rdma_spin_unlock(&lh);
    }
    return ret;
}

int iw_cm_connect(iw_cm_id* cm_id, iw_cm_connect_params* params)
{
    RDMA_LOCK_HANDLE lh;
    if (params->private_data_len != 0) {
        PVOID buffer = rdma_zalloc(params->private_data_len, kIwcmPrivateDataTag);
        if (buffer == NULL) {
            KeSetEvent(&cm_id->connect_wait.event, 0, FALSE);
            return -RDMA_ENOMEM;
        }
        // A connect after a failed one reserves anew; the earlier buffer goes.
        rdma_spin_lock(&cm_id->lock, &lh);
        PVOID old = cm_id->reply_private_data;
        cm_id->reply_private_data = buffer;
        cm_id->reply_private_data_len = params->private_data_len;
        rdma_spin_unlock(&lh);
        rdma_free(old, kIwcmPrivateDataTag);
    }

    BOOLEAN began = _connect_wait_begin(cm_id);
    iw_cm_verbs* verbs = _verbs(cm_id);
    rdma_spin_lock(&cm_id->lock, &lh);
    ib_qp* qp = cm_id->state == IW_CM_STATE_IDLE ? _CallersQp(verbs, cm_id, params) : NULL;
    if (qp == NULL) {
        rdma_spin_unlock(&lh);
        _connect_wait_refused(cm_id, began);
        return -RDMA_EINVAL;
    }
    cm_id->qp = qp;
    cm_id->state = IW_CM_STATE_CONN_SENT;
    rdma_spin_unlock(&lh);

    int ret = verbs->connect(cm_id, params);
    if (ret == 0) return 0;

    rdma_spin_lock(&cm_id->lock, &lh);
    qp = cm_id->qp;
    cm_id->qp = NULL;
    cm_id->state = IW_CM_STATE_IDLE;
    rdma_spin_unlock(&lh);
    if (qp != NULL) verbs->rem_ref(qp);
    _connect_wait_end(cm_id);
    return ret;
}

int iw_cm_accept(iw_cm_id* cm_id, iw_cm_connect_params* params)
{
    BOOLEAN began = _connect_wait_begin(cm_id);
    iw_cm_verbs* verbs = _verbs(cm_id);
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    ib_qp* qp = cm_id->state == IW_CM_STATE_CONN_RECV ? _CallersQp(verbs, cm_id, params) : NULL;
    if (qp == NULL) {
        rdma_spin_unlock(&lh);
        _connect_wait_refused(cm_id, began);
        return -RDMA_EINVAL;
    }
    cm_id->qp = qp;
    rdma_spin_unlock(&lh);

    int ret = verbs->accept(cm_id, params);
    if (ret == 0) return 0;

    rdma_spin_lock(&cm_id->lock, &lh);
    cm_id->state = IW_CM_STATE_IDLE;
    qp = cm_id->qp;
    cm_id->qp = NULL;
    rdma_spin_unlock(&lh);
    if (qp != NULL) verbs->rem_ref(qp);
    _connect_wait_end(cm_id);
    return ret;
}

int iw_cm_reject(iw_cm_id* cm_id, const void* private_data, UCHAR private_data_len)
{
    BOOLEAN began = _connect_wait_begin(cm_id);
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    if (cm_id->state != IW_CM_STATE_CONN_RECV) {
        rdma_spin_unlock(&lh);
        // Nothing began: a destroy waiting for the flag must not wait for ever.
        _connect_wait_refused(cm_id, began);
        return -RDMA_EINVAL;
    }
    cm_id->state = IW_CM_STATE_IDLE;
    rdma_spin_unlock(&lh);

    int ret = _verbs(cm_id)->reject(cm_id, private_data, private_data_len);
    _connect_wait_end(cm_id);
    return ret;
}

int iw_cm_disconnect(iw_cm_id* cm_id, int abrupt)
{
    if (_defer_disconnect(cm_id, abrupt)) return 0;
    _wait_for_connect_clear(cm_id);
    return _disconnect(cm_id, abrupt);
}

namespace {

int _disconnect(iw_cm_id* cm_id, int abrupt)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    if (cm_id->state == IW_CM_STATE_LISTEN) {
        rdma_spin_unlock(&lh);
        return -RDMA_EINVAL;
    }
    if (cm_id->state != IW_CM_STATE_ESTABLISHED) {
        rdma_spin_unlock(&lh);
        return 0;
    }
    cm_id->state = IW_CM_STATE_CLOSING;
    ib_qp* qp = cm_id->qp;
    rdma_spin_unlock(&lh);
    if (qp == NULL) return -RDMA_EINVAL;

    _modify_qp_state(qp, abrupt ? IB_QPS_ERR : IB_QPS_SQD);
    return 0;
}

}  // namespace

int iw_cm_init_qp_attr(iw_cm_id* cm_id, ib_qp_attr* qp_attr, int* qp_attr_mask)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    LONG state = cm_id->state;
    rdma_spin_unlock(&lh);

    BOOLEAN usable = state == IW_CM_STATE_IDLE || state == IW_CM_STATE_CONN_RECV ||
                     state == IW_CM_STATE_CONN_SENT || state == IW_CM_STATE_ESTABLISHED;
    switch (qp_attr->qp_state) {
    case IB_QPS_INIT:
    case IB_QPS_RTR:
        if (!usable) return -RDMA_EINVAL;
        *qp_attr_mask = IB_QP_STATE | IB_QP_ACCESS_FLAGS;
        qp_attr->qp_access_flags = kIwcmQpAccess;
        return 0;
    case IB_QPS_RTS:
        if (!usable) return -RDMA_EINVAL;
        *qp_attr_mask = 0;
        return 0;
    default:
        return -RDMA_EINVAL;
    }
}

int iwcm_provider_event_handler(iw_cm_id* cm_id, iw_cm_event* event)
{
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    if (IsListEmpty(&cm_id->work_free_list)) {
        rdma_spin_unlock(&lh);
        return -RDMA_ENOMEM;
    }
    auto* work = CONTAINING_RECORD(RemoveHeadList(&cm_id->work_free_list), iwcm_work, free_list);
    work->func = iwcm_run_work;
    work->cm_id = cm_id;
    work->event = *event;
    work->event.private_data = NULL;
    work->event.private_data_len = 0;

    // The provider's private data lives only as long as this call.
    BOOLEAN copy = event->event == IW_CM_EVENT_CONNECT_REQUEST || event->event == IW_CM_EVENT_CONNECT_REPLY;
    if (copy && event->private_data != NULL && event->private_data_len != 0) {
        PVOID data;
        if (cm_id->reply_private_data != NULL && event->private_data_len <= cm_id->reply_private_data_len) {
            // The entry takes the reserved buffer over and frees it after the handler;
            // the identifier forgets it so that its destroy does not free it again.
            data = cm_id->reply_private_data;
            cm_id->reply_private_data = NULL;
            cm_id->reply_private_data_len = 0;
        } else {
            data = rdma_zalloc(event->private_data_len, kIwcmPrivateDataTag);
            if (data == NULL) {
                InsertHeadList(&cm_id->work_free_list, &work->free_list);
                rdma_spin_unlock(&lh);
                return -RDMA_ENOMEM;
            }
        }
        memcpy(data, event->private_data, event->private_data_len);
        work->event.private_data = data;
        work->event.private_data_len = event->private_data_len;
    }

    iw_cm_add_ref(cm_id);
    InsertTailList(&cm_id->work_list, &work->id_list);
    if (!cm_id->work_scheduled) {
        cm_id->work_scheduled = TRUE;
        queue_iwcm_work(work);
    }
    rdma_spin_unlock(&lh);
    return 0;
}

void iw_cm_add_ref(iw_cm_id* cm_id) { InterlockedIncrement(&cm_id->refcount); }

void iw_cm_rem_ref(iw_cm_id* cm_id) { _deref_id(cm_id); }

const char* iwcm_state_name(LONG state)
{
    if (state < 0 || state >= (LONG)ARRAYSIZE(kStateNames)) return "UNKNOWN";
    return kStateNames[state];
}

void iwcm_dump_id(iw_cm_id* cm_id)
{
    if (cm_id == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "iw_cm_id NULL!\n");
        return;
    }
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&cm_id->lock, &lh);
    LONG state = cm_id->state;
    ib_qp* qp = cm_id->qp;
    rdma_spin_unlock(&lh);

    char la[48] = {}, ra[48] = {};
    ULONG la4 = 0, ra4 = 0, lp = 0, rp = 0;
    _format_addr(&cm_id->local_addr, la, sizeof(la), &la4, &lp);
    _format_addr(&cm_id->remote_addr, ra, sizeof(ra), &ra4, &rp);
    if (cm_id->local_addr.sa.sa_family == AF_INET6) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "iw_cm_id %p state %s qp %p la %s lp %u ra %s rp %u ep %p\n",
                 cm_id, iwcm_state_name(state), qp, la, lp, ra, rp, cm_id->provider_data);
    } else {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "iw_cm_id %p state %s qp %p la %x lp %u ra %x rp %u ep %p\n",
                 cm_id, iwcm_state_name(state), qp, la4, lp, ra4, rp, cm_id->provider_data);
    }
    if (cm_id->provider_data != NULL && state != IW_CM_STATE_IDLE) xriw_dump_cm_id_ep(cm_id);
}
