// The PTP clock of each port: 343.75 MHz of machine time plus an offset, read through
// the two time registers of the register window and the firmware's get-time command;
// the firmware's PTP command (opcode 0x3E) also switches receive timestamping and steers
// PTP event messages to a receive queue. The receive engine stamps those messages and
// the transmit engine notes the clock of each frame that asked for a stamp.
#include "adapter/sim_adapter_state.h"
#include "g7/frames.h"
#include "g7/machine.h"

namespace g7 {

namespace {

// 343.75 MHz counted from machine time in 100 ns units: 34.375 clock ticks each.
constexpr uint64_t kClockPerTickNumerator = G7NIC_PTP_CLOCK_HZ / 10000;  // 34375
// Both factors come from dividing clock Hz and the 10,000,000 machine ticks per second by 10000,
// so 8 machine ticks give 8 * 34375 / 1000 = 275 clock ticks exactly.
constexpr uint64_t kClockPerTickDenominator = 1000;
static_assert(G7NIC_PTP_CLOCK_HZ % 10000 == 0);

constexpr USHORT kEtherTypeVlan = 0x8100;
constexpr USHORT kEtherTypeIpv4 = 0x0800;
constexpr USHORT kEtherTypeIpv6 = 0x86DD;
constexpr USHORT kPtpEventPort = 319;
constexpr size_t kPtpHeader = 34;
constexpr uint8_t kPtpVersion2 = 2;
constexpr uint8_t kPtpFirstGeneralMessage = 8;  // types below are event messages
constexpr size_t kKeptStampBytes = 128;

}  // namespace

// Multiplies before dividing, so the fraction is lost only once: 3 machine ticks give 103125 /
// 1000 = 103. A negative offset works through unsigned wraparound. The port is not checked here;
// callers must pass one below kSimPorts.
uint64_t SimAdapter::State::PtpClockOf(ULONG port) const
{
    const uint64_t now = static_cast<uint64_t>(machine->Now());
    return now * kClockPerTickNumerator / kClockPerTickDenominator + static_cast<uint64_t>(ptp[port].offset);
}

// Returns false and leaves *value alone when the offset is not a time register. Each read samples
// the clock afresh, so the two halves of a pair may belong to different moments.
bool SimAdapter::State::ReadPtpRegister(ULONG offset, ULONG* value)
{
    if (offset < G7NIC_REG_PTP_TIME_LOW) return false;
    const ULONG port = (offset - G7NIC_REG_PTP_TIME_LOW) / G7NIC_REG_PTP_PORT_STRIDE;
    const ULONG within = (offset - G7NIC_REG_PTP_TIME_LOW) % G7NIC_REG_PTP_PORT_STRIDE;
    if (port >= kSimPorts || (within != 0 && within != G7NIC_REG_PTP_TIME_HIGH - G7NIC_REG_PTP_TIME_LOW)) return false;
    const uint64_t clock = PtpClockOf(port);
    *value = static_cast<ULONG>(within == 0 ? clock : clock >> 32);
    PtpPort& p = ptp[port];
    // The step applies after the value is taken, so the next read is the first to see it. With the
    // clock at 0xFFFFFFFF and a step of 1, the low half reads 0xFFFFFFFF and a high half read
    // right after gives 1.
    if (p.step_reads > 0) {
        p.step_reads--;
        p.offset += static_cast<int64_t>(p.step_ticks);
    }
    return true;
}

int SimAdapter::State::PtpCommand(uint8_t* cmd, ULONG length, void* reply)
{
    const uint8_t request = cmd[G7NIC_PTP_REQUEST];
    const ULONG port = cmd[G7NIC_PTP_PORT];
    const uint8_t sub = cmd[G7NIC_PTP_SUBCOMMAND];
    // Stays null while the command is good. The first failed check names the fault, and the switch
    // sets it too, so these rejections share the report at the end.
    const char* malformed = nullptr;
    if (length != G7NIC_PTP_CMD_SIZE || cmd[G7NIC_PTP_LEN16] != G7NIC_PTP_LEN16_VALUE)
        malformed = "length";
    else if (port >= kSimPorts || cmd[2] != 0 || cmd[4] != 0 || cmd[5] != 0 || cmd[6] != 0)
        malformed = "header";
    else if (sub == G7NIC_PTP_SUB_GET_TIME ? request != G7NIC_DCB_READ_REQUEST : request != G7NIC_DCB_WRITE_REQUEST)
        malformed = "request flags";
    if (malformed == nullptr) {
        PtpPort& p = ptp[port];
        switch (sub) {
        case G7NIC_PTP_SUB_GET_TIME: {
            auto* out = static_cast<uint8_t*>(reply != nullptr ? reply : cmd);
            // The reply echoes the command with the time filled in. Without a reply buffer the
            // answer overwrites the command, and the copy onto itself is skipped.
            if (out != cmd) std::memcpy(out, cmd, G7NIC_PTP_CMD_SIZE);
            G7PutBe64(out + G7NIC_PTP_TIME, PtpClockOf(port));
            return 0;
        }
        case G7NIC_PTP_SUB_RX_TIMESTAMPING: {
            const USHORT mode = G7GetBe16(cmd + G7NIC_PTP_RX_MODE);
            const USHORT onOff = G7GetBe16(cmd + G7NIC_PTP_RX_SWITCH);
            if (mode != G7NIC_PTP_RX_MODE_VALUE || (onOff != 0 && onOff != G7NIC_PTP_RX_OFF)) {
                malformed = "receive-timestamping body";
                break;
            }
            // Zero switches stamping on; the only other value accepted above is the off code.
            p.state.rx_timestamping = onOff == 0;
            return 0;
        }
        case G7NIC_PTP_SUB_STEER_RX: {
            const ULONG queue = G7GetBe16(cmd + G7NIC_PTP_STEER_QUEUE);
            // A queue may be named by absolute id, which has the base taken off for the lookup;
            // the state keeps the number as the command gave it.
            if (!ingress.count(queue >= kIngressAbsoluteBase ? queue - kIngressAbsoluteBase : queue)) {
                Fault(FormatText("mailbox: PTP steering to ingress queue %u, which does not exist", queue));
                return kErrInvalid;
            }
            p.state.steering_queue = queue;
            p.state.steering_port_index = cmd[G7NIC_PTP_STEER_PORT_INDEX];
            return 0;
        }
        default: malformed = "sub-command"; break;
        }
    }
    Fault(FormatText("mailbox: PTP command with a bad %s (bytes %#x %#x %#x %#x, sub-command %#x, %u bytes)",
                     malformed, cmd[0], cmd[1], cmd[2], cmd[3], sub, length));
    return kErrInvalid;
}

bool SimAdapter::State::IsPtpEvent(const uint8_t* f, size_t length)
{
    if (length < 14) return false;
    size_t l3 = 14;
    USHORT type = G7GetBe16(f + 12);
    // One VLAN tag is skipped. A second tag, or a frame too short for the first, leaves a type
    // that matches neither IP version and ends in false.
    if (type == kEtherTypeVlan && length >= 18) {
        type = G7GetBe16(f + 16);
        l3 = 18;
    }
    size_t l4;
    if (type == kEtherTypeIpv4 && length >= l3 + 20 && f[l3] >> 4 == 4) {
        // The mask covers the more-fragments bit and the fragment offset but not don't-fragment,
        // so only unfragmented datagrams pass.
        if (f[l3 + 9] != kIpProtoUdp || (G7GetBe16(f + l3 + 6) & 0x3fff) != 0) return false;
        l4 = l3 + size_t{f[l3] & 0x0fu} * 4;
    } else if (type == kEtherTypeIpv6 && length >= l3 + 40 && f[l3] >> 4 == 6) {
        // UDP must follow the fixed header directly; a packet with extension headers is not
        // recognised.
        if (f[l3 + 6] != kIpProtoUdp) return false;
        l4 = l3 + 40;
    } else {
        return false;
    }
    // The length test comes first because it guards the reads after it. An untagged IPv4 frame
    // without options needs 14 + 20 + 8 + 34 = 76 bytes.
    if (length < l4 + 8 + kPtpHeader || G7GetBe16(f + l4 + 2) != kPtpEventPort) return false;
    const uint8_t* ptp = f + l4 + 8;
    return (ptp[0] & 0x0f) < kPtpFirstGeneralMessage && (ptp[1] & 0x0f) == kPtpVersion2;
}

void SimAdapter::State::NoteTransmitStamp(ULONG port, const uint8_t* frame, size_t length)
{
    std::deque<SimTransmitStamp>& stamps = ptp[port].stamps;
    // At the limit the oldest stamp makes room, so a port whose stamps are never taken keeps the
    // latest ones.
    if (stamps.size() == kMaxKeptFrames) stamps.pop_front();
    SimTransmitStamp stamp;
    stamp.clock = PtpClockOf(port);
    stamp.frame.assign(frame, frame + std::min(length, kKeptStampBytes));
    stamps.push_back(std::move(stamp));
}

uint64_t SimAdapter::PtpClock(ULONG port) const
{
    AdapterLock lk(state_->mu);
    return port < kSimPorts ? state_->PtpClockOf(port) : 0;
}

void SimAdapter::SetPtpClock(ULONG port, uint64_t value)
{
    State& s = *state_;
    AdapterLock lk(s.mu);
    if (port >= kSimPorts) return;
    // With the offset at zero, PtpClockOf gives bare machine time, so the difference is the whole
    // new offset: bare time 1000 and value 400 store -600. The old offset would otherwise be
    // counted in.
    s.ptp[port].offset = 0;
    s.ptp[port].offset = static_cast<int64_t>(value - s.PtpClockOf(port));
}

// Replaces any steps still pending, and zero reads cancels them. Only time register reads, of
// either half, use them up; the get-time command does not.
void SimAdapter::StepPtpClockOnRead(ULONG port, uint64_t ticks, ULONG reads)
{
    AdapterLock lk(state_->mu);
    if (port >= kSimPorts) return;
    state_->ptp[port].step_ticks = ticks;
    state_->ptp[port].step_reads = reads;
}

SimPtpPortState SimAdapter::PtpState(ULONG port) const
{
    AdapterLock lk(state_->mu);
    return port < kSimPorts ? state_->ptp[port].state : SimPtpPortState{};
}

// Hands the stamps over oldest first and empties the port's list, so each is returned once.
std::vector<SimTransmitStamp> SimAdapter::TakeTransmitStamps(ULONG port)
{
    AdapterLock lk(state_->mu);
    std::vector<SimTransmitStamp> out;
    if (port >= kSimPorts) return out;
    auto& stamps = state_->ptp[port].stamps;
    out.reserve(stamps.size());
    for (auto& s : stamps) out.push_back(std::move(s));
    stamps.clear();
    return out;
}

}  // namespace g7
