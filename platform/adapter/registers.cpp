// The adapter's two register windows: the register window (BAR0) with the registers
// the network driver reads and the kernel and GTS doorbells, and the user-doorbell
// window with one segment per queue.
#include "adapter/sim_adapter_state.h"

namespace g7 {

ULONG64 RegisterWindow::ReadRegister(ULONG offset, int width)
{
    SimAdapter::State& s = state_;
    AdapterLock lk(s.mu);
    if (doorbells_) return 0;  // doorbells are write-only
    // The firmware mailboxes are 64-bit registers; a 64-bit read sees two consecutive
    // 32-bit registers, the lower address in the low half.
    if (width == 8 && (offset & 7) == 0)
        return ULONG64{ReadWordLocked(offset)} | ULONG64{ReadWordLocked(offset + 4)} << 32;
    if (width != 4) {
        s.Fault(FormatText("register window: %d-byte read at %#x", width, offset));
        return 0;
    }
    ULONG clock;
    if (s.ReadPtpRegister(offset, &clock)) return clock;
    if (offset == G7NIC_REG_DB_FIFO_STATUS) return s.DoorbellFifoStatus();
    return ReadWordLocked(offset);
}

ULONG RegisterWindow::ReadWordLocked(ULONG offset) const
{
    const SimAdapter::State& s = state_;
    if (offset >= kRegFreeListSize0 && offset < kRegFreeListSize0 + 4 * 10 && (offset & 3) == 0)
        return s.config.free_list_buffer_sizes[(offset - kRegFreeListSize0) / 4];
    if (offset == kRegEgressContextBase) return kEgressContextBase;
    if (offset == G7NIC_REG_TCB_BASE) return kTcbBase;
    // The user doorbell densities: one nibble per physical function, each function the same.
    if (offset == G7NIC_REG_USER_DB_DENSITY || offset == G7NIC_REG_USER_CQ_DENSITY) {
        const ULONG density = offset == G7NIC_REG_USER_DB_DENSITY ? s.config.user_db_density_log2
                                                                  : s.config.user_cq_density_log2;
        ULONG word = 0;
        for (int pf = 0; pf < 8; pf++) word |= (density & 0xF) << (4 * pf);
        return word;
    }
    if (offset == G7NIC_REG_VF_USER_DB_DENSITY)
        return (s.config.vf_user_db_density_log2 & G7NIC_VF_DENSITY_MASK) << G7NIC_VF_DENSITY_SHIFT;
    if (offset == G7NIC_REG_VF_USER_CQ_DENSITY)
        return (s.config.vf_user_cq_density_log2 & G7NIC_VF_DENSITY_MASK) << G7NIC_VF_DENSITY_SHIFT;
    if (offset >= kRegBlock7df0 && offset < kRegBlock7df0 + 4 * 6 && (offset & 3) == 0)
        return s.config.register_block_7df0[(offset - kRegBlock7df0) / 4];
    if (offset >= kRegPortStats && offset < kRegPortStats + kSimPorts * kRegPortStatsStride) {
        const ULONG port = (offset - kRegPortStats) / kRegPortStatsStride;
        const ULONG within = (offset - kRegPortStats) % kRegPortStatsStride;
        if (within < kPortStatFirst || within >= kPortStatFirst + kPortStatWords * 8) return 0;
        const uint64_t counter = s.port_stats[port][(within - kPortStatFirst) / 8];
        return static_cast<ULONG>((within & 4) ? counter >> 32 : counter);
    }
    auto it = s.registers.find(offset);
    return it == s.registers.end() ? 0 : it->second;
}

void SimAdapter::State::CountPortStat(ULONG port, ULONG reg, uint64_t delta)
{
    if (port >= kSimPorts || reg < kPortStatFirst || reg > kPortStatLast || (reg & 7) != 0) return;
    port_stats[port][(reg - kPortStatFirst) / 8] += delta;
}

void SimAdapter::State::CountPortFrame(ULONG port, bool transmit, const uint8_t* dest, size_t length)
{
    static constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    CountPortStat(port, transmit ? kPortStatTxOctets : kPortStatRxOctets, length);
    CountPortStat(port, transmit ? kPortStatTxFrames : kPortStatRxFrames);
    // A driver may hand the engine a frame too short to name a destination: it goes out,
    // but is none of the three kinds.
    if (length < sizeof(kBroadcast)) return;
    const bool broadcast = std::memcmp(dest, kBroadcast, sizeof(kBroadcast)) == 0;
    const bool multicast = !broadcast && (dest[0] & 1) != 0;
    if (transmit)
        CountPortStat(port, broadcast ? kPortStatTxBroadcast : multicast ? kPortStatTxMulticast : kPortStatTxUnicast);
    else
        CountPortStat(port, broadcast ? kPortStatRxBroadcast : multicast ? kPortStatRxMulticast : kPortStatRxUnicast);
}

ULONG64 SimAdapter::PortMacCounter(ULONG port, ULONG reg) const
{
    AdapterLock lk(state_->mu);
    if (port >= kSimPorts || reg < kPortStatFirst || reg > kPortStatLast || (reg & 7) != 0) return 0;
    return state_->port_stats[port][(reg - kPortStatFirst) / 8];
}

void SimAdapter::AddPortMacCounter(ULONG port, ULONG reg, ULONG64 delta)
{
    AdapterLock lk(state_->mu);
    state_->CountPortStat(port, reg, delta);
}

void RegisterWindow::WriteRegister(ULONG offset, ULONG64 value, int width)
{
    // As a 64-bit read does, an aligned 64-bit store reaches two consecutive 32-bit
    // registers, the lower address with the low half, in that order.
    if (!doorbells_ && width == 8 && (offset & 7) == 0) {
        WriteRegister(offset, value & 0xFFFFFFFFu, 4);
        WriteRegister(offset + 4, value >> 32, 4);
        return;
    }
    SimAdapter::State& s = state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    std::shared_ptr<const SimAdapter::RdmaDoorbellForwarder> forwarder;
    SimAdapter::ForwardedRdmaDoorbell forwarded;
    bool frames_taken = false;
    {
        AdapterLock lk(s.mu);
        if (width != 4) {
            s.Fault(FormatText("%s window: %d-byte write at %#x", doorbells_ ? "doorbell" : "register", width, offset));
            return;
        }
        const ULONG word = static_cast<ULONG>(value);
        if (doorbells_ && offset >= kRdmaDoorbellStart && s.config.vf_function) {
            // A virtual function has no RDMA engine: a page mapped for a work queue its
            // network function's adapter holds carries the queue's index in the page in
            // the word, as the function's other doorbells do.
            const ULONG page = offset / kDoorbellPage;
            const ULONG in_page = offset % kDoorbellPage;
            const ULONG per_page_mask = (1u << s.config.user_db_density_log2) - 1;
            const ULONG index = word >> G7NIC_KDB_QUEUE_SHIFT;
            const ULONG cq_index = word >> G7NIC_GTS_QUEUE_SHIFT;
            const ULONG cq_per_page_mask = (1u << s.config.user_cq_density_log2) - 1;
            if (in_page == G7NIC_UDB_PRODUCER && index <= per_page_mask && s.rdma_forwarder) {
                forwarder = s.rdma_forwarder;
                forwarded.work_queue = true;
                forwarded.queue = page << s.config.user_db_density_log2 | index;
                forwarded.word = word & G7NIC_KDB_EGRESS_INCREMENT_MASK;
            } else if (in_page == G7NIC_UDB_INGRESS_UPDATE && cq_index <= cq_per_page_mask && s.rdma_forwarder) {
                // A CQ's page: the update word names the CQ by its index in the page.
                forwarder = s.rdma_forwarder;
                const ULONG cqid = page << s.config.user_cq_density_log2 | cq_index;
                forwarded.word = cqid << G7NIC_GTS_QUEUE_SHIFT | (word & G7NIC_GTS_UPDATE_MASK);
            } else {
                s.Fault(FormatText("write %#x to doorbell window offset %#x: no queue has a doorbell there", word,
                                   offset));
            }
        } else if (doorbells_ && offset >= kRdmaDoorbellStart) {
            // The RDMA engine's queues: a page holds 1 << density queues' segments.
            const ULONG page = offset / kDoorbellPage;
            const ULONG in_page = offset % kDoorbellPage;
            const ULONG wq_stride = kDoorbellPage >> s.config.user_db_density_log2;
            const ULONG cq_stride = kDoorbellPage >> s.config.user_cq_density_log2;
            const ULONG wq = page << s.config.user_db_density_log2 | in_page / wq_stride;
            const ULONG cq = page << s.config.user_cq_density_log2 | in_page / cq_stride;
            if (in_page % wq_stride == G7NIC_UDB_PRODUCER &&
                s.WorkQueueDoorbell(wq, word & G7NIC_KDB_EGRESS_INCREMENT_MASK, out)) {
            } else if (in_page % cq_stride == G7NIC_UDB_INGRESS_UPDATE && s.IsRdmaCq(cq)) {
                s.CqDoorbell(cq, word & G7NIC_GTS_UPDATE_MASK, out);
            } else {
                s.Fault(FormatText("write %#x to doorbell window offset %#x: no RDMA queue has a doorbell there", word,
                                   offset));
            }
        } else if (doorbells_) {
            const ULONG segment = offset / kDoorbellSegmentSize;
            const ULONG within = offset % kDoorbellSegmentSize;
            if (segment < kMaxContexts && within == G7NIC_UDB_PRODUCER) {
                auto eq = s.egress.find(segment);
                // A free list is looked for only when no egress queue has the id.
                auto fl = eq != s.egress.end() ? s.free_lists.end() : s.free_lists.find(segment);
                // A stopped queue ignores its doorbells, as the hardware does; a queue
                // that does not exist is the driver's fault.
                if (eq != s.egress.end()) {
                    // The PF form carries no queue id; the VF form's id within the page is 0 here.
                    if (eq->second.started) s.EgressDoorbell(eq->second, word & 0x7fff, out);
                } else if (fl != s.free_lists.end()) {
                    const ULONG units = s.config.vf_function ? word & kVfFreeListCountMask
                                                             : word & ~s.config.free_list_doorbell_mask;
                    if (fl->second.started) s.FreeListDoorbell(fl->second, units);
                } else if (s.WorkQueueDoorbell(segment, word & G7NIC_KDB_EGRESS_INCREMENT_MASK, out)) {
                    // An RDMA queue whose id lies below the RDMA doorbell pages: its
                    // segment is at the same place, id x 128, as every queue's.
                } else {
                    s.Fault(FormatText("doorbell %#x for egress context %u, which does not exist", word, segment));
                }
            } else if (segment < kMaxContexts && within == G7NIC_UDB_INGRESS_UPDATE && s.IsRdmaCq(segment)) {
                // The update word of an RDMA CQ whose id lies below the RDMA doorbell pages.
                s.CqDoorbell(segment, word & G7NIC_GTS_UPDATE_MASK, out);
            } else if (segment >= kMaxContexts && segment < 2 * kMaxContexts && within == G7NIC_UDB_INGRESS_UPDATE) {
                auto iq = s.ingress.find(segment - kMaxContexts);
                if (iq != s.ingress.end()) {
                    if (iq->second.started) s.IngressUpdate(iq->second, word, out);
                } else if (s.IsRdmaCq(segment)) {
                    s.CqDoorbell(segment, word & G7NIC_GTS_UPDATE_MASK, out);
                } else {
                    s.Fault(FormatText("ingress update %#x for queue %u, which does not exist", word, segment - kMaxContexts));
                }
            } else if (within == G7NIC_UDB_PRODUCER &&
                       s.WorkQueueDoorbell(segment, word & G7NIC_KDB_EGRESS_INCREMENT_MASK, out)) {
                // An RDMA queue between the NIC's segments and the RDMA doorbell pages.
            } else {
                s.Fault(FormatText("write %#x to doorbell window offset %#x, which is no doorbell", word, offset));
            }
        } else if (offset == G7NIC_REG_KERNEL_DOORBELL) {
            if (s.kernel_doorbell_log.size() < kMaxLoggedWords) s.kernel_doorbell_log.push_back(word);
            const ULONG id = word >> G7NIC_KDB_QUEUE_SHIFT;
            auto eq = s.egress.find(id);
            auto fl = eq != s.egress.end() ? s.free_lists.end() : s.free_lists.find(id);
            if (!s.AdmitKernelDoorbell()) {
                // Lost in the FIFO: the queue never hears of it.
            } else if (eq != s.egress.end()) {
                if (eq->second.started) s.EgressDoorbell(eq->second, word & G7NIC_KDB_EGRESS_INCREMENT_MASK, out);
            } else if (fl != s.free_lists.end()) {
                // Bit 14 marks free lists on G7 and G8; the id alone tells them apart here.
                if (fl->second.started) s.FreeListDoorbell(fl->second, word & G7NIC_KDB_FL_INCREMENT_MASK);
            } else if (s.RdmaDoorbell(id, word & G7NIC_KDB_EGRESS_INCREMENT_MASK, out)) {
                // An RDMA send or receive queue.
            } else {
                s.Fault(FormatText("kernel doorbell %#x for egress context %u, which does not exist", word, id));
            }
        } else if (offset == G7NIC_REG_GTS || (s.config.vf_function && offset == kVfRearmRegister)) {
            // Completion queues of the RDMA engine use this register; an ingress queue
            // of ours answers to it as to its own update word.
            if (s.gts_log.size() < kMaxLoggedWords) s.gts_log.push_back(word);
            auto iq = s.ingress.find(word >> G7NIC_GTS_QUEUE_SHIFT);
            if (s.IsRdmaCq(word >> G7NIC_GTS_QUEUE_SHIFT))
                s.CqDoorbell(word >> G7NIC_GTS_QUEUE_SHIFT, word & G7NIC_GTS_UPDATE_MASK, out);
            else if (iq != s.ingress.end() && iq->second.started)
                s.IngressUpdate(iq->second, word & G7NIC_GTS_UPDATE_MASK, out);
            else if (iq == s.ingress.end() && s.config.vf_function && s.rdma_forwarder) {
                // A virtual function's CQs are its network function's adapter's.
                forwarder = s.rdma_forwarder;
                forwarded.word = word;
            }
        } else if (offset == G7NIC_REG_DB_FIFO_STATUS) {
            // A status register: writes change nothing.
        } else {
            s.registers[offset] = word;
        }
        // The frames a doorbell sent leave without a second hold of the lock.
        frames_taken = s.TakeFramesLocked();
    }
    s.Deliver(out, frames_taken);
    if (forwarder && !(*forwarder)(forwarded)) {
        AdapterLock lk(s.mu);
        s.Fault(forwarded.work_queue
                    ? FormatText("doorbell of %u units for work queue %u: refused, the queue is not this function's "
                                 "or the doorbell overruns its ring",
                                 forwarded.word, forwarded.queue)
                    : FormatText("CQ doorbell %#x: refused, the CQ is not this function's", forwarded.word));
    }
    s.KickDoorbellFifoEvents();
}

}  // namespace g7
