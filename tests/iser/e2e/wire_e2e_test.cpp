// qviserx64's data path on the wire: after a login, a WRITE (the target reads it by RDMA
// Read from where the iSER header said) and a READ (the target writes it by RDMA Write),
// both through the iSCSI library, the data read back matching the target's unit, then
// the logout. The driver sends immediate data only up to an InitiatorRecvDataSegmentLength
// the target answered, which this target (declaring only its own receive length) never
// does: the whole WRITE goes by RDMA Read. The capture check
// (iser_e2e_capture_check.sh) reads this run's wire with tshark.
#include <cstring>

#include "iser_e2e_fixture.h"

namespace iser_e2e {
namespace {

class IserWireE2eTest : public IserE2eTest {};

TEST_F(IserWireE2eTest, WriteByRdmaReadThenReadByRdmaWrite)
{
    StartTarget();
    plogin* record = NewRecord();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);
    iscsi_session* session = connection->session;

    constexpr ULONG kLength = 16384;
    IoBuffer out = NewBuffer(kLength), in = NewBuffer(kLength);
    for (ULONG i = 0; i < kLength; i++) out.data[i] = static_cast<UCHAR>(i * 7 + i / 512);
    std::memset(in.data, 0, kLength);

    CommandDone wrote;
    QueueReadWrite(session, true, 64, kLength / 512, out, &wrote);
    ASSERT_EQ(Wait(wrote), 0) << "WRITE status";
    EXPECT_EQ(core().luns().Bytes(0, 64 * 512, kLength), std::vector<uint8_t>(out.data, out.data + kLength));

    CommandDone read;
    QueueReadWrite(session, false, 64, kLength / 512, in, &read);
    ASSERT_EQ(Wait(read), 0) << "READ status";
    EXPECT_EQ(std::memcmp(in.data, out.data, kLength), 0) << "the data read back";

    // What the target saw of the two commands' iSER headers: each advertised its whole
    // buffer, the WRITE for reading, the READ for writing.
    std::vector<isertgt::Received> commands;
    for (const isertgt::Received& r : core().ReceivedPdus())
        if (r.pdu.bhs.opcode() == isertgt::kScsiCommand) commands.push_back(r);
    ASSERT_EQ(commands.size(), 2u);
    const auto& w = commands[0].pdu;
    const auto& r = commands[1].pdu;
    EXPECT_TRUE(w.iser.flags & isertgt::IserHeader::kWriteValid);
    EXPECT_FALSE(w.iser.flags & isertgt::IserHeader::kReadValid);
    EXPECT_EQ(w.data.size(), 0u) << "no immediate data";
    EXPECT_TRUE(r.iser.flags & isertgt::IserHeader::kReadValid);
    EXPECT_FALSE(r.iser.flags & isertgt::IserHeader::kWriteValid);
    // For the capture check: the advertisements, as the target parsed them.
    printf("write stag 0x%08x offset 0x%016llx\n", w.iser.write_stag,
           static_cast<unsigned long long>(w.iser.write_base_offset));
    printf("read stag 0x%08x offset 0x%016llx\n", r.iser.read_stag,
           static_cast<unsigned long long>(r.iser.read_base_offset));

    ASSERT_TRUE(LogOut(connection));
}

// Without Send with Invalidate the target leaves the initiator to take a token back
// itself when the response arrives: an RDMA Read with the answered WRITE's token must
// then be refused by A's adapter (and, as iWARP does, end the connection).
TEST_F(IserWireE2eTest, AnAnsweredCommandsTokenIsRefusedAfterward)
{
    StartTarget();
    core().SetSendWithInvalidate(false);
    plogin* record = NewRecord();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(LogIn(record), LOGIN_STATUS_SUCCESS);
    iscsi_connection* connection = OnlyConnection();
    ASSERT_NE(connection, nullptr);

    constexpr ULONG kLength = 4096;
    IoBuffer out = NewBuffer(kLength);
    std::memset(out.data, 0x5A, kLength);
    CommandDone wrote;
    QueueReadWrite(connection->session, true, 8, kLength / 512, out, &wrote);
    ASSERT_EQ(Wait(wrote), 0) << "WRITE status";

    refusals_expected_ = true;  // the refused read is noted as the transport's refusal
    core().ProbeRetiredToken(1);
    ASSERT_TRUE(Until([&] { return !core().TokenProbes().empty(); }));
    const isertgt::TokenProbe probe = core().TokenProbes().front();
    EXPECT_NE(probe.stag, 0u) << "the WRITE's token was recorded";
    EXPECT_TRUE(probe.refused) << "the answered WRITE's token still reaches A's memory";
    for (const isertgt::Refusal& r : core().Refusals()) EXPECT_EQ(r.kind, "rdma") << r.detail;
}

}  // namespace
}  // namespace iser_e2e
