// Security descriptors as drivers give them (SDDL strings, as IoCreateDeviceSecure and
// NdisRegisterDeviceEx take them) and the access check the I/O manager makes against
// them when a caller opens a device.
//
// Understood: the DACL part "D:[flags](ace)(ace)..." with allow (A) and deny (D) ACEs,
// rights as the generic and file codes (GA, GR, GW, GX, FA, FR, FW, FX) or a hex mask,
// and accounts as the well-known aliases (SY, BA, BU, WD, AU, IU, NS, LS) or "S-1-..."
// strings. Owner ("O:") and group ("G:") parts are skipped; a SACL ("S:") is refused.
#pragma once

#include <string_view>

#include "nt/types.h"

namespace g7 {

// Who a tool runs as: its token's groups follow from it.
enum class Account {
    LocalSystem,    // SY, and a member of BA
    Administrator,  // an elevated administrator: BA, BU
    User,           // BU
};
const char* AccountName(Account account);

// Whether the string is a security descriptor the check understands.
bool SddlValid(std::u16string_view sddl);
// Whether the descriptor grants `account` every right of `desired` (GENERIC_* and file
// access bits). An empty descriptor (none given) grants everything.
bool SddlGrants(std::u16string_view sddl, Account account, ULONG desired);

}  // namespace g7
