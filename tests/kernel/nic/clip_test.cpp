// The CLIP table: references on local IPv6 addresses, the first of which programs the
// address into the adapter's firmware table and the last of which removes it, through
// the bus's register and mailbox commands.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7_formats.h"
#include "iwarp/clip_mbox.h"
#include "nic/clip.h"
#include "nic/trace_log.h"
#include "sim_adapter_fixture.h"

namespace {

constexpr ULONG kRegClipEnable = 0x19C04;

// fd00::<n>, port and scope as given.
clipm_entry Key(UCHAR n, USHORT port = 445, ULONG scope = 0, ULONG flow = 0)
{
    clipm_entry k = {};
    k.Address.sin6_family = 23;
    k.Address.sin6_port = static_cast<USHORT>(port >> 8 | port << 8);
    k.Address.sin6_flowinfo = flow;
    k.Address.sin6_addr.u.Byte[0] = 0xfd;
    k.Address.sin6_addr.u.Byte[15] = n;
    k.Address.sin6_scope_id = scope;
    // What a caller's key may carry past the address: never read.
    k.RefCount = 0xA5A5A5A5;
    return k;
}

std::array<uint8_t, 16> AddressOf(const clipm_entry& k)
{
    std::array<uint8_t, 16> a;
    memcpy(a.data(), k.Address.sin6_addr.u.Byte, 16);
    return a;
}

class ClipTest : public nictest::SimAdapterTest {
protected:
    void SetUp() override
    {
        SimAdapterTest::SetUp();
        Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
        KeInitializeSpinLock(&nic()->ClipLock);
        savedLevel_ = WindbgTraceLevel;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
        table_ = clipm_alloc(32);
        ASSERT_NE(table_, nullptr);
        bus().ClearCommands();
    }

    void TearDown() override
    {
        if (table_ != nullptr) {
            // Drop what a test left, so the table can go.
            for (ULONG i = 0; i < table_->EntryCount; i++) table_->Entries[i].RefCount = 0;
            EXPECT_EQ(clipm_free(table_), 0);
        }
        WindbgTraceLevel = savedLevel_;
        SimAdapterTest::TearDown();
    }

    int Take(const clipm_entry& k) { return clipm_entry_alloc(nic(), table_, &k); }
    void Drop(const clipm_entry& k) { clipm_entry_free(nic(), table_, &k); }
    ULONG Count(const clipm_entry& k)
    {
        const clipm_entry* e = clipm_entry_lookup(table_, &k);
        return e == nullptr ? 0 : e->RefCount;
    }

    // The firmware's table: address -> references.
    std::vector<std::pair<std::array<uint8_t, 16>, ULONG>> Firmware()
    {
        std::vector<std::pair<std::array<uint8_t, 16>, ULONG>> out;
        for (const auto& e : sim().ClipEntries()) out.push_back({e.address, e.references});
        return out;
    }

    // The CLIP commands the firmware was sent, in order.
    std::vector<std::vector<uint8_t>> ClipCommands()
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& c : sim().MailboxLog())
            if (!c.empty() && c[0] == 0x28) out.push_back(c);
        return out;
    }

    clipm_table* table_ = nullptr;

private:
    ULONG savedLevel_ = 0;
};

TEST(ClipRecords, TableHeadAndEntriesShareOneBlock)
{
    g7::Machine m;
    g7::MachineScope s(m);
    clipm_table* t = clipm_alloc(32);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->EntryCount, 32u);
    EXPECT_EQ(reinterpret_cast<UCHAR*>(t->Entries), reinterpret_cast<UCHAR*>(t) + 16);
    const clipm_entry zero = {};
    for (ULONG i = 0; i < 32; i++) EXPECT_EQ(memcmp(&t->Entries[i], &zero, sizeof(zero)), 0) << i;
    EXPECT_EQ(clipm_free(t), 0);
    EXPECT_EQ(clipm_free(nullptr), 0);
    g7::InjectFault(m, "pool:clip", g7::FaultRule{0, 1, STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(clipm_alloc(32), nullptr);
    EXPECT_TRUE(m.Shutdown().empty());
}

TEST_F(ClipTest, FirstReferenceProgramsTheAddressAndTheLastRemovesIt)
{
    const clipm_entry a = Key(1);
    // Callers may hold their own spin lock.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(Take(a), 0);
    KeLowerIrql(old);
    EXPECT_EQ(Take(a), 0);
    EXPECT_EQ(Count(a), 2u);
    EXPECT_EQ(Traced("fd00::0001:445 refcount=2"), 1u);
    EXPECT_EQ(Traced("clipm already programmed"), 1u);

    // Programmed once: the enable bit, then the allocate command.
    EXPECT_EQ(bus().CommandCodes(), (std::vector<ULONG>{G7_READ_REG, G7_WRITE_REG, G7_FW_MAILBOX}));
    const auto commands = bus().Commands();
    EXPECT_EQ(commands[1].U32(VBD_REG_OFFSET), kRegClipEnable);
    EXPECT_EQ(commands[1].U32(VBD_REG_VALUE), 1u << 17);
    EXPECT_EQ(commands[2].U32(0x10), 32u);
    ASSERT_EQ(ClipCommands().size(), 1u);
    const std::vector<uint8_t> alloc = ClipCommands()[0];
    ASSERT_EQ(alloc.size(), 32u);
    EXPECT_EQ(G7GetBe32(alloc.data()), 0x28A00000u);
    EXPECT_EQ(G7GetBe32(alloc.data() + 4), 0x80000002u);
    EXPECT_EQ(memcmp(alloc.data() + 8, AddressOf(a).data(), 16), 0);
    EXPECT_EQ(std::vector<uint8_t>(alloc.begin() + 24, alloc.end()), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(Firmware(), (decltype(Firmware()){{AddressOf(a), 1u}}));

    // The first drop keeps it; the second removes it and frees the entry.
    Drop(a);
    EXPECT_EQ(Count(a), 1u);
    EXPECT_EQ(ClipCommands().size(), 1u);
    Drop(a);
    EXPECT_EQ(clipm_entry_lookup(table_, &a), nullptr);
    ASSERT_EQ(ClipCommands().size(), 2u);
    const std::vector<uint8_t> release = ClipCommands()[1];
    EXPECT_EQ(G7GetBe32(release.data()), 0x28C00000u);
    EXPECT_EQ(G7GetBe32(release.data() + 4), 0x40000002u);
    EXPECT_EQ(memcmp(release.data() + 8, AddressOf(a).data(), 16), 0);
    EXPECT_TRUE(Firmware().empty());
    EXPECT_EQ(bus().CommandCount(G7_READ_REG), 1u) << "removal needs no register change";
}

TEST_F(ClipTest, KeysThatDifferOnlyBeyondTheAddressShareAnEntry)
{
    const clipm_entry keys[] = {Key(7, 445), Key(7, 5445), Key(7, 445, 12), Key(7, 80, 3, 0x12345)};
    for (const clipm_entry& k : keys) EXPECT_EQ(Take(k), 0);
    EXPECT_EQ(Count(keys[0]), 4u);
    EXPECT_EQ(Firmware(), (decltype(Firmware()){{AddressOf(keys[0]), 1u}}));
    // The entry keeps the first caller's socket address.
    const clipm_entry* e = clipm_entry_lookup(table_, &keys[3]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Address.sin6_port, keys[0].Address.sin6_port);
    for (const clipm_entry& k : keys) Drop(k);
    EXPECT_TRUE(Firmware().empty());
    EXPECT_EQ(ClipCommands().size(), 2u);
}

TEST_F(ClipTest, AFullTableRefusesANewAddressAndProgramsNothing)
{
    for (UCHAR i = 1; i <= 32; i++) ASSERT_EQ(Take(Key(i)), 0) << int(i);
    EXPECT_EQ(Firmware().size(), 32u);
    const size_t sent = bus().Commands().size();
    const clipm_entry extra = Key(33);
    EXPECT_EQ(Take(extra), -12);
    EXPECT_EQ(bus().Commands().size(), sent);
    EXPECT_EQ(clipm_entry_lookup(table_, &extra), nullptr);
    // An address already in the table still takes references.
    EXPECT_EQ(Take(Key(32)), 0);
    EXPECT_EQ(Count(Key(32)), 2u);
    // Once one goes, the new one fits.
    Drop(Key(5));
    EXPECT_EQ(Take(extra), 0);
    EXPECT_EQ(Firmware().size(), 32u);
}

TEST_F(ClipTest, AReferenceCountAtItsMaximumIsRefused)
{
    const clipm_entry a = Key(2);
    ASSERT_EQ(Take(a), 0);
    clipm_entry_lookup(table_, &a)->RefCount = 0xFFFFFFFF;
    EXPECT_EQ(Take(a), -22);
    EXPECT_EQ(Count(a), 0xFFFFFFFFu);
    EXPECT_EQ(ClipCommands().size(), 1u);
}

TEST_F(ClipTest, FreeingATableWithAReferencedEntryIsRefusedAndTheTableStaysUsable)
{
    const clipm_entry a = Key(3), b = Key(4);
    ASSERT_EQ(Take(a), 0);
    EXPECT_EQ(clipm_free(table_), -16);
    EXPECT_EQ(Take(b), 0);
    EXPECT_EQ(Count(a), 1u);
    EXPECT_EQ(Count(b), 1u);
    Drop(a);
    Drop(b);
    EXPECT_TRUE(Firmware().empty());
    EXPECT_EQ(clipm_free(table_), 0);
    table_ = nullptr;
}

TEST_F(ClipTest, DroppingAnAbsentOrUnreferencedAddressOnlyLogs)
{
    const clipm_entry a = Key(9), held = Key(10);
    ASSERT_EQ(Take(held), 0);
    bus().ClearCommands();
    Drop(a);
    EXPECT_EQ(Traced("fd00::0009:445 addr not found"), 1u);
    // An entry holding an address without references (left by an earlier table user).
    clipm_entry* e = clipm_entry_lookup(table_, &held);
    ASSERT_NE(e, nullptr);
    e->RefCount = 0;
    Drop(held);
    EXPECT_EQ(Traced("fd00::000a:445 zero refcnt"), 1u);
    EXPECT_EQ(e->RefCount, 0u);
    EXPECT_EQ(AddressOf(*e), AddressOf(held)) << "the entry is left as it was";
    EXPECT_TRUE(bus().Commands().empty());
    e->RefCount = 1;
    Drop(held);
}

// An adapter without a table (no NetworkDirect, or its table gone) refuses a reference
// as the mailbox path does, and a drop finds nothing: a virtual function's CLIP request
// reaches here on any physical function.
TEST_F(ClipTest, WithoutATableAReferenceIsRefusedAndNothingIsSent)
{
    const clipm_entry a = Key(11);
    EXPECT_EQ(clipm_entry_alloc(nic(), nullptr, &a), -22);
    clipm_entry_free(nic(), nullptr, &a);
    EXPECT_EQ(clipm_entry_lookup(nullptr, &a), nullptr);
    EXPECT_TRUE(bus().Commands().empty());
    EXPECT_TRUE(Firmware().empty());
}

TEST_F(ClipTest, TheUnspecifiedAddressIsNeverTakenSoTheNextAddressIsProgrammed)
{
    clipm_entry any = Key(0);
    memset(any.Address.sin6_addr.u.Byte, 0, 16);
    EXPECT_EQ(Take(any), 0);
    EXPECT_TRUE(bus().Commands().empty());
    EXPECT_TRUE(Firmware().empty());
    // Before, :: took the first free entry yet left it looking free: the next address
    // landed on it with two references and was never programmed.
    const clipm_entry a = Key(11);
    EXPECT_EQ(Take(a), 0);
    EXPECT_EQ(Count(a), 1u);
    EXPECT_EQ(Firmware(), (decltype(Firmware()){{AddressOf(a), 1u}}));
    Drop(any);
    EXPECT_EQ(Count(a), 1u);
    EXPECT_EQ(ClipCommands().size(), 1u);
    Drop(a);
    EXPECT_TRUE(Firmware().empty());
}

TEST_F(ClipTest, FirmwareRefusalsAreTracedAndTheReferenceStands)
{
    const clipm_entry a = Key(12);
    sim().InjectMailboxFailure(-110);
    EXPECT_EQ(Take(a), 0);
    EXPECT_EQ(Count(a), 1u);
    EXPECT_EQ(Traced("Failed to send mbox command ret -110!!"), 1u);
    EXPECT_TRUE(Firmware().empty());
    // Its removal is refused too (the firmware never held it), and only traced.
    Drop(a);
    EXPECT_EQ(clipm_entry_lookup(table_, &a), nullptr);
    EXPECT_EQ(Traced("Failed to send mbox command ret -2!!"), 1u);
}

TEST_F(ClipTest, ACallerBuiltCommandGoesThroughTheMailboxAndIsAnsweredInPlace)
{
    UCHAR command[32] = {};
    G7FwPutCmdHeader(command, 0x28, G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_WRITE, 0, G7NIC_FW_ACT_ALLOC, 32);
    command[8] = 0xfd;
    command[23] = 0x42;
    EXPECT_EQ(G7Iwarp_Write_Mbox(nic(), command, sizeof(command)), 0);
    const auto c = bus().Commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].code, static_cast<ULONG>(G7_FW_MAILBOX));
    EXPECT_EQ(c[0].Ptr(0x08), command);
    EXPECT_EQ(c[0].Ptr(0x18), command);
    ASSERT_EQ(Firmware().size(), 1u);
    EXPECT_EQ(Firmware()[0].first[15], 0x42);
    sim().InjectMailboxFailure(-5);
    EXPECT_EQ(G7Iwarp_Write_Mbox(nic(), command, sizeof(command)), -5);
    EXPECT_EQ(Traced("Failed to send mbox command ret -5!!"), 1u);
    G7FwPutCmdHeader(command, 0x28, G7NIC_FW_CMD_REQUEST | 0x00400000, 0, G7NIC_FW_ACT_FREE, 32);
    EXPECT_EQ(G7Iwarp_Write_Mbox(nic(), command, sizeof(command)), 0);
    EXPECT_TRUE(Firmware().empty());
}

}  // namespace
