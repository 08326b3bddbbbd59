// The controller's connections on the wire read back by a dissector written by others
// (tshark): the NVMe/RDMA request and accept data in the MPA frames of each queue's
// connection, and the key of every Send with Invalidate equal to a key the host put in a
// keyed SGL asking for it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../test/controller_fixture.h"
#include "command_output.h"

namespace {

using namespace nvmfctl;
using nvmfctltest::HostQueue;

std::string HexOf(const std::vector<uint8_t>& bytes)
{
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof(b), "%02x", v);
        s += b;
    }
    return s;
}

class ControllerWireCapture : public nvmfctltest::ControllerOverNdkTest {
protected:
    ControllerWireCapture()
    {
        pcap_ = (std::filesystem::temp_directory_path() / ("nvmf_wire_" + std::to_string(getpid()) + ".pcap")).string();
        capture_ = g7::PcapFile::Create(pcap_, g7::PcapFile::kNoBound, nullptr);
    }
    ~ControllerWireCapture() override { std::filesystem::remove(pcap_); }
    std::string pcap_;
};

TEST_F(ControllerWireCapture, TsharkSeesTheRequestAndAcceptDataAndTheInvalidatedKeys)
{
    if (!g7test::TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    ASSERT_TRUE(capture_);
    HostQueue& admin = NewQueue();
    const uint16_t cntlid = BringUp(admin);
    std::set<std::string> keys;
    HostQueue& io = NewQueue();
    ASSERT_EQ(io.Connect("10.9.0.2", 4420, 1, 128, 127), STATUS_SUCCESS);
    ASSERT_EQ(FabricsConnect(io, 1, 127, cntlid, ctl_->profile().subnqn).status, kScSuccess);
    char text[16];
    snprintf(text, sizeof(text), "%u", io.key);  // tshark shows the STag in decimal
    keys.insert(text);
    auto r = Io(io, kOpRead, 5, 0, 8);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->invalidated);
    snprintf(text, sizeof(text), "%u", io.key);  // tshark shows the STag in decimal
    keys.insert(text);
    io.Settled(*r);
    ASSERT_TRUE(capture_->Close());

    const std::string tshark = "tshark -r " + pcap_ + " -o tcp.try_heuristic_first:TRUE --disable-protocol rpcordma ";
    std::string out;
    ASSERT_TRUE(g7test::RunCommand(tshark + "-Y '_ws.malformed || _ws.expert.severity == \"Error\"' 2>/dev/null", &out));
    EXPECT_EQ(out, "") << out;

    // Request and reply of the admin queue, then of I/O queue 1.
    std::vector<uint8_t> admin_request(kPrivateDataSize), io_request(kPrivateDataSize), admin_accept(kPrivateDataSize),
        io_accept(kPrivateDataSize);
    WriteRdmaRequest(admin_request.data(), RdmaRequest{0, 0, 32, 31});
    WriteRdmaRequest(io_request.data(), RdmaRequest{0, 1, 128, 127});
    WriteRdmaAccept(admin_accept.data(), 32);
    WriteRdmaAccept(io_accept.data(), 128);
    ASSERT_TRUE(g7test::RunCommand(tshark + "-Y iwarp_mpa.privatedata -T fields -e iwarp_mpa.privatedata 2>/dev/null",
                                   &out));
    std::vector<std::string> seen;
    for (const std::string& line : g7test::Lines(out)) {
        std::string hex;
        for (char ch : line)
            if (ch != ':') hex += ch;
        // Enhanced MPA puts its IRD/ORD words ahead of the consumer's data.
        seen.push_back(hex.size() > 64 ? hex.substr(hex.size() - 64) : hex);
    }
    const std::vector<std::string> expected = {HexOf(admin_request), HexOf(admin_accept), HexOf(io_request),
                                               HexOf(io_accept)};
    EXPECT_EQ(seen, expected) << out;

    ASSERT_TRUE(g7test::RunCommand(tshark + "-Y iwarp_rdma.inval_stag -T fields -e iwarp_rdma.inval_stag 2>/dev/null",
                                   &out));
    std::set<std::string> invalidated;
    for (const std::string& line : g7test::Lines(out)) invalidated.insert(line);
    for (const std::string& k : keys) EXPECT_EQ(invalidated.count(k), 1u) << k << " in " << out;
    EXPECT_EQ(g7test::Lines(out).size(), 3u) << "both Connects and the read; the properties carry no key";
}

}  // namespace
