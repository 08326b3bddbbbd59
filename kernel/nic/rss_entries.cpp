// OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES: NDIS moving single entries of an RSSv2
// table (and the primary and default processors) from the processor it runs on.
#include "nic/trace_log.h"

#include "nic/rss.h"

#include "nic/adapter.h"
#include "nic/rss_internal.h"

namespace {

bool _IsPrimary(const RssIndirectionEntryV2& Entry)
{
    return (Entry.Flags & NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_PRIMARY_PROCESSOR) != 0;
}
bool _IsDefault(const RssIndirectionEntryV2& Entry)
{
    return (Entry.Flags & NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_DEFAULT_PROCESSOR) != 0;
}

// Whether a later entry of the request names the same target as the first: without a
// NIC switch every entry names the adapter.
bool _SameTarget(const NicCtx* Adapter, const RssIndirectionEntryV2& First, const RssIndirectionEntryV2& Later)
{
    return Adapter->IsVSwitch == 0 || First.VPortId == Later.VPortId;
}

// How many entries from Entry on are moved together with it. A run is cut before an
// entry that must be answered on its own: one NDIS does not leave pending, a primary
// processor (never a table slot), an index beyond the table, or a processor RSS may
// not use. That entry is handled, and refused, in its own turn.
ULONG _RunLength(NicCtx* Adapter, ULONG VPortId, const RssState* Rss, const RssIndirectionEntryV2* Entry,
                 ULONG EntriesLeft)
{
    ULONG run = 1;
    while (run < EntriesLeft) {
        const RssIndirectionEntryV2& e = Entry[run];
        if (!_SameTarget(Adapter, *Entry, e) || e.EntryStatus != (ULONG)NDIS_STATUS_PENDING || _IsPrimary(e))
            break;
        if (!_IsDefault(e) && e.IndirectionTableIndex >= Rss->TableSize) break;
        if (_VerifyRssProcessor(Adapter, VPortId, G7Nic_RssPackProcessor(e.TargetProcessorNumber)) !=
            NDIS_STATUS_SUCCESS)
            break;
        run++;
    }
    return run;
}

// Distinct processors of the table and the default processor once the run's entries
// are applied (counted up to one more than a VPort can have pairs).
ULONG _DistinctWithRun(const RssState* Rss, const RssIndirectionEntryV2* Entry, ULONG Run)
{
    PROCESSOR_NUMBER table[G7NIC_MAX_RSS_TABLE_ENTRIES];
    const ULONG size = Rss->TableSize < G7NIC_MAX_RSS_TABLE_ENTRIES ? Rss->TableSize : G7NIC_MAX_RSS_TABLE_ENTRIES;
    for (ULONG i = 0; i < size; i++) table[i] = Rss->EntryTable[i].TargetProcessorNumber;
    PROCESSOR_NUMBER candidateDefault = Rss->DefaultProcessor;
    for (ULONG j = 0; j < Run; j++) {
        if (_IsDefault(Entry[j]))
            candidateDefault = Entry[j].TargetProcessorNumber;
        else if (Entry[j].IndirectionTableIndex < size)
            table[Entry[j].IndirectionTableIndex] = Entry[j].TargetProcessorNumber;
    }
    constexpr ULONG kLimit = G7NIC_VPORT_MAX_QUEUE_PAIRS + 1;
    PROCESSOR_NUMBER seen[kLimit];
    ULONG distinct = 0;
    seen[distinct++] = candidateDefault;
    for (ULONG i = 0; i < size && distinct < kLimit; i++) {
        ULONG k = 0;
        while (k < distinct && !G7Nic_RssSameProcessor(seen[k], table[i])) k++;
        if (k == distinct) seen[distinct++] = table[i];
    }
    return distinct;
}

// Checks the entry; for a slot or default entry, moves it and the run behind it. NDIS
// moves an entry from the processor that currently serves it, and issues the request
// there: an entry whose current processor is another one is stale and is not applied.
NDIS_STATUS _VerifyEntry(NicCtx* Adapter, ULONG VPortId, RssIndirectionEntryV2* Entry, ULONG EntriesLeft)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    PROCESSOR_NUMBER current = {};
    KeGetCurrentProcessorNumberEx(&current);

    NDIS_STATUS status = _VerifyRssProcessor(Adapter, VPortId, G7Nic_RssPackProcessor(Entry->TargetProcessorNumber));
    if (status != NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] Invalid Proc %d specified in ITE index (%#x)\n", number,
                 Entry->TargetProcessorNumber.Number, Entry->IndirectionTableIndex);
        return status;
    }
    if (_IsPrimary(*Entry)) return NDIS_STATUS_SUCCESS;

    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    const ULONG run = _RunLength(Adapter, VPortId, rss, Entry, EntriesLeft);
    // A VPort must have a queue pair for each distinct processor of its table with the
    // run applied; the adapter maps any number of processors onto its queues.
    if (G7Nic_RssIsVPort(VPortId) &&
        _DistinctWithRun(rss, Entry, run) > G7Nic_VPortAt(Adapter, VPortId)->Params.NumQueuePairs) {
        for (ULONG j = 0; j < run; j++) Entry[j].EntryStatus = (ULONG)NDIS_STATUS_NO_QUEUES;
        return NDIS_STATUS_NO_QUEUES;
    }

    status = NDIS_STATUS_SUCCESS;
    for (ULONG j = 0; j < run; j++) {
        RssIndirectionEntryV2& e = Entry[j];
        if (status == NDIS_STATUS_SUCCESS) {
            PROCESSOR_NUMBER* slot =
                _IsDefault(e) ? &rss->DefaultProcessor : &rss->EntryTable[e.IndirectionTableIndex].TargetProcessorNumber;
            if (G7Nic_RssSameProcessor(*slot, current))
                *slot = e.TargetProcessorNumber;
            else
                status = NDIS_STATUS_NOT_ACCEPTED;
        }
        e.EntryStatus = (ULONG)status;
    }
    // The caller stores the answer in this entry's status: it is this entry's own, which
    // a later entry of the run that was not accepted must not turn into a failure after
    // this one took effect.
    return (NDIS_STATUS)Entry->EntryStatus;
}

NDIS_STATUS _UpdateIndirectonTablev2(NicCtx* Adapter, RssIndirectionEntryV2* Entry, ULONG VPortId, ULONG EntriesLeft)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    if (rss == NULL) return NDIS_STATUS_INVALID_PARAMETER;
    if (rss->EntryTable == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] Indirection Table not initialized invalid Entry\n",
                 number);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    if (Entry->IndirectionTableIndex >= rss->TableSize) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] ITE index (%#x) >= IT size(%#x)\n", number,
                 Entry->IndirectionTableIndex, rss->TableSize);
        return NDIS_STATUS_INVALID_PARAMETER;
    }

    const bool primary = _IsPrimary(*Entry);
    const bool enabled = rss->Enabled != 0;
    if (enabled == primary) {
        // Nothing is spread by it yet (RSS off), or it names where non-RSS traffic goes.
        if (primary)
            rss->PrimaryProcessor = Entry->TargetProcessorNumber;
        else if (_IsDefault(*Entry))
            rss->DefaultProcessor = Entry->TargetProcessorNumber;
        else
            rss->EntryTable[Entry->IndirectionTableIndex].TargetProcessorNumber = Entry->TargetProcessorNumber;
        return NDIS_STATUS_SUCCESS;
    }

    const NDIS_STATUS status = _VerifyEntry(Adapter, VPortId, Entry, EntriesLeft);
    if (status != NDIS_STATUS_SUCCESS) {
        if (enabled)
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] Invalid Proc specified CPU = %d\n", number,
                     Entry->TargetProcessorNumber.Number);
        return status;
    }
    // A primary processor set while RSS is off is kept once it passed the check, so that
    // a later disabling request checks the processor NDIS named last.
    if (primary) rss->PrimaryProcessor = Entry->TargetProcessorNumber;
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS _ReqVerifyIteParamsv2(NicCtx* Adapter, const NDIS_RSS_SET_INDIRECTION_ENTRIES* Request, ULONG Length)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    if (Adapter->Config.RssEnable == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss capability not enabled\n", number);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (Request == NULL || Length < sizeof(NDIS_OBJECT_HEADER)) return NDIS_STATUS_BUFFER_TOO_SHORT;
    const NDIS_OBJECT_HEADER& header = Request->Header;
    if ((header.Type != NDIS_OBJECT_TYPE_DEFAULT && header.Type != NDIS_OBJECT_TYPE_RSS_SET_INDIRECTION_ENTRIES) ||
        header.Revision != NDIS_RSS_SET_INDIRECTION_ENTRIES_REVISION_1 ||
        header.Size < NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] Indirection Entry params header invalid\n", number);
        return NDIS_STATUS_INVALID_DATA;
    }
    if (Length < NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1 ||
        (ULONG64)Request->RssEntryTableOffset + (ULONG64)Request->NumberOfRssEntries * sizeof(RssIndirectionEntryV2) >
            Length) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] rss params total buffer size is small\n", number);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_NicUpdateRssEntries(NicCtx* Adapter, NDIS_RSS_SET_INDIRECTION_ENTRIES* Request)
{
    auto* entries = (RssIndirectionEntryV2*)((PUCHAR)Request + Request->RssEntryTableOffset);
    const ULONG count = Request->NumberOfRssEntries;
    const bool vswitch = Adapter->IsVSwitch != 0;
    ULONG64 touchedVPorts = 0;
    bool adapterTouched = false;

    for (ULONG i = 0; i < count; i++) {
        RssIndirectionEntryV2& e = entries[i];
        if (vswitch && !G7Nic_RssIsVPort(e.VPortId)) {
            // With a NIC switch every entry names one of its 64 VPorts.
            if (e.EntryStatus == (ULONG)NDIS_STATUS_PENDING) e.EntryStatus = (ULONG)NDIS_STATUS_INVALID_PARAMETER;
            continue;
        }
        const ULONG target = vswitch ? e.VPortId : (ULONG)-1;
        if (vswitch)
            touchedVPorts |= 1ULL << e.VPortId;
        else
            adapterTouched = true;
        if (e.EntryStatus == (ULONG)NDIS_STATUS_PENDING)
            e.EntryStatus = (ULONG)_UpdateIndirectonTablev2(Adapter, &e, target, count - i);
    }

    if (adapterTouched) {
        RssState* rss = &Adapter->Rss;
        rss->OldIrql = KeAcquireSpinLockRaiseToDpc(&rss->Lock);
        if (rss->Enabled != 0) G7Nic_SetIndirectionTable(Adapter, (ULONG)-1);
        KeReleaseSpinLock(&rss->Lock, rss->OldIrql);
    }
    for (ULONG v = 0; v < G7NIC_MAX_VPORTS; v++) {
        if ((touchedVPorts & (1ULL << v)) == 0) continue;
        RssState* rss = G7Nic_RssTarget(Adapter, v);
        if (rss == NULL) continue;  // no VPort record to reprogram
        rss->OldIrql = KeAcquireSpinLockRaiseToDpc(&rss->Lock);
        if (rss->Enabled != 0) G7Nic_SetIndirectionTable(Adapter, v);
        KeReleaseSpinLock(&rss->Lock, rss->OldIrql);
    }
    return NDIS_STATUS_SUCCESS;
}
