// The event-log writer: the entry's size follows the text, cut at 95 characters, with
// the text at offset 48 as UTF-16 and the message code as the error code.
#include <cstring>

#include "nvmf_fixture.h"

namespace nvmf_test {
namespace {

TEST_F(NvmfDriverTest, EntriesCarryTheTextCutAtNinetyFiveCharacters)
{
    struct Case {
        size_t characters;
        ULONG code;
        size_t kept;
    };
    const Case cases[] = {{300, NVME_EVENT_ERROR, 95}, {95, NVME_EVENT_WARNING, 95}, {10, NVME_EVENT_INFORMATIONAL, 10},
                          {0, NVME_EVENT_ERROR, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters);
        std::string text(c.characters, 'x');
        for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(NVMeWriteEventLog(bus_->pdo(), c.code, "%s", text.c_str()), 0);
        auto records = g7::ErrorLogRecords(machine_);
        ASSERT_EQ(records.size(), 1u);
        const auto& r = records[0];
        EXPECT_EQ(r.packet.size(), 2 * c.kept + 50);
        EXPECT_EQ(static_cast<ULONG>(r.error_code), c.code);
        EXPECT_EQ(r.final_status, 0);
        ASSERT_EQ(r.strings.size(), 1u);
        EXPECT_EQ(r.strings[0], text.substr(0, c.kept));
        USHORT offset;
        memcpy(&offset, r.packet.data() + offsetof(IO_ERROR_LOG_PACKET, StringOffset), sizeof(offset));
        EXPECT_EQ(offset, 48);
        // The terminator is the packet's last character.
        EXPECT_EQ(r.packet[r.packet.size() - 1], 0);
        EXPECT_EQ(r.packet[r.packet.size() - 2], 0);
        g7::ClearErrorLog(machine_);
    }
    // Without a device object nothing is written.
    EXPECT_EQ(NVMeWriteEventLog(nullptr, NVME_EVENT_ERROR, "lost"), 0);
    EXPECT_TRUE(g7::ErrorLogRecords(machine_).empty());
}

}  // namespace
}  // namespace nvmf_test
