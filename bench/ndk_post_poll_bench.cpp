// Cost of one SEND of 64 bytes through a connected pair of NDK queue pairs of qvg7ndis:
// NdkReceive on the passive side, NdkSend on the active side, and NdkGetCqResults on
// both CQs until each has its result. Two G9 adapters are joined by a simulated wire and
// the QPs connect through the NDK connector as a consumer's would, so the figure holds
// the provider's post and poll, the adapter model's doorbell, the wire and the peer's
// placement; the machine time that carries the frame over the wire passes in small
// steps between polls. The heap counter holds the simulator's own bookkeeping of the
// frames on the wire (the drivers allocate from pool).
//
// Counters:
//   ns_per_op    - wall nanoseconds per SEND posted and both its results polled
//   reference_ns - one pass of the shared reference loop (reference_loop.h)
//   ratio        - ns_per_op / reference_ns
//   pool_per_op  - pool allocations per operation (driver and platform)
//   heap_per_op  - C++ heap allocations of any thread per operation
#include "callgrind_region.h"
#include "heap_count.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <string>

#include "../tests/kernel/iwarp/cm_two_adapter_fixture.h"
#include "ndk_consumer.h"
#include "rdma/ndk_connector.h"
#include "rdma/ndk_objects.h"

namespace {

using namespace ndktest;

// One side's NDK objects: an adapter, a PD, a CQ, a QP and a registered buffer.
struct Side {
    std::unique_ptr<Consumer> consumer;
    NDK_PD* pd = nullptr;
    NDK_CQ* cq = nullptr;
    NDK_QP* qp = nullptr;
    NDK_MR* mr = nullptr;
    std::unique_ptr<Buffer> buffer;
    NDK_SGE Sge(ULONG length)
    {
        NDK_SGE s{};
        s.LogicalAddress = (NDK_LOGICAL_ADDRESS)(ULONG_PTR)buffer->base();
        s.Length = length;
        s.MemoryRegionToken = mr->Dispatch->NdkGetLocalTokenFromMr(mr);
        return s;
    }
};

std::atomic<NDK_CONNECTOR*> g_offered{nullptr};
void Offered(PVOID, NDK_CONNECTOR* cn) { g_offered = cn; }
void Disconnected(PVOID) {}

// The tests' two-adapter machine, driven outside a test run: A's QP connected to a QP of
// B accepted from B's listener on 10.9.0.2:445.
class PostPollRig : public iwarptest::CmTwoAdapterTest {
public:
    void TestBody() override {}
    int step = 0;  // the set-up step that failed, for the error line
    bool Fail(int at)
    {
        step = at;
        return false;
    }

    bool Up()
    {
        SetUp();
        if (HasFailure()) return Fail(1);
        _SetupNdkDispatchTables();
        if (!Open(a_, sa_) || !Open(b_, sb_)) return Fail(2);
        NDK_ADAPTER* nb = sb_.consumer->adapter();
        if (nb->Dispatch->NdkCreateListener(nb, Offered, nullptr, Done::Create, nullptr, &listener_) != STATUS_SUCCESS)
            return Fail(3);
        const SOCKADDR_INET at = g7::InetAddress("10.9.0.2", 445);
        Done listening;
        if (ndktest::Settle(machine(), listener_->Dispatch->NdkListen(listener_, (const SOCKADDR*)&at, 16, Done::Request,
                                                             &listening),
                   listening) != STATUS_SUCCESS)
            return Fail(4);
        NDK_ADAPTER* na = sa_.consumer->adapter();
        if (na->Dispatch->NdkCreateConnector(na, Done::Create, nullptr, &active_) != STATUS_SUCCESS) return Fail(5);
        const SOCKADDR_INET src = g7::InetAddress("10.9.0.1", 0);
        const SOCKADDR_INET dst = g7::InetAddress("10.9.0.2", 445);
        Done connected;
        if (active_->Dispatch->NdkConnect(active_, sa_.qp, (const SOCKADDR*)&src, 16, (const SOCKADDR*)&dst, 16, 8, 8,
                                          nullptr, 0, Done::Request, &connected) != STATUS_PENDING)
            return Fail(6);
        for (int i = 0; i < 5000 && g_offered == nullptr; i++) machine().Advance(g7::Milliseconds(1));
        passive_ = g_offered.exchange(nullptr);
        if (passive_ == nullptr) return Fail(7);
        Done accepted;
        if (passive_->Dispatch->NdkAccept(passive_, sb_.qp, 8, 8, nullptr, 0, Disconnected, nullptr,
                                          Done::Request, &accepted) != STATUS_PENDING)
            return Fail(8);
        if (!WaitFor(machine(), accepted, g7::Seconds(10)) || !WaitFor(machine(), connected, g7::Seconds(10)))
            return Fail(9);
        if (accepted.status != STATUS_SUCCESS || connected.status != STATUS_SUCCESS) return Fail(10);
        return active_->Dispatch->NdkCompleteConnect(active_, Disconnected, nullptr, Consumer::Ignore,
                                                     nullptr) == STATUS_SUCCESS;
    }
    void Down()
    {
        // Connections go before their QPs, connectors before the listener they came from.
        if (active_ != nullptr) sa_.consumer->Close(H(active_));
        if (passive_ != nullptr) sb_.consumer->Close(H(passive_));
        if (listener_ != nullptr) sb_.consumer->Close(H(listener_));
        for (Side* s : {&sa_, &sb_}) {
            if (s->consumer == nullptr || s->consumer->adapter() == nullptr) continue;
            for (NDK_OBJECT_HEADER* o : {H(s->mr), H(s->qp), H(s->cq), H(s->pd)})
                if (o != nullptr) s->consumer->Close(o);
            s->consumer->CloseAdapter();
            s->buffer.reset();
        }
        TearDown();
    }

    // One SEND of 64 bytes into a posted receive, both results polled: true when both
    // completed with success.
    bool PostPoll()
    {
        if (sb_.qp->Dispatch->NdkReceive(sb_.qp, (PVOID)1, &recv_, 1) != STATUS_SUCCESS) return false;
        if (sa_.qp->Dispatch->NdkSend(sa_.qp, (PVOID)2, &send_, 1, 0) != STATUS_SUCCESS) return false;
        int sent = 0, received = 0;
        for (int step = 0; step < 100000 && (sent == 0 || received == 0); step++) {
            NDK_RESULT r;
            if (sent == 0 && sa_.cq->Dispatch->NdkGetCqResults(sa_.cq, &r, 1) == 1)
                sent = r.Status == STATUS_SUCCESS ? 1 : -1, last_ = r.Status;
            if (received == 0 && sb_.cq->Dispatch->NdkGetCqResults(sb_.cq, &r, 1) == 1)
                received = r.Status == STATUS_SUCCESS && r.BytesTransferred == 64 ? 1 : -1, last_ = r.Status;
            if (sent == 0 || received == 0) machine().Advance(g7::Microseconds(10));
        }
        if (sent != 1 || received != 1) fprintf(stderr, "SEND ended with 0x%x\n", (unsigned)last_);
        return sent == 1 && received == 1;
    }
    void Prepare()
    {
        send_ = sa_.Sge(64);
        recv_ = sb_.Sge(256);
    }
    g7::Machine& Machine() { return machine(); }

private:
    bool Open(iwarptest::CmHost& host, Side& s)
    {
        NicCtx* n = nic(host.adapter);
        s.consumer = std::make_unique<Consumer>(machine(), n);
        if (s.consumer->Open(G7Ndk_Version(), n->NetIfIndex) != NDIS_STATUS_SUCCESS) return false;
        if (s.consumer->CreatePd(&s.pd) != STATUS_SUCCESS) return false;
        if (s.consumer->CreateCq(64, &s.cq) != STATUS_SUCCESS) return false;
        if (s.consumer->CreateQp(s.pd, s.cq, s.cq, &s, &s.qp) != STATUS_SUCCESS) return false;
        s.buffer = std::make_unique<Buffer>(1);
        if (s.consumer->CreateMr(s.pd, false, &s.mr) != STATUS_SUCCESS) return false;
        return s.consumer->Register(s.mr, s.buffer->Mdl(0, PAGE_SIZE), PAGE_SIZE,
                                    NDK_MR_FLAG_ALLOW_LOCAL_WRITE | NDK_MR_FLAG_ALLOW_REMOTE_READ |
                                        NDK_MR_FLAG_ALLOW_REMOTE_WRITE) == STATUS_SUCCESS;
    }

    Side sa_, sb_;
    NDK_LISTENER* listener_ = nullptr;
    NDK_CONNECTOR* active_ = nullptr;
    NDK_CONNECTOR* passive_ = nullptr;
    NDK_SGE send_ = {};
    NDK_SGE recv_ = {};
    NTSTATUS last_ = 0;
};

void BM_NdkSend64(benchmark::State& state)
{
    const double reference = g7bench::ReferenceLoopNs();
    PostPollRig rig;
    if (!rig.Up()) {
        rig.Down();
        state.SkipWithError("the NDK QPs did not connect");
        return;
    }
    rig.Prepare();
    // Warm-up: the adapters' logs and scratch reach their size.
    bool ok = true;
    for (int i = 0; i < 100 && ok; i++) ok = rig.PostPoll();
    g7bench::OperationMeter meter(rig.Machine());
    uint64_t n = 0;
    g7bench::CallgrindRegionBegin();
    ok &= g7bench::MeasureEach(state, meter, [&] { return rig.PostPoll(); }, &n);
    g7bench::CallgrindRegionEnd("BM_NdkSend64", n);
    rig.Down();
    if (!ok) state.SkipWithError("a SEND did not complete");
    meter.Report(state, "op", n, reference);
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_NdkSend64)->UseRealTime()->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
