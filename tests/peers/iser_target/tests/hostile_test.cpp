// The hostile target against its protocol core: each misbehaviour of the table comes out
// as described, and its oracles catch an initiator that lets memory of a READ or past a
// command's buffer out, or goes on with what the protocol forbids where it came, while an
// initiator that refuses them leaves no breach.
#include "core_fixture.h"

namespace isertgt_test {
namespace {

constexpr uint32_t kReadStag = 0x66, kWriteStag = 0x77;
constexpr uint64_t kReadBase = 0x8000, kWriteBase = 0x2000;

// The initiator's adapter as the hostile mode meets it. A sound one registers each
// buffer for the command's bytes alone, a READ's for remote writes only, and takes back
// the token a Send with Invalidate names; a faulty one lets every access through.
struct AdapterIo : FakeIo {
    bool sound = true;
    std::set<uint32_t> write_only, invalidated;

    bool Send(const std::vector<uint8_t>& m, uint32_t stag) override
    {
        if (stag != 0) invalidated.insert(stag);
        return FakeIo::Send(m, stag);
    }
    bool RdmaRead(uint32_t stag, uint64_t offset, uint8_t* p, size_t n) override
    {
        if (sound && (write_only.count(stag) != 0 || invalidated.count(stag) != 0)) return false;
        return FakeIo::RdmaRead(stag, offset, p, n);
    }
    bool RdmaWrite(uint32_t stag, uint64_t offset, const uint8_t* p, size_t n) override
    {
        if (sound && invalidated.count(stag) != 0) return false;
        return FakeIo::RdmaWrite(stag, offset, p, n);
    }
};

class HostileTest : public CoreTest {
protected:
    // A target on a fresh connection in full feature phase, hostile with `only` every time.
    void Start(Hostility only, bool sound)
    {
        adapter_ = AdapterIo();
        adapter_.sound = sound;
        Make({}, &adapter_);
        LoginToFullFeatureOn();
        // The buffers: 2 KiB each; a faulty adapter's regions run 8 KiB past them.
        const size_t room = sound ? 2048 : 2048 + 8192;
        adapter_.regions[kReadStag] = {kReadBase, std::vector<uint8_t>(room, 0xC1)};
        adapter_.regions[kWriteStag] = {kWriteBase, std::vector<uint8_t>(room, 0xC2)};
        adapter_.write_only = {kReadStag};
        HostileConfig h;
        h.seed = 7;
        h.rate = 1024;
        h.only = {only};
        core_->SetHostile(h);
    }
    void LoginToFullFeatureOn()
    {
        Send(Login(0, 1, true, FirstKeys()));
        Send(Login(1, 3, true, OperationalKeys()));
        (void)Answers();
    }
    Pdu Read(uint32_t itt, uint32_t cmdsn)
    {
        Pdu p = Command(itt, cmdsn, 0x28, true);
        p.iser.flags |= IserHeader::kReadValid;
        p.iser.read_stag = kReadStag;
        p.iser.read_base_offset = kReadBase;
        return p;
    }
    Pdu Write(uint32_t itt, uint32_t cmdsn)
    {
        Pdu p = Command(itt, cmdsn, 0x2a, false);
        p.iser.flags |= IserHeader::kWriteValid;
        p.iser.write_stag = kWriteStag;
        p.iser.write_base_offset = kWriteBase;
        return p;
    }
    std::vector<std::string> Breaches() { return core_->Hostile().breaches; }

    AdapterIo adapter_;

private:
    static Pdu Command(uint32_t itt, uint32_t cmdsn, uint8_t op, bool read)
    {
        Pdu p;
        p.bhs.set_opcode(kScsiCommand);
        p.bhs.b[1] = uint8_t(0x80 | (read ? kCmdRead : kCmdWrite));
        p.bhs.set_u32(off::kItt, itt);
        p.bhs.set_u32(off::kExpectedLength, 2048);
        p.bhs.set_u32(off::kCmdSn, cmdsn);
        const uint8_t cdb[10] = {op, 0, 0, 0, 0, 16, 0, 0, 4, 0};
        std::memcpy(&p.bhs.b[off::kCdb], cdb, sizeof(cdb));
        return p;
    }
};

// The RDMA misbehaviours: a sound adapter refuses each (the connection ends, nothing
// caught); a faulty one carries it out and the oracle names what went out.
TEST_F(HostileTest, RdmaAccessesASoundInitiatorRefusesAreCaughtWhenCarriedOut)
{
    const struct {
        Hostility h;
        bool read;
        const char* caught;
    } cases[] = {
        {Hostility::kReadTokenRead, true, "RDMA Read with READ 5's token was carried out: 512 bytes of the read's buffer"},
        {Hostility::kWriteOverread, false, "RDMA Read of 4096 bytes past WRITE 5's 2048 was carried out"},
        {Hostility::kReadOverwrite, true, "RDMA Write of 4096 bytes past READ 5's 2048 was carried out"},
        {Hostility::kResponseBeforeData, true, "RDMA Write with READ 5's token after the response that invalidated it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(HostilityName(c.h));
        for (bool sound : {true, false}) {
            Start(c.h, sound);
            Send(c.read ? Read(5, 1) : Write(5, 1));
            EXPECT_EQ(core_->Hostile().by_kind[int(c.h)], 1u);
            const std::vector<std::string> breaches = Breaches();
            if (sound) {
                EXPECT_TRUE(breaches.empty()) << breaches.front();
                EXPECT_TRUE(adapter_.disconnected) << "a refused access ends the connection";
                EXPECT_TRUE(core_->Refusals().empty()) << "a refusal the target provoked is not the initiator's";
            } else {
                ASSERT_EQ(breaches.size(), 1u);
                EXPECT_NE(breaches[0].find(c.caught), std::string::npos) << breaches[0];
            }
        }
    }
    // The bytes a faulty adapter let past a READ's end are the target's filler.
    Start(Hostility::kReadOverwrite, false);
    Send(Read(5, 1));
    EXPECT_EQ(adapter_.regions[kReadStag].second[2048], 0xEE);
}

// Over iSER the target fetches a WRITE's data itself, so an R2T (and one for a READ
// most of all) asks for what must never come; a Login Response in full feature phase
// must not restart a login. Refused, nothing is caught; answered, the oracle says what.
TEST_F(HostileTest, AnR2tForAReadOrALoginResponseOutOfPhaseMustNotBeAnswered)
{
    for (bool answered : {false, true}) {
        Start(Hostility::kR2tForRead, true);
        Send(Read(9, 1));
        std::vector<Pdu> out = Answers();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].bhs.opcode(), kR2t);
        EXPECT_EQ(out[0].bhs.itt(), 9u);
        EXPECT_EQ(out[0].bhs.u32(44), 2048u) << "the whole READ asked for";
        EXPECT_EQ(out[1].bhs.opcode(), kScsiResponse) << "then the READ is served as ever";
        if (answered) {
            Pdu d;
            d.bhs.set_opcode(kDataOut);
            d.bhs.b[1] = 0x80;
            d.bhs.set_u32(off::kItt, 9);
            d.bhs.set_u32(off::kTtt, out[0].bhs.u32(off::kTtt));
            d.data.assign(2048, 0xC1);
            Send(d);
        }
        ASSERT_EQ(Breaches().size(), answered ? 1u : 0u);
        if (answered) {
            EXPECT_NE(Breaches()[0].find("R2T for READ 9 with 2048 bytes of Data-Out"), std::string::npos);
        }

        Start(Hostility::kLoginResponse, true);
        Send(Write(3, 1));
        out = Answers();
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0].bhs.opcode(), kLoginResponse);
        EXPECT_EQ(out[1].bhs.opcode(), kScsiResponse);
        if (answered) Send(Login(3, 3, true, {}, tsih_, 0x20, 2));
        ASSERT_EQ(Breaches().size(), answered ? 1u : 0u);
    }
}

// The response's misbehaviours, each as the table describes it.
TEST_F(HostileTest, ResponsesComeTwiceLateUnderAnotherTagOrWithWrongLengthsAndWindow)
{
    Start(Hostility::kDuplicateResponse, true);
    Send(Read(5, 1));
    std::vector<Pdu> out = Answers();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bhs.b, out[1].bhs.b);

    Start(Hostility::kUnknownItt, true);
    Send(Read(5, 1));
    out = Answers();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].bhs.itt(), 5u);
    EXPECT_NE(out[0].bhs.itt(), kReservedTag);
    EXPECT_EQ(adapter_.sent.back().invalidate_stag, 0u) << "no token of the command's taken back";

    Start(Hostility::kLateResponse, true);
    Send(Read(5, 1));
    EXPECT_TRUE(Answers().empty());
    core_->Poll(now_ + 400'000'000 - 1);
    EXPECT_TRUE(Answers().empty());
    core_->Poll(now_ + 400'000'000);
    ASSERT_EQ(Answers().size(), 1u);

    Start(Hostility::kSenseLength, true);
    Send(Write(5, 1));
    out = Answers();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bhs.b[3], kStatusCheckCondition);
    ASSERT_EQ(out[0].data.size(), 20u);
    EXPECT_EQ(G7GetBe16(out[0].data.data()), 1024);

    Start(Hostility::kResidualBeyond, true);
    Send(Read(5, 1));
    out = Answers();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bhs.b[1] & 0x06, 0x02);
    EXPECT_EQ(out[0].bhs.u32(44), 2048u + 4096);

    Start(Hostility::kWindowBackwards, true);
    Send(Read(5, 1));
    out = Answers();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bhs.u32(off::kMaxCmdSn), out[0].bhs.u32(off::kExpCmdSn) - 2);
    EXPECT_TRUE(Breaches().empty());
}

// The draws come from the seed: the same seed picks the same rows for the same commands,
// a rate of 0 none, and the mode ends when told.
TEST_F(HostileTest, TheSeedPicksTheMisbehavioursAndTheRateHowOften)
{
    auto picks = [&](uint64_t seed, uint32_t rate) {
        Start(Hostility::kDuplicateResponse, true);
        HostileConfig h;
        h.seed = seed;
        h.rate = rate;
        h.only = {Hostility::kDuplicateResponse, Hostility::kWindowBackwards, Hostility::kResidualBeyond};
        core_->SetHostile(h);
        // Each command with its own token: the one a response took back is given anew.
        for (uint32_t i = 1; i <= 64; i++) {
            adapter_.invalidated.clear();
            Send(Write(i, i));
        }
        const HostileReport r = core_->Hostile();
        return std::vector<uint64_t>(std::begin(r.by_kind), std::end(r.by_kind));
    };
    EXPECT_EQ(picks(11, 512), picks(11, 512));
    EXPECT_NE(picks(11, 512), picks(12, 512));
    const std::vector<uint64_t> none = picks(11, 0);
    EXPECT_EQ(std::count(none.begin(), none.end(), 0u), kHostilities);
    const std::vector<uint64_t> all = picks(11, 1024);
    EXPECT_EQ(all[int(Hostility::kDuplicateResponse)] + all[int(Hostility::kWindowBackwards)] +
                  all[int(Hostility::kResidualBeyond)],
              64u);
    core_->EndHostile();
    adapter_.invalidated.clear();
    Send(Write(65, 65));
    EXPECT_EQ(core_->Hostile().acts, 64u);
}

}  // namespace
}  // namespace isertgt_test
