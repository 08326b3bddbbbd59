// Target slots through the pass-through, as tools use them side by side: two adds at once
// each reach ready on their own connections, a second add of a subsystem already held is
// refused at once (case-sensitively), removals run at the same time, and the 65th target
// finds no slot.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "e2e_fixture.h"

namespace nvmf_e2e {
namespace {

nvmfctl::Profile Subsystem(int n)
{
    nvmfctl::Profile p = nvmfctl::RichProfile();
    p.subnqn = "nqn.2026-12.io.qv.test:subsystem-" + std::to_string(n);
    return p;
}

std::string UpperCase(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

class NvmfTargetSlotsTest : public NvmfE2eTest {
protected:
    // Windows grows its worker pool as work items block: closing a queue's endpoint waits
    // in the endpoint library's disconnect work item for the provider's close work item,
    // so two targets removed at once hold two workers and need a third.
    TwoMachines::Options Topology() override
    {
        TwoMachines::Options o;
        o.worker_threads = 4;
        return o;
    }

    // A Compare of LBA 0 of the target's first namespace with the controller's pattern.
    void ExpectDataPath(uint32_t target, nvmfctl::NvmfController& ctl)
    {
        const nvmfctl::NamespaceLayout& ns = ctl.Namespaces()[0];
        std::vector<uint8_t> block(1u << ns.lbads);
        for (uint32_t i = 0; i < block.size(); i++) block[i] = nvmfctl::PatternByte(ns.nsid, 0, i);
        const Answer a = Compare(target, ns.nsid, block, 1);
        EXPECT_EQ(a.ReturnCode(), NVME_PT_SUCCESS) << "target " << target;
        EXPECT_EQ(a.Status() >> 1, 0) << "target " << target;
    }
};

TEST_F(NvmfTargetSlotsTest, TwoAddsAtOnceReachReadyAndADuplicateIsRefused)
{
    nvmfctl::NvmfController& one = m_.AddController(Subsystem(1), 4420);
    nvmfctl::NvmfController& two = m_.AddController(Subsystem(2), 4421);

    // Both adds in flight together; while they are, a second add of the first subsystem
    // is a duplicate, and the same NQN in capitals is another subsystem (which the first
    // controller does not serve: its Connect is refused).
    const g7::StorportTicket t1 = m_.Send(AddRequest(4420, one.SubNqn(), 1));
    const g7::StorportTicket t2 = m_.Send(AddRequest(4421, two.SubNqn(), 1));
    const g7::StorportTicket dup = m_.Send(AddRequest(4420, one.SubNqn(), 1));
    const g7::StorportTicket caps = m_.Send(AddRequest(4420, UpperCase(one.SubNqn()), 1));
    const Answer a1 = m_.Take(t1), a2 = m_.Take(t2), ad = m_.Take(dup), ac = m_.Take(caps);
    ASSERT_TRUE(a1.ended && a2.ended && ad.ended && ac.ended);
    EXPECT_EQ(a1.ReturnCode(), NVME_PT_SUCCESS);
    EXPECT_EQ(a2.ReturnCode(), NVME_PT_SUCCESS);
    EXPECT_EQ(ad.ReturnCode(), NVME_PT_NOT_CONNECTED) << "a duplicate of a subsystem being added";
    EXPECT_EQ(ac.ReturnCode(), NVME_PT_TARGET_FAILED) << "the NQN in capitals is not a duplicate";
    m_.Settle();
    const uint32_t i1 = a1.TargetIndex(), i2 = a2.TargetIndex();
    ASSERT_LT(i1, NVME_MAX_TARGETS);
    ASSERT_LT(i2, NVME_MAX_TARGETS);
    EXPECT_NE(i1, i2);
    EXPECT_EQ(m_.info(ac.TargetIndex()).Flags, 0) << "the refused one's slot is free again";
    for (const uint32_t i : {i1, i2}) {
        EXPECT_EQ(m_.slot(i).State, NVME_TARGET_STATE_READY);
        EXPECT_TRUE(m_.slot(i).Ready);
        EXPECT_FALSE(NVMeTargetFailed(&m_.slot(i)));
    }
    EXPECT_STREQ(m_.info(i1).SubsystemNqn, one.SubNqn().c_str());
    EXPECT_STREQ(m_.info(i2).SubsystemNqn, two.SubNqn().c_str());
    EXPECT_EQ(one.stats().connections, 2u + 1u) << "admin and I/O queue, and the refused add's admin queue";
    EXPECT_EQ(two.stats().connections, 2u);
    ExpectDataPath(i1, one);
    ExpectDataPath(i2, two);

    // Once ready, a duplicate is still refused, and makes no connection.
    const uint64_t before = one.stats().connections;
    EXPECT_EQ(m_.Call(AddRequest(4420, one.SubNqn(), 1)).ReturnCode(), NVME_PT_NOT_CONNECTED);
    EXPECT_EQ(one.stats().connections, before);

    // Both removed at once.
    const g7::StorportTicket r1 = m_.Send(RemoveRequest(i1));
    const g7::StorportTicket r2 = m_.Send(RemoveRequest(i2));
    EXPECT_EQ(m_.Take(r1).ReturnCode(), NVME_PT_SUCCESS);
    EXPECT_EQ(m_.Take(r2).ReturnCode(), NVME_PT_SUCCESS);
    m_.Settle();
    for (const uint32_t i : {i1, i2}) {
        EXPECT_EQ(m_.info(i).Flags, 0);
        EXPECT_EQ(m_.slot(i).Queues, nullptr);
    }
    EXPECT_TRUE(m_.Until([&] {
        return one.stats().disconnects == one.stats().connections && two.stats().disconnects == two.stats().connections;
    }));

    // A remove past the last index fails; of a free slot, succeeds at once.
    EXPECT_EQ(m_.Call(RemoveRequest(NVME_MAX_TARGETS)).ReturnCode(), NVME_PT_TARGET_FAILED);
    EXPECT_EQ(m_.Call(RemoveRequest(i1)).ReturnCode(), NVME_PT_SUCCESS);
}

TEST_F(NvmfTargetSlotsTest, The65thTargetFindsNoSlotAndAFreedSlotServesTheNext)
{
    nvmfctl::NvmfController& one = m_.AddController(Subsystem(1), 4420);
    nvmfctl::NvmfController& two = m_.AddController(Subsystem(2), 4421);
    const int first = Add(4420, one.SubNqn(), 1);
    ASSERT_GE(first, 0);
    // The other 63 slots held as adds hold them (connecting 63 more controllers adds
    // nothing the slot table does not show).
    std::vector<uint32_t> held;
    for (uint32_t i = 0; i < NVME_MAX_TARGETS; i++) {
        if (i == static_cast<uint32_t>(first)) continue;
        NvmeTargetInfo& info = m_.extension()->TargetInfo[i];
        info.Flags = NVME_TARGET_INFO_CONNECTED | NVME_TARGET_INFO_ALLOCATED;
        std::snprintf(info.SubsystemNqn, sizeof(info.SubsystemNqn), "nqn.2026-12.io.qv.test:held-%u", i);
        held.push_back(i);
    }

    const Answer refused = m_.Call(AddRequest(4421, two.SubNqn(), 1));
    ASSERT_TRUE(refused.ended);
    EXPECT_EQ(refused.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(refused.ReturnCode(), NVME_PT_NOT_CONNECTED);
    EXPECT_EQ(two.stats().connections, 0u) << "the 65th add connected";

    // One slot given back: the same add takes it.
    const uint32_t freed = held.back();
    held.pop_back();
    m_.extension()->TargetInfo[freed] = NvmeTargetInfo{};
    const Answer added = m_.Call(AddRequest(4421, two.SubNqn(), 1));
    ASSERT_TRUE(added.ended);
    EXPECT_EQ(added.ReturnCode(), NVME_PT_SUCCESS);
    EXPECT_EQ(added.TargetIndex(), freed);
    m_.Settle();
    ExpectDataPath(freed, two);

    for (uint32_t i : held) m_.extension()->TargetInfo[i] = NvmeTargetInfo{};
    Remove(freed);
    Remove(static_cast<uint32_t>(first));
}

}  // namespace
}  // namespace nvmf_e2e
