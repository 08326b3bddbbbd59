// The requests NDIS sends to build a NIC switch and its VPorts and to spread a VPort's
// receives by RSS, as the virtualization tests send them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <ndis.h>
#include <ndis/rss.h>
#include <ndis/switch_records.h>

namespace virttest {

// Writes V at byte At, growing the buffer when it is short.
template <typename T>
void PutField(std::vector<uint8_t>& b, size_t at, T v)
{
    if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
    std::memcpy(b.data() + at, &v, sizeof(T));
}

// Size zero bytes that begin with an NDIS object header of the default type.
inline std::vector<uint8_t> NdisHeader(size_t size, UCHAR revision = 1)
{
    std::vector<uint8_t> b(size, 0);
    b[0] = NDIS_OBJECT_TYPE_DEFAULT;
    b[1] = revision;
    PutField<USHORT>(b, 2, static_cast<USHORT>(size));
    return b;
}

// OID_NIC_SWITCH_CREATE_SWITCH's input (revision 2): the switch id, four virtual
// functions and the default VPort's queue pairs, each written only when Size holds it.
inline std::vector<uint8_t> CreateSwitchRequest(ULONG switchId = 0, ULONG defaultPairs = 1, size_t size = 552)
{
    std::vector<uint8_t> b = NdisHeader(size, 2);
    if (size >= 16) PutField<ULONG>(b, 12, switchId);
    if (size >= 536) PutField<ULONG>(b, 532, 4);
    if (size >= 552) PutField<ULONG>(b, 548, defaultPairs);
    return b;
}

// A VPort parameters record (revision 1) naming VPort Id, everything else zero.
inline NDIS_NIC_SWITCH_VPORT_PARAMETERS VPortParams(ULONG id)
{
    NDIS_NIC_SWITCH_VPORT_PARAMETERS p = {};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1};
    p.VPortId = id;
    return p;
}

// The first Size bytes of the record, as an OID's input.
inline std::vector<uint8_t> VPortRequest(const NDIS_NIC_SWITCH_VPORT_PARAMETERS& p,
                                         size_t size = NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1)
{
    std::vector<uint8_t> b(size);
    std::memcpy(b.data(), &p, size);
    return b;
}

// OID_NIC_SWITCH_CREATE_VPORT's input: VPort Id on function Function (0xFFFF for the
// host) with Pairs queue pairs on the processors of Affinity.
inline std::vector<uint8_t> CreateVPortRequest(ULONG id, ULONG function, ULONG pairs, ULONG64 affinity)
{
    NDIS_NIC_SWITCH_VPORT_PARAMETERS p = VPortParams(id);
    p.AttachedFunctionId = function;
    p.NumQueuePairs = pairs;
    p.ProcessorAffinity.Mask = affinity;
    return VPortRequest(p);
}

// OID_NIC_SWITCH_VPORT_PARAMETERS's input that activates VPort Id: the state flag and
// the activated state.
inline std::vector<uint8_t> ActivateVPortRequest(ULONG id)
{
    NDIS_NIC_SWITCH_VPORT_PARAMETERS p = VPortParams(id);
    p.Flags = 0x80000;
    p.VPortState = NdisNicSwitchVPortStateActivated;
    return VPortRequest(p);
}

// OID_NIC_SWITCH_DELETE_VPORT's input.
inline std::vector<uint8_t> DeleteVPortRequest(ULONG id)
{
    std::vector<uint8_t> b = NdisHeader(12);
    PutField<ULONG>(b, 8, id);
    return b;
}

// RSS parameters (V2) that turn RSS on with Toeplitz hashing of HashTypes over a table of
// Entries entries, the rest zero.
inline NDIS_RECEIVE_SCALE_PARAMETERS_V2 RssParamsV2(ULONG hashTypes, USHORT entries = 4)
{
    NDIS_RECEIVE_SCALE_PARAMETERS_V2 p = {};
    p.Header = {NDIS_OBJECT_TYPE_RSS_PARAMETERS_V2, NDIS_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1,
                NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1};
    p.Flags = NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS | NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED |
              NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED;
    p.HashInformation = NDIS_HASH_FUNCTION_TOEPLITZ | hashTypes;
    p.NumberOfIndirectionTableEntries = entries;
    return p;
}

// The same with a 40-byte secret key right after the parameters (its bytes the caller's).
struct KeyedRssParamsV2 {
    NDIS_RECEIVE_SCALE_PARAMETERS_V2 p;
    UCHAR key[40];
};
inline KeyedRssParamsV2 KeyedRssParams(ULONG hashTypes)
{
    KeyedRssParamsV2 r = {};
    r.p = RssParamsV2(hashTypes);
    r.p.Flags |= NDIS_RECEIVE_SCALE_PARAM_HASH_KEY_CHANGED;
    r.p.HashSecretKeySize = sizeof(r.key);
    r.p.HashSecretKeyOffset = offsetof(KeyedRssParamsV2, key);
    return r;
}

// OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES's input: N entries for VPort, each moving
// one indirection-table index to one processor, their status pending.
template <size_t N>
struct RssEntriesRequest {
    NDIS_RSS_SET_INDIRECTION_ENTRIES header;
    NDIS_RSS_SET_INDIRECTION_ENTRY entries[N];
};
struct RssEntryMove {
    USHORT index;
    UCHAR processor;
};
template <size_t N>
RssEntriesRequest<N> RssEntries(ULONG vport, const std::array<RssEntryMove, N>& moves)
{
    RssEntriesRequest<N> r = {};
    r.header.Header = {NDIS_OBJECT_TYPE_RSS_SET_INDIRECTION_ENTRIES, NDIS_RSS_SET_INDIRECTION_ENTRIES_REVISION_1,
                       NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1};
    r.header.RssEntryTableOffset = offsetof(RssEntriesRequest<N>, entries);
    r.header.NumberOfRssEntries = N;
    for (size_t i = 0; i < N; i++) {
        NDIS_RSS_SET_INDIRECTION_ENTRY& e = r.entries[i];
        e.VPortId = vport;
        e.IndirectionTableIndex = moves[i].index;
        e.TargetProcessorNumber.Number = moves[i].processor;
        e.EntryStatus = NDIS_STATUS_PENDING;
    }
    return r;
}

}  // namespace virttest
