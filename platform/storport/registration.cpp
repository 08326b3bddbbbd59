// Miniport registration: StorPortInitialize, the unload routine Storport installs in
// the miniport's driver object (which calls HwCleanupTracing), the per-machine state
// and the checks at machine shutdown.
#include <atomic>
#include <cstdio>
#include <unordered_map>

#include "g7/faults.h"
#include "host.h"

namespace g7 {

namespace {

// Keeps the port's state for every machine in one process-wide book guarded by StorLock.
// StorPortInitialize adds a driver block to the current machine's state and puts
// StorUnloadMiniport in the driver object; unloading undoes both and then runs the driver's own
// routine. Device extensions are resolved to adapters through one shared table, with a per-thread
// cache in front that a generation counter invalidates. At machine shutdown one hook reports what
// is still registered and another deletes it.
struct StorBook {
    std::map<MachineState*, std::unique_ptr<StorMachine>> machines;
    std::unordered_map<PVOID, StorportAdapter*> extensions;  // device extension -> adapter, every machine
};

// Created on first use and never deleted, so it is there for hooks and threads that run during
// static initialisation or late in process exit.
StorBook& Book()
{
    static auto* book = new StorBook();
    return *book;
}

// Every change to the extension table moves this on, so a thread's remembered answer
// below is used only while the table still says the same. Starts at 1: a thread that
// has remembered nothing never matches.
std::atomic<std::uint64_t> extension_table_generation{1};

// Call with StorLock held, after the table was changed. The release pairs with the acquire load in
// StorAdapterOfExtension, which reads the counter without the lock.
void ExtensionTableChangedLocked() { extension_table_generation.fetch_add(1, std::memory_order_release); }

// The last extension a thread asked about: a miniport passes the same one on every call
// of an I/O (processor number, completion, notification), and looking it up in the
// table takes the port-wide lock each time.
struct RememberedExtension {
    PVOID extension = nullptr;
    StorportAdapter* adapter = nullptr;
    // Kept because the table spans machines: an answer found for one machine must not be used when
    // the thread runs for another.
    MachineState* machine = nullptr;
    std::uint64_t generation = 0;
};
// One entry per thread, so it needs no lock; a thread that alternates between two extensions goes
// to the table each time.
thread_local RememberedExtension remembered_extension;

// Returns the findings recorded so far plus one for each driver and adapter still present. It uses
// find and not StorStateLocked, so a machine that never used Storport gets no state created by the
// check.
std::vector<VerifierFinding> StorLeftBehind(MachineState& m)
{
    std::vector<VerifierFinding> findings;
    std::lock_guard<std::mutex> lk(StorLock());
    auto it = Book().machines.find(&m);
    if (it == Book().machines.end()) return findings;
    findings = it->second->findings;
    for (StorDriverBlock* d : it->second->drivers) {
        char text[160];
        snprintf(text, sizeof(text), "Storport miniport (driver object %p) still registered",
                 static_cast<void*>(d->driver));
        findings.push_back({"storport", text});
    }
    for (StorportAdapter* a : it->second->adapters) {
        char text[160];
        snprintf(text, sizeof(text), "Storport adapter %p (extension %p) never removed", static_cast<void*>(a),
                 a->extension);
        findings.push_back({"storport", text});
    }
    return findings;
}

// The state is moved out of the book under the lock and its adapters and driver blocks are deleted
// after it is released.
void StorMachineGone(MachineState& m)
{
    std::unique_ptr<StorMachine> gone;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        auto it = Book().machines.find(&m);
        if (it == Book().machines.end()) return;
        gone = std::move(it->second);
        Book().machines.erase(it);
        // The shared table does not go with the machine, so its entries must be removed before the
        // adapters are deleted. The generation change then also retires pointers remembered by
        // threads.
        for (StorportAdapter* a : gone->adapters) Book().extensions.erase(a->extension);
        ExtensionTableChangedLocked();
    }
    // Reported by the shutdown check; what is left goes with the machine.
    for (StorportAdapter* a : gone->adapters) delete a;
    for (StorDriverBlock* d : gone->drivers) delete d;
}

struct RegisterHooks {
    // The constructor of this static object registers both hooks during static initialisation, so
    // nobody has to call it.
    RegisterHooks()
    {
        RegisterShutdownCheck(StorLeftBehind);
        RegisterMachineGoneHook(StorMachineGone);
    }
} register_hooks;

// Goes through StorStateLocked, so asking about a machine without Storport state creates an empty
// one.
StorDriverBlock* FindDriverLocked(MachineState& m, PDRIVER_OBJECT driver)
{
    for (StorDriverBlock* d : StorStateLocked(m).drivers)
        if (d->driver == driver) return d;
    return nullptr;
}

// The unload routine of a driver object while a miniport is registered on it.
void StorUnloadMiniport(PDRIVER_OBJECT DriverObject)
{
    StorDriverBlock* d;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        d = FindDriverLocked(CurrentState(), DriverObject);
        if (d == nullptr) return;
        if (!d->adapters.empty())
            BugCheck(kDriverVerifierDetectedViolation, "miniport driver %p unloaded with %zu Storport adapter(s) present",
                     static_cast<void*>(DriverObject), d->adapters.size());
    }
    // Runs without StorLock, so the miniport's routine may call port services that take it.
    if ((d->init.PortVersionFlags & SP_VER_TRACE_SUPPORT) != 0 && d->init.HwCleanupTracing != nullptr) {
        KIRQL irql = KeGetCurrentIrql();
        d->init.HwCleanupTracing(DriverObject);
        if (KeGetCurrentIrql() != irql)
            BugCheck(kIrqlUnexpectedValue, "HwCleanupTracing returned at %s", IrqlName(KeGetCurrentIrql()));
    }
    PDRIVER_UNLOAD saved;
    {
        std::lock_guard<std::mutex> lk(StorLock());
        // The block leaves the set before it is deleted below, and the saved routine is copied out
        // because it is needed after that.
        StorStateLocked(*d->machine).drivers.erase(d);
        saved = d->saved_unload;
        DriverObject->DriverUnload = saved;
    }
    delete d;
    // Null when the driver had set no unload routine before it registered.
    if (saved != nullptr) saved(DriverObject);
}

}  // namespace

// One lock for all machines. It is not recursive: functions ending in Locked expect the caller to
// hold it, and must not be given a chance to take it again.
std::mutex& StorLock()
{
    static auto* mu = new std::mutex();
    return *mu;
}

// Creates the state on first use. The reference stays good when other machines are added, since
// the map holds a pointer to the state, until StorMachineGone removes it.
StorMachine& StorStateLocked(MachineState& m)
{
    auto& slot = Book().machines[&m];
    if (slot == nullptr) slot = std::make_unique<StorMachine>();
    return *slot;
}

void StorRememberExtensionLocked(PVOID extension, StorportAdapter* a)
{
    Book().extensions[extension] = a;
    ExtensionTableChangedLocked();
}

void StorForgetExtensionLocked(PVOID extension)
{
    Book().extensions.erase(extension);
    ExtensionTableChangedLocked();
}

// Answers from the thread's remembered entry without the lock when extension, machine and
// generation all match; otherwise it searches the table under StorLock and remembers the result.
// An unknown extension, or one of another machine, is a bug check and never a null return.
StorportAdapter* StorAdapterOfExtension(PVOID extension, const char* call)
{
    MachineState* machine = CurrentThread()->machine;
    RememberedExtension& r = remembered_extension;
    if (r.extension == extension && r.machine == machine &&
        r.generation == extension_table_generation.load(std::memory_order_acquire))
        return r.adapter;
    std::lock_guard<std::mutex> lk(StorLock());
    auto it = Book().extensions.find(extension);
    if (it == Book().extensions.end() || it->second->machine != machine)
        BugCheck(kDriverVerifierDetectedViolation, "%s: %p is not the device extension of a Storport adapter of this machine",
                 call, extension);
    // A relaxed load is enough here, because the generation changes only under the lock this
    // thread holds.
    r = {extension, it->second, machine, extension_table_generation.load(std::memory_order_relaxed)};
    return it->second;
}

// Unlike StorAdapterOfExtension, this returns null for an unknown extension and accepts adapters
// of every machine.
StorportAdapter* StorportAdapterOf(PVOID device_extension)
{
    std::lock_guard<std::mutex> lk(StorLock());
    auto it = Book().extensions.find(device_extension);
    return it == Book().extensions.end() ? nullptr : it->second;
}

// Compares the pointer with the live adapters of all machines and never dereferences it, so a
// deleted adapter's address can be checked too.
StorportAdapter* StorAdapterOrMisuse(StorportAdapter* adapter, const char* call)
{
    std::lock_guard<std::mutex> lk(StorLock());
    for (auto& [state, s] : Book().machines)
        if (s->adapters.count(adapter) != 0) return adapter;
    BugCheck(kPlatformMisuse, "%s: %p is not a live Storport adapter", call, static_cast<void*>(adapter));
}

std::optional<StorportDriverInfo> StorportRegisteredDriver(Machine& machine, PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> lk(StorLock());
    StorDriverBlock* d = FindDriverLocked(machine.state(), driver);
    if (d == nullptr) return std::nullopt;
    // A copy taken under the lock; later changes to the driver or its adapter count do not show in
    // it.
    return StorportDriverInfo{d->init, d->hw_context, d->adapters.size()};
}

void StorportSetVirtualSupported(Machine& machine, bool supported)
{
    std::lock_guard<std::mutex> lk(StorLock());
    // Read only when a miniport registers, so drivers already registered are unaffected.
    StorStateLocked(machine.state()).virtual_supported = supported;
}

StorDriverBlock* StorDriverOfLocked(MachineState& m, PDRIVER_OBJECT driver) { return FindDriverLocked(m, driver); }

}  // namespace g7

using namespace g7;

// Checks everything before it changes anything: a refused registration leaves the driver object's
// unload routine as it was.
ULONG StorPortInitialize(PVOID Argument1, PVOID Argument2, PHW_INITIALIZATION_DATA HwInitializationData,
                         PVOID HwContext)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "StorPortInitialize");
    (void)Argument2;
    auto* driver = static_cast<PDRIVER_OBJECT>(Argument1);
    if (driver == nullptr || HwInitializationData == nullptr) return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    NTSTATUS injected;
    if (ShouldFail("StorPortInitialize", &injected)) return static_cast<ULONG>(injected);
    const VIRTUAL_HW_INITIALIZATION_DATA& init = *HwInitializationData;
    if (init.HwInitializationDataSize != sizeof(VIRTUAL_HW_INITIALIZATION_DATA))
        return static_cast<ULONG>(STATUS_REVISION_MISMATCH);
    if (init.HwInitialize == nullptr || init.HwStartIo == nullptr || init.HwFindAdapter == nullptr ||
        init.HwResetBus == nullptr || init.AdapterInterfaceType != Internal)
        return static_cast<ULONG>(STATUS_INVALID_PARAMETER);

    MachineState& m = CurrentState();
    std::lock_guard<std::mutex> lk(StorLock());
    StorMachine& s = StorStateLocked(m);
    if (!s.virtual_supported) return static_cast<ULONG>(STATUS_NOT_SUPPORTED);
    // A second registration would save StorUnloadMiniport as the driver's own routine, so it is
    // refused.
    if (FindDriverLocked(m, driver) != nullptr) return static_cast<ULONG>(STATUS_OBJECT_NAME_COLLISION);
    auto* d = new StorDriverBlock();
    d->machine = &m;
    d->driver = driver;
    // Copied, so the caller's structure need not outlive this call.
    d->init = init;
    d->hw_context = HwContext;
    // Saved before it is replaced. A miniport has to set DriverUnload before this call; set
    // afterwards, it would displace the port's routine and the driver block would stay registered.
    d->saved_unload = driver->DriverUnload;
    driver->DriverUnload = StorUnloadMiniport;
    s.drivers.insert(d);
    return static_cast<ULONG>(STATUS_SUCCESS);
}
