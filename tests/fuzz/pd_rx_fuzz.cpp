// What the adapter writes into a PacketDirect receive queue's ingress ring, as the drain
// takes it: any 64-byte entries behind buffers the client posted, drained with any
// maximum counts. A buffer handed back twice or out of posting order, more buffers
// back than were posted, a length past a buffer's room, a read past the ring or the
// shadow array is a finding.
//
// Input: a byte with the number of buffers posted (1-64), then records of a kind byte:
// 0 an entry (64 bytes) written at the next ring position; 1 a drain (a byte: its
// maximum); 2 a flush.
#include "fuzz_input.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "virt/packet_direct.h"

namespace {

constexpr ULONG kRing = 64;

void Run(g7_fuzz::FuzzInput& in)
{
    const ULONG posted = 1 + in.Byte() % kRing;
    // The rings and records as an acquired queue holds them. The ingress ring's size is
    // so large that no credit is returned (no register is written here); the ring itself
    // has only the entries the buffers can use, so any read past them is caught.
    auto ring = std::make_unique<uint8_t[]>(kRing * 64);
    std::memset(ring.get(), 0, kRing * 64);
    auto shadow = std::make_unique<PD_BUFFER*[]>(kRing);
    std::vector<PD_BUFFER> buffers(posted);
    G7PD_QP_CTX qp{};
    G7PD_QUEUE_CTX q{};
    q.NdisQueue.Header.Type = NDIS_PD_QUEUE_TYPE_RECEIVE;
    q.Qp = &qp;
    qp.RxIq.Ring = ring.get();
    qp.RxIq.Size = 4096;
    qp.RxIq.Gen = 1;
    qp.RxFl.Size = kRing;
    qp.RxFl.Shadow = shadow.get();
    for (ULONG i = 0; i < posted; i++) {
        shadow[i] = &buffers[i];
        // Rooms of 2048 down to 1856 bytes: the entries' lengths fall on either side.
        buffers[i].DataBufferSize = 2048;
        buffers[i].DataStart = 64 * (i % 4);
        buffers[i].NextPDBuffer = i + 1 < posted ? &buffers[i + 1] : nullptr;
    }
    qp.RxFl.Pidx = posted % kRing;
    qp.RxFl.InUse = posted;
    qp.PendingHead = &buffers[0];
    qp.PendingTail = &buffers[posted - 1];
    q.InFlight = posted;

    ULONG written = 0;
    ULONG back = 0;
    PD_BUFFER* head = nullptr;
    PD_BUFFER** tail = &head;
    while (!in.Empty()) {
        const uint8_t kind = in.Byte() % 3;
        if (kind == 0) {
            uint8_t entry[64];
            in.Fill(entry, sizeof(entry));
            if (written < kRing) std::memcpy(ring.get() + written * 64, entry, 64);
            written++;
        } else if (kind == 1) {
            PD_BUFFER* none = nullptr;
            const ULONG max = in.Byte();
            const ULONG n = G7PD_PDPostAndDrainRx(&q.NdisQueue, &none, &tail, max);
            if (n > max) abort();
            back += n;
        } else {
            // A flush without its mailbox command: what it does to the queue's counts.
            q.Completed = q.InFlight;
            qp.RxFl.Cidx = qp.RxFl.Pidx;
            qp.RxFl.InUse = 0;
        }
        if (back > posted || q.Completed > q.InFlight) abort();
    }
    // Handed back in posting order, each once.
    ULONG i = 0;
    for (PD_BUFFER* b = head; b != nullptr; b = b->NextPDBuffer, i++) {
        if (i >= posted || b != &buffers[i]) abort();
        if (b->DataLength > b->DataBufferSize - b->DataStart) abort();
    }
    if (i != back) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzInput in(data, size);
    Run(in);
    return 0;
}
