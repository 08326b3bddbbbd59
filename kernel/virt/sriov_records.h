// The layouts the SR-IOV OID handlers read from NDIS's requests (byte offsets in the
// information buffer) and write back.
#pragma once

#include <ndis.h>
#include <ndis/switch_records.h>

#include "g7_sriov_formats.h"

// The adapters' maker, as PCI knows it: a virtual function reports this vendor id.
inline constexpr USHORT G7NIC_PCI_VENDOR_ID = 0x1425;

// NDIS_SRIOV_CAPABILITIES bits.
inline constexpr ULONG G7NIC_SRIOV_SUPPORTED = 0x1;
inline constexpr ULONG G7NIC_SRIOV_PF_MINIPORT = 0x2;
inline constexpr ULONG G7NIC_SRIOV_VF_MINIPORT = 0x4;

// NIC-switch capabilities: revision 2 (through MaxNumMacAddresses and the five words
// after it) and revision 3 (the whole record).
inline constexpr USHORT G7NIC_SWITCH_CAPS_SIZE_REV2 = 116;
inline constexpr USHORT G7NIC_SWITCH_CAPS_SIZE_REV3 = 132;
static_assert(sizeof(NDIS_NIC_SWITCH_CAPABILITIES) == G7NIC_SWITCH_CAPS_SIZE_REV3);

// NDIS_NIC_SWITCH_VF_PARAMETERS: the permanent MAC, the VF id the miniport writes and
// the requestor id.
inline constexpr ULONG G7NIC_VF_PARAMS_SIZE = 1632;
inline constexpr ULONG G7NIC_VF_PARAMS_PERM_MAC = 1562;
inline constexpr ULONG G7NIC_VF_PARAMS_VF_ID = 1626;
inline constexpr ULONG G7NIC_VF_PARAMS_REQUESTOR_ID = 1628;
static_assert(sizeof(NDIS_NIC_SWITCH_VF_PARAMETERS) == G7NIC_VF_PARAMS_SIZE);
static_assert(offsetof(NDIS_NIC_SWITCH_VF_PARAMETERS, PermanentMacAddress) == G7NIC_VF_PARAMS_PERM_MAC);
static_assert(offsetof(NDIS_NIC_SWITCH_VF_PARAMETERS, VFId) == G7NIC_VF_PARAMS_VF_ID);
static_assert(offsetof(NDIS_NIC_SWITCH_VF_PARAMETERS, RequestorId) == G7NIC_VF_PARAMS_REQUESTOR_ID);

// NDIS_NIC_SWITCH_FREE_VF_PARAMETERS: header, flags, VF id.
inline constexpr ULONG G7NIC_FREE_VF_PARAMS_SIZE = 10;
// NDIS_NIC_SWITCH_PARAMETERS as the switch record keeps it, and the least a create or
// parameters request must hold (through the number of VFs and the word after it);
// the default VPort's queue pairs are the word at 548.
inline constexpr ULONG G7NIC_SWITCH_PARAMS_COPY = 552;
inline constexpr ULONG G7NIC_SWITCH_PARAMS_MIN = 548;
inline constexpr ULONG G7NIC_SWITCH_PARAMS_DEFAULT_QPAIRS = 548;
// NDIS_NIC_SWITCH_DELETE_SWITCH_PARAMETERS: header, flags, switch id.
inline constexpr ULONG G7NIC_DELETE_SWITCH_PARAMS_SIZE = 12;

// A CM_PARTIAL_RESOURCE_DESCRIPTOR for memory: type, share disposition and flags in the
// first word, the 64-bit start, the 32-bit length.
inline constexpr ULONG G7NIC_PARTIAL_RESOURCE_SIZE = 16;
inline constexpr ULONG G7NIC_PARTIAL_RESOURCE_MEMORY = 0x103;
// The answer of OID_SRIOV_PROBED_BARS: its header, offset word and six BAR values.
inline constexpr ULONG G7NIC_PROBED_BARS_SIZE = 32;

inline constexpr ULONG G7NIC_VF_MAC_ACL_SIZE = G7_FW_VF_MAC_ACL_SIZE;
inline void G7Nic_BuildVfMacAcl(PUCHAR Cmd, ULONG Pf, ULONG VfId, ULONG PortIndex, const UCHAR* Mac)
{
    G7BuildVfMacAcl(Cmd, Pf, VfId, PortIndex, Mac);
}

struct NicCtx;
struct _G7NIC_VF_CTX;
// Frees a VF record and the filter parked in it.
void G7Nic_FreeVfRecord(NicCtx* Adapter, struct _G7NIC_VF_CTX* Vf);
