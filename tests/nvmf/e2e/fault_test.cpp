// Controllers that fail the driver's bring-up, each reaching the state the driver owes
// it: a connection refused (admin or I/O queue), a controller that never gets ready, an
// answer withheld until the synchronous command or the add's bound gives up. The add
// ends with return code 1 in every case, the failure is in the target's error word where
// a step failed, and nothing of the target stays on either machine.
#include <gtest/gtest.h>

#include <string>

#include "e2e_fixture.h"

namespace nvmf_e2e {
namespace {

struct FaultCase {
    const char* name;
    void (*arrange)(nvmfctl::Profile& profile);
    nvmfctl::FaultRule rule;  // applied when its action is not Status
    bool with_rule;
    uint64_t error_word;      // the start's failure bits (0: the connect itself failed)
    bool slot_freed;          // else kept, ready-and-failed, until removed
    g7::Ticks limit;
    g7::Ticks step;
    uint32_t io_queues = 2;
    ULONG b_rqt_bytes = 0;  // B's adapter's receive-queue memory (0: the adapter's own)
};

void Nothing(nvmfctl::Profile&) {}
void NeverReady(nvmfctl::Profile& p) { p.never_ready = true; }

nvmfctl::FaultRule Reject(int qid)
{
    nvmfctl::FaultRule r;
    r.qid = qid;
    r.action = nvmfctl::FaultAction::RejectConnection;
    r.status = nvmfctl::kRejectNoResources;
    return r;
}
nvmfctl::FaultRule Withhold(int opcode, int fctype)
{
    nvmfctl::FaultRule r;
    r.qid = 0;
    r.opcode = opcode;
    r.fctype = fctype;
    r.action = nvmfctl::FaultAction::Withhold;
    return r;
}

const FaultCase kFaults[] = {
    // The connect work item's own failures release the slot without a step's code.
    {"AdminConnectionRefused", Nothing, Reject(0), true, 0, true, g7::Seconds(30), g7::Milliseconds(1)},
    // I/O queue allocation refused: code 4.
    {"IoConnectionRefused", Nothing, Reject(2), true, 1ull << 4, true, g7::Seconds(30), g7::Milliseconds(1)},
    // CSTS.RDY never comes: the ready wait's code 1 after the ready time-out.
    {"NeverReady", NeverReady, {}, false, 1ull << 1, true, g7::Seconds(30), g7::Milliseconds(1)},
    // The admin Connect's answer never comes: its one-second wait ends the connect.
    {"ConnectAnswerWithheld", Nothing, Withhold(0x7F, 0x01), true, 0, true, g7::Seconds(30), g7::Milliseconds(1)},
    // Identify Controller's answer never comes: the add's bound ends it, the target stays
    // marked failed until it is removed.
    {"IdentifyAnswerWithheld", Nothing, Withhold(0x06, -1), true, 0, false, g7::Seconds(700), g7::Milliseconds(100)},
    // More deep I/O queues than B's adapter has receive memory for: the controller refuses
    // the connection it cannot build (no resources), as the refusal above.
    {"ControllerOutOfQueueMemory", Nothing, {}, false, 1ull << 4, true, g7::Seconds(30), g7::Milliseconds(1), 4,
     0x10000},
};

class NvmfFaultTest : public NvmfE2eTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    TwoMachines::Options Topology() override
    {
        TwoMachines::Options o;
        o.b_rqt_bytes = GetParam().b_rqt_bytes;
        return o;
    }
};

TEST_P(NvmfFaultTest, TheAddFailsAndTheTargetReachesItsState)
{
    const FaultCase& c = GetParam();
    nvmfctl::Profile profile = nvmfctl::RichProfile();
    c.arrange(profile);
    nvmfctl::NvmfController& ctl = m_.AddController(profile, 4420);
    if (c.with_rule) ctl.AddFault(c.rule);

    std::vector<uint8_t> add = AddRequest(4420, ctl.SubNqn(), c.io_queues);
    SetTimeout(add, 0);
    const Answer a = m_.Call(add, c.limit, c.step);
    ASSERT_TRUE(a.ended) << "the add did not end";
    EXPECT_EQ(a.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(a.ReturnCode(), NVME_PT_TARGET_FAILED);
    m_.Settle();
    const uint32_t index = a.TargetIndex();
    ASSERT_LT(index, NVME_MAX_TARGETS);
    const NvmeTargetSlot& slot = m_.slot(index);
    EXPECT_EQ(slot.ErrorWord, c.error_word);
    if (c.slot_freed) {
        EXPECT_EQ(m_.info(index).Flags, 0);
        EXPECT_EQ(slot.Queues, nullptr);
        EXPECT_FALSE(slot.Ready);
    } else {
        EXPECT_EQ(slot.State, NVME_TARGET_STATE_READY);
        EXPECT_TRUE(NVMeTargetFailed(&slot));
        EXPECT_FALSE(slot.Ready) << "a start that never finished serves nothing";
        // Nothing passes through to a target that did not come up.
        EXPECT_EQ(Identify(index, 1).ReturnCode(), NVME_PT_NOT_CONNECTED);
        Remove(index);
    }
    // A late answer finds nothing to complete.
    ctl.ReleaseWithheld();
    const nvmfctl::ControllerStats s = ctl.stats();
    EXPECT_TRUE(m_.Until([&] { return ctl.stats().disconnects == ctl.stats().connections; }))
        << ctl.stats().disconnects << " of " << s.connections << " connections ended";
    // The slot serves the next add.
    ctl.ClearFaults();
}

INSTANTIATE_TEST_SUITE_P(Faults, NvmfFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace nvmf_e2e

namespace nvmf_e2e {
namespace {

// The answer the add's bound gave up on arrives after all: the target stays failed and
// serves nothing until it is removed.
TEST_F(NvmfE2eTest, AnAnswerAfterTheBoundLeavesTheTargetFailed)
{
    nvmfctl::NvmfController& ctl = m_.AddController(nvmfctl::RichProfile(), 4420);
    nvmfctl::FaultRule withhold;
    withhold.qid = 0;
    withhold.opcode = NVME_ADMIN_IDENTIFY;
    withhold.action = nvmfctl::FaultAction::Withhold;
    ctl.AddFault(withhold);
    std::vector<uint8_t> add = AddRequest(4420, ctl.SubNqn(), 2);
    SetTimeout(add, 0);
    const Answer a = m_.Call(add, g7::Seconds(700), g7::Milliseconds(100));
    ASSERT_TRUE(a.ended);
    ASSERT_EQ(a.ReturnCode(), NVME_PT_TARGET_FAILED);
    const uint32_t index = a.TargetIndex();
    ASSERT_EQ(ctl.Withheld(0), 1u);

    ctl.ReleaseWithheld();
    EXPECT_TRUE(m_.Until([&] { return ctl.Withheld(0) == 0; }));
    m_.Until([] { return false; }, g7::Milliseconds(100));
    m_.Settle();
    const NvmeTargetSlot& slot = m_.slot(index);
    EXPECT_TRUE(NVMeTargetFailed(&slot));
    EXPECT_FALSE(slot.Ready) << "a late Identify made a failed target ready";
    EXPECT_EQ(Identify(index, 1).ReturnCode(), NVME_PT_NOT_CONNECTED);
    Remove(index);
}

}  // namespace
}  // namespace nvmf_e2e

namespace nvmf_e2e {
namespace {

// Responses that are not what the command asked for, on a ready target: each Compare
// still completes once with the controller's status, the driver counts what it refused,
// and the connections stay up for the next command. (A Send with Invalidate of a key A's
// adapter does not know ends the connection at the adapter: that is a reset's to serve.)
TEST_F(NvmfE2eTest, OddResponsesToCommandsLeaveTheConnectionsServing)
{
    nvmfctl::NvmfController& ctl = m_.AddController(nvmfctl::RichProfile(), 4420);
    const int index = Add(4420, ctl.SubNqn(), 2);
    ASSERT_GE(index, 0);
    const NvmeTargetSlot& slot = m_.slot(static_cast<uint32_t>(index));
    const uint32_t nsid = ctl.Namespaces()[0].nsid;
    std::vector<uint8_t> block(512);
    for (uint32_t i = 0; i < block.size(); i++) block[i] = nvmfctl::PatternByte(nsid, 0, i);
    auto sum = [&](volatile LONG64 NvmeQueueInfo::*counter) {
        LONG64 n = 0;
        for (ULONG q = 1; q <= slot.IoQueuesCreated; q++) n += slot.Queues[q].*counter;
        return n;
    };

    struct Row {
        const char* name;
        nvmfctl::FaultAction action;
        volatile LONG64 NvmeQueueInfo::*counter;  // goes up by one
        LONG64 peer_invalidations;                 // keys the peer's Sends invalidated
    };
    const Row rows[] = {
        // The second copy of a response finds its command gone.
        {"duplicate", nvmfctl::FaultAction::DuplicateResponse, &NvmeQueueInfo::DroppedResponses, 1},
        // A plain Send: the driver invalidates the key itself.
        {"no invalidate", nvmfctl::FaultAction::NoInvalidate, nullptr, 0},
    };
    const uint64_t connections = ctl.stats().connections;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LONG64 before = row.counter != nullptr ? sum(row.counter) : 0;
        const LONG64 peer_before = sum(&NvmeQueueInfo::PeerInvalidations);
        nvmfctl::FaultRule rule;
        rule.opcode = 0x05;
        rule.action = row.action;
        ctl.AddFault(rule);
        const Answer a = Compare(static_cast<uint32_t>(index), nsid, block, 1);
        ASSERT_TRUE(a.ended);
        EXPECT_EQ(a.ReturnCode(), NVME_PT_SUCCESS);
        EXPECT_EQ(a.Status() >> 1, 0);
        m_.Until([] { return false; }, g7::Milliseconds(20));
        m_.Settle();
        if (row.counter != nullptr) {
            EXPECT_EQ(sum(row.counter), before + 1);
        }
        EXPECT_EQ(sum(&NvmeQueueInfo::PeerInvalidations), peer_before + row.peer_invalidations);
        ctl.ClearFaults();
        // The next command is served as usual on the same connections.
        const Answer next = Compare(static_cast<uint32_t>(index), nsid, block, 1);
        EXPECT_EQ(next.ReturnCode(), NVME_PT_SUCCESS);
        EXPECT_EQ(next.Status() >> 1, 0);
    }
    EXPECT_EQ(ctl.stats().connections, connections);
    EXPECT_EQ(ctl.stats().disconnects, 0u);
    EXPECT_FALSE(NVMeTargetFailed(&slot));
    Remove(static_cast<uint32_t>(index));
}

}  // namespace
}  // namespace nvmf_e2e
