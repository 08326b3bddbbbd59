// The provider's active open read back by a dissector written by others (tshark): the
// driver connects through the adapter's offloaded TCP to the scripted peer (revision 2,
// enhanced, private data both ways), the QP moves to RTS and sends its zero-length READ
// as RTR. tshark must find no malformed frame and no expert error, decode the MPA request
// as the driver built it (revision, CRC flag, the IRD/ORD words with the peer-to-peer and
// read-RTR bits, the private data) and see the RTR as a zero-length RDMA Read.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cm_active_fixture.h"
#include "command_output.h"

namespace {

using namespace iwarptest;
using g7test::Lines;
using g7test::RunCommand;
using g7test::TsharkInstalled;

class IwarpCmCapture : public IwarpCmActiveTest {};

TEST_F(IwarpCmCapture, TsharkDecodesTheDriversMpaRequestAndRtr)
{
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    const std::string pcap =
        (std::filesystem::temp_directory_path() / ("cm_capture_" + std::to_string(getpid()) + ".pcap")).string();
    capture_ = g7::PcapFile::Create(pcap, g7::PcapFile::kNoBound, nullptr);
    ASSERT_TRUE(capture_);
    mpapeer::MpaSettings mpa;
    mpa.ird = 4;
    mpa.ord = 2;
    mpa.private_data = {'p', 'e', 'e', 'r'};
    PlugPeer(mpa);
    InitCmId();
    ib_qp* qp = CreateQp();
    ASSERT_NE(qp, nullptr);
    ASSERT_EQ(Connect(qp, 8, 1, {'h', 'i'}), 0);
    ASSERT_EQ(WaitEvent().status, 0);
    machine().Drain();
    EXPECT_EQ(peer_->rtr_seen(), 1);
    ReleaseEndpoints();
    peer_.reset();
    ASSERT_TRUE(capture_->Close());

    const std::string tshark = "tshark -r " + pcap +
                               " -o tcp.try_heuristic_first:TRUE -o tcp.check_checksum:TRUE"
                               " -o ip.check_checksum:TRUE --disable-protocol rpcordma";
    std::string out;
    ASSERT_TRUE(RunCommand(tshark + " -Y '_ws.malformed || _ws.expert.severity == \"Error\"' -T fields -e frame.number "
                                    "-e _ws.expert.message 2>/dev/null",
                           &out))
        << out;
    EXPECT_EQ(out, "") << "frames with errors";
    ASSERT_TRUE(RunCommand(tshark +
                               " -Y 'iwarp_mpa.key.req' -T fields -E separator=, -e iwarp_mpa.rev "
                               "-e iwarp_mpa.crc_flag -e iwarp_mpa.marker_flag -e iwarp_mpa.rej_flag "
                               "-e iwarp_mpa.pdlength -e iwarp_mpa.privatedata 2>/dev/null",
                           &out))
        << out;
    const std::vector<std::string> req = Lines(out);
    ASSERT_EQ(req.size(), 1u) << out;
    // IRD 8 with the peer-to-peer bit, ORD 1 with the read-RTR bit, then "hi".
    EXPECT_EQ(req[0], "2,1,0,0,6,800840016869");
    ASSERT_TRUE(RunCommand(tshark + " -Y iwarp_rdma.opcode -T fields -e iwarp_rdma.opcode -e iwarp_rdma.rdmardsz 2>/dev/null",
                           &out))
        << out;
    const std::vector<std::string> rdmap = Lines(out);
    ASSERT_FALSE(rdmap.empty()) << out;
    EXPECT_TRUE(rdmap[0] == "1\t0" || rdmap[0] == "0x01\t0") << "the RTR is a zero-length READ: " << rdmap[0];
    std::filesystem::remove(pcap);
}

}  // namespace
