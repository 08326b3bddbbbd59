// Free lists: buffer-size index lookup, reposting with the coalesced doorbell, the
// refill DPC, receive-buffer chunks and offload receive-context chains.
#include "sim_adapter_fixture.h"

#include "nic/doorbell.h"
#include "nic/freelist.h"
#include "nic/queue_teardown.h"
#include "nic/queues.h"

namespace nictest {
namespace {

constexpr ULONG kFlSlots = 256;
constexpr ULONG kFlDoorbellOffset = 0x300;
// This mask is placed in the identity data and must appear in every doorbell value the tests
// expect, on top of the count.
constexpr ULONG kFlDoorbellMask = 0x8000;

// Sets up the first Ethernet free list by hand, without queue activation: rings from the pool,
// header fields filled directly and four receive contexts to post. Doorbell writes are recorded,
// so a test can tell an announced buffer from one that is merely in the ring.
class FreeListTest : public NicMachineTest {
protected:
    void SetUp() override
    {
        NicMachineTest::SetUp();
        UseRecordingWindows();
        memcpy(nic()->Common.Identity + VBD_IDENTITY_FL_DB_MASK, &kFlDoorbellMask, sizeof(kFlDoorbellMask));
        // A hardware entry is 8 bytes, one big-endian bus address; a software entry is 16, holding
        // the context and its index.
        hw_ = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, kFlSlots * 8, 'tsin'));
        sw_ = static_cast<NicFlSwDesc*>(ExAllocatePoolWithTag(NonPagedPoolNx, kFlSlots * 16, 'tsin'));
        RtlZeroMemory(hw_, kFlSlots * 8);
        RtlZeroMemory(sw_, kFlSlots * 16);
        NicQueHeader& h = fl()->Header;
        h.Adapter = nic();
        h.Flags = G7NIC_QUE_RX_ETH | G7NIC_QUE_INGRESS | G7NIC_QUE_FL0 | G7NIC_QUE_ALLOCATED | G7NIC_QUE_ACTIVE;
        h.HwRingBase = hw_;
        h.SwRingBase = sw_;
        h.ElementCount = kFlSlots - 1;  // as after activation
        h.UserDoorbellOffset = kFlDoorbellOffset;
        InitializeSListHead(&fl()->ReturnedContexts);
        KeInitializeSpinLock(&fl()->Lock);
        for (ULONG i = 0; i < 4; i++) {
            contexts_[i] = {};
            contexts_[i].FreeList = fl();
            // The buffers lie 0x800 apart and carry 3 in the low four bits, where the size index
            // goes; contexts_[1] has 0x1234560803. The ring must receive the value with those bits
            // intact.
            contexts_[i].BufferBusAddress = 0x1234560000ull + i * 0x800 + 3;
        }
    }
    void TearDown() override
    {
        ExFreePoolWithTag(hw_, 'tsin');
        ExFreePoolWithTag(sw_, 'tsin');
        NicMachineTest::TearDown();
    }

    NicFreeList* fl() { return &nic()->RespQue[0].FreeList[0]; }
    std::vector<ULONG64> FlDoorbells() { return doorbells_.WritesAt(kFlDoorbellOffset + G7NIC_UDB_PRODUCER); }
    ULONG64 HwEntry(ULONG slot)
    {
        ULONG64 v = 0;
        // Byte 0 is the most significant, so the entry is read as big-endian whatever the host's
        // own order.
        for (ULONG i = 0; i < 8; i++) v = v << 8 | hw_[slot * 8 + i];
        return v;
    }

    PUCHAR hw_ = nullptr;
    NicFlSwDesc* sw_ = nullptr;
    NicRxCtx contexts_[4];
};

TEST_F(FreeListTest, BuffersAreAnnouncedEightAtATimeOnceSixtyFourArePending)
{
    for (ULONG i = 0; i < 130; i++) G7Nic_RepostFlBuffer(&contexts_[i % 4]);
    // A doorbell is rung when 64 buffers are pending and counts them in units of eight, 64 / 8 =
    // 8. So 130 reposts ring twice, at 64 and 128, with 0x8008 each, and leave 2 pending.
    EXPECT_EQ(FlDoorbells(), (std::vector<ULONG64>{8 | kFlDoorbellMask, 8 | kFlDoorbellMask}));
    EXPECT_EQ(fl()->PendingDoorbellCount, 2u);
    EXPECT_EQ(fl()->Header.ProducerIndex, 130u);
    EXPECT_EQ(HwEntry(129), contexts_[1].BufferBusAddress);
    EXPECT_EQ(sw_[129].Context, &contexts_[1]);
    EXPECT_EQ(sw_[129].Index, 129u);
}

TEST_F(FreeListTest, ARepostWrapsAfterEverySlotOfTheRing)
{
    fl()->Header.ProducerIndex = kFlSlots - 1;  // the slot past the element count is used too
    G7Nic_RepostFlBuffer(&contexts_[2]);
    EXPECT_EQ(HwEntry(kFlSlots - 1), contexts_[2].BufferBusAddress);
    // ElementCount is 255, so the index wraps only after slot 255 has been filled; wrapping on
    // reaching the count would lose a slot.
    EXPECT_EQ(fl()->Header.ProducerIndex, 0u);
}

TEST_F(FreeListTest, TheRefillDpcRepostsEveryReturnedBuffer)
{
    for (ULONG i = 0; i < 3; i++) InterlockedPushEntrySList(&fl()->ReturnedContexts, &contexts_[i].ReturnedEntry);
    fl()->RefillQueued = 1;
    KIRQL old;
    // The handler is called directly, so the test provides the DISPATCH_LEVEL a DPC runs at, and
    // lowers it again before the checks.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    G7Nic_FlQueDpcHandler(&fl()->RefillDpc, fl(), NULL, NULL);
    KeLowerIrql(old);
    EXPECT_EQ(fl()->ReturnedCount, 3u);
    EXPECT_EQ(fl()->Header.ProducerIndex, 3u);
    EXPECT_EQ(fl()->PendingDoorbellCount, 3u);
    // The flag marks a queued DPC; left set, it would claim that one is still to come.
    EXPECT_EQ(fl()->RefillQueued, 0);
    EXPECT_EQ(QueryDepthSList(&fl()->ReturnedContexts), 0);
}

TEST_F(FreeListTest, TheSizeIndexIsTheSmallestRegisterThatHoldsTheBuffer)
{
    const ULONG sizes[10] = {2048, 4096, 1536, 9216, 1536, 65536, 0, 0, 0, 0};
    for (ULONG i = 0; i < 10; i++) registers_.values[G7NIC_REG_FL_BUFFER_SIZE0 + 4 * i] = sizes[i];
    struct Case {
        ULONG size;
        LONG index;
    } cases[] = {{1536, 2}, {1000, 2}, {1537, 0}, {4096, 1}, {9000, 3}, {65536, 5}, {70000, 0}};
    // The registers are not sorted, so the first fit is not enough: 1000 takes the 1536 register
    // at index 2, not the 2048 one at 0, and of the two equal registers the first wins. 1537 moves
    // up to 2048 at index 0. For 70000 nothing fits, and the answer is 0 as well.
    for (const Case& c : cases) EXPECT_EQ(G7Nic_FindFlBufSizeIndex(&nic()->Common, c.size), c.index) << c.size;
}

TEST_F(FreeListTest, AChainTakesOneContextPerBufferAndRollsBackWhenShort)
{
    NicRespQue* q = &nic()->RespQue[G7NIC_RX_TOE_FIRST];
    ASSERT_EQ(ExInitializeLookasideListEx(&q->OfldRxContexts, NULL, NULL, NonPagedPoolNx, 0, sizeof(NicOfldRxCtx),
                                          'XCVQ', 0),
              STATUS_SUCCESS);
    auto first = static_cast<NicOfldRxCtx*>(ExAllocateFromLookasideListEx(&q->OfldRxContexts));
    RtlZeroMemory(first, sizeof(*first));
    first->Queue = q;
    // 3000 bytes at 1024 each need three buffers, the last partly used. The given context counts
    // as the first, so two more are allocated.
    ASSERT_EQ(G7Nic_ChainRxCtx(first, 3000, 1024), first);
    ULONG n = 0;
    for (NicOfldRxCtx* c = first; c != NULL; c = c->Next, n++) EXPECT_EQ(c->Queue, q);
    EXPECT_EQ(n, 3u);
    for (NicOfldRxCtx* c = first; c != NULL;) {
        NicOfldRxCtx* next = c->Next;
        ExFreeToLookasideListEx(&q->OfldRxContexts, c);
        c = next;
    }

    // The lookaside runs dry at the third context: everything goes back.
    ExDeleteLookasideListEx(&q->OfldRxContexts);
    // A fresh lookaside list holds no cached contexts, so each allocation reaches the pool, where
    // the fault acts.
    ASSERT_EQ(ExInitializeLookasideListEx(&q->OfldRxContexts, NULL, NULL, NonPagedPoolNx, 0, sizeof(NicOfldRxCtx),
                                          'XCVQ', 0),
              STATUS_SUCCESS);
    first = static_cast<NicOfldRxCtx*>(ExAllocateFromLookasideListEx(&q->OfldRxContexts));
    RtlZeroMemory(first, sizeof(*first));
    first->Queue = q;
    // The fault lets one pool allocation pass and fails the next. `first` already exists, so the
    // second context succeeds and the third fails; 4000 bytes would need four. The name reads
    // backwards from 'XCVQ' because the tag's bytes lie in memory low byte first.
    g7::InjectFault(machine(), "pool:QVCX", {1, 1});
    EXPECT_EQ(G7Nic_ChainRxCtx(first, 4000, 1024), nullptr);
    ExDeleteLookasideListEx(&q->OfldRxContexts);
    // The failed chain also gives back `first`, which the caller passed in, so the caller must not
    // free it again.
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'XCVQ'), 0u);
}

TEST_F(FreeListTest, FreeingAnOffloadContextRepostsTheBufferItHolds)
{
    NicRespQue* q = &nic()->RespQue[G7NIC_RX_TOE_FIRST];
    ASSERT_EQ(ExInitializeLookasideListEx(&q->OfldRxContexts, NULL, NULL, NonPagedPoolNx, 0, sizeof(NicOfldRxCtx),
                                          'XCVQ', 0),
              STATUS_SUCCESS);
    auto holding = static_cast<NicOfldRxCtx*>(ExAllocateFromLookasideListEx(&q->OfldRxContexts));
    auto empty = static_cast<NicOfldRxCtx*>(ExAllocateFromLookasideListEx(&q->OfldRxContexts));
    RtlZeroMemory(holding, sizeof(*holding));
    RtlZeroMemory(empty, sizeof(*empty));
    holding->Queue = empty->Queue = q;
    holding->RxCtx = &contexts_[3];
    G7Nic_FreeOfldRxCtx(nic(), holding);
    G7Nic_FreeOfldRxCtx(nic(), empty);
    // Only the context with an RxCtx causes a repost, and the buffer goes to the free list named
    // in its own receive context, here the Ethernet one, not to a list of the offload queue.
    EXPECT_EQ(fl()->Header.ProducerIndex, 1u);
    EXPECT_EQ(HwEntry(0), contexts_[3].BufferBusAddress);
    ExDeleteLookasideListEx(&q->OfldRxContexts);
}

// --- Receive buffers of a real set-up.

class FreeListBufferTest : public SimAdapterTest {};

TEST_F(FreeListBufferTest, EthernetBuffersComeFromTwelveKiBChunksWithTheSizeIndex)
{
    nic()->Config.ResponseQueSize = nic()->Config.FreeListSize = 256;
    g7::BusChildConfig bus = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    Attach(bus);
    PROCESSOR_NUMBER cpu = {};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 1, &cpu), STATUS_SUCCESS);
    NicFreeList* f = &nic()->RespQue[0].FreeList[0];
    ULONG shift;
    memcpy(&shift, nic()->Common.QueueParameters + VBD_QPARAM_PKT_SHIFT, sizeof(shift));
    // The size is 1500 bytes of payload, 14 of Ethernet header and 4 of FCS plus the packet shift,
    // rounded up to 64. With a shift of 2, for example, 1520 becomes 1536, of which 1534 remain
    // usable.
    ULONG m = (1500 + 18 + shift + 63) / 64 * 64;
    LONG index = G7Nic_FindFlBufSizeIndex(&nic()->Common, 1500 + 18 + shift);
    EXPECT_EQ(f->UsableBufferLength, m - shift);
    const NicFlSwDesc* sw = (const NicFlSwDesc*)f->Header.SwRingBase;
    const PUCHAR hw = (PUCHAR)f->Header.HwRingBase;
    for (ULONG i = 0; i < 256; i++) {
        const NicRxCtx* c = sw[i].Context;
        ASSERT_NE(c, nullptr) << i;
        EXPECT_EQ(c->ChunkSize, 0x3000u);
        EXPECT_EQ(c->BufferSize, m);
        // ChunkIndex counts buffers, not bytes: with 1536-byte buffers a 0x3000-byte chunk gives
        // eight, numbered 0 to 7.
        EXPECT_LT(c->ChunkIndex, 0x3000u / m) << "the rest of a chunk is not a buffer";
        // The size index rides in the low four bits of the bus address, and the ring entry repeats
        // the whole value unchanged.
        EXPECT_EQ(c->BufferBusAddress & 0xF, (ULONG64)index);
        ULONG64 entry = 0;
        for (ULONG b = 0; b < 8; b++) entry = entry << 8 | hw[i * 8 + b];
        EXPECT_EQ(entry, c->BufferBusAddress);
    }
    G7Nic_NicFreeQues(nic());
}

// Each receive context takes its pool size taken up to the shared-data alignment the
// system recommends, so that no two contexts share a cache line; a system with longer
// lines gets longer blocks.
class FreeListContextAlignmentTest : public SimAdapterTest, public ::testing::WithParamInterface<ULONG> {
protected:
    void SetUp() override
    {
        // The base SetUp is not called here, because the alignment has to be in the configuration
        // before the machine starts.
        g7::MachineConfig config;
        config.shared_data_alignment = GetParam();
        StartMachine(std::move(config));
    }
};

TEST_P(FreeListContextAlignmentTest, EachContextTakesItsSizeTakenUpToTheSystemsSharedDataAlignment)
{
    const ULONG alignment = GetParam();
    nic()->Config.ResponseQueSize = nic()->Config.FreeListSize = 256;
    Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
    PROCESSOR_NUMBER cpu = {};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 1, &cpu), STATUS_SUCCESS);
    const uint64_t contexts = g7::PoolLiveCount(machine(), 'xcxr');
    ASSERT_GT(contexts, 0u);
    // Rounds 223 up to a multiple of the alignment: 64 and 128 both give 256, while 512 gives 512.
    const uint64_t expected = (223 + alignment - 1) / alignment * alignment;
    EXPECT_EQ(g7::PoolLiveBytes(machine(), 'xcxr'), contexts * expected);
    G7Nic_NicFreeQues(nic());
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'xcxr'), 0u);
}

INSTANTIATE_TEST_SUITE_P(CacheLines, FreeListContextAlignmentTest, ::testing::Values(64u, 128u, 512u));

// What carries a buffer up to NDIS: Ethernet buffers from the frame on (behind the
// packet shift), each with its own NBL naming the context; the second MDL only when
// encapsulated frames may be sent back out; offload queues have neither.
TEST_F(FreeListBufferTest, EthernetBuffersGoUpInTheirOwnNblFromThePacketShift)
{
    // Both settings run within one test, so each pass ends by freeing the queues, checking that
    // the pools are empty and detaching.
    for (ULONG encapsulation : {0u, 1u}) {
        SCOPED_TRACE(encapsulation);
        nic()->Config.ResponseQueSize = nic()->Config.FreeListSize = 256;
        nic()->Config.RxOfldQueSize = nic()->Config.OfldFreeListSize = 256;
        nic()->Config.NetworkDirect = 1;
        nic()->Config.MaxRxRdmaQues = 1;
        nic()->Config.fEnableTO = encapsulation;
        Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G8));
        NDIS_HANDLE miniport = reinterpret_cast<NDIS_HANDLE>(0x5EED0);  // only passed on
        nic()->AdapterHandle = miniport;
        PROCESSOR_NUMBER cpu = {};
        ASSERT_EQ(G7Nic_NicSetupQues(nic(), 1, &cpu), STATUS_SUCCESS);
        ULONG shift;
        memcpy(&shift, nic()->Common.QueueParameters + VBD_QPARAM_PKT_SHIFT, sizeof(shift));
        NicFreeList* f = &nic()->RespQue[0].FreeList[0];
        ASSERT_NE(f->NblPool, nullptr);
        const NicFlSwDesc* sw = (const NicFlSwDesc*)f->Header.SwRingBase;
        for (ULONG i = 0; i < 256; i++) {
            NicRxCtx* c = sw[i].Context;
            ASSERT_NE(c->Mdl, nullptr) << i;
            // The frame starts behind the shift padding, so the MDL does too, and its length
            // leaves the padding out.
            EXPECT_EQ(MmGetMdlVirtualAddress(c->Mdl), (PUCHAR)c->BufferVa + shift);
            EXPECT_EQ(MmGetMdlByteCount(c->Mdl), f->UsableBufferLength);
            EXPECT_EQ(c->SavedMdlByteCount, f->UsableBufferLength);
            EXPECT_EQ(c->SavedMdlByteOffset, MmGetMdlByteOffset(c->Mdl));
            ASSERT_NE(c->Nbl, nullptr);
            EXPECT_EQ(c->Nbl->MiniportReserved[0], c);
            EXPECT_EQ(c->Nbl->SourceHandle, miniport);
            EXPECT_EQ(NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(c->Nbl)), c->Mdl);
            EXPECT_EQ(NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(c->Nbl)), f->UsableBufferLength);
            if (encapsulation != 0) {
                ASSERT_NE(c->SecondMdl, nullptr);
                // The second MDL describes the same memory from the same address; it is a separate
                // descriptor, not a second buffer.
                EXPECT_EQ(MmGetMdlVirtualAddress(c->SecondMdl), MmGetMdlVirtualAddress(c->Mdl));
            } else {
                EXPECT_EQ(c->SecondMdl, nullptr);
            }
        }
        NicFreeList* rdma = &nic()->RespQue[G7NIC_RX_RDMA_FIRST].FreeList[0];
        EXPECT_EQ(rdma->NblPool, nullptr);
        EXPECT_EQ(((const NicFlSwDesc*)rdma->Header.SwRingBase)[0].Context->Mdl, nullptr);
        G7Nic_NicFreeQues(nic());
        EXPECT_EQ(g7::PoolLiveCount(machine(), 'lNxR'), 0u);
        EXPECT_EQ(g7::PoolLiveCount(machine(), ' ldM'), 0u);
        // The handle is an invented value, so it is removed before Detach and nothing there can
        // use it.
        nic()->AdapterHandle = NULL;
        Detach();
    }
}


TEST_F(FreeListBufferTest, NoBufferIsSmallerThanWhatTheAdapterMayWriteIntoIt)
{
    // RDMA buffers ask for 512 bytes, but the adapter's smallest size register above
    // that may be larger: the stride follows the register.
    nic()->Config.ResponseQueSize = nic()->Config.FreeListSize = 256;
    nic()->Config.RxOfldQueSize = nic()->Config.OfldFreeListSize = 256;
    nic()->Config.NetworkDirect = 1;
    nic()->Config.MaxRxRdmaQues = 1;
    Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
    PROCESSOR_NUMBER cpu = {};
    ASSERT_EQ(G7Nic_NicSetupQues(nic(), 1, &cpu), STATUS_SUCCESS);
    for (NicRespQue* q : {&nic()->RespQue[0], &nic()->RespQue[G7NIC_RX_RDMA_FIRST]}) {
        NicFreeList* f = &q->FreeList[0];
        const NicFlSwDesc* sw = (const NicFlSwDesc*)f->Header.SwRingBase;
        for (ULONG i = 0; i < 256; i++) {
            const NicRxCtx* c = sw[i].Context;
            ASSERT_NE(c, nullptr);
            ULONG index = (ULONG)(c->BufferBusAddress & 0xF);
            // The index is taken back out of the posted address and looked up in the adapter's
            // register, so the check compares the buffer with the size the adapter is told it has.
            ULONG capacity = READ_REGISTER_ULONG(
                (volatile ULONG*)(nic()->Common.RegisterWindow + G7NIC_REG_FL_BUFFER_SIZE0 + 4 * index));
            ASSERT_GE(c->BufferSize, capacity) << GetQueueTypeString(q->Header.Flags) << " buffer " << i;
        }
    }
    G7Nic_NicFreeQues(nic());
}

}  // namespace
}  // namespace nictest
