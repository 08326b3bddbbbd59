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
};

class NvmfFaultTest : public NvmfE2eTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(NvmfFaultTest, TheAddFailsAndTheTargetReachesItsState)
{
    const FaultCase& c = GetParam();
    nvmfctl::Profile profile = nvmfctl::RichProfile();
    c.arrange(profile);
    nvmfctl::NvmfController& ctl = m_.AddController(profile, 4420);
    if (c.with_rule) ctl.AddFault(c.rule);

    std::vector<uint8_t> add = AddRequest(4420, ctl.SubNqn(), 2);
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
        EXPECT_TRUE(slot.Failed);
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
