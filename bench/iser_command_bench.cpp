// qviserx64's command path, 4 KiB READ and WRITE on a logged-in session whose peer is
// the test fake of the NDK objects (tests/rdmaep/fake_ndk.h), which completes every
// posted request at once; the bench answers as the target would, a SCSI Response Send
// without invalidate per command, oldest first.
//
// BM_Command: below Storport. A command is queued on the session (taken from the pool,
// given its CmdSN and ITT, its buffer registered, its SCSI Command sent, or held while
// the connection's receives are all spoken for), then answered (the ITT looked up, the
// registration released with local invalidation) and completed and given back. The
// argument is the queue depth: that many commands stay out, each answer makes room for
// one more. A's thread only; the fake's own bookkeeping (a mutex, a deque) is in the
// figures. The depth series shows what the two ITT searches per answer (the session's
// active list and the connection's sent list) cost as the lists grow.
//
// BM_Storport: from the block interface (g7::StorportSubmit, as the disk class sends):
// the port's queue and DPC, HwStartIo, QueueScsiSrb and the same path down, the answer,
// RequestComplete and the port's completion, at depths 1, 32 and 128. The port runs on the
// machine's processor threads: process CPU time is the figure (the fake's work in it is
// the target side, small), wall time beside it.
//
// Counters:
//   ns_per_io     - wall nanoseconds per command, queue to completion
//   cpu_ns_per_io - CPU nanoseconds of the whole process per command
//   instr_per_io  - instructions the thread retired per command (when the host counts)
//   reference_ns  - one pass of the shared reference loop (reference_loop.h)
//   ratio         - ns_per_io / reference_ns
//   pool_per_io   - pool allocations per command once warm (driver, endpoint library, port;
//                   BM_Storport lets a few seconds of machine time pass first, in which the
//                   endpoint library's lookaside lists tune their depth)
//   active, held  - BM_Command: the session's commands sent and held back at the end
//   heap_per_io   - C++ heap allocations per command (the fake's deque and records; the
//                   block interface's request and result copies)
#include "heap_count.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "iscsi/scsi_command.h"
#include "scsi_path_fixture.h"

namespace {

std::atomic<uint64_t> g_completed{0};

void Completed(void* context, iscsi_connection*)
{
    auto* command = static_cast<iscsi_scsi_command*>(context);
    g_completed.fetch_add(command->scsi_status == 0 ? 1 : 1000000);
    iscsi_scmdq_remove(&command->session->active_commands, command);
    iscsi_scsi_command_free(command);
}

// The driver with a session logged in over the fake, made once and left to the
// process's end.
class Rig : public iser_test::IserScsiTest {
public:
    void TestBody() override {}
    bool Start()
    {
        SetUp();
        if (HasFatalFailure() || session_ == nullptr) return false;
        fake_->record = false;
        fake_->complete_on_post = true;
        return true;
    }
    g7::Machine& machine() { return machine_; }
    iscsi_session* session() { return session_; }
    iscsi_connection* connection() { return connection_; }
    fakendk::FakeNdk* fake() { return fake_.get(); }
    g7::StorportAdapter* adapter() { return adapter_; }
    g7::StorportRequest Request4k(bool write)
    {
        g7::StorportRequest r = Read(4096);
        if (write) {
            r.cdb[0] = SCSIOP_WRITE;
            r.srb_flags = SRB_FLAGS_DATA_OUT;
        }
        return r;
    }
    std::vector<iser_test::SentMessage> Taken() { return TakePending(); }
    // Sends wait for the bench to take them (and complete them), as the Storport bench
    // reads each command's ITT from what was sent.
    void HoldSends(bool on) { fake_->complete_on_post = !on; }
};

double ProcessCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

Rig* TheRig()
{
    static Rig* rig = [] {
        auto* r = new Rig();
        return r->Start() ? r : nullptr;
    }();
    return rig;
}

void PutBe32(UCHAR* p, ULONG v)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<UCHAR>(v >> (24 - 8 * i));
}

void BM_Command(benchmark::State& state, bool write)
{
    Rig* rig = TheRig();
    if (rig == nullptr) {
        state.SkipWithError("the session did not log in");
        return;
    }
    g7::MachineScope scope(rig->machine(), 0);
    const double reference = g7bench::ReferenceLoopNs();
    iscsi_session* session = rig->session();
    iscsi_connection* connection = rig->connection();
    auto* raw = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 2 * PAGE_SIZE, 'ciBB'));
    PUCHAR buffer = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(raw) + PAGE_SIZE - 1) & ~ULONG_PTR{PAGE_SIZE - 1});
    PMDL mdl = IoAllocateMdl(buffer, 4096, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    // The SCSI Response: iSER header (control, no advertisement), then the BHS.
    UCHAR response[76] = {};
    response[0] = 0x10;
    UCHAR* bhs = response + 28;
    bhs[0] = 0x21;
    bhs[1] = 0x80;
    uint64_t failures = 0;
    const size_t depth = static_cast<size_t>(state.range(0));
    // The commands out, oldest first: a fixed ring, so the bench itself allocates nothing.
    constexpr size_t kRing = 256;
    iscsi_scsi_command* ring[kRing];
    size_t head = 0, out = 0;
    auto submit = [&]() {
        iscsi_scsi_command* c = iscsi_scsi_command_alloc(session);
        if (c == nullptr) {
            failures++;
            return;
        }
        c->flags |= write ? ISCSI_SCMD_WRITE : ISCSI_SCMD_READ;
        c->expected_length = 4096;
        c->remaining = 4096;
        c->sglist = buffer;
        c->sg_count = 0;
        c->data_mdl = mdl;
        c->cdb_length = 10;
        std::memset(c->cdb, 0, sizeof(c->cdb));
        c->cdb[0] = write ? 0x2A : 0x28;
        c->cdb[5] = 8;
        c->cdb[8] = 8;
        c->completion = Completed;
        c->completion_context = c;
        ring[(head + out++) % kRing] = c;
        iscsi_scmdq_enqueue(&session->new_commands, c);
        ii_process_new_scmd(session);
        rig->fake()->NotifySend();
    };
    // The oldest command went out first (commands leave in order), so it is the one
    // answered; its answer may let a held one go.
    auto answer = [&]() {
        if (out == 0) return;
        iscsi_scsi_command* c = ring[head];
        head = (head + 1) % kRing;
        out--;
        const ULONG cmdSn = c->cmd_sn;
        PutBe32(bhs + 16, c->itt);
        PutBe32(bhs + 24, iscsi_connection_exp_stat_sn(connection));
        PutBe32(bhs + 28, cmdSn + 1);
        // The command window stays open: what holds commands back is the connection.
        PutBe32(bhs + 32, cmdSn + 2 * kRing);
        rig->fake()->CompleteReceive(response, sizeof(response));
        rig->fake()->NotifyReceive();
        rig->fake()->NotifySend();
    };
    auto one = [&]() {
        answer();
        submit();
    };
    while (out < depth && failures == 0) submit();
    for (int i = 0; i < 2000; i++) one();
    g7bench::OperationMeter meter(rig->machine());
    const uint64_t done0 = g_completed.load();
    uint64_t n = 0;
    const double cpu0 = ProcessCpuNs();
    meter.Start();
    for (auto _ : state) {
        one();
        n++;
    }
    meter.Stop();
    const double cpu = ProcessCpuNs() - cpu0;
    const uint64_t done = g_completed.load() - done0;
    // What the depth put on the session: commands sent (active) and held back (new).
    state.counters["active"] = static_cast<double>(iscsi_scmdq_count(&session->active_commands));
    state.counters["held"] = static_cast<double>(iscsi_scmdq_count(&session->new_commands));
    while (out != 0) answer();
    IoFreeMdl(mdl);
    ExFreePoolWithTag(raw, 'ciBB');
    meter.Report(state, "io", n, reference);
    state.counters["cpu_ns_per_io"] = cpu / static_cast<double>(n == 0 ? 1 : n);
    if (failures != 0 || done != n) state.SkipWithError("a command was refused or completed with an error");
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

// Through Storport: `depth` requests out, the oldest answered once its command was sent
// and waited for, then one more submitted.
void BM_Storport(benchmark::State& state, bool write)
{
    Rig* rig = TheRig();
    if (rig == nullptr) {
        state.SkipWithError("the session did not log in");
        return;
    }
    g7::MachineScope scope(rig->machine(), 0);
    const double reference = g7bench::ReferenceLoopNs();
    g7::StorportAdapter* adapter = rig->adapter();
    rig->HoldSends(true);
    const g7::StorportRequest request = rig->Request4k(write);
    const size_t depth = static_cast<size_t>(state.range(0));
    UCHAR response[76] = {};
    response[0] = 0x10;
    UCHAR* bhs = response + 28;
    bhs[0] = 0x21;
    bhs[1] = 0x80;
    constexpr size_t kRing = 256;
    g7::StorportTicket tickets[kRing];
    size_t head = 0, out = 0;
    std::vector<iser_test::SentMessage> sent;  // SCSI Commands seen, not yet answered
    size_t next_sent = 0;
    uint64_t failures = 0;
    auto submit = [&]() {
        const g7::StorportTicket t = g7::StorportSubmit(adapter, request);
        if (t == 0) failures++;
        tickets[(head + out++) % kRing] = t;
    };
    auto answer = [&]() {
        // The oldest request's command: the port may still be issuing it.
        for (int i = 0; i < 1000 && next_sent == sent.size(); i++) {
            for (iser_test::SentMessage& m : rig->Taken())
                if (m.opcode() == 0x01) sent.push_back(std::move(m));
            // The port's DPC runs on this thread's processor as machine time moves.
            if (next_sent == sent.size()) rig->machine().Advance(g7::Microseconds(10));
        }
        if (next_sent == sent.size()) {
            failures++;
            return;
        }
        const UCHAR* command = sent[next_sent++].bhs();
        std::memcpy(bhs + 16, command + 16, 4);
        PutBe32(bhs + 24, iscsi_connection_exp_stat_sn(rig->connection()));
        const ULONG cmdSn = static_cast<ULONG>(command[24]) << 24 | static_cast<ULONG>(command[25]) << 16 |
                            static_cast<ULONG>(command[26]) << 8 | command[27];
        PutBe32(bhs + 28, cmdSn + 1);
        PutBe32(bhs + 32, cmdSn + 64);
        rig->fake()->CompleteReceive(response, sizeof(response));
        rig->fake()->NotifyReceive();
        rig->fake()->NotifySend();
        const g7::StorportTicket t = tickets[head];
        head = (head + 1) % kRing;
        out--;
        // Machine time moves in small steps: a blocking wait would let it jump to the next
        // timer (the driver's watchdog) and age what is out.
        for (int i = 0; i < 100000 && !g7::StorportEnded(adapter, t); i++) rig->machine().Advance(g7::Microseconds(1));
        auto result = g7::StorportWait(adapter, t, 0);
        if (!result || result->srb_status != SRB_STATUS_SUCCESS) failures++;
        if (next_sent == sent.size()) {
            sent.clear();
            next_sent = 0;
        }
    };
    auto one = [&]() {
        answer();
        submit();
    };
    // The login's bus change paused the unit for a moment; the port holds requests till then.
    for (int i = 0; i < 500 && g7::StorportUnitStateOf(adapter, 0, request.target_id, request.lun).paused; i++)
        rig->machine().Advance(g7::Milliseconds(10));
    while (out < depth) submit();
    for (int i = 0; i < 500 && failures == 0; i++) one();
    // The endpoint library's lookaside lists tune their depth once per second of machine
    // time: a few seconds pass with the load on, so the measure finds them tuned (in
    // 10 ms steps: one jump would take the driver's watchdog past what is out).
    for (int second = 0; second < 3 && failures == 0; second++) {
        for (int step = 0; step < 100; step++) rig->machine().Advance(g7::Milliseconds(10));
        for (int i = 0; i < 200 && failures == 0; i++) one();
    }
    g7bench::OperationMeter meter(rig->machine());
    uint64_t n = 0;
    const double cpu0 = ProcessCpuNs();
    meter.Start();
    for (auto _ : state) {
        one();
        n++;
    }
    meter.Stop();
    const double cpu = ProcessCpuNs() - cpu0;
    // What is still out is answered before the next run.
    while (out != 0 && failures == 0) answer();
    meter.Report(state, "io", n, reference);
    state.counters["cpu_ns_per_io"] = cpu / static_cast<double>(n == 0 ? 1 : n);
    rig->HoldSends(false);
    if (failures != 0) state.SkipWithError("a request was not answered or ended other than SUCCESS");
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

BENCHMARK_CAPTURE(BM_Command, read_4k, false)->Arg(1)->Arg(32)->Arg(128)->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, write_4k, true)->Arg(1)->Arg(32)->Arg(128)->UseRealTime();
BENCHMARK_CAPTURE(BM_Storport, read_4k, false)->Arg(1)->Arg(32)->Arg(128)->UseRealTime();
BENCHMARK_CAPTURE(BM_Storport, write_4k, true)->Arg(1)->Arg(32)->Arg(128)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
