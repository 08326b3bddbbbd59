// The firmware side of the bus commands that reach the device: queue commands through
// the mailbox (allocate+start, stop and free of ingress queues with their free lists
// and of the Ethernet, control and offload egress queues), the CLIP table of local IPv6
// addresses (allocate and free through the mailbox), the DCB and PTP commands (handed
// to dcbx.cpp and ptp_clock.cpp), firmware parameters, reads of adapter memory and the
// user-doorbell offsets of queues.
#include "adapter/sim_adapter_state.h"
#include "g7/faults.h"
#include "g7_sriov_formats.h"

#include <algorithm>

namespace g7 {

namespace {
// Bit 3 of the ingress geometry: the raw queues' form.
constexpr USHORT kIngressRawForm = 0x0008;
}  // namespace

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
    case G7NIC_FW_OP_INGRESS: return G7NIC_FW_INGRESS_CMD_SIZE;
    case G7NIC_FW_OP_ETH_EGRESS: return G7NIC_FW_ETH_EGRESS_CMD_SIZE;
    case G7NIC_FW_OP_CTRL_EGRESS:
    case G7NIC_FW_OP_OFLD_EGRESS: return G7NIC_FW_SHORT_EGRESS_CMD_SIZE;
    default: return 0;
    }
}

// The CLIP command (32 bytes): the header, the 16-byte IPv6 address at +8, 8 bytes 0.
// Allocate: request and write flags with the allocate action; free: request and read
// flags with the free action.
constexpr uint8_t kFwOpClip = 0x28;
// A port command: bytes 2-3 the port (big-endian), 4-5 the action, 6-7 the length in
// 16-byte units (2).
constexpr uint8_t kFwOpPort = 0x1B;
constexpr ULONG kPortCmdSize = 32;
// The two device parameters the control device reads (its function's own, VF 0).
constexpr ULONG kFwParamDevice0 = 0x01110000;
constexpr ULONG kFwParamDevice1 = 0x01110100;
// The free-list buffer size registers (0x1044 + 4i) read as parameters, as a virtual
// function, which has no such registers of its own, reads them.
constexpr ULONG kFwParamFlBufferSize0 = 0x03001044;
constexpr ULONG kFlBufferSizes = 10;
constexpr ULONG kClipCmdSize = 32;
constexpr ULONG kClipAddress = 0x08;
constexpr ULONG kFwCmdRead = 0x00400000;
constexpr int kErrNoEntry = -2;

// Firmware parameter: an egress queue's DCB priority (0-7), cleared with all ones.
constexpr ULONG kFwParamEgressDcbPriority = 0x04130000;
constexpr ULONG kDcbPriorityNone = 0xFFFFFFFF;

SimQueueKind EgressKind(uint8_t opcode)
{
    switch (opcode) {
    case G7NIC_FW_OP_CTRL_EGRESS: return SimQueueKind::ControlEgress;
    case G7NIC_FW_OP_OFLD_EGRESS: return SimQueueKind::OffloadEgress;
    default: return SimQueueKind::EthernetEgress;
    }
}

}  // namespace

void SimAdapter::SetFirmwareSilent(bool silent) { state_->firmware_silent.store(silent); }

bool SimAdapter::FirmwareSilent() const { return state_->firmware_silent.load(); }

uint64_t SimAdapter::AnswersWithheld() const
{
    AdapterLock lk(state_->mu);
    return state_->offload.withheld_for_good + state_->rdma.counters.replies_withheld;
}

int SimAdapter::FirmwareMailbox(void* command, ULONG length, void* reply)
{
    State& s = *state_;
    int result;
    {
        AdapterLock lk(s.mu);
        result = s.MailboxCommand(command, length, reply);
    }
    // A DCB write can change what the DCBX agent advertises and what it tells the
    // function.
    s.DeliverFrames();
    s.DeliverFirmwareMessages();
    return result;
}

int SimAdapter::State::MailboxCommand(void* command, ULONG length, void* reply)
{
    State& s = *this;
    if (!command || length < 8 || length > 64) {
        s.Fault(FormatText("mailbox: command of %u bytes", command ? length : 0));
        return kErrInvalid;
    }
    auto* cmd = static_cast<uint8_t*>(command);
    s.mailbox_log.emplace_back(cmd, cmd + length);
    int injected = 0;
    if (s.firmware_silent.load(std::memory_order_relaxed)) return kErrTimedOut;
    if (TakeInjected(s.mailbox_injection, &injected)) return injected;
    if (ShouldFailKind(FaultKind::MailboxCommand, nullptr, &injected)) return injected;
    for (auto it = s.mailbox_matches.begin(); it != s.mailbox_matches.end(); ++it) {
        if (!it->match(cmd, length)) continue;
        injected = it->result;
        if (--it->count == 0) s.mailbox_matches.erase(it);
        return injected;
    }

    const ULONG w0 = G7GetBe32(cmd + G7NIC_FW_CMD_WORD0);
    const ULONG w1 = G7GetBe32(cmd + G7NIC_FW_CMD_WORD1);
    const uint8_t opcode = G7FwCmdOpcode(cmd);
    if (opcode == kFwOpClip) return s.ClipCommand(cmd, length, reply);
    if (opcode == G7NIC_FW_OP_DCB) return s.DcbCommand(cmd, length, reply);
    if (opcode == G7NIC_FW_OP_PTP) return s.PtpCommand(cmd, length, reply);
    if (opcode == kFwOpPort) return s.PortCommand(cmd, length, reply);
    if (opcode == G7_FW_VF_MAC_ACL_OPCODE) return s.VfMacAclCommand(cmd, length, reply);
    if (opcode == G7_FW_SMT_OPCODE) return s.SmtCommand(cmd, length, reply);
    if (opcode == G7NIC_FW_OP_EQ_CACHE_FLUSH) {
        // The egress-context cache flush: the model keeps no cache, so there is
        // nothing to write back; the command is answered in place.
        if (length != G7NIC_FW_EQ_CACHE_FLUSH_SIZE || G7FwCmdLen16(cmd) * 16 != length) {
            s.Fault(FormatText("mailbox: egress-context cache flush of %u bytes", length));
            return kErrInvalid;
        }
        s.offload.flushes++;
        return 0;
    }
    if (opcode == G7NIC_FW_OP_PARAMS) return s.ParamsCommand(cmd, length);
    const ULONG flags = G7FwCmdFlags(cmd);
    const ULONG pf = G7FwCmdPf(cmd);
    const ULONG vf = G7FwCmdVf(cmd);
    const ULONG action = G7FwCmdAction(cmd);
    const ULONG len16 = G7FwCmdLen16(cmd);
    const ULONG expected = CommandLength(opcode);
    const char* malformed = nullptr;
    if (expected == 0)
        malformed = "unknown opcode";
    else if (length != expected || len16 * 16 != expected)
        malformed = "length does not match the opcode";
    else if (pf != s.config.pf_number || vf != 0)
        malformed = "wrong function";
    else if ((w1 & ~(G7NIC_FW_CMD_ACTION_MASK | G7NIC_FW_CMD_LEN16_MASK)) != 0)
        malformed = "reserved bits set";
    else if (action == (G7NIC_FW_ACT_ALLOC | G7NIC_FW_ACT_START)) {
        if (flags != (G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_WRITE | G7NIC_FW_CMD_EXEC))
            malformed = "allocate without request, write and execute";
    } else if (action == G7NIC_FW_ACT_STOP || action == G7NIC_FW_ACT_FREE) {
        if (flags != (G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_EXEC)) malformed = "stop or free without request and execute";
    } else {
        malformed = "unknown action";
    }
    if (malformed) {
        s.Fault(FormatText("mailbox: %s (words %#x %#x, %u bytes)", malformed, w0, w1, length));
        return kErrInvalid;
    }
    if (opcode == G7NIC_FW_OP_INGRESS) return s.IngressCommand(cmd, action, reply);
    return s.EgressCommand(cmd, opcode, action);
}

int SimAdapter::State::VfMacAclCommand(uint8_t* cmd, ULONG length, void* reply)
{
    const ULONG vfPlusOne = G7VfMacAclVfPlusOne(cmd);
    if (length != G7_FW_VF_MAC_ACL_SIZE || G7FwCmdLen16(cmd) * 16 != length || cmd[8] != G7_FW_VF_MAC_ACL_SLOTS ||
        G7VfMacAclPf(cmd) != config.pf_number || vfPlusOne == 0) {
        Fault(FormatText("mailbox: malformed VF MAC access list (word %#x, %u bytes)", G7GetBe32(cmd), length));
        return kErrInvalid;
    }
    // The port's slot holds the address; the model keeps the first slot with one.
    std::array<uint8_t, 6> mac{};
    for (ULONG i = 0; i < G7_FW_VF_MAC_ACL_SLOTS; i++) {
        const uint8_t* slot = cmd + G7_FW_VF_MAC_ACL_SLOT0 + i * G7_FW_VF_MAC_ACL_SLOT_STRIDE;
        if (std::any_of(slot, slot + 6, [](uint8_t b) { return b != 0; })) {
            std::copy(slot, slot + 6, mac.begin());
            break;
        }
    }
    vf_mac_acl[vfPlusOne - 1] = mac;
    if (reply != nullptr && reply != cmd) std::memcpy(reply, cmd, length);
    return 0;
}

int SimAdapter::State::SmtCommand(uint8_t* cmd, ULONG length, void* reply)
{
    if (length != G7_FW_SMT_SIZE || cmd[8] != 0x88) {
        Fault(FormatText("mailbox: malformed source-MAC entry (word %#x, %u bytes)", G7GetBe32(cmd), length));
        return kErrInvalid;
    }
    const ULONG vi = G7GetBe32(cmd) & 0xFFFF;
    std::array<uint8_t, 6> mac{};
    std::copy(cmd + 10, cmd + 16, mac.begin());
    smt_entries[vi] = mac;
    // The answer carries the entry's index in bits 12-19 of its first word.
    uint8_t* out = reply != nullptr ? static_cast<uint8_t*>(reply) : cmd;
    if (out != cmd) std::memcpy(out, cmd, length);
    G7PutBe32(out, (G7GetBe32(cmd) & ~0x000FF000u) | ((vi & 0x7F) << 12));
    return 0;
}

int SimAdapter::State::IngressCommand(uint8_t* cmd, ULONG action, void* reply)
{
    if (action == G7NIC_FW_ACT_STOP || action == G7NIC_FW_ACT_FREE) {
        const ULONG qid = G7GetBe16(cmd + G7NIC_FW_IQ_ID);
        if (!ingress.count(qid)) {
            Fault(FormatText("mailbox: %s of ingress queue %u, which does not exist",
                             action == G7NIC_FW_ACT_STOP ? "stop" : "free", qid));
            return kErrInvalid;
        }
        if (action == G7NIC_FW_ACT_STOP)
            StopIngress(ingress[qid]);
        else
            FreeIngress(qid);
        if (reply) std::memcpy(reply, cmd, G7NIC_FW_INGRESS_CMD_SIZE);
        return 0;
    }

    // The firmware answers an ingress command in a reply buffer of its own.
    if (!reply) {
        Fault("mailbox: ingress queue command without a reply buffer");
        return kErrInvalid;
    }
    const ULONG w10 = G7GetBe32(cmd + G7NIC_FW_IQ_INTERRUPT);
    const USHORT w14 = G7GetBe16(cmd + G7NIC_FW_IQ_GEOMETRY);
    const ULONG entries = G7GetBe16(cmd + G7NIC_FW_IQ_COUNT);
    const ULONG64 ring = G7GetBe64(cmd + G7NIC_FW_IQ_RING);
    if ((w10 & G7NIC_FW_IQ_ALWAYS) == 0 || (w14 & G7NIC_FW_IQ_ENTRY_SIZE_MASK) != 2 || entries < 2) {
        Fault(FormatText("mailbox: ingress queue command with words %#x %#x and %u entries", w10, w14, entries));
        return kErrInvalid;
    }
    if (!Dma(ring, size_t{entries} * G7NIC_RSP_ENTRY_SIZE, "ingress ring of %u entries", entries)) return kErrFault;

    struct ListRequest {
        ULONG settings;
        USHORT fetch;
        ULONG units;
        ULONG64 ring;
    } lists[2];
    for (int i = 0; i < 2; i++) {
        const uint8_t* f = cmd + G7NIC_FW_IQ_FL0 + G7NIC_FW_IQ_FL_STRIDE * i;
        lists[i] = ListRequest{G7GetBe32(f + G7NIC_FW_FL_SETTINGS), G7GetBe16(f + G7NIC_FW_FL_FETCH),
                               G7GetBe16(f + G7NIC_FW_FL_UNITS), G7GetBe64(f + G7NIC_FW_FL_RING)};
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
    iq.vi = (w10 >> G7NIC_FW_IQ_VI_SHIFT) & G7NIC_FW_IQ_VI_MASK;
    iq.forwarded = (w10 & G7NIC_FW_IQ_FORWARDED) != 0;
    iq.interrupt_index = w10 & G7NIC_FW_IQ_INTERRUPT_INDEX_MASK;
    iq.event_queue_bit = (w10 & G7NIC_FW_IQ_VF_EVENT_QUEUE) != 0;
    iq.channel = (w14 >> G7NIC_FW_IQ_CHANNEL_SHIFT) & 3;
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
        fl.raw = (w14 & kIngressRawForm) != 0;
        fl.started = true;
        free_lists[fl.id] = fl;
        iq.free_lists[i] = static_cast<USHORT>(fl.id);
    }
    ingress[qid] = iq;

    auto* r = static_cast<uint8_t*>(reply);
    std::memcpy(r, cmd, G7NIC_FW_INGRESS_CMD_SIZE);
    G7PutBe16(r + G7NIC_FW_IQ_ABS_ID, static_cast<uint16_t>(iq.absolute_id));
    G7PutBe16(r + G7NIC_FW_IQ_ID, static_cast<uint16_t>(qid));
    G7PutBe16(r + G7NIC_FW_IQ_FL0_ID, iq.free_lists[0]);
    G7PutBe16(r + G7NIC_FW_IQ_FL1_ID, iq.free_lists[1]);
    return 0;
}

int SimAdapter::State::EgressCommand(uint8_t* cmd, uint8_t opcode, ULONG action)
{
    const SimQueueKind kind = EgressKind(opcode);
    if (action == G7NIC_FW_ACT_STOP || action == G7NIC_FW_ACT_FREE) {
        const ULONG qid = G7GetBe32(cmd + G7NIC_FW_EQ_ID) & G7NIC_FW_QUEUE_ID_MASK;
        auto it = egress.find(qid);
        if (it == egress.end() || it->second.kind != kind) {
            Fault(FormatText("mailbox: %s of egress queue %u (opcode %#x), which does not exist",
                             action == G7NIC_FW_ACT_STOP ? "stop" : "free", qid, opcode));
            return kErrInvalid;
        }
        if (action == G7NIC_FW_ACT_STOP) {
            it->second.started = false;
        } else {
            egress.erase(it);
            egress_dcb_priority.erase(qid);
            rdma.raw_completion_cqs.erase(qid);
            ReleaseId(false, qid);
        }
        return 0;
    }

    const ULONG w10 = G7GetBe32(cmd + G7NIC_FW_EQ_UPDATE);
    const ULONG w14 = G7GetBe32(cmd + G7NIC_FW_EQ_GEOMETRY);
    const ULONG64 ring = G7GetBe64(cmd + G7NIC_FW_EQ_RING);
    const ULONG update_iq = w10 & G7NIC_FW_EQ_UPDATE_QUEUE_MASK;
    const ULONG completion_iq =
        kind == SimQueueKind::ControlEgress ? G7GetBe32(cmd + G7NIC_FW_EQ_ID) >> G7NIC_FW_EQ_COMPLETION_SHIFT : 0;
    const ULONG units = w14 & G7NIC_FW_EQ_UNITS_MASK;  // descriptors plus the status page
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
    eq.channel = (w10 >> G7NIC_FW_EQ_CHANNEL_SHIFT) & G7NIC_FW_EQ_CHANNEL_MASK;
    eq.update_iq = update_iq;
    eq.completion_iq = completion_iq;
    eq.settings = w10;
    // Only the Ethernet command is long enough to carry the VI word.
    if (kind == SimQueueKind::EthernetEgress)
        eq.vi = (G7GetBe32(cmd + G7NIC_FW_EQ_VI) >> G7NIC_FW_EQ_VI_SHIFT) & G7NIC_FW_EQ_VI_MASK;
    eq.started = true;
    egress[qid] = eq;

    // Egress commands are answered in place.
    G7PutBe32(cmd + G7NIC_FW_EQ_ID, (G7GetBe32(cmd + G7NIC_FW_EQ_ID) & ~G7NIC_FW_QUEUE_ID_MASK) | qid);
    G7PutBe32(cmd + G7NIC_FW_EQ_ABS_ID,
              (G7GetBe32(cmd + G7NIC_FW_EQ_ABS_ID) & ~G7NIC_FW_QUEUE_ID_MASK) | eq.absolute_id);
    return 0;
}

int SimAdapter::State::ParamsCommand(uint8_t* cmd, ULONG length)
{
    // A parameter write: id and value pairs from byte 8 over the command's length; a zero
    // id ends the list. The one parameter a function writes here names the CQ of a raw
    // transmit queue.
    const ULONG flags = G7FwCmdFlags(cmd);
    const ULONG len16 = G7FwCmdLen16(cmd);
    if (length != G7NIC_FW_PARAMS_CMD_SIZE || flags != (G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_WRITE) ||
        G7FwCmdPf(cmd) != config.pf_number || len16 < 2 || len16 * 16 > length || G7FwCmdAction(cmd) != 0) {
        Fault(FormatText("mailbox: malformed parameter write (words %#x %#x, %u bytes)", G7GetBe32(cmd),
                         G7GetBe32(cmd + G7NIC_FW_CMD_WORD1), length));
        return kErrInvalid;
    }
    std::vector<std::pair<ULONG, ULONG>> writes;
    for (ULONG at = G7NIC_FW_PARAMS_FIRST; at + 8 <= len16 * 16; at += 8) {
        const ULONG id = G7GetBe32(cmd + at);
        if (id == 0) break;
        const ULONG value = G7GetBe32(cmd + at + 4);
        const ULONG eq = id & G7NIC_FW_PARAM_QUEUE_MASK;
        auto it = egress.find(eq);
        if ((id & G7NIC_FW_PARAM_KIND_MASK) != G7NIC_FW_PARAM_EQ_CMPL_IQ || it == egress.end() ||
            it->second.kind != SimQueueKind::EthernetEgress || !rdma.cqs.count(value)) {
            Fault(FormatText("mailbox: parameter %#x = %#x names no transmit queue and CQ", id, value));
            return kErrInvalid;
        }
        writes.emplace_back(eq, value);
    }
    // All or nothing, as the firmware checks the command before it applies any of it.
    // The transmit engine completes the queue's requests to this CQ.
    for (const auto& [eq, cq] : writes) rdma.raw_completion_cqs[eq] = cq;
    return 0;
}

int SimAdapter::State::ClipCommand(uint8_t* cmd, ULONG length, void* reply)
{
    const ULONG flags = G7FwCmdFlags(cmd);
    const ULONG action = G7FwCmdAction(cmd);
    const bool allocate = action == G7NIC_FW_ACT_ALLOC && flags == (G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_WRITE);
    const bool free = action == G7NIC_FW_ACT_FREE && flags == (G7NIC_FW_CMD_REQUEST | kFwCmdRead);
    if (length != kClipCmdSize || G7FwCmdLen16(cmd) * 16 != kClipCmdSize || (!allocate && !free) ||
        (G7GetBe32(cmd + G7NIC_FW_CMD_WORD0) & 0xffff) != 0) {
        Fault(FormatText("mailbox: malformed CLIP command (words %#x %#x, %u bytes)", G7GetBe32(cmd),
                         G7GetBe32(cmd + G7NIC_FW_CMD_WORD1), length));
        return kErrInvalid;
    }
    std::array<uint8_t, 16> address;
    std::memcpy(address.data(), cmd + kClipAddress, address.size());
    SimAdapter::ClipEntry* match = nullptr;
    SimAdapter::ClipEntry* unused = nullptr;
    for (SimAdapter::ClipEntry& e : clip_table) {
        if (e.references != 0 && e.address == address) match = &e;
        if (e.references == 0 && unused == nullptr) unused = &e;
    }
    if (allocate) {
        if (match == nullptr) {
            if (unused == nullptr) return kErrNoSpace;
            match = unused;
            match->address = address;
        }
        match->references++;
    } else {
        if (match == nullptr) return kErrNoEntry;
        if (--match->references == 0) match->address = {};
    }
    if (reply != nullptr && reply != cmd) std::memcpy(reply, cmd, kClipCmdSize);
    return 0;
}

int SimAdapter::State::PortCommand(uint8_t* cmd, ULONG length, void* reply)
{
    const ULONG port = G7GetBe16(cmd + 2);
    if (length != kPortCmdSize || G7FwCmdFlags(cmd) != (G7NIC_FW_CMD_REQUEST | G7NIC_FW_CMD_EXEC) ||
        G7GetBe16(cmd + 6) != kPortCmdSize / 16) {
        Fault(FormatText("mailbox: malformed port command (words %#x %#x, %u bytes)", G7GetBe32(cmd),
                         G7GetBe32(cmd + G7NIC_FW_CMD_WORD1), length));
        return kErrInvalid;
    }
    if (port >= kSimPorts) return kErrInvalid;
    port_actions.push_back(SimAdapter::PortAction{port, G7GetBe16(cmd + 4)});
    if (reply != nullptr && reply != cmd) std::memcpy(reply, cmd, kPortCmdSize);
    return 0;
}

std::vector<SimAdapter::PortAction> SimAdapter::PortActions() const
{
    AdapterLock lk(state_->mu);
    return state_->port_actions;
}

std::vector<SimAdapter::ClipEntry> SimAdapter::ClipEntries() const
{
    AdapterLock lk(state_->mu);
    std::vector<ClipEntry> entries;
    for (const ClipEntry& e : state_->clip_table)
        if (e.references != 0) entries.push_back(e);
    return entries;
}

int SimAdapter::QueryFirmwareParams(ULONG count, const ULONG* ids, ULONG* values)
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    int injected = 0;
    if (s.firmware_silent.load(std::memory_order_relaxed)) return kErrTimedOut;
    if (TakeInjected(s.params_injection, &injected)) return injected;
    if (count == 0 || !ids || !values) return kErrInvalid;
    for (ULONG i = 0; i < count; i++) {
        if (ids[i] == G7NIC_FW_PARAM_MAX_OFLD_CONNS)
            values[i] = s.config.max_offload_connections;
        else if (ids[i] == kFwParamDevice0)
            values[i] = s.config.device_params[0];
        else if (ids[i] == kFwParamDevice1)
            values[i] = s.config.device_params[1];
        else if (ids[i] >= kFwParamFlBufferSize0 && ids[i] < kFwParamFlBufferSize0 + 4 * kFlBufferSizes &&
                 (ids[i] & 3) == 0)
            values[i] = s.config.free_list_buffer_sizes[(ids[i] - kFwParamFlBufferSize0) / 4];
        else
            return kErrInvalid;  // a parameter this firmware does not report
    }
    return 0;
}

int SimAdapter::SetFirmwareParams(ULONG count, const ULONG* ids, const ULONG* values)
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    int injected = 0;
    if (s.firmware_silent.load(std::memory_order_relaxed)) return kErrTimedOut;
    if (TakeInjected(s.params_injection, &injected)) return injected;
    if (count == 0 || !ids || !values) return kErrInvalid;
    // All or nothing, as the firmware checks a request before it applies any of it.
    for (ULONG i = 0; i < count; i++) {
        const ULONG kind = ids[i] & G7NIC_FW_PARAM_KIND_MASK;
        const ULONG queue = ids[i] & G7NIC_FW_PARAM_QUEUE_MASK;
        if (kind == kFwParamEgressDcbPriority) {
            auto eq = s.egress.find(queue);
            if (eq == s.egress.end() || eq->second.kind != SimQueueKind::EthernetEgress) return kErrInvalid;
            if (values[i] > 7 && values[i] != kDcbPriorityNone) return kErrInvalid;
            continue;
        }
        if (kind != G7NIC_FW_PARAM_IQ_PKT_CNT_IDX && kind != G7NIC_FW_PARAM_IQ_CONGESTION) return kErrInvalid;
        if (!s.ingress.count(queue)) return kErrInvalid;
        if (kind == G7NIC_FW_PARAM_IQ_PKT_CNT_IDX && values[i] > 3) return kErrInvalid;
    }
    for (ULONG i = 0; i < count; i++) {
        const ULONG kind = ids[i] & G7NIC_FW_PARAM_KIND_MASK;
        const ULONG queue = ids[i] & G7NIC_FW_PARAM_QUEUE_MASK;
        if (kind == kFwParamEgressDcbPriority) {
            if (values[i] == kDcbPriorityNone)
                s.egress_dcb_priority.erase(queue);
            else
                s.egress_dcb_priority[queue] = values[i];
            continue;
        }
        IngressContext& iq = s.ingress[queue];
        if (kind == G7NIC_FW_PARAM_IQ_PKT_CNT_IDX)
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
    if (s.firmware_silent.load(std::memory_order_relaxed)) return kErrTimedOut;
    // Two regions: the egress-context images and the TCBs.
    struct Region {
        ULONG base;
        ULONG unit;
        ULONG count;
    };
    // The egress contexts fill the space up to the TCBs: the RDMA engine's queue ids lie
    // far above the Ethernet queues'.
    static constexpr Region kRegions[] = {{kEgressContextBase, kEgressContextSize,
                                           (kTcbBase - kEgressContextBase) / kEgressContextSize},
                                          {kTcbBase, G7NIC_TCB_SIZE, kTcbCount}};
    const Region* region = nullptr;
    for (const Region& r : kRegions) {
        const ULONG end = r.base + r.unit * r.count;
        if (address >= r.base && length <= end - r.base && address <= end - length) region = &r;
    }
    // The RDMA engine's memory (TPT, RQT, PBL) answers where the two regions do not.
    if (buffer && !region && s.rdma.memory.Read(address, static_cast<uint8_t*>(buffer), length)) return 0;
    if (!buffer || !region) return kErrInvalid;
    auto* out = static_cast<uint8_t*>(buffer);
    for (ULONG i = 0; i < length;) {
        const ULONG offset = address + i - region->base;
        const ULONG id = offset / region->unit;
        uint8_t image[G7NIC_TCB_SIZE] = {};
        if (region->base == kTcbBase) {
            s.TcbImage(id, image);
        } else {
            ULONG producer = 0;
            if (s.EgressContextInfo(id, &producer))
                G7PutBe64(image + G7NIC_EGRESS_CONTEXT_PIDX_WORD, ULONG64{producer & 0xffff}
                                                                      << G7NIC_EGRESS_CONTEXT_PIDX_SHIFT);
        }
        const ULONG within = offset % region->unit;
        const ULONG chunk = std::min(region->unit - within, length - i);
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
    const bool function_rdma_queue =
        s.config.vf_function && s.rdma_forwarder && s.RdmaQueueIdValid(queue_context_id);
    if (ingress && !s.ingress.count(queue_context_id) && function_rdma_queue) {
        // A CQ of the network function's RDMA engine: the page of its group of 1 << CQ
        // density ids, its index in the page going in the update word.
        const ULONG64 page = ULONG64{queue_context_id >> s.config.user_cq_density_log2} * kDoorbellPage;
        if (page < kRdmaDoorbellStart || page + kDoorbellPage > s.config.doorbell_window_size) return kErrInvalid;
        *offset = page;
        *id_in_page = queue_context_id & ((1u << s.config.user_cq_density_log2) - 1);
        return 0;
    }
    if (ingress) {
        if (!s.ingress.count(queue_context_id)) return kErrInvalid;
        segment = kMaxContexts + queue_context_id;
    } else if (s.egress.count(queue_context_id) || s.free_lists.count(queue_context_id)) {
        segment = queue_context_id;
    } else if (function_rdma_queue) {
        // A work queue of the network function's RDMA engine: the page of its group of
        // 1 << density ids past the function's own segments, its index in the page
        // going in the doorbell word.
        const ULONG64 page = ULONG64{queue_context_id >> s.config.user_db_density_log2} * kDoorbellPage;
        if (page < kRdmaDoorbellStart || page + kDoorbellPage > s.config.doorbell_window_size) return kErrInvalid;
        *offset = page;
        *id_in_page = queue_context_id & ((1u << s.config.user_db_density_log2) - 1);
        return 0;
    } else {
        return kErrInvalid;
    }
    *offset = ULONG64{segment} * kDoorbellSegmentSize;
    *id_in_page = 0;  // one queue per segment
    return 0;
}

}  // namespace g7
