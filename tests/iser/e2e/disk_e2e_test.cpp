// A disk over iSER: qviserx64 on A logged in to the test target's RAM unit on B, used
// through Storport as the disk class would: the scan's INQUIRY, READ CAPACITY, a write
// read back, and a LUN reset in between.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "driver/logical_units.h"
#include "iser_e2e_fixture.h"

namespace iser_e2e {
namespace {

class IserDiskE2eTest : public IserE2eTest {
protected:
    // Logs in through the recovery completion, which binds the session to its target id
    // and reports the bus change Storport scans for; waits for that scan.
    void LogInDisk()
    {
        StartTarget();
        const std::string why = LogInForScan(&target_id_);
        ASSERT_TRUE(why.empty()) << why;
    }

    std::optional<g7::StorportResult> Run(const g7::StorportRequest& request, g7::Ticks limit = g7::Seconds(30))
    {
        g7::StorportTicket ticket;
        {
            g7::MachineScope scope(A());
            ticket = g7::StorportSubmit(adapter_, request);
        }
        if (!Until(
                [&] {
                    g7::MachineScope scope(A());
                    return g7::StorportEnded(adapter_, ticket);
                },
                limit))
            return std::nullopt;
        g7::MachineScope scope(A());
        return g7::StorportWait(adapter_, ticket, g7::Seconds(1));
    }

    g7::StorportRequest Scsi(std::vector<uint8_t> cdb, ULONG flags, std::vector<uint8_t> data)
    {
        g7::StorportRequest r;
        r.target_id = target_id_;
        r.cdb = std::move(cdb);
        r.srb_flags = flags;
        r.data = std::move(data);
        r.timeout_seconds = 30;
        return r;
    }

    UCHAR target_id_ = 0;
};

TEST_F(IserDiskE2eTest, ADiskAnswersInquiryAndCapacityAndReadsBackWhatWasWritten)
{
    LogInDisk();
    {
        g7::MachineScope scope(A());
        const auto devices = g7::StorportDevices(adapter_);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].target_id, target_id_);
        EXPECT_EQ(devices[0].lun, 0);
        ASSERT_GE(devices[0].inquiry.size(), 36u);
        EXPECT_EQ(devices[0].inquiry[0] & 0x1F, 0) << "a disk";
        EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, target_id_, 0).queue_depth, 254u);
    }

    const auto capacity = Run(Scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SRB_FLAGS_DATA_IN, std::vector<uint8_t>(8)));
    ASSERT_TRUE(capacity.has_value());
    ASSERT_EQ(capacity->srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(capacity->data.size(), 8u);
    const auto& c = capacity->data;
    EXPECT_EQ(ULONG(c[0]) << 24 | ULONG(c[1]) << 16 | ULONG(c[2]) << 8 | c[3], 2047u) << "last block";
    EXPECT_EQ(ULONG(c[4]) << 24 | ULONG(c[5]) << 16 | ULONG(c[6]) << 8 | c[7], 512u) << "block length";

    // 32 KiB at block 16, read back before and after a LUN reset.
    std::vector<uint8_t> pattern(32768);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i * 31 + 7);
    const auto written = Run(Scsi({SCSIOP_WRITE, 0, 0, 0, 0, 16, 0, 0, 64, 0}, SRB_FLAGS_DATA_OUT, pattern));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->srb_status, SRB_STATUS_SUCCESS);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "read back" : "after a LUN reset");
        const auto read =
            Run(Scsi({SCSIOP_READ, 0, 0, 0, 0, 16, 0, 0, 64, 0}, SRB_FLAGS_DATA_IN, std::vector<uint8_t>(32768)));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(read->data, pattern);
        if (round == 0) {
            g7::StorportRequest reset;
            reset.function = SRB_FUNCTION_RESET_LOGICAL_UNIT;
            reset.target_id = target_id_;
            const auto answered = Run(reset);
            ASSERT_TRUE(answered.has_value());
            EXPECT_EQ(answered->srb_status, SRB_STATUS_SUCCESS);
            g7::MachineScope scope(A());
            EXPECT_FALSE(g7::StorportUnitStateOf(adapter_, 0, target_id_, 0).paused) << "resumed";
        }
    }
    EXPECT_EQ(Sessions(), 1u);
    ASSERT_TRUE(LogOut(OnlyConnection()));
}

// Writes `bytes` as hex to <dir>/<name> when ISER_E2E_SG3_DIR names a folder: the
// external check decodes them with sg3_utils (tests/tools/iser/iser_e2e_sg3_check.sh).
void KeepForDecoding(const char* name, const std::vector<uint8_t>& bytes)
{
    const char* dir = std::getenv("ISER_E2E_SG3_DIR");
    if (dir == nullptr) return;
    std::ofstream out(std::string(dir) + "/" + name);
    char two[4];
    for (uint8_t byte : bytes) {
        snprintf(two, sizeof(two), "%02x ", byte);
        out << two;
    }
    out << "\n";
}

// What Storport gets from the target through the driver: the scan's INQUIRY data (which
// set the unit's depth to 254), and for a READ past the last block CHECK CONDITION with
// the sense as the target sent it (fixed format, ILLEGAL REQUEST, LBA out of range).
TEST_F(IserDiskE2eTest, TheScansInquiryAndTheSenseOfAReadPastTheEndReachStorportAsTheTargetSentThem)
{
    LogInDisk();
    {
        g7::MachineScope scope(A());
        const auto devices = g7::StorportDevices(adapter_);
        ASSERT_EQ(devices.size(), 1u);
        ASSERT_GE(devices[0].inquiry.size(), 36u);
        EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, target_id_, 0).queue_depth, 254u);
        KeepForDecoding("inquiry.hex", devices[0].inquiry);
    }
    const auto past = Run(Scsi({SCSIOP_READ, 0, 0, 0, 0x08, 0x00, 0, 0, 1, 0}, SRB_FLAGS_DATA_IN,
                               std::vector<uint8_t>(512)));
    ASSERT_TRUE(past.has_value());
    EXPECT_EQ(past->srb_status, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(past->scsi_status, 0x02);
    const std::vector<uint8_t> sent = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x21, 0, 0, 0, 0, 0};
    ASSERT_GE(past->sense.size(), sent.size());
    EXPECT_EQ(std::vector<uint8_t>(past->sense.begin(), past->sense.begin() + sent.size()), sent);
    KeepForDecoding("sense.hex", past->sense);
    ASSERT_TRUE(LogOut(OnlyConnection()));
}

// 128 KiB is the largest transfer the adapter announces; a buffer of that size that does
// not start on a page spans 33 pages, and its registration once ended the connection.
TEST_F(IserDiskE2eTest, TheLargestTransferIsWrittenAndReadBackOnTheSameConnection)
{
    LogInDisk();
    const iscsi_connection* before = OnlyConnection();
    std::vector<uint8_t> pattern(0x20000);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = static_cast<uint8_t>(i * 13 + (i >> 12));
    const auto written = Run(Scsi({SCSIOP_WRITE, 0, 0, 0, 0, 64, 0, 0x01, 0x00, 0}, SRB_FLAGS_DATA_OUT, pattern));
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->srb_status, SRB_STATUS_SUCCESS);
    const auto read =
        Run(Scsi({SCSIOP_READ, 0, 0, 0, 0, 64, 0, 0x01, 0x00, 0}, SRB_FLAGS_DATA_IN, std::vector<uint8_t>(0x20000)));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_TRUE(read->data == pattern) << "the data read back";
    EXPECT_EQ(OnlyConnection(), before) << "the connection kept";
    EXPECT_EQ(target_->AcceptedConnections(), 1) << "no new connection";
    ASSERT_TRUE(LogOut(OnlyConnection()));
}

// A READ whose response the target never sends is aborted (ABORT TASK): the SRB completes
// once, and its token, which the driver freed without a response, is refused afterwards.
TEST_F(IserDiskE2eTest, AnAbortedReadsTokenIsRefusedAfterward)
{
    LogInDisk();
    core().HoldNextResponse({isertgt::kScsiCommand, 0, true, false});
    g7::StorportTicket read;
    {
        g7::MachineScope scope(A());
        read = g7::StorportSubmit(adapter_, Scsi({SCSIOP_READ, 0, 0, 0, 0, 16, 0, 0, 8, 0}, SRB_FLAGS_DATA_IN,
                                                 std::vector<uint8_t>(4096)));
    }
    // The target ran it (the data went) and dropped its response.
    ASSERT_TRUE(Until([&] {
        for (const isertgt::Received& r : core().ReceivedPdus())
            if (r.pdu.bhs.opcode() == isertgt::kScsiCommand && r.pdu.bhs.b[32] == SCSIOP_READ) return true;
        return false;
    }));
    g7::StorportRequest abort;
    abort.function = SRB_FUNCTION_ABORT_COMMAND;
    abort.target_id = target_id_;
    abort.abort_ticket = read;
    const auto aborted = Run(abort);
    ASSERT_TRUE(aborted.has_value());
    EXPECT_EQ(aborted->srb_status, SRB_STATUS_SUCCESS);
    ASSERT_TRUE(Until([&] {
        g7::MachineScope scope(A());
        return g7::StorportEnded(adapter_, read);
    }));

    refusals_expected_ = true;  // the refused read is noted as the transport's refusal
    core().ProbeRetiredToken(1);
    ASSERT_TRUE(Until([&] { return !core().TokenProbes().empty(); }));
    const isertgt::TokenProbe probe = core().TokenProbes().front();
    EXPECT_NE(probe.stag, 0u) << "the aborted READ's token was recorded";
    EXPECT_TRUE(probe.refused) << "the aborted READ's token still reaches A's memory";
}

}  // namespace
}  // namespace iser_e2e
