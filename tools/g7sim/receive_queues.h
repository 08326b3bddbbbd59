// Receive-side scaling as the stack turns it on, and what each Ethernet receive queue
// of an adapter indicated: the traffic scenario's view of how flows spread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace g7 {
struct NdisAdapter;
class SimAdapter;
}

namespace g7sim {

// Sets OID_GEN_RECEIVE_SCALE_PARAMETERS on `adapter` as NDIS does when the stack
// enables RSS: Toeplitz over IPv4, TCP/IPv4, IPv6 and TCP/IPv6, a 40-byte key and a
// 128-entry indirection table spread over processors 0 to processors - 1 of group 0.
// Call on a thread of the adapter's machine. Returns whether the request succeeded;
// `outcome` says what the request asked and what it got.
bool EnableReceiveScaling(g7::NdisAdapter* adapter, int processors, std::string* outcome);

// The processor EnableReceiveScaling's table names for a list of hash value `hash` on a
// VI of `slots` RSS slots (the device picks the slot from the hash, the slot repeats the
// table cyclically).
unsigned ReceiveScalingProcessor(unsigned long hash, int processors, size_t slots);

// Whether the device behind `adapter` hashes as EnableReceiveScaling asked: its VI's
// key is the key sent, its hash types are the four asked for and its table names
// only the adapter's Ethernet receive queues, `outcome` describing it; `slots` gets the
// VI's number of RSS slots.
bool ReceiveScalingProgrammed(g7::NdisAdapter* adapter, const g7::SimAdapter& device, std::string* outcome,
                              size_t* slots);

// Sets OID_TCP_OFFLOAD_PARAMETERS on `adapter` to turn NVGRE and VXLAN encapsulated-
// packet offload on, as the stack does when a virtual switch asks for it; on G7 and G8
// the adapter then programs the filters that steer tunnelled frames to its encapsulation
// queue. Call on a thread of the adapter's machine. Returns whether the request
// succeeded; `outcome` says what it got.
bool EnableEncapsulation(g7::NdisAdapter* adapter, std::string* outcome);

// The encapsulation (NVGRE) receive queue of an adapter: what its filters steered to it
// and what it sent round the loopback channel; `present` false on an adapter without one
// (G9 handles tunnelled frames itself).
struct EncapsulationQueueCount {
    bool present = false;
    unsigned queue_id = 0;
    unsigned filters = 0;    // its steering filters the adapter holds as valid
    uint64_t forwarded = 0;  // frames sent round the loopback channel
    uint64_t dropped = 0;
};
EncapsulationQueueCount EncapsulationQueue(g7::NdisAdapter* adapter);

struct ReceiveQueueCount {
    unsigned index = 0;       // among the adapter's Ethernet receive queues
    unsigned queue_id = 0;    // the adapter's id of the queue
    unsigned processor = 0;   // where its DPC runs (group 0 number)
    uint64_t frames = 0;      // lists it indicated to NDIS
    uint64_t bytes = 0;
    // Receive segment coalescing: segments merged into a held frame, and frames it could
    // not take (not a TCP segment with a verified checksum; too small on a VPort).
    uint64_t coalesced_segments = 0;
    uint64_t not_eligible = 0;
    uint64_t too_small = 0;
};

// The Ethernet receive queues of an initialised adapter with what each indicated.
// Call on a thread of the adapter's machine while nothing is received.
std::vector<ReceiveQueueCount> ReceiveQueueCounts(g7::NdisAdapter* adapter);

}  // namespace g7sim
