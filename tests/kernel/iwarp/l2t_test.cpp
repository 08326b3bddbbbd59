// The L2T: destinations hash to home slots in the upper half of the table by Bob
// Jenkins' lookup2 mix of (address bytes, channel, VLAN), probe linearly, and match on
// all of address, channel and VLAN; on a simulated adapter an entry is written once per
// change under a fixed index and keeps its references, a full table, a failed
// allocation or a refused write leave nothing behind, and the text dump writes only
// whole lines that fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include <g7_formats.h>

#include "g7/faults.h"
#include "g7/machine.h"
#include "iwarp/route.h"
#include "l2t_fixture.h"
#include "rdma/skb.h"
#include "system_threads.h"

namespace {

using g7::InetAddress;
using namespace l2ttest;

const g7::MacAddress kMacA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
const g7::MacAddress kMacB = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};

// lookup2's mix, written from Bob Jenkins' public-domain description.
uint32_t ReferenceHash(const SOCKADDR_INET& d, uint32_t channel, uint32_t vlan)
{
    const uint8_t* b = d.si_family == AF_INET ? (const uint8_t*)&d.Ipv4.sin_addr : d.Ipv6.sin6_addr.u.Byte + 12;
    uint32_t a = (uint32_t)(int32_t)(int8_t)(b[0] ^ b[1] ^ b[2] ^ b[3]) + 0x9e3779b9u;
    uint32_t bb = channel + 0x9e3779b9u;
    uint32_t c = vlan;
    a -= bb; a -= c; a ^= (c >> 13);
    bb -= c; bb -= a; bb ^= (a << 8);
    c -= a; c -= bb; c ^= (bb >> 13);
    a -= bb; a -= c; a ^= (c >> 12);
    bb -= c; bb -= a; bb ^= (a << 16);
    c -= a; c -= bb; c ^= (bb >> 5);
    a -= bb; a -= c; a ^= (c >> 3);
    bb -= c; bb -= a; bb ^= (a << 10);
    c -= a; c -= bb; c ^= (bb >> 15);
    return c;
}

const SOCKADDR* Sa(const SOCKADDR_INET& a) { return (const SOCKADDR*)&a; }

// A VLAN id other than `vlan` whose key shares the home slot of (destination, channel,
// vlan): the search from it passes that key's slot.
USHORT CollidingVlan(l2t_table* t, const SOCKADDR_INET& d, ULONG channel, USHORT vlan)
{
    const ULONG home = l2t_home_slot(t, Sa(d), channel, vlan);
    for (USHORT v = 1; v < 4095; v++)
        if (v != vlan && l2t_home_slot(t, Sa(d), channel, v) == home) return v;
    ADD_FAILURE() << "no VLAN shares the home slot";
    return vlan;
}

// --- The hash alone, on tables of its own.

class L2tHashTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    l2t_table* table_ = nullptr;

    void SetUp() override
    {
        table_ = xriw_l2t_init(8);
        ASSERT_NE(table_, nullptr);
    }
    void TearDown() override
    {
        l2t_free_table(table_);
        EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("l2t_")), 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("pfx_")), 0u);
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
    // An entry the table frees with itself; its index is none of the table's.
    l2t_entry* Entry()
    {
        auto* e = (l2t_entry*)rdma_zalloc(sizeof(l2t_entry), RDMA_TAG("l2t_"));
        e->hw_index = 0xFFFF;
        return e;
    }
    int Insert(const SOCKADDR_INET& d, ULONG channel, USHORT vlan, l2t_entry* e)
    {
        KIRQL irql;
        KeAcquireSpinLock(&table_->lock, &irql);
        int rc = l2t_hash_insert(table_, Sa(d), channel, e, vlan);
        KeReleaseSpinLock(&table_->lock, irql);
        if (rc != 0) ExFreePool(e);
        return rc;
    }
    l2t_entry* Lookup(const SOCKADDR_INET& d, ULONG channel, USHORT vlan)
    {
        KIRQL irql;
        KeAcquireSpinLock(&table_->lock, &irql);
        l2t_entry* e = l2t_hash_lookup(table_, Sa(d), channel, vlan);
        KeReleaseSpinLock(&table_->lock, irql);
        return e;
    }
};

TEST_F(L2tHashTest, HomeSlotsAreLookup2InTheUpperHalf)
{
    l2t_table* big = xriw_l2t_init(4096);
    ASSERT_NE(big, nullptr);
    const char* addresses[] = {"192.168.1.20", "10.0.0.1", "198.51.100.250", "255.255.255.255",
                               "2001:db8::20", "fe80::1:2:3:4", "2001:db8::ff:fe80:8081"};
    for (const char* text : addresses) {
        const SOCKADDR_INET d = InetAddress(text);
        for (ULONG channel : {0u, 1u, 3u})
            for (USHORT vlan : {(USHORT)0, (USHORT)7, (USHORT)4095}) {
                SCOPED_TRACE(std::string(text) + " ch " + std::to_string(channel) + " vlan " + std::to_string(vlan));
                const uint32_t h = ReferenceHash(d, channel, vlan);
                EXPECT_EQ(l2t_home_slot(table_, Sa(d), channel, vlan), 4 + h % 4);
                EXPECT_EQ(l2t_home_slot(big, Sa(d), channel, vlan), 2048 + h % 2048);
            }
    }
    l2t_free_table(big);
    // A table without an upper half holds nothing.
    for (ULONG size : {0u, 1u}) {
        l2t_table* none = xriw_l2t_init(size);
        ASSERT_NE(none, nullptr);
        const SOCKADDR_INET d = InetAddress("10.0.0.1");
        l2t_entry e{};
        EXPECT_EQ(l2t_hash_insert(none, Sa(d), 0, &e, 4095), 12);
        EXPECT_EQ(l2t_hash_lookup(none, Sa(d), 0, 4095), nullptr);
        EXPECT_EQ(l2t_hash_del(none, 0, Sa(d), 4095), 1);
        l2t_free_table(none);
    }
}

TEST_F(L2tHashTest, TheKeyIsAddressChannelAndVlan)
{
    // Two addresses whose bytes XOR alike share a home slot; each finds its own entry.
    const SOCKADDR_INET a = InetAddress("10.0.0.1");
    const SOCKADDR_INET b = InetAddress("10.0.1.0");
    ASSERT_EQ(l2t_home_slot(table_, Sa(a), 0, 4095), l2t_home_slot(table_, Sa(b), 0, 4095));
    l2t_entry* ea = Entry();
    l2t_entry* eb = Entry();
    ASSERT_EQ(Insert(a, 0, 4095, ea), 0);
    ASSERT_EQ(Insert(b, 0, 4095, eb), 0);
    EXPECT_EQ(Lookup(a, 0, 4095), ea);
    EXPECT_EQ(Lookup(b, 0, 4095), eb);

    // The same address on another VLAN (searched from the same home slot) or another
    // channel is another key, not the entry already there.
    const USHORT vlan = CollidingVlan(table_, a, 0, 4095);
    EXPECT_EQ(Lookup(a, 0, vlan), nullptr);
    EXPECT_EQ(Lookup(a, 1, 4095), nullptr);
    l2t_entry* ev = Entry();
    l2t_entry* ec = Entry();
    ASSERT_EQ(Insert(a, 0, vlan, ev), 0);
    ASSERT_EQ(Insert(a, 1, 4095, ec), 0);
    EXPECT_EQ(Lookup(a, 0, vlan), ev);
    EXPECT_EQ(Lookup(a, 1, 4095), ec);
    EXPECT_EQ(Lookup(a, 0, 4095), ea);
    EXPECT_EQ(Insert(a, 0, vlan, Entry()), 17);

    // An IPv6 address whose last four bytes are those of the IPv4 one is not it.
    EXPECT_EQ(Lookup(InetAddress("::10.0.0.1"), 0, 4095), nullptr);

    // Deleting frees the slot of that key only.
    KIRQL irql;
    KeAcquireSpinLock(&table_->lock, &irql);
    EXPECT_EQ(l2t_hash_del(table_, 0, Sa(a), vlan), 0);
    EXPECT_EQ(l2t_hash_del(table_, 0, Sa(a), vlan), 1);
    KeReleaseSpinLock(&table_->lock, irql);
    ExFreePool(ev);
    EXPECT_EQ(Lookup(a, 0, vlan), nullptr);
    EXPECT_EQ(Lookup(a, 0, 4095), ea);
    EXPECT_EQ(Lookup(a, 1, 4095), ec);

    // Deleting the first key of a run leaves the one searched past it found (an emptied
    // slot in the run would end that search, and the entry would stay for good).
    KeAcquireSpinLock(&table_->lock, &irql);
    EXPECT_EQ(l2t_hash_del(table_, 0, Sa(a), 4095), 0);
    KeReleaseSpinLock(&table_->lock, irql);
    ExFreePool(ea);
    EXPECT_EQ(Lookup(a, 0, 4095), nullptr);
    EXPECT_EQ(Lookup(b, 0, 4095), eb);
}

TEST_F(L2tHashTest, AFullTableRefusesAndEverySearchEnds)
{
    for (int i = 0; i < 8; i++) {
        const SOCKADDR_INET d = InetAddress(("192.168.7." + std::to_string(i + 1)).c_str());
        ASSERT_EQ(Insert(d, 0, 4095, Entry()), 0) << i;
    }
    const SOCKADDR_INET absent = InetAddress("192.168.7.99");
    EXPECT_EQ(Lookup(absent, 0, 4095), nullptr);
    EXPECT_EQ(Insert(absent, 0, 4095, Entry()), 12);
    EXPECT_EQ(Lookup(InetAddress("192.168.7.8"), 0, 4095)->hw_index, 0xFFFF);
}

// --- On the adapter.

using L2tTest = L2tAdapterTest;

Bytes ExpectedWrite(ULONG channel, USHORT index, USHORT vlan_word, const g7::MacAddress& mac)
{
    Bytes b(32, 0);
    G7PutBe32(b.data(), 0x05000010);
    G7PutBe32(b.data() + 4, 2);
    b[16] = 0x12;
    b[20] = (uint8_t)channel;
    G7PutBe16(b.data() + 22, index);
    G7PutBe16(b.data() + 24, vlan_word);
    std::copy(mac.begin(), mac.end(), b.begin() + 26);
    return b;
}

TEST_F(L2tTest, ADestinationTwiceIsOneWriteAndTwoReferences)
{
    const SOCKADDR_INET d = InetAddress("192.168.1.20");
    l2t_entry* e = Add(d, kMacA, 9000);
    ASSERT_NE(e, nullptr);
    std::vector<Bytes> w = Writes();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], ExpectedWrite(channel(), e->hw_index, 0x0FFF, kMacA));
    std::optional<g7::SimL2tEntry> at = sim(a_).L2tEntry(e->hw_index);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->mac, kMacA);
    EXPECT_EQ(at->vlan, 4095u);
    EXPECT_EQ(at->priority, 0u);

    EXPECT_EQ(Add(d, kMacA, 1400), e);
    EXPECT_TRUE(Writes().empty()) << "the adapter already holds it";
    EXPECT_EQ(e->refcount, 2u);
    EXPECT_EQ(e->mtu, 1400u) << "the latest MTU is kept";
    EXPECT_EQ(e->vlan, L2T_NO_VLAN);
    EXPECT_EQ(e->channel, channel());
    EXPECT_EQ(memcmp(&e->destination, &d, sizeof(d)), 0) << "family and address, nothing else";

    EXPECT_EQ(xriw_l2t_find_ref(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN), e);
    EXPECT_EQ(xriw_l2t_ref(rdev(), e), e);
    EXPECT_EQ(e->refcount, 4u);
    for (int i = 0; i < 4; i++) xriw_l2t_unref(rdev(), e);
    EXPECT_EQ(e->refcount, 0u);
    xriw_l2t_unref(rdev(), e);
    EXPECT_EQ(e->refcount, 0u) << "no underflow";
    // Unused, it stays for the next connection to the destination.
    EXPECT_EQ(Add(d, kMacA), e);
    EXPECT_EQ(e->refcount, 1u);
    EXPECT_TRUE(Writes().empty());
}

TEST_F(L2tTest, AChangedMacOrPriorityIsRewrittenAtTheSameIndex)
{
    nic(a_)->Config.QOSEnable = 1;
    nic(a_)->Config.VlanID = 7;
    nic(a_)->dcb_data.iwarp_priority = 2;
    const SOCKADDR_INET d = InetAddress("2001:db8::20");
    l2t_entry* e = Add(d, kMacA);
    ASSERT_NE(e, nullptr);
    const USHORT index = e->hw_index;
    EXPECT_EQ(Writes(), std::vector<Bytes>{ExpectedWrite(channel(), index, 2 << 13 | 7, kMacA)});

    EXPECT_EQ(Add(d, kMacB), e);
    EXPECT_EQ(Writes(), std::vector<Bytes>{ExpectedWrite(channel(), index, 2 << 13 | 7, kMacB)});
    nic(a_)->dcb_data.iwarp_priority = 5;
    EXPECT_EQ(Add(d, kMacB), e);
    EXPECT_EQ(Writes(), std::vector<Bytes>{ExpectedWrite(channel(), index, 5 << 13 | 7, kMacB)});
    EXPECT_EQ(e->refcount, 3u);
    EXPECT_EQ(sim(a_).L2tEntry(index)->mac, kMacB);
    EXPECT_EQ(sim(a_).L2tEntry(index)->priority, 5u);
    EXPECT_EQ(sim(a_).L2tEntry(index)->vlan, 7u);
}

TEST_F(L2tTest, AnotherVlanIsAnotherEntry)
{
    const SOCKADDR_INET d = InetAddress("192.168.1.20");
    l2t_entry* untagged = Add(d, kMacA);
    ASSERT_NE(untagged, nullptr);
    // A VLAN whose search starts where the untagged entry's does: it passes that entry.
    const USHORT vlan = CollidingVlan(table(), d, channel(), L2T_NO_VLAN);
    nic(a_)->Config.VlanID = vlan;
    l2t_entry* tagged = Add(d, kMacB);
    ASSERT_NE(tagged, nullptr);
    EXPECT_NE(tagged, untagged);
    EXPECT_NE(tagged->hw_index, untagged->hw_index);
    EXPECT_EQ(Writes().size(), 2u);
    // The connections of the first keep their next hop.
    EXPECT_EQ(untagged->refcount, 1u);
    EXPECT_EQ(untagged->vlan, L2T_NO_VLAN);
    EXPECT_EQ(memcmp(untagged->mac, kMacA.data(), 6), 0);
    EXPECT_EQ(sim(a_).L2tEntry(untagged->hw_index)->mac, kMacA);
    EXPECT_EQ(sim(a_).L2tEntry(untagged->hw_index)->vlan, 4095u);
    EXPECT_EQ(sim(a_).L2tEntry(tagged->hw_index)->mac, kMacB);
    EXPECT_EQ(sim(a_).L2tEntry(tagged->hw_index)->vlan, vlan);
    EXPECT_EQ(xriw_l2t_find_ref(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN), untagged);
    EXPECT_EQ(xriw_l2t_find_ref(rdev(), table(), Sa(d), channel(), vlan), tagged);
    EXPECT_EQ(xriw_l2t_find_ref(rdev(), table(), Sa(d), channel() + 1, vlan), nullptr);
}

// The entries the physical function adds for a virtual function are that function's
// own: the host's entry and another function's of the same destination, channel and VLAN
// keep their next hop, each at its own index, and each finds only its own. A refused
// write of a function's new entry takes only that entry away.
TEST_F(L2tTest, AVirtualFunctionsEntriesAreItsOwn)
{
    const SOCKADDR_INET d = InetAddress("192.168.1.20");
    auto addForVf = [&](const g7::MacAddress& mac, USHORT vf) {
        return xriw_l2t_add_for_vf(rdev(), nic(a_), Sa(d), mac.data(), 1500, 0xFFFFFFFF, vf, kL2tSize);
    };
    l2t_entry* host = Add(d, kMacA);
    ASSERT_NE(host, nullptr);
    l2t_entry* first = addForVf(kMacB, 0);
    ASSERT_NE(first, nullptr);
    l2t_entry* second = addForVf(kMacA, 1);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, host);
    EXPECT_NE(second, first);
    EXPECT_NE(second, host);
    EXPECT_EQ(Writes().size(), 3u);
    EXPECT_EQ(sim(a_).L2tEntry(host->hw_index)->mac, kMacA);
    EXPECT_EQ(sim(a_).L2tEntry(first->hw_index)->mac, kMacB);
    EXPECT_EQ(addForVf(kMacB, 0), first);
    EXPECT_EQ(first->refcount, 2u);
    EXPECT_EQ(host->refcount, 1u);

    EXPECT_EQ(xriw_l2t_find_ref(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN), host);
    EXPECT_EQ(xriw_l2t_find_ref_for_vf(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN, 1), second);
    EXPECT_EQ(xriw_l2t_find_ref_for_vf(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN, 2), nullptr);
    const SOCKADDR_INET hostOnly = InetAddress("192.168.1.21");
    ASSERT_NE(Add(hostOnly, kMacA), nullptr);
    EXPECT_EQ(xriw_l2t_find_ref_for_vf(rdev(), table(), Sa(hostOnly), channel(), L2T_NO_VLAN, 0), nullptr);

    RefuseSends();
    EXPECT_EQ(xriw_l2t_add_for_vf(rdev(), nic(a_), Sa(d), kMacB.data(), 1500, 0xFFFFFFFF, 2, kL2tSize), nullptr);
    AcceptSends();
    EXPECT_EQ(xriw_l2t_find_ref_for_vf(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN, 2), nullptr);
    EXPECT_EQ(xriw_l2t_find_ref(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN), host);
    EXPECT_EQ(xriw_l2t_find_ref_for_vf(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN, 0), first);
    Writes();
}

// A virtual function keeps at most its limit of entries, used or not: past it, a new
// destination takes the place (and the index) of one of its unused entries, and is
// refused while all are in use. The entry that leaves may sit in front of the host's in
// the same probe run: the host's must still be found afterwards, or its index would be
// lost to a second entry of the same destination.
TEST_F(L2tTest, AFunctionPastItsLimitReusesItsUnusedEntryAndTheHostsStayFound)
{
    // Two addresses whose bytes XOR alike share a home slot.
    const SOCKADDR_INET mine = InetAddress("10.0.0.1");
    const SOCKADDR_INET hosts = InetAddress("10.0.1.0");
    const SOCKADDR_INET next = InetAddress("192.168.1.77");
    ASSERT_EQ(l2t_home_slot(table(), Sa(mine), channel(), L2T_NO_VLAN),
              l2t_home_slot(table(), Sa(hosts), channel(), L2T_NO_VLAN));
    auto addForVf = [&](const SOCKADDR_INET& d) {
        return xriw_l2t_add_for_vf(rdev(), nic(a_), Sa(d), kMacB.data(), 1500, 0xFFFFFFFF, 0, 1);
    };
    l2t_entry* first = addForVf(mine);
    ASSERT_NE(first, nullptr);
    l2t_entry* host = Add(hosts, kMacA);
    ASSERT_NE(host, nullptr);
    // In use, the function's one entry leaves no room for another destination.
    EXPECT_EQ(addForVf(next), nullptr);
    EXPECT_EQ(xriw_l2t_find_ref_for_vf(rdev(), table(), Sa(next), channel(), L2T_NO_VLAN, 0), nullptr);
    // Unused, it makes room: it leaves the table, its index free again.
    xriw_l2t_unref(rdev(), first);
    l2t_entry* second = addForVf(next);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(xriw_l2t_find_ref_for_vf(rdev(), table(), Sa(mine), channel(), L2T_NO_VLAN, 0), nullptr);
    EXPECT_EQ(xriw_l2t_find_ref(rdev(), table(), Sa(hosts), channel(), L2T_NO_VLAN), host);
    EXPECT_EQ(Add(hosts, kMacA), host) << "the host's entry was lost behind the emptied slot";
    // The host takes every other index, the one given back among them.
    std::vector<USHORT> indexes{host->hw_index, second->hw_index};
    for (ULONG i = 0; i < kL2tSize; i++) {
        l2t_entry* e = Add(InetAddress(("192.168.2." + std::to_string(i + 1)).c_str()), kMacA);
        if (e == nullptr) break;
        indexes.push_back(e->hw_index);
    }
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<USHORT>{0, 1, 2, 3, 4, 5, 6, 7}));
    Writes();
}

TEST_F(L2tTest, AFullTableAnswersNullAndWritesNothing)
{
    std::vector<USHORT> indexes;
    for (ULONG i = 0; i < kL2tSize; i++) {
        l2t_entry* e = Add(InetAddress(("192.168.1." + std::to_string(100 + i)).c_str()), kMacA);
        ASSERT_NE(e, nullptr) << i;
        indexes.push_back(e->hw_index);
    }
    std::sort(indexes.begin(), indexes.end());
    EXPECT_EQ(indexes, (std::vector<USHORT>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(Writes().size(), kL2tSize);
    EXPECT_EQ(Add(InetAddress("192.168.1.99"), kMacA), nullptr);
    EXPECT_TRUE(Writes().empty());
    EXPECT_NE(Add(InetAddress("192.168.1.100"), kMacA), nullptr) << "a known destination still has its entry";
}

TEST_F(L2tTest, AFailedAllocationLeavesNothing)
{
    const SOCKADDR_INET d = InetAddress("192.168.1.20");
    for (const char* point : {"pool:l2t2", "pool:l2t_", "pool:pfx_"}) {
        SCOPED_TRACE(point);
        g7::InjectFault(machine(), point);
        EXPECT_EQ(Add(d, kMacA), nullptr);
        g7::ClearFaults(machine());
        EXPECT_EQ(xriw_l2t_find_ref(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN), nullptr);
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("l2t2")), 0u);
    }
    EXPECT_TRUE(Writes().empty());
    // No index was lost on the way.
    for (ULONG i = 0; i < kL2tSize; i++)
        EXPECT_NE(Add(InetAddress(("192.168.1." + std::to_string(100 + i)).c_str()), kMacA), nullptr) << i;
}

l2t_entry* g_other_holder = nullptr;
l2t_table* g_other_table = nullptr;
SOCKADDR_INET g_other_destination{};
ULONG g_other_channel = 0;
void AnotherCallerFindsIt()
{
    g_other_holder = xriw_l2t_find_ref(nullptr, g_other_table, Sa(g_other_destination), g_other_channel, L2T_NO_VLAN);
}

TEST_F(L2tTest, ARefusedWriteUndoesTheAdd)
{
    const SOCKADDR_INET d = InetAddress("192.168.1.20");
    RefuseSends();
    EXPECT_EQ(Add(d, kMacA), nullptr);
    EXPECT_EQ(g_refusals, 1);
    EXPECT_EQ(xriw_l2t_find_ref(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN), nullptr) << "the new entry is gone";

    AcceptSends();
    l2t_entry* e = Add(d, kMacA);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(Writes().size(), 1u);
    RefuseSends();
    EXPECT_EQ(Add(d, kMacB), nullptr);
    EXPECT_EQ(memcmp(e->mac, kMacA.data(), 6), 0) << "the old MAC is back";
    EXPECT_EQ(e->refcount, 1u) << "the reference taken is dropped";
    AcceptSends();
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(sim(a_).L2tEntry(e->hw_index)->mac, kMacA);

    // A caller that finds a new entry while its write is being refused keeps it.
    const SOCKADDR_INET other = InetAddress("192.168.1.21");
    g_other_table = table();
    g_other_destination = other;
    g_other_channel = channel();
    g_other_holder = nullptr;
    g_before_refusal = AnotherCallerFindsIt;
    RefuseSends();
    EXPECT_EQ(Add(other, kMacB), nullptr);
    AcceptSends();
    ASSERT_NE(g_other_holder, nullptr);
    EXPECT_EQ(g_other_holder->refcount, 1u);
    EXPECT_EQ(xriw_l2t_find_ref(rdev(), table(), Sa(other), channel(), L2T_NO_VLAN), g_other_holder);
}

// A caller that finds an entry whose write its maker has not handed to the adapter yet
// sends that write itself before it returns: the connection request it sends next must
// not reach the adapter ahead of the entry it names.
TEST_F(L2tTest, ACallerThatFindsAnEntryWhoseWriteIsNotSentYetSendsItFirst)
{
    const SOCKADDR_INET d = InetAddress("192.168.1.30");
    l2t_entry* found = nullptr;
    size_t written_when_found = 0;
    HoldBackNextSend([&] {
        found = Add(d, kMacA);
        written_when_found = Writes().size();
    });
    l2t_entry* made = Add(d, kMacA);
    AcceptSends();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(found, made);
    EXPECT_EQ(written_when_found, 1u) << "the finder returned before any write of the entry reached the adapter";
    const std::vector<Bytes> later = Writes();
    ASSERT_EQ(later.size(), 1u) << "the maker's own write";
    EXPECT_EQ(later[0], ExpectedWrite(channel(), made->hw_index, 0x0FFF, kMacA));
    EXPECT_EQ(made->refcount, 2u);
    EXPECT_EQ(made->writes_unsent, 0u);
    // Once it is sent, finding it sends nothing.
    EXPECT_EQ(Add(d, kMacA), made);
    EXPECT_TRUE(Writes().empty());
}

// One of several callers that add, find, reference and drop the same destinations, and
// dump the table, at once.
struct Contender {
    NicCtx* adapter;
    xriw_rdev* rdev;
    l2t_table* table;
    ULONG channel;
    int failures;
};
void Contend(PVOID context)
{
    auto* c = static_cast<Contender*>(context);
    char text[1024];
    for (int round = 0; round < 100; round++) {
        for (int i = 0; i < 4; i++) {
            const SOCKADDR_INET d = InetAddress(("192.168.1." + std::to_string(50 + i)).c_str());
            l2t_entry* e = xriw_l2t_add(c->rdev, c->adapter, Sa(d), kMacA.data(), 1500, 0xFFFFFFFF);
            l2t_entry* f = xriw_l2t_find_ref(c->rdev, c->table, Sa(d), c->channel, L2T_NO_VLAN);
            if (e == nullptr || f != e) {
                c->failures++;
                continue;
            }
            xriw_l2t_ref(c->rdev, e);
            for (int drop = 0; drop < 3; drop++) xriw_l2t_unref(c->rdev, e);
        }
        if (round % 10 == 0) (void)xriw_l2t_dump_table(c->adapter, text, sizeof(text));
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

TEST_F(L2tTest, CallersAtOnceShareEntriesAndCounts)
{
    Contender contenders[4];
    PKTHREAD threads[4];
    for (int t = 0; t < 4; t++) {
        contenders[t] = {nic(a_), rdev(), table(), channel(), 0};
        threads[t] = g7_test::StartSystemThread(Contend, &contenders[t]);
    }
    for (PKTHREAD thread : threads) g7_test::JoinSystemThread(thread);
    for (const Contender& c : contenders) EXPECT_EQ(c.failures, 0);
    // One write per destination, and another from each caller that found the entry while
    // its maker's write was still on its way.
    const std::vector<Bytes> writes = Writes();
    EXPECT_GE(writes.size(), 4u);
    for (int i = 0; i < 4; i++) {
        const SOCKADDR_INET d = InetAddress(("192.168.1." + std::to_string(50 + i)).c_str());
        l2t_entry* e = xriw_l2t_find_ref(rdev(), table(), Sa(d), channel(), L2T_NO_VLAN);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->refcount, 1u) << "every reference taken was dropped";
    }
}

std::string Line(const l2t_entry* e)
{
    char address[XRIW_ADDR_TEXT_SIZE];
    char mac[XRIW_MAC_TEXT_SIZE];
    char line[256];
    snprintf(line, sizeof(line), "%-5u %-10u %-5u %-40s %-18s %-5u %-6u\n", (unsigned)e->hw_index,
             (unsigned)e->refcount, (unsigned)e->mtu, xriw_print_addr((const SOCKADDR*)&e->destination, address, sizeof(address)),
             xriw_print_mac(e->mac, mac, sizeof(mac)), (unsigned)e->channel, e->vlan == 4095 ? 0u : (unsigned)e->vlan);
    return line;
}

TEST_F(L2tTest, TheDumpWritesWholeLinesWhileRoomRemains)
{
    char header[160];
    snprintf(header, sizeof(header), "%-5s %-10s %-5s %-40s %-18s %-5s %-6s\n", "IDX", "REF_COUNT", "MTU", "DEST_ADDR",
             "DEST_MAC", "PORT", "VLAN");
    const std::string head = header;
    EXPECT_EQ(Dump(4096), head) << "no entries yet";

    l2t_entry* e1 = Add(InetAddress("192.168.1.20"), kMacA, 9000);
    l2t_entry* e2 = Add(InetAddress("2001:db8::ff:fe80:8081"), kMacB, 1500);
    nic(a_)->Config.VlanID = 100;
    l2t_entry* e3 = Add(InetAddress("198.51.100.7"), kMacB, 1400);
    ASSERT_TRUE(e1 && e2 && e3);
    xriw_l2t_ref(rdev(), e2);

    const std::string all = Dump(4096);
    ASSERT_EQ(all.substr(0, head.size()), head);
    EXPECT_EQ(all.size(), head.size() + Line(e1).size() + Line(e2).size() + Line(e3).size());
    for (l2t_entry* e : {e1, e2, e3}) EXPECT_NE(all.find(Line(e)), std::string::npos) << Line(e);
    EXPECT_NE(all.find("2001:0db8:0000:0000:0000:00ff:fe80:8081"), std::string::npos);
    EXPECT_NE(all.find("00:11:22:33:44:02"), std::string::npos);

    // 300 bytes: after the header and one line fewer than 128 are left.
    const std::string some = Dump(300);
    ASSERT_EQ(std::count(some.begin(), some.end(), '\n'), 2) << some;
    EXPECT_EQ(some.substr(0, head.size()), head);
    const std::string first = some.substr(head.size());
    EXPECT_TRUE(first == Line(e1) || first == Line(e2) || first == Line(e3)) << first;
    EXPECT_EQ(all.substr(0, some.size()), some) << "in slot order, as the whole dump";

    EXPECT_EQ(Dump(1), "") << "one byte holds nothing";
    EXPECT_EQ(Dump((ULONG)head.size()), "") << "a header cut short is not written";
    EXPECT_EQ(Dump((ULONG)head.size() + 1), head);
    EXPECT_EQ(Dump((ULONG)head.size() + 127), head);
    EXPECT_EQ(Dump(0), "");
    EXPECT_EQ(xriw_l2t_dump_table(nic(a_), nullptr, 100), 0u);
}

TEST_F(L2tTest, AReadReplyIsTraced)
{
    auto Reply = [&](std::initializer_list<uint8_t> bytes) {
        skb* buf = nic(a_)->IwarpModeOps->alloc_skb(NULL, 64, RDMA_TAG("rpl2"));
        EXPECT_NE(buf, nullptr);
        std::copy(bytes.begin(), bytes.end(), skb_put(buf, (ULONG)bytes.size()));
        return buf;
    };
    g7::ClearTrace(machine());
    xriw_l2t_dump(dev(), Reply({0x34, 0x00, 0x04, 0x05, 0x01, 0x30, 0x00, 0x64, 0x00, 0x02, 0x00, 0x07, 0x43,
                                0x0a, 0x0b, 0x0c}));
    EXPECT_EQ(g7::TraceCount(machine(), "L2T[5]\n"), 1u) << "the index is the id's low 10 bits";
    EXPECT_EQ(g7::TraceCount(machine(), "   status  1\n"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "   iff     3\n"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "   vlan    100\n"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "   info    2\n"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "   ethaddr 00:07:43:0A:0B:0C\n"), 1u);
    xriw_l2t_dump(dev(), Reply({0x34, 0x00, 0x04, 0x05, 0x01}));
    EXPECT_EQ(g7::TraceCount(machine(), "L2T_READ_RPL of 5 bytes dropped"), 1u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("rpl2")), 0u);
}

}  // namespace
