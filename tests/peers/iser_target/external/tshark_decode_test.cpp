// The target's PDUs read back by a dissector written by others (tshark's iSCSI): a
// session's messages both ways, less their iSER headers, laid as a TCP stream to port
// 3260 (text2pcap), must decode without a malformed frame or an expert error, with the
// opcodes, task tags, login status and stages, key=value pairs, SCSI status and residual
// the target meant.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "core_fixture.h"

namespace isertgt_test {
namespace {

using g7test::Lines;
using g7test::RunCommand;
using g7test::TsharkInstalled;

// text2pcap's hex dump with direction marks: with -T 50000,3260 text2pcap gives its
// inbound packets the ports as named (initiator 50000 to target 3260).
std::string HexDump(const std::vector<WireMessage>& wire)
{
    std::string out;
    char line[32];
    for (const WireMessage& m : wire) {
        // The iSER header has no place in an iSCSI TCP stream, and text2pcap makes up the TCP and
        // IP headers itself, so what is dumped starts at the PDU's basic header.
        std::vector<uint8_t> tcp(m.bytes.begin() + kIserHeaderSize, m.bytes.end());
        // Rounds up to a multiple of four with zero bytes: 61 bytes become 64, while 64 stay 64.
        tcp.resize((tcp.size() + 3) & ~size_t(3), 0);  // TCP carries the padding
        out += m.from_target ? "O\n" : "I\n";
        // The offset restarts at 000000 for each message, which is how text2pcap knows that a new
        // packet begins.
        for (size_t i = 0; i < tcp.size(); i += 16) {
            snprintf(line, sizeof(line), "%06zx", i);
            out += line;
            for (size_t k = i; k < i + 16 && k < tcp.size(); k++) {
                snprintf(line, sizeof(line), " %02x", tcp[k]);
                out += line;
            }
            out += "\n";
        }
    }
    return out;
}

TEST_F(CoreTest, TsharkDecodesTheTargetsPdus)
{
    if (!TsharkInstalled() || system("command -v text2pcap >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark or text2pcap is not installed";
    Make();
    // A fatal failure inside a helper only returns from that helper; the macro ends the test here
    // too, so nothing is sent on a session that did not log in.
    ASSERT_NO_FATAL_FAILURE(LoginToFullFeature());
    // The read below advertises this STag and base offset, so the target has a registered place
    // for its RDMA write.
    io_.regions[0x66] = {0x8000, std::vector<uint8_t>(4096)};
    Pdu read;
    read.bhs.set_opcode(kScsiCommand);
    read.bhs.b[1] = 0x80 | kCmdRead;
    read.bhs.set_u32(off::kItt, 0x1234);
    read.bhs.set_u32(off::kExpectedLength, 4096);
    read.bhs.set_u32(off::kCmdSn, 1);
    read.bhs.b[32] = 0x28;
    read.bhs.b[40] = 4;  // 4 blocks: 2048 of the 4096 expected
    read.iser.flags |= IserHeader::kReadValid;
    read.iser.read_stag = 0x66;
    read.iser.read_base_offset = 0x8000;
    Send(read);
    // Copied from the read, then stripped of what asks for data: no expected length, no read flag
    // and a fresh iSER header, so the reply has no residual to report.
    Pdu bad = read;
    bad.bhs.set_u32(off::kItt, 0x1235);
    bad.bhs.set_u32(off::kCmdSn, 2);
    bad.bhs.b[32] = 0xee;  // an operation code nobody has: CHECK CONDITION
    bad.bhs.set_u32(off::kExpectedLength, 0);
    bad.iser = IserHeader();
    bad.bhs.b[1] = 0x80;
    Send(bad);
    Pdu text;
    text.bhs.set_opcode(kTextRequest, true);
    text.bhs.b[1] = 0x80;
    text.bhs.set_u32(off::kItt, 0x1236);
    text.bhs.set_u32(off::kTtt, kReservedTag);
    text.bhs.set_u32(off::kCmdSn, 3);
    text.data = FormatKeys({{"SendTargets", ""}});
    Send(text);
    Pdu nop;
    nop.bhs.set_opcode(kNopOut, true);
    nop.bhs.b[1] = 0x80;
    nop.bhs.set_u32(off::kItt, 0x1237);
    nop.bhs.set_u32(off::kTtt, kReservedTag);
    nop.bhs.set_u32(off::kCmdSn, 3);
    // Thirteen is no multiple of four, so this message makes the dump's padding matter.
    nop.data.assign(13, 0x42);
    Send(nop);
    ASSERT_TRUE(core_->Refusals().empty());

    // The process id keeps the files of test runs going on at the same time apart.
    const std::string base = (std::filesystem::temp_directory_path() / ("iser_target_" + std::to_string(getpid()))).string();
    {
        // The inner block closes the stream, so the dump is fully written before text2pcap opens
        // it.
        std::ofstream f(base + ".txt");
        f << HexDump(core_->Wire());
    }
    std::string out;
    ASSERT_TRUE(RunCommand("text2pcap -q -D -T 50000,3260 " + base + ".txt " + base + ".pcap 2>&1", &out)) << out;
    // The packets are wrapped by text2pcap and not captured from a real connection, so TCP's
    // sequence analysis is turned off.
    const std::string tshark = "tshark -r " + base + ".pcap -o tcp.analyze_sequence_numbers:FALSE";
    // The filter passes bad frames alone, so empty output is the good result. Standard error is
    // dropped here because any stray notice would spoil the comparison.
    ASSERT_TRUE(RunCommand(tshark + " -Y '_ws.malformed || _ws.expert.severity == \"Error\"' -T fields -e frame.number "
                                    "2>/dev/null",
                           &out));
    EXPECT_EQ(out, "") << "malformed or erroneous frames";
    ASSERT_TRUE(RunCommand(tshark + " -Y iscsi -T fields -E separator=, -e iscsi.opcode -e iscsi.initiatortasktag "
                                    "2>/dev/null",
                           &out));
    // Wire order, each request followed by its answer. The read's data travels by RDMA, so no
    // Data-In (0x25) line stands between 0x01 and 0x21.
    const std::vector<std::string> expected = {
        "0x03,0x00000010", "0x23,0x00000010", "0x03,0x00000010", "0x23,0x00000010",  // login, two stages
        "0x01,0x00001234", "0x21,0x00001234",                                        // READ(10)
        "0x01,0x00001235", "0x21,0x00001235",                                        // unknown CDB
        "0x04,0x00001236", "0x24,0x00001236",                                        // Text
        "0x00,0x00001237", "0x20,0x00001237"};                                       // NOP
    EXPECT_EQ(Lines(out), expected);
    ASSERT_TRUE(RunCommand(tshark + " -Y 'iscsi.opcode == 0x23' -T fields -E separator=, -e iscsi.login.status "
                                    "-e iscsi.login.csg -e iscsi.login.nsg -e iscsi.tsih 2>/dev/null",
                           &out));
    char final_response[64];
    // The session handle stays zero until the last login response, so only the second line carries
    // tsih_. Stages run 0 to 1, then 1 to 3.
    snprintf(final_response, sizeof(final_response), "0x0000,0x01,0x03,0x%04x", tsih_);
    EXPECT_EQ(Lines(out), (std::vector<std::string>{"0x0000,0x00,0x01,0x0000", final_response}));
    ASSERT_TRUE(RunCommand(tshark + " -Y 'iscsi.opcode == 0x21' -T fields -E separator=, -e iscsi.scsiresponse.status "
                                    "-e iscsi.scsiresponse.U -e iscsi.scsiresponse.residualcount "
                                    "-e iscsi.scsiresponse.senselength 2>/dev/null",
                           &out));
    const auto responses = Lines(out);
    // Fatal on a wrong count, since the next lines index both entries.
    ASSERT_EQ(responses.size(), 2u);
    // A good response has no sense data, so tshark prints an empty last field after the comma.
    EXPECT_EQ(responses[0], "0x00,1,2048,") << "GOOD, underflow of 2048";
    EXPECT_EQ(responses[1], "0x02,0,0,18") << "CHECK CONDITION with 18 bytes of sense";
    ASSERT_TRUE(RunCommand(tshark + " -Y 'iscsi.opcode == 0x24 || iscsi.opcode == 0x23' -T fields -e iscsi.keyvalue "
                                    "2>/dev/null",
                           &out));
    EXPECT_NE(out.find("AuthMethod=None"), std::string::npos) << out;
    EXPECT_NE(out.find("RDMAExtensions=Yes"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("TargetName=") + kTargetName), std::string::npos) << out;
    EXPECT_NE(out.find("TargetAddress=10.9.0.2:3260,1"), std::string::npos) << out;
    // The checks above that do not stop the test can lead here with failures, and then the files
    // stay for a look by hand. A failed ASSERT returns earlier and leaves them as well.
    if (HasFailure()) {
        printf("kept %s.txt and %s.pcap\n", base.c_str(), base.c_str());
        return;
    }
    std::filesystem::remove(base + ".txt");
    std::filesystem::remove(base + ".pcap");
}

}  // namespace
}  // namespace isertgt_test
