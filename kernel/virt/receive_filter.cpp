// The adapter's receive-filter slots and receive-filter capabilities.
#include "nic/trace_log.h"

#include "virt/receive_filter.h"

#include <string.h>

#include "iwarp/filter.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"

namespace {

// Field tests are read at the field record's size, whatever size the request declares.
constexpr ULONG kFieldStride = sizeof(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS);
// Fields are read at this stride, so an NDIS header that changed the record's layout would shift
// every field after the first. The build stops here instead.
static_assert(kFieldStride == 56);

// Upper bound on what G7Nic_VirtualQueueLimit returns, however many ingress queues were granted.
constexpr ULONG kMaxVirtualQueues = 64;
// The only lookahead split the adapter does: the Ethernet header.
constexpr ULONG kLookaheadSplit = 14;

ULONG Number(const NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// Copies the field out instead of casting a pointer, so the array may start at an unaligned
// offset. Field 2, for example, is read from byte 112 of the array (2 x 56). Nothing is
// bounds-checked here: G7Nic_RxFilterParamsSize must have accepted the request first.
NDIS_RECEIVE_FILTER_FIELD_PARAMETERS ReadField(const UCHAR* Fields, ULONG Index)
{
    NDIS_RECEIVE_FILTER_FIELD_PARAMETERS field;
    memcpy(&field, Fields + (SIZE_T)Index * kFieldStride, sizeof(field));
    return field;
}

const UCHAR* FieldsOf(const NDIS_RECEIVE_FILTER_PARAMETERS* Params)
{
    // The offset counts from the start of the parameter record, not from the end of its fixed
    // part.
    return (const UCHAR*)Params + Params->FieldParametersArrayOffset;
}

// NULL counts as "no encapsulation", so a slot without saved parameters is handled as a unicast
// one.
BOOLEAN InnerMac(const NDIS_RECEIVE_FILTER_PARAMETERS* Params)
{
    return Params != NULL && (Params->Flags & NDIS_RECEIVE_FILTER_PACKET_ENCAPSULATION) != 0;
}

BOOLEAN IsG9OrLater(const NicCtx* Adapter) { return G7Nic_ChipGeneration(&Adapter->Common) >= G7NIC_CHIP_G9; }

// Frees a filter id that is held and marks it free.
void ReleaseFtid(NicCtx* Adapter, LONG* Id, int Family)
{
    // A negative id means none is held, which makes a repeated release harmless to the table.
    if (*Id < 0) return;
    // Family must be the one the id was allocated with: IPv4 for Ftid, IPv6 for Ftid6.
    G7Nic_FreeFtid(Adapter->Common.TidTables, *Id, Family);
    *Id = -1;
}

// Gives back a MAC lookup entry: a raw entry (an inner-MAC filter on G9), else the
// VI's unicast entry of Destination.
void FreeMacEntry(NicCtx* Adapter, ULONG Slot, LONG Index, const UCHAR* Destination, BOOLEAN Raw)
{
    // Index and address come from the caller, not from the slot, because G7Nic_AllocateRxFilter
    // also frees an old entry after the slot already names its new one. Slot is used for the trace
    // only.
    CommonCtx* common = &Adapter->Common;
    if (Index < 0) return;
    if (Raw) {
        (void)G7Nic_VbdFreeRawMacFilt(common, common->LldPort.ViId, (ULONG)Index, 0);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u Free INNER mac lookup filter idx: %d",
                 Number(Adapter), Slot, Index);
    } else {
        // The unicast call takes arrays of addresses and indexes; these are arrays of one.
        const UCHAR* addresses[1] = {Destination};
        ULONG index = (ULONG)Index;
        (void)G7Nic_VbdFreeMacFilt(common, common->LldPort.ViId, 1, 0, addresses, &index);
    }
}

// Whether a slot's MAC entry for a filter of these parameters is a raw one.
BOOLEAN RawEntry(const NicCtx* Adapter, const NDIS_RECEIVE_FILTER_PARAMETERS* Params)
{
    // The form of an entry is not stored anywhere: it is worked out again from the chip generation
    // and the parameters the entry was made with. Those parameters must therefore still be
    // readable when the entry is freed. On a chip before G9 an inner-MAC filter uses a unicast
    // entry.
    return IsG9OrLater(Adapter) && InnerMac(Params);
}

// Gives back the slot's MAC lookup entry.
void ReleaseMacEntry(NicCtx* Adapter, ULONG Slot, BOOLEAN Inner)
{
    G7NIC_RX_FILTER* f = &Adapter->RxFilters[Slot];
    // Inner is passed in because SavedParams cannot answer here: G7Nic_FreeRxFilter has already
    // freed them, and in a refused set-up they still describe the previous filter, not the entry
    // being given back.
    FreeMacEntry(Adapter, Slot, f->DestIdx, f->Destination, IsG9OrLater(Adapter) && Inner);
    f->DestIdx = -1;
}

// Step 8 of taking a slot: the MAC lookup entry and the two filter ids. A slot taken a
// second time keeps the filter ids it holds (new ones would leak the old). FALSE on a
// failure, logged; what this call made is then given back by the caller.
BOOLEAN ProgramSlot(NicCtx* Adapter, ULONG Slot, const NDIS_RECEIVE_FILTER_PARAMETERS* Params, BOOLEAN* MadeEntry)
{
    // Expects Destination to hold the new filter's address already, and SavedParams to hold the
    // old filter's parameters still. On a failure the entry index may already be the new one; the
    // caller puts the old one back.
    G7NIC_RX_FILTER* f = &Adapter->RxFilters[Slot];
    CommonCtx* common = &Adapter->Common;
    const ULONG n = Number(Adapter);
    const ULONG filterId = Params->FilterId;
    *MadeEntry = FALSE;
    int rc;
    if (IsG9OrLater(Adapter) && InnerMac(Params)) {
        static const UCHAR kAllOnes[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        rc = G7Nic_VbdAllocRawMacFilt(common, common->LldPort.ViId, 0, 0, 0, 1, 0, f->Destination, (PVOID)kAllOnes);
        if (rc < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                     "[nic%u] FilterId: %d G7_ALLOC_RAW_MAC_FILT returned %d for DestIdx %d", n, (int)filterId, rc,
                     f->DestIdx);
            return FALSE;
        }
    } else {
        // The bus writes the SMT index of the second VI's entry only when there is one. A
        // raw entry the slot holds is no unicast entry to change: a new one is made.
        UCHAR smt = 0;
        // SavedParams still belong to the filter set up before this one, so this tells the form of
        // the entry now held, while Params tell the form wanted.
        const BOOLEAN heldRaw = RawEntry(Adapter, (const NDIS_RECEIVE_FILTER_PARAMETERS*)f->SavedParams);
        rc = G7Nic_VbdChangeMac(common, common->LldPort.ViId, heldRaw ? -1 : f->DestIdx, f->Destination, 0,
                                common->SecondViId != 0 ? &smt : NULL);
        if (rc < 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FilterId: %d G7_CHANGE_MAC returned %d for DestIdx %d",
                     n, (int)filterId, rc, f->DestIdx);
            return FALSE;
        }
    }
    *MadeEntry = f->DestIdx != rc;
    // The comparison above has to come before this line, which overwrites the old index. Holding 5
    // and getting 5 back means the entry was changed in place and nothing was made; holding -1 or
    // 5 and getting 9 means a new entry that a failure further down must give back.
    f->DestIdx = rc;

    if (f->Ftid < 0) {
        f->Ftid = G7Nic_AllocFtid(common->TidTables, FILTER_FAMILY_IPV4);
        if (f->Ftid < 0) {
            // Any negative result is stored as -1, the one value this code uses for "no id".
            f->Ftid = -1;
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] - Failed to allocate ftid", n);
            return FALSE;
        }
    }
    if (f->Ftid6 < 0) {
        f->Ftid6 = G7Nic_AllocFtid(common->TidTables, FILTER_FAMILY_IPV6);
        if (f->Ftid6 < 0) {
            f->Ftid6 = -1;
            // The IPv4 id goes back too, so the slot is not left with one id of the pair.
            ReleaseFtid(Adapter, &f->Ftid, FILTER_FAMILY_IPV4);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] - Failed to allocate ftid6", n);
            return FALSE;
        }
    }
    return TRUE;
}

}  // namespace

// Checks that the parameter record and its field array lie within the Length bytes of the request,
// and gives the number of bytes to copy. On success *Size is at most Length, because both the
// fixed record and the declared end were compared with it. On FALSE *Size is not written.
BOOLEAN G7Nic_RxFilterParamsSize(const NDIS_RECEIVE_FILTER_PARAMETERS* Params, ULONG Length, PULONG Size)
{
    if (Params == NULL || Length < NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1) return FALSE;
    const ULONG64 count = Params->FieldParametersArrayNumElements;
    const ULONG64 offset = Params->FieldParametersArrayOffset;
    // Computed in 64 bits, as the product of two 32-bit values could wrap and pass as small. An
    // offset of 48 with 2 elements of 56 bytes ends at 160, so a Length of 150 is refused.
    const ULONG64 declared = offset + count * Params->FieldParametersArrayElementSize;
    // The elements are read at the field record's size: a smaller declared size would
    // walk past the array.
    if (count != 0 && Params->FieldParametersArrayElementSize < kFieldStride) return FALSE;
    if (declared > Length) return FALSE;
    // The copy keeps at least the filter record itself.
    *Size = (ULONG)(declared < NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1
                        ? NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1
                        : declared);
    return TRUE;
}

// Decides from the field tests alone whether the adapter can do the filter; no slot is touched.
// Only equality tests on the destination address or the VLAN id pass. After that a VLAN test
// together with the untagged-or-zero flag is refused, a VLAN test alone needs VLAN filtering
// configured, the flag alone is accepted, and neither of them is accepted except on NDIS 6.20.
BOOLEAN _NicIsSupportedRxVMQFilter(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_PARAMETERS* Params,
                                   const UCHAR* Fields)
{
    const ULONG n = Number(Adapter);
    BOOLEAN untaggedOrZero = FALSE;
    BOOLEAN vlanTest = FALSE;
    for (ULONG i = 0; i < Params->FieldParametersArrayNumElements; i++) {
        const NDIS_RECEIVE_FILTER_FIELD_PARAMETERS field = ReadField(Fields, i);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
                 "[nic%u] FilterCriteria[%i]: FrameHeader: %i, ReceiveFilterTest: %i, MacHeaderField: %i", n, (int)i,
                 (int)field.FrameHeader, (int)field.ReceiveFilterTest, (int)field.HeaderField.MacHeaderField);
        if (field.FrameHeader != NdisFrameHeaderMac) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] Unknown filter FrameHeader type %x", n,
                     (ULONG)field.FrameHeader);
            return FALSE;
        }
        if (field.ReceiveFilterTest != NdisReceiveFilterTestEqual) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] ReceiveFilterTest 0x%x not supported", n,
                     (ULONG)field.ReceiveFilterTest);
            return FALSE;
        }
        if (field.HeaderField.MacHeaderField == NdisMacHeaderFieldDestinationAddress) {
            // Assigned, not accumulated: with several destination fields the last one decides.
            untaggedOrZero = (field.Flags & NDIS_RECEIVE_FILTER_FIELD_MAC_HEADER_VLAN_UNTAGGED_OR_ZERO) != 0;
        } else if (field.HeaderField.MacHeaderField == NdisMacHeaderFieldVlanId) {
            vlanTest = TRUE;
        } else {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] MacHeaderField 0x%x not supported", n,
                     (ULONG)field.HeaderField.MacHeaderField);
            return FALSE;
        }
    }
    // The two contradict each other: one asks for a given VLAN id, the other for packets with no
    // tag or id zero.
    if (vlanTest && untaggedOrZero) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                 "[nic%u] Invalid VMQ filter configuration. NDIS_RECEIVE_FILTER_FIELD_MAC_HEADER_VLAN_UNTAGGED_OR_ZERO "
                 "(%s), Vlan ID filter present (%s). Filter not accepted",
                 n, "TRUE", "TRUE");
        return FALSE;
    }
    if (vlanTest) {
        if (Adapter->Config.VlanFilterEnable == 0) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                     "[nic%u] Invalid VMQ filter configuration. *VMQVlanFiltering is not set, and Vlan ID filter was "
                     "specified",
                     n);
            return FALSE;
        }
        return TRUE;
    }
    if (untaggedOrZero) return TRUE;
    // NDIS 6.20 has no way to say "untagged only" other than the flag.
    if (Adapter->DriverContext->NdisVersion == G7NIC_NDIS_VERSION_620) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                 "[nic%u] Invalid VMQ filter configuration. NDIS_RECEIVE_FILTER_FIELD_MAC_HEADER_VLAN_UNTAGGED_OR_ZERO "
                 "(%s), Vlan ID filter present (%s). Filter not accepted",
                 n, "FALSE", "FALSE");
        return FALSE;
    }
    // Reached with neither a VLAN test nor the flag, so the filter matches on the address alone. A
    // request without any fields ends here as well.
    return TRUE;
}

// Takes the slot of a filter id and returns its index, or -1 with the slot's previous contents put
// back. Everything that can be refused without hardware is checked first, then the slot is filled
// from the fields, then ProgramSlot gets the hardware, and only at the end are the saved
// parameters replaced. With Program 0 the slot is filled but the hardware is left alone.
LONG G7Nic_AllocateRxFilter(NicCtx* Adapter, const NDIS_RECEIVE_FILTER_PARAMETERS* Params, ULONG Length,
                            ULONG Program)
{
    const ULONG n = Number(Adapter);
    ULONG size = 0;
    if (!G7Nic_RxFilterParamsSize(Params, Length, &size)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ,
                 "[nic%u] Filter parameters do not fit the request: %u bytes, array at %u of %u x %u", n, Length,
                 Params != NULL ? Params->FieldParametersArrayOffset : 0,
                 Params != NULL ? Params->FieldParametersArrayNumElements : 0,
                 Params != NULL ? Params->FieldParametersArrayElementSize : 0);
        return -1;
    }
    const UCHAR* fields = FieldsOf(Params);
    if (!_NicIsSupportedRxVMQFilter(Adapter, Params, fields)) return -1;

    // Allocated before the slot is touched, so running out of memory needs no undoing. From here
    // each failing path has to free the copy.
    PVOID copy = ExAllocatePoolWithTag(NonPagedPool, size, G7NIC_FILTER_PARAMS_TAG);
    if (copy == NULL) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u]  ExAllocatePoolZero failed", n);
        return -1;
    }
    RtlZeroMemory(copy, size);
    // Filter ids count from 1 and slots from 0. Id 1 gives slot 0; id 0 wraps to 0xFFFFFFFF and is
    // caught by the range check below, along with ids that are too large.
    const ULONG slot = Params->FilterId - 1;
    if (slot >= G7NIC_RX_FILTER_SLOTS) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] -  FilterIndex: %d is invalid", (int)n,
                 (int)slot);
        ExFreePoolWithTag(copy, G7NIC_FILTER_PARAMS_TAG);
        return -1;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ,
             "[nic%u] - NDIS Filter Parameters FieldParametersArrayOffset %d, FieldParametersArrayNumElements %d, "
             "FieldParametersArrayElementSize %d",
             n, (int)Params->FieldParametersArrayOffset, (int)Params->FieldParametersArrayNumElements,
             (int)Params->FieldParametersArrayElementSize);

    G7NIC_RX_FILTER* f = &Adapter->RxFilters[slot];
    // What a refused set-up puts back.
    G7NIC_RX_FILTER before = *f;
    // The interlocked call returns the new count, so 1 means the slot was unused and its old
    // contents are cleared. On a slot taken again they stay until a field in the loop below
    // overwrites them.
    if (InterlockedIncrement(&f->UsageCount) == 1) {
        RtlZeroMemory(f->Destination, sizeof(f->Destination));
        f->VlanId = 0;
        f->Started = 0;
    } else {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] -  FilterId: %u already set", (int)n,
                 Params->FilterId);
    }

    for (ULONG i = 0; i < Params->FieldParametersArrayNumElements; i++) {
        const NDIS_RECEIVE_FILTER_FIELD_PARAMETERS field = ReadField(fields, i);
        // _NicIsSupportedRxVMQFilter let through only two kinds of field, so whatever is not a
        // destination address is a VLAN id.
        if (field.HeaderField.MacHeaderField == NdisMacHeaderFieldDestinationAddress) {
            memcpy(f->Destination, field.FieldValue.FieldByteArrayValue, sizeof(f->Destination));
            const UCHAR* d = f->Destination;
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
                     "[nic%u] FilterId: %u Filter Destination: %02x-%02x-%02x-%02x-%02x-%02x", n, Params->FilterId,
                     d[0], d[1], d[2], d[3], d[4], d[5]);
        } else {
            f->VlanId = field.FieldValue.FieldShortValue;
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u VlanId: %i", n, Params->FilterId,
                     (int)f->VlanId);
        }
        // Untagged-or-zero is stored as VLAN id 0, the same value a slot without a VLAN test has.
        if ((field.Flags & NDIS_RECEIVE_FILTER_FIELD_MAC_HEADER_VLAN_UNTAGGED_OR_ZERO) != 0) {
            f->VlanId = 0;
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] FilterId: %u VlanUntaggedOrZero is TRUE", n,
                     Params->FilterId);
        }
    }

    if (Program != 0) {
        BOOLEAN madeEntry = FALSE;
        if (!ProgramSlot(Adapter, slot, Params, &madeEntry)) {
            // A refused filter leaves no trace: the use, and the MAC entry this call made,
            // go back, or the slot would stay taken and the entry lost for good.
            if (madeEntry) ReleaseMacEntry(Adapter, slot, InnerMac(Params));
            // The entry has to be released before these lines run: the release takes its index and
            // address from the slot, which until now name the new entry.
            f->DestIdx = before.DestIdx;
            memcpy(f->Destination, before.Destination, sizeof(f->Destination));
            f->VlanId = before.VlanId;
            f->Started = before.Started;
            // Decremented, not restored from the snapshot, so a count changed by someone else in
            // the meantime is not overwritten.
            InterlockedDecrement(&f->UsageCount);
            ExFreePoolWithTag(copy, G7NIC_FILTER_PARAMS_TAG);
            return -1;
        }
    }

    // A slot taken again whose old or new entry is a raw one has a new entry now: the
    // old one goes, or it would stay taken with nothing naming it.
    if (Program != 0 && before.DestIdx >= 0 &&
        (RawEntry(Adapter, (const NDIS_RECEIVE_FILTER_PARAMETERS*)before.SavedParams) || RawEntry(Adapter, Params)))
        FreeMacEntry(Adapter, slot, before.DestIdx, before.Destination,
                     RawEntry(Adapter, (const NDIS_RECEIVE_FILTER_PARAMETERS*)before.SavedParams));
    // Saved last, because the checks above read the old parameters through the snapshot's pointer,
    // which is the block freed next. The size bytes were checked to lie within the request.
    memcpy(copy, Params, size);
    // A slot taken again keeps only the newest parameters.
    if (f->SavedParams != NULL) ExFreePoolWithTag(f->SavedParams, G7NIC_FILTER_PARAMS_TAG);
    f->SavedParams = copy;
    return (LONG)slot;
}

// Ends a use of the slot and returns 0 in all cases, also for a slot out of range or not in use;
// those are only traced. With Program 0 the filter ids, the MAC entry and the VLAN id are left in
// the slot.
LONG G7Nic_FreeRxFilter(NicCtx* Adapter, ULONG Slot, ULONG Program)
{
    const ULONG n = Number(Adapter);
    if (Slot >= G7NIC_RX_FILTER_SLOTS) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] -  FilterIndex: %d is invalid", (int)n, (int)Slot);
        return 0;
    }
    G7NIC_RX_FILTER* f = &Adapter->RxFilters[Slot];
    // Exchanging 0 for 0 changes nothing; it is an atomic read of the count.
    const LONG uses = InterlockedCompareExchange(&f->UsageCount, 0, 0);
    if (uses <= 0) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] Filter(%u) usage count(%d) invalid", (int)n, Slot,
                 (int)uses);
        return 0;
    }
    // Has to be read before the parameters are freed. ReleaseMacEntry needs it further down to
    // free the entry in the form it was made.
    const BOOLEAN inner = InnerMac((const NDIS_RECEIVE_FILTER_PARAMETERS*)f->SavedParams);
    if (f->SavedParams != NULL) ExFreePoolWithTag(f->SavedParams, G7NIC_FILTER_PARAMS_TAG);
    f->SavedParams = NULL;
    InterlockedDecrement(&f->UsageCount);
    if (Program != 0) {
        ReleaseFtid(Adapter, &f->Ftid, FILTER_FAMILY_IPV4);
        ReleaseFtid(Adapter, &f->Ftid6, FILTER_FAMILY_IPV6);
        f->VlanId = 0;
        ReleaseMacEntry(Adapter, Slot, inner);
    }
    // Cleared only after ReleaseMacEntry, which passes this address when it frees a unicast entry.
    RtlZeroMemory(f->Destination, sizeof(f->Destination));
    f->Started = 0;
    return 0;
}

// Returns a copy of the slot's parameters that the caller owns and must free. NULL means the slot
// is out of range, has no saved parameters, or there was no memory for the copy.
PNDIS_RECEIVE_FILTER_PARAMETERS Get_FilterParams(NicCtx* Adapter, ULONG Slot)
{
    if (Slot >= G7NIC_RX_FILTER_SLOTS) return NULL;
    const auto* saved = (const NDIS_RECEIVE_FILTER_PARAMETERS*)Adapter->RxFilters[Slot].SavedParams;
    if (saved == NULL) return NULL;
    // The saved copy was sized by the same rule when it was taken.
    ULONG size = 0;
    const ULONG64 declared = (ULONG64)saved->FieldParametersArrayOffset +
                             (ULONG64)saved->FieldParametersArrayNumElements * saved->FieldParametersArrayElementSize;
    // The cast loses nothing: when the block was saved, the same sum was held to at most a 32-bit
    // Length.
    size = (ULONG)(declared < NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1
                       ? NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1
                       : declared);
    PVOID copy = ExAllocatePoolWithTag(NonPagedPool, size, G7NIC_FILTER_PARAMS_TAG);
    if (copy == NULL) return NULL;
    RtlZeroMemory(copy, size);
    memcpy(copy, saved, size);
    return (PNDIS_RECEIVE_FILTER_PARAMETERS)copy;
}

USHORT Get_FilterVlanId(NicCtx* Adapter, ULONG Slot)
{
    // 0 stands for a slot out of range as well as for a filter without a VLAN, so callers cannot
    // tell them apart.
    return Slot < G7NIC_RX_FILTER_SLOTS ? Adapter->RxFilters[Slot].VlanId : 0;
}

void NicFreePool(PVOID Block)
{
    // Tag 0 frees a pool block without naming the tag it was allocated with, so the helper is not
    // tied to one kind of block. NULL is skipped.
    if (Block != NULL) ExFreePoolWithTag(Block, 0);
}

// FALSE also for a slot out of range or one without saved parameters.
BOOLEAN G7Nic_RxFilterIsInnerMac(const NicCtx* Adapter, ULONG Slot)
{
    return Slot < G7NIC_RX_FILTER_SLOTS &&
           InnerMac((const NDIS_RECEIVE_FILTER_PARAMETERS*)Adapter->RxFilters[Slot].SavedParams);
}

// The granted ingress queues that the adapter's own queues leave over, up to 64. With 100 granted
// and 30 of its own, 70 are left and 64 are returned; with 40 granted, 10.
ULONG G7Nic_VirtualQueueLimit(NicCtx* Adapter)
{
    const NicQueueCounts& c = Adapter->QueueCounts;
    const ULONG own = (ULONG)c.RxEth + c.RxNvgre + c.RxRdma + c.FwEvt;
    const ULONG granted = Adapter->ChildRecord.IngressQueuesGranted;
    // Compared before subtracting: with 20 granted and 30 needed the unsigned difference would
    // wrap to a huge number and come out as 64 instead of 0.
    const ULONG limit = granted > own ? granted - own : 0;
    return limit < kMaxVirtualQueues ? limit : kMaxVirtualQueues;
}

// Builds two NDIS records: what the hardware can do, and what is switched on now. The second is
// derived from the first, so the order matters. The queue counts and the granted ingress queues
// must be in place before the call, since NumQueues is worked out from them.
NDIS_STATUS G7Nic_SetupRxFilterCapabilities(NicCtx* Adapter)
{
    // Both records are written over NicNdisBlock storage in the adapter; a larger record would run
    // into the fields behind it.
    static_assert(sizeof(NDIS_RECEIVE_FILTER_CAPABILITIES) <= sizeof(NicNdisBlock));
    const BOOLEAN revision2 = Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_630;
    const UCHAR revision = revision2 ? NDIS_RECEIVE_FILTER_CAPABILITIES_REVISION_2
                                     : NDIS_RECEIVE_FILTER_CAPABILITIES_REVISION_1;
    // Revision and size have to match: NDIS 6.30 and later gets the revision 2 record, older
    // versions the shorter revision 1.
    const USHORT size = revision2 ? NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_2
                                  : NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_1;

    auto* hw = (NDIS_RECEIVE_FILTER_CAPABILITIES*)&Adapter->HwReceiveFilterCapabilities;
    RtlZeroMemory(&Adapter->HwReceiveFilterCapabilities, sizeof(NicNdisBlock));
    hw->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    hw->Header.Revision = revision;
    hw->Header.Size = size;
    hw->Flags = 0;
    hw->EnabledFilterTypes = NDIS_RECEIVE_FILTER_VMQ_FILTERS_ENABLED;
    hw->EnabledQueueTypes = NDIS_RECEIVE_FILTER_VM_QUEUES_ENABLED;
    hw->NumQueues = G7Nic_VirtualQueueLimit(Adapter);
    hw->SupportedQueueProperties = revision2 ? 0x3B : 0x3;
    hw->SupportedFilterTests = NDIS_RECEIVE_FILTER_TEST_HEADER_FIELD_EQUAL_SUPPORTED;
    hw->SupportedHeaders = NDIS_RECEIVE_FILTER_MAC_HEADER_SUPPORTED;
    // The VLAN id field is announced only when VLAN filtering is configured;
    // _NicIsSupportedRxVMQFilter refuses such a test when the setting is 0.
    hw->SupportedMacHeaderFields =
        Adapter->Config.VlanFilterEnable == 1
            ? NDIS_RECEIVE_FILTER_MAC_HEADER_DEST_ADDR_SUPPORTED | NDIS_RECEIVE_FILTER_MAC_HEADER_VLAN_ID_SUPPORTED
            : NDIS_RECEIVE_FILTER_MAC_HEADER_DEST_ADDR_SUPPORTED;
    hw->MaxMacHeaderFilters = hw->NumQueues;
    hw->MaxQueueGroups = 0;
    hw->MaxQueuesPerQueueGroup = 0;
    // Only in the revision 1 record. Otherwise both sizes stay 0 from the clearing above.
    if (Adapter->Config.LookAheadSplitEnable == 1 && !revision2) {
        hw->MinLookaheadSplitSize = kLookaheadSplit;
        hw->MaxLookaheadSplitSize = kLookaheadSplit;
    }

    auto* current = (NDIS_RECEIVE_FILTER_CAPABILITIES*)&Adapter->CurrentReceiveFilterCapabilities;
    RtlZeroMemory(&Adapter->CurrentReceiveFilterCapabilities, sizeof(NicNdisBlock));
    if (Adapter->Config.VmqEnable == 1) {
        // Copies only the bytes of the revision in use; the rest of the block stays zero.
        memcpy(current, hw, size);
    } else {
        // With VMQ off the record still has a valid header, but every capability in it is zero.
        current->Header = hw->Header;
    }
    return NDIS_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Power.

// The filters of a slot lose their hardware: filter ids and the MAC entry, each given
// back in the form it was taken (a raw entry freed as a unicast one would stay taken).
// The slot's use, address, VLAN and parameters stay.
void G7Nic_DropRxFilterHardware(NicCtx* Adapter, ULONG Slot)
{
    // Slot is not range-checked, so the caller must pass a valid one. The saved parameters must
    // still be there, as they tell the form of the MAC entry.
    G7NIC_RX_FILTER* f = &Adapter->RxFilters[Slot];
    CommonCtx* common = &Adapter->Common;
    if (f->Ftid >= 0) G7Nic_FreeFtid(common->TidTables, f->Ftid, FILTER_FAMILY_IPV4);
    if (f->Ftid6 >= 0) G7Nic_FreeFtid(common->TidTables, f->Ftid6, FILTER_FAMILY_IPV6);
    // Marking the ids and the entry index as -1 makes a second call do nothing, and lets the
    // rebuild below use this function to clean up a half-finished slot.
    f->Ftid = f->Ftid6 = -1;
    if (f->DestIdx >= 0) {
        if (RawEntry(Adapter, (const NDIS_RECEIVE_FILTER_PARAMETERS*)f->SavedParams)) {
            (void)G7Nic_VbdFreeRawMacFilt(common, common->LldPort.ViId, (ULONG)f->DestIdx, 0);
        } else {
            const UCHAR* addresses[1] = {f->Destination};
            ULONG index = (ULONG)f->DestIdx;
            (void)G7Nic_VbdFreeMacFilt(common, common->LldPort.ViId, 1, 0, addresses, &index);
        }
    }
    f->DestIdx = -1;
}

// Rebuilds a slot's hardware after power-up, in the form it had. FALSE when it cannot
// (what it got is given back): the slot then drops out of its queue.
BOOLEAN G7Nic_RebuildRxFilterHardware(NicCtx* Adapter, ULONG Slot)
{
    // Meant for a slot that holds no filter ids: both are overwritten below without being
    // released, so G7Nic_DropRxFilterHardware has to come first. Address and saved parameters are
    // taken as that call left them.
    G7NIC_RX_FILTER* f = &Adapter->RxFilters[Slot];
    CommonCtx* common = &Adapter->Common;
    const ULONG n = Number(Adapter);
    int rc;
    if (RawEntry(Adapter, (const NDIS_RECEIVE_FILTER_PARAMETERS*)f->SavedParams)) {
        static const UCHAR kAllOnes[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        rc = G7Nic_VbdAllocRawMacFilt(common, common->LldPort.ViId, 0, 0, 0, 1, 0, f->Destination, (PVOID)kAllOnes);
    } else {
        UCHAR smt = 0;
        // After a drop DestIdx is -1, so there is no old entry to change.
        rc = G7Nic_VbdChangeMac(common, common->LldPort.ViId, f->DestIdx, f->Destination, 0,
                                common->SecondViId != 0 ? &smt : NULL);
    }
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] vmq power up G7_CHANGE_MAC returned %d for idx=%d", n, rc,
                 f->DestIdx);
        // Nothing has been taken yet at this point, so there is nothing to give back.
        return FALSE;
    }
    // Stored before the filter ids are requested, so that the clean-up on a failure below finds
    // the entry and frees it.
    f->DestIdx = rc;
    f->Ftid = G7Nic_AllocFtid(common->TidTables, FILTER_FAMILY_IPV4);
    if (f->Ftid < 0) {
        f->Ftid = -1;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] vmq power up failed to allocate ftid", n);
        // Ftid is already -1 here, so only the MAC entry goes back.
        G7Nic_DropRxFilterHardware(Adapter, Slot);
        return FALSE;
    }
    f->Ftid6 = G7Nic_AllocFtid(common->TidTables, FILTER_FAMILY_IPV6);
    if (f->Ftid6 < 0) {
        f->Ftid6 = -1;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] vmq power up failed to allocate ftid6", n);
        // Gives back the IPv4 id and the MAC entry; Ftid6 is -1 and is skipped.
        G7Nic_DropRxFilterHardware(Adapter, Slot);
        return FALSE;
    }
    return TRUE;
}
