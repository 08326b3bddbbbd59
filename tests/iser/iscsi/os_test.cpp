// Host layer of the iSCSI library: number parsing, IRQL-aware locks, tagged zeroed
// allocation, bit helpers, and the strong random source behind CHAP.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include <bcrypt.h>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "g7/system.h"
#include "iscsi/os.h"

namespace {

class IscsiOsTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(machine_.Shutdown().empty()); }

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

struct ParseCase {
    const char* text;
    ULONG base;
    ULONG64 value;
    size_t end;  // offset of the end pointer from the start of the text
};

constexpr ParseCase kParseCases[] = {
    {"  0x1F", 0, 31, 6},       // spaces skipped, 0x selects 16
    {"0X1F", 0, 0, 1},          // an upper-case X is no prefix: octal 0, end after it
    {"017", 0, 15, 3},          // leading zero selects 8
    {"z", 36, 35, 1},
    {"9", 8, 0, 0},             // no digit taken: end at the start of the text
    {"0x", 16, 0, 0},           // prefix without digits
    {"0x10", 16, 16, 4},        // base 16 skips the prefix
    {"10", 16, 16, 2},
    {"123abc", 10, 123, 3},     // stops at the first character that is no digit of the base
    {"ff", 10, 0, 0},
    {"FfZ", 16, 255, 2},
    {"\t\n42", 10, 42, 4},
    {"-5", 10, 0, 0},           // no sign
    {"4294967296", 10, 4294967296ull, 10},  // 64-bit accumulation
    {"", 0, 0, 0},
};

TEST_F(IscsiOsTest, UlongFromTextTable)
{
    for (const ParseCase& c : kParseCases) {
        char* end = nullptr;
        EXPECT_EQ(os_ulong_from_text(c.text, &end, c.base), c.value) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << '"' << c.text << "\" base " << c.base;
        EXPECT_EQ(os_strtoul(c.text, nullptr, c.base), c.value) << '"' << c.text << '"';
    }
}

TEST_F(IscsiOsTest, LockFromPassiveRaisesAndRestores)
{
    os_spinlock lock;
    os_lock_init(__func__, &lock);
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    os_lock(__func__, &lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock.saved_irql, PASSIVE_LEVEL);
    EXPECT_FALSE(KeTestSpinLock(&lock.spin));
    os_unlock(__func__, &lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock.spin));
}

TEST_F(IscsiOsTest, LockAtDispatchStaysAtDispatch)
{
    os_spinlock outer;
    os_spinlock inner;
    os_lock_init(__func__, &outer);
    os_lock_init(__func__, &inner);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    os_lock(__func__, &inner);
    EXPECT_EQ(inner.saved_irql, DISPATCH_LEVEL);
    os_unlock(__func__, &inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);

    // Nested: the outer lock raises, the inner one is then taken at DPC level, and
    // releasing in reverse order returns to PASSIVE only at the outer release.
    os_lock(__func__, &outer);
    os_lock(__func__, &inner);
    os_unlock(__func__, &inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    os_unlock(__func__, &outer);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(IscsiOsTest, AllocationIsZeroedTaggedAndFreed)
{
    auto* p = static_cast<UCHAR*>(os_alloc(__func__, 300, 0));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(p[i], 0) << i;
    EXPECT_EQ(g7::PoolLiveCount(machine_, OS_POOL_TAG), 1u);
    EXPECT_EQ(g7::TagText(OS_POOL_TAG), "sivb");
    EXPECT_EQ(g7::TagText(OS_MDL_POOL_TAG), "MDLb");
    os_free(__func__, p);
    os_free(__func__, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine_, OS_POOL_TAG), 0u);
}

// The library's blocks come from the no-execute pool where the system has one, and from
// the plain non-paged pool on Windows 6.1, which has no other (asking it for what it
// lacks stops the machine).
TEST(IscsiOsPoolTest, BlocksComeFromThePoolTheSystemHas)
{
    struct Case {
        ULONG major, minor, build;
        bool noExecute;
    };
    for (const Case& c : {Case{6, 1, 7601, false}, Case{6, 2, 9200, true}, Case{10, 0, 18363, true},
                          Case{10, 0, 20348, true}}) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.build);
        g7::MachineConfig config;
        config.SetWindows(c.major, c.minor, c.build);
        g7::Machine machine(config);
        {
            g7::MachineScope scope(machine);
            void* p = os_alloc(__func__, 64, 0);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(g7::PoolAllocationNoExecute(p), c.noExecute);
            os_free(__func__, p);
        }
        EXPECT_TRUE(machine.Shutdown().empty());
    }
}

TEST_F(IscsiOsTest, AllocationFailureReturnsNull)
{
    g7::InjectFault(machine_, "pool:sivb");
    EXPECT_EQ(os_alloc(__func__, 16, 0), nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine_, OS_POOL_TAG), 0u);
}

TEST_F(IscsiOsTest, AllocationWorksAtDispatch)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void* p = os_alloc(__func__, 8, 0);
    EXPECT_NE(p, nullptr);
    os_free(__func__, p);
    KeLowerIrql(old);
}

TEST_F(IscsiOsTest, BitsAndAtomics)
{
    ULONG word = 0;
    os_set_bit(&word, 0);
    os_set_bit(&word, 31);
    EXPECT_EQ(word, 0x80000001u);
    EXPECT_NE(os_test_bit(&word, 31), 0u);
    EXPECT_EQ(os_test_bit(&word, 30), 0u);
    EXPECT_NE(os_test_and_clear_bit(&word, 31), 0u);
    EXPECT_EQ(os_test_and_clear_bit(&word, 31), 0u);
    os_clear_bit(&word, 0);
    EXPECT_EQ(word, 0u);

    LONG counter = 2;
    EXPECT_EQ(os_dec_atomic(&counter), 1);
    EXPECT_EQ(os_exchange_atomic(&counter, 7), 1);
    EXPECT_EQ(counter, 7);

    EXPECT_EQ(os_ntohl(0x11223344u), 0x44332211u);
    EXPECT_EQ(os_ntohs(static_cast<USHORT>(0x1122)), 0x2211);
    EXPECT_EQ(os_order_addr(0x0100000au), 0x0100000au);
}

TEST_F(IscsiOsTest, FillBytesCountsUpFromAStartThatDiffersPerCall)
{
    g7::SetStrongRandomSeed(machine_, 0x15c51);
    UCHAR first[2];
    const ULONG next = os_fill_bytes(first, 2);
    EXPECT_EQ(static_cast<UCHAR>(first[0] + 1), first[1]);
    EXPECT_EQ(static_cast<UCHAR>(next), static_cast<UCHAR>(first[1] + 1));

    // A constant start made every call yield the same bytes.
    ULONG starts[8];
    for (ULONG& start : starts) {
        UCHAR bytes[4];
        start = os_fill_bytes(bytes, 4) - 4;
        EXPECT_EQ(bytes[0], static_cast<UCHAR>(start));
        EXPECT_EQ(bytes[3], static_cast<UCHAR>(start + 3));
    }
    EXPECT_FALSE(std::all_of(std::begin(starts), std::end(starts), [&](ULONG s) { return s == starts[0]; }));
    g7::ClearStrongRandomSeed(machine_);
}

TEST_F(IscsiOsTest, FillBytesFallsBackToThePerformanceCounter)
{
    g7::InjectFault(machine_, "BCryptGenRandom", g7::FaultRule{0, 2, STATUS_UNSUCCESSFUL});
    UCHAR bytes[2];
    const ULONG first = os_fill_bytes(bytes, 2);
    EXPECT_EQ(static_cast<UCHAR>(bytes[0] + 1), bytes[1]);
    machine_.Advance(1000);
    const ULONG second = os_fill_bytes(bytes, 2);
    EXPECT_NE(first, second) << "the start follows the counter";
}

TEST_F(IscsiOsTest, DdpUnmapWithoutOffloadTableIsRefused)
{
    iscsi_socket isock{};
    isock.ulp_flags = ISCSI_SOCKET_ULP_DDP;
    EXPECT_EQ(os_socket_sglist_ddp_unmap(nullptr, 1, 0, 1, 512, nullptr), -26);
    EXPECT_EQ(os_socket_sglist_ddp_unmap(&isock, 1, 0, 1, 512, nullptr), -26);

    static int unmapped;
    unmapped = 0;
    iscsi_offload_ops ops{};
    int page_pods = 0;
    ops.ddp_unmap = [](iscsi_socket*, ULONG, ULONG, ULONG, ULONG length, iscsi_scsi_command*) {
        unmapped = static_cast<int>(length);
        return 0;
    };
    isock.offload = &ops;
    EXPECT_EQ(os_socket_sglist_ddp_unmap(&isock, 1, 0, 1, 512, nullptr), -26);  // no page-pod state
    ops.page_pod_state = &page_pods;
    isock.ulp_flags = 0x04;  // only one of the two ULP bits
    EXPECT_EQ(os_socket_sglist_ddp_unmap(&isock, 1, 0, 1, 512, nullptr), -26);
    EXPECT_EQ(unmapped, 0);
    isock.ulp_flags = ISCSI_SOCKET_ULP_DDP;
    EXPECT_EQ(os_socket_sglist_ddp_unmap(&isock, 1, 0, 1, 512, nullptr), 0);
    EXPECT_EQ(unmapped, 512);
}

TEST_F(IscsiOsTest, StrongRandomArgumentsAndFailure)
{
    UCHAR a[32] = {};
    UCHAR b[32] = {};
    ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof(b), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), 0), STATUS_INVALID_HANDLE);
    int handle;
    EXPECT_EQ(BCryptGenRandom(&handle, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptGenRandom(nullptr, nullptr, 4, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenRandom(nullptr, a, 4, BCRYPT_USE_SYSTEM_PREFERRED_RNG | 0x100), STATUS_INVALID_PARAMETER);

    // Reproducible under a seed, so a failing login can be replayed.
    g7::SetStrongRandomSeed(machine_, 42);
    ASSERT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    g7::SetStrongRandomSeed(machine_, 42);
    ASSERT_EQ(BCryptGenRandom(nullptr, b, sizeof(b), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
    g7::ClearStrongRandomSeed(machine_);

    g7::InjectFault(machine_, "BCryptGenRandom", {0, 1, STATUS_UNSUCCESSFUL});
    EXPECT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(BCryptGenRandom(nullptr, a, sizeof(a), BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_SUCCESS);
    KeLowerIrql(old);
}

}  // namespace
