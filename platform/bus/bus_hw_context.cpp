// The bus's answers to a queue's hardware-context read (command 49), built from the
// adapter's own state of that queue, and to a read through the adapter's memory windows
// (command 62).
#include <cstring>

#include "bus_state.h"

namespace g7 {

namespace {

template <typename T>
T Get(const void* block, ULONG offset)
{
    T v;
    memcpy(&v, static_cast<const UCHAR*>(block) + offset, sizeof(v));
    return v;
}

// Bits first..last of a context of little-endian 32-bit words.
void PutBits(ULONG* words, ULONG first, ULONG last, ULONG64 value)
{
    for (ULONG bit = first; bit <= last; bit++, value >>= 1)
        if ((value & 1) != 0) words[bit / 32] |= 1u << (bit % 32);
}

constexpr ULONG kContextBytes = 24;
constexpr ULONG kContextEgress = 0;
constexpr ULONG kContextIngress = 1;
// Every window is 16 MiB; a G7 has three, the later chips four.

int ReadQueueContext(BusChild::State& s, ULONG qid, ULONG type, void* out)
{
    if (out == nullptr) return kBusEINVAL;
    std::optional<SimQueueInfo> q;
    if (type == kContextIngress) {
        q = s.adapter->Queue(SimQueueKind::Ingress, qid);
    } else {
        for (SimQueueKind kind : {SimQueueKind::EthernetEgress, SimQueueKind::ControlEgress,
                                  SimQueueKind::OffloadEgress, SimQueueKind::FreeList})
            if (!q) q = s.adapter->Queue(kind, qid);
    }
    // Context memory exists for every id: one no queue uses reads as zero (not valid).
    ULONG words[kContextBytes / 4] = {};
    if (!q) {
        memcpy(out, words, sizeof(words));
        return 0;
    }
    if (type == kContextIngress) {
        PutBits(words, 141, 141, q->started ? 1 : 0);                  // Queue_Valid
        PutBits(words, 114, 124, q->interrupt_index);                  // InterruptIDX
        PutBits(words, 103, 103, q->generation);                       // Generation
        PutBits(words, 48, 102, q->ring_bus_address >> 9);             // BaseAddress
        PutBits(words, 32, 47, q->producer_index);                     // PIDX
        PutBits(words, 16, 31, q->consumer_index);                     // CIDX
        PutBits(words, 4, 15, q->entries >> 4);                        // QueueSize, in 16s
        PutBits(words, 2, 3, 2);                                       // QueueEntrySize: 64 bytes
    } else {
        PutBits(words, 176, 176, q->started ? 1 : 0);                  // Valid
        PutBits(words, 111, 121, s.config.pf_number);                  // FID
        PutBits(words, 89, 104, q->consumer_index);                    // CIDX
        PutBits(words, 73, 88, q->producer_index);                     // PIDX
        PutBits(words, 18, 72, q->ring_bus_address >> 9);              // BaseAddress
        PutBits(words, 2, 17, q->entries);                             // QueueSize
        PutBits(words, 1, 1, q->kind == SimQueueKind::FreeList ? 1 : 0);  // QueueType
    }
    memcpy(out, words, sizeof(words));
    return 0;
}

}  // namespace

bool BusReadQueueContext(BusChild::State& s, void* block, int* result)
{
    const ULONG qid = Get<ULONG>(block, 0x08);
    const ULONG type = Get<ULONG>(block, 0x0c);
    void* out = Get<void*>(block, 0x30);
    // Only the queue contexts come from the adapter's state; the other context memories
    // keep the bus's patterned answer.
    if (type != kContextEgress && type != kContextIngress) return false;
    *result = ReadQueueContext(s, qid, type, out);
    return true;
}

int BusReadMemWindow(BusChild::State& s, void* block)
{
    const ULONG window = Get<ULONG>(block, 0x08);
    const ULONG address = Get<ULONG>(block, 0x0c);
    const ULONG length = Get<ULONG>(block, 0x10);
    void* out = Get<void*>(block, 0x30);
    const ULONG windows = s.config.chip == ChipGeneration::G7 ? 3 : 4;
    if (out == nullptr || window >= windows) return kBusEINVAL;
    // Each window starts where the one before it ends.
    const ULONG* mb = s.config.adapter.memory_window_mb;
    uint64_t start = 0;
    for (ULONG w = 0; w < window; w++) start += uint64_t{mb[w]} << 20;
    const uint64_t size = uint64_t{mb[window]} << 20;
    if (address >= size || length > size - address || start + address + length > 0xFFFFFFFFull) return kBusEINVAL;
    return s.adapter->ReadMemory(static_cast<ULONG>(start + address), length, out) == 0 ? 0 : kBusEINVAL;
}

}  // namespace g7
