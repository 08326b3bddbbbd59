// The endpoint library over qvg7ndis's NDK provider: two adapters joined by a wire, the
// library's endpoint on A reaching its NDK adapter through Winsock Kernel and connecting
// to a test listener on B (NDK objects made by hand), sends both ways, B's RDMA write
// and read of a buffer A registered, the release that withdraws the token, and
// disconnects from each side.
#include <algorithm>
#include "endpoint_over_ndk_fixture.h"

namespace rdmaep_ndk_test {
namespace {

TEST_F(EndpointOverNdkTest, AnEndpointIsBuiltOnTheAdaptersNdkAndClosedWithNothingLeft)
{
    ASSERT_EQ(NdkSockCreate(nic(a_.adapter)->NetIfIndex, Seen::OnDisconnect, Seen::OnReceive, nullptr, &seen_,
                            &affinity_, &endpoint_),
              STATUS_SUCCESS);
    NDK_ADAPTER_INFO info;
    ASSERT_EQ(NdkSockQueryAdapterInfo(endpoint_->Adapter->NdkAdapter, &info), STATUS_SUCCESS);
    NdkSockAdapter want{};
    NdkSockDeriveLimits(&info, &want);
    EXPECT_EQ(endpoint_->Adapter->SendSgeLimit, want.SendSgeLimit);
    EXPECT_EQ(endpoint_->Adapter->FastRegisterPageCount, want.FastRegisterPageCount);
    EXPECT_EQ(endpoint_->ReceiveDepth, want.ReceiveDepth < 64 ? want.ReceiveDepth : 64);
    EXPECT_EQ(endpoint_->SendDepth, want.SendDepth < 128 ? want.SendDepth : 128);
    EXPECT_NE(endpoint_->SendSgeLimit, 0);
    EXPECT_NE(endpoint_->FastRegisterPageCount, 0);
    EXPECT_EQ(endpoint_->MrEntryCount, 64u);
    EXPECT_NE(endpoint_->Adapter->InterfaceAlias[0], 0) << "the interface's alias";
    EXPECT_EQ(NdkSockGetState(endpoint_), (LONG)NdkSockIdle);
    NdkSockClose(endpoint_);
    endpoint_ = nullptr;
    EXPECT_EQ(seen_.disconnects, 0);
}

TEST_F(EndpointOverNdkTest, ConnectsWithItsPrivateDataAndHearsThePeersDisconnect)
{
    const std::string pdata = "iSER hello: 56 bytes of the consumer's own private data.";
    ASSERT_EQ(ConnectA(pdata), STATUS_SUCCESS);
    EXPECT_EQ(NdkSockGetState(endpoint_), (LONG)NdkSockConnected);
    EXPECT_EQ(private_data_.substr(0, pdata.size()), pdata);
    EXPECT_EQ(reinterpret_cast<SOCKADDR_IN*>(endpoint_->LocalAddress)->sin_addr.s_addr,
              g7::InetAddress("10.9.0.1", 0).Ipv4.sin_addr.s_addr);

    // B ends the connection: A's consumer hears of it once, at close nothing more.
    Done d;
    EXPECT_EQ(ndktest::Settle(machine(), passive_->Dispatch->NdkDisconnect(passive_, Done::Request, &d), d), STATUS_SUCCESS);
    EXPECT_TRUE(Until([&] { return NdkSockGetState(endpoint_) == NdkSockClosed; }));
    EXPECT_EQ(seen_.disconnects, 1);
    NdkSockClose(endpoint_);
    endpoint_ = nullptr;
    EXPECT_EQ(seen_.disconnects, 1);
}

TEST_F(EndpointOverNdkTest, AConnectThePeerNeverAnswersEndsInErrorInBoundedTime)
{
    const g7::Ticks start = machine().Now();
    const NTSTATUS status = ConnectA("hello", false);
    EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
    EXPECT_NE(passive_, nullptr) << "B heard the request and left it unanswered";
    EXPECT_LT(machine().Now() - start, g7::Seconds(90));
    EXPECT_NE(NdkSockGetState(endpoint_), (LONG)NdkSockConnected);
    EXPECT_EQ(seen_.disconnects, 0) << "a connection never made is not reported as lost";
}

TEST_F(EndpointOverNdkTest, ClosingTheEndpointDisconnectsThePeer)
{
    ASSERT_EQ(ConnectA("hello"), STATUS_SUCCESS);
    NdkSockClose(endpoint_);
    endpoint_ = nullptr;
    EXPECT_TRUE(Until([&] { return listening_.disconnects.load() == 1; }));
    EXPECT_EQ(seen_.disconnects, 1);
}

TEST_F(EndpointOverNdkTest, SendsBothWaysAndThePeersRdmaIntoARegisteredBuffer)
{
    ASSERT_EQ(ConnectA("hello"), STATUS_SUCCESS);
    // A to B.
    Buffer a(kPages);
    std::memcpy(a.base(), "from A to B", 11);
    SendDone sent;
    ASSERT_EQ(NdkSockSend(endpoint_, a.Mdl(0, 11), 11, 0, 0, &sent, SendDone::Routine), STATUS_PENDING);
    auto rb = Results(1);
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(rb[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(rb[0].BytesTransferred, 11u);
    EXPECT_EQ(std::memcmp(b_buffer_->base(), "from A to B", 11), 0);
    EXPECT_TRUE(Until([&] { return sent.calls.load() == 1; }));
    EXPECT_EQ(sent.status, STATUS_SUCCESS);

    // B to A.
    std::memcpy(b_buffer_->base() + 3 * PAGE_SIZE, "from B to A", 11);
    NDK_SGE s = BSge(3 * PAGE_SIZE, 11);
    ASSERT_EQ(b_qp_->Dispatch->NdkSend(b_qp_, (PVOID)7, &s, 1, 0), STATUS_SUCCESS);
    EXPECT_TRUE(Until([&] { return seen_.Count() == 1; }));
    ASSERT_EQ(seen_.Count(), 1u);
    EXPECT_EQ(seen_.received[0], "from B to A");
    (void)Results(1);

    // B writes into, and reads from, the buffer A registered, at its token and base.
    NdkSockMrEntry* r = nullptr;
    ASSERT_EQ(NdkSockRegisterBuffer(endpoint_, a.Mdl(PAGE_SIZE, 2 * PAGE_SIZE), 2 * PAGE_SIZE,
                                    NDKSOCK_PEER_WRITES | NDKSOCK_PEER_READS, &r),
              STATUS_SUCCESS);
    std::memcpy(b_buffer_->base(), "written by B", 12);
    NDK_SGE w = BSge(0, 12);
    ASSERT_EQ(b_qp_->Dispatch->NdkWrite(b_qp_, (PVOID)8, &w, 1, r->BaseAddress + 100, r->Token, 0), STATUS_SUCCESS);
    // For the capture check: the WRITE's sink must carry these.
    if (capture_) std::printf("registration token 0x%08x write offset 0x%016llx\n", (unsigned)r->Token,
                              (unsigned long long)(r->BaseAddress + 100));
    auto rw = Results(1);
    ASSERT_EQ(rw.size(), 1u);
    EXPECT_EQ(rw[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(a.base() + PAGE_SIZE + 100, "written by B", 12), 0);
    std::memcpy(a.base() + 2 * PAGE_SIZE, "read by B", 9);
    NDK_SGE rd = BSge(2048, 9);
    ASSERT_EQ(b_qp_->Dispatch->NdkRead(b_qp_, (PVOID)9, &rd, 1, r->BaseAddress + PAGE_SIZE, r->Token, 0),
              STATUS_SUCCESS);
    auto rr = Results(1);
    ASSERT_EQ(rr.size(), 1u);
    EXPECT_EQ(rr[0].Status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(b_buffer_->base() + 2048, "read by B", 9), 0);

    // Released with invalidation, the token is refused and the buffer left as it was.
    const ULONG token = r->Token;
    const ULONG64 base = r->BaseAddress;
    NdkSockReleaseBuffer(endpoint_, r, 1);
    machine().Advance(g7::Milliseconds(5));
    std::memcpy(b_buffer_->base(), "too late!!!!", 12);
    ASSERT_EQ(b_qp_->Dispatch->NdkWrite(b_qp_, (PVOID)10, &w, 1, base + 100, token, 0), STATUS_SUCCESS);
    // B's QP goes to error on the refusal, and the flush of its posted receives may come
    // in the same poll: the WRITE's own result is the one that must fail.
    const auto late = Results(1);
    const auto write = std::find_if(late.begin(), late.end(),
                                    [](const NDK_RESULT& result) { return result.RequestContext == (PVOID)10; });
    ASSERT_NE(write, late.end()) << late.size() << " results, none of the late WRITE";
    EXPECT_NE(write->Status, STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(a.base() + PAGE_SIZE + 100, "written by B", 12), 0);
    EXPECT_TRUE(Until([&] { return NdkSockGetState(endpoint_) == NdkSockClosed; })) << "the peer's error ends it";
}

// Each of A's sends lands in the one receive B posted just before it, over thousands of
// pairs on one connection. B's doorbell FIFO is held from the start, so its receive
// doorbells take it past its threshold of 1,024 into flow control, where receive
// doorbells were once held back with the rest: a send then found B's receive not yet
// announced to the adapter and ended the connection.
TEST_F(EndpointOverNdkTest, ThousandsOfSendsEachLandInTheReceivePostedJustBefore)
{
    ASSERT_EQ(ConnectA("hello"), STATUS_SUCCESS);
    sim(b_.adapter).SetDoorbellFifoDrainRate(0);
    Buffer a(1);
    std::memset(a.base(), 0x5A, 64);
    constexpr int kPairs = 2500;
    constexpr int kPreposted = 4;  // the receives B posted before accepting
    int failed_at = -1;
    for (int i = 0; i < kPairs && failed_at < 0; i++) {
        if (i >= kPreposted) {
            NDK_SGE r = BSge(0, 1024);
            if (b_qp_->Dispatch->NdkReceive(b_qp_, (PVOID)(ULONG_PTR)(1000 + i), &r, 1) != STATUS_SUCCESS) {
                failed_at = i;
                break;
            }
        }
        SendDone sent;
        if (NdkSockSend(endpoint_, a.Mdl(0, 64), 64, 0, 0, &sent, SendDone::Routine) != STATUS_PENDING) {
            failed_at = i;
            break;
        }
        NDK_RESULT got{};
        bool received = false;
        for (int step = 0; step < 100000 && (!received || sent.calls.load() == 0); step++) {
            if (!received && b_cq_->Dispatch->NdkGetCqResults(b_cq_, &got, 1) == 1) received = true;
            if (!received || sent.calls.load() == 0) machine().Advance(g7::Microseconds(10));
        }
        if (!received || got.Status != STATUS_SUCCESS || got.BytesTransferred != 64 || sent.calls.load() != 1 ||
            sent.status != STATUS_SUCCESS)
            failed_at = i;
    }
    EXPECT_EQ(failed_at, -1) << "the pair that failed";
    EXPECT_GE(sim(b_.adapter).DoorbellFifo().full_events, 1u) << "B's doorbells went into flow control";
    sim(b_.adapter).SetDoorbellFifoDrainRate(64);
    EXPECT_EQ(NdkSockGetState(endpoint_), (LONG)NdkSockConnected);
}

// The largest transfer a storage consumer announces is 128 KiB, and its buffers start
// anywhere in a page: such a buffer spans 33 pages, one more than a page list carried
// inline in the request holds. Each registration must reach the peer at both of its ends
// with the connection kept.
TEST_F(EndpointOverNdkTest, ABufferOfTheLargestTransferIsReachedAtBothEndsWhereverItStarts)
{
    ASSERT_EQ(ConnectA("hello"), STATUS_SUCCESS);
    struct Case {
        ULONG offset;
        ULONG length;
    };
    constexpr Case kCases[] = {{0, 0x20000}, {512, 0x20000}, {PAGE_SIZE - 4, 0x20000}, {100, 0x10000}};
    Buffer a(34);
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        std::memset(a.base(), 0, 34 * PAGE_SIZE);
        std::memcpy(a.base() + c.offset, "first bytes", 11);
        NdkSockMrEntry* r = nullptr;
        ASSERT_EQ(NdkSockRegisterBuffer(endpoint_, a.Mdl(c.offset, c.length), c.length,
                                        NDKSOCK_PEER_WRITES | NDKSOCK_PEER_READS, &r),
                  STATUS_SUCCESS);
        std::memcpy(b_buffer_->base(), "last bytes", 10);
        NDK_SGE w = BSge(0, 10);
        ASSERT_EQ(b_qp_->Dispatch->NdkWrite(b_qp_, (PVOID)8, &w, 1, r->BaseAddress + c.length - 10, r->Token, 0),
                  STATUS_SUCCESS);
        NDK_SGE rd = BSge(2048, 11);
        ASSERT_EQ(b_qp_->Dispatch->NdkRead(b_qp_, (PVOID)9, &rd, 1, r->BaseAddress, r->Token, 0), STATUS_SUCCESS);
        auto done = Results(2);
        ASSERT_EQ(done.size(), 2u);
        EXPECT_EQ(done[0].Status, STATUS_SUCCESS);
        EXPECT_EQ(done[1].Status, STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(a.base() + c.offset + c.length - 10, "last bytes", 10), 0);
        EXPECT_EQ(a.base()[c.offset + c.length], 0) << "nothing written past the buffer";
        EXPECT_EQ(std::memcmp(b_buffer_->base() + 2048, "first bytes", 11), 0);
        NdkSockReleaseBuffer(endpoint_, r, 1);
        machine().Advance(g7::Milliseconds(5));
        ASSERT_EQ(NdkSockGetState(endpoint_), (LONG)NdkSockConnected);
    }
}

TEST_F(EndpointOverNdkTest, AReadOnlyRegistrationRefusesAPeersWrite)
{
    ASSERT_EQ(ConnectA("hello"), STATUS_SUCCESS);
    Buffer a(kPages);
    std::memset(a.base(), 0x11, 2 * PAGE_SIZE);
    NdkSockMrEntry* r = nullptr;
    ASSERT_EQ(NdkSockRegisterBuffer(endpoint_, a.Mdl(0, PAGE_SIZE), PAGE_SIZE, NDKSOCK_PEER_READS, &r),
              STATUS_SUCCESS);
    std::memset(b_buffer_->base(), 0x22, 64);
    NDK_SGE w = BSge(0, 64);
    ASSERT_EQ(b_qp_->Dispatch->NdkWrite(b_qp_, (PVOID)8, &w, 1, r->BaseAddress, r->Token, 0), STATUS_SUCCESS);
    // The refusal breaks B's connection: its posted receives may be flushed into the
    // same poll as the write's own result.
    const auto isWrite = [](const NDK_RESULT& r) { return r.RequestContext == (PVOID)8; };
    std::vector<NDK_RESULT> rw;
    for (int polls = 0; polls < 4 && std::none_of(rw.begin(), rw.end(), isWrite); polls++) {
        const auto more = Results(1);
        rw.insert(rw.end(), more.begin(), more.end());
    }
    const auto write = std::find_if(rw.begin(), rw.end(), isWrite);
    ASSERT_NE(write, rw.end());
    EXPECT_NE(write->Status, STATUS_SUCCESS);
    EXPECT_EQ(a.base()[0], 0x11) << "the buffer is unchanged";
    NdkSockReleaseBuffer(endpoint_, r, 1);
}

// A consumer closes from a work item of its own while the machine's other workers are
// taken (a bus scan waiting for its commands, say), one left free. The disconnect must
// not hold that last worker while the provider's close of the connector waits for one:
// the close ends in a moment, not when some unrelated work item happens to end.
class EndpointOverNdkThreeWorkersTest : public EndpointOverNdkTest {
public:
    EndpointOverNdkThreeWorkersTest() { boot_config_.worker_threads = 3; }
};

struct HeldWorker {
    KEVENT gate;
    std::atomic<bool> started{false};
    static void Run(PVOID ctx, NDIS_HANDLE item)
    {
        auto* h = static_cast<HeldWorker*>(ctx);
        h->started = true;
        KeWaitForSingleObject(&h->gate, Executive, KernelMode, FALSE, nullptr);
        NdisFreeIoWorkItem(item);
    }
};

struct Closer {
    NdkSocket* endpoint = nullptr;
    std::atomic<bool> closed{false};
    static void Run(PVOID ctx, NDIS_HANDLE item)
    {
        auto* c = static_cast<Closer*>(ctx);
        NdkSockClose(c->endpoint);
        c->closed = true;
        NdisFreeIoWorkItem(item);
    }
};

TEST_F(EndpointOverNdkThreeWorkersTest, ACloseOnAWorkItemEndsWithOneWorkerFree)
{
    ASSERT_EQ(ConnectA("hello"), STATUS_SUCCESS);
    NDIS_HANDLE handle = nic(a_.adapter)->AdapterHandle;
    HeldWorker held;
    KeInitializeEvent(&held.gate, NotificationEvent, FALSE);
    NDIS_HANDLE item = NdisAllocateIoWorkItem(handle);
    ASSERT_NE(item, nullptr);
    NdisQueueIoWorkItem(item, HeldWorker::Run, &held);
    ASSERT_TRUE(Until([&] { return held.started.load(); }));

    Closer closer;
    closer.endpoint = endpoint_;
    endpoint_ = nullptr;
    item = NdisAllocateIoWorkItem(handle);
    ASSERT_NE(item, nullptr);
    const g7::Ticks start = machine().Now();
    NdisQueueIoWorkItem(item, Closer::Run, &closer);
    Until([&] { return closer.closed.load(); }, g7::Seconds(5));
    EXPECT_TRUE(closer.closed) << "the close waited for the held worker";
    EXPECT_LT(machine().Now() - start, g7::Milliseconds(500));

    KeSetEvent(&held.gate, IO_NO_INCREMENT, FALSE);
    ASSERT_TRUE(Until([&] { return closer.closed.load(); }));
    machine().Drain();
    EXPECT_TRUE(Until([&] { return listening_.disconnects.load() == 1; }));
    EXPECT_EQ(seen_.disconnects, 1);
}

}  // namespace
}  // namespace rdmaep_ndk_test
