// Frames arriving at the adapter's port, through its receive engine and the driver's
// receive path, as NDIS sees them: the hash and hash type of the key and fields RSS
// names, the checksum results, the 802.1Q information, coalescing counts and the bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "adapter_fixture.h"
#include "g7/adapter.h"
#include "g7/frames.h"
#include "g7/ndis_receive.h"
#include "nic/adapter.h"

namespace {

// The published Toeplitz verification key.
constexpr std::array<uint8_t, 40> kKey = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67,
                                          0x25, 0x3d, 0x43, 0xa3, 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb,
                                          0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3, 0x80, 0x30,
                                          0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

constexpr ULONG kAllHashTypes = NDIS_HASH_IPV4 | NDIS_HASH_TCP_IPV4 | NDIS_HASH_UDP_IPV4 | NDIS_HASH_IPV6 |
                                NDIS_HASH_TCP_IPV6 | NDIS_HASH_UDP_IPV6;

// What RSS hashes: the addresses, then the ports when the frame is TCP or UDP.
ULONG ExpectedHash(const g7::FrameFields& f)
{
    std::vector<uint8_t> input;
    const size_t address = f.ip_version == 4 ? 4 : 16;
    input.insert(input.end(), f.src_ip.begin(), f.src_ip.begin() + address);
    input.insert(input.end(), f.dst_ip.begin(), f.dst_ip.begin() + address);
    if (f.l4 == g7::kIpProtoTcp || f.l4 == g7::kIpProtoUdp) {
        for (uint16_t port : {f.src_port, f.dst_port}) {
            input.push_back(static_cast<uint8_t>(port >> 8));
            input.push_back(static_cast<uint8_t>(port));
        }
    }
    return g7::ToeplitzHash(kKey.data(), input.data(), input.size());
}

ULONG ExpectedHashType(const g7::FrameFields& f)
{
    if (f.l4 == g7::kIpProtoTcp) return f.ip_version == 4 ? NDIS_HASH_TCP_IPV4 : NDIS_HASH_TCP_IPV6;
    if (f.l4 == g7::kIpProtoUdp) return f.ip_version == 4 ? NDIS_HASH_UDP_IPV4 : NDIS_HASH_UDP_IPV6;
    return f.ip_version == 4 ? NDIS_HASH_IPV4 : NDIS_HASH_IPV6;
}

class ReceiveCorpusTest : public nictest::NicAdapterTest {
protected:
    void TearDown() override
    {
        DropAdapters();
        NicAdapterTest::TearDown();
    }

    void Start(g7::ChipGeneration chip, const std::vector<std::pair<std::string, ULONG>>& keywords = {})
    {
        a_ = AddBusAdapter(chip);
        for (const auto& [name, value] : keywords) SetAdapterDword(a_, name, value);
        ASSERT_EQ(InitializeAdapter(a_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a_)), NDIS_STATUS_SUCCESS);
        machine().Drain();
    }

    // RSS on, as a receive-scale set leaves it: the key in the VI's key slot, the hash
    // types in the driver's RSS state.
    void EnableRss(ULONG hashTypes)
    {
        NicCtx* n = nic(a_);
        std::optional<g7::SimViReceiveState> vi = sim(a_).ViReceiveState(n->Common.LldPort.ViId);
        ASSERT_TRUE(vi.has_value());
        ASSERT_NE(vi->rss_hash_flags, 0u) << "initialisation configures RSS on the VI";
        sim(a_).SetRssKey(vi->rss_key_slot, kKey.data());
        n->Rss.HashInformation = hashTypes | NDIS_HASH_FUNCTION_TOEPLITZ;
        n->Rss.Enabled = 1;
    }

    g7::FrameFields ToUs() const
    {
        g7::FrameFields f;
        const NicCtx* n = const_cast<ReceiveCorpusTest*>(this)->nic(a_);
        std::memcpy(f.dst_mac.data(), n->Common.LldPort.CurrentMacAddress, 6);
        return f;
    }

    // Every frame arrives at port 0; what NDIS was handed, in order.
    std::vector<PNET_BUFFER_LIST> Receive(const std::vector<std::vector<uint8_t>>& frames)
    {
        for (const auto& f : frames) sim(a_).ReceiveFromPort(0, f.data(), f.size());
        machine().Drain();
        return g7::NdisTakeReceivedNbls(ndis(a_));
    }

    void Return(const std::vector<PNET_BUFFER_LIST>& nbls)
    {
        if (!nbls.empty()) g7::NdisReturnNetBufferLists(ndis(a_), nbls);
    }

    size_t a_ = 0;
};

TEST_F(ReceiveCorpusTest, RandomFlowsCarryTheirToeplitzHashTypeChecksumsAndBytes)
{
    Start(g7::ChipGeneration::G9);
    EnableRss(kAllHashTypes);
    std::mt19937 random(7);
    std::vector<g7::FrameFields> fields;
    std::vector<std::vector<uint8_t>> frames;
    const uint8_t protocols[] = {g7::kIpProtoTcp, g7::kIpProtoUdp, 1 /* ICMP */};
    for (int i = 0; i < 60; i++) {
        g7::FrameFields f = ToUs();
        f.ip_version = (i & 1) ? 6 : 4;
        f.l4 = protocols[i % 3];
        for (auto* ip : {&f.src_ip, &f.dst_ip})
            for (size_t b = 0; b < (f.ip_version == 4 ? 4u : 16u); b++) (*ip)[b] = static_cast<uint8_t>(random());
        f.src_port = static_cast<uint16_t>(random());
        f.dst_port = static_cast<uint16_t>(random());
        f.payload_length = 20 + random() % 1000;
        f.payload_seed = static_cast<uint8_t>(i);
        fields.push_back(f);
        frames.push_back(g7::BuildFrame(f));
    }
    const std::vector<PNET_BUFFER_LIST> nbls = Receive(frames);
    ASSERT_EQ(nbls.size(), frames.size());
    for (size_t i = 0; i < nbls.size(); i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        PNET_BUFFER_LIST nbl = nbls[i];
        EXPECT_EQ(g7::NdisReceivedFrames(nbl).at(0), frames[i]);
        EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_TYPE(nbl), ExpectedHashType(fields[i]));
        EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_FUNCTION(nbl), static_cast<ULONG>(NDIS_HASH_FUNCTION_TOEPLITZ));
        EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_VALUE(nbl), ExpectedHash(fields[i]));
        NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO csum;
        csum.Value = NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo);
        EXPECT_EQ(csum.Receive.IpChecksumSucceeded, fields[i].ip_version == 4 ? 1u : 0u);
        EXPECT_EQ(csum.Receive.TcpChecksumSucceeded, fields[i].l4 == g7::kIpProtoTcp ? 1u : 0u);
        EXPECT_EQ(csum.Receive.UdpChecksumSucceeded, fields[i].l4 == g7::kIpProtoUdp ? 1u : 0u);
        EXPECT_EQ(csum.Receive.IpChecksumFailed | csum.Receive.TcpChecksumFailed | csum.Receive.UdpChecksumFailed,
                  0u);
    }
    Return(nbls);
}

// With RSS off the lists carry no hash; with only some types on, only those.
TEST_F(ReceiveCorpusTest, OnlyTheHashTypesRssHasOnAreReported)
{
    Start(g7::ChipGeneration::G9);
    g7::FrameFields tcp = ToUs(), udp = ToUs();
    tcp.payload_length = udp.payload_length = 100;
    udp.l4 = g7::kIpProtoUdp;
    const std::vector<std::vector<uint8_t>> frames = {g7::BuildFrame(tcp), g7::BuildFrame(udp)};

    std::vector<PNET_BUFFER_LIST> nbls = Receive(frames);
    ASSERT_EQ(nbls.size(), 2u);
    for (PNET_BUFFER_LIST nbl : nbls) EXPECT_EQ(NET_BUFFER_LIST_INFO(nbl, NetBufferListHashInfo), nullptr);
    Return(nbls);

    EnableRss(NDIS_HASH_TCP_IPV4);
    nbls = Receive(frames);
    ASSERT_EQ(nbls.size(), 2u);
    EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_TYPE(nbls[0]), static_cast<ULONG>(NDIS_HASH_TCP_IPV4));
    EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_VALUE(nbls[0]), ExpectedHash(tcp));
    EXPECT_EQ(NET_BUFFER_LIST_GET_HASH_TYPE(nbls[1]), 0u);
    Return(nbls);
}

// A bad IPv4 header checksum and a bad TCP checksum are each reported as what they are
// on every generation (full and compressed error formats), and the frames still arrive.
TEST_F(ReceiveCorpusTest, BadChecksumsAreReportedInBothErrorFormats)
{
    for (g7::ChipGeneration chip : {g7::ChipGeneration::G7, g7::ChipGeneration::G9}) {
        SCOPED_TRACE(chip == g7::ChipGeneration::G7 ? "G7" : "G9");
        Start(chip);
        g7::FrameFields f = ToUs();
        f.payload_length = 200;
        std::vector<uint8_t> good = g7::BuildFrame(f);
        const g7::FrameOffsets off = g7::OffsetsOf(f);
        std::vector<uint8_t> badIp = good, badTcp = good;
        badIp[off.l3 + 10] ^= 0x01;        // the IPv4 header checksum
        badTcp[off.l4 + 16] ^= 0x01;       // the TCP checksum
        const std::vector<PNET_BUFFER_LIST> nbls = Receive({good, badIp, badTcp});
        ASSERT_EQ(nbls.size(), 3u);
        NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO c[3];
        for (size_t i = 0; i < 3; i++) c[i].Value = NET_BUFFER_LIST_INFO(nbls[i], TcpIpChecksumNetBufferListInfo);
        EXPECT_EQ(c[0].Receive.IpChecksumSucceeded & c[0].Receive.TcpChecksumSucceeded, 1u);
        EXPECT_EQ(c[0].Receive.IpChecksumFailed | c[0].Receive.TcpChecksumFailed, 0u);
        // A broken IPv4 header: the adapter does not parse beyond it.
        EXPECT_EQ(c[1].Receive.IpChecksumFailed, 1u);
        EXPECT_EQ(c[1].Receive.IpChecksumSucceeded | c[1].Receive.TcpChecksumSucceeded, 0u);
        // A broken TCP checksum behind a sound header.
        EXPECT_EQ(c[2].Receive.TcpChecksumFailed, 1u);
        EXPECT_EQ(c[2].Receive.IpChecksumSucceeded, 1u);
        EXPECT_EQ(c[2].Receive.IpChecksumFailed | c[2].Receive.TcpChecksumSucceeded, 0u);
        EXPECT_EQ(g7::NdisReceivedFrames(nbls[1]).at(0), badIp);
        Return(nbls);
        DropAdapters();
    }
}

// A tagged frame arrives untagged with its priority and VLAN id in the 802.1Q
// information (the link start has the adapter extract tags).
TEST_F(ReceiveCorpusTest, ATaggedFrameArrivesWithItsTagInThe8021QInformation)
{
    Start(g7::ChipGeneration::G9);
    g7::FrameFields f = ToUs();
    f.payload_length = 300;
    f.vlan_tci = static_cast<uint16_t>(5 << 13 | 0x123);
    g7::FrameFields untagged = f;
    untagged.vlan_tci.reset();
    const std::vector<PNET_BUFFER_LIST> nbls = Receive({g7::BuildFrame(f)});
    ASSERT_EQ(nbls.size(), 1u);
    NDIS_NET_BUFFER_LIST_8021Q_INFO q;
    q.Value = NET_BUFFER_LIST_INFO(nbls[0], Ieee8021QNetBufferListInfo);
    EXPECT_EQ(q.TagHeader.UserPriority, 5u);
    EXPECT_EQ(q.TagHeader.VlanId, 0x123u);
    EXPECT_EQ(g7::NdisReceivedFrames(nbls[0]).at(0), g7::BuildFrame(untagged));
    Return(nbls);
}

// In-order segments of one flow that reach one DPC pass become one list with their
// count; its bytes are the first segment's headers and the flow's whole payload.
TEST_F(ReceiveCorpusTest, InOrderSegmentsOfOnePassAreCoalescedWithTheirCount)
{
    Start(g7::ChipGeneration::G9, {{"*RSCIPv4", 1}});
    g7::FrameFields f = ToUs();
    f.payload_length = 1000;
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> stream;
    for (uint32_t i = 0; i < 4; i++) {
        g7::FrameFields s = f;
        s.tcp_seq = f.tcp_seq + i * 1000;
        s.ipv4_id = static_cast<uint16_t>(f.ipv4_id + i);
        s.payload_seed = static_cast<uint8_t>(i * 1000);
        frames.push_back(g7::BuildFrame(s));
        const size_t payload = g7::OffsetsOf(s).payload;
        stream.insert(stream.end(), frames.back().begin() + payload, frames.back().end());
    }
    // The queue's DPC runs once, after all four entries are written.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (const auto& fr : frames) sim(a_).ReceiveFromPort(0, fr.data(), fr.size());
    KeLowerIrql(old);
    machine().Drain();
    const std::vector<PNET_BUFFER_LIST> nbls = g7::NdisTakeReceivedNbls(ndis(a_));
    ASSERT_FALSE(nbls.empty());
    ULONG segments = 0;
    std::vector<uint8_t> received;
    for (PNET_BUFFER_LIST nbl : nbls) {
        NDIS_RSC_NBL_INFO rsc;
        rsc.Value = NET_BUFFER_LIST_INFO(nbl, TcpRecvSegCoalesceInfo);
        segments += rsc.Info.CoalescedSegCount == 0 ? 1 : rsc.Info.CoalescedSegCount;
        const std::vector<uint8_t> bytes = g7::NdisReceivedFrames(nbl).at(0);
        received.insert(received.end(), bytes.begin() + g7::OffsetsOf(f).payload, bytes.end());
    }
    EXPECT_EQ(segments, 4u);
    EXPECT_EQ(received, stream);
    Return(nbls);
}

}  // namespace
