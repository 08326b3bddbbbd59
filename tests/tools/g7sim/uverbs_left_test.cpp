// The uverbs run's look at what a closed process left: queues the driver keeps because
// the adapter never answered their teardown are the device's until it ends, not a leak
// of the process; anything else the process's requests made is.
#include <gtest/gtest.h>

#include <string>

#include "g7/back_to_back.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/process.h"
#include "g7/stress.h"
#include "rdma/mem.h"
#include "uverbs_run.h"

namespace {

class Processes : public g7sim::uverbs::UverbsRun {
public:
    using UverbsRun::UverbsRun;
    bool Up() { return Address(a_) && Address(b_) && Open(b_) && Open(a_) && Connect(); }
    g7::SimAdapter& SimA() { return a_.host->sim(); }
    g7::Machine& MachineA() { return *a_.host->machine; }
    g7::UserProcess& ProcessA() { return a_.app->process; }
    // B's process goes first: A's QP loses its peer. Then A's process closes.
    void PeerGoesThenAEnds()
    {
        CloseHandles(b_);
        Settle();
        CloseHandles(a_);
        Settle();
        CheckLeft(b_);
        CheckLeft(a_);
    }
};

struct Pair {
    g7::BackToBack pair;
    std::string why;
    bool Start()
    {
        g7::BackToBackOptions start;
        start.chip = g7::ChipGeneration::G9;
        start.keywords = {{"*NetworkDirect", 1}, {"UserModeNetworkDirect", 1}};
        return pair.Start(start, &why);
    }
};

// A's firmware goes quiet before its process ends: the fini of A's QP and the reset of
// its CQ go unanswered, so the driver keeps both (the adapter may still write their
// rings) until the device ends. That is no leak of the process; the device's end frees
// them.
TEST(UverbsLeftTest, QueuesKeptForUnansweredTeardownsAreNoLeakOfTheProcess)
{
    Pair p;
    ASSERT_TRUE(p.Start()) << p.why;
    g7sim::Outcome outcome("uverbs");
    bool up = false;
    uint64_t withheld = 0, kept_qps = 0;
    testing::internal::CaptureStdout();
    {
        Processes run(p.pair, outcome, 4096, 1);
        up = run.Up();
        if (up) {
            g7::Ticks silent_from = 0;
            ULONG a_id = 0;
            {
                g7::MachineScope scope(run.MachineA());
                silent_from = run.MachineA().Now();
                a_id = run.ProcessA().id();
                run.SimA().SetFirmwareSilent(true);
            }
            run.PeerGoesThenAEnds();
            g7::MachineScope scope(run.MachineA());
            withheld = g7::FirmwareAnswersWithheldSince(run.MachineA(), silent_from);
            kept_qps = g7::PoolLiveCountOf(run.MachineA(), RDMA_TAG("qp23"), a_id);
            run.SimA().SetFirmwareSilent(false);
        }
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(up) << out;
    // The case this test is about: the driver did keep A's QP for an answer withheld.
    EXPECT_GT(withheld, 0u) << out;
    EXPECT_EQ(kept_qps, 1u) << out;
    EXPECT_FALSE(outcome.failed()) << outcome.first_failure() << "\n" << out;
    // The device's end frees what it kept.
    EXPECT_TRUE(p.pair.Stop().empty());
}

// With every answer given, a record the process's request made that is still live after
// its end is a leak, whatever kind of record it is.
TEST(UverbsLeftTest, ARecordLeftWithNoAnswerWithheldIsALeak)
{
    for (const char* name : {"qp23", "cq04"}) {
        SCOPED_TRACE(name);
        const ULONG tag = RDMA_TAG(*(const char(*)[5])name);
        Pair p;
        ASSERT_TRUE(p.Start()) << p.why;
        g7sim::Outcome outcome("uverbs");
        bool up = false;
        testing::internal::CaptureStdout();
        {
            Processes run(p.pair, outcome, 4096, 1);
            up = run.Up();
            if (up) {
                PVOID left = nullptr;
                {
                    g7::MachineScope scope(run.MachineA());
                    g7::UserProcessScope acting(run.ProcessA());
                    left = ExAllocatePoolWithTag(NonPagedPool, 64, tag);
                }
                run.PeerGoesThenAEnds();
                g7::MachineScope scope(run.MachineA());
                if (left != nullptr) ExFreePoolWithTag(left, tag);
            }
        }
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(up) << out;
        EXPECT_TRUE(outcome.failed()) << out;
        EXPECT_NE(out.find("A's process left 0 handle(s), 0 mapping(s), 0 pinned page(s), pool " + std::string(name) +
                           ":+1"),
                  std::string::npos)
            << out;
        EXPECT_TRUE(p.pair.Stop().empty());
    }
}

}  // namespace
