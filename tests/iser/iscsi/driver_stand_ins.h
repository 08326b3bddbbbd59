// Stand-ins for the iSER driver services the iSCSI library calls, until the driver
// exists: event-log entries are kept for the tests to read, command contexts come from
// a per-session pool the test fills, and the ISID table is a plain list.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ntddk.h>

struct iscsi_session;
struct iSCSIHBAExtension;
struct iscsi_connection;
struct iscsi_scsi_command;

namespace iscsi_test {

struct EventLogEntry {
    PVOID object;
    ULONG id;
    std::string text;
};

std::vector<EventLogEntry>& EventLog();

// Gives the session `count` zeroed command contexts (GetSC takes them, PutSC returns
// them, FreeSCs frees them).
void GiveCommandContexts(iscsi_session* session, ULONG count);
// Contexts of the session that are in the pool right now.
ULONG FreeCommandContexts(iscsi_session* session);

// The ISID table: the 8-byte ISIDs AddISID accepted and RemoveISID has not removed.
std::vector<ULONG64>& IsidTable();

// AllocResourcesForSession answers false while this is set.
bool& FailSessionResources();

// Redirections handed to the driver.
struct Redirection {
    ULONG family;
    ULONG64 ipv6_high;
    ULONG64 ipv6_low;
    ULONG ipv4;
    USHORT port;
};
std::vector<Redirection>& Redirections();

// An adapter record with its locks and pools laid out; FreeAdapter frees the sessions
// on its free-session list and the PDUs of its global pool.
void InitAdapter(iSCSIHBAExtension* adapter);
void FreeAdapter(iSCSIHBAExtension* adapter);

// Connections marked closed through MarkConnectionAsClosed.
struct ClosedConnection {
    iscsi_connection* connection;
    ULONG close_type;
    ULONG close_value;
    ULONG close_reason;
};
std::vector<ClosedConnection>& ClosedConnections();

// SendTargets replies: the text length and the result.
struct SendTargetsReply {
    iscsi_connection* connection;
    ULONG length;
    NTSTATUS result;
};
std::vector<SendTargetsReply>& SendTargetsReplies();

// Bus changes reported to Storport, by adapter.
std::vector<PVOID>& BusChanges();

// Close requests of the socket teardown, in order.
enum class CloseRequest { Abort, Close, AbortReply, Destroy };
struct ConnectionCloseRequest {
    iscsi_connection* connection;
    CloseRequest request;
};
std::vector<ConnectionCloseRequest>& CloseRequests();

// The (session, LUN) pairs IsLunResetPending answers true for.
std::set<std::pair<iscsi_session*, ULONG>>& LunsUnderReset();

// Empties every record above (call at the start of a test).
void ResetDriverStandIns();

// What the driver sets in a command it got from iscsi_scsi_command_alloc before handing
// it to the library: the data buffer and length, and the transfer progress at zero.
void PrepareCommand(iscsi_scsi_command* command, ULONG length, void* buffer);

}  // namespace iscsi_test
