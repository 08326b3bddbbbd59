// The simulated adapter's firmware DCB: its views through the mailbox, the DCBX agents
// of two adapters on a wire choosing their operational settings by the willing rules,
// the LLDP frames they send (read here by a walker of the IEEE 802.1AB TLV layout), the
// DCB messages each change sends the function, and the PTP command.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/machine.h"
#include "g7/wire.h"
#include "g7_dcb_ptp.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr USHORT kVi = 1;

// A 32-byte DCB command: header, status byte, body bytes from offset 8.
Bytes DcbCommand(uint8_t request, UCHAR feature, UCHAR kind, uint8_t status,
                 std::initializer_list<std::pair<size_t, uint8_t>> body = {})
{
    Bytes c(32, 0);
    c[0] = 0x3A;
    c[1] = request;
    c[3] = static_cast<uint8_t>(feature << 2 | kind);
    c[5] = status;
    c[7] = 2;
    for (const auto& [at, value] : body) c[at] = value;
    return c;
}

// LOCAL writes of a host's settings: willing or not, ETS tables as a whole (priority
// map word, bandwidth of classes 0 and 1), PFC enable map (priority 0 in bit 7), one
// application entry.
void WriteLocal(g7::SimAdapter& s, bool willing, ULONG map, uint8_t bw0, uint8_t bw1, uint8_t pfc, USHORT port,
                uint8_t priority)
{
    Bytes ets = DcbCommand(0xA0, 0, 0, 0x04, {{10, willing}, {11, 8}, {16, bw0}, {17, bw1}, {24, 2}, {25, 2}});
    G7PutBe32(ets.data() + 12, map);
    Bytes pfcCmd = DcbCommand(0xA0, 3, 0, 0x04, {{13, willing}, {14, 8}, {15, pfc}});
    Bytes app = DcbCommand(0xA0, 4, 0, 0x04, {{11, 1}, {19, static_cast<uint8_t>(priority | 1 << 3)}});
    G7PutBe16(app.data() + 16, port);
    for (Bytes* c : {&ets, &pfcCmd, &app}) EXPECT_EQ(s.FirmwareMailbox(c->data(), 32, nullptr), 0);
}

// The TLVs of an LLDP frame: type -> value, and the IEEE 802.1 ones by subtype.
struct Tlvs {
    std::vector<std::pair<uint8_t, Bytes>> all;
    std::optional<Bytes> Org(uint8_t subtype) const
    {
        for (const auto& [type, value] : all)
            if (type == 127 && value.size() >= 4 && value[0] == 0x00 && value[1] == 0x80 && value[2] == 0xC2 &&
                value[3] == subtype)
                return Bytes(value.begin() + 4, value.end());
        return std::nullopt;
    }
};

std::optional<Tlvs> Walk(const Bytes& frame)
{
    if (frame.size() < 14 || G7GetBe16(frame.data() + 12) != 0x88CC) return std::nullopt;
    Tlvs t;
    size_t at = 14;
    while (at + 2 <= frame.size()) {
        const USHORT h = G7GetBe16(frame.data() + at);
        const uint8_t type = static_cast<uint8_t>(h >> 9);
        const size_t length = h & 0x1FF;
        at += 2;
        if (at + length > frame.size()) return std::nullopt;
        if (type == 0) return t;
        t.all.push_back({type, Bytes(frame.begin() + at, frame.begin() + at + length)});
        at += length;
    }
    return std::nullopt;
}

// One adapter with a VI on port 0 whose DCBX agent runs, and the messages its firmware
// sends the function.
struct Host {
    std::unique_ptr<g7::SimAdapter> sim;
    std::vector<Bytes> messages;

    Host(g7::Machine& machine, uint8_t mac_last)
    {
        g7::SimAdapterConfig config{};
        config.chip = g7::ChipGeneration::G9;
        config.mac_address[5] = mac_last;
        sim = std::make_unique<g7::SimAdapter>(machine, config);
        sim->SetFirmwareMessageSink([this](const uint8_t* m, size_t n) { messages.emplace_back(m, m + n); });
        sim->CreateVi(kVi, 0, 64);
    }
    Bytes View(UCHAR feature, UCHAR kind) const
    {
        const auto v = sim->DcbView(0, feature, kind);
        return Bytes(v.begin(), v.end());
    }
    // The messages that report a view, {feature, kind}.
    std::vector<std::pair<UCHAR, UCHAR>> Reported() const
    {
        std::vector<std::pair<UCHAR, UCHAR>> out;
        for (const Bytes& m : messages) out.push_back({static_cast<UCHAR>(m[3] >> 2), static_cast<UCHAR>(m[3] & 3)});
        return out;
    }
};

class SimDcbxTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    Host a_{machine_, 0x0a};
    Host b_{machine_, 0x0b};
    std::vector<std::pair<bool, Bytes>> lldp_;  // by sender (true: A)

    void TearDown() override
    {
        for (Host* h : {&a_, &b_}) {
            for (const auto& f : h->sim->Faults()) ADD_FAILURE() << "device fault: " << f;
            h->sim.reset();
        }
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Lets the agents' transmit holdoffs run out, as often as they keep sending.
    void Settle()
    {
        for (int i = 0; i < 10; i++) {
            const size_t before = lldp_.size();
            machine_.Advance(g7::Milliseconds(2));
            machine_.Drain();
            if (lldp_.size() == before) return;
        }
        ADD_FAILURE() << "the agents never stopped sending";
    }

    std::unique_ptr<g7::Wire> Plug()
    {
        auto wire = std::make_unique<g7::Wire>(*a_.sim, 0, *b_.sim, 0);
        wire->SetFrameObserver([this](bool from_a, const uint8_t* f, size_t n) {
            if (n >= 14 && G7GetBe16(f + 12) == 0x88CC) lldp_.push_back({from_a, Bytes(f, f + n)});
        });
        return wire;
    }
};

struct WillingRow {
    const char* name;
    bool aWilling, bWilling;
    bool aTakesB, bTakesA;
};

TEST_F(SimDcbxTest, OperationalSettingsFollowTheWillingRules)
{
    const WillingRow rows[] = {
        {"A not willing, B willing: B takes A's", false, true, false, true},
        {"A willing, B not: A takes B's", true, false, true, false},
        {"both willing: the lower chassis address (A) wins", true, true, false, true},
        {"neither willing: each keeps its own", false, false, false, false},
    };
    auto wire = Plug();
    for (Host* h : {&a_, &b_}) h->sim->SetViDcb(kVi, true);
    for (const WillingRow& row : rows) {
        SCOPED_TRACE(row.name);
        WriteLocal(*a_.sim, row.aWilling, 0x00010100, 50, 50, 0x10, 3260, 5);
        WriteLocal(*b_.sim, row.bWilling, 0x00000000, 100, 0, 0x04, 4791, 2);
        Settle();
        for (Host* h : {&a_, &b_}) {
            const bool takes = h == &a_ ? row.aTakesB : row.bTakesA;
            const Host& other = h == &a_ ? b_ : a_;
            const Bytes ets = h->View(g7::kSimDcbEts, g7::kSimDcbOper);
            const Bytes pfc = h->View(g7::kSimDcbPfc, g7::kSimDcbOper);
            const Bytes app = h->View(g7::kSimDcbApp, g7::kSimDcbOper);
            const Host& source = takes ? other : *h;
            const Bytes local = source.View(g7::kSimDcbEts, g7::kSimDcbLocal);
            EXPECT_TRUE(std::equal(ets.begin() + 12, ets.end(), local.begin() + 12)) << (h == &a_ ? "A" : "B");
            // A port's own willing bit stays its own.
            EXPECT_EQ(ets[10], h == &a_ ? row.aWilling : row.bWilling);
            EXPECT_EQ(pfc[15], source.View(g7::kSimDcbPfc, g7::kSimDcbLocal)[15]);
            EXPECT_EQ(G7GetBe16(app.data() + 16), G7GetBe16(source.View(g7::kSimDcbApp, g7::kSimDcbLocal).data() + 16));
            // PEER is what the other advertises.
            EXPECT_EQ(h->View(g7::kSimDcbEts, g7::kSimDcbPeer)[10], h == &a_ ? row.bWilling : row.aWilling);
        }
    }
}

TEST_F(SimDcbxTest, AnAgentAdvertisesItsOperationalSettingsAndRecommendsItsLocalOnes)
{
    auto wire = Plug();
    a_.sim->SetViDcb(kVi, true);
    b_.sim->SetViDcb(kVi, true);
    Settle();
    a_.messages.clear();
    b_.messages.clear();
    lldp_.clear();
    WriteLocal(*a_.sim, false, 0x00010100, 50, 50, 0x10, 3260, 5);
    Settle();
    // One frame each for the three writes of one moment: A's, then B's answer.
    ASSERT_EQ(lldp_.size(), 2u);
    EXPECT_TRUE(lldp_[0].first);
    EXPECT_FALSE(lldp_[1].first);
    for (const auto& [fromA, frame] : lldp_) {
        SCOPED_TRACE(fromA ? "A" : "B");
        const uint8_t address[6] = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
        EXPECT_EQ(0, memcmp(frame.data(), address, 6));
        const std::optional<Tlvs> t = Walk(frame);
        ASSERT_TRUE(t.has_value());
        ASSERT_GE(t->all.size(), 3u);
        EXPECT_EQ(t->all[0].first, 1);  // chassis, port, TTL first, in order
        EXPECT_EQ(t->all[1].first, 2);
        EXPECT_EQ(t->all[2].first, 3);
        EXPECT_EQ(t->all[0].second[6], fromA ? 0x0a : 0x0b);
        const auto ets = t->Org(0x09), reco = t->Org(0x0A), pfc = t->Org(0x0B), app = t->Org(0x0C);
        ASSERT_TRUE(ets && reco && pfc && app);
        EXPECT_EQ(ets->size(), 21u);
        EXPECT_EQ((*ets)[0], fromA ? 0x00 : 0x80) << "willing bit, 8 classes as 0";
        const Bytes tables = {0x00, 0x01, 0x01, 0x00, 50, 50, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(Bytes(ets->begin() + 1, ets->end()), tables) << "the operational settings";
        EXPECT_EQ((*pfc)[0], fromA ? 0x08 : 0x88);
        EXPECT_EQ((*pfc)[1], 0x08) << "priority 3, bit 3";
        EXPECT_EQ(*app, (Bytes{0x00, 5 << 5 | 2, 0x0C, 0xBC})) << "iSCSI over TCP at priority 5";
        if (fromA) {
            EXPECT_EQ(Bytes(reco->begin() + 1, reco->end()), tables);
        }
    }
    // A's function hears of its OPER views; B's of A as its PEER and of its new OPER.
    EXPECT_EQ(a_.Reported(), (std::vector<std::pair<UCHAR, UCHAR>>{{0, 2}, {3, 2}, {4, 2}, {0, 1}, {3, 1}, {4, 1}}));
    EXPECT_EQ(b_.Reported(), (std::vector<std::pair<UCHAR, UCHAR>>{{0, 1}, {3, 1}, {4, 1}, {0, 2}, {3, 2}, {4, 2}}));
    for (const Bytes& m : b_.messages) {
        EXPECT_EQ(m.size(), 32u);
        EXPECT_EQ(m[0], 0x3A);
        EXPECT_EQ(m[5], G7NIC_DCB_STATUS_CONFIGURED | G7NIC_DCB_STATUS_CHANGED);
    }
    EXPECT_EQ(b_.sim->ReceiveCounters().lldp_taken, b_.sim->DcbxCounters(0).lldp_received);
}

TEST_F(SimDcbxTest, AMalformedLldpFrameChangesNothingAndStoppedAgentsLetLldpThrough)
{
    b_.sim->SetViDcb(kVi, true);
    // A frame whose TLV runs past its end.
    Bytes frame = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E, 2, 0, 0, 0, 0, 1, 0x88, 0xCC, 0x02, 0x07, 0x04, 1, 2};
    frame.resize(60, 0);
    frame[14] = 0xFE;  // an organisation TLV of 0x1FF bytes
    frame[15] = 0xFF;
    const Bytes peer = b_.View(g7::kSimDcbEts, g7::kSimDcbPeer);
    b_.sim->ReceiveFromPort(0, frame.data(), frame.size());
    EXPECT_EQ(b_.View(g7::kSimDcbEts, g7::kSimDcbPeer), peer);
    EXPECT_TRUE(b_.messages.empty());
    EXPECT_EQ(b_.sim->ReceiveCounters().lldp_taken, 1u);

    // The firmware's switch off: LLDP is the host's again (and, unfiltered, dropped).
    b_.sim->SetDcbxEnabled(0, false);
    EXPECT_FALSE(b_.sim->DcbxRunning(0));
    b_.sim->ReceiveFromPort(0, frame.data(), frame.size());
    EXPECT_EQ(b_.sim->ReceiveCounters().lldp_taken, 1u);
    EXPECT_EQ(b_.sim->ReceiveCounters().filtered, 1u);
}

TEST_F(SimDcbxTest, MailboxRefusesWhatTheFirmwareDoesNotServe)
{
    struct Row {
        const char* name;
        Bytes command;
    };
    Bytes ptpBadSub(32, 0);
    ptpBadSub[0] = 0x3E;
    ptpBadSub[1] = 0xA0;
    ptpBadSub[7] = 2;
    ptpBadSub[8] = 0x55;
    const Row rows[] = {
        {"a write of the PEER view", DcbCommand(0xA0, 3, 1, 0)},
        {"a feature the firmware does not keep", DcbCommand(0xC0, 6, 0, 0)},
        {"an APP write of five entries", DcbCommand(0xA0, 4, 0, 0, {{11, 5}})},
        {"a PTP sub-command it does not know", ptpBadSub},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes c = row.command;
        const size_t faults = a_.sim->Faults().size();
        EXPECT_EQ(a_.sim->FirmwareMailbox(c.data(), 32, nullptr), -22);
        EXPECT_EQ(a_.sim->Faults().size(), faults + 1);
    }
    // Tests expect no faults: these were the point.
    a_.sim = nullptr;
    g7::SimAdapterConfig config{};
    config.chip = g7::ChipGeneration::G9;
    a_.sim = std::make_unique<g7::SimAdapter>(machine_, config);
}

}  // namespace
