// Registry work: the service's start type, the driver-key helpers and the persistent
// targets.
//
// A persistent entry keeps the LoginToTarget input whole, at the size it was received,
// and every reader takes its lengths from that stored block and checks them against the
// stored size: an input with several portals or key text then reads back the same
// Username and Password it was given.
//
// The entries hold CHAP secrets ("Ckey", the password inside "LoginTargetsIn"): each
// entry key carries a descriptor that lets only the operating system open it. The
// backup copies the driver key under the offload driver's service key with every key's
// descriptor, so the copied secrets keep that protection.
#include "driver/registry.h"

#include <ntstrsafe.h>

#include "driver/logical_units.h"
#include "driver/login.h"
#include "driver/trace.h"
#include "driver/work_items.h"
#include "driver/wmi_blocks.h"
#include "driver/wmi_methods.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"

namespace {

// Subkeys are opened and created with this one mask, so the same handle can set values, create and
// delete subkeys, and read or replace the security descriptor.
constexpr ACCESS_MASK kKeyAllAccess = 0xF003F;
// The driver key itself is opened for reading: its subkeys are opened or created relative
// to it with all access, and its own values are set through a kernel handle.
constexpr ACCESS_MASK kKeyRead = 0x20000;
// Counts the terminator too, so the longest path that _Widen accepts has 599 characters.
constexpr ULONG kKeyPathChars = 600;
// Relative to the driver key. Each subkey below it is one entry, named after its target, with a
// "#NN" suffix when the input's flag bit 2 is set.
constexpr char kPersistentTargets[] = "PersistentTargets";
// Byte offsets into the LoginToTarget input. The two names are counted UTF-16 fields; the flags
// are a 32-bit word.
constexpr ULONG kLoginOffsetTargetName = 1580;
constexpr ULONG kLoginOffsetInitiatorName = 620;
constexpr ULONG kLoginOffsetFlags = 28;

// The string's Buffer points into the text array of the same object, so a WidePath must not be
// copied: the copy's string would still point into the original.
struct WidePath {
    WCHAR text[kKeyPathChars];
    UNICODE_STRING string;
};

// Turns narrow text into a counted string for the Zw calls. "Ckey" gives Length 8 and
// MaximumLength 10, both in bytes. On false the string is not set and must not be used.
bool _Widen(const char* text, WidePath* path)
{
    ULONG i = 0;
    for (; text[i] != '\0'; i++) {
        if (i + 1 >= kKeyPathChars) return false;
        // The cast to UCHAR keeps a byte above 0x7F from being sign-extended into a different
        // character.
        path->text[i] = static_cast<UCHAR>(text[i]);
    }
    path->text[i] = 0;
    path->string.Buffer = path->text;
    path->string.Length = static_cast<USHORT>(i * sizeof(WCHAR));
    path->string.MaximumLength = static_cast<USHORT>((i + 1) * sizeof(WCHAR));
    return true;
}

// Opened anew for each operation; the caller closes the handle. Like the other registry calls here
// it needs PASSIVE_LEVEL.
NTSTATUS _OpenDriverKey(iSCSIHBAExtension* e, HANDLE* key)
{
    return IoOpenDeviceRegistryKey(e->PDO, PLUGPLAY_REGKEY_DRIVER, kKeyRead, key);
}

// Creates the key at `path` under `root` one level at a time: creating a key does not
// create the keys above it, and a driver key may lack "Ndi\params" (an adapter installed
// without advanced properties) when the boot configuration is first written there.
NTSTATUS _CreatePath(HANDLE root, WidePath* wide, HANDLE* key)
{
    const ULONG chars = wide->string.Length / sizeof(WCHAR);
    // Holds the handle of the level above. The root belongs to the caller and is not closed here,
    // while each level in between is closed as soon as its child has been tried.
    HANDLE parent = root;
    ULONG start = 0;
    // Runs one step past the text, so the end closes the last level just as a backslash does.
    // "Ndi\params\TCPAck" is cut at 3, 10 and 17 into three levels.
    for (ULONG i = 0; i <= chars; i++) {
        if (i < chars && wide->text[i] != u'\\') continue;
        // An empty level comes from an empty path or from a leading, trailing or doubled
        // backslash. Levels created before it stay in the registry.
        if (i == start) {
            if (parent != root) ZwClose(parent);
            return STATUS_OBJECT_NAME_INVALID;
        }
        // The level is a window into the wide text without a terminator of its own; its Length
        // alone marks the end.
        UNICODE_STRING level;
        level.Buffer = wide->text + start;
        level.Length = static_cast<USHORT>((i - start) * sizeof(WCHAR));
        level.MaximumLength = level.Length;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &level, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, NULL);
        HANDLE next = NULL;
        // Opens the key if it exists already, so walking an existing path changes nothing and only
        // missing levels are added.
        const NTSTATUS status = ZwCreateKey(&next, kKeyAllAccess, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
        // Closed before the status is checked, so a failure further down the path does not leak
        // the parent's handle.
        if (parent != root) ZwClose(parent);
        if (!NT_SUCCESS(status)) return status;
        parent = next;
        start = i + 1;
    }
    *key = parent;
    return STATUS_SUCCESS;
}

// Opens (or creates, with the keys above it) a subkey of the driver key.
NTSTATUS _OpenSubKey(iSCSIHBAExtension* e, const char* path, bool create, HANDLE* key)
{
    WidePath wide;
    if (!_Widen(path, &wide)) return STATUS_OBJECT_NAME_INVALID;
    HANDLE root = NULL;
    NTSTATUS status = _OpenDriverKey(e, &root);
    if (!NT_SUCCESS(status)) return status;
    if (create) {
        status = _CreatePath(root, &wide, key);
    } else {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &wide.string, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, NULL);
        status = ZwOpenKey(key, kKeyAllAccess, &attributes);
    }
    // The subkey's handle does not depend on the root's, so the root is closed on success and
    // failure alike.
    ZwClose(root);
    return status;
}

// A target name a key may carry: no path separator, nothing outside printable ASCII.
bool _KeyableName(const char* name)
{
    // An empty name would make a path that ends in a backslash. The lower bound of 0x21 below
    // refuses the space as well.
    if (name[0] == '\0') return false;
    for (ULONG i = 0; name[i] != '\0'; i++)
        if (name[i] == '\\' || static_cast<UCHAR>(name[i]) < 0x21 || static_cast<UCHAR>(name[i]) > 0x7E) return false;
    return true;
}

// The low bytes of a counted UTF-16 name (u16 byte count, then at most 223 characters).
bool _NarrowCounted(const UCHAR* counted, ULONG available, char* out, ULONG outSize)
{
    // The count field itself takes two bytes. This early return leaves the output untouched, so a
    // caller may use it only after a true result.
    if (available < 2 || outSize == 0) return false;
    USHORT bytes = 0;
    RtlCopyMemory(&bytes, counted, sizeof(bytes));
    ULONG chars = bytes / 2;
    if (chars > 223) chars = 223;
    // The count comes from the input and may claim more than is there. With 10 bytes available and
    // a count of 20 bytes, 10 characters are cut to (10 - 2) / 2 = 4.
    if (2 + chars * 2 > available) chars = (available - 2) / 2;
    ULONG i = 0;
    for (; i < chars && i + 1 < outSize; i++) {
        // Only the low byte of each character is kept; a zero low byte ends the name early.
        const UCHAR low = counted[2 + 2 * i];
        if (low == 0) break;
        out[i] = static_cast<char>(low);
    }
    out[i] = '\0';
    // An empty name is terminated but still reported as false, so callers treat it like a missing
    // one.
    return i != 0;
}

// Copied bytewise, because an offset into the input need not be aligned. The caller has checked
// that four bytes lie at the offset.
ULONG _U32(const UCHAR* input, ULONG offset)
{
    ULONG v = 0;
    RtlCopyMemory(&v, input + offset, sizeof(v));
    return v;
}

// Reads a whole value into a new pool block; null when it is missing or too large.
// The value in a buffer of its own; null on failure, with the failure in *failure when
// asked (STATUS_INSUFFICIENT_RESOURCES when only the buffer was missing).
PUCHAR _ReadValue(iSCSIHBAExtension* e, const char* path, const char* name, ULONG maximum, PULONG size,
                  NTSTATUS* failure = NULL)
{
    ULONG length = 0;
    // Asks for the size first. Without a buffer, QueryDeviceSubKeyValue answers
    // STATUS_BUFFER_OVERFLOW for a value that exists, so that status is the good case here.
    NTSTATUS status = QueryDeviceSubKeyValue(e, path, name, NULL, 0, &length);
    if (status != STATUS_BUFFER_OVERFLOW || length == 0 || length > maximum) {
        // An empty or oversized value was found but cannot be used, so it is reported as
        // STATUS_INVALID_PARAMETER; any other failure keeps the status of the query.
        if (failure != NULL) *failure = NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? STATUS_INVALID_PARAMETER : status;
        return NULL;
    }
    // The block goes to the caller, who frees it with the same tag.
    auto* data = static_cast<PUCHAR>(QviserAllocatePool(length, ISER_TAG_GERC));
    if (data == NULL) {
        if (failure != NULL) *failure = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    // The value may have changed since its size was read. If it grew, the query fails and the
    // block is freed; if it shrank, *size holds the smaller length.
    status = QueryDeviceSubKeyValue(e, path, name, data, length, size);
    if (!NT_SUCCESS(status)) {
        QviserFreePool(data, ISER_TAG_GERC);
        if (failure != NULL) *failure = status;
        return NULL;
    }
    return data;
}

// The target id of a new persistent entry: the slot a login of that name holds, marked
// persistent, or a free one reserved for the name.
ULONG _ReserveForPersistent(iSCSIHBAExtension* e, const char* name)
{
    // Preset to a value no slot has, which the caller reads as failure. The name is looked up
    // before anything is reserved, so a target that is logged in already does not get a second
    // slot.
    ULONG id = ISER_MAX_TARGETS;
    if (NT_SUCCESS(QueryTargetId(e, &id, name))) {
        MarkPLTargetId(e, id);
        return id;
    }
    return NT_SUCCESS(TemporarilyReserveTargetId(e, &id, name)) ? id : ISER_MAX_TARGETS;
}

// Gives a persistent entry's key the descriptor that lets only the operating system
// open it: it holds secrets.
NTSTATUS _ProtectEntry(iSCSIHBAExtension* e, const char* path)
{
    SECURITY_DESCRIPTOR sd;
    ULONG64 aclStorage[8];  // an ACL of one ACE for a one-authority SID, 8-aligned
    auto* acl = reinterpret_cast<PACL>(aclStorage);
    NTSTATUS status = RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    // 64 bytes are enough: 8 for the ACL header, 8 for the ACE header and its mask, and 12 for a
    // SID with one sub-authority make 28.
    if (NT_SUCCESS(status)) status = RtlCreateAcl(acl, sizeof(aclStorage), ACL_REVISION);
    // This is the only entry in the list, and a DACL that is present refuses everyone it does not
    // name.
    if (NT_SUCCESS(status)) status = RtlAddAccessAllowedAce(acl, ACL_REVISION, KEY_ALL_ACCESS, SeExports->SeLocalSystemSid);
    // The descriptor only points to the ACL on this stack, so both must stay in place until
    // ZwSetSecurityObject has returned.
    if (NT_SUCCESS(status)) status = RtlSetDaclSecurityDescriptor(&sd, TRUE, acl, FALSE);
    if (!NT_SUCCESS(status)) return status;
    HANDLE key = NULL;
    // Creates the entry if it is missing, which lets AddPersistentKey protect the key while it is
    // still empty.
    status = _OpenSubKey(e, path, true, &key);
    if (!NT_SUCCESS(status)) return status;
    // Also for a key that existed already: it keeps no descriptor of its own otherwise.
    status = ZwSetSecurityObject(key, DACL_SECURITY_INFORMATION, &sd);
    ZwClose(key);
    return status;
}

// Gives `to` the descriptor of `from`.
NTSTATUS _CopySecurity(HANDLE from, HANDLE to)
{
    ULONG needed = 0;
    // A call without a buffer is expected to fail with the size needed. A success would mean there
    // is no descriptor to copy, so it is turned into an error.
    NTSTATUS status = ZwQuerySecurityObject(from, DACL_SECURITY_INFORMATION, NULL, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL) return NT_SUCCESS(status) ? STATUS_INVALID_SECURITY_DESCR : status;
    PVOID sd = QviserAllocatePool(needed, ISER_TAG_GERC);
    if (sd == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    status = ZwQuerySecurityObject(from, DACL_SECURITY_INFORMATION, sd, needed, &needed);
    if (NT_SUCCESS(status)) status = ZwSetSecurityObject(to, DACL_SECURITY_INFORMATION, sd);
    QviserFreePool(sd, ISER_TAG_GERC);
    return status;
}

// The path of the persistent target entry at `index` of the open "PersistentTargets"
// key; false past the last one.
bool _PersistentEntryPath(HANDLE key, ULONG index, char (&path)[kKeyPathChars])
{
    // Room for a name of 300 characters behind the fixed part of the record.
    UCHAR basic[sizeof(KEY_BASIC_INFORMATION) + 600];
    ULONG length = 0;
    // Any failure ends the walk, not just the end of the list. Entries are addressed by position,
    // so adding or deleting keys during a walk would shift the ones still to come.
    if (!NT_SUCCESS(ZwEnumerateKey(key, index, KeyBasicInformation, basic, sizeof(basic), &length))) return false;
    auto* info = reinterpret_cast<PKEY_BASIC_INFORMATION>(basic);
    char name[300] = {};
    // The registry's name has no terminator and its length is in bytes. The zeroed array supplies
    // the terminator, since at most 299 characters are copied.
    for (ULONG i = 0; i < info->NameLength / sizeof(WCHAR) && i + 1 < sizeof(name); i++)
        name[i] = static_cast<char>(info->Name[i]);
    RtlStringCbPrintfA(path, sizeof(path), "%s\\%s", kPersistentTargets, name);
    return true;
}

}  // namespace

// The path is absolute, so no root handle is needed. The key is opened for setting values only, as
// nothing is read from it.
NTSTATUS SetServiceDemandStart(PCUNICODE_STRING serviceKeyPath)
{
    if (serviceKeyPath == NULL || serviceKeyPath->Buffer == NULL) return STATUS_INVALID_PARAMETER;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(serviceKeyPath),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_SET_VALUE, &attributes);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Start");
    ULONG demandStart = 3;
    status = ZwSetValueKey(key, &name, 0, REG_DWORD, &demandStart, sizeof(demandStart));
    ZwClose(key);
    return status;
}

// Also succeeds when the key exists already. The key is non-volatile and stays after the handle is
// closed.
NTSTATUS CreateDeviceSubKey(iSCSIHBAExtension* extension, const char* path)
{
    HANDLE key = NULL;
    NTSTATUS status = _OpenSubKey(extension, path, true, &key);
    if (NT_SUCCESS(status)) ZwClose(key);
    return status;
}

// Opens the key just to see whether that works. Callers read every failure as "not there",
// whatever its status.
NTSTATUS DoesSubKeyExist(iSCSIHBAExtension* extension, const char* path)
{
    HANDLE key = NULL;
    NTSTATUS status = _OpenSubKey(extension, path, false, &key);
    if (NT_SUCCESS(status)) ZwClose(key);
    return status;
}

// ZwDeleteKey refuses a key that still has subkeys; a whole tree needs CRegDeleteKey.
NTSTATUS DeleteDeviceSubKey(iSCSIHBAExtension* extension, const char* path)
{
    HANDLE key = NULL;
    NTSTATUS status = _OpenSubKey(extension, path, false, &key);
    if (!NT_SUCCESS(status)) return status;
    status = ZwDeleteKey(key);
    ZwClose(key);
    return status;
}

// A missing key is created on the way, with the descriptor it inherits. Where the value is a
// secret, the key must therefore be protected first, as AddPersistentKey does with _ProtectEntry.
NTSTATUS SetDeviceSubKeyValue(iSCSIHBAExtension* extension, const char* path, ULONG type, const char* name,
                              const void* data, ULONG size)
{
    WidePath valueName;
    if (!_Widen(name, &valueName)) return STATUS_OBJECT_NAME_INVALID;
    HANDLE key = NULL;
    NTSTATUS status = _OpenSubKey(extension, path, true, &key);
    if (!NT_SUCCESS(status)) return status;
    status = ZwSetValueKey(key, &valueName.string, 0, type, const_cast<PVOID>(data), size);
    ZwClose(key);
    return status;
}

// Copies the value's data without its header. A null or too small buffer gives
// STATUS_BUFFER_OVERFLOW with the size needed in *resultLength. An empty value read into a buffer
// succeeds with length 0. The value's type is not reported.
NTSTATUS QueryDeviceSubKeyValue(iSCSIHBAExtension* extension, const char* path, const char* name, PVOID buffer,
                                ULONG size, PULONG resultLength)
{
    *resultLength = 0;
    WidePath valueName;
    if (!_Widen(name, &valueName)) return STATUS_OBJECT_NAME_INVALID;
    HANDLE key = NULL;
    NTSTATUS status = _OpenSubKey(extension, path, false, &key);
    if (!NT_SUCCESS(status)) return status;
    // The registry's sizes include this header. A REG_DWORD needs 12 + 4 = 16 bytes, of which 4
    // are reported to the caller.
    const ULONG header = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
    ULONG needed = 0;
    // Sent without a buffer to learn the size, so the two "too small" statuses are the expected
    // answers.
    status = ZwQueryValueKey(key, &valueName.string, KeyValuePartialInformation, NULL, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        ZwClose(key);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    if (needed < header) {
        ZwClose(key);
        return STATUS_UNSUCCESSFUL;
    }
    *resultLength = needed - header;
    if (buffer == NULL || size < needed - header) {
        ZwClose(key);
        return STATUS_BUFFER_OVERFLOW;
    }
    // The data arrives behind its header, so the whole record is read into a temporary block and
    // only the data part is copied out.
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(QviserAllocatePool(needed, ISER_TAG_GERC));
    if (info == NULL) {
        ZwClose(key);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ZwQueryValueKey(key, &valueName.string, KeyValuePartialInformation, info, needed, &needed);
    if (NT_SUCCESS(status)) {
        // Bounded again by the caller's size, because the value may have changed since the first
        // query.
        const ULONG length = info->DataLength <= size ? info->DataLength : size;
        RtlCopyMemory(buffer, info->Data, length);
        *resultLength = length;
    }
    QviserFreePool(info, ISER_TAG_GERC);
    ZwClose(key);
    return status;
}

// Finds the first free suffix: with "#00" and "#01" taken it gives "#02". The full path is used
// for the lookup, but only the key name is returned, and nothing is created.
NTSTATUS GetUniqueTargetKeyName(iSCSIHBAExtension* extension, const char* targetName, char* out, ULONG outSize)
{
    ULONG n = 0;
    for (; n < ISER_PERSISTENT_MAX_SUFFIX; n++) {
        char path[kKeyPathChars];
        RtlStringCbPrintfA(path, sizeof(path), "%s\\%s#%02u", kPersistentTargets, targetName, n);
        if (!NT_SUCCESS(DoesSubKeyExist(extension, path))) break;
    }
    return RtlStringCbPrintfA(out, outSize, "%s#%02u", targetName, n);
}

BOOLEAN LoginInputTargetName(const UCHAR* input, ULONG inputSize, char* out, ULONG outSize)
{
    if (inputSize <= kLoginOffsetTargetName) return FALSE;
    // The name field ends at its fixed size or at the end of the input, whichever comes first.
    const ULONG available = inputSize - kLoginOffsetTargetName < ISER_WMI_COUNTED_NAME_SIZE
                                ? inputSize - kLoginOffsetTargetName
                                : ISER_WMI_COUNTED_NAME_SIZE;
    return _NarrowCounted(input + kLoginOffsetTargetName, available, out, outSize) ? TRUE : FALSE;
}

// Stores an entry in a fixed order: key name, protection, input, secret and then the target id. An
// error stops it at that step, and what was written before stays.
NTSTATUS AddPersistentKey(iSCSIHBAExtension* extension, const UCHAR* input, ULONG inputSize)
{
    // The lower bound also guards the subtraction below, which would wrap for an input shorter
    // than the target name's offset.
    if (inputSize < ISER_LOGIN_INPUT_MINIMUM || inputSize > ISER_PERSISTENT_INPUT_MAX) return STATUS_INVALID_PARAMETER;
    char target[256];
    if (!_NarrowCounted(input + kLoginOffsetTargetName, inputSize - kLoginOffsetTargetName, target, sizeof(target)) ||
        !_KeyableName(target))
        return STATUS_OBJECT_NAME_INVALID;
    NTSTATUS status = CreateDeviceSubKey(extension, kPersistentTargets);
    if (!NT_SUCCESS(status)) return status;
    char name[300];
    // FillLoginFromPersistent reads the same bit as MPIO. Such a target may have several entries,
    // each with its own suffix; without the bit a second call writes over the entry of that name.
    if ((_U32(input, kLoginOffsetFlags) & 2) != 0)
        status = GetUniqueTargetKeyName(extension, target, name, sizeof(name));
    else
        status = RtlStringCbCopyA(name, sizeof(name), target);
    if (!NT_SUCCESS(status)) return status;
    char path[kKeyPathChars];
    RtlStringCbPrintfA(path, sizeof(path), "%s\\%s", kPersistentTargets, name);
    // Protected before any secret is written into it.
    status = _ProtectEntry(extension, path);
    if (!NT_SUCCESS(status)) return status;
    status = SetDeviceSubKeyValue(extension, path, REG_BINARY, "LoginTargetsIn", input, inputSize);
    if (!NT_SUCCESS(status)) return status;
    IserNodeArea* area = IserNodeAreaOf(extension);
    // The secret is taken from the node area, not from the input. Without an area an empty value
    // is stored, which is read back as a secret of length 0.
    const ULONG secretLength = area != NULL ? area->chapSecretLength : 0;
    status = SetDeviceSubKeyValue(extension, path, REG_BINARY, "Ckey", area != NULL ? area->chapSecret : NULL,
                                  secretLength);
    if (!NT_SUCCESS(status)) return status;
    // Reserved after the input and the secret are stored, so a write that fails earlier leaves no
    // slot taken.
    const ULONG id = _ReserveForPersistent(extension, target);
    if (id >= ISER_MAX_TARGETS) return STATUS_UNSUCCESSFUL;
    return SetDeviceSubKeyValue(extension, path, REG_DWORD, "TargetId", &id, sizeof(id));
}

// The key's existence decides; its values are not read. The name is looked up as it stands,
// without a suffix.
BOOLEAN IsPersistentTarget(iSCSIHBAExtension* extension, const UCHAR* countedName, ULONG available)
{
    char target[256];
    if (!_NarrowCounted(countedName, available, target, sizeof(target)) || !_KeyableName(target)) return FALSE;
    char path[kKeyPathChars];
    RtlStringCbPrintfA(path, sizeof(path), "%s\\%s", kPersistentTargets, target);
    return NT_SUCCESS(DoesSubKeyExist(extension, path)) ? TRUE : FALSE;
}

// Removes one entry per call. Suffixed entries go first, lowest number first: with "#00" and "#01"
// stored, the first call deletes "#00" and the next one "#01". The entry under the plain name is
// tried last.
NTSTATUS RemovePersistentTarget(iSCSIHBAExtension* extension, const UCHAR* countedName, ULONG available)
{
    char target[256];
    char path[kKeyPathChars];
    bool found = false;
    if (_NarrowCounted(countedName, available, target, sizeof(target)) && _KeyableName(target)) {
        // Stops before the path is written again, so it still names the entry that was found.
        for (ULONG n = 0; n < ISER_PERSISTENT_MAX_SUFFIX && !found; n++) {
            RtlStringCbPrintfA(path, sizeof(path), "%s\\%s#%02u", kPersistentTargets, target, n);
            found = NT_SUCCESS(DoesSubKeyExist(extension, path));
        }
        if (!found) {
            RtlStringCbPrintfA(path, sizeof(path), "%s\\%s", kPersistentTargets, target);
            found = NT_SUCCESS(DoesSubKeyExist(extension, path));
        }
    }
    ULONG id = ISER_MAX_TARGETS;
    ULONG length = 0;
    // Without a readable id the slot's persistent mark could not be taken back, so the entry is
    // kept and the failure is logged.
    if (!found || !NT_SUCCESS(QueryDeviceSubKeyValue(extension, path, "TargetId", &id, sizeof(id), &length)) ||
        length != sizeof(id)) {
        qviscsi_write_event_log(extension->FDO, ISCSI_EVENT_WARNING, "persistent login not removed from registry");
        return STATUS_UNSUCCESSFUL;
    }
    UnMarkPLTargetId(extension, id);
    return DeleteDeviceSubKey(extension, path);
}

// Converts a stored input to the fixed-size record that GetTargetLoginInfo reports. The fixed
// fields are copied at set offsets and the portal entries start at 1536.
void FillPersistentLoginInfo(PUCHAR record, const UCHAR* input, ULONG inputSize)
{
    // Cleared first, so what the input does not fill reads as zero. An input too short for its
    // fixed part gives an all-zero record.
    RtlZeroMemory(record, ISER_PERSISTENT_LOGIN_RECORD);
    if (inputSize < ISER_LOGIN_VARIABLE_PART) return;
    RtlCopyMemory(record, input + kLoginOffsetTargetName, 448);
    RtlCopyMemory(record + 448, input + 40, 8);
    RtlCopyMemory(record + 456, input + 0, 4);
    RtlCopyMemory(record + 460, input + ISER_LOGIN_USERNAME_LENGTH, 4);
    RtlCopyMemory(record + 468, input + 48, 554);
    RtlCopyMemory(record + 1024, input + 4, 32);
    RtlCopyMemory(record + 1056, input + 2032, 480);
    // The portal entries and the Username follow; both are bounded by the record and by
    // what the stored input holds.
    const ULONG room = ISER_PERSISTENT_LOGIN_RECORD - 1536;
    const ULONG stored = inputSize - ISER_LOGIN_VARIABLE_PART;
    // Computed in 64 bits: a stored count of 0x10000000 times 16 would wrap to 0 in 32 bits and
    // slip past the limits below.
    ULONG64 portalBytes = 16ull * _U32(input, ISER_LOGIN_PORTAL_COUNT);
    // Rounded down to whole 16-byte entries, so the record does not end in part of a portal. The
    // same is done for what the input holds.
    if (portalBytes > room) portalBytes = room / 16 * 16;
    if (portalBytes > stored) portalBytes = stored / 16 * 16;
    RtlCopyMemory(record + 1536, input + ISER_LOGIN_VARIABLE_PART, static_cast<ULONG>(portalBytes));
    ULONG64 user = _U32(input, ISER_LOGIN_USERNAME_LENGTH);
    if (user > room - portalBytes) user = room - portalBytes;
    if (user > stored) user = stored;
    RtlCopyMemory(record + 1536 + portalBytes, input + ISER_LOGIN_VARIABLE_PART, static_cast<ULONG>(user));
}

// Fills a login record from a stored input. The checks come before the first write, so on FALSE
// the record is unchanged.
BOOLEAN FillLoginFromPersistent(plogin* login, const UCHAR* input, ULONG inputSize)
{
    if (inputSize < ISER_LOGIN_VARIABLE_PART) return FALSE;
    // The lengths come from the stored block and may be anything. As 64-bit values their sum
    // cannot wrap, so the comparison with inputSize holds for any of them.
    const ULONG64 portals = _U32(input, ISER_LOGIN_PORTAL_COUNT);
    const ULONG64 keyText = _U32(input, ISER_LOGIN_KEY_TEXT_LENGTH);
    const ULONG64 user = _U32(input, ISER_LOGIN_USERNAME_LENGTH);
    const ULONG64 password = _U32(input, ISER_LOGIN_PASSWORD_LENGTH);
    // The Username and Password must lie inside the stored input and fit their fields.
    const ULONG64 userAt = ISER_LOGIN_VARIABLE_PART + 16 * portals + keyText;
    // Equal to the field size is refused too: one byte has to remain for the terminator.
    if (user >= sizeof(login->Username) || password >= sizeof(login->Password) ||
        userAt + user + password > inputSize)
        return FALSE;
    login->TargetPort = _U32(input, 600);
    login->HeaderDigest = _U32(input, 8);
    login->DataDigest = _U32(input, 12);
    login->AuthType = _U32(input, ISER_LOGIN_AUTH_TYPE);
    const ULONG sessionType = _U32(input, ISER_LOGIN_SESSION_TYPE);
    login->SessionType = sessionType == 1 ? 2 : sessionType;
    // Any address type other than 1 is read as IPv6.
    if (_U32(input, ISER_LOGIN_ADDRESS_TYPE) == 1) {
        login->IpType = 1;
        login->TargetIPAddr = _U32(input, ISER_LOGIN_ADDRESS);
    } else {
        ULONG64 high = 0;
        ULONG64 low = 0;
        RtlCopyMemory(&high, input + ISER_LOGIN_IPV6_ADDRESS, 8);
        RtlCopyMemory(&low, input + ISER_LOGIN_IPV6_ADDRESS + 8, 8);
        login->IpType = 2;
        // The input holds the address in network byte order, while the record keeps two host-order
        // halves, as ConvertIpv6TextToAddress produces them. An address starting with the bytes FE
        // 80 and zeros gives a high half of 0xFE80000000000000.
        login->TargetIpv6AddrHi = RtlUlonglongByteSwap(high);
        login->TargetIpv6AddrLo = RtlUlonglongByteSwap(low);
        login->TargetIpv6ScopeId = _U32(input, 76);
    }
    // The copies below bring no terminator; the cleared fields supply it, and nothing of an
    // earlier text remains.
    RtlZeroMemory(login->Username, sizeof(login->Username));
    RtlZeroMemory(login->Password, sizeof(login->Password));
    RtlCopyMemory(login->Username, input + userAt, static_cast<ULONG>(user));
    // The password follows the user name directly, with no separator, so its start depends on the
    // user name's stored length.
    RtlCopyMemory(login->Password, input + userAt + user, static_cast<ULONG>(password));
    _NarrowCounted(input + kLoginOffsetTargetName, ISER_WMI_COUNTED_NAME_SIZE, login->TargetName,
                   sizeof(login->TargetName));
    _NarrowCounted(input + kLoginOffsetInitiatorName, ISER_WMI_COUNTED_NAME_SIZE, login->InitiatorName,
                   sizeof(login->InitiatorName));
    // Built from the initiator name, which therefore has to be filled in first.
    RtlStringCbPrintfA(login->InitiatorAlias, sizeof(login->InitiatorAlias), "quorvix:%s", login->InitiatorName);
    login->MPIO = (_U32(input, kLoginOffsetFlags) & 2) != 0;
    return TRUE;
}

// Without a buffer this returns the number of entries, with one the number of bytes used. The
// buffer must hold at least the 8-byte header. If the "PersistentTargets" key cannot be opened,
// the result is 0 and the buffer is not touched.
ULONG GetTargetLoginInfo(iSCSIHBAExtension* extension, PUCHAR buffer, ULONG size)
{
    HANDLE key = NULL;
    if (!NT_SUCCESS(_OpenSubKey(extension, kPersistentTargets, false, &key))) return 0;
    ULONG count = 0;
    // The count takes the first four bytes; the records start at 8.
    ULONG at = 8;
    char path[kKeyPathChars];
    for (ULONG index = 0; _PersistentEntryPath(key, index, path); index++) {
        if (buffer == NULL) {
            count++;
            continue;
        }
        ULONG stored = 0;
        PUCHAR input = _ReadValue(extension, path, "LoginTargetsIn", ISER_PERSISTENT_INPUT_MAX, &stored);
        // An entry that cannot be read ends the list. The count written at the end covers just the
        // records before it, so it may be lower than the count returned without a buffer.
        if (input == NULL) break;
        // Rounds up to the next multiple of 8: 13 becomes 16, and 16 stays.
        at = (at + 7) & ~7u;
        if (at + ISER_PERSISTENT_LOGIN_RECORD > size) {
            QviserFreePool(input, ISER_TAG_GERC);
            break;
        }
        FillPersistentLoginInfo(buffer + at, input, stored);
        QviserFreePool(input, ISER_TAG_GERC);
        at += ISER_PERSISTENT_LOGIN_RECORD;
        count++;
    }
    ZwClose(key);
    if (buffer == NULL) return count;
    RtlCopyMemory(buffer, &count, sizeof(count));
    return count == 0 ? 8 : at;
}

// Takes the stored target ids out of the free ones, so each persistent target gets the id its
// entry names. Having no entries at all is a success.
NTSTATUS ReserveTargetIdForPersistentTargets(iSCSIHBAExtension* extension)
{
    HANDLE key = NULL;
    if (!NT_SUCCESS(_OpenSubKey(extension, kPersistentTargets, false, &key))) return STATUS_SUCCESS;
    NTSTATUS result = STATUS_SUCCESS;
    char path[kKeyPathChars];
    for (ULONG index = 0; _PersistentEntryPath(key, index, path); index++) {
        ULONG id = 0;
        ULONG got = 0;
        // An entry without a proper id ends the walk without an error; only a reservation that is
        // refused is reported.
        if (!NT_SUCCESS(QueryDeviceSubKeyValue(extension, path, "TargetId", &id, sizeof(id), &got)) ||
            got != sizeof(id))
            break;
        ULONG stored = 0;
        PUCHAR input = _ReadValue(extension, path, "LoginTargetsIn", ISER_PERSISTENT_INPUT_MAX, &stored);
        if (input == NULL) break;
        char target[256];
        const bool named = stored > kLoginOffsetTargetName &&
                           _NarrowCounted(input + kLoginOffsetTargetName, stored - kLoginOffsetTargetName, target,
                                          sizeof(target));
        QviserFreePool(input, ISER_TAG_GERC);
        if (id >= ISER_MAX_TARGETS || !named) continue;  // an entry no slot can hold
        // A slot already in use is left as it is, which also lets this run again without reserving
        // twice.
        if (extension->targetIdSlots[id].flags != 0) continue;
        if (!NT_SUCCESS(ReserveTargetId(extension, id, target))) {
            result = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    ZwClose(key);
    return result;
}

namespace {

// A login of this target id waits in the process or recovery queue already.
bool _LoginQueuedFor(LoginQueue* q, ULONG targetId)
{
    os_lock(__func__, q->lock);
    plogin* p = q->head;
    while (p != NULL && p->TargetId != targetId) p = p->next;
    os_unlock(__func__, q->lock);
    // The pointer is only compared with null: once the lock is released the record may leave the
    // queue or be freed.
    return p != NULL;
}

}  // namespace

// Builds a login record from a stored entry and queues it. A refusal is logged, except when a
// login for this id is waiting already, and the caller gets no result. The input and the secret
// stay the caller's.
void DoPersistentLogin(iSCSIHBAExtension* extension, const UCHAR* input, ULONG inputSize, ULONG targetId,
                       const char* secret)
{
    if (targetId > 64) {  // the last id (65) is never logged into from an entry
        qviscsi_write_event_log(extension->FDO, ISCSI_EVENT_ERROR, "Perst login failed: 0x%x target id out of range",
                                targetId);
        return;
    }
    iscsi_node* node = extension->defaultInitiator;
    os_lock(__func__, node->lock);
    // The node lock is taken first and each queue's own lock inside it; taking them the other way
    // round elsewhere could deadlock.
    const bool queued = _LoginQueuedFor(&extension->loginProcessq, targetId) ||
                        _LoginQueuedFor(&extension->recovery_loginq, targetId);
    os_unlock(__func__, node->lock);
    if (queued) return;
    plogin* login = AllocTargetLoginInfo(extension, FALSE, NULL);
    if (login == NULL) {
        qviscsi_write_event_log(extension->FDO, ISCSI_EVENT_ERROR, "Persistent login failed due to lack of resource");
        return;
    }
    if (!FillLoginFromPersistent(login, input, inputSize)) {
        // A stored input whose lengths do not fit it is not logged into.
        FreeTargetLoginInfo(extension, login);
        qviscsi_write_event_log(extension->FDO, ISCSI_EVENT_ERROR, "Perst login failed: 0x%x stored entry malformed",
                                targetId);
        return;
    }
    os_lock(__func__, &extension->targetIdLock);
    // Marked before the login is queued. LoginToPersistentTargets skips ids with the active flag,
    // so another walk does not start a second login for this target.
    extension->targetIdSlots[targetId].flags |= TARGET_ID_HELD | TARGET_ID_LOGIN_ACTIVE;
    os_unlock(__func__, &extension->targetIdLock);
    login->LoginType = 4;
    login->loginCallbackFn = LoginRecoveryComplete;
    login->TargetId = targetId;
    RtlStringCbCopyA(login->Ckey, sizeof(login->Ckey), secret);
    // Lets LoginRecoveryComplete give up at the tenth failure that could be retried, where
    // recovery logins without this limit go on.
    login->limitRetry = 1;
    login->retries = 10;
    extension->persistentLogin = 1;
    // Once queued, the record belongs to the login queues; it is freed here only if queueing
    // failed.
    if (!NT_SUCCESS(AddAndProcessPendingLoginQueue(extension, login))) FreeTargetLoginInfo(extension, login);
}

// Runs as a work item, since registry access needs PASSIVE_LEVEL. It walks the entries and starts
// a login for each id that has none active. The work item entry is given back on both ways out.
void LoginToPersistentTargets(PDEVICE_OBJECT deviceObject, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    auto* entry = static_cast<WorkItemEntry*>(context);
    iSCSIHBAExtension* e = entry->extension;
    HANDLE key = NULL;
    const NTSTATUS opened = _OpenSubKey(e, kPersistentTargets, false, &key);
    if (!NT_SUCCESS(opened)) {
        // No entry was ever recorded: nothing to log into.
        if (opened != STATUS_OBJECT_NAME_NOT_FOUND)
            qviscsi_write_event_log(e->FDO, ISCSI_EVENT_ERROR, "LoginToPersistentTargets failed: Registry open error");
        PutWorkItemEntry(e, entry);
        return;
    }
    char path[kKeyPathChars];
    NTSTATUS last = STATUS_SUCCESS;
    for (ULONG index = 0; _PersistentEntryPath(key, index, path); index++) {
        ULONG id = 0;
        ULONG got = 0;
        last = QueryDeviceSubKeyValue(e, path, "TargetId", &id, sizeof(id), &got);
        // A value of another size was read without error but is no target id, so it gets a failure
        // status of its own.
        if (NT_SUCCESS(last) && got != sizeof(id)) last = STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(last)) break;
        // The secret as stored; one longer than the 255 bytes a secret may have is not
        // cut to fit (a login with part of a secret would only fail authentication).
        char secret[ISER_CHAP_SECRET_SIZE] = {};
        // One byte less than the array, so the last zero stays as the terminator that
        // DoPersistentLogin's string copy relies on.
        const NTSTATUS read = QueryDeviceSubKeyValue(e, path, "Ckey", secret, sizeof(secret) - 1, &got);
        if (read == STATUS_BUFFER_OVERFLOW) {
            qviscsi_write_event_log(e->FDO, ISCSI_EVENT_ERROR, "Perst login failed: 0x%x stored secret too long", id);
            continue;
        }
        last = read;
        if (!NT_SUCCESS(read)) break;
        ULONG stored = 0;
        // Sets the status only on failure; after a success it keeps the result of the secret's
        // query.
        PUCHAR input = _ReadValue(e, path, "LoginTargetsIn", ISER_PERSISTENT_INPUT_MAX, &stored, &last);
        if (input == NULL) {
            // The stack copy of the secret is wiped here as well as after the login, so it does
            // not outlive the entry it belongs to.
            RtlZeroMemory(secret, sizeof(secret));
            break;
        }
        bool active = false;
        if (id < ISER_MAX_TARGETS) {
            os_lock(__func__, &e->targetIdLock);
            // The flag is read under the slot lock, but the lock is dropped before the login
            // starts, because DoPersistentLogin takes it again.
            active = (e->targetIdSlots[id].flags & TARGET_ID_LOGIN_ACTIVE) != 0;
            os_unlock(__func__, &e->targetIdLock);
        }
        if (!active) DoPersistentLogin(e, input, stored, id, secret);
        RtlZeroMemory(secret, sizeof(secret));
        QviserFreePool(input, ISER_TAG_GERC);
    }
    ZwClose(key);
    // A walk cut short for want of memory says so; its status says why in every case.
    if (last == STATUS_INSUFFICIENT_RESOURCES)
        qviscsi_write_event_log(e->FDO, ISCSI_EVENT_ERROR, "LoginToPersistentTargets failed: Memory allocation error");
    // Success means the walk was not cut short by an unreadable entry. It says nothing about the
    // logins themselves, which complete later.
    e->persistentLoginStatus = last;
    PutWorkItemEntry(e, entry);
}

// If no work item can be had, the failure goes to the same status field the walk would have set,
// so a reader finds it in one place.
void ScheduleLoginToPersistentTargets(iSCSIHBAExtension* adapter)
{
    if (!NT_SUCCESS(AllocateAndQueueWorkItem(adapter, LoginToPersistentTargets, NULL, NULL))) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "no work item for the persistent logins");
        adapter->persistentLoginStatus = STATUS_INSUFFICIENT_RESOURCES;
    }
}

namespace {

// An absolute path. Each adapter has its own backup below it, in a subkey named after its MAC
// address.
constexpr char kBackupServiceKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7iscsi";

// A key information record read with the size the registry reports; null on failure.
// A subkey's name fits 256 characters.
using SubKeyNameBuffer = UCHAR[sizeof(KEY_BASIC_INFORMATION) + 2 * 256];

// Opens the subkey at `index` of `parent`; its name, which lies in `buffer`, in `name`.
// STATUS_NO_MORE_ENTRIES past the last one.
NTSTATUS _OpenSubKeyAt(HANDLE parent, ULONG index, SubKeyNameBuffer& buffer, UNICODE_STRING* name, HANDLE* key)
{
    ULONG length = 0;
    const NTSTATUS status = ZwEnumerateKey(parent, index, KeyBasicInformation, buffer, sizeof(buffer), &length);
    if (!NT_SUCCESS(status)) return status;
    auto* basic = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer);
    // The name is not copied but points into the caller's buffer, so it is valid only until that
    // buffer is used for the next subkey.
    name->Buffer = basic->Name;
    name->Length = static_cast<USHORT>(basic->NameLength);
    name->MaximumLength = name->Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, NULL);
    return ZwOpenKey(key, kKeyAllAccess, &attributes);
}

// Reads one value, or the key's own information when value is false, into a block the caller
// frees. A block that is too small is replaced by one of the size the registry asked for. On null,
// *status holds the reason.
PVOID _QueryGrowing(HANDLE key, ULONG index, bool value, ULONG start, NTSTATUS* status)
{
    ULONG size = start;
    // Bounded, because the key may keep growing between two calls.
    for (int attempt = 0; attempt < 4; attempt++) {
        PVOID info = QviserAllocatePool(size, ISER_TAG_GERC);
        if (info == NULL) {
            *status = STATUS_INSUFFICIENT_RESOURCES;
            return NULL;
        }
        ULONG needed = 0;
        *status = value ? ZwEnumerateValueKey(key, index, KeyValueFullInformation, info, size, &needed)
                        : ZwQueryKey(key, KeyFullInformation, info, size, &needed);
        if (NT_SUCCESS(*status)) return info;
        QviserFreePool(info, ISER_TAG_GERC);
        // A size that does not grow would only repeat the same failure, so this ends the attempts
        // as well.
        if ((*status != STATUS_BUFFER_TOO_SMALL && *status != STATUS_BUFFER_OVERFLOW) || needed <= size) return NULL;
        size = needed;
    }
    return NULL;
}

}  // namespace

// Copies values and then subkeys, calling itself for each subkey. Nothing already in the
// destination is removed, so a caller who wants an exact copy has to start with an empty key.
NTSTATUS CRegCopyKey(HANDLE source, HANDLE destination)
{
    // The protection first: no value reaches the copy before its descriptor does.
    NTSTATUS status = _CopySecurity(source, destination);
    if (!NT_SUCCESS(status)) return status;
    auto* full = static_cast<PKEY_FULL_INFORMATION>(_QueryGrowing(source, 0, false, 48, &status));
    if (full == NULL) return status;
    // The counts are taken once, before copying, and bound both loops.
    const ULONG values = full->Values;
    const ULONG subKeys = full->SubKeys;
    QviserFreePool(full, ISER_TAG_GERC);
    for (ULONG i = 0; i < values && NT_SUCCESS(status); i++) {
        auto* value = static_cast<PKEY_VALUE_FULL_INFORMATION>(_QueryGrowing(source, i, true, 24, &status));
        if (value == NULL) break;
        UNICODE_STRING name;
        name.Buffer = value->Name;
        name.Length = static_cast<USHORT>(value->NameLength);
        name.MaximumLength = name.Length;
        // The data lies at DataOffset from the start of the record, behind the name, and is copied
        // with its type unchanged.
        status = ZwSetValueKey(destination, &name, value->TitleIndex, value->Type,
                               reinterpret_cast<PUCHAR>(value) + value->DataOffset, value->DataLength);
        QviserFreePool(value, ISER_TAG_GERC);
    }
    // Each level of the recursion has its own buffer, because the name in it is still needed to
    // create the subkey in the destination. This costs about half a kilobyte of kernel stack per
    // level.
    SubKeyNameBuffer nameBuffer;
    for (ULONG i = 0; i < subKeys && NT_SUCCESS(status); i++) {
        UNICODE_STRING name;
        HANDLE from = NULL;
        status = _OpenSubKeyAt(source, i, nameBuffer, &name, &from);
        if (!NT_SUCCESS(status)) break;
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, destination, NULL);
        HANDLE to = NULL;
        status = ZwCreateKey(&to, kKeyAllAccess, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
        if (NT_SUCCESS(status)) {
            // The new key gets its descriptor as the first step of this call, before any value.
            status = CRegCopyKey(from, to);
            ZwClose(to);
        }
        ZwClose(from);
    }
    return status;
}

// Deletes from the bottom up, since a key with subkeys cannot be deleted. The caller still has to
// close its handle. A failure leaves the rest of the tree in place.
NTSTATUS CRegDeleteKey(HANDLE key)
{
    SubKeyNameBuffer nameBuffer;
    for (;;) {
        UNICODE_STRING name;
        HANDLE sub = NULL;
        // Index 0 each time: deleting a subkey moves the others down, so counting upwards would
        // skip every second one.
        NTSTATUS status = _OpenSubKeyAt(key, 0, nameBuffer, &name, &sub);
        if (status == STATUS_NO_MORE_ENTRIES) break;
        if (!NT_SUCCESS(status)) return status;
        status = CRegDeleteKey(sub);
        ZwClose(sub);
        if (!NT_SUCCESS(status)) return status;
    }
    return ZwDeleteKey(key);
}

BOOLEAN IsSourceIPAddressConfigured(iSCSIHBAExtension* extension)
{
    HANDLE key = NULL;
    if (!NT_SUCCESS(_OpenDriverKey(extension, &key))) return FALSE;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"SourceIPAddress");
    UCHAR buffer[280];
    ULONG length = 0;
    const NTSTATUS status = ZwQueryValueKey(key, &name, KeyValueFullInformation, buffer, sizeof(buffer), &length);
    ZwClose(key);
    // Only the value's presence matters, so one too large for the buffer counts as configured too.
    return NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ? TRUE : FALSE;
}

// Replaces this adapter's backup with a fresh copy of its driver key. Without a configured boot
// address there is nothing to back up, which counts as success.
NTSTATUS QviscsiTakeRegistryBackup(iSCSIHBAExtension* extension)
{
    if (!IsSourceIPAddressConfigured(extension)) {
        QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "no boot address configured: no registry backup");
        return STATUS_SUCCESS;
    }
    HANDLE driverKey = NULL;
    NTSTATUS status = _OpenDriverKey(extension, &driverKey);
    if (!NT_SUCCESS(status)) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "registry backup: driver key %#x", status);
        return status;
    }
    WidePath servicePath;
    _Widen(kBackupServiceKey, &servicePath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &servicePath.string, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE service = NULL;
    status = ZwOpenKey(&service, kKeyAllAccess, &attributes);
    if (!NT_SUCCESS(status)) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "registry backup: service key %#x", status);
        ZwClose(driverKey);
        return status;
    }
    const UCHAR* m = extension->PermanentMACAddress;
    char mac[24];
    // Six pairs of digits and five colons make 17 characters, which with the terminator fit the 24
    // bytes.
    RtlStringCbPrintfA(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    WidePath macPath;
    _Widen(mac, &macPath);
    InitializeObjectAttributes(&attributes, &macPath.string, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, service, NULL);
    HANDLE backup = NULL;
    // CRegCopyKey removes nothing, so an older backup is deleted first; otherwise values since
    // gone from the driver key would live on in it. If there is none, status is still the success
    // of opening the service key.
    if (NT_SUCCESS(ZwOpenKey(&backup, kKeyAllAccess, &attributes))) {
        status = CRegDeleteKey(backup);
        // The handle to the deleted key is closed before a key of the same name is created.
        ZwClose(backup);
        backup = NULL;
    }
    // The attributes still name the MAC subkey under the service key, so they serve for the create
    // as they did for the open.
    if (NT_SUCCESS(status)) status = ZwCreateKey(&backup, kKeyAllAccess, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, NULL);
    if (NT_SUCCESS(status)) {
        status = CRegCopyKey(driverKey, backup);
        ZwClose(backup);
    }
    ZwClose(service);
    ZwClose(driverKey);
    return status;
}

namespace {

// A REG_SZ written with its length in bytes and no terminator.
NTSTATUS _SetText(iSCSIHBAExtension* e, const char* path, const char* name, const char* text)
{
    WCHAR wide[64];
    ULONG n = 0;
    // Text beyond 63 characters is cut. The length passed on is in bytes, so "0" is written as 2
    // bytes.
    for (; text[n] != '\0' && n < 63; n++) wide[n] = static_cast<UCHAR>(text[n]);
    return SetDeviceSubKeyValue(e, path, REG_SZ, name, wide, n * sizeof(WCHAR));
}

// Like _SetText, but for a value of the driver key itself and for at most 7 characters.
NTSTATUS _SetKeyword(iSCSIHBAExtension* e, const char* name, const char* text)
{
    WCHAR wide[8];
    ULONG n = 0;
    for (; text[n] != '\0' && n < 7; n++) wide[n] = static_cast<UCHAR>(text[n]);
    return SetDeviceKeyValue(e, REG_SZ, name, wide, n * sizeof(WCHAR));
}

// One advanced property: its default, description, type and one enum entry.
NTSTATUS _Param(iSCSIHBAExtension* e, const char* key, const char* description, const char* entry)
{
    // The default "0" names the enum entry "0", whose text is the value to show. For "NetMask" the
    // entry is written to "Ndi\params\NetMask\enum".
    char path[96];
    RtlStringCbPrintfA(path, sizeof(path), "Ndi\\params\\%s", key);
    NTSTATUS status = _SetText(e, path, "default", "0");
    if (NT_SUCCESS(status)) status = _SetText(e, path, "ParamDesc", description);
    if (NT_SUCCESS(status)) status = _SetText(e, path, "type", "enum");
    // The path is extended only after the property's own three values are written; the entry after
    // it belongs one level deeper.
    RtlStringCbCatA(path, sizeof(path), "\\enum");
    if (NT_SUCCESS(status)) status = _SetText(e, path, "0", entry);
    return status;
}

// Dotted text of an address kept in network order (low byte first).
void _Dotted(ULONG network, char* text, ULONG size)
{
    // 0x04030201 prints its bytes in the order 1, 2, 3, 4. The longest text has 15 characters, so
    // the callers' 20 bytes hold it.
    RtlStringCbPrintfA(text, size, "%d.%d.%d.%d", network & 0xFF, (network >> 8) & 0xFF, (network >> 16) & 0xFF,
                       network >> 24);
}

}  // namespace

// Sets a value of the driver key itself, which exists already, so unlike SetDeviceSubKeyValue
// nothing is created on the way.
NTSTATUS SetDeviceKeyValue(iSCSIHBAExtension* extension, ULONG type, const char* name, const void* data, ULONG size)
{
    WidePath valueName;
    if (!_Widen(name, &valueName)) return STATUS_OBJECT_NAME_INVALID;
    HANDLE key = NULL;
    NTSTATUS status = _OpenDriverKey(extension, &key);
    if (!NT_SUCCESS(status)) return status;
    status = ZwSetValueKey(key, &valueName.string, 0, type, const_cast<PVOID>(data), size);
    ZwClose(key);
    return status;
}

// Empties a key but keeps the key itself. A missing key counts as success, which UpdateNdiParams
// needs when "Ndi\params" has not been created yet.
NTSTATUS DeleteSubKeys(iSCSIHBAExtension* extension, const char* path)
{
    HANDLE key = NULL;
    NTSTATUS status = _OpenSubKey(extension, path, false, &key);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) return status;
    SubKeyNameBuffer nameBuffer;
    for (;;) {
        UNICODE_STRING name;
        HANDLE sub = NULL;
        // As in CRegDeleteKey, the first subkey is taken each time until none is left; that end is
        // then turned into success.
        status = _OpenSubKeyAt(key, 0, nameBuffer, &name, &sub);
        if (status == STATUS_NO_MORE_ENTRIES) {
            status = STATUS_SUCCESS;
            break;
        }
        if (!NT_SUCCESS(status)) break;
        status = CRegDeleteKey(sub);
        ZwClose(sub);
        if (!NT_SUCCESS(status)) break;
    }
    ZwClose(key);
    return status;
}

// This property has two choices. _Param writes entry "0", the second is added as "1", and the
// keyword in the driver key selects one of them, "1" when reduced ACKs are enabled.
NTSTATUS SetTcpAckParams(iSCSIHBAExtension* extension)
{
    NTSTATUS status = _Param(extension, "TCPAck", "TCP ACKs to iSCSI target", "Normal");
    if (NT_SUCCESS(status)) status = _SetText(extension, "Ndi\\params\\TCPAck\\enum", "1", "Reduced");
    if (NT_SUCCESS(status)) status = _SetKeyword(extension, "TCPAck", extension->reducedACKEnabled ? "1" : "0");
    return status;
}

// Rewrites the advanced properties from the adapter's current boot addresses and VLAN settings.
// The steps are chained by status, so the first failure skips the rest and is returned.
NTSTATUS UpdateNdiParams(iSCSIHBAExtension* extension)
{
    // Cleared before the settings are read: a boot login that sets the flag again while this runs
    // then still leads to another update.
    WriteUCharRelease(&extension->registryToBeUpdated, 0);
    const IpV4Entry boot = extension->IpV4Address[0];
    char address[20];
    char netmask[20];
    char gateway[20];
    _Dotted(boot.address, address, sizeof(address));
    // The netmask is kept in host order: its high byte first.
    RtlStringCbPrintfA(netmask, sizeof(netmask), "%d.%d.%d.%d", boot.netmask >> 24, (boot.netmask >> 16) & 0xFF,
                       (boot.netmask >> 8) & 0xFF, boot.netmask & 0xFF);
    _Dotted(boot.gateway, gateway, sizeof(gateway));
    char vlanId[12];
    RtlStringCbPrintfA(vlanId, sizeof(vlanId), "%d", extension->vlanId);
    // The old properties go first, so a vlanID property from an earlier configuration does not
    // remain once VLAN tagging is off. The TCPAck property is deleted with them, which is why it
    // is written again below.
    NTSTATUS status = DeleteSubKeys(extension, "Ndi\\params");
    if (NT_SUCCESS(status)) status = _Param(extension, "SourceIPAddress", " IP address (Boot)", address);
    if (NT_SUCCESS(status)) status = _Param(extension, "NetMask", " Sub netmask (Boot)", netmask);
    if (NT_SUCCESS(status)) status = _Param(extension, "GatewayIPAddress", "default gateway (Boot)", gateway);
    if (NT_SUCCESS(status))
        status = _Param(extension, "Vlan", " Vlan Insertion (Boot)", extension->vlanEnabled ? "Enabled" : "Disabled");
    if (NT_SUCCESS(status) && extension->vlanEnabled) status = _Param(extension, "vlanID", " VlanID (Boot)", vlanId);
    if (NT_SUCCESS(status)) status = SetTcpAckParams(extension);
    // Each keyword is set to "0" and so selects the single enum entry written above, which holds
    // the actual text. Registry names ignore case, so "vlan" belongs to the "Vlan" property.
    // SourceIPAddress is also the value that IsSourceIPAddressConfigured looks for before a
    // backup.
    const char* keywords[] = {"SourceIPAddress", "GatewayIPAddress", "NetMask", "vlan", "vlanID"};
    for (const char* k : keywords)
        if (NT_SUCCESS(status)) status = _SetKeyword(extension, k, "0");
    return status;
}

// Wraps UpdateNdiParams as a work item, which gives it the PASSIVE_LEVEL that registry calls need.
// The extension is read from the entry before the entry is given back.
void UpdateNdiParamsWorkItem(PDEVICE_OBJECT deviceObject, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    auto* entry = static_cast<WorkItemEntry*>(context);
    iSCSIHBAExtension* extension = entry->extension;
    const NTSTATUS status = UpdateNdiParams(extension);
    if (!NT_SUCCESS(status))
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "advanced properties not written: %#x", status);
    PutWorkItemEntry(extension, entry);
}
