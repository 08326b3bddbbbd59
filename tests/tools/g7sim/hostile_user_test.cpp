// The hostile-user mode's look at what its processes left: it counts their records, not
// another process's that is still running on the machine.
#include <gtest/gtest.h>

#include <string>

#include "g7/back_to_back.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/stress.h"
#include "stress.h"
#include "stress_hostile.h"
#include "uverbs_run.h"

namespace {

// The uverbs scenario's two processes, connected through the user CM and left open.
class ConnectedProcesses : public g7sim::uverbs::UverbsRun {
public:
    using UverbsRun::UverbsRun;
    bool Up() { return Address(a_) && Address(b_) && Open(b_) && Open(a_) && Connect(); }
    // B ends the connection: A's CM queues the news for A's process, which has not
    // asked for it yet.
    void BDisconnects()
    {
        g7::MachineScope scope(*b_.host->machine);
        EXPECT_GT(b_.lib->Ucma(10, uvlib::Body(4).u32(0, (ULONG)b_.end.id), 0), 0);
    }
    void End()
    {
        CloseHandles(a_);
        CloseHandles(b_);
        Settle();
        CheckLeft(a_);
        CheckLeft(b_);
    }
};

// A G9 pair with user-mode verbs on, a round's settings and the machines' output caught
// until the round ends.
class HostileUserTest : public testing::Test {
protected:
    void SetUp() override
    {
        g7::BackToBackOptions start;
        start.chip = g7::ChipGeneration::G9;
        start.keywords = {{"*NetworkDirect", 1}, {"UserModeNetworkDirect", 1}};
        std::string why;
        ASSERT_TRUE(pair_.Start(start, &why)) << why;
        testing::internal::CaptureStdout();
        capturing_ = true;
    }
    // A test that stopped early leaves the output caught: the next one could not catch it.
    void TearDown() override
    {
        if (capturing_) (void)testing::internal::GetCapturedStdout();
    }

    // The hostile process acts for the whole time given.
    static void Act(g7sim::RoundEnv& env, g7sim::HostileProcess& hostile, g7::Ticks time)
    {
        env.Wait([&] {
            hostile.Step();
            return false;
        }, time);
    }

    // Once the round is over: the pair stops clean, the round found nothing and the
    // hostile process did no damage. Returns what the machines printed.
    std::string Finish(const g7sim::UserHostileReport& report)
    {
        const std::string out = testing::internal::GetCapturedStdout();
        capturing_ = false;
        EXPECT_TRUE(pair_.Stop().empty());
        EXPECT_FALSE(outcome_.failed()) << outcome_.first_failure() << "\n" << out;
        for (const std::string& breach : report.breaches) ADD_FAILURE() << breach;
        return out;
    }

    g7::BackToBack pair_;
    g7sim::Outcome outcome_{"hostile-user"};
    g7sim::RoundSettings settings_;
    bool capturing_ = false;
};

// Another process on A (the round's user-verbs one) holds a user CM event queued on the
// CM's thread while the hostile mode's processes come and go: the event is that process's
// until it reads it or closes, and the mode's processes opened no user CM file at all.
TEST_F(HostileUserTest, ACmEventQueuedForAnotherProcessIsNotTheirs)
{
    settings_.seed = 8622;
    g7sim::UserHostileReport report;
    uint64_t events = 0;
    {
        g7sim::RoundEnv env(settings_, pair_, outcome_);
        ConnectedProcesses others(pair_, outcome_, 4096, 1);
        ASSERT_TRUE(others.Up());
        g7sim::HostileProcess hostile(env);
        hostile.SetHostile(settings_.seed);
        Act(env, hostile, g7::Milliseconds(200));
        others.BDisconnects();
        const ULONG event_tag = RDMA_TAG("3ucm");
        env.Wait([&] {
            hostile.Step();
            g7::MachineScope scope(env.a());
            return g7::PoolLiveCount(env.a(), event_tag) != 0;
        }, g7::Seconds(10));
        {
            g7::MachineScope scope(env.a());
            events = g7::PoolLiveCount(env.a(), event_tag);
        }
        hostile.EndHostile();
        report = hostile.Hostile();
        others.End();
    }
    const std::string out = Finish(report);
    EXPECT_EQ(events, 1u) << "A's process was not told of B's disconnect\n" << out;
    EXPECT_GT(report.acts, 0u);
}

// A's firmware goes quiet as the mode ends: the other process's destroys go unanswered,
// so the driver keeps its region for a retry (and its PD stays busy under it). The
// objects were found and stand, kept: no damage done by the hostile process.
TEST_F(HostileUserTest, ObjectsKeptForUnansweredDestroysStillStand)
{
    settings_.seed = 12566;
    g7sim::UserHostileReport report;
    uint64_t withheld = 0;
    {
        g7sim::RoundEnv env(settings_, pair_, outcome_);
        g7sim::HostileProcess hostile(env);
        hostile.SetHostile(settings_.seed);
        Act(env, hostile, g7::Milliseconds(100));
        g7::Ticks silent_from = 0;
        {
            g7::MachineScope scope(env.a());
            silent_from = env.a().Now();
            pair_.a().sim().SetFirmwareSilent(true);
        }
        hostile.EndHostile();
        {
            g7::MachineScope scope(env.a());
            withheld = g7::FirmwareAnswersWithheldSince(env.a(), silent_from);
            pair_.a().sim().SetFirmwareSilent(false);
        }
        report = hostile.Hostile();
    }
    const std::string out = Finish(report);
    // The case this test is about: an answer withheld and the other's region kept.
    EXPECT_GT(withheld, 0u) << out;
    EXPECT_NE(out.find("A: the other process's region kept"), std::string::npos) << out;
}

}  // namespace
