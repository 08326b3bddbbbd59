// VM queues of the traffic scenario's receiver: the virtual switch's calls that give
// each of N virtual machines a queue with a filter for its MAC address, what each queue
// was handed, and the calls that take them down again.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace g7 {
struct NdisAdapter;
class Machine;
struct BusChildConfig;
}

namespace g7sim {

struct VmQueue {
    unsigned id = 0;                 // the NDIS queue id (1..63)
    std::array<uint8_t, 6> mac{};    // the virtual machine's address, the queue's one filter
    bool split = false;              // the queue splits each frame's header off (lookahead 14)
    bool filter_set = false;         // its filter was taken
    unsigned processor = 0;          // of its affinity
    uint64_t frames = 0;             // lists for its address indicated with its id
    uint64_t elsewhere = 0;          // lists for its address indicated with another id
};

// What a machine needs to offer VM queues: NDIS's shared memory (found by the driver
// when it loads) and a bus child that offers no SR-IOV (whose adapter reports VMQ).
void PrepareForVmQueues(g7::Machine& machine, g7::BusChildConfig& child);

// The address of virtual machine `index` (1-based).
std::array<uint8_t, 6> VmMac(unsigned index);

// Allocates `count` queues (ids 1..count, every other one with a lookahead split, their
// processors round `processors`), sets each one's address filter and completes them as
// the virtual switch does. Call on a thread of the adapter's machine. False, with the
// first refusal in `outcome`, when any step fails; `queues` then holds those allocated,
// for TearDownVmQueues.
bool SetUpVmQueues(g7::NdisAdapter* adapter, unsigned count, int processors, std::vector<VmQueue>* queues,
                   std::string* outcome);

// Clears each queue's filter (when set) and frees it; then checks that the adapter holds no shared
// memory, and NDIS no queue. False, with what is left in `outcome`, otherwise.
bool TearDownVmQueues(g7::NdisAdapter* adapter, const std::vector<VmQueue>& queues, std::string* outcome);

// Counts one received list for a queue: `queue_id` as indicated, `destination` its
// frame's destination address.
void CountVmQueueList(std::vector<VmQueue>* queues, unsigned queue_id, const uint8_t* destination);

}  // namespace g7sim
