// The virtual function's forms of the mode operations that stand alone: queue counts
// from the bus's grant, the transmit header with the frame's first bytes, statistics
// through the bus, the holdoff index from firmware parameters, link changes and the
// SR-IOV capabilities. They run on an initialised adapter's context, whose fields a
// case sets and puts back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "adapter_fixture.h"
#include "g7/hw.h"
#include "g7/trace.h"
#include "iwarp/qp.h"
#include "nic/doorbell.h"
#include "nic/link.h"
#include "nic/trace_log.h"
#include "virt/sriov_records.h"
#include "virt/vf_mode.h"

namespace {

class VfFormsTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        g7::SetTraceCapacity(machine(), 1 << 12);
        a_ = AddBusAdapter(g7::ChipGeneration::G9);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        n_ = nic(a_);
        savedCounts_ = n_->QueueCounts;
        savedConfig_ = n_->Config;
        savedGranted_ = n_->ChildRecord.IngressQueuesGranted;
        savedOwn_ = n_->ChildRecord.OwnInterrupts;
        std::memcpy(savedIdentity_, n_->Common.Identity, sizeof(savedIdentity_));
    }
    void TearDown() override
    {
        if (n_ != nullptr) {
            n_->QueueCounts = savedCounts_;
            n_->Config = savedConfig_;
            n_->ChildRecord.IngressQueuesGranted = savedGranted_;
            n_->ChildRecord.OwnInterrupts = savedOwn_;
            std::memcpy(n_->Common.Identity, savedIdentity_, sizeof(savedIdentity_));
        }
        NicAdapterTest::TearDown();
    }
    void SetAbc(ULONG A, ULONG B, ULONG C)
    {
        std::memcpy(n_->Common.Identity + 0xA0, &A, 4);
        std::memcpy(n_->Common.Identity + 0xA4, &B, 4);
        std::memcpy(n_->Common.Identity + 0xA8, &C, 4);
    }
    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }

    size_t a_ = 0;
    NicCtx* n_ = nullptr;
    NicQueueCounts savedCounts_{};
    NicConfig savedConfig_{};
    USHORT savedGranted_ = 0;
    UCHAR savedOwn_ = 0;
    UCHAR savedIdentity_[VBD_IDENTITY_BLOCK_SIZE] = {};
};

TEST_F(VfFormsTest, QueueCountsFollowTheGrantAndRefuseWhatWouldWrap)
{
    struct Row {
        const char* what;
        USHORT granted;
        ULONG A, B, C;
        bool busInterrupts;
        ULONG rss, processors;
        NTSTATUS status;
        USHORT eth;
    } rows[] = {
        {"6 granted", 6, 16, 8, 8, false, 1, 4, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"7 granted", 7, 16, 8, 8, false, 1, 4, STATUS_SUCCESS, 4},
        {"B bounds", 7, 16, 2, 8, false, 1, 4, STATUS_SUCCESS, 2},
        {"A below 2a", 7, 5, 8, 8, false, 1, 4, STATUS_SUCCESS, 2},
        {"bus interrupts take one", 7, 16, 8, 4, true, 1, 4, STATUS_SUCCESS, 2},
        {"RSS off", 7, 16, 8, 8, false, 0, 4, STATUS_SUCCESS, 1},
        {"C = 0", 7, 16, 8, 0, false, 1, 4, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"a = 0 with bus interrupts", 7, 16, 1, 8, true, 1, 4, STATUS_INSUFFICIENT_RESOURCES, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        n_->QueueCounts = savedCounts_;
        n_->ChildRecord.IngressQueuesGranted = r.granted;
        n_->ChildRecord.OwnInterrupts = r.busInterrupts ? 0 : 1;
        n_->Config.RssEnable = r.rss;
        n_->Config.NumRssQueues = 16;
        SetAbc(r.A, r.B, r.C);
        EXPECT_EQ(Vf_InitializeQueueCount(n_, r.processors), r.status);
        if (r.status == STATUS_SUCCESS) {
            EXPECT_EQ(n_->QueueCounts.RxEth, r.eth);
            EXPECT_EQ(n_->QueueCounts.TxEth, r.eth);
            EXPECT_EQ(n_->QueueCounts.TxCtrl, 0);
        }
    }
    EXPECT_EQ(Traced("MaxRxQues 6 is less than min Reqd 7"), 1u);
}

// A NET_BUFFER over the given pieces of one frame (MDLs of non-paged memory).
struct TestFrame {
    std::vector<std::vector<UCHAR>> pieces;
    std::vector<MDL> mdls;
    NET_BUFFER nb{};
    explicit TestFrame(const std::vector<size_t>& sizes)
    {
        UCHAR next = 0x10;
        for (size_t s : sizes) {
            pieces.emplace_back(s);
            for (auto& b : pieces.back()) b = next++;
        }
        mdls.resize(sizes.size());
        ULONG total = 0;
        for (size_t i = 0; i < sizes.size(); i++) {
            MDL& m = mdls[i];
            std::memset(&m, 0, sizeof(m));
            m.Next = i + 1 < sizes.size() ? &mdls[i + 1] : nullptr;
            m.Size = sizeof(MDL);
            m.MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
            m.MappedSystemVa = pieces[i].data();
            m.StartVa = pieces[i].data();
            m.ByteCount = static_cast<ULONG>(sizes[i]);
            total += m.ByteCount;
        }
        nb.CurrentMdl = nb.MdlChain = mdls.data();
        nb.DataLength = total;
    }
};

TEST_F(VfFormsTest, TransmitHeaderCarriesTheFramesFirstSixteenBytes)
{
    const ULONG w0 = 0x11000000, w1 = 0x22, w2lo = 0x33;
    struct Row {
        const char* what;
        std::vector<size_t> pieces;
        NTSTATUS status;
    } rows[] = {
        {"15 bytes", {15}, STATUS_INVALID_PARAMETER},
        {"contiguous", {60}, STATUS_SUCCESS},
        {"split after 10", {10, 50}, STATUS_SUCCESS},
        {"split in three", {4, 4, 52}, STATUS_SUCCESS},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TestFrame f(r.pieces);
        UCHAR header[32];
        std::memset(header, 0xEE, sizeof(header));
        EXPECT_EQ(Vf_WriteTxWrHdr(header, &f.nb, w0, w1, w2lo), r.status);
        if (r.status != STATUS_SUCCESS) continue;
        ULONG got0;
        std::memcpy(&got0, header, 4);
        EXPECT_EQ(got0, w0);
        for (int i = 0; i < 16; i++) EXPECT_EQ(header[16 + i], 0x10 + i) << "byte " << i;
    }
}

TEST_F(VfFormsTest, StatisticsComeFromTheBusAndTheQueuesByteCounters)
{
    // The bus's block: handle, then sixteen counters whose value is their byte offset.
    bus(a_).SetCommandHandler(G7_VF_GET_STATS, [](g7::BusChild&, ULONG, void* block) {
        for (ULONG off = 8; off < 136; off += 8) {
            ULONG64 v = off;
            std::memcpy(static_cast<UCHAR*>(block) + off, &v, 8);
        }
        return 0;
    });
    n_->TxQue[0].Counters.UnicastBytes = 1000;
    n_->TxQue[0].Counters.BroadcastBytes = 7;
    struct Row {
        ULONG code;
        ULONG64 value;
    } rows[] = {
        {0x00020101, 16 + 32 + 48}, {0x00020102, 88 + 104 + 120}, {0x00020103, 56}, {0x00020104, 128},
        {0x00020105, 0},            {0x00020202, 48},             {0x0002020C, 88}, {0x0002020D, 128},
        {0x00020201, 1000},         {0x00020205, 7},              {0x400, 1007},    {0x468, 56},
        {0x12345678, 0},
    };
    for (const Row& r : rows) {
        ULONG64 v = 99;
        EXPECT_EQ(Vf_GetStatistic(&n_->Common, r.code, &v), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(v, r.value) << std::hex << r.code;
    }
    // A refused command leaves the bus's counters zero.
    bus(a_).SetCommandResult(G7_VF_GET_STATS, -5);
    ULONG64 v = 99;
    (void)Vf_GetStatistic(&n_->Common, 0x00020101, &v);
    EXPECT_EQ(v, 0u);
    n_->TxQue[0].Counters = {};
    bus(a_).SetCommandHandler(G7_VF_GET_STATS, {});
}

TEST_F(VfFormsTest, HoldoffIndexIsTheSmallestValueNotBelowTheWantedOne)
{
    // Timer values 5, 10, 10, then 20 up; the first of equal values wins.
    bus(a_).SetCommandHandler(G7_QUERY_FW_PARAMS, [](g7::BusChild&, ULONG, void* block) {
        ULONG count;
        std::memcpy(&count, static_cast<UCHAR*>(block) + 8, 4);
        const ULONG* ids;
        ULONG* values;
        std::memcpy(&ids, static_cast<UCHAR*>(block) + 0x30, sizeof(ids));
        std::memcpy(&values, static_cast<UCHAR*>(block) + 0x38, sizeof(values));
        static const ULONG kTimers[10] = {5, 10, 10, 20, 30, 40, 50, 60, 70, 80};
        for (ULONG i = 0; i < count; i++) values[i] = kTimers[(ids[i] - 0x03001044) / 4];
        return 0;
    });
    EXPECT_EQ(Vf_FindTimerIndex(&n_->Common, 8), 1);
    EXPECT_EQ(Vf_FindTimerIndex(&n_->Common, 5), 0);
    EXPECT_EQ(Vf_FindTimerIndex(&n_->Common, 500), 0);  // none qualifies
    bus(a_).SetCommandHandler(G7_QUERY_FW_PARAMS, {});
    bus(a_).InjectCommandFailure(G7_QUERY_FW_PARAMS, -5, 1, 1);  // the second half fails
    EXPECT_EQ(Vf_FindTimerIndex(&n_->Common, 8), (LONG)0xFFFFFFFF);
}

TEST_F(VfFormsTest, SriovCapabilitiesSayVirtualFunction)
{
    EXPECT_EQ(Vf_SetupSriov(n_), NDIS_STATUS_SUCCESS);
    auto* hw = reinterpret_cast<NDIS_SRIOV_CAPABILITIES*>(&n_->HwSriovCapabilities);
    auto* cur = reinterpret_cast<NDIS_SRIOV_CAPABILITIES*>(&n_->CurrentSriovCapabilities);
    EXPECT_EQ(hw->SriovCapabilities, 5u);
    EXPECT_EQ(hw->Header.Size, 12u);
    EXPECT_EQ(cur->SriovCapabilities, 5u);
}

// A firmware command of a VF goes through its own bus child as command 4: the command at
// +8, its length at +0x10 and the reply buffer at +0x18, the bus's result passed back.
TEST_F(VfFormsTest, FirmwareMailboxIsBusCommandFourWithTheCommandLengthAndReply)
{
    struct Seen {
        ULONG64 command = 0, reply = 0;
        ULONG length = 0;
        int calls = 0;
    } seen;
    int answer = 0;
    bus(a_).SetCommandHandler(G7_FW_MAILBOX, [&](g7::BusChild&, ULONG, void* block) {
        const UCHAR* b = static_cast<const UCHAR*>(block);
        std::memcpy(&seen.command, b + 0x08, 8);
        std::memcpy(&seen.length, b + 0x10, 4);
        std::memcpy(&seen.reply, b + 0x18, 8);
        seen.calls++;
        return answer;
    });
    UCHAR command[48] = {}, reply[48] = {};
    for (int result : {0, -110}) {
        SCOPED_TRACE(result);
        answer = result;
        seen = {};
        EXPECT_EQ(Vf_VbdFwMailbox(&n_->Common, 7, command, sizeof(command), reply), result);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.command, reinterpret_cast<ULONG64>(command));
        EXPECT_EQ(seen.length, sizeof(command));
        EXPECT_EQ(seen.reply, reinterpret_cast<ULONG64>(reply));
    }
    bus(a_).SetCommandHandler(G7_FW_MAILBOX, {});
}

// The VLAN the host keeps for the function, read through bus command 113 at every
// restart: a refused read leaves VLAN 0 and success, with the error logged by the reader.
TEST_F(VfFormsTest, VlanIdComesFromTheBusAndAFailedReadLeavesNone)
{
    const ULONG savedVlan = n_->Config.VlanID;
    USHORT answer = 100;
    bus(a_).SetCommandHandler(G7_VF_GET_VLAN_ID, [&](g7::BusChild&, ULONG, void* block) {
        USHORT* out;
        std::memcpy(&out, static_cast<UCHAR*>(block) + 0x30, sizeof(out));
        *out = answer;
        return 0;
    });
    n_->Config.VlanID = 7;
    EXPECT_EQ(Vf_GetVlanId(n_), STATUS_SUCCESS);
    EXPECT_EQ(n_->Config.VlanID, 100u);
    bus(a_).SetCommandHandler(G7_VF_GET_VLAN_ID, {});
    bus(a_).InjectCommandFailure(G7_VF_GET_VLAN_ID, -5, 0, 1);
    EXPECT_EQ(Vf_GetVlanId(n_), STATUS_SUCCESS);
    EXPECT_EQ(n_->Config.VlanID, 0u);
    EXPECT_EQ(Traced(":_Vf_ReadVfVlanId] - [nic"), 1u);
    EXPECT_EQ(Traced("ERROR - Read VF vlan failed -5"), 1u);
    n_->Config.VlanID = savedVlan;
}

// A doorbell page or register window that records every write.
class RecordingWindow : public g7::RegisterWindowHandler {
public:
    explicit RecordingWindow(g7::Machine& machine) : base_(g7::MapRegisterWindow(machine, 4096, this)) {}
    ~RecordingWindow() override { g7::UnmapRegisterWindow(base_); }
    ULONG64 ReadRegister(ULONG, int) override { return 0; }
    void WriteRegister(ULONG offset, ULONG64 value, int width) override
    {
        EXPECT_EQ(width, 4);
        writes.emplace_back(offset, static_cast<ULONG>(value));
    }
    PUCHAR base() const { return base_; }
    std::vector<std::pair<ULONG, ULONG>> writes;

private:
    PUCHAR base_;
};

TEST_F(VfFormsTest, DoorbellsGoToTheQueuesPageWithItsIdAndFreeListsRingPerEightBuffers)
{
    RecordingWindow page(machine());
    // Free lists: 7 buffers ring nothing, the 8th rings one unit, 17 leave 1 pending.
    auto fl = std::make_unique<NicFreeList>();
    std::memset(static_cast<void*>(fl.get()), 0, sizeof(NicFreeList));
    fl->Header.DoorbellPage = page.base();
    fl->Header.DoorbellPageQid = 3;
    for (int i = 0; i < 7; i++) Vf_RingFlDoorbell(n_, fl.get());
    EXPECT_TRUE(page.writes.empty());
    Vf_RingFlDoorbell(n_, fl.get());
    ASSERT_EQ(page.writes.size(), 1u);
    EXPECT_EQ(page.writes[0], std::make_pair(8u, 1u | 0x6000u | (3u << 15)));
    for (int i = 0; i < 9; i++) Vf_RingFlDoorbell(n_, fl.get());
    EXPECT_EQ(page.writes.size(), 2u);
    EXPECT_EQ(fl->PendingDoorbellCount, 1u);

    // Transmit: the increment with the page's queue id at +8, the producer remembered.
    page.writes.clear();
    auto tx = std::make_unique<NicTxQue>();
    std::memset(static_cast<void*>(tx.get()), 0, sizeof(NicTxQue));
    tx->Header.DoorbellPage = page.base();
    tx->Header.DoorbellPageQid = 1;
    tx->Header.ProducerIndex = 42;
    Vf_RingTxDoorbell(n_, tx.get(), 5);
    ASSERT_EQ(page.writes.size(), 1u);
    EXPECT_EQ(page.writes[0], std::make_pair(8u, 5u | (1u << 15)));
    EXPECT_EQ(tx->LastDoorbellPidx, 42u);
    // A queue whose page could not be mapped rings nothing (and touches no memory).
    page.writes.clear();
    tx->Header.DoorbellPage = nullptr;
    Vf_RingTxDoorbell(n_, tx.get(), 5);
    EXPECT_TRUE(page.writes.empty());

    // Ingress re-arm: consumed | holdoff << 12 | queue id << 16 at the register window + 4.
    RecordingWindow window(machine());
    PUCHAR savedWindow = n_->Common.RegisterWindow;
    n_->Common.RegisterWindow = window.base();
    auto iq = std::make_unique<NicRespQue>();
    std::memset(static_cast<void*>(iq.get()), 0, sizeof(NicRespQue));
    iq->Header.Adapter = n_;
    iq->Header.RelQueueId = 9;
    Vf_RearmIngressQue(iq.get(), 17, 0x5);
    n_->Common.RegisterWindow = savedWindow;
    ASSERT_EQ(window.writes.size(), 1u);
    EXPECT_EQ(window.writes[0], std::make_pair(4u, 17u | (0x5u << 12) | (9u << 16)));
}

// A function's work queues have no doorbell but their mapped pages: the register
// window's kernel doorbell (offset 0) is never written for them.
TEST_F(VfFormsTest, WorkQueueDoorbellsRingOnlyTheQueuesMappedPage)
{
    RecordingWindow page(machine());
    RecordingWindow window(machine());
    auto qp = std::make_unique<xriw_qp>();
    std::memset(static_cast<void*>(qp.get()), 0, sizeof(xriw_qp));
    qp->wq.db = reinterpret_cast<volatile ULONG*>(window.base());
    qp->wq.sq.qid = 1040;
    qp->wq.rq.qid = 1041;
    qp->wq.sq.bar2_va = page.base();
    qp->wq.sq.bar2_qid = 2;
    vf_ring_sq_db(qp.get(), 3, 0);
    ASSERT_EQ(page.writes.size(), 1u);
    EXPECT_EQ(page.writes[0], std::make_pair(8u, 3u | (2u << 15)));
    vf_ring_sq_db(qp.get(), 0, 0);
    EXPECT_EQ(page.writes.size(), 1u);
    // The receive queue has no page: nothing is written anywhere.
    vf_ring_rq_db(qp.get(), 3, 0);
    EXPECT_EQ(page.writes.size(), 1u);
    EXPECT_TRUE(window.writes.empty());
}

// The chip generation comes from the PCI device id's top nibble (a physical and a virtual
// function value per generation, anything else 0); an information block the bus cannot
// read leaves both identity texts "Not available".
TEST_F(VfFormsTest, AdapterInformationTakesTheGenerationFromTheDeviceId)
{
    const ULONG savedId = n_->PciDeviceId;
    const ULONG savedChip = n_->Common.ChipIdentity;
    const struct {
        ULONG deviceId;
        ULONG generation;
    } cases[] = {{0x4401, 4}, {0x8c01, 4}, {0x5401, 5}, {0x9c01, 5}, {0x6401, 6}, {0xAc01, 6},
                 {0x0401, 0}, {0x7401, 0}, {0xF401, 0}};
    // The bus of a physical function answers no configuration-block read.
    bus(a_).InjectCommandFailure(G7_VF_READ_CFG_BLOCK, -95, 0, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.deviceId);
        n_->PciDeviceId = c.deviceId;
        n_->Common.ChipIdentity = 0x63;
        Vf_FillAdapterInfo(n_);
        EXPECT_EQ(G7Nic_ChipGeneration(&n_->Common), c.generation);
        EXPECT_EQ(n_->Common.ChipIdentity & 0xF, 0x3u);  // the revision stays
        EXPECT_STREQ(n_->VfIdentityText1, "Not available");
        EXPECT_STREQ(n_->VfIdentityText2, "Not available");
    }
    n_->PciDeviceId = savedId;
    n_->Common.ChipIdentity = savedChip;
}

}  // namespace
