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

// The target login record of the driver (its login management owns it): who asked
// for the login, the portal, the names and secrets the login offers, and the completion
// routines. Zero-filled when allocated; owned by the login queue it is on.
constexpr ULONG PLOGIN_NAME_SIZE = 256;
constexpr ULONG PLOGIN_NO_TARGET_ID = 255;

struct plogin {
    iSCSIHBAExtension* adapter;  // the owning adapter
    PVOID wmiRequestContext;     // handed to the logout completion routine
    LONG wmiRequestTicket;       // the ticket of that request (its SRB's, when it was kept)
    iscsi_connection* scratch1;  // the connection of the current attempt
    ULONG scratch2;
    ULONG LoginType;  // 1 boot, 2 WMI LoginToTarget, 3 not kept on loginq, 4 persistent, 5 recovery, 6 hibernation
    ULONG TargetId;   // 0..65, PLOGIN_NO_TARGET_ID for none
    ULONG TargetPort;
    ULONG HeaderDigest;
    ULONG DataDigest;
    ULONG AuthType;     // 0 none, 1 one-way CHAP, 2 mutual CHAP
    ULONG SessionType;  // 0 discovery, 2 normal
    ULONG IpType;       // 1 IPv4 portal, 2 IPv6 portal
    ULONG64 TargetIpv6AddrLo;  // address bytes 8-15, host order
    ULONG64 TargetIpv6AddrHi;  // address bytes 0-7, host order
    ULONG TargetIpv6ScopeId;
    ULONG64 ExpNaIpv6AddrLo;
    ULONG64 ExpNaIpv6AddrHi;
    ULONG TargetIPAddr;  // network byte order
    ULONG ExpArpReplyIPAddr;
    ULONG preRedirectIP;  // the portal before a redirection; all zero when never redirected
    ULONG64 preRedirectIPhi;
    ULONG64 preRedirectIPlo;
    ULONG retries;
    ULONG notifyFailureCount;
    ULONG RefCount;
    ULONG state;  // 0 waiting for an attempt, 1 taken by an attempt
    ULONG finalStatus;
    KEVENT attemptEvent;
    UCHAR callbackDone;
    UCHAR limitRetry;
    UCHAR skipOnce;
    UCHAR lastTry;
    UCHAR resume;
    UCHAR MPIO;  // the session belongs to a multipath group
    UCHAR logOff;
    UCHAR disconnected;  // the transport lost the connection
    UCHAR connectPending;  // a connect waits for the pending-completion routine
    UCHAR waitingForLoginArp;
    UCHAR specialWindowSize;
    char Username[PLOGIN_NAME_SIZE];  // CHAP name of the initiator
    char Password[PLOGIN_NAME_SIZE];  // CHAP secret of the initiator
    char TargetName[PLOGIN_NAME_SIZE];
    char InitiatorName[PLOGIN_NAME_SIZE];
    char InitiatorAlias[PLOGIN_NAME_SIZE];
    char Ckey[PLOGIN_NAME_SIZE];  // the target's CHAP secret (mutual CHAP)
    // Login completion: (adapter, connection or null, record, login status) -> true when
    // the record is finished.
    BOOLEAN (*loginCallbackFn)(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record,
                               ULONG status);
    // Logout completion: (connection, wmiRequestContext); null when not armed.
    void (*logoutCallbackFn)(iscsi_connection* connection, PVOID context);
    // What a pending connect calls when the connection goes away before it finished.
    void (*pendingCompletionFn)(iscsi_connection* connection, PVOID context);
    PVOID pendingCompletionContext;
    PVOID pwmiRequestContext;  // the WMI request of a LoginToTarget login
    LONG pwmiRequestTicket;    // and its ticket
    iscsi_session* Session;    // the session once logged in
    plogin* temp;              // the copy a redirection made
    plogin* next;              // link of the login queue the record is on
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

// Releases the buffer registrations a command still holds, with invalidation, so that the
// target can no longer reach a buffer whose request ended without a response; true when
// there was one. A connection whose endpoint is closed holds none (the close ended them).
BOOLEAN QviserReleaseCommandRegistrations(iscsi_scsi_command* command);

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
// Copies the characters after `key` up to the next NUL into `value` (at most 255 and the
// NUL; a longer value is refused); 1 found, 0 not found or refused. The text ends at two
// NULs.
int CaptureKeyValue(const char* text, const char* key, char* value, ULONG key_length);
// Exactly `length` characters of dotted decimal, four octets of 0-255; the first octet
// goes to the lowest byte (network order in memory). Anything else: FALSE, *address 0.
BOOLEAN ConvertIpv4TextToAddress(const char* text, ULONG length, ULONG* address);
BOOLEAN ConvertIpv6TextToAddress(const char* text, ULONG length, ULONG64* high, ULONG64* low);

// Attaches the data buffer of a received Text Response inside the pending SendTargets
// reply; 0 or a negative error.
int iscsi_pdu_alloc_txt_resp_data(iscsi_pdu* pdu);
