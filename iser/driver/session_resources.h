// Session resources and the adapter's queues: ISIDs, command contexts and PDU data of
// sessions (kept on the stale-session list for reuse), TCP source ports, the driver-wide
// adapter list, the crash-dump context and counted wide names. The library-facing calls
// (AddISID, GetSC, AllocResourcesForSession, ...) are declared in iscsi/driver_services.h.
#pragma once

#include "driver/hba.h"

constexpr ULONG ISER_COMMAND_CONTEXTS = 1024;
constexpr ULONG ISER_PDU_DATA_BUFFERS = 100;
constexpr ULONG ISER_FIRST_SOURCE_PORT = 2049;
constexpr ULONG ISER_SOURCE_PORTS = 512;

PVOID AllocateMemoryForSC(iSCSIHBAExtension* adapter);
NTSTATUS CreatePDUData(iscsi_session* session);
void CreateSCs(iscsi_session* session);
void FreeAllPDUData(iscsi_session* session);
void FreeAllStaleSessions(iSCSIHBAExtension* adapter);

// A free source port from 2049 to 2560, or -1.
int GetSourcePortNumber(iSCSIHBAExtension* adapter);
void PutSourcePortNumber(iSCSIHBAExtension* adapter, int port);

void AddDeviceExtension(iSCSIHBAExtension* adapter);
void RemoveDeviceExtension(iSCSIHBAExtension* adapter);
NTSTATUS InitializeAdapterQueuesAndLocks(iSCSIHBAExtension* adapter);

// The crash-dump context: fields at these offsets of the dump buffer.
constexpr ULONG CRASH_DUMP_LOCAL_IPV4 = 0x000;
constexpr ULONG CRASH_DUMP_TARGET_IPV4 = 0x004;
constexpr ULONG CRASH_DUMP_TARGET_PORT = 0x008;
constexpr ULONG CRASH_DUMP_PORT_INDEX = 0x00C;
constexpr ULONG CRASH_DUMP_AUTH_TYPE = 0x010;
constexpr ULONG CRASH_DUMP_VLAN_ENABLED = 0x014;
constexpr ULONG CRASH_DUMP_VLAN_ID = 0x018;
constexpr ULONG CRASH_DUMP_TARGET_NAME = 0x01C;
constexpr ULONG CRASH_DUMP_INITIATOR_NAME = 0x11C;
constexpr ULONG CRASH_DUMP_CHAP_NAME = 0x21C;
constexpr ULONG CRASH_DUMP_CHAP_SECRET = 0x31C;
constexpr ULONG CRASH_DUMP_CHAP_SECRET_SIZE = 308;
constexpr ULONG CRASH_DUMP_MAC = 0x450;
constexpr ULONG CRASH_DUMP_NEXT_HOP_MAC = 0x456;
constexpr ULONG CRASH_DUMP_PORT_INDEX_BYTE = 0x45C;
constexpr ULONG CRASH_DUMP_HEADER_DIGEST = 0x45D;
constexpr ULONG CRASH_DUMP_DATA_DIGEST = 0x45E;
constexpr ULONG CRASH_DUMP_REGISTER_BASE = 0x460;
constexpr ULONG CRASH_DUMP_REGISTER_MAPPING = 0x468;
constexpr ULONG CRASH_DUMP_REGISTER_LENGTH = 0x470;
constexpr ULONG CRASH_DUMP_CONTEXT_END = 0x474;
static_assert(CRASH_DUMP_CHAP_SECRET + CRASH_DUMP_CHAP_SECRET_SIZE == CRASH_DUMP_MAC);
static_assert(CRASH_DUMP_CONTEXT_END <= ISER_DUMP_CONTEXT_SIZE);

void PrepareCrashDumpContext(iSCSIHBAExtension* adapter);

// The counted wide name of the WMI classes: a u16 byte count (446), then 223 UTF-16 units.
struct CountedWideName {
    USHORT length;
    WCHAR name[223];
};
static_assert(sizeof(CountedWideName) == 448);

void ConvertAsciiToWideName(CountedWideName* wide, const char* name);
void ConvertWideNameToAscii(char* name, const CountedWideName* wide);
void CopyWideName(CountedWideName* destination, const CountedWideName* source);
