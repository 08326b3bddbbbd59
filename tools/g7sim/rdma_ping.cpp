// The kernel RDMA ping test between two machines (see rdma_ping.h).
#include "rdma_ping.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "g7/netio.h"
#include "g7/process.h"
#include "g7/trace.h"
#include "g7/user_io.h"
#include "nic/adapter.h"
#include "uverbs/krping.h"

namespace g7sim {

namespace {

constexpr USHORT kPingPort = 7174;

struct PingSide {
    PingEnd* host = nullptr;
    std::unique_ptr<g7::UserProcess> process;
    HANDLE handle = nullptr;
    std::vector<UCHAR*> reads, writes;
    krping_stats stats{};
    krping_stats before{};  // the counters when the mode started
};

std::string DeviceName(PingEnd& h)
{
    const auto* nic = static_cast<const NicCtx*>(g7::NdisAdapterContext(h.adapter));
    return "\\\\.\\G7ND" + std::to_string(G7Nic_AdapterNumber(nic));
}

NTSTATUS Ioctl(PingSide& s, ULONG code, const void* in, ULONG in_length, void* out = nullptr, ULONG out_length = 0)
{
    g7::MachineScope scope(*s.host->machine);
    void* in_copy = nullptr;
    if (in_length != 0) {
        in_copy = s.process->Allocate(in_length);
        std::memcpy(in_copy, in, in_length);
    }
    void* out_user = out_length != 0 ? s.process->Allocate(out_length) : nullptr;
    ULONG bytes = 0;
    const NTSTATUS status =
        g7::UserDeviceIoControl(*s.process, s.handle, code, in_copy, in_length, out_user, out_length, &bytes);
    if (out_length != 0) std::memcpy(out, out_user, out_length);
    if (in_copy != nullptr) s.process->Free(in_copy);
    if (out_user != nullptr) s.process->Free(out_user);
    return status;
}

krping_params Params(const char* ip, unsigned mode, unsigned clients)
{
    krping_params p{};
    p.flags = KRPING_READ_TEST | KRPING_WRITE_TEST;
    p.mem_mode = mode;
    const SOCKADDR_INET a = g7::InetAddress(ip, 0);
    std::memcpy(&p.addr, &a.Ipv4.sin_addr, 4);
    p.port = kPingPort;
    p.client_count = clients;
    return p;
}

// The client request, on a system thread of A: it returns only when every endpoint has
// ended, while the run's thread moves the wire.
struct ClientCall {
    PingSide* side;
    krping_params params;
    std::atomic<bool> done{false};
    NTSTATUS status = STATUS_PENDING;
    static void Body(PVOID context)
    {
        auto* c = static_cast<ClientCall*>(context);
        c->status = Ioctl(*c->side, KRPING_IOCTL_CLIENT, &c->params, sizeof(c->params));
        c->done = true;
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
};

class PingRun {
public:
    PingRun(const PingEnd& client, const PingEnd& server, const char* ip_b, const std::function<void()>& step,
            const PingOptions& options, Outcome& outcome)
        : client_(client), server_(server), step_(step), ip_b_(ip_b), options_(options), outcome_(outcome)
    {
        a_.host = &client_;
        b_.host = &server_;
    }

    bool Mode(unsigned mode)
    {
        // The run's thread stays a thread of A throughout, between steps too: the client
        // request's thread waits as a machine scope's thread, and with the run's thread
        // outside every machine the shared clock would jump to that wait's next deadline
        // (a connection's 60-second wait, a completion's 5-second one) while frames
        // still wait on the wire or in a function's inbox for the next step.
        g7::MachineScope run_scope(*a_.host->machine);
        const uint32_t n = options_.size;
        for (PingSide* s : {&a_, &b_}) {
            g7::MachineScope scope(*s->host->machine);
            // Room for a whole mode's messages, printed when it fails.
            g7::ClearTrace(*s->host->machine);
            g7::SetTraceCapacity(*s->host->machine, 200000);
            s->process = std::make_unique<g7::UserProcess>();
            NTSTATUS status;
            s->handle = g7::UserCreateFile(*s->process, DeviceName(*s->host), &status);
            if (s->handle == nullptr) return Fail(s->host->label + ": the NetworkDirect device does not open", status);
            s->reads.clear();
            s->writes.clear();
            for (unsigned i = 0; i < options_.clients; i++) {
                auto* r = static_cast<UCHAR*>(s->process->Allocate(n));
                auto* w = static_cast<UCHAR*>(s->process->Allocate(n));
                const UCHAR seed = static_cast<UCHAR>((s == &a_ ? 0x10 : 0x80) + 7 * i);
                for (uint32_t j = 0; j < n; j++) {
                    r[j] = static_cast<UCHAR>(seed + j);
                    w[j] = static_cast<UCHAR>((seed ^ 0x55) + 3 * j);
                }
                s->reads.push_back(r);
                s->writes.push_back(w);
                krping_buf_reg req{};
                req.read_addr = reinterpret_cast<ULONG64>(r);
                req.write_addr = reinterpret_cast<ULONG64>(w);
                req.read_len = n;
                req.write_len = n;
                status = Ioctl(*s, KRPING_IOCTL_BUF_REG, &req, sizeof(req));
                if (status != STATUS_SUCCESS) return Fail(s->host->label + ": buffer registration", status);
            }
        }
        // The counters are the drivers' since their machines started, earlier runs on
        // either machine included: this mode's share is what they gain from here.
        for (PingSide* s : {&a_, &b_}) {
            const NTSTATUS status = Ioctl(*s, KRPING_IOCTL_STATS, nullptr, 0, &s->before, sizeof(s->before));
            if (status != STATUS_SUCCESS) return Fail(s->host->label + ": statistics", status);
        }
        printf("mode %u: %u client(s) on A, server on B (%s:%u), %u pair(s) of %s buffers on each\n", mode,
               options_.clients, ip_b_, kPingPort, options_.clients, std::to_string(n).c_str());
        krping_params server = Params(ip_b_, mode, 0);
        NTSTATUS status = Ioctl(b_, KRPING_IOCTL_SERVER, &server, sizeof(server));
        if (status != STATUS_SUCCESS) return Fail("B: server", status);

        // The listen reaches B's adapter through its firmware; a tool's user starts the
        // clients well after the server.
        Steps(200);
        ClientCall call;
        call.side = &a_;
        call.params = Params(ip_b_, mode, options_.clients);
        PKTHREAD thread = nullptr;
        {
            g7::MachineScope scope(*a_.host->machine);
            HANDLE h;
            status = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ClientCall::Body, &call);
            if (status != STATUS_SUCCESS) return Fail("A: client thread", status);
            PVOID object = nullptr;
            ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr);
            ZwClose(h);
            thread = static_cast<PKTHREAD>(object);
        }
        // Clients run one exchange each, at most 5 s apiece after connecting.
        const g7::Ticks limit = g7::Seconds(30 + 10 * options_.clients);
        const auto returned = [&call] { return call.done.load(); };
        Progress progress(outcome_.scenario());
        const auto waited = [&](long ms) {
            progress.Tick([&] {
                return Printf("mode %u: %u client(s) at work, %ld s of machine time", mode, options_.clients, ms / 1000);
            });
        };
        if (!Steps(limit / g7::Milliseconds(1), returned, waited)) {
            // The thread cannot be abandoned; it ends with its endpoints.
            outcome_.Fail("A: the client request did not return within " +
                          std::to_string(limit / g7::Seconds(1)) + " s");
            while (!Steps(1000, returned)) {
            }
        }
        progress.End();
        {
            g7::MachineScope scope(*a_.host->machine);
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread);
        }
        if (call.status != STATUS_SUCCESS) Fail("A: client request", call.status);
        // B's connections end with the clients' disconnects.
        Steps(2000);
        bool ok = Report(mode);
        if (!ok) {
            // What the endpoints said, for the failure's cause. A message's text begins
            // with the routine that traced it ("[720:krping_fastreg_mr] - ...").
            for (PingSide* s : {&a_, &b_})
                for (const auto& r : g7::TraceRecords(*s->host->machine))
                    if (r.text.find(":krping") != std::string::npos || r.text.find("_Teardown") != std::string::npos ||
                        r.text.find("RDMA_CM_EVENT") != std::string::npos)
                        printf("  %s %8.3f ms: %s", s->host->label.c_str(), static_cast<double>(r.time) / 10000.0,
                               r.text.c_str());
        }
        for (PingSide* s : {&a_, &b_}) {
            status = Ioctl(*s, KRPING_IOCTL_CLEANUP, nullptr, 0);
            if (status != STATUS_SUCCESS) ok = Fail(s->host->label + ": cleanup", status);
            g7::MachineScope scope(*s->host->machine);
            const size_t locked = s->process->LockedCount();
            if (locked != 0)
                ok = Fail(s->host->label + ": " + std::to_string(locked) + " range(s) still locked after the cleanup", 0);
            g7::UserCloseHandle(*s->process, s->handle);
            s->process.reset();
        }
        // Once the processes have ended, nothing holds either device open.
        const auto* nic_a = static_cast<const NicCtx*>(g7::NdisAdapterContext(a_.host->adapter));
        const auto* nic_b = static_cast<const NicCtx*>(g7::NdisAdapterContext(b_.host->adapter));
        const long open_a = nic_a->NdOpenCount, open_b = nic_b->NdOpenCount;
        printf("  after the processes ended: %ld handle(s) open on A's device, %ld on B's\n", open_a, open_b);
        if (open_a != 0 || open_b != 0) ok = Fail("a NetworkDirect handle outlived its process", 0);
        return ok;
    }

private:
    // Lets up to `count` steps (milliseconds) pass, `done` asked before each (and after
    // the last), `waited` told the milliseconds after each; whether `done` said so.
    bool Steps(long count, const std::function<bool()>& done = nullptr,
               const std::function<void(long)>& waited = nullptr)
    {
        for (long i = 0; i < count; i++) {
            if (done && done()) return true;
            step_();
            if (waited) waited(i + 1);
        }
        return done && done();
    }

    bool Fail(const std::string& what, NTSTATUS status)
    {
        char text[32] = "";
        if (status != 0) snprintf(text, sizeof(text), " (%#x)", static_cast<unsigned>(status));
        outcome_.Fail(what + text);
        return false;
    }

    bool Report(unsigned mode)
    {
        for (PingSide* s : {&a_, &b_}) {
            const NTSTATUS status = Ioctl(*s, KRPING_IOCTL_STATS, nullptr, 0, &s->stats, sizeof(s->stats));
            if (status != STATUS_SUCCESS) return Fail(s->host->label + ": statistics", status);
        }
        const krping_stats& a = a_.stats;
        const krping_stats& b = b_.stats;
        const krping_stats da = Delta(a, a_.before), db = Delta(b, b_.before);
        printf("  connections: A %ld started, %ld established, %ld disconnect(s); B %ld accepted, %ld established\n",
               (long)da.started, (long)da.established, (long)da.disconnects, (long)db.started, (long)db.established);
        printf("  B: %lld RDMA READ(s) %lld bytes, %lld RDMA WRITE(s) %lld bytes\n", (long long)db.reads,
               (long long)db.read_bytes, (long long)db.writes, (long long)db.write_bytes);
        printf("  SENDs: A %lld (%lld bytes), B %lld (%lld bytes); "
               "receives: A %lld (%lld bytes), B %lld (%lld bytes)\n",
               (long long)da.sends, (long long)da.send_bytes, (long long)db.sends, (long long)db.send_bytes,
               (long long)da.recvs, (long long)da.recv_bytes, (long long)db.recvs, (long long)db.recv_bytes);
        printf("  errors: A %ld, B %ld\n", (long)da.errors, (long)db.errors);
        // A connection takes the first free buffer pair and gives it back when it ends, so
        // connections that did not overlap used the same few pairs: a buffer holds either
        // the peer's bytes (it served, the last connection's) or still its own (it never
        // served); anything else is damage.
        const uint32_t n = options_.size;
        unsigned read_peer = 0, write_peer = 0, damaged = 0;
        for (unsigned i = 0; i < options_.clients; i++) {
            bool r = false, w = false;
            for (unsigned j = 0; j < options_.clients; j++) {
                r |= std::memcmp(b_.reads[i], a_.reads[j], n) == 0;
                w |= std::memcmp(a_.writes[i], b_.writes[j], n) == 0;
            }
            read_peer += r;
            write_peer += w;
            damaged += !r && !Holds(b_.reads[i], 0x80 + 7 * i, false);
            damaged += !w && !Holds(a_.writes[i], 0x10 + 7 * i, true);
        }
        printf("  buffers: %u of B's %u read buffer(s) hold A's data, %u of A's %u write buffer(s) hold B's, the "
               "others their own (a connection takes the first free pair and gives it back at its end, so "
               "connections that did not overlap shared pairs); %u damaged\n",
               read_peer, options_.clients, write_peer, options_.clients, damaged);
        if (da.recvs < db.sends)
            printf("  (a client ends its connection at its first completion, as the test's client does: B's "
                   "READ and WRITE done messages that reach A after that are not received)\n");
        const LONG64 c = options_.clients;
        // The failure's line names the first call the endpoints saw refused, which the
        // counts alone do not show.
        const std::string cause = Cause();
        const std::string prefix = "mode " + std::to_string(mode) + ": ";
        const std::string suffix = cause.empty() ? std::string() : " (" + cause + ")";
        bool ok = true;
        if (da.established != c || db.established != c)
            ok = Fail(prefix + std::to_string(da.established) + " of " + std::to_string(c) +
                          " connection(s) established" + suffix,
                      0);
        if (db.reads != c || db.read_bytes != c * n || db.writes != c || db.write_bytes != c * n)
            ok = Fail(prefix + "B did not READ and WRITE once per connection" + suffix, 0);
        if (da.errors != 0 || db.errors != 0) ok = Fail(prefix + "connection errors" + suffix, 0);
        if (read_peer == 0) ok = Fail(prefix + "no read buffer of B's holds A's data" + suffix, 0);
        if (write_peer == 0) ok = Fail(prefix + "no write buffer of A's holds B's data" + suffix, 0);
        if (damaged != 0) ok = Fail(prefix + "a buffer holds neither the peer's data nor its own" + suffix, 0);
        return ok;
    }

    // The earliest failed call either side's endpoints traced this mode ("host-a:
    // krping_fastreg_mr: ib_post_send error -22"); empty when none did.
    std::string Cause() const
    {
        std::string first;
        g7::Ticks when = 0;
        for (const PingSide* s : {&a_, &b_}) {
            for (const auto& r : g7::TraceRecords(*s->host->machine)) {
                if (r.level > TRACE_LEVEL_ERROR) continue;
                const size_t routine = r.text.find(":krping");
                const size_t dash = r.text.find("] - ");
                if (routine == std::string::npos || dash == std::string::npos || dash < routine) continue;
                std::string said = r.text.substr(dash + 4);
                while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
                if (said.find("error") == std::string::npos && said.find("failed") == std::string::npos &&
                    said.find("timedout") == std::string::npos && said.find("exceeds") == std::string::npos)
                    continue;
                if (!first.empty() && r.time >= when) break;
                first = s->host->label + ": " + r.text.substr(routine + 1, dash - routine - 1) + ": " + said;
                when = r.time;
                break;
            }
        }
        return first;
    }

    // Whether the buffer still holds the bytes it was filled with.
    bool Holds(const UCHAR* b, unsigned seed, bool write_pattern) const
    {
        for (uint32_t j = 0; j < options_.size; j++) {
            const UCHAR want = write_pattern ? static_cast<UCHAR>((static_cast<UCHAR>(seed) ^ 0x55) + 3 * j)
                                             : static_cast<UCHAR>(seed + j);
            if (b[j] != want) return false;
        }
        return true;
    }

    static krping_stats Delta(const krping_stats& now, const krping_stats& before)
    {
        krping_stats d{};
        d.send_bytes = now.send_bytes - before.send_bytes;
        d.sends = now.sends - before.sends;
        d.recv_bytes = now.recv_bytes - before.recv_bytes;
        d.recvs = now.recvs - before.recvs;
        d.write_bytes = now.write_bytes - before.write_bytes;
        d.writes = now.writes - before.writes;
        d.read_bytes = now.read_bytes - before.read_bytes;
        d.reads = now.reads - before.reads;
        d.started = now.started - before.started;
        d.established = now.established - before.established;
        d.disconnects = now.disconnects - before.disconnects;
        d.errors = now.errors - before.errors;
        return d;
    }

    PingEnd client_, server_;
    const std::function<void()>& step_;
    const char* ip_b_;
    const PingOptions& options_;
    Outcome& outcome_;
    PingSide a_, b_;
};

}  // namespace

bool RunPingTest(const PingEnd& client, const PingEnd& server, const char* server_ip,
                 const std::function<void()>& step, const PingOptions& options, Outcome& outcome)
{
    PingRun run(client, server, server_ip, step, options, outcome);
    bool ok = true;
    for (unsigned mode : options.modes) {
        if (Interrupted()) break;
        ok = run.Mode(mode) && ok;
    }
    return ok;
}

bool RunPingTest(g7::BackToBack& pair, const char* /*ip_a*/, const char* ip_b, const PingOptions& options,
                 Outcome& outcome)
{
    // One millisecond of both machines' time, the wire moved. The run's thread stays in
    // A's scope while it moves the wire: outside a machine, the shared clock could jump
    // to the next deadline of some waiting thread (a client's second-long sleep) while
    // frames still wait on the wire.
    const std::function<void()> step = [&pair] {
        g7::MachineScope scope(*pair.a().machine);
        while (pair.Pump()) {
        }
        pair.a().machine->Advance(g7::Milliseconds(1));
        while (pair.Pump()) {
        }
    };
    const PingEnd a{pair.a().label, pair.a().machine.get(), pair.a().adapter};
    const PingEnd b{pair.b().label, pair.b().machine.get(), pair.b().adapter};
    return RunPingTest(a, b, ip_b, step, options, outcome);
}

}  // namespace g7sim
