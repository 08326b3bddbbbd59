// The virtual function's end of the PF-VF channel against a scripted physical function
// behind the bus's commands 96 and 97 (built from the channel's codec): opening with and
// without an answer, requests and their answers, answers that never come, the reader,
// forwarded adapter messages and forged answers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <g7_formats.h>
#include <g7_pfvf.h>

#include "../nic/adapter_fixture.h"
#include "g7/trace.h"
#include "iwarp/device.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/rx_handler.h"
#include "iwarp/rx_handler_seams.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/receive.h"
#include "pfvf_pf_script.h"
#include "virt/pfvf_vf.h"
#include "virt/vf_iwarp.h"
#include "virt/vf_mode.h"
#include "system_threads.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pfvftest::ScriptedPf;

ScriptedPf* g_pf;
int BusEntry(ULONG Command, PVOID Block) { return g_pf->Command(Command, static_cast<VbdCmdBlock*>(Block)); }

// What reached the provider: descriptor bytes and the payload.
struct Delivered {
    Bytes desc, payload;
    bool gather;
};
std::vector<Delivered>* g_delivered;
std::mutex g_deliveredLock;
int Provider(xriw_uld_context*, const UCHAR* Entry, NicRxBufList* BufList)
{
    std::lock_guard<std::mutex> g(g_deliveredLock);
    Delivered d{Bytes(Entry, Entry + 64), {}, BufList != nullptr};
    if (BufList != nullptr) d.payload.assign((const UCHAR*)BufList->FirstBuffer, (const UCHAR*)BufList->FirstBuffer + BufList->PayloadLength);
    g_delivered->push_back(d);
    return 0;
}

int g_uldMark;

class PfVfVfTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        g_pf = &pf_;
        g_delivered = &delivered_;
        xriw_uld_rx_handlerTestHook = Provider;
        g7::SetTraceCapacity(machine(), 1 << 14);
        savedFlags_ = WindbgTraceFlags;
        savedLevel_ = WindbgTraceLevel;
        WindbgTraceFlags |= TRACE_FLAG_PFVF;
        WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
        // The VF adapter's record as the bus attachment leaves it: its command entry and
        // its RDMA ingress queue.
        vf_ = (NicCtx*)ExAllocatePoolZero(NonPagedPoolNx, sizeof(NicCtx), 'tfvp');
        ASSERT_NE(vf_, nullptr);
        vf_->ChildRecord.CommandEntry = BusEntry;
        vf_->RespQue[G7NIC_RX_RDMA_FIRST].Header.RelQueueId = 0x42;
        vf_->UldContext = reinterpret_cast<xriw_uld_context*>(&g_uldMark);
    }
    void TearDown() override
    {
        if (vf_ != nullptr) {
            PfVf_Vf_Iwarp_Deinit(vf_);
            ExFreePoolWithTag(vf_, 'tfvp');
        }
        xriw_uld_rx_handlerTestHook = nullptr;
        WindbgTraceFlags = savedFlags_;
        WindbgTraceLevel = savedLevel_;
        NicAdapterTest::TearDown();
    }
    int Open() { return PfVf_Vf_Iwarp_Init(vf_, &info_); }
    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }
    void Forward(const Bytes& Cpl, ULONG PayloadLength, size_t Declared = SIZE_MAX)
    {
        Bytes r(PFVF_CPL_RSP_HEADER + PayloadLength, 0);
        PfVfPut16(r.data(), PFVF_MSG_CPL);
        PfVfPut32(r.data() + PFVF_CPL_DESC_OFFSET, 48);
        PfVfPut32(r.data() + PFVF_CPL_DESC_LENGTH, 64);
        PfVfPut32(r.data() + PFVF_CPL_PAYLOAD_OFFSET, 112);
        PfVfPut32(r.data() + PFVF_CPL_PAYLOAD_LENGTH, Declared == SIZE_MAX ? PayloadLength : (ULONG)Declared);
        r[PFVF_CPL_DESC] = Cpl[0];
        std::memcpy(r.data() + PFVF_CPL_DESC + 8, Cpl.data(), std::min<size_t>(Cpl.size(), 40));
        for (ULONG i = 0; i < PayloadLength; i++) r[PFVF_CPL_PAYLOAD + i] = (uint8_t)(i * 3);
        std::lock_guard<std::mutex> g(pf_.lock);
        pf_.Respond(r);
    }
    std::vector<Delivered> Taken()
    {
        std::lock_guard<std::mutex> g(g_deliveredLock);
        std::vector<Delivered> d = delivered_;
        delivered_.clear();
        return d;
    }

    ScriptedPf pf_;
    NicCtx* vf_ = nullptr;
    tarnet_lower_layer_info info_{};
    std::vector<Delivered> delivered_;
    ULONG savedFlags_ = 0;
    ULONG savedLevel_ = 0;
};

TEST_F(PfVfVfTest, OpeningTakesTheInitAnswerByTheReadAfterItsWaitAndClosingSaysSo)
{
    // The PF's record as it sends it: its own chip, adapter-memory offsets, and words a
    // function takes from its own record instead.
    tarnet_lower_layer_info sent{};
    sent.chip_version = 0x52;
    sent.pbl_offset = 0x1000;
    sent.stag_offset = 0x2000;
    sent.zero_word = 7;
    sent.ones_word = 0x12345678;  // not the PF's usual all-ones: the function must keep what came
    sent.max_ord_ird = 9;
    std::memcpy(pf_.uldRecord.data(), &sent, sizeof(sent));
    vf_->Common.ChipIdentity = 0x61;
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(pf_.messages.size(), 1u);
    const Bytes& init = pf_.messages[0];
    ASSERT_EQ(init.size(), PFVF_IWARP_MSG_SIZE);
    EXPECT_EQ(PfVfGet16(init.data() + PFVF_MSG_TYPE), PFVF_MSG_IWARP);
    EXPECT_EQ(init[PFVF_MSG_OP], PFVF_OP_INIT);
    EXPECT_EQ(vf_->VfId, 5u);
    ASSERT_NE(vf_->Common.TidTables, nullptr);
    EXPECT_EQ(vf_->Common.TidTables->ntids, 64u);
    EXPECT_EQ(vf_->Common.TidTables->nstids, 16u);
    EXPECT_EQ(vf_->Common.TidTables->natids, 32u);
    EXPECT_EQ(vf_->Common.TidTables->stid_base, 100);
    EXPECT_EQ(info_.adapter, vf_);
    EXPECT_EQ(info_.tids, vf_->Common.TidTables);
    EXPECT_EQ(vf_->Common.ResourceRanges.Pbl.Start, 0x40000u);
    // The tables the lower-layer record points at are the PF's, kept in this adapter's
    // record where the PF keeps them, and the record points at this adapter's copies.
    EXPECT_EQ(std::memcmp(vf_->UldRxQueIds, pf_.replyQueues, sizeof(pf_.replyQueues)), 0);
    EXPECT_EQ(std::memcmp(vf_->Common.Identity + VBD_IDENTITY_MTU_TABLE, pf_.mtus, sizeof(pf_.mtus)), 0);
    EXPECT_EQ(info_.rxq_ids, vf_->UldRxQueIds);
    EXPECT_EQ(info_.mtus, reinterpret_cast<USHORT*>(vf_->Common.Identity + VBD_IDENTITY_MTU_TABLE));
    EXPECT_EQ(info_.chip_version, 0x61);
    EXPECT_EQ(info_.pbl_offset, 0u);
    EXPECT_EQ(info_.stag_offset, 0u);
    EXPECT_EQ(info_.zero_word, 0u);
    EXPECT_EQ(info_.ones_word, 0x12345678u);
    EXPECT_EQ(info_.max_ord_ird, 9u);  // the PF's, as the rest of the record
    EXPECT_EQ(vf_->VfChannel->RxSkbCount, (4u + 2u) * 8u);
    EXPECT_NE(vf_->VfChannel->PollThread, nullptr);
    // The polling thread reads every 200 ms.
    Forward({0x26, 0, 0, 9}, 0);
    machine().Advance(g7::Milliseconds(250));
    EXPECT_EQ(Taken().size(), 1u);
    PfVf_Vf_Iwarp_Deinit(vf_);
    ASSERT_EQ(pf_.messages.size(), 2u);
    EXPECT_EQ(pf_.messages[1][PFVF_MSG_OP], PFVF_OP_TEARDOWN);
    EXPECT_EQ(vf_->VfChannel, nullptr);
    EXPECT_EQ(vf_->Common.TidTables, nullptr);
}

// The provider's message buffers (its alloc and free slots, which name the adapter)
// come from the function's buffer list when 512 bytes hold them, and go back to it with
// their last reference; a longer one is the pool's, with the caller's tag.
TEST_F(PfVfVfTest, MessageBuffersComeFromAndGoBackToTheFunctionsList)
{
    ASSERT_EQ(Open(), 0);
    skb_queue_head& list = vf_->VfChannel->RxSkbList;
    auto listed = [&] {
        size_t n = 0;
        for (PLIST_ENTRY e = list.list.Flink; e != &list.list; e = e->Flink) n++;
        return n;
    };
    const size_t full = listed();
    ASSERT_EQ(full, vf_->VfChannel->RxSkbCount);
    skb* small = vf_alloc_skb(vf_, PFVF_VF_SKB_SIZE, 'tsfv');
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(listed(), full - 1);
    EXPECT_EQ(small->pool_tag, PFVF_VF_SKB_TAG);
    std::memset(skb_put(small, PFVF_VF_SKB_SIZE), 0x5A, PFVF_VF_SKB_SIZE);  // holds what was asked
    skb_get(small);
    vf_kfree_skb(vf_, small);
    EXPECT_EQ(listed(), full - 1) << "a reference is still held";
    vf_kfree_skb(vf_, small);
    EXPECT_EQ(listed(), full);
    // Every list buffer comes out reset, the one given back last among them.
    std::vector<skb*> taken;
    for (size_t i = 0; i < full; i++) {
        taken.push_back(vf_alloc_skb(vf_, 64, 'tsfv'));
        EXPECT_EQ(taken.back()->len, 0u);
        EXPECT_EQ(taken.back()->users, 1);
    }
    EXPECT_EQ(taken.back(), small);
    EXPECT_EQ(listed(), 0u);
    for (skb* b : taken) vf_kfree_skb(vf_, b);
    EXPECT_EQ(listed(), full);

    skb* large = vf_alloc_skb(vf_, PFVF_VF_SKB_SIZE + 1, 'tsfv');
    ASSERT_NE(large, nullptr);
    EXPECT_EQ(large->pool_tag, (ULONG)'tsfv');
    EXPECT_EQ(listed(), full);
    vf_kfree_skb(vf_, large);  // to the pool: the verifier sees it freed
    EXPECT_EQ(listed(), full);
    vf_kfree_skb(vf_, nullptr);
}

TEST_F(PfVfVfTest, OpeningWithNoAnswerFailsAndLeavesNothing)
{
    pf_.answer = false;
    EXPECT_EQ(Open(), -12);
    EXPECT_EQ(Traced("Error status received from PF 0xffffffff"), 1u);
    EXPECT_EQ(vf_->VfChannel, nullptr);
    EXPECT_EQ(vf_->Common.TidTables, nullptr);
    // A send that fails fails the open too.
    pf_.answer = true;
    pf_.failWrites = 1;
    EXPECT_EQ(Open(), -12);
    EXPECT_EQ(vf_->VfChannel, nullptr);
    // The verifier finds anything left at the test's end.
}

// A PF answer whose CQ or QP range holds nothing the function may use (none, or no more
// than the 20 ids it never hands out, which would wrap) leaves the function without RDMA
// and closes the channel it opened.
TEST_F(PfVfVfTest, LowerLayerStartWithoutUsableCqOrQpRangeClosesTheChannel)
{
    struct Row {
        ULONG qpSize, cqSize;
    } rows[] = {{1024, 0}, {0, 1024}, {20, 1024}, {1024, 20}, {0x10000, 1024}};
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "qp size " << r.qpSize << ", cq size " << r.cqSize);
        pf_.messages.clear();
        pf_.qpCqRanges[1] = r.qpSize;
        pf_.qpCqRanges[3] = r.cqSize;
        EXPECT_EQ(Vf_UldInit(vf_), nullptr);
        EXPECT_EQ(vf_->UldContext, nullptr);
        ASSERT_EQ(pf_.messages.size(), 2u);
        EXPECT_EQ(pf_.messages[0][PFVF_MSG_OP], PFVF_OP_INIT);
        EXPECT_EQ(pf_.messages[1][PFVF_MSG_OP], PFVF_OP_TEARDOWN);
        EXPECT_EQ(vf_->VfChannel, nullptr);
        EXPECT_EQ(vf_->Common.TidTables, nullptr);
        // The upper halves (the adapter-wide starts) are gone from every word.
        EXPECT_EQ(vf_->Common.ResourceRanges.QpId.Start, 0x400u);
        EXPECT_EQ(vf_->Common.ResourceRanges.CqId.Size, r.cqSize & 0xFFFF);
    }
    EXPECT_EQ(Traced("PfVf_Vf_Iwarp_Init failed"), 0u);
    // A channel that never opens is not closed again.
    pf_.answer = false;
    pf_.messages.clear();
    EXPECT_EQ(Vf_UldInit(vf_), nullptr);
    EXPECT_EQ(pf_.messages.size(), 1u);
    EXPECT_EQ(Traced("PfVf_Vf_Iwarp_Init failed 0xfffffff4"), 1u);
    vf_->UldContext = reinterpret_cast<xriw_uld_context*>(&g_uldMark);
}

// The provider hands the adapter the function's CQ and QP ids as they are: a PF whose
// adapter-wide starts differ from the ones the function sees (an offset the provider would
// have to add) leaves the function without RDMA, its channel closed.
TEST_F(PfVfVfTest, LowerLayerStartRefusesAnIdOffsetFromThePf)
{
    const ULONG rows[][2] = {{0x05000400, 0x04000400}, {0x04000400, 0x04010400}};
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "qp start " << r[0] << ", cq start " << r[1]);
        pf_.messages.clear();
        pf_.qpCqRanges[0] = r[0];
        pf_.qpCqRanges[2] = r[1];
        EXPECT_EQ(Vf_UldInit(vf_), nullptr);
        EXPECT_EQ(vf_->UldContext, nullptr);
        ASSERT_EQ(pf_.messages.size(), 2u);
        EXPECT_EQ(pf_.messages[1][PFVF_MSG_OP], PFVF_OP_TEARDOWN);
        EXPECT_EQ(vf_->VfChannel, nullptr);
    }
    EXPECT_EQ(Traced("offsets"), 2u);
    vf_->UldContext = reinterpret_cast<xriw_uld_context*>(&g_uldMark);
}

TEST_F(PfVfVfTest, RequestsCarryTheirFieldsAndGetTheirAnswersOrTheirKindsRefusalInTime)
{
    ASSERT_EQ(Open(), 0);
    pf_.results[PFVF_RES_PBL] = 0x41000;
    pf_.results[PFVF_RES_ATID] = 7;
    pf_.results[PFVF_RES_L2T_IDX] = 1;
    int owner;
    EXPECT_EQ(PfVf_Vf_AllocResource(vf_, PFVF_RES_PBL, 4096, &owner), 0x41000u);
    Bytes m = pf_.messages.back();
    ASSERT_EQ(m.size(), PFVF_RES_MSG_SIZE);
    EXPECT_EQ(m[PFVF_MSG_KIND], PFVF_RES_PBL);
    EXPECT_EQ(m[PFVF_MSG_OP], PFVF_OP_ALLOC);
    EXPECT_EQ(PfVfGet32(m.data() + PFVF_MSG_VALUE), 4096u);
    EXPECT_EQ(PfVfGet64(m.data() + PFVF_MSG_HANDLE), (ULONG64)(ULONG_PTR)&owner);
    EXPECT_EQ(PfVf_Vf_AllocResource(vf_, PFVF_RES_ATID, 0, nullptr), 7u);
    // An L2T request travels whole and comes back over the caller's entry.
    UCHAR entry[PFVF_L2T_SIZE] = {};
    entry[PFVF_L2T_DEST] = 2;
    PfVfPut32(entry + PFVF_L2T_REQ_TYPE, PFVF_L2T_REQ_ADD);
    EXPECT_EQ(PfVf_Vf_AllocResource(vf_, PFVF_RES_L2T_IDX, PFVF_L2T_SIZE, entry), 1u);
    EXPECT_EQ(PfVfGet32(pf_.messages.back().data() + PFVF_MSG_INLINE + PFVF_L2T_REQ_TYPE), PFVF_L2T_REQ_ADD);
    EXPECT_EQ(PfVfGet16(entry + PFVF_L2T_HW_INDEX), 0x77u);
    EXPECT_EQ(PfVfGet64(entry + PFVF_L2T_HANDLE), 0xABCD0001u);
    // Releases: the id, the handle or the inline address; never answered.
    PfVf_Vf_FreeResource(vf_, PFVF_RES_ATID, 7, 0);
    EXPECT_EQ(PfVfGet32(pf_.messages.back().data() + PFVF_MSG_ID), 7u);
    PfVf_Vf_FreeResource(vf_, PFVF_RES_L2T_IDX, 0xABCD0001, 0);
    EXPECT_EQ(PfVfGet64(pf_.messages.back().data() + PFVF_MSG_HANDLE), 0xABCD0001u);

    // A work request: done -> completion; refused -> -1 and the packet stays.
    pkt_ctx* p = (pkt_ctx*)ExAllocatePoolZero(NonPagedPoolNx, sizeof(pkt_ctx), 'tkpt');
    ASSERT_NE(p, nullptr);
    p->Data = p->Inline;
    p->DataLength = 48;
    p->Inline[0] = 0x05;
    p->Inline[16] = 0x03;
    p->ControlQueue = 1;
    pf_.wrStatus = (ULONG)STATUS_INVALID_PARAMETER;
    EXPECT_EQ(PfVf_Vf_SubmitWr(vf_, p, 1), -1);
    m = pf_.messages.back();
    EXPECT_EQ(PfVfGet32(m.data() + PFVF_MSG_WR_FLAGS), 1u);
    EXPECT_EQ(PfVfGet32(m.data() + PFVF_MSG_WR_CLASS), PFVF_QUEUE_CLASS_CTRL);
    EXPECT_EQ(PfVfGet32(m.data() + PFVF_MSG_WR_LENGTH), 48u);
    EXPECT_EQ(m[PFVF_MSG_WR_DATA + 16], 0x03);
    EXPECT_EQ(Traced("cpl sent: ACT_OPEN_REQ"), 1u);
    pf_.wrStatus = 0;
    EXPECT_EQ(PfVf_Vf_SubmitWr(vf_, p, 0), 0);  // freed: no completion routine
    p = nullptr;

    // No answer: 30 s, then the kind's refusal; a failed send is a refusal at once.
    pf_.answer = false;
    EXPECT_EQ(PfVf_Vf_AllocResource(vf_, PFVF_RES_ATID, 0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(PfVf_Vf_AllocResource(vf_, PFVF_RES_QID, 0, nullptr), 0u);
    EXPECT_EQ((int)PfVf_Vf_AllocResource(vf_, PFVF_RES_CLIP, 28, entry), -110);
    pkt_ctx* q = (pkt_ctx*)ExAllocatePoolZero(NonPagedPoolNx, sizeof(pkt_ctx), 'tkpt');
    q->Data = q->Inline;
    q->DataLength = 32;
    EXPECT_EQ(PfVf_Vf_SubmitWr(vf_, q, 0), -110);
    q->DataLength = PFVF_VF_WR_MAX + 1;
    EXPECT_EQ(PfVf_Vf_SubmitWr(vf_, q, 0), -12);
    ExFreePoolWithTag(q, 'tkpt');
    pf_.failWrites = 1;
    EXPECT_EQ(PfVf_Vf_AllocResource(vf_, PFVF_RES_STID, 2, nullptr), 0xFFFFFFFFu);
    // An answer that comes after its sender gave up is discarded.
    pf_.answer = true;
    Bytes late(PFVF_RES_RSP_SIZE);
    PfVfBuildResponse(late.data(), (ULONG)late.size(), PFVF_MSG_RES, PFVF_RES_QID, 1, 0, 0x1234);
    {
        std::lock_guard<std::mutex> g(pf_.lock);
        pf_.Respond(late);
    }
    const ULONG stray = vf_->VfChannel->StrayAnswers;
    EXPECT_EQ(PfVf_Vf_ReadBlocks(vf_), -1);
    EXPECT_EQ(vf_->VfChannel->StrayAnswers, stray + 1);
}

// The tid forms of a function: a server tid of either family, a server-filter tid and an
// active-open tid are asked of the PF with the family and the owner; an answer puts the
// owner at its own entry and raises the kind's in-use count by what the id takes (two for
// a non-IPv4 server); the release with the same family gives both back. A refusal, and a
// request that cannot be sent at all, answer -1 and leave the tables alone.
TEST_F(PfVfVfTest, TidFormsKeepTheOwnerAtItsEntryAndTheInUseCountsByFamily)
{
    ASSERT_EQ(Open(), 0);
    tid_tables* tids = vf_->Common.TidTables;
    ASSERT_NE(tids, nullptr);
    ASSERT_EQ(tids->stid_base, 100);
    ASSERT_EQ(tids->nstids, 16u);
    xriw_rdev rdev{};
    rdev.lli.adapter = vf_;
    // Every owner entry the tables have, in one block.
    PVOID* const slots = tids->tid_tab;
    const size_t nslots = tids->ntids + tids->nstids + tids->natids;
    auto owners = [&] {
        std::vector<std::pair<size_t, PVOID>> set;
        for (size_t i = 0; i < nslots; i++)
            if (slots[i] != nullptr) set.emplace_back(i, slots[i]);
        return set;
    };
    auto counts = [&] { return std::vector<LONG>{tids->stids_in_use, tids->sftids_in_use, tids->atids_in_use}; };
    enum Form { Stid, Sftid, Atid };
    const struct {
        const char* what;
        Form form;
        int family;
        ULONG answer;     // the PF's
        PVOID* entry;     // where the owner goes (null: nowhere)
        UCHAR kind;       // of the messages
        std::vector<LONG> raised;  // stids, sftids, atids in use
    } rows[] = {
        {"IPv4 server", Stid, TID_FAMILY_IPV4, 103, &tids->stid_tab[3], PFVF_RES_STID, {1, 0, 0}},
        {"IPv6 server", Stid, TID_FAMILY_IPV6, 106, &tids->stid_tab[6], PFVF_RES_STID, {2, 0, 0}},
        {"server filter past the server range", Sftid, TID_FAMILY_IPV4, 100 + 16 + 2, nullptr, PFVF_RES_SFTID,
         {0, 1, 0}},
        {"active open", Atid, 0, 7, &tids->atid_tab[7], PFVF_RES_ATID, {0, 0, 1}},
    };
    int owner;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<LONG> before = counts();
        auto alloc = [&]() -> int {
            switch (r.form) {
            case Stid: return vf_alloc_stid(&rdev, tids, r.family, &owner);
            case Sftid: return vf_alloc_sftid(&rdev, tids, r.family, &owner);
            default: return vf_alloc_atid(&rdev, tids, &owner);
            }
        };
        // Refused by the PF, and never sent: -1, nothing recorded.
        pf_.results[r.kind] = 0xFFFFFFFF;
        EXPECT_EQ(alloc(), -1);
        pf_.results[r.kind] = r.answer;
        pf_.failWrites = 1;
        EXPECT_EQ(alloc(), -1);
        EXPECT_EQ(pf_.failWrites, 0);
        EXPECT_EQ(counts(), before);
        EXPECT_TRUE(owners().empty());

        ASSERT_EQ(alloc(), (int)r.answer);
        const Bytes m = pf_.messages.back();
        EXPECT_EQ(m[PFVF_MSG_KIND], r.kind);
        EXPECT_EQ(m[PFVF_MSG_OP], PFVF_OP_ALLOC);
        EXPECT_EQ(PfVfGet32(m.data() + PFVF_MSG_VALUE), (ULONG)r.family);
        EXPECT_EQ(PfVfGet64(m.data() + PFVF_MSG_HANDLE), (ULONG64)(ULONG_PTR)&owner);
        std::vector<LONG> raised = before;
        for (size_t i = 0; i < raised.size(); i++) raised[i] += r.raised[i];
        EXPECT_EQ(counts(), raised);
        using Owners = std::vector<std::pair<size_t, PVOID>>;
        const Owners expected = r.entry == nullptr ? Owners{} : Owners{{(size_t)(r.entry - slots), &owner}};
        EXPECT_EQ(owners(), expected);

        const size_t sent = pf_.messages.size();
        if (r.form == Atid)
            vf_free_atid(&rdev, tids, (int)r.answer);
        else
            vf_free_stid(&rdev, tids, (int)r.answer, r.family);
        ASSERT_EQ(pf_.messages.size(), sent + 1);
        const Bytes f = pf_.messages.back();
        EXPECT_EQ(f[PFVF_MSG_KIND], r.form == Atid ? PFVF_RES_ATID : PFVF_RES_STID);
        EXPECT_EQ(f[PFVF_MSG_OP], PFVF_OP_FREE);
        EXPECT_EQ(PfVfGet32(f.data() + PFVF_MSG_ID), r.answer);
        EXPECT_EQ(PfVfGet32(f.data() + PFVF_MSG_VALUE), (ULONG)r.family);
        EXPECT_EQ(counts(), before);
        EXPECT_TRUE(owners().empty());
    }
}

TEST_F(PfVfVfTest, ForwardedMessagesReachTheProviderOnceWhateverTheirSize)
{
    ASSERT_EQ(Open(), 0);
    PfVf_Vf_StopPollThread(vf_);  // reads only when the test asks
    Forward({0x26, 0, 0, 9}, 0);
    Forward({0x39, 0, 0, 9}, 300);
    Forward({0x39, 0, 0, 9}, 700);  // more than a list buffer holds
    EXPECT_EQ(PfVf_Vf_ReadBlocks(vf_), -1);
    std::vector<Delivered> d = Taken();
    ASSERT_EQ(d.size(), 3u);
    EXPECT_FALSE(d[0].gather);
    EXPECT_EQ(d[0].desc[0], 0x26);
    EXPECT_EQ(d[0].desc[11], 9);
    ASSERT_TRUE(d[1].gather);
    EXPECT_EQ(d[1].payload.size(), 300u);
    EXPECT_EQ(d[1].payload[299], (uint8_t)(299 * 3));
    ASSERT_EQ(d[2].payload.size(), 700u);
    EXPECT_EQ(d[2].payload[699], (uint8_t)(699 * 3));
    // Read again: nothing is delivered twice, also when the PF copies nothing for an
    // empty ring (the reader cleared the header itself).
    pf_.headerWhenEmpty = false;
    EXPECT_EQ(PfVf_Vf_ReadBlocks(vf_), -1);
    EXPECT_TRUE(Taken().empty());
    // A second reader returns at once.
    InterlockedExchange(&vf_->VfChannel->ReaderBusy, 1);
    EXPECT_EQ(PfVf_Vf_ReadBlocks(vf_), 1);
    InterlockedExchange(&vf_->VfChannel->ReaderBusy, 0);
}

TEST_F(PfVfVfTest, ForgedAnswersAreNotFollowedPastTheirBytes)
{
    ASSERT_EQ(Open(), 0);
    PfVf_Vf_StopPollThread(vf_);
    // A payload length past the response is not delivered; the next one is.
    Forward({0x39, 0, 0, 9}, 16, 1000);
    Forward({0x26, 0, 0, 9}, 0);
    EXPECT_EQ(PfVf_Vf_ReadBlocks(vf_), -1);
    std::vector<Delivered> d = Taken();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].desc[0], 0x26);
    // Entry counts of 0 or past the answer end the walk.
    UCHAR answer[PFVF_STAGE_SIZE] = {};
    PfVfPut32(answer, 256);
    PfVfPut32(answer + 4, 16);
    PfVfPut32(answer + 16, 0x3A01);  // 0 entries
    EXPECT_EQ(PfVf_Vf_InterpretBlock(vf_, answer, sizeof(answer)), 0);
    PfVfPut32(answer + 16, 0x3A0F);  // 7 entries in an answer of 2
    EXPECT_EQ(PfVf_Vf_InterpretBlock(vf_, answer, sizeof(answer)), 0);
    EXPECT_TRUE(Taken().empty());
    // Other types are skipped.
    Bytes other(64, 0);
    other[0] = 9;
    {
        std::lock_guard<std::mutex> g(pf_.lock);
        pf_.Respond(other);
    }
    EXPECT_EQ(PfVf_Vf_ReadBlocks(vf_), -1);
    EXPECT_TRUE(Taken().empty());
}

TEST_F(PfVfVfTest, ANoticeOfChangedBlocksReadsTheAnswers)
{
    ASSERT_EQ(Open(), 0);
    PfVf_Vf_StopPollThread(vf_);
    Forward({0x26, 0, 0, 9}, 0);
    EXPECT_EQ(PfVf_Vf_BlocksInvalidated(vf_, 2), NDIS_STATUS_SUCCESS);  // the VLAN only (bus command 113)
    EXPECT_TRUE(Taken().empty());
    EXPECT_EQ(PfVf_Vf_BlocksInvalidated(vf_, 3), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Taken().size(), 1u);
}


// ---------------------------------------------------------------------------
// The L2T forms: the function's entries live in its own table, their references at the
// physical function.

class VfL2tTest : public PfVfVfTest {
protected:
    static constexpr ULONG kSlot = 7;
    void SetUp() override
    {
        PfVfVfTest::SetUp();
        vf_->Common.Adapter = vf_;
        vf_->Common.LldPort.Common = &vf_->Common;
        vf_->Common.LldPort.PortChannel[0] = 2;
        vf_->ChildRecord.SharedResourceSlot = kSlot;
        table_ = xriw_l2t_init(16);
        ASSERT_NE(table_, nullptr);
        xriw_shared_resource_slots[kSlot].l2t = table_;
        rdev_ = (xriw_rdev*)ExAllocatePoolZero(NonPagedPoolNx, sizeof(xriw_rdev), 'tvdr');
        ASSERT_NE(rdev_, nullptr);
        rdev_->lli.adapter = vf_;
        ASSERT_EQ(Open(), 0);
        pf_.results[PFVF_RES_L2T_IDX] = 1;
    }
    void TearDown() override
    {
        xriw_shared_resource_slots[kSlot].l2t = nullptr;
        l2t_free_table(table_);
        ExFreePoolWithTag(rdev_, 'tvdr');
        PfVfVfTest::TearDown();
    }
    l2t_entry* Add(const SOCKADDR* Dest, UCHAR MacLast)
    {
        const UCHAR mac[6] = {2, 0, 0, 0, 0, MacLast};
        return vf_l2t_add(rdev_, vf_, Dest, mac, 1500, 0xFFFFFFFF);
    }
    // The L2T request of the last message, and how many messages came since `Before`.
    const UCHAR* LastRequest() { return pf_.messages.back().data() + PFVF_MSG_INLINE; }
    l2t_entry* Lookup(const SOCKADDR* Dest)
    {
        KIRQL irql;
        KeAcquireSpinLock(&table_->lock, &irql);
        l2t_entry* e = l2t_hash_lookup(table_, Dest, 2, L2T_NO_VLAN);
        KeReleaseSpinLock(&table_->lock, irql);
        return e;
    }

    l2t_table* table_ = nullptr;
    xriw_rdev* rdev_ = nullptr;
};

SOCKADDR_IN V4(UCHAR Last)
{
    SOCKADDR_IN a{};
    a.sin_family = AF_INET;
    a.sin_addr.S_un.S_addr = 0x0000000A | (ULONG)Last << 24;
    return a;
}

TEST_F(VfL2tTest, ANewDestinationIsAddedAtThePfAndFoundAgainByReference)
{
    SOCKADDR_IN a = V4(2);
    l2t_entry* e = Add((SOCKADDR*)&a, 0xA);
    ASSERT_NE(e, nullptr);
    const UCHAR* r = LastRequest();
    EXPECT_EQ(PfVfGet32(r + PFVF_L2T_REQ_TYPE), PFVF_L2T_REQ_ADD);
    EXPECT_EQ(PfVfGet16(r + PFVF_L2T_REQ_DEST), AF_INET);
    EXPECT_EQ(std::memcmp(r + PFVF_L2T_REQ_DEST + 4, &a.sin_addr, 4), 0);
    EXPECT_EQ(r[PFVF_L2T_REQ_MAC + 5], 0xA);
    EXPECT_EQ(PfVfGet32(r + PFVF_L2T_REQ_VALUE), 1500u);
    // The answer's index and handle; the function's own fields.
    auto* v = reinterpret_cast<vf_l2t_entry*>(e);
    EXPECT_EQ(e->hw_index, 0x77);
    EXPECT_EQ(v->pf_handle, 0xABCD0001u);
    EXPECT_EQ(e->owner, rdev_);
    EXPECT_EQ(e->table, table_);
    EXPECT_EQ(e->channel, 2u);
    EXPECT_EQ(e->vlan, L2T_NO_VLAN);
    EXPECT_EQ(Lookup((SOCKADDR*)&a), e);

    // The same next hop again: only another reference (of the entry's own destination).
    const size_t before = pf_.messages.size();
    EXPECT_EQ(Add((SOCKADDR*)&a, 0xA), e);
    ASSERT_EQ(pf_.messages.size(), before + 1);
    EXPECT_EQ(PfVfGet32(LastRequest() + PFVF_L2T_REQ_TYPE), PFVF_L2T_REQ_REF);
    EXPECT_EQ(std::memcmp(LastRequest() + PFVF_L2T_REQ_DEST + 4, &a.sin_addr, 4), 0);
    EXPECT_EQ(vf_l2t_ref(rdev_, e), e);
    EXPECT_EQ(PfVfGet32(LastRequest() + PFVF_L2T_REQ_TYPE), PFVF_L2T_REQ_REF);

    // Found by reference with the port's channel; an unknown destination asks nothing.
    EXPECT_EQ(vf_l2t_find_ref(rdev_, table_, (SOCKADDR*)&a, 2, L2T_NO_VLAN), e);
    EXPECT_EQ(PfVfGet32(LastRequest() + PFVF_L2T_REQ_TYPE), PFVF_L2T_REQ_FIND);
    EXPECT_EQ(PfVfGet32(LastRequest() + PFVF_L2T_REQ_CHANNEL), 2u);
    SOCKADDR_IN other = V4(3);
    const size_t asked = pf_.messages.size();
    EXPECT_EQ(vf_l2t_find_ref(rdev_, table_, (SOCKADDR*)&other, 2, L2T_NO_VLAN), nullptr);
    EXPECT_EQ(pf_.messages.size(), asked);

    // Releasing names the PF's handle; the entry stays for the next connection.
    vf_l2t_unref(rdev_, e);
    EXPECT_EQ(pf_.messages.back()[PFVF_MSG_OP], PFVF_OP_FREE);
    EXPECT_EQ(PfVfGet64(pf_.messages.back().data() + PFVF_MSG_HANDLE), 0xABCD0001u);
    EXPECT_EQ(Lookup((SOCKADDR*)&a), e);

    // An IPv6 next hop carries its 16 bytes.
    SOCKADDR_IN6 six{};
    six.sin6_family = AF_INET6;
    six.sin6_addr.u.Byte[0] = 0xFE;
    six.sin6_addr.u.Byte[15] = 9;
    ASSERT_NE(Add((SOCKADDR*)&six, 0xB), nullptr);
    EXPECT_EQ(PfVfGet16(LastRequest() + PFVF_L2T_REQ_DEST), AF_INET6);
    EXPECT_EQ(LastRequest()[PFVF_L2T_REQ_DEST + 8], 0xFE);
    EXPECT_EQ(LastRequest()[PFVF_L2T_REQ_DEST + 23], 9);
}

TEST_F(VfL2tTest, RefusedRequestsLeaveNoEntryAndTheOldAddress)
{
    SOCKADDR_IN a = V4(2);
    l2t_entry* e = Add((SOCKADDR*)&a, 0xA);
    ASSERT_NE(e, nullptr);
    pf_.results[PFVF_RES_L2T_IDX] = 0;
    struct Case {
        const char* what;
        SOCKADDR_IN dest;
        UCHAR mac;
    };
    for (const Case& c : {Case{"a new destination", V4(5), 0xC}, Case{"a changed address", a, 0xD}}) {
        SCOPED_TRACE(c.what);
        const size_t before = pf_.messages.size();
        EXPECT_EQ(Add((SOCKADDR*)&c.dest, c.mac), nullptr);
        // Only the refused add went out: the refusal took nothing to give back.
        EXPECT_EQ(pf_.messages.size(), before + 1);
    }
    SOCKADDR_IN five = V4(5);
    EXPECT_EQ(Lookup((SOCKADDR*)&five), nullptr);
    EXPECT_EQ(Lookup((SOCKADDR*)&a), e);
    EXPECT_EQ(e->mac[5], 0xA);
    EXPECT_EQ(reinterpret_cast<vf_l2t_entry*>(e)->pf_handle, 0xABCD0001u);
    // A family the table does not key on asks nothing.
    SOCKADDR bad{};
    bad.sa_family = 99;
    const size_t before = pf_.messages.size();
    EXPECT_EQ(Add(&bad, 1), nullptr);
    EXPECT_EQ(pf_.messages.size(), before);
}

// The physical function keeps a function's unused entries only up to the function's
// share, and may give one's place to another destination: the next connection to it is
// refused a reference there, and adds the next hop again rather than failing.
TEST_F(VfL2tTest, AnUnusedEntryThePfGaveAwayIsAddedAgain)
{
    SOCKADDR_IN a = V4(2);
    l2t_entry* e = Add((SOCKADDR*)&a, 0xA);
    ASSERT_NE(e, nullptr);
    vf_l2t_unref(rdev_, e);
    pf_.hold = [this](const Bytes& m) {
        const bool reference = m[PFVF_MSG_KIND] == PFVF_RES_L2T_IDX && m[PFVF_MSG_OP] == PFVF_OP_ALLOC &&
                               PfVfGet32(m.data() + PFVF_MSG_INLINE + PFVF_L2T_REQ_TYPE) == PFVF_L2T_REQ_REF;
        if (reference) pf_.Respond(pf_.ResourceAnswer(m, 0));
        return reference;
    };
    const size_t before = pf_.messages.size();
    EXPECT_EQ(Add((SOCKADDR*)&a, 0xA), e);
    pf_.hold = nullptr;
    ASSERT_EQ(pf_.messages.size(), before + 2);
    EXPECT_EQ(PfVfGet32(pf_.messages[before].data() + PFVF_MSG_INLINE + PFVF_L2T_REQ_TYPE), PFVF_L2T_REQ_REF);
    const UCHAR* r = LastRequest();
    EXPECT_EQ(PfVfGet32(r + PFVF_L2T_REQ_TYPE), PFVF_L2T_REQ_ADD);
    EXPECT_EQ(std::memcmp(r + PFVF_L2T_REQ_DEST + 4, &a.sin_addr, 4), 0);
    EXPECT_EQ(r[PFVF_L2T_REQ_MAC + 5], 0xA);
    EXPECT_EQ(PfVfGet32(r + PFVF_L2T_REQ_VALUE), 1500u);
    EXPECT_EQ(e->refcount, 1u);
    vf_l2t_unref(rdev_, e);
}

// Two callers of one new next hop: the creator's first request is refused while another
// caller, who found the entry meanwhile, is answered. The entry must stay for that caller
// (freeing it with the refusal left the other caller's pointer dangling).
TEST_F(VfL2tTest, AnEntryFoundWhileItsFirstRequestIsOutOutlivesThatRequestsRefusal)
{
    struct Callers {
        xriw_rdev* rdev;
        NicCtx* vf;
        l2t_table* table;
        SOCKADDR_IN dest;
        l2t_entry* added;
        l2t_entry* found;
    } callers{rdev_, vf_, table_, V4(6), nullptr, nullptr};
    pf_.hold = [](const Bytes& m) {
        return m[PFVF_MSG_KIND] == PFVF_RES_L2T_IDX && m[PFVF_MSG_OP] == PFVF_OP_ALLOC;
    };
    auto waitHeld = [&](size_t n) {
        std::unique_lock<std::mutex> g(pf_.lock);
        ASSERT_TRUE(pf_.heldChanged.wait_for(g, std::chrono::seconds(20), [&] { return pf_.held.size() >= n; }));
    };
    PKTHREAD adder = g7_test::StartSystemThread(
        [](PVOID c) {
            auto* x = static_cast<Callers*>(c);
            const UCHAR mac[6] = {2, 0, 0, 0, 0, 0xA};
            x->added = vf_l2t_add(x->rdev, x->vf, (SOCKADDR*)&x->dest, mac, 1500, 0xFFFFFFFF);
        },
        &callers);
    waitHeld(1);
    PKTHREAD finder = g7_test::StartSystemThread(
        [](PVOID c) {
            auto* x = static_cast<Callers*>(c);
            x->found = vf_l2t_find_ref(x->rdev, x->table, (SOCKADDR*)&x->dest, 2, L2T_NO_VLAN);
        },
        &callers);
    waitHeld(2);
    EXPECT_EQ(PfVfGet32(pf_.held[1].data() + PFVF_MSG_INLINE + PFVF_L2T_REQ_TYPE), PFVF_L2T_REQ_FIND);
    {
        std::lock_guard<std::mutex> g(pf_.lock);
        pf_.Respond(pf_.ResourceAnswer(pf_.held[0], 0));
        pf_.Respond(pf_.ResourceAnswer(pf_.held[1], 1));
    }
    g7_test::JoinSystemThread(adder);
    g7_test::JoinSystemThread(finder);
    pf_.hold = nullptr;
    EXPECT_EQ(callers.added, nullptr);
    ASSERT_NE(callers.found, nullptr);
    EXPECT_EQ(Lookup((SOCKADDR*)&callers.dest), callers.found);
    EXPECT_EQ(callers.found->hw_index, 0x77);
    EXPECT_EQ(callers.found->refcount, 1u);
    // Released, it stays for the next connection, as every entry does.
    vf_l2t_unref(rdev_, callers.found);
    EXPECT_EQ(Lookup((SOCKADDR*)&callers.dest), callers.found);

    // Alone, a refused new entry leaves the table at once.
    pf_.results[PFVF_RES_L2T_IDX] = 0;
    SOCKADDR_IN seven = V4(7);
    EXPECT_EQ(Add((SOCKADDR*)&seven, 0xA), nullptr);
    EXPECT_EQ(Lookup((SOCKADDR*)&seven), nullptr);
}

}  // namespace
