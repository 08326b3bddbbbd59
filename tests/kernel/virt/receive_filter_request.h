// The request NDIS sends to set a VM-queue receive filter on a VPort that passes frames
// for one destination MAC address, as the virtualization tests send it.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ndis/receive_filter.h"

namespace virttest {

// OID_RECEIVE_FILTER_SET_FILTER's input: the filter record (revision 2), then its one
// field test (destination MAC equal), 56 bytes, right after the record.
inline std::vector<uint8_t> MacFilterRequest(ULONG vport, ULONG filterId, const UCHAR* mac)
{
    constexpr size_t kField = 56;
    std::vector<uint8_t> b(sizeof(NDIS_RECEIVE_FILTER_PARAMETERS) + kField, 0);
    auto* p = reinterpret_cast<NDIS_RECEIVE_FILTER_PARAMETERS*>(b.data());
    p->Header = {NDIS_OBJECT_TYPE_DEFAULT, 2, static_cast<USHORT>(sizeof(NDIS_RECEIVE_FILTER_PARAMETERS))};
    p->FilterType = NdisReceiveFilterTypeVMQueue;
    p->FilterId = filterId;
    p->FieldParametersArrayOffset = sizeof(NDIS_RECEIVE_FILTER_PARAMETERS);
    p->FieldParametersArrayNumElements = 1;
    p->FieldParametersArrayElementSize = kField;
    p->VPortId = vport;
    NDIS_RECEIVE_FILTER_FIELD_PARAMETERS f = {};
    f.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, kField};
    f.FrameHeader = NdisFrameHeaderMac;
    f.ReceiveFilterTest = NdisReceiveFilterTestEqual;
    f.HeaderField.MacHeaderField = NdisMacHeaderFieldDestinationAddress;
    std::memcpy(f.FieldValue.FieldByteArrayValue, mac, 6);
    std::memcpy(b.data() + sizeof(NDIS_RECEIVE_FILTER_PARAMETERS), &f, kField);
    return b;
}

// The same with a second test: the VLAN id.
inline std::vector<uint8_t> MacVlanFilterRequest(ULONG vport, ULONG filterId, const UCHAR* mac, USHORT vlan)
{
    constexpr size_t kField = 56;
    std::vector<uint8_t> b = MacFilterRequest(vport, filterId, mac);
    b.resize(b.size() + kField, 0);
    auto* p = reinterpret_cast<NDIS_RECEIVE_FILTER_PARAMETERS*>(b.data());
    p->FieldParametersArrayNumElements = 2;
    NDIS_RECEIVE_FILTER_FIELD_PARAMETERS f = {};
    f.Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, kField};
    f.FrameHeader = NdisFrameHeaderMac;
    f.ReceiveFilterTest = NdisReceiveFilterTestEqual;
    f.HeaderField.MacHeaderField = NdisMacHeaderFieldVlanId;
    f.FieldValue.FieldShortValue = vlan;
    std::memcpy(b.data() + sizeof(NDIS_RECEIVE_FILTER_PARAMETERS) + kField, &f, kField);
    return b;
}

}  // namespace virttest
