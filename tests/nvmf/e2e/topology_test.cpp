// Machine A with two processor groups of two NUMA nodes each: the driver's processor
// tables follow the machine's topology, every processor gets an I/O queue of its own, and
// learning maps each processor to the queue whose completions it runs (the responses
// arrive on the processor of the queue's CQ affinity). A discovery controller on the same
// host comes up with its admin queue alone and serves its log through the pass-through.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e_fixture.h"

namespace nvmf_e2e {
namespace {

class NvmfTopologyTest : public NvmfE2eTest {
protected:
    TwoMachines::Options Topology() override
    {
        TwoMachines::Options o;
        o.a_groups = {2, 2};
        o.a_nodes = 4;
        o.b_rqt_bytes = 0x40000;  // four I/O queues and the admin queue
        return o;
    }
};

TEST_F(NvmfTopologyTest, EveryProcessorLearnsTheQueueWhoseCompletionsItRuns)
{
    nvmfctl::NvmfController& ctl = m_.AddController(nvmfctl::RichProfile(), 4420);
    const int index = Add(4420, ctl.SubNqn(), 4);
    ASSERT_GE(index, 0);
    const NvmeTargetSlot& slot = m_.slot(static_cast<uint32_t>(index));
    ASSERT_EQ(slot.State, NVME_TARGET_STATE_READY);

    // Groups 0 and 1, two processors each, cores numbered on across the groups; each node
    // holds one processor, in order.
    ASSERT_EQ(slot.ProcessorCount, 4u);
    ASSERT_EQ(slot.GroupCount, 2);
    for (USHORT g = 0; g < 2; g++) {
        EXPECT_EQ(slot.Groups[g].Group, g);
        EXPECT_EQ(slot.Groups[g].FirstCore, 2u * g);
        EXPECT_EQ(slot.Groups[g].ProcessorCount, 2u);
    }
    ASSERT_EQ(slot.NodeCount, 4u);
    for (ULONG n = 0; n < 4; n++) {
        SCOPED_TRACE("node " + std::to_string(n));
        EXPECT_EQ(slot.Nodes[n].Node, n);
        EXPECT_EQ(slot.Nodes[n].Group, n / 2);
        EXPECT_EQ(slot.Nodes[n].ProcessorCount, 1u);
        // A node's first index is its group's first core index.
        EXPECT_EQ(slot.Nodes[n].FirstCore, 2 * (n / 2));
        EXPECT_EQ(slot.Cores[n].Node, n);
        EXPECT_EQ(slot.Cores[n].Group, n / 2);
    }

    // Four I/O queues, each on a processor of its own, and that processor's core mapped
    // to it by learning.
    ASSERT_EQ(slot.IoQueuesCreated, 4u);
    EXPECT_EQ(slot.LearnedQueues, slot.ProcessorCount);
    std::set<ULONG> cores;
    for (USHORT q = 1; q <= 4; q++) {
        SCOPED_TRACE("queue " + std::to_string(q));
        const NvmeQueueInfo& queue = slot.Queues[q];
        ASSERT_TRUE(queue.HasProcessor);
        ASSERT_LT(queue.Group, 2);
        const ULONG core = slot.Groups[queue.Group].FirstCore + queue.Processor;
        ASSERT_LT(core, 4u);
        cores.insert(core);
        EXPECT_EQ(slot.Cores[core].SqId, q);
        EXPECT_EQ(slot.Cores[core].CqId, q);
        EXPECT_NE(slot.Cores[core].Mapped, 0u);
    }
    EXPECT_EQ(cores.size(), 4u) << "two queues share a processor";

    // Every queue carries commands: a Compare from each processor's queue passes.
    const uint32_t nsid = ctl.Namespaces()[0].nsid;
    std::vector<uint8_t> block(512);
    for (uint32_t i = 0; i < block.size(); i++) block[i] = nvmfctl::PatternByte(nsid, 0, i);
    for (int round = 0; round < 4; round++) {
        const Answer a = Compare(static_cast<uint32_t>(index), nsid, block, 1);
        EXPECT_EQ(a.ReturnCode(), NVME_PT_SUCCESS);
        EXPECT_EQ(a.Status() >> 1, 0);
    }
    Remove(static_cast<uint32_t>(index));
}

TEST_F(NvmfTopologyTest, ADiscoveryControllerComesUpWithItsAdminQueueAndServesItsLog)
{
    nvmfctl::NvmfController& disc = m_.AddController(nvmfctl::DiscoveryProfile(), 4420);
    // The well-known NQN in another case still names the discovery service.
    std::string nqn = disc.SubNqn();
    for (char& ch : nqn)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    const Answer added = m_.Call(AddRequest(4420, nqn, 0));
    ASSERT_TRUE(added.ended);
    // The controller itself knows the NQN in lower case only: Connect is refused, and the
    // add fails; the driver took it for the discovery service all the same.
    EXPECT_EQ(added.ReturnCode(), NVME_PT_TARGET_FAILED);
    m_.Settle();
    EXPECT_EQ(m_.info(added.TargetIndex()).Flags, 0);

    const int index = Add(4420, disc.SubNqn(), 0);
    ASSERT_GE(index, 0);
    const NvmeTargetSlot& slot = m_.slot(static_cast<uint32_t>(index));
    EXPECT_EQ(slot.State, NVME_TARGET_STATE_READY);
    EXPECT_TRUE(slot.Discovery);
    EXPECT_EQ(slot.IoQueuesCreated, 0u);
    EXPECT_EQ(slot.UsableNamespaces, 0u);
    EXPECT_EQ(NVMeGet32(slot.ControllerData, NVME_IDCTRL_NN), 0u);
    EXPECT_EQ(disc.Queues().size(), 1u) << "a discovery controller has no I/O queues";

    // The discovery log (page 0x70) through the pass-through: one entry, the subsystem
    // the controller offers, at its own address and port.
    constexpr uint32_t kBytes = 2048;
    std::vector<uint8_t> r = PassThroughRequest(kBytes, 0x02, 0, 2, static_cast<uint32_t>(index));
    Put32(r, NVME_PT_SQE + 40, 0x70 | ((kBytes / 4 - 1) << 16));
    const Answer log = m_.Call(r);
    ASSERT_TRUE(log.ended);
    ASSERT_EQ(log.ReturnCode(), NVME_PT_SUCCESS);
    ASSERT_EQ(log.Status() >> 1, 0);
    const uint8_t* page = log.data.data() + NVME_PT_DATA;
    EXPECT_EQ(NVMeGet64(page, 8), disc.profile().discovery_subsystems.size());
    const uint8_t* entry = page + 1024;
    EXPECT_EQ(entry[0], 1) << "TRTYPE RDMA";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry + 256)), disc.profile().discovery_subsystems[0]);
    // TRADDR: ASCII, padded with spaces.
    std::string traddr(reinterpret_cast<const char*>(entry + 512), 256);
    traddr.erase(traddr.find_last_not_of(' ') + 1);
    EXPECT_EQ(traddr, kIpB);

    Remove(static_cast<uint32_t>(index));
}

}  // namespace
}  // namespace nvmf_e2e
