// The simulated adapter's per-port MAC counters: what reaches a port from the wire is
// counted by destination class whether or not a VI takes it, frames the MAC refuses
// count as errors, the loopback channel never counts, and the register window shows
// each port's counters as 64-bit words at 0x20000 + 0x2000 x port + R.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/machine.h"
#include "g7_formats.h"
#include "sim_dma_buffers.h"
#include "wdm.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr ULONG kTxOctets = 0x400, kTxFrames = 0x408, kTxBroadcast = 0x410, kTxMulticast = 0x418,
                kTxUnicast = 0x420, kTxError = 0x428;
constexpr ULONG kRxOctets = 0x540, kRxFrames = 0x548, kRxBroadcast = 0x550, kRxMulticast = 0x558,
                kRxUnicast = 0x560, kRxMtuError = 0x568, kRxCrcError = 0x578, kRxLengthError = 0x580,
                kRxNoBuffer = 0x610;

class SimPortStatsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g7::SimAdapterConfig config{};
        config.chip = g7::ChipGeneration::G9;
        adapter_ = std::make_unique<g7::SimAdapter>(machine_, config);
    }
    void TearDown() override
    {
        const auto faults = adapter_->Faults();
        EXPECT_TRUE(faults.empty()) << faults.front();
        dma_buffers_.FreeAll();
        adapter_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    static Bytes FrameTo(const std::array<uint8_t, 6>& mac, size_t payload = 46)
    {
        g7::FrameFields f;
        f.dst_mac = mac;
        f.l4 = g7::kIpProtoUdp;
        f.payload_length = payload;
        return g7::BuildFrame(f);
    }
    void Receive(ULONG port, const Bytes& frame) { adapter_->ReceiveFromPort(port, frame.data(), frame.size()); }

    // Counter R of `port` as the driver reads it: one 64-bit register read.
    ULONG64 Read64(ULONG port, ULONG reg)
    {
        return READ_REGISTER_ULONG64(
            reinterpret_cast<volatile ULONG64*>(adapter_->register_window() + 0x20000 + 0x2000 * port + reg));
    }
    ULONG Read32(ULONG port, ULONG reg)
    {
        return READ_REGISTER_ULONG(
            reinterpret_cast<volatile ULONG*>(adapter_->register_window() + 0x20000 + 0x2000 * port + reg));
    }

    // An ingress queue of `entries` (the adapter fills all but one) for VI 1 on port
    // 0, whose free list has 8 buffers announced; the VI takes every frame into it.
    void QueueForVi(ULONG entries)
    {
        dma_buffers_.Use(adapter_->dma_adapter());
        const ULONG fl_entries = 16;
        simtest::Buffer ring = dma_buffers_.Alloc(entries * 64);
        simtest::Buffer fl_ring = dma_buffers_.Alloc(fl_entries * 8 + 64);
        uint8_t cmd[64] = {};
        G7PutBe32(cmd, 0x10u << 24 | 0x00800000u | 0x00200000u | 0x00100000u);
        G7PutBe32(cmd + 4, 0x80000000u | 0x10000000u | 4);
        G7PutBe32(cmd + 0x10, ULONG{1} << 16 | 0x1000u);
        G7PutBe16(cmd + 0x14, 4 << 12 | 2);
        G7PutBe16(cmd + 0x16, static_cast<USHORT>(entries));
        G7PutBe64(cmd + 0x18, ring.bus);
        G7PutBe32(cmd + 0x20, 0x09000000u | 0x801u | 4u);
        G7PutBe16(cmd + 0x24, 0x01b0);
        G7PutBe16(cmd + 0x26, static_cast<USHORT>(fl_entries / 8 + 1));
        G7PutBe64(cmd + 0x28, fl_ring.bus);
        uint8_t reply[64] = {};
        ASSERT_EQ(adapter_->FirmwareMailbox(cmd, 64, reply), 0);
        const USHORT iq = G7GetBe16(reply + 0x08);
        const ULONG fl = G7GetBe16(reply + 0x0c);
        for (ULONG i = 0; i < fl_entries; i++) {
            simtest::Buffer b = dma_buffers_.Alloc(2048);
            G7PutBe64(fl_ring.va + i * 8, b.bus);
        }
        ULONG64 offset = 0;
        ULONG id = 0;
        ASSERT_EQ(adapter_->QueueDoorbellOffset(fl, false, &offset, &id), 0);
        KeMemoryBarrier();
        // A ring never announces its last unit: full and empty would look alike.
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + offset + 8), fl_entries / 8 - 1);
        adapter_->CreateVi(1, 0, 1);
        adapter_->SetRxMode(1, 1500, 1, -1, -1, -1);
        adapter_->SetRssTable(1, 0, 1, &iq, 1);
        adapter_->ConfigureRss(1, 0, iq, 0);
        adapter_->EnableViReceive(1, true);
    }

    // An Ethernet egress queue of 16 descriptors (completions to an ingress queue of its
    // own); Transmit() sends one frame through it as immediate data.
    void EgressQueue()
    {
        dma_buffers_.Use(adapter_->dma_adapter());
        simtest::Buffer iq_ring = dma_buffers_.Alloc(64 * 64);
        uint8_t cmd[64] = {};
        G7PutBe32(cmd, 0x10u << 24 | 0x00800000u | 0x00200000u | 0x00100000u);
        G7PutBe32(cmd + 4, 0x80000000u | 0x10000000u | 4);
        G7PutBe32(cmd + 0x10, 0x1000u);
        G7PutBe16(cmd + 0x14, (1 | 4) << 12 | 2);
        G7PutBe16(cmd + 0x16, 64);
        G7PutBe64(cmd + 0x18, iq_ring.bus);
        uint8_t reply[64] = {};
        ASSERT_EQ(adapter_->FirmwareMailbox(cmd, 64, reply), 0);
        const ULONG iq = G7GetBe16(reply + 0x0a);
        eq_ring_ = dma_buffers_.Alloc(kEqEntries * 64 + 64);
        uint8_t eq_cmd[48] = {};
        G7PutBe32(eq_cmd, 0x12u << 24 | 0x00800000u | 0x00200000u | 0x00100000u);
        G7PutBe32(eq_cmd + 4, 0x80000000u | 0x10000000u | 3);
        G7PutBe32(eq_cmd + 0x10, 0x00300000u | iq);
        G7PutBe32(eq_cmd + 0x14, 0x01350000u | (kEqEntries + 1));
        G7PutBe64(eq_cmd + 0x18, eq_ring_.bus);
        G7PutBe32(eq_cmd + 0x20, 0xc0000000u);
        ASSERT_EQ(adapter_->FirmwareMailbox(eq_cmd, 48, nullptr), 0);
        eq_ = G7GetBe32(eq_cmd + 8) & 0xfffff;
    }
    // Interfaces 0-3 are the ports, 4 and up their loopback channel.
    void Transmit(ULONG interface, const Bytes& frame)
    {
        const ULONG length = static_cast<ULONG>(frame.size());
        Bytes wr((32 + frame.size() + 15) / 16 * 16, 0);
        G7PutBe32(wr.data(), 0x08u << 24 | (16 + length));
        G7PutBe32(wr.data() + 16, 0xEEu << 24 | interface << 16);
        G7PutBe16(wr.data() + 22, static_cast<USHORT>(length));
        G7PutBe64(wr.data() + 24, 0xC000000000000000ull);  // no offload
        if (!frame.empty()) std::memcpy(wr.data() + 32, frame.data(), frame.size());
        G7PutBe32(wr.data() + 4, static_cast<ULONG>(wr.size() / 16));
        const ULONG descriptors = static_cast<ULONG>((wr.size() + 63) / 64);
        ASSERT_LE(eq_pidx_ + descriptors, kEqEntries);
        std::memcpy(eq_ring_.va + eq_pidx_ * 64, wr.data(), wr.size());
        eq_pidx_ += descriptors;
        ULONG64 offset = 0;
        ULONG id = 0;
        ASSERT_EQ(adapter_->QueueDoorbellOffset(eq_, false, &offset, &id), 0);
        KeMemoryBarrier();
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + offset + 8), descriptors);
    }

    static constexpr ULONG kEqEntries = 16;
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    std::unique_ptr<g7::SimAdapter> adapter_;
    simtest::DmaBuffers dma_buffers_;
    simtest::Buffer eq_ring_{};
    ULONG eq_ = 0;
    ULONG eq_pidx_ = 0;
};

constexpr std::array<uint8_t, 6> kUnicast = {0x02, 0x47, 0x37, 0x00, 0x00, 0x05};
constexpr std::array<uint8_t, 6> kMulticast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
constexpr std::array<uint8_t, 6> kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Every frame that reaches the port counts once, by its destination's class, whether a
// VI takes it or not; the other ports and the transmit side stay untouched.
TEST_F(SimPortStatsTest, ReceivedFramesCountByDestinationClassOnTheirPortOnly)
{
    const Bytes u = FrameTo(kUnicast, 100), m = FrameTo(kMulticast, 200), b = FrameTo(kBroadcast, 300);
    Receive(1, u);
    Receive(1, u);
    Receive(1, m);
    Receive(1, b);

    struct Expect {
        ULONG reg;
        ULONG64 value;
    };
    const Expect port1[] = {
        {kRxFrames, 4},  {kRxOctets, 2 * u.size() + m.size() + b.size()},
        {kRxUnicast, 2}, {kRxMulticast, 1},
        {kRxBroadcast, 1}, {kRxMtuError, 0},
        {kRxLengthError, 0}, {kRxNoBuffer, 0},
        {kTxFrames, 0},  {kTxOctets, 0},
    };
    for (const Expect& e : port1) {
        SCOPED_TRACE(::testing::Message() << std::hex << e.reg);
        EXPECT_EQ(adapter_->PortMacCounter(1, e.reg), e.value);
        EXPECT_EQ(Read64(1, e.reg), e.value) << "the register window shows the same";
    }
    for (ULONG port : {0u, 2u, 3u}) EXPECT_EQ(Read64(port, kRxFrames), 0u);
}

// A runt is a length error and nothing else; frames coming back on the loopback channel
// never pass the MAC.
TEST_F(SimPortStatsTest, RuntsAreLengthErrorsAndLoopbackFramesAreNotCounted)
{
    const Bytes runt(13, 0xff);
    Receive(0, runt);
    EXPECT_EQ(adapter_->PortMacCounter(0, kRxLengthError), 1u);
    EXPECT_EQ(adapter_->PortMacCounter(0, kRxFrames), 0u);
    EXPECT_EQ(adapter_->PortMacCounter(0, kRxOctets), 0u);

    const Bytes u = FrameTo(kUnicast);
    adapter_->ReceiveFromLoopback(0, u.data(), u.size());
    adapter_->ReceiveFromLoopback(0, runt.data(), runt.size());
    EXPECT_EQ(adapter_->PortMacCounter(0, kRxFrames), 0u);
    EXPECT_EQ(adapter_->PortMacCounter(0, kRxLengthError), 1u);
    EXPECT_EQ(adapter_->ReceiveCounters().loopback, 2u) << "the receive engine still saw them";
}

// A frame beyond the MTU of the only VI that accepts it is an MTU error of the port; a
// frame some VI takes (or that no VI wants) is not.
TEST_F(SimPortStatsTest, AFrameEveryAcceptingViRefusesForItsMtuIsAnMtuError)
{
    adapter_->CreateVi(5, 2, 0);
    adapter_->EnableViReceive(5, true);
    adapter_->SetRxMode(5, 1500, 1, -1, -1, -1);  // promiscuous
    Receive(2, FrameTo(kUnicast, 1500 - 28 + 4 + 1));  // one byte beyond MTU, header and tag
    EXPECT_EQ(adapter_->PortMacCounter(2, kRxMtuError), 1u);
    EXPECT_EQ(adapter_->PortMacCounter(2, kRxFrames), 1u) << "the MAC received it";
    Receive(2, FrameTo(kUnicast, 100));
    EXPECT_EQ(adapter_->PortMacCounter(2, kRxMtuError), 1u) << "no queue to take it is no MAC error";
    EXPECT_EQ(adapter_->ReceiveCounters().no_queue, 1u);
}

// A frame the ring (or the free list) has no room for is dropped for want of buffers:
// counted once at the port, while the frames that got in are not.
TEST_F(SimPortStatsTest, FramesWithoutRoomCountAsDroppedForWantOfBuffers)
{
    QueueForVi(4);
    const Bytes u = FrameTo(kUnicast);
    for (int i = 0; i < 5; i++) Receive(0, u);
    EXPECT_EQ(adapter_->ReceiveCounters().delivered, 3u);
    EXPECT_EQ(adapter_->ReceiveCounters().no_buffer, 2u);
    EXPECT_EQ(Read64(0, kRxNoBuffer), 2u);
    EXPECT_EQ(Read64(0, kRxFrames), 5u);
    EXPECT_EQ(Read64(0, kRxMtuError), 0u);
}

// What a port sends counts on its transmit side by destination class; a frame too short
// to name a destination still counts as a frame, and the loopback channel not at all.
TEST_F(SimPortStatsTest, SentFramesCountByDestinationClassOnTheTransmitSide)
{
    EgressQueue();
    const Bytes u = FrameTo(kUnicast, 100), m = FrameTo(kMulticast), b = FrameTo(kBroadcast);
    const Bytes stub = {0xff, 0xff, 0xff, 0xff};
    Transmit(2, u);
    Transmit(2, m);
    Transmit(2, b);
    Transmit(2, stub);
    Transmit(4 + 2, u);
    struct Expect {
        ULONG reg;
        ULONG64 value;
    };
    const Expect port2[] = {
        {kTxFrames, 4},    {kTxOctets, u.size() + m.size() + b.size() + stub.size()},
        {kTxUnicast, 1},   {kTxMulticast, 1},
        {kTxBroadcast, 1}, {kRxFrames, 0},
    };
    for (const Expect& e : port2) {
        SCOPED_TRACE(::testing::Message() << std::hex << e.reg);
        EXPECT_EQ(Read64(2, e.reg), e.value);
    }
    EXPECT_EQ(adapter_->TakeTransmittedFrames(2).size(), 4u);
    for (ULONG port : {0u, 1u, 3u}) EXPECT_EQ(Read64(port, kTxFrames), 0u);
}

// The window holds 64-bit counters: one 8-byte read sees the whole value, two 4-byte
// reads its halves; offsets between and beyond the counters read 0, and only counters
// can be added to.
TEST_F(SimPortStatsTest, TheWindowShowsSixtyFourBitCountersPerPort)
{
    adapter_->AddPortMacCounter(3, kRxCrcError, 0x123456789ull);
    adapter_->AddPortMacCounter(3, kTxError, 7);
    adapter_->AddPortMacCounter(3, kRxCrcError, 1);
    EXPECT_EQ(Read64(3, kRxCrcError), 0x12345678Aull);
    EXPECT_EQ(Read32(3, kRxCrcError), 0x2345678Au);
    EXPECT_EQ(Read32(3, kRxCrcError + 4), 0x1u);
    EXPECT_EQ(Read64(3, kTxError), 7u);
    EXPECT_EQ(Read64(2, kRxCrcError), 0u);

    adapter_->AddPortMacCounter(3, 0x3f8, 5);  // before the first counter
    adapter_->AddPortMacCounter(3, 0x618, 5);  // after the last
    adapter_->AddPortMacCounter(3, kTxUnicast + 4, 5);  // not a counter's start
    adapter_->AddPortMacCounter(4, kTxUnicast, 5);  // no such port
    EXPECT_EQ(Read64(3, 0x3f8), 0u);
    EXPECT_EQ(Read64(3, 0x618), 0u);
    EXPECT_EQ(Read64(3, kTxUnicast), 0u);
    EXPECT_EQ(adapter_->PortMacCounter(4, kTxUnicast), 0u);
    EXPECT_EQ(adapter_->PortMacCounter(3, kTxBroadcast), 0u);
    EXPECT_EQ(adapter_->PortMacCounter(3, kTxMulticast), 0u);
}

}  // namespace
