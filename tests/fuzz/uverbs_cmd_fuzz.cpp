// User verbs and user RDMA CM commands as a process writes them: a VERBS file with a
// context and a UCMA file on a scripted RDMA device, then commands of any number with
// headers and bodies of any content, responses landing in the process's memory or
// anywhere the body names, and reads of the async event file. At the end the process
// ends with whatever it made still open. The machine, its adapter and the device stay up
// from one input to the next; as the fuzzing process exits the device goes and the
// adapter halts: a leak, a verifier finding or a fault is a finding.
//
// Input: commands of a byte choosing the file (bit 0: UCMA; bit 1: the response address
// at body offset 0 is replaced by a buffer of the process, or bit 2 for UCMA commands at
// offset 8; bit 3: the header's in count is not fixed up), a byte of command number, two
// bytes of body length (little-endian, mod 512), a byte of out count, then the body
// (zeros past the end of the data). A file byte of 0xFF reads the async event file with
// the next byte as length.
//
// No response carries pool memory the driver never wrote (a run of the pool's fill
// bytes), unless the input itself holds such a run; what a process leaves in pool does
// not grow as the same input runs again.
#include "fuzz_input.h"
#include "uverbs_fixture.h"

namespace {

class UverbsHarness : public uvtest::UverbsFakeTest {
public:
    void TestBody() override {}
    void Begin() { SetUp(); }
    void End() { TearDown(); }
    g7::Machine* KeptMachine() { return &machine(); }
    // The input's process ends: its files close and the driver frees what it made.
    void Reset()
    {
        libs_.clear();
        apps_.clear();
        machine().Drain();
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        uvtest::UserLib& lib = NewLib();
        ASSERT_NE(lib.OpenVerbs(), nullptr);
        ASSERT_NE(lib.OpenUcma(), nullptr);
        LONG result = 0;
        lib.GetContext(&result);
        ASSERT_GT(result, 0);
        HANDLE async = lib.BindEvent(lib.async_key());
        ASSERT_NE(async, nullptr);
        constexpr size_t kResponse = 8192;
        UCHAR* response = lib.Memory(kResponse);
        const bool echoes = in.HasUnwrittenRun();
        for (int commands = 0; !in.Empty() && commands < 24; commands++) {
            const uint8_t pick = in.Byte();
            if (pick == 0xFF) {
                ndtest::Bytes event;
                (void)lib.ReadEvent(async, in.Byte(), &event);
                if (!echoes && g7_fuzz::HasUnwrittenRun(event.data(), event.size()))
                    ADD_FAILURE() << "an async event gave the process pool memory the driver never wrote";
                continue;
            }
            const ULONG command = in.Byte();
            const size_t length = in.U16() % 512;
            const uint8_t out = in.Byte();
            ndtest::Bytes body(length, 0);
            in.Fill(body.data(), length);
            const bool ucma = (pick & 1) != 0;
            const size_t at = ucma && (pick & 4) != 0 ? 8 : 0;
            if ((pick & 6) != 0 && body.size() >= at + 8) {
                const ULONG64 address = lib.Addr(response);
                std::memcpy(body.data() + at, &address, 8);
            }
            ndtest::Bytes request = ndtest::Header(command);
            request.insert(request.end(), body.begin(), body.end());
            if (!ucma) {
                while (request.size() % 4 != 0) request.push_back(0);
                const USHORT words = (USHORT)(request.size() / 4);
                if ((pick & 8) == 0) std::memcpy(request.data() + 12, &words, 2);
                const USHORT outWords = out;
                std::memcpy(request.data() + 14, &outWords, 2);
            } else {
                const USHORT inBytes = (USHORT)length;
                if ((pick & 8) == 0) std::memcpy(request.data() + 12, &inBytes, 2);
                const USHORT outBytes = (USHORT)out * 4;
                std::memcpy(request.data() + 14, &outBytes, 2);
            }
            const ULONG code = ucma ? uvlib::kUcmaWrite : uvlib::kVerbsWrite;
            ndtest::App::Answer a = lib.app().Ioctl(ucma ? lib.ucma() : lib.verbs(), code, request);
            EXPECT_EQ(a.bytes, 0u);
            if (!echoes && g7_fuzz::HasUnwrittenRun(response, kResponse)) {
                ADD_FAILURE() << (ucma ? "UCMA" : "verbs") << " command " << command
                              << " gave the process pool memory the driver never wrote";
                std::memset(response, 0, kResponse);
            }
            if (::testing::Test::HasFailure()) return;
        }
        machine().Drain();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<UverbsHarness>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}
