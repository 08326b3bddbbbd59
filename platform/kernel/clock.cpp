// Clocks: virtual or real time, blocked waiters and armed timers.
//
// Virtual time moves only when nothing on the clock can run: every thread of its
// machines is blocked (waiting on an object, on time, or idle for lack of work) and no
// ClockHold is taken. The clock then jumps to the earliest deadline, fires what is due
// there and lets the woken threads run. A 30-second time-out therefore costs no real
// time, and what happens in between happens in the order of its deadlines.
#include <algorithm>

#include "core.h"
#include "stress_hooks.h"

namespace g7 {

namespace {

constexpr LONGLONG kUnixEpochIn1601Ticks = 116444736000000000LL;

LONGLONG HostSystemTime()
{
    auto since_unix = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochIn1601Ticks + std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix).count() / 100;
}

std::chrono::nanoseconds TicksToDuration(Ticks t) { return std::chrono::nanoseconds(t * 100); }

}  // namespace

std::shared_ptr<Clock> MakeClock(ClockMode mode) { return std::make_shared<Clock>(mode); }

Clock::Clock(ClockMode mode)
    : mode_(mode), real_base_(std::chrono::steady_clock::now()), boot_system_time_(HostSystemTime())
{
    if (mode_ == ClockMode::Real) real_timer_thread_ = std::thread([this] { RealTimerLoop(); });
}

Clock::~Clock() { Stop(); }

void Clock::Stop()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
        real_timer_cv_.notify_all();
    }
    if (real_timer_thread_.joinable()) real_timer_thread_.join();
}

Ticks Clock::RealNow() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - real_base_)
               .count() /
           100;
}

bool Clock::Block(std::unique_lock<std::mutex>& lk, Waiter& w)
{
    w.satisfied = false;
    w.timed_out = false;
    // A thread that waits runs no DPC meanwhile: what it owes goes to the DPC threads.
    if (w.thread != nullptr && w.thread->owed_dpcs != 0) WakeOwedDpcsLocked(w.thread);
    if (w.try_satisfy && w.try_satisfy(w.context)) {
        w.satisfied = true;
        return true;
    }
    if (w.deadline != kNoDeadline && w.deadline <= Now()) {
        w.timed_out = true;
        return false;
    }
    waiters_.push_back(&w);
    w.counted = true;
    w.external = w.thread != nullptr && w.thread->kind == ThreadKind::External;
    if (w.external) external_blocked_++;
    runnable_--;
    AutoAdvanceLocked();
    while (!w.satisfied && !w.timed_out) {
        if (mode_ == ClockMode::Real && w.deadline != kNoDeadline) {
            auto host_deadline = real_base_ + TicksToDuration(w.deadline);
            if (w.cv.wait_until(lk, host_deadline) == std::cv_status::timeout && !w.satisfied && !w.timed_out &&
                Now() >= w.deadline) {
                auto it = std::find(waiters_.begin(), waiters_.end(), &w);
                if (it != waiters_.end()) waiters_.erase(it);
                Released(w);
                w.timed_out = true;
            }
        } else if (mode_ == ClockMode::Virtual && w.external) {
            if (w.cv.wait_for(lk, std::chrono::seconds(1)) == std::cv_status::timeout) CheckStallLocked(w);
        } else {
            w.cv.wait(lk);
        }
    }
    return w.satisfied;
}

void Clock::CheckStallLocked(Waiter& w)
{
    // A test that waits while nothing can run and nothing is due waits forever: say
    // so, with who waits, instead of leaving the run to a time-out. The grace covers a
    // host thread that is about to enter the machine and signal.
    bool stalled = runnable_ == 0 && EarliestDeadlineLocked() == kNoDeadline;
    if (!stalled || w.stall_progress != progress_) {
        w.stall_progress = progress_;
        w.stall_seconds = 0;
        return;
    }
    if (++w.stall_seconds < kStallSeconds) return;
    std::string who;
    for (Waiter* other : waiters_) {
        if (other->thread == nullptr) continue;
        ThreadKind kind = other->thread->kind;
        if (kind == ThreadKind::Dpc || kind == ThreadKind::Worker) continue;  // idle, waiting for work
        who += " '" + other->thread->name + "'";
    }
    BugCheck(kPlatformMisuse, "deadlock: for %d s every thread has waited with nothing due; waiting:%s",
             kStallSeconds, who.c_str());
}

std::string Clock::DescribeLocked()
{
    char line[200];
    const Ticks next = EarliestDeadlineLocked();
    char due[48] = "no deadline";
    if (next != kNoDeadline)
        snprintf(due, sizeof(due), "next deadline %.3f s", static_cast<double>(next) / kTicksPerSecond);
    snprintf(line, sizeof(line), "clock %p: now %.3f s, %d runnable, %s\n", static_cast<void*>(this),
             static_cast<double>(Now()) / kTicksPerSecond, runnable_, due);
    std::string text = line;
    for (Waiter* w : waiters_) {
        if (w->thread == nullptr || w->thread->kind != ThreadKind::External) continue;
        snprintf(line, sizeof(line), "  blocked: '%s' of '%s'%s\n", w->thread->name.c_str(),
                 w->thread->machine->config.name.c_str(), w->deadline == kNoDeadline ? ", no deadline" : "");
        text += line;
    }
    return text;
}

void Clock::SatisfyWaitersLocked()
{
    for (size_t i = 0; i < waiters_.size();) {
        Waiter* w = waiters_[i];
        if (w->try_satisfy && w->try_satisfy(w->context)) {
            waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
            Released(*w);
            w->satisfied = true;
            w->cv.notify_one();
        } else {
            i++;
        }
    }
}

void Clock::SatisfyWaiterLocked(Waiter& w)
{
    if (!w.counted || !w.try_satisfy || !w.try_satisfy(w.context)) return;
    auto it = std::find(waiters_.begin(), waiters_.end(), &w);
    if (it == waiters_.end()) return;
    waiters_.erase(it);
    Released(w);
    w.satisfied = true;
    w.cv.notify_one();
}

void Clock::Released(Waiter& w)
{
    progress_++;
    w.counted = false;
    runnable_++;
    if (w.external) {
        w.external = false;
        external_blocked_--;
    }
}

void Clock::AddRunnableLocked(int n)
{
    progress_++;
    runnable_ += n;
    if (n < 0) AutoAdvanceLocked();
}

void Clock::AddRunnable(int n)
{
    std::lock_guard<std::mutex> lk(mu_);
    AddRunnableLocked(n);
}

Ticks Clock::EarliestDeadlineLocked()
{
    Ticks next = timers_.empty() ? kNoDeadline : timers_.begin()->first;
    for (Waiter* w : waiters_) next = std::min(next, w->deadline);
    return next;
}

void Clock::TimeOutWaitersLocked(Ticks upto)
{
    for (size_t i = 0; i < waiters_.size();) {
        Waiter* w = waiters_[i];
        if (w->deadline <= upto) {
            waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(i));
            Released(*w);
            w->timed_out = true;
            w->cv.notify_one();
        } else {
            i++;
        }
    }
}

void Clock::FireDueTimersLocked(Ticks upto)
{
    while (!timers_.empty() && timers_.begin()->first <= upto) {
        auto it = timers_.begin();
        Ticks due = it->first;
        ArmedTimer armed = it->second;
        timers_.erase(it);
        timer_index_.erase(armed.timer);
        KTIMER* timer = armed.timer;
        timer->Header.Inserted = FALSE;
        timer->Header.SignalState = 1;
        if (timer->Period != 0) {
            Ticks next = due + static_cast<Ticks>(timer->Period) * kTicksPerMillisecond;
            timer->DueTime.QuadPart = static_cast<ULONGLONG>(next);
            timer->Header.Inserted = TRUE;
            auto nit = timers_.emplace(next + PerturbTimerLateness(*armed.machine), armed);
            timer_index_[timer] = nit;
        }
        if (timer->Dpc != nullptr) {
            QueueDpcLocked(*armed.machine, timer->Dpc, static_cast<int>(timer->Processor),
                           reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(due & 0xffffffff)),
                           reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(due >> 32)), true);
        }
        SatisfyWaitersLocked();
    }
}

void Clock::AdvanceToLocked(Ticks t)
{
    if (mode_ != ClockMode::Virtual) {
        FireDueTimersLocked(Now());
        return;
    }
    for (;;) {
        Ticks next = EarliestDeadlineLocked();
        if (next > t) break;
        if (next > Now()) virtual_now_.store(next, std::memory_order_release);
        FireDueTimersLocked(Now());
        TimeOutWaitersLocked(Now());
    }
    if (t > Now()) virtual_now_.store(t, std::memory_order_release);
    SatisfyWaitersLocked();
}

void Clock::AutoAdvanceLocked()
{
    if (mode_ != ClockMode::Virtual || advancing_) return;
    advancing_ = true;
    // A periodic timer with neither DPC nor waiter would keep the loop going without
    // waking anyone; the bound turns that into a plain stall instead of a spin.
    for (int guard = 0; runnable_ == 0 && external_blocked_ > 0 && !stopping_ && guard < 1'000'000; guard++) {
        Ticks next = EarliestDeadlineLocked();
        if (next == kNoDeadline) break;
        AdvanceToLocked(next);
    }
    advancing_ = false;
}

void Clock::ArmTimerLocked(KTIMER* timer, MachineState* machine)
{
    // A perturbed schedule fires it late, never early; DueTime keeps the time asked for.
    Ticks due = static_cast<Ticks>(timer->DueTime.QuadPart) + PerturbTimerLateness(*machine);
    auto it = timers_.emplace(due, ArmedTimer{timer, machine});
    timer_index_[timer] = it;
    timer->Header.Inserted = TRUE;
    if (due <= Now()) {
        FireDueTimersLocked(Now());
    }
    if (mode_ == ClockMode::Real) real_timer_cv_.notify_all();
}

bool Clock::DisarmTimerLocked(KTIMER* timer)
{
    auto it = timer_index_.find(timer);
    if (it == timer_index_.end()) return false;
    timers_.erase(it->second);
    timer_index_.erase(it);
    timer->Header.Inserted = FALSE;
    return true;
}

size_t Clock::ArmedTimerCount(MachineState* machine)
{
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (auto& [due, armed] : timers_) n += armed.machine == machine;
    return n;
}

std::vector<KTIMER*> Clock::ArmedTimersLocked(MachineState* machine)
{
    std::vector<KTIMER*> out;
    for (auto& [due, armed] : timers_)
        if (armed.machine == machine) out.push_back(armed.timer);
    return out;
}

Ticks Clock::NextTimerDueLocked(MachineState* machine)
{
    for (auto& [due, armed] : timers_)
        if (armed.machine == machine) return due;
    return kNoDeadline;
}

void Clock::RealTimerLoop()
{
    std::unique_lock<std::mutex> lk(mu_);
    while (!stopping_) {
        if (timers_.empty()) {
            real_timer_cv_.wait(lk);
            continue;
        }
        Ticks due = timers_.begin()->first;
        if (Now() >= due) {
            FireDueTimersLocked(Now());
            continue;
        }
        real_timer_cv_.wait_until(lk, real_base_ + TicksToDuration(due));
    }
}

}  // namespace g7
