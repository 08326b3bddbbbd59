// The RDMA engine on the wire: DDP (RFC 5041) segments carrying RDMAP (RFC 5040)
// messages between the QPs of two adapters joined by a link. Outgoing messages are cut
// into segments of at most the configured payload; incoming ones are checked and
// placed: untagged SENDs into the next posted receive (in MSN order), tagged WRITEs and
// READ responses through the TPT, READ requests answered within the IRD, TERMINATEs
// handed to the driver. Every message taken is acknowledged to its sender (the offloaded
// TCP's acknowledgement), which completes it there. An error stops the QP, reports an
// asynchronous error to the driver and sends the peer a TERMINATE whose codes follow
// the CQE status as RFC 5040 and 5041 classify it.
#include <algorithm>
#include <cstring>

#include "adapter/sim_adapter_state.h"

namespace g7 {

namespace {

// The RDMAP version sits in the top two bits of the second header byte; ParseDdpSegment gets it
// back with a shift right by 6.
constexpr uint8_t kRdmapVersionBits = kRdmapVersion << 6;

// Fills two control bytes and four big-endian words at offsets 2, 6, 10 and 14, 18 bytes in all,
// so the caller's buffer must hold that much. ParseDdpSegment reads the same offsets, and the two
// must change together.
void PutUntaggedHeader(uint8_t* h, bool last, uint8_t opcode, ULONG inv_stag, ULONG qn, ULONG msn, ULONG mo)
{
    h[0] = static_cast<uint8_t>((last ? kDdpLast : 0) | kDdpVersion);
    h[1] = static_cast<uint8_t>(kRdmapVersionBits | (opcode & 0xF));
    G7PutBe32(h + 2, inv_stag);
    G7PutBe32(h + 6, qn);
    G7PutBe32(h + 10, msn);
    G7PutBe32(h + 14, mo);
}

// A tagged header has no queue, MSN or message offset: the STag and the 64-bit target offset alone
// say where the payload goes, which makes it 14 bytes.
void PutTaggedHeader(uint8_t* h, bool last, uint8_t opcode, ULONG stag, ULONG64 to)
{
    h[0] = static_cast<uint8_t>(kDdpTagged | (last ? kDdpLast : 0) | kDdpVersion);
    h[1] = static_cast<uint8_t>(kRdmapVersionBits | (opcode & 0xF));
    G7PutBe32(h + 2, stag);
    G7PutBe64(h + 6, to);
}

// The range test relies on the send opcodes being numbered without a gap from SEND to SEND_SE_INV;
// another opcode put between them would pass as a send.
bool IsSendOpcode(uint8_t opcode) { return opcode >= G7NIC_CQE_OP_SEND && opcode <= G7NIC_CQE_OP_SEND_SE_INV; }
bool Invalidates(uint8_t opcode) { return opcode == G7NIC_CQE_OP_SEND_INV || opcode == G7NIC_CQE_OP_SEND_SE_INV; }

}  // namespace

// Splits a segment into fields without judging versions, opcode or queue, which is left to
// ReceiveSegment. It fails only on a segment too short for its header. The payload pointer leads
// into the caller's buffer, so the result is good only as long as those bytes are.
bool ParseDdpSegment(const uint8_t* bytes, size_t length, DdpSegment* out)
{
    // Both control bytes must be present before the tagged bit can tell which header length to
    // demand.
    if (length < 2) return false;
    *out = DdpSegment{};
    out->tagged = (bytes[0] & kDdpTagged) != 0;
    out->last = (bytes[0] & kDdpLast) != 0;
    out->ddp_version = bytes[0] & 3;
    out->rdmap_version = bytes[1] >> 6;
    out->opcode = bytes[1] & 0xF;
    // A segment exactly as long as its header passes and gives a payload length of 0, which is how
    // a zero-length message arrives.
    const size_t header = out->tagged ? kDdpTaggedHeader : kDdpUntaggedHeader;
    if (length < header) return false;
    if (out->tagged) {
        out->stag = G7GetBe32(bytes + 2);
        out->to = G7GetBe64(bytes + 6);
    } else {
        out->inv_stag = G7GetBe32(bytes + 2);
        out->qn = G7GetBe32(bytes + 6);
        out->msn = G7GetBe32(bytes + 10);
        out->mo = G7GetBe32(bytes + 14);
    }
    out->payload = bytes + header;
    out->payload_length = length - header;
    return true;
}

// The TERMINATE codes of an error CQE: layer and error type in one byte (RFC 5040's
// layer in the high nibble: 0 RDMAP, 1 DDP, 2 the lower layer) and the error code. W: the
// error hit a tagged placement (a WRITE, or a READ response at the requester); S: a
// send with invalidate.
void RdmaTermCodes(const uint8_t* cqe, uint8_t* layer_etype, uint8_t* code)
{
    const ULONG status = G7CqeStatus(cqe);
    const ULONG opcode = G7CqeOpcode(cqe);
    const bool sq = G7CqeIsSend(cqe) != 0;
    // A READ response counts as a tagged placement only when the CQE is not marked as a send queue
    // one. InboundError builds its CQEs that way.
    const bool w = opcode == G7NIC_CQE_OP_RDMA_WRITE || (opcode == G7NIC_CQE_OP_READ_RESP && !sq);
    const bool s = Invalidates(static_cast<uint8_t>(opcode));
    struct Codes {
        uint8_t layer_etype;
        uint8_t code;
    } c{0, 0};
    switch (status) {
    case 1: c = s ? Codes{2, 9} : Codes{1, 0}; break;
    case 2: c = Codes{1, static_cast<uint8_t>(s ? 9 : 3)}; break;
    case 3: c = Codes{1, 3}; break;
    case 4: c = Codes{1, 2}; break;
    case 5: c = Codes{1, 4}; break;
    // The same status takes two forms: 0x11/1 for a tagged placement, 0x01/1 otherwise, as for a
    // READ request outside its region. RdmaTermStatus turns both back into BOUNDS.
    case 6: c = Codes{static_cast<uint8_t>(w ? 0x11 : 1), 1}; break;
    case 7:
    case 8: c = Codes{2, 9}; break;
    case 11: c = Codes{0x11, 1}; break;
    case 16: c = Codes{0x23, 2}; break;
    case 17: c = Codes{0x23, 3}; break;
    case 18: c = Codes{0x12, 5}; break;
    case 19: c = Codes{0x12, 2}; break;
    // Tagged and untagged segments have separate version codes, 0x11/4 and 0x12/6; both read back
    // as DDP_VERSION.
    case 20: c = w ? Codes{0x11, 4} : Codes{0x12, 6}; break;
    case 21: c = Codes{2, 5}; break;
    case 22: c = Codes{2, 6}; break;
    case 23: c = Codes{0x12, 1}; break;
    case 24:
    case 27:
    case 28:
    case 29: c = Codes{0x12, 3}; break;
    case 25: c = Codes{0x10, 0}; break;
    case 26: c = Codes{0x12, 4}; break;
    // A status not listed keeps 0/0, which RdmaTermStatus reports as UNSPECIFIED at the other end.
    default: break;
    }
    *layer_etype = c.layer_etype;
    *code = c.code;
}

// The CQE status a requester reports for the TERMINATE its peer sent: the error those
// codes name (RDMAP remote protection and remote operation errors, DDP tagged and
// untagged buffer errors, MPA errors); codes that name several take the plain one.
UCHAR RdmaTermStatus(uint8_t layer_etype, uint8_t code)
{
    // The two bytes are joined into one key: layer and type 0x12 with code 3 gives 0x1203, an MSN
    // out of range.
    switch (layer_etype << 8 | code) {
    case 0x0100: return G7NIC_CQE_STATUS_INVALID_STAG;
    case 0x0101: return G7NIC_CQE_STATUS_BOUNDS;
    case 0x0102: return G7NIC_CQE_STATUS_ACCESS;
    case 0x0103: return G7NIC_CQE_STATUS_PD_MISMATCH;
    case 0x0104: return G7NIC_CQE_STATUS_TO_WRAP;
    // Code 9 is what RdmaTermCodes picks for status 2 on a send with invalidate, code 3 for other
    // messages; both come back as the same status, so the mapping is not one to one.
    case 0x0109: return G7NIC_CQE_STATUS_PD_MISMATCH;
    case 0x0209: return G7NIC_CQE_STATUS_INV_REFUSED;
    case 0x0205: return G7NIC_CQE_STATUS_RDMAP_VERSION;
    case 0x0206: return G7NIC_CQE_STATUS_BAD_OPCODE;
    case 0x1101: return G7NIC_CQE_STATUS_BOUNDS;
    case 0x1104: return G7NIC_CQE_STATUS_DDP_VERSION;
    case 0x1201: return G7NIC_CQE_STATUS_BAD_QN;
    case 0x1202: return G7NIC_CQE_STATUS_NO_RQE;
    case 0x1203: return G7NIC_CQE_STATUS_MSN_RANGE;
    case 0x1204: return G7NIC_CQE_STATUS_MO;
    case 0x1205: return G7NIC_CQE_STATUS_TOO_LONG;
    case 0x1206: return G7NIC_CQE_STATUS_DDP_VERSION;
    case 0x1000: return G7NIC_CQE_STATUS_T_BIT;
    case 0x2302: return G7NIC_CQE_STATUS_CRC;
    case 0x2303: return G7NIC_CQE_STATUS_MARKER;
    default: return G7NIC_CQE_STATUS_UNSPECIFIED;
    }
}

// --- Sending.

void SimAdapter::State::SendUntagged(RdmaQp& qp, ULONG qn, uint8_t opcode, ULONG inv_stag, const uint8_t* data,
                                     size_t length)
{
    RdmaConnection* conn = ConnectionOf(qp);
    // One MSN is taken per message, not per segment, from the counter of its own queue; each
    // segment of the message repeats it.
    ULONG msn = qp.next_msn[qn]++;
    // A message lost on the wire, as the harness asked: the peer sees the next MSN.
    if (qn == kQnSend && conn && conn->link && RdmaLinkTakeMsnGap(*conn->link, conn->side)) msn = qp.next_msn[qn]++;
    // The floor of 1 keeps a configured payload of 0 from making empty chunks, with which the loop
    // would never advance.
    const size_t step = std::max<size_t>(config.ddp_segment_payload, 1);
    size_t mo = 0;
    // The body runs at least once, so a message of length 0 still sends one header with the last
    // bit set. With a step of 1000, 2500 bytes leave as chunks of 1000, 1000 and 500 at message
    // offsets 0, 1000 and 2000, the last bit on the third.
    do {
        const size_t chunk = std::min(step, length - mo);
        uint8_t h[kDdpUntaggedHeader];
        PutUntaggedHeader(h, mo + chunk == length, opcode, inv_stag, qn, msn, static_cast<ULONG>(mo));
        LinkSend(qp, false, h, sizeof(h), data ? data + mo : nullptr, chunk);
        mo += chunk;
    } while (mo < length);
}

void SimAdapter::State::SendTagged(RdmaQp& qp, uint8_t opcode, ULONG stag, ULONG64 to, const uint8_t* data,
                                   size_t length)
{
    const size_t step = std::max<size_t>(config.ddp_segment_payload, 1);
    size_t at = 0;
    // Each segment carries its own target offset, so the receiver can place it without knowing the
    // ones before. With a step of 0x400, 0x900 bytes to offset 0x1000 go to 0x1000, 0x1400 and
    // 0x1800. An empty message sends one bare header.
    do {
        const size_t chunk = std::min(step, length - at);
        uint8_t h[kDdpTaggedHeader];
        PutTaggedHeader(h, at + chunk == length, opcode, stag, to + at);
        LinkSend(qp, false, h, sizeof(h), data ? data + at : nullptr, chunk);
        at += chunk;
    } while (at < length);
}

void SimAdapter::State::SendReadRequest(RdmaQp& qp, const uint8_t* wr, RdmaSent& sent)
{
    // The sink and length are kept in the sent entry as well as put in the request:
    // ReceiveReadResponse checks the returning data against them. They must be set before the
    // entry is copied into the queue.
    sent.sink_stag = G7GetBe32(wr + G7NIC_READ_LOCAL_STAG);
    sent.sink_to = G7GetBe64(wr + G7NIC_READ_LOCAL_TO);
    sent.length = G7GetBe32(wr + G7NIC_READ_LEN);
    uint8_t request[kReadRequestSize];
    // The request is sink STag, sink offset, length, source STag and source offset, at 0, 4, 12,
    // 16 and 20, 28 bytes in all. ReceiveReadRequest decodes the same layout.
    G7PutBe32(request, sent.sink_stag);
    G7PutBe64(request + 4, sent.sink_to);
    G7PutBe32(request + 12, sent.length);
    G7PutBe32(request + 16, G7GetBe32(wr + G7NIC_READ_REMOTE_STAG));
    G7PutBe64(request + 20, G7GetBe64(wr + G7NIC_READ_REMOTE_TO));
    SendUntagged(qp, kQnReadRequest, G7NIC_CQE_OP_READ_REQ, 0, request, sizeof(request));
    qp.sent.push_back(sent);
    qp.reads_outstanding++;
}

// No entry goes into the sent queue for a TERMINATE, and ReceiveTerminate sends no acknowledgement
// for one, so the pairing of acknowledgements with messages is not disturbed.
void SimAdapter::State::SendTerminate(RdmaQp& qp, uint8_t layer_etype, uint8_t code)
{
    uint8_t control[kTerminateControlSize] = {layer_etype, code, 0, 0};
    qp.terminate_sent = true;
    rdma.counters.terminates_sent++;
    SendUntagged(qp, kQnTerminate, G7NIC_CQE_OP_TERMINATE, 0, control, sizeof(control));
}

// An acknowledgement is an empty item with the ack flag set and names no message. The sender pairs
// it by order alone, so exactly one must go out for each WRITE, send or READ response taken.
void SimAdapter::State::SendAck(RdmaQp& qp) { LinkSend(qp, true, nullptr, 0, nullptr, 0); }

// --- Receiving.

void SimAdapter::State::InboundError(RdmaQp& qp, UCHAR status, uint8_t opcode, ULONG stag, ULONG msn,
                                     std::vector<PendingInterrupt>& out)
{
    // The error is put in the form of a receive-side CQE, so that RdmaTermCodes can classify it.
    // Callers pass 0 for an STag or MSN that the failing segment does not have.
    uint8_t cqe[64] = {};
    G7PutBe32(cqe + G7NIC_CQE_HEADER, G7CqeHeader(qp.sq, status, FALSE, opcode));
    G7PutBe32(cqe + G7NIC_CQE_STAG, stag);
    G7PutBe32(cqe + G7NIC_CQE_MSN, msn);
    QpError(qp, cqe, true, true, out);
}

void SimAdapter::State::ReceiveRdmaItem(ULONG tid, bool ack, const uint8_t* bytes, size_t length)
{
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    {
        // The lookup and all protocol work happen under the adapter lock; interrupts raised on the
        // way are only gathered in the batch.
        AdapterLock lk(mu);
        if (dying) return;
        auto conn = rdma.connections.find(tid);
        if (conn == rdma.connections.end() || conn->second.finished) {
            rdma.counters.dropped++;
            return;
        }
        RdmaConnection& c = conn->second;
        auto qp = c.qp != 0 ? rdma.qps.find(c.qp) : rdma.qps.end();
        if (qp == rdma.qps.end()) {
            // Before the QP's init: kept, as the hardware keeps a connection's data until
            // the connection moves into RDMA mode.
            if (c.held.size() >= config.rdma_held_limit) {
                Fault(FormatText("tid %u: more than %u messages before its QP's init; one dropped", tid,
                                 config.rdma_held_limit));
                rdma.counters.dropped++;
            } else {
                // A held item is one flag byte, 1 for an acknowledgement, followed by the segment,
                // so 20 bytes are kept as 21. The bytes are copied because the caller's buffer
                // need not outlive this call.
                std::vector<uint8_t> item(length + 1);
                item[0] = ack ? 1 : 0;
                // An acknowledgement comes with a null pointer and length 0, and memcpy must not
                // be given a null pointer even for no bytes.
                if (length) std::memcpy(item.data() + 1, bytes, length);
                c.held.push_back(std::move(item));
            }
        } else {
            ProcessRdmaItem(qp->second, ack, bytes, length, out);
        }
    }
    // The lock's scope has ended by now, so interrupts are delivered without the adapter lock
    // held.
    Deliver(out);
}

void SimAdapter::State::ProcessRdmaItem(RdmaQp& qp, bool ack, const uint8_t* bytes, size_t length,
                                        std::vector<PendingInterrupt>& out)
{
    // Once a QP has left Running, everything for it is counted and dropped, acknowledgements and
    // TERMINATEs included, so a stopped QP raises no second error from here.
    if (qp.state != RdmaQpStateKind::Running) {
        rdma.counters.dropped++;
        return;
    }
    if (ack) {
        ReceiveAck(qp, out);
    } else {
        rdma.counters.segments_received++;
        DdpSegment s;
        if (!ParseDdpSegment(bytes, length, &s)) {
            // The header could not be read, so there is no opcode, STag or MSN to report.
            InboundError(qp, G7NIC_CQE_STATUS_DDP_VERSION, 0, 0, 0, out);
            return;
        }
        // Anything from the initiator tells the passive end the RTR has come.
        qp.awaiting_rtr = false;
        ReceiveSegment(qp, s, out);
    }
    // What just arrived may let waiting work go: an acknowledgement, a finished READ or the RTR.
    // This is also reached after ReceiveSegment has stopped the QP, so the pump must cope with a
    // QP in error.
    PumpSendQueue(qp, out);
}

void SimAdapter::State::ReceiveAck(RdmaQp& qp, std::vector<PendingInterrupt>& out)
{
    // The acknowledgement is of the oldest message not yet acknowledged that is no READ
    // (a READ ends with its response). Behind a READ still waiting for its response, as
    // when the peer never answers it, the message completes once the READ did: the send
    // queue completes in order.
    auto it = std::find_if(qp.sent.begin(), qp.sent.end(),
                           [](const RdmaSent& s) { return s.kind != RdmaSent::Kind::Read && !s.acked; });
    // A surplus acknowledgement is reported but does not stop the QP.
    if (it == qp.sent.end()) {
        Fault(FormatText("QP %u: an acknowledgement with nothing of it outstanding", qp.sq));
        return;
    }
    // With a READ, send A and send B outstanding, the first acknowledgement marks A and the second
    // B. Neither completes until the READ leaves the front; then both do, in order.
    it->acked = true;
    CompleteAcknowledged(qp, out);
}

void SimAdapter::State::CompleteAcknowledged(RdmaQp& qp, std::vector<PendingInterrupt>& out)
{
    // Only an acknowledged front entry may leave. ReceiveAck never marks a READ, so the loop stops
    // at one, and ReceiveReadResponse calls here again after removing it.
    while (!qp.sent.empty() && qp.sent.front().acked) {
        const RdmaSent sent = qp.sent.front();
        qp.sent.pop_front();
        switch (sent.kind) {
        case RdmaSent::Kind::Wr:
            // An unsignalled request leaves the queue without a CQE.
            if (sent.signalled) SendCqe(qp, sent.cqe_opcode, 0, sent.length, sent.wr_head, out);
            break;
        case RdmaSent::Kind::ReadResponse:
            // Gives back the IRD resource that ReceiveReadRequest took. A zero-length response
            // took none, so it must return none.
            if (sent.length != 0 && qp.responses_unacked != 0) qp.responses_unacked--;
            break;
        default: break;
        }
    }
}

void SimAdapter::State::ReceiveSegment(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out)
{
    // The checks go from the general to the particular: versions before the opcode, the opcode's
    // range before the tagged bit and queue it implies. The first failure decides the status the
    // driver and the peer see.
    if (s.ddp_version != kDdpVersion) return InboundError(qp, G7NIC_CQE_STATUS_DDP_VERSION, s.opcode, 0, s.msn, out);
    if (s.rdmap_version != kRdmapVersion)
        return InboundError(qp, G7NIC_CQE_STATUS_RDMAP_VERSION, s.opcode, 0, s.msn, out);
    const bool tagged_opcode = s.opcode == G7NIC_CQE_OP_RDMA_WRITE || s.opcode == G7NIC_CQE_OP_READ_RESP;
    if (s.opcode > G7NIC_CQE_OP_TERMINATE) return InboundError(qp, G7NIC_CQE_STATUS_BAD_OPCODE, s.opcode, 0, s.msn, out);
    if (tagged_opcode != s.tagged) return InboundError(qp, G7NIC_CQE_STATUS_T_BIT, s.opcode, 0, s.msn, out);
    if (!s.tagged) {
        // The opcode fixes the queue: READ requests and TERMINATEs have their own and the
        // remaining untagged opcodes are sends. Tagged segments carry no queue number.
        const ULONG qn = s.opcode == G7NIC_CQE_OP_READ_REQ   ? kQnReadRequest
                         : s.opcode == G7NIC_CQE_OP_TERMINATE ? kQnTerminate
                                                              : kQnSend;
        if (s.qn != qn) return InboundError(qp, G7NIC_CQE_STATUS_BAD_QN, s.opcode, 0, s.msn, out);
    }
    // A tagged message, or a send, goes on until its last segment: nothing else may
    // start in between on a stream that keeps DDP's order.
    if ((qp.in_write && s.opcode != G7NIC_CQE_OP_RDMA_WRITE) ||
        (qp.in_send.active && !IsSendOpcode(s.opcode) && s.opcode != G7NIC_CQE_OP_TERMINATE))
        return InboundError(qp, G7NIC_CQE_STATUS_BAD_OPCODE, s.opcode, 0, s.msn, out);
    switch (s.opcode) {
    case G7NIC_CQE_OP_RDMA_WRITE: return ReceiveWrite(qp, s, out);
    case G7NIC_CQE_OP_READ_REQ: return ReceiveReadRequest(qp, s, out);
    case G7NIC_CQE_OP_READ_RESP: return ReceiveReadResponse(qp, s, out);
    case G7NIC_CQE_OP_TERMINATE: return ReceiveTerminate(qp, s, out);
    default: return ReceiveSend(qp, s, out);
    }
}

// Each segment is checked and placed by itself, so data from earlier segments stays in memory if a
// later one is refused. A WRITE uses no posted receive and writes no CQE on this side when it
// succeeds.
void SimAdapter::State::ReceiveWrite(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out)
{
    // The payload is copied out of the link's buffer into the host: the TPT decides where.
    const UCHAR status = AccessStag(s.stag, qp.function, qp.pd, G7NIC_TPT_PERM_REMOTE_WRITE, s.to,
                                    const_cast<uint8_t*>(s.payload),
                                    s.payload_length, true);
    if (status != 0) return InboundError(qp, status, G7NIC_CQE_OP_RDMA_WRITE, s.stag, 0, out);
    // While this is set, ReceiveSegment refuses other opcodes. The acknowledgement waits for the
    // last segment because the sender counts messages, not segments.
    qp.in_write = !s.last;
    if (s.last) SendAck(qp);
}

void SimAdapter::State::ReceiveReadRequest(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out)
{
    // A request must fit in one segment. A peer whose segment payload is below kReadRequestSize
    // would split it and be refused here.
    if (!s.last || s.mo != 0 || s.payload_length < kReadRequestSize)
        return InboundError(qp, G7NIC_CQE_STATUS_TOO_LONG, G7NIC_CQE_OP_READ_REQ, 0, s.msn, out);
    // The MSN must be exactly the next one; a repeated number is refused just as a skipped one is.
    if (s.msn != qp.expected_msn[kQnReadRequest])
        return InboundError(qp, G7NIC_CQE_STATUS_MSN_RANGE, G7NIC_CQE_OP_READ_REQ, 0, s.msn, out);
    qp.expected_msn[kQnReadRequest]++;
    const ULONG sink_stag = G7GetBe32(s.payload);
    const ULONG64 sink_to = G7GetBe64(s.payload + 4);
    const ULONG size = G7GetBe32(s.payload + 12);
    const ULONG source_stag = G7GetBe32(s.payload + 16);
    const ULONG64 source_to = G7GetBe64(s.payload + 20);
    // A zero-length READ (the RTR among them) reads nothing and holds no IRD resource.
    if (size != 0 && qp.responses_unacked >= qp.ird)
        return InboundError(qp, G7NIC_CQE_STATUS_NO_RQE, G7NIC_CQE_OP_READ_REQ, source_stag, s.msn, out);
    // For a zero-length READ the region stays zeroed and the source STag is not looked up, so an
    // STag that names nothing does not fail it. Otherwise the whole range is checked before the
    // first response segment leaves.
    RdmaRegion region{};
    UCHAR status = 0;
    if (size != 0) {
        status = ReadRegion(source_stag, &region);
        if (status == 0)
            status = CheckRegion(region, qp.function, qp.pd, G7NIC_TPT_PERM_REMOTE_READ, source_to, size);
    }
    if (status != 0) return InboundError(qp, status, G7NIC_CQE_OP_READ_REQ, source_stag, s.msn, out);
    // The response leaves a segment at a time, each read from memory as it goes: the
    // size is the peer's word, not an amount to buffer.
    const size_t step = std::max<size_t>(config.ddp_segment_payload, 1);
    // The buffer is shared by the adapter's QPs and overwritten on each pass, so LinkSend must
    // have taken the bytes by the time it returns. It never grows beyond one segment for this
    // response, whatever size the peer asked for.
    std::vector<uint8_t>& data = rdma.payload;
    data.resize(std::min<size_t>(step, size));
    size_t at = 0;
    // A READ of 0 bytes still gets one empty segment with the last bit, which the requester needs
    // to finish it.
    do {
        const size_t chunk = std::min<size_t>(step, size - at);
        status = MoveRegion(region, source_to + at, data.data(), chunk, false);
        if (status != 0) return InboundError(qp, status, G7NIC_CQE_OP_READ_REQ, source_stag, s.msn, out);
        uint8_t h[kDdpTaggedHeader];
        PutTaggedHeader(h, at + chunk == size, G7NIC_CQE_OP_READ_RESP, sink_stag, sink_to + at);
        LinkSend(qp, false, h, sizeof(h), data.data(), chunk);
        at += chunk;
    } while (at < size);
    // One entry stands for the whole response, since the requester acknowledges it once. With an
    // IRD of 1, a second non-empty READ is refused until that acknowledgement has been processed.
    RdmaSent sent;
    sent.kind = RdmaSent::Kind::ReadResponse;
    sent.length = size;
    qp.sent.push_back(sent);
    if (size != 0) qp.responses_unacked++;
}

void SimAdapter::State::ReceiveReadResponse(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out)
{
    // A response names no request, so it belongs to the READ at the front. Messages sent before
    // that READ must already have been acknowledged and removed.
    if (qp.sent.empty() || qp.sent.front().kind != RdmaSent::Kind::Read)
        return InboundError(qp, G7NIC_CQE_STATUS_BAD_OPCODE, G7NIC_CQE_OP_READ_RESP, s.stag, 0, out);
    RdmaSent& read = qp.sent.front();
    UCHAR status = 0;
    // Data must continue exactly where the last segment ended and stay within the READ. For a sink
    // at 0x2000, length 0x600 and 0x400 placed, the next segment must start at 0x2400 and hold at
    // most 0x200 bytes. An empty segment skips these checks and the STag's.
    if (s.payload_length != 0) {
        if (s.stag != read.sink_stag)
            status = G7NIC_CQE_STATUS_INVALID_STAG;
        else if (s.to != read.sink_to + read.placed || read.placed + s.payload_length > read.length)
            status = G7NIC_CQE_STATUS_BOUNDS;
        else
            status = AccessStag(s.stag, qp.function, qp.pd, G7NIC_TPT_PERM_LOCAL_WRITE, s.to,
                                const_cast<uint8_t*>(s.payload),
                                s.payload_length, true);
    }
    if (status == 0) {
        read.placed += s.payload_length;
        if (!s.last) return;
        // A last segment that leaves the READ short is an error too.
        if (read.placed != read.length) status = G7NIC_CQE_STATUS_BOUNDS;
    }
    // The sink is invalidated only after all data is in, because placing it needs the STag valid.
    if (status == 0 && read.invalidate_sink) status = InvalidateStag(read.sink_stag, qp.function, qp.pd);
    if (status != 0) {
        // The requester's own memory refused the data: its READ fails, as a local error.
        const uint8_t head[4] = {read.wr_head[0], read.wr_head[1], read.wr_head[2], read.wr_head[3]};
        // The head is passed as a copy, as the entry it came from belongs to the queue that error
        // handling may empty.
        return SendQueueError(qp, head, G7NIC_CQE_OP_READ_REQ, status, out);
    }
    // Copied because pop_front ends the life of the entry that read refers to.
    const RdmaSent done = read;
    qp.sent.pop_front();
    if (qp.reads_outstanding != 0) qp.reads_outstanding--;
    // The READ's own completion goes first, then those of acknowledged messages that waited behind
    // it, which keeps the send queue in order. An RTR gets no completion.
    if (!done.rtr) ReadCompletionCqe(qp, done.length, done.sink_stag, out);
    CompleteAcknowledged(qp, out);
    // This acknowledgement lets the responder free the IRD resource the READ held.
    SendAck(qp);
}

void SimAdapter::State::ReceiveSend(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out)
{
    // The state here lasts across segments: the first picks and decodes a posted receive, later
    // ones must continue it, and the last completes it.
    RdmaInboundSend& in = qp.in_send;
    if (!in.active) {
        if (s.mo != 0) return InboundError(qp, G7NIC_CQE_STATUS_MO, s.opcode, 0, s.msn, out);
        if (s.msn != qp.expected_msn[kQnSend])
            return InboundError(qp, G7NIC_CQE_STATUS_MSN_RANGE, s.opcode, 0, s.msn, out);
        // The next posted receive takes the message.
        auto rq_it = rdma.wqs.find(qp.rq);
        if (rq_it == rdma.wqs.end()) return InboundError(qp, G7NIC_CQE_STATUS_NO_RQE, s.opcode, 0, s.msn, out);
        RdmaWq& rq = rq_it->second;
        // The ring's last unit never holds a request; indexes wrap at units - 1, so using the full
        // count below would read the wrong place.
        const ULONG usable = rq.units - 1;
        // Equal indexes mean an empty ring: no receive is posted.
        if (rq.consumer == rq.producer) return InboundError(qp, G7NIC_CQE_STATUS_NO_RQE, s.opcode, 0, s.msn, out);
        const uint8_t* ring =
            FunctionDma(rq.function, rq.ring, size_t{rq.units} * G7NIC_WQ_UNIT, "QP %u receive ring", qp.sq);
        // Without the ring the QP stops at once, and no error CQE or TERMINATE is built here.
        if (!ring) {
            qp.state = RdmaQpStateKind::Error;
            return;
        }
        uint8_t rqe[G7NIC_RQ_SLOT_SIZE];
        const size_t start = size_t{rq.consumer} * G7NIC_WQ_UNIT;
        const size_t ring_bytes = size_t{usable} * G7NIC_WQ_UNIT;
        // The request gives its length in 16-byte pieces, rounded up to whole ring units. With a
        // 64-byte unit, a length of 5 is 80 bytes and takes 2 units.
        const ULONG len16 = ring[start + G7NIC_SQWR_LEN16];
        const ULONG units = (len16 * 16 + G7NIC_WQ_UNIT - 1) / G7NIC_WQ_UNIT;
        // Adding usable first keeps the unsigned subtraction from wrapping. With 63 usable units,
        // producer 2 and consumer 60, (2 + 63 - 60) % 63 gives 5 units.
        const ULONG available = (rq.producer + usable - rq.consumer) % usable;
        const ULONG bytes = len16 * 16;
        // The length comes from the ring, so it is bounded by the local buffer and by what was
        // announced before anything is copied.
        if (len16 < 2 || bytes > sizeof(rqe) || units > available) {
            Fault(FormatText("QP %u: receive request of length %u at unit %u (%u units announced)", qp.sq, len16,
                             rq.consumer, available));
            return InboundError(qp, G7NIC_CQE_STATUS_NO_RQE, s.opcode, 0, s.msn, out);
        }
        // A request may run past the ring's end and go on at its start. With 63 usable units of 64
        // bytes and consumer 62, an 80-byte request is copied as 64 bytes and then 16.
        const size_t first = std::min<size_t>(bytes, ring_bytes - start);
        std::memcpy(rqe, ring + start, first);
        std::memcpy(rqe + first, ring, bytes - first);
        const uint8_t* isgl = rqe + G7NIC_RECV_ISGL;
        const ULONG count = G7GetBe16(isgl + G7NIC_DESC_COUNT);
        // The checks read the copy, not the ring, so the decoding below sees the same bytes. The
        // limit on count also keeps the loop within the entries array.
        if (rqe[G7NIC_SQWR_OPCODE] != G7NIC_RQWR_OP_RECV || isgl[0] != G7NIC_DESC_ISGL || count > G7NIC_RQ_MAX_SGE ||
            G7NIC_RECV_ISGL + G7NIC_DESC_HEADER_SIZE + count * G7NIC_ISGL_ENTRY_SIZE > bytes) {
            Fault(FormatText("QP %u: receive request %#x with %u entries in %u bytes", qp.sq, rqe[0], count, bytes));
            return InboundError(qp, G7NIC_CQE_STATUS_NO_RQE, s.opcode, 0, s.msn, out);
        }
        // The receive is consumed only once it has proved well formed; a refused one leaves the
        // index where it was.
        rq.consumer = (rq.consumer + units) % usable;
        rdma.counters.receives++;
        in = RdmaInboundSend{};
        in.active = true;
        in.opcode = s.opcode;
        in.msn = s.msn;
        in.inv_stag = s.inv_stag;
        std::memcpy(&in.rq_index, rqe + G7NIC_SQWR_INDEX, sizeof(in.rq_index));
        in.nsge = count;
        for (ULONG i = 0; i < count; i++) {
            const uint8_t* e = isgl + G7NIC_DESC_HEADER_SIZE + i * G7NIC_ISGL_ENTRY_SIZE;
            in.sges[i] = RdmaSge{G7GetBe32(e + G7NIC_ISGL_KEY), G7GetBe32(e + G7NIC_ISGL_LEN),
                                 G7GetBe64(e + G7NIC_ISGL_ADDR)};
            in.capacity += in.sges[i].length;
        }
    } else if (s.msn != in.msn || s.opcode != in.opcode) {
        // Segments of one send must all repeat its MSN and opcode.
        return InboundError(qp, G7NIC_CQE_STATUS_MSN_RANGE, s.opcode, 0, s.msn, out);
    } else if (s.mo != in.placed) {
        // Segments must arrive without gap or overlap: the message offset has to equal the bytes
        // already placed.
        return InboundError(qp, G7NIC_CQE_STATUS_MO, s.opcode, 0, s.msn, out);
    }
    // Comparing with the room left, rather than adding, cannot overflow, since placed never
    // exceeds capacity.
    if (s.payload_length > in.capacity - in.placed)
        return InboundError(qp, G7NIC_CQE_STATUS_TOO_LONG, s.opcode, 0, s.msn, out);
    // Scatter the segment from its message offset over the receive's entries.
    size_t done = 0;
    // With entries of 100 and 200 bytes and 150 already placed, the first entry is passed over,
    // offset falls to 50 and writing starts 50 bytes into the second.
    ULONG offset = in.placed;
    for (ULONG i = 0; i < in.nsge && done < s.payload_length; i++) {
        const RdmaSge& sge = in.sges[i];
        // Zero-length entries are passed over here as well.
        if (offset >= sge.length) {
            offset -= sge.length;
            continue;
        }
        const size_t chunk = std::min<size_t>(sge.length - offset, s.payload_length - done);
        const UCHAR status = AccessStag(sge.stag, qp.function, qp.pd, G7NIC_TPT_PERM_LOCAL_WRITE, sge.to + offset,
                                        const_cast<uint8_t*>(s.payload + done), chunk, true);
        if (status != 0) return InboundError(qp, status, s.opcode, sge.stag, s.msn, out);
        done += chunk;
        // Only the first entry written can start part way in; the following ones are filled from
        // their beginning.
        offset = 0;
    }
    in.placed += static_cast<ULONG>(s.payload_length);
    if (!s.last) return;
    // The expected MSN moves on only when the message is whole; until then its segments are
    // matched against in.msn.
    qp.expected_msn[kQnSend]++;
    // Invalidation comes before the CQE, so a consumer that sees the completion finds the STag
    // already invalid. If it fails, the message completes as an error instead.
    if (Invalidates(in.opcode)) {
        const UCHAR status = InvalidateStag(in.inv_stag, qp.function, qp.pd);
        if (status != 0) return InboundError(qp, status, in.opcode, in.inv_stag, in.msn, out);
    }
    uint8_t cqe[64] = {};
    G7PutBe32(cqe + G7NIC_CQE_HEADER, G7CqeHeader(qp.sq, 0, FALSE, in.opcode));
    G7PutBe32(cqe + G7NIC_CQE_LEN, in.placed);
    G7PutBe32(cqe + G7NIC_CQE_STAG, Invalidates(in.opcode) ? in.inv_stag : 0);
    G7PutBe32(cqe + G7NIC_CQE_MSN, in.msn);
    const bool solicited = in.opcode == G7NIC_CQE_OP_SEND_SE || in.opcode == G7NIC_CQE_OP_SEND_SE_INV;
    // The CQE and the solicited flag have been taken from the state by now, so the next segment
    // may start a new message.
    in.active = false;
    WriteCqe(qp.rcq, cqe, solicited, out);
    SendAck(qp);
}

void SimAdapter::State::ReceiveTerminate(RdmaQp& qp, const DdpSegment& s, std::vector<PendingInterrupt>& out)
{
    rdma.counters.terminates_received++;
    // A TERMINATE too short for its control field counts as 0/0 and so becomes UNSPECIFIED.
    const uint8_t layer_etype = s.payload_length >= kTerminateControlSize ? s.payload[0] : 0;
    const uint8_t code = s.payload_length >= kTerminateControlSize ? s.payload[1] : 0;
    // The message the peer refused is the oldest it has not acknowledged: a request of
    // ours completes with the error the TERMINATE names.
    if (!qp.sent.empty()) {
        const RdmaSent& head = qp.sent.front();
        // READ responses and the RTR are left out, as no posted request waits for their
        // completion.
        if ((head.kind == RdmaSent::Kind::Wr || head.kind == RdmaSent::Kind::Read) && !head.rtr) {
            uint8_t cqe[64] = {};
            G7PutBe32(cqe + G7NIC_CQE_HEADER,
                      G7CqeHeader(qp.sq, RdmaTermStatus(layer_etype, code), TRUE, head.cqe_opcode));
            std::memcpy(cqe + G7NIC_CQE_WRID, head.wr_head, 4);
            WriteCqe(qp.scq, cqe, false, out);
        }
    }
    qp.state = RdmaQpStateKind::Error;
    // Only the front request gets a CQE here; the other entries are discarded without one, along
    // with the counts and partial messages that depended on them.
    qp.sent.clear();
    qp.reads_outstanding = 0;
    qp.responses_unacked = 0;
    qp.in_send = RdmaInboundSend{};
    qp.in_write = false;
    uint8_t cpl[G7NIC_RDMA_TERMINATE_SIZE] = {};
    // The first word holds the message opcode in its top byte and the connection's tid in the low
    // 24 bits; the two TERMINATE bytes follow at the control offset.
    G7PutBe32(cpl, ULONG{G7NIC_CPL_RDMA_TERMINATE} << 24 | (qp.tid & 0xFFFFFF));
    cpl[G7NIC_RDMA_TERMINATE_CONTROL] = layer_etype;
    cpl[G7NIC_RDMA_TERMINATE_CONTROL + 1] = code;
    const std::optional<ULONG> iq = RdmaReplyQueue(ConnectionOf(qp));
    // The QP is already in error at this point, so a notice that cannot be posted is reported but
    // does not keep the QP running.
    if (!iq || !PostRdmaMessageLocked(*iq, cpl, sizeof(cpl), out))
        Fault(FormatText("tid %u: RDMA_TERMINATE lost: no ingress queue takes it", qp.tid));
}

}  // namespace g7
