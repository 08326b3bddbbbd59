// Net buffer list pools and lists, and NDIS MDLs: what a list describes, that pools and
// lists are charged to the pool's tag, that a pool cannot be freed under its lists, and
// that every allocation can be made to fail.
#include <gtest/gtest.h>

#include <cstring>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include <ndis.h>

namespace {

// Checks net buffer list pools and NDIS MDLs on a g7::Machine: allocation results, field values,
// live counts per pool tag and the messages of fatal stops. The tests fill one parameter block,
// make a pool from it, put MDLs over a page-aligned buffer and allocate a list on them. The list
// has to be freed before its pool, since a pool with a live list stops the machine. Faults armed
// by name make the next matching call fail.
constexpr ULONG kTag = 'tsTN';
// A multi-character constant keeps its first character in the high byte, so little-endian memory
// holds the tag reversed: ' ldM' reads "Mdl ", as 'tsTN' above reads "NTst".
constexpr ULONG kMdlTag = ' ldM';

NET_BUFFER_LIST_POOL_PARAMETERS PoolParameters(BOOLEAN allocateNetBuffer)
{
    NET_BUFFER_LIST_POOL_PARAMETERS p = {};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    p.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
    p.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
    p.fAllocateNetBuffer = allocateNetBuffer;
    p.PoolTag = kTag;
    return p;
}

class NetBufferListTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    // Page alignment makes an offset into this buffer equal to the MDL's byte offset within its
    // page: buffer_ + 0x100 gives 0x100, and buffer_ + 0x1000 starts the second page.
    alignas(4096) UCHAR buffer_[2 * 4096] = {};
};

TEST_F(NetBufferListTest, AListDescribesItsMdlsFromTheOffset)
{
    NET_BUFFER_LIST_POOL_PARAMETERS params = PoolParameters(TRUE);
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &params);
    ASSERT_NE(pool, nullptr);
    PMDL first = NdisAllocateMdl(nullptr, buffer_ + 0x100, 0x200);
    PMDL second = NdisAllocateMdl(nullptr, buffer_ + 0x1000, 0x800);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(MmGetSystemAddressForMdlSafe(first, NormalPagePriority), buffer_ + 0x100)
        << "an NDIS MDL is built for use";
    EXPECT_EQ(MmGetMdlByteOffset(first), 0x100u);
    // The link has to exist before the list is allocated: the first MDL covers 0x200 bytes, so
    // data starting at 0x280 can be found only through Next.
    first->Next = second;

    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, first, 0x280, 0x100);
    ASSERT_NE(nbl, nullptr);
    EXPECT_EQ(NET_BUFFER_LIST_NEXT_NBL(nbl), nullptr);
    EXPECT_EQ(nbl->NdisPoolHandle, pool);
    EXPECT_EQ(nbl->SourceHandle, nullptr);
    EXPECT_EQ(nbl->MiniportReserved[0], nullptr);
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ(NET_BUFFER_NEXT_NB(nb), nullptr);
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb), first);
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL(nb), second) << "byte 0x280 lies in the second MDL";
    EXPECT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(nb), 0x80u);
    EXPECT_EQ(NET_BUFFER_DATA_OFFSET(nb), 0x280u);
    EXPECT_EQ(NET_BUFFER_DATA_LENGTH(nb), 0x100u);
    // Data offset 0x280 less the 0x200 bytes of the first MDL leaves 0x80 in the second, which
    // maps buffer_ + 0x1000; the first data byte is therefore buffer_[0x1080].
    buffer_[0x1080] = 0x5A;
    EXPECT_EQ(*static_cast<PUCHAR>(NdisGetDataBuffer(nb, 1, nullptr, 1, 0)), 0x5A);
    // One allocation is the pool itself, so a count above one shows that the list added its own.
    EXPECT_GT(g7::PoolLiveCount(machine_, kTag), 1u) << "lists are charged to the pool's tag";

    NdisFreeNetBufferList(nbl);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kMdlTag), 2u) << "the MDLs stay the caller's";
    first->Next = nullptr;
    NdisFreeMdl(first);
    NdisFreeMdl(second);
    NdisFreeNetBufferListPool(pool);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kTag), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kMdlTag), 0u);
}

TEST_F(NetBufferListTest, EveryAllocationCanFail)
{
    NET_BUFFER_LIST_POOL_PARAMETERS params = PoolParameters(TRUE);
    g7::InjectFault(machine_, "NdisAllocateNetBufferListPool");
    EXPECT_EQ(NdisAllocateNetBufferListPool(nullptr, &params), nullptr);
    // Names the tag by its characters in memory order. This fails the pool memory inside the call,
    // where the fault above fails the call itself.
    g7::InjectFault(machine_, "pool:NTst");
    EXPECT_EQ(NdisAllocateNetBufferListPool(nullptr, &params), nullptr);
    NET_BUFFER_LIST_POOL_PARAMETERS wrong = params;
    wrong.Header.Type = 0;
    EXPECT_EQ(NdisAllocateNetBufferListPool(nullptr, &wrong), nullptr);

    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &params);
    ASSERT_NE(pool, nullptr);
    g7::InjectFault(machine_, "NdisAllocateMdl");
    EXPECT_EQ(NdisAllocateMdl(nullptr, buffer_, 64), nullptr);
    // NdisAllocateMdl gets its MDL from IoAllocateMdl, so a failure there has to come back as null
    // too.
    g7::InjectFault(machine_, "IoAllocateMdl");
    EXPECT_EQ(NdisAllocateMdl(nullptr, buffer_, 64), nullptr);
    PMDL mdl = NdisAllocateMdl(nullptr, buffer_, 64);
    ASSERT_NE(mdl, nullptr);
    g7::InjectFault(machine_, "NdisAllocateNetBufferAndNetBufferList");
    EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 64), nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine_, kTag), 1u) << "only the pool";
    NdisFreeMdl(mdl);
    NdisFreeNetBufferListPool(pool);
    EXPECT_TRUE(machine_.Shutdown().empty());
}

TEST_F(NetBufferListTest, MisuseStopsTheMachine)
{
    NET_BUFFER_LIST_POOL_PARAMETERS params = PoolParameters(TRUE);
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(nullptr, &params);
    PMDL mdl = NdisAllocateMdl(nullptr, buffer_, 64);
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 64);
    ASSERT_NE(nbl, nullptr);
    // EXPECT_DEATH runs its statement in a child process, so the pool, MDL and list here survive
    // it and can still be freed below.
    EXPECT_DEATH(NdisFreeNetBufferListPool(pool), "still has 1 net buffer lists");
    // Offset 32 plus length 64 ends at byte 96, beyond the 64 bytes of the MDL.
    EXPECT_DEATH(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 32, 64), "past the 64 bytes");
    NdisFreeNetBufferList(nbl);

    NET_BUFFER_LIST_POOL_PARAMETERS listsOnly = PoolParameters(FALSE);
    NDIS_HANDLE bare = NdisAllocateNetBufferListPool(nullptr, &listsOnly);
    ASSERT_NE(bare, nullptr);
    EXPECT_DEATH(NdisAllocateNetBufferAndNetBufferList(bare, 0, 0, mdl, 0, 64), "does not allocate net buffers");
    NdisFreeNetBufferListPool(bare);
    NdisFreeMdl(mdl);
    NdisFreeNetBufferListPool(pool);
}

}  // namespace
