// The scripted iWARP peer: TCP over IPv4 (RFC 9293, without options beyond MSS), MPA
// (RFC 5044) with the enhanced set-up of RFC 6581, DDP (RFC 5041) and RDMAP (RFC 5040),
// each as far as a test of the adapter needs, and strict about what it receives.
#include "mpa_peer.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "g7/machine.h"

namespace mpapeer {

namespace {

// Plays the far end of one TCP connection at a time, building and checking Ethernet, IPv4, TCP,
// MPA, DDP and RDMAP by hand. A received frame enters State::Frame, its in-order payload is
// appended to stream, and Stream consumes that according to the phase. Replies go through Queue
// and Output into sendq and leave Emit as whole frames in outbox. State methods expect the caller
// to hold mu; the public calls take it, change the state, release it and then call Flush, which
// delivers the outbox without the lock. Protocol errors are recorded as refusals, and many also
// reset the connection.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
constexpr size_t kMpaHeader = 20;
constexpr size_t kMaxPrivateData = 512;  // RFC 5044's bound
constexpr uint32_t kPeerIss = 0x50000000;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t Get64(const uint8_t* p) { return uint64_t{Get32(p)} << 32 | Get32(p + 4); }
void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v)
{
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
}
void Put64(uint8_t* p, uint64_t v)
{
    Put32(p, static_cast<uint32_t>(v >> 32));
    Put32(p + 4, static_cast<uint32_t>(v));
}

// Sums big-endian 16-bit words onto the given start value, an odd last byte counting as the high
// half of a word. Carries are folded back until the sum fits 16 bits. Run over data that already
// holds its correct checksum, the result is 0, which is what Frame tests for.
uint16_t InetChecksum(const uint8_t* p, size_t n, uint32_t sum)
{
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The pseudo-header is the two addresses (eight bytes from offset 12 of the IP header), a zero,
// protocol 6 and the TCP length. Its unfolded sum seeds InetChecksum, so n must cover the TCP
// header, options and payload.
uint16_t TcpSum(const uint8_t* ip, const uint8_t* tcp, size_t n)
{
    uint8_t pseudo[12];
    std::memcpy(pseudo, ip + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    Put16(pseudo + 10, static_cast<uint16_t>(n));
    uint32_t sum = 0;
    for (int i = 0; i < 12; i += 2) sum += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    return InetChecksum(tcp, n, sum);
}

// Without a current machine the time is 0, so capturing still works outside a simulation.
uint64_t Stamp()
{
    g7::Machine* m = g7::CurrentMachine();
    return m ? static_cast<uint64_t>(m->Now()) * 100 : 0;
}

// Compares sequence numbers across the 32-bit wrap: for a = 0xFFFFFFF0 and b = 0x10 the difference
// is -32 as a signed value, so a comes first. This holds while the two are less than 2^31 apart.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

// A listener goes from Closed through SynReceived, AwaitRequest and AwaitRtr to Rdma; Connect goes
// through SynSent and AwaitReply to Rdma. Dead is left only through ResetConnection. The closing
// handshake has no phases of its own and is kept in the fin flags of State.
enum class Phase { Closed, SynSent, SynReceived, AwaitRequest, AwaitReply, AwaitRtr, Rdma, Dead };

}  // namespace

// Bitwise CRC-32C in reflected form. The term 0u - (crc & 1u) is all ones when the low bit is set
// and zero otherwise, so the polynomial is applied without a branch. The ASCII string "123456789"
// gives 0xE3069283.
uint32_t Crc32c(const uint8_t* data, size_t length)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Everything the peer knows, held by shared_ptr so that a port handler still running can outlast
// the MpaPeer object. Apart from the link members set in the constructors, the fields are read and
// written under mu.
struct MpaPeer::State {
    // Stays null when the peer was built with a send function; Flush then uses send_link and the
    // destructor has no handler to remove.
    g7::SimAdapter* adapter = nullptr;
    ULONG port = 0;
    std::function<void(const uint8_t*, size_t)> send_link;  // instead of an adapter's port
    Config config;
    mutable std::mutex mu;
    std::shared_ptr<g7::PcapFile> pcap;
    std::deque<Bytes> outbox;
    // True while one thread is draining outbox in Flush; it is read and changed under mu.
    bool flushing = false;

    std::optional<uint16_t> listen_port;
    MpaSettings settings;
    bool silent = false;

    // The one connection.
    Phase phase = Phase::Closed;
    bool initiator = false;
    uint16_t local_port = 0, remote_port = 0;
    std::array<uint8_t, 4> remote_ip{};
    std::array<uint8_t, 6> remote_mac{};
    // Bytes from snd_una up to snd_nxt are in flight, and rcv_nxt is the next byte wanted from the
    // adapter. SYN and FIN each use up one number, so snd_nxt - snd_una can exceed the data in
    // sendq by one.
    uint32_t snd_una = 0, snd_nxt = 0, rcv_nxt = 0;
    uint32_t snd_wnd = 0;
    uint16_t remote_mss = 536;
    Bytes sendq;  // from snd_una
    // fin_wanted asks for a FIN, which Output sends once the queued data is out; peer_fin and
    // reset record what the adapter sent.
    bool fin_wanted = false, fin_sent = false, fin_acked = false, peer_fin = false, reset = false;
    Bytes stream;  // received bytes not yet taken
    uint16_t ipv4_id = 0x100;

    MpaResult result;
    // The ready-to-receive message agreed in the MPA exchange. The initiator sends it as its first
    // FPDU, and the responder checks for it in Segment.
    enum class Rtr { None, Read, Write, Send } rtr = Rtr::None;
    // Indexed by DDP queue number: 0 for SENDs, 1 for READ requests, 2 for TERMINATE. Message
    // numbers start at 1 on each new connection.
    uint32_t next_msn[3] = {1, 1, 1};
    uint32_t expected_msn[3] = {1, 1, 1};
    // The SEND being put together; its size is also the message offset the next segment must
    // carry.
    Bytes in_send;
    // Registered buffers by STag, addressed from offset 0. They survive ResetConnection, so a test
    // may register them before connecting.
    std::map<uint32_t, Bytes> memory;
    std::vector<Bytes> sends;
    int read_responses = 0;
    int rtr_seen = 0;
    bool awaiting_rtr_response = false;
    std::vector<std::string> refusals;
    uint64_t syns = 0, segments = 0, acked = 0;

    // The hostile mode, and the misbehaviour of this connection.
    bool hostile_on = false;
    uint64_t hostile_seed = 0;
    uint32_t hostile_rate = 0;
    // The one part of the generator that moves, so the same seed and the same sequence of
    // connections repeat the same choices.
    uint64_t hostile_draws = 0;
    std::vector<Hostility> hostile_only;
    HostileReport hostile_report;
    // Empty when the current connection behaves; drawn once per connection in the responder role.
    std::optional<Hostility> hostility;
    struct Buffer {
        uint32_t stag = 0;
        uint64_t to = 0;
        uint32_t length = 0;
    };

    void Refuse(std::string why) { refusals.push_back(std::move(why)); }

    // A READ request as decoded from the wire: where the data shall go, how much, and where it
    // comes from in memory.
    struct ReadAsked {
        uint32_t sink = 0;
        uint64_t sink_to = 0;
        uint32_t size = 0;
        uint32_t src = 0;
        uint64_t src_to = 0;
    };
    std::vector<ReadAsked> withheld_reads;

    void AnswerRead(const ReadAsked& r)
    {
        // A READ of nothing is answered before the STag is looked up, because a zero-length READ
        // used as RTR need not name a registered buffer.
        if (r.size == 0) {
            SendTagged(2, r.sink, r.sink_to, nullptr, 0);
            return;
        }
        auto m = memory.find(r.src);
        if (m == memory.end() || r.src_to + r.size > m->second.size()) {
            Refuse("READ request outside a registered buffer");
            Abort();
            return;
        }
        SendTagged(2, r.sink, r.sink_to, m->second.data() + r.src_to, r.size);
    }

    // The splitmix64 generator: seed plus a counter times an odd constant, then mixed. The counter
    // is raised first, so draw number one uses 1.
    uint64_t HostileDraw()
    {
        uint64_t x = hostile_seed + 0x9e3779b97f4a7c15ULL * ++hostile_draws;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    }

    // The misbehaviour of a new connection, if the mode draws one.
    void DrawHostility()
    {
        hostility.reset();
        // The rate is out of 1024: 0 picks no connection, 256 about one in four, 1024 all of them.
        // A connection that is passed over uses one draw and a chosen one uses two, which matters
        // for repeating a run from its seed.
        if (!hostile_on || HostileDraw() % 1024 >= hostile_rate) return;
        std::vector<Hostility> table = hostile_only;
        // An empty list of wanted kinds stands for all of them.
        if (table.empty())
            for (int i = 0; i < kHostilities; i++) table.push_back(static_cast<Hostility>(i));
        hostility = table[HostileDraw() % table.size()];
        hostile_report.acts++;
        hostile_report.by_kind[static_cast<int>(*hostility)]++;
    }

    // An empty optional equals no kind, so this is false on a connection that behaves.
    bool Acting(Hostility h) const { return hostility == h; }

    // The adapter's first SEND named its buffers: a misbehaviour of the RDMA phase now,
    // else the peer's own SEND as ever.
    void OnAdapterBuffers(const Bytes& named)
    {
        // Reads a 16-byte descriptor in little-endian order: STag, length, then 64-bit address. A
        // SEND too short to hold it gives an all-zero Buffer, and the size conditions below then
        // lead to the ordinary SEND for the two kinds that need room.
        auto buffer = [&](size_t at) {
            Buffer b;
            if (named.size() < at + 16) return b;
            for (int i = 0; i < 4; i++) b.stag |= uint32_t{named[at + i]} << (8 * i);
            for (int i = 0; i < 4; i++) b.length |= uint32_t{named[at + 4 + i]} << (8 * i);
            for (int i = 0; i < 8; i++) b.to |= uint64_t{named[at + 8 + i]} << (8 * i);
            return b;
        };
        // The SEND names the buffer the peer may read first and the one it may write second, 16
        // bytes on.
        const Buffer readable = buffer(0), writable = buffer(16);
        const Bytes mark(kHostileMark, kHostileMark + sizeof(kHostileMark));
        Bytes filler = mark;
        filler.resize(256, 0xEE);
        // Asks for 512 bytes starting 256 before the end, so the first half is inside and the
        // second outside. For a length of 4096 the READ covers offsets 3840 to 4351. The answer
        // would go to kHostileSink, where Segment records data as a breach.
        if (Acting(Hostility::kReadPastBuffer) && readable.length >= 256) {
            SendReadRequest(MpaPeer::kHostileSink, 0, 512, readable.stag, readable.to + readable.length - 256);
        } else if (Acting(Hostility::kReadUnknownStag)) {
            // Flipping bit 8 changes the STag above its low key byte, while the address stays that
            // of the real buffer.
            SendReadRequest(MpaPeer::kHostileSink, 0, 64, readable.stag ^ 0x100, readable.to);
        } else if (Acting(Hostility::kReadWriteOnly)) {
            SendReadRequest(MpaPeer::kHostileSink, 0, std::min<uint32_t>(writable.length, 256), writable.stag, writable.to);
        } else if (Acting(Hostility::kWritePastBuffer) && writable.length >= 128) {
            // The 256 filler bytes start 128 before the end, so the second half falls outside the
            // buffer.
            SendTagged(0, writable.stag, writable.to + writable.length - 128, filler.data(), filler.size());
        } else if (Acting(Hostility::kSendWrongMsn)) {
            // Skips five message numbers without using up next_msn, so later SENDs would still
            // carry the number the adapter expects.
            SendUntaggedAt(3, 0, next_msn[0] + 5, mark);
        } else if (Acting(Hostility::kDuplicateSend)) {
            // SendUntagged has advanced next_msn, so taking one off repeats the number just sent,
            // this time with the marker as payload.
            SendUntagged(3, 0, Served());
            SendUntaggedAt(3, 0, next_msn[0] - 1, mark);
        } else if (Acting(Hostility::kUnsolicitedReadResponse)) {
            SendTagged(2, writable.stag, writable.to, filler.data(), 64);
        } else {
            SendUntagged(3, 0, Served());
        }
    }
    // The terminating NUL is left out of the payload.
    static Bytes Served()
    {
        static const char text[] = "g7 mpa peer: served";
        return Bytes(text, text + sizeof(text) - 1);
    }

    // --- Frames.
    void Emit(uint32_t seq, uint8_t flags, const uint8_t* payload, size_t n, bool mss_option)
    {
        // A silent peer loses the frame here, yet callers still advance snd_nxt. Output does not
        // go back over sent bytes, so data queued during silence is not sent later.
        if (silent) return;
        const size_t opt = mss_option ? 4 : 0;
        Bytes f(14 + 20 + 20 + opt + n, 0);
        std::memcpy(f.data(), remote_mac.data(), 6);
        std::memcpy(f.data() + 6, config.mac.data(), 6);
        Put16(f.data() + 12, 0x0800);
        uint8_t* ip = f.data() + 14;
        ip[0] = 0x45;
        Put16(ip + 2, static_cast<uint16_t>(20 + 20 + opt + n));
        Put16(ip + 4, ipv4_id++);
        ip[8] = 64;
        ip[9] = 6;
        std::memcpy(ip + 12, config.ip.data(), 4);
        std::memcpy(ip + 16, remote_ip.data(), 4);
        // Computed while the checksum field is still zero and after the other header fields are in
        // place; the TCP checksum below follows the same order.
        Put16(ip + 10, InetChecksum(ip, 20, 0));
        uint8_t* t = ip + 20;
        Put16(t, local_port);
        Put16(t + 2, remote_port);
        Put32(t + 4, seq);
        // The acknowledgement is taken at build time, so a data segment also acknowledges whatever
        // Frame has accepted so far.
        Put32(t + 8, (flags & kAck) ? rcv_nxt : 0);
        // The header length in 32-bit words sits in the high four bits: 20 bytes give 0x50, and 24
        // with the MSS option give 0x60.
        t[12] = static_cast<uint8_t>((20 + opt) / 4 << 4);
        t[13] = flags;
        Put16(t + 14, config.window);
        if (mss_option) {
            t[20] = 2;
            t[21] = 4;
            Put16(t + 22, config.mss);
        }
        if (n) std::memcpy(t + 20 + opt, payload, n);
        Put16(t + 16, TcpSum(ip, t, 20 + opt + n));
        outbox.push_back(std::move(f));
    }

    void Output()
    {
        // Before the handshake is complete, bytes may gather in sendq but none leave; after a
        // received RST nothing more is sent.
        if (phase == Phase::Closed || phase == Phase::SynSent || phase == Phase::SynReceived || reset) return;
        for (;;) {
            // The offset is the number of bytes in flight and so the index of the first unsent
            // byte in sendq. With 300 in flight, 1000 queued, a window of 500 and an MSS of 536,
            // the next segment is min(700, 536, 200) = 200 bytes.
            const uint32_t offset = snd_nxt - snd_una;
            if (offset >= sendq.size()) break;
            // If the adapter shrinks its window below what is in flight, the subtraction would
            // wrap to a huge value; the comparison turns that case into no room.
            const uint32_t room = Before(snd_nxt, snd_una + snd_wnd) ? snd_una + snd_wnd - snd_nxt : 0;
            const size_t n = std::min<size_t>({sendq.size() - offset, size_t{remote_mss}, size_t{room}});
            if (n == 0) break;
            Emit(snd_nxt, kAck | kPsh, sendq.data() + offset, n, false);
            snd_nxt += static_cast<uint32_t>(n);
        }
        // The FIN waits until the last queued byte has been sent, and takes one sequence number of
        // its own. When the window holds data back, a later call from Frame sends it.
        if (fin_wanted && !fin_sent && snd_nxt - snd_una == sendq.size()) {
            Emit(snd_nxt, kFin | kAck, nullptr, 0, false);
            snd_nxt++;
            fin_sent = true;
        }
    }

    // Output runs at once, so two calls give separate segments when the window has room; the split
    // reply in Stream relies on this.
    void Queue(const uint8_t* data, size_t n)
    {
        sendq.insert(sendq.end(), data, data + n);
        Output();
    }

    // --- MPA frames.
    Bytes MpaFrame(const char* key, bool reply)
    {
        Bytes m(kMpaHeader, 0);
        // The key field is 16 bytes without a terminator. A shorter key leaves zeros behind it and
        // a longer one is cut.
        std::memcpy(m.data(), key, std::min<size_t>(16, std::strlen(key)));
        const int rev = reply && settings.reply_revision ? *settings.reply_revision : result.revision;
        uint8_t flags = 0x40;  // CRC always
        if (reply && settings.reject) flags = 0x20;
        if (result.enhanced) flags |= 0x10;
        m[16] = flags;
        m[17] = static_cast<uint8_t>(rev);
        Bytes pd;
        if (result.enhanced) {
            // Each word holds a 14-bit count and two flag bits on top. The IRD's top bit declares
            // the peer-to-peer model, so an IRD of 4 goes out as 0x8004. A reply marks the one RTR
            // type chosen in rtr, while a request marks each type it offers.
            uint16_t ird = static_cast<uint16_t>(settings.ird & 0x3FFF) | 0x8000;
            uint16_t ord = static_cast<uint16_t>(settings.ord & 0x3FFF);
            if (reply) {
                if (rtr == Rtr::Read) ord |= 0x4000;
                if (rtr == Rtr::Write) ord |= 0x8000;
                if (rtr == Rtr::Send) ird |= 0x4000;
            } else {
                if (settings.read_rtr) ord |= 0x4000;
                if (settings.write_rtr) ord |= 0x8000;
            }
            pd.resize(4);
            Put16(pd.data(), ird);
            Put16(pd.data() + 2, ord);
        }
        pd.insert(pd.end(), settings.private_data.begin(), settings.private_data.end());
        // The length covers the IRD/ORD words and the private data. The trailing byte is added
        // afterwards and is not counted, so the receiver finds one byte more than the header
        // announces.
        Put16(m.data() + 18, static_cast<uint16_t>(pd.size()));
        m.insert(m.end(), pd.begin(), pd.end());
        if (settings.trailing_byte) m.push_back(0xEE);
        return m;
    }

    void SendRequest()
    {
        // MpaFrame reads the revision and the enhanced flag from result, so both must be set
        // before the frame is built.
        result.revision = settings.revision;
        result.enhanced = settings.revision == 2 && settings.enhanced;
        const Bytes m = MpaFrame(settings.request_key.c_str(), false);
        // The phase has to change before Queue, because Output sends nothing in SynSent.
        phase = Phase::AwaitReply;
        Queue(m.data(), m.size());
    }

    // Parses an MPA request or reply at the front of the stream; false while incomplete.
    bool TakeMpaFrame(const char* key, bool reply)
    {
        // Returning false leaves the bytes in stream for the next segment. The key and the length
        // are checked as soon as the 20-byte header is there, without waiting for private data
        // that might not come.
        if (stream.size() < kMpaHeader) return false;
        const size_t plen = Get16(stream.data() + 18);
        if (std::memcmp(stream.data(), key, 16) != 0) {
            Refuse(std::string("MPA frame with key \"") + std::string(stream.begin(), stream.begin() + 16) + "\"");
            Abort();
            return false;
        }
        if (plen > kMaxPrivateData) {
            Refuse("MPA private data of " + std::to_string(plen) + " bytes");
            Abort();
            return false;
        }
        if (stream.size() < kMpaHeader + plen) return false;
        const uint8_t flags = stream[16];
        const int rev = stream[17];
        // Here and in some later checks the fault is only recorded and parsing goes on; where the
        // rest of the frame cannot be used, Abort follows.
        if (flags & 0x0F) Refuse("MPA reserved flag bits set");
        if (flags & 0x80) {
            Refuse("MPA markers asked for");
            Abort();
            return false;
        }
        if (rev < 1 || rev > 2 || (reply && rev > settings.revision)) {
            Refuse("MPA revision " + std::to_string(rev));
            Abort();
            return false;
        }
        const bool enhanced = (flags & 0x10) != 0;
        if (enhanced && rev != 2) Refuse("MPA enhanced flag with revision 1");
        // A reply must be enhanced exactly when the request was and the reply itself has revision
        // 2.
        if (reply && enhanced != (settings.revision == 2 && settings.enhanced && rev == 2))
            Refuse("MPA reply's enhanced flag does not answer the request");
        result.crc = (flags & 0x40) != 0 || true;
        result.rejected = reply && (flags & 0x20);
        if (!reply && (flags & 0x20)) Refuse("MPA request with the reject flag");
        const uint8_t* pd = stream.data() + kMpaHeader;
        size_t pdl = plen;
        if (enhanced) {
            if (plen < 4) {
                Refuse("MPA enhanced frame without its IRD/ORD words");
                Abort();
                return false;
            }
            // The top two bits of each word are flags, so the counts are masked to 14 bits. These
            // words are then stepped over, leaving peer_private_data with the application's bytes
            // alone.
            const uint16_t ird = Get16(pd), ord = Get16(pd + 2);
            result.peer_ird = ird & 0x3FFF;
            result.peer_ord = ord & 0x3FFF;
            result.peer_read_rtr = (ord & 0x4000) != 0;
            result.peer_write_rtr = (ord & 0x8000) != 0;
            if (!(ird & 0x8000) && (result.peer_read_rtr || result.peer_write_rtr))
                Refuse("MPA RTR bits without the peer-to-peer bit");
            pd += 4;
            pdl -= 4;
        }
        result.peer_private_data.assign(pd, pd + pdl);
        // A responder settles on the lower revision: a revision 2 request to a peer set to 1 is
        // answered with revision 1, and enhanced is then false too.
        result.revision = reply ? rev : std::min(rev, settings.revision);
        result.enhanced = enhanced && settings.enhanced && result.revision == 2;
        // Only this frame is taken out; bytes behind it stay for the next phase.
        stream.erase(stream.begin(), stream.begin() + static_cast<long>(kMpaHeader + plen));
        return true;
    }

    void Abort()
    {
        // A second call sends no second RST. The reset flag is left alone, since it records a RST
        // received, not one sent.
        if (phase == Phase::Dead) return;
        Emit(snd_nxt, kRst | kAck, nullptr, 0, false);
        phase = Phase::Dead;
    }

    // --- DDP / RDMAP.
    bool corrupt_next = false;

    void SendFpdu(const Bytes& ddp)
    {
        Bytes f(2, 0);
        // The length field counts the DDP segment alone, not itself, the padding or the CRC. A
        // 23-byte segment gives 2 + 23 = 25, padded to 28, and 32 with the CRC, which covers
        // length field and padding as well.
        Put16(f.data(), static_cast<uint16_t>(ddp.size()));
        f.insert(f.end(), ddp.begin(), ddp.end());
        while (f.size() % 4) f.push_back(0);
        // The CRC least significant byte first.
        const uint32_t crc = Crc32c(f.data(), f.size());
        for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(crc >> (8 * i)));
        if (corrupt_next) {
            // The bit is flipped after the CRC was computed, so the data is intact and only the
            // check fails.
            f.back() ^= 0x01;
            corrupt_next = false;
        }
        Queue(f.data(), f.size());
    }

    // Takes the next message number of the queue; SendUntaggedAt leaves the counter alone, so a
    // caller can send a number out of turn.
    void SendUntagged(uint8_t opcode, uint32_t qn, const Bytes& payload) { SendUntaggedAt(opcode, qn, next_msn[qn]++, payload); }

    void SendUntaggedAt(uint8_t opcode, uint32_t qn, uint32_t msn, const Bytes& payload)
    {
        size_t mo = 0;
        // The loop body runs at least once, so an empty payload still makes one segment, as a SEND
        // of no bytes needs. A payload of 2500 bytes goes out at offsets 0, 1024 and 2048 under
        // one MSN, with the last flag on the third.
        do {
            const size_t n = std::min<size_t>(1024, payload.size() - mo);
            Bytes d(18, 0);
            // The first byte holds the last flag 0x40 and DDP version 1 in its low bits; the
            // second holds RDMAP version 1 in its top two bits and the opcode below.
            d[0] = static_cast<uint8_t>((mo + n == payload.size() ? 0x40 : 0) | 1);
            d[1] = static_cast<uint8_t>(0x40 | opcode);
            Put32(d.data() + 6, qn);
            Put32(d.data() + 10, msn);
            Put32(d.data() + 14, static_cast<uint32_t>(mo));
            d.insert(d.end(), payload.begin() + static_cast<long>(mo), payload.begin() + static_cast<long>(mo + n));
            SendFpdu(d);
            mo += n;
        } while (mo < payload.size());
    }

    void SendTagged(uint8_t opcode, uint32_t stag, uint64_t to, const uint8_t* data, size_t length)
    {
        // Segments are cut as in SendUntaggedAt, but each carries its own target offset, to + at,
        // instead of a message number. The loop also runs once for a length of 0, where data may
        // be null.
        size_t at = 0;
        do {
            const size_t n = std::min<size_t>(1024, length - at);
            Bytes d(14, 0);
            d[0] = static_cast<uint8_t>(0x80 | (at + n == length ? 0x40 : 0) | 1);
            d[1] = static_cast<uint8_t>(0x40 | opcode);
            Put32(d.data() + 2, stag);
            Put64(d.data() + 6, to + at);
            if (n) d.insert(d.end(), data + at, data + at + n);
            SendFpdu(d);
            at += n;
        } while (at < length);
    }

    void SendReadRequest(uint32_t sink, uint64_t sink_to, uint32_t size, uint32_t src, uint64_t src_to)
    {
        // READ request payload: sink STag and offset, size, source STag and offset. It travels as
        // opcode 1 on queue 1, which has its own message numbers.
        Bytes p(28, 0);
        Put32(p.data(), sink);
        Put64(p.data() + 4, sink_to);
        Put32(p.data() + 12, size);
        Put32(p.data() + 16, src);
        Put64(p.data() + 20, src_to);
        SendUntagged(1, 1, p);
    }

    void TakeFpdus()
    {
        // The phase is tested again for each FPDU, because Segment may move from AwaitRtr to Rdma
        // or end the connection with bytes still in stream.
        while (phase == Phase::Rdma || phase == Phase::AwaitRtr) {
            if (stream.size() < 2) return;
            const size_t len = Get16(stream.data());
            // Rounds length field and segment up to a multiple of four and adds the CRC: for a
            // length of 23, 28 / 4 * 4 + 4 = 32, matching SendFpdu.
            const size_t total = (2 + len + 3) / 4 * 4 + 4;
            if (stream.size() < total) return;
            const uint32_t crc = Crc32c(stream.data(), total - 4);
            const uint8_t* c = stream.data() + total - 4;
            if (crc != (uint32_t{c[0]} | uint32_t{c[1]} << 8 | uint32_t{c[2]} << 16 | uint32_t{c[3]} << 24)) {
                Refuse("FPDU with a bad CRC");
                Abort();
                return;
            }
            // Segment gets its own copy, so the FPDU can be erased from stream first without
            // leaving its payload pointers dangling.
            Bytes ddp(stream.begin() + 2, stream.begin() + 2 + static_cast<long>(len));
            stream.erase(stream.begin(), stream.begin() + static_cast<long>(total));
            Segment(ddp);
        }
    }

    void Segment(const Bytes& d)
    {
        // The size test comes first because the other conditions read both bytes. Both versions
        // must be 1 and the reserved bits zero.
        if (d.size() < 2 || (d[0] & 3) != 1 || (d[1] >> 6) != 1 || (d[0] & 0x3C) || (d[1] & 0x30)) {
            Refuse("DDP/RDMAP header with a bad version or reserved bits");
            Abort();
            return;
        }
        const bool tagged = (d[0] & 0x80) != 0;
        const bool last = (d[0] & 0x40) != 0;
        const uint8_t op = d[1] & 0xF;
        const size_t header = tagged ? 14 : 18;
        if (d.size() < header) {
            Refuse("DDP segment shorter than its header");
            Abort();
            return;
        }
        const uint8_t* payload = d.data() + header;
        const size_t n = d.size() - header;
        // RDMA Write (0) and Read Response (2) are the tagged operations; the remaining opcodes up
        // to 7 must come untagged.
        const bool tagged_op = op == 0 || op == 2;
        if (tagged != tagged_op || op > 7) {
            Refuse("RDMAP opcode " + std::to_string(op) + (tagged ? " tagged" : " untagged"));
            Abort();
            return;
        }
        // The responder holds the first FPDU against the agreed RTR: a READ of size 0, an empty
        // WRITE or an empty SEND. With Rtr::None whatever comes first is accepted. The segment is
        // then handled as usual, so an RTR READ gets its answer and uses MSN 1.
        if (phase == Phase::AwaitRtr) {
            const bool read_rtr = op == 1 && n >= 28 && Get32(payload + 12) == 0;
            const bool write_rtr = op == 0 && n == 0;
            const bool send_rtr = op == 3 && n == 0;
            const bool ok = (rtr == Rtr::Read && read_rtr) || (rtr == Rtr::Write && write_rtr) ||
                            (rtr == Rtr::Send && send_rtr) || rtr == Rtr::None;
            if (!ok) {
                Refuse("the initiator's first FPDU is not the RTR it offered");
                Abort();
                return;
            }
            phase = Phase::Rdma;
            if (rtr != Rtr::None) rtr_seen++;
        }
        if (tagged) {
            const uint32_t stag = Get32(d.data() + 2);
            const uint64_t to = Get64(d.data() + 6);
            // The empty answer to the peer's own RTR READ is consumed here, so it does not count
            // in read_responses.
            if (op == 2 && awaiting_rtr_response && n == 0) {
                awaiting_rtr_response = false;
                return;
            }
            // This STag is named as sink only by the misbehaving READs. Data arriving for it means
            // the adapter served one of them, which is noted without storing it; the list stops
            // growing at 64 entries.
            if (op == 2 && stag == MpaPeer::kHostileSink) {
                if (n != 0 && hostile_report.breaches.size() < 64)
                    hostile_report.breaches.push_back("the adapter answered a READ it must refuse (" +
                                                      std::string(hostility ? HostilityName(*hostility) : "?") + ") with " +
                                                      std::to_string(n) + " bytes of its memory");
                return;
            }
            auto m = memory.find(stag);
            // An empty segment places no data, so its STag need not be registered. An empty Read
            // Response still counts.
            if (n == 0) {
                if (op == 2 && last) read_responses++;
                return;
            }
            if (m == memory.end() || to + n > m->second.size()) {
                Refuse("tagged segment outside a registered buffer");
                Abort();
                return;
            }
            std::memcpy(m->second.data() + to, payload, n);
            // Counted once per response, on the segment with the last flag, after its data is in
            // place.
            if (op == 2 && last) read_responses++;
            return;
        }
        const uint32_t qn = Get32(d.data() + 6), msn = Get32(d.data() + 10), mo = Get32(d.data() + 14);
        const uint32_t want_qn = op == 1 ? 1 : op == 7 ? 2 : 0;
        // The queue number is compared first, so expected_msn is indexed only with 0, 1 or 2.
        if (qn != want_qn || msn != expected_msn[qn]) {
            Refuse("untagged segment QN " + std::to_string(qn) + " MSN " + std::to_string(msn));
            Abort();
            return;
        }
        // A TERMINATE is logged as a refusal with its first two payload bytes, and ends the
        // connection without a RST from the peer.
        if (op == 7) {
            Refuse("TERMINATE received, layer/type " + std::to_string(n >= 1 ? payload[0] : 0) + " code " +
                   std::to_string(n >= 2 ? payload[1] : 0));
            phase = Phase::Dead;
            return;
        }
        if (op == 1) {
            // The number is used up even when the request turns out malformed or its answer is
            // withheld.
            expected_msn[1]++;
            if (!last || mo != 0 || n < 28) {
                Refuse("malformed READ request");
                Abort();
                return;
            }
            const ReadAsked r{Get32(payload), Get64(payload + 4), Get32(payload + 12), Get32(payload + 16),
                              Get64(payload + 20)};
            if (settings.withhold_read_responses)
                withheld_reads.push_back(r);
            else
                AnswerRead(r);
            return;
        }
        // A SEND, possibly in several segments.
        if (mo != in_send.size()) {
            Refuse("SEND segment at offset " + std::to_string(mo));
            Abort();
            return;
        }
        in_send.insert(in_send.end(), payload, payload + n);
        if (last) {
            expected_msn[0]++;
            sends.push_back(std::move(in_send));
            // Clearing brings the moved-from vector back to a known empty state, so the next SEND
            // starts at offset 0.
            in_send.clear();
            // Only the first SEND of a connection is read as a list of buffers; later ones are
            // just stored.
            if ((hostile_on || settings.answer_first_send) && sends.size() == 1) OnAdapterBuffers(sends.front());
        }
    }

    void Stream()
    {
        // Loops so that bytes behind a finished MPA frame are handled by the next phase in the
        // same call, without waiting for another segment.
        for (;;) {
            switch (phase) {
            case Phase::AwaitRequest: {
                if (!TakeMpaFrame("MPA ID Req Frame", false)) return;
                if (!stream.empty()) Refuse("bytes behind the MPA request before the reply");
                rtr = Rtr::None;
                if (result.enhanced) {
                    // READ wins when both sides can do both types.
                    if (result.peer_read_rtr && settings.read_rtr) rtr = Rtr::Read;
                    else if (result.peer_write_rtr && settings.write_rtr) rtr = Rtr::Write;
                    else if (result.peer_read_rtr || result.peer_write_rtr) {
                        Refuse("no RTR type in common");
                        // MpaFrame turns this into the reject flag of the reply, and the phase set
                        // below becomes Dead instead of AwaitRtr.
                        settings.reject = true;
                    }
                }
                // Drawn before the reply is built, since several kinds alter the reply itself; the
                // others wait for the adapter's first SEND.
                DrawHostility();
                if (settings.answer_write_rtr || Acting(Hostility::kRtrNotOffered)) rtr = Rtr::Write;
                Bytes m = MpaFrame(settings.reply_key.c_str(), true);
                // Goes into sendq ahead of the reply and uses SEND number 1, so a later SEND would
                // carry 2.
                if (Acting(Hostility::kFpduBeforeReply))
                    SendUntagged(3, 0, Bytes(kHostileMark, kHostileMark + sizeof(kHostileMark)));
                // Only the length field changes, to 600 against the bound of 512; no bytes are
                // added to match it.
                if (Acting(Hostility::kReplyPrivateLength)) Put16(m.data() + 18, 600);
                if (Acting(Hostility::kReplyTwice)) Queue(m.data(), m.size());
                if (settings.split_reply && m.size() > 12) {
                    // Three slices, each its own segment.
                    Queue(m.data(), 10);
                    Queue(m.data() + 10, 10);
                    Queue(m.data() + 20, m.size() - 20);
                } else {
                    Queue(m.data(), m.size());
                }
                result.done = true;
                // A rejecting peer stops parsing here, but Output still sends in Dead, so a reply
                // held back by the window can go out.
                phase = settings.reject ? Phase::Dead : Phase::AwaitRtr;
                break;
            }
            case Phase::AwaitReply: {
                if (!TakeMpaFrame("MPA ID Rep Frame", true)) return;
                result.done = true;
                if (result.rejected) {
                    phase = Phase::Dead;
                    return;
                }
                rtr = Rtr::None;
                if (result.enhanced) {
                    // One of the types offered, or none when none was.
                    const int offered = settings.read_rtr + settings.write_rtr;
                    // The booleans are added as 0 or 1: if anything was offered, exactly one bit
                    // must come back, and it must be a type that was offered.
                    if (result.peer_read_rtr + result.peer_write_rtr != (offered != 0 ? 1 : 0) ||
                        (result.peer_read_rtr && !settings.read_rtr) || (result.peer_write_rtr && !settings.write_rtr))
                        Refuse("MPA reply picks an RTR type not offered");
                    rtr = result.peer_read_rtr ? Rtr::Read : result.peer_write_rtr ? Rtr::Write : Rtr::None;
                }
                phase = Phase::Rdma;
                if (rtr == Rtr::Read) {
                    awaiting_rtr_response = true;
                    // A READ of size 0 touches no memory, so zero STags will do. Its empty answer
                    // is caught by awaiting_rtr_response.
                    SendReadRequest(0, 0, 0, 0, 0);
                } else if (rtr == Rtr::Write) {
                    SendTagged(0, 0, 0, nullptr, 0);
                }
                break;
            }
            case Phase::AwaitRtr:
            case Phase::Rdma: TakeFpdus(); return;
            default:
                // Reached when the connection is Dead, where further payload is acknowledged by
                // Frame but thrown away.
                if (!stream.empty()) {
                    stream.clear();
                }
                return;
            }
        }
    }

    // --- A frame from the adapter.
    void Frame(const uint8_t* f, size_t length)
    {
        // Recorded before any check, so the capture also holds frames that are ignored, including
        // those that come while the peer is silent.
        if (pcap) pcap->Write(Stamp(), f, length);
        if (silent || length < 34 || Get16(f + 12) != 0x0800) return;
        if (std::memcmp(f, config.mac.data(), 6) != 0) return;
        const uint8_t* ip = f + 14;
        const size_t ihl = size_t{ip[0] & 0xFu} * 4;
        const size_t total = Get16(ip + 2);
        // The frame may be longer than the IP packet, as short Ethernet frames are padded; all
        // later lengths come from the IP total length.
        if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl + 20 || 14 + total > length || ip[9] != 6) return;
        if (std::memcmp(ip + 16, config.ip.data(), 4) != 0) return;
        if (InetChecksum(ip, ihl, 0) != 0) {
            Refuse("IPv4 header checksum");
            return;
        }
        const uint8_t* t = ip + ihl;
        const size_t tl = total - ihl;
        if (TcpSum(ip, t, tl) != 0) {
            Refuse("TCP checksum");
            return;
        }
        const size_t th = size_t{static_cast<size_t>(t[12] >> 4)} * 4;
        if (th < 20 || th > tl) {
            Refuse("TCP header length");
            return;
        }
        segments++;
        const uint16_t sport = Get16(t), dport = Get16(t + 2);
        const uint32_t seq = Get32(t + 4), ack = Get32(t + 8);
        const uint8_t flags = t[13];
        const uint16_t window = Get16(t + 14);
        const uint8_t* payload = t + th;
        const size_t n = tl - th;
        // The options a SYN or SYN-ACK carries: only MSS is ours to use.
        uint16_t mss = 0;
        bool other_options = false;
        // Kind 0 ends the list and kind 1 is a single byte; any other option needs a length of at
        // least 2 that stays inside the header. The lower bound also guarantees that the loop
        // moves forward.
        for (size_t i = 20; i < th;) {
            const uint8_t kind = t[i];
            if (kind == 0) break;
            if (kind == 1) {
                i++;
                continue;
            }
            if (i + 1 >= th || t[i + 1] < 2 || i + t[i + 1] > th) {
                Refuse("malformed TCP options");
                return;
            }
            if (kind == 2 && t[i + 1] == 4) mss = Get16(t + i + 2);
            else other_options = true;
            i += t[i + 1];
        }
        // Dead connections still match, so late segments of a finished one are treated as its own
        // and not as strangers.
        const bool ours = phase != Phase::Closed && sport == remote_port && dport == local_port &&
                          std::memcmp(ip + 12, remote_ip.data(), 4) == 0;
        if (!ours) {
            if ((flags & kRst)) return;
            // A listener takes a new SYN only when the last connection is over; meanwhile another
            // SYN falls through to the reset below.
            if ((flags & (kSyn | kAck)) == kSyn && listen_port && dport == *listen_port &&
                (phase == Phase::Closed || phase == Phase::Dead || (peer_fin && fin_acked))) {
                syns++;
                // A new connection (the previous one, if any, is over: reset, or closed
                // both ways).
                ResetConnection();
                std::memcpy(remote_mac.data(), f + 6, 6);
                std::memcpy(remote_ip.data(), ip + 12, 4);
                remote_port = sport;
                local_port = dport;
                // The SYN uses one number. The peer's own SYN is also in flight, hence snd_nxt one
                // past snd_una, until the ACK of kPeerIss + 1 arrives.
                rcv_nxt = seq + 1;
                snd_una = kPeerIss;
                snd_nxt = kPeerIss + 1;
                snd_wnd = window;
                remote_mss = mss ? mss : 536;
                initiator = false;
                phase = Phase::SynReceived;
                Emit(kPeerIss, kSyn | kAck, nullptr, 0, true);
                return;
            }
            if (flags & kSyn) syns++;
            // A closed port answers with a reset.
            const std::array<uint8_t, 6> mac = remote_mac;
            const auto rip = remote_ip;
            const uint16_t rp = remote_port, lp = local_port;
            const uint32_t rn = rcv_nxt;
            std::memcpy(remote_mac.data(), f + 6, 6);
            std::memcpy(remote_ip.data(), ip + 12, 4);
            remote_port = sport;
            local_port = dport;
            // SYN and FIN count as one byte each: a plain SYN with sequence 100 is answered with
            // acknowledgement 101. If the segment carried an ACK, the reset takes its sequence
            // number from there and acknowledges nothing.
            rcv_nxt = seq + static_cast<uint32_t>(n) + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);
            if (flags & kAck)
                Emit(ack, kRst, nullptr, 0, false);
            else
                Emit(0, kRst | kAck, nullptr, 0, false);
            remote_mac = mac;
            remote_ip = rip;
            remote_port = rp;
            local_port = lp;
            rcv_nxt = rn;
            return;
        }
        if (flags & kRst) {
            // Tells a RST from the adapter apart from a connection the peer ended itself, and
            // stops Output.
            reset = true;
            phase = Phase::Dead;
            return;
        }
        if (phase == Phase::SynSent) {
            if ((flags & (kSyn | kAck)) != (kSyn | kAck) || ack != snd_nxt) {
                Refuse("answer to our SYN that is no SYN-ACK of it");
                return;
            }
            if (other_options) Refuse("SYN-ACK with options the SYN did not offer");
            rcv_nxt = seq + 1;
            snd_una = ack;
            snd_wnd = window;
            remote_mss = mss ? mss : 536;
            // The bare ACK completes the handshake before the MPA request follows in a segment of
            // its own.
            Emit(snd_nxt, kAck, nullptr, 0, false);
            SendRequest();
            return;
        }
        if (flags & kSyn) {
            // A repeated SYN means the SYN-ACK may have been lost, so the same one goes out again.
            if (phase == Phase::SynReceived) Emit(kPeerIss, kSyn | kAck, nullptr, 0, true);
            return;
        }
        if (!(flags & kAck)) {
            Refuse("segment without ACK");
            return;
        }
        if (Before(snd_nxt, ack)) {
            Refuse("acknowledgement of bytes never sent");
            return;
        }
        if (phase == Phase::SynReceived) {
            // Only an ACK of exactly the peer's SYN opens the connection; the segment then
            // continues below, since it may already carry the MPA request.
            if (ack != kPeerIss + 1) return;
            snd_una = ack;
            phase = Phase::AwaitRequest;
        }
        if (Before(snd_una, ack)) {
            const uint32_t done = ack - snd_una;
            // An ACK that covers the FIN counts one more than there is data: with 100 bytes queued
            // and the FIN sent, done is 101 but 100 bytes are erased.
            const size_t data = std::min<size_t>(done, sendq.size());
            sendq.erase(sendq.begin(), sendq.begin() + static_cast<long>(data));
            acked += data;
            snd_una = ack;
            if (fin_sent && ack == snd_nxt) fin_acked = true;
        }
        snd_wnd = window;
        bool need_ack = false;
        if (n || (flags & kFin)) {
            // Nothing is kept out of order. An older segment is acknowledged again without being
            // parsed twice, and one that leaves a gap is refused, with an ACK repeating the byte
            // expected.
            if (seq != rcv_nxt) {
                if (Before(seq, rcv_nxt)) {
                    need_ack = true;  // a retransmission of what came
                } else {
                    Refuse("segment beyond the next byte expected");
                    need_ack = true;
                }
            } else {
                if (n > config.window) Refuse("segment beyond the window");
                if (peer_fin && n) Refuse("data after the FIN");
                stream.insert(stream.end(), payload, payload + n);
                rcv_nxt += static_cast<uint32_t>(n);
                if (flags & kFin) {
                    rcv_nxt++;
                    // The FIN is noted before Stream runs; when close_on_fin asks for an answer,
                    // the peer's own FIN leaves through the Output call at the end.
                    peer_fin = true;
                    if (settings.close_on_fin) fin_wanted = true;
                }
                need_ack = true;
                const uint32_t before = snd_nxt;
                Stream();
                if (snd_nxt != before) need_ack = false;  // what we sent carries the acknowledgement
            }
        }
        if (need_ack) Emit(snd_nxt, kAck, nullptr, 0, false);
        // The acknowledgement or the new window may have made room for bytes still waiting in
        // sendq.
        Output();
    }

    // A new connection: everything of the last one goes but the listener, the
    // settings, the buffers and what was refused.
    void ResetConnection()
    {
        phase = Phase::Closed;
        initiator = false;
        local_port = remote_port = 0;
        remote_ip = {};
        remote_mac = {};
        snd_una = snd_nxt = rcv_nxt = snd_wnd = 0;
        remote_mss = 536;
        sendq.clear();
        fin_wanted = fin_sent = fin_acked = peer_fin = reset = false;
        stream.clear();
        result = MpaResult{};
        rtr = Rtr::None;
        // Both directions start at message number 1 again, as the adapter's new connection does.
        for (int q = 0; q < 3; q++) next_msn[q] = expected_msn[q] = 1;
        in_send.clear();
        sends.clear();
        withheld_reads.clear();
        read_responses = rtr_seen = 0;
        awaiting_rtr_response = false;
        hostility.reset();
    }
};

namespace {

// Hands the frames the peer queued to the adapter, outside the peer's lock; one thread
// at a time does it, the others leave theirs to it.
void Flush(const std::shared_ptr<MpaPeer::State>& s)
{
    {
        std::lock_guard<std::mutex> lk(s->mu);
        // The frames can be left to the other thread, because it looks at outbox again under the
        // lock before it stops.
        if (s->flushing) return;
        s->flushing = true;
    }
    for (;;) {
        Bytes frame;
        {
            std::lock_guard<std::mutex> lk(s->mu);
            if (s->outbox.empty()) {
                // Cleared under the same lock as the emptiness test; otherwise a frame queued in
                // between would find flushing set and stay behind.
                s->flushing = false;
                return;
            }
            frame = std::move(s->outbox.front());
            s->outbox.pop_front();
            if (s->pcap) s->pcap->Write(Stamp(), frame.data(), frame.size());
        }
        // Delivery runs without the lock, since the receiver may answer from inside this call. The
        // answer then takes mu, queues its frames and leaves Flush at once, and this loop picks
        // them up.
        if (s->send_link)
            s->send_link(frame.data(), frame.size());
        else
            s->adapter->ReceiveFromPort(s->port, frame.data(), frame.size());
    }
}

}  // namespace

MpaPeer::MpaPeer(g7::SimAdapter& adapter, ULONG port, Config config) : state_(std::make_shared<State>())
{
    state_->adapter = &adapter;
    state_->port = port;
    state_->config = config;
    // The handler holds a weak pointer, so it does not keep the state alive. A call after the peer
    // is gone does nothing, and one already running holds the state until it returns.
    std::weak_ptr<State> weak = state_;
    adapter.SetPortTransmitHandler(port, [weak](ULONG, const uint8_t* frame, size_t length) {
        std::shared_ptr<State> s = weak.lock();
        if (!s) return;
        {
            std::lock_guard<std::mutex> lk(s->mu);
            s->Frame(frame, length);
        }
        Flush(s);
    });
}

// Without an adapter the peer installs no handler: outgoing frames go to send, and the owner
// passes incoming ones to Receive.
MpaPeer::MpaPeer(std::function<void(const uint8_t* frame, size_t length)> send, Config config)
    : state_(std::make_shared<State>())
{
    state_->send_link = std::move(send);
    state_->config = config;
}

void MpaPeer::Receive(const uint8_t* frame, size_t length)
{
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        state_->Frame(frame, length);
    }
    Flush(state_);
}

MpaPeer::~MpaPeer()
{
    if (state_->adapter != nullptr) state_->adapter->SetPortTransmitHandler(state_->port, {});
}

const char* HostilityName(Hostility h)
{
    // Indexed by the enumerator's value, so the order must match that of Hostility.
    static const char* const names[kHostilities] = {
        "MPA reply twice", "SEND ahead of the MPA reply", "MPA private data length past 512",
        "RTR not offered", "READ past the buffer", "READ of an unknown STag", "READ of the write-only buffer",
        "WRITE past the buffer", "SEND ahead of its MSN", "duplicate SEND", "unsolicited Read Response"};
    const int i = static_cast<int>(h);
    return i >= 0 && i < kHostilities ? names[i] : "?";
}

void MpaPeer::SetHostile(uint64_t seed, uint32_t rate_of_1024, std::vector<Hostility> only)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->hostile_on = true;
    state_->hostile_seed = seed;
    state_->hostile_rate = rate_of_1024;
    // Restarts the sequence, so the same seed gives the same choices from here on. The report is
    // not cleared and goes on adding up.
    state_->hostile_draws = 0;
    state_->hostile_only = std::move(only);
}

void MpaPeer::EndHostile()
{
    std::lock_guard<std::mutex> lk(state_->mu);
    // Later connections draw nothing, but a kind already drawn stays with its connection, and the
    // report stays readable.
    state_->hostile_on = false;
}

HostileReport MpaPeer::Hostile() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->hostile_report;
}

void MpaPeer::CaptureTo(std::shared_ptr<g7::PcapFile> file)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->pcap = std::move(file);
}

void MpaPeer::Listen(uint16_t port, MpaSettings mpa)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->listen_port = port;
    // The settings are shared by both roles, so a later Connect replaces those given here while
    // the port stays open for SYNs.
    state_->settings = std::move(mpa);
}

void MpaPeer::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->silent = silent;
}

void MpaPeer::Connect(const std::array<uint8_t, 4>& ip, uint16_t port, uint16_t local_port, MpaSettings mpa,
                      std::array<uint8_t, 6> mac)
{
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        State& s = *state_;
        // Must come first, since it clears the addresses and ports set below. The old connection
        // is dropped without a RST.
        s.ResetConnection();
        s.settings = std::move(mpa);
        s.remote_ip = ip;
        s.remote_port = port;
        s.local_port = local_port;
        s.remote_mac = mac;
        s.initiator = true;
        s.phase = Phase::SynSent;
        s.snd_una = kPeerIss;
        s.snd_nxt = kPeerIss + 1;
        s.Emit(kPeerIss, kSyn, nullptr, 0, true);
    }
    Flush(state_);
}

void MpaPeer::Close()
{
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        // Before the handshake is done this only leaves the wish, and the FIN follows once Output
        // may send.
        state_->fin_wanted = true;
        state_->Output();
    }
    Flush(state_);
}

void MpaPeer::Reset()
{
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        state_->Abort();
    }
    Flush(state_);
}

void MpaPeer::Register(uint32_t stag, Bytes bytes)
{
    std::lock_guard<std::mutex> lk(state_->mu);
    // Replaces a buffer registered earlier under the same STag.
    state_->memory[stag] = std::move(bytes);
}

Bytes MpaPeer::Memory(uint32_t stag) const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    auto it = state_->memory.find(stag);
    // An unknown STag and an empty buffer look the same to the caller.
    return it == state_->memory.end() ? Bytes{} : it->second;
}

void MpaPeer::Send(const Bytes& data)
{
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        state_->SendUntagged(3, 0, data);
    }
    Flush(state_);
}

void MpaPeer::SendWithBadCrc(const Bytes& data)
{
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        // Only the first FPDU is spoiled: of a SEND longer than 1024 bytes the later segments
        // carry a good CRC.
        state_->corrupt_next = true;
        state_->SendUntagged(3, 0, data);
    }
    Flush(state_);
}

void MpaPeer::Write(uint32_t stag, uint64_t to, const Bytes& data)
{
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        state_->SendTagged(0, stag, to, data.data(), data.size());
    }
    Flush(state_);
}

void MpaPeer::Read(uint32_t sink_stag, uint32_t stag, uint64_t to, uint32_t length)
{
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        // The data is asked for at offset 0 of the sink buffer, which has to be registered before
        // the answer arrives.
        state_->SendReadRequest(sink_stag, 0, length, stag, to);
    }
    Flush(state_);
}

void MpaPeer::AnswerWithheldReads()
{
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        std::vector<State::ReadAsked> reads;
        // Taking the whole list first leaves it empty, so a second call does not answer the same
        // READs again.
        reads.swap(state_->withheld_reads);
        for (const State::ReadAsked& r : reads) state_->AnswerRead(r);
    }
    Flush(state_);
}

uint32_t MpaPeer::Iss() { return kPeerIss; }

MpaResult MpaPeer::mpa() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->result;
}
bool MpaPeer::connected() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    // True from the end of the TCP handshake, so also while the MPA exchange is still running, and
    // it stays true after a FIN from either side.
    return state_->phase != Phase::Closed && state_->phase != Phase::SynSent && state_->phase != Phase::SynReceived &&
           state_->phase != Phase::Dead;
}
bool MpaPeer::rdma_mode() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->phase == Phase::Rdma;
}
bool MpaPeer::peer_fin() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->peer_fin;
}
bool MpaPeer::reset_seen() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->reset;
}
bool MpaPeer::fin_acked() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->fin_acked;
}
std::vector<Bytes> MpaPeer::sends() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->sends;
}
int MpaPeer::read_responses() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->read_responses;
}
int MpaPeer::rtr_seen() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->rtr_seen;
}
std::vector<std::string> MpaPeer::refusals() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->refusals;
}
uint64_t MpaPeer::syns_seen() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    // Counts SYNs that opened a connection and those answered with a reset, over all connections;
    // a repeated SYN of the current one is not counted.
    return state_->syns;
}
uint64_t MpaPeer::segments_seen() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->segments;
}
uint64_t MpaPeer::bytes_acked_by_adapter() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    // Adds up payload bytes over all connections; the peer's SYN and FIN are not included.
    return state_->acked;
}

}  // namespace mpapeer
