// What the adapter sends to an iWARP device's RDMA ingress queue, as the receive DPC and
// the provider's receive entry take it: raw 64-byte response entries, RDMA messages of
// any length (inside the entry or in a free-list buffer) and notification entries. Every
// message the provider copies is handled at once or on the device's work list; at the
// end the adapter is halted and removed and the machine shut down: a leak or verifier
// finding is a finding.
//
// Input: records of a kind byte (low two bits: raw entry, message, notification) and
// then, for a raw entry its 64 bytes; for a message two bytes of length (mod 1024, at
// least 1) and its bytes; for a notification eight bytes (index, queue).
#include "iwarp_fuzz_harness.h"

#include <g7_formats.h>


namespace {

class IwarpRxHarness : public g7_fuzz::IwarpFuzzHarness {
public:
    void Feed(g7_fuzz::FuzzInput& in)
    {
        size_t a = 0;
        if (BringUpIwarpAdapter(&a, /*restart=*/true) == nullptr) return;
        const NicRespQue& q = nic(a)->RespQue[G7NIC_RX_RDMA_FIRST];
        const ULONG iq = q.Header.RelQueueId;
        for (int records = 0; !in.Empty() && records < 64; records++) {
            switch (in.Byte() & 3) {
            case 0: {
                uint8_t entry[64];
                in.Fill(entry, sizeof(entry));
                (void)sim(a).PostIngressEntry(iq, entry);
                break;
            }
            case 1: {
                const std::vector<uint8_t> m = in.Bytes(in.U16() % 1024 + 1);
                if (!m.empty()) (void)sim(a).PostRdmaMessage(iq, m.data(), m.size());
                break;
            }
            default: {
                uint8_t words[8];
                in.Fill(words, sizeof(words));
                (void)sim(a).PostRdmaNotification(iq, G7GetBe32(words + 4), G7GetBe32(words));
                break;
            }
            }
            machine().Drain();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<IwarpRxHarness>(data, size);
    return 0;
}
