// RDMA ingress messages: how the adapter hands the RDMA side of the driver a CPL
// message or a notification, through one ingress queue. A message of up to 40 bytes
// travels inside the 64-byte entry (entry type 1, the message from byte 8); a longer
// one goes into the queue's next free-list buffers from the packet shift, with its
// first 40 bytes also in the entry and its length in the entry's length word (type 0).
// A notification (type 2) names a queue and an index in the entry's last 16 bytes.
// Every later engine that talks to the RDMA side goes through these calls.
#include <cstring>

#include "adapter/sim_adapter_state.h"

namespace g7 {

namespace {

constexpr size_t kInlineMessage = G7NIC_RSP_NOTIFY_WORD - G7NIC_RSP_PAYLOAD;  // 40 bytes

}  // namespace

bool SimAdapter::State::PostRdmaMessageLocked(ULONG iq_qid, const uint8_t* cpl, size_t length,
                                              std::vector<PendingInterrupt>& out, bool in_buffer)
{
    auto it = ingress.find(iq_qid);
    if (it == ingress.end() || !it->second.started || length == 0 || it->second.credits == 0) return false;
    IngressContext& iq = it->second;
    uint8_t entry[G7NIC_RSP_ENTRY_SIZE] = {};
    entry[G7NIC_RSP_OPCODE] = cpl[0];
    if (length <= kInlineMessage && !in_buffer) {
        std::memcpy(entry + G7NIC_RSP_PAYLOAD, cpl, length);
        entry[G7NIC_RSP_GEN_BYTE] = G7NIC_RSP_TYPE_CPL;
        return WriteIngressEntry(iq, entry, true, out);
    }
    auto fl = free_lists.find(iq.free_lists[0]);
    if (fl == free_lists.end() || !fl->second.started) return false;
    FreeListContext& list = fl->second;
    const size_t needed = config.packet_shift + length;
    // A message longer than a buffer goes on in the list's next ones, each filled to its
    // capacity; without room for all of it nothing is taken.
    if (!FreeListHolds(*this, list, needed)) return false;
    size_t at = 0;
    size_t offset = config.packet_shift;
    while (at < length) {
        const ULONG slot = list.next_slot;
        const std::optional<SimFreeListBuffer> buffer = TakeBuffer(list);
        if (!buffer || offset >= buffer->capacity) return false;
        const size_t part = std::min<size_t>(buffer->capacity - offset, length - at);
        uint8_t* host = Dma(buffer->bus_address, offset + part, "free list %u buffer of slot %u", list.id, slot);
        if (!host) return false;
        std::memcpy(host + offset, cpl + at, part);
        at += part;
        offset = 0;
    }
    std::memcpy(entry + G7NIC_RSP_PAYLOAD, cpl, std::min(length, kInlineMessage));
    G7PutBe32(entry + G7NIC_RSP_FL_LENGTH, G7NIC_RSP_FL_NEW_BUFFER | static_cast<ULONG>(needed));
    entry[G7NIC_RSP_GEN_BYTE] = G7NIC_RSP_TYPE_FREE_LIST;
    return WriteIngressEntry(iq, entry, true, out);
}

bool SimAdapter::State::PostRdmaNotificationLocked(ULONG iq_qid, ULONG queue, ULONG index,
                                                   std::vector<PendingInterrupt>& out)
{
    auto it = ingress.find(iq_qid);
    if (it == ingress.end() || !it->second.started) return false;
    uint8_t entry[G7NIC_RSP_ENTRY_SIZE] = {};
    G7PutBe32(entry + G7NIC_RSP_NOTIFY_WORD, G7NIC_RSP_NOTIFY_INDEX_VALID | index);
    G7PutBe32(entry + G7NIC_RSP_NOTIFY_QUEUE, queue);
    entry[G7NIC_RSP_GEN_BYTE] = G7NIC_RSP_TYPE_NOTIFY;
    return WriteIngressEntry(it->second, entry, true, out);
}

bool SimAdapter::PostRdmaMessage(ULONG iq_qid, const uint8_t* cpl, size_t length)
{
    State& s = *state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    bool written;
    {
        AdapterLock lk(s.mu);
        written = s.PostRdmaMessageLocked(iq_qid, cpl, length, out);
    }
    s.Deliver(out);
    return written;
}

bool SimAdapter::PostRdmaNotification(ULONG iq_qid, ULONG queue, ULONG index)
{
    State& s = *state_;
    InterruptBatch batch;
    std::vector<PendingInterrupt>& out = batch.list();
    bool written;
    {
        AdapterLock lk(s.mu);
        written = s.PostRdmaNotificationLocked(iq_qid, queue, index, out);
    }
    s.Deliver(out);
    return written;
}

}  // namespace g7
