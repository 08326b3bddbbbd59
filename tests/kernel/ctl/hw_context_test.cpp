// A virtual function's debug requests as the physical function prints them: hardware
// contexts read from the adapter's state of a queue and decoded field by field (checked
// against an independent bit slicing), RQT entries read through the memory windows, the
// gates of the messages, the rate limit and the reach of a function's requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ctl/hw_context.h"
#include "ctl_fixture.h"
#include "g7/trace.h"
#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/trace_log.h"
#include "virt/pfvf_debug_scope.h"
#include "virt/pfvf_pf.h"

namespace {

using namespace ctltest;

const field_desc* const INGRESS_TABLE = ingress_context_fields;
const field_desc* const FREELIST_TABLE = free_list_context_fields;
const field_desc* const EGRESS_TABLE = egress_context_fields;

// One captured context with the table that decodes it. Values are matched to rows by position
// alone, so inserting or reordering a row in a field table shifts every later expectation here.
struct Vector {
    const char* name;
    const field_desc* table;
    std::vector<uint8_t> context;
    std::vector<ULONG64> values;  // per field, in table order
};

// Random 24-byte contexts and every field's value, computed apart by integer bit
// slicing of the little-endian context.
const Vector kVectors[] = {
    {"Ingress 0", INGRESS_TABLE, {0x87, 0x5e, 0x0d, 0x53, 0x2d, 0xa7, 0xec, 0x90, 0xfc, 0x00, 0x0a, 0xc6, 0x51, 0x76, 0xdf, 0xb7, 0x65, 0x2b, 0x46, 0xc9, 0x0b, 0xf2, 0xe3, 0xd6}, {0x28cull, 0x0ull, 0x1ull, 0x0ull, 0x1ull, 0x1ull, 0x1ull, 0x0ull, 0x1ull, 0x1ull, 0x0ull, 0x0ull, 0x2ull, 0x1ull, 0x2ull, 0x1ull, 0x5f7ull, 0x1ull, 0x1ull, 0x1dull, 0x2ull, 0x0ull, 0xa38c1401f921d800ull, 0xa72dull, 0x530dull, 0x5e80ull, 0x20ull, 0x1ull, 0x1ull}},
    {"Ingress 1", INGRESS_TABLE, {0xb6, 0xf4, 0x50, 0xfc, 0xc1, 0x4e, 0x5e, 0x7a, 0x85, 0x3e, 0xbb, 0x97, 0x4a, 0x03, 0x5a, 0x31, 0xf6, 0x90, 0x68, 0xf7, 0x50, 0x50, 0xbe, 0x39}, {0x6d1ull, 0x0ull, 0x0ull, 0x1ull, 0x0ull, 0x0ull, 0x0ull, 0x1ull, 0x1ull, 0x1ull, 0x1ull, 0x0ull, 0x3ull, 0x0ull, 0x0ull, 0x1ull, 0x456ull, 0x1ull, 0x0ull, 0x0ull, 0x3ull, 0x0ull, 0x952f767d0af4bc00ull, 0x4ec1ull, 0xfc50ull, 0xf4b0ull, 0x20ull, 0x1ull, 0x0ull}},
    {"FreeList 0", FREELIST_TABLE, {0x93, 0xb2, 0x24, 0x5d, 0x95, 0x70, 0xf5, 0x2f, 0x1a, 0x81, 0xd0, 0x0f, 0x6a, 0xd7, 0x6d, 0x90, 0xf8, 0x0d, 0xc9, 0xc5, 0xc8, 0x86, 0x11, 0x8e}, {0x470ull, 0x1ull, 0x0ull, 0x0ull, 0x0ull, 0x1ull, 0x2ull, 0x0ull, 0x0ull, 0x1ull, 0x2ull, 0x1ull, 0x0ull, 0x1ull, 0x1ull, 0x10ull, 0x0ull, 0x2ull, 0x1ull, 0xc9ull, 0x6full, 0x1ull, 0x1ull, 0x12ull, 0x0ull, 0xdbull, 0x2ull, 0x1ull, 0x8ull, 0xb507ull, 0xe840ull, 0x8d17fab84aae9200ull, 0x2ca4ull, 0x1ull, 0x1ull}},
    {"FreeList 1", FREELIST_TABLE, {0xdb, 0xea, 0x9f, 0x83, 0x42, 0xcb, 0xb6, 0x18, 0xbc, 0xc3, 0x85, 0x2e, 0x2e, 0x2f, 0x09, 0x77, 0xc4, 0x31, 0xa3, 0xbf, 0x5e, 0x3e, 0x4b, 0x82}, {0x412ull, 0x0ull, 0x1ull, 0x0ull, 0x1ull, 0x1ull, 0x0ull, 0x1ull, 0x3ull, 0x1ull, 0x2ull, 0x0ull, 0x0ull, 0x1ull, 0x0ull, 0x80ull, 0x1ull, 0x3ull, 0x1ull, 0xa3ull, 0x18eull, 0x0ull, 0x0ull, 0x8eull, 0x1ull, 0x612ull, 0x1ull, 0x0ull, 0x80ull, 0x9717ull, 0x42e1ull, 0xde0c5b65a141ce00ull, 0xfab6ull, 0x1ull, 0x1ull}},
    {"Egress 0", EGRESS_TABLE, {0xbc, 0x11, 0xb2, 0x02, 0x93, 0x58, 0xcf, 0xdc, 0x45, 0x0e, 0x77, 0xac, 0x2f, 0x5b, 0x0e, 0x97, 0xbe, 0x0e, 0x21, 0x24, 0x44, 0xd7, 0xea, 0xac}, {0x567ull, 0x0ull, 0x1ull, 0x0ull, 0x1ull, 0x0ull, 0x3ull, 0x0ull, 0x2ull, 0x1ull, 0x3ull, 0x0ull, 0x4000000ull, 0x0ull, 0x0ull, 0x0ull, 0x0ull, 0x40ull, 0x0ull, 0x2ull, 0x10875ull, 0x1ull, 0x1ull, 0xd2ull, 0x1ull, 0x61cull, 0x2ull, 0x1ull, 0x20ull, 0x97d6ull, 0x3b87ull, 0x22ee67ac49815800ull, 0x846full, 0x0ull, 0x0ull}},
    {"Egress 1", EGRESS_TABLE, {0xe8, 0x89, 0x72, 0x90, 0xdb, 0x19, 0xe5, 0x57, 0xc4, 0x96, 0x11, 0xaf, 0x69, 0xee, 0x1c, 0xd8, 0xdd, 0x31, 0xc2, 0x1a, 0x8e, 0x1d, 0xaa, 0x7d}, {0x3edull, 0x0ull, 0x1ull, 0x0ull, 0x1ull, 0x0ull, 0x0ull, 0x0ull, 0x3ull, 0x1ull, 0x1ull, 0x1ull, 0x1000ull, 0x1ull, 0x0ull, 0x0ull, 0x0ull, 0x20ull, 0x1ull, 0x1ull, 0x6118eull, 0x1ull, 0x1ull, 0xbbull, 0x0ull, 0x39ull, 0x3ull, 0x0ull, 0x80ull, 0x34d7ull, 0x88cbull, 0x622bf28cedc83800ull, 0xa27aull, 0x0ull, 0x0ull}},
};

// Counts rows up to the terminating one, whose name is null. A table without that terminator would
// be read past its end.
size_t Rows(const field_desc* t)
{
    size_t n = 0;
    while (t[n].name != nullptr) n++;
    return n;
}

TEST(HwContextFields, EveryFieldDecodesAsAnIndependentBitSlicing)
{
    // The counts are pinned because the tests below address rows by number (26 for ingress, 12 for
    // egress) and expect one message per row.
    EXPECT_EQ(Rows(ingress_context_fields), 29u);
    EXPECT_EQ(Rows(free_list_context_fields), 35u);
    EXPECT_EQ(Rows(egress_context_fields), 35u);
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        // Sized and zeroed to the full buffer, though a vector fills just its first 24 bytes, so
        // anything read beyond them would be zero rather than stack contents.
        ULONG context[HW_CONTEXT_BUFFER_SIZE / 4] = {};
        memcpy(context, v.context.data(), v.context.size());
        // This must be an ASSERT: with more values than rows, the loop would index past the
        // table's terminating row.
        ASSERT_EQ(v.values.size(), Rows(v.table));
        // For example, Ingress 0 starts with 0x87, whose bits 2-3 hold 1. Row 26 turns that into 1
        // << 1, shifted by 4, which is the 0x20 listed in its vector.
        for (size_t i = 0; i < v.values.size(); i++)
            EXPECT_EQ(hw_context_field(context, &v.table[i]), v.values[i]) << v.table[i].name;
    }
    // A QueueEntrySize of 2 stands for 1 << 2, shifted by 4: 64-byte entries.
    ULONG context[8] = {2u << 2};
    EXPECT_EQ(hw_context_field(context, &ingress_context_fields[26]), 0x40u);
    // The widest power: a WRLength of 31 is 1 << 31, shifted by 9, in 64 bits.
    ULONG wide[8] = {};
    // Word 5 starts at bit 160, so a shift of 2 lands on bit 162. The result is 31 + 9 = 40 bits
    // up, which a 32-bit intermediate would lose. Egress 0 holds 17 in the same bits and so
    // expects 1 << 26, or 0x4000000.
    wide[5] = 31u << 2;  // bits 162-166
    EXPECT_EQ(hw_context_field(wide, &egress_context_fields[12]), 1ull << 40);
}

class HwContextTest : public ControlDeviceTest {
protected:
    // Looks a field up by its printed name, trailing colon included, and decodes it. The search is
    // linear and the first match wins.
    ULONG64 Field(const ULONG* context, const field_desc* table, const char* name)
    {
        for (const field_desc* f = table; f->name != nullptr; f++)
            if (std::string(f->name) == name) return hw_context_field(context, f);
        // A misspelt name is reported as a failure of its own, because the 0 returned below could
        // otherwise pass for a decoded value.
        ADD_FAILURE() << name;
        return 0;
    }
    // Reads one context through the driver into a buffer that must hold HW_CONTEXT_BUFFER_SIZE
    // bytes. Type 1 is used for ingress queues; type 0 serves transmit queues and free lists
    // alike. Clearing first keeps a previous read from satisfying the next check.
    void Read(size_t a, ULONG qid, ULONG type, ULONG* context, int expected = 0)
    {
        memset(context, 0, HW_CONTEXT_BUFFER_SIZE);
        EXPECT_EQ(G7Nic_VbdReadHwContext(&nic(a)->Common, qid, type, context), expected);
    }
};

TEST_F(HwContextTest, ContextsAreTheAdaptersViewOfTheDriversQueues)
{
    size_t a = Up();
    NicCtx* n = nic(a);
    ULONG context[HW_CONTEXT_BUFFER_SIZE / 4];
    const NicQueHeader& iq = n->RespQue[0].Header;
    Read(a, iq.RelQueueId, 1, context);
    EXPECT_EQ(Field(context, ingress_context_fields, "BaseAddress:"), iq.HwRingBusAddress);
    // The size and indexes are the adapter's: its ring counts the status entries too.
    const g7::SimQueueInfo adapterIq = *bus(a).adapter().Queue(g7::SimQueueKind::Ingress, iq.RelQueueId);
    // The field counts in steps of 16, so the adapter's number is rounded down before comparing:
    // 1030 entries would be reported as 1024.
    EXPECT_EQ(Field(context, ingress_context_fields, "QueueSize:"), adapterIq.entries & ~15u);
    EXPECT_GE(adapterIq.entries, iq.ElementCount);
    EXPECT_EQ(Field(context, ingress_context_fields, "PIDX:"), adapterIq.producer_index);
    EXPECT_EQ(Field(context, ingress_context_fields, "QueueEntrySize:"), 64u);
    EXPECT_EQ(Field(context, ingress_context_fields, "Queue_Valid:"), 1u);
    const NicQueHeader& eq = n->TxQue[0].Header;
    Read(a, eq.RelQueueId, 0, context);
    // Since type 0 covers two kinds of queue, the context itself has to tell them apart. Bit 1 of
    // the first word is clear for a transmit queue, as in the egress vectors' first bytes 0xbc and
    // 0xe8, and set in the free-list vectors' 0x93 and 0xdb.
    EXPECT_EQ(context[0] & 2, 0u);
    EXPECT_EQ(Field(context, egress_context_fields, "BaseAddress:"), eq.HwRingBusAddress);
    EXPECT_EQ(Field(context, egress_context_fields, "QueueSize:"),
              bus(a).adapter().Queue(g7::SimQueueKind::EthernetEgress, eq.RelQueueId)->entries);
    EXPECT_EQ(Field(context, egress_context_fields, "PIDX:"), bus(a).adapter().EgressProducerIndex(eq.RelQueueId));
    const NicQueHeader& fl = n->RespQue[0].FreeList[0].Header;
    Read(a, fl.RelQueueId, 0, context);
    EXPECT_EQ(Field(context, free_list_context_fields, "QueueType:"), 1u);
    EXPECT_EQ(Field(context, free_list_context_fields, "BaseAddress:"), fl.HwRingBusAddress);
    // A queue the adapter does not have: its context memory is not valid, all zero.
    memset(context, 0xEE, sizeof(context));
    // Called directly instead of through Read, which would zero the buffer itself and hide a call
    // that wrote nothing. The 0xEE fill makes the zeros below the callee's work, and the read
    // still counts as successful.
    EXPECT_EQ(G7Nic_VbdReadHwContext(&n->Common, 0xFFF0, 1, context), 0);
    for (ULONG i = 0; i < 6; i++) EXPECT_EQ(context[i], 0u) << i;
}

TEST_F(HwContextTest, DisplayPicksTheTableByTheContextAndGatesItsMessages)
{
    size_t a = Up();
    NicCtx* n = nic(a);
    // Drops whatever bringing the adapter up has traced, so the counts below belong to the two
    // requests.
    g7::ClearTrace(machine());
    // Default gates: only the "ret" line of each request; no field is reported.
    DisplayCQ(n, "CQ", n->RespQue[0].Header.RelQueueId);
    DisplayQP(n, "SQ", n->TxQue[0].Header.RelQueueId);
    EXPECT_EQ(g7::TraceCount(machine(), "CQ 0x"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "SQ 0x"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "[nicx] "), 0u);
    // With the debug flag: two messages per field, from the table the context names.
    const ULONG saved = WindbgTraceFlags;
    WindbgTraceFlags |= TRACE_FLAG_DEBUG;
    g7::ClearTrace(machine());
    DisplayQP(n, "RQ", n->RespQue[0].FreeList[0].Header.RelQueueId);
    EXPECT_EQ(g7::TraceCount(machine(), "[nicx] 18 "), 35u);  // the longest name: "StatusPgTPHintEn:"
    EXPECT_EQ(g7::TraceCount(machine(), "fd->hex."), 35u);
    // FLMcontextID belongs to the free-list table and WRLength to the egress one, so a count of 1
    // for one and 0 for the other shows which table was walked. DisplayQP handles both queues.
    EXPECT_EQ(g7::TraceCount(machine(), "FLMcontextID:"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "WRLength:"), 0u);
    g7::ClearTrace(machine());
    DisplayQP(n, "SQ", n->TxQue[0].Header.RelQueueId);
    EXPECT_EQ(g7::TraceCount(machine(), "WRLength:"), 1u);
    EXPECT_EQ(g7::TraceCount(machine(), "FLMcontextID:"), 0u);
    g7::ClearTrace(machine());
    DisplayCQ(n, "CQ", n->RespQue[0].Header.RelQueueId);
    EXPECT_EQ(g7::TraceCount(machine(), "[nicx] 22 "), 29u);  // "RxIntCounterThreshold:"
    WindbgTraceFlags = saved;
}

TEST_F(HwContextTest, RqtReadsFindTheirWindowAndGenerationsDifferInTheLastOne)
{
    // The result -22 comes about in two ways: the bus refuses a window that was asked for, or no
    // window holds the address and no command is sent. A window of 99 marks the second way.
    struct Case {
        g7::ChipGeneration chip;
        ULONG address;
        int result;
        ULONG window, relative;
    };
    // The default windows are 16 MB each, so 3 * mb16 + 0x40 lies 0x40 bytes into window 3 on G9,
    // while G7 ends before it.
    const ULONG mb16 = 16u << 20;
    const Case cases[] = {
        {g7::ChipGeneration::G9, 0x40, -22, 0, 0x40},  // the bus reads no memory there
        {g7::ChipGeneration::G9, mb16 + 0x100000, 0, 1, 0x100000},
        {g7::ChipGeneration::G9, 3 * mb16 + 0x40, -22, 3, 0x40},
        {g7::ChipGeneration::G7, mb16 + 0x100000, 0, 1, 0x100000},
        {g7::ChipGeneration::G7, 3 * mb16 + 0x40, -22, 99, 0},  // no window 3: never asked
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.address);
        size_t a = Up(t.chip);
        // Bring-up sends bus commands too; clearing them lets the checks below demand exactly one
        // window read.
        bus(a).ClearCommands();
        uint8_t entry[64];
        memset(entry, 0xEE, sizeof(entry));
        EXPECT_EQ(tarnet_read_rqt(&nic(a)->Common, t.address, entry), t.result);
        std::vector<g7::BusCommand> commands = bus(a).Commands();
        if (t.window == 99) {
            EXPECT_EQ(bus(a).CommandCount(G7_READ_MEM_WINDOW), 0u);
            EXPECT_EQ(g7::TraceCount(machine(), "out of range"), 1u);
        } else {
            ASSERT_EQ(bus(a).CommandCount(G7_READ_MEM_WINDOW), 1u);
            const g7::BusCommand& c = commands.back();
            // The command carries the window number, the offset inside that window and the length,
            // here one 64-byte entry. It is checked for refused reads as well, since those still
            // reach the bus.
            EXPECT_EQ(c.U32(0x08), t.window);
            EXPECT_EQ(c.U32(0x0c), t.relative);
            EXPECT_EQ(c.U32(0x10), 64u);
        }
        if (t.result == 0) {
            EXPECT_EQ(entry[0], 0u);  // the RQT region reads back as written: zero
        }
        // The trace outlives the adapter, so it is emptied here to let the next case count its own
        // "out of range" message from zero.
        g7::ClearTrace(machine());
        RemoveAllAdapters();
    }
}

// The windows are as large as the adapter's parameters say, each after the one before.
TEST_F(HwContextTest, RqtReadsFollowTheWindowSizesTheAdapterReports)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    const ULONG sizes[4] = {8, 32, 4, 16};
    // The sizes must be in the configuration before the adapter comes up. They put the window
    // starts at 0, 8, 40 and 44 MB, with the end at 60 MB.
    std::memcpy(config.adapter.memory_window_mb, sizes, sizeof(sizes));
    size_t a = Up(std::move(config));
    const ULONG mb = 1u << 20;
    // The cases sit on both sides of the borders. 40 MB - 64 is the last entry of window 1, at 32
    // MB - 64 from its start at 8 MB, and 60 MB is the first address past window 3.
    const struct {
        ULONG address;
        ULONG window, relative;  // 99: out of range
    } cases[] = {{8 * mb - 64, 0, 8 * mb - 64}, {8 * mb, 1, 0},           {40 * mb - 64, 1, 32 * mb - 64},
                 {40 * mb + 0x40, 2, 0x40},     {44 * mb + 0x100, 3, 0x100}, {60 * mb, 99, 0}};
    for (const auto& t : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << t.address);
        bus(a).ClearCommands();
        uint8_t entry[64];
        // For addresses within a window the result is not checked, only the window and offset that
        // were sent.
        const int rc = tarnet_read_rqt(&nic(a)->Common, t.address, entry);
        if (t.window == 99) {
            EXPECT_EQ(rc, -22);
            EXPECT_EQ(bus(a).CommandCount(G7_READ_MEM_WINDOW), 0u);
            continue;
        }
        ASSERT_EQ(bus(a).CommandCount(G7_READ_MEM_WINDOW), 1u);
        const g7::BusCommand c = bus(a).Commands().back();
        EXPECT_EQ(c.U32(0x08), t.window);
        EXPECT_EQ(c.U32(0x0c), t.relative);
    }
}

TEST_F(HwContextTest, AnRqtEntryPrintsItsFirstWordsOrZerosWhenItCannotBeRead)
{
    size_t a = Up(g7::ChipGeneration::G7);
    g7::ClearTrace(machine());
    // Entries are 64 bytes, so index 2 means address 0x01100080, which falls in window 1.
    dump_rqt(nic(a), 0x01100000, 2);
    EXPECT_EQ(g7::TraceCount(machine(), ": stag 0 len 0 va_hi 0 vi lo 0\n"), 1u);
    // A base and index whose address does not fit 32 bits.
    dump_rqt(nic(a), 0xFFFFFF00, 0x4000000);
    EXPECT_EQ(g7::TraceCount(machine(), "out of range"), 1u);
    // The count is cumulative, as the trace was not cleared: the unreadable entry adds a second
    // line of zeros after its "out of range" message.
    EXPECT_EQ(g7::TraceCount(machine(), ": stag 0 len 0 va_hi 0 vi lo 0\n"), 2u);
}

TEST_F(HwContextTest, ReportsToTheHostsLogsAreRateLimited)
{
    Up();
    // Moves past any reports already counted while the adapter came up, so that the full allowance
    // is available.
    machine().Advance(g7::Seconds(2));
    int allowed = 0;
    // The clock does not advance between these calls, so all 40 compete for one allowance: 16 pass
    // and 24 are refused. One second later reports are allowed again.
    for (int i = 0; i < 40; i++) allowed += hw_context_report_allowed() ? 1 : 0;
    EXPECT_EQ(allowed, 16);
    machine().Advance(g7::Seconds(1));
    EXPECT_TRUE(hw_context_report_allowed());
}

TEST_F(HwContextTest, AFunctionReachesOnlyItsOwnQueuesAndRqtEntries)
{
    size_t a = Up();
    NicCtx* n = nic(a);
    auto area = std::make_unique<PfVfChannel>();
    auto channel = std::make_unique<PFVF_VF_CHANNEL>();
    // A zeroed list head is not an empty list; each must point to itself before records are
    // inserted or a lookup walks it.
    for (LIST_ENTRY& head : channel->ResLists) InitializeListHead(&head);
    PFVF_RES_REC qid{}, rqt{};
    qid.Kind = PFVF_RES_QID;
    qid.Id = 0x40;
    rqt.Kind = PFVF_RES_RQT;
    rqt.Id = 0x2000;
    rqt.Value = 4;  // entries 0x2000..0x20ff
    InsertTailList(&channel->ResLists[PFVF_RES_QID], &qid.Link);
    InsertTailList(&channel->ResLists[PFVF_RES_RQT], &rqt.Link);
    area->VfChannels[3] = channel.get();
    xriw_rdev rdev{};
    // A mask of 3 groups queue ids in blocks of four, so the single record for 0x40 covers 0x40 to
    // 0x43, and 0x44 starts a block the function does not hold.
    rdev.qpmask = 3;
    n->PfVfChannel = area.get();
    struct Case {
        const char* name;
        // Holds whether the answer was the expected one, not ownership itself: the refusals are
        // negated in the table, so every row must be true.
        BOOLEAN owned;
    };
    // The calls run while this array is initialised, with the channel still attached. The wrapping
    // index times 64 is 2^32, which truncated to 32 bits would point back at the owned entry
    // 0x2000.
    const Case cases[] = {
        {"its first queue", PfVf_Pf_DebugOwnsQueue(n, 3, &rdev, 0x40)},
        {"the last of its block", PfVf_Pf_DebugOwnsQueue(n, 3, &rdev, 0x43)},
        {"the next block", !PfVf_Pf_DebugOwnsQueue(n, 3, &rdev, 0x44)},
        {"another function", !PfVf_Pf_DebugOwnsQueue(n, 4, &rdev, 0x40)},
        {"a function id past the table", !PfVf_Pf_DebugOwnsQueue(n, 99, &rdev, 0x40)},
        {"its first RQT entry", PfVf_Pf_DebugOwnsRqtEntry(n, 3, 0x2000, 0)},
        {"its last RQT entry", PfVf_Pf_DebugOwnsRqtEntry(n, 3, 0x2000, 3)},
        {"one past its range", !PfVf_Pf_DebugOwnsRqtEntry(n, 3, 0x2000, 4)},
        {"an index that wraps 32 bits", !PfVf_Pf_DebugOwnsRqtEntry(n, 3, 0x2000, 0x4000000)},
        {"before its range", !PfVf_Pf_DebugOwnsRqtEntry(n, 3, 0x1FC0, 0)},
    };
    // The channel area is local to this test and freed when it returns, so the adapter must let go
    // of it before the fixture tears the adapter down.
    n->PfVfChannel = nullptr;
    for (const Case& t : cases) EXPECT_TRUE(t.owned) << t.name;
}

}  // namespace
