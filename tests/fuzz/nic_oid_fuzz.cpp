// OID requests of every kind and length into a running adapter, through NDIS: query,
// set, method, direct and synchronous requests of the OIDs the adapter lists and serves
// (or any other), with buffers of any length and content. After each: a short buffer's
// BytesNeeded must exceed what was given (NDIS resends with it), and no answer claims
// more than the buffer holds. At the end the adapter is halted and removed, the driver
// unloaded and the machine shut down: a leak or verifier finding is a finding.
//
// Input: one byte of set-up: bits 0-3 the registered NDIS version (6.20 .. 6.85, mod 7);
// bit 7 an adapter that offers VM queues (NDIS with shared memory, a bus child without
// SR-IOV, *VMQ on), with bit 6 *VMQVlanFiltering, bit 5 *VMQLookaheadSplit and bit 4 a
// G8 instead of a G9, so that the receive-filter and queue OIDs reach their parsers.
// Then requests: a byte
// of request kind (bits 0-2) and VPort (bit 3: a revision-2 request naming VPort bits
// 4-7), a byte choosing the OID (255: four bytes of OID follow), two bytes of buffer
// length (little-endian, mod 2048), for a method request two bytes of input length, then
// the buffer's bytes (zeros past the end of the input).
#include "adapter_fixture.h"
#include "fuzz_input.h"

#include "g7/ndis_oid.h"
#include "nic/oid_list.h"

namespace {

// OIDs served but not listed, and some nobody serves.
constexpr NDIS_OID kUnlisted[] = {
    OID_GEN_RECEIVE_SCALE_PARAMETERS, OID_GEN_HD_SPLIT_PARAMETERS, OID_PD_OPEN_PROVIDER, OID_PD_CLOSE_PROVIDER,
    OID_NDK_STATISTICS, OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_DIRECTED_FRAMES_RCV, 0xFF000001,
};

class OidHarness : public nictest::NicAdapterTest {
public:
    void TestBody() override {}
    void Begin() { SetUp(); }
    void End() { TearDown(); }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        static const UCHAR kMinors[] = {20, 30, 50, 60, 80, 82, 85};
        const uint8_t setup = in.Byte();
        const UCHAR minor = kMinors[(setup & 0x0f) % (sizeof(kMinors) / sizeof(kMinors[0]))];
        SetNdisVersion(6, minor);
        a_ = (setup & 0x80) != 0 ? VmqAdapter(setup) : RunningAdapter();
        machine().Drain();
        if (::testing::Test::HasFailure()) return;
        const NDIS_OID* listed = nullptr;
        ULONG listedBytes = 0;
        G7Nic_GetSupportedOidList(0x600 | minor, &listed, &listedBytes);
        std::vector<NDIS_OID> oids(listed, listed + listedBytes / sizeof(NDIS_OID));
        oids.insert(oids.end(), std::begin(kUnlisted), std::end(kUnlisted));

        for (int requests = 0; !in.Empty() && requests < 64; requests++) {
            const uint8_t kind = in.Byte();
            const uint8_t choice = in.Byte();
            const NDIS_OID oid = choice == 255 ? in.U32() : oids[choice % oids.size()];
            const size_t length = in.U16() % 2048;
            g7::NdisOidOptions options;
            if (kind & 8) {
                options.revision = NDIS_OID_REQUEST_REVISION_2;
                options.flags = NDIS_OID_REQUEST_FLAGS_VPORT_ID_VALID;
                options.vport_id = kind >> 4;
            }
            NDIS_REQUEST_TYPE type;
            switch (kind & 7) {
            case 0:
            case 4:
                type = NdisRequestQueryInformation;
                break;
            case 1:
            case 5:
                type = NdisRequestSetInformation;
                break;
            case 2:
                type = NdisRequestMethod;
                options.input_length = in.U16() % (length + 1);
                break;
            default:
                type = NdisRequestQueryStatistics;
                break;
            }
            std::vector<uint8_t> buffer(length);
            in.Fill(buffer.data(), buffer.size());
            g7::NdisOidResult r;
            if ((kind & 7) == 4)
                r = g7::NdisDirectOidRequest(ndis(a_), type, oid, &buffer, options);
            else
                r = g7::NdisOidRequest(ndis(a_), type, oid, &buffer, options);
            if (r.status == NDIS_STATUS_PENDING) {
                machine().Drain();
                continue;
            }
            if (r.status == NDIS_STATUS_BUFFER_TOO_SHORT) {
                EXPECT_GT(r.bytes_needed, length) << "OID " << std::hex << oid << " type " << type
                                                  << ": NDIS would resend the same request";
            }
            if (r.status == NDIS_STATUS_SUCCESS) {
                EXPECT_LE(r.bytes_written, length) << "OID " << std::hex << oid;
                if (type == NdisRequestSetInformation) {
                    EXPECT_LE(r.bytes_read, length) << "OID " << std::hex << oid;
                }
            }
            if (::testing::Test::HasFailure()) return;
        }
        machine().Drain();
    }

private:
    // A running adapter that offers VM queues, as the set-up byte asks.
    size_t VmqAdapter(uint8_t setup)
    {
        g7::NdisSetRoutinePresent(machine(), "NdisAllocateSharedMemory", true);
        g7::NdisSetRoutinePresent(machine(), "NdisFreeSharedMemory", true);
        g7::BusChildConfig config =
            g7::DefaultBusChildConfig((setup & 0x10) != 0 ? g7::ChipGeneration::G8 : g7::ChipGeneration::G9);
        config.capability_flags &= ~VBD_CAP_SRIOV;
        const size_t a = AddBusAdapter(std::move(config));
        SetAdapterDword(a, "*VMQ", 1);
        SetAdapterDword(a, "*VMQVlanFiltering", (setup & 0x40) != 0 ? 1 : 0);
        SetAdapterDword(a, "*VMQLookaheadSplit", (setup & 0x20) != 0 ? 1 : 0);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        return a;
    }

    size_t a_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<OidHarness>(data, size);
    return 0;
}
