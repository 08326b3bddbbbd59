// The work-item pool, the lock record and the memory routines: a pool that cannot be
// made leaves nothing, entries leave and come back in order, an empty pool is refused,
// the lock record's two forms, the crash-dump allocator's bound and the contiguous
// allocator's fallback to any node.
#include <vector>

#include "g7/faults.h"
#include "g7/pool.h"
#include "g7/system.h"
#include "nvmf_fixture.h"

namespace nvmf_test {
namespace {

TEST_F(NvmfDriverTest, APoolThatCannotBeMadeFreesWhatItMadeAndFailsInitialisation)
{
    struct Case {
        const char* point;
        uint64_t skip;
    };
    // The 1st, the 100th and the 4,096th work item, and an entry in the middle.
    const Case cases[] = {{"IoAllocateWorkItem", 0}, {"IoAllocateWorkItem", 99}, {"IoAllocateWorkItem", 4095},
                          {"pool:sivb", 2000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + " after " + std::to_string(c.skip));
        g7::InjectFault(machine_, c.point, {c.skip, 1, STATUS_INSUFFICIENT_RESOURCES});
        EXPECT_EQ(Start(), STATUS_ADAPTER_HARDWARE_ERROR);
        g7::ClearFaults(machine_);
        EXPECT_TRUE(Contains(TakeEvents(), "Failed to allocate WorkItem\n"));
        EXPECT_EQ(ext_->WorkItems.Count, 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine_, NVME_TAG_ZEROED), 0u);
        Remove();
        ASSERT_EQ(g7::StorportAddDevice(machine_, &driver_.object, bus_->pdo(), &adapter_), STATUS_SUCCESS);
    }
}

TEST_F(NvmfDriverTest, EntriesLeaveFromTheHeadAndComeBackAtTheTail)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    machine_.Drain();
    NvmeWorkItemEntry* first = NVMeGetWorkItemEntry(ext_);
    NvmeWorkItemEntry* second = NVMeGetWorkItemEntry(ext_);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    NVMePutWorkItemEntry(ext_, second);
    NVMePutWorkItemEntry(ext_, first);
    // The 4,094 that stayed come first, then the two in the order they came back.
    std::vector<NvmeWorkItemEntry*> taken;
    while (NvmeWorkItemEntry* e = NVMeGetWorkItemEntry(ext_)) taken.push_back(e);
    ASSERT_EQ(taken.size(), NVME_WORK_ITEMS);
    EXPECT_EQ(taken[NVME_WORK_ITEMS - 2], second);
    EXPECT_EQ(taken[NVME_WORK_ITEMS - 1], first);
    // An empty pool is refused, not dereferenced.
    EXPECT_EQ(NVMeAllocateAndQueueWorkItem(ext_, NvmeHandleLinkUp, nullptr, nullptr), NVME_STATUS_RESOURCES);
    for (NvmeWorkItemEntry* e : taken) NVMePutWorkItemEntry(ext_, e);
    EXPECT_EQ(ext_->WorkItems.Count, NVME_WORK_ITEMS);
}

TEST_F(NvmfDriverTest, TheLockRecordSavesTheIrqlItWasTakenAt)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    NvmeLockRecord lock;
    NVMeInitializeSpinLock(&lock);
    NVMeAcquireSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock.SavedIrql, PASSIVE_LEVEL);
    NVMeReleaseSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NVMeAcquireSpinLock(&lock);
    EXPECT_EQ(lock.SavedIrql, NVME_LOCK_AT_DPC);
    NVMeReleaseSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

TEST_F(NvmfDriverTest, CrashDumpAllocationsStayWithinTheDumpBuffer)
{
    ASSERT_FALSE(NT_SUCCESS(Start("dump=1", NVME_DUMP_BUFFER_SIZE)));
    ASSERT_NE(ext_->DumpBuffer, nullptr);
    // The failed slot-0 start carved some of the buffer; the steps count from its start.
    ext_->DumpBufferOffset = 0;
    struct Step {
        bool contiguous;
        ULONG size;
        bool fits;
    };
    const Step steps[] = {{false, 4096, true}, {true, 0x80000, true}, {false, 855040, false},
                          {true, 855040 - 0x81000 + 1, false}, {true, 855040 - 0x81000, true}, {false, 1, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.size);
        PVOID p = s.contiguous ? NVMeAllocateContiguousMemory(ext_, s.size, 0) : NVMeAllocatePool(ext_, s.size);
        EXPECT_EQ(p != nullptr, s.fits);
        if (p != nullptr) {
            EXPECT_GE(static_cast<PUCHAR>(p), ext_->DumpBuffer);
            EXPECT_LE(static_cast<PUCHAR>(p) + s.size, ext_->DumpBuffer + NVME_DUMP_BUFFER_SIZE);
        }
    }
}

TEST_F(NvmfDriverTest, ContiguousMemoryFallsBackToAnyNode)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Node 7 does not exist on this two-node machine: the second try, on any node, holds.
    auto* p = static_cast<PUCHAR>(NVMeAllocateContiguousMemory(ext_, 8192, 7));
    ASSERT_NE(p, nullptr);
    for (ULONG i = 0; i < 8192; i++) ASSERT_EQ(p[i], 0) << i;
    NVMeFreeContiguousMemory(ext_, p, 8192);
    // Both tries failing gives nothing.
    g7::InjectFault(machine_, "StorPortAllocateContiguousMemorySpecifyCacheNode",
                    {0, 2, static_cast<NTSTATUS>(STOR_STATUS_INSUFFICIENT_RESOURCES)});
    EXPECT_EQ(NVMeAllocateContiguousMemory(ext_, 8192, 0), nullptr);
    EXPECT_EQ(g7::FaultPointCalls(machine_, "StorPortAllocateContiguousMemorySpecifyCacheNode"), 2u);
}

TEST_F(NvmfDriverTest, PoolFromTheDriverIsZeroedAndTagged)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    auto* p = static_cast<PUCHAR>(NVMeAllocatePool(ext_, 300));
    ASSERT_NE(p, nullptr);
    for (ULONG i = 0; i < 300; i++) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(g7::PoolLiveCount(machine_, NVME_TAG_POOL), 1u);
    NVMeFreePool(ext_, p);
    g7::SetPoolZeroedByKernel(machine_, false);
    NvmeDriver.PoolZeroedBySystem = FALSE;
    auto* z = static_cast<PUCHAR>(NVMeAllocateZeroedPool(100));
    ASSERT_NE(z, nullptr);
    for (ULONG i = 0; i < 100; i++) ASSERT_EQ(z[i], 0);
    NVMeFreeZeroedPool(z);
    g7::InjectFault(machine_, "StorPortAllocatePool");
    EXPECT_EQ(NVMeAllocatePool(ext_, 16), nullptr);
}

}  // namespace
}  // namespace nvmf_test
