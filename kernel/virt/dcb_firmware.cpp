// Firmware DCB exchange: the firmware's DCB message read into and written from the
// record's parts, the mailbox reads and writes of the ETS, PFC and application-priority
// settings, and the get and set operations behind the QoS OIDs and control codes.
#include "g7_dcb_ptp.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/trace_log.h"
#include "virt/dcb.h"
#include "virt/dcb_internal.h"

namespace {

// The fixed part of a set, up to where its classification elements may start. The set path
// compares the caller's length with it before it reads a field of the set.
constexpr ULONG kMinimumParameters = sizeof(NDIS_QOS_PARAMETERS);  // 52
// The build stops here if the structure's size differs from the 52 bytes this code was written
// against.
static_assert(kMinimumParameters == 52);
// The traffic classes' bandwidths are percentages of the link, so a complete ETS split adds up to
// this.
constexpr ULONG kFullBandwidth = 100;

ULONG _Number(const NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// Turns the message's status byte into separate flags. `apply` exists only in requests, so a view
// read from the firmware leaves with 0 there, and writing that view back unchanged does not ask
// for it to be applied.
void _ReadFlags(const UCHAR* Msg, G7NIC_DCB_PART_FLAGS* Flags)
{
    const UCHAR status = Msg[G7NIC_DCB_STATUS];
    Flags->status = (status & G7NIC_DCB_STATUS_FLAG) != 0;
    Flags->configured = (status & G7NIC_DCB_STATUS_CONFIGURED) != 0;
    Flags->changed = (status & G7NIC_DCB_STATUS_CHANGED) != 0;
    Flags->apply = 0;
}

// Not the mirror of _ReadFlags: `configured` and `changed` are the firmware's report and are left
// out of a request, while `apply` goes out although it is never read back.
void _WriteFlags(PUCHAR Msg, const G7NIC_DCB_PART_FLAGS* Flags)
{
    UCHAR status = 0;
    if (Flags->status != 0) status |= G7NIC_DCB_STATUS_FLAG;
    if (Flags->apply != 0) status |= G7NIC_DCB_STATUS_APPLY;
    Msg[G7NIC_DCB_STATUS] = status;
}

// One mailbox exchange for the adapter's port: a read request's reply overwrites Msg.
int _Exchange(NicCtx* Adapter, PUCHAR Msg, UCHAR Request, UCHAR Feature, UCHAR Kind)
{
    // The writers fill in the status byte and the body before this call, so the header must go in
    // around them: a header routine that cleared the message would send an empty configuration.
    G7NIC_DcbPutHeader(Msg, Request, (UCHAR)Adapter->PortIndex, Feature, Kind);
    // A write passes NULL for the reply, so Msg keeps what was sent. The result is handed on as it
    // is; callers take 0 as success and anything else as failure.
    return G7Nic_VbdFwMailbox(&Adapter->Common, Adapter->MailboxNumber, Msg, G7NIC_DCB_MSG_SIZE,
                              Request == G7NIC_DCB_READ_REQUEST ? Msg : NULL);
}

// The remote and operational views are the firmware's to report, so the setters and both set paths
// test for them first. Other values pass, but the mailbox writers name the local kind in the
// message themselves.
BOOLEAN _RefusedKind(UCHAR Kind) { return Kind == G7NIC_QOS_REMOTE || Kind == G7NIC_QOS_OPERATIONAL; }

}  // namespace

// ---------------------------------------------------------------------------
// The message's bodies.

void G7NIC_DcbReadEts(const UCHAR* Msg, G7NIC_DCB_ETS* View)
{
    // The mailbox reads and the firmware's update messages both come through here, and an update
    // decodes into a record that outlives it. Clearing the view first keeps nothing of the
    // previous message.
    RtlZeroMemory(View, sizeof(*View));
    _ReadFlags(Msg, &View->flags);
    View->extra = Msg[G7NIC_DCB_ETS_EXTRA] & 1;
    View->willing = Msg[G7NIC_DCB_ETS_WILLING] & 1;
    View->classes = Msg[G7NIC_DCB_ETS_CLASSES];
    // The map is big-endian in the message and in host order in the view; G7NIC_DcbWriteEts turns
    // it back. The two arrays after it are copied without any swap.
    View->priority_map = G7GetBe32(Msg + G7NIC_DCB_ETS_PRIO_MAP);
    memcpy(View->bandwidth, Msg + G7NIC_DCB_ETS_BANDWIDTH, sizeof(View->bandwidth));
    memcpy(View->tsa, Msg + G7NIC_DCB_ETS_TSA, sizeof(View->tsa));
}

void G7NIC_DcbReadPfc(const UCHAR* Msg, G7NIC_DCB_PFC* View)
{
    // As with ETS, the whole view is replaced, flags included, so a caller cannot combine two
    // messages by reading both into one view.
    RtlZeroMemory(View, sizeof(*View));
    _ReadFlags(Msg, &View->flags);
    View->extra = Msg[G7NIC_DCB_PFC_EXTRA] & 1;
    View->willing = Msg[G7NIC_DCB_PFC_WILLING] & 1;
    View->max_classes = Msg[G7NIC_DCB_PFC_MAX_CLASSES];
    View->enable_map = Msg[G7NIC_DCB_PFC_ENABLE_MAP];
}

void G7NIC_DcbReadApp(const UCHAR* Msg, G7NIC_DCB_APP* View)
{
    RtlZeroMemory(View, sizeof(*View));
    _ReadFlags(Msg, &View->flags);
    ULONG count = Msg[G7NIC_DCB_APP_COUNT] & G7NIC_DCB_APP_COUNT_MASK;
    // The message holds four entries, whatever its count says.
    if (count > G7NIC_DCB_APP_MAX_ENTRIES) count = G7NIC_DCB_APP_MAX_ENTRIES;
    // The view holds the clamped count, so code that walks `entries` by `count` stays inside the
    // array. With a count of 6 in the message, 4 is stored and four entries are decoded; with 0,
    // the loop is skipped and the entries stay zero.
    View->count = (UCHAR)count;
    for (ULONG i = 0; i < count; i++) {
        const UCHAR* e = Msg + G7NIC_DCB_APP_ENTRIES + i * G7NIC_DCB_APP_ENTRY_SIZE;
        // Priority and selector share this byte. Each is masked on its own, so neighbouring bits
        // do not leak into either value.
        const UCHAR prioSel = e[G7NIC_DCB_APP_ENTRY_PRIO_SEL];
        View->entries[i].protocol = G7GetBe16(e + G7NIC_DCB_APP_ENTRY_PROTOCOL);
        View->entries[i].priority = prioSel & G7NIC_DCB_APP_PRIORITY_MASK;
        View->entries[i].selector = (prioSel >> G7NIC_DCB_APP_SELECTOR_SHIFT) & G7NIC_DCB_APP_SELECTOR_MASK;
    }
}

void G7NIC_DcbWriteEts(PUCHAR Msg, const G7NIC_DCB_ETS* View)
{
    // `extra` and `willing` are cut to one bit below, as in the reader, so a view that held a
    // larger value cannot set other bits of those bytes.
    _WriteFlags(Msg, &View->flags);
    Msg[G7NIC_DCB_ETS_EXTRA] = View->extra & 1;
    Msg[G7NIC_DCB_ETS_WILLING] = View->willing & 1;
    Msg[G7NIC_DCB_ETS_CLASSES] = View->classes;
    G7PutBe32(Msg + G7NIC_DCB_ETS_PRIO_MAP, View->priority_map);
    memcpy(Msg + G7NIC_DCB_ETS_BANDWIDTH, View->bandwidth, sizeof(View->bandwidth));
    memcpy(Msg + G7NIC_DCB_ETS_TSA, View->tsa, sizeof(View->tsa));
}

void G7NIC_DcbWritePfc(PUCHAR Msg, const G7NIC_DCB_PFC* View)
{
    _WriteFlags(Msg, &View->flags);
    Msg[G7NIC_DCB_PFC_EXTRA] = View->extra & 1;
    Msg[G7NIC_DCB_PFC_WILLING] = View->willing & 1;
    Msg[G7NIC_DCB_PFC_MAX_CLASSES] = View->max_classes;
    Msg[G7NIC_DCB_PFC_ENABLE_MAP] = View->enable_map;
}

void G7NIC_DcbWriteApp(PUCHAR Msg, const G7NIC_DCB_APP* View)
{
    _WriteFlags(Msg, &View->flags);
    ULONG count = View->count;
    // Clamped again on the way out, because this view may come from a converted parameter set and
    // not from G7NIC_DcbReadApp. A larger count would write entries past the message's end. Slots
    // beyond the count are not touched and stay zero only because the caller zeroed the message.
    if (count > G7NIC_DCB_APP_MAX_ENTRIES) count = G7NIC_DCB_APP_MAX_ENTRIES;
    Msg[G7NIC_DCB_APP_COUNT] = (UCHAR)count;
    for (ULONG i = 0; i < count; i++) {
        PUCHAR e = Msg + G7NIC_DCB_APP_ENTRIES + i * G7NIC_DCB_APP_ENTRY_SIZE;
        const G7NIC_DCB_APP_ENTRY& entry = View->entries[i];
        G7PutBe16(e + G7NIC_DCB_APP_ENTRY_PROTOCOL, entry.protocol);
        // The reverse of the unpacking in G7NIC_DcbReadApp: priority 3 with selector 1 is stored
        // as 3 | (1 << shift), and the reader gets 3 and 1 back. Both are masked before they are
        // joined, so a wide priority cannot change the selector.
        e[G7NIC_DCB_APP_ENTRY_PRIO_SEL] =
            (UCHAR)((entry.priority & G7NIC_DCB_APP_PRIORITY_MASK) |
                    (entry.selector & G7NIC_DCB_APP_SELECTOR_MASK) << G7NIC_DCB_APP_SELECTOR_SHIFT);
    }
}

// ---------------------------------------------------------------------------
// Mailbox reads and writes.

int _GetIeeeDcbEtsCfg(NicCtx* Adapter, G7NIC_DCB_ETS* View, UCHAR Kind)
{
    // The same buffer is the request and the reply. It starts zeroed so that the request carries
    // nothing but its header.
    UCHAR msg[G7NIC_DCB_MSG_SIZE] = {};
    const int rc = _Exchange(Adapter, msg, G7NIC_DCB_READ_REQUEST, G7NIC_DCB_FEATURE_ETS, Kind);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: DCB read ETS failed with %d for port[%d]\n",
                 _Number(Adapter), __func__, -rc, (int)Adapter->PortIndex);
        // View has not been touched at this point, so the caller still has what it put there. The
        // trace shows the code negated; the return value is not.
        return rc;
    }
    G7NIC_DcbReadEts(msg, View);
    return 0;
}

int _GetIeeeDcbPfcCfg(NicCtx* Adapter, G7NIC_DCB_PFC* View, UCHAR Kind)
{
    UCHAR msg[G7NIC_DCB_MSG_SIZE] = {};
    const int rc = _Exchange(Adapter, msg, G7NIC_DCB_READ_REQUEST, G7NIC_DCB_FEATURE_PFC, Kind);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: DCB read PFC failed with %d for port[%d]\n",
                 _Number(Adapter), __func__, -rc, (int)Adapter->PortIndex);
        return rc;
    }
    // Decoded only after a successful exchange: after a failed one the buffer may still hold the
    // request, which would read as a PFC setting of zeros.
    G7NIC_DcbReadPfc(msg, View);
    return 0;
}

int _GetIeeeDcbAppCfg(NicCtx* Adapter, G7NIC_DCB_APP* View, UCHAR Kind)
{
    UCHAR msg[G7NIC_DCB_MSG_SIZE] = {};
    const int rc = _Exchange(Adapter, msg, G7NIC_DCB_READ_REQUEST, G7NIC_DCB_FEATURE_APP, Kind);
    // Same contract as the ETS and PFC reads: non-zero leaves View alone, and
    // G7NIC_GetDCBQosParameters then reports no view at all.
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: DCB APP read failed with %d for port[%d]\n",
                 _Number(Adapter), __func__, -rc, (int)Adapter->PortIndex);
        return rc;
    }
    G7NIC_DcbReadApp(msg, View);
    return 0;
}

int _SetIeeeDcbEtsCfg(NicCtx* Adapter, const G7NIC_DCB_ETS* View, UCHAR Kind)
{
    if (_RefusedKind(Kind)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: Set ETS Params for Operational/Remote is not allowed for port[%d]\n", _Number(Adapter),
                 __func__, (int)Adapter->PortIndex);
        // 1 is not a mailbox code. It works because the caller compares the result with 0 only.
        return 1;
    }
    UCHAR msg[G7NIC_DCB_MSG_SIZE] = {};
    // The body comes first and _Exchange adds the header afterwards. Whether the firmware is asked
    // to apply the setting depends on `flags.apply` in the view, which the caller must have set.
    G7NIC_DcbWriteEts(msg, View);
    const int rc = _Exchange(Adapter, msg, G7NIC_DCB_WRITE_REQUEST, G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_KIND_LOCAL);
    if (rc != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: DCB write ETS failed with %d for port[%d]\n",
                 _Number(Adapter), __func__, -rc, (int)Adapter->PortIndex);
    return rc;
}

int _SetIeeeDcbPfcCfg(NicCtx* Adapter, const G7NIC_DCB_PFC* View, UCHAR Kind)
{
    if (_RefusedKind(Kind)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: Set PFC Params for Operational/Remote is not allowed for port[%d]\n", _Number(Adapter),
                 __func__, (int)Adapter->PortIndex);
        return 1;
    }
    // Zeroed because the writer fills in only the fields it knows; the other bytes would otherwise
    // carry stack contents to the firmware.
    UCHAR msg[G7NIC_DCB_MSG_SIZE] = {};
    G7NIC_DcbWritePfc(msg, View);
    const int rc = _Exchange(Adapter, msg, G7NIC_DCB_WRITE_REQUEST, G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_KIND_LOCAL);
    if (rc != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: DCB PFC write failed with %d for port[%d]\n",
                 _Number(Adapter), __func__, -rc, (int)Adapter->PortIndex);
    return rc;
}

int _SetIeeeDcbAppCfg(NicCtx* Adapter, const G7NIC_DCB_APP* View, UCHAR Kind)
{
    if (_RefusedKind(Kind)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: Set AppData Params for Operational/Remote is not allowed for port[%d]\n",
                 _Number(Adapter), __func__, (int)Adapter->PortIndex);
        return 1;
    }
    UCHAR msg[G7NIC_DCB_MSG_SIZE] = {};
    G7NIC_DcbWriteApp(msg, View);
    // Replaces the application table as a whole: an entry missing from View is not sent, so a
    // caller that wants to add one must pass the existing ones along.
    const int rc = _Exchange(Adapter, msg, G7NIC_DCB_WRITE_REQUEST, G7NIC_DCB_FEATURE_APP, G7NIC_DCB_KIND_LOCAL);
    if (rc != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: Set DCB app failed with %d for port[%d]\n",
                 _Number(Adapter), __func__, -rc, (int)Adapter->PortIndex);
    return rc;
}

// ---------------------------------------------------------------------------
// Get.

NDIS_STATUS G7NIC_GetDCBQosParameters(NicCtx* Adapter, PVOID Buffer, PULONG Length, UCHAR Kind)
{
    const ULONG n = _Number(Adapter);
    if (Buffer == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: <--- NDIS_QOS_PARAMETERS is Invalid.\n", n, __func__);
        return NDIS_STATUS_INVALID_ADDRESS;
    }
    if (Length == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: <--- NDIS QOS Parameter Length is Invalid.\n", n,
                 __func__);
        return NDIS_STATUS_INVALID_ADDRESS;
    }
    static const UCHAR kZero[NDIS_QOS_MAXIMUM_TRAFFIC_CLASSES] = {};
    ULONG size = 0;
    // A private set to build the answer in, so that no lock is needed during the mailbox reads and
    // the caller's buffer stays untouched if they fail. It must be freed on each return from here
    // on.
    PNDIS_QOS_PARAMETERS set = CreateParameters(Adapter, NDIS_QOS_MAXIMUM_TRAFFIC_CLASSES, kZero, kZero, kZero, 0,
                                                G7NIC_QOS_ELEMENT_SLOTS, &size);
    if (set == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: <--- Failed to allocate default NDIS_QOS_PARAMETERS.\n", n, __func__);
        return NDIS_STATUS_INVALID_ADDRESS;
    }
    G7NIC_EmptyQosParameters(set);
    // Checked before the first mailbox read, so a caller that only asks for the size costs no
    // firmware exchange. A buffer of 100 bytes gets *Length = 192 back and nothing is copied.
    if (*Length < G7NIC_QOS_SET_SIZE) {
        *Length = G7NIC_QOS_SET_SIZE;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: <--- Buffer Supplied is too short Need atleast %d Bytes.\n", n, __func__,
                 (int)G7NIC_QOS_SET_SIZE);
        G7NIC_FreeQosParameters(set);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    *Length = G7NIC_QOS_SET_SIZE;

    G7NIC_DCB_INFO info;
    RtlZeroMemory(&info, sizeof(info));
    // The three reads do not depend on each other: a failed one does not stop the next, and each
    // traces its own error. Kind selects the firmware's view here and the stored set further down,
    // so both numberings must agree.
    const int ets = _GetIeeeDcbEtsCfg(Adapter, &info.ets, Kind);
    const int pfc = _GetIeeeDcbPfcCfg(Adapter, &info.pfc, Kind);
    const int app = _GetIeeeDcbAppCfg(Adapter, &info.app, Kind);
    NDIS_STATUS status;
    // A part the firmware did not give would read as zeros: the view is not reported,
    // and the stored set keeps what it had.
    if (ets != 0 || pfc != 0 || app != 0) {
        status = NDIS_STATUS_FAILURE;
    } else {
        // The caller's buffer and the stored set both get a copy of this one result, so they hold
        // the same view.
        ConvertToNDIS(Adapter, set, &info);
        memcpy(Buffer, set, G7NIC_QOS_SET_SIZE);
        KIRQL irql;
        // Firmware messages rewrite the stored sets under the same lock. It is taken only after
        // the mailbox exchanges are done, which must not run under a spin lock.
        KeAcquireSpinLock(&Adapter->QosLock, &irql);
        PNDIS_QOS_PARAMETERS stored = *G7NIC_QosSetOf(Adapter, Kind);
        // NULL once the sets have been freed; the caller still gets its answer from the private
        // set.
        if (stored != NULL) {
            memcpy(stored, set, G7NIC_QOS_SET_SIZE);
            // QosClassifies is derived from the operational set and changes under the same lock,
            // so the two stay in step. The local and remote sets do not affect it.
            if (Kind == G7NIC_QOS_OPERATIONAL)
                InterlockedExchange(&Adapter->QosClassifies, G7NIC_QosSetClassifies(stored));
        }
        KeReleaseSpinLock(&Adapter->QosLock, irql);
        // Tested and indicated from the private set, since the stored one may be rewritten or
        // freed once the lock is dropped. A read of the local set raises no indication.
        if ((set->Flags & G7NIC_QOS_CHANGED_FLAGS) != 0) {
            if (Kind == G7NIC_QOS_REMOTE)
                IndicateParameters(Adapter, NDIS_STATUS_QOS_REMOTE_PARAMETERS_CHANGE, set);
            else if (Kind == G7NIC_QOS_OPERATIONAL)
                IndicateParameters(Adapter, NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE, set);
        }
        status = NDIS_STATUS_SUCCESS;
    }
    G7NIC_FreeQosParameters(set);
    return status;
}

// ---------------------------------------------------------------------------
// Set.

NTSTATUS _SetDCBQosParameters(NicCtx* Adapter, const NDIS_QOS_PARAMETERS* Set, UCHAR Kind, PULONG Written)
{
    const ULONG n = _Number(Adapter);
    // Cleared before the first check, so an early return tells the caller that the firmware took
    // nothing.
    if (Written != NULL) *Written = 0;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DCBX, "[nic%u] [%p] ---> SetQOSParameters.\n", n, (void*)Adapter);
    if (Set == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: Pointer to PNDIS_QOS_PARAMETERS is NULL.\n", n,
                 __func__);
        return STATUS_INVALID_PARAMETER;
    }
    if (_RefusedKind(Kind)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] <--- [%p] We do not support SetQOSParameters for Operational/Remote Status 0x%08x.\n", n,
                 (void*)Adapter, (unsigned)STATUS_NOT_SUPPORTED);
        return STATUS_NOT_SUPPORTED;
    }
    KIRQL irql;
    KeAcquireSpinLock(&Adapter->QosLock, &irql);
    // Copied under the lock because a control message from the firmware can change it at any time.
    // The lock is dropped again before the event log and the mailbox writes.
    const UCHAR version = Adapter->dcb_data.running_version;
    KeReleaseSpinLock(&Adapter->QosLock, irql);
    if (version != G7NIC_DCBX_VERSION_IEEE) {
        VbdLogEvent(&Adapter->ChildRecord, Adapter->FunctionalDeviceObject, 3,
                    "[nic%u] Identified Non-IEEE Switch, Unsupported mode", n);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] <--- [%p] Identified Non-IEEE Switch, Unsupported mode. Status 0x%08x.\n", n, (void*)Adapter,
                 (unsigned)STATUS_NOT_SUPPORTED);
        return STATUS_NOT_SUPPORTED;
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX, "[nic%u] New QOS Parameters Received \n", n);
    G7NIC_DCB_INFO info;
    RtlZeroMemory(&info, sizeof(info));
    G7NIC_DCB_APP_PRIORITIES priorities;
    // One conversion yields both the message parts and the application priorities. The priorities
    // are held back until the firmware has accepted the table they came from.
    G7NIC_ConvertFromNdisNoted(Adapter, Set, &info, &priorities);

    NTSTATUS status = STATUS_SUCCESS;
    ULONG written = 0;
    // A set without traffic classes says nothing about ETS or PFC, so both writes are skipped and
    // the firmware keeps its settings. The application table below is still written.
    if (Set->NumTrafficClasses != 0) {
        // Bounds the index into the bandwidth array: a set that claims 12 classes is summed over
        // 8.
        ULONG classes = Set->NumTrafficClasses < NDIS_QOS_MAXIMUM_TRAFFIC_CLASSES ? Set->NumTrafficClasses
                                                                                  : NDIS_QOS_MAXIMUM_TRAFFIC_CLASSES;
        ULONG sum = 0;
        for (ULONG i = 0; i < classes; i++) sum += info.ets.bandwidth[i];
        // Bandwidths that do not add up to the link are no ETS configuration: the firmware
        // keeps the one it has.
        if (sum == kFullBandwidth) {
            // Bandwidths of 60 and 40 get here; 50 and 40 add up to 90, so ETS is skipped without
            // an error and its flag stays out of `written`. PFC is written in both cases.
            if (_SetIeeeDcbEtsCfg(Adapter, &info.ets, Kind) == 0)
                written |= NDIS_QOS_PARAMETERS_ETS_CHANGED;
            else
                status = STATUS_UNSUCCESSFUL;
        }
        // A refused ETS write does not stop this one. If ETS fails while PFC and the application
        // table succeed, `written` holds the last two flags and the status is STATUS_UNSUCCESSFUL,
        // which is why the caller has to look at both.
        if (_SetIeeeDcbPfcCfg(Adapter, &info.pfc, Kind) == 0)
            written |= NDIS_QOS_PARAMETERS_PFC_CHANGED;
        else
            status = STATUS_UNSUCCESSFUL;
    }
    // The storage functions and new iWARP connections follow the APP table the firmware
    // holds: a refused table changes neither.
    if (_SetIeeeDcbAppCfg(Adapter, &info.app, Kind) == 0) {
        written |= NDIS_QOS_PARAMETERS_CLASSIFICATION_CHANGED;
        G7NIC_ApplyDcbAppPriorities(Adapter, &priorities);
    } else {
        status = STATUS_UNSUCCESSFUL;
    }
    // Reported on failure too: the caller uses it to record the parts that were accepted.
    if (Written != NULL) *Written = written;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DCBX, "[nic%u] <--- [%p] SetQOSParameters Status 0x%08x.\n", n,
             (void*)Adapter, (unsigned)status);
    return status;
}

// Whether every priority the set names (its elements' actions) and every traffic class
// it assigns lies in 0-7. The elements lie inside the set: the caller checked its length.
static BOOLEAN _PrioritiesInRange(const NDIS_QOS_PARAMETERS* Set)
{
    // All eight entries are checked, whatever NumTrafficClasses says. Class 7 passes and class 8
    // refuses the whole set.
    for (ULONG i = 0; i < NDIS_QOS_MAXIMUM_PRIORITIES; i++)
        if (Set->PriorityAssignmentTable[i] >= NDIS_QOS_MAXIMUM_TRAFFIC_CLASSES) return FALSE;
    for (ULONG i = 0; i < Set->NumClassificationElements; i++) {
        NDIS_QOS_CLASSIFICATION_ELEMENT element;
        // Copied out because the offset comes from the caller and need not be aligned for the
        // structure. The step is the fixed element size, so the caller must already have refused a
        // set that states another.
        memcpy(&element, (const UCHAR*)Set + Set->FirstClassificationElementOffset + (SIZE_T)i * G7NIC_QOS_ELEMENT_SIZE,
               sizeof(element));
        if (element.ActionField >= NDIS_QOS_MAXIMUM_PRIORITIES) return FALSE;
    }
    return TRUE;
}

// The order of the checks matters: the length must cover the fixed part before a field is read, a
// stored set must be copied before its fields are trusted to stay put, and the element area must
// lie inside the buffer before _PrioritiesInRange walks it.
NDIS_STATUS G7NIC_SetDCBQosParameters(NicCtx* Adapter, PNDIS_QOS_PARAMETERS Parameters, PULONG Length, UCHAR Kind)
{
    const ULONG n = _Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DCBX, "[nic%u] [%p] ---> SetQOSParameters.\n", n, (void*)Adapter);
    NTSTATUS status = STATUS_SUCCESS;
    if (_RefusedKind(Kind)) {
        status = STATUS_NOT_SUPPORTED;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: <--- [%p] SetQOSParameters Status 0x%08x. Writing to Remote/Operational Parameters is "
                 "Not Allowed.\n",
                 n, __func__, (void*)Adapter, (unsigned)status);
        return status;
    }
    if (Parameters == NULL || Length == NULL || *Length < kMinimumParameters) {
        status = NDIS_STATUS_INVALID_LENGTH;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: <--- [%p] SetQOSParameters Status 0x%08x. Input Buffer is less than minimum QOS "
                 "Parameters Strucuture\n",
                 n, __func__, (void*)Adapter, (unsigned)status);
        return status;
    }

    // The power-up hands in the stored local set, which a firmware message may rewrite
    // meanwhile: it is read once, under the lock.
    alignas(8) UCHAR localCopy[G7NIC_QOS_SET_SIZE];
    // From here on the code reads `input`, never `Parameters`: for the stored set it points to the
    // copy, so what was checked is also what gets written.
    const NDIS_QOS_PARAMETERS* input = Parameters;
    ULONG length = *Length;
    if ((PVOID)Parameters == Adapter->QosLocal) {
        KIRQL irql;
        KeAcquireSpinLock(&Adapter->QosLock, &irql);
        // The first comparison ran without the lock, and the set may have been freed or replaced
        // since. Only a match under the lock makes it valid to read the memory.
        BOOLEAN stillStored = (PVOID)Parameters == Adapter->QosLocal;
        if (stillStored) memcpy(localCopy, Parameters, sizeof(localCopy));
        KeReleaseSpinLock(&Adapter->QosLock, irql);
        if (!stillStored) return STATUS_INVALID_PARAMETER;
        input = (const NDIS_QOS_PARAMETERS*)localCopy;
        // The copy is 192 bytes whatever length was passed, so the bounds check below must not
        // work with more: a length of 4096 becomes 192.
        if (length > sizeof(localCopy)) length = sizeof(localCopy);
    }

    // Computed in 64 bits, since the count and the size come from the caller and their 32-bit
    // product could wrap to a small number that passes. Two elements of 12 bytes at offset 52 need
    // 52 + 24 = 76 bytes.
    const ULONG64 needed = (ULONG64)input->FirstClassificationElementOffset +
                           (ULONG64)input->NumClassificationElements * input->ClassificationElementSize;
    if (length < needed ||
        (input->NumClassificationElements != 0 && input->ClassificationElementSize != G7NIC_QOS_ELEMENT_SIZE)) {
        status = NDIS_STATUS_INVALID_LENGTH;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: <--- [%p] SetQOSParameters Status 0x%08x. Partial/Invalid Buffer Received Or Invalid "
                 "Length Received\n",
                 n, __func__, (void*)Adapter, (unsigned)status);
        return status;
    }

    // A priority is 0-7 and a traffic class 0-7: a wider value would reach the
    // firmware, the bus's iSCSI priority and the iWARP connections' priority bits cut
    // to a byte.
    if (!_PrioritiesInRange(input)) {
        status = NDIS_STATUS_INVALID_PARAMETER;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                 "[nic%u] %s: <--- [%p] SetQOSParameters Status 0x%08x. Priority or Traffic Class out of range\n", n,
                 __func__, (void*)Adapter, (unsigned)status);
        return status;
    }

    // With no change flag set, the firmware and the stored sets are left alone and the status
    // stays a success; just the transmit queues are updated below.
    if ((input->Flags & G7NIC_QOS_CHANGED_FLAGS) != 0) {
        ULONG written = 0;
        status = _SetDCBQosParameters(Adapter, input, Kind, &written);
        // Holds the merged operational set past the lock: the indication goes out after the
        // release, when the stored set may already have changed again.
        alignas(8) UCHAR operational[G7NIC_QOS_SET_SIZE];
        BOOLEAN indicate = FALSE;
        // What the firmware took is recorded even when a later write was refused: the
        // local set (which a power-up writes again) and the operational set then say
        // what the firmware has, and the failure still goes back to the caller.
        if (written != 0) {
            KIRQL irql;
            KeAcquireSpinLock(&Adapter->QosLock, &irql);
            auto* local = (PNDIS_QOS_PARAMETERS)Adapter->QosLocal;
            auto* oper = (PNDIS_QOS_PARAMETERS)Adapter->QosOperational;
            if (local != NULL) {
                // After a complete success the local set becomes a copy of the input. Otherwise
                // G7NIC_CopyQosParts gets `written`, so that only the accepted parts are taken
                // over.
                if (status == STATUS_SUCCESS)
                    (void)CopyQosParameters(local, input);
                else
                    G7NIC_CopyQosParts(local, input, written);
                // Only what the firmware took is in force: a part it was not given (ETS
                // whose bandwidths do not add up, or no traffic classes at all) or that it
                // refused stays as the operational set had it.
                alignas(8) UCHAR merged[G7NIC_QOS_SET_SIZE];
                // The flags are cut down in a copy, so the stored local set keeps its own. If ETS
                // was skipped and the rest accepted, the ETS flag is cleared here and the merge
                // leaves the operational ETS settings alone.
                memcpy(merged, local, sizeof(merged));
                ((PNDIS_QOS_PARAMETERS)merged)->Flags &= ~(G7NIC_QOS_CHANGED_FLAGS & ~written);
                const NTSTATUS merge = _UpdateChangedConfiguration(oper, (const NDIS_QOS_PARAMETERS*)merged);
                if (merge == STATUS_SUCCESS) {
                    // Only a successful merge gets this far, so a failed one neither changes
                    // QosClassifies nor raises an indication.
                    memcpy(operational, oper, sizeof(operational));
                    InterlockedExchange(&Adapter->QosClassifies, G7NIC_QosSetClassifies(oper));
                    indicate = TRUE;
                } else if (status == STATUS_SUCCESS) {
                    // A merge error is returned only when the firmware writes themselves
                    // succeeded; an earlier write failure is the one the caller sees.
                    status = merge;
                }
            }
            KeReleaseSpinLock(&Adapter->QosLock, irql);
        }
        if (indicate)
            IndicateParameters(Adapter, NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE,
                               (const NDIS_QOS_PARAMETERS*)operational);
    }
    // Reached after a refused firmware write as well; only the validation failures above return
    // before it. It runs with the QoS lock released, because setting a queue's priority sends bus
    // commands.
    G7NIC_DcbUpdateTxQueues(&Adapter->Common, 1);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DCBX, "[nic%u] <--- [%p] SetQOSParameters Status 0x%08x.\n", n,
             (void*)Adapter, (unsigned)status);
    return status;
}
