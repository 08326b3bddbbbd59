// The firmware side of the bus commands that reach the device: queue commands through
// the mailbox (allocate+start, stop and free of ingress queues with their free lists
// and of the Ethernet, control and offload egress queues), firmware parameters, reads
// of adapter memory and the user-doorbell offsets of queues.
#include "adapter/sim_adapter_state.h"

namespace g7 {

namespace {

bool TakeInjected(SimAdapter::State::Injection& injection, int* result)
{
    if (injection.count == 0) return false;
    if (injection.skip) {
        injection.skip--;
        return false;
    }
    injection.count--;
    *result = injection.result;
    return true;
}

ULONG CommandLength(uint8_t opcode)
{
    switch (opcode) {
    case kOpIngressQueue: return kIngressCommandSize;
    case kOpEthernetEgress: return kEthernetEgressCommandSize;
    case kOpControlEgress:
    case kOpOffloadEgress: return kShortEgressCommandSize;
    default: return 0;
    }
}

SimQueueKind EgressKind(uint8_t opcode)
{
    switch (opcode) {
    case kOpControlEgress: return SimQueueKind::ControlEgress;
    case kOpOffloadEgress: return SimQueueKind::OffloadEgress;
    default: return SimQueueKind::EthernetEgress;
    }
}

}  // namespace

int SimAdapter::FirmwareMailbox(void* command, ULONG length, void* reply)
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    if (!command || length < 8 || length > 64) {
        s.Fault(FormatText("mailbox: command of %u bytes", command ? length : 0));
        return kErrInvalid;
    }
    auto* cmd = static_cast<uint8_t*>(command);
    s.mailbox_log.emplace_back(cmd, cmd + length);
    int injected = 0;
    if (TakeInjected(s.mailbox_injection, &injected)) return injected;

    const ULONG w0 = GetBe32(cmd);
    const ULONG w1 = GetBe32(cmd + 4);
    const uint8_t opcode = static_cast<uint8_t>(w0 >> 24);
    const ULONG flags = w0 & 0x00ff0000;
    const ULONG pf = (w0 >> 8) & 0xff;
    const ULONG vf = w0 & 0xff;
    const ULONG action = w1 & 0xff000000;
    const ULONG len16 = w1 & 0xff;
    const ULONG expected = CommandLength(opcode);
    const char* malformed = nullptr;
    if (expected == 0)
        malformed = "unknown opcode";
    else if (length != expected || len16 * 16 != expected)
        malformed = "length does not match the opcode";
    else if (pf != s.config.pf_number || vf != 0)
        malformed = "wrong function";
    else if ((w1 & 0x00ffff00) != 0)
        malformed = "reserved bits set";
    else if (action == (kActAllocate | kActStart)) {
        if (flags != (kCmdRequest | kCmdWrite | kCmdExecute)) malformed = "allocate without request, write and execute";
    } else if (action == kActStop || action == kActFree) {
        if (flags != (kCmdRequest | kCmdExecute)) malformed = "stop or free without request and execute";
    } else {
        malformed = "unknown action";
    }
    if (malformed) {
        s.Fault(FormatText("mailbox: %s (words %#x %#x, %u bytes)", malformed, w0, w1, length));
        return kErrInvalid;
    }
    if (opcode == kOpIngressQueue) return s.IngressCommand(cmd, action, reply);
    return s.EgressCommand(cmd, opcode, action);
}

int SimAdapter::State::IngressCommand(uint8_t* cmd, ULONG action, void* reply)
{
    if (action == kActStop || action == kActFree) {
        const ULONG qid = GetBe16(cmd + kCmdIngressQid);
        if (!ingress.count(qid)) {
            Fault(FormatText("mailbox: %s of ingress queue %u, which does not exist", action == kActStop ? "stop" : "free",
                             qid));
            return kErrInvalid;
        }
        if (action == kActStop)
            StopIngress(ingress[qid]);
        else
            FreeIngress(qid);
        if (reply) std::memcpy(reply, cmd, kIngressCommandSize);
        return 0;
    }

    // The firmware answers an ingress command in a reply buffer of its own.
    if (!reply) {
        Fault("mailbox: ingress queue command without a reply buffer");
        return kErrInvalid;
    }
    const ULONG w10 = GetBe32(cmd + kCmdIngressInterrupt);
    const USHORT w14 = GetBe16(cmd + kCmdIngressFormat);
    const ULONG entries = GetBe16(cmd + kCmdIngressEntries);
    const ULONG64 ring = GetBe64(cmd + kCmdIngressRing);
    if ((w10 & 0x1000) == 0 || (w14 & 0xf) != 2 || entries < 2) {
        Fault(FormatText("mailbox: ingress queue command with words %#x %#x and %u entries", w10, w14, entries));
        return kErrInvalid;
    }
    if (!Dma(ring, size_t{entries} * kIngressEntrySize, "ingress ring of %u entries", entries)) return kErrFault;

    struct ListRequest {
        ULONG settings;
        USHORT fetch;
        ULONG units;
        ULONG64 ring;
    } lists[2];
    for (int i = 0; i < 2; i++) {
        const uint8_t* f = cmd + kCmdFreeList0 + kCmdFreeListStride * i;
        lists[i] = ListRequest{GetBe32(f), GetBe16(f + 4), GetBe16(f + 6), GetBe64(f + 8)};
        if (lists[i].settings == 0) continue;
        // Free-list sizes count 64-byte units: 8 buffer addresses each, plus one for
        // the status page.
        if (lists[i].units < 2 || (i == 1 && lists[0].settings == 0)) {
            Fault(FormatText("mailbox: free list %d with %u units", i, lists[i].units));
            return kErrInvalid;
        }
        if (!Dma(lists[i].ring, size_t{lists[i].units} * 64, "free-list %u ring of %u units", static_cast<ULONG>(i),
                 lists[i].units))
            return kErrFault;
    }

    const ULONG qid = AllocateId(true);
    ULONG fl_ids[2] = {0, 0};
    bool out_of_ids = qid == 0;
    for (int i = 0; i < 2 && !out_of_ids; i++)
        if (lists[i].settings) out_of_ids = (fl_ids[i] = AllocateId(false)) == 0;
    if (out_of_ids) {
        ReleaseId(true, qid);
        for (ULONG id : fl_ids)
            if (id) ReleaseId(false, id);
        return kErrNoSpace;
    }

    IngressContext iq;
    iq.qid = qid;
    iq.absolute_id = kIngressAbsoluteBase + qid;
    iq.ring = ring;
    iq.entries = entries;
    iq.vi = (w10 >> 16) & 0xfff;
    iq.forwarded = (w10 & 0x8000) != 0;
    iq.interrupt_index = w10 & 0xfff;
    iq.event_queue_bit = (w10 & 0x10000000) != 0;
    iq.channel = (w14 >> 12) & 3;
    iq.started = true;
    iq.credits = entries - 1;
    for (int i = 0; i < 2; i++) {
        if (!lists[i].settings) continue;
        FreeListContext fl;
        fl.id = fl_ids[i];
        fl.absolute_id = kEgressAbsoluteBase + fl_ids[i];
        fl.owner_iq = qid;
        fl.ring = lists[i].ring;
        fl.entries = (lists[i].units - 1) * 8;
        fl.settings = lists[i].settings;
        fl.fetch = lists[i].fetch;
        fl.started = true;
        free_lists[fl.id] = fl;
        iq.free_lists[i] = static_cast<USHORT>(fl.id);
    }
    ingress[qid] = iq;

    auto* r = static_cast<uint8_t*>(reply);
    std::memcpy(r, cmd, kIngressCommandSize);
    PutBe16(r + kCmdIngressAbsoluteId, static_cast<uint16_t>(iq.absolute_id));
    PutBe16(r + kCmdIngressQid, static_cast<uint16_t>(qid));
    PutBe16(r + kCmdFreeListIds, iq.free_lists[0]);
    PutBe16(r + kCmdFreeListIds + 2, iq.free_lists[1]);
    return 0;
}

int SimAdapter::State::EgressCommand(uint8_t* cmd, uint8_t opcode, ULONG action)
{
    const SimQueueKind kind = EgressKind(opcode);
    if (action == kActStop || action == kActFree) {
        const ULONG qid = GetBe32(cmd + kCmdEgressQid) & 0xfffff;
        auto it = egress.find(qid);
        if (it == egress.end() || it->second.kind != kind) {
            Fault(FormatText("mailbox: %s of egress queue %u (opcode %#x), which does not exist",
                             action == kActStop ? "stop" : "free", qid, opcode));
            return kErrInvalid;
        }
        if (action == kActStop) {
            it->second.started = false;
        } else {
            egress.erase(it);
            ReleaseId(false, qid);
        }
        return 0;
    }

    const ULONG w10 = GetBe32(cmd + kCmdEgressUpdate);
    const ULONG w14 = GetBe32(cmd + kCmdEgressSize);
    const ULONG64 ring = GetBe64(cmd + kCmdEgressRing);
    const ULONG update_iq = w10 & 0xffff;
    const ULONG completion_iq = kind == SimQueueKind::ControlEgress ? GetBe32(cmd + kCmdEgressQid) >> 20 : 0;
    const ULONG units = w14 & 0xffff;  // descriptors plus the status page
    if (units < 3) {
        Fault(FormatText("mailbox: egress queue (opcode %#x) of %u units", opcode, units));
        return kErrInvalid;
    }
    // Updates and completions go to ingress queues the firmware must know already.
    auto iq = ingress.find(update_iq);
    if (iq == ingress.end() || !iq->second.started ||
        (completion_iq != 0 && (!ingress.count(completion_iq) || !ingress[completion_iq].started))) {
        Fault(FormatText("mailbox: egress queue (opcode %#x) names ingress queues %u and %u, not both running", opcode,
                         update_iq, completion_iq));
        return kErrInvalid;
    }
    const ULONG entries = units - 1;
    if (!Dma(ring, size_t{units} * kEgressDescriptorSize, "egress ring of %u descriptors", entries)) return kErrFault;

    const ULONG qid = AllocateId(false);
    if (qid == 0) return kErrNoSpace;
    EgressContext eq;
    eq.kind = kind;
    eq.qid = qid;
    eq.absolute_id = kEgressAbsoluteBase + qid;
    eq.ring = ring;
    eq.entries = entries;
    eq.channel = (w10 >> 16) & 0xf;
    eq.update_iq = update_iq;
    eq.completion_iq = completion_iq;
    eq.settings = w10;
    eq.vi = kind == SimQueueKind::EthernetEgress ? (GetBe32(cmd + kCmdEgressVi) >> 16) & 0xfff : 0;
    eq.started = true;
    egress[qid] = eq;

    // Egress commands are answered in place.
    PutBe32(cmd + kCmdEgressQid, (GetBe32(cmd + kCmdEgressQid) & 0xfff00000) | qid);
    PutBe32(cmd + kCmdEgressAbsoluteId, (GetBe32(cmd + kCmdEgressAbsoluteId) & 0xfff00000) | eq.absolute_id);
    return 0;
}

int SimAdapter::QueryFirmwareParams(ULONG count, const ULONG* ids, ULONG* values)
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    int injected = 0;
    if (TakeInjected(s.params_injection, &injected)) return injected;
    if (count == 0 || !ids || !values) return kErrInvalid;
    for (ULONG i = 0; i < count; i++) {
        if (ids[i] != 0x01020000) return kErrInvalid;  // the one parameter this firmware reports
    }
    for (ULONG i = 0; i < count; i++) values[i] = s.config.max_offload_connections;
    return 0;
}

int SimAdapter::SetFirmwareParams(ULONG count, const ULONG* ids, const ULONG* values)
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    int injected = 0;
    if (TakeInjected(s.params_injection, &injected)) return injected;
    if (count == 0 || !ids || !values) return kErrInvalid;
    // All or nothing, as the firmware checks a request before it applies any of it.
    for (ULONG i = 0; i < count; i++) {
        const ULONG kind = ids[i] & 0xffff0000;
        if (kind != 0x04010000 && kind != 0x04200000) return kErrInvalid;
        if (!s.ingress.count(ids[i] & 0xffff)) return kErrInvalid;
        if (kind == 0x04010000 && values[i] > 3) return kErrInvalid;
    }
    for (ULONG i = 0; i < count; i++) {
        IngressContext& iq = s.ingress[ids[i] & 0xffff];
        if ((ids[i] & 0xffff0000) == 0x04010000)
            iq.packet_count_index = values[i];
        else
            iq.congestion = values[i];
    }
    return 0;
}

int SimAdapter::ReadMemory(ULONG address, ULONG length, void* buffer)
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    const ULONG end = kEgressContextBase + kMaxContexts * kEgressContextSize;
    if (!buffer || address < kEgressContextBase || length > end - kEgressContextBase ||
        address > end - length)
        return kErrInvalid;
    auto* out = static_cast<uint8_t*>(buffer);
    for (ULONG i = 0; i < length;) {
        const ULONG offset = address + i - kEgressContextBase;
        const ULONG id = offset / kEgressContextSize;
        uint8_t image[kEgressContextSize] = {};
        ULONG producer = 0;
        // The hardware producer index sits in bits 9-24 of the big-endian word at +8.
        if (s.EgressContextInfo(id, &producer)) PutBe64(image + 8, ULONG64{producer & 0xffff} << 9);
        const ULONG within = offset % kEgressContextSize;
        const ULONG chunk = std::min(kEgressContextSize - within, length - i);
        std::memcpy(out + i, image + within, chunk);
        i += chunk;
    }
    return 0;
}

int SimAdapter::QueueDoorbellOffset(ULONG queue_context_id, bool ingress, ULONG64* offset, ULONG* id_in_page)
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    if (!offset || !id_in_page) return kErrInvalid;
    ULONG segment = 0;
    if (ingress) {
        if (!s.ingress.count(queue_context_id)) return kErrInvalid;
        segment = kMaxContexts + queue_context_id;
    } else {
        if (!s.egress.count(queue_context_id) && !s.free_lists.count(queue_context_id)) return kErrInvalid;
        segment = queue_context_id;
    }
    *offset = ULONG64{segment} * kDoorbellSegmentSize;
    *id_in_page = 0;  // one queue per segment
    return 0;
}

}  // namespace g7
