// The NDK listener: binds a local address, listens through the RDMA connection manager
// and offers each request to the consumer as a new connector. Its handler also receives
// the events of the connections made from it and moves their connectors on.
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/trace_log.h"
#include "rdma/err.h"
#include "rdma/ndk_connector.h"

namespace {

ULONG _Nic(G7NDK_LISTENER_CTX* Ln) { return G7Nic_AdapterNumber(Ln->Adapter->Nic); }
LONG _State(G7NDK_LISTENER_CTX* Ln) { return InterlockedCompareExchange(&Ln->State, 0, 0); }

void _Count(G7NDK_LISTENER_CTX* Ln, ULONG Counter) { G7Ndk_CountOne(Ln->Adapter->Nic, Counter); }

void _TraceAddress(G7NDK_LISTENER_CTX* Ln)
{
    const auto* a = (const SOCKADDR_INET*)Ln->Address;
    if (a->si_family == AF_INET6) {
        const UCHAR* b = a->Ipv6.sin6_addr.u.Byte;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u]  %02x%02x::%02x%02x:%d", _Nic(Ln), b[0], b[1],
                 b[14], b[15], RtlUshortByteSwap(a->Ipv6.sin6_port));
    } else {
        const UCHAR* b = (const UCHAR*)&a->Ipv4.sin_addr;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u]  %d.%d.%d.%d:%d", _Nic(Ln), b[0], b[1], b[2],
                 b[3], RtlUshortByteSwap(a->Ipv4.sin_port));
    }
}

// Changes the state unless the close has set its own; false when it had.
bool _SetUnlessClosing(G7NDK_LISTENER_CTX* Ln, LONG State)
{
    for (;;) {
        const LONG now = _State(Ln);
        if (now == (LONG)G7NDK_LN_CLOSING) return false;
        if (InterlockedCompareExchange(&Ln->State, State, now) == now) return true;
    }
}

void _LnHandleListen(PVOID Context, NDIS_HANDLE WorkItem)
{
    auto* ln = (G7NDK_LISTENER_CTX*)Context;
    NicCtx* nic = ln->Adapter->Nic;
    NTSTATUS status = STATUS_SUCCESS;
    int r = 0;
    const bool v6 = G7Ndk_Family(ln->Address) == AF_INET6;
    if (v6) {
        r = G7Ndk_ClipTake(nic, (const SOCKADDR_IN6*)ln->Address);
        if (r != 0) {
            (void)_SetUnlessClosing(ln, G7NDK_LN_BIND_FAILED);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  clipm_entry_alloc error:%d", _Nic(ln), r);
            _Count(ln, G7NDK_COUNTER_CONNECT_FAILURE);
            status = _ErrnoToNtStatus(r);
            goto done;
        }
        InterlockedExchange(&ln->ClipHeld, 1);
    }
    r = G7Ndk_Cm->BindAddr(ln->Id, (const SOCKADDR*)ln->Address);
    if (r != 0) {
        (void)_SetUnlessClosing(ln, G7NDK_LN_BIND_FAILED);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  rdma_bind_addr error:%d", _Nic(ln), r);
        _Count(ln, G7NDK_COUNTER_CONNECT_FAILURE);
        status = _ErrnoToNtStatus(r);
        goto done;
    }
    {
        const ULONG length = G7Ndk_SockaddrLength(&ln->Id->src_addr);
        RtlCopyMemory(ln->Address, &ln->Id->src_addr, length);
        ln->AddressLength = length;
    }
    r = G7Ndk_Cm->Listen(ln->Id, nic->NicModeOps != NULL && nic->NicModeOps->IsVfMode ? 16 : 1024);
    if (r != 0) {
        (void)_SetUnlessClosing(ln, G7NDK_LN_LISTEN_FAILED);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  rdma_listen error:%d", _Nic(ln), r);
        _Count(ln, G7NDK_COUNTER_CONNECT_FAILURE);
        status = _ErrnoToNtStatus(r);
        goto done;
    }
    // A close that came while this ran has already refused requests from then on: the
    // listen ends, but the listener does not start offering them again.
    if (!_SetUnlessClosing(ln, G7NDK_LN_LISTENING)) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u]  listener closed while its listen ran", _Nic(ln));
        goto done;
    }
    {
        KIRQL old;
        KeAcquireSpinLock(&nic->NdkListenerLock, &old);
        RtlCopyMemory(&ln->Listed.LocalAddress, ln->Address, sizeof(SOCKADDR_INET));
        ln->Listed.LocalAddressLength = ln->AddressLength;
        InsertTailList(&nic->NdkListeners, &ln->Listed.Link);
        KeReleaseSpinLock(&nic->NdkListenerLock, old);
    }
done:
    if (status != STATUS_SUCCESS && InterlockedExchange(&ln->ClipHeld, 0) == 1)
        G7Ndk_ClipRelease(nic, (const SOCKADDR_IN6*)ln->Address);
    ln->ListenCompletion(ln->ListenContext, status);
    NdisFreeIoWorkItem(WorkItem);
    G7Ndk_DropChild(&ln->Listens);
}

void _LnHandleClose(PVOID Context, NDIS_HANDLE WorkItem)
{
    UNREFERENCED_PARAMETER(WorkItem);
    auto* ln = (G7NDK_LISTENER_CTX*)Context;
    NicCtx* nic = ln->Adapter->Nic;
    G7NDK_ADAPTER* a = ln->Adapter;
    G7Ndk_WaitForChildren(&ln->Listens);
    G7Ndk_WaitForChildren(&ln->Children);
    // A request still being offered counted its connector before it read the state,
    // and the id's destruction waits for its handler: the record outlives both.
    if (ln->Id != NULL) G7Ndk_Cm->DestroyId(ln->Id);
    ln->Id = NULL;
    KIRQL old;
    KeAcquireSpinLock(&nic->NdkListenerLock, &old);
    RemoveEntryList(&ln->Listed.Link);
    InitializeListHead(&ln->Listed.Link);
    KeReleaseSpinLock(&nic->NdkListenerLock, old);
    if (InterlockedExchange(&ln->ClipHeld, 0) == 1) G7Ndk_ClipRelease(nic, (const SOCKADDR_IN6*)ln->Address);
    ln->CloseCompletion(ln->CloseContext);
    NdisFreeIoWorkItem(ln->WorkItem);
    G7Ndk_Free(ln);
    G7Ndk_DropChild(&a->Children);
}

NTSTATUS _LnClose(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context)
{
    auto* ln = (G7NDK_LISTENER_CTX*)Object;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u]  NdkAdapter=0x%p", _Nic(ln), (PVOID)ln->Adapter);
    ln->CloseCompletion = Completion;
    ln->CloseContext = Context;
    // Requests are refused from here on.
    InterlockedExchange(&ln->State, G7NDK_LN_CLOSING);
    NdisQueueIoWorkItem(ln->WorkItem, _LnHandleClose, ln);
    return STATUS_PENDING;
}

NTSTATUS NdkListen(NDK_LISTENER* Listener, const SOCKADDR* Address, ULONG AddressLength,
                   NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext)
{
    auto* ln = (G7NDK_LISTENER_CTX*)Listener;
    // Checked before copying: the area holds 128 bytes.
    if (Address == NULL || AddressLength < sizeof(USHORT) || AddressLength > G7NDK_ADDRESS_AREA) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  address length %u", _Nic(ln), AddressLength);
        return STATUS_INVALID_PARAMETER;
    }
    NDIS_HANDLE item = NdisAllocateIoWorkItem(ln->Adapter->Nic->AdapterHandle);
    if (item == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    G7Ndk_AddChild(&ln->Listens);
    RtlZeroMemory(ln->Address, sizeof(ln->Address));
    RtlCopyMemory(ln->Address, Address, AddressLength);
    ln->ListenCompletion = Completion;
    ln->ListenContext = RequestContext;
    _TraceAddress(ln);
    G7Ndk_RewritePort(ln->Address);
    NdisQueueIoWorkItem(item, _LnHandleListen, ln);
    return STATUS_PENDING;
}

NTSTATUS NdkGetListenerLocalAddress(NDK_LISTENER* Listener, SOCKADDR* Address, ULONG* AddressLength)
{
    auto* ln = (G7NDK_LISTENER_CTX*)Listener;
    if (*AddressLength < ln->AddressLength) {
        *AddressLength = ln->AddressLength;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Address != NULL) RtlCopyMemory(Address, ln->Address, ln->AddressLength);
    *AddressLength = ln->AddressLength;
    return STATUS_SUCCESS;
}

void NdkControlConnectEvents(NDK_LISTENER* Listener, BOOLEAN Pause)
{
    auto* ln = (G7NDK_LISTENER_CTX*)Listener;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u]  Pause:%d", _Nic(ln), (int)Pause);
    if (Pause)
        InterlockedCompareExchange(&ln->State, G7NDK_LN_PAUSED, G7NDK_LN_LISTENING);
    else
        InterlockedCompareExchange(&ln->State, G7NDK_LN_LISTENING, G7NDK_LN_PAUSED);
}

// A request: a new connector for the consumer, or -111 (the manager refuses it).
int _LnConnectRequest(G7NDK_LISTENER_CTX* Ln, rdma_cm_id* Id, rdma_cm_event* Event)
{
    // The child is counted before the state is read: a close from here on waits for
    // the connector this may offer.
    G7Ndk_AddChild(&Ln->Children);
    if (_State(Ln) != G7NDK_LN_LISTENING) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM,
                 "[nic%u] REJECTING Connection Request as the listner is in CLOSED state", _Nic(Ln));
        G7Ndk_DropChild(&Ln->Children);
        return -111;
    }
    G7NDK_CONNECTOR_CTX* cn = NULL;
    if (G7Ndk_CreateConnector(Ln->Adapter, &cn) != STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM,
                 "[nic%u] REJECTING Connection Request as G7Ndk_NdkCreateConnector() failed ", _Nic(Ln));
        G7Ndk_DropChild(&Ln->Children);
        return -111;
    }
    InterlockedExchangePointer((PVOID volatile*)&cn->Id, Id);
    // The connection's ids carry the connector from here on.
    Id->context = cn;
    const ULONG local = G7Ndk_SockaddrLength(&Id->src_addr);
    RtlCopyMemory(cn->LocalAddress, &Id->src_addr, local);
    cn->LocalAddressLength = local;
    if (Id->src_addr.si_family == AF_INET6)
        ((SOCKADDR_IN6*)cn->LocalAddress)->sin6_scope_id = ((const SOCKADDR_IN6*)Ln->Address)->sin6_scope_id;
    const ULONG peer = G7Ndk_SockaddrLength(&Id->dst_addr);
    RtlCopyMemory(cn->PeerAddress, &Id->dst_addr, peer);
    cn->PeerAddressLength = peer;
    InterlockedExchange(&cn->State, G7NDK_CN_REQUEST_RECEIVED);
    cn->InboundReadLimit = Event->param.responder_resources < G7NDK_MAX_READ_LIMIT ? Event->param.responder_resources
                                                                                    : G7NDK_MAX_READ_LIMIT;
    cn->OutboundReadLimit =
        Event->param.initiator_depth < G7NDK_MAX_READ_LIMIT ? Event->param.initiator_depth : G7NDK_MAX_READ_LIMIT;
    if (Event->param.private_data != NULL && Event->param.private_data_len != 0) {
        RtlCopyMemory(cn->PrivateData, Event->param.private_data, Event->param.private_data_len);
        cn->PrivateDataLength = Event->param.private_data_len;
    }
    cn->ListenerChildren = &Ln->Children;
    Ln->ConnectEvent(Ln->ConnectEventContext, &cn->Header);
    KeSetEvent(&Ln->ConnectRequest, 0, FALSE);
    return 0;
}

}  // namespace

// Events of the listening id arrive with the listener as context; those of connections
// made from it with their connector (set at the request).
int _LnEventHandler(rdma_cm_id* Id, rdma_cm_event* Event)
{
    if (Event->event == RDMA_CM_EVENT_CONNECT_REQUEST) {
        auto* ln = (G7NDK_LISTENER_CTX*)Id->context;
        G7Ndk_TraceCmEvent(ln->Adapter->Nic, Id, Event);
        return _LnConnectRequest(ln, Id, Event);
    }
    auto* object = (NDK_OBJECT_HEADER*)Id->context;
    if (object == NULL || object->ObjectType != NdkConnector) return 0;
    auto* owner = (G7NDK_CONNECTOR_CTX*)object;
    NicCtx* nic = owner->Adapter->Nic;
    G7Ndk_TraceCmEvent(nic, Id, Event);
    // The connector as the adapter's list has it: one being closed is off the list.
    KIRQL old;
    KeAcquireSpinLock(&nic->NdkLock, &old);
    G7NDK_CONNECTOR_CTX* cn = G7Ndk_FindConnector(nic, Id);
    KeReleaseSpinLock(&nic->NdkLock, old);
    switch (Event->event) {
    case RDMA_CM_EVENT_ESTABLISHED:
        if (cn == NULL) return 0;
        G7Ndk_CountActive(cn);
        G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_ESTABLISHED);
        return 0;
    case RDMA_CM_EVENT_DISCONNECTED:
        if (cn == NULL) return 0;
        // Cleared before the close is looked for: a close that begins after the look
        // waits for this handler's end, and one before it is seen.
        KeClearEvent(&cn->DisconnectProcessed);
        G7NDK_CONNECTOR_POINT(cn, "passive disconnect");
        if (InterlockedCompareExchangePointer((PVOID volatile*)&cn->CloseCompletion, NULL, NULL) != NULL) {
            KeSetEvent(&cn->DisconnectProcessed, 0, FALSE);
            return 0;
        }
        // Disconnected before the consumer hears of it, so what its callback asks of the
        // connector already sees the end.
        InterlockedExchange(&cn->State, G7NDK_CN_DISCONNECTED);
        if (InterlockedCompareExchange(&cn->LocalDisconnect, 0, 0) == 0) {
            G7Ndk_UncountActive(cn);
            auto* callback = (NDK_FN_DISCONNECT_EVENT_CALLBACK*)InterlockedExchangePointer(
                (PVOID volatile*)&cn->DisconnectEvent, NULL);
            if (callback != NULL) callback(cn->DisconnectContext);
        }
        // Wakes a local disconnect waiting for the end, and an accept the connection
        // never reached establishment for.
        G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_DISCONNECTED);
        KeSetEvent(&cn->DisconnectProcessed, 0, FALSE);
        return 0;
    case RDMA_CM_EVENT_ADDR_ERROR:
    case RDMA_CM_EVENT_ROUTE_ERROR:
    case RDMA_CM_EVENT_CONNECT_ERROR:
    case RDMA_CM_EVENT_UNREACHABLE:
    case RDMA_CM_EVENT_REJECTED:
        // Counted on the connection's connector: its accept or close may see the same end.
        G7Ndk_CountFailure(owner);
        // A pending accept ends with the error instead of waiting for an establishment
        // that will not come.
        if (cn != NULL && InterlockedCompareExchange(&cn->State, 0, 0) < (LONG)G7NDK_CN_ESTABLISHED) {
            InterlockedExchange(&cn->FailStatus, Event->status != 0 ? Event->status : -103);
            G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_CONNECT_ERROR);
        }
        return 0;
    case RDMA_CM_EVENT_DEVICE_REMOVAL:
        // Nothing more comes on this id: a pending accept ends here rather than wait for an
        // establishment that will not come (and hold the connector's close, and with it the
        // removal, for ever). An established connection stays as it is until it closes.
        if (cn != NULL && InterlockedCompareExchange(&cn->State, 0, 0) < (LONG)G7NDK_CN_ESTABLISHED) {
            InterlockedExchange(&cn->FailStatus, -19);
            G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_DEVICE_GONE);
        }
        return 0;
    default: return 0;
    }
}

NTSTATUS NdkCreateListener(NDK_ADAPTER* Adapter, NDK_FN_CONNECT_EVENT_CALLBACK* ConnectEvent,
                           PVOID ConnectEventContext, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext,
                           NDK_LISTENER** Listener)
{
    UNREFERENCED_PARAMETER(Completion);
    UNREFERENCED_PARAMETER(RequestContext);
    auto* a = (G7NDK_ADAPTER*)Adapter;
    *Listener = NULL;
    auto* ln = (G7NDK_LISTENER_CTX*)G7Ndk_Alloc(a->Nic, sizeof(G7NDK_LISTENER_CTX), G7NDK_TAG_LISTENER);
    if (ln == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, " - G7NDK_LISTENER_CTX ALLOCATION FAILED");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ln->WorkItem = NdisAllocateIoWorkItem(a->Nic->AdapterHandle);
    if (ln->WorkItem == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, " - NdisAllocateIoWorkItem() FAILED");
        G7Ndk_Free(ln);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    G7Ndk_FillHeader((NDK_OBJECT_HEADER*)&ln->Header, NdkListener, &G7NdkListenerDispatch);
    ln->Adapter = a;
    rdma_cm_id* id = G7Ndk_Cm->CreateId(_LnEventHandler, ln, RDMA_PS_TCP, (LONG)a->IfIndex);
    if (IS_ERR_OR_NULL(id)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  rdma_create_id FAILED", G7Nic_AdapterNumber(a->Nic));
        NdisFreeIoWorkItem(ln->WorkItem);
        G7Ndk_Free(ln);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ln->Id = id;
    ln->ConnectEvent = ConnectEvent;
    ln->ConnectEventContext = ConnectEventContext;
    ln->State = G7NDK_LN_CREATED;
    G7Ndk_InitChildren(&ln->Children);
    G7Ndk_InitChildren(&ln->Listens);
    KeInitializeEvent(&ln->ConnectRequest, NotificationEvent, FALSE);
    InitializeListHead(&ln->Listed.Link);
    G7Ndk_AddChild(&a->Children);
    *Listener = &ln->Header;
    return STATUS_SUCCESS;
}

void G7Ndk_FillListenerDispatch(NDK_LISTENER_DISPATCH* Dispatch)
{
    *Dispatch = NDK_LISTENER_DISPATCH{_LnClose, NdkQueryExtensionInterface, NdkListen, NdkGetListenerLocalAddress,
                                      NdkControlConnectEvents};
}
