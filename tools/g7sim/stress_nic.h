// qvg7ndis's stress round in parts (see stress_nic.cpp): the round itself keeps the
// frames on A's RSS and VM queues, the OIDs, the control-device requests and the NDK
// connection; each other kind of work A's driver serves is a part of its own, with its
// set-up, its requests in flight, what it does when A's adapter goes, how it comes back
// and the little work it must carry again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "g7/back_to_back.h"
#include "g7/frames.h"
#include "stress.h"

namespace g7sim {

// How A's adapter virtualises its receive queues in a round: VM queues (a VMQ host) or a
// NIC switch with VPorts and a virtual function (an SR-IOV host). An adapter is in one
// mode or the other (a VM queue's allocation ends the switch mode), as the system
// configures it; each round draws one from its seed.
enum class NicVirtualisation { VmQueues, NicSwitch };

// What a part needs of the round: its environment, its tracked requests, the lists it
// sends through either machine's NDIS (their completions are the round's), and what A
// and B received.
class NicRoundServices {
public:
    virtual ~NicRoundServices() = default;
    virtual RoundEnv& env() = 0;
    virtual Tracked* Track(const std::string& kind) = 0;
    virtual void End(Tracked* request) = 0;
    // The tracked requests of these kinds that have not ended.
    virtual std::vector<Tracked*> UnendedOf(const std::vector<std::string>& kinds) = 0;
    // Requests of the recovery's work that ended wrongly: the recovery's check fails.
    virtual void CarryFailed(const std::string& what) = 0;
    // Whether the work started now is the recovery's (which must succeed).
    virtual bool Carrying() const = 0;
    // A list of `segments` TCP segments of `flow` sent by A (from_a) or B through NDIS,
    // tracked as `kind` until its send completes; `queue_id` names the VPort a list of A
    // leaves by (0: none).
    virtual void SendList(bool from_a, const g7::FrameFields& flow, unsigned segments, const char* kind,
                          unsigned queue_id = 0) = 0;
    // Lists indicated on A with VPort `queue_id` in their filtering information; lists
    // indicated on B whose first frame came from `source`.
    virtual uint64_t ReceivedOnA(unsigned queue_id) = 0;
    virtual uint64_t ReceivedOnBFrom(const std::array<uint8_t, 6>& source) = 0;
};

// One kind of work of the round.
class NicWork {
public:
    explicit NicWork(NicRoundServices& round) : round_(round) {}
    virtual ~NicWork() = default;
    NicWork(const NicWork&) = delete;
    NicWork& operator=(const NicWork&) = delete;

    // What the pair needs for it: keywords and what the machines offer.
    virtual void Prepare(g7::BackToBackOptions&) {}
    // Its objects, once the pair and A's receive-side scaling are up. False (the outcome
    // told) when they could not be made.
    virtual bool SetUp() = 0;
    // Its requests, none waited for.
    virtual void Start() = 0;
    // On every step of the round's waits (a thread of A): take what ended.
    virtual void Tick() {}
    // A's device is being pulled: what learns of it by itself (a process told by the
    // system's device notification) starts to react, as the driver gets the surprise
    // removal's notice. On a thread of A; it must not wait.
    virtual void Removed() {}
    // Before the system pauses A's adapter (for a halt, a stop, a sleep or a restart) or,
    // after a surprise removal, halts it: what stands above the adapter lets it go, as
    // a bound protocol unbinds or a host takes a virtual function back from its guest
    // (`hardware_gone`: the device was pulled or failed). On a thread of A while the
    // wire moves; it may let machine time pass.
    virtual void Leave(bool hardware_gone) = 0;
    // After the event, with A's adapter running again: its objects made again where they
    // went (`new_adapter`: A's adapter was initialised again, so everything it held went
    // with the old one). False (the outcome told) when they could not be.
    virtual bool Recover(bool new_adapter) = 0;
    // A little of its work again, after the recovery (tracked as the recovery's).
    virtual void Carry() = 0;
    // Once the recovery's requests ended: empty when the part carried its work, else why not.
    virtual std::string Carried() = 0;
    // Everything closed before the machines go; failures go to the outcome.
    virtual void TearDown() = 0;
    // What it did, for the round's summary line.
    virtual std::string Counts() = 0;

protected:
    RoundEnv& env() { return round_.env(); }
    Outcome& outcome() { return round_.env().outcome(); }
    NicRoundServices& round_;
};

// Host VPort `vport` (the host's own, no function's) with `pairs` queue pairs,
// activated, with filter `filter_id` for `mac` on it, as the host's NDIS makes one for a
// VM's network adapter. False, with why, at the first request A's adapter refused.
bool MakeHostVPort(g7::BackToBackHost& host, ULONG vport, ULONG pairs, ULONG filter_id,
                   const std::array<uint8_t, 6>& mac, std::string* why);

// The parts. The NIC switch's (a host VPort with its traffic, and a virtual function
// whose guest machine runs qvg7ndis and trades frames with B) exists in NicSwitch rounds.
std::unique_ptr<NicWork> MakeSwitchWork(NicRoundServices& round);
std::unique_ptr<NicWork> MakePacketDirectWork(NicRoundServices& round, NicVirtualisation mode);
std::unique_ptr<NicWork> MakeUserVerbsWork(NicRoundServices& round);

}  // namespace g7sim
