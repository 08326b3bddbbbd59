// NetworkDirect device requests as a user-mode RDMA library sends them: a running
// adapter's device opened by a process, which makes a control handle, a bound handle
// holding a VERBS file (the tests' file kind) and a new handle; then requests of any code
// of the device (or near it, any method) on any of the three handles, overlapped, with
// input of any length and content and output of any length. After each: no answer
// claims more than the output holds, nothing lands past the output, a refused request
// gives nothing back. At the end the process ends (cancelling what is parked, closing
// its handles). The machine and its adapter stay up from one input to the next; as the
// fuzzing process exits the adapter is halted and removed: a leak or verifier finding
// is a finding.
//
// Input: requests of a byte choosing the code (below 0xC0: the code of the device's
// table at that index mod its size; else 0x220000 | (next byte << 2) | (value & 3)), a
// byte choosing the handle (mod 3: control, bound, new), two bytes of input length
// (little-endian, mod 1024), a byte of output length (below 0x40: that many bytes; else
// a size of the table, bits 6-7 taking one byte off, adding one or none), then the input
// bytes (zeros past the end of the data).
//
// No output, whether answered at once or later, carries pool memory the driver never
// wrote (a run of the pool's fill bytes), unless the input itself holds such a run. What
// a process's requests leave in pool does not grow as the same input runs again.
#include "fuzz_input.h"
#include "nd_fixture.h"

namespace {

constexpr ULONG kCodes[] = {
    0x220090, 0x220094, 0x2200D4, 0x2200D8, 0x2200DC, 0x2200E0, 0x2200EC, 0x220004, 0x220008, 0x22000C,
    0x220018, 0x22001C, 0x220020, 0x220024, 0x2200C4, 0x220033, 0x220037, 0x220038, 0x22003C, 0x220058,
    0x220043, 0x220047, 0x220054, 0x22005F, 0x220063, 0x22006B, 0x22006F, 0x220073, 0x220077, 0x22007B,
    0x22007F, 0x220080, 0x220084, 0x220088, 0x22008F, 0x22009F, 0x2200A4, 0x2200A8, 0x2200AF, 0x2200B0,
    0x2200B4, 0x2200BB, 0x2200BF, 0x2200CF, 0x2200D0,
};
constexpr ULONG kOutputSizes[] = {4, 8, 16, 32, 256, 320, 4096};
constexpr ULONG kGuard = 64;

class NdHarness : public ndtest::NdDeviceTest {
public:
    void TestBody() override {}
    void Begin() { SetUp(); }
    void End() { TearDown(); }
    g7::Machine* KeptMachine() { return &machine(); }
    // The input's process ends (cancelling what it parked, closing its handles) while the
    // records it completes into still exist.
    void Reset()
    {
        apps_.clear();
        overlapped_.clear();
        machine().Drain();
        // What the next input starts from: no device left open.
        EXPECT_EQ(adapter_->NdOpenCount, 0);
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        ndtest::App& app = NewApp();
        HANDLE handles[3];
        handles[0] = app.Control();
        handles[1] = app.Bound(handles[0]);
        handles[2] = app.Open();
        ASSERT_EQ(app.Ioctl(handles[1], ndtest::kOpenVerbs).status, STATUS_SUCCESS);
        for (int requests = 0; !in.Empty() && requests < 24; requests++) {
            const uint8_t pick = in.Byte();
            ULONG code = kCodes[pick % (sizeof(kCodes) / sizeof(kCodes[0]))];
            if (pick >= 0xC0) code = 0x220000 | ((ULONG)in.Byte() << 2) | (pick & 3);
            HANDLE h = handles[in.Byte() % 3];
            const size_t inputLength = in.U16() % 1024;
            const uint8_t choice = in.Byte();
            ULONG outputLength = choice;
            if (choice >= 0x40) {
                outputLength = kOutputSizes[choice % (sizeof(kOutputSizes) / sizeof(kOutputSizes[0]))];
                if ((choice >> 6) == 2) outputLength -= 1;
                if ((choice >> 6) == 3) outputLength += 1;
            }
            auto* input = (UCHAR*)app.process.Allocate(inputLength + 1);
            in.Fill(input, inputLength);
            auto* output = (UCHAR*)app.process.Allocate(outputLength + kGuard);
            std::memset(output, 0xEE, outputLength + kGuard);
            outputs_.push_back({output, outputLength, code});
            overlapped_.push_back(std::make_unique<g7::UserOverlapped>());
            g7::UserOverlapped* ov = overlapped_.back().get();
            NTSTATUS status = g7::UserDeviceIoControlOverlapped(app.process, h, code, inputLength ? input : nullptr,
                                                                (ULONG)inputLength, outputLength ? output : nullptr,
                                                                outputLength, ov);
            if (status == STATUS_PENDING) continue;
            const ULONG bytes = (ULONG)ov->iosb.Information;
            EXPECT_LE(bytes, outputLength) << "code " << std::hex << code;
            if (NT_ERROR(status)) {
                EXPECT_EQ(bytes, 0u) << "code " << std::hex << code << " status " << status;
            }
            for (ULONG i = outputLength; i < outputLength + kGuard; i++) {
                if (output[i] != 0xEE) {
                    ADD_FAILURE() << "code " << std::hex << code << " wrote past its output at " << std::dec << i;
                    break;
                }
            }
            if (::testing::Test::HasFailure()) return;
        }
        machine().Drain();
        // Parked requests answered since count too.
        if (!in.HasUnwrittenRun()) {
            for (const Output& o : outputs_) {
                if (g7_fuzz::HasUnwrittenRun(o.bytes, o.length)) {
                    ADD_FAILURE() << "code " << std::hex << o.code << " gave the process pool memory it never wrote";
                    break;
                }
            }
        }
        outputs_.clear();
    }

private:
    struct Output {
        const UCHAR* bytes;
        ULONG length;
        ULONG code;
    };
    std::vector<Output> outputs_;
    // Parked requests complete into these until the process ends.
    std::vector<std::unique_ptr<g7::UserOverlapped>> overlapped_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<NdHarness>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}
