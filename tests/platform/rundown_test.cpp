// Rundown protection.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "g7/machine.h"
#include "wdm.h"

namespace {

// The tests take one rundown reference through its life: initialize, acquire and release, wait for
// the holders, then complete or reinitialize. The fixture's scope puts the test thread on the
// simulated machine, and each thread a test starts enters a scope of its own before it touches the
// shared reference. Where a test must know how far another thread has got, it polls the
// reference's count word.
class Rundown : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    EX_RUNDOWN_REF ref_;

    // Bit 0 of Count tells that a wait has begun. The load is atomic because the waiter may be
    // changing the word on another thread.
    bool RundownStarted() { return (__atomic_load_n(&ref_.Count, __ATOMIC_ACQUIRE) & 1) != 0; }
};

TEST_F(Rundown, AcquiresSucceedUntilRundownAndAgainAfterReinitialize)
{
    ExInitializeRundownProtection(&ref_);
    EXPECT_TRUE(ExAcquireRundownProtection(&ref_));
    EXPECT_TRUE(ExAcquireRundownProtectionEx(&ref_, 3));
    ExReleaseRundownProtectionEx(&ref_, 3);
    ExReleaseRundownProtection(&ref_);
    ExWaitForRundownProtectionRelease(&ref_);  // nothing held: returns at once
    EXPECT_FALSE(ExAcquireRundownProtection(&ref_));
    EXPECT_FALSE(ExAcquireRundownProtectionEx(&ref_, 2));
    ExRundownCompleted(&ref_);
    // Completion does not reopen the reference; acquires succeed again only after the reinitialize
    // below.
    EXPECT_FALSE(ExAcquireRundownProtection(&ref_));
    ExReInitializeRundownProtection(&ref_);
    EXPECT_TRUE(ExAcquireRundownProtection(&ref_));
    ExReleaseRundownProtection(&ref_);
}

TEST_F(Rundown, TheLastReleaseFromAnotherThreadEndsTheWait)
{
    ExInitializeRundownProtection(&ref_);
    // Two references, so that the first release (2 to 1) must leave the waiter blocked and the
    // second (1 to 0) must free it.
    ASSERT_TRUE(ExAcquireRundownProtectionEx(&ref_, 2));
    std::atomic<bool> waited{false};
    std::thread waiter([&] {
        g7::MachineScope scope(machine_, 1);
        ExWaitForRundownProtectionRelease(&ref_);
        waited = true;
    });
    while (!RundownStarted()) std::this_thread::yield();
    // The loop above has seen the wait begin, so this is refused although two references are still
    // held.
    EXPECT_FALSE(ExAcquireRundownProtection(&ref_));
    ExReleaseRundownProtection(&ref_);
    machine_.Advance(g7::Seconds(30));  // one reference is still held: the waiter stays
    EXPECT_FALSE(waited.load());
    ExReleaseRundownProtection(&ref_);
    waiter.join();
    EXPECT_TRUE(waited.load());
    EXPECT_FALSE(ExAcquireRundownProtection(&ref_));
    ExRundownCompleted(&ref_);
}

TEST_F(Rundown, NoReferenceIsHeldOnceTheWaitReturns)
{
    ExInitializeRundownProtection(&ref_);
    std::atomic<int> inside{0};
    std::atomic<int> refused{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; t++) {
        users.emplace_back([&, t] {
            // The modulo keeps the index in range: with 2 processors the four threads run on 0, 1,
            // 0, 1.
            g7::MachineScope scope(machine_, t % machine_.processor_count());
            while (!stop.load()) {
                if (!ExAcquireRundownProtection(&ref_)) {
                    refused++;
                    std::this_thread::yield();
                    continue;
                }
                // Raised after the acquire and lowered before the release, so a nonzero count
                // implies a held reference. Lowering it after the release would let the wait
                // return with the count still above 0.
                inside++;
                std::this_thread::yield();
                inside--;
                ExReleaseRundownProtection(&ref_);
            }
        });
    }
    // Let the users get going, then run down under them.
    while (__atomic_load_n(&ref_.Count, __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
    ExWaitForRundownProtectionRelease(&ref_);
    EXPECT_EQ(inside.load(), 0);
    // A baseline for later attempts: from 5 refusals, the loop below runs until 13.
    int refused_at_rundown = refused.load();
    while (refused.load() < refused_at_rundown + 8) std::this_thread::yield();  // still refused afterwards
    EXPECT_EQ(inside.load(), 0);
    stop = true;
    for (auto& t : users) t.join();
}

TEST_F(Rundown, MisuseStopsTheMachine)
{
    ExInitializeRundownProtection(&ref_);
    // A death test runs its statement in a child process, so the parent's reference stays
    // initialized with nothing held. That is why the reinitialize further down still finds it not
    // run down, despite the wait in the statement before it.
    EXPECT_DEATH(ExReleaseRundownProtection(&ref_), "released 1 reference\\(s\\) with 0 held");
    EXPECT_DEATH(
        {
            ExWaitForRundownProtectionRelease(&ref_);
            ExReleaseRundownProtection(&ref_);
        },
        "after its rundown completed: more releases than acquires");
    EXPECT_DEATH(ExReInitializeRundownProtection(&ref_), "which was not run down");
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExWaitForRundownProtectionRelease(&ref_);
        },
        "ExWaitForRundownProtectionRelease called at DISPATCH_LEVEL");
}

}  // namespace
