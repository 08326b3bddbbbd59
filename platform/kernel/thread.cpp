// Threads: the calling thread's record, platform threads, system threads and their
// waitable thread objects.
#include <pthread.h>

#include "core.h"
#include "g7/faults.h"
#include "g7/handles.h"

namespace g7 {

constinit thread_local _KTHREAD* t_current_thread __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// Unwinds a system thread's stack to its start when the thread calls
// PsTerminateSystemThread.
struct SystemThreadExit {
    NTSTATUS status;
};

void CheckThreadLeavesClean(_KTHREAD* t, const char* what)
{
    if (t->irql != PASSIVE_LEVEL)
        BugCheck(kIrqlUnexpectedValue, "%s '%s' ended at IRQL %s", what, t->name.c_str(), IrqlName(t->irql));
    if (t->spin_locks_held != 0)
        BugCheck(kDriverVerifierDetectedViolation, "%s '%s' ended holding %d spin lock(s)", what, t->name.c_str(),
                 t->spin_locks_held);
    if (t->mutexes_held != 0)
        BugCheck(kDriverVerifierDetectedViolation, "%s '%s' ended owning %d mutex(es)", what, t->name.c_str(),
                 t->mutexes_held);
    if (t->critical_region != 0)
        BugCheck(kDriverVerifierDetectedViolation, "%s '%s' ended inside %d critical region(s)", what,
                 t->name.c_str(), t->critical_region);
}

void InitThreadRecord(_KTHREAD* t, MachineState& m, ThreadKind kind, std::string name, int processor)
{
    t->Header.Type = ThreadObject;
    t->Header.Size = sizeof(DISPATCHER_HEADER) / sizeof(LONG);
    t->Header.SignalState = 0;
    t->Header.WaitListHead.Flink = t->Header.WaitListHead.Blink = &t->Header.WaitListHead;
    t->machine = &m;
    t->kind = kind;
    t->irql = PASSIVE_LEVEL;
    t->processor = processor;
    t->id = m.next_thread_id.fetch_add(4);
    t->name = std::move(name);
    t->waiter.thread = t;
}

}  // namespace

void NoCurrentThread()
{
    BugCheck(kPlatformMisuse, "a kernel call from a thread bound to no machine (enter one with g7::MachineScope)");
}

void SetCurrentThread(_KTHREAD* thread) { t_current_thread = thread; }

Machine* CurrentMachine() { return t_current_thread ? t_current_thread->machine->machine : nullptr; }

namespace {

// Registers the record with its machine and starts the host thread that runs body;
// false when the machine is shutting down.
bool LaunchThread(MachineState& m, std::unique_ptr<_KTHREAD> owned, void (*body)(_KTHREAD*))
{
    _KTHREAD* t = owned.get();
    // Under the lock, so a shutdown that has read the thread list never misses one
    // that is about to start.
    std::lock_guard<std::mutex> lk(m.clock->lock());
    if (m.stopping) return false;
    m.threads.push_back(std::move(owned));
    m.clock->AddRunnableLocked(1);
    t->host = std::thread([t, body] {
        SetCurrentThread(t);
        pthread_setname_np(pthread_self(), t->name.substr(0, 15).c_str());
        body(t);
        Clock& clock = *t->machine->clock;
        std::lock_guard<std::mutex> lk(clock.lock());
        t->ended = true;
        t->Header.SignalState = 1;
        clock.SatisfyWaitersLocked();
        clock.AddRunnableLocked(-1);
        SetCurrentThread(nullptr);
    });
    return true;
}

}  // namespace

_KTHREAD* StartThread(MachineState& m, ThreadKind kind, std::string name, int processor, void (*body)(_KTHREAD*))
{
    auto owned = std::make_unique<_KTHREAD>();
    _KTHREAD* t = owned.get();
    InitThreadRecord(t, m, kind, std::move(name), processor);
    if (!LaunchThread(m, std::move(owned), body))
        BugCheck(kPlatformMisuse, "platform thread started on machine '%s' while it shuts down",
                 m.config.name.c_str());
    return t;
}

// ---------------------------------------------------------------------------
// Scopes and holds

MachineScope::MachineScope(Machine& machine, int processor)
{
    MachineState& m = machine.state();
    if (processor < 0 || processor >= machine.processor_count())
        BugCheck(kPlatformMisuse, "MachineScope on processor %d of a %d-processor machine", processor,
                 machine.processor_count());
    previous_ = t_current_thread;
    thread_ = new _KTHREAD();
    InitThreadRecord(thread_, m, ThreadKind::External, "test", processor);
    // The thread stops counting for the scope it leaves, or a wait here could never
    // let the outer clock move. It counts for the new scope first: on a shared clock a
    // moment with neither would let the clock jump to the next deadline while this
    // thread still has work in hand (frames it is delivering, a call it is making).
    m.clock->AddRunnable(1);
    if (previous_ != nullptr) previous_->machine->clock->AddRunnable(-1);
    t_current_thread = thread_;
}

MachineScope::~MachineScope()
{
    CheckThreadLeavesClean(thread_, "machine scope");
    if (thread_->owed_dpcs != 0) {
        std::lock_guard<std::mutex> lk(thread_->machine->clock->lock());
        WakeOwedDpcsLocked(thread_);
    }
    // Back to counting for the outer scope before leaving this one, for the same reason.
    if (previous_ != nullptr) previous_->machine->clock->AddRunnable(1);
    thread_->machine->clock->AddRunnable(-1);
    t_current_thread = previous_;
    delete thread_;
}

ClockHold::ClockHold(Clock& clock) : clock_(clock) { clock_.AddRunnable(1); }
ClockHold::~ClockHold() { clock_.AddRunnable(-1); }

// ---------------------------------------------------------------------------
// System threads

namespace {

void SystemThreadBody(_KTHREAD* t)
{
    try {
        t->start_routine(t->start_context);
    } catch (const SystemThreadExit& exit) {
        t->exit_status = exit.status;
    }
    CheckThreadLeavesClean(t, "system thread");
}

// The handle a driver gets for its thread; the thread record lives as long as the
// machine, so the handle needs nothing but the pointer.
class ThreadHandleObject : public HandleObject {
public:
    explicit ThreadHandleObject(_KTHREAD* thread) : thread_(thread) {}
    void Close() override {}
    void* Object() override { return thread_; }
    const char* Kind() const override { return "thread"; }
    std::string Describe() const override { return "thread '" + thread_->name + "'"; }

private:
    _KTHREAD* thread_;
};

}  // namespace

}  // namespace g7

using namespace g7;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    UNREFERENCED_PARAMETER(ProcessHandle);
    CheckIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (ThreadHandle == nullptr || StartRoutine == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (ShouldFail("PsCreateSystemThread", &status)) return status;
    MachineState& m = CurrentState();
    // The record is complete before the thread can run its routine.
    auto owned = std::make_unique<_KTHREAD>();
    _KTHREAD* t = owned.get();
    static std::atomic<int> next_processor{0};
    int processor = next_processor.fetch_add(1) % static_cast<int>(m.processors.size());
    InitThreadRecord(t, m, ThreadKind::System, "system", processor);
    char name[32];
    snprintf(name, sizeof(name), "sys-%u", t->id);
    t->name = name;
    t->start_routine = StartRoutine;
    t->start_context = StartContext;
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(4));
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(t->id));
    }
    if (!LaunchThread(m, std::move(owned), SystemThreadBody)) return STATUS_DEVICE_NOT_READY;
    *ThreadHandle = HandleInsert(std::make_unique<ThreadHandleObject>(t));
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    _KTHREAD* t = CurrentThread();
    if (t->kind != ThreadKind::System)
        BugCheck(kPlatformMisuse, "PsTerminateSystemThread called by '%s', which is not a system thread",
                 t->name.c_str());
    throw SystemThreadExit{ExitStatus};
}

PKTHREAD KeGetCurrentThread(void) { return CurrentThread(); }

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetPriorityThread");
    if (Priority < LOW_PRIORITY || Priority > HIGH_PRIORITY)
        BugCheck(kDriverVerifierDetectedViolation, "KeSetPriorityThread priority %d out of range", Priority);
    KPRIORITY old = Thread->priority;
    Thread->priority = Priority;
    return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread) { return Thread->priority; }

HANDLE PsGetCurrentThreadId(void)
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(CurrentThread()->id));
}

HANDLE PsGetThreadId(PETHREAD Thread) { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Thread->id)); }

// PsGetCurrentProcess and PsGetCurrentProcessId: process.cpp.

BOOLEAN PsIsSystemThread(PETHREAD Thread) { return Thread->kind != ThreadKind::External; }

void KeEnterCriticalRegion(void) { CurrentThread()->critical_region++; }

void KeLeaveCriticalRegion(void)
{
    _KTHREAD* t = CurrentThread();
    if (t->critical_region == 0)
        BugCheck(kDriverVerifierDetectedViolation, "KeLeaveCriticalRegion without a matching enter");
    t->critical_region--;
}

BOOLEAN KeAreApcsDisabled(void)
{
    _KTHREAD* t = CurrentThread();
    return t->critical_region != 0 || t->mutexes_held != 0 || t->irql >= APC_LEVEL;
}
