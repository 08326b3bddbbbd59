// The requests NDIS sends to build a NIC switch and its VPorts, as the virtualization
// tests send them: the bytes of each OID's input.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include <ndis.h>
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

}  // namespace virttest
