// NDK queue pairs: creation over an RC ib_qp, the posting operations (one work request
// built on the stack and handed to the device's post operation), flush and close.
#include <ndkpi.h>

#include "iwarp/qp_state.h"
#include "nic/adapter.h"
#include "nic/trace_log.h"
#include "rdma/device.h"
#include "rdma/ndk_objects.h"

namespace {

// Implements NDK queue pairs on top of the ib_qp verbs. Creation, flush and close hand their verbs
// calls to NDIS work items, and creation and close return STATUS_PENDING and report through a
// completion callback. The posting calls run in the caller's context: _FillWr builds the common
// part of a send request, the caller adds the fields of its opcode, and _PostSend gives it to the
// device. A queue pair counts as a child of its two CQs and its PD from creation until _QpFree.
// FlushLock, FlushPending, FlushAgain and FlushDone keep flushes from overlapping and hold back a
// close until the last one is over.
constexpr ULONG kPageShift = 12;

NicCtx* _NicOf(G7NDK_QP_CTX* Qp) { return Qp->Pd->Adapter->Nic; }
ULONG _Nic(G7NDK_QP_CTX* Qp) { return G7Nic_AdapterNumber(_NicOf(Qp)); }

// Shared end of a record, for a failed creation and for a close. The parents are copied to locals
// first because the record is gone after G7Ndk_Free, and their child counts drop last, when
// nothing of the queue pair refers to them any more.
void _QpFree(G7NDK_QP_CTX* Qp)
{
    G7NDK_CQ_CTX* rcq = Qp->ReceiveCq;
    G7NDK_CQ_CTX* icq = Qp->InitiatorCq;
    G7NDK_PD_CTX* pd = Qp->Pd;
    NdisFreeIoWorkItem(Qp->WorkItem);
    NdisFreeIoWorkItem(Qp->FlushItem);
    G7Ndk_Free(Qp);
    G7Ndk_DropChild(&rcq->Children);
    G7Ndk_DropChild(&icq->Children);
    G7Ndk_DropChild(&pd->Children);
}

void _QpHandleCreate(PVOID Context, NDIS_HANDLE WorkItem)
{
    auto* qp = (G7NDK_QP_CTX*)Context;
    // The creation item serves a single run and is not kept in the record, so it is freed here;
    // WorkItem and FlushItem stay for close and flush.
    NdisFreeIoWorkItem(WorkItem);
    NTSTATUS status = STATUS_SUCCESS;
    ib_qp* ibqp = ib_create_qp(qp->Pd->Pd, &qp->InitAttr);
    // Both NULL and an encoded error pointer mean failure. The consumer sees one status for
    // either; the trace keeps the original value.
    if (IS_ERR_OR_NULL(ibqp)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "[nic%u]  ib_create_qp failed %p", _Nic(qp), (PVOID)ibqp);
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        qp->Qp = ibqp;
    }
    // The free routine goes along with the status, so what happens to the record on failure is
    // decided in G7Ndk_CompleteCreate. The record must not be touched after this call.
    G7Ndk_CompleteCreate((NDK_OBJECT_HEADER*)&qp->Header, qp->CreateCompletion, qp->CreateContext, status,
                         [](PVOID Record) { _QpFree((G7NDK_QP_CTX*)Record); });
}

// Flushes by moving the queue pair to the error state, which makes outstanding requests complete
// as flushed. The lock is held only around the flags, not across the state change, so NdkFlush can
// record another request meanwhile. Example: flushes A and B arrive before the run and share it,
// as FlushAgain is cleared at the start; flush C arrives during the state change, sets FlushAgain
// again and causes a second run.
void _QpHandleFlush(PVOID Context, NDIS_HANDLE WorkItem)
{
    UNREFERENCED_PARAMETER(WorkItem);
    auto* qp = (G7NDK_QP_CTX*)Context;
    KIRQL old;
    KeAcquireSpinLock(&qp->FlushLock, &old);
    qp->FlushAgain = FALSE;  // a flush asked before this point is this one
    KeReleaseSpinLock(&qp->FlushLock, old);
    ib_qp_attr attr;
    RtlZeroMemory(&attr, sizeof(attr));
    attr.qp_state = IB_QPS_ERR;
    const int r = xriw_ib_modify_qp(qp->Qp, &attr, IB_QP_STATE, NULL);
    // A refused state change is traced and the flush still counts as finished; otherwise FlushDone
    // would stay clear and a close would wait forever.
    if (r != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "[nic%u]  xriw_ib_modify_qp(XRIW_QP_STATE_ERROR) failed %d",
                 _Nic(qp), r);
    KeAcquireSpinLock(&qp->FlushLock, &old);
    // A flush asked while this one ran goes round once more, queued behind what waits.
    const BOOLEAN again = qp->FlushAgain;
    // On this path FlushPending stays TRUE and FlushDone stays clear, so a waiting close keeps
    // waiting through the extra run.
    if (again) {
        NdisQueueIoWorkItem(qp->FlushItem, _QpHandleFlush, qp);
    } else {
        qp->FlushPending = FALSE;
        KeSetEvent(&qp->FlushDone, 0, FALSE);
    }
    KeReleaseSpinLock(&qp->FlushLock, old);
}

// Runs the close in the order its dependencies demand: children first, then any flush, because
// both may still use the ib_qp, then the destruction, and the record last.
void _QpHandleClose(PVOID Context, NDIS_HANDLE WorkItem)
{
    UNREFERENCED_PARAMETER(WorkItem);
    auto* qp = (G7NDK_QP_CTX*)Context;
    G7Ndk_WaitForChildren(&qp->Children);
    KeWaitForSingleObject(&qp->FlushDone, Executive, KernelMode, FALSE, NULL);
    // The last flush sets the event under the lock: once the lock is free again it has
    // left the record.
    KIRQL old;
    KeAcquireSpinLock(&qp->FlushLock, &old);
    KeReleaseSpinLock(&qp->FlushLock, old);
    if (ib_destroy_qp(qp->Qp) != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, " ib_destroy_qp() failed");
    // The callback and its context are read from the record, so the record can be freed only after
    // this call. The completion takes no status and is called even when the destruction failed.
    qp->CloseCompletion(qp->CloseContext);
    _QpFree(qp);
}

// Adds up the payload for the traffic counters: entries of 4096, 4096 and 512 bytes give 8704.
// With NumSge 0 the list is not read and the result is 0.
ULONG _SgeBytes(const NDK_SGE* Sge, ULONG NumSge)
{
    ULONG bytes = 0;
    for (ULONG i = 0; i < NumSge; i++) bytes += Sge[i].Length;
    return bytes;
}

// A full queue is the consumer's to wait out; any other refusal ends the connection's use.
NTSTATUS _PostStatus(int Error) { return Error == -12 ? STATUS_INSUFFICIENT_RESOURCES : STATUS_CONNECTION_INVALID; }

// Posts one request. Wr lives on the stack of the calling operation, so it is valid only until
// that operation returns. The bad-request pointer is required by the interface but carries no news
// here, since there is just one request in the chain.
NTSTATUS _PostSend(G7NDK_QP_CTX* Qp, ib_send_wr* Wr, const char* What)
{
    ib_send_wr* bad = NULL;
    const int r = Qp->Qp->device->post_send(Qp->Qp, Wr, &bad);
    if (r != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "[nic:%u]  ib_post_send(%s) failed %d", _Nic(Qp), What, r);
        // An error of -12 becomes STATUS_INSUFFICIENT_RESOURCES, and another one such as -22
        // becomes STATUS_CONNECTION_INVALID.
        return _PostStatus(r);
    }
    return STATUS_SUCCESS;
}

// Sets the fields common to the send-queue operations. It clears the whole request first, so
// callers must write remote addresses, keys and other opcode fields after this call, not before.
void _FillWr(ib_send_wr* Wr, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG Opcode, ULONG Flags)
{
    // The consumer's scatter list is handed on by a cast instead of being converted, which works
    // only while both entry types have the same layout.
    static_assert(sizeof(NDK_SGE) == sizeof(ib_sge) && offsetof(NDK_SGE, Length) == offsetof(ib_sge, length) &&
                  offsetof(NDK_SGE, MemoryRegionToken) == offsetof(ib_sge, lkey));
    RtlZeroMemory(Wr, sizeof(*Wr));
    // The consumer's context travels as the request id, which ties a later completion back to this
    // request.
    Wr->wr_id = (ULONG64)RequestContext;
    Wr->sg_list = (ib_sge*)Sge;
    Wr->num_sge = (int)NumSge;
    Wr->opcode = Opcode;
    Wr->send_flags = G7Ndk_SendFlags(Opcode, Flags);
}

}  // namespace

// Translates NDK flags into verbs send flags for one opcode and drops those that do not apply to
// it. For example, NDK_OP_FLAG_SILENT_SUCCESS with NDK_OP_FLAG_INLINE yields only IB_SEND_INLINE
// for IB_WR_RDMA_WRITE, and 0 for IB_WR_RDMA_READ.
ULONG G7Ndk_SendFlags(ULONG Opcode, ULONG NdkFlags)
{
    // The two interfaces have opposite defaults: NDK reports success unless told to be silent,
    // while verbs needs a flag to ask for the report.
    ULONG f = (NdkFlags & NDK_OP_FLAG_SILENT_SUCCESS) != 0 ? 0u : (ULONG)IB_SEND_SIGNALED;
    if ((NdkFlags & NDK_OP_FLAG_READ_FENCE) != 0) f |= IB_SEND_FENCE;
    const bool send = Opcode == IB_WR_SEND || Opcode == IB_WR_SEND_WITH_INV;
    if (send && (NdkFlags & NDK_OP_FLAG_SEND_AND_SOLICIT_EVENT) != 0) f |= IB_SEND_SOLICITED;
    // Inline data makes sense only for operations that carry local data out, so reads,
    // registrations and invalidations lose the flag without an error.
    if ((send || Opcode == IB_WR_RDMA_WRITE) && (NdkFlags & NDK_OP_FLAG_INLINE) != 0) f |= IB_SEND_INLINE;
    if ((NdkFlags & NDK_OP_FLAG_DEFER) != 0) f |= IB_SEND_DEFER_DOORBELL;
    return f;
}

ULONG G7Ndk_FastRegisterAccess(ULONG NdkFlags)
{
    // Each flag grants its own right: local write is never a remote right.
    ULONG access = 0;
    if ((NdkFlags & NDK_OP_FLAG_ALLOW_REMOTE_READ) != 0) access |= IB_ACCESS_REMOTE_READ;
    if ((NdkFlags & NDK_OP_FLAG_ALLOW_REMOTE_WRITE) != 0) access |= IB_ACCESS_REMOTE_WRITE;
    if ((NdkFlags & NDK_OP_FLAG_ALLOW_LOCAL_WRITE) != 0) access |= IB_ACCESS_LOCAL_WRITE;
    return access;
}

// Checks the requested sizes, prepares the record and leaves the creation itself to a work item. A
// failure before the item is queued is returned directly and Completion is not called; after
// STATUS_PENDING the outcome arrives through Completion.
NTSTATUS NdkCreateQp(NDK_PD* Pd, NDK_CQ* ReceiveCq, NDK_CQ* InitiatorCq, PVOID QPContext, ULONG ReceiveQueueDepth,
                     ULONG InitiatorQueueDepth, ULONG MaxReceiveRequestSge, ULONG MaxInitiatorRequestSge,
                     ULONG InlineDataSize, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext, NDK_QP** Qp)
{
    auto* pd = (G7NDK_PD_CTX*)Pd;
    auto* rcq = (G7NDK_CQ_CTX*)ReceiveCq;
    auto* icq = (G7NDK_CQ_CTX*)InitiatorCq;
    NicCtx* nic = pd->Adapter->Nic;
    NDK_ADAPTER_INFO info;
    G7Ndk_Limits(pd->Adapter, &info);
    // The limits are inclusive: a depth equal to the reported maximum is accepted, one more is
    // refused before anything is allocated.
    if (InitiatorQueueDepth > info.MaxInitiatorQueueDepth || MaxReceiveRequestSge > info.MaxReceiveRequestSge ||
        MaxInitiatorRequestSge > info.MaxInitiatorRequestSge || ReceiveQueueDepth > info.MaxReceiveQueueDepth)
        return STATUS_INVALID_PARAMETER;
    auto* qp = (G7NDK_QP_CTX*)G7Ndk_Alloc(nic, sizeof(G7NDK_QP_CTX), G7NDK_TAG_QP);
    if (qp == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "[nic%u]  G7NDK_QP_CTX ALLOCATION FAILED", G7Nic_AdapterNumber(nic));
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NDIS_HANDLE create = NULL;
    if (G7Ndk_AllocWorkItems(nic, &qp->WorkItem, &create) != STATUS_SUCCESS) {
        G7Ndk_Free(qp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The flush gets its item now because NdkFlush returns nothing and could not report a failed
    // allocation.
    qp->FlushItem = NdisAllocateIoWorkItem(nic->AdapterHandle);
    if (qp->FlushItem == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "[nic%u]  the flush's work item: allocation failed",
                 G7Nic_AdapterNumber(nic));
        NdisFreeIoWorkItem(create);
        NdisFreeIoWorkItem(qp->WorkItem);
        G7Ndk_Free(qp);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    G7Ndk_FillHeader((NDK_OBJECT_HEADER*)&qp->Header, NdkQueuePair, &G7NdkQpDispatch);
    qp->Pd = pd;
    qp->ReceiveCq = rcq;
    qp->InitiatorCq = icq;
    qp->CreateCompletion = Completion;
    qp->CreateContext = RequestContext;
    rcq->QpContext = QPContext;
    icq->QpContext = QPContext;
    G7Ndk_InitChildren(&qp->Children);
    // The event starts signalled, so closing a queue pair that was never flushed does not wait. As
    // a notification event it stays signalled until NdkFlush clears it.
    KeInitializeEvent(&qp->FlushDone, NotificationEvent, TRUE);
    KeInitializeSpinLock(&qp->FlushLock);
    ib_qp_init_attr* a = &qp->InitAttr;
    a->qp_context = QPContext;
    a->send_cq = icq->Cq;
    a->recv_cq = rcq->Cq;
    a->cap.max_send_wr = InitiatorQueueDepth;
    a->cap.max_recv_wr = ReceiveQueueDepth;
    a->cap.max_send_sge = MaxInitiatorRequestSge;
    a->cap.max_recv_sge = MaxReceiveRequestSge;
    a->cap.max_inline_data = InlineDataSize;
    a->sq_sig_type = 1;
    a->qp_type = IB_QPT_RC;
    // The counts are taken before the item is queued, because a failing creation may reach _QpFree
    // at once and drop them. If one CQ serves both directions it is counted twice here and dropped
    // twice there.
    G7Ndk_AddChild(&rcq->Children);
    G7Ndk_AddChild(&icq->Children);
    G7Ndk_AddChild(&pd->Children);
    *Qp = &qp->Header;
    // From here on the worker may complete the creation and even free the record, so *Qp is set
    // beforehand and qp is not used again.
    NdisQueueIoWorkItem(create, _QpHandleCreate, qp);
    return STATUS_PENDING;
}

// Uses the work item reserved at creation, so a close cannot fail for lack of memory. The callback
// and context must be in the record before the item is queued, since the worker may run
// immediately.
NTSTATUS NdkCloseQp(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context)
{
    auto* qp = (G7NDK_QP_CTX*)Object;
    qp->CloseCompletion = Completion;
    qp->CloseContext = Context;
    NdisQueueIoWorkItem(qp->WorkItem, _QpHandleClose, qp);
    return STATUS_PENDING;
}

// Only takes a spin lock and queues work, so it can be called at DISPATCH_LEVEL. FlushPending
// guards the single FlushItem: while it is TRUE the item may already be queued and must not be
// queued again from here.
void NdkFlush(NDK_QP* Qp)
{
    auto* qp = (G7NDK_QP_CTX*)Qp;
    KIRQL old;
    KeAcquireSpinLock(&qp->FlushLock, &old);
    if (qp->FlushPending) {
        // The item is queued (its run covers this flush) or running (it goes round again).
        qp->FlushAgain = TRUE;
    } else {
        qp->FlushPending = TRUE;
        // The event is cleared before the item is queued and under the lock, so a close that
        // starts afterwards sees the flush and waits for it.
        KeClearEvent(&qp->FlushDone);
        NdisQueueIoWorkItem(qp->FlushItem, _QpHandleFlush, qp);
    }
    KeReleaseSpinLock(&qp->FlushLock, old);
}

NTSTATUS NdkSend(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG Flags)
{
    auto* qp = (G7NDK_QP_CTX*)Qp;
    G7Ndk_Count(_NicOf(qp), _SgeBytes(Sge, NumSge), G7NDK_COUNTER_RDMA_OUT_OCTETS, G7NDK_COUNTER_RDMA_OUT_FRAMES);
    ib_send_wr wr;
    _FillWr(&wr, RequestContext, Sge, NumSge, IB_WR_SEND, Flags);
    return _PostSend(qp, &wr, "IB_WR_SEND");
}

NTSTATUS NdkSendAndInvalidate(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG Flags,
                              ULONG RemoteToken)
{
    auto* qp = (G7NDK_QP_CTX*)Qp;
    G7Ndk_Count(_NicOf(qp), _SgeBytes(Sge, NumSge), G7NDK_COUNTER_RDMA_OUT_OCTETS, G7NDK_COUNTER_RDMA_OUT_FRAMES);
    ib_send_wr wr;
    _FillWr(&wr, RequestContext, Sge, NumSge, IB_WR_SEND_WITH_INV, Flags);
    // The peer's token is set after _FillWr, which would otherwise clear it.
    wr.invalidate_rkey = RemoteToken;
    return _PostSend(qp, &wr, "IB_WR_SEND");
}

// Receives have a request type of their own and take no flags, so this bypasses _FillWr and
// _PostSend but maps errors through the same _PostStatus. The length is not added to the traffic
// counters, as the buffers only state how much could arrive.
NTSTATUS NdkReceive(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge)
{
    auto* qp = (G7NDK_QP_CTX*)Qp;
    ib_recv_wr wr;
    RtlZeroMemory(&wr, sizeof(wr));
    wr.wr_id = (ULONG64)RequestContext;
    wr.sg_list = (ib_sge*)Sge;
    wr.num_sge = (int)NumSge;
    ib_recv_wr* bad = NULL;
    const int r = qp->Qp->device->post_recv(qp->Qp, &wr, &bad);
    if (r != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "[nic:%u]  ib_post_recv failed %d", _Nic(qp), r);
        return _PostStatus(r);
    }
    return STATUS_SUCCESS;
}

NTSTATUS NdkRead(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG64 RemoteAddress,
                 ULONG RemoteToken, ULONG Flags)
{
    auto* qp = (G7NDK_QP_CTX*)Qp;
    // A read is counted as inbound although it is posted on the send side, because the data flows
    // from the peer into the local buffers.
    G7Ndk_Count(_NicOf(qp), _SgeBytes(Sge, NumSge), G7NDK_COUNTER_RDMA_IN_OCTETS, G7NDK_COUNTER_RDMA_IN_FRAMES);
    ib_send_wr wr;
    // With the local-invalidate flag the device also invalidates the local registration used for
    // the read, which saves a separate NdkInvalidate. G7Ndk_SendFlags treats both read opcodes
    // alike.
    const ULONG opcode = (Flags & NDK_OP_FLAG_RDMA_READ_LOCAL_INVALIDATE) != 0 ? IB_WR_RDMA_READ_WITH_INV : IB_WR_RDMA_READ;
    _FillWr(&wr, RequestContext, Sge, NumSge, opcode, Flags);
    wr.wr.rdma.remote_addr = RemoteAddress;
    wr.wr.rdma.rkey = RemoteToken;
    return _PostSend(qp, &wr, "IB_WR_RDMA_READ");
}

NTSTATUS NdkWrite(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG64 RemoteAddress,
                  ULONG RemoteToken, ULONG Flags)
{
    auto* qp = (G7NDK_QP_CTX*)Qp;
    G7Ndk_Count(_NicOf(qp), _SgeBytes(Sge, NumSge), G7NDK_COUNTER_RDMA_OUT_OCTETS, G7NDK_COUNTER_RDMA_OUT_FRAMES);
    ib_send_wr wr;
    _FillWr(&wr, RequestContext, Sge, NumSge, IB_WR_RDMA_WRITE, Flags);
    // Address and token name the peer's memory; the local source is the scatter list already set
    // by _FillWr.
    wr.wr.rdma.remote_addr = RemoteAddress;
    wr.wr.rdma.rkey = RemoteToken;
    return _PostSend(qp, &wr, "IB_WR_RDMA_WRITE");
}

NTSTATUS NdkBind(NDK_QP* Qp, PVOID RequestContext, NDK_MR* Mr, NDK_MW* Mw, const VOID* VirtualAddress, SIZE_T Length,
                 ULONG Flags)
{
    UNREFERENCED_PARAMETER(Qp);
    UNREFERENCED_PARAMETER(RequestContext);
    UNREFERENCED_PARAMETER(Mr);
    UNREFERENCED_PARAMETER(Mw);
    UNREFERENCED_PARAMETER(VirtualAddress);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(Flags);
    return STATUS_CONNECTION_INVALID;
}

// Loads the consumer's page addresses into the MR's own page list and posts a request that maps
// them under the MR's current key. The list belongs to the MR, so a second registration of the
// same MR overwrites the addresses of the first.
NTSTATUS NdkFastRegister(NDK_QP* Qp, PVOID RequestContext, NDK_MR* Mr, ULONG AdapterPageCount,
                         const NDK_LOGICAL_ADDRESS* AdapterPageArray, ULONG FirstBytesOffset, SIZE_T Length,
                         const VOID* BaseVirtualAddress, ULONG Flags)
{
    UNREFERENCED_PARAMETER(FirstBytesOffset);
    auto* qp = (G7NDK_QP_CTX*)Qp;
    auto* mr = (G7NDK_MR_CTX*)Mr;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "[nic:%u]  Flags=0x%x PageCount=%d BaseVa=%p Length=0x%x rkey=0x%x Context=0x%p",
             _Nic(qp), Flags, (int)AdapterPageCount, BaseVirtualAddress, (ULONG)Length,
             mr->Mr != NULL ? mr->Mr->rkey : 0, RequestContext);
    ib_fast_reg_page_list* list = mr->PageList;
    // The count is checked before anything is copied into the MR's page list.
    if (list == NULL || mr->Mr == NULL || AdapterPageCount > list->max_page_list_len) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "[nic:%u]  PageCount(%d) > PageListLen(%d)", _Nic(qp),
                 (int)AdapterPageCount, list != NULL ? (int)list->max_page_list_len : 0);
        return STATUS_INVALID_PARAMETER;
    }
    // Each entry is 8 bytes, so 256 pages copy 2048 bytes; the cast makes the product SIZE_T wide.
    RtlCopyMemory(list->page_list, AdapterPageArray, (SIZE_T)AdapterPageCount * sizeof(ULONG64));
    ib_send_wr wr;
    _FillWr(&wr, RequestContext, NULL, 0, IB_WR_FAST_REG_MR, Flags);
    wr.wr.fast_reg.iova_start = (ULONG64)BaseVirtualAddress;
    wr.wr.fast_reg.page_list = list;
    // A shift of 12 means pages of 4096 bytes, so the entries must be addresses of such pages: 16
    // of them span 65536 bytes.
    wr.wr.fast_reg.page_shift = kPageShift;
    wr.wr.fast_reg.page_list_len = AdapterPageCount;
    wr.wr.fast_reg.length = (ULONG)Length;
    // Flags is translated twice: _FillWr takes the signalling and fence bits from it, and this
    // call takes the access rights.
    wr.wr.fast_reg.access_flags = G7Ndk_FastRegisterAccess(Flags);
    wr.wr.fast_reg.rkey = mr->Mr->rkey;
    return _PostSend(qp, &wr, "IB_WR_FAST_REG_MR");
}

// Invalidates a memory region or a memory window through the same request. The object type decides
// which record the header is cast to, and anything that is not a memory region is taken for a
// window, so callers must pass no other kind of object.
NTSTATUS NdkInvalidate(NDK_QP* Qp, PVOID RequestContext, NDK_OBJECT_HEADER* MrOrMw, ULONG Flags)
{
    auto* qp = (G7NDK_QP_CTX*)Qp;
    const ULONG key = MrOrMw->ObjectType == NdkMemoryRegion ? ((G7NDK_MR_CTX*)MrOrMw)->Mr->rkey
                                                            : ((G7NDK_MW_CTX*)MrOrMw)->Mw->rkey;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "[nic:%u]  lkey=0x%x Context=0x%p", _Nic(qp), key, RequestContext);
    ib_send_wr wr;
    _FillWr(&wr, RequestContext, NULL, 0, IB_WR_LOCAL_INV, Flags);
    wr.invalidate_rkey = key;
    return _PostSend(qp, &wr, "IB_WR_LOCAL_INV");
}
