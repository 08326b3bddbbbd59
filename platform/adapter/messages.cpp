// Messages the adapter writes into ingress rings: egress updates (bare or inside an
// FW4 message), firmware port replies (FW6 messages) and received frames in
// free-list buffers.
#include "adapter/sim_adapter_state.h"

namespace g7 {

// Fills the caller's 64-byte entry and nothing more. Finding the ingress queue, checking it and
// writing the entry are left to PostEgressUpdateLocked and PostEgressUpdate. The array is taken by
// reference so that sizeof gives 64 and not the size of a pointer.
void SimAdapter::State::BuildEgressUpdate(uint8_t (&entry)[64], ULONG eq_qid, USHORT cidx, bool wrapped) const
{
    std::memset(entry, 0, sizeof(entry));
    // The CPL: opcode and queue id in word 0, the new consumer index at bytes 4-5.
    uint8_t* payload = entry + G7NIC_RSP_PAYLOAD;
    uint8_t* cpl = payload;
    // In the wrapped form the same update sits G7NIC_FW4_INNER_CPL bytes further into the payload.
    // The entry's opcode is then the FW4 one, so a reader has to go by the inner opcode to
    // recognise the update.
    if (wrapped) {
        entry[G7NIC_RSP_OPCODE] = G7NIC_CPL_FW4_MSG;
        payload[0] = G7NIC_CPL_FW4_MSG;
        payload[G7NIC_FW_MSG_TYPE] = G7NIC_FW4_TYPE_WRAPPED_CPL;
        payload[G7NIC_FW4_INNER_OPCODE] = G7NIC_CPL_SGE_EGR_UPDATE;
        cpl = payload + G7NIC_FW4_INNER_CPL;
    } else {
        entry[G7NIC_RSP_OPCODE] = G7NIC_CPL_SGE_EGR_UPDATE;
    }
    // The queue id is masked so that a large id cannot spill into the opcode in the top byte.
    G7PutBe32(cpl, static_cast<uint32_t>(G7NIC_CPL_SGE_EGR_UPDATE) << 24 | (eq_qid & G7NIC_EGR_UPDATE_QUEUE_MASK));
    G7PutBe16(cpl + G7NIC_EGR_UPDATE_CIDX, cidx);
    entry[G7NIC_RSP_GEN_BYTE] = G7NIC_RSP_TYPE_CPL;
}

void SimAdapter::State::BuildPortReply(uint8_t (&entry)[64], ULONG port, bool link_up, ULONG speed_mbps,
                                       UCHAR pause_bits, UCHAR module_type) const
{
    // A speed's position in this table is its bit in the status word, so the order must stay.
    // 25000 is at index 3 and sets bit G7NIC_PORT_SPEED_FIRST_BIT + 3; a speed that is not listed
    // sets no speed bit.
    static constexpr ULONG kSpeeds[] = {100, 1000, 10000, 25000, 40000, 50000, 100000};
    std::memset(entry, 0, sizeof(entry));
    uint8_t* payload = entry + G7NIC_RSP_PAYLOAD;
    entry[G7NIC_RSP_OPCODE] = G7NIC_CPL_FW6_MSG;
    payload[0] = G7NIC_CPL_FW6_MSG;
    payload[G7NIC_FW_MSG_TYPE] = G7NIC_FW6_TYPE_CMD_REPLY;
    uint8_t* reply = payload + G7NIC_FW6_REPLY;
    reply[0] = G7NIC_FW_PORT_CMD;
    reply[G7NIC_PORT_REPLY_PORT] = static_cast<uint8_t>(port & G7NIC_PORT_REPLY_PORT_MASK);
    ULONG status = module_type & G7NIC_PORT_MODULE_MASK;
    if (link_up) status |= G7NIC_PORT_LINK_UP;
    for (ULONG i = 0; i < sizeof(kSpeeds) / sizeof(kSpeeds[0]); i++)
        if (kSpeeds[i] == speed_mbps) status |= 1u << (G7NIC_PORT_SPEED_FIRST_BIT + i);
    // Bit 1 of pause_bits stands for transmit pause and bit 0 for receive pause, so 3 reports
    // both.
    if (pause_bits & 2) status |= G7NIC_PORT_PAUSE_TX;
    if (pause_bits & 1) status |= G7NIC_PORT_PAUSE_RX;
    G7PutBe32(reply + G7NIC_PORT_REPLY_STATUS, status);
    entry[G7NIC_RSP_GEN_BYTE] = G7NIC_RSP_TYPE_CPL;
}

// Takes no lock itself: the caller holds mu, and delivers the interrupts gathered in `out` once it
// has let go of it.
void SimAdapter::State::PostEgressUpdateLocked(EgressContext& eq, bool interrupt, std::vector<PendingInterrupt>& out)
{
    auto iq = ingress.find(eq.update_iq);
    if (iq == ingress.end() || !iq->second.started) return;  // its ingress queue is gone
    uint8_t entry[64];
    // The message has room for a 16-bit index, so only the low 16 bits of the consumer index are
    // sent.
    BuildEgressUpdate(entry, eq.qid, static_cast<USHORT>(eq.consumer), config.wrap_egress_updates);
    if (!WriteIngressEntry(iq->second, entry, interrupt, out))
        Fault(FormatText("ingress queue %u has no credit: egress update of queue %u lost", eq.update_iq, eq.qid));
}

// Unlike PostEgressUpdateLocked, this takes the consumer index and the wrapping from the caller,
// not from the queue and the configuration. A missing queue, a stopped ingress queue or an entry
// that could not be written gives false without a fault raised here.
bool SimAdapter::PostEgressUpdate(ULONG eq_qid, USHORT cidx, bool wrapped_in_fw4, bool interrupt)
{
    State& s = *state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    bool written = false;
    {
        AdapterLock lk(s.mu);
        auto eq = s.egress.find(eq_qid);
        if (eq == s.egress.end()) return false;
        auto iq = s.ingress.find(eq->second.update_iq);
        if (iq == s.ingress.end() || !iq->second.started) return false;
        uint8_t entry[64];
        s.BuildEgressUpdate(entry, eq_qid, cidx, wrapped_in_fw4);
        written = s.WriteIngressEntry(iq->second, entry, interrupt, out);
    }
    // The block above has ended and dropped mu, so whatever the delivery sets off does not run
    // under the adapter's lock.
    s.Deliver(out);
    return written;
}

bool SimAdapter::PostPortReply(ULONG port, bool link_up, ULONG speed_mbps, UCHAR pause_bits, UCHAR module_type)
{
    // Without a firmware event queue there is nowhere to send the reply, and nothing is built.
    const std::optional<ULONG> event_queue = FirmwareEventQueue();
    if (!event_queue) return false;
    uint8_t entry[64];
    state_->BuildPortReply(entry, port, link_up, speed_mbps, pause_bits, module_type);
    return PostIngressEntry(*event_queue, entry);
}

bool SimAdapter::PostReceiveBuffer(ULONG iq_qid, ULONG fl_qid, const uint8_t* data, size_t length,
                                   const uint8_t (&cpl)[40])
{
    State& s = *state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    bool written = false;
    {
        AdapterLock lk(s.mu);
        auto iq = s.ingress.find(iq_qid);
        auto fl = s.free_lists.find(fl_qid);
        // The free list must belong to this very ingress queue, or the entry would announce a
        // buffer its reader does not look for.
        if (iq == s.ingress.end() || fl == s.free_lists.end() || fl->second.owner_iq != iq_qid) return false;
        // Credits are checked before a buffer is taken, so a full ingress ring does not use one
        // up.
        if (!iq->second.started || !fl->second.started || iq->second.credits == 0) return false;
        FreeListContext& list = fl->second;
        // Remembered before TakeBuffer moves on, so that the failure path below can put the list
        // back to this slot.
        const ULONG slot = list.next_slot;
        const std::optional<SimFreeListBuffer> buffer = s.TakeBuffer(list);
        if (!buffer) return false;
        uint8_t* host = s.Dma(buffer->bus_address, buffer->capacity, "free list %u buffer of slot %u", fl_qid, slot);
        // The frame starts packet_shift bytes into the buffer, and that gap counts as used space.
        // With a shift of 2, a frame of 1500 bytes needs 1502.
        const size_t needed = s.config.packet_shift + length;
        if (!host || needed > buffer->capacity) {
            // Spanning several buffers is the receive engine's; here the buffer goes back.
            list.next_slot = slot;
            list.credits++;
            s.WriteStatusPage(list.ring, list.entries, G7NIC_FL_HW_ELEM_SIZE, slot, "free-list status page");
            return false;
        }
        std::memcpy(host + s.config.packet_shift, data, length);
        uint8_t entry[64] = {};
        entry[G7NIC_RSP_OPCODE] = cpl[0];
        std::memcpy(entry + G7NIC_RSP_PAYLOAD, cpl, sizeof(cpl));
        // The length reported includes the shift, and the flag in the same word tells the reader
        // that this entry starts a new buffer.
        G7PutBe32(entry + G7NIC_RSP_FL_LENGTH, G7NIC_RSP_FL_NEW_BUFFER | static_cast<uint32_t>(needed));
        entry[G7NIC_RSP_GEN_BYTE] = G7NIC_RSP_TYPE_FREE_LIST;
        written = s.WriteIngressEntry(iq->second, entry, true, out);
    }
    s.Deliver(out);
    return written;
}

}  // namespace g7
