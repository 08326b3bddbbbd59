// A capture of the offloaded TCP read back by a dissector written by others (tshark):
// the adapter connects to the scripted iWARP peer, exchanges the MPA request and reply
// (revision 2, enhanced, with private data), moves into RDMA mode with a zero-length
// READ as its RTR, carries a SEND each way, a WRITE and a READ, and closes. tshark must
// find no malformed frame, no bad checksum and no expert error; it must decode the MPA
// frames as sent (revision, CRC flag, private data and the IRD/ORD words), every FPDU's
// CRC must hold, and the first RDMA Read request must be the zero-length RTR.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "tcp_offload_fixture.h"

namespace {

using g7test::Lines;
using g7test::RunCommand;
using g7test::TsharkInstalled;

using namespace tcptest;

void L2t(Side& s, ULONG index, const std::array<uint8_t, 6>& mac)
{
    std::vector<uint8_t> l2t(32, 0);
    Put32(&l2t[0], G7NIC_L2T_WRITE_REQ_WORD0);
    Put32(&l2t[4], 2);
    l2t[16] = G7NIC_CPL_L2T_WRITE_REQ;
    G7PutBe16(&l2t[22], static_cast<USHORT>(index));
    G7PutBe16(&l2t[24], 4095);
    std::memcpy(&l2t[26], mac.data(), 6);
    s.Control(l2t);
}

TEST(TcpMpaCapture, TsharkDecodesTheConnectionAsTcpMpaAndRdmap)
{
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    const std::string pcap = (std::filesystem::temp_directory_path() /
                              ("tcp_mpa_capture_" + std::to_string(getpid()) + ".pcap"))
                                 .string();
    {
        g7::Machine machine;
        g7::MachineScope scope(machine);
        {
            Side a(machine, Config(), true);
            mpapeer::MpaPeer::Config pc;
            mpapeer::MpaPeer peer(a.adapter(), 0, pc);
            std::shared_ptr<g7::PcapFile> file = g7::PcapFile::Create(pcap, g7::PcapFile::kNoBound, nullptr);
            ASSERT_TRUE(file);
            peer.CaptureTo(file);
            L2t(a, 7, pc.mac);
            Cq cq;
            Qp qp;
            ASSERT_EQ(a.CreateCq(cq, 1030), 0);
            ASSERT_EQ(a.CreateQp(qp, 1100, 1101, 1030), 0);
            Buffer mem = a.Alloc(2 * kPage);
            ASSERT_EQ(a.RegisterMemory(Stag(3, 0x11), kPd, 0xF, {mem.bus, mem.bus + kPage}, 0, 2 * kPage), 0);
            mpapeer::MpaSettings mpa;
            mpa.ird = 4;
            mpa.ord = 2;
            mpa.private_data = {'p', 'e', 'e', 'r'};
            peer.Listen(7000, mpa);
            peer.Register(0x9900, Bytes(4096, 0x5A));

            OpenOptions o;
            o.iq = a.iq();
            o.local_port = 41000;
            o.peer_port = 7000;
            std::memcpy(o.peer.data(), pc.ip.data(), 4);
            o.sack = false;
            o.window_scaling = false;
            a.Control(ActOpenReq(o));
            std::vector<Message> m = a.Messages();
            ASSERT_EQ(m.size(), 1u);
            const ULONG tid = G7CplTid(m[0].msg());
            a.Control(Flowc(tid, a.iq()));
            a.Control(TxData(tid, MpaFrame("MPA ID Req Frame", 0x50, 2, 0x8000 | 8, 0x4000 | 8, {'h', 'i'})));
            (void)a.Messages();
            a.Control(RxDataAck(tid, 28));
            ASSERT_EQ(a.Init(tid, qp, 1030, 1030, true, G7NIC_FW_RI_P2P_READ, 2, 4), 0);
            a.PostSend(qp, InlineSend(G7NIC_CQE_OP_SEND, "to the peer"));
            a.PostReceive(qp, {{Stag(3, 0x11), 64, 0}}, 1);
            peer.Send({'b', 'a', 'c', 'k'});
            a.PostSend(qp, ReadRequest(Stag(3, 0x11), 4096, 3000, 0x9900, 0, 0x41));
            a.PostSend(qp, WriteRequest(0x9900, 0, {{Stag(3, 0x11), 100, 300}}, 100));
            EXPECT_EQ(Side::Poll(cq).size(), 4u);
            a.Control(TidCpl(G7NIC_CPL_CLOSE_CON_REQ, tid));
            peer.Close();
            (void)a.Messages();
            a.Control(TidRelease(tid));
            EXPECT_TRUE(peer.refusals().empty());
            EXPECT_TRUE(a.Faults().empty());
            ASSERT_TRUE(file->Close());
        }
        for (const auto& f : machine.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }
    const std::string tshark = "tshark -r " + pcap +
                               " -o tcp.try_heuristic_first:TRUE -o tcp.check_checksum:TRUE"
                               " -o ip.check_checksum:TRUE --disable-protocol rpcordma";
    std::string out;
    // Nothing malformed, no expert error.
    ASSERT_TRUE(RunCommand(tshark + " -Y '_ws.malformed || _ws.expert.severity == \"Error\"' -T fields -e frame.number "
                                    "-e _ws.expert.message 2>/dev/null",
                           &out))
        << out;
    EXPECT_EQ(out, "") << "frames with errors";
    ASSERT_TRUE(RunCommand(tshark + " -T fields -e _ws.expert.message 2>/dev/null", &out)) << out;
    EXPECT_EQ(out.find("Bad CRC"), std::string::npos) << out;
    EXPECT_EQ(out.find("checksum"), std::string::npos) << out;
    // The MPA request and reply as sent.
    ASSERT_TRUE(RunCommand(tshark +
                               " -Y 'iwarp_mpa.key.req || iwarp_mpa.key.rep' -T fields -E separator=, -e iwarp_mpa.rev "
                               "-e iwarp_mpa.crc_flag -e iwarp_mpa.rej_flag -e iwarp_mpa.pdlength "
                               "-e iwarp_mpa.privatedata 2>/dev/null",
                           &out))
        << out;
    const std::vector<std::string> frames = Lines(out);
    ASSERT_EQ(frames.size(), 2u) << out;
    EXPECT_EQ(frames[0], "2,1,0,6,80084008" + std::string("6869")) << "the request: IRD/ORD words, then \"hi\"";
    EXPECT_EQ(frames[1], "2,1,0,8,80044002" + std::string("70656572")) << "the reply: the peer's words and \"peer\"";
    // Every FPDU decoded, the RTR first among the Read requests.
    ASSERT_TRUE(RunCommand(tshark + " -Y iwarp_rdma.opcode -T fields -e iwarp_rdma.opcode -e iwarp_rdma.rdmardsz 2>/dev/null",
                           &out))
        << out;
    const std::vector<std::string> rdmap = Lines(out);
    ASSERT_GE(rdmap.size(), 6u) << out;
    size_t reads = 0;
    for (const std::string& line : rdmap) {
        if (line.rfind("1\t", 0) != 0 && line.rfind("0x01\t", 0) != 0) continue;
        if (reads++ == 0) {
            EXPECT_EQ(line.substr(line.find('\t') + 1), "0") << "the RTR is a zero-length READ";
        }
    }
    EXPECT_EQ(reads, 2u) << out;
    std::filesystem::remove(pcap);
}

}  // namespace
