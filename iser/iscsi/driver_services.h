// What the iSCSI library asks of the iSER driver around it: command contexts, ISIDs,
// session resources, connection teardown, redirection and SendTargets replies. The
// adapter is the driver's device extension (driver/hba.h): its counters, its global
// PDU pool and its stale-session list.
#pragma once

#include "driver/hba.h"
#include "iscsi/pdu.h"

struct iscsi_session;
struct iscsi_connection;
struct iscsi_scsi_command;

// TODO(login management): the target login record's full layout comes with the login
// work; here are the fields the library and the frame read.
struct plogin {
    iSCSIHBAExtension* adapter;
    PVOID wmiRequestContext;  // handed to the logout completion routine
    ULONG LoginType;
    ULONG TargetId;
    ULONG TargetPort;
    ULONG AuthType;
    ULONG IpType;        // 1 IPv4 portal, 2 IPv6 portal
    ULONG TargetIPAddr;  // network byte order
    UCHAR MPIO;          // the session belongs to a multipath group
    UCHAR logOff;
    char Username[256];  // CHAP name of the initiator
    char Password[256];  // CHAP secret of the initiator
    char TargetName[256];
    // Login completion: (adapter, connection or null, record, login status) -> true when
    // the record is finished.
    BOOLEAN (*loginCallbackFn)(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record,
                               ULONG status);
    // Logout completion: (connection, wmiRequestContext); null when not armed.
    void (*logoutCallbackFn)(iscsi_connection* connection, PVOID context);
    plogin* next;  // link of the login queue the record is on
};

// Connection teardown: marks the connection closed (0, or STATUS_UNSUCCESSFUL when it
// was already closing). Callers hold the node lock.
NTSTATUS MarkConnectionAsClosed(iscsi_connection* connection, ULONG close_type, ULONG close_value,
                                ULONG close_reason);

// Connection close requests of the socket teardown; each hands the connection to the
// driver's close (or destroy) work.
void AbortConnReq(iscsi_connection* connection);
void CloseConnReq(iscsi_connection* connection);
void SendAbortRpl(iscsi_connection* connection);
void DestroyConnReq(iscsi_connection* connection);

// A SendTargets exchange ended: `length` bytes of text were placed in the pending reply.
void ReplySendTargets(iscsi_connection* connection, ULONG length, NTSTATUS result);

// The logical units of a session the driver keeps an entry for: LUNs 0 to 254.
constexpr ULONG ISCSI_LUN_ENTRIES = 255;
// Whether a LUN reset is in progress on logical unit `lun` (below ISCSI_LUN_ENTRIES) of
// the session: the reset-pending byte of its entry.
BOOLEAN IsLunResetPending(iscsi_session* session, ULONG lun);

// Command contexts of a session.
iscsi_scsi_command* GetSC(iscsi_session* session);
void PutSC(iscsi_session* session, iscsi_scsi_command* command);
void FreeSCs(iscsi_session* session);

// The adapter's ISID table; the ISID is its 8 bytes as stored. 0 or STATUS_UNSUCCESSFUL.
NTSTATUS AddISID(iSCSIHBAExtension* adapter, ULONG64 isid);
NTSTATUS RemoveISID(iSCSIHBAExtension* adapter, ULONG64 isid);

// Session resources: the command contexts (when `commands`) and the PDU data pool.
BOOLEAN AllocResourcesForSession(iscsi_session* session, BOOLEAN commands);
void InitializeSession(iscsi_session* session, BOOLEAN commands);

// Redirection: the portal a Login Response named. 0 or STATUS_UNSUCCESSFUL.
NTSTATUS HandleRedirection(iSCSIHBAExtension* adapter, iscsi_connection* connection, ULONG address_family,
                           ULONG64 ipv6_high, ULONG64 ipv6_low, ULONG ipv4_address, USHORT port);
// Copies the characters after `key` up to the next NUL into `value`; 1 found, 0 not.
int CaptureKeyValue(const char* text, const char* key, char* value, ULONG key_length);
// Exactly `length` characters of dotted decimal, four octets of 0-255; the first octet
// goes to the lowest byte (network order in memory). Anything else: FALSE, *address 0.
BOOLEAN ConvertIpv4TextToAddress(const char* text, ULONG length, ULONG* address);
BOOLEAN ConvertIpv6TextToAddress(const char* text, ULONG length, ULONG64* high, ULONG64* low);

// Attaches the data buffer of a received Text Response inside the pending SendTargets
// reply; 0 or a negative error.
int iscsi_pdu_alloc_txt_resp_data(iscsi_pdu* pdu);
