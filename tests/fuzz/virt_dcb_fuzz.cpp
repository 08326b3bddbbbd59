// What the DCB code reads from outside: QoS parameter sets NDIS hands it (OID_QOS_PARAMETERS
// of any length and content), the firmware's DCB messages (bus callback kind 1, any 32
// bytes, port messages among them) and the firmware's answers to its reads (views the
// firmware took from writes of any content), into a running adapter with QoS on. After
// each operation the stored sets must still be whole: a record of at most 192 bytes
// whose elements lie inside it. The adapter stays up from one input to the next; as the
// fuzzing process exits it is halted and removed, the driver unloaded and the machine
// shut down: a leak or verifier finding is a finding.
//
// Input: operations, each a byte of kind then its bytes:
//   0: OID_QOS_PARAMETERS: two bytes of length (little-endian, mod 512), the buffer;
//   1: a firmware message: 32 bytes;
//   2: a query of the remote (low bit 0) or operational (1) set: a byte, with the
//      buffer's length in its other bits times 4;
//   3: the firmware's LOCAL view of a feature written as given (what its reads then
//      answer): a byte of feature (ETS, PFC, APP by its value mod 3), 24 body bytes.
#include "fuzz_input.h"
#include "qos_fixture.h"

#include "g7_dcb_ptp.h"

namespace {

class DcbHarness : public qostest::QosAdapterTest {
public:
    void TestBody() override {}
    // The adapter comes up once for every input of the process: an input starts from
    // the sets the inputs before it left, as a running adapter's next change does.
    void Begin()
    {
        SetUp();
        // Traces would cost more than the code they describe.
        WindbgTraceFlags = 0;
        EventlogTraceFlags = 0;
        // The smallest rings: filling eight receive rings would cost more than an input.
        a_ = QosAdapter(1, {}, {{"*ReceiveBuffers", 256}, {"*TransmitBuffers", 256}});
        if (::testing::Test::HasFailure()) return;
        // The firmware reports what its views do, as it would with a partner.
        sim(a_).SetDcbxEnabled(0, true);
        up_ = true;
    }
    void Reset() { machine().Drain(); }
    void End() { TearDown(); }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        if (!up_) return;
        for (int operations = 0; !in.Empty() && operations < 32; operations++) {
            switch (in.Byte() % 4) {
            case 0: {
                std::vector<uint8_t> set(in.U16() % 512);
                in.Fill(set.data(), set.size());
                (void)SetParameters(a_, set);
                break;
            }
            case 1: {
                std::array<uint8_t, 32> message;
                in.Fill(message.data(), message.size());
                Push(a_, message);
                break;
            }
            case 2: {
                const uint8_t choice = in.Byte();
                std::vector<uint8_t> buffer(static_cast<size_t>(choice >> 1) * 4, 0xCC);
                (void)Query(a_, (choice & 1) != 0 ? OID_QOS_OPERATIONAL_PARAMETERS : OID_QOS_REMOTE_PARAMETERS,
                            &buffer);
                break;
            }
            default: {
                static const UCHAR kFeatures[3] = {G7NIC_DCB_FEATURE_ETS, G7NIC_DCB_FEATURE_PFC, G7NIC_DCB_FEATURE_APP};
                std::array<uint8_t, 32> write{};
                G7NIC_DcbPutHeader(write.data(), G7NIC_DCB_WRITE_REQUEST, 0, kFeatures[in.Byte() % 3],
                                   G7NIC_DCB_KIND_LOCAL);
                write[G7NIC_DCB_STATUS] = G7NIC_DCB_STATUS_APPLY;
                in.Fill(write.data() + 8, 24);
                // The firmware keeps at most four application entries.
                write[G7NIC_DCB_APP_COUNT] &= 3;
                (void)sim(a_).FirmwareMailbox(write.data(), 32, nullptr);
                break;
            }
            }
            machine().Drain();
            CheckSets();
            if (::testing::Test::HasFailure()) return;
        }
    }

private:
    void CheckSets()
    {
        for (UCHAR kind : {G7NIC_QOS_LOCAL, G7NIC_QOS_REMOTE, G7NIC_QOS_OPERATIONAL}) {
            const qostest::Bytes set = Stored(a_, kind);
            if (set.empty()) continue;
            const NDIS_QOS_PARAMETERS p = qostest::Record(set);
            EXPECT_LE(p.Header.Size, G7NIC_QOS_SET_SIZE) << "set " << int(kind);
            EXPECT_LE(p.NumClassificationElements, G7NIC_QOS_ELEMENT_SLOTS) << "set " << int(kind);
            EXPECT_LE(uint64_t{p.FirstClassificationElementOffset} +
                          uint64_t{p.NumClassificationElements} * p.ClassificationElementSize,
                      G7NIC_QOS_SET_SIZE)
                << "set " << int(kind);
        }
    }

    size_t a_ = 0;
    bool up_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<DcbHarness>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}
