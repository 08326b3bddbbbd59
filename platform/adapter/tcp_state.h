// The offload engine's TCP (one per adapter, guarded by the adapter's lock): the
// connections it carries by tid, found again by their addresses and ports when a
// segment comes in, and the one timer that serves their retransmissions.
//
// A connection sends what the driver gave it (the payload of OFLD_TX_DATA_WR) and, once
// FW_RI_WR init put its QP into RDMA mode, the RDMA engine's DDP segments framed as MPA
// FPDUs; both in one byte stream, kept until the peer acknowledges it. What the peer
// sends goes to the driver as RX_DATA while the connection streams, and to the RDMA
// engine FPDU by FPDU afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "wdm.h"

namespace g7 {

enum class TcpStateKind : uint8_t {
    SynSent,      // active open: SYN out, waiting for the SYN-ACK
    AcceptWait,   // a SYN to a server: PASS_ACCEPT_REQ out, waiting for PASS_ACCEPT_RPL
    SynReceived,  // SYN-ACK out, waiting for the final ACK
    Established,
    Closed,       // ended (FIN both ways, a reset, an abort): waits for TID_RELEASE
};

// The addresses and ports of a connection as this end sees them.
struct TcpKey {
    bool ipv6 = false;
    std::array<uint8_t, 16> local{};
    std::array<uint8_t, 16> peer{};
    USHORT local_port = 0;
    USHORT peer_port = 0;
    bool operator<(const TcpKey& o) const
    {
        if (ipv6 != o.ipv6) return ipv6 < o.ipv6;
        if (local_port != o.local_port) return local_port < o.local_port;
        if (peer_port != o.peer_port) return peer_port < o.peer_port;
        if (local != o.local) return local < o.local;
        return peer < o.peer;
    }
};

// Where the acknowledgement of a byte completes something: the driver's transmit data
// (FW4_ACK with its credits) or an RDMA message the engine waits to hear back about.
struct TcpAckMark {
    ULONG end = 0;  // sequence number just past it
    bool rdma = false;
    ULONG credits = 0;  // driver data: 16-byte units of its work request
};

struct TcpConnection {
    ULONG tid = 0;
    ULONG atid = 0;
    bool active = false;
    TcpStateKind state = TcpStateKind::SynSent;
    TcpKey key;
    ULONG port = 0;  // the adapter port it leaves by
    std::array<uint8_t, 6> local_mac{};
    std::array<uint8_t, 6> peer_mac{};
    // The tag's control word a connection's frames carry (0: untagged): a virtual
    // function's VLAN, else the VLAN and priority of its L2T entry.
    USHORT vlan = 0;
    ULONG iq = 0;  // the ingress queue of its CPLs
    ULONG stid = 0;
    ULONG64 opt0 = 0;
    ULONG opt2 = 0;

    // Sequence space.
    ULONG iss = 0, irs = 0;
    ULONG snd_una = 0, snd_nxt = 0;
    ULONG snd_max = 0;  // the highest sequence number sent (snd_nxt goes back to resend)
    ULONG snd_wnd = 0;  // the peer's window, scaled
    ULONG rcv_nxt = 0;
    USHORT mss = 536;   // payload per segment
    uint8_t snd_shift = 0;  // the peer's window scale
    uint8_t rcv_shift = 0;  // ours
    bool wscale_ok = false;
    bool sack_ok = false;
    bool ts_ok = false;
    ULONG ts_recent = 0;
    USHORT peer_mss = 0;
    uint8_t peer_wscale = 0;
    bool peer_ts = false, peer_sack = false, peer_ws = false;

    // Transmit: the bytes from snd_una on, what acknowledgements complete, the FIN.
    std::vector<uint8_t> sendq;
    std::deque<TcpAckMark> marks;
    bool fin_wanted = false;  // CLOSE_CON_REQ: a FIN after the queued bytes
    bool fin_sent = false;
    bool fin_acked = false;
    bool peer_fin = false;

    // Receive: the driver's credits while streaming (bytes it may still be given), bytes
    // held for want of them, and in RDMA mode the FPDU being gathered.
    ULONG rcv_buffer = 0;  // opt0's receive buffer
    ULONG rcv_credit = 0;
    std::vector<uint8_t> held;
    bool rdma_mode = false;
    std::vector<uint8_t> fpdu;
    bool rdma_refused = false;  // an FPDU stopped the QP: what follows is not acknowledged
    ULONG rdma_ack_limit = 0;   // then the acknowledgement stays here
    ULONG ack_sent = 0;         // the last acknowledgement sent: never taken back
    bool in_fpdu = false;       // an FPDU is being handed over: what is sent meanwhile
                                // acknowledges only up to its start

    // Timer: retransmission (or the SYN's) on machine time.
    int64_t rto_due = 0;  // 0: not armed
    ULONG rto_us = 0;
    ULONG retries = 0;
    bool aborted = false;  // a reset went or came: ABORT_REQ gets ABORT_RPL_RSS at once
    bool peer_close_posted = false;
    bool firmware = false;  // opened by the firmware's OFLD_CONNECTION_WR (filter mode)
    ULONG last_window = 0;  // the window the last segment advertised
};

// One TCP segment as it came off the wire (ParseTcpFrame): where its headers lie, its
// fields, the options it carried and whether its checksums hold.
struct TcpSegmentView {
    bool ipv6 = false;
    std::array<uint8_t, 16> local{};  // the destination address (IPv4 in the first 4 bytes)
    std::array<uint8_t, 16> peer{};
    USHORT local_port = 0, peer_port = 0;
    ULONG seq = 0, ack = 0;
    uint8_t flags = 0;
    USHORT window = 0;
    size_t l3 = 0, ip_header = 0, tcp_header = 0;
    const uint8_t* payload = nullptr;
    size_t payload_length = 0;
    bool ip_checksum_ok = false;
    bool checksum_ok = false;
    USHORT mss = 0;
    bool has_wscale = false;
    uint8_t wscale = 0;
    bool sack_permitted = false;
    bool has_ts = false;
    ULONG tsval = 0, tsecr = 0;
};
// False when the frame is no TCP segment over IPv4 (not a fragment) or IPv6 (TCP as the
// first next header), untagged or with one VLAN tag, whose lengths hold. The checksums
// are left unchecked (false) unless `check_sums`.
bool ParseTcpFrame(const uint8_t* frame, size_t length, TcpSegmentView* out, bool check_sums = true);
// Sets the view's ip_checksum_ok and checksum_ok from the frame it was parsed from.
void CheckTcpSegmentSums(const uint8_t* frame, TcpSegmentView* s);
// The connection a segment belongs to, as this end keys it (an IPv4 address in the first
// 4 bytes, the rest zero).
TcpKey TcpKeyOf(const TcpSegmentView& s);

// One MPA FPDU (RFC 5044, no markers) of a byte stream: the ULPDU (a DDP segment), and
// the bytes the FPDU takes with its length, pad and CRC. False while the bytes hold no
// whole FPDU yet.
struct MpaFpduView {
    const uint8_t* ulpdu = nullptr;
    size_t ulpdu_length = 0;
    size_t total = 0;
    bool crc_ok = false;
};
bool ParseMpaFpdu(const uint8_t* bytes, size_t length, MpaFpduView* out);
// CRC32C (Castagnoli) as MPA carries it.
ULONG MpaCrc32c(const uint8_t* bytes, size_t length);

struct TcpEngine {
    std::map<ULONG, TcpConnection> connections;  // by tid
    std::map<TcpKey, ULONG> by_key;
    ULONG next_tid = 1;
    ULONG connection_limit = 0;  // harness: 0 = the adapter's tid space
    bool hold_firmware_opens = false;  // harness: active OFLD_CONNECTION_WRs are taken and never answered
    USHORT ipv4_id = 1;
    ULONG isn_seed = 0x1C0FFEE;
    KTIMER timer;
    KDPC dpc;
    bool timer_initialized = false;
    int64_t timer_due = 0;
    std::vector<uint8_t> frame;  // a segment being built
    std::vector<uint8_t> scratch;
    SimTcpCounters counters;
};

}  // namespace g7
