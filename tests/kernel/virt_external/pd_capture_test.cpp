// PacketDirect transmit frames built by a packet library written by others (scapy):
// IPv4 with options, TCP with options, UDP, IPv6, checksums the adapter must fill, large
// sends, VLAN tags. They are posted on a PD transmit queue of a running adapter, and
// the frames the adapter puts on the wire are read back by a dissector written by
// others (tshark): no bad checksum, malformed frame or error; each large send cut into
// segments of its MSS whose sequence numbers follow each other; the VLAN tag as posted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"
#include "g7/pcap.h"
#include "pd_fixture.h"

namespace {

using g7test::Lines;
using g7test::RunCommand;
using g7test::Split;
using g7test::TsharkInstalled;

// The distribution's python3 carries the distribution's scapy.
std::string Python()
{
    return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}
// Running the import itself covers both a missing interpreter and a missing scapy: either way the
// shell's exit status is not zero.
bool ScapyInstalled() { return system((Python() + " -c 'import scapy.all' >/dev/null 2>&1").c_str()) == 0; }

// Corpus() reads the printed columns back by position, so the print and the extraction there must
// change together. Each case needs its own source port, because the test finds a case's frames on
// the wire by that port alone. l4_offset counts from the start of the Ethernet header: 14 + 20 =
// 34 for IPv4 without options, 14 + 40 = 54 for IPv6.
constexpr const char* kGenerator = R"PY(# Frames for the PacketDirect capture check, built by scapy: one line per case,
#   name port ip l4 l4_offset mss csum vlan_word payload seq hex
# with the checksums the adapter is asked to fill left zero.
import sys
from scapy.all import Ether, IP, IPv6, TCP, UDP, Raw, IPOption_RR

MAC_DST, MAC_SRC = "02:00:00:00:00:77", "02:00:00:00:00:01"
TCP_OPTS = [("MSS", 1460), ("NOP", None), ("WScale", 7), ("SAckOK", b""), ("Timestamp", (1, 0))]
IP_OPTS = [IPOption_RR(routers=["192.0.2.1"])]
CSUM_IP, CSUM_TCP, CSUM_UDP = 1, 2, 4

def case(name, port, ipver, l4, payload, csum=0, mss=0, vlan=(0, 0), ip_opts=False, tcp_opts=False):
    data = bytes((i * 7 + port) & 0xFF for i in range(payload))
    if ipver == 4:
        ip = IP(src="10.0.0.1", dst="10.0.0.2", id=port, options=IP_OPTS if ip_opts else [])
        if csum & CSUM_IP:
            ip.chksum = 0
    else:
        ip = IPv6(src="fd00::1", dst="fd00::2")
    if l4 == "tcp":
        seg = TCP(sport=port, dport=80, seq=0x10000 * port, flags="PA", options=TCP_OPTS if tcp_opts else [])
        if csum & CSUM_TCP:
            seg.chksum = 0
    else:
        seg = UDP(sport=port, dport=9)
        if csum & CSUM_UDP:
            seg.chksum = 0
    frame = Ether(dst=MAC_DST, src=MAC_SRC) / ip / seg / Raw(data)
    raw = bytes(frame)
    l4_offset = 14 + (len(bytes(ip)) - len(bytes(ip.payload)))
    vlan_word = (vlan[0] << 4) | vlan[1]
    seq = seg.seq if l4 == "tcp" else 0
    print(name, port, ipver, l4, l4_offset, mss, csum, vlan_word, payload, seq, raw.hex())

case("v4_tcp_options", 5001, 4, "tcp", 100, CSUM_IP | CSUM_TCP, ip_opts=True, tcp_opts=True)
case("v4_udp", 5002, 4, "udp", 200, CSUM_IP | CSUM_UDP)
case("v6_tcp_options", 5003, 6, "tcp", 300, CSUM_TCP, tcp_opts=True)
case("v6_udp", 5004, 6, "udp", 64, CSUM_UDP)
case("v4_ip_only", 5005, 4, "tcp", 40, CSUM_IP, ip_opts=True)
case("v4_vlan", 5006, 4, "tcp", 50, CSUM_IP | CSUM_TCP, vlan=(100, 5))
for i in range(3):
    case("plain_%d" % i, 5007 + i, 4, "tcp", 20 + i)
case("lso_v4_options", 5010, 4, "tcp", 4000, mss=1000, ip_opts=True, tcp_opts=True)
case("lso_v6_options", 5011, 6, "tcp", 3500, mss=1200, tcp_opts=True)
case("lso_v4_vlan", 5012, 4, "tcp", 2500, mss=1448, vlan=(7, 2))
case("v6_vlan_udp", 5013, 6, "udp", 120, CSUM_UDP, vlan=(4000, 1))
)PY";

// One frame of the corpus as the generator describes it.
struct Case {
    std::string name;
    unsigned port = 0;
    int ip = 4;
    std::string l4;
    ULONG l4_offset = 0;
    // Zero means no large send; the test then expects exactly one frame for the case.
    ULONG mss = 0;
    ULONG csum = 0;
    // The VLAN id sits above the low four bits and the priority in the low three: id 100 with
    // priority 5 gives 100 * 16 + 5 = 1605. Zero stands for no tag.
    USHORT vlan_word = 0;
    size_t payload = 0;
    unsigned long long seq = 0;
    std::vector<uint8_t> frame;
};

// Takes two digits at a time; a last digit without a partner is dropped.
std::vector<uint8_t> Unhex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// An empty column gives -1, so a field tshark did not find in a frame stays distinct from a field
// whose value is 0.
long Number(const std::string& text) { return text.empty() ? -1 : strtol(text.c_str(), nullptr, 0); }

class PdCaptureTest : public pdtest::PdTest {
protected:
    void SetUp() override
    {
        PdTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/g7-pd-capture-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // The base class goes first, so that a failure recorded while it tears down also keeps the
        // capture.
        PdTest::TearDown();
        std::error_code ignored;
        if (!HasFailure()) std::filesystem::remove_all(dir_, ignored);
        else fprintf(stderr, "capture kept in %s\n", dir_.c_str());
    }
    std::vector<Case> Corpus()
    {
        const std::string script = dir_ + "/frames.py";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before python opens it.
        std::ofstream(script) << kGenerator;
        std::string out;
        // ASSERT cannot be used in a function that returns a value. After a failure here the
        // parsing goes on, and the caller's check of the corpus size stops the test.
        EXPECT_TRUE(RunCommand(Python() + " " + script, &out)) << out;
        std::vector<Case> corpus;
        for (const std::string& line : Lines(out)) {
            std::istringstream in(line);
            Case c;
            std::string hex;
            in >> c.name >> c.port >> c.ip >> c.l4 >> c.l4_offset >> c.mss >> c.csum >> c.vlan_word >> c.payload >> c.seq >>
                hex;
            c.frame = Unhex(hex);
            corpus.push_back(c);
        }
        return corpus;
    }
    std::string dir_;
};

TEST_F(PdCaptureTest, TsharkFindsPostedFramesSoundSegmentedAndTaggedAsPosted)
{
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    if (!ScapyInstalled()) GTEST_SKIP() << "python3-scapy is not installed";
    const std::vector<Case> corpus = Corpus();
    // The generator prints 13 cases. Stopping on a short corpus also protects chain[0] below,
    // which needs at least one buffer.
    ASSERT_GE(corpus.size(), 10u);
    ASSERT_NO_FATAL_FAILURE(StartAdapter());
    G7PD_QUEUE_CTX* q = AllocTx(OpenRss());
    ASSERT_NE(q, nullptr);
    (void)adapter().TakeTransmittedFrames(0);

    std::vector<PD_BUFFER*> chain;
    for (const Case& c : corpus) {
        PD_BUFFER& b = Buffers(1, (ULONG)c.frame.size(), c.frame)[0];
        b.TxOffloadInfo = (c.ip == 4 ? PD_BUFFER_TX_IPV4 : PD_BUFFER_TX_IPV6) | c.l4_offset << PD_BUFFER_TX_TCP_OFFSET_SHIFT |
                          c.mss << PD_BUFFER_TX_MSS_SHIFT;
        b.TxChecksumRequests = c.csum;
        b.Ieee8021qInfo = c.vlan_word;
        chain.push_back(&b);
    }
    // Links the buffers into one list in corpus order, so a single post hands over all the cases.
    for (size_t i = 0; i + 1 < chain.size(); i++) chain[i]->NextPDBuffer = chain[i + 1];
    PD_BUFFER* post = chain[0];
    PD_BUFFER* drained = nullptr;
    // The call takes both list positions by address: post moves along the frames still to be sent,
    // and tail starts at the head of the empty drained list.
    PD_BUFFER** tail = &drained;
    ULONG back = 0;
    // One call both posts and drains, so frames posted in one round may come back in a later one.
    // The limit of 8 rounds turns a stuck queue into a failed check instead of a hang.
    for (int round = 0; round < 8 && back < chain.size(); round++) {
        back += G7PD_PDPostAndDrainTx(&q->NdisQueue, &post, &tail, 64);
        machine().Drain();
    }
    // A null post says the queue accepted every frame; the count after it says every buffer was
    // also handed back.
    ASSERT_EQ(post, nullptr);
    ASSERT_EQ(back, chain.size());

    const auto wire = adapter().TakeTransmittedFrames(0);
    const std::string pcap = dir_ + "/pd.pcap";
    std::string why;
    auto file = g7::PcapFile::Create(pcap, g7::PcapFile::kNoBound, &why);
    ASSERT_NE(file, nullptr) << why;
    for (size_t i = 0; i < wire.size(); i++) ASSERT_TRUE(file->Write(1000 * (i + 1), wire[i].data(), wire[i].size()));
    // The file has to be closed before tshark, a separate process, reads it.
    ASSERT_TRUE(file->Close(&why)) << why;

    // tshark does not verify these checksums by default, and it shows TCP sequence numbers
    // relative to the stream's first; the comparison with the posted numbers needs the absolute
    // ones.
    const std::string tshark = "tshark -r " + pcap + " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE " +
                               "-o udp.check_checksum:TRUE -o tcp.relative_sequence_numbers:FALSE 2>/dev/null";
    std::string out;
    // Status 1 is "good", so an unverified checksum is reported as well as a bad one. A field the
    // frame lacks does not match, so a UDP frame is not reported for having no TCP checksum.
    ASSERT_TRUE(RunCommand(tshark + " -Y \"ip.checksum.status!=1 || tcp.checksum.status!=1 || "
                                    "udp.checksum.status!=1 || _ws.malformed || _ws.expert.severity==error\"",
                           &out));
    EXPECT_EQ(out, "") << "tshark found faults in " << pcap;

    // The order of the -e options fixes the meaning of f[0] to f[7] below.
    ASSERT_TRUE(RunCommand(tshark + " -T fields -E occurrence=l -e tcp.srcport -e udp.srcport -e tcp.len -e tcp.seq " +
                               "-e vlan.id -e vlan.priority -e ip.len -e ipv6.plen",
                           &out));
    struct Seen {
        long tcp_len, vlan_id, vlan_priority, l3;
        unsigned long long seq;
    };
    std::map<unsigned, std::vector<Seen>> by_port;
    size_t lines = 0;
    for (const std::string& line : Lines(out)) {
        const std::vector<std::string> f = Split(line, '\t');
        ASSERT_EQ(f.size(), 8u) << line;
        lines++;
        const unsigned port = (unsigned)(f[0].empty() ? Number(f[1]) : Number(f[0]));
        // ip.len counts the IP header but ipv6.plen leaves out the fixed 40 bytes, so 40 is added
        // to make both the whole IP length: v6_udp has 8 + 64 = 72, stored as 112.
        by_port[port].push_back({Number(f[2]), Number(f[4]), Number(f[5]), f[6].empty() ? Number(f[7]) + 40 : Number(f[6]),
                                 f[3].empty() ? 0 : strtoull(f[3].c_str(), nullptr, 10)});
    }
    EXPECT_EQ(lines, wire.size());

    for (const Case& c : corpus) {
        SCOPED_TRACE(c.name);
        // A port never seen on the wire yields an empty list here, which fails the count check
        // below.
        const std::vector<Seen>& frames = by_port[c.port];
        // Rounds up: 3500 bytes at an MSS of 1200 give 4699 / 1200 = 3 segments, of 1200, 1200 and
        // 1100 bytes.
        const size_t segments = c.mss == 0 ? 1 : (c.payload + c.mss - 1) / c.mss;
        ASSERT_EQ(frames.size(), segments);
        unsigned long long next = c.seq;
        size_t carried = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            const Seen& s = frames[i];
            if (c.l4 == "tcp") {
                EXPECT_EQ(s.seq, next) << "segment " << i;
                if (c.mss != 0) {
                    EXPECT_LE((ULONG)s.tcp_len, c.mss) << "segment " << i;
                    // Only the last segment may be shorter than the MSS.
                    if (i + 1 < frames.size()) {
                        EXPECT_EQ((ULONG)s.tcp_len, c.mss) << "segment " << i;
                    }
                }
                // Every segment carries the whole IP and TCP header of the frame posted.
                EXPECT_EQ((size_t)s.l3, c.frame.size() - 14 - c.payload + (size_t)s.tcp_len) << "segment " << i;
                // The next segment has to start where this one's payload ends, so a gap, an
                // overlap or a swapped pair fails the sequence check.
                next += (unsigned long long)s.tcp_len;
                carried += (size_t)s.tcp_len;
            }
            if (c.vlan_word != 0) {
                // Undoes the generator's packing: 1605 >> 4 is 100 and 1605 & 7 is 5.
                EXPECT_EQ(s.vlan_id, c.vlan_word >> 4);
                EXPECT_EQ(s.vlan_priority, c.vlan_word & 7);
            } else {
                EXPECT_EQ(s.vlan_id, -1) << "a tag nobody asked for";
            }
        }
        if (c.l4 == "tcp") {
            // The last segment is only bounded from above in the loop, so this total is what
            // catches a truncated tail.
            EXPECT_EQ(carried, c.payload);
        }
    }
}

}  // namespace
