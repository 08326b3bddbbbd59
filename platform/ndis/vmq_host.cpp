// VM queues on the NDIS host: the shared memory NDIS hands out for the queues' receive
// buffers, NDIS's view of the queues and filters a miniport accepted, the checks of
// frames indicated on them, and the virtual switch's requests.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/ndis_vmq.h"
#include "host.h"
#include "ndis/switch_records.h"

namespace g7 {

namespace {

// Keeps the host side of VM queues: it allocates shared memory for a driver, maps it for DMA, and
// remembers per adapter which blocks, queues, filters and VPorts exist. Successful OID answers
// update the queue, filter and VPort sets, and those sets then decide which allocations and
// receive indications are accepted. Indicated frames are compared byte for byte with the shared
// memory their segments name. The per-adapter state is guarded by the NDIS lock, while blocks are
// destroyed after they have left the maps and the lock is released. A further group of calls
// builds the queue and filter requests and reports the recorded state.
constexpr size_t kPage = PAGE_SIZE;
// NDIS_NIC_SWITCH_DELETE_VPORT_PARAMETERS: header, flags, then the VPort id.
constexpr size_t kDeleteVPortId = 8;

NdisAdapter* AdapterOf(NDIS_HANDLE handle, const char* call) { return NdisAdapterFromHandle(handle, call); }

// Unmaps and frees one block (NDIS lock not held; the block is off the adapter's maps).
void DestroyBlock(std::unique_ptr<NdisSharedMemoryBlock> block)
{
    // The mappings go first, while both the DMA adapter and the memory behind them still exist.
    for (ULONG64 bus : block->runs) UnmapDmaRange(block->dma, bus);
    // A DMA adapter found in the machine's device table is shared and stays. One created just for
    // this block goes with it.
    if (block->own_dma) FreeDmaAdapter(block->dma);
    ::operator delete(block->memory, std::align_val_t(kPage));
}

// Takes the NDIS lock itself, so a caller must not hold it. Code already under the lock appends to
// the findings directly, as the free-queue case below does.
void Finding(NdisAdapter* a, const char* text)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisStateLocked(*a->machine).findings.push_back({"ndis", text});
}

// Reads a ULONG in host byte order. A field that does not fit entirely in the buffer reads as 0:
// with 10 bytes and offset 8, the end would be 12, so the result is 0.
ULONG U32At(const std::vector<uint8_t>& b, size_t offset)
{
    ULONG v = 0;
    if (offset + sizeof(v) <= b.size()) memcpy(&v, b.data() + offset, sizeof(v));
    return v;
}

// The bytes of a net buffer's data (the frames NdisReceivedFrames gives are the net
// buffers of a list, in order).
// queue_id names a VPort (the switch runs) or a VM queue; 0 checks no owner.
bool SegmentsHold(NdisAdapter* a, const NET_BUFFER_SHARED_MEMORY* segment, const std::vector<uint8_t>& data,
                  ULONG queue_id, bool vport, const char** why)
{
    // Counts the bytes matched so far and is also the position in the frame where the next segment
    // has to continue.
    size_t at = 0;
    int segments = 0;
    std::lock_guard<std::mutex> lk(NdisLock());
    for (; segment != nullptr; segment = segment->NextSharedMemorySegment) {
        // Bounds the walk, so a list linked into a circle ends here too: 64 segments pass, the
        // 65th fails.
        if (++segments > 64) {
            *why = "its shared-memory segments do not end";
            return false;
        }
        // Segments carry the shared handle, not the allocation handle, hence the lookup in the
        // second map. The lock stays held for the whole walk so that the block cannot be freed
        // during the compare.
        auto it = a->shared_handles.find(segment->SharedMemoryHandle);
        if (it == a->shared_handles.end()) {
            *why = "a shared-memory segment names no allocation of the adapter";
            return false;
        }
        const NdisSharedMemoryBlock* block = it->second;
        // The sum is widened to 64 bits so it cannot wrap: offset 0xFFFFFFF0 plus length 0x20
        // gives 0x100000010 and is refused, where 32 bits would give 0x10.
        if (ULONG64{segment->SharedMemoryOffset} + segment->SharedMemoryLength > block->length) {
            *why = "a shared-memory segment reaches past its allocation";
            return false;
        }
        // The block records both owners, and the mode of the adapter decides which one the id is
        // compared with.
        if (queue_id != 0 && (vport ? block->vport_id : block->queue_id) != queue_id) {
            *why = vport ? "a frame of a VPort lies in another VPort's shared memory"
                         : "a frame of a queue lies in another queue's shared memory";
            return false;
        }
        // The length test comes first and keeps memcmp inside the frame's data.
        if (at + segment->SharedMemoryLength > data.size() ||
            memcmp(block->memory + segment->SharedMemoryOffset, data.data() + at, segment->SharedMemoryLength) != 0) {
            *why = "the shared-memory segments do not hold the net buffer's bytes";
            return false;
        }
        at += segment->SharedMemoryLength;
    }
    // Matching segments may still cover just the front of the frame. For a 100-byte frame,
    // segments of 60 and 30 bytes match but leave at = 90, which fails here.
    if (at != data.size()) {
        *why = "the shared-memory segments are not as long as the net buffer's data";
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// NDIS's bookkeeping.

void NdisNoteVmqAnswerLocked(NdisAdapter* a, const NDIS_OID_REQUEST& request, NDIS_STATUS status)
{
    // The caller holds the NDIS lock. A request the miniport did not complete with success changes
    // nothing in the recorded state.
    if (status != NDIS_STATUS_SUCCESS) return;
    // Method and set requests keep their buffer in different members of the DATA union, so the
    // request type must be known before the OID, buffer or length is read.
    const bool method = request.RequestType == NdisRequestMethod;
    const NDIS_OID oid = method ? request.DATA.METHOD_INFORMATION.Oid : request.DATA.SET_INFORMATION.Oid;
    const void* buffer = method ? request.DATA.METHOD_INFORMATION.InformationBuffer
                                : request.DATA.SET_INFORMATION.InformationBuffer;
    const ULONG length = method ? request.DATA.METHOD_INFORMATION.InputBufferLength
                                : request.DATA.SET_INFORMATION.InformationBufferLength;
    if (buffer == nullptr) return;
    // Working on a vector lets U32At check every offset against the length the request really had.
    std::vector<uint8_t> b(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
    switch (oid) {
    case OID_RECEIVE_FILTER_ALLOCATE_QUEUE:
        a->vm_queues.insert(U32At(b, offsetof(NDIS_RECEIVE_QUEUE_PARAMETERS, QueueId)));
        break;
    case OID_RECEIVE_FILTER_FREE_QUEUE: {
        const ULONG queue = U32At(b, offsetof(NDIS_RECEIVE_QUEUE_FREE_PARAMETERS, QueueId));
        // Freeing a queue that is not recorded has no further effect, neither a finding nor a
        // change to the filters.
        if (a->vm_queues.erase(queue) == 0) break;
        size_t left = 0;
        // Blocks of the freed queue are counted but not released. They stay valid until the driver
        // frees them or the adapter's memory is reclaimed.
        for (const auto& [handle, block] : a->shared_memory)
            if (block->queue_id == queue) left++;
        if (left != 0) {
            char text[160];
            snprintf(text, sizeof(text), "adapter %p freed queue %u with %zu shared-memory allocations of it held",
                     static_cast<void*>(a), queue, left);
            NdisStateLocked(*a->machine).findings.push_back({"ndis", text});
        }
        // The filters of a queue go with it. The upper 32 bits of each key hold the queue id, and
        // erase returns the next iterator, so the loop advances in both branches.
        for (auto it = a->vm_filters.begin(); it != a->vm_filters.end();)
            it = (*it >> 32) == queue ? a->vm_filters.erase(it) : std::next(it);
        break;
    }
    case OID_RECEIVE_FILTER_SET_FILTER: {
        const ULONG queue = U32At(b, offsetof(NDIS_RECEIVE_FILTER_PARAMETERS, QueueId));
        const ULONG filter = U32At(b, offsetof(NDIS_RECEIVE_FILTER_PARAMETERS, FilterId));
        // Queue and filter id are packed into one key: queue 3 with filter 7 becomes
        // 0x0000000300000007. The same filter id on two queues therefore gives two entries.
        a->vm_filters.insert(ULONG64{queue} << 32 | filter);
        break;
    }
    case OID_NIC_SWITCH_CREATE_SWITCH:
        // From here on the queue id of an indicated list is checked as a VPort id. The set starts
        // over with VPort 0, which exists without a create request.
        a->nic_switch = true;
        a->vports = {0};
        break;
    case OID_NIC_SWITCH_DELETE_SWITCH:
        // Indications go back to being checked against the VM queues.
        a->nic_switch = false;
        a->vports.clear();
        break;
    case OID_NIC_SWITCH_CREATE_VPORT:
        a->vports.insert(U32At(b, offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, VPortId)));
        break;
    case OID_NIC_SWITCH_DELETE_VPORT:
        // The id is read at a fixed offset instead of through a parameter structure. A buffer too
        // short for it yields 0.
        a->vports.erase(U32At(b, kDeleteVPortId));
        break;
    case OID_RECEIVE_FILTER_CLEAR_FILTER: {
        const ULONG queue = U32At(b, offsetof(NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS, QueueId));
        const ULONG filter = U32At(b, offsetof(NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS, FilterId));
        // Must build the key exactly as the set-filter case does. A pair that is not recorded is
        // ignored.
        a->vm_filters.erase(ULONG64{queue} << 32 | filter);
        break;
    }
    default:
        break;
    }
}

// Takes back whatever the adapter still holds and reports each block as a finding. The text in
// when is placed in the middle of the message, so it has to read as a verb phrase after the
// adapter.
void NdisReclaimSharedMemory(NdisAdapter* a, const char* when)
{
    std::vector<std::unique_ptr<NdisSharedMemoryBlock>> blocks;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // Ownership moves to the local vector under the lock. The map is left with empty pointers
        // and the handle map with raw ones, so both are cleared before the lock is released.
        for (auto& [handle, block] : a->shared_memory) blocks.push_back(std::move(block));
        a->shared_memory.clear();
        a->shared_handles.clear();
        a->vm_queues.clear();
        a->vm_filters.clear();
        a->nic_switch = false;
        a->vports.clear();
    }
    // Runs without the lock because Finding takes it and DestroyBlock must not be called under it.
    // The message reads the block, so it is built before the block is destroyed.
    for (auto& block : blocks) {
        char text[200];
        snprintf(text, sizeof(text), "adapter %p %s with a %u-byte shared-memory allocation of queue %u still held",
                 static_cast<void*>(a), when, block->length, block->queue_id);
        Finding(a, text);
        DestroyBlock(std::move(block));
    }
}

// Checks a chain before its lists are accepted: first the queue or VPort each list names, then, if
// the flags announce shared memory, the segments of each net buffer. Any violation is a bug check
// that names the list.
void NdisCheckVmqIndication(NdisAdapter* a, PNET_BUFFER_LIST chain, ULONG flags)
{
    constexpr const char* kCall = "NdisMIndicateReceiveNetBufferLists";
    const bool shared = (flags & NDIS_RECEIVE_FLAGS_SHARED_MEMORY_INFO_VALID) != 0;
    const bool single = (flags & NDIS_RECEIVE_FLAGS_SINGLE_QUEUE) != 0;
    std::optional<ULONG> first_queue;
    for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
        // The info slot holds the filtering information as a pointer-sized value. Storing it
        // through Value makes the queue id readable from the bit fields.
        NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering;
        filtering.Value = NET_BUFFER_LIST_INFO(nbl, NetBufferListFilteringInfo);
        const ULONG queue = filtering.FilteringInfo.QueueId;
        // The first list sets the queue the others must match when the driver claims a
        // single-queue indication.
        if (!first_queue) first_queue = queue;
        if (single && queue != *first_queue)
            BugCheck(kDriverVerifierDetectedViolation, "%s: a single-queue indication holds queues %u and %u", kCall,
                     *first_queue, queue);
        bool vport = false;
        // Queue 0 needs no entry in either set. For other ids the switch state is read together
        // with the set it selects, under one lock, and vport carries that choice on to the segment
        // check.
        if (queue != 0) {
            std::lock_guard<std::mutex> lk(NdisLock());
            vport = a->nic_switch;
            if (vport && a->vports.count(queue) == 0)
                BugCheck(kDriverVerifierDetectedViolation, "%s: list %p names VPort %u, which NDIS never created",
                         kCall, static_cast<void*>(nbl), queue);
            if (!vport && a->vm_queues.count(queue) == 0)
                BugCheck(kDriverVerifierDetectedViolation, "%s: list %p names queue %u, which NDIS never allocated",
                         kCall, static_cast<void*>(nbl), queue);
        }
        // Without the shared-memory flag the segment pointers are not looked at, just the queue
        // ids.
        if (!shared) continue;
        const std::vector<std::vector<uint8_t>> frames = NdisReceivedFrames(nbl);
        size_t i = 0;
        // The frames come in net buffer order, so i pairs each net buffer with its own bytes.
        for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != nullptr; nb = NET_BUFFER_NEXT_NB(nb), i++) {
            const char* why = nullptr;
            if (nb->SharedMemoryInfo == nullptr) {
                why = "it has no shared-memory information";
            } else if (i < frames.size()) {
                (void)SegmentsHold(a, nb->SharedMemoryInfo, frames[i], queue, vport, &why);
            }
            // The reason text is the result of the check: it stays null unless a test failed,
            // which is why the return value of SegmentsHold is not used.
            if (why != nullptr)
                BugCheck(kDriverVerifierDetectedViolation, "%s: net buffer %p of list %p (queue %u): %s", kCall,
                         static_cast<void*>(nb), static_cast<void*>(nbl), queue, why);
        }
    }
}

// ---------------------------------------------------------------------------
// Test calls.

void NdisSetSharedMemoryLimits(Machine& machine, const NdisSharedMemoryLimits& limits)
{
    // The scope makes the given machine current, so CurrentState below yields its state and not
    // that of the caller's machine.
    MachineScope scope(machine);
    std::lock_guard<std::mutex> lk(NdisLock());
    // Limits are read anew by each allocation, so blocks that already exist keep their layout.
    NdisStateLocked(CurrentState()).shared_memory_limits = limits;
}

std::vector<NdisSharedMemoryInfo> NdisSharedMemoryAllocations(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisSharedMemoryAllocations");
    std::lock_guard<std::mutex> lk(NdisLock());
    std::vector<NdisSharedMemoryInfo> out;
    // The last value is the number of DMA runs, which equals the number of scatter-gather elements
    // the driver was given.
    for (const auto& [handle, b] : a->shared_memory)
        out.push_back({b->queue_id, b->vport_id, b->usage, b->revision, b->length, static_cast<ULONG>(b->runs.size())});
    return out;
}

std::vector<ULONG> NdisVmQueues(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisVmQueues");
    std::lock_guard<std::mutex> lk(NdisLock());
    return std::vector<ULONG>(a->vm_queues.begin(), a->vm_queues.end());
}

size_t NdisVmFilterCount(NdisAdapter* adapter)
{
    NdisAdapter* a = AdapterOrMisuse(adapter, "NdisVmFilterCount");
    std::lock_guard<std::mutex> lk(NdisLock());
    return a->vm_filters.size();
}

// Builds a revision 3 parameter block in a zeroed buffer, so fields not set here reach the
// miniport as 0.
NdisOidResult NdisVmqAllocateQueue(NdisAdapter* adapter, const VmqQueueRequest& request)
{
    std::vector<uint8_t> b(NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3, 0);
    auto* p = reinterpret_cast<NDIS_RECEIVE_QUEUE_PARAMETERS*>(b.data());
    p->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_3,
                 NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3};
    p->Flags = request.flags;
    // A lookahead size implies the split flag, so a test need not set both. A size of 0 leaves the
    // caller's flags as they are.
    if (request.lookahead != 0) p->Flags |= NDIS_RECEIVE_QUEUE_PARAMETERS_LOOKAHEAD_SPLIT_REQUIRED;
    p->QueueType = static_cast<NDIS_RECEIVE_QUEUE_TYPE>(request.queue_type);
    p->QueueId = request.queue_id;
    p->ProcessorAffinity = request.affinity;
    p->NumSuggestedReceiveBuffers = request.suggested_buffers;
    p->LookaheadSize = request.lookahead;
    return NdisOidRequest(adapter, NdisRequestMethod, OID_RECEIVE_FILTER_ALLOCATE_QUEUE, &b);
}

// Completes several queue allocations with one request and returns the request's own result plus
// one status per queue, in the order of queue_ids.
VmqCompletion NdisVmqCompleteAllocation(NdisAdapter* adapter, const std::vector<ULONG>& queue_ids)
{
    constexpr size_t kHeader = NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1;
    constexpr size_t kElement = NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS_REVISION_1;
    // One header followed by the elements without gaps: element i starts at kHeader + i *
    // kElement. The offset and element size written below must describe this same layout.
    std::vector<uint8_t> b(kHeader + kElement * queue_ids.size(), 0);
    auto* array = reinterpret_cast<NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY*>(b.data());
    array->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1,
                     static_cast<USHORT>(kHeader)};
    array->NumElements = static_cast<ULONG>(queue_ids.size());
    array->FirstElementOffset = kHeader;
    array->ElementSize = kElement;
    for (size_t i = 0; i < queue_ids.size(); i++) {
        NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS e{};
        e.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS_REVISION_1,
                    static_cast<USHORT>(kElement)};
        e.QueueId = queue_ids[i];
        // Preset so that an element the miniport leaves untouched comes back as pending and cannot
        // be mistaken for a success, which would be 0.
        e.CompletionStatus = NDIS_STATUS_PENDING;
        memcpy(b.data() + kHeader + i * kElement, &e, sizeof(e));
    }
    VmqCompletion c;
    c.result = NdisOidRequest(adapter, NdisRequestMethod, OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE, &b);
    // The statuses are read back from the request's buffer, where the miniport answers in place.
    for (size_t i = 0; i < queue_ids.size(); i++) {
        NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS e;
        memcpy(&e, b.data() + kHeader + i * kElement, sizeof(e));
        c.statuses.push_back(e.CompletionStatus);
    }
    return c;
}

// Lays out the filter header and then one or two field tests: the destination address, and the
// VLAN id if the filter has one.
std::vector<uint8_t> NdisVmqFilterParameters(const VmqFilter& filter)
{
    constexpr size_t kHeader = NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_2;
    constexpr size_t kField = sizeof(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS);
    // An absent vlan differs from a VLAN id of 0: the latter still adds a second field test.
    const size_t fields = filter.vlan ? 2 : 1;
    std::vector<uint8_t> b(kHeader + kField * fields, 0);
    auto* p = reinterpret_cast<NDIS_RECEIVE_FILTER_PARAMETERS*>(b.data());
    p->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RECEIVE_FILTER_PARAMETERS_REVISION_2, static_cast<USHORT>(kHeader)};
    p->Flags = filter.flags;
    p->FilterType = NdisReceiveFilterTypeVMQueue;
    p->QueueId = filter.queue_id;
    p->FilterId = filter.filter_id;
    p->FieldParametersArrayOffset = kHeader;
    p->FieldParametersArrayNumElements = static_cast<ULONG>(fields);
    p->FieldParametersArrayElementSize = kField;
    NDIS_RECEIVE_FILTER_FIELD_PARAMETERS address{};
    address.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RECEIVE_FILTER_FIELD_PARAMETERS_REVISION_1,
                      static_cast<USHORT>(kField)};
    // The untagged-or-zero condition is a flag on the address field, not a field test of its own.
    address.Flags = filter.untagged_or_zero ? NDIS_RECEIVE_FILTER_FIELD_MAC_HEADER_VLAN_UNTAGGED_OR_ZERO : 0;
    address.FrameHeader = NdisFrameHeaderMac;
    address.ReceiveFilterTest = NdisReceiveFilterTestEqual;
    address.HeaderField.MacHeaderField = NdisMacHeaderFieldDestinationAddress;
    memcpy(address.FieldValue.FieldByteArrayValue, filter.mac.data(), 6);
    memcpy(b.data() + kHeader, &address, kField);
    if (filter.vlan) {
        // Copying the address test carries over its header, frame header and equality test. The
        // flags and the value must be reset, since the value is a union still holding the MAC
        // bytes.
        NDIS_RECEIVE_FILTER_FIELD_PARAMETERS vlan = address;
        vlan.Flags = 0;
        vlan.HeaderField.MacHeaderField = NdisMacHeaderFieldVlanId;
        memset(&vlan.FieldValue, 0, sizeof(vlan.FieldValue));
        vlan.FieldValue.FieldShortValue = *filter.vlan;
        memcpy(b.data() + kHeader + kField, &vlan, kField);
    }
    return b;
}

NdisOidResult NdisVmqSetFilter(NdisAdapter* adapter, const VmqFilter& filter)
{
    std::vector<uint8_t> b = NdisVmqFilterParameters(filter);
    return NdisOidRequest(adapter, NdisRequestMethod, OID_RECEIVE_FILTER_SET_FILTER, &b);
}

// The filter is identified by queue and filter id together, the same pair that forms the key of
// the recorded filters.
NdisOidResult NdisVmqClearFilter(NdisAdapter* adapter, ULONG queue_id, ULONG filter_id)
{
    std::vector<uint8_t> b(NDIS_SIZEOF_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1, 0);
    auto* p = reinterpret_cast<NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS*>(b.data());
    p->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1,
                 NDIS_SIZEOF_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1};
    p->QueueId = queue_id;
    p->FilterId = filter_id;
    return NdisOidRequest(adapter, NdisRequestSetInformation, OID_RECEIVE_FILTER_CLEAR_FILTER, &b);
}

// The recorded filters of the queue are dropped once this succeeds, but its shared memory is not,
// so blocks still held at that point produce a finding.
NdisOidResult NdisVmqFreeQueue(NdisAdapter* adapter, ULONG queue_id)
{
    std::vector<uint8_t> b(NDIS_SIZEOF_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1, 0);
    auto* p = reinterpret_cast<NDIS_RECEIVE_QUEUE_FREE_PARAMETERS*>(b.data());
    p->Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1,
                 NDIS_SIZEOF_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1};
    p->QueueId = queue_id;
    return NdisOidRequest(adapter, NdisRequestSetInformation, OID_RECEIVE_FILTER_FREE_QUEUE, &b);
}

}  // namespace g7

using namespace g7;

// ---------------------------------------------------------------------------
// The driver's calls.

NDIS_STATUS NdisAllocateSharedMemory(NDIS_HANDLE NdisHandle, PNDIS_SHARED_MEMORY_PARAMETERS SharedMemoryParameters,
                                     PNDIS_HANDLE pAllocationHandle)
{
    constexpr const char* kCall = "NdisAllocateSharedMemory";
    CheckIrqlAtMost(PASSIVE_LEVEL, kCall);
    NdisAdapter* a = AdapterOf(NdisHandle, kCall);
    if (SharedMemoryParameters == nullptr || pAllocationHandle == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "%s: no parameters or no handle to answer in", kCall);
    *pAllocationHandle = nullptr;
    NDIS_SHARED_MEMORY_PARAMETERS& p = *SharedMemoryParameters;
    if (!NdisHeaderValid(p.Header, NDIS_OBJECT_TYPE_DEFAULT,
                         {NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_1, NDIS_SIZEOF_SHARED_MEMORY_PARAMETERS_REVISION_2}))
        BugCheck(kDriverVerifierDetectedViolation, "%s: bad parameters header (type 0x%02X, revision %u, size %u)", kCall,
                 p.Header.Type, p.Header.Revision, p.Header.Size);
    if (p.Length == 0 || p.SGListBuffer == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "%s: a %u-byte request with list buffer %p", kCall, p.Length,
                 static_cast<void*>(p.SGListBuffer));
    NdisSharedMemoryLimits limits;
    PDMA_ADAPTER device_dma = nullptr;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // Queue 0 stands for memory tied to no queue and skips the check. Any other id must
        // already be recorded as allocated.
        if (p.QueueId != 0 && a->vm_queues.count(p.QueueId) == 0)
            BugCheck(kDriverVerifierDetectedViolation, "%s: queue %u was never allocated on adapter %p", kCall,
                     p.QueueId, static_cast<void*>(a));
        NdisMachine& n = NdisStateLocked(*a->machine);
        // Copied under the lock, so the rest of the call works with one consistent set of limits
        // after the lock is released.
        limits = n.shared_memory_limits;
        auto it = n.device_dma.find(a->pdo);
        if (it != n.device_dma.end()) device_dma = it->second;
    }
    NTSTATUS injected;
    // An injected failure comes after the parameter checks, so a malformed request is still
    // caught, and before anything is allocated.
    if (ShouldFail(kCall, &injected)) return injected;
    // A maximum of 0 means no limit.
    if (limits.max_allocation != 0 && p.Length > limits.max_allocation) return NDIS_STATUS_RESOURCES;

    // The memory is rounded up to whole pages, the runs are not. With 4096-byte pages and
    // elements, 5000 bytes take 8192 bytes of memory and 2 elements. With element_bytes 0 the run
    // is 8192 and one element is enough.
    const size_t size = (size_t{p.Length} + kPage - 1) / kPage * kPage;
    const size_t run = limits.element_bytes != 0 ? limits.element_bytes : size;
    // The list describes the bytes asked for, no more: the last element may be short.
    const size_t elements = (size_t{p.Length} + run - 1) / run;
    // Tested before the allocation and before the list is written, so this return leaves nothing
    // to undo.
    if (p.SGListBufferLength < offsetof(SCATTER_GATHER_LIST, Elements) + elements * sizeof(SCATTER_GATHER_ELEMENT))
        return NDIS_STATUS_BUFFER_TOO_SHORT;

    auto block = std::make_unique<NdisSharedMemoryBlock>();
    block->adapter = a;
    block->queue_id = p.QueueId;
    // Revision 1 parameters have no VPort field, so it is read from revision 2 on and taken as 0
    // otherwise.
    block->vport_id = p.Header.Revision >= NDIS_SHARED_MEMORY_PARAMETERS_REVISION_2 ? p.VPortId : 0;
    block->usage = p.Usage;
    block->revision = p.Header.Revision;
    block->length = p.Length;
    block->memory_size = size;
    // DestroyBlock has to release this with the same alignment.
    block->memory = static_cast<uint8_t*>(::operator new(size, std::align_val_t(kPage)));
    // The virtual machine's memory holds whatever it held before.
    memset(block->memory, 0xA5, size);
    block->dma = device_dma;
    // A device without a DMA adapter in the machine's table gets one for this block alone, and
    // own_dma makes DestroyBlock free it.
    if (block->dma == nullptr) {
        block->dma = CreateDmaAdapter(*CurrentMachine());
        block->own_dma = true;
    }
    PSCATTER_GATHER_LIST list = p.SGListBuffer;
    list->NumberOfElements = static_cast<ULONG>(elements);
    list->Reserved = 0;
    for (size_t i = 0; i < elements; i++) {
        // The last run covers what is left: for 5000 bytes in runs of 4096, the lengths are 4096
        // and 904.
        const size_t length = std::min(run, size_t{p.Length} - i * run);
        const ULONG64 bus = MapDmaRange(block->dma, block->memory + i * run, length);
        // Each run is mapped separately, so bus addresses of neighbouring elements need not be
        // contiguous. They are kept in runs for the later unmapping.
        block->runs.push_back(bus);
        list->Elements[i].Address.QuadPart = static_cast<LONGLONG>(bus);
        list->Elements[i].Length = static_cast<ULONG>(length);
        list->Elements[i].Reserved = 0;
    }
    p.VirtualAddress = block->memory;
    // There are two handles: this one, the address of a member of the block, is what net buffer
    // segments refer to. The allocation handle is the block's own address and is what the driver
    // frees.
    p.SharedMemoryHandle = &block->shared_handle;
    *pAllocationHandle = block.get();
    std::lock_guard<std::mutex> lk(NdisLock());
    a->shared_handles[&block->shared_handle] = block.get();
    // The key is taken while the local pointer still owns the block. The adapter's map owns it
    // afterwards, and shared_handles just points at it.
    const NdisSharedMemoryBlock* key = block.get();
    a->shared_memory.emplace(key, std::move(block));
    return NDIS_STATUS_SUCCESS;
}

VOID NdisFreeSharedMemory(NDIS_HANDLE NdisHandle, NDIS_HANDLE AllocationHandle)
{
    constexpr const char* kCall = "NdisFreeSharedMemory";
    CheckIrqlAtMost(PASSIVE_LEVEL, kCall);
    NdisAdapter* a = AdapterOf(NdisHandle, kCall);
    std::unique_ptr<NdisSharedMemoryBlock> block;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // The handle is used purely as a key and is not dereferenced, so a stale or foreign value
        // ends in the bug check below.
        auto it = a->shared_memory.find(static_cast<const NdisSharedMemoryBlock*>(AllocationHandle));
        if (it == a->shared_memory.end())
            BugCheck(kDriverVerifierDetectedViolation, "%s: %p is no shared memory allocation of adapter %p", kCall,
                     AllocationHandle, static_cast<void*>(a));
        block = std::move(it->second);
        a->shared_memory.erase(it);
        // The block has left its map but is still alive, so its shared handle can be read to
        // remove the second entry. After this no segment check can find it.
        a->shared_handles.erase(&block->shared_handle);
    }
    DestroyBlock(std::move(block));
}
