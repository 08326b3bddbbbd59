// The iSER driver around the iSCSI library in its tests: the adapter is a device
// extension of a Storport adapter (so its bus changes and event-log entries reach the
// platform), the event log, ISIDs and session resources are the driver's own, and the
// services of later driver work (connection teardown, redirection, SendTargets replies)
// are recording stand-ins.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ntddk.h>

struct iscsi_session;
struct iSCSIHBAExtension;
struct iscsi_connection;
struct iscsi_scsi_command;

namespace g7 {
class Machine;
}

namespace iscsi_test {

struct EventLogEntry {
    std::string object;  // the logging device's (or driver's) name
    ULONG id;
    std::string text;
};

// The machine's event-log entries (the driver's writer), oldest first; ClearEventLog
// forgets them.
std::vector<EventLogEntry> EventLog();
void ClearEventLog();

// Gives the session the driver's block of command contexts, of which `count` stay free
// (GetSC takes them, PutSC returns them, FreeSCs frees the block).
void GiveCommandContexts(iscsi_session* session, ULONG count);
// Contexts of the session that are in the pool right now.
ULONG FreeCommandContexts(iscsi_session* session);

// The driver-wide ISID table: the ISIDs AddISID accepted and RemoveISID has not removed.
std::vector<ULONG64> IsidTable();
void PutIsid(ULONG64 isid);
void ClearIsidTable();

// Makes the next session's resources fail (its command block cannot be allocated).
void FailSessionResources(g7::Machine& machine);

// Redirections handed to the driver.
struct Redirection {
    ULONG family;
    ULONG64 ipv6_high;
    ULONG64 ipv6_low;
    ULONG ipv4;
    USHORT port;
};
std::vector<Redirection>& Redirections();
// What the driver answers a redirection with (STATUS_SUCCESS unless a test says).
NTSTATUS& RedirectionResult();

// A Storport adapter (added, not started) whose device extension is the iSER adapter
// record, with its queues and locks laid out. FreeAdapter frees the sessions on its
// stale-session list and the PDUs of its global pool, and removes the adapter.
iSCSIHBAExtension* InitAdapter();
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

// Bus changes the adapter reported to Storport since the last ResetDriverStandIns.
uint64_t BusChangeCount();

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
// it to the library: the data buffer and its length, and no residual. The transfer's
// progress (offsets, sequence numbers, burst state) is the allocation's to clear.
void PrepareCommand(iscsi_scsi_command* command, ULONG length, void* buffer);

}  // namespace iscsi_test
