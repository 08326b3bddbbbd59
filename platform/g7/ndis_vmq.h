// VM queues (VMQ) on the NDIS miniport host, for tests and g7sim: the calls the
// virtual switch makes on an adapter's queues and filters, the shared memory NDIS hands
// out for the queues' receive buffers, and what NDIS checks of the frames indicated on
// them.
//
// The switch's calls are OID requests delivered as NDIS delivers any (g7/ndis_oid.h):
// OID_RECEIVE_FILTER_ALLOCATE_QUEUE, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE,
// OID_RECEIVE_FILTER_SET_FILTER, OID_RECEIVE_FILTER_CLEAR_FILTER and
// OID_RECEIVE_FILTER_FREE_QUEUE, with the records NDIS builds for them. NDIS keeps its
// own view from the answers: a queue exists from an allocation the miniport answered
// with success to a free it answered with success, a filter from its set to its clear.
//
// Shared memory (NdisAllocateSharedMemory, NdisFreeSharedMemory, found by name once
// NdisSetRoutinePresent makes them present). NDIS takes it from the memory of the
// virtual machine a queue serves: page-aligned host memory, reachable by the adapter's
// device (its DMA adapter, as the bus registered it) in runs of at most
// element_bytes (one scatter-gather element each; 0: the whole allocation in one run).
// A request larger than max_allocation (when not 0) fails with NDIS_STATUS_RESOURCES,
// as does the fault point "NdisAllocateSharedMemory". Checked, as bug checks: PASSIVE_
// LEVEL, a parameter header of revision 1 (0x40 bytes) or 2 (0x44), a length and a list
// buffer, a queue id NDIS allocated on this adapter (or 0), a free of a handle the
// adapter does not hold. A scatter-gather buffer too small for the elements answers
// NDIS_STATUS_BUFFER_TOO_SHORT. Findings: an allocation of a queue still held when the
// miniport answers that queue's free with success, and any still held after its halt
// (NDIS then frees them).
//
// Indications (on top of g7/ndis_receive.h's checks), as bug checks: with
// NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID every net buffer names its data's
// shared memory: segments of live allocations of the adapter, inside them, as long
// together as the net buffer's data and holding the same bytes; a list's queue id
// (its filtering information) is 0 or a queue NDIS allocated, and a list of a queue
// other than 0 lies in that queue's memory; with NDIS_RECEIVE_FLAGS_SINGLE_QUEUE every
// list of the indication names the same queue.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "g7/ndis.h"
#include "g7/ndis_oid.h"
#include <ndis.h>

namespace g7 {

struct NdisSharedMemoryLimits {
    size_t max_allocation = 0;  // bytes; 0: no limit
    size_t element_bytes = 0;   // bytes per scatter-gather element, a page multiple; 0: one element
};
// Per machine; takes effect for later allocations.
void NdisSetSharedMemoryLimits(Machine& machine, const NdisSharedMemoryLimits& limits);

// One allocation the adapter holds.
struct NdisSharedMemoryInfo {
    ULONG queue_id = 0;
    ULONG vport_id = 0;  // revision 2 only
    NDIS_SHARED_MEMORY_USAGE usage = NdisSharedMemoryUsageUndefined;
    UCHAR revision = 0;
    ULONG length = 0;
    ULONG elements = 0;
};
std::vector<NdisSharedMemoryInfo> NdisSharedMemoryAllocations(NdisAdapter* adapter);

// The queues and filters NDIS believes the adapter holds.
std::vector<ULONG> NdisVmQueues(NdisAdapter* adapter);
size_t NdisVmFilterCount(NdisAdapter* adapter);

// --- The virtual switch's calls. Each returns NDIS's outcome of the request.

struct VmqQueueRequest {
    ULONG queue_id = 1;
    ULONG queue_type = NdisReceiveQueueTypeVMQueue;
    GROUP_AFFINITY affinity{1, 0, {0, 0, 0}};  // processor 0 of group 0
    ULONG suggested_buffers = 0;               // 0: the miniport's default
    ULONG lookahead = 0;                       // with NDIS_RECEIVE_QUEUE_PARAMETERS_LOOKAHEAD_SPLIT_REQUIRED
    ULONG flags = 0;
};
NdisOidResult NdisVmqAllocateQueue(NdisAdapter* adapter, const VmqQueueRequest& request);

struct VmqCompletion {
    NdisOidResult result;
    std::vector<NDIS_STATUS> statuses;  // per queue, as the miniport wrote them
};
VmqCompletion NdisVmqCompleteAllocation(NdisAdapter* adapter, const std::vector<ULONG>& queue_ids);

struct VmqFilter {
    ULONG queue_id = 1;
    ULONG filter_id = 1;
    std::array<uint8_t, 6> mac{};
    std::optional<USHORT> vlan;      // a VLAN id test besides the address
    bool untagged_or_zero = false;   // the address test's flag
    ULONG flags = 0;                 // the filter's (NDIS_RECEIVE_FILTER_PACKET_ENCAPSULATION)
};
// The buffer NDIS builds for a filter: the parameters, then the address test and the
// VLAN test, if any, 56 bytes apart.
std::vector<uint8_t> NdisVmqFilterParameters(const VmqFilter& filter);
NdisOidResult NdisVmqSetFilter(NdisAdapter* adapter, const VmqFilter& filter);
NdisOidResult NdisVmqClearFilter(NdisAdapter* adapter, ULONG queue_id, ULONG filter_id);
NdisOidResult NdisVmqFreeQueue(NdisAdapter* adapter, ULONG queue_id);

}  // namespace g7
