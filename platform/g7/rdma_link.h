// A link between one connection (tid) on each of two simulated adapters, over which
// their RDMA engines speak DDP/RDMAP (RFC 5041, RFC 5040): what an offloaded TCP
// connection will carry once the adapter offloads TCP. The test or the scenario joins
// the tids (as the connection manager would have connected them) before it moves the
// QPs to RTS; messages sent before the peer's QP is initialised wait at the peer.
//
// Delivery works as g7::Wire's: between adapters of one machine a message reaches the
// other end at once, after the sending adapter's lock is dropped, on the sending thread;
// between two machines it waits until Deliver() (or Pump()) hands it over in order, under
// the receiving machine's scope, so the receiving adapter's interrupts and DPCs belong
// to its own machine.
//
//   g7::SimRdmaLink link(a.adapter(), tid_a, b.adapter(), tid_b);
//   ... FW_RI_WR init on both sides, post work requests ...
//   link.Pump();   // until nothing waits on the link
//
// Destroy the link before either adapter. The adapters' own acknowledgements travel on
// the link too (they complete SENDs and WRITEs at their senders), but are not segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "g7/adapter.h"

namespace g7 {

struct RdmaLinkState;

class SimRdmaLink {
public:
    struct Options {
        // The ingress queue each end's FW_RI_WR answers, asynchronous errors and
        // RDMA_TERMINATE messages go to; none: the adapter's control ring's completion
        // queue (what a connection's queue is by default).
        std::optional<ULONG> reply_iq_a;
        std::optional<ULONG> reply_iq_b;
    };
    // Joining a tid that is joined already on its adapter is a platform misuse.
    SimRdmaLink(SimAdapter& a, ULONG tid_a, SimAdapter& b, ULONG tid_b, Options options = {});
    ~SimRdmaLink();
    SimRdmaLink(const SimRdmaLink&) = delete;
    SimRdmaLink& operator=(const SimRdmaLink&) = delete;

    // Hands what waits between two machines to the receiving ends, in order. Call it
    // from a thread of no machine or of one of the two. False when nothing waited.
    bool Deliver();
    // Deliver() until nothing waits (at most `rounds` times); returns the rounds that
    // delivered something.
    size_t Pump(size_t rounds = 10000);
    // Items (segments and acknowledgements) waiting to be delivered.
    size_t Waiting() const;

    struct Counters {
        uint64_t segments = 0;  // DDP segments sent by that end
        uint64_t bytes = 0;     // their bytes, headers included
        uint64_t acks = 0;      // messages it acknowledged
    };
    Counters FromA() const;
    Counters FromB() const;

    // Called with every DDP segment before it is delivered (from_a: sent by end A).
    void SetSegmentObserver(std::function<void(bool from_a, const uint8_t* segment, size_t length)> observer);
    // The next SEND that end sends skips one MSN, as if a message had been lost.
    void InjectMsnGap(bool from_a);
    // A segment as if the peer of that end had sent it (delivered in order with the rest).
    void InjectSegment(bool to_a, const uint8_t* segment, size_t length);

private:
    std::shared_ptr<RdmaLinkState> state_;
};

}  // namespace g7
