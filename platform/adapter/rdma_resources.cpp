// The RDMA engine's work requests on the control and offload rings: RI_RES_WR creates
// and resets completion queues, FW_RI_RES_WR creates (and resets) the two contexts of a
// queue pair, FW_RI_WR initialises, finishes or terminates a connection's RDMA mode,
// ULPTX_WR writes adapter memory, and the TP request L2T_WRITE_REQ programs one L2T
// entry. A request whose word 0 asks for it is answered with FW6_MSG type 1: the
// request's cookie and 0 or a positive errno. Control-ring requests are answered on the
// ring's completion queue (a DMA write on the queue it names); FW_RI_WR on the reply
// queue of its tid.
//
// A context created for an id that already has one replaces it, as the firmware reuses
// the id: the old QP's contexts end, and a connection bound to it loses it.
#include <cstring>

#include "adapter/sim_adapter_state.h"

namespace g7 {

namespace {

// Handlers return 0 or one of these positive errno values, and RdmaAnswer puts the value in a
// single byte of the reply, so a new code must stay below 256. Here kEinval means the request
// itself is malformed or names something unusable, and kEfault means FunctionDma did not give
// access to the ring.
constexpr int kEinval = 22;
constexpr int kEfault = 14;

// Subtracting after the lower bound check avoids start + size, which could wrap. With start 100
// and size 8, id 107 gives 7 and is in, 108 gives 8 and is out. A size of 0 accepts no id.
bool InRange(ULONG id, ULONG start, ULONG size) { return id >= start && id - start < size; }

}  // namespace

// Both ranges are accepted for both kinds of queue, so a CQ may take an id from the QP range and a
// work queue one from the CQ range.
bool SimAdapter::State::RdmaQueueIdValid(ULONG id) const
{
    const SimRdmaRanges& r = config.rdma_ranges;
    return InRange(id, r.qp_start, r.qp_size) || InRange(id, r.cq_start, r.cq_size);
}

// Callers run the request first and answer afterwards, so a missing, withheld or lost answer never
// undoes what the request did. The caller holds the adapter's lock, and interrupts the message
// raises are left in `out` for delivery later.
void SimAdapter::State::RdmaAnswer(std::optional<ULONG> iq, const uint8_t* wr, int retval,
                                   std::vector<PendingInterrupt>& out)
{
    if ((G7GetBe32(wr) & G7NIC_RI_WR_REPLY) == 0) return;
    if (AnswerWithheld()) {
        rdma.counters.replies_withheld++;
        return;
    }
    uint8_t message[G7NIC_FW6_WR_REPLY_SIZE] = {};
    message[0] = G7NIC_CPL_FW6_MSG;
    message[G7NIC_FW_MSG_TYPE] = G7NIC_FW6_TYPE_WR_REPLY;
    message[G7NIC_FW6_WR_REPLY_RETVAL] = static_cast<uint8_t>(retval);
    // The cookie is copied as raw bytes with no byte-order conversion, so the requester gets back
    // exactly the 8 bytes it sent.
    std::memcpy(message + G7NIC_FW6_WR_REPLY_COOKIE, wr + G7NIC_RI_WR_COOKIE, 8);
    rdma.counters.replies++;
    // An empty iq is tested first, so it is never dereferenced and ends in the same fault as a
    // queue that refuses the message.
    if (!iq || !PostRdmaMessageLocked(*iq, message, sizeof(message), out))
        Fault(FormatText("answer (%d) to work request %#x lost: no ingress queue takes it", retval, wr[0]));
}

std::optional<ULONG> SimAdapter::State::ControlAnswerQueue(const EgressContext& eq) const
{
    // A completion_iq of 0 stands for no queue; the answer then goes where RdmaReplyQueue sends
    // one that has no connection.
    if (eq.completion_iq != 0) return eq.completion_iq;
    return RdmaReplyQueue(nullptr);
}

// Ending either half ends the whole pair. With SQ 10 and RQ 11, a call for 11 finds QP 10, ends
// it, and removes QP 10 and contexts 10 and 11. A second call for 10 then finds nothing and
// returns, which lets callers pass both ids without checking.
void SimAdapter::State::EndWorkQueue(ULONG qid)
{
    auto wq = rdma.wqs.find(qid);
    if (wq == rdma.wqs.end()) return;
    auto qp = rdma.qps.find(wq->second.qp);
    if (qp != rdma.qps.end()) {
        EndQueuePair(qp->second);
        // Read the partner's id before the erase below, which invalidates `qp`.
        const ULONG other = qp->second.sq == qid ? qp->second.rq : qp->second.sq;
        rdma.qps.erase(qp);
        rdma.wqs.erase(other);
    }
    rdma.wqs.erase(qid);
}

// A reset needs only the id and the operation, so the caller checks just the shorter length;
// create checks for the longer form before it reads further fields. Resetting an unknown CQ is an
// error here, while QpResources accepts unknown ids on reset.
int SimAdapter::State::CqResource(const uint8_t* wr, ULONG length)
{
    const ULONG cqid = G7GetBe32(wr + G7NIC_RI_RES_CQID);
    const UCHAR op = wr[G7NIC_RI_RES_OP];
    if (op == G7NIC_RI_RES_OP_RESET) {
        if (rdma.cqs.erase(cqid) == 0) {
            Fault(FormatText("RI_RES_WR resets CQ %u, which does not exist", cqid));
            return kEinval;
        }
        return 0;
    }
    if (op != G7NIC_RI_RES_OP_CREATE || length < G7NIC_RI_RES_WR_CQ_SIZE) {
        Fault(FormatText("RI_RES_WR for CQ %u: operation %u in %u bytes", cqid, op, length));
        return kEinval;
    }
    const ULONG iq_word = G7GetBe32(wr + G7NIC_RI_RES_CQ_IQ);
    const ULONG port_word = G7GetBe16(wr + G7NIC_RI_RES_CQ_PORT);
    const ULONG slots = G7GetBe16(wr + G7NIC_RI_RES_CQ_SLOTS);
    const ULONG64 ring = G7GetBe64(wr + G7NIC_RI_RES_CQ_RING);
    const ULONG iq = iq_word & G7NIC_RI_RES_CQ_IQ_MASK;
    const ULONG function = G7RiResWrFunction(G7GetBe32(wr));
    const char* wrong = nullptr;
    // The first failed test names the reason. Two slots are the minimum because the last is the
    // status entry, so 2 slots hold one CQE. The notification queue is checked only for function
    // 0, and count() runs before the subscript so that a bad id does not insert an empty ingress
    // context.
    if (!RdmaQueueIdValid(cqid))
        wrong = "its id lies outside the QP and CQ ids";
    else if ((iq_word & ~G7NIC_RI_RES_CQ_IQ_MASK) != G7NIC_RI_RES_CQ_IQ_BITS)
        wrong = "the notification word lacks its fixed bits";
    else if ((port_word & 7) != G7NIC_RI_RES_CQE_SIZE_64 || (port_word & G7NIC_RI_RES_CQ_PORT_BITS) == 0)
        wrong = "its CQE size is not 64 bytes";
    else if (slots < 2)
        wrong = "it has fewer than 2 slots";
    else if (function == 0 && (!ingress.count(iq) || !ingress[iq].started))
        wrong = "its notification queue does not run";
    if (wrong) {
        Fault(FormatText("RI_RES_WR creates CQ %u (words %#x %#x, %u slots): %s", cqid, iq_word, port_word, slots, wrong));
        return kEinval;
    }
    // The whole ring must be reachable before anything is stored, so a failed create leaves an
    // existing CQ of this id as it was.
    if (!FunctionDma(function, ring, size_t{slots} * G7NIC_CQE_SIZE, "ring of CQ %u", cqid)) return kEfault;
    // Starting from a default RdmaCq puts a replaced CQ back at slot 0 with generation 1, unarmed
    // and with nothing unread, which suits a zeroed ring.
    g7::RdmaCq cq;
    cq.cqid = cqid;
    cq.function = function;
    cq.ring = ring;
    cq.slots = slots;
    cq.iq = iq;
    cq.port = port_word >> G7NIC_RI_RES_CQ_PORT_SHIFT;
    rdma.cqs[cqid] = cq;
    return 0;
}

// Create works in two passes: both resources are validated first, and only then are old contexts
// ended and new ones stored. A request that fails on its second resource therefore leaves the
// existing queue pairs untouched.
int SimAdapter::State::QpResources(const uint8_t* wr, ULONG length)
{
    if (length < G7NIC_FW_RI_RES_WR_QP_SIZE) {
        Fault(FormatText("FW_RI_RES_WR for a QP in %u bytes", length));
        return kEinval;
    }
    struct Resource {
        UCHAR type, op;
        ULONG qid, cq_word, units;
        ULONG64 ring;
    } res[2];
    for (int i = 0; i < 2; i++) {
        const uint8_t* r = wr + (i == 0 ? G7NIC_FW_RI_RES_SQ : G7NIC_FW_RI_RES_RQ);
        res[i] = Resource{r[G7NIC_FW_RI_RES_TYPE], r[G7NIC_FW_RI_RES_OP], G7GetBe32(r + G7NIC_FW_RI_RES_QID),
                          G7GetBe32(r + G7NIC_FW_RI_RES_CQ), G7GetBe32(r + G7NIC_FW_RI_RES_UNITS),
                          G7GetBe64(r + G7NIC_FW_RI_RES_RING)};
    }
    // The two resources may come in either order. If neither or both are SQs, one of the picks has
    // the wrong type and the next test rejects the request.
    const Resource& sq = res[0].type == G7NIC_RI_RES_TYPE_SQ ? res[0] : res[1];
    const Resource& rq = res[0].type == G7NIC_RI_RES_TYPE_SQ ? res[1] : res[0];
    // Equal qids must be refused because wqs is keyed by qid: the RQ context would overwrite the
    // SQ's.
    if (sq.type != G7NIC_RI_RES_TYPE_SQ || rq.type != G7NIC_RI_RES_TYPE_RQ || sq.op != rq.op || sq.qid == rq.qid) {
        Fault(FormatText("FW_RI_RES_WR with resources of types %u and %u, operations %u and %u, qids %u and %u",
                         res[0].type, res[1].type, res[0].op, res[1].op, res[0].qid, res[1].qid));
        return kEinval;
    }
    if (sq.op == G7NIC_RI_RES_OP_RESET) {
        EndWorkQueue(sq.qid);
        EndWorkQueue(rq.qid);
        return 0;
    }
    if (sq.op != G7NIC_RI_RES_OP_CREATE) {
        Fault(FormatText("FW_RI_RES_WR for QP %u with operation %u", sq.qid, sq.op));
        return kEinval;
    }
    const ULONG function = G7RiResWrFunction(G7GetBe32(wr));
    // The CQ has to exist already, so its create must come before the QP's. At least 2 units are
    // needed because the last is the status page.
    for (const Resource* r : {&sq, &rq}) {
        const ULONG units = r->units & G7NIC_FW_RI_RES_UNITS_MASK;
        const ULONG cq = r->cq_word & G7NIC_FW_RI_RES_CQ_ID_MASK;
        const char* wrong = nullptr;
        if (!RdmaQueueIdValid(r->qid))
            wrong = "its id lies outside the QP ids";
        else if ((r->units & ~G7NIC_FW_RI_RES_UNITS_MASK) != G7NIC_FW_RI_RES_UNITS_BITS || units < 2)
            wrong = "its size word is wrong";
        else if ((r->cq_word & G7NIC_FW_RI_RES_CQ_BIT22) == 0 || !rdma.cqs.count(cq))
            wrong = "it names no CQ";
        if (wrong) {
            Fault(FormatText("FW_RI_RES_WR creates %s %u (words %#x %#x): %s", r == &sq ? "SQ" : "RQ", r->qid,
                             r->cq_word, r->units, wrong));
            return kEinval;
        }
        if (!FunctionDma(function, r->ring, size_t{units} * G7NIC_WQ_UNIT, "ring of QP %u queue %u", sq.qid, r->qid))
            return kEfault;
    }
    // Both calls are needed, as the two ids may come from different old pairs. With old pairs
    // 10/11 and 12/13, creating 10/13 ends both, and contexts 11 and 12 go too.
    EndWorkQueue(sq.qid);
    EndWorkQueue(rq.qid);
    for (const Resource* r : {&sq, &rq}) {
        RdmaWq wq;
        wq.qid = r->qid;
        wq.function = function;
        wq.send = r == &sq;
        wq.ring = r->ring;
        wq.units = r->units & G7NIC_FW_RI_RES_UNITS_MASK;
        wq.cq_word = r->cq_word;
        // Both halves carry the SQ's qid, the key of rdma.qps; EndWorkQueue relies on it to reach
        // the pair from either one.
        wq.qp = sq.qid;
        rdma.wqs[r->qid] = wq;
    }
    // The new pair is idle and bound to no tid until an FW_RI_WR init.
    g7::RdmaQp qp;
    qp.sq = sq.qid;
    qp.rq = rq.qid;
    qp.function = function;
    rdma.qps[sq.qid] = qp;
    return 0;
}

// True means the request was taken here, even if it failed; failures show in the answer or as a
// fault. False means it is not one of these requests, and nothing has been changed.
bool SimAdapter::State::RdmaWorkRequest(const EgressContext& eq, const uint8_t* wr, ULONG length,
                                        std::vector<PendingInterrupt>& out)
{
    if (length < 16) return false;
    switch (wr[0]) {
    case G7NIC_WR_OP_ULPTX: {
        ULONG dsgl_iq = 0;
        const int status = UlptxWrite(wr, length, &dsgl_iq);
        // Only the first failure is kept. If three writes return 0, 14 and 0 and just the third
        // asks for a reply, that reply carries 14, and the next group starts from 0 again.
        if (status != 0 && rdma.memory_write_error == 0) rdma.memory_write_error = status;
        // One answer covers the chunks before it: it reports the first failure.
        if ((G7GetBe32(wr) & G7NIC_RI_WR_REPLY) != 0) {
            RdmaAnswer(dsgl_iq != 0 ? std::optional<ULONG>(dsgl_iq) : ControlAnswerQueue(eq), wr,
                       rdma.memory_write_error, out);
            rdma.memory_write_error = 0;
        }
        return true;
    }
    case G7NIC_WR_OP_RI_RES: {
        const ULONG resources = G7GetBe32(wr) & G7NIC_RI_RES_WR_RESOURCES_MASK;
        int status;
        // The length test covers the fields CqResource reads before its own check; QpResources
        // tests its length itself.
        if (resources == 1 && length >= G7NIC_RI_RES_CQ_RESET_SIZE && wr[G7NIC_RI_RES_TYPE] == G7NIC_RI_RES_TYPE_CQ) {
            status = CqResource(wr, length);
        } else if (resources == 2) {
            status = QpResources(wr, length);
        } else {
            Fault(FormatText("RI_RES_WR with %u resources (type %u) in %u bytes", resources, wr[G7NIC_RI_RES_TYPE],
                             length));
            status = kEinval;
        }
        RdmaAnswer(ControlAnswerQueue(eq), wr, status, out);
        return true;
    }
    case G7NIC_WR_OP_RI: {
        const ULONG tid = G7RiWrFlowId(wr);
        if (length != G7NIC_FW_RI_WR_SIZE) {
            Fault(FormatText("FW_RI_WR of %u bytes for tid %u", length, tid));
            return true;
        }
        int status = 0;
        switch (wr[G7NIC_FW_RI_TYPE]) {
        case G7NIC_FW_RI_TYPE_INIT: status = RdmaInit(tid, wr, out); break;
        case G7NIC_FW_RI_TYPE_FINI: status = RdmaFini(tid); break;
        case G7NIC_FW_RI_TYPE_TERMINATE: RdmaTerminateRequest(tid, wr); break;
        default:
            Fault(FormatText("FW_RI_WR of type %u for tid %u", wr[G7NIC_FW_RI_TYPE], tid));
            status = kEinval;
            break;
        }
        // The connection is looked up after the handler has run, so the reply queue follows the
        // state the handler left. An unknown tid falls back to RdmaReplyQueue's choice for no
        // connection.
        auto conn = rdma.connections.find(tid);
        RdmaAnswer(RdmaReplyQueue(conn == rdma.connections.end() ? nullptr : &conn->second), wr, status, out);
        return true;
    }
    case G7NIC_WR_OP_TP:
        // The length is tested before the CPL byte is read. Other TP requests are declined without
        // a fault.
        if (length < G7NIC_L2T_WRITE_REQ_SIZE || wr[G7NIC_L2T_WRITE_CPL] != G7NIC_CPL_L2T_WRITE_REQ) return false;
        L2tWriteRequest(wr, length);
        return true;
    default: return false;
    }
}

// The caller has checked the minimum length; here it must match exactly. Valid indexes run from 0
// to l2t_size - 1, and a rejected request leaves the table unchanged. No answer is posted.
void SimAdapter::State::L2tWriteRequest(const uint8_t* wr, ULONG length)
{
    const ULONG index = G7GetBe16(wr + G7NIC_L2T_WRITE_INDEX);
    if (length != G7NIC_L2T_WRITE_REQ_SIZE || G7GetBe32(wr) != G7NIC_L2T_WRITE_REQ_WORD0 ||
        index >= config.rdma_ranges.l2t_size) {
        Fault(FormatText("L2T_WRITE_REQ for index %u (word %#x, %u bytes)", index, G7GetBe32(wr), length));
        return;
    }
    SimL2tEntry e;
    e.index = index;
    e.channel = wr[G7NIC_L2T_WRITE_CHANNEL];
    // One 16-bit field carries both values, the priority in its upper bits and the VLAN id in its
    // lower ones.
    const ULONG vlan = G7GetBe16(wr + G7NIC_L2T_WRITE_VLAN);
    e.priority = vlan >> G7NIC_L2T_PRIO_SHIFT;
    e.vlan = vlan & G7NIC_L2T_VLAN_MASK;
    std::memcpy(e.mac.data(), wr + G7NIC_L2T_WRITE_MAC, e.mac.size());
    rdma.l2t[index] = e;
}

// --- Harness.

std::optional<SimL2tEntry> SimAdapter::L2tEntry(ULONG index) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->rdma.l2t.find(index);
    if (it == state_->rdma.l2t.end()) return std::nullopt;
    // The entry is returned as a copy, so it stays valid after the lock is released.
    return it->second;
}

SimRdmaCounters SimAdapter::RdmaCounters() const
{
    AdapterLock lk(state_->mu);
    return state_->rdma.counters;
}

bool SimAdapter::InjectRdmaAsyncError(ULONG iq_qid, const uint8_t (&cqe)[64])
{
    State& s = *state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    bool written;
    {
        AdapterLock lk(s.mu);
        uint8_t message[G7NIC_FW6_ASYNC_ERROR_SIZE];
        std::memcpy(message, cqe, sizeof(message));
        // The first 8 bytes of the CQE give way to the message header, so this must come after the
        // copy and before the opcode and type are set. Bytes from 8 on reach the driver as given.
        std::memset(message, 0, 8);
        message[0] = G7NIC_CPL_FW6_MSG;
        message[G7NIC_FW_MSG_TYPE] = G7NIC_FW6_TYPE_ASYNC_ERROR;
        written = s.PostRdmaMessageLocked(iq_qid, message, sizeof(message), out);
    }
    // Delivery waits until the lock's scope has closed, so an interrupt handler that calls back
    // into the adapter can take the lock. It runs even when the message was not written.
    s.Deliver(out);
    return written;
}

std::optional<ULONG> SimAdapter::RawQueueCompletionCq(ULONG eq_qid) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->rdma.raw_completion_cqs.find(eq_qid);
    if (it == state_->rdma.raw_completion_cqs.end()) return std::nullopt;
    return it->second;
}

}  // namespace g7
