// Interrupt lines and interrupt objects. A device object owns one line per message;
// IoConnectInterruptEx attaches service routines to lines, and a device fires a line
// from whatever thread it runs on: the service routine then runs there at the line's
// IRQL with the interrupt spin lock held, as it would on the processor it targets.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <sched.h>

#include "core.h"
#include "fast_locks.h"
#include "g7/faults.h"
#include "g7/hw.h"

using namespace g7;

namespace {

constexpr ULONG kInterruptMagic = 0x746e494b;  // "KInt"
// Each machine numbers its vectors upward from here.
constexpr ULONG kFirstDeviceVector = 0x50;

}  // namespace

// One connected service routine. The connect calls create it, a line's connected list holds it,
// and it is freed by disconnecting or when its machine goes away.
struct _KINTERRUPT {
    // Set to 0 just before the object is freed; Checked compares it.
    ULONG magic = kInterruptMagic;
    PDEVICE_OBJECT device = nullptr;
    // Index of the line in its device's DeviceLines.
    ULONG message = 0;
    ULONG vector = 0;
    KIRQL irql = 0;
    // Not below irql; both connect paths refuse that. Service routines run at this level.
    KIRQL synchronize_irql = 0;
    bool message_based = false;
    bool share_vector = false;
    // LevelSensitive lets a firing stop at the first routine that claims it.
    KINTERRUPT_MODE mode = Latched;
    PKSERVICE_ROUTINE service_routine = nullptr;
    PKMESSAGE_SERVICE_ROUTINE message_routine = nullptr;
    PVOID context = nullptr;
    KSPIN_LOCK own_lock = 0;
    // Points to own_lock or to a lock the driver supplied, which several interrupts may share.
    PKSPIN_LOCK lock = nullptr;
    PIO_INTERRUPT_MESSAGE_INFO table = nullptr;  // the message-based connection it belongs to
    // Firings that arrived while the firing thread itself held the interrupt spin lock
    // (the interrupt was masked); they run when the lock is released.
    std::atomic<int> pending{0};
};

namespace {

// One message of a device; its index in DeviceLines::lines is the message number.
struct Line {
    ULONG vector = 0;
    KIRQL irql = 0;
    std::vector<_KINTERRUPT*> connected;
    int in_service = 0;  // firings that still run its routines
};

struct DeviceLines {
    MachineState* machine = nullptr;
    std::vector<Line> lines;
    // Firings that found no routine connected.
    uint64_t spurious = 0;
};

// mu guards the containers and the Line contents. It is not held while a service routine runs, so
// a routine may call back into this code.
struct InterruptBook {
    std::mutex mu;
    std::map<PDEVICE_OBJECT, DeviceLines> devices;
    std::map<MachineState*, ULONG> next_vector;
    // The objects behind each message table handed to a driver. Disconnecting looks the table up
    // here before using it.
    std::map<PIO_INTERRUPT_MESSAGE_INFO, std::vector<_KINTERRUPT*>> message_tables;
    // Lines of devices that went away with interrupts still connected; the machine's
    // shutdown names them.
    std::vector<std::pair<PDEVICE_OBJECT, DeviceLines>> orphans;
    // Every interrupt object connected now, so that a stale or made-up one is told
    // apart without touching it.
    std::set<const _KINTERRUPT*> live;
};

InterruptBook& Book()
{
    static auto* book = new InterruptBook();
    return *book;
}

// Looks the pointer up in live and reads its magic only if it is found there. The lock is released
// before returning, so the caller must not let the interrupt be disconnected while it still uses
// the result.
_KINTERRUPT* Checked(PKINTERRUPT interrupt, const char* call)
{
    bool live;
    {
        InterruptBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        live = book.live.count(interrupt) != 0;
    }
    if (!live || interrupt->magic != kInterruptMagic)
        BugCheck(kDriverVerifierDetectedViolation, "%s with %p, which is no connected interrupt object", call,
                 static_cast<void*>(interrupt));
    return interrupt;
}

// Raises but never lowers, and returns the level to give back to LowerIrql. From 2 with irql 5 the
// thread goes to 5; from 8 it stays at 8.
KIRQL RaiseTo(KIRQL irql)
{
    _KTHREAD* t = CurrentThread();
    const KIRQL old = t->irql;
    if (irql > old) RaiseIrql(t, irql);
    return old;
}

// Raises first, because the AtDpc form of the spin lock leaves the IRQL to its caller.
KIRQL AcquireInterruptLock(_KINTERRUPT* i)
{
    KIRQL old = RaiseTo(i->synchronize_irql);
    AcquireSpinLockAtDpc(i->lock, CurrentThread(), "KeAcquireSpinLockAtDpcLevel");
    return old;
}

// The lock word of a held lock carries the owning thread's address with bit 0 set. Only the
// calling thread could have stored its own address, so a relaxed load is enough for this question.
bool HeldByCaller(_KINTERRUPT* i)
{
    ULONG_PTR mine = reinterpret_cast<ULONG_PTR>(CurrentThread()) | 1;
    return SpinLockOwnerOf(__atomic_load_n(i->lock, __ATOMIC_RELAXED)) == mine;
}

// Runs the service routine with the interrupt spin lock held (IRQL at least the line's).
BOOLEAN Service(_KINTERRUPT* i)
{
    _KTHREAD* t = CurrentThread();
    AcquireSpinLockAtDpc(i->lock, t, "KeAcquireSpinLockAtDpcLevel");
    // The two kinds of routine have different signatures; a message-based one is also told which
    // message fired.
    BOOLEAN mine = i->message_based ? i->message_routine(i, i->context, i->message) : i->service_routine(i, i->context);
    ReleaseSpinLockFromDpc(i->lock, t);
    return mine;
}

void ReleaseInterruptLock(_KINTERRUPT* i, KIRQL old)
{
    ReleaseSpinLockFromDpc(i->lock, CurrentThread());
    // What came in while the lock was held is delivered now, still above the line's IRQL.
    while (i->pending.load() > 0) {
        // Counted down before the call: if the routine fires the same interrupt again,
        // HeldByCaller is true, pending goes up and this loop delivers that firing too.
        i->pending--;
        Service(i);
    }
    // Last, so that the delivered routines still run at the raised level.
    LowerIrql(CurrentThread(), old);
}

// Waits until no firing of the line runs its routines any more (the caller has taken
// its interrupt off the line, so no new firing reaches it).
void WaitForLineQuiet(PDEVICE_OBJECT device, ULONG message)
{
    InterruptBook& book = Book();
    // The lock is taken anew for each look, because FireInterrupt needs it to count in_service
    // down. A line that no longer exists also ends the wait.
    for (;;) {
        {
            std::lock_guard<std::mutex> lk(book.mu);
            auto it = book.devices.find(device);
            if (it == book.devices.end() || message >= it->second.lines.size() ||
                it->second.lines[message].in_service == 0)
                return;
        }
        sched_yield();
    }
}

// The caller holds the book's lock. A line can be shared only if the newcomer and those already on
// it all asked for sharing. On failure the line is unchanged and the caller still owns i.
NTSTATUS Attach(DeviceLines& dev, ULONG message, _KINTERRUPT* i)
{
    Line& line = dev.lines[message];
    if (!line.connected.empty()) {
        if (!i->share_vector) return STATUS_INVALID_PARAMETER;
        for (_KINTERRUPT* other : line.connected)
            if (!other->share_vector) return STATUS_INVALID_PARAMETER;
    }
    line.connected.push_back(i);
    return STATUS_SUCCESS;
}

// Takes the interrupt out of live, so Checked refuses it from now on, and off its line, so new
// firings miss it. It does not free the object: a firing that copied the list earlier may still be
// running it, which is why WaitForLineQuiet must follow.
void Detach(PKINTERRUPT interrupt)
{
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.live.erase(interrupt);
    auto it = book.devices.find(interrupt->device);
    if (it == book.devices.end() || interrupt->message >= it->second.lines.size()) return;
    auto& connected = it->second.lines[interrupt->message].connected;
    connected.erase(std::remove(connected.begin(), connected.end(), interrupt), connected.end());
}

bool ValidAffinity(USHORT group, KAFFINITY mask)
{
    if (mask == 0) return false;
    if (group >= KeQueryActiveGroupCount()) return false;
    // One active processor in the mask is enough. With four processors (mask 0xF), 0x11 is
    // accepted and 0x10 refused.
    return (mask & KeQueryGroupAffinity(group)) != 0;
}

// Connects one routine to the line whose vector and IRQL the caller names. The parameters are
// checked before the lock is taken, and the object is created only once a matching line is found.
NTSTATUS ConnectFullySpecified(IO_CONNECT_INTERRUPT_FULLY_SPECIFIED_PARAMETERS& p, bool with_group)
{
    if (p.PhysicalDeviceObject == nullptr || p.InterruptObject == nullptr || p.ServiceRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (p.SynchronizeIrql < p.Irql) return STATUS_INVALID_PARAMETER;
    // Read as a number: a caller may hand any value in the mode's place.
    ULONG mode;
    static_assert(sizeof(mode) == sizeof(p.InterruptMode));
    memcpy(&mode, &p.InterruptMode, sizeof(mode));
    if (mode != LevelSensitive && mode != Latched) return STATUS_INVALID_PARAMETER;
    // Group is read only for the group version; the plain one means group 0.
    if (!ValidAffinity(with_group ? p.Group : 0, p.ProcessorEnableMask)) return STATUS_INVALID_PARAMETER;

    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto dev = book.devices.find(p.PhysicalDeviceObject);
    if (dev == book.devices.end()) return STATUS_INVALID_PARAMETER;
    ULONG message = 0;
    while (message < dev->second.lines.size() && dev->second.lines[message].vector != p.Vector) message++;
    // The index test comes first, so that lines is not read past its end when no vector matched.
    if (message == dev->second.lines.size() || dev->second.lines[message].irql != p.Irql)
        return STATUS_INVALID_PARAMETER;

    auto* i = new _KINTERRUPT();
    i->device = p.PhysicalDeviceObject;
    i->message = message;
    i->vector = p.Vector;
    i->irql = p.Irql;
    i->synchronize_irql = p.SynchronizeIrql;
    i->share_vector = p.ShareVector != FALSE;
    i->mode = static_cast<KINTERRUPT_MODE>(mode);
    i->service_routine = p.ServiceRoutine;
    i->context = p.ServiceContext;
    // own_lock sits inside the object, so this pointer stays good only because the object is never
    // copied or moved.
    i->lock = p.SpinLock != nullptr ? p.SpinLock : &i->own_lock;
    NTSTATUS status = Attach(dev->second, message, i);
    if (!NT_SUCCESS(status)) {
        delete i;
        return status;
    }
    // Both this and the caller's pointer are set before the book's lock is released, so a firing
    // that finds the routine connected also finds them in place.
    book.live.insert(i);
    *p.InterruptObject = i;
    return STATUS_SUCCESS;
}

// Connects one routine to every line of the device, one object per line, and hands back a table
// describing them. It either connects all lines or none.
NTSTATUS ConnectMessageBased(IO_CONNECT_INTERRUPT_MESSAGE_BASED_PARAMETERS& p)
{
    if (p.PhysicalDeviceObject == nullptr || p.ConnectionContext.Generic == nullptr ||
        p.MessageServiceRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto dev = book.devices.find(p.PhysicalDeviceObject);
    if (dev == book.devices.end() || dev->second.lines.empty()) return STATUS_NOT_FOUND;
    auto& lines = dev->second.lines;
    KIRQL unified = 0;
    // The table reports the highest line IRQL, and the synchronize IRQL must reach it, as it
    // applies to each of the objects. With lines at 5 and 7 it must be at least 7.
    for (const Line& line : lines) unified = std::max(unified, line.irql);
    if (p.SynchronizeIrql < unified) return STATUS_INVALID_PARAMETER;
    // Checked for all lines before anything is built, so a refusal needs no undoing.
    for (const Line& line : lines)
        if (!line.connected.empty()) return STATUS_INVALID_PARAMETER;

    // MessageInfo is the array at the table's end. Measuring from its offset gives the header plus
    // exactly one entry per line: with four lines, four entries.
    size_t bytes = offsetof(IO_INTERRUPT_MESSAGE_INFO, MessageInfo) + lines.size() * sizeof(IO_INTERRUPT_MESSAGE_INFO_ENTRY);
    auto* table = static_cast<PIO_INTERRUPT_MESSAGE_INFO>(::operator new(bytes));
    memset(table, 0, bytes);
    table->UnifiedIrql = unified;
    table->MessageCount = static_cast<ULONG>(lines.size());
    std::vector<_KINTERRUPT*> objects;
    for (ULONG m = 0; m < lines.size(); m++) {
        auto* i = new _KINTERRUPT();
        i->device = p.PhysicalDeviceObject;
        i->message = m;
        i->vector = lines[m].vector;
        i->irql = lines[m].irql;
        i->synchronize_irql = p.SynchronizeIrql;
        i->message_based = true;
        i->message_routine = p.MessageServiceRoutine;
        i->context = p.ServiceContext;
        i->lock = p.SpinLock != nullptr ? p.SpinLock : &i->own_lock;
        // Lets ForgetLines find and free the table from any of its objects.
        i->table = table;
        lines[m].connected.push_back(i);
        objects.push_back(i);
        book.live.insert(i);
        IO_INTERRUPT_MESSAGE_INFO_ENTRY& e = table->MessageInfo[m];
        e.MessageAddress.QuadPart = 0xfee00000;
        e.TargetProcessorSet = KeQueryGroupAffinity(0);
        e.InterruptObject = i;
        e.MessageData = m;
        e.Vector = lines[m].vector;
        e.Irql = lines[m].irql;
        e.Mode = Latched;
        e.Polarity = InterruptActiveHigh;
    }
    // Registered under its address, which is what the driver passes back to disconnect.
    book.message_tables[table] = objects;
    *p.ConnectionContext.InterruptMessageTable = table;
    return STATUS_SUCCESS;
}

// The shutdown check: one finding for each interrupt still on a line of this machine, including
// lines whose device was deleted first.
std::vector<VerifierFinding> InterruptsLeftConnected(MachineState& m)
{
    std::vector<VerifierFinding> findings;
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto report = [&](PDEVICE_OBJECT device, const DeviceLines& dev, const char* when) {
        if (dev.machine != &m) return;
        for (size_t n = 0; n < dev.lines.size(); n++) {
            for (_KINTERRUPT* i : dev.lines[n].connected) {
                char text[240];
                snprintf(text, sizeof(text), "interrupt %p (message %zu of device %p, routine %p) left connected%s",
                         static_cast<void*>(i), n, static_cast<void*>(device),
                         i->message_based ? reinterpret_cast<void*>(i->message_routine)
                                          : reinterpret_cast<void*>(i->service_routine),
                         when);
                findings.push_back({"interrupt", text});
            }
        }
    };
    for (auto& [device, dev] : book.devices) report(device, dev, "");
    for (auto& [device, dev] : book.orphans) report(device, dev, " when its device went away");
    return findings;
}

// Frees the interrupts still on these lines. The caller holds the book's lock and then erases dev,
// whose lists are left pointing at freed objects.
void ForgetLines(InterruptBook& book, DeviceLines& dev)
{
    for (Line& line : dev.lines) {
        for (_KINTERRUPT* i : line.connected) {
            if (i->table != nullptr) {
                // The objects of a message-based connection share one table. The first of them
                // erases the entry and frees the table; the others no longer find it, so it is
                // freed once.
                auto t = book.message_tables.find(i->table);
                if (t != book.message_tables.end()) {
                    book.message_tables.erase(t);
                    ::operator delete(i->table);
                }
            }
            book.live.erase(i);
            i->magic = 0;
            delete i;
        }
    }
}

void ForgetInterrupts(MachineState& m)
{
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    for (auto it = book.devices.begin(); it != book.devices.end();) {
        if (it->second.machine == &m) {
            ForgetLines(book, it->second);
            // erase returns the next element, so the loop advances only in the other branch.
            it = book.devices.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = book.orphans.begin(); it != book.orphans.end();) {
        if (it->second.machine == &m) {
            ForgetLines(book, it->second);
            it = book.orphans.erase(it);
        } else {
            ++it;
        }
    }
    // A later machine at the same address then starts its vectors afresh.
    book.next_vector.erase(&m);
}

// The static object below registers both hooks during static initialization.
struct RegisterHooks {
    RegisterHooks()
    {
        RegisterShutdownCheck(InterruptsLeftConnected);
        RegisterMachineGoneHook(ForgetInterrupts);
    }
} register_hooks;

}  // namespace

// An injected failure comes after the IRQL and null checks but before the version is looked at, so
// nothing has been connected when it returns.
NTSTATUS IoConnectInterruptEx(PIO_CONNECT_INTERRUPT_PARAMETERS Parameters)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoConnectInterruptEx");
    if (Parameters == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = STATUS_SUCCESS;
    if (ShouldFail("IoConnectInterruptEx", &status)) return status;
    switch (Parameters->Version) {
    case CONNECT_FULLY_SPECIFIED:
        // Both versions use the same parameter block; the flag says whether its Group field
        // counts.
        return ConnectFullySpecified(Parameters->FullySpecified, false);
    case CONNECT_FULLY_SPECIFIED_GROUP:
        return ConnectFullySpecified(Parameters->FullySpecified, true);
    case CONNECT_MESSAGE_BASED:
        return ConnectMessageBased(Parameters->MessageBased);
    case CONNECT_LINE_BASED:
        // The devices here signal by message only; they have no line-based resource.
        return STATUS_NOT_FOUND;
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// On return no service routine of the connection runs or will run, so the driver may free the
// context it passed. The calling thread may spin while another thread finishes a firing.
void IoDisconnectInterruptEx(PIO_DISCONNECT_INTERRUPT_PARAMETERS Parameters)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoDisconnectInterruptEx");
    if (Parameters == nullptr) BugCheck(kDriverVerifierDetectedViolation, "IoDisconnectInterruptEx with no parameters");
    switch (Parameters->Version) {
    case CONNECT_FULLY_SPECIFIED:
    case CONNECT_FULLY_SPECIFIED_GROUP:
    case CONNECT_LINE_BASED: {
        _KINTERRUPT* i = Checked(Parameters->ConnectionContext.InterruptObject, "IoDisconnectInterruptEx");
        if (i->message_based)
            BugCheck(kDriverVerifierDetectedViolation,
                     "IoDisconnectInterruptEx version %lu with interrupt %p of a message-based connection",
                     static_cast<unsigned long>(Parameters->Version), static_cast<void*>(i));
        // The order matters: off the line first, then wait for firings that had already copied it,
        // and only then free it.
        Detach(i);
        WaitForLineQuiet(i->device, i->message);
        i->magic = 0;
        delete i;
        return;
    }
    case CONNECT_MESSAGE_BASED: {
        PIO_INTERRUPT_MESSAGE_INFO table = Parameters->ConnectionContext.InterruptMessageTable;
        std::vector<_KINTERRUPT*> objects;
        {
            InterruptBook& book = Book();
            std::lock_guard<std::mutex> lk(book.mu);
            // The pointer is only compared with known tables here; its contents are not read.
            auto it = book.message_tables.find(table);
            if (it == book.message_tables.end())
                BugCheck(kDriverVerifierDetectedViolation,
                         "IoDisconnectInterruptEx with %p, which is no connected message table",
                         static_cast<void*>(table));
            objects = it->second;
            // With the entry gone, a second disconnect of the same table is caught by the lookup
            // above.
            book.message_tables.erase(it);
        }
        // All objects are taken off their lines before the first wait, so no line accepts a new
        // firing of this connection while another is being waited for.
        for (_KINTERRUPT* i : objects) Detach(i);
        // Each object is freed after its own line is quiet, and the table that refers to them
        // after the last.
        for (_KINTERRUPT* i : objects) {
            WaitForLineQuiet(i->device, i->message);
            i->magic = 0;
            delete i;
        }
        ::operator delete(table);
        return;
    }
    default:
        BugCheck(kDriverVerifierDetectedViolation, "IoDisconnectInterruptEx with unknown version %lu",
                 static_cast<unsigned long>(Parameters->Version));
    }
}

// Takes the same lock as Service, so the routine cannot overlap the interrupt's service routine on
// another thread. Firings the routine itself causes are delivered by the release, before this
// returns.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext)
{
    _KINTERRUPT* i = Checked(Interrupt, "KeSynchronizeExecution");
    KIRQL old = AcquireInterruptLock(i);
    BOOLEAN result = SynchronizeRoutine(SynchronizeContext);
    ReleaseInterruptLock(i, old);
    return result;
}

KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt)
{
    return AcquireInterruptLock(Checked(Interrupt, "KeAcquireInterruptSpinLock"));
}

// OldIrql must be the value the acquire returned, as the thread is lowered to it. Pending firings
// run first, on this thread.
void KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql)
{
    ReleaseInterruptLock(Checked(Interrupt, "KeReleaseInterruptSpinLock"), OldIrql);
}

namespace g7 {

// Gives a device its lines; they must exist before anything can connect or fire.
void CreateInterruptLines(PDEVICE_OBJECT device, ULONG message_count, KIRQL irql)
{
    // A device IRQL lies above DISPATCH_LEVEL and goes up to HIGH_LEVEL.
    if (device == nullptr || message_count == 0 || irql <= DISPATCH_LEVEL || irql > HIGH_LEVEL)
        BugCheck(kPlatformMisuse, "CreateInterruptLines(%p, %lu, %u): needs a device, lines and a device IRQL",
                 static_cast<void*>(device), static_cast<unsigned long>(message_count), irql);
    MachineState& m = CurrentState();
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    if (book.devices.count(device) != 0)
        BugCheck(kPlatformMisuse, "CreateInterruptLines: device %p already has interrupt lines",
                 static_cast<void*>(device));
    // The counter is shared by the machine's devices, so their vectors do not collide. A first
    // device with four lines gets 0x50 to 0x53 and the next one starts at 0x54.
    ULONG& next = book.next_vector.try_emplace(&m, kFirstDeviceVector).first->second;
    DeviceLines& dev = book.devices[device];
    dev.machine = &m;
    dev.lines.resize(message_count);
    for (Line& line : dev.lines) {
        line.vector = next++;
        line.irql = irql;
    }
}

// Does nothing for a device without lines. Lines with nothing connected are simply dropped.
void DeleteInterruptLines(PDEVICE_OBJECT device)
{
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.devices.find(device);
    if (it == book.devices.end()) return;
    bool connected = false;
    for (Line& line : it->second.lines) connected = connected || !line.connected.empty();
    // A driver that left an interrupt connected keeps its interrupt object until the
    // machine's shutdown reports it; the lines no longer fire.
    if (connected) book.orphans.emplace_back(device, std::move(it->second));
    book.devices.erase(it);
}

// Runs the line's routines on the calling thread. Returns true if one claimed the interrupt or if
// it was left pending behind a lock the caller holds; false if nothing was connected, no routine
// claimed it, or it was held for a crash dump.
bool FireInterrupt(PDEVICE_OBJECT device, ULONG message_number)
{
    // A crashed machine takes no interrupt: its device's request waits.
    if (InCrashDump(CurrentState()) &&
        HoldInterruptForCrashDump(CurrentState(), [device, message_number] { FireInterrupt(device, message_number); }))
        return false;
    InterruptBook& book = Book();
    // The routines of the line, copied so that they run without the book's lock; a
    // line rarely has more than a few, and a firing should not allocate.
    constexpr size_t kOnStack = 8;
    _KINTERRUPT* on_stack[kOnStack];
    std::vector<_KINTERRUPT*> more;
    _KINTERRUPT** targets = on_stack;
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lk(book.mu);
        auto it = book.devices.find(device);
        if (it == book.devices.end() || message_number >= it->second.lines.size())
            BugCheck(kPlatformMisuse, "FireInterrupt: device %p has no interrupt line %lu", static_cast<void*>(device),
                     static_cast<unsigned long>(message_number));
        Line& line = it->second.lines[message_number];
        if (line.connected.empty()) {
            // An interrupt with nobody to take it is counted and dropped, not kept for a later
            // connect.
            it->second.spurious++;
            return false;
        }
        count = line.connected.size();
        // Three routines are copied to the stack; nine go to the vector. targets points at
        // whichever was filled.
        if (count > kOnStack) {
            more = line.connected;
            targets = more.data();
        } else {
            std::copy(line.connected.begin(), line.connected.end(), on_stack);
        }
        // Raised under the same lock as the copy. A disconnect therefore either removed its
        // interrupt before the copy or sees this count and waits.
        line.in_service++;
    }
    bool claimed = false;
    // Below DISPATCH_LEVEL the interrupted thread runs the DPCs its routines queue on its
    // processor itself, once they return; at or above it they wait for the DPC thread.
    _KTHREAD* self = CurrentThread();
    // When a drain is already under way on this thread, as in a nested firing, the outer one is
    // left to finish the job.
    const bool drain = self->irql < DISPATCH_LEVEL && !self->drains_local_dpcs;
    if (drain) BeginLocalDpcDrain(self);
    // Not for a DPC thread: it goes back to its own queue without lowering its IRQL.
    const bool defers = self->defers_dpcs;
    // The earlier value is put back below, so a nested firing does not clear the flag for the
    // outer one.
    if (self->kind != ThreadKind::Dpc) self->defers_dpcs = true;
    for (size_t n = 0; n < count; n++) {
        _KINTERRUPT* i = targets[n];
        // Taking the lock again on the thread that holds it would wait forever.
        if (HeldByCaller(i)) {
            // The caller is inside KeSynchronizeExecution or holds the interrupt spin
            // lock: the interrupt waits for the release, as a masked one would.
            i->pending++;
            claimed = true;
            break;
        }
        // The routine runs at the connection's synchronize IRQL, which is at least the line's.
        KIRQL old = RaiseTo(i->synchronize_irql);
        BOOLEAN mine = Service(i);
        LowerIrql(self, old);
        // A level-sensitive line is done once a routine claims it; an edge (latched,
        // message) interrupt may stand for several devices sharing it, so every
        // routine on the line sees it.
        if (mine) {
            claimed = true;
            if (i->mode == LevelSensitive) break;
        }
    }
    {
        std::lock_guard<std::mutex> lk(book.mu);
        // Looked up again, because the lock was released while the routines ran and the device's
        // lines may have been deleted since.
        auto it = book.devices.find(device);
        if (it != book.devices.end()) it->second.lines[message_number].in_service--;
    }
    self->defers_dpcs = defers;
    // Runs after the line's count has dropped and the flag is restored, so a disconnect waiting
    // for the line does not wait for these DPCs as well.
    if (drain) DrainLocalDpcs(self);
    return claimed;
}

// Runs a routine the way FireInterrupt does, but without a line: the IRQL and DPC handling are the
// same, while no interrupt spin lock is taken and no connection is looked up. The routine gets a
// null interrupt object, so it must not use that argument.
BOOLEAN RunInterruptRoutine(PKSERVICE_ROUTINE routine, PVOID context, KIRQL irql)
{
    if (InCrashDump(CurrentState()) &&
        HoldInterruptForCrashDump(CurrentState(), [routine, context, irql] { RunInterruptRoutine(routine, context, irql); }))
        return FALSE;
    _KTHREAD* self = CurrentThread();
    const bool drain = self->irql < DISPATCH_LEVEL && !self->drains_local_dpcs;
    if (drain) BeginLocalDpcDrain(self);
    const bool defers = self->defers_dpcs;
    if (self->kind != ThreadKind::Dpc) self->defers_dpcs = true;
    KIRQL old = RaiseTo(irql);
    const BOOLEAN claimed = routine(nullptr, context);
    LowerIrql(self, old);
    self->defers_dpcs = defers;
    if (drain) DrainLocalDpcs(self);
    return claimed;
}

// An unknown device or a message number out of range answers false here, where FireInterrupt
// treats it as misuse. The answer may be out of date as soon as the lock is released.
bool InterruptConnected(PDEVICE_OBJECT device, ULONG message_number)
{
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.devices.find(device);
    return it != book.devices.end() && message_number < it->second.lines.size() &&
           !it->second.lines[message_number].connected.empty();
}

// The count goes away with the device's lines, so it reads 0 after DeleteInterruptLines.
uint64_t SpuriousInterruptCount(PDEVICE_OBJECT device)
{
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.devices.find(device);
    return it == book.devices.end() ? 0 : it->second.spurious;
}

namespace {
// The caller must hold the book's lock for as long as it uses the returned reference; both callers
// copy one field out of it before unlocking.
const Line& LineOf(InterruptBook& book, PDEVICE_OBJECT device, ULONG message_number, const char* call)
{
    auto it = book.devices.find(device);
    if (it == book.devices.end() || message_number >= it->second.lines.size())
        BugCheck(kPlatformMisuse, "%s: device %p has no interrupt line %lu", call, static_cast<void*>(device),
                 static_cast<unsigned long>(message_number));
    return it->second.lines[message_number];
}
}  // namespace

ULONG InterruptVector(PDEVICE_OBJECT device, ULONG message_number)
{
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    return LineOf(book, device, message_number, "InterruptVector").vector;
}

KIRQL InterruptIrql(PDEVICE_OBJECT device, ULONG message_number)
{
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    return LineOf(book, device, message_number, "InterruptIrql").irql;
}

// Returns 0 for a device without lines, so it can be asked before using a message number.
ULONG InterruptLineCount(PDEVICE_OBJECT device)
{
    InterruptBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.devices.find(device);
    return it == book.devices.end() ? 0 : static_cast<ULONG>(it->second.lines.size());
}

}  // namespace g7
