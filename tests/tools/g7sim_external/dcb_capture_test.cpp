// The dcb scenario's capture, read by a dissector written by others. g7sim dcb runs two
// QoS machines: A's NDIS sets two classes at 50/50, PFC on priority 3 and iSCSI on
// priority 5, not willing; B keeps its willing defaults; then A sends PTP messages. In
// the capture, every LLDP frame of either port must carry A's settings in its ETS
// configuration, PFC and application-priority TLVs, with the willing bits of its own
// local set; B's operational set (as g7sim prints it) must be A's ETS recommendation;
// the PTP frames must decode as PTPv2 Sync and Delay_Req; and no receive stamp of B may
// precede A's transmit stamp of its frame.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"

namespace {

using g7test::Lines;
using g7test::RunCommand;
using g7test::Split;
using g7test::TsharkInstalled;

// The numbers after `label` in a g7sim set line, up to the next ';'.
std::vector<int> NumbersAfter(const std::string& line, const std::string& label)
{
    std::vector<int> out;
    const size_t at = line.find(label);
    if (at == std::string::npos) return out;
    const size_t end = line.find(';', at);
    std::istringstream in(line.substr(at + label.size(), end == std::string::npos ? std::string::npos : end - at - label.size()));
    int v;
    while (in >> v) out.push_back(v);
    return out;
}

// One field's values across the TLVs that carry it.
std::vector<std::string> Values(const std::string& field) { return field.empty() ? std::vector<std::string>{} : Split(field, ','); }

struct LldpFields {
    std::vector<std::string> names;
    std::string Command(const std::string& pcap) const
    {
        std::string c = "tshark -r " + pcap + " -Y lldp -T fields -E separator='|' -E aggregator=,";
        for (const std::string& n : names) c += " -e " + n;
        return c + " 2>/dev/null";
    }
};

TEST(DcbCapture, LldpCarriesWhatANdisSetAndPtpMessagesDecode)
{
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    const std::string pcap =
        (std::filesystem::temp_directory_path() / ("g7_dcb_" + std::to_string(::getpid()) + ".pcap")).string();
    std::string out;
    ASSERT_TRUE(RunCommand(std::string(G7SIM_PATH) + " dcb --pcap " + pcap + " 2>&1", &out)) << out;

    // What g7sim printed: B's operational set, and the PTP stamps.
    std::string operB;
    struct Stamps {
        unsigned long long a, adapter, b;
    };
    std::vector<Stamps> stamps;
    for (const std::string& line : Lines(out)) {
        if (line.rfind("host-b operational:", 0) == 0) operB = line;
        unsigned seq;
        Stamps s{};
        char type[16];
        if (sscanf(line.c_str(), " %15s seq %u: host-a transmit stamp %llu (its adapter's clock as it left: %llu), "
                                 "host-b receive stamp %llu",
                   type, &seq, &s.a, &s.adapter, &s.b) == 5)
            stamps.push_back(s);
    }
    ASSERT_FALSE(operB.empty()) << out;
    ASSERT_FALSE(stamps.empty()) << out;
    for (const Stamps& s : stamps) {
        EXPECT_GE(s.b, s.a) << "a receive stamp of B precedes A's transmit stamp";
        EXPECT_GE(s.b, s.adapter);
    }

    // Every LLDP frame, decoded.
    LldpFields fields;
    fields.names = {"eth.src", "lldp.dcbx.ieee.willing"};
    for (int i = 0; i < 8; i++) fields.names.push_back("lldp.dcbx.feature.pg.pgid_prio" + std::to_string(i));
    for (int i = 0; i < 8; i++) fields.names.push_back("lldp.dcbx.feature.pg.per" + std::to_string(i));
    for (int i = 0; i < 8; i++) fields.names.push_back("lldp.dcbx.ieee.ets.tsa" + std::to_string(i));
    for (int i = 0; i < 8; i++) fields.names.push_back("lldp.dcbx.feature.pfc.prio" + std::to_string(i));
    fields.names.insert(fields.names.end(),
                        {"lldp.dcbx.ieee.app.prio", "lldp.dcbx.iee.app.sf", "lldp.dcbx.feature.app.proto"});
    std::string decoded;
    ASSERT_TRUE(RunCommand(fields.Command(pcap), &decoded));
    const std::vector<std::string> frames = Lines(decoded);
    ASSERT_GE(frames.size(), 2u) << decoded;

    const std::vector<std::string> classOf = {"0", "0", "0", "1", "0", "1", "0", "0"};
    const std::vector<std::string> bandwidth = {"50", "50", "0", "0", "0", "0", "0", "0"};
    const std::vector<std::string> tsa = {"2", "2", "0", "0", "0", "0", "0", "0"};
    std::map<std::string, int> byPort;
    std::vector<int> recommendationOfA;  // priority classes, bandwidth, TSA
    for (const std::string& frame : frames) {
        const std::vector<std::string> f = Split(frame, '|');
        ASSERT_EQ(f.size(), fields.names.size()) << frame;
        const std::string& port = f[0];
        SCOPED_TRACE(port);
        const bool a = port == "02:47:37:00:00:0a";
        ASSERT_TRUE(a || port == "02:47:37:00:00:0b") << port;
        byPort[port]++;
        // ETS configuration and PFC: the willing bits of the port's local set.
        EXPECT_EQ(Values(f[1]), (std::vector<std::string>(2, a ? "0" : "1")));
        for (int i = 0; i < 8; i++) {
            // The ETS configuration comes first, the recommendation second.
            const std::vector<std::string> prio = Values(f[2 + i]), per = Values(f[10 + i]), sel = Values(f[18 + i]);
            ASSERT_EQ(prio.size(), 2u);
            ASSERT_EQ(per.size(), 2u);
            ASSERT_EQ(sel.size(), 2u);
            EXPECT_EQ(prio[0], classOf[i]) << "priority " << i;
            EXPECT_EQ(per[0], bandwidth[i]) << "class " << i;
            EXPECT_EQ(sel[0], tsa[i]) << "class " << i;
            EXPECT_EQ(Values(f[26 + i]), std::vector<std::string>{i == 3 ? "1" : "0"}) << "PFC on priority " << i;
            if (a) {
                recommendationOfA.push_back(std::stoi(prio[1]));
                recommendationOfA.push_back(std::stoi(per[1]));
                recommendationOfA.push_back(std::stoi(sel[1]));
            }
        }
        EXPECT_EQ(Values(f[34]), std::vector<std::string>{"5"});
        EXPECT_EQ(Values(f[35]), std::vector<std::string>{"2"}) << "port over TCP";
        EXPECT_EQ(Values(f[36]), std::vector<std::string>{"0x0cbc"}) << "iSCSI's port 3260";
    }
    EXPECT_EQ(byPort.size(), 2u) << "both ports advertise";

    // B's operational set is A's recommendation.
    const std::vector<int> classes = NumbersAfter(operB, "priority->class"), shares = NumbersAfter(operB, "bandwidth"),
                           algorithms = NumbersAfter(operB, "TSA");
    ASSERT_EQ(classes.size(), 8u) << operB;
    ASSERT_GE(recommendationOfA.size(), 24u);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(classes[i], recommendationOfA[3 * i]) << "priority " << i;
        EXPECT_EQ(shares[i], recommendationOfA[3 * i + 1]) << "class " << i;
        EXPECT_EQ(algorithms[i], recommendationOfA[3 * i + 2]) << "class " << i;
    }
    EXPECT_NE(operB.find("PFC on 3;"), std::string::npos) << operB;
    EXPECT_NE(operB.find("TCP port 3260 -> 5"), std::string::npos) << operB;

    // The PTP messages: Sync and Delay_Req of PTPv2, each sequence number of each.
    std::string ptp;
    ASSERT_TRUE(RunCommand("tshark -r " + pcap +
                               " -Y ptp -T fields -E separator='|' -e ptp.v2.messagetype -e ptp.v2.versionptp "
                               "-e ptp.v2.sequenceid 2>/dev/null",
                           &ptp));
    const std::vector<std::string> messages = Lines(ptp);
    EXPECT_EQ(messages.size(), stamps.size());
    std::map<std::string, int> byType;
    for (const std::string& m : messages) {
        const std::vector<std::string> f = Split(m, '|');
        ASSERT_EQ(f.size(), 3u) << m;
        EXPECT_EQ(f[1], "2") << m;
        byType[f[0]]++;
    }
    EXPECT_EQ(byType["0x00"], static_cast<int>(stamps.size() / 2)) << "Sync";
    EXPECT_EQ(byType["0x01"], static_cast<int>(stamps.size() / 2)) << "Delay_Req";
    std::filesystem::remove(pcap);
}

}  // namespace
