// The offloaded TCP's test driver: the connection CPLs the iWARP provider sends, built by
// hand (servers, opens, accepts, flow control, data, credits, closes, aborts, releases),
// the adapter's answers picked out of the ingress queue, and a check of every frame a
// wire carried: well-formed Ethernet/IPv4 or IPv6/TCP with good checksums, each
// direction's sequence numbers following on from the handshake.
#pragma once

#include <map>
#include <set>
#include <string>

#include "g7/wire.h"
#include "g7_tcp_offload_formats.h"
#include "mpa_peer.h"
#include "rdma_engine_fixture.h"

namespace tcptest {

using namespace rdmatest;
using Bytes = std::vector<uint8_t>;

constexpr ULONG kMtuIndex1500 = 8;  // the adapter's MTU table: 1500 at index 8
constexpr ULONG kStidBase = 4096;

// Starts a work request of at least 16 bytes: word 0 holds the opcode over the byte count behind
// the 16-byte header, word 1 the flow over the length in 16-byte units. Callers fill in the CPL
// from byte 16 on.
inline std::vector<uint8_t> Tp(ULONG size, ULONG flow = 0)
{
    // Rounded up to 16 with zero padding: a size of 88 gives a 96-byte buffer, a count of 72 in
    // word 0 and 6 units in word 1.
    std::vector<uint8_t> wr((size + 15) / 16 * 16, 0);
    Put32(wr.data(), ULONG{G7NIC_WR_OP_TP} << 24 | (size - 16));
    Put32(wr.data() + 4, flow << 8 | static_cast<ULONG>(wr.size() / 16));
    return wr;
}

// Serves both ends of a handshake: ActOpenReq reads all of it, while PassAcceptRpl takes the
// queue, ISS and option fields and ignores the atid, addresses and ports, since the tid already
// names the connection.
struct OpenOptions {
    ULONG atid = 1;
    ULONG iq = 0;
    bool ipv6 = false;
    // For IPv4 the first four bytes count and the rest stay out of the request.
    std::array<uint8_t, 16> local{10, 0, 0, 1};
    std::array<uint8_t, 16> peer{10, 0, 0, 2};
    USHORT local_port = 40000;
    USHORT peer_port = 5001;
    ULONG iss = 0x11111113;
    ULONG l2t = 7;
    ULONG wscale = 2;
    ULONG rcv_buf_kb = 256;
    bool sack = true, timestamps = false, window_scaling = true;
};

// Nothing is masked here, so a value too wide spills into its neighbour: an l2t of 4096 would land
// on the constant bit 48, a wscale of 16 on bit 54.
inline ULONG64 Opt0(ULONG wscale, ULONG l2t, ULONG rcv_buf_kb)
{
    return ULONG64{kMtuIndex1500} << 60 | ULONG64{1} << 54 | ULONG64{wscale} << 50 | ULONG64{1} << 48 |
           ULONG64{l2t} << 36 | ULONG64{rcv_buf_kb} << 12 | 5u << 8 | 1u << 5;
}

inline ULONG Opt2(const OpenOptions& o)
{
    // The driver-ISS flag is set whatever the options say, so the iss written beside this word is
    // the one the SYN or SYN-ACK is expected to carry.
    return 1u << 31 | (o.sack ? G7NIC_OPT2_SACK : 0) | (o.timestamps ? G7NIC_OPT2_TIMESTAMPS : 0) |
           (o.window_scaling ? G7NIC_OPT2_WSCALE : 0) | G7NIC_OPT2_DRIVER_ISS | 1u << 16 | 1u << 14 | 1u << 10 |
           (o.iq & 0x3FF);
}

// ACT_OPEN_REQ (G9): 64 bytes for IPv4, 88 for IPv6.
inline std::vector<uint8_t> ActOpenReq(const OpenOptions& o)
{
    std::vector<uint8_t> wr = Tp(o.ipv6 ? 88 : 64);
    // The atid fills the low 14 bits unmasked and must stay below 16384, or it runs into the queue
    // number above it.
    Put32(&wr[16], ULONG{o.ipv6 ? G7NIC_CPL_ACT_OPEN_REQ6 : G7NIC_CPL_ACT_OPEN_REQ} << 24 | (o.iq & 0x3FF) << 14 |
                       o.atid);
    G7PutBe16(&wr[20], o.local_port);
    G7PutBe16(&wr[22], o.peer_port);
    const size_t n = o.ipv6 ? 16 : 4;
    std::memcpy(&wr[24], o.local.data(), n);
    // The longer IPv6 addresses push the later fields back: peer, option 0, ISS and option 2 sit
    // at 28, 32, 40 and 44 for IPv4, at 40, 56, 64 and 68 for IPv6.
    std::memcpy(&wr[o.ipv6 ? 40 : 28], o.peer.data(), n);
    Put64(&wr[o.ipv6 ? 56 : 32], Opt0(o.wscale, o.l2t, o.rcv_buf_kb));
    Put32(&wr[o.ipv6 ? 64 : 40], o.iss);
    Put32(&wr[o.ipv6 ? 68 : 44], Opt2(o));
    return wr;
}

inline std::vector<uint8_t> PassOpenReq(ULONG stid, bool ipv6, const std::array<uint8_t, 16>& address, USHORT port,
                                        ULONG reply_iq)
{
    std::vector<uint8_t> wr = Tp(ipv6 ? G7NIC_PASS_OPEN_REQ6_SIZE : G7NIC_PASS_OPEN_REQ_SIZE);
    Put32(&wr[16], ULONG{ipv6 ? G7NIC_CPL_PASS_OPEN_REQ6 : G7NIC_CPL_PASS_OPEN_REQ} << 24 | stid);
    G7PutBe16(&wr[20], port);
    std::memcpy(&wr[24], address.data(), ipv6 ? 16 : 4);
    Put64(&wr[ipv6 ? G7NIC_PASS_OPEN6_OPT1 : G7NIC_PASS_OPEN_OPT1], 1 | ULONG64{reply_iq} << 2 | 0x400000);
    return wr;
}

inline std::vector<uint8_t> PassAcceptRpl(ULONG tid, const OpenOptions& o)
{
    std::vector<uint8_t> wr = Tp(G7NIC_PASS_ACCEPT_RPL_SIZE, tid);
    Put32(&wr[16], ULONG{G7NIC_CPL_PASS_ACCEPT_RPL} << 24 | tid);
    // Option 2 comes before option 0 and the ISS here, the reverse of the order in ActOpenReq.
    Put32(&wr[20], Opt2(o));
    Put64(&wr[24], Opt0(o.wscale, o.l2t, o.rcv_buf_kb));
    Put32(&wr[32], o.iss);
    return wr;
}

// The tid goes in twice, as the flow of the work request header and in the CPL's own first word.
// The rest stays zero for callers such as AbortReq and RxDataAck to fill.
inline std::vector<uint8_t> TidCpl(UCHAR opcode, ULONG tid, ULONG size = 32)
{
    std::vector<uint8_t> wr = Tp(size, tid);
    Put32(&wr[16], ULONG{opcode} << 24 | tid);
    return wr;
}

// With rst false this is the driver's ABORT_RPL to a reset the peer sent, carrying the command
// that sends no RST of its own.
inline std::vector<uint8_t> AbortReq(ULONG tid, bool rst = true)
{
    std::vector<uint8_t> wr = TidCpl(rst ? G7NIC_CPL_ABORT_REQ : G7NIC_CPL_ABORT_RPL, tid);
    wr[G7NIC_ABORT_CMD] = rst ? G7NIC_ABORT_CMD_RST : G7NIC_ABORT_CMD_NO_RST;
    return wr;
}

inline std::vector<uint8_t> TidRelease(ULONG tid)
{
    std::vector<uint8_t> wr = Tp(G7NIC_TID_RELEASE_SIZE, tid);
    Put32(&wr[16], ULONG{G7NIC_CPL_TID_RELEASE} << 24 | tid);
    return wr;
}

inline std::vector<uint8_t> RxDataAck(ULONG tid, ULONG credits)
{
    std::vector<uint8_t> wr = TidCpl(G7NIC_CPL_RX_DATA_ACK, tid, G7NIC_RX_DATA_ACK_SIZE);
    // The credits are bytes the driver has consumed and share the word with the flag bits, so they
    // must stay below 0x10000000.
    Put32(&wr[G7NIC_RX_DATA_ACK_WORD], 0x90000000u | 0x20000000u | credits);
    return wr;
}

inline std::vector<uint8_t> Flowc(ULONG tid, ULONG iq)
{
    std::vector<uint8_t> wr(G7NIC_FLOWC_SIZE, 0);
    Put32(&wr[0], ULONG{G7NIC_WR_OP_FLOWC} << 24 | 8);
    Put32(&wr[4], tid << 8 | 5);
    // Each value's position is its parameter number: the loop writes the index into the first byte
    // of an 8-byte entry and the value 4 bytes on. The queue is number 3; the eight entries end at
    // byte 72, which the header counts as 5 units of 16.
    const ULONG values[8] = {0 << 8 | 0, 0, 0, iq, 0, 0, 131072, 1448};
    for (ULONG i = 0; i < 8; i++) {
        wr[8 + i * 8] = static_cast<uint8_t>(i);
        Put32(&wr[8 + i * 8 + 4], values[i]);
    }
    return wr;
}

inline std::vector<uint8_t> TxData(ULONG tid, const Bytes& data)
{
    const ULONG l = static_cast<ULONG>(data.size());
    // Room for the 16-byte header plus the data rounded up to 16: 20 bytes of data give 48, or 3
    // units. The exact length goes into words 0 and 2, so the padding is not taken for stream
    // data.
    std::vector<uint8_t> wr((l + 31) & ~15u, 0);
    Put32(&wr[0], ULONG{G7NIC_WR_OP_OFLD_TX_DATA} << 24 | 0x00200000 | l);
    Put32(&wr[4], tid << 8 | (l + 31) / 16);
    Put32(&wr[8], l);
    Put32(&wr[12], 0x00024000);
    std::memcpy(&wr[16], data.data(), l);
    return wr;
}

// An MPA request or reply (RFC 5044/6581) as the provider would put it in TX_DATA.
inline Bytes MpaFrame(const char* key, uint8_t flags, int rev, uint16_t ird_word, uint16_t ord_word,
                      const Bytes& pd = {})
{
    Bytes m(20, 0);
    // The key must supply 16 characters; its terminator is not copied.
    std::memcpy(m.data(), key, 16);
    m[16] = flags;
    m[17] = static_cast<uint8_t>(rev);
    // Flag 0x10 puts the IRD and ORD words ahead of the private data, and the length field counts
    // them: two bytes of private data give a length of 6 and a 26-byte frame. Without the flag
    // both words are ignored.
    const bool enhanced = (flags & 0x10) != 0;
    G7PutBe16(&m[18], static_cast<USHORT>(pd.size() + (enhanced ? 4 : 0)));
    if (enhanced) {
        m.resize(24);
        G7PutBe16(&m[20], ird_word);
        G7PutBe16(&m[22], ord_word);
    }
    m.insert(m.end(), pd.begin(), pd.end());
    return m;
}

// The messages of one kind among those taken.
inline std::vector<Message> Of(const std::vector<Message>& all, UCHAR opcode)
{
    std::vector<Message> out;
    for (const Message& m : all)
        if (m.msg()[0] == opcode) out.push_back(m);
    return out;
}

// The bytes of the RX_DATA messages among those taken, in order, and their count.
inline Bytes RxBytes(const std::vector<Message>& all, ULONG tid, size_t* messages = nullptr)
{
    Bytes out;
    size_t n = 0;
    for (const Message& m : all) {
        if (m.msg()[0] != G7NIC_CPL_RX_DATA) continue;
        EXPECT_EQ(G7CplTid(m.msg()), tid);
        const size_t len = G7GetBe16(m.msg() + G7NIC_RX_DATA_LENGTH);
        EXPECT_EQ(m.data.size(), G7NIC_RX_DATA_SIZE + len);
        // EXPECT_EQ lets the loop go on after a mismatch, so a short message has to be skipped or
        // the insert would read past its end.
        if (m.data.size() < G7NIC_RX_DATA_SIZE + len) continue;
        out.insert(out.end(), m.data.begin() + G7NIC_RX_DATA_SIZE, m.data.begin() + G7NIC_RX_DATA_SIZE + len);
        n++;
    }
    if (messages) *messages = n;
    return out;
}

// Checks the frames of a capture as a TCP stack would take them: every frame an IPv4 or
// IPv6 TCP segment with good checksums; in each direction of each connection the SYN
// starts the sequence space and every segment's data follows on from what came before
// (retransmissions start at or before the next byte, never beyond); acknowledgements
// never go back nor ahead of what the other side sent. Returns what is wrong.
class StreamChecker {
public:
    // Takes frames in wire order, one at a time; there is no lock inside, so an observer must
    // serialise its calls. A frame that fails a check before the acknowledgement tests is recorded
    // and leaves the sequence state as it was.
    void Frame(const uint8_t* f, size_t length)
    {
        if (length < 14) return Bad("runt frame");
        const USHORT type = G7GetBe16(f + 12);
        const uint8_t* ip = f + 14;
        size_t ip_header, total;
        bool v6 = false;
        if (type == 0x0800) {
            ip_header = size_t{ip[0] & 0xFu} * 4;
            // The length comes from the IP header and not from the frame, so Ethernet padding
            // behind a short segment is not counted as TCP data.
            total = G7GetBe16(ip + 2);
            // Summed with its checksum field included, an intact header folds to 0xFFFF, whose
            // complement is 0. The TCP check below relies on the same rule.
            if (Sum(ip, ip_header, 0) != 0) return Bad("IPv4 header checksum");
            if (ip[9] != 6) return;
        } else if (type == 0x86DD) {
            v6 = true;
            ip_header = 40;
            total = 40 + G7GetBe16(ip + 4);
            // The next-header byte is read directly, so TCP behind an IPv6 extension header is
            // passed over.
            if (ip[6] != 6) return;
        } else {
            // VLAN-tagged frames, type 0x8100, end here too and go unchecked.
            return;
        }
        if (14 + total > length) return Bad("IP length beyond the frame");
        const uint8_t* t = ip + ip_header;
        const size_t tl = total - ip_header;
        ULONG pseudo = 0;
        if (v6) {
            // Source and destination addresses lie side by side, so one run covers both: 32 bytes
            // for IPv6, 8 for IPv4. Protocol 6 and the TCP length complete the pseudo header.
            pseudo = PseudoSum(ip + 8, 32);
        } else {
            pseudo = PseudoSum(ip + 12, 8);
        }
        pseudo += 6 + static_cast<ULONG>(tl);
        if (Sum(t, tl, pseudo) != 0) return Bad("TCP checksum");
        frames_++;
        const size_t th = static_cast<size_t>(t[12] >> 4) * 4;
        // Raw source address, destination address and both ports: 12 bytes for IPv4 and 36 for
        // IPv6, so the two families cannot collide. The second key swaps the ends to find the
        // opposite direction.
        const std::string key = std::string(reinterpret_cast<const char*>(ip + (v6 ? 8 : 12)), v6 ? 32 : 8) +
                                std::string(reinterpret_cast<const char*>(t), 4);
        const std::string back = std::string(reinterpret_cast<const char*>(ip + (v6 ? 24 : 16)), v6 ? 16 : 4) +
                                 std::string(reinterpret_cast<const char*>(ip + (v6 ? 8 : 12)), v6 ? 16 : 4) +
                                 std::string(reinterpret_cast<const char*>(t + 2), 2) +
                                 std::string(reinterpret_cast<const char*>(t), 2);
        const ULONG seq = G7GetBe32(t + 4), ack = G7GetBe32(t + 8);
        const uint8_t flags = t[13];
        Dir& d = dirs_[key];
        const size_t n = tl - th;
        if (flags & 0x04) return;  // a reset ends nothing we check
        // A SYN takes one sequence number, hence the + 1: an ISS of 1000 makes 1001 the first data
        // byte. A later SYN on the same addresses and ports starts the payload afresh.
        if (flags & 0x02) {
            d.started = true;
            d.next = seq + 1;
            d.payload.clear();
            return;
        }
        if (!d.started) return Bad("segment before its SYN");
        // The signed difference keeps the comparison right across the 32-bit wrap: 5 lies 7 beyond
        // 0xFFFFFFFE.
        if (static_cast<LONG>(seq - d.next) > 0) return Bad("a gap in the sequence space");
        if (n) {
            const ULONG end = seq + static_cast<ULONG>(n);
            if (static_cast<LONG>(end - d.next) > 0) {
                // A segment may overlap what was already taken. With next at 1100, 200 bytes from
                // 1000 end at 1200, so the last 100 are fresh and appended; one that brings
                // nothing new counts as a retransmission.
                const size_t fresh = end - d.next;
                d.payload.insert(d.payload.end(), t + th + (n - fresh), t + th + n);
                d.next = end;
            } else {
                retransmits_++;
            }
        }
        if (flags & 0x01) {
            // A FIN takes one number as well. When it is repeated, seq + n is one short of next,
            // so it is not counted twice.
            if (seq + n == d.next) d.next++;
        }
        if (flags & 0x10) {
            // This may insert an entry, which is fine while d is held, because std::map insertions
            // leave references valid.
            Dir& other = dirs_[back];
            if (other.started && static_cast<LONG>(ack - other.next) > 0) Bad("acknowledges beyond what was sent");
            if (d.acked_valid && static_cast<LONG>(ack - d.acked) < 0) Bad("acknowledgement goes back");
            d.acked = ack;
            d.acked_valid = true;
        }
    }
    const std::vector<std::string>& problems() const { return problems_; }
    size_t frames() const { return frames_; }
    size_t retransmits() const { return retransmits_; }
    // The byte stream one direction carried (source address and port, destination).
    std::vector<Bytes> Streams() const
    {
        std::vector<Bytes> out;
        for (const auto& [k, d] : dirs_) out.push_back(d.payload);
        return out;
    }

private:
    struct Dir {
        bool started = false;
        // The sequence number expected next in this direction, past any SYN and FIN counted.
        ULONG next = 0;
        // The last acknowledgement this direction sent, which concerns the other direction's
        // bytes.
        ULONG acked = 0;
        bool acked_valid = false;
        Bytes payload;
    };
    static ULONG PseudoSum(const uint8_t* p, size_t n)
    {
        ULONG s = 0;
        for (size_t i = 0; i < n; i += 2) s += ULONG{p[i]} << 8 | p[i + 1];
        return s;
    }
    static USHORT Sum(const uint8_t* p, size_t n, ULONG s)
    {
        // At 64 KiB the 16-bit words still add up within 32 bits, so folding the carries can wait
        // until the end.
        for (size_t i = 0; i + 1 < n; i += 2) s += ULONG{p[i]} << 8 | p[i + 1];
        // An odd last byte counts as the high half of a word padded with zero.
        if (n & 1) s += ULONG{p[n - 1]} << 8;
        while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
        return static_cast<USHORT>(~s & 0xFFFF);
    }
    void Bad(const char* why) { problems_.push_back(why); }
    std::map<std::string, Dir> dirs_;
    std::vector<std::string> problems_;
    size_t frames_ = 0;
    size_t retransmits_ = 0;
};

// Cuts a byte stream that starts with an MPA frame (request or reply) into the frame and
// the FPDUs behind it, checking each FPDU's CRC32C with the peer's own CRC.
struct FpduStream {
    Bytes mpa_frame;
    // The payloads without length field, padding and CRC; one whose CRC fails is counted in
    // bad_crc and kept here as well.
    std::vector<Bytes> ulpdus;
    size_t bad_crc = 0;
    bool complete = true;
};
inline FpduStream CutFpdus(const Bytes& s)
{
    FpduStream out;
    if (s.size() < 20) {
        // An empty stream is complete; 1 to 19 bytes are a header cut short.
        out.complete = s.empty();
        return out;
    }
    const size_t first = 20 + G7GetBe16(&s[18]);
    // The clamp keeps a truncated private data field from running past the stream; the loop below
    // then finds nothing to cut.
    out.mpa_frame.assign(s.begin(), s.begin() + static_cast<long>(std::min(first, s.size())));
    size_t at = first;
    while (at + 2 <= s.size()) {
        const size_t len = G7GetBe16(&s[at]);
        // Length field and payload padded to 4 bytes, plus the CRC: a 5-byte payload takes 8 + 4 =
        // 12. No MPA markers are allowed for, so the stream must be free of them.
        const size_t total = (2 + len + 3) / 4 * 4 + 4;
        if (at + total > s.size()) {
            out.complete = false;
            break;
        }
        const uint8_t* c = &s[at + total - 4];
        // The CRC covers the length field and padding along with the payload and is stored low
        // byte first.
        if (mpapeer::Crc32c(&s[at], total - 4) != (ULONG{c[0]} | ULONG{c[1]} << 8 | ULONG{c[2]} << 16 | ULONG{c[3]} << 24))
            out.bad_crc++;
        out.ulpdus.emplace_back(s.begin() + static_cast<long>(at + 2), s.begin() + static_cast<long>(at + 2 + len));
        at += total;
    }
    return out;
}

}  // namespace tcptest
