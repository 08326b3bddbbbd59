// qviserx64's part of a stress round: B runs the iSER test target (two RAM LUNs, mutual
// CHAP), A's qviserx64 logs in through its WMI methods, as the iscsi run does. The work,
// all at once: writes and reads at depth on both disks, a second login and a persistent
// one, a SendTargets on a discovery session, an ABORT TASK of a read and a LUN reset, and
// in some rounds the logout of the first session. After the event the system brings the
// functions back; the driver's session comes back by itself or is logged in again, and a
// write and a read of each disk must then succeed and read back what was written.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "iscsi/node.h"
#include "iser_run.h"
#include "stress_storage.h"

namespace g7sim {

namespace {

// The iscsi run's parts, for the round to drive them one at a time.
class IserWork : public iser::IserRun {
public:
    IserWork(g7::BackToBack& pair, Outcome& outcome) : IserRun(pair, outcome, false, false, false) {}

    using IserRun::Cdb10;
    using IserRun::FindDisks;
    using IserRun::LoadDriver;
    using IserRun::LogIn;
    using IserRun::LoginInput;
    using IserRun::Method;
    using IserRun::MethodRequest;
    using IserRun::Pattern;
    using IserRun::Request;
    using IserRun::SetSecret;
    using IserRun::StartTarget;
    using IserRun::Connections;

    g7::StorportAdapter*& adapter() { return adapter_; }
    // Whether the driver has a logged-in session bound to `target`, the one its SRBs go
    // to. A connection counted is not one: a recovery login's attempt counts from its
    // Login Request on, and a connection still closing counts until it is released.
    bool SessionBound(UCHAR target)
    {
        if (extension_ == nullptr || target >= ISER_MAX_TARGETS) return false;
        g7::MachineScope scope(*a_.host->machine);
        return SessionOfTarget(extension_, target) != nullptr;
    }
    // What keeps the driver from being steady: a login waiting or in progress, a lost
    // session's recovery still queued (a connection of it may be in flight). Empty when
    // none. (The login queue itself holds the record of every login made, settled or not.)
    std::string LoginsInFlight()
    {
        if (extension_ == nullptr) return {};
        g7::MachineScope scope(*a_.host->machine);
        const struct {
            const LoginQueue* queue;
            const char* what;
        } queues[] = {{&extension_->loginPendingq, "login(s) pending"},
                      {&extension_->loginProcessq, "login(s) in progress"},
                      {&extension_->recovery_loginq, "session recovery(ies) queued"}};
        // The driver changes these queues under its node lock with plain writes: an
        // interlocked read beside them is still a race, so the counts are read under it.
        iscsi_node* node = extension_->defaultInitiator;
        if (node == nullptr || node->lock == nullptr) return {};
        LONG counts[std::size(queues)];
        KIRQL irql;
        KeAcquireSpinLock(&node->lock->spin, &irql);
        for (size_t i = 0; i < std::size(queues); i++) counts[i] = queues[i].queue->count;
        KeReleaseSpinLock(&node->lock->spin, irql);
        std::string text;
        for (size_t i = 0; i < std::size(queues); i++)
            if (counts[i] != 0)
                text += Printf("%s%ld %s", text.empty() ? "" : ", ", static_cast<long>(counts[i]), queues[i].what);
        return text;
    }
    // Whether the driver holds its adapter initialised: a restart whose work item could
    // not attach to the bus leaves it not initialised, with Storport holding it started.
    bool Initialised()
    {
        if (extension_ == nullptr) return false;
        g7::MachineScope scope(*a_.host->machine);
        return ReadUCharAcquire(&extension_->isInitialized) != 0;
    }
    void FollowAdapter()
    {
        g7::MachineScope scope(*a_.host->machine);
        extension_ = adapter_ != nullptr ? static_cast<iSCSIHBAExtension*>(g7::StorportDeviceExtension(adapter_)) : nullptr;
    }
    g7::DriverImage& image() { return *image_; }
    g7::BusChild& bus() { return *bus_; }
    std::vector<iser::Disk>& disks() { return disks_; }
    ULONG64 session() const { return session_id_; }
    isertgt::IserTarget& target() { return *target_; }
    NET_IFINDEX if_index() const { return a_.if_index; }
    // The wait with the wire moving, as the run has it.
    bool WaitFor(const std::function<bool()>& done, g7::Ticks limit) { return Wait(done, limit); }
    // A's consumer served the addressing only: a consumer left open would hold A's NDK
    // adapter through the events, which wait for every consumer to close.
    void CloseConsumerOfA() { CloseSide(a_); }
    // Storport's scans so far: a login's bus change makes another.
    void NoteScans()
    {
        g7::MachineScope scope(*a_.host->machine);
        scans_ = g7::StorportCountersOf(adapter_).scans;
    }
};

class IserRound : public StorageRound {
public:
    explicit IserRound(RoundEnv& env) : StorageRound(env), work_(env.pair(), env.outcome()) {}

    bool SetUp() override
    {
        ReturnReceives();
        if (!work_.OpenBoth() || !work_.StartTarget() || !work_.LoadDriver() || !work_.SetSecret() || !work_.LogIn() ||
            !work_.FindDisks())
            return false;
        work_.CloseConsumerOfA();
        // A discovery session for SendTargets.
        const auto out = Wmi(ISCSI_WMI_LOGIN_TO_TARGET, DiscoveryLogin(), 24);
        if (out && out->size() >= 16 && iser::Get32(*out, 0) == 0) memcpy(&discovery_, &(*out)[8], 8);
        return true;
    }

    void StartWork() override
    {
        Io(16, false);
        // Logins, SendTargets and task management beside the I/O.
        Submit(work_.MethodRequest(ISCSI_WMI_LOGIN_TO_TARGET, work_.LoginInput(false), 24), "login", false);
        Submit(work_.MethodRequest(ISCSI_WMI_LOGIN_TO_TARGET, work_.LoginInput(true), 24), "persistent login", false);
        if (discovery_ != 0) {
            std::vector<uint8_t> in(600, 0);
            memcpy(in.data(), &discovery_, 8);
            Submit(work_.MethodRequest(ISCSI_WMI_SEND_TARGETS, in, 600), "SendTargets", false);
        }
        if (abortable_ != 0) {
            g7::StorportRequest abort;
            abort.function = SRB_FUNCTION_ABORT_COMMAND;
            abort.abort_ticket = abortable_;
            abort.lun = work_.disks().front().lun;
            abort.target_id = work_.disks().front().target_id;
            Submit(abort, "ABORT TASK", false);
        }
        g7::StorportRequest reset;
        reset.function = SRB_FUNCTION_RESET_LOGICAL_UNIT;
        reset.lun = work_.disks().back().lun;
        reset.target_id = work_.disks().back().target_id;
        Submit(reset, "LUN reset", false);
        // Not while the target is hostile: with the disks' session logged out no command
        // would reach it.
        const PeerMode* mode = env_.settings().event.peer;
        const bool hostile = mode != nullptr && mode->settled != nullptr;
        if (env_.Draw(3) == 0 && !hostile) {
            std::vector<uint8_t> in(8, 0);
            const ULONG64 session = work_.session();
            memcpy(in.data(), &session, 8);
            Submit(work_.MethodRequest(ISCSI_WMI_LOGOUT, in, 8), "logout", false);
            logged_out_ = true;
        }
    }

    bool CarryWork() override
    {
        Io(2, true);
        if (!CarriedWorkEnded()) return false;
        // What was written after the recovery reads back.
        for (const auto& [lba, disk] : written_) {
            const iser::Disk& d = work_.disks()[disk];
            const std::vector<uint8_t> expected = work_.Pattern(d, lba, kBytes, kPass);
            if (work_.target().core().luns().Bytes(d.lun, uint64_t{lba} * iser::kBlock, kBytes) != expected) {
                env_.outcome().Fail(Printf("after the recovery: disk %u:%u: B's store at LBA %u is not what A wrote",
                                           d.target_id, d.lun, lba));
                return false;
            }
        }
        return true;
    }

    void TearDown() override
    {
        // The adapter goes with its sessions alive, the wire moving: they end with it.
        RemoveStorage();
        work_.Finish();
    }

    StressPeers Peers() override
    {
        StressPeers p;
        p.pair = &env_.pair();
        p.iser_target = &work_.target();
        p.more_work = [this] { Io(1, false); };
        // A recovering: a login or recovery in flight, or the disks' session not bound
        // (its commands would end at A, none reaching the target).
        p.unsteady = [this] {
            std::string text = Unsteady();
            for (const iser::Disk& d : work_.disks())
                if (text.empty() && !work_.SessionBound(d.target_id)) text = "the disks' session not bound";
            return text;
        };
        return p;
    }

    // Steady: no login or recovery in flight (a lost session's recovery stays queued
    // between its attempts until its session is back or the driver gives it up) and
    // Storport's scans done.
    std::string Unsteady() override
    {
        std::string text = work_.LoginsInFlight();
        g7::MachineScope scope(env_.a());
        if (Adapter() != nullptr && !g7::StorportScansIdle(Adapter()))
            text += std::string(text.empty() ? "" : ", ") + "a scan in progress";
        return text;
    }

    std::string Counts() override
    {
        return Printf("%zu request(s) to the iSER adapter, %d login(s) B saw to full feature phase%s", requests_,
                      work_.target().core().FullFeatureLogins(), logged_out_ ? ", the first session logged out" : "");
    }

protected:
    g7::StorportAdapter*& Adapter() override { return work_.adapter(); }
    g7::DriverImage& Image() override { return work_.image(); }
    g7::BusChild& Bus() override { return work_.bus(); }
    const char* Label() override { return "A: iSER adapter"; }
    NET_IFINDEX IfIndex() override { return work_.if_index(); }
    void AdapterChanged() override { work_.FollowAdapter(); }

    // A stop and start or a sleep's resume attaches to the bus again in a work item of
    // the restart, after Storport's restart returned: once that item ended, an adapter it
    // could not attach (the bus out of resources, say) is not initialised and answers
    // every request NO_DEVICE, which a login the system makes would meet.
    bool DriverGaveUp() override
    {
        bool gave_up = false;
        work_.WaitFor([&] {
            gave_up = !work_.Initialised();
            return gave_up || work_.bus().attached();
        }, g7::Seconds(30));
        return gave_up;
    }

    // The session back: the driver's own recovery, else a login as the service makes
    // one; then the disks as Storport's scan finds them. The driver's recovery counts
    // once a session is bound again to every target the disks were at: until then a
    // disk's SRBs have no session to go to (a recovery attempt still logging in, or
    // between two attempts).
    bool Reconnect() override
    {
        std::vector<UCHAR> targets;
        for (const iser::Disk& d : work_.disks())
            if (std::find(targets.begin(), targets.end(), d.target_id) == targets.end()) targets.push_back(d.target_id);
        if (!logged_out_ && !added_again_ && !targets.empty() && work_.WaitFor([&] {
                for (UCHAR t : targets)
                    if (!work_.SessionBound(t)) return false;
                return true;
            }, g7::Seconds(60)))
            return Disks();
        // An adapter added again knows no secret yet.
        if (added_again_ && !work_.SetSecret()) return false;
        const int before = work_.target().core().FullFeatureLogins();
        const auto out = Wmi(ISCSI_WMI_LOGIN_TO_TARGET, work_.LoginInput(false), 24);
        if (!out) return false;
        if (iser::Get32(*out, 0) != 0 || work_.target().core().FullFeatureLogins() == before) {
            env_.outcome().Fail(Printf("after the recovery: LoginToTarget answered %#x", iser::Get32(*out, 0)));
            return false;
        }
        return Disks();
    }

    // The disks as Storport's scans (the login's bus change makes one) leave them: a
    // session that came back may sit at another target id. Only the units of a target
    // with a session bound: a unit an earlier scan found stays listed until a scan
    // misses it, and a target whose session is still being recovered (or was given up)
    // answers its SRBs busy or with NO_DEVICE, as it must.
    bool Disks()
    {
        std::vector<g7::StorportDevice> devices;
        const bool found = work_.WaitFor([&] {
            {
                g7::MachineScope scope(env_.a());
                // A scan's commands cross the wire this wait moves: waited for in here, the
                // scan would hold the wire still until its commands timed out.
                if (!g7::StorportScansIdle(Adapter())) return false;
                devices = g7::StorportDevices(Adapter());
            }
            devices.erase(std::remove_if(devices.begin(), devices.end(),
                                         [&](const g7::StorportDevice& u) { return !work_.SessionBound(u.target_id); }),
                          devices.end());
            return devices.size() >= iser::kUnits;
        }, g7::Seconds(60));
        if (!found) {
            env_.outcome().Fail(Printf("after the recovery: Storport's scans found %zu unit(s) of B's %zu", devices.size(),
                                       iser::kUnits));
            return false;
        }
        work_.disks().clear();
        for (const g7::StorportDevice& unit : devices) work_.disks().push_back({unit.target_id, unit.lun, unit.blocks});
        return true;
    }

private:
    static constexpr size_t kBytes = 4096;
    static constexpr uint32_t kPass = 7;

    std::optional<std::vector<uint8_t>> Wmi(ULONG method, const std::vector<uint8_t>& in, ULONG out)
    {
        return work_.Method(method, in, out, "WMI method " + std::to_string(method));
    }

    std::vector<uint8_t> DiscoveryLogin() const
    {
        std::vector<uint8_t> in = work_.LoginInput(false);
        iser::Put32(in, ISER_LOGIN_SESSION_TYPE, 1);  // discovery: no target name
        in[1580] = in[1581] = 0;
        return in;
    }

    // `per_disk` writes and reads on each disk at once; after the recovery each must
    // succeed, and each read is checked against the write before it.
    void Io(int per_disk, bool must_succeed)
    {
        const std::vector<iser::Disk>& disks = work_.disks();
        for (size_t k = 0; k < disks.size(); k++) {
            const iser::Disk& d = disks[k];
            for (int i = 0; i < per_disk; i++) {
                const uint32_t lba = 64 + static_cast<uint32_t>(env_.Draw(d.blocks > 1024 ? 900 : 64)) / 8 * 8;
                const uint16_t blocks = static_cast<uint16_t>(kBytes / iser::kBlock);
                g7::StorportRequest write = work_.Request(d, work_.Cdb10(0x2A, lba, blocks),
                                                          work_.Pattern(d, lba, kBytes, kPass), true);
                write.class_retries = true;
                Submit(write, "write", must_succeed);
                g7::StorportRequest read =
                    work_.Request(d, work_.Cdb10(0x28, lba, blocks), std::vector<uint8_t>(kBytes, 0), false);
                read.class_retries = true;
                const g7::StorportTicket t = Submit(read, "read", must_succeed);
                if (!must_succeed && abortable_ == 0) abortable_ = t;
                if (must_succeed) written_.push_back({lba, k});
            }
        }
    }

    IserWork work_;
    ULONG64 discovery_ = 0;
    g7::StorportTicket abortable_ = 0;
    bool logged_out_ = false;
    std::vector<std::pair<uint32_t, size_t>> written_;  // LBA and disk of each write after the recovery
};

}  // namespace

std::unique_ptr<DriverRound> MakeIserRound(RoundEnv& env) { return std::make_unique<IserRound>(env); }

}  // namespace g7sim
