// Internal records of the kernel stand-in: clocks, threads, processors and machines.
// One lock per clock (the dispatcher lock) protects every dispatcher object, wait,
// timer and work queue of the machines on that clock, as the Windows dispatcher
// database lock once did; each processor's DPC queue has a lock of its own (taken after
// the clock lock when both are held), and spin locks and pool have theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "g7/machine.h"
#include "g7/verifier.h"
#include "wdm.h"

namespace g7 {

struct MachineState;
struct Processor;

constexpr Ticks kNoDeadline = INT64_MAX;

// A thread blocked in the dispatcher. `try_satisfy` runs under the clock lock and,
// when it returns true, has already taken whatever the wait acquires.
struct Waiter {
    bool (*try_satisfy)(void* context) = nullptr;
    void* context = nullptr;
    Ticks deadline = kNoDeadline;
    std::condition_variable cv;
    bool satisfied = false;
    bool timed_out = false;
    bool counted = false;  // removed from the clock's runnable count while blocked
    bool external = false;  // the blocked thread is a test's or tool's (MachineScope)
    uint64_t stall_progress = 0;
    int stall_seconds = 0;
    struct _KTHREAD* thread = nullptr;
};

struct ArmedTimer {
    KTIMER* timer;
    MachineState* machine;
};

class Clock {
public:
    explicit Clock(ClockMode mode);
    ~Clock();

    ClockMode mode() const { return mode_; }
    std::mutex& lock() { return mu_; }

    // Interrupt time in 100 ns units since the clock started. Inline: read per lookaside
    // allocation and per time query.
    Ticks Now() const
    {
        if (__builtin_expect(mode_ == ClockMode::Virtual, 1)) return virtual_now_.load(std::memory_order_acquire);
        return RealNow();
    }
    Ticks NowLocked() const { return Now(); }
    // System time (100 ns since 1601) of interrupt time 0.
    LONGLONG boot_system_time() const { return boot_system_time_; }

    // Blocks the calling thread until the waiter is satisfied or its deadline passes.
    // Returns true when satisfied. Called with the lock held through `lk`.
    bool Block(std::unique_lock<std::mutex>& lk, Waiter& w);
    // Re-evaluates every blocked waiter after a state change.
    void SatisfyWaitersLocked();
    // Re-evaluates one waiter, when it is blocked: after a change that only it waits for.
    void SatisfyWaiterLocked(Waiter& w);

    // Runnable accounting: every thread of the clock's machines counts while it is
    // not blocked, and so does every ClockHold.
    void AddRunnableLocked(int n);
    void AddRunnable(int n);

    // Moves time forward to `t` (virtual mode), firing timers in order.
    void AdvanceToLocked(Ticks t);
    // Virtual mode: while nothing can run and a thread bound by a MachineScope waits,
    // jump to the next deadline. With no such thread waiting, time stands still: a
    // machine left alone between a test's steps does not race through its timers.
    void AutoAdvanceLocked();

    void ArmTimerLocked(KTIMER* timer, MachineState* machine);
    bool DisarmTimerLocked(KTIMER* timer);
    size_t ArmedTimerCount(MachineState* machine);
    std::vector<KTIMER*> ArmedTimersLocked(MachineState* machine);
    Ticks NextTimerDueLocked(MachineState* machine);

    void Stop();

    // For a report on a run that no longer moves: the time, the runnable count, the
    // next deadline and each blocked thread. Under the lock.
    std::string DescribeLocked();

private:
    static constexpr int kStallSeconds = 30;
    Ticks RealNow() const;
    void Released(Waiter& w);
    void CheckStallLocked(Waiter& w);
    void FireDueTimersLocked(Ticks upto);
    void TimeOutWaitersLocked(Ticks upto);
    Ticks EarliestDeadlineLocked();
    void RealTimerLoop();

    const ClockMode mode_;
    mutable std::mutex mu_;
    std::atomic<Ticks> virtual_now_{0};
    std::chrono::steady_clock::time_point real_base_;
    LONGLONG boot_system_time_ = 0;
    int runnable_ = 0;
    int external_blocked_ = 0;
    uint64_t progress_ = 0;  // counts every change of who can run
    std::vector<Waiter*> waiters_;
    std::multimap<Ticks, ArmedTimer> timers_;
    std::unordered_map<KTIMER*, std::multimap<Ticks, ArmedTimer>::iterator> timer_index_;
    // Real-time mode: a host thread that fires timers at their time.
    std::thread real_timer_thread_;
    std::condition_variable real_timer_cv_;
    bool stopping_ = false;
    bool advancing_ = false;
};

enum class ThreadKind { External, Dpc, Worker, System };

}  // namespace g7

// The kernel's thread record. It begins with a dispatcher header so that threads
// are waitable (signalled when they end).
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    g7::MachineState* machine = nullptr;
    g7::ThreadKind kind = g7::ThreadKind::External;
    KIRQL irql = PASSIVE_LEVEL;
    int processor = 0;
    int spin_locks_held = 0;
    int mutexes_held = 0;
    int critical_region = 0;
    KPRIORITY priority = 8;
    ULONG id = 0;
    std::string name;
    g7::Waiter waiter;
    bool ended = false;
    NTSTATUS exit_status = STATUS_SUCCESS;
    PKSTART_ROUTINE start_routine = nullptr;
    PVOID start_context = nullptr;
    std::thread host;
    LONG references = 0;
    GROUP_AFFINITY saved_affinity{};
    int saved_processor = -1;
    // Inside FireInterrupt below DISPATCH_LEVEL: a DPC the service routine queues on this
    // thread's processor runs here once the routine returns, as it would on the processor
    // the interrupt came in on, so the processor's DPC thread is not woken for it.
    bool drains_local_dpcs = false;
    // Inside an interrupt service routine: a DPC the routine queues for a processor of
    // this machine whose DPC thread is idle is left for this thread to run as its IRQL
    // drops below DISPATCH_LEVEL (RunOwedDpcs), as that processor would run it once the
    // interrupt's request reached it; waking the idle thread would cost a host hand-off
    // per interrupt. One bit per processor below 64, and the processors in the order
    // their first DPC came, which is the order they run in (past kMaxOwed processors, or
    // above 63, the DPC thread is woken).
    static constexpr int kMaxOwed = 8;
    bool defers_dpcs = false;
    // The spin lock this thread waits for, while it does: a report on a hung run names
    // it and its owner.
    std::atomic<PKSPIN_LOCK> spinning_on{nullptr};
    uint64_t owed_dpcs = 0;
    int owed_count = 0;
    int owed_order[kMaxOwed] = {};
    // Visits of perturbation points (g7/stress.h): the thread's own count, from which its
    // choices are drawn.
    uint64_t perturb_visits = 0;
};

namespace g7 {

// The lock of one processor's DPC queue. Held for a few loads and stores at a time, never
// while a routine runs or while the clock lock is taken, so it spins, and gives the host
// processor up when the holder was preempted. A thread holds one at a time, except a
// look at the whole machine at once (under the clock lock), which takes them in
// processor order.
class DpcQueueLock {
public:
    void lock()
    {
        if (__builtin_expect(!held_.exchange(true, std::memory_order_acquire), 1)) return;
        LockContended();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    [[gnu::cold, gnu::noinline]] void LockContended();
    std::atomic<bool> held_{false};
};

// A processor's DPC queue and what its DPC thread waits on. Every field from `head` to
// `retired` is guarded by `queue_lock`. A change that can end a wait in the dispatcher (a
// DPC queued for an idle DPC thread, a queue left to it, a DPC run while drains or
// flushes watch) is followed, after `queue_lock` is let go, by a re-evaluation under the
// clock lock; the waits read the queue under both.
struct Processor {
    int index = 0;
    PROCESSOR_NUMBER number{};
    int node = 0;
    DpcQueueLock queue_lock;
    KDPC* head = nullptr;
    KDPC* tail = nullptr;
    bool running_dpc = false;
    // Threads of this processor inside an interrupt service routine that run its DPCs as
    // the routine returns: the DPC thread leaves the queue to them, as a processor runs no
    // DPC while it services an interrupt.
    int servicing_interrupt = 0;
    // Threads that owe this processor's queue a run (_KTHREAD::owed_dpcs): its DPC thread
    // leaves the queue to them, and they hand it back should they wait instead.
    int owed = 0;
    // The DPC thread has found nothing to run and waits, or is about to (set in the same
    // hold of the queue lock as its last look at the queue, cleared once it is back): a
    // DPC queued while it is clear needs no waking, as the thread looks again first.
    bool dpc_thread_idle = false;
    uint64_t inserted = 0;
    uint64_t retired = 0;  // run or removed
    KDPC_WATCHDOG_INFORMATION watchdog{};
    _KTHREAD* dpc_thread = nullptr;
};

}  // namespace g7

// A work item. Allocated by IoAllocateWorkItem or laid in driver memory by
// IoInitializeWorkItem (IoSizeofWorkItem bytes).
struct _IO_WORKITEM {
    ULONG magic;
    BOOLEAN allocated;
    BOOLEAN queued;
    PVOID io_object;
    PIO_WORKITEM_ROUTINE routine;
    PIO_WORKITEM_ROUTINE_EX routine_ex;
    PVOID context;
    g7::MachineState* machine;
    const void* owner;  // code address of the allocating driver
};

namespace g7 {

struct LoadedImage;
struct StressState;

struct MachineState {
    Machine* machine = nullptr;
    MachineConfig config;
    std::shared_ptr<Clock> clock;
    std::vector<std::unique_ptr<Processor>> processors;
    std::vector<int> group_first_index;  // processor index of each group's processor 0

    // Guarded by the clock lock.
    std::deque<IO_WORKITEM*> work_queue;
    int work_running = 0;
    std::set<IO_WORKITEM*> work_items;  // allocated and not yet freed, or initialized
    bool stopping = false;
    bool shut_down = false;
    std::vector<std::unique_ptr<_KTHREAD>> threads;  // every platform thread and scope thread
    Waiter* drain_waiter = nullptr;
    // Threads blocked until DPC queues empty or a DPC ends (a drain, a flush, a move to a
    // processor): the end of a DPC re-evaluates the waiters only while there are some.
    // Changed under the clock lock before the watcher reads a queue; read after a queue's
    // lock is let go, so a watcher either sees the change or is seen.
    std::atomic<int> dpc_watchers{0};
    // DPCs queued on any processor plus those running: one goes up as it is linked and down
    // once its run ends or it is removed, each under its queue's lock. A DPC's routine that
    // queues another counts it before its own end, so the count is zero only when every
    // queue is empty and no routine runs: a drain reads it instead of locking every queue.
    // Sequentially consistent, as is `dpc_watchers`: a drain that raises the watchers and
    // then finds DPCs pending is told by whichever run lowers the count after.
    std::atomic<int64_t> dpcs_pending{0};

    std::atomic<ULONG> next_thread_id{4};
    // Kernel-mode mappings of locked pages asked for, by whether the caller asked
    // no-execute.
    std::atomic<uint64_t> no_execute_mappings{0};
    std::atomic<uint64_t> executable_mappings{0};
    std::vector<LoadedImage*> images;
    std::mutex images_mu;
    // The stress modes (kernel/stress.cpp): made when first switched on, kept until the
    // machine goes, so a thread that read the pointer may keep using it.
    std::atomic<StressState*> stress{nullptr};

    // The crash-dump mode (CrashDumpScope): the thread writing the dump, null outside it.
    // Interrupts raised meanwhile wait in `held_interrupts` (under `crash_mu`).
    std::atomic<_KTHREAD*> crash_dump_thread{nullptr};
    std::mutex crash_mu;
    std::vector<std::function<void()>> held_interrupts;
    uint64_t interrupts_held = 0;

    Processor& processor(int i) { return *processors[static_cast<size_t>(i)]; }
};

// In the crash-dump mode: interrupts, DPCs and work items of the machine wait.
inline bool InCrashDump(const MachineState& m) { return m.crash_dump_thread.load(std::memory_order_acquire) != nullptr; }
// The thread writing the dump (the one bound by the crash-dump mode's rules), or false.
inline bool IsCrashDumpThread(const _KTHREAD* t)
{
    return t->machine != nullptr && t->machine->crash_dump_thread.load(std::memory_order_relaxed) == t;
}
// Holds an interrupt delivery for the end of the crash-dump mode: false when the mode is
// not on (deliver it now).
bool HoldInterruptForCrashDump(MachineState& m, std::function<void()> deliver);

// The machines a report on a hung run looks at (platform/machine/hang_report.cpp).
void LiveMachineCreated(MachineState& m);
void LiveMachineGone(MachineState& m);

// The calling thread's record. Read on every kernel call, so it is a thread-local of
// the initial-exec model (the platform is loaded with the program, never opened
// later) and the reads are inline: no call and no TLS look-up function per use. It is
// constinit, so that no use first tests for the thread-local's initialisation
// function.
extern thread_local constinit _KTHREAD* t_current_thread __attribute__((tls_model("initial-exec")));
[[noreturn]] void NoCurrentThread();
// The calling thread's record; bug check when it belongs to no machine.
inline _KTHREAD* CurrentThread()
{
    _KTHREAD* t = t_current_thread;
    if (__builtin_expect(t == nullptr, 0)) NoCurrentThread();
    return t;
}
inline _KTHREAD* CurrentThreadOrNull() { return t_current_thread; }
inline MachineState& CurrentState() { return *CurrentThread()->machine; }
void SetCurrentThread(_KTHREAD* thread);

// Creates and starts a platform thread of the machine (registered as runnable).
_KTHREAD* StartThread(MachineState& m, ThreadKind kind, std::string name, int processor,
                      void (*body)(_KTHREAD*));

// The DPC queued behind `dpc` on its processor, or nullptr.
inline KDPC* NextQueuedDpc(const KDPC* dpc)
{
    return dpc->DpcListEntry.Next ? CONTAINING_RECORD(dpc->DpcListEntry.Next, KDPC, DpcListEntry) : nullptr;
}

// Calls fn(dpc, processor) for every DPC queued on the machine, each queue under its lock
// (fn takes no queue lock).
template <typename Fn>
void ForEachQueuedDpc(MachineState& m, Fn fn)
{
    for (auto& p : m.processors) {
        std::lock_guard<DpcQueueLock> lk(p->queue_lock);
        for (KDPC* d = p->head; d != nullptr; d = NextQueuedDpc(d)) fn(d, *p);
    }
}

// Inserts a DPC on a processor queue (clock lock held). False when already queued. The
// system arguments are the DPC's once it is queued; `renew_arguments` also sets them on a
// DPC that already is (a timer's DPC gets the time of its latest expiry).
bool QueueDpcLocked(MachineState& m, KDPC* dpc, int processor, PVOID arg1, PVOID arg2, bool renew_arguments);
// FireInterrupt below DISPATCH_LEVEL calls BeginLocalDpcDrain as the service starts: the
// processor's DPC thread then leaves its queue alone. DrainLocalDpcs, as the service
// ends, runs the DPCs queued on the calling thread's processor on this thread, unless
// that processor is already running one (its DPC thread then takes them). The thread is
// below DISPATCH_LEVEL and holds no lock of the platform.
void BeginLocalDpcDrain(_KTHREAD* t);
void DrainLocalDpcs(_KTHREAD* t);
// Runs the DPCs the thread owes (defers_dpcs), each as the processor it was queued for,
// unless that processor's DPC thread took them meanwhile. The thread is below
// DISPATCH_LEVEL and holds no spin lock; the clock lock is not held.
void RunOwedDpcs(_KTHREAD* t);
// Hands the DPCs the thread owes to their processors' DPC threads instead: the thread is
// about to wait or spin, and must not hold work back meanwhile (clock lock held).
void WakeOwedDpcsLocked(_KTHREAD* t);

// Verifier helpers.
[[noreturn]] void IrqlTooHigh(KIRQL irql, KIRQL max, const char* call);
inline void CheckIrqlAtMost(KIRQL max, const char* call)
{
    const KIRQL irql = CurrentThread()->irql;
    if (__builtin_expect(irql > max, 0)) IrqlTooHigh(irql, max, call);
}
const char* IrqlName(KIRQL irql);

// Pool state (pool.cpp) and faults (faults.cpp), per machine.
void PoolMachineCreated(MachineState& m);
void PoolMachineGone(MachineState& m);
// A lookaside list initialised on the current thread's machine (its record at `list`,
// its cache at `head`), and deleted: the pool counts what the caches of those hold.
void LookasideRegistered(const void* list, const SLIST_HEADER* head, ULONG tag);
void LookasideUnregistered(const void* list);
std::vector<VerifierFinding> PoolLeaks(MachineState& m, const void* image_begin, const void* image_end);
void FaultsMachineGone(MachineState& m);

// Object manager (ob.cpp): frees `object` through `free_object` now, or at its last
// ObDereferenceObject when references taken by ObReferenceObject* remain.
void DeleteObjectWhenUnreferenced(void* object, void (*free_object)(void* object));

// Images (image.cpp).
std::vector<VerifierFinding> UnloadAllImages(MachineState& m);
// Whether `address` is code or data of a driver image loaded on the machine.
bool AddressInDriverImage(MachineState& m, const void* address);

// Hooks that other platform parts register to add their shutdown checks.
using ShutdownCheck = std::vector<VerifierFinding> (*)(MachineState& m);
void RegisterShutdownCheck(ShutdownCheck check);
using MachineGoneHook = void (*)(MachineState& m);
void RegisterMachineGoneHook(MachineGoneHook hook);

}  // namespace g7
