// The RDMA engine's test driver: an adapter with the queues the iWARP provider keeps
// (an ingress queue for the firmware's answers and the CQ notifications, a control ring),
// and the requests it builds by hand: CQs, QPs, adapter-memory writes, FW_RI_WR init and
// fini, send- and receive-queue work requests; CQ rings polled as a driver polls them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/machine.h"
#include "g7/rdma_link.h"
#include "g7_rdma_formats.h"
#include "sim_dma_buffers.h"
#include "wdm.h"

namespace rdmatest {

using simtest::Buffer;

// Puts one simulated adapter behind plain calls that build requests byte by byte. Resource and
// connection requests go through the control ring and come back as one message on the ingress
// queue, matched by a cookie; work requests go straight into a QP's rings and complete in its CQ
// ring. Producers write the ring first and ring the doorbell last, while consumers trust a
// generation bit that flips at each lap. A test creates a CQ, then a QP naming it, then registers
// memory and calls Init before it expects data to move.
constexpr ULONG kIngressEntries = 256;
constexpr ULONG kControlEntries = 64;
// Counts the status entry at the end, so a CQ of this size holds 63 CQEs before its ring wraps.
constexpr ULONG kCqSlots = 64;
constexpr ULONG kSqUnits = 64;  // 63 usable units, then the status unit
constexpr ULONG kRqUnits = 32;
constexpr ULONG kPd = 7;
constexpr ULONG kPage = 4096;

// Stags: index << 8 | key.
constexpr ULONG Stag(ULONG index, ULONG key) { return index << 8 | key; }

inline void Put32(uint8_t* p, ULONG v) { G7PutBe32(p, v); }
inline void Put64(uint8_t* p, ULONG64 v) { G7PutBe64(p, v); }

// A scatter/gather entry of a request: stag, length, tagged offset.
struct Sge {
    ULONG stag;
    ULONG length;
    ULONG64 to;
};

// An ingress entry as the test driver took it.
struct Message {
    uint8_t type;       // entry type bits
    uint8_t entry[64];  // the whole entry
    std::vector<uint8_t> data;  // a message in a free-list buffer (after the packet shift)
    const uint8_t* cpl() const { return entry + 8; }
    // The message wherever it came: inside the entry or in its buffer.
    const uint8_t* msg() const { return data.empty() ? entry + 8 : data.data(); }
};

struct Cqe {
    uint8_t b[64];
    ULONG qpid() const { return G7CqeQpId(b); }
    ULONG status() const { return G7CqeStatus(b); }
    ULONG opcode() const { return G7CqeOpcode(b); }
    // False for a receive and also for a READ response, although the latter completes a request
    // the local side posted; check the opcode to tell those two apart.
    bool send() const { return G7CqeIsSend(b) != 0; }
    ULONG len() const { return G7GetBe32(b + G7NIC_CQE_LEN); }
    ULONG stag() const { return G7GetBe32(b + G7NIC_CQE_STAG); }
    ULONG msn() const { return G7GetBe32(b + G7NIC_CQE_MSN); }
};

// The consumer's view of a CQ. The first lap is written with generation 1, hence `gen` starts
// true; `next` and `gen` must advance together, so one Cq object belongs to one created ring.
struct Cq {
    ULONG id = 0;
    Buffer ring{};
    ULONG next = 0;
    bool gen = true;
};

struct Qp {
    ULONG sq = 0, rq = 0;
    Buffer sq_ring{}, rq_ring{};
    // Both indices are producer positions that wrap one unit before the ring's size, which leaves
    // the status unit at the end alone.
    ULONG sq_pidx = 0, rq_pidx = 0;  // in units
};

// One adapter with the queues a provider needs: an ingress queue that takes the
// firmware's answers and the CQ notifications, and a control ring whose completions go
// to it.
class Side {
public:
    // `free_list`: the answer queue has a free list, for messages longer than an entry
    // holds (RX_DATA, PASS_ACCEPT_REQ).
    Side(g7::Machine& machine, g7::SimAdapterConfig config, bool free_list = false)
    {
        adapter_ = std::make_unique<g7::SimAdapter>(machine, config);
        // The buffers come from this adapter's DMA adapter, so this has to precede the first
        // Alloc, which CreateIngress makes.
        dma_.Use(adapter_->dma_adapter());
        // Both ingress queues must exist before the control ring is requested, because the command
        // below carries their ids.
        CreateIngress(iq_, free_list);
        CreateIngress(updates_);
        // The extra 64 bytes lie behind the last descriptor. The command counts them too (65
        // units), but Control wraps at 64 and never writes there.
        ctrl_ring_ = Alloc(kControlEntries * 64 + 64);
        uint8_t eq[32] = {};
        Header(eq, 0x13, 0x80000000u | 0x10000000u, 32, true);
        Put32(eq + 0x08, iq_.qid << 20);
        Put32(eq + 0x10, 0x00700000u | 1u << 16 | updates_.qid);
        Put32(eq + 0x14, 0x013d0000u | (kControlEntries + 1));
        Put64(eq + 0x18, ctrl_ring_.bus);
        EXPECT_EQ(adapter_->FirmwareMailbox(eq, 32, nullptr), 0);
        // With no reply buffer the firmware's answer lands in the command itself. The word held
        // the ingress id from bit 20 upwards, so its low 20 bits were free for the new ring's id.
        ctrl_ = G7GetBe32(eq + 0x08) & 0xfffff;
    }

    ~Side()
    {
        // The buffers are returned while the adapter that provided their DMA adapter still exists.
        dma_.FreeAll();
        adapter_.reset();
    }

    g7::SimAdapter& adapter() { return *adapter_; }
    ULONG iq() const { return iq_.qid; }
    Buffer Alloc(ULONG length) { return dma_.Alloc(length); }
    void Free(const Buffer& b) { dma_.Free(b); }

    // --- The control ring.

    void Control(std::vector<uint8_t> wr)
    {
        // Requests are counted in 16-byte units on the wire and in 64-byte descriptors in the
        // ring: 40 bytes grow to 48 and take one descriptor, 112 bytes take two.
        wr.resize((wr.size() + 15) / 16 * 16);
        const ULONG descriptors = static_cast<ULONG>((wr.size() + 63) / 64);
        for (ULONG d = 0; d < descriptors; d++) {
            // The wrap is applied per descriptor, so a two-descriptor request starting at index 63
            // continues at index 0.
            uint8_t* desc = ctrl_ring_.va + ((ctrl_pidx_ + d) % kControlEntries) * 64;
            // The last descriptor may be partly filled; clearing it first keeps bytes of an
            // earlier lap from trailing the request.
            std::memset(desc, 0, 64);
            std::memcpy(desc, wr.data() + d * 64, std::min<size_t>(64, wr.size() - d * 64));
        }
        ctrl_pidx_ = (ctrl_pidx_ + descriptors) % kControlEntries;
        Doorbell(ctrl_, descriptors);
        // The ring's egress updates (the adapter reports requests taken) are read and
        // dropped: the tests look at the answers.
        (void)Take(updates_);
    }

    void Doorbell(ULONG qid, ULONG increment)
    {
        // The ring contents must be visible before the register write that announces them.
        // `increment` counts 64-byte units, not requests, so a two-unit request adds 2.
        KeMemoryBarrier();
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->register_window() + G7NIC_REG_KERNEL_DOORBELL),
                             qid << G7NIC_KDB_QUEUE_SHIFT | increment);
    }

    void Gts(ULONG word)
    {
        // Takes a finished word, since the same register serves the ingress queues (built in Take)
        // and the CQs (built by the tests with G7CqGtsWord).
        KeMemoryBarrier();
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->register_window() + G7NIC_REG_GTS), word);
    }

    // The ingress entries written since the last call; their credits go back.
    std::vector<Message> Messages() { return Take(iq_); }

    // The answer (FW6_MSG type 1) to the last request: its errno.
    int Answer(ULONG64 cookie)
    {
        // This drains the whole ingress queue, so a notification or asynchronous error still
        // waiting there makes the count wrong. Call Messages first when such entries are expected.
        std::vector<Message> m = Messages();
        EXPECT_EQ(m.size(), 1u);
        // EXPECT_EQ lets the test run on, so this return keeps m[0] from being read when nothing
        // came; -1 differs from the errno values the tests look for, such as 0, 14 and 22.
        if (m.size() != 1) return -1;
        const uint8_t* cpl = m[0].cpl();
        EXPECT_EQ(m[0].type, G7NIC_RSP_TYPE_CPL);
        EXPECT_EQ(cpl[0], 0xE0);
        EXPECT_EQ(cpl[1], G7NIC_FW6_TYPE_WR_REPLY);
        ULONG64 echoed;
        std::memcpy(&echoed, cpl + G7NIC_FW6_WR_REPLY_COOKIE, 8);
        EXPECT_EQ(echoed, cookie);
        return cpl[G7NIC_FW6_WR_REPLY_RETVAL];
    }

    // --- RDMA resources.

    static std::vector<uint8_t> RequestHeader(ULONG size, ULONG word0, ULONG flow, ULONG64 cookie)
    {
        std::vector<uint8_t> wr(size, 0);
        Put32(wr.data(), word0);
        // The flow id sits above the length in 16-byte units: tid 10 with 128 bytes gives 0xA08.
        // `size` must be a multiple of 16, or the division drops the rest.
        Put32(wr.data() + 4, flow << 8 | size / 16);
        G7RiWrPutCookie(wr.data(), cookie);
        return wr;
    }

    int CreateCq(Cq& cq, ULONG id, ULONG slots = kCqSlots)
    {
        cq.id = id;
        cq.ring = Alloc(slots * 64);
        // Each kind of request starts its cookies at a different base (0x1000 here, 0x2000 for
        // QPs, up to 0x5000 for fini), which helps Answer notice a reply to a different request.
        std::vector<uint8_t> wr = RequestHeader(64, G7NIC_RI_RES_WR_CQ_WORD0, 0, 0x1000 + id);
        wr[16] = G7NIC_RI_RES_TYPE_CQ;
        wr[17] = G7NIC_RI_RES_OP_CREATE;
        Put32(&wr[20], id);
        // The mask 0x6FFF is the complement of 0x9000 within 16 bits, so the queue id cannot
        // disturb the two fixed bits.
        Put32(&wr[32], 0x9000 | (iq_.qid & 0x6FFF));
        G7PutBe16(&wr[36], 0 << 12 | 8 | 2);
        // The slot count includes the status entry; Poll must be given the same number or it wraps
        // at the wrong place.
        G7PutBe16(&wr[38], static_cast<USHORT>(slots));
        Put64(&wr[40], cq.ring.bus);
        Control(wr);
        return Answer(0x1000 + id);
    }

    int CreateQp(Qp& qp, ULONG sq, ULONG rq, ULONG cq)
    {
        qp.sq = sq;
        qp.rq = rq;
        qp.sq_ring = Alloc(kSqUnits * 64);
        qp.rq_ring = Alloc(kRqUnits * 64);
        // 112 bytes are the 16-byte header and two 48-byte records, the send queue's at 16 and the
        // receive queue's at 64.
        std::vector<uint8_t> wr = RequestHeader(112, G7NIC_FW_RI_RES_WR_QP_WORD0, 0, 0x2000 + sq);
        const struct {
            ULONG at, type, qid, units;
            ULONG64 ring;
        } res[] = {{16, 0, sq, kSqUnits, qp.sq_ring.bus}, {64, 1, rq, kRqUnits, qp.rq_ring.bus}};
        for (const auto& r : res) {
            wr[r.at] = static_cast<uint8_t>(r.type);
            Put32(&wr[r.at + 4], r.qid);
            // Both queues name the same CQ here, and it must exist already: the adapter answers 22
            // otherwise. Init passes its send and receive CQs separately.
            Put32(&wr[r.at + 16], cq | 1u << 22);
            // The low bits carry the ring size with its status unit: 64 gives 0x01300040, 32 gives
            // 0x01300020.
            Put32(&wr[r.at + 20], 0x01300000 | r.units);
            Put64(&wr[r.at + 24], r.ring);
        }
        Control(wr);
        return Answer(0x2000 + sq);
    }

    // One inline adapter-memory write of up to 96 bytes (a multiple of 32).
    int WriteMemory(ULONG64 address, const uint8_t* data, ULONG bytes)
    {
        std::vector<uint8_t> wr = RequestHeader(G7UlptxInlineLength(bytes), G7NIC_ULPTX_WORD0 | G7NIC_RI_WR_REPLY, 0,
                                                0x3000 + address);
        Put32(&wr[16], G7NIC_ULPTX_MEM_WRITE_INLINE);
        // Counts the 16-byte units that follow the 16-byte request header.
        Put32(&wr[20], static_cast<ULONG>(wr.size() / 16 - 1));
        Put32(&wr[24], bytes / 32);
        // Address and length both travel in 32-byte units, so an address that is not a multiple of
        // 32 would be rounded down without notice.
        Put32(&wr[28], static_cast<ULONG>(address / 32));
        Put32(&wr[32], G7NIC_ULPTX_IMMEDIATE);
        Put32(&wr[36], bytes);
        std::memcpy(&wr[40], data, bytes);
        Control(wr);
        return Answer(0x3000 + address);
    }

    // A TPT entry for `stag` over `length` bytes whose pages the PBL lists at PBL offset
    // `pbl_index` (8-byte entries): zero-based, 4 KB pages.
    int RegisterMemory(ULONG stag, ULONG pd, ULONG perms, const std::vector<ULONG64>& pages, ULONG pbl_index,
                       ULONG64 length, bool usable = true)
    {
        const g7::SimRdmaRanges& r = adapter_->config().rdma_ranges;
        // Padding to 32 bytes satisfies WriteMemory: three pages make 24 bytes and are written as
        // 32, with a zero fourth entry. The padding overwrites neighbouring PBL entries, and
        // `pbl_index` must be a multiple of 4 to keep the address on a 32-byte boundary.
        std::vector<uint8_t> pbl((pages.size() * 8 + 31) / 32 * 32, 0);
        for (size_t i = 0; i < pages.size(); i++) Put64(&pbl[i * 8], pages[i]);
        // Longer lists go out in pieces of 96 bytes: 15 pages pad to 128 bytes and need writes of
        // 96 and 32. The first errno ends the registration before the TPT entry is touched.
        for (size_t at = 0; at < pbl.size(); at += 96) {
            const ULONG chunk = static_cast<ULONG>(std::min<size_t>(96, pbl.size() - at));
            if (int rc = WriteMemory(r.pbl_start + ULONG64{pbl_index} * 8 + at, pbl.data() + at, chunk); rc != 0)
                return rc;
        }
        // The TPT entry is written after its page list, so a usable stag does not point at pages
        // that are still missing.
        uint8_t e[32] = {};
        Put32(e + G7NIC_TPT_W0, G7TptWord0(stag & 0xFF, usable ? TRUE : FALSE, G7NIC_TPT_TYPE_REGION, pd));
        Put32(e + G7NIC_TPT_W1, G7TptWord1(perms, TRUE, FALSE, 0));
        Put32(e + G7NIC_TPT_PBL, pbl_index);
        Put32(e + G7NIC_TPT_LEN_LO, static_cast<ULONG>(length));
        Put32(e + G7NIC_TPT_LEN_HI, static_cast<ULONG>(length >> 32));
        // The stag's upper bits select the entry and its low byte is just the key stored inside:
        // stag 0x311 is index 3, 96 bytes into the table.
        return WriteMemory(r.stag_start + ULONG64{stag >> 8} * 32, e, 32);
    }

    int Fini(ULONG tid)
    {
        // The tid goes in the header's flow field; no queue is named. Once the QP has ended, a
        // second fini of the same tid is answered with 22.
        std::vector<uint8_t> wr = RequestHeader(128, G7NIC_FW_RI_WR_WORD0, tid, 0x5000 + tid);
        wr[16] = G7NIC_FW_RI_TYPE_FINI;
        Control(wr);
        return Answer(0x5000 + tid);
    }

    // FW_RI_WR init of `tid`: the initiator sends a zero-length WRITE as its RTR.
    int Init(ULONG tid, const Qp& qp, ULONG scq, ULONG rcq, bool initiator, uint8_t p2p = G7NIC_FW_RI_P2P_WRITE,
             ULONG ord = 4, ULONG ird = 4)
    {
        std::vector<uint8_t> wr = RequestHeader(128, G7NIC_FW_RI_WR_WORD0, tid, 0x4000 + tid);
        wr[16] = G7NIC_FW_RI_TYPE_INIT;
        wr[17] = static_cast<uint8_t>((initiator ? G7NIC_FW_RI_INITIATOR : 0) | p2p);
        wr[20] = G7NIC_FW_RI_MPA_ALWAYS | G7NIC_FW_RI_MPA_CRC;
        wr[21] = 0x1F;
        Put32(&wr[24], kPd);
        // The send queue's id fills two words because it also identifies the QP: CQEs carry it
        // even for completed receives.
        Put32(&wr[28], qp.sq);
        Put32(&wr[32], qp.sq);
        Put32(&wr[36], qp.rq);
        Put32(&wr[40], scq);
        Put32(&wr[44], rcq);
        Put32(&wr[48], ord);
        Put32(&wr[52], ird);
        // The RTR is a complete send-queue request embedded at offset 80, with the field offsets
        // of WriteRequest. Its length of 3 units is 48 bytes, which ends exactly at byte 128. The
        // passive end leaves this area zero.
        if (initiator && p2p == G7NIC_FW_RI_P2P_WRITE) {
            wr[80] = G7NIC_SQWR_OP_WRITE;
            wr[87] = 3;
            Put32(&wr[100], G7NIC_RTR_STAG);
            // Tagged offset 1 at 80 + 24; the immediate descriptor at 80 + 32 keeps length 0, so
            // no data is carried.
            Put64(&wr[104], 1);
            wr[112] = G7NIC_DESC_IMMEDIATE;
        } else if (initiator && p2p == G7NIC_FW_RI_P2P_READ) {
            wr[80] = G7NIC_SQWR_OP_READ;
            wr[87] = 3;
            // Same layout as ReadRequest: sink stag at 80 + 16, source stag at 80 + 32. The two 1s
            // fill the low halves of the 64-bit offsets that start at 80 + 20 and 80 + 36, and the
            // length at 80 + 28 stays zero.
            Put32(&wr[96], G7NIC_RTR_STAG);
            Put32(&wr[104], 1);
            Put32(&wr[112], G7NIC_RTR_STAG);
            Put32(&wr[120], 1);
        }
        Control(wr);
        return Answer(0x4000 + tid);
    }

    // --- Work requests.

    static void PutRing(const Buffer& ring, ULONG units, ULONG at, const std::vector<uint8_t>& wr)
    {
        // Leaves out the status unit, so a 64-unit ring wraps after 4032 bytes. Wrapping byte by
        // byte lets a two-unit request at unit 62 continue at unit 0.
        const size_t ring_bytes = size_t{units - 1} * 64;
        for (size_t i = 0; i < wr.size(); i++) ring.va[(size_t{at} * 64 + i) % ring_bytes] = wr[i];
    }

    // Writes a send-queue request (len16 set here) and rings the kernel doorbell.
    void PostSend(Qp& qp, std::vector<uint8_t> wr)
    {
        wr.resize((wr.size() + 15) / 16 * 16);
        // Set after the padding so the length covers it. A WRITE with four entries is 112 bytes: 7
        // here, and two ring units for the index and the doorbell.
        wr[G7NIC_SQWR_LEN16] = static_cast<uint8_t>(wr.size() / 16);
        const ULONG units = static_cast<ULONG>((wr.size() + 63) / 64);
        // No consumer index is consulted, so the caller must keep the units the adapter has not
        // yet taken within the 63 usable ones.
        PutRing(qp.sq_ring, kSqUnits, qp.sq_pidx, wr);
        qp.sq_pidx = (qp.sq_pidx + units) % (kSqUnits - 1);
        Doorbell(qp.sq, units);
    }

    // A receive of the given (stag, length, to) entries.
    void PostReceive(Qp& qp, const std::vector<Sge>& sges, USHORT index)
    {
        // An 8-byte header, an 8-byte list descriptor and 16 bytes per entry: up to three entries
        // fit one 64-byte unit, a fourth makes 80 bytes and takes two.
        std::vector<uint8_t> wr(8 + 8 + sges.size() * 16, 0);
        wr[0] = G7NIC_RQWR_OP_RECV;
        // Copied in host byte order, unlike the big-endian fields around it.
        std::memcpy(&wr[2], &index, 2);
        wr[8] = G7NIC_DESC_ISGL;
        G7PutBe16(&wr[10], static_cast<USHORT>(sges.size()));
        for (size_t i = 0; i < sges.size(); i++) {
            Put32(&wr[16 + i * 16], sges[i].stag);
            Put32(&wr[20 + i * 16], sges[i].length);
            Put64(&wr[24 + i * 16], sges[i].to);
        }
        wr.resize((wr.size() + 15) / 16 * 16);
        wr[G7NIC_SQWR_LEN16] = static_cast<uint8_t>(wr.size() / 16);
        const ULONG units = static_cast<ULONG>((wr.size() + 63) / 64);
        PutRing(qp.rq_ring, kRqUnits, qp.rq_pidx, wr);
        qp.rq_pidx = (qp.rq_pidx + units) % (kRqUnits - 1);
        Doorbell(qp.rq, units);
    }

    // The CQEs written since the last call.
    static std::vector<Cqe> Poll(Cq& cq, ULONG slots = kCqSlots)
    {
        std::vector<Cqe> out;
        for (;;) {
            const uint8_t* slot = cq.ring.va + cq.next * 64;
            ULONG64 word;
            // The word with the generation bit is loaded first and with acquire order, so the copy
            // of the slot below cannot see bytes older than the bit that vouches for them.
            __atomic_load(reinterpret_cast<const ULONG64*>(slot + G7NIC_CQE_TS), &word, __ATOMIC_ACQUIRE);
            uint8_t be[8];
            std::memcpy(be, &word, 8);
            // A slot whose bit differs from the expected generation has not been written in this
            // lap. Polling does not return credits; the caller does that through Gts or a user
            // doorbell.
            if (((G7GetBe64(be) & G7NIC_CQE_GEN) != 0) != cq.gen) break;
            Cqe c;
            std::memcpy(c.b, slot, 64);
            out.push_back(c);
            // The last slot is the status entry and is skipped: with 8 slots, CQEs use 0 to 6 and
            // the seventh one read flips the expected generation.
            if (++cq.next == slots - 1) {
                cq.next = 0;
                cq.gen = !cq.gen;
            }
        }
        return out;
    }

    std::vector<std::string> Faults() const { return adapter_->Faults(); }

private:
    static constexpr ULONG kFreeListSlots = 256;

    // One ingress queue and, optionally, its free list. `next` and `gen` work as in Cq;
    // `buffers[i]` stays bound to free-list slot i for the life of the queue.
    struct IngressRing {
        Buffer ring{};
        ULONG qid = 0;
        ULONG next = 0;
        bool gen = true;
        ULONG fl = 0;  // 0: none
        Buffer fl_ring{};
        std::vector<Buffer> buffers;
        ULONG next_buffer = 0;
        ULONG taken = 0;  // buffers taken since the last doorbell
    };

    void CreateIngress(IngressRing& q, bool free_list = false)
    {
        q.ring = Alloc(kIngressEntries * 64);
        uint8_t cmd[64] = {};
        Header(cmd, 0x10, 0x80000000u | 0x10000000u, 64, true);
        Put32(cmd + 0x10, 5u << 16 | 0x1000u);
        G7PutBe16(cmd + 0x14, static_cast<USHORT>((1 | 4) << 12 | 2));
        G7PutBe16(cmd + 0x16, static_cast<USHORT>(kIngressEntries));
        Put64(cmd + 0x18, q.ring.bus);
        if (free_list) {
            q.fl_ring = Alloc(kFreeListSlots * 8 + 64);
            Put32(cmd + 0x20, 0x09000000u | 0x801u | 4u);
            G7PutBe16(cmd + 0x24, 0x01b0);
            // The size is in units of eight 8-byte slots, plus one for the 64 bytes behind them:
            // 256 slots give 33.
            G7PutBe16(cmd + 0x26, static_cast<USHORT>(kFreeListSlots / 8 + 1));
            Put64(cmd + 0x28, q.fl_ring.bus);
        }
        uint8_t reply[64] = {};
        EXPECT_EQ(adapter_->FirmwareMailbox(cmd, 64, reply), 0);
        q.qid = G7GetBe16(reply + 0x0a);
        if (!free_list) return;
        q.fl = G7GetBe16(reply + 0x0c);
        const ULONG capacity = adapter_->config().free_list_buffer_sizes[0];
        for (ULONG i = 0; i < kFreeListSlots; i++) {
            q.buffers.push_back(Alloc(capacity));
            Put64(q.fl_ring.va + i * 8, q.buffers[i].bus);
        }
        // Offers 31 units, 248 of the 256 buffers. Adding all 32 would bring the producer index
        // back to its start, where a full list looks like an empty one.
        FreeListDoorbell(q, kFreeListSlots / 8 - 1);
    }

    void FreeListDoorbell(const IngressRing& q, ULONG units)
    {
        ULONG64 offset = 0;
        ULONG id = 0;
        // The adapter is asked where the free list's doorbell lies instead of computing it;
        // `units` counts groups of eight buffers.
        EXPECT_EQ(adapter_->QueueDoorbellOffset(q.fl, false, &offset, &id), 0);
        KeMemoryBarrier();
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(adapter_->doorbell_window() + offset + 8), units);
    }

    std::vector<Message> Take(IngressRing& q)
    {
        std::vector<Message> out;
        for (;;) {
            const uint8_t* e = q.ring.va + q.next * 64;
            // The acquire load of the generation byte comes before the entry is copied, for the
            // same reason as in Poll.
            const uint8_t control = __atomic_load_n(e + G7NIC_RSP_GEN_BYTE, __ATOMIC_ACQUIRE);
            if (((control & G7NIC_RSP_GEN_BIT) != 0) != q.gen) break;
            Message m;
            m.type = control & G7NIC_RSP_TYPE_MASK;
            std::memcpy(m.entry, e, 64);
            if (m.type == G7NIC_RSP_TYPE_FREE_LIST && q.fl != 0) {
                // One message, one buffer: the message behind the packet shift.
                const ULONG length = G7GetBe32(e + G7NIC_RSP_FL_LENGTH) & G7NIC_RSP_FL_LENGTH_MASK;
                const ULONG shift = adapter_->config().packet_shift;
                // Buffers are used in the order of their slots, so a running count modulo 256
                // finds the one this entry refers to.
                const Buffer& b = q.buffers[q.next_buffer++ % kFreeListSlots];
                // The reported length includes the packet shift. The bytes are copied out because
                // the buffer is offered again soon; a length outside the buffer leaves `data`
                // empty, and msg() then points into the entry.
                if (length >= shift && length <= b.length) m.data.assign(b.va + shift, b.va + length);
                // The doorbell counts in eights, so buffers are handed back in such groups. Their
                // addresses still stand in the ring and need no rewriting.
                if (++q.taken == 8) {
                    q.taken = 0;
                    FreeListDoorbell(q, 1);
                }
            }
            out.push_back(m);
            if (++q.next == kIngressEntries - 1) {
                q.next = 0;
                q.gen = !q.gen;
            }
        }
        // One write returns the credits for everything taken, with the count in the low bits; an
        // empty pass writes nothing.
        if (!out.empty()) Gts(q.qid << G7NIC_GTS_QUEUE_SHIFT | 7u << 13 | static_cast<ULONG>(out.size()));
        return out;
    }

    static void Header(uint8_t* cmd, uint8_t opcode, ULONG action, ULONG length, bool allocate)
    {
        const ULONG flags = allocate ? 0x00800000u | 0x00200000u | 0x00100000u : 0x00800000u | 0x00100000u;
        Put32(cmd, ULONG{opcode} << 24 | flags);
        // The length goes in 16-byte units beside the action bits: 64 bytes with action 0x90000000
        // give 0x90000004.
        Put32(cmd + 4, action | length / 16);
    }

    // Declared first, so it is constructed before and destroyed after the members that depend on
    // it.
    std::unique_ptr<g7::SimAdapter> adapter_;
    simtest::DmaBuffers dma_;
    IngressRing iq_, updates_;
    Buffer ctrl_ring_{};
    ULONG ctrl_ = 0, ctrl_pidx_ = 0;
};

inline g7::SimAdapterConfig Config()
{
    g7::SimAdapterConfig c{};
    c.chip = g7::ChipGeneration::G9;
    return c;
}

// Send-queue requests.
inline std::vector<uint8_t> WriteRequest(ULONG stag, ULONG64 to, const std::vector<Sge>& local, ULONG length,
                                  uint8_t flags = G7NIC_SQWR_SIGNALED, uint8_t id = 0)
{
    // A 32-byte header, an 8-byte list descriptor, 16 bytes per entry and 8 bytes that round the
    // total to a multiple of 16: one entry makes 64 bytes, four make 112. `length` is taken as
    // given and not checked against the sum of the entries.
    std::vector<uint8_t> wr(32 + 8 + local.size() * 16 + 8, 0);
    wr[0] = G7NIC_SQWR_OP_WRITE;
    wr[1] = flags;
    wr[2] = id;
    Put32(&wr[16], length);
    Put32(&wr[20], stag);
    Put64(&wr[24], to);
    wr[32] = G7NIC_DESC_ISGL;
    G7PutBe16(&wr[34], static_cast<USHORT>(local.size()));
    for (size_t i = 0; i < local.size(); i++) {
        Put32(&wr[40 + i * 16], local[i].stag);
        Put32(&wr[44 + i * 16], local[i].length);
        Put64(&wr[48 + i * 16], local[i].to);
    }
    return wr;
}

inline std::vector<uint8_t> SendRequest(ULONG op, const std::vector<Sge>& local, ULONG length, ULONG inv_stag = 0,
                                 uint8_t flags = G7NIC_SQWR_SIGNALED, uint8_t id = 0)
{
    // Reuses the WRITE's gather list, which lies at the same offsets in a SEND.
    std::vector<uint8_t> wr = WriteRequest(0, 0, local, length, flags, id);
    wr[0] = G7NIC_SQWR_OP_SEND;
    // Bytes 8 to 31 are laid out differently in a SEND, so what WriteRequest put there is cleared
    // before opcode, stag and length go in.
    std::memset(&wr[8], 0, 24);
    Put32(&wr[8], op);
    Put32(&wr[12], inv_stag);
    Put32(&wr[16], length);
    return wr;
}

inline std::vector<uint8_t> InlineSend(ULONG op, const std::string& text, ULONG inv_stag = 0,
                                uint8_t flags = G7NIC_SQWR_SIGNALED)
{
    // The size is left unrounded: 27 characters make 67 bytes, which PostSend pads to 80 (two
    // units). The padding is not sent as data, since the text's own length is stored at 16 and 36.
    std::vector<uint8_t> wr(32 + 8 + text.size(), 0);
    wr[0] = G7NIC_SQWR_OP_SEND;
    wr[1] = flags;
    Put32(&wr[8], op);
    Put32(&wr[12], inv_stag);
    Put32(&wr[16], static_cast<ULONG>(text.size()));
    wr[32] = G7NIC_DESC_IMMEDIATE;
    Put32(&wr[36], static_cast<ULONG>(text.size()));
    std::memcpy(&wr[40], text.data(), text.size());
    return wr;
}

inline std::vector<uint8_t> ReadRequest(ULONG sink_stag, ULONG64 sink_to, ULONG length, ULONG source_stag, ULONG64 source_to,
                                 uint8_t id = 0)
{
    // The two 64-bit offsets start at 20 and 36, directly behind their stags and not on 8-byte
    // boundaries, so they are written bytewise through Put64.
    std::vector<uint8_t> wr(G7NIC_READ_SIZE, 0);
    wr[0] = G7NIC_SQWR_OP_READ;
    wr[1] = G7NIC_SQWR_SIGNALED;
    wr[2] = id;
    Put32(&wr[16], sink_stag);
    Put64(&wr[20], sink_to);
    Put32(&wr[28], length);
    Put32(&wr[32], source_stag);
    Put64(&wr[36], source_to);
    return wr;
}

}  // namespace rdmatest
