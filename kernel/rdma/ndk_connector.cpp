// The NDK connector: one reliable connection for a queue pair, made actively
// (NdkConnect) or passively (a request the listener offers, accepted or rejected), its
// end reported through the consumer's disconnect callback. Consumer calls store values
// and queue work items; the work items call the connection manager and wait for its
// events, which arrive in _CnEventHandler (active) or the listener's handler (passive).
#include "rdma/ndk_connector.h"

#include "nic/adapter.h"
#include "nic/clip.h"
#include "nic/mode_ops.h"
#include "nic/trace_log.h"
#include "rdma/err.h"
#include "rdma/ndk_pause.h"

#ifdef G7_TEST_SEAMS
void (*G7Ndk_ConnectorTestHook)(void* Connector, const char* Point) = NULL;
#endif

// The entries are matched to the members of the table by position alone, so their order here has
// to follow the order in which the type declares them.
const G7NDK_CM_OPS G7Ndk_RdmaCm = {rdma_create_id, rdma_destroy_id, rdma_resolve_addr, rdma_resolve_route,
                                   rdma_connect,   rdma_accept,     rdma_reject,       rdma_disconnect,
                                   rdma_bind_addr, rdma_listen};
// The calls to the connection manager below go through this pointer and not to the rdma_ functions
// directly, so pointing it at another table redirects them together.
const G7NDK_CM_OPS* G7Ndk_Cm = &G7Ndk_RdmaCm;

// --- Shared values.

NTSTATUS _ErrnoToNtStatus(int Error)
{
    // These two values are tested with their sign, ahead of the switch that drops it. They match
    // only when negative: 98 without the sign finds no case below and ends in the default.
    if (Error == -113) return STATUS_NETWORK_UNREACHABLE;
    if (Error == -98) return STATUS_SHARING_VIOLATION;
    // The sign is folded away, so both ways of reporting an error give the same status: -110 and
    // 110 each become STATUS_TIMEOUT. A value without a case becomes STATUS_UNSUCCESSFUL, which
    // _CnHandleAccept treats as saying too little and replaces.
    switch (Error < 0 ? -Error : Error) {
    case 0: return STATUS_SUCCESS;
    case 5: return STATUS_CONNECTION_INVALID;
    case 7: return STATUS_DATA_OVERRUN;
    case 12: return STATUS_NO_MEMORY;
    case 22: return STATUS_INVALID_PARAMETER;
    case 28: return STATUS_NO_MORE_ENTRIES;
    case 34: return STATUS_BUFFER_OVERFLOW;
    case 99: return STATUS_INVALID_ADDRESS;
    case 103:
    case 104: return STATUS_CONNECTION_ABORTED;
    case 110: return STATUS_TIMEOUT;
    case 111: return STATUS_CONNECTION_REFUSED;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// The event's number is used directly as the index, so the names must stay in the numeric order of
// the events. With thirteen names the valid indexes are 0 to 12; 13 and above give the fallback
// text and read nothing past the table.
const char* _GetCmEventName(ULONG Event)
{
    static const char* const kNames[] = {
        "RDMA_CM_EVENT_ADDR_RESOLVED",   "RDMA_CM_EVENT_ADDR_ERROR",       "RDMA_CM_EVENT_ROUTE_RESOLVED",
        "RDMA_CM_EVENT_ROUTE_ERROR",     "RDMA_CM_EVENT_CONNECT_REQUEST",  "RDMA_CM_EVENT_CONNECT_RESPONSE",
        "RDMA_CM_EVENT_CONNECT_ERROR",   "RDMA_CM_EVENT_UNREACHABLE",      "RDMA_CM_EVENT_REJECTED",
        "RDMA_CM_EVENT_ESTABLISHED",     "RDMA_CM_EVENT_DISCONNECTED",     "RDMA_CM_EVENT_DEVICE_REMOVAL",
        "RDMA_CM_EVENT_DUPLICATE_DREQ",
    };
    return Event < RTL_NUMBER_OF(kNames) ? kNames[Event] : "RDMA_CM_EVENT_UNKNOWN";
}

// Changes the address in place, and only when the port is exactly 445. NdkConnect applies it to
// its own copy of the destination, never to the consumer's buffer.
void G7Ndk_RewritePort(PVOID Address)
{
    // Both families keep the port at offset 2, in network order.
    auto* port = (USHORT*)((PUCHAR)Address + 2);
    // The swap converts between network and processor order both ways. Port 445 is 0x01BD, stored
    // as the bytes 01 BD; it becomes 5445, 0x1545, stored as 15 45. Any other port stays as it is.
    if (RtlUshortByteSwap(*port) == 445) *port = RtlUshortByteSwap(5445);
}

// The family of the source address decides how both addresses are printed, so the two ends of the
// id are taken to be of the same family.
void G7Ndk_TraceCmEvent(NicCtx* Nic, const rdma_cm_id* Id, const rdma_cm_event* Event)
{
    const SOCKADDR_INET* l = &Id->src_addr;
    const SOCKADDR_INET* p = &Id->dst_addr;
    const char* name = _GetCmEventName(Event->event);
    if (l->si_family == AF_INET6) {
        // Only the first two and last two bytes of an IPv6 address are printed, which keeps the
        // line short: fe80::1:2:3:4 shows as fe80::0004. Two different addresses can therefore
        // look the same in the trace.
        const UCHAR* la = l->Ipv6.sin6_addr.u.Byte;
        const UCHAR* pa = p->Ipv6.sin6_addr.u.Byte;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u]  %s %02x%02x::%02x%02x:%d -> %02x%02x::%02x%02x:%d",
                 G7Nic_AdapterNumber(Nic), name, la[0], la[1], la[14], la[15], RtlUshortByteSwap(l->Ipv6.sin6_port),
                 pa[0], pa[1], pa[14], pa[15], RtlUshortByteSwap(p->Ipv6.sin6_port));
    } else {
        const UCHAR* la = (const UCHAR*)&l->Ipv4.sin_addr;
        const UCHAR* pa = (const UCHAR*)&p->Ipv4.sin_addr;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u]  %s %d.%d.%d.%d:%d -> %d.%d.%d.%d:%d",
                 G7Nic_AdapterNumber(Nic), name, la[0], la[1], la[2], la[3], RtlUshortByteSwap(l->Ipv4.sin_port), pa[0],
                 pa[1], pa[2], pa[3], RtlUshortByteSwap(p->Ipv4.sin_port));
    }
}

// Gives the length of the structure for the family, 28 bytes for IPv6 and 16 for IPv4. A family
// other than AF_INET6 is measured as IPv4.
ULONG G7Ndk_SockaddrLength(const SOCKADDR_INET* Address)
{
    return Address->si_family == AF_INET6 ? (ULONG)sizeof(SOCKADDR_IN6) : (ULONG)sizeof(SOCKADDR_IN);
}

namespace {

// True only when all sixteen address bytes are zero; the port and scope play no part.
bool _Unspecified(const SOCKADDR_IN6* Address)
{
    for (UCHAR b : Address->sin6_addr.u.Byte)
        if (b != 0) return false;
    return true;
}

}  // namespace

// Returns 0 both when an entry was taken and when there was nothing to do, and otherwise the error
// of the allocation. The caller may treat 0 as held in either case, because G7Ndk_ClipRelease
// skips the unspecified address by the same test.
int G7Ndk_ClipTake(NicCtx* Nic, const SOCKADDR_IN6* Address)
{
    // The unspecified address names no local address: nothing to program.
    if (_Unspecified(Address) || Nic->NicModeOps == NULL || Nic->NicModeOps->ClipEntryAlloc == NULL) return 0;
    clipm_entry key;
    // Zeroed first so that the members not set here hold no leftover stack bytes when the table
    // receives the key.
    RtlZeroMemory(&key, sizeof(key));
    key.Address = *Address;
    return Nic->NicModeOps->ClipEntryAlloc(Nic, Nic->ClipTable, &key);
}

// The counterpart of G7Ndk_ClipTake. It finds the entry by address, so it needs the same address
// the take was given. It keeps no record of what was taken; _CnReleaseClip makes sure it runs once
// for one take.
void G7Ndk_ClipRelease(NicCtx* Nic, const SOCKADDR_IN6* Address)
{
    if (_Unspecified(Address) || Nic->NicModeOps == NULL || Nic->NicModeOps->ClipEntryFree == NULL) return;
    clipm_entry key;
    RtlZeroMemory(&key, sizeof(key));
    key.Address = *Address;
    Nic->NicModeOps->ClipEntryFree(Nic, Nic->ClipTable, &key);
}

// --- The connector record and what its paths share.

namespace {

ULONG _Nic(G7NDK_CONNECTOR_CTX* Cn) { return G7Nic_AdapterNumber(Cn->Adapter->Nic); }
NicCtx* _NicOf(G7NDK_CONNECTOR_CTX* Cn) { return Cn->Adapter->Nic; }

// An atomic read without the wait lock: the exchange replaces 0 with 0 and otherwise changes
// nothing. The result may be out of date at once, so a decision that must agree with another path
// is made under a lock.
LONG _State(G7NDK_CONNECTOR_CTX* Cn) { return InterlockedCompareExchange(&Cn->State, 0, 0); }

// What is printed directly in front of the local address, so a caller that wants a space between
// them has to include it. As in the event trace, the local address's family selects the format for
// both ends.
void _TraceAddresses(G7NDK_CONNECTOR_CTX* Cn, const char* What)
{
    const auto* l = (const SOCKADDR_INET*)Cn->LocalAddress;
    const auto* p = (const SOCKADDR_INET*)Cn->PeerAddress;
    if (l->si_family == AF_INET6) {
        const UCHAR* la = l->Ipv6.sin6_addr.u.Byte;
        const UCHAR* pa = p->Ipv6.sin6_addr.u.Byte;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u] %s%02x%02x::%02x%02x:%d -> %02x%02x::%02x%02x:%d",
                 _Nic(Cn), What, la[0], la[1], la[14], la[15], RtlUshortByteSwap(l->Ipv6.sin6_port), pa[0], pa[1],
                 pa[14], pa[15], RtlUshortByteSwap(p->Ipv6.sin6_port));
    } else {
        const UCHAR* la = (const UCHAR*)&l->Ipv4.sin_addr;
        const UCHAR* pa = (const UCHAR*)&p->Ipv4.sin_addr;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u] %s%d.%d.%d.%d:%d -> %d.%d.%d.%d:%d", _Nic(Cn),
                 What, la[0], la[1], la[2], la[3], RtlUshortByteSwap(l->Ipv4.sin_port), pa[0], pa[1], pa[2], pa[3],
                 RtlUshortByteSwap(p->Ipv4.sin_port));
    }
}

// The connector's waits without a bound, traced (G7NDK_WAIT_TRACE_SECONDS).
void _CnWaitTraced(G7NDK_CONNECTOR_CTX* Cn, PKEVENT Event, const char* What, const void* Object)
{
    LARGE_INTEGER interval = G7Ndk_WaitTraceInterval();
    // Each pass waits for one interval, and the first trace comes after the first one has run out,
    // so the count starts at one interval and not at 0. With an interval of 60 seconds the traces
    // say 60, 120, 180. The event is left set for later waiters.
    for (ULONG waited = G7NDK_WAIT_TRACE_SECONDS;
         KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, &interval) == STATUS_TIMEOUT;
         waited += G7NDK_WAIT_TRACE_SECONDS)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u] connector %p (state %d) still waits for %s %p after %u s",
                 _Nic(Cn), static_cast<void*>(Cn), static_cast<int>(_State(Cn)), What, Object, waited);
}

// Waits until the state is at least `Least` (or, with a timeout, until it runs out).
// Waiters are counted under the wait lock; the last one to leave clears the event.
// The state is read under that lock, and wakes set the event under it, so no wake falls
// between a waiter's reading and its clearing. Without a timeout it waits on, tracing
// each minute.
LONG _CnWaitState(G7NDK_CONNECTOR_CTX* Cn, LONG Least, PLARGE_INTEGER Timeout)
{
    LARGE_INTEGER interval = G7Ndk_WaitTraceInterval();
    ULONG waited = 0;
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&Cn->WaitLock, &h);
    // Counted before the first look at the state and given back at the single exit below, so each
    // call adds and removes exactly one.
    Cn->Waiters++;
    KeReleaseInStackQueuedSpinLock(&h);
    LONG state;
    for (;;) {
        KeAcquireInStackQueuedSpinLock(&Cn->WaitLock, &h);
        state = _State(Cn);
        // The states are compared by number. A wait for an established connection ends on a
        // failure only if that failure's number is at least G7NDK_CN_ESTABLISHED, so renumbering
        // the states can leave a waiter asleep. Callers must check which state they got. The break
        // keeps the lock held for the code after the loop.
        if (state >= Least) break;
        KeClearEvent(&Cn->CmWait);
        KeReleaseInStackQueuedSpinLock(&h);
        if (KeWaitForSingleObject(&Cn->CmWait, Executive, KernelMode, FALSE, Timeout != NULL ? Timeout : &interval) ==
            STATUS_TIMEOUT) {
            // Without a bound, running out of one interval only produces a trace; the loop then
            // starts over and reads the state again under the lock.
            if (Timeout == NULL) {
                waited += G7NDK_WAIT_TRACE_SECONDS;
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM,
                         "[nic%u] connector %p still waits for state %d (now %d) after %u s", _Nic(Cn),
                         static_cast<void*>(Cn), static_cast<int>(Least), static_cast<int>(_State(Cn)), waited);
                continue;
            }
            // With a bound, the state is read once more under the lock, so a change that arrived
            // just as the time ran out is still returned. This path also leaves the loop with the
            // lock held, as the exit below expects.
            KeAcquireInStackQueuedSpinLock(&Cn->WaitLock, &h);
            state = _State(Cn);
            break;
        }
    }
    if (--Cn->Waiters == 0) KeClearEvent(&Cn->CmWait);
    KeReleaseInStackQueuedSpinLock(&h);
    return state;
}

void _Count(G7NDK_CONNECTOR_CTX* Cn, ULONG Counter) { G7Ndk_CountOne(_NicOf(Cn), Counter); }

// May be called for a connector that is not listed or was already taken off, since its link then
// points to itself and removing it changes nothing else.
void _CnUnlist(G7NDK_CONNECTOR_CTX* Cn)
{
    NicCtx* nic = _NicOf(Cn);
    KIRQL old;
    KeAcquireSpinLock(&nic->NdkLock, &old);
    RemoveEntryList(&Cn->Listed.Link);
    // Pointing the link at itself makes a second removal harmless and is also how
    // G7Ndk_ListConnector recognises a connector that is not listed.
    InitializeListHead(&Cn->Listed.Link);
    KeReleaseSpinLock(&nic->NdkLock, old);
}

// The failed request, the peer's disconnect and the close can all come here. The exchange hands
// the pointer to only one of them, so the reference taken by NdkConnect or NdkAccept is dropped
// once. After this the connector must not use the queue pair.
void _CnReleaseQp(G7NDK_CONNECTOR_CTX* Cn)
{
    G7NDK_QP_CTX* qp = (G7NDK_QP_CTX*)InterlockedExchangePointer((PVOID volatile*)&Cn->Qp, NULL);
    if (qp != NULL) G7Ndk_DropChild(&qp->Children);
}

// The exchange lets just one caller see the held flag, so an entry taken once is released once,
// whichever of the failure, disconnect and close paths arrives first. Without a held entry it does
// nothing.
void _CnReleaseClip(G7NDK_CONNECTOR_CTX* Cn)
{
    if (InterlockedExchange(&Cn->ClipHeld, 0) == 1)
        G7Ndk_ClipRelease(_NicOf(Cn), (const SOCKADDR_IN6*)Cn->LocalAddress);
}

// The last step of a connector's life; no work item, waiter or event handler may still use the
// record.
void _CnFree(G7NDK_CONNECTOR_CTX* Cn)
{
    // Read out before the record is freed, because the adapter's child count is dropped last.
    // Whoever waits for that count to drain then finds the connector's memory already returned.
    G7NDK_ADAPTER* a = Cn->Adapter;
    if (Cn->WorkItem != NULL) NdisFreeIoWorkItem(Cn->WorkItem);
    G7Ndk_Free(Cn);
    G7Ndk_DropChild(&a->Children);
}

// Builds the parameters for both directions from the values stored in the connector. They point
// into the connector's own private data buffer, so the record must outlive the call that receives
// them.
void _FillParams(G7NDK_CONNECTOR_CTX* Cn, rdma_connect_params* P, bool Active)
{
    RtlZeroMemory(P, sizeof(*P));
    P->private_data = Cn->PrivateDataLength != 0 ? Cn->PrivateData : NULL;
    // The narrowing loses nothing, because NdkConnect and NdkAccept refuse private data longer
    // than G7NDK_MAX_PRIVATE_DATA before storing the length.
    P->private_data_len = (UCHAR)Cn->PrivateDataLength;
    // Inbound reads are those the peer issues and this side answers, hence the responder value;
    // outbound reads are those this side starts, hence the initiator value.
    P->responder_resources = (UCHAR)Cn->InboundReadLimit;
    P->initiator_depth = (UCHAR)Cn->OutboundReadLimit;
    // The retry count is set only by the side that connects; for an accept it stays 0 from the
    // zeroing above.
    if (Active) P->retry_count = G7NDK_RETRY_COUNT;
    P->qp_num = Cn->Qp != NULL && Cn->Qp->Qp != NULL ? Cn->Qp->Qp->qp_num : 0;
}

ULONG _Min(ULONG a, ULONG b) { return a < b ? a : b; }

// --- Work items.

void _CnHandleConnect(PVOID Context, NDIS_HANDLE WorkItem)
{
    // Carries a connect from start to end on one thread: it takes the address entry, creates the
    // id, resolves, connects, and sleeps between the steps until _CnEventHandler moves the state
    // on. Success and failure meet at the end, where the completion is called exactly once.
    auto* cn = (G7NDK_CONNECTOR_CTX*)Context;
    NicCtx* nic = _NicOf(cn);
    NTSTATUS status = STATUS_SUCCESS;
    int r = 0;
    rdma_cm_id* id = NULL;
    // Only an IPv6 connection needs a table entry for its local address; an IPv4 one leaves
    // ClipHeld at 0, so later releases do nothing.
    if (G7Ndk_Family(cn->LocalAddress) == AF_INET6) {
        r = G7Ndk_ClipTake(nic, (const SOCKADDR_IN6*)cn->LocalAddress);
        if (r != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  clipm_entry_alloc error:%d", _Nic(cn), r);
            status = _ErrnoToNtStatus(r);
            goto fail;
        }
        InterlockedExchange(&cn->ClipHeld, 1);
    }
    id = G7Ndk_Cm->CreateId(_CnEventHandler, cn, RDMA_PS_TCP, (LONG)cn->Adapter->IfIndex);
    // Creation can fail with NULL or with an error encoded in the pointer, so both are tested
    // before the value is stored. On failure cn->Id is left alone, and no error pointer can reach
    // a later destroy.
    if (IS_ERR_OR_NULL(id)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  rdma_create_id FAILED", _Nic(cn));
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto fail;
    }
    // Published before resolution starts, so that a disconnect or close looking for the id finds
    // it while the connection is still being made.
    InterlockedExchangePointer((PVOID volatile*)&cn->Id, id);
    r = G7Ndk_Cm->ResolveAddr(id, (const SOCKADDR*)cn->LocalAddress, (const SOCKADDR*)cn->PeerAddress,
                              G7NDK_RESOLVE_TIMEOUT_MS);
    if (r != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  rdma_resolve_addr error:%d", _Nic(cn), r);
        status = _ErrnoToNtStatus(r);
        goto fail;
    }
    {
        // Resolving the address starts the route resolution from the event handler, so this one
        // wait covers both. The braces around these steps end the scope of their variables, which
        // the jumps to fail could not otherwise cross.
        const LONG state = _CnWaitState(cn, G7NDK_CN_ROUTE_RESOLVED, NULL);
        // The wait also returns for states above the one asked for, so anything but an exact match
        // is a failure. A failed address, a failed route and a removed device are all reported as
        // STATUS_INVALID_ADDRESS here.
        if (state != G7NDK_CN_ROUTE_RESOLVED) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  addr/route resolution did not resolve: state %d",
                     _Nic(cn), (int)state);
            status = STATUS_INVALID_ADDRESS;
            goto fail;
        }
    }
    {
        rdma_connect_params p;
        _FillParams(cn, &p, true);
        r = G7Ndk_Cm->Connect(id, &p);
    }
    if (r != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  rdma_connect error:%d", _Nic(cn), r);
        status = _ErrnoToNtStatus(r);
        goto fail;
    }
    {
        const LONG state = _CnWaitState(cn, G7NDK_CN_ESTABLISHED, NULL);
        // A refused connection and one that met a connect error share a state, so both come out as
        // STATUS_CONNECTION_REFUSED. States without a case, such as a device removal or a
        // disconnect before this thread ran, take the default.
        switch (state) {
        case G7NDK_CN_ESTABLISHED:
            G7NDK_CONNECTOR_POINT(cn, "connected");
            // Listed and counted together, so the OIDs never see more connections than counted.
            G7Ndk_ListConnector(cn);
            status = STATUS_SUCCESS;
            goto done;
        case G7NDK_CN_UNREACHABLE: status = STATUS_HOST_UNREACHABLE; break;
        case G7NDK_CN_ROUTE_ERROR: status = STATUS_NETWORK_UNREACHABLE; break;
        case G7NDK_CN_ADDR_ERROR: status = STATUS_INVALID_ADDRESS; break;
        case G7NDK_CN_CONNECT_ERROR: status = STATUS_CONNECTION_REFUSED; break;
        default: status = STATUS_NETWORK_UNREACHABLE; break;
        }
    }
fail:
    // In the disconnected state the event handler has already released the id, queue pair and
    // address entry, or has left them to the close after a local disconnect. In every other state
    // they are still this path's to give back.
    if (_State(cn) != G7NDK_CN_DISCONNECTED) {
        // Taken out of the record before it is destroyed, so that the close finds no id and does
        // not destroy it a second time.
        rdma_cm_id* owned = (rdma_cm_id*)InterlockedExchangePointer((PVOID volatile*)&cn->Id, NULL);
        if (!IS_ERR_OR_NULL(owned)) G7Ndk_Cm->DestroyId(owned);
        _CnReleaseQp(cn);
        _CnReleaseClip(cn);
        G7Ndk_CountFailure(cn);
    }
done:
    // The completion runs before RequestDone is set. Once that event is set a waiting close may
    // free the connector, so the record is not touched after it; the work item freed last belongs
    // to this request and not to the connector.
    cn->ConnectCompletion(cn->ConnectContext, status);
    KeSetEvent(&cn->RequestDone, 0, FALSE);
    NdisFreeIoWorkItem(WorkItem);
}

// The passive counterpart of the connect work item. The id already exists from the request, so
// there is nothing to resolve: it answers the request and waits for the connection to be
// established or to end.
void _CnHandleAccept(PVOID Context, NDIS_HANDLE WorkItem)
{
    auto* cn = (G7NDK_CONNECTOR_CTX*)Context;
    NTSTATUS status = STATUS_SUCCESS;
    // Listed before the answer goes out, so that a lookup by id can find the connector as soon as
    // the answer leads to events. For an accept this call only lists; it does not add to the
    // active count.
    G7Ndk_ListConnector(cn);
    rdma_connect_params p;
    _FillParams(cn, &p, false);
    const int r = G7Ndk_Cm->Accept(cn->Id, &p);
    if (r != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  rdma_accept error:%d", _Nic(cn), r);
        status = _ErrnoToNtStatus(r);
    } else {
        // The listener's handler wakes this on establishment, and on the errors and the
        // disconnect that end a connection before it (else the accept would never end).
        const LONG state = _CnWaitState(cn, G7NDK_CN_ESTABLISHED, NULL);
        if (state == G7NDK_CN_ESTABLISHED) {
            _Count(cn, G7NDK_COUNTER_ACCEPT);
        } else {
            // Holds an error number, with 0 meaning that none was recorded. For example, -104
            // gives STATUS_CONNECTION_ABORTED, while 0 gives STATUS_IO_TIMEOUT.
            const LONG failed = InterlockedCompareExchange(&cn->FailStatus, 0, 0);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  Timeout error", _Nic(cn));
            status = failed != 0 ? _ErrnoToNtStatus(failed) : STATUS_IO_TIMEOUT;
            // The consumer must not see success for a connection that was not established, nor the
            // vague default of the error table, so both become an aborted connection.
            if (status == STATUS_SUCCESS || status == STATUS_UNSUCCESSFUL) status = STATUS_CONNECTION_ABORTED;
        }
    }
    if (status != STATUS_SUCCESS) {
        // Only the queue pair is given back here. An id or list entry that is still there is dealt
        // with by the close.
        _CnReleaseQp(cn);
        G7Ndk_CountFailure(cn);
    }
    // As with the connect, the completion comes first and RequestDone after it, since a waiting
    // close may free the connector from then on.
    cn->AcceptCompletion(cn->AcceptContext, status);
    KeSetEvent(&cn->RequestDone, 0, FALSE);
    NdisFreeIoWorkItem(WorkItem);
}

// Ends the connection from this side and completes the consumer's request. It does not destroy the
// id; that stays with the close, or with the connection manager if the peer's disconnect came
// first.
void _CnHandleDisconnect(PVOID Context, NDIS_HANDLE WorkItem)
{
    auto* cn = (G7NDK_CONNECTOR_CTX*)Context;
    NTSTATUS status = STATUS_SUCCESS;
    // The flag and the id are read together with the peer's disconnect handler: either
    // it sees the flag and leaves the id to the close, or it has taken the id already
    // (its handler's result destroys it) and this finds none.
    G7NDK_CONNECTOR_POINT(cn, "disconnect");
    rdma_cm_id* id;
    {
        KIRQL old;
        KeAcquireSpinLock(&_NicOf(cn)->NdkLock, &old);
        InterlockedExchange(&cn->LocalDisconnect, 1);
        id = cn->Id;
        KeReleaseSpinLock(&_NicOf(cn)->NdkLock, old);
    }
    // No id: the peer's disconnect ended the connection first. What was asked is done.
    const int r = id != NULL ? G7Ndk_Cm->Disconnect(id) : 0;
    if (r != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  rdma_disconnect error:%d", _Nic(cn), r);
        status = _ErrnoToNtStatus(r);
    } else {
        LARGE_INTEGER timeout;
        // A negative value makes the time relative to now, in units of 100 ns. The wait is
        // bounded, and its result is ignored: if the peer never answers, the request still
        // completes with success.
        timeout.QuadPart = -G7NDK_DISCONNECT_WAIT_100NS;
        (void)_CnWaitState(cn, G7NDK_CN_DISCONNECTED, &timeout);
        G7Ndk_UncountActive(cn);
    }
    // The count of disconnects is dropped last, because the close waits for it before it frees the
    // connector; the record must not be used after that.
    cn->DisconnectCompletion(cn->DisconnectCompletionContext, status);
    NdisFreeIoWorkItem(WorkItem);
    G7Ndk_DropChild(&cn->Disconnects);
}

// Tears the connector down once nothing else can be using it. It runs on the work item allocated
// with the connector, which _CnFree releases, so unlike the request handlers it does not free the
// handle it was given.
void _CnHandleClose(PVOID Context, NDIS_HANDLE WorkItem)
{
    UNREFERENCED_PARAMETER(WorkItem);
    auto* cn = (G7NDK_CONNECTOR_CTX*)Context;
    // The three waits come before anything is taken apart: the connect or accept, the disconnect
    // event's handler and the queued disconnects all use the record. Each signals as its last use
    // of it, so after these lines the close has it alone.
    _CnWaitTraced(cn, &cn->RequestDone, "its connect or accept", cn);
    _CnWaitTraced(cn, &cn->DisconnectProcessed, "its disconnect handler", cn);
    G7Ndk_WaitForChildren(&cn->Disconnects);
    _CnUnlist(cn);
    rdma_cm_id* id = (rdma_cm_id*)InterlockedExchangePointer((PVOID volatile*)&cn->Id, NULL);
    if (!IS_ERR_OR_NULL(id)) {
        const LONG state = _State(cn);
        // A connector closed before its connection was established counts as a failed connection.
        // This covers an offered request that was neither accepted nor rejected; one already
        // counted as failed is not counted again.
        if (state == G7NDK_CN_REQUEST_RECEIVED || state == G7NDK_CN_ADDR_RESOLVED || state == G7NDK_CN_ROUTE_RESOLVED)
            G7Ndk_CountFailure(cn);
        // Whatever state the connection ended in (a device removal leaves it past
        // established): the count goes only if it was taken.
        G7Ndk_UncountActive(cn);
        // The queue pair's flush is waited for while the connector still holds its reference,
        // which keeps the queue pair in existence for the wait.
        if (cn->Qp != NULL) _CnWaitTraced(cn, &cn->Qp->FlushDone, "the flush of QP", cn->Qp);
        // Marks the end as local before the disconnect is asked for, the same order the other
        // local disconnects keep, because the id is destroyed right below and must not be taken by
        // an event as well.
        InterlockedExchange(&cn->LocalDisconnect, 1);
        (void)G7Ndk_Cm->Disconnect(id);
        G7Ndk_Cm->DestroyId(id);
    }
    // An IPv6 active connection's entry goes whatever the state it ended in.
    _CnReleaseClip(cn);
    cn->CloseCompletion(cn->CloseContext);
    _CnReleaseQp(cn);
    // Dropped only where the connector was attached to a count of children; for one without it the
    // pointer is NULL.
    if (cn->ListenerChildren != NULL) G7Ndk_DropChild(cn->ListenerChildren);
    _CnFree(cn);
}

// --- Dispatch slots.

NTSTATUS _CnClose(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context)
{
    // Only records the completion and queues the teardown, and always returns pending. The work
    // item was allocated with the connector, so a close cannot fail for want of memory.
    auto* cn = (G7NDK_CONNECTOR_CTX*)Object;
    // Stored before the completion pointer, because a completion that is not NULL is the sign to
    // the disconnect handler that the close has begun.
    cn->CloseContext = Context;
    InterlockedExchangePointer((PVOID volatile*)&cn->CloseCompletion, (PVOID)Completion);
    NdisQueueIoWorkItem(cn->WorkItem, _CnHandleClose, cn);
    return STATUS_PENDING;
}

// The lower bound makes sure the family, the first two bytes, can be read; the upper bound keeps
// the copy inside the connector's address area. A length of 1 is refused, while the 16 bytes of an
// IPv4 address pass.
bool _AddressFits(const SOCKADDR* Address, ULONG Length)
{
    return Address != NULL && Length >= sizeof(USHORT) && Length <= G7NDK_ADDRESS_AREA;
}

// Checks and copies everything the connect needs, then queues _CnHandleConnect. The consumer's
// buffers are not used after this returns. When it returns an error nothing was queued and the
// completion is not called.
NTSTATUS NdkConnect(NDK_CONNECTOR* Connector, NDK_QP* Qp, const SOCKADDR* Src, ULONG SrcLength, const SOCKADDR* Dest,
                    ULONG DestLength, ULONG InboundReadLimit, ULONG OutboundReadLimit, const VOID* PrivateData,
                    ULONG PrivateDataLength, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext)
{
    auto* cn = (G7NDK_CONNECTOR_CTX*)Connector;
    // Checked before anything is copied: the areas hold 128 and 255 bytes.
    if (!_AddressFits(Src, SrcLength) || !_AddressFits(Dest, DestLength) ||
        PrivateDataLength > G7NDK_MAX_PRIVATE_DATA || (PrivateDataLength != 0 && PrivateData == NULL) || Qp == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u]  address (%u, %u) or private data (%u) too long",
                 _Nic(cn), SrcLength, DestLength, PrivateDataLength);
        return STATUS_INVALID_PARAMETER;
    }
    // Allocated before any field is changed, so running out of memory leaves the connector as it
    // was, with no queue pair reference to undo.
    NDIS_HANDLE item = NdisAllocateIoWorkItem(_NicOf(cn)->AdapterHandle);
    if (item == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // Both areas are cleared in full, so a short address leaves no bytes of an earlier one behind
    // it.
    RtlZeroMemory(cn->LocalAddress, sizeof(cn->LocalAddress));
    RtlZeroMemory(cn->PeerAddress, sizeof(cn->PeerAddress));
    RtlCopyMemory(cn->LocalAddress, Src, SrcLength);
    cn->LocalAddressLength = SrcLength;
    RtlCopyMemory(cn->PeerAddress, Dest, DestLength);
    cn->PeerAddressLength = DestLength;
    if (PrivateDataLength != 0) RtlCopyMemory(cn->PrivateData, PrivateData, PrivateDataLength);
    cn->PrivateDataLength = PrivateDataLength;
    InterlockedExchange(&cn->LocalDisconnect, 0);
    // Capped here because the values are later narrowed to one byte for the connection manager; a
    // larger request is lowered without an error.
    cn->InboundReadLimit = _Min(InboundReadLimit, G7NDK_MAX_READ_LIMIT);
    cn->OutboundReadLimit = _Min(OutboundReadLimit, G7NDK_MAX_READ_LIMIT);
    cn->Qp = (G7NDK_QP_CTX*)Qp;
    cn->ConnectCompletion = Completion;
    cn->ConnectContext = RequestContext;
    cn->Role = G7NDK_ROLE_CONNECT;
    // The trace shows the consumer's addresses, before the port rewrite.
    _TraceAddresses(cn, "");
    G7Ndk_RewritePort(cn->PeerAddress);
    // Cleared before the item is queued. In the other order a fast work item could set the event
    // first, and the clear would then leave the close waiting for good.
    KeClearEvent(&cn->RequestDone);
    // Taken before queuing, since the work item may fail and drop this reference before the call
    // below has even returned.
    G7Ndk_AddChild(&cn->Qp->Children);
    NdisQueueIoWorkItem(item, _CnHandleConnect, cn);
    return STATUS_PENDING;
}

// Shared endpoints are not supported: the call fails at once whatever it is given, and the
// completion is not called.
NTSTATUS NdkConnectWithSharedEndpoint(NDK_CONNECTOR*, NDK_QP*, NDK_SHARED_ENDPOINT*, const SOCKADDR*, ULONG, ULONG,
                                      ULONG, const VOID*, ULONG, NDK_FN_REQUEST_COMPLETION*, PVOID)
{
    return STATUS_INSUFFICIENT_RESOURCES;
}

// Finishes at once, so the completion is never used. It registers the callback for the
// connection's end and tells the consumer if the connection is already over.
NTSTATUS NdkCompleteConnect(NDK_CONNECTOR* Connector, NDK_FN_DISCONNECT_EVENT_CALLBACK* DisconnectEvent,
                            PVOID DisconnectEventContext, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext)
{
    UNREFERENCED_PARAMETER(Completion);
    UNREFERENCED_PARAMETER(RequestContext);
    auto* cn = (G7NDK_CONNECTOR_CTX*)Connector;
    cn->DisconnectContext = DisconnectEventContext;
    // The callback is stored before the state is read, while the disconnect handler sets the state
    // before it takes the callback. So an end that happens at the same moment is noticed by at
    // least one side and cannot pass unreported.
    InterlockedExchangePointer((PVOID volatile*)&cn->DisconnectEvent, (PVOID)DisconnectEvent);
    return _State(cn) == G7NDK_CN_DISCONNECTED ? STATUS_CONNECTION_INVALID : STATUS_SUCCESS;
}

// Takes over the request offered by the listener and queues _CnHandleAccept. It stores the
// disconnect callback itself, so an accepted connection needs no NdkCompleteConnect.
NTSTATUS NdkAccept(NDK_CONNECTOR* Connector, NDK_QP* Qp, ULONG InboundReadLimit, ULONG OutboundReadLimit,
                   const VOID* PrivateData, ULONG PrivateDataLength, NDK_FN_DISCONNECT_EVENT_CALLBACK* DisconnectEvent,
                   PVOID DisconnectEventContext, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext)
{
    auto* cn = (G7NDK_CONNECTOR_CTX*)Connector;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "[nic%u] PrivLen=%d IRD=%d ORD=%d", _Nic(cn),
             (int)PrivateDataLength, (int)InboundReadLimit, (int)OutboundReadLimit);
    if (PrivateDataLength > G7NDK_MAX_PRIVATE_DATA || (PrivateDataLength != 0 && PrivateData == NULL) || Qp == NULL)
        return STATUS_INVALID_PARAMETER;
    // Only a request from a listener can be accepted, and only once.
    if (cn->Id == NULL || _State(cn) != G7NDK_CN_REQUEST_RECEIVED || cn->Role != 0) return STATUS_CONNECTION_INVALID;
    NDIS_HANDLE item = NdisAllocateIoWorkItem(_NicOf(cn)->AdapterHandle);
    if (item == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    if (PrivateData != NULL && PrivateDataLength != 0) RtlCopyMemory(cn->PrivateData, PrivateData, PrivateDataLength);
    cn->PrivateDataLength = PrivateDataLength;
    cn->Qp = (G7NDK_QP_CTX*)Qp;
    cn->DisconnectEvent = DisconnectEvent;
    cn->DisconnectContext = DisconnectEventContext;
    cn->AcceptCompletion = Completion;
    cn->AcceptContext = RequestContext;
    cn->Role = G7NDK_ROLE_ACCEPT;
    // An accept can lower the request's limits, never raise them.
    cn->InboundReadLimit = _Min(cn->InboundReadLimit, InboundReadLimit);
    cn->OutboundReadLimit = _Min(cn->OutboundReadLimit, OutboundReadLimit);
    InterlockedExchange(&cn->LocalDisconnect, 0);
    // The same order as in NdkConnect: the event is cleared and the reference taken before the
    // work item can run.
    KeClearEvent(&cn->RequestDone);
    G7Ndk_AddChild(&cn->Qp->Children);
    NdisQueueIoWorkItem(item, _CnHandleAccept, cn);
    return STATUS_PENDING;
}

// Runs to its end in the caller's thread, with no completion. It serves two cases: a request not
// yet established is rejected with the private data, while an established connection is
// disconnected and the private data is not sent.
NTSTATUS NdkReject(NDK_CONNECTOR* Connector, const VOID* PrivateData, ULONG PrivateDataLength)
{
    auto* cn = (G7NDK_CONNECTOR_CTX*)Connector;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "[nic%u] ENTER", _Nic(cn));
    if (cn->Id == NULL) return STATUS_CONNECTION_ABORTED;
    if (PrivateDataLength > G7NDK_MAX_PRIVATE_DATA || (PrivateDataLength != 0 && PrivateData == NULL))
        return STATUS_INVALID_PARAMETER;
    G7NDK_CONNECTOR_POINT(cn, "reject");
    // The state, the flag and the id are taken together under the lock the peer's
    // disconnect handler takes: either it sees the flag and leaves the id to the close,
    // or it has ended the connection and taken the id, and there is nothing to reject.
    rdma_cm_id* id;
    bool established;
    {
        KIRQL old;
        KeAcquireSpinLock(&_NicOf(cn)->NdkLock, &old);
        established = _State(cn) == G7NDK_CN_ESTABLISHED;
        if (established) InterlockedExchange(&cn->LocalDisconnect, 1);
        id = cn->Id;
        KeReleaseSpinLock(&_NicOf(cn)->NdkLock, old);
    }
    if (id == NULL) return STATUS_CONNECTION_ABORTED;
    int r;
    if (established) {
        r = G7Ndk_Cm->Disconnect(id);
        // This side ends it: its own disconnect event no longer takes it back.
        G7Ndk_UncountActive(cn);
    } else {
        r = G7Ndk_Cm->Reject(id, PrivateData, (UCHAR)PrivateDataLength);
    }
    // Counted whether or not the call succeeded, since the connection is given up either way. The
    // id is not destroyed here but stays with the connector until the close.
    G7Ndk_CountFailure(cn);
    if (r != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u] rdma_reject error:%d", _Nic(cn), r);
        return STATUS_CONNECTION_ABORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS NdkGetConnectionData(NDK_CONNECTOR* Connector, ULONG* InboundReadLimit, ULONG* OutboundReadLimit,
                              VOID* PrivateData, ULONG* PrivateDataLength)
{
    auto* cn = (G7NDK_CONNECTOR_CTX*)Connector;
    if (InboundReadLimit != NULL) *InboundReadLimit = cn->InboundReadLimit;
    if (OutboundReadLimit != NULL) *OutboundReadLimit = cn->OutboundReadLimit;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "[nic%u] ird=%d ord=%d priv_data=%p priv_data_len=%d", _Nic(cn),
             (int)cn->InboundReadLimit, (int)cn->OutboundReadLimit, PrivateData,
             PrivateDataLength != NULL ? (int)*PrivateDataLength : 0);
    if (PrivateDataLength == NULL) return STATUS_SUCCESS;
    // A length of 0 without a buffer asks for the size: the caller gets the length and success,
    // then comes back with a buffer that large.
    if (*PrivateDataLength == 0 && PrivateData == NULL) {
        *PrivateDataLength = cn->PrivateDataLength;
        return STATUS_SUCCESS;
    }
    // If 20 bytes are stored and the buffer holds 8, nothing is copied, the length becomes 20 and
    // the call fails. With a buffer of 64 bytes, 20 are copied and the length becomes 20.
    if (*PrivateDataLength < cn->PrivateDataLength) {
        *PrivateDataLength = cn->PrivateDataLength;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (PrivateData != NULL) RtlCopyMemory(PrivateData, cn->PrivateData, cn->PrivateDataLength);
    // The length the caller gets back is the data's, not its buffer's: a caller that
    // passes a roomy buffer must not read bytes past what the peer sent.
    *PrivateDataLength = cn->PrivateDataLength;
    return STATUS_SUCCESS;
}

// AddressLength carries the buffer's size in and the address's length out, and must not be NULL. A
// caller with 8 bytes for a 16 byte IPv4 address gets 16 back with STATUS_BUFFER_TOO_SMALL. A NULL
// Address with enough length yields only the length.
NTSTATUS _CopyAddressOut(const UCHAR* Stored, ULONG StoredLength, SOCKADDR* Address, ULONG* AddressLength)
{
    if (*AddressLength < StoredLength) {
        *AddressLength = StoredLength;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Address != NULL) RtlCopyMemory(Address, Stored, StoredLength);
    *AddressLength = StoredLength;
    return STATUS_SUCCESS;
}

NTSTATUS NdkGetLocalAddress(NDK_CONNECTOR* Connector, SOCKADDR* Address, ULONG* AddressLength)
{
    auto* cn = (G7NDK_CONNECTOR_CTX*)Connector;
    return _CopyAddressOut(cn->LocalAddress, cn->LocalAddressLength, Address, AddressLength);
}

// After a connect to port 445 this returns the rewritten port 5445, because the stored copy is the
// one that was changed.
NTSTATUS NdkGetPeerAddress(NDK_CONNECTOR* Connector, SOCKADDR* Address, ULONG* AddressLength)
{
    auto* cn = (G7NDK_CONNECTOR_CTX*)Connector;
    return _CopyAddressOut(cn->PeerAddress, cn->PeerAddressLength, Address, AddressLength);
}

// Queues the disconnect and returns; the completion follows once the peer's side has ended too or
// the bounded wait has run out.
NTSTATUS NdkDisconnect(NDK_CONNECTOR* Connector, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext)
{
    auto* cn = (G7NDK_CONNECTOR_CTX*)Connector;
    // A connector that never had a connection has nothing to end.
    if (cn->Id == NULL) return STATUS_CONNECTION_INVALID;
    cn->DisconnectCompletion = Completion;
    cn->DisconnectCompletionContext = RequestContext;
    NDIS_HANDLE item = NdisAllocateIoWorkItem(_NicOf(cn)->AdapterHandle);
    if (item == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    // Counted before queuing, so a close that starts now waits for the disconnect and does not
    // free the record under it.
    G7Ndk_AddChild(&cn->Disconnects);
    NdisQueueIoWorkItem(item, _CnHandleDisconnect, cn);
    return STATUS_PENDING;
}

}  // namespace

// --- What the listener shares.

NTSTATUS G7Ndk_CreateConnector(G7NDK_ADAPTER* Adapter, G7NDK_CONNECTOR_CTX** Out)
{
    // Used both for the consumer's own connectors and for those the listener makes. A failure on
    // the way frees what was allocated, and *Out is written only on success.
    NicCtx* nic = Adapter->Nic;
    auto* cn = (G7NDK_CONNECTOR_CTX*)G7Ndk_Alloc(nic, sizeof(G7NDK_CONNECTOR_CTX), G7NDK_TAG_CONNECTOR);
    if (cn == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "G7NDK_CONNECTOR_CTX ALLOCATION FAILED");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    cn->WorkItem = NdisAllocateIoWorkItem(nic->AdapterHandle);
    if (cn->WorkItem == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "NdisAllocateIoWorkItem() FAILED");
        G7Ndk_Free(cn);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    G7Ndk_FillHeader((NDK_OBJECT_HEADER*)&cn->Header, NdkConnector, &G7NdkConnectorDispatch);
    cn->Adapter = Adapter;
    cn->State = G7NDK_CN_CREATED;
    KeInitializeEvent(&cn->CmWait, NotificationEvent, FALSE);
    KeInitializeSpinLock(&cn->WaitLock);
    InitializeListHead(&cn->Listed.Link);
    // Both events start set, because no request or disconnect handler is running yet. A connector
    // that is created and closed without use would otherwise wait forever in _CnHandleClose.
    KeInitializeEvent(&cn->RequestDone, NotificationEvent, TRUE);
    KeInitializeEvent(&cn->DisconnectProcessed, NotificationEvent, TRUE);
    G7Ndk_InitChildren(&cn->Disconnects);
    // Done after the last step that can fail, so the error paths above have no count to give back.
    // _CnFree drops it.
    G7Ndk_AddChild(&Adapter->Children);
    *Out = cn;
    return STATUS_SUCCESS;
}

// State and event change together under the wait lock, so a waiter either sees the new state or is
// already set to be woken. Storing a state without this call leaves a sleeping waiter unaware of
// it.
void G7Ndk_CnSetStateAndWake(G7NDK_CONNECTOR_CTX* Cn, LONG State)
{
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&Cn->WaitLock, &h);
    InterlockedExchange(&Cn->State, State);
    KeSetEvent(&Cn->CmWait, 0, FALSE);
    KeReleaseInStackQueuedSpinLock(&h);
}

// Safe to repeat: the Counted flag is tested and set under the same lock as the counter, so two
// calls for one connector add 1 and not 2.
void G7Ndk_CountActive(G7NDK_CONNECTOR_CTX* Cn)
{
    NicCtx* nic = _NicOf(Cn);
    KIRQL old;
    KeAcquireSpinLock(&nic->NdkLock, &old);
    if (Cn->Counted == 0) {
        Cn->Counted = 1;
        nic->NdkCounters[G7NDK_COUNTER_ACTIVE_CONNECTION] += 1;
    }
    KeReleaseSpinLock(&nic->NdkLock, old);
}

// A local disconnect, a rejection, the peer's disconnect and the close may all call this for one
// connection. Only the first finds the flag set, so the counter goes down once and cannot fall
// below what was added.
void G7Ndk_UncountActive(G7NDK_CONNECTOR_CTX* Cn)
{
    NicCtx* nic = _NicOf(Cn);
    KIRQL old;
    KeAcquireSpinLock(&nic->NdkLock, &old);
    if (Cn->Counted == 1) {
        Cn->Counted = 0;
        nic->NdkCounters[G7NDK_COUNTER_ACTIVE_CONNECTION] -= 1;
    }
    KeReleaseSpinLock(&nic->NdkLock, old);
}

// Several paths can report the same failed connection, such as a failed accept followed by the
// close. The exchange lets only the first add to the counter, and it needs no lock.
void G7Ndk_CountFailure(G7NDK_CONNECTOR_CTX* Cn)
{
    if (InterlockedExchange(&Cn->FailureCounted, 1) == 0) _Count(Cn, G7NDK_COUNTER_CONNECT_FAILURE);
}

// Puts the connector on the adapter's list and, for an active one, into the count, in one hold of
// the lock. Calling it again neither lists nor counts a second time.
void G7Ndk_ListConnector(G7NDK_CONNECTOR_CTX* Cn)
{
    NicCtx* nic = _NicOf(Cn);
    KIRQL old;
    KeAcquireSpinLock(&nic->NdkLock, &old);
    // The peer's disconnect (under this lock) took the id: the connection is over, and
    // nothing would take a count made now back.
    if (Cn->Id == NULL) {
        KeReleaseSpinLock(&nic->NdkLock, old);
        return;
    }
    if (IsListEmpty(&Cn->Listed.Link)) {
        // The list keeps its own copy of the addresses, as they were when the connector was
        // listed. The stored area is larger than a SOCKADDR_INET, so the length is capped to what
        // was copied.
        RtlCopyMemory(&Cn->Listed.LocalAddress, Cn->LocalAddress, sizeof(SOCKADDR_INET));
        Cn->Listed.LocalAddressLength = _Min(Cn->LocalAddressLength, sizeof(SOCKADDR_INET));
        RtlCopyMemory(&Cn->Listed.RemoteAddress, Cn->PeerAddress, sizeof(SOCKADDR_INET));
        Cn->Listed.RemoteAddressLength = _Min(Cn->PeerAddressLength, sizeof(SOCKADDR_INET));
        InsertTailList(&nic->NdkConnectors, &Cn->Listed.Link);
    }
    // An active connection is counted as it is listed.
    if (Cn->Role == G7NDK_ROLE_CONNECT && Cn->Counted == 0) {
        Cn->Counted = 1;
        nic->NdkCounters[G7NDK_COUNTER_ACTIVE_CONNECTION] += 1;
    }
    KeReleaseSpinLock(&nic->NdkLock, old);
}

// Takes no lock itself. The list changes under NdkLock, so the caller must hold it during the
// walk, and for as long as it relies on the connector still being listed. Returns NULL if no
// listed connector has the id.
G7NDK_CONNECTOR_CTX* G7Ndk_FindConnector(NicCtx* Nic, rdma_cm_id* Id)
{
    for (PLIST_ENTRY l = Nic->NdkConnectors.Flink; l != &Nic->NdkConnectors; l = l->Flink) {
        auto* cn = CONTAINING_RECORD(l, G7NDK_CONNECTOR_CTX, Listed.Link);
        if (cn->Id == Id) return cn;
    }
    return NULL;
}

// The link must be that of a connector on the adapter's list; the record is found from the link's
// position inside it. The exchange of NULL with NULL only reads the pointer atomically, and the
// result may be NULL.
NDK_ADAPTER_PAUSE_REGISTRATION* G7Ndk_ConnectorPauseRegistration(PLIST_ENTRY ConnectorLink)
{
    auto* cn = CONTAINING_RECORD(ConnectorLink, G7NDK_CONNECTOR_CTX, Listed.Link);
    return (NDK_ADAPTER_PAUSE_REGISTRATION*)InterlockedCompareExchangePointer(
        (PVOID volatile*)&cn->Adapter->PauseRegistration, NULL, NULL);
}

// --- The active connector's events.

int _CnEventHandler(rdma_cm_id* Id, rdma_cm_event* Event)
{
    // Runs for each event of an id made by _CnHandleConnect, and mostly records a state and wakes
    // that work item. The result matters: 0 leaves the id with the connector, anything else has
    // the connection manager destroy it.
    auto* cn = (G7NDK_CONNECTOR_CTX*)Id->context;
    NicCtx* nic = _NicOf(cn);
    G7Ndk_TraceCmEvent(nic, Id, Event);
    switch (Event->event) {
    case RDMA_CM_EVENT_ADDR_RESOLVED: {
        // Stored without a wake, because the work item waits for the route and has nothing to do
        // yet. If the route resolution cannot be started no further event would come, so that case
        // wakes it with a failure state.
        InterlockedExchange(&cn->State, G7NDK_CN_ADDR_RESOLVED);
        const int r = G7Ndk_Cm->ResolveRoute(Id, G7NDK_RESOLVE_TIMEOUT_MS);
        if (r != 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u] rdma_resolve_route error %d", _Nic(cn), r);
            G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_DEVICE_GONE);
        }
        return 0;
    }
    case RDMA_CM_EVENT_ADDR_ERROR:
        _Count(cn, G7NDK_COUNTER_CONNECTION_ERROR);
        G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_ADDR_ERROR);
        return 0;
    case RDMA_CM_EVENT_ROUTE_RESOLVED: G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_ROUTE_RESOLVED); return 0;
    case RDMA_CM_EVENT_ROUTE_ERROR:
        _Count(cn, G7NDK_COUNTER_CONNECTION_ERROR);
        G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_ROUTE_ERROR);
        return 0;
    case RDMA_CM_EVENT_CONNECT_ERROR:
    case RDMA_CM_EVENT_REJECTED:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u] cma event %d, error %d", _Nic(cn), (int)Event->event,
                 (int)Event->status);
        _Count(cn, G7NDK_COUNTER_CONNECTION_ERROR);
        G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_CONNECT_ERROR);
        return 0;
    case RDMA_CM_EVENT_UNREACHABLE:
        _Count(cn, G7NDK_COUNTER_CONNECTION_ERROR);
        G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_UNREACHABLE);
        return 0;
    case RDMA_CM_EVENT_ESTABLISHED: {
        // The addresses, limits and private data are all stored before the state changes below.
        // The wake lets the work item complete the connect, and the consumer may then ask for
        // these values at once.
        const ULONG local = G7Ndk_SockaddrLength(&Id->src_addr);
        RtlCopyMemory(cn->LocalAddress, &Id->src_addr, local);
        cn->LocalAddressLength = local;
        const ULONG peer = G7Ndk_SockaddrLength(&Id->dst_addr);
        RtlCopyMemory(cn->PeerAddress, &Id->dst_addr, peer);
        cn->PeerAddressLength = peer;
        // The connection gets the smaller of what was asked for and what the event reports: with
        // 16 asked and 8 reported, the limit becomes 8.
        cn->InboundReadLimit = _Min(cn->InboundReadLimit, Event->param.responder_resources);
        cn->OutboundReadLimit = _Min(cn->OutboundReadLimit, Event->param.initiator_depth);
        if (Event->param.private_data != NULL && Event->param.private_data_len != 0) {
            RtlCopyMemory(cn->PrivateData, Event->param.private_data, Event->param.private_data_len);
            cn->PrivateDataLength = Event->param.private_data_len;
        }
        _Count(cn, G7NDK_COUNTER_CONNECT);
        G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_ESTABLISHED);
        return 0;
    }
    case RDMA_CM_EVENT_DISCONNECTED: {
        // Cleared on entry and set again on each way out, so the close cannot free the connector
        // while this handler is using it.
        KeClearEvent(&cn->DisconnectProcessed);
        // Once a close has begun, the connection's resources are left to it, and the consumer's
        // disconnect callback is not called.
        if (InterlockedCompareExchangePointer((PVOID volatile*)&cn->CloseCompletion, NULL, NULL) != NULL) {
            KeSetEvent(&cn->DisconnectProcessed, 0, FALSE);
            return 0;
        }
        // A local disconnect that has read the id keeps it for the close to destroy;
        // otherwise the connection manager destroys it on this handler's result.
        BOOLEAN local;
        {
            KIRQL old;
            KeAcquireSpinLock(&nic->NdkLock, &old);
            local = InterlockedCompareExchange(&cn->LocalDisconnect, 0, 0) != 0;
            // Unlisting and taking the id happen in one hold of the lock, so a local disconnect, a
            // rejection or G7Ndk_ListConnector sees the connection either whole or already over.
            if (!local) {
                RemoveEntryList(&cn->Listed.Link);
                InitializeListHead(&cn->Listed.Link);
                InterlockedExchangePointer((PVOID volatile*)&cn->Id, NULL);
            }
            KeReleaseSpinLock(&nic->NdkLock, old);
        }
        // For a disconnect this side asked for, the consumer is told through its request's
        // completion, not the callback. The queue pair and address entry stay held until the
        // close.
        if (local) {
            G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_DISCONNECTED);
            KeSetEvent(&cn->DisconnectProcessed, 0, FALSE);
            return 0;
        }
        // Set ahead of the callback, so that an NdkCompleteConnect from here on reports the
        // connection as gone. Waiters already asleep are woken only after the callback has
        // returned.
        InterlockedExchange(&cn->State, G7NDK_CN_DISCONNECTED);
        G7Ndk_UncountActive(cn);
        _CnReleaseQp(cn);
        _CnReleaseClip(cn);
        // Taken out by exchange, so the callback can run only once for each registration. It is
        // NULL when the consumer has not registered one yet.
        auto* callback = (NDK_FN_DISCONNECT_EVENT_CALLBACK*)InterlockedExchangePointer(
            (PVOID volatile*)&cn->DisconnectEvent, NULL);
        if (callback != NULL) callback(cn->DisconnectContext);
        G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_DISCONNECTED);
        KeSetEvent(&cn->DisconnectProcessed, 0, FALSE);
        // Any value but 0 makes the connection manager destroy the id. The connector gave up its
        // pointer above, so no other path destroys it too.
        return -102;
    }
    case RDMA_CM_EVENT_DEVICE_REMOVAL:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nicxx] cma detected device removal!!!!");
        // The id stays with the connector; this only moves the state and wakes a waiting connect,
        // which then fails. On an established connection the close does the rest.
        G7Ndk_CnSetStateAndWake(cn, G7NDK_CN_DEVICE_GONE);
        return 0;
    default: return 0;
    }
}

// --- Creation and the dispatch record.

NTSTATUS NdkCreateConnector(NDK_ADAPTER* Adapter, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext,
                            NDK_CONNECTOR** Connector)
{
    // Creation finishes before the call returns, so the completion is never called and the result
    // is the return value alone.
    UNREFERENCED_PARAMETER(Completion);
    UNREFERENCED_PARAMETER(RequestContext);
    G7NDK_CONNECTOR_CTX* cn = NULL;
    const NTSTATUS s = G7Ndk_CreateConnector((G7NDK_ADAPTER*)Adapter, &cn);
    *Connector = s == STATUS_SUCCESS ? &cn->Header : NULL;
    return s;
}

// The slots are filled by position, so the order must follow the dispatch type's declaration; two
// slots with the same signature could be swapped without a compile error.
void G7Ndk_FillConnectorDispatch(NDK_CONNECTOR_DISPATCH* Dispatch)
{
    *Dispatch = NDK_CONNECTOR_DISPATCH{_CnClose,           NdkQueryExtensionInterface,
                                       NdkConnect,         NdkConnectWithSharedEndpoint,
                                       NdkCompleteConnect, NdkAccept,
                                       NdkReject,          NdkGetConnectionData,
                                       NdkGetLocalAddress, NdkGetPeerAddress,
                                       NdkDisconnect};
}
