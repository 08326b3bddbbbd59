// Storport driving an adapter through its life: the add, HwFindAdapter and
// HwInitialize, the supported adapter-control types, PnP stop and restart, system power
// transitions, and the removal with HwFreeAdapterResources.
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/registry.h"
#include "g7/stress.h"
#include "host.h"
#include "../kernel/stress_hooks.h"

namespace g7 {

namespace {

// BindDriverKey appends a backslash and a four-digit instance to this path, so the first key it
// makes up ends in \0000.
constexpr char kScsiAdapterClassKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e97b-e325-11ce-bfc1-08002be10318}";

// Memory the port allocates for a miniport: zeroed host memory, 16-byte aligned as pool is.
PVOID PortAllocate(size_t bytes)
{
    // aligned_alloc wants a size that is a multiple of the alignment: 20 bytes become 32. A
    // request for 0 still gets 16 bytes, so an empty extension has an address of its own. The
    // memory is released with free().
    size_t rounded = (bytes + 15) & ~size_t{15};
    if (rounded == 0) rounded = 16;
    void* p = aligned_alloc(16, rounded);
    if (p != nullptr) memset(p, 0, rounded);
    return p;
}

// The gate for the life-cycle calls on an existing adapter: it must be a known one, the thread
// must be bound to its machine, and the IRQL must be PASSIVE_LEVEL, since these calls sleep and
// wait.
StorportAdapter* Enter(StorportAdapter* adapter, const char* call)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, call);
    if (CurrentThread()->machine != a->machine) BugCheck(kPlatformMisuse, "%s: called from another machine", call);
    CheckIrqlAtMost(PASSIVE_LEVEL, call);
    return a;
}

[[noreturn]] void NotNow(StorportAdapter* a, const char* call)
{
    BugCheck(kPlatformMisuse, "%s: Storport makes no such call on adapter %p while it is %s", call,
             static_cast<void*>(a), StorportAdapterStateName(a->state));
}

// Takes StorLock itself, so it cannot be used where the lock is already held; such code writes
// a->state directly.
void SetState(StorportAdapter* a, StorportAdapterState state)
{
    std::lock_guard<std::mutex> lk(StorLock());
    a->state = state;
}

StorportAdapterState StateOf(StorportAdapter* a)
{
    std::lock_guard<std::mutex> lk(StorLock());
    return a->state;
}

// Rebuilds the configuration from the miniport's registration data and the start options. It
// starts from an empty structure each time, so a start after a stop does not see what
// HwFindAdapter wrote in the previous one.
void DefaultPortConfiguration(StorportAdapter* a, const StorportStartOptions& options)
{
    const VIRTUAL_HW_INITIALIZATION_DATA& init = a->driver->init;
    PORT_CONFIGURATION_INFORMATION& c = a->config;
    c = PORT_CONFIGURATION_INFORMATION{};
    c.Length = sizeof(c);
    c.SystemIoBusNumber = options.system_io_bus_number;
    c.SlotNumber = options.slot_number;
    c.AdapterInterfaceType = init.AdapterInterfaceType;
    // HwFindAdapter may lower this; a miniport that leaves it alone passes the check afterwards,
    // which refuses only 0.
    c.MaximumTransferLength = 0xFFFFFFFF;  // not set
    c.NumberOfPhysicalBreaks = 0xFFFFFFFF;
    c.NumberOfAccessRanges = init.NumberOfAccessRanges;
    c.NumberOfBuses = 1;
    c.MaximumNumberOfTargets = 8;
    c.MaximumNumberOfLogicalUnits = 8;
    c.MapBuffers = init.MapBuffers;
    c.NeedPhysicalAddresses = init.NeedPhysicalAddresses;
    c.TaggedQueuing = init.TaggedQueuing;
    c.AutoRequestSense = init.AutoRequestSense;
    c.MultipleRequestPerLu = init.MultipleRequestPerLu;
    c.ReceiveEvent = init.ReceiveEvent;
    c.DeviceExtensionSize = init.DeviceExtensionSize;
    c.SpecificLuExtensionSize = init.SpecificLuExtensionSize;
    c.SrbExtensionSize = init.SrbExtensionSize;
    c.SynchronizationModel = StorSynchronizeHalfDuplex;
    c.VirtualDevice = TRUE;
    c.BusResetHoldTime = 4'000'000;
    c.Dma64BitAddresses = SCSI_DMA64_SYSTEM_SUPPORTED;
}

// What Storport refuses in a port configuration.
bool PortConfigurationAcceptable(const PORT_CONFIGURATION_INFORMATION& c, std::string* why)
{
    // The first failing test names the reason, so a configuration with several faults reports one.
    // why is left untouched when the result is true.
    if (c.NumberOfBuses == 0) *why = "no buses";
    else if (c.MaximumNumberOfTargets == 0) *why = "no targets";
    else if (c.MaximumNumberOfLogicalUnits == 0) *why = "no logical units";
    else if (c.SynchronizationModel != StorSynchronizeHalfDuplex && c.SynchronizationModel != StorSynchronizeFullDuplex)
        *why = "an unknown synchronisation model";
    else if (c.MaximumTransferLength == 0) *why = "a maximum transfer length of 0";
    else return true;
    return false;
}

void QuerySupportedControlTypes(StorportAdapter* a)
{
    // Cleared first, so a second start does not keep the answers of the first. Without
    // HwAdapterControl both stay false, which keeps AdapterControl from being reached with a null
    // handler.
    a->supports_stop = a->supports_restart = false;
    PHW_ADAPTER_CONTROL control = a->driver->init.HwAdapterControl;
    if (control == nullptr) return;
    struct {
        ULONG MaxControlType;
        BOOLEAN SupportedTypeList[ScsiAdapterControlMax];
    } list{};
    // Tells the miniport how many entries the list has. The list starts zeroed, so a type the
    // miniport does not mark counts as unsupported.
    list.MaxControlType = ScsiAdapterControlMax;
    {
        // The inner block ends the scope, and with it the IRQL and spin lock checks, before the
        // answers are read.
        StorHandlerScope scope(a, "HwAdapterControl(0)");
        control(a->extension, ScsiQuerySupportedControlTypes, &list);
    }
    a->supports_stop = list.SupportedTypeList[ScsiStopAdapter] != FALSE;
    a->supports_restart = list.SupportedTypeList[ScsiRestartAdapter] != FALSE;
}

// Call only for a type the miniport reported as supported: the handler pointer is not tested here.
SCSI_ADAPTER_CONTROL_STATUS AdapterControl(StorportAdapter* a, SCSI_ADAPTER_CONTROL_TYPE type)
{
    // Declared before the scope because the scope keeps the pointer until its destructor has run;
    // locals are destroyed in reverse order.
    char name[32];
    snprintf(name, sizeof(name), "HwAdapterControl(%u)", static_cast<unsigned>(type));
    StorHandlerScope scope(a, name);
    return a->driver->init.HwAdapterControl(a->extension, type, nullptr);
}

// The adapter's number among its miniport's, and the PDO's driver key under the SCSI
// adapter class when PnP bound none: the lowest numbers no live adapter of the machine
// holds.
void BindDriverKey(Machine& machine, StorportAdapter* a)
{
    // Both sets are copied under the lock and used after it is released, so the registry calls
    // below run without StorLock. Numbers are unique among one miniport's adapters, driver keys
    // across the whole machine.
    std::set<ULONG> numbers;
    std::set<std::string> keys;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        for (StorportAdapter* other : a->driver->adapters) numbers.insert(other->number);
        for (StorportAdapter* other : StorStateLocked(*a->machine).adapters) keys.insert(other->driver_key);
    }
    while (numbers.count(a->number) != 0) a->number++;
    // A key that is already bound to the device is kept, and bound_driver_key is not set for it,
    // so removal leaves that binding alone.
    a->driver_key = RegistryDeviceKeyPath(machine, a->pdo, PLUGPLAY_REGKEY_DRIVER);
    if (!a->driver_key.empty()) return;
    for (int instance = 0;; instance++) {
        char tail[16];
        snprintf(tail, sizeof(tail), "\\%04d", instance);
        std::string path = std::string(kScsiAdapterClassKey) + tail;
        // With \0000 and \0001 held by live adapters the new one gets \0002; if the holder of
        // \0000 has been removed, \0000 is given out again.
        if (keys.count(path) != 0) continue;
        a->driver_key = path;
        break;
    }
    RegistryBindDeviceKey(machine, a->pdo, PLUGPLAY_REGKEY_DRIVER, a->driver_key);
    // Tells StorportRemoveDevice that the binding was made here and must be undone there.
    a->bound_driver_key = true;
}

// HwFindAdapter and HwInitialize; the adapter ends Started or Failed.
NTSTATUS FindAndInitialize(StorportAdapter* a, const StorportStartOptions& options)
{
    // The defaults have to be in place before the call, since HwFindAdapter edits this same
    // a->config.
    DefaultPortConfiguration(a, options);
    // The region belongs to the adapter, so the pointer given to the miniport outlives this call.
    // With 0 bytes it stays empty and the configuration's DumpRegion remains zeroed.
    a->dump_region.assign(options.dump_region_bytes, 0);
    if (!a->dump_region.empty()) {
        a->config.DumpRegion.VirtualBase = a->dump_region.data();
        // The host address serves as the physical one too, so both bases name the same bytes.
        a->config.DumpRegion.PhysicalBase.QuadPart = reinterpret_cast<LONGLONG>(a->dump_region.data());
        a->config.DumpRegion.Length = options.dump_region_bytes;
    }
    a->crash_dump = options.crash_dump;
    a->poison_completed_extensions = options.poison_completed_extensions;
    a->config.MiniportDumpData = options.miniport_dump_data;
    // Copied into the adapter, because HwFindAdapter gets a writable pointer to it and Restart
    // passes it on to a later start.
    a->argument_string = options.argument_string;
    BOOLEAN again = FALSE;
    ULONG found;
    {
        StorHandlerScope scope(a, "HwFindAdapter");
        found = a->driver->init.HwFindAdapter(a->extension, a->pdo, a->fdo, a->lower,
                                              a->argument_string.empty() ? nullptr : a->argument_string.data(),
                                              &a->config, &again);
    }
    // Everything but SP_RETURN_FOUND fails the start, and found is not set by this attempt.
    if (found != SP_RETURN_FOUND) {
        SetState(a, StorportAdapterState::Failed);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Set before the configuration is judged: the miniport may hold resources by now, and removal
    // must call HwFreeAdapterResources even if the configuration is refused.
    a->found = true;
    std::string why;
    if (!PortConfigurationAcceptable(a->config, &why)) {
        std::lock_guard<std::mutex> lk(StorLock());
        char text[200];
        snprintf(text, sizeof(text), "adapter %p: HwFindAdapter left a port configuration with %s",
                 static_cast<void*>(a), why.c_str());
        // The finding and the Failed state are written under one lock, so nobody holding it sees
        // one without the other.
        StorStateLocked(*a->machine).findings.push_back({"storport", text});
        a->state = StorportAdapterState::Failed;
        return STATUS_INVALID_PARAMETER;
    }
    // Asked on each start, after a successful find and before HwInitialize. StopForTransition and
    // Restart rely on the two flags this sets.
    QuerySupportedControlTypes(a);
    BOOLEAN ok;
    {
        // The dump stack's HwInitialize runs on the crashed machine (see StorportStartOptions).
        std::optional<CrashDumpScope> crashed;
        // Declared before the handler scope, so the handler's exit checks still run on the crashed
        // machine and the crash state ends after them. Without crash_dump the optional stays
        // empty.
        if (a->crash_dump) crashed.emplace(*a->machine->machine);
        StorHandlerScope scope(a, "HwInitialize");
        ok = a->driver->init.HwInitialize(a->extension);
    }
    if (!ok) {
        SetState(a, StorportAdapterState::Failed);
        return STATUS_ADAPTER_HARDWARE_ERROR;
    }
    std::vector<int> dpcs;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        // The state changes in the same critical section that issues the waiting requests, so a
        // request arriving in between cannot slip past both.
        a->state = StorportAdapterState::Started;
        StorIssueLocked(a, &dpcs);
    }
    // The DPCs are collected under StorLock and queued after it is released; the other places that
    // submit or issue requests follow the same pattern.
    StorQueuePortDpcs(a, dpcs);
    return STATUS_SUCCESS;
}

// How long the port waits for its own request or for a drain begun at `start`: two
// minutes, and for each firmware answer withheld on the machine since (or within a
// driver's wait for one before), the wait a driver is given for one: a stop that closes
// its connections may wait out each.
Ticks InternalWaitEnd(StorportAdapter* a, Ticks start)
{
    // With one answer withheld the limit is start + kStorInternalWait + kWithheldAnswerCost, with
    // two it is one kWithheldAnswerCost later. Callers ask again on each round, so an answer
    // withheld during the wait still moves the end.
    return start + kStorInternalWait +
           static_cast<Ticks>(FirmwareAnswersWithheldSinceOn(*a->machine, start - kWithheldAnswerCost)) *
               kWithheldAnswerCost;
}

// Sends one of the port's own requests to the adapter and waits for it.
void SendAdapterRequest(StorportAdapter* a, const StorportRequest& request, const char* what)
{
    std::vector<int> dpcs;
    StorportTicket ticket;
    const Ticks start = static_cast<Ticks>(KeQueryInterruptTime());
    {
        std::lock_guard<std::mutex> lk(StorLock());
        ticket = StorSubmitLocked(a, request, true, &dpcs);
    }
    StorQueuePortDpcs(a, dpcs);
    // Polls instead of blocking once, because the deadline can move while the request is out. Each
    // round sleeps 10 ms; the negative value makes the delay relative.
    while (!StorportEnded(a, ticket) && static_cast<Ticks>(KeQueryInterruptTime()) < InternalWaitEnd(a, start)) {
        LARGE_INTEGER delay;
        delay.QuadPart = -Milliseconds(10);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    // A last look decides, so a request that ended during the final sleep is not reported. A
    // request that never ended becomes a finding, and the transition goes on.
    if (!StorportWait(a, ticket, 0)) {
        std::lock_guard<std::mutex> lk(StorLock());
        char text[200];
        snprintf(text, sizeof(text), "adapter %p: the miniport never completed the %s request", static_cast<void*>(a),
                 what);
        StorStateLocked(*a->machine).findings.push_back({"storport", text});
    }
}

// Waits until no request is with the miniport.
void Drain(StorportAdapter* a, const char* when)
{
    const Ticks start = static_cast<Ticks>(KeQueryInterruptTime());
    for (;;) {
        // Worked out afresh each round and before StorLock is taken.
        const Ticks end = InternalWaitEnd(a, start);
        {
            std::lock_guard<std::mutex> lk(StorLock());
            // The count is tested before the time, so a drain that finishes right at the deadline
            // still counts as done. The lock is dropped before the sleep, which lets completions
            // bring the count down.
            if (a->in_miniport == 0) return;
            if (static_cast<Ticks>(KeQueryInterruptTime()) >= end) {
                char text[200];
                snprintf(text, sizeof(text), "adapter %p: %u request(s) still with the miniport %s",
                         static_cast<void*>(a), a->in_miniport, when);
                StorStateLocked(*a->machine).findings.push_back({"storport", text});
                return;
            }
        }
        LARGE_INTEGER delay;
        delay.QuadPart = -Milliseconds(10);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
}

// The adapter leaves the working state: the request that says why, the drain, then
// ScsiStopAdapter.
void StopForTransition(StorportAdapter* a, const StorportRequest& request, const char* what,
                       StorportAdapterState next)
{
    // The order matters. The request goes out while the adapter still takes requests, the new
    // state then holds later ones back, and only then can the drain reach zero. Setting the state
    // first would leave this request waiting with the others.
    SendAdapterRequest(a, request, what);
    SetState(a, next);  // requests wait from now on
    Drain(a, what);
    // Reached after the drain has emptied the miniport or given up with a finding. A miniport that
    // reported no stop support gets no call.
    if (a->supports_stop) AdapterControl(a, ScsiStopAdapter);
}

NTSTATUS Restart(StorportAdapter* a, bool scan)
{
    // Two ways back: a miniport that supports ScsiRestartAdapter keeps its configuration and gets
    // that one call; any other goes through HwFindAdapter and HwInitialize again.
    if (a->supports_restart) {
        if (AdapterControl(a, ScsiRestartAdapter) != ScsiAdapterControlSuccess) {
            SetState(a, StorportAdapterState::Failed);
            return STATUS_ADAPTER_HARDWARE_ERROR;
        }
        std::vector<int> dpcs;
        {
            std::lock_guard<std::mutex> lk(StorLock());
            // Requests held back since the stop are issued together with the change to Started.
            a->state = StorportAdapterState::Started;
            StorIssueLocked(a, &dpcs);
        }
        StorQueuePortDpcs(a, dpcs);
    } else {
        StorportStartOptions options;
        // These values are taken from the adapter now because FindAndInitialize clears a->config
        // first. Options not copied here take their defaults.
        options.system_io_bus_number = a->config.SystemIoBusNumber;
        options.slot_number = a->config.SlotNumber;
        options.argument_string = a->argument_string;
        options.poison_completed_extensions = a->poison_completed_extensions;
        NTSTATUS status = FindAndInitialize(a, options);
        if (!NT_SUCCESS(status)) return status;
    }
    if (scan) StorScan(a);
    return STATUS_SUCCESS;
}

}  // namespace

const char* StorportAdapterStateName(StorportAdapterState state)
{
    switch (state) {
    case StorportAdapterState::Added: return "added";
    case StorportAdapterState::Started: return "started";
    case StorportAdapterState::Stopped: return "stopped";
    case StorportAdapterState::PoweredDown: return "powered down";
    case StorportAdapterState::Failed: return "failed";
    }
    return "?";
}

// Brackets one call into the miniport: it notes the IRQL and the number of held spin locks for the
// destructor to compare. The constructor takes StorLock, so the caller must not hold it.
StorHandlerScope::StorHandlerScope(StorportAdapter* a, const char* handler)
    : a_(a), handler_(handler), irql_(KeGetCurrentIrql()), spin_locks_(CurrentThread()->spin_locks_held)
{
    std::lock_guard<std::mutex> lk(StorLock());
    // Logged before the handler runs, so a handler that brings the machine down is still the last
    // entry.
    a_->handler_log.emplace_back(handler);
    // Only the pointer is kept, so the string must outlive the scope.
    a_->busy_handler = handler;
}

// A handler must return at the IRQL it was called at and with as many spin locks held as before.
// Either difference stops the machine and names the handler.
StorHandlerScope::~StorHandlerScope()
{
    if (KeGetCurrentIrql() != irql_)
        BugCheck(kIrqlUnexpectedValue, "%s returned at %s (called at %s)", handler_, IrqlName(KeGetCurrentIrql()),
                 IrqlName(irql_));
    if (CurrentThread()->spin_locks_held != spin_locks_)
        BugCheck(kDriverVerifierDetectedViolation, "%s returned holding a spin lock", handler_);
    std::lock_guard<std::mutex> lk(StorLock());
    a_->busy_handler = nullptr;
}

NTSTATUS StorportAddDevice(Machine& machine, PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, StorportAdapter** adapter)
{
    MachineState& m = machine.state();
    if (CurrentThread()->machine != &m) BugCheck(kPlatformMisuse, "StorportAddDevice: called from another machine");
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorportAddDevice");
    if (adapter == nullptr || pdo == nullptr)
        BugCheck(kPlatformMisuse, "StorportAddDevice: missing adapter output or physical device object");
    *adapter = nullptr;
    StorDriverBlock* d;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        d = StorDriverOfLocked(m, driver);
        if (d == nullptr)
            BugCheck(kPlatformMisuse, "StorportAddDevice: driver object %p registered no Storport miniport",
                     static_cast<void*>(driver));
    }
    NTSTATUS status;
    // An injected failure returns before anything is created, so there is nothing to undo.
    if (ShouldFail("StorPortAddDevice", &status)) return status;

    // The unique_ptr frees the structure on the early returns below, but not the device objects;
    // those paths detach and delete them by hand, in the reverse order of their creation.
    auto a = std::make_unique<StorportAdapter>();
    a->machine = &m;
    a->driver = d;
    a->pdo = pdo;
    status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_CONTROLLER, FILE_DEVICE_SECURE_OPEN, FALSE, &a->fdo);
    if (!NT_SUCCESS(status)) return status;
    a->lower = IoAttachDeviceToDeviceStack(a->fdo, pdo);
    if (a->lower == nullptr) {
        IoDeleteDevice(a->fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    a->scan_item = IoAllocateWorkItem(a->fdo);
    if (a->scan_item == nullptr) {
        IoDetachDevice(a->lower);
        IoDeleteDevice(a->fdo);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    a->extension_size = d->init.DeviceExtensionSize;
    // Allocated after the last step that returns early, so none of the error paths has to free it.
    a->extension = PortAllocate(a->extension_size);
    // Must come before the adapter joins the lists further down; otherwise its own number would
    // count as taken.
    BindDriverKey(machine, a.get());
    a->fdo->Flags &= ~DO_DEVICE_INITIALIZING;

    int processors = static_cast<int>(m.processors.size());
    a->start_lists.resize(static_cast<size_t>(processors));
    for (int i = 0; i < processors; i++) {
        auto dpc = std::make_unique<KDPC>();
        KeInitializeDpc(dpc.get(), StorPortDpc, a.get());
        // One DPC per processor, each bound to its own, matching the start lists by position.
        KeSetTargetProcessorDpcEx(dpc.get(), &m.processors[static_cast<size_t>(i)]->number);
        a->port_dpcs.push_back(std::move(dpc));
    }
    KeInitializeTimer(&a->tick_timer);
    KeInitializeDpc(&a->tick_dpc, StorTickDpc, a.get());
    KeInitializeTimer(&a->retry_timer);
    KeInitializeDpc(&a->retry_dpc, StorRetryDpc, a.get());
    KeInitializeTimer(&a->call_timer);
    KeInitializeDpc(&a->call_dpc, StorTimerCallDpc, a.get());
    KeInitializeSpinLock(&a->start_io_lock);
    KeInitializeSpinLock(&a->interrupt_lock);
    KeInitializeMutex(&a->scan_mutex, 0);
    // Starts signalled, as no scan is running; a removal right after the add therefore does not
    // wait.
    KeInitializeEvent(&a->scans_idle, NotificationEvent, TRUE);

    std::lock_guard<std::mutex> lk(StorLock());
    // Ownership passes from the unique_ptr to the caller's handle, to be ended by
    // StorportRemoveDevice. Publishing comes last, so whoever finds the adapter in a list finds
    // its timers, locks and DPCs ready.
    StorportAdapter* raw = a.release();
    StorStateLocked(m).adapters.insert(raw);
    d->adapters.insert(raw);
    // Records which adapter an extension belongs to, as the miniport knows only its extension.
    StorRememberExtensionLocked(raw->extension, raw);
    *adapter = raw;
    return STATUS_SUCCESS;
}

NTSTATUS StorportStartDevice(StorportAdapter* adapter, const StorportStartOptions& options)
{
    StorportAdapter* a = Enter(adapter, "StorportStartDevice");
    // A start is taken once, from Added. After a failed start the adapter is Failed, and no call
    // here but the removal accepts it.
    if (StateOf(a) != StorportAdapterState::Added) NotNow(a, "StorportStartDevice");
    NTSTATUS status = FindAndInitialize(a, options);
    if (NT_SUCCESS(status) && options.scan) StorScan(a);
    return status;
}

NTSTATUS StorportStopDevice(StorportAdapter* adapter)
{
    StorportAdapter* a = Enter(adapter, "StorportStopDevice");
    if (StateOf(a) != StorportAdapterState::Started) NotNow(a, "StorportStopDevice");
    // Scans send requests of their own, so they are waited for before the stop begins.
    StorportWaitForScans(a);
    StorportRequest request;
    request.function = SRB_FUNCTION_PNP;
    request.pnp_action = StorStopDevice;
    request.srb_pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
    request.timeout_seconds = 0;
    StopForTransition(a, request, "PnP stop", StorportAdapterState::Stopped);
    return STATUS_SUCCESS;
}

NTSTATUS StorportRestartDevice(StorportAdapter* adapter, bool scan)
{
    StorportAdapter* a = Enter(adapter, "StorportRestartDevice");
    // A powered-down adapter is refused here; it comes back through StorportResumePower, which in
    // turn refuses a stopped one.
    if (StateOf(a) != StorportAdapterState::Stopped) NotNow(a, "StorportRestartDevice");
    return Restart(a, scan);
}

NTSTATUS StorportSetSystemPower(StorportAdapter* adapter, STOR_POWER_ACTION action)
{
    StorportAdapter* a = Enter(adapter, "StorportSetSystemPower");
    if (StateOf(a) != StorportAdapterState::Started) NotNow(a, "StorportSetSystemPower");
    StorportWaitForScans(a);
    StorportRequest request;
    request.function = SRB_FUNCTION_POWER;
    request.power_action = action;
    // The device state is D3 whatever the system action; only the action tells the miniport
    // whether this is a sleep or a shutdown.
    request.device_power_state = StorPowerDeviceD3;
    request.srb_power_flags = SRB_POWER_FLAGS_ADAPTER_REQUEST;
    request.timeout_seconds = 0;
    StopForTransition(a, request, "power", StorportAdapterState::PoweredDown);
    return STATUS_SUCCESS;
}

NTSTATUS StorportResumePower(StorportAdapter* adapter, bool scan)
{
    StorportAdapter* a = Enter(adapter, "StorportResumePower");
    if (StateOf(a) != StorportAdapterState::PoweredDown) NotNow(a, "StorportResumePower");
    return Restart(a, scan);
}

// Takes the adapter in any state. On success the adapter is deleted and the caller's pointer is
// dead; if a scan will not end, the function returns with the adapter still registered.
void StorportRemoveDevice(StorportAdapter* adapter)
{
    StorportAdapter* a = Enter(adapter, "StorportRemoveDevice");
    // A bus change may have queued a scan just before, or may report one while the
    // adapter stops: no scan is queued from now on, a running one stops at its next
    // request, and the adapter goes only once no scan holds it. Each request a scan
    // waits for is bounded, so the wait is too.
    {
        std::lock_guard<std::mutex> lk(StorLock());
        a->removing = true;
    }
    LARGE_INTEGER scan_wait;
    // Negative, so relative to now: twice the port's own wait.
    scan_wait.QuadPart = -(2 * kStorInternalWait);
    if (KeWaitForSingleObject(&a->scans_idle, Executive, KernelMode, FALSE, &scan_wait) != STATUS_SUCCESS) {
        std::lock_guard<std::mutex> lk(StorLock());
        char text[200];
        snprintf(text, sizeof(text), "adapter %p: a bus scan still runs at the removal; the adapter is left in place",
                 static_cast<void*>(a));
        StorStateLocked(*a->machine).findings.push_back({"storport", text});
        // Going on would free memory the scan still uses. The removing flag stays set, so no new
        // scan is queued.
        return;
    }
    StorEndServiceRequestsAtRemoval(a);
    StorportAdapterState state = StateOf(a);
    // Only a started adapter gets the removal request and the stop. One that is stopped or powered
    // down has been through StopForTransition already, and an added or failed one is not running.
    if (state == StorportAdapterState::Started) {
        StorportRequest request;
        request.function = SRB_FUNCTION_PNP;
        request.pnp_action = StorRemoveDevice;
        request.srb_pnp_flags = SRB_PNP_FLAGS_ADAPTER_REQUEST;
        request.timeout_seconds = 0;
        StopForTransition(a, request, "PnP removal", StorportAdapterState::Stopped);
    }
    // A miniport that found its adapter has resources to give back, whatever happened since.
    if (a->found && a->driver->init.HwFreeAdapterResources != nullptr) {
        StorHandlerScope scope(a, "HwFreeAdapterResources");
        a->driver->init.HwFreeAdapterResources(a->extension);
    }
    // The timers go before their DPCs are taken off the queue, because a timer still set could
    // queue its DPC again.
    KeCancelTimer(&a->tick_timer);
    KeCancelTimer(&a->retry_timer);
    KeCancelTimer(&a->call_timer);
    StorFreeTimersAtRemoval(a);
    StorFreeMiniportMemoryAtRemoval(a);
    // An empty path undoes the binding made in BindDriverKey, which leaves the key free for a
    // later adapter.
    if (a->bound_driver_key) RegistryBindDeviceKey(*a->machine->machine, a->pdo, PLUGPLAY_REGKEY_DRIVER, "");
    KeRemoveQueueDpc(&a->tick_dpc);
    KeRemoveQueueDpc(&a->retry_dpc);
    KeRemoveQueueDpc(&a->call_dpc);
    // Removing a DPC from the queue does not stop one that is already running; the flush waits for
    // it before the requests are freed.
    KeFlushQueuedDpcs();
    StorFreeRequestsAtRemoval(a);
    for (auto& dpc : a->port_dpcs) KeRemoveQueueDpc(dpc.get());
    // Waits out a port DPC that is still running, as it uses the adapter and its own KDPC, both of
    // which end with the delete below.
    KeFlushQueuedDpcs();

    {
        // The adapter leaves the lookups before its memory is freed, so a search under StorLock no
        // longer finds it.
        std::lock_guard<std::mutex> lk(StorLock());
        StorStateLocked(*a->machine).adapters.erase(a);
        a->driver->adapters.erase(a);
        StorForgetExtensionLocked(a->extension);
        // The unit extensions are released here, before clear() drops the units that point at
        // them.
        for (auto& [key, unit] : a->units) free(unit->extension);
        a->units.clear();
    }
    IoFreeWorkItem(a->scan_item);
    // The device is detached from the stack before it is deleted, and the work item, which was
    // allocated for it, has gone before both.
    IoDetachDevice(a->lower);
    IoDeleteDevice(a->fdo);
    // Pairs with PortAllocate. HwFreeAdapterResources was the last handler to use this memory.
    free(a->extension);
    delete a;
}

PVOID StorportDeviceExtension(StorportAdapter* adapter)
{
    return StorAdapterOrMisuse(adapter, "StorportDeviceExtension")->extension;
}

PDEVICE_OBJECT StorportFdo(StorportAdapter* adapter) { return StorAdapterOrMisuse(adapter, "StorportFdo")->fdo; }

StorportAdapterState StorportStateOf(StorportAdapter* adapter)
{
    return StateOf(StorAdapterOrMisuse(adapter, "StorportStateOf"));
}

PORT_CONFIGURATION_INFORMATION StorportPortConfiguration(StorportAdapter* adapter)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportPortConfiguration");
    std::lock_guard<std::mutex> lk(StorLock());
    // Returns a copy made under the lock, so it does not follow later changes to the adapter's own
    // configuration.
    return a->config;
}

std::vector<std::string> StorportHandlerLog(StorportAdapter* adapter)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportHandlerLog");
    std::lock_guard<std::mutex> lk(StorLock());
    // A copy as well, since handler scopes keep appending to the log under the same lock.
    return a->handler_log;
}

StorportCounters StorportCountersOf(StorportAdapter* adapter)
{
    StorportAdapter* a = StorAdapterOrMisuse(adapter, "StorportCountersOf");
    std::lock_guard<std::mutex> lk(StorLock());
    StorportCounters c = a->counters;
    return c;
}

std::string StorportDriverKeyPath(StorportAdapter* adapter)
{
    return StorAdapterOrMisuse(adapter, "StorportDriverKeyPath")->driver_key;
}

// Gives code outside this unnamed namespace the same zeroed, 16-byte aligned memory; null on
// failure, released with free().
PVOID StorPortAllocateForMiniport(size_t bytes) { return PortAllocate(bytes); }

}  // namespace g7
