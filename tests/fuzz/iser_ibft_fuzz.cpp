// The iBFT as firmware hands it to qviserx64: any table bytes, given a valid length
// field and checksum so that they pass the table checks and reach the parse. After each:
// the key text ends inside its 512 bytes, a refused table leaves no boot login, and at
// the end the adapter is removed and the machine shut down (a leak is a finding).
//
// Input: a byte of flags (bit 0: copy the adapter's MAC address into the NIC 0 structure
// the control structure names, so the parse goes past the NIC check), then the table
// (at most 4,096 bytes).
#include <cstring>

#include "driver/boot_targets.h"
#include "driver/login.h"
#include "fuzz_input.h"
#include "iser_fixture.h"

namespace {

class IbftHarness : public iser_test::IserDriverTest {
public:
    void TestBody() override {}
    void Begin()
    {
        SetUp();
        if (!::testing::Test::HasFatalFailure()) Start();
    }
    void End()
    {
        if (ext_ != nullptr && ext_->bootLogin != nullptr) {
            plogin* login = ext_->bootLogin;
            ext_->bootLogin = nullptr;
            FreeTargetLoginInfo(ext_, login);
        }
        TearDown();
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        const uint8_t flags = in.Byte();
        std::vector<UCHAR> table(std::min<size_t>(in.Remaining(), IBFT_MAX_LENGTH));
        in.Fill(table.data(), table.size());
        if (table.size() < 66) return;
        std::memcpy(table.data(), "iBFT", 4);
        const ULONG length = static_cast<ULONG>(table.size());
        std::memcpy(table.data() + 4, &length, 4);
        table[8] = 1;
        USHORT nic = 0;
        std::memcpy(&nic, table.data() + 58, 2);
        if ((flags & 1) != 0 && nic != 0 && nic + 96u <= length) std::memcpy(&table[nic + 90], ext_->PermanentMACAddress, 6);
        table[9] = 0;
        UCHAR sum = 0;
        for (UCHAR b : table) sum = static_cast<UCHAR>(sum + b);
        table[9] = static_cast<UCHAR>(0x100 - sum);
        ASSERT_TRUE(IbftCheckTable(table.data(), length, 0));
        std::vector<char> text(IBFT_KEY_TEXT_SIZE + 16, 'z');
        const int result = iscsi_ibft1(table.data(), length, text.data(), IBFT_KEY_TEXT_SIZE, ext_);
        for (size_t i = IBFT_KEY_TEXT_SIZE; i < text.size(); i++) ASSERT_EQ(text[i], 'z') << "written past the text";
        if (result != 0) {
            EXPECT_EQ(ext_->bootLogin, nullptr);
            return;
        }
        ASSERT_NE(ext_->bootLogin, nullptr);
        // The text ends with an empty item inside its buffer.
        size_t at = 0;
        while (at < IBFT_KEY_TEXT_SIZE && text[at] != '\0') at += std::strlen(&text[at]) + 1;
        EXPECT_LT(at, IBFT_KEY_TEXT_SIZE);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<IbftHarness>(data, size);
    return 0;
}
