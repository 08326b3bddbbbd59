// A simulated machine: its processors and their DPC threads, the worker pool, and
// the orderly shutdown that ends with the verifier's report.
#include <cstdio>

#include "../kernel/core.h"
#include "../kernel/stress_hooks.h"

namespace g7 {

// Builds a machine from its configuration, lets callers run code and wait on it, and takes it
// apart in a fixed order. The constructor lays out the processors first and only then starts
// threads on them. Work done for a caller goes through AsMachineThread, and Drain blocks on the
// clock until MachineIdle holds. Shutdown unloads images, drains, records what is left over, runs
// the registered checks, then stops the threads and calls the gone hooks; the destructor calls it
// when nobody did. The hook lists are process-wide under HookLock, while queues, timers and waits
// are read under the clock's lock.
void DpcThreadBody(_KTHREAD* t);
void WorkerThreadBody(_KTHREAD* t);

namespace {

constexpr size_t kMaxProcessors = 256;

std::mutex& HookLock()
{
    // Allocated once and never deleted, so registrations made by static initialisers elsewhere
    // find it ready, and it still exists while other static objects are destroyed. The two lists
    // below are kept the same way.
    static std::mutex* mu = new std::mutex();
    return *mu;
}

std::vector<ShutdownCheck>& ShutdownChecks()
{
    static auto* checks = new std::vector<ShutdownCheck>();
    return *checks;
}

std::vector<MachineGoneHook>& MachineGoneHooks()
{
    static auto* hooks = new std::vector<MachineGoneHook>();
    return *hooks;
}

bool MachineIdle(void* context)
{
    auto* m = static_cast<MachineState*>(context);
    // The count of queued and running DPCs, not a look at each queue: a DPC running on one
    // processor may queue another on a processor a look had already passed, and end before
    // the look reached its own.
    if (m->dpcs_pending.load() != 0) return false;
    // The caller holds the clock's lock. The comparison is strict: a timer due exactly now still
    // counts as work to come, while one due later does not keep the machine from being idle.
    return m->work_queue.empty() && m->work_running == 0 && m->clock->NextTimerDueLocked(m) > m->clock->Now();
}

// Runs fn as a thread of the machine: the calling thread's own binding when it has
// one there, a temporary scope otherwise.
template <typename Fn>
void AsMachineThread(Machine& machine, Fn fn)
{
    _KTHREAD* t = CurrentThreadOrNull();
    // A thread bound to a different machine also takes the temporary scope below, so fn is handed
    // a thread of this machine either way.
    if (t != nullptr && t->machine == &machine.state()) {
        fn(t);
        return;
    }
    MachineScope scope(machine);
    fn(CurrentThread());
}

}  // namespace

void RegisterShutdownCheck(ShutdownCheck check)
{
    std::lock_guard<std::mutex> lk(HookLock());
    ShutdownChecks().push_back(check);
}

void RegisterMachineGoneHook(MachineGoneHook hook)
{
    std::lock_guard<std::mutex> lk(HookLock());
    MachineGoneHooks().push_back(hook);
}

Machine::Machine(MachineConfig config) : state_(std::make_unique<MachineState>())
{
    MachineState& m = *state_;
    m.machine = this;
    m.config = std::move(config);
    // A configured clock takes precedence over clock_mode. The configuration then drops its clock
    // and takes over the mode of the one in use, so config() reports the actual mode even when the
    // two settings disagreed.
    m.clock = m.config.clock ? m.config.clock : MakeClock(m.config.clock_mode);
    m.config.clock = nullptr;
    m.config.clock_mode = m.clock->mode();
    if (m.config.processors_per_group.empty() || m.config.numa_nodes < 1 || m.config.worker_threads < 1)
        BugCheck(kPlatformMisuse, "machine '%s' configured without processors, nodes or workers",
                 m.config.name.c_str());
    size_t total = 0;
    for (int n : m.config.processors_per_group) {
        // An affinity mask has one bit for each processor of a group, hence 64 at most.
        if (n < 1 || n > 64)
            BugCheck(kPlatformMisuse, "machine '%s': a group has %d processors (1 to 64)", m.config.name.c_str(), n);
        total += static_cast<size_t>(n);
    }
    if (total > kMaxProcessors)
        BugCheck(kPlatformMisuse, "machine '%s': %zu processors (at most %zu)", m.config.name.c_str(), total,
                 kMaxProcessors);
    int index = 0;
    for (size_t g = 0; g < m.config.processors_per_group.size(); g++) {
        // The index runs on across groups while the number restarts in each. Groups of 4 and 2 get
        // first indexes 0 and 4, and index 5 is number 1 of group 1.
        m.group_first_index.push_back(index);
        for (int n = 0; n < m.config.processors_per_group[g]; n++, index++) {
            auto p = std::make_unique<Processor>();
            p->index = index;
            p->number.Group = static_cast<USHORT>(g);
            p->number.Number = static_cast<UCHAR>(n);
            // Spreads the nodes evenly over consecutive indexes. With 6 processors and 2 nodes,
            // indexes 0 to 2 give node 0 and 3 to 5 give node 1. With more nodes than processors
            // some nodes stay empty.
            p->node = static_cast<int>(static_cast<size_t>(index) * static_cast<size_t>(m.config.numa_nodes) / total);
            m.processors.push_back(std::move(p));
        }
    }
    PoolMachineCreated(m);
    LiveMachineCreated(m);
    // A loop of its own, because a started thread may look at the processors at once: the vector
    // must no longer grow by then.
    for (auto& p : m.processors) {
        char name[32];
        snprintf(name, sizeof(name), "dpc-%d", p->index);
        p->dpc_thread = StartThread(m, ThreadKind::Dpc, name, p->index, DpcThreadBody);
    }
    for (int i = 0; i < m.config.worker_threads; i++) {
        char name[32];
        snprintf(name, sizeof(name), "worker-%d", i);
        // Workers wrap around the processors: of 8 workers on 6 processors, workers 6 and 7 start
        // on processors 0 and 1.
        StartThread(m, ThreadKind::Worker, name, i % static_cast<int>(total), WorkerThreadBody);
    }
}

Machine::~Machine()
{
    if (state_ == nullptr) return;
    LiveMachineGone(*state_);
    // An explicit Shutdown hands its findings to the caller. Here nobody could receive them, so
    // they are printed and end in a bug check.
    if (!state_->shut_down) {
        std::vector<VerifierFinding> findings = Shutdown();
        if (!findings.empty()) {
            fprintf(stderr, "*** VERIFIER: machine '%s' shut down with %zu finding(s):\n", name().c_str(),
                    findings.size());
            for (auto& f : findings) fprintf(stderr, "***   %s: %s\n", f.kind.c_str(), f.text.c_str());
            BugCheck(kDriverVerifierDetectedViolation, "machine '%s' shut down with %zu verifier finding(s)",
                     name().c_str(), findings.size());
        }
    }
    // Reached when an earlier Shutdown left a system thread running: stopping is set, so the call
    // above returned an empty list and shut_down stayed false.
    if (state_ && state_->stopping && !state_->shut_down) {
        // Threads that never ended still use the state: it must outlive them.
        (void)state_.release();
    }
}

const MachineConfig& Machine::config() const { return state_->config; }
const std::string& Machine::name() const { return state_->config.name; }
Clock& Machine::clock() { return *state_->clock; }
std::shared_ptr<Clock> Machine::shared_clock() { return state_->clock; }
int Machine::processor_count() const { return static_cast<int>(state_->processors.size()); }
MachineState& Machine::state() { return *state_; }
Ticks Machine::Now() const { return state_->clock->Now(); }

void Machine::Drain()
{
    AsMachineThread(*this, [this](_KTHREAD* t) {
        if (t->irql >= DISPATCH_LEVEL) BugCheck(kIrqlNotLessOrEqual, "Machine::Drain at %s", IrqlName(t->irql));
        MachineState& m = *state_;
        std::unique_lock<std::mutex> lk(m.clock->lock());
        t->waiter.try_satisfy = MachineIdle;
        t->waiter.context = &m;
        // Without a deadline, a work item that never finishes keeps the caller waiting here.
        t->waiter.deadline = kNoDeadline;
        m.dpc_watchers++;
        m.clock->Block(lk, t->waiter);
        m.dpc_watchers--;
    });
}

void Machine::Advance(Ticks ticks)
{
    AsMachineThread(*this, [ticks](_KTHREAD*) {
        LARGE_INTEGER interval;
        // A negative interval is relative to now; zero or above would be an absolute time.
        // Advance(50) therefore waits with -50, and a count of zero or less does nothing.
        interval.QuadPart = -ticks;
        if (ticks > 0) KeDelayExecutionThread(KernelMode, FALSE, &interval);
    });
}

std::vector<VerifierFinding> Machine::Shutdown()
{
    MachineState& m = *state_;
    // Findings are reported once: a second call, even after a shutdown that could not finish,
    // returns an empty list.
    if (m.shut_down || m.stopping) return {};
    std::vector<VerifierFinding> findings;
    AsMachineThread(*this, [&](_KTHREAD*) {
        auto image_findings = UnloadAllImages(m);
        findings.insert(findings.end(), image_findings.begin(), image_findings.end());
    });
    // Comes after the unload, so that DPCs and work items the drivers queued on their way out have
    // run before leftovers are counted.
    Drain();

    {
        std::lock_guard<std::mutex> lk(m.clock->lock());
        // Drain does not wait for timers due later, so those still armed show up here. Each is
        // disarmed once it is recorded.
        for (KTIMER* timer : m.clock->ArmedTimersLocked(&m)) {
            char text[160];
            snprintf(text, sizeof(text), "timer %p left armed (DPC routine %p)", static_cast<void*>(timer),
                     timer->Dpc ? reinterpret_cast<void*>(timer->Dpc->DeferredRoutine) : nullptr);
            findings.push_back({"timer", text});
            m.clock->DisarmTimerLocked(timer);
        }
        ForEachQueuedDpc(m, [&](KDPC* d, Processor& p) {
            char text[160];
            snprintf(text, sizeof(text), "DPC %p (routine %p) left queued on processor %d", static_cast<void*>(d),
                     reinterpret_cast<void*>(d->DeferredRoutine), p.index);
            findings.push_back({"dpc", text});
        });
        for (IO_WORKITEM* item : m.work_items) {
            char text[160];
            snprintf(text, sizeof(text), "work item %p %s (owner code %p)", static_cast<void*>(item),
                     item->allocated ? "never freed" : "never uninitialized", item->owner);
            findings.push_back({"work item", text});
        }
        for (auto& t : m.threads) {
            if (t->kind == ThreadKind::System && !t->ended) {
                findings.push_back({"thread", "system thread '" + t->name + "' still running"});
            }
        }
    }

    std::vector<ShutdownCheck> checks;
    {
        std::lock_guard<std::mutex> lk(HookLock());
        // The list is copied so the checks run without HookLock; a check that registered another
        // would otherwise deadlock on it.
        checks = ShutdownChecks();
    }
    AsMachineThread(*this, [&](_KTHREAD*) {
        for (ShutdownCheck check : checks) {
            auto more = check(m);
            findings.insert(findings.end(), more.begin(), more.end());
        }
    });
    auto leaks = PoolLeaks(m, nullptr, nullptr);
    findings.insert(findings.end(), leaks.begin(), leaks.end());

    bool stuck = false;
    {
        std::lock_guard<std::mutex> lk(m.clock->lock());
        // Set under the clock's lock together with the new look at the waiters, and before the
        // joins below, which wait for threads to end.
        m.stopping = true;
        m.clock->SatisfyWaitersLocked();
        for (auto& t : m.threads)
            if (t->kind == ThreadKind::System && !t->ended) stuck = true;
    }
    for (auto& t : m.threads) {
        if (t->kind == ThreadKind::System && !t->ended) {
            // A system thread still running may never return, and joining it would hang the
            // shutdown.
            t->host.detach();
        } else if (t->host.joinable()) {
            t->host.join();
        }
    }
    if (stuck) return findings;  // the state stays alive for the threads that did not end

    std::vector<MachineGoneHook> hooks;
    {
        std::lock_guard<std::mutex> lk(HookLock());
        hooks = MachineGoneHooks();
    }
    // Runs after the joins, so the DPC and worker threads have ended before a hook sees the
    // machine.
    AsMachineThread(*this, [&](_KTHREAD*) {
        for (MachineGoneHook hook : hooks) hook(m);
    });
    FaultsMachineGone(m);
    StressMachineGone(m);
    PoolMachineGone(m);
    m.shut_down = true;
    return findings;
}

void RunOnProcessor(Machine& machine, int processor, const std::function<void()>& fn)
{
    // The scope binds the calling thread to the processor just for the length of fn, and its
    // destructor ends the binding even if fn throws.
    MachineScope scope(machine, processor);
    fn();
}

}  // namespace g7
