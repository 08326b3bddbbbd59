// The user-verbs part of qvg7ndis's stress round: a user process on each machine opens
// its adapter's NetworkDirect device through the test user library and connects an RC
// QP to the other's through the user RDMA CM, as the uverbs scenario does. The work: A's
// process posts SENDs, an RDMA WRITE and an RDMA READ through its mapped rings, B's
// posts the receives. Each of A's requests ends when its completion is polled from the
// mapped CQ, or with the process's objects when the process closes; a SEND A saw
// complete must have reached one of B's receives. Told that A's adapter goes (by the
// system before it pauses the adapter, or as the device is pulled), A's process closes
// everything it holds on a thread of its own while the system goes on. Afterwards
// both processes close and must leave nothing behind, new ones connect again and one
// round of SEND, WRITE and READ must carry the bytes both ways.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "stress_nic.h"
#include "uverbs_run.h"

namespace g7sim {

namespace {

using uvlib::UserOp;
using uvlib::UserSendWr;
using uvlib::UserSge;
using uvlib::UserWc;
using uvlib::UserWcKind;

constexpr ULONG kBytes = 65536;
constexpr int kSends = 4;
// A's WRITEs and READs in flight at once, and in all.
constexpr uint64_t kInFlight = 8;
constexpr uint64_t kStream = 400;

// The uverbs scenario's processes, driven a step at a time; its waits are the round's.
class UserRun : public uverbs::UverbsRun {
public:
    explicit UserRun(RoundEnv& env)
        : UverbsRun(env.pair(), env.outcome(), kBytes, 1,
                    [&env](const std::function<bool()>& done, g7::Ticks limit) { return env.Wait(done, limit); })
    {
    }
    using UverbsRun::CheckLeft;
    using UverbsRun::CloseHandles;
    using UverbsRun::Connect;
    using UverbsRun::Open;
    using UverbsRun::Round;
    uverbs::Side& a() { return a_; }
    uverbs::Side& b() { return b_; }
    const uverbs::Offer& offer() const { return offer_; }
    // The round's NDK consumers addressed both interfaces already.
    void TakeInterfaces()
    {
        for (uverbs::Side* s : {&a_, &b_})
            s->if_index = static_cast<const NicCtx*>(g7::NdisAdapterContext(s->host->adapter))->NetIfIndex;
    }
};

class UserVerbsWork : public NicWork {
public:
    using NicWork::NicWork;

    void Prepare(g7::BackToBackOptions& o) override { o.keywords.push_back({"UserModeNetworkDirect", 1}); }

    bool SetUp() override { return Connect(); }

    void Start() override
    {
        uverbs::Side& b = run_->b();
        {
            g7::MachineScope scope(*b.host->machine);
            for (int i = 0; i < kSends; i++) {
                UserSge r{(ULONG64)(ULONG_PTR)b.msg, sizeof(uverbs::Announce), b.msg_mr.lkey};
                if (uvlib::PostRecv(b.end.qp, 2000 + i, &r, 1) != 0) outcome().Fail("B: a user receive could not be posted");
            }
        }
        std::lock_guard<std::mutex> lk(poll_mu_);
        for (int i = 0; i < kSends; i++) Post(UserOp::Send);
        streaming_ = true;
        Stream();
    }

    void Tick() override
    {
        if (run_ == nullptr || stepping_) return;
        std::lock_guard<std::mutex> lk(poll_mu_);
        if (a_open_) PollA();
        Stream();
        PollB();
        if (closer_ != nullptr && closed_) {
            closer_->join();
            closer_.reset();
            a_open_ = false;
            EndLeftWithTheProcess();
        }
    }

    void Removed() override
    {
        std::lock_guard<std::mutex> lk(poll_mu_);
        StartClose("the system told it the device was pulled");
    }

    void Leave(bool) override
    {
        std::lock_guard<std::mutex> lk(poll_mu_);
        StartClose("the system told it the adapter goes");
    }

    bool Recover(bool) override
    {
        WaitForTheClose();
        {
            std::lock_guard<std::mutex> lk(poll_mu_);
            PollB();
        }
        // A SEND A's process saw complete was placed in one of B's receives.
        if (b_received_ < a_sends_done_)
            outcome().Fail(Printf("user verbs: A saw %llu SEND(s) complete, B's process took %llu",
                                  (unsigned long long)a_sends_done_, (unsigned long long)b_received_));
        CloseBoth();
        run_.reset();
        return Connect();
    }

    void Carry() override
    {
        // One round of the uverbs scenario, waited for: SEND, WRITE and READ, the bytes
        // compared on both sides.
        stepping_ = true;
        carried_ = run_->Round(0);
        stepping_ = false;
    }

    std::string Carried() override { return carried_ ? "" : "the user processes' round did not carry its bytes"; }

    void TearDown() override
    {
        WaitForTheClose();
        CloseBoth();
        run_.reset();
    }

    std::string Counts() override
    {
        return Printf("%llu user-verbs request(s) posted: %llu completed, %llu of them with an error, %llu went with "
                      "the process; B's process took %llu SEND(s)",
                      (unsigned long long)posted_, (unsigned long long)completed_, (unsigned long long)errors_,
                      (unsigned long long)left_with_process_, (unsigned long long)b_received_);
    }

private:
    // Both processes opened, B listening, A connected to it; their waits do not poll.
    bool Connect()
    {
        run_ = std::make_unique<UserRun>(env());
        run_->TakeInterfaces();
        stepping_ = true;
        const bool ok = run_->Open(run_->b()) && run_->Open(run_->a()) && run_->Connect();
        stepping_ = false;
        std::lock_guard<std::mutex> lk(poll_mu_);
        a_open_ = ok;
        return ok;
    }

    // A's process closes what it holds on a thread of its own, while the system goes on;
    // the ticks stop polling its CQ first. Under poll_mu_.
    void StartClose(const char* why)
    {
        if (run_ == nullptr || !a_open_ || closer_ != nullptr) return;
        a_open_ = false;
        closed_ = false;
        g7::Machine& machine = env().a();
        closer_ = std::make_unique<std::thread>([this, &machine] {
            g7::MachineScope scope(machine);
            run_->CloseHandles(run_->a());
            closed_ = true;
        });
        printf("A's user process closes what it holds: %s\n", why);
    }

    // One request of A's process through its mapped send queue, tracked. Under poll_mu_.
    void Post(UserOp op)
    {
        uverbs::Side& a = run_->a();
        const uverbs::Offer& offer = run_->offer();
        UserSge s{(ULONG64)(ULONG_PTR)a.msg, sizeof(uverbs::Announce), a.msg_mr.lkey};
        UserSge w{(ULONG64)(ULONG_PTR)a.one, kBytes, a.one_mr.lkey};
        UserSge r{(ULONG64)(ULONG_PTR)a.two, kBytes, a.two_mr.lkey};
        Tracked* t = round_.Track(op == UserOp::Send    ? "user SEND"
                                  : op == UserOp::Write ? "user WRITE"
                                                        : "user READ");
        UserSendWr wr{reinterpret_cast<ULONG64>(t), op, op == UserOp::Send ? &s : op == UserOp::Write ? &w : &r, 1,
                      true, false};
        if (op != UserOp::Send) {
            wr.remote_addr = op == UserOp::Write ? offer.target_addr : offer.source_addr;
            wr.rkey = op == UserOp::Write ? offer.target_rkey : offer.source_rkey;
        }
        g7::MachineScope scope(*a.host->machine);
        posted_++;
        outstanding_++;
        if (uvlib::PostSend(a.end.qp, wr) != 0) {
            // Once: a full or failed queue refuses the rest too. A QP the connection's end
            // put in error refuses rightly.
            if (!a.end.qp.InError() && refused_++ == 0) outcome().Fail("A: a user request could not be posted");
            outstanding_--;
            round_.End(t);
        }
    }

    // WRITEs and READs kept in flight while the process is open and its connection
    // stands, up to the stream's length: whenever the event strikes, some are under way.
    // A connection the adapter gave up (its peer silent too long) leaves the QP in error:
    // what it held ends flushed and the stream stops. Under poll_mu_.
    void Stream()
    {
        while (streaming_ && a_open_ && !run_->a().end.qp.InError() && outstanding_ < kInFlight && posted_ < kStream) {
            // One READ at a time: the connection's outbound read limit is 1.
            const bool read = reads_out_ == 0 && posted_ % 2 == 1;
            if (read) reads_out_++;
            Post(read ? UserOp::Read : UserOp::Write);
        }
    }

    void PollA()
    {
        uverbs::Side& a = run_->a();
        g7::MachineScope scope(*a.host->machine);
        UserWc wc[8];
        for (;;) {
            const int n = uvlib::PollCq(a.end.cq, a.end.qps, 1, wc, 8);
            for (int i = 0; i < n; i++) {
                auto* t = reinterpret_cast<Tracked*>(wc[i].wr_id);
                completed_++;
                outstanding_--;
                if (wc[i].status != 0) {
                    errors_++;
                    if (round_.Carrying())
                        round_.CarryFailed(Printf("a user request completed with status %u", wc[i].status));
                } else if (wc[i].kind == UserWcKind::Send) {
                    a_sends_done_++;
                }
                if (wc[i].kind == UserWcKind::Read && reads_out_ != 0) reads_out_--;
                round_.End(t);
            }
            if (n < 8) break;
        }
    }

    void PollB()
    {
        uverbs::Side& b = run_->b();
        if (b.lib == nullptr) return;
        g7::MachineScope scope(*b.host->machine);
        UserWc wc[8];
        for (;;) {
            const int n = uvlib::PollCq(b.end.cq, b.end.qps, 1, wc, 8);
            for (int i = 0; i < n; i++)
                if (wc[i].status == 0 && wc[i].kind == UserWcKind::Recv) b_received_++;
            if (n < 8) break;
        }
    }

    // The requests of A's process whose objects its close took.
    void EndLeftWithTheProcess()
    {
        for (Tracked* t : round_.UnendedOf({"user SEND", "user WRITE", "user READ"})) {
            left_with_process_++;
            round_.End(t);
        }
        outstanding_ = 0;
        reads_out_ = 0;
    }

    void WaitForTheClose()
    {
        if (closer_ == nullptr) return;
        env().Wait([&] { return closed_.load(); }, g7::Seconds(60));
        Tick();
        if (closer_ != nullptr) {
            outcome().Fail("A's user process did not close within 60 s");
            closer_->join();
            closer_.reset();
        }
    }

    // Each process closes what it still holds; neither may leave anything behind.
    void CloseBoth()
    {
        if (run_ == nullptr) return;
        stepping_ = true;
        {
            std::lock_guard<std::mutex> lk(poll_mu_);
            a_open_ = false;
        }
        run_->CloseHandles(run_->a());
        run_->CloseHandles(run_->b());
        EndLeftWithTheProcess();
        env().Wait([] { return false; }, g7::Milliseconds(200));
        run_->CheckLeft(run_->a());
        run_->CheckLeft(run_->b());
        stepping_ = false;
    }

    std::unique_ptr<UserRun> run_;
    // The run waits for its own completions: the ticks leave its CQs alone meanwhile.
    std::atomic<bool> stepping_{false};
    std::mutex poll_mu_;
    bool a_open_ = false;
    std::unique_ptr<std::thread> closer_;
    std::atomic<bool> closed_{false};
    bool carried_ = false;
    bool streaming_ = false;
    uint64_t refused_ = 0;
    uint64_t outstanding_ = 0, reads_out_ = 0;
    uint64_t posted_ = 0, completed_ = 0, errors_ = 0, left_with_process_ = 0;
    uint64_t a_sends_done_ = 0, b_received_ = 0;
};

}  // namespace

std::unique_ptr<NicWork> MakeUserVerbsWork(NicRoundServices& round) { return std::make_unique<UserVerbsWork>(round); }

}  // namespace g7sim
