// The simulated adapter's receive engine: frames injected at a port land in free-list
// buffers with an RX_PKT entry whose every field is checked against the frame the
// builder made; the filters, RSS, VLAN extraction and checksum checks follow the
// VI's programming, and frames the rings cannot take are counted, never faults.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapter/sim_adapter_state.h"
#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/frames.h"
#include "g7/machine.h"
#include "g7_formats.h"
#include "g7bus.h"
#include "wdm.h"
#include "sim_dma_buffers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using g7::FrameFields;

// The first three bits are or-ed into word 0 of a mailbox command. kAllocate and kStart go into
// word 1, beside the command's length in units of 16 bytes: 4 for the 64-byte ingress queue
// command, 2 for the 32-byte control queue command.
constexpr uint32_t kRequest = 0x00800000, kWrite = 0x00200000, kExecute = 0x00100000;
constexpr uint32_t kAllocate = 0x80000000, kStart = 0x10000000;
constexpr uint8_t kPf = 0;
// Serves both as the VI's number and, in ProgramVi, as the index of its exact-match address entry.
// The MAC filter test relies on the two being equal.
constexpr USHORT kReceiveVi = 1;

// The key of the published Toeplitz verification suite.
constexpr std::array<uint8_t, 40> kKey = {0x6d, 0x5a, 0x56, 0xda, 0x25, 0x5b, 0x0e, 0xc2, 0x41, 0x67,
                                          0x25, 0x3d, 0x43, 0xa3, 0x8f, 0xb0, 0xd0, 0xca, 0x2b, 0xcb,
                                          0xae, 0x7b, 0x30, 0xb4, 0x77, 0xcb, 0x2d, 0xa3, 0x80, 0x30,
                                          0xf2, 0x0c, 0x6a, 0x42, 0xb7, 0x3b, 0xbe, 0xac, 0x01, 0xfa};

// The address ProgramVi enters for the VI, so unicast frames to it pass without promiscuous mode.
// kOtherMac differs from it in the last byte alone and has no entry unless a test makes one.
constexpr std::array<uint8_t, 6> kOurMac = {0x00, 0x07, 0x43, 0x00, 0x00, 0x02};
constexpr std::array<uint8_t, 6> kOtherMac = {0x00, 0x07, 0x43, 0x00, 0x00, 0x09};
constexpr std::array<uint8_t, 6> kBroadcastAddress = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// The two groups have to fall on different bits of the 64-bit address hash. If they shared one,
// the filter row that sends group A against group B's bit would be delivered. The filter test
// asserts this before it starts.
constexpr std::array<uint8_t, 6> kGroupA = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x05};
constexpr std::array<uint8_t, 6> kGroupB = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x26};

using simtest::Buffer;

// One ingress queue with free list 0 and the buffers posted to it, and the reader's
// cursor over its ring.
struct Queue {
    // Three ids come back for one queue and are not interchangeable. qid finds the ingress
    // doorbell and credits, and fl does the same for the free list. absolute_id is what RSS
    // tables, default queues, filters and interrupt connections name.
    ULONG qid = 0;
    ULONG absolute_id = 0;
    ULONG fl = 0;
    Buffer ring{};
    // Ring size in 64-byte units, including the last one, which never holds an entry: a ring of 32
    // gives 31 entries.
    ULONG entries = 0;
    Buffer fl_ring{};
    ULONG fl_entries = 0;
    std::vector<Buffer> buffers;  // by free-list slot
    // The reader's place in the ring, together with the generation it expects there. An entry is
    // new when its generation bit equals `generation`, which starts at 1 and flips at each wrap,
    // so entries of the previous pass are not taken for new ones.
    ULONG next_entry = 0;
    ULONG generation = 1;
    // Counts on without wrapping and is reduced modulo fl_entries where it is used. It must
    // advance by exactly the buffers each frame took, or every later frame is gathered from the
    // wrong place.
    ULONG next_buffer = 0;
    // The reader gives entries and buffers back as a driver does (credit per entry,
    // buffers in units of 8); off, the test does it by hand.
    bool recycle = true;
    // Buffers read but not yet announced again. The free-list doorbell counts in eights, so up to
    // 7 wait here for the next frames.
    ULONG buffers_to_repost = 0;
};

// One entry as read back, with the frame gathered from the buffers it took.
struct Received {
    // A copy, so the fields stay readable after the credit is returned and the adapter may write
    // the slot again.
    std::array<uint8_t, 64> entry{};
    Bytes frame;
    ULONG buffers = 0;

    uint8_t Flags() const { return entry[G7NIC_RX_PKT_FLAGS]; }
    USHORT Tci() const { return G7GetBe16(entry.data() + G7NIC_RX_PKT_VLAN_TCI); }
    USHORT Length() const { return G7GetBe16(entry.data() + G7NIC_RX_PKT_LENGTH); }
    ULONG L2() const { return G7GetBe32(entry.data() + G7NIC_RX_PKT_L2_INFO); }
    // The IP header length sits above bit 6 and the TCP header length below it: 20 and 20 bytes
    // give 20 << 6 | 20 = 1300. For UDP and other protocols the lower part is 0.
    USHORT HeaderLengths() const { return G7GetBe16(entry.data() + G7NIC_RX_PKT_HDR_LENGTHS); }
    // The format depends on the chip: G7 has separate bits for the IP and the TCP/UDP checksum,
    // while G9 folds both into one compressed bit and sets tunnel bits on loopback frames.
    USHORT Errors() const { return G7GetBe16(entry.data() + G7NIC_RX_PKT_ERROR_VECTOR); }
    // 0 means no hash was taken. Otherwise the kind is in bits 4 and up (1 addresses only, 2 TCP
    // ports, 3 UDP ports), with 0x40 added for IPv6.
    uint8_t HashType() const { return entry[G7NIC_RSP_HASH_TYPE]; }
    ULONG Hash() const { return G7GetBe32(entry.data() + G7NIC_RSP_HASH_VALUE); }
};

// The headers take 14 + 20 + 20 = 54 bytes, so the built frame is payload + 54 bytes long. Tests
// that need an exact frame length subtract 54 first.
FrameFields Tcp4(size_t payload = 64)
{
    FrameFields f;
    f.payload_length = payload;
    f.payload_seed = 0x41;
    return f;
}

FrameFields Ip6(FrameFields f)
{
    // Only the version and addresses change, so the protocol, ports and payload chosen by the
    // caller survive. The addresses are those of the first IPv6 row in the verification vectors.
    f.ip_version = 6;
    f.src_ip = {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x1f, 0xff, 0, 0, 0, 0, 0, 0, 0, 7};
    f.dst_ip = {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 1};
    return f;
}

FrameFields To(FrameFields f, const std::array<uint8_t, 6>& mac)
{
    f.dst_mac = mac;
    return f;
}

// The Toeplitz input the adapter hashes for an IPv4/IPv6 frame.
Bytes HashInput(const FrameFields& f, bool ports)
{
    // Addresses are held in 16-byte arrays whatever the version, and IPv4 uses the first four
    // bytes. The input is therefore 8 bytes for IPv4 or 32 for IPv6, and 4 more with ports.
    const size_t address = f.ip_version == 4 ? 4 : 16;
    Bytes in(f.src_ip.begin(), f.src_ip.begin() + address);
    in.insert(in.end(), f.dst_ip.begin(), f.dst_ip.begin() + address);
    if (ports) {
        for (uint16_t port : {f.src_port, f.dst_port}) {
            // Ports are hashed in network order, source first: 2794 is 0x0aea and goes in as 0x0a,
            // 0xea. Swapping either order gives another hash and so another queue.
            in.push_back(static_cast<uint8_t>(port >> 8));
            in.push_back(static_cast<uint8_t>(port));
        }
    }
    return in;
}

// Fixture around one simulated adapter with a ready queue and VI. Tests inject with Receive, read
// back with Next or Only and finish with ExpectNoFaults. Next and CreateQueue take the packet
// shift and buffer sizes from config_, so it has to describe the adapter that is running.
class SimReceiveTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    g7::SimAdapterConfig config_ = DefaultConfig(g7::ChipGeneration::G7);
    std::unique_ptr<g7::SimAdapter> adapter_;
    simtest::DmaBuffers dma_buffers_;
    Queue q_;

    static g7::SimAdapterConfig DefaultConfig(g7::ChipGeneration chip)
    {
        g7::SimAdapterConfig c{};
        c.chip = chip;
        c.pf_number = kPf;
        return c;
    }

    void SetUp() override { Start(); }

    void TearDown() override
    {
        Stop();
        // Whatever the machine still reports at shutdown fails the test. Stop has to run first, so
        // that the fixture's own buffers and adapter are gone by then.
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    void Stop()
    {
        // Start calls Stop too, and in SetUp there is no adapter yet.
        if (!adapter_) return;
        // The buffers were allocated through the adapter's DMA adapter, so they go back while it
        // still exists.
        dma_buffers_.FreeAll();
        adapter_.reset();
    }

    // A new adapter with one queue and a VI programmed as the driver's link start and
    // RSS set-up leave it.
    void Start()
    {
        Stop();
        adapter_ = std::make_unique<g7::SimAdapter>(machine_, config_);
        // Has to precede the first Alloc, which CreateQueue makes on the next step; after a
        // restart it also replaces the old adapter's DMA adapter.
        dma_buffers_.Use(adapter_->dma_adapter());
        // 31 usable entries, and 56 of the 64 free-list slots announced. The queue comes before
        // the VI because ProgramVi needs the absolute id the firmware assigns.
        q_ = CreateQueue(32, 64, 56);
        ProgramVi(kReceiveVi, 0, q_);
    }

    void Restart(g7::ChipGeneration chip)
    {
        // The whole configuration is replaced, so earlier changes to it are lost. Queues and
        // buffers made before are gone, q_ is a new queue and the counters start again from 0.
        config_ = DefaultConfig(chip);
        Start();
    }

    Buffer Alloc(ULONG length) { return dma_buffers_.Alloc(length); }

    // An ingress queue of `entries` with a free list of `fl_entries` slots, of which
    // `posted` (a multiple of 8) hold buffers of size index `size_index`.
    Queue CreateQueue(ULONG entries, ULONG fl_entries, ULONG posted, ULONG size_index = 0, bool forwarded = false)
    {
        Queue q;
        q.entries = entries;
        q.fl_entries = fl_entries;
        q.ring = Alloc(entries * 64);
        // 8 bytes for each slot and 64 more at the end. The command gives the same size in 64-byte
        // units: 64 slots make 576 bytes, which is 64 / 8 + 1 = 9 units.
        q.fl_ring = Alloc(fl_entries * 8 + 64);
        uint8_t cmd[64] = {};
        G7PutBe32(cmd, 0x10u << 24 | kRequest | kWrite | kExecute | kPf << 8);
        G7PutBe32(cmd + 4, kAllocate | kStart | 4);
        G7PutBe32(cmd + 0x10, ULONG{kReceiveVi} << 16 | (forwarded ? 0x8000u : 0u) | 0x1000u);
        G7PutBe16(cmd + 0x14, (0 | 4) << 12 | 2);
        G7PutBe16(cmd + 0x16, static_cast<USHORT>(entries));
        G7PutBe64(cmd + 0x18, q.ring.bus);
        G7PutBe32(cmd + 0x20, 0x09000000u | 0x801u | 4u);
        G7PutBe16(cmd + 0x24, 0x01b0);
        G7PutBe16(cmd + 0x26, static_cast<USHORT>(fl_entries / 8 + 1));
        G7PutBe64(cmd + 0x28, q.fl_ring.bus);
        uint8_t reply[64] = {};
        // A fatal assertion cannot be used in a function that returns a value, so a firmware error
        // is recorded here and the function carries on with the zeroed reply.
        EXPECT_EQ(adapter_->FirmwareMailbox(cmd, 64, reply), 0);
        q.absolute_id = G7GetBe16(reply + 0x08);
        q.qid = G7GetBe16(reply + 0x0a);
        q.fl = G7GetBe16(reply + 0x0c);
        const ULONG capacity = config_.free_list_buffer_sizes[size_index];
        // Every slot holds a buffer; `posted` of them are announced.
        for (ULONG i = 0; i < fl_entries; i++) {
            // The slots keep these buffers for the life of the queue. Giving buffers back is
            // therefore just a doorbell write, and slot i is always buffers[i], which is how Next
            // finds the data.
            q.buffers.push_back(Alloc(capacity));
            // The size index shares the word with the bus address, in its low bits. This works
            // only while the buffer's alignment leaves those bits clear.
            G7PutBe64(q.fl_ring.va + i * 8, q.buffers[i].bus | size_index);
        }
        // The doorbell takes units of 8, so 56 buffers are announced as 7 and a remainder would be
        // lost. With 0 posted the queue starts without buffer credit.
        if (posted) Ring(q, posted / 8);
        return q;
    }

    void Ring(const Queue& q, ULONG units)
    {
        ULONG64 offset = 0;
        ULONG id = 0;
        // `false` asks for the egress side, where free lists live; ingress queues are looked up
        // with `true`. On failure the assertion returns before the write, since the offset would
        // be meaningless.
        ASSERT_EQ(adapter_->QueueDoorbellOffset(q.fl, false, &offset, &id), 0);
        // The slot contents must be visible before the doorbell announces them, or the adapter
        // could fetch a stale address.
        KeMemoryBarrier();
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + offset + 8), units);
    }

    void ProgramVi(USHORT vi, ULONG port, const Queue& q)
    {
        // The VI has to exist before its modes, address entry and RSS state can be set. Receive is
        // enabled last, so that no frame meets a half-programmed VI.
        adapter_->CreateVi(vi, port, 64);
        // In order: an MTU of 1500, promiscuous off, all-multicast, broadcast and VLAN extraction
        // on. In later calls -1 keeps a setting as it is.
        adapter_->SetRxMode(vi, 1500, 0, 1, 1, 1);
        adapter_->SetMacEntry(vi, vi, kOurMac.data());
        adapter_->SetRssKey(0, kKey.data());
        // All 64 slots name the same queue, so whatever a frame hashes to, it lands in `q`. Tests
        // that want several queues replace the table.
        std::vector<USHORT> table(64, static_cast<USHORT>(q.absolute_id));
        adapter_->SetRssTable(vi, 0, 64, table.data(), 64);
        adapter_->ConfigureRss(vi, 0x1f, q.absolute_id, 0);
        adapter_->EnableViReceive(vi, true);
    }

    void Receive(const FrameFields& f, ULONG port = 0) { Receive(g7::BuildFrame(f), port); }
    void Receive(const Bytes& frame, ULONG port = 0) { adapter_->ReceiveFromPort(port, frame.data(), frame.size()); }

    // The next entry of `q` once the adapter wrote it, with the frame gathered from
    // the buffers in ring order (the first at the packet shift).
    std::optional<Received> Next(Queue& q)
    {
        const uint8_t* e = q.ring.va + q.next_entry * 64;
        // The generation bit is the only sign that an entry was written; nothing here waits. The
        // adapter has to be done when ReceiveFromPort returns, otherwise this answers nullopt.
        if (((e[G7NIC_RSP_GEN_BYTE] & G7NIC_RSP_GEN_BIT) != 0) != (q.generation != 0)) return std::nullopt;
        Received r;
        std::memcpy(r.entry.data(), e, 64);
        // The ring's last 64 bytes are not an entry. With 32 entries the cursor runs from 0 to 30,
        // then returns to 0 and expects the opposite generation.
        if (++q.next_entry == q.entries - 1) {
            q.next_entry = 0;
            q.generation ^= 1;
        }
        // The mask takes off the new-buffer flag that shares the word with the length.
        const ULONG payload = G7GetBe32(e + G7NIC_RSP_FL_LENGTH) & G7NIC_RSP_FL_LENGTH_MASK;
        size_t offset = config_.packet_shift;
        // Each frame begins in a fresh buffer, and the length alone tells how many follow. With
        // 2048-byte buffers and a shift of 2, 5000 bytes are gathered as 2046 + 2048 + 906, three
        // buffers. A length of 0 takes none.
        while (r.frame.size() < payload) {
            const Buffer& b = q.buffers[q.next_buffer++ % q.fl_entries];
            const size_t n = std::min<size_t>(b.length - offset, payload - r.frame.size());
            r.frame.insert(r.frame.end(), b.va + offset, b.va + offset + n);
            // The shift applies to the first buffer of a frame only.
            offset = 0;
            r.buffers++;
        }
        // This comes after the entry and frame have been copied out. Once credit is returned the
        // adapter is free to overwrite both.
        if (q.recycle) {
            ULONG64 doorbell = 0;
            ULONG id = 0;
            EXPECT_EQ(adapter_->QueueDoorbellOffset(q.qid, true, &doorbell, &id), 0);
            // The low bits return one entry. The field at bit 13 is the one the interrupt test
            // sets to 6 to arm the queue; 7 is used wherever a test only returns entries.
            WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + doorbell + 0x14),
                                 1 | 7u << 13);
            q.buffers_to_repost += r.buffers;
            // Three frames of three buffers each make 9: one unit of 8 is announced and 1 is
            // carried over to the next frame.
            if (q.buffers_to_repost >= 8) {
                Ring(q, q.buffers_to_repost / 8);
                q.buffers_to_repost %= 8;
            }
        }
        return r;
    }

    // For tests that expect exactly one entry. The check for a second one is itself a read, so a
    // surplus entry is consumed and, with recycle on, returned.
    Received Only(Queue& q)
    {
        std::optional<Received> r = Next(q);
        EXPECT_TRUE(r) << "no entry";
        // An empty result lets the caller's own expectations fail instead of dereferencing
        // nothing.
        if (!r) return Received{};
        EXPECT_FALSE(Next(q)) << "more than one entry";
        return *r;
    }

    // A frame that is filtered or dropped should show in the counters and nowhere else. Most tests
    // end with this, so a device fault fails them even when the frames came out right.
    void ExpectNoFaults()
    {
        for (const auto& f : adapter_->Faults()) ADD_FAILURE() << "device fault: " << f;
    }
};

// --- Toeplitz ---------------------------------------------------------------------------

TEST(ToeplitzHashTest, PublishedVerificationVectors)
{
    // IPv4 rows fill the first four bytes of each address and leave the rest zero, which HashInput
    // ignores. Ports are in host order here.
    struct Row {
        std::array<uint8_t, 16> src, dst;
        int version;
        uint16_t src_port, dst_port;
        ULONG without_ports, with_ports;
    };
    const Row rows[] = {
        {{66, 9, 149, 187}, {161, 142, 100, 80}, 4, 2794, 1766, 0x323e8fc2, 0x51ccc178},
        {{199, 92, 111, 2}, {65, 69, 140, 83}, 4, 14230, 4739, 0xd718262a, 0xc626b0ea},
        {{24, 19, 198, 95}, {12, 22, 207, 184}, 4, 12898, 38024, 0xd2d0a5de, 0x5c2b394a},
        {{38, 27, 205, 30}, {209, 142, 163, 6}, 4, 48228, 2217, 0x82989176, 0xafc7327f},
        {{153, 39, 163, 191}, {202, 188, 127, 2}, 4, 44251, 1303, 0x5d1809c5, 0x10e828a2},
        {{0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x1f, 0xff, 0, 0, 0, 0, 0, 0, 0, 7},
         {0x3f, 0xfe, 0x25, 0x01, 0x02, 0x00, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 1}, 6, 2794, 1766, 0x2cc18cd5,
         0x40207d3d},
        {{0x3f, 0xfe, 0x05, 0x01, 0x00, 0x08, 0, 0, 0x02, 0x60, 0x97, 0xff, 0xfe, 0x40, 0xef, 0xab},
         {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 6, 14230, 4739, 0x0f0c461c, 0xdde51bbf},
        {{0x3f, 0xfe, 0x19, 0x00, 0x45, 0x45, 0x00, 0x03, 0x02, 0x00, 0xf8, 0xff, 0xfe, 0x21, 0x67, 0xcf},
         {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0xf8, 0xff, 0xfe, 0x21, 0x67, 0xcf}, 6, 44251, 38024,
         0x4b61e985, 0x02d1feef},
    };
    // The receive engine hashes with the key's table: the same published values.
    auto table = std::make_unique<g7::ToeplitzTable>();
    g7::BuildToeplitzTable(kKey.data(), *table);
    // Each row is checked four ways: with and without ports, hashing straight from the key and
    // through the prepared table. The two routes must agree, because the other tests predict
    // queues with the first.
    for (const Row& r : rows) {
        FrameFields f;
        f.ip_version = r.version;
        f.src_ip = r.src;
        f.dst_ip = r.dst;
        f.src_port = r.src_port;
        f.dst_port = r.dst_port;
        SCOPED_TRACE(testing::Message() << "IPv" << r.version << " source port " << r.src_port);
        const Bytes two = HashInput(f, false), four = HashInput(f, true);
        EXPECT_EQ(g7::ToeplitzHash(kKey.data(), two.data(), two.size()), r.without_ports);
        EXPECT_EQ(g7::ToeplitzHash(kKey.data(), four.data(), four.size()), r.with_ports);
        EXPECT_EQ(g7::ToeplitzHash(*table, two.data(), two.size()), r.without_ports);
        EXPECT_EQ(g7::ToeplitzHash(*table, four.data(), four.size()), r.with_ports);
    }
}

// The offload engine checks every TCP segment's sums before it looks the connection
// up: a good segment of any length passes, a flipped bit anywhere fails it.
TEST(OffloadSegmentParserTest, ChecksumsHoldForGoodSegmentsAndFailForAnyFlippedBit)
{
    // The lengths cover the empty segment, odd sizes, where the last byte has no partner in the
    // 16-bit sum, and the full segments of a 1500-byte MTU: 1460 for IPv4 and 1440 for IPv6.
    struct Row {
        int version;
        size_t payload;
        bool vlan;
    };
    for (const Row& r : {Row{4, 0, false}, Row{4, 1, false}, Row{4, 33, true}, Row{4, 1460, false},
                         Row{6, 7, false}, Row{6, 1440, true}}) {
        FrameFields f;
        f.ip_version = r.version;
        if (r.version == 6) {
            f.src_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            f.dst_ip = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
        }
        if (r.vlan) f.vlan_tci = 5;
        f.payload_length = r.payload;
        f.payload_seed = 0xf0;
        SCOPED_TRACE(testing::Message() << "IPv" << r.version << ", " << r.payload << " payload bytes");
        Bytes frame = g7::BuildFrame(f, true);
        g7::TcpSegmentView view;
        // Parsing and checking are separate results: a segment with a wrong sum still parses, and
        // only the view's flags tell. The damaged copies below depend on this.
        ASSERT_TRUE(g7::ParseTcpFrame(frame.data(), frame.size(), &view));
        EXPECT_TRUE(view.ip_checksum_ok);
        EXPECT_TRUE(view.checksum_ok);
        EXPECT_EQ(view.payload_length, r.payload);
        // A bit of the TCP header, of the segment's last byte and of the source address.
        const size_t l4 = view.l3 + view.ip_header;
        // The source address is at byte 8 of an IPv6 header and byte 12 of an IPv4 one. It is
        // outside the segment but enters the TCP sum through the pseudo-header.
        const size_t source = view.l3 + (r.version == 6 ? 8 : 12);
        // Without payload there is no last data byte, so byte 13 of the TCP header, its flags, is
        // taken instead.
        const size_t last = r.payload == 0 ? l4 + 13 : l4 + view.tcp_header + r.payload - 1;
        for (size_t at : {l4 + 4, last, source}) {
            Bytes bad = frame;
            // Flipping one bit changes a 16-bit word by a power of two, which is never a multiple
            // of 65535, so the ones' complement sum has to change. Two flips could cancel out, so
            // each copy gets just one.
            bad[at] ^= 0x10;
            ASSERT_TRUE(g7::ParseTcpFrame(bad.data(), bad.size(), &view));
            EXPECT_FALSE(view.checksum_ok) << "bit flipped at " << at;
        }
    }
}

// --- The frame and its entry ----------------------------------------------------------

TEST_F(SimReceiveTest, FrameLandsAtThePacketShiftWithAnRxPktEntryDescribingIt)
{
    FrameFields f = Tcp4(100);
    f.ip_options = {1, 1, 1, 0};                         // IP header of 24 bytes
    f.tcp_options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // TCP header of 32 bytes
    const Bytes frame = g7::BuildFrame(f);
    // With the automatic return off, the credit counts below still show what this one frame used,
    // even after Only has read it.
    q_.recycle = false;
    Receive(frame);
    const Received r = Only(q_);
    EXPECT_EQ(r.frame, frame);
    EXPECT_EQ(r.buffers, 1u);
    EXPECT_EQ(r.entry[G7NIC_RSP_OPCODE], G7NIC_CPL_RX_PKT);
    EXPECT_EQ(r.entry[G7NIC_RSP_PAYLOAD], G7NIC_CPL_RX_PKT);
    EXPECT_EQ(r.entry[G7NIC_RSP_GEN_BYTE], 0x80) << "generation 1, payload in free-list buffers";
    // The length word carries the new-buffer flag along with the size, here 14 + 24 + 32 + 100 =
    // 170 bytes.
    EXPECT_EQ(G7GetBe32(r.entry.data() + G7NIC_RSP_FL_LENGTH), G7NIC_RSP_FL_NEW_BUFFER | frame.size());
    EXPECT_EQ(r.Length(), frame.size());
    EXPECT_EQ(r.Flags(), G7NIC_RX_PKT_CSUM_CALCULATED) << "interface 0, checksums checked";
    // The low byte is the Ethernet header length, 14 without a tag. The destination class bits are
    // absent because unicast is class 0.
    EXPECT_EQ(r.L2(), G7NIC_RX_L2_COALESCIBLE | G7NIC_RX_L2_IPV4 | G7NIC_RX_L2_TCP | G7NIC_RX_L2_PUSH | 14u);
    EXPECT_EQ(r.HeaderLengths(), 24u << 6 | 32u);
    EXPECT_EQ(r.Errors(), 0u);
    // One of the 56 posted buffers is gone. On the next line one of the 31 usable ring entries is,
    // which leaves 30.
    EXPECT_EQ(adapter_->FreeListCredits(q_.fl), 55u);
    EXPECT_EQ(adapter_->IngressCredits(q_.qid), 30u);
    const g7::SimReceiveCounters c = adapter_->ReceiveCounters();
    EXPECT_EQ(c.frames, 1u);
    EXPECT_EQ(c.delivered, 1u);
    EXPECT_EQ(c.delivered_bytes, frame.size());
    EXPECT_EQ(adapter_->PortCounters(0).rx_frames, 1u);
    ExpectNoFaults();
}

TEST_F(SimReceiveTest, LayerTwoInfoTellsTheProtocolsPushCoalescibilityAndDestinationClass)
{
    auto with_flags = [](uint8_t flags) {
        FrameFields f = Tcp4();
        f.tcp_flags = flags;
        return f;
    };
    FrameFields udp = Tcp4();
    udp.l4 = g7::kIpProtoUdp;
    FrameFields gre = Tcp4();
    gre.l4 = 47;
    FrameFields udp6 = Ip6(udp);
    struct Case {
        const char* name;
        FrameFields frame;
        ULONG l2;
        USHORT header_lengths;
    };
    // The part that the unicast TCP/IPv4 rows share. Only segments carrying ACK alone or ACK with
    // PSH add the coalescible bit; SYN, FIN, RST and URG each take it away.
    const ULONG tcp4 = G7NIC_RX_L2_IPV4 | G7NIC_RX_L2_TCP | 14u;
    const Case cases[] = {
        {"plain ACK", with_flags(g7::kTcpAck), tcp4 | G7NIC_RX_L2_COALESCIBLE, 20u << 6 | 20u},
        {"ACK+PSH", with_flags(g7::kTcpAck | g7::kTcpPsh), tcp4 | G7NIC_RX_L2_COALESCIBLE | G7NIC_RX_L2_PUSH,
         20u << 6 | 20u},
        {"SYN", with_flags(g7::kTcpSyn), tcp4, 20u << 6 | 20u},
        {"FIN", with_flags(g7::kTcpAck | g7::kTcpFin), tcp4, 20u << 6 | 20u},
        {"RST", with_flags(g7::kTcpRst), tcp4, 20u << 6 | 20u},
        {"URG", with_flags(g7::kTcpAck | g7::kTcpUrg), tcp4, 20u << 6 | 20u},
        {"TCP over IPv6", Ip6(Tcp4()),
         G7NIC_RX_L2_IPV6 | G7NIC_RX_L2_TCP | G7NIC_RX_L2_COALESCIBLE | G7NIC_RX_L2_PUSH | 14u, 40u << 6 | 20u},
        {"UDP", udp, G7NIC_RX_L2_IPV4 | G7NIC_RX_L2_UDP | 14u, 20u << 6},
        {"UDP over IPv6", udp6, G7NIC_RX_L2_IPV6 | G7NIC_RX_L2_UDP | 14u, 40u << 6},
        {"other IP protocol", gre, G7NIC_RX_L2_IPV4 | 14u, 20u << 6},
        {"broadcast", To(with_flags(g7::kTcpAck), kBroadcastAddress),
         tcp4 | G7NIC_RX_L2_COALESCIBLE | G7NIC_RX_CLASS_BROADCAST << G7NIC_RX_L2_CLASS_SHIFT, 20u << 6 | 20u},
        {"multicast", To(with_flags(g7::kTcpAck), kGroupA),
         tcp4 | G7NIC_RX_L2_COALESCIBLE | G7NIC_RX_CLASS_MULTICAST << G7NIC_RX_L2_CLASS_SHIFT, 20u << 6 | 20u},
    };
    // The broadcast and multicast rows get through because ProgramVi leaves both modes on. Each
    // case reads its entry before the next is sent, so an extra or missing entry is blamed on the
    // right row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Receive(c.frame);
        const Received r = Only(q_);
        EXPECT_EQ(r.L2(), c.l2);
        EXPECT_EQ(r.HeaderLengths(), c.header_lengths);
        EXPECT_EQ(r.Errors(), 0u);
        EXPECT_EQ(r.frame, g7::BuildFrame(c.frame));
    }
    ExpectNoFaults();
}

// --- Filters ------------------------------------------------------------------------------

TEST_F(SimReceiveTest, FiltersAcceptWhatTheVisModesEntriesAndHashesAllow)
{
    struct Case {
        const char* name;
        std::array<uint8_t, 6> dst;
        LONG promiscuous, all_multicast, broadcast;
        bool group_a_entry;        // an exact entry for group A
        ULONG64 multicast_hash;    // command 115
        bool delivered;
    };
    // The hash reduces an address to one of 64 bits, and a frame passes when its bit is set in the
    // VI's vector.
    const ULONG64 hash_b = 1ull << g7::MacAddressHashBit(kGroupB.data());
    // Every row sets all the state it depends on and turns on as little as possible, so a delivery
    // has one possible cause. The "broadcast off" row has all-multicast on to show that this mode
    // does not let broadcast in.
    const Case cases[] = {
        {"unicast entry hit", kOurMac, 0, 0, 0, false, 0, true},
        {"unicast miss", kOtherMac, 0, 0, 1, false, 0, false},
        {"unicast miss, promiscuous", kOtherMac, 1, 0, 0, false, 0, true},
        {"broadcast on", kBroadcastAddress, 0, 0, 1, false, 0, true},
        {"broadcast off", kBroadcastAddress, 0, 1, 0, false, 0, false},
        {"broadcast off, promiscuous", kBroadcastAddress, 1, 0, 0, false, 0, true},
        {"multicast, nothing", kGroupA, 0, 0, 1, false, 0, false},
        {"multicast, exact entry", kGroupA, 0, 0, 0, true, 0, true},
        {"multicast, other group's entry", kGroupB, 0, 0, 0, true, 0, false},
        {"multicast, hash bit", kGroupB, 0, 0, 0, false, hash_b, true},
        {"multicast, other bit", kGroupA, 0, 0, 0, false, hash_b, false},
        {"multicast, all-multicast", kGroupB, 0, 1, 0, false, 0, true},
    };
    ASSERT_NE(g7::MacAddressHashBit(kGroupA.data()), g7::MacAddressHashBit(kGroupB.data()));
    // The adapter's counters run on through all rows, so the expected totals are kept here and
    // compared after each one.
    uint64_t delivered = 0, filtered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adapter_->SetRxMode(kReceiveVi, -1, c.promiscuous, c.all_multicast, c.broadcast, -1);
        // `false` picks the multicast vector. It is written for every row, 0 included, so a bit
        // from an earlier row cannot let a frame in.
        adapter_->SetAddressHash(kReceiveVi, false, c.multicast_hash);
        if (c.group_a_entry) {
            // Index 7 keeps clear of the VI's own address entry at index 1. The other branch
            // removes it again for rows that must not match it.
            adapter_->SetMacEntry(7, kReceiveVi, kGroupA.data());
        } else {
            adapter_->ClearMacEntry(7);
        }
        const Bytes frame = g7::BuildFrame(To(Tcp4(), c.dst));
        Receive(frame);
        // Next is used rather than Only because no entry at all is a correct outcome for the
        // filtered rows.
        std::optional<Received> r = Next(q_);
        EXPECT_EQ(r.has_value(), c.delivered);
        if (r) {
            EXPECT_EQ(r->frame, frame);
        }
        (c.delivered ? delivered : filtered)++;
        EXPECT_EQ(adapter_->ReceiveCounters().delivered, delivered);
        EXPECT_EQ(adapter_->ReceiveCounters().filtered, filtered);
    }

    // A VI on another port, or with receive off, sees nothing.
    Receive(Tcp4(), 1);
    // The frame sent just before went to port 1 while the VI is on port 0. Together with the one
    // sent after receive is turned off, it makes the two extra filtered frames.
    adapter_->EnableViReceive(kReceiveVi, false);
    Receive(Tcp4(), 0);
    EXPECT_FALSE(Next(q_));
    EXPECT_EQ(adapter_->ReceiveCounters().filtered, filtered + 2);
    // The unicast hash covers unicast addresses only.
    adapter_->EnableViReceive(kReceiveVi, true);
    // `true` picks the unicast vector. The second row showed this address being refused, so the
    // delivery below comes from this bit alone.
    adapter_->SetAddressHash(kReceiveVi, true, 1ull << g7::MacAddressHashBit(kOtherMac.data()));
    Receive(To(Tcp4(), kOtherMac));
    EXPECT_TRUE(Next(q_));
    ExpectNoFaults();
}

TEST_F(SimReceiveTest, FramesBeyondTheMtuAreDroppedAsOversize)
{
    // VLAN extraction is turned off as well, so the tag is still in the frame when its length is
    // judged.
    adapter_->SetRxMode(kReceiveVi, 1000, -1, -1, -1, 0);
    FrameFields f = Tcp4(1000 - 40);  // a datagram of exactly the MTU
    Receive(f);
    EXPECT_TRUE(Next(q_));
    f.vlan_tci = 5;  // the tag's four bytes are allowed for
    Receive(f);
    EXPECT_TRUE(Next(q_));
    // The payload is now 961 bytes, so the datagram is 1001 with its headers: one byte over, with
    // the tag already allowed for. The frame grows from 1018 to 1019 bytes.
    f.payload_length++;
    Receive(f);
    EXPECT_FALSE(Next(q_));
    EXPECT_EQ(adapter_->ReceiveCounters().oversize, 1u);
    ExpectNoFaults();
}

// --- VLAN ---------------------------------------------------------------------------------

TEST_F(SimReceiveTest, VlanExtractionStripsTheTagOnlyWhenTheViAsksForIt)
{
    FrameFields tagged = Tcp4(80);
    tagged.vlan_tci = 0xa00c;  // priority 5, VLAN 12
    FrameFields plain = tagged;
    plain.vlan_tci.reset();

    Receive(tagged);
    Received r = Only(q_);
    // What the buffers hold is exactly the frame as it would have been without a tag; the tag
    // survives only in the entry's own field.
    EXPECT_EQ(r.frame, g7::BuildFrame(plain));
    EXPECT_EQ(r.Flags() & G7NIC_RX_PKT_VLAN_EXTRACTED, G7NIC_RX_PKT_VLAN_EXTRACTED);
    EXPECT_EQ(r.Tci(), 0xa00cu);
    EXPECT_EQ(r.Length(), r.frame.size());
    // The header length describes the frame as delivered: 14 here with the tag removed, 18 further
    // down where it stays in place.
    EXPECT_EQ(r.L2() & 0xff, 14u);
    EXPECT_EQ(r.Errors(), 0u);

    adapter_->SetRxMode(kReceiveVi, -1, -1, -1, -1, 0);
    Receive(tagged);
    r = Only(q_);
    EXPECT_EQ(r.frame, g7::BuildFrame(tagged));
    EXPECT_EQ(r.Flags() & G7NIC_RX_PKT_VLAN_EXTRACTED, 0);
    EXPECT_EQ(r.Tci(), 0u);
    EXPECT_EQ(r.L2() & 0xff, 18u);
    EXPECT_EQ(r.L2() & G7NIC_RX_L2_TCP, G7NIC_RX_L2_TCP) << "the headers behind the tag are still parsed";
    // Two tagged frames arrived, but only the one whose tag was removed counts.
    EXPECT_EQ(adapter_->ReceiveCounters().vlan_extracted, 1u);
    ExpectNoFaults();
}

// --- Checksums ----------------------------------------------------------------------------

TEST_F(SimReceiveTest, ChecksumErrorBitsInTheFullAndTheCompressedFormat)
{
    enum class Damage { None, IpHeader, L4, IpLengthPastFrame };
    // `full` is the G7 error word. The G9 expectation is derived from it, so each row serves both
    // chips.
    struct Case {
        const char* name;
        FrameFields frame;
        Damage damage;
        USHORT full;  // G7: bits 12 / 13
        bool calculated;
    };
    FrameFields udp = Tcp4();
    udp.l4 = g7::kIpProtoUdp;
    FrameFields udp6 = Ip6(udp);
    const Case cases[] = {
        {"TCP good", Tcp4(), Damage::None, 0, true},
        {"IPv4 header bad", Tcp4(), Damage::IpHeader, G7NIC_RX_ERR_CSUM_L3, true},
        {"TCP bad", Tcp4(), Damage::L4, G7NIC_RX_ERR_CSUM_L4, true},
        {"UDP bad", udp, Damage::L4, G7NIC_RX_ERR_CSUM_L4, true},
        {"UDP over IPv6 bad", udp6, Damage::L4, G7NIC_RX_ERR_CSUM_L4, true},
        {"TCP over IPv6 bad", Ip6(Tcp4()), Damage::L4, G7NIC_RX_ERR_CSUM_L4, true},
        {"IP length beyond the frame", Tcp4(), Damage::IpLengthPastFrame, G7NIC_RX_ERR_CSUM_L3, true},
    };
    for (g7::ChipGeneration chip : {g7::ChipGeneration::G7, g7::ChipGeneration::G9}) {
        // The adapter is rebuilt for each chip because the error format belongs to the generation.
        // q_ is replaced along with it.
        Restart(chip);
        const bool compressed = chip == g7::ChipGeneration::G9;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (compressed ? " (compressed)" : " (full)"));
            Bytes frame = g7::BuildFrame(c.frame);
            const g7::FrameOffsets at = g7::OffsetsOf(c.frame);
            switch (c.damage) {
            case Damage::None: break;
            // Byte 10 is in the header checksum itself, so the addresses and lengths stay right
            // and the TCP sum is untouched: only the IP bit may appear.
            case Damage::IpHeader: frame[at.l3 + 10] ^= 0x01; break;
            // Damaging the first payload byte leaves every header readable, so only the TCP or UDP
            // sum is wrong.
            case Damage::L4: frame[at.payload] ^= 0x01; break;
            case Damage::IpLengthPastFrame:
                // Longer than what arrived, the header checksum made to match.
                G7PutBe16(frame.data() + at.l3 + 2, static_cast<USHORT>(G7GetBe16(frame.data() + at.l3 + 2) + 8));
                // The checksum field is part of what is summed, so it has to be 0 while the new
                // value is computed. The header is then correct in itself, and the error reported
                // can come only from a length 8 bytes larger than what arrived.
                G7PutBe16(frame.data() + at.l3 + 10, 0);
                G7PutBe16(frame.data() + at.l3 + 10, g7::InternetChecksum(frame.data() + at.l3, 20));
                break;
            }
            Receive(frame);
            const Received r = Only(q_);
            EXPECT_EQ(r.frame, frame) << "a bad frame is delivered as it came";
            EXPECT_EQ(r.Flags() & G7NIC_RX_PKT_CSUM_CALCULATED, c.calculated ? G7NIC_RX_PKT_CSUM_CALCULATED : 0);
            // G9 has one bit for either layer, so IP and TCP/UDP damage look the same there. No
            // damage must give 0 on both.
            const USHORT expected = c.full == 0 ? 0 : compressed ? G7NIC_RX_ERR_COMPRESSED_CSUM : c.full;
            EXPECT_EQ(r.Errors(), expected);
        }
    }

    // Fragments are not checked: no calculated bit, no error, the fragment bit.
    Bytes frame = g7::BuildFrame(Tcp4());
    const size_t l3 = g7::OffsetsOf(Tcp4()).l3;
    G7PutBe16(frame.data() + l3 + 6, 0x2000);  // more fragments
    G7PutBe16(frame.data() + l3 + 10, 0);
    G7PutBe16(frame.data() + l3 + 10, g7::InternetChecksum(frame.data() + l3, 20));
    // With the last byte damaged, a checked frame would report a TCP error. The zero error word
    // below shows that the sum was not judged.
    frame[frame.size() - 1] ^= 0xff;
    Receive(frame);
    Received r = Only(q_);
    EXPECT_EQ(r.Flags() & (G7NIC_RX_PKT_CSUM_CALCULATED | G7NIC_RX_PKT_IP_FRAGMENT), G7NIC_RX_PKT_IP_FRAGMENT);
    EXPECT_EQ(r.Errors(), 0u);
    EXPECT_EQ(r.L2() & G7NIC_RX_L2_COALESCIBLE, 0u);

    // A UDP checksum of 0 over IPv4 means none was computed.
    FrameFields plain_udp = Tcp4();
    plain_udp.l4 = g7::kIpProtoUdp;
    frame = g7::BuildFrame(plain_udp);
    // The checksum is at byte 6 of the UDP header. The calculated bit stays set for such a frame,
    // so a reader cannot tell it from one whose sum was verified.
    G7PutBe16(frame.data() + g7::OffsetsOf(plain_udp).l4 + 6, 0);
    Receive(frame);
    r = Only(q_);
    EXPECT_EQ(r.Errors(), 0u);
    EXPECT_EQ(r.Flags() & G7NIC_RX_PKT_CSUM_CALCULATED, G7NIC_RX_PKT_CSUM_CALCULATED);
    ExpectNoFaults();
}

// --- RSS ----------------------------------------------------------------------------------

TEST_F(SimReceiveTest, RssPicksTheQueueOfTheHashesSlotAndReportsTypeAndHash)
{
    Queue second = CreateQueue(32, 64, 56);
    // Slots alternate between the two queues; the table names absolute ids.
    std::vector<USHORT> table;
    // Even slots go to q_ and odd ones to the second queue, so the lowest bit of the hash decides.
    // A hash of 0x51ccc178 gives slot 0x38 = 56 and so q_.
    for (ULONG i = 0; i < 64; i++) table.push_back(static_cast<USHORT>(i % 2 ? second.absolute_id : q_.absolute_id));
    adapter_->SetRssTable(kReceiveVi, 0, 64, table.data(), 64);

    FrameFields udp = Tcp4();
    udp.l4 = g7::kIpProtoUdp;
    // The flags choose which hashes the VI may take. The rows differ in whether the frame's own
    // kind is among them, whether it falls back to addresses only, or whether nothing applies and
    // the default queue is used.
    struct Case {
        const char* name;
        FrameFields frame;
        ULONG flags;
        uint8_t type;  // entry byte 1; 0: no hash
        bool ports;
    };
    const Case cases[] = {
        {"TCP/IPv4 with ports", Tcp4(), 0x1f, 2 << 4, true},
        {"UDP/IPv4 with ports", udp, 0x1f, 3 << 4, true},
        {"TCP/IPv4, addresses only", Tcp4(), 0x03, 1 << 4, false},
        {"TCP/IPv6 with ports", Ip6(Tcp4()), 0x1f, 0x40 | 2 << 4, true},
        {"UDP/IPv6, addresses only", Ip6(udp), 0x09, 0x40 | 1 << 4, false},
        {"IPv4 without an IPv4 type", Tcp4(), 0x19, 0, false},
        {"IPv6 without an IPv6 type", Ip6(Tcp4()), 0x07, 0, false},
    };
    uint64_t seen[2] = {0, 0};
    for (const Case& c : cases) {
        for (uint16_t port = 1000; port < 1016; port++) {
            SCOPED_TRACE(testing::Message() << c.name << " port " << port);
            FrameFields f = c.frame;
            f.src_port = port;
            // The address changes along with the port, otherwise the rows that hash addresses only
            // would give the same hash and the same queue 16 times.
            f.src_ip[3] = static_cast<uint8_t>(port);
            // The default queue is the second one, which differs from slot 0's queue. A hash of 0
            // that wrongly went through the table would land in q_ and be noticed.
            adapter_->ConfigureRss(kReceiveVi, c.flags, second.absolute_id, 0);
            Receive(f);
            const Bytes in = HashInput(f, c.ports);
            // When no hash applies the entry must report 0, not a hash that was computed and then
            // ignored.
            const ULONG hash = c.type ? g7::ToeplitzHash(kKey.data(), in.data(), in.size()) : 0;
            // Without a hash the default queue (the second) takes the frame.
            const bool to_second = c.type ? (table[hash & 63] == second.absolute_id) : true;
            Queue& expected = to_second ? second : q_;
            const Received r = Only(expected);
            EXPECT_FALSE(Next(to_second ? q_ : second));
            EXPECT_EQ(r.HashType(), c.type);
            EXPECT_EQ(r.Hash(), hash);
            EXPECT_EQ(r.frame, g7::BuildFrame(f));
            seen[to_second]++;
        }
    }
    // Guards the test itself: if every frame had fallen on one queue, the checks above would not
    // have shown that the table is followed.
    EXPECT_GT(seen[0], 0u);
    EXPECT_GT(seen[1], 0u);
    ExpectNoFaults();
}

// --- Buffers and back-pressure ------------------------------------------------------------

TEST_F(SimReceiveTest, AFrameSpansBuffersFromTheShiftThenFromOffsetZero)
{
    // 2048-byte buffers: 2046 bytes after the shift, then 2048 each.
    for (size_t length : {2046u, 2047u, 4094u, 4095u, 5000u}) {
        SCOPED_TRACE(length);
        FrameFields f = Tcp4(length - 54);
        // The larger frames would be dropped as oversize under the 1500 bytes ProgramVi sets.
        adapter_->SetRxMode(kReceiveVi, 9000, -1, -1, -1, -1);
        const Bytes frame = g7::BuildFrame(f);
        ASSERT_EQ(frame.size(), length);
        const ULONG credits = adapter_->FreeListCredits(q_.fl);
        Receive(frame);
        // Measured before the entry is read, because Next may announce a unit of 8 buffers and
        // raise the credit again.
        const ULONG taken = credits - adapter_->FreeListCredits(q_.fl);
        const Received r = Only(q_);
        EXPECT_EQ(r.frame, frame);
        EXPECT_EQ(G7GetBe32(r.entry.data() + G7NIC_RSP_FL_LENGTH), G7NIC_RSP_FL_NEW_BUFFER | length);
        const ULONG buffers = length <= 2046 ? 1 : length <= 4094 ? 2 : 3;
        EXPECT_EQ(r.buffers, buffers);
        EXPECT_EQ(taken, buffers);
    }
    ExpectNoFaults();
}

TEST_F(SimReceiveTest, WithoutBuffersOrRingCreditTheFrameIsDroppedAndCounted)
{
    // A queue whose ring holds 3 entries and whose free list has 8 buffers.
    Queue small = CreateQueue(4, 16, 8);
    small.recycle = false;
    const USHORT id = static_cast<USHORT>(small.absolute_id);
    adapter_->SetRssTable(kReceiveVi, 0, 1, &id, 1);
    // With flags of 0x1 the frames here are not hashed, so the default queue takes them whatever
    // the table's other slots say. Other tests use the same value to aim everything at one queue.
    adapter_->ConfigureRss(kReceiveVi, 0x1, small.absolute_id, 0);
    adapter_->SetRxMode(kReceiveVi, 65000, -1, -1, -1, -1);

    // Three frames fill the ring; the fourth finds no ring credit and takes no buffer.
    for (int i = 0; i < 4; i++) Receive(Tcp4(10));
    EXPECT_EQ(adapter_->ReceiveCounters().no_buffer, 1u);
    EXPECT_EQ(adapter_->FreeListCredits(small.fl), 5u);
    for (int i = 0; i < 3; i++) EXPECT_TRUE(Next(small));

    // The driver returns the three entries. A frame needing six buffers when five are
    // left takes none of them; one needing exactly five takes them all.
    ULONG64 offset = 0;
    ULONG in_page = 0;
    ASSERT_EQ(adapter_->QueueDoorbellOffset(small.qid, true, &offset, &in_page), 0);
    // The three entries are returned in one write, by hand because recycle is off. No buffers are
    // announced, so the free list stays at five.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + offset + 0x14), 3 | 7u << 13);
    // The most that five buffers hold: 2046 + 4 * 2048 = 10238 bytes. One byte more needs a sixth.
    const size_t five = 2046 + 4 * 2048;
    Receive(Tcp4(five + 1 - 54));
    EXPECT_EQ(adapter_->ReceiveCounters().no_buffer, 2u);
    EXPECT_EQ(adapter_->FreeListCredits(small.fl), 5u) << "nothing taken";
    // A refused frame must not use up ring credit either, or the ring would slowly run out without
    // any entry being written.
    EXPECT_EQ(adapter_->IngressCredits(small.qid), 3u);
    Receive(Tcp4(five - 54));
    // This entry is in slot 0 again, written on the ring's second pass. Next finds it only because
    // it flipped its generation after the third entry.
    std::optional<Received> r = Next(small);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->frame, g7::BuildFrame(Tcp4(five - 54)));
    EXPECT_EQ(r->buffers, 5u);
    EXPECT_EQ(adapter_->FreeListCredits(small.fl), 0u);
    // Two ring entries are free but no buffer is. Lack of buffers and lack of ring credit raise
    // the same counter.
    Receive(Tcp4(10));
    EXPECT_EQ(adapter_->ReceiveCounters().no_buffer, 3u);
    EXPECT_EQ(adapter_->ReceiveCounters().delivered, 4u);
    ExpectNoFaults();
}

TEST_F(SimReceiveTest, AQueueThatDoesNotRunTakesNothing)
{
    adapter_->ConfigureRss(kReceiveVi, 0x1, 0x3ff, 0);  // a default queue that does not exist
    Receive(Tcp4());
    EXPECT_EQ(adapter_->ReceiveCounters().no_queue, 1u);
    adapter_->CreateVi(2, 0, 64);  // programmed but without RSS: no queue at all
    // The frame needs a different address so that VI 2 accepts it. One to kOurMac would go to the
    // first VI instead.
    adapter_->SetMacEntry(9, 2, kOtherMac.data());
    adapter_->EnableViReceive(2, true);
    Receive(To(Tcp4(), kOtherMac));
    EXPECT_EQ(adapter_->ReceiveCounters().no_queue, 2u);
    // 13 bytes are one short of an Ethernet header. The frame is counted as a runt, and neither
    // no-queue count changes for it.
    Receive(Bytes(13, 0xff));
    EXPECT_EQ(adapter_->ReceiveCounters().runt, 1u);
    EXPECT_FALSE(Next(q_));
    ExpectNoFaults();
}

TEST_F(SimReceiveTest, AnArmedQueueInterruptsOnceTheEntryIsInTheRing)
{
    Queue q = CreateQueue(32, 16, 8, 0, true);
    adapter_->ConfigureRss(kReceiveVi, 0x1, q.absolute_id, 0);
    // The handler gets only a context pointer, so what it needs and what it finds are kept here.
    // The members it writes are atomic, so they stay valid if it runs on another thread.
    struct Probe {
        std::atomic<int> calls{0};
        std::atomic<bool> entry_seen{false};
        const uint8_t* first_entry = nullptr;
    } probe;
    probe.first_entry = q.ring.va;
    // The interrupt is connected by the queue's absolute id, while the doorbell below is found by
    // qid. The lambda captures nothing, because it has to convert to a plain function pointer.
    adapter_->ConnectBusInterrupt(static_cast<USHORT>(q.absolute_id), [](PKINTERRUPT, PVOID context) -> BOOLEAN {
        auto* p = static_cast<Probe*>(context);
        // The entry is looked at inside the handler, before the call is counted. Checking after
        // Receive returned would not show that the entry was written first.
        p->entry_seen = (p->first_entry[G7NIC_RSP_GEN_BYTE] & G7NIC_RSP_GEN_BIT) != 0;
        p->calls++;
        return TRUE;
    }, &probe);
    // Armed with timer index 6: the first new entry interrupts at once.
    ULONG64 offset = 0;
    ULONG in_page = 0;
    ASSERT_EQ(adapter_->QueueDoorbellOffset(q.qid, true, &offset, &in_page), 0);
    // No entries are returned by this write; it only arms the queue. One interrupt uses the arming
    // up, which is why the second frame below stays silent.
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + offset + 0x14), 6u << 13);
    Receive(Tcp4());
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(probe.entry_seen);
    EXPECT_EQ(adapter_->InterruptsRaised(q.qid), 1u);
    Receive(Tcp4());
    EXPECT_EQ(probe.calls, 1) << "disarmed until the driver's next update";
    // The handler points at a local variable, so it has to be disconnected before the function
    // ends.
    adapter_->DisconnectBusInterrupt(static_cast<USHORT>(q.absolute_id));
    ExpectNoFaults();
}

TEST_F(SimReceiveTest, FramesFromTwoThreadsArriveWholeAndInRingOrder)
{
    // 511 entries and 504 buffers are more than the 400 frames need. Nothing has to be returned
    // while the senders run, and no frame may be dropped.
    Queue big = CreateQueue(512, 512, 504);
    big.recycle = false;
    adapter_->ConfigureRss(kReceiveVi, 0x1, big.absolute_id, 0);
    constexpr int kPerThread = 200;
    auto sender = [&](uint8_t thread) {
        for (int i = 0; i < kPerThread; i++) {
            FrameFields f = Tcp4(100 + i);
            f.payload_seed = static_cast<uint8_t>(thread * 100 + i);
            // The source port names the sender and the sequence number its frame. The payload
            // length and seed vary too, so bytes mixed from two frames could not equal any
            // expected one.
            f.src_port = thread;
            f.tcp_seq = static_cast<uint32_t>(i);
            const Bytes frame = g7::BuildFrame(f);
            adapter_->ReceiveFromPort(0, frame.data(), frame.size());
        }
    };
    std::thread one(sender, 1), two(sender, 2);
    // Both senders are finished before anything is read, so the reader never races with the
    // adapter over the ring.
    one.join();
    two.join();
    // Indexed by the sender's number, 1 or 2; element 0 stays unused.
    int next[3] = {0, 0, 0};
    for (int n = 0; n < 2 * kPerThread; n++) {
        std::optional<Received> r = Next(big);
        ASSERT_TRUE(r) << n;
        // Which sender and which of its frames, from the frame itself.
        const uint16_t thread = G7GetBe16(r->frame.data() + 34);
        ASSERT_TRUE(thread == 1 || thread == 2);
        FrameFields f = Tcp4(100 + next[thread]);
        f.payload_seed = static_cast<uint8_t>(thread * 100 + next[thread]);
        f.src_port = thread;
        f.tcp_seq = static_cast<uint32_t>(next[thread]);
        // The two senders may interleave in any way, but each one's frames have to appear in the
        // order sent. A lost or swapped frame fails here, because the expectation is built from
        // that sender's count.
        EXPECT_EQ(r->frame, g7::BuildFrame(f)) << "thread " << thread << " frame " << next[thread];
        next[thread]++;
    }
    EXPECT_FALSE(Next(big));
    EXPECT_EQ(adapter_->ReceiveCounters().delivered, 2u * kPerThread);
    ExpectNoFaults();
}

// --- Loopback and encapsulation ----------------------------------------------------------

TEST_F(SimReceiveTest, LoopbackFramesCarryInterfaceFourPlusPortAndOnG9TheCompressedTunnelBits)
{
    for (g7::ChipGeneration chip : {g7::ChipGeneration::G7, g7::ChipGeneration::G9}) {
        Restart(chip);
        // The VI is moved to port 2 by freeing it and programming it again; the queue made by
        // Start is kept.
        adapter_->FreeVi(kReceiveVi);
        ProgramVi(kReceiveVi, 2, q_);
        const Bytes frame = g7::BuildFrame(Tcp4());
        adapter_->ReceiveFromLoopback(2, frame.data(), frame.size());
        Received r = Only(q_);
        EXPECT_EQ(r.frame, frame);
        // Loopback frames report 4 plus the port, so 6 for port 2. The same frame from the wire
        // reports 2 below.
        EXPECT_EQ(r.Flags() & G7NIC_RX_PKT_INTERFACE_MASK, 6u);
        // On G9 the tunnel bits are set on loopback frames that are perfectly good, so a nonzero
        // error word there does not by itself mean damage.
        EXPECT_EQ(r.Errors(), chip == g7::ChipGeneration::G9 ? G7NIC_RX_ERR_COMPRESSED_TUNNEL_MASK : 0u);
        adapter_->ReceiveFromPort(2, frame.data(), frame.size());
        r = Only(q_);
        EXPECT_EQ(r.Flags() & G7NIC_RX_PKT_INTERFACE_MASK, 2u);
        EXPECT_EQ(r.Errors(), 0u);
        EXPECT_EQ(adapter_->ReceiveCounters().loopback, 1u);
        ExpectNoFaults();
    }
}

// Filters, programmed as a driver programs them: filter work requests on a control
// ring, answered on an event queue of their own.
class SimFilterSteeringTest : public SimReceiveTest {
protected:
    void SetUp() override
    {
        // The base fixture creates the adapter and the receive queue, which everything below
        // depends on.
        SimReceiveTest::SetUp();
        event_entries_ = 32;
        event_ring_ = Alloc(event_entries_ * 64);
        // The same command as in CreateQueue with the free-list words left at 0: events fit in the
        // entry itself and need no buffers.
        uint8_t cmd[64] = {};
        G7PutBe32(cmd, 0x10u << 24 | kRequest | kWrite | kExecute | kPf << 8);
        G7PutBe32(cmd + 4, kAllocate | kStart | 4);
        G7PutBe32(cmd + 0x10, ULONG{kReceiveVi} << 16 | 0x1000u);
        G7PutBe16(cmd + 0x14, 4 << 12 | 2);
        G7PutBe16(cmd + 0x16, static_cast<USHORT>(event_entries_));
        G7PutBe64(cmd + 0x18, event_ring_.bus);
        uint8_t reply[64] = {};
        ASSERT_EQ(adapter_->FirmwareMailbox(cmd, 64, reply), 0);
        event_qid_ = G7GetBe16(reply + 0x0a);
        // As with the free list, 64 bytes follow the entries, and the size in the command is
        // kControlEntries + 1 = 17 units of 64 bytes.
        control_ring_ = Alloc(kControlEntries * 64 + 64);
        uint8_t ctrl[32] = {};
        G7PutBe32(ctrl, 0x13u << 24 | kRequest | kWrite | kExecute | kPf << 8);
        G7PutBe32(ctrl + 4, kAllocate | kStart | 2);
        // Ties the control ring to the event queue, which is where Program looks for the egress
        // updates. The event queue therefore has to be created first.
        G7PutBe32(ctrl + 0x10, 0x00700000u | event_qid_);
        G7PutBe32(ctrl + 0x14, 0x013d0000u | (kControlEntries + 1));
        G7PutBe64(ctrl + 0x18, control_ring_.bus);
        ASSERT_EQ(adapter_->FirmwareMailbox(ctrl, 32, nullptr), 0);
        // No reply buffer was passed, so the firmware's answer is read from the command buffer
        // itself. The queue id is the low 20 bits.
        control_qid_ = G7GetBe32(ctrl + 0x08) & 0xfffff;
    }

    // A filter in readable form; Program packs it. A mask of 0 means that the field does not
    // matter, so a default filter puts no condition on the fields listed here.
    struct Filter {
        ULONG index = 0;
        bool ipv6 = false;
        ULONG queue = 0;
        ULONG flags = G7NIC_FILTER_WR_STEER | G7NIC_FILTER_WR_QUEUE_VALID | G7NIC_FILTER_WR_C0;
        uint8_t proto = 0, proto_mask = 0;
        ULONG port = 0, port_mask = 0;
        ULONG mac_index = 0, mac_index_mask = 0;
        ULONG match_type = 0, match_type_mask = 0;
        USHORT local_port = 0, local_port_mask = 0;
        bool remove = false;
        bool no_reply = false;
    };
    // Filters are addressed by connection id, which starts at a configured base. The request, its
    // reply and the hit counter all use this same number.
    ULONG Tid(ULONG index) const { return config_.ftid_base + index; }

    // Sends one filter work request and answers what the event queue got for it.
    std::optional<std::array<uint8_t, 64>> Program(const Filter& f)
    {
        uint8_t wr[128] = {};
        wr[0] = G7NIC_WR_OP_FILTER;
        // The request's length in 16-byte units: 8 make the 128 bytes, which fill two ring
        // entries.
        wr[7] = 8;
        // The queue has the ten bits below the no-reply flag. An id of 1024 or more would run into
        // that flag and then into the family bit.
        G7PutBe32(wr + 16, Tid(f.index) << 12 | (f.ipv6 ? 1u << 11 : 0) | (f.no_reply ? 1u << 10 : 0) | f.queue);
        // A delete sends its own bit alone; the steering flags are left out.
        G7PutBe32(wr + 20, f.remove ? 0x80000000u : f.flags);
        G7PutBe16(wr + 30, static_cast<USHORT>(event_qid_));
        // Values and masks are packed side by side without being cut to size: 9 bits for the MAC
        // index and 3 each for port and match type. A value too large would change its neighbour.
        G7PutBe32(wr + 32, f.mac_index << 23 | f.mac_index_mask << 14 | f.port << 9 | f.port_mask << 6 |
                               f.match_type << 3 | f.match_type_mask);
        wr[36] = f.proto;
        wr[37] = f.proto_mask;
        G7PutBe16(wr + 112, f.local_port);
        G7PutBe16(wr + 114, f.local_port_mask);
        // Copied one 64-byte entry at a time, each with its own modulo, so a request that starts
        // in the last entry would continue at the ring's beginning.
        for (ULONG d = 0; d < 2; d++) std::memcpy(control_ring_.va + ((pidx_ + d) % kControlEntries) * 64, wr + 64 * d, 64);
        pidx_ = (pidx_ + 2) % kControlEntries;
        ULONG64 offset = 0;
        ULONG id = 0;
        EXPECT_EQ(adapter_->QueueDoorbellOffset(control_qid_, false, &offset, &id), 0);
        KeMemoryBarrier();
        // Announces the two entries just written. The adapter is expected to have handled them
        // when the write returns, because the loop below reads events without waiting.
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + offset + 8), 2);
        // The reply (if any) and the egress update that reports the request taken.
        std::optional<std::array<uint8_t, 64>> reply;
        bool updated = false;
        // The order of the two events does not matter: the update is only noted, and anything else
        // is taken as the reply. Draining the queue keeps an old event from being taken for the
        // next request's answer.
        while (std::optional<std::array<uint8_t, 64>> e = NextEvent()) {
            if ((*e)[0] == G7NIC_CPL_SGE_EGR_UPDATE) updated = true;
            else reply = e;
        }
        // Demanded even when no reply was asked for, which shows that a silent request was really
        // taken.
        EXPECT_TRUE(updated);
        return reply;
    }

    std::optional<std::array<uint8_t, 64>> NextEvent()
    {
        const uint8_t* e = event_ring_.va + event_next_ * 64;
        // The same generation test as in Next. No credit is returned here; the tests of this
        // fixture draw far fewer events than the 31 the ring holds.
        if (((e[G7NIC_RSP_GEN_BYTE] & G7NIC_RSP_GEN_BIT) != 0) != (event_generation_ != 0)) return std::nullopt;
        std::array<uint8_t, 64> out;
        std::memcpy(out.data(), e, 64);
        if (++event_next_ == event_entries_ - 1) {
            event_next_ = 0;
            event_generation_ ^= 1;
        }
        return out;
    }

    ULONG Hits(ULONG index)
    {
        // The counter is read from the filter's control block in adapter memory, found as the base
        // register plus id times block size. It is a big-endian 32-bit value.
        const ULONG base = READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->register_window() +
                                                                                 G7NIC_REG_TCB_BASE));
        uint8_t count[4] = {};
        EXPECT_EQ(adapter_->ReadMemory(base + Tid(index) * G7NIC_TCB_SIZE + G7NIC_TCB_FILTER_HITS, 4, count), 0);
        return G7GetBe32(count);
    }

    static constexpr ULONG kControlEntries = 16;
    ULONG event_entries_ = 0;
    Buffer event_ring_{};
    ULONG event_qid_ = 0;
    ULONG event_next_ = 0;
    ULONG event_generation_ = 1;
    Buffer control_ring_{};
    ULONG control_qid_ = 0;
    // The next free entry of the control ring. Requests advance it by two, and it must agree with
    // what the doorbells have announced.
    ULONG pidx_ = 0;
};

TEST_F(SimFilterSteeringTest, FiltersSteerTheFramesTheyMatchAndAreAnsweredOnTheReplyQueue)
{
    Queue tunnel = CreateQueue(32, 16, 8);
    FrameFields vxlan = Tcp4();
    vxlan.encap = FrameFields::Encap::Vxlan;
    // The VI filters on the outer address. Without this the tunnelled frames would be refused
    // before any steering filter saw them.
    vxlan.outer_dst_mac = kOurMac;
    FrameFields nvgre = vxlan;
    nvgre.encap = FrameFields::Encap::Nvgre;
    FrameFields nvgre6 = nvgre;
    nvgre6.outer_ip_version = 6;
    nvgre6.outer_src_ip = {0xfd, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    nvgre6.outer_dst_ip = {0xfd, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    FrameFields udp = Tcp4();
    udp.l4 = g7::kIpProtoUdp;
    // One above the VXLAN port that the filter names, to show that the full 16-bit mask is
    // compared.
    udp.dst_port = 4790;

    // NVGRE on port 0, VXLAN to 4789, each steered to the tunnel queue by its absolute id.
    Filter gre;
    gre.index = 0;
    gre.queue = tunnel.absolute_id;
    gre.proto = 47;
    gre.proto_mask = 0xff;
    // All three port bits are compared with a port of 0, so only frames of port 0 match.
    gre.port_mask = 7;
    Filter vx = gre;
    vx.index = 1;
    vx.proto = 17;
    vx.local_port = 4789;
    vx.local_port_mask = 0xffff;
    for (const Filter* f : {&gre, &vx}) {
        std::optional<std::array<uint8_t, 64>> reply = Program(*f);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)[0], G7NIC_CPL_SET_TCB_RPL);
        EXPECT_EQ(G7GetBe32(reply->data() + 8), 0x3Au << 24 | Tid(f->index));
        // The top three bits of byte 14 hold the outcome: 1 for programmed, and 2 further down for
        // deleted.
        EXPECT_EQ((*reply)[8 + 6] >> 5, 1);  // programmed
    }
    ASSERT_EQ(adapter_->Filters().size(), 2u);

    for (const FrameFields* f : {&vxlan, &nvgre}) {
        Receive(*f);
        EXPECT_EQ(Only(tunnel).frame, g7::BuildFrame(*f));
        EXPECT_FALSE(Next(q_));
    }
    // An IPv6 tunnel (no IPv6 filter), UDP to another port and a plain frame keep
    // their RSS queue, and so does the frame coming back on the loopback channel.
    for (const FrameFields* f : {&nvgre6, &udp}) {
        Receive(*f);
        EXPECT_TRUE(Next(q_));
    }
    // This is an NVGRE frame the first filter would take if it came from the wire. Only the
    // channel it arrives on differs.
    const Bytes looped = g7::BuildFrame(nvgre);
    adapter_->ReceiveFromLoopback(0, looped.data(), looped.size());
    EXPECT_TRUE(Next(q_));
    EXPECT_FALSE(Next(tunnel));
    // Two frames were steered and each filter was hit once, so the frames that kept their RSS
    // queue left no trace in either count.
    EXPECT_EQ(adapter_->ReceiveCounters().steered, 2u);
    EXPECT_EQ(Hits(0), 1u);
    EXPECT_EQ(Hits(1), 1u);

    // Deleted, the NVGRE filter steers nothing; a delete asking for no reply gets none.
    gre.remove = true;
    std::optional<std::array<uint8_t, 64>> reply = Program(gre);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[8 + 6] >> 5, 2);
    Receive(nvgre);
    EXPECT_TRUE(Next(q_));
    vx.remove = true;
    vx.no_reply = true;
    // Program still insists on the egress update, so an empty result means that the delete ran
    // without answering.
    EXPECT_FALSE(Program(vx));
    EXPECT_TRUE(adapter_->Filters().empty());
    ExpectNoFaults();
}

TEST_F(SimFilterSteeringTest, AMacFilterTakesItsFamilyThroughItsExactEntryAndADropFilterDrops)
{
    Queue vport = CreateQueue(32, 16, 8);
    // IPv6 frames that reach the VI by its exact-match entry (index kReceiveVi) go to the VPort
    // queue; IPv4 ones to it are the IPv4 filter's, which drops them.
    Filter mac6;
    mac6.index = 4;
    mac6.ipv6 = true;
    mac6.queue = vport.absolute_id;
    mac6.mac_index = kReceiveVi;
    // All nine bits of the index are compared. With the type mask of 7 and a type of 0, only
    // frames accepted through exactly that entry match.
    mac6.mac_index_mask = 0x1ff;
    mac6.match_type_mask = 7;
    Filter drop4 = mac6;
    drop4.index = 8;
    drop4.ipv6 = false;
    // Replaces the steering flags as a whole, so the queue copied from mac6 has no effect.
    drop4.flags = G7NIC_FILTER_WR_DROP;
    ASSERT_TRUE(Program(mac6));
    ASSERT_TRUE(Program(drop4));

    Receive(Ip6(Tcp4()));
    EXPECT_TRUE(Next(vport));
    Receive(Tcp4());
    EXPECT_FALSE(Next(q_));
    EXPECT_FALSE(Next(vport));
    EXPECT_EQ(adapter_->ReceiveCounters().filter_drops, 1u);
    // A frame the VI takes another way (broadcast) matches no MAC-index filter.
    FrameFields broadcast = To(Ip6(Tcp4()), kBroadcastAddress);
    Receive(broadcast);
    EXPECT_TRUE(Next(q_));
    ExpectNoFaults();
}

// --- The bus commands that program it ----------------------------------------------------

class SimReceiveBusTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A test may end before Attach, or the attach may have failed; only an attached child has
        // resources to free. The release comes before the child is destroyed, because the command
        // is its own.
        if (child_ && child_->attached()) {
            VbdChildRecord* r = child_->attached_record();
            EXPECT_EQ(r->CommandEntry(G7_FREE_CHILD_RESOURCES, r), 0);
        }
        child_.reset();
        // The scope is optional so that it can be ended here, after the child is gone and before
        // the machine reports what was left over.
        scope_.reset();
        for (const auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Builds the child and attaches it the way a driver would, by filling in the record's header
    // and sending the allocate command through its entry point. The reference stays good until
    // TearDown or another Attach.
    g7::BusChild& Attach(g7::BusChildConfig config)
    {
        child_ = std::make_unique<g7::BusChild>(std::move(config));
        std::memset(&record_, 0, sizeof(record_));
        record_.Kind = VBD_CHILD_KIND_ADAPTER;
        record_.Version = VBD_CHILD_RECORD_VERSION;
        record_.Size = VBD_CHILD_RECORD_SIZE_FIELD;
        record_.CommandEntry = child_->command_entry();
        EXPECT_EQ(record_.CommandEntry(G7_ALLOC_CHILD_RESOURCES, &record_), 0);
        return *child_;
    }

    VbdCmdBlock Block()
    {
        VbdCmdBlock b;
        // Fields a test does not set are sent as 0, and some checks depend on this, such as the
        // address hash command that selects multicast by leaving +0x0c alone.
        std::memset(&b, 0, sizeof(b));
        b.ChildHandle = child_->child_handle();
        return b;
    }

    // The result depends on the command: 0 for plain success, the new id for a VI, the entry index
    // for an address change, or the number of entries taken for an address list.
    int Send(ULONG code, VbdCmdBlock* b) { return child_->command_entry()(code, b); }

    g7::Machine machine_;
    std::optional<g7::MachineScope> scope_{std::in_place, machine_};
    std::unique_ptr<g7::BusChild> child_;
    VbdChildRecord record_;
};

TEST_F(SimReceiveBusTest, CommandsLeaveTheirStateInTheAdapter)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.port_ids[VBD_PORT_ID_PORT_INDEX] = 3;
    config.rss_table_size = 16;
    g7::BusChild& child = Attach(config);
    g7::SimAdapter& adapter = child.adapter();

    VbdCmdBlock b = Block();
    VbdCmdPut16(&b, 0x0e, 1);
    // The VI number is the return value itself, so it is checked to be positive before being used
    // as an id.
    const int vi = Send(G7_ALLOC_VI, &b);
    ASSERT_GT(vi, 0);
    const auto vi16 = static_cast<USHORT>(vi);
    std::optional<g7::SimViReceiveState> v = adapter.ViReceiveState(vi16);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->port, 3u);
    EXPECT_FALSE(v->rx_enabled);
    EXPECT_EQ(v->rss_table.size(), 16u);

    // Command 12: -1 leaves a mode as it is.
    auto rx_mode = [&](LONG mtu, LONG promiscuous, LONG all_multicast, LONG broadcast, LONG vlan) {
        VbdCmdBlock m = Block();
        VbdCmdPut32(&m, 0x08, vi);
        VbdCmdPut32(&m, 0x0c, static_cast<ULONG>(mtu));
        VbdCmdPut32(&m, 0x10, static_cast<ULONG>(promiscuous));
        VbdCmdPut32(&m, 0x14, static_cast<ULONG>(all_multicast));
        VbdCmdPut32(&m, 0x18, static_cast<ULONG>(broadcast));
        VbdCmdPut32(&m, 0x1c, static_cast<ULONG>(vlan));
        VbdCmdPut8(&m, 0x20, 1);
        return Send(G7_SET_RX_MODE, &m);
    };
    ASSERT_EQ(rx_mode(1500, 0, 1, 1, 1), 0);
    // Changes promiscuous and broadcast and leaves the other three at -1. The MTU, all-multicast
    // and VLAN values checked below therefore come from the first call.
    ASSERT_EQ(rx_mode(-1, 1, -1, 0, -1), 0);
    v = adapter.ViReceiveState(vi16);
    EXPECT_EQ(v->mtu, 1500u);
    EXPECT_TRUE(v->promiscuous);
    EXPECT_TRUE(v->all_multicast);
    EXPECT_FALSE(v->broadcast);
    EXPECT_TRUE(v->vlan_extraction);

    // Command 7: receive follows +0x1b alone.
    VbdCmdBlock e = Block();
    VbdCmdPut32(&e, 0x08, vi);
    VbdCmdPut8(&e, 0x1a, 1);
    ASSERT_EQ(Send(G7_ENABLE_VI, &e), 0);
    EXPECT_FALSE(adapter.ViReceiveState(vi16)->rx_enabled);
    // The block is reused, so +0x1a is still 1 and the only difference is the byte at +0x1b.
    VbdCmdPut8(&e, 0x1b, 1);
    ASSERT_EQ(Send(G7_ENABLE_VI, &e), 0);
    EXPECT_TRUE(adapter.ViReceiveState(vi16)->rx_enabled);

    // Commands 14, 13 and 85: entries with their address and VI.
    const UCHAR mac[6] = {0x02, 0x47, 0x37, 0, 0, 0x40};
    UCHAR out = 0;
    VbdCmdBlock c = Block();
    VbdCmdPut32(&c, 0x08, vi);
    // Sent in place of an entry index when the VI has none yet; the call answers with the index it
    // took.
    VbdCmdPut32(&c, 0x0c, 0xFFFFFFFFu);
    VbdCmdPutPtr(&c, 0x30, mac);
    VbdCmdPutPtr(&c, 0x38, &out);
    const int unicast = Send(G7_CHANGE_MAC, &c);
    ASSERT_GE(unicast, 0);
    const UCHAR group[6] = {0x01, 0, 0x5e, 0, 0, 1};
    const UCHAR* groups[] = {group};
    ULONG indexes[1] = {};
    ULONG64 hash = 0;
    VbdCmdBlock a = Block();
    VbdCmdPut32(&a, 0x08, vi);
    VbdCmdPut32(&a, 0x10, 1);
    VbdCmdPutPtr(&a, 0x30, groups);
    VbdCmdPutPtr(&a, 0x38, indexes);
    VbdCmdPutPtr(&a, 0x40, &hash);
    ASSERT_EQ(Send(G7_ALLOC_MAC_FILT, &a), 1);
    std::vector<g7::SimMacEntry> entries = adapter.MacEntries();
    ASSERT_EQ(entries.size(), 2u);
    // No order is assumed among the entries: the index returned for the unicast address tells
    // which one is which.
    for (const g7::SimMacEntry& m : entries) {
        const UCHAR* expected = m.index == static_cast<ULONG>(unicast) ? mac : group;
        EXPECT_EQ(std::memcmp(m.address.data(), expected, 6), 0) << m.index;
        EXPECT_EQ(m.vis, std::vector<USHORT>{vi16});
    }
    EXPECT_EQ(indexes[0], entries[0].index == static_cast<ULONG>(unicast) ? entries[1].index : entries[0].index);
    VbdCmdBlock f = Block();
    VbdCmdPut32(&f, 0x08, vi);
    // The count is at +0x0c here, while the allocate command takes it at +0x10.
    VbdCmdPut32(&f, 0x0c, 1);
    VbdCmdPutPtr(&f, 0x30, groups);
    VbdCmdPutPtr(&f, 0x38, indexes);
    ASSERT_EQ(Send(G7_FREE_MAC_FILT, &f), 0);
    ASSERT_EQ(adapter.MacEntries().size(), 1u);
    EXPECT_EQ(adapter.MacEntries()[0].index, static_cast<ULONG>(unicast));

    // Command 115: the 64-bit vector at +0x30, unicast or multicast by +0x0c.
    VbdCmdBlock h = Block();
    VbdCmdPut32(&h, 0x08, vi);
    VbdCmdPut64(&h, 0x30, 0x8000000000000010ull);
    ASSERT_EQ(Send(G7_SET_ADDR_HASH, &h), 0);
    // Switches the same block to the unicast vector. The checks below show that the second write
    // left the multicast vector alone.
    VbdCmdPut8(&h, 0x0c, 1);
    VbdCmdPut64(&h, 0x30, 0x4ull);
    ASSERT_EQ(Send(G7_SET_ADDR_HASH, &h), 0);
    v = adapter.ViReceiveState(vi16);
    EXPECT_EQ(v->multicast_hash, 0x8000000000000010ull);
    EXPECT_EQ(v->unicast_hash, 0x4ull);

    // Commands 15 and 16: slots take the ids in turn; flags, default queue, key slot.
    const USHORT ids[2] = {0x208, 0x209};
    VbdCmdBlock t = Block();
    VbdCmdPut32(&t, 0x08, vi);
    // Starting at slot 4, six slots are filled from two ids, which repeat: slots 4 to 9 become
    // 0x208, 0x209, 0x208 and so on. The slots around them must keep their unset mark.
    VbdCmdPut32(&t, 0x0c, 4);
    VbdCmdPut32(&t, 0x10, 6);
    VbdCmdPut32(&t, 0x14, 2);
    VbdCmdPutPtr(&t, 0x30, ids);
    ASSERT_EQ(Send(G7_SET_RSS_TABLE, &t), 0);
    VbdCmdBlock r = Block();
    VbdCmdPut32(&r, 0x08, vi);
    VbdCmdPut32(&r, 0x0c, 0x1f);
    VbdCmdPut32(&r, 0x10, 0x208);
    VbdCmdPut32(&r, 0x14, 3);
    ASSERT_EQ(Send(G7_CONFIG_RSS, &r), 0);
    v = adapter.ViReceiveState(vi16);
    const USHORT u = g7::kSimRssSlotUnset;
    EXPECT_EQ(v->rss_table, (std::vector<USHORT>{u, u, u, u, 0x208, 0x209, 0x208, 0x209, 0x208, 0x209, u, u, u, u,
                                                 u, u}));
    EXPECT_EQ(v->rss_hash_flags, 0x1fu);
    EXPECT_EQ(v->rss_default_queue, 0x208u);
    EXPECT_EQ(v->rss_key_slot, 3u);

    // Freeing the VI (and detaching) takes it out of the adapter.
    VbdCmdBlock fr = Block();
    VbdCmdPut32(&fr, 0x08, vi);
    ASSERT_EQ(Send(G7_FREE_VI, &fr), 0);
    EXPECT_FALSE(adapter.ViReceiveState(vi16));
    EXPECT_TRUE(adapter.MacEntries().empty()) << "the VI's unicast entry goes with it";
}

// More addresses than exact-match entries: the rest go to the hash, whose output names
// this list only, and freeing the whole list (hashed addresses included) succeeds. A
// freed VI gives its entries back for the next one.
TEST_F(SimReceiveBusTest, AddressesBeyondTheEntriesGoToTheHashAndFreeingTheListOrTheViReleasesAll)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    // Room for two exact entries, so a list of three has to overflow by one.
    config.mac_entries = 2;
    g7::BusChild& child = Attach(config);
    g7::SimAdapter& adapter = child.adapter();
    auto alloc_vi = [&] {
        VbdCmdBlock b = Block();
        VbdCmdPut16(&b, 0x0e, 1);
        return Send(G7_ALLOC_VI, &b);
    };
    const int vi = alloc_vi();
    ASSERT_GT(vi, 0);

    const UCHAR g0[6] = {0x01, 0, 0x5e, 0, 0, 1}, g1[6] = {0x01, 0, 0x5e, 0, 0, 2}, g2[6] = {0x01, 0, 0x5e, 0, 0, 0x43};
    const UCHAR* groups[] = {g0, g1, g2};
    ULONG indexes[3] = {};
    ULONG64 hash = 0xF0F0;  // what an earlier list left in the caller's field
    auto alloc = [&](ULONG count) {
        VbdCmdBlock a = Block();
        VbdCmdPut32(&a, 0x08, static_cast<ULONG>(vi));
        VbdCmdPut32(&a, 0x10, count);
        VbdCmdPutPtr(&a, 0x30, groups);
        VbdCmdPutPtr(&a, 0x38, indexes);
        VbdCmdPutPtr(&a, 0x40, &hash);
        return Send(G7_ALLOC_MAC_FILT, &a);
    };
    auto free_list = [&](ULONG count) {
        VbdCmdBlock f = Block();
        VbdCmdPut32(&f, 0x08, static_cast<ULONG>(vi));
        VbdCmdPut32(&f, 0x0c, count);
        VbdCmdPutPtr(&f, 0x30, groups);
        VbdCmdPutPtr(&f, 0x38, indexes);
        return Send(G7_FREE_MAC_FILT, &f);
    };
    // The result counts the exact entries taken, not the addresses handled: three were given and
    // two found room.
    ASSERT_EQ(alloc(3), 2);
    // The marker for an address that went to the hash. It stays in the array and is passed back
    // when the list is freed.
    EXPECT_EQ(indexes[2], 0xFFFFFFFFu);
    // The whole field is compared, so the old 0xF0F0 must have been overwritten and not merely had
    // a bit added.
    EXPECT_EQ(hash, 1ull << g7::MacAddressHashBit(g2));
    EXPECT_EQ(adapter.MacEntries().size(), 2u);
    ASSERT_EQ(free_list(3), 0) << "a hashed address has no entry to free";
    EXPECT_TRUE(adapter.MacEntries().empty());

    // Set to the stale value again, because here even the absence of hashed addresses has to be
    // written out as 0.
    hash = 0xF0F0;
    ASSERT_EQ(alloc(2), 2);
    EXPECT_EQ(hash, 0u) << "every address got an entry";

    VbdCmdBlock fr = Block();
    VbdCmdPut32(&fr, 0x08, static_cast<ULONG>(vi));
    // The two entries are not freed one by one, so the table is still full at this point. Only the
    // release that goes with the VI lets the address change below succeed.
    ASSERT_EQ(Send(G7_FREE_VI, &fr), 0);
    EXPECT_TRUE(adapter.MacEntries().empty());
    const int next = alloc_vi();
    ASSERT_GT(next, 0);
    const UCHAR mac[6] = {0x02, 0x47, 0x37, 0, 0, 0x41};
    UCHAR out = 0;
    VbdCmdBlock c = Block();
    VbdCmdPut32(&c, 0x08, static_cast<ULONG>(next));
    VbdCmdPut32(&c, 0x0c, 0xFFFFFFFFu);
    VbdCmdPutPtr(&c, 0x30, mac);
    VbdCmdPutPtr(&c, 0x38, &out);
    EXPECT_GE(Send(G7_CHANGE_MAC, &c), 0) << "the freed VI's entries are free again";
}

TEST_F(SimReceiveBusTest, KeyWordNineHoldsTheFirstFourKeyBytes)
{
    g7::BusChild& child = Attach(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
    // The driver packs the key: word 9 = bytes 0-3 as a big-endian value, down to
    // word 0 = bytes 36-39.
    ULONG words[10];
    // j = 0 puts key bytes 0 to 3 into word 9, and j = 9 puts bytes 36 to 39 into word 0. The
    // command has to undo this for the key to read back in its original order.
    for (ULONG j = 0; j < 10; j++) words[9 - j] = G7GetBe32(kKey.data() + 4 * j);
    VbdCmdBlock b = Block();
    VbdCmdPut32(&b, 0x08, 5);
    VbdCmdPutPtr(&b, 0x30, words);
    ASSERT_EQ(Send(G7_SET_RSS_KEY, &b), 0);
    std::optional<std::array<uint8_t, 40>> key = child.adapter().RssKey(5);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, kKey);
    EXPECT_EQ(words[9], 0x6d5a56dau);

    // The adapter hashes with it: the published vector through a programmed slot.
    const uint8_t input[12] = {66, 9, 149, 187, 161, 142, 100, 80, 0x0a, 0xea, 0x06, 0xe6};
    EXPECT_EQ(g7::ToeplitzHash(key->data(), input, sizeof(input)), 0x51ccc178u);

    // Slots count from 0, so the number of slots is the first index out of range. The block still
    // holds a valid key, which leaves the slot as the only reason to refuse it.
    VbdCmdPut32(&b, 0x08, g7::DefaultBusChildConfig(g7::ChipGeneration::G9).rss_key_slots);
    EXPECT_EQ(Send(G7_SET_RSS_KEY, &b), g7::kBusEINVAL);
}

}  // namespace
