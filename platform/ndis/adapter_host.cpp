// NDIS driving an added adapter through its life: MiniportInitializeEx, pause,
// restart, PnP events, hang checks and resets, shutdown and halt, each called through
// the characteristics the driver registered and only in a state where NDIS would.

#include <cstdio>

#include "g7/netio.h"
#include "host.h"

namespace g7 {

namespace {

const char* StateName(NdisAdapterState state)
{
    switch (state) {
    case NdisAdapterState::Adding: return "adding";
    case NdisAdapterState::Added: return "added";
    case NdisAdapterState::Initializing: return "initialising";
    case NdisAdapterState::Paused: return "paused";
    case NdisAdapterState::Running: return "running";
    case NdisAdapterState::Halted: return "halted";
    case NdisAdapterState::Removing: return "removing";
    }
    return "?";
}

// The adapter for a host call on the calling machine thread, at PASSIVE_LEVEL, with no
// handler of it running.
NdisAdapter* Enter(NdisAdapter* adapter, const char* call)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, call);
    if (CurrentThread()->machine != a->machine) BugCheck(kPlatformMisuse, "%s: called from another machine", call);
    CheckIrqlAtMost(PASSIVE_LEVEL, call);
    return a;
}

[[noreturn]] void NotNow(NdisAdapter* a, const char* call)
{
    BugCheck(kPlatformMisuse, "%s: NDIS makes no such call on adapter %p while it is %s%s%s", call,
             static_cast<void*>(a), StateName(a->state), a->busy != nullptr ? " and inside " : "",
             a->busy != nullptr ? a->busy : "");
}

void CheckReturnedAtPassive(const char* handler)
{
    if (CurrentThread()->irql != PASSIVE_LEVEL)
        BugCheck(kIrqlUnexpectedValue, "%s returned at %s", handler, IrqlName(CurrentThread()->irql));
}

// Takes the state under the NDIS lock and checks it is one of `allowed`.
NdisAdapterState CheckState(NdisAdapter* a, const char* call, std::initializer_list<NdisAdapterState> allowed)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    // After MiniportShutdownEx only the halt may follow.
    if (a->busy != nullptr || a->shut_down) NotNow(a, call);
    for (NdisAdapterState s : allowed)
        if (a->state == s) return s;
    NotNow(a, call);
}

// What NDIS does with a registration the miniport still holds when the adapter's
// life ends: reports it and takes it back (NDIS lock held).
void ReclaimScatterGatherDmaLocked(NdisAdapter* a, const char* when)
{
    if (a->sg_dma == nullptr) return;
    char text[160];
    snprintf(text, sizeof(text), "adapter %p (class instance %04d) %s with its scatter-gather DMA still registered",
             static_cast<void*>(a), a->instance, when);
    NdisMachine& n = NdisStateLocked(*a->machine);
    n.findings.push_back({"ndis", text});
    n.sg_dmas.erase(a->sg_dma);
    NdisDeleteSgDma(a->sg_dma);
    a->sg_dma = nullptr;
}

// The lists still mapped through a registration the miniport kept to the end of the
// adapter's life (NDIS lock not held).
void ReclaimMappedListsOf(NdisAdapter* a, const char* when)
{
    NdisSgDma* dma;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        dma = a->sg_dma;
    }
    if (dma == nullptr) return;
    KeRemoveQueueDpc(&dma->delivery_dpc);
    KeFlushQueuedDpcs();
    NdisReclaimMappedSgLists(dma, when);
}

// Drops every attribute of the initialisation (the add-device ones stay).
void DiscardInitialisationLocked(NdisAdapter* a)
{
    for (auto it = a->attributes.begin(); it != a->attributes.end();) {
        if (it->first == NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES)
            ++it;
        else
            it = a->attributes.erase(it);
    }
    a->adapter_context = nullptr;
}

NDIS_HANDLE ContextLocked(NdisAdapter* a)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    return a->adapter_context;
}

void SetState(NdisAdapter* a, NdisAdapterState state)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    a->state = state;
}

}  // namespace

namespace {
thread_local NdisAdapter* t_handler_adapter = nullptr;
}  // namespace

NdisAdapter* NdisHandlerAdapter() { return t_handler_adapter; }

NdisHandlerScope::NdisHandlerScope(NdisAdapter* a, const char* handler) : a_(a), saved_(t_handler_adapter)
{
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        a_->busy = handler;
    }
    t_handler_adapter = a;
}

NdisHandlerScope::~NdisHandlerScope()
{
    t_handler_adapter = saved_;
    std::lock_guard<std::mutex> lk(NdisLock());
    a_->busy = nullptr;
}

NDIS_STATUS NdisInitializeAdapter(NdisAdapter* adapter, const NdisInitializeOptions& options)
{
    NdisAdapter* a = Enter(adapter, "NdisInitializeAdapter");
    NDIS_MINIPORT_INIT_PARAMETERS parameters{};
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        if (a->busy != nullptr || (a->state != NdisAdapterState::Added && a->state != NdisAdapterState::Halted))
            NotNow(a, "NdisInitializeAdapter");
        NdisMachine& n = NdisStateLocked(*a->machine);
        NET_IFINDEX index = options.if_index;
        if (index == 0) {
            // Interface indexes of a machine are never reused while it runs, and none is
            // the loopback pseudo-interface's: an address look-up by index would find
            // 127.0.0.1 on the adapter.
            do {
                index = ++n.next_if_index;
            } while (index == 0 || index == kLoopbackInterfaceIndex);
        }
        a->if_index = index;
        DiscardInitialisationLocked(a);
        a->surprise_removed = false;
        a->shut_down = false;
        a->state = NdisAdapterState::Initializing;
        parameters.Header = {options.header_type, options.header_revision, options.header_size};
        parameters.MiniportAddDeviceContext = a->add_device_context;
        parameters.IfIndex = index;
        parameters.NetLuid.Info.IfType = IF_TYPE_ETHERNET_CSMACD;
        parameters.NetLuid.Info.NetLuidIndex = index & 0xFFFFFF;
    }

    NDIS_STATUS status;
    {
        NdisHandlerScope scope(a, "MiniportInitializeEx");
        status = a->driver->characteristics.InitializeHandlerEx(a, a->driver->driver_context, &parameters);
        CheckReturnedAtPassive("MiniportInitializeEx");
    }

    if (status != NDIS_STATUS_SUCCESS) ReclaimMappedListsOf(a, "failed its initialisation");
    std::lock_guard<std::mutex> lk(NdisLock());
    if (status == NDIS_STATUS_SUCCESS) {
        if (a->attributes.count(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES) == 0)
            BugCheck(kDriverVerifierDetectedViolation,
                     "MiniportInitializeEx of adapter %p succeeded without registering its registration attributes",
                     static_cast<void*>(a));
        a->state = NdisAdapterState::Paused;
        return NDIS_STATUS_SUCCESS;
    }
    // NDIS forgets what the failed initialisation registered and may try again.
    ReclaimScatterGatherDmaLocked(a, "failed its initialisation");
    DiscardInitialisationLocked(a);
    a->state = NdisAdapterState::Added;
    return NT_SUCCESS(status) ? NDIS_STATUS_FAILURE : status;
}

NDIS_STATUS NdisPauseAdapter(NdisAdapter* adapter)
{
    NdisAdapter* a = Enter(adapter, "NdisPauseAdapter");
    CheckState(a, "NdisPauseAdapter", {NdisAdapterState::Running});
    NDIS_MINIPORT_PAUSE_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1};
    parameters.PauseReason = NDIS_PAUSE_NDIS_INTERNAL;
    // The protocols above pause first and give back what they hold, so a miniport's
    // pause never waits on received lists. They are pausing from here on: a list the
    // miniport indicates meanwhile comes back at once, as one indicated inside
    // MiniportPause does, instead of staying held through the pause.
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        a->busy = "MiniportPause";
    }
    NdisReturnHeldReceives(a, nullptr);
    NDIS_STATUS status;
    {
        NdisHandlerScope scope(a, "MiniportPause");
        status = a->driver->characteristics.PauseHandler(ContextLocked(a), &parameters);
        CheckReturnedAtPassive("MiniportPause");
    }
    if (status == NDIS_STATUS_PENDING)
        BugCheck(kPlatformMisuse, "MiniportPause of adapter %p pended; these miniports pause synchronously",
                 static_cast<void*>(a));
    if (status == NDIS_STATUS_SUCCESS) {
        // A paused miniport holds no sends: it completes them all before its pause does.
        LONG outstanding = a->sends_outstanding.load();
        std::lock_guard<std::mutex> lk(NdisLock());
        if (outstanding != 0) {
            char text[160];
            snprintf(text, sizeof(text), "adapter %p (class instance %04d) paused with %d sends outstanding",
                     static_cast<void*>(a), a->instance, static_cast<int>(outstanding));
            NdisStateLocked(*a->machine).findings.push_back({"ndis", text});
        }
        a->state = NdisAdapterState::Paused;
    }
    return status;
}

NDIS_STATUS NdisRestartAdapter(NdisAdapter* adapter)
{
    NdisAdapter* a = Enter(adapter, "NdisRestartAdapter");
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        if (a->busy != nullptr || a->state != NdisAdapterState::Paused || a->shut_down || a->surprise_removed)
            NotNow(a, "NdisRestartAdapter");
    }
    NDIS_MINIPORT_RESTART_PARAMETERS parameters{};
    parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1,
                         NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1};
    NDIS_STATUS status;
    {
        NdisHandlerScope scope(a, "MiniportRestart");
        status = a->driver->characteristics.RestartHandler(ContextLocked(a), &parameters);
        CheckReturnedAtPassive("MiniportRestart");
    }
    if (status == NDIS_STATUS_PENDING)
        BugCheck(kPlatformMisuse, "MiniportRestart of adapter %p pended; these miniports restart synchronously",
                 static_cast<void*>(a));
    if (status == NDIS_STATUS_SUCCESS) SetState(a, NdisAdapterState::Running);
    return status;
}

void NdisHaltAdapter(NdisAdapter* adapter, NDIS_HALT_ACTION action)
{
    NdisAdapter* a = Enter(adapter, "NdisHaltAdapter");
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // A surprise-removed or shut-down adapter is halted as it is.
        bool allowed = a->busy == nullptr &&
                       (a->state == NdisAdapterState::Paused ||
                        (a->state == NdisAdapterState::Running && (a->surprise_removed || a->shut_down)));
        if (!allowed) NotNow(a, "NdisHaltAdapter");
    }
    // Only a halt without a pause finds lists held: NDIS gives them back first, so the
    // miniport can free them, and reports that they were.
    NdisReturnHeldReceives(a, "halted");
    {
        NdisHandlerScope scope(a, "MiniportHaltEx");
        a->driver->characteristics.HaltHandlerEx(ContextLocked(a), action);
        CheckReturnedAtPassive("MiniportHaltEx");
    }
    NdisReclaimSharedMemory(a, "halted");
    ReclaimMappedListsOf(a, "halted");
    std::lock_guard<std::mutex> lk(NdisLock());
    ReclaimScatterGatherDmaLocked(a, "halted");
    NdisReportIoWorkItemsAtHaltLocked(a);
    NdisEndOidRequestsAtHaltLocked(a);
    DiscardInitialisationLocked(a);
    a->state = NdisAdapterState::Halted;
}

void NdisShutdownAdapter(NdisAdapter* adapter, NDIS_SHUTDOWN_ACTION action)
{
    NdisAdapter* a = Enter(adapter, "NdisShutdownAdapter");
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        bool allowed = a->busy == nullptr && !a->shut_down &&
                       (a->state == NdisAdapterState::Paused || a->state == NdisAdapterState::Running);
        if (!allowed) NotNow(a, "NdisShutdownAdapter");
    }
    {
        NdisHandlerScope scope(a, "MiniportShutdownEx");
        if (action == NdisShutdownBugCheck) {
            // At a bug check the system runs at HIGH_LEVEL: the handler may not wait,
            // allocate or queue work, which the verifier's IRQL checks stop.
            KIRQL irql;
            KeRaiseIrql(HIGH_LEVEL, &irql);
            a->driver->characteristics.ShutdownHandlerEx(ContextLocked(a), action);
            if (CurrentThread()->irql != HIGH_LEVEL)
                BugCheck(kIrqlUnexpectedValue, "MiniportShutdownEx returned at %s", IrqlName(CurrentThread()->irql));
            KeLowerIrql(irql);
        } else {
            a->driver->characteristics.ShutdownHandlerEx(ContextLocked(a), action);
        }
        CheckReturnedAtPassive("MiniportShutdownEx");
    }
    std::lock_guard<std::mutex> lk(NdisLock());
    a->shut_down = true;
}

void NdisDevicePnPEventNotify(NdisAdapter* adapter, NDIS_DEVICE_PNP_EVENT event)
{
    NdisAdapter* a = Enter(adapter, "NdisDevicePnPEventNotify");
    if (event < NdisDevicePnPEventQueryRemoved || event >= NdisDevicePnPEventMaximum)
        BugCheck(kPlatformMisuse, "NdisDevicePnPEventNotify: event %d is none NDIS sends", static_cast<int>(event));
    CheckState(a, "NdisDevicePnPEventNotify", {NdisAdapterState::Paused, NdisAdapterState::Running});
    NET_DEVICE_PNP_EVENT notification{};
    notification.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_DEVICE_PNP_EVENT_REVISION_1,
                           NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1};
    notification.PortNumber = NDIS_DEFAULT_PORT_NUMBER;
    notification.DevicePnPEvent = event;
    if (event == NdisDevicePnPEventSurpriseRemoved) {
        // From here on NDIS halts the adapter whatever it was doing.
        std::lock_guard<std::mutex> lk(NdisLock());
        a->surprise_removed = true;
    }
    NdisHandlerScope scope(a, "MiniportDevicePnPEventNotify");
    a->driver->characteristics.DevicePnPEventNotifyHandler(ContextLocked(a), &notification);
    CheckReturnedAtPassive("MiniportDevicePnPEventNotify");
}

BOOLEAN NdisCheckForHang(NdisAdapter* adapter)
{
    NdisAdapter* a = Enter(adapter, "NdisCheckForHang");
    CheckState(a, "NdisCheckForHang", {NdisAdapterState::Paused, NdisAdapterState::Running});
    MINIPORT_CHECK_FOR_HANG_HANDLER check = a->driver->characteristics.CheckForHangHandlerEx;
    // Without the handler NDIS's hang timer never asks.
    if (check == nullptr) return FALSE;
    NdisHandlerScope scope(a, "MiniportCheckForHangEx");
    BOOLEAN hung = check(ContextLocked(a));
    CheckReturnedAtPassive("MiniportCheckForHangEx");
    return hung;
}

NDIS_STATUS NdisResetAdapter(NdisAdapter* adapter, BOOLEAN* addressing_reset)
{
    NdisAdapter* a = Enter(adapter, "NdisResetAdapter");
    CheckState(a, "NdisResetAdapter", {NdisAdapterState::Paused, NdisAdapterState::Running});
    BOOLEAN addressing = FALSE;
    MINIPORT_RESET_HANDLER reset = a->driver->characteristics.ResetHandlerEx;
    NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
    if (reset != nullptr) {
        NdisHandlerScope scope(a, "MiniportResetEx");
        status = reset(ContextLocked(a), &addressing);
        CheckReturnedAtPassive("MiniportResetEx");
    }
    if (addressing_reset != nullptr) *addressing_reset = addressing;
    return status;
}

NdisAdapterRunState NdisAdapterStateOf(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisAdapterStateOf");
    std::lock_guard<std::mutex> lk(NdisLock());
    switch (a->state) {
    case NdisAdapterState::Initializing: return NdisAdapterRunState::Initializing;
    case NdisAdapterState::Paused: return NdisAdapterRunState::Paused;
    case NdisAdapterState::Running: return NdisAdapterRunState::Running;
    case NdisAdapterState::Halted: return NdisAdapterRunState::Halted;
    default: return NdisAdapterRunState::Added;
    }
}

NDIS_HANDLE NdisAdapterContext(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisAdapterContext");
    return ContextLocked(a);
}

// The removal of an adapter NDIS initialised: pause it when it runs, then halt it, as
// NDIS does before it lets the miniport remove the device.
void NdisHaltForRemoval(NdisAdapter* a)
{
    NdisAdapterState state;
    bool as_it_is;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        state = a->state;
        as_it_is = a->surprise_removed || a->shut_down;
    }
    if (state != NdisAdapterState::Paused && state != NdisAdapterState::Running) return;
    if (state == NdisAdapterState::Running && !as_it_is) {
        NDIS_STATUS status = NdisPauseAdapter(a);
        if (status != NDIS_STATUS_SUCCESS)
            BugCheck(kPlatformMisuse, "MiniportPause of adapter %p failed with %#x before its removal",
                     static_cast<void*>(a), status);
    }
    NdisHaltAdapter(a, NdisHaltDeviceDisabled);
}

}  // namespace g7
