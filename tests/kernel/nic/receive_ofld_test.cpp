// The receive DPCs of the RDMA and offload queues on a running adapter: messages the
// simulated adapter writes reach the iWARP provider, the PF-VF channel or the offload
// client, and the free-list buffers they came in go back where they belong.
#include "adapter_fixture.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include <g7_formats.h>

#include "g7/trace.h"
#include "iwarp/rx_handler_seams.h"
#include "nic/cpl.h"
#include "nic/doorbell.h"
#include "nic/freelist.h"
#include "nic/receive.h"
#include "nic/trace_log.h"
#include "virt/pfvf_rx.h"

namespace nictest {
namespace {

// A recipient that cannot take a message gets it again at once (the re-arm counts the
// waiting entry): while a test looks at the state a refusal left, the DPC watchdog is
// made to read low, so that the passes in between take nothing.
g7::Machine* g_machine;
KDPC_WATCHDOG_INFORMATION g_normalWatchdog;
void ThrottleDpcs(bool on)
{
    KDPC_WATCHDOG_INFORMATION low = g_normalWatchdog;
    low.DpcWatchdogLimit = 1000;
    low.DpcWatchdogCount = 0;
    for (int p = 0; p < g_machine->processor_count(); p++)
        g7::SetDpcWatchdogInformation(*g_machine, p, on ? low : g_normalWatchdog);
}

// What the iWARP provider's receive entry saw.
struct ProviderCall {
    std::vector<UCHAR> entry;  // 16 bytes for a notification, else 64
    NicRxBufList* list = nullptr;
    NicRxBufList listCopy{};
    std::vector<UCHAR> firstBytes;  // the first byte of each payload buffer, read during the call
};
std::vector<ProviderCall> g_provider;
int g_providerAnswer = 0;

int RecordProvider(xriw_uld_context*, const UCHAR* Entry, NicRxBufList* BufList)
{
    ProviderCall call;
    const size_t size = BufList == G7NIC_RX_NOTIFICATION ? G7NIC_RSP_CONTROL_BLOCK_SIZE : G7NIC_RSP_ENTRY_SIZE;
    call.entry.assign(Entry, Entry + size);
    call.list = BufList;
    if (BufList != nullptr && BufList != G7NIC_RX_NOTIFICATION) {
        call.listCopy = *BufList;
        for (ULONG i = 0; i < BufList->BufferCount; i++) call.firstBytes.push_back(*(UCHAR*)BufList->Buffers[i]);
    }
    g_provider.push_back(call);
    if (g_providerAnswer != 0) ThrottleDpcs(true);
    return g_providerAnswer;
}

struct alignas(8) ChannelAnswer {
    int result;
    ULONG owner;
};
// Set by the test body, read by the receive DPC on the DPC thread.
std::atomic<ChannelAnswer> g_channel{ChannelAnswer{0, G7NIC_PFVF_NOT_A_VF}};
std::atomic<int> g_channelCalls{0};
int AnswerChannel(NicCtx*, const UCHAR*, NicRxBufList*, ULONG* Owner)
{
    g_channelCalls++;
    const ChannelAnswer answer = g_channel.load();
    *Owner = answer.owner;
    if (answer.result != 0) ThrottleDpcs(true);
    return answer.result;
}

NTSTATUS ProviderStarts() { return STATUS_SUCCESS; }
void ProviderStops() {}

// The offload client stub: every message to toe_rx_data or toe_peer_close.
struct ClientCall {
    ULONG tid;
    NicOfldRxCtx* context;
};
std::vector<ClientCall> g_client;
NTSTATUS g_clientAnswer = STATUS_SUCCESS;
NTSTATUS RecordClient(PVOID, const UCHAR* Cpl, NicOfldRxCtx* Context)
{
    g_client.push_back({G7GetBe32(Cpl) & 0xFFFFFF, Context});
    return g_clientAnswer;
}

int g_deviceMark;
int g_channelMark;

class ReceiveOfldTest : public NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        G7Ndk_InitTestHook = ProviderStarts;
        G7Ndk_ExitTestHook = ProviderStops;
        xriw_uld_rx_handlerTestHook = RecordProvider;
        PfVf_Pf_uld_rx_handlerTestHook = AnswerChannel;
        g_provider.clear();
        g_providerAnswer = 0;
        g_channel.store(ChannelAnswer{0, G7NIC_PFVF_NOT_A_VF});
        g_channelCalls = 0;
        g_client.clear();
        g_clientAnswer = STATUS_SUCCESS;
        savedFlags_ = WindbgTraceFlags;
        WindbgTraceFlags |= TRACE_FLAG_RX | TRACE_FLAG_TOE;
        g_machine = &machine();
        KeQueryDpcWatchdogInformation(&g_normalWatchdog);
    }
    void TearDown() override
    {
        if (adapter_ != nullptr) {
            // Nothing of the test's may reach the teardown.
            adapter_->UldContext = nullptr;
            adapter_->PfVfChannel = nullptr;
            RtlZeroMemory(&adapter_->ToeClient, sizeof(adapter_->ToeClient));
        }
        ThrottleDpcs(false);
        DropAdapters();
        WindbgTraceFlags = savedFlags_;
        xriw_uld_rx_handlerTestHook = nullptr;
        PfVf_Pf_uld_rx_handlerTestHook = nullptr;
        G7Ndk_InitTestHook = nullptr;
        G7Ndk_ExitTestHook = nullptr;
        NicAdapterTest::TearDown();
    }

    // A running adapter with RDMA queues (*NetworkDirect) and offload queues
    // (G7NicTCPOffload), their free lists at their smallest.
    void Start()
    {
        a_ = AddBusAdapter(g7::ChipGeneration::G9);
        SetAdapterDword(a_, "*NetworkDirect", 1);
        SetAdapterDword(a_, "G7NicTCPOffload", 1);
        SetAdapterDword(a_, "G7NicChmFlEntries", 1024);
        SetAdapterDword(a_, "G7NicRxOfldQueSize", 256);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
        adapter_ = nic(a_);
        ASSERT_GE(adapter_->QueueCounts.RxRdma, 1u);
        ASSERT_GE(adapter_->QueueCounts.RxToe, 1u);
    }
    void GiveIwarpDevice() { adapter_->UldContext = reinterpret_cast<xriw_uld_context*>(&g_deviceMark); }

    NicRespQue* rdma() { return &adapter_->RespQue[G7NIC_RX_RDMA_FIRST]; }
    NicRespQue* toe() { return &adapter_->RespQue[G7NIC_RX_TOE_FIRST]; }
    static ULONG Iq(NicRespQue* q) { return q->Header.RelQueueId; }
    static ULONG Fl(NicRespQue* q) { return q->FreeList[0].Header.RelQueueId; }

    // The adapter takes `count` buffers of the queue's free list, writes a marker into
    // the first byte of each, and returns them.
    std::vector<g7::SimFreeListBuffer> FillBuffers(NicRespQue* q, ULONG count, UCHAR firstMark = 0x40)
    {
        std::vector<g7::SimFreeListBuffer> out;
        for (ULONG i = 0; i < count; i++) {
            auto b = sim(a_).TakeFreeListBuffer(Fl(q));
            EXPECT_TRUE(b.has_value()) << "buffer " << i;
            if (!b.has_value()) break;
            *(UCHAR*)sim(a_).FreeListBufferMemory(*b) = (UCHAR)(firstMark + i);
            out.push_back(*b);
        }
        return out;
    }
    PVOID HostAddress(const g7::SimFreeListBuffer& b) { return sim(a_).FreeListBufferMemory(b); }

    // A response entry of `type` (0 payload in buffers, 1 in the entry, 2/3 notification).
    static void Entry(UCHAR (&e)[64], UCHAR opcode, UCHAR type, ULONG payloadLength = 0)
    {
        std::memset(e, 0, sizeof(e));
        e[0] = e[8] = opcode;
        G7PutBe32(e + G7NIC_RSP_FL_LENGTH, (type == 0 ? G7NIC_RSP_FL_NEW_BUFFER : 0) | payloadLength);
        e[G7NIC_RSP_GEN_BYTE] = (UCHAR)(type << 4);
    }
    void Post(NicRespQue* q, const UCHAR (&e)[64]) { ASSERT_TRUE(sim(a_).PostIngressEntry(Iq(q), e)); }

    // The free list as the driver keeps it: both rings and the cursor.
    struct FlImage {
        std::vector<UCHAR> hw, sw;
        ULONG cidx, generation;
        PVOID curHw, curSw;
        bool operator==(const FlImage&) const = default;
    };
    FlImage Image(NicRespQue* q)
    {
        const NicQueHeader& h = q->FreeList[0].Header;
        const ULONG slots = h.ElementCount + 1;
        FlImage image;
        image.hw.assign((PUCHAR)h.HwRingBase, (PUCHAR)h.HwRingBase + slots * G7NIC_FL_HW_ELEM_SIZE);
        image.sw.assign((PUCHAR)h.SwRingBase, (PUCHAR)h.SwRingBase + slots * sizeof(NicFlSwDesc));
        image.cidx = h.ConsumerIndex;
        image.generation = h.GenerationBit;
        image.curHw = h.CurHwEntry;
        image.curSw = h.CurSwEntry;
        return image;
    }
    ULONG Producer(NicRespQue* q) { return q->FreeList[0].Header.ProducerIndex; }
    ULONG64 HwSlot(NicRespQue* q, ULONG slot)
    {
        return G7GetBe64((PUCHAR)q->FreeList[0].Header.HwRingBase + slot * G7NIC_FL_HW_ELEM_SIZE);
    }
    ULONG Slots(NicRespQue* q) { return q->FreeList[0].Header.ElementCount + 1; }

    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }

    size_t a_ = 0;
    NicCtx* adapter_ = nullptr;
    ULONG savedFlags_ = 0;
};

// ---------------------------------------------------------------------------
// RDMA queues.

TEST_F(ReceiveOfldTest, WithoutAnIwarpDeviceAnRdmaQueueConsumesNothing)
{
    Start();
    UCHAR e[64];
    Entry(e, 0x35, 1);
    Post(rdma(), e);
    machine().Drain();
    EXPECT_TRUE(g_provider.empty());
    EXPECT_EQ(rdma()->Header.ConsumerIndex, 0u);
    auto holdoff = sim(a_).Holdoff(Iq(rdma()));
    ASSERT_TRUE(holdoff.has_value());
    EXPECT_EQ(holdoff->timer_index, G7NIC_TIMER_INDEX_NO_ARM) << "credits only, the queue stays quiet";
    EXPECT_EQ(holdoff->unread, 1u);
}

TEST_F(ReceiveOfldTest, MessagesInTheEntryAndNotificationsReachTheProvider)
{
    Start();
    GiveIwarpDevice();
    UCHAR abort[64], wrapped[64], other[64], note[64];
    Entry(abort, G7NIC_CPL_ABORT_REQ_RSS, 1);
    Entry(wrapped, G7NIC_CPL_FW4_MSG, 1);
    wrapped[9] = 4;
    wrapped[16] = G7NIC_CPL_ABORT_REQ_RSS;
    Entry(other, 0x35, 1);
    Entry(note, 0, 2);
    G7PutBe32(note + G7NIC_RSP_NOTIFY_WORD, 0x1234);
    G7PutBe32(note + G7NIC_RSP_FL_LENGTH, Iq(rdma()));
    for (auto* e : {&abort, &wrapped, &other, &note}) Post(rdma(), *e);
    machine().Drain();

    ASSERT_EQ(g_provider.size(), 4u);
    ASSERT_EQ(g_provider[0].entry.size(), 64u);
    EXPECT_EQ(std::memcmp(g_provider[0].entry.data(), abort, G7NIC_RSP_GEN_BYTE), 0) << "the entry itself";
    EXPECT_EQ(g_provider[0].list, nullptr);
    EXPECT_EQ(g_provider[1].entry[16], G7NIC_CPL_ABORT_REQ_RSS);
    EXPECT_EQ(g_provider[2].entry[0], 0x35);
    // A notification hands over the control block, the last 16 bytes of the entry.
    EXPECT_EQ(g_provider[3].list, G7NIC_RX_NOTIFICATION);
    EXPECT_EQ(G7GetBe32(g_provider[3].entry.data()), 0x1234u);
    EXPECT_EQ(G7GetBe32(g_provider[3].entry.data() + 4), Iq(rdma()));
    EXPECT_EQ(rdma()->Counters.RdmaAborts, 2u);
    EXPECT_EQ(rdma()->Counters.RdmaNotifications, 1u);
    EXPECT_EQ(rdma()->Header.ConsumerIndex, 4u);
    EXPECT_EQ(sim(a_).Holdoff(Iq(rdma()))->unread, 0u);
}

TEST_F(ReceiveOfldTest, APayloadInThreeBuffersIsHandedOverThenReposted)
{
    Start();
    GiveIwarpDevice();
    const ULONG before = Producer(rdma());
    auto buffers = FillBuffers(rdma(), 3);
    ASSERT_EQ(buffers.size(), 3u);
    const ULONG length = 2 * buffers[0].capacity + 100;
    UCHAR e[64];
    Entry(e, 0xA4, 0, length);
    Post(rdma(), e);
    machine().Drain();

    ASSERT_EQ(g_provider.size(), 1u);
    const ProviderCall& call = g_provider[0];
    ASSERT_NE(call.list, nullptr);
    EXPECT_EQ(call.listCopy.BufferCount, 3u);
    EXPECT_EQ(call.listCopy.PayloadLength, length);
    for (ULONG i = 0; i < 3; i++) EXPECT_EQ(call.listCopy.Buffers[i], HostAddress(buffers[i])) << i;
    EXPECT_EQ(call.listCopy.Buffers[3], nullptr);
    EXPECT_EQ(call.listCopy.FirstBuffer, call.listCopy.Buffers[0]);
    EXPECT_EQ(call.firstBytes, (std::vector<UCHAR>{0x40, 0x41, 0x42}));
    EXPECT_EQ(rdma()->Counters.UnicastBytes, length);
    EXPECT_EQ(rdma()->Counters.UnicastFrames, 1u);
    // Taken in, the buffers go straight back to the ring in order.
    EXPECT_EQ(Producer(rdma()), (before + 3) % Slots(rdma()));
    for (ULONG i = 0; i < 3; i++)
        EXPECT_EQ(HwSlot(rdma(), (before + i) % Slots(rdma())) & ~G7NIC_FL_SIZE_INDEX_MASK, buffers[i].bus_address);
    EXPECT_TRUE(sim(a_).Faults().empty());
}

// Refused, a payload leaves the free list as it found it, also when its buffers run
// across the end of the ring (where the cursor's generation flips).
TEST_F(ReceiveOfldTest, ARefusedPayloadLeavesTheFreeListExactlyAsItWas)
{
    Start();
    GiveIwarpDevice();
    for (const bool acrossTheEnd : {false, true}) {
        SCOPED_TRACE(acrossTheEnd ? "across the ring's end" : "from the ring's start");
        if (acrossTheEnd) {
            // One-buffer messages until two slots are left before the end.
            while (rdma()->FreeList[0].Header.ConsumerIndex != Slots(rdma()) - 2) {
                FillBuffers(rdma(), 1);
                UCHAR small[64];
                Entry(small, 0xA4, 0, 10);
                Post(rdma(), small);
                machine().Drain();
                ASSERT_FALSE(HasFailure());
            }
        }
        rdma()->Counters = {};
        const ULONG cidx = rdma()->Header.ConsumerIndex;
        const FlImage before = Image(rdma());
        const ULONG producer = Producer(rdma());
        g_provider.clear();
        auto buffers = FillBuffers(rdma(), 3);
        UCHAR e[64];
        Entry(e, 0xA4, 0, 2 * buffers[0].capacity + 1);
        g_providerAnswer = -11;
        Post(rdma(), e);
        machine().Advance(g7::Milliseconds(1));
        // The pass the advance started may still be running: its counters are read after it.
        machine().Drain();

        ASSERT_EQ(g_provider.size(), 1u);
        EXPECT_EQ(g_provider[0].listCopy.BufferCount, 3u);
        EXPECT_EQ(rdma()->Counters.RdmaBusy, 1u);
        EXPECT_GE(rdma()->Counters.WatchdogSkips, 1u);
        EXPECT_TRUE(Image(rdma()) == before) << "cursor, consumer index, generation and slots";
        EXPECT_EQ(Producer(rdma()), producer);
        EXPECT_EQ(rdma()->Counters.UnicastBytes, 0u);
        EXPECT_EQ(rdma()->Counters.UnicastFrames, 0u);
        EXPECT_EQ(rdma()->Header.ConsumerIndex, cidx) << "the message waits at the cursor";

        // Once the provider takes it, it is the same three buffers.
        g_provider.clear();
        g_providerAnswer = 0;
        ThrottleDpcs(false);
        machine().Advance(g7::Milliseconds(1));
        machine().Drain();
        ASSERT_EQ(g_provider.size(), 1u);
        for (ULONG i = 0; i < 3; i++) EXPECT_EQ(g_provider[0].listCopy.Buffers[i], HostAddress(buffers[i])) << i;
        EXPECT_EQ(rdma()->Header.ConsumerIndex, cidx + 1);
        EXPECT_EQ(Producer(rdma()), (producer + 3) % Slots(rdma()));
        if (acrossTheEnd) {
            EXPECT_NE(rdma()->FreeList[0].Header.GenerationBit, before.generation);
        }
    }
    EXPECT_TRUE(sim(a_).Faults().empty());
}

// The payload length is the adapter's word and the provider's list holds 34 buffers.
TEST_F(ReceiveOfldTest, APayloadBeyondThirtyFourBuffersIsDroppedAndItsBuffersReposted)
{
    Start();
    GiveIwarpDevice();
    const ULONG producer = Producer(rdma());
    auto buffers = FillBuffers(rdma(), 35);
    ASSERT_EQ(buffers.size(), 35u);
    UCHAR big[64], next[64];
    Entry(big, 0xA4, 0, 34 * buffers[0].capacity + 1);
    Post(rdma(), big);
    // The message after it must find its own buffer: the cursor kept in step.
    auto following = FillBuffers(rdma(), 1, 0x77);
    Entry(next, 0xA4, 0, 10);
    Post(rdma(), next);
    machine().Drain();

    ASSERT_EQ(g_provider.size(), 1u) << "only the second message";
    EXPECT_EQ(g_provider[0].listCopy.BufferCount, 1u);
    EXPECT_EQ(g_provider[0].listCopy.Buffers[0], HostAddress(following[0]));
    EXPECT_EQ(g_provider[0].firstBytes, std::vector<UCHAR>{0x77});
    EXPECT_EQ(rdma()->Counters.DroppedFrames, 1u);
    EXPECT_EQ(Traced("RDMA message 0xa4 of"), 1u);
    EXPECT_EQ(rdma()->Header.ConsumerIndex, 2u);
    EXPECT_EQ(Producer(rdma()), (producer + 36) % Slots(rdma()));
    for (ULONG i = 0; i < 35; i++)
        EXPECT_EQ(HwSlot(rdma(), (producer + i) % Slots(rdma())) & ~G7NIC_FL_SIZE_INDEX_MASK, buffers[i].bus_address)
            << i;
}

// With the PF-VF channel up, a message goes to the channel first and to the provider
// only when it belongs to no virtual function.
TEST_F(ReceiveOfldTest, ThePfVfChannelSeesEachMessageFirst)
{
    struct Case {
        const char* name;
        ChannelAnswer answer;
        size_t providerCalls;
        ULONG consumed;
    };
    const Case cases[] = {
        {"a VF's message", {0, 3}, 0, 1},
        {"no VF's message", {0, G7NIC_PFVF_NOT_A_VF}, 1, 1},
        {"channel busy", {-11, 3}, 0, 0},
    };
    Start();
    GiveIwarpDevice();
    adapter_->PfVfChannel = reinterpret_cast<struct PfVfChannel*>(&g_channelMark);
    ULONG consumedSoFar = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_provider.clear();
        g_channelCalls = 0;
        g_channel.store(c.answer);
        UCHAR e[64];
        Entry(e, 0x35, 1);
        Post(rdma(), e);
        machine().Advance(g7::Milliseconds(1));
        // The receive DPC may still be running on its thread when the time has passed.
        machine().Drain();
        EXPECT_EQ(g_channelCalls, 1);
        EXPECT_EQ(g_provider.size(), c.providerCalls);
        consumedSoFar += c.consumed;
        EXPECT_EQ(rdma()->Header.ConsumerIndex, consumedSoFar);
    }
    EXPECT_EQ(rdma()->Counters.RdmaBusy, 1u);
    // Let the waiting message go.
    g_channel.store(ChannelAnswer{0, 3});
    ThrottleDpcs(false);
    machine().Advance(g7::Milliseconds(1));
    machine().Drain();
    EXPECT_EQ(rdma()->Header.ConsumerIndex, consumedSoFar + 1);
}

TEST_F(ReceiveOfldTest, WhileTheDpcWatchdogRunsLowNothingIsTaken)
{
    Start();
    GiveIwarpDevice();
    ThrottleDpcs(true);
    UCHAR e[64];
    Entry(e, G7NIC_CPL_PEER_CLOSE, 1);
    for (NicRespQue* q : {rdma(), toe()}) Post(q, e);
    machine().Advance(g7::Milliseconds(1));
    machine().Drain();
    for (NicRespQue* q : {rdma(), toe()}) {
        SCOPED_TRACE(q == rdma() ? "RDMA" : "offload");
        EXPECT_EQ(q->Header.ConsumerIndex, 0u);
        EXPECT_GE(q->Counters.WatchdogSkips, 1u);
    }
    EXPECT_TRUE(g_provider.empty());

    ThrottleDpcs(false);
    machine().Advance(g7::Milliseconds(1));
    machine().Drain();
    for (NicRespQue* q : {rdma(), toe()}) EXPECT_EQ(q->Header.ConsumerIndex, 1u);
    EXPECT_EQ(g_provider.size(), 1u);
}

// A length no free list can hold (the word is the adapter's) costs neither a stray
// buffer address nor an allocation per claimed buffer.
TEST_F(ReceiveOfldTest, APayloadLongerThanTheFreeListIsDropped)
{
    Start();
    GiveIwarpDevice();
    UCHAR e[64];
    for (NicRespQue* q : {rdma(), toe()}) {
        SCOPED_TRACE(q == rdma() ? "RDMA" : "offload");
        Entry(e, G7NIC_CPL_RX_DATA, 0, G7NIC_RSP_FL_LENGTH_MASK);
        Post(q, e);
        machine().Advance(g7::Milliseconds(1));
        machine().Drain();
        EXPECT_EQ(q->Header.ConsumerIndex, 1u);
        EXPECT_EQ(q->Counters.DroppedFrames, 1u);
    }
    EXPECT_TRUE(g_provider.empty());
    EXPECT_EQ(Traced("RDMA message 0x39 of 2147483647 bytes"), 1u);
    EXPECT_EQ(Traced("offload message 0x39 of 2147483647 bytes is longer than the free list"), 1u);
    EXPECT_EQ(adapter_->ToeRxDataPending, 0);
}

// ---------------------------------------------------------------------------
// Offload queues.

class ReceiveToeTest : public ReceiveOfldTest {
protected:
    void InstallClient()
    {
        handlers_.toe_rx_data = RecordClient;
        handlers_.toe_peer_close = RecordClient;
        for (ULONG i = 0; i < 4; i++) tidTable_[i] = &connections_[i];
        ToeClientArea& area = adapter_->ToeClient;
        area.Handlers = &handlers_;
        area.TidTable = tidTable_;
        area.TidCount = 4;
    }
    // The offload queues wait for their holdoff timer or eight entries.
    void Settle()
    {
        machine().Advance(g7::Milliseconds(1));
        machine().Drain();
    }
    // Gives back what the client kept, as the client would.
    void ReleaseKept()
    {
        for (const ClientCall& c : g_client) {
            NicOfldRxCtx* ctx = c.context;
            while (ctx != nullptr) {
                NicOfldRxCtx* next = ctx->Next;
                G7Nic_FreeOfldRxCtx(adapter_, ctx);
                ctx = next;
            }
        }
        g_client.clear();
    }

    ToeClientHandlers handlers_{};
    PVOID tidTable_[4]{};
    int connections_[4]{};
};

TEST_F(ReceiveToeTest, AMessageInTheEntryKeptByTheClientRaisesToeRxPend)
{
    Start();
    InstallClient();
    for (NTSTATUS answer : {STATUS_PENDING, STATUS_SUCCESS}) {
        SCOPED_TRACE(answer);
        g_clientAnswer = answer;
        UCHAR e[64];
        Entry(e, G7NIC_CPL_PEER_CLOSE, 1);
        G7PutBe32(e + 8, (ULONG)G7NIC_CPL_PEER_CLOSE << 24 | 2);
        Post(toe(), e);
        Settle();
        ASSERT_EQ(g_client.size(), 1u);
        EXPECT_EQ(g_client[0].tid, 2u);
        NicOfldRxCtx* ctx = g_client[0].context;
        EXPECT_EQ(adapter_->ToeRxPending, answer == STATUS_PENDING ? 1 : 0);
        if (answer == STATUS_PENDING) {
            EXPECT_EQ(ctx->Queue, toe());
            EXPECT_EQ(ctx->RxCtx, nullptr);
            EXPECT_EQ(std::memcmp(ctx->Reserved, e, 8), 0) << "the context carries the entry";
            ReleaseKept();
            EXPECT_EQ(adapter_->ToeRxPending, 0);
        }
        g_client.clear();
    }
}

TEST_F(ReceiveToeTest, APayloadChainKeptByTheClientRaisesToeRxDataPendPerBuffer)
{
    Start();
    InstallClient();
    for (NTSTATUS answer : {STATUS_PENDING, STATUS_SUCCESS}) {
        SCOPED_TRACE(answer);
        g_clientAnswer = answer;
        const ULONG producer = Producer(toe());
        auto buffers = FillBuffers(toe(), 3);
        ASSERT_EQ(buffers.size(), 3u);
        // RX_DATA keeps its CPL at the start of the first buffer.
        G7PutBe32((PUCHAR)HostAddress(buffers[0]), (ULONG)G7NIC_CPL_RX_DATA << 24 | 3);
        UCHAR e[64];
        Entry(e, G7NIC_CPL_RX_DATA, 0, 2 * buffers[0].capacity + 7);
        Post(toe(), e);
        Settle();

        ASSERT_EQ(g_client.size(), 1u);
        EXPECT_EQ(g_client[0].tid, 3u);
        if (answer == STATUS_PENDING) {
            EXPECT_EQ(adapter_->ToeRxDataPending, 3);
            NicOfldRxCtx* ctx = g_client[0].context;
            for (ULONG i = 0; i < 3; i++, ctx = ctx->Next) {
                ASSERT_NE(ctx, nullptr) << i;
                ASSERT_NE(ctx->RxCtx, nullptr) << i;
                EXPECT_EQ(ctx->RxCtx->BufferVa, HostAddress(buffers[i])) << i;
            }
            EXPECT_EQ(ctx, nullptr) << "one context per buffer";
            EXPECT_EQ(Producer(toe()), producer) << "the client holds the buffers";
            ReleaseKept();
        }
        EXPECT_EQ(adapter_->ToeRxDataPending, 0);
        EXPECT_EQ(adapter_->ToeRxPending, 0);
        EXPECT_EQ(Producer(toe()), (producer + 3) % Slots(toe()));
        EXPECT_EQ(toe()->Counters.UnicastBytes, 2 * buffers[0].capacity + 7);
        toe()->Counters.UnicastBytes = 0;
        g_client.clear();
    }
}

// Contexts and buffers the client keeps live in the offload queue's lookaside and free
// list: the halt waits for the client to give them back (saying so every 5 seconds)
// before it frees the queue.
TEST_F(ReceiveToeTest, TheHaltWaitsForWhatTheClientKept)
{
    Start();
    InstallClient();
    g_clientAnswer = STATUS_PENDING;
    UCHAR e[64];
    Entry(e, G7NIC_CPL_PEER_CLOSE, 1);
    G7PutBe32(e + 8, (ULONG)G7NIC_CPL_PEER_CLOSE << 24 | 2);
    Post(toe(), e);
    auto buffers = FillBuffers(toe(), 2);
    G7PutBe32((PUCHAR)HostAddress(buffers[0]), (ULONG)G7NIC_CPL_RX_DATA << 24 | 3);
    Entry(e, G7NIC_CPL_RX_DATA, 0, buffers[0].capacity + 7);
    Post(toe(), e);
    Settle();
    ASSERT_EQ(g_client.size(), 2u);
    ASSERT_EQ(adapter_->ToeRxPending, 1);
    ASSERT_EQ(adapter_->ToeRxDataPending, 2);

    // The client lets go 7 seconds into the halt.
    struct Later {
        KTIMER timer;
        KDPC dpc;
        std::function<void()> release;
    } later;
    later.release = [this] { ReleaseKept(); };
    KeInitializeTimer(&later.timer);
    KeInitializeDpc(
        &later.dpc, [](PKDPC, PVOID context, PVOID, PVOID) { static_cast<Later*>(context)->release(); }, &later);
    LARGE_INTEGER due;
    due.QuadPart = -g7::Seconds(7);
    KeSetTimer(&later.timer, due, &later.dpc);
    const g7::Ticks start = machine().Now();
    Halt(a_);
    adapter_ = nullptr;  // freed with the halt
    EXPECT_GE(machine().Now() - start, g7::Seconds(7));
    // Said when the wait began, and every 5 seconds after while it lasted.
    EXPECT_GE(Traced("the offload client still holds 1 receive contexts and 2 buffers"), 1u);
}

// Nothing in the system installs an offload client, yet the queues run: their messages
// are dropped, their buffers go back, and the queue keeps going.
TEST_F(ReceiveToeTest, WithoutAClientMessagesAreDroppedAndTheQueueKeepsRunning)
{
    Start();
    const ULONG producer = Producer(toe());
    auto buffers = FillBuffers(toe(), 2);
    UCHAR inEntry[64], withPayload[64], note[64];
    Entry(inEntry, G7NIC_CPL_PEER_CLOSE, 1);
    Entry(withPayload, G7NIC_CPL_RX_DATA, 0, buffers[0].capacity + 1);
    Entry(note, 0, 3);
    for (auto* e : {&inEntry, &withPayload, &note, &inEntry}) Post(toe(), *e);
    Settle();
    EXPECT_EQ(toe()->Header.ConsumerIndex, 4u);
    EXPECT_EQ(Traced("no offload client is installed"), 1u);
    EXPECT_EQ(adapter_->ToeRxPending, 0);
    EXPECT_EQ(adapter_->ToeRxDataPending, 0);
    EXPECT_EQ(Producer(toe()), (producer + 2) % Slots(toe()));
    EXPECT_EQ(sim(a_).Holdoff(Iq(toe()))->unread, 0u);
}

}  // namespace
}  // namespace nictest
