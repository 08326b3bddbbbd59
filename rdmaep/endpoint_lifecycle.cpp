// Endpoint lifecycle: building an endpoint with its own NDK adapter, PD, CQs, QP,
// connector and fast-register regions; the one connect; the disconnect worker; close;
// and the adapter-pause registration.
#include "ndksock_internal.h"

#include <wppstub.h>

namespace {

// The extension interface is asked for by an all-zero id, version 1.0 as one word.
const GUID NdkSockNoInterfaceId = {};
constexpr ULONG NdkSockExtensionVersion = 0x00000001;

constexpr ULONG NdkSockModerationInterval = 20;
constexpr ULONG NdkSockModerationCount = 0xFFFFFFFF;

void NdkSockSetState(NdkSocket* s, LONG state) { WriteRelease(&s->State, state); }

// Close waits for the completions of posted work as for any answer of the provider, naming
// itself if it hangs; a rundown wait cannot time out, so a timer beside it traces.
struct NdkSockRundownWatch {
    KTIMER Timer;
    KDPC Dpc;
    NdkSocket* Endpoint;
    const char* What;
    ULONG_PTR HeldAtStart;  // references held as the wait began
    ULONG Waited;           // seconds, counted by the timer's DPC alone
};

void NdkSockRundownWatchDpc(PKDPC, PVOID Context, PVOID, PVOID)
{
    auto* w = static_cast<NdkSockRundownWatch*>(Context);
    w->Waited += NdkSockWaitTraceSeconds;
    g7_wpp_trace(0, TRACE_LEVEL_ERROR, __func__, __LINE__,
                 "close of endpoint %p (state %d, QP %p) still waits for its %s after %u s: %llu held as the wait began",
                 static_cast<void*>(w->Endpoint), static_cast<int>(ReadAcquire(&w->Endpoint->State)),
                 static_cast<void*>(w->Endpoint->Qp), w->What, w->Waited,
                 static_cast<unsigned long long>(w->HeldAtStart));
}

void NdkSockWaitForRundown(NdkSocket* s, EX_RUNDOWN_REF* rundown, const char* what)
{
    NdkSockRundownWatch w;
    w.Endpoint = s;
    w.What = what;
    // Twice the references while no rundown runs (bit 0 set once one did); only a trace
    // reads it.
    const auto word = reinterpret_cast<ULONG_PTR>(ReadPointerAcquire(&rundown->Ptr));
    w.HeldAtStart = (word & 1) != 0 ? 0 : word / 2;
    w.Waited = 0;
    KeInitializeTimerEx(&w.Timer, NotificationTimer);
    KeInitializeDpc(&w.Dpc, NdkSockRundownWatchDpc, &w);
    const LONG periodMs = static_cast<LONG>(NdkSockWaitTraceSeconds * 1000);
    const LONG64 period = static_cast<LONG64>(NdkSockWaitTraceSeconds) * 10 * 1000 * 1000;
    LARGE_INTEGER due;
    due.QuadPart = -period;
    const ULONGLONG start = KeQueryInterruptTime();
    KeSetTimerEx(&w.Timer, due, periodMs, &w.Dpc);
    ExWaitForRundownProtectionRelease(rundown);
    KeCancelTimer(&w.Timer);
    // The watch lives on this stack: no DPC of it may run once the wait returns. The
    // cancel stops later expiries but not a DPC an expiry queued already, or one running
    // on another processor; a timer that never came due queued none.
    if (KeQueryInterruptTime() - start >= static_cast<ULONGLONG>(period)) KeFlushQueuedDpcs();
}

void NdkSockSignalClosed(NdkSocket* s)
{
    NdkSockSetState(s, NdkSockClosed);
    KeSetEvent(&s->ClosedEvent, IO_NO_INCREMENT, FALSE);
}

// A depth cap of the limits as a 16-bit depth: larger caps mean no cap, never a smaller
// one (only the low 16 bits of 0x10000 would be 0, and every endpoint would fail).
USHORT NdkSockDepthCap(ULONG cap) { return (USHORT)(cap > 0xFFFF ? 0xFFFF : cap); }

void NdkSockConnectorClosed(PVOID Context)
{
    auto* s = static_cast<NdkSocket*>(Context);
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
    NdkSockSignalClosed(s);
    KeReleaseInStackQueuedSpinLock(&lh);
}

void NdkSockDisconnectWorker(PDEVICE_OBJECT, PVOID Context)
{
    auto* s = static_cast<NdkSocket*>(Context);
    // No connect or receive notification runs from here on, and none starts again.
    ExWaitForRundownProtectionRelease(&s->CallRundown);
    if (s->Qp != nullptr) s->Qp->Dispatch->NdkFlush(s->Qp);
    if (s->WasConnected && s->OnDisconnect != nullptr) s->OnDisconnect(s->Context);
    // The endpoint is closed once its connector is. This worker does not wait for that:
    // the provider may close the connector on a system worker of its own, and with the
    // consumer's closing thread waiting on another, this one held too could be the last
    // worker free, the connector's close then waiting for whatever work item ends next.
    NDK_CONNECTOR* connector = s->Connector;
    s->Connector = nullptr;
    if (connector == nullptr) {
        NdkSockConnectorClosed(s);
        return;
    }
    NdkSockStartClose(NdkSockHeader(connector), NdkSockConnectorClosed, s);
}

NTSTATUS NdkSockAllocate(ULONG InterfaceIndex, GROUP_AFFINITY* Affinity, NdkSocket** Endpoint)
{
    *Endpoint = nullptr;
    auto* s = static_cast<NdkSocket*>(NdkSockAlloc(sizeof(NdkSocket), NDKSOCK_TAG_SOCKET));
    if (s == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeSpinLock(&s->Lock);
    KeInitializeSpinLock(&s->OperationLock);
    KeInitializeEvent(&s->ClosedEvent, NotificationEvent, FALSE);
    InitializeListHead(&s->SubmitQueue);
    InitializeListHead(&s->FreeMrEntries);
    InitializeListHead(&s->RegisteredMrEntries);
    InitializeListHead(&s->InFlight);
    ExInitializeRundownProtection(&s->CallRundown);
    ExInitializeRundownProtection(&s->ReceiveRundown);
    ExInitializeRundownProtection(&s->SendRundown);
    NdkSockSetState(s, NdkSockAllocating);
    *Endpoint = s;

    s->WorkItem = NdkSockAllocWorkItem();
    s->SendResults = static_cast<NDK_RESULT*>(
        NdkSockAlloc(NDKSOCK_SEND_RESULTS * sizeof(NDK_RESULT), NDKSOCK_TAG_SEND_RESULTS));
    if (s->WorkItem == nullptr || s->SendResults == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = NdkSockAttachAdapter(InterfaceIndex, s);
    if (!NT_SUCCESS(status)) return status;
    NDK_ADAPTER* adapter = s->Adapter->NdkAdapter;

    PVOID extension = nullptr;
    status = adapter->Dispatch->NdkQueryExtensionInterface(NdkSockHeader(adapter), &NdkSockNoInterfaceId,
                                                           NdkSockExtensionVersion, &extension);
    if (!NT_SUCCESS(status)) return status;
    s->AdapterExtension = static_cast<NDK_EXTENSION_INTERFACE_ADAPTER_PAUSE*>(extension);

    status = NdkSockCreatePd(adapter, &s->Pd);
    if (!NT_SUCCESS(status)) return status;
    status = s->Pd->Dispatch->NdkGetPrivilegedMemoryRegionToken(s->Pd, &s->PrivilegedToken);
    if (!NT_SUCCESS(status)) return status;

    const NdkSockLimits& caps = NdkSockGlobalState.Limits;
    const NdkSockAdapter* a = s->Adapter;
    const USHORT rxCap = NdkSockDepthCap(caps.ReceiveDepthCap);
    const USHORT txCap = NdkSockDepthCap(caps.SendDepthCap);
    s->ReceiveDepth = a->ReceiveDepth < rxCap ? a->ReceiveDepth : rxCap;
    s->SendDepth = a->SendDepth < txCap ? a->SendDepth : txCap;
    s->ReceiveBufferCount = (USHORT)(s->ReceiveDepth < NDKSOCK_MAX_RECEIVE_BUFFERS ? s->ReceiveDepth
                                                                                    : NDKSOCK_MAX_RECEIVE_BUFFERS);
    s->FastRegisterPageCount = a->FastRegisterPageCount;
    s->ReceiveSgeLimit = a->ReceiveSgeLimit;
    s->SendSgeLimit = a->SendSgeLimit;
    s->ReadSgeLimit = a->ReadSgeLimit;
    s->ReceiveBufferSize = a->ReceiveBufferSize;
    s->SendRequestByteLimit = a->SendRequestByteLimit;
    s->ReadRequestByteLimit = a->ReadRequestByteLimit;
    NdkSockInitCaches(&s->Caches, s->SendSgeLimit);

    const ULONG entries =
        caps.RegisteredBufferCap < NDKSOCK_MAX_MR_ENTRIES ? caps.RegisteredBufferCap : NDKSOCK_MAX_MR_ENTRIES;
    for (ULONG i = 0; i < entries; i++) {
        status = NdkSockAddMrEntry(s);
        if (!NT_SUCCESS(status)) return status;
    }

    status = NdkSockCreateCq(adapter, s->ReceiveDepth, NdkSockRecvCqNotify, s, Affinity, &s->ReceiveCq);
    if (!NT_SUCCESS(status)) return status;
    status = NdkSockCreateCq(adapter, s->SendDepth, NdkSockSendCqNotify, s, Affinity, &s->SendCq);
    if (!NT_SUCCESS(status)) return status;
    if (a->Flags & NDKSOCK_ADAPTER_CQ_MODERATION) {
        status = s->ReceiveCq->Dispatch->NdkControlCqInterruptModeration(s->ReceiveCq, NdkSockModerationInterval,
                                                                          NdkSockModerationCount);
        if (!NT_SUCCESS(status)) return status;
        status = s->SendCq->Dispatch->NdkControlCqInterruptModeration(s->SendCq, NdkSockModerationInterval,
                                                                       NdkSockModerationCount);
        if (!NT_SUCCESS(status)) return status;
    }
    return NdkSockCreateQp(s->Pd, s->ReceiveCq, s->SendCq, s, s->ReceiveDepth, s->SendDepth, s->ReceiveSgeLimit,
                           s->SendSgeLimit, &s->Qp);
}

NTSTATUS NdkSockGetReadLimits(NdkSocket* s)
{
    ULONG inbound = 0;
    ULONG outbound = 0;
    ULONG privateLength = 0;
    NTSTATUS status =
        s->Connector->Dispatch->NdkGetConnectionData(s->Connector, &inbound, &outbound, nullptr, &privateLength);
    if (!NT_SUCCESS(status)) return status;
    s->InboundReadLimit = (USHORT)(inbound > 0xFFFF ? 0xFFFF : inbound);
    s->OutboundReadLimit = (USHORT)(outbound > 0xFFFF ? 0xFFFF : outbound);
    return STATUS_SUCCESS;
}

// A copy of a socket address in a block of its family's size.
SOCKADDR* NdkSockCopyAddress(const SOCKADDR* address, ULONG length, ULONG tag)
{
    auto* copy = static_cast<SOCKADDR*>(NdkSockAlloc(length, tag));
    if (copy != nullptr) RtlCopyMemory(copy, address, length);
    return copy;
}

}  // namespace

LONG NdkSockGetState(const NdkSocket* Endpoint) { return ReadAcquire(&Endpoint->State); }

NTSTATUS NdkSockCheckConnected(const NdkSocket* Endpoint)
{
    return NdkSockGetState(Endpoint) == NdkSockConnected ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}

NTSTATUS NdkSockCheckConnecting(const NdkSocket* Endpoint)
{
    return NdkSockGetState(Endpoint) == NdkSockConnecting ? STATUS_SUCCESS : STATUS_CONNECTION_DISCONNECTED;
}

void NdkSockSetAdapterPauseCallback(NdkSocket* Endpoint, NDKSOCK_ON_ADAPTER_PAUSE* Callback)
{
    if (Endpoint == nullptr || Endpoint->AdapterExtension == nullptr) return;
    Endpoint->PauseRegistration.Callback = Callback;
    Endpoint->PauseRegistration.Context = Endpoint;
    if (Endpoint->AdapterExtension->SetNdkPauseCallback != nullptr)
        Endpoint->AdapterExtension->SetNdkPauseCallback(Endpoint->Adapter->NdkAdapter, &Endpoint->PauseRegistration);
}

void NdkSockDisconnect(NdkSocket* Endpoint, BOOLEAN Wait)
{
    NdkSocket* s = Endpoint;
    KLOCK_QUEUE_HANDLE lh;
    KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
    const LONG state = s->State;
    if (state == NdkSockIdle) {
        NdkSockSignalClosed(s);
    } else if (state == NdkSockConnecting || state == NdkSockConnected) {
        NdkSockSetState(s, NdkSockDisconnecting);
        NdkSockQueueWorkItem(s->WorkItem, NdkSockDisconnectWorker, s);
    }
    KeReleaseInStackQueuedSpinLock(&lh);
    if (!Wait) return;
    NdkSockWaitForProvider(&s->ClosedEvent, "its connector's close, endpoint", s);
}

void NdkSockDisconnectAndWait(NdkSocket* Endpoint) { NdkSockDisconnect(Endpoint, TRUE); }

NTSTATUS NdkSockCreate(ULONG InterfaceIndex, NDKSOCK_ON_DISCONNECT* OnDisconnect, NDKSOCK_ON_RECEIVE* OnReceive,
                       NDKSOCK_ON_ADAPTER_PAUSE* OnAdapterPause, PVOID Context, GROUP_AFFINITY* Affinity,
                       NdkSocket** Endpoint)
{
    *Endpoint = nullptr;
    NdkSocket* s = nullptr;
    NTSTATUS status = NdkSockAllocate(InterfaceIndex, Affinity, &s);
    if (NT_SUCCESS(status)) status = NdkSockCreateConnector(s->Adapter->NdkAdapter, &s->Connector);
    if (!NT_SUCCESS(status)) {
        if (s != nullptr) NdkSockClose(s);
        return status;
    }
    s->OnDisconnect = OnDisconnect;
    s->OnReceive = OnReceive;
    s->Context = Context;
    NdkSockSetAdapterPauseCallback(s, OnAdapterPause);
    NdkSockSetState(s, NdkSockIdle);
    *Endpoint = s;
    return STATUS_SUCCESS;
}

NTSTATUS NdkSockConnect(NdkSocket* Endpoint, const SOCKADDR* Local, const SOCKADDR* Remote, const VOID* PrivateData,
                        ULONG PrivateDataLength)
{
    NdkSocket* s = Endpoint;
    if (!ExAcquireRundownProtection(&s->CallRundown)) return STATUS_INVALID_DEVICE_STATE;
    // An address of another family would reach the connector with length 0: refused
    // before anything changes, so the endpoint stays as it was.
    const ULONG localLength = NdkSockAddressLength(Local);
    const ULONG remoteLength = NdkSockAddressLength(Remote);
    if (localLength == 0 || remoteLength == 0) {
        ExReleaseRundownProtection(&s->CallRundown);
        return STATUS_INVALID_PARAMETER;
    }

    NTSTATUS status = STATUS_SUCCESS;
    {
        KLOCK_QUEUE_HANDLE lh;
        KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
        if (s->State == NdkSockIdle)
            NdkSockSetState(s, NdkSockConnecting);
        else
            status = STATUS_INVALID_DEVICE_STATE;
        KeReleaseInStackQueuedSpinLock(&lh);
    }
    if (NT_SUCCESS(status)) {
        s->RemoteAddress = NdkSockCopyAddress(Remote, remoteLength, NDKSOCK_TAG_REMOTE_ADDRESS);
        s->LocalAddress = NdkSockCopyAddress(Local, localLength, NDKSOCK_TAG_LOCAL_ADDRESS);
        if (s->RemoteAddress == nullptr || s->LocalAddress == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status) && PrivateData != nullptr && PrivateDataLength != 0) {
        s->PrivateDataLength = PrivateDataLength < NDKSOCK_MAX_PRIVATE_DATA ? PrivateDataLength
                                                                            : NDKSOCK_MAX_PRIVATE_DATA;
        RtlCopyMemory(s->PrivateData, PrivateData, s->PrivateDataLength);
    }
    if (NT_SUCCESS(status)) status = NdkSockConnectQp(s, localLength, remoteLength);
    if (NT_SUCCESS(status)) status = NdkSockCheckConnecting(s);
    if (NT_SUCCESS(status)) status = NdkSockCompleteConnect(s);
    if (NT_SUCCESS(status)) status = NdkSockCheckConnecting(s);
    if (NT_SUCCESS(status)) status = NdkSockGetReadLimits(s);
    if (NT_SUCCESS(status)) {
        ULONG length = localLength;
        status = s->Connector->Dispatch->NdkGetLocalAddress(s->Connector, s->LocalAddress, &length);
    }
    if (NT_SUCCESS(status)) {
        status = NdkSockPostInitialReceives(s);
        // Buffers posted before a failure come back through the flush: the CQ must be
        // armed for them, or close would wait for them for ever.
        if (!NT_SUCCESS(status)) NdkSockArmCq(s->ReceiveCq, NDK_CQ_NOTIFY_ANY);
    }
    if (NT_SUCCESS(status)) {
        {
            KLOCK_QUEUE_HANDLE lh;
            KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
            if (s->State == NdkSockConnecting) {
                s->WasConnected = 1;
                NdkSockSetState(s, NdkSockConnected);
            } else {
                status = STATUS_CONNECTION_DISCONNECTED;
            }
            KeReleaseInStackQueuedSpinLock(&lh);
        }
        // Both CQs are armed as every notification arms them: drained, armed, and polled
        // once more, since a provider whose arm fires only for later completions says
        // nothing of one that came while the receives were posted. Connected first, so a
        // receive found now is delivered, not reposted unread.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        NdkSockPoll(s);
        KeLowerIrql(old);
    }
    if (NT_SUCCESS(status)) {
        ExReleaseRundownProtection(&s->CallRundown);
        return STATUS_SUCCESS;
    }
    // Hold off close while the failing connect winds the endpoint down.
    const BOOLEAN held = ExAcquireRundownProtection(&s->ReceiveRundown);
    ExReleaseRundownProtection(&s->CallRundown);
    NdkSockDisconnectAndWait(s);
    if (held) ExReleaseRundownProtection(&s->ReceiveRundown);
    return status;
}

void NdkSockClose(NdkSocket* Endpoint)
{
    NdkSocket* s = Endpoint;
    if (s == nullptr) return;
    BOOLEAN disconnect = FALSE;
    {
        KLOCK_QUEUE_HANDLE lh;
        KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
        const LONG state = s->State;
        if (state == NdkSockAllocating || state == NdkSockIdle || state == NdkSockClosed)
            NdkSockSetState(s, NdkSockClosing);
        else if (state != NdkSockClosing)
            disconnect = TRUE;
        KeReleaseInStackQueuedSpinLock(&lh);
    }
    if (disconnect) {
        NdkSockDisconnectAndWait(s);
        KLOCK_QUEUE_HANDLE lh;
        KeAcquireInStackQueuedSpinLock(&s->Lock, &lh);
        if (s->State == NdkSockClosed) NdkSockSetState(s, NdkSockClosing);
        KeReleaseInStackQueuedSpinLock(&lh);
    }
    NdkSockSetAdapterPauseCallback(s, nullptr);
    NdkSockWaitForRundown(s, &s->ReceiveRundown, "receive rundown (receive notifications running)");
    // The disconnect flushed the QP: every request posted on it completes through the send
    // CQ's notification while the QP can still be found.
    NdkSockWaitForRundown(s, &s->SendRundown, "send rundown (requests posted, not completed)");

    if (s->Qp != nullptr) NdkSockCloseObject(NdkSockHeader(s->Qp));
    s->Qp = nullptr;
    if (s->ReceiveCq != nullptr) NdkSockCloseObject(NdkSockHeader(s->ReceiveCq));
    if (s->SendCq != nullptr) NdkSockCloseObject(NdkSockHeader(s->SendCq));
    s->ReceiveCq = nullptr;
    s->SendCq = nullptr;
    // Connector of an endpoint that never ran the disconnect worker.
    if (s->Connector != nullptr) NdkSockCloseObject(NdkSockHeader(s->Connector));
    s->Connector = nullptr;

    while (!IsListEmpty(&s->FreeMrEntries))
        NdkSockFreeMrEntry(s, CONTAINING_RECORD(RemoveHeadList(&s->FreeMrEntries), NdkSockMrEntry, Link));
    while (!IsListEmpty(&s->RegisteredMrEntries))
        NdkSockFreeMrEntry(s, CONTAINING_RECORD(RemoveHeadList(&s->RegisteredMrEntries), NdkSockMrEntry, Link));

    for (;;) {
        NdkSockOperation* op = nullptr;
        KLOCK_QUEUE_HANDLE lh;
        KeAcquireInStackQueuedSpinLock(&s->OperationLock, &lh);
        if (!IsListEmpty(&s->InFlight)) op = CONTAINING_RECORD(RemoveHeadList(&s->InFlight), NdkSockOperation, Link);
        KeReleaseInStackQueuedSpinLock(&lh);
        if (op == nullptr) break;
        NdkSockFreeOperation(op);
    }

    if (s->Pd != nullptr) NdkSockCloseObject(NdkSockHeader(s->Pd));
    NdkSockFreeAdapter(s->Adapter);
    NdkSockDeleteCaches(&s->Caches);
    NdkSockFreeWorkItem(s->WorkItem);
    NdkSockFreePool(s->RemoteAddress);
    NdkSockFreePool(s->LocalAddress);
    NdkSockFreePool(s->SendResults);
    NdkSockFreePool(s->ReceiveResults);
    NdkSockFreePool(s);
}
