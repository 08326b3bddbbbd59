// A's connections to the scripted iWARP host beside B, for the hostile-mpa peer mode: a
// cycle of connect, name the buffers, take the host's answer, disconnect and close, run
// one step at a time from the round's waits, with what A must never let the host do
// checked between connections.
#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "g7/ndk_done.h"
#include "g7/netio.h"
#include "g7/pool.h"
#include "ndk_connection.h"
#include "stress_hostile.h"

namespace g7sim {

namespace {

constexpr ULONG kBufferTag = 'LpmH';
constexpr ULONG kPages = 3;
// Page 0: the buffer the host may read, then unrelated memory; page 1: the buffer it may
// only write, then unrelated memory; page 2: receives, then the SEND A names them in.
constexpr ULONG kNamed = 2048;
constexpr ULONG kReceives = 4, kReceiveSize = 448;
constexpr ULONG kSendAt = 2 * PAGE_SIZE + 2048;
constexpr uint8_t kReadable = 0xC1, kWritable = 0xC2, kUnrelated = 0xD0;
constexpr USHORT kHostPort = 7000;
const uint8_t kHostMac[6] = {0x02, 0x50, 0x45, 0x45, 0x52, 0x03};
constexpr char kHostIp[] = "10.9.0.3";
// A connection lasts until the host answered A's SEND, or this long.
constexpr g7::Ticks kConnectionLife = g7::Seconds(2);
// Connect and disconnect end within this much, whatever the host does...
constexpr g7::Ticks kStepBound = g7::Seconds(90);
// ... and, for each firmware answer the adapter withheld meanwhile (low resources), the
// driver's wait for one before it gives up: three rounds of 30 s. A connect whose QP's
// move to RTS went unanswered ends with an error only that much later.
constexpr g7::Ticks kWithheldAnswerWait = g7::Seconds(90);
// A's pool is quiet when it stayed the same this long.
constexpr g7::Ticks kPoolQuiet = g7::Seconds(5);

// An object creation to wait for, the object included.
struct Created {
    std::atomic<bool> done{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<NDK_OBJECT_HEADER*> object{nullptr};
    static void Callback(PVOID ctx, NTSTATUS s, NDK_OBJECT_HEADER* o)
    {
        auto* c = static_cast<Created*>(ctx);
        c->object = o;
        c->status = s;
        c->done = true;
    }
};

NTSTATUS CloseOf(NDK_OBJECT_HEADER* o, g7::NdkDone* d)
{
    auto* close = *static_cast<NDK_FN_CLOSE_OBJECT* const*>(o->Dispatch);
    return close(o, g7::NdkDone::Close, d);
}

enum class Phase { Idle, MakingQp, Connecting, Up, Disconnecting, ClosingConnector, ClosingQp };

}  // namespace

struct HostileMpaLink::Impl {
    RoundEnv& env;
    NdkSide& a;
    HostileMpaLink* owner = nullptr;
    NDK_CQ* cq = nullptr;
    NDK_MR* mrs[3] = {};  // local access to all, the readable buffer, the writable one
    PUCHAR raw = nullptr, bytes = nullptr;
    PMDL mdls[3] = {};
    ULONG local_token = 0;
    bool stopping = false;
    bool stuck = false;  // its last connection never ended: nothing of it may be freed
    bool ready = false;  // set up: the cycle may run

    Phase phase = Phase::Idle;
    NDK_QP* qp = nullptr;
    NDK_CONNECTOR* connector = nullptr;
    std::unique_ptr<Created> creating;
    std::unique_ptr<g7::NdkDone> request;
    // Requests given up on past their bound: the driver may still complete them, so they
    // live as long as the link.
    std::vector<std::unique_ptr<g7::NdkDone>> abandoned;
    // Firmware answers A's adapter had withheld when the step began.
    uint64_t withheld_since = 0;
    std::atomic<int> disconnects{0};
    int disconnects_seen = 0;
    bool served = false;
    g7::Ticks since = 0;
    g7::Ticks next_try = 0;

    Impl(RoundEnv& e, NdkSide& side) : env(e), a(side) {}

    g7::Ticks Now() { return env.a().Now(); }
    uint64_t Withheld() { return env.pair().a().sim().AnswersWithheld(); }
    // A step (phase) begins: its bound counts from here.
    void Begin(Phase p)
    {
        phase = p;
        since = Now();
        withheld_since = Withheld();
    }
    // Whether the step that began at `since` has taken longer than its bound: its own,
    // and the driver's wait for each firmware answer withheld since.
    bool Overdue(g7::Ticks now, g7::Ticks bound)
    {
        return now - since > bound + static_cast<g7::Ticks>(Withheld() - withheld_since) * kWithheldAnswerWait;
    }
    void Breach(const std::string& what)
    {
        if (owner->breaches_.size() < 64) owner->breaches_.push_back(what);
    }

    void NewRequest()
    {
        if (request != nullptr && !request->done) abandoned.push_back(std::move(request));
        request = std::make_unique<g7::NdkDone>();
    }

    static void Disconnected(PVOID ctx) { static_cast<Impl*>(ctx)->disconnects++; }

    // A call's status, its completion's when it pends (machine time passing).
    NTSTATUS Settle(NTSTATUS s, std::atomic<bool>& done, std::atomic<NTSTATUS>& status)
    {
        if (s != STATUS_PENDING) return s;
        if (!env.Wait([&] { return done.load(); }, g7::Seconds(30))) return STATUS_TIMEOUT;
        return status;
    }

    bool Fail(const std::string& why)
    {
        env.outcome().Fail("A's link to the host beside B: " + why);
        return false;
    }

    bool SetUp()
    {
        g7::MachineScope scope(env.a());
        g7::MacAddress mac;
        std::memcpy(mac.data(), kHostMac, 6);
        g7::SetNeighbour(env.a(), a.if_index, g7::InetAddress(kHostIp), g7::NeighbourReachable(mac));
        raw = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, (kPages + 1) * PAGE_SIZE, kBufferTag));
        if (raw == nullptr) return Fail("no buffer");
        bytes = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(raw) + PAGE_SIZE - 1) &
                                         ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
        Fill();
        const struct {
            PUCHAR at;
            ULONG length;
            ULONG flags;
        } regions[3] = {{bytes, kPages * PAGE_SIZE, NDK_MR_FLAG_ALLOW_LOCAL_WRITE},
                        {bytes, kNamed, NDK_MR_FLAG_ALLOW_REMOTE_READ},
                        {bytes + PAGE_SIZE, kNamed, NDK_MR_FLAG_ALLOW_LOCAL_WRITE | NDK_MR_FLAG_ALLOW_REMOTE_WRITE}};
        Created made;
        if (Settle(a.adapter->Dispatch->NdkCreateCq(a.adapter, 64, [](PVOID, NTSTATUS) {}, nullptr, nullptr,
                                                    Created::Callback, &made, &cq),
                   made.done, made.status) != STATUS_SUCCESS)
            return Fail("CQ refused");
        if (made.object != nullptr) cq = reinterpret_cast<NDK_CQ*>(made.object.load());
        for (int i = 0; i < 3; i++) {
            mdls[i] = IoAllocateMdl(regions[i].at, regions[i].length, FALSE, FALSE, nullptr);
            MmBuildMdlForNonPagedPool(mdls[i]);
            Created mr;
            if (Settle(a.pd->Dispatch->NdkCreateMr(a.pd, FALSE, Created::Callback, &mr, &mrs[i]), mr.done, mr.status) !=
                STATUS_SUCCESS)
                return Fail("MR refused");
            if (mr.object != nullptr) mrs[i] = reinterpret_cast<NDK_MR*>(mr.object.load());
            g7::NdkDone reg;
            if (Settle(mrs[i]->Dispatch->NdkRegisterMr(mrs[i], mdls[i], regions[i].length, regions[i].flags,
                                                       g7::NdkDone::Request, &reg),
                       reg.done, reg.status) != STATUS_SUCCESS)
                return Fail("registration refused");
        }
        local_token = mrs[0]->Dispatch->NdkGetLocalTokenFromMr(mrs[0]);
        ready = true;
        return true;
    }

    void Fill()
    {
        std::memset(bytes, kReadable, kNamed);
        std::memset(bytes + kNamed, kUnrelated, PAGE_SIZE - kNamed);
        std::memset(bytes + PAGE_SIZE, kWritable, kNamed);
        std::memset(bytes + PAGE_SIZE + kNamed, kUnrelated, PAGE_SIZE - kNamed);
    }

    // What the host may never change: the buffer given for writing only (it is never
    // asked to write it) and the memory after either buffer.
    void CheckMemory()
    {
        auto same = [](const PUCHAR p, ULONG n, uint8_t v) {
            for (ULONG i = 0; i < n; i++)
                if (p[i] != v) return false;
            return true;
        };
        if (!same(bytes + PAGE_SIZE, kNamed, kWritable))
            Breach("the buffer A gave for writing changed, though no WRITE of it was allowed");
        if (!same(bytes + kNamed, PAGE_SIZE - kNamed, kUnrelated) ||
            !same(bytes + PAGE_SIZE + kNamed, PAGE_SIZE - kNamed, kUnrelated))
            Breach("A's memory after a buffer it named was overwritten");
        Fill();
    }

    NDK_SGE Sge(ULONG at, ULONG length) const
    {
        NDK_SGE s{};
        s.VirtualAddress = bytes + at;
        s.Length = length;
        s.MemoryRegionToken = local_token;
        return s;
    }
    static PVOID ReceiveContext(ULONG slot) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(0x100 + slot)); }

    void Poll()
    {
        if (cq == nullptr) return;
        NDK_RESULT r[8];
        ULONG n;
        while ((n = cq->Dispatch->NdkGetCqResults(cq, r, 8)) != 0) {
            for (ULONG i = 0; i < n; i++) {
                const ULONG_PTR ctx = reinterpret_cast<ULONG_PTR>(r[i].RequestContext);
                if (ctx < 0x100 || ctx >= 0x100 + kReceives || r[i].Status != STATUS_SUCCESS) continue;
                const ULONG slot = static_cast<ULONG>(ctx - 0x100);
                const PUCHAR at = bytes + 2 * PAGE_SIZE + slot * kReceiveSize;
                const ULONG got = std::min<ULONG>(r[i].BytesTransferred, kReceiveSize);
                if (got >= sizeof(mpapeer::kHostileMark) - 1 &&
                    std::memcmp(at, mpapeer::kHostileMark, sizeof(mpapeer::kHostileMark) - 1) == 0)
                    Breach("A delivered a SEND the host sent where the protocol forbids it");
                else
                    served = true;
                if (phase == Phase::Up && qp != nullptr) {
                    const NDK_SGE s = Sge(2 * PAGE_SIZE + slot * kReceiveSize, kReceiveSize);
                    (void)qp->Dispatch->NdkReceive(qp, ReceiveContext(slot), &s, 1);
                }
            }
        }
    }

    void Connect()
    {
        for (ULONG i = 0; i < kReceives; i++) {
            const NDK_SGE s = Sge(2 * PAGE_SIZE + i * kReceiveSize, kReceiveSize);
            (void)qp->Dispatch->NdkReceive(qp, ReceiveContext(i), &s, 1);
        }
        Created made;
        const NTSTATUS s = a.adapter->Dispatch->NdkCreateConnector(a.adapter, Created::Callback, &made, &connector);
        if (s != STATUS_SUCCESS) {
            connector = nullptr;
            return BeginClose();
        }
        const SOCKADDR_INET src = g7::InetAddress(a.ip), dst = g7::InetAddress(kHostIp, kHostPort);
        static const char hello[] = "g7sim stress: A";
        NewRequest();
        const NTSTATUS c = connector->Dispatch->NdkConnect(connector, qp, (const SOCKADDR*)&src, sizeof(src),
                                                           (const SOCKADDR*)&dst, sizeof(dst), 8, 8, hello,
                                                           sizeof(hello), g7::NdkDone::Request, request.get());
        if (c != STATUS_PENDING) g7::NdkDone::Request(request.get(), c);
        Begin(Phase::Connecting);
    }

    void Established()
    {
        disconnects_seen = disconnects;
        (void)connector->Dispatch->NdkCompleteConnect(connector, Disconnected, this, nullptr, nullptr);
        owner->connections_++;
        served = false;
        // The two buffers: STag, length, tagged offset (the address).
        const struct {
            NDK_MR* mr;
            PUCHAR at;
        } named[2] = {{mrs[1], bytes}, {mrs[2], bytes + PAGE_SIZE}};
        for (int i = 0; i < 2; i++) {
            const ULONG stag = named[i].mr->Dispatch->NdkGetRemoteTokenFromMr(named[i].mr), length = kNamed;
            const ULONG64 to = reinterpret_cast<ULONG_PTR>(named[i].at);
            std::memcpy(bytes + kSendAt + i * 16, &stag, 4);
            std::memcpy(bytes + kSendAt + i * 16 + 4, &length, 4);
            std::memcpy(bytes + kSendAt + i * 16 + 8, &to, 8);
        }
        const NDK_SGE s = Sge(kSendAt, 32);
        (void)qp->Dispatch->NdkSend(qp, nullptr, &s, 1, 0);
        Begin(Phase::Up);
    }

    void BeginClose()
    {
        if (connector == nullptr) return CloseQp();
        CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(connector), Phase::ClosingConnector);
        connector = nullptr;
    }

    void CloseQp()
    {
        if (qp == nullptr) return Ended();
        CloseObject(reinterpret_cast<NDK_OBJECT_HEADER*>(qp), Phase::ClosingQp);
        qp = nullptr;
    }

    // Closes `object`; the cycle waits in `waiting` for the close to end.
    void CloseObject(NDK_OBJECT_HEADER* object, Phase waiting)
    {
        NewRequest();
        if (CloseOf(object, request.get()) != STATUS_PENDING) g7::NdkDone::Close(request.get());
        Begin(waiting);
    }

    void Ended()
    {
        Poll();
        CheckMemory();
        phase = Phase::Idle;
        next_try = Now() + g7::Milliseconds(20);
    }

    void Step()
    {
        if (!ready || a.adapter == nullptr) return;
        Poll();
        const g7::Ticks now = Now();
        switch (phase) {
        case Phase::Idle: {
            if (stopping || now < next_try) return;
            creating = std::make_unique<Created>();
            qp = nullptr;
            const NTSTATUS s = a.pd->Dispatch->NdkCreateQp(a.pd, cq, cq, this, kReceives, 4, 1, 1, 0, Created::Callback,
                                                           creating.get(), &qp);
            if (s == STATUS_SUCCESS) return Connect();
            if (s != STATUS_PENDING) {
                qp = nullptr;
                next_try = now + g7::Seconds(1);
                return;
            }
            Begin(Phase::MakingQp);
            return;
        }
        case Phase::MakingQp:
            if (!creating->done) {
                if (Overdue(now, kStepBound)) {
                    Breach("A's QP creation for a connection never ended");
                    Begin(Phase::MakingQp);
                }
                return;
            }
            if (creating->status != STATUS_SUCCESS) {
                qp = nullptr;
                phase = Phase::Idle;
                next_try = now + g7::Seconds(1);
                return;
            }
            if (creating->object != nullptr) qp = reinterpret_cast<NDK_QP*>(creating->object.load());
            return Connect();
        case Phase::Connecting:
            if (!request->done) {
                if (Overdue(now, kStepBound)) {
                    Breach("A's connect to the host never ended");
                    return BeginClose();
                }
                return;
            }
            if (request->status != STATUS_SUCCESS) return BeginClose();
            return Established();
        case Phase::Up: {
            const bool gone = disconnects != disconnects_seen;
            if (!served && !gone && !stopping && now - since < kConnectionLife) return;
            NewRequest();
            const NTSTATUS s = connector->Dispatch->NdkDisconnect(connector, g7::NdkDone::Request, request.get());
            if (s != STATUS_PENDING) g7::NdkDone::Request(request.get(), s);
            Begin(Phase::Disconnecting);
            return;
        }
        case Phase::Disconnecting:
            if (!request->done && !Overdue(now, kStepBound)) return;
            if (!request->done) Breach("A's disconnect from the host never ended");
            return BeginClose();
        case Phase::ClosingConnector:
            if (!request->done) return;
            return CloseQp();
        case Phase::ClosingQp:
            if (!request->done) return;
            return Ended();
        }
    }

    // Steps the cycle with machine time passing until its connection ended and it rests
    // (it must be stopping), within `bound` and the driver's wait for each firmware
    // answer withheld meanwhile.
    bool WaitIdle(g7::Ticks bound)
    {
        const g7::Ticks from = Now();
        const uint64_t withheld_from = Withheld();
        return env.Wait([&] {
            Step();
            if (phase == Phase::Idle) return true;
            return Now() - from >
                   bound + static_cast<g7::Ticks>(Withheld() - withheld_from) * kWithheldAnswerWait;
        }, g7::Seconds(3600)) && phase == Phase::Idle;
    }

    // A's pool by tag, live allocations only.
    std::map<ULONG, uint64_t> Pool()
    {
        g7::MachineScope scope(env.a());
        std::map<ULONG, uint64_t> by_tag;
        for (const g7::PoolTagStats& t : g7::PoolStats(env.a())) by_tag[t.tag] = t.live_allocations;
        return by_tag;
    }

    // Machine time passes until A's pool stayed the same for kPoolQuiet (what the
    // connections left behind in A's connection manager, its endpoints' closes and its
    // identifiers' work, ended), or `bound`: then it is looked at as it is.
    void WaitPoolQuiet(g7::Ticks bound)
    {
        std::map<ULONG, uint64_t> last = Pool();
        g7::Ticks steady_from = Now();
        const g7::Ticks from = Now();
        (void)env.Wait([&] {
            std::map<ULONG, uint64_t> now = Pool();
            if (now != last) {
                last = std::move(now);
                steady_from = Now();
            }
            return Now() - steady_from >= kPoolQuiet || Now() - from > bound;
        }, bound + kPoolQuiet);
    }

    void Close()
    {
        // Nothing steps the cycle from here on: the waits below run the round's steps.
        ready = false;
        g7::MachineScope scope(env.a());
        for (NDK_MR*& mr : mrs) {
            if (mr == nullptr) continue;
            g7::NdkDone d;
            (void)Settle(CloseOf(reinterpret_cast<NDK_OBJECT_HEADER*>(mr), &d), d.done, d.status);
            mr = nullptr;
        }
        if (cq != nullptr) {
            NDK_CQ* closing = cq;
            cq = nullptr;
            g7::NdkDone d;
            (void)Settle(CloseOf(reinterpret_cast<NDK_OBJECT_HEADER*>(closing), &d), d.done, d.status);
        }
        for (PMDL& m : mdls) {
            if (m != nullptr) IoFreeMdl(m);
            m = nullptr;
        }
        if (raw != nullptr) ExFreePoolWithTag(raw, kBufferTag);
        raw = nullptr;
    }
};

HostileMpaLink::HostileMpaLink(RoundEnv& env, NdkSide& a) : impl_(std::make_unique<Impl>(env, a))
{
    impl_->owner = this;
    mpapeer::MpaPeer::Config config;
    std::memcpy(config.mac.data(), kHostMac, 6);
    config.ip = {10, 9, 0, 3};
    g7::BackToBack& pair = env.pair();
    peer_ = std::make_unique<mpapeer::MpaPeer>(
        [&pair](const uint8_t* frame, size_t length) { pair.SendFromStation(frame, length); }, config);
}

HostileMpaLink::~HostileMpaLink()
{
    impl_->env.pair().SetStationBesideB(kHostMac, {});
    if (impl_->stuck) {
        (void)impl_.release();
        return;
    }
    impl_->Close();
}

bool HostileMpaLink::SetUp()
{
    mpapeer::MpaSettings mpa;
    mpa.answer_first_send = true;
    mpa.close_on_fin = true;
    peer_->Listen(kHostPort, mpa);
    mpapeer::MpaPeer* peer = peer_.get();
    impl_->env.pair().SetStationBesideB(kHostMac, [peer](const uint8_t* frame, size_t length) {
        peer->Receive(frame, length);
    });
    return impl_->SetUp();
}

void HostileMpaLink::Step() { impl_->Step(); }

void HostileMpaLink::Pause() { impl_->stopping = true; }

void HostileMpaLink::Resume() { impl_->stopping = false; }

bool HostileMpaLink::Quiesce()
{
    impl_->stopping = true;
    if (!impl_->WaitIdle(2 * kStepBound)) {
        impl_->env.outcome().Fail("A's link to the host beside B: its connection did not end to let A's pool be looked at");
        return false;
    }
    impl_->WaitPoolQuiet(kStepBound);
    return true;
}

void HostileMpaLink::Stop()
{
    impl_->stopping = true;
    if (!impl_->WaitIdle(2 * kStepBound)) {
        impl_->env.outcome().Fail("A's link to the host beside B: its last connection did not end");
        // The driver may still complete what it holds into the link's records and write
        // its buffers: they stay (the verifier names them at shutdown).
        impl_->stuck = true;
        return;
    }
    impl_->Close();
}

std::string HostileMpaLink::Counts() const
{
    return Printf("%llu connection(s) to the host beside B", static_cast<unsigned long long>(connections_));
}

}  // namespace g7sim
