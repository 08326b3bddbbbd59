// Firmware DCB messages: the update handler with the DCB state machine. Each adapter
// keeps its own records of the firmware's messages, one per view, and the records, the
// parameter sets and the DCB state change under the adapter's QoS lock only; bus
// commands and indications go out once it is dropped.
#include "virt/dcb_callback.h"

#include "g7_dcb_ptp.h"
#include "nic/adapter.h"
#include "nic/trace_log.h"
#include "virt/dcb.h"
#include "virt/dcb_internal.h"

namespace {

const char* const kFeatureNames[8] = {"ETS", "ERROR", "ERROR", "PFC", "APP", "CONTROL", "INVALID", "INVALID"};
const char* const kKindNames[4] = {"LOCAL", "PEER", "OPER", "INVALID"};

ULONG _Number(const NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// The update's messages name the handler the bus callback reaches, not the helper that
// runs under the lock.
constexpr const char* kUpdateHandler = "tarnet_dcb_ieee_handle_fw_update";

// What one update leaves to do once the lock is dropped.
struct UpdateEffects {
    G7NIC_DCB_BUS_NOTES notes;
    BOOLEAN nonIeee;
    ULONG indications;  // sets copied below, in order
    NDIS_STATUS codes[2];
    alignas(8) UCHAR sets[2][G7NIC_QOS_SET_SIZE];
};

void _KeepIndication(UpdateEffects* Effects, NDIS_STATUS Code, const NDIS_QOS_PARAMETERS* Set)
{
    if (Set == NULL || Effects->indications >= ARRAYSIZE(Effects->sets)) return;
    memcpy(Effects->sets[Effects->indications], Set, G7NIC_QOS_SET_SIZE);
    Effects->codes[Effects->indications++] = Code;
}

NDIS_STATUS _CodeOf(UCHAR Kind)
{
    return Kind == G7NIC_QOS_REMOTE ? NDIS_STATUS_QOS_REMOTE_PARAMETERS_CHANGE
                                    : NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE;
}

// With the QoS lock held.
void _HandleLocked(NicCtx* Adapter, const UCHAR* Message, UpdateEffects* Effects)
{
    const ULONG n = _Number(Adapter);
    const UCHAR kind = G7NIC_DcbKindOf(Message);
    // Kinds 2 and 3 both feed the operational set.
    const UCHAR target = kind == G7NIC_DCB_KIND_LOCAL ? G7NIC_QOS_LOCAL
                         : kind == G7NIC_DCB_KIND_PEER ? G7NIC_QOS_REMOTE
                                                        : G7NIC_QOS_OPERATIONAL;
    G7NIC_DCB_INFO& record = Adapter->DcbFwInfo[target];
    record.port = Message[G7NIC_DCB_PORT] & 7;
    const UCHAR feature = G7NIC_DcbFeatureOf(Message);
    const UCHAR status = Message[G7NIC_DCB_STATUS];
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX, "[nic%u] %s: %s for %s is %s and %s \n", n, kUpdateHandler,
             kFeatureNames[feature], kKindNames[kind],
             (status & G7NIC_DCB_STATUS_CONFIGURED) != 0 ? "Received" : "Not Received",
             (status & G7NIC_DCB_STATUS_CHANGED) != 0 ? "CHANGED" : "UNCHANGED");

    tarnet_dcb_state_fsm(Adapter);
    if (Adapter->dcb_data.state == G7NIC_DCB_STATE_OFF) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] %s: Receiving Firmware DCB messages in State %d (Invalid) \n",
                 n, kUpdateHandler, (int)Adapter->dcb_data.state);
        return;
    }

    switch (feature) {
    case G7NIC_DCB_FEATURE_ETS:
    case G7NIC_DCB_FEATURE_ETS_ALT: G7NIC_DcbReadEts(Message, &record.ets); break;
    case G7NIC_DCB_FEATURE_PFC: G7NIC_DcbReadPfc(Message, &record.pfc); break;
    case G7NIC_DCB_FEATURE_APP: G7NIC_DcbReadApp(Message, &record.app); break;
    case G7NIC_DCB_FEATURE_CONTROL:
        // The DCBX version and the empty-sets flag hold for every view.
        Adapter->dcb_data.running_version = Message[G7NIC_DCB_CONTROL_VERSION];
        for (G7NIC_DCB_INFO& view : Adapter->DcbFwInfo) {
            view.control.running_version = Message[G7NIC_DCB_CONTROL_VERSION];
            view.control.empty_sets = (Message[G7NIC_DCB_CONTROL_FLAGS] & G7NIC_DCB_CONTROL_EMPTY_SETS) != 0;
        }
        break;
    default:
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] Unknown DCB feature(0x%x) received for port[%d]\n", n,
                 (unsigned)feature, (int)Adapter->PortIndex);
        break;
    }
    if ((status & G7NIC_DCB_STATUS_NO_UPDATE) != 0) return;

    PNDIS_QOS_PARAMETERS set = *G7NIC_QosSetOf(Adapter, target);
    if (feature != G7NIC_DCB_FEATURE_CONTROL && set != NULL) G7NIC_EmptyQosParameters(set);

    if (Adapter->dcb_data.running_version == G7NIC_DCBX_VERSION_IEEE) {
        if (feature == G7NIC_DCB_FEATURE_CONTROL) return;
        if (set != NULL) G7NIC_ConvertToNdisNoted(Adapter, set, &record, &Effects->notes);
        if (target == G7NIC_QOS_OPERATIONAL)
            InterlockedExchange(&Adapter->QosClassifies, G7NIC_QosSetClassifies(set));
        if (kind == G7NIC_DCB_KIND_PEER || kind == G7NIC_DCB_KIND_OPER) _KeepIndication(Effects, _CodeOf(kind), set);
        return;
    }

    // A peer that does not speak IEEE DCBX: nothing it says is in force.
    Effects->nonIeee = TRUE;
    auto* oper = (PNDIS_QOS_PARAMETERS)Adapter->QosOperational;
    auto* remote = (PNDIS_QOS_PARAMETERS)Adapter->QosRemote;
    if (oper != NULL) G7NIC_EmptyQosParameters(oper);
    InterlockedExchange(&Adapter->QosClassifies, 0);
    _KeepIndication(Effects, NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE, oper);
    if (remote != NULL) G7NIC_EmptyQosParameters(remote);
    _KeepIndication(Effects, NDIS_STATUS_QOS_REMOTE_PARAMETERS_CHANGE, remote);
}

}  // namespace

void tarnet_dcb_state_fsm(NicCtx* Adapter)
{
    G7NIC_DCB_DATA& d = Adapter->dcb_data;
    const ULONG old = d.state;
    const ULONG next = d.support == G7NIC_DCB_SUPPORT_INIT && d.os_support == 1 ? G7NIC_DCB_STATE_RUNNING
                                                                                : G7NIC_DCB_STATE_OFF;
    d.state = next;
    d.enabled = (UCHAR)next;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DCBX, "[nic%u] %s: State changed from %d to %d \n", _Number(Adapter),
             __func__, (int)old, (int)next);
}

void tarnet_dcb_ieee_handle_fw_update(CommonCtx* Common, const UCHAR* Message)
{
    NicCtx* adapter = Common->Adapter;
    UpdateEffects effects;
    effects.notes.Count = 0;
    effects.nonIeee = FALSE;
    effects.indications = 0;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->QosLock, &irql);
    _HandleLocked(adapter, Message, &effects);
    KeReleaseSpinLock(&adapter->QosLock, irql);

    G7NIC_SendDcbBusNotes(adapter, &effects.notes);
    if (effects.nonIeee) {
        const ULONG n = _Number(adapter);
        VbdLogEvent(&adapter->ChildRecord, adapter->FunctionalDeviceObject, 3,
                    "[nic%u] Identified Non-IEEE Switch, Unsupported mode", n);
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX, "[nic%u] Identified Non-IEEE Switch \n", n);
    }
    for (ULONG i = 0; i < effects.indications; i++)
        IndicateParameters(adapter, effects.codes[i], (const NDIS_QOS_PARAMETERS*)effects.sets[i]);
}

void tarnet_dcb_take_fw_message(CommonCtx* Common, const UCHAR* Message)
{
    NicCtx* adapter = Common->Adapter;
    tarnet_dcb_ieee_handle_fw_update(Common, Message);
    KIRQL irql;
    KeAcquireSpinLock(&adapter->QosLock, &irql);
    const UCHAR enabled = adapter->dcb_data.enabled;
    // Once the halt has de-initialised DCB, or a power-down is about to free the
    // transmit queues, a message that comes before the bus stops sending them leaves
    // them alone.
    const BOOLEAN running =
        adapter->dcb_data.support == G7NIC_DCB_SUPPORT_INIT && adapter->dcb_data.tx_queues_going == 0;
    KeReleaseSpinLock(&adapter->QosLock, irql);
    if (running) G7NIC_DcbUpdateTxQueues(Common, adapter->Config.QOSEnable == 1 ? enabled : 0);
}

NTSTATUS G7NIC_DcbCallBackHandler(NicCtx* Adapter, PVOID Message)
{
    if (Adapter == NULL || Message == NULL) return STATUS_INVALID_PARAMETER;
    const UCHAR* msg = (const UCHAR*)Message;
    const ULONG n = _Number(Adapter);
    if (msg[0] == G7NIC_FW_OP_PORT) {
        if (G7GetBe16(msg + G7NIC_PORT_MSG_ACTION) == G7NIC_PORT_ACTION_CEE_DCB) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DCBX,
                     "[nic%u] %s: This is CEE-DCB Command, CEE DCB is not Supported \n", n, __func__);
            return STATUS_NOT_SUPPORTED;
        }
    }
    if (msg[0] != G7NIC_FW_OP_DCB) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX, "[nic%u] %s: Non-DCB Command Received in DCB Handler \n", n,
                 __func__);
        return STATUS_NOT_SUPPORTED;
    }
    tarnet_dcb_take_fw_message(&Adapter->Common, msg);
    return STATUS_SUCCESS;
}
