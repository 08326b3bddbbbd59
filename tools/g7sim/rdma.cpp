// The rdma scenario: two G9 machines back to back with NDK on. A kernel NDK consumer on
// B listens, one on A connects through the adapters' offloaded TCP (MPA, then DDP and
// RDMAP on the wire); they exchange a SEND, an RDMA WRITE and an RDMA READ, each
// checked byte for byte, then end the connection from A and, on a second connection,
// from B. On a third, A's NDK is switched off: A's consumer, told by the system's NDK
// side, closes everything, B's hears of the end, and both machines then stop. The run prints what each step did and fails on a refused call, a completion
// that does not come or carries an error, a buffer without the peer's bytes, a
// disconnect heard the wrong number of times, or anything left behind.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "back_to_back_run.h"
#include "g7/back_to_back.h"
#include "g7/ndis_oid.h"
#include "g7/netio.h"
#include "ndk/ndk.h"
#include "nic/adapter.h"
#include "ndk_connection.h"
#include "rdma_ndk.h"
#include "rdma_ping.h"
#include "scenarios.h"

namespace g7sim {

namespace {

class RdmaRun : public NdkPair {
public:
    using NdkPair::NdkPair;

    bool Run(const PingOptions& ping)
    {
        if (!OpenBoth()) return false;
        // The kernel ping test first, through each machine's NetworkDirect device.
        if (!ping.modes.empty()) (void)RunPingTest(pair_, a_.ip, b_.ip, ping, outcome_);
        if (!GoOn()) return false;
        printf("NDK consumers open on both machines (A %s, B %s)\n", a_.ip, b_.ip);
        NDK_LISTENER* ln = nullptr;
        if (!Listen(&ln)) {
            if (ln != nullptr) CloseObject(b_, (NDK_OBJECT_HEADER*)ln, "B: close listener");
            return false;
        }
        printf("B listens on %s:445 (5445 on the wire)\n", b_.ip);

        bool ok = true;
        for (int way = 0; way < 2 && ok && GoOn(); way++) ok = Connection(way);
        if (ok && GoOn()) ok = DisabledMidConnection(ln);
        ok = CloseObject(b_, (NDK_OBJECT_HEADER*)ln, "B: close listener") && ok;
        return ok;
    }

    // NDK disabled on A (OID_NDK_SET_STATE off) while a connection is up: A's consumer
    // hears it from the system's NDK side and closes everything it holds; B's is told
    // of the connection's end once.
    static void Disabled(PVOID Context, NET_IFINDEX IfIndex)
    {
        auto* self = static_cast<RdmaRun*>(Context);
        if (IfIndex == self->a_.if_index) self->a_disabled_++;
    }
    bool DisabledMidConnection(NDK_LISTENER* ln)
    {
        (void)ln;
        NDK_CONNECTOR* active = nullptr;
        NDK_CONNECTOR* passive = nullptr;
        if (!Connect(&active, &passive)) return false;
        {
            g7::MachineScope scope(*a_.host->machine);
            g7::NdkRegisterDisabledHandler(Disabled, this);
            std::vector<uint8_t> off{0};
            const g7::NdisOidResult r = g7::NdisOidRequest(a_.host->adapter, NdisRequestSetInformation,
                                                           OID_NDK_SET_STATE, &off);
            if (r.status != NDIS_STATUS_SUCCESS && r.status != NDIS_STATUS_PENDING) {
                g7::NdkUnregisterDisabledHandler(Disabled, this);
                return Check(r.status, "A: set NDK off");
            }
        }
        const int b_before = b_.calls.disconnects;
        const bool told = Wait([&] { return a_disabled_.load() != 0; });
        {
            g7::MachineScope scope(*a_.host->machine);
            g7::NdkUnregisterDisabledHandler(Disabled, this);
        }
        if (!told) {
            outcome_.Fail("A's consumer was not told NDK was disabled");
            return false;
        }
        // What a consumer does then: every object it holds on the interface goes.
        bool ok = CloseObject(a_, (NDK_OBJECT_HEADER*)active, "A: close connector (NDK off)");
        for (NDK_OBJECT_HEADER** o : {(NDK_OBJECT_HEADER**)&a_.mr, (NDK_OBJECT_HEADER**)&a_.qp,
                                      (NDK_OBJECT_HEADER**)&a_.cq, (NDK_OBJECT_HEADER**)&a_.pd}) {
            ok = CloseObject(a_, *o, "A: close (NDK off)") && ok;
            *o = nullptr;
        }
        {
            g7::MachineScope scope(*a_.host->machine);
            ok = Check(g7::NdkCloseAdapterForClient(nullptr, a_.adapter), "A: close NDK adapter (NDK off)") && ok;
            a_.adapter = nullptr;
        }
        const bool heard = Wait([&] { return b_.calls.disconnects.load() == b_before + 1; });
        printf("NDK disabled on A mid-connection: A's consumer told, closed everything; B's consumer told of the end %s\n",
               heard ? "once" : "never");
        if (!heard) outcome_.Fail("B was not told the connection ended when A's NDK went off");
        ok = CloseObject(b_, (NDK_OBJECT_HEADER*)passive, "B: close connector") && ok;
        return ok && heard;
    }

    int sends = 0, receives = 0, writes = 0, reads = 0;
    ULONG64 send_bytes = 0, receive_bytes = 0, write_bytes = 0, read_bytes = 0;

private:
    // Waits for one result on the side's CQ; false (the run failed) when none comes or
    // it carries an error.
    bool Result(NdkSide& s, const char* what, ULONG* bytes = nullptr)
    {
        NDK_RESULT r{};
        bool got = Wait([&] {
            g7::MachineScope scope(*s.host->machine);
            return s.cq->Dispatch->NdkGetCqResults(s.cq, &r, 1) == 1;
        });
        if (!got) {
            outcome_.Fail(s.host->label + ": no completion of the " + what);
            return false;
        }
        if (bytes != nullptr) *bytes = r.BytesTransferred;
        return Check(r.Status, s.host->label + ": the " + what);
    }

    bool Exchange()
    {
        for (int i = 0; i < 64; i++) a_.bytes[i] = static_cast<UCHAR>(0x40 + i);
        NDK_SGE recv = b_.Sge(0, 256), send = a_.Sge(0, 64);
        {
            g7::MachineScope scope(*b_.host->machine);
            if (!Check(b_.qp->Dispatch->NdkReceive(b_.qp, nullptr, &recv, 1), "B: post a receive")) return false;
        }
        {
            g7::MachineScope scope(*a_.host->machine);
            if (!Check(a_.qp->Dispatch->NdkSend(a_.qp, nullptr, &send, 1, 0), "A: post a SEND")) return false;
        }
        ULONG got = 0;
        if (!Result(b_, "receive", &got) || !Result(a_, "SEND")) return false;
        sends++;
        send_bytes += 64;
        receives++;
        receive_bytes += got;
        const bool sent_ok = got == 64 && std::memcmp(b_.bytes, a_.bytes, 64) == 0;
        printf("  SEND 64 bytes: B received %u bytes, %s\n", got, sent_ok ? "B's buffer holds A's data" : "DIFFERENT");
        if (!sent_ok) outcome_.Fail("B's receive buffer does not hold A's SEND");

        const ULONG b_token = b_.mr->Dispatch->NdkGetRemoteTokenFromMr(b_.mr);
        for (int i = 0; i < 512; i++) a_.bytes[PAGE_SIZE + i] = static_cast<UCHAR>(i * 7);
        NDK_SGE w = a_.Sge(PAGE_SIZE, 512);
        {
            g7::MachineScope scope(*a_.host->machine);
            if (!Check(a_.qp->Dispatch->NdkWrite(a_.qp, nullptr, &w, 1,
                                                 reinterpret_cast<ULONG64>(b_.bytes + 2 * PAGE_SIZE), b_token, 0),
                       "A: post an RDMA WRITE"))
                return false;
        }
        if (!Result(a_, "RDMA WRITE")) return false;
        writes++;
        write_bytes += 512;
        const bool wrote_ok = std::memcmp(b_.bytes + 2 * PAGE_SIZE, a_.bytes + PAGE_SIZE, 512) == 0;
        printf("  RDMA WRITE 512 bytes (token %#x): %s\n", b_token, wrote_ok ? "B's buffer holds A's data" : "DIFFERENT");
        if (!wrote_ok) outcome_.Fail("B's buffer does not hold A's RDMA WRITE");

        for (int i = 0; i < 300; i++) b_.bytes[3 * PAGE_SIZE + i] = static_cast<UCHAR>(0xA0 ^ i);
        NDK_SGE r = a_.Sge(2 * PAGE_SIZE, 300);
        {
            g7::MachineScope scope(*a_.host->machine);
            if (!Check(a_.qp->Dispatch->NdkRead(a_.qp, nullptr, &r, 1, reinterpret_cast<ULONG64>(b_.bytes + 3 * PAGE_SIZE),
                                                b_token, 0),
                       "A: post an RDMA READ"))
                return false;
        }
        if (!Result(a_, "RDMA READ", &got)) return false;
        reads++;
        read_bytes += got;
        const bool read_ok = std::memcmp(a_.bytes + 2 * PAGE_SIZE, b_.bytes + 3 * PAGE_SIZE, 300) == 0;
        printf("  RDMA READ 300 bytes: %s\n", read_ok ? "A's buffer holds B's data" : "DIFFERENT");
        if (!read_ok) outcome_.Fail("A's buffer does not hold B's data after the RDMA READ");
        return sent_ok && wrote_ok && read_ok;
    }

    // One connection, ended from A (way 0) or B (way 1).
    bool Connection(int way)
    {
        NDK_CONNECTOR* active = nullptr;
        NDK_CONNECTOR* passive = nullptr;
        if (!Connect(&active, &passive)) return false;
        bool ok = Exchange();

        NdkSide& ender = way == 0 ? a_ : b_;
        NdkSide& other = way == 0 ? b_ : a_;
        NDK_CONNECTOR* mine = way == 0 ? active : passive;
        const int other_before = other.calls.disconnects, own_before = ender.calls.disconnects;
        NdkDone ended;
        ok = Pending(ender, [&] { return mine->Dispatch->NdkDisconnect(mine, NdkDone::Request, &ended); }, ended,
                     ender.host->label + ": disconnect") && ok;
        const bool heard = Wait([&] { return other.calls.disconnects.load() == other_before + 1; });
        printf("  %s disconnected: %s's consumer told %s, %s's own %s\n", ender.host->label.c_str(),
               other.host->label.c_str(), heard ? "once" : "never", ender.host->label.c_str(),
               ender.calls.disconnects == own_before ? "not told" : "TOLD");
        if (!heard) outcome_.Fail(other.host->label + " was not told of the disconnect");
        if (ender.calls.disconnects != own_before) outcome_.Fail("the disconnecting side was told of its own disconnect");
        ok = CloseObject(a_, (NDK_OBJECT_HEADER*)active, "A: close connector") && ok;
        ok = CloseObject(b_, (NDK_OBJECT_HEADER*)passive, "B: close connector") && ok;
        // A QP whose connection ended is in error: each side takes a fresh one.
        for (NdkSide* s : {&a_, &b_}) {
            ok = CloseObject(*s, (NDK_OBJECT_HEADER*)s->qp, "close QP") && ok;
            s->qp = nullptr;
            ok = NewQp(*s) && ok;
            g7::MachineScope scope(*s->host->machine);
            NDK_RESULT flushed[16];
            while (s->cq->Dispatch->NdkGetCqResults(s->cq, flushed, 16) != 0) {
            }
        }
        return ok && heard;
    }

    std::atomic<int> a_disabled_{0};
};

}  // namespace

Result RunRdma(const Options& options)
{
    std::string pcap;
    if (options.Has("--pcap")) pcap = options.Value("--pcap");
    PingOptions ping;
    std::string error;
    const std::string mode = options.Has("--mode") ? options.Value("--mode") : "both";
    if (mode == "none") {
        ping.modes.clear();
    } else if (mode == "1" || mode == "3") {
        ping.modes = {static_cast<unsigned>(std::stoul(mode))};
    } else if (mode != "both") {
        return UsageError("rdma", "--mode takes 1, 3, both or none, not '" + mode + "'");
    }
    if (ping.modes.empty() && (options.Has("--clients") || options.Has("--size")))
        return UsageError("rdma", std::string(options.Has("--clients") ? "--clients" : "--size") +
                                      " sets the ping test, which --mode none leaves out");
    // Mode 3 maps each buffer with one fast registration, whose page list the adapter
    // bounds; mode 1 registers the whole buffer as a user region.
    const bool fast_registration = std::find(ping.modes.begin(), ping.modes.end(), 3u) != ping.modes.end();
    int clients = static_cast<int>(ping.clients);
    uint64_t size = ping.size;
    if (!options.Int("--clients", 1, 16, &clients, &error)) return UsageError("rdma", error);
    // The bound told is the one of the modes that run.
    if (!options.Size("--size", 1, fast_registration ? kPingFastRegisterBytes : kPingRegionBytes, &size, &error)) {
        if (!fast_registration) return UsageError("rdma", error);
        return UsageError("rdma", Printf("--size takes 1 to %llu bytes when mode 3 runs (one fast registration maps "
                                         "at most %llu pages), not '%s'; --mode 1 takes up to %llu",
                                         static_cast<unsigned long long>(kPingFastRegisterBytes),
                                         static_cast<unsigned long long>(kPingFastRegisterBytes / PAGE_SIZE),
                                         options.Value("--size").c_str(),
                                         static_cast<unsigned long long>(kPingRegionBytes)));
    }
    ping.clients = static_cast<unsigned>(clients);
    ping.size = static_cast<uint32_t>(size);
    Outcome outcome("rdma");
    g7::BackToBackOptions pair_options;
    pair_options.chip = g7::ChipGeneration::G9;
    // NDK for the consumers, the NetworkDirect device for the ping test's processes.
    pair_options.keywords = {{"*NetworkDirect", 1}, {"UserModeNetworkDirect", 1}};
    return RunBackToBack(outcome, pair_options, pcap, "two G9 machines back to back, NDK on", [&](g7::BackToBack& pair) {
        RdmaRun run(pair, outcome);
        run.Run(ping);
        run.Close();
        printf("counts: %d connection(s); %d SEND(s) %llu bytes, %d receive(s) %llu bytes, %d RDMA WRITE(s) %llu "
               "bytes, %d RDMA READ(s) %llu bytes\n",
               run.connections, run.sends, static_cast<unsigned long long>(run.send_bytes), run.receives,
               static_cast<unsigned long long>(run.receive_bytes), run.writes,
               static_cast<unsigned long long>(run.write_bytes), run.reads,
               static_cast<unsigned long long>(run.read_bytes));
    });
}

}  // namespace g7sim
