// The pages, log pages and sense data qvnvmfx64 builds, decoded by sg3_utils from their
// bytes (sg_inq, sg_vpd and sg_logs from hex, sg_decode_sense): what the driver writes is
// what a SCSI tool reads, not only what the unit tests expect byte by byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "child_process.h"
#include "scsi_fixtures.h"

namespace nvmf_test {
namespace {

using iscsi_test::ProgramInstalled;
using iscsi_test::ProcessResult;
using iscsi_test::RunProcess;

std::string Hex(const std::vector<uint8_t>& bytes, size_t length)
{
    std::string text;
    char two[4];
    for (size_t i = 0; i < length && i < bytes.size(); i++) {
        snprintf(two, sizeof(two), "%02x", bytes[i]);
        text += two;
        text += (i % 16 == 15) ? '\n' : ' ';
    }
    return text + "\n";
}

// Runs `tool` with its hex-input option naming a file that holds the first `length` bytes.
ProcessResult DecodeFromHex(const std::vector<std::string>& tool, const std::string& option,
                            const std::vector<uint8_t>& bytes, size_t length)
{
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("g7_sg3_" + std::to_string(getpid()) + "_" + tool[0] + ".hex");
    {
        std::ofstream out(file);
        out << Hex(bytes, length);
    }
    std::vector<std::string> argv = tool;
    argv.push_back(option + file.string());
    ProcessResult result = RunProcess(argv);
    std::filesystem::remove(file);
    return result;
}

void ExpectContains(const ProcessResult& decoded, const std::string& text)
{
    EXPECT_NE(decoded.output.find(text), std::string::npos) << "no \"" << text << "\" in:\n" << decoded.output;
}

// What sg3_utils prints when it cannot make sense of bytes it was given.
void ExpectWellFormed(const ProcessResult& decoded)
{
    EXPECT_TRUE(decoded.started);
    EXPECT_EQ(decoded.exit_code, 0) << decoded.output;
    for (const char* complaint : {"malformed", "too short", "truncated", "exceeds", "unknown", "Unknown", "bad "})
        EXPECT_EQ(decoded.output.find(complaint), std::string::npos) << complaint << " in:\n" << decoded.output;
}

#define G7_NEED_SG3(program) \
    if (!ProgramInstalled(program)) GTEST_SKIP() << program << " (sg3-utils) is not installed"

TEST_F(NvmfScsiTest, StandardInquiryAndTheVpdPagesDecodeAsSgInqAndSgVpdReadThem)
{
    G7_NEED_SG3("sg_inq");
    G7_NEED_SG3("sg_vpd");
    const auto inquiry = Scsi({0x12, 0, 0, 0, 96, 0}, 96);
    ASSERT_EQ(inquiry.srb_status, SRB_STATUS_SUCCESS);
    const ProcessResult standard = DecodeFromHex({"sg_inq"}, "--inhex=", inquiry.data, inquiry.data_transfer_length);
    ExpectWellFormed(standard);
    for (const char* field : {"Peripheral device type: disk", "[SPC-4]", "CmdQue=1", "Vendor identification: NVMe",
                              "Product identification: G7 Fabric Disk", "Product revision level: .2.3"})
        ExpectContains(standard, field);

    const auto pages = Scsi({0x12, 1, 0x00, 0, 255, 0}, 255);
    const ProcessResult supported = DecodeFromHex({"sg_vpd"}, "--inhex=", pages.data, pages.data_transfer_length);
    ExpectWellFormed(supported);
    for (const char* page : {"Supported VPD pages", "Unit serial number", "Device identification"})
        ExpectContains(supported, page);

    const auto serial = Scsi({0x12, 1, 0x80, 0, 255, 0}, 255);
    const ProcessResult unit = DecodeFromHex({"sg_vpd"}, "--inhex=", serial.data, serial.data_transfer_length);
    ExpectWellFormed(unit);
    ExpectContains(unit, "Unit serial number: SN0123456789ABCDEFGH_00000001.");
}

// Every form of the device identification page: with and without EUI-64 and NGUID, for a
// controller before and from version 2.0. sg_vpd walks the designators by their lengths,
// so a length that is off shows as a designator it cannot read or a wrong count.
TEST_F(NvmfScsiTest, EveryFormOfTheDeviceIdentificationPageDecodesDesignatorByDesignator)
{
    G7_NEED_SG3("sg_vpd");
    struct Case {
        bool eui, nguid;
        ULONG version;
        std::vector<const char*> designators;
    };
    const Case cases[] = {
        {true, true, 0x10400, {"NAA", "T10 vendor identification", "SCSI name string", "EUI-64 based"}},
        {true, false, 0x10400, {"NAA", "T10 vendor identification", "SCSI name string", "EUI-64 based"}},
        {false, true, 0x10400, {"NAA", "T10 vendor identification", "SCSI name string", "EUI-64 based"}},
        {false, false, 0x10400, {"NAA", "T10 vendor identification", "SCSI name string"}},
        {true, true, 0x20000, {"NAA", "T10 vendor identification", "SCSI name string", "EUI-64 based"}},
        {true, false, 0x20000, {"NAA", "T10 vendor identification", "SCSI name string", "EUI-64 based"}},
        {false, true, 0x20000, {"T10 vendor identification", "SCSI name string", "EUI-64 based"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "EUI-64 " << c.eui << " NGUID " << c.nguid << " version " << std::hex
                                        << c.version);
        NvmeNamespaceRecord& ns = records_[0];
        memset(ns.Identify + 104, 0, 24);
        if (c.nguid) ns.Identify[104 + 15] = 0x5A;
        if (c.eui) ns.Identify[120] = 0xA5;
        ext_->ControllerVersion = c.version;
        const auto page = Scsi({0x12, 1, 0x83, 0x01, 0x00, 0}, 256);
        ASSERT_EQ(page.srb_status, SRB_STATUS_SUCCESS);
        const ProcessResult decoded = DecodeFromHex({"sg_vpd"}, "--inhex=", page.data, page.data_transfer_length);
        ExpectWellFormed(decoded);
        ExpectContains(decoded, "Device Identification VPD page");
        for (const char* designator : c.designators)
            ExpectContains(decoded, std::string("designator type: ") + designator + ",");
        size_t count = 0;
        for (size_t at = decoded.output.find("designator type:"); at != std::string::npos;
             at = decoded.output.find("designator type:", at + 1))
            count++;
        EXPECT_EQ(count, c.designators.size()) << decoded.output;
    }
}

TEST_F(NvmfScsiTest, TheLogPageListDecodesAsSgLogsReadsIt)
{
    G7_NEED_SG3("sg_logs");
    const auto list = Scsi({0x4D, 0, 0x40, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_EQ(list.srb_status, SRB_STATUS_SUCCESS);
    const ProcessResult decoded = DecodeFromHex({"sg_logs"}, "--in=", list.data, list.data_transfer_length);
    ExpectWellFormed(decoded);
    for (const char* page : {"Supported log pages", "Temperature", "Informational exceptions"})
        ExpectContains(decoded, page);
}

TEST_F(NvmfScsiCommandTest, TheTemperatureAndInformationalExceptionsPagesDecodeWithTheControllersValues)
{
    G7_NEED_SG3("sg_logs");
    // The health log answered is 0xA5 throughout: composite temperature 0xA5A5 K.
    const int celsius = static_cast<uint8_t>(0xA5A5 - 273);
    ctl.dw0_by_opcode[0x0A] = 310 + 40;  // the composite temperature threshold: 77 C
    const auto temperature = Scsi({0x4D, 0, 0x4D, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_EQ(temperature.srb_status, SRB_STATUS_SUCCESS);
    const ProcessResult page0d =
        DecodeFromHex({"sg_logs"}, "--in=", temperature.data, temperature.data_transfer_length);
    ExpectWellFormed(page0d);
    ExpectContains(page0d, "Current temperature = " + std::to_string(celsius) + " C");
    ExpectContains(page0d, "Reference temperature = 77 C");

    const auto exceptions = Scsi({0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_EQ(exceptions.srb_status, SRB_STATUS_SUCCESS);
    const ProcessResult page2f =
        DecodeFromHex({"sg_logs"}, "--in=", exceptions.data, exceptions.data_transfer_length);
    ExpectWellFormed(page2f);
    ExpectContains(page2f, "Informational Exceptions page");
    ExpectContains(page2f, "Current temperature = " + std::to_string(celsius) + " C");
}

// The sense keys sg_decode_sense names.
const std::map<int, std::string> kSenseKeyNames = {
    {0x2, "Not Ready"},      {0x3, "Medium Error"},  {0x4, "Hardware Error"}, {0x5, "Illegal Request"},
    {0x6, "Unit Attention"}, {0x7, "Data Protect"},  {0x9, "Vendor specific"}, {0xB, "Aborted Command"},
    {0xE, "Miscompare"},
};

class NvmfSenseDecode : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // The sense the driver writes for a request it completes with `complete`, or an empty
    // vector when the request carries none.
    template <typename Complete>
    std::vector<uint8_t> SenseOf(Complete complete)
    {
        SCSI_REQUEST_BLOCK srb{};
        NvmeCommandContext context{};
        UCHAR sense[32];
        memset(sense, 0xEE, sizeof(sense));
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof(sense);
        context.Srb = &srb;
        complete(&srb, &context);
        if ((srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) == 0) return {};
        return std::vector<uint8_t>(sense, sense + srb.SenseInfoBufferLength);
    }

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

// Every NVMe status the driver turns into sense (all 8 x 256 codes, the rows of its
// tables and the internal error of the rest) and every translation error, each distinct
// sense once: sg_decode_sense reads fixed-format current sense with the sense key the
// driver meant and an additional sense code it knows by name.
TEST_F(NvmfSenseDecode, EverySenseTheDriverWritesDecodesWithAKnownKeyAndCode)
{
    G7_NEED_SG3("sg_decode_sense");
    std::set<std::vector<uint8_t>> senses;
    for (int sct = 0; sct < 8; sct++)
        for (int sc = 0; sc < 256; sc++) {
            auto sense = SenseOf([&](PSCSI_REQUEST_BLOCK, NvmeCommandContext* context) {
                context->ResponseStatus = static_cast<USHORT>(sc << 1 | sct << 9 | 1);
                NVMeMapStatusToScsi(context);
            });
            if (!sense.empty()) senses.insert(sense);
        }
    for (ULONG kind = 1; kind <= 5; kind++) {
        auto sense = SenseOf([&](PSCSI_REQUEST_BLOCK srb, NvmeCommandContext*) {
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            NVMeSetTranslationError(srb, kind);
        });
        ASSERT_FALSE(sense.empty()) << "translation error " << kind;
        senses.insert(sense);
    }
    EXPECT_GE(senses.size(), 20u) << "the tables' distinct senses";
    for (const auto& sense : senses) {
        SCOPED_TRACE(testing::Message() << "sense " << Hex(sense, sense.size()));
        ASSERT_GE(sense.size(), 14u);
        std::vector<std::string> argv = {"sg_decode_sense"};
        char two[4];
        for (uint8_t byte : sense) {
            snprintf(two, sizeof(two), "%02x", byte);
            argv.push_back(two);
        }
        const ProcessResult decoded = RunProcess(argv);
        ExpectWellFormed(decoded);
        ExpectContains(decoded, "Fixed format, current");
        const auto name = kSenseKeyNames.find(sense[2] & 0xF);
        ASSERT_NE(name, kSenseKeyNames.end()) << "sense key " << int(sense[2] & 0xF);
        ExpectContains(decoded, "Sense key: " + name->second);
        ExpectContains(decoded, "Additional sense: ");
        EXPECT_EQ(decoded.output.find("ASC="), std::string::npos) << "a code sg3_utils does not know:\n"
                                                                   << decoded.output;
    }
}

}  // namespace
}  // namespace nvmf_test
