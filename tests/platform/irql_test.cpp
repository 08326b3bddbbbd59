// IRQL rules and spin locks.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "g7/machine.h"

namespace {

// Drives the spin lock calls on a g7::Machine and checks the IRQL before, during and after each
// hold. The fixture owns the machine, and its scope makes that machine current for the test's
// thread; a test that starts more threads opens a MachineScope in each of them, with a processor
// number. The first three tests cover correct use: saving and restoring the IRQL, the try form,
// and exclusion between threads. The last runs a table of broken rules, each row in a child
// process that must die with the expected message. A lock's form, ordinary or in-stack queued, is
// fixed by its first acquire and outlives the release.
class IrqlTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

TEST_F(IrqlTest, SpinLockRaisesToDispatchAndRestoresTheCallersIrql)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Two starting levels show that the release goes back to the caller's own IRQL and not to a
    // fixed one. The raise to PASSIVE_LEVEL from PASSIVE_LEVEL changes nothing, but raising to the
    // current level is allowed.
    for (KIRQL start : {static_cast<KIRQL>(PASSIVE_LEVEL), static_cast<KIRQL>(APC_LEVEL)}) {
        KIRQL old;
        KeRaiseIrql(start, &old);
        KIRQL saved;
        KeAcquireSpinLock(&lock, &saved);
        EXPECT_EQ(saved, start);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        // KeTestSpinLock answers whether the lock is free, so FALSE here means held.
        EXPECT_FALSE(KeTestSpinLock(&lock));
        KeReleaseSpinLock(&lock, saved);
        EXPECT_EQ(KeGetCurrentIrql(), start);
        KeLowerIrql(old);
    }
    // One lock takes one form: the in-stack queued calls have locks of their own.
    KSPIN_LOCK queued;
    KeInitializeSpinLock(&queued);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&queued, &h);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_FALSE(KeTestSpinLock(&queued));
    KLOCK_QUEUE_HANDLE inner;
    KSPIN_LOCK second;
    KeInitializeSpinLock(&second);
    // The at-DPC form neither saves nor changes the IRQL. It relies on the outer queued hold
    // having raised to DISPATCH_LEVEL already.
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&second, &inner);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&inner);
    // The inner lock must go first: this release lowers to PASSIVE_LEVEL, which is not allowed
    // while another spin lock is held.
    KeReleaseInStackQueuedSpinLock(&h);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&queued));
    EXPECT_TRUE(KeTestSpinLock(&lock));
    // A released lock keeps its form: the same form takes it again, at either IRQL.
    KeAcquireInStackQueuedSpinLock(&queued, &h);
    KeReleaseInStackQueuedSpinLock(&h);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&queued, &inner);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&inner);
    // The try form counts as an ordinary acquire, so it is used on the lock that the loop took in
    // the ordinary form and not on the queued one.
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(old);
}

TEST_F(IrqlTest, TryAcquireFailsWhileAnotherThreadHoldsTheLock)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Handshake between the threads: 1 means the holder has the lock, 2 means the main thread has
    // made its attempt and the holder may release.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        g7::MachineScope s(machine_, 1);
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        stage = 1;
        while (stage != 2) std::this_thread::yield();
        KeReleaseSpinLock(&lock, old);
    });
    while (stage != 1) std::this_thread::yield();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // A failed try leaves nothing to release, so the IRQL can be lowered straight away.
    EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeLowerIrql(old);
    stage = 2;
    // The join guarantees that the lock has been released before the second attempt, which must
    // therefore succeed.
    holder.join();
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(old);
}

TEST_F(IrqlTest, SpinLockGivesMutualExclusionAcrossThreads)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Deliberately not atomic: the lock alone keeps the increments from being lost, and 4 threads
    // of 20000 rounds must give 80000.
    long long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        // The index is captured by value because the loop changes it while the threads start.
        threads.emplace_back([&, i] {
            g7::MachineScope s(machine_, i);
            for (int n = 0; n < 20000; n++) {
                // The handle belongs to one acquire and must stay in place until the matching
                // release, so each round has its own on the thread's stack.
                KLOCK_QUEUE_HANDLE h;
                KeAcquireInStackQueuedSpinLock(&lock, &h);
                counter++;
                KeReleaseInStackQueuedSpinLock(&h);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

using IrqlDeathTest = IrqlTest;

// A new lock, taken once as an ordinary lock and released: the form it is known by.
void TakenOnceAsOrdinary(KSPIN_LOCK* l)
{
    KeInitializeSpinLock(l);
    KIRQL old;
    KeAcquireSpinLock(l, &old);
    KeReleaseSpinLock(l, old);
}

// A new lock, taken once as an in-stack queued lock and released.
void TakenOnceAsQueued(KSPIN_LOCK* l)
{
    KeInitializeSpinLock(l);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(l, &h);
    KeReleaseInStackQueuedSpinLock(&h);
}

TEST_F(IrqlDeathTest, BrokenRulesStopTheMachineWithTheirBugCheck)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the bodies capture nothing: they make their own locks and
        // run on the machine that the fixture's scope made current.
        void (*body)();
        // A regular expression searched for in what the dying process wrote to stderr.
        const char* message;
    };
    static const Case cases[] = {
        {"raise below current",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeRaiseIrql(PASSIVE_LEVEL, &old);
         },
         "BUGCHECK 0x00000009.*KeRaiseIrql to PASSIVE_LEVEL"},
        {"lower above current", [] { KeLowerIrql(DISPATCH_LEVEL); }, "BUGCHECK 0x0000000A.*KeLowerIrql"},
        {"recursive acquire",
         [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KIRQL a, b;
             KeAcquireSpinLock(&l, &a);
             // The first acquire has made this thread the owner, so waiting for the lock would
             // never end.
             KeAcquireSpinLock(&l, &b);
         },
         "BUGCHECK 0x0000000F.*acquired again by its owner"},
        {"release of a free lock",
         [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KIRQL old;
             // Raised first, so that the IRQL suits the at-DPC release and the free lock is the
             // only broken rule.
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeReleaseSpinLockFromDpcLevel(&l);
         },
         "BUGCHECK 0x00000010.*it is free"},
        {"at-DPC acquire from passive",
         [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KeAcquireSpinLockAtDpcLevel(&l);
         },
         "requires DISPATCH_LEVEL"},
        {"lowering with a lock held",
         [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KIRQL old;
             KeAcquireSpinLock(&l, &old);
             KeLowerIrql(PASSIVE_LEVEL);
         },
         "lowered to PASSIVE_LEVEL while 1 spin lock"},
        {"delay at dispatch",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             LARGE_INTEGER d;
             // A negative interval is relative, in units of 100 ns: -10 is one microsecond.
             d.QuadPart = -10;
             KeDelayExecutionThread(KernelMode, FALSE, &d);
         },
         "KeDelayExecutionThread at DISPATCH_LEVEL"},
        // One lock taken both as an ordinary and as an in-stack queued lock, in either
        // order, at either IRQL, held or long released, and by the try form.
        {"queued after ordinary",
         [] {
             KSPIN_LOCK l;
             TakenOnceAsOrdinary(&l);
             KLOCK_QUEUE_HANDLE h;
             KeAcquireInStackQueuedSpinLock(&l, &h);
         },
         "BUGCHECK 0x000000C4.*taken as an in-stack queued lock, but it has been taken as an ordinary"},
        {"ordinary after queued",
         [] {
             KSPIN_LOCK l;
             TakenOnceAsQueued(&l);
             KIRQL old;
             KeAcquireSpinLock(&l, &old);
         },
         "BUGCHECK 0x000000C4.*taken as an ordinary lock, but it has been taken as an in-stack queued"},
        {"ordinary at DPC level while held queued",
         [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KLOCK_QUEUE_HANDLE h;
             KeAcquireInStackQueuedSpinLock(&l, &h);
             // The same thread already holds the lock, yet the expected stop is 0xC4 and not the
             // 0xF of a recursive acquire: the form is checked before the owner.
             KeAcquireSpinLockAtDpcLevel(&l);
         },
         "BUGCHECK 0x000000C4.*taken as an ordinary lock"},
        {"queued at DPC level after ordinary",
         [] {
             KSPIN_LOCK l;
             TakenOnceAsOrdinary(&l);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KLOCK_QUEUE_HANDLE h;
             KeAcquireInStackQueuedSpinLockAtDpcLevel(&l, &h);
         },
         "BUGCHECK 0x000000C4.*taken as an in-stack queued lock"},
        {"try after queued",
         [] {
             KSPIN_LOCK l;
             TakenOnceAsQueued(&l);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             // The lock is free, so without the check of its form this try would simply succeed.
             KeTryToAcquireSpinLockAtDpcLevel(&l);
         },
         "BUGCHECK 0x000000C4.*taken as an ordinary lock"},
        {"queued release of an ordinary hold",
         [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KIRQL old;
             KeAcquireSpinLock(&l, &old);
             // No queued acquire has filled this handle, so the lock and the old IRQL are set by
             // hand to make the release find the ordinary hold.
             KLOCK_QUEUE_HANDLE h{};
             h.LockQueue.Lock = &l;
             h.OldIrql = old;
             KeReleaseInStackQueuedSpinLock(&h);
         },
         "BUGCHECK 0x000000C4.*released as an in-stack queued lock, but it was taken as an ordinary"},
        {"flush at dispatch",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeFlushQueuedDpcs();
         },
         "KeFlushQueuedDpcs at DISPATCH_LEVEL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The body runs in a child process, so the raised IRQL or held lock it leaves behind does
        // not reach the next row.
        EXPECT_DEATH(c.body(), c.message);
    }
}

}  // namespace
