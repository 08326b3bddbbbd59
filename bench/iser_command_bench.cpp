// qviserx64's command path below Storport: a 4 KiB READ or WRITE queued on a logged-in
// session (the command taken from the session's pool, given its CmdSN and ITT, its buffer
// registered, its SCSI Command sent), then its SCSI Response received (the ITT looked
// up, the registration released with local invalidation) and the command completed and
// given back. The session runs over the test fake of the NDK objects
// (tests/rdmaep/fake_ndk.h), which completes every posted request at once; the bench
// delivers each response as the target's Send without invalidate. One command in flight,
// A's thread only; the fake's own bookkeeping (a mutex, a deque) is in the figures.
//
// Counters:
//   ns_per_io     - wall nanoseconds per command, queue to completion
//   instr_per_io  - instructions the thread retired per command (when the host counts)
//   reference_ns  - one pass of the shared reference loop (reference_loop.h)
//   ratio         - ns_per_io / reference_ns
//   pool_per_io   - pool allocations per command once warm (driver and endpoint library)
//   heap_per_io   - C++ heap allocations per command (the fake's deque)
#include "heap_count.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>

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
};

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
    auto one = [&]() {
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
        iscsi_scmdq_enqueue(&session->new_commands, c);
        ii_process_new_scmd(session);
        rig->fake()->NotifySend();
        const ULONG cmdSn = c->cmd_sn;
        PutBe32(bhs + 16, c->itt);
        PutBe32(bhs + 24, iscsi_connection_exp_stat_sn(connection));
        PutBe32(bhs + 28, cmdSn + 1);
        PutBe32(bhs + 32, cmdSn + 64);
        rig->fake()->CompleteReceive(response, sizeof(response));
        rig->fake()->NotifyReceive();
        rig->fake()->NotifySend();
    };
    for (int i = 0; i < 2000; i++) one();
    g7bench::OperationMeter meter(rig->machine());
    const uint64_t done0 = g_completed.load();
    uint64_t n = 0;
    meter.Start();
    for (auto _ : state) {
        one();
        n++;
    }
    meter.Stop();
    const uint64_t done = g_completed.load() - done0;
    IoFreeMdl(mdl);
    ExFreePoolWithTag(raw, 'ciBB');
    meter.Report(state, "io", n, reference);
    if (failures != 0 || done != n) state.SkipWithError("a command was refused or completed with an error");
    state.SetItemsProcessed(static_cast<int64_t>(n));
}

BENCHMARK_CAPTURE(BM_Command, read_4k, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, write_4k, true)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
