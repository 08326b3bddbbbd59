// The kind-5 debug-detail dump: the adapter's NIC switch, one VPort with its queue
// pairs, or the virtual functions. NDIS creates and deletes VPort and VF records while a
// dump may run: the walk holds the switch's lock, so no record goes away under it, and
// reads names only within their counted length.
#include "ctl/debug_dump.h"

#include "ctl/debug_dump_writers.h"
#include "nic/adapter.h"
#include "virt/vswitch.h"

namespace {

// A counted wide name as text, within its length and the room of its record. The
// names are converted here rather than by the formatter's wide conversion, which
// needs PASSIVE_LEVEL, while the switch's lock is held; a character outside ASCII
// shows as '?'.
void _Name(const WCHAR* name, USHORT lengthBytes, ULONG capacity, PCHAR text, ULONG room)
{
    ULONG n = lengthBytes / sizeof(WCHAR);
    if (n > capacity) n = capacity;
    ULONG i = 0;
    for (; i < n && i + 1 < room && name[i] != 0; i++) text[i] = name[i] < 0x80 ? (CHAR)name[i] : '?';
    text[i] = 0;
}

NTSTATUS dump_vf(const G7NIC_VF_CTX* vf, dump_cursor* d)
{
    const ULONG L = d->level;
    const NDIS_NIC_SWITCH_VF_PARAMETERS& p = vf->Params;
    DUMP_APPEND(d, "%*s VF %p\n", DUMP_LEVEL(d), vf);
    d->level = L + 1;
    NTSTATUS status = dump_text_append(d, "%*s params:\n", DUMP_LEVEL(d));
    if (NT_SUCCESS(status)) {
        CHAR vm[NDIS_MAX_VM_NAME_LENGTH + 1];
        CHAR nicName[NDIS_MAX_NIC_NAME_LENGTH + 1];
        _Name(p.VMName.NameBuffer, p.VMName.NameLength, NDIS_MAX_VM_NAME_LENGTH, vm, sizeof(vm));
        _Name(p.NicName.NameBuffer, p.NicName.NameLength, NDIS_MAX_NIC_NAME_LENGTH, nicName, sizeof(nicName));
        const UCHAR* pm = p.PermanentMacAddress;
        const UCHAR* cm = p.CurrentMacAddress;
        d->level = L + 2;
        status = dump_text_append(d,
                                  "%*s Flags:%#x SwitchId:%u VMName:%s NicName:%s\n"
                                  "PermanentMacAddress:%02x:%02x:%02x:%02x:%02x:%02x "
                                  "CurrentMacAddress:%02x:%02x:%02x:%02x:%02x:%02x\nVFId:%u RequesterId:%u\n",
                                  DUMP_LEVEL(d), p.Flags, p.SwitchId, vm, nicName, pm[0], pm[1], pm[2], pm[3], pm[4],
                                  pm[5], cm[0], cm[1], cm[2], cm[3], cm[4], cm[5], p.VFId, p.RequestorId);
    }
    d->level = L + 1;
    if (NT_SUCCESS(status))
        status = dump_text_append(d, "%*s VlanId:%#x VportId:%u\n", DUMP_LEVEL(d), (ULONG)vf->VlanId, vf->VPortIndex);
    d->level = L;
    if (!NT_SUCCESS(status)) {
        dump_text_truncated(d, status);
        return status;
    }
    return hex_dump(vf, sizeof(*vf), d);
}

NTSTATUS dump_vport(const G7NIC_VPORT_CTX* vp, dump_cursor* d)
{
    const ULONG L = d->level;
    const NDIS_NIC_SWITCH_VPORT_PARAMETERS& p = vp->Params;
    DUMP_APPEND(d, "%*s params:\n", DUMP_LEVEL(d));
    CHAR name[NDIS_MAX_VPORT_NAME_LENGTH + 1];
    _Name(p.VPortName.NameBuffer, p.VPortName.NameLength, NDIS_MAX_VPORT_NAME_LENGTH, name, sizeof(name));
    d->level = L + 1;
    DUMP_APPEND(d,
                "%*s Flags:%u SwitchId:%u VPortId:%u\nvport name:%s Function ID:%u NumQPairs:%u "
                "InterrupModeration:%u\nVportState:%u QosSqId:%u\n",
                DUMP_LEVEL(d), p.Flags, p.SwitchId, p.VPortId, name, p.AttachedFunctionId, p.NumQueuePairs,
                (ULONG)p.InterruptModeration, (ULONG)p.VPortState, p.QosSqId);
    d->level = L;
    DUMP_APPEND(d,
                "%*s pVF:%p ViId:%#x RssSize:%u RssKeyIdx:%d\nfvRssEnabled:%u fQPairEnabled:%u fPDEnabled:%u "
                "NdkState:%u\nVin:%u ViVld:%u SmacIdx:%u\n",
                DUMP_LEVEL(d), vp->pVF, vp->ViId, vp->RssSize, (int)vp->RssKeyIdx, (ULONG)vp->fvRssEnabled,
                (ULONG)vp->fQPairEnabled, (ULONG)vp->fPDEnabled, vp->NdkState, vp->Vin, vp->ViVld, vp->SmacIdx);
    DUMP_APPEND(d, "%*s QPairs:\n", DUMP_LEVEL(d));
    // The level stays one deeper for the rest, and for what the caller writes next.
    d->level = L + 1;
    // NDIS's count is bounded by the queue pairs the record holds.
    ULONG pairs = p.NumQueuePairs;
    if (pairs > G7NIC_VPORT_MAX_QUEUE_PAIRS) pairs = G7NIC_VPORT_MAX_QUEUE_PAIRS;
    for (ULONG i = 0; i < pairs; i++) {
        DUMP_APPEND(d, "%*s Index:%u\n", DUMP_LEVEL(d), i);
        const NicRespQue* rx = vp->RxQueues[i];
        dump_rsp_queue(rx, d);
        if (rx != NULL) dump_fl_queue(&rx->FreeList[0], d);
        dump_tx_queue(vp->TxQueues[i], d);
    }
    return hex_dump(vp, sizeof(*vp), d);
}

NTSTATUS _Vfs(const G7NIC_VSWITCH_CTX* sw, dump_cursor* d)
{
    for (ULONG id = 0; id < G7NIC_MAX_VFS; id++) {
        const G7NIC_VF_CTX* vf = sw->VfTable[id];
        if (vf == NULL) continue;
        DUMP_APPEND(d, "%*s id:%u vf ptr:%p vlan:%#x\n", DUMP_LEVEL(d), id, vf, (ULONG)sw->VfVlanIds[id]);
        dump_vf(vf, d);
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS vswitch_dump(NicCtx* Adapter, const UCHAR* Request, dump_cursor* d)
{
    d->level = 1;
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (!Adapter->IsVSwitch || sw == NULL) return STATUS_SUCCESS;
    ULONG subtype;
    ULONG vportId;
    RtlCopyMemory(&subtype, Request + 4 * DUMP_REQUEST_SELECTOR, sizeof(subtype));
    RtlCopyMemory(&vportId, Request + 4 * DUMP_REQUEST_ARGUMENT, sizeof(vportId));
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;
    KeAcquireSpinLock(&sw->Lock, &irql);
    switch (subtype) {
    case 0:
        status = dump_text_append(d, "%*s vSwitch %p\n", DUMP_LEVEL(d), sw);
        if (NT_SUCCESS(status)) status = dump_text_append(d, "%*s switch params:\n", DUMP_LEVEL(d));
        if (NT_SUCCESS(status)) {
            d->level = 2;
            status = dump_text_append(d, "%*s switch type:%u switch id:%u NumVfs:%u\n", DUMP_LEVEL(d),
                                      (ULONG)sw->Params.SwitchType, sw->Params.SwitchId, sw->Params.NumVFs);
        }
        if (!NT_SUCCESS(status)) dump_text_truncated(d, status);
        break;
    case 1:
        if (vportId >= G7NIC_MAX_VPORTS || sw->VPorts[vportId] == NULL) break;
        status = dump_text_append(d, "%*s id:%u vport ptr:%p\n", DUMP_LEVEL(d), vportId, sw->VPorts[vportId]);
        if (!NT_SUCCESS(status)) {
            dump_text_truncated(d, status);
            break;
        }
        dump_vport(sw->VPorts[vportId], d);
        status = _Vfs(sw, d);
        break;
    case 2: status = _Vfs(sw, d); break;
    default: break;
    }
    KeReleaseSpinLock(&sw->Lock, irql);
    return status;
}
