// Host layer of the iSCSI library: named spin locks, tagged zero-filled allocation, bit
// and byte-order helpers, the number parser, and the library's half of a connection's
// endpoint. Every other file of the library reaches the operating system only through
// these routines.
#pragma once

#include <ntddk.h>

struct iscsi_pdu;
struct iscsi_pdu_queue;
struct iscsi_connection;
struct iscsi_scsi_command;
struct iscsi_socket;

// Pool tags as the four bytes appear in memory.
constexpr ULONG OS_POOL_TAG = 'bvis';      // "sivb"
constexpr ULONG OS_MDL_POOL_TAG = 'bLDM';  // "MDLb"

// ---------------------------------------------------------------------------
// Locks. Records that embed a lock reserve 16 bytes of storage and keep a pointer to
// it; the lock calls take that pointer.

struct os_spinlock {
    KSPIN_LOCK spin;
    KIRQL saved_irql;  // level to return to; DISPATCH_LEVEL when taken at DPC level
    UCHAR reserved[7];
};
static_assert(sizeof(os_spinlock) == 16);
static_assert(offsetof(os_spinlock, saved_irql) == 8);

// The name is the caller's function name; it is kept for diagnostics and ignored.
void os_lock_init(const char* name, os_spinlock* lock);
void os_lock(const char* name, os_spinlock* lock);
void os_unlock(const char* name, os_spinlock* lock);

// ---------------------------------------------------------------------------
// Allocation: non-paged, no-execute, zero-filled, tag "sivb". The flag is ignored.

void* os_alloc(const char* name, SIZE_T size, ULONG flag);
void os_free(const char* name, void* pointer);

// ---------------------------------------------------------------------------
// Bits, atomics and byte order.

void os_set_bit(ULONG* word, ULONG bit);
void os_clear_bit(ULONG* word, ULONG bit);
ULONG os_test_bit(const ULONG* word, ULONG bit);
// Not atomic: callers hold the lock that guards the word.
ULONG os_test_and_clear_bit(ULONG* word, ULONG bit);
LONG os_dec_atomic(LONG volatile* counter);
LONG os_inc_atomic(LONG volatile* counter);
LONG os_read_atomic(const LONG volatile* word);
LONG os_exchange_atomic(LONG volatile* word, LONG value);
// Set or clear bits of a word other processors change too; each returns the word before.
LONG os_or_atomic(LONG volatile* word, LONG bits);
LONG os_and_atomic(LONG volatile* word, LONG bits);

inline ULONG os_ntohl(ULONG value) { return __builtin_bswap32(value); }
inline USHORT os_ntohs(USHORT value) { return __builtin_bswap16(value); }
inline ULONG os_htonl(ULONG value) { return __builtin_bswap32(value); }
inline USHORT os_htons(USHORT value) { return __builtin_bswap16(value); }
// IPv4 address words are kept as stored on the wire.
inline ULONG os_order_addr(ULONG address) { return address; }

// Byte i of the buffer becomes the low byte of (start + i); returns the value that would
// follow the last byte. The start is drawn from the strong random source (the performance
// counter when that fails): a constant start, such as the clock increment, gave every
// Discovery session the same ISID qualifier, so two of them to one target collided.
ULONG os_fill_bytes(UCHAR* buffer, ULONG length);

// ---------------------------------------------------------------------------
// Number parser. Base 0 picks 16 for a "0x" prefix, 8 for a leading zero, else 10;
// base 16 skips a "0x" prefix. Digits run to the first character that is not a digit
// of the base; no sign, no overflow check. *end (when given) points after the last
// digit taken, or at the text itself when none was.

ULONG64 os_ulong_from_text(const char* text, char** end, ULONG base);
ULONG64 os_strtoul(const char* text, char** end, ULONG base);

// ---------------------------------------------------------------------------
// Diagnostic print hook: a debug print at trace level, which a system shows only with
// its debug filter opened (lasting messages go to the event log instead).

void os_trace(ULONG level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Lasting messages go to the system event log through the iSER driver's writer; the
// object is the driver object or the adapter's device object. Texts are cut at 95
// characters, and never carry a secret.
constexpr ULONG ISCSI_EVENT_INFORMATIONAL = 0x40000001;
constexpr ULONG ISCSI_EVENT_WARNING = 0x80000002;
constexpr ULONG ISCSI_EVENT_ERROR = 0xC0000003;

void qviscsi_write_event_log(PVOID io_object, ULONG message_id, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// ---------------------------------------------------------------------------
// Endpoint: the library's transport handle of one connection.

// Direct data placement operations of a transport that offers them. Nothing in this
// system installs a table; the record fixes the slots the library calls.
struct iscsi_offload_ops {
    void* page_pod_state;
    int (*ddp_unmap)(iscsi_socket* isock, ULONG tag, ULONG reserved, ULONG sg_count, ULONG length,
                     iscsi_scsi_command* command);
    void (*buffer_release)(iscsi_socket* isock, ULONG token, ULONG length);
};

// Sends the queue's PDUs in order, moving each to the keep queue (or the connection's
// sent queue when none is given); stops at and returns the first negative result.
typedef int (*iscsi_send_hook)(iscsi_socket* isock, iscsi_pdu_queue* queue, iscsi_pdu_queue* keep);

constexpr UCHAR ISCSI_SOCKET_ULP_DDP = 0x0c;

struct os_socket;

struct iscsi_socket {
    UCHAR mode;        // the driver sets 16
    UCHAR ulp_flags;   // both bits of ISCSI_SOCKET_ULP_DDP set: direct placement is active
    UCHAR state;       // initialised to 3
    ULONG tag_word;    // initialised to all ones
    ULONG max_send_size;  // 0 when the transport gives none
    ULONG max_recv_size;  // 0 when the transport gives none
    iscsi_offload_ops* offload;
    iscsi_connection* rx_connection;  // stored by the driver on every receive
    os_socket* osock;
    iscsi_connection* connection;     // set when the connection is laid out
    iscsi_send_hook send;
};

// Releases PDUs held by the socket; it holds none in this system.
void os_socket_release(iscsi_socket* isock);

// Undoes a direct-placement mapping through the socket's offload table; -26 when the
// socket has no table, no page-pod state or is not in ULP mode.
int os_socket_sglist_ddp_unmap(iscsi_socket* isock, ULONG tag, ULONG reserved, ULONG sg_count, ULONG length,
                               iscsi_scsi_command* command);

// ---------------------------------------------------------------------------
// The driver-facing half of a connection's endpoint, inside the connection record.

constexpr ULONG OS_SOCKET_SIGNATURE = 0x91919191;
constexpr ULONG OS_SOCKET_CLOSING = 0x4;
// Flags the iSER driver keeps: the connection is established and counted in the
// adapter's connections; the connection is closing and its receives are dropped.
constexpr ULONG OS_SOCKET_ESTABLISHED = 0x1;
constexpr ULONG OS_SOCKET_CLOSE_STARTED = 0x2;

// The driver's login word: bit 0 a login runs on the socket, bit 1 it logged in.
constexpr ULONG OS_SOCKET_LOGIN_IN_PROGRESS = 0x1;
constexpr ULONG OS_SOCKET_LOGGED_IN = 0x2;

// Close modes the driver leaves for TearDown.
constexpr ULONG OS_SOCKET_CLOSE_ABORT = 1;
constexpr ULONG OS_SOCKET_CLOSE_CLOSE = 2;
constexpr ULONG OS_SOCKET_CLOSE_ABORT_REPLY = 3;

struct os_socket {
    ULONG signature;
    UCHAR state;
    ULONG counters[4];
    LONG references;
    os_spinlock* locks[3];
    os_spinlock lock_storage[3];
    ULONG flags;  // OS_SOCKET_CLOSING
    KEVENT event;
    os_spinlock* pdu_lock;
    LONG pdu_count;
    void* pdu_head;
    void* pdu_tail;
    os_spinlock pdu_lock_storage;
    iscsi_connection* connection;
    void* login;  // the driver's login record
    ULONG text_reply_length;  // SendTargets text received so far into the driver's reply
    ULONG close_mode;
    // The iSER driver's part.
    ULONG login_word;        // OS_SOCKET_LOGIN_IN_PROGRESS, OS_SOCKET_LOGGED_IN
    LONG last_login_result;  // the library's result that ended the last login
    ULONG close_type;
    ULONG close_reason;
    UCHAR timed_out;
    UCHAR destroy;           // the last reference destroys instead of tearing down
    UCHAR next_hop_mac[6];
    void* rdma_context;      // the transport's context of the connection's RDMA endpoint
    ULONG64 processor_bit;   // the processor the connection was given
    USHORT processor_mask;   // 1: it came from the first-processors mask, 0: the node mask
    LONG source_port;        // the source port taken for the connection; 0 when none
    ULONG srbs_returned;     // SRBs the release of the connection returned to Storport
    // A close or destroy request that found every work item of the adapter taken waits on
    // the adapter's list through these until an item comes back.
    os_socket* waiting_next;
    PIO_WORKITEM_ROUTINE waiting_routine;
};

void InitializeOSSocket(os_socket* osock);

// The driver dropped the socket's last reference: mark it closing (under the session's
// state lock) and ask the driver to close the connection the way its close mode says
// (1 abort, 2 close, 3 send an abort reply, anything else abort), counting the request on
// the adapter.
void TearDown(os_socket* osock);
// Used instead of TearDown for a socket marked for destruction: the driver destroys the
// connection behind it.
void os_socket_destroy(os_socket* osock);

// The PDU record's MDL pair: the first MDL describes the 76 bytes of iSER header space
// and BHS, the second is the transport's. 0 or STATUS_INSUFFICIENT_RESOURCES.
NTSTATUS os_pdu_mdl_alloc(iscsi_pdu* pdu);
void os_pdu_mdl_free(iscsi_pdu* pdu);

// ---------------------------------------------------------------------------
// Receive feed: the transport hands each received message to the connection's PDU under
// reassembly. `header` holds `header_length` bytes (the BHS, then the header digest when
// one is negotiated); `data` holds `data_length` bytes of the data segment, padding and
// data digest. A message may arrive in several calls. Only the bytes given are read: a
// header announcing more data than this side accepts, or a message longer than its
// header says, is refused with -26 so that the driver closes the connection. *pdu gets
// the PDU under reassembly; it is complete when the connection no longer holds it.
// 0 or a negative error (-39: a Data-In carries more than its command still expects).
int os_sock_read_pdus_nic(iscsi_socket* isock, const UCHAR* header, ULONG header_length, const UCHAR* data,
                          ULONG data_length, iscsi_pdu** pdu);
