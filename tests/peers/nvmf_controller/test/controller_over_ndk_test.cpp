// The test controller on adapter B over qvg7ndis's NDK provider, a scripted host on
// adapter A: connection requests accepted and refused by their private data, Fabrics
// Connect on the admin and an I/O queue, properties, Identify, data both ways by RDMA
// Read and Write of keyed SGLs, answers by Send with Invalidate, and the scripted faults.
#include <gtest/gtest.h>

#include <memory>

#include "controller_fixture.h"

namespace {

using namespace nvmfctl;
using nvmfctltest::Arrival;
using nvmfctltest::ControllerOverNdkTest;
using nvmfctltest::HostQueue;
TEST_F(ControllerOverNdkTest, BringsUpAdminAndIoQueueAndMovesDataByKeyedSgls)
{
    HostQueue& admin = NewQueue();
    ASSERT_EQ(admin.Connect("10.9.0.2", 4420, 0, 32, 31), STATUS_SUCCESS);
    // The accept data: RECFMT 0 and the receives the controller posted for the queue.
    ASSERT_GE(admin.accept_data.size(), kPrivateDataSize);
    EXPECT_EQ(Le16(admin.accept_data.data()), 0);
    EXPECT_EQ(Le16(admin.accept_data.data() + 2), 32);

    // Nothing but Connect before Connect.
    uint8_t e[kSqeSize];
    BuildPropertyGet(e, 1, kPropCap, true);
    auto early = admin.Exchange(e);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->cqe().status, kScCommandSequence);

    const Cqe connected = FabricsConnect(admin, 0, 31, 0xFFFF, ctl_->profile().subnqn);
    ASSERT_EQ(connected.status, kScSuccess);
    const uint16_t cntlid = static_cast<uint16_t>(connected.dw0);
    EXPECT_NE(cntlid, 0);
    EXPECT_EQ(connected.sqid, 0);

    const Cqe cap = Property(admin, false, kPropCap, 0, true);
    EXPECT_EQ(cap.status, kScSuccess);
    EXPECT_EQ(cap.dw0 & 0xFFFF, 127u) << "MQES";
    EXPECT_EQ(Property(admin, false, kPropVs).dw0, 0x00010400u);
    // Identify before CSTS.RDY is refused.
    BuildCommand(e, kOpIdentify, 9, 0);
    SetCdw(e, sqe::kCdw10, 1);
    ASSERT_TRUE(admin.Offer(e, kIdentifySize));
    auto refused = admin.Exchange(e);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->cqe().status, kScCommandSequence);
    EXPECT_TRUE(refused->invalidated) << "the key is given back on a refusal too";
    admin.Settled(*refused);

    EXPECT_EQ(Property(admin, true, kPropCc, 0x460001).status, kScSuccess);
    EXPECT_EQ(ctl_->ControllerConfiguration(), 0x460001u);
    EXPECT_EQ(Property(admin, false, kPropCsts).dw0 & kCstsRdy, kCstsRdy);

    // Identify Controller: 4096 bytes written into the host's region, the key invalidated.
    std::memset(admin.data(), 0xEE, kIdentifySize);
    BuildCommand(e, kOpIdentify, 10, 0);
    SetCdw(e, sqe::kCdw10, 1);
    ASSERT_TRUE(admin.Offer(e, kIdentifySize));
    auto id = admin.Exchange(e);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->cqe().status, kScSuccess);
    EXPECT_EQ(id->cqe().cid, 10);
    EXPECT_TRUE(id->invalidated);
    EXPECT_EQ(id->invalidated_key, admin.key);
    admin.Settled(*id);
    EXPECT_EQ(Le32(admin.data() + 516), 3u) << "NN";
    EXPECT_EQ(Le16(admin.data() + 78), cntlid);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(admin.data() + 768)), ctl_->profile().subnqn);

    // Number of queues, then an I/O queue of the association.
    BuildCommand(e, kOpSetFeatures, 11, 0);
    SetCdw(e, sqe::kCdw10, 7);
    SetCdw(e, sqe::kCdw11, 3 | 3 << 16);
    auto noq = admin.Exchange(e);
    ASSERT_TRUE(noq);
    EXPECT_EQ(noq->cqe().dw0, 3u | 3u << 16);

    HostQueue& io = NewQueue();
    ASSERT_EQ(io.Connect("10.9.0.2", 4420, 1, 128, 127), STATUS_SUCCESS);
    EXPECT_EQ(Le16(io.accept_data.data() + 2), 128);
    EXPECT_EQ(FabricsConnect(io, 1, 127, cntlid, ctl_->profile().subnqn).status, kScSuccess);

    // Written data reads back; B's model holds it.
    for (uint32_t i = 0; i < 8 * 512; i++) io.data()[i] = static_cast<uint8_t>(i * 13 + 5);
    std::vector<uint8_t> written(io.data(), io.data() + 8 * 512);
    auto w = Io(io, kOpWrite, 1, 100, 8);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->cqe().status, kScSuccess);
    EXPECT_EQ(w->cqe().sqid, 1);
    io.Settled(*w);
    std::vector<uint8_t> block;
    ASSERT_TRUE(ctl_->ReadBlock(1, 103, &block));
    EXPECT_EQ(0, std::memcmp(block.data(), written.data() + 3 * 512, 512));
    std::memset(io.data(), 0, 8 * 512);
    auto r = Io(io, kOpRead, 2, 100, 8);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->cqe().status, kScSuccess);
    io.Settled(*r);
    EXPECT_EQ(0, std::memcmp(io.data(), written.data(), written.size()));
    // Unwritten blocks read as the pattern.
    auto p = Io(io, kOpRead, 3, 7, 1);
    ASSERT_TRUE(p);
    io.Settled(*p);
    for (uint32_t i = 0; i < 512; i++) ASSERT_EQ(io.data()[i], PatternByte(1, 7, i)) << i;

    // A Flush carries no data: the zero descriptor, a plain Send.
    BuildCommand(e, kOpFlush, 4, 1);
    auto f = io.Exchange(e);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->cqe().status, kScSuccess);
    EXPECT_FALSE(f->invalidated);
    // Sub-type 0xF on a descriptor of no data names no region to give back.
    BuildCommand(e, kOpFlush, 5, 1);
    e[sqe::kSgl + 15] = 0x4F;
    auto g = io.Exchange(e);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->cqe().status, kScSuccess);
    EXPECT_FALSE(g->invalidated);

    const ControllerStats s = ctl_->stats();
    EXPECT_EQ(s.connections, 2u);
    EXPECT_GE(s.rdma_reads, 3u) << "two Connect data and the write";
    EXPECT_GE(s.rdma_writes, 3u);
    auto queues = ctl_->Queues();
    ASSERT_EQ(queues.size(), 2u);
    EXPECT_EQ(queues[1].sqsize, 127);
    EXPECT_EQ(queues[1].cntlid, cntlid);
}

// Connection requests a real controller refuses, by the reject status of the private data.
TEST_F(ControllerOverNdkTest, RefusesBadRequestDataAtConnectionTime)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        uint16_t sts;
    };
    auto request = [](uint16_t recfmt, uint16_t qid, uint16_t hrq, uint16_t hsq) {
        std::vector<uint8_t> d(kPrivateDataSize);
        WriteRdmaRequest(d.data(), RdmaRequest{recfmt, qid, hrq, hsq});
        return d;
    };
    std::vector<uint8_t> shorter = request(0, 0, 32, 31);
    shorter.resize(16);
    const Case cases[] = {
        {"16 bytes", shorter, kRejectInvalidLength},
        {"RECFMT 1", request(1, 0, 32, 31), kRejectInvalidRecfmt},
        {"QID past the queues", request(0, 65, 128, 127), kRejectInvalidQid},
        {"HSQSIZE 0", request(0, 1, 128, 0), kRejectInvalidHsqsize},
        {"HRQSIZE below the queue", request(0, 1, 64, 127), kRejectInvalidHrqsize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostQueue& q = NewQueue();
        EXPECT_NE(q.Connect("10.9.0.2", 4420, c.data), STATUS_SUCCESS);
        EXPECT_TRUE(ctl_->Until([&] { return ctl_->stats().last_reject == c.sts; }));
        queues_.pop_back();
    }
    // A scripted refusal of a good request.
    ctl_->AddFault(FaultRule{.qid = 0, .action = FaultAction::RejectConnection, .status = kRejectNoResources});
    HostQueue& q = NewQueue();
    EXPECT_NE(q.Connect("10.9.0.2", 4420, 0, 32, 31), STATUS_SUCCESS);
    EXPECT_TRUE(ctl_->Until([&] { return ctl_->stats().rejected == 6u; }));
    EXPECT_EQ(ctl_->stats().connections, 0u);
}

// Faults: any status, a held answer released, a short answer, the wrong key invalidated,
// a duplicated answer, a queue dropped.
TEST_F(ControllerOverNdkTest, ScriptedFaultsReachTheHost)
{
    HostQueue& admin = NewQueue();
    const uint16_t cntlid = BringUp(admin);
    HostQueue& io = NewQueue();
    ASSERT_EQ(io.Connect("10.9.0.2", 4420, 1, 128, 127), STATUS_SUCCESS);
    ASSERT_EQ(FabricsConnect(io, 1, 127, cntlid, ctl_->profile().subnqn).status, kScSuccess);

    // Any (SCT, SC), SCT 3 and 7 included; no data moves.
    for (uint16_t status : {Status(3, 0x00), Status(7, 0xC1), kScUnrecoveredRead}) {
        ctl_->AddFault(FaultRule{.qid = 1, .opcode = kOpRead, .action = FaultAction::Status, .status = status});
        auto a = Io(io, kOpRead, 20, 0, 1);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->cqe().status, status);
        io.Settled(*a);
    }

    // The answer withheld until released; the host sees nothing before.
    ctl_->AddFault(FaultRule{.qid = 1, .opcode = kOpRead, .action = FaultAction::Withhold});
    uint8_t e[kSqeSize];
    BuildCommand(e, kOpRead, 22, 1);
    ASSERT_TRUE(io.Offer(e, 512));
    ASSERT_TRUE(io.Send(e));
    EXPECT_FALSE(io.Next(g7::Milliseconds(50)));
    EXPECT_EQ(ctl_->Withheld(1), 1u);
    ctl_->ReleaseWithheld(1);
    auto late = io.Next();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->cqe().cid, 22);
    io.Settled(*late);

    // Short, duplicated and wrong-CID answers.
    ctl_->AddFault(FaultRule{.qid = 1, .opcode = kOpFlush, .action = FaultAction::ShortResponse, .length = 8});
    BuildCommand(e, kOpFlush, 23, 1);
    auto shorter = io.Exchange(e);
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->bytes.size(), 8u);
    ctl_->AddFault(FaultRule{.qid = 1, .opcode = kOpFlush, .action = FaultAction::DuplicateResponse});
    BuildCommand(e, kOpFlush, 24, 1);
    auto first = io.Exchange(e);
    auto second = io.Next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->cqe().cid, 24);
    EXPECT_EQ(second->cqe().cid, 24);
    ctl_->AddFault(FaultRule{.qid = 1, .opcode = kOpFlush, .action = FaultAction::WrongCid, .cid = 500});
    BuildCommand(e, kOpFlush, 25, 1);
    auto other = io.Exchange(e);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->cqe().cid, 500);

    // A dropped queue: the host is told of the disconnect.
    EXPECT_TRUE(ctl_->DropQueue(1));
    EXPECT_TRUE(ctl_->Until([&] { return io.disconnects.count.load() == 1; }));
    EXPECT_TRUE(ctl_->Until([&] { return ctl_->Queues().size() == 1; }));
}

// Asynchronous Event Requests wait for an event; Abort ends one that waits.
TEST_F(ControllerOverNdkTest, AsyncEventsWaitAndAbortEndsOne)
{
    HostQueue& admin = NewQueue();
    BringUp(admin);
    uint8_t e[kSqeSize];
    BuildCommand(e, kOpAsyncEvent, 30, 0);
    ASSERT_TRUE(admin.Send(e));
    EXPECT_FALSE(admin.Next(g7::Milliseconds(20)));
    ASSERT_TRUE(ctl_->RaiseAsyncEvent(0x00020002));
    auto event = admin.Next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->cqe().cid, 30);
    EXPECT_EQ(event->cqe().dw0, 0x00020002u);
    EXPECT_FALSE(ctl_->RaiseAsyncEvent(1)) << "none waits now";

    BuildCommand(e, kOpAsyncEvent, 31, 0);
    ASSERT_TRUE(admin.Send(e));
    BuildCommand(e, kOpAbort, 32, 0);
    SetCdw(e, sqe::kCdw10, 0 | 31u << 16);
    ASSERT_TRUE(admin.Send(e));
    auto first = admin.Next();
    auto second = admin.Next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->cqe().cid, 31);
    EXPECT_EQ(first->cqe().status, kScAbortRequested);
    EXPECT_EQ(second->cqe().cid, 32);
    EXPECT_EQ(second->cqe().dw0 & 1, 0u) << "aborted";
    // An Abort of nothing held: DW0 bit 0 set.
    BuildCommand(e, kOpAbort, 33, 0);
    SetCdw(e, sqe::kCdw10, 0 | 99u << 16);
    auto none = admin.Exchange(e);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->cqe().dw0 & 1, 1u);
}

// The wrong key invalidated: with no other command outstanding, a key the host never
// had, which the host's adapter takes as a fatal error of the connection.
TEST_F(ControllerOverNdkTest, WrongKeyInvalidatedEndsTheHostsConnection)
{
    HostQueue& admin = NewQueue();
    const uint16_t cntlid = BringUp(admin);
    HostQueue& io = NewQueue();
    ASSERT_EQ(io.Connect("10.9.0.2", 4420, 1, 128, 127), STATUS_SUCCESS);
    ASSERT_EQ(FabricsConnect(io, 1, 127, cntlid, ctl_->profile().subnqn).status, kScSuccess);
    ctl_->AddFault(FaultRule{.qid = 1, .opcode = kOpRead, .action = FaultAction::WrongKey});
    auto wrong = Io(io, kOpRead, 21, 0, 1);
    EXPECT_FALSE(wrong) << "no answer reaches the host";
    EXPECT_EQ(ctl_->stats().invalidating_sends, 3u) << "two Connects and the read";
    EXPECT_TRUE(ctl_->Until([&] { return io.disconnects.count.load() == 1; }, g7::Seconds(60)));
    EXPECT_TRUE(ctl_->Until([&] { return ctl_->Queues().size() == 1; }, g7::Seconds(60)));
}

// The wrong key invalidated while another command holds one: the answer gives back the
// other command's key, which the host must notice is not this command's.
TEST_F(ControllerOverNdkTest, WrongKeyInvalidatesAnotherOutstandingCommandsKey)
{
    HostQueue& admin = NewQueue();
    const uint16_t cntlid = BringUp(admin);
    HostQueue& io = NewQueue();
    ASSERT_EQ(io.Connect("10.9.0.2", 4420, 1, 128, 127), STATUS_SUCCESS);
    ASSERT_EQ(FabricsConnect(io, 1, 127, cntlid, ctl_->profile().subnqn).status, kScSuccess);
    ctl_->AddFault(FaultRule{.qid = 1, .opcode = kOpRead, .action = FaultAction::Withhold});
    uint8_t held[kSqeSize], wrong[kSqeSize];
    BuildCommand(held, kOpRead, 40, 1);
    ASSERT_TRUE(io.Offer(held, 512));
    ASSERT_TRUE(io.Send(held));
    EXPECT_FALSE(io.Next(g7::Milliseconds(20)));
    ctl_->AddFault(FaultRule{.qid = 1, .opcode = kOpRead, .action = FaultAction::WrongKey});
    BuildCommand(wrong, kOpRead, 41, 1);
    ASSERT_TRUE(io.OfferOther(wrong, 512));
    ASSERT_NE(io.key, io.other_key);
    auto a = io.Exchange(wrong);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->cqe().cid, 41);
    EXPECT_TRUE(a->invalidated);
    EXPECT_EQ(a->invalidated_key, io.key) << "the withheld command's key, not this one's";
    EXPECT_EQ(io.disconnects.count.load(), 0) << "a key the host held: no transport error";
}

// A burst: every answer of the I/O queue held until 40 are, then all sent back to back.
TEST_F(ControllerOverNdkTest, BurstSendsHeldAnswersBackToBack)
{
    HostQueue& admin = NewQueue();
    const uint16_t cntlid = BringUp(admin);
    HostQueue& io = NewQueue();
    ASSERT_EQ(io.Connect("10.9.0.2", 4420, 1, 128, 127), STATUS_SUCCESS);
    ASSERT_EQ(FabricsConnect(io, 1, 127, cntlid, ctl_->profile().subnqn).status, kScSuccess);
    ctl_->SetBurst(1, 40);
    uint8_t e[kSqeSize];
    for (uint16_t cid = 0; cid < 40; cid++) {
        BuildCommand(e, kOpFlush, cid, 1);
        ASSERT_TRUE(io.Send(e));
        if (cid < 39) {
            EXPECT_FALSE(io.Next(g7::Microseconds(200))) << cid;
        }
    }
    std::set<uint16_t> seen;
    for (int i = 0; i < 40; i++) {
        auto a = io.Next();
        ASSERT_TRUE(a) << i;
        seen.insert(a->cqe().cid);
    }
    EXPECT_EQ(seen.size(), 40u);
    EXPECT_EQ(ctl_->Withheld(1), 0u);
}

// MQES 63: the controller refuses an I/O Connect asking for 127 entries, takes 63.
class Mqes63OverNdkTest : public ControllerOverNdkTest {
protected:
    Profile TheProfile() override { return Mqes63Profile(); }
    bool OpensItsAdapter() override { return true; }
};

TEST_F(Mqes63OverNdkTest, ConnectAboveMqesIsRefused)
{
    HostQueue& admin = NewQueue();
    const uint16_t cntlid = BringUp(admin);
    EXPECT_EQ(Property(admin, false, kPropCap, 0, true).dw0 & 0xFFFF, 63u);
    HostQueue& io = NewQueue();
    ASSERT_EQ(io.Connect("10.9.0.2", 4420, 1, 128, 127), STATUS_SUCCESS);
    const Cqe refused = FabricsConnect(io, 1, 127, cntlid, ctl_->profile().subnqn);
    EXPECT_EQ(refused.status, kScConnectInvalidParameters);
    EXPECT_EQ(refused.dw0, ConnectInvalidDw0(kConnectSqsize, false));
    EXPECT_EQ(FabricsConnect(io, 1, 63, cntlid, ctl_->profile().subnqn).status, kScSuccess);
}

}  // namespace
