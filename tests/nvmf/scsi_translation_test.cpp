// SCSI requests through start I/O on a hand-filled ready target (no queues: a command
// the translation builds fails to go out, which tells it passed the checks): the CDB
// check, reads and writes by CDB length and range, the answered commands and their
// allocation lengths, and the data pages (INQUIRY, VPD, READ CAPACITY, MODE SENSE and
// SELECT, LOG SENSE page list).
#include <cstring>
#include <string>

#include "scsi_fixtures.h"

namespace nvmf_test {
namespace {

// Sends each CDB to LUN 0 with a 4096-byte buffer and expects either plain success or sense key 5
// with the row's ASC. Opcodes that are not served give 0x20, and a set NACA bit gives 0x24 even on
// opcodes that are otherwise served.
TEST_F(NvmfScsiTest, UnsupportedOperationsAndNacaAreRefusedWithTheirSense)
{
    struct Case {
        std::vector<uint8_t> cdb;
        UCHAR srb, asc;
    };
    // NACA is bit 2 (0x04) of the control byte, which is the last byte of the CDB. The four NACA
    // rows therefore set it at byte 5, 9, 11 and 15, one for each CDB length.
    const Case cases[] = {
        {{0x2F, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SRB_STATUS_INVALID_REQUEST, 0x20},  // VERIFY (10)
        {{0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, SRB_STATUS_INVALID_REQUEST, 0x20},  // UNMAP
        {std::vector<uint8_t>(16, 0), SRB_STATUS_SUCCESS, 0},                    // TEST UNIT READY, 16 bytes of CDB
        {{0x93, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, SRB_STATUS_INVALID_REQUEST, 0x20},  // WRITE SAME (16)
        {{0x04, 0, 0, 0, 0, 0}, SRB_STATUS_INVALID_REQUEST, 0x20},               // FORMAT UNIT
        {{0x5E, 0, 0, 0, 0, 0, 0, 0, 8, 0}, SRB_STATUS_INVALID_REQUEST, 0x20},   // no reservations (ONCS)
        {{0x00, 0, 0, 0, 0, 0x04}, SRB_STATUS_INVALID_REQUEST, 0x24},            // NACA
        {{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0x04}, SRB_STATUS_INVALID_REQUEST, 0x24},
        {{0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x04}, SRB_STATUS_INVALID_REQUEST, 0x24},
        {{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x04}, SRB_STATUS_INVALID_REQUEST, 0x24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int(c.cdb[0]));
        auto r = Scsi(c.cdb, 4096);
        if (c.srb == SRB_STATUS_SUCCESS) {
            EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
            continue;
        }
        ExpectSense(r, c.srb, 5, c.asc);
    }
}

// Each row isolates one decoding or range rule. Since nothing can be sent here, SRB_STATUS_ERROR
// without sense is the sign that a command got through the checks, while a refusal carries key 5
// and the row's ASC.
TEST_F(NvmfScsiTest, ReadsAndWritesDecodeEachCdbLengthAndCheckTheRange)
{
    // NSZE 0x100000 blocks of 512 bytes. A command that passes the checks is built and
    // fails only to go out (no queues here): SRB status error, no sense.
    constexpr UCHAR kSent = SRB_STATUS_ERROR;
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        size_t buffer;
        UCHAR srb;
        UCHAR asc;  // 0: no sense
    };
    // The last valid block is 0xFFFFF. The first READ(6) starts at 0xFFF00, so its 256 blocks end
    // exactly at the limit, as do 0xFFFF0 + 0x10 in WRITE(16); 0x11 blocks go one over. For
    // READ(16), 0xFFFFFFFFFFFFFFF0 + 0x20 would wrap to 0x10 in 64 bits and look valid. The
    // 0x10000 blocks of READ(12) from LBA 0 lie inside the namespace, so there the count itself is
    // refused, and before the too small buffer is noticed. Eight blocks need 4096 bytes, hence the
    // overrun with 2048.
    const Case cases[] = {
        {"READ(6) of 0 blocks reads 256", {0x08, 0x0F, 0xFF, 0x00, 0x00, 0}, 256 * 512, kSent, 0},
        {"READ(6) of 0 blocks, 255 blocks of buffer", {0x08, 0, 0, 0, 0, 0}, 255 * 512, SRB_STATUS_DATA_OVERRUN, 0x24},
        {"READ(10) of 0 blocks", {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, SRB_STATUS_SUCCESS, 0},
        {"READ(10) of the last block", {0x28, 0, 0, 0x0F, 0xFF, 0xFF, 0, 0, 1, 0}, 512, kSent, 0},
        {"READ(10) one past", {0x28, 0, 0, 0x10, 0x00, 0x00, 0, 0, 1, 0}, 512, SRB_STATUS_INVALID_REQUEST, 0x21},
        {"READ(10) ending one past", {0x28, 0, 0, 0x0F, 0xFF, 0xFF, 0, 0, 2, 0}, 1024, SRB_STATUS_INVALID_REQUEST, 0x21},
        {"WRITE(12) of 0 blocks", {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, SRB_STATUS_SUCCESS, 0},
        {"WRITE(16) to the end", {0x8A, 0, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0xF0, 0, 0, 0, 0x10, 0, 0}, 8192, kSent, 0},
        {"WRITE(16) one more", {0x8A, 0, 0, 0, 0, 0, 0, 0x0F, 0xFF, 0xF0, 0, 0, 0, 0x11, 0, 0}, 8704,
         SRB_STATUS_INVALID_REQUEST, 0x21},
        {"READ(16) LBA near 2^64 does not wrap", {0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0, 0, 0, 0x20, 0, 0},
         0x20 * 512, SRB_STATUS_INVALID_REQUEST, 0x21},
        {"READ(12) of 0x10000 blocks", {0xA8, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 512, SRB_STATUS_INVALID_REQUEST,
         0x21},
        {"READ(10) of 8 blocks into 2048 bytes", {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 2048, SRB_STATUS_DATA_OVERRUN, 0x24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The write opcodes of the four CDB lengths need the data-out flag; the rest go as
        // data-in, or with no direction when the buffer is empty.
        auto r = Scsi(c.cdb, c.buffer, 0, c.cdb[0] == 0x0A || c.cdb[0] == 0x2A || c.cdb[0] == 0xAA || c.cdb[0] == 0x8A);
        // The raw status is compared here, so an autosense-valid bit would also fail the row.
        if (c.asc == 0) {
            EXPECT_EQ(r.srb_status, c.srb);
            EXPECT_TRUE(r.sense.empty());
            continue;
        }
        ExpectSense(r, c.srb, 5, c.asc);
    }
}

// Tells two kinds of refusal apart: a namespace that is not usable on a ready target gives an
// invalid request with sense, whereas a target that is not ready or has failed gives
// SRB_STATUS_NO_DEVICE. The records are edited in place, since the target slot points at them.
TEST_F(NvmfScsiTest, RequestsForANamespaceNotServedOrATargetNotReadyAreRefused)
{
    records_[2].UsableState = 2;  // held
    ExpectSense(Scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 2), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    // START STOP UNIT moves no data, yet it is refused for the held namespace just as the read is.
    ExpectSense(Scsi({0x1B, 0, 0, 0, 0, 0}, 0, 2), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    records_[9].UsableState = 0;
    // INQUIRY is no exception: an unusable namespace does not answer it either.
    ExpectSense(Scsi({0x12, 0, 0, 0, 36, 0}, 36, 9), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    ext_->Targets[0].State = NVME_STATE_IDENTIFY_NAMESPACE;
    EXPECT_EQ(Scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512).srb_status, SRB_STATUS_NO_DEVICE);
    // Ready again, so that the next refusal can come from the Failed flag alone.
    ext_->Targets[0].State = NVME_TARGET_STATE_READY;
    ext_->Targets[0].Failed = 1;
    EXPECT_EQ(Scsi({0x00, 0, 0, 0, 0, 0}, 0).srb_status, SRB_STATUS_NO_DEVICE);
}

// Takes three neighbouring namespaces out, each for a different reason, and checks that the list
// closes the gap, that its stated length matches its entries, and that the reply is cut to the
// smaller of allocation length and buffer.
TEST_F(NvmfScsiTest, ReportLunsListsServedNamespacesAndStatesTheCountItLists)
{
    records_[5].UsableState = 0;
    records_[6].Identify[128] = 8;  // a format with metadata
    SetNamespace(7, 0, 9);          // no blocks
    // 37 remain, so the reply is 8 + 37 * 8 = 304 bytes and the header states 296 (0x128), which
    // needs both length bytes checked below.
    const ULONG listed = kNamespaces - 3;
    auto r = Scsi({0xA0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0, 0}, 512);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(r.data_transfer_length, 8 + listed * 8);
    EXPECT_EQ(r.data[2] << 8 | r.data[3], static_cast<int>(listed * 8));
    EXPECT_EQ(r.data[8 + 1], 0);
    // Entries are 8 bytes with the LUN in their second byte. The entry at position 5 names LUN 8,
    // and the last one, at position 36, names LUN 39.
    EXPECT_EQ(r.data[8 + 5 * 8 + 1], 8) << "indexes 5, 6, 7 are skipped";
    EXPECT_EQ(r.data[8 + (listed - 1) * 8 + 1], kNamespaces - 1);

    // Allocation lengths 0, 5 and past the buffer: never more than either.
    struct Alloc {
        ULONG allocation;
        size_t buffer;
        ULONG returned;
    };
    // An allocation of 5 cuts even the 8-byte header short; 4096 into a 64-byte buffer must stop
    // at 64.
    for (const Alloc& a : {Alloc{0, 64, 0}, Alloc{5, 64, 5}, Alloc{4096, 64, 64}, Alloc{16, 4096, 16}}) {
        // The allocation length is big-endian in CDB bytes 6 to 9.
        auto s = Scsi({0xA0, 0, 0, 0, 0, 0, static_cast<uint8_t>(a.allocation >> 24), static_cast<uint8_t>(a.allocation >> 16),
                       static_cast<uint8_t>(a.allocation >> 8), static_cast<uint8_t>(a.allocation), 0, 0},
                      a.buffer);
        EXPECT_EQ(s.data_transfer_length, a.returned) << a.allocation << " into " << a.buffer;
    }
    // SELECT REPORT 0x11 to a LUN other than 0, and 1: an empty list; 3: refused.
    auto e = Scsi({0xA0, 0, 0x11, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}, 512, 3);
    // An empty list is still a full 8-byte header, with a list length of 0.
    EXPECT_EQ(e.data_transfer_length, 8u);
    EXPECT_EQ(e.data[3], 0);
    EXPECT_EQ(Scsi({0xA0, 0, 0x01, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}, 512).data_transfer_length, 8u);
    ExpectSense(Scsi({0xA0, 0, 0x03, 0, 0, 0, 0, 0, 0x02, 0, 0, 0}, 512), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    // Storport addresses the units below the Namespaces setting only: none past it is
    // listed (indexes 0-4 and 8-15 here).
    ext_->Namespaces = 16;
    auto few = Scsi({0xA0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0, 0}, 512);
    // Sixteen addressable units less the three skipped leave 13, and the entry at position 12 is
    // LUN 15. The length 104 fits in the low byte.
    ASSERT_EQ(few.data_transfer_length, 8 + 13 * 8u);
    EXPECT_EQ(few.data[3], 13 * 8);
    EXPECT_EQ(few.data[8 + 12 * 8 + 1], 15);
}

// Covers commands the driver settles without the controller: the replies of REQUEST SENSE in both
// formats, and the field checks of START STOP UNIT and WRITE BUFFER.
TEST_F(NvmfScsiTest, TestUnitReadyRequestSenseStartStopAndWriteBufferRefusals)
{
    EXPECT_EQ(Scsi({0x00, 0, 0, 0, 0, 0}, 0).srb_status, SRB_STATUS_SUCCESS);
    // The reply is cut to 8 bytes, but byte 7 still announces the 10 additional bytes of the full
    // 18-byte sense.
    auto fixed = Scsi({0x03, 0, 0, 0, 252, 0}, 8);  // allocation past the buffer
    EXPECT_EQ(fixed.data_transfer_length, 8u);
    EXPECT_EQ(fixed.data[0], 0x70);
    EXPECT_EQ(fixed.data[7], 10);
    // The DESC bit in byte 1 asks for descriptor format, response code 0x72. The reply ends at its
    // own 16 bytes, although allocation and buffer would take 252.
    auto desc = Scsi({0x03, 1, 0, 0, 252, 0}, 252);
    EXPECT_EQ(desc.data_transfer_length, 16u);
    EXPECT_EQ(desc.data[0], 0x72);
    EXPECT_EQ(Scsi({0x03, 0, 0, 0, 0, 0}, 18).data_transfer_length, 0u);

    // START STOP UNIT: IMMED, a power condition without a power state, LU_CONTROL.
    ExpectSense(Scsi({0x1B, 1, 0, 0, 0, 0}, 0), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    // The high nibble of byte 4 is the power condition: 0x34 asks for condition 3 and is refused,
    // while 0x74 on the next line is condition 7, LU_CONTROL, and succeeds.
    ExpectSense(Scsi({0x1B, 0, 0, 2, 0x34, 0}, 0), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    EXPECT_EQ(Scsi({0x1B, 0, 0, 0, 0x74, 0}, 0).srb_status, SRB_STATUS_SUCCESS);

    // WRITE BUFFER: a parameter list of 0 or not whole dwords, a mode not served.
    ExpectSense(Scsi({0x3B, 5, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, true), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    ExpectSense(Scsi({0x3B, 5, 0, 0, 0, 0, 0, 0, 6, 0}, 6, 0, true), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    // The length of 8 is whole dwords, so the mode alone causes this refusal.
    ExpectSense(Scsi({0x3B, 2, 0, 0, 0, 0, 0, 0, 8, 0}, 8, 0, true), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
}

// Checks the standard INQUIRY fields against the controller data set up by the fixture, then the
// allocation limits, the refused page requests and the list of supported VPD pages.
TEST_F(NvmfScsiTest, StandardInquiryAndItsRevisionAndAllocationLength)
{
    // The buffer is larger than the reply, so 36 is the size of the reply and not that of the
    // buffer.
    auto r = Scsi({0x12, 0, 0, 0, 36, 0}, 96);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(r.data_transfer_length, 36u);
    // Byte 4 counts the bytes after itself: 36 - 5 = 31.
    const uint8_t head[8] = {0x00, 0x00, 0x06, 0x12, 31, 0, 0, 0x02};
    EXPECT_EQ(memcmp(r.data.data(), head, 8), 0);
    EXPECT_EQ(Text(r, 8, 8), "NVMe    ");
    EXPECT_EQ(Text(r, 16, 16), "G7 Fabric Disk  ");
    // The revision field holds 4 characters but the firmware revision has 8, so the last four are
    // used once trailing spaces are dropped: "1.2.3   " gives ".2.3", and the full "ABCDEFGH"
    // gives "EFGH".
    EXPECT_EQ(Text(r, 32, 4), ".2.3");
    // Changed in the slot between two requests: the next reply shows it, so the text is taken from
    // the controller data at each INQUIRY.
    memcpy(ext_->Targets[0].ControllerData + 64, "ABCDEFGH", 8);
    EXPECT_EQ(Text(Scsi({0x12, 0, 0, 0, 36, 0}, 36), 32, 4), "EFGH");
    auto five = Scsi({0x12, 0, 0, 0, 5, 0}, 36);
    EXPECT_EQ(five.data_transfer_length, 5u);
    EXPECT_EQ(Scsi({0x12, 0, 0, 0, 0, 0}, 36).data_transfer_length, 0u);
    EXPECT_EQ(g7::StorportUnitStateOf(adapter_, 0, 0, 0).queue_depth, 30u);
    // A page code without the EVPD bit is an invalid field; the next request sets EVPD but names a
    // page that is not in the supported list.
    ExpectSense(Scsi({0x12, 0, 0x80, 0, 36, 0}, 36), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    ExpectSense(Scsi({0x12, 1, 0xB0, 0, 36, 0}, 36), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    auto pages = Scsi({0x12, 1, 0x00, 0, 255, 0}, 255);
    // The fourth byte counts the pages that follow: 0x00, 0x80 and 0x83.
    const uint8_t list[7] = {0, 0, 0, 3, 0, 0x80, 0x83};
    ASSERT_EQ(pages.data_transfer_length, 7u);
    EXPECT_EQ(memcmp(pages.data.data(), list, 7), 0);
}

// Walks up the order of preference on one namespace: controller serial with NSID when it has no
// identifier, then EUI-64, then NGUID. Each is set on top of the earlier one, so every step also
// shows which source wins.
TEST_F(NvmfScsiTest, UnitSerialNumberByNguidEui64OrControllerSerial)
{
    NvmeNamespaceRecord& ns = records_[0];
    auto plain = Scsi({0x12, 1, 0x80, 0, 255, 0}, 255);
    ASSERT_EQ(plain.data_transfer_length, 34u);
    EXPECT_EQ(plain.data[1], 0x80);
    // 20 serial characters, an underscore, 8 hex digits of the NSID and the closing dot make 30.
    EXPECT_EQ(plain.data[3], 30);
    EXPECT_EQ(Text(plain, 4, 30), "SN0123456789ABCDEFGH_00000001.");
    const uint8_t eui[8] = {0x00, 0x47, 0x37, 0xFF, 0x01, 0x02, 0x03, 0xA4};
    memcpy(ns.Identify + 120, eui, 8);
    auto byEui = Scsi({0x12, 1, 0x80, 0, 255, 0}, 255);
    // 16 hex digits in groups of four take 3 underscores and a dot: 20 characters.
    EXPECT_EQ(byEui.data[3], 20);
    EXPECT_EQ(Text(byEui, 4, 20), "0047_37FF_0102_03A4.");
    // Fills the NGUID with 00, 11, 22 up to FF while the EUI-64 stays in place. Its 32 digits, 7
    // underscores and dot make 40 characters.
    for (int i = 0; i < 16; i++) ns.Identify[104 + i] = static_cast<UCHAR>(i * 0x11);
    auto byNguid = Scsi({0x12, 1, 0x80, 0, 255, 0}, 255);
    EXPECT_EQ(byNguid.data[3], 40);
    EXPECT_EQ(Text(byNguid, 4, 40), "0011_2233_4455_6677_8899_AABB_CCDD_EEFF.");
    EXPECT_EQ(Scsi({0x12, 1, 0x80, 0, 0, 0}, 255).data_transfer_length, 0u);
}

// The page depends on which identifiers the namespace has and on the controller version. Every
// combination is tried, and the designators are walked by their own lengths so that a wrong length
// shows up as a wrong type or a wrong end.
TEST_F(NvmfScsiTest, DeviceIdentificationPageByIdentifiersAndVersion)
{
    struct Case {
        bool eui, nguid;
        ULONG version;
        ULONG length;
        std::vector<uint8_t> types;  // designator types in order
    };
    // Types are 1 for T10 vendor ID, 2 for EUI-64, 3 for NAA and 8 for SCSI name string. With
    // neither identifier, version 0x10400 falls back to three designators built without them,
    // while 0x20000 returns an empty page. With an NGUID alone, 0x20000 leaves out the NAA
    // designator.
    const Case cases[] = {
        {true, true, 0x10400, 133, {3, 1, 8, 2}},  {true, false, 0x10400, 109, {3, 1, 8, 2}},
        {false, true, 0x10400, 133, {3, 1, 8, 2}}, {false, false, 0x10400, 145, {3, 1, 8}},
        {true, true, 0x20000, 140, {3, 1, 8, 2}},  {true, false, 0x20000, 100, {3, 1, 8, 2}},
        {false, true, 0x20000, 120, {1, 8, 2}},    {false, false, 0x20000, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.eui << c.nguid << " version " << std::hex << c.version);
        NvmeNamespaceRecord& ns = records_[0];
        // Clears the NGUID (bytes 104 to 119) and the EUI-64 (120 to 127) together, so nothing
        // carries over from the previous row.
        memset(ns.Identify + 104, 0, 24);
        // One nonzero byte is enough for an identifier to count as present.
        if (c.nguid) ns.Identify[104 + 15] = 0x5A;
        if (c.eui) ns.Identify[120] = 0xA5;
        ext_->ControllerVersion = c.version;
        // The allocation length spans CDB bytes 3 and 4, here 0x0100 = 256, enough for the longest
        // page of 145 + 4 bytes.
        auto r = Scsi({0x12, 1, 0x83, 0x01, 0x00, 0}, 256);
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(r.data[1], 0x83);
        EXPECT_EQ(r.data[2] << 8 | r.data[3], static_cast<int>(c.length));
        ASSERT_EQ(r.data_transfer_length, c.length + 4);
        size_t at = 4;
        for (uint8_t type : c.types) {
            // Checked before the header is read, so a bad designator length ends the test instead
            // of running past the data.
            ASSERT_LT(at + 3, r.data.size());
            EXPECT_EQ(r.data[at + 1] & 0x0F, type);
            at += 4 + r.data[at + 3];
        }
        // The walk has to stop exactly at the end of the page; with no designators it stays at 4,
        // right after the page header.
        EXPECT_EQ(at, c.length + 4);
    }
    // The NAA designator of the serial form: NAA 6, the OUI, VID, serial bytes, NSID.
    memset(records_[0].Identify + 104, 0, 24);
    ext_->ControllerVersion = 0x10400;
    auto r = Scsi({0x12, 1, 0x83, 0x01, 0x00, 0}, 256);
    // Read as hex digits: 6, then 004737 from controller bytes 73 to 75 in order, VID 1D1D, 13
    // digits of the serial (534E303132333, that is "SN0123" and half of "4"), and NSID 00000001.
    // That is 1 + 6 + 4 + 13 + 8 = 32 digits, or 16 bytes.
    const uint8_t naa[16] = {0x60, 0x04, 0x73, 0x71, 0xD1, 0xD5, 0x34, 0xE3, 0x03, 0x13, 0x23, 0x33, 0x00, 0x00, 0x00, 0x01};
    // Offset 8 skips the page header and the first designator's header, 4 bytes each. The second
    // designator therefore starts at 8 + 16 = 24, which the next two checks build on.
    EXPECT_EQ(memcmp(r.data.data() + 8, naa, 16), 0);
    EXPECT_EQ(Text(r, 24 + 4, 8), "NVMe    ");
    EXPECT_EQ(Text(r, 24 + 4 + 24, 25), "1D1D534E30313233300000001") << "VID, 13 digits of the serial, NSID";
    auto five = Scsi({0x12, 1, 0x83, 0, 5, 0}, 256);
    EXPECT_EQ(five.data_transfer_length, 5u);
}

// Reads the same namespace through both READ CAPACITY forms, so that values which do not fit the
// 10-byte form can be compared with the full ones in the 16-byte form.
TEST_F(NvmfScsiTest, ReadCapacityReportsLastBlockSizeAndProtection)
{
    struct Case {
        ULONG64 nsze;
        UCHAR lbads, dps;
        ULONG last10;
        UCHAR prot;
    };
    // 0x100000000 blocks end at 0xFFFFFFFF, which still fits; one block more ends at 0x100000000
    // and is reported as 0xFFFFFFFF too. Protection type 3 becomes (3 - 1) << 1 | 1 = 0x05, type 2
    // gives 0x03, type 1 gives 0x01, and no protection gives 0.
    const Case cases[] = {
        {0x100000, 9, 0, 0xFFFFF, 0x00},         {0x100000000ull, 12, 3, 0xFFFFFFFF, 0x05},
        {0x100000001ull, 12, 2, 0xFFFFFFFF, 0x03}, {0x1000, 16, 1, 0xFFF, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nsze);
        SetNamespace(0, c.nsze, c.lbads, c.dps);
        auto ten = Scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
        ASSERT_EQ(ten.data_transfer_length, 8u);
        // The cast matters: a top byte of 0xFF shifted by 24 makes the int negative, and last10 is
        // unsigned.
        EXPECT_EQ(static_cast<ULONG>(ten.data[0] << 24 | ten.data[1] << 16 | ten.data[2] << 8 | ten.data[3]), c.last10);
        EXPECT_EQ(ten.data[4] << 24 | ten.data[5] << 16 | ten.data[6] << 8 | ten.data[7], 1 << c.lbads);
        auto sixteen = Scsi({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
        ASSERT_EQ(sixteen.data_transfer_length, 32u);
        ULONG64 last = 0;
        for (int i = 0; i < 8; i++) last = last << 8 | sixteen.data[i];
        EXPECT_EQ(last, c.nsze - 1);
        EXPECT_EQ(sixteen.data[12], c.prot);
        EXPECT_EQ(sixteen.data[14], 0x40);
    }
    // A buffer shorter than the answer, an allocation of 12; blocks under 512 bytes.
    EXPECT_EQ(Scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 4).data_transfer_length, 4u);
    EXPECT_EQ(Scsi({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, 32).data_transfer_length, 12u);
    // An exponent of 8 means blocks of 256 bytes. Capacity is then refused with key 9 and ASC 0x44
    // instead of being reported.
    SetNamespace(0, 0x1000, 8);
    ExpectSense(Scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), SRB_STATUS_INVALID_REQUEST, 9, 0x44);
    // Service action 0x11 instead of 0x10. The namespace still has 256-byte blocks, yet the sense
    // is the one for an invalid field, so the service action is judged first.
    ExpectSense(Scsi({0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
}

// Checks the pages MODE SENSE answers without asking the controller, in the 6-byte and 10-byte
// forms, then which parameter lists MODE SELECT takes. The fixture sets no volatile write cache,
// so the caching page needs no command that would fail to go out.
TEST_F(NvmfScsiTest, ModeSenseAnsweredPagesAndModeSelect)
{
    struct Case {
        std::vector<uint8_t> cdb;
        ULONG length;
        std::vector<uint8_t> head;
    };
    // The mode data length leaves out its own field: 16 bytes give 0x0F in the 6-byte form, and 28
    // give 26 in the 10-byte form. The second row's descriptor holds 0x100000 blocks of 0x200
    // bytes. An allocation of 6 cuts the reply, but the length still says 0x0F. Page 0x3F adds up
    // as a 4-byte header plus pages of 20, 12, 12 and 40 bytes, 88 in all.
    const Case cases[] = {
        {{0x1A, 0x08, 0x0A, 0, 255, 0}, 16, {0x0F, 0, 0, 0, 0x0A, 0x0A, 0x02, 0x12}},  // control, DBD; D_SENSE clear
        {{0x1A, 0x00, 0x0A, 0, 255, 0}, 24, {0x17, 0, 0, 8, 0x00, 0x10, 0x00, 0x00, 0, 0, 0x02, 0x00, 0x0A}},
        // LLBAA announces the descriptor it writes: 8 bytes.
        {{0x5A, 0x10, 0x1C, 0, 0, 0, 0, 0, 255, 0}, 28, {0, 26, 0, 0, 0, 0, 0, 8}},
        {{0x5A, 0x08, 0x1A, 0, 0, 0, 0, 0, 255, 0}, 48, {0, 46, 0, 0, 0, 0, 0, 0, 0x1A, 0x26}},
        // Caching without a volatile write cache: WCE 0, answered at once.
        {{0x1A, 0x08, 0x08, 0, 255, 0}, 24, {23, 0, 0, 0, 0x08, 0x12, 0x00}},
        {{0x1A, 0x08, 0x0A, 0, 6, 0}, 6, {0x0F, 0, 0, 0, 0x0A, 0x0A}},
        // Every page without a volatile write cache: answered at once, no Get Features.
        {{0x1A, 0x08, 0x3F, 0, 255, 0}, 88, {87, 0, 0, 0, 0x08, 0x12, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "page 0x" << std::hex << int(c.cdb[2]));
        auto r = Scsi(c.cdb, 255);
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(r.data_transfer_length, c.length);
        EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + c.head.size()), c.head);
    }
    // The top two bits of byte 2 are the page control: 0xCA is control page 0x0A with PC 3.
    ExpectSense(Scsi({0x1A, 0x08, 0xCA, 0, 255, 0}, 255), SRB_STATUS_INVALID_REQUEST, 5, 0x20);  // PC 3
    ExpectSense(Scsi({0x1A, 0x08, 0x01, 0, 255, 0}, 255), SRB_STATUS_INVALID_REQUEST, 5, 0x20);

    // A 4-byte header and a 20-byte caching page, whose length byte 0x12 counts the 18 bytes after
    // it. Byte 6 sets WCE. Success shows that nothing was sent, because a built command would end
    // in error here.
    std::vector<uint8_t> caching(4 + 20, 0);
    caching[4] = 0x08;
    caching[5] = 0x12;
    caching[6] = 0x04;
    EXPECT_EQ(Scsi({0x15, 0x10, 0, 0, 24, 0}, 24, 0, true, caching).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Scsi({0x15, 0x10, 0, 0, 0, 0}, 0).srb_status, SRB_STATUS_SUCCESS);
    // The caching page has 12 bytes here where 20 are needed, so the list is refused even though
    // its length agrees with the CDB.
    std::vector<uint8_t> shortPage(4 + 12, 0);
    shortPage[4] = 0x08;
    ExpectSense(Scsi({0x15, 0x10, 0, 0, 16, 0}, 16, 0, true, shortPage), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
    // The CDB's length past the buffer: only the buffer is read.
    ExpectSense(Scsi({0x15, 0x10, 0, 0, 200, 0}, 16, 0, true, shortPage), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
}

// Byte 2 carries the page control in its top two bits and the page code below: 0x40 is PC 1 with
// page 0, the list of supported pages. The refusals change one field each: SP, PC and the page
// code.
TEST_F(NvmfScsiTest, LogSensePageListAndRefusals)
{
    auto r = Scsi({0x4D, 0, 0x40, 0, 0, 0, 0, 0, 255, 0}, 255);
    ASSERT_EQ(r.data_transfer_length, 7u);
    // Three pages follow the 4-byte header: 0x00, 0x0D and 0x2F.
    const uint8_t list[7] = {0, 0, 0, 3, 0, 0x0D, 0x2F};
    EXPECT_EQ(memcmp(r.data.data(), list, 7), 0);
    ExpectSense(Scsi({0x4D, 1, 0x40, 0, 0, 0, 0, 0, 255, 0}, 255), SRB_STATUS_INVALID_REQUEST, 5, 0x24);  // SP
    ExpectSense(Scsi({0x4D, 0, 0x00, 0, 0, 0, 0, 0, 255, 0}, 255), SRB_STATUS_INVALID_REQUEST, 5, 0x24);  // PC 0
    ExpectSense(Scsi({0x4D, 0, 0x43, 0, 0, 0, 0, 0, 255, 0}, 255), SRB_STATUS_INVALID_REQUEST, 5, 0x24);
}

// The hold and release control codes: a held namespace leaves REPORT LUNS and its reads
// and writes are refused; another target's logical unit of the same index is still
// served; a second hold while one is in force and a release with nothing held are refused.
TEST_F(NvmfScsiTest, NamespacesHeldAndReleasedByHand)
{
    // These records live on the test's stack while the second slot points at them, so the pointers
    // have to be cleared before the test returns; the fixture's TearDown clears those of target 0
    // alone.
    NvmeNamespaceRecord other[3] = {};
    NvmeTargetSlot* second = &ext_->Targets[1];
    for (ULONG i = 0; i < 3; i++) {
        const ULONG64 nsze = 0x1000;
        memcpy(other[i].Identify + NVME_IDNS_NSZE, &nsze, 8);
        other[i].Identify[130] = 9;
        other[i].Nsid = i + 1;
        other[i].UsableState = 1;
        second->Namespaces[i] = &other[i];
    }
    second->State = NVME_TARGET_STATE_READY;
    // Sends one hold or release as an SRB_IO_CONTROL and returns the SRB status with the driver's
    // return code. The 28-byte header carries its own size, the signature, the timeout, the
    // control code at 16 and the payload length at 24 (156 - 28 = 128). The NSID goes at byte 56
    // and the target at 148.
    auto control = [&](ULONG code, ULONG nsid, ULONG target) {
        std::vector<uint8_t> r(156, 0);
        auto put = [&](size_t at, uint32_t v) { memcpy(&r[at], &v, 4); };
        put(0, 28);
        memcpy(&r[4], "NvmeMini", 8);
        put(12, 60);
        put(16, code);
        put(24, static_cast<uint32_t>(r.size() - 28));
        put(56, nsid);
        put(148, target);
        g7::StorportRequest q;
        q.function = SRB_FUNCTION_IO_CONTROL;
        q.data = r;
        auto result = g7::StorportExecute(adapter_, q);
        EXPECT_TRUE(result);
        // A bus change starts a scan of the port's own: it ends before the next step.
        g7::StorportWaitForScans(adapter_);
        // Stays 0xFFFF when no full header comes back, so a missing reply is not taken for return
        // code 0.
        uint32_t rc = 0xFFFF;
        if (result && result->data.size() >= 24) memcpy(&rc, &result->data[20], 4);
        return std::make_pair(static_cast<UCHAR>(result ? result->srb_status : 0), rc);
    };
    // Counts the entries from the list length in the header. The allocation of 0x0408 = 1032 bytes
    // has room for 128 entries, well above the 40 in use.
    auto listed = [&] {
        auto r = Scsi({0xA0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x08, 0, 0}, 1032);
        return (r.data[2] << 8 | r.data[3]) / 8;
    };
    const std::vector<uint8_t> read = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    // Taken before the first hold, so the last check counts this test's bus changes alone.
    const uint64_t changes = g7::StorportCountersOf(adapter_).bus_changes;

    // NSID 3 is index 2, hence LUN 2 in the reads that follow.
    EXPECT_EQ(control(0xE000200C, 3, 0), std::make_pair(UCHAR{SRB_STATUS_SUCCESS}, 0u));
    EXPECT_EQ(Scsi(read, 512, 2).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(Scsi(read, 512, 1).srb_status, SRB_STATUS_ERROR) << "served (no queue to go out on here)";
    // Built by hand because the Scsi helper has no parameter for the target.
    g7::StorportRequest elsewhere;
    elsewhere.target_id = 1;
    elsewhere.lun = 2;
    elsewhere.cdb = read;
    elsewhere.srb_flags = SRB_FLAGS_DATA_IN;
    elsewhere.data.assign(512, 0);
    EXPECT_EQ(g7::StorportExecute(adapter_, elsewhere)->srb_status, SRB_STATUS_ERROR) << "another target's LUN 2";
    EXPECT_EQ(listed(), static_cast<int>(kNamespaces - 1));
    // One namespace is already held, so even a hold on all of them is refused with return code 8,
    // and the hold in force stays as it was.
    EXPECT_EQ(control(0xE000200C, 0xFFFFFFFF, 0), std::make_pair(UCHAR{SRB_STATUS_INVALID_REQUEST}, 8u));
    EXPECT_EQ(control(0xE0002008, 0, 0), std::make_pair(UCHAR{SRB_STATUS_SUCCESS}, 0u));
    EXPECT_EQ(listed(), static_cast<int>(kNamespaces));
    EXPECT_EQ(control(0xE0002008, 0, 0), std::make_pair(UCHAR{SRB_STATUS_INVALID_REQUEST}, 8u));

    EXPECT_EQ(control(0xE000200C, 0xFFFFFFFF, 0), std::make_pair(UCHAR{SRB_STATUS_SUCCESS}, 0u));
    EXPECT_EQ(listed(), 0);
    EXPECT_EQ(Scsi(read, 512, 7).srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(control(0xE0002008, 0, 0), std::make_pair(UCHAR{SRB_STATUS_SUCCESS}, 0u));
    EXPECT_EQ(listed(), static_cast<int>(kNamespaces));
    // Two holds and two releases succeeded, each with one bus change; the two refused calls must
    // add none.
    EXPECT_EQ(g7::StorportCountersOf(adapter_).bus_changes - changes, 4u);
    // The port's scans after the bus changes end before the namespaces go.
    g7::StorportWaitForScans(adapter_);
    // Done after the wait, since a scan still running could reach these records through the slot.
    for (auto& p : second->Namespaces) p = nullptr;
    second->State = 0;
}

}  // namespace
}  // namespace nvmf_test
