// Bus attachment of a physical-function adapter.
#include "nic/trace_log.h"

#include "nic/bus_attach.h"

#include "ctl/debug_dump.h"
#include "iwarp/doorbell_control.h"
#include "iwarp/filter.h"
#include "nic/adapter.h"
#include "nic/config.h"
#include "nic/doorbell.h"
#include "nic/mode_ops.h"
#include "virt/dcb_callback.h"

namespace {

// Command 5 (G7_ALLOC_VI).
constexpr ULONG kAllocViCount = 0x0e;      // u16: 1
// The input slot takes a pointer to the caller's buffer, not the address itself;
// G7Nic_InitializeVI stores its local mac array here and reads that array once the command
// returns.
constexpr ULONG kAllocViMac = 0x10;        // the MAC in a 64-bit output
// The bus writes the VI's MAC as a whole 64-bit word: the output must hold all of it.
constexpr ULONG kAllocViMacOutputSize = 8;
// Read back from the same block after the command, together with the VF number and the RSS size
// below, so the block must outlive the call.
constexpr ULONG kAllocViVfValid = 0x0c;    // u8 output
constexpr ULONG kAllocViVfNumber = 0x0d;   // u8 output
constexpr ULONG kAllocViRssSize = 0x18;    // u16 output
// Command 6 (G7_FREE_VI) and 7.
constexpr ULONG kViId = 0x08;
// Command 6 carries a pointer to the child record here, beside the VI id at kViId.
constexpr ULONG kViRecord = 0x20;
// Command 70 (G7_GET_CHILD_PARAMS).
constexpr ULONG kChildParamsBlock = 0x30;

// A classification element's header as one word: type 0xB7, revision 1, size 16.
constexpr ULONG kQosClassificationHeader = 0x001001B7;

// The register block the control device reads.
constexpr ULONG kRegBlockBase = 0x7df0;
// The last entry has to stay the largest, because G7Nic_ReadRegBlock derives its bounds check from
// it alone. The table's length also sets how many words the caller's output must hold.
constexpr ULONG kRegBlockOffsets[7] = {0, 4, 8, 8, 12, 16, 20};

// The event kinds the adapter registers, in registration order: its own events, then
// the dumps.
struct EventRegistration {
    ULONG Kind;
    VbdEventCallback Handler;
};
// Position matters as well as content: G7Nic_SetupVbdAccess registers entries 0 and 1 by index and
// loops over the rest from 2. A new entry placed ahead of the dumps would shift which events are
// registered before the vector budget is settled.
constexpr EventRegistration kEventRegistrations[] = {
    {VbdCallbackFatalError, &VbdCallbackHandler},     {VbdCallbackDcbMessage, &VbdCallbackHandler},
    {VbdCallbackNicDump, &NicDebugDumpCallback},      {VbdCallbackIwarpDump, &IwarpDebugDumpCallback},
    {VbdCallbackVswitchDump, &VswitchDebugDumpCallback},
};

// Serves both directions: a handler registers the kind, a NULL handler withdraws it. Returns the
// result of the bus command.
int RegisterEvent(NicCtx* Adapter, ULONG Kind, VbdEventCallback Handler)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, VBD_REGCB_KIND, Kind);
    VbdCmdPutPtr(&block, VBD_REGCB_FN, reinterpret_cast<PVOID>(Handler));
    // A withdrawal clears the context along with the function, so the block sent for it holds no
    // pointer to the adapter.
    VbdCmdPutPtr(&block, VBD_REGCB_CONTEXT, Handler != NULL ? Adapter : NULL);
    return G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_REGISTER_CALLBACK, &block);
}

// Commands 0 and 1 take the child record itself as their block.
void Detach(NicCtx* Adapter)
{
    VbdChildRecord* record = &Adapter->ChildRecord;
    // Called straight through the entry, since the block here is the record and not a VbdCmdBlock.
    // A record without an entry has nothing to give back. After a surprise removal the entry is
    // DummyG7BusExport, so this call lands there and not in the bus driver.
    if (record->CommandEntry != NULL) record->CommandEntry(G7_FREE_CHILD_RESOURCES, record);
}

ULONG CoreCount(NicCtx* Adapter)
{
    const ADD_DEVICE_CONTEXT* context = Adapter->AddDeviceContext;
    // An unknown or zero count becomes 1, so the queue and vector sums built on it never see zero
    // cores.
    if (context == NULL || context->SystemProcessorInfo == NULL || context->SystemProcessorInfo->NumCores == 0)
        return 1;
    return context->SystemProcessorInfo->NumCores;
}

ULONG Min(ULONG a, ULONG b) { return a < b ? a : b; }

// Copies the bytes instead of casting the pointer, so Offset needs no alignment. There is no
// bounds check: the caller must pass an offset with four readable bytes behind it.
ULONG ReadU32(const UCHAR* Block, ULONG Offset)
{
    ULONG v;
    memcpy(&v, Block + Offset, sizeof(v));
    return v;
}

void CopyGrantedFields(NicCtx* Adapter)
{
    const VbdChildRecord* record = &Adapter->ChildRecord;
    CommonCtx* common = &Adapter->Common;
    // The plain copies come from the shared routine; the fields set after it are the ones that
    // only a fresh attachment fills in.
    G7Nic_CopyChildRecord(Adapter);
    common->HwTimestampsOffered = record->PtpCapable;
    // Zero stands for no preference: it results both when the record names node 0 and when the
    // platform interleaves its nodes, where a preferred node would mean nothing.
    Adapter->PreferredNumaNode =
        record->NumaNode != 0 && !G7Nic_IsNodeInterleavingEnabled(Adapter->AdapterHandle) ? record->NumaNode : 0;
}

// Commands 52 and 70: without the tid tables and the queue parameters the adapter cannot
// run (the filter, tid and queue code read them), so a failure fails the attachment.
int QueryChildTables(NicCtx* Adapter)
{
    CommonCtx* common = &Adapter->Common;
    VbdCmdBlock tidInfo = {};
    // These two slots take the addresses of fields in the common block, so the answer lands there
    // directly and nothing is copied out of tidInfo afterwards.
    VbdCmdPutPtr(&tidInfo, VBD_TIDINFO_TABLES, &common->TidTables);
    VbdCmdPutPtr(&tidInfo, VBD_TIDINFO_RANGES, &common->ResourceRanges);
    int rc = G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_GET_TID_INFO, &tidInfo);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7_GET_TID_INFO failed %d",
                 G7Nic_AdapterNumber(Adapter), rc);
        return rc;
    }
    VbdCmdBlock params = {};
    // The parameters go into the common block's own buffer. G7Nic_SetupVbdAccess later reads the
    // packet shift from it, and G7Nic_InitializeVI the RSS key slot.
    VbdCmdPutPtr(&params, kChildParamsBlock, common->QueueParameters);
    rc = G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_GET_CHILD_PARAMS, &params);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7_GET_CHILD_PARAMS failed %d",
                 G7Nic_AdapterNumber(Adapter), rc);
    }
    return rc;
}

// Waits for the firmware to confirm a filter deletion. The adapter may be gone (a
// surprise removal, a dead firmware), so the wait is bounded; the row is cleared either
// way, since nothing else would ever clear it.
void WaitFilterNotPending(NicCtx* Adapter, ULONG FilterId)
{
    filter_entry* entry = G7Nic_FilterEntry(&Adapter->Common, FilterId);
    // An id with no table entry has no state to poll.
    if (entry == NULL) return;
    ULONG polls = 0;
    // The acquire read fetches the state afresh on each pass and keeps later reads from moving
    // ahead of it, as the bit is cleared from another context.
    while ((ReadAcquire(&entry->State) & FILTER_STATE_PENDING) != 0) {
        // The limit is tested before sleeping, so the loop sleeps at most G7NIC_FILTER_POLL_LIMIT
        // times, and the state gets one last look after the final sleep.
        if (polls == G7NIC_FILTER_POLL_LIMIT) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Filter:%u still pending after %u us, going on",
                     G7Nic_AdapterNumber(Adapter), FilterId, polls * G7NIC_FILTER_POLL_INTERVAL_US);
            return;
        }
        // NdisMSleep may be called only at PASSIVE_LEVEL, so the whole filter removal path has to
        // run there with no spin lock held.
        NdisMSleep(G7NIC_FILTER_POLL_INTERVAL_US);
        polls++;
    }
}

// Stops one filter of a row: delete, wait, return the id, then release the row's MAC entry.
// FilterId points at the row's own IPv4 or IPv6 column, which is marked unused at the end.
// Failures are logged and the steps go on, so the row ends up cleared.
void RemoveIpFilter(NicCtx* Adapter, NicIpFilterRow* Row, ULONG* FilterId, BOOLEAN Ipv6Column)
{
    CommonCtx* common = &Adapter->Common;
    ULONG adapterNumber = G7Nic_AdapterNumber(Adapter);
    // Kept in a local because the column behind FilterId is overwritten before the final trace.
    ULONG id = *FilterId;
    // The family is read before the delete: the firmware's reply clears the entry, and
    // an IPv6 filter's id goes back as the block of four it was taken as. An entry that
    // holds no filter (never programmed, or already cleared) leaves it to the column.
    filter_entry* entry = G7Nic_FilterEntry(common, id);
    const BOOLEAN programmed = entry != NULL && (ReadAcquire(&entry->State) & FILTER_STATE_VALID) != 0;
    const BOOLEAN ipv6 = programmed ? (entry->Match.Control & FILTER_CTRL_IPV6) != 0 : Ipv6Column;
    int rc = G7Nic_RemoveFilter(common, id);
    if (rc != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7Nic_RemoveFilter returned %d", adapterNumber, rc);
    WaitFilterNotPending(Adapter, id);
    // The id is returned only after the wait, because a new owner could otherwise take it while
    // the old deletion is still being confirmed. The family has to match the one used to take the
    // id, or the wrong number of ids would go back.
    G7Nic_FreeFtid(common->TidTables, (int)id, ipv6 ? FILTER_FAMILY_IPV6 : FILTER_FAMILY_IPV4);

    // The MAC entry belongs to the row and is shared by both columns. When a row holds two
    // filters, the first removal frees it and marks it unused, and the second skips this block.
    if (Row->MacEntryIndex != G7NIC_IP_FILTER_UNUSED) {
        const UCHAR* address = Row->MacAddress;
        rc = G7Nic_VbdFreeMacFilt(common, common->LldPort.ViId, 1, 0, &address, &Row->MacEntryIndex);
        if (rc < 0)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] G7_FREE_MAC_FILT returned %d", adapterNumber, rc);
        // Marked unused even if the command failed, so the same entry is not freed a second time.
        Row->MacEntryIndex = G7NIC_IP_FILTER_UNUSED;
        RtlZeroMemory(Row->MacAddress, sizeof(Row->MacAddress));
    }
    *FilterId = G7NIC_IP_FILTER_UNUSED;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Filter:%u(%s) stopped", adapterNumber, id,
             Ipv6Column ? "ipv6" : "ipv4");
}

}  // namespace

// Refreshes the adapter's and the common block's copies from the child record. The window and DMA
// pointers are shared with the record, not duplicated, so they are only as good as the attachment
// behind them.
void G7Nic_CopyChildRecord(NicCtx* Adapter)
{
    const VbdChildRecord* record = &Adapter->ChildRecord;
    CommonCtx* common = &Adapter->Common;
    common->Adapter = Adapter;
    Adapter->PfId = record->PfNumber;
    Adapter->MailboxNumber = record->PfNumber;
    common->PfId = record->PfNumber;
    common->PfNumber = record->PfNumber;
    Adapter->PortIndex = record->PortIds[VBD_PORT_ID_PORT_INDEX];
    Adapter->PciDeviceId = record->PciDeviceId;
    common->RegisterWindow = static_cast<PUCHAR>(record->RegisterMapping);
    common->RegisterWindowLength = record->RegisterLength;
    common->DoorbellWindow = static_cast<PUCHAR>(record->DoorbellMapping);
    common->DmaAdapter = static_cast<struct _DMA_ADAPTER*>(record->DmaAdapter);
    // Separate from common->ChipIdentity, which G7Nic_SetupVbdAccess takes from the identity
    // block.
    common->ChildValue = record->ChipIdentity;
}

// ---------------------------------------------------------------------------
// Attachment.

ULONG G7Nic_GetRdmaQueCount(NicCtx* Adapter)
{
    // Preference 1 fixes the count at 4, whatever the core count or the configured maximum.
    if (Adapter->Config.RssOrVmqPreference == 1) return 4;
    // Eight cores and a maximum of 16 give min(16, 11) = 11; one core with the same maximum gives
    // 4.
    return Min(Adapter->Config.MaxRxRdmaQues, CoreCount(Adapter) + 3);
}

// Computes the vector range to ask the bus for. Example: RSS on with 4 queues, 8 cores, no VMQ,
// chimney or TO gives base = min(4, 8) + 1 = 5. With NetworkDirect and an RDMA maximum of 16,
// Minimum is 5 + 4 = 9 and Wanted is 5 + 11 = 16.
void G7Nic_GetIntrVectorCounts(NicCtx* Adapter, PULONG Minimum, PULONG Wanted)
{
    const NicConfig& config = Adapter->Config;
    ULONG cores = CoreCount(Adapter);
    ULONG base;
    // VMQ counts here only when the preference is non-zero too; otherwise RSS decides. Both the
    // VMQ case and RSS being off use a fixed base of 2, independent of the core count.
    if ((config.VmqEnable != 0 && config.RssOrVmqPreference != 0) || config.RssEnable == 0)
        base = 2;
    else
        base = Min(config.NumRssQueues, cores) + 1;
    if (config.fEnableChimney != 0) base += config.MaxRxToeQues;
    if (config.fEnableTO != 0) base += config.MaxRxNvgreQues;
    *Minimum = base;
    *Wanted = base;
    // Without RDMA both results stay equal, so the request leaves no range between minimum and
    // wanted.
    if (config.NetworkDirect != 0 || config.fUserModeNetworkDirect != 0) {
        *Minimum = base + 4;
        *Wanted = base + G7Nic_GetRdmaQueCount(Adapter);
    }
}

// Attaches the adapter in a fixed order: bus interface, identity, child tables, event callbacks.
// Each step uses what the earlier ones filled in. A failure after the bus interface was granted
// gives the child's resources back through Detach before returning.
NTSTATUS G7Nic_SetupVbdAccess(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    ULONG adapterNumber = G7Nic_AdapterNumber(Adapter);
    VbdChildRecord* record = &Adapter->ChildRecord;
    // A refused attach leaves the record as it was: an adapter still attached through
    // it keeps its command entry and DMA adapter for the teardown to come.
    const VbdChildRecord before = *record;
    RtlZeroMemory(record, sizeof(*record));
    // Has to come before the bus request, which is made with the next lower and physical device
    // objects obtained here.
    NdisMGetDeviceProperty(Adapter->AdapterHandle, &Adapter->PhysicalDeviceObject,
                           &Adapter->FunctionalDeviceObject, &Adapter->NextLowerDeviceObject, NULL, NULL);

    ULONG minimum = 0, wanted = 0;
    G7Nic_GetIntrVectorCounts(Adapter, &minimum, &wanted);
    // Both counts share one word, wanted in the high half and minimum in the low half: 16 wanted
    // and 9 minimum make 0x00100009. It is written after the record is zeroed, which would
    // otherwise erase it.
    record->VectorRequest = (wanted << 16) | (minimum & 0xFFFF);

    int rc = VbdGetBusInterface(Adapter->NextLowerDeviceObject, Adapter->PhysicalDeviceObject, record);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Vbd_AllocateResourcesForChild failed %d",
                 adapterNumber, rc);
        *record = before;
        return STATUS_UNSUCCESSFUL;
    }
    // Done before the identity query because that query receives only the common block, whose link
    // back to the adapter is set by this copy.
    CopyGrantedFields(Adapter);

    CommonCtx* common = &Adapter->Common;
    rc = G7Nic_VbdQueryInfo(common, common->Identity, VBD_QINFO_SELECTOR_IDENTITY);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] VBD and NDIS miniport version mismatch %d",
                 adapterNumber, rc);
        Detach(Adapter);
        return STATUS_UNSUCCESSFUL;
    }
    // The identity block is raw bytes; the values used later are picked out once here, after the
    // query has succeeded.
    common->ChipIdentity = ReadU32(common->Identity, VBD_IDENTITY_CHIP_VERSION);
    memcpy(Adapter->IdentityBytes, common->Identity + VBD_IDENTITY_BYTE_1A2, sizeof(Adapter->IdentityBytes));
    common->FilterMode = ReadU32(common->Identity, VBD_IDENTITY_FILTER_MODE);
    common->IngressConfig = ReadU32(common->Identity, VBD_IDENTITY_INGRESS_CONFIG);
    common->DumpSize = ReadU32(common->Identity, VBD_IDENTITY_DUMP_SIZE);

    if (QueryChildTables(Adapter) != 0) {
        Detach(Adapter);
        return STATUS_UNSUCCESSFUL;
    }
    // Valid only now: the queue parameters were filled by QueryChildTables just above.
    Adapter->PacketShift = ReadU32(common->QueueParameters, VBD_QPARAM_PKT_SHIFT);
    Adapter->RxCompressedErrorVector = G7Nic_ChipGeneration(common) == G7NIC_CHIP_G9 ? 1 : 0;

    RegisterEvent(Adapter, kEventRegistrations[0].Kind, kEventRegistrations[0].Handler);
    RegisterEvent(Adapter, kEventRegistrations[1].Kind, kEventRegistrations[1].Handler);

    ADD_DEVICE_CONTEXT* addContext = Adapter->AddDeviceContext;
    // The budget is only ever lowered. With a budget of 16, a grant of 9 makes it 9, while a grant
    // of 20 leaves it at 16. Without interrupts of its own the adapter keeps the budget it was
    // given.
    if (record->OwnInterrupts != 0 && addContext != NULL && record->VectorsGranted < addContext->VectorBudget)
        addContext->VectorBudget = record->VectorsGranted;

    for (ULONG i = 2; i < ARRAYSIZE(kEventRegistrations); i++)
        RegisterEvent(Adapter, kEventRegistrations[i].Kind, kEventRegistrations[i].Handler);
    return STATUS_SUCCESS;
}

// Sends the same registrations with a NULL handler. It needs the record's command entry, so it
// must run before the detach.
void G7Nic_WithdrawBusEvents(NicCtx* Adapter)
{
    for (const EventRegistration& registration : kEventRegistrations) RegisterEvent(Adapter, registration.Kind, NULL);
    // A virtual function registers for the surprise removal as well.
    if (Adapter->NicModeOps != NULL && Adapter->NicModeOps->IsVfMode)
        RegisterEvent(Adapter, VbdCallbackSurpriseRemoval, NULL);
}

// Withdraws only the dump callbacks; the fatal error and DCB registrations stay in force.
void G7Nic_WithdrawDumps(NicCtx* Adapter)
{
    static const ULONG kDumpKinds[] = {VbdCallbackNicDump, VbdCallbackIwarpDump, VbdCallbackVswitchDump};
    for (ULONG kind : kDumpKinds) RegisterEvent(Adapter, kind, NULL);
}

// Full release: the callbacks are withdrawn first, while the child's resources are still held, so
// that no event names this adapter after the detach.
NTSTATUS G7Nic_ReleaseVbdAccess(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    G7Nic_WithdrawBusEvents(Adapter);
    return G7Nic_DetachFromBus(Adapter);
}

// Does not withdraw any callback; G7Nic_ReleaseVbdAccess does that beforehand. Unlike that
// function it does not test Adapter for NULL.
NTSTATUS G7Nic_DetachFromBus(NicCtx* Adapter)
{
    Detach(Adapter);
    Adapter->PhysicalDeviceObject = NULL;
    Adapter->FunctionalDeviceObject = NULL;
    Adapter->NextLowerDeviceObject = NULL;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The VI.

NTSTATUS G7Nic_InitializeVI(NicCtx* Adapter, lld_port* Port)
{
    VbdChildRecord* record = &Adapter->ChildRecord;
    CommonCtx* common = &Adapter->Common;
    // Zeroed first, so bytes the bus does not write are copied into the port as zero.
    UCHAR mac[kAllocViMacOutputSize] = {};
    VbdCmdBlock block = {};
    VbdCmdPut16(&block, kAllocViCount, 1);
    VbdCmdPutPtr(&block, kAllocViMac, mac);
    int rc = G7Nic_VbdSendCommand(record, G7_ALLOC_VI, &block);
    // The result is the VI id; an errno is no id.
    if (rc <= 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Vbd_AllocateVi failed %d", G7Nic_AdapterNumber(Adapter),
                 rc);
        return STATUS_UNSUCCESSFUL;
    }
    // The port is touched only after the command succeeded, so a refused allocation leaves both it
    // and common->Port as they were.
    RtlZeroMemory(Port, sizeof(*Port));
    Port->Common = common;
    Port->ViId = (USHORT)rc;
    Port->UnicastMacIndex = 0xffff;
    Port->RssSize = VbdCmdGet16(&block, kAllocViRssSize);
    // Read as destination to source: PortChannel[0] takes PortIds[4], PortChannel[1] takes
    // PortIds[5], and so on to PortChannel[6], which takes PortIds[0]. PortIds[1] feeds two
    // channels, at positions 2 and 4.
    static constexpr ULONG kChannelSources[7] = {4, 5, 1, 3, 1, 2, 0};  // indexes of the record's port ids
    for (ULONG i = 0; i < ARRAYSIZE(kChannelSources); i++)
        Port->PortChannel[i] = (UCHAR)record->PortIds[kChannelSources[i]];
    // A slot count of zero means the slot value is not used, and the port gets 0xFFFFFFFF in its
    // place.
    Port->RssKeySlot = ReadU32(common->QueueParameters, VBD_QPARAM_RSS_KEY_SLOTS) != 0
                           ? ReadU32(common->QueueParameters, VBD_QPARAM_RSS_KEY_SLOT)
                           : 0xFFFFFFFF;
    // All three addresses start out as the one the bus assigned. Each copy is sized by its
    // destination field, so bytes of the 64-bit word beyond that are dropped.
    memcpy(Port->ViMacAddress, mac, sizeof(Port->ViMacAddress));
    memcpy(Port->CurrentMacAddress, mac, sizeof(Port->CurrentMacAddress));
    memcpy(Port->PermanentMacAddress, mac, sizeof(Port->PermanentMacAddress));
    Port->VfNumber = VbdCmdGet8(&block, kAllocViVfNumber);
    Port->VfValid = VbdCmdGet8(&block, kAllocViVfValid);
    // Set last, once the port is filled in.
    common->Port = Port;
    return STATUS_SUCCESS;
}

// Identifies the VI by the id that G7Nic_InitializeVI stored in the port, so Port must still hold
// it. The return value does not reflect the result of the bus command.
NTSTATUS G7Nic_FreeVI(NicCtx* Adapter, lld_port* Port)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, kViId, Port->ViId);
    VbdCmdPutPtr(&block, kViRecord, &Adapter->ChildRecord);
    G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_FREE_VI, &block);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Callbacks.

void G7Nic_RegisterUldCallbacks(NicCtx* Adapter)
{
    // The three doorbell functions share one context, the adapter. The control function below is
    // registered with Adapter->UldContext, whose value is taken at this moment, so it has to be
    // set before this call.
    VbdCmdBlock doorbell = {};
    VbdCmdPutPtr(&doorbell, VBD_DBCB_RESUME, reinterpret_cast<PVOID>(&G7Nic_EnableTxDoorbells));
    VbdCmdPutPtr(&doorbell, VBD_DBCB_HOLD, reinterpret_cast<PVOID>(&G7Nic_DisableTxDoorbells));
    VbdCmdPutPtr(&doorbell, VBD_DBCB_RESYNC, reinterpret_cast<PVOID>(&G7Nic_RecoverTxDoorbells));
    VbdCmdPutPtr(&doorbell, VBD_DBCB_CONTEXT, Adapter);
    G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_REGISTER_DB_CALLBACKS, &doorbell);

    VbdCmdBlock control = {};
    VbdCmdPutPtr(&control, VBD_ULDCTL_FN, reinterpret_cast<PVOID>(&xriw_uld_control));
    VbdCmdPutPtr(&control, VBD_ULDCTL_CONTEXT, Adapter->UldContext);
    G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_REGISTER_ULD_CONTROL, &control);
}

void G7Nic_DeregisterUldCallbacks(NicCtx* Adapter)
{
    // The withdrawal is the same command with the function slots left zero; only the context is
    // filled in, naming the adapter concerned.
    VbdCmdBlock doorbell = {};
    VbdCmdPutPtr(&doorbell, VBD_DBCB_CONTEXT, Adapter);
    G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_REGISTER_DB_CALLBACKS, &doorbell);
    VbdCmdBlock control = {};
    G7Nic_VbdSendCommand(&Adapter->ChildRecord, G7_REGISTER_ULD_CONTROL, &control);
}

// Shared by the adapter's own events, which it tells apart by Kind. Unknown kinds and a NULL
// context are ignored, and the result is 0 in every case.
int VbdCallbackHandler(ULONG Kind, PVOID Context, PVOID Data)
{
    NicCtx* adapter = static_cast<NicCtx*>(Context);
    if (adapter == NULL) return 0;
    ULONG adapterNumber = G7Nic_AdapterNumber(adapter);
    switch (Kind) {
    case VbdCallbackSurpriseRemoval:
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nic%u]  g7bus_surprise_removal received", adapterNumber);
        // From here on, whatever calls through the record's entry reaches the dummy instead of a
        // bus whose device is gone. This includes the command sent by Detach, which needs no
        // special case for a removed adapter.
        adapter->ChildRecord.CommandEntry = &DummyG7BusExport;
        break;
    case VbdCallbackDcbMessage:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX, "[nic%u]  DCB Messages received", adapterNumber);
        if (adapter->Config.QOSEnable == 1) G7NIC_DcbCallBackHandler(adapter, Data);
        break;
    case VbdCallbackFatalError: {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u]  fatal error received", adapterNumber);
        InterlockedExchange(&adapter->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
        // By compare-exchange, as every move of the state: initialisation, power-up and
        // the teardowns move it only from the state they found, so none of them writes
        // over the error; a reset's hardware-error state stays.
        for (LONG state = InterlockedCompareExchange(&adapter->DeviceState, 0, 0); state < G7NIC_DEV_STATE_FATAL;) {
            // The exchange takes effect only if the state is still the one last read. If another
            // thread moved it meanwhile, found holds the newer value and the loop tries again from
            // there, stopping without a write once that value is at or above the fatal state.
            LONG found = InterlockedCompareExchange(&adapter->DeviceState, G7NIC_DEV_STATE_FATAL, state);
            if (found == state) break;
            state = found;
        }
        break;
    }
    default:
        break;
    }
    return 0;
}

// Stores the new link state, then passes the event on to the mode's handler. Returns -1 for a NULL
// context and 0 otherwise.
int G7Nic_LinkStateCallback(PVOID Context, ULONG SpeedMbps, UCHAR LinkUp, UCHAR PauseBits)
{
    NicCtx* adapter = static_cast<NicCtx*>(Context);
    if (adapter == NULL) return -1;
    CommonCtx* common = &adapter->Common;
    // The link indication and the OID answers read the block under the link lock; a
    // reader must never see the speed of one event with the state of another.
    KIRQL oldIrql;
    KeAcquireSpinLock(&adapter->LinkLock, &oldIrql);
    common->LldPort.Link.SpeedMbps = SpeedMbps;
    common->LldPort.Link.LinkUp = LinkUp;
    common->LldPort.Link.PauseBits = PauseBits;
    KeReleaseSpinLock(&adapter->LinkLock, oldIrql);
    // Called after the lock is released, so the handler does not run under LinkLock and may take
    // it itself. It gets this event's own arguments, because the stored block may already hold a
    // later event. NicModeOps must be set before link events can arrive.
    adapter->NicModeOps->LinkChanged(common, adapter->PortIndex, LinkUp, PauseBits);
    return 0;
}

// ---------------------------------------------------------------------------
// IP filters, QoS classification, register block.

void _RemoveIpFilters(NicCtx* Adapter)
{
    // Each row can hold an IPv4 and an IPv6 filter, and unused columns are skipped, so a second
    // call finds nothing left to do. Each removal may sleep, so this must run at PASSIVE_LEVEL.
    for (ULONG i = 0; i < G7NIC_IP_FILTER_ROWS; i++) {
        NicIpFilterRow* row = &Adapter->IpFilters[i];
        if (row->Ipv4FilterId != G7NIC_IP_FILTER_UNUSED) RemoveIpFilter(Adapter, row, &row->Ipv4FilterId, FALSE);
        if (row->Ipv6FilterId != G7NIC_IP_FILTER_UNUSED) RemoveIpFilter(Adapter, row, &row->Ipv6FilterId, TRUE);
    }
}

void _AppendQosClassificationElement(PVOID Parameters, ULONG BufferSize, USHORT ConditionSelector,
                                     USHORT ConditionField, USHORT ActionSelector, USHORT ActionField)
{
    PNDIS_QOS_PARAMETERS params = static_cast<PNDIS_QOS_PARAMETERS>(Parameters);
    // Computed in 64 bits so that large offsets or counts cannot wrap and slip past the check.
    // First offset 100 with 3 elements of 16 bytes gives 148; the new element ends at 164, so a
    // 164-byte buffer takes it and a 163-byte one does not. The caller must have set the first
    // offset and the element size beforehand.
    const ULONG64 offset = (ULONG64)params->FirstClassificationElementOffset +
                           (ULONG64)params->NumClassificationElements * params->ClassificationElementSize;
    // A full buffer drops the element without a report; the unchanged element count is the only
    // sign.
    if (offset + sizeof(NDIS_QOS_CLASSIFICATION_ELEMENT) > BufferSize) return;
    NDIS_QOS_CLASSIFICATION_ELEMENT element;
    memcpy(&element.Header, &kQosClassificationHeader, sizeof(element.Header));
    element.Flags = 0;
    element.ConditionSelector = ConditionSelector;
    element.ConditionField = ConditionField;
    element.ActionSelector = ActionSelector;
    element.ActionField = ActionField;
    memcpy(static_cast<PUCHAR>(Parameters) + offset, &element, sizeof(element));
    params->Header.Size = (USHORT)(params->Header.Size + sizeof(element));
    // Raised after the element is in place, since the count decides where the next one goes.
    params->NumClassificationElements++;
}

int G7Nic_ReadRegBlock(CommonCtx* Common, PULONG Output)
{
    // The registers lie at fixed offsets: a window that does not reach them all is read
    // nowhere, as with every other register the control device reads.
    const ULONG64 end = (ULONG64)kRegBlockBase + kRegBlockOffsets[ARRAYSIZE(kRegBlockOffsets) - 1] + sizeof(ULONG);
    // The end is 0x7df0 + 20 + 4 = 0x7e08, so a window of exactly that length passes. On -22
    // nothing has been written to Output.
    if (Common->RegisterWindow == NULL || end > Common->RegisterWindowLength) return -22;
    // Output is filled in table order and must have room for seven ULONGs.
    for (ULONG i = 0; i < ARRAYSIZE(kRegBlockOffsets); i++)
        Output[i] = READ_REGISTER_ULONG(
            reinterpret_cast<volatile ULONG*>(Common->RegisterWindow + kRegBlockBase + kRegBlockOffsets[i]));
    return 0;
}
