// The target's scripted and full-feature behaviour against its protocol core: discovery
// SendTargets with continuation, redirection and scripted login failures, SCSI data
// movement with residuals and sense, the STag a response invalidates, task management,
// logout and target NOP-In pings.
#include "core_fixture.h"

namespace isertgt_test {
namespace {

Pdu Nop(uint32_t itt, uint32_t ttt = kReservedTag)
{
    Pdu p;
    p.bhs.set_opcode(kNopOut, true);
    p.bhs.b[1] = 0x80;
    p.bhs.set_u32(off::kItt, itt);
    p.bhs.set_u32(off::kTtt, ttt);
    return p;
}

Pdu Scsi(uint32_t itt, uint32_t cmdsn, std::vector<uint8_t> cdb, uint32_t edtl, bool read, bool write, uint64_t lun = 0)
{
    Pdu p;
    p.bhs.set_opcode(kScsiCommand);
    p.bhs.b[1] = uint8_t(0x80 | (read ? kCmdRead : 0) | (write ? kCmdWrite : 0));
    p.bhs.set_u64(off::kLun, EncodeLun(lun));
    p.bhs.set_u32(off::kItt, itt);
    p.bhs.set_u32(off::kExpectedLength, edtl);
    p.bhs.set_u32(off::kCmdSn, cmdsn);
    std::copy(cdb.begin(), cdb.end(), p.bhs.b.begin() + off::kCdb);
    if (read && edtl != 0) {
        p.iser.flags |= IserHeader::kReadValid;
        p.iser.read_stag = 0x66;
        p.iser.read_base_offset = 0x8000;
    }
    return p;
}

std::vector<uint8_t> Read10(uint32_t lba, uint16_t blocks)
{
    std::vector<uint8_t> c(10, 0);
    c[0] = 0x28;
    G7PutBe32(&c[2], lba);
    G7PutBe16(&c[7], blocks);
    return c;
}

// The initiator's request for the rest of a continued answer: empty, C and T clear,
// acknowledging the part it has.
Pdu AskForMore(uint8_t csg, const Pdu& part)
{
    Pdu p = Login(csg, 0, false, {});
    p.bhs.set_u32(off::kExpStatSn, part.bhs.u32(off::kStatSn) + 1);
    return p;
}

// An answer longer than one Login Response goes in parts, each after an empty request
// that acknowledges the one before; the stage ends only with a later request, once the
// initiator has the whole answer. A request with text, or one sent before the answer to
// the last, ends the login.
TEST_F(CoreTest, ALongLoginAnswerGoesInPartsTheInitiatorAsksFor)
{
    TargetConfig cfg;
    cfg.login_response_segment = 20;
    Remake(cfg);
    Send(Login(0, 1, true, FirstKeys()));
    auto a = Answer();
    ASSERT_TRUE(a);
    ASSERT_EQ(StatusOf(*a), 0);
    Pdu request = Login(1, 3, true, OperationalKeys());
    request.bhs.set_u32(off::kExpStatSn, a->bhs.u32(off::kStatSn) + 1);
    Send(request);
    std::vector<uint8_t> whole;
    int parts = 0;
    for (;;) {
        a = Answer();
        ASSERT_TRUE(a);
        ASSERT_EQ(StatusOf(*a), 0) << (core_->Refusals().empty() ? "" : core_->Refusals().back().detail);
        ASSERT_LE(a->data.size(), 20u);
        EXPECT_EQ(a->bhs.b[1] & kLoginTransit, 0) << "no part ends the stage";
        EXPECT_EQ(LoginCsg(a->bhs), 1);
        whole.insert(whole.end(), a->data.begin(), a->data.end());
        ++parts;
        if ((a->bhs.b[1] & kLoginContinue) == 0) break;
        ASSERT_LT(parts, 40);
        Send(AskForMore(1, *a));
    }
    EXPECT_GT(parts, 3);
    Pdu joined;
    joined.data = whole;
    EXPECT_EQ(Key(joined, "RDMAExtensions"), "Yes");
    EXPECT_EQ(Key(joined, "HeaderDigest"), "None");
    EXPECT_EQ(core_->FullFeatureLogins(), 0);
    // The initiator, with the whole answer, asks again for the full feature phase.
    request = Login(1, 3, true, {});
    request.bhs.set_u32(off::kExpStatSn, a->bhs.u32(off::kStatSn) + 1);
    Send(request);
    std::vector<uint8_t> last;
    for (parts = 0;; ++parts) {
        a = Answer();
        ASSERT_TRUE(a);
        ASSERT_EQ(StatusOf(*a), 0);
        last.insert(last.end(), a->data.begin(), a->data.end());
        if ((a->bhs.b[1] & kLoginContinue) == 0) break;
        ASSERT_LT(parts, 10);
        Send(AskForMore(1, *a));
    }
    if ((a->bhs.b[1] & kLoginTransit) == 0) {
        // The declared keys went in parts too: once more.
        request.bhs.set_u32(off::kExpStatSn, a->bhs.u32(off::kStatSn) + 1);
        Send(request);
        a = Answer();
        ASSERT_TRUE(a);
    }
    EXPECT_EQ(a->bhs.b[1] & (kLoginTransit | 3), kLoginTransit | 3);
    EXPECT_NE(a->bhs.u16(off::kTsih), 0);
    EXPECT_EQ(core_->FullFeatureLogins(), 1);
    EXPECT_TRUE(core_->Refusals().empty());

    struct Case {
        const char* what;
        bool with_text;
        bool acknowledged;
    };
    const Case refused[] = {{"text while the answer goes on", true, true},
                            {"asked before the part arrived", false, false}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        Remake(cfg);
        Send(Login(0, 1, true, FirstKeys()));
        a = Answer();
        ASSERT_TRUE(a);
        request = Login(1, 3, true, OperationalKeys());
        request.bhs.set_u32(off::kExpStatSn, a->bhs.u32(off::kStatSn) + 1);
        Send(request);
        a = Answer();
        ASSERT_TRUE(a);
        ASSERT_NE(a->bhs.b[1] & kLoginContinue, 0);
        Pdu more = AskForMore(1, *a);
        if (c.with_text) more.data = FormatKeys({{"MaxBurstLength", "8192"}});
        if (!c.acknowledged) more.bhs.set_u32(off::kExpStatSn, a->bhs.u32(off::kStatSn));
        Send(more);
        a = Answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(StatusOf(*a), kInitiatorError);
        EXPECT_EQ(RefusalKinds(), std::vector<std::string>{"login-order"});
    }
}

TEST_F(CoreTest, DiscoverySendTargetsContinuesByTargetTransferTag)
{
    // Many portals, so the answer exceeds the 512 bytes the initiator takes per PDU.
    TargetConfig cfg;
    for (int i = 0; i < 40; i++) cfg.addresses.push_back("10.9." + std::to_string(i) + ".2:3260,1");
    cfg.addresses.push_back("[fd00::2]:3260,1");
    Make(cfg);
    Send(Login(0, 1, true, {{"InitiatorName", kHostName}, {"SessionType", "Discovery"}, {"AuthMethod", "None"}}));
    ASSERT_EQ(StatusOf(*Answer()), 0);
    Send(Login(1, 3, true, {{"MaxRecvDataSegmentLength", "512"}, {"RDMAExtensions", "Yes"}, {"HeaderDigest", "None"}}));
    auto a = Answer();
    ASSERT_TRUE(a);
    ASSERT_EQ(StatusOf(*a), 0);
    EXPECT_EQ(Key(*a, "RDMAExtensions"), "Irrelevant") << "RFC 7145: not in discovery sessions";
    EXPECT_EQ(Key(*a, "MaxRecvDataSegmentLength"), "8192");
    EXPECT_EQ(Key(*a, "TargetPortalGroupTag"), "<absent>");

    Pdu t;
    t.bhs.set_opcode(kTextRequest, true);
    t.bhs.b[1] = 0x80;
    t.bhs.set_u32(off::kItt, 0x50);
    t.bhs.set_u32(off::kTtt, kReservedTag);
    t.data = FormatKeys({{"SendTargets", "All"}});
    Send(t);
    std::vector<uint8_t> text;
    int parts = 0;
    for (;;) {
        a = Answer();
        ASSERT_TRUE(a);
        ASSERT_EQ(a->bhs.opcode(), kTextResponse);
        EXPECT_LE(a->data.size(), 512u);
        text.insert(text.end(), a->data.begin(), a->data.end());
        parts++;
        if (a->bhs.b[1] & 0x80) {
            EXPECT_EQ(a->bhs.u32(off::kTtt), kReservedTag);
            break;
        }
        ASSERT_EQ(a->bhs.b[1] & kTextContinue, kTextContinue);
        ASSERT_NE(a->bhs.u32(off::kTtt), kReservedTag);
        Pdu more = t;
        more.data.clear();
        more.bhs.set_u32(off::kTtt, a->bhs.u32(off::kTtt));
        Send(more);
    }
    EXPECT_GT(parts, 2);
    std::vector<KeyValue> keys;
    std::string why;
    ASSERT_TRUE(ParseKeys(text.data(), text.size(), &keys, &why)) << why;
    ASSERT_EQ(keys.size(), 1u + cfg.addresses.size());
    EXPECT_EQ(keys[0].key, "TargetName");
    EXPECT_EQ(keys[0].value, kTargetName);
    EXPECT_EQ(keys.back().value, "[fd00::2]:3260,1");
    // A discovery session carries no SCSI.
    Send(Scsi(0x60, 1, Read10(0, 1), 512, true, false));
    a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.opcode(), kReject);
    EXPECT_EQ(RefusalKinds(), std::vector<std::string>{"discovery"});
}

TEST_F(CoreTest, ScriptedRedirectionsAndFailuresAnswerTheNextLogins)
{
    Make();
    core_->RedirectNextLogin("10.9.0.3:3260,1");
    core_->RedirectNextLogin("[fd00::3]:3260,1", kTargetMovedPermanently);
    core_->FailNextLogin(kServiceUnavailable);
    const struct {
        uint16_t status;
        const char* address;
    } expected[] = {{kServiceUnavailable, "<absent>"},
                    {kTargetMovedTemporarily, "10.9.0.3:3260,1"},
                    {kTargetMovedPermanently, "[fd00::3]:3260,1"}};
    for (const auto& e : expected) {
        Reopen();
        Send(Login(0, 1, true, FirstKeys()));
        auto a = Answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(StatusOf(*a), e.status);
        EXPECT_EQ(Key(*a, "TargetAddress"), e.address);
        core_->Closed(conn_);
    }
    EXPECT_TRUE(core_->Refusals().empty()) << "scripted answers are no refusals";
    Reopen();
    ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
    EXPECT_EQ(core_->FullFeatureLogins(), 1);
}

// An RDMA Read or Write the initiator's buffer refuses is a fault the run must hear of;
// one that fails because the connection went away under it (a pulled cable) is not.
TEST_F(CoreTest, AFailedDataTransferIsARefusalUnlessTheConnectionWasLost)
{
    struct Case {
        const char* name;
        bool read;  // a READ: its data goes by RDMA Write; a WRITE fetches by RDMA Read
        bool lost;
    };
    const Case cases[] = {{"READ, buffer refused", true, false},
                          {"READ, connection lost", true, true},
                          {"WRITE, buffer refused", false, false},
                          {"WRITE, connection lost", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Remake();
        ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
        io_.lost = c.lost;
        // No region behind either STag: the transfer fails.
        Pdu p = Scsi(0x200, 1, {uint8_t(c.read ? 0x28 : 0x2a), 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, c.read, !c.read);
        p.iser.flags |= c.read ? IserHeader::kReadValid : IserHeader::kWriteValid;
        (c.read ? p.iser.read_stag : p.iser.write_stag) = 0x99;
        const int ops = io_.rdma_ops;
        Send(p);
        EXPECT_EQ(io_.rdma_ops, ops + 1);
        EXPECT_FALSE(Answer()) << "no status for data that never moved";
        EXPECT_TRUE(io_.disconnected) << "the connection ends either way";
        EXPECT_EQ(core_->Refusals().size(), c.lost ? 0u : 1u);
    }
}

TEST_F(CoreTest, ReadsAndWritesMoveDataWithResidualsAndSense)
{
    Make();
    ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
    std::vector<uint8_t> pattern(2048);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = uint8_t(i * 5 + 1);
    core_->luns().Fill(0, 512 * 4, pattern);
    io_.regions[0x66] = {0x8000, std::vector<uint8_t>(16384, 0xee)};
    struct Case {
        const char* name;
        uint32_t edtl;
        uint16_t blocks;
        uint8_t flags;     // O 0x04, U 0x02
        uint32_t residual;
        size_t moved;
    };
    const Case cases[] = {{"exact", 2048, 4, 0, 0, 2048},
                          {"the initiator expects more: underflow", 4096, 4, 0x02, 2048, 2048},
                          {"the initiator expects less: overflow", 1024, 4, 0x04, 1024, 1024}};
    uint32_t cmdsn = 1, itt = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill(io_.regions[0x66].second.begin(), io_.regions[0x66].second.end(), 0xee);
        Send(Scsi(itt++, cmdsn++, Read10(4, c.blocks), c.edtl, true, false));
        auto a = Answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->bhs.b[3], kStatusGood);
        EXPECT_EQ(a->bhs.b[1], 0x80 | c.flags);
        EXPECT_EQ(a->bhs.u32(44), c.residual);
        const auto& got = io_.regions[0x66].second;
        EXPECT_TRUE(std::equal(pattern.begin(), pattern.begin() + long(c.moved), got.begin()));
        EXPECT_EQ(got[c.moved], 0xee) << "nothing beyond what the initiator expects";
        EXPECT_EQ(io_.sent.back().invalidate_stag, 0x66u) << "the Read STag goes with the response";
    }
    // Writes: all immediate (no W flag, no RDMA Read), and immediate plus a fetched rest.
    io_.regions[0x77] = {0x2000 + 512, std::vector<uint8_t>(pattern.begin() + 512, pattern.end())};
    Pdu w = Scsi(itt++, cmdsn++, {0x2a, 0, 0, 0, 0, 100, 0, 0, 1, 0}, 512, false, true);
    w.data.assign(pattern.begin(), pattern.begin() + 512);
    const int ops = io_.rdma_ops;
    Send(w, false);
    auto a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.b[3], kStatusGood);
    EXPECT_EQ(io_.rdma_ops, ops) << "nothing fetched";
    EXPECT_EQ(io_.sent.back().invalidate_stag, 0u) << "no STag advertised, none invalidated";
    EXPECT_EQ(core_->luns().Bytes(0, 512 * 100, 512), w.data);
    w = Scsi(itt++, cmdsn++, {0x2a, 0, 0, 0, 0, 200, 0, 0, 4, 0}, 2048, false, true);
    w.data.assign(pattern.begin(), pattern.begin() + 512);
    w.iser.flags |= IserHeader::kWriteValid;
    w.iser.write_stag = 0x77;
    w.iser.write_base_offset = 0x2000 + 512;  // base + immediate
    Send(w, false);
    a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.b[3], kStatusGood);
    EXPECT_EQ(core_->luns().Bytes(0, 512 * 200, 2048), pattern);
    EXPECT_EQ(io_.sent.back().invalidate_stag, 0x77u);
    // Sense: an absent unit and an unknown operation code.
    const struct {
        uint64_t lun;
        uint8_t op;
        uint8_t asc;
    } sense[] = {{5, 0x00, 0x25}, {0, 0xee, 0x20}};
    for (const auto& s : sense) {
        Send(Scsi(itt++, cmdsn++, {s.op, 0, 0, 0, 0, 0}, 0, false, false, s.lun));
        a = Answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->bhs.b[3], kStatusCheckCondition);
        ASSERT_EQ(a->data.size(), 2u + 18);
        EXPECT_EQ(G7GetBe16(a->data.data()), 18);
        EXPECT_EQ(a->data[2 + 2], kSenseIllegalRequest);
        EXPECT_EQ(a->data[2 + 12], s.asc);
    }
    // INQUIRY and REPORT LUNS.
    Send(Scsi(itt++, cmdsn++, {0x12, 0, 0, 0, 36, 0}, 36, true, false));
    a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.b[3], kStatusGood);
    EXPECT_EQ(io_.regions[0x66].second[0], 0x00) << "a direct-access unit";
    EXPECT_EQ(std::string((const char*)&io_.regions[0x66].second[16], 8), "RAM DISK");
    EXPECT_EQ(a->bhs.u32(off::kExpCmdSn), cmdsn);
    EXPECT_EQ(a->bhs.u32(off::kMaxCmdSn), cmdsn + 31);
    EXPECT_TRUE(core_->Refusals().empty());
}

TEST_F(CoreTest, InvalidationFollowsTheScriptAndTheInitiatorsRefusal)
{
    for (int way = 0; way < 2; way++) {
        Remake();
        if (way == 0) core_->SetSendWithInvalidate(false);
        if (way == 1) {
            core_ = std::make_unique<TargetCore>(core_->config());
            conn_ = core_->Opened(&io_, false);  // the CM private data refused Send with Invalidate
        }
        ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
        io_.regions[0x66] = {0x8000, std::vector<uint8_t>(512)};
        Send(Scsi(0x10, 1, Read10(0, 1), 512, true, false));
        ASSERT_TRUE(Answer());
        EXPECT_EQ(io_.sent.back().invalidate_stag, 0u);
    }
}

TEST_F(CoreTest, TaskManagementLogoutAndPings)
{
    Make();
    ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
    io_.regions[0x66] = {0x8000, std::vector<uint8_t>(512)};
    // ABORT TASK of a command whose response is held: the response never goes.
    core_->HoldNextResponse({kScsiCommand, 10'000'000, false, false});
    Send(Scsi(0x10, 1, Read10(0, 1), 512, true, false));
    EXPECT_FALSE(Answer());
    Pdu tmf;
    tmf.bhs.set_opcode(kTaskManagement, true);
    tmf.bhs.b[1] = 0x80 | 1;
    tmf.bhs.set_u32(off::kItt, 0x11);
    tmf.bhs.set_u32(20, 0x10);
    tmf.bhs.set_u32(off::kCmdSn, 2);
    Send(tmf);
    auto a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.opcode(), kTaskManagementResponse);
    EXPECT_EQ(a->bhs.b[2], 0);
    now_ += 20'000'000;
    core_->Poll(now_);
    EXPECT_FALSE(Answer()) << "the aborted task's response is gone";
    core_->SetTaskManagementResponse(5);
    tmf.bhs.set_u32(off::kItt, 0x12);
    tmf.bhs.b[1] = 0x80 | 5;  // LOGICAL UNIT RESET
    Send(tmf);
    a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.b[2], 5) << "the scripted response code";

    // A target ping and the initiator's answer.
    core_->SendNopIn(conn_, {1, 2, 3});
    core_->Poll(now_);
    a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.opcode(), kNopIn);
    EXPECT_EQ(a->bhs.itt(), kReservedTag);
    const uint32_t ttt = a->bhs.u32(off::kTtt);
    EXPECT_NE(ttt, kReservedTag);
    Send(Nop(kReservedTag, ttt));
    EXPECT_FALSE(Answer());
    EXPECT_TRUE(core_->Refusals().empty());
    Send(Nop(kReservedTag, ttt));
    EXPECT_EQ(RefusalKinds(), std::vector<std::string>{"opcode"}) << "an answer to no ping";

    // Logouts: the wrong CID, recovery, then the session.
    const struct {
        uint8_t reason;
        uint16_t cid;
        uint8_t response;
    } logouts[] = {{1, 9, 1}, {2, 1, 2}, {0, 1, 0}};
    uint32_t itt = 0x20;
    for (const auto& l : logouts) {
        Pdu p;
        p.bhs.set_opcode(kLogoutRequest, true);
        p.bhs.b[1] = uint8_t(0x80 | l.reason);
        p.bhs.set_u32(off::kItt, itt++);
        p.bhs.set_u16(off::kCid, l.cid);
        Send(p);
        a = Answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->bhs.opcode(), kLogoutResponse);
        EXPECT_EQ(a->bhs.b[2], l.response);
    }
}

TEST_F(CoreTest, StatusNumbersAdvanceAndAcknowledgementsAreChecked)
{
    Make();
    ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
    uint32_t stat = 0;
    for (uint32_t i = 0; i < 3; i++) {
        Pdu n = Nop(0x40 + i);
        n.bhs.set_u32(off::kExpStatSn, stat + 1);
        Send(n);
        auto a = Answer();
        ASSERT_TRUE(a);
        if (i > 0) {
            EXPECT_EQ(a->bhs.u32(off::kStatSn), stat + 1);
        }
        stat = a->bhs.u32(off::kStatSn);
    }
    EXPECT_TRUE(core_->Refusals().empty());
    Pdu n = Nop(0x50);
    n.bhs.set_u32(off::kExpStatSn, stat + 5);
    Send(n);
    EXPECT_EQ(RefusalKinds(), std::vector<std::string>{"expstatsn"}) << "acknowledging statuses never sent";
    ASSERT_TRUE(Answer());
    // Non-immediate requests take CmdSN in turn; one that skips a number is served (it is
    // within the window) and recorded.
    Pdu counted = Nop(0x51);
    counted.bhs.set_opcode(kNopOut, false);
    counted.bhs.set_u32(off::kCmdSn, 1);
    Send(counted);
    auto a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.u32(off::kExpCmdSn), 2u);
    counted.bhs.set_u32(off::kItt, 0x52);
    counted.bhs.set_u32(off::kCmdSn, 4);
    Send(counted);
    a = Answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bhs.u32(off::kExpCmdSn), 5u);
    EXPECT_EQ(RefusalKinds(), (std::vector<std::string>{"expstatsn", "cmdsn-gap"}));
}

}  // namespace
}  // namespace isertgt_test
