// The provider's device in the RDMA core: its identity and query answers, user contexts
// with their mapping keys and the status page, and PDs with their statistics, for user
// callers whose buffers may be short or read-only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../nic/adapter_fixture.h"
#include "device_fixture.h"
#include "device_test_base.h"
#include "g7/process.h"
#include "g7/trace.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/provider.h"
#include "iwarp/provider_seams.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/qp.h"
#include "rdma/device.h"
#include "rdma/err.h"
#include "rdma/iwcm.h"
#include "rdma/mem.h"
#include "rdma/sync.h"
#include "uverbs/user_map.h"
#include "rdma/ndk_provider.h"

namespace {

using namespace iwarptest;

// Fixture that brings up one simulated bus adapter with network direct turned on and keeps its
// index, its RDMA device and the core's view of that device. Tests call the device's slots through
// ib_, with user memory allocated from process_ and bound by a UserProcessScope for the calls.
class ProviderTest : public DeviceTestBase {
protected:
    // The same value goes into the bus configuration in SetUp and is expected back as fw_ver, so
    // the query must pass it through unchanged.
    static constexpr ULONG kFirmwareVersion = 0x01020304;  // what the bus reports: 1.2.3.4

    // The firmware version and the *NetworkDirect setting must be in place before
    // InitializeAdapter runs, and the device lookup works after it. A failed ASSERT here keeps the
    // test body from running, so tests use dev_ and ib_ without checking them.
    void SetUp() override
    {
        DeviceTestBase::SetUp();
        g7::BusChildConfig config = ChipConfig(1);
        config.firmware_version = kFirmwareVersion;
        a_ = AddBusAdapter(config);
        SetAdapterDword(a_, "*NetworkDirect", 1);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        dev_ = xriw_adapter_to_dev(nic(a_));
        ASSERT_NE(dev_, nullptr);
        ib_ = &dev_->ibdev;
    }

    // A user-verbs call's user data: output of `outlen` bytes at `out`.
    static ib_udata Udata(void* out, ULONG64 outlen) { return ib_udata{nullptr, out, 0, outlen}; }
    // Copies the counters while holding the statistics lock, so that cur and max in the result
    // belong to the same moment.
    xriw_resource_counts PdStats() const
    {
        mutex_acquire(&dev_->rdev.stats->lock);
        xriw_resource_counts c = dev_->rdev.stats->pd;
        mutex_release(&dev_->rdev.stats->lock);
        return c;
    }

    // Index that nic() and sim() take to reach the driver's and the simulator's side of the
    // adapter.
    size_t a_ = 0;
    // Borrowed from the driver and not freed here; ib_ points at the ibdev member inside it.
    xriw_dev* dev_ = nullptr;
    ib_device* ib_ = nullptr;
    g7::UserProcess process_;
};

TEST_F(ProviderTest, TheDeviceIsRegisteredWithItsIdentityAndSlots)
{
    EXPECT_EQ(ib_->reg_state, IB_DEV_REGISTERED);
    EXPECT_STREQ(ib_->name, "tarnet_0");
    EXPECT_EQ(ib_->node_type, RDMA_NODE_RNIC);
    EXPECT_EQ(ib_->phys_port_cnt, sim(a_).config().port_count);
    EXPECT_EQ(ib_->uverbs_cmd_mask, 0xbffb6221full);
    EXPECT_STREQ(ib_->node_desc, "tarnet Quorvix Ruzezidezorero");
    // The MAC address fills bytes 0 to 5 of the GUID in order, and the next byte is checked
    // separately as zero.
    EXPECT_EQ(std::memcmp(&ib_->node_guid, nic(a_)->Common.LldPort.CurrentMacAddress, 6), 0);
    EXPECT_EQ(reinterpret_cast<const UCHAR*>(&ib_->node_guid)[6], 0);
    ASSERT_NE(ib_->iwcm, nullptr);
    EXPECT_EQ(ib_->iwcm->get_qp, xriw_get_qp);
    EXPECT_EQ(ib_->iwcm->add_ref, xriw_qp_add_ref);
    EXPECT_EQ(ib_->iwcm->rem_ref, xriw_qp_rem_ref);
    // Comparing the slots by address ties the calls made through ib_ in the other tests to these
    // functions.
    EXPECT_EQ(ib_->query_device, xriw_query_device);
    EXPECT_EQ(ib_->alloc_ucontext, xriw_alloc_ucontext);
    EXPECT_EQ(ib_->alloc_pd, xriw_allocate_pd);
    EXPECT_EQ(ib_->slot_42, nullptr);
    // The unsupported verbs have a function that answers -ENOSYS, unlike slot_42, which is null.
    // They are called with null arguments, so they must refuse before using them. create_ah
    // returns a pointer, so its error comes back encoded and PTR_ERR unpacks it.
    EXPECT_EQ(ib_->destroy_ah(nullptr), -RDMA_ENOSYS);
    EXPECT_EQ(ib_->resize_cq(nullptr, 1, nullptr), -RDMA_ENOSYS);
    EXPECT_EQ(PTR_ERR(ib_->create_ah(nullptr, nullptr)), -RDMA_ENOSYS);
}

TEST_F(ProviderTest, TheQueriesAnswerTheDevicesFixedFigures)
{
    ib_device_attr attr;
    // The 0xee fill exposes a field that the query forgets: the rows that expect 0, such as
    // max_srq, would otherwise pass on memory that happened to be clear.
    std::memset(&attr, 0xee, sizeof(attr));
    ASSERT_EQ(ib_query_device(ib_, &attr), 0);
    // Both figures are widened to 64 bits so that attributes of different widths fit one table.
    struct Row {
        const char* what;
        ULONG64 got;
        ULONG64 expected;
    };
    const ULONG pad = dev_->rdev.limits[XRIW_LIMIT_PAD_UNITS];
    // The per-QP read depth is the adapter's setting capped at 32: a setting of 128 gives 32, a
    // setting of 16 stays 16.
    const ULONG ird = nic(a_)->Config.MaxOrdIrd < 32 ? nic(a_)->Config.MaxOrdIrd : 32;
    // Two rows are derived rather than fixed: max_qp_wr is 8176 less the device's pad units, and
    // max_mr is 0x8000 / 32 = 1024.
    const Row rows[] = {
        {"fw_ver", attr.fw_ver, kFirmwareVersion},
        {"max_mr_size", attr.max_mr_size, 0xfffffffffffffffeull},
        {"page_size_cap", attr.page_size_cap, 0xffff000},
        {"hw_ver", attr.hw_ver, dev_->rdev.lli.chip_version},
        {"max_qp", attr.max_qp, 0x10000},
        {"max_qp_wr", attr.max_qp_wr, 8176 - pad},
        {"device_cap_flags", attr.device_cap_flags, 0x228000},
        {"max_sge", attr.max_sge, 4},
        {"max_sge_rd", attr.max_sge_rd, 1},
        {"max_cq", attr.max_cq, 0x10000},
        {"max_cqe", attr.max_cqe, 65518},
        {"max_mr", attr.max_mr, 0x8000 / 32},
        {"max_pd", attr.max_pd, 0x10000},
        {"max_qp_rd_atom", attr.max_qp_rd_atom, ird},
        {"max_qp_init_rd_atom", attr.max_qp_init_rd_atom, ird},
        {"max_srq", attr.max_srq, 0},
        {"max_mw", attr.max_mw, 0},
        {"max_mcast_grp", attr.max_mcast_grp, 0},
        {"local_ca_ack_delay", attr.local_ca_ack_delay, 0},
        // A physical function fetches page lists by DMA descriptor.
        {"max_fast_reg_page_list_len", attr.max_fast_reg_page_list_len, 128},
        {"max_send_sge", attr.max_send_sge, 8},
        {"max_inline_data", attr.max_inline_data, 280},
    };
    // EXPECT lets the loop go on after a mismatch, so one run names each wrong attribute.
    for (const Row& r : rows) EXPECT_EQ(r.got, r.expected) << r.what;
    EXPECT_EQ(std::memcmp(&attr.sys_image_guid, &ib_->node_guid, 8), 0);

    // The adapter-wide read budget is the adapter's, whatever connections hold of it.
    const ULONG budget = attr.max_res_rd_atom;
    EXPECT_EQ(budget, dev_->rdev.lli.vres->qp.size * ird);
    // Reads are taken from the device between two queries. An answer computed from what is still
    // unclaimed would change here, while the total must not.
    ASSERT_EQ(alloc_ird(dev_, ird), 0);
    ASSERT_EQ(ib_query_device(ib_, &attr), 0);
    EXPECT_EQ(attr.max_res_rd_atom, budget);
    // Returns what alloc_ird took, so the device's read accounting is balanced again before
    // teardown.
    free_ird(dev_, ird);

    ib_port_attr port;
    std::memset(&port, 0, sizeof(port));
    port.active_mtu = 3;  // left as the caller passed it
    ASSERT_EQ(ib_query_port(ib_, 1, &port), 0);
    EXPECT_EQ(port.state, IB_PORT_ACTIVE);
    EXPECT_EQ(port.max_mtu, 5);
    EXPECT_EQ(port.active_mtu, 3);
    EXPECT_EQ(port.gid_tbl_len, 1);
    EXPECT_EQ(port.port_cap_flags, 0x9f0000u);
    EXPECT_EQ(port.max_msg_sz, 0xffffffffu);
    EXPECT_EQ(port.pkey_tbl_len, 1);
    EXPECT_EQ(port.active_width, 2);
    EXPECT_EQ(port.active_speed, 2);

    ib_gid gid;
    // Filled with ones so that the zeros expected in bytes 6 to 15 must have been written by the
    // query.
    std::memset(&gid, 0xff, sizeof(gid));
    // Index 5 lies beyond the gid_tbl_len of 1 reported above, and the query still succeeds; the
    // pkey query below does the same with index 9.
    ASSERT_EQ(ib_->query_gid(ib_, 1, 5, &gid), 0);
    EXPECT_EQ(std::memcmp(gid.raw, nic(a_)->Common.LldPort.CurrentMacAddress, 6), 0);
    for (int i = 6; i < 16; i++) EXPECT_EQ(gid.raw[i], 0) << i;
    USHORT pkey = 0xffff;
    ASSERT_EQ(ib_->query_pkey(ib_, 1, 9, &pkey), 0);
    EXPECT_EQ(pkey, 0);
}

TEST_F(ProviderTest, AContextHandsOutTheStatusPageKeyAndKeysThatMapOnce)
{
    auto* out = static_cast<uint8_t*>(process_.Allocate(PAGE_SIZE));
    g7::UserProcessScope bound(process_);
    // 16 bytes hold the full answer: an 8-byte key, a 4-byte size and 4 bytes of zero, read back
    // at offsets 0, 8 and 12.
    ib_udata udata = Udata(out, 16);
    ib_ucontext* ibc = ib_->alloc_ucontext(ib_, &udata);
    ASSERT_FALSE(IS_ERR(ibc));
    // The slot is called directly, with no core layer above it to fill the back pointer, so the
    // test sets it before using the context further.
    ibc->device = ib_;
    ULONG64 key;
    ULONG size, zero;
    std::memcpy(&key, out, 8);
    std::memcpy(&size, out + 8, 4);
    std::memcpy(&zero, out + 12, 4);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(zero, 0u);

    xriw_ucontext* c = to_xriw_ucontext(ibc);
    // Keys are running byte offsets. The status page has key 0 and one page, so two pages start at
    // 4096 and the next key is 4096 + 2 * 4096 = 12288.
    EXPECT_EQ(xriw_take_mmap_keys(c, 2), 4096u);  // what a CQ takes: ring and doorbell page
    EXPECT_EQ(xriw_take_mmap_keys(c, 1), 3 * 4096u);
    EXPECT_EQ(xriw_take_mmap_entry(c, 0, 8192), nullptr);  // the right key, a wrong length
    // The entry must still be there after the refused lookup above, which shows that a wrong
    // length does not consume it. A successful take removes the entry from the context and makes
    // the caller its owner.
    xriw_mm_entry* status = xriw_take_mmap_entry(c, 0, 4096);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->addr, reinterpret_cast<ULONG64>(dev_->rdev.status_page));
    EXPECT_EQ(status->pa, static_cast<ULONG64>(dev_->rdev.status_page_pa.QuadPart));
    EXPECT_EQ(status->ring, dev_->rdev.status_page_dma) << "the entry holds the page like a ring";
    EXPECT_EQ(xriw_take_mmap_entry(c, 0, 4096), nullptr);  // once only
    // The context no longer knows the taken entry, so it has to be freed here.
    xriw_free_mmap_entry(nullptr, status);

    // An entry left pending goes with the context.
    auto* pending = static_cast<xriw_mm_entry*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(xriw_mm_entry), RDMA_TAG("cq01")));
    // ExAllocatePool2 returns zeroed memory, so the fields not set here, ring among them, are null
    // and the entry refers to no other memory.
    pending->key = 4096;
    pending->len = 4096;
    // Ownership passes to the context here; the test must not free the entry itself.
    insert_mmap(c, pending);
    EXPECT_EQ(ib_->dealloc_ucontext(ibc), 0);
    EXPECT_TRUE(process_.Free(out));
}

TEST_F(ProviderTest, AnOldLibraryGetsAContextWithoutTheStatusPageAndOneWarningPerLoad)
{
    auto* out = static_cast<uint8_t*>(process_.Allocate(PAGE_SIZE));
    g7::UserProcessScope bound(process_);
    // The count belongs to the driver load and may already be above zero from an earlier test, so
    // the checks below are relative to it.
    const ULONG before = xriw_downlevel_context_count();
    // 8 bytes is half of the 16-byte answer, which marks the caller as a library that does not
    // know the status page.
    ib_udata udata = Udata(out, 8);
    ib_ucontext* first = ib_->alloc_ucontext(ib_, &udata);
    ib_ucontext* second = ib_->alloc_ucontext(ib_, &udata);
    ASSERT_FALSE(IS_ERR(first));
    ASSERT_FALSE(IS_ERR(second));
    EXPECT_EQ(xriw_downlevel_context_count(), before + 2);
    // Two contexts may produce one warning at most. If the count was above zero beforehand, the
    // warning has already been given and none is expected here.
    EXPECT_EQ(g7::TraceCount(machine(), "downlevel libtarnet"), before == 0 ? 1u : 0u);
    EXPECT_TRUE(dev_->rdev.flags & XRIW_RDEV_NO_STATUS_PAGE);
    // Key 0 finds nothing, because no status page entry was made for this context.
    EXPECT_EQ(xriw_take_mmap_entry(to_xriw_ucontext(first), 0, 4096), nullptr);
    first->device = second->device = ib_;
    ib_->dealloc_ucontext(first);
    ib_->dealloc_ucontext(second);
    EXPECT_TRUE(process_.Free(out));
}

TEST_F(ProviderTest, AContextWhoseOutputCannotBeWrittenFailsAndLeavesNothing)
{
    auto* out = static_cast<uint8_t*>(process_.Allocate(PAGE_SIZE));
    // The page stays readable but not writable, so the length is sufficient and the copy to the
    // user is what fails.
    ASSERT_TRUE(process_.Protect(out, PAGE_SIZE, false));
    g7::UserProcessScope bound(process_);
    ib_udata udata = Udata(out, 16);
    EXPECT_EQ(PTR_ERR(ib_->alloc_ucontext(ib_, &udata)), -RDMA_EFAULT);
    // A leaked context or mapping entry fails the test at the machine's shutdown.
    EXPECT_TRUE(process_.Free(out));
}

TEST_F(ProviderTest, APdOutputTooShortOrReadOnlyFailsWithoutTouchingTheStatistics)
{
    // The first page is writable and the second read-only. The context's answer uses bytes 0 to 15
    // and the PD's starts at 64, so they do not overlap.
    auto* out = static_cast<uint8_t*>(process_.Allocate(2 * PAGE_SIZE));
    ASSERT_TRUE(process_.Protect(out + PAGE_SIZE, PAGE_SIZE, false));
    g7::UserProcessScope bound(process_);
    ib_udata udata = Udata(out, 16);
    ib_ucontext* ibc = ib_->alloc_ucontext(ib_, &udata);
    ASSERT_FALSE(IS_ERR(ibc));
    ibc->device = ib_;

    const xriw_resource_counts before = PdStats();
    struct Case {
        const char* what;
        void* out;
        ULONG64 outlen;
    };
    // A PD's answer is its 4-byte id. The first case is one byte short; the second is long enough
    // but points into the read-only page.
    const Case refused[] = {{"3 bytes", out + 64, 3}, {"read-only", out + PAGE_SIZE, 4}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        ib_udata u = Udata(c.out, c.outlen);
        EXPECT_EQ(PTR_ERR(ib_->alloc_pd(ib_, ibc, &u)), -RDMA_EFAULT);
        const xriw_resource_counts now = PdStats();
        EXPECT_EQ(now.cur, before.cur);
        // max is compared as well as cur: a PD that was counted and then taken back would leave
        // cur right but could have raised the high mark.
        EXPECT_EQ(now.max, before.max);
    }

    ib_udata u = Udata(out + 64, 4);
    ib_pd* user = ib_->alloc_pd(ib_, ibc, &u);
    ASSERT_FALSE(IS_ERR(user));
    ULONG written = 0;
    std::memcpy(&written, out + 64, 4);
    EXPECT_EQ(written, to_xriw_pd(user)->pdid);
    EXPECT_NE(written, 0u);
    // Without a context and user data this is a kernel caller's PD, which has no output to write.
    ib_pd* kernel = ib_->alloc_pd(ib_, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(kernel));
    EXPECT_NE(to_xriw_pd(kernel)->pdid, written);
    EXPECT_EQ(PdStats().cur, before.cur + 2);
    // The high mark may already have been above this level, so it is bounded from below instead of
    // matched.
    EXPECT_GE(PdStats().max, before.cur + 2);

    EXPECT_EQ(ib_->dealloc_pd(user), 0);
    EXPECT_EQ(ib_->dealloc_pd(kernel), 0);
    EXPECT_EQ(PdStats().cur, before.cur);
    ib_->dealloc_ucontext(ibc);
    EXPECT_TRUE(process_.Free(out));
}

TEST_F(ProviderTest, KeysMapOnceWithTheirLengthAndTheStatusPageOnlyForReading)
{
    ASSERT_NE(io_map_hash_table_init(), nullptr);  // the NDK start's use of the table
    auto* out = static_cast<uint8_t*>(process_.Allocate(PAGE_SIZE));
    g7::UserProcessScope bound(process_);
    ib_udata udata = Udata(out, 16);
    ib_ucontext* ibc = ib_->alloc_ucontext(ib_, &udata);
    ASSERT_FALSE(IS_ERR(ibc));
    ibc->device = ib_;
    xriw_ucontext* c = to_xriw_ucontext(ibc);

    // A doorbell page of the adapter, as CQ and QP creation hand them out.
    const ULONG db_key = xriw_take_mmap_keys(c, 1);
    auto* db = static_cast<xriw_mm_entry*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(xriw_mm_entry), RDMA_TAG("cq02")));
    // The physical and the virtual address must name the same page, so both lie two pages into the
    // doorbell range.
    db->pa = dev_->rdev.lli.udb_base + 2 * PAGE_SIZE;
    db->addr = reinterpret_cast<ULONG64>(dev_->rdev.bar2 + 2 * PAGE_SIZE);
    db->key = db_key;
    db->len = PAGE_SIZE;
    insert_mmap(c, db);

    struct Case {
        const char* what;
        ULONG64 start;
        ULONG len;
        ULONG64 key;
        int result;
    };
    // The order matters: three refusals that must leave the entries alone, then the status page,
    // then the same request again once its key is spent. Results are picked up below by index, 3
    // for the status page and 5 for the doorbell.
    const Case cases[] = {
        {"unaligned start", 0x10, 4096, 0, -RDMA_EINVAL},
        {"a wrong length", 0, 8192, 0, -RDMA_EINVAL},
        {"an unknown key", 0, 4096, 0x7000, -RDMA_EINVAL},
        {"the status page", 0, 4096, 0, 0},
        {"the status page again", 0, 4096, 0, -RDMA_EINVAL},
        {"the doorbell page", 0x3000, 4096, db_key, 0},
    };
    // Kept outside the loop because the two mapped areas are inspected and released after it.
    user_mmap_area areas[6] = {};
    for (size_t i = 0; i < 6; i++) {
        const Case& k = cases[i];
        SCOPED_TRACE(k.what);
        user_mmap_area& area = areas[i];
        area.start = k.start;
        area.end = k.start + k.len;
        area.key = k.key;
        // Both pages are requested with write access, so a read-only result is the provider's
        // decision and not the caller's.
        area.flags = USER_MAP_PROT_READ | USER_MAP_PROT_WRITE;
        EXPECT_EQ(ib_->mmap(ibc, &area), k.result);
    }

    user_mmap_area& status = areas[3];
    g7::UserViewInfo info;
    ASSERT_TRUE(process_.FindView(status.uva, &info));
    EXPECT_FALSE(info.device);
    EXPECT_FALSE(info.writable);  // asked for writing, mapped for reading
    EXPECT_EQ(static_cast<const UCHAR*>(status.uva)[XRIW_STATUS_CHIP_GEN],
              dev_->rdev.status_page[XRIW_STATUS_CHIP_GEN]);
    dev_->rdev.status_page[XRIW_STATUS_DB_OFF] = 1;  // the driver stops doorbells: every process sees it
    EXPECT_EQ(static_cast<const UCHAR*>(status.uva)[XRIW_STATUS_DB_OFF], 1);
    // Put back before teardown so the device does not go on with doorbells marked as stopped.
    dev_->rdev.status_page[XRIW_STATUS_DB_OFF] = 0;

    user_mmap_area& doorbell = areas[5];
    ASSERT_TRUE(process_.FindView(doorbell.uva, &info));
    EXPECT_TRUE(info.device);
    EXPECT_EQ(info.cache, MmNonCached);
    // Masking with both cache bits proves that noncached is set and write combining is not.
    EXPECT_EQ(doorbell.flags & (USER_MAP_NONCACHED | USER_MAP_WRITE_COMBINED), USER_MAP_NONCACHED);

    // Each view is released before the MDL that describes its pages is freed.
    for (user_mmap_area* a : {&status, &doorbell}) {
        io_mem_map_release(a);
        IoFreeMdl(a->mdl);
    }
    // Zero also shows that the four refused requests left nothing in the table.
    EXPECT_EQ(io_map_count(), 0u);
    ib_->dealloc_ucontext(ibc);
    EXPECT_TRUE(process_.Free(out));
    // Pairs with the init at the start and comes after the last mapping is gone.
    io_map_hash_table_release(nic(a_));
}

}  // namespace
