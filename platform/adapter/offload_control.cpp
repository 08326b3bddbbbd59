// The offload engine's control path: the work requests of the control and offload
// (RDMA) egress rings. Each is split by its opcode (byte 0) and its length in 16-byte
// units (byte 7); a TP request carries one CPL message whose opcode is at byte 16.
//   PASS_OPEN_REQ / REQ6   a listening server for a server tid; PASS_OPEN_RPL on the
//                          ingress queue opt1 names (status 0, or 22 when the tid or the
//                          address and port already listen, 1 for a tid outside the
//                          server range);
//   CLOSE_LISTSRV_REQ      closes it; CLOSE_LISTSRV_RPL on the queue the request names;
//   TID_RELEASE            the connection tid is free again; no reply;
//   filter request         programs or deletes an entry of the filter table;
//                          SET_TCB_RPL (1 programmed, 2 deleted) on the reply queue at
//                          offset 28 unless bit 10 of word 16 asks for none.
// A request of known kind whose length or fields do not fit is a device fault; one of
// unknown kind is taken and counted. Each request the engine serves is reported taken
// with an egress update, as its sender counts on to get it back. Replies can be held back, delayed on machine time
// or answered with another status (the harness).
#include <algorithm>

#include "adapter/sim_adapter_state.h"
#include "g7/machine.h"
#include "../kernel/stress_hooks.h"

namespace g7 {

namespace {

constexpr UCHAR kStatusOk = 0;
constexpr UCHAR kStatusBadTid = 1;
constexpr UCHAR kStatusAddressInUse = 22;

// Requests may name an ingress queue by absolute id, while the ingress table is keyed by relative
// id. Ids below the base are taken as relative already and pass unchanged.
ULONG IngressIdOf(ULONG id) { return id >= kIngressAbsoluteBase ? id - kIngressAbsoluteBase : id; }

size_t KindIndex(SimOffloadReply kind) { return static_cast<size_t>(kind); }

// The context is the State that ArmOffloadTimer handed to KeInitializeDpc. `dying` is read under
// mu, so a timer that fires during teardown writes no replies. Interrupts are delivered after the
// lock is dropped.
void OffloadTimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto& state = *static_cast<SimAdapter::State*>(context);
    std::vector<PendingInterrupt> out;
    {
        AdapterLock lk(state.mu);
        if (state.dying) return;
        state.OffloadTimerExpired(out);
    }
    state.Deliver(out);
}

// Everything after the opcode and tid word stays zero. Callers add their status byte afterwards,
// since its offset differs between replies.
void BuildCplEntry(uint8_t (&entry)[64], UCHAR opcode, ULONG tid)
{
    std::memset(entry, 0, sizeof(entry));
    entry[G7NIC_RSP_OPCODE] = opcode;
    G7PutBe32(entry + G7NIC_RSP_PAYLOAD, G7CplWord(opcode, tid));
    entry[G7NIC_RSP_GEN_BYTE] = G7NIC_RSP_TYPE_CPL;
}

// The length a TP request of `cpl` must have: the CPL's size (its immediate bytes) and
// the whole request in 16-byte units; 0 for a CPL the engine does not serve.
ULONG CplSize(UCHAR cpl)
{
    switch (cpl) {
    case G7NIC_CPL_PASS_OPEN_REQ: return G7NIC_PASS_OPEN_REQ_SIZE;
    case G7NIC_CPL_PASS_OPEN_REQ6: return G7NIC_PASS_OPEN_REQ6_SIZE;
    case G7NIC_CPL_CLOSE_LISTSRV_REQ: return G7NIC_CLOSE_LISTSRV_REQ_SIZE;
    case G7NIC_CPL_TID_RELEASE: return G7NIC_TID_RELEASE_SIZE;
    default: return 0;
    }
}

// A filter request packs values and masks side by side in the same words. It is therefore decoded
// twice, once with `value` true for the values and once with false for the masks.
void DecodeTuple(const uint8_t* wr, bool value, SimFilterTuple& t)
{
    // Picks one field of `width` bits. For ingress_port (value at bit 9, mask at bit 6, width 3)
    // the word 0xBC0 gives value 5 and mask 7. The width must stay below 32 for the shift to be
    // defined.
    auto pick = [value](ULONG word, ULONG value_shift, ULONG mask_shift, ULONG width) {
        return word >> (value ? value_shift : mask_shift) & ((1u << width) - 1);
    };
    const ULONG a = G7GetBe32(wr + G7NIC_FILTER_WR_FIELD_A);
    const ULONG w28 = G7GetBe32(wr + G7NIC_FILTER_WR_WORD28);
    const ULONG w32 = G7GetBe32(wr + G7NIC_FILTER_WR_WORD32);
    const ULONG w36 = G7GetBe32(wr + G7NIC_FILTER_WR_PROTO);
    const ULONG vlan = G7GetBe32(wr + G7NIC_FILTER_WR_VLAN);
    const ULONG g = G7GetBe32(wr + G7NIC_FILTER_WR_FIELD_G);
    t.a = pick(a, 16, 0, 16);
    t.b = pick(w28, 31, 30, 1);
    t.vlan_valid = pick(w28, 29, 27, 1);
    t.c = pick(w28, 28, 26, 1);
    t.mac_index = pick(w32, 23, 14, 9);
    t.d = pick(w32, 13, 12, 1);
    t.ingress_port = pick(w32, 9, 6, 3);
    t.e = pick(w32, 3, 0, 3);
    t.proto = pick(w36, 24, 16, 8);
    t.f = pick(w36, 8, 0, 8);
    t.vlan = pick(vlan, 16, 0, 16);
    t.g = pick(g, 16, 0, 16);
    // Each address is stored as 16 bytes of value followed by 16 bytes of mask. All 16 are copied
    // for IPv4 too; MatchFilter then compares only the first 4.
    const ULONG ip = value ? 0 : 16;
    std::memcpy(t.local_ip.data(), wr + G7NIC_FILTER_WR_LOCAL_IP + ip, 16);
    std::memcpy(t.peer_ip.data(), wr + G7NIC_FILTER_WR_PEER_IP + ip, 16);
    const ULONG lport = G7GetBe32(wr + G7NIC_FILTER_WR_LOCAL_PORT);
    const ULONG pport = G7GetBe32(wr + G7NIC_FILTER_WR_PEER_PORT);
    t.local_port = static_cast<USHORT>(pick(lport, 16, 0, 16));
    t.peer_port = static_cast<USHORT>(pick(pport, 16, 0, 16));
}

// Both sides are masked, so value bits outside the mask are ignored and a mask of 0 matches any
// frame.
bool Matches(ULONG frame, ULONG value, ULONG mask) { return (frame & mask) == (value & mask); }

bool MatchesBytes(const uint8_t* frame, const std::array<uint8_t, 16>& value, const std::array<uint8_t, 16>& mask,
                  size_t length)
{
    for (size_t i = 0; i < length; i++)
        if ((frame[i] & mask[i]) != (value[i] & mask[i])) return false;
    return true;
}

}  // namespace

// --- Replies.

void SimAdapter::State::WriteOwedReply(const OffloadReply& reply, std::vector<PendingInterrupt>& out)
{
    // The queue is looked up when the reply is written, not when it was owed, because a held or
    // delayed reply can outlive its queue.
    auto iq = ingress.find(reply.iq);
    // A reply for a queue that is gone is lost, as the hardware loses it.
    if (iq == ingress.end() || !iq->second.started) return;
    // A reply that finds no credit is not tried again: callers working through `owed` erase it
    // either way.
    if (!WriteIngressEntry(iq->second, reply.entry, true, out))
        Fault(FormatText("ingress queue %u has no credit: offload reply %#x lost", reply.iq, reply.entry[0]));
}

// The silent switch is tested first, then the count of fault rules, so LowResourceFailsOn is asked
// only when rules exist and the firmware is not silent already.
bool SimAdapter::State::AnswerWithheld()
{
    const bool withheld = firmware_silent.load(std::memory_order_relaxed) ||
                          (g_fault_rule_count.load(std::memory_order_relaxed) != 0 &&
                           LowResourceFailsOn(machine->state(), LowResource::FirmwareAnswer, nullptr));
    if (withheld) NoteFirmwareAnswerWithheld(machine->state());
    return withheld;
}

// The checks run in order of strength: lost for good, then held for the harness, then delayed,
// then written at once. The request has already taken effect by now, so a lost reply still leaves
// its server or filter changed.
void SimAdapter::State::OweReply(ULONG iq, const uint8_t (&entry)[64], std::vector<PendingInterrupt>& out)
{
    if (AnswerWithheld()) {
        offload.withheld_for_good++;
        return;
    }
    OffloadReply reply;
    reply.iq = iq;
    std::memcpy(reply.entry, entry, sizeof(entry));
    // A held reply gets no due time. The timer passes over it, and only ReleaseOffloadReplies
    // writes it.
    if (offload.withhold) {
        reply.held = true;
        offload.owed.push_back(reply);
        return;
    }
    // Written on the spot, without regard to `owed`, so it can overtake replies that are still
    // held or delayed.
    if (offload.delay_us == 0) {
        WriteOwedReply(reply, out);
        return;
    }
    reply.due = machine->Now() + Microseconds(offload.delay_us);
    offload.owed.push_back(reply);
    ArmOffloadTimer(reply.due);
}

// A timer_due of 0 means that no timer is set. With one set for 500, a reply due at 800 changes
// nothing, while one due at 300 sets the timer again for the earlier time.
void SimAdapter::State::ArmOffloadTimer(int64_t due)
{
    // One timer serves every delayed reply, set for the earliest one owed.
    if (offload.timer_due != 0 && offload.timer_due <= due) return;
    // Set up on first use and only once. CancelOffloadTimer relies on the flag to leave a timer
    // alone that was never initialized.
    if (!offload.timer_initialized) {
        KeInitializeTimer(&offload.timer);
        KeInitializeDpc(&offload.dpc, OffloadTimerDpc, this);
        offload.timer_initialized = true;
    }
    offload.timer_due = due;
    LARGE_INTEGER relative;
    // KeSetTimer reads a negative time as relative and any other as absolute. The floor of 1 keeps
    // the result negative when the due time is now or already past.
    relative.QuadPart = -std::max<int64_t>(due - machine->Now(), 1);
    KeSetTimer(&offload.timer, relative, &offload.dpc);
}

void SimAdapter::State::OffloadTimerExpired(std::vector<PendingInterrupt>& out)
{
    const int64_t now = machine->Now();
    // Cleared first, because ArmOffloadTimer below would otherwise take the expired time for an
    // earlier timer still pending and set nothing.
    offload.timer_due = 0;
    int64_t next = 0;
    for (auto it = offload.owed.begin(); it != offload.owed.end();) {
        // Replies that stay are searched for the earliest due time. At time 100, with replies due
        // at 90, 120 and 110, the first is written and the timer is set for 110.
        if (it->held || it->due > now) {
            if (!it->held && (next == 0 || it->due < next)) next = it->due;
            ++it;
            continue;
        }
        WriteOwedReply(*it, out);
        it = offload.owed.erase(it);
    }
    if (next != 0) ArmOffloadTimer(next);
}

void SimAdapter::State::CancelOffloadTimer()
{
    if (!offload.timer_initialized) return;
    KeCancelTimer(&offload.timer);
    // If the DPC was not in the queue it may be running already, so below DISPATCH_LEVEL this
    // waits for it to finish. The DPC takes mu, so the wait must not happen with mu held.
    if (!KeRemoveQueueDpc(&offload.dpc) && KeGetCurrentIrql() < DISPATCH_LEVEL) KeFlushQueuedDpcs();
}

// --- Requests.

bool SimAdapter::State::OffloadWorkRequest(const EgressContext& eq, const uint8_t* wr, ULONG length,
                                           std::vector<PendingInterrupt>& out)
{
    // Requests are logged before they are decoded, so refused ones appear too. The log grows to
    // kMaxOffloadLog and then turns into a ring.
    if (offload.requests.size() < kMaxOffloadLog) {
        offload.requests.push_back(SimOffloadRequest{eq.qid, std::vector<uint8_t>(wr, wr + length)});
    } else {
        // next_request is the oldest slot of a full log. With room for 4, the fifth request
        // replaces slot 0 and next_request becomes 1.
        SimOffloadRequest& slot = offload.requests[offload.next_request];
        slot.qid = eq.qid;
        slot.bytes.assign(wr, wr + length);
        offload.next_request = (offload.next_request + 1) % kMaxOffloadLog;
    }
    // The RDMA engine's requests (resources, adapter memory, L2T writes, QP state).
    if (RdmaWorkRequest(eq, wr, length, out)) return true;
    // The offloaded TCP's connection requests.
    if (TcpWorkRequest(eq, wr, length, out)) return true;

    const UCHAR opcode = wr[G7NIC_WR_OPCODE];
    if (opcode == G7NIC_WR_OP_FILTER) {
        if (length != G7NIC_FILTER_WR_SIZE) {
            Fault(FormatText("offload: filter request of %u bytes on queue %u", length, eq.qid));
            return false;
        }
        const ULONG w16 = G7GetBe32(wr + G7NIC_FILTER_WR_TID);
        const ULONG tid = w16 >> G7NIC_FILTER_TID_SHIFT;
        const ULONG index = tid - config.ftid_base;
        // The subtraction is unsigned: with a base of 100, tid 99 would give a huge index. The
        // test against the base rules that out before the index is trusted. The valid range spans
        // both kinds of filter tids, nftids + nsftids.
        if (tid < config.ftid_base || index >= config.nftids + config.nsftids) {
            Fault(FormatText("offload: filter request for tid %u, outside the filter tids", tid));
            return false;
        }
        const bool remove = (G7GetBe32(wr + G7NIC_FILTER_WR_FLAGS) & G7NIC_FILTER_WR_DELETE) != 0;
        UCHAR status = remove ? G7NIC_FILTER_RPL_DELETED : G7NIC_FILTER_RPL_PROGRAMMED;
        const std::optional<UCHAR>& forced = offload.status[KindIndex(SimOffloadReply::Filter)];
        const std::optional<UCHAR>& forcedIpv4 = offload.status[KindIndex(SimOffloadReply::Ipv4Filter)];
        if (forced) status = static_cast<UCHAR>(*forced & 7);
        // Applied after the general override, so it wins for IPv4 filters when both are set. Both
        // are cut to 3 bits, so a forced 9 is answered as 1.
        if (forcedIpv4 && (w16 & G7NIC_FILTER_WR_IPV6) == 0) status = static_cast<UCHAR>(*forcedIpv4 & 7);
        // A delete removes the entry whatever status is forced, and deleting a tid that holds no
        // filter is answered the same way.
        if (remove) {
            offload.filters.erase(tid);
        } else if (status == G7NIC_FILTER_RPL_PROGRAMMED) {
            // A new SimFilter replaces any older entry of this tid whole, so the old hit count is
            // not carried over.
            SimFilter f;
            f.tid = tid;
            f.ipv6 = (w16 & G7NIC_FILTER_WR_IPV6) != 0;
            f.queue = w16 & G7NIC_FILTER_WR_QUEUE_MASK;
            f.flags = G7GetBe32(wr + G7NIC_FILTER_WR_FLAGS);
            DecodeTuple(wr, true, f.value);
            DecodeTuple(wr, false, f.mask);
            if (f.flags & G7NIC_FILTER_WR_MAC_REWRITE)
                std::memcpy(f.rewrite_mac.data(), wr + G7NIC_FILTER_WR_MAC, f.rewrite_mac.size());
            offload.filters[tid] = f;
        } else {
            // Programming answered with another status leaves no filter at this tid, not even the
            // one that was there before.
            offload.filters.erase(tid);
        }
        // The table has already changed at this point; the flag suppresses only the reply.
        if (w16 & G7NIC_FILTER_WR_NO_REPLY) return true;
        uint8_t entry[64];
        BuildCplEntry(entry, G7NIC_CPL_SET_TCB_RPL, tid);
        entry[G7NIC_RSP_PAYLOAD + G7NIC_SET_TCB_RPL_STATUS] = static_cast<uint8_t>(status << G7NIC_SET_TCB_RPL_STATUS_SHIFT);
        OweReply(IngressIdOf(G7GetBe16(wr + G7NIC_FILTER_WR_REPLY_QUEUE)), entry, out);
        return true;
    }
    // The 8 bytes beyond the header are the least needed to read the CPL's opcode and tid below.
    // The exact length is checked once the opcode is known.
    if (opcode != G7NIC_WR_OP_TP || length < G7NIC_TP_WR_CPL + 8) {
        offload.unhandled++;
        return false;
    }

    const uint8_t* cpl = wr + G7NIC_TP_WR_CPL;
    const UCHAR cpl_opcode = cpl[0];
    const ULONG size = CplSize(cpl_opcode);
    if (size == 0) {
        offload.unhandled++;
        return false;
    }
    const ULONG immediate = G7GetBe32(wr) & 0xFFFFFF;
    // The sizes from CplSize include the work request header, but the immediate count does not. A
    // size of 40 must come as a 48-byte request, since (40 + 15) / 16 * 16 is 48, with 40 -
    // G7NIC_WR_HEADER_SIZE immediate bytes.
    if (length != (size + 15) / 16 * 16 || immediate != size - G7NIC_WR_HEADER_SIZE) {
        Fault(FormatText("offload: CPL %#x in a request of %u bytes with %u immediate bytes", cpl_opcode, length,
                         immediate));
        return false;
    }
    const ULONG tid = G7CplTid(cpl);
    switch (cpl_opcode) {
    case G7NIC_CPL_PASS_OPEN_REQ:
    case G7NIC_CPL_PASS_OPEN_REQ6: {
        const bool ipv6 = cpl_opcode == G7NIC_CPL_PASS_OPEN_REQ6;
        SimServer server;
        server.stid = tid;
        server.ipv6 = ipv6;
        server.port = G7GetBe16(wr + G7NIC_PASS_OPEN_LOCAL_PORT);
        std::memcpy(server.address.data(), wr + G7NIC_PASS_OPEN_LOCAL_IP, ipv6 ? 16 : 4);
        // The longer IPv6 addresses push both option words back, so each form has its own offsets.
        server.opt0 = G7GetBe64(wr + (ipv6 ? G7NIC_PASS_OPEN6_OPT0 : G7NIC_PASS_OPEN_OPT0));
        server.opt1 = G7GetBe64(wr + (ipv6 ? G7NIC_PASS_OPEN6_OPT1 : G7NIC_PASS_OPEN_OPT1));
        // opt1 is 64 bits wide: the queue field is shifted down before the cast to ULONG, or its
        // upper bits could be lost.
        server.reply_queue = IngressIdOf(static_cast<ULONG>(server.opt1 >> G7NIC_OPT1_QUEUE_SHIFT) &
                                         G7NIC_OPT1_QUEUE_MASK);
        UCHAR status = kStatusOk;
        // Looks for the same family, port and address under any tid. The comparison is exact, so a
        // wildcard address does not clash with a specific one.
        const bool listening = std::any_of(offload.servers.begin(), offload.servers.end(), [&](const auto& s) {
            return s.second.ipv6 == ipv6 && s.second.port == server.port && s.second.address == server.address;
        });
        // One unsigned comparison covers both ends of the range. With a base of 1000 and 64 tids,
        // tid 999 wraps to 4294967295 and is refused just like tid 1064. A tid out of range is
        // reported as such even if the address is also in use.
        if (tid - config.stid_base >= config.nstids) status = kStatusBadTid;
        else if (offload.servers.count(tid) != 0 || listening) status = kStatusAddressInUse;
        const std::optional<UCHAR>& forced = offload.status[KindIndex(SimOffloadReply::PassOpen)];
        // Replaces the computed status before the table is touched, so a forced failure leaves no
        // server behind.
        if (forced) status = *forced;
        if (status == kStatusOk) offload.servers[tid] = server;
        uint8_t entry[64];
        BuildCplEntry(entry, G7NIC_CPL_PASS_OPEN_RPL, tid);
        entry[G7NIC_RSP_PAYLOAD + G7NIC_SERVER_RPL_STATUS] = status;
        OweReply(server.reply_queue, entry, out);
        return true;
    }
    case G7NIC_CPL_CLOSE_LISTSRV_REQ: {
        // The queue offset counts from the start of the request while `cpl` points past the
        // header, hence the subtraction.
        const USHORT queue = G7GetBe16(cpl + G7NIC_CLOSE_LISTSRV_QUEUE - G7NIC_TP_WR_CPL);
        const bool ipv6 = (queue & G7NIC_CLOSE_LISTSRV_IPV6) != 0;
        auto it = offload.servers.find(tid);
        // The family in the request must agree with the server's. Closing an IPv4 server with the
        // IPv6 flag set is answered like an unknown tid.
        UCHAR status = it != offload.servers.end() && it->second.ipv6 == ipv6 ? kStatusOk : kStatusBadTid;
        const std::optional<UCHAR>& forced = offload.status[KindIndex(SimOffloadReply::CloseListServer)];
        if (forced) status = *forced;
        if (status == kStatusOk) offload.servers.erase(it);
        uint8_t entry[64];
        BuildCplEntry(entry, G7NIC_CPL_CLOSE_LISTSRV_RPL, tid);
        entry[G7NIC_RSP_PAYLOAD + G7NIC_SERVER_RPL_STATUS] = status;
        // The same 16 bits also carry the IPv6 flag, which the mask strips before the rest is used
        // as a queue id.
        OweReply(IngressIdOf(queue & G7NIC_CLOSE_LISTSRV_QUEUE_MASK), entry, out);
        return true;
    }
    case G7NIC_CPL_TID_RELEASE:
        // The flow id in the upper 24 bits of the second word must repeat the CPL's tid. A
        // mismatch is a fault, but the release still goes ahead with the CPL's tid.
        if ((G7GetBe32(wr + 4) >> 8) != tid)
            Fault(FormatText("offload: TID_RELEASE of tid %u with flow id %u", tid, G7GetBe32(wr + 4) >> 8));
        // Once full, this list keeps the first releases and drops later ones, unlike the request
        // log, which keeps the latest.
        if (offload.released_tids.size() < kMaxOffloadLog) offload.released_tids.push_back(tid);
        TcpReleaseTid(tid);
        return true;
    // Not reached: CplSize gives 0 for every opcode without a case here, and those requests
    // returned earlier.
    default:
        return false;
    }
}

// --- Filters at receive time.

SimFilter* SimAdapter::State::MatchFilter(const FrameKeys& k)
{
    // The first entry that matches wins, in the iteration order of the table. The pointer returned
    // leads into the table itself, so it is good only until that entry is erased and must be used
    // under the same hold of mu.
    for (auto& [tid, f] : offload.filters) {
        if (f.ipv6 != k.ipv6) continue;
        const SimFilterTuple& v = f.value;
        // A field with mask 0 accepts every frame. For fields that read 0, a filter matches only
        // if its value has no bit set under the mask. A frame without a MAC index passes only
        // filters that do not mask that field.
        const SimFilterTuple& m = f.mask;
        // Frames carry no value for the fields the model does not know: they read 0.
        const bool mac_ok = m.mac_index == 0 || (k.mac_index && Matches(*k.mac_index, v.mac_index, m.mac_index));
        const ULONG match_type = k.mac_index ? 0 : 1;  // an exact-match entry, or any other way in
        if (!mac_ok || !Matches(match_type, v.e, m.e) || !Matches(k.interface & 7, v.ingress_port, m.ingress_port) ||
            !Matches(k.protocol, v.proto, m.proto) || !Matches(k.tagged ? 1 : 0, v.vlan_valid, m.vlan_valid) ||
            !Matches(k.vlan, v.vlan, m.vlan) || !Matches(0, v.a, m.a) || !Matches(0, v.b, m.b) ||
            !Matches(0, v.c, m.c) || !Matches(0, v.d, m.d) || !Matches(0, v.f, m.f) || !Matches(0, v.g, m.g) ||
            !Matches(k.local_port, v.local_port, m.local_port) || !Matches(k.peer_port, v.peer_port, m.peer_port))
            continue;
        const size_t address = k.ipv6 ? 16 : 4;
        if (!MatchesBytes(k.local_ip, v.local_ip, m.local_ip, address) ||
            !MatchesBytes(k.peer_ip, v.peer_ip, m.peer_ip, address))
            continue;
        // Hits are counted only for filters programmed with this flag. TcbImage is where the count
        // is read back.
        if (f.flags & G7NIC_FILTER_WR_C0) f.hits++;
        return &f;
    }
    return nullptr;
}

// The image is all zeros except for the hit count, and entirely zero when the tid has no filter.
void SimAdapter::State::TcbImage(ULONG tid, uint8_t (&image)[G7NIC_TCB_SIZE]) const
{
    std::memset(image, 0, sizeof(image));
    auto it = offload.filters.find(tid);
    if (it != offload.filters.end()) G7PutBe32(image + G7NIC_TCB_FILTER_HITS, static_cast<ULONG>(it->second.hits));
}

// --- Harness.

std::vector<SimServer> SimAdapter::Servers() const
{
    // The harness gets copies made under mu, so it can look at them while the engine goes on
    // changing the table.
    AdapterLock lk(state_->mu);
    std::vector<SimServer> out;
    for (const auto& [stid, s] : state_->offload.servers) out.push_back(s);
    return out;
}

std::vector<SimFilter> SimAdapter::Filters() const
{
    AdapterLock lk(state_->mu);
    std::vector<SimFilter> out;
    for (const auto& [tid, f] : state_->offload.filters) out.push_back(f);
    return out;
}

std::vector<ULONG> SimAdapter::ReleasedTids() const
{
    AdapterLock lk(state_->mu);
    return state_->offload.released_tids;
}

std::vector<SimOffloadRequest> SimAdapter::OffloadRequests() const
{
    AdapterLock lk(state_->mu);
    const std::vector<SimOffloadRequest>& log = state_->offload.requests;
    // Returns the log oldest first by joining its two halves. With 4 slots and next_request at 1,
    // the order is 1, 2, 3, 0. Until the log is full next_request is 0, and the second insert adds
    // nothing.
    std::vector<SimOffloadRequest> out(log.begin() + static_cast<long>(state_->offload.next_request), log.end());
    out.insert(out.end(), log.begin(), log.begin() + static_cast<long>(state_->offload.next_request));
    return out;
}

// Clears only servers and filters. Owed replies, the request log, released tids and forced
// statuses stay as they are.
void SimAdapter::ForgetOffloadState()
{
    AdapterLock lk(state_->mu);
    state_->offload.servers.clear();
    state_->offload.filters.clear();
}

uint64_t SimAdapter::UnhandledOffloadRequests() const
{
    AdapterLock lk(state_->mu);
    return state_->offload.unhandled;
}

// Affects only replies owed from now on. Switching it off does not send those already held; that
// takes ReleaseOffloadReplies.
void SimAdapter::WithholdOffloadReplies(bool withhold)
{
    AdapterLock lk(state_->mu);
    state_->offload.withhold = withhold;
}

// Writes held replies in the order they were owed and leaves delayed ones to the timer. The count
// includes replies that WriteOwedReply drops because their queue is gone or has no credit.
size_t SimAdapter::ReleaseOffloadReplies()
{
    State& s = *state_;
    std::vector<PendingInterrupt> out;
    size_t released = 0;
    {
        AdapterLock lk(s.mu);
        for (auto it = s.offload.owed.begin(); it != s.offload.owed.end();) {
            if (!it->held) {
                ++it;
                continue;
            }
            s.WriteOwedReply(*it, out);
            it = s.offload.owed.erase(it);
            released++;
        }
    }
    s.Deliver(out);
    return released;
}

size_t SimAdapter::WithheldOffloadReplies() const
{
    AdapterLock lk(state_->mu);
    // Delayed replies share the list but are not counted, nor are those lost for good, which never
    // enter it.
    return static_cast<size_t>(std::count_if(state_->offload.owed.begin(), state_->offload.owed.end(),
                                             [](const OffloadReply& r) { return r.held; }));
}

// Replies already owed keep the due time they were given. With 0, later ones are written within
// the request itself.
void SimAdapter::SetOffloadReplyDelay(ULONG microseconds)
{
    AdapterLock lk(state_->mu);
    state_->offload.delay_us = microseconds;
}

void SimAdapter::SetOffloadReplyStatus(SimOffloadReply kind, std::optional<UCHAR> status)
{
    AdapterLock lk(state_->mu);
    // The forced status holds for every later request of this kind until it is set again; an empty
    // value brings back the computed one.
    state_->offload.status[KindIndex(kind)] = status;
}

uint64_t SimAdapter::EgressCacheFlushes() const
{
    AdapterLock lk(state_->mu);
    return state_->offload.flushes;
}

}  // namespace g7
