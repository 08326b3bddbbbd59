// The NDIS miniport host: per-machine NDIS state, handle checks, and the adapters NDIS
// creates for a registered miniport driver (AddDevice and RemoveDevice).

#include "host.h"

#include <cstdio>

#include "g7/faults.h"
#include "g7/registry.h"
#include "g7/verifier.h"

namespace g7 {

namespace {

// NdisClassKeyPath appends the four-digit instance to this path to form the driver key of one
// adapter.
constexpr char kNetClassKey[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";

struct NdisBook {
    std::map<MachineState*, std::unique_ptr<NdisMachine>> machines;
};

// The book is allocated once and never freed, so hooks and threads that run late in process exit
// still find it. Take NdisLock before touching it.
NdisBook& Book()
{
    static NdisBook* book = new NdisBook();
    return *book;
}

// Bumped whenever an adapter stops being live: an adapter a thread found live before
// must be looked up again. Every NDIS call of a miniport names its adapter, so the
// check that it is a live one should not take the NDIS lock each time.
std::atomic<uint64_t> g_adapters_epoch{1};

// One thread's last successful look-up. The default epoch 0 differs from the global one, which
// starts at 1, so a fresh thread does not match even a null adapter.
struct RememberedAdapter {
    uint64_t epoch = 0;
    const NdisAdapter* adapter = nullptr;
    const MachineState* machine = nullptr;
};
// The initial-exec model reads the variable at a fixed offset from the thread pointer, without a
// call into the loader. In a shared library it uses up static TLS space, which matters if the
// library is loaded with dlopen.
thread_local RememberedAdapter t_adapter __attribute__((tls_model("initial-exec")));

// Compares the pointer without following it, so any handle value may be passed. The acquire load
// pairs with the release increments made when adapters are unlisted. Adding an adapter needs no
// increment, because only successful look-ups are remembered.
bool RememberedLive(const NdisAdapter* a)
{
    return t_adapter.adapter == a && t_adapter.epoch == g_adapters_epoch.load(std::memory_order_acquire);
}

// The adapter found live in `m` (NDIS lock held).
void RememberLive(const NdisAdapter* a, const MachineState* m)
{
    t_adapter = RememberedAdapter{g_adapters_epoch.load(std::memory_order_acquire), a, m};
}

// What a machine still holds of NDIS when it shuts down (after its images unloaded):
// drivers that never deregistered and adapters never removed.
std::vector<VerifierFinding> NdisLeftBehind(MachineState& m)
{
    std::vector<VerifierFinding> findings;
    std::lock_guard<std::mutex> lk(NdisLock());
    auto it = Book().machines.find(&m);
    if (it == Book().machines.end()) return findings;
    findings = it->second->findings;
    for (NdisDriverBlock* d : it->second->drivers) {
        char text[160];
        snprintf(text, sizeof(text), "miniport driver %p (driver object %p) still registered with NDIS",
                 static_cast<void*>(d), static_cast<void*>(d->driver_object));
        findings.push_back({"ndis", text});
    }
    for (NdisAdapter* a : it->second->adapters) {
        char text[160];
        snprintf(text, sizeof(text), "NDIS adapter %p (class instance %04d) never removed", static_cast<void*>(a),
                 a->instance);
        findings.push_back({"ndis", text});
    }
    return findings;
}

void NdisMachineGone(MachineState& m)
{
    // The state is moved out and its entry erased under the lock, then taken apart after the lock
    // is dropped. From then on no look-up can reach these blocks.
    std::unique_ptr<NdisMachine> gone;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        auto it = Book().machines.find(&m);
        if (it == Book().machines.end()) return;
        gone = std::move(it->second);
        Book().machines.erase(it);
        // Without this, a thread that remembered one of these adapters would still accept its
        // address after the delete below.
        g_adapters_epoch.fetch_add(1, std::memory_order_release);
    }
    // Reported by the shutdown check; the records go with the machine.
    for (NdisSgDma* dma : gone->sg_dmas) NdisDeleteSgDma(dma, true);
    for (NdisAdapter* a : gone->adapters) delete a;
    for (NdisDriverBlock* d : gone->drivers) {
        for (NdisDeviceRecord* device : d->devices) delete device;
        delete d;
    }
}

// The constructor of the static object below registers both hooks during static initialisation, so
// nothing has to call into this code first.
struct RegisterHooks {
    RegisterHooks()
    {
        RegisterShutdownCheck(NdisLeftBehind);
        RegisterMachineGoneHook(NdisMachineGone);
    }
} register_hooks;

}  // namespace

// The fast path takes no lock. Otherwise the sets of every machine are searched by address, and a
// hit is remembered with the machine that owns it. The end of the function has no return, so it
// relies on BugCheck not coming back.
NdisAdapter* AdapterOrMisuse(NdisAdapter* adapter, const char* call)
{
    if (RememberedLive(adapter)) return adapter;
    std::lock_guard<std::mutex> lk(NdisLock());
    for (auto& [state, n] : Book().machines) {
        if (n->adapters.count(adapter) != 0) {
            RememberLive(adapter, state);
            return adapter;
        }
    }
    BugCheck(kPlatformMisuse, "%s: %p is not a live NDIS adapter", call, static_cast<void*>(adapter));
}

// The first serial is 1 and 0 is not handed out. Unlike an adapter's address, a serial is not used
// again after a delete.
uint64_t NextNdisAdapterSerial()
{
    static std::atomic<uint64_t> last{0};
    return ++last;
}

// This is a plain, non-recursive mutex: code that holds it must not call a function that takes it,
// such as NdisFindAdapter or AdapterOrMisuse.
std::mutex& NdisLock()
{
    static std::mutex* mu = new std::mutex();
    return *mu;
}

NdisMachine& NdisStateLocked(MachineState& m)
{
    // Indexing the map makes an empty slot for an unknown machine, which the next line fills. The
    // state is on the heap, so the reference stays good when other machines come and go, until
    // this machine's entry is erased.
    auto& slot = Book().machines[&m];
    if (slot == nullptr) slot = std::make_unique<NdisMachine>();
    return *slot;
}

// The handle is only compared with the registered blocks and not dereferenced, so a stale or
// garbage value ends in the bug check instead of a wild read.
NdisDriverBlock* NdisDriverFromHandle(NDIS_HANDLE handle, const char* call)
{
    MachineState& m = CurrentState();
    std::lock_guard<std::mutex> lk(NdisLock());
    auto* d = static_cast<NdisDriverBlock*>(handle);
    if (NdisStateLocked(m).drivers.count(d) == 0)
        BugCheck(kDriverVerifierDetectedViolation, "%s: %p is not a miniport driver handle of this machine", call,
                 handle);
    return d;
}

NdisAdapter* NdisFindAdapter(NDIS_HANDLE handle)
{
    _KTHREAD* t = CurrentThreadOrNull();
    if (t == nullptr) return nullptr;
    auto* a = static_cast<NdisAdapter*>(handle);
    // AdapterOrMisuse may have remembered an adapter of another machine, so the epoch alone is not
    // enough: the remembered machine must also be the one this thread belongs to.
    if (RememberedLive(a) && t_adapter.machine == t->machine) return a;
    std::lock_guard<std::mutex> lk(NdisLock());
    if (NdisStateLocked(*t->machine).adapters.count(a) == 0) return nullptr;
    RememberLive(a, t->machine);
    return a;
}

// An empty chain gives 0. Exactly 1048576 lists still pass; the next one stops the machine, so a
// circular chain ends the walk after a bounded number of steps.
size_t NdisChainLength(PNET_BUFFER_LIST chain, const char* call)
{
    // No driver hands over a million lists at once: a chain that long runs in a circle.
    constexpr size_t kLongestChain = size_t{1} << 20;
    size_t n = 0;
    for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
        if (++n > kLongestChain) BugCheck(kDriverVerifierDetectedViolation, "%s: the chain loops", call);
    return n;
}

size_t NdisCheckMiniportChain(PNET_BUFFER_LIST chain, bool dispatch_flag, const char* call)
{
    KIRQL irql = CurrentThread()->irql;
    // The flag must match in both directions: set below DISPATCH_LEVEL is as wrong as clear at
    // DISPATCH_LEVEL.
    if (dispatch_flag != (irql == DISPATCH_LEVEL))
        BugCheck(kDriverVerifierDetectedViolation, "%s: the DISPATCH_LEVEL flag is %s at %s", call,
                 dispatch_flag ? "set" : "clear", IrqlName(irql));
    if (chain == nullptr) BugCheck(kDriverVerifierDetectedViolation, "%s: no net buffer list", call);
    return NdisChainLength(chain, call);
}

// The CurrentThread call comes first because NdisFindAdapter returns nullptr for a foreign thread
// too, which would otherwise be reported as a bad handle.
NdisAdapter* NdisAdapterFromHandle(NDIS_HANDLE handle, const char* call)
{
    CurrentThread();  // bug checks a thread that belongs to no machine
    NdisAdapter* a = NdisFindAdapter(handle);
    if (a == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "%s: %p is not a miniport adapter handle of this machine", call,
                 handle);
    return a;
}

bool NdisHeaderValid(const NDIS_OBJECT_HEADER& header, UCHAR type, std::initializer_list<USHORT> sizes)
{
    if (header.Type != type || header.Revision == 0 || sizes.size() == 0) return false;
    size_t known = sizes.size();
    // With sizes {8, 16, 24}, a revision 2 header needs 16 bytes, so a Size of 12 fails. Revision
    // 5 is treated as revision 3 and needs 24. A Size larger than needed is accepted.
    size_t revision = header.Revision <= known ? header.Revision : known;
    return header.Size >= *(sizes.begin() + (revision - 1));
}

// An empty name succeeds with an empty string. On failure `out` may hold the characters before the
// bad one, so use it only when the result is true.
bool NdisAsciiName(PCUNICODE_STRING name, std::string* out)
{
    out->clear();
    if (name == nullptr || (name->Length != 0 && name->Buffer == nullptr)) return false;
    // Length counts bytes, not characters: 8 bytes are 4 characters, and an odd last byte is
    // ignored. The loop does not depend on a terminator, and a zero character inside the name is
    // refused.
    for (USHORT i = 0; i < name->Length / sizeof(WCHAR); i++) {
        WCHAR c = name->Buffer[i];
        if (c == 0 || c > 0x7f) return false;
        *out += static_cast<char>(c);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Settings

void NdisSetHighestVersion(Machine& machine, UCHAR major, UCHAR minor)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisMachine& n = NdisStateLocked(machine.state());
    n.highest_major = major;
    n.highest_minor = minor;
    n.none_accepted = false;
}

void NdisSetNoVersionAccepted(Machine& machine)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisStateLocked(machine.state()).none_accepted = true;
}

void NdisSetPacketDirectSupported(Machine& machine, bool supported)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisStateLocked(machine.state()).packet_direct_supported = supported;
}

// ---------------------------------------------------------------------------
// Registered drivers

std::optional<NdisDriverInfo> NdisRegisteredDriver(Machine& machine, PDRIVER_OBJECT driver)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    for (NdisDriverBlock* d : NdisStateLocked(machine.state()).drivers) {
        if (d->driver_object != driver) continue;
        NdisDriverInfo info;
        info.driver_handle = d;
        info.driver_context = d->driver_context;
        info.characteristics = d->characteristics;
        if (d->has_pnp) info.pnp = d->pnp;
        if (d->has_ndk) info.ndk = d->ndk;
        info.adapters = d->adapters.size();
        return info;
    }
    return std::nullopt;
}

size_t NdisRegisteredDriverCount(Machine& machine)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    return NdisStateLocked(machine.state()).drivers.size();
}

// ---------------------------------------------------------------------------
// Adapters

std::string NdisClassKeyPath(int instance)
{
    char tail[16];
    snprintf(tail, sizeof(tail), "\\%04d", instance);
    return std::string(kNetClassKey) + tail;
}

// Lists a new adapter block, makes its registry key, builds and attaches its FDO, then runs the
// driver's add handler. The caller's pointer is null until all of that has worked, and each
// failure return undoes the steps taken so far. A negative instance asks for the lowest free one.
NDIS_STATUS NdisAddDevice(Machine& machine, PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo, NdisAdapter** adapter,
                          int instance)
{
    MachineState& m = machine.state();
    _KTHREAD* t = CurrentThread();
    if (t->machine != &m) BugCheck(kPlatformMisuse, "NdisAddDevice: called from a thread of another machine");
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisAddDevice");
    if (adapter == nullptr || pdo == nullptr || instance > 9999)
        BugCheck(kPlatformMisuse, "NdisAddDevice: missing adapter output or physical device object, or bad instance");
    *adapter = nullptr;

    auto block = std::make_unique<NdisAdapter>();
    block->machine = &m;
    block->pdo = pdo;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        NdisMachine& n = NdisStateLocked(m);
        for (NdisDriverBlock* d : n.drivers)
            if (d->driver_object == driver) block->driver = d;
        if (block->driver == nullptr)
            BugCheck(kPlatformMisuse, "NdisAddDevice: driver object %p has no miniport driver registered",
                     static_cast<void*>(driver));
        // Instances are unique across all drivers of the machine, not per driver. With 0, 1 and 3
        // taken, a negative request gets 2. Choosing and listing under one hold of the lock keeps
        // two concurrent calls from getting the same number.
        std::set<int> used;
        for (NdisAdapter* a : n.adapters) used.insert(a->instance);
        if (instance < 0) {
            instance = 0;
            while (used.count(instance) != 0) instance++;
        } else if (used.count(instance) != 0) {
            BugCheck(kPlatformMisuse, "NdisAddDevice: class instance %04d is taken by a live adapter", instance);
        }
        block->instance = instance;
        // Listed before the driver runs so that its calls with the handle are accepted.
        n.adapters.insert(block.get());
        block->driver->adapters.insert(block.get());
    }
    // The PnP manager makes the device's driver key before the driver sees the device.
    RegistryCreateKey(machine, NdisClassKeyPath(instance));
    block->key_path = Utf8ToUtf16(NdisClassKeyPath(instance));
    // From here the block is a raw pointer, so each failure return below must call unlist and then
    // delete it.
    NdisAdapter* a = block.release();

    // Takes the block out of both sets and bumps the epoch before the caller deletes it. A new
    // block may reuse the address, and a remembered look-up must not vouch for it.
    auto unlist = [&] {
        std::lock_guard<std::mutex> lk(NdisLock());
        NdisStateLocked(m).adapters.erase(a);
        g_adapters_epoch.fetch_add(1, std::memory_order_release);
        a->driver->adapters.erase(a);
    };

    NTSTATUS status;
    if (ShouldFail("NdisAddDevice", &status)) {
        unlist();
        delete a;
        return status;
    }

    // The FDO is the miniport driver's device; its extension leads back to the block.
    status = IoCreateDevice(driver, sizeof(NdisAdapter*), nullptr, FILE_DEVICE_PHYSICAL_NETCARD,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &a->fdo);
    if (!NT_SUCCESS(status)) {
        unlist();
        delete a;
        return status;
    }
    *static_cast<NdisAdapter**>(a->fdo->DeviceExtension) = a;
    // The returned device is the one directly below the FDO. It is kept because IoDetachDevice
    // takes that lower device, not the FDO.
    a->next = IoAttachDeviceToDeviceStack(a->fdo, pdo);
    if (a->next == nullptr) {
        IoDeleteDevice(a->fdo);
        unlist();
        delete a;
        return NDIS_STATUS_DEVICE_FAILED;
    }

    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    NdisDriverBlock* d = a->driver;
    if (d->has_pnp && d->pnp.MiniportAddDeviceHandler != nullptr) {
        // The lock is not held here, as the handler may call back into NDIS with this handle and
        // those calls take it. The state is still Adding meanwhile.
        result = d->pnp.MiniportAddDeviceHandler(a, d->driver_context);
        if (CurrentThread()->irql != PASSIVE_LEVEL)
            BugCheck(kIrqlUnexpectedValue, "MiniportAddDevice returned at %s", IrqlName(CurrentThread()->irql));
    }
    // Only the exact success value counts. NDIS_STATUS_PENDING passes NT_SUCCESS, for example, so
    // it is undone here and returned as NDIS_STATUS_FAILURE.
    if (result != NDIS_STATUS_SUCCESS) {
        IoDetachDevice(a->next);
        IoDeleteDevice(a->fdo);
        unlist();
        delete a;
        // NDIS hands the driver's failure on, but never as a success code.
        return NT_SUCCESS(result) ? NDIS_STATUS_FAILURE : result;
    }
    // The flag is cleared only once the driver has accepted the device. For a device made in
    // AddDevice this is the creator's duty, since the I/O manager does it only for those made in
    // DriverEntry.
    a->fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        a->state = NdisAdapterState::Added;
    }
    *adapter = a;
    return NDIS_STATUS_SUCCESS;
}

void NdisRemoveDevice(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisRemoveDevice");
    _KTHREAD* t = CurrentThread();
    if (t->machine != a->machine) BugCheck(kPlatformMisuse, "NdisRemoveDevice: called from another machine");
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisRemoveDevice");
    // Runs before the lock is taken because halting calls miniport handlers. The check below then
    // confirms that it left the adapter in a removable state.
    NdisHaltForRemoval(a);
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        if ((a->state != NdisAdapterState::Added && a->state != NdisAdapterState::Halted) || a->busy != nullptr)
            BugCheck(kPlatformMisuse, "NdisRemoveDevice: adapter %p is neither added nor halted",
                     static_cast<void*>(a));
        a->state = NdisAdapterState::Removing;
    }
    NdisDriverBlock* d = a->driver;
    // The adapter stays listed until after this handler, so NDIS calls the driver makes from it
    // with the handle are still accepted.
    if (d->has_pnp && d->pnp.MiniportRemoveDeviceHandler != nullptr) {
        d->pnp.MiniportRemoveDeviceHandler(a->add_device_context);
        if (CurrentThread()->irql != PASSIVE_LEVEL)
            BugCheck(kIrqlUnexpectedValue, "MiniportRemoveDevice returned at %s", IrqlName(CurrentThread()->irql));
    }
    IoDetachDevice(a->next);
    IoDeleteDevice(a->fdo);
    {
        // Unlisting and the epoch bump must both come before the delete, or another thread could
        // accept a pointer to freed memory.
        std::lock_guard<std::mutex> lk(NdisLock());
        NdisMachine& n = NdisStateLocked(*a->machine);
        n.adapters.erase(a);
        g_adapters_epoch.fetch_add(1, std::memory_order_release);
        d->adapters.erase(a);
    }
    delete a;
}

// The handle is the block's own address, so it can be compared directly with what the miniport was
// given.
NDIS_HANDLE NdisAdapterHandle(NdisAdapter* adapter) { return AdapterOrMisuse(adapter, "NdisAdapterHandle"); }

NDIS_HANDLE NdisAddDeviceContext(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisAddDeviceContext");
    std::lock_guard<std::mutex> lk(NdisLock());
    return a->add_device_context;
}

PDEVICE_OBJECT NdisAdapterFdo(NdisAdapter* adapter) { return AdapterOrMisuse(adapter, "NdisAdapterFdo")->fdo; }

std::string NdisAdapterKeyPath(NdisAdapter* adapter)
{
    return Utf16ToUtf8(AdapterOrMisuse(adapter, "NdisAdapterKeyPath")->key_path);
}

// Returns a copy of the stored bytes, so the caller may keep them after the adapter changes or
// goes. An object type that was not set gives nullopt.
std::optional<std::vector<uint8_t>> NdisAdapterAttributes(NdisAdapter* adapter, UCHAR object_type)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisAdapterAttributes");
    std::lock_guard<std::mutex> lk(NdisLock());
    auto it = a->attributes.find(object_type);
    if (it == a->attributes.end()) return std::nullopt;
    return it->second;
}

// Counts adapters whose add handler is still running too, since they are listed before it starts.
size_t NdisAdapterCount(Machine& machine)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    return NdisStateLocked(machine.state()).adapters.size();
}

// May return an adapter that is still being added or removed. A null pdo finds nothing, because
// NdisAddDevice refuses one.
NdisAdapter* NdisFindAdapterByPdo(Machine& machine, PDEVICE_OBJECT pdo)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    for (NdisAdapter* a : NdisStateLocked(machine.state()).adapters)
        if (a->pdo == pdo) return a;
    return nullptr;
}

}  // namespace g7
