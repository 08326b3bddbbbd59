// The NVMe controller behind the test controller's queues, without any transport: the
// properties (CAP, VS, CC, CSTS with RDY following EN after the profile's delay), Fabrics
// Connect with controller ids, the admin commands a host brings a controller up with, the
// discovery log, and namespaces kept in memory with the NVM command set. It is strict as
// a real controller is: Connect first, SQSIZE within MQES, nothing but Fabrics commands
// before CSTS.RDY, SGL forms and lengths, reserved fields, unique command ids and a full
// submission queue are each refused with the status the NVMe documents give.
//
// A command goes through Admit (the checks; what data moves which way), then Execute (with
// the host's data for commands that carry it) and Finish (the completion entry). Not
// thread-safe: the transport holds its lock around every call.
#pragma once

#include <cstdint>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nvme_wire.h"

namespace nvmfctl {

struct NamespaceLayout {
    uint32_t nsid = 1;
    uint64_t blocks = 2048;
    uint8_t lbads = 9;          // block size 2^lbads
    uint16_t metadata = 0;      // MS of the one LBA format
    bool identifiers = false;   // NGUID and EUI64 filled
};

struct Profile {
    std::string name = "rich";
    std::string subnqn = "nqn.2026-12.io.qv.test:subsystem-1";
    std::string hostnqn;         // when set, the only host let in
    bool discovery = false;      // a discovery controller (NN 0, the discovery log)
    uint16_t mqes = 127;         // CAP.MQES, 0's based
    uint8_t cap_to = 2;          // CAP.TO, 500 ms units
    uint64_t ready_delay_us = 0; // CSTS.RDY this long after CC.EN
    bool never_ready = false;
    uint32_t nn = 3;
    bool ns_management = true;   // OACS bit 3; the allocated NSID list
    bool lba_range = true;       // Get Features LBA Range Type answered
    bool vwc = true;
    bool reservations = true;
    uint16_t max_io_queues = 64; // what Set Features Number of Queues grants at most
    // What it grants at least, whatever was asked (a controller that allocates its queues
    // in fixed amounts grants more than asked, as the command allows).
    uint16_t min_io_queues = 1;
    uint8_t mdts = 5;            // 2^mdts pages of 4 KiB per command
    uint8_t aerl = 3;            // 0's based
    std::vector<NamespaceLayout> namespaces;
    // Discovery log entries: subsystem NQNs offered at the controller's own port.
    std::vector<std::string> discovery_subsystems;
};

// "rich": namespace management, three namespaces with NGUID and EUI64, a volatile write
// cache, reservations, the LBA Range Type feature.
Profile RichProfile();
// Like Linux's target: NN 1024, one namespace, zeroed data for inactive NSIDs, no
// namespace management, LBA Range Type unsupported.
Profile NvmetLikeProfile();
// The discovery controller (NN 0, the discovery NQN, the discovery log).
Profile DiscoveryProfile();
// CSTS.RDY follows CC.EN after `ready_after_us`.
Profile SlowReadyProfile(uint64_t ready_after_us = 300000);
// CAP.MQES 63.
Profile Mqes63Profile();
// By name ("rich", "nvmet", "discovery", "slow-ready", "mqes63"); false for an unknown one.
bool ProfileByName(const std::string& name, Profile* out);

// The bytes a namespace reads as before anything was written: what a host may compare with.
uint8_t PatternByte(uint32_t nsid, uint64_t lba, uint32_t offset);

enum class Direction { None, ToHost, FromHost };

// One queue as the controller sees it (one RDMA connection).
struct QueueState {
    uint16_t qid = 0;       // from the connection's private data
    uint16_t hsqsize = 0;
    uint16_t hrqsize = 0;
    bool connected = false; // Fabrics Connect succeeded
    uint16_t sqsize = 0;    // 0's based
    uint16_t cntlid = 0;
    bool sq_flow_control = true;
    uint16_t sqhd = 0;
    std::set<uint16_t> outstanding;  // command ids received and not yet answered
};

struct Admission {
    bool refused = false;    // answer now with `status`, no data moves
    bool cid_conflict = false;
    uint16_t status = kScSuccess;
    uint32_t dw0 = 0;
    Direction direction = Direction::None;
    uint32_t length = 0;     // bytes to move
    Sgl sgl;
};

struct Outcome {
    uint16_t status = kScSuccess;
    uint32_t dw0 = 0;
    uint32_t dw1 = 0;
    std::vector<uint8_t> data;  // to the host
    bool hold = false;          // an Asynchronous Event Request: answered on an event
};

class ControllerModel {
public:
    explicit ControllerModel(Profile profile);

    const Profile& profile() const { return profile_; }
    // The port the discovery log names (the transport's listening address).
    void SetPort(const std::string& traddr, uint16_t trsvcid);

    // The connection-level check of a new queue's private data: 0 to accept, else the
    // reject status.
    uint16_t CheckRequest(const uint8_t* data, uint32_t length, RdmaRequest* request) const;

    Admission Admit(QueueState& q, const uint8_t* sqe, uint64_t now_us);
    Outcome Execute(QueueState& q, const uint8_t* sqe, const uint8_t* in, uint32_t in_length, uint64_t now_us);
    // `release`: the command id leaves the queue's outstanding set (not for the answer to
    // a conflicting id, which belongs to the earlier command).
    Cqe Finish(QueueState& q, const uint8_t* sqe, uint16_t status, uint32_t dw0, uint32_t dw1, bool release = true);
    // A queue's connection ended: its controller forgets it (the admin queue's ends the
    // association).
    void QueueGone(const QueueState& q);

    // What a test reads back.
    uint32_t cc() const { return cc_; }
    uint32_t csts(uint64_t now_us) const;
    uint16_t granted_queues() const { return granted_sq_; }
    bool ReadBlock(uint32_t nsid, uint64_t lba, std::vector<uint8_t>* out) const;
    // The data Identify answers with (an inactive NSID's is zeros).
    std::vector<uint8_t> IdentifyController() const;
    std::vector<uint8_t> IdentifyNamespace(uint32_t nsid) const;

    // How many refusals of each status the controller gave.
    std::map<uint16_t, uint64_t> refusals;
    // CC writes asking for a shutdown (SHN not 00b).
    uint64_t shutdown_notifications = 0;
    uint64_t disables = 0;  // CC.EN written 1 to 0

private:
    struct Namespace {
        NamespaceLayout layout;
        std::map<uint64_t, std::vector<uint8_t>> written;
        std::set<uint64_t> uncorrectable;
        bool attached = true;  // to the controller (this model has one per host)
        uint32_t persistence = 0;  // Reservation Persistence (PTPL), a feature of the namespace
        uint32_t block_size() const { return 1u << layout.lbads; }
    };
    struct Association {
        std::string hostnqn;
        uint8_t hostid[16] = {};
        int io_queues = 0;
    };

    Admission Refuse(uint16_t status, uint32_t dw0 = 0);
    Admission AdmitFabrics(QueueState& q, const uint8_t* e, uint64_t now_us);
    Admission AdmitAdmin(QueueState& q, const uint8_t* e);
    Admission AdmitIo(QueueState& q, const uint8_t* e);
    Admission WithData(Direction d, uint32_t length, const uint8_t* e);
    Outcome Connect(QueueState& q, const uint8_t* e, const uint8_t* data, uint64_t now_us);
    Outcome PropertyGet(const uint8_t* e, uint64_t now_us);
    Outcome PropertySet(const uint8_t* e, uint64_t now_us);
    Outcome Identify(const uint8_t* e);
    Outcome GetLogPage(const uint8_t* e);
    Outcome SetFeatures(const QueueState& q, const uint8_t* e, const uint8_t* in);
    Outcome GetFeatures(const uint8_t* e);
    Outcome Io(const uint8_t* e, const uint8_t* in, uint32_t in_length);
    Outcome NamespaceManagement(const uint8_t* e, const uint8_t* in, uint32_t in_length);
    Outcome NamespaceAttachment(const QueueState& q, const uint8_t* e, const uint8_t* in, uint32_t in_length);
    Outcome Format(const uint8_t* e);
    std::vector<uint8_t> DiscoveryLog() const;
    // An attached namespace (the only ones I/O and Identify Namespace see).
    const Namespace* Find(uint32_t nsid) const;
    Namespace* Find(uint32_t nsid);
    uint64_t cap() const;
    bool ready(uint64_t now_us) const;
    uint32_t max_transfer() const { return 4096u << profile_.mdts; }

    Profile profile_;
    std::string traddr_ = "0.0.0.0";
    uint16_t trsvcid_ = 4420;
    uint32_t cc_ = 0;
    uint64_t enabled_at_us_ = 0;
    bool fatal_ = false;
    bool shutdown_ = false;
    uint16_t next_cntlid_ = 1;
    std::map<uint16_t, Association> associations_;
    // The host identifier each host NQN came with: a host keeps its identifier, so one
    // that comes back with another is not let in (reservations and access key on it).
    std::map<std::string, std::array<uint8_t, 16>> known_hosts_;
    bool queues_set_ = false;
    uint16_t granted_sq_ = 0;  // 1's based
    uint16_t granted_cq_ = 0;
    std::map<uint8_t, uint32_t> features_;
    std::map<uint32_t, Namespace> namespaces_;
    uint64_t generation_ = 1;
};

}  // namespace nvmfctl
