// Link start and stop, flow control, the unicast MAC entry, and the link-change
// operation with its NDIS link-state indication.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "adapter_fixture.h"
#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include "nic/bus_attach.h"
#include "nic/link.h"
#include "nic/mac_address.h"
#include "nic/mode_ops.h"
#include "nic/teardown.h"
#include "nic_driver_fixture.h"
#include "sim_adapter_fixture.h"

namespace nictest {
namespace {

// --- The commands link start, link stop, flow control and the MAC write send.

class LinkCommandTest : public SimAdapterTest {
protected:
    // The adapter is attached and its VI created before each test, because every command checked
    // here carries the port's ViId. The frame size and current MAC are set by hand so that the
    // receive-mode and MAC commands have known values to carry.
    void SetUp() override
    {
        SimAdapterTest::SetUp();
        Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
        ASSERT_EQ(G7Nic_InitializeVI(nic(), port()), STATUS_SUCCESS);
        nic()->MaxFrameSize = 9014;
        const UCHAR current[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
        memcpy(port()->CurrentMacAddress, current, sizeof(current));
        // Attaching and creating the VI send commands of their own. Dropping them lets the tests
        // compare the whole recorded list with exactly what the call under test sent.
        bus().ClearCommands();
    }
    void TearDown() override
    {
        // ViId is zero if SetUp stopped before the VI existed, and then there is nothing to free.
        // The VI has to go while the base fixture still keeps the adapter attached.
        if (port()->ViId != 0) G7Nic_FreeVI(nic(), port());
        SimAdapterTest::TearDown();
    }

    lld_port* port() { return &nic()->Common.LldPort; }
    std::vector<g7::BusCommand> Sent() { return bus().Commands(); }
    std::vector<ULONG> SentCodes() { return bus().CommandCodes(); }
};

TEST_F(LinkCommandTest, LinkStartSetsReceiveModeMacEntryAndEnablesTheVi)
{
    // The two passes share one port on purpose. The first starts with UnicastMacIndex at 0xffff
    // and the second with the index the first one stored, so both branches of the MAC entry check
    // below are taken, while qos changes only the DCB byte of the enable command.
    for (ULONG qos : {0u, 1u}) {
        SCOPED_TRACE(qos);
        nic()->Config.QOSEnable = qos;
        bus().ClearCommands();
        // Read before the start, because a successful start overwrites UnicastMacIndex with the
        // entry it was given.
        const USHORT indexBefore = port()->UnicastMacIndex;
        ASSERT_EQ(G7Nic_NicLinkStart(nic(), port()), NDIS_STATUS_SUCCESS);
        auto sent = Sent();
        ASSERT_EQ(SentCodes(), (std::vector<ULONG>{G7_SET_RX_MODE, G7_CHANGE_MAC, G7_ENABLE_VI}));

        const g7::BusCommand& mode = sent[0];
        EXPECT_EQ(mode.U32(0x08), port()->ViId);
        EXPECT_EQ(mode.U32(0x0c), 9014u);  // MTU = the maximum frame size
        EXPECT_EQ(mode.U32(0x10), 0u);     // not promiscuous
        EXPECT_EQ(mode.U32(0x14), 1u);     // all-multicast
        EXPECT_EQ(mode.U32(0x18), 1u);     // broadcast
        EXPECT_EQ(mode.U32(0x1c), 1u);     // VLAN extraction
        EXPECT_EQ(mode.U8(0x20), 1);

        const g7::BusCommand& mac = sent[1];
        EXPECT_EQ(mac.U32(0x08), port()->ViId);
        // The first start has no entry yet and asks for a new one; a later one reuses it.
        EXPECT_EQ(mac.U32(0x0c), indexBefore == 0xffff ? 0xFFFFFFFFu : (ULONG)indexBefore);
        EXPECT_EQ(mac.U8(0x10), 1);
        EXPECT_EQ(mac.Ptr(0x30), port()->CurrentMacAddress);
        // The MAC command returns the entry index as its result, and the port keeps it so that the
        // next start or address write can name the same entry.
        EXPECT_EQ((int)port()->UnicastMacIndex, mac.result);

        const g7::BusCommand& enable = sent[2];
        EXPECT_EQ(enable.U32(0x08), port()->ViId);
        EXPECT_EQ(enable.U8(0x1b), 1);  // receive
        EXPECT_EQ(enable.U8(0x1a), 1);  // transmit
        EXPECT_EQ(enable.U8(0x1c), qos);
        EXPECT_TRUE(bus().ViEnabled(port()->ViId));
    }
    // Two starts leave one entry in use. Had the second start asked for a new entry instead of
    // passing the stored index, the count would be 2.
    EXPECT_EQ(bus().MacEntriesInUse(), 1u);
}

TEST_F(LinkCommandTest, LinkStartStopsAtTheFailingCommand)
{
    struct Case {
        ULONG failing;
        std::vector<ULONG> sent;
        const char* line;
    };
    // The order of the rows matters, since all of them run on the same VI. The receive-mode
    // failure comes first because it expects a VI whose mode was never set, and the enable failure
    // comes last because it leaves a MAC entry in use, which would upset the zero counts of the
    // other two.
    const Case cases[] = {
        {G7_SET_RX_MODE, {G7_SET_RX_MODE}, "set rx mode failed -5"},
        {G7_CHANGE_MAC, {G7_SET_RX_MODE, G7_CHANGE_MAC}, "change mac address failed -5(filter -1)"},
        {G7_ENABLE_VI, {G7_SET_RX_MODE, G7_CHANGE_MAC, G7_ENABLE_VI}, "link start failed -5(viid 1)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // Each case starts without a MAC entry, so the index printed in the MAC failure line is
        // -1, and an index still at 0xffff after that failure shows that the error code was not
        // stored as an index.
        port()->UnicastMacIndex = 0xffff;
        bus().ClearCommands();
        // The failure is used up by the command it hits: the second case gets past G7_SET_RX_MODE
        // although the first case made that command fail.
        bus().InjectCommandFailure(c.failing, -5);
        EXPECT_EQ(G7Nic_NicLinkStart(nic(), port()), NDIS_STATUS_FAILURE);
        EXPECT_EQ(SentCodes(), c.sent);
        EXPECT_EQ(Traced(c.line), 1u);
        if (c.failing == G7_CHANGE_MAC) {
            EXPECT_EQ(port()->UnicastMacIndex, 0xffff);
        }
        EXPECT_FALSE(bus().ViEnabled(port()->ViId));
        // A failed receive-mode command leaves the VI as it was; once it succeeded the
        // mode stays set whatever fails after it (the caller's unwind undoes the VI).
        std::optional<g7::SimViReceiveState> vi = sim().ViReceiveState(port()->ViId);
        ASSERT_TRUE(vi.has_value());
        const bool modeSet = c.failing != G7_SET_RX_MODE;
        // The mtu is an optional that stays empty until a receive-mode command succeeds. An empty
        // optional never equals 9014, so this one comparison covers both the unset and the set
        // case.
        EXPECT_EQ(vi->mtu == std::optional<ULONG>(9014), modeSet);
        EXPECT_EQ(vi->all_multicast, modeSet);
        EXPECT_EQ(vi->broadcast, modeSet);
        EXPECT_EQ(vi->vlan_extraction, modeSet);
        EXPECT_FALSE(vi->promiscuous);
        // Only the enable failure happens after the MAC command succeeded, so only there is an
        // entry in use. Link start does not give it back by itself.
        EXPECT_EQ(bus().MacEntriesInUse(), c.failing == G7_ENABLE_VI ? 1u : 0u);
    }
}

TEST_F(LinkCommandTest, LinkStopDisablesReceiveAndTransmitWithoutDcb)
{
    // The start turns the DCB byte on, so the zero expected at 0x1c after the stop shows that link
    // stop ignores QOSEnable, which is still 1 at that point.
    nic()->Config.QOSEnable = 1;
    ASSERT_EQ(G7Nic_NicLinkStart(nic(), port()), NDIS_STATUS_SUCCESS);
    bus().ClearCommands();
    EXPECT_EQ(G7Nic_NicLinkStop(nic(), port()), NDIS_STATUS_SUCCESS);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, (ULONG)G7_ENABLE_VI);
    EXPECT_EQ(sent[0].U32(0x08), port()->ViId);
    EXPECT_EQ(sent[0].U8(0x1b), 0);
    EXPECT_EQ(sent[0].U8(0x1a), 0);
    EXPECT_EQ(sent[0].U8(0x1c), 0);
    EXPECT_FALSE(bus().ViEnabled(port()->ViId));

    // The VI is already disabled here, yet the stop still sends the command and so meets the
    // injected failure. Link stop does not skip the command for a VI that is off.
    bus().InjectCommandFailure(G7_ENABLE_VI, -19);
    EXPECT_EQ(G7Nic_NicLinkStop(nic(), port()), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Traced("link stop failed -19(viid 1)"), 1u);
}

TEST_F(LinkCommandTest, NullAdapter)
{
    // The three calls treat a null adapter differently: stop reports an invalid parameter, while
    // start and flow control return success. None of them may send a command.
    EXPECT_EQ(G7Nic_NicLinkStop(NULL, port()), NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7Nic_NicLinkStart(NULL, port()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(G7Nic_NicSetFlowControl(NULL), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(Sent().empty());
}

// Keyword 0 turns pause off, 1 is transmit only, 2 is receive only, and 3 and 4 are both. A value
// outside that range, such as 5, sends no command but still returns success, so a bad setting does
// not fail the caller.
TEST_F(LinkCommandTest, FlowControlMapsTheKeywordToThePauseSettings)
{
    struct Case {
        ULONG keyword;
        bool sent;
        UCHAR tx, rx, third;  // third: when bit 20 of the link block is set
    };
    const Case cases[] = {
        {0, true, 0, 0, 0}, {1, true, 1, 0, 1}, {2, true, 0, 1, 1},
        {3, true, 1, 1, 1}, {4, true, 1, 1, 1}, {5, false, 0, 0, 0},
    };
    for (bool autoneg : {false, true}) {
        // The two words are chosen as opposites. 0xFFEFFFFF has every bit set except bit 20 and
        // must act as "off", while 0x100003 has bit 20 and two low bits and must act as "on". A
        // test of any other bit would get one of them wrong.
        ULONG word0 = autoneg ? 0x100000u | 0x3u : 0xFFEFFFFFu;  // only bit 20 counts
        memcpy(port()->Link.Reserved00, &word0, sizeof(word0));
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "FlowControl " << c.keyword << " bit20 " << autoneg);
            nic()->Config.FlowControl = c.keyword;
            bus().ClearCommands();
            EXPECT_EQ(G7Nic_NicSetFlowControl(nic()), NDIS_STATUS_SUCCESS);
            auto sent = Sent();
            ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
            if (!c.sent) continue;
            EXPECT_EQ(sent[0].code, (ULONG)G7_SET_PAUSE);
            EXPECT_EQ(sent[0].U8(0x08), c.tx);
            EXPECT_EQ(sent[0].U8(0x0c), c.rx);
            // The third byte is set when bit 20 is on and at least one direction is enabled.
            // Keyword 2 gives tx 0, rx 1 and third 1 with the bit set, but third 0 without it;
            // keyword 0 gives 0 either way.
            EXPECT_EQ(sent[0].U8(0x10), autoneg ? c.third : 0);
        }
    }
}

TEST_F(LinkCommandTest, FlowControlFailure)
{
    nic()->Config.FlowControl = 3;
    bus().InjectCommandFailure(G7_SET_PAUSE, -22);
    EXPECT_EQ(G7Nic_NicSetFlowControl(nic()), NDIS_STATUS_FAILURE);
    // The failure line prints the errno unsigned.
    EXPECT_EQ(Traced("setup flow control failed 4294967274"), 1u);
}

TEST_F(LinkCommandTest, MacAddressWriteKeepsTheEntryIndex)
{
    const UCHAR administered[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x01};
    // The write has to begin without an entry, otherwise the 0xFFFFFFFF expected in the first
    // command would be a real index instead.
    ASSERT_EQ(port()->UnicastMacIndex, 0xffff);
    ASSERT_EQ(G7Nic_NicMacAddressWrite(nic(), administered), NDIS_STATUS_SUCCESS);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, (ULONG)G7_CHANGE_MAC);
    EXPECT_EQ(sent[0].U32(0x08), port()->ViId);
    EXPECT_EQ(sent[0].U32(0x0c), 0xFFFFFFFFu);
    EXPECT_EQ(sent[0].U8(0x10), 1);
    // The command carries the caller's own pointer and not a copy, so the address buffer has to
    // stay valid until the write returns.
    EXPECT_EQ(sent[0].Ptr(0x30), administered);
    const USHORT index = port()->UnicastMacIndex;
    EXPECT_EQ((int)index, sent[0].result);
    // The caller stores the address.
    EXPECT_NE(memcmp(port()->CurrentMacAddress, administered, 6), 0);

    // A second write replaces the same entry instead of taking another one.
    bus().ClearCommands();
    ASSERT_EQ(G7Nic_NicMacAddressWrite(nic(), administered), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sent()[0].U32(0x0c), (ULONG)index);
    EXPECT_EQ(bus().MacEntriesInUse(), 1u);

    // A failed write must leave the stored index alone. The entry from the earlier writes is still
    // in use, and losing its index would make the next write take a second one.
    bus().InjectCommandFailure(G7_CHANGE_MAC, -28);
    EXPECT_EQ(G7Nic_NicMacAddressWrite(nic(), administered), NDIS_STATUS_FAILURE);
    EXPECT_EQ(port()->UnicastMacIndex, index);
    EXPECT_EQ(Traced("override mac address write failed -28"), 1u);
}

// --- Link changes and the NDIS link-state indication.

class LinkIndicationTest : public NicDriverTest {
protected:
    // The adapter context is built by hand instead of through initialisation, so these tests drive
    // the link-change code with only the fields it needs.
    void SetUp() override
    {
        NicDriverTest::SetUp();
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        ASSERT_EQ(AddAdapter(&adapter_), NDIS_STATUS_SUCCESS);
        nic_ = static_cast<NicCtx*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NicCtx), 'tsin'));
        ASSERT_NE(nic_, nullptr);
        // Zeroing gives the context its starting connect state: MediaConnectStateUnknown is 0.
        // That is why a first report is a flip whether it says up or down.
        RtlZeroMemory(nic_, sizeof(NicCtx));
        nic_->NicModeOps = SelectNicModeOps(0);
        KeInitializeSpinLock(&nic_->LinkLock);
        G7Nic_OpenLinkReports(nic_);
        nic_->AdapterHandle = g7::NdisAdapterHandle(adapter_);
        nic_->AddDeviceContext = AddContext(adapter_);
        // A report hands over only Common, so the pointers from it back to the context and to the
        // port have to be in place before the first report.
        nic_->Common.Adapter = nic_;
        nic_->Common.Port = &nic_->Common.LldPort;
        nic_->Common.LldPort.Common = &nic_->Common;
    }
    void TearDown() override
    {
        // nic_ is still null if SetUp stopped at an earlier assertion. The tag has to match the
        // one used for the allocation.
        if (nic_ != nullptr) ExFreePoolWithTag(nic_, 'tsin');
        NicDriverTest::TearDown();
    }

    // What the bus and the firmware-event path do: the block first, then the report.
    void Report(UCHAR up, ULONG speedMbps, KIRQL irql = PASSIVE_LEVEL)
    {
        nic_->Common.LldPort.Link.SpeedMbps = speedMbps;
        nic_->Common.LldPort.Link.LinkUp = up;
        KIRQL old = PASSIVE_LEVEL;
        if (irql != PASSIVE_LEVEL) KeRaiseIrql(irql, &old);
        // The numbers 7 and 3 are the same in every report and the speed is not passed at all, so
        // the speeds the tests expect can only come from the port's link block filled in above.
        g7_os_link_changed(&nic_->Common, 7, up, 3);
        if (irql != PASSIVE_LEVEL) KeLowerIrql(old);
    }

    // Taking the indications also removes them, so each call returns only what arrived since the
    // previous one. The checks for exactly one or zero per step depend on that.
    std::vector<NDIS_LINK_STATE> Indications()
    {
        std::vector<NDIS_LINK_STATE> out;
        for (const g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(adapter_)) {
            EXPECT_EQ(r.code, NDIS_STATUS_LINK_STATE);
            EXPECT_EQ(r.port, 0u);
            EXPECT_EQ(r.buffer.size(), sizeof(NDIS_LINK_STATE));
            NDIS_LINK_STATE s{};
            // The copy is limited to the smaller size, so a buffer of the wrong length fails the
            // size check above without reading past its end, and the missing tail stays zero.
            memcpy(&s, r.buffer.data(), r.buffer.size() < sizeof(s) ? r.buffer.size() : sizeof(s));
            out.push_back(s);
        }
        return out;
    }

    static void ExpectBlock(const NDIS_LINK_STATE& s, ULONG state, ULONG duplex, ULONG64 speed)
    {
        EXPECT_EQ(s.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
        EXPECT_EQ(s.Header.Revision, 1);
        // The 40 bytes are the 4-byte header, two 4-byte states, 4 bytes of padding to align the
        // speeds, two 8-byte speeds and two 4-byte flag fields: 4 + 8 + 4 + 16 + 8.
        EXPECT_EQ(s.Header.Size, 40);
        EXPECT_EQ((ULONG)s.MediaConnectState, state);
        EXPECT_EQ((ULONG)s.MediaDuplexState, duplex);
        EXPECT_EQ(s.XmitLinkSpeed, speed);
        EXPECT_EQ(s.RcvLinkSpeed, speed);
        // The pause and auto-negotiation fields are the same whether the link is up or down; only
        // the states and the speeds vary.
        EXPECT_EQ(s.PauseFunctions, NdisPauseFunctionsSendAndReceive);
        EXPECT_EQ(s.AutoNegotiationFlags, (ULONG)NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED);
    }

    g7::NdisAdapter* adapter_ = nullptr;
    NicCtx* nic_ = nullptr;
};

// A run of reports from a fresh adapter (connect state unknown): each flip of the
// connect state is indicated once, with the speed in bits per second while connected
// and unknown speeds and duplex while disconnected; a speed change while connected is
// not; nothing is once the reports are closed.
TEST_F(LinkIndicationTest, EachConnectStateFlipIsIndicatedOnce)
{
    constexpr ULONG kDown = MediaConnectStateDisconnected, kUp = MediaConnectStateConnected;
    constexpr ULONG64 kUnknown = NDIS_LINK_SPEED_UNKNOWN;
    const struct Step {
        const char* what;
        UCHAR up;
        ULONG mbps;
        // The steps mix both levels because reports may arrive at either, and the outcome must not
        // depend on it.
        KIRQL irql;
        bool open;         // link reports open
        bool indicated;
        ULONG state;       // the media connect state afterwards
        ULONG64 speed;     // both link speeds afterwards
        const char* trace; // the line the step traces, if any
    } steps[] = {
        {"first report down", 0, 0, PASSIVE_LEVEL, true, true, kDown, kUnknown, "link down"},
        {"down again", 0, 0, DISPATCH_LEVEL, true, false, kDown, kUnknown, nullptr},
        {"up at 1 Gb/s", 1, 1000, PASSIVE_LEVEL, true, true, kUp, 1000000000ull, "link up"},
        {"up again", 1, 1000, DISPATCH_LEVEL, true, false, kUp, 1000000000ull, nullptr},
        {"speed change while up", 1, 25000, PASSIVE_LEVEL, true, false, kUp, 1000000000ull, nullptr},
        {"down after up", 0, 0, DISPATCH_LEVEL, true, true, kDown, kUnknown, "link down"},
        {"up at 10 Gb/s", 1, 10000, DISPATCH_LEVEL, true, true, kUp, 10000000000ull, "link up"},
        {"down", 0, 0, PASSIVE_LEVEL, true, true, kDown, kUnknown, "link down"},
        {"up at 100 Gb/s", 1, 100000, PASSIVE_LEVEL, true, true, kUp, 100000000000ull, "link up"},
        {"down with the reports closed", 0, 0, DISPATCH_LEVEL, false, false, kUp, 100000000000ull, nullptr},
        {"up after they open again", 1, 40000, PASSIVE_LEVEL, true, false, kUp, 100000000000ull, nullptr},
    };
    WindbgTraceFlags |= TRACE_FLAG_RX;
    // 99 is no valid connect state, so a getter that returned success without writing its output
    // would be noticed.
    ULONG state = 99;
    EXPECT_EQ(G7Nic_NicGetMediaConnectState(nic_, &state), 0);
    EXPECT_EQ(state, (ULONG)MediaConnectStateUnknown);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // The last two steps show that a report made while closed is dropped altogether and not
        // kept for later. The stored state stays connected at 100 Gb/s, so the report of up at
        // 40000 after reopening is no flip: it is not indicated and the old speed remains.
        if (s.open) G7Nic_OpenLinkReports(nic_);
        else G7Nic_CloseLinkReports(nic_, FALSE);
        // The trace counts add up over the whole test, so each step compares with the count taken
        // just before its report.
        const size_t ups = Traced("link up"), downs = Traced("link down");
        Report(s.up, s.mbps, s.irql);
        auto got = Indications();
        ASSERT_EQ(got.size(), s.indicated ? 1u : 0u);
        const ULONG duplex = s.state == kUp ? MediaDuplexStateFull : MediaDuplexStateUnknown;
        if (s.indicated) {
            ExpectBlock(got[0], s.state, duplex, s.speed);
            // The stored block must match the indicated one byte for byte, padding included, since
            // the stored one is what later queries are answered from.
            EXPECT_EQ(memcmp(&nic_->LinkState, &got[0], sizeof(got[0])), 0);
        }
        EXPECT_EQ(G7Nic_NicGetMediaConnectState(nic_, &state), 0);
        EXPECT_EQ(state, s.state);
        EXPECT_EQ(nic_->MediaDuplexState, duplex);
        EXPECT_EQ(nic_->XmitLinkSpeed, s.speed);
        EXPECT_EQ(nic_->RcvLinkSpeed, s.speed);
        // The speed in the block changes only together with an indication. After the step from
        // 1000 to 25000 Mb/s while up, it still reads 1000000000.
        EXPECT_EQ(nic_->LinkState.XmitLinkSpeed, s.speed);
        const std::string trace = s.trace != nullptr ? s.trace : "";
        EXPECT_EQ(Traced("link up"), ups + (trace == "link up" ? 1 : 0));
        EXPECT_EQ(Traced("link down"), downs + (trace == "link down" ? 1 : 0));
    }
}

TEST_F(LinkIndicationTest, BusLinkCallbackReachesNdisThroughThePhysicalFunctionTable)
{
    // The bus calls back at DISPATCH_LEVEL with the link lock free; the callback stores
    // the block under that lock and the indication takes it again.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // From the unknown state both calls are flips, up and then down, and both must be indicated in
    // that order. An indication made with the link lock still held would end the test process, as
    // the next test shows.
    EXPECT_EQ(G7Nic_LinkStateCallback(nic_, 40000, 1, 3), 0);
    EXPECT_EQ(G7Nic_LinkStateCallback(nic_, 0, 0, 0), 0);
    KeLowerIrql(old);
    auto got = Indications();
    ASSERT_EQ(got.size(), 2u);
    ExpectBlock(got[0], MediaConnectStateConnected, MediaDuplexStateFull, 40000000000ull);
    ExpectBlock(got[1], MediaConnectStateDisconnected, MediaDuplexStateUnknown, NDIS_LINK_SPEED_UNKNOWN);
}

// The simulator ends the process when a lock is acquired by the processor that already holds it.
// The death test runs the block in a child process, so the lock is never left held in this one.
TEST_F(LinkIndicationTest, ReportWhileTheLinkLockIsHeldIsCaught)
{
    // The OID path copies the block under the same lock; a report must wait for it.
    EXPECT_DEATH(
        {
            KIRQL irql;
            KeAcquireSpinLock(&nic_->LinkLock, &irql);
            g7_os_link_changed(&nic_->Common, 0, 1, 0);
        },
        "acquired again");
}

// --- Link reports on an initialised adapter, as the bus and the firmware make them.

class LinkReportTest : public NicAdapterTest {
protected:
    enum class Path { BusCallback, FirmwareMessage };

    // The bus calls back at DISPATCH_LEVEL; the firmware's port message arrives on the
    // firmware event queue and is decoded by its DPC.
    void Report(size_t a, Path path, bool up, ULONG mbps, UCHAR pause)
    {
        if (path == Path::BusCallback) {
            // FireLink returns an empty optional when no callback is registered, so comparing with
            // an optional 0 checks both that the callback was there and that it returned 0.
            EXPECT_EQ(bus(a).FireLink(up ? mbps : 0, up ? 1 : 0, pause, DISPATCH_LEVEL), std::optional<int>(0));
        } else {
            const lld_port& port = nic(a)->Common.LldPort;
            // The message repeats the module value the port already holds, so that it is a plain
            // link report and not also a module change.
            EXPECT_TRUE(sim(a).PostPortReply(port.PortChannel[2], up, mbps, pause, port.PortChannel[1]));
        }
        // The firmware path only queues a message, so the pending work has to run before a test
        // looks at the port or at the indications.
        machine().Drain();
    }

    std::vector<NDIS_LINK_STATE> LinkIndications(size_t a)
    {
        std::vector<NDIS_LINK_STATE> out;
        for (const g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(ndis(a))) {
            // A fully initialised adapter may indicate other statuses as well, so those are
            // skipped here, whereas the hand-built adapter treats them as errors.
            if (r.code != NDIS_STATUS_LINK_STATE) continue;
            EXPECT_EQ(r.port, 0u);
            EXPECT_EQ(r.buffer.size(), sizeof(NDIS_LINK_STATE));
            NDIS_LINK_STATE s{};
            memcpy(&s, r.buffer.data(), std::min(r.buffer.size(), sizeof(s)));
            out.push_back(s);
        }
        return out;
    }

    // What the link OIDs answer now.
    void ExpectOidAnswers(size_t a, ULONG state, ULONG64 speed)
    {
        // Both OIDs must agree with what NDIS was last told and not with the latest report. After
        // a change from 10 to 25 Gb/s while up, the answer is still 10000000000.
        std::vector<uint8_t> block(sizeof(NDIS_LINK_STATE));
        g7::NdisOidResult r = g7::NdisOidRequest(ndis(a), NdisRequestQueryInformation, OID_GEN_LINK_STATE, &block);
        ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(r.bytes_written, sizeof(NDIS_LINK_STATE));
        NDIS_LINK_STATE answered{};
        memcpy(&answered, block.data(), sizeof(answered));
        ExpectBlock(answered, state, speed);
        std::vector<uint8_t> connect(sizeof(ULONG));
        r = g7::NdisOidRequest(ndis(a), NdisRequestQueryInformation, OID_GEN_MEDIA_CONNECT_STATUS, &connect);
        ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
        ULONG value = 0;
        memcpy(&value, connect.data(), sizeof(value));
        EXPECT_EQ(value, state);
    }

    static void ExpectBlock(const NDIS_LINK_STATE& s, ULONG state, ULONG64 speed)
    {
        EXPECT_EQ(s.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
        EXPECT_EQ(s.Header.Revision, NDIS_LINK_STATE_REVISION_1);
        EXPECT_EQ(s.Header.Size, NDIS_SIZEOF_LINK_STATE_REVISION_1);
        EXPECT_EQ((ULONG)s.MediaConnectState, state);
        EXPECT_EQ((ULONG)s.MediaDuplexState,
                  state == MediaConnectStateConnected ? (ULONG)MediaDuplexStateFull : (ULONG)MediaDuplexStateUnknown);
        EXPECT_EQ(s.XmitLinkSpeed, speed);
        EXPECT_EQ(s.RcvLinkSpeed, speed);
        // The value is fixed: it stays at send and receive although the reports in these tests
        // carry pause values from 0 to 3.
        EXPECT_EQ(s.PauseFunctions, NdisPauseFunctionsSendAndReceive);
        EXPECT_EQ(s.AutoNegotiationFlags, (ULONG)NDIS_LINK_STATE_DUPLEX_AUTO_NEGOTIATED);
    }
};

TEST_F(LinkReportTest, BothReportPathsIndicateEachConnectStateFlipOnce)
{
    using P = Path;
    constexpr ULONG64 kUnknown = NDIS_LINK_SPEED_UNKNOWN;
    // The rows switch between the two paths so that a state set by one is repeated by the other.
    // Both must compare against the same stored connect state, or "the same report" and "down
    // again" would be indicated a second time.
    const struct Step {
        const char* what;
        Path path;
        bool up;
        ULONG mbps;
        UCHAR pause;
        bool indicated;
        ULONG state;     // the media connect state afterwards
        ULONG64 speed;   // what NDIS was last told
    } steps[] = {
        {"down", P::FirmwareMessage, false, 0, 0, true, MediaConnectStateDisconnected, kUnknown},
        {"pause change while down", P::BusCallback, false, 0, 3, false, MediaConnectStateDisconnected, kUnknown},
        {"up at 10 Gb/s", P::BusCallback, true, 10000, 0, true, MediaConnectStateConnected, 10000000000ull},
        {"the same report", P::FirmwareMessage, true, 10000, 0, false, MediaConnectStateConnected, 10000000000ull},
        {"speed change while up", P::FirmwareMessage, true, 25000, 0, false, MediaConnectStateConnected,
         10000000000ull},
        {"pause change while up", P::BusCallback, true, 25000, 3, false, MediaConnectStateConnected, 10000000000ull},
        {"down", P::BusCallback, false, 0, 0, true, MediaConnectStateDisconnected, kUnknown},
        {"down again", P::FirmwareMessage, false, 0, 0, false, MediaConnectStateDisconnected, kUnknown},
        {"up at 100 Gb/s", P::FirmwareMessage, true, 100000, 1, true, MediaConnectStateConnected,
         100000000000ull},
        {"down", P::FirmwareMessage, false, 0, 2, true, MediaConnectStateDisconnected, kUnknown},
        {"up at 25 Gb/s", P::BusCallback, true, 25000, 2, true, MediaConnectStateConnected, 25000000000ull},
    };
    const size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    (void)LinkIndications(a);
    for (size_t i = 0; i < std::size(steps); i++) {
        const Step& s = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i << ": " << s.what
                                        << (s.path == P::BusCallback ? " (bus)" : " (firmware)"));
        Report(a, s.path, s.up, s.mbps, s.pause);
        std::vector<NDIS_LINK_STATE> got = LinkIndications(a);
        ASSERT_EQ(got.size(), s.indicated ? 1u : 0u);
        if (s.indicated) ExpectBlock(got[0], s.state, s.speed);
        EXPECT_EQ(n->MediaConnectState, s.state);
        ExpectOidAnswers(a, s.state, s.speed);
        // The port's block follows every report, indicated or not.
        EXPECT_EQ(n->Common.LldPort.Link.LinkUp, s.up ? 1 : 0);
        // The port's block and the NDIS view part on purpose. After "pause change while up" the
        // block holds pause value 3 and 25000 Mb/s, while NDIS still has the 10 Gb/s of the last
        // flip.
        EXPECT_EQ(n->Common.LldPort.Link.PauseBits, s.pause);
    }
    EXPECT_TRUE(sim(a).Faults().empty());
}

// A link that flaps while the adapter goes away (halt, the unwind of a failed
// initialisation, power-down) reaches NDIS by no path: the bus's callback is withdrawn
// before the queues go, a report the bus had begun before the withdrawal is dropped, and
// so is the firmware's port message.
TEST_F(LinkReportTest, NoLinkIsIndicatedOnceTheAdapterStartsGoingAway)
{
    enum class Teardown { Halt, FailedInitialisation, PowerDown };
    const struct Case {
        const char* what;
        Teardown teardown;
        // The flap is run from inside the answer to this command, which places it at an exact
        // point of the teardown.
        ULONG at;  // the bus command while which the link flaps
    } cases[] = {
        {"halt, as the child stops", Teardown::Halt, G7_STOP_CHILD},
        {"halt, as the VI goes", Teardown::Halt, G7_FREE_VI},
        {"halt, at detach", Teardown::Halt, G7_FREE_CHILD_RESOURCES},
        {"failed initialisation, as the child stops", Teardown::FailedInitialisation, G7_STOP_CHILD},
        {"failed initialisation, at detach", Teardown::FailedInitialisation, G7_FREE_CHILD_RESOURCES},
        {"power-down, as the child stops", Teardown::PowerDown, G7_STOP_CHILD},
        {"power-down, at detach", Teardown::PowerDown, G7_FREE_CHILD_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t a = AddBusAdapter(g7::ChipGeneration::G9);
        g7::BusChild& b = bus(a);
        // What the driver registered, as a report the bus began before the withdrawal
        // would still call it.
        std::optional<g7::BusLinkRegistration> registered;
        // This handler only listens. It reads the function and context out of the command block
        // and then lets the default answer do the registration. It has to be installed before
        // initialisation, when the callback is registered.
        b.SetCommandHandler(G7_REGISTER_LINK_CALLBACK, [&](g7::BusChild& bus, ULONG code, void* block) {
            auto fn = reinterpret_cast<VbdLinkCallback>(*reinterpret_cast<PVOID*>((PUCHAR)block + VBD_LINKCB_FN));
            PVOID context = *reinterpret_cast<PVOID*>((PUCHAR)block + VBD_LINKCB_CONTEXT);
            // The withdrawal is the same command with a null function. Skipping it keeps the last
            // real registration, so that a late call can still be made with it.
            if (fn != nullptr) registered = g7::BusLinkRegistration{fn, context};
            return bus.DefaultAnswer(code, block);
        });
        int flaps = 0;
        bool busStillCalls = false;
        b.SetCommandHandler(c.at, [&](g7::BusChild& bus, ULONG code, void* block) {
            flaps++;
            busStillCalls |= bus.FireLink(0, 0, 0, DISPATCH_LEVEL).has_value();
            if (registered) {
                KIRQL old;
                KeRaiseIrql(DISPATCH_LEVEL, &old);
                // Down is followed by up so that at least one of the two would be a flip whatever
                // connect state the adapter has stored. A single report could match that state and
                // be silent for the wrong reason.
                registered->fn(registered->context, 0, 0, 0);
                registered->fn(registered->context, 40000, 1, 0);
                KeLowerIrql(old);
            }
            // The firmware event queue may still be there to carry a port message.
            (void)bus.adapter().PostPortReply(0, false, 0, 0, 0);
            (void)bus.adapter().PostPortReply(0, true, 40000, 0, 0);
            // The default answer lets the command finish as usual, so the teardown goes on past
            // the flap.
            return bus.DefaultAnswer(code, block);
        });

        if (c.teardown == Teardown::FailedInitialisation) {
            // The port information comes after the link callback is registered.
            b.InjectCommandFailure(G7_GET_PORT_INFO, -5);
            (void)LinkIndications(a);
            EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_FAILURE);
            machine().Drain();
            // The first link report of the failed start was indicated before it failed.
            std::vector<NDIS_LINK_STATE> got = LinkIndications(a);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ((ULONG)got[0].MediaConnectState, (ULONG)MediaConnectStateConnected);
        } else {
            ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
            // The adapter is restarted and its start-up indications are discarded, so what is
            // collected after the teardown comes from the teardown alone.
            ASSERT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
            machine().Drain();
            (void)LinkIndications(a);
            if (c.teardown == Teardown::Halt) {
                Halt(a);
            } else {
                ASSERT_EQ(G7Nic_PowerDown(nic(a)), STATUS_SUCCESS);
            }
            // Port messages posted during the flap may still be queued, and they must have had
            // their chance to run before the indications are counted.
            machine().Drain();
            std::vector<NDIS_LINK_STATE> got = LinkIndications(a);
            // A power-down says the link is unknown, once, by itself.
            ASSERT_EQ(got.size(), c.teardown == Teardown::PowerDown ? 1u : 0u);
            if (!got.empty()) {
                EXPECT_EQ((ULONG)got[0].MediaConnectState, (ULONG)MediaConnectStateUnknown);
            }
        }
        // Exactly one flap shows that the chosen command was really sent. With none, the case
        // would pass without having tested anything.
        EXPECT_EQ(flaps, 1);
        EXPECT_TRUE(registered.has_value());
        EXPECT_FALSE(busStillCalls) << "the link callback was withdrawn before the flap";
        // The withdrawal comes before the child stops, so before any queue goes.
        std::vector<g7::BusCommand> commands = b.Commands();
        // Both positions start at the size of the list, meaning "not found". A missing withdrawal
        // therefore fails the check below, because the size is never less than the stop position.
        size_t withdrawn = commands.size(), stopped = commands.size();
        for (size_t i = 0; i < commands.size(); i++) {
            // Initialisation uses the same code to register, so the null function is what marks a
            // withdrawal. Only the first match is kept, as the position is still at its starting
            // value only until then.
            if (commands[i].code == G7_REGISTER_LINK_CALLBACK && commands[i].Ptr(VBD_LINKCB_FN) == nullptr &&
                withdrawn == commands.size())
                withdrawn = i;
            if (commands[i].code == G7_STOP_CHILD && stopped == commands.size()) stopped = i;
        }
        EXPECT_LT(withdrawn, stopped);
        // The handlers hold references to this iteration's locals, so the adapter has to go before
        // those locals do.
        DropAdapters();
    }
}

TEST_F(LinkReportTest, AnAdapterThatStartsWithoutLinkIndicatesDisconnectedUntilTheLinkComesUp)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.link_up = false;
    const size_t a = AddBusAdapter(config);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic(a)->MediaConnectState, (ULONG)MediaConnectStateDisconnected);
    // The start-up indications are not discarded here because they are what is tested: going from
    // unknown to disconnected counts as a flip and is indicated once, even before the adapter is
    // restarted.
    std::vector<NDIS_LINK_STATE> got = LinkIndications(a);
    ASSERT_EQ(got.size(), 1u);
    ExpectBlock(got[0], MediaConnectStateDisconnected, NDIS_LINK_SPEED_UNKNOWN);

    Report(a, Path::FirmwareMessage, true, 40000, 0);
    got = LinkIndications(a);
    ASSERT_EQ(got.size(), 1u);
    ExpectBlock(got[0], MediaConnectStateConnected, 40000000000ull);
    ExpectOidAnswers(a, MediaConnectStateConnected, 40000000000ull);
}

TEST_F(LinkReportTest, AModuleChangeIsTracedAndNotIndicated)
{
    const size_t a = RunningAdapter();
    (void)LinkIndications(a);
    WindbgTraceFlags |= TRACE_FLAG_RX;
    const lld_port& port = nic(a)->Common.LldPort;
    // Adding one always gives a different module value, because the cast wraps 255 to 0. Speed,
    // pause and link state are repeated unchanged, so the module is the only difference in the
    // message.
    const UCHAR module = (UCHAR)(port.PortChannel[1] + 1);
    const ULONG mbps = port.Link.SpeedMbps;
    ASSERT_TRUE(sim(a).PostPortReply(port.PortChannel[2], true, mbps, port.Link.PauseBits, module));
    machine().Drain();
    EXPECT_EQ(Traced("port mode changed for port"), 1u);
    // port refers to the live block and not to a copy, so this reads the value the message has
    // just stored.
    EXPECT_EQ(port.PortChannel[1], module);
    EXPECT_TRUE(LinkIndications(a).empty());
}

TEST_F(LinkReportTest, FlowControlKeywordReachesThePauseCommandAtInitialisation)
{
    const struct {
        ULONG keyword;
        UCHAR tx, rx;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 0, 1}, {3, 1, 1}, {4, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyword);
        const size_t a = AddBusAdapter(g7::ChipGeneration::G8);
        // The keyword is set between adding and initialising the adapter, since initialisation is
        // what turns it into the pause command. Each value therefore needs a new adapter.
        SetAdapterDword(a, "*FlowControl", c.keyword);
        ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        std::vector<g7::BusCommand> pause;
        for (const g7::BusCommand& cmd : bus(a).Commands())
            if (cmd.code == G7_SET_PAUSE) pause.push_back(cmd);
        // Initialisation must send the pause command exactly once, and that includes keyword 0,
        // where it switches both directions off.
        ASSERT_EQ(pause.size(), 1u);
        EXPECT_EQ(pause[0].U8(0x08), c.tx);
        EXPECT_EQ(pause[0].U8(0x0c), c.rx);
        // The port reports no pause auto-negotiation (bit 20 of its block's first word).
        EXPECT_EQ(pause[0].U8(0x10), 0);
        DropAdapters();
    }
}

}  // namespace
}  // namespace nictest
