// Sessions, connections and SCSI commands of the iSCSI library: the three records, how
// they are created, linked, closed and freed, sent-PDU release and command queues.
// The driver decides when; the library keeps the records consistent.
#pragma once

#include "iscsi/key_list.h"
#include "iscsi/pdu.h"

struct iscsi_node;
struct iscsi_initiator_target;
struct iscsi_auth_node;
struct iscsi_auth_session;
struct iscsi_auth_connection;
struct iscsi_timer;
struct iSCSIHBAExtension;

// ---------------------------------------------------------------------------
// Queues of commands and connections, shaped like iscsi_pdu_queue.

struct iscsi_scsi_command;
struct iscsi_connection;

struct iscsi_scmd_queue {
    os_spinlock* lock;
    LONG count;
    iscsi_scsi_command* head;
    iscsi_scsi_command* tail;
    os_spinlock lock_storage;
};
static_assert(sizeof(iscsi_scmd_queue) == sizeof(iscsi_pdu_queue));

struct iscsi_connection_list {
    os_spinlock* lock;
    LONG count;
    iscsi_connection* head;
    iscsi_connection* tail;
    os_spinlock lock_storage;
};
static_assert(sizeof(iscsi_connection_list) == sizeof(iscsi_pdu_queue));

// A list of data buffers (a session's PDU data pool): each buffer's free-list link is
// in its last 8 bytes (node.h).
struct iscsi_sglist_buffer_pool {
    os_spinlock* lock;
    LONG count;
    UCHAR* head;
    UCHAR* tail;
    os_spinlock lock_storage;
};

// ---------------------------------------------------------------------------
// Session.

// Session flag bits.
constexpr ULONG ISCSI_SESSION_DRIVER_FLAG0 = 0x01;
constexpr ULONG ISCSI_SESSION_DRIVER_FLAG1 = 0x02;
constexpr ULONG ISCSI_SESSION_LOGGED_IN = 0x08;  // sequence numbers come from received PDUs
constexpr ULONG ISCSI_SESSION_CLOSING = 0x10;
constexpr ULONG ISCSI_SESSION_NO_NEW_CONNECTION = 0x40;
constexpr ULONG ISCSI_SESSION_TARGET_DETACHED = 0x80;
// With 0x80, a session a SendTargets reply answers as closing.
constexpr ULONG ISCSI_SESSION_SEND_TARGETS_CLOSING = 0x100;

constexpr UCHAR ISCSI_NO_TARGET_ID = 255;
constexpr ULONG ISCSI_TARGET_NAME_SIZE = 256;

// Initiator session id: type T, qualifier A, C, B, D; sent as T|A, B, C, D (6 bytes).
struct iscsi_isid {
    UCHAR type;
    UCHAR a;
    UCHAR c;
    UCHAR pad;
    USHORT b;
    USHORT d;
};
static_assert(sizeof(iscsi_isid) == 8);
static_assert(offsetof(iscsi_isid, b) == 4 && offsetof(iscsi_isid, d) == 6);

// Bytes behind every session record that the driver keeps for itself (its logical-unit
// entries), after the first ISCSI_SESSION_OWNER_BYTES.
constexpr ULONG ISCSI_SESSION_OWNER_BYTES = 16;
constexpr ULONG ISCSI_SESSION_DRIVER_BYTES = 32768;

struct iscsi_session {
    os_spinlock* lock;
    // Connections; commands waiting for a CmdSN; commands sent (found by ITT, task
    // management requests too); a third command queue that is only ever emptied.
    iscsi_connection_list connections;
    iscsi_scmd_queue new_commands;
    iscsi_scmd_queue active_commands;
    iscsi_scmd_queue other_commands;
    iscsi_sglist_buffer_pool* sglist_buffer_pool;  // filled by the driver
    void* sglist_block_pool;                       // none in this system: sglists never grow
    // The driver's session resources: the PDU data pool, and the block of command
    // contexts with the free list GetSC takes them from.
    iscsi_sglist_buffer_pool pdu_data;
    void* command_block;
    iscsi_scmd_queue free_commands;
    os_spinlock* state_lock;       // connection states and teardown decisions
    os_spinlock* submission_lock;  // held while commands are numbered and sent
    UCHAR target_id;               // ISCSI_NO_TARGET_ID until the driver binds one
    UCHAR boot;
    iSCSIHBAExtension* adapter;
    iscsi_session* next;  // in the node's session list, or the adapter's free-session list
    iscsi_connection* leading_connection;
    os_socket* leading_socket;
    char target_name[ISCSI_TARGET_NAME_SIZE];
    iscsi_node* node;
    iscsi_kvp* keys;  // session key list (13 entries), present during login
    USHORT type;      // ISCSI_SESSION_TYPE_DISCOVERY or _NORMAL
    USHORT tsih;      // 0 until the target assigns one
    ULONG flags;
    iscsi_isid isid;
    ULONG cmd_sn;
    ULONG exp_cmd_sn;
    ULONG max_cmd_sn;
    ULONG window;  // MaxCmdSN - ExpCmdSN + 1 at login, in serial arithmetic

    iscsi_auth_node* auth_policy;  // built by the driver for the login
    iscsi_auth_session* auth;
    iscsi_initiator_target* target;
    ULONG target_portal_group_tag;

    // Negotiated at login (iscsi_session_keys_read_setting).
    ULONG max_connections;
    ULONG max_outstanding_r2t;
    ULONG first_burst_length;  // never above max_burst_length, a multiple of 4
    ULONG max_burst_length;
    ULONG default_time2wait;
    ULONG default_time2retain;
    ULONG error_recovery_level;
    UCHAR options;  // ISCSI_SESSION_OPT_*

    // Initiator task tags; the counter also numbers the non-SCSI requests.
    ULONG tag_counter;
    ULONG tags_outstanding;
    ULONG tag_limit;   // all ones
    void* tag_layout;  // no layout record in this system

    // The most commands and task management requests in flight at once, each of which is
    // answered into one of the transport's posted receives; 0 for no limit.
    ULONG command_limit;

    UCHAR lun_reset_active;     // raised by the driver while a LUN reset is handled
    UCHAR target_reset_active;  // and while a target reset is handled

    os_spinlock lock_storage;
    os_spinlock state_lock_storage;
    os_spinlock submission_lock_storage;
    // Counted by the transport.
    volatile LONG64 pdus_sent;
    volatile LONG64 pdus_received;
    volatile LONG64 bytes_received;
    volatile LONG64 bytes_sent;  // whole messages posted: iSER header, BHS and data
    void* extra;  // the owner's `extra` bytes, behind the record; null when none
};

// A session with `extra` bytes for its owner behind it; null when out of memory.
iscsi_session* iscsi_session_alloc(ULONG extra);
// Closes and destroys the connections, drops the commands, unlinks the session from its
// node and releases it: a Normal session goes to the adapter's free-session list, a
// Discovery session is freed.
int iscsi_session_free(iscsi_session* session);
// -26 when the session is closing; the first connection becomes the leading one.
int iscsi_session_add_connection(iscsi_session* session, iscsi_connection* connection);
void iscsi_session_add_to_node(iscsi_session* session, iscsi_node* node);
void iscsi_session_remove_from_node(iscsi_session* session);
// No new connection may join, and the session and its connections are closing.
void iscsi_session_set_closing(iscsi_session* session);

// ---------------------------------------------------------------------------
// Connection.

// Connection flag bits.
constexpr ULONG ISCSI_CONNECTION_INITIATOR = 0x01;
constexpr ULONG ISCSI_CONNECTION_CLOSED = 0x04;
constexpr ULONG ISCSI_CONNECTION_CLOSING = 0x10;           // no login or text request may start
constexpr ULONG ISCSI_CONNECTION_LOGOUT_REQUESTED = 0x20;  // becomes CLOSING at the Logout Response
constexpr ULONG ISCSI_CONNECTION_LEADING = 0x40;
constexpr ULONG ISCSI_CONNECTION_REQUEST_SENT = 0x200;     // a login, logout or text request went out
constexpr ULONG ISCSI_CONNECTION_LOGGING_OUT = 0x400;      // its Logout Request is out: no new command goes
constexpr ULONG ISCSI_CONNECTION_LOGIN_ACTIVE = 0x1000;    // counted in the node
constexpr ULONG ISCSI_CONNECTION_DRIVER_KEEPS = 0x20000;   // termination leaves it to the driver

// Connection states.
constexpr UCHAR ISCSI_CONN_STATE_NEW = 0;
constexpr UCHAR ISCSI_CONN_STATE_SECURITY = 4;
constexpr UCHAR ISCSI_CONN_STATE_OPERATIONAL = 5;
constexpr UCHAR ISCSI_CONN_STATE_FULL_FEATURE = 6;
constexpr UCHAR ISCSI_CONN_STATE_LOGOUT = 7;
constexpr UCHAR ISCSI_CONN_STATE_TERMINATED = 9;

constexpr ULONG ISCSI_ADDRESS_IPV4 = 1;
constexpr ULONG ISCSI_ADDRESS_IPV6 = 2;

// MaxRecvDataSegmentLength before anything is negotiated.
constexpr ULONG ISCSI_DEFAULT_SEGMENT_LIMIT = 8192;

// Login stage byte.
constexpr UCHAR ISCSI_LOGIN_CSG_MASK = 0x03;
constexpr UCHAR ISCSI_LOGIN_NSG_SHIFT = 2;
constexpr UCHAR ISCSI_LOGIN_NSG_MASK = 0x0c;
constexpr UCHAR ISCSI_LOGIN_TRANSIT = 0x10;

struct iscsi_connection {
    os_spinlock* lock;
    iscsi_pdu_queue tx_pool;
    iscsi_pdu_queue rx_pool;
    iscsi_pdu_queue login_responses;  // Login Responses with the C bit wait here
    iscsi_pdu_queue sent;
    iscsi_socket* socket;
    iscsi_connection* next;  // in the session's list
    iscsi_timer* timer;      // the driver's watchdog reads it
    iscsi_session* session;
    ULONG flags;
    UCHAR state;
    UCHAR mode;                  // the driver sets 0; shown in PDU diagnostics
    UCHAR header_digest_length;  // 0 or 4
    UCHAR data_digest_length;    // 0 or 4
    USHORT cid;
    ULONG exp_stat_sn;  // advanced by the receive path, read by senders on any processor
    // Set by the driver.
    ULONG local_ipv4;
    USHORT source_port;
    ULONG target_ipv4;
    UCHAR local_ipv6[16];
    UCHAR target_ipv6[16];
    ULONG address_family;  // ISCSI_ADDRESS_IPV4 or _IPV6
    USHORT target_port;    // network order

    ULONG send_limit;  // largest data segment this side sends; 8192 until negotiated
    ULONG recv_limit;  // largest data segment this side accepts; 8192 until negotiated
    ULONG tx_pool_size;
    ULONG rx_pool_size;
    ULONG target_recv_segment_length;     // TargetRecvDataSegmentLength received; 0 until then
    ULONG initiator_recv_segment_length;  // InitiatorRecvDataSegmentLength received; 0 until then
    iscsi_pdu* rx_pdu;  // under reassembly

    // Login text being sent.
    ULONG login_text_length;
    ULONG login_text_remaining;
    char* login_text;

    iscsi_kvp* keys;  // connection key list (17 entries), present during login
    UCHAR login_stage;  // ISCSI_LOGIN_CSG_MASK, _NSG_MASK, _TRANSIT
    iscsi_auth_connection* auth;

    // Read by the driver's watchdog.
    ULONG login_outstanding;
    ULONG logout_outstanding;
    ULONG text_outstanding;
    // The watchdog pass that last counted the three above, under the node lock: a pass
    // that walks the sessions again counts none twice.
    ULONG watchdog_pass;

    os_spinlock lock_storage;
    iscsi_socket isock;
    os_socket osock;
};

// The connection's flag word is changed by the receive path, the senders and the driver
// on different processors: bits are set and cleared atomically, and read so.
inline ULONG iscsi_connection_flags(const iscsi_connection* connection)
{
    return static_cast<ULONG>(os_read_atomic(reinterpret_cast<const LONG volatile*>(&connection->flags)));
}
inline void iscsi_connection_set_flags(iscsi_connection* connection, ULONG bits)
{
    os_or_atomic(reinterpret_cast<LONG volatile*>(&connection->flags), static_cast<LONG>(bits));
}
// Clears the bits; returns the ones of them that were set.
inline ULONG iscsi_connection_clear_flags(iscsi_connection* connection, ULONG bits)
{
    return static_cast<ULONG>(os_and_atomic(reinterpret_cast<LONG volatile*>(&connection->flags),
                                            static_cast<LONG>(~bits))) &
           bits;
}

// The state moves on the receive path (the login), on the driver's threads (a logout,
// the release) and is read on others (the receive dispatch, the close, the adapter's
// stop): read and written atomically. A write a reader decides under a lock is made
// under that lock as well.
inline UCHAR iscsi_connection_state(const iscsi_connection* connection) { return ReadUCharAcquire(&connection->state); }
inline void iscsi_connection_set_state(iscsi_connection* connection, UCHAR state)
{
    WriteUCharRelease(&connection->state, state);
}

// A laid-out connection (ISCSI_CONNECTION_INITIATOR when `initiator`); null when out of
// memory.
iscsi_connection* iscsi_connection_create(int initiator);
// Lays out a zeroed record; returns its size.
ULONG iscsi_connection_init(iscsi_connection* connection);
// Marks it closed, drops its commands from the session's queues and releases its socket.
int iscsi_connection_close(iscsi_connection* connection);
// Unlinks it from its session and releases its socket, PDUs, pools and login state;
// 1 for a null connection.
int iscsi_connection_cleanup(iscsi_connection* connection);
int iscsi_connection_destroy(iscsi_connection* connection);
// The PDU under reassembly, or a fresh one from the receive pool (null when none).
iscsi_pdu* iscsi_connection_rx_pdu(iscsi_socket* isock);
// Prepares the PDU's lengths and hands it alone to the transport; the hook's result.
int iscsi_connection_send_pdu(iscsi_connection* connection, iscsi_pdu* pdu, iscsi_pdu_queue* keep);
// Releases the sent PDUs ahead of the first whose sequence number is at or after `sn`
// in serial arithmetic; those the transport gives back when sent stay.
void iscsi_connection_clean_sentq(iscsi_connection* connection, ULONG sn);
// The transport's send of a PDU marked ISCSI_PDU_RELEASE_WHEN_SENT completed: it leaves
// the sent queue for its pool. Up to DISPATCH_LEVEL.
void iscsi_connection_send_done(iscsi_pdu* pdu);

// Serial number arithmetic on 32 bits: b follows a.
inline bool iscsi_sn_after(ULONG b, ULONG a) { return b != a && ULONG(b - a) < 0x80000000u; }
// Commands the target takes from ExpCmdSN on (RFC 3720): MaxCmdSN one before ExpCmdSN
// is a closed window; a MaxCmdSN further behind, or not after ExpCmdSN in serial
// arithmetic (half the number space ahead), names no window at all.
inline ULONG iscsi_cmd_window(ULONG exp_cmd_sn, ULONG max_cmd_sn)
{
    const ULONG open = max_cmd_sn - exp_cmd_sn + 1;
    return open <= 0x80000000u ? open : 0;
}

// ---------------------------------------------------------------------------
// SCSI command.

// Command flags.
constexpr ULONG ISCSI_SCMD_READ = 0x2;
constexpr ULONG ISCSI_SCMD_WRITE = 0x4;
constexpr ULONG ISCSI_SCMD_SENSE = 0x8;
constexpr ULONG ISCSI_SCMD_DDP_TAG = 0x20;
constexpr ULONG ISCSI_SCMD_SESSION_TAG = 0x40;
constexpr ULONG ISCSI_SCMD_STATUS = 0x800;
constexpr ULONG ISCSI_SCMD_OVERFLOW = 0x1000;
constexpr ULONG ISCSI_SCMD_UNDERFLOW = 0x2000;
constexpr ULONG ISCSI_SCMD_BIDI_OVERFLOW = 0x4000;
constexpr ULONG ISCSI_SCMD_BIDI_UNDERFLOW = 0x8000;
constexpr ULONG ISCSI_SCMD_ALLOCATED = 0x40000;

// Second flags word.
constexpr ULONG ISCSI_SCMD_ABORTED = 0x2;

// What a context carries. A PDU names a context by its task tag and acts only on one of
// the kind it answers: a target cannot end a task management request with a SCSI
// Response, nor a SCSI command with a Task Management Function Response.
constexpr UCHAR ISCSI_SCMD_KIND_SCSI = 0;
constexpr UCHAR ISCSI_SCMD_KIND_TASK_MANAGEMENT = 1;

// Command states.
constexpr UCHAR ISCSI_SCMD_STATE_SENDING = 2;
constexpr UCHAR ISCSI_SCMD_STATE_SENT = 6;
constexpr UCHAR ISCSI_SCMD_STATE_COMPLETED = 7;

constexpr ULONG ISCSI_CDB_MAX = 20;
constexpr ULONG ISCSI_NO_TAG = 0xFFFFFFFF;

// Called with the command's completion context and the connection.
typedef void (*iscsi_scsi_command_completion)(void* context, iscsi_connection* connection);

struct iscsi_scsi_command {
    os_spinlock* lock;
    iscsi_pdu_queue data_queue;  // Data-Out PDUs built and not yet sent
    iscsi_pdu_queue keep_queue;  // PDUs of this command handed to the transport
    iscsi_scsi_command* next;
    iscsi_session* session;
    iscsi_connection* connection;
    iscsi_pdu* pdu;  // the SCSI Command PDU while it is built
    ULONG flags;
    UCHAR kind;  // ISCSI_SCMD_KIND_*, set before the context is queued as active
    UCHAR state;
    UCHAR scsi_status;
    UCHAR response;
    ULONG tag;
    ULONG cmd_sn;
    ULONG itt;
    UCHAR lun;  // BHS byte 9
    ULONG expected_length;
    ULONG remaining;  // bytes still expected
    ULONG sg_count;
    ULONG residual;
    void* sglist;  // entries of the buffer, or the flat buffer when sg_count is 0
    ULONG sense_length;
    UCHAR* sense;
    ULONG immediate_length;
    ULONG unsolicited_length;
    ULONG burst_limit;      // writes: MaxBurstLength
    ULONG next_r2t_offset;  // writes
    ULONG next_offset;      // reads: next expected buffer offset
    ULONG next_data_sn;     // reads
    ULONG expected_r2t_sn;
    ULONG r2ts_received;
    ULONG cdb_length;
    UCHAR cdb[ISCSI_CDB_MAX];
    void* completion_context;
    void* completion_area;
    void* srb;
    iSCSIHBAExtension* adapter;
    void* read_registration;   // the transport's
    void* write_registration;  // the transport's
    void* data_mdl;            // the MDL of the request's data buffer, for the transport
    // The driver's, for a task management request: what it needs of its SRB after the
    // send (the SRB's srbq ticket and address), kept while the SRB was its own. Once the
    // SRB went back the port may hand it out again: it is not read then.
    LONG srb_ticket;
    UCHAR srb_path_id;
    UCHAR srb_target_id;
    void* aborted_srb;  // an abort's: the SRB it names, and that SRB's ticket
    LONG aborted_ticket;
    ULONG flags2;              // ISCSI_SCMD_ABORTED
    iscsi_scsi_command_completion completion;
    UCHAR ignore;  // the request was completed elsewhere
    // Under the command's lock: the senders still handing its PDUs to the transport, and
    // a completion that came meanwhile and waits for the last of them.
    UCHAR completion_deferred;
    LONG senders;
    // Set by the first PDU that carries this use's status (iscsi_scsi_command_take_status):
    // a target that repeats a response, or answers after the command ended, finds it set.
    LONG answered;
    // The owner's reference (given back by iscsi_scsi_command_free, once) and one for each
    // path that found the command and still uses it: the context goes back to the pool
    // with the last.
    LONG references;
    LONG released;
    os_spinlock lock_storage;
};

// A command from the session's pool, bound to the leading connection; null (counted
// in noSCInPool) when the pool is empty.
iscsi_scsi_command* iscsi_scsi_command_alloc(iscsi_session* session);
// Gives the owner's reference back; a second call for the same use is a no-op. The
// command goes back to the pool once no path holds it any more.
void iscsi_scsi_command_free(iscsi_scsi_command* command);
// A reference for a path that uses a command it found (held while the command is on a
// queue it found it on, under that queue's lock), and its release.
void iscsi_scsi_command_hold(iscsi_scsi_command* command);
void iscsi_scsi_command_release(iscsi_scsi_command* command);
void iscsi_scsi_command_unmap(iscsi_scsi_command* command);

void iscsi_scmdq_init(iscsi_scmd_queue* queue);
void iscsi_scmdq_enqueue(iscsi_scmd_queue* queue, iscsi_scsi_command* command);
iscsi_scsi_command* iscsi_scmdq_dequeue(iscsi_scmd_queue* queue);
// The number of commands on the queue, read under its lock: other processors link and
// unlink commands while it is read.
LONG iscsi_scmdq_count(iscsi_scmd_queue* queue);
// Unlinks the command under the queue's lock; 0, or -10 when it is not on the queue.
int iscsi_scmdq_remove(iscsi_scmd_queue* queue, iscsi_scsi_command* command);
// The same, the caller holding the queue's lock.
int iscsi_scmdq_remove_nolock(iscsi_scmd_queue* queue, iscsi_scsi_command* command);
// The context of this kind with this ITT, left on the queue; the caller holds the queue's
// lock. The reserved tag 0xffffffff names no task: it never matches (a context not yet
// numbered carries it).
iscsi_scsi_command* iscsi_scmdq_find_by_itt_nolock(iscsi_scmd_queue* queue, ULONG itt, UCHAR kind);
// The same, with a reference the caller releases (iscsi_scsi_command_release); null when
// none.
iscsi_scsi_command* iscsi_scmdq_find_held(iscsi_scmd_queue* queue, ULONG itt, UCHAR kind);
// Takes the status of the command's current use for the caller: true for the first PDU
// that carries it, false for any later one (which must then leave the command alone).
bool iscsi_scsi_command_take_status(iscsi_scsi_command* command);
// Whether a PDU carrying status was taken for the command's current use.
bool iscsi_scsi_command_answered(const iscsi_scsi_command* command);
// Frees every command of the queue.
void iscsi_scmdq_free(iscsi_scmd_queue* queue);

// The connection's ExpStatSN as a sender on another processor reads it, and its advance
// by the receive path: atomic, so that neither sees a torn or stale-forever word.
inline ULONG iscsi_connection_exp_stat_sn(const iscsi_connection* connection)
{
    return static_cast<ULONG>(os_read_atomic(reinterpret_cast<const LONG volatile*>(&connection->exp_stat_sn)));
}
inline void iscsi_connection_advance_exp_stat_sn(iscsi_connection* connection)
{
    os_inc_atomic(reinterpret_cast<LONG volatile*>(&connection->exp_stat_sn));
}
// Unlinks and frees the commands of the queue that belong to the connection.
void iscsi_scmdq_free_by_conn(iscsi_scmd_queue* queue, iscsi_connection* connection);

// The object the driver's event log writes under for this session or connection; null
// until the driver attached the session to its adapter.
PVOID iscsi_session_event_object(const iscsi_session* session);
PVOID iscsi_connection_event_object(const iscsi_connection* connection);
