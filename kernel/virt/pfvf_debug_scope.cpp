// The reach of a virtual function's debug requests.
#include "virt/pfvf_debug_scope.h"

#include "iwarp/device.h"
#include "iwarp/resource_pool.h"
#include "nic/adapter.h"
#include "virt/pfvf_pf.h"

namespace {

// Walks the function's records of Kind under the area's lock; Match decides.
BOOLEAN _AnyRecord(NicCtx* Adapter, ULONG VfId, ULONG Kind, BOOLEAN (*Match)(const PFVF_RES_REC*, const ULONG64*),
                   const ULONG64* Key)
{
    PfVfChannel* area = Adapter->PfVfChannel;
    if (area == NULL || VfId >= PFVF_MAX_VFS) return FALSE;
    BOOLEAN found = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    PFVF_VF_CHANNEL* channel = area->VfChannels[VfId];
    if (channel != NULL) {
        LIST_ENTRY* head = &channel->ResLists[Kind];
        for (LIST_ENTRY* e = head->Flink; e != head && !found; e = e->Flink)
            found = Match(CONTAINING_RECORD(e, PFVF_RES_REC, Link), Key);
    }
    KeReleaseSpinLock(&area->Lock, irql);
    return found;
}

// Key: {queue id, the block mask}.
BOOLEAN _QueueBlock(const PFVF_RES_REC* Rec, const ULONG64* Key) { return Rec->Id == (Key[0] & ~Key[1]); }

// Key: {entry address, entry size}; the record: {address, entries}.
BOOLEAN _RqtRange(const PFVF_RES_REC* Rec, const ULONG64* Key)
{
    const ULONG64 start = Rec->Id;
    const ULONG64 end = start + (ULONG64)Rec->Value * XRIW_RQT_ENTRY_SIZE;
    return Key[0] >= start && Key[0] + Key[1] <= end;
}

}  // namespace

BOOLEAN PfVf_Pf_DebugOwnsQueue(NicCtx* Adapter, ULONG VfId, xriw_rdev* Rdev, ULONG QueueId)
{
    const ULONG64 key[2] = {QueueId, Rdev != NULL ? Rdev->qpmask : 0};
    return _AnyRecord(Adapter, VfId, PFVF_RES_QID, _QueueBlock, key);
}

BOOLEAN PfVf_Pf_DebugOwnsRqtEntry(NicCtx* Adapter, ULONG VfId, ULONG Base, ULONG Index)
{
    const ULONG64 key[2] = {(ULONG64)Base + (ULONG64)Index * XRIW_RQT_ENTRY_SIZE, XRIW_RQT_ENTRY_SIZE};
    return _AnyRecord(Adapter, VfId, PFVF_RES_RQT, _RqtRange, key);
}
