// State dumps of the iWARP device.
#include "nic/trace_log.h"

#include "iwarp/dump.h"

#include <string.h>

#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "nic/adapter.h"
#include "rdma/idr.h"

namespace {

void _Put32(UCHAR* p, ULONG v) { memcpy(p, &v, 4); }
void _Put64(UCHAR* p, ULONG64 v) { memcpy(p, &v, 8); }

struct DumpOut {
    UCHAR* buffer;
    ULONG length;
    ULONG written;
    ULONG needed;
};

DumpOut _Out(PIRP Irp)
{
    return {(UCHAR*)Irp->AssociatedIrp.SystemBuffer,
            IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength, 0, 0};
}

// The record's place while the records so far fit, else NULL; counts it either way.
// The place is zeroed first: fields a record does not use must not carry what the
// buffer held before.
UCHAR* _Next(DumpOut* out, ULONG size)
{
    UCHAR* place = NULL;
    if (out->buffer != NULL && out->written == out->needed && out->written + size <= out->length) {
        place = out->buffer + out->written;
        RtlZeroMemory(place, size);
        out->written += size;
    }
    out->needed += size;
    return place;
}

NTSTATUS _Finish(DumpOut* out, PULONG BytesReturned)
{
    if (out->length >= out->needed) {
        *BytesReturned = out->written;
        return STATUS_SUCCESS;
    }
    if (out->length >= 4 && out->buffer != NULL) {
        _Put32(out->buffer, out->needed);
        *BytesReturned = 4;
        return STATUS_BUFFER_OVERFLOW;
    }
    *BytesReturned = 0;
    return STATUS_BUFFER_TOO_SMALL;
}

int _StagRecord(int id, PVOID ptr, PVOID data)
{
    UNREFERENCED_PARAMETER(ptr);
    UCHAR* place = _Next((DumpOut*)data, XRIW_DUMP_STAG_SIZE);
    if (place != NULL) _Put32(place, (ULONG)id << 8);
    return 0;
}

}  // namespace

NTSTATUS xriw_ioctl_dump_eps(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    *BytesReturned = 0;
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) return STATUS_NOT_SUPPORTED;
    DumpOut out = _Out(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    for (PLIST_ENTRY e = dev->ep_list.Flink; e != &dev->ep_list; e = e->Flink) {
        UCHAR* place = _Next(&out, XRIW_DUMP_EP_SIZE);
        // TODO(endpoint records: state, addresses, ports, flags and tids of the endpoint,
        // with an opaque per-endpoint value in place of its kernel address; no endpoint
        // is linked on the list yet)
        UNREFERENCED_PARAMETER(place);
    }
    KeReleaseSpinLock(&dev->lock, irql);
    return _Finish(&out, BytesReturned);
}

NTSTATUS xriw_ioctl_dump_qps(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    *BytesReturned = 0;
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) return STATUS_NOT_SUPPORTED;
    DumpOut out = _Out(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    for (ULONG i = 0; i < dev->qptab_count; i++) {
        if (dev->qptab[i] == NULL) continue;
        UCHAR* place = _Next(&out, XRIW_DUMP_QP_SIZE);
        // TODO(queue pairs: queue ids, state, fill levels and the endpoint's connection;
        // no QP is entered in the table yet)
        UNREFERENCED_PARAMETER(place);
    }
    KeReleaseSpinLock(&dev->lock, irql);
    return _Finish(&out, BytesReturned);
}

NTSTATUS xriw_ioctl_dump_stags(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    *BytesReturned = 0;
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) return STATUS_NOT_SUPPORTED;
    DumpOut out = _Out(Irp);
    KIRQL irql;
    KeAcquireSpinLock(&dev->lock, &irql);
    idr_for_each(&dev->mmidr, _StagRecord, &out);
    KeReleaseSpinLock(&dev->lock, irql);
    return _Finish(&out, BytesReturned);
}

void xriw_fill_stats(xriw_dev* Dev, UCHAR* Record)
{
    const xriw_resource_stats* st = Dev->rdev.stats;
    RtlZeroMemory(Record, XRIW_DUMP_STATS_SIZE);
    const xriw_resource_counts* blocks[] = {&st->qid, &st->pd, &st->stag, &st->pbl, &st->rqt, &st->ocqp};
    UCHAR* p = Record;
    for (const xriw_resource_counts* b : blocks) {
        _Put64(p, b->total);
        _Put64(p + 8, b->cur);
        _Put64(p + 16, b->max);
        _Put64(p + 24, b->fail);
        p += 32;
    }
    const ULONG64 counters[] = {st->db_full, st->db_empty, st->db_drop, st->db_state_transitions,
                                st->act_open_rpl_status3, st->act_ofld_conn_fails, st->pas_ofld_conn_fails};
    for (ULONG64 c : counters) {
        _Put64(p, c);
        p += 8;
    }
    _Put32(p, (ULONG)Dev->db_state);
    _Put32(p + 4, (ULONG)Dev->ofld_capable);
}

NTSTATUS xriw_ioctl_get_stats(NicCtx* Adapter, PIRP Irp, PULONG BytesReturned)
{
    *BytesReturned = 0;
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL) return STATUS_NOT_SUPPORTED;
    DumpOut out = _Out(Irp);
    UCHAR* place = _Next(&out, XRIW_DUMP_STATS_SIZE);
    if (place != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&dev->lock, &irql);
        xriw_fill_stats(dev, place);
        KeReleaseSpinLock(&dev->lock, irql);
    }
    return _Finish(&out, BytesReturned);
}
