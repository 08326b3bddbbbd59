// The I/O manager's devices: device objects and their names, symbolic links, device
// stacks, and the devices the platform itself owns.
#include "g7/iomgr.h"

#include <map>
#include <mutex>
#include <set>

#include "core.h"
#include "g7/faults.h"
#include "g7/pool.h"
#include "g7/registry.h"
#include "g7/security.h"

// The I/O manager's part of a device object.
struct _DEVOBJ_EXTENSION {
    CSHORT Type;
    USHORT Size;
    PDEVICE_OBJECT DeviceObject;
    // Kept in step with the lower device's AttachedDevice: AttachLocked sets both and
    // IoDetachDevice clears both. IoDeleteDevice refuses a device while this is non-null.
    PDEVICE_OBJECT AttachedTo;  // the device this one is attached above
    g7::MachineState* machine;
    // Its upper-cased form is the key of the device's entry in the namespace, which IoDeleteDevice
    // uses to remove that entry.
    std::u16string name;  // the name as created, empty when unnamed
    std::u16string sddl;  // the security descriptor opens are checked against; empty: none
};

namespace g7 {

namespace {

// 'iveD' shows as "Devi", the tag device objects have on Windows.
constexpr ULONG kDeviceTag = 'iveD';

// Folds ASCII letters and nothing else: u'a' (0x61) becomes u'A' (0x41), while an accented letter
// passes unchanged, so names that differ in the case of such a letter stay distinct.
WCHAR Upcase(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 0x20) : c; }

std::u16string Upper(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out) c = Upcase(c);
    return out;
}

// A non-null device marks the entry as a device and a null one marks it as a link, so readers test
// device before they use link_target.
struct NamespaceEntry {
    PDEVICE_OBJECT device = nullptr;  // a device, or
    std::u16string link_target;       // a symbolic link
    std::u16string display;           // the name as given
};

// A driver object the platform owns for a machine, shared by every platform device
// given its name there.
struct SharedDriver {
    // Once InitializePlatformDriver has run, object points at extension and its DriverName points
    // into name, so an instance must not be moved or copied afterwards. Holding it through a
    // unique_ptr keeps its address fixed.
    DRIVER_OBJECT object{};
    DRIVER_EXTENSION extension{};
    std::u16string name;
};

// One book serves all machines, keyed by the address of their state. Indexing machines with []
// creates a machine's part on first use, and ForgetDevices erases it when the machine goes.
struct DeviceBook {
    std::mutex mu;  // the I/O manager's database lock: names, device lists, stacks
    struct PerMachine {
        // Devices and links share this one map, so a link cannot take a name that a device holds,
        // nor the reverse.
        std::map<std::u16string, NamespaceEntry> names;  // by upper-cased, normalized name
        // This set decides whether a device pointer is live. A lookup compares the pointer without
        // reading through it, so it also works for a pointer whose memory is gone.
        std::set<PDEVICE_OBJECT> devices;                // created and not yet deleted
        ULONG next_generated_name = 1;
        // Loaded as long as the machine runs, as a bus driver stays loaded while it has
        // devices to serve; by name.
        std::map<std::u16string, std::unique_ptr<SharedDriver>> shared_drivers;
    };
    std::map<MachineState*, PerMachine> machines;
};

DeviceBook& Book()
{
    // Allocated once and never freed, so the mutex and the maps are still there for code that runs
    // during static destruction.
    static auto* book = new DeviceBook();
    return *book;
}

// "\DosDevices\X" and "\GLOBAL??\X" are the one global "\??\X".
std::u16string NormalizeName(std::u16string_view name)
{
    for (std::u16string_view alias : {u"\\DosDevices\\", u"\\GLOBAL??\\"}) {
        if (name.size() >= alias.size() && Upper(name.substr(0, alias.size())) == Upper(alias))
            return u"\\??\\" + std::u16string(name.substr(alias.size()));
    }
    return std::u16string(name);
}

// Object names live in the root directory or in one of the directories the
// stand-in knows; anything deeper has no directory to hold it.
NTSTATUS CheckObjectName(std::u16string_view name)
{
    // Expects a name that went through NormalizeName, since the DosDevices spelling is not among
    // the directories accepted below.
    if (name.empty() || name.front() != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    size_t cut = name.rfind(u'\\');
    std::u16string_view leaf = name.substr(cut + 1);
    if (leaf.empty()) return STATUS_OBJECT_NAME_INVALID;
    // For "\Device\Foo" the cut is at 7, giving directory "\DEVICE" and leaf "Foo". For "\Foo" the
    // cut is at 0, and the empty directory stands for the root. "\Device\A\B" gives "\DEVICE\A"
    // and is refused.
    std::u16string directory = Upper(name.substr(0, cut));
    if (!directory.empty() && directory != u"\\DEVICE" && directory != u"\\??") return STATUS_OBJECT_PATH_NOT_FOUND;
    return STATUS_SUCCESS;
}

std::u16string FromCounted(PCUNICODE_STRING s)
{
    // Length counts bytes, not characters, and no terminator is relied on: a Length of 10 yields 5
    // characters. A null string or buffer yields an empty name, which CheckObjectName rejects.
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

PDEVICE_OBJECT FindDeviceLocked(DeviceBook::PerMachine& ns, std::u16string name)
{
    // Bounds the walk, because links may form a loop: with A -> B and B -> A the search gives up
    // after 32 lookups. The device itself takes one lookup, so a chain of up to 31 links still
    // resolves.
    for (int hops = 0; hops < 32; hops++) {
        auto it = ns.names.find(Upper(NormalizeName(name)));
        if (it == ns.names.end()) return nullptr;
        if (it->second.device != nullptr) return it->second.device;
        name = it->second.link_target;
    }
    return nullptr;
}

std::vector<VerifierFinding> LinksLeftBehind(MachineState& m)
{
    std::vector<VerifierFinding> findings;
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    // Uses find rather than [], so checking a machine that never touched the book does not create
    // an entry for it.
    auto it = book.machines.find(&m);
    if (it == book.machines.end()) return findings;
    for (auto& [upper, entry] : it->second.names) {
        if (entry.device != nullptr) continue;
        findings.push_back({"symbolic link", "symbolic link " + Utf16ToUtf8(entry.display) + " -> " +
                                                 Utf16ToUtf8(entry.link_target) + " never deleted"});
    }
    return findings;
}

// Devices never deleted were reported as pool leaks; the pool releases their memory
// after this hook, so their extensions are still reachable here.
void ForgetDevices(MachineState& m)
{
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.machines.find(&m);
    if (it == book.machines.end()) return;
    // The extensions come from new, not from the pool, so the pool's own cleanup would not release
    // them. They must go before the erase below, which destroys the set being walked, along with
    // the machine's names and shared drivers.
    for (PDEVICE_OBJECT device : it->second.devices) delete device->DeviceObjectExtension;
    book.machines.erase(it);
}

// Constructing the one global instance registers both hooks during static initialization, so no
// other code has to do it.
struct RegisterHooks {
    RegisterHooks()
    {
        RegisterShutdownCheck(LinksLeftBehind);
        RegisterMachineGoneHook(ForgetDevices);
    }
} register_hooks;

NTSTATUS CreateLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    if (SymbolicLinkName == nullptr || DeviceName == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string link = NormalizeName(FromCounted(SymbolicLinkName));
    NTSTATUS status = CheckObjectName(link);
    if (!NT_SUCCESS(status)) return status;
    // The target is normalized but not checked or looked up, so a link may be created before its
    // device exists and may outlive it. Resolution happens anew on each search in
    // FindDeviceLocked.
    std::u16string target = NormalizeName(FromCounted(DeviceName));
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& ns = book.machines[&CurrentState()];
    // An existing entry is never replaced, whether it is a link or a device.
    if (ns.names.count(Upper(link)) != 0) return STATUS_OBJECT_NAME_COLLISION;
    ns.names[Upper(link)] = NamespaceEntry{nullptr, target, link};
    return STATUS_SUCCESS;
}

}  // namespace

// The default dispatch routine. It returns the constant rather than reading the status back,
// because the IRP may be gone once IoCompleteRequest has been called.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Fills just the empty slots, so routines the driver has set survive and a second call changes
// nothing.
void InitializeDriverDispatch(PDRIVER_OBJECT DriverObject)
{
    for (auto& dispatch : DriverObject->MajorFunction)
        if (dispatch == nullptr) dispatch = InvalidDeviceRequest;
}

// Resolves names in the current machine and follows links. No reference is taken, so the pointer
// does not keep the device in memory.
PDEVICE_OBJECT FindDevice(std::string_view name)
{
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    return FindDeviceLocked(book.machines[&CurrentState()], Utf8ToUtf16(name));
}

// Reads through the device's extension, so the device must not have been freed. An unnamed device
// gives an empty string.
std::string DeviceName(PDEVICE_OBJECT device)
{
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    return Utf16ToUtf8(device->DeviceObjectExtension->name);
}

// Works on the given machine rather than the current one and goes one step, without resolving a
// chain. An empty result covers both an unknown name and a name that belongs to a device.
std::string SymbolicLinkTarget(Machine& machine, std::string_view link_name)
{
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& ns = book.machines[&machine.state()];
    auto it = ns.names.find(Upper(NormalizeName(Utf8ToUtf16(link_name))));
    if (it == ns.names.end() || it->second.device != nullptr) return {};
    return Utf16ToUtf8(it->second.link_target);
}

// ---------------------------------------------------------------------------
// Platform devices

struct PlatformDevice::State {
    // Guards the three handler tables below, which may be changed while PlatformDispatch is
    // looking something up.
    std::mutex mu;
    DRIVER_OBJECT driver{};
    DRIVER_EXTENSION extension{};
    // The name of the private driver object, used when the constructor gets no driver name.
    // DriverName points into this string, so it must not be reassigned.
    std::u16string driver_name = u"\\Driver\\g7platform";
    PDRIVER_OBJECT owner = nullptr;  // the driver object the device belongs to
    PDEVICE_OBJECT device = nullptr;
    // Keyed by major function, while pnp below is keyed by the minor function of IRP_MJ_PNP
    // requests.
    std::map<UCHAR, Handler> majors;
    std::map<UCHAR, Handler> pnp;
    std::vector<std::pair<GUID, InterfaceAnswer>> interfaces;
};

namespace {

// Leaves Information as it is, so a caller that needs it cleared must do so first. The status is
// returned from the parameter because the IRP may not be read after completion.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The dispatch routine in all slots of the platform's drivers. It tries an interface answer first,
// then a handler for the PnP minor function, then a handler for the major function, and finally a
// default completion.
NTSTATUS PlatformDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PlatformDevice::State* state;
    // The constructor stored the State pointer at the start of the device extension. Finding the
    // state through the device, not the driver, lets many platform devices share one driver
    // object.
    memcpy(&state, device->DeviceExtension, sizeof(state));
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PlatformDevice::Handler handler;
    PlatformDevice::InterfaceAnswer answer;
    {
        // Handlers are copied out under the lock and called after it is released. The mutex is not
        // recursive, so a handler that registered another handler or sent this device a request
        // would otherwise deadlock.
        std::lock_guard<std::mutex> lk(state->mu);
        if (stack->MajorFunction == IRP_MJ_PNP) {
            if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE && stack->Parameters.QueryInterface.InterfaceType) {
                // The loop does not stop at a match, so when an interface type was registered
                // twice the later answer wins.
                for (auto& [type, a] : state->interfaces)
                    if (type == *stack->Parameters.QueryInterface.InterfaceType) answer = a;
            }
            auto it = state->pnp.find(stack->MinorFunction);
            if (it != state->pnp.end()) handler = it->second;
        }
        // A handler for IRP_MJ_PNP as a whole therefore sees just those minor functions that have
        // neither an answer nor a handler of their own.
        if (!handler && !answer) {
            auto it = state->majors.find(stack->MajorFunction);
            if (it != state->majors.end()) handler = it->second;
        }
    }
    // An answer only supplies the status and the IRP is completed here. A handler gets the IRP
    // itself, and its return value is passed on untouched, so completing the IRP is up to the
    // handler.
    if (answer) return CompleteWith(irp, answer(stack));
    if (handler) return handler(device, irp);
    // Unhandled PnP and power requests are completed with the status already in the IRP, so the
    // sender can tell that nobody acted on them. Sent with STATUS_NOT_SUPPORTED, such a request
    // comes back with STATUS_NOT_SUPPORTED.
    if (stack->MajorFunction == IRP_MJ_PNP || stack->MajorFunction == IRP_MJ_POWER)
        return CompleteWith(irp, irp->IoStatus.Status);
    irp->IoStatus.Information = 0;
    return CompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// Points s at the characters of text without copying them, so text must outlive s and must not be
// changed meanwhile. Lengths are in bytes without the terminator: 9 characters give 18.
void SetCounted(UNICODE_STRING* s, std::u16string& text)
{
    s->Buffer = text.data();
    s->Length = s->MaximumLength = static_cast<USHORT>(text.size() * sizeof(WCHAR));
}

// Ties the three objects together by pointer, so all of them must stay in place as long as the
// driver is used.
void InitializePlatformDriver(DRIVER_OBJECT* driver, DRIVER_EXTENSION* extension, std::u16string& name)
{
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    SetCounted(&driver->DriverName, name);
    for (auto& dispatch : driver->MajorFunction) dispatch = PlatformDispatch;
}

// The machine's shared platform driver of that name, made on first use.
PDRIVER_OBJECT SharedPlatformDriver(std::string_view driver_name)
{
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    // Names are matched without regard to ASCII case, and the spelling of the first caller becomes
    // the DriverName.
    auto& slot = book.machines[&CurrentState()].shared_drivers[Upper(Utf8ToUtf16(driver_name))];
    if (slot == nullptr) {
        slot = std::make_unique<SharedDriver>();
        // The name has to be set before the driver is initialized, because DriverName takes the
        // address of its characters.
        slot->name = Utf8ToUtf16(driver_name);
        InitializePlatformDriver(&slot->object, &slot->extension, slot->name);
    }
    return &slot->object;
}

}  // namespace

PlatformDevice::PlatformDevice(std::string_view name, DEVICE_TYPE type, std::string_view driver_name)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    InitializePlatformDriver(&s.driver, &s.extension, s.driver_name);
    // SharedPlatformDriver has released the database lock by the time it returns, which matters
    // because IoCreateDevice takes the same non-recursive lock.
    s.owner = driver_name.empty() ? &s.driver : SharedPlatformDriver(driver_name);
    std::u16string wide_name = Utf8ToUtf16(name);
    UNICODE_STRING counted;
    SetCounted(&counted, wide_name);
    // The device extension holds nothing but this pointer. State lives on the heap behind state_,
    // so the address stored in the device stays the same for the life of the object.
    State* self = &s;
    // An empty name must become a null pointer, which means an unnamed device; a counted string of
    // length zero would fail with STATUS_OBJECT_PATH_SYNTAX_BAD.
    NTSTATUS status = IoCreateDevice(s.owner, sizeof(self), name.empty() ? nullptr : &counted, type,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &s.device);
    if (!NT_SUCCESS(status))
        BugCheck(kPlatformMisuse, "PlatformDevice '%.*s': IoCreateDevice failed with 0x%08X",
                 static_cast<int>(name.size()), name.data(), static_cast<ULONG>(status));
    memcpy(s.device->DeviceExtension, &self, sizeof(self));
    s.device->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    s.device->Flags &= ~DO_DEVICE_INITIALIZING;
}

// The device's machine must be current and the device detached from any lower one, or
// IoDeleteDevice bug checks. This runs before state_ is released, as it must: unlinking the device
// walks the driver's list, and that driver may be inside State.
PlatformDevice::~PlatformDevice() { IoDeleteDevice(state_->device); }

PDEVICE_OBJECT PlatformDevice::device() const { return state_->device; }
PDRIVER_OBJECT PlatformDevice::driver() const { return state_->owner; }

void PlatformDevice::OnMajor(UCHAR major_function, Handler handler)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    // Replaces an earlier handler for the same major function; OnPnp does the same for its minor
    // function.
    state_->majors[major_function] = std::move(handler);
}

void PlatformDevice::OnPnp(UCHAR minor_function, Handler handler)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->pnp[minor_function] = std::move(handler);
}

void PlatformDevice::OnQueryInterface(const GUID& interface_type, InterfaceAnswer answer)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    // Appends rather than replaces; PlatformDispatch picks the last entry that matches.
    state_->interfaces.emplace_back(interface_type, std::move(answer));
}

// ---------------------------------------------------------------------------
// Sending requests

namespace {

// The event and status block live in the caller's stack frame, so a pending request must be waited
// for before returning. The result keeps two values apart: returned is what the dispatch routine
// returned, status is what the IRP was completed with.
IrpResult SendAndWait(PDEVICE_OBJECT device, PIRP irp, KEVENT* event, IO_STATUS_BLOCK* iosb)
{
    IrpResult result{};
    result.returned = IoCallDriver(device, irp);
    if (result.returned == STATUS_PENDING) KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
    result.status = iosb->Status;
    result.information = iosb->Information;
    return result;
}

}  // namespace

NTSTATUS SetDeviceSecurity(PDEVICE_OBJECT device, std::u16string_view sddl)
{
    // An invalid descriptor is refused before anything is touched, so the device keeps the one it
    // had.
    if (!SddlValid(sddl)) return STATUS_INVALID_PARAMETER;
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    device->DeviceObjectExtension->sddl = std::u16string(sddl);
    return STATUS_SUCCESS;
}

std::u16string DeviceSecurity(PDEVICE_OBJECT device)
{
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    return device->DeviceObjectExtension->sddl;
}

// Compares the pointer without reading through it, so a stale one may be asked about. A deleted
// device counts as not live even while references keep its memory, since IoDeleteDevice takes it
// out of the set at once.
bool DeviceLive(PDEVICE_OBJECT device)
{
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    return book.machines[&CurrentState()].devices.count(device) != 0;
}

IrpResult SendIrp(PDEVICE_OBJECT device, UCHAR major_function, UCHAR minor_function,
                  const std::function<void(PIO_STACK_LOCATION stack)>& setup, NTSTATUS initial_status)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = BuildSynchronousIrp(major_function, device, &event, &iosb);
    if (irp == nullptr) return IrpResult{STATUS_INSUFFICIENT_RESOURCES, 0, STATUS_INSUFFICIENT_RESOURCES};
    // Seeds the status that comes back when no driver sets one, as with PnP and power requests
    // that PlatformDispatch has no handler for.
    irp->IoStatus.Status = initial_status;
    // The next location is the one the target device will see as its current location after
    // IoCallDriver.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MinorFunction = minor_function;
    // Runs after the minor function is stored, so setup may overwrite that as well.
    if (setup) setup(stack);
    return SendAndWait(device, irp, &event, &iosb);
}

IrpResult SendQueryInterface(PDEVICE_OBJECT device, const GUID& interface_type, USHORT size, USHORT version,
                             PINTERFACE iface, PVOID interface_specific_data)
{
    // Capturing by reference and passing the address of interface_type work because SendIrp calls
    // the setup at once and does not return before a pending request has finished.
    return SendIrp(device, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.QueryInterface.InterfaceType = &interface_type;
        stack->Parameters.QueryInterface.Size = size;
        stack->Parameters.QueryInterface.Version = version;
        stack->Parameters.QueryInterface.Interface = iface;
        stack->Parameters.QueryInterface.InterfaceSpecificData = interface_specific_data;
    });
}

IrpResult SendDeviceIoControl(PDEVICE_OBJECT device, ULONG control_code, const void* input, ULONG input_length,
                              void* output, ULONG output_length, bool internal)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(control_code, device, const_cast<void*>(input), input_length, output,
                                             output_length, internal, &event, &iosb);
    if (irp == nullptr) return IrpResult{STATUS_INSUFFICIENT_RESOURCES, 0, STATUS_INSUFFICIENT_RESOURCES};
    return SendAndWait(device, irp, &event, &iosb);
}

}  // namespace g7

// ---------------------------------------------------------------------------
// Device objects

using namespace g7;

// Allocates and fills the device without the lock, then names it and lists it under the lock. The
// caller's pointer stays null on failures after the parameter check, injected ones included.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    if (DriverObject == nullptr || DeviceObject == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    NTSTATUS status;
    if (ShouldFail("IoCreateDevice", &status)) return status;
    MachineState& m = CurrentState();
    std::u16string name = NormalizeName(FromCounted(DeviceName));
    // A null DeviceName means an unnamed device, whereas an empty one is checked like any other
    // name and fails.
    if (DeviceName != nullptr) {
        status = CheckObjectName(name);
        if (!NT_SUCCESS(status)) return status;
    }
    // Rounds the extension up to a multiple of 16: 20 becomes 35 & ~15 = 32, and 0 stays 0.
    // Widening to size_t first keeps a large ULONG from wrapping in the addition on a 64-bit
    // build.
    size_t extension_bytes = (static_cast<size_t>(DeviceExtensionSize) + 15) & ~static_cast<size_t>(15);
    auto* device = static_cast<PDEVICE_OBJECT>(PoolAllocate(false, sizeof(DEVICE_OBJECT) + extension_bytes,
                                                            kDeviceTag, true, nullptr, __builtin_return_address(0)));
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* ext = new _DEVOBJ_EXTENSION{};
    ext->Type = 13;  // IO_TYPE_DEVICE_OBJECT_EXTENSION
    ext->Size = sizeof(_DEVOBJ_EXTENSION);
    ext->DeviceObject = device;
    ext->machine = &m;

    device->Type = IO_TYPE_DEVICE;
    // Counts the extension as requested, not as rounded: 20 bytes add 20 here although 32 were
    // allocated.
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING;
    if (Exclusive) device->Flags |= DO_EXCLUSIVE;
    device->Characteristics = DeviceCharacteristics;
    // The extension follows the device object in the same allocation, so one PoolFree releases
    // both.
    device->DeviceExtension = DeviceExtensionSize != 0 ? device + 1 : nullptr;
    device->DeviceType = DeviceType;
    // A device on its own needs one IRP stack location; AttachLocked raises this when the device
    // goes on top of another.
    device->StackSize = 1;
    device->AlignmentRequirement = FILE_BYTE_ALIGNMENT;
    device->DeviceQueue.Type = IO_TYPE_DEVICE_QUEUE;
    device->DeviceQueue.Size = sizeof(KDEVICE_QUEUE);
    InitializeListHead(&device->DeviceQueue.DeviceListHead);
    InitializeListHead(&device->Queue.ListEntry);
    // Starts signaled, so the first wait succeeds, and each satisfied wait resets it: the event
    // acts as a lock that begins free.
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    if (DeviceType == FILE_DEVICE_DISK || DeviceType == FILE_DEVICE_MASS_STORAGE) device->SectorSize = 512;
    device->DeviceObjectExtension = ext;

    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& ns = book.machines[&m];
    // A generated name takes the place of any name passed in. The first is "\Device\00000001", and
    // numbers whose name is already taken are skipped.
    if (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
        do {
            char generated[32];
            snprintf(generated, sizeof(generated), "\\Device\\%08x", ns.next_generated_name++);
            name = Utf8ToUtf16(generated);
        } while (ns.names.count(Upper(name)) != 0);
    }
    if (!name.empty()) {
        // Can only be true for a name the caller gave, since the loop above tested the generated
        // one under this same lock. Neither the book nor the driver's list refers to the device
        // yet, so freeing both allocations undoes everything.
        if (ns.names.count(Upper(name)) != 0) {
            delete ext;
            PoolFree(device, kDeviceTag, nullptr);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        ns.names[Upper(name)] = NamespaceEntry{device, {}, name};
        ext->name = name;
        device->Flags |= DO_DEVICE_HAS_NAME;
    }
    // From here on the device passes the liveness checks and IoDeleteDevice will accept it.
    ns.devices.insert(device);
    // New devices go to the head of the driver's list, as on Windows.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

namespace {

// Called through DeleteObjectWhenUnreferenced, after IoDeleteDevice has taken the device out of
// the book and the driver's list. The extension is kept until this point, so holders of a
// reference can still read it.
void FreeDeviceObject(void* object)
{
    auto* device = static_cast<PDEVICE_OBJECT>(object);
    _DEVOBJ_EXTENSION* ext = device->DeviceObjectExtension;
    device->Type = 0;
    device->DeviceObjectExtension = nullptr;
    delete ext;
    PoolFree(device, kDeviceTag, nullptr);
}

}  // namespace

void IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    _DEVOBJ_EXTENSION* ext;
    {
        DeviceBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        auto& ns = book.machines[&CurrentState()];
        // Comes before any read through DeviceObject, because after a second delete that memory
        // may already be free.
        if (ns.devices.erase(DeviceObject) == 0)
            BugCheck(kDriverVerifierIomanagerViolation,
                     "IoDeleteDevice of %p, which is not a device object of this machine (deleted twice?)",
                     static_cast<void*>(DeviceObject));
        ext = DeviceObject->DeviceObjectExtension;
        // Its lower device would keep pointing at freed memory.
        if (ext->AttachedTo != nullptr)
            BugCheck(kDriverVerifierIomanagerViolation,
                     "IoDeleteDevice of device %p while it is still attached to device %p (IoDetachDevice first)",
                     static_cast<void*>(DeviceObject), static_cast<void*>(ext->AttachedTo));
        // Symbolic links that lead to this name are left in place. They need their own
        // IoDeleteSymbolicLink, or LinksLeftBehind reports them.
        if (!ext->name.empty()) ns.names.erase(Upper(ext->name));
        // Walks the addresses of the links rather than the devices, so the head needs no special
        // case. With A -> B -> C and B deleted, link ends at A's NextDevice, which then receives
        // C.
        for (PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject; *link != nullptr;
             link = &(*link)->NextDevice) {
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
    }
    // A device still referenced (IoGetAttachedDeviceReference, ...) stays in memory
    // until the last ObDereferenceObject, as on Windows.
    DeleteObjectWhenUnreferenced(DeviceObject, FreeDeviceObject);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    NTSTATUS status;
    // Each of the two create calls has its own fault name, so one can be made to fail without the
    // other; the work in CreateLink is the same.
    if (ShouldFail("IoCreateSymbolicLink", &status)) return status;
    return CreateLink(SymbolicLinkName, DeviceName);
}

NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    NTSTATUS status;
    if (ShouldFail("IoCreateUnprotectedSymbolicLink", &status)) return status;
    return CreateLink(SymbolicLinkName, DeviceName);
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    NTSTATUS status;
    if (ShouldFail("IoDeleteSymbolicLink", &status)) return status;
    if (SymbolicLinkName == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string link = Upper(NormalizeName(FromCounted(SymbolicLinkName)));
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& ns = book.machines[&CurrentState()];
    auto it = ns.names.find(link);
    if (it == ns.names.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // A device's name goes away with IoDeleteDevice, so this call refuses to remove it.
    if (it->second.device != nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    ns.names.erase(it);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Device stacks

namespace {

// Gives back the device itself when nothing is attached above it. The caller holds the database
// lock.
PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT device)
{
    while (device->AttachedDevice != nullptr) device = device->AttachedDevice;
    return device;
}

// Puts source above the current top of the target's stack, which need not be target itself. With a
// filter already on the target, source lands on the filter, and the filter is returned as the
// device to pass IRPs down to.
PDEVICE_OBJECT AttachLocked(PDEVICE_OBJECT source, PDEVICE_OBJECT target)
{
    PDEVICE_OBJECT top = TopOfStackLocked(target);
    top->AttachedDevice = source;
    source->DeviceObjectExtension->AttachedTo = top;
    // An IRP needs one stack location per device it passes through: above a lone device of size 1
    // the source gets 2, and the next one gets 3.
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    // Alignment values are masks, where a larger one is stricter, so source keeps the stricter of
    // its own and the lower device's.
    if (top->AlignmentRequirement > source->AlignmentRequirement)
        source->AlignmentRequirement = top->AlignmentRequirement;
    // Overwrites whatever source had, including the 512 that IoCreateDevice gives to disk types.
    source->SectorSize = top->SectorSize;
    return top;
}

// Called with the database lock held.
void CheckDeviceLocked(PDEVICE_OBJECT device, const char* call)
{
    DeviceBook::PerMachine& ns = Book().machines[&CurrentState()];
    // Pure pointer comparison, so a freed pointer is caught before anything reads through it. A
    // null pointer is not in the set either and ends in the same bug check.
    if (ns.devices.count(device) == 0)
        BugCheck(kDriverVerifierIomanagerViolation, "%s with %p, which is not a live device object", call,
                 static_cast<void*>(device));
}

}  // namespace

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack");
    // The function has no status to return, so an injected failure shows up as a null pointer, and
    // nothing has been attached.
    if (ShouldFail("IoAttachDeviceToDeviceStack")) return nullptr;
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    CheckDeviceLocked(SourceDevice, "IoAttachDeviceToDeviceStack");
    CheckDeviceLocked(TargetDevice, "IoAttachDeviceToDeviceStack");
    return AttachLocked(SourceDevice, TargetDevice);
}

NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                         PDEVICE_OBJECT* AttachedToDeviceObject)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStackSafe");
    NTSTATUS status;
    if (ShouldFail("IoAttachDeviceToDeviceStackSafe", &status)) return status;
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    CheckDeviceLocked(SourceDevice, "IoAttachDeviceToDeviceStackSafe");
    CheckDeviceLocked(TargetDevice, "IoAttachDeviceToDeviceStackSafe");
    // The lower device is stored before the upper one becomes visible above it, so
    // an IRP that reaches the new device at once can already be passed down.
    PDEVICE_OBJECT top = AttachLocked(SourceDevice, TargetDevice);
    *AttachedToDeviceObject = top;
    return top != nullptr ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

// Takes the lower device, the one that was attached to, and frees the one directly above it. Both
// directions of the link are cleared, after which IoDeleteDevice accepts the upper device; its
// StackSize keeps the raised value.
void IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice");
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    CheckDeviceLocked(TargetDevice, "IoDetachDevice");
    PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
    if (upper == nullptr)
        BugCheck(kDriverVerifierIomanagerViolation, "IoDetachDevice of device %p, which has no device attached",
                 static_cast<void*>(TargetDevice));
    upper->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// Takes no reference, so unlike IoGetAttachedDeviceReference the result does not keep the device
// in memory.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    DeviceBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    CheckDeviceLocked(DeviceObject, "IoGetAttachedDevice");
    return TopOfStackLocked(DeviceObject);
}

// The caller owes an ObDereferenceObject on the result, which is DeviceObject itself when nothing
// is attached. Until then a deleted device's memory stays.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoGetAttachedDeviceReference");
    PDEVICE_OBJECT top;
    {
        DeviceBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        CheckDeviceLocked(DeviceObject, "IoGetAttachedDeviceReference");
        top = TopOfStackLocked(DeviceObject);
    }
    ObfReferenceObject(top);
    return top;
}

// Goes one step down, not to the bottom of the stack. A non-null result carries a reference the
// caller must release; the bottom device gives null, with nothing to release.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoGetLowerDeviceObject");
    PDEVICE_OBJECT lower;
    {
        DeviceBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        CheckDeviceLocked(DeviceObject, "IoGetLowerDeviceObject");
        lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    }
    if (lower != nullptr) ObfReferenceObject(lower);
    return lower;
}
