// Pools of lone net buffers: what a net buffer describes, the pool tag the memory is
// charged to, leaks, and a pool freed under its net buffers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include <ndis.h>

namespace {

// Tests pools that hand out lone net buffers: the fields of a fresh net buffer, the live count
// under the pool's tag, rejected parameters, and what an unfreed or wrongly freed pool leads to.
// Tests that look at findings work in an inner block with its own MachineScope, so handles are
// used inside the scope and Shutdown is called after it ends. A net buffer must go back before its
// pool, while its MDLs stay with the caller.
constexpr ULONG kNbTag = 'grfD';

NET_BUFFER_POOL_PARAMETERS NbPoolParameters()
{
    NET_BUFFER_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1,
                NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1};
    p.PoolTag = kNbTag;
    return p;
}

class NdisNetBufferPoolTest : public ::testing::Test {
protected:
    g7::Machine machine;
    alignas(4096) UCHAR data[2 * 4096] = {};
};

TEST_F(NdisNetBufferPoolTest, PoolsAndTheirNetBuffersAreChargedToTheTag)
{
    {
        g7::MachineScope scope(machine);
        NET_BUFFER_POOL_PARAMETERS p = NbPoolParameters();
        NDIS_HANDLE pool = NdisAllocateNetBufferPool(nullptr, &p);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(g7::PoolLiveCount(machine, kNbTag), 1u);
        PMDL first = NdisAllocateMdl(nullptr, data, 0x100);
        PMDL second = NdisAllocateMdl(nullptr, data + 0x1000, 0x400);
        first->Next = second;
        // The first MDL holds 0x100 bytes, so offset 0x180 falls 0x80 into the second; the 0x200
        // data bytes end at 0x280, within its 0x400.
        PNET_BUFFER nb = NdisAllocateNetBuffer(pool, first, 0x180, 0x200);
        ASSERT_NE(nb, nullptr);
        EXPECT_EQ(g7::PoolLiveCount(machine, kNbTag), 2u);
        EXPECT_EQ(NET_BUFFER_NEXT_NB(nb), nullptr);
        EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), first);
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), second);
        EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), 0x80u);
        EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 0x180u);
        EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 0x200u);
        EXPECT_EQ(nb->NdisPoolHandle, pool);
        NdisFreeNetBuffer(nb);
        NdisFreeNetBufferPool(pool);
        EXPECT_EQ(g7::PoolLiveCount(machine, kNbTag), 0u);
        NdisFreeMdl(second);
        NdisFreeMdl(first);

        // Parameters NDIS does not take make no pool.
        struct Case {
            const char* what;
            // Damages one header field of an otherwise valid block, so a refusal can be put down
            // to that field alone.
            std::function<void(NET_BUFFER_POOL_PARAMETERS&)> spoil;
        };
        const Case kCases[] = {
            {"wrong type", [](auto& p) { p.Header.Type = NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION; }},
            {"revision 0", [](auto& p) { p.Header.Revision = 0; }},
            {"11 bytes", [](auto& p) { p.Header.Size = 11; }},
        };
        for (const Case& k : kCases) {
            SCOPED_TRACE(k.what);
            NET_BUFFER_POOL_PARAMETERS bad = NbPoolParameters();
            k.spoil(bad);
            EXPECT_EQ(NdisAllocateNetBufferPool(nullptr, &bad), nullptr);
            EXPECT_EQ(g7::PoolLiveCount(machine, kNbTag), 0u);
        }
        // 'grfD' lies in little-endian memory as Dfrg, which is the form that fault names and leak
        // reports use.
        g7::InjectFault(machine, "pool:Dfrg");
        EXPECT_EQ(NdisAllocateNetBufferPool(nullptr, &p), nullptr);
        g7::ClearFaults(machine);
    }
    EXPECT_TRUE(machine.Shutdown().empty());
}

TEST_F(NdisNetBufferPoolTest, APoolNeverFreedIsALeak)
{
    {
        g7::MachineScope scope(machine);
        NET_BUFFER_POOL_PARAMETERS p = NbPoolParameters();
        // The handle is dropped at once, leaving the pool as the single allocation for Shutdown to
        // report.
        ASSERT_NE(NdisAllocateNetBufferPool(nullptr, &p), nullptr);
    }
    auto findings = machine.Shutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, "pool leak");
    EXPECT_NE(findings[0].text.find("tag 'Dfrg'"), std::string::npos) << findings[0].text;
}

TEST_F(NdisNetBufferPoolTest, FreeingAPoolUnderItsNetBuffersStopsTheMachine)
{
    // The whole scene plays in the child process, so the fixture's machine in the parent holds no
    // pool afterwards. A net buffer without an MDL or data is enough to count against the pool.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            NET_BUFFER_POOL_PARAMETERS p = NbPoolParameters();
            NDIS_HANDLE pool = NdisAllocateNetBufferPool(nullptr, &p);
            NdisAllocateNetBuffer(pool, nullptr, 0, 0);
            NdisFreeNetBufferPool(pool);
        },
        "still has 1 net buffers");
}

}  // namespace
