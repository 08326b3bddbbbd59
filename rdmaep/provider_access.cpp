// NDK provider access: the library's global state, obtaining the operating system's NDK
// open-adapter and close-adapter routines through Winsock Kernel, an endpoint's NDK
// adapter and the limits derived from its information, the synchronous wrappers over
// NDK's asynchronous calls, and the pool and work-item helpers of the whole library.
#include <netioapi.h>

#include "ndksock_internal.h"

#include <wppstub.h>

// The last group, the limits, starts at the largest 32-bit value and stays so until
// NdkSockSetLimits replaces it. The two zero flags record how far NdkSockInitialize got, which is
// what NdkSockCleanup undoes.
NdkSockGlobals NdkSockGlobalState = {{}, {}, nullptr, nullptr, 0, 0, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};
PDRIVER_OBJECT NdkSockDriverObject = nullptr;

static_assert(NDKSOCK_WSK_NDK_CONTROL == WSK_GET_NDK_ROUTINES);
// Two function pointers of 8 bytes each, so this holds in a 64-bit build only.
static_assert(sizeof(WSK_NDK_ROUTINES) == 16);

namespace {

// WSK keeps the client's NPI for as long as the client is registered.
const WSK_CLIENT_DISPATCH NdkSockClientDispatch = {MAKE_WSK_VERSION(1, 0), 0, nullptr};
WSK_CLIENT_NPI NdkSockClientNpi = {nullptr, &NdkSockClientDispatch};

// Lives on the stack of a synchronous wrapper and is handed to the provider as the completion
// context. The wrapper therefore may not return while a call is pending.
struct NdkSockWaiter {
    KEVENT Event;
    NTSTATUS Status;
    NDK_OBJECT_HEADER* Object;
};

void NdkSockInitWaiter(NdkSockWaiter* w)
{
    KeInitializeEvent(&w->Event, NotificationEvent, FALSE);
    w->Status = STATUS_PENDING;
    w->Object = nullptr;
}

void NdkSockCreateDone(PVOID Context, NTSTATUS Status, NDK_OBJECT_HEADER* Object)
{
    auto* w = static_cast<NdkSockWaiter*>(Context);
    if (w == nullptr) return;
    // The results are stored before the event is set. Once it is set the waiting thread may return
    // and its stack frame, with this waiter, is gone, so nothing may touch w after KeSetEvent.
    w->Status = Status;
    w->Object = Object;
    KeSetEvent(&w->Event, IO_NO_INCREMENT, FALSE);
}

void NdkSockRequestComplete(PVOID Context, NTSTATUS Status)
{
    auto* w = static_cast<NdkSockWaiter*>(Context);
    if (w == nullptr) return;
    w->Status = Status;
    KeSetEvent(&w->Event, IO_NO_INCREMENT, FALSE);
}

// A close completion carries no status, so the context here is a bare event and not a waiter.
void NdkSockCloseDone(PVOID Context)
{
    if (Context == nullptr) return;
    KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
}

// NdkSockStartClose calls its completion without a null check, so a caller with nothing to do on
// completion passes this empty routine.
void NdkSockIgnoreClose(PVOID) {}
void NdkSockIgnoreRequest(PVOID, NTSTATUS) {}

// The result of an asynchronous call: the returned status, or the completion's once it
// comes. A failing create leaves the object null.
template <typename T>
NTSTATUS NdkSockSettleCreate(NTSTATUS status, NdkSockWaiter* w, T** object)
{
    // Only a pended create delivers its object through the completion. One that finishes at once
    // has already written it through the out pointer given to the provider, and w->Object is still
    // null then.
    if (status == STATUS_PENDING) {
        NdkSockWaitForProvider(&w->Event, "the provider's answer to a create, waiter", w);
        status = w->Status;
        *object = reinterpret_cast<T*>(w->Object);
    }
    if (!NT_SUCCESS(status)) *object = nullptr;
    return status;
}

NTSTATUS NdkSockSettleRequest(NTSTATUS status, NdkSockWaiter* w)
{
    if (status != STATUS_PENDING) return status;
    NdkSockWaitForProvider(&w->Event, "the provider's answer to a request, waiter", w);
    return w->Status;
}

// Comparing in 64 bits keeps a size above 4 GB from being cut before the comparison. The cast back
// loses nothing as long as one argument fits in 32 bits, as in the calls here.
ULONG NdkSockMin(ULONG64 a, ULONG64 b) { return (ULONG)(a < b ? a : b); }

}  // namespace

// Waits without an overall limit: a timeout only writes a trace and the loop waits again. Giving
// up would leave the provider with a pointer into a stack frame that no longer exists. Because it
// blocks, this and each wrapper that uses it must be called at APC_LEVEL or below.
void NdkSockWaitForProvider(PKEVENT Event, const char* What, const void* Object)
{
    LARGE_INTEGER interval;
    // A negative value is a time relative to now, in units of 100 ns: 1 second becomes
    // -10,000,000.
    interval.QuadPart = -static_cast<LONG64>(NdkSockWaitTraceSeconds) * 10 * 1000 * 1000;
    // The body first runs after one full interval has passed, so the count starts at one interval
    // and not at zero.
    for (ULONG waited = NdkSockWaitTraceSeconds;
         KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, &interval) == STATUS_TIMEOUT;
         waited += NdkSockWaitTraceSeconds)
        g7_wpp_trace(0, TRACE_LEVEL_ERROR, __func__, __LINE__, "endpoint library still waits for %s %p after %u s", What,
                     Object, waited);
}

// ---- Pool and work items ----

PVOID NdkSockAlloc(SIZE_T Size, ULONG Tag)
{
    // The pool zeroes the block where the system can (ExAllocatePool2 exists only from
    // Windows 10 2004 on; NDK, and so this library, from Windows 8).
    PVOID block = ExAllocatePoolZero(NonPagedPoolNx, Size, Tag);
    // Callers rely on zeroed memory: NdkSockFreeAdapter takes a null NdkAdapter or InterfaceAlias
    // to mean that the step was never reached.
    if (block != nullptr) RtlZeroMemory(block, Size);
    return block;
}

// Every block goes back whatever tag it was taken under: a tag check at the free would
// stop the system on the first block not taken as "Rdma".
void NdkSockFreePool(PVOID Block)
{
    if (Block != nullptr) ExFreePool(Block);
}

PIO_WORKITEM NdkSockAllocWorkItem(void)
{
    auto item = static_cast<PIO_WORKITEM>(NdkSockAlloc(IoSizeofWorkItem(), NDKSOCK_TAG_WORK_ITEM));
    // The item is tied to the driver object, so NdkSockDriverObject has to be set before the first
    // allocation.
    if (item != nullptr) IoInitializeWorkItem(NdkSockDriverObject, item);
    return item;
}

void NdkSockQueueWorkItem(PIO_WORKITEM WorkItem, PIO_WORKITEM_ROUTINE Routine, NdkSocket* Endpoint)
{
    IoQueueWorkItem(WorkItem, Routine, DelayedWorkQueue, Endpoint);
}

void NdkSockFreeWorkItem(PIO_WORKITEM WorkItem)
{
    if (WorkItem == nullptr) return;
    // An item set up with IoInitializeWorkItem must be uninitialized before its memory goes back,
    // and must not be queued at that time.
    IoUninitializeWorkItem(WorkItem);
    NdkSockFreePool(WorkItem);
}

// ---- WSK ----

NTSTATUS NdkSockInitialize(void)
{
    NdkSockGlobals* g = &NdkSockGlobalState;
    NTSTATUS status = WskRegister(&NdkSockClientNpi, &g->Registration);
    if (NT_SUCCESS(status)) {
        g->Registered = 1;
        // With WSK_NO_WAIT the capture fails at once if the WSK provider is not ready, instead of
        // blocking the caller.
        status = WskCaptureProviderNPI(&g->Registration, WSK_NO_WAIT, &g->ProviderNpi);
    }
    if (NT_SUCCESS(status)) {
        g->Captured = 1;
        WSK_NDK_ROUTINES routines = {};
        status = g->ProviderNpi.Dispatch->WskControlClient(g->ProviderNpi.Client, NDKSOCK_WSK_NDK_CONTROL, 0, NULL,
                                                           sizeof(routines), &routines, NULL, NULL);
        if (NT_SUCCESS(status)) {
            g->OpenAdapter = routines.OpenAdapter;
            g->CloseAdapter = routines.CloseAdapter;
        }
    }
    // Each flag is set right after its own step succeeds, so one cleanup serves a failure at any
    // point. If the capture fails, Registered is 1 and Captured 0, and only the registration is
    // undone.
    if (!NT_SUCCESS(status)) NdkSockCleanup();
    return status;
}

void NdkSockCleanup(void)
{
    NdkSockGlobals* g = &NdkSockGlobalState;
    // The provider NPI is released before deregistering because WskDeregister waits for captured
    // NPIs to be released. Clearing the flags makes a second call skip both steps.
    if (g->Captured) {
        WskReleaseProviderNPI(&g->Registration);
        g->Captured = 0;
    }
    if (g->Registered) {
        WskDeregister(&g->Registration);
        g->Registered = 0;
    }
    // A null OpenAdapter makes NdkSockOpenAdapter answer STATUS_DEVICE_NOT_READY.
    // NdkSockCloseAdapter has no such test, so adapters must be closed before this runs.
    g->OpenAdapter = NULL;
    g->CloseAdapter = NULL;
}

void NdkSockSetLimits(const NdkSockLimits* Limits, ULONG Size)
{
    // A record that is too short is ignored and the old limits stay. A longer one is accepted, and
    // only the part known here is copied.
    if (Limits == NULL || Size < sizeof(NdkSockLimits)) return;
    NdkSockGlobalState.Limits = *Limits;
}

// ---- The adapter ----

NTSTATUS NdkSockOpenAdapter(ULONG InterfaceIndex, NdkSockAdapter* Adapter)
{
    NdkSockGlobals* g = &NdkSockGlobalState;
    if (g->OpenAdapter == nullptr) return STATUS_DEVICE_NOT_READY;
    return g->OpenAdapter(g->ProviderNpi.Client, NDK_VERSION_2_0, InterfaceIndex, &Adapter->NdkAdapter);
}

NTSTATUS NdkSockCloseAdapter(NDK_ADAPTER* Adapter)
{
    NdkSockGlobals* g = &NdkSockGlobalState;
    return g->CloseAdapter(g->ProviderNpi.Client, Adapter);
}

NTSTATUS NdkSockQueryAdapterInfo(NDK_ADAPTER* Adapter, NDK_ADAPTER_INFO* Info)
{
    // Fields the provider does not fill read as zero, and NdkSockDeriveLimits turns a zero into a
    // limit of zero.
    RtlZeroMemory(Info, sizeof(*Info));
    ULONG size = sizeof(*Info);
    return Adapter->Dispatch->NdkQueryAdapterInfo(Adapter, Info, &size);
}

void NdkSockDeriveLimits(const NDK_ADAPTER_INFO* Info, NdkSockAdapter* Adapter)
{
    const ULONG64 maxReg = Info->MaxRegistrationSize;
    // A queue is made no deeper than a completion queue can be, then capped to what a USHORT
    // holds. A receive depth of 100000 with a CQ depth of 70000 gives 70000, then 65535; the cast
    // alone would have left 4464.
    Adapter->ReceiveDepth = (USHORT)NdkSockMin(NdkSockMin(Info->MaxReceiveQueueDepth, Info->MaxCqDepth), 0xFFFF);
    Adapter->SendDepth = (USHORT)NdkSockMin(NdkSockMin(Info->MaxInitiatorQueueDepth, Info->MaxCqDepth), 0xFFFF);
    Adapter->InboundReadLimit = (USHORT)NdkSockMin(Info->MaxInboundReadLimit, 0xFFFF);
    Adapter->OutboundReadLimit = (USHORT)NdkSockMin(Info->MaxOutboundReadLimit, 0xFFFF);
    Adapter->FastRegisterPageCount = (USHORT)NdkSockMin(Info->FRMRPageCount, 0xFFFF);
    Adapter->SendSgeLimit = (USHORT)NdkSockMin(Info->MaxInitiatorRequestSge, NDKSOCK_MAX_SGE);
    Adapter->ReadSgeLimit = (USHORT)NdkSockMin(Info->MaxReadRequestSge, NDKSOCK_MAX_SGE);
    Adapter->ReceiveSgeLimit = (USHORT)NdkSockMin(Info->MaxReceiveRequestSge, NDKSOCK_MAX_SGE);
    // 32-bit products, as the record keeps them (128 SGEs of 2 MB still fit).
    const ULONG rxBytes = (ULONG)(Adapter->ReceiveSgeLimit * NDKSOCK_MAX_SGE_BYTES);
    const ULONG txBytes = (ULONG)(Adapter->SendSgeLimit * NDKSOCK_MAX_SGE_BYTES);
    const ULONG rdBytes = (ULONG)(Adapter->ReadSgeLimit * NDKSOCK_MAX_SGE_BYTES);
    Adapter->ReceiveBufferSize =
        NdkSockMin(NdkSockMin(NdkSockMin(rxBytes, NDKSOCK_MAX_RECEIVE_BUFFER), Info->MaxTransferLength), maxReg);
    // The smallest of three bounds wins. At 2 MB an SGE, 4 SGEs allow 8 MB; with a transfer limit
    // of 1 GB and a registration limit of 4 MB the result is 4 MB.
    Adapter->SendRequestByteLimit = NdkSockMin(NdkSockMin(txBytes, Info->MaxTransferLength), maxReg);
    Adapter->ReadRequestByteLimit = NdkSockMin(NdkSockMin(rdBytes, Info->MaxTransferLength), maxReg);
    UCHAR flags = 0;
    if (Info->AdapterFlags & NDK_ADAPTER_FLAG_CQ_INTERRUPT_MODERATION_SUPPORTED) flags |= NDKSOCK_ADAPTER_CQ_MODERATION;
    // Version 1.1 fails this test while 1.2 and 2.0 pass. The minor number counts only under major
    // 1, or 2.0 would be turned away.
    if (Info->Version.Major > 1 || (Info->Version.Major == 1 && Info->Version.Minor >= 2))
        flags |= NDKSOCK_ADAPTER_EXTENDED_RESULTS | NDKSOCK_ADAPTER_DEFERRED_POSTING;
    Adapter->Flags = flags;
}

// Takes a record at any stage of NdkSockAttachAdapter, including null. The NDK adapter is closed
// before the record that holds its pointer is freed.
void NdkSockFreeAdapter(NdkSockAdapter* Adapter)
{
    if (Adapter == nullptr) return;
    if (Adapter->NdkAdapter != nullptr) NdkSockCloseAdapter(Adapter->NdkAdapter);
    NdkSockFreePool(Adapter->InterfaceAlias);
    NdkSockFreePool(Adapter);
}

// Builds the adapter record in steps, each run only if the one before succeeded. On success the
// endpoint owns the record; on failure everything taken is given back and Endpoint->Adapter is
// null.
NTSTATUS NdkSockAttachAdapter(ULONG InterfaceIndex, NdkSocket* Endpoint)
{
    auto* adapter = static_cast<NdkSockAdapter*>(NdkSockAlloc(sizeof(NdkSockAdapter), NDKSOCK_TAG_ADAPTER));
    auto* info = static_cast<NDK_ADAPTER_INFO*>(NdkSockAlloc(sizeof(NDK_ADAPTER_INFO), NDKSOCK_TAG_ADAPTER_INFO));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (adapter != nullptr && info != nullptr) {
        status = NdkSockOpenAdapter(InterfaceIndex, adapter);
        // Whatever a failed open left in the pointer is dropped, so that NdkSockFreeAdapter does
        // not close an adapter that was never opened.
        if (!NT_SUCCESS(status)) adapter->NdkAdapter = nullptr;
        if (NT_SUCCESS(status)) status = NdkSockQueryAdapterInfo(adapter->NdkAdapter, info);
        if (NT_SUCCESS(status)) {
            adapter->InterfaceIndex = InterfaceIndex;
            NdkSockDeriveLimits(info, adapter);
            adapter->InterfaceAlias =
                static_cast<PWCHAR>(NdkSockAlloc(NDKSOCK_ALIAS_CHARS * sizeof(WCHAR), NDKSOCK_TAG_ALIAS));
            if (adapter->InterfaceAlias == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
        }
        if (NT_SUCCESS(status)) {
            NET_LUID luid;
            // The alias can be looked up only by LUID, so the index is converted first.
            status = ConvertInterfaceIndexToLuid(InterfaceIndex, &luid);
            if (NT_SUCCESS(status)) status = ConvertInterfaceLuidToAlias(&luid, adapter->InterfaceAlias, NDKSOCK_ALIAS_CHARS);
        }
    }
    // The raw information is needed only to derive the limits, so it is freed on success and
    // failure alike.
    NdkSockFreePool(info);
    if (!NT_SUCCESS(status)) {
        NdkSockFreeAdapter(adapter);
        Endpoint->Adapter = nullptr;
        return status;
    }
    Endpoint->Adapter = adapter;
    return STATUS_SUCCESS;
}

// The sizes of SOCKADDR_IN (16) and SOCKADDR_IN6 (28). Zero stands for a null address or another
// family.
ULONG NdkSockAddressLength(const SOCKADDR* Address)
{
    if (Address == nullptr) return 0;
    if (Address->sa_family == AF_INET) return 16;
    if (Address->sa_family == AF_INET6) return 28;
    return 0;
}

// ---- Synchronous wrappers ----

NTSTATUS NdkSockCreatePd(NDK_ADAPTER* Adapter, NDK_PD** Pd)
{
    NdkSockWaiter w;
    NdkSockInitWaiter(&w);
    *Pd = nullptr;
    // The out pointer goes both to the provider, which fills it if the create finishes at once,
    // and to NdkSockSettleCreate, which fills it from the completion or nulls it on failure. The
    // other create wrappers follow the same pattern.
    return NdkSockSettleCreate(Adapter->Dispatch->NdkCreatePd(Adapter, NdkSockCreateDone, &w, Pd), &w, Pd);
}

NTSTATUS NdkSockCreateConnector(NDK_ADAPTER* Adapter, NDK_CONNECTOR** Connector)
{
    NdkSockWaiter w;
    NdkSockInitWaiter(&w);
    *Connector = nullptr;
    return NdkSockSettleCreate(Adapter->Dispatch->NdkCreateConnector(Adapter, NdkSockCreateDone, &w, Connector), &w,
                               Connector);
}

// Notify and Context stay with the CQ for its notifications, while the waiter serves only the
// create itself.
NTSTATUS NdkSockCreateCq(NDK_ADAPTER* Adapter, ULONG Depth, NDK_FN_CQ_NOTIFICATION_CALLBACK* Notify, PVOID Context,
                         GROUP_AFFINITY* Affinity, NDK_CQ** Cq)
{
    NdkSockWaiter w;
    NdkSockInitWaiter(&w);
    *Cq = nullptr;
    return NdkSockSettleCreate(
        Adapter->Dispatch->NdkCreateCq(Adapter, Depth, Notify, Context, Affinity, NdkSockCreateDone, &w, Cq), &w, Cq);
}

NTSTATUS NdkSockCreateMr(NDK_PD* Pd, NDK_MR** Mr)
{
    NdkSockWaiter w;
    NdkSockInitWaiter(&w);
    *Mr = nullptr;
    // TRUE asks for a fast-register region, which still has to go through
    // NdkSockInitFastRegisterMr with its page count before use.
    return NdkSockSettleCreate(Pd->Dispatch->NdkCreateMr(Pd, TRUE, NdkSockCreateDone, &w, Mr), &w, Mr);
}

NTSTATUS NdkSockCreateQp(NDK_PD* Pd, NDK_CQ* ReceiveCq, NDK_CQ* SendCq, PVOID Context, ULONG ReceiveDepth,
                         ULONG SendDepth, ULONG ReceiveSge, ULONG SendSge, NDK_QP** Qp)
{
    NdkSockWaiter w;
    NdkSockInitWaiter(&w);
    *Qp = nullptr;
    // The 0 is the inline data size: no inline data is requested for the queue pair.
    return NdkSockSettleCreate(Pd->Dispatch->NdkCreateQp(Pd, ReceiveCq, SendCq, Context, ReceiveDepth, SendDepth,
                                                         ReceiveSge, SendSge, 0, NdkSockCreateDone, &w, Qp),
                               &w, Qp);
}

NTSTATUS NdkSockInitFastRegisterMr(NDK_MR* Mr, ULONG PageCount)
{
    NdkSockWaiter w;
    NdkSockInitWaiter(&w);
    return NdkSockSettleRequest(
        Mr->Dispatch->NdkInitializeFastRegisterMr(Mr, PageCount, TRUE, NdkSockRequestComplete, &w), &w);
}

// The endpoint's connector, queue pair and adapter must exist already, since the read limits
// offered to the peer come from the adapter record. NdkSockCompleteConnect follows once this
// succeeds.
NTSTATUS NdkSockConnectQp(NdkSocket* Endpoint, ULONG LocalLength, ULONG RemoteLength)
{
    NdkSockWaiter w;
    NdkSockInitWaiter(&w);
    NDK_CONNECTOR* c = Endpoint->Connector;
    return NdkSockSettleRequest(
        c->Dispatch->NdkConnect(c, Endpoint->Qp, Endpoint->LocalAddress, LocalLength, Endpoint->RemoteAddress,
                                RemoteLength, Endpoint->Adapter->InboundReadLimit, Endpoint->Adapter->OutboundReadLimit,
                                Endpoint->PrivateDataLength != 0 ? Endpoint->PrivateData : nullptr,
                                Endpoint->PrivateDataLength, NdkSockRequestComplete, &w),
        &w);
}

namespace {
// The provider calls this with the endpoint registered in NdkSockCompleteConnect, so the endpoint
// must stay allocated for as long as the connector can report a disconnect.
void NdkSockDisconnectEvent(PVOID Context)
{
    NdkSockDisconnect(static_cast<NdkSocket*>(Context), FALSE);
}
}  // namespace

NTSTATUS NdkSockCompleteConnect(NdkSocket* Endpoint)
{
    NdkSockWaiter w;
    NdkSockInitWaiter(&w);
    NDK_CONNECTOR* c = Endpoint->Connector;
    // Two contexts with different lifetimes: the endpoint for later disconnect events, and the
    // stack waiter for this request alone.
    return NdkSockSettleRequest(
        c->Dispatch->NdkCompleteConnect(c, NdkSockDisconnectEvent, Endpoint, NdkSockRequestComplete, &w), &w);
}

// Done runs once whether the close finishes at once or pends, so a caller can put its follow-up
// work there. It may run before this returns, so a caller must not count on Context still existing
// afterwards.
NTSTATUS NdkSockStartClose(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Done, PVOID Context)
{
    // Every object's dispatch table starts with its close function.
    auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(Object->Dispatch);
    const NTSTATUS status = close(Object, Done, Context);
    // The provider calls the completion only for a close that pended.
    if (status != STATUS_PENDING) Done(Context);
    return status;
}

NTSTATUS NdkSockCloseObject(NDK_OBJECT_HEADER* Object)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    const NTSTATUS status = NdkSockStartClose(Object, NdkSockCloseDone, &event);
    // A close that did not pend has its real status here. For one that pended, the completion
    // brings no status, so success is returned once the event is set.
    if (status != STATUS_PENDING) return status;
    NdkSockWaitForProvider(&event, "the provider's close of NDK object", Object);
    return STATUS_SUCCESS;
}

// Returns without waiting, so the close may still be in progress and the object must not be used
// again.
void NdkSockCloseObjectAsync(NDK_OBJECT_HEADER* Object) { NdkSockStartClose(Object, NdkSockIgnoreClose, nullptr); }

// The completion routine NdkBuildLam is given; the library takes a non-failing return as
// done and does not wait.
NDK_FN_REQUEST_COMPLETION* const NdkSockLamCompletion = NdkSockIgnoreRequest;
