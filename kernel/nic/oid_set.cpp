// OID set and method requests.
#include "nic/oid.h"

#include <ndis/oid_records.h>

#include "nic/adapter.h"
#include "nic/filter.h"
#include "nic/offload.h"
#include "nic/oid_ndk.h"
#include "nic/rss.h"
#include "nic/runtime.h"
#include "nic/send.h"
#include "nic/teardown.h"
#include "nic/trace_log.h"
#include "virt/dcb.h"
#include "virt/packet_direct.h"
#include "virt/pfvf_config.h"
#include "virt/sriov.h"
#include "virt/vmq.h"
#include "virt/vswitch.h"

namespace {

// Bytes the set rows ask for.
constexpr ULONG kInterruptModerationSize = sizeof(NicInterruptModerationParameters);
// For header-data split and encapsulation, one constant serves as the smallest buffer, the
// smallest size the record's header may claim and the BytesNeeded answer, so the checks cannot
// drift apart.
constexpr ULONG kHdSplitSize = NDIS_SIZEOF_HD_SPLIT_PARAMETERS_REVISION_1;
constexpr ULONG kEncapsulationSize = NDIS_SIZEOF_OFFLOAD_ENCAPSULATION_REVISION_1;
// For the two RSS rows the record size is only the lower bound of BytesNeeded; _RssBytesNeeded
// raises it when the table or key ends further out.
constexpr ULONG kRssParametersSize = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_3;
constexpr ULONG kRssV2ParametersSize = NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1;
// Multiplied by the entry count in _SetIndirectionEntries to find where the entry table ends.
constexpr ULONG kRssEntrySize = sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY);
// An Ethernet address takes 6 bytes. This is the length of a full list, reported as BytesNeeded
// when a request names more addresses than fit.
constexpr ULONG kMulticastListSize = G7NIC_MAX_MULTICAST * 6;

// The offload-parameters record grew with each revision; these are the smallest header
// sizes accepted for revisions 1 to 5.
constexpr USHORT kOffloadParametersSize[] = {20, 22, 26, 32, 34};

// Encapsulation the adapter always handles, whatever a protocol asks for: 802.3, 802.3
// with priority and VLAN, and priority and VLAN in the out-of-band data.
constexpr ULONG kForcedEncapsulation = NDIS_ENCAPSULATION_IEEE_802_3 | NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q |
                                       NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q_IN_OOB;
// The three flags are 2, 4 and 8, so together they make 14. The assertion stops the build if the
// set changes unnoticed.
static_assert(kForcedEncapsulation == 14);

// Version as its digits, in the same form as DriverContext->NdisVersion; _SetQueueParameters uses
// it to choose the record revision it expects.
constexpr ULONG kNdisVersion630 = 0x630;

// Type and revision must match exactly, while the size may be larger than the minimum. Size is
// only what the record claims about itself, so callers compare the real buffer length first.
bool _HeaderIs(const NDIS_OBJECT_HEADER* Header, UCHAR Type, UCHAR Revision, USHORT MinimumSize)
{
    return Header->Type == Type && Header->Revision == Revision && Header->Size >= MinimumSize;
}

// The VPort a set request names: only a revision-2 request that says its VPort id is
// valid names one; -1 stands for the adapter itself.
ULONG _RequestVPortId(const NDIS_OID_REQUEST* Request)
{
    // Revision and size are tested before the flag because VPortId belongs to the revision-2
    // layout; in a shorter request the field would lie past the end of what was sent.
    if (Request->Header.Revision >= NDIS_OID_REQUEST_REVISION_2 &&
        Request->Header.Size >= NDIS_SIZEOF_OID_REQUEST_REVISION_2 &&
        (Request->Flags & NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID) != 0)
        return Request->VPortId;
    // As an unsigned value this is 0xFFFFFFFF, far above the highest VPort id of 63, so the NDK
    // state report treats it as the adapter without a special case.
    return (ULONG)-1;
}

// Tells NDIS the task offload now in force, in answer to the request that changed it.
void _IndicateCurrentOffloadConfig(NicCtx* Adapter, const NDIS_OID_REQUEST* Request)
{
    static_assert(sizeof(Adapter->CurrentOffloadConfig) == 216);
    // The configuration goes out exactly as it stands in the adapter, so both callers come here
    // only after the offload change has succeeded.
    G7Nic_IndicateStatus(Adapter, NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG, &Adapter->CurrentOffloadConfig,
                         sizeof(Adapter->CurrentOffloadConfig), Request->RequestId);
}

// ---------------------------------------------------------------------------
// Set rows.

// The packet filter also decides whether received frames go up (2) or not (4).
NDIS_STATUS _SetPacketFilter(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    // The whole buffer is counted as read, although only its first 4 bytes are used below.
    set.BytesRead = set.InformationBufferLength;
    if (set.InformationBufferLength < sizeof(ULONG)) {
        set.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    ULONG filter = *static_cast<const ULONG*>(set.InformationBuffer);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_GEN_CURRENT_PACKET_FILTER %#x\n",
             G7Nic_AdapterNumber(Adapter), filter);
    // _SetMulticastList takes the same lock, so a change of packet filter and a rebuild of the
    // multicast list cannot interleave.
    G7Nic_LockRxFilters(Adapter);
    NDIS_STATUS status = G7Nic_NicSetFilter(Adapter, filter);
    G7Nic_UnlockRxFilters(Adapter);
    // While NDIS holds the miniport paused no frame may be indicated: the filter then
    // leaves the state for the restart to set. A shutdown that overtook the request
    // stays final; the exchange keeps one that arrives meanwhile.
    const LONG wanted = filter != 0 ? G7NIC_MP_STATE_RUNNING : G7NIC_MP_STATE_PAUSED;
    // A compare-exchange of 0 with 0 never changes the value, which makes it an atomic read of
    // NdisRunning. A filter of 0 asks for the paused state and any other value for the running
    // state.
    if (InterlockedCompareExchange(&Adapter->NdisRunning, 0, 0) != 0) (void)G7Nic_MoveMiniportState(Adapter, wanted);
    return status;
}

// Keeps the protocol's lookahead in the adapter context; nothing is sent to the hardware from
// here.
NDIS_STATUS _SetLookahead(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    set.BytesRead = sizeof(ULONG);
    if (set.InformationBufferLength < sizeof(ULONG)) {
        set.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    Adapter->CurrentLookAhead = *static_cast<const ULONG*>(set.InformationBuffer);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_GEN_CURRENT_LOOKAHEAD %u\n",
             G7Nic_AdapterNumber(Adapter), Adapter->CurrentLookAhead);
    return NDIS_STATUS_SUCCESS;
}

// What a too-short RSS request needs: its record, and the table and key where it says
// they lie (NDIS asks again with BytesNeeded, so it must exceed what it gave).
ULONG _RssBytesNeeded(const NDIS_OID_REQUEST::_REQUEST_DATA::_SET& Set, ULONG RecordSize, bool Classic)
{
    // The sums are done in 64 bits because an offset and a size that each fit their field could
    // wrap in 32 bits and yield a length that is too small.
    ULONG64 needed = RecordSize;
    // The offsets may be read only when the buffer covers the fields that hold them, and the
    // revision-1 layouts already include those fields. With a shorter or null buffer the answer is
    // RecordSize alone.
    const ULONG fieldsEnd = Classic ? NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_1
                                    : NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1;
    if (Set.InformationBuffer != NULL && Set.InformationBufferLength >= fieldsEnd) {
        if (Classic) {
            const auto* p = static_cast<const NDIS_RECEIVE_SCALE_PARAMETERS*>(Set.InformationBuffer);
            const ULONG64 tableEnd = (ULONG64)p->IndirectionTableOffset + p->IndirectionTableSize;
            const ULONG64 keyEnd = (ULONG64)p->HashSecretKeyOffset + p->HashSecretKeySize;
            // The largest end wins and nothing is added up, since table and key may lie in either
            // order. A table of 512 bytes at offset 64 ends at 576 and a 40-byte key at 576 ends
            // at 616, so 616 is asked for if the record itself is smaller.
            if (tableEnd > needed) needed = tableEnd;
            if (keyEnd > needed) needed = keyEnd;
        } else {
            // The V2 record carries no indirection table, so only the key can reach past the
            // record. The table entries arrive separately through
            // OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES.
            const auto* p = static_cast<const NDIS_RECEIVE_SCALE_PARAMETERS_V2*>(Set.InformationBuffer);
            const ULONG64 keyEnd = (ULONG64)p->HashSecretKeyOffset + p->HashSecretKeySize;
            if (keyEnd > needed) needed = keyEnd;
        }
    }
    // BytesNeeded has 32 bits, so a larger sum is capped; a plain cast would drop the high bits
    // and report a small number.
    return needed > MAXULONG ? MAXULONG : (ULONG)needed;
}

// Checking and applying both happen in _ReqSetRssParams; this row only turns its result into the
// byte counts NDIS expects. VPortId is -1 when the request is for the adapter.
NDIS_STATUS _SetRssParameters(NicCtx* Adapter, NDIS_OID_REQUEST* Request, ULONG VPortId)
{
    auto& set = Request->DATA.SET_INFORMATION;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_GEN_RECEIVE_SCALE_PARAMETERS\n",
             G7Nic_AdapterNumber(Adapter));
    // Starts at 0 so that BytesRead is defined even if the call refuses the request before it sets
    // a count.
    ULONG read = 0;
    NDIS_STATUS status =
        _ReqSetRssParams(Adapter, VPortId, static_cast<PNDIS_RECEIVE_SCALE_PARAMETERS>(set.InformationBuffer),
                         set.InformationBufferLength, &read);
    set.BytesRead = read;
    // With any other status BytesNeeded keeps the 0 that G7Nic_OidSetInfo stored.
    if (status == NDIS_STATUS_BUFFER_TOO_SHORT) set.BytesNeeded = _RssBytesNeeded(set, kRssParametersSize, true);
    return status;
}

// Unlike the classic row this one works in two steps: _ReqVerifyRssParamsv2 checks the record and
// works out the hash function, then G7Nic_NicSetRssv2 applies it. Nothing is applied unless the
// check succeeded.
NDIS_STATUS _SetRssParametersV2(NicCtx* Adapter, NDIS_OID_REQUEST* Request, ULONG VPortId)
{
    auto& set = Request->DATA.SET_INFORMATION;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_GEN_RECEIVE_SCALE_PARAMETERS_V2\n",
             G7Nic_AdapterNumber(Adapter));
    if (set.InformationBuffer == NULL || set.InformationBufferLength == 0) return NDIS_STATUS_INVALID_PARAMETER;
    set.BytesRead = kRssV2ParametersSize;
    auto* parameters = static_cast<PNDIS_RECEIVE_SCALE_PARAMETERS_V2>(set.InformationBuffer);
    // Starts as -1 so that the test for 0 below can match only when the verifier itself stored 0.
    ULONG hashFunction = (ULONG)-1;
    NDIS_STATUS status =
        _ReqVerifyRssParamsv2(Adapter, VPortId, parameters, set.InformationBufferLength, &hashFunction);
    if (status == NDIS_STATUS_BUFFER_TOO_SHORT) set.BytesNeeded = _RssBytesNeeded(set, kRssV2ParametersSize, false);
    if (status != NDIS_STATUS_SUCCESS) return status;
    // A request without a hash function cannot spread anything: it turns RSS off.
    if (hashFunction == 0) parameters->Flags &= ~(ULONG)NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS;
    // The parameters pointer refers to the request's own buffer, so an enable flag cleared above
    // is cleared there too, and this call sees RSS as switched off.
    return G7Nic_NicSetRssv2(Adapter, VPortId, parameters);
}

NDIS_STATUS _SetInterruptModeration(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_GEN_INTERRUPT_MODERATION\n",
             G7Nic_AdapterNumber(Adapter));
    // On a short buffer this count still names the full record; only a bad header lowers it to the
    // header's size.
    set.BytesRead = kInterruptModerationSize;
    if (set.InformationBufferLength < kInterruptModerationSize) {
        set.BytesNeeded = kInterruptModerationSize;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    NicInterruptModerationParameters parameters;
    // Checks and the later store both work on this local copy, so what is kept is exactly what was
    // checked.
    RtlCopyMemory(&parameters, set.InformationBuffer, sizeof(parameters));
    if (!_HeaderIs(&parameters.Header, NDIS_OBJECT_TYPE_DEFAULT, 1, kInterruptModerationSize)) {
        // Only the header was examined before the refusal, so only its bytes are reported as read.
        set.BytesRead = sizeof(NDIS_OBJECT_HEADER);
        return NDIS_STATUS_INVALID_DATA;
    }
    // The NDIS enumeration also has values for an unknown state and for no support; those describe
    // an adapter and cannot be requested, so only enabled and disabled pass.
    if (parameters.InterruptModeration != NdisInterruptModerationEnabled &&
        parameters.InterruptModeration != NdisInterruptModerationDisabled)
        return NDIS_STATUS_INVALID_DATA;
    // Kept for the query only: the queues' holdoff does not change at run time.
    Adapter->InterruptModeration = parameters;
    return NDIS_STATUS_SUCCESS;
}

// Stores the VLAN id in the adapter's configuration. Any length other than 4 bytes is refused
// before the buffer is read, and BytesNeeded stays 0 in that case.
NDIS_STATUS _SetVlanId(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    set.BytesRead = sizeof(ULONG);
    if (set.InformationBufferLength != sizeof(ULONG)) return NDIS_STATUS_INVALID_LENGTH;
    Adapter->Config.VlanID = *static_cast<const ULONG*>(set.InformationBuffer);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_GEN_VLAN_ID %u\n",
             G7Nic_AdapterNumber(Adapter), Adapter->Config.VlanID);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS _SetHdSplit(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_GEN_HD_SPLIT_PARAMETERS\n",
             G7Nic_AdapterNumber(Adapter));
    // The length check comes first because the header copy below reads from the buffer.
    if (set.InformationBufferLength < kHdSplitSize) {
        set.BytesNeeded = kHdSplitSize;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    NDIS_OBJECT_HEADER header;
    RtlCopyMemory(&header, set.InformationBuffer, sizeof(header));
    // The record is validated although its contents have no effect, so a malformed request still
    // gets an error.
    if (!_HeaderIs(&header, NDIS_OBJECT_TYPE_DEFAULT, 1, kHdSplitSize)) {
        set.BytesRead = sizeof(NDIS_OBJECT_HEADER);
        return NDIS_STATUS_INVALID_DATA;
    }
    // Header-data split is never offered; the request is accepted and changes nothing.
    return NDIS_STATUS_SUCCESS;
}

// Replaces the whole list: under the filter lock the old entries are taken down, then the new
// addresses are stored and set up. There is no adding or removing of single addresses.
NDIS_STATUS _SetMulticastList(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    const ULONG length = set.InformationBufferLength;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_802_3_MULTICAST_LIST %u bytes\n",
             G7Nic_AdapterNumber(Adapter), length);
    // The buffer must hold whole 6-byte addresses: 18 bytes give 3 addresses, 20 bytes are
    // refused. A length of 0 passes and gives a count of 0, which empties the list.
    if (length % 6 != 0) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG count = length / 6;
    // The list has G7NIC_MAX_MULTICAST slots; a longer one is refused before the
    // adapter's current list is taken down, so the stored list and the VI stay as they
    // are.
    if (count > G7NIC_MAX_MULTICAST) {
        // Names the longest list that can be accepted, not the length of the one that was sent.
        set.BytesNeeded = kMulticastListSize;
        return NDIS_STATUS_MULTICAST_FULL;
    }
    set.BytesRead = length;
    // Held from taking down the old list until the new one is set up, so no other holder of this
    // lock sees a count that does not match the stored addresses.
    G7Nic_LockRxFilters(Adapter);
    // The old list goes first, while MulticastCount and MulticastList still describe it.
    NDIS_STATUS status = G7Nic_NicFreeMulticastList(Adapter);
    Adapter->MulticastCount = count;
    if (count != 0) {
        RtlCopyMemory(Adapter->MulticastList, set.InformationBuffer, length);
        // This call receives only the adapter, so the count and the addresses must already be
        // stored there. With an empty list it is skipped and the result of the teardown is
        // returned.
        status = G7Nic_NicAllocMulticastList(Adapter);
    }
    G7Nic_UnlockRxFilters(Adapter);
    return status;
}

NDIS_STATUS _SetEncapsulation(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_OFFLOAD_ENCAPSULATION\n",
             G7Nic_AdapterNumber(Adapter));
    set.BytesRead = kEncapsulationSize;
    if (set.InformationBufferLength < kEncapsulationSize) {
        set.BytesNeeded = kEncapsulationSize;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    NDIS_OFFLOAD_ENCAPSULATION encapsulation;
    // The fixed-size copy relies on the length check above. From here on the request's buffer is
    // not touched, so the forced types are written to the copy only.
    RtlCopyMemory(&encapsulation, set.InformationBuffer, kEncapsulationSize);
    if (!_HeaderIs(&encapsulation.Header, NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION, NDIS_OFFLOAD_ENCAPSULATION_REVISION_1,
                   kEncapsulationSize))
        return NDIS_STATUS_INVALID_DATA;
    // Whatever types the protocol asked for are replaced with 14 for both IP versions; the request
    // serves as a trigger to apply the setting and report the configuration.
    encapsulation.IPv4.EncapsulationType = kForcedEncapsulation;
    encapsulation.IPv6.EncapsulationType = kForcedEncapsulation;
    // Stored before the call because the call is given a pointer to this stored record.
    Adapter->CurrentEncapOffload = encapsulation;
    NDIS_STATUS status = (NDIS_STATUS)G7Nic_NicSetPacketEncapsulation(Adapter, &Adapter->CurrentEncapOffload);
    // A failed change is not announced, since NDIS would take the indication as the configuration
    // in force.
    if (NT_SUCCESS(status)) _IndicateCurrentOffloadConfig(Adapter, Request);
    return status;
}

// Accepts revisions 1 to 5 of a record that grew over time. It checks the header, then the buffer
// length for that revision, and applies a padded copy.
NDIS_STATUS _SetOffloadParameters(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_TCP_OFFLOAD_PARAMETERS\n",
             G7Nic_AdapterNumber(Adapter));
    // The header itself must be there before it can tell the size.
    if (set.InformationBufferLength < sizeof(NDIS_OBJECT_HEADER)) {
        // Without a header the revision is unknown, so the smallest record, 20 bytes, is asked
        // for. A caller with a later revision gets its own size from the second length check.
        set.BytesNeeded = kOffloadParametersSize[0];
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    NDIS_OBJECT_HEADER header;
    RtlCopyMemory(&header, set.InformationBuffer, sizeof(header));
    // The revision must be bounded before it is used as an index: revisions 1 to 5 map to entries
    // 0 to 4, and both 0 and 6 are refused before the table is read. A revision-3 header must then
    // claim at least 26 bytes.
    if (header.Type != NDIS_OBJECT_TYPE_DEFAULT || header.Revision < 1 ||
        header.Revision > RTL_NUMBER_OF(kOffloadParametersSize) ||
        header.Size < kOffloadParametersSize[header.Revision - 1])
        return NDIS_STATUS_INVALID_DATA;
    // This is the minimum for the revision, not the size the header claims. A revision-4 header in
    // a 24-byte buffer gets BytesNeeded 32, even if the header says more.
    const ULONG size = kOffloadParametersSize[header.Revision - 1];
    if (set.InformationBufferLength < size) {
        set.BytesNeeded = size;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // The record's later fields are read by the header's size, which may promise more
    // than the buffer holds: work on a zero-padded copy of what is there.
    NDIS_OFFLOAD_PARAMETERS parameters;
    // In this record 0 means no change, so fields the caller did not send leave their settings
    // alone.
    RtlZeroMemory(&parameters, sizeof(parameters));
    // The copy is limited by both lengths: a short buffer leaves the zeros in place, and a longer
    // record from a later NDIS is cut at the structure known here.
    RtlCopyMemory(&parameters, set.InformationBuffer,
                  set.InformationBufferLength < sizeof(parameters) ? set.InformationBufferLength : sizeof(parameters));
    NDIS_STATUS status = (NDIS_STATUS)G7Nic_NicSetOffloadParameters(Adapter, &parameters);
    if (!NT_SUCCESS(status)) return status;
    // Set only on success; after a failure BytesRead is still the 0 stored by G7Nic_OidSetInfo.
    set.BytesRead = size;
    _IndicateCurrentOffloadConfig(Adapter, Request);
    return status;
}

// Hands the request to the NDK code, which reports the new state from a work item after this row
// has returned. The VPort id selects a VPort from 0 to 63, or the adapter when it is -1.
NDIS_STATUS _SetNdkState(NicCtx* Adapter, NDIS_OID_REQUEST* Request, ULONG VPortId)
{
    auto& set = Request->DATA.SET_INFORMATION;
    set.BytesRead = sizeof(UCHAR);
    if (set.InformationBufferLength != sizeof(UCHAR)) return NDIS_STATUS_INVALID_LENGTH;
    // The state is a single byte, and any value other than 0 counts as enable.
    UCHAR enable = *static_cast<const UCHAR*>(set.InformationBuffer);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_NDK_SET_STATE for VPortId:%d to %d\n",
             G7Nic_AdapterNumber(Adapter), (int)VPortId, (int)enable);
    // Success means the report was queued, or that an enable was ignored because NetworkDirect is
    // off. A later failure of the report is only traced by _HandleNdkAdapterState and cannot reach
    // this request.
    return (NDIS_STATUS)G7Nic_QueueNdkAdapterStateChange(Adapter, enable, VPortId);
}

// OID_PNP_SET_POWER: the transition itself.
NDIS_STATUS _SetPower(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    set.BytesRead = sizeof(ULONG);
    // The state is one u32 and nothing else. A longer buffer is refused too, as invalid:
    // NDIS takes "too short" with a BytesNeeded it already gave as a broken answer.
    if (set.InformationBufferLength != sizeof(ULONG)) {
        set.BytesNeeded = sizeof(ULONG);
        return set.InformationBufferLength < sizeof(ULONG) ? NDIS_STATUS_BUFFER_TOO_SHORT : NDIS_STATUS_INVALID_LENGTH;
    }
    ULONG state = *static_cast<const ULONG*>(set.InformationBuffer);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Set OID_PNP_SET_POWER %u\n",
             G7Nic_AdapterNumber(Adapter), state);
    // Power-up starts with the adapter and then brings back the VM queues and the switch that run
    // on it; the D3 branch goes the other way round.
    if (state == NdisDeviceStateD0) {
        // If the adapter does not come up, the VM queues and the switch are not started, since
        // they would have no working adapter beneath them.
        if (!NT_SUCCESS(G7Nic_PowerUp(Adapter))) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%u] Nic Power up failed\n", G7Nic_AdapterNumber(Adapter));
            return NDIS_STATUS_NOT_ACCEPTED;
        }
        G7Nic_VmqPowerUp(Adapter);
        G7Nic_VSwitchPowerUp(Adapter);
        return NDIS_STATUS_SUCCESS;
    }
    if (state == NdisDeviceStateD3) {
        // Only a running adapter powers down (G7Nic_PowerDown refuses any other): a
        // second D3, or one after a fatal error, leaves the VM queues as they are, and
        // the miniport state, which a fatal error left refusing requests.
        if (InterlockedCompareExchange(&Adapter->DeviceState, 0, 0) != G7NIC_DEV_STATE_FULLINIT) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_OID, "[nic%u] D3 for an adapter that is not running\n",
                     G7Nic_AdapterNumber(Adapter));
            return NDIS_STATUS_SUCCESS;
        }
        // The queues and the switch are shut down while the adapter is still running; after
        // G7Nic_PowerDown it can no longer serve them.
        G7Nic_VmqPowerDown(Adapter);
        G7Nic_VSwitchPowerDown(Adapter);
        G7Nic_PowerDown(Adapter);
        // The outcome is judged by the device state the power-down left behind. Only when that is
        // G7NIC_DEV_STATE_NONE does the miniport state become D3; otherwise it stays as it is.
        if (InterlockedCompareExchange(&Adapter->DeviceState, 0, 0) == G7NIC_DEV_STATE_NONE)
            InterlockedExchange(&Adapter->MiniportState, G7NIC_MP_STATE_D3);
        return NDIS_STATUS_SUCCESS;
    }
    // Only D0 and D3 are handled, so the intermediate states D1 and D2 end here.
    return NDIS_STATUS_NOT_SUPPORTED;
}

// Moves a VMQ's DPCs to the processor its new affinity names.
NDIS_STATUS _SetQueueParameters(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_RECEIVE_FILTER_QUEUE_PARAMETERS\n", n);
    set.BytesRead = set.InformationBufferLength;
    // Registered as NDIS 6.30 (0x630) or later, the adapter expects the revision-3 record;
    // registered as 6.20 (0x620), it expects revision 2.
    const ULONG required = Adapter->DriverContext->NdisVersion >= kNdisVersion630
                               ? NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3
                               : NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_2;
    if (set.InformationBufferLength < required) {
        set.BytesNeeded = required;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    const auto* parameters = static_cast<const NDIS_RECEIVE_QUEUE_PARAMETERS*>(set.InformationBuffer);
    // A change of affinity is the only one acted on. Requests that change other queue parameters
    // are accepted without effect.
    if ((parameters->Flags & NDIS_RECEIVE_QUEUE_PARAMETERS_PROCESSOR_AFFINITY_CHANGED) == 0)
        return NDIS_STATUS_SUCCESS;
    G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(Adapter, parameters->QueueId);
    // A queue id with no context has no DPCs to move, so the request succeeds without doing
    // anything.
    if (vmq == NULL) return NDIS_STATUS_SUCCESS;

    NicRespQue* queue = &vmq->RxQueue;
    queue->DesiredAffinity = parameters->ProcessorAffinity;
    const KAFFINITY mask = queue->DesiredAffinity.Mask;
    if (mask == 0) {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "zero affinity mask received\n");
        return NDIS_STATUS_FAILURE;
    }
    // Finds the lowest set bit, which is the processor used even when the mask names several: mask
    // 0xC has bits 2 and 3 set and gives processor 2. The zero check above is what guarantees that
    // the loop ends.
    UCHAR number = 0;
    while ((mask & ((KAFFINITY)1 << number)) == 0) number++;
    // The number just found counts within the affinity's group, so group and number must be set
    // together to name one processor.
    queue->TargetProcessor.Group = queue->DesiredAffinity.Group;
    queue->TargetProcessor.Number = number;
    // The kernel expects the reserved byte of a PROCESSOR_NUMBER to be zero.
    queue->TargetProcessor.Reserved = 0;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] QueId=%u AffinityMask=%#x ProcGroup=%u ProcNum=%u\n", n,
             parameters->QueueId, (ULONG)mask, (ULONG)queue->TargetProcessor.Group, (ULONG)number);

    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // The DPCs are retargeted only while the queue is allocated or ready. In any other state the
    // new target is just stored in the queue and the request succeeds.
    const LONG state = InterlockedCompareExchange(&vmq->QueueState, 0, 0);
    if (state == G7NIC_VMQ_STATE_ALLOCATED || state == G7NIC_VMQ_STATE_READY) {
        NTSTATUS retarget = pKeSetTargetProcessorDpcEx(&queue->Interrupt.Dpc, &queue->TargetProcessor);
        if (!NT_SUCCESS(retarget)) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_VMQ, "[nic%u] KeSetTargetProcessorDpcEx failed with error %#x\n",
                     n, (ULONG)retarget);
            status = (NDIS_STATUS)retarget;
        }
        (void)pKeSetTargetProcessorDpcEx(&queue->FreeList[0].RefillDpc, &queue->TargetProcessor);
    }
    // The status reflects the interrupt DPC alone. The refill DPC of the first free list is moved
    // as well, even if the first call failed, and its result is not reported.
    return status;
}

// The VMQ, NIC switch, SR-IOV and PacketDirect set rows: their handlers set the counts.
NDIS_STATUS _SetVirtualization(NicCtx* Adapter, NDIS_OID_REQUEST* Request, bool* Handled)
{
    auto& set = Request->DATA.SET_INFORMATION;
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    *Handled = true;
    // Handled tells a row that ran and itself returned not supported apart from an OID that has no
    // row here; the status alone could not.
    switch (set.Oid) {
    case OID_RECEIVE_FILTER_FREE_QUEUE:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_RECEIVE_FILTER_FREE_QUEUE\n", n);
        return G7Nic_NICFreeRxVMQ(Adapter, Request);
    case OID_RECEIVE_FILTER_CLEAR_FILTER:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_RECEIVE_FILTER_CLEAR_FILTERS\n", n);
        // IsVSwitch records which model is active: _CreateSwitch sets it and a successful
        // _AllocateQueue clears it. Set-filter requests in G7Nic_OidRequest branch on the same
        // flag, so a filter is cleared by the code that set it as long as the model does not
        // change.
        return Adapter->IsVSwitch ? G7Nic_ClearVPortFilter(Adapter, Request)
                                  : G7Nic_NICVMQClearFilter(Adapter, Request);
    case OID_RECEIVE_FILTER_MOVE_FILTER:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_RECEIVE_FILTER_MOVE_FILTER\n", n);
        return G7Nic_MoveVPortFilter(Adapter, Request);
    case OID_NIC_SWITCH_PARAMETERS:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_NIC_SWITCH_PARAMETERS\n", n);
        return G7Nic_SetVSwitchParams(Adapter, Request);
    case OID_NIC_SWITCH_DELETE_SWITCH:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_NIC_SWITCH_DELETE_SWITCH\n", n);
        // The send-queue selector goes back to the plain one before the switch is deleted, so
        // lookups that start after this point no longer go through the VPort selectors.
        Adapter->GetTxQue = G7Nic_GetTxQue;
        return G7Nic_DeleteVSwitch(Adapter, Request);
    case OID_NIC_SWITCH_VPORT_PARAMETERS:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_NIC_SWITCH_VPORT_PARAMETERS\n", n);
        return G7Nic_SetVPortParams(Adapter, Request);
    case OID_NIC_SWITCH_DELETE_VPORT:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_NIC_SWITCH_DELETE_VPORT\n", n);
        return G7Nic_DeleteVPort(Adapter, Request);
    case OID_NIC_SWITCH_FREE_VF:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_NIC_SWITCH_FREE_VF\n", n);
        return G7Nic_FreeVF(Adapter, Request);
    case OID_SRIOV_WRITE_VF_CONFIG_SPACE:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_SRIOV_WRITE_VF_CONFIG_SPACE\n", n);
        return G7Nic_VFWriteConfigSpace(Adapter, Request);
    case OID_SRIOV_RESET_VF:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_SRIOV_RESET_VF\n", n);
        return G7Nic_VFReset(Adapter, Request);
    case OID_SRIOV_SET_VF_POWER_STATE:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_SRIOV_SET_VF_POWER_STATE\n", n);
        return G7Nic_VFSetPowerState(Adapter, Request);
    case OID_SRIOV_OVERLYING_ADAPTER_INFO:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_SRIOV_OVERLYING_ADAPTER_INFO\n", n);
        return G7NIC_VFAdapterIndex(Adapter, Request);
    case OID_SRIOV_WRITE_VF_CONFIG_BLOCK: {
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Set OID_SRIOV_WRITE_VF_CONFIG_BLOCK\n", n);
        NDIS_STATUS status = PfVf_Pf_WriteConfigBlock(Adapter, Request);
        // Written after the call, so it replaces any count the handler stored, whatever the
        // status.
        set.BytesRead = set.InformationBufferLength;
        return status;
    }
    case OID_PD_CLOSE_PROVIDER:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "[nic%u] Set OID_PD_CLOSE_PROVIDER\n", n);
        return G7Nic_PDCloseProvider(Adapter, Request);
    default:
        *Handled = false;
        return NDIS_STATUS_NOT_SUPPORTED;
    }
}

// ---------------------------------------------------------------------------
// Method rows.

NDIS_STATUS _AllocateQueue(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    NDIS_STATUS status = G7Nic_AllocateVmq(Adapter, Request);
    // From here on filter requests go to the VMQ handlers instead of the VPort ones. A failed
    // allocation leaves the current model unchanged.
    if (status == NDIS_STATUS_SUCCESS) Adapter->IsVSwitch = FALSE;
    if (Adapter->GetTxQue != G7Nic_GetTxQueVmq) Adapter->GetTxQue = G7Nic_GetTxQueVmq;
    return status;
}

// Puts the adapter into switch mode: filter requests then go to the VPort handlers and sends
// choose their queue by VPort.
NDIS_STATUS _CreateSwitch(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    // Set before the switch is created, so code that reads the flag during creation already sees
    // switch mode; a failure takes it back.
    Adapter->IsVSwitch = TRUE;
    NDIS_STATUS status = G7Nic_CreateVSwitch(Adapter, Request);
    if (status != NDIS_STATUS_SUCCESS) {
        Adapter->IsVSwitch = FALSE;
        return status;
    }
    // Changed only once the switch exists, so a failed creation leaves the choice of send queue as
    // it was. RssOnHostVPorts decides between the selector that uses RSS on VPorts and the one
    // that does not.
    Adapter->GetTxQue = Adapter->Config.RssOnHostVPorts != 0 ? G7Nic_GetTxQueVPortRss : G7Nic_GetTxQueVPort;
    return status;
}

// Checks the list of indirection-table entries and then applies it. Most of the code works out the
// right answer for a short buffer, because NDIS repeats the request according to BytesNeeded.
NDIS_STATUS _SetIndirectionEntries(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& method = Request->DATA.METHOD_INFORMATION;
    if (method.InformationBuffer == NULL || method.InputBufferLength == 0) return NDIS_STATUS_INVALID_PARAMETER;
    method.BytesRead = method.InputBufferLength;
    auto* entries = static_cast<PNDIS_RSS_SET_INDIRECTION_ENTRIES>(method.InformationBuffer);
    NDIS_STATUS status = _ReqVerifyIteParamsv2(Adapter, entries, method.InputBufferLength);
    if (status == NDIS_STATUS_BUFFER_TOO_SHORT) {
        // NDIS asks again with BytesNeeded: the head, and the entries where it says they lie.
        ULONG64 needed = NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1;
        // The offset and the count may be read only when the input covers the whole head;
        // otherwise the head's size is the answer.
        if (method.InputBufferLength >= NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1) {
            // Computed in 64 bits because the product of count and entry size can exceed 32 bits.
            // With 4 entries at offset 32 the end is 32 + 4 x kRssEntrySize.
            const ULONG64 end =
                (ULONG64)entries->RssEntryTableOffset + (ULONG64)entries->NumberOfRssEntries * kRssEntrySize;
            if (end > needed) needed = end;
        }
        // Stored before the status may change below, so it is set for both the too-short and the
        // invalid-length result.
        method.BytesNeeded = needed > MAXULONG ? MAXULONG : (ULONG)needed;
        // A buffer that already holds that much was sent with too short an input: the
        // same request again would be refused the same way, so it is not a short buffer.
        if (needed <= method.OutputBufferLength) status = NDIS_STATUS_INVALID_LENGTH;
    }
    if (status != NDIS_STATUS_SUCCESS) return status;
    return G7Nic_NicUpdateRssEntries(Adapter, entries);
}

// NDIS is told what the DCB code found: parameters the firmware refused, in part or
// whole, are not reported as taken.
NDIS_STATUS _SetQosParameters(NicCtx* Adapter, NDIS_OID_REQUEST* Request)
{
    auto& method = Request->DATA.METHOD_INFORMATION;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DCBX, "[nic%u] Set OID_QOS_PARAMETERS\n",
             G7Nic_AdapterNumber(Adapter));
    // Goes in as the length of the input; the DCB code gets a pointer to it and can change it, and
    // the value it holds afterwards becomes BytesRead.
    ULONG length = method.InputBufferLength;
    const NDIS_STATUS status = G7NIC_SetDCBQosParameters(
        Adapter, static_cast<struct _NDIS_QOS_PARAMETERS*>(method.InformationBuffer), &length, 0);
    method.BytesRead = length;
    return status;
}

}  // namespace

// Picks the handler by OID: first the general rows, then the virtualization rows through
// _SetVirtualization. Handlers fill in the byte counts themselves and return the final status.
NDIS_STATUS G7Nic_OidSetInfo(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& set = Request->DATA.SET_INFORMATION;
    // Both counts are cleared first because many handlers set them only on some of their paths,
    // and values left over from the caller would otherwise reach NDIS.
    set.BytesRead = 0;
    set.BytesNeeded = 0;
    // Only the two RSS rows and the NDK state row use this id; the virtualization handlers receive
    // the request itself.
    const ULONG vportId = _RequestVPortId(Request);
    switch (set.Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER: return _SetPacketFilter(Adapter, Request);
    case OID_GEN_CURRENT_LOOKAHEAD: return _SetLookahead(Adapter, Request);
    case OID_GEN_RECEIVE_SCALE_PARAMETERS: return _SetRssParameters(Adapter, Request, vportId);
    case OID_GEN_RECEIVE_SCALE_PARAMETERS_V2: return _SetRssParametersV2(Adapter, Request, vportId);
    case OID_GEN_INTERRUPT_MODERATION: return _SetInterruptModeration(Adapter, Request);
    case OID_GEN_VLAN_ID: return _SetVlanId(Adapter, Request);
    case OID_GEN_HD_SPLIT_PARAMETERS: return _SetHdSplit(Adapter, Request);
    case OID_802_3_MULTICAST_LIST: return _SetMulticastList(Adapter, Request);
    case OID_OFFLOAD_ENCAPSULATION: return _SetEncapsulation(Adapter, Request);
    case OID_TCP_OFFLOAD_PARAMETERS: return _SetOffloadParameters(Adapter, Request);
    case OID_NDK_SET_STATE: return _SetNdkState(Adapter, Request, vportId);
    case OID_PNP_SET_POWER: return _SetPower(Adapter, Request);
    case OID_RECEIVE_FILTER_QUEUE_PARAMETERS: return _SetQueueParameters(Adapter, Request);
    default: break;
    }
    bool handled = false;
    NDIS_STATUS status = _SetVirtualization(Adapter, Request, &handled);
    // A handled request returns here whatever its status, so the trace below is written only for
    // OIDs that neither switch knows.
    if (handled) return status;
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] unsupported OID %#x\n", G7Nic_AdapterNumber(Adapter),
             set.Oid);
    return NDIS_STATUS_NOT_SUPPORTED;
}

// Picks the handler for requests that carry input and output in one buffer. Rows that create or
// allocate something are here, while their counterparts that free or delete it are in
// _SetVirtualization.
NDIS_STATUS G7Nic_OidRequest(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& method = Request->DATA.METHOD_INFORMATION;
    // Cleared before the dispatch so that rows which write no output, and unsupported OIDs, report
    // 0 for both.
    method.BytesWritten = 0;
    method.BytesNeeded = 0;
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    switch (method.Oid) {
    case OID_RECEIVE_FILTER_ALLOCATE_QUEUE:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Method OID_RECEIVE_FILTER_ALLOCATE_QUEUE\n", n);
        return _AllocateQueue(Adapter, Request);
    case OID_RECEIVE_FILTER_SET_FILTER:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Method OID_RECEIVE_FILTER_SET_FILTER\n", n);
        // Uses the same flag as the clear-filter row, so filters are set on VPorts in switch mode
        // and on VM queues otherwise.
        return Adapter->IsVSwitch ? G7Nic_SetVPortFilter(Adapter, Request)
                                  : G7Nic_NICSetRxVMQFilter(Adapter, Request);
    case OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ,
                 "[nic%u] Method OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE\n", n);
        return G7Nic_NICVMQAllocationComplete(Adapter, Request);
    case OID_NIC_SWITCH_CREATE_SWITCH:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Method OID_NIC_SWITCH_CREATE_SWITCH\n", n);
        return _CreateSwitch(Adapter, Request);
    case OID_NIC_SWITCH_CREATE_VPORT:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Method OID_NIC_SWITCH_CREATE_VPORT\n", n);
        return G7Nic_CreateVPort(Adapter, Request);
    case OID_NIC_SWITCH_ALLOCATE_VF:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Method OID_NIC_SWITCH_ALLOCATE_VF\n", n);
        return G7Nic_AllocateVF(Adapter, Request);
    case OID_SRIOV_READ_VF_CONFIG_SPACE:
        // The VF reads from here to the BAR resources row are traced at verbose level, unlike the
        // rows that change something.
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] Method OID_SRIOV_READ_VF_CONFIG_SPACE\n", n);
        return G7Nic_VFReadConfigSpace(Adapter, Request);
    case OID_SRIOV_READ_VF_CONFIG_BLOCK:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] Method OID_SRIOV_READ_VF_CONFIG_BLOCK\n", n);
        return PfVf_Pf_OidReadConfigBlock(Adapter, Request);
    case OID_SRIOV_VF_VENDOR_DEVICE_ID:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] Method OID_SRIOV_VF_VENDOR_DEVICE_ID\n", n);
        return G7Nic_VFVendorDeviceId(Adapter, Request);
    case OID_SRIOV_BAR_RESOURCES:
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] Method OID_SRIOV_BAR_RESOURCES\n", n);
        return G7Nic_VFBarResources(Adapter, Request);
    case OID_SRIOV_VF_INVALIDATE_CONFIG_BLOCK:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Method OID_SRIOV_VF_INVALIDATE_CONFIG_BLOCK\n",
                 n);
        // The blocks are read again once the adapter is up; before that there is
        // nothing to refresh.
        if (InterlockedCompareExchange(&Adapter->DeviceState, 0, 0) != G7NIC_DEV_STATE_FULLINIT)
            return NDIS_STATUS_SUCCESS;
        return PfVf_Vf_ConfigBlockInvalidated(Adapter, Request);
    case OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Method OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES\n",
                 n);
        return _SetIndirectionEntries(Adapter, Request);
    case OID_PD_OPEN_PROVIDER:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_PD, "[nic%u] Method OID_PD_OPEN_PROVIDER\n", n);
        return G7Nic_PDOpenProvider(Adapter, Request);
    // This row has no trace here because _SetQosParameters writes its own.
    case OID_QOS_PARAMETERS: return _SetQosParameters(Adapter, Request);
    default: return NDIS_STATUS_NOT_SUPPORTED;
    }
}
