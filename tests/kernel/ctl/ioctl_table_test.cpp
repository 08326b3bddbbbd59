// The control device's code table: sizes checked before anything is written, codes
// outside the table refused, the register window's bounds, the register dump, hardware
// contexts, timer information, coalescing, the trace gates, the counts a tool gives,
// and answers whose every reported byte is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ctl_fixture.h"
#include "g7/errlog.h"
#include "g7/hw.h"
#include "g7/process.h"
#include "g7/user_io.h"
#include "g7/registry.h"
#include "g7/trace.h"
#include "g7_dcb_ptp.h"
#include "nic/adapter.h"
#include "nic/trace_log.h"
#include "virt/dcb.h"

namespace {

using namespace ctltest;
// Not the connection tests' byte-vector type, should a file compiled with this one bring it in.
using ctltest::Bytes;

constexpr NTSTATUS kTooShort = (NTSTATUS)NDIS_STATUS_BUFFER_TOO_SHORT;

class IoctlTableTest : public ControlDeviceTest {
protected:
    void WriteReg(size_t a, ULONG offset, ULONG value)
    {
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(bus(a).register_window() + offset), value);
    }
    ULONG ReadReg(size_t a, ULONG offset)
    {
        return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(bus(a).register_window() + offset));
    }
};

struct SizeCase {
    const char* name;
    ULONG code;
    std::vector<uint8_t> in;  // a valid request of the smallest input
    ULONG out;                // the smallest output
    NTSTATUS shortIn;         // with one input byte less (0: no input check)
    NTSTATUS shortOut;        // with one output byte less (0: no output check)
    ULONG bytes;              // reported with exactly these sizes
    bool exactOutput = false;  // one output byte more is refused too
};

TEST_F(IoctlTableTest, EachCodeChecksItsSizesBeforeAnswering)
{
    size_t a = Up();
    const NTSTATUS P = STATUS_INVALID_PARAMETER;
    const std::vector<SizeCase> cases = {
        {"read reg32", G7NIC_IOCTL_READ_REG32, Bytes(32), 32, kTooShort, kTooShort, 32},
        {"write reg32", G7NIC_IOCTL_WRITE_REG32, Bytes(32, {{0, 0x2000}}), 0, kTooShort, 0, 0},
        {"read reg64", G7NIC_IOCTL_READ_REG64, Bytes(32), 32, kTooShort, kTooShort, 32},
        {"write reg64", G7NIC_IOCTL_WRITE_REG64, Bytes(32, {{0, 0x2000}}), 0, kTooShort, 0, 0},
        {"register dump", G7NIC_IOCTL_DUMP_REGS, {}, G7NIC_REG_DUMP_BUFFER_SIZE, 0, kTooShort, G7NIC_REG_DUMP_SIZE},
        // With neither input nor output there is no buffer at all.
        {"identity record", G7NIC_IOCTL_GET_ID_RECORD, {}, 1, 0, P, 1},
        {"identity record size", G7NIC_IOCTL_ID_RECORD_SIZE, Bytes(96), 96, kTooShort, 0, 96},
        {"trace buffer", G7NIC_IOCTL_DIAG_31, {}, 16416, 0, P, 16416},
        {"hardware context", G7NIC_IOCTL_READ_HW_CONTEXT, Bytes(28, {{0, 1}}), 4128, 0, P, 44},
        {"MDIO", G7NIC_IOCTL_MDIO, Bytes(16), 4, P, P, 4},
        {"adapter identity", G7NIC_IOCTL_GET_ADAPTER_IDENTITY, {}, 104, 0, P, 104},
        {"diag 50", G7NIC_IOCTL_DIAG_50, {}, 3072, 0, P, 3072},
        {"diag 32", G7NIC_IOCTL_DIAG_32, {}, 2560, 0, P, 2560},
        {"diag 33", G7NIC_IOCTL_DIAG_33, {}, 360, 0, P, 360},
        {"timer", G7NIC_IOCTL_GET_TIMER_INFO, {}, 32, 0, P, 32},
        {"diag 36", G7NIC_IOCTL_DIAG_36, {}, 16384, 0, P, 16384},
        {"egress log", G7NIC_IOCTL_DIAG_34, Bytes(1), 3072, 0, STATUS_BUFFER_TOO_SMALL, 64},
        {"ingress log", G7NIC_IOCTL_DIAG_35, Bytes(1, {}), 3072, 0, STATUS_BUFFER_TOO_SMALL, 64},
        {"register block", G7NIC_IOCTL_READ_REG_BLOCK, Bytes(1), 68, P, P, 68},
        {"diag 42", G7NIC_IOCTL_DIAG_42, Bytes(32), 1056, P, P, 1056},
        {"diag 54", G7NIC_IOCTL_DIAG_54_59, Bytes(32, {{0, 1}}), 8192, P, P, 8192},
        {"coalescing read", G7NIC_IOCTL_QUEUE_COALESCE, [] { auto b = Bytes(12); b[9] = 1; return b; }(), 12, P, 0,
         12},
        {"statistics", G7NIC_IOCTL_GET_STATISTICS, Bytes(4), 204, P, P, 4},
        {"child device", G7NIC_IOCTL_GET_CHILD_PDO, {}, 8, 0, kTooShort, 8},
        {"indirect registers", G7NIC_IOCTL_READ_INDIRECT_REGS, Bytes(16, {{12, 4}}), 16, P, P, 16},
        {"diag 73", G7NIC_IOCTL_DIAG_73, {}, 1152, 0, P, 1152, true},
        {"indirect 0x5c", G7NIC_IOCTL_READ_INDIRECT_5C, {}, 16, 0, P, 16, true},
        {"indirect 0x38", G7NIC_IOCTL_READ_INDIRECT_38, {}, 32, 0, P, 32},
        {"diag 74", G7NIC_IOCTL_DIAG_74, {}, 64, 0, P, 64},
        {"diag 75", G7NIC_IOCTL_DIAG_75, {}, 136, 0, P, 136},
        {"diag 76", G7NIC_IOCTL_DIAG_76, {}, 128, 0, P, 128},
        {"diag 77", G7NIC_IOCTL_DIAG_77, {}, 64, 0, P, 64},
        {"queue table", G7NIC_IOCTL_QUEUE_TABLE, {}, 204, 0, P, 204},
        {"adapter table", G7NIC_IOCTL_ADAPTER_TABLE, {}, 4804, 0, P, 4804},
        {"diag 99", G7NIC_IOCTL_DIAG_99, Bytes(4), 128, P, P, 128},
        {"firmware parameters", G7NIC_IOCTL_GET_FW_PARAMS, {}, 8, 0, P, 8},
        {"link configuration", G7NIC_IOCTL_LINK_CFG, Bytes(32, {{0, 1}}), 32, P, P, 32},
        {"link mode", G7NIC_IOCTL_LINK_MODE, Bytes(20, {{0, 1}}), 20, P, P, 20},
        {"packet filter", G7NIC_IOCTL_PACKET_FILTER, Bytes(4), 4, P, P, 4},
        {"VF resources", G7NIC_IOCTL_VF_RESOURCES, {}, 100, 0, P, 4},
        {"pause", G7NIC_IOCTL_PAUSE, Bytes(4, {{0, 1}}), 4, P, P, 4},
        {"trace settings", G7NIC_IOCTL_TRACE_SETTINGS, {}, 204, 0, P, 204},
        {"connection ids", G7NIC_IOCTL_GET_TID_INFO, {}, 60, 0, P, 60, true},
        {"filter table", G7NIC_IOCTL_FILTER_TABLE, {}, 204, 0, P, 204},
        {"IP-filter list", G7NIC_IOCTL_IP_FILTER, Bytes(124), 204, P, P, 204},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Answer exact = Ioctl(a, c.code, c.in, c.out);
        EXPECT_EQ(exact.status, STATUS_SUCCESS);
        EXPECT_EQ(exact.bytes, c.bytes);
        EXPECT_EQ(exact.out[c.out], 0xEE) << "written past the output";
        if (c.shortIn != 0) {
            std::vector<uint8_t> shorter(c.in.begin(), c.in.end() - 1);
            Answer r = Ioctl(a, c.code, shorter, c.out);
            EXPECT_EQ(r.status, c.shortIn) << "one input byte short";
            EXPECT_EQ(r.bytes, 0u);
        }
        if (c.shortOut != 0) {
            Answer r = Ioctl(a, c.code, c.in, c.out - 1);
            EXPECT_EQ(r.status, c.shortOut) << "one output byte short";
            EXPECT_EQ(r.bytes, 0u);
        }
        if (c.exactOutput) {
            EXPECT_EQ(Ioctl(a, c.code, c.in, c.out + 1).status, STATUS_INVALID_PARAMETER);
        }
    }
    // Without any buffer, a code that needs one is refused.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_READ_REG32, {}, 0).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_RETIRED_90B, {}, 0).status, STATUS_UNSUCCESSFUL);
}

TEST_F(IoctlTableTest, CodesOutsideTheTableAreNotSupported)
{
    size_t a = Up();
    std::vector<ULONG> codes;
    for (ULONG fn : {0x900u, 0x90eu, 0x90fu, 0x918u, 0x926u, 0x930u, 0x934u, 0x93fu, 0x941u, 0x943u, 0x944u, 0x945u,
                     0x947u, 0x948u, 0x94eu, 0x94fu, 0x950u, 0x953u, 0x955u})
        codes.push_back(G7NicIoctlCode(fn));
    codes.push_back(CTL_CODE(0x12, 0x901, METHOD_NEITHER, FILE_READ_ACCESS | FILE_WRITE_ACCESS));
    codes.push_back(CTL_CODE(0x12, 0x901, METHOD_OUT_DIRECT, FILE_READ_ACCESS | FILE_WRITE_ACCESS));
    codes.push_back(CTL_CODE(0x12, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS));
    codes.push_back(CTL_CODE(0x22, 0x901, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS));
    for (ULONG code : codes) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        Answer r = Ioctl(a, code, Bytes(32), 32);
        EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(r.bytes, 0u);
        EXPECT_EQ(Ioctl(a, code, {}, 0).status, STATUS_NOT_SUPPORTED);
    }
}

TEST_F(IoctlTableTest, RegisterAccessStaysInsideTheWindow)
{
    size_t a = Up();
    const ULONG length = nic(a)->Common.RegisterWindowLength;
    struct Case {
        ULONG code;
        ULONG offset;
        NTSTATUS status;
    };
    for (const Case& c : {Case{G7NIC_IOCTL_READ_REG32, length - 4, STATUS_SUCCESS},
                          Case{G7NIC_IOCTL_READ_REG32, length - 3, STATUS_INVALID_PARAMETER},
                          Case{G7NIC_IOCTL_READ_REG32, 0x3002, STATUS_INVALID_PARAMETER},  // across two registers
                          Case{G7NIC_IOCTL_READ_REG64, 0x3004, STATUS_INVALID_PARAMETER},
                          Case{G7NIC_IOCTL_READ_REG32, length, STATUS_INVALID_PARAMETER},
                          Case{G7NIC_IOCTL_READ_REG32, 0xFFFFFFFC, STATUS_INVALID_PARAMETER},
                          Case{G7NIC_IOCTL_READ_REG64, length - 8, STATUS_SUCCESS},
                          Case{G7NIC_IOCTL_READ_REG64, length - 4, STATUS_INVALID_PARAMETER},
                          Case{G7NIC_IOCTL_WRITE_REG32, length, STATUS_INVALID_PARAMETER},
                          Case{G7NIC_IOCTL_WRITE_REG64, length - 4, STATUS_INVALID_PARAMETER}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " at " << c.offset);
        EXPECT_EQ(Ioctl(a, c.code, Bytes(32, {{0, c.offset}}), 32).status, c.status);
    }
    // A write reaches the register; a read answers it at +24.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_WRITE_REG32, Bytes(32, {{0, 0x3008}, {24, 0xA5A55A5A}}), 32).status,
              STATUS_SUCCESS);
    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(bus(a).register_window() + 0x3008)), 0xA5A55A5Au);
    WriteReg(a, 0x300c, 0x01020304);
    Answer r = Ioctl(a, G7NIC_IOCTL_READ_REG64, Bytes(32, {{0, 0x3008}}), 32);
    EXPECT_EQ(r.U64(24), 0x01020304A5A55A5Aull);
}

TEST_F(IoctlTableTest, TheRegisterDumpPlacesEachRegisterAfterTheVersionWord)
{
    struct Case {
        g7::ChipGeneration chip;
        ULONG chipIdentity;
        ULONG version;
    };
    for (const Case& c : {Case{g7::ChipGeneration::G7, 0x40, 0x10004}, Case{g7::ChipGeneration::G8, 0x51, 0x10405}}) {
        SCOPED_TRACE(c.chipIdentity);
        g7::BusChildConfig config = g7::DefaultBusChildConfig(c.chip);
        config.chip_identity = c.chipIdentity;
        memcpy(&config.identity_block[VBD_IDENTITY_CHIP_VERSION], &c.chipIdentity, sizeof(ULONG));
        size_t a = Up(config);
        WriteReg(a, 0x1008, 0x11111111);
        WriteReg(a, 0x173c, 0x22222222);
        WriteReg(a, 0x51308, 0x33333333);
        WriteReg(a, 0x2000, 0x44444444);  // between two dumped blocks
        Answer r = Ioctl(a, G7NIC_IOCTL_DUMP_REGS, {}, G7NIC_REG_DUMP_BUFFER_SIZE);
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, G7NIC_REG_DUMP_SIZE);
        EXPECT_EQ(r.U32(0), c.version);
        EXPECT_EQ(r.U32(4 + 0x1008), 0x11111111u);
        EXPECT_EQ(r.U32(4 + 0x173c), 0x22222222u);
        EXPECT_EQ(r.U32(4 + 0x51308), 0x33333333u);
        EXPECT_EQ(r.U32(4 + 0x2000), 0u);
        EXPECT_EQ(r.U32(G7NIC_REG_DUMP_SIZE - 4), 0u) << "the last reported word was never written";
        Close(a);
        DropAdapters();
    }
}

TEST_F(IoctlTableTest, HardwareContextTypesMapToKindsAndReadTheirContext)
{
    size_t a = Up();
    struct Case {
        ULONG type;
        NTSTATUS status;
        ULONG kind;
        ULONG memory;  // what the bus is asked for
    };
    for (const Case& c : {Case{1, STATUS_SUCCESS, 0, 0}, Case{2, STATUS_SUCCESS, 1, 2}, Case{3, STATUS_SUCCESS, 2, 1},
                          Case{4, STATUS_SUCCESS, 2, 1}, Case{5, STATUS_SUCCESS, 2, 1}, Case{6, STATUS_SUCCESS, 4, 3},
                          Case{0, STATUS_UNSUCCESSFUL, 0, 0}, Case{7, STATUS_UNSUCCESSFUL, 0, 0}}) {
        SCOPED_TRACE(c.type);
        bus(a).ClearCommands();
        Answer r = Ioctl(a, G7NIC_IOCTL_READ_HW_CONTEXT, Bytes(28, {{0, c.type}, {24, 77}}), 4128);
        EXPECT_EQ(r.status, c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(bus(a).CommandCount(G7_READ_HW_CONTEXT), 0u);
            continue;
        }
        EXPECT_EQ(r.bytes, 44u);
        EXPECT_EQ(r.U32(0), 0u);
        EXPECT_EQ(r.U32(4), c.kind);
        EXPECT_EQ(r.U32(16), 0x10006u);
        // Queue contexts (memories 0 and 1) are the adapter's: no queue 77, so not valid and
        // zero. The others are the bus's patterned context: command 49, words counted from
        // id << 8 | memory.
        EXPECT_EQ(r.U32(20), c.memory <= 1 ? 0u : ULONG{G7_READ_HW_CONTEXT} << 24 | (77u << 8 | c.memory));
    }
    // A context the bus cannot read fails the request.
    bus(a).InjectCommandFailure(G7_READ_HW_CONTEXT, -5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_READ_HW_CONTEXT, Bytes(28, {{0, 1}}), 4128).status, STATUS_UNSUCCESSFUL);
}

TEST_F(IoctlTableTest, TimerInformationNeedsARunningClock)
{
    size_t a = Up();
    WriteReg(a, 0x7d90, 0x00030012);
    Answer r = Ioctl(a, G7NIC_IOCTL_GET_TIMER_INFO, {}, 32);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.U32(0), 3u);
    EXPECT_EQ(r.U32(4), 0x12u);
    EXPECT_EQ(r.U32(8), 4000u);  // 250 MHz
    EXPECT_EQ(r.U32(12), 0u) << "the bytes with no field are cleared, not stale";
    EXPECT_EQ(r.U64(16), (4000ull << 3) / 1000000);
    EXPECT_EQ(r.U32(24), 0x00030012u);
    // A shift beyond 32 bits leaves nothing of the tick (and is no undefined shift).
    WriteReg(a, 0x7d90, 0x00400000);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_GET_TIMER_INFO, {}, 32).U64(16), 0u);

    // An identity the bus cannot give leaves the record, and its clock, as they were.
    WriteReg(a, 0x7d90, 0x00030012);
    bus(a).InjectCommandFailure(G7_QUERY_INFO, -5);
    r = Ioctl(a, G7NIC_IOCTL_GET_TIMER_INFO, {}, 32);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.U32(8), 4000u);
    // A clock of 0 leaves nothing to divide by.
    Close(a);
    DropAdapters();
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    memset(config.identity_block.data() + VBD_ID_RECORD_CLOCK, 0, 4);
    size_t b = Up(config);
    EXPECT_EQ(Ioctl(b, G7NIC_IOCTL_GET_TIMER_INFO, {}, 32).status, STATUS_UNSUCCESSFUL);
}

TEST_F(IoctlTableTest, ReportedBytesAreAllWritten)
{
    size_t a = Up();
    // Uninitialised pool reads 0x5A; every byte an answer reports is the driver's.
    Answer id = Ioctl(a, G7NIC_IOCTL_GET_ID_RECORD, {}, 200);
    EXPECT_EQ(id.bytes, 96u);
    EXPECT_EQ(id.U32(VBD_ID_RECORD_CLOCK), 250000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&id.out[VBD_ID_RECORD_MODEL])), "G9-2X100");
    EXPECT_EQ(id.out[93] | id.out[94] | id.out[95], 0);
    Answer identity = Ioctl(a, G7NIC_IOCTL_GET_ADAPTER_IDENTITY, {}, 104);
    EXPECT_EQ(identity.out[46] | identity.out[47], 0);
    EXPECT_EQ(identity.U32(0), 0x6401u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&identity.out[4])), "G9 dual-port 100GbE");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&identity.out[29])), "G9-2X100");
    for (ULONG i = 0; i < 4; i++) {
        EXPECT_EQ(identity.U32(48 + 4 * i), (std::vector<ULONG>{1, 25, 6, 0}[i])) << "firmware version";
        EXPECT_EQ(identity.U32(80 + 4 * i), (std::vector<ULONG>{6, 16, 9, 0}[i])) << "driver version";
    }
    // The register block answers all 68 bytes it fills: the last u64 whole.
    WriteReg(a, 0x1e240 + 1024 * 2 + 60, 0x99887766);
    Answer block = Ioctl(a, G7NIC_IOCTL_READ_REG_BLOCK, {2}, 68);
    EXPECT_EQ(block.bytes, 68u);
    EXPECT_EQ(block.U32(64), 0x99887766u);
}

TEST_F(IoctlTableTest, CountsFromTheToolAreCheckedAgainstItsBuffers)
{
    size_t a = Up();
    // 4 x 0x40000000 wraps to 0 in 32 bits.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_READ_INDIRECT_REGS, Bytes(16, {{12, 0x40000000}}), 16).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_READ_INDIRECT_REGS2, Bytes(16, {{12, 0x40000001}}), 64).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bus(a).CommandCount(G7_READ_INDIRECT_REGS), 0u);
    // Data words behind a header: the input must hold every one the count announces.
    struct Case {
        ULONG code;
        std::vector<uint8_t> in;
        NTSTATUS status;
    };
    const std::vector<Case> cases = {
        {G7NIC_IOCTL_DIAG_81, Bytes(16 + 4 * 4, {{4, 1}, {12, 4}}), STATUS_SUCCESS},
        {G7NIC_IOCTL_DIAG_81, Bytes(16 + 4 * 4, {{4, 1}, {12, 5}}), STATUS_INVALID_PARAMETER},
        {G7NIC_IOCTL_DIAG_81, Bytes(16, {{4, 1}, {12, 0xFFFFFFFF}}), STATUS_INVALID_PARAMETER},
        {G7NIC_IOCTL_DIAG_81, Bytes(15), STATUS_INVALID_PARAMETER},
        {G7NIC_IOCTL_DIAG_81, Bytes(16, {{4, 0}, {8, 8}}), STATUS_INVALID_PARAMETER},  // register index above 7
        {G7NIC_IOCTL_DIAG_81, Bytes(16, {{4, 2}}), STATUS_INVALID_PARAMETER},
        {G7NIC_IOCTL_DIAG_84, Bytes(4 + 4 * 3, {{0, 3}}), STATUS_SUCCESS},
        {G7NIC_IOCTL_DIAG_84, Bytes(4 + 4 * 3, {{0, 4}}), STATUS_INVALID_PARAMETER},
        {G7NIC_IOCTL_DIAG_84, Bytes(4, {{0, 0x40000000}}), STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << c.in.size());
        EXPECT_EQ(Ioctl(a, c.code, c.in, 0).status, c.status);
    }
    // Command 81 gets bits 10-23 of the selected value.
    WriteReg(a, 0x1e04c + 1024 * 3, 0x00ABCDEF);
    bus(a).ClearCommands();
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_DIAG_81, Bytes(16, {{4, 0}, {8, 3}}), 0).status, STATUS_SUCCESS);
    ASSERT_EQ(bus(a).CommandCount(G7_DIAG_81), 1u);
    EXPECT_EQ(bus(a).Commands().back().U32(0x08), (0x00ABCDEFu >> 10) & 0x3fff);
    EXPECT_EQ(bus(a).Commands().back().U32(0x0c), 0u);
    // A failing command 99 completes the request with the bus's own result and no output.
    for (int result : {5, -22}) {
        SCOPED_TRACE(result);
        bus(a).InjectCommandFailure(G7_DIAG_99, result);
        Answer r = Ioctl(a, G7NIC_IOCTL_DIAG_99, Bytes(4), 128);
        EXPECT_EQ(r.status, (NTSTATUS)result);
        EXPECT_EQ(r.bytes, 0u);
    }
    Answer r = Ioctl(a, G7NIC_IOCTL_DIAG_99, Bytes(4), 128);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    r = Ioctl(a, G7NIC_IOCTL_DIAG_99, Bytes(4, {{0, 2}}), 128);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.U32(0), ULONG{G7_DIAG_99} << 24 | 2u << 16);
}

TEST_F(IoctlTableTest, DiagnosticAnswersLandWhereTheToolLooks)
{
    size_t a = Up();
    // 0x908: a word of the trace area at +0, the trace buffer from +32.
    Answer trace = Ioctl(a, G7NIC_IOCTL_DIAG_31, {}, 16416);
    EXPECT_EQ(trace.U32(0), ULONG{G7_DIAG_30} << 24 | 0x140 / 4);
    EXPECT_EQ(trace.U32(32), ULONG{G7_DIAG_31} << 24);
    EXPECT_EQ(trace.U32(16412), ULONG{G7_DIAG_31} << 24 | (16384 / 4 - 1));
    // An adapter with the small trace buffer answers 8,224 bytes.
    WriteReg(a, 0x1180, 0xFFFFFFFF);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_DIAG_31, {}, 8224).bytes, 8224u);
    // 0x912: three parts from command 33, two reads of command 30.
    Answer diag33 = Ioctl(a, G7NIC_IOCTL_DIAG_33, {}, 360);
    EXPECT_EQ(diag33.U32(0), ULONG{G7_DIAG_33} << 24);
    EXPECT_EQ(diag33.U32(68), ULONG{G7_DIAG_30} << 24 | 0x104 / 4);
    EXPECT_EQ(diag33.U32(132), ULONG{G7_DIAG_30} << 24 | 0x10 / 4);
    // Either read failing fails the request.
    bus(a).InjectCommandFailure(G7_DIAG_30, -5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_DIAG_33, {}, 360).status, STATUS_UNSUCCESSFUL);
    bus(a).InjectCommandFailure(G7_DIAG_30, -5, 1);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_DIAG_33, {}, 360).status, STATUS_UNSUCCESSFUL);
    // 0x927: command 73's answer with the information record's two blocks in place.
    Answer identity = Ioctl(a, G7NIC_IOCTL_GET_ADAPTER_IDENTITY, {}, 104);  // refreshes the record
    ASSERT_EQ(identity.status, STATUS_SUCCESS);
    Answer diag73 = Ioctl(a, G7NIC_IOCTL_DIAG_73, {}, 1152);
    EXPECT_EQ(diag73.U32(0), ULONG{G7_DIAG_73} << 24);
    EXPECT_EQ(diag73.U32(1024), ULONG{G7_DIAG_38} << 24 | VBD_ADAPTER_INFO_BLOCK_A / 4);
    EXPECT_EQ(diag73.U32(1056), ULONG{G7_DIAG_73} << 24 | 1056 / 4);
    EXPECT_EQ(diag73.U32(1088), ULONG{G7_DIAG_38} << 24 | VBD_ADAPTER_INFO_BLOCK_B / 4);
    // 0x92b: four values from the answer area; 0x928: words of index 0x5c.
    Answer diag74 = Ioctl(a, G7NIC_IOCTL_DIAG_74, {}, 64);
    EXPECT_EQ(diag74.U32(0), ULONG{G7_DIAG_74} << 24 | 8);
    EXPECT_EQ(diag74.U32(4), 0u);
    EXPECT_EQ(diag74.U64(24), (ULONG64)(ULONG{G7_DIAG_74} << 24 | 15) << 32 | (ULONG{G7_DIAG_74} << 24 | 14));
    Answer indirect = Ioctl(a, G7NIC_IOCTL_READ_INDIRECT_5C, {}, 16);
    const ULONG w = ULONG{G7_READ_INDIRECT_REGS} << 24;
    EXPECT_EQ(indirect.U32(0), w | 0x5c);
    EXPECT_EQ(indirect.U32(4), w | 0x5d);
    EXPECT_EQ(indirect.U64(8), (ULONG64)(w | 0x5f) << 32 | (w | 0x5e));
    // 0x915: the queue log's words.
    Answer log = Ioctl(a, G7NIC_IOCTL_DIAG_34, {3}, 3072);
    EXPECT_EQ(log.bytes, 4u * 64);
    EXPECT_EQ(log.U32(0), ULONG{G7_DIAG_34} << 24 | 3u << 16);
    // 0x946: the firmware's two device parameters.
    Answer params = Ioctl(a, G7NIC_IOCTL_GET_FW_PARAMS, {}, 8);
    EXPECT_EQ(params.U32(0), 0x00010000u);
    EXPECT_EQ(params.U32(4), 0x00000100u);
}

TEST_F(IoctlTableTest, CoalescingReadsAppliesAndSaves)
{
    size_t a = Up(g7::ChipGeneration::G9, {{"*NumRSSQueues", 2}});
    NicCtx* n = nic(a);
    const ULONG time = n->Config.RxCoalesceTime;
    const ULONG threshold = n->Config.RxCoalesceThreshold;
    // A read answers the current pair and changes nothing.
    auto request = [](ULONG t, ULONG c, UCHAR save, UCHAR read) {
        auto b = Bytes(12, {{0, t}, {4, c}});
        b[8] = save;
        b[9] = read;
        return b;
    };
    Answer r = Ioctl(a, G7NIC_IOCTL_QUEUE_COALESCE, request(0, 0, 0, 1), 12);
    EXPECT_EQ(r.bytes, 12u);
    EXPECT_EQ(r.U32(0), time);
    EXPECT_EQ(r.U32(4), threshold);
    // Applied to each Ethernet receive queue, not saved.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_QUEUE_COALESCE, request(0, 1, 0, 0), 0).status, STATUS_SUCCESS);
    const ULONG quick = n->RespQue[0].HoldoffParams;
    EXPECT_EQ(n->RespQue[1].HoldoffParams, quick);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_QUEUE_COALESCE, request(200, 16, 0, 0), 0).status, STATUS_SUCCESS);
    EXPECT_NE(n->RespQue[0].HoldoffParams, quick);
    EXPECT_EQ(n->RespQue[1].HoldoffParams, n->RespQue[0].HoldoffParams);
    EXPECT_EQ(n->Config.RxCoalesceTime, time);
    // Saved: all ones stands for the current value.
    const std::string key = g7::NdisAdapterKeyPath(ndis(a));
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_QUEUE_COALESCE, request(0xFFFFFFFF, 0xFFFFFFFF, 1, 0), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(g7::RegistryGetValue(machine(), key, "RxCoalesceTime")->Dword(), time);
    EXPECT_EQ(g7::RegistryGetValue(machine(), key, "RxCoalesceThreshold")->Dword(), threshold);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_QUEUE_COALESCE, request(30, 6, 1, 0), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(g7::RegistryGetValue(machine(), key, "RxCoalesceTime")->Dword(), 30u);
    EXPECT_EQ(n->Config.RxCoalesceTime, 30u);
    EXPECT_EQ(n->Config.RxCoalesceThreshold, 6u);
    // A queue that refuses its new packet count ends the apply with a failure.
    bus(a).InjectCommandFailure(G7_SET_FW_PARAMS, -5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_QUEUE_COALESCE, request(5, 32, 0, 0), 0).status, STATUS_UNSUCCESSFUL);
}

TEST_F(IoctlTableTest, TraceParametersSetTheDriverWideGates)
{
    size_t a = Up();
    struct Case {
        ULONG target, level, flags;
        ULONG windbgLevel, windbgFlags, eventLevel, eventFlags;
    };
    const Case cases[] = {
        {0, 15, 0xfffe, 15, 0xfffe, 4, 0x181},
        {0, 15, 0xffff, 4, 0x2189, 4, 0x181},  // the defaults back
        {1, 3, 0x101, 4, 0x2189, 3, 0x101},
        {1, 15, 0xfffff, 4, 0x2189, 4, 0x181},
        {2, 1, 1, 4, 0x2189, 4, 0x181},  // no such target: nothing changes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << " " << c.level << " " << std::hex << c.flags);
        Answer r = Ioctl(a, G7NIC_IOCTL_SET_TRACE_PARAMS, Bytes(12, {{0, c.target}, {4, c.level}, {8, c.flags}}), 0);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(WindbgTraceLevel, c.windbgLevel);
        EXPECT_EQ(WindbgTraceFlags, c.windbgFlags);
        EXPECT_EQ(EventlogTraceLevel, c.eventLevel);
        EXPECT_EQ(EventlogTraceFlags, c.eventFlags);
    }
    // Eleven bytes are no request: logged, nothing changes, success.
    Answer r = Ioctl(a, G7NIC_IOCTL_SET_TRACE_PARAMS, Bytes(11, {{0, 0}, {4, 1}}), 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(WindbgTraceLevel, 4u);
    EXPECT_GE(Traced("G7NIC_IOCTL_SET_TRACE_PARAMS: Invalid params"), 1u);
}

TEST_F(IoctlTableTest, EventLogGatesAreStoredForRunningAdaptersUpToTheFirstHole)
{
    size_t a = Up();
    size_t b = Up();
    size_t c = Up();
    Close(b);
    Halt(b);  // its table slot empties
    const ULONG slotC = addContext(c)->AdapterNumber;
    ASSERT_EQ(NicCtxTable[addContext(b)->AdapterNumber], nullptr);
    ASSERT_NE(NicCtxTable[slotC], nullptr);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_SET_TRACE_PARAMS, Bytes(12, {{0, 1}, {4, 3}, {8, 0x181}}), 0).status,
              STATUS_SUCCESS);
    auto stored = [&](size_t i, const char* name) {
        auto v = g7::RegistryGetValue(machine(), g7::NdisAdapterKeyPath(ndis(i)), name);
        return v ? v->Dword() : std::nullopt;
    };
    EXPECT_EQ(stored(a, "EventlogFlags"), 0x181u);
    EXPECT_EQ(stored(a, "EventlogLevel"), 3u);
    EXPECT_EQ(stored(c, "EventlogFlags"), std::nullopt) << "beyond the empty slot";
    // The defaults are stored as "none".
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_SET_TRACE_PARAMS, Bytes(12, {{0, 1}, {4, 15}, {8, 0xfffff}}), 0).status,
              STATUS_SUCCESS);
    EXPECT_EQ(stored(a, "EventlogFlags"), 0xFFFFFFFFu);
    EXPECT_EQ(stored(a, "EventlogLevel"), 0xFFFFFFFFu);
}

TEST_F(IoctlTableTest, PacketFilterAppliesAndAnswersTheCurrentOne)
{
    size_t a = Up();
    Answer r = Ioctl(a, G7NIC_IOCTL_PACKET_FILTER, Bytes(4, {{0, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST}}), 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.U32(0), ULONG{NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST});
    r = Ioctl(a, G7NIC_IOCTL_PACKET_FILTER, Bytes(4), 4);
    EXPECT_EQ(r.U32(0), ULONG{NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST});
    // A filter the adapter does not support is refused, with nothing back.
    r = Ioctl(a, G7NIC_IOCTL_PACKET_FILTER, Bytes(4, {{0, 0x1000}}), 4);
    EXPECT_EQ(r.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(nic(a)->PacketFilter, ULONG{NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST});
}

TEST_F(IoctlTableTest, RdmaAndVfCodesAnswerAsTheyDoWithoutTheirState)
{
    size_t a = Up();
    // No iWARP device: the dumps are not supported; the stag dump needs NetworkDirect first.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_RDMA_DUMP_STAGS, {}, 64).status, STATUS_INVALID_DEVICE_REQUEST);
    for (ULONG code : {G7NIC_IOCTL_RDMA_GET_STATS, G7NIC_IOCTL_RDMA_DUMP_QPS, G7NIC_IOCTL_RDMA_DUMP_EPS})
        EXPECT_EQ(Ioctl(a, code, {}, 256).status, STATUS_NOT_SUPPORTED) << std::hex << code;
    // The L2T text is its header alone.
    Answer l2t = Ioctl(a, G7NIC_IOCTL_L2T_TABLE, {}, 512);
    EXPECT_EQ(l2t.status, STATUS_SUCCESS);
    char header[160];
    snprintf(header, sizeof(header), "%-5s %-10s %-5s %-40s %-18s %-5s %-6s\n", "IDX", "REF_COUNT", "MTU", "DEST_ADDR",
             "DEST_MAC", "PORT", "VLAN");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(l2t.out.data()), l2t.bytes), header);
    // An output too short for the header: the request still succeeds, with nothing.
    l2t = Ioctl(a, G7NIC_IOCTL_L2T_TABLE, {}, 16);
    EXPECT_EQ(l2t.status, STATUS_SUCCESS);
    EXPECT_EQ(l2t.bytes, 0u);
    // No virtual function holds anything.
    Answer vf = Ioctl(a, G7NIC_IOCTL_VF_RESOURCES, Bytes(4, {{0, 8}}), 100);
    EXPECT_EQ(vf.bytes, 4u);
    EXPECT_EQ(vf.U32(0), 0u);
}

// A tool may keep its handle across the adapter's halt: the device object lives until
// the handle closes and its requests still reach the driver, which has no adapter left
// for them; the close still counts.
TEST_F(IoctlTableTest, AHandleKeptAcrossTheHaltIsRefusedAndStillCloses)
{
    size_t a = Up();
    Close(a);
    DrvCtx* driver = nic(a)->DriverContext;
    const LONG before = driver->CtlOpenCount;
    g7::UserProcess tool(g7::Account::LocalSystem);
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    HANDLE h = g7::UserCreateFile(tool, DeviceName(a), &opened);
    ASSERT_EQ(opened, STATUS_SUCCESS);
    EXPECT_EQ(driver->CtlOpenCount, before + 1);
    Halt(a);
    ASSERT_EQ(nic(a), nullptr);
    const ULONG inLength = 32;
    const ULONG outLength = G7NIC_REG_DUMP_BUFFER_SIZE;
    void* in = tool.Allocate(inLength);
    void* out = tool.Allocate(outLength);
    memset(in, 0, inLength);
    for (ULONG code : {G7NIC_IOCTL_READ_REG32, G7NIC_IOCTL_GET_ADAPTER_IDENTITY, G7NIC_IOCTL_DUMP_REGS}) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        ULONG bytes = 1;
        EXPECT_EQ(g7::UserDeviceIoControl(tool, h, code, in, inLength, out, outLength, &bytes),
                  STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(bytes, 0u);
    }
    EXPECT_EQ(g7::UserCloseHandle(tool, h), STATUS_SUCCESS);
    EXPECT_EQ(driver->CtlOpenCount, before);
}

// Codes that hand the tool's buffers to one diagnostic bus command: each sends its
// command (with the words the tool gave), and a failing bus gives the status its row
// names and no output.
TEST_F(IoctlTableTest, DiagnosticCodesSendTheirCommandAndTurnItsFailureIntoTheirStatus)
{
    size_t a = Up();
    struct Case {
        const char* name;
        ULONG code;
        std::vector<uint8_t> in;
        ULONG out;
        ULONG command;
        NTSTATUS failed;
        ULONG bytes;  // answered on success
    };
    const Case cases[] = {
        {"0x90a", G7NIC_IOCTL_DIAG_39, Bytes(40, {{0, 7}}), 0, G7_DIAG_39, STATUS_UNSUCCESSFUL, 0},
        {"0x919 window 1", G7NIC_IOCTL_READ_MEM_WINDOW, Bytes(32, {{0, 1}}), 64, G7_READ_MEM_WINDOW,
         STATUS_INVALID_PARAMETER, 64},
        {"0x91b sub-code 2", G7NIC_IOCTL_DIAG_54_59, Bytes(32, {{0, 2}}), 8192, G7_DIAG_55, 0, 8192},
        {"0x91b sub-code 4", G7NIC_IOCTL_DIAG_54_59, Bytes(32, {{0, 4}}), 8192, G7_DIAG_56, 0, 8192},
        {"0x91b sub-code 5", G7NIC_IOCTL_DIAG_54_59, Bytes(32, {{0, 5}}), 8192, G7_DIAG_59, 0, 8192},
        {"0x91e", G7NIC_IOCTL_DIAG_40, Bytes(24, {{0, 3}}), 0, G7_DIAG_40, STATUS_UNSUCCESSFUL, 0},
        {"0x922", G7NIC_IOCTL_READ_MEMTYPE, Bytes(32, {{4, 1}, {8, 0x01000000}, {16, 64}}), 64, G7_READ_MEMTYPE,
         STATUS_UNSUCCESSFUL, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus(a).ClearCommands();
        Answer r = Ioctl(a, c.code, c.in, c.out);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, c.bytes);
        EXPECT_GE(bus(a).CommandCount(c.command), 1u);
        // Sub-codes whose wrappers report nothing succeed whatever the bus did.
        bus(a).InjectCommandFailure(c.command, -5);
        r = Ioctl(a, c.code, c.in, c.out);
        if (c.failed == 0) {
            EXPECT_EQ(r.status, STATUS_SUCCESS);
        } else {
            EXPECT_EQ(r.status, c.failed);
            EXPECT_EQ(r.bytes, 0u);
        }
    }
    // The words the tool gave reach the bus: window and length, type, address and length.
    bus(a).ClearCommands();
    ASSERT_EQ(Ioctl(a, G7NIC_IOCTL_READ_MEM_WINDOW, Bytes(32, {{0, 1}}), 64).status, STATUS_SUCCESS);
    g7::BusCommand window = bus(a).Commands().back();
    EXPECT_EQ(window.U32(0x08), 1u);
    EXPECT_EQ(window.U32(0x0c), 0u);
    EXPECT_EQ(window.U32(0x10), 64u);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_READ_MEM_WINDOW, Bytes(32, {{0, 4}}), 64).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_READ_MEMTYPE, Bytes(32, {{4, 1}, {8, 0x01000000}, {16, 65}}), 64).status, kTooShort);
}

// 0x932 asks command 82 for exactly the bytes the identity block says the function's
// information has; 0x91b's sub-code 3 reads the register block itself.
TEST_F(IoctlTableTest, TheInformationDumpAndTheRegisterBlockComeWhereTheAdapterSays)
{
    size_t a = Up();
    const ULONG size = nic(a)->Common.DumpSize;
    ASSERT_NE(size, 0u);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_DIAG_82, {}, size - 1).status, STATUS_INVALID_PARAMETER);
    bus(a).ClearCommands();
    Answer dump = Ioctl(a, G7NIC_IOCTL_DIAG_82, {}, size + 64);
    ASSERT_EQ(dump.status, STATUS_SUCCESS);
    EXPECT_EQ(dump.bytes, size);
    ASSERT_EQ(bus(a).CommandCount(G7_DIAG_82), 1u);
    EXPECT_EQ(bus(a).Commands().back().U32(VBD_OPTROM_LENGTH), size);
    EXPECT_EQ(dump.U32(size - 4), ULONG{G7_DIAG_82} << 24 | (size / 4 - 1));
    bus(a).InjectCommandFailure(G7_DIAG_82, -5);
    dump = Ioctl(a, G7NIC_IOCTL_DIAG_82, {}, size);
    EXPECT_EQ(dump.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(dump.bytes, 0u);

    // Seven words from 0x7df0, the third register read twice.
    Answer block = Ioctl(a, G7NIC_IOCTL_DIAG_54_59, Bytes(32, {{0, 3}}), 8192);
    ASSERT_EQ(block.status, STATUS_SUCCESS);
    EXPECT_EQ(block.bytes, 8192u);
    const ULONG registers[7] = {0x7df0, 0x7df4, 0x7df8, 0x7df8, 0x7dfc, 0x7e00, 0x7e04};
    for (ULONG i = 0; i < 7; i++) EXPECT_EQ(block.U32(4 * i), ReadReg(a, registers[i])) << i;
}

// An L2T table that does not fit says so in the event log and the trace, and the request
// still succeeds with nothing.
TEST_F(IoctlTableTest, AnL2tTableThatDoesNotFitIsLoggedAndSucceedsEmpty)
{
    size_t a = Up();
    machine().Drain();
    g7::ClearErrorLog(machine());
    Answer l2t = Ioctl(a, G7NIC_IOCTL_L2T_TABLE, {}, 16);
    EXPECT_EQ(l2t.status, STATUS_SUCCESS);
    EXPECT_EQ(l2t.bytes, 0u);
    machine().Drain();
    bool logged = false;
    for (const g7::ErrorLogRecord& r : g7::ErrorLogRecords(machine()))
        for (const std::string& text : r.strings)
            logged = logged || (text.find("L2T dump table failed. ") != std::string::npos &&
                                (ULONG)r.error_code == 0x40000001u);
    EXPECT_TRUE(logged);
    bool traced = false;
    for (const g7::TraceRecord& r : g7::TraceRecords(machine()))
        traced = traced || (r.text.find("L2T dump table failed.") != std::string::npos &&
                            r.text.find("_IoctlReadL2tTable") != std::string::npos);
    EXPECT_TRUE(traced);
}

// The three DCB reads ask the firmware for their own view (0x93b local, 0x93d remote,
// 0x93c operational) and answer the 192-byte set; the write hands the tool's set to the
// local view.
TEST_F(IoctlTableTest, DcbCodesReadTheirViewAndWriteTheLocalOne)
{
    size_t a = Up(g7::ChipGeneration::G9, {{"*QOS", 1}});
    auto dcbRequests = [&](size_t from) {
        std::vector<std::vector<uint8_t>> out;
        const auto log = sim(a).MailboxLog();
        for (size_t i = from; i < log.size(); i++)
            if (!log[i].empty() && log[i][0] == G7NIC_FW_OP_DCB) out.push_back(log[i]);
        return out;
    };
    struct Case {
        ULONG code;
        UCHAR kind;
    };
    for (const Case& c : {Case{G7NIC_IOCTL_GET_DCB_QOS, G7NIC_DCB_KIND_LOCAL},
                          Case{G7NIC_IOCTL_GET_DCB_QOS_1, G7NIC_DCB_KIND_PEER},
                          Case{G7NIC_IOCTL_GET_DCB_QOS_2, G7NIC_DCB_KIND_OPER}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code);
        size_t from = sim(a).MailboxLog().size();
        Answer r = Ioctl(a, c.code, {}, 191);
        EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(r.bytes, 0u) << "a refused read answers nothing";
        EXPECT_TRUE(dcbRequests(from).empty());
        from = sim(a).MailboxLog().size();
        r = Ioctl(a, c.code, {}, 256);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.bytes, 192u);
        const auto requests = dcbRequests(from);
        ASSERT_FALSE(requests.empty());
        for (const auto& q : requests) {
            EXPECT_EQ(q[G7NIC_DCB_REQUEST], G7NIC_DCB_READ_REQUEST);
            EXPECT_EQ(q[G7NIC_DCB_KIND_FEATURE] & G7NIC_DCB_KIND_MASK, c.kind);
        }
    }
    // The write: a set shorter than its fixed part is refused before the firmware hears
    // of it; a whole one reaches the local view.
    NDIS_QOS_PARAMETERS set{};
    set.Header.Type = NDIS_OBJECT_TYPE_QOS_PARAMETERS;
    set.Header.Revision = NDIS_QOS_PARAMETERS_REVISION_1;
    set.Header.Size = sizeof(set);
    set.Flags = NDIS_QOS_PARAMETERS_CLASSIFICATION_CHANGED | NDIS_QOS_PARAMETERS_CLASSIFICATION_CONFIGURED;
    set.ClassificationElementSize = sizeof(NDIS_QOS_CLASSIFICATION_ELEMENT);
    set.FirstClassificationElementOffset = sizeof(set);
    std::vector<uint8_t> in(sizeof(set));
    memcpy(in.data(), &set, sizeof(set));
    size_t from = sim(a).MailboxLog().size();
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_SET_DCB_QOS, std::vector<uint8_t>(in.begin(), in.begin() + 51), 0).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(dcbRequests(from).empty());
    // The set goes to the local view: it answers as the local view's own write does
    // (on this adapter, whose firmware runs no IEEE exchange, that it cannot), never as a
    // write to the remote or operational view is refused.
    Answer w = Ioctl(a, G7NIC_IOCTL_SET_DCB_QOS, in, 0);
    EXPECT_EQ(w.bytes, 0u);
    ULONG length = (ULONG)in.size();
    EXPECT_EQ(w.status, G7NIC_SetDCBQosParameters(nic(a), (PNDIS_QOS_PARAMETERS)in.data(), &length, 0));
    for (const g7::TraceRecord& r : g7::TraceRecords(machine()))
        EXPECT_EQ(r.text.find("Operational/Remote"), std::string::npos) << r.text;
}

}  // namespace
