// DCB and NDIS QoS parameters: the QoS capabilities, the three parameter sets with
// their creation, copy, merge and indications, the DCB state, the conversions between
// an NDIS set and the firmware-neutral record, and the DCB priority of the transmit
// queues.
#include "virt/dcb.h"

#include "g7_dcb_ptp.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "nic/runtime.h"
#include "nic/trace_log.h"
#include "virt/dcb_internal.h"

namespace {

constexpr ULONG kMaxClasses = NDIS_QOS_MAXIMUM_TRAFFIC_CLASSES;
constexpr ULONG kMaxPriorities = NDIS_QOS_MAXIMUM_PRIORITIES;
// The bytes of the record CopyQosParameters takes as they are: Header through
// ClassificationElementSize.
constexpr ULONG kQosCopiedHead = offsetof(NDIS_QOS_PARAMETERS, FirstClassificationElementOffset);
// Pins the layout of the block that CopyQosParameters takes with a single memcpy. If a field were
// added or moved ahead of FirstClassificationElementOffset, the build stops here instead of the
// copy silently taking a different set of fields.
static_assert(kQosCopiedHead == 48);
// Ties the fixed set size to what CreateParameters allocates for G7NIC_QOS_ELEMENT_SLOTS slots.
// IndicateQOSParameters copies G7NIC_QOS_SET_SIZE bytes out of a set, so the two must stay equal
// or that copy would run past the allocation.
static_assert(G7NIC_QOS_SET_SIZE == (G7NIC_QOS_ELEMENT_SLOTS + 4) * G7NIC_QOS_ELEMENT_SIZE);
// The elements start behind the fixed structure, so writing element 0 cannot overwrite a field of
// the set.
static_assert(G7NIC_QOS_FIRST_ELEMENT_OFFSET >= sizeof(NDIS_QOS_PARAMETERS));

constexpr ULONG kQosCapsFlags = NDIS_QOS_CAPABILITIES_STRICT_TSA_SUPPORTED | NDIS_QOS_CAPABILITIES_IEEE_DCBX_SUPPORTED;
constexpr ULONG kDcbPriorityParam = 0x04130000;  // | the egress queue's hardware id
// Written in place of a priority when a queue's DCB priority is withdrawn.
constexpr ULONG kDcbPriorityNone = 0xFFFFFFFF;

ULONG _Number(const NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// Moves bit i to bit 7 - i, because the set's PFC mask has priority 0 in the lowest bit and the
// record has it in the highest. PFC on priority 3 alone is 0x08 in the set and 0x10 in the record.
// The reversal is its own inverse, so both conversions use it.
UCHAR _ReverseBits(UCHAR Value)
{
    UCHAR out = 0;
    for (ULONG i = 0; i < 8; i++)
        if ((Value >> i) & 1) out |= (UCHAR)(0x80 >> i);
    return out;
}

// Clears the bit as well as setting it, so a flag left in the set by an earlier conversion does
// not outlive a record that no longer carries it.
void _SetFlag(ULONG* Flags, ULONG Bit, UCHAR On)
{
    if (On != 0)
        *Flags |= Bit;
    else
        *Flags &= ~Bit;
}

// Without Notes the priority goes to the bus at once. With Notes it is only queued, in call order,
// for G7NIC_SendDcbBusNotes to send later, which lets a caller convert first and issue the bus
// commands afterwards. Once the array is full, further priorities are dropped.
void _NoteIscsiPriority(NicCtx* Adapter, G7NIC_DCB_BUS_NOTES* Notes, ULONG Priority)
{
    if (Notes == NULL) {
        (void)G7Nic_VbdDcbConfig(&Adapter->Common, Adapter->PortIndex, Priority);
        return;
    }
    if (Notes->Count < ARRAYSIZE(Notes->IscsiPriority)) Notes->IscsiPriority[Notes->Count++] = Priority;
}

// The element at index I of a set whose elements lie inside its Header.Size.
NDIS_QOS_CLASSIFICATION_ELEMENT _ElementAt(const NDIS_QOS_PARAMETERS* Set, ULONG I)
{
    // The element is copied out by memcpy, so its place in the set need not be aligned for the
    // structure. The index is widened to 64 bits before the multiplication to keep the product
    // from wrapping.
    NDIS_QOS_CLASSIFICATION_ELEMENT element;
    memcpy(&element, (const UCHAR*)Set + Set->FirstClassificationElementOffset + (ULONG64)I * G7NIC_QOS_ELEMENT_SIZE,
           sizeof(element));
    return element;
}

// The record has no selector for NetworkDirect, so such an element becomes a plain TCP one here.
// G7NIC_ConvertToNdisNoted recovers the difference from the port number, and
// G7NIC_ConvertFromNdisNoted looks at the original element for it.
UCHAR _RecordSelector(USHORT ConditionSelector)
{
    switch (ConditionSelector) {
    case NDIS_QOS_CONDITION_TCP_PORT:
    case NDIS_QOS_CONDITION_NETDIRECT_PORT: return G7NIC_DCB_APP_SEL_TCP;
    case NDIS_QOS_CONDITION_UDP_PORT: return G7NIC_DCB_APP_SEL_UDP;
    case NDIS_QOS_CONDITION_ETHERTYPE: return G7NIC_DCB_APP_SEL_ETHERTYPE;
    default: return G7NIC_DCB_APP_SEL_TCP_UDP;
    }
}

// Not a full inverse of _RecordSelector: a TCP record comes back as a TCP port condition even if
// it began as NetworkDirect. The caller corrects the selector for the ports it knows.
USHORT _NdisSelector(UCHAR RecordSelector)
{
    switch (RecordSelector) {
    case G7NIC_DCB_APP_SEL_ETHERTYPE: return NDIS_QOS_CONDITION_ETHERTYPE;
    case G7NIC_DCB_APP_SEL_TCP: return NDIS_QOS_CONDITION_TCP_PORT;
    case G7NIC_DCB_APP_SEL_UDP: return NDIS_QOS_CONDITION_UDP_PORT;
    case G7NIC_DCB_APP_SEL_TCP_UDP: return NDIS_QOS_CONDITION_TCP_OR_UDP_PORT;
    default: return NDIS_QOS_CONDITION_DEFAULT;
    }
}

// The three sets of a freshly initialised adapter. A failure logs and returns at once,
// keeping what was made.
void _CreateSets(NicCtx* Adapter)
{
    const ULONG n = _Number(Adapter);
    static const UCHAR kIdentity[kMaxPriorities] = {0, 1, 2, 3, 4, 5, 6, 7};
    // The shares are percentages and must add up to 100: four pairs of 12 and 13 give 4 * 25.
    static const UCHAR kDefaultBandwidth[kMaxClasses] = {12, 13, 12, 13, 12, 13, 12, 13};
    static const UCHAR kAllEts[kMaxClasses] = {2, 2, 2, 2, 2, 2, 2, 2};
    static const UCHAR kZero[kMaxClasses] = {};
    ULONG size = 0;

    PNDIS_QOS_PARAMETERS local = CreateParameters(Adapter, kMaxClasses, kIdentity, kDefaultBandwidth, kAllEts, 0,
                                                  G7NIC_QOS_ELEMENT_SLOTS, &size);
    if (local == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: Failed to allocate Local NDIS_QOS_PARAMETERS.\n", n,
                 __func__);
        return;
    }
    // FCoE and FIP on priority 3, iSCSI on priority 5.
    _AppendQosClassificationElement(local, size, NDIS_QOS_CONDITION_ETHERTYPE, 0x8906, NDIS_QOS_ACTION_PRIORITY, 3);
    _AppendQosClassificationElement(local, size, NDIS_QOS_CONDITION_ETHERTYPE, 0x8914, NDIS_QOS_ACTION_PRIORITY, 3);
    _AppendQosClassificationElement(local, size, NDIS_QOS_CONDITION_TCP_PORT, G7NIC_ISCSI_PORT,
                                    NDIS_QOS_ACTION_PRIORITY, 5);
    // The changed flags make the first conversion of this set mark the matching parts of the
    // record as changed and to be applied, although no request has altered the set yet.
    local->Flags |= NDIS_QOS_PARAMETERS_WILLING | G7NIC_QOS_CHANGED_FLAGS;

    PNDIS_QOS_PARAMETERS operational =
        CreateParameters(Adapter, kMaxClasses, kZero, kZero, kZero, 0, G7NIC_QOS_ELEMENT_SLOTS, &size);
    PNDIS_QOS_PARAMETERS remote =
        operational == NULL ? NULL
                            : CreateParameters(Adapter, kMaxClasses, kZero, kZero, kZero, 0, G7NIC_QOS_ELEMENT_SLOTS, &size);
    // CreateParameters has just set the class count to eight, which G7NIC_QosSetClassifies would
    // take for a set that classifies. Emptying brings the count back to 0 until real parameters
    // arrive.
    if (operational != NULL) G7NIC_EmptyQosParameters(operational);
    if (remote != NULL) G7NIC_EmptyQosParameters(remote);

    KIRQL irql;
    // The sets are allocated and filled before the lock is taken and become visible together. The
    // operational and remote pointers may be NULL here after a failed allocation, so users of the
    // sets have to check them.
    KeAcquireSpinLock(&Adapter->QosLock, &irql);
    Adapter->QosLocal = local;
    Adapter->QosOperational = operational;
    Adapter->QosRemote = remote;
    InterlockedExchange(&Adapter->QosClassifies, 0);
    KeReleaseSpinLock(&Adapter->QosLock, irql);

    if (operational == NULL)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: Failed to allocate Operational NDIS_QOS_PARAMETERS.\n", n, __func__);
    else if (remote == NULL)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] Failed to allocate Remote NDIS_QOS_PARAMETERS.\n", n);
}

// Zeroes dcb_data and sets it for init (Init) or de-init; the transmit queues follow.
void _ResetDcbState(NicCtx* Adapter, BOOLEAN Init)
{
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->QosLock, &irql);
    G7NIC_DCB_DATA& d = Adapter->dcb_data;
    d.support = Init ? G7NIC_DCB_SUPPORT_INIT : G7NIC_DCB_SUPPORT_DEINIT;
    d.os_support = Adapter->Config.QOSEnable == 1 ? 1 : 0;
    d.state = G7NIC_DCB_STATE_OFF;
    d.enabled = 0;
    InterlockedExchange(&d.iwarp_priority, 0);
    d.running_version = Init ? G7NIC_DCBX_VERSION_IEEE : 0;
    d.tx_queues_going = 0;
    KeReleaseSpinLock(&Adapter->QosLock, irql);
    // Runs after the lock is released, so the firmware command for each active queue is not issued
    // with the spin lock held. It sends nothing unless QOSEnable is 1, because
    // G7NIC_DcbEnablePrioForTxQueue checks that itself.
    G7NIC_DcbUpdateTxQueues(&Adapter->Common, Init ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Capabilities and life cycle.

NTSTATUS G7NIC_SetupQosCapabilities(NicCtx* Adapter)
{
    // A device without the DCB capability overrides the configuration: QOSEnable becomes 0 and the
    // later QOSEnable checks take the disabled path. This must therefore run before
    // G7NIC_InitializeDcbQOSConfig, which chooses its path by that value.
    if ((Adapter->ChildRecord.CapabilityFlags & VBD_CAP_DCB) == 0) {
        Adapter->Config.QOSEnable = 0;
        return STATUS_SUCCESS;
    }
    NDIS_QOS_CAPABILITIES& hw = Adapter->HwQosCaps;
    RtlZeroMemory(&hw, sizeof(hw));
    hw.Header.Type = NDIS_OBJECT_TYPE_QOS_CAPABILITIES;
    hw.Header.Revision = NDIS_QOS_CAPABILITIES_REVISION_1;
    hw.Header.Size = NDIS_SIZEOF_QOS_CAPABILITIES_REVISION_1;
    hw.Flags = kQosCapsFlags;
    hw.MaxNumTrafficClasses = kMaxClasses;
    hw.MaxNumEtsCapableTrafficClasses = kMaxClasses;
    hw.MaxNumPfcEnabledTrafficClasses = kMaxClasses;
    // HwQosCaps holds what the device can do, CurrQosCaps what is in force. With QoS off only the
    // header is kept and the class limits stay 0, so a conversion then yields a record with zero
    // ETS classes and its ETS status set to 1.
    if (Adapter->Config.QOSEnable == 1) {
        Adapter->CurrQosCaps = hw;
    } else {
        RtlZeroMemory(&Adapter->CurrQosCaps, sizeof(Adapter->CurrQosCaps));
        Adapter->CurrQosCaps.Header = hw.Header;
    }
    return STATUS_SUCCESS;
}

// Resets the DCB state in both cases, but makes the parameter sets only when QoS is on. It reports
// success even if a set could not be allocated: the adapter then runs on with NULL set pointers,
// which code reading the sets must allow for.
NTSTATUS G7NIC_InitializeDcbQOSConfig(NicCtx* Adapter)
{
    const ULONG n = _Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DCBX, "[nic%u] [%p]  ---> InitializeQOSConfig.\n", n, (void*)Adapter);
    if (Adapter->Config.QOSEnable != 1) {
        G7NIC_DcbStateDeInit(Adapter);
    } else {
        G7NIC_DcbStateInit(Adapter);
        _CreateSets(Adapter);
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DCBX, "[nic%u] <--- [%p] InitializeQOSConfig.\n", n, (void*)Adapter);
    return STATUS_SUCCESS;
}

// The order matters: the state goes to de-init first, then running DPCs are flushed, and only then
// are the sets freed. With QoS off there is nothing to undo, since the sets are made only when
// QOSEnable is 1.
void G7NIC_FreeDcbQOSConfig(NicCtx* Adapter)
{
    if (Adapter->Config.QOSEnable != 1) return;
    G7NIC_DcbStateDeInit(Adapter);
    // The bus delivers firmware DCB messages from its DPC until the halt withdraws its
    // events: one that read the state before the de-init finishes here, while the
    // transmit queues it updates still exist; those after it leave them alone.
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeFlushQueuedDpcs();
    G7NIC_DropQosParameterSets(Adapter);
}

// Call this before the transmit queues are torn down, and at PASSIVE_LEVEL, which
// KeFlushQueuedDpcs requires. _ResetDcbState clears the flag again, so a later init lets the
// updates resume.
void G7NIC_DcbStopTxQueueUpdates(NicCtx* Adapter)
{
    // The message path reads the flag under the lock before it walks the queues; the
    // flush lets a walk that read it earlier finish while the queues still stand.
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->QosLock, &irql);
    Adapter->dcb_data.tx_queues_going = 1;
    KeReleaseSpinLock(&Adapter->QosLock, irql);
    KeFlushQueuedDpcs();
}

// Detaches the three sets under the lock and frees them after it is released. A second call is
// harmless: it finds NULL pointers, which G7NIC_FreeQosParameters ignores.
void G7NIC_DropQosParameterSets(NicCtx* Adapter)
{
    // The firmware-message path uses the sets under the lock only: once the pointers are
    // cleared under it, nothing can reach the memory being freed.
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->QosLock, &irql);
    PNDIS_QOS_PARAMETERS sets[3] = {(PNDIS_QOS_PARAMETERS)Adapter->QosLocal,
                                    (PNDIS_QOS_PARAMETERS)Adapter->QosOperational,
                                    (PNDIS_QOS_PARAMETERS)Adapter->QosRemote};
    Adapter->QosLocal = NULL;
    Adapter->QosOperational = NULL;
    Adapter->QosRemote = NULL;
    InterlockedExchange(&Adapter->QosClassifies, 0);
    KeReleaseSpinLock(&Adapter->QosLock, irql);
    for (PNDIS_QOS_PARAMETERS set : sets) G7NIC_FreeQosParameters(set);
}

void G7NIC_DcbStateInit(NicCtx* Adapter)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX, "[nic%u] %s: Initializing DCB state \n", _Number(Adapter),
             __func__);
    _ResetDcbState(Adapter, TRUE);
}

// Besides resetting the state this withdraws the priority of each active transmit queue, so it
// must run while the TxQue array still exists and while QOSEnable is still 1. Otherwise the
// withdrawal never reaches the firmware.
void G7NIC_DcbStateDeInit(NicCtx* Adapter)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX, "[nic%u] %s: De-Initializing DCB state \n", _Number(Adapter),
             __func__);
    _ResetDcbState(Adapter, FALSE);
}

// Gives the active Ethernet transmit queues their DCB priorities, or withdraws them when Enable is
// 0. It takes no lock itself, so the caller has to make sure that the queues are not freed during
// the walk.
void G7NIC_DcbUpdateTxQueues(CommonCtx* Common, ULONG Enable)
{
    NicCtx* adapter = Common->Adapter;
    // Only queues that stand: a power-down frees them before the bus stops sending
    // firmware messages, with DCB still running, and a freed queue's cleared header
    // would name queue 0.
    for (ULONG i = 0; i < adapter->QueueCounts.TxEth; i++) {
        NicTxQue* queue = &adapter->TxQue[i];
        if (queue->Header.Adapter == NULL || (queue->Header.Flags & G7NIC_QUE_ACTIVE) == 0) continue;
        // Priorities are dealt out in turn by queue index, so with eight priorities queue 9 gets
        // priority 1. Skipped queues still use up their index, which keeps a queue's priority the
        // same whichever others are active.
        G7NIC_DcbEnablePrioForTxQueue(adapter, queue, i % kMaxPriorities, Enable);
    }
}

// Sends one firmware parameter that sets or withdraws the queue's priority. A failure is only
// traced, so the caller cannot tell that the queue kept its former priority.
void G7NIC_DcbEnablePrioForTxQueue(NicCtx* Adapter, NicTxQue* Queue, ULONG Priority, ULONG Enable)
{
    if (Adapter == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "%s: pNicCtx is NULL\n", __func__);
        return;
    }
    if (Adapter->Config.QOSEnable != 1) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX, "%s: DCB/QOS is Disabled \n", __func__);
        return;
    }
    if (Queue == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "%s: TxQue is NULL\n", __func__);
        return;
    }
    // The queue id fills the low 16 bits of the parameter id, so queue 0x12 gives 0x04130012. The
    // mask keeps a larger id from spilling into the bits that name the parameter.
    const ULONG id = kDcbPriorityParam | (Queue->Header.RelQueueId & 0xFFFF);
    const ULONG value = Enable != 0 ? Priority : kDcbPriorityNone;
    const int rc = G7Nic_VbdSetFwParams(&Adapter->Common, Adapter->MailboxNumber, Adapter->Common.PfNumber, 0, 1, &id,
                                        &value);
    const char* action = Enable != 0 ? "set" : "unset";
    if (rc != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: Can't %s DCB Priority %d for port[%d], Tx Queue %p: err=%d\n",
                 _Number(Adapter), __func__, action, (int)Priority, (int)Adapter->PortIndex, (void*)Queue, -rc);
    else
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX,
                 "[nic%u] %s: Successfully %s DCB Priority %d for port[%d], Tx Queue %p\n", _Number(Adapter), __func__,
                 action, (int)Priority, (int)Adapter->PortIndex, (void*)Queue);
}

// ---------------------------------------------------------------------------
// Parameter sets.

PNDIS_QOS_PARAMETERS CreateParameters(NicCtx* Adapter, ULONG Classes, const UCHAR* PriorityTable,
                                      const UCHAR* BandwidthTable, const UCHAR* TsaTable, ULONG PfcEnable,
                                      ULONG Slots, PULONG Size)
{
    // Allows four element sizes more than the slots asked for, as room for the fixed part ahead of
    // the elements. Size returns this allocated size, or 0 on failure, and is what
    // _AppendQosClassificationElement is given with the set.
    const ULONG size = (Slots + 4) * G7NIC_QOS_ELEMENT_SIZE;
    *Size = 0;
    auto* set = (PNDIS_QOS_PARAMETERS)NdisAllocateMemoryWithTagPriority(Adapter->AdapterHandle, size, G7NIC_QOS_TAG,
                                                                         NormalPoolPriority);
    if (set == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: Failed to allocate NDIS_QOS_PARAMETERS.\n",
                 _Number(Adapter), __func__);
        return NULL;
    }
    RtlZeroMemory(set, size);
    set->Header.Type = NDIS_OBJECT_TYPE_QOS_PARAMETERS;
    set->Header.Revision = NDIS_QOS_PARAMETERS_REVISION_1;
    // Header.Size counts the bytes in use, not those allocated. With no elements yet it ends where
    // the first one will go, and it has to grow with each element added, since indications pass it
    // on as the buffer length.
    set->Header.Size = (USHORT)G7NIC_QOS_FIRST_ELEMENT_OFFSET;
    set->Flags = NDIS_QOS_PARAMETERS_ETS_CONFIGURED | NDIS_QOS_PARAMETERS_PFC_CONFIGURED |
                 NDIS_QOS_PARAMETERS_CLASSIFICATION_CONFIGURED;
    set->NumTrafficClasses = Classes < kMaxClasses ? Classes : kMaxClasses;
    // The tables are copied whole whatever Classes says, so callers must pass eight entries in
    // each even when they want fewer classes.
    memcpy(set->PriorityAssignmentTable, PriorityTable, kMaxPriorities);
    memcpy(set->TcBandwidthAssignmentTable, BandwidthTable, kMaxClasses);
    memcpy(set->TsaAssignmentTable, TsaTable, kMaxClasses);
    set->PfcEnable = PfcEnable;
    set->ClassificationElementSize = G7NIC_QOS_ELEMENT_SIZE;
    set->FirstClassificationElementOffset = G7NIC_QOS_FIRST_ELEMENT_OFFSET;
    *Size = size;
    return set;
}

// Accepts NULL, so callers can pass the pointer of a set that was never allocated.
void G7NIC_FreeQosParameters(PNDIS_QOS_PARAMETERS Set)
{
    if (Set != NULL) NdisFreeMemory(Set, 0, 0);
}

// Returns a set to no classes, no PFC and no elements while keeping its memory. KeepFlags leaves
// the changed and configured flags standing, so that an emptied set can still report that its
// parts changed. Old element bytes remain in memory but lie beyond Header.Size.
void G7NIC_EmptyQosParameters(PNDIS_QOS_PARAMETERS Set, BOOLEAN KeepFlags)
{
    if (!KeepFlags) Set->Flags = 0;
    Set->NumTrafficClasses = 0;
    RtlZeroMemory(Set->PriorityAssignmentTable, sizeof(Set->PriorityAssignmentTable));
    RtlZeroMemory(Set->TcBandwidthAssignmentTable, sizeof(Set->TcBandwidthAssignmentTable));
    RtlZeroMemory(Set->TsaAssignmentTable, sizeof(Set->TsaAssignmentTable));
    Set->PfcEnable = 0;
    Set->NumClassificationElements = 0;
    Set->ClassificationElementSize = G7NIC_QOS_ELEMENT_SIZE;
    Set->FirstClassificationElementOffset = G7NIC_QOS_FIRST_ELEMENT_OFFSET;
    Set->Header.Size = (USHORT)G7NIC_QOS_FIRST_ELEMENT_OFFSET;
}

// Replaces the whole destination, flags included, unlike the merges below that take single parts.
// Destination must have room for G7NIC_QOS_ELEMENT_SLOTS elements, and the elements of Source must
// lie inside its own buffer. The two may not overlap.
NTSTATUS CopyQosParameters(PNDIS_QOS_PARAMETERS Destination, const NDIS_QOS_PARAMETERS* Source)
{
    if (Destination == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "%s: Pointer to Destination QosParams is NULL.\n", __func__);
        return STATUS_INVALID_PARAMETER;
    }
    if (Source == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "%s: Pointer to Source QosParams.\n", __func__);
        return STATUS_INVALID_PARAMETER;
    }
    memcpy(Destination, Source, kQosCopiedHead);
    // Source may keep its elements at another offset. The copy moves them to the fixed one, so
    // offset, count and Header.Size are worked out again here instead of being kept from the
    // copied head.
    Destination->FirstClassificationElementOffset = G7NIC_QOS_FIRST_ELEMENT_OFFSET;
    ULONG count = Source->NumClassificationElements;
    if (count > G7NIC_QOS_ELEMENT_SLOTS) count = G7NIC_QOS_ELEMENT_SLOTS;
    // Elements of any other size would not fit the destination's slots; the set path
    // refuses such sets before they get here.
    if (Source->ClassificationElementSize != G7NIC_QOS_ELEMENT_SIZE) count = 0;
    Destination->NumClassificationElements = count;
    Destination->Header.Size = (USHORT)(G7NIC_QOS_FIRST_ELEMENT_OFFSET + Destination->ClassificationElementSize * count);
    memcpy((PUCHAR)Destination + G7NIC_QOS_FIRST_ELEMENT_OFFSET,
           (const UCHAR*)Source + Source->FirstClassificationElementOffset, (SIZE_T)count * G7NIC_QOS_ELEMENT_SIZE);
    return STATUS_SUCCESS;
}

namespace {

// The fields of the parts Parts names (their "changed" flags), copied from Source.
void _CopyPartFields(PNDIS_QOS_PARAMETERS Destination, const NDIS_QOS_PARAMETERS* Source, ULONG Parts)
{
    // Flags are left alone here, because the two callers treat them differently. Parts that are
    // not named keep their old contents.
    if ((Parts & NDIS_QOS_PARAMETERS_ETS_CHANGED) != 0) {
        Destination->NumTrafficClasses = Source->NumTrafficClasses;
        memcpy(Destination->PriorityAssignmentTable, Source->PriorityAssignmentTable, kMaxPriorities);
        memcpy(Destination->TcBandwidthAssignmentTable, Source->TcBandwidthAssignmentTable, kMaxClasses);
        memcpy(Destination->TsaAssignmentTable, Source->TsaAssignmentTable, kMaxClasses);
    }
    if ((Parts & NDIS_QOS_PARAMETERS_PFC_CHANGED) != 0) Destination->PfcEnable = Source->PfcEnable;
    if ((Parts & NDIS_QOS_PARAMETERS_CLASSIFICATION_CHANGED) != 0) {
        ULONG count = Source->NumClassificationElements;
        if (count > G7NIC_QOS_ELEMENT_SLOTS) count = G7NIC_QOS_ELEMENT_SLOTS;
        // Elements of another size empty the destination's list; the old elements are not kept.
        // The header is then set for a count of 0 and the memcpy below copies nothing.
        if (Source->ClassificationElementSize != G7NIC_QOS_ELEMENT_SIZE) count = 0;
        Destination->NumClassificationElements = count;
        Destination->ClassificationElementSize = G7NIC_QOS_ELEMENT_SIZE;
        Destination->FirstClassificationElementOffset = G7NIC_QOS_FIRST_ELEMENT_OFFSET;
        Destination->Header.Size = (USHORT)(G7NIC_QOS_FIRST_ELEMENT_OFFSET + G7NIC_QOS_ELEMENT_SIZE * count);
        memcpy((PUCHAR)Destination + G7NIC_QOS_FIRST_ELEMENT_OFFSET,
               (const UCHAR*)Source + Source->FirstClassificationElementOffset, (SIZE_T)count * G7NIC_QOS_ELEMENT_SIZE);
    }
}

// Each part's "changed" and "configured" flags.
constexpr ULONG kPartFlags[3][2] = {
    {NDIS_QOS_PARAMETERS_ETS_CHANGED, NDIS_QOS_PARAMETERS_ETS_CONFIGURED},
    {NDIS_QOS_PARAMETERS_PFC_CHANGED, NDIS_QOS_PARAMETERS_PFC_CONFIGURED},
    {NDIS_QOS_PARAMETERS_CLASSIFICATION_CHANGED, NDIS_QOS_PARAMETERS_CLASSIFICATION_CONFIGURED},
};

}  // namespace

// Merges a request into a standing set. Only parts marked changed in Source are taken, and for
// those both flags are added, whatever the configured flag of Source says. A Source with just
// PFC_CHANGED replaces PfcEnable and leaves the ETS tables and elements alone. Flags are never
// cleared here, and the destination becomes willing even if nothing changed.
NTSTATUS _UpdateChangedConfiguration(PNDIS_QOS_PARAMETERS Destination, const NDIS_QOS_PARAMETERS* Source)
{
    if (Destination == NULL || Source == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "%s: Pointer to PNDIS_QOS_PARAMETERS is NULL.\n", __func__);
        return STATUS_INVALID_PARAMETER;
    }
    Destination->Flags |= NDIS_QOS_PARAMETERS_WILLING;
    const ULONG parts = Source->Flags & G7NIC_QOS_CHANGED_FLAGS;
    for (const auto& part : kPartFlags)
        if ((parts & part[0]) != 0) Destination->Flags |= part[0] | part[1];
    _CopyPartFields(Destination, Source, parts);
    return STATUS_SUCCESS;
}

// Copies the parts the caller names, whether or not Source marks them changed. Their flags are
// made equal to those of Source, so they can also be cleared, where _UpdateChangedConfiguration
// only adds them. WILLING stays as it was. Neither pointer may be NULL.
void G7NIC_CopyQosParts(PNDIS_QOS_PARAMETERS Destination, const NDIS_QOS_PARAMETERS* Source, ULONG Parts)
{
    for (const auto& part : kPartFlags) {
        if ((Parts & part[0]) == 0) continue;
        const ULONG bits = part[0] | part[1];
        Destination->Flags = (Destination->Flags & ~bits) | (Source->Flags & bits);
    }
    _CopyPartFields(Destination, Source, Parts);
}

// One traffic class alone gives nothing to choose between, so it takes a second class or at least
// one element to make the answer TRUE. A missing or emptied set gives FALSE.
BOOLEAN G7NIC_QosSetClassifies(const NDIS_QOS_PARAMETERS* Set)
{
    return Set != NULL && (Set->NumTrafficClasses > 1 || Set->NumClassificationElements >= 1);
}

// Returns the address of the adapter's pointer, so a caller can replace the set as well as read
// it. Hold QosLock while following it, because G7NIC_DropQosParameterSets clears the pointers
// under that lock and then frees the sets. An unknown Kind yields the local set.
PNDIS_QOS_PARAMETERS* G7NIC_QosSetOf(NicCtx* Adapter, UCHAR Kind)
{
    switch (Kind) {
    case G7NIC_QOS_REMOTE: return (PNDIS_QOS_PARAMETERS*)&Adapter->QosRemote;
    case G7NIC_QOS_OPERATIONAL: return (PNDIS_QOS_PARAMETERS*)&Adapter->QosOperational;
    default: return (PNDIS_QOS_PARAMETERS*)&Adapter->QosLocal;
    }
}

// ---------------------------------------------------------------------------
// Indications.

void IndicateParameters(NicCtx* Adapter, NDIS_STATUS StatusCode, const NDIS_QOS_PARAMETERS* Set)
{
    const ULONG n = _Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DCBX, "[nic%u] [%p] ---> IndicateParameters\n", n, (void*)Adapter);
    // The length passed is Header.Size, so only the fixed part and the elements in use are
    // reported, not the free slots.
    G7Nic_IndicateStatus(Adapter, StatusCode, (PVOID)Set, Set->Header.Size, NULL);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DCBX, "[nic%u] [%p] <--- IndicateParameters.\n", n, (void*)Adapter);
}

// Reports the remote or the operational set to NDIS; for another Kind, the local one included, it
// does nothing. If the set does not exist the trace still appears but no status is indicated.
void IndicateQOSParameters(NicCtx* Adapter, ULONG Kind)
{
    NDIS_STATUS code;
    if (Kind == G7NIC_QOS_REMOTE) {
        code = NDIS_STATUS_QOS_REMOTE_PARAMETERS_CHANGE;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX, "[nic%u] %s: Indicating Remote Parameters \n",
                 _Number(Adapter), __func__);
    } else if (Kind == G7NIC_QOS_OPERATIONAL) {
        code = NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE;
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX, "[nic%u] %s: Indicating Operational Parameters \n",
                 _Number(Adapter), __func__);
    } else {
        return;
    }
    // NDIS copies the set while the indication runs; the copy keeps a firmware message
    // or an OID from changing it half way.
    alignas(8) UCHAR copy[G7NIC_QOS_SET_SIZE];
    BOOLEAN exists;
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->QosLock, &irql);
    const NDIS_QOS_PARAMETERS* set = *G7NIC_QosSetOf(Adapter, (UCHAR)Kind);
    exists = set != NULL;
    // Takes the full allocated size, not Header.Size, so the length does not depend on the
    // contents. This relies on the set having been made with G7NIC_QOS_ELEMENT_SLOTS slots.
    if (exists) memcpy(copy, set, sizeof(copy));
    KeReleaseSpinLock(&Adapter->QosLock, irql);
    // Indicated only after the lock is released, so a request that comes back into the driver
    // because of it can take QosLock.
    if (exists) IndicateParameters(Adapter, code, (const NDIS_QOS_PARAMETERS*)copy);
}

// ---------------------------------------------------------------------------
// Conversions.

void G7NIC_SendDcbBusNotes(NicCtx* Adapter, const G7NIC_DCB_BUS_NOTES* Notes)
{
    // Sent in the order noted, so the last note is the one that stands. The reset to 0 therefore
    // has to come before the priority found in an element.
    for (ULONG i = 0; i < Notes->Count; i++)
        (void)G7Nic_VbdDcbConfig(&Adapter->Common, Adapter->PortIndex, Notes->IscsiPriority[i]);
}

void G7NIC_ApplyDcbAppPriorities(NicCtx* Adapter, const G7NIC_DCB_APP_PRIORITIES* Priorities)
{
    // A converted set always notes the reset to priority 0 first; none means nothing was
    // converted and the priorities stay.
    if (Priorities->Iscsi.Count == 0) return;
    InterlockedExchange(&Adapter->dcb_data.iwarp_priority, Priorities->Iwarp);
    G7NIC_SendDcbBusNotes(Adapter, &Priorities->Iscsi);
}

// Converts and applies in one step, bus commands included. A caller that must not issue those
// commands where it converts uses G7NIC_ConvertFromNdisNoted and applies the priorities later.
void ConvertFromNDIS(NicCtx* Adapter, const NDIS_QOS_PARAMETERS* Set, G7NIC_DCB_INFO* Info)
{
    G7NIC_DCB_APP_PRIORITIES priorities;
    G7NIC_ConvertFromNdisNoted(Adapter, Set, Info, &priorities);
    G7NIC_ApplyDcbAppPriorities(Adapter, &priorities);
}

void G7NIC_ConvertFromNdisNoted(NicCtx* Adapter, const NDIS_QOS_PARAMETERS* Set, G7NIC_DCB_INFO* Info,
                                G7NIC_DCB_APP_PRIORITIES* Priorities)
{
    // Cleared before the argument checks, so a failed call leaves a count of 0 and
    // G7NIC_ApplyDcbAppPriorities then changes nothing.
    RtlZeroMemory(Priorities, sizeof(*Priorities));
    const ULONG n = _Number(Adapter);
    if (Set == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: pQosParams Buffer is Invalid \n", n, __func__);
        return;
    }
    if (Info == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: dcbinfo is Invalid \n", n, __func__);
        return;
    }
    const ULONG flags = Set->Flags;
    const UCHAR willing = (flags & NDIS_QOS_PARAMETERS_WILLING) != 0;

    G7NIC_DCB_ETS& ets = Info->ets;
    ets.flags.changed = (flags & NDIS_QOS_PARAMETERS_ETS_CHANGED) != 0;
    ets.flags.apply = ets.flags.changed;
    ets.flags.configured = (flags & NDIS_QOS_PARAMETERS_ETS_CONFIGURED) != 0;
    ets.willing = willing;
    // The class count comes from the capabilities in force, not from the set's NumTrafficClasses.
    // Bandwidth and TSA entries of the record beyond it are left as the caller had them.
    ULONG classes = Adapter->CurrQosCaps.MaxNumEtsCapableTrafficClasses;
    if (classes > kMaxClasses) classes = kMaxClasses;
    ets.classes = (UCHAR)classes;
    ets.flags.status = classes == 0;
    // Packs one 4-bit class number per priority, with priority 0 in the top nibble. The identity
    // table 0 to 7 becomes 0x01234567.
    ets.priority_map = 0;
    for (ULONG i = 0; i < kMaxPriorities; i++)
        ets.priority_map |= (ULONG)(Set->PriorityAssignmentTable[i] & 0xF) << (28 - 4 * i);
    for (ULONG i = 0; i < classes; i++) {
        ets.bandwidth[i] = Set->TcBandwidthAssignmentTable[i];
        ets.tsa[i] = Set->TsaAssignmentTable[i];
    }

    G7NIC_DCB_PFC& pfc = Info->pfc;
    pfc.flags.changed = (flags & NDIS_QOS_PARAMETERS_PFC_CHANGED) != 0;
    pfc.flags.apply = pfc.flags.changed;
    pfc.flags.configured = (flags & NDIS_QOS_PARAMETERS_PFC_CONFIGURED) != 0;
    pfc.willing = willing;
    pfc.max_classes = (UCHAR)Adapter->CurrQosCaps.MaxNumPfcEnabledTrafficClasses;
    pfc.flags.status = 0;
    pfc.enable_map = _ReverseBits((UCHAR)Set->PfcEnable);

    // No special priorities until an element names one.
    Priorities->Iwarp = 0;
    // This note comes before the elements are read, so a set without an iSCSI element resets the
    // bus to priority 0. The default local set gives the notes 0 and then 5.
    _NoteIscsiPriority(Adapter, &Priorities->Iscsi, 0);

    G7NIC_DCB_APP& app = Info->app;
    app.flags.changed = (flags & NDIS_QOS_PARAMETERS_CLASSIFICATION_CHANGED) != 0;
    app.flags.apply = app.flags.changed;
    app.flags.configured = (flags & NDIS_QOS_PARAMETERS_CLASSIFICATION_CONFIGURED) != 0;
    app.flags.status = 0;
    // Computed in 64 bits, so a huge element count cannot wrap around and pass the check below. If
    // the elements do not fit, the record gets no entries, but the ETS and PFC parts and the reset
    // notes already made still count.
    const ULONG64 end = (ULONG64)Set->FirstClassificationElementOffset +
                        (ULONG64)Set->NumClassificationElements * Set->ClassificationElementSize;
    if (end > Set->Header.Size) {
        app.count = 0;
        return;
    }
    // Elements past the record's limit are ignored entirely, so an iSCSI or NetworkDirect priority
    // named only there has no effect.
    ULONG count = Set->NumClassificationElements;
    if (count > G7NIC_DCB_MAX_APP_ENTRIES) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: We Support only 4 Classification Elements. Hence, Configuring 4 only \n", n, __func__);
        count = G7NIC_DCB_MAX_APP_ENTRIES;
    }
    app.count = (UCHAR)count;
    for (ULONG i = 0; i < count; i++) {
        const NDIS_QOS_CLASSIFICATION_ELEMENT element = _ElementAt(Set, i);
        G7NIC_DCB_APP_ENTRY& entry = app.entries[i];
        entry.priority = (UCHAR)element.ActionField;
        entry.protocol = element.ConditionField;
        entry.selector = _RecordSelector(element.ConditionSelector);
        if (element.ConditionSelector == NDIS_QOS_CONDITION_TCP_PORT && element.ConditionField == G7NIC_ISCSI_PORT)
            _NoteIscsiPriority(Adapter, &Priorities->Iscsi, entry.priority);
        // Tests the selector of the element, because the record's entry shows only TCP by now. If
        // several elements name NetworkDirect, the last one wins.
        if (element.ConditionSelector == NDIS_QOS_CONDITION_NETDIRECT_PORT) Priorities->Iwarp = entry.priority;
    }
}

// Writes a record into a set that must be G7NIC_QOS_SET_SIZE bytes long. iSCSI priorities go
// through Notes, or straight to the bus when Notes is NULL, but the NetworkDirect priority is
// stored in dcb_data during the conversion in both cases.
void G7NIC_ConvertToNdisNoted(NicCtx* Adapter, PNDIS_QOS_PARAMETERS Set, const G7NIC_DCB_INFO* Info,
                              G7NIC_DCB_BUS_NOTES* Notes)
{
    const ULONG n = _Number(Adapter);
    if (Set == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: pQosParams Buffer is Invalid \n", n, __func__);
        return;
    }
    if (Info == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: dcbinfo received is Invalid \n", n, __func__);
        return;
    }
    // Starts from the set's present flags, so bits that the record says nothing about survive.
    ULONG flags = Set->Flags;
    const G7NIC_DCB_ETS& ets = Info->ets;
    _SetFlag(&flags, NDIS_QOS_PARAMETERS_ETS_CONFIGURED, ets.flags.configured);
    _SetFlag(&flags, NDIS_QOS_PARAMETERS_ETS_CHANGED, ets.flags.changed);
    _SetFlag(&flags, NDIS_QOS_PARAMETERS_WILLING, ets.willing);
    const ULONG classes = ets.classes < kMaxClasses ? ets.classes : kMaxClasses;
    // Undoes the packing of the other conversion: for priority 3 the map 0x01234567 is shifted
    // right by 16 to 0x0123, and the low nibble gives class 3.
    for (ULONG i = 0; i < kMaxPriorities; i++)
        Set->PriorityAssignmentTable[i] = (UCHAR)((ets.priority_map >> (28 - 4 * i)) & 0xF);
    ULONG used = 0;
    for (ULONG i = 0; i < classes; i++) {
        Set->TcBandwidthAssignmentTable[i] = ets.bandwidth[i];
        Set->TsaAssignmentTable[i] = ets.tsa[i];
        if (ets.bandwidth[i] != 0) used++;
    }
    // Only the classes that get bandwidth count.
    Set->NumTrafficClasses = used;

    const G7NIC_DCB_PFC& pfc = Info->pfc;
    _SetFlag(&flags, NDIS_QOS_PARAMETERS_PFC_CONFIGURED, pfc.flags.configured);
    _SetFlag(&flags, NDIS_QOS_PARAMETERS_PFC_CHANGED, pfc.flags.changed);
    _SetFlag(&flags, NDIS_QOS_PARAMETERS_WILLING, pfc.willing);
    Set->PfcEnable = _ReverseBits(pfc.enable_map);

    const G7NIC_DCB_APP& app = Info->app;
    if (app.count != 0) flags |= NDIS_QOS_PARAMETERS_CLASSIFICATION_CHANGED | NDIS_QOS_PARAMETERS_CLASSIFICATION_CONFIGURED;
    Set->Flags = flags;
    // The list is rebuilt from empty, so converting into the same set again replaces the old
    // elements instead of adding to them.
    Set->NumClassificationElements = 0;
    Set->ClassificationElementSize = G7NIC_QOS_ELEMENT_SIZE;
    Set->FirstClassificationElementOffset = G7NIC_QOS_FIRST_ELEMENT_OFFSET;
    Set->Header.Size = (USHORT)G7NIC_QOS_FIRST_ELEMENT_OFFSET;
    const ULONG count = app.count < ARRAYSIZE(app.entries) ? app.count : ARRAYSIZE(app.entries);
    for (ULONG i = 0; i < count; i++) {
        const G7NIC_DCB_APP_ENTRY& entry = app.entries[i];
        USHORT selector = _NdisSelector(entry.selector);
        // The port number decides here, since the record's selector cannot tell NetworkDirect from
        // TCP. With NetworkDirect turned off in the configuration the element is written as an
        // ordinary TCP port condition, though its priority is still stored.
        if (entry.protocol == G7NIC_NETWORK_DIRECT_PORT) {
            InterlockedExchange(&Adapter->dcb_data.iwarp_priority, entry.priority);
            selector = Adapter->Config.NetworkDirect != 0 ? NDIS_QOS_CONDITION_NETDIRECT_PORT : NDIS_QOS_CONDITION_TCP_PORT;
        } else if (entry.protocol == G7NIC_ISCSI_PORT) {
            _NoteIscsiPriority(Adapter, Notes, entry.priority);
            selector = NDIS_QOS_CONDITION_TCP_PORT;
        }
        _AppendQosClassificationElement(Set, G7NIC_QOS_SET_SIZE, selector, entry.protocol, NDIS_QOS_ACTION_PRIORITY,
                                        entry.priority);
    }
    // Done last, so it discards the tables and elements written above but keeps the flags, and the
    // set still shows which parts changed. Priorities already stored or noted are not taken back.
    if (Info->control.empty_sets != 0) G7NIC_EmptyQosParameters(Set, TRUE);
}

// Passing no notes means that an iSCSI entry sends its bus command from inside the conversion.
void ConvertToNDIS(NicCtx* Adapter, PNDIS_QOS_PARAMETERS Set, const G7NIC_DCB_INFO* Info)
{
    G7NIC_ConvertToNdisNoted(Adapter, Set, Info, NULL);
}
