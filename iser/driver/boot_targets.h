// Boot targets: the iSCSI Boot Firmware Table (iBFT), the boot login it describes, and
// the boot-receive states that hold the boot target's disks through a connection loss.
#pragma once

#include "driver/hba.h"

// The table as the locate step copies it: at most one page.
constexpr ULONG IBFT_MAX_LENGTH = 4096;
constexpr ULONG IBFT_SIGNATURE = 0x54464269;  // "iBFT"
constexpr ULONG IBFT_SIGNATURE_OTHER = 0x14250743;
// The scanned range ends below this address.
constexpr ULONG64 IBFT_SCAN_END = 0xFFFFF;
// The key text the table is turned into.
constexpr ULONG IBFT_KEY_TEXT_SIZE = 512;
// Boot receive resumes the boot target's disks on this counted watchdog tick.
constexpr ULONG BOOT_RECV_RESUME_TICK = 27;

constexpr ULONG BOOT_RECV_NOT_INITIALISED = 0;
constexpr ULONG BOOT_RECV_INITIALISED = 1;
constexpr ULONG BOOT_RECV_COUNTING = 2;
constexpr ULONG BOOT_RECV_CONNECTION_LOST = 3;
constexpr ULONG BOOT_RECV_WAITING = 4;

// The boot NIC the table names (driver-wide: one per load).
struct IbftBootNic {
    UCHAR address[16];  // IPv4 as IPv4-mapped IPv6
    ULONG netmask;      // host order
    UCHAR gateway[16];
    USHORT vlan;
};
const IbftBootNic* IbftGetBootNic(void);

// The locate step alone: whether the system firmware holds an iBFT.
BOOLEAN IsIbftPresent(void);
// Locating: the scan of low physical memory (0x80000 up to the end of the range, the
// video hole skipped) for the signature on a 16-byte boundary, else the ACPI firmware
// table; the table found is copied and checked. TRUE when one passed the checks.
BOOLEAN ValidateIbft(void);
// The physical address of the first signature the scan finds, or 0.
ULONG64 IbftScanMemory(void);
// Copies `size` bytes of physical memory at `address` through a read-only view.
NTSTATUS MapPhysicalMemory(ULONG64 address, ULONG size, PUCHAR buffer);
// Locates and parses the iBFT and sets up the boot login; 0 on success.
NTSTATUS QviscsiIbftInit(iSCSIHBAExtension* extension);
// The checks of a located table: signature, revision 1, a length within the page and,
// for a table found by the memory scan (physicalAddress non-zero), within the range.
BOOLEAN IbftCheckTable(const UCHAR* table, ULONG available, ULONG64 physicalAddress);
// Parses a checked table into the adapter's boot login and the key text (NUL-separated
// items ending with an empty one). 0, or -1 when a structure or name lies outside the
// table, the NIC belongs to another adapter, or the text does not fit `textSize`.
int iscsi_ibft1(const UCHAR* table, ULONG tableLength, char* text, ULONG textSize, iSCSIHBAExtension* extension);

// The adapter's iBFT boot login record (null when none), read as its start and its
// login's completion write it from other threads.
// Inline: the session resources read it, and take nothing else of the boot code.
inline struct plogin* BootLoginOf(iSCSIHBAExtension* extension)
{
    return static_cast<struct plogin*>(ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&extension->bootLogin)));
}

// The boot target's name, kept driver-wide when its login completes, and whether a name
// is it.
void SetBootTargetName(const char* name);
bool IsBootTargetName(const char* name);

void InitBootRecv(iSCSIHBAExtension* extension);
void SetBootTargetLoginInfo(iSCSIHBAExtension* extension, struct plogin* login);
// The first record on the adapter's login queue whose target is the boot target, other
// than `except`; null when none is.
struct plogin* GetBootTargetLoginInfo(iSCSIHBAExtension* extension, struct plogin* except = NULL);
// A record that is freed: when the boot receive follows it, it follows the next record
// of the boot target instead (or none).
void ReleaseBootTargetLoginInfo(iSCSIHBAExtension* extension, struct plogin* login);
void KickBootRecv(iSCSIHBAExtension* extension);
// The boot session's connection was lost: the watchdog starts counting.
void BootRecvConnectionLost(iSCSIHBAExtension* extension);
void SendBootArp(iSCSIHBAExtension* extension);
void DestroyBootRecv(void);
