// Pinning buffers for memory registration on an adapter's DMA context: segments halved
// while memory runs out, a zero-length pin, page addresses the adapter reaches each
// page by, and user memory described in chunks of at most 101 pages.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../iwarp/device_fixture.h"
#include "../nic/adapter_fixture.h"
#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/trace.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "rdma/mem.h"
#include "uverbs/iobuf.h"
#include "uverbs/umem.h"

namespace {

using namespace iwarptest;

constexpr ULONG kTestTag = RDMA_TAG("tst5");

class UmemTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        G7Ndk_AdapterInitTestHook = StartDevice;
        G7Ndk_AdapterExitTestHook = StopDevice;
        g7::SetTraceCapacity(machine(), 1 << 16);
        savedLevel_ = WindbgTraceLevel;
        savedFlags_ = WindbgTraceFlags;
        WindbgTraceLevel = TRACE_LEVEL_ERROR;
        WindbgTraceFlags |= TRACE_FLAG_NDK_QP;
        a_ = AddBusAdapter(ChipConfig(5));
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        dev_ = xriw_adapter_to_dev(nic(a_));
        ASSERT_NE(dev_, nullptr);
        device_ = dev_->ibdev.dma_handle;
        ASSERT_NE(device_, nullptr);
    }
    void TearDown() override
    {
        g7::ClearFaults(machine());
        DropAdapters();
        WindbgTraceLevel = savedLevel_;
        WindbgTraceFlags = savedFlags_;
        NicAdapterTest::TearDown();
    }
    // Kernel memory of `bytes` starting `offset` bytes into a page.
    UCHAR* Buffer(size_t bytes, ULONG offset)
    {
        block_ = (UCHAR*)rdma_zalloc(bytes + offset + 4096, kTestTag);
        if (block_ == nullptr) return nullptr;
        return block_ + (4096 - (ULONG_PTR)block_ % 4096) % 4096 + offset;
    }
    void FreeBuffer() { rdma_free(block_, kTestTag); }
    size_t Traced(const char* needle) { return g7::TraceCount(machine(), needle); }

    size_t a_ = 0;
    xriw_dev* dev_ = nullptr;
    vbd_dma_adapter_handle* device_ = nullptr;
    UCHAR* block_ = nullptr;
    ULONG savedLevel_ = 0, savedFlags_ = 0;
};

std::vector<ULONG64> SegmentSizes(qviwarp_iobuf* iobuf)
{
    std::vector<ULONG64> sizes;
    for (PLIST_ENTRY e = iobuf->seg_list.Flink; e != &iobuf->seg_list; e = e->Flink)
        sizes.push_back(CONTAINING_RECORD(e, qviwarp_iobuf_seg, link)->size);
    return sizes;
}

TEST_F(UmemTest, APinThatKeepsRunningOutOfMemoryHalvesItsSegmentsAndGivesUp)
{
    constexpr ULONG64 kTen = 10ull << 20;
    UCHAR* buf = Buffer(kTen, 0);
    ASSERT_NE(buf, nullptr);
    g7::InjectFault(machine(), "pool:im03", {0, 0});
    EXPECT_EQ(qviwarp_iobuf_register(device_, (ULONG64)(ULONG_PTR)buf, kTen, FALSE, TRUE), nullptr);
    // 10 MB, 5 MB, 2.5 MB: the last is below the halving floor.
    EXPECT_EQ(g7::FaultPointCalls(machine(), "pool:im03"), 3u);
    EXPECT_EQ(Traced("Forced to reducing segment size"), 3u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), RDMA_TAG("im01")), 0u);

    // One failure: 5 MB segments from then on.
    g7::ClearFaults(machine());
    g7::InjectFault(machine(), "pool:im03", {0, 1});
    qviwarp_iobuf* iobuf = qviwarp_iobuf_register(device_, (ULONG64)(ULONG_PTR)buf, kTen, FALSE, TRUE);
    ASSERT_NE(iobuf, nullptr);
    EXPECT_EQ(SegmentSizes(iobuf), (std::vector<ULONG64>{kTen / 2, kTen / 2}));
    EXPECT_EQ(iobuf->nr_pages, 2560u);
    EXPECT_EQ(iobuf->seg_num, 2u);
    qviwarp_iobuf_deregister(iobuf);
    FreeBuffer();
}

TEST_F(UmemTest, AZeroLengthPinHasNoSegmentsAndNoPages)
{
    UCHAR* buf = Buffer(16, 0);
    qviwarp_iobuf* iobuf = qviwarp_iobuf_register(device_, (ULONG64)(ULONG_PTR)buf, 0, FALSE, FALSE);
    ASSERT_NE(iobuf, nullptr);
    EXPECT_EQ(iobuf->seg_num, 0u);
    EXPECT_EQ(iobuf->nr_pages, 0u);
    qviwarp_iobuf_iter iter;
    qviwarp_iobuf_iter_init(iobuf, &iter);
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
    EXPECT_EQ(iobuf->nr_pages, 3u);
    qviwarp_iobuf_iter iter;
    qviwarp_iobuf_iter_init(iobuf, &iter);
    ULONG64 pages[4] = {};
    // Two calls, to move the cursor between them.
    ASSERT_EQ(qviwarp_iobuf_get_pages(iobuf, &iter, 2, pages), 2u);
    ASSERT_EQ(qviwarp_iobuf_get_pages(iobuf, &iter, 2, pages + 2), 1u);
    PDMA_ADAPTER dma = device_->DmaAdapter;
    for (int p = 0; p < 3; p++) {
        EXPECT_EQ(pages[p] % 4096, 0u) << p;
        // The part of each page that belongs to the buffer.
        const ULONG from = p == 0 ? 0x800 : 0;
        const ULONG to = p == 2 ? 0x800 : 4096;
        auto* host = (UCHAR*)g7::TranslateBusAddress(dma, pages[p] + from, to - from);
        ASSERT_NE(host, nullptr) << p;
        EXPECT_EQ(host, buf + (p * 4096 + from - 0x800)) << p;
    }
    qviwarp_iobuf_deregister(iobuf);
    FreeBuffer();
}

}  // namespace
