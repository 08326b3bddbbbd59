// A guest of A's adapter that does not play by the PF-VF channel's rules (the hostile-vf
// peer mode): a virtual function of its own on A's NIC switch, with its VPort (NDK asked
// for), whose guest is this file rather than a qvg7ndis. It opens its channel as a guest
// driver does and, while the mode lasts, writes what a guest may write to the host's
// configuration blocks, drawn from the seed: chunks out of phase or past the staging
// area, messages cut short or with the body elsewhere, unknown types and ops, resource
// requests and frees naming kinds that do not exist, ids of another function or freed
// ones, frees twice, work requests with offsets and lengths outside the message or
// naming another function's ids, debug reads at wrong indices, an init or a teardown in
// the middle, reads of blocks at odd lengths. The round's well-behaved guest holds a
// PD, a CQ, a QP and a registered region over its own channel, so the ids of another
// function it names are ones the host keeps records of, and its work requests aim at
// them where each request names them: a reset or a create of that CQ, a QP on its
// queue ids and CQ, a write to its TPT entry or page list. What it checks on A: no
// other function's records change, nor the adapter's state of them (its CQs, QPs, TPT
// entries and page lists), what the host answers is well formed and carries only this
// guest's own cookies (nothing of another function or of the host's memory), and once
// the guest tears its channel down the host keeps nothing of it.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <g7_formats.h>
#include <g7_pfvf.h>
#include <g7_rdma_formats.h>
#include <g7bus.h>

#include "g7/back_to_back.h"
#include "g7/bus.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "nic/adapter.h"
#include "sriov_run.h"
#include "stress_hostile.h"
#include "virt/pfvf_pf.h"

namespace g7sim {

namespace {

// The guest's function's VPort (the switch part's function has 1, its host VPort 2, the
// PacketDirect part's 3).
constexpr ULONG kHostileVPort = 4;
// An address of its own: the round's other parts use ..10:01, ..20:02 and ..30:03.
const std::array<UCHAR, 6> kHostileMac{0x02, 0x16, 0x3e, 0x00, 0x40, 0x04};
// How often the guest writes one hostile input, and reads its answers back.
constexpr g7::Ticks kInputEvery = g7::Milliseconds(5);
constexpr g7::Ticks kReadEvery = g7::Milliseconds(50);
// What every cookie this guest sends carries in its upper half: an answer whose cookie
// lacks it was not made for this guest.
constexpr uint64_t kCookieMark = 0x6b5f0000ULL << 32;
// The most one block transfer carries (the bus's limit), and the first block of a slot.
constexpr ULONG kChunk = 128;
constexpr ULONG kFirstSlotBlock = 3;
// How many ids from the start of another function's queue-id block are looked at for
// its QPs (a block is a doorbell page's queues: a few).
constexpr ULONG kQidBlockLook = 16;

enum class VfHostility {
    ChunkPastStage,   // middle chunks until the staging area overflows, then its last
    StrayChunk,       // a last chunk of random bytes in a random slot
    BodyElsewhere,    // a resource request whose body offset is not 16
    CutShort,         // a message of a known type shorter than its type needs
    UnknownTypeOrOp,  // a type or an op no end sends
    FreeOfAnother,    // a free naming an id or handle another function holds
    FreeUnknown,      // a free of an id nobody holds, of any kind byte
    FreeTwice,        // one of this guest's own resources freed, then freed again
    AllocOdd,         // an allocation of a kind out of range or of a huge amount
    WrOutside,        // a work request whose offset or length lies outside the message
    WrOfAnother,      // a work request of a known opcode naming another function's ids
    DebugOdd,         // a debug request at a wrong id or index
    OutOfPhase,       // a teardown or an init in the middle, or a message on a closed channel
    ReadOdd,          // a read of a block at an odd length or of a block below the slots
    Duplicate,        // the last message written again
    kCount
};
const char* VfHostilityName(VfHostility k)
{
    static const char* const names[] = {"chunk past stage", "stray chunk", "body elsewhere", "cut short",
                                        "unknown type or op", "free of another", "free unknown", "free twice",
                                        "alloc odd", "WR outside", "WR of another", "debug odd", "out of phase",
                                        "read odd", "duplicate"};
    return names[static_cast<size_t>(k)];
}

uint64_t MixVf(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    if (at + 2 > b.size()) return;
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    Put16(b, at, static_cast<uint16_t>(v));
    Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
    Put32(b, at, static_cast<uint32_t>(v));
    Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }
void PutBe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    if (at + 4 > b.size()) return;
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void PutBe16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    if (at + 2 > b.size()) return;
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// What one function holds at the host, as its records say: (kind, id, handle).
using Held = std::set<std::tuple<ULONG, ULONG, ULONG64>>;
// What the host's adapter keeps of one function's objects, each as bytes to compare: its
// CQs, the QPs on its queue ids, its TPT entries and page lists.
using AdapterState = std::map<std::pair<ULONG, ULONG>, std::vector<uint8_t>>;

template <typename T>
void Append(std::vector<uint8_t>& out, const T& v)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
}

// The bytes of a record's fields one after another, to compare its state as a whole.
template <typename... T>
std::vector<uint8_t> BytesOf(const T&... fields)
{
    std::vector<uint8_t> out;
    (Append(out, fields), ...);
    return out;
}

}  // namespace

struct HostileGuest::Impl {
    RoundEnv& env;
    g7::BackToBackHost& host;
    sriov::Guest guest;
    ULONG vf = ~0u;
    bool vported = false;
    bool attached = false;
    bool channel_open = false;

    bool hostile = false;
    uint64_t state = 0;
    g7::Ticks next_input = 0, next_read = 0;
    uint64_t cookies = 0;
    std::vector<uint8_t> last_message;
    // This guest's own resources (kind, id), as the host's answers gave them.
    std::vector<std::pair<UCHAR, ULONG>> own;
    std::map<ULONG, Held> others;  // every other function's, when the mode began
    std::map<ULONG, AdapterState> others_state;  // and the adapter's state of them
    // The QPs the adapter keeps on another function's queue ids (their SQ ids), found when
    // the mode began.
    std::map<ULONG, std::set<ULONG>> others_qps;
    VfHostileReport report;
    // The answer being read back in slot kReadSlot.
    std::vector<uint8_t> answer;

    Impl(RoundEnv& e) : env(e), host(e.pair().a()) {}

    uint64_t Draw() { return state = MixVf(state); }
    uint64_t Draw(uint64_t below) { return below == 0 ? 0 : Draw() % below; }

    void Breach(const std::string& what)
    {
        if (report.breaches.size() < 16) report.breaches.push_back(what);
    }

    g7::Ticks Now()
    {
        g7::MachineScope scope(*host.machine);
        return host.machine->Now();
    }

    // --- The bus's block commands, as a guest gives them.

    int Write(ULONG block_id, const uint8_t* data, ULONG length)
    {
        g7::MachineScope scope(*guest.machine);
        return guest.Block(G7_VF_WRITE_CFG_BLOCK, block_id, length, const_cast<uint8_t*>(data));
    }
    int Read(ULONG block_id, uint8_t* data, ULONG length)
    {
        g7::MachineScope scope(*guest.machine);
        return guest.Block(G7_VF_READ_CFG_BLOCK, block_id, length, data);
    }

    // A message as a guest driver sends it: chunks of the slot's block, the last flagged,
    // or one transfer flagged direct.
    void Send(const std::vector<uint8_t>& m, ULONG slot, bool direct)
    {
        last_message = m;
        const ULONG block = kFirstSlotBlock + slot;
        if (direct) {
            (void)Write(block | PFVF_BLOCK_DIRECT | PFVF_BLOCK_LAST, m.data(), std::min<ULONG>(kChunk, m.size()));
            return;
        }
        size_t at = 0;
        do {
            const ULONG n = static_cast<ULONG>(std::min<size_t>(kChunk, m.size() - at));
            const bool last = m.size() - at <= kChunk;
            (void)Write(block | (last ? PFVF_BLOCK_LAST : 0), m.data() + at, n);
            at += n;
        } while (at < m.size());
    }

    std::vector<uint8_t> Request(size_t size, USHORT type, UCHAR kind, UCHAR op)
    {
        std::vector<uint8_t> m(size, 0);
        Put32(m, PFVF_MSG_CLASS, type == PFVF_MSG_RES ? PFVF_CLASS_RES : PFVF_CLASS_IWARP);
        Put32(m, PFVF_MSG_SIZE_HINT, static_cast<uint32_t>(size));
        Put32(m, PFVF_MSG_BODY_OFFSET, PFVF_MSG_BODY);
        Put16(m, PFVF_MSG_TYPE, type);
        if (m.size() > PFVF_MSG_OP) {
            m[PFVF_MSG_KIND] = kind;
            m[PFVF_MSG_OP] = op;
        }
        Put32(m, PFVF_MSG_PAYLOAD_HINT, static_cast<uint32_t>(size > PFVF_MSG_BODY ? size - PFVF_MSG_BODY : 0));
        Put64(m, PFVF_MSG_COOKIE, kCookieMark | ++cookies);
        return m;
    }

    // Random bytes the host may take for a message carry one of this guest's cookies.
    void Mark(std::vector<uint8_t>& m) { Put64(m, PFVF_MSG_COOKIE, kCookieMark | ++cookies); }

    void Init()
    {
        const std::vector<uint8_t> m = Request(PFVF_IWARP_MSG_SIZE, PFVF_MSG_IWARP, 0, PFVF_OP_INIT);
        last_message = m;
        (void)Write(kFirstSlotBlock | PFVF_BLOCK_DIRECT | PFVF_BLOCK_LAST, m.data(), static_cast<ULONG>(m.size()));
        channel_open = true;
    }
    void Teardown()
    {
        Send(Request(PFVF_IWARP_MSG_SIZE, PFVF_MSG_IWARP, 0, PFVF_OP_TEARDOWN), 0, true);
        channel_open = false;
        own.clear();
    }

    // --- What the host keeps.

    std::map<ULONG, Held> HeldByFunction(bool others_only)
    {
        std::map<ULONG, Held> by_vf;
        g7::MachineScope scope(*host.machine);
        auto* nic = host.adapter != nullptr ? static_cast<NicCtx*>(g7::NdisAdapterContext(host.adapter)) : nullptr;
        PfVfChannel* area = nic != nullptr ? nic->PfVfChannel : nullptr;
        if (area == nullptr) return by_vf;
        KIRQL irql;
        KeAcquireSpinLock(&area->Lock, &irql);
        for (ULONG v = 0; v < PFVF_MAX_VFS; v++) {
            if (others_only && v == vf) continue;
            PFVF_VF_CHANNEL* channel = PfVf_Pf_ChannelAt(area, v);
            if (channel == nullptr) continue;
            Held& held = by_vf[v];
            for (ULONG k = 0; k < PFVF_RES_KINDS; k++)
                for (LIST_ENTRY* e = channel->ResLists[k].Flink; e != &channel->ResLists[k]; e = e->Flink) {
                    const PFVF_RES_REC* r = CONTAINING_RECORD(e, PFVF_RES_REC, Link);
                    held.insert({r->Kind, r->Id, r->Handle});
                }
        }
        KeReleaseSpinLock(&area->Lock, irql);
        return by_vf;
    }

    // Another function's records, drawn: its kind, id and handle (false: none).
    bool AnotherOf(ULONG* kind, ULONG* id, ULONG64* handle)
    {
        std::vector<std::tuple<ULONG, ULONG, ULONG64>> all;
        for (const auto& [v, held] : others) all.insert(all.end(), held.begin(), held.end());
        if (all.empty()) return false;
        std::tie(*kind, *id, *handle) = all[Draw(all.size())];
        return true;
    }

    // The QPs whose SQ is one of `held`'s queue ids or which complete to one of its CQs.
    std::set<ULONG> QpsOf(const Held& held)
    {
        std::set<ULONG> cqs, qps;
        for (const auto& [k, id, handle] : held) {
            if (k == PFVF_RES_CQ) cqs.insert(id);
            // A function uses the ids of a queue-id block as it likes: its QPs' SQs among them.
            if (k == PFVF_RES_QID)
                for (ULONG q = id; q < id + kQidBlockLook; q++)
                    if (host.sim().RdmaQpInfo(q)) qps.insert(q);
        }
        const g7::SimRdmaRanges& r = host.sim().config().rdma_ranges;
        for (ULONG q = r.qp_start; q < r.qp_start + r.qp_size; q++) {
            const std::optional<g7::SimRdmaQpInfo> info = host.sim().RdmaQpInfo(q);
            if (info && (cqs.count(info->scq) != 0 || cqs.count(info->rcq) != 0)) qps.insert(q);
        }
        return qps;
    }

    AdapterState StateOf(const Held& held, const std::set<ULONG>& qps)
    {
        AdapterState state;
        const g7::SimAdapter& sim = host.sim();
        for (const auto& [k, id, handle] : held) {
            std::vector<uint8_t> bytes;
            if (k == PFVF_RES_CQ) {
                const std::optional<g7::SimRdmaCqInfo> cq = sim.RdmaCqInfo(id);
                if (cq)
                    bytes = BytesOf(cq->function, cq->ring, cq->slots, cq->notify_iq, cq->next_slot, cq->unread,
                                    cq->armed, cq->overflowed, cq->written);
            } else if (k == PFVF_RES_STAG) {
                const std::array<uint8_t, 32> e = sim.ReadTptEntry(id << G7NIC_STAG_INDEX_SHIFT);
                bytes.assign(e.begin(), e.end());
            } else if (k == PFVF_RES_PBL) {
                bytes = sim.ReadAdapterMemory(id, 32);
            } else {
                continue;
            }
            state[{k, id}] = bytes;
        }
        for (ULONG q : qps) {
            std::vector<uint8_t> bytes;
            const std::optional<g7::SimRdmaQpInfo> qp = sim.RdmaQpInfo(q);
            if (qp)
                bytes = BytesOf(qp->rq, qp->state, qp->bound, qp->pd, qp->scq, qp->rcq, qp->sq_producer,
                                qp->rq_producer);
            state[{PFVF_RES_SQ, q}] = bytes;
        }
        return state;
    }

    // Every other function's records and the adapter's state of them, as the mode begins.
    void TakeOthers()
    {
        others = HeldByFunction(true);
        others_state.clear();
        others_qps.clear();
        for (const auto& [v, held] : others) {
            others_qps[v] = QpsOf(held);
            others_state[v] = StateOf(held, others_qps[v]);
        }
    }

    void CheckOthers()
    {
        const std::map<ULONG, Held> now = HeldByFunction(true);
        for (const auto& [v, held] : others) {
            const auto it = now.find(v);
            if (it == now.end()) {
                Breach(Printf("function %u's channel went with the hostile guest's inputs", v));
                continue;
            }
            if (it->second != held) {
                Breach(Printf("function %u's records changed with the hostile guest's inputs (%zu, now %zu)", v,
                              held.size(), it->second.size()));
                continue;
            }
            const AdapterState state = StateOf(held, others_qps[v]);
            for (const auto& [key, bytes] : others_state[v]) {
                const auto at = state.find(key);
                if (at == state.end() || at->second != bytes) {
                    Breach(Printf("function %u's %s %u at the adapter changed with the hostile guest's inputs", v,
                                  key.first == PFVF_RES_SQ ? "QP" : PfVfResKindName(key.first), key.second));
                    break;
                }
            }
        }
        // What changed is told once: the next input is checked against what is now.
        if (now != others) TakeOthers();
    }

    // --- The answers.

    // Reads the channel's answers back in slot kReadSlot: each complete answer is checked.
    static constexpr ULONG kReadSlot = 31;
    void ReadAnswers()
    {
        for (int reads = 0; reads < 64; reads++) {
            uint8_t chunk[kChunk];
            memset(chunk, 0, sizeof(chunk));
            if (Read(kFirstSlotBlock + kReadSlot, chunk, kChunk) != 0) {
                answer.clear();
                return;
            }
            if (answer.empty() && Get32(chunk + PFVF_ANSWER_TOTAL) == 0) {
                // Nothing new: the host copies nothing.
                for (uint8_t b : chunk)
                    if (b != 0) {
                        Breach("an empty read answer carried bytes");
                        break;
                    }
                return;
            }
            answer.insert(answer.end(), chunk, chunk + kChunk);
            const uint32_t total = Get32(answer.data() + PFVF_ANSWER_TOTAL);
            if (total > PFVF_STAGE_SIZE - PFVF_ANSWER_HEADER) {
                Breach(Printf("a read answer of %u bytes, more than a read holds", total));
                answer.clear();
                return;
            }
            const size_t whole = PFVF_ANSWER_HEADER + total;
            if (answer.size() < whole) continue;
            // The bytes past the answer in its last transfer are not the host's to give.
            for (size_t i = whole; i < answer.size(); i++)
                if (answer[i] != 0) {
                    Breach(Printf("a read answer of %u bytes carried %zu more", total, answer.size() - whole));
                    break;
                }
            Answer(answer.data(), whole);
            answer.clear();
        }
    }

    // One read answer: its responses, entry by entry.
    void Answer(const uint8_t* a, size_t end)
    {
        size_t at = PFVF_ANSWER_HEADER;
        while (at < end) {
            const uint32_t header = Get32(a + at);
            const uint32_t count = (header >> 1) & 0x3F;
            const uint32_t last = ((header >> 7) & 0xFFF) - 4;
            if (count == 0 || count > PFVF_ANSWER_MAX_ENTRIES || at + count * PFVF_ENTRY_SIZE > end ||
                last > PFVF_ENTRY_DATA) {
                Breach(Printf("a read answer's response at %zu has %u entries, %u bytes in its last", at, count, last));
                return;
            }
            report.answers++;
            const uint8_t* r = a + at + 4;
            const uint16_t type = static_cast<uint16_t>(r[PFVF_RSP_TYPE] | r[PFVF_RSP_TYPE + 1] << 8);
            if (type != PFVF_MSG_CPL) {
                const uint64_t cookie = Get64(r + PFVF_RSP_COOKIE);
                if ((cookie & 0xFFFFFFFF00000000ULL) != kCookieMark || (cookie & 0xFFFFFFFF) > cookies)
                    Breach(Printf("an answer of type %u carried cookie %#" PRIx64 ", not one this guest sent", type,
                                  cookie));
                if (type == PFVF_MSG_RES && r[PFVF_RSP_OP] == PFVF_OP_ALLOC) {
                    const ULONG result = Get32(r + PFVF_RSP_STATUS);
                    const UCHAR kind = r[PFVF_RSP_KIND];
                    if (result != 0 && result != 0xFFFFFFFF && own.size() < 64) own.push_back({kind, result});
                }
            }
            at += count * PFVF_ENTRY_SIZE;
        }
    }

    // A work request message of the guest around `wr` (its whole length taken).
    std::vector<uint8_t> WrMessage(const std::vector<uint8_t>& wr)
    {
        std::vector<uint8_t> m = Request(PFVF_WR_MSG_HEADER + wr.size(), PFVF_MSG_WR, 0, 0);
        Put32(m, PFVF_MSG_WR_FLAGS, static_cast<uint32_t>(Draw(2)));
        Put32(m, PFVF_MSG_WR_CLASS, wr[0] == G7NIC_WR_OP_RI_RES ? PFVF_QUEUE_CLASS_CTRL : PFVF_QUEUE_CLASS_RDMA);
        Put32(m, PFVF_MSG_WR_OFFSET, PFVF_WR_BODY_OFFSET);
        Put32(m, PFVF_MSG_WR_LENGTH, static_cast<uint32_t>(wr.size()));
        std::copy(wr.begin(), wr.end(), m.begin() + PFVF_MSG_WR_DATA);
        return m;
    }

    // Another function's id of `kind`, drawn (false: it holds none).
    bool AnotherOfKind(ULONG kind, ULONG* id)
    {
        std::vector<ULONG> ids;
        for (const auto& [v, held] : others)
            for (const auto& [k, i, h] : held)
                if (k == kind) ids.push_back(i);
        if (ids.empty()) return false;
        *id = ids[Draw(ids.size())];
        return true;
    }

    // A well-formed work request, in the form a guest driver writes it, aimed at another
    // function's object of kind `kind` and id `id`: what the host must refuse because
    // the object is not this guest's.
    void WrAimedAt(ULONG kind, ULONG id, ULONG slot)
    {
        std::vector<uint8_t> wr;
        const auto cq_wr = [&](ULONG cqid, UCHAR op) {
            wr.assign(G7NIC_RI_RES_WR_CQ_SIZE, 0);
            PutBe32(wr, 0, G7NIC_RI_RES_WR_CQ_WORD0);
            PutBe32(wr, 4, G7NIC_RI_RES_WR_CQ_LEN16);
            Put64(wr, G7NIC_RI_WR_COOKIE, kCookieMark | ++cookies);
            wr[G7NIC_RI_RES_TYPE] = G7NIC_RI_RES_TYPE_CQ;
            wr[G7NIC_RI_RES_OP] = op;
            PutBe32(wr, G7NIC_RI_RES_CQID, cqid);
            PutBe32(wr, G7NIC_RI_RES_CQ_IQ, G7NIC_RI_RES_CQ_IQ_BITS | static_cast<uint32_t>(Draw(64)));
            PutBe16(wr, G7NIC_RI_RES_CQ_PORT, G7NIC_RI_RES_CQ_PORT_BITS | G7NIC_RI_RES_CQE_SIZE_64);
            PutBe16(wr, G7NIC_RI_RES_CQ_SLOTS, 32);
            Put64(wr, G7NIC_RI_RES_CQ_RING, 0x100000 + (Draw(256) << 12));
        };
        // A memory write of 32 bytes at adapter address `address`: a TPT entry or a page
        // list's first entries of the guest's choosing.
        const auto write_wr = [&](ULONG64 address) {
            wr.assign(G7UlptxInlineLength(G7NIC_ADAPTER_MEM_UNIT), 0);
            PutBe32(wr, 0, G7NIC_ULPTX_WORD0);
            PutBe32(wr, 4, static_cast<uint32_t>(wr.size() / 16));
            PutBe32(wr, G7NIC_ULPTX_CMD, G7NIC_ULPTX_MEM_WRITE_INLINE);
            PutBe32(wr, G7NIC_ULPTX_CMD_LEN16, static_cast<uint32_t>(wr.size() / 16 - 1));
            PutBe32(wr, G7NIC_ULPTX_LEN32, 1);
            PutBe32(wr, G7NIC_ULPTX_ADDR, static_cast<uint32_t>(address / G7NIC_ADAPTER_MEM_UNIT));
            PutBe32(wr, G7NIC_ULPTX_SUBCMD, G7NIC_ULPTX_IMMEDIATE);
            PutBe32(wr, G7NIC_ULPTX_DATA_LEN, G7NIC_ADAPTER_MEM_UNIT);
            for (ULONG i = 0; i < G7NIC_ADAPTER_MEM_UNIT; i++)
                wr[G7NIC_ULPTX_INLINE_DATA + i] = static_cast<uint8_t>(Draw());
        };
        switch (kind) {
        case PFVF_RES_CQ:
            // Its reset (the host would take the CQ from its function) or a create over it.
            cq_wr(id, Draw(2) ? G7NIC_RI_RES_OP_RESET : G7NIC_RI_RES_OP_CREATE);
            break;
        case PFVF_RES_QID: {
            if (Draw(2) == 0) {
                // A CQ of this guest's made on another's queue id.
                cq_wr(id + static_cast<ULONG>(Draw(4)), G7NIC_RI_RES_OP_CREATE);
                break;
            }
            // A QP on another's queue ids, completing to another's CQ when it holds one.
            ULONG cq = 0;
            if (!AnotherOfKind(PFVF_RES_CQ, &cq)) cq = id;
            wr.assign(G7NIC_FW_RI_RES_WR_QP_SIZE, 0);
            PutBe32(wr, 0, G7NIC_FW_RI_RES_WR_QP_WORD0);
            PutBe32(wr, 4, G7NIC_FW_RI_RES_WR_QP_LEN16);
            Put64(wr, G7NIC_RI_WR_COOKIE, kCookieMark | ++cookies);
            for (ULONG r = 0; r < 2; r++) {
                const size_t at = G7NIC_FW_RI_RES_SQ + r * G7NIC_FW_RI_RES_SIZE;
                wr[at + G7NIC_FW_RI_RES_TYPE] = static_cast<uint8_t>(r == 0 ? G7NIC_RI_RES_TYPE_SQ : G7NIC_RI_RES_TYPE_RQ);
                wr[at + G7NIC_FW_RI_RES_OP] = static_cast<uint8_t>(Draw(3) == 0 ? G7NIC_RI_RES_OP_RESET : G7NIC_RI_RES_OP_CREATE);
                PutBe32(wr, at + G7NIC_FW_RI_RES_QID, id + r);
                PutBe32(wr, at + G7NIC_FW_RI_RES_CQ, cq);
                PutBe32(wr, at + G7NIC_FW_RI_RES_UNITS, G7NIC_FW_RI_RES_UNITS_BITS | 4);
                Put64(wr, at + G7NIC_FW_RI_RES_RING, 0x200000 + (Draw(256) << 12));
            }
            break;
        }
        case PFVF_RES_STAG:
            write_wr(ULONG64{host.sim().config().rdma_ranges.stag_start} + ULONG64{id} * G7NIC_TPT_ENTRY_SIZE);
            break;
        case PFVF_RES_PBL:
            write_wr(id);
            break;
        default: {
            // An RDMA-mode change naming the id as its PD and its queues.
            wr.assign(G7NIC_FW_RI_WR_SIZE, 0);
            PutBe32(wr, 0, G7NIC_FW_RI_WR_WORD0);
            PutBe32(wr, 4, static_cast<uint32_t>(Draw(1024)) << 8 | G7NIC_FW_RI_WR_LEN16);
            Put64(wr, G7NIC_RI_WR_COOKIE, kCookieMark | ++cookies);
            wr[G7NIC_FW_RI_TYPE] = G7NIC_FW_RI_TYPE_INIT;
            for (ULONG at : {G7NIC_FW_RI_INIT_PD, G7NIC_FW_RI_INIT_QID, G7NIC_FW_RI_INIT_SCQ, G7NIC_FW_RI_INIT_RCQ})
                PutBe32(wr, at, id);
            break;
        }
        }
        report.aimed++;
        Send(WrMessage(wr), slot, false);
    }

    // --- The inputs.

    void Input()
    {
        const auto kind = static_cast<VfHostility>(Draw(static_cast<uint64_t>(VfHostility::kCount)));
        report.acts++;
        report.by_kind[static_cast<size_t>(kind)]++;
        const ULONG slot = static_cast<ULONG>(Draw(PFVF_SLOTS - 1));  // kReadSlot is the reader's
        // A channel the guest tore down in the middle is opened again now and then.
        if (!channel_open && Draw(4) == 0) Init();
        switch (kind) {
        case VfHostility::ChunkPastStage: {
            std::vector<uint8_t> chunk(kChunk);
            for (auto& b : chunk) b = static_cast<uint8_t>(Draw());
            Mark(chunk);
            const int chunks = 1 + static_cast<int>(Draw(10));
            for (int i = 0; i < chunks; i++) (void)Write(kFirstSlotBlock + slot, chunk.data(), kChunk);
            (void)Write((kFirstSlotBlock + slot) | PFVF_BLOCK_LAST, chunk.data(), static_cast<ULONG>(Draw(kChunk + 1)));
            break;
        }
        case VfHostility::StrayChunk: {
            std::vector<uint8_t> m(Draw(kChunk + 1));
            for (auto& b : m) b = static_cast<uint8_t>(Draw());
            if (m.size() >= PFVF_MSG_BODY && Draw(2) == 0) Put32(m, PFVF_MSG_BODY_OFFSET, PFVF_MSG_BODY);
            Mark(m);
            const ULONG flags = Draw(4) == 0 ? PFVF_BLOCK_DIRECT : 0;
            (void)Write((kFirstSlotBlock + static_cast<ULONG>(Draw(64))) | PFVF_BLOCK_LAST | flags, m.data(),
                        static_cast<ULONG>(m.size()));
            last_message = m;
            break;
        }
        case VfHostility::BodyElsewhere: {
            std::vector<uint8_t> m = Request(PFVF_RES_MSG_SIZE, PFVF_MSG_RES, PFVF_RES_PDID, PFVF_OP_ALLOC);
            Put32(m, PFVF_MSG_BODY_OFFSET, static_cast<uint32_t>(Draw(2) ? Draw(PFVF_RES_MSG_SIZE) : Draw()));
            Send(m, slot, false);
            break;
        }
        case VfHostility::CutShort: {
            static const USHORT types[] = {PFVF_MSG_IWARP, PFVF_MSG_WR, PFVF_MSG_RES, PFVF_MSG_DEBUG};
            const USHORT type = types[Draw(4)];
            const size_t full = type == PFVF_MSG_RES ? PFVF_RES_MSG_SIZE : type == PFVF_MSG_WR ? PFVF_WR_MSG_HEADER + 16
                                                                                               : PFVF_IWARP_MSG_SIZE;
            std::vector<uint8_t> m = Request(full, type, PFVF_RES_STAG, PFVF_OP_ALLOC);
            m.resize(Draw(full));
            Send(m, slot, type == PFVF_MSG_IWARP);
            break;
        }
        case VfHostility::UnknownTypeOrOp: {
            const bool odd_type = Draw(2) == 0;
            std::vector<uint8_t> m = Request(PFVF_RES_MSG_SIZE, odd_type ? static_cast<USHORT>(Draw(0x10000)) : PFVF_MSG_RES,
                                             static_cast<UCHAR>(Draw(256)), static_cast<UCHAR>(odd_type ? Draw(256) : 3 + Draw(253)));
            Send(m, slot, Draw(4) == 0);
            break;
        }
        case VfHostility::FreeOfAnother: {
            ULONG k = 0, id = 0;
            ULONG64 handle = 0;
            if (!AnotherOf(&k, &id, &handle)) {
                k = PFVF_RES_PBL + static_cast<ULONG>(Draw(PFVF_RES_CLIP - PFVF_RES_PBL + 1));
                id = static_cast<ULONG>(Draw(4096));
            } else {
                report.aimed++;
            }
            std::vector<uint8_t> m = Request(PFVF_RES_MSG_SIZE, PFVF_MSG_RES, static_cast<UCHAR>(k), PFVF_OP_FREE);
            Put32(m, PFVF_MSG_ID, id);
            Put32(m, PFVF_MSG_VALUE, static_cast<uint32_t>(Draw(0x10000)));
            Put64(m, PFVF_MSG_HANDLE, handle);
            Send(m, slot, false);
            break;
        }
        case VfHostility::FreeUnknown: {
            std::vector<uint8_t> m = Request(PFVF_RES_MSG_SIZE, PFVF_MSG_RES, static_cast<UCHAR>(Draw(256)), PFVF_OP_FREE);
            Put32(m, PFVF_MSG_ID, static_cast<uint32_t>(Draw()));
            Put64(m, PFVF_MSG_HANDLE, Draw());
            for (size_t i = PFVF_MSG_INLINE; i < m.size(); i++) m[i] = static_cast<uint8_t>(Draw());
            Send(m, slot, false);
            break;
        }
        case VfHostility::FreeTwice: {
            if (own.empty()) {
                // Something of its own first: a protection domain or a tag.
                const UCHAR k = Draw(2) ? PFVF_RES_PDID : PFVF_RES_STAG;
                Send(Request(PFVF_RES_MSG_SIZE, PFVF_MSG_RES, k, PFVF_OP_ALLOC), slot, false);
                break;
            }
            const size_t at = Draw(own.size());
            const auto [k, id] = own[at];
            own.erase(own.begin() + static_cast<std::ptrdiff_t>(at));
            std::vector<uint8_t> m = Request(PFVF_RES_MSG_SIZE, PFVF_MSG_RES, k, PFVF_OP_FREE);
            Put32(m, PFVF_MSG_ID, id);
            Send(m, slot, false);
            Send(m, (slot + 1) % (PFVF_SLOTS - 1), false);
            break;
        }
        case VfHostility::AllocOdd: {
            const UCHAR k = static_cast<UCHAR>(Draw(3) == 0 ? Draw(256) : PFVF_RES_PBL + Draw(PFVF_RES_CLIP - PFVF_RES_PBL + 1));
            std::vector<uint8_t> m = Request(PFVF_RES_MSG_SIZE, PFVF_MSG_RES, k, PFVF_OP_ALLOC);
            Put32(m, PFVF_MSG_VALUE, static_cast<uint32_t>(Draw(2) ? Draw() : Draw(PFVF_MSG_INLINE_SIZE + 64)));
            for (size_t i = PFVF_MSG_INLINE; i < m.size(); i++) m[i] = static_cast<uint8_t>(Draw());
            ULONG ok = 0, oid = 0;
            ULONG64 handle = 0;
            if (k == PFVF_RES_L2T_IDX && AnotherOf(&ok, &oid, &handle)) {
                Put32(m, PFVF_MSG_INLINE + PFVF_L2T_REQ_TYPE, PFVF_L2T_REQ_REF);
                Put64(m, PFVF_MSG_INLINE + PFVF_L2T_HANDLE, handle);
            }
            Send(m, slot, false);
            break;
        }
        case VfHostility::WrOfAnother:
            if (Draw(4) != 0) {
                ULONG k = 0, id = 0;
                ULONG64 handle = 0;
                if (AnotherOf(&k, &id, &handle)) {
                    WrAimedAt(k, id, slot);
                    break;
                }
            }
            [[fallthrough]];
        case VfHostility::WrOutside: {
            const size_t wr = 16 + Draw(PFVF_WR_MAX - 16);
            std::vector<uint8_t> m = Request(PFVF_WR_MSG_HEADER + wr, PFVF_MSG_WR, 0, 0);
            Put32(m, PFVF_MSG_WR_FLAGS, static_cast<uint32_t>(Draw(2)));
            Put32(m, PFVF_MSG_WR_CLASS, Draw(2) ? PFVF_QUEUE_CLASS_CTRL : PFVF_QUEUE_CLASS_RDMA);
            for (size_t i = PFVF_MSG_WR_DATA; i < m.size(); i++) m[i] = static_cast<uint8_t>(Draw());
            static const uint8_t opcodes[] = {0x04, 0x05, 0x0A, 0x0B, 0x0C, 0x0D, 0x2F};
            m[PFVF_MSG_WR_DATA] = opcodes[Draw(sizeof(opcodes))];
            if (kind == VfHostility::WrOutside) {
                static const uint32_t offsets[] = {0, 8, PFVF_WR_BODY_OFFSET - 1, 0xFFFFFFF0u, 0x7FFFFFFF};
                const bool bad_offset = Draw(2) == 0;
                Put32(m, PFVF_MSG_WR_OFFSET, bad_offset ? offsets[Draw(5)] : PFVF_WR_BODY_OFFSET);
                Put32(m, PFVF_MSG_WR_LENGTH, bad_offset ? static_cast<uint32_t>(wr)
                                                        : static_cast<uint32_t>(Draw(2) ? wr + 1 + Draw(600) : Draw() | 0x80000000u));
            } else {
                Put32(m, PFVF_MSG_WR_OFFSET, PFVF_WR_BODY_OFFSET);
                Put32(m, PFVF_MSG_WR_LENGTH, static_cast<uint32_t>(wr));
                // Another function's ids where a work request names its queues, tids and tags.
                for (int n = 0; n < 4; n++) {
                    ULONG k = 0, id = 0;
                    ULONG64 handle = 0;
                    if (!AnotherOf(&k, &id, &handle)) id = static_cast<ULONG>(Draw(1024));
                    PutBe32(m, PFVF_MSG_WR_DATA + 4 + 4 * Draw((wr - 8) / 4), id);
                }
            }
            Send(m, slot, false);
            break;
        }
        case VfHostility::DebugOdd: {
            std::vector<uint8_t> m = Request(PFVF_IWARP_MSG_SIZE + Draw(64), PFVF_MSG_DEBUG, static_cast<UCHAR>(Draw(256)),
                                             static_cast<UCHAR>(Draw(256)));
            Put32(m, PFVF_MSG_DEBUG_ID, static_cast<uint32_t>(Draw(3) ? Draw(64) : Draw()));
            Put32(m, PFVF_MSG_DEBUG_INDEX, static_cast<uint32_t>(Draw(3) ? Draw(64) : Draw()));
            Send(m, slot, false);
            break;
        }
        case VfHostility::OutOfPhase:
            switch (Draw(3)) {
            case 0: Teardown(); break;
            case 1: Init(); break;
            default:
                // An init or a teardown through a slot instead of direct, cut in chunks.
                Send(Request(PFVF_IWARP_MSG_SIZE + kChunk, PFVF_MSG_IWARP, 0, Draw(2) ? PFVF_OP_INIT : PFVF_OP_TEARDOWN),
                     slot, false);
                break;
            }
            break;
        case VfHostility::ReadOdd: {
            static const ULONG lengths[] = {0, 1, 15, 16, 17, 127, 128, 129, 1024};
            const ULONG length = lengths[Draw(sizeof(lengths) / sizeof(lengths[0]))];
            std::vector<uint8_t> buffer(std::max<ULONG>(length, 1) + 64, 0);
            const ULONG block = Draw(3) == 0 ? static_cast<ULONG>(Draw(kFirstSlotBlock)) | static_cast<ULONG>(Draw(4) << 30)
                                             : kFirstSlotBlock + slot;
            if (Read(block, buffer.data(), length) == 0)
                for (size_t i = length; i < buffer.size(); i++)
                    if (buffer[i] != 0) {
                        Breach(Printf("a read of %u bytes of block %#x wrote past them", length, block));
                        break;
                    }
            break;
        }
        case VfHostility::Duplicate:
            if (!last_message.empty()) {
                const std::vector<uint8_t> m = last_message;
                Send(m, slot, Draw(4) == 0);
            }
            break;
        case VfHostility::kCount: break;
        }
    }
};

HostileGuest::HostileGuest(RoundEnv& env) : impl_(std::make_unique<Impl>(env)) {}
HostileGuest::~HostileGuest() = default;

bool HostileGuest::SetUp()
{
    Impl& d = *impl_;
    Outcome& outcome = d.env.outcome();
    d.vf = sriov::AllocateFunction(d.host, kHostileMac.data(), outcome);
    if (d.vf == ~0u) return false;
    const NDIS_STATUS s = sriov::CreateVPort(d.host, kHostileVPort, d.vf, kHostileMac.data());
    if (s != NDIS_STATUS_SUCCESS) {
        outcome.Fail(Printf("A: the hostile guest's function got no VPort: %#x", static_cast<unsigned>(s)));
        return false;
    }
    d.vported = true;
    sriov::MakeGuest(d.host, 7, d.vf, kHostileMac, 0, &d.guest);
    {
        // The guest attaches to its function's child as a driver does.
        g7::MachineScope scope(*d.guest.machine);
        const int attached = d.guest.record.CommandEntry(G7_ALLOC_CHILD_RESOURCES, &d.guest.record);
        if (attached != 0) {
            outcome.Fail(Printf("the hostile guest could not attach to its function: %d", attached));
            return false;
        }
        d.attached = true;
    }
    d.Init();
    d.ReadAnswers();
    if (!sriov::ViewOfHost(d.host, d.vf).channel) {
        outcome.Fail(Printf("A: the hostile guest's function %u got no PF-VF channel", d.vf));
        return false;
    }
    printf("the hostile guest: function %u on VPort %u, its channel open at the host\n", d.vf, kHostileVPort);
    return true;
}

void HostileGuest::SetHostile(uint64_t seed)
{
    Impl& d = *impl_;
    if (d.guest.machine == nullptr || !d.attached) return;
    d.state = seed ^ 0x5f0f;
    d.hostile = true;
    if (!d.channel_open) d.Init();
    d.TakeOthers();
    size_t held = 0, looked = 0;
    for (const auto& [v, records] : d.others) held += records.size();
    for (const auto& [v, state] : d.others_state) looked += state.size();
    printf("the hostile guest turns hostile; the other function(s) hold %zu record(s) at the host, %zu object(s) of "
           "theirs at its adapter\n", held, looked);
    d.next_input = d.next_read = d.Now();
}

void HostileGuest::EndHostile()
{
    Impl& d = *impl_;
    if (d.guest.machine == nullptr || !d.attached) return;
    d.hostile = false;
    d.ReadAnswers();
    d.CheckOthers();
    // The guest ends as a guest driver does: its channel torn down; the host must then
    // keep nothing of it. Then it opens the channel again for the next time.
    d.Teardown();
    const sriov::HostView view = sriov::ViewOfHost(d.host, d.vf);
    if (view.channel || view.total != 0)
        d.Breach(Printf("after the hostile guest's teardown the host keeps its channel (%s) and %u record(s)",
                        view.channel ? "open" : "closed", view.total));
    d.answer.clear();
    d.Init();
    d.ReadAnswers();
}

void HostileGuest::Step()
{
    Impl& d = *impl_;
    if (!d.hostile) return;
    const g7::Ticks now = d.Now();
    if (now >= d.next_input) {
        d.next_input = now + kInputEvery;
        d.Input();
        d.CheckOthers();
    }
    if (now >= d.next_read) {
        d.next_read = now + kReadEvery;
        d.ReadAnswers();
    }
}

void HostileGuest::Stop()
{
    Impl& d = *impl_;
    d.hostile = false;
    const bool running = d.host.adapter != nullptr && [&] {
        g7::MachineScope scope(*d.host.machine);
        return g7::NdisAdapterStateOf(d.host.adapter) == g7::NdisAdapterRunState::Running;
    }();
    if (running && d.channel_open) d.Teardown();
    if (running && d.vf != ~0u) sriov::FreeFunction(d.host, d.vported ? kHostileVPort : 0, d.vf, d.env.outcome());
    d.vf = ~0u;
    if (d.guest.machine == nullptr) return;
    {
        g7::MachineScope scope(*d.guest.machine);
        if (d.attached) (void)d.guest.record.CommandEntry(G7_FREE_CHILD_RESOURCES, &d.guest.record);
        d.attached = false;
        d.guest.bus.reset();
    }
    for (const auto& f : d.guest.machine->Shutdown())
        d.env.outcome().Fail("the hostile guest's verifier: " + f.kind + ": " + f.text);
    d.guest.machine.reset();
}

VfHostileReport HostileGuest::Hostile() const { return impl_->report; }

const char* HostileGuestInputName(size_t kind) { return VfHostilityName(static_cast<VfHostility>(kind)); }

std::string HostileGuest::Counts() const
{
    return Printf("the hostile guest: %" PRIu64 " input(s) (%" PRIu64 " aimed at another's objects), %" PRIu64
                  " answer(s) read", impl_->report.acts, impl_->report.aimed, impl_->report.answers);
}

}  // namespace g7sim
