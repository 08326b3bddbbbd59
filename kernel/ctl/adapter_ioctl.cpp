// Answers both personalities' dispatchers give from the adapter's own state: its
// identity, its receive coalescing, its connection-id summary.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "ctl/ioctl.h"

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/config.h"
#include "nic/doorbell.h"
#include "nic/mode_ops.h"
#include "virt/vswitch.h"

namespace {

void _Put32(PUCHAR Buffer, ULONG Offset, ULONG Value) { memcpy(Buffer + Offset, &Value, sizeof(Value)); }
ULONG _Get32(const UCHAR* Buffer, ULONG Offset)
{
    ULONG v;
    memcpy(&v, Buffer + Offset, sizeof(v));
    return v;
}

// A version word's four bytes, most significant first, as four u32.
void _PutVersion(PUCHAR Buffer, ULONG Offset, ULONG Version)
{
    for (ULONG i = 0; i < 4; i++) _Put32(Buffer, Offset + 4 * i, (Version >> (24 - 8 * i)) & 0xFF);
}

// The receive coalescing of the VPorts' queues, as G7Nic_SetQueHoldoff sets it. The
// VPort OIDs may free a pair meanwhile: its records are read and written only under the
// switch lock, and the firmware is asked by queue id between the two. FALSE when the
// firmware refused one.
struct VPortHoldoff {
    ULONG QueueId;
    ULONG PktCntIndex;
    BOOLEAN HasRing;
    BOOLEAN Set;
};
struct VPortHoldoffs {
    VPortHoldoff* Entries;
    ULONG Count;
    ULONG Capacity;
    ULONG HoldoffParams;
    static void Take(PVOID Context, NicTxQue* Tx, NicRespQue* Rx)
    {
        UNREFERENCED_PARAMETER(Tx);
        auto* h = (VPortHoldoffs*)Context;
        if (h->Count == h->Capacity) return;
        h->Entries[h->Count++] = {Rx->Header.RelQueueId, Rx->PktCntIndex, Rx->Header.HwRingBase != NULL, FALSE};
    }
    static void Apply(PVOID Context, NicTxQue* Tx, NicRespQue* Rx)
    {
        UNREFERENCED_PARAMETER(Tx);
        auto* h = (VPortHoldoffs*)Context;
        for (ULONG i = 0; i < h->Count; i++) {
            if (!h->Entries[i].Set || h->Entries[i].QueueId != Rx->Header.RelQueueId) continue;
            Rx->PktCntIndex = h->Entries[i].PktCntIndex;
            Rx->HoldoffParams = h->HoldoffParams;
        }
    }
};

BOOLEAN _SetVPortHoldoffs(NicCtx* Adapter, ULONG Time, ULONG Threshold)
{
    constexpr ULONG kTag = 'ohpV';
    VPortHoldoffs h = {};
    h.Capacity = G7NIC_MAX_VPORTS * G7NIC_VPORT_MAX_QUEUE_PAIRS;
    h.Entries = (VPortHoldoff*)ExAllocatePoolZero(NonPagedPool, sizeof(VPortHoldoff) * h.Capacity, kTag);
    if (h.Entries == NULL) return FALSE;
    for (ULONG vport = 1; vport < G7NIC_MAX_VPORTS; vport++)
        (void)G7Nic_VisitVPortHostQueuePairs(Adapter, vport, VPortHoldoffs::Take, &h, G7NIC_VPORT_MAX_QUEUE_PAIRS);
    CommonCtx* common = &Adapter->Common;
    if (Time == 0 && Threshold == 0) Threshold = 1;
    BOOLEAN ok = TRUE;
    for (ULONG i = 0; i < h.Count && ok; i++) {
        VPortHoldoff& e = h.Entries[i];
        if (Threshold != 0) {
            ULONG index = (ULONG)Adapter->NicModeOps->FindPktCntIdx(common, Threshold);
            if (e.HasRing && index != e.PktCntIndex) {
                ULONG id = G7NIC_FW_PARAM_IQ_PKT_CNT_IDX | e.QueueId;
                if (G7Nic_VbdSetFwParams(common, Adapter->MailboxNumber, common->PfNumber, 0, 1, &id, &index) != 0)
                    ok = FALSE;
            }
            if (ok) e.PktCntIndex = index;
        }
        e.Set = ok;
    }
    const ULONG timerIndex = Time != 0 ? G7Nic_ClosestTimerIdx(common, Time) : G7NIC_TIMER_INDEX_NONE;
    h.HoldoffParams = G7Nic_HoldoffParams(timerIndex, Threshold != 0);
    for (ULONG vport = 1; vport < G7NIC_MAX_VPORTS; vport++)
        (void)G7Nic_VisitVPortHostQueuePairs(Adapter, vport, VPortHoldoffs::Apply, &h, G7NIC_VPORT_MAX_QUEUE_PAIRS);
    ExFreePoolWithTag(h.Entries, kTag);
    return ok;
}

// The driver's version, 6.16.9.0.
constexpr ULONG kDriverVersion[4] = {6, 16, 9, 0};

}  // namespace

NTSTATUS G7Nic_IoctlAdapterIdentity(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength,
                                    PULONG BytesReturned)
{
    *BytesReturned = 0;
    if (Buffer == NULL || OutputLength < G7NIC_ADAPTER_IDENTITY_SIZE) return STATUS_INVALID_PARAMETER;
    NicCtx* adapter = Extension->Adapter;
    CommonCtx* common = &adapter->Common;
    // The identity and information records change with the firmware; an answer from
    // records nobody refreshed would show versions of none. A record that cannot be
    // read keeps what it last held.
    (void)G7Nic_VbdQueryInfo(common, common->IdentityRecord, VBD_QINFO_SELECTOR_ID_RECORD);
    (void)G7Nic_VbdDiag38(common, common->AdapterInfo);
    auto* out = (PUCHAR)Buffer;
    // Every byte of the answer is written: +46 and +47 have no field of their own.
    RtlZeroMemory(out, G7NIC_ADAPTER_IDENTITY_SIZE);
    _Put32(out, G7NIC_ADAPTER_IDENTITY_DEVICE_ID, adapter->PciDeviceId);
    RtlCopyMemory(out + G7NIC_ADAPTER_IDENTITY_DESCRIPTION, common->IdentityRecord + VBD_ID_RECORD_DESCRIPTION, 25);
    RtlCopyMemory(out + G7NIC_ADAPTER_IDENTITY_MODEL, common->IdentityRecord + VBD_ID_RECORD_MODEL, 17);
    _PutVersion(out, G7NIC_ADAPTER_IDENTITY_FW_VERSION, _Get32(common->AdapterInfo, VBD_ADAPTER_INFO_FW_VERSION));
    _PutVersion(out, G7NIC_ADAPTER_IDENTITY_BOOT_VERSION, _Get32(common->AdapterInfo, VBD_ADAPTER_INFO_BOOT_VERSION));
    for (ULONG i = 0; i < 4; i++) _Put32(out, G7NIC_ADAPTER_IDENTITY_DRIVER_VERSION + 4 * i, kDriverVersion[i]);
    _Put32(out, G7NIC_ADAPTER_IDENTITY_WORD4, _Get32(common->AdapterInfo, VBD_ADAPTER_INFO_WORD4));
    _Put32(out, G7NIC_ADAPTER_IDENTITY_WORD5, _Get32(common->AdapterInfo, VBD_ADAPTER_INFO_WORD5));
    *BytesReturned = G7NIC_ADAPTER_IDENTITY_SIZE;
    return STATUS_SUCCESS;
}

NTSTATUS G7Nic_IoctlQueueCoalesce(NicDeviceExtension* Extension, PVOID Buffer, ULONG InputLength,
                                  PULONG BytesReturned)
{
    *BytesReturned = 0;
    if (Buffer == NULL || InputLength < G7NIC_COALESCE_REQUEST_SIZE) return STATUS_INVALID_PARAMETER;
    NicCtx* adapter = Extension->Adapter;
    auto* request = (PUCHAR)Buffer;
    if (request[9] == 1) {
        _Put32(request, 0, adapter->Config.RxCoalesceTime);
        _Put32(request, 4, adapter->Config.RxCoalesceThreshold);
        *BytesReturned = G7NIC_COALESCE_REQUEST_SIZE;
        return STATUS_SUCCESS;
    }
    ULONG time = _Get32(request, 0);
    ULONG threshold = _Get32(request, 4);
    const BOOLEAN save = request[8] != 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < adapter->QueueCounts.RxEth; i++) {
        if (!NT_SUCCESS(G7Nic_SetQueHoldoff(&adapter->RespQue[i], time, threshold))) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    // VPort 0's queues are the Ethernet receive queues set above.
    if (adapter->IsVSwitch && !_SetVPortHoldoffs(adapter, time, threshold))
        status = STATUS_UNSUCCESSFUL;
    if (save) {
        if (time == 0xFFFFFFFF) time = adapter->Config.RxCoalesceTime;
        if (threshold == 0xFFFFFFFF) threshold = adapter->Config.RxCoalesceThreshold;
        G7Nic_WriteCoalesceRegistryKeys(adapter, time, threshold);
        adapter->Config.RxCoalesceTime = time;
        adapter->Config.RxCoalesceThreshold = threshold;
    }
    return status;
}

NTSTATUS G7Nic_IoctlTidInfo(NicDeviceExtension* Extension, PVOID Buffer, ULONG OutputLength, PULONG BytesReturned)
{
    *BytesReturned = 0;
    CommonCtx* common = &Extension->Adapter->Common;
    tid_tables* tids = common->TidTables;
    if (Buffer == NULL || OutputLength != G7NIC_TID_INFO_SIZE || tids == NULL) return STATUS_INVALID_PARAMETER;
    // The in-use counts change under their locks (the connection count by interlocked
    // operations); each is read as it stands under its own.
    KIRQL irql;
    KeAcquireSpinLock(&tids->atid_lock, &irql);
    const ULONG atidsInUse = (ULONG)tids->atids_in_use;
    KeReleaseSpinLock(&tids->atid_lock, irql);
    KeAcquireSpinLock(&tids->stid_lock, &irql);
    const ULONG stidsInUse = (ULONG)tids->stids_in_use;
    const ULONG sftidsInUse = (ULONG)tids->sftids_in_use;
    KeReleaseSpinLock(&tids->stid_lock, irql);
    const ULONG words[15] = {
        tids->ntids, tids->nstids, (ULONG)tids->stid_base, tids->natids, tids->nftids, tids->ftid_base,
        // The three words after the first filter id: the server-filter count, a reserved
        // word, and the active-open lock, whose value means nothing to a tool.
        tids->nsftids, tids->Reserved54, 0, tids->nsftids, atidsInUse, stidsInUse, sftidsInUse,
        (ULONG)ReadAcquire(&tids->tids_in_use), common->HwAccessFlags & 0x200};
    RtlCopyMemory(Buffer, words, sizeof(words));
    *BytesReturned = G7NIC_TID_INFO_SIZE;
    return STATUS_SUCCESS;
}
