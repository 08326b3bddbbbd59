// Sends, receives and completion processing: a consumer's send of an MDL chain, the
// submit queue through which one thread at a time posts the endpoint's work requests,
// the ring of pre-posted receive buffers and the two CQ notification routines.
#include "ndksock_internal.h"

namespace {

// Statistics only: relaxed, so that completions on several processors count without a
// lock or a fence.
void NdkSockCount(volatile LONG64* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }
// The same for a counter only the endpoint lock's holder changes: a plain increment,
// stored whole for the readers that look without the lock.
void NdkSockCountLocked(volatile LONG64* counter)
{
    __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
}

ULONG NdkSockKindIndex(ULONG kind) { return kind < NDKSOCK_REQUEST_KINDS ? kind : 0; }

void NdkSockCompleteOperation(NdkSockOperation* op)
{
    NdkSocket* s = op->Endpoint;
    const NTSTATUS status = ReadAcquire(&op->Status);
    if (!NT_SUCCESS(status)) NdkSockDisconnect(s, FALSE);
    {
        KLOCK_QUEUE_HANDLE lh;
        KeAcquireInStackQueuedSpinLock(&s->OperationLock, &lh);
        RemoveEntryList(&op->Link);
        KeReleaseInStackQueuedSpinLock(&lh);
    }
    NDKSOCK_COMPLETION* completion = op->Completion;
    PVOID context = op->Context;
    NdkSockFreeOperation(op);
    completion(status, context);
}

// Every send request's completion routine.
void NdkSockRequestDone(NTSTATUS Status, PVOID Context)
{
    auto* op = static_cast<NdkSockOperation*>(Context);
    if (!NT_SUCCESS(Status)) {
        // The first failure stays, unless it was a cancellation and a real cause follows.
        LONG seen = ReadAcquire(&op->Status);
        while (NT_SUCCESS(seen) || seen == STATUS_CANCELLED) {
            if (seen == Status) break;
            const LONG was = InterlockedCompareExchange(&op->Status, Status, seen);
            if (was == seen) break;
            seen = was;
        }
    }
    // The last request's count needs no interlock: with one left, no other completion
    // holds a share of the operation to race this one. The acquire pairs with the earlier
    // completions' decrements, so their status is seen.
    if (ReadAcquire(&op->Outstanding) == 1 || InterlockedDecrement(&op->Outstanding) == 0)
        NdkSockCompleteOperation(op);
}

// Completes one request through its routine; nothing of it is read afterwards (the
// routine may free it).
void NdkSockCompleteRequest(NdkSocket* s, NdkSockRequest* r, NTSTATUS status)
{
    NdkSockCount(&s->Completed[NdkSockKindIndex(r->Kind)]);
    const UCHAR counted = r->Counted;
    r->Completion(status, r->CompletionContext);
    if (counted) ExReleaseRundownProtection(&s->SendRundown);
}

void NdkSockFailList(NdkSocket* s, PLIST_ENTRY list, NTSTATUS status)
{
    while (!IsListEmpty(list)) {
        auto* r = CONTAINING_RECORD(RemoveHeadList(list), NdkSockRequest, Link);
        NdkSockCompleteRequest(s, r, status);
    }
}

// Moves every entry of `from` to the empty list `to`, in order, relinking only the ends.
void NdkSockMoveList(PLIST_ENTRY to, PLIST_ENTRY from)
{
    if (!IsListEmpty(to)) {
        while (!IsListEmpty(from)) InsertTailList(to, RemoveHeadList(from));
        return;
    }
    if (IsListEmpty(from)) return;
    to->Flink = from->Flink;
    to->Blink = from->Blink;
    to->Flink->Blink = to;
    to->Blink->Flink = to;
    InitializeListHead(from);
}

NdkSockRecvBuffer* NdkSockAllocRecvBuffer(NdkSocket* s, NTSTATUS* status)
{
    const ULONG size = s->ReceiveBufferSize;
    auto* b = static_cast<NdkSockRecvBuffer*>(NdkSockAlloc(sizeof(NdkSockRecvBuffer) + size, NDKSOCK_TAG_RECV_BUFFER));
    if (b == nullptr) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    b->Bytes = size;
    PMDL mdl = IoAllocateMdl(NdkSockRecvBufferData(b), size, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        NdkSockFreeRecvBuffer(b);
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    MmBuildMdlForNonPagedPool(mdl);
    *status = NdkSockMapBuffer(s->Adapter->NdkAdapter, nullptr, mdl, size, &b->Mapping);
    NdkSockSgeList* list = nullptr;
    if (NT_SUCCESS(*status))
        *status = NdkSockBuildSgeLists(nullptr, b->Mapping, s->PrivilegedToken, 1, s->ReceiveSgeLimit, size, &list);
    if (NT_SUCCESS(*status)) {
        b->Sges = static_cast<NDK_SGE*>(NdkSockAlloc((SIZE_T)list->SgeCount * sizeof(NDK_SGE) + 1, NDKSOCK_TAG_RECV_SGES));
        if (b->Sges == nullptr) {
            *status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(b->Sges, list->Sges, list->SgeCount * sizeof(NDK_SGE));
            b->SgeCount = list->SgeCount;
        }
    }
    NdkSockFreeSgeListChain(list);
    IoFreeMdl(mdl);
    if (!NT_SUCCESS(*status)) {
        NdkSockFreeRecvBuffer(b);
        return nullptr;
    }
    return b;
}

NTSTATUS NdkSockPostReceive(NdkSocket* s, NdkSockRecvBuffer* b)
{
    return s->Qp->Dispatch->NdkReceive(s->Qp, b, b->Sges, b->SgeCount);
}

// Hands one drained receive to the consumer.
void NdkSockDeliver(NdkSocket* s, NdkSockRecvBuffer* b, UCHAR invalidated, ULONG token)
{
    if (s->OnReceive != nullptr && NdkSockGetState(s) == NdkSockConnected)
        s->OnReceive(s->Context, NdkSockRecvBufferData(b), b->Bytes, invalidated, token);
}

// Drains the receive CQ; the buffers of every result end on `drained`. Returns FALSE when
// a result failed (the endpoint is then disconnecting and nothing more was delivered).
template <typename Result>
BOOLEAN NdkSockDrainRecv(NdkSocket* s, BOOLEAN stop, PSINGLE_LIST_ENTRY drained)
{
    auto* results = static_cast<Result*>(s->ReceiveResults);
    BOOLEAN ok = TRUE;
    for (;;) {
        ULONG n;
        if constexpr (sizeof(Result) == sizeof(NDK_RESULT_EX))
            n = s->ReceiveCq->Dispatch->NdkGetCqResultsEx(s->ReceiveCq, results, s->ReceiveBufferCount);
        else
            n = s->ReceiveCq->Dispatch->NdkGetCqResults(s->ReceiveCq, results, s->ReceiveBufferCount);
        if (n == 0) break;
        for (ULONG i = 0; i < n; i++) {
            auto* b = static_cast<NdkSockRecvBuffer*>(results[i].RequestContext);
            b->Bytes = results[i].BytesTransferred;
            PushEntryList(drained, &b->Link);
            if (!NT_SUCCESS(results[i].Status)) {
                if (ok) NdkSockDisconnect(s, FALSE);
                ok = FALSE;
                stop = TRUE;
            }
            if (stop) continue;
            UCHAR invalidated = 0;
            ULONG token = 0;
            if constexpr (sizeof(Result) == sizeof(NDK_RESULT_EX)) {
                if (results[i].Type == NDK_OP_TYPE_RECEIVE_AND_INVALIDATE) {
                    invalidated = 1;
                    token = (ULONG)results[i].TypeSpecificCompletionOutput;
                }
            }
            NdkSockDeliver(s, b, invalidated, token);
        }
    }
    return ok;
}

}  // namespace

PUCHAR NdkSockRecvBufferData(NdkSockRecvBuffer* Buffer) { return reinterpret_cast<PUCHAR>(Buffer + 1); }

void NdkSockFreeRecvBuffer(NdkSockRecvBuffer* Buffer)
{
    if (Buffer == nullptr) return;
    NdkSockUnmapBuffer(Buffer->Mapping);
    NdkSockFreePool(Buffer->Sges);
    NdkSockFreePool(Buffer);
}

NdkSockRequest* NdkSockAllocRequest(NdkSocket* Endpoint)
{
    BOOLEAN cached;
    auto* r = static_cast<NdkSockRequest*>(NdkSockCacheTake(&Endpoint->Caches, &NdkSockCaches::Requests,
                                                            sizeof(NdkSockRequest), NDKSOCK_TAG_REQUEST, &cached));
    if (r != nullptr) {
        NdkSockZeroRecord(r);
        r->SgesInline = cached;  // a cached block has room for SgeCapacity SGEs
    }
    return r;
}

// A send request's private copy of its SGEs: inside its cached block when they fit.
NDK_SGE* NdkSockRequestSges(NdkSocket* Endpoint, NdkSockRequest* Request, USHORT Count)
{
    if (Request->SgesInline && Count <= Endpoint->Caches.SgeCapacity)
        return static_cast<NDK_SGE*>(NdkSockInlineArray(Request));
    return static_cast<NDK_SGE*>(NdkSockAlloc(Count * sizeof(NDK_SGE), NDKSOCK_TAG_SGE_COPY));
}

void NdkSockFreeRequest(NdkSocket* Endpoint, NdkSockRequest* Request)
{
    if (Request == nullptr) return;
    NDK_SGE* sges = nullptr;
    if (Request->Kind == NdkSockRequestSend)
        sges = Request->Send.Sges;
    else if (Request->Kind == NdkSockRequestRead || Request->Kind == NdkSockRequestWrite)
        sges = Request->ReadWrite.Sges;
    if (sges != nullptr && sges != NdkSockInlineArray(Request)) NdkSockFreePool(sges);
    NdkSockCacheGive(&Endpoint->Caches, &NdkSockCaches::Requests, Request, Request->SgesInline);
}

void NdkSockFreeOperation(NdkSockOperation* Operation)
{
    NdkSocket* s = Operation->Endpoint;
    NdkSockRequest* r = Operation->Requests;
    while (r != nullptr) {
        NdkSockRequest* next = r->Next;
        NdkSockFreeRequest(s, r);
        r = next;
    }
    NdkSockUnmapMdlChain(Operation->Mappings);
    NdkSockCacheGive(&s->Caches, &NdkSockCaches::Operations, Operation, s->Caches.Ready);
}

NTSTATUS NdkSockPostOperation(NdkSocket* Endpoint, NdkSockRequest* Request, ULONG Flags)
{
    NDK_QP* qp = Endpoint->Qp;
    NdkSockRequest* r = Request;
    switch (r->Kind) {
    case NdkSockRequestSend:
        if (r->Send.SendAndInvalidate)
            return qp->Dispatch->NdkSendAndInvalidate(qp, r, r->Send.Sges, r->Send.SgeCount, Flags,
                                                      r->Send.InvalidateToken);
        return qp->Dispatch->NdkSend(qp, r, r->Send.Sges, r->Send.SgeCount, Flags);
    case NdkSockRequestRead:
        return qp->Dispatch->NdkRead(qp, r, r->ReadWrite.Sges, r->ReadWrite.SgeCount, r->ReadWrite.RemoteAddress,
                                     r->ReadWrite.RemoteToken, Flags);
    case NdkSockRequestWrite:
        return qp->Dispatch->NdkWrite(qp, r, r->ReadWrite.Sges, r->ReadWrite.SgeCount, r->ReadWrite.RemoteAddress,
                                      r->ReadWrite.RemoteToken, Flags);
    case NdkSockRequestFastRegister:
        return qp->Dispatch->NdkFastRegister(
            qp, r, r->FastRegister.Mr, r->FastRegister.PageCount, r->FastRegister.Pages, 0,
            (SIZE_T)r->FastRegister.Length, reinterpret_cast<const VOID*>(r->FastRegister.BaseAddress),
            Flags | NDK_OP_FLAG_ALLOW_LOCAL_WRITE | r->FastRegister.Access);
    case NdkSockRequestInvalidate:
        return qp->Dispatch->NdkInvalidate(qp, r, NdkSockHeader(r->Invalidate.Mr), Flags);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

namespace {

void NdkSockSubmitHeld(NdkSocket* s, NdkSockRequest* Chain);

}  // namespace

void NdkSockSubmit(NdkSocket* Endpoint, NdkSockRequest* Chain)
{
    NdkSocket* s = Endpoint;
    // The submit's own hold on the endpoint: its last post may complete at once elsewhere
    // (a flushed QP) and let the close go on, while the submit still takes the lock,
    // clears the posting mark and may start a disconnect. The close waits for this too.
    if (!ExAcquireRundownProtection(&s->SendRundown)) {
        for (NdkSockRequest* r = Chain; r != nullptr;) {
            NdkSockRequest* next = r->Next;
            r->Counted = 0;
            NdkSockCompleteRequest(s, r, STATUS_CONNECTION_DISCONNECTED);
            r = next;
        }
        return;
    }
    NdkSockSubmitHeld(s, Chain);
    ExReleaseRundownProtection(&s->SendRundown);
}

namespace {

void NdkSockSubmitHeld(NdkSocket* s, NdkSockRequest* Chain)
{
    const BOOLEAN deferred = (s->Adapter->Flags & NDKSOCK_ADAPTER_DEFERRED_POSTING) != 0;
    BOOLEAN refuse = NdkSockGetState(s) != NdkSockConnected;
    for (NdkSockRequest* r = Chain; r != nullptr && !refuse; r = r->Next) {
        r->Counted = ExAcquireRundownProtection(&s->SendRundown) ? 1 : 0;
        refuse = !r->Counted;
    }
    if (refuse) {
        for (NdkSockRequest* r = Chain; r != nullptr;) {
            NdkSockRequest* next = r->Next;
            NdkSockCompleteRequest(s, r, STATUS_CONNECTION_DISCONNECTED);
            r = next;
        }
        return;
    }
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
    for (NdkSockRequest* r = Chain; r != nullptr; r = r->Next) {
        InsertTailList(&s->SubmitQueue, &r->Link);
        NdkSockCountLocked(&s->Submitted[NdkSockKindIndex(r->Kind)]);
    }
    if (s->Posting) {
        KeReleaseInStackQueuedSpinLock(&lh);
        return;
    }
    s->Posting = 1;
    LIST_ENTRY local;
    InitializeListHead(&local);
    ULONG inRow = 0;
    for (;;) {
        if (IsListEmpty(&s->SubmitQueue)) break;
        NdkSockMoveList(&local, &s->SubmitQueue);
        KeReleaseInStackQueuedSpinLock(&lh);
        while (!IsListEmpty(&local)) {
            // Off the list before the post: its completion may free it at once.
            auto* r = CONTAINING_RECORD(RemoveHeadList(&local), NdkSockRequest, Link);
            ULONG flags = 0;
            if (deferred && inRow < NDKSOCK_DEFER_RUN && !IsListEmpty(&local)) {
                flags = NDK_OP_FLAG_DEFER;
                inRow++;
            } else {
                inRow = 0;
            }
            const NTSTATUS status = NdkSockPostOperation(s, r, flags);
            if (NT_SUCCESS(status)) continue;
            NdkSockCompleteRequest(s, r, status);
            NdkSockFailList(s, &local, STATUS_CONNECTION_DISCONNECTED);
            KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
            s->Posting = 0;
            NdkSockMoveList(&local, &s->SubmitQueue);
            KeReleaseInStackQueuedSpinLock(&lh);
            NdkSockFailList(s, &local, STATUS_CONNECTION_DISCONNECTED);
            NdkSockDisconnect(s, FALSE);
            return;
        }
        KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
    }
    s->Posting = 0;
    KeReleaseInStackQueuedSpinLock(&lh);
}

}  // namespace

NTSTATUS NdkSockSend(NdkSocket* Endpoint, PMDL Mdl, ULONG Length, UCHAR SendAndInvalidate, ULONG Token,
                     PVOID CompletionContext, NDKSOCK_COMPLETION* Completion)
{
    NdkSocket* s = Endpoint;
    NTSTATUS status = NdkSockCheckConnected(s);
    if (!NT_SUCCESS(status)) return status;
    // Nothing to map and no request to carry it: the consumers always send a header.
    if (Length == 0 || Mdl == nullptr) return STATUS_INVALID_PARAMETER;
    BOOLEAN cached;
    auto* op = static_cast<NdkSockOperation*>(NdkSockCacheTake(&s->Caches, &NdkSockCaches::Operations,
                                                                sizeof(NdkSockOperation), NDKSOCK_TAG_OPERATION, &cached));
    if (op == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NdkSockZeroRecord(op);
    op->Kind = NdkSockRequestSend;
    op->Completion = Completion;
    op->Context = CompletionContext;
    op->Endpoint = s;

    // A cached operation block has room for its first buffer's mapping.
    status = NdkSockMapMdlChain(s->Adapter->NdkAdapter, &s->Caches, Mdl, Length, &op->Mappings,
                                cached ? NdkSockInlineArray(op) : nullptr);
    op->Length = Length;
    NdkSockRequest** tail = &op->Requests;
    // The first request is made before the lists: its SGE copy has room for a whole list
    // (the caches size it by the send SGE limit), so the first list is built in place and
    // a single-request send takes no list block and copies nothing.
    NdkSockRequest* first = nullptr;
    NdkSockSgeList inPlace = {};
    if (NT_SUCCESS(status)) {
        first = NdkSockAllocRequest(s);
        if (first == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            first->Kind = NdkSockRequestSend;
            *tail = first;
            tail = &first->Next;
            if (first->SgesInline && s->SendSgeLimit <= s->Caches.SgeCapacity) {
                inPlace.Sges = static_cast<NDK_SGE*>(NdkSockInlineArray(first));
                inPlace.Capacity = (USHORT)s->Caches.SgeCapacity;
                inPlace.Borrowed = 1;
            }
        }
    }
    NdkSockSgeList* lists = nullptr;
    if (NT_SUCCESS(status))
        status = NdkSockBuildSgeLists(&s->Caches, op->Mappings, s->PrivilegedToken, 0, s->SendSgeLimit,
                                      s->SendRequestByteLimit, &lists, inPlace.Borrowed ? &inPlace : nullptr);
    LONG count = 0;
    for (NdkSockSgeList* l = lists; NT_SUCCESS(status) && l != nullptr; l = l->Next) {
        NdkSockRequest* r = first;
        first = nullptr;
        if (r == nullptr) {
            r = NdkSockAllocRequest(s);
            if (r == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            r->Kind = NdkSockRequestSend;
            *tail = r;
            tail = &r->Next;
        }
        const SIZE_T bytes = l->SgeCount * sizeof(NDK_SGE);
        if (l == &inPlace) {
            r->Send.Sges = l->Sges;  // built in the request's own copy
        } else {
            r->Send.Sges = NdkSockRequestSges(s, r, l->SgeCount);
            if (r->Send.Sges == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            RtlCopyMemory(r->Send.Sges, l->Sges, bytes);
        }
        r->Send.SgeCount = l->SgeCount;
        r->Send.Bytes = l->Bytes;
        r->Send.SendAndInvalidate = SendAndInvalidate;
        r->Send.InvalidateToken = Token;
        r->Completion = NdkSockRequestDone;
        r->CompletionContext = op;
        count++;
    }
    NdkSockFreeSgeListChain(lists);
    if (!NT_SUCCESS(status)) {
        NdkSockFreeOperation(op);
        return status;
    }
    op->Outstanding = count;
    {
        KLOCK_QUEUE_HANDLE lh;
        KeAcquireInStackQueuedSpinLock(&s->OperationLock, &lh);
        InsertTailList(&s->InFlight, &op->Link);
        KeReleaseInStackQueuedSpinLock(&lh);
    }
    NdkSockSubmit(s, op->Requests);
    return STATUS_PENDING;
}

void NdkSockArmCq(NDK_CQ* Cq, ULONG Trigger) { Cq->Dispatch->NdkArmCq(Cq, Trigger); }

NTSTATUS NdkSockPostInitialReceives(NdkSocket* Endpoint)
{
    NdkSocket* s = Endpoint;
    const BOOLEAN extended = (s->Adapter->Flags & NDKSOCK_ADAPTER_EXTENDED_RESULTS) != 0;
    const SIZE_T entry = extended ? sizeof(NDK_RESULT_EX) : sizeof(NDK_RESULT);
    s->ReceiveResults = NdkSockAlloc(s->ReceiveBufferCount * entry + 1, NDKSOCK_TAG_RECEIVE_RESULTS);
    if (s->ReceiveResults == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < s->ReceiveBufferCount; i++) {
        NTSTATUS status;
        NdkSockRecvBuffer* b = NdkSockAllocRecvBuffer(s, &status);
        if (b == nullptr) return status;
        if (!ExAcquireRundownProtection(&s->ReceiveRundown)) {
            NdkSockFreeRecvBuffer(b);
            return STATUS_CONNECTION_DISCONNECTED;
        }
        status = NdkSockPostReceive(s, b);
        if (!NT_SUCCESS(status)) {
            NdkSockFreeRecvBuffer(b);
            ExReleaseRundownProtection(&s->ReceiveRundown);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

namespace {

// One pass over the receive CQ: drains it, reposts what it drained (or frees it once the
// endpoint closes or a repost failed). Returns the number of results it found.
template <typename Result>
ULONG NdkSockReceivePass(NdkSocket* s, BOOLEAN held, BOOLEAN* repost)
{
    SINGLE_LIST_ENTRY drained = {nullptr};
    const BOOLEAN ok = NdkSockDrainRecv<Result>(s, !held, &drained);
    if (!ok) *repost = FALSE;
    ULONG found = 0;
    for (PSINGLE_LIST_ENTRY e = PopEntryList(&drained); e != nullptr; e = PopEntryList(&drained)) {
        found++;
        auto* b = CONTAINING_RECORD(e, NdkSockRecvBuffer, Link);
        if (*repost) {
            b->Bytes = s->ReceiveBufferSize;
            if (NT_SUCCESS(NdkSockPostReceive(s, b))) continue;
            *repost = FALSE;
            NdkSockDisconnect(s, FALSE);
        }
        NdkSockFreeRecvBuffer(b);
        ExReleaseRundownProtection(&s->ReceiveRundown);
    }
    return found;
}

// Drains, arms, and polls once more: a provider whose arm fires only for completions made
// after it gives no notification for one that came between the last poll and the arm.
// Without Arm it only drains.
template <typename Result>
void NdkSockReceiveRound(NdkSocket* s, BOOLEAN arm)
{
    const BOOLEAN held = ExAcquireRundownProtection(&s->CallRundown);
    BOOLEAN repost = held;
    NdkSockReceivePass<Result>(s, held, &repost);
    if (arm) {
        do {
            NdkSockArmCq(s->ReceiveCq, NDK_CQ_NOTIFY_ANY);
        } while (NdkSockReceivePass<Result>(s, held, &repost) != 0);
    }
    if (held) ExReleaseRundownProtection(&s->CallRundown);
}

void NdkSockReceiveRounds(NdkSocket* s, BOOLEAN arm)
{
    // The arm in a round can fire while the round still polls; that notification leaves its
    // turn to the running one, so the drains never overlap and data keeps its order. Its
    // arm goes with it: a notification consumed the CQ's arm, and a round that only drains
    // (a poll of the completions) would otherwise leave the CQ unarmed for good. Owed
    // before the turn is asked for, so the running round's next pass sees it.
    if (arm) InterlockedExchange(&s->ReceiveArmOwed, 1);
    if (InterlockedIncrement(&s->ReceiveNotifyRuns) != 1) return;
    const BOOLEAN extended = (s->Adapter->Flags & NDKSOCK_ADAPTER_EXTENDED_RESULTS) != 0;
    do {
        const BOOLEAN armNow = InterlockedExchange(&s->ReceiveArmOwed, 0) != 0;
        if (extended)
            NdkSockReceiveRound<NDK_RESULT_EX>(s, armNow);
        else
            NdkSockReceiveRound<NDK_RESULT>(s, armNow);
    } while (InterlockedDecrement(&s->ReceiveNotifyRuns) != 0);
}

// As on the receive side: one round at a time, each draining, arming and polling again.
void NdkSockSendRounds(NdkSocket* s, BOOLEAN arm)
{
    if (arm) InterlockedExchange(&s->SendArmOwed, 1);
    if (InterlockedIncrement(&s->SendNotifyRuns) != 1) return;
    do {
        const BOOLEAN armNow = InterlockedExchange(&s->SendArmOwed, 0) != 0;
        NdkSockDrainSendCq(s, s->SendResults, NDKSOCK_SEND_RESULTS);
        if (!armNow) continue;
        do {
            NdkSockArmCq(s->SendCq, NDK_CQ_NOTIFY_ANY);
        } while (NdkSockDrainSendCq(s, s->SendResults, NDKSOCK_SEND_RESULTS) != 0);
    } while (InterlockedDecrement(&s->SendNotifyRuns) != 0);
}

}  // namespace

void NdkSockRecvCqNotify(PVOID Context, NTSTATUS Status)
{
    UNREFERENCED_PARAMETER(Status);
    NdkSockReceiveRounds(static_cast<NdkSocket*>(Context), TRUE);
}

void NdkSockPoll(NdkSocket* Endpoint)
{
    NdkSockReceiveRounds(Endpoint, TRUE);
    NdkSockSendRounds(Endpoint, TRUE);
}

void NdkSockTakeCompletions(NdkSocket* Endpoint)
{
    NdkSockReceiveRounds(Endpoint, FALSE);
    NdkSockSendRounds(Endpoint, FALSE);
}

ULONG NdkSockDrainSendCq(NdkSocket* Endpoint, NDK_RESULT* Results, ULONG Capacity)
{
    NdkSocket* s = Endpoint;
    BOOLEAN failed = FALSE;
    ULONG found = 0;
    for (;;) {
        const ULONG n = s->SendCq->Dispatch->NdkGetCqResults(s->SendCq, Results, Capacity);
        if (n == 0) break;
        found += n;
        for (ULONG i = 0; i < n; i++) {
            auto* r = static_cast<NdkSockRequest*>(Results[i].RequestContext);
            const NTSTATUS status = Results[i].Status;
            NdkSockCompleteRequest(s, r, status);
            if (!NT_SUCCESS(status) && !failed) {
                failed = TRUE;
                NdkSockDisconnect(s, FALSE);
            }
        }
    }
    return found;
}

void NdkSockSendCqNotify(PVOID Context, NTSTATUS Status)
{
    UNREFERENCED_PARAMETER(Status);
    NdkSockSendRounds(static_cast<NdkSocket*>(Context), TRUE);
}
