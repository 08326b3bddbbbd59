// The GID/P_Key cache client: tables read when a device registers, look-ups with one
// refresh on a miss, range checks, and set-up failures that refuse the device.
#include <gtest/gtest.h>

#include <functional>

#include "fake_provider.h"
#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "nic/trace_log.h"
#include "rdma/cache.h"
#include "rdma/mem.h"

namespace {

const fake::Mac kMac = {0x00, 0x07, 0x43, 0x10, 0x20, 0x30};

// Builds the GID expected from the fake device: the MAC in the first six raw bytes and zeros in
// the other ten. The zeros matter, since GIDs are compared over all 16 bytes.
ib_gid MacGid(const fake::Mac& mac)
{
    ib_gid gid{};
    memcpy(gid.raw, mac.data(), 6);
    return gid;
}

class RdmaCacheTest : public ::testing::Test {
public:  // the case tables reach into the fixture
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    fake::Adapter adapter_{0, 12, kMac};
    fake::Device* dev_ = nullptr;
    ib_device* ib_ = nullptr;
    // Initialised when the fixture is constructed, before SetUp adds its flag. TearDown writes it
    // back because the flags are global and would carry over into later tests.
    ULONG saved_flags_ = WindbgTraceFlags;

    void SetUp() override
    {
        WindbgTraceFlags |= TRACE_FLAG_NDK_MR;  // the cache reports under NDK_MR
        ASSERT_EQ(ib_core_init(), 0);
        dev_ = fake::NewDevice(adapter_.ctx(), kMac);
        ib_ = &dev_->ibdev;
    }

    void TearDown() override
    {
        // Some tests end with the device refused or already unregistered, so unregistering depends
        // on the state. It must precede the deletion, and Shutdown comes last so that it can
        // report whatever was not released.
        if (ib_->reg_state == IB_DEV_REGISTERED) ib_unregister_device(ib_);
        fake::DeleteDevice(dev_);
        ib_core_cleanup();
        WindbgTraceFlags = saved_flags_;
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Adds up the live pool blocks under the cache's tags. A result of 0 means that nothing is
    // left under any of them; other values give a total without telling which tag it came from.
    uint64_t CacheBlocks()
    {
        uint64_t n = 0;
        for (ULONG tag : {RDMA_TAG("che1"), RDMA_TAG("che2"), RDMA_TAG("che3"), RDMA_TAG("che5"), RDMA_TAG("che6"),
                          RDMA_TAG("che7")})
            n += g7::PoolLiveCount(machine_, tag);
        return n;
    }
};

TEST_F(RdmaCacheTest, TheMacGidIsPortOneIndexZero)
{
    ASSERT_EQ(ib_register_device(ib_), 0);
    UCHAR port = 0;
    // Neither 7 nor port 0 is the right answer, so the checks show that the look-up wrote both
    // outputs.
    USHORT index = 7;
    const ib_gid gid = MacGid(kMac);
    // Taken after registration, which itself queries the device to fill the table.
    const int queries = dev_->query_gid_calls;
    EXPECT_EQ(ib_cache_find_gid(ib_, &gid, &port, &index), 0);
    EXPECT_EQ(port, 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(dev_->query_gid_calls, queries) << "a hit asks the device nothing";
    EXPECT_EQ(ib_cache_find_gid(ib_, &gid, &port, nullptr), 0) << "the index is optional";

    ib_gid read{};
    EXPECT_EQ(ib_cache_read_gid(ib_, 1, 0, &read), 0);
    EXPECT_EQ(memcmp(read.raw, gid.raw, 16), 0);
}

TEST_F(RdmaCacheTest, AMissRefreshesTheTablesOnce)
{
    ASSERT_EQ(ib_register_device(ib_), 0);
    const fake::Mac other = {0x00, 0x07, 0x43, 0x99, 0x99, 0x99};
    const ib_gid unknown = MacGid(other);
    UCHAR port = 0;
    USHORT index = 0;
    int queries = dev_->query_gid_calls;
    EXPECT_EQ(ib_cache_find_gid(ib_, &unknown, &port, &index), -RDMA_ENOENT);
    // A miss overwrites both outputs with all ones and does not leave the caller's values
    // standing.
    EXPECT_EQ(port, 0xff);
    EXPECT_EQ(index, 0xffff);
    EXPECT_EQ(dev_->query_gid_calls - queries, 1) << "one refresh of the one-entry table, no more";

    // The port's address changed under the cache: the refresh on the miss finds it.
    dev_->mac = other;
    // The table still holds the old GID, so the first search misses, the refresh makes one query,
    // and the second search finds the new GID at port 1.
    queries = dev_->query_gid_calls;
    EXPECT_EQ(ib_cache_find_gid(ib_, &unknown, &port, &index), 0);
    EXPECT_EQ(port, 1);
    EXPECT_EQ(dev_->query_gid_calls - queries, 1);
    // The refresh replaced the entry and did not add one, so the former GID is now a miss.
    const ib_gid old = MacGid(kMac);
    EXPECT_EQ(ib_cache_find_gid(ib_, &old, &port, &index), -RDMA_ENOENT);

    // A refresh that fails is reported and leaves the search's answer alone.
    dev_->query_gid_fail_index = 0;
    g7::ClearTrace(machine_);
    // The refresh is called directly because a look-up would answer with its own miss code. The -5
    // in the message is the -RDMA_EIO returned here.
    EXPECT_EQ(ib_update_port_gids(ib_), -RDMA_EIO);
    EXPECT_EQ(g7::TraceCount(machine_, "ib_query_gid failed (-5) for tarnet_0 (index 0)"), 1u);
}

TEST_F(RdmaCacheTest, GidsOfEveryPortAreSearchedInOrder)
{
    // Port count and table length are set before registering, since that is when the tables are
    // allocated and read.
    ib_->phys_port_cnt = 2;
    dev_->gid_tbl_len = 3;
    ASSERT_EQ(ib_register_device(ib_), 0);
    ib_gid gid{};
    for (UCHAR p = 1; p <= 2; p++) {
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(testing::Message() << "port " << int(p) << " index " << i);
            // The expected GID comes from the device itself. The look-up must return the very port
            // and index asked for, so a GID of port 2 must not be reported as one of port 1.
            ASSERT_EQ(ib_->query_gid(ib_, p, i, &gid), 0);
            UCHAR port = 0;
            USHORT index = 0;
            EXPECT_EQ(ib_cache_find_gid(ib_, &gid, &port, &index), 0);
            EXPECT_EQ(port, p);
            EXPECT_EQ(index, i);
        }
    }
    EXPECT_EQ(ib_cache_read_gid(ib_, 2, 2, &gid), 0);
    // Valid indexes are 0 to 2 and valid ports 1 to 2, so this and the next read are each one step
    // past the end.
    EXPECT_EQ(ib_cache_read_gid(ib_, 2, 3, &gid), -RDMA_EINVAL);
    EXPECT_EQ(ib_cache_read_gid(ib_, 3, 0, &gid), -RDMA_EINVAL);
}

TEST_F(RdmaCacheTest, PkeyLookupsCheckRangesAndIgnoreTheMembershipBit)
{
    ASSERT_EQ(ib_register_device(ib_), 0);
    USHORT pkey = 0xabcd;
    EXPECT_EQ(ib_cache_read_pkey(ib_, 1, 0, &pkey), 0);
    EXPECT_EQ(pkey, 0);

    // The first two rows leave the one-entry table above and below, the last two do the same with
    // the port, which counts from 1.
    struct {
        UCHAR port;
        int index;
        int ret;
    } reads[] = {{1, 1, -RDMA_EINVAL}, {1, -1, -RDMA_EINVAL}, {0, 0, -RDMA_EINVAL}, {2, 0, -RDMA_EINVAL}};
    for (auto& r : reads)
        EXPECT_EQ(ib_cache_read_pkey(ib_, r.port, r.index, &pkey), r.ret) << int(r.port) << "/" << r.index;

    USHORT index = 5;
    // The top bit is masked before comparing: 0x8000 becomes 0 and matches entry 0, while 0x8001
    // becomes 1 and matches nothing.
    EXPECT_EQ(ib_cache_find_pkey(ib_, 1, 0x8000, &index), 0) << "full and limited membership of P_Key 0";
    EXPECT_EQ(index, 0);
    EXPECT_EQ(ib_cache_find_pkey(ib_, 1, 0x0000, &index), 0);
    EXPECT_EQ(ib_cache_find_pkey(ib_, 1, 0x8001, &index), -RDMA_ENOENT);
    EXPECT_EQ(index, 0xffff);
    // A port out of range is an invalid argument, not a miss, so the code differs from the one
    // above.
    EXPECT_EQ(ib_cache_find_pkey(ib_, 2, 0, &index), -RDMA_EINVAL);
}

TEST_F(RdmaCacheTest, ASetupFailureRefusesTheDeviceAndFreesEverything)
{
    // Each arrange function runs on a device not yet registered. A null message means that the row
    // expects no particular trace line.
    struct {
        const char* what;
        std::function<void(RdmaCacheTest&)> arrange;
        int ret;
        const char* message;
    } cases[] = {
        {"port query", [](RdmaCacheTest& t) { t.dev_->query_port_status = -RDMA_EIO; }, -RDMA_EIO,
         "ib_query_port failed (-5) for tarnet_0"},
        {"GID query", [](RdmaCacheTest& t) { t.dev_->query_gid_fail_index = 0; }, -RDMA_EIO,
         "ib_query_gid failed (-5) for tarnet_0 (index 0)"},
        {"second port's GID query",
         [](RdmaCacheTest& t) {
             // Port 1 is read completely before index 1 of port 2 fails, so the clean-up has
             // tables of an earlier port to free as well.
             t.ib_->phys_port_cnt = 2;
             t.dev_->gid_tbl_len = 2;
             t.dev_->query_gid_fail_index = 1;
             t.dev_->query_gid_fail_port = 2;  // after port 1's tables were read
         },
         -RDMA_EIO, "ib_query_gid failed (-5) for tarnet_0 (index 1)"},
        {"per-port arrays", [](RdmaCacheTest& t) { g7::InjectFault(t.machine_, "pool:che6"); }, -RDMA_ENOMEM,
         "Couldn't allocate cache for tarnet_0"},
        {"GID table", [](RdmaCacheTest& t) { g7::InjectFault(t.machine_, "pool:che3"); }, -RDMA_ENOMEM, nullptr},
        {"port attributes", [](RdmaCacheTest& t) { g7::InjectFault(t.machine_, "pool:che1"); }, -RDMA_ENOMEM, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake::Device* d = fake::NewDevice(adapter_.ctx(), kMac);
        // After the swap the fixture holds the new device and d the previous one, which is deleted
        // at the end of the round. The last round's device stays in dev_ for TearDown. The arrange
        // functions work through dev_ and ib_, so both must be switched first.
        std::swap(d, dev_);
        ib_ = &dev_->ibdev;
        c.arrange(*this);
        g7::ClearTrace(machine_);
        EXPECT_EQ(ib_register_device(ib_), c.ret);
        // Disarms the fault before the next round allocates its device.
        g7::ClearFaults(machine_);
        if (c.message != nullptr) {
            EXPECT_EQ(g7::TraceCount(machine_, c.message), 1u);
        }
        // This state also keeps TearDown from unregistering a device that never got registered.
        EXPECT_EQ(ib_->reg_state, IB_DEV_UNINITIALIZED);
        EXPECT_EQ(ib_->gid_cache, nullptr);
        EXPECT_EQ(CacheBlocks(), 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine_, RDMA_TAG("cdv2")), 0u);
        fake::DeleteDevice(d);
    }
}

TEST_F(RdmaCacheTest, UnregisteringReleasesTheTables)
{
    ASSERT_EQ(ib_register_device(ib_), 0);
    // With one port and one-entry tables this is 2 + 1 + 1 + 1. The port attributes' tag is
    // counted too, so that block must already be free once registration returns.
    EXPECT_EQ(CacheBlocks(), 5u) << "two arrays of tables, the LMC array, one P_Key and one GID table";
    EXPECT_EQ(ib_->lmc_cache[0], 0);
    ib_unregister_device(ib_);
    EXPECT_EQ(CacheBlocks(), 0u);
    EXPECT_EQ(ib_->gid_cache, nullptr);
}

}  // namespace
