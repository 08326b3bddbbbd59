// Locks, sleeps, mutexes and semaphores of the RDMA core, and the "object or error"
// pointer convention.
#include <gtest/gtest.h>

#include <atomic>

#include "g7/machine.h"
#include "rdma/err.h"
#include "rdma/sync.h"

#include "system_threads.h"

namespace {

// Each fixture test runs on its own simulated machine, and TearDown turns every fault that its
// shutdown reports into a test failure. Start and Join run a routine on a system thread, so that
// one thread can hold a mutex or leave a semaphore empty while another waits for it. Waiting is
// shown by advancing machine time and finding the probe unchanged. The error-pointer test at the
// end needs no machine and stands outside the fixture.
class RdmaSyncTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};

    void TearDown() override
    {
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    PKTHREAD Start(PKSTART_ROUTINE routine, PVOID context) { return g7_test::StartSystemThread(routine, context); }
    void Join(PKTHREAD t) { g7_test::JoinSystemThread(t); }
};

TEST_F(RdmaSyncTest, SpinLockTakesTheFormThatSuitsTheCallersIrql)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    RDMA_LOCK_HANDLE lh;
    rdma_spin_lock(&lock, &lh);
    EXPECT_FALSE(lh.at_dpc_level);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    rdma_spin_unlock(&lh);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The caller is already at DISPATCH_LEVEL, so the handle records that the lock did not raise
    // it. The unlock then leaves the IRQL alone, and the caller's own KeLowerIrql restores it.
    rdma_spin_lock(&lock, &lh);
    EXPECT_TRUE(lh.at_dpc_level);
    rdma_spin_unlock(&lh);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

TEST_F(RdmaSyncTest, UsleepWaitsThatManyMicrosecondsOfMachineTime)
{
    g7::Ticks before = machine_.Now();
    rdma_usleep(1500);
    EXPECT_EQ(machine_.Now() - before, g7::Microseconds(1500));
}

struct MutexProbe {
    KMUTEX mutex;
    // Atomic because the test reads it while the other thread may be running.
    std::atomic<int> entered{0};
};

void TakeMutexOnce(PVOID context)
{
    auto* p = (MutexProbe*)context;
    mutex_acquire(&p->mutex);
    p->entered++;
    mutex_release(&p->mutex);
}

TEST_F(RdmaSyncTest, TheOwnerMayTakeAMutexAgainAndOthersWaitForTheLastRelease)
{
    MutexProbe p;
    EXPECT_EQ(mutex_init(&p.mutex), 0);
    mutex_acquire(&p.mutex);
    mutex_acquire(&p.mutex);
    PKTHREAD other = Start(TakeMutexOnce, &p);
    machine_.Advance(g7::Milliseconds(10));
    mutex_release(&p.mutex);
    machine_.Advance(g7::Milliseconds(10));
    EXPECT_EQ(p.entered.load(), 0) << "one release of two leaves the mutex owned";
    mutex_release(&p.mutex);
    Join(other);
    EXPECT_EQ(p.entered.load(), 1);
}

struct SemaphoreProbe {
    KSEMAPHORE sema;
    // Stands for "sema_down has not returned yet".
    NTSTATUS status = STATUS_PENDING;
};

void BlockOnSemaphore(PVOID context)
{
    auto* p = (SemaphoreProbe*)context;
    p->status = sema_down(&p->sema, 1);
}

TEST_F(RdmaSyncTest, SemaphoreDownPollsOrBlocks)
{
    SemaphoreProbe p;
    EXPECT_EQ(sema_init(&p.sema, 1), 0);
    EXPECT_EQ(p.sema.Limit, 0x7fffffff);
    EXPECT_EQ(sema_down(&p.sema, 0), STATUS_SUCCESS);
    // The count of 1 went to the first poll, so the second times out and the waiter started next
    // has to block.
    EXPECT_EQ(sema_down(&p.sema, 0), STATUS_TIMEOUT);

    PKTHREAD waiter = Start(BlockOnSemaphore, &p);
    machine_.Advance(g7::Seconds(1));
    EXPECT_EQ(p.status, STATUS_PENDING);
    sema_up(&p.sema);
    Join(waiter);
    EXPECT_EQ(p.status, STATUS_SUCCESS);
}

TEST(RdmaErrPtrTest, OnlyTheLast999ValuesAreErrors)
{
    EXPECT_TRUE(IS_ERR(ERR_PTR(-1)));
    EXPECT_TRUE(IS_ERR(ERR_PTR(-999)));
    EXPECT_FALSE(IS_ERR(ERR_PTR(-1000)));
    // Null is not an error value, so a result that may be null needs IS_ERR_OR_NULL.
    EXPECT_FALSE(IS_ERR(nullptr));
    EXPECT_TRUE(IS_ERR_OR_NULL(nullptr));
    EXPECT_EQ(PTR_ERR(ERR_PTR(-RDMA_ENOMEM)), -12);
    int object;
    EXPECT_EQ(PTR_ERR_OR_ZERO(&object), 0);
    EXPECT_EQ(PTR_ERR_OR_ZERO(ERR_PTR(-RDMA_EHOSTUNREACH)), -113);
}

}  // namespace
