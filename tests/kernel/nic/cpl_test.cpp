// CPL dispatch to an offload client's handler table, and the opcode name table.
#include "sim_adapter_fixture.h"

#include <set>
#include <string>

#include <g7_formats.h>

#include "nic/cpl.h"
#include "nic/freelist.h"
#include "nic/trace_log.h"

namespace nictest {
namespace {

constexpr ULONG kTidCount = 8;
constexpr ULONG kAtidCount = 4;

// What the stub client saw of its last call.
struct ClientCall {
    int slot = -1;
    PVOID connection = nullptr;
    const UCHAR* cpl = nullptr;
    NicOfldRxCtx* context = nullptr;
    ToeClientArea* area = nullptr;
    int calls = 0;
};
ClientCall g_call;
NTSTATUS g_answer = STATUS_SUCCESS;

template <int Slot>
NTSTATUS Record(PVOID Connection, const UCHAR* Cpl, NicOfldRxCtx* Context)
{
    g_call.slot = Slot;
    g_call.connection = Connection;
    g_call.cpl = Cpl;
    g_call.context = Context;
    g_call.calls++;
    return g_answer;
}
NTSTATUS RecordAbortReq(ToeClientArea* Area, PVOID Connection, const UCHAR* Cpl, NicOfldRxCtx* Context)
{
    g_call.area = Area;
    return Record<15>(Connection, Cpl, Context);
}

// Slot numbers of the handler table, for the cases below.
constexpr int kActOpenRpl = 5, kSetTcbRpl = 6, kGetTcbRpl = 7, kFw4Ack = 8, kRxData = 9, kRxDataDdp = 10,
              kRxDataDdpComplete = 11, kCloseConRpl = 12, kPeerClose = 13, kAbortRplRss = 14, kAbortReqRss = 15;

class CplDispatchTest : public NicMachineTest {
protected:
    void SetUp() override
    {
        NicMachineTest::SetUp();
        savedFlags_ = WindbgTraceFlags;
        savedLevel_ = WindbgTraceLevel;
        WindbgTraceFlags |= TRACE_FLAG_TOE;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
        g_call = {};
        g_answer = STATUS_SUCCESS;

        handlers_.toe_act_open_rpl = Record<kActOpenRpl>;
        handlers_.toe_set_tcb_rpl = Record<kSetTcbRpl>;
        handlers_.toe_get_tcb_rpl = Record<kGetTcbRpl>;
        handlers_.toe_fw4_ack = Record<kFw4Ack>;
        handlers_.toe_rx_data = Record<kRxData>;
        handlers_.toe_rx_data_ddp = Record<kRxDataDdp>;
        handlers_.toe_rx_data_ddp_complete = Record<kRxDataDdpComplete>;
        handlers_.toe_close_con_rpl = Record<kCloseConRpl>;
        handlers_.toe_peer_close = Record<kPeerClose>;
        handlers_.toe_abort_rpl_rss = Record<kAbortRplRss>;
        handlers_.toe_abort_req_rss = RecordAbortReq;
        for (ULONG i = 0; i < kTidCount; i++) tids_[i] = &connections_[i];
        for (ULONG i = 0; i < kAtidCount; i++) atids_[i] = &activeOpens_[i];
        // Exactly as long as the counts say, so that a stray index shows under ASan.
        tidTable_ = new PVOID[kTidCount];
        atidTable_ = new PVOID[kAtidCount];
        for (ULONG i = 0; i < kTidCount; i++) tidTable_[i] = tids_[i];
        for (ULONG i = 0; i < kAtidCount; i++) atidTable_[i] = atids_[i];
        InstallClient();

        queue_ = &nic()->RespQue[G7NIC_RX_TOE_FIRST];
        queue_->Header.Adapter = nic();
    }
    void TearDown() override
    {
        delete[] tidTable_;
        delete[] atidTable_;
        WindbgTraceFlags = savedFlags_;
        WindbgTraceLevel = savedLevel_;
        NicMachineTest::TearDown();
    }

    void InstallClient()
    {
        ToeClientArea& area = nic()->ToeClient;
        area.Handlers = &handlers_;
        area.TidTable = tidTable_;
        area.TidCount = kTidCount;
        area.AtidTable = atidTable_;
        area.AtidCount = kAtidCount;
    }

    // A response entry carrying a message: the opcode in the RSS header and in the
    // CPL, the tid in the CPL's first word, the atid in its second.
    static void PutMessage(UCHAR* At, UCHAR Opcode, ULONG Tid, ULONG Atid = 0)
    {
        At[0] = Opcode;
        G7PutBe32(At + 8, (ULONG)Opcode << 24 | (Tid & 0xFFFFFF));
        G7PutBe32(At + 12, Atid << 8);
    }

    NTSTATUS Dispatch(const UCHAR* Entry, NicOfldRxCtx* Context = nullptr)
    {
        return _NicProcessCpl(queue_, Entry, Context != nullptr ? Context : &context_);
    }

    ToeClientHandlers handlers_{};
    int connections_[kTidCount]{};
    int activeOpens_[kAtidCount]{};
    PVOID tids_[kTidCount]{};
    PVOID atids_[kAtidCount]{};
    PVOID* tidTable_ = nullptr;
    PVOID* atidTable_ = nullptr;
    NicRespQue* queue_ = nullptr;
    NicOfldRxCtx context_{};
    ULONG savedFlags_ = 0, savedLevel_ = 0;
};

// Every opcode of the handler table reaches its own slot with the connection of its tid
// and the CPL where the message keeps it: in the entry behind the RSS header, or, for
// GET_TCB_RPL and RX_DATA carried with a payload, at the start of the first buffer.
TEST_F(CplDispatchTest, EachOpcodeReachesItsSlotWithTheConnectionOfItsTid)
{
    struct Case {
        UCHAR opcode;
        int slot;
        bool cplInBuffer;
        const char* traced;
    };
    const Case cases[] = {
        {G7NIC_CPL_SET_TCB_RPL, kSetTcbRpl, false, "CPL_SET_TCB_RPL tid 5"},
        {G7NIC_CPL_GET_TCB_RPL, kGetTcbRpl, true, "CPL_GET_TCB_RPL tid 5"},
        {G7NIC_CPL_GET_TCB_RPL, kGetTcbRpl, false, "CPL_GET_TCB_RPL tid 5"},
        {G7NIC_CPL_FW4_ACK, kFw4Ack, false, "CPL_FW4_ACK tid 5"},
        {G7NIC_CPL_RX_DATA, kRxData, true, "CPL_RX_DATA tid 5"},
        {G7NIC_CPL_RX_DATA, kRxData, false, "CPL_RX_DATA tid 5"},
        {G7NIC_CPL_RX_DATA_DDP, kRxDataDdp, false, "CPL_RX_DATA_DDP tid 5"},
        {G7NIC_CPL_RX_DATA_DDP_COMPLETE, kRxDataDdpComplete, false, "CPL_RX_DATA_DDP_COMPLETE tid 5"},
        {G7NIC_CPL_CLOSE_CON_RPL, kCloseConRpl, false, "CPL_CLOSE_CON_RPL tid 5"},
        {G7NIC_CPL_PEER_CLOSE, kPeerClose, false, "CPL_PEER_CLOSE tid 5"},
        {G7NIC_CPL_ABORT_RPL_RSS, kAbortRplRss, false, "CPL_ABORT_RPL_RSS tid 5"},
        {G7NIC_CPL_ABORT_REQ_RSS, kAbortReqRss, false, "CPL_ABORT_REQ_RSS tid 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.traced) + (c.cplInBuffer ? " in a buffer" : " in the entry"));
        g_call = {};
        g7::ClearTrace(machine());
        UCHAR entry[64] = {};
        UCHAR buffer[64] = {};
        NicRxCtx buffered{};
        NicOfldRxCtx context{};
        if (c.cplInBuffer) {
            // The entry names another tid: only the buffer's counts.
            PutMessage(entry, c.opcode, 2);
            G7PutBe32(buffer, (ULONG)c.opcode << 24 | 5);
            buffered.BufferVa = buffer;
            context.RxCtx = &buffered;
        } else {
            PutMessage(entry, c.opcode, 5);
        }
        g_answer = STATUS_PENDING;
        EXPECT_EQ(Dispatch(entry, &context), STATUS_PENDING) << "the handler's status comes back";
        EXPECT_EQ(g_call.calls, 1);
        EXPECT_EQ(g_call.slot, c.slot);
        EXPECT_EQ(g_call.connection, tids_[5]);
        EXPECT_EQ(g_call.cpl, c.cplInBuffer ? buffer : entry + 8);
        EXPECT_EQ(g_call.context, &context);
        EXPECT_EQ(Traced(c.traced), 1u);
        if (c.slot == kAbortReqRss) {
            EXPECT_EQ(g_call.area, &nic()->ToeClient);
        }
    }
}

TEST_F(CplDispatchTest, AnFw4MessageOfTypeFourIsDispatchedAsTheMessageItCarries)
{
    UCHAR entry[64] = {};
    entry[0] = entry[8] = G7NIC_CPL_FW4_MSG;
    entry[9] = 4;
    PutMessage(entry + 16, G7NIC_CPL_RX_DATA, 6);
    EXPECT_EQ(Dispatch(entry), STATUS_SUCCESS);
    EXPECT_EQ(g_call.slot, kRxData);
    EXPECT_EQ(g_call.connection, tids_[6]) << "the inner tid, not the wrapper's word";
    EXPECT_EQ(g_call.cpl, entry + 24);
    EXPECT_EQ(Traced("CPL_RX_DATA tid 6"), 1u);

    // Another type is no wrapper: an FW4 message the offload client has no slot for.
    g_call = {};
    entry[9] = 1;
    EXPECT_EQ(Dispatch(entry), 0);
    EXPECT_EQ(g_call.calls, 0);
    EXPECT_EQ(Traced("invalid rx event opcode 192"), 1u);
}

TEST_F(CplDispatchTest, AnActiveOpenReplyInstallsItsConnectionUnderTheNewTid)
{
    UCHAR entry[64] = {};
    PutMessage(entry, G7NIC_CPL_ACT_OPEN_RPL, 7, kAtidCount - 1);
    tidTable_[7] = nullptr;
    EXPECT_EQ(Dispatch(entry), STATUS_SUCCESS);
    EXPECT_EQ(tidTable_[7], atids_[kAtidCount - 1]);
    EXPECT_EQ(g_call.slot, kActOpenRpl);
    EXPECT_EQ(g_call.connection, atids_[kAtidCount - 1]);
    EXPECT_EQ(Traced("CPL_ACT_OPEN_RPL atid 3 tid 7"), 1u);

    // One past the table is refused before anything is written.
    g_call = {};
    tidTable_[7] = nullptr;
    PutMessage(entry, G7NIC_CPL_ACT_OPEN_RPL, 7, kAtidCount);
    EXPECT_EQ(Dispatch(entry), 0);
    EXPECT_EQ(tidTable_[7], nullptr);
    EXPECT_EQ(g_call.calls, 0);
    EXPECT_EQ(Traced("[nic0] atid 4 is max atids 4"), 1u);
}

// The tid is the adapter's word and indexes the client's table: one outside the table
// reaches no handler and writes nothing.
TEST_F(CplDispatchTest, ATidOutsideTheClientsTableIsDropped)
{
    const UCHAR opcodes[] = {G7NIC_CPL_ACT_OPEN_RPL, G7NIC_CPL_ABORT_REQ_RSS, G7NIC_CPL_RX_DATA,
                             G7NIC_CPL_RX_DATA_DDP,  G7NIC_CPL_PEER_CLOSE,    G7NIC_CPL_FW4_ACK};
    for (UCHAR opcode : opcodes) {
        for (ULONG tid : {kTidCount, 0xFFFFFFu}) {
            SCOPED_TRACE(std::string(G7Nic_CplOpcodeName(opcode)) + " tid " + std::to_string(tid));
            g_call = {};
            g7::ClearTrace(machine());
            UCHAR entry[64] = {};
            PutMessage(entry, opcode, tid, 1);
            g_answer = STATUS_PENDING;
            EXPECT_EQ(Dispatch(entry), 0);
            EXPECT_EQ(g_call.calls, 0);
            EXPECT_EQ(Traced("tid " + std::to_string(tid) + " is max tids 8"), 1u);
        }
    }
    // A client that gave no tid table accepts no tid.
    nic()->ToeClient.TidTable = nullptr;
    UCHAR entry[64] = {};
    PutMessage(entry, G7NIC_CPL_PEER_CLOSE, 0);
    EXPECT_EQ(Dispatch(entry), 0);
    EXPECT_EQ(g_call.calls, 0);
}

// A client that fills only the handlers, the two tables and the atid count (no tid
// count) gets its messages for every tid the adapter has, and none beyond.
TEST_F(CplDispatchTest, AClientWithoutATidCountGetsTheAdaptersTids)
{
    tid_tables adapterTids{};
    adapterTids.ntids = kTidCount;
    tid_tables* saved = nic()->Common.TidTables;
    nic()->Common.TidTables = &adapterTids;
    nic()->ToeClient.TidCount = 0;
    for (ULONG tid : {0u, kTidCount - 1, kTidCount}) {
        SCOPED_TRACE(tid);
        g_call = {};
        UCHAR entry[64] = {};
        PutMessage(entry, G7NIC_CPL_PEER_CLOSE, tid);
        EXPECT_EQ(Dispatch(entry), 0);
        EXPECT_EQ(g_call.calls, tid < kTidCount ? 1 : 0);
        if (tid < kTidCount) {
            EXPECT_EQ(g_call.connection, tids_[tid]);
        }
    }
    // Without the adapter's tables either, no tid is accepted.
    nic()->Common.TidTables = nullptr;
    g_call = {};
    UCHAR entry[64] = {};
    PutMessage(entry, G7NIC_CPL_PEER_CLOSE, 0);
    EXPECT_EQ(Dispatch(entry), 0);
    EXPECT_EQ(g_call.calls, 0);
    nic()->Common.TidTables = saved;
}

TEST_F(CplDispatchTest, ReceivedDataTheClientTookCountsAsAUnicastFrame)
{
    struct Case {
        UCHAR opcode;
        NTSTATUS answer;
        ULONG64 frames;
    };
    const Case cases[] = {{G7NIC_CPL_RX_DATA, STATUS_SUCCESS, 1},
                          {G7NIC_CPL_RX_DATA_DDP, STATUS_SUCCESS, 1},
                          {G7NIC_CPL_RX_DATA, STATUS_PENDING, 0},
                          {G7NIC_CPL_RX_DATA_DDP, STATUS_UNSUCCESSFUL, 0},
                          {G7NIC_CPL_PEER_CLOSE, STATUS_SUCCESS, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(G7Nic_CplOpcodeName(c.opcode)) + " answered " + std::to_string(c.answer));
        queue_->Counters.UnicastFrames = 0;
        g_answer = c.answer;
        UCHAR entry[64] = {};
        PutMessage(entry, c.opcode, 1);
        EXPECT_EQ(Dispatch(entry), c.answer);
        EXPECT_EQ(queue_->Counters.UnicastFrames, c.frames);
    }
}

TEST_F(CplDispatchTest, AnOpcodeOutsideTheHandlerTableIsDropped)
{
    for (UCHAR opcode : {G7NIC_CPL_RX_PKT, G7NIC_CPL_SGE_EGR_UPDATE, (UCHAR)0x07}) {
        SCOPED_TRACE((int)opcode);
        g_call = {};
        UCHAR entry[64] = {};
        PutMessage(entry, opcode, 1);
        g_answer = STATUS_PENDING;
        EXPECT_EQ(Dispatch(entry), 0);
        EXPECT_EQ(g_call.calls, 0);
        EXPECT_EQ(Traced("[nic0] invalid rx event opcode " + std::to_string(opcode)), 1u);
    }
}

// The offload queues run whenever the keyword is on, yet nothing in the system installs
// a client, and a client may leave slots empty.
TEST_F(CplDispatchTest, WithoutAClientOrItsHandlerAMessageIsDroppedAndLoggedOnce)
{
    nic()->ToeClient.Handlers = nullptr;
    UCHAR entry[64] = {};
    for (UCHAR opcode : {G7NIC_CPL_RX_DATA, G7NIC_CPL_ACT_OPEN_RPL, G7NIC_CPL_PEER_CLOSE}) {
        PutMessage(entry, opcode, 1, 1);
        EXPECT_EQ(Dispatch(entry), 0);
    }
    EXPECT_EQ(Traced("[nic0] no offload client is installed"), 1u);
    EXPECT_EQ(nic()->ToeClient.TidTable[1], tids_[1]) << "an active-open reply installs nothing";

    InstallClient();
    handlers_.toe_peer_close = nullptr;
    PutMessage(entry, G7NIC_CPL_PEER_CLOSE, 1);
    g_answer = STATUS_PENDING;
    EXPECT_EQ(Dispatch(entry), 0);
    EXPECT_EQ(g_call.calls, 0);
}

TEST(CplOpcodeTableTest, HoldsEightyFourDistinctOpcodesInTableOrder)
{
    EXPECT_EQ(sizeof(CplOpcodeTable) / sizeof(CplOpcodeTable[0]), 84u);
    std::set<ULONG64> opcodes;
    for (const CplOpcodeName& row : CplOpcodeTable) {
        EXPECT_TRUE(opcodes.insert(row.Opcode).second) << std::hex << row.Opcode;
        ASSERT_NE(row.Name, nullptr);
    }
    EXPECT_EQ(CplOpcodeTable[0].Opcode, 0x40u);
    EXPECT_STREQ(CplOpcodeTable[0].Name, "ACT_ESTABLISH");
    EXPECT_EQ(CplOpcodeTable[83].Opcode, 0xEEu);
    EXPECT_STREQ(CplOpcodeTable[83].Name, "TX_PKT_XT");
}

TEST(CplOpcodeTableTest, LookupGivesTheNameOrNull)
{
    struct Case {
        ULONG opcode;
        const char* name;
    };
    const Case cases[] = {{0x40, "ACT_ESTABLISH"}, {0xEE, "TX_PKT_XT"},   {0x43, "SMT_READ_RP"},
                          {0x3F, nullptr},         {0x07, nullptr},       {0x39, "RX_DATA"},
                          {0x2B, "ABORT_REQ_RSS"}, {0x1EE, nullptr},      {0xC0, "FW4_MSG"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        const char* name = G7Nic_CplOpcodeName(c.opcode);
        if (c.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            EXPECT_STREQ(name, c.name);
        }
    }
}

}  // namespace
}  // namespace nictest
