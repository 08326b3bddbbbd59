// The hostile controller: its accesses a host must refuse are refused by a host that
// registers each command's buffer for its bytes and direction alone, and caught as
// breaches against one that registers whole pages both ways; its other actions come as
// the table says; the seed picks them and Fabrics commands are spared.
#include "controller_fixture.h"

namespace nvmfctltest {
namespace {

class HostileControllerTest : public ControllerOverNdkTest {
protected:
    // An I/O queue ready on an enabled controller.
    HostQueue& IoQueue()
    {
        HostQueue& admin = NewQueue();
        const uint16_t cntlid = BringUp(admin);
        HostQueue& io = NewQueue();
        EXPECT_EQ(io.Connect("10.9.0.2", 4420, 1, 128, 127), STATUS_SUCCESS);
        EXPECT_EQ(FabricsConnect(io, 1, 127, cntlid, ctl_->profile().subnqn).status, kScSuccess);
        return io;
    }
    void Hostile(FaultAction only, uint32_t rate = 1024)
    {
        HostileConfig h;
        h.seed = 5;
        h.rate = rate;
        h.only = {only};
        ctl_->SetHostile(h);
    }
};

TEST_F(HostileControllerTest, AccessesASoundHostRefusesAreCaughtWhenCarriedOut)
{
    const struct {
        FaultAction action;
        uint8_t opcode;
        bool caught_on_pages;  // a host registering whole pages both ways lets it through
        const char* what;
    } cases[] = {
        {FaultAction::ReadKeyRead, kOpRead, true, "RDMA Read with a read's key was carried out"},
        {FaultAction::Overwrite, kOpRead, true, "RDMA Write past the end of a read's buffer was carried out"},
        {FaultAction::Overread, kOpWrite, true, "RDMA Read past the end of a write's data was carried out"},
        {FaultAction::OffsetBefore, kOpRead, false, ""},
        {FaultAction::ResponseBeforeData, kOpRead, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(FaultActionName(c.action));
        for (bool sound : {true, false}) {
            HostQueue& io = IoQueue();
            if (sound) {
                io.offer_exact = true;
                io.offer_access = NDK_OP_FLAG_ALLOW_LOCAL_WRITE |
                                  (c.opcode == kOpRead ? NDK_OP_FLAG_ALLOW_REMOTE_WRITE : NDK_OP_FLAG_ALLOW_REMOTE_READ);
            }
            const size_t before = ctl_->stats().breaches.size();
            const uint64_t acts = ctl_->stats().hostile[c.action];
            Hostile(c.action);
            (void)Io(io, c.opcode, 60, 0, 1);
            ctl_->EndHostile();
            EXPECT_EQ(ctl_->stats().hostile[c.action], acts + 1);
            const bool caught = !sound && c.caught_on_pages;
            EXPECT_TRUE(ctl_->Until([&] { return caught || io.disconnects.count.load() == 1; }, g7::Seconds(60)))
                << "a refused access ends the host's connection";
            const std::vector<std::string> breaches = ctl_->stats().breaches;
            ASSERT_EQ(breaches.size(), before + (caught ? 1 : 0));
            if (caught) {
                EXPECT_NE(breaches.back().find(c.what), std::string::npos) << breaches.back();
            }
            queues_.clear();
            ASSERT_TRUE(ctl_->Until([&] { return ctl_->Queues().empty(); }, g7::Seconds(60)));
        }
    }
}

// The answer's actions: twice, under a command id never given, short, late (held until
// the mode ends) and with the SQ head past the queue. Fabrics commands are spared even at
// the full rate, so that a queue still connects.
TEST_F(HostileControllerTest, AnswersComeTwiceUnderAnotherIdShortLateOrWithAWrongHead)
{
    // Connect and the property commands are Fabrics commands: answered once each.
    Hostile(FaultAction::DuplicateResponse);
    HostQueue& io = IoQueue();
    EXPECT_FALSE(io.Next(g7::Milliseconds(20)));
    EXPECT_TRUE(ctl_->stats().hostile.empty());
    uint8_t e[kSqeSize];
    uint16_t cid = 70;
    auto flush = [&] {
        BuildCommand(e, kOpFlush, cid++, 1);
        return io.Exchange(e);
    };
    Hostile(FaultAction::DuplicateResponse);
    auto first = flush();
    auto second = io.Next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bytes, second->bytes);
    Hostile(FaultAction::WrongCid);
    auto other = flush();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->cqe().cid, (cid - 1) ^ 0x4000);
    Hostile(FaultAction::ShortResponse);
    auto shorter = flush();
    ASSERT_TRUE(shorter);
    EXPECT_LT(shorter->bytes.size(), kCqeSize);
    Hostile(FaultAction::SqhdBeyond);
    auto head = flush();
    ASSERT_TRUE(head);
    EXPECT_GT(head->cqe().sqhd, 127);
    Hostile(FaultAction::Withhold);
    EXPECT_FALSE(flush());
    ctl_->EndHostile();
    auto late = io.Next();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->cqe().cid, cid - 1);
    EXPECT_TRUE(ctl_->stats().breaches.empty());
}

// The seed picks the actions for the same commands alike; a rate of 0 picks none.
TEST_F(HostileControllerTest, TheSeedPicksTheActionsAndTheRateHowOften)
{
    HostQueue& io = IoQueue();
    auto picks = [&](uint64_t seed, uint32_t rate) {
        HostileConfig h;
        h.seed = seed;
        h.rate = rate;
        h.only = {FaultAction::DuplicateResponse, FaultAction::SqhdBeyond};
        auto before = ctl_->stats().hostile;
        ctl_->SetHostile(h);
        std::vector<bool> twice;
        uint8_t e[kSqeSize];
        for (uint16_t cid = 1; cid <= 32; cid++) {
            BuildCommand(e, kOpFlush, cid, 1);
            EXPECT_TRUE(io.Exchange(e));
            twice.push_back(io.Next(g7::Milliseconds(1)).has_value());
        }
        ctl_->EndHostile();
        auto after = ctl_->stats().hostile;
        uint64_t acts = 0;
        for (auto& [action, n] : after) acts += n - before[action];
        return std::make_pair(twice, acts);
    };
    EXPECT_EQ(picks(9, 512), picks(9, 512));
    EXPECT_NE(picks(9, 512).first, picks(10, 512).first);
    EXPECT_EQ(picks(9, 0).second, 0u);
    EXPECT_EQ(picks(9, 1024).second, 32u);
}

}  // namespace
}  // namespace nvmfctltest
