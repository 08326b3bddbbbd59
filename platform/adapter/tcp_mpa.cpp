// MPA (RFC 5044) between the RDMA engine and the offloaded TCP: once FW_RI_WR init put
// a connection's QP into RDMA mode, each DDP segment the engine sends leaves as one
// FPDU (ULPDU length, the segment, pad to four bytes, CRC32C; no markers) on the
// connection's byte stream, and the stream that comes in is cut into FPDUs again, their
// CRC checked, their segments handed to the QP. The engine learns that the peer took a
// message (a SEND, a WRITE, a READ response) when TCP acknowledges its last byte. An
// FPDU that stops the QP (a CRC error, a refused segment) is not acknowledged, nor is
// anything behind it: the peer's message stays unacknowledged and the TERMINATE the QP
// sends names it.
#include <cstring>

#include "adapter/sim_adapter_state.h"
#include "g7_tcp_offload_formats.h"

namespace g7 {

namespace {

constexpr size_t kMpaLength = 2;
constexpr size_t kMpaCrc = 4;

struct Crc32cTable {
    ULONG t[256];
    Crc32cTable()
    {
        for (ULONG i = 0; i < 256; i++) {
            ULONG c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
    }
};
const Crc32cTable kCrcTable;

// The CRC goes on the wire least significant byte first, as the CRC register shifts
// out (the byte order of iSCSI's digests).
void PutCrc(uint8_t* p, ULONG crc)
{
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(crc >> (8 * i));
}
ULONG GetCrc(const uint8_t* p) { return ULONG{p[0]} | ULONG{p[1]} << 8 | ULONG{p[2]} << 16 | ULONG{p[3]} << 24; }

size_t FpduSize(size_t ulpdu) { return (kMpaLength + ulpdu + 3) / 4 * 4 + kMpaCrc; }

// Messages whose last segment the receiving engine acknowledges.
bool Acknowledged(const uint8_t* ddp, size_t length)
{
    DdpSegment s;
    if (!ParseDdpSegment(ddp, length, &s) || !s.last) return false;
    return s.opcode != G7NIC_CQE_OP_READ_REQ && s.opcode != G7NIC_CQE_OP_TERMINATE;
}

}  // namespace

ULONG MpaCrc32c(const uint8_t* bytes, size_t length)
{
    ULONG crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++) crc = kCrcTable.t[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

bool ParseMpaFpdu(const uint8_t* bytes, size_t length, MpaFpduView* out)
{
    *out = MpaFpduView{};
    if (length < kMpaLength) return false;
    const size_t ulpdu = G7GetBe16(bytes);
    const size_t total = FpduSize(ulpdu);
    if (length < total) return false;
    out->ulpdu = bytes + kMpaLength;
    out->ulpdu_length = ulpdu;
    out->total = total;
    out->crc_ok = MpaCrc32c(bytes, total - kMpaCrc) == GetCrc(bytes + total - kMpaCrc);
    return true;
}

bool SimAdapter::State::TcpCarries(ULONG tid) const
{
    auto it = tcp.connections.find(tid);
    return it != tcp.connections.end() && it->second.rdma_mode;
}

void SimAdapter::State::TcpRdmaInit(ULONG tid, RdmaConnection& conn)
{
    auto it = tcp.connections.find(tid);
    if (it == tcp.connections.end() || conn.link) return;
    TcpConnection& c = it->second;
    c.rdma_mode = true;
    conn.reply_iq = c.iq;
    // Bytes that came after the last the driver took are FPDUs already: the QP takes
    // them, after its init, in order.
    c.fpdu.swap(c.held);
    c.held.clear();
    size_t at = 0;
    MpaFpduView f;
    while (ParseMpaFpdu(c.fpdu.data() + at, c.fpdu.size() - at, &f) && f.crc_ok) {
        std::vector<uint8_t> item(f.ulpdu_length + 1, 0);
        std::memcpy(item.data() + 1, f.ulpdu, f.ulpdu_length);
        conn.held.push_back(std::move(item));
        tcp.counters.fpdus_received++;
        at += f.total;
    }
    c.fpdu.erase(c.fpdu.begin(), c.fpdu.begin() + static_cast<long>(at));
}

void SimAdapter::State::TcpSendFpdu(ULONG tid, const uint8_t* header, size_t header_length, const uint8_t* payload,
                                    size_t payload_length)
{
    auto it = tcp.connections.find(tid);
    if (it == tcp.connections.end()) return;
    TcpConnection& c = it->second;
    if (c.state != TcpStateKind::Established || c.fin_wanted || c.aborted) {
        rdma.counters.dropped++;
        return;
    }
    const size_t ulpdu = header_length + payload_length;
    if (ulpdu > 0xFFFF) {
        Fault(FormatText("tid %u: a DDP segment of %zu bytes does not fit an FPDU", tid, ulpdu));
        return;
    }
    const size_t start = c.sendq.size();
    const size_t total = FpduSize(ulpdu);
    c.sendq.resize(start + total, 0);
    uint8_t* f = c.sendq.data() + start;
    G7PutBe16(f, static_cast<USHORT>(ulpdu));
    if (header_length) std::memcpy(f + kMpaLength, header, header_length);
    if (payload && payload_length) std::memcpy(f + kMpaLength + header_length, payload, payload_length);
    PutCrc(f + total - kMpaCrc, MpaCrc32c(f, total - kMpaCrc));
    tcp.counters.fpdus_sent++;
    if (Acknowledged(header, header_length)) {
        TcpAckMark m;
        m.rdma = true;
        m.end = c.snd_una + static_cast<ULONG>(c.sendq.size());
        c.marks.push_back(m);
    }
    TcpOutput(c);
}

void SimAdapter::State::TcpReceiveFpdus(TcpConnection& c, const uint8_t* data, size_t length,
                                        std::vector<PendingInterrupt>& out)
{
    if (c.rdma_refused) return;
    c.fpdu.insert(c.fpdu.end(), data, data + length);
    auto conn = rdma.connections.find(c.tid);
    size_t at = 0;
    MpaFpduView f;
    while (ParseMpaFpdu(c.fpdu.data() + at, c.fpdu.size() - at, &f)) {
        // Where this FPDU began in the sequence space: what stays unacknowledged if the
        // QP refuses it.
        const ULONG begin = c.rcv_nxt - static_cast<ULONG>(c.fpdu.size() - at);
        tcp.counters.fpdus_received++;
        auto qp = conn == rdma.connections.end() || conn->second.qp == 0 ? rdma.qps.end()
                                                                          : rdma.qps.find(conn->second.qp);
        if (qp == rdma.qps.end()) {
            rdma.counters.dropped++;
            at += f.total;
            continue;
        }
        DdpSegment s;
        const bool terminate = ParseDdpSegment(f.ulpdu, f.ulpdu_length, &s) && s.opcode == G7NIC_CQE_OP_TERMINATE;
        // What the QP sends while it takes the FPDU (a READ response, a TERMINATE)
        // acknowledges only what came before it: the FPDU counts once the QP took it.
        c.in_fpdu = true;
        c.rdma_ack_limit = static_cast<LONG>(begin - c.ack_sent) < 0 ? c.ack_sent : begin;
        if (!f.crc_ok) {
            tcp.counters.crc_errors++;
            if (qp->second.state == RdmaQpStateKind::Running)
                InboundError(qp->second, G7NIC_CQE_STATUS_CRC, 0, 0, 0, out);
        } else {
            ProcessRdmaItem(qp->second, false, f.ulpdu, f.ulpdu_length, out);
        }
        c.in_fpdu = false;
        if (qp->second.state != RdmaQpStateKind::Running && !terminate) {
            c.rdma_refused = true;
            c.fpdu.clear();
            return;
        }
        at += f.total;
    }
    c.fpdu.erase(c.fpdu.begin(), c.fpdu.begin() + static_cast<long>(at));
}

void SimAdapter::State::TcpRdmaAcknowledged(TcpConnection& c, std::vector<PendingInterrupt>& out)
{
    auto conn = rdma.connections.find(c.tid);
    if (conn == rdma.connections.end() || conn->second.qp == 0) return;
    auto qp = rdma.qps.find(conn->second.qp);
    if (qp == rdma.qps.end()) return;
    ProcessRdmaItem(qp->second, true, nullptr, 0, out);
}

}  // namespace g7
