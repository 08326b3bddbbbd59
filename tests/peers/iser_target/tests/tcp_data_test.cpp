// The protocol core on a plain TCP connection (the loopback portal's): RDMAExtensions is
// refused, reads go out as Data-In PDUs of at most what the initiator declared, writes
// fetch what immediate data left by R2T and Data-Out, and Data-Out that fits no R2T is
// rejected.
#include "core_fixture.h"

namespace isertgt_test {
namespace {

// Brings every test to full feature phase over TCP before its body runs; a fatal failure in SetUp
// makes gtest skip the body. The helpers build the two PDUs of a solicited write, and the caller
// must carry the tag from the R2T into each Data-Out.
class TcpCoreTest : public CoreTest {
protected:
    void SetUp() override
    {
        Make({}, nullptr, true);
        Send(Login(0, 1, true, FirstKeys()));
        ASSERT_EQ(StatusOf(*Answer()), 0);
        // The initiator's 512 limits what the target may send in one Data-In. The 8192 checked
        // below is the target's own limit, declared for the other direction, and the two need not
        // agree.
        Send(Login(1, 3, true, {{"RDMAExtensions", "Yes"}, {"MaxRecvDataSegmentLength", "512"}, {"ImmediateData", "Yes"}}));
        auto a = Answer();
        ASSERT_TRUE(a);
        ASSERT_EQ(StatusOf(*a), 0);
        EXPECT_EQ(Key(*a, "RDMAExtensions"), "No") << "no RDMA under TCP";
        EXPECT_EQ(Key(*a, "MaxRecvDataSegmentLength"), "8192");
        EXPECT_EQ(Key(*a, "TargetRecvDataSegmentLength"), "<absent>");
    }
    // Writes from LBA 8, so the data lands at byte 8 * 512 = 4096 of the LUN. Only the low byte of
    // the transfer length is filled in, which limits blocks to 255.
    Pdu Write(uint32_t itt, uint32_t cmdsn, uint16_t blocks, std::vector<uint8_t> immediate)
    {
        Pdu p;
        p.bhs.set_opcode(kScsiCommand);
        p.bhs.b[1] = 0x80 | kCmdWrite;
        p.bhs.set_u32(off::kItt, itt);
        p.bhs.set_u32(off::kExpectedLength, blocks * 512u);
        p.bhs.set_u32(off::kCmdSn, cmdsn);
        p.bhs.b[32] = 0x2a;
        p.bhs.b[37] = 8;  // LBA 8
        p.bhs.b[40] = uint8_t(blocks);
        p.data = std::move(immediate);
        return p;
    }
    // The offset counts from the start of the whole write, not of the burst, so data following 512
    // immediate bytes begins at 512. The final bit closes the burst that the tag belongs to.
    Pdu DataOut(uint32_t itt, uint32_t ttt, uint32_t offset, std::vector<uint8_t> data, bool final_bit)
    {
        Pdu p;
        p.bhs.set_opcode(kDataOut);
        p.bhs.b[1] = final_bit ? 0x80 : 0;
        p.bhs.set_u32(off::kItt, itt);
        p.bhs.set_u32(off::kTtt, ttt);
        p.bhs.set_u32(40, offset);
        p.data = std::move(data);
        return p;
    }
};

TEST_F(TcpCoreTest, ReadsGoAsDataInAndWritesByR2t)
{
    std::vector<uint8_t> pattern(3072);
    for (size_t i = 0; i < pattern.size(); i++) pattern[i] = uint8_t(i * 3 + 1);
    core_->luns().Fill(0, 0, pattern);
    Pdu r;
    r.bhs.set_opcode(kScsiCommand);
    r.bhs.b[1] = 0x80 | kCmdRead;
    r.bhs.set_u32(off::kItt, 0x10);
    r.bhs.set_u32(off::kExpectedLength, 2048);
    r.bhs.set_u32(off::kCmdSn, 1);
    r.bhs.b[32] = 0x28;
    r.bhs.b[40] = 4;
    Send(r);
    auto a = Answers();
    // 2048 bytes at 512 per PDU make four Data-In. The status comes in a SCSI Response of its own
    // and not on the last Data-In.
    ASSERT_EQ(a.size(), 5u) << "four Data-In of 512 bytes, then the status";
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(a[i].bhs.opcode(), kDataIn);
        EXPECT_EQ(a[i].bhs.u32(36), i) << "DataSN";
        EXPECT_EQ(a[i].bhs.u32(40), i * 512) << "Buffer Offset";
        EXPECT_EQ(a[i].bhs.b[1] & 0x80, i == 3 ? 0x80 : 0);
        EXPECT_TRUE(std::equal(a[i].data.begin(), a[i].data.end(), pattern.begin() + i * 512));
    }
    EXPECT_EQ(a[4].bhs.opcode(), kScsiResponse);
    // ExpDataSN is the count of Data-In sent, one more than the last DataSN of 3.
    EXPECT_EQ(a[4].bhs.u32(36), 4u) << "ExpDataSN";
    EXPECT_EQ(io_.rdma_ops, 0);

    // Six blocks, one of them immediate: an R2T for the other five, sent in two Data-Out.
    std::vector<uint8_t> w(3072);
    for (size_t i = 0; i < w.size(); i++) w[i] = uint8_t(0xf0 ^ i);
    // Of 3072 bytes, 512 travel with the command, so the R2T must start at offset 512 and ask for
    // the remaining 2560.
    Send(Write(0x11, 2, 6, std::vector<uint8_t>(w.begin(), w.begin() + 512)), false);
    a = Answers();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0].bhs.opcode(), kR2t);
    EXPECT_EQ(a[0].bhs.u32(40), 512u);
    EXPECT_EQ(a[0].bhs.u32(44), 2560u);
    const uint32_t ttt = a[0].bhs.u32(off::kTtt);
    // The first Data-Out carries 1536 bytes and the second 1024, together the 2560 asked for.
    // Without the final bit the target must stay silent, and the response may come only after the
    // second.
    Send(DataOut(0x11, ttt, 512, std::vector<uint8_t>(w.begin() + 512, w.begin() + 2048), false));
    EXPECT_TRUE(Answers().empty());
    Send(DataOut(0x11, ttt, 2048, std::vector<uint8_t>(w.begin() + 2048, w.end()), true));
    a = Answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].bhs.opcode(), kScsiResponse);
    EXPECT_EQ(a[0].bhs.b[3], kStatusGood);
    EXPECT_EQ(core_->luns().Bytes(0, 8 * 512, 3072), w);

    // No immediate data at all: the first R2T asks for everything.
    Send(Write(0x12, 3, 1, {}));
    a = Answers();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0].bhs.opcode(), kR2t);
    EXPECT_EQ(a[0].bhs.u32(40), 0u);
    EXPECT_EQ(a[0].bhs.u32(44), 512u);
    Send(DataOut(0x12, a[0].bhs.u32(off::kTtt), 0, std::vector<uint8_t>(512, 0x7e), true));
    a = Answers();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].bhs.b[3], kStatusGood);
    EXPECT_EQ(core_->luns().Bytes(0, 8 * 512, 512), std::vector<uint8_t>(512, 0x7e));
    EXPECT_TRUE(core_->Refusals().empty());
}

TEST_F(TcpCoreTest, DataOutThatFitsNoR2tIsRejected)
{
    // Leaves one R2T open for the cases below: four blocks less the 512 immediate bytes give a
    // burst from 512 up to 2048, 1536 bytes long.
    Send(Write(0x20, 1, 4, std::vector<uint8_t>(512, 1)), false);
    auto a = Answer();
    ASSERT_TRUE(a);
    ASSERT_EQ(a->bhs.opcode(), kR2t);
    const uint32_t ttt = a->bhs.u32(off::kTtt);
    struct Case {
        const char* name;
        Pdu pdu;
        uint8_t reason;
    };
    // The cases share that one R2T. The data past the burst would end at 1536 + 1024 = 2560,
    // beyond 2048. The short one sets the final bit after 512 of 1536 bytes; it comes last, and
    // its different reason shows that the earlier rejects left the R2T open.
    const Case cases[] = {
        {"an unknown Target Transfer Tag", DataOut(0x20, ttt + 1, 512, std::vector<uint8_t>(512, 2), false),
         kRejectInvalidField},
        {"another task's ITT", DataOut(0x21, ttt, 512, std::vector<uint8_t>(512, 2), false), kRejectInvalidField},
        {"before the burst", DataOut(0x20, ttt, 0, std::vector<uint8_t>(512, 2), false), kRejectInvalidField},
        {"past the burst", DataOut(0x20, ttt, 1536, std::vector<uint8_t>(1024, 2), false), kRejectInvalidField},
        {"the burst ended short", DataOut(0x20, ttt, 512, std::vector<uint8_t>(512, 2), true), kRejectProtocolError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Send(c.pdu);
        a = Answer();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->bhs.opcode(), kReject);
        EXPECT_EQ(a->bhs.b[2], c.reason);
        // The core is not remade between cases, so refusals pile up and only the newest belongs to
        // this one.
        EXPECT_EQ(core_->Refusals().back().kind, "data-out");
    }
}

}  // namespace
}  // namespace isertgt_test
