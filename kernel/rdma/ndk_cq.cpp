// NDK completion queues: creation on the consumer's processor, polling in batches of 16
// into NDK results, arming, the notification DPC, moderation and close.
#include <ndkpi.h>

#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/qp.h"
#include "nic/adapter.h"
#include "nic/driver.h"
#include "nic/trace_log.h"
#include "rdma/device.h"
#include "rdma/ndk_objects.h"

#ifdef G7_TEST_SEAMS
#include "rdma/ndk_provider_seams.h"
void (*G7Ndk_CqEventTestHook)(void* Cq) = NULL;
#endif

namespace {

constexpr int kPollBatch = 16;

ULONG _Nic(G7NDK_CQ_CTX* Cq) { return G7Nic_AdapterNumber(Cq->Adapter->Nic); }

void _CqFree(G7NDK_CQ_CTX* Cq)
{
    G7NDK_ADAPTER* adapter = Cq->Adapter;
    NdisFreeIoWorkItem(Cq->WorkItem);
    G7Ndk_Free(Cq);
    G7Ndk_DropChild(&adapter->Children);
}

bool _SolicitedWaiting(G7NDK_CQ_CTX* Cq) { return xriw_solicited_cqe_pending(to_xriw_cq(Cq->Cq)) != FALSE; }

// An overrun CQ answers every poll with its error. The consumer is notified of it once
// (its next poll reports it); after that the overrun counts as nothing waiting, or each
// arm would fire at once and the notify and re-arm would go round for ever.
// The DPC that notifies passes `telling`.
bool _AnyWaiting(G7NDK_CQ_CTX* Cq, bool telling = false)
{
    const int waiting = Cq->Cq->device->poll_cq(Cq->Cq, 0, NULL);
    if (waiting >= 0) return waiting != 0;
    return (telling ? InterlockedExchange(&Cq->OverrunTold, 1) : ReadAcquire(&Cq->OverrunTold)) == 0;
}

// The close sets CloseCompletion while the CQ's event handler and DPC may be running.
bool _Closing(const G7NDK_CQ_CTX* cq) { return __atomic_load_n(&cq->CloseCompletion, __ATOMIC_ACQUIRE) != NULL; }

// Arms the CQ after a look found nothing waiting. A completion the device made between
// that look and the arm found the CQ unarmed and told no one, and the device's arm fires
// only for its own later completions: a flush moves completions in without one. So the
// CQ is looked at again once armed; one found waiting, with the arm still this call's,
// is told through the DPC as an event would.
void _Rearm(G7NDK_CQ_CTX* Cq, LONG Type)
{
    InterlockedOr(&Cq->Armed, 1);
    Cq->Cq->device->req_notify_cq(Cq->Cq, Type == NDK_CQ_NOTIFY_SOLICITED ? IB_CQ_SOLICITED : IB_CQ_NEXT_COMP);
    const bool waiting = Type == NDK_CQ_NOTIFY_SOLICITED ? _SolicitedWaiting(Cq) : _AnyWaiting(Cq);
    if (waiting && InterlockedExchange(&Cq->Armed, 0) != 0 && !_Closing(Cq)) KeInsertQueueDpc(&Cq->Dpc, NULL, NULL);
}

void _CqHandleDpc(PKDPC Dpc, PVOID Context, PVOID Arg1, PVOID Arg2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Arg1);
    UNREFERENCED_PARAMETER(Arg2);
    auto* cq = (G7NDK_CQ_CTX*)Context;
    if (_Closing(cq)) return;
    const LONG type = ReadAcquire(&cq->NotifyType);
    const bool waiting = type == NDK_CQ_NOTIFY_SOLICITED ? _SolicitedWaiting(cq) : _AnyWaiting(cq, true);
    if (waiting)
        cq->Notify(cq->NotifyContext, STATUS_SUCCESS);
    else
        _Rearm(cq, type);
}

void _CqEventHandler(ib_cq* IbCq, PVOID Context)
{
    UNREFERENCED_PARAMETER(IbCq);
    auto* cq = (G7NDK_CQ_CTX*)Context;
    const LONG was = InterlockedExchange(&cq->Armed, 0);
    if (was != 0 && !_Closing(cq)) {
#ifdef G7_TEST_SEAMS
        if (G7Ndk_CqEventTestHook != NULL) G7Ndk_CqEventTestHook(cq);
#endif
        KeInsertQueueDpc(&cq->Dpc, NULL, NULL);
    } else
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "[nic%u]  cq not armed", _Nic(cq));
}

void _CqHandleCreate(PVOID Context, NDIS_HANDLE WorkItem)
{
    auto* cq = (G7NDK_CQ_CTX*)Context;
    NdisFreeIoWorkItem(WorkItem);
    NTSTATUS status = STATUS_SUCCESS;
    ib_cq* ibcq = ib_create_cq(&cq->Adapter->Dev->ibdev, _CqEventHandler, NULL, cq, (int)(cq->Depth * 2));
    if (IS_ERR_OR_NULL(ibcq)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "[nic%u]  - ib_create_cq failed %d", _Nic(cq),
                 (int)PTR_ERR(ibcq));
        G7Ndk_CountOne(cq->Adapter->Nic, G7NDK_COUNTER_CQ_ERROR);
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        cq->Cq = ibcq;
    }
    G7Ndk_CompleteCreate((NDK_OBJECT_HEADER*)&cq->Header, cq->CreateCompletion, cq->CreateContext, status,
                         [](PVOID Record) { _CqFree((G7NDK_CQ_CTX*)Record); });
}

void _CqHandleClose(PVOID Context, NDIS_HANDLE WorkItem)
{
    UNREFERENCED_PARAMETER(WorkItem);
    auto* cq = (G7NDK_CQ_CTX*)Context;
    G7Ndk_WaitForChildren(&cq->Children);
    // A DPC the completion handler queued before the CQ was marked closing may still be
    // queued or running on another processor, polling the CQ: it must finish before the
    // CQ goes.
    KeFlushQueuedDpcs();
    GROUP_AFFINITY target{};
    GROUP_AFFINITY previous{};
    target.Group = cq->Processor.Group;
    target.Mask = (KAFFINITY)1 << cq->Processor.Number;
    pKeSetSystemGroupAffinityThread(&target, &previous);
    const int r = ib_destroy_cq(cq->Cq);
    if (r != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "[nic%u]  - ib_destroy_cq failed %d", _Nic(cq), r);
    KeRevertToUserGroupAffinityThread(&previous);
    // The destruction waited for every completion handler still holding the CQ: one
    // that found it open before the close may have queued the DPC after the flush above.
    // This flush finds it before the record goes; it sees the close and does nothing.
    KeFlushQueuedDpcs();
    cq->CloseCompletion(cq->CloseContext);
    _CqFree(cq);
}

// Results go into the consumer's array of NDK_RESULT or NDK_RESULT_EX: the first four
// fields are laid out alike, the extended form adds the type and the type-specific value.
ULONG _Poll(G7NDK_CQ_CTX* Cq, PUCHAR Results, ULONG Count, bool Ex)
{
    const SIZE_T stride = Ex ? sizeof(NDK_RESULT_EX) : sizeof(NDK_RESULT);
    ib_wc wc[kPollBatch];
    ULONG written = 0;
    for (;;) {
        const int want = (int)(Count - written < (ULONG)kPollBatch ? Count - written : (ULONG)kPollBatch);
        if (want == 0) break;
        const int got = Cq->Cq->device->poll_cq(Cq->Cq, want, wc);
        if (got < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "[nic%u]  FAILED nResults=%u retval=%u", _Nic(Cq), written,
                     (ULONG)got);
            // An entry the provider could not report was consumed with the error: the
            // completions behind it are still there. An overrun CQ reports nothing more.
            if (got == -22) continue;
            break;
        }
        for (int i = 0; i < got; i++) {
            auto* r = (NDK_RESULT_EX*)(Results + stride * written++);
            r->Status = _ConvertWcStatus(wc[i].status);
            r->BytesTransferred = wc[i].byte_len;
            // The completion's own QP names the context, so a CQ that QPs share credits
            // each result to the QP that made it.
            r->QPContext = wc[i].qp != NULL ? wc[i].qp_context : Cq->QpContext;
            r->RequestContext = (PVOID)wc[i].wr_id;
            if (Ex) {
                r->Type = _ConvertWcType(&wc[i]);
                r->TypeSpecificCompletionOutput = wc[i].ex.value;
            }
            if (wc[i].opcode == IB_WC_RECV)
                G7Ndk_Count(Cq->Adapter->Nic, wc[i].byte_len, G7NDK_COUNTER_RDMA_IN_OCTETS, G7NDK_COUNTER_RDMA_IN_FRAMES);
        }
        if (got != kPollBatch) break;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "[nic%u]  retval=%u", _Nic(Cq), written);
    return written;
}

}  // namespace

NTSTATUS _ConvertWcStatus(ULONG Status)
{
    switch (Status) {
    case 0: return STATUS_SUCCESS;
    case 1: return STATUS_NDIS_INVALID_LENGTH;
    case 4:
    case 6:
    case 8:
    case 10: return STATUS_ACCESS_VIOLATION;
    case 5: return STATUS_CANCELLED;
    case 9:
    case 11:
    case 15:
    case 16: return STATUS_REMOTE_RESOURCES;
    case 12:
    case 13:
    case 20: return STATUS_TIMEOUT;
    default: return STATUS_UNSUCCESSFUL;
    }
}

ULONG _ConvertWcType(const ib_wc* Wc)
{
    switch (Wc->opcode) {
    case IB_WC_SEND: return NDK_OP_TYPE_SEND;
    case IB_WC_RDMA_WRITE: return NDK_OP_TYPE_WRITE;
    case IB_WC_RDMA_READ: return NDK_OP_TYPE_READ;
    case IB_WC_BIND_MW: return NDK_OP_TYPE_BIND;
    case IB_WC_LOCAL_INV: return NDK_OP_TYPE_INVALIDATE;
    case IB_WC_FAST_REG_MR: return NDK_OP_TYPE_FAST_REGISTER;
    case IB_WC_RECV:
        return (Wc->wc_flags & IB_WC_WITH_INVALIDATE) != 0 ? NDK_OP_TYPE_RECEIVE_AND_INVALIDATE : NDK_OP_TYPE_RECEIVE;
    default: return 0;
    }
}

NTSTATUS NdkCreateCq(NDK_ADAPTER* Adapter, ULONG CqDepth, NDK_FN_CQ_NOTIFICATION_CALLBACK* Notification,
                     PVOID NotificationContext, GROUP_AFFINITY* Affinity, NDK_FN_CREATE_COMPLETION* Completion,
                     PVOID RequestContext, NDK_CQ** Cq)
{
    auto* a = (G7NDK_ADAPTER*)Adapter;
    NDK_ADAPTER_INFO info;
    G7Ndk_Limits(a, &info);
    if (CqDepth > info.MaxCqDepth) return STATUS_INVALID_PARAMETER;
    const ULONG nic = G7Nic_AdapterNumber(a->Nic);
    auto* cq = (G7NDK_CQ_CTX*)G7Ndk_Alloc(a->Nic, sizeof(G7NDK_CQ_CTX), G7NDK_TAG_CQ);
    if (cq == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "[nic%u]  G7NDK_CQ_CTX ALLOCATION FAILED", nic);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NDIS_HANDLE create = NULL;
    if (G7Ndk_AllocWorkItems(a->Nic, &cq->WorkItem, &create) != STATUS_SUCCESS) {
        G7Ndk_Free(cq);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    G7Ndk_FillHeader((NDK_OBJECT_HEADER*)&cq->Header, NdkCompletionQueue, &G7NdkCqDispatch);
    cq->Adapter = a;
    cq->CreateCompletion = Completion;
    cq->CreateContext = RequestContext;
    cq->Notify = Notification;
    cq->NotifyContext = NotificationContext;
    cq->Depth = CqDepth;
    G7Ndk_InitChildren(&cq->Children);
    KeInitializeDpc(&cq->Dpc, _CqHandleDpc, cq);
    KeSetImportanceDpc(&cq->Dpc, MediumHighImportance);
    if (Affinity != NULL) {
        // An empty mask names no processor: the CQ keeps processor 0 of the group, which
        // always exists, for its DPC and its close.
        ULONG number = 0;
        if (Affinity->Mask == 0)
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_NDK_CQ, "[nic%u]  zero affinity received", nic);
        else
            while ((Affinity->Mask & ((KAFFINITY)1 << number)) == 0) number++;
        cq->Processor.Group = Affinity->Group;
        cq->Processor.Number = (UCHAR)number;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CQ, "[nic%u] %s(): Affinity mask:%#llx group:%#x procNumber:%#x",
                 nic, __func__, (ULONG64)Affinity->Mask, Affinity->Group, number);
        const NTSTATUS s = pKeSetTargetProcessorDpcEx(&cq->Dpc, &cq->Processor);
        if (!NT_SUCCESS(s))
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CQ, "[nic%u]  KeSetTargetProcessorDpcEx failed with error 0x%x mask 0x%llx",
                     nic, (ULONG)s, (ULONG64)Affinity->Mask);
    } else {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CQ, "[nic%u] %s(): Affinity is NULL", nic, __func__);
    }
    G7Ndk_AddChild(&a->Children);
    *Cq = &cq->Header;
    NdisQueueIoWorkItem(create, _CqHandleCreate, cq);
    return STATUS_PENDING;
}

NTSTATUS NdkCloseCq(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context)
{
    auto* cq = (G7NDK_CQ_CTX*)Object;
    cq->CloseContext = Context;
    InterlockedExchangePointer((PVOID volatile*)&cq->CloseCompletion, (PVOID)Completion);
    InterlockedExchange(&cq->Armed, 0);
    KeRemoveQueueDpc(&cq->Dpc);
    NdisQueueIoWorkItem(cq->WorkItem, _CqHandleClose, cq);
    return STATUS_PENDING;
}

NTSTATUS NdkResizeCq(NDK_CQ* Cq, ULONG CqDepth, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext)
{
    UNREFERENCED_PARAMETER(Completion);
    UNREFERENCED_PARAMETER(RequestContext);
    auto* cq = (G7NDK_CQ_CTX*)Cq;
    if (ib_resize_cq(cq->Cq, (int)CqDepth) != 0) return STATUS_INSUFFICIENT_RESOURCES;
    cq->Depth = CqDepth;
    return STATUS_SUCCESS;
}

void NdkArmCq(NDK_CQ* Cq, ULONG TriggerType)
{
    auto* cq = (G7NDK_CQ_CTX*)Cq;
    static const char* const kNames[] = {"NDK_CQ_NOTIFY_ERRORS", "NDK_CQ_NOTIFY_ANY", "NDK_CQ_NOTIFY_SOLICITED"};
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CQ, "[nic%u]  %s", _Nic(cq),
             TriggerType < 3 ? kNames[TriggerType] : "Unknown");
    const LONG previous = InterlockedAnd(&cq->Armed, 1);
    LONG type = (LONG)TriggerType;
    if (previous != 0) {
        const LONG stored = ReadAcquire(&cq->NotifyType);
        type = stored == NDK_CQ_NOTIFY_ANY || type == NDK_CQ_NOTIFY_ANY ? NDK_CQ_NOTIFY_ANY
               : stored != 0 || type != 0                              ? NDK_CQ_NOTIFY_SOLICITED
                                                                       : 0;
    }
    InterlockedExchange(&cq->NotifyType, type);
    if (type == NDK_CQ_NOTIFY_ANY) {
        if (_AnyWaiting(cq)) {
            InterlockedExchange(&cq->Armed, 0);
            KeInsertQueueDpc(&cq->Dpc, NULL, NULL);
        } else {
            _Rearm(cq, type);
        }
    } else if (type == NDK_CQ_NOTIFY_SOLICITED) {
        if (_SolicitedWaiting(cq)) {
            InterlockedExchange(&cq->Armed, 0);
            KeInsertQueueDpc(&cq->Dpc, NULL, NULL);
        } else {
            _Rearm(cq, type);
        }
    }
}

ULONG NdkGetCqResults(NDK_CQ* Cq, NDK_RESULT* Results, ULONG Count)
{
    return _Poll((G7NDK_CQ_CTX*)Cq, (PUCHAR)Results, Count, false);
}

ULONG NdkGetCqResultsEx(NDK_CQ* Cq, NDK_RESULT_EX* Results, ULONG Count)
{
    return _Poll((G7NDK_CQ_CTX*)Cq, (PUCHAR)Results, Count, true);
}

NTSTATUS NdkControlCqInterruptModeration(NDK_CQ* Cq, ULONG ModerationInterval, ULONG ModerationCount)
{
    auto* cq = (G7NDK_CQ_CTX*)Cq;
    cq->ModerationInterval = ModerationInterval;
    cq->ModerationCount = ModerationCount;
    cq->ModerationEnabled = ModerationInterval != 0 && ModerationCount >= 2 ? 1 : 0;
    if (ModerationInterval == 0xFFFFFFFF && ModerationCount > cq->Depth) return STATUS_INVALID_PARAMETER_MIX;
    ib_modify_cq(cq->Cq, ModerationCount, ModerationInterval == 0xFFFFFFFF ? 0 : ModerationInterval,
                 (PVOID)(ULONG_PTR)cq->Processor.Number);
    return STATUS_SUCCESS;
}
