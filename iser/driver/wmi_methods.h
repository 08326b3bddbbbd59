// The iSCSI WMI methods and the discovery statuses their answers carry.
#pragma once

#include "driver/hba.h"

// Method ids of the operations class (GUID index 0).
constexpr ULONG ISCSI_WMI_SEND_TARGETS = 10;
constexpr ULONG ISCSI_WMI_LOGIN_TO_TARGET = 30;
constexpr ULONG ISCSI_WMI_LOGOUT = 31;
constexpr ULONG ISCSI_WMI_REMOVE_PERSISTENT = 33;
constexpr ULONG ISCSI_WMI_SET_SECRET = 71;
constexpr ULONG ISCSI_WMI_SET_NODE_NAME = 92;

// Discovery statuses in an answer's first u32.
constexpr ULONG ISCSI_WMI_SECRET_TOO_LONG = 0xEFFF0001;
constexpr ULONG ISCSI_WMI_TOO_MANY_LOGINS = 0xEFFF000E;
constexpr ULONG ISCSI_WMI_BAD_SESSION_TYPE = 0xEFFF0011;
constexpr ULONG ISCSI_WMI_OUT_OF_RESOURCES = 0xEFFF0014;
constexpr ULONG ISCSI_WMI_TARGET_ERROR = 0xEFFF0012;
constexpr ULONG ISCSI_WMI_UNKNOWN_SESSION = 0xEFFF001C;
constexpr ULONG ISCSI_WMI_SEND_TARGETS_NOT_QUEUED = 0xEFFF001F;
constexpr ULONG ISCSI_WMI_SEND_TARGETS_CLOSING = 0xEFFF0024;
constexpr ULONG ISCSI_WMI_INPUT_TOO_SHORT = 0xEFFF002A;
constexpr ULONG ISCSI_WMI_NOT_SUPPORTED = 0xEFFF0037;
constexpr ULONG ISCSI_WMI_BAD_PASSWORD_LENGTH = 0xEFFF004B;
constexpr ULONG ISCSI_WMI_BAD_MUTUAL_SECRET_LENGTH = 0xEFFF004C;
constexpr ULONG ISCSI_WMI_BAD_USERNAME_LENGTH = 0xEFFF004D;
constexpr ULONG ISCSI_WMI_BAD_AUTH_TYPE = 0xEFFF004E;
constexpr ULONG ISCSI_WMI_LIMITS_EXCEEDED = 0xEFFF004F;

// The LoginToTarget input block: the offsets the driver reads.
constexpr ULONG ISER_LOGIN_INPUT_MINIMUM = 2536;
constexpr ULONG ISER_LOGIN_INITIATOR_PORT = 0;  // u32, 0xFFFFFFFF: any
constexpr ULONG ISER_LOGIN_OPTIONS = 4;
constexpr ULONG ISER_LOGIN_ADDRESS_TYPE = 48;  // u32, 1 IPv4
constexpr ULONG ISER_LOGIN_ADDRESS = 52;       // u32, IPv4 (network order)
constexpr ULONG ISER_LOGIN_IPV6_ADDRESS = 56;  // the 16 IPv6 bytes, two big-endian halves
constexpr ULONG ISER_LOGIN_SCOPE_ID = 76;      // u32, IPv6 scope
constexpr ULONG ISER_LOGIN_AUTH_TYPE = 32;
constexpr ULONG ISER_LOGIN_SESSION_TYPE = 36;
constexpr ULONG ISER_LOGIN_USERNAME_LENGTH = 604;
constexpr ULONG ISER_LOGIN_PASSWORD_LENGTH = 608;
constexpr ULONG ISER_LOGIN_KEY_TEXT_LENGTH = 612;
constexpr ULONG ISER_LOGIN_IS_PERSISTENT = 618;  // u8
constexpr ULONG ISER_LOGIN_TARGET_NAME = 1580;  // counted name
constexpr ULONG ISER_LOGIN_PORTAL_COUNT = 2048;
constexpr ULONG ISER_LOGIN_VARIABLE_PART = 2512;
// A counted name of the WMI classes: u16 byte count and 223 UTF-16 characters.
constexpr ULONG ISER_WMI_COUNTED_NAME_SIZE = 448;

// 0, or the discovery status that refuses the LoginToTarget input.
ULONG qviSpValidateLoginInput(const UCHAR* input, ULONG inputSize);
// The CHAP lengths of a LoginToTarget input against the initiator's secret: 0 or the
// discovery status.
ULONG qviSpCheckChapLengths(const UCHAR* input, ULONG initiatorSecretLength);

// The work item of a persistent LoginToTarget: records the entry and answers 0.
IO_WORKITEM_ROUTINE AddPersistentTarget;

// The discovery status of a login completion reason.
ULONG WmiStatusOfLoginReason(ULONG reason);
// The completion of a WMI LoginToTarget login: answers the waiting request; TRUE when
// the record is finished (a failed login), FALSE when it stays with its session.
BOOLEAN ReportWMILoginToTargetStatus(iSCSIHBAExtension* adapter, struct iscsi_connection* connection,
                                     struct plogin* login, ULONG reason);

// LogoutFromTarget of the session or queued login whose record is `id`: 0 when the
// request is kept (answered later), else the discovery status to answer with ERROR.
// `ticket` is the request's (WmiRequestTicket), kept with it.
ULONG qviSpProcessLogOutFromTarget(iSCSIHBAExtension* adapter, ULONG64 id, PSCSIWMI_REQUEST_CONTEXT request,
                                   LONG ticket);
// SendTargets on the session whose record is `id`: the Text exchange is queued and the
// request answered by ReplySendTargets; STATUS_UNSUCCESSFUL when it cannot be queued.
NTSTATUS iSpProcessSendTargets(iSCSIHBAExtension* adapter, ULONG64 id, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket);
// The SendTargets request waiting on the connection, taken from its record so that no
// other path answers it; null when none waits. Called under the initiator node's lock:
// the caller answers it with AnswerFailedSendTargets once that lock is dropped.
PSCSIWMI_REQUEST_CONTEXT TakeSendTargetsRequest(struct iscsi_connection* connection);
void AnswerFailedSendTargets(iSCSIHBAExtension* adapter, PSCSIWMI_REQUEST_CONTEXT request);
// Copies a received Text Response's data into the output buffer of the SendTargets
// request waiting on the connection, behind what came before; under the node lock, where
// a time-out withdraws the request, so that a request given back is not written.
void CopySendTargetsText(struct iscsi_connection* connection, const struct iscsi_pdu* pdu);
// A record whose connection is released: its waiting SendTargets request, if any, is
// answered as failed. Takes the initiator node's lock.
void FailPendingSendTargets(iSCSIHBAExtension* adapter, struct plogin* record);
// The logout completion of a WMI request: (connection, the WMI request context).
void ReplyWMISRB(struct iscsi_connection* connection, PVOID context);
// A logout that waited too long: its WMI request is answered 0. Called under the
// initiator node's lock.
void ReplyWMILogout(struct iscsi_connection* connection);
// Answers the WMI LogoutFromTarget request 0 with 4 bytes (a session that leaves
// the login machinery while a logout waits for it); the caller claimed the request
// (ClaimWMICommand) when it took it from its record.
void AnswerWmiLogoutRequest(iSCSIHBAExtension* adapter, PSCSIWMI_REQUEST_CONTEXT request);
// A request that timed out: every login record that keeps it (under `ticket`) for its
// answer lets go, and the time-out claims it in the same hold of the node lock, so that a
// method still running finds it answered before it leaves it with a record
// (WmiRequestOpen). FALSE when whoever took it from a record first claimed it, and
// answers it.
BOOLEAN ForgetWmiRequest(iSCSIHBAExtension* adapter, PSCSIWMI_REQUEST_CONTEXT request, LONG ticket);
// The work item after a WMI login of a normal session: rewrites its persistent entry
// when it has one, answers the request and drops the session reference the login took.
IO_WORKITEM_ROUTINE RefreshPersistentTargetWorkItem;
