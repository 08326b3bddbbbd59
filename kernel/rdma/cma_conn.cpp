// The connection phase of the RDMA connection manager: QPs, connect, listen (with a
// per-device listener on every device for a listener bound to no device), incoming
// requests and the iWARP connection manager's events, accept, reject, disconnect, and
// the arrival and removal of RDMA devices.
#include "rdma/cma.h"

#include "nic/trace_log.h"

#include "iwarp/adapter_access.h"
#include "rdma/cma_priv.h"
#include "rdma/err.h"
#include "rdma/iwcm.h"
#include "rdma/list.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

namespace {

constexpr ULONG kDevEntryTag = RDMA_TAG("ca04");
constexpr int kActiveWorkEntries = 4;

void _ToIw(iw_sockaddr* to, const SOCKADDR_INET* from)
{
    RtlZeroMemory(to, sizeof(*to));
    memcpy(to, from, cma_addr_size((const SOCKADDR*)from));
}

void _FromIw(SOCKADDR_INET* to, const iw_sockaddr* from)
{
    RtlZeroMemory(to, sizeof(*to));
    memcpy(to, from, cma_addr_size(&from->sa));
}

bool _IsIwarp(rdma_cm_id* id)
{
    return id->device != NULL && rdma_node_get_transport(id->device->node_type) == RDMA_TRANSPORT_IWARP;
}

// initiator_depth goes out as ord and responder_resources as ird, the same pairing the event
// handlers below use in the other direction. A QP made by rdma_create_qp wins over the caller's
// qp_num. Only the private data pointer is taken, so the buffer must stay valid while iw is in
// use.
void _IwParams(rdma_cm_id* id, const rdma_connect_params* params, iw_cm_connect_params* iw)
{
    RtlZeroMemory(iw, sizeof(*iw));
    iw->private_data = (PVOID)params->private_data;
    iw->private_data_len = params->private_data_len;
    iw->ord = params->initiator_depth;
    iw->ird = params->responder_resources;
    iw->qpn = id->qp != NULL ? id->qp_num : params->qp_num;
    iw->owner = id->owner;
}

int cma_modify_qp(rdma_cm_id* id, LONG state)
{
    ib_qp_attr attr = {};
    int mask = 0;
    attr.qp_state = state;
    int ret = rdma_init_qp_attr(id, &attr, &mask);
    if (ret != 0) return ret;
    return ib_modify_qp(id->qp, &attr, mask);
}

// The QP has to pass through INIT on its way to RTR. When the identifier has no QP, the consumer
// drives its own, known here only by qp_num, and the 0 lets the connection go on.
int cma_qp_to_rtr(rdma_cm_id* id)
{
    if (id->qp == NULL) return 0;
    int ret = cma_modify_qp(id, IB_QPS_INIT);
    if (ret != 0) return ret;
    return cma_modify_qp(id, IB_QPS_RTR);
}

int cma_qp_to_error(rdma_cm_id* id)
{
    if (id->qp == NULL) return 0;
    ib_qp_attr attr = {};
    attr.qp_state = IB_QPS_ERR;
    return ib_modify_qp(id->qp, &attr, IB_QP_STATE);
}

// The iWARP identifier gets id as its context, which is how cma_iwarp_event_handler finds its way
// back. Addresses and QP are prepared before iw_cm_connect, since events can follow from then on.
// On failure id->cm_id is cleared, so that no later call uses the destroyed iWARP identifier.
int cma_iwarp_connect(rdma_cm_id* id, const rdma_connect_params* params)
{
    iw_cm_id* cm_id =
        iw_create_cm_id(id->device, cma_iwarp_event_handler, id, kActiveWorkEntries, (ULONG)id->dev_addr.if_selector);
    if (cm_id == NULL) return -RDMA_ENOMEM;
    if (IS_ERR(cm_id)) return PTR_ERR(cm_id);
    id->cm_id = cm_id;
    _ToIw(&cm_id->local_addr, &id->src_addr);
    _ToIw(&cm_id->remote_addr, &id->dst_addr);

    int ret = cma_qp_to_rtr(id);
    if (ret == 0) {
        iw_cm_connect_params iw;
        _IwParams(id, params, &iw);
        ret = iw_cm_connect(cm_id, &iw);
    }
    if (ret != 0) {
        id->cm_id = NULL;
        iw_destroy_cm_id(cm_id);
    }
    return ret;
}

int cma_iwarp_listen(rdma_cm_id* id)
{
    iw_cm_id* cm_id =
        iw_create_cm_id(id->device, iw_conn_req_handler, id, id->backlog, (ULONG)id->dev_addr.if_selector);
    if (cm_id == NULL) return -RDMA_ENOMEM;
    if (IS_ERR(cm_id)) return PTR_ERR(cm_id);
    id->cm_id = cm_id;
    _ToIw(&cm_id->local_addr, &id->src_addr);
    int ret = iw_cm_listen(cm_id, id->backlog);
    if (ret != 0) {
        id->cm_id = NULL;
        iw_destroy_cm_id(cm_id);
    }
    return ret;
}

// The handler of per-device listeners: a request on one of them belongs to the listener
// that made it, whose handler and context the new identifier takes.
int cma_device_listener_handler(rdma_cm_id* id, rdma_cm_event* event)
{
    // Runs on the first event of a connection identifier that iw_conn_req_handler created with a
    // per-device listener's handler and context; that context is the consumer's listener. After
    // the swap, later events go straight to the consumer's handler.
    auto* listener = (rdma_cm_id*)id->context;
    id->context = listener->context;
    id->event_handler = listener->event_handler;
    return id->event_handler(id, event);
}

// Device removal for one identifier already taken off the device's list.
int cma_remove_id_dev(rdma_cm_id* id)
{
    // The exchange yields the previous state, which cma_cancel_operation is given. If the owner is
    // already destroying the identifier, the 0 tells the caller not to destroy it a second time.
    const ULONG state = cma_exch(id, CMA_DEVICE_REMOVAL);
    if (state == CMA_DESTROYING) return 0;
    cma_cancel_operation(id, state);

    int ret = 0;
    mutex_acquire(&id->handler_mutex);
    // The wait for the handler mutex lasts as long as a running handler, and the state may change
    // meanwhile; the event is delivered only if the state is still the one set above.
    if (cma_comp(id, CMA_DEVICE_REMOVAL)) {
        rdma_cm_event event = {};
        event.event = RDMA_CM_EVENT_DEVICE_REMOVAL;
        ret = cma_deliver(id, &event);
    }
    mutex_release(&id->handler_mutex);
    return ret;
}

// Empties the device's id_list, then waits until nothing refers to the entry, which the caller
// frees next. The manager mutex is dropped for each identifier because handler mutexes rank
// outside it, so the loop starts again from the list head instead of keeping a link that may have
// gone stale.
void cma_handle_device_removal(cma_dev_entry* cma_dev)
{
    mutex_acquire(&cma_mutex);
    while (!IsListEmpty(&cma_dev->id_list)) {
        rdma_cm_id* id = CONTAINING_RECORD(cma_dev->id_list.Flink, rdma_cm_id, list);
        if (cma_comp(id, CMA_LISTEN) && (cma_any_addr(&id->src_addr) || cma_loopback_addr(&id->src_addr))) {
            cma_claim_device_listener(id);
            mutex_release(&cma_mutex);
            cma_destroy_device_listener(id);
            mutex_acquire(&cma_mutex);
            continue;
        }
        // Linked to itself, so that the owner's later detach finds nothing to unlink.
        rdma_list_del_init(&id->list);
        // This reference keeps the record in memory while the manager mutex is released, even if
        // the owner destroys the identifier meanwhile. It is given back before rdma_destroy_id
        // below, which would otherwise wait for it.
        InterlockedIncrement(&id->refcount);
        mutex_release(&cma_mutex);

        const int ret = cma_remove_id_dev(id);
        cma_deref_id(id);
        if (ret != 0) rdma_destroy_id(id);
        mutex_acquire(&cma_mutex);
    }
    mutex_release(&cma_mutex);

    // Gives up the device's own count. With two identifiers still attached, the count goes from 3
    // to 2, and the wait ends once both have detached.
    cma_deref_dev(cma_dev);
    _wait_completion_count(&cma_dev->comp, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// QPs

int rdma_create_qp(rdma_cm_id* id, ib_pd* pd, ib_qp_init_attr* qp_init_attr)
{
    if (pd->device != id->device) return -RDMA_EINVAL;
    ib_qp* qp = ib_create_qp(pd, qp_init_attr);
    if (qp == NULL) return -RDMA_ENOMEM;
    if (IS_ERR(qp)) return PTR_ERR(qp);

    ib_qp_attr attr = {};
    attr.qp_state = IB_QPS_INIT;
    attr.qp_access_flags = IB_ACCESS_LOCAL_WRITE;
    // id->qp is set only after this succeeds, so a failure leaves no half-prepared QP on the
    // identifier.
    int ret = ib_modify_qp(qp, &attr, IB_QP_STATE | IB_QP_ACCESS_FLAGS);
    if (ret != 0) {
        ib_destroy_qp(qp);
        return ret;
    }
    id->qp = qp;
    id->qp_num = qp->qp_num;
    id->srq = qp->srq != NULL;
    return 0;
}

// ---------------------------------------------------------------------------
// Connect, listen, accept, reject, disconnect

int rdma_connect(rdma_cm_id* id, const rdma_connect_params* params)
{
    if (params == NULL) return -RDMA_EINVAL;
    // Of two concurrent calls, only one finds ROUTE_RESOLVED. A failed attempt returns there so
    // the consumer can try again, but only from CONNECT, so a removal or destruction begun
    // meanwhile keeps its state.
    if (!cma_comp_exch(id, CMA_ROUTE_RESOLVED, CMA_CONNECT)) return -RDMA_EINVAL;
    if (id->qp == NULL) {
        id->qp_num = params->qp_num;
        id->srq = params->srq;
    }
    const int ret = _IsIwarp(id) ? cma_iwarp_connect(id, params) : -RDMA_ENOSYS;
    if (ret != 0) cma_comp_exch(id, CMA_CONNECT, CMA_ROUTE_RESOLVED);
    return ret;
}

int rdma_listen(rdma_cm_id* id, int backlog)
{
    if (cma_comp(id, CMA_IDLE)) {
        SOCKADDR_INET any;
        RtlZeroMemory(&any, sizeof(any));
        any.si_family = id->src_addr.si_family != 0 ? id->src_addr.si_family : (ADDRESS_FAMILY)AF_INET;
        int ret = cma_bind_source(id, (const SOCKADDR*)&any);
        if (ret != 0) return ret;
    }
    if (!cma_comp_exch(id, CMA_ADDR_BOUND, CMA_LISTEN)) return -RDMA_EINVAL;
    id->backlog = backlog;

    if (id->cma_dev == NULL) {
        // Joining the listen-any list and walking the devices happen under one hold of the manager
        // mutex. cma_client_add does the mirror image under the same mutex, so each listener and
        // device meet once, whichever came first. The result is 0 even with no device present or
        // when a per-device listener could not start.
        mutex_acquire(&cma_mutex);
        InsertTailList(&cma_listen_any_list, &id->list);
        for (PLIST_ENTRY e = cma_dev_list.Flink; e != &cma_dev_list; e = e->Flink)
            cma_start_device_listener(id, CONTAINING_RECORD(e, cma_dev_entry, list));
        mutex_release(&cma_mutex);
        return 0;
    }

    const int ret = _IsIwarp(id) ? cma_iwarp_listen(id) : -RDMA_ENOSYS;
    if (ret != 0) {
        id->backlog = 0;
        cma_comp_exch(id, CMA_LISTEN, CMA_ADDR_BOUND);
    }
    return ret;
}

int rdma_accept(rdma_cm_id* id, const rdma_connect_params* params)
{
    // Nothing on this transport accepts without the consumer's parameters.
    if (params == NULL) return -RDMA_EINVAL;
    if (!cma_comp(id, CMA_CONNECT) || id->cm_id == NULL) return -RDMA_EINVAL;
    if (id->qp == NULL) {
        id->qp_num = params->qp_num;
        id->srq = params->srq;
    }
    int ret = cma_qp_to_rtr(id);
    if (ret == 0) {
        iw_cm_connect_params iw;
        _IwParams(id, params, &iw);
        ret = iw_cm_accept(id->cm_id, &iw);
    }
    // ret keeps the error of the step that failed; the results of moving the QP to the error state
    // and of refusing the peer are dropped. The consumer need not call rdma_reject after a failed
    // accept.
    if (ret != 0) {
        cma_qp_to_error(id);
        rdma_reject(id, NULL, 0);
    }
    return ret;
}

int rdma_reject(rdma_cm_id* id, const void* private_data, UCHAR private_data_len)
{
    if (!cma_comp(id, CMA_CONNECT) || id->cm_id == NULL) return -RDMA_EINVAL;
    return iw_cm_reject(id->cm_id, private_data, private_data_len);
}

int rdma_disconnect(rdma_cm_id* id)
{
    if (!cma_comp(id, CMA_CONNECT) && !cma_comp(id, CMA_DISCONNECT)) return -RDMA_EINVAL;
    if (id->cm_id == NULL) return -RDMA_EINVAL;
    return iw_cm_disconnect(id->cm_id, 0);
}

// ---------------------------------------------------------------------------
// Per-device listeners

void cma_start_device_listener(rdma_cm_id* listener, cma_dev_entry* cma_dev)
{
    // Both callers hold the manager mutex. The new identifier copies the listener's address and
    // port and goes straight to ADDR_BOUND without cma_get_port: the port already belongs to the
    // listener, and a second wildcard claim on it would be refused.
    rdma_cm_id* id =
        rdma_create_id(cma_device_listener_handler, listener, listener->ps, listener->dev_addr.if_selector);
    if (IS_ERR_OR_NULL(id)) return;
    id->owner = listener->owner;
    id->consumer_data = listener->consumer_data;
    cma_exch(id, CMA_ADDR_BOUND);
    id->src_addr = listener->src_addr;
    cma_attach_to_dev(id, cma_dev);
    InsertTailList(&listener->listen_list, &id->listen_list);
    // With a device attached and the state ADDR_BOUND, this call takes neither the binding nor the
    // listen-any branch of rdma_listen, so it does not recurse.
    if (rdma_listen(id, listener->backlog) != 0) {
        cma_claim_device_listener(id);
        cma_destroy_device_listener(id);
    }
}

void cma_claim_device_listener(rdma_cm_id* id)
{
    // Needs the manager mutex. Once off both lists, the identifier cannot be found by another
    // walk, so the claimer alone goes on to destroy it.
    rdma_list_del_init(&id->listen_list);
    rdma_list_del_init(&id->list);
}

void cma_destroy_device_listener(rdma_cm_id* id)
{
    // With the state no longer LISTEN, iw_conn_req_handler answers a late request with
    // -RDMA_ECONNABORTED. The iWARP identifier goes before the device is detached, because it was
    // created on that device. Unlinking listen_list again after a claim does no harm, as the entry
    // is linked to itself.
    cma_exch(id, CMA_DESTROYING);
    if (id->cma_dev != NULL) {
        if (id->cm_id != NULL) {
            iw_destroy_cm_id(id->cm_id);
            id->cm_id = NULL;
        }
        cma_detach_device(id);
    }
    mutex_acquire(&cma_mutex);
    rdma_list_del_init(&id->listen_list);
    mutex_release(&cma_mutex);
    cma_free_id(id);
}

// ---------------------------------------------------------------------------
// The iWARP connection manager's handlers

int iw_conn_req_handler(iw_cm_id* cm_id, iw_cm_event* iw_event)
{
    auto* listener = (rdma_cm_id*)cm_id->context;
    int ret = 0;
    rdma_cm_id* conn_id = NULL;
    NicCtx* adapter = NULL;
    ib_device_attr attr;
    rdma_cm_event event = {};

    mutex_acquire(&listener->handler_mutex);
    if (!cma_comp(listener, CMA_LISTEN)) {
        ret = -RDMA_ECONNABORTED;
        goto out;
    }
    conn_id = rdma_create_id(listener->event_handler, listener->context, RDMA_PS_TCP,
                             listener->dev_addr.if_selector);
    if (IS_ERR_OR_NULL(conn_id)) {
        ret = -RDMA_ENOMEM;
        goto out;
    }
    conn_id->owner = listener->owner;
    conn_id->consumer_data = listener->consumer_data;
    // Held until CONNECT_REQUEST has been handled, so cma_iwarp_event_handler cannot overtake that
    // first event. CONNECT is set before delivery because rdma_accept and rdma_reject, which the
    // handler may call, insist on it.
    mutex_acquire(&conn_id->handler_mutex);
    cma_exch(conn_id, CMA_CONNECT);

    adapter = tarnet_find_adapter_by_ip(&iw_event->local_addr.sa, 0);
    if (adapter == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "ip_dev_find failed - returning EADDRNOTAVAIL\n");
        ret = -RDMA_EADDRNOTAVAIL;
        goto refuse;
    }
    ret = rdma_copy_addr(&conn_id->dev_addr, adapter, NULL);
    tarnet_put_adapter(adapter);
    if (ret == 0) ret = cma_attach_device(conn_id);
    if (ret != 0) goto refuse;

    // From here on, events of this iWARP identifier go to cma_iwarp_event_handler with conn_id
    // instead of to the listener. A set conn_id->cm_id also tells the refuse path that there is a
    // link to cut.
    conn_id->cm_id = cm_id;
    cm_id->context = conn_id;
    cm_id->cm_handler = cma_iwarp_event_handler;
    _FromIw(&conn_id->src_addr, &iw_event->local_addr);
    _FromIw(&conn_id->dst_addr, &iw_event->remote_addr);

    ret = ib_query_device(conn_id->device, &attr);
    if (ret != 0) goto refuse;

    event.event = RDMA_CM_EVENT_CONNECT_REQUEST;
    event.param.private_data = iw_event->private_data;
    event.param.private_data_len = iw_event->private_data_len;
    event.param.responder_resources = iw_event->ird;
    event.param.initiator_depth = iw_event->ord;
    ret = cma_deliver(conn_id, &event);
    if (ret == 0) {
        mutex_release(&conn_id->handler_mutex);
        mutex_release(&listener->handler_mutex);
        return 0;
    }

refuse:
    // Any non-zero answer makes the iWARP manager refuse the request and destroy its own
    // identifier, so the new identifier lets go of it on every path; and its handler
    // mutex is released before the record goes.
    if (conn_id->cm_id != NULL) {
        conn_id->cm_id = NULL;
        cm_id->context = NULL;
    }
    cma_exch(conn_id, CMA_DESTROYING);
    mutex_release(&conn_id->handler_mutex);
    rdma_destroy_id(conn_id);
out:
    mutex_release(&listener->handler_mutex);
    return ret;
}

int cma_iwarp_event_handler(iw_cm_id* cm_id, iw_cm_event* iw_event)
{
    auto* id = (rdma_cm_id*)cm_id->context;
    if (id == NULL) return 0;  // the identifier let go of this connection

    mutex_acquire(&id->handler_mutex);
    // An identifier that has left CONNECT, for example through device removal, gets no more
    // connection events; they are dropped with 0.
    if (!cma_comp(id, CMA_CONNECT)) {
        mutex_release(&id->handler_mutex);
        return 0;
    }

    rdma_cm_event event = {};
    switch (iw_event->event) {
    case IW_CM_EVENT_CONNECT_REPLY:
        _FromIw(&id->src_addr, &iw_event->local_addr);
        _FromIw(&id->dst_addr, &iw_event->remote_addr);
        switch (iw_event->status) {
        case 0:
            event.event = RDMA_CM_EVENT_ESTABLISHED;
            event.param.responder_resources = iw_event->ird;
            event.param.initiator_depth = iw_event->ord;
            break;
        // A reset during setup reaches the consumer as REJECTED, just like a refusal; event.status
        // still carries the exact code.
        case -RDMA_ECONNREFUSED:
        case -RDMA_ECONNRESET:
            event.event = RDMA_CM_EVENT_REJECTED;
            break;
        case -RDMA_ETIMEDOUT:
            event.event = RDMA_CM_EVENT_UNREACHABLE;
            break;
        default:
            event.event = RDMA_CM_EVENT_CONNECT_ERROR;
            break;
        }
        break;
    case IW_CM_EVENT_ESTABLISHED:
        event.event = RDMA_CM_EVENT_ESTABLISHED;
        event.param.responder_resources = iw_event->ird;
        event.param.initiator_depth = iw_event->ord;
        break;
    case IW_CM_EVENT_CLOSE:
        event.event = RDMA_CM_EVENT_DISCONNECTED;
        break;
    default:
        mutex_release(&id->handler_mutex);
        return 0;
    }
    event.status = iw_event->status;
    event.param.private_data = iw_event->private_data;
    event.param.private_data_len = iw_event->private_data_len;

    const int ret = cma_deliver(id, &event);
    if (ret != 0) {
        // The iWARP manager destroys its own identifier on a non-zero answer.
        id->cm_id = NULL;
        // A further event on this iWARP identifier then finds no context and stops at the top. The
        // handler mutex is released before rdma_destroy_id because it lives inside the record
        // being destroyed.
        cm_id->context = NULL;
        cma_exch(id, CMA_DESTROYING);
        mutex_release(&id->handler_mutex);
        rdma_destroy_id(id);
        return ret;
    }
    mutex_release(&id->handler_mutex);
    return 0;
}

// ---------------------------------------------------------------------------
// Devices

int cma_client_add(ib_device* device)
{
    auto* cma_dev = (cma_dev_entry*)rdma_zalloc(sizeof(cma_dev_entry), kDevEntryTag);
    if (cma_dev == NULL) return -RDMA_ENOMEM;
    cma_dev->device = device;
    cma_dev->node_guid = device->node_guid;
    xriw_init_wait_record(&cma_dev->comp);
    InterlockedExchange(&cma_dev->refcount, 1);
    InitializeListHead(&cma_dev->id_list);
    ib_set_client_data(device, &cma_client, cma_dev);

    mutex_acquire(&cma_mutex);
    InsertTailList(&cma_dev_list, &cma_dev->list);
    for (PLIST_ENTRY e = cma_listen_any_list.Flink; e != &cma_listen_any_list; e = e->Flink)
        cma_start_device_listener(CONTAINING_RECORD(e, rdma_cm_id, list), cma_dev);
    mutex_release(&cma_mutex);
    return 0;
}

void cma_client_remove(ib_device* device)
{
    auto* cma_dev = (cma_dev_entry*)ib_get_client_data(device, &cma_client);
    if (cma_dev == NULL) return;
    mutex_acquire(&cma_mutex);
    // Unlinked first, so that a new wildcard listener no longer picks the device up while its
    // identifiers are being removed. The entry can be freed afterwards because
    // cma_handle_device_removal has waited for the last reference.
    rdma_list_del(&cma_dev->list);
    mutex_release(&cma_mutex);
    cma_handle_device_removal(cma_dev);
    rdma_free(cma_dev, kDevEntryTag);
}
