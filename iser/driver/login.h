// Login management: the target login records and their queues, the login attempts, the
// login key text, received messages during and after the login, and logouts as far as
// the login queues need them.
#pragma once

#include <netioapi.h>

#include "iscsi/driver_services.h"

// Login status: what a record's completion routine receives.
constexpr ULONG LOGIN_STATUS_SUCCESS = 0;
constexpr ULONG LOGIN_STATUS_NO_CONNECTION = 2;
constexpr ULONG LOGIN_STATUS_NO_RESOURCES = 3;
constexpr ULONG LOGIN_STATUS_AUTH_FAILED = 4;
constexpr ULONG LOGIN_STATUS_INITIATOR_ERROR = 5;
constexpr ULONG LOGIN_STATUS_TARGET_ERROR = 6;
constexpr ULONG LOGIN_STATUS_NO_ROUTE = 7;
constexpr ULONG LOGIN_STATUS_STAGE_MISMATCH = 9;
constexpr ULONG LOGIN_STATUS_PROTOCOL_ERROR = 10;
constexpr ULONG LOGIN_STATUS_REDIRECTED = 14;
constexpr ULONG LOGIN_STATUS_TIMED_OUT = 15;
constexpr ULONG LOGIN_STATUS_TARGET_NOT_FOUND = 16;
constexpr ULONG LOGIN_STATUS_AUTHZ_FAILED = 17;

// Logins in progress at once; further records wait on loginPendingq.
constexpr LONG LOGIN_MAX_IN_PROGRESS = 64;
// The login key text: every item with its NUL. The largest text (three 255-character
// names, both CHAP items with 255-character names and secrets) fits.
constexpr ULONG LOGIN_KEY_TEXT_SIZE = 2048;
// A connect that fails for want of a network is tried once more after this wait.
constexpr NTSTATUS LOGIN_CONNECT_RETRYABLE = static_cast<NTSTATUS>(0xC0010011);

// Types of QueueISCSICommand.
constexpr ULONG ISCSI_COMMAND_LOGIN = 0;
constexpr ULONG ISCSI_COMMAND_LOGOUT = 2;
constexpr ULONG ISCSI_COMMAND_SEND_TARGETS = 3;

// A zero-filled record; with `reserve`, the first free target id slot (or one reserved
// for this name) is taken for it. Null when out of memory, or when a slot is asked for and
// none is free (a record without its own slot would name another target's).
plogin* AllocTargetLoginInfo(iSCSIHBAExtension* adapter, BOOLEAN reserve, const char* targetName);
void FreeTargetLoginInfo(iSCSIHBAExtension* adapter, plogin* record);
// Queues the record for a login attempt; the work item's queueing result, or 0.
NTSTATUS AddAndProcessPendingLoginQueue(iSCSIHBAExtension* adapter, plogin* record);
// The same for a record that no caller is left to answer for: one that cannot be queued
// (no work item free) ends as a failed login (no resources) through its own routine,
// which keeps it for a later round or frees it and its target id.
void QueueLoginOrEndIt(iSCSIHBAExtension* adapter, plogin* record);
void ProcessLoginPendingQueue(iSCSIHBAExtension* adapter);
IO_WORKITEM_ROUTINE TryLogin;
iscsi_session* EstablishSession(iSCSIHBAExtension* adapter, plogin* record, const SOCKADDR_INET* source,
                                const UCHAR* nextHopMac);
NTSTATUS CreateLoginKeyText(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record);
// Writes the key text into `buffer` (LOGIN_KEY_TEXT_SIZE bytes); its length, every item
// with its NUL, or 0 when it does not fit.
ULONG FormatLoginKeyText(const plogin* record, char* buffer, ULONG size);
int FillConnectionKeys(iscsi_connection* connection, char* text, ULONG length);
void LoginComplete(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status);
void ReportLoginFailure(iSCSIHBAExtension* adapter, plogin* record, ULONG status);
BOOLEAN DummyLoginComplete(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status);
void RemoveFromProcessLoginQ(iSCSIHBAExtension* adapter, plogin* record);
// Puts a record at the tail of one of the login queues, the caller holding its lock.
void LoginQueueAppend(LoginQueue* queue, plogin* record);
// Takes a record off one of the login queues, the caller holding its lock; false when
// the record is not on it.
bool LoginQueueUnlink(LoginQueue* queue, plogin* record);
// Takes a record off the adapter's login queue under that queue's lock.
void RemoveFromLoginQueue(iSCSIHBAExtension* adapter, plogin* record);
BOOLEAN AnswerPendingLogout(iSCSIHBAExtension* adapter, plogin* record);
// The login status of a library login result.
ULONG LoginStatusFromResult(int result);
// The transport hands each received PDU here: its BHS, the data segment of
// `dataLength` bytes, and the command the transport matched (or null).
int CreateNonDdpIscsiPdu(iscsi_connection* connection, const UCHAR* bhs, const UCHAR* data, ULONG dataLength,
                         iscsi_scsi_command* command);
// Queues a non-SCSI request on a connection: ISCSI_COMMAND_LOGIN, _LOGOUT (with its
// completion routine and context) or _SEND_TARGETS.
NTSTATUS QueueISCSICommand(ULONG type, iscsi_connection* connection, void (*completion)(iscsi_connection*, PVOID),
                           PVOID context);
void ISCSILogOutComplete(iscsi_connection* connection, PVOID context);

// Recovery: the completion routine of persistent, recovery and hibernation logins (true
// when the record is finished), the move back to recovery_loginq, the watchdog's rounds.
BOOLEAN LoginRecoveryComplete(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status);
void MoveFromProcessToRecoveryLoginQ(iSCSIHBAExtension* adapter, plogin* record);
void StartRecoveryLogins(iSCSIHBAExtension* adapter);
// A record of the target id is pending or in progress; the caller holds the node lock.
BOOLEAN CheckLoginQueuesForTarget(iSCSIHBAExtension* adapter, ULONG targetId);

void ScheduleLoginToPersistentTargets(iSCSIHBAExtension* adapter);
// Re-logins of the records parked for hibernation; none left clears isRestarting.
void DoHiberLogins(iSCSIHBAExtension* adapter);
// Queues a logout on a connection in full feature phase.
NTSTATUS CloseISCSIConnection(iscsi_connection* connection);
// The boot login's state (bootLoginDone).
constexpr ULONG BOOT_LOGIN_PENDING = 0;
constexpr ULONG BOOT_LOGIN_LOGGED_IN = 1;
constexpr ULONG BOOT_LOGIN_FAILED = 2;
// The completion routine of the iBFT boot login: a failed one is finished (freed); a
// logged-in one is bound to its target id and becomes the boot session.
BOOLEAN LoginCompleteBoot(iSCSIHBAExtension* adapter, iscsi_connection* connection, plogin* record, ULONG status);
// Whether the record's target is the boot target; when the adapter has no iBFT boot
// record of its own, the session's details are kept for the crash-dump context.
BOOLEAN CheckRecoveredBootTarget(iSCSIHBAExtension* adapter, plogin* record, iscsi_connection* connection);
