// Pinning buffers for memory registration on an adapter's DMA context: segments halved
// while memory runs out, a zero-length pin, page addresses the adapter reaches each
// page by, and user memory described in chunks of at most 101 pages.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "../iwarp/device_fixture.h"
#include "../iwarp/device_test_base.h"
#include "../nic/adapter_fixture.h"
#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/process.h"
#include "g7/trace.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/provider_verbs.h"
#include "rdma/mem.h"
#include "uverbs/iobuf.h"
#include "uverbs/umem.h"

namespace {

using namespace iwarptest;

// Checks how memory is pinned and described for the adapter, working from the bottom layer up. The
// iobuf tests pin kernel memory and read page addresses back through an iterator. The umem tests
// pin an emulated process's pages, which come out as a list of chunks, and one test hands that
// list to memory registration and reads the result from the simulated adapter. Pins are released
// before the memory under them is freed, and pool, lock and secure counts show whether anything
// stayed behind. The last two tests need no adapter and check user-layout copies byte by byte.
constexpr ULONG kTestTag = RDMA_TAG("tst5");

// Brings up one adapter with NetworkDirect enabled and keeps its RDMA device and DMA handle for
// the tests. It tracks a single kernel buffer in block_, so a test must free one Buffer before
// asking for another.
class UmemTest : public DeviceTestBase {
protected:
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        TraceFor(TRACE_FLAG_NDK_MR, TRACE_LEVEL_ERROR);
        a_ = AddBusAdapter(ChipConfig(5));
        // The keyword goes in before InitializeAdapter, and the RDMA device and its DMA handle are
        // looked up only after that succeeds.
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        dev_ = xriw_adapter_to_dev(nic(a_));
        ASSERT_NE(dev_, nullptr);
        device_ = dev_->ibdev.dma_handle;
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override
    {
        // A failed ASSERT leaves a test early with its fault still armed, so faults are cleared
        // before the base class tears the adapter down.
        g7::ClearFaults(machine());
        DeviceTestBase::TearDown();
    }
    // Kernel memory of `bytes` starting `offset` bytes into a page.
    UCHAR* Buffer(size_t bytes, ULONG offset)
    {
        // The extra page leaves room to round up to a page boundary, which costs at most 4095
        // bytes. A block at page offset 0x10 is moved on by 4080 bytes; for an aligned block the
        // outer modulo turns 4096 into 0.
        block_ = (UCHAR*)rdma_zalloc(bytes + offset + 4096, kTestTag);
        if (block_ == nullptr) return nullptr;
        return block_ + (4096 - (ULONG_PTR)block_ % 4096) % 4096 + offset;
    }
    // Frees the address the allocator gave, not the aligned one Buffer returned.
    void FreeBuffer() { rdma_free(block_, kTestTag); }
    size_t Traced(const char* needle) { return g7::TraceCount(machine(), needle); }

    size_t a_ = 0;
    xriw_dev* dev_ = nullptr;
    vbd_dma_adapter_handle* device_ = nullptr;
    UCHAR* block_ = nullptr;
};

std::vector<ULONG64> SegmentSizes(qviwarp_iobuf* iobuf)
{
    std::vector<ULONG64> sizes;
    // The list is circular, so an empty one points back at its own head and gives an empty vector.
    // Sizes come out in list order.
    for (PLIST_ENTRY e = iobuf->seg_list.Flink; e != &iobuf->seg_list; e = e->Flink)
        sizes.push_back(CONTAINING_RECORD(e, qviwarp_iobuf_seg, link)->size);
    return sizes;
}

TEST_F(UmemTest, APinThatKeepsRunningOutOfMemoryHalvesItsSegmentsAndGivesUp)
{
    constexpr ULONG64 kTen = 10ull << 20;
    UCHAR* buf = Buffer(kTen, 0);
    ASSERT_NE(buf, nullptr);
    // The pair is how many calls succeed first and how many then fail; a zero second number sets
    // no limit, so each attempt fails.
    g7::InjectFault(machine(), "pool:im03", {0, 0});
    EXPECT_EQ(qviwarp_iobuf_register(device_, (ULONG64)(ULONG_PTR)buf, kTen, FALSE, TRUE), nullptr);
    // 10 MB, 5 MB, 2.5 MB: the last is below the halving floor.
    EXPECT_EQ(g7::FaultPointCalls(machine(), "pool:im03"), 3u);
    // The attempt that gives up traces the message too, so the count matches the three
    // allocations.
    EXPECT_EQ(Traced("Forced to reducing segment size"), 3u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("im01")), 0u);

    // One failure: 5 MB segments from then on.
    g7::ClearFaults(machine());
    // Only the 10 MB attempt fails. The halved size is kept for the rest of the buffer and not
    // raised again, which gives two 5 MB segments.
    g7::InjectFault(machine(), "pool:im03", {0, 1});
    qviwarp_iobuf* iobuf = qviwarp_iobuf_register(device_, (ULONG64)(ULONG_PTR)buf, kTen, FALSE, TRUE);
    ASSERT_NE(iobuf, nullptr);
    EXPECT_EQ(SegmentSizes(iobuf), (std::vector<ULONG64>{kTen / 2, kTen / 2}));
    // 10485760 / 4096 = 2560, as the buffer starts on a page boundary; an unaligned start would
    // touch one page more.
    EXPECT_EQ(iobuf->nr_pages, 2560u);
    EXPECT_EQ(iobuf->seg_num, 2u);
    qviwarp_iobuf_deregister(iobuf);
    FreeBuffer();
}

TEST_F(UmemTest, AZeroLengthPinHasNoSegmentsAndNoPages)
{
    UCHAR* buf = Buffer(16, 0);
    qviwarp_iobuf* iobuf = qviwarp_iobuf_register(device_, (ULONG64)(ULONG_PTR)buf, 0, FALSE, FALSE);
    // An empty pin is still an object, not a failure, and has to be deregistered like any other.
    ASSERT_NE(iobuf, nullptr);
    EXPECT_EQ(iobuf->seg_num, 0u);
    EXPECT_EQ(iobuf->nr_pages, 0u);
    qviwarp_iobuf_iter iter;
    qviwarp_iobuf_iter_init(iobuf, &iter);
    // Left uninitialised: get_pages reports 0 entries although there is room for 4, so nothing
    // here may be read.
    ULONG64 pages[4];
    EXPECT_EQ(qviwarp_iobuf_get_pages(iobuf, &iter, 4, pages), 0u);
    qviwarp_iobuf_deregister(iobuf);
    FreeBuffer();
}

TEST_F(UmemTest, EachPageAddressReachesItsPageThroughTheAdapter)
{
    // Three pages touched: 8192 bytes from the middle of a page.
    UCHAR* buf = Buffer(8192, 0x800);
    for (int i = 0; i < 8192; i++) buf[i] = (UCHAR)(i / 4096 + 1);
    qviwarp_iobuf* iobuf = qviwarp_iobuf_register(device_, (ULONG64)(ULONG_PTR)buf, 8192, FALSE, TRUE);
    ASSERT_NE(iobuf, nullptr);
    // The first page holds 2048 bytes of the buffer, the second 4096 and the third 2048. Counting
    // pages by length alone would give 2.
    EXPECT_EQ(iobuf->nr_pages, 3u);
    qviwarp_iobuf_iter iter;
    qviwarp_iobuf_iter_init(iobuf, &iter);
    ULONG64 pages[4] = {};
    // Two calls, to move the cursor between them.
    ASSERT_EQ(qviwarp_iobuf_get_pages(iobuf, &iter, 2, pages), 2u);
    // Room for two is offered but one page is left, so the short count marks the end. The iterator
    // carries the position from the first call.
    ASSERT_EQ(qviwarp_iobuf_get_pages(iobuf, &iter, 2, pages + 2), 1u);
    PDMA_ADAPTER dma = device_->DmaAdapter;
    for (int p = 0; p < 3; p++) {
        // Page addresses carry no buffer offset, even for the first page; whoever uses them must
        // add it.
        EXPECT_EQ(pages[p] % 4096, 0u) << p;
        // The part of each page that belongs to the buffer.
        const ULONG from = p == 0 ? 0x800 : 0;
        const ULONG to = p == 2 ? 0x800 : 4096;
        auto* host = (UCHAR*)g7::TranslateBusAddress(dma, pages[p] + from, to - from);
        ASSERT_NE(host, nullptr) << p;
        // The expected offsets into the buffer are 0, 2048 and 6144 for pages 0, 1 and 2.
        EXPECT_EQ(host, buf + (p * 4096 + from - 0x800)) << p;
    }
    qviwarp_iobuf_deregister(iobuf);
    FreeBuffer();
}

// --- User memory (an emulated process's own pages).

std::vector<ULONG> ChunkSizes(ib_umem& umem)
{
    std::vector<ULONG> sizes;
    for (PLIST_ENTRY e = umem.chunk_list.Flink; e != &umem.chunk_list; e = e->Flink)
        sizes.push_back(CONTAINING_RECORD(e, ib_umem_chunk, list)->nents);
    return sizes;
}

TEST_F(UmemTest, UserMemoryIsDescribedInChunksOfAtMost101Pages)
{
    // A chunk does not continue across a fetch: 1024 pages make ten chunks of 101 and one of 14,
    // and the remaining 76 start a new chunk. The last row is one page long but straddles two.
    struct Row {
        ULONG pages;   // allocated
        ULONG offset;  // of the pinned range in its first page
        ULONG64 length;
        std::vector<ULONG> chunks;
    } rows[] = {
        {250, 0, 250 * 4096, {101, 101, 48}},
        // Fetched 1024 pages at a time: the first batch ends in a chunk of 14.
        {1100, 0, 1100 * 4096, {101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 14, 76}},
        {2, 0x800, 4096, {2}},
    };
    g7::UserProcess process;
    // Declared after the process, so it ends first and never outlives the process it refers to.
    g7::UserProcessScope in(process);
    for (const Row& r : rows) {
        auto* mem = (UCHAR*)process.Allocate(r.pages * 4096);
        ASSERT_NE(mem, nullptr);
        const ULONG64 address = (ULONG64)(ULONG_PTR)(mem + r.offset);
        ib_umem umem{};
        ASSERT_EQ(ib_umem_get(&dev_->ibdev, &umem, address, r.length, TRUE), 0) << r.pages;
        EXPECT_EQ(ChunkSizes(umem), r.chunks) << r.pages;
        EXPECT_EQ(umem.offset, r.offset);
        EXPECT_EQ(umem.page_size, 4096u);
        EXPECT_EQ(umem.length, r.length);
        // Each entry is one whole page the adapter reaches.
        ULONG index = 0;
        // The index runs on across chunks, because only the very first page of the range starts at
        // an offset.
        for (PLIST_ENTRY e = umem.chunk_list.Flink; e != &umem.chunk_list; e = e->Flink) {
            const ib_umem_chunk* c = CONTAINING_RECORD(e, ib_umem_chunk, list);
            EXPECT_EQ(c->nmap, c->nents);
            for (ULONG i = 0; i < c->nents; i++, index++) {
                // Entries are full pages even where the range covers part of one: the 4096-byte
                // row at 0x800 yields two entries of 4096. The exact range is kept in offset and
                // length.
                EXPECT_EQ(c->page_list[i].length, 4096u);
                EXPECT_EQ(c->page_list[i].page_addr % 4096, 0u);
                const ULONG from = index == 0 ? r.offset : 0;
                EXPECT_NE(g7::TranslateBusAddress(device_->DmaAdapter, c->page_list[i].page_addr + from, 1), nullptr)
                    << index;
            }
        }
        // Shows the pages really were locked, so the zero after the release means something.
        EXPECT_GT(process.LockedCount(), 0u);
        ib_umem_release(&dev_->ibdev, &umem);
        ib_umem_release(&dev_->ibdev, &umem);  // a second release finds nothing
        EXPECT_EQ(process.LockedCount(), 0u);
        EXPECT_EQ(process.SecuredCount(), 0u);
        EXPECT_TRUE(process.Free(mem));
    }
}

// Each page entry is traced in the memory-registration area; a chunk that cannot be had
// gives -12 with nothing pinned and nothing allocated left behind.
TEST_F(UmemTest, PageEntriesTraceInTheRegistrationAreaAndAMissingChunkUnpinsEverything)
{
    g7::UserProcess process;
    g7::UserProcessScope in(process);
    auto* mem = (UCHAR*)process.Allocate(250 * 4096);
    ASSERT_NE(mem, nullptr);
    const ULONG64 address = (ULONG64)(ULONG_PTR)mem;
    // The trace filter is global, so its flags are saved here and put back after the traced pin.
    const ULONG flags = WindbgTraceFlags;
    WindbgTraceFlags = TRACE_FLAG_NDK_MR;
    WindbgTraceLevel = TRACE_LEVEL_VERBOSE;
    // Drops earlier trace output, so the count below comes from this pin alone: one line for each
    // of its 3 pages.
    g7::ClearTrace(machine());
    ib_umem umem{};
    ASSERT_EQ(ib_umem_get(&dev_->ibdev, &umem, address, 3 * 4096, TRUE), 0);
    EXPECT_EQ(Traced("page_phys_addr"), 3u);
    ib_umem_release(&dev_->ibdev, &umem);
    WindbgTraceFlags = flags;

    // The third chunk of 101/101/48 is refused.
    g7::InjectFault(machine(), "pool:vmm1", {2, 1});
    umem = ib_umem{};
    EXPECT_EQ(ib_umem_get(&dev_->ibdev, &umem, address, 250 * 4096, TRUE), -12);
    // The call stops at the first refused chunk. It does not retry with a smaller one, as segment
    // pinning does.
    EXPECT_EQ(g7::FaultPointCalls(machine(), "pool:vmm1"), 3u);
    EXPECT_EQ(umem.iobuf, nullptr);
    EXPECT_EQ(process.LockedCount(), 0u);
    EXPECT_EQ(process.SecuredCount(), 0u);
    // The two chunks already built must be freed as well, not just the pages unpinned.
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("vmm1")), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("vmm2")), 0u);
    g7::ClearFaults(machine());
    EXPECT_TRUE(process.Free(mem));
}

TEST_F(UmemTest, AReadOnlyRangePinnedForWritingIsRefusedWithNothingLeftPinned)
{
    g7::UserProcess process;
    g7::UserProcessScope in(process);
    auto* mem = (UCHAR*)process.Allocate(2 * 4096);
    ASSERT_TRUE(process.Protect(mem, 2 * 4096, false));
    const ULONG64 address = (ULONG64)(ULONG_PTR)mem;
    qviwarp_iobuf_seg* seg = nullptr;
    // The segment layer reports the access failure as -14 and leaves the output pointer null.
    EXPECT_EQ(register_segment(device_, address, 2 * 4096, TRUE, TRUE, &seg), -14);
    EXPECT_EQ(seg, nullptr);
    ib_umem umem{};
    // The same refusal comes back as -12 from this layer, the code a missing chunk also gives, so
    // a caller cannot tell the two apart.
    EXPECT_EQ(ib_umem_get(&dev_->ibdev, &umem, address, 2 * 4096, TRUE), -12);
    EXPECT_EQ(umem.iobuf, nullptr);
    EXPECT_EQ(process.LockedCount(), 0u);
    EXPECT_EQ(process.SecuredCount(), 0u);
    // For reading it pins.
    ASSERT_EQ(ib_umem_get(&dev_->ibdev, &umem, address, 2 * 4096, FALSE), 0);
    EXPECT_EQ(ChunkSizes(umem), (std::vector<ULONG>{2}));
    ib_umem_release(&dev_->ibdev, &umem);
    EXPECT_EQ(process.SecuredCount(), 0u);
    EXPECT_TRUE(process.Free(mem));
}

TEST_F(UmemTest, AUserRegionNamesThePinnedPagesInItsPageList)
{
    g7::UserProcess process;
    g7::UserProcessScope in(process);
    auto* mem = (UCHAR*)process.Allocate(3 * 4096);
    ib_umem umem{};
    ASSERT_EQ(ib_umem_get(&dev_->ibdev, &umem, (ULONG64)(ULONG_PTR)mem, 3 * 4096, TRUE), 0);
    // Set between pinning and registration: the address the region is known by is separate from
    // where the process mapped the pages.
    umem.virt_base = 0x10000000;
    xriw_pd pd{};
    pd.ibpd.device = &dev_->ibdev;
    pd.pdid = 7;
    pd.refs = 1;
    ib_mr* mr = dev_->ibdev.reg_user_mr(&pd.ibpd, &umem, 1, nullptr);
    ASSERT_FALSE(IS_ERR(mr));
    const std::array<uint8_t, 32> e = sim(a_).ReadTptEntry(mr->lkey);
    // The page list index is big-endian in bytes 8 to 11 of the entry: 00 00 01 20 reads as 0x120.
    const ULONG pbl = ULONG{e[8]} << 24 | ULONG{e[9]} << 16 | ULONG{e[10]} << 8 | e[11];
    // The index counts 8-byte entries, so 0x120 would be read at 0x40000 + 0x900.
    const std::vector<ULONG64> list = sim(a_).ReadPbl(0x40000 + ULONG64{pbl} * 8, 3);
    // Three pages fit in one chunk, so the first chunk holds them all.
    const ib_umem_chunk* c = CONTAINING_RECORD(umem.chunk_list.Flink, ib_umem_chunk, list);
    for (ULONG i = 0; i < 3; i++) EXPECT_EQ(list[i], c->page_list[i].page_addr) << i;
    // Deregistration comes before the release, since the adapter's page list names these pages
    // until then.
    EXPECT_EQ(dev_->ibdev.dereg_mr(mr), 0);
    ib_umem_release(&dev_->ibdev, &umem);
    EXPECT_TRUE(process.Free(mem));
}

TEST(UmemCopy, AddressAttributesLandAtTheirOffsetsOfTheUserLayout)
{
    ib_ah_attr ah{};
    for (int i = 0; i < 16; i++) ((UCHAR*)&ah.grh.dgid)[i] = (UCHAR)(0xA0 + i);
    ah.grh.flow_label = 0x11223344;
    ah.grh.sgid_index = 5;
    ah.grh.hop_limit = 64;
    ah.grh.traffic_class = 7;
    ah.dlid = 0xBEEF;
    ah.sl = 3;
    ah.src_path_bits = 9;
    ah.static_rate = 2;
    ah.ah_flags = IB_AH_GRH;
    ah.port_num = 1;
    UCHAR out[32] = {};
    ib_copy_ah_attr_to_user(out, &ah);
    UCHAR expected[32] = {};
    for (int i = 0; i < 16; i++) expected[i] = (UCHAR)(0xA0 + i);
    const ULONG flow = 0x11223344;
    // Copied in host byte order; the layout does no byte swapping.
    std::memcpy(expected + 16, &flow, 4);
    expected[20] = 5;
    expected[21] = 64;
    expected[22] = 7;
    const USHORT dlid = 0xBEEF;
    std::memcpy(expected + 24, &dlid, 2);
    expected[26] = 3;
    expected[27] = 9;
    expected[28] = 2;
    expected[29] = 1;
    expected[30] = 1;
    // Comparing all 32 bytes also covers the reserved bytes 23 and 31, which are zero on both
    // sides here.
    EXPECT_EQ(std::memcmp(out, expected, 32), 0);

    // Any other flag bits still give 0 or 1; the reserved bytes stay as the caller left them.
    ah.ah_flags = 0xFE;
    // A non-zero fill tells a byte that was written as 0 from one that was not touched.
    std::memset(out, 0xCC, sizeof(out));
    ib_copy_ah_attr_to_user(out, &ah);
    EXPECT_EQ(out[29], 0);
    EXPECT_EQ(out[23], 0xCC);
    EXPECT_EQ(out[31], 0xCC);
}

TEST(UmemCopy, QpAttributesLandAtTheirOffsetsAfterTheCallersMask)
{
    ib_qp_attr attr{};
    attr.qp_state = 3;
    attr.rq_psn = 0x100;
    attr.sq_psn = 0x200;
    attr.qp_access_flags = 7;
    attr.cap = {64, 32, 4, 2, 280};
    attr.max_rd_atomic = 8;
    attr.max_dest_rd_atomic = 16;
    UCHAR out[IB_USER_QP_ATTR_SIZE];
    std::memset(out, 0xCC, sizeof(out));
    ib_copy_qp_attr_to_user(out, &attr);
    auto u32 = [&](ULONG offset) {
        ULONG v;
        std::memcpy(&v, out + offset, 4);
        return v;
    };
    EXPECT_EQ(u32(0), 0xCCCCCCCCu);  // the caller's mask word
    // Pairs of byte offset and expected value. The five capability words lie back to back from 104
    // to 120.
    const std::pair<ULONG, ULONG> words[] = {{4, 3},   {24, 0x100}, {28, 0x200}, {36, 7},  {104, 64},
                                             {108, 32}, {112, 4},   {116, 2},    {120, 280}};
    for (const auto& w : words) EXPECT_EQ(u32(w.first), w.second) << w.first;
    // The two read depths are single bytes in the user layout, so they are not read as words.
    EXPECT_EQ(out[130], 8);
    EXPECT_EQ(out[131], 16);
    // The tail is cleared despite the 0xCC fill, unlike the reserved bytes of the address copy,
    // which keep the caller's content.
    for (ULONG i = 139; i < IB_USER_QP_ATTR_SIZE; i++) EXPECT_EQ(out[i], 0) << i;
}

}  // namespace
