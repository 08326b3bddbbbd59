// The frames the transmit path puts on the wire, read back by a dissector written by
// others. A corpus of lists (plain frames, checksum requests, large sends over IPv4 and
// IPv6, VLAN tags and priorities, frames spread over more pages than one work request
// takes, lists of several net buffers, VXLAN and NVGRE frames on the chips that offload
// them) goes through NDIS to the send handler of a running adapter whose port 0 wears a
// loopback plug with a capture. tshark must find no bad checksum, malformed frame or
// error in the capture, the segments of each large send must respect its MSS and follow
// each other in sequence, frames the adapter only had to finish must arrive as the
// stack would have built them, and every list must complete with success.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "command_output.h"
#include "g7/frames.h"
#include "g7/ndis_send.h"
#include "g7/wire.h"

namespace {

using g7test::RunCommand;
using g7test::Split;
using g7test::TsharkInstalled;

// Full-size cases subtract IP and TCP headers from this: 1500 - 40 bytes of payload for IPv4, 1500
// - 60 for IPv6.
constexpr size_t kMtu = 1500;
// The large-send size the adapter advertises (MaxOffLoadSize).
constexpr size_t kLsoPayload = 63000;
// Scatter-gather entries one work request carries; a frame over more pages is copied.
constexpr ULONG kMaxSgEntries = 37;

// One list of the corpus. Each has a source port of its own, so the capture's frames
// can be told apart by it.
struct Case {
    std::string name;
    g7::FrameFields flow;
    // The frame is then handed over with its checksums unfinished, for the adapter to fill in.
    bool offload_checksums = false;
    // Zero means an ordinary send; any other value makes the list a large send cut into segments
    // of this payload size.
    ULONG mss = 0;
    USHORT vlan_id = 0;
    // Goes into the top three bits of the tag, so it must stay within 0 to 7. A nonzero priority
    // alone also calls for a tag, with VLAN id 0.
    UCHAR priority = 0;
    std::vector<ULONG> mdl_lengths;
    ULONG page_offset = 0;
    ULONG nbs = 1;  // net buffers of the list: consecutive segments of the flow
};

// The flow's frame carried by net buffer `i` of a case's list.
g7::FrameFields NbFlow(const Case& c, ULONG i)
{
    // Only the sequence number and the IPv4 id move on from one net buffer to the next. With
    // 1200-byte payloads, buffers 0, 1 and 2 start at the flow's sequence number plus 0, 1200 and
    // 2400.
    g7::FrameFields flow = c.flow;
    flow.tcp_seq = c.flow.tcp_seq + static_cast<uint32_t>(i * c.flow.payload_length);
    flow.ipv4_id = static_cast<uint16_t>(c.flow.ipv4_id + i);
    return flow;
}

struct Sent {
    std::vector<std::vector<uint8_t>> frames;  // one per net buffer, as handed to NDIS
    g7::SendInfo info;
};

// Turns a case into what the send path is given: the frames and a single set of offload requests,
// which holds for every net buffer because those differ only in sequence number and IPv4 id.
Sent Prepare(const Case& c)
{
    Sent s;
    const bool encapsulated = c.flow.encap != g7::FrameFields::Encap::None;
    // Checksums are complete only when the adapter has nothing to finish. Encapsulated frames
    // count as unfinished even with offload_checksums false and no MSS.
    for (ULONG i = 0; i < c.nbs; i++)
        s.frames.push_back(g7::BuildFrame(NbFlow(c, i), !(c.offload_checksums || c.mss != 0 || encapsulated)));
    g7::SendOffloads offloads;
    offloads.checksums = c.offload_checksums;
    offloads.mss = c.mss;
    offloads.vlan_id = c.vlan_id;
    offloads.priority = c.priority;
    s.info = g7::SendInfoFor(c.flow, offloads);
    return s;
}

// The source port doubles as the payload seed, cut to its low byte: port 40000 (0x9c40) gives seed
// 0x40. The UDP destination port must not be 4789, or tshark would decode plain frames as VXLAN.
g7::FrameFields Flow(int ip_version, uint8_t l4, size_t payload, uint16_t src_port)
{
    g7::FrameFields s;
    s.ip_version = ip_version;
    s.l4 = l4;
    s.payload_length = payload;
    s.payload_seed = static_cast<uint8_t>(src_port);
    s.src_port = src_port;
    s.dst_port = l4 == g7::kIpProtoUdp ? 5001 : 3260;
    if (ip_version == 6) {
        s.src_ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        s.dst_ip = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    }
    return s;
}

Case Make(std::string name, g7::FrameFields flow, bool offload_checksums = false, ULONG mss = 0)
{
    Case c;
    c.name = std::move(name);
    c.flow = std::move(flow);
    c.offload_checksums = offload_checksums;
    c.mss = mss;
    return c;
}

// Each case takes the next port, starting at 40000. A new case must do the same, since the checks
// sort captured frames by source port alone and two cases on one port would be counted together.
std::vector<Case> Corpus(bool encapsulation)
{
    const uint8_t tcp = g7::kIpProtoTcp, udp = g7::kIpProtoUdp;
    uint16_t port = 40000;
    std::vector<Case> corpus;
    // Ethernet, IPv4 and TCP headers take 14 + 20 + 20 bytes, so 6 bytes of payload make 60.
    corpus.push_back(Make("tcp4 60 bytes", Flow(4, tcp, 6, port++)));
    // The 42 bytes taken off are the Ethernet, IPv4 and UDP headers. This case and the next lie on
    // either side of the step from 96 to 97 bytes.
    corpus.push_back(Make("udp4 96 bytes, immediate", Flow(4, udp, 96 - 42, port++)));
    corpus.push_back(Make("udp4 97 bytes", Flow(4, udp, 97 - 42, port++)));
    corpus.push_back(Make("tcp6 full size", Flow(6, tcp, kMtu - 60, port++)));
    corpus.push_back(Make("tcp4 checksums offloaded", Flow(4, tcp, kMtu - 40, port++), true));
    corpus.push_back(Make("udp4 checksums offloaded", Flow(4, udp, 700, port++), true));
    corpus.push_back(Make("tcp6 checksums offloaded", Flow(6, tcp, 1000, port++), true));
    corpus.push_back(Make("udp6 checksums offloaded", Flow(6, udp, 1200, port++), true));
    Case c = Make("tcp4 options, checksums offloaded", Flow(4, tcp, 800, port++), true);
    // Option lengths must be multiples of 4, because both headers count their length in 32-bit
    // words. Here the IP header grows to 24 bytes and the TCP header to 32, so the MDL lengths
    // below give each of the three headers a buffer of its own.
    c.flow.ip_options = {0x94, 0x04, 0x00, 0x00};
    c.flow.tcp_options = {0x01, 0x01, 0x08, 0x0a, 0, 0, 0, 1, 0, 0, 0, 2};
    c.mdl_lengths = {14, 24, 32};
    corpus.push_back(c);
    c = Make("tcp4 vlan 100 priority 5", Flow(4, tcp, 1000, port++), true);
    c.vlan_id = 100;
    c.priority = 5;
    corpus.push_back(c);
    // A priority without a VLAN id still has to produce a tag, here with the value 0x6000.
    c = Make("udp4 priority 3 only", Flow(4, udp, 400, port++), true);
    c.priority = 3;
    corpus.push_back(c);
    c = Make("tcp4 three net buffers", Flow(4, tcp, 1200, port++), true);
    c.nbs = 3;
    corpus.push_back(c);
    // Both MSS values fill a 1500-byte packet. Over IPv4 the send becomes 43 segments of 1460
    // bytes and one of 220; over IPv6, 43 of 1440 and one of 1080.
    corpus.push_back(Make("lso4 63000", Flow(4, tcp, kLsoPayload, port++), false, 1460));
    corpus.push_back(Make("lso6 63000", Flow(6, tcp, kLsoPayload, port++), false, 1440));
    // Twelve bytes of TCP options lower the MSS that fills a packet to 1448. The 10000 bytes leave
    // as six full segments and one of 1312.
    c = Make("lso4 options vlan 12", Flow(4, tcp, 10000, port++), false, 1448);
    c.flow.tcp_options = {0x01, 0x01, 0x08, 0x0a, 0, 0, 0, 5, 0, 0, 0, 6};
    c.vlan_id = 12;
    corpus.push_back(c);
    // The smallest send that still needs cutting: one segment of 1460 bytes and one of a single
    // byte.
    c = Make("lso4 payload one byte over the MSS", Flow(4, tcp, 1461, port++), false, 1460);
    c.page_offset = 4096 - 20;  // the headers straddle a page boundary
    corpus.push_back(c);
    // Each net buffer is cut on its own into 1440, 1440, 1440 and 680 bytes, so a short segment
    // also appears in the middle of the flow.
    c = Make("lso6 two net buffers", Flow(6, tcp, 5000, port++), false, 1440);
    c.nbs = 2;
    corpus.push_back(c);
    // One MDL per 40 bytes: more scatter-gather entries than a work request takes.
    c = Make("tcp4 in 38 MDLs", Flow(4, tcp, kMtu - 40, port++), true);
    // The frame is 1514 bytes and 37 pieces of 40 hold only 1480, so the 38th is needed.
    c.mdl_lengths.assign(kMaxSgEntries + 1, 40);
    corpus.push_back(c);
    // The same limit for a large send: the frame is 40074 bytes, and the 40 lengths below cover
    // 40000 of them. This case and the one before it are the two copies the test expects the
    // driver to count.
    c = Make("lso6 in 40 MDLs", Flow(6, tcp, 40000, port++), false, 1440);
    c.mdl_lengths.assign(kMaxSgEntries + 3, 1000);
    corpus.push_back(c);
    if (!encapsulation) return corpus;
    // Inner and outer headers use the same IP version. The port given here belongs to the inner
    // TCP header, which is the one the capture is sorted by.
    auto tunnel = [&](std::string name, g7::FrameFields::Encap encap, int version, size_t payload, ULONG mss) {
        Case t = Make(std::move(name), Flow(version, tcp, payload, port++), false, mss);
        t.flow.encap = encap;
        t.flow.outer_ip_version = version;
        if (version == 6) {
            t.flow.outer_src_ip = {0xfd, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            t.flow.outer_dst_ip = {0xfd, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        }
        corpus.push_back(t);
    };
    tunnel("vxlan4 tcp4", g7::FrameFields::Encap::Vxlan, 4, 1000, 0);
    tunnel("nvgre4 tcp4", g7::FrameFields::Encap::Nvgre, 4, 1000, 0);
    tunnel("nvgre6 tcp6", g7::FrameFields::Encap::Nvgre, 6, 800, 0);
    // 20000 bytes at an MSS of 1400 make 14 full segments and one of 400.
    tunnel("vxlan4 lso", g7::FrameFields::Encap::Vxlan, 4, 20000, 1400);
    tunnel("nvgre4 lso", g7::FrameFields::Encap::Nvgre, 4, 20000, 1400);
    tunnel("nvgre6 lso", g7::FrameFields::Encap::Nvgre, 6, 16000, 1380);
    return corpus;
}

// One line of `tshark -T fields` for a frame.
struct Dissected {
    unsigned frame = 0;
    unsigned src_port = 0;
    long ip_len = -1;     // IPv4 total length (innermost)
    long ipv6_plen = -1;  // IPv6 payload length (innermost)
    long tcp_len = -1;
    unsigned long long tcp_seq = 0;
    // -1 means no tag, which must stay distinct from 0, the id of a tag that carries only a
    // priority.
    long vlan_id = -1;
    long vlan_priority = -1;
    bool vxlan = false;
    bool nvgre = false;
};

// Base 0 takes both decimal and 0x-prefixed text, as tshark prints either depending on the field.
// An empty column, meaning the frame lacks the field, becomes -1.
long Number(const std::string& text) { return text.empty() ? -1 : strtol(text.c_str(), nullptr, 0); }

struct Chip {
    g7::ChipGeneration generation;
    bool encapsulation;  // the corpus includes VXLAN and NVGRE frames
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Chip.
void PrintTo(const Chip& chip, std::ostream* os) { *os << g7::ChipGenerationName(chip.generation); }

class TransmitCaptureTest : public nictest::NicAdapterTest, public ::testing::WithParamInterface<Chip> {
protected:
    void SetUp() override
    {
        nictest::NicAdapterTest::SetUp();
        // mkdtemp writes the chosen name over the six X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/g7-transmit-capture-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        // The base class goes first so that failures it reports also keep the capture. If the
        // directory was never created, the test has already failed and nothing is removed.
        nictest::NicAdapterTest::TearDown();
        std::error_code ignored;
        if (!HasFailure()) std::filesystem::remove_all(dir_, ignored);
        else fprintf(stderr, "capture kept in %s\n", dir_.c_str());
    }

    // Settings are written before the adapter is initialized. Because the function returns a value
    // it can't use ASSERT macros; the caller has to check HasFailure afterwards.
    size_t Running(g7::ChipGeneration chip, bool encapsulation)
    {
        size_t a = AddBusAdapter(chip);
        if (encapsulation) {
            SetAdapterDword(a, "*EncapsulatedPacketTaskOffload", 1);
            SetAdapterDword(a, "*EncapsulatedPacketTaskOffloadNvgre", 1);
            SetAdapterDword(a, "*EncapsulatedPacketTaskOffloadVxlan", 1);
        }
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        return a;
    }

    std::string dir_;
};

TEST_P(TransmitCaptureTest, TsharkFindsTheFramesSoundAndLargeSendsSegmentedByTheirMss)
{
    if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed";
    const bool encapsulation = GetParam().encapsulation;
    const size_t a = Running(GetParam().generation, encapsulation);
    ASSERT_FALSE(HasFailure());
    const std::string pcap = dir_ + "/transmit.pcap";
    // Must outlive the sends and not be resized, as the map of sent lists points into it.
    const std::vector<Case> corpus = Corpus(encapsulation);

    // Guards the two vectors below, which the wire and completion callbacks fill while the test
    // body reads the completions.
    std::mutex lock;
    std::vector<PNET_BUFFER_LIST> completed;
    std::vector<std::vector<uint8_t>> wire_frames;
    {
        // Both ends are port 0 of the same adapter. The enclosing block ends the plug's life
        // before tshark opens the capture.
        g7::Wire plug(sim(a), 0, sim(a), 0);
        ASSERT_TRUE(plug.CaptureTo(pcap));
        plug.SetFrameObserver([&](bool, const uint8_t* f, size_t n) {
            std::lock_guard<std::mutex> g(lock);
            wire_frames.emplace_back(f, f + n);
        });
        g7::NdisSetSendCompleteHandler(ndis(a), [&](PNET_BUFFER_LIST chain) {
            std::lock_guard<std::mutex> g(lock);
            // One completion call may hand back several lists chained together.
            for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl))
                completed.push_back(nbl);
        });

        g7::SendNblFactory factory;
        // Lists still owned by the driver. An entry is erased when its list comes back, so a
        // second completion of the same list is no longer found and stops the test before the
        // pointer is used.
        std::map<PNET_BUFFER_LIST, const Case*> sent;
        for (const Case& c : corpus) {
            const Sent s = Prepare(c);
            std::vector<g7::SendNblFactory::Nb> nbs;
            for (const std::vector<uint8_t>& frame : s.frames) {
                g7::SendNblFactory::Nb nb;
                nb.frame = frame;
                nb.mdl_lengths = c.mdl_lengths;
                nb.page_offset = c.page_offset;
                nbs.push_back(nb);
            }
            PNET_BUFFER_LIST nbl = factory.Build(nbs);
            g7::ApplySendInfo(nbl, s.info);
            sent[nbl] = &c;
            g7::NdisSendNetBufferLists(ndis(a), nbl, NDIS_DEFAULT_PORT_NUMBER, 0);
        }
        // The limit is one second of the simulated machine's clock, not of real time.
        const g7::Ticks deadline = machine().Now() + g7::Seconds(1);
        while (machine().Now() < deadline) {
            machine().Drain();
            {
                // The lock is dropped before time advances, because the callbacks take the same
                // non-recursive mutex.
                std::lock_guard<std::mutex> g(lock);
                if (completed.size() >= corpus.size()) break;
            }
            machine().Advance(g7::Microseconds(10));
        }
        // The handler refers to locals of this test, so it is removed before they go away.
        // Completions caused by a later pause are collected with NdisTakeSendCompletions instead.
        g7::NdisSetSendCompleteHandler(ndis(a), {});
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(completed.size(), corpus.size()) << "lists completed";
        for (PNET_BUFFER_LIST nbl : completed) {
            auto it = sent.find(nbl);
            ASSERT_NE(it, sent.end()) << "a list completed that was not sent, or twice";
            EXPECT_EQ(NET_BUFFER_LIST_STATUS(nbl), NDIS_STATUS_SUCCESS) << it->second->name;
            // On completion the driver reuses the slot that held the large-send request for its
            // result, so the same union is read here through its transmit-complete view.
            if (it->second->mss != 0) {
                NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO done{};
                done.Value = NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo);
                EXPECT_EQ(done.LsoV2TransmitComplete.Type, NDIS_TCP_LARGE_SEND_OFFLOAD_V2_TYPE) << it->second->name;
            }
            sent.erase(it);
            factory.Release(nbl);
        }
        // Lists that never came back are the driver's: they return when it pauses.
        if (!sent.empty()) {
            EXPECT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
            machine().Drain();
            for (PNET_BUFFER_LIST nbl : g7::NdisTakeSendCompletions(ndis(a))) {
                sent.erase(nbl);
                factory.Release(nbl);
            }
            for (const auto& [nbl, c] : sent) ADD_FAILURE() << c->name << ": never completed";
        }
    }
    // Summed over all queues, so the check doesn't depend on which queue a list was sent on.
    ULONG64 defragmented = 0, dropped = 0;
    for (ULONG q = 0; q < G7NIC_MAX_ETH_QUES; q++) {
        defragmented += nic(a)->TxQue[q].Counters.NbsDefragmented;
        dropped += nic(a)->TxQue[q].Counters.NbsDropped;
    }
    EXPECT_EQ(defragmented, 2u) << "the two frames over more pages than a work request takes go as copies";
    EXPECT_EQ(dropped, 0u);
    EXPECT_TRUE(sim(a).Faults().empty()) << (sim(a).Faults().empty() ? "" : sim(a).Faults()[0]);

    // Frames the adapter did not touch but for the checksums it was asked to fill
    // (and a tag) must arrive as the stack built them, checksums included.
    for (const Case& c : corpus) {
        // Large sends and tunnelled frames are left to the tshark checks below.
        if (c.mss != 0 || c.flow.encap != g7::FrameFields::Encap::None) continue;
        for (ULONG i = 0; i < c.nbs; i++) {
            std::vector<uint8_t> expected = g7::BuildFrame(NbFlow(c, i), true);
            // The tag goes after the two 6-byte MAC addresses, in network byte order. Priority 5
            // with VLAN 100 gives 5 << 13 | 100 = 0xa064, so the bytes inserted are 81 00 a0 64.
            if (c.vlan_id != 0 || c.priority != 0) {
                const uint16_t tci = static_cast<uint16_t>(c.priority << 13 | c.vlan_id);
                const uint8_t tag[4] = {0x81, 0x00, static_cast<uint8_t>(tci >> 8), static_cast<uint8_t>(tci)};
                expected.insert(expected.begin() + 12, tag, tag + 4);
            }
            bool found = false;
            // Searches every frame because no order between lists is assumed; the distinct source
            // ports and sequence numbers keep one case from matching another's frame.
            for (const auto& f : wire_frames) found = found || f == expected;
            EXPECT_TRUE(found) << c.name << ": no frame on the wire equals net buffer " << i << " as sent";
        }
    }

    // Shared start of both runs. Checksum validation is off by default in tshark and has to be
    // requested, and relative sequence numbers must be off for the values to compare with those of
    // the flow.
    const std::string tshark = "tshark -r " + pcap + " -d udp.port==4789,vxlan -o ip.check_checksum:TRUE " +
                               "-o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE " +
                               "-o tcp.relative_sequence_numbers:FALSE 2>/dev/null";
    std::string out;
    // With a display filter tshark prints only matching frames, so empty output is the passing
    // result.
    ASSERT_TRUE(RunCommand(tshark + " -Y \"ip.checksum.status==2 || tcp.checksum.status==2 || "
                                    "udp.checksum.status==2 || _ws.malformed || _ws.expert.severity==error\"",
                           &out));
    EXPECT_EQ(out, "") << "tshark found faults in " << pcap;

    // The order of the -e options fixes the column indexes used below. Taking the last occurrence
    // of a field yields the inner header of a tunnelled frame.
    ASSERT_TRUE(RunCommand(tshark + " -T fields -E occurrence=l -e frame.number -e tcp.srcport " +
                               "-e udp.srcport -e ip.len -e ipv6.plen -e tcp.len -e tcp.seq -e vlan.id " +
                               "-e vlan.priority -e vxlan.vni -e gre.proto",
                           &out));
    std::map<unsigned, std::vector<Dissected>> by_port;
    size_t lines = 0;
    for (const std::string& line : Split(out, '\n')) {
        if (line.empty()) continue;
        lines++;
        std::vector<std::string> f = Split(line, '\t');
        ASSERT_EQ(f.size(), 11u) << line;
        Dissected d;
        d.frame = static_cast<unsigned>(Number(f[0]));
        // The TCP port has to be preferred: a VXLAN frame also has an outer UDP port, which would
        // file it under the wrong case.
        d.src_port = static_cast<unsigned>(f[1].empty() ? Number(f[2]) : Number(f[1]));
        d.ip_len = Number(f[3]);
        d.ipv6_plen = Number(f[4]);
        d.tcp_len = Number(f[5]);
        d.tcp_seq = f[6].empty() ? 0 : strtoull(f[6].c_str(), nullptr, 10);
        d.vlan_id = Number(f[7]);
        d.vlan_priority = Number(f[8]);
        d.vxlan = !f[9].empty();
        // 0x6558 is the GRE protocol type for bridged Ethernet, which NVGRE uses; both widths of
        // the printed number are accepted.
        d.nvgre = f[10] == "0x6558" || f[10] == "0x00006558";
        by_port[d.src_port].push_back(d);
    }
    // The capture file and the observer must have seen the same number of frames.
    EXPECT_EQ(lines, wire_frames.size()) << "frames in the capture";

    for (const Case& c : corpus) {
        SCOPED_TRACE(c.name);
        const std::vector<Dissected>& frames = by_port[c.flow.src_port];
        const size_t tcp_header = 20 + c.flow.tcp_options.size();
        // Rounds up per net buffer: 1461 bytes at 1460 give (1461 + 1459) / 1460 = 2. A port with
        // no frames yields an empty vector and fails the count below.
        const size_t segments = c.nbs * (c.mss == 0 ? 1 : (c.flow.payload_length + c.mss - 1) / c.mss);
        ASSERT_EQ(frames.size(), segments);
        unsigned long long next_seq = c.flow.tcp_seq;
        size_t carried = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            const Dissected& d = frames[i];
            if (c.flow.l4 == g7::kIpProtoTcp) {
                EXPECT_EQ(d.tcp_seq, next_seq) << "segment " << i << " (frame " << d.frame << ")";
                if (c.mss != 0) {
                    EXPECT_LE(static_cast<size_t>(d.tcp_len), c.mss) << "segment " << i;
                    // Only the last segment of each net buffer may be short. With 8 segments from
                    // 2 net buffers, those are indexes 3 and 7.
                    if ((i + 1) % (frames.size() / c.nbs) != 0) {
                        EXPECT_EQ(static_cast<size_t>(d.tcp_len), c.mss) << "segment " << i;
                    }
                }
                // The IPv4 total length includes its header, while the IPv6 payload length leaves
                // out the fixed 40 bytes.
                const size_t l3 = c.flow.ip_version == 4 ? static_cast<size_t>(d.ip_len)
                                                         : static_cast<size_t>(d.ipv6_plen) + 40;
                const size_t ip_header = c.flow.ip_version == 4 ? 20 + c.flow.ip_options.size() : 40;
                // Shows that the length field was rewritten for each segment: with 12 bytes of TCP
                // options, a full one is 20 + 32 + 1448 = 1500.
                EXPECT_EQ(l3, ip_header + tcp_header + static_cast<size_t>(d.tcp_len)) << "segment " << i;
                next_seq += static_cast<unsigned long long>(d.tcp_len);
                carried += static_cast<size_t>(d.tcp_len);
            }
            if (c.vlan_id != 0 || c.priority != 0) {
                EXPECT_EQ(d.vlan_id, c.vlan_id);
                EXPECT_EQ(d.vlan_priority, c.priority);
            } else {
                EXPECT_EQ(d.vlan_id, -1) << "a tag nobody asked for";
            }
            EXPECT_EQ(d.vxlan, c.flow.encap == g7::FrameFields::Encap::Vxlan);
            EXPECT_EQ(d.nvgre, c.flow.encap == g7::FrameFields::Encap::Nvgre);
        }
        if (c.flow.l4 == g7::kIpProtoTcp) {
            // The segment checks accept a short last segment of any size; this total shows that no
            // payload went missing.
            EXPECT_EQ(carried, c.nbs * c.flow.payload_length);
        }
    }
}

// The generated names become part of the test names, so each must be unique and made of characters
// GoogleTest allows.
INSTANTIATE_TEST_SUITE_P(Chips, TransmitCaptureTest,
                         ::testing::Values(Chip{g7::ChipGeneration::G7, false}, Chip{g7::ChipGeneration::G8, true},
                                           Chip{g7::ChipGeneration::G9, true}),
                         [](const ::testing::TestParamInfo<Chip>& info) {
                             return std::string(g7::ChipGenerationName(info.param.generation));
                         });

}  // namespace
