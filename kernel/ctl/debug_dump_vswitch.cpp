// The kind-5 debug-detail dump: the adapter's NIC switch, one VPort with its queue
// pairs, or the virtual functions. NDIS creates and deletes VPort and VF records, and
// rebuilds a VPort's queue pairs, while a dump may run: the records are copied under the
// switch's lock, which those paths take before a record or a pair's rings go, and
// written out from the copies after it. A pair's rings and buffers are read a piece at
// a time, each under the lock and only while nothing left the switch's view since the
// copy. Names are read only within their counted length.
#include "ctl/debug_dump.h"

#include "ctl/debug_dump_writers.h"
#include "nic/adapter.h"
#include "virt/vswitch.h"

namespace {

// A counted wide name as text, within its length and the room of its record (NDIS's
// names need not end in a NUL, which the formatter's wide conversion would look for); a
// character outside ASCII shows as '?'.
void _Name(const WCHAR* name, USHORT lengthBytes, ULONG capacity, PCHAR text, ULONG room)
{
    ULONG n = lengthBytes / sizeof(WCHAR);
    if (n > capacity) n = capacity;
    ULONG i = 0;
    for (; i < n && i + 1 < room && name[i] != 0; i++) text[i] = name[i] < 0x80 ? (CHAR)name[i] : '?';
    text[i] = 0;
}

// Vf is a copy of the record at Shown.
NTSTATUS dump_vf(const G7NIC_VF_CTX* vf, const void* shown, dump_cursor* d)
{
    const ULONG L = d->level;
    const NDIS_NIC_SWITCH_VF_PARAMETERS& p = vf->Params;
    DUMP_APPEND(d, "%*s VF %p\n", DUMP_LEVEL(d), shown);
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
    return hex_dump_as(vf, sizeof(*vf), shown, d);
}

// What the dump copies under the switch's lock, and reads the rest through: the lock
// held for each piece, and the view generation at the time of the copy, which every
// piece must still find.
struct SwitchReader {
    G7NIC_VSWITCH_CTX* Switch;
    ULONG Generation;
};

BOOLEAN _CopyUnderLock(PVOID Context, PVOID To, const void* From, ULONG Length)
{
    auto* r = (SwitchReader*)Context;
    KIRQL irql;
    KeAcquireSpinLock(&r->Switch->Lock, &irql);
    const BOOLEAN standing = r->Switch->ViewGeneration == r->Generation;
    if (standing) RtlCopyMemory(To, From, Length);
    KeReleaseSpinLock(&r->Switch->Lock, irql);
    return standing;
}

// The copies one dump works from (one pool block, allocated before the lock is taken).
struct DumpCopies {
    G7NIC_VPORT_CTX VPort;
    NicRespQue Rx;
    NicTxQue Tx;
    G7NIC_VF_CTX Vf;
};
constexpr ULONG kCopiesTag = 'wsgd';  // "dgsw"

// vp is a copy of the VPort record at Shown; its queue pairs' records are copied, and
// their rings read, through the reader.
NTSTATUS dump_vport(const G7NIC_VPORT_CTX* vp, const void* shown, DumpCopies* c, const dump_reader* reader,
                    dump_cursor* d)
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
        if (rx != NULL && dump_read(reader, &c->Rx, rx, sizeof(c->Rx))) {
            dump_rsp_queue_read(&c->Rx, rx, reader, d);
            dump_fl_queue_read(&c->Rx.FreeList[0], &rx->FreeList[0], reader, d);
        }
        const NicTxQue* tx = vp->TxQueues[i];
        if (tx != NULL && dump_read(reader, &c->Tx, tx, sizeof(c->Tx))) dump_tx_queue_read(&c->Tx, tx, reader, d);
    }
    return hex_dump_as(vp, sizeof(*vp), shown, d);
}

NTSTATUS _Vfs(G7NIC_VSWITCH_CTX* sw, DumpCopies* c, dump_cursor* d)
{
    for (ULONG id = 0; id < G7NIC_MAX_VFS; id++) {
        KIRQL irql;
        KeAcquireSpinLock(&sw->Lock, &irql);
        const G7NIC_VF_CTX* vf = sw->VfTable[id];
        const ULONG vlan = sw->VfVlanIds[id];
        if (vf != NULL) RtlCopyMemory(&c->Vf, vf, sizeof(c->Vf));
        KeReleaseSpinLock(&sw->Lock, irql);
        if (vf == NULL) continue;
        DUMP_APPEND(d, "%*s id:%u vf ptr:%p vlan:%#x\n", DUMP_LEVEL(d), id, vf, vlan);
        dump_vf(&c->Vf, vf, d);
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
    if (subtype == 0) {
        KIRQL irql;
        KeAcquireSpinLock(&sw->Lock, &irql);
        const NDIS_NIC_SWITCH_PARAMETERS params = sw->Params;
        KeReleaseSpinLock(&sw->Lock, irql);
        NTSTATUS status = dump_text_append(d, "%*s vSwitch %p\n", DUMP_LEVEL(d), sw);
        if (NT_SUCCESS(status)) status = dump_text_append(d, "%*s switch params:\n", DUMP_LEVEL(d));
        if (NT_SUCCESS(status)) {
            d->level = 2;
            status = dump_text_append(d, "%*s switch type:%u switch id:%u NumVfs:%u\n", DUMP_LEVEL(d),
                                      (ULONG)params.SwitchType, params.SwitchId, params.NumVFs);
        }
        if (!NT_SUCCESS(status)) dump_text_truncated(d, status);
        return status;
    }
    if (subtype != 1 && subtype != 2) return STATUS_SUCCESS;
    if (subtype == 1 && vportId >= G7NIC_MAX_VPORTS) return STATUS_SUCCESS;
    auto* c = (DumpCopies*)ExAllocatePoolWithTag(NonPagedPool, sizeof(DumpCopies), kCopiesTag);
    if (c == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_SUCCESS;
    if (subtype == 1) {
        SwitchReader r = {sw, 0};
        KIRQL irql;
        KeAcquireSpinLock(&sw->Lock, &irql);
        const G7NIC_VPORT_CTX* vp = sw->VPorts[vportId];
        if (vp != NULL) {
            RtlCopyMemory(&c->VPort, vp, sizeof(c->VPort));
            r.Generation = sw->ViewGeneration;
        }
        KeReleaseSpinLock(&sw->Lock, irql);
        if (vp != NULL) {
            status = dump_text_append(d, "%*s id:%u vport ptr:%p\n", DUMP_LEVEL(d), vportId, vp);
            if (!NT_SUCCESS(status)) {
                dump_text_truncated(d, status);
            } else {
                const dump_reader reader = {_CopyUnderLock, &r};
                dump_vport(&c->VPort, vp, c, &reader, d);
                status = _Vfs(sw, c, d);
            }
        }
    } else {
        status = _Vfs(sw, c, d);
    }
    ExFreePoolWithTag(c, kCopiesTag);
    return status;
}
