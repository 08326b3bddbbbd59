// An NVMe over Fabrics controller for the tests, on machine B of a qvg7ndis pair, over
// that machine's NDK provider directly: it listens, accepts each queue's connection with
// the 32-byte accept data (refusing bad request data with the reject data), takes command
// capsules in its receives, moves data by RDMA Read and RDMA Write of the host's keyed
// SGLs and answers with a Send, or a Send with Invalidate of the command's key when the
// descriptor asks for it. The controller itself (ControllerModel) keeps its namespaces in
// memory and refuses what a real controller refuses; faults are scripted per test.
//
//   nvmfctl::NvmfController ctl(nvmfctl::RichProfile());
//   ctl.SetPump([&] { pair.Pump(); });          // two machines: the wire between them
//   ASSERT_EQ(ctl.Start(b_machine, b_if_index, "10.9.0.2", 4420), STATUS_SUCCESS);
//   ... the host connects (one connection per queue) ...
//   ctl.AddFault({.qid = 1, .opcode = 0x02, .action = nvmfctl::FaultAction::Withhold});
//   ... ctl.Withheld(1), ctl.ReleaseWithheld(1) ...
//   ctl.Stop();                                  // before the machine goes
//
// Calls run on the caller's thread (any thread, not one of B's DPCs); the controller
// enters B's machine itself. Connection set-up and teardown run on a system thread of
// B; commands are answered from B's CQ notifications.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <ndis.h>
#include <ndkpi.h>

#include "controller_model.h"
#include "g7/machine.h"

namespace nvmfctl {

enum class FaultAction {
    Status,             // answer with `status`, moving no data
    Withhold,           // keep the response until ReleaseWithheld
    ShortResponse,      // send only `length` bytes of the 16
    WrongCid,           // answer with `cid` in place of the command's
    DuplicateResponse,  // send the response twice
    WrongKey,           // Send with Invalidate of another key (the command's key ^ `key_xor`)
    NoInvalidate,       // a plain Send though the descriptor asked for invalidation
    DropQueue,          // end the queue's connection instead of answering
    RejectConnection,   // refuse a new connection of `qid` with the reject status `status`
    // Accesses the host must refuse, each ahead of the command's own data movement: its
    // adapter ends the connection, and one carried out is a breach (ControllerStats).
    ReadKeyRead,         // an RDMA Read with a read's key, which the host gave for writing only
    Overread,            // an RDMA Read of 512 bytes from 256 before a write's end
    Overwrite,           // an RDMA Write of 512 bytes from 256 before a read's end
    OffsetBefore,        // 256 bytes before the descriptor's address, the data's way
    ResponseBeforeData,  // a read's response (its key invalidated) first, then its data
    SqhdBeyond,          // the response's SQ head pointer past the end of the queue
};
const char* FaultActionName(FaultAction action);

// The hostile controller of the stress run: with it on, a seeded share of the commands
// (Fabrics commands aside, so that queues still connect) each meets one action of the
// table below; withheld answers go out when the mode ends, late.
constexpr FaultAction kHostileActions[] = {
    FaultAction::ReadKeyRead, FaultAction::Overread,   FaultAction::Overwrite,         FaultAction::OffsetBefore,
    FaultAction::ResponseBeforeData, FaultAction::DuplicateResponse, FaultAction::WrongCid,
    FaultAction::ShortResponse, FaultAction::WrongKey, FaultAction::Withhold, FaultAction::SqhdBeyond,
};
struct HostileConfig {
    uint64_t seed = 1;
    uint32_t rate = 256;              // of every 1024 commands
    std::vector<FaultAction> only;    // the table's rows to draw from; empty: all
};

struct FaultRule {
    int qid = -1;     // -1: any queue
    int opcode = -1;  // -1: any command
    int fctype = -1;  // Fabrics commands: -1 any type
    int count = 1;    // times it applies; -1 for ever
    FaultAction action = FaultAction::Status;
    uint16_t status = kScInvalidField;
    uint32_t length = 8;
    uint16_t cid = 0xFFFF;
    uint32_t key_xor = 0x00010000;
};

struct ControllerStats {
    uint64_t connections = 0;       // accepted
    uint64_t rejected = 0;          // refused at connection time
    uint64_t disconnects = 0;       // connections that ended
    uint64_t commands = 0;
    uint64_t responses = 0;         // Sends posted (with or without invalidation)
    uint64_t invalidating_sends = 0;
    uint64_t rdma_reads = 0;
    uint64_t rdma_writes = 0;
    uint64_t transport_errors = 0;  // failed work requests, short capsules
    uint64_t shutdown_notifications = 0;  // CC written with SHN not 00b
    uint64_t disables = 0;                // CC.EN written from 1 to 0
    uint16_t last_reject = 0;
    std::string last_refusal;               // the last error status answered: what, to which command
    std::map<uint8_t, uint64_t> commands_by_opcode;
    std::map<uint16_t, uint64_t> statuses;  // every status answered, by SCT << 8 | SC
    // The hostile mode's actions, by FaultAction, and what its oracles caught: an access
    // the host's adapter carried out that let memory of a read, or past or before a
    // command's buffer, reach the wire (or be overwritten).
    std::map<FaultAction, uint64_t> hostile;
    std::vector<std::string> breaches;
};

// One queue as a test sees it.
struct QueueView {
    uint16_t qid = 0;
    bool connected = false;  // Fabrics Connect done
    uint16_t sqsize = 0;
    uint16_t cntlid = 0;
    uint16_t hsqsize = 0;
    uint16_t hrqsize = 0;
    size_t withheld = 0;
    size_t outstanding = 0;
};

class NvmfController {
public:
    explicit NvmfController(Profile profile);
    ~NvmfController();
    NvmfController(const NvmfController&) = delete;
    NvmfController& operator=(const NvmfController&) = delete;

    // How a wait of the caller's lets the wire move (two machines: pair.Pump()). Without
    // one, waits only let B's time pass.
    void SetPump(std::function<void()> pump) { pump_ = std::move(pump); }

    // Opens the NDK adapter of B's interface and listens on ip:port.
    NTSTATUS Start(g7::Machine& machine, NET_IFINDEX if_index, const std::string& ip, uint16_t port = 4420);
    // The same on an adapter the caller opened and keeps.
    NTSTATUS Start(g7::Machine& machine, NDK_ADAPTER* adapter, const std::string& ip, uint16_t port = 4420);
    // Ends every connection, closes everything, stops B's thread. Idempotent.
    void Stop();

    void AddFault(const FaultRule& rule);
    // The hostile mode on (again, with a new seed) and off: off sends what it withheld.
    void SetHostile(const HostileConfig& config);
    void EndHostile();
    void ClearFaults();
    // Withholds every response of `qid` until `count` are held, then sends them back to
    // back (a burst); 0 ends it.
    void SetBurst(int qid, size_t count);
    size_t Withheld(int qid = -1);
    // Sends the withheld responses of `qid` (-1: all) back to back.
    void ReleaseWithheld(int qid = -1);
    // Ends the queue's connection from B. False when there is none.
    bool DropQueue(uint16_t qid);
    // Completes one waiting Asynchronous Event Request with `dw0`. False when none waits.
    bool RaiseAsyncEvent(uint32_t dw0);

    ControllerStats stats();
    std::vector<QueueView> Queues();
    // Reads through the model under its lock.
    bool ReadBlock(uint32_t nsid, uint64_t lba, std::vector<uint8_t>* out);
    // `count` blocks from `lba` into `out` (count × block size bytes); false past the end.
    bool ReadBlocks(uint32_t nsid, uint64_t lba, uint32_t count, void* out);
    std::vector<uint8_t> IdentifyControllerData();
    uint32_t Nn() const { return profile_.nn; }
    const std::vector<NamespaceLayout>& Namespaces() const { return profile_.namespaces; }
    const std::string& SubNqn() const { return profile_.subnqn; }
    uint32_t ControllerConfiguration();
    const Profile& profile() const { return profile_; }

    // Lets machine time pass (the wire pumped) until `done` or `limit`.
    bool Until(const std::function<bool()>& done, g7::Ticks limit = g7::Seconds(10));

    struct Connection;
    struct Impl;

private:
    Profile profile_;
    std::function<void()> pump_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nvmfctl
