// The receiver's VM queues, through the switch's OIDs as NDIS delivers them.
#include "vm_queues.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "g7/bus.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_vmq.h"

namespace g7sim {

namespace {

constexpr unsigned kLookaheadSplit = 14;

std::string Status(const char* what, unsigned id, NDIS_STATUS status)
{
    char text[128];
    snprintf(text, sizeof(text), "%s of VM queue %u refused (%#x)", what, id, static_cast<unsigned>(status));
    return text;
}

}  // namespace

// Call this while the child's configuration can still change, since it edits that in place. Only
// the SR-IOV bit is cleared, and the filter id count is only ever raised: 256 becomes 512, 1024
// stays.
void PrepareForVmQueues(g7::Machine& machine, g7::BusChildConfig& child)
{
    g7::NdisSetRoutinePresent(machine, "NdisAllocateSharedMemory", true);
    g7::NdisSetRoutinePresent(machine, "NdisFreeSharedMemory", true);
    child.capability_flags &= ~VBD_CAP_SRIOV;
    // Each VM's filter takes a filter id for IPv4 and an aligned block of four for IPv6:
    // room for 63 of them beside the encapsulation queue's.
    child.adapter.nftids = std::max<ULONG>(child.adapter.nftids, 512);
}

// The low 16 bits of the index fill the last two bytes, high byte first: 258 gives
// 02:16:3e:00:01:02. Indexes 65536 apart would share an address.
std::array<uint8_t, 6> VmMac(unsigned index)
{
    return {0x02, 0x16, 0x3e, 0x00, static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
}

// Allocates and filters the queues one by one, then completes them together. `processors` must be
// above zero, as it is a divisor. On a refusal it returns at once without undoing anything;
// `queues` then holds what was allocated, which is what TearDownVmQueues needs.
bool SetUpVmQueues(g7::NdisAdapter* adapter, unsigned count, int processors, std::vector<VmQueue>* queues,
                   std::string* outcome)
{
    queues->clear();
    std::vector<ULONG> ids;
    for (unsigned i = 1; i <= count; i++) {
        VmQueue q;
        q.id = i;
        q.mac = VmMac(i);
        q.split = i % 2 == 0;
        // With 4 processors, queue 3 goes to processor 3, queue 4 to 0 and queue 5 to 1.
        q.processor = static_cast<unsigned>(i % static_cast<unsigned>(processors));
        g7::VmqQueueRequest r;
        r.queue_id = i;
        r.affinity.Mask = KAFFINITY{1} << q.processor;
        r.lookahead = q.split ? kLookaheadSplit : 0;
        g7::NdisOidResult result = g7::NdisVmqAllocateQueue(adapter, r);
        if (result.status != NDIS_STATUS_SUCCESS) {
            *outcome = Status("the allocation", i, result.status);
            return false;
        }
        // Listed before its filter is requested, so that a queue whose filter is refused can still
        // be freed.
        queues->push_back(q);
        g7::VmqFilter f;
        f.queue_id = i;
        f.filter_id = i;
        f.mac = q.mac;
        result = g7::NdisVmqSetFilter(adapter, f);
        if (result.status != NDIS_STATUS_SUCCESS) {
            *outcome = Status("the filter", i, result.status);
            return false;
        }
        queues->back().filter_set = true;
        ids.push_back(i);
    }
    g7::VmqCompletion c = g7::NdisVmqCompleteAllocation(adapter, ids);
    // The statuses are matched to `ids` by position; only the first refusal is reported.
    for (size_t i = 0; i < c.statuses.size(); i++) {
        if (c.statuses[i] != NDIS_STATUS_SUCCESS) {
            *outcome = Status("the completion", ids[i], c.statuses[i]);
            return false;
        }
    }
    char text[160];
    snprintf(text, sizeof(text), "%u VM queues allocated, each with a filter for its VM's address and running",
             count);
    *outcome = text;
    return true;
}

// Stops at the first refusal, leaving the later queues allocated.
bool TearDownVmQueues(g7::NdisAdapter* adapter, const std::vector<VmQueue>& queues, std::string* outcome)
{
    for (const VmQueue& q : queues) {
        g7::NdisOidResult r;
        // SetUpVmQueues uses the queue's id as its filter's id too, hence `q.id` twice.
        r.status = q.filter_set ? g7::NdisVmqClearFilter(adapter, q.id, q.id).status : NDIS_STATUS_SUCCESS;
        if (r.status != NDIS_STATUS_SUCCESS) {
            *outcome = Status("clearing the filter", q.id, r.status);
            return false;
        }
        r = g7::NdisVmqFreeQueue(adapter, q.id);
        if (r.status != NDIS_STATUS_SUCCESS) {
            *outcome = Status("freeing", q.id, r.status);
            return false;
        }
    }
    // These counts cover the whole adapter, so anything still held outside `queues` also makes the
    // result false.
    const size_t memory = g7::NdisSharedMemoryAllocations(adapter).size();
    const size_t left = g7::NdisVmQueues(adapter).size();
    char text[160];
    snprintf(text, sizeof(text), "%zu VM queues freed; %zu shared-memory allocations and %zu queues left", queues.size(),
             memory, left);
    *outcome = text;
    return memory == 0 && left == 0;
}

// Credits a frame to the queue that owns its destination address, whichever queue delivered it:
// one for queue 2's address arriving on queue 1 raises queue 2's `elsewhere`. A frame for an
// address not in the list is not counted.
void CountVmQueueList(std::vector<VmQueue>* queues, unsigned queue_id, const uint8_t* destination)
{
    for (VmQueue& q : *queues) {
        if (memcmp(q.mac.data(), destination, 6) != 0) continue;
        if (queue_id == q.id) q.frames++;
        else q.elsewhere++;
        return;
    }
}

}  // namespace g7sim
