// Messages the adapter writes into ingress rings: egress updates (bare or inside an
// FW4 message), firmware port replies (FW6 messages) and received frames in
// free-list buffers.
#include "adapter/sim_adapter_state.h"

namespace g7 {

void SimAdapter::State::BuildEgressUpdate(uint8_t (&entry)[64], ULONG eq_qid, USHORT cidx, bool wrapped) const
{
    std::memset(entry, 0, sizeof(entry));
    // The CPL: opcode and queue id in word 0, the new consumer index at bytes 4-5.
    uint8_t* cpl = entry + 8;
    if (wrapped) {
        entry[0] = kCplFw4Message;
        entry[8] = kCplFw4Message;
        entry[9] = 4;  // FW4 type: an inner CPL follows
        entry[16] = kCplEgressUpdate;
        cpl = entry + 24;
    } else {
        entry[0] = kCplEgressUpdate;
    }
    PutBe32(cpl, static_cast<uint32_t>(kCplEgressUpdate) << 24 | (eq_qid & 0x1ffff));
    PutBe16(cpl + 4, cidx);
    entry[56] = kEntryTypeCpl;
}

void SimAdapter::State::BuildPortReply(uint8_t (&entry)[64], ULONG port, bool link_up, ULONG speed_mbps,
                                       UCHAR pause_bits, UCHAR module_type) const
{
    static constexpr ULONG kSpeeds[] = {100, 1000, 10000, 25000, 40000, 50000, 100000};
    std::memset(entry, 0, sizeof(entry));
    entry[0] = kCplFw6Message;
    entry[8] = kCplFw6Message;
    entry[9] = 0;  // a command reply
    uint8_t* reply = entry + 16;
    reply[0] = kPortCommand;
    reply[3] = static_cast<uint8_t>(port & 0xf);
    ULONG status = module_type & 0x1fu;
    if (link_up) status |= 0x80000000u;
    for (ULONG i = 0; i < sizeof(kSpeeds) / sizeof(kSpeeds[0]); i++)
        if (kSpeeds[i] == speed_mbps) status |= 1u << (24 + i);
    if (pause_bits & 2) status |= 1u << 23;
    if (pause_bits & 1) status |= 1u << 22;
    PutBe32(reply + 8, status);
    entry[56] = kEntryTypeCpl;
}

void SimAdapter::State::PostEgressUpdateLocked(EgressContext& eq, bool interrupt, std::vector<PendingInterrupt>& out)
{
    auto iq = ingress.find(eq.update_iq);
    if (iq == ingress.end() || !iq->second.started) return;  // its ingress queue is gone
    uint8_t entry[64];
    BuildEgressUpdate(entry, eq.qid, static_cast<USHORT>(eq.consumer), config.wrap_egress_updates);
    if (!WriteIngressEntry(iq->second, entry, interrupt, out))
        Fault(FormatText("ingress queue %u has no credit: egress update of queue %u lost", eq.update_iq, eq.qid));
}

bool SimAdapter::PostEgressUpdate(ULONG eq_qid, USHORT cidx, bool wrapped_in_fw4, bool interrupt)
{
    State& s = *state_;
    std::vector<PendingInterrupt> out;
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
    s.Deliver(out);
    return written;
}

bool SimAdapter::PostPortReply(ULONG port, bool link_up, ULONG speed_mbps, UCHAR pause_bits, UCHAR module_type)
{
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
    std::vector<PendingInterrupt> out;
    bool written = false;
    {
        AdapterLock lk(s.mu);
        auto iq = s.ingress.find(iq_qid);
        auto fl = s.free_lists.find(fl_qid);
        if (iq == s.ingress.end() || fl == s.free_lists.end() || fl->second.owner_iq != iq_qid) return false;
        if (!iq->second.started || !fl->second.started || iq->second.credits == 0) return false;
        FreeListContext& list = fl->second;
        const ULONG slot = list.next_slot;
        const std::optional<SimFreeListBuffer> buffer = s.TakeBuffer(list);
        if (!buffer) return false;
        uint8_t* host = s.Dma(buffer->bus_address, buffer->capacity, "free list %u buffer of slot %u", fl_qid, slot);
        const size_t needed = s.config.packet_shift + length;
        if (!host || needed > buffer->capacity) {
            // Spanning several buffers is the receive engine's; here the buffer goes back.
            list.next_slot = slot;
            list.credits++;
            s.WriteStatusPage(list.ring, list.entries, kFreeListEntrySize, slot, "free-list status page");
            return false;
        }
        std::memcpy(host + s.config.packet_shift, data, length);
        uint8_t entry[64] = {};
        entry[0] = cpl[0];
        std::memcpy(entry + 8, cpl, sizeof(cpl));
        PutBe32(entry + 52, 0x80000000u | static_cast<uint32_t>(needed));
        entry[56] = kEntryTypeFreeList;
        written = s.WriteIngressEntry(iq->second, entry, true, out);
    }
    s.Deliver(out);
    return written;
}

}  // namespace g7
