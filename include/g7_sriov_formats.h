// The firmware commands of SR-IOV and the NIC switch, shared by the driver and the
// simulated adapter: the MAC access list of a virtual function (opcode 0x18) and a VI's
// source-MAC table entry (opcode 0x15). Big-endian words, as every firmware command.
#pragma once

#include <string.h>

#include "g7_formats.h"

// The MAC access list: which destination MACs a virtual function's port slots accept.
inline constexpr ULONG G7_FW_VF_MAC_ACL_OPCODE = 0x18;
inline constexpr ULONG G7_FW_VF_MAC_ACL_SIZE = 48;
inline constexpr ULONG G7_FW_VF_MAC_ACL_SLOTS = 4;
inline constexpr ULONG G7_FW_VF_MAC_ACL_SLOT0 = 18;  // then 8 bytes apart
inline constexpr ULONG G7_FW_VF_MAC_ACL_SLOT_STRIDE = 8;

// Builds the list for virtual function VfId of physical function Pf with Mac in the
// port's slot (the others zero).
inline void G7BuildVfMacAcl(PUCHAR Cmd, ULONG Pf, ULONG VfId, ULONG PortIndex, const UCHAR* Mac)
{
    memset(Cmd, 0, G7_FW_VF_MAC_ACL_SIZE);
    G7PutBe32(Cmd, 0x18A00000u | ((Pf & 0xFF) << 8) | ((VfId + 1) & 0xFF));
    G7PutBe32(Cmd + 4, G7_FW_VF_MAC_ACL_SIZE / 16);
    Cmd[8] = (UCHAR)G7_FW_VF_MAC_ACL_SLOTS;
    if (PortIndex < G7_FW_VF_MAC_ACL_SLOTS)
        memcpy(Cmd + G7_FW_VF_MAC_ACL_SLOT0 + PortIndex * G7_FW_VF_MAC_ACL_SLOT_STRIDE, Mac, 6);
}
// The function fields of a list: its physical function and virtual function id.
inline ULONG G7VfMacAclPf(const UCHAR* Cmd) { return (G7GetBe32(Cmd) >> 8) & 0xFF; }
inline ULONG G7VfMacAclVfPlusOne(const UCHAR* Cmd) { return G7GetBe32(Cmd) & 0xFF; }

// The source-MAC table entry of a VI: the MAC a VPort's RDMA traffic leaves with.
inline constexpr ULONG G7_FW_SMT_OPCODE = 0x15;
inline constexpr ULONG G7_FW_SMT_SIZE = 64;
inline void G7BuildSmtEntry(PUCHAR Cmd, USHORT ViId, const UCHAR* Mac)
{
    memset(Cmd, 0, G7_FW_SMT_SIZE);
    G7PutBe32(Cmd, 0x15A00000u | ViId);
    G7PutBe32(Cmd + 4, 1);
    Cmd[8] = 0x88;
    memcpy(Cmd + 10, Mac, 6);
}
// The source-MAC index a reply reports, when the firmware reports one: bits 12-19.
inline ULONG G7SmtReplyIndex(const UCHAR* Reply) { return (G7GetBe32(Reply) >> 12) & 0xFF; }
