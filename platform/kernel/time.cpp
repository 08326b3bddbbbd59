// Time: interrupt time, system time, the performance counter and processor stalls,
// all read from the machine's clock.
#include <thread>

#include "core.h"

using namespace g7;

namespace {

constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms clock tick in 100 ns units
constexpr LONGLONG kPerformanceFrequency = 10'000'000;

Clock& C() { return *CurrentState().clock; }

}  // namespace

ULONGLONG KeQueryInterruptTime(void) { return static_cast<ULONGLONG>(C().Now()); }

ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp)
{
    ULONGLONG now = static_cast<ULONGLONG>(C().Now());
    if (QpcTimeStamp != nullptr) *QpcTimeStamp = now;
    return now;
}

ULONGLONG KeQueryUnbiasedInterruptTime(void) { return KeQueryInterruptTime(); }

void KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    Clock& c = C();
    CurrentTime->QuadPart = c.boot_system_time() + c.Now();
}

void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime) { KeQuerySystemTime(CurrentTime); }

void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    // Machines keep UTC as their local time.
    *LocalTime = *SystemTime;
}

void KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = C().Now() / kTimeIncrement; }

ULONG KeQueryTimeIncrement(void) { return kTimeIncrement; }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr) PerformanceFrequency->QuadPart = kPerformanceFrequency;
    LARGE_INTEGER now;
    now.QuadPart = C().Now();
    return now;
}

void KeStallExecutionProcessor(ULONG MicroSeconds)
{
    Clock& c = C();
    // A thread that stalls may poll for what a DPC it owes would do.
    if (_KTHREAD* t = CurrentThread(); t->owed_dpcs != 0) {
        std::lock_guard<std::mutex> lk(c.lock());
        WakeOwedDpcsLocked(t);
    }
    if (c.mode() == ClockMode::Virtual) {
        // A stall burns its own processor's time while the others go on. Below
        // DISPATCH_LEVEL the staller waits for the clock like a timed wait: the clock
        // moves on its own only once every thread of the clock waits, so a poll cannot
        // outrun what it polls for (a frame still on a wire that a test moves, an answer
        // in flight) and time out. At DISPATCH_LEVEL or above another processor may spin
        // on a lock the staller holds, and a spinner never waits: there the stall moves
        // the clock itself and lets the host run whoever the staller is polling for.
        _KTHREAD* t = CurrentThread();
        if (t->irql < DISPATCH_LEVEL && t->spin_locks_held == 0 && t->machine != nullptr) {
            std::unique_lock<std::mutex> lk(c.lock());
            Waiter& w = t->waiter;
            w.try_satisfy = nullptr;
            w.context = nullptr;
            w.deadline = c.Now() + static_cast<Ticks>(MicroSeconds) * kTicksPerMicrosecond;
            c.Block(lk, w);
            return;
        }
        {
            std::lock_guard<std::mutex> lk(c.lock());
            c.AdvanceToLocked(c.Now() + static_cast<Ticks>(MicroSeconds) * kTicksPerMicrosecond);
        }
        std::this_thread::yield();
        return;
    }
    Ticks end = c.Now() + static_cast<Ticks>(MicroSeconds) * kTicksPerMicrosecond;
    while (c.Now() < end) YieldProcessor();
}
