// TCP segments from a peer into a connection of the simulated adapter's offloaded TCP
// that is in RDMA mode: the scripted peer opens it, exchanges MPA and takes the RTR, then
// falls silent, and the input's frames reach the adapter as if the peer had sent them.
// The adapter parses the frames, checks and acknowledges the segments and cuts their
// bytes into MPA FPDUs for its QP (placing, answering, refusing or terminating). At the
// end the adapter goes and the machine's pool must hold nothing of it.
//
// Input: one byte of options (bits 0-1: receives the QP posts, 0-3), then records of a
// kind byte:
//   0  stream bytes: two bytes of length (mod 2048) and the bytes, sent at the next
//      byte expected in segments of at most 1460 bytes, acknowledging all;
//   1  a segment with its header from the input: flags, sequence and acknowledgement
//      offsets from the next bytes expected (4 bytes each), window (2), option bytes
//      (one byte of length, mod 41), payload (two bytes of length, mod 1500);
//   2  a raw frame: two bytes of length (mod 1600) and the frame.
//
// Two regions hold a pattern of this process the fuzzer cannot know: the second half of
// a page whose region (remote read allowed) covers only the first half, and a page whose
// region the peer may write but not read. No frame the adapter sends carries it: a READ
// past a region or of one that does not allow it is refused, never answered with host
// memory.
#include <array>
#include <random>

#include "fuzz_input.h"
#include "mpa_peer.h"
#include "tcp_offload_fixture.h"

namespace {

using namespace tcptest;

constexpr USHORT kPeerPort = 7000;
constexpr USHORT kLocalPort = 41000;

USHORT Checksum(const uint8_t* p, size_t n, ULONG sum)
{
    for (size_t i = 0; i + 1 < n; i += 2) sum += ULONG{p[i]} << 8 | p[i + 1];
    if (n & 1) sum += ULONG{p[n - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<USHORT>(~sum & 0xFFFF);
}

class TcpMpaHarness : public ::testing::Test {
public:
    void TestBody() override {}
    void Begin() { scope_ = std::make_unique<g7::MachineScope>(g7_fuzz::ProcessMachine()); }
    void End()
    {
        peer_.reset();
        a_.reset();
        scope_.reset();
    }

    void Feed(g7_fuzz::FuzzInput& in)
    {
        g7::Machine& machine = g7_fuzz::ProcessMachine();
        const g7::SimAdapterConfig config = Config();
        a_ = std::make_unique<Side>(machine, config, true);
        peer_ = std::make_unique<mpapeer::MpaPeer>(a_->adapter(), 0, peer_config_);
        std::memcpy(adapter_mac_.data(), config.mac_address, 6);
        Cq cq;
        Qp qp;
        if (a_->CreateCq(cq, 1024) != 0 || a_->CreateQp(qp, 1100, 1101, 1024) != 0) return;
        Buffer mem = a_->Alloc(2 * kPage);
        if (a_->RegisterMemory(Stag(3, 0x11), kPd, 0xF, {mem.bus, mem.bus + kPage}, 0, 2 * kPage) != 0) return;
        std::vector<uint8_t> l2t(32, 0);
        Put32(&l2t[0], G7NIC_L2T_WRITE_REQ_WORD0);
        Put32(&l2t[4], 2);
        l2t[16] = G7NIC_CPL_L2T_WRITE_REQ;
        G7PutBe16(&l2t[22], 7);
        G7PutBe16(&l2t[24], 4095);
        std::memcpy(&l2t[26], peer_config_.mac.data(), 6);
        a_->Control(l2t);
        peer_->Listen(kPeerPort, {});
        OpenOptions o;
        o.iq = a_->iq();
        o.local_port = kLocalPort;
        o.peer_port = kPeerPort;
        std::memcpy(o.peer.data(), peer_config_.ip.data(), 4);
        o.sack = false;
        o.window_scaling = false;
        a_->Control(ActOpenReq(o));
        std::vector<Message> m = a_->Messages();
        if (m.size() != 1 || m[0].msg()[0] != G7NIC_CPL_ACT_ESTABLISH) return;
        const ULONG tid = G7CplTid(m[0].msg());
        a_->Control(Flowc(tid, a_->iq()));
        a_->Control(TxData(tid, MpaFrame("MPA ID Req Frame", 0x50, 2, 0x8000 | 8, 0x4000 | 8)));
        (void)a_->Messages();
        a_->Control(RxDataAck(tid, 24));
        if (a_->Init(tid, qp, 1024, 1024, true, G7NIC_FW_RI_P2P_READ) != 0) return;
        peer_->SetSilent(true);
        if (!GuardRegions()) return;
        // From here the peer says nothing and every frame the adapter sends is checked.
        a_->adapter().SetPortTransmitHandler(0, [](ULONG, const uint8_t* frame, size_t length) {
            if (g7_fuzz::FindBytes(frame, length, Canary().data(), Canary().size()) != length)
                ADD_FAILURE() << "a frame of " << length << " bytes to the peer carries host memory it may not read";
        });
        const uint8_t options = in.Byte();
        for (USHORT i = 0; i < (options & 3); i++)
            a_->PostReceive(qp, {{Stag(3, 0x11), 700, ULONG{i} * 1024}, {Stag(3, 0x11), 300, 5000}}, i);
        for (int records = 0; !in.Empty() && records < 32; records++) {
            const uint8_t kind = in.Byte() % 3;
            if (kind == 0) {
                const std::vector<uint8_t> bytes = in.Bytes(in.U16() % 2048);
                for (size_t at = 0; at < bytes.size(); at += 1460) {
                    const size_t n = std::min<size_t>(1460, bytes.size() - at);
                    const std::optional<g7::SimTcpConnectionInfo> c = Connection();
                    if (!c) break;
                    Segment(c->rcv_nxt, c->snd_nxt, 0x18, 65535, {}, bytes.data() + at, n);
                }
            } else if (kind == 1) {
                const uint8_t flags = in.Byte();
                const ULONG seq_delta = in.U32(), ack_delta = in.U32();
                const USHORT window = in.U16();
                const std::vector<uint8_t> opts = in.Bytes(in.Byte() % 41);
                const std::vector<uint8_t> payload = in.Bytes(in.U16() % 1500);
                const std::optional<g7::SimTcpConnectionInfo> c = Connection();
                const ULONG rcv = c ? c->rcv_nxt : 0, snd = c ? c->snd_una : 0;
                Segment(rcv + seq_delta, snd + ack_delta, flags, window, opts, payload.data(), payload.size());
            } else {
                const std::vector<uint8_t> frame = in.Bytes(in.U16() % 1600);
                a_->adapter().ReceiveFromPort(0, frame.data(), frame.size());
            }
        }
        // What the adapter wrote is read as a driver reads it.
        (void)Side::Poll(cq);
        (void)a_->Messages();
    }

private:
    static const std::array<uint8_t, 8>& Canary()
    {
        static const std::array<uint8_t, 8> canary = [] {
            std::random_device random;
            std::array<uint8_t, 8> c{};
            for (uint8_t& b : c) b = static_cast<uint8_t>(random() | 0x80);
            return c;
        }();
        return canary;
    }

    // The pages that hold the pattern, and their regions: STag 4/0x22 (zero-based, remote
    // read, the first 2 KiB of a page) and 5/0x33 (zero-based, remote write only).
    bool GuardRegions()
    {
        Buffer half = a_->Alloc(kPage);
        Buffer write_only = a_->Alloc(kPage);
        std::memset(half.va, 0x11, kPage / 2);
        for (ULONG i = kPage / 2; i < kPage; i++) half.va[i] = Canary()[i % 8];
        for (ULONG i = 0; i < kPage; i++) write_only.va[i] = Canary()[i % 8];
        constexpr ULONG kLocal = G7NIC_TPT_PERM_LOCAL_READ | G7NIC_TPT_PERM_LOCAL_WRITE;
        return a_->RegisterMemory(Stag(4, 0x22), kPd, kLocal | G7NIC_TPT_PERM_REMOTE_READ, {half.bus}, 4, kPage / 2) == 0 &&
               a_->RegisterMemory(Stag(5, 0x33), kPd, kLocal | G7NIC_TPT_PERM_REMOTE_WRITE, {write_only.bus}, 8, kPage) ==
                   0;
    }

    std::optional<g7::SimTcpConnectionInfo> Connection()
    {
        for (const g7::SimTcpConnectionInfo& c : a_->adapter().TcpConnections())
            if (c.local_port == kLocalPort) return c;
        return std::nullopt;
    }

    // A segment from the peer's address and port to the connection, checksums right.
    void Segment(ULONG seq, ULONG ack, uint8_t flags, USHORT window, const std::vector<uint8_t>& options,
                 const uint8_t* payload, size_t n)
    {
        const size_t opt = options.size() / 4 * 4;
        std::vector<uint8_t> f(14 + 20 + 20 + opt + n, 0);
        std::memcpy(f.data(), adapter_mac_.data(), 6);
        std::memcpy(f.data() + 6, peer_config_.mac.data(), 6);
        G7PutBe16(f.data() + 12, 0x0800);
        uint8_t* ip = f.data() + 14;
        ip[0] = 0x45;
        G7PutBe16(ip + 2, static_cast<USHORT>(40 + opt + n));
        ip[8] = 64;
        ip[9] = 6;
        std::memcpy(ip + 12, peer_config_.ip.data(), 4);
        const uint8_t local[4] = {10, 0, 0, 1};
        std::memcpy(ip + 16, local, 4);
        G7PutBe16(ip + 10, Checksum(ip, 20, 0));
        uint8_t* t = ip + 20;
        G7PutBe16(t, kPeerPort);
        G7PutBe16(t + 2, kLocalPort);
        G7PutBe32(t + 4, seq);
        G7PutBe32(t + 8, ack);
        t[12] = static_cast<uint8_t>((20 + opt) / 4 << 4);
        t[13] = flags;
        G7PutBe16(t + 14, window);
        if (opt) std::memcpy(t + 20, options.data(), opt);
        if (n) std::memcpy(t + 20 + opt, payload, n);
        ULONG pseudo = 0;
        for (int i = 12; i < 20; i += 2) pseudo += ULONG{ip[i]} << 8 | ip[i + 1];
        pseudo += 6 + static_cast<ULONG>(20 + opt + n);
        G7PutBe16(t + 16, Checksum(t, 20 + opt + n, pseudo));
        a_->adapter().ReceiveFromPort(0, f.data(), f.size());
    }

    std::unique_ptr<g7::MachineScope> scope_;
    std::unique_ptr<Side> a_;
    std::unique_ptr<mpapeer::MpaPeer> peer_;
    mpapeer::MpaPeer::Config peer_config_;
    std::array<uint8_t, 6> adapter_mac_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRun<TcpMpaHarness>(data, size);
    return 0;
}
