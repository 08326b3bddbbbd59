// Memory registration against the simulated adapter: the TPT entry and page list each
// kind of region and window leaves in adapter memory (read back and decoded here from
// the entry's layout, bit by bit), deregistration clearing them, how writes split into
// inline chunks and DMA slices, DMA slices that follow every element of a buffer's
// scatter/gather list, a failed DMA slice that fails the write (and frees nothing
// twice), and the refusal of a fast registration longer than the region's page list.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <g7_formats.h>

#include "../nic/adapter_fixture.h"
#include "device_fixture.h"
#include "device_test_base.h"
#include "g7/faults.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/lower_layer.h"
#include "iwarp/mem.h"
#include "iwarp/wait.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/qp.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/mem.h"
#include "rdma/skb.h"
#include "rdma/verbs.h"
#include "uverbs/umem.h"
#include "system_threads.h"

namespace {

using namespace iwarptest;
using Bytes = std::vector<uint8_t>;

// Access flags of the RDMA core.
constexpr int kLocalWrite = 1, kRemoteWrite = 2, kRemoteRead = 4, kMwBind = 16;

// The chip's ranges (device_fixture.h): TPT at 0, PBL at 0x40000.
constexpr ULONG64 kPblStart = 0x40000;

ULONG Be32(const uint8_t* p) { return ULONG{p[0]} << 24 | ULONG{p[1]} << 16 | ULONG{p[2]} << 8 | p[3]; }

// A TPT entry decoded from its layout: eight big-endian words.
struct Tpt {
    bool valid;
    ULONG key;
    bool usable;
    ULONG type;
    ULONG pd;
    ULONG perms;
    bool not_zero_based;
    bool bind;
    ULONG page_code;
    ULONG w1_rest;  // bits that must be 0
    ULONG pbl;
    ULONG64 len;
    ULONG64 va;
    ULONG w6;
};

Tpt Decode(const std::array<uint8_t, 32>& e)
{
    ULONG w[8];
    for (int i = 0; i < 8; i++) w[i] = Be32(e.data() + 4 * i);
    Tpt t;
    t.valid = (w[0] >> 31) & 1;
    t.key = (w[0] >> 23) & 0xFF;
    t.usable = (w[0] >> 22) & 1;
    t.type = (w[0] >> 20) & 3;
    t.pd = w[0] & 0xFFFFF;
    t.perms = w[1] >> 28;
    t.not_zero_based = (w[1] >> 26) & 1;
    t.bind = (w[1] >> 25) & 1;
    t.page_code = (w[1] >> 20) & 0x1F;
    t.w1_rest = w[1] & 0x080FFFFF;
    t.pbl = w[2];
    t.len = ULONG64{w[7]} << 32 | w[3];
    t.va = ULONG64{w[4]} << 32 | w[5];
    t.w6 = w[6];
    return t;
}

// Every request the provider hands the adapter, as it was handed.
struct Sent {
    Bytes bytes;
    ULONG control;
};
std::vector<Sent>* g_sent;
ULONG g_calls;
ULONG g_failCall;  // this call (1-based) is refused, 0 none
ULONG g_holdCall;  // this call (1-based) is taken but held, 0 none
pkt_ctx* g_held;
lld_port* g_heldPort;
int RecordingOfldSend(lld_port* Port, pkt_ctx* Packet)
{
    if (++g_calls == g_failCall) return -RDMA_EIO;
    if (g_calls == g_holdCall) {
        g_heldPort = Port;
        g_held = Packet;
        return 0;
    }
    g_sent->push_back({Bytes(Packet->Data, Packet->Data + Packet->DataLength), Packet->ControlQueue});
    return G7Iwarp_OfldSend(Port, Packet);
}

// When set, the memory id of the next stag the device takes is already in its id map
// (held by this dummy), so that the new region cannot be mapped under it.
xriw_dev* g_occupyDev;
const IWARP_MODE_OPS* g_realOps;
ULONG g_occupiedMmid;
char g_occupier;
ULONG OccupyingAllocResourceId(xriw_rdev* Rdev, id_table* Table)
{
    const ULONG id = g_realOps->alloc_resource_id(Rdev, Table);
    if (id != 0 && g_occupyDev != nullptr && Table == &Rdev->slot->tpt_table) {
        g_occupiedMmid = id + Rdev->lli.stag_offset / G7NIC_TPT_ENTRY_SIZE;
        if (insert_handle(g_occupyDev, &g_occupyDev->mmidr, &g_occupier, g_occupiedMmid) != 0) g_occupiedMmid = 0;
        g_occupyDev = nullptr;
    }
    return id;
}

class IwarpMemTest : public DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        TraceFor(TRACE_FLAG_NDK_QP, TRACE_LEVEL_VERBOSE);
        a_ = AddBusAdapter(ChipConfig(4));
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        dev_ = xriw_adapter_to_dev(nic(a_));
        ASSERT_NE(dev_, nullptr);
        rdev_ = &dev_->rdev;
        ops_ = *nic(a_)->IwarpModeOps;
        ops_.ofld_send = RecordingOfldSend;
        savedOps_ = nic(a_)->IwarpModeOps;
        nic(a_)->IwarpModeOps = &ops_;
        g_sent = &sent_;
        g_calls = 0;
        g_failCall = 0;
        pd_.ibpd.device = &dev_->ibdev;
        pd_.pdid = 0x1234;
        pd_.refs = 1;
    }
    void TearDown() override
    {
        if (savedOps_ != nullptr) nic(a_)->IwarpModeOps = savedOps_;
        g7::ClearFaults(machine());
        xriw_dma_writes_enabled = 1;
        DeviceTestBase::TearDown();
    }

    Tpt EntryOf(ULONG stag) { return Decode(sim(a_).ReadTptEntry(stag)); }
    std::array<uint8_t, 32> RawEntryOf(ULONG stag) { return sim(a_).ReadTptEntry(stag); }
    std::vector<ULONG64> PblOf(const Tpt& t, ULONG entries) { return sim(a_).ReadPbl(kPblStart + ULONG64{t.pbl} * 8, entries); }
    Bytes Memory(ULONG64 address, ULONG length) { return sim(a_).ReadAdapterMemory(address, length); }
    // A free stretch of the PBL region for raw writes.
    ULONG PblScratch(ULONG bytes)
    {
        const ULONG addr = xriw_pblpool_alloc(rdev_, bytes);
        scratch_.push_back({addr, bytes});
        return addr;
    }
    void FreeScratch()
    {
        for (auto& s : scratch_) xriw_pblpool_free(rdev_, s.first, s.second);
        scratch_.clear();
    }
    // Runs `call` on a thread of its own (a wait for the adapter blocks the caller) while
    // virtual time goes on in steps of `step` until it returns: long enough for every wait
    // of a few rounds to be given up.
    void OnAThreadOfItsOwn(std::function<void()> call, g7::Ticks step)
    {
        struct Call {
            std::function<void()> f;
            std::atomic<bool> done{false};
        } c{std::move(call)};
        PKTHREAD t = g7_test::StartSystemThread(
            [](PVOID ctx) {
                auto* c = static_cast<Call*>(ctx);
                c->f();
                c->done = true;
                PsTerminateSystemThread(STATUS_SUCCESS);
            },
            &c);
        for (g7::Ticks waited = 0; waited < g7::Seconds(4 * 30 + 5) && !c.done; waited += step) machine().Advance(step);
        g7_test::JoinSystemThread(t);
    }
    // Runs `call` with the firmware silent until it returns (every firmware wait given up),
    // and answers what it returned.
    int WithFirmwareSilent(std::function<int()> call, g7::Ticks step = g7::Seconds(1))
    {
        int result = 1;
        sim(a_).SetFirmwareSilent(true);
        OnAThreadOfItsOwn([&] { result = call(); }, step);
        sim(a_).SetFirmwareSilent(false);
        return result;
    }
    // Runs a registration with the `holdCall`-th adapter call from now taken but held
    // unanswered (in g_held, for the test to let the adapter take it late) until it gives
    // up, and answers what it returned.
    ib_mr* WithCallHeld(ULONG holdCall, std::function<ib_mr*()> registration)
    {
        ib_mr* mr = nullptr;
        g_held = nullptr;
        g_holdCall = g_calls + holdCall;
        OnAThreadOfItsOwn([&] { mr = registration(); }, g7::Milliseconds(100));
        g_holdCall = 0;
        return mr;
    }
    // A physical region of two separate stretches: its page list is written before its entry.
    ib_mr* RegisterTwoStretches()
    {
        ib_phys_buf bufs[] = {{0x10000, 0x3000}, {0x20000, 0x1000}};
        ULONG64 iova = 0x10000;
        return xriw_register_phys_mem(&pd_.ibpd, bufs, 2, kRemoteWrite, &iova);
    }
    static Bytes Pattern(size_t n, uint8_t seed)
    {
        Bytes b(n);
        for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7);
        return b;
    }

    size_t a_ = 0;
    xriw_dev* dev_ = nullptr;
    xriw_rdev* rdev_ = nullptr;
    IWARP_MODE_OPS ops_{};
    const IWARP_MODE_OPS* savedOps_ = nullptr;
    std::vector<Sent> sent_;
    std::vector<std::pair<ULONG, ULONG>> scratch_;
    xriw_pd pd_{};
};

// --- Each kind.

TEST_F(IwarpMemTest, ADmaRegionCoversAllAddressesWithTheRightsItWasGiven)
{
    // Through the device's slot, as the core's consumers reach it.
    ib_mr* mr = ib_get_dma_mr(&pd_.ibpd, kLocalWrite | kRemoteRead | kMwBind);
    ASSERT_FALSE(IS_ERR(mr));
    EXPECT_EQ(pd_.ibpd.usecnt, 1);
    EXPECT_EQ(mr->lkey, mr->rkey);
    const Tpt t = EntryOf(mr->lkey);
    EXPECT_TRUE(t.valid);
    EXPECT_EQ(t.key, mr->lkey & 0xFF);
    EXPECT_TRUE(t.usable);
    EXPECT_EQ(t.type, 0u);
    EXPECT_EQ(t.pd, 0x1234u);
    EXPECT_EQ(t.perms, 0x8u | 0x4u | 0x2u);  // local read always, local write, remote read
    EXPECT_TRUE(t.not_zero_based);
    EXPECT_TRUE(t.bind);
    EXPECT_EQ(t.page_code, 0u);
    EXPECT_EQ(t.w1_rest, 0u);
    EXPECT_EQ(t.pbl, 0u);
    EXPECT_EQ(t.len, ~0ull);
    EXPECT_EQ(t.va, 0u);
    EXPECT_EQ(t.w6, 0u);
    EXPECT_EQ(ib_dereg_mr(mr), 0);
    EXPECT_EQ(pd_.ibpd.usecnt, 0);
}

TEST_F(IwarpMemTest, APhysicalRegionWritesItsPagesAndTheirSize)
{
    ib_phys_buf bufs[] = {{0x10000, 0x3000}, {0x20000, 0x1000}};
    ULONG64 iova = 0x10000;
    ib_mr* mr = xriw_register_phys_mem(&pd_.ibpd, bufs, 2, kRemoteWrite, &iova);
    ASSERT_FALSE(IS_ERR(mr));
    const Tpt t = EntryOf(mr->rkey);
    EXPECT_TRUE(t.valid && t.usable);
    EXPECT_EQ(t.perms, 0x8u | 0x1u);
    EXPECT_TRUE(t.not_zero_based);
    EXPECT_FALSE(t.bind);
    EXPECT_EQ(t.page_code, 0u);  // 4 KB pages
    EXPECT_EQ(t.len, 0x4000u);
    EXPECT_EQ(t.va, 0x10000u);
    EXPECT_EQ(PblOf(t, 4), (std::vector<ULONG64>{0x10000, 0x11000, 0x12000, 0x20000}));
    EXPECT_EQ(xriw_dereg_mr(mr), 0);

    // A large, 2 MB aligned list takes 2 MB pages.
    ib_phys_buf big[] = {{0x40000000, 0x400000}, {0x40800000, 0x200000}};
    iova = 0x40000000;
    mr = xriw_register_phys_mem(&pd_.ibpd, big, 2, 0, &iova);
    ASSERT_FALSE(IS_ERR(mr));
    const Tpt b = EntryOf(mr->rkey);
    EXPECT_EQ(b.page_code, 21u - 12u);
    EXPECT_EQ(b.len, 0x600000u);
    EXPECT_EQ(PblOf(b, 3), (std::vector<ULONG64>{0x40000000, 0x40200000, 0x40800000}));
    EXPECT_EQ(xriw_dereg_mr(mr), 0);
}

TEST_F(IwarpMemTest, AUserRegionWritesEveryPageOfEveryChunk)
{
    // 600 pages in chunks of 101: more than one 512-address staging page.
    ib_umem umem{};
    umem.address = 0x7f0000001000;
    umem.virt_base = 0x7f0000001000;
    umem.length = 600 * 4096;
    umem.page_size = 4096;
    InitializeListHead(&umem.chunk_list);
    std::vector<ULONG64> pages;
    std::vector<std::unique_ptr<ib_umem_chunk>> chunks;
    for (ULONG i = 0; i < 600; i++) {
        if (i % IB_UMEM_CHUNK_ENTRIES == 0) {
            chunks.push_back(std::make_unique<ib_umem_chunk>());
            InsertTailList(&umem.chunk_list, &chunks.back()->list);
        }
        ib_umem_chunk& c = *chunks.back();
        const ULONG64 page = 0x900000000ull + ULONG64{(i * 37) % 600} * 4096;  // scattered, as pinned pages are
        c.page_list[c.nents] = {page, 0, {}, 0, 4096};
        c.nents++;
        c.nmap++;
        pages.push_back(page);
    }
    ib_mr* mr = xriw_reg_user_mr(&pd_.ibpd, &umem, kLocalWrite | kRemoteWrite | kRemoteRead, nullptr);
    ASSERT_FALSE(IS_ERR(mr));
    const Tpt t = EntryOf(mr->lkey);
    EXPECT_TRUE(t.valid && t.usable);
    EXPECT_EQ(t.perms, 0xFu);
    EXPECT_EQ(t.page_code, 0u);
    EXPECT_EQ(t.len, 600u * 4096);
    EXPECT_EQ(t.va, 0x7f0000001000u);
    EXPECT_EQ(PblOf(t, 600), pages);
    EXPECT_EQ(xriw_dereg_mr(mr), 0);
}

TEST_F(IwarpMemTest, AFastRegisterRegionAndAWindowStartInvalid)
{
    ib_mr* fr = xriw_alloc_fast_reg_mr(&pd_.ibpd, 8);
    ASSERT_FALSE(IS_ERR(fr));
    const Tpt f = EntryOf(fr->rkey);
    EXPECT_TRUE(f.valid);
    EXPECT_FALSE(f.usable);
    EXPECT_EQ(f.type, 0u);
    EXPECT_EQ(f.pd, 0x1234u);
    EXPECT_EQ(f.perms, 0u);
    EXPECT_EQ(f.len, 0u);
    EXPECT_EQ(kPblStart + ULONG64{f.pbl} * 8, to_xriw_mr(fr)->attr.pbl_addr);

    ib_mw* mw = xriw_alloc_mw(&pd_.ibpd);
    ASSERT_FALSE(IS_ERR(mw));
    const Tpt w = EntryOf(mw->rkey);
    EXPECT_TRUE(w.valid);
    EXPECT_FALSE(w.usable);
    EXPECT_EQ(w.type, 2u);
    EXPECT_EQ(w.pd, 0x1234u);
    EXPECT_EQ(w.pbl, 0u);

    EXPECT_EQ(xriw_dealloc_mw(mw), 0);
    EXPECT_EQ(xriw_dereg_mr(fr), 0);
}

TEST_F(IwarpMemTest, AFastRegistrationLongerThanTheRegionsPageListIsRefused)
{
    ib_mr* fr = xriw_alloc_fast_reg_mr(&pd_.ibpd, 8);
    ib_mr* dma = xriw_get_dma_mr(&pd_.ibpd, kLocalWrite);
    ib_mw* mw = xriw_alloc_mw(&pd_.ibpd);
    ASSERT_FALSE(IS_ERR(fr) || IS_ERR(dma) || IS_ERR(mw));
    struct Row {
        ULONG rkey;
        ULONG pages;
        int expected;
    } rows[] = {
        {fr->rkey, 1, 0},
        {fr->rkey, 8, 0},
        {(fr->rkey & ~0xFFu) | ((fr->rkey + 1) & 0xFF), 8, 0},  // the key byte a consumer updated
        {fr->rkey, 9, -22},   // would write into the next region's page list
        {dma->rkey, 1, -22},  // no page list
        {mw->rkey, 1, -22},   // a window
        {0x7FFF00, 1, -22},   // no region
    };
    for (const Row& r : rows) EXPECT_EQ(xriw_check_fastreg(dev_, r.rkey, r.pages), r.expected) << std::hex << r.rkey << " " << r.pages;
    xriw_dealloc_mw(mw);
    xriw_dereg_mr(dma);
    xriw_dereg_mr(fr);
}

TEST_F(IwarpMemTest, KeysOfRegionsMadeBackToBackDifferByOne)
{
    ib_mr* a = xriw_get_dma_mr(&pd_.ibpd, 0);
    ib_mr* b = xriw_get_dma_mr(&pd_.ibpd, 0);
    ASSERT_FALSE(IS_ERR(a) || IS_ERR(b));
    EXPECT_EQ((b->lkey & 0xFF), ((a->lkey + 1) & 0xFF));
    EXPECT_NE(a->lkey >> 8, b->lkey >> 8);
    xriw_dereg_mr(a);
    xriw_dereg_mr(b);
}

// --- Deregistration.

TEST_F(IwarpMemTest, DeregistrationClearsTheEntryAndGivesBackItsStagAndPageList)
{
    const ULONG64 stagBytes = rdev_->stats->stag.cur;
    const ULONG64 pblBytes = rdev_->stats->pbl.cur;
    ib_phys_buf bufs[] = {{0x10000, 0x3000}, {0x20000, 0x1000}};
    ULONG64 iova = 0x10000;
    ib_mr* mr = xriw_register_phys_mem(&pd_.ibpd, bufs, 2, kRemoteWrite, &iova);
    ASSERT_FALSE(IS_ERR(mr));
    const ULONG stag = mr->rkey;
    EXPECT_EQ(rdev_->stats->stag.cur, stagBytes + 32);
    EXPECT_GT(rdev_->stats->pbl.cur, pblBytes);

    // In use: refused, and nothing changes.
    const auto before = RawEntryOf(stag);
    mr->usecnt = 1;
    EXPECT_EQ(xriw_dereg_mr(mr), -22);
    EXPECT_EQ(RawEntryOf(stag), before);
    mr->usecnt = 0;

    sent_.clear();
    EXPECT_EQ(xriw_dereg_mr(mr), 0);
    EXPECT_EQ(RawEntryOf(stag), (std::array<uint8_t, 32>{}));
    EXPECT_EQ(rdev_->stats->stag.cur, stagBytes);
    EXPECT_EQ(rdev_->stats->pbl.cur, pblBytes);
    // One inline request, in the buffer reserved at registration: nothing allocated.
    // The spare is the adapter core's until the request is consumed.
    ASSERT_EQ(sent_.size(), 1u);
    machine().Drain();
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm11")), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm16")), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm05")), 0u);

    ib_mw* mw = xriw_alloc_mw(&pd_.ibpd);
    ASSERT_FALSE(IS_ERR(mw));
    const ULONG wstag = mw->rkey;
    EXPECT_EQ(xriw_dealloc_mw(mw), 0);
    EXPECT_EQ(RawEntryOf(wstag), (std::array<uint8_t, 32>{}));
    EXPECT_EQ(rdev_->stats->stag.cur, stagBytes);
}

// The reset that ends a region or a window must reach the adapter before its pages and
// page list go back: with every reply record of the driver taken, the deregistration
// waits for one (the entry stays valid meanwhile), and only a stopped device, which
// translates nothing any more, lets it end without the reset.
struct Teardown {
    ib_mr* mr = nullptr;
    ib_mw* mw = nullptr;
    int rc = 1;
    std::atomic<bool> done{false};
    static void Run(PVOID context)
    {
        auto* t = static_cast<Teardown*>(context);
        t->rc = t->mr != nullptr ? xriw_dereg_mr(t->mr) : xriw_dealloc_mw(t->mw);
        t->done = true;
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

TEST_F(IwarpMemTest, ATeardownWithEveryReplyRecordTakenWaitsUntilTheEntryIsCleared)
{
    const ULONG64 stagBytes = rdev_->stats->stag.cur;
    const ULONG64 pblBytes = rdev_->stats->pbl.cur;
    for (bool window : {false, true}) {
        for (bool stop : {false, true}) {
            SCOPED_TRACE(std::string(window ? "window" : "region") + (stop ? ", the device stops" : ", a record frees"));
            Teardown t;
            ULONG stag = 0;
            if (window) {
                t.mw = xriw_alloc_mw(&pd_.ibpd);
                ASSERT_FALSE(IS_ERR(t.mw));
                stag = t.mw->rkey;
            } else {
                ib_phys_buf bufs[] = {{0x10000, 0x3000}};
                ULONG64 iova = 0x10000;
                t.mr = xriw_register_phys_mem(&pd_.ibpd, bufs, 1, kRemoteWrite, &iova);
                ASSERT_FALSE(IS_ERR(t.mr));
                stag = t.mr->rkey;
            }
            const auto entry = RawEntryOf(stag);
            std::vector<xriw_wait_record> taken(4096);
            size_t held = 0;
            while (held < taken.size() && xriw_wait_record_expect(&taken[held])) held++;
            ASSERT_LT(held, taken.size());

            PKTHREAD thread = g7_test::StartSystemThread(Teardown::Run, &t);
            for (int i = 0; i < 50; i++) machine().Advance(g7::Milliseconds(1));
            EXPECT_FALSE(t.done);
            EXPECT_EQ(RawEntryOf(stag), entry) << "the peer's key still reaches the pages";
            if (!window) {
                EXPECT_GT(rdev_->stats->pbl.cur, pblBytes) << "the page list is still the entry's";
            }
            if (stop)
                InterlockedOr(&rdev_->flags, XRIW_RDEV_STOPPED);
            else
                xriw_wait_record_forget(&taken[0]);
            for (int i = 0; i < 1000 && !t.done; i++) machine().Advance(g7::Milliseconds(1));
            g7_test::JoinSystemThread(thread);
            for (size_t i = 0; i < held; i++) xriw_wait_record_forget(&taken[i]);
            machine().Drain();
            EXPECT_EQ(t.rc, 0);
            if (!stop) {
                EXPECT_EQ(RawEntryOf(stag), (std::array<uint8_t, 32>{}));
            }
            EXPECT_EQ(rdev_->stats->stag.cur, stagBytes);
            EXPECT_EQ(rdev_->stats->pbl.cur, pblBytes);
            if (stop) InterlockedAnd(&rdev_->flags, ~(LONG)XRIW_RDEV_STOPPED);
        }
    }
}

// A new stag whose entry the adapter never took goes back with its statistics; the next
// region gets a working one.
TEST_F(IwarpMemTest, ANewStagWhoseEntryWasNotWrittenGoesBack)
{
    const ULONG64 stagBytes = rdev_->stats->stag.cur;
    g_failCall = g_calls + 1;
    EXPECT_EQ(PTR_ERR(xriw_get_dma_mr(&pd_.ibpd, kLocalWrite)), -RDMA_EIO);
    g_failCall = g_calls + 1;
    EXPECT_EQ(PTR_ERR(xriw_alloc_mw(&pd_.ibpd)), -RDMA_EIO);
    EXPECT_EQ(rdev_->stats->stag.cur, stagBytes);
    g_failCall = 0;
    ib_mr* mr = xriw_get_dma_mr(&pd_.ibpd, kLocalWrite);
    ASSERT_FALSE(IS_ERR(mr));
    EXPECT_TRUE(EntryOf(mr->lkey).valid);
    EXPECT_EQ(xriw_dereg_mr(mr), 0);
    EXPECT_EQ(rdev_->stats->stag.cur, stagBytes);
}

// A new stag whose entry write went out but was given up on may still be written: the
// adapter then holds a valid entry under that index. The index stays with the device (as
// a reset given up on keeps it), not back for another region while the entry names the
// failed region's page list and pages.
TEST_F(IwarpMemTest, ANewStagWhoseWriteWasGivenUpOnStaysWithTheDevice)
{
    struct Case {
        const char* name;
        bool withPageList;  // the page list goes out first, the entry write is the second call
    };
    for (const Case& c : {Case{"dma region", false}, Case{"physical region with a page list", true}}) {
        SCOPED_TRACE(c.name);
        const ULONG64 stagBytes = rdev_->stats->stag.cur;
        const ULONG64 pblBytes = rdev_->stats->pbl.cur;
        ib_mr* mr = WithCallHeld(c.withPageList ? 2 : 1, [&] {
            return c.withPageList ? RegisterTwoStretches() : xriw_get_dma_mr(&pd_.ibpd, kLocalWrite);
        });
        ASSERT_NE(g_held, nullptr);
        EXPECT_EQ(PTR_ERR(mr), -RDMA_ETIMEDOUT);
        // The entry the held write carries, by index.
        const ULONG index = (G7GetBe32((const UCHAR*)g_held->Data + G7NIC_ULPTX_ADDR) & G7NIC_ULPTX_ADDR_MASK) -
                            rdev_->lli.vres->stag.start / 32;
        // The adapter takes the write late.
        ASSERT_EQ(G7Iwarp_OfldSend(g_heldPort, g_held), 0);
        g_held = nullptr;
        machine().Drain();
        const bool valid = Decode(sim(a_).ReadTptEntry(index << 8)).valid;
        EXPECT_TRUE(valid) << "the late write did not land";
        EXPECT_NE(rdev_->stats->stag.cur, stagBytes) << "the index of an entry the adapter holds valid went back";
        if (c.withPageList) {
            EXPECT_GT(rdev_->stats->pbl.cur, pblBytes) << "the page list the valid entry names went back";
        }
        // The firmware answered: the next write is not refused.
        xriw_firmware_answers(rdev_);
    }
}

// A region (or window) whose entry was written but that cannot be mapped under its memory
// id resets the entry. When the adapter does not answer that reset the entry may stay
// valid, naming the region's page list with the region's rights: the stag stays with the
// device (as any unanswered reset keeps it), and so does the page-list range, not back in
// the pool for the next registration to write its pages where the stale entry translates.
TEST_F(IwarpMemTest, AnUnansweredResetAfterAFailedMappingKeepsThePageListFromReuse)
{
    enum class Kind { Physical, FastRegister, Window };
    struct Case {
        const char* name;
        Kind kind;        // a physical region writes its page list first; a window has none
        ULONG resetCall;  // the reset is this call after the registration starts
    };
    for (const Case& c : {Case{"physical region", Kind::Physical, 3}, Case{"fast-register region", Kind::FastRegister, 2},
                          Case{"window", Kind::Window, 2}}) {
        SCOPED_TRACE(c.name);
        const ULONG64 stagBytes = rdev_->stats->stag.cur;
        const ULONG64 pblBytes = rdev_->stats->pbl.cur;
        ops_.alloc_resource_id = OccupyingAllocResourceId;
        g_realOps = savedOps_;
        g_occupiedMmid = 0;
        g_occupyDev = dev_;
        ib_mr* mr = WithCallHeld(c.resetCall, [&]() -> ib_mr* {
            switch (c.kind) {
            case Kind::Physical: return RegisterTwoStretches();
            case Kind::FastRegister: return xriw_alloc_fast_reg_mr(&pd_.ibpd, 4);
            case Kind::Window: {
                ib_mw* mw = xriw_alloc_mw(&pd_.ibpd);
                return IS_ERR(mw) ? (ib_mr*)mw : nullptr;
            }
            }
            return nullptr;
        });
        ops_.alloc_resource_id = savedOps_->alloc_resource_id;
        ASSERT_NE(g_occupiedMmid, 0u);
        ASSERT_NE(g_held, nullptr) << "the reset was not sent";
        EXPECT_TRUE(IS_ERR(mr));
        EXPECT_TRUE(EntryOf(g_occupiedMmid << 8).valid) << "the entry the unanswered reset leaves";
        EXPECT_NE(rdev_->stats->stag.cur, stagBytes) << "the stag of a still-valid entry went back";
        if (c.kind != Kind::Window) {
            EXPECT_GT(rdev_->stats->pbl.cur, pblBytes) << "the page list a still-valid entry names went back";
        }
        // The adapter takes the reset late; the range stays out of use all the same (the
        // device's end gives it back).
        ASSERT_EQ(G7Iwarp_OfldSend(g_heldPort, g_held), 0);
        g_held = nullptr;
        machine().Drain();
        EXPECT_FALSE(EntryOf(g_occupiedMmid << 8).valid);
        remove_handle(dev_, &dev_->mmidr, g_occupiedMmid);
        xriw_firmware_answers(rdev_);
    }
}

// A page-list write the adapter did not answer may still land: the range it writes must
// stay out of the pool, or the next registration's page list there is overwritten with
// the failed one's pages when it does.
TEST_F(IwarpMemTest, AnUnansweredPageListWriteKeepsItsRangeFromReuse)
{
    const ULONG64 pblBytes = rdev_->stats->pbl.cur;
    ib_mr* mr = WithCallHeld(1, [&] { return RegisterTwoStretches(); });
    ASSERT_NE(g_held, nullptr) << "the page list was not sent";
    EXPECT_TRUE(IS_ERR(mr));
    EXPECT_GT(rdev_->stats->pbl.cur, pblBytes) << "the range an unanswered write may still land in went back";
    ASSERT_EQ(G7Iwarp_OfldSend(g_heldPort, g_held), 0);
    g_held = nullptr;
    machine().Drain();
    xriw_firmware_answers(rdev_);
}

TEST_F(IwarpMemTest, AnAdapterInErrorRefusesEveryEntryWrite)
{
    InterlockedOr(&rdev_->flags, XRIW_RDEV_STOPPED);
    EXPECT_EQ(PTR_ERR(xriw_get_dma_mr(&pd_.ibpd, 0)), -5);
    EXPECT_EQ(PTR_ERR(xriw_alloc_mw(&pd_.ibpd)), -5);
    EXPECT_TRUE(sent_.empty());
    InterlockedAnd(&rdev_->flags, ~(LONG)XRIW_RDEV_STOPPED);
}

// --- Writes of adapter memory.

TEST_F(IwarpMemTest, AShortWriteGoesInlineInChunksAndOnlyTheLastAsksForTheAnswer)
{
    const ULONG addr = PblScratch(256);
    const Bytes data = Pattern(100, 1);
    ASSERT_EQ(write_adapter_mem(rdev_, addr / 32, 100, data.data(), nullptr, nullptr), 0);
    ASSERT_EQ(sent_.size(), 2u);
    const Bytes& first = sent_[0].bytes;
    const Bytes& second = sent_[1].bytes;
    ASSERT_EQ(first.size(), 160u);  // 48 + 96
    ASSERT_EQ(second.size(), 64u);  // 48 + 4, rounded up to 32
    EXPECT_EQ(sent_[0].control, 1u);
    EXPECT_EQ(Be32(&first[0]), 0x04000000u);
    EXPECT_EQ(Be32(&first[4]), 10u);
    EXPECT_EQ(Be32(&first[8]) | Be32(&first[12]), 0u);  // no cookie
    EXPECT_EQ(Be32(&first[16]), 0x03800000u);
    EXPECT_EQ(Be32(&first[20]), 9u);
    EXPECT_EQ(Be32(&first[24]), 3u);
    EXPECT_EQ(Be32(&first[28]), addr / 32);
    EXPECT_EQ(Be32(&first[32]), 0x81000000u);
    EXPECT_EQ(Be32(&first[36]), 96u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 96, first.begin() + 40));
    EXPECT_EQ(Be32(&second[0]), 0x04200000u);
    EXPECT_EQ(Be32(&second[4]), 4u);
    EXPECT_NE(Be32(&second[8]) | Be32(&second[12]), 0u);
    EXPECT_EQ(Be32(&second[20]), 3u);
    EXPECT_EQ(Be32(&second[24]), 1u);
    EXPECT_EQ(Be32(&second[28]), addr / 32 + 3);
    EXPECT_EQ(Be32(&second[36]), 32u);
    EXPECT_TRUE(std::equal(data.begin() + 96, data.end(), second.begin() + 40));
    for (size_t i = 44; i < second.size(); i++) EXPECT_EQ(second[i], 0) << i;
    Bytes expected = data;
    expected.resize(128, 0);
    EXPECT_EQ(Memory(addr, 128), expected);
    FreeScratch();
}

TEST_F(IwarpMemTest, ALongWriteGoesAsDmaSlicesWithAnInlineTail)
{
    const ULONG addr = PblScratch(2048);
    auto* block = (UCHAR*)rdma_zalloc(2 * 4096, RDMA_TAG("tst1"));
    // In one page, so that one element holds it.
    UCHAR* data = block + (4096 - (ULONG_PTR)block % 4096) % 4096;
    const Bytes pattern = Pattern(1100, 3);
    std::memcpy(data, pattern.data(), 1100);
    ASSERT_EQ(write_adapter_mem(rdev_, addr / 32, 1100, data, nullptr, nullptr), 0);
    ASSERT_EQ(sent_.size(), 2u);
    const Bytes& dma = sent_[0].bytes;
    ASSERT_EQ(dma.size(), 48u);
    EXPECT_EQ(Be32(&dma[0]), 0x04000000u);  // the inline tail asks for the answer
    EXPECT_EQ(Be32(&dma[4]), 3u);
    EXPECT_EQ(Be32(&dma[16]) & 0xFFF0000Fu, 0x03400000u);
    EXPECT_EQ(Be32(&dma[16]) >> 4 & 0xFFFF, rdev_->lli.rxq_ids[0]);
    EXPECT_EQ(Be32(&dma[20]), 2u);
    EXPECT_EQ(Be32(&dma[24]), 32u);
    EXPECT_EQ(Be32(&dma[28]), addr / 32);
    EXPECT_EQ(Be32(&dma[32]), 0x82000001u);
    EXPECT_EQ(Be32(&dma[36]), 1024u);
    const Bytes& tail = sent_[1].bytes;
    ASSERT_EQ(tail.size(), 128u);  // 48 + 76, rounded up to 32
    EXPECT_EQ(Be32(&tail[0]), 0x04200000u);
    EXPECT_EQ(Be32(&tail[28]), addr / 32 + 32);
    EXPECT_EQ(Be32(&tail[36]), 96u);
    EXPECT_EQ(Memory(addr, 1100), pattern);

    // Without DMA writes the same write is twelve inline chunks.
    sent_.clear();
    xriw_dma_writes_enabled = 0;
    ASSERT_EQ(write_adapter_mem(rdev_, addr / 32 + 40, 1100, data, nullptr, nullptr), 0);
    EXPECT_EQ(sent_.size(), 12u);
    EXPECT_EQ(Memory(addr + 40 * 32, 1100), pattern);
    rdma_free(block, RDMA_TAG("tst1"));
    FreeScratch();
}

TEST_F(IwarpMemTest, DmaSlicesFollowEveryElementOfAMultiPageBuffer)
{
    // Buffers whose page boundary falls on and off a 32-byte unit of the write.
    struct Row {
        ULONG page_offset;  // of the data's first byte
        ULONG length;
    } rows[] = {{0, 3 * 4096}, {4096 - 1024, 4096}, {4096 - 16, 2000}, {4096 - 100, 5000}};
    const ULONG addr = PblScratch(4 * 4096);
    auto* block = (UCHAR*)rdma_zalloc(6 * 4096, RDMA_TAG("tst2"));
    for (const Row& r : rows) {
        sent_.clear();
        UCHAR* page = block + (4096 - (ULONG_PTR)block % 4096) % 4096;
        UCHAR* data = page + r.page_offset;
        const Bytes pattern = Pattern(r.length, (uint8_t)r.page_offset);
        std::memcpy(data, pattern.data(), r.length);
        ASSERT_EQ(write_adapter_mem(rdev_, addr / 32, r.length, data, nullptr, nullptr), 0) << r.page_offset;
        EXPECT_EQ(Memory(addr, r.length), pattern) << r.page_offset;
        // No slice reads beyond the element it starts in.
        for (const Sent& s : sent_) {
            if (Be32(&s.bytes[32]) != 0x82000001u) continue;
            const ULONG64 bus = ULONG64{Be32(&s.bytes[40])} << 32 | Be32(&s.bytes[44]);
            EXPECT_LE(bus % 4096 + Be32(&s.bytes[36]), 4096u) << r.page_offset;
        }
    }
    rdma_free(block, RDMA_TAG("tst2"));
    FreeScratch();
}

TEST_F(IwarpMemTest, AFailedSecondDmaSliceFailsTheWriteAndFreesNothingTwice)
{
    const ULONG addr = PblScratch(4096);
    auto* block = (UCHAR*)rdma_zalloc(2 * 4096, RDMA_TAG("tst3"));
    UCHAR* data = block + (4096 - (ULONG_PTR)block % 4096) % 4096;
    skb* buf = alloc_skb(512, RDMA_TAG("mm12"));
    auto* spare = (pkt_ctx*)rdma_zalloc(sizeof(pkt_ctx), RDMA_TAG("mm17"));
    g_failCall = 2;
    std::memset(data, 0x5c, 3000);
    EXPECT_EQ(write_adapter_mem(rdev_, addr / 32, 3000, data, buf, spare), -RDMA_EIO);
    // The first slice went out (with the given buffer and spare); the refused second
    // ended the write: no inline retry with what the first slice consumed. The buffer
    // stayed mapped until the adapter answered a request behind the first slice (it
    // rewrites the first unit as the slice did), so the slice read what it was given.
    EXPECT_EQ(g_calls, 3u);
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(Be32(&sent_[0].bytes[32]), 0x82000001u);
    EXPECT_EQ(Be32(&sent_[1].bytes[0]), 0x04200000u);
    EXPECT_EQ(Be32(&sent_[1].bytes[28]), addr / 32);
    EXPECT_EQ(Memory(addr, 1024), Bytes(1024, 0x5c));
    EXPECT_TRUE(sim(a_).Faults().empty());
    // The spare carried the first slice: the adapter core frees it once the request is
    // consumed.
    machine().Drain();
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm12")), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm17")), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("pctx")), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm01")), 0u);
    rdma_free(block, RDMA_TAG("tst3"));
    FreeScratch();
}

// A page-list write refused before anything went out answers apart from one that went
// out and was never answered. The registration gives the first's page-list range back
// to the pool (nothing of it can land) and keeps the second's with the device: a slice
// the adapter took may still land there after the range went to another registration,
// also when a later request of the write could not even be sent.
TEST_F(IwarpMemTest, APageListWriteRefusedBeforeItWentOutAnswersApartFromOneSentAndUnanswered)
{
    // 129 separate pages: a page list of 1032 bytes, one 1024-byte DMA slice and an
    // inline tail.
    std::vector<ib_phys_buf> bufs(129);
    for (size_t b = 0; b < bufs.size(); b++) bufs[b] = {0x4000000ull + 0x2000ull * b, 0x1000};
    auto registration = [&] {
        ULONG64 iova = bufs[0].addr;
        ib_mr* mr = xriw_register_phys_mem(&pd_.ibpd, bufs.data(), (int)bufs.size(), 0, &iova);
        if (!IS_ERR(mr)) (void)xriw_dereg_mr(mr);
        return IS_ERR(mr) ? (int)PTR_ERR(mr) : 0;
    };
    struct Case {
        const char* name;
        bool refused;  // the firmware was silent long enough: new writes are refused
        int rc;
        bool rangeKept;
    } cases[] = {
        {"refused before it went out", true, XRIW_WRITE_NOT_SENT, false},
        {"slice sent, tail not sent, unanswered", false, -RDMA_ETIMEDOUT, true},
    };
    ASSERT_NE(XRIW_WRITE_NOT_SENT, -RDMA_ETIMEDOUT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ULONG64 pblBytes = rdev_->stats->pbl.cur;
        const size_t sent = sent_.size();
        int rc = 0;
        if (c.refused) {
            InterlockedOr(&rdev_->flags, (LONG)XRIW_RDEV_SILENT);
            InterlockedExchange(&rdev_->given_up, XRIW_SILENT_GIVE_UPS);
            InterlockedExchange(&rdev_->silent_probe_at, (LONG)(KeQueryInterruptTime() / 10'000'000));
            rc = registration();
            EXPECT_EQ(sent_.size(), sent) << "a refused write sent a request";
        } else {
            g_failCall = g_calls + 2;
            rc = WithFirmwareSilent(registration, g7::Milliseconds(100));
            g_failCall = 0;
            EXPECT_GT(sent_.size(), sent);
        }
        EXPECT_EQ(rc, c.rc);
        if (c.rangeKept) {
            EXPECT_GT(rdev_->stats->pbl.cur, pblBytes) << "a range the adapter may still write went back to the pool";
        } else {
            EXPECT_EQ(rdev_->stats->pbl.cur, pblBytes) << "a range nothing was sent to stayed out of the pool";
        }
        xriw_firmware_answers(rdev_);
    }
}

// The adapter reads a DMA write's slices from the source the write mapped: a write it
// never answered may still be read. The source, the write's own copy, stays mapped with
// the device until it ends, while the caller's buffer is the caller's again; an
// answered write leaves nothing behind.
TEST_F(IwarpMemTest, AnUnansweredDmaWriteKeepsItsSourceUntilTheDeviceEnds)
{
    const ULONG addr = PblScratch(2048);
    const Bytes pattern = Pattern(1100, 5);
    ASSERT_EQ(write_adapter_mem(rdev_, addr / 32, 1100, pattern.data(), nullptr, nullptr), 0);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm21")), 0u);

    EXPECT_EQ(
        WithFirmwareSilent([&] { return write_adapter_mem(rdev_, addr / 32, 1100, pattern.data(), nullptr, nullptr); }),
        -RDMA_ETIMEDOUT);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("mm21")), 1u) << "the mapped source went back";
    FreeScratch();
    // The device's end unmaps and frees it: the verifier's checks at the end.
}

// A region or window whose reset the adapter never answers may still be translated: it
// stays, with its PD's id, after its owner gave both up, and goes when the device ends
// (the verifier then finds nothing left). A retry that succeeds frees it at once.
TEST_F(IwarpMemTest, ARegionOrWindowWhoseResetIsUnansweredStaysWithItsPdUntilTheDeviceEnds)
{
    ib_phys_buf bufs[] = {{0x10000, 0x2000}};
    struct Kind {
        const char* name;
        ULONG tag;
        std::function<PVOID(ib_pd*)> make;
        std::function<int(PVOID)> release;
        std::function<void(PVOID)> abandon;
    } kinds[] = {
        {"physical region", RDMA_TAG("mm05"),
         [&](ib_pd* pd) -> PVOID {
             ULONG64 iova = 0x10000;
             return ib_reg_phys_mr(pd, bufs, 1, kRemoteWrite, &iova);
         },
         [](PVOID o) { return ib_dereg_mr((ib_mr*)o); }, [](PVOID o) { ib_abandon_mr((ib_mr*)o); }},
        {"window", RDMA_TAG("mm08"), [](ib_pd* pd) -> PVOID { return ib_alloc_mw(pd); },
         [](PVOID o) { return ib_dealloc_mw((ib_mw*)o); }, [](PVOID o) { ib_abandon_mw((ib_mw*)o); }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        const uint64_t objects = g7::PoolLiveCount(machine(), k.tag);
        const uint64_t pds = g7::PoolLiveCount(machine(), RDMA_TAG("prv3"));
        ib_pd* pd = xriw_allocate_pd(&dev_->ibdev, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR(pd));
        pd->device = &dev_->ibdev;
        PVOID retried = k.make(pd);
        ASSERT_FALSE(IS_ERR(retried));
        PVOID given_up = k.make(pd);
        ASSERT_FALSE(IS_ERR(given_up));

        EXPECT_NE(WithFirmwareSilent([&] { return k.release(retried); }), 0);
        EXPECT_EQ(k.release(retried), 0) << "a retry the adapter answers ends it";
        EXPECT_NE(WithFirmwareSilent([&] { return k.release(given_up); }), 0);
        k.abandon(given_up);
        EXPECT_EQ(ib_dealloc_pd(pd), 0);
        machine().Drain();
        EXPECT_EQ(g7::PoolLiveCount(machine(), k.tag), objects + 1) << "only the one given up stays";
        EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("prv3")), pds + 1)
            << "its PD's id went back while the entry names it";
    }
    // The device's end frees them and their PDs: the verifier's checks at the end.
}

// A registration whose page-list write the firmware never answers keeps that write's
// mapped source with the device. Once a few requests were given up on with the firmware
// silent, registrations (reachable by any process) are refused at once like CQ and QP
// creates, not sent and kept one more each second without bound.
TEST_F(IwarpMemTest, RegistrationsOnASilentFirmwareDoNotKeepMemoryWithoutBound)
{
    const int count = XRIW_SILENT_GIVE_UPS + 6;
    const int failed = WithFirmwareSilent(
        [&] {
            int failed = 0;
            for (int i = 0; i < count; i++) {
                // 64 separate pages: a 512-byte page list, written by DMA.
                ib_phys_buf bufs[64];
                for (int b = 0; b < 64; b++) bufs[b] = {0x1000000ull * (ULONG64)(i + 1) + 0x2000ull * b, 0x1000};
                ULONG64 iova = bufs[0].addr;
                ib_mr* mr = xriw_register_phys_mem(&pd_.ibpd, bufs, 64, 0, &iova);
                if (IS_ERR(mr)) failed++;
                else (void)xriw_dereg_mr(mr);
            }
            return failed;
        },
        g7::Milliseconds(100));
    EXPECT_EQ(failed, count) << "a registration on the silent firmware did not fail";
    EXPECT_LE(g7::PoolLiveCount(machine(), RDMA_TAG("mm21")), (size_t)XRIW_SILENT_GIVE_UPS)
        << "each registration on the silent firmware kept one more mapped source";
}

TEST_F(IwarpMemTest, AMappingFailureFallsBackToInlineWrites)
{
    const ULONG addr = PblScratch(1024);
    auto* data = (UCHAR*)rdma_zalloc(600, RDMA_TAG("tst4"));
    const Bytes pattern = Pattern(600, 9);
    std::memcpy(data, pattern.data(), 600);
    g7::InjectFault(machine(), "GetScatterGatherList");
    ASSERT_EQ(write_adapter_mem(rdev_, addr / 32, 600, data, nullptr, nullptr), 0);
    EXPECT_EQ(sent_.size(), 7u);  // ceil(600 / 96)
    EXPECT_EQ(Memory(addr, 600), pattern);
    EXPECT_EQ(g7::TraceCount(machine(), "xriw: dma map failure (non fatal)"), 1u);
    rdma_free(data, RDMA_TAG("tst4"));
    FreeScratch();
}

// --- Page lists of physical buffers.

TEST_F(IwarpMemTest, PhysicalPageListsTakeTheLargestPageTheBuffersAllow)
{
    struct Row {
        std::vector<ib_phys_buf> bufs;
        ULONG64 iova;
        int rc;
        int shift;
        std::vector<ULONG64> pages;
    } rows[] = {
        {{{0x10000, 0x3000}, {0x20000, 0x1000}}, 0x10000, 0, 12, {0x10000, 0x11000, 0x12000, 0x20000}},
        {{{0x10000, 0x3000}, {0x20800, 0x1000}}, 0x10000, -22, 0, {}},             // second buffer not page aligned
        {{{0x10000, 0x1000}, {0x20000, 0x1800}, {0x30000, 0x1000}}, 0x10000, -22, 0, {}},  // middle size
        {{{0x10800, 0x800}}, 0x800, 0, 12, {0x10000}},                              // one buffer: widened down
        {{{0x200000, 0x200000}, {0x600000, 0x200000}}, 0, 0, 21, {0x200000, 0x600000}},
        {{{0x200000, 0x200000}, {0x600000, 0x1000}}, 0, 0, 12, {}},  // the last end rounds up to 4 KB only
        {{{0, 0x80000000}, {0x80000000, 0x80000000}, {0x100000000, 0x1000}}, 0, -12, 0, {}},  // above 4 GB in all
    };
    for (const Row& r : rows) {
        ULONG64 iova = r.iova, total = 0;
        int npages = 0, shift = 0;
        ULONG64* list = nullptr;
        const int rc = build_phys_page_list(r.bufs.data(), (int)r.bufs.size(), &iova, &total, &npages, &shift, &list);
        EXPECT_EQ(rc, r.rc) << r.bufs[0].addr;
        if (rc != 0) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        EXPECT_EQ(shift, r.shift) << r.bufs[0].addr;
        if (r.pages.empty()) {
            EXPECT_EQ(npages, 0x201);
            rdma_free(list, RDMA_TAG("mm03"));
            continue;
        }
        ASSERT_EQ(npages, (int)r.pages.size());
        for (int i = 0; i < npages; i++) EXPECT_EQ(G7GetBe64((const UCHAR*)&list[i]), r.pages[i]) << i;
        rdma_free(list, RDMA_TAG("mm03"));
    }
}

TEST(IwarpMem, WordFirstSetBitIsTheLowestSetBitCountingFromOne)
{
    const std::pair<ULONG, int> rows[] = {{0, 0}, {1, 1}, {4096, 13}, {0x80000000u, 32}, {0x00300000, 21}, {6, 2}};
    for (const auto& r : rows) EXPECT_EQ(word_first_set_bit(&r.first), r.second) << r.first;
}

}  // namespace
