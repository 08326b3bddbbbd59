// NVMe completion statuses as SCSI: every row of the three tables, the statuses without
// a row (they still complete, as failures), the sense buffer too short for fixed sense,
// and the translation errors.
#include <gtest/gtest.h>

#include <cstring>

#include "g7/machine.h"
#include "scsi_translation.h"

namespace nvmf_test {
namespace {

// One expected mapping: the completion's status code type and status code, then what
// NVMeMapStatusToScsi must leave in the SRB and its sense bytes. Where the SCSI status is 0x00 or
// 0x18 the last three values are fillers, because no sense is expected there.
struct StatusCase {
    UCHAR sct, sc;
    UCHAR srb, scsi, key, asc, ascq;
};

// SRB status as mapped (without the sense-valid bit), SCSI status, sense key, ASC, ASCQ.
const StatusCase kStatusCases[] = {
    {0, 0x00, 0x01, 0x00, 0, 0, 0},     {0, 0x01, 0x04, 0x02, 5, 0x20, 0},  {0, 0x02, 0x04, 0x02, 5, 0x24, 0},
    {0, 0x03, 0x04, 0x02, 5, 0x24, 0},  {0, 0x04, 0x04, 0x02, 3, 0, 0},     {0, 0x05, 0x02, 0x40, 0xB, 0, 0},
    {0, 0x06, 0x04, 0x02, 4, 0x44, 0},  {0, 0x07, 0x02, 0x40, 0xB, 0, 0},   {0, 0x08, 0x02, 0x40, 0xB, 0, 0},
    {0, 0x09, 0x02, 0x40, 0xB, 0, 0},   {0, 0x0A, 0x02, 0x40, 0xB, 0, 0},   {0, 0x0B, 0x04, 0x02, 5, 0x20, 9},
    {0, 0x80, 0x04, 0x02, 5, 0x21, 0},  {0, 0x81, 0x04, 0x02, 3, 0, 0},     {0, 0x82, 0x04, 0x02, 2, 0x04, 1},
    {0, 0x83, 0x04, 0x18, 0, 0, 0},  // reservation conflict: a failure, no sense
    {1, 0x00, 0x04, 0x02, 5, 0, 0},     {1, 0x01, 0x04, 0x02, 6, 0x44, 0},  {1, 0x02, 0x04, 0x02, 6, 0x44, 0},
    {1, 0x03, 0x04, 0x02, 5, 0, 0},     {1, 0x04, 0x04, 0x02, 6, 0x44, 0},  {1, 0x05, 0x04, 0x02, 6, 0x44, 0},
    {1, 0x06, 0x04, 0x02, 6, 0x44, 0},  {1, 0x07, 0x04, 0x02, 6, 0x44, 0},  {1, 0x08, 0x04, 0x02, 6, 0x44, 0},
    {1, 0x09, 0x04, 0x02, 6, 0x44, 0},  {1, 0x0A, 0x04, 0x02, 5, 0x31, 1},  {1, 0x80, 0x04, 0x02, 5, 0x24, 0},
    {1, 0x81, 0x04, 0x02, 6, 0x44, 0},  {1, 0x82, 0x04, 0x02, 7, 0x27, 0},
    {2, 0x80, 0x04, 0x02, 3, 0x03, 0},  {2, 0x81, 0x04, 0x02, 3, 0x11, 0},  {2, 0x82, 0x04, 0x02, 3, 0x10, 1},
    {2, 0x83, 0x04, 0x02, 3, 0x10, 2},  {2, 0x84, 0x04, 0x02, 3, 0x10, 3},  {2, 0x85, 0x04, 0x02, 0xE, 0x1D, 0},
    {2, 0x86, 0x04, 0x02, 7, 0x20, 2},  {2, 0x87, 0x04, 0x02, 3, 0x11, 0},  // unwritten block: medium error
    // No row: an internal error, completed.
    {0, 0x0C, 0x04, 0x02, 4, 0x44, 0},  {0, 0xFF, 0x04, 0x02, 4, 0x44, 0},  {1, 0x0B, 0x04, 0x02, 4, 0x44, 0},
    {1, 0x83, 0x04, 0x02, 4, 0x44, 0},  {2, 0x00, 0x04, 0x02, 4, 0x44, 0},  {2, 0x88, 0x04, 0x02, 4, 0x44, 0},
    {3, 0x00, 0x04, 0x02, 4, 0x44, 0},  {7, 0x01, 0x04, 0x02, 4, 0x44, 0},
};

// The sense routines clear memory through the kernel's runtime: a machine of their own.
class NvmfScsiStatus : public ::testing::Test {
protected:
    // Shutdown returns what the machine found wrong during the test; each entry becomes a test
    // failure, so a test whose own checks hold can still fail here.
    void TearDown() override
    {
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
    g7::Machine machine_;
    // Declared after machine_ because it is built from it, and therefore destroyed before it.
    g7::MachineScope scope_{machine_};
};

struct Request {
    SCSI_REQUEST_BLOCK srb{};
    NvmeCommandContext context{};
    UCHAR sense[32];

    // The SRB points at this object's own sense array and the context at its own SRB, so a copied
    // Request would still refer to the original's members. The 0xEE fill lets a test tell bytes
    // the driver wrote from bytes it left alone.
    Request(UCHAR senseLength, UCHAR function = SRB_FUNCTION_EXECUTE_SCSI)
    {
        memset(sense, 0xEE, sizeof(sense));
        srb.Function = function;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = senseLength;
        context.Srb = &srb;
    }
    // Packs the completion's status field: phase tag in bit 0, SC from bit 1, SCT from bit 9. SCT
    // 2 with SC 0x81 gives 0x400 | 0x102 | 1 = 0x503.
    void Status(UCHAR sct, UCHAR sc) { context.ResponseStatus = static_cast<USHORT>(sc << 1 | sct << 9 | 1); }
};

TEST_F(NvmfScsiStatus, EveryStatusCompletesWithItsRowOrAsAnInternalError)
{
    for (const StatusCase& c : kStatusCases) {
        SCOPED_TRACE(testing::Message() << "SCT " << int(c.sct) << " SC 0x" << std::hex << int(c.sc));
        Request r(32);
        r.Status(c.sct, c.sc);
        EXPECT_TRUE(NVMeMapStatusToScsi(&r.context));
        EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), c.srb);
        EXPECT_EQ(r.srb.ScsiStatus, c.scsi);
        // CHECK CONDITION (0x02) and TASK ABORTED (0x40) rows carry sense; success and reservation
        // conflict do not.
        const bool sense = c.scsi != 0x00 && c.scsi != 0x18;
        EXPECT_EQ((r.srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) != 0, sense);
        // Fixed sense is 18 bytes: 8 up to and including the additional length byte, plus the 10
        // which that byte (sense[7]) announces. Without sense the length must drop to 0.
        EXPECT_EQ(r.srb.SenseInfoBufferLength, sense ? 18 : 0);
        if (!sense) continue;
        EXPECT_EQ(r.sense[0], 0x70);
        EXPECT_EQ(r.sense[2], c.key);
        EXPECT_EQ(r.sense[7], 10);
        EXPECT_EQ(r.sense[12], c.asc);
        EXPECT_EQ(r.sense[13], c.ascq);
        // Byte 18 lies just past the sense data and started as 0xEE, so a zero here can come only
        // from clearing the buffer.
        EXPECT_EQ(r.sense[18], 0) << "the whole buffer is cleared first";
    }
}

TEST_F(NvmfScsiStatus, ASenseBufferUnderEighteenBytesGetsTheStatusWithoutSense)
{
    // One byte short of the 18 that fixed sense needs.
    Request r(17);
    r.Status(2, 0x81);
    EXPECT_TRUE(NVMeMapStatusToScsi(&r.context));
    // Compared without the SRB_STATUS mask, so a stray autosense-valid bit would fail here too.
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(r.srb.ScsiStatus, 0x02);
    EXPECT_EQ(r.srb.SenseInfoBufferLength, 0);
    EXPECT_EQ(r.sense[0], 0xEE);
}

TEST_F(NvmfScsiStatus, TranslationErrorsReplaceAnEarlierStatus)
{
    struct Case {
        ULONG kind;
        UCHAR key, asc;
    };
    const Case cases[] = {{1, 9, 0x44}, {2, 5, 0x24}, {3, 5, 0x26}, {4, 5, 0x24}, {5, 5, 0x24}};
    for (const Case& c : cases) {
        Request r(32);
        r.srb.SrbStatus = SRB_STATUS_SUCCESS;
        NVMeSetTranslationError(&r.srb, c.kind);
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_INVALID_REQUEST | SRB_STATUS_AUTOSENSE_VALID) << c.kind;
        EXPECT_EQ(r.srb.ScsiStatus, 0x02);
        EXPECT_EQ(r.sense[2], c.key);
        EXPECT_EQ(r.sense[12], c.asc);
    }
    // Kind 6 has no mapping: the SRB keeps the status it had.
    Request other(32);
    other.srb.SrbStatus = SRB_STATUS_SUCCESS;
    NVMeSetTranslationError(&other.srb, 6);
    EXPECT_EQ(other.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

TEST_F(NvmfScsiStatus, AnAbortRequestEndsWithItsLastAbortAndFailsWhenOneFailed)
{
    Request r(32, SRB_FUNCTION_ABORT_COMMAND);
    // Two aborts are outstanding on one context, so the first completion must return false and
    // leave the request open.
    r.context.AbortsIssued = 2;
    r.context.AbortsRequested = 2;
    r.Status(1, 0x03);  // Abort Command Limit Exceeded
    EXPECT_FALSE(NVMeMapStatusToScsi(&r.context));
    // The second abort succeeds and closes the request, yet the SRB still ends in error: the first
    // failure has to be remembered across calls on the same context.
    r.Status(0, 0);
    EXPECT_TRUE(NVMeMapStatusToScsi(&r.context));
    EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR);

    Request ok(32, SRB_FUNCTION_ABORT_COMMAND);
    ok.context.AbortsIssued = 1;
    ok.context.AbortsRequested = 1;
    ok.Status(0, 0);
    EXPECT_TRUE(NVMeMapStatusToScsi(&ok.context));
    EXPECT_EQ(ok.srb.SrbStatus, SRB_STATUS_SUCCESS);
}

}  // namespace
}  // namespace nvmf_test
