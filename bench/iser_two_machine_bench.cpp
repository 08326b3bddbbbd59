// qviserx64 from the block interface to the iSER test target on a second machine: 4 KiB
// READ and WRITE submitted to Storport on machine A as the disk class sends them
// (g7::StorportSubmit, class retries on), through the port's queue, HwStartIo and the
// driver's command path, over qvg7ndis's NDK provider and the simulated adapter's RDMA
// engine and offloaded TCP, across the wire to machine B, where the test target
// (tests/peers/iser_target) serves a RAM unit over qvg7ndis's NDK, and back to the
// port's completion. The machines are the iSER end-to-end tests' (iser_e2e_fixture.h):
// two G9 machines back to back on one virtual clock, qvg7ndis loaded from its image on
// both, NDK on.
//
// The argument is the queue depth: that many requests stay out; as the oldest ends,
// one more is submitted (each at the next 4 KiB of the unit). The machines run on
// their virtual clock, moved by this thread in 1 µs steps with the wire pumped between
// steps, as the tests' RunUntil moves it; the figures are wall time. Everything in the
// process is in them: A's driver and port, A's and B's qvg7ndis and adapter engines, the
// target, the wire, this thread's pumping.
//
// Counters:
//   ns_per_io       - wall nanoseconds per request, submit to completion taken
//   io_per_s        - requests per second of wall time
//   reference_ns    - one pass of the shared reference loop (reference_loop.h)
//   ratio           - ns_per_io / reference_ns
//   cpu_ns_per_io   - CPU nanoseconds of the whole process per request (both machines,
//                     the target, the wire), user and system
//   sys_ns_per_io   - of those, the host kernel's: the threads' hand-offs
//   switches_per_io - context switches of the process's threads per request
//   steps_per_io    - 1 µs steps of machine time per request (each one a wire crossing
//                     at most)
//   instr_per_io    - instructions this thread retired per request (when the host counts):
//                     the submits, the steps and the wire's deliveries
//   pool_per_io     - pool allocations on machine A per request once warm (qviserx64, the
//                     endpoint library, qvg7ndis on A, the port); pool_<tag> the tags
//                     that make them
//   pool_b_per_io   - the same on machine B (the target's NDK work and B's qvg7ndis)
//   heap_per_io     - C++ heap allocations of any thread per request: the block
//                     interface's request and result copies, the wire's frames, the
//                     target's records of what it received (none of it driver code)
//   on_wire, held   - the session's commands sent and not yet answered at the end (the
//                     depth the target saw), and those the driver held back
#include "callgrind_region.h"
#include "heap_count.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "iser_e2e_fixture.h"

namespace {

constexpr ULONG kBlocksPerIo = 8;     // 4 KiB of 512-byte blocks
constexpr ULONG kUnitBlocks = 2048;   // the target's RAM unit: 1 MiB
constexpr size_t kMostOut = 256;

// The pair of machines with the target listening on B and a session logged in from A as
// a persistent target is, the unit found by the port's scan; made once and left to the
// process's end, when its TearDown checks for leaks and verifier findings.
class TwoMachineRig : public iser_e2e::IserE2eTest {
public:
    TwoMachineRig()
    {
        // The target opens its command window wider than the deepest queue, so that what
        // holds commands back is the initiator's own limit.
        config_.cmdsn_window = 512;
    }
    void TestBody() override {}

    // Empty when the rig came up; otherwise what failed.
    std::string Start()
    {
        SetUp();
        started_ = true;
        if (HasFatalFailure()) return "the machines did not come up";
        StartTarget();
        if (HasFatalFailure()) return "the target did not listen";
        if (std::string why = LogInForScan(&target_id_); !why.empty()) return why;
        // The login's bus change paused the unit for a moment; the port holds requests till then.
        const bool ready = Until(
            [&] {
                g7::MachineScope scope(A());
                const auto unit = g7::StorportUnitStateOf(adapter_, 0, target_id_, 0);
                return unit.present && !unit.paused;
            },
            g7::Seconds(10));
        if (!ready) return "the unit was not found ready";
        return {};
    }
    // The target ends what is still connected, the adapter is removed, the driver
    // unloaded and the machines shut down: true when no leak, verifier finding, device
    // fault or target refusal was found (GoogleTest prints each one).
    bool Finish()
    {
        if (started_) TearDown();
        started_ = false;
        return !HasFailure();
    }

    g7::Machine& machine_a() { return A(); }
    g7::Machine& machine_b() { return B(); }
    g7::StorportAdapter* adapter() { return adapter_; }
    UCHAR target_id() const { return target_id_; }
    iscsi_session* session()
    {
        auto* s = static_cast<iscsi_session*>(ext_->defaultInitiator->queues[ISCSI_NODE_QUEUE_SESSIONS].head);
        return s;
    }
    // One step of machine time for both machines (this thread is A's, as RunUntil's is),
    // then the frames on the wire handed over.
    void Step()
    {
        A().Advance(g7::Microseconds(1));
        pair_.Pump();
        steps_++;
    }
    uint64_t steps() const { return steps_; }

private:
    bool started_ = false;
    UCHAR target_id_ = 0;
    uint64_t steps_ = 0;
};

// The whole process's CPU time, user and system apart, and its threads' context
// switches: the machines' threads hand work to each other through the host's futexes.
struct ProcessUsage {
    double user_ns = 0, system_ns = 0;
    uint64_t switches = 0;
    static ProcessUsage Now()
    {
        rusage r{};
        getrusage(RUSAGE_SELF, &r);
        ProcessUsage u;
        u.user_ns = static_cast<double>(r.ru_utime.tv_sec) * 1e9 + static_cast<double>(r.ru_utime.tv_usec) * 1e3;
        u.system_ns = static_cast<double>(r.ru_stime.tv_sec) * 1e9 + static_cast<double>(r.ru_stime.tv_usec) * 1e3;
        u.switches = static_cast<uint64_t>(r.ru_nvcsw + r.ru_nivcsw);
        return u;
    }
};

// Pool allocations per tag on a machine.
std::map<ULONG, uint64_t> PoolByTag(g7::Machine& machine)
{
    std::map<ULONG, uint64_t> by_tag;
    for (const g7::PoolTagStats& t : g7::PoolStats(machine)) by_tag[t.tag] = t.total_allocations;
    return by_tag;
}

// Made by the first benchmark that runs.
TwoMachineRig* g_rig = nullptr;
bool g_rig_failed = false;      // it did not come up, or a request never ended: no more runs on it
bool g_requests_failed = false; // a request was refused or ended other than SUCCESS

TwoMachineRig* TheRig()
{
    if (g_rig == nullptr && !g_rig_failed) {
        g_rig = new TwoMachineRig();
        const std::string why = g_rig->Start();
        if (!why.empty()) {
            std::fprintf(stderr, "iser_two_machine_bench: %s\n", why.c_str());
            g_rig_failed = true;
        }
    }
    return g_rig_failed ? nullptr : g_rig;
}

// READ(10) or WRITE(10) of 4 KiB at `lba` of LUN 0, as the disk class sends it.
g7::StorportRequest Request4k(UCHAR target_id, bool write, ULONG lba)
{
    g7::StorportRequest r;
    r.target_id = target_id;
    r.cdb = {static_cast<UCHAR>(write ? SCSIOP_WRITE : SCSIOP_READ),
             0,
             static_cast<UCHAR>(lba >> 24),
             static_cast<UCHAR>(lba >> 16),
             static_cast<UCHAR>(lba >> 8),
             static_cast<UCHAR>(lba),
             0,
             0,
             static_cast<UCHAR>(kBlocksPerIo),
             0};
    r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
    r.data.resize(kBlocksPerIo * 512);
    if (write)
        for (size_t i = 0; i < r.data.size(); i++) r.data[i] = static_cast<uint8_t>(lba * 3 + i);
    r.timeout_seconds = 10;
    r.class_retries = true;
    return r;
}

void BM_Block(benchmark::State& state, bool write)
{
    TwoMachineRig* rig = TheRig();
    if (rig == nullptr) {
        state.SkipWithError("the rig did not come up (see stderr)");
        return;
    }
    g7::MachineScope scope(rig->machine_a(), 0);
    const double reference = g7bench::ReferenceLoopNs();
    g7::StorportAdapter* adapter = rig->adapter();
    const size_t depth = static_cast<size_t>(state.range(0));
    // The requests, one per 4 KiB of the unit, made before the timed region: a request's
    // copy into the port is the block interface's, not the bench's.
    std::vector<g7::StorportRequest> requests;
    for (ULONG lba = 0; lba < kUnitBlocks; lba += kBlocksPerIo) requests.push_back(Request4k(rig->target_id(), write, lba));
    size_t next_request = 0;
    g7::StorportTicket tickets[kMostOut];
    size_t head = 0, out = 0;
    uint64_t failures = 0, stuck = 0;
    auto submit = [&]() {
        const g7::StorportTicket t = g7::StorportSubmit(adapter, requests[next_request]);
        next_request = (next_request + 1) % requests.size();
        if (t == 0) {
            failures++;
            return;
        }
        tickets[(head + out++) % kMostOut] = t;
    };
    // The oldest request, waited for with machine time moving in small steps: a blocking
    // wait would let the clock jump to the next timer while frames wait on the wire.
    auto finish_oldest = [&]() {
        if (out == 0) return;
        const g7::StorportTicket t = tickets[head];
        head = (head + 1) % kMostOut;
        out--;
        for (int i = 0; i < 1000000 && !g7::StorportEnded(adapter, t); i++) rig->Step();
        if (!g7::StorportEnded(adapter, t)) {
            stuck++;
            return;
        }
        const auto result = g7::StorportWait(adapter, t, 0);
        if (!result || result->srb_status != SRB_STATUS_SUCCESS || result->data_transfer_length != kBlocksPerIo * 512)
            failures++;
    };
    auto one = [&]() {
        finish_oldest();
        submit();
    };
    while (out < depth) submit();
    for (int i = 0; i < 1000 && failures + stuck == 0; i++) one();
    g7bench::OperationMeter meter(rig->machine_a());
    const uint64_t pool_b0 = g7bench::PoolAllocations(rig->machine_b());
    const std::map<ULONG, uint64_t> tags0 = PoolByTag(rig->machine_a());
    uint64_t n = 0;
    const uint64_t steps0 = rig->steps();
    const ProcessUsage usage0 = ProcessUsage::Now();
    meter.Start();
    g7bench::CallgrindRegionBegin();
    for (auto _ : state) {
        one();
        n++;
    }
    g7bench::CallgrindRegionEnd(std::string("BM_Block/") + (write ? "write_4k/" : "read_4k/") + std::to_string(depth), n);
    meter.Stop();
    const ProcessUsage usage = ProcessUsage::Now();
    const uint64_t steps = rig->steps() - steps0;
    const uint64_t pool_b = g7bench::PoolAllocations(rig->machine_b()) - pool_b0;
    const std::map<ULONG, uint64_t> tags = PoolByTag(rig->machine_a());
    iscsi_session* session = rig->session();
    if (session != nullptr) {
        state.counters["on_wire"] = static_cast<double>(iscsi_scmdq_count(&session->active_commands));
        state.counters["held"] = static_cast<double>(iscsi_scmdq_count(&session->new_commands));
    }
    // What is still out ends before the next run.
    while (out != 0 && stuck == 0) finish_oldest();
    const double per = static_cast<double>(n == 0 ? 1 : n);
    meter.Report(state, "io", n, reference);
    state.counters["io_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    state.counters["cpu_ns_per_io"] = (usage.user_ns - usage0.user_ns + usage.system_ns - usage0.system_ns) / per;
    state.counters["sys_ns_per_io"] = (usage.system_ns - usage0.system_ns) / per;
    state.counters["switches_per_io"] = static_cast<double>(usage.switches - usage0.switches) / per;
    state.counters["steps_per_io"] = static_cast<double>(steps) / per;
    state.counters["pool_b_per_io"] = static_cast<double>(pool_b) / per;
    // The tags A allocated in steady state, by name ("pool_HSGL" and so on).
    for (const auto& [tag, total] : tags) {
        const auto before = tags0.find(tag);
        const uint64_t made = total - (before == tags0.end() ? 0 : before->second);
        if (static_cast<double>(made) / per < 0.01) continue;
        const char name[5] = {static_cast<char>(tag), static_cast<char>(tag >> 8), static_cast<char>(tag >> 16),
                              static_cast<char>(tag >> 24), 0};
        state.counters[std::string("pool_") + name] = static_cast<double>(made) / per;
    }
    if (stuck != 0) {
        g_rig_failed = true;
        state.SkipWithError("a request did not end");
    } else if (failures != 0) {
        g_requests_failed = true;
        state.SkipWithError("a request was refused or ended other than SUCCESS with 4 KiB");
    }
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

BENCHMARK_CAPTURE(BM_Block, read_4k, false)->Arg(1)->Arg(32)->Arg(128)->UseRealTime();
BENCHMARK_CAPTURE(BM_Block, write_4k, true)->Arg(1)->Arg(32)->Arg(128)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    // Short runs unless asked otherwise: a request costs hundreds of microseconds of wall
    // time, so a few thousand give steady figures (a --benchmark_min_time given wins).
    std::vector<char*> args(argv, argv + argc);
    static char short_run[] = "--benchmark_min_time=0.3";
    args.insert(args.begin() + 1, short_run);
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    argv = args.data();
    argc = count;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The machines go down here, checked: a leak or a verifier finding fails the program,
    // as a request that failed or never ended does.
    bool clean = !g_rig_failed && !g_requests_failed;
    if (g_rig != nullptr) {
        clean = g_rig->Finish() && clean;
        delete g_rig;
    }
    return clean ? 0 : 1;
}
