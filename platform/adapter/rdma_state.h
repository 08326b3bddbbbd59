// The RDMA engine's state inside the simulated adapter (one per adapter, guarded by the
// adapter's lock): adapter memory with its TPT, PBL and RQT regions, the completion
// queues and queue pairs the RDMA work requests created, the connections (tids) the
// harness joined to a peer adapter, the L2T, and what the engine counts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "g7/adapter.h"
#include "g7_rdma_formats.h"

namespace g7 {

struct RdmaLinkState;  // rdma_link.cpp

// One DDP segment (RFC 5041) carrying RDMAP (RFC 5040), as the peer put it on the link:
// the tagged form (14-byte header: control, RDMAP control, STag, TO) or the untagged
// one (18 bytes: control, RDMAP control, reserved-for-ULP word (the stag a send with
// invalidate names), queue number, MSN, message offset), then the payload.
struct DdpSegment {
    bool tagged = false;
    bool last = false;
    uint8_t ddp_version = 0;
    uint8_t rdmap_version = 0;
    uint8_t opcode = 0;
    ULONG stag = 0;   // tagged
    ULONG64 to = 0;   // tagged
    ULONG inv_stag = 0;  // untagged
    ULONG qn = 0;
    ULONG msn = 0;
    ULONG mo = 0;
    const uint8_t* payload = nullptr;
    size_t payload_length = 0;
};
constexpr size_t kDdpTaggedHeader = 14;
constexpr size_t kDdpUntaggedHeader = 18;
constexpr uint8_t kDdpTagged = 0x80;
constexpr uint8_t kDdpLast = 0x40;
constexpr uint8_t kDdpVersion = 1;
constexpr uint8_t kRdmapVersion = 1;
constexpr ULONG kQnSend = 0;
constexpr ULONG kQnReadRequest = 1;
constexpr ULONG kQnTerminate = 2;
constexpr size_t kReadRequestSize = 28;  // sink stag, sink TO, size, source stag, source TO
constexpr size_t kTerminateControlSize = 4;
// False when the bytes are shorter than the header their first byte announces.
bool ParseDdpSegment(const uint8_t* bytes, size_t length, DdpSegment* out);
// The TERMINATE codes (layer and error type, error code) of an error CQE, and the CQE
// status a requester reports for a TERMINATE carrying such codes.
void RdmaTermCodes(const uint8_t* cqe, uint8_t* layer_etype, uint8_t* code);
UCHAR RdmaTermStatus(uint8_t layer_etype, uint8_t code);

// The link's side of a send (rdma_link.cpp). Push: true when the item is for an adapter
// of the sender's machine, to be delivered once the sender's lock is dropped.
bool RdmaLinkPush(RdmaLinkState& link, int from_side, bool ack, const uint8_t* header, size_t header_length,
                  const uint8_t* payload, size_t payload_length);
// True (once) when the harness asked that side's next SEND to skip an MSN.
bool RdmaLinkTakeMsnGap(RdmaLinkState& link, int side);
// Delivers what waits on a link between adapters of one machine, on this thread.
void RdmaLinkDeliverLocal(const std::shared_ptr<RdmaLinkState>& link);

// Adapter memory as the RDMA requests see it: one address space in bytes whose TPT,
// PBL and RQT regions (command 52's ranges) may be written; anything else is no memory.
// Pages come into being on their first write and read as zeros before it.
class AdapterMemory {
public:
    void Configure(const SimRdmaRanges& ranges) { ranges_ = ranges; }
    // True when [address, address + length) lies inside one region.
    bool Contains(ULONG64 address, ULONG64 length) const;
    bool Write(ULONG64 address, const uint8_t* data, size_t length);
    bool Read(ULONG64 address, uint8_t* out, size_t length) const;
    // Harness reads: no region check, zeros where nothing was written.
    void Peek(ULONG64 address, uint8_t* out, size_t length) const;

private:
    static constexpr ULONG64 kPage = 4096;
    SimRdmaRanges ranges_{};
    std::unordered_map<ULONG64, std::unique_ptr<uint8_t[]>> pages_;
};

// One completion queue (RI_RES_WR create): the adapter writes slots - 1 entries in turn
// and never the last, the CQ's status entry.
struct RdmaCq {
    ULONG cqid = 0;
    ULONG function = 0;  // whose memory the ring is in: 0 the adapter's, n VF n - 1
    ULONG64 ring = 0;
    ULONG slots = 0;
    ULONG iq = 0;  // the ingress queue that takes its notifications
    ULONG port = 0;
    ULONG next = 0;   // the slot the next CQE goes to
    bool gen = true;  // generation bit of the next CQE: 1 on a zeroed ring
    uint64_t stamp = 0;
    ULONG unread = 0;  // written and not yet returned through the CQ doorbell
    bool armed = false;
    bool solicited_only = false;
    bool overflowed = false;
    uint64_t written = 0;
    uint64_t notifications = 0;
};

// A send or receive queue context (FW_RI_RES_WR): a ring of `units` 64-byte units, the
// last one its status page. Positions count units modulo units - 1.
struct RdmaWq {
    ULONG qid = 0;
    ULONG function = 0;  // as RdmaCq
    bool send = false;
    ULONG64 ring = 0;
    ULONG units = 0;
    ULONG cq_word = 0;  // as the resource carried it (crosswise: not used for routing)
    ULONG producer = 0;  // what the doorbells announced
    ULONG consumer = 0;  // what the adapter took
    ULONG qp = 0;        // the QP (its SQ qid) it belongs to
    uint64_t doorbells = 0;
};

// A TPT entry as the engine read it for one stag.
struct RdmaRegion {
    ULONG stag = 0;
    ULONG w0 = 0;
    ULONG w1 = 0;
    ULONG pbl = 0;
    ULONG64 length = 0;
    ULONG64 va = 0;
    ULONG function = 0;  // whose memory its pages are in, as RdmaCq
};

// One scatter/gather entry of a work request.
struct RdmaSge {
    ULONG stag = 0;
    ULONG length = 0;
    ULONG64 to = 0;
};

// A message this end sent and waits to hear back about: an acknowledgement (SEND,
// WRITE, the RTR write, a READ response it sent as responder) or a READ response.
struct RdmaSent {
    enum class Kind : uint8_t { Wr, Read, ReadResponse, Rtr };
    Kind kind = Kind::Wr;
    uint8_t cqe_opcode = 0;
    bool signalled = false;
    bool invalidate_sink = false;  // READ with invalidate: the sink stag is invalidated at the end
    bool rtr = false;              // the RTR of init: it completes nothing the driver posted
    bool acked = false;            // acknowledged behind a READ still waiting for its response
    uint8_t wr_head[4] = {};       // bytes 0-3 of the request, for the CQE's bytes 20-23
    ULONG length = 0;
    ULONG sink_stag = 0;
    ULONG64 sink_to = 0;
    ULONG64 placed = 0;  // READ: response bytes placed so far
};

// The untagged SEND being received (its segments arrive in order).
struct RdmaInboundSend {
    bool active = false;
    uint8_t opcode = 0;
    ULONG msn = 0;
    ULONG placed = 0;
    ULONG inv_stag = 0;
    USHORT rq_index = 0;
    ULONG rqe_units = 0;
    ULONG nsge = 0;
    ULONG capacity = 0;
    std::array<RdmaSge, G7NIC_RQ_MAX_SGE> sges{};
};

enum class RdmaQpStateKind { Idle, Running, Error, Ended };

// One RC queue pair: its two contexts, and once FW_RI_WR init bound it to a tid, the
// connection's attributes and the protocol state of both directions.
struct RdmaQp {
    ULONG sq = 0;
    ULONG rq = 0;
    ULONG function = 0;  // as RdmaCq: only its own function's stags serve it
    RdmaQpStateKind state = RdmaQpStateKind::Idle;
    ULONG tid = 0;
    bool bound = false;
    ULONG pd = 0, scq = 0, rcq = 0, ord = 0, ird = 0;
    ULONG sndseq = 0, rcvseq = 0, rqt_size = 0, rqt_address = 0;
    bool initiator = false;
    uint8_t p2p = 0;
    uint8_t mpa = 0;
    uint8_t caps = 0;
    bool awaiting_rtr = false;  // the passive end holds its own messages until the RTR came
    bool terminate_sent = false;  // a connection carries one TERMINATE
    ULONG next_msn[3] = {1, 1, 1};      // by queue number: sends, read requests, terminates
    ULONG expected_msn[3] = {1, 1, 1};
    std::deque<RdmaSent> sent;
    ULONG reads_outstanding = 0;  // against ORD
    ULONG responses_unacked = 0;  // READ responses sent and not yet acknowledged, against IRD
    RdmaInboundSend in_send;
    bool in_write = false;
};

// A tid the harness joined to a tid of a peer adapter.
struct RdmaConnection {
    ULONG tid = 0;
    std::shared_ptr<RdmaLinkState> link;
    int side = 0;  // this adapter's end of the link: 0 A, 1 B
    std::optional<ULONG> reply_iq;
    ULONG qp = 0;          // the bound QP's SQ qid, 0 while none
    bool finished = false;  // fini ended it: later messages are dropped
    std::deque<std::vector<uint8_t>> held;  // messages that came before the QP's init
};

struct RdmaEngine {
    AdapterMemory memory;
    std::map<ULONG, RdmaCq> cqs;
    std::map<ULONG, RdmaWq> wqs;  // SQ and RQ contexts by qid
    std::map<ULONG, RdmaQp> qps;  // by SQ qid
    std::map<ULONG, RdmaConnection> connections;  // by tid
    std::map<ULONG, SimL2tEntry> l2t;
    // The function whose memory a TPT entry's pages are in, by TPT index (an index not
    // here: the adapter's own): the one whose ULPTX_WR or FAST_REG last wrote the entry.
    std::unordered_map<ULONG, ULONG> tpt_functions;
    std::map<ULONG, ULONG> raw_completion_cqs;  // raw transmit queue -> CQ (mailbox 0x08)
    bool instant = false;
    int memory_write_error = 0;  // a failed write since the last answer, reported by it
    SimRdmaCounters counters;
    std::vector<uint8_t> scratch;  // a work request copied out of its ring
    std::vector<uint8_t> payload;  // a message's data on its way out
    // Links with messages for an adapter of this machine: delivered once the lock is dropped.
    std::vector<std::shared_ptr<RdmaLinkState>> links_to_deliver;
    // Set with the list's first entry: every delivery of interrupts asks, and only the
    // RDMA engine's ever finds any.
    std::atomic<bool> links_pending{false};
};

}  // namespace g7
