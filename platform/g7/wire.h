// A wire between two simulated ports (of one adapter or two, of one machine or two):
// every frame one end transmits is received by the other, counted, and written to a
// pcap capture when one is open. The same adapter and port at both ends is a loopback
// plug.
//
// A wire made between two bus children's adapters follows their ports' links: nothing
// crosses while either end's link is down (whoever took it down), and Pull() cuts the
// cable: both links go down through their bus children, so both drivers hear of it, and
// every frame sent or waiting on the wire until Replug() is lost, as a cut cable loses
// it. A lost frame is counted, but neither observed nor captured: it never crossed.
//
// Between ports of one machine a frame reaches the other end at once, on the sending
// thread. Between two machines it waits on the wire until Deliver() hands it over on a
// thread of the receiving machine: the sending port transmits on one of its own
// machine's threads (often a DPC), while the interrupt the receiving adapter raises and
// the DPC that follows belong to the receiving machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/pcap.h"

namespace g7 {

class Wire {
public:
    Wire(SimAdapter& a, ULONG port_a, SimAdapter& b, ULONG port_b);
    // Between the bus children's adapters, following their links (destroy the wire
    // before either child).
    Wire(BusChild& a, ULONG port_a, BusChild& b, ULONG port_b);
    // Unplugs: both ports' transmit handlers are removed.
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    // Captures every frame both ways to `file` (see g7/pcap.h), stamped with the sending
    // adapter's machine clock in nanoseconds; frames the file refuses (its size bound)
    // are carried all the same. The caller may keep the file to watch its size.
    void CaptureTo(std::shared_ptr<PcapFile> file);
    // The same into a new file at `pcap_path` without a size bound. False when the file
    // cannot be created.
    bool CaptureTo(const std::string& pcap_path);
    // Frames leave each end one after another at this speed: a capture stamps a frame
    // no earlier than the end of the previous frame from the same end (with preamble,
    // FCS and gap), as a capture of a real link shows a burst. 0, the default, stamps
    // each frame when it was sent.
    void SetLinkSpeed(ULONG mbps);

    struct Counters {
        uint64_t frames = 0;
        uint64_t bytes = 0;
        // Sent by this end and lost: the cable pulled or a link down at either end. A
        // frame lost while it waited between two machines had been put on the cable
        // and counts in `frames` too.
        uint64_t lost_frames = 0;
    };
    Counters FromA() const;
    Counters FromB() const;

    // Hands the frames waiting between two machines to their receiving ports, each
    // under its receiving machine's scope. Call it from a thread that belongs to no
    // machine, or to one of the two. False when none waited.
    bool Deliver();

    // Cuts the cable: the frames waiting on it are lost, then each end's bus child (if
    // any) takes its port's link down and reports it to its driver, on the end's
    // machine. Replug() joins the cable again and brings each link up at the speed and
    // pause the bus child is configured with. Call them from a thread that belongs to no
    // machine, or to one of the two; a second Pull() or Replug() in a row does nothing.
    void Pull();
    void Replug();
    bool pulled() const;

    // What becomes of the frames one end sends between two machines while its links stay
    // up, as a peer that stops answering or answers late looks: Hold keeps them on the
    // wire (Deliver leaves them) until the end is set back to Carry, which lets them go
    // on the next Deliver; Drop loses them (counted as lost), the held ones too.
    enum class Flow { Carry, Hold, Drop };
    void SetFlow(bool from_a, Flow flow);

    // Called for every frame before it is delivered (from_a: sent by end A).
    void SetFrameObserver(std::function<void(bool from_a, const uint8_t* frame, size_t length)> observer);

    // A third station on end B's side of the link, as a host beside B on a hub: the frames
    // end A sends to `mac` go to `take` instead of B (on the sending thread, counted and
    // captured as ever), and what the station sends with SendFromStation reaches end A as
    // B's frames do (held, dropped or lost with them). Set while no traffic flows; an
    // empty `take` removes the station.
    void SetStationBesideB(const uint8_t (&mac)[6], std::function<void(const uint8_t* frame, size_t length)> take);
    void SendFromStation(const uint8_t* frame, size_t length);

    struct State;

private:
    // Shared with the handlers the ports hold.
    std::shared_ptr<State> state_;
};

}  // namespace g7
