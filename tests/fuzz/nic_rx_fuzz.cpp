// What the adapter writes into a running adapter's ingress queues, as the driver's
// receive path takes it: raw 64-byte response entries (CPL messages, firmware messages,
// egress updates) into the firmware event queue or a receive queue, frames in free-list
// buffers behind a receive message of any content, and frames arriving at the port,
// which the adapter's receive engine classifies itself. What NDIS is handed goes back
// to the driver; at the end the adapter is halted and removed and the machine shut
// down: a leak or verifier finding is a finding.
//
// Input: one byte of options (bit 0 a G8 adapter, bit 1 RSS off), then records: a byte
// of kind (low two bits: entry, frame with message, frame at the port) and queue, then
// for an entry its 64 bytes; for a frame with message the 40 message bytes, two bytes
// of length (mod 2048) and the frame; for a frame at the port two bytes of length and
// the frame.
#include "adapter_fixture.h"
#include "fuzz_input.h"

#include "g7/adapter.h"
#include "g7/ndis_receive.h"

namespace {

struct Queue {
    ULONG iq;
    std::optional<ULONG> fl;
};

class RxHarness : public nictest::NicAdapterTest {
public:
    void TestBody() override {}
    void Begin() { SetUp(); }
    void End()
    {
        if (started_) ReturnReceived();
        TearDown();
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        const uint8_t options = in.Byte();
        a_ = AddBusAdapter((options & 1) ? g7::ChipGeneration::G8 : g7::ChipGeneration::G9);
        if (options & 2) SetAdapterDword(a_, "*RSS", 0);
        if (InitializeAdapter(a_) != NDIS_STATUS_SUCCESS || g7::NdisRestartAdapter(ndis(a_)) != NDIS_STATUS_SUCCESS) {
            ADD_FAILURE() << "the adapter did not come up";
            return;
        }
        started_ = true;
        machine().Drain();
        NicCtx* n = nic(a_);
        if (auto fw = sim(a_).FirmwareEventQueue()) queues_.push_back({*fw, std::nullopt});
        for (const NicRespQue& q : n->RespQue)
            if ((q.Header.Flags & G7NIC_QUE_ALLOCATED) != 0)
                queues_.push_back({q.Header.RelQueueId, (q.FreeList[0].Header.Flags & G7NIC_QUE_ALLOCATED) != 0
                                                            ? std::optional<ULONG>(q.FreeList[0].Header.RelQueueId)
                                                            : std::nullopt});
        if (queues_.empty()) {
            ADD_FAILURE() << "no ingress queue";
            return;
        }

        for (int records = 0; !in.Empty() && records < 64; records++) {
            const uint8_t kind = in.Byte();
            const Queue& q = queues_[(kind >> 2) % queues_.size()];
            switch (kind & 3) {
            case 0: {
                uint8_t entry[64];
                in.Fill(entry, sizeof(entry));
                (void)sim(a_).PostIngressEntry(q.iq, entry);
                break;
            }
            case 1: {
                uint8_t cpl[40];
                in.Fill(cpl, sizeof(cpl));
                const std::vector<uint8_t> frame = in.Bytes(in.U16() % 2048);
                if (q.fl.has_value() && !frame.empty())
                    (void)sim(a_).PostReceiveBuffer(q.iq, *q.fl, frame.data(), frame.size(), cpl);
                break;
            }
            default: {
                const std::vector<uint8_t> frame = in.Bytes(in.U16() % 2048);
                if (!frame.empty()) sim(a_).ReceiveFromPort(0, frame.data(), frame.size());
                break;
            }
            }
            machine().Drain();
            ReturnReceived();
        }
    }

private:
    // NDIS gives every list back, as a protocol would.
    void ReturnReceived()
    {
        machine().Drain();
        std::vector<PNET_BUFFER_LIST> nbls = g7::NdisTakeReceivedNbls(ndis(a_));
        if (!nbls.empty()) g7::NdisReturnNetBufferLists(ndis(a_), nbls);
        machine().Drain();
    }

    size_t a_ = 0;
    bool started_ = false;
    std::vector<Queue> queues_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<RxHarness>(data, size);
    return 0;
}
