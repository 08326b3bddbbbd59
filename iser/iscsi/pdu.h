// PDUs of the iSCSI library: the PDU record with its inline Basic Header Segment, PDU
// queues, the per-connection and adapter-wide pools, header parse of received PDUs,
// length preparation of outgoing ones, data buffers and scatter-gather placement.
#pragma once

#include "iscsi/key_def.h"
#include "iscsi/os.h"

struct iscsi_sglist_entry;
struct iscsi_session;
struct iSCSIHBAExtension;

// Results of the PDU, command and control paths beyond those of key_def.h.
constexpr int ISCSI_ERR_TRY_AGAIN = -11;
constexpr int ISCSI_ERR_REJECT_RECEIVED = -12;
constexpr int ISCSI_ERR_NO_TASK_TAG = -25;
constexpr int ISCSI_ERR_WRONG_STATE = -31;      // connection not in a state for this
constexpr int ISCSI_ERR_TOO_MUCH_DATA = -39;    // more data than expected

// ---------------------------------------------------------------------------
// Basic Header Segment: 48 bytes, big-endian fields.

constexpr ULONG ISCSI_BHS_SIZE = 48;
constexpr ULONG ISCSI_ISER_HEADER_SIZE = 28;
constexpr ULONG ISCSI_DIGEST_SIZE = 4;

// Byte offsets within the BHS.
constexpr ULONG ISCSI_BHS_OPCODE = 0;        // opcode in bits 0-5, I bit 0x40
constexpr ULONG ISCSI_BHS_FLAGS = 1;         // F bit 0x80 and opcode-specific bits
constexpr ULONG ISCSI_BHS_BYTE2 = 2;
constexpr ULONG ISCSI_BHS_BYTE3 = 3;
constexpr ULONG ISCSI_BHS_AHS_LENGTH = 4;    // in 4-byte words
constexpr ULONG ISCSI_BHS_DATA_LENGTH = 5;   // 24 bits
constexpr ULONG ISCSI_BHS_LUN = 8;           // 8 bytes; ISID (6) and TSIH (2) in login
constexpr ULONG ISCSI_BHS_ISID = 8;
constexpr ULONG ISCSI_BHS_TSIH = 14;
constexpr ULONG ISCSI_BHS_ITT = 16;
constexpr ULONG ISCSI_BHS_TTT = 20;          // Target Transfer Tag, or CID in login/logout
constexpr ULONG ISCSI_BHS_CID = 20;
constexpr ULONG ISCSI_BHS_CMDSN = 24;        // CmdSN (initiator) or StatSN (target)
constexpr ULONG ISCSI_BHS_STATSN = 24;
constexpr ULONG ISCSI_BHS_EXPSTATSN = 28;    // ExpStatSN (initiator) or ExpCmdSN (target)
constexpr ULONG ISCSI_BHS_EXPCMDSN = 28;
constexpr ULONG ISCSI_BHS_MAXCMDSN = 32;     // MaxCmdSN, or Expected Data Transfer Length
constexpr ULONG ISCSI_BHS_EXP_XFER_LENGTH = 32;
constexpr ULONG ISCSI_BHS_DATASN = 36;       // DataSN, R2TSN or status fields
constexpr ULONG ISCSI_BHS_BUFFER_OFFSET = 40;
constexpr ULONG ISCSI_BHS_RESIDUAL = 44;     // residual count, or Desired Data Transfer Length
constexpr ULONG ISCSI_BHS_CDB = 32;          // SCSI Command: 16 CDB bytes

constexpr UCHAR ISCSI_BHS_OPCODE_MASK = 0x3f;
constexpr UCHAR ISCSI_BHS_IMMEDIATE = 0x40;
constexpr UCHAR ISCSI_BHS_FINAL = 0x80;

// Initiator opcodes.
constexpr UCHAR ISCSI_OP_NOP_OUT = 0x00;
constexpr UCHAR ISCSI_OP_SCSI_CMD = 0x01;
constexpr UCHAR ISCSI_OP_TMF_REQ = 0x02;
constexpr UCHAR ISCSI_OP_LOGIN_REQ = 0x03;
constexpr UCHAR ISCSI_OP_TEXT_REQ = 0x04;
constexpr UCHAR ISCSI_OP_SCSI_DATA_OUT = 0x05;
constexpr UCHAR ISCSI_OP_LOGOUT_REQ = 0x06;
constexpr UCHAR ISCSI_OP_SNACK_REQ = 0x10;
// Target opcodes.
constexpr UCHAR ISCSI_OP_NOP_IN = 0x20;
constexpr UCHAR ISCSI_OP_SCSI_RSP = 0x21;
constexpr UCHAR ISCSI_OP_TMF_RSP = 0x22;
constexpr UCHAR ISCSI_OP_LOGIN_RSP = 0x23;
constexpr UCHAR ISCSI_OP_TEXT_RSP = 0x24;
constexpr UCHAR ISCSI_OP_SCSI_DATA_IN = 0x25;
constexpr UCHAR ISCSI_OP_LOGOUT_RSP = 0x26;
constexpr UCHAR ISCSI_OP_R2T = 0x31;
constexpr UCHAR ISCSI_OP_ASYNC_MSG = 0x32;
constexpr UCHAR ISCSI_OP_REJECT = 0x3f;

// Big-endian field helpers over a byte array.
inline ULONG iscsi_get_be16(const UCHAR* p) { return (ULONG(p[0]) << 8) | p[1]; }
inline ULONG iscsi_get_be24(const UCHAR* p) { return (ULONG(p[0]) << 16) | (ULONG(p[1]) << 8) | p[2]; }
inline ULONG iscsi_get_be32(const UCHAR* p)
{
    return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3];
}
inline void iscsi_put_be16(UCHAR* p, ULONG v)
{
    p[0] = UCHAR(v >> 8);
    p[1] = UCHAR(v);
}
inline void iscsi_put_be24(UCHAR* p, ULONG v)
{
    p[0] = UCHAR(v >> 16);
    p[1] = UCHAR(v >> 8);
    p[2] = UCHAR(v);
}
inline void iscsi_put_be32(UCHAR* p, ULONG v)
{
    p[0] = UCHAR(v >> 24);
    p[1] = UCHAR(v >> 16);
    p[2] = UCHAR(v >> 8);
    p[3] = UCHAR(v);
}

// Padding that brings a data segment to a multiple of 4 bytes.
inline ULONG iscsi_pad_length(ULONG data_length) { return (4 - (data_length & 3)) & 3; }

// ---------------------------------------------------------------------------
// PDU queues: pools, a connection's receive and sent queues, a command's data queues.

struct iscsi_pdu;

struct iscsi_pdu_queue {
    os_spinlock* lock;
    LONG count;
    iscsi_pdu* head;
    iscsi_pdu* tail;
    os_spinlock lock_storage;
};
static_assert(sizeof(iscsi_pdu_queue) == 48);
static_assert(offsetof(iscsi_pdu_queue, lock_storage) == 32);

void iscsi_pduq_init(iscsi_pdu_queue* queue);
// Appends at the tail / takes the head under the queue's lock.
void iscsi_pduq_enqueue(iscsi_pdu_queue* queue, iscsi_pdu* pdu);
iscsi_pdu* iscsi_pduq_dequeue(iscsi_pdu_queue* queue);
// The same without the lock, for a queue that only one path touches.
void iscsi_pduq_enqueue_nolock(iscsi_pdu_queue* queue, iscsi_pdu* pdu);
iscsi_pdu* iscsi_pduq_dequeue_nolock(iscsi_pdu_queue* queue);
// Unlinks the PDU under the queue's lock; 0, or -10 when it is not on the queue.
int iscsi_pduq_remove(iscsi_pdu_queue* queue, iscsi_pdu* pdu);
// Moves every PDU of `from` to the tail of `to` (both locked, `from` first).
void iscsi_pduq_append_queue(iscsi_pdu_queue* to, iscsi_pdu_queue* from);
// Removes every PDU and returns it to its pool, except `kept`, which is only removed.
void iscsi_pduq_free(iscsi_pdu_queue* queue, iscsi_pdu* kept);

// ---------------------------------------------------------------------------
// The PDU record. The 8 embedded sglist entries follow the record in its allocation.

constexpr ULONG ISCSI_PDU_ALLOC_SIZE = 584;
constexpr ULONG ISCSI_PDU_EMBEDDED_SG = 8;   // the pages of a 32 KB range
constexpr ULONG ISCSI_PDU_SG_MAX = 32;       // entries of an enlarged sglist

// PDU flags.
constexpr ULONG ISCSI_PDU_SG_POOL_BUFFERS = 0x1;  // entries are buffers of the session's pool
constexpr ULONG ISCSI_PDU_DATA_OUT_COUNTED = 0x2; // a Data-Out prepared and counted off its command
constexpr ULONG ISCSI_PDU_HEADER_DIGEST_ERROR = 0x4;
constexpr ULONG ISCSI_PDU_DATA_DIGEST_ERROR = 0x8;
constexpr ULONG ISCSI_PDU_COMMAND_HELD = 0x10;    // a received PDU holds a reference on its command
// A sent request nothing acknowledges (immediate: it takes no CmdSN): its transport gives
// it back through iscsi_connection_send_done once the send completes.
constexpr ULONG ISCSI_PDU_RELEASE_WHEN_SENT = 0x20;

// Pool choice of iscsi_pdu_get.
constexpr ULONG ISCSI_PDU_POOL_RX = 0;
constexpr ULONG ISCSI_PDU_POOL_TX = 1;

struct iscsi_scsi_command;
struct _MDL;

struct iscsi_pdu {
    iscsi_pdu* next;
    ULONG flags;
    UCHAR iser_header[ISCSI_ISER_HEADER_SIZE];
    UCHAR bhs_bytes[ISCSI_BHS_SIZE];
    UCHAR header_digest_bytes[ISCSI_DIGEST_SIZE];
    ULONG reserved_word;
    UCHAR data_digest_bytes[ISCSI_DIGEST_SIZE];
    ULONG ahs_length;
    ULONG data_length;
    ULONG total_length;  // 0 until known
    UCHAR data_digest_length;
    UCHAR pad_length;
    UCHAR header_digest_length;
    UCHAR opcode;
    // Bytes received while the PDU is reassembled; once complete, and for built PDUs,
    // the offset of its data within a text or data sequence.
    ULONG position;
    ULONG sequence;  // the CmdSN a sent PDU went out under
    ULONG sg_count;
    ULONG sg_capacity;
    UCHAR* ahs;
    iscsi_pdu_queue* pool;  // where the PDU returns when done
    iscsi_scsi_command* command;
    iscsi_sglist_entry* sglist;
    iscsi_connection* connection;
    UCHAR* bhs;
    UCHAR* header_digest;
    UCHAR* data_digest;
    _MDL* header_mdl;
    _MDL* second_mdl;
    void* mdl_block;  // kept across reuse
};
// The transport describes the iSER header and the BHS as one 76-byte run.
static_assert(offsetof(iscsi_pdu, bhs_bytes) == offsetof(iscsi_pdu, iser_header) + ISCSI_ISER_HEADER_SIZE);
static_assert(sizeof(iscsi_pdu) <= ISCSI_PDU_ALLOC_SIZE - ISCSI_PDU_EMBEDDED_SG * 40);

// The embedded entries behind the record.
iscsi_sglist_entry* iscsi_pdu_embedded_sglist(iscsi_pdu* pdu);

// Takes a PDU from the connection's transmit (pool non-zero) or receive pool, lays it
// out and attaches a data buffer of data_length bytes. Null (with an event-log entry)
// when the pool is empty or the buffer cannot be had.
iscsi_pdu* iscsi_pdu_get(iscsi_connection* connection, ULONG sg_entries, ULONG ahs_length, ULONG data_length,
                         ULONG pool);
void iscsi_pdu_init(iscsi_pdu* pdu, iscsi_connection* connection, iscsi_pdu_queue* pool);
// Returns pool data buffers to the session and the PDU to its pool.
void iscsi_pdu_done(iscsi_pdu* pdu);

// Parses the BHS of a received PDU once its 48 bytes are in: lengths, opcode check,
// data placement. 0 or a negative error.
int iscsi_pdu_parse_bhs(iscsi_pdu* pdu);
// Derives the lengths of a PDU about to be sent from its own BHS.
void iscsi_pdu_prepare_bhs(iscsi_pdu* pdu);

int iscsi_pdu_alloc_data_buf(iscsi_pdu* pdu, ULONG length);
int iscsi_pdu_enlarge_sglist(iscsi_pdu* pdu, ULONG entries);
// Points the PDU's sglist at `data_length` bytes of a command's buffer from `offset`;
// count 0 means `list` is a flat buffer. 0, -39 or an enlargement error.
int iscsi_pdu_set_data_sglist(iscsi_pdu* pdu, ULONG offset, void* list, ULONG count);
// Copies `length` bytes into the PDU's data segment from byte `offset` of the segment,
// across its sglist entries; bytes past the last entry are not copied.
void iscsi_pdu_copy_to_sglist(iscsi_pdu* pdu, ULONG offset, const UCHAR* data, ULONG length);
// Gathers the data segment at the PDU's position of *buffer (allocated, data length
// bytes, when null). Returns the bytes, 0 for none, -22 when out of memory.
int iscsi_pdu_data_to_one_buffer(iscsi_pdu* pdu, UCHAR** buffer);
int iscsi_pduq_data_to_one_buffer(iscsi_pdu_queue* queue, UCHAR** buffer);

// Per-connection pools (sizes from the connection) and the adapter-wide global pool.
NTSTATUS iscsi_connection_pdu_pool_fill(iscsi_connection* connection);
void iscsi_connection_pdu_pool_release(iscsi_connection* connection);
void iscsi_pdu_free_from_global_pool(iSCSIHBAExtension* adapter);

// Diagnostic text of a PDU; the characters written.
int iscsi_pdu_display(iscsi_pdu* pdu, char* buffer, ULONG length, int with_contents);
