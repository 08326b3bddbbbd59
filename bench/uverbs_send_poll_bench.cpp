// Cost of one SEND of 64 bytes through a process's user QP, the test user library's
// data path alone: the request written into the mapped send ring by the library's own
// encoder, the doorbell rung on the mapped doorbell page through the register accessor,
// the completion taken from the mapped CQ ring by its generation bit. No request reaches
// the driver. Two G9 adapters joined by a wire carry the two processes' connection (the
// user RDMA CM connects them); then the adapters' RDMA engines run in their
// instant-completion mode (each request completes as the adapter takes it; no data
// moves), so the figure is the library's and the adapter model's doorbell and CQE write.
//
// Counters:
//   ns_per_op    - wall nanoseconds per SEND posted and its completion polled
//   reference_ns - one pass of the shared reference loop (reference_loop.h)
//   ratio        - ns_per_op / reference_ns
//   pool_per_op  - pool allocations per operation (driver and platform)
//   heap_per_op  - C++ heap allocations of any thread per operation
//   ioctls_per_op - requests the process sent to the driver per operation
#include "heap_count.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "../tests/kernel/uverbs/ucma_two_adapter_fixture.h"

namespace {

using namespace uvtwo;

// The tests' two processes on two adapters, driven outside a test run: A's user QP
// connected to B's.
class SendPollRig : public UcmaTwoAdapterTest {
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
        if (!MappedUserQp(Process(b_), &b_end_, 64, 256) || !MappedUserQp(Process(a_), &a_end_, 64, 256)) return Fail(2);
        if (!ConnectEnds(a_end_, b_end_, "bench", 5, "ok", 2)) return Fail(3);
        // The engines complete every request as they take it from here on.
        sim(a_.adapter).SetRdmaInstantCompletion(true);
        sim(b_.adapter).SetRdmaInstantCompletion(true);
        data_ = a_end_.lib->Memory(64);
        for (int i = 0; i < 64; i++) data_[i] = (UCHAR)i;
        sge_ = uvlib::UserSge{(ULONG64)(ULONG_PTR)data_, 64, 0};
        wr_ = uvlib::UserSendWr{1, uvlib::UserOp::Send, &sge_, 1, true, true};
        return true;
    }
    void Down()
    {
        sim(a_.adapter).SetRdmaInstantCompletion(false);
        sim(b_.adapter).SetRdmaInstantCompletion(false);
        if (a_end_.lib != nullptr && a_end_.id >= 0) (void)a_end_.lib->Ucma(10, Body(4).u32(0, (ULONG)a_end_.id), 0);
        TearDown();
    }

    // One SEND of 64 bytes inline, its completion polled: true when it completed with
    // success.
    bool PostPoll()
    {
        if (uvlib::PostSend(a_end_.qp, wr_) != 0) return false;
        uvlib::UserWc wc;
        for (int i = 0; i < 1000; i++) {
            const int r = uvlib::PollCq(a_end_.cq, a_end_.qps, 1, &wc, 1);
            if (r == 1) return wc.status == 0 && wc.kind == uvlib::UserWcKind::Send;
            if (r < 0) return false;
        }
        return false;
    }
    size_t Ioctls() { return a_end_.lib->app().ioctls.load(); }
    g7::Machine& Machine() { return machine(); }

private:
    UserEnd a_end_, b_end_;
    UCHAR* data_ = nullptr;
    uvlib::UserSge sge_;
    uvlib::UserSendWr wr_;
};

void BM_UserSend64(benchmark::State& state)
{
    const double reference = g7bench::ReferenceLoopNs();
    SendPollRig rig;
    if (!rig.Up()) {
        fprintf(stderr, "set-up step %d failed\n", rig.step);
        rig.Down();
        state.SkipWithError("the user QPs did not connect");
        return;
    }
    // Warm-up: the adapters' logs and scratch reach their size.
    bool ok = true;
    for (int i = 0; i < 1000 && ok; i++) ok = rig.PostPoll();
    g7bench::OperationMeter meter(rig.Machine());
    uint64_t n = 0;
    const size_t ioctl_mark = rig.Ioctls();
    ok &= g7bench::MeasureEach(state, meter, [&] { return rig.PostPoll(); }, &n);
    const size_t ioctls = rig.Ioctls() - ioctl_mark;
    rig.Down();
    if (!ok) state.SkipWithError("a SEND did not complete");
    meter.Report(state, "op", n, reference);
    state.counters["ioctls_per_op"] = static_cast<double>(ioctls) / (n == 0 ? 1.0 : static_cast<double>(n));
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK(BM_UserSend64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
