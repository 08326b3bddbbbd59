// The RDMA engine's queue pairs, send side: doorbells move a QP's send and receive
// rings; the send queue is parsed from where the adapter stopped, wrapping at the ring
// end, and each request is checked and carried out: SEND and WRITE gather their data
// through the TPT and leave as DDP/RDMAP messages, READ asks the peer within the ORD,
// FAST_REG and LOCAL_INV change the TPT. FW_RI_WR init binds the QP to its tid and sends
// the RTR first, fini ends the QP's contexts, terminate sends a TERMINATE. An error
// completes the request in error, reports an asynchronous error and tells the peer.
//
// Choices the hardware's formats leave to the adapter, made as an RNIC of this kind does:
// - A SEND or WRITE completes when the peer has taken the message (the acknowledgement
//   its offloaded TCP would carry), so a message the peer refuses completes with the
//   error of the peer's TERMINATE; a READ completes when its response has been placed,
//   with a receive-type opcode-2 CQE in the send CQ naming the sink stag; FAST_REG and
//   LOCAL_INV complete at once. Completions may therefore leave out of order.
// - A request with the read fence waits for the QP's outstanding READs, a LOCAL_INV with
//   the local fence for everything outstanding, a READ beyond the ORD for a free slot.
// - The passive end of a connection whose RTR is a WRITE or a READ sends nothing before
//   the RTR has arrived (RFC 6581); the initiator sends the RTR before its send queue.
// - Fini ends the QP's contexts: the adapter drops what it had not done, never touches
//   the QP's rings again until an init binds it anew, and drops the tid's messages.
#include <cstring>

#include "adapter/sim_adapter_state.h"

namespace g7 {

namespace {

constexpr int kEinval = 22;
constexpr int kEbusy = 16;

ULONG UnitsOf(ULONG len16) { return (len16 * 16 + G7NIC_WQ_UNIT - 1) / G7NIC_WQ_UNIT; }

// The CQE opcode a send-queue request completes with.
UCHAR CqeOpcodeOf(const uint8_t* wr, ULONG length)
{
    switch (wr[G7NIC_SQWR_OPCODE]) {
    case G7NIC_SQWR_OP_SEND: return length >= 12 ? static_cast<UCHAR>(G7GetBe32(wr + G7NIC_SEND_OP) & 0xF) : 3;
    case G7NIC_SQWR_OP_WRITE: return G7NIC_CQE_OP_RDMA_WRITE;
    case G7NIC_SQWR_OP_READ: return G7NIC_CQE_OP_READ_REQ;
    case G7NIC_SQWR_OP_LOCAL_INV: return G7NIC_CQE_OP_LOCAL_INV;
    case G7NIC_SQWR_OP_FAST_REG: return G7NIC_CQE_OP_FAST_REG;
    default: return 0;
    }
}

void PutCqeHead(uint8_t (&cqe)[64], ULONG qpid, UCHAR status, bool send, UCHAR opcode, ULONG length, ULONG stag)
{
    std::memset(cqe, 0, sizeof(cqe));
    G7PutBe32(cqe + G7NIC_CQE_HEADER, G7CqeHeader(qpid, status, send ? TRUE : FALSE, opcode));
    G7PutBe32(cqe + G7NIC_CQE_LEN, length);
    G7PutBe32(cqe + G7NIC_CQE_STAG, stag);
}

bool RtrUsed(uint8_t p2p) { return p2p == G7NIC_FW_RI_P2P_WRITE || p2p == G7NIC_FW_RI_P2P_READ; }

}  // namespace

// --- Completions and errors.

void SimAdapter::State::SendCqe(RdmaQp& qp, UCHAR opcode, UCHAR status, ULONG length, const uint8_t* wr_head,
                                std::vector<PendingInterrupt>& out)
{
    uint8_t cqe[64];
    PutCqeHead(cqe, qp.sq, status, true, opcode, length, 0);
    std::memcpy(cqe + G7NIC_CQE_WRID, wr_head, 4);
    WriteCqe(qp.scq, cqe, false, out);
}

void SimAdapter::State::ReadCompletionCqe(RdmaQp& qp, ULONG length, ULONG sink_stag, std::vector<PendingInterrupt>& out)
{
    uint8_t cqe[64];
    PutCqeHead(cqe, qp.sq, 0, false, G7NIC_CQE_OP_READ_RESP, length, sink_stag);
    WriteCqe(qp.scq, cqe, false, out);
}

std::optional<ULONG> SimAdapter::State::RdmaReplyQueue(const RdmaConnection* connection) const
{
    if (connection != nullptr && connection->reply_iq) return connection->reply_iq;
    // The control ring's completion queue, where the RDMA side takes its answers.
    for (const auto& [qid, eq] : egress) {
        if (eq.kind != SimQueueKind::ControlEgress || !eq.started || eq.completion_iq == 0) continue;
        auto iq = ingress.find(eq.completion_iq);
        if (iq != ingress.end() && iq->second.started) return eq.completion_iq;
    }
    return std::nullopt;
}

RdmaConnection* SimAdapter::State::ConnectionOf(const RdmaQp& qp)
{
    if (!qp.bound) return nullptr;
    auto it = rdma.connections.find(qp.tid);
    return it == rdma.connections.end() ? nullptr : &it->second;
}

void SimAdapter::State::PostAsyncError(RdmaQp& qp, const uint8_t (&cqe)[64], std::vector<PendingInterrupt>& out)
{
    uint8_t message[G7NIC_FW6_ASYNC_ERROR_SIZE];
    std::memcpy(message, cqe, sizeof(message));
    std::memset(message, 0, 8);
    message[0] = G7NIC_CPL_FW6_MSG;
    message[G7NIC_FW_MSG_TYPE] = G7NIC_FW6_TYPE_ASYNC_ERROR;
    const std::optional<ULONG> iq = RdmaReplyQueue(ConnectionOf(qp));
    rdma.counters.async_errors++;
    if (!iq || !PostRdmaMessageLocked(*iq, message, sizeof(message), out))
        Fault(FormatText("QP %u: asynchronous error (status %u) lost: no ingress queue takes it", qp.sq,
                         G7CqeStatus(cqe)));
}

void SimAdapter::State::QpError(RdmaQp& qp, const uint8_t (&cqe)[64], bool async, bool terminate,
                                std::vector<PendingInterrupt>& out)
{
    if (qp.state != RdmaQpStateKind::Running) return;
    qp.state = RdmaQpStateKind::Error;
    if (async) PostAsyncError(qp, cqe, out);
    if (terminate) {
        uint8_t layer_etype = 0;
        uint8_t code = 0;
        RdmaTermCodes(cqe, &layer_etype, &code);
        SendTerminate(qp, layer_etype, code);
    }
    // What was outstanding stays for the driver's flush; the adapter writes no more of it.
    qp.sent.clear();
    qp.reads_outstanding = 0;
    qp.responses_unacked = 0;
    qp.in_send = RdmaInboundSend{};
    qp.in_write = false;
}

void SimAdapter::State::SendQueueError(RdmaQp& qp, const uint8_t* wr_head, UCHAR opcode, UCHAR status,
                                       std::vector<PendingInterrupt>& out)
{
    uint8_t cqe[64];
    PutCqeHead(cqe, qp.sq, status, true, opcode, 0, 0);
    std::memcpy(cqe + G7NIC_CQE_WRID, wr_head, 4);
    WriteCqe(qp.scq, cqe, false, out);
    QpError(qp, cqe, true, true, out);
}

// --- Doorbells and the send queue.

bool SimAdapter::State::RdmaDoorbell(ULONG qid, ULONG increment, std::vector<PendingInterrupt>& out)
{
    auto it = rdma.wqs.find(qid);
    if (it == rdma.wqs.end()) return false;
    RdmaWq& wq = it->second;
    wq.doorbells++;
    if (increment == 0) return true;
    const ULONG usable = wq.units - 1;
    const ULONG in_flight = (wq.producer + usable - wq.consumer) % usable;
    if (in_flight + increment > usable - 1) {
        Fault(FormatText("%s queue %u: doorbell of %u units overruns the ring (%u in flight, %u units)",
                         wq.send ? "send" : "receive", qid, increment, in_flight, usable));
        return true;
    }
    wq.producer = (wq.producer + increment) % usable;
    if (wq.send) {
        auto qp = rdma.qps.find(wq.qp);
        if (qp != rdma.qps.end()) PumpSendQueue(qp->second, out);
    }
    return true;
}

bool SimAdapter::State::WorkQueueDoorbell(ULONG qid, ULONG increment, std::vector<PendingInterrupt>& out)
{
    if (rdma.wqs.find(qid) == rdma.wqs.end()) return false;
    if (wq_doorbell_log.size() < kMaxLoggedWords) wq_doorbell_log.push_back(qid << G7NIC_KDB_QUEUE_SHIFT | increment);
    // A queue's own doorbell passes the doorbell FIFO as the kernel doorbell does: lost
    // there, it never reaches the queue.
    if (!AdmitKernelDoorbell()) return true;
    return RdmaDoorbell(qid, increment, out);
}

bool SimAdapter::VirtualFunctionQueueDoorbell(ULONG vf, ULONG qid, ULONG increment)
{
    State& s = *state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    bool frames_taken = false;
    {
        AdapterLock lk(s.mu);
        // A guest names the queue: one whose ring is not in its function's memory is not
        // its to move, and a doorbell past its ring's room is its own fault, not ours.
        auto it = s.rdma.wqs.find(qid);
        bool refused = s.dying || it == s.rdma.wqs.end() || it->second.function != vf + 1;
        if (!refused) {
            const RdmaWq& wq = it->second;
            const ULONG usable = wq.units - 1;
            const ULONG in_flight = (wq.producer + usable - wq.consumer) % usable;
            refused = in_flight + increment > usable - 1;
        }
        if (refused) {
            s.rdma.counters.function_doorbells_refused++;
            return false;
        }
        s.RdmaDoorbell(qid, increment, out);
        frames_taken = s.TakeFramesLocked();
    }
    s.Deliver(out, frames_taken);
    return true;
}

std::optional<ULONG> SimAdapter::RdmaWorkQueueProducer(ULONG qid) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->rdma.wqs.find(qid);
    if (it == state_->rdma.wqs.end()) return std::nullopt;
    return it->second.producer;
}

UCHAR SimAdapter::State::GatherData(const RdmaQp& qp, const uint8_t* wr, ULONG length, ULONG plen, bool* malformed)
{
    *malformed = false;
    std::vector<uint8_t>& data = rdma.payload;
    const uint8_t* desc = wr + G7NIC_SQWR_DESC;
    if (length < G7NIC_SQWR_DESC + G7NIC_DESC_HEADER_SIZE) {
        *malformed = true;
        return G7NIC_CQE_STATUS_BAD_OPCODE;
    }
    if (desc[0] == G7NIC_DESC_IMMEDIATE) {
        const ULONG bytes = G7GetBe32(desc + G7NIC_DESC_LENGTH);
        if (bytes > G7NIC_MAX_INLINE || G7NIC_SQWR_DESC + G7NIC_DESC_HEADER_SIZE + bytes > length || bytes != plen) {
            *malformed = true;
            return G7NIC_CQE_STATUS_BAD_OPCODE;
        }
        data.assign(desc + G7NIC_DESC_HEADER_SIZE, desc + G7NIC_DESC_HEADER_SIZE + bytes);
        return 0;
    }
    if (desc[0] != G7NIC_DESC_ISGL) {
        *malformed = true;
        return G7NIC_CQE_STATUS_BAD_OPCODE;
    }
    const ULONG count = G7GetBe16(desc + G7NIC_DESC_COUNT);
    if (count > G7NIC_SQ_MAX_SGE ||
        G7NIC_SQWR_DESC + G7NIC_DESC_HEADER_SIZE + ULONG64{count} * G7NIC_ISGL_ENTRY_SIZE > length) {
        *malformed = true;
        return G7NIC_CQE_STATUS_BAD_OPCODE;
    }
    ULONG64 total = 0;
    for (ULONG i = 0; i < count; i++)
        total += G7GetBe32(desc + G7NIC_DESC_HEADER_SIZE + i * G7NIC_ISGL_ENTRY_SIZE + G7NIC_ISGL_LEN);
    if (total != plen) {
        *malformed = true;
        return G7NIC_CQE_STATUS_BAD_OPCODE;
    }
    // Every entry's stag is checked before anything is gathered, so the buffer only
    // grows for memory the entries may read.
    for (ULONG i = 0; i < count; i++) {
        const uint8_t* sge = desc + G7NIC_DESC_HEADER_SIZE + i * G7NIC_ISGL_ENTRY_SIZE;
        const ULONG bytes = G7GetBe32(sge + G7NIC_ISGL_LEN);
        if (bytes == 0) continue;
        RdmaRegion r;
        UCHAR status = ReadRegion(G7GetBe32(sge + G7NIC_ISGL_KEY), &r);
        if (status == 0)
            status = CheckRegion(r, qp.function, qp.pd, G7NIC_TPT_PERM_LOCAL_READ, G7GetBe64(sge + G7NIC_ISGL_ADDR),
                                 bytes);
        if (status != 0) return status;
    }
    data.resize(static_cast<size_t>(total));
    size_t at = 0;
    for (ULONG i = 0; i < count; i++) {
        const uint8_t* sge = desc + G7NIC_DESC_HEADER_SIZE + i * G7NIC_ISGL_ENTRY_SIZE;
        const ULONG bytes = G7GetBe32(sge + G7NIC_ISGL_LEN);
        const UCHAR status = AccessStag(G7GetBe32(sge + G7NIC_ISGL_KEY), qp.function, qp.pd,
                                        G7NIC_TPT_PERM_LOCAL_READ,
                                        G7GetBe64(sge + G7NIC_ISGL_ADDR), data.data() + at, bytes, false);
        if (status != 0) return status;
        at += bytes;
    }
    return 0;
}

void SimAdapter::State::MalformedRequest(RdmaQp& qp, const uint8_t* wr, ULONG length, const char* why,
                                         std::vector<PendingInterrupt>& out)
{
    Fault(FormatText("QP %u: send-queue request %#x of %u bytes: %s", qp.sq, wr[G7NIC_SQWR_OPCODE], length, why));
    SendQueueError(qp, wr, CqeOpcodeOf(wr, length), G7NIC_CQE_STATUS_BAD_OPCODE, out);
}

void SimAdapter::State::ExecuteSendRequest(RdmaQp& qp, const uint8_t* wr, ULONG length,
                                           std::vector<PendingInterrupt>& out)
{
    const UCHAR opcode = wr[G7NIC_SQWR_OPCODE];
    const bool signalled = (wr[G7NIC_SQWR_FLAGS] & G7NIC_SQWR_SIGNALED) != 0;
    RdmaSent sent;
    std::memcpy(sent.wr_head, wr, sizeof(sent.wr_head));
    sent.signalled = signalled;
    bool malformed = false;
    switch (opcode) {
    case G7NIC_SQWR_OP_SEND:
    case G7NIC_SQWR_OP_WRITE: {
        if (length < G7NIC_SQWR_DESC) return MalformedRequest(qp, wr, length, "shorter than its fields", out);
        const bool send = opcode == G7NIC_SQWR_OP_SEND;
        const ULONG sendop = send ? G7GetBe32(wr + G7NIC_SEND_OP) : 0;
        if (send && (sendop < G7NIC_CQE_OP_SEND || sendop > G7NIC_CQE_OP_SEND_SE_INV))
            return MalformedRequest(qp, wr, length, "unknown send operation", out);
        const ULONG plen = G7GetBe32(wr + (send ? G7NIC_SEND_PLEN : G7NIC_WRITE_PLEN));
        const UCHAR cqe_opcode = send ? static_cast<UCHAR>(sendop) : G7NIC_CQE_OP_RDMA_WRITE;
        const UCHAR status = GatherData(qp, wr, length, plen, &malformed);
        if (malformed) return MalformedRequest(qp, wr, length, "its data descriptor does not fit", out);
        if (status != 0) return SendQueueError(qp, wr, cqe_opcode, status, out);
        if (send) {
            const bool invalidate = sendop == G7NIC_CQE_OP_SEND_INV || sendop == G7NIC_CQE_OP_SEND_SE_INV;
            SendUntagged(qp, kQnSend, static_cast<uint8_t>(sendop), invalidate ? G7GetBe32(wr + G7NIC_SEND_INV_STAG) : 0,
                         rdma.payload.data(), rdma.payload.size());
        } else {
            SendTagged(qp, G7NIC_CQE_OP_RDMA_WRITE, G7GetBe32(wr + G7NIC_WRITE_STAG), G7GetBe64(wr + G7NIC_WRITE_TO),
                       rdma.payload.data(), rdma.payload.size());
        }
        sent.kind = RdmaSent::Kind::Wr;
        sent.cqe_opcode = cqe_opcode;
        sent.length = plen;
        qp.sent.push_back(sent);
        return;
    }
    case G7NIC_SQWR_OP_READ: {
        if (length < G7NIC_READ_SIZE) return MalformedRequest(qp, wr, length, "shorter than a READ", out);
        if (qp.ord == 0) return SendQueueError(qp, wr, G7NIC_CQE_OP_READ_REQ, G7NIC_CQE_STATUS_ACCESS, out);
        sent.kind = RdmaSent::Kind::Read;
        sent.cqe_opcode = G7NIC_CQE_OP_READ_REQ;
        sent.invalidate_sink = (wr[G7NIC_SQWR_FLAGS] & G7NIC_SQWR_READ_INVALIDATE) != 0;
        SendReadRequest(qp, wr, sent);
        return;
    }
    case G7NIC_SQWR_OP_LOCAL_INV: {
        if (length < G7NIC_LOCAL_INV_SIZE) return MalformedRequest(qp, wr, length, "shorter than a LOCAL_INV", out);
        const UCHAR status = InvalidateStag(G7GetBe32(wr + G7NIC_LOCAL_INV_STAG), qp.function, qp.pd);
        if (status != 0) return SendQueueError(qp, wr, G7NIC_CQE_OP_LOCAL_INV, status, out);
        if (signalled) SendCqe(qp, G7NIC_CQE_OP_LOCAL_INV, 0, 0, wr, out);
        return;
    }
    case G7NIC_SQWR_OP_FAST_REG: {
        if (length < G7NIC_FAST_REG_FIXED_SIZE + G7NIC_DESC_HEADER_SIZE)
            return MalformedRequest(qp, wr, length, "shorter than a FAST_REG", out);
        const UCHAR status = FastRegister(qp.function, qp.pd, wr, length);
        if (status == G7NIC_CQE_STATUS_BAD_OPCODE)
            return MalformedRequest(qp, wr, length, "its page list does not fit", out);
        if (status != 0) return SendQueueError(qp, wr, G7NIC_CQE_OP_FAST_REG, status, out);
        if (signalled) SendCqe(qp, G7NIC_CQE_OP_FAST_REG, 0, 0, wr, out);
        return;
    }
    default: return MalformedRequest(qp, wr, length, "no send-queue opcode", out);
    }
}

void SimAdapter::State::InstantCompletion(RdmaQp& qp, const uint8_t* wr, ULONG length, std::vector<PendingInterrupt>& out)
{
    const bool signalled = (wr[G7NIC_SQWR_FLAGS] & G7NIC_SQWR_SIGNALED) != 0;
    switch (wr[G7NIC_SQWR_OPCODE]) {
    case G7NIC_SQWR_OP_SEND:
        if (signalled && length >= G7NIC_SQWR_DESC)
            SendCqe(qp, static_cast<UCHAR>(G7GetBe32(wr + G7NIC_SEND_OP) & 0xF), 0, G7GetBe32(wr + G7NIC_SEND_PLEN), wr,
                    out);
        return;
    case G7NIC_SQWR_OP_WRITE:
        if (signalled && length >= G7NIC_SQWR_DESC)
            SendCqe(qp, G7NIC_CQE_OP_RDMA_WRITE, 0, G7GetBe32(wr + G7NIC_WRITE_PLEN), wr, out);
        return;
    case G7NIC_SQWR_OP_READ:
        if (length >= G7NIC_READ_SIZE)
            ReadCompletionCqe(qp, G7GetBe32(wr + G7NIC_READ_LEN), G7GetBe32(wr + G7NIC_READ_LOCAL_STAG), out);
        return;
    case G7NIC_SQWR_OP_LOCAL_INV:
        if (signalled) SendCqe(qp, G7NIC_CQE_OP_LOCAL_INV, 0, 0, wr, out);
        return;
    case G7NIC_SQWR_OP_FAST_REG:
        if (signalled) SendCqe(qp, G7NIC_CQE_OP_FAST_REG, 0, 0, wr, out);
        return;
    default:
        Fault(FormatText("QP %u: send-queue request %#x of %u bytes: no send-queue opcode", qp.sq, wr[0], length));
        return;
    }
}

void SimAdapter::State::PumpSendQueue(RdmaQp& qp, std::vector<PendingInterrupt>& out)
{
    auto it = rdma.wqs.find(qp.sq);
    if (it == rdma.wqs.end()) return;
    RdmaWq& sq = it->second;
    const ULONG usable = sq.units - 1;
    std::vector<uint8_t>& wr = rdma.scratch;
    while (qp.state == RdmaQpStateKind::Running && !qp.awaiting_rtr && sq.consumer != sq.producer) {
        const ULONG available = (sq.producer + usable - sq.consumer) % usable;
        // The ring is looked up at every request: a ring freed under the adapter is a
        // device fault the moment the adapter touches it.
        const uint8_t* ring =
            FunctionDma(sq.function, sq.ring, size_t{sq.units} * G7NIC_WQ_UNIT, "QP %u send ring", qp.sq);
        if (!ring) {
            qp.state = RdmaQpStateKind::Error;
            return;
        }
        const uint8_t* head = ring + size_t{sq.consumer} * G7NIC_WQ_UNIT;
        const ULONG len16 = head[G7NIC_SQWR_LEN16];
        const ULONG units = UnitsOf(len16);
        if (len16 == 0) {
            Fault(FormatText("QP %u: send-queue request of length 0 at unit %u", qp.sq, sq.consumer));
            sq.consumer = (sq.consumer + 1) % usable;
            const uint8_t wr_head[4] = {head[0], head[1], head[2], head[3]};
            SendQueueError(qp, wr_head, CqeOpcodeOf(head, 8), G7NIC_CQE_STATUS_BAD_OPCODE, out);
            return;
        }
        if (units > available) return;  // the rest of it is not announced yet
        const ULONG bytes = len16 * 16;
        wr.resize(bytes);
        const size_t start = size_t{sq.consumer} * G7NIC_WQ_UNIT;
        const size_t first = std::min<size_t>(bytes, size_t{usable} * G7NIC_WQ_UNIT - start);
        std::memcpy(wr.data(), ring + start, first);
        std::memcpy(wr.data() + first, ring, bytes - first);
        const UCHAR opcode = wr[G7NIC_SQWR_OPCODE];
        const UCHAR flags = wr[G7NIC_SQWR_FLAGS];
        if (!rdma.instant) {
            if ((flags & G7NIC_SQWR_READ_FENCE) != 0 && qp.reads_outstanding != 0) return;
            if (opcode == G7NIC_SQWR_OP_LOCAL_INV && (flags & G7NIC_SQWR_LOCAL_FENCE) != 0 && !qp.sent.empty()) return;
            if (opcode == G7NIC_SQWR_OP_READ && qp.ord != 0 && qp.reads_outstanding >= qp.ord) return;
        }
        sq.consumer = (sq.consumer + units) % usable;
        rdma.counters.work_requests++;
        if (rdma.instant)
            InstantCompletion(qp, wr.data(), bytes, out);
        else
            ExecuteSendRequest(qp, wr.data(), bytes, out);
    }
}

// --- FW_RI_WR.

int SimAdapter::State::RdmaInit(ULONG tid, const uint8_t* wr, std::vector<PendingInterrupt>& out)
{
    const ULONG qid = G7GetBe32(wr + G7NIC_FW_RI_INIT_QID);
    auto it = rdma.qps.find(qid);
    if (it == rdma.qps.end() || it->second.sq != G7GetBe32(wr + G7NIC_FW_RI_INIT_SQ) ||
        it->second.rq != G7GetBe32(wr + G7NIC_FW_RI_INIT_RQ)) {
        Fault(FormatText("FW_RI_WR init of tid %u names QP %u (SQ %u, RQ %u), which does not exist", tid, qid,
                         G7GetBe32(wr + G7NIC_FW_RI_INIT_SQ), G7GetBe32(wr + G7NIC_FW_RI_INIT_RQ)));
        return kEinval;
    }
    RdmaQp& qp = it->second;
    const ULONG scq = G7GetBe32(wr + G7NIC_FW_RI_INIT_SCQ);
    const ULONG rcq = G7GetBe32(wr + G7NIC_FW_RI_INIT_RCQ);
    if (!rdma.cqs.count(scq) || !rdma.cqs.count(rcq)) {
        Fault(FormatText("FW_RI_WR init of QP %u names CQs %u and %u, not both existing", qid, scq, rcq));
        return kEinval;
    }
    const ULONG rqt_size = G7GetBe32(wr + G7NIC_FW_RI_INIT_RQT_SIZE);
    const ULONG rqt_address = G7GetBe32(wr + G7NIC_FW_RI_INIT_RQT_ADDR);
    if (rqt_size != 0 && !rdma.memory.Contains(ULONG64{config.rdma_ranges.rqt_start} + rqt_address,
                                               ULONG64{rqt_size} * 64)) {
        Fault(FormatText("FW_RI_WR init of QP %u: RQT of %u entries at %#x lies outside the RQT region", qid, rqt_size,
                         rqt_address));
        return kEinval;
    }
    RdmaConnection& conn = rdma.connections[tid];
    conn.tid = tid;
    if ((conn.qp != 0 && conn.qp != qid) || qp.state == RdmaQpStateKind::Running ||
        qp.state == RdmaQpStateKind::Error) {
        Fault(FormatText("FW_RI_WR init of QP %u on tid %u: the QP or the tid is in use", qid, tid));
        return kEbusy;
    }
    qp.state = RdmaQpStateKind::Running;
    qp.bound = true;
    qp.tid = tid;
    qp.pd = G7GetBe32(wr + G7NIC_FW_RI_INIT_PD);
    qp.scq = scq;
    qp.rcq = rcq;
    qp.ord = G7GetBe32(wr + G7NIC_FW_RI_INIT_ORD);
    qp.ird = G7GetBe32(wr + G7NIC_FW_RI_INIT_IRD);
    qp.sndseq = G7GetBe32(wr + G7NIC_FW_RI_INIT_SNDSEQ);
    qp.rcvseq = G7GetBe32(wr + G7NIC_FW_RI_INIT_RCVSEQ);
    qp.rqt_size = rqt_size;
    qp.rqt_address = rqt_address;
    qp.initiator = (wr[G7NIC_FW_RI_INIT_P2P] & G7NIC_FW_RI_INITIATOR) != 0;
    qp.p2p = wr[G7NIC_FW_RI_INIT_P2P] & G7NIC_FW_RI_P2P_MASK;
    qp.mpa = wr[G7NIC_FW_RI_INIT_MPA];
    qp.caps = wr[G7NIC_FW_RI_INIT_CAPS];
    for (int q = 0; q < 3; q++) qp.next_msn[q] = qp.expected_msn[q] = 1;
    qp.sent.clear();
    qp.reads_outstanding = 0;
    qp.responses_unacked = 0;
    qp.in_send = RdmaInboundSend{};
    qp.in_write = false;
    qp.awaiting_rtr = !rdma.instant && !qp.initiator && RtrUsed(qp.p2p);
    conn.qp = qid;
    conn.finished = false;
    // A tid of the offloaded TCP moves into RDMA mode before the RTR leaves.
    TcpRdmaInit(tid, conn);

    if (qp.initiator && RtrUsed(qp.p2p) && !rdma.instant) {
        // The RTR goes before anything of the send queue.
        const uint8_t* rtr = wr + G7NIC_FW_RI_INIT_RTR;
        RdmaSent sent;
        std::memcpy(sent.wr_head, rtr, sizeof(sent.wr_head));
        if (qp.p2p == G7NIC_FW_RI_P2P_WRITE && rtr[G7NIC_SQWR_OPCODE] == G7NIC_SQWR_OP_WRITE) {
            SendTagged(qp, G7NIC_CQE_OP_RDMA_WRITE, G7GetBe32(rtr + G7NIC_WRITE_STAG), G7GetBe64(rtr + G7NIC_WRITE_TO),
                       nullptr, 0);
            sent.kind = RdmaSent::Kind::Rtr;
            qp.sent.push_back(sent);
        } else if (qp.p2p == G7NIC_FW_RI_P2P_READ && rtr[G7NIC_SQWR_OPCODE] == G7NIC_SQWR_OP_READ) {
            sent.kind = RdmaSent::Kind::Read;
            sent.cqe_opcode = G7NIC_CQE_OP_READ_REQ;
            sent.rtr = true;
            SendReadRequest(qp, rtr, sent);
        } else {
            Fault(FormatText("FW_RI_WR init of QP %u: p2p type %u with an RTR of opcode %#x", qid, qp.p2p,
                             rtr[G7NIC_SQWR_OPCODE]));
        }
    }
    // Messages that came before the init, in their order.
    std::deque<std::vector<uint8_t>> held;
    held.swap(conn.held);
    for (const std::vector<uint8_t>& item : held) {
        if (qp.state != RdmaQpStateKind::Running) break;
        ProcessRdmaItem(qp, item[0] != 0, item.data() + 1, item.size() - 1, out);
    }
    PumpSendQueue(qp, out);
    return 0;
}

void SimAdapter::State::EndQueuePair(RdmaQp& qp)
{
    if (qp.bound) {
        auto conn = rdma.connections.find(qp.tid);
        if (conn != rdma.connections.end() && conn->second.qp == qp.sq) {
            conn->second.qp = 0;
            conn->second.finished = true;
            conn->second.held.clear();
        }
    }
    qp.bound = false;
    qp.state = RdmaQpStateKind::Ended;
    qp.sent.clear();
    qp.reads_outstanding = 0;
    qp.responses_unacked = 0;
    qp.in_send = RdmaInboundSend{};
    qp.in_write = false;
    qp.awaiting_rtr = false;
    // What the doorbells announced and the adapter had not done is dropped.
    for (ULONG id : {qp.sq, qp.rq}) {
        auto wq = rdma.wqs.find(id);
        if (wq != rdma.wqs.end()) wq->second.consumer = wq->second.producer;
    }
}

int SimAdapter::State::RdmaFini(ULONG tid)
{
    auto conn = rdma.connections.find(tid);
    auto qp = conn == rdma.connections.end() || conn->second.qp == 0 ? rdma.qps.end()
                                                                      : rdma.qps.find(conn->second.qp);
    if (qp == rdma.qps.end()) return kEinval;
    EndQueuePair(qp->second);
    return 0;
}

void SimAdapter::State::RdmaTerminateRequest(ULONG tid, const uint8_t* wr)
{
    auto conn = rdma.connections.find(tid);
    auto qp = conn == rdma.connections.end() || conn->second.qp == 0 ? rdma.qps.end()
                                                                      : rdma.qps.find(conn->second.qp);
    // The engine ended the QP at an error it found and sent the TERMINATE then; the
    // driver's request after the asynchronous error it reported asks for that one.
    if (qp != rdma.qps.end() && qp->second.state == RdmaQpStateKind::Error && qp->second.terminate_sent) return;
    if (qp == rdma.qps.end() || qp->second.state != RdmaQpStateKind::Running) {
        Fault(FormatText("FW_RI_WR terminate of tid %u, which has no running QP", tid));
        return;
    }
    RdmaQp& q = qp->second;
    q.state = RdmaQpStateKind::Error;
    SendTerminate(q, wr[G7NIC_FW_RI_TERM_LAYER_ETYPE], wr[G7NIC_FW_RI_TERM_ECODE]);
    q.sent.clear();
    q.reads_outstanding = 0;
    q.responses_unacked = 0;
}

// --- Harness.

std::optional<SimRdmaQpInfo> SimAdapter::RdmaQpInfo(ULONG sq_qid) const
{
    const State& s = *state_;
    AdapterLock lk(s.mu);
    auto it = s.rdma.qps.find(sq_qid);
    if (it == s.rdma.qps.end()) return std::nullopt;
    const g7::RdmaQp& qp = it->second;
    SimRdmaQpInfo info;
    info.sq = qp.sq;
    info.rq = qp.rq;
    switch (qp.state) {
    case RdmaQpStateKind::Idle: info.state = SimRdmaQpState::Idle; break;
    case RdmaQpStateKind::Running: info.state = SimRdmaQpState::Running; break;
    case RdmaQpStateKind::Error: info.state = SimRdmaQpState::Error; break;
    case RdmaQpStateKind::Ended: info.state = SimRdmaQpState::Ended; break;
    }
    info.bound = qp.bound;
    info.tid = qp.tid;
    info.pd = qp.pd;
    info.scq = qp.scq;
    info.rcq = qp.rcq;
    info.ord = qp.ord;
    info.ird = qp.ird;
    if (auto sq = s.rdma.wqs.find(qp.sq); sq != s.rdma.wqs.end()) {
        info.sq_producer = sq->second.producer;
        info.sq_consumer = sq->second.consumer;
    }
    if (auto rq = s.rdma.wqs.find(qp.rq); rq != s.rdma.wqs.end()) {
        info.rq_producer = rq->second.producer;
        info.rq_consumer = rq->second.consumer;
    }
    info.next_send_msn = qp.next_msn[kQnSend];
    info.expected_recv_msn = qp.expected_msn[kQnSend];
    info.awaiting = qp.sent.size();
    info.reads_outstanding = qp.reads_outstanding;
    info.awaiting_rtr = qp.awaiting_rtr;
    return info;
}

void SimAdapter::SetRdmaInstantCompletion(bool on)
{
    AdapterLock lk(state_->mu);
    state_->rdma.instant = on;
}

}  // namespace g7
