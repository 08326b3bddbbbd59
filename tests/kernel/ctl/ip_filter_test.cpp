// IP filters through the control device on the simulated adapter: a request's filters
// programmed into one slot and answered by the firmware, refused and unanswered
// requests that leave nothing behind the hardware may not hold, the filter mode's
// refusals, removes that keep what the hardware may still hold, the two list texts and
// the connection-id summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <g7_formats.h>

#include "ctl_fixture.h"
#include "g7/frames.h"
#include "iwarp/filter.h"
#include "system_threads.h"
#include "nic/adapter.h"

namespace {

using namespace ctltest;

// An IP-filter request: set (sub-code 1) of both families by default.
struct FilterRequest {
    // The whole request is one zero-filled block, so a test sets just the fields it cares about.
    // The setters write by byte offset and do not check it, so offset plus length must stay within
    // G7NIC_IP_FILTER_REQUEST_SIZE.
    std::vector<uint8_t> b = std::vector<uint8_t>(G7NIC_IP_FILTER_REQUEST_SIZE, 0);

    // The sub-code is the first two bytes of the request. The default builds a set; the list test
    // passes 0 to ask for the list text instead.
    FilterRequest(USHORT subCode = G7NIC_IP_FILTER_SET)
    {
        memcpy(b.data(), &subCode, 2);
        U32(108, 0xFFFFFFFF);  // no +108 match
    }
    // Returns the request itself so that calls chain. memcpy is used because the byte buffer
    // promises no ULONG alignment at the offset.
    FilterRequest& U32(size_t offset, ULONG v)
    {
        memcpy(b.data() + offset, &v, 4);
        return *this;
    }
    // Copies bytes in the order given, as addresses need. Bytes after a short list keep their
    // earlier value, so a longer address written there before must be overwritten in full.
    FilterRequest& Bytes(size_t offset, std::initializer_list<uint8_t> v)
    {
        std::copy(v.begin(), v.end(), b.begin() + offset);
        return *this;
    }
    // Narrows a set from both families to one: the type goes to +4 and the flag at +8 makes it
    // count. Type 0 is IPv4 and 1 is IPv6; any other value, such as the 2 used below, is for
    // testing the refusal.
    FilterRequest& Only(ULONG type) { return U32(4, type).U32(8, 1); }
};

// A remove carries its slot number at +4, the same place where a set carries its type.
FilterRequest Remove(ULONG slot) { return FilterRequest(G7NIC_IP_FILTER_REMOVE).U32(4, slot); }

// 10.1.2.0/24 to 192.168.7.1 (local), pass, ingress port 0.
FilterRequest Subnet()
{
    // Each address and each mask has a 16-byte field, wide enough for IPv6: local address at +16
    // with its mask at +32, peer address at +48 with its mask at +64. An IPv4 value fills the
    // first four bytes. The zeros left at +12 and +80 mean pass and ingress port 0.
    FilterRequest r;
    r.Bytes(16, {192, 168, 7, 1}).Bytes(32, {255, 255, 255, 255});
    r.Bytes(48, {10, 1, 2, 0}).Bytes(64, {255, 255, 255, 0});
    return r;
}

class IpFilterTest : public ControlDeviceTest {
protected:
    // Hides the base class's Up to start a G9 adapter with a chosen filter mode. A filterMode of 0
    // keeps the default mode, so a test cannot ask for an empty mode this way; ingressConfig is
    // written as given, zero included.
    size_t Up(ULONG filterMode = 0, ULONG ingressConfig = 0)
    {
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        if (filterMode != 0) config.adapter.filter_mode = filterMode;
        config.adapter.ingress_config = ingressConfig;
        return ControlDeviceTest::Up(std::move(config));
    }
    // A set has no answer data, hence the output length of 0.
    Answer Set(size_t a, const FilterRequest& r) { return Ioctl(a, G7NIC_IOCTL_IP_FILTER, r.b, 0); }
    tid_tables* Tids(size_t a) { return nic(a)->Common.TidTables; }
    // Takes the filter id relative to the table, not the hardware tid, which is ftid_base plus the
    // id.
    LONG State(size_t a, ULONG id) { return G7Nic_FilterEntry(&nic(a)->Common, id)->State; }
    // Filter ids taken in the tid tables' bitmap.
    std::vector<ULONG> TakenIds(size_t a)
    {
        std::vector<ULONG> ids;
        // The bitmap is made of 32-bit words: id 37 would be bit 5 of word 1. An IPv6 filter shows
        // up here as four ids in a row.
        for (ULONG i = 0; i < Tids(a)->nftids; i++)
            if ((Tids(a)->ftid_bmap[i / 32] >> (i % 32) & 1) != 0) ids.push_back(i);
        return ids;
    }
    // Returns a reference into the adapter's own table, so a value read through it reflects
    // whatever requests have run by then.
    const NicIpFilterRow& Slot(size_t a, ULONG i) { return nic(a)->IpFilters[i]; }
    std::vector<std::string> Rows(const Answer& r)
    {
        std::vector<std::string> rows;
        // The answer starts with its row count, and the column header counts as a row: two filters
        // give three rows.
        for (ULONG i = 0; i < r.U32(0); i++) rows.push_back(r.Row(i));
        return rows;
    }
};

constexpr ULONG kUnused = G7NIC_IP_FILTER_UNUSED;

TEST_F(IpFilterTest, ARequestsTwoFiltersShareSlotZeroAndItsRemoveTakesBothOut)
{
    size_t a = Up();
    Answer r = Set(a, Subnet());
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 0u);
    // IPv4 takes one id, IPv6 an aligned block of four after it.
    EXPECT_EQ(Slot(a, 0).Ipv4FilterId, 0u);
    // Ids 1 to 3 stay free, because the block of four has to start at a multiple of four.
    EXPECT_EQ(Slot(a, 0).Ipv6FilterId, 4u);
    EXPECT_EQ(Slot(a, 0).MacEntryIndex, kUnused);
    EXPECT_EQ(State(a, 0), (LONG)(FILTER_STATE_LOCKED | FILTER_STATE_VALID));
    // The simulated hardware's own view, checked next to the driver's slot so that the two cannot
    // drift apart unnoticed.
    std::vector<g7::SimFilter> filters = sim(a).Filters();
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0].tid, Tids(a)->ftid_base + 0);
    EXPECT_FALSE(filters[0].ipv6);
    EXPECT_EQ(filters[1].tid, Tids(a)->ftid_base + 4);
    EXPECT_TRUE(filters[1].ipv6);
    EXPECT_EQ((std::vector<uint8_t>(filters[0].value.peer_ip.begin(), filters[0].value.peer_ip.begin() + 4)),
              (std::vector<uint8_t>{10, 1, 2, 0}));
    // All three port bits are compared, so a request with port 0 matches port 0 and is not a
    // wildcard.
    EXPECT_EQ(filters[0].mask.ingress_port, 7u);

    // A single-family request takes a slot of its own, never the other half of slot 0.
    ASSERT_EQ(Set(a, Subnet().Only(0)).status, STATUS_SUCCESS);
    // Id 1 is the lowest one free, since slot 0 holds 0 and 4 to 7.
    EXPECT_EQ(Slot(a, 1).Ipv4FilterId, 1u);
    EXPECT_EQ(Slot(a, 1).Ipv6FilterId, kUnused);

    ASSERT_EQ(Ioctl(a, G7NIC_IOCTL_IP_FILTER, Remove(0).b, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Slot(a, 0).Ipv4FilterId, kUnused);
    EXPECT_EQ(Slot(a, 0).Ipv6FilterId, kUnused);
    // The remove gave back id 0 and the whole block 4 to 7; what remains is the id of slot 1.
    EXPECT_EQ(TakenIds(a), std::vector<ULONG>{1});
    EXPECT_EQ(State(a, 0), 0);
    ASSERT_EQ(sim(a).Filters().size(), 1u);
    EXPECT_EQ(sim(a).Filters()[0].tid, Tids(a)->ftid_base + 1);

    // An empty slot removes with success; slot 128 is none.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_IP_FILTER, Remove(0).b, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_IP_FILTER, Remove(128).b, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_IP_FILTER, Remove(1).b, 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(TakenIds(a).empty());
    EXPECT_TRUE(sim(a).Filters().empty());
}

TEST_F(IpFilterTest, AMacAddressTakesAnExactMatchEntryThatGoesWithTheFilters)
{
    size_t a = Up();
    // The adapter may already hold MAC entries of its own, so the test compares against this count
    // rather than zero.
    const size_t before = sim(a).MacEntries().size();
    ASSERT_EQ(Set(a, Subnet().Bytes(92, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55})).status, STATUS_SUCCESS);
    ASSERT_EQ(sim(a).MacEntries().size(), before + 1);
    const ULONG index = Slot(a, 0).MacEntryIndex;
    ASSERT_NE(index, kUnused);
    EXPECT_EQ(Slot(a, 0).MacAddress[5], 0x55);
    // Both families' filters point at the same MAC entry, with a full nine-bit mask (0x1FF) so
    // that no other index matches. One entry was added for the request, not one per filter.
    for (const g7::SimFilter& f : sim(a).Filters()) {
        EXPECT_EQ(f.value.mac_index, index);
        EXPECT_EQ(f.mask.mac_index, 0x1FFu);
    }
    ASSERT_EQ(Ioctl(a, G7NIC_IOCTL_IP_FILTER, Remove(0).b, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(sim(a).MacEntries().size(), before);
    EXPECT_EQ(Slot(a, 0).MacEntryIndex, kUnused);
}

TEST_F(IpFilterTest, AFirmwareRefusalFreesEverythingTheRequestTook)
{
    size_t a = Up();
    const size_t macs = sim(a).MacEntries().size();
    // The status stays in force until it is set back to nullopt further down.
    sim(a).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, 3);
    EXPECT_EQ(Set(a, Subnet().Bytes(92, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55})).status, STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(TakenIds(a).empty());
    EXPECT_EQ(State(a, 0), 0);
    EXPECT_EQ(Slot(a, 0).Ipv4FilterId, kUnused);
    EXPECT_EQ(sim(a).MacEntries().size(), macs);
    EXPECT_TRUE(sim(a).Filters().empty());

    // The IPv4 filter programmed, the IPv6 one refused: the first comes out again.
    sim(a).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, std::nullopt);
    ASSERT_EQ(Set(a, Subnet().Only(0)).status, STATUS_SUCCESS);
    EXPECT_EQ(TakenIds(a), std::vector<ULONG>{0});
}

// Tools that set filters at once each get a row of their own: none is written over,
// so every filter programmed stays in a row that removes it.
TEST_F(IpFilterTest, RequestsAtOnceTakeRowsOfTheirOwn)
{
    size_t a = Up();
    constexpr int kTools = 3;
    std::vector<std::unique_ptr<g7::ToolHandle>> tools(kTools);
    for (auto& t : tools) ASSERT_EQ(g7::ToolHandle::Open(DeviceName(a), g7::Account::LocalSystem, &t), STATUS_SUCCESS);
    // STATUS_PENDING marks a result no thread has written, which the success check below would
    // catch.
    std::vector<NTSTATUS> results(kTools, STATUS_PENDING);
    // Kernel threads, which the test waits for through the kernel: a request that
    // sleeps for the firmware's answer needs machine time to move, which it does only
    // while every thread of the machine waits there.
    struct Tool {
        g7::ToolHandle* handle;
        int index;
        NTSTATUS* result;
    };
    std::vector<Tool> work;
    // The list is filled before any thread starts, because each thread gets a pointer to its
    // element and a later push_back could move them.
    for (int i = 0; i < kTools; i++) work.push_back({tools[i].get(), i, &results[i]});
    std::vector<PKTHREAD> threads;
    for (Tool& w : work) {
        threads.push_back(g7_test::StartSystemThread(
            [](PVOID context) {
                auto* t = static_cast<Tool*>(context);
                FilterRequest r = Subnet().Only(0);
                r.Bytes(16, {192, 168, 7, (uint8_t)(10 + t->index)});
                *t->result = t->handle->DeviceIoControl(G7NIC_IOCTL_IP_FILTER, r.b.data(), (ULONG)r.b.size(), nullptr, 0)
                                 .status;
                PsTerminateSystemThread(STATUS_SUCCESS);
            },
            &w));
    }
    // Results and slots are read after every thread has ended; the work list must also outlive
    // them.
    for (PKTHREAD t : threads) g7_test::JoinSystemThread(t);
    std::vector<ULONG> recorded;
    for (int i = 0; i < kTools; i++) {
        EXPECT_EQ(results[i], STATUS_SUCCESS) << i;
        EXPECT_NE(Slot(a, i).Ipv4FilterId, kUnused) << i;
        recorded.push_back(Slot(a, i).Ipv4FilterId);
    }
    // Which tool gets which row depends on scheduling, so the ids are sorted before the
    // comparison. Equality with the bitmap shows that no id is taken without a row and none is
    // recorded twice.
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, TakenIds(a));
    for (int i = 0; i < kTools; i++) ASSERT_EQ(Ioctl(a, G7NIC_IOCTL_IP_FILTER, Remove(i).b, 0).status, STATUS_SUCCESS);
    EXPECT_TRUE(TakenIds(a).empty());
    EXPECT_TRUE(sim(a).Filters().empty());
}

TEST_F(IpFilterTest, AFilterTheFirmwareNeverAnswersFailsInBoundedTimeAndKeepsItsId)
{
    size_t a = Up();
    sim(a).WithholdOffloadReplies(true);
    // Time here is the simulated machine's clock, so the bounds hold however fast the test itself
    // runs.
    const g7::Ticks start = machine().Now();
    EXPECT_EQ(Set(a, Subnet().Only(0)).status, STATUS_UNSUCCESSFUL);
    const g7::Ticks waited = machine().Now() - start;
    EXPECT_GE(waited, g7::Seconds(1));
    EXPECT_LT(waited, g7::Seconds(2));
    // The hardware may program it yet: the id is not given to another filter.
    EXPECT_EQ(TakenIds(a), std::vector<ULONG>{0});
    EXPECT_EQ(Slot(a, 0).Ipv4FilterId, kUnused);
    sim(a).WithholdOffloadReplies(false);
    // One reply was held back, for the single IPv4 filter. Once it is delivered, the filter
    // becomes valid although the request that asked for it has already failed.
    EXPECT_EQ(sim(a).ReleaseOffloadReplies(), 1u);
    machine().Drain();
    EXPECT_EQ(State(a, 0), (LONG)(FILTER_STATE_LOCKED | FILTER_STATE_VALID));
    ASSERT_EQ(Set(a, Subnet().Only(0)).status, STATUS_SUCCESS);
    // The new filter goes into slot 0, which the failed request left empty, but gets id 1 because
    // id 0 is still in use.
    EXPECT_EQ(Slot(a, 0).Ipv4FilterId, 1u);
}

TEST_F(IpFilterTest, ARemoveTheFirmwareDoesNotAnswerKeepsTheFilterInItsSlot)
{
    size_t a = Up();
    ASSERT_EQ(Set(a, Subnet()).status, STATUS_SUCCESS);
    // Replies are withheld after the set has succeeded, so it is the two deletes that go
    // unanswered.
    sim(a).WithholdOffloadReplies(true);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_IP_FILTER, Remove(0).b, 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Slot(a, 0).Ipv4FilterId, 0u);
    EXPECT_EQ(Slot(a, 0).Ipv6FilterId, 4u);
    // One id for IPv4 plus the block of four for IPv6.
    EXPECT_EQ(TakenIds(a).size(), 5u);
    sim(a).WithholdOffloadReplies(false);
    sim(a).ReleaseOffloadReplies();
    machine().Drain();
    // Once the deletes are answered, a second remove finds nothing left to delete.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_IP_FILTER, Remove(0).b, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Slot(a, 0).Ipv4FilterId, kUnused);
    EXPECT_TRUE(TakenIds(a).empty());
    EXPECT_TRUE(sim(a).Filters().empty());
}

TEST_F(IpFilterTest, FieldsTheFilterModeLacksAreRefusedWithNothingLeftBehind)
{
    struct Case {
        const char* what;
        ULONG mode;
        ULONG ingress;
        FilterRequest request;
        NTSTATUS status;
    };
    // Each case starts from the default mode and drops or adds one bit, so that a refusal can be
    // traced to that bit.
    const ULONG all = g7::DefaultBusChildConfig(g7::ChipGeneration::G9).adapter.filter_mode;
    const ULONG vnic = G7NIC_INGRESS_CONFIG_VNIC;
    const Case cases[] = {
        {"no ingress port in the mode", all & ~G7NIC_FILTER_MODE_INGRESS_PORT, 0, Subnet(), STATUS_UNSUCCESSFUL},
        {"a MAC index without its mode bit", all & ~G7NIC_FILTER_MODE_MAC_INDEX, 0,
         Subnet().U32(100, 3).U32(104, 0x1FF), STATUS_UNSUCCESSFUL},
        {"the +108 field without its mode bit", all & ~G7NIC_FILTER_MODE_E, 0, Subnet().U32(108, 2),
         STATUS_UNSUCCESSFUL},
        {"a function match outside VNIC mode", all | G7NIC_FILTER_MODE_C, 0, Subnet().U32(112, 1).U32(116, 1),
         STATUS_UNSUCCESSFUL},
        {"physical function 8", all | G7NIC_FILTER_MODE_C, vnic, Subnet().U32(112, 1).U32(116, 8),
         STATUS_UNSUCCESSFUL},
        {"a type of neither family", all, 0, Subnet().Only(2), STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The mode is fixed when the adapter starts, so every case brings up its own adapter and
        // drops it at the end.
        size_t a = Up(c.mode, c.ingress);
        const size_t macs = sim(a).MacEntries().size();
        EXPECT_EQ(Set(a, c.request).status, c.status);
        EXPECT_TRUE(TakenIds(a).empty());
        EXPECT_EQ(State(a, 0), 0);
        EXPECT_TRUE(sim(a).Filters().empty());
        // The refusal comes before anything is sent to the firmware, so there is no reply to wait
        // for and nothing to undo there.
        EXPECT_TRUE(sim(a).OffloadRequests().empty());
        EXPECT_EQ(sim(a).MacEntries().size(), macs);
        DropAdapters();
    }
}

TEST_F(IpFilterTest, InVnicModeTheFunctionMatchRidesTheOuterVlan)
{
    const ULONG mode = g7::DefaultBusChildConfig(g7::ChipGeneration::G9).adapter.filter_mode | G7NIC_FILTER_MODE_C;
    size_t a = Up(mode, G7NIC_INGRESS_CONFIG_VNIC);
    ASSERT_EQ(Set(a, Subnet().Only(0).U32(112, 1).U32(116, 3).Bytes(120, {0x45})).status, STATUS_SUCCESS);
    std::vector<g7::SimFilter> filters = sim(a).Filters();
    ASSERT_EQ(filters.size(), 1u);
    // The function number sits above bit 13 and the value from +120 in the low bits: 3 << 13 is
    // 0x6000, and with 0x45 it gives 0x6045. The mask 0xE07F covers three function bits and seven
    // low bits, which is why function 8 is refused in the test above.
    EXPECT_EQ(filters[0].value.g, (3u << 13) | 0x45);
    EXPECT_EQ(filters[0].mask.g, (7u << 13) | 0x7F);
    EXPECT_EQ(filters[0].value.c, 1u);
    EXPECT_EQ(filters[0].mask.c, 1u);
}

TEST_F(IpFilterTest, TheListsShowPrefixesAddressesAndHits)
{
    size_t a = Up();
    FilterRequest v6 = Subnet().Only(1).U32(12, 1).U32(80, 2);  // drop, ingress port 2
    // All 16 bytes are given here, which also replaces the IPv4 address that Subnet() wrote.
    v6.Bytes(16, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    v6.Bytes(48, {0x20, 0x01, 0x0d, 0xb8, 0, 7});
    ASSERT_EQ(Set(a, Subnet().Only(0).U32(12, 1)).status, STATUS_SUCCESS);  // drop
    ASSERT_EQ(Set(a, v6).status, STATUS_SUCCESS);
    // Three frames from the subnet, which the IPv4 filter drops and counts.
    ASSERT_EQ(Ioctl(a, G7NIC_IOCTL_PACKET_FILTER, Bytes(4, {{0, NDIS_PACKET_TYPE_DIRECTED}}), 4).status,
              STATUS_SUCCESS);
    g7::FrameFields f;
    // The frames must carry the adapter's own address to count as directed traffic.
    memcpy(f.dst_mac.data(), nic(a)->Common.LldPort.CurrentMacAddress, 6);
    f.src_ip = {10, 1, 2, 9};
    f.dst_ip = {192, 168, 7, 1};
    f.payload_length = 100;
    const std::vector<uint8_t> frame = g7::BuildFrame(f);
    for (int i = 0; i < 3; i++) sim(a).ReceiveFromPort(0, frame.data(), frame.size());
    machine().Drain();
    EXPECT_EQ(sim(a).ReceiveCounters().filter_drops, 3u);

    // Sub-code 0 asks for the list. The room is a four-byte count and eight rows of 200 bytes;
    // three rows are used, so 604 bytes come back.
    Answer list = Ioctl(a, G7NIC_IOCTL_IP_FILTER, FilterRequest(0).b, 4 + 200 * 8);
    ASSERT_EQ(list.status, STATUS_SUCCESS);
    EXPECT_EQ(list.bytes, 4u + 200 * 3);
    const std::string header = "Index  Type  ACTION  IPORT  EPORT  " + std::string("FIP") + std::string(41, ' ') +
                               "LIP" + std::string(41, ' ') + "MACIDX  Locked  Hits      \n";
    const std::vector<std::string> golden = {
        header,
        "0      IPV4  DROP    0      0      10.1.2.0   /24                              192.168.7.1/32"
        "                              0       1       3         \n",
        "1      IPV6  DROP    2      0      2001:db8:7::/64                             2001:db8::1 /64"
        "                             0       1       0         \n",
    };
    EXPECT_EQ(Rows(list), golden);
    EXPECT_TRUE(list.HeaderMark(0));

    // Entry 0 is the IPv4 filter.
    Answer table = Ioctl(a, G7NIC_IOCTL_FILTER_TABLE, {}, 4 + 200 * 4);
    ASSERT_EQ(table.status, STATUS_SUCCESS);
    const std::vector<std::string> rows = Rows(table);
    // The IPv6 filter gives one row, under its first id 4, although it holds four ids.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], "Ftid       Prot       FPORT      LPORT      Type       Que_Id     DMAC_Idx   Locked     "
                       "Hits      \n");
    EXPECT_EQ(rows[1], "0          0          0          0          IPv4       0          0          1          "
                       "3         \n");
    // Columns are 11 characters wide, so 55 characters cover the first five, up to the type.
    EXPECT_EQ(rows[2].substr(0, 55), "4          0          2          0          IPv6       ");

    // Only the header fits in one row's room.
    Answer small = Ioctl(a, G7NIC_IOCTL_FILTER_TABLE, {}, 204);
    // 204 bytes are the count and one row. The count tells how many rows were written, not how
    // many exist.
    EXPECT_EQ(small.U32(0), 1u);
    EXPECT_EQ(small.bytes, 204u);
}

TEST_F(IpFilterTest, TheConnectionIdSummaryCopiesTheTables)
{
    size_t a = Up();
    ASSERT_EQ(Set(a, Subnet().Only(0)).status, STATUS_SUCCESS);
    Answer r = Ioctl(a, G7NIC_IOCTL_GET_TID_INFO, {}, G7NIC_TID_INFO_SIZE);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.bytes, G7NIC_TID_INFO_SIZE);
    // The expected numbers come from the same default configuration that Up() starts the adapter
    // with, so a changed default does not break the test.
    const g7::SimAdapterConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9).adapter;
    std::vector<ULONG> words;
    for (ULONG i = 0; i < 15; i++) words.push_back(r.U32(4 * i));
    EXPECT_EQ(words, (std::vector<ULONG>{config.ntids, config.nstids, config.stid_base, config.natids, config.nftids,
                                         config.ftid_base, config.nsftids, 0, 0, config.nsftids, 0, 0, 0, 0, 0}));
    // The output length must match exactly; even one byte more is refused.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_GET_TID_INFO, {}, G7NIC_TID_INFO_SIZE + 1).status, STATUS_INVALID_PARAMETER);
}

}  // namespace
