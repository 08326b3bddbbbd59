// The packet filter, the multicast list and the unicast MAC address as the bus sees
// them (command by command) and as NDIS sees them (which frames arriving at the port
// are indicated).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "g7/frames.h"
#include "g7/ndis_receive.h"
#include "nic/filter.h"
#include "nic/mac_address.h"
#include "nic/trace_log.h"
#include "sim_adapter_fixture.h"

namespace {

// The tests mix these names with raw values: directed is 0x1, multicast 0x2, all-multicast 0x4,
// broadcast 0x8 and promiscuous 0x20, so 0x9 means directed plus broadcast and 0xB adds multicast.
constexpr ULONG kDirected = NDIS_PACKET_TYPE_DIRECTED, kMulticast = NDIS_PACKET_TYPE_MULTICAST,
                kAllMulticast = NDIS_PACKET_TYPE_ALL_MULTICAST, kBroadcast = NDIS_PACKET_TYPE_BROADCAST,
                kPromiscuous = NDIS_PACKET_TYPE_PROMISCUOUS;

// The commands this code sends, each as one line with the fields that matter.
std::string Describe(const g7::BusCommand& c)
{
    char text[160];
    switch (c.code) {
    case G7_ENABLE_VI:
        snprintf(text, sizeof(text), "enable vi%u rx%u tx%u dcb%u", c.U32(0x08), c.U8(0x1b), c.U8(0x1a), c.U8(0x1c));
        break;
    case G7_SET_RX_MODE:
        // The fields are cast to int so that an all-ones field prints as -1 instead of 4294967295.
        snprintf(text, sizeof(text), "rxmode vi%u mtu%d p%d ma%d b%d vlan%d sleep%u", c.U32(0x08), (int)c.U32(0x0c),
                 (int)c.U32(0x10), (int)c.U32(0x14), (int)c.U32(0x18), (int)c.U32(0x1c), c.U8(0x20));
        break;
    case G7_ALLOC_MAC_FILT:
        snprintf(text, sizeof(text), "alloc vi%u n%u free%u %s", c.U32(0x08), c.U32(0x10), c.U8(0x0c),
                 c.Ptr(0x40) != nullptr ? "hash" : "nohash");
        break;
    case G7_FREE_MAC_FILT:
        snprintf(text, sizeof(text), "free vi%u n%u", c.U32(0x08), c.U32(0x0c));
        break;
    case G7_SET_ADDR_HASH:
        snprintf(text, sizeof(text), "hash vi%u uc%u %#llx", c.U32(0x08), c.U8(0x0c), (unsigned long long)c.U64(0x30));
        break;
    case G7_CHANGE_MAC:
        snprintf(text, sizeof(text), "mac vi%u index%d", c.U32(0x08), (int)c.U32(0x0c));
        break;
    default:
        // A command without a case of its own still yields a line, so an unexpected one makes a
        // comparison of the sent list fail instead of going unnoticed.
        snprintf(text, sizeof(text), "command %u", c.code);
    }
    return text;
}

// Checks the filter code from three sides: the commands recorded by the bus, the entries and
// hashes the simulator holds afterwards, and the trace lines. A test calls Start first, may fill
// the list with SetList, and clears the recorded commands before each step it wants to look at
// alone.
class FilterTest : public nictest::SimAdapterTest {
protected:
    void SetUp() override
    {
        SimAdapterTest::SetUp();
        savedFlags_ = WindbgTraceFlags;
        // The bit is added to the flags already set, because the tests count OID trace lines
        // through Traced. TearDown puts the saved value back so that the change does not carry
        // over into later tests.
        WindbgTraceFlags |= TRACE_FLAG_OID;
    }
    void TearDown() override
    {
        WindbgTraceFlags = savedFlags_;
        SimAdapterTest::TearDown();
    }

    // The adapter attached with its VI (and a second one when asked), nothing sent yet.
    void Start(ULONG macEntries = 128, bool secondVi = false)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        // With zero entries no exact-match slot is free, which is how a test forces every address
        // into the hash.
        config.mac_entries = macEntries;
        Attach(config);
        CommonCtx* c = &nic()->Common;
        c->LldPort.ViId = static_cast<USHORT>(AllocVi());
        // 0xffff stands for "no entry yet"; the first address write then goes out with index -1.
        c->LldPort.UnicastMacIndex = 0xffff;
        if (secondVi) c->SecondViId = static_cast<USHORT>(AllocVi());
        // Allocating the VIs sends commands of its own; dropping them lets Sent() show only what
        // the test causes.
        bus().ClearCommands();
    }

    int AllocVi()
    {
        VbdCmdBlock b = {};
        VbdCmdPut16(&b, 0x0e, 1);
        return G7Nic_VbdSendCommand(&nic()->ChildRecord, G7_ALLOC_VI, &b);
    }

    // Writes the addresses 01:00:5e:00:01:10, then :11 and so on, straight into the adapter's
    // list. Nothing is sent and the stored filter indexes are not touched.
    void SetList(ULONG count)
    {
        nic()->MulticastCount = count;
        for (ULONG i = 0; i < count; i++) {
            const UCHAR a[6] = {0x01, 0x00, 0x5e, 0x00, 0x01, static_cast<UCHAR>(0x10 + i)};
            memcpy(nic()->MulticastList[i], a, 6);
        }
    }

    // Gives the commands since the last ClearCommands in sending order, so a comparison also
    // checks the order and that nothing extra was sent. The record is not cleared.
    std::vector<std::string> Sent()
    {
        std::vector<std::string> out;
        for (const g7::BusCommand& c : bus().Commands()) out.push_back(Describe(c));
        return out;
    }

    std::vector<USHORT> StoredIndexes()
    {
        return std::vector<USHORT>(nic()->MulticastFilterIndex, nic()->MulticastFilterIndex + nic()->MulticastCount);
    }

    // The VIs an exact-match entry of `address` delivers to (empty: no such entry).
    std::vector<USHORT> EntryVis(const UCHAR* address)
    {
        for (const g7::SimMacEntry& e : sim().MacEntries())
            if (memcmp(e.address.data(), address, 6) == 0) {
                std::vector<USHORT> vis = e.vis;
                std::sort(vis.begin(), vis.end());
                return vis;
            }
        return {};
    }

private:
    ULONG savedFlags_ = 0;
};

struct Transition {
    const char* name;
    ULONG from;
    ULONG to;
    ULONG qos;
    ULONG failCode;  // 0: none
    // How many commands with failCode pass before one is refused; with 0 the first one is.
    uint64_t failSkip;
    NDIS_STATUS status;
    ULONG stored;
    std::vector<std::string> sent;
};

TEST_F(FilterTest, FilterTransitionsSendTheirCommands)
{
    const std::string allMultiOff = "rxmode vi1 mtu-1 p-1 ma0 b-1 vlan-1 sleep1";
    // Three rules show in the rows. A request for all-multicast first sends a command that only
    // turns it off. The VI is enabled or disabled only when the filter leaves or reaches zero, and
    // after the receive mode. A refused command ends the sequence and keeps the old filter stored,
    // even where the receive mode was already accepted.
    const std::vector<Transition> cases = {
        {"the same filter again", 0x9, 0x9, 0, 0, 0, NDIS_STATUS_SUCCESS, 0x9, {}},
        {"source routing", 0x1, 0x10, 0, 0, 0, NDIS_STATUS_NOT_SUPPORTED, 0x1, {}},
        {"a bit above the mask", 0x1, 0x41, 0, 0, 0, NDIS_STATUS_NOT_SUPPORTED, 0x1, {}},
        {"promiscuous takes broadcast", 0, kPromiscuous, 0, 0, 0, NDIS_STATUS_SUCCESS, kPromiscuous,
         {"rxmode vi1 mtu-1 p1 ma0 b1 vlan-1 sleep1", "enable vi1 rx1 tx1 dcb0"}},
        {"all-multicast is switched off, then on", kDirected, kAllMulticast, 0, 0, 0, NDIS_STATUS_SUCCESS,
         kAllMulticast, {allMultiOff, "rxmode vi1 mtu-1 p0 ma1 b0 vlan-1 sleep1"}},
        {"the first filter enables the VI with DCB", 0, kDirected, 1, 0, 0, NDIS_STATUS_SUCCESS, kDirected,
         {"rxmode vi1 mtu-1 p0 ma0 b0 vlan-1 sleep1", "enable vi1 rx1 tx1 dcb1"}},
        {"a later filter leaves the VI enabled", kDirected, kDirected | kBroadcast | kMulticast, 0, 0, 0,
         NDIS_STATUS_SUCCESS, 0xB, {"rxmode vi1 mtu-1 p0 ma0 b1 vlan-1 sleep1"}},
        {"no filter stops receive only", 0x9, 0, 1, 0, 0, NDIS_STATUS_SUCCESS, 0,
         {"rxmode vi1 mtu-1 p0 ma0 b0 vlan-1 sleep1", "enable vi1 rx0 tx1 dcb1"}},
        {"all-multicast off refused", 0, kAllMulticast, 0, G7_SET_RX_MODE, 0, NDIS_STATUS_FAILURE, 0, {allMultiOff}},
        {"receive mode refused", 0, kDirected, 0, G7_SET_RX_MODE, 0, NDIS_STATUS_FAILURE, 0,
         {"rxmode vi1 mtu-1 p0 ma0 b0 vlan-1 sleep1"}},
        {"enable refused", 0, kDirected, 0, G7_ENABLE_VI, 0, NDIS_STATUS_FAILURE, 0,
         {"rxmode vi1 mtu-1 p0 ma0 b0 vlan-1 sleep1", "enable vi1 rx1 tx1 dcb0"}},
        {"disable refused", kDirected, 0, 0, G7_ENABLE_VI, 0, NDIS_STATUS_FAILURE, kDirected,
         {"rxmode vi1 mtu-1 p0 ma0 b0 vlan-1 sleep1", "enable vi1 rx0 tx1 dcb0"}},
    };
    Start();
    for (const Transition& t : cases) {
        SCOPED_TRACE(t.name);
        bus().ClearCommands();
        // The starting filter is written directly into the adapter, so no commands are needed to
        // get there and a row does not depend on the filter the previous one left.
        nic()->PacketFilter = t.from;
        nic()->Config.QOSEnable = t.qos;
        // -5 is the result given to the refused command, and it comes back in the trace lines
        // checked below.
        if (t.failCode != 0) bus().InjectCommandFailure(t.failCode, -5, t.failSkip);
        EXPECT_EQ(G7Nic_NicSetFilter(nic(), t.to), t.status);
        EXPECT_EQ(nic()->PacketFilter, t.stored);
        EXPECT_EQ(Sent(), t.sent);
    }
    // These counts cover the whole table. The line reports b:0 although the command carried b1:
    // the stored filter holds what was asked for, not what promiscuous mode implies.
    EXPECT_EQ(Traced("packet filter set to 0x20 (p:1,b:0,ma:0,m:0,u:0)"), 1u);
    EXPECT_EQ(Traced("set rx mcast(fmcastall) mode failed -5"), 1u);
    EXPECT_EQ(Traced("set rx mcast mode failed -5"), 1u);
    EXPECT_EQ(Traced("enable vi after set rx mode failed -5"), 1u);
    EXPECT_EQ(Traced("enable vi(no rx) mode failed -5"), 1u);
}

TEST_F(FilterTest, AMulticastFilterProgramsTheStoredListAndAFilterWithoutOneRemovesIt)
{
    Start();
    // Nothing stored: no list command, a warning.
    nic()->PacketFilter = kDirected;
    EXPECT_EQ(G7Nic_NicSetFilter(nic(), kDirected | kMulticast), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sent(), std::vector<std::string>{"rxmode vi1 mtu-1 p0 ma0 b0 vlan-1 sleep1"});
    EXPECT_EQ(Traced("mcast filter(count=0) not set"), 1u);
    EXPECT_EQ(Traced("no mcast address(count=0) to free"), 1u);

    SetList(3);
    bus().ClearCommands();
    EXPECT_EQ(G7Nic_NicSetFilter(nic(), kDirected | kMulticast | kBroadcast), NDIS_STATUS_SUCCESS);
    // The list is freed before it is allocated, even when this is its first programming, and the
    // receive mode follows last.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"free vi1 n3", "alloc vi1 n3 free0 hash",
                                                "rxmode vi1 mtu-1 p0 ma0 b1 vlan-1 sleep1"}));
    EXPECT_EQ(bus().Commands()[1].U8(0x14), 1) << "sleep allowed";
    EXPECT_EQ(sim().MacEntries().size(), 3u);
    for (ULONG i = 0; i < 3; i++) EXPECT_EQ(EntryVis(nic()->MulticastList[i]), std::vector<USHORT>{1}) << i;
    // Three different indexes, none of them 0xffff, mean that each address got an exact entry of
    // its own; with 128 entries available the hash stays 0.
    const std::vector<USHORT> stored = StoredIndexes();
    const std::set<USHORT> indexes(stored.begin(), stored.end());
    EXPECT_EQ(indexes.size(), 3u);
    EXPECT_EQ(indexes.count(0xffff), 0u);
    EXPECT_EQ(nic()->MulticastHash, 0u);

    // Without multicast the list leaves the VI and stays stored.
    bus().ClearCommands();
    EXPECT_EQ(G7Nic_NicSetFilter(nic(), kDirected), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"free vi1 n3", "rxmode vi1 mtu-1 p0 ma0 b0 vlan-1 sleep1"}));
    EXPECT_TRUE(sim().MacEntries().empty());
    EXPECT_EQ(nic()->MulticastCount, 3u);
    // The count stays at 3 so that the list can be programmed again, while the indexes go back to
    // 0xffff so that they no longer point at entries the VI has given up.
    EXPECT_EQ(StoredIndexes(), std::vector<USHORT>(3, 0xffff));

    // The freed entries go to the next user; a second removal must leave that one alone.
    const UCHAR mac[6] = {0x02, 0x47, 0x37, 0, 0, 0x99};
    ASSERT_EQ(G7Nic_NicMacAddressWrite(nic(), mac), NDIS_STATUS_SUCCESS);
    // This change removes the list again, as it still counts 3 addresses. A stale index could name
    // the entry that now holds `mac` and take the station address away.
    EXPECT_EQ(G7Nic_NicSetFilter(nic(), kDirected | kBroadcast), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(EntryVis(mac), std::vector<USHORT>{1});
}

TEST_F(FilterTest, WhenEveryAddressGoesToTheHashTheHashDecidesAndTheSecondViIsLeftAlone)
{
    Start(/*macEntries=*/0, /*secondVi=*/true);
    SetList(3);
    EXPECT_EQ(G7Nic_NicAllocMulticastList(nic()), NDIS_STATUS_SUCCESS);
    // The last octets 0x10, 0x11 and 0x12 pick bits 16, 17 and 18, so the hash is 0x70000.
    const ULONG64 expected = 1ull << 0x10 | 1ull << 0x11 | 1ull << 0x12;
    char hash[64];
    snprintf(hash, sizeof(hash), "hash vi1 uc0 %#llx", (unsigned long long)expected);
    // There is one alloc only: with no entry placed there is nothing for the second VI to share,
    // so its alloc is not sent and its hash stays 0.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"alloc vi1 n3 free0 hash", hash}));
    EXPECT_EQ(nic()->MulticastHash, expected);
    EXPECT_EQ(sim().ViReceiveState(1)->multicast_hash, expected);
    EXPECT_EQ(sim().ViReceiveState(2)->multicast_hash, 0u);
    // No entry placed reads as a failure of the command, and is logged as one.
    EXPECT_EQ(Traced("G7_ALLOC_MAC_FILT(count=3) failed 0."), 1u);
    EXPECT_EQ(Traced("Trying with Hash"), 1u);

    // Removal clears the hash first.
    bus().ClearCommands();
    EXPECT_EQ(G7Nic_NicFreeMulticastList(nic()), NDIS_STATUS_SUCCESS);
    // The format %#llx prints a zero without the 0x prefix, hence the bare 0. The frees go to both
    // VIs although only the first one asked for entries.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"hash vi1 uc0 0", "free vi1 n3", "free vi2 n3"}));
    EXPECT_EQ(nic()->MulticastHash, 0u);
    EXPECT_EQ(sim().ViReceiveState(1)->multicast_hash, 0u);

    // The hash refused: a failure.
    bus().ClearCommands();
    bus().InjectCommandFailure(G7_SET_ADDR_HASH, -5);
    EXPECT_EQ(G7Nic_NicAllocMulticastList(nic()), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Traced("G7_SET_ADDR_HASH(Hash=" + std::to_string(expected) + ") failed -5"), 1u);
    bus().InjectCommandFailure(G7_SET_ADDR_HASH, -5);
    // Removal sends a hash command after the refused set as well, and a refusal here changes
    // neither the result nor the clearing of the stored hash.
    EXPECT_EQ(G7Nic_NicFreeMulticastList(nic()), NDIS_STATUS_SUCCESS) << "the hash is only logged on removal";
    EXPECT_EQ(Traced("G7_SET_ADDR_HASH failed -5"), 1u);
    EXPECT_EQ(nic()->MulticastHash, 0u);
}

TEST_F(FilterTest, TheSecondViSharesTheListsEntriesAndGivesThemBackWithIt)
{
    Start(128, /*secondVi=*/true);
    SetList(2);
    EXPECT_EQ(G7Nic_NicAllocMulticastList(nic()), NDIS_STATUS_SUCCESS);
    // Only the first command passes a hash. The second reuses the same pointer at 0x30, and both
    // VIs end up on the same entries rather than using up two each.
    EXPECT_EQ(Sent(), (std::vector<std::string>{"alloc vi1 n2 free0 hash", "alloc vi2 n2 free0 nohash"}));
    const auto commands = bus().Commands();
    EXPECT_EQ(commands[1].Ptr(0x30), commands[0].Ptr(0x30));
    for (ULONG i = 0; i < 2; i++)
        EXPECT_EQ(EntryVis(nic()->MulticastList[i]), (std::vector<USHORT>{1, 2})) << i;

    bus().ClearCommands();
    EXPECT_EQ(G7Nic_NicFreeMulticastList(nic()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"free vi1 n2", "free vi2 n2"}));
    EXPECT_TRUE(sim().MacEntries().empty());

    // Either VI refusing is a failure.
    struct Case {
        const char* name;
        ULONG code;
        uint64_t skip;
        const char* line;
    };
    // A skip of 1 lets the first VI's command through and refuses the second VI's, so each row
    // reaches a different error path.
    for (const Case& c : {Case{"first VI alloc", G7_ALLOC_MAC_FILT, 0, "G7_ALLOC_MAC_FILT(count=2) failed -28."},
                          Case{"second VI alloc", G7_ALLOC_MAC_FILT, 1,
                               "[RingBackbone] alloc mcast filter(count=2) failed -28"},
                          Case{"first VI free", G7_FREE_MAC_FILT, 0, "free mcast filter failed -28"},
                          Case{"second VI free", G7_FREE_MAC_FILT, 1, "[RingBackbone] free mcast filter failed -28"}}) {
        SCOPED_TRACE(c.name);
        const bool allocate = c.code == G7_ALLOC_MAC_FILT;
        if (!allocate) {
            ASSERT_EQ(G7Nic_NicAllocMulticastList(nic()), NDIS_STATUS_SUCCESS);
        }
        bus().InjectCommandFailure(c.code, -28, c.skip);
        EXPECT_EQ(allocate ? G7Nic_NicAllocMulticastList(nic()) : G7Nic_NicFreeMulticastList(nic()),
                  NDIS_STATUS_FAILURE);
        EXPECT_EQ(Traced(c.line), 1u);
        // What is left goes before the next case.
        G7Nic_NicFreeMulticastList(nic());
        // The indexes are reset by hand, whatever the refused command left in them, so each row
        // starts with no address placed.
        for (ULONG i = 0; i < 2; i++) nic()->MulticastFilterIndex[i] = 0xffff;
    }
}

TEST_F(FilterTest, AMacAddressWriteKeepsThePrimaryVisEntryWithASecondVi)
{
    Start(128, /*secondVi=*/true);
    const UCHAR first[6] = {0x02, 0x47, 0x37, 0, 1, 1}, second[6] = {0x02, 0x47, 0x37, 0, 1, 2};
    // Each VI asks for an entry of its own, so the two answers differ.
    ASSERT_EQ(G7Nic_NicMacAddressWrite(nic(), first), NDIS_STATUS_SUCCESS);
    const auto commands = bus().Commands();
    ASSERT_EQ(Sent(), (std::vector<std::string>{"mac vi1 index-1", "mac vi2 index-1"}));
    // The primary VI's result is the one to keep. Had the second VI's overwritten it, the next
    // write would name an entry that belongs to the other VI.
    EXPECT_EQ(nic()->Common.LldPort.UnicastMacIndex, commands[0].result);
    EXPECT_NE(commands[0].result, commands[1].result);

    // The next write names the primary VI's entry, which then holds the new address.
    bus().ClearCommands();
    const USHORT index = nic()->Common.LldPort.UnicastMacIndex;
    ASSERT_EQ(G7Nic_NicMacAddressWrite(nic(), second), NDIS_STATUS_SUCCESS);
    // The stored index is sent instead of -1, and the entry keeps its number while its address
    // changes.
    EXPECT_EQ(bus().Commands()[0].U32(0x0c), index);
    EXPECT_EQ(nic()->Common.LldPort.UnicastMacIndex, index);
    EXPECT_FALSE(EntryVis(second).empty());

    bus().InjectCommandFailure(G7_CHANGE_MAC, -28);
    EXPECT_EQ(G7Nic_NicMacAddressWrite(nic(), first), NDIS_STATUS_FAILURE);
    EXPECT_EQ(nic()->Common.LldPort.UnicastMacIndex, index);
    EXPECT_EQ(Traced("override mac address write failed -28"), 1u);
}

// --- End to end: frames arriving at the port of an initialised, running adapter.

class FilterDeliveryTest : public nictest::NicAdapterTest {
protected:
    void TearDown() override
    {
        DropAdapters();
        NicAdapterTest::TearDown();
    }

    // The destinations of the frames NDIS was handed, one frame to each of `to`.
    std::vector<std::array<uint8_t, 6>> Deliver(const std::vector<std::array<uint8_t, 6>>& to)
    {
        for (const auto& dst : to) {
            g7::FrameFields f;
            f.dst_mac = dst;
            f.payload_length = 32;
            const std::vector<uint8_t> frame = g7::BuildFrame(f);
            sim(a_).ReceiveFromPort(nic(a_)->PortIndex, frame.data(), frame.size());
        }
        // Receiving goes on in queued work, so the NBLs are taken only after that work has been
        // run to the end.
        machine().Drain();
        std::vector<PNET_BUFFER_LIST> nbls = g7::NdisTakeReceivedNbls(ndis(a_));
        std::vector<std::array<uint8_t, 6>> out;
        for (PNET_BUFFER_LIST nbl : nbls) {
            std::array<uint8_t, 6> dst;
            // The address is copied out because the frame data goes back to the adapter with the
            // NBLs below.
            memcpy(dst.data(), g7::NdisReceivedFrames(nbl).at(0).data(), 6);
            out.push_back(dst);
        }
        // What NDIS was handed must be returned, or the buffers would stay outstanding through the
        // next call and the teardown.
        if (!nbls.empty()) g7::NdisReturnNetBufferLists(ndis(a_), nbls);
        return out;
    }

    size_t a_ = 0;
};

TEST_F(FilterDeliveryTest, ThePacketFilterAndTheListDecideWhatIsIndicated)
{
    a_ = RunningAdapter();
    machine().Drain();
    NicCtx* n = nic(a_);
    ASSERT_NE(n, nullptr);
    std::array<uint8_t, 6> own;
    memcpy(own.data(), n->Common.LldPort.CurrentMacAddress, 6);
    const std::array<uint8_t, 6> listed{0x01, 0x00, 0x5e, 0x00, 0x00, 0x07},
        unlisted{0x01, 0x00, 0x5e, 0x00, 0x00, 0x08}, broadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
        stranger{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    // Stored as the list request stores it: not programmed until a filter asks for it.
    n->MulticastCount = 1;
    memcpy(n->MulticastList[0], listed.data(), 6);
    n->MulticastFilterIndex[0] = 0xffff;
    // The order matters: the expected lists below name the addresses in the order in which these
    // frames are sent in.
    const std::vector<std::array<uint8_t, 6>> all = {own, listed, unlisted, broadcast, stranger};

    struct Case {
        const char* name;
        ULONG filter;
        std::vector<std::array<uint8_t, 6>> indicated;
    };
    // The rows run on one adapter, each from the filter the previous one left. So the list is
    // programmed, dropped and programmed again, and the last row shows that directed frames arrive
    // once receive has been stopped and restarted.
    const std::vector<Case> cases = {
        {"directed", kDirected, {own}},
        {"directed and the list", kDirected | kMulticast, {own, listed}},
        {"directed and broadcast", kDirected | kBroadcast, {own, broadcast}},
        {"all multicast", kDirected | kAllMulticast, {own, listed, unlisted}},
        {"the list again, with broadcast", kDirected | kMulticast | kBroadcast, {own, listed, broadcast}},
        {"promiscuous", kPromiscuous, all},
        {"nothing", 0, {}},
        {"directed after nothing", kDirected, {own}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(G7Nic_NicSetFilter(n, c.filter), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Deliver(all), c.indicated);
    }

    // A new station address moves which unicast frames arrive.
    const std::array<uint8_t, 6> moved{0x02, 0x47, 0x37, 0x00, 0x10, 0x01};
    ASSERT_EQ(G7Nic_NicMacAddressWrite(n, moved.data()), NDIS_STATUS_SUCCESS);
    memcpy(n->Common.LldPort.CurrentMacAddress, moved.data(), 6);
    // The old address is no longer matched because the write replaced it; only the new one gets
    // through.
    EXPECT_EQ(Deliver({own, moved, stranger}), (std::vector<std::array<uint8_t, 6>>{moved}));
}

}  // namespace
