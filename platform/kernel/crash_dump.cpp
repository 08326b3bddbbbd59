// The machine's crash-dump mode (see CrashDumpScope in g7/machine.h): the rules that
// hold for the dump thread are checked where it waits (dispatcher.cpp) and takes pool
// (pool.cpp); the DPC threads and the worker pool stand still (dpc.cpp, workitem.cpp);
// interrupts are held here.
#include "core.h"
#include "g7/machine.h"
#include "g7/verifier.h"

namespace g7 {

bool HoldInterruptForCrashDump(MachineState& m, std::function<void()> deliver)
{
    if (!InCrashDump(m)) return false;
    std::lock_guard<std::mutex> lk(m.crash_mu);
    if (!InCrashDump(m)) return false;
    m.held_interrupts.push_back(std::move(deliver));
    m.interrupts_held++;
    return true;
}

CrashDumpScope::CrashDumpScope(Machine& machine) : state_(&machine.state())
{
    _KTHREAD* t = CurrentThread();
    if (t->machine != state_)
        BugCheck(kPlatformMisuse, "CrashDumpScope: the dump thread '%s' is not a thread of machine '%s'",
                 t->name.c_str(), machine.name().c_str());
    std::lock_guard<std::mutex> lk(state_->crash_mu);
    _KTHREAD* none = nullptr;
    if (!state_->crash_dump_thread.compare_exchange_strong(none, t))
        BugCheck(kPlatformMisuse, "CrashDumpScope: machine '%s' is in its crash-dump mode already",
                 machine.name().c_str());
}

CrashDumpScope::~CrashDumpScope()
{
    std::vector<std::function<void()>> held;
    {
        std::lock_guard<std::mutex> lk(state_->crash_mu);
        state_->crash_dump_thread.store(nullptr, std::memory_order_release);
        held.swap(state_->held_interrupts);
    }
    // The DPC threads and the workers look at their queues again.
    {
        std::lock_guard<std::mutex> lk(state_->clock->lock());
        state_->clock->SatisfyWaitersLocked();
    }
    for (auto& deliver : held) deliver();
}

uint64_t CrashDumpHeldInterrupts(Machine& machine)
{
    MachineState& m = machine.state();
    std::lock_guard<std::mutex> lk(m.crash_mu);
    return m.interrupts_held;
}

}  // namespace g7
