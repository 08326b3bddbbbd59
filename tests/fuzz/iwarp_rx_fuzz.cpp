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
#include "adapter_fixture.h"
#include "device_fixture.h"
#include "fuzz_input.h"

#include <g7_formats.h>

#include "g7/adapter.h"
#include "iwarp/device_lookup.h"
#include "rdma/ndk_provider_seams.h"

namespace {

class IwarpRxHarness : public nictest::NicAdapterTest {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        G7Ndk_AdapterInitTestHook = iwarptest::StartDevice;
        G7Ndk_AdapterExitTestHook = iwarptest::StopDevice;
    }
    void End()
    {
        DropAdapters();
        TearDown();
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        const size_t a = AddBusAdapter(iwarptest::ChipConfig(0));
        SetAdapterDword(a, "*NetworkDirect", 1);
        if (InitializeAdapter(a) != NDIS_STATUS_SUCCESS || g7::NdisRestartAdapter(ndis(a)) != NDIS_STATUS_SUCCESS ||
            xriw_adapter_to_dev(nic(a)) == nullptr) {
            ADD_FAILURE() << "the adapter and its device did not come up";
            return;
        }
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
