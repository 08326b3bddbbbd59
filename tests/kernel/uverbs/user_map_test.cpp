// Provider memory in a user process and DMA on a simulated adapter: doorbell pages share
// one system-space mapping that its last view frees (also after the adapter let go of
// its mappings), kernel buffers show in whole pages, coherent buffers always start on a
// page.
#include "uverbs/user_map.h"

#include <gtest/gtest.h>

#include <cstring>

#include "../iwarp/device_fixture.h"
#include "../nic/adapter_fixture.h"
#include "g7/hw.h"
#include "g7/process.h"
#include "iwarp/adapter_access.h"

namespace {

// The fixture gives each test one simulated adapter and one user process, and the tests drive the
// mapping and DMA allocation calls against them. A test describes the memory in a user_mmap_area,
// maps it while a UserProcessScope is active, and undoes it with Release inside such a scope. The
// io map table is the shared state: SetUp initializes it, TearDown releases it, and io_map_count
// shows whether a mapping was left behind.
class UserMapTest : public nictest::NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        a_ = AddBusAdapter(iwarptest::ChipConfig(0));
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        adapter_ = nic(a_);
        ASSERT_NE(io_map_hash_table_init(), nullptr);
    }
    void TearDown() override
    {
        // The release takes the adapter, so it comes before DropAdapters; a nonzero count
        // afterwards means a test left a doorbell mapping unreleased.
        io_map_hash_table_release(adapter_);
        EXPECT_EQ(io_map_count(), 0u);
        DropAdapters();
        NicAdapterTest::TearDown();
    }

    // Describes one page of the doorbell range and leaves kva, iomap and mdl zero for the mapping
    // call. The index is not range-checked, which lets a test ask for a page past the end. With
    // 4096-byte pages, page 3 gives DoorbellBase + 0x3000.
    user_mmap_area DoorbellArea(ULONG page) const
    {
        user_mmap_area area = {};
        area.start = 0;
        area.end = PAGE_SIZE;
        area.flags = USER_MAP_PROT_READ | USER_MAP_PROT_WRITE;
        area.phys = adapter_->ChildRecord.DoorbellBase + (ULONG64)page * PAGE_SIZE;
        area.owner = adapter_;
        return area;
    }
    // The MDL is still the caller's after io_mem_map_release, so it is freed here, once the view
    // is gone.
    static void Release(user_mmap_area* area)
    {
        io_mem_map_release(area);
        IoFreeMdl(area->mdl);
        area->mdl = nullptr;
    }

    size_t a_ = 0;
    NicCtx* adapter_ = nullptr;
    g7::UserProcess process_;
};

TEST_F(UserMapTest, TwoViewsOfADoorbellPageShareOneKernelMapping)
{
    g7::UserProcessScope bound(process_);
    user_mmap_area first = DoorbellArea(3);
    user_mmap_area second = DoorbellArea(3);
    PVOID u1 = Map_device_phys_addr_to_user(&first);
    PVOID u2 = Map_device_phys_addr_to_user(&second);
    ASSERT_NE(u1, nullptr);
    ASSERT_NE(u2, nullptr);
    EXPECT_NE(u1, u2);
    EXPECT_EQ(first.iomap, second.iomap);
    EXPECT_EQ(first.kva, second.kva);
    EXPECT_EQ(first.iomap->refcount, 2);
    EXPECT_EQ(io_map_count(), 1u);
    g7::UserViewInfo info;
    ASSERT_TRUE(process_.FindView(u1, &info));
    EXPECT_TRUE(info.device);
    EXPECT_EQ(info.cache, MmNonCached);

    Release(&first);
    // The count is read through the second area because it still holds a use; after the last
    // Release only the table's count is checked, not the mapping itself.
    EXPECT_EQ(second.iomap->refcount, 1);
    EXPECT_EQ(io_map_count(), 1u);
    Release(&second);
    EXPECT_EQ(io_map_count(), 0u);
    EXPECT_EQ(process_.ViewCount(), 0u);

    // A page the BAR does not hold maps nothing and leaves nothing.
    user_mmap_area outside = DoorbellArea(adapter_->ChildRecord.DoorbellLength / PAGE_SIZE);
    // The index equals the number of pages, one past the last: a 0x10000-byte range has pages 0 to
    // 15, so 16 must be refused.
    EXPECT_EQ(Map_device_phys_addr_to_user(&outside), nullptr);
    EXPECT_EQ(io_map_count(), 0u);
}

TEST_F(UserMapTest, AMappingStillInUseOutlivesTheAdaptersReleaseUntilItsLastView)
{
    ASSERT_NE(io_map_hash_table_init(), nullptr);  // a second adapter's use of the table
    user_mmap_area area = DoorbellArea(1);
    {
        g7::UserProcessScope bound(process_);
        ASSERT_NE(Map_device_phys_addr_to_user(&area), nullptr);
    }
    // SetUp and this test each initialized the table, so this release pairs with one of them and
    // TearDown's with the other.
    io_map_hash_table_release(adapter_);  // the adapter stops before its files close
    EXPECT_EQ(io_map_count(), 1u);
    EXPECT_EQ(area.iomap->refcount, 1);
    {
        g7::UserProcessScope bound(process_);
        Release(&area);  // the file's shutdown: the last use frees the mapping
    }
    EXPECT_EQ(io_map_count(), 0u);
}

TEST_F(UserMapTest, AKernelBufferShowsInWholePagesThatAliasIt)
{
    PHYSICAL_ADDRESS bus{};
    tarnet_dma_mem* d = nullptr;
    // Two pages are allocated because the 5000-byte view rounds up to 8192 bytes, which must stay
    // inside the buffer.
    auto* kva = static_cast<uint8_t*>(dma_alloc_coherent(adapter_, 2 * PAGE_SIZE, &bus, 0, &d));
    ASSERT_NE(kva, nullptr);
    user_mmap_area area = {};
    area.end = 5000;
    area.flags = USER_MAP_PROT_READ | USER_MAP_PROT_WRITE;
    area.kva = kva;
    {
        g7::UserProcessScope bound(process_);
        auto* uva = static_cast<uint8_t*>(Map_kernel_buffer_to_user(&area));
        ASSERT_NE(uva, nullptr);
        g7::UserViewInfo info;
        ASSERT_TRUE(process_.FindView(uva, &info));
        EXPECT_EQ(info.length, 8192u);
        EXPECT_EQ(info.cache, MmCached);
        uva[4999] = 0x42;
        EXPECT_EQ(kva[4999], 0x42);

        // Only the kva differs from the area that mapped, so the 64-byte offset alone causes the
        // refusal.
        user_mmap_area unaligned = area;
        unaligned.kva = kva + 64;
        EXPECT_EQ(Map_kernel_buffer_to_user(&unaligned), nullptr);
        // The user view goes before the buffer behind it is freed.
        Release(&area);
    }
    dma_free_coherent(adapter_, 2 * PAGE_SIZE, kva, bus, d);
}

TEST_F(UserMapTest, CoherentBuffersStartOnAPageEvenFromAnAllocatorThatDoesNot)
{
    PVOID saved = adapter_->Common.DmaAdapter;
    g7::DmaAdapterOptions options;
    options.misalign_common_buffers = true;
    PDMA_ADAPTER misaligned = g7::CreateDmaAdapter(machine(), options);
    adapter_->Common.DmaAdapter = misaligned;
    PHYSICAL_ADDRESS bus{};
    tarnet_dma_mem* d = nullptr;
    auto* kva = static_cast<uint8_t*>(dma_alloc_coherent(adapter_, 3000, &bus, 0, &d));
    ASSERT_NE(kva, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(kva) % PAGE_SIZE, 0u);
    EXPECT_EQ(static_cast<ULONG64>(bus.QuadPart) % PAGE_SIZE, 0u);
    // The whole buffer is the caller's, and the device reaches it at the bus address.
    std::memset(kva, 0x5c, 3000);
    // Getting kva back shows that the CPU and bus addresses were moved by the same amount when the
    // start was aligned.
    auto* seen = static_cast<uint8_t*>(g7::TranslateBusAddress(misaligned, static_cast<ULONG64>(bus.QuadPart), 3000));
    ASSERT_EQ(seen, kva);
    // Freed while the misaligning DMA adapter is still installed, since the buffer came from it;
    // the fixture's own is put back only afterwards.
    dma_free_coherent(adapter_, 3000, kva, bus, d);
    EXPECT_EQ(g7::DmaRegistrationCount(misaligned), 0u);
    adapter_->Common.DmaAdapter = static_cast<decltype(adapter_->Common.DmaAdapter)>(saved);
    g7::FreeDmaAdapter(misaligned);
}

}  // namespace
