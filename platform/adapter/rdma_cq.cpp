// The RDMA engine's completion queues: CQEs written in turn into slots 0..slots-2 (the
// last slot is the CQ's status entry), the generation bit flipping at each wrap, the
// word at 56 new at every write (bits 0-61 a counter), so a consumer that compares it
// sees a lap; the CQ doorbell returning consumed entries and arming the CQ for one
// notification, which goes to the CQ's ingress queue when a CQE it waits for arrives.
#include <cstring>

#include "adapter/sim_adapter_state.h"

namespace g7 {

namespace {

constexpr ULONG kStatusEntryArmed = 14;  // byte of the CQ's status entry

bool Wakes(const RdmaCq& cq, const uint8_t (&cqe)[64], bool solicited)
{
    // A solicited-only arm still wakes for a completion in error, as a consumer that
    // waits for its peer's solicited message must learn that none will come.
    return !cq.solicited_only || solicited || G7CqeStatus(cqe) != 0;
}

}  // namespace

bool SimAdapter::State::NotifyCq(const RdmaCq& cq, ULONG index, std::vector<PendingInterrupt>& out)
{
    if (cq.function == 0) return PostRdmaNotificationLocked(cq.iq, cq.cqid, index, out);
    // The function's ingress queue is on its own device, whose machine takes it later;
    // a function that is gone loses it, as its interrupt would be lost.
    auto it = vf_ports.find(cq.function - 1);
    if (it == vf_ports.end() || !it->second.notifier)
        rdma.counters.function_notifications_lost++;
    else
        (*it->second.notifier)(cq.iq, cq.cqid, index);
    return true;
}

void SimAdapter::State::WriteCqe(ULONG cqid, uint8_t (&cqe)[64], bool solicited, std::vector<PendingInterrupt>& out)
{
    auto it = rdma.cqs.find(cqid);
    if (it == rdma.cqs.end()) {
        Fault(FormatText("CQE for CQ %u, which does not exist (header %#x)", cqid, G7GetBe32(cqe + G7NIC_CQE_HEADER)));
        return;
    }
    RdmaCq& cq = it->second;
    uint8_t* slot = FunctionDma(cq.function, cq.ring + ULONG64{cq.next} * G7NIC_CQE_SIZE, G7NIC_CQE_SIZE,
                                "CQ %u slot %u", cqid, cq.next);
    if (!slot) return;
    // A CQE over one the consumer has not returned laps it: the adapter writes it all
    // the same and marks it, and the consumer finds the lap by the stamp.
    const bool overflow = cq.unread >= cq.slots - 1;
    if (overflow) cq.overflowed = true;
    cq.stamp = (cq.stamp + 1) & G7NIC_CQE_STAMP_MASK;
    const ULONG64 word = (cq.gen ? G7NIC_CQE_GEN : 0) | (overflow ? G7NIC_CQE_OVERFLOW : 0) | cq.stamp;
    std::memcpy(slot, cqe, G7NIC_CQE_TS);
    uint8_t be[8];
    G7PutBe64(be, word);
    ULONG64 stored;
    std::memcpy(&stored, be, sizeof(stored));
    // The word with the generation bit goes last: the consumer takes the CQE once it sees it.
    __atomic_store_n(reinterpret_cast<ULONG64*>(slot + G7NIC_CQE_TS), stored, __ATOMIC_RELEASE);
    std::memcpy(cqe + G7NIC_CQE_TS, be, sizeof(be));
    const ULONG index = cq.next;
    if (++cq.next == cq.slots - 1) {
        cq.next = 0;
        cq.gen = !cq.gen;
    }
    if (!overflow) cq.unread++;
    cq.written++;
    rdma.counters.cqes++;
    if (cq.armed && Wakes(cq, cqe, solicited)) {
        cq.armed = false;
        cq.notifications++;
        rdma.counters.notifications++;
        if (!NotifyCq(cq, index, out))
            Fault(FormatText("ingress queue %u cannot take the notification of CQ %u", cq.iq, cqid));
    }
}

void SimAdapter::State::CqDoorbell(ULONG cqid, ULONG word, std::vector<PendingInterrupt>& out)
{
    auto it = rdma.cqs.find(cqid);
    if (it == rdma.cqs.end()) {
        Fault(FormatText("CQ doorbell %#x for CQ %u, which does not exist", word, cqid));
        return;
    }
    RdmaCq& cq = it->second;
    const ULONG consumed = word & G7NIC_CQ_GTS_CONSUMED_MASK;
    if (consumed > cq.unread) {
        // After a lap the count is lost; otherwise the consumer returned what it never had.
        if (!cq.overflowed)
            Fault(FormatText("CQ %u: doorbell returns %u entries, %u were written and not returned", cqid, consumed,
                             cq.unread));
        cq.unread = 0;
    } else {
        cq.unread -= consumed;
    }
    const ULONG timer = word >> G7NIC_CQ_GTS_TIMER_SHIFT & G7NIC_CQ_GTS_TIMER_MASK;
    if (timer == G7NIC_CQ_GTS_NO_ARM) return;
    cq.armed = true;
    cq.solicited_only = (word & G7NIC_CQ_GTS_SOLICITED) != 0;
    // The status entry shows the arm to a user library; the driver clears it when the
    // notification comes.
    if (uint8_t* status = FunctionDma(cq.function, cq.ring + ULONG64{cq.slots - 1} * G7NIC_CQE_SIZE, G7NIC_CQE_SIZE,
                                      "CQ %u status entry", cqid))
        __atomic_store_n(status + kStatusEntryArmed, uint8_t{1}, __ATOMIC_RELEASE);
    // Entries the consumer has not taken when it arms are news at once: it armed after
    // its last poll, and would otherwise sleep over them.
    if (!cq.solicited_only && cq.unread != 0) {
        cq.armed = false;
        cq.notifications++;
        rdma.counters.notifications++;
        if (!NotifyCq(cq, cq.next, out))
            Fault(FormatText("ingress queue %u cannot take the notification of CQ %u", cq.iq, cqid));
    }
}

bool SimAdapter::VirtualFunctionCqDoorbell(ULONG vf, ULONG word)
{
    State& s = *state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    {
        AdapterLock lk(s.mu);
        // A guest names the CQ: one whose ring is not in its function's memory is not
        // its to arm or to return entries of.
        const ULONG cqid = word >> G7NIC_GTS_QUEUE_SHIFT;
        auto it = s.rdma.cqs.find(cqid);
        if (s.dying || it == s.rdma.cqs.end() || it->second.function != vf + 1) {
            s.rdma.counters.function_doorbells_refused++;
            return false;
        }
        s.CqDoorbell(cqid, word & G7NIC_GTS_UPDATE_MASK, out);
    }
    s.Deliver(out);
    return true;
}

void SimAdapter::SetRdmaDoorbellForwarder(RdmaDoorbellForwarder forwarder)
{
    AdapterLock lk(state_->mu);
    state_->rdma_forwarder =
        forwarder ? std::make_shared<const RdmaDoorbellForwarder>(std::move(forwarder)) : nullptr;
}

bool SimAdapter::InjectRdmaCqe(ULONG cqid, const uint8_t (&cqe)[64], bool solicited)
{
    State& s = *state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    {
        AdapterLock lk(s.mu);
        if (!s.rdma.cqs.count(cqid)) return false;
        uint8_t copy[64];
        std::memcpy(copy, cqe, sizeof(copy));
        s.WriteCqe(cqid, copy, solicited, out);
    }
    s.Deliver(out);
    return true;
}

std::optional<SimRdmaCqInfo> SimAdapter::RdmaCqInfo(ULONG cqid) const
{
    AdapterLock lk(state_->mu);
    auto it = state_->rdma.cqs.find(cqid);
    if (it == state_->rdma.cqs.end()) return std::nullopt;
    const g7::RdmaCq& cq = it->second;
    SimRdmaCqInfo info;
    info.cqid = cq.cqid;
    info.function = cq.function;
    info.ring = cq.ring;
    info.slots = cq.slots;
    info.notify_iq = cq.iq;
    info.next_slot = cq.next;
    info.generation = cq.gen;
    info.unread = cq.unread;
    info.armed = cq.armed;
    info.solicited_only = cq.solicited_only;
    info.overflowed = cq.overflowed;
    info.written = cq.written;
    info.notifications = cq.notifications;
    return info;
}

}  // namespace g7
