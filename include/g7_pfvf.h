// The PF-VF channel: the bytes a virtual function's driver and the physical function's
// driver exchange through the configuration blocks of SR-IOV. Both ends are this
// driver, so this file is the one contract both build against. Unlike the adapter's
// formats every multi-byte field here is little-endian; the helpers below are the only
// way to touch one. Work requests and CPLs carried inside stay in the adapter's own
// (big-endian) formats.
//
// VF -> PF: a message block written in chunks of at most 128 bytes (bus command 97, an
// OID_SRIOV_WRITE_VF_CONFIG_BLOCK on the PF). PF -> VF: responses appended to a per-VF
// ring of 128-byte entries, read back as read answers of at most 1,024 bytes (bus
// command 96, an OID_SRIOV_READ_VF_CONFIG_BLOCK on the PF).
#pragma once

#include <wdm.h>

// ---------------------------------------------------------------------------
// Byte order.

inline USHORT PfVfGet16(const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); }
inline ULONG PfVfGet32(const UCHAR* p)
{
    return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24;
}
inline ULONG64 PfVfGet64(const UCHAR* p) { return (ULONG64)PfVfGet32(p) | (ULONG64)PfVfGet32(p + 4) << 32; }
inline void PfVfPut16(PUCHAR p, USHORT v)
{
    p[0] = (UCHAR)v;
    p[1] = (UCHAR)(v >> 8);
}
inline void PfVfPut32(PUCHAR p, ULONG v)
{
    PfVfPut16(p, (USHORT)v);
    PfVfPut16(p + 2, (USHORT)(v >> 16));
}
inline void PfVfPut64(PUCHAR p, ULONG64 v)
{
    PfVfPut32(p, (ULONG)v);
    PfVfPut32(p + 4, (ULONG)(v >> 32));
}

// ---------------------------------------------------------------------------
// Configuration blocks.

inline constexpr ULONG PFVF_BLOCK_NONE = 0;
inline constexpr ULONG PFVF_BLOCK_ADAPTER_INFO = 1;
inline constexpr ULONG PFVF_BLOCK_NONE2 = 2;
inline constexpr ULONG PFVF_BLOCK_FIRST_SLOT = 3;
inline constexpr ULONG PFVF_SLOTS = 32;
inline constexpr ULONG PFVF_BLOCK_LAST = 0x80000000;    // the last chunk of a message
inline constexpr ULONG PFVF_BLOCK_DIRECT = 0x40000000;  // dispatch at once: init and teardown
inline constexpr ULONG PFVF_BLOCK_FLAGS = PFVF_BLOCK_LAST | PFVF_BLOCK_DIRECT;
inline constexpr ULONG PFVF_CHUNK_MAX = 128;
inline constexpr ULONG PFVF_STAGE_SIZE = 1024;  // write and read staging areas, the VF's read buffer

// The slot of a block id: the id without its flags, less 3, modulo 32.
inline ULONG PfVfSlotOf(ULONG BlockId) { return ((BlockId & ~PFVF_BLOCK_FLAGS) - PFVF_BLOCK_FIRST_SLOT) & 31; }
// The block id of a chunk: bit 31 when the bytes left before it fit one chunk, bit 30 for
// init and teardown.
inline ULONG PfVfChunkBlockId(ULONG BlockId, ULONG Remaining, BOOLEAN Direct)
{
    ULONG id = BlockId;
    if (Remaining <= PFVF_CHUNK_MAX) id |= PFVF_BLOCK_LAST;
    if (Direct) id |= PFVF_BLOCK_DIRECT;
    return id;
}

// The adapter information block (block 1).
inline constexpr ULONG PFVF_INFO_SIZE = 56;
inline constexpr ULONG PFVF_INFO_CHILD_WORD36 = 0;
inline constexpr ULONG PFVF_INFO_CHILD_WORD42 = 4;
inline constexpr ULONG PFVF_INFO_DRIVER_VERSION = 8;
inline constexpr ULONG PFVF_INFO_IDENTITY1 = 12;  // 25 bytes
inline constexpr ULONG PFVF_INFO_IDENTITY2 = 37;  // 17 bytes
inline constexpr ULONG PFVF_INFO_VLAN = 54;
static_assert(PFVF_INFO_IDENTITY1 + 25 == PFVF_INFO_IDENTITY2 && PFVF_INFO_IDENTITY2 + 17 == PFVF_INFO_VLAN);
static_assert(PFVF_INFO_VLAN + 2 == PFVF_INFO_SIZE);

// ---------------------------------------------------------------------------
// Request blocks (VF to PF): a 16-byte block header, then the body.

inline constexpr ULONG PFVF_MSG_CLASS = 0;
inline constexpr ULONG PFVF_MSG_SIZE_HINT = 4;
inline constexpr ULONG PFVF_MSG_BODY_OFFSET = 8;
inline constexpr ULONG PFVF_MSG_BODY = 16;  // the body offset every sender writes
inline constexpr ULONG PFVF_MSG_TYPE = 16;
inline constexpr ULONG PFVF_MSG_KIND = 18;
inline constexpr ULONG PFVF_MSG_OP = 19;
inline constexpr ULONG PFVF_MSG_PAYLOAD_HINT = 20;
inline constexpr ULONG PFVF_MSG_RESERVED = 24;  // echoed by resource answers (first 4 bytes)
inline constexpr ULONG PFVF_MSG_COOKIE = 32;
// Offsets below are from the block start for a block whose body sits at 16.
inline constexpr ULONG PFVF_MSG_VALUE = 40;
inline constexpr ULONG PFVF_MSG_ID = 44;
inline constexpr ULONG PFVF_MSG_HANDLE = 48;
inline constexpr ULONG PFVF_MSG_INLINE = 56;
inline constexpr ULONG PFVF_MSG_INLINE_SIZE = 128;
inline constexpr ULONG PFVF_MSG_WR_FLAGS = 40;
inline constexpr ULONG PFVF_MSG_WR_CLASS = 44;
inline constexpr ULONG PFVF_MSG_WR_OFFSET = 48;  // from the body start
inline constexpr ULONG PFVF_MSG_WR_LENGTH = 52;
inline constexpr ULONG PFVF_MSG_WR_DATA = 56;
inline constexpr ULONG PFVF_MSG_DEBUG_ID = 40;
inline constexpr ULONG PFVF_MSG_DEBUG_INDEX = 44;

inline constexpr ULONG PFVF_IWARP_MSG_SIZE = 48;
inline constexpr ULONG PFVF_RES_MSG_SIZE = 184;
inline constexpr ULONG PFVF_WR_MSG_HEADER = 56;
inline constexpr ULONG PFVF_WR_BODY_OFFSET = PFVF_MSG_WR_DATA - PFVF_MSG_BODY;  // 40
inline constexpr ULONG PFVF_WR_MAX = 512;  // the most the PF takes
static_assert(PFVF_MSG_INLINE + PFVF_MSG_INLINE_SIZE == PFVF_RES_MSG_SIZE);

inline constexpr ULONG PFVF_CLASS_RES = 1;
inline constexpr ULONG PFVF_CLASS_IWARP = 2;  // init/teardown and work requests

inline constexpr USHORT PFVF_MSG_IWARP = 1;
inline constexpr USHORT PFVF_MSG_WR = 2;
inline constexpr USHORT PFVF_MSG_RES = 3;
inline constexpr USHORT PFVF_MSG_CPL = 5;  // responses only
inline constexpr USHORT PFVF_MSG_DEBUG = 6;

inline constexpr UCHAR PFVF_OP_INIT = 1;
inline constexpr UCHAR PFVF_OP_TEARDOWN = 2;
inline constexpr UCHAR PFVF_OP_ALLOC = 1;
inline constexpr UCHAR PFVF_OP_FREE = 2;

inline constexpr ULONG PFVF_WR_FLAG_POOL = 0x1;  // the PF may take a pool buffer
inline constexpr ULONG PFVF_QUEUE_CLASS_CTRL = 0x40000000;
inline constexpr ULONG PFVF_QUEUE_CLASS_RDMA = 0x02000000;

// Resource kinds.
enum : UCHAR {
    PFVF_RES_NONE = 0,
    PFVF_RES_RI = 1,
    PFVF_RES_CQ = 2,
    PFVF_RES_SQ = 3,
    PFVF_RES_RQ = 4,
    PFVF_RES_ACT_CONN = 5,
    PFVF_RES_PASS_CONN = 6,
    PFVF_RES_LISTENER = 7,
    PFVF_RES_PBL = 8,
    PFVF_RES_OCQ = 9,
    PFVF_RES_RQT = 10,
    PFVF_RES_PDID = 11,
    PFVF_RES_QID = 12,
    PFVF_RES_STAG = 13,
    PFVF_RES_ATID = 14,
    PFVF_RES_STID = 15,
    PFVF_RES_SFTID = 16,
    PFVF_RES_L2T_IDX = 17,
    PFVF_RES_CLIP = 18,
};
inline constexpr ULONG PFVF_RES_KINDS = 19;

// The kinds a resource message may carry: 8..18; every other value travels as 0.
inline UCHAR PfVf_WireResKind(ULONG Kind)
{
    return Kind >= PFVF_RES_PBL && Kind <= PFVF_RES_CLIP ? (UCHAR)Kind : (UCHAR)PFVF_RES_NONE;
}
// The status word of an allocation that failed, as the kind's allocator reports it:
// all ones for the tid kinds, ClipFailure (an errno) for CLIP, 0 for the others.
inline ULONG PfVfAllocFailureWord(ULONG Kind, ULONG ClipFailure)
{
    if (Kind == PFVF_RES_ATID || Kind == PFVF_RES_STID || Kind == PFVF_RES_SFTID) return 0xFFFFFFFF;
    return Kind == PFVF_RES_CLIP ? ClipFailure : 0;
}
// The kind's name as the log lines print it ("" for none).
const char* PfVfResKindName(ULONG Kind);

// The VF's L2T entry, sent whole as a resource message's inline data.
inline constexpr ULONG PFVF_L2T_SIZE = 128;
inline constexpr ULONG PFVF_L2T_TABLE = 0;
inline constexpr ULONG PFVF_L2T_DEST = 8;  // SOCKADDR_INET, 28 bytes
inline constexpr ULONG PFVF_L2T_MAC = 36;
inline constexpr ULONG PFVF_L2T_HW_INDEX = 42;
inline constexpr ULONG PFVF_L2T_REFCOUNT = 44;
inline constexpr ULONG PFVF_L2T_VALUE = 48;
inline constexpr ULONG PFVF_L2T_CHANNEL = 52;
inline constexpr ULONG PFVF_L2T_OWNER = 56;
inline constexpr ULONG PFVF_L2T_VLAN = 66;
inline constexpr ULONG PFVF_L2T_REQ_DEST = 72;  // SOCKADDR_INET, 28 bytes
inline constexpr ULONG PFVF_L2T_REQ_MAC = 100;
inline constexpr ULONG PFVF_L2T_REQ_VALUE = 108;
inline constexpr ULONG PFVF_L2T_REQ_CHANNEL = 112;
inline constexpr ULONG PFVF_L2T_REQ_TYPE = 116;
inline constexpr ULONG PFVF_L2T_HANDLE = 120;
inline constexpr ULONG PFVF_L2T_REQ_ADD = 1;
inline constexpr ULONG PFVF_L2T_REQ_FIND = 2;
inline constexpr ULONG PFVF_L2T_REQ_REF = 3;
static_assert(PFVF_L2T_REQ_DEST + 28 == PFVF_L2T_REQ_MAC && PFVF_L2T_HANDLE + 8 == PFVF_L2T_SIZE);

// ---------------------------------------------------------------------------
// The response ring.

inline constexpr ULONG PFVF_RING_ENTRIES = 16384;
inline constexpr ULONG PFVF_ENTRY_SIZE = 128;
inline constexpr ULONG PFVF_ENTRY_DATA = 124;  // bytes of a response per entry
inline constexpr ULONG PFVF_ENTRY_MAX_COUNT = 63;

// Entries a response of Length bytes takes.
inline ULONG PfVfEntriesFor(ULONG Length) { return (Length + PFVF_ENTRY_DATA - 1) / PFVF_ENTRY_DATA; }
// The first entry's header: bit 0 generation, bits 1-6 the entry count, bits 7-18 the
// bytes used in the last entry plus 4.
inline ULONG PfVfEntryHeader(ULONG Generation, ULONG Length)
{
    const ULONG count = PfVfEntriesFor(Length);
    const ULONG last = Length - (count - 1) * PFVF_ENTRY_DATA;
    return (Generation & 1) | (count & 0x3F) << 1 | ((last + 4) & 0xFFF) << 7;
}
inline ULONG PfVfEntryGeneration(ULONG Header) { return Header & 1; }
inline ULONG PfVfEntryCount(ULONG Header) { return (Header >> 1) & 0x3F; }
inline ULONG PfVfEntryLastBytes(ULONG Header) { return ((Header >> 7) & 0xFFF) - 4; }

// A response ring: 16,384 entries of 128 bytes and its indices. Phase bit 0 is the
// producer's generation, bit 1 the consumer's; both start at 1 with the entries zeroed,
// so a fresh ring reads as empty. The caller serialises every call on one ring.
typedef struct _PFVF_RING {
    USHORT RingSize;
    USHORT ConsIdx;
    USHORT ProdIdx;
    USHORT Phase;
    USHORT Credits;
    UCHAR Reserved[6];
    UCHAR (*Entries)[PFVF_ENTRY_SIZE];
} PFVF_RING;

// Starts a ring over Entries (PFVF_RING_ENTRIES zeroed entries).
void PfVfRingInit(PFVF_RING* Ring, UCHAR (*Entries)[PFVF_ENTRY_SIZE]);
// Appends a response of Length bytes (1..PFVF_READ_MAX_RESPONSE): FALSE when the ring
// lacks the credits or the response could never be read (it would hold back every later
// one), and the ring is unchanged.
BOOLEAN PfVfRingPut(PFVF_RING* Ring, const UCHAR* Response, ULONG Length);
// The harvest of a read: whole responses from the consumer index while they fit a read
// answer, assembled into Answer (PFVF_STAGE_SIZE bytes) behind its 16-byte header, which
// is always written (total 0 when nothing was taken). Returns the entries taken.
ULONG PfVfRingHarvest(PFVF_RING* Ring, PUCHAR Answer);

// ---------------------------------------------------------------------------
// Read answers.

inline constexpr ULONG PFVF_ANSWER_TOTAL = 0;
inline constexpr ULONG PFVF_ANSWER_FIRST = 4;
inline constexpr ULONG PFVF_ANSWER_FLAGS = 12;
inline constexpr ULONG PFVF_ANSWER_HEADER = 16;
inline constexpr ULONG PFVF_ANSWER_MORE = 0x1;
inline constexpr ULONG PFVF_ANSWER_MAX_ENTRIES = (PFVF_STAGE_SIZE - PFVF_ANSWER_HEADER) / PFVF_ENTRY_SIZE;  // 7
inline constexpr ULONG PFVF_READ_MAX_RESPONSE = PFVF_ANSWER_MAX_ENTRIES * PFVF_ENTRY_DATA;                 // 868
static_assert(PFVF_ANSWER_MAX_ENTRIES == 7 && PFVF_READ_MAX_RESPONSE == 868);

// One response found in a read answer: its first entry and its entry count.
typedef struct _PFVF_ANSWER_WALK {
    const UCHAR* Answer;
    ULONG Length;    // bytes of Answer that are valid
    ULONG Position;  // the next entry's offset
    ULONG End;       // 16 + total
} PFVF_ANSWER_WALK;

// Starts a walk over a read answer: FALSE when its header is not one a PF writes
// (total 0 included: nothing new).
BOOLEAN PfVfAnswerBegin(PFVF_ANSWER_WALK* Walk, const UCHAR* Answer, ULONG Length);
// The next response: its entries at *Entries (Count of them, 1..7, every one inside the
// answer). FALSE at the end or at an entry whose count or length does not fit.
BOOLEAN PfVfAnswerNext(PFVF_ANSWER_WALK* Walk, const UCHAR** Entries, ULONG* Count);
// The response bytes of Count entries: the first entry's length (from its header).
ULONG PfVfResponseLength(const UCHAR* Entries, ULONG Count);
// Copies Length response bytes from Offset of a response held in Count entries,
// skipping each entry's header: FALSE (nothing copied) when they lie beyond it.
BOOLEAN PfVfCopyFromEntries(const UCHAR* Entries, ULONG Count, ULONG Offset, PUCHAR Destination, ULONG Length);

// ---------------------------------------------------------------------------
// Responses (PF to VF).

inline constexpr ULONG PFVF_RSP_TYPE = 0;
inline constexpr ULONG PFVF_RSP_KIND = 2;
inline constexpr ULONG PFVF_RSP_OP = 3;
inline constexpr ULONG PFVF_RSP_SIZE_HINT = 4;
inline constexpr ULONG PFVF_RSP_RESERVED = 8;
inline constexpr ULONG PFVF_RSP_COOKIE = 24;
inline constexpr ULONG PFVF_RSP_STATUS = 32;  // status or result
inline constexpr ULONG PFVF_RSP_HEADER = 32;

inline constexpr ULONG PFVF_INIT_RSP_SIZE = 376;
inline constexpr ULONG PFVF_WR_RSP_SIZE = 40;
inline constexpr ULONG PFVF_RES_RSP_SIZE = 176;
inline constexpr ULONG PFVF_CPL_RSP_HEADER = 112;

// Init answer.
inline constexpr ULONG PFVF_INIT_TX_OFLD_QSIZE = 36;
inline constexpr ULONG PFVF_INIT_TX_CTRL_QSIZE = 38;
inline constexpr ULONG PFVF_INIT_NTIDS = 40;
inline constexpr ULONG PFVF_INIT_NSTIDS = 44;
inline constexpr ULONG PFVF_INIT_NATIDS = 48;
inline constexpr ULONG PFVF_INIT_STID_BASE = 52;
inline constexpr ULONG PFVF_INIT_LIMITS = 56;  // four words
inline constexpr ULONG PFVF_INIT_VF_ID = 72;
inline constexpr ULONG PFVF_INIT_RANGE_6_9 = 76;  // four words
inline constexpr ULONG PFVF_INIT_RANGE_4_5 = 96;  // two words
inline constexpr ULONG PFVF_INIT_RANGE_16_17 = 108;
inline constexpr ULONG PFVF_INIT_REPLY_QUEUE = 116;  // 64-bit
inline constexpr ULONG PFVF_INIT_TABLE = 124;        // 32 bytes
inline constexpr ULONG PFVF_INIT_TABLE_SIZE = 32;
inline constexpr ULONG PFVF_INIT_ULD_INFO = 160;     // 216 bytes
inline constexpr ULONG PFVF_INIT_STATUS_NONE = 0xFFFFFFFF;
static_assert(PFVF_INIT_ULD_INFO + 216 == PFVF_INIT_RSP_SIZE);

// Resource answer.
inline constexpr ULONG PFVF_RES_RSP_ZERO = 40;
inline constexpr ULONG PFVF_RES_RSP_INLINE = 48;
static_assert(PFVF_RES_RSP_INLINE + PFVF_MSG_INLINE_SIZE == PFVF_RES_RSP_SIZE);

// Forwarded CPL.
inline constexpr ULONG PFVF_CPL_DESC_OFFSET = 32;
inline constexpr ULONG PFVF_CPL_DESC_LENGTH = 36;
inline constexpr ULONG PFVF_CPL_PAYLOAD_OFFSET = 40;
inline constexpr ULONG PFVF_CPL_PAYLOAD_LENGTH = 44;
inline constexpr ULONG PFVF_CPL_DESC = 48;
inline constexpr ULONG PFVF_CPL_DESC_SIZE = 64;
inline constexpr ULONG PFVF_CPL_PAYLOAD = 112;
// The most payload a forwarded CPL may carry and still be read.
inline constexpr ULONG PFVF_CPL_PAYLOAD_MAX = PFVF_READ_MAX_RESPONSE - PFVF_CPL_PAYLOAD;  // 756
static_assert(PFVF_CPL_DESC + PFVF_CPL_DESC_SIZE == PFVF_CPL_PAYLOAD);

// ---------------------------------------------------------------------------
// Builders both ends and the tests' scripts use. Each writes every byte of its record
// (reserved ones zero).

// A request block's header: block header, type, kind (through PfVf_WireResKind for
// resource messages), op, payload hint and cookie.
void PfVfBuildRequest(PUCHAR Block, ULONG Length, USHORT Type, UCHAR Kind, UCHAR Op, ULONG64 Cookie);
// A response's 32-byte header; the rest of the Length bytes zero.
void PfVfBuildResponse(PUCHAR Response, ULONG Length, USHORT Type, UCHAR Kind, UCHAR Op, ULONG Reserved,
                       ULONG64 Cookie);
