// What virtual functions hold through the PF-VF channel: the records of each function's
// resources, their allocation and release, the release of everything at a reset, the
// connection records, the debug requests and the control device's list.
#include "nic/trace_log.h"

#include "virt/pfvf_resources.h"

#include <string.h>

#include "ctl/hw_context.h"
#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/l2t.h"
#include "iwarp/lower_layer.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/resource_pool.h"
#include "iwarp/server.h"
#include "iwarp/tid_table.h"
#include "nic/adapter.h"
#include "nic/clip.h"
#include "rdma/sync.h"
#include "virt/pfvf_pf.h"
#include "virt/pfvf_debug_scope.h"
#include "virt/pfvf_wr.h"
#include "virt/vswitch.h"

namespace {

// Tags and sizes of the two message buffers that PfVf_Pf_AllocSocketResources hangs on a
// connection or listener record. PfVf_Pf_FreeRecord frees whichever of them is set, so a record
// that got only one can still be handed to it.
constexpr ULONG kMsgBufRiTag = 'irvp';  // "pvri"
constexpr ULONG kMsgBufFcTag = 'cfvp';  // "pvfc"
constexpr ULONG kMsgBufRiSize = 128;
constexpr ULONG kMsgBufFcSize = 80;

// Maps a kind to the id table its ids come from. It is called only where the kind is one of these
// three, and it needs Rdev->slot to be set, since the slot is read without a check.
id_table* _TableOfKind(xriw_rdev* Rdev, ULONG Kind)
{
    switch (Kind) {
    case PFVF_RES_PDID:
        return &Rdev->slot->pdid_table;
    case PFVF_RES_QID:
        return &Rdev->slot->qid_table;
    case PFVF_RES_STAG:
        return &Rdev->slot->tpt_table;
    default:
        return NULL;
    }
}

// Keeps the PD and STAG counters; other kinds, queue ids included, have none and return early. A
// failure raises only the fail count and leaves cur alone. Callers come here without the area's
// spin lock, because a mutex is taken.
void _Stats(xriw_rdev* Rdev, ULONG Kind, LONG Delta, BOOLEAN Failed)
{
    xriw_resource_stats* stats = Rdev->stats;
    if (stats == NULL) return;
    xriw_resource_counts* counts = Kind == PFVF_RES_PDID ? &stats->pd : Kind == PFVF_RES_STAG ? &stats->stag : NULL;
    if (counts == NULL) return;
    mutex_acquire(&stats->lock);
    if (Failed) {
        counts->fail++;
    } else {
        // The sum is done signed so that a negative Delta subtracts: a cur of 64 with -32 becomes
        // 32. max only follows cur upwards.
        counts->cur = (ULONG64)((LONG64)counts->cur + Delta);
        if (counts->cur > counts->max) counts->max = counts->cur;
    }
    mutex_release(&stats->lock);
}

// Kinds whose allocations take more than one of what the share counts: the rest count
// one per record.
BOOLEAN _IsChargedKind(ULONG Kind)
{
    // This list must agree with _ChargeOf. A kind listed here is measured by ResAmount, the rest
    // by ResCount, so a kind that can cost more than 1 there but is absent here would be counted
    // as one per record whatever its size.
    return Kind == PFVF_RES_PBL || Kind == PFVF_RES_OCQ || Kind == PFVF_RES_RQT || Kind == PFVF_RES_STID ||
           Kind == PFVF_RES_SFTID;
}

// What an allocation of Value takes, in the unit of the kind's share. The pools hand out
// whole chunks and an IPv6 server takes a block of tids: a function asking for a little
// at a time must be charged what it really takes, or it empties the pool for the others.
ULONG64 _ChargeOf(xriw_rdev* Rdev, ULONG Kind, ULONG Value)
{
    switch (Kind) {
    case PFVF_RES_PBL:
        return Rdev->pbl_pool != NULL ? ib_gen_pool_span(Rdev->pbl_pool, Value) : Value;
    case PFVF_RES_OCQ:
        return Rdev->ocqp_pool != NULL ? ib_gen_pool_span(Rdev->ocqp_pool, Value) : Value;
    case PFVF_RES_RQT: {
        // Widened before the multiplication, because the guest picks Value and a 32-bit product
        // could wrap to a small charge.
        const ULONG64 bytes = (ULONG64)Value * XRIW_RQT_ENTRY_SIZE;
        // The span comes in bytes and the share counts entries, so it is divided back. If an entry
        // took 64 bytes and the pool handed out 1024-byte chunks, a request for one entry would be
        // charged 1024 / 64 = 16.
        return (Rdev->rqt_pool != NULL ? ib_gen_pool_span(Rdev->rqt_pool, bytes) : bytes) / XRIW_RQT_ENTRY_SIZE;
    }
    case PFVF_RES_STID:
        return G7Iwarp_StidSpan((int)Value, FALSE);
    case PFVF_RES_SFTID:
        return G7Iwarp_StidSpan((int)Value, TRUE);
    default:
        return 1;
    }
}

// The reverse of PfVf_Pf_AppendRecord, for a caller that holds the area's Lock. Charge must not
// change while the record is listed, or ResAmount would drift. The link is pointed back at itself
// so that IsListEmpty on it later tells that the record is off its list.
void _UnlinkNoLock(PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record)
{
    RemoveEntryList(&Record->Link);
    InitializeListHead(&Record->Link);
    Channel->ResCount[Record->Kind]--;
    Channel->ResAmount[Record->Kind] -= Record->Charge;
}

// Whether the function may take Amount more of Kind.
BOOLEAN _WithinShare(PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, ULONG Kind, ULONG64 Amount, ULONG64 Share)
{
    KIRQL irql;
    KeAcquireSpinLock(&Area->Lock, &irql);
    const ULONG64 held = _IsChargedKind(Kind) ? Channel->ResAmount[Kind] : Channel->ResCount[Kind];
    KeReleaseSpinLock(&Area->Lock, irql);
    // Written as a subtraction so that nothing can overflow: Amount is known to be at most Share
    // before Share - Amount is formed. With a share of 100 and an amount of 30, a function holding
    // 70 passes and one holding 71 does not.
    return Amount <= Share && held <= Share - Amount;
}

// Gives back to the adapter what a record of a plain resource holds.
void _ReleaseResource(NicCtx* Adapter, xriw_rdev* Rdev, PFVF_RES_REC* Record)
{
    // Runs on a record already unlinked and with the area's Lock dropped. It gives back only what
    // the record stands for; the record's own memory is left to the caller, which frees it
    // afterwards because Id, Value and Data are read here.
    tid_tables* tids = Adapter->Common.TidTables;
    switch (Record->Kind) {
    case PFVF_RES_PBL:
        xriw_pblpool_free(Rdev, Record->Id, Record->Value);
        break;
    case PFVF_RES_OCQ:
        xriw_ocqp_pool_free(Rdev, Record->Id, Record->Value);
        break;
    case PFVF_RES_RQT:
        xriw_rqtpool_free(Rdev, Record->Id, Record->Value);
        break;
    case PFVF_RES_PDID:
    case PFVF_RES_QID:
    case PFVF_RES_STAG:
        xriw_put_resource(Rdev, _TableOfKind(Rdev, Record->Kind), Record->Id);
        if (Record->Kind == PFVF_RES_PDID) _Stats(Rdev, Record->Kind, -1, FALSE);
        // One STAG counts as 32, the same step the allocation adds, so that cur comes back to
        // where it was.
        if (Record->Kind == PFVF_RES_STAG) _Stats(Rdev, Record->Kind, -32, FALSE);
        break;
    case PFVF_RES_ATID:
        G7Iwarp_FreeAtid(Rdev, tids, (int)Record->Id);
        break;
    case PFVF_RES_STID:
    case PFVF_RES_SFTID:
        // Value must be the one the allocation was given, since the number of tids in the block
        // depends on it.
        G7Iwarp_FreeStid(Rdev, tids, (int)Record->Id, (int)Record->Value);
        break;
    case PFVF_RES_L2T_IDX:
        // Every reference the record gathered goes back, one call for each. A release asked for by
        // the function arrives here with a single reference left; at a reset there may be more,
        // and a count of 3 gives three calls.
        if (Record->L2tEntry != NULL)
            for (ULONG i = 0; i < Record->L2tRefs; i++) xriw_l2t_unref(Rdev, (l2t_entry*)Record->L2tEntry);
        break;
    case PFVF_RES_CLIP: {
        clipm_entry key;
        // The key is rebuilt just as the allocation built it, zeroed first and then filled from
        // the saved address, so that both calls present the same bytes.
        RtlZeroMemory(&key, sizeof(key));
        RtlCopyMemory(&key.Address, Record->Data, sizeof(Record->Data));
        clipm_entry_free(Adapter, Adapter->ClipTable, &key);
        break;
    }
    default:
        break;
    }
}

// Whether a record of the function's connections, listeners or queues still names the
// id Record holds. The area's Lock held. Such an id is still in use at the adapter: given
// back, it would be handed to the host or another function next, and the adapter's
// messages of what still runs on it (a listener's connection requests, an open's
// establishment) would be taken for the newcomer's, or the newcomer's for this
// function's. The function keeps it until the record goes, or until its reset.
BOOLEAN _IdStillNamed(PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, xriw_rdev* Rdev, const PFVF_RES_REC* Record)
{
    switch (Record->Kind) {
    case PFVF_RES_ATID:
        // The owner array is indexed by atid and shared by all functions; an entry is set while a
        // connection record sits under that atid. The range test comes before the read.
        return Area->VfAtidOwners != NULL && Record->Id < Area->AtidCount && Area->VfAtidOwners[Record->Id] != NULL;
    case PFVF_RES_STID:
    case PFVF_RES_SFTID: {
        // The subtraction is unsigned, so one comparison covers both ends of the range: with a
        // base of 1000, id 998 gives 0xFFFFFFFE, which is not below StidCount.
        const ULONG index = Record->Id - (ULONG)Area->StidBase;
        return Area->VfStidOwners != NULL && index < Area->StidCount && Area->VfStidOwners[index] != NULL;
    }
    case PFVF_RES_QID: {
        // A CQ may sit on any id of the doorbell block the record stands for.
        const ULONG mask = Rdev != NULL ? Rdev->qpmask : 0;
        // The record's id is compared with each CQ id rounded down to its block. With a qpmask of
        // 7, CQ 0x43 gives 0x40 and keeps queue-id record 0x40 in use. Without an rdev the mask is
        // 0 and only an equal id matches.
        LIST_ENTRY* head = &Channel->ResLists[PFVF_RES_CQ];
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
            if ((CONTAINING_RECORD(e, PFVF_RES_REC, Link)->Id & ~mask) == Record->Id) return TRUE;
        return FALSE;
    }
    default:
        return FALSE;
    }
}

// Answers -1 unless the function's table entry and the port point at each other. The back pointer
// is compared because the port at that index may be gone or belong to another function.
ULONG _VPortIndexOf(NicCtx* Adapter, ULONG VfId)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (!Adapter->IsVSwitch || sw == NULL || VfId >= PFVF_MAX_VFS || sw->VfTable[VfId] == NULL) return (ULONG)-1;
    const ULONG index = sw->VfTable[VfId]->VPortIndex;
    if (index >= G7NIC_MAX_VPORTS) return (ULONG)-1;
    const G7NIC_VPORT_CTX* vport = sw->VPorts[index];
    return vport != NULL && vport->pVF == sw->VfTable[VfId] ? index : (ULONG)-1;
}

}  // namespace

PFVF_RES_REC* PfVf_Pf_NewRecord(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, ULONG Kind)
{
    // Records are reached under a spin lock, at DISPATCH_LEVEL, so they must come from nonpaged
    // pool. The zeroing matters too: PfVf_Pf_FreeRecord can take a half-built record because
    // buffers not yet made are NULL.
    PFVF_RES_REC* rec = (PFVF_RES_REC*)ExAllocatePoolZero(NonPagedPool, sizeof(PFVF_RES_REC), PFVF_RES_TAG);
    if (rec == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] PfVf_ResourceBufList Allocation failed\n",
                 G7Nic_AdapterNumber(Adapter));
        return NULL;
    }
    rec->Kind = (UCHAR)Kind;
    rec->VfNumber = Channel->VfNumber;
    // A link that points at itself reads as empty, which is how PfVf_Pf_FreeSocketResources_NoLock
    // knows a record that is on no list.
    InitializeListHead(&rec->Link);
    return rec;
}

// Charge must be set before the call, as it is added to ResAmount here and taken off again by
// _UnlinkNoLock. A caller that already holds the area's Lock must insert by hand, since taking a
// spin lock twice would hang.
void PfVf_Pf_AppendRecord(PfVfChannel* Area, PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record)
{
    KIRQL irql;
    KeAcquireSpinLock(&Area->Lock, &irql);
    InsertTailList(&Channel->ResLists[Record->Kind], &Record->Link);
    Channel->ResCount[Record->Kind]++;
    Channel->ResAmount[Record->Kind] += Record->Charge;
    KeReleaseSpinLock(&Area->Lock, irql);
}

// Walks the list and returns the first record with that id. The lock is not taken here: the caller
// holds the area's Lock for as long as it uses the pointer, or the record could be freed under it.
// Kind indexes an array, hence the range check.
PFVF_RES_REC* PfVf_Pf_FindRecord(PFVF_VF_CHANNEL* Channel, ULONG Kind, ULONG Id)
{
    if (Kind >= PFVF_RES_KINDS) return NULL;
    LIST_ENTRY* head = &Channel->ResLists[Kind];
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        PFVF_RES_REC* rec = CONTAINING_RECORD(e, PFVF_RES_REC, Link);
        if (rec->Id == Id) return rec;
    }
    return NULL;
}

// Frees memory only. The record must be off its list and its resource given back already. NULL is
// accepted, and the allocation path relies on that when the record has been handed on.
void PfVf_Pf_FreeRecord(PFVF_RES_REC* Record)
{
    if (Record == NULL) return;
    if (Record->MsgBuf1 != NULL) ExFreePool(Record->MsgBuf1);
    if (Record->MsgBuf2 != NULL) ExFreePool(Record->MsgBuf2);
    ExFreePoolWithTag(Record, PFVF_RES_TAG);
}

// ---------------------------------------------------------------------------
// Allocation and release.

ULONG64 PfVf_Pf_ResourceShare(NicCtx* Adapter, xriw_rdev* Rdev, ULONG Kind)
{
    // The amounts must be in the units _ChargeOf uses, since _WithinShare compares the two
    // directly. That is why the RQT size is divided into entries here.
    const tid_tables* tids = Adapter->Common.TidTables;
    const tarnet_resource_ranges* vres = Rdev->lli.vres;
    const xriw_shared_resources* slot = Rdev->slot;
    ULONG64 amount = 0;
    switch (Kind) {
    case PFVF_RES_PBL:
        amount = Rdev->lli.pbl_size;
        break;
    case PFVF_RES_OCQ:
        amount = vres != NULL ? vres->ocq.size : 0;
        break;
    case PFVF_RES_RQT:
        amount = vres != NULL ? vres->rqt.size / XRIW_RQT_ENTRY_SIZE : 0;
        break;
    case PFVF_RES_PDID:
        amount = slot != NULL ? slot->pdid_table.count : 0;
        break;
    case PFVF_RES_QID:
        // Only the first id of each doorbell block is handed out.
        amount = slot != NULL ? slot->qid_table.count / (Rdev->qpmask + 1) : 0;
        break;
    case PFVF_RES_STAG:
        amount = slot != NULL ? slot->tpt_table.count : 0;
        break;
    case PFVF_RES_ATID:
        amount = tids != NULL ? tids->natids : 0;
        break;
    case PFVF_RES_STID:
        amount = tids != NULL ? tids->nstids : 0;
        break;
    case PFVF_RES_SFTID:
        amount = tids != NULL ? tids->nsftids : 0;
        break;
    case PFVF_RES_L2T_IDX:
        amount = slot != NULL && slot->l2t != NULL ? slot->l2t->size : 0;
        break;
    case PFVF_RES_CLIP:
        amount = Adapter->ClipTable != NULL ? Adapter->ClipTable->EntryCount : 0;
        break;
    default:
        // A kind without a limit here gets a share of 0, which refuses it, because _ChargeOf
        // answers at least 1 for kinds it does not know.
        return 0;
    }
    // The functions the bus grants and the physical function each get an even share; a
    // kind the adapter has any of gives each at least one.
    const ULONG64 share = amount / ((ULONG64)Adapter->ChildRecord.VfCount + 1);
    // With 16 functions the divisor is 17: 1000 ids give 58 each, 5 ids would give 0 and are
    // raised to 1, and a kind the adapter has none of stays at 0 and is refused.
    return share == 0 && amount != 0 ? 1 : share;
}

// Serves one allocation request. The share is checked first, then the record is made, and only
// then is the resource taken, so that running out of memory for the record leaves nothing to give
// back to the adapter. The outcome travels in result and ok to the common tail, which files or
// frees the record and queues the response.
void PfVf_Pf_HandleResourceAlloc(NicCtx* Adapter, ULONG VfId, xriw_rdev* Rdev, const UCHAR* Message)
{
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(Adapter, VfId);
    PfVfChannel* area = Adapter->PfVfChannel;
    if (channel == NULL || area == NULL) return;
    ULONG kind = PfVf_WireResKind(Message[PFVF_MSG_KIND]);
    const ULONG value = PfVfGet32(Message + PFVF_MSG_VALUE);
    tid_tables* tids = Adapter->Common.TidTables;

    UCHAR answer[PFVF_RES_RSP_SIZE];
    PfVfBuildResponse(answer, sizeof(answer), PFVF_MSG_RES, (UCHAR)kind, PFVF_OP_ALLOC,
                      PfVfGet32(Message + PFVF_MSG_RESERVED), PfVfGet64(Message + PFVF_MSG_COOKIE));
    // The inline area is echoed as it came. Only a granted L2T request later writes over parts of
    // it, with the hardware index and the handle.
    RtlCopyMemory(answer + PFVF_RES_RSP_INLINE, Message + PFVF_MSG_INLINE, PFVF_MSG_INLINE_SIZE);

    ULONG result = 0;
    BOOLEAN ok = FALSE;
    const ULONG64 share = PfVf_Pf_ResourceShare(Adapter, Rdev, kind);
    const ULONG64 charge = _ChargeOf(Rdev, kind, value);
    // A reference to an L2T entry the function holds already takes nothing more: that
    // kind is checked once the entry is known.
    if (kind != PFVF_RES_NONE && kind != PFVF_RES_L2T_IDX && !_WithinShare(area, channel, kind, charge, share)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] VF %u holds its share of %s (%llu)\n",
                 G7Nic_AdapterNumber(Adapter), VfId, PfVfResKindName(kind), (unsigned long long)share);
        result = PfVfAllocFailureWord(kind, (ULONG)-12);  // CLIP: no free entry
        // With no kind left, no record is made and the switch is skipped, while the refusal word
        // in result still reaches the function through the common tail.
        kind = PFVF_RES_NONE;
    }
    PFVF_RES_REC* rec = kind != PFVF_RES_NONE ? PfVf_Pf_NewRecord(Adapter, channel, kind) : NULL;
    if (rec != NULL) {
        switch (kind) {
        case PFVF_RES_PBL:
            // The allocator's own word becomes the response's status, and what means failure
            // differs by kind: 0 for the pools and id tables, 0xFFFFFFFF for the tids, anything
            // but 0 for CLIP.
            result = xriw_pblpool_alloc(Rdev, value);
            ok = result != 0;
            break;
        case PFVF_RES_OCQ:
            result = xriw_ocqp_pool_alloc(Rdev, value);
            ok = result != 0;
            break;
        case PFVF_RES_RQT:
            result = xriw_rqtpool_alloc(Rdev, value);
            ok = result != 0;
            break;
        case PFVF_RES_PDID:
        case PFVF_RES_QID:
        case PFVF_RES_STAG:
            result = xriw_alloc_resource_id(Rdev, _TableOfKind(Rdev, kind));
            ok = result != 0;
            _Stats(Rdev, kind, kind == PFVF_RES_STAG ? 32 : 1, !ok);
            break;
        case PFVF_RES_ATID:
            result = (ULONG)G7Iwarp_AllocAtid(Rdev, tids, area->VfAtidOwners);
            ok = result != 0xFFFFFFFF;
            break;
        case PFVF_RES_STID:
            result = (ULONG)G7Iwarp_AllocStid(Rdev, tids, (int)value, area->VfStidOwners);
            ok = result != 0xFFFFFFFF;
            break;
        case PFVF_RES_SFTID:
            result = (ULONG)G7Iwarp_AllocSftid(Rdev, tids, (int)value, area->VfStidOwners);
            ok = result != 0xFFFFFFFF;
            break;
        case PFVF_RES_L2T_IDX: {
            const UCHAR* entry = Message + PFVF_MSG_INLINE;
            const ULONG type = PfVfGet32(entry + PFVF_L2T_REQ_TYPE);
            const SOCKADDR* dest = (const SOCKADDR*)(entry + PFVF_L2T_REQ_DEST);
            const ULONG vport = _VPortIndexOf(Adapter, VfId);
            // Stays NULL when the request type is none of the three, which then ends like a lookup
            // that found nothing.
            l2t_entry* l2t = NULL;
            if (type == PFVF_L2T_REQ_ADD) {
                // The function's entries, held or not, count against its share.
                l2t = xriw_l2t_add_for_vf(Rdev, Adapter, dest, entry + PFVF_L2T_REQ_MAC,
                                          PfVfGet32(entry + PFVF_L2T_REQ_VALUE), vport, channel->VfNumber,
                                          (ULONG)share);
            } else if (type == PFVF_L2T_REQ_FIND || type == PFVF_L2T_REQ_REF) {
                lld_port* port = &Adapter->Common.LldPort;
                l2t = xriw_l2t_find_ref_for_vf(Rdev, tarnet_get_l2t_table(Adapter), dest, port->PortChannel[2],
                                               G7Iwarp_GetPortVlanId(port, vport), channel->VfNumber);
            }
            ok = l2t != NULL;
            // The status only says yes or no; what the function needs of the entry goes into the
            // inline area below.
            result = ok ? 1 : 0;
            if (ok) {
                // The function keeps one handle per entry, the last it was given: every
                // reference it takes to an entry joins the one record of that entry, so
                // that each release it sends with that handle gives one back. The guest
                // gets a number, never the host's pointer: a generation that names the
                // record.
                PFVF_RES_REC* held = NULL;
                KIRQL irql;
                // The search and the insertion share one hold of the lock, so that no second
                // record for the same entry can appear between them. For that reason the record is
                // inserted by hand and not through PfVf_Pf_AppendRecord, which takes the lock
                // itself.
                KeAcquireSpinLock(&area->Lock, &irql);
                LIST_ENTRY* head = &channel->ResLists[PFVF_RES_L2T_IDX];
                for (LIST_ENTRY* e = head->Flink; e != head && held == NULL; e = e->Flink) {
                    PFVF_RES_REC* r = CONTAINING_RECORD(e, PFVF_RES_REC, Link);
                    if (r->L2tEntry == l2t) held = r;
                }
                PFVF_RES_REC* unused = NULL;
                if (held != NULL) {
                    held->L2tRefs++;
                    // The entry has its record already, so the new one is surplus. It is freed
                    // only after the lock is dropped.
                    unused = rec;
                } else if (channel->ResCount[PFVF_RES_L2T_IDX] >= share) {
                    // A new entry past the function's share: the reference goes back.
                    KeReleaseSpinLock(&area->Lock, irql);
                    xriw_l2t_unref(Rdev, l2t);
                    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] VF %u holds its share of %s (%llu)\n",
                             G7Nic_AdapterNumber(Adapter), VfId, PfVfResKindName(kind), (unsigned long long)share);
                    ok = FALSE;
                    result = 0;
                    // Leaves the switch with ok FALSE and rec still set, so the tail frees the
                    // unused record and answers 0.
                    break;
                } else {
                    held = rec;
                    rec->L2tEntry = l2t;
                    rec->L2tRefs = 1;
                    // The first handle of function number 5 is 1 << 16 | 5 = 0x10005, the next
                    // 0x20005. The cast comes before the shift, so the generation keeps all its
                    // bits, and the lock held here keeps two requests from drawing the same one.
                    rec->Handle = (ULONG64)(++channel->L2tGeneration) << 16 | channel->VfNumber;
                    // Every L2T record gets the Id 1. Lookups of this kind therefore go by Handle
                    // or by L2tEntry.
                    rec->Id = result;
                    rec->Value = value;
                    InsertTailList(head, &rec->Link);
                    channel->ResCount[PFVF_RES_L2T_IDX]++;
                }
                // The record now belongs to the list or to unused. Clearing rec keeps the tail
                // from filing it a second time or freeing it.
                rec = NULL;
                PfVfPut16(answer + PFVF_RES_RSP_INLINE + PFVF_L2T_HW_INDEX, l2t->hw_index);
                // Read before the lock is dropped: from then on a release by the function could
                // free the record.
                PfVfPut64(answer + PFVF_RES_RSP_INLINE + PFVF_L2T_HANDLE, held->Handle);
                KeReleaseSpinLock(&area->Lock, irql);
                PfVf_Pf_FreeRecord(unused);
            }
            break;
        }
        case PFVF_RES_CLIP: {
            clipm_entry key;
            RtlZeroMemory(&key, sizeof(key));
            RtlCopyMemory(&key.Address, Message + PFVF_MSG_INLINE, sizeof(key.Address));
            const int r = clipm_entry_alloc(Adapter, Adapter->ClipTable, &key);
            // The id of a CLIP record is this status, 0 for each one kept, so a release finds the
            // record by the address saved in Data.
            result = (ULONG)r;
            ok = r == 0;
            if (ok) RtlCopyMemory(rec->Data, &key.Address, sizeof(rec->Data));
            break;
        }
        default:
            break;
        }
    }
    // L2T requests that succeeded have filed their record above and arrive with rec NULL; the
    // other kinds are filed here. Charge is set before the append, which adds it to the function's
    // amount.
    if (ok && rec != NULL) {
        rec->Id = result;
        rec->Value = value;
        if (_IsChargedKind(kind)) rec->Charge = (ULONG)charge;
        PfVf_Pf_AppendRecord(area, channel, rec);
    } else {
        PfVf_Pf_FreeRecord(rec);
    }
    // Reached by granted and refused requests alike, so that a refusal is answered too.
    PfVfPut32(answer + PFVF_RSP_STATUS, result);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u] : save resource alloc %s resp to ring\n",
             G7Nic_AdapterNumber(Adapter), PfVfResKindName(kind));
    (void)PfVf_Pf_SaveRespToSwRing(Adapter, VfId, answer, sizeof(answer));
}

// Finds the record among the function's own lists, detaches it under the lock and gives the
// resource back after the lock is dropped. An id held by another function is simply not found. No
// response is queued, whatever the outcome.
void PfVf_Pf_HandleResourceFree(NicCtx* Adapter, ULONG VfId, xriw_rdev* Rdev, const UCHAR* Message)
{
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(Adapter, VfId);
    PfVfChannel* area = Adapter->PfVfChannel;
    if (channel == NULL || area == NULL) return;
    const ULONG kind = PfVf_WireResKind(Message[PFVF_MSG_KIND]);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u] : resource free %s\n", G7Nic_AdapterNumber(Adapter),
             PfVfResKindName(kind));
    PFVF_RES_REC* rec = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    if (kind == PFVF_RES_L2T_IDX || kind == PFVF_RES_CLIP) {
        const ULONG64 handle = PfVfGet64(Message + PFVF_MSG_HANDLE);
        LIST_ENTRY* head = &channel->ResLists[kind];
        for (LIST_ENTRY* e = head->Flink; e != head && rec == NULL; e = e->Flink) {
            PFVF_RES_REC* r = CONTAINING_RECORD(e, PFVF_RES_REC, Link);
            // For CLIP the 16 bytes at offset 8 are compared, where an IPv6 socket address keeps
            // the address itself, so a different port or flow label does not prevent a match.
            if (kind == PFVF_RES_L2T_IDX ? r->Handle == handle
                                          : memcmp(r->Data + 8, Message + PFVF_MSG_INLINE + 8, 16) == 0)
                rec = r;
        }
    } else if (kind != PFVF_RES_NONE) {
        const ULONG id = PfVfGet32(Message + PFVF_MSG_ID);
        rec = PfVf_Pf_FindRecord(channel, kind, id);
        // A server-filter tid may be given back under the plain server kind. From here on
        // rec->Kind, not kind, says what is being released, so the right list count and amount go
        // down.
        if (rec == NULL && kind == PFVF_RES_STID) rec = PfVf_Pf_FindRecord(channel, PFVF_RES_SFTID, id);
    }
    // A record of an entry referenced more than once gives back one reference.
    PVOID oneL2tRef = NULL;
    if (rec != NULL && kind == PFVF_RES_L2T_IDX && rec->L2tRefs > 1) {
        // With 3 references the count drops to 2 and the record stays listed with its handle
        // valid. Clearing rec steers the code past the unlinking, and the saved entry is
        // unreferenced once the lock is dropped.
        rec->L2tRefs--;
        oneL2tRef = rec->L2tEntry;
        rec = NULL;
    }
    const BOOLEAN inUse = rec != NULL && _IdStillNamed(area, channel, Rdev, rec);
    // Copied for the trace while the lock is held, since a record that stays listed may be freed
    // by someone else afterwards.
    const ULONG keptKind = inUse ? (ULONG)rec->Kind : (ULONG)PFVF_RES_NONE;
    const ULONG keptId = inUse ? rec->Id : 0;
    // Once unlinked under the lock, the record can be found by nobody else and is this call's
    // alone. A repeated release of the same id finds nothing and ends in the warning below.
    if (rec != NULL && !inUse) _UnlinkNoLock(channel, rec);
    KeReleaseSpinLock(&area->Lock, irql);
    if (inUse) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] VF %u gives back %s %u still in use: kept\n",
                 G7Nic_AdapterNumber(Adapter), VfId, PfVfResKindName(keptKind), keptId);
        return;
    }
    if (oneL2tRef != NULL) {
        xriw_l2t_unref(Rdev, (l2t_entry*)oneL2tRef);
        return;
    }
    if (rec == NULL) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_PFVF, "[nic%u] : %s Resource missing before delete\n",
                 G7Nic_AdapterNumber(Adapter), PfVfResKindName(kind));
        return;
    }
    _ReleaseResource(Adapter, Rdev, rec);
    PfVf_Pf_FreeRecord(rec);
}

// ---------------------------------------------------------------------------
// Connection records.

NTSTATUS PfVf_Pf_AllocSocketResources(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, ULONG Kind, ULONG Id,
                                      ULONG BufCount, ULONG Flag, PFVF_RES_REC** Record)
{
    // All memory is obtained before the lock is taken; the lock then covers only the claim of the
    // owner slot and the insertion. Each failure undoes what came before it and leaves *Record
    // NULL.
    PfVfChannel* area = Adapter->PfVfChannel;
    *Record = NULL;
    PFVF_RES_REC* rec = PfVf_Pf_NewRecord(Adapter, Channel, Kind);
    if (rec == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    rec->Value = Flag;
    rec->Id = Id;
    // Two buffers more than asked for: a BufCount of 4 makes a quota of 6. The same number is kept
    // in the record because it is what must be given back to the channel's pool later.
    rec->SendBufQuota = (USHORT)(BufCount + 2);
    if (_Pf_AllocnAddSendBufferToList(Channel, rec->SendBufQuota) != STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : send buffer allocation Allocation failed\n",
                 G7Nic_AdapterNumber(Adapter));
        PfVf_Pf_FreeRecord(rec);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    rec->MsgBuf1 = (PUCHAR)ExAllocatePoolZero(NonPagedPool, kMsgBufRiSize, kMsgBufRiTag);
    rec->MsgBuf2 = (PUCHAR)ExAllocatePoolZero(NonPagedPool, kMsgBufFcSize, kMsgBufFcTag);
    if (rec->MsgBuf1 == NULL || rec->MsgBuf2 == NULL) {
        // The quota has joined the channel's pool by now, so it is returned before the record that
        // remembers it goes.
        PfVf_Pf_FreeSendBuffers(Channel, rec->SendBufQuota);
        PfVf_Pf_FreeRecord(rec);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u] : Restype = %d VFid= %d BufCount = %d \n",
             G7Nic_AdapterNumber(Adapter), Kind, Channel->VfId, rec->SendBufQuota);
    KIRQL irql;
    KeAcquireSpinLock(&area->Lock, &irql);
    PFVF_RES_REC** slot = NULL;
    // Each kind has its own array: atid for an active open, tid for an accepted connection, stid
    // less its base for a listener. An id outside its array, or another kind, leaves slot NULL and
    // is refused below.
    if (Kind == PFVF_RES_ACT_CONN && Id < area->AtidCount) slot = &area->VfAtidOwners[Id];
    else if (Kind == PFVF_RES_PASS_CONN && Id < area->TidCount) slot = &area->VfTidOwners[Id];
    else if (Kind == PFVF_RES_LISTENER && Id - (ULONG)area->StidBase < area->StidCount)
        slot = &area->VfStidOwners[Id - (ULONG)area->StidBase];
    // The receive DPC finds the channel under the lock and makes the record after
    // dropping it: a teardown that began meanwhile has released, or is releasing, what
    // the channel holds, and a record added now would outlive the channel.
    const BOOLEAN going = PfVf_Pf_ChannelAt(area, Channel->VfId) != Channel || (Channel->State & PFVF_STATE_TEARDOWN) != 0;
    if (going || slot == NULL || *slot != NULL) {
        // The caller checked the id; one taken since cannot be shared.
        KeReleaseSpinLock(&area->Lock, irql);
        PfVf_Pf_FreeSendBuffers(Channel, rec->SendBufQuota);
        PfVf_Pf_FreeRecord(rec);
        return STATUS_INVALID_PARAMETER;
    }
    *slot = rec;
    // Done under the same hold of the lock as the owner slot, so a lookup by id and a walk of the
    // list agree about the record. ResAmount needs no change, as these records carry no charge.
    InsertTailList(&Channel->ResLists[Kind], &rec->Link);
    Channel->ResCount[Kind]++;
    KeReleaseSpinLock(&area->Lock, irql);
    *Record = rec;
    return STATUS_SUCCESS;
}

void PfVf_Pf_FreeSocketResources_NoLock(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel, PFVF_RES_REC* Record)
{
    PfVfChannel* area = Adapter->PfVfChannel;
    // Read once, so that every test below judges the same state even if the field changes
    // meanwhile.
    const ULONG state = (ULONG)Record->ConnState;
    PFVF_RES_REC** slot = NULL;
    // An active connection sits under its atid until the adapter moved it to its tid.
    const BOOLEAN onTid = Record->Kind == PFVF_RES_PASS_CONN ||
                          (Record->Kind == PFVF_RES_ACT_CONN &&
                           (state & (PFVF_CONN_MOVED_TO_TID | PFVF_CONN_ACT_ESTABLISHED)) != 0);
    if (Record->Kind == PFVF_RES_LISTENER) {
        const ULONG index = Record->Id - (ULONG)area->StidBase;
        if (index < area->StidCount) slot = &area->VfStidOwners[index];
    } else if (onTid) {
        if (Record->Id < area->TidCount) slot = &area->VfTidOwners[Record->Id];
    } else if (Record->Kind == PFVF_RES_ACT_CONN) {
        if (Record->Id < area->AtidCount) slot = &area->VfAtidOwners[Record->Id];
    }
    // Cleared only while it still names this record: the id may have passed to another connection,
    // whose entry must stay.
    if (slot != NULL && *slot == Record) *slot = NULL;
    if (onTid && (Record->Kind == PFVF_RES_PASS_CONN || (state & PFVF_CONN_ACT_ESTABLISHED) != 0)) {
        PFVF_RES_REC* ri = PfVf_Pf_FindRecord(Channel, PFVF_RES_RI, Record->Id);
        if (ri != NULL) {
            _UnlinkNoLock(Channel, ri);
            // Freed with the connection's record below: it holds no buffers.
            ExFreePoolWithTag(ri, PFVF_RES_TAG);
        }
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PFVF, "[nic%u] : Restype = %d VFid= %d BufCount = %d \n",
             G7Nic_AdapterNumber(Adapter), Record->Kind, Channel->VfId, Record->SendBufQuota);
    // The quota goes back with the list already locked: the pool shares the area's lock.
    if (Channel->SendBufTaken >= Record->SendBufQuota) {
        Channel->SendBufTaken -= Record->SendBufQuota;
    } else {
        // With 3 taken and a quota of 5, the counter goes to 0 and up to 2 buffers are freed from
        // the head of the list. With 6 taken it would only drop to 1 and no buffer would be freed.
        ULONG extra = Record->SendBufQuota - Channel->SendBufTaken;
        Channel->SendBufTaken = 0;
        while (extra-- > 0 && !IsListEmpty(&Channel->SendBufList)) {
            LIST_ENTRY* e = RemoveHeadList(&Channel->SendBufList);
            Channel->SendBufCount--;
            PfVf_Pf_FreeSendBufferNow(&CONTAINING_RECORD(e, PfVfSendBuf, Link)->Packet);
        }
    }
    // Zeroed, so that a second call for the same record returns no quota twice. The test of the
    // link does the same for the list counts.
    Record->SendBufQuota = 0;
    if (!IsListEmpty(&Record->Link)) _UnlinkNoLock(Channel, Record);
}

// ---------------------------------------------------------------------------
// Reset: everything goes back.

void PfVf_Pf_FreeAllResources(NicCtx* Adapter, PFVF_VF_CHANNEL* Channel)
{
    PfVfChannel* area = Adapter->PfVfChannel;
    if (area == NULL || Channel == NULL) return;
    // Without an rdev the records are still unlinked and freed, but nothing is sent or given back
    // to the adapter.
    xriw_rdev* rdev = Adapter->UldContext != NULL ? xriw_uld_to_rdev(Adapter->UldContext) : NULL;
    lld_port* port = &Adapter->Common.LldPort;
    for (ULONG kind = 0; kind < PFVF_RES_KINDS; kind++) {
        // Takes one record from the head for each hold of the lock and does the sending and
        // releasing outside it. Starting again from the head means that no pointer into the list
        // is kept while others may change it.
        for (;;) {
            KIRQL irql;
            KeAcquireSpinLock(&area->Lock, &irql);
            if (IsListEmpty(&Channel->ResLists[kind])) {
                KeReleaseSpinLock(&area->Lock, irql);
                break;
            }
            PFVF_RES_REC* rec = CONTAINING_RECORD(Channel->ResLists[kind].Flink, PFVF_RES_REC, Link);
            const ULONG state = (ULONG)rec->ConnState;
            const ULONG id = rec->Id;
            BOOLEAN abort = FALSE, release = FALSE, close = FALSE;
            pkt_ctx* abortBuf = NULL;
            pkt_ctx* releaseBuf = NULL;
            if (kind == PFVF_RES_ACT_CONN || kind == PFVF_RES_PASS_CONN) {
                // Only a connection the adapter moved to its tid has one to end; an
                // active open still under its atid names no tid at all.
                const BOOLEAN onTid = kind == PFVF_RES_PASS_CONN ||
                                      (state & (PFVF_CONN_MOVED_TO_TID | PFVF_CONN_ACT_ESTABLISHED)) != 0;
                if (onTid) {
                    // A tid already given back may be another connection's by now; one
                    // whose abort or close was answered has nothing left to end.
                    abort = (state & (PFVF_CONN_ACT_ESTABLISHED | PFVF_CONN_PEER_CLOSE | PFVF_CONN_PASS_ESTABLISHED |
                                      PFVF_CONN_PASS_ACCEPT_RPL_SENT)) != 0 &&
                            (state & (PFVF_CONN_TID_RELEASED | PFVF_CONN_ABORT_RPL_RSS | PFVF_CONN_CLOSE_CON_RPL)) == 0;
                    // An established active connection in state 0x14 is aborted and its tid
                    // released; in state 0x1014 the tid has gone back already and neither happens.
                    // An accept request still unanswered, 0x10000, only releases its tid.
                    release = (state & PFVF_CONN_TID_RELEASED) == 0;
                }
                // Taken before the connection's quota is returned, because returning it may free
                // the buffers left in the pool. A message without a buffer is skipped below.
                if (abort) abortBuf = PfVf_Pf_AllocSendBufferFromList_NoLock(Channel);
                if (release) releaseBuf = PfVf_Pf_AllocSendBufferFromList_NoLock(Channel);
                PfVf_Pf_FreeSocketResources_NoLock(Adapter, Channel, rec);
            } else if (kind == PFVF_RES_LISTENER) {
                // A listener is closed only once its open was answered (0x4000) and no close has
                // been sent yet (0x40000). The close borrows abortBuf, so later tests look at the
                // kind as well.
                close = (state & PFVF_CONN_PASS_OPEN_RPL) != 0 && (state & PFVF_CONN_CLOSE_LISTSRV_SENT) == 0;
                if (close) abortBuf = PfVf_Pf_AllocSendBufferFromList_NoLock(Channel);
                PfVf_Pf_FreeSocketResources_NoLock(Adapter, Channel, rec);
            } else {
                _UnlinkNoLock(Channel, rec);
            }
            KeReleaseSpinLock(&area->Lock, irql);

            if (rdev != NULL) {
                if (abortBuf != NULL && kind != PFVF_RES_LISTENER) {
                    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PFVF, "%s tid %u\n", "_PfVf_Pf_SendAbort", id);
                    PfVf_Pf_BuildAbortReq(abortBuf, id, 1);
                    // A nonzero result leaves the buffer with this function, which frees it;
                    // otherwise the sender has it. The pointer is cleared in both cases so that
                    // the cleanup below does not touch it. The abort goes out before the tid is
                    // released, while the tid is still this connection's.
                    if (G7Iwarp_OfldSend(port, abortBuf) != 0) ExFreePool(abortBuf);
                    abortBuf = NULL;
                }
                if (releaseBuf != NULL) {
                    if (G7Iwarp_RemoveTid(releaseBuf, port, NULL, id, NULL, NULL) != 0) ExFreePool(releaseBuf);
                    releaseBuf = NULL;
                }
                if (abortBuf != NULL && kind == PFVF_RES_LISTENER) {
                    const int removed = G7Iwarp_RemoveServer(abortBuf, port, id, Adapter->UldRxQueIds[0],
                                                             (rec->ConnFlags & PFVF_CONN_FLAG_IPV6) != 0, NULL);
                    if (removed != 0) {
                        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_PFVF, "[nic%u] : G7Iwarp_RemoveServer failed %d\n",
                                 G7Nic_AdapterNumber(Adapter), removed);
                        ExFreePool(abortBuf);
                    }
                    abortBuf = NULL;
                }
                if (kind == PFVF_RES_CQ) PfVf_Pf_CleanupCQ(Adapter, rdev, rec);
                if (kind == PFVF_RES_RI) PfVf_Pf_CleanupRI(Adapter, Channel, rec);
                // Depends on the numbering of the kinds: whatever _ReleaseResource has to give
                // back must be numbered from PFVF_RES_PBL upwards.
                if (kind >= PFVF_RES_PBL) _ReleaseResource(Adapter, rdev, rec);
            }
            // Buffers are left over here only when there was no rdev to send through.
            if (abortBuf != NULL) ExFreePool(abortBuf);
            if (releaseBuf != NULL) ExFreePool(releaseBuf);
            PfVf_Pf_FreeRecord(rec);
        }
    }
}

// ---------------------------------------------------------------------------
// Debug requests and the control device's list.

void PfVf_Pf_HandleDebug(NicCtx* Adapter, ULONG VfId, xriw_rdev* Rdev, const UCHAR* Message)
{
    // Op 2 shows a CQ, 3 an RQ, 4 an SQ and 5 one RQT entry. Nothing is sent back to the function.
    const UCHAR op = Message[PFVF_MSG_OP];
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PFVF, "[nic%u] : debug op %d\n", G7Nic_AdapterNumber(Adapter), op);
    // A function may not stop the adapter's DMA engine (op 1): ignored.
    if (op < 2 || op > 5) return;
    // The guest chooses how often it asks: the host's logs take only so many a second.
    if (!hw_context_report_allowed()) return;
    const ULONG id = PfVfGet32(Message + PFVF_MSG_DEBUG_ID);
    const ULONG index = PfVfGet32(Message + PFVF_MSG_DEBUG_INDEX);
    // The ids come from the guest: another function's queues and RQT entries are not its to read.
    if (op == 5) {
        if (!PfVf_Pf_DebugOwnsRqtEntry(Adapter, VfId, id, index)) return;
        dump_rqt(Adapter, id, index);
        return;
    }
    if (!PfVf_Pf_DebugOwnsQueue(Adapter, VfId, Rdev, id)) return;
    if (op == 2) DisplayCQ(Adapter, "CQ", id);
    else DisplayQP(Adapter, op == 3 ? "RQ" : "SQ", id);
}

// Lists the records of all functions. The buffer starts with a ULONG that holds the caller's row
// capacity on entry and the number of records found on return, followed by the rows. The return
// value is 0 on both paths, so a caller judges by Length, which is 0 for an unusable buffer.
int PfVf_Pf_DumpResources(NicCtx* Adapter, PVOID Buffer, PULONG Length)
{
    if (Buffer == NULL || Length == NULL || *Length < sizeof(ULONG)) {
        if (Length != NULL) *Length = 0;
        return 0;
    }
    PUCHAR out = (PUCHAR)Buffer;
    ULONG capacity;
    memcpy(&capacity, out, sizeof(capacity));
    const ULONG room = (*Length - (ULONG)sizeof(ULONG)) / PFVF_RESOURCE_ROW_SIZE;
    // The caller's capacity is cut down to the whole rows that fit behind the count, so a capacity
    // too large for the buffer cannot lead to writes past its end. The length check above keeps
    // the subtraction from wrapping.
    if (capacity > room) capacity = room;
    ULONG total = 0;
    PfVfChannel* area = Adapter->PfVfChannel;
    if (area != NULL) {
        KIRQL irql;
        // Held for the whole walk so that no record disappears under it. The rows are therefore
        // written at DISPATCH_LEVEL, and Buffer must be memory that cannot be paged out.
        KeAcquireSpinLock(&area->Lock, &irql);
        for (ULONG v = 0; v < PFVF_MAX_VFS; v++) {
            PFVF_VF_CHANNEL* channel = PfVf_Pf_ChannelAt(area, v);
            if (channel == NULL) continue;
            for (ULONG k = 0; k < PFVF_RES_KINDS; k++) {
                LIST_ENTRY* head = &channel->ResLists[k];
                for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
                    const PFVF_RES_REC* rec = CONTAINING_RECORD(e, PFVF_RES_REC, Link);
                    if (total < capacity) {
                        PUCHAR row = out + sizeof(ULONG) + total * PFVF_RESOURCE_ROW_SIZE;
                        // Zeroing ends the name, which is copied without its terminator, and
                        // clears the gaps between fields. A name must stay below 80 characters, as
                        // the function number starts at offset 80.
                        RtlZeroMemory(row, PFVF_RESOURCE_ROW_SIZE);
                        const char* name = PfVfResKindName(rec->Kind);
                        memcpy(row, name, strlen(name));
                        memcpy(row + 80, &rec->VfNumber, sizeof(USHORT));
                        memcpy(row + 84, &rec->Id, sizeof(ULONG));
                        memcpy(row + 88, &rec->Value, sizeof(ULONG));
                    }
                    // Counts records that found no room as well. With a capacity of 2 and 5
                    // records, two rows are written and the count says 5, which tells the caller
                    // how large a buffer would hold them all.
                    total++;
                }
            }
        }
        KeReleaseSpinLock(&area->Lock, irql);
    }
    memcpy(out, &total, sizeof(total));
    *Length = (ULONG)sizeof(ULONG) + PFVF_RESOURCE_ROW_SIZE * (total < capacity ? total : capacity);
    return 0;
}
