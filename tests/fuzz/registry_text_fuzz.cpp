// The registry's text form as RegistryLoad reads it (a machine's registry kept between
// two runs, a tool's setup file): any text. What it accepts must come back unchanged
// through RegistryDump and a load into another machine, descriptors included; what it
// refuses is named by line.
//
// Input: the text.
#include <string>

#include "fuzz_input.h"
#include "g7/registry.h"

namespace {

class RegistryTextHarness : public ::testing::Test {
public:
    void TestBody() override {}
    void Begin() {}
    void End() {}

    void Feed(g7_fuzz::FuzzInput& in)
    {
        const std::vector<uint8_t> bytes = in.Bytes(in.Remaining());
        const std::string text(bytes.begin(), bytes.end());
        g7::Machine first;
        const std::string error = g7::RegistryLoad(first, text);
        if (!error.empty()) {
            EXPECT_EQ(error.rfind("line ", 0), 0u) << error;
            first.Shutdown();
            return;
        }
        const std::string dump = g7::RegistryDump(first, "\\Registry");
        g7::Machine second;
        EXPECT_EQ(g7::RegistryLoad(second, dump), "") << dump;
        EXPECT_EQ(g7::RegistryDump(second, "\\Registry"), dump);
        first.Shutdown();
        second.Shutdown();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<RegistryTextHarness>(data, size);
    return 0;
}
