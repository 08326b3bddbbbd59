// A report on a run that no longer moves: what each live machine and its threads are
// doing, then where each host thread stands. A test program's watchdog writes it before
// ending a test that has run far past any test's time, so that a hang found by a
// time-out says where it hangs.
//
// The hung threads may hold any lock: the clock lock is tried for a while and the
// report goes on without it; the per-thread fields the threads change without a lock
// (IRQL, locks held) are read as they stand.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <thread>

#include "../kernel/core.h"
#include "../kernel/fast_locks.h"

extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));
extern "C" void __tsan_init() __attribute__((weak));
// ThreadSanitizer's own: the report's reads race with the hung threads by design.
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line) __attribute__((weak));
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line) __attribute__((weak));

namespace g7 {

namespace {

std::mutex& LiveLock()
{
    static std::mutex* mu = new std::mutex();
    return *mu;
}

std::vector<MachineState*>& Live()
{
    static auto* machines = new std::vector<MachineState*>();
    return *machines;
}

const char* KindName(ThreadKind kind)
{
    switch (kind) {
    case ThreadKind::External: return "scope";
    case ThreadKind::Dpc: return "dpc";
    case ThreadKind::Worker: return "worker";
    case ThreadKind::System: return "system";
    }
    return "?";
}

// The lock holds its owner's record | 1 beside its form bits (fast_locks.h): the owner's
// name, when it is a thread of the machine.
std::string OwnerOf(MachineState& m, PKSPIN_LOCK lock)
{
    const ULONG_PTR value = SpinLockOwnerOf(__atomic_load_n(lock, __ATOMIC_RELAXED));
    if (value == 0) return "free now";
    for (auto& t : m.threads)
        if (SpinLockOwnerValue(t.get()) == value) return "held by '" + t->name + "'";
    // A scope's thread (a test's, a tool's): its record lives while it holds a spin lock,
    // as a scope that ends holding one stops the run.
    const auto* scope = reinterpret_cast<const _KTHREAD*>(value & ~ULONG_PTR{1});
    return "held by '" + scope->name + "'";
}

// The fields the threads change without a lock are read as the threads left them: the
// report runs beside threads that may never again take a lock.
class UnorderedReads {
public:
    UnorderedReads()
    {
        if (AnnotateIgnoreReadsBegin != nullptr) AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    }
    ~UnorderedReads()
    {
        if (AnnotateIgnoreReadsEnd != nullptr) AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
    UnorderedReads(const UnorderedReads&) = delete;
    UnorderedReads& operator=(const UnorderedReads&) = delete;
};

void DescribeThreads(FILE* out, MachineState& m, bool locked)
{
    for (auto& owned : m.threads) {
        _KTHREAD* t = owned.get();
        if (t->ended) continue;
        fprintf(out, "  %-7s '%s' processor %d, %s, %d spin lock(s), %d mutex(es)", KindName(t->kind),
                t->name.c_str(), t->processor, IrqlName(t->irql), t->spin_locks_held, t->mutexes_held);
        if (locked) fprintf(out, "%s", t->waiter.counted ? ", blocked" : ", running");
        if (PKSPIN_LOCK lock = t->spinning_on.load(std::memory_order_relaxed); lock != nullptr)
            fprintf(out, ", spinning on %p (%s)", static_cast<void*>(lock), OwnerOf(m, lock).c_str());
        fprintf(out, "\n");
    }
}

void ListHosts(MachineState& m, std::vector<std::pair<pthread_t, std::string>>& hosts)
{
    for (auto& t : m.threads)
        if (!t->ended && t->host.joinable()) hosts.emplace_back(t->host.native_handle(), t->name);
}

// Each host thread writes its own stack from a signal, one at a time.
std::atomic<bool> g_stack_written{false};
std::atomic<const char*> g_stack_name{nullptr};
FILE* g_stack_out = nullptr;

void WriteOwnStack(int)
{
    const int saved_errno = errno;
    const char* name = g_stack_name.load();
    const int fd = fileno(g_stack_out);
    (void)!write(fd, "--- stack of '", 14);
    (void)!write(fd, name, strlen(name));
    (void)!write(fd, "'\n", 2);
    // ThreadSanitizer's printer allocates, which it stops the run for inside a signal
    // handler: there the frames are the C library's, which allocates nothing once warm.
    if (__sanitizer_print_stack_trace != nullptr && __tsan_init == nullptr) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[64];
        const int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, fd);
    }
    g_stack_written.store(true);
    errno = saved_errno;
}

void WriteStackOf(FILE* out, pthread_t thread, const char* name)
{
    fflush(out);
    g_stack_out = out;
    g_stack_name.store(name);
    g_stack_written.store(false);
    if (pthread_kill(thread, SIGUSR2) != 0) return;
    // A thread that cannot take the signal (stopped in a call that defers it) is passed
    // over after a while.
    for (int i = 0; i < 200 && !g_stack_written.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!g_stack_written.load()) fprintf(out, "--- '%s' did not answer for its stack\n", name);
}

}  // namespace

void LiveMachineCreated(MachineState& m)
{
    std::lock_guard<std::mutex> lk(LiveLock());
    Live().push_back(&m);
}

void LiveMachineGone(MachineState& m)
{
    std::lock_guard<std::mutex> lk(LiveLock());
    auto& live = Live();
    live.erase(std::remove(live.begin(), live.end(), &m), live.end());
}

void ReportMachines(FILE* out)
{
    UnorderedReads unordered;
    // A machine that ends during the report waits for it.
    std::lock_guard<std::mutex> lk(LiveLock());
    for (MachineState* m : Live()) {
        std::unique_lock<std::mutex> clock_lock(m->clock->lock(), std::defer_lock);
        for (int i = 0; i < 200 && !clock_lock.try_lock(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool locked = clock_lock.owns_lock();
        fprintf(out, "machine '%s': %lld DPC(s) queued or running, %zu work item(s) queued, %d running%s\n",
                m->config.name.c_str(), static_cast<long long>(m->dpcs_pending.load()),
                locked ? m->work_queue.size() : size_t{0}, locked ? m->work_running : 0,
                locked ? "" : " (clock lock held throughout: counts of work and waits left out)");
        if (locked) fprintf(out, "%s", m->clock->DescribeLocked().c_str());
        DescribeThreads(out, *m, locked);
    }
    fflush(out);
}

void WriteHostStacks(FILE* out, pthread_t also, const char* also_name)
{
    std::vector<std::pair<pthread_t, std::string>> hosts;
    {
        UnorderedReads unordered;
        std::lock_guard<std::mutex> lk(LiveLock());
        for (MachineState* m : Live()) ListHosts(*m, hosts);
    }
    void* warm[1];
    (void)backtrace(warm, 1);  // loads what the first use loads, outside a handler
    // The handler stays: a thread that takes its signal late writes its stack then,
    // rather than ending the process by the signal's default action.
    struct sigaction action {};
    action.sa_handler = WriteOwnStack;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    if (also_name != nullptr) WriteStackOf(out, also, also_name);
    for (auto& [thread, name] : hosts) WriteStackOf(out, thread, name.c_str());
    fflush(out);
}

}  // namespace g7
