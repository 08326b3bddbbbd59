// Connection id tables: the server, server-filter and filter ids against a plain
// reference model of the ranges, the active-open ids the bus hands out, the owners and
// their look-ups at the edges of each range, and the bitmap helpers.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "g7/bus.h"
#include "g7/machine.h"
#include "iwarp/device.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"

namespace {

// Tables over test memory: S server tids from `base`, SF server-filter tids after them,
// N connection tids, A active-open tids, F filter ids.
struct Tables {
    tid_tables t{};
    std::vector<PVOID> tids, stids, atids;
    std::vector<ULONG> stid_bitmap, ftid_bitmap;

    Tables(ULONG n, ULONG s, ULONG sf, LONG base, ULONG a, ULONG f)
        : tids(n), stids(s + sf), atids(a), stid_bitmap((s + sf + 31) / 32 + 1), ftid_bitmap((f + 31) / 32 + 1)
    {
        t.tid_tab = tids.data();
        t.ntids = n;
        t.stid_tab = stids.data();
        t.stid_bmap = stid_bitmap.data();
        t.nstids = s;
        t.stid_base = base;
        t.nsftids = sf;
        t.atid_tab = atids.data();
        t.natids = a;
        t.ftid_bmap = ftid_bitmap.data();
        t.nftids = f;
        KeInitializeSpinLock(&t.atid_lock);
        KeInitializeSpinLock(&t.stid_lock);
        KeInitializeSpinLock(&t.ftid_lock);
    }
    bool Bit(const std::vector<ULONG>& bitmap, ULONG i) const { return (bitmap[i / 32] >> (i % 32) & 1) != 0; }
};

// The reference: ids as booleans, each kind searched as the allocators are specified.
struct Model {
    std::vector<bool> servers;  // S + SF positions
    std::vector<bool> filters;  // F ids
    ULONG s, sf;
    LONG stids_in_use = 0, sftids_in_use = 0;

    Model(ULONG s_, ULONG sf_, ULONG f) : servers(s_ + sf_), filters(f), s(s_), sf(sf_) {}

    static LONG Find(std::vector<bool>& bits, ULONG from, ULONG to, ULONG size)
    {
        for (ULONG p = (from + size - 1) / size * size; p + size <= to; p += size) {
            bool free = true;
            for (ULONG i = 0; i < size; i++) free = free && !bits[p + i];
            if (!free) continue;
            for (ULONG i = 0; i < size; i++) bits[p + i] = true;
            return (LONG)p;
        }
        return -1;
    }
    LONG Stid(bool ipv4)
    {
        LONG p = Find(servers, 0, s, ipv4 ? 1 : 2);
        if (p >= 0) stids_in_use += ipv4 ? 1 : 2;
        return p;
    }
    LONG Sftid(bool ipv4)
    {
        LONG p = Find(servers, s, s + sf, ipv4 ? 1 : 4);
        if (p >= 0) sftids_in_use++;
        return p;
    }
    void FreeServer(ULONG p, bool ipv4)
    {
        const bool filter = p >= s;
        const ULONG size = ipv4 ? 1 : filter ? 4 : 2;
        for (ULONG i = 0; i < size; i++) servers[p + i] = false;
        if (filter) sftids_in_use--;
        else stids_in_use -= (LONG)size;
    }
    LONG Ftid(bool ipv4) { return Find(filters, 0, (ULONG)filters.size(), ipv4 ? 1 : 4); }
    void FreeFtid(ULONG p, bool ipv4)
    {
        for (ULONG i = 0; i < (ipv4 ? 1u : 4u); i++) filters[p + i] = false;
    }
};

class TidTableTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

TEST_F(TidTableTest, ServerAndFilterIdsFollowTheReferenceThroughRandomTakesAndFrees)
{
    constexpr ULONG kS = 24, kSf = 12, kF = 40;
    constexpr LONG kBase = 4096;
    Tables tables(64, kS, kSf, kBase, 8, kF);
    tid_tables* t = &tables.t;
    Model model(kS, kSf, kF);
    struct Held {
        enum Kind { Stid, Sftid, Ftid } kind;
        bool ipv4;
        LONG id;
    };
    std::vector<Held> held;
    std::mt19937 rng(2024);
    int owner = 0;
    for (int step = 0; step < 20000; step++) {
        const bool ipv4 = rng() % 2 == 0;
        const int family = ipv4 ? TID_FAMILY_IPV4 : TID_FAMILY_IPV6;
        if (!held.empty() && rng() % 5 < 2) {
            const size_t i = rng() % held.size();
            const Held h = held[i];
            held.erase(held.begin() + (long)i);
            if (h.kind == Held::Ftid) {
                G7Nic_FreeFtid(t, h.id, h.ipv4 ? TID_FAMILY_IPV4 : TID_FAMILY_IPV6);
                model.FreeFtid((ULONG)h.id, h.ipv4);
            } else {
                EXPECT_EQ(G7Iwarp_LookupStid(t, (ULONG)h.id), &owner);
                G7Iwarp_FreeStid(nullptr, t, h.id, h.ipv4 ? TID_FAMILY_IPV4 : TID_FAMILY_IPV6);
                model.FreeServer((ULONG)(h.id - kBase), h.ipv4);
                EXPECT_EQ(G7Iwarp_LookupStid(t, (ULONG)h.id), nullptr);
            }
        } else {
            const int kind = (int)(rng() % 3);
            LONG got, expected;
            if (kind == 0) {
                got = G7Iwarp_AllocStid(nullptr, t, family, &owner);
                expected = model.Stid(ipv4);
            } else if (kind == 1) {
                got = G7Iwarp_AllocSftid(nullptr, t, family, &owner);
                expected = model.Sftid(ipv4);
            } else {
                got = G7Nic_AllocFtid(t, (ULONG)family);
                expected = model.Ftid(ipv4);
            }
            if (kind != 2 && expected >= 0) expected += kBase;
            ASSERT_EQ(got, expected) << "step " << step << " kind " << kind << (ipv4 ? " IPv4" : " IPv6");
            if (got >= 0) held.push_back({(Held::Kind)kind, ipv4, got});
        }
        ASSERT_EQ(t->stids_in_use, model.stids_in_use) << "step " << step;
        ASSERT_EQ(t->sftids_in_use, model.sftids_in_use) << "step " << step;
    }
    for (ULONG i = 0; i < kS + kSf; i++) EXPECT_EQ(tables.Bit(tables.stid_bitmap, i), (bool)model.servers[i]) << i;
    for (ULONG i = 0; i < kF; i++) EXPECT_EQ(tables.Bit(tables.ftid_bitmap, i), (bool)model.filters[i]) << i;
    // Nothing beyond a range was ever touched.
    for (ULONG i = kS + kSf; i < tables.stid_bitmap.size() * 32; i++) EXPECT_FALSE(tables.Bit(tables.stid_bitmap, i));
    for (ULONG i = kF; i < tables.ftid_bitmap.size() * 32; i++) EXPECT_FALSE(tables.Bit(tables.ftid_bitmap, i));
}

TEST_F(TidTableTest, PairsAndBlocksAreAlignedCountedAndGivenBackWhole)
{
    Tables tables(16, 6, 8, 100, 4, 8);
    tid_tables* t = &tables.t;
    int a, b;
    // An IPv4 server at 0 pushes the pair to 2; it counts 2 and frees both.
    EXPECT_EQ(G7Iwarp_AllocStid(nullptr, t, TID_FAMILY_IPV4, &a), 100);
    EXPECT_EQ(G7Iwarp_AllocStid(nullptr, t, TID_FAMILY_IPV6, &b), 102);
    EXPECT_EQ(t->stids_in_use, 3);
    EXPECT_EQ(tables.stid_bitmap[0], 0b1101u);
    G7Iwarp_FreeStid(nullptr, t, 102, TID_FAMILY_IPV6);
    EXPECT_EQ(tables.stid_bitmap[0], 0b0001u);
    EXPECT_EQ(t->stids_in_use, 1);
    // Server-filter ids live after the six server tids: IPv4 from 6, a block of four at
    // the first multiple of four there (8), each counting one.
    EXPECT_EQ(G7Iwarp_AllocSftid(nullptr, t, TID_FAMILY_IPV4, &a), 106);
    EXPECT_EQ(G7Iwarp_AllocSftid(nullptr, t, TID_FAMILY_IPV6, &b), 108);
    EXPECT_EQ(t->sftids_in_use, 2);
    EXPECT_EQ(tables.stid_bitmap[0], 0b1111'0100'0001u);
    // A non-IPv4 server filter goes back as the four it took, not as a pair.
    G7Iwarp_FreeStid(nullptr, t, 108, TID_FAMILY_IPV6);
    EXPECT_EQ(tables.stid_bitmap[0], 0b0000'0100'0001u);
    EXPECT_EQ(t->sftids_in_use, 1);
    EXPECT_EQ(t->stids_in_use, 1);
    // Exhaustion: the server-filter range holds one more block (8-11) and IPv4 ids
    // up to 13, then none.
    EXPECT_EQ(G7Iwarp_AllocSftid(nullptr, t, TID_FAMILY_IPV6, &b), 108);
    EXPECT_EQ(G7Iwarp_AllocSftid(nullptr, t, TID_FAMILY_IPV6, &b), -1);
    EXPECT_EQ(G7Iwarp_AllocSftid(nullptr, t, TID_FAMILY_IPV4, &a), 107);
    EXPECT_EQ(G7Iwarp_AllocSftid(nullptr, t, TID_FAMILY_IPV4, &a), 112);
    EXPECT_EQ(G7Iwarp_AllocSftid(nullptr, t, TID_FAMILY_IPV4, &a), 113);
    EXPECT_EQ(G7Iwarp_AllocSftid(nullptr, t, TID_FAMILY_IPV4, &a), -1);
    // Frees of ids that name no allocation change nothing.
    const ULONG before = tables.stid_bitmap[0];
    G7Iwarp_FreeStid(nullptr, t, 99, TID_FAMILY_IPV4);
    G7Iwarp_FreeStid(nullptr, t, 114, TID_FAMILY_IPV4);
    G7Iwarp_FreeStid(nullptr, t, 101, TID_FAMILY_IPV6);  // not the start of a pair
    EXPECT_EQ(tables.stid_bitmap[0], before);
    // Filter ids: IPv6 takes aligned blocks of four; a free of a block past F is refused.
    EXPECT_EQ(G7Nic_AllocFtid(t, TID_FAMILY_IPV4), 0);
    EXPECT_EQ(G7Nic_AllocFtid(t, TID_FAMILY_IPV6), 4);
    EXPECT_EQ(G7Nic_AllocFtid(t, TID_FAMILY_IPV6), -1);
    G7Nic_FreeFtid(t, 8, TID_FAMILY_IPV6);
    EXPECT_EQ(tables.ftid_bitmap[0], 0xF1u);
}

TEST_F(TidTableTest, LookupsAnswerOnlyInsideTheirRangesBelowTheBaseToo)
{
    Tables tables(8, 4, 2, 1000, 3, 4);
    tid_tables* t = &tables.t;
    int owner;
    G7Iwarp_InsertTid(t, &owner, 7);
    G7Iwarp_InsertTid(t, &owner, 8);  // out of range: ignored
    EXPECT_EQ(t->tids_in_use, 1);
    EXPECT_EQ(G7Iwarp_AllocStid(nullptr, t, TID_FAMILY_IPV4, &owner), 1000);
    tables.atids[2] = &owner;
    tables.stids[5] = &owner;  // the last server-filter tid
    struct Case {
        const char* name;
        PVOID (*lookup)(tid_tables*, ULONG);
        ULONG id;
        bool found;
    };
    const Case cases[] = {
        {"last tid", G7Iwarp_LookupTid, 7, true},
        {"tid N", G7Iwarp_LookupTid, 8, false},
        {"first stid", G7Iwarp_LookupStid, 1000, true},
        {"last server-filter tid", G7Iwarp_LookupStid, 1005, true},
        {"past the server-filter tids", G7Iwarp_LookupStid, 1006, false},
        {"just below the server base", G7Iwarp_LookupStid, 999, false},
        {"far below the server base", G7Iwarp_LookupStid, 0, false},
        {"last atid", G7Iwarp_LookupAtid, 2, true},
        {"atid A", G7Iwarp_LookupAtid, 3, false},
        {"all ones", G7Iwarp_LookupAtid, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.lookup(t, c.id), c.found ? &owner : nullptr) << c.name;
    G7Iwarp_ClearTid(t, 7);
    EXPECT_EQ(G7Iwarp_LookupTid(t, 7), nullptr);
    EXPECT_EQ(t->tids_in_use, 0);
}

TEST_F(TidTableTest, BitmapHelpers)
{
    std::vector<ULONG> bits = {0xFFFFFFFF, 0x0000FFFF, 0};
    EXPECT_EQ(bitmap_first_zero(bits.data(), 64), 48u);
    EXPECT_EQ(bitmap_first_zero(bits.data(), 40), 40u);  // set up to N
    EXPECT_EQ(tarnet_bitmap_next_clear(bits.data(), 96, 50), 50u);
    EXPECT_EQ(tarnet_bitmap_next_clear(bits.data(), 96, 3), 48u);
    bits[1] = 0xFFFFFFFF;
    EXPECT_EQ(tarnet_bitmap_next_clear(bits.data(), 64, 0), 64u);
    EXPECT_EQ(tarnet_bitmap_block_op(bits.data(), 64, 3, TARNET_BITMAP_TEST), 1);
    EXPECT_EQ(tarnet_bitmap_find_block(bits.data(), 96, 3), 64);
    EXPECT_EQ(bits[2], 0xFFu);
    EXPECT_EQ(tarnet_bitmap_block_op(bits.data(), 64, 3, TARNET_BITMAP_TEST), 0);
    EXPECT_EQ(tarnet_bitmap_find_block(bits.data(), 76, 3), -12);  // 72-79 does not fit below 76
    tarnet_bitmap_block_op(bits.data(), 64, 3, TARNET_BITMAP_CLEAR);
    EXPECT_EQ(bits[2], 0u);
    // Regions of a whole word and more.
    EXPECT_EQ(tarnet_bitmap_find_block(bits.data(), 96, 5), 64);
    EXPECT_EQ(bits[2], 0xFFFFFFFFu);
}

// Active-open ids come from the bus (command 47) and go back to it (command 48).
class AtidTest : public TidTableTest {
protected:
    void SetUp() override
    {
        bus_ = std::make_unique<g7::BusChild>(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
        nic_ = static_cast<NicCtx*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NicCtx), 'tsin'));
        ASSERT_NE(nic_, nullptr);
        RtlZeroMemory(nic_, sizeof(NicCtx));
        ASSERT_EQ(VbdGetBusInterface(bus_->pdo(), bus_->pdo(), &nic_->ChildRecord), 0);
        rdev_.lli.adapter = nic_;
    }
    void TearDown() override
    {
        nic_->ChildRecord.CommandEntry(G7_FREE_CHILD_RESOURCES, &nic_->ChildRecord);
        ExFreePoolWithTag(nic_, 'tsin');
        bus_.reset();
        TidTableTest::TearDown();
    }
    std::vector<ULONG> Freed()
    {
        std::vector<ULONG> out;
        for (const g7::BusCommand& c : bus_->Commands())
            if (c.code == G7_FREE_ATID) out.push_back(c.U32(VBD_ATID));
        return out;
    }

    std::unique_ptr<g7::BusChild> bus_;
    NicCtx* nic_ = nullptr;
    xriw_rdev rdev_{};
};

TEST_F(AtidTest, TheBusesIdsAreKeptOnlyInsideTheTableAndGoBackWhenOutside)
{
    Tables tables(4, 2, 0, 0, 3, 4);
    tid_tables* t = &tables.t;
    int owner;
    // The bus's own ids: 0, 1, 2, then it has none (-28).
    EXPECT_EQ(G7Iwarp_AllocAtid(&rdev_, t, &owner), 0);
    EXPECT_EQ(G7Iwarp_AllocAtid(&rdev_, t, &owner), 1);
    EXPECT_EQ(G7Iwarp_LookupAtid(t, 1), &owner);
    EXPECT_EQ(t->atids_in_use, 2);
    G7Iwarp_FreeAtid(&rdev_, t, 1);
    EXPECT_EQ(G7Iwarp_LookupAtid(t, 1), nullptr);
    EXPECT_EQ(t->atids_in_use, 1);
    EXPECT_EQ(Freed(), std::vector<ULONG>{1});
    EXPECT_EQ(bus_->AtidsInUse(), std::vector<ULONG>{0});

    struct Case {
        int answer;
        std::vector<ULONG> freed;  // what goes back to the bus
    };
    const Case cases[] = {{3, {3}}, {0x7FFF, {0x7FFF}}, {-28, {}}, {-22, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        bus_->SetCommandResult(G7_ALLOC_ATID, c.answer);
        bus_->ClearCommands();
        EXPECT_EQ(G7Iwarp_AllocAtid(&rdev_, t, &owner), -1);
        EXPECT_EQ(Freed(), c.freed);
        EXPECT_EQ(t->atids_in_use, 1);
    }
    bus_->SetCommandHandler(G7_ALLOC_ATID, {});
    G7Iwarp_FreeAtid(&rdev_, t, 0);
    EXPECT_TRUE(bus_->AtidsInUse().empty());
    // An atid freed again, or never handed out, changes no count and goes to no bus.
    bus_->ClearCommands();
    G7Iwarp_FreeAtid(&rdev_, t, 0);
    G7Iwarp_FreeAtid(&rdev_, t, 2);
    EXPECT_EQ(t->atids_in_use, 0);
    EXPECT_TRUE(Freed().empty());
}

// Frees and inserts the table did not hand out: a server tid freed twice or never taken
// changes no count, and a connection tid another connection holds stays its own.
TEST_F(TidTableTest, FreesOfIdsNotTakenAndInsertsOverAnOwnerChangeNothing)
{
    Tables tables(8, 4, 4, 100, 0, 4);
    tid_tables* t = &tables.t;
    int a, b;
    const int stid = G7Iwarp_AllocStid(nullptr, t, TID_FAMILY_IPV4, &a);
    const int pair = G7Iwarp_AllocStid(nullptr, t, TID_FAMILY_IPV6, &b);
    const int filter = G7Iwarp_AllocSftid(nullptr, t, TID_FAMILY_IPV4, &a);
    ASSERT_GE(stid, 0);
    ASSERT_GE(pair, 0);
    ASSERT_GE(filter, 0);
    EXPECT_EQ(t->stids_in_use, 3);
    EXPECT_EQ(t->sftids_in_use, 1);
    for (int round = 0; round < 2; round++) {
        G7Iwarp_FreeStid(nullptr, t, stid, TID_FAMILY_IPV4);
        G7Iwarp_FreeStid(nullptr, t, pair, TID_FAMILY_IPV6);
        G7Iwarp_FreeStid(nullptr, t, filter, TID_FAMILY_IPV4);
        EXPECT_EQ(t->stids_in_use, 0) << round;
        EXPECT_EQ(t->sftids_in_use, 0) << round;
    }
    const int again = G7Iwarp_AllocStid(nullptr, t, TID_FAMILY_IPV6, &b);
    ASSERT_GE(again, 0);
    G7Iwarp_FreeStid(nullptr, t, again + 2, TID_FAMILY_IPV6);  // never taken
    EXPECT_EQ(t->stids_in_use, 2);
    G7Iwarp_FreeStid(nullptr, t, again, TID_FAMILY_IPV6);

    G7Iwarp_InsertTid(t, &a, 5);
    G7Iwarp_InsertTid(t, &b, 5);
    EXPECT_EQ(G7Iwarp_LookupTid(t, 5), &a);
    G7Iwarp_InsertTid(t, &a, 5);
    EXPECT_EQ(t->tids_in_use, 1);
    G7Iwarp_ClearTid(t, 5);
    EXPECT_EQ(t->tids_in_use, 0);
}

}  // namespace
