// The uverbs scenario's run (see uverbs.cpp): a user process on each machine opens its
// adapter's NetworkDirect device through the test user library, B's listens and A's
// connects through the user RDMA CM, and each round A SENDs, WRITEs and READs through the
// mapped rings; each process then closes what it opened and must leave nothing behind.
// The stress run builds on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "back_to_back_run.h"
#include "g7/back_to_back.h"
#include "g7/netio.h"
#include "g7/pool.h"
#include "g7/process.h"
#include "g7/stress.h"
#include "g7/user_io.h"
#include "kernel/uverbs/user_rings.h"
#include "kernel/uverbs/user_verbs_lib.h"
#include "nic/adapter.h"
#include "rdma/mem.h"
#include "scenarios.h"

namespace g7sim::uverbs {

using uvlib::Body;
using uvlib::Get32;
using uvlib::UserEnd;
using uvlib::UserLib;
using uvlib::UserOp;
using uvlib::UserSendWr;
using uvlib::UserSge;
using uvlib::UserWc;
using uvlib::UserWcKind;

constexpr USHORT kPort = 7174;
constexpr ULONG kLocalWrite = 1, kRemoteWrite = 2, kRemoteRead = 4;
constexpr ULONG kEventAddrResolved = 0, kEventRouteResolved = 2, kEventConnectRequest = 4, kEventEstablished = 9,
                kEventDisconnected = 10;
constexpr char kHello[] = "g7sim uverbs: A asks";

// The pool tags of what only a process makes: the user verbs' files, contexts, objects
// and mappings, the user CM's ids and events (queued from the CM's threads, so counted
// whoever allocated them). The driver-wide tables the ids live in (their layers) and its
// caches (routes, endpoint records) stay with the driver and are not the process's.
constexpr const char* kProcessTags[] = {
    "1asp", "1asy", "2ucm", "3ucm", "4ucm", "5ucm", "6ucm", "Qiwp", "cmp1", "fil1", "fil2", "fil3", "fil4",
    "im01", "im02", "im03", "vc02", "vc03", "vc04", "vc05", "vc06", "vc07", "vc08", "vc09", "vc10", "vc11",
    "vc12", "vc13", "vc14", "vc15", "vc16", "vc17", "vc18", "vmm1", "vmm2", "vmn1", "vmn2", "vmn3", "vmn4",
    "vmn5", "vmn6"};
// The provider's QPs and CQs, which the machine's kernel consumers (NDK connections)
// make and free under the same tags while the process runs: of these the process's own
// are those its requests made.
constexpr const char* kProviderTags[] = {"qp23", "cq04"};

// Where B's buffers are, in B's accept.
struct Offer {
    ULONG64 target_addr;
    ULONG target_rkey;
    ULONG source_rkey;
    ULONG64 source_addr;
};
// What A's SEND carries.
struct Announce {
    ULONG64 addr;
    ULONG stag;
    ULONG round;
};

// The bytes of round `round` of a buffer (A's and B's differ by `seed`).
inline UCHAR Pattern(ULONG round, ULONG i, ULONG seed) { return (UCHAR)(seed + round * 131 + i * 7 + (i >> 8)); }

// One machine's process: its library, its connection end and registered buffers.
struct Side {
    std::string label;
    g7::BackToBackHost* host = nullptr;
    const char* ip = nullptr;
    NET_IFINDEX if_index = 0;
    std::unique_ptr<ndtest::App> app;
    std::unique_ptr<UserLib> lib;
    UserEnd end;
    UCHAR* msg = nullptr;  // the SEND's bytes (A) or the receive's (B)
    UserLib::Mr msg_mr;
    UCHAR* one = nullptr;  // A: written from; B: written into
    UserLib::Mr one_mr;
    UCHAR* two = nullptr;  // A: read into; B: read from
    UserLib::Mr two_mr;
    uint64_t operations = 0, bytes = 0;
    std::map<ULONG, uint64_t> pool_before;
    g7::Ticks opened = 0;  // machine time the process opened its device
};

class UverbsRun {
public:
    // How machine time passes while the run waits (the wire carried): the pair's by
    // default; a caller that moves more than the pair gives its own.
    using WaitFn = std::function<bool(const std::function<bool()>& done, g7::Ticks limit)>;

    UverbsRun(g7::BackToBack& pair, Outcome& outcome, ULONG size, int count, WaitFn wait = {})
        : pair_(pair), outcome_(outcome), size_(size), count_(count), wait_(std::move(wait))
    {
        a_.label = "A";
        a_.host = &pair.a();
        a_.ip = "10.9.0.1";
        b_.label = "B";
        b_.host = &pair.b();
        b_.ip = "10.9.0.2";
    }

    bool Run()
    {
        for (Side* s : {&a_, &b_})
            if (!Address(*s)) return false;
        for (Side* s : {&b_, &a_})
            if (!Open(*s)) return false;
        if (!GoOn() || !Connect()) return false;
        Progress progress("uverbs");
        bool ok = true;
        for (int round = 0; round < count_ && ok && !Interrupted(); round++) {
            ok = Round((ULONG)round);
            progress.Tick([&] { return Printf("round %d of %d", round + 1, count_); });
        }
        progress.End();
        if (ok && !Interrupted()) {
            for (Side* s : {&a_, &b_})
                printf("  %s: %llu operation(s), %llu byte(s), data verified\n", s->label.c_str(),
                       (unsigned long long)s->operations, (unsigned long long)s->bytes);
        }
        ok = Disconnect() && ok;
        return ok;
    }

    // Each process closes what it opened; nothing of it may stay.
    void Close()
    {
        for (Side* s : {&a_, &b_}) CloseHandles(*s);
        Settle();
        for (Side* s : {&a_, &b_}) CheckLeft(*s);
    }

protected:
    // The process closes every handle it holds (what a process's end closes).
    void CloseHandles(Side& s)
    {
        if (s.app == nullptr || s.lib == nullptr) return;
        g7::MachineScope scope(*s.host->machine);
        const NTSTATUS closed = s.app->CloseAll();
        if (closed != STATUS_SUCCESS) outcome_.Fail(s.label + ": a handle did not close");
        s.lib.reset();
        s.host->machine->Drain();
    }

    // What the closed process left behind: handles, views, pinned pages, the pool
    // allocations of its kinds; failures go to the outcome. The process goes.
    void CheckLeft(Side& s)
    {
        if (s.app == nullptr) return;
        g7::MachineScope scope(*s.host->machine);
        g7::UserProcess& p = s.app->process;
        const size_t handles = g7::UserHandleCount(p), views = p.ViewCount(), pinned = p.LockedCount();
        std::string grown;
        for (const char* name : kProcessTags) {
            const ULONG tag = RDMA_TAG(*(const char(*)[5])name);
            const uint64_t now = g7::PoolLiveCount(*s.host->machine, tag);
            const uint64_t before = s.pool_before.count(tag) ? s.pool_before[tag] : 0;
            if (now > before) grown += Printf(" %s:+%llu", name, (unsigned long long)(now - before));
        }
        // A QP or CQ whose teardown the adapter never answered stays with the driver until
        // the device ends: the adapter may still write its rings. Its create was the
        // process's request, so it counts as the process's: at most one such record for
        // each answer withheld since the process opened is kept, not left behind.
        uint64_t may_keep = g7::FirmwareAnswersWithheldSince(*s.host->machine, s.opened);
        std::string kept;
        for (const char* name : kProviderTags) {
            uint64_t own = g7::PoolLiveCountOf(*s.host->machine, RDMA_TAG(*(const char(*)[5])name), p);
            const uint64_t off = std::min(may_keep, own);
            may_keep -= off;
            own -= off;
            if (off != 0) kept += Printf(" %s:%llu", name, (unsigned long long)off);
            if (own != 0) grown += Printf(" %s:+%llu", name, (unsigned long long)own);
        }
        printf("  %s's process left %zu handle(s), %zu mapping(s), %zu pinned page(s), %s%s\n", s.label.c_str(), handles,
               views, pinned, grown.empty() ? "no pool allocation" : ("pool" + grown).c_str(),
               kept.empty() ? "" : ("; the driver keeps for teardowns the adapter did not answer" + kept).c_str());
        if (handles != 0 || views != 0 || pinned != 0 || !grown.empty())
            outcome_.Fail(s.label + "'s process left something behind");
        s.app.reset();
    }

    // Machine time passes on both machines (the wire carried) until `done` or `limit`.
    bool Wait(const std::function<bool()>& done, g7::Ticks limit = g7::Seconds(10))
    {
        return wait_ ? wait_(done, limit) : pair_.RunUntil(done, limit);
    }
    void Settle()
    {
        Wait([] { return false; }, g7::Milliseconds(200));
    }

    bool Address(Side& s)
    {
        s.if_index = static_cast<const NicCtx*>(g7::NdisAdapterContext(s.host->adapter))->NetIfIndex;
        const Side& peer = &s == &a_ ? b_ : a_;
        g7::AddressInterface(*s.host, s.if_index, {s.ip}, 24, *peer.host, {peer.ip});
        return true;
    }

    // The process, its library's objects with their queues mapped, and its buffers.
    bool Open(Side& s)
    {
        g7::MachineScope scope(*s.host->machine);
        for (const char* name : kProcessTags) {
            const ULONG tag = RDMA_TAG(*(const char(*)[5])name);
            s.pool_before[tag] = g7::PoolLiveCount(*s.host->machine, tag);
        }
        s.opened = s.host->machine->Now();
        s.app = std::make_unique<ndtest::App>();
        s.app->name = "\\\\.\\G7ND0";
        s.lib = std::make_unique<UserLib>(*s.app);
        if (s.lib->control() == nullptr || !uvlib::MappedUserQp(*s.lib, &s.end, 16, 64)) {
            outcome_.Fail(s.label + ": the process could not open its device and map its queues");
            return false;
        }
        const bool a = &s == &a_;
        s.msg = s.lib->Memory(sizeof(Announce));
        s.msg_mr = s.lib->RegMr((ULONG)s.end.pd, s.msg, sizeof(Announce), a ? 0 : kLocalWrite);
        s.one = s.lib->Memory(size_);
        s.one_mr = s.lib->RegMr((ULONG)s.end.pd, s.one, size_, a ? 0 : kLocalWrite | kRemoteWrite);
        s.two = s.lib->Memory(size_);
        s.two_mr = s.lib->RegMr((ULONG)s.end.pd, s.two, size_, a ? kLocalWrite : kRemoteRead);
        if (s.msg_mr.result <= 0 || s.one_mr.result <= 0 || s.two_mr.result <= 0) {
            outcome_.Fail(s.label + ": a buffer could not be registered");
            return false;
        }
        printf("%s: process opened \\\\.\\G7ND0: QP %u (SQ %u entries, RQ %u), CQ %u (%u entries), %u-byte buffers "
               "registered\n",
               s.label.c_str(), s.end.qp.qpn, s.end.qp.sq_size, s.end.qp.rq_size, s.end.cq.cqid, s.end.cq.size, size_);
        return true;
    }

    // The next user CM event of a side (the get_event runs on a thread of its own while
    // machine time passes and the wire carries): its record, or empty.
    ndtest::Bytes NextEvent(Side& s, ULONG expected)
    {
        UCHAR* resp = s.lib->Memory(324);
        for (int attempt = 0; attempt < 10; attempt++) {
            std::atomic<bool> done{false};
            LONG r = 0;
            std::thread waiter([&] {
                g7::MachineScope scope(*s.host->machine);
                r = s.lib->Ucma(12, Body(8).u64(0, s.lib->Addr(resp)), 324);
                done = true;
            });
            Wait([&] { return done.load(); }, g7::Seconds(5));
            waiter.join();
            if (r > 0) {
                const ULONG event = Get32(resp + 12);
                if (event != expected) {
                    outcome_.Fail(Printf("%s: user CM event %u where %u was due (status %d)", s.label.c_str(), event,
                                         expected, (int)Get32(resp + 16)));
                    return {};
                }
                return ndtest::Bytes(resp, resp + 324);
            }
        }
        outcome_.Fail(Printf("%s: user CM event %u never came", s.label.c_str(), expected));
        return {};
    }

    LONG Command(Side& s, ULONG command, const Body& body, const char* what)
    {
        g7::MachineScope scope(*s.host->machine);
        const LONG r = s.lib->Ucma(command, body, 0);
        if (r < 0) outcome_.Fail(Printf("%s: %s answered %d", s.label.c_str(), what, (int)r));
        return r;
    }

    bool PostRecv(ULONG64 wr_id)
    {
        g7::MachineScope scope(*b_.host->machine);
        UserSge r{(ULONG64)(ULONG_PTR)b_.msg, sizeof(Announce), b_.msg_mr.lkey};
        if (uvlib::PostRecv(b_.end.qp, wr_id, &r, 1) == 0) return true;
        outcome_.Fail("B: a receive could not be posted");
        return false;
    }

    bool Connect()
    {
        LONG listener;
        {
            g7::MachineScope scope(*b_.host->machine);
            listener = uvlib::CreateId(*b_.lib, 0xB0);
        }
        SOCKADDR_IN b_addr = g7::InetAddress(b_.ip, kPort).Ipv4;
        if (listener < 0 ||
            Command(b_, 2, Body(40).bytes(8, &b_addr, sizeof(b_addr)).u32(36, (ULONG)listener), "bind") < 0 ||
            Command(b_, 7, Body(8).u32(0, (ULONG)listener).u32(4, 4), "listen") < 0)
            return false;
        printf("B listens through the user CM on %s:%u\n", b_.ip, kPort);
        if (!PostRecv(1000)) return false;

        {
            g7::MachineScope scope(*a_.host->machine);
            a_.end.id = uvlib::CreateId(*a_.lib, 0xA0);
        }
        SOCKADDR_IN a_addr = g7::InetAddress(a_.ip, 0).Ipv4;
        Body resolve(64);
        resolve.bytes(0, &a_addr, sizeof(a_addr)).bytes(28, &b_addr, sizeof(b_addr)).u32(56, (ULONG)a_.end.id).u32(60, 2000);
        if (a_.end.id < 0 || Command(a_, 3, resolve, "resolve_addr") < 0 || NextEvent(a_, kEventAddrResolved).empty())
            return false;
        if (Command(a_, 4, Body(8).u32(0, (ULONG)a_.end.id).u32(4, 2000), "resolve_route") < 0 ||
            NextEvent(a_, kEventRouteResolved).empty())
            return false;
        Body connect = uvlib::ConnParams(a_.end.qp.qpn, kHello, sizeof(kHello));
        connect.u32(272, (ULONG)a_.end.id).u32(276, 0);
        if (Command(a_, 6, connect, "connect") < 0) return false;
        printf("A connects to %s:%u with %zu bytes of private data\n", b_.ip, kPort, sizeof(kHello));

        ndtest::Bytes e = NextEvent(b_, kEventConnectRequest);
        if (e.empty()) return false;
        const std::string heard((const char*)e.data() + 28, e[284]);
        if (heard != std::string(kHello, sizeof(kHello))) {
            outcome_.Fail("B: the connection request does not carry A's private data");
            return false;
        }
        printf("B: connection request with A's private data \"%s\"\n", kHello);
        b_.end.id = (LONG)Get32(e.data() + 8);
        Offer offer{(ULONG64)(ULONG_PTR)b_.one, b_.one_mr.rkey, b_.two_mr.rkey, (ULONG64)(ULONG_PTR)b_.two};
        Body accept(288);
        accept.u64(0, 0xB1);
        Body params = uvlib::ConnParams(b_.end.qp.qpn, &offer, sizeof(offer));
        accept.bytes(8, params.b.data(), params.b.size()).u32(280, (ULONG)b_.end.id);
        if (Command(b_, 8, accept, "accept") < 0) return false;
        e = NextEvent(a_, kEventEstablished);
        if (e.empty()) return false;
        if (e[284] != sizeof(Offer)) {
            outcome_.Fail("A: the accept does not carry B's buffers");
            return false;
        }
        std::memcpy(&offer_, e.data() + 28, sizeof(offer_));
        if (NextEvent(b_, kEventEstablished).empty()) return false;
        printf("A SENDs its buffer at %#llx (stag %#x) each round\n", (unsigned long long)(ULONG_PTR)a_.two,
               a_.two_mr.rkey);
        printf("connected: A QP %u <-> B QP %u; B offers its buffer at %#llx (stag %#x) to write and one at %#llx "
               "(stag %#x) to read\n",
               a_.end.qp.qpn, b_.end.qp.qpn, (unsigned long long)offer_.target_addr, offer_.target_rkey,
               (unsigned long long)offer_.source_addr, offer_.source_rkey);
        return true;
    }

    // Completions of a side until `n` came or time ran out.
    int Poll(Side& s, UserWc* wc, int n)
    {
        int got = 0;
        Wait([&] {
            g7::MachineScope scope(*s.host->machine);
            const int r = uvlib::PollCq(s.end.cq, s.end.qps, 1, wc + got, (ULONG)(n - got));
            if (r > 0) got += r;
            return got >= n || r < 0;
        });
        return got;
    }

    bool Round(ULONG round)
    {
        for (ULONG i = 0; i < size_; i++) {
            a_.one[i] = Pattern(round, i, 0x11);
            b_.two[i] = Pattern(round, i, 0x77);
        }
        std::memset(a_.two, 0, size_);
        const size_t a_ioctls = a_.app->ioctls.load(), b_ioctls = b_.app->ioctls.load();
        Announce ann{(ULONG64)(ULONG_PTR)a_.two, a_.two_mr.rkey, round};
        std::memcpy(a_.msg, &ann, sizeof(ann));
        UserSge s{(ULONG64)(ULONG_PTR)a_.msg, sizeof(ann), a_.msg_mr.lkey};
        UserSge w{(ULONG64)(ULONG_PTR)a_.one, size_, a_.one_mr.lkey};
        UserSge r{(ULONG64)(ULONG_PTR)a_.two, size_, a_.two_mr.lkey};
        const UserSendWr wrs[3] = {
            {round * 4 + 1, UserOp::Send, &s, 1, true, false},
            {round * 4 + 2, UserOp::Write, &w, 1, true, false, offer_.target_addr, offer_.target_rkey},
            {round * 4 + 3, UserOp::Read, &r, 1, true, false, offer_.source_addr, offer_.source_rkey},
        };
        {
            g7::MachineScope scope(*a_.host->machine);
            for (const UserSendWr& wr : wrs)
                if (uvlib::PostSend(a_.end.qp, wr) != 0) {
                    outcome_.Fail(Printf("A: round %u: a request could not be posted", round));
                    return false;
                }
        }
        UserWc wc[3];
        if (Poll(a_, wc, 3) != 3) {
            outcome_.Fail(Printf("A: round %u: the SEND, WRITE and READ did not all complete", round));
            return false;
        }
        for (const UserWc& c : wc)
            if (c.status != 0) {
                outcome_.Fail(Printf("A: round %u: request %llu completed with status %u", round,
                                     (unsigned long long)c.wr_id, c.status));
                return false;
            }
        UserWc recv;
        if (Poll(b_, &recv, 1) != 1 || recv.status != 0 || recv.kind != UserWcKind::Recv ||
            recv.byte_len != sizeof(Announce)) {
            outcome_.Fail(Printf("B: round %u: the SEND did not arrive whole", round));
            return false;
        }
        Announce got;
        std::memcpy(&got, b_.msg, sizeof(got));
        bool ok = got.addr == ann.addr && got.stag == ann.stag && got.round == round;
        if (!ok) outcome_.Fail(Printf("B: round %u: the SEND does not carry A's buffer and stag", round));
        for (ULONG i = 0; i < size_ && ok; i++)
            if (b_.one[i] != Pattern(round, i, 0x11)) {
                outcome_.Fail(Printf("B: round %u: byte %u of A's WRITE differs", round, i));
                ok = false;
            }
        for (ULONG i = 0; i < size_ && ok; i++)
            if (a_.two[i] != Pattern(round, i, 0x77)) {
                outcome_.Fail(Printf("A: round %u: byte %u of the READ of B's buffer differs", round, i));
                ok = false;
            }
        if (a_.app->ioctls.load() != a_ioctls || b_.app->ioctls.load() != b_ioctls) {
            outcome_.Fail(Printf("round %u: a process sent the driver a request for its data path", round));
            ok = false;
        }
        a_.operations += 3;
        a_.bytes += sizeof(Announce) + 2ull * size_;
        b_.operations += 1;
        b_.bytes += sizeof(Announce);
        return ok && PostRecv(1001 + round);
    }

    // A disconnects and both hear it; then B disconnects its end in turn.
    bool Disconnect()
    {
        if (a_.end.id < 0 || b_.end.id < 0) return false;
        if (Command(a_, 10, Body(4).u32(0, (ULONG)a_.end.id), "A: disconnect") < 0) return false;
        const bool b_heard = !NextEvent(b_, kEventDisconnected).empty();
        const bool a_heard = !NextEvent(a_, kEventDisconnected).empty();
        printf("A disconnected: B %s, A %s\n", b_heard ? "told" : "NOT told", a_heard ? "told" : "NOT told");
        LONG r;
        {
            g7::MachineScope scope(*b_.host->machine);
            r = b_.lib->Ucma(10, Body(4).u32(0, (ULONG)b_.end.id), 0);
        }
        printf("B disconnected in turn (%s)\n", r > 0 ? "done" : Printf("answered %d: already ended", (int)r).c_str());
        return a_heard && b_heard;
    }

    g7::BackToBack& pair_;
    Outcome& outcome_;
    ULONG size_;
    int count_;
    WaitFn wait_;
    Side a_, b_;
    Offer offer_{};
};

}  // namespace g7sim::uverbs
