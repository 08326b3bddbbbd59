// Processors, groups and NUMA nodes of the machine, and thread affinity.
#include "core.h"

using namespace g7;

namespace {

MachineState& M() { return CurrentState(); }

ULONG GroupCount(MachineState& m) { return static_cast<ULONG>(m.config.processors_per_group.size()); }

// A group of 4 processors gives (1 << 4) - 1 = 0xF. A group of 64 needs its own case, because
// shifting a 64-bit value by 64 is undefined. An unknown group yields 0, which the affinity setter
// below treats as an empty mask.
KAFFINITY GroupMask(MachineState& m, USHORT group)
{
    if (group >= GroupCount(m)) return 0;
    int n = m.config.processors_per_group[group];
    return n >= 64 ? ~static_cast<KAFFINITY>(0) : ((static_cast<KAFFINITY>(1) << n) - 1);
}

// Wait predicate for KeSetSystemGroupAffinityThread, with the target Processor as context. It
// reads running_dpc under queue_lock and holds true once no DPC runs there.
bool RunningDpcIdle(void* context)
{
    auto* p = static_cast<Processor*>(context);
    std::lock_guard<DpcQueueLock> lk(p->queue_lock);
    return !p->running_dpc;
}

}  // namespace

// Returns the machine-wide index, while ProcNumber receives the group and the number within it.
// With two groups of 4, index 5 is group 1, number 1.
ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber)
{
    _KTHREAD* t = CurrentThread();
    if (ProcNumber != nullptr) *ProcNumber = t->machine->processor(t->processor).number;
    return static_cast<ULONG>(t->processor);
}

// This number is relative to the group, so threads in different groups can get the same value; the
// index below tells them apart.
ULONG KeGetCurrentProcessorNumber(void) { return CurrentThread()->machine->processor(CurrentThread()->processor).number.Number; }

ULONG KeGetCurrentProcessorIndex(void) { return static_cast<ULONG>(CurrentThread()->processor); }

// Answers for group 0 only, in both the mask and the count.
ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors)
{
    MachineState& m = M();
    if (ActiveProcessors != nullptr) *ActiveProcessors = GroupMask(m, 0);
    return static_cast<ULONG>(m.config.processors_per_group[0]);
}

ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber)
{
    MachineState& m = M();
    // Has to come before the range check, which would otherwise reject this special value as an
    // unknown group.
    if (GroupNumber == ALL_PROCESSOR_GROUPS) return static_cast<ULONG>(m.processors.size());
    if (GroupNumber >= GroupCount(m)) return 0;
    return static_cast<ULONG>(m.config.processors_per_group[GroupNumber]);
}

// The maximum equals the active count, so arrays sized by one fit the other.
ULONG KeQueryMaximumProcessorCountEx(USHORT GroupNumber) { return KeQueryActiveProcessorCountEx(GroupNumber); }

USHORT KeQueryActiveGroupCount(void) { return static_cast<USHORT>(GroupCount(M())); }

USHORT KeQueryMaximumGroupCount(void) { return static_cast<USHORT>(GroupCount(M())); }

KAFFINITY KeQueryGroupAffinity(USHORT GroupNumber) { return GroupMask(M(), GroupNumber); }

// A null pointer, an unknown group or a number past the group's end gives INVALID_PROCESSOR_INDEX.
// Otherwise the number is added to the index of the group's first processor: first index 4 and
// number 1 make 5.
ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER ProcNumber)
{
    MachineState& m = M();
    if (ProcNumber == nullptr || ProcNumber->Group >= GroupCount(m) ||
        ProcNumber->Number >= m.config.processors_per_group[ProcNumber->Group])
        return INVALID_PROCESSOR_INDEX;
    return static_cast<ULONG>(m.group_first_index[ProcNumber->Group] + ProcNumber->Number);
}

// The inverse of KeGetProcessorIndexFromNumber. ProcNumber is written only on success.
NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PPROCESSOR_NUMBER ProcNumber)
{
    MachineState& m = M();
    if (ProcIndex >= m.processors.size()) return STATUS_INVALID_PARAMETER;
    *ProcNumber = m.processor(static_cast<int>(ProcIndex)).number;
    return STATUS_SUCCESS;
}

// The highest node number, not the count: two nodes give 1.
USHORT KeQueryHighestNodeNumber(void) { return static_cast<USHORT>(M().config.numa_nodes - 1); }

USHORT KeGetCurrentNodeNumber(void)
{
    _KTHREAD* t = CurrentThread();
    return static_cast<USHORT>(t->machine->processor(t->processor).node);
}

// A node without processors, or an unknown one, yields a zeroed affinity and a count of 0.
void KeQueryNodeActiveAffinity(USHORT NodeNumber, PGROUP_AFFINITY Affinity, PUSHORT Count)
{
    MachineState& m = M();
    GROUP_AFFINITY a{};
    USHORT count = 0;
    bool group_set = false;
    for (auto& p : m.processors) {
        if (p->node != NodeNumber) continue;
        // An affinity can name just one group, so the node's first processor picks it. Processors
        // of the node in another group still add to the count but not to the mask.
        if (!group_set) {
            a.Group = p->number.Group;
            group_set = true;
        }
        if (p->number.Group == a.Group) a.Mask |= static_cast<KAFFINITY>(1) << p->number.Number;
        count++;
    }
    if (Affinity != nullptr) *Affinity = a;
    if (Count != nullptr) *Count = count;
}

NTSTATUS KeQueryLogicalProcessorRelationship(PPROCESSOR_NUMBER ProcessorNumber,
                                             LOGICAL_PROCESSOR_RELATIONSHIP RelationshipType,
                                             PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX Information, PULONG Length)
{
    MachineState& m = M();
    if (Length == nullptr) return STATUS_INVALID_PARAMETER;
    // -1 means no filter; otherwise only the core and node records of this processor are listed.
    int only = -1;
    if (ProcessorNumber != nullptr) {
        ULONG index = KeGetProcessorIndexFromNumber(ProcessorNumber);
        if (index == INVALID_PROCESSOR_INDEX) return STATUS_INVALID_PARAMETER;
        only = static_cast<int>(index);
    }
    // Records vary in size: the common header, then the part for their kind.
    // PROCESSOR_RELATIONSHIP already has room for the one group mask a core needs, but the group
    // record grows by one PROCESSOR_GROUP_INFO per group.
    const ULONG header = offsetof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, Processor);
    const ULONG core_size = header + sizeof(PROCESSOR_RELATIONSHIP);
    const ULONG node_size = header + sizeof(NUMA_NODE_RELATIONSHIP);
    const ULONG group_size = header + offsetof(GROUP_RELATIONSHIP, GroupInfo) +
                             GroupCount(m) * static_cast<ULONG>(sizeof(PROCESSOR_GROUP_INFO));
    struct Entry {
        LOGICAL_PROCESSOR_RELATIONSHIP kind;
        int index;  // processor, node
        ULONG size;
    };
    std::vector<Entry> entries;
    bool all = RelationshipType == RelationAll;
    // Each logical processor is its own core here: the machine has no SMT siblings.
    if (all || RelationshipType == RelationProcessorCore)
        for (auto& p : m.processors)
            if (only < 0 || only == p->index) entries.push_back({RelationProcessorCore, p->index, core_size});
    if (all || RelationshipType == RelationNumaNode)
        for (int node = 0; node < m.config.numa_nodes; node++)
            if (only < 0 || m.processor(only).node == node) entries.push_back({RelationNumaNode, node, node_size});
    // One record describes all groups, whichever processor was asked about.
    if (all || RelationshipType == RelationGroup) entries.push_back({RelationGroup, 0, group_size});
    // Kinds other than core, node and group add no entry and end here.
    if (entries.empty()) return STATUS_NOT_SUPPORTED;
    ULONG needed = 0;
    for (auto& e : entries) needed += e.size;
    // Callers may ask with a null buffer first: the needed size comes back in Length and nothing
    // else is written.
    if (*Length < needed || Information == nullptr) {
        *Length = needed;
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    auto* out = reinterpret_cast<UCHAR*>(Information);
    // Clears the fields that the loop below does not set.
    memset(out, 0, needed);
    for (auto& e : entries) {
        auto* info = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(out);
        info->Relationship = e.kind;
        info->Size = e.size;
        if (e.kind == RelationProcessorCore) {
            Processor& p = m.processor(e.index);
            info->Processor.GroupCount = 1;
            info->Processor.GroupMask[0].Group = p.number.Group;
            info->Processor.GroupMask[0].Mask = static_cast<KAFFINITY>(1) << p.number.Number;
        } else if (e.kind == RelationNumaNode) {
            info->NumaNode.NodeNumber = static_cast<ULONG>(e.index);
            info->NumaNode.GroupCount = 1;
            USHORT count;
            KeQueryNodeActiveAffinity(static_cast<USHORT>(e.index), &info->NumaNode.GroupMask, &count);
        } else {
            info->Group.MaximumGroupCount = static_cast<USHORT>(GroupCount(m));
            info->Group.ActiveGroupCount = static_cast<USHORT>(GroupCount(m));
            for (USHORT g = 0; g < GroupCount(m); g++) {
                PROCESSOR_GROUP_INFO* gi = &info->Group.GroupInfo[0] + g;
                gi->MaximumProcessorCount = static_cast<UCHAR>(m.config.processors_per_group[g]);
                gi->ActiveProcessorCount = static_cast<UCHAR>(m.config.processors_per_group[g]);
                gi->ActiveProcessorMask = GroupMask(m, g);
            }
        }
        // Steps by the record's own size, the same value a caller reads from Size to find the next
        // one.
        out += e.size;
    }
    *Length = needed;
    return STATUS_SUCCESS;
}

void KeSetSystemGroupAffinityThread(PGROUP_AFFINITY Affinity, PGROUP_AFFINITY PreviousAffinity)
{
    _KTHREAD* t = CurrentThread();
    MachineState& m = *t->machine;
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetSystemGroupAffinityThread");
    // Bits beyond the group's processors are dropped: mask 0xF0 in a group of 4 leaves nothing and
    // ends in the stop below.
    KAFFINITY allowed = Affinity->Mask & GroupMask(m, Affinity->Group);
    if (allowed == 0)
        BugCheck(kDriverVerifierDetectedViolation, "KeSetSystemGroupAffinityThread to an empty affinity (group %u)",
                 Affinity->Group);
    if (PreviousAffinity != nullptr) {
        // Reports the single processor the thread is on as a one-bit mask, so passing it back to
        // the revert returns to exactly that processor.
        Processor& now = m.processor(t->processor);
        *PreviousAffinity = GROUP_AFFINITY{};
        PreviousAffinity->Group = now.number.Group;
        PreviousAffinity->Mask = static_cast<KAFFINITY>(1) << now.number.Number;
    }
    // Only the first of several nested calls saves, so the starting processor survives later
    // moves.
    if (t->saved_processor < 0) t->saved_processor = t->processor;
    // Picks the lowest allowed processor: mask 0xC gives number 2. The builtin is undefined for 0,
    // so the empty mask has to be caught earlier.
    PROCESSOR_NUMBER number{Affinity->Group, static_cast<UCHAR>(__builtin_ctzll(allowed)), 0};
    int target = static_cast<int>(KeGetProcessorIndexFromNumber(&number));
    t->processor = target;
    // Running on the processor means no DPC runs there now: wait out the one that does.
    if (t->irql < DISPATCH_LEVEL) {
        // A thread at DISPATCH_LEVEL must not block, so only lower levels reach this wait. It has
        // no deadline and ends when RunningDpcIdle holds.
        std::unique_lock<std::mutex> lk(m.clock->lock());
        t->waiter.try_satisfy = RunningDpcIdle;
        t->waiter.context = &m.processor(target);
        t->waiter.deadline = kNoDeadline;
        // Raised before blocking and dropped afterwards, so this thread is counted for the whole
        // wait.
        m.dpc_watchers++;
        m.clock->Block(lk, t->waiter);
        m.dpc_watchers--;
    }
}

// A non-empty mask moves the thread to its lowest processor, or leaves it in place if that
// processor does not exist. A null or empty one falls back to the processor saved by the first set
// call.
void KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY PreviousAffinity)
{
    _KTHREAD* t = CurrentThread();
    if (PreviousAffinity != nullptr && PreviousAffinity->Mask != 0) {
        PROCESSOR_NUMBER number{PreviousAffinity->Group,
                                static_cast<UCHAR>(__builtin_ctzll(PreviousAffinity->Mask)), 0};
        ULONG index = KeGetProcessorIndexFromNumber(&number);
        if (index != INVALID_PROCESSOR_INDEX) t->processor = static_cast<int>(index);
    } else if (t->saved_processor >= 0) {
        t->processor = t->saved_processor;
    }
    // Cleared on every path, so the next set call saves afresh.
    t->saved_processor = -1;
}

// The zeroed GROUP_AFFINITY makes this a request for group 0.
KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY Affinity)
{
    GROUP_AFFINITY a{}, previous{};
    a.Mask = Affinity;
    KeSetSystemGroupAffinityThread(&a, &previous);
    return previous.Mask;
}

// A zero mask takes the saved-processor path of the group version.
void KeRevertToUserAffinityThreadEx(KAFFINITY Affinity)
{
    GROUP_AFFINITY a{};
    a.Mask = Affinity;
    KeRevertToUserGroupAffinityThread(&a);
}
