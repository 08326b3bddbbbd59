// Boot targets. The table comes from firmware: it is located in low physical memory
// (through \Device\PhysicalMemory) or as the ACPI firmware table, copied into one page,
// and every structure offset, name offset and length is checked against the table
// before it is read; the key text is bounded by its buffer.
#include "driver/boot_targets.h"

#include <aux_klib.h>
#include <ntstrsafe.h>
#include <stdarg.h>

#include "driver/logical_units.h"
#include "driver/login.h"
#include "driver/trace.h"
#include "iscsi/driver_services.h"
#include "iscsi/key_def.h"
#include "iscsi/node.h"

namespace {

// Control structure: the u16 offsets of the initiator, NIC 0, target 0, NIC 1, target 1.
constexpr ULONG kControlInitiator = 56;
// Each of these fields holds a u16 counted from the table's start. They lie in the first 66 bytes,
// the least length IbftCheckTable accepts, so they can be read without a further bounds test.
constexpr ULONG kControlNic0 = 58;
constexpr ULONG kControlTarget0 = 60;
constexpr ULONG kControlNic1 = 62;
constexpr ULONG kControlTarget1 = 64;
constexpr ULONG kHeaderLength = 4;
constexpr ULONG kHeaderRevision = 8;

// Name fields are four bytes, a u16 length followed by a u16 offset from the table's start, as
// _Name reads them. The extent is the end of the last field read: 70 + 4 = 74.
constexpr ULONG kInitiatorNameLength = 70;
constexpr ULONG kInitiatorExtent = 74;

// Offsets from the start of the NIC structure. The extent ends just after the six MAC bytes: 90 +
// 6 = 96.
constexpr ULONG kNicAddress = 6;
constexpr ULONG kNicPrefix = 22;
constexpr ULONG kNicGateway = 24;
constexpr ULONG kNicVlan = 88;
constexpr ULONG kNicMac = 90;
constexpr ULONG kNicExtent = 96;

// Offsets from the start of the target structure. The last field read is the reverse secret's
// length and offset pair, so the extent is 50 + 4 = 54.
constexpr ULONG kTargetFlags = 5;
constexpr ULONG kTargetAddress = 6;
constexpr ULONG kTargetPort = 22;
constexpr ULONG kTargetChapType = 32;
constexpr ULONG kTargetName = 34;
constexpr ULONG kTargetChapName = 38;
constexpr ULONG kTargetChapSecret = 42;
constexpr ULONG kTargetReverseSecret = 50;
constexpr ULONG kTargetExtent = 54;
constexpr UCHAR kTargetSelectedForBoot = 0x02;

// Filled by iscsi_ibft1 once the table's NIC has matched an adapter's MAC address, then read by
// QviscsiIbftInit and through IbftGetBootNic.
IbftBootNic g_bootNic;
// The located table, copied (driver-wide: one per load).
UCHAR g_table[IBFT_MAX_LENGTH];
// Taken from the table's own header, and only after IbftCheckTable has passed. It can be less than
// the bytes copied, because a scan hit copies up to IBFT_MAX_LENGTH whatever the table's real
// length is.
ULONG g_tableLength;

// The scan starts at 0x80000 and leaves out 0xA0000 up to, but not including, 0xC0000.
constexpr ULONG64 kScanStart = 0x80000;
constexpr ULONG64 kScanHoleStart = 0xA0000;
constexpr ULONG64 kScanHoleEnd = 0xC0000;
constexpr ULONG kAcpiProvider = 'ACPI';

USHORT _U16(const UCHAR* p)
{
    // Copied bytewise because firmware fields need not be aligned. The value is read in the host's
    // byte order.
    USHORT v = 0;
    RtlCopyMemory(&v, p, sizeof(v));
    return v;
}

ULONG _U32(const UCHAR* p)
{
    ULONG v = 0;
    RtlCopyMemory(&v, p, sizeof(v));
    return v;
}

// The structure at the u16 offset in the control structure, when it lies whole in the
// table; null for an absent (zero) or misplaced one.
const UCHAR* _Structure(const UCHAR* table, ULONG length, ULONG controlField, ULONG extent, bool* misplaced)
{
    // An offset of zero means the structure is absent, which is not an error, so misplaced stays
    // as the caller set it. One flag can therefore collect the result of several calls.
    const ULONG offset = _U16(table + controlField);
    if (offset == 0) return NULL;
    // The first test keeps the subtraction from wrapping. With a length of 512 and an offset of
    // 480, 32 bytes remain, too few for a target's 54, so the structure counts as misplaced.
    if (offset > length || length - offset < extent) {
        *misplaced = true;
        return NULL;
    }
    return table + offset;
}

// Copies the name at {u16 length, u16 offset} of a structure into a 256-byte field;
// false when it lies outside the table or does not fit.
bool _Name(const UCHAR* table, ULONG length, const UCHAR* lengthField, char* out, ULONG outSize)
{
    // The offset counts from the table's start, not from the structure that holds the pair.
    const ULONG n = _U16(lengthField);
    const ULONG offset = _U16(lengthField + 2);
    RtlZeroMemory(out, outSize);
    // A zero length is a valid empty name, so its offset is not looked at.
    if (n == 0) return true;
    // A length equal to outSize is refused too, which leaves room for the NUL: a 256-byte field
    // takes at most 255 characters. The copy adds no terminator because the field was zeroed
    // first.
    if (offset > length || length - offset < n || n >= outSize) return false;
    for (ULONG i = 0; i < n && table[offset + i] != 0; i++) out[i] = static_cast<char>(table[offset + i]);
    return true;
}

bool _IsSelected(const UCHAR* target) { return target != NULL && (target[kTargetFlags] & kTargetSelectedForBoot) != 0; }

// Appends one NUL-terminated item; false when it does not fit with the closing NUL.
bool _Item(char* text, ULONG size, ULONG* used, const char* format, ...)
{
    // The caller starts used at 0 and passes it from item to item. "AuthMethod=None" is 15
    // characters, so it moves used on by 16.
    va_list args;
    va_start(args, format);
    char* end = NULL;
    size_t left = 0;
    NTSTATUS status = RtlStringCbVPrintfExA(text + *used, size - *used, &end, &left, 0, format, args);
    va_end(args);
    // The count left includes the item's own NUL. A value of 1 means the item fitted but the
    // closing NUL would not. Requiring 2 also leaves the next call at least one byte to write to.
    if (!NT_SUCCESS(status) || left < 2) return false;
    *used = static_cast<ULONG>(end - text) + 1;  // past the item's NUL
    return true;
}

void _DropBootLogin(iSCSIHBAExtension* extension, plogin* login)
{
    // The extension's pointer is cleared before the login is given up, so bootLogin does not go on
    // naming it.
    extension->bootLogin = NULL;
    FreeTargetLoginInfo(extension, login);
}

}  // namespace

const IbftBootNic* IbftGetBootNic(void) { return &g_bootNic; }

// Copies size bytes of physical memory into buffer through a temporary read-only view. The
// caller's buffer must hold size bytes, and it is written only when the view covers the whole
// range.
NTSTATUS MapPhysicalMemory(ULONG64 address, ULONG size, PUCHAR buffer)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\PhysicalMemory");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE section = NULL;
    NTSTATUS status = ZwOpenSection(&section, SECTION_MAP_READ, &attributes);
    if (!NT_SUCCESS(status)) return status;
    LARGE_INTEGER offset;
    offset.QuadPart = static_cast<LONGLONG>(address);
    SIZE_T viewSize = size;
    PVOID base = NULL;
    // The call rounds the offset down and writes it back with the real view size. Both are needed
    // below to find where the address lies in the view: an address 0x410 past the rounded offset
    // gives a skip of 0x410.
    status = ZwMapViewOfSection(section, NtCurrentProcess(), &base, 0, 0, &offset, &viewSize, ViewUnmap, 0,
                                PAGE_READONLY);
    if (NT_SUCCESS(status)) {
        // The view starts at the page the address lies in and covers the pages after it.
        const ULONG64 skip = address - static_cast<ULONG64>(offset.QuadPart);
        if (skip + size <= viewSize)
            RtlCopyMemory(buffer, static_cast<PUCHAR>(base) + skip, size);
        else
            status = STATUS_INVALID_VIEW_SIZE;
        ZwUnmapViewOfSection(NtCurrentProcess(), base);
    }
    ZwClose(section);
    return status;
}

// Returns the physical address of the first signature found, or 0 for none. Zero cannot be a real
// hit because the scan starts at 0x80000. Only the signature is compared here; ValidateIbft has
// the rest checked.
ULONG64 IbftScanMemory(void)
{
    auto* page = static_cast<PUCHAR>(QviserAllocatePool(PAGE_SIZE, ISER_TAG_LOCL));
    if (page == NULL) return 0;
    ULONG64 hit = 0;
    for (ULONG64 address = kScanStart; address < IBFT_SCAN_END && hit == 0; address += PAGE_SIZE) {
        // The jump happens inside the loop body, so the page at 0xC0000 is itself scanned in this
        // round.
        if (address == kScanHoleStart) address = kScanHoleEnd;
        // A page that cannot be mapped holds no table.
        if (!NT_SUCCESS(MapPhysicalMemory(address, PAGE_SIZE, page))) continue;
        // Signatures are looked for on 16-byte boundaries only. Pages are multiples of 16 bytes,
        // so a signature on such a boundary cannot straddle two pages.
        for (ULONG at = 0; at + 4 <= PAGE_SIZE; at += 16) {
            const ULONG word = _U32(page + at);
            if (word == IBFT_SIGNATURE || word == IBFT_SIGNATURE_OTHER) {
                hit = address + at;
                break;
            }
        }
    }
    QviserFreePool(page, ISER_TAG_LOCL);
    return hit;
}

// Copies the table at `physical` into the table buffer: a page, or what is left of the
// scanned range; the bytes copied, 0 on failure.
ULONG ReadIbftPage(ULONG64 physical)
{
    // The + 1 counts IBFT_SCAN_END as the last byte that may be read. The address must not lie
    // beyond it, or the unsigned subtraction would wrap.
    const ULONG64 left = IBFT_SCAN_END + 1 - physical;
    const ULONG size = left < IBFT_MAX_LENGTH ? static_cast<ULONG>(left) : IBFT_MAX_LENGTH;
    return NT_SUCCESS(MapPhysicalMemory(physical, size, g_table)) ? size : 0;
}

// The ACPI firmware table "iBFT" copied into the table buffer: its length, 0 when there
// is none or it is longer than a page.
ULONG GetACPITable(void)
{
    // The library has to be initialised before its other routines are called.
    if (!NT_SUCCESS(AuxKlibInitialize())) return 0;
    ULONG length = 0;
    // The first call passes no buffer and only asks for the size, so STATUS_BUFFER_TOO_SMALL is
    // the expected answer and any other status means there is no table to fetch.
    NTSTATUS status = AuxKlibGetSystemFirmwareTable(kAcpiProvider, IBFT_SIGNATURE, NULL, 0, &length);
    if (status != STATUS_BUFFER_TOO_SMALL || length == 0 || length > IBFT_MAX_LENGTH) return 0;
    status = AuxKlibGetSystemFirmwareTable(kAcpiProvider, IBFT_SIGNATURE, g_table, length, &length);
    if (!NT_SUCCESS(status) || length < 4 || _U32(g_table) != IBFT_SIGNATURE) return 0;
    return length;
}

BOOLEAN ValidateIbft(void)
{
    // Without a table nothing driver-wide is written: every adapter's start looks.
    const ULONG64 hit = IbftScanMemory();
    ULONG copied = 0;
    if (hit != 0) {
        copied = ReadIbftPage(hit);
    } else {
        copied = GetACPITable();
    }
    // For a table from ACPI hit is 0, which tells IbftCheckTable to leave out the physical range
    // test.
    if (copied == 0 || !IbftCheckTable(g_table, copied, hit)) return FALSE;
    g_tableLength = _U32(g_table + kHeaderLength);
    QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "iBFT found %s %#llx", hit != 0 ? "at" : "in ACPI",
                 static_cast<unsigned long long>(hit));
    return TRUE;
}

// This is a full search, not a look at a stored answer: each call scans again and, when a table is
// found, refills the table buffer and its length.
BOOLEAN IsIbftPresent(void) { return ValidateIbft(); }

BOOLEAN IbftCheckTable(const UCHAR* table, ULONG available, ULONG64 physicalAddress)
{
    // The size test comes first because the reads of the header rely on it: 66 bytes cover the
    // header and every control offset used later.
    if (table == NULL || available < kControlTarget1 + 2) return FALSE;
    const ULONG signature = _U32(table);
    if (signature != IBFT_SIGNATURE && signature != IBFT_SIGNATURE_OTHER) return FALSE;
    const ULONG length = _U32(table + kHeaderLength);
    // The length comes from firmware, so it is bounded by what was really copied before the
    // checksum loop uses it.
    if (length < kControlTarget1 + 2 || length > IBFT_MAX_LENGTH || length > available) return FALSE;
    if (physicalAddress != 0 && physicalAddress + length > IBFT_SCAN_END) return FALSE;
    if (table[kHeaderRevision] != 1) return FALSE;
    // The bytes, including the checksum byte, must add up to zero modulo 256. A sum of 0x300
    // passes and 0x301 fails.
    UCHAR sum = 0;
    for (ULONG i = 0; i < length; i++) sum = static_cast<UCHAR>(sum + table[i]);
    return sum == 0 ? TRUE : FALSE;
}

// Turns a table that IbftCheckTable has accepted into a login and a list of NUL-terminated key
// items ended by an empty one. Returns 0, or -1 when nothing applies to this adapter or a
// structure or name is bad. On success the login stays in extension->bootLogin.
int iscsi_ibft1(const UCHAR* table, ULONG tableLength, char* text, ULONG textSize, iSCSIHBAExtension* extension)
{
    const ULONG length = _U32(table + kHeaderLength) < tableLength ? _U32(table + kHeaderLength) : tableLength;
    bool misplaced = false;
    const UCHAR* initiator = _Structure(table, length, kControlInitiator, kInitiatorExtent, &misplaced);
    // NIC 1 is preferred and NIC 0 is used only when NIC 1 is absent. A misplaced NIC 1 still
    // fails the call, because the flag stays set whatever NIC 0 gives.
    const UCHAR* nic = _Structure(table, length, kControlNic1, kNicExtent, &misplaced);
    if (nic == NULL) nic = _Structure(table, length, kControlNic0, kNicExtent, &misplaced);
    const UCHAR* target0 = _Structure(table, length, kControlTarget0, kTargetExtent, &misplaced);
    const UCHAR* target1 = _Structure(table, length, kControlTarget1, kTargetExtent, &misplaced);
    if (misplaced || nic == NULL) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "iBFT: a structure lies outside the table");
        return -1;
    }
    // The match is tested before the login is allocated and g_bootNic written, so the start of an
    // adapter that does not match leaves both alone.
    if (RtlCompareMemory(nic + kNicMac, extension->PermanentMACAddress, 6) != 6) {
        QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "iBFT: the boot NIC is another adapter's");
        return -1;
    }
    plogin* login = AllocTargetLoginInfo(extension, TRUE, "boot.target");
    if (login == NULL) return -1;
    extension->bootLogin = login;

    RtlCopyMemory(g_bootNic.address, nic + kNicAddress, 16);
    const UCHAR prefix = nic[kNicPrefix];
    // A prefix of 24 gives 0xFFFFFF00. Zero is handled apart because shifting a 32-bit value by 32
    // is undefined; it gives the same full mask as 32 and above.
    g_bootNic.netmask = prefix == 0 || prefix >= 32 ? 0xFFFFFFFF : 0xFFFFFFFFu << (32 - prefix);
    RtlCopyMemory(g_bootNic.gateway, nic + kNicGateway, 16);
    g_bootNic.vlan = _U16(nic + kNicVlan);

    // Target 0 wins when both are selected. With neither selected the call can still succeed, and
    // the text then holds only the two initiator items.
    const UCHAR* target = _IsSelected(target0) ? target0 : _IsSelected(target1) ? target1 : NULL;
    bool ok = initiator == NULL ||
              _Name(table, length, initiator + kInitiatorNameLength, login->InitiatorName, sizeof(login->InitiatorName));
    ULONG address = 0;
    if (ok && target != NULL) {
        ok = _Name(table, length, target + kTargetName, login->TargetName, sizeof(login->TargetName)) &&
             _Name(table, length, target + kTargetChapName, login->Username, sizeof(login->Username)) &&
             _Name(table, length, target + kTargetChapSecret, login->Password, sizeof(login->Password)) &&
             _Name(table, length, target + kTargetReverseSecret, login->Ckey, sizeof(login->Ckey));
        // The address field is 16 bytes and the IPv4 address is its last four. They keep their
        // order in memory, which is why the dotted form below can print them byte by byte.
        address = _U32(target + kTargetAddress + 12);
        login->LoginType = 1;
        login->TargetIPAddr = address;
        login->TargetPort = _U16(target + kTargetPort);
        login->AuthType = target[kTargetChapType];
    }
    ULONG used = 0;
    if (ok) ok = _Item(text, textSize, &used, "InitiatorName=%s", login->InitiatorName);
    if (ok) ok = _Item(text, textSize, &used, "InitiatorAlias=%s", "iscsi_ibft1");
    if (ok && target != NULL) {
        // The address is written dotted, the form the node configuration reads.
        const UCHAR* a = reinterpret_cast<const UCHAR*>(&address);
        ok = _Item(text, textSize, &used, "Target=\"%s\":\"%u.%u.%u.%u:%u\"", login->TargetName, a[0], a[1], a[2],
                   a[3], login->TargetPort);
        if (ok && login->AuthType == 0) ok = _Item(text, textSize, &used, "AuthMethod=None");
        // Any nonzero type asks for CHAP, but only 1 and 2 add a policy item. The user name and
        // secrets stay in the login and are not written to the text.
        if (ok && login->AuthType != 0) ok = _Item(text, textSize, &used, "AuthMethod=CHAP");
        if (ok && login->AuthType == 1) ok = _Item(text, textSize, &used, "Auth_CHAP_Policy=Oneway");
        if (ok && login->AuthType == 2) ok = _Item(text, textSize, &used, "Auth_CHAP_Policy=Mutual");
    }
    if (ok && used < textSize) {
        text[used] = '\0';  // the empty item that ends the text
    } else {
        ok = false;
    }
    if (!ok) {
        QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "iBFT: a name lies outside the table or does not fit");
        // Earlier items may already be in the buffer, so it is cleared to keep the caller from
        // seeing half a list.
        RtlZeroMemory(text, textSize);
        _DropBootLogin(extension, login);
        return -1;
    }
    login->adapter = extension;
    login->SessionType = 2;
    RtlStringCbCopyA(login->InitiatorAlias, sizeof(login->InitiatorAlias), "iscsi_ibft1");
    return 0;
}

// Sets up the adapter from the boot table: the table is found and checked, turned into a login and
// key text, and the text handed to the node configuration. STATUS_UNSUCCESSFUL covers a failed
// allocation, no valid table and a table for another adapter alike.
NTSTATUS QviscsiIbftInit(iSCSIHBAExtension* extension)
{
    auto* text = static_cast<char*>(QviserAllocatePool(IBFT_KEY_TEXT_SIZE, ISER_TAG_LOCL));
    auto* message = static_cast<char*>(QviserAllocatePool(IBFT_KEY_TEXT_SIZE, ISER_TAG_LOCL));
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    if (text != NULL && message != NULL && ValidateIbft() &&
        iscsi_ibft1(g_table, g_tableLength, text, IBFT_KEY_TEXT_SIZE, extension) == 0) {
        // Walks item by item to the empty one. For "A=1", "B=2" and the closing NUL, used goes 0,
        // 4, 8 and stops there, so the closing NUL is not counted.
        ULONG used = 0;
        while (used < IBFT_KEY_TEXT_SIZE && text[used] != '\0') used += static_cast<ULONG>(strlen(text + used)) + 1;
        RtlZeroMemory(message, IBFT_KEY_TEXT_SIZE);
        // The items, without the empty one that ends them.
        const int rv = iscsi_node_add(1, ISCSI_ROLE_INITIATOR, extension->defaultInitiator, text, used, message,
                                      IBFT_KEY_TEXT_SIZE);
        // A refused node configuration is only traced. The address and VLAN below are still set,
        // and the call still reports success.
        if (rv < 0)
            QVISER_TRACE(TRACE_LEVEL_ERROR, QVISER_TRACE_DRIVER, "iBFT node configuration: %d %s", rv, message);
        // The boot NIC's address becomes the adapter's first IPv4 address.
        IpV4Entry* first = &extension->IpV4Address[0];
        // As with the target, the IPv4 address is the last four of the field's 16 bytes.
        RtlCopyMemory(&first->address, g_bootNic.address + 12, 4);
        first->netmask = g_bootNic.netmask;
        RtlCopyMemory(&first->gateway, g_bootNic.gateway + 12, 4);
        // The count is raised only from zero, so an adapter that already has more addresses keeps
        // its count while its first entry is replaced.
        if (extension->NumV4Address == 0) extension->NumV4Address = 1;
        extension->vlanEnabled = g_bootNic.vlan != 0;
        extension->vlanId = g_bootNic.vlan;
        status = STATUS_SUCCESS;
    }
    // The key text carries no secret, but it is cleared all the same before it goes.
    if (text != NULL) {
        RtlZeroMemory(text, IBFT_KEY_TEXT_SIZE);
        QviserFreePool(text, ISER_TAG_LOCL);
    }
    if (message != NULL) QviserFreePool(message, ISER_TAG_LOCL);
    return status;
}

namespace {

// The state is written under the boot-receive lock but also by a connection's release,
// and read before the lock is taken.
ULONG _RecvState(iSCSIHBAExtension* extension)
{
    return static_cast<ULONG>(ReadAcquire(reinterpret_cast<volatile LONG*>(&extension->bootRecvState)));
}

void _SetRecvState(iSCSIHBAExtension* extension, ULONG state)
{
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&extension->bootRecvState), static_cast<LONG>(state));
}

}  // namespace

// Only stores the state and takes no lock. The next KickBootRecv sees it and starts the count
// again.
void BootRecvConnectionLost(iSCSIHBAExtension* extension) { _SetRecvState(extension, BOOT_RECV_CONNECTION_LOST); }

void SetBootTargetName(const char* name)
{
    os_lock(__func__, &QviserDriver.bootTargetLock);
    RtlStringCbCopyA(QviserDriver.bootTargetName, sizeof(QviserDriver.bootTargetName), name);
    os_unlock(__func__, &QviserDriver.bootTargetLock);
}

bool IsBootTargetName(const char* name)
{
    os_lock(__func__, &QviserDriver.bootTargetLock);
    // An empty stored name means no boot target has been set, so it matches nothing, not even an
    // empty name. The comparison is case-sensitive.
    const bool same = QviserDriver.bootTargetName[0] != '\0' &&
                      strncmp(QviserDriver.bootTargetName, name, sizeof(QviserDriver.bootTargetName)) == 0;
    os_unlock(__func__, &QviserDriver.bootTargetLock);
    return same;
}

void InitBootRecv(iSCSIHBAExtension* extension)
{
    extension->bootRecvLogin = NULL;
    os_lock_init(__func__, &extension->bootRecvLock);
    extension->bootRecvKicks = 0;
    // The state is set last: the other functions test it before they take the lock, so the lock
    // has to be ready by the time the state says so.
    _SetRecvState(extension, BOOT_RECV_INITIALISED);
}

void SetBootTargetLoginInfo(iSCSIHBAExtension* extension, plogin* login)
{
    if (_RecvState(extension) == BOOT_RECV_NOT_INITIALISED) InitBootRecv(extension);
    os_lock(__func__, &extension->bootRecvLock);
    // The first login recorded is kept. A later one is ignored until ReleaseBootTargetLoginInfo
    // clears the field.
    if (extension->bootRecvLogin == NULL) extension->bootRecvLogin = login;
    os_unlock(__func__, &extension->bootRecvLock);
}

// Finds the first queued login, other than except, whose target name is the boot target's; null
// when there is none or no default initiator yet. IsBootTargetName takes bootTargetLock while the
// queue's lock is held, so code that needs both must take them in that order.
plogin* GetBootTargetLoginInfo(iSCSIHBAExtension* extension, plogin* except)
{
    if (extension->defaultInitiator == NULL) return NULL;
    os_spinlock* lock = extension->defaultInitiator->lock;  // the lock loginq changes under
    os_lock(__func__, lock);
    plogin* found = extension->loginq.head;
    while (found != NULL && (found == except || !IsBootTargetName(found->TargetName))) found = found->next;
    os_unlock(__func__, lock);
    return found;
}

void ReleaseBootTargetLoginInfo(iSCSIHBAExtension* extension, plogin* login)
{
    if (_RecvState(extension) == BOOT_RECV_NOT_INITIALISED) return;
    os_lock(__func__, &extension->bootRecvLock);
    // Only the login being followed matters; the release of any other changes nothing.
    const bool followed = extension->bootRecvLogin == login;
    if (followed) extension->bootRecvLogin = NULL;
    os_unlock(__func__, &extension->bootRecvLock);
    if (!followed) return;
    // The boot-receive lock is dropped before the search, so it is not held while the queue's lock
    // is taken. The released login is passed as the exception because it may still be queued.
    plogin* next = GetBootTargetLoginInfo(extension, login);
    if (next != NULL) SetBootTargetLoginInfo(extension, next);
}

// Moves the state to waiting and traces the target's address. KickBootRecv calls it with the
// boot-receive lock held.
void SendBootArp(iSCSIHBAExtension* extension)
{
    _SetRecvState(extension, BOOT_RECV_WAITING);
    plogin* login = extension->bootRecvLogin;
    QVISER_TRACE(TRACE_LEVEL_VERBOSE, QVISER_TRACE_DRIVER, "boot receive waits for target %#x",
                 login != NULL ? login->TargetIPAddr : 0);
}

// One step of the boot-receive state machine, meant to be called repeatedly. After a lost
// connection the first call resets the count, the second clears the pending bus change and counts
// 1, and later calls go on counting. In the state InitBootRecv sets, a call does nothing.
void KickBootRecv(iSCSIHBAExtension* extension)
{
    if (_RecvState(extension) == BOOT_RECV_NOT_INITIALISED || ReadUCharAcquire(&extension->stopAdapter)) return;
    os_lock(__func__, &extension->bootRecvLock);
    plogin* login = extension->bootRecvLogin;
    switch (_RecvState(extension)) {
    case BOOT_RECV_CONNECTION_LOST:
        extension->bootRecvKicks = 0;
        _SetRecvState(extension, BOOT_RECV_COUNTING);
        break;
    case BOOT_RECV_COUNTING:
        // The target id indexes busChangePending, so it is checked against the array's limit
        // first.
        if (login != NULL && login->TargetId < ISER_MAX_TARGETS)
            InterlockedExchange(reinterpret_cast<volatile LONG*>(&extension->busChangePending[login->TargetId]), 0);
        [[fallthrough]];
    case BOOT_RECV_WAITING:
        // Testing for equality makes the resume happen at most once per loss, since later counts
        // are past the tick. The call that sees the loss does not count, so a tick of 5 would be
        // reached on the sixth call.
        if (++extension->bootRecvKicks == BOOT_RECV_RESUME_TICK && login != NULL &&
            login->TargetId < ISER_MAX_TARGETS) {
            QvStorPortResumeDevice(extension, static_cast<UCHAR>(login->TargetId));
            StorPortNotification(BusChangeDetected, extension);
        }
        SendBootArp(extension);
        break;
    default:
        break;
    }
    os_unlock(__func__, &extension->bootRecvLock);
}

void DestroyBootRecv(void) { QVISER_TRACE(TRACE_LEVEL_INFORMATION, QVISER_TRACE_DRIVER, "boot receive ends"); }
