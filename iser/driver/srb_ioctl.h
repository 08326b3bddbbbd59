// The private SRB I/O control interface ("Qviscsi"): management tools read the sessions
// and their LUNs and read or set two TCP tuning values of the adapter.
#pragma once

#include "driver/hba.h"

constexpr char QVISER_IOCTL_SIGNATURE[] = "Qviscsi";
constexpr ULONG QVISER_IOCTL_SIGNATURE_LENGTH = 7;

constexpr ULONG QVISER_IOCTL_NOTHING = 0x80000001;
constexpr ULONG QVISER_IOCTL_SESSION_COUNT = 0x80000002;
constexpr ULONG QVISER_IOCTL_SESSION_INFO = 0x80000004;
constexpr ULONG QVISER_IOCTL_LUN_COUNT = 0x80000008;
constexpr ULONG QVISER_IOCTL_LUN_INFO = 0x80000010;
constexpr ULONG QVISER_IOCTL_GET_WINDOW_SCALE = 0x80000040;
constexpr ULONG QVISER_IOCTL_SET_WINDOW_SCALE = 0x80000080;
constexpr ULONG QVISER_IOCTL_GET_RECEIVE_BUFFER = 0x80000100;
constexpr ULONG QVISER_IOCTL_SET_RECEIVE_BUFFER = 0x80000200;
constexpr ULONG QVISER_IOCTL_NOTHING_TOO = 0x80000400;

constexpr ULONG QVISER_MAX_WINDOW_SCALE = 14;
constexpr ULONG QVISER_MAX_RECEIVE_BUFFER = 0x4000;

// One session that holds a target id (344 bytes).
#pragma pack(push, 4)
struct QviserSessionInfo {
    ULONG64 bytesReceived;
    ULONG64 bytesSent;
    ULONG64 pdusReceived;
    ULONG64 pdusSent;
    ULONG targetId;
    ULONG connectionId;  // the leading connection's CID
    ULONG sourcePort;    // the leading connection's source port, host order
    ULONG cmdSN;
    ULONG expCmdSN;
    ULONG maxCmdSN;
    ULONG window;
    ULONG maxOutstandingR2T;
    ULONG firstBurstLength;
    ULONG maxBurstLength;
    ULONG tagsOutstanding;
    ULONG tagCounter;
    ULONG options;  // bit 0 InitialR2T, 1 ImmediateData, 2 DataPDUInOrder, 3 DataSequenceInOrder, 4 normal
    char targetName[260];
};
#pragma pack(pop)
static_assert(sizeof(QviserSessionInfo) == 344);
static_assert(offsetof(QviserSessionInfo, targetId) == 32);
static_assert(offsetof(QviserSessionInfo, connectionId) == 36);
static_assert(offsetof(QviserSessionInfo, sourcePort) == 40);
static_assert(offsetof(QviserSessionInfo, cmdSN) == 44);
static_assert(offsetof(QviserSessionInfo, maxOutstandingR2T) == 60);
static_assert(offsetof(QviserSessionInfo, tagsOutstanding) == 72);
static_assert(offsetof(QviserSessionInfo, tagCounter) == 76);
static_assert(offsetof(QviserSessionInfo, options) == 80);
static_assert(offsetof(QviserSessionInfo, targetName) == 84);

// One LUN entry of a session (40 bytes): u32 1, six u32 values and three byte values of
// the entry widened.
struct QviserLunInfo {
    ULONG valid;
    ULONG values[6];
    ULONG bytes[3];
};
static_assert(sizeof(QviserLunInfo) == 40);

// Sets the SRB's status.
void qviSpPrivateIoctl(iSCSIHBAExtension* extension, PSCSI_REQUEST_BLOCK srb);

ULONG GetNumberOfSessions(iSCSIHBAExtension* extension);
// Session records while a whole one fits in `length` bytes; answers the bytes written.
ULONG FillSessionInfo(iSCSIHBAExtension* extension, PUCHAR output, ULONG length);
ULONG GetNumberOfLuns(iSCSIHBAExtension* extension, ULONG targetId);
NTSTATUS FillLunInfo(iSCSIHBAExtension* extension, PUCHAR output, ULONG length, ULONG targetId);
