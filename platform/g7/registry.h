// The registry of a simulated machine, for tests, g7sim and the platform's own
// parts (driver loading writes the service keys).
//
// Every machine boots with an empty registry holding only the standard keys:
//   \Registry\Machine\System\CurrentControlSet\{Services,Control}
//   \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
//   \Registry\Machine\Hardware\DeviceMap
//   \Registry\User\.Default
//
// Paths here are full key paths in UTF-8 ("\Registry\Machine\System\..."), where
// "HKLM\" may stand for "\Registry\Machine\" and "HKU\" for "\Registry\User\".
// Names compare without regard to case, as the registry compares them.
//
// The text form (RegistryDump writes it, RegistryLoad reads it):
//   ; a comment
//   [\Registry\Machine\System\CurrentControlSet\Services\qvg7ndis\Parameters]
//   "Name"=sz:"text, with \" and \\ escaped"
//   "Path"=expand_sz:"%SystemRoot%\\System32"
//   "List"=multi_sz:"one","two"
//   "Count"=dword:0x00000010
//   "Big"=qword:0x0000000100000000
//   "Blob"=hex:01,02,ff
//   "Other"=hex(8):00,01          (any type, as bytes)
//   "Empty"=none:
//   @=sz:"the key's default value"
//   security=hex:01,00,04,80,...  (the key's own descriptor, self-relative, DACL only)
// A [key] line creates the key and the keys above it; values belong to the last key, and
// so does a security line (RegistryDump writes one, after a "; D:(...)" comment showing
// it as SDDL, for each key that has a descriptor of its own).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "g7/security.h"
#include "nt/registry.h"

struct _DEVICE_OBJECT;

namespace g7 {

class Machine;

// UTF-8 <-> UTF-16, for names and string values. Invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

struct RegistryValue {
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;

    // The value read as its type; nullopt when it is of another type or malformed.
    std::optional<ULONG> Dword() const;
    std::optional<ULONG64> Qword() const;
    std::optional<std::string> String() const;  // REG_SZ and REG_EXPAND_SZ
    std::optional<std::vector<std::string>> MultiString() const;
};

// Creates the key and every missing key above it.
void RegistryCreateKey(Machine& machine, std::string_view path);
bool RegistryKeyExists(Machine& machine, std::string_view path);
// The key's own descriptor as SDDL ("" when it has none), and whether it lets a program
// running as `account` open the key for `desired` (as a user-mode open is checked).
// ZwOpenKey and ZwCreateKey make that check only when the caller forces it
// (OBJ_FORCE_ACCESS_CHECK), for the account of the process the thread acts for
// (LocalSystem outside any UserProcessScope), and refuse with STATUS_ACCESS_DENIED.
std::string RegistryKeySecurity(Machine& machine, std::string_view path);
bool RegistryKeyGrants(Machine& machine, std::string_view path, Account account, ACCESS_MASK desired);
// Deletes the key with everything under it (open handles to them see
// STATUS_KEY_DELETED); false when there is no such key.
bool RegistryDeleteTree(Machine& machine, std::string_view path);

// The value setters create the key path as needed. An empty name is the default value.
void RegistrySetValue(Machine& machine, std::string_view path, std::string_view name, ULONG type, const void* data,
                      size_t size);
void RegistrySetDword(Machine& machine, std::string_view path, std::string_view name, ULONG value);
void RegistrySetQword(Machine& machine, std::string_view path, std::string_view name, ULONG64 value);
// REG_SZ or REG_EXPAND_SZ, stored with its terminator.
void RegistrySetString(Machine& machine, std::string_view path, std::string_view name, std::string_view value,
                       ULONG type = REG_SZ);
void RegistrySetMultiString(Machine& machine, std::string_view path, std::string_view name,
                            const std::vector<std::string>& values);
void RegistrySetBinary(Machine& machine, std::string_view path, std::string_view name,
                       const std::vector<uint8_t>& data);
std::optional<RegistryValue> RegistryGetValue(Machine& machine, std::string_view path, std::string_view name);
bool RegistryDeleteValue(Machine& machine, std::string_view path, std::string_view name);

// The PnP manager's keys of a physical device object, which IoOpenDeviceRegistryKey
// opens: `key_type` PLUGPLAY_REGKEY_DEVICE or PLUGPLAY_REGKEY_DRIVER. Binding creates
// the key; an empty path unbinds. A device never bound has no keys (it is not a PDO
// PnP knows), and the call fails with STATUS_INVALID_DEVICE_REQUEST.
void RegistryBindDeviceKey(Machine& machine, ::_DEVICE_OBJECT* device, ULONG key_type, std::string_view path);
std::string RegistryDeviceKeyPath(Machine& machine, ::_DEVICE_OBJECT* device, ULONG key_type);

// The key and its subtree in the text form; empty when there is no such key.
std::string RegistryDump(Machine& machine, std::string_view path);
// Reads the text form into the machine's registry. Returns an empty string, or the
// first error as "line N: what".
std::string RegistryLoad(Machine& machine, std::string_view text);

}  // namespace g7
