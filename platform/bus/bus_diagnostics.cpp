// The bus's answers to the diagnostic commands of the control device, the port's
// pause settings, its link configuration and its port-mirror slots.
//
// Diagnostic answers are patterned: word i of an answer holds the command code in its
// top byte and i (plus the command's first index, where it has one) below it, so a
// caller can see which command filled which bytes of its buffer and where each answer
// begins. An answer never runs past the size its command fixes.
#include <cstring>

#include "bus_state.h"
#include "g7/verifier.h"

namespace g7 {

namespace {

template <typename T>
T Get(const void* block, ULONG offset)
{
    T v;
    memcpy(&v, static_cast<const UCHAR*>(block) + offset, sizeof(v));
    return v;
}

PVOID GetPtr(const void* block, ULONG offset) { return Get<PVOID>(block, offset); }

template <typename T>
void PutAt(void* out, ULONG offset, T value)
{
    memcpy(static_cast<UCHAR*>(out) + offset, &value, sizeof(value));
}

// Fills `bytes` of `out` with the pattern of `code`, counting words from `first`.
int Pattern(void* out, size_t bytes, ULONG code, ULONG first = 0)
{
    if (out == nullptr) return kBusEINVAL;
    auto* p = static_cast<UCHAR*>(out);
    for (size_t offset = 0; offset < bytes; offset += 4) {
        const ULONG word = code << 24 | ((first + static_cast<ULONG>(offset / 4)) & 0xFFFFFF);
        memcpy(p + offset, &word, bytes - offset < 4 ? bytes - offset : 4);
    }
    return 0;
}

// Patterns each output at +0x30, +0x38, ... with its size; every one must be given.
int PatternAll(void* block, ULONG code, std::initializer_list<size_t> sizes)
{
    for (ULONG i = 0; i < sizes.size(); i++)
        if (GetPtr(block, 0x30 + 8 * i) == nullptr) return kBusEINVAL;
    ULONG offset = 0x30;
    ULONG first = 0;
    for (size_t bytes : sizes) {
        Pattern(GetPtr(block, offset), bytes, code, first);
        first += static_cast<ULONG>((bytes + 3) / 4);
        offset += 8;
    }
    return 0;
}

// Register 0x1180 reads all ones on adapters with the small trace buffer.
constexpr ULONG kRegTraceBufferProbe = 0x1180;
constexpr size_t kSmallTraceBuffer = 8192;
constexpr size_t kLargeTraceBuffer = 16384;

size_t TraceBufferSize(BusChild::State& s)
{
    ULONG probe = READ_REGISTER_ULONG(
        reinterpret_cast<volatile ULONG*>(s.adapter->register_window() + kRegTraceBufferProbe));
    return probe == 0xFFFFFFFF ? kSmallTraceBuffer : kLargeTraceBuffer;
}

// A queue's event log (commands 34 and 35): a few entries more for each queue index,
// never more than the caller's room. The number of words written.
int QueueLog(ULONG code, void* block)
{
    const ULONG index = Get<ULONG>(block, 0x08);
    const ULONG room = Get<ULONG>(block, 0x0c);
    void* out = GetPtr(block, 0x30);
    if (out == nullptr) return kBusEINVAL;
    if (index >= 64) return kBusEINVAL;
    ULONG words = 16 * (index % 8 + 1);
    if (words > room) words = room;
    Pattern(out, size_t{words} * 4, code, index << 16);
    return static_cast<int>(words);
}

int AdapterInfo(BusChild::State& s, void* block)
{
    auto* out = static_cast<UCHAR*>(GetPtr(block, 0x30));
    if (out == nullptr) return kBusEINVAL;
    Pattern(out, VBD_ADAPTER_INFO_SIZE, G7_DIAG_38);
    std::lock_guard<std::mutex> lk(s.mu);
    const BusChildConfig& c = s.config;
    PutAt<ULONG>(out, VBD_ADAPTER_INFO_FW_VERSION, c.firmware_version);
    PutAt<ULONG>(out, VBD_ADAPTER_INFO_BOOT_VERSION, c.boot_version);
    return 0;
}

// --- Pause (commands 53 and 118), as command 63 reports it.

UCHAR PauseBitsOf(const BusChild::State& s)
{
    return static_cast<UCHAR>((s.pause_rx != 0 ? VBD_PAUSE_BIT_RX : 0) | (s.pause_tx != 0 ? VBD_PAUSE_BIT_TX : 0));
}

int SetPause(BusChild::State& s, void* block)
{
    std::lock_guard<std::mutex> lk(s.mu);
    s.pause_tx = static_cast<USHORT>(Get<ULONG>(block, VBD_PAUSE_TX));
    s.pause_rx = static_cast<USHORT>(Get<ULONG>(block, VBD_PAUSE_RX));
    s.pause_autoneg = static_cast<USHORT>(Get<ULONG>(block, VBD_PAUSE_AUTONEG));
    s.config.pause_bits = PauseBitsOf(s);
    return 0;
}

int GetPause(BusChild::State& s, void* block)
{
    auto* tx = static_cast<USHORT*>(GetPtr(block, VBD_GET_PAUSE_TX_OUT));
    auto* rx = static_cast<USHORT*>(GetPtr(block, VBD_GET_PAUSE_RX_OUT));
    auto* autoneg = static_cast<USHORT*>(GetPtr(block, VBD_GET_PAUSE_AUTONEG_OUT));
    if (tx == nullptr || rx == nullptr || autoneg == nullptr) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    *tx = s.pause_tx;
    *rx = s.pause_rx;
    *autoneg = s.pause_autoneg;
    return 0;
}

// --- Link configuration (commands 106 and 107).

int GetLinkConfig(BusChild::State& s, void* block)
{
    auto* out = static_cast<UCHAR*>(GetPtr(block, 0x30));
    if (out == nullptr) return kBusEINVAL;
    memset(out, 0, VBD_LINK_CFG_SIZE);
    std::lock_guard<std::mutex> lk(s.mu);
    const BusChildConfig& c = s.config;
    PutAt<ULONG>(out, VBD_LINK_CFG_SUPPORTED, c.link_supported);
    PutAt<ULONG>(out, VBD_LINK_CFG_SUPPORTED2, c.link_supported2);
    PutAt<ULONG>(out, VBD_LINK_CFG_ADVERTISED, s.link_advertised);
    PutAt<ULONG>(out, VBD_LINK_CFG_WORD20, c.link_word20);
    out[VBD_LINK_CFG_MODE_A] = c.link_modes[0];
    out[VBD_LINK_CFG_MODE_B] = c.link_modes[1];
    out[VBD_LINK_CFG_AUTONEG] = s.link_autoneg ? 1 : 0;
    out[VBD_LINK_CFG_LINK_UP] = c.link_up ? 1 : 0;
    return 0;
}

// Command 107 takes the control device's request as the tool sent it: the advertised
// link modes (a u64 at +16) and auto-negotiation (+30).
int SetLinkConfig(BusChild::State& s, void* block)
{
    const auto* in = static_cast<const UCHAR*>(GetPtr(block, 0x30));
    if (in == nullptr) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    memcpy(s.link_config_set.data(), in, VBD_LINK_CFG_SIZE);
    s.link_autoneg = in[30] != 0;
    return 0;
}

// --- Port-mirror slots (commands 71 and 72).

int ReadMirrorSlot(BusChild::State& s, void* block)
{
    const ULONG slot = Get<ULONG>(block, VBD_MIRROR_SLOT);
    auto* config = static_cast<UCHAR*>(GetPtr(block, VBD_MIRROR_CONFIG));
    auto* enabled = static_cast<ULONG*>(GetPtr(block, VBD_MIRROR_ENABLED_OUT));
    if (slot >= VBD_MIRROR_SLOTS || config == nullptr || enabled == nullptr) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    memcpy(config, s.mirrors[slot].config.data(), VBD_MIRROR_CONFIG_SIZE);
    *enabled = s.mirrors[slot].enabled ? 1 : 0;
    return 0;
}

int WriteMirrorSlot(BusChild::State& s, void* block)
{
    const ULONG slot = Get<ULONG>(block, VBD_MIRROR_SLOT);
    const ULONG enable = Get<ULONG>(block, VBD_MIRROR_ENABLE);
    const auto* config = static_cast<const UCHAR*>(GetPtr(block, VBD_MIRROR_CONFIG));
    if (slot >= VBD_MIRROR_SLOTS || enable > 1 || config == nullptr) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    memcpy(s.mirrors[slot].config.data(), config, VBD_MIRROR_CONFIG_SIZE);
    s.mirrors[slot].enabled = enable != 0;
    return 0;
}

// Selectors of command 99 the firmware knows.
constexpr ULONG kDiag99Selectors = 16;

}  // namespace

bool BusDiagnosticAnswer(BusChild::State& s, ULONG code, void* block, int* result)
{
    int r;
    switch (code) {
    case G7_READ_INDIRECT_REGS:
        r = Pattern(GetPtr(block, 0x18), size_t{Get<ULONG>(block, 0x10)} * 4, code, Get<ULONG>(block, 0x14));
        break;
    case G7_DIAG_30:
        r = Pattern(GetPtr(block, 0x30), size_t{Get<ULONG>(block, 0x0c)} * 4, code, Get<ULONG>(block, 0x08) / 4);
        break;
    case G7_DIAG_31:
        r = Pattern(GetPtr(block, 0x30), TraceBufferSize(s), code);
        break;
    case G7_DIAG_32:
        r = PatternAll(block, code, {1280, 1280});
        break;
    case G7_DIAG_33:
        r = PatternAll(block, code, {28, 28, 12});
        break;
    case G7_DIAG_34:
    case G7_DIAG_35:
        r = QueueLog(code, block);
        break;
    case G7_DIAG_36:
        r = PatternAll(block, code, {16384});
        break;
    case G7_DIAG_38:
        r = AdapterInfo(s, block);
        break;
    case G7_DIAG_39:
    case G7_DIAG_40:
        // The function hands data in: nothing comes back.
        r = Get<ULONG>(block, 0x08) != 0 && GetPtr(block, 0x30) == nullptr ? kBusEINVAL : 0;
        break;
    case G7_DIAG_42:
        r = Pattern(GetPtr(block, 0x30), VBD_DIAG42_ANSWER_SIZE, code);
        break;
    case G7_READ_HW_CONTEXT:
        if (!BusReadQueueContext(s, block, &r))
            r = Pattern(GetPtr(block, 0x30), 24, code, Get<ULONG>(block, 0x08) << 8 | Get<ULONG>(block, 0x0c));
        break;
    case G7_DIAG_50:
        r = PatternAll(block, code, {1536, 1536});
        break;
    case G7_SET_PAUSE:
        r = SetPause(s, block);
        break;
    case G7_GET_PAUSE:
        r = GetPause(s, block);
        break;
    case G7_DIAG_54:
        r = Pattern(GetPtr(block, 0x30), VBD_DIAG54_ANSWER_SIZE, code);
        break;
    case G7_DIAG_55:
        r = Pattern(GetPtr(block, 0x30), VBD_DIAG55_ANSWER_SIZE, code);
        break;
    case G7_DIAG_56:
    case G7_DIAG_57:
        PutAt<ULONG>(block, 0x08, code << 24);
        r = 0;
        break;
    case G7_DIAG_58:
        r = Get<ULONG>(block, 0x08) >= 8 ? kBusEINVAL : Pattern(GetPtr(block, 0x30), 12, code, 3 * Get<ULONG>(block, 0x08));
        break;
    case G7_DIAG_59:
        if (Get<ULONG>(block, 0x08) >= 128 || GetPtr(block, 0x30) == nullptr || GetPtr(block, 0x38) == nullptr) {
            r = kBusEINVAL;
            break;
        }
        Pattern(GetPtr(block, 0x30), 4, code, 2 * Get<ULONG>(block, 0x08));
        r = Pattern(GetPtr(block, 0x38), 4, code, 2 * Get<ULONG>(block, 0x08) + 1);
        break;
    case G7_READ_MEM_WINDOW:
        r = BusReadMemWindow(s, block);
        break;
    case G7_READ_MEMTYPE: {
        // Window or memory type, address, length: the adapter's memory either way.
        void* buffer = GetPtr(block, 0x30);
        r = buffer == nullptr ? kBusEINVAL : s.adapter->ReadMemory(Get<ULONG>(block, 0x0c), Get<ULONG>(block, 0x10), buffer);
        break;
    }
    case G7_DIAG_71:
        r = ReadMirrorSlot(s, block);
        break;
    case G7_DIAG_72:
        r = WriteMirrorSlot(s, block);
        break;
    case G7_DIAG_73:
        r = Pattern(GetPtr(block, 0x30), VBD_DIAG73_ANSWER_SIZE, code);
        break;
    case G7_DIAG_74:
        r = PatternAll(block, code, {VBD_DIAG74_AREA_SIZE, VBD_DIAG74_AREA_SIZE});
        break;
    case G7_DIAG_75:
        r = Pattern(GetPtr(block, 0x30), VBD_DIAG75_ANSWER_SIZE, code);
        break;
    case G7_DIAG_76:
        r = Pattern(GetPtr(block, 0x30), VBD_DIAG76_ANSWER_SIZE, code);
        break;
    case G7_DIAG_77:
        r = Pattern(GetPtr(block, 0x30), VBD_DIAG77_ANSWER_SIZE, code);
        break;
    case G7_MDIO_ACCESS:
        r = Pattern(GetPtr(block, 0x30), 4, code, Get<ULONG>(block, 0x08) << 8 | (Get<ULONG>(block, 0x0c) & 0xFF));
        break;
    case G7_DIAG_81:
    case G7_DIAG_84: {
        // Writes: the data is only read, and only when there is some.
        ULONG count = Get<ULONG>(block, code == G7_DIAG_81 ? 0x0c : 0x08);
        r = count != 0 && GetPtr(block, 0x30) == nullptr ? kBusEINVAL : 0;
        break;
    }
    case G7_DIAG_82: {
        // The option ROM information: a ROM the test gave, what it does not hold
        // reading 0; without one, the pattern.
        auto* out = static_cast<UCHAR*>(GetPtr(block, VBD_OPTROM_OUTPUT));
        const ULONG length = Get<ULONG>(block, VBD_OPTROM_LENGTH);
        std::lock_guard<std::mutex> lk(s.mu);
        const std::vector<uint8_t>& rom = s.config.option_rom;
        if (rom.empty()) {
            r = Pattern(out, length, code);
        } else if (out == nullptr) {
            r = kBusEINVAL;
        } else {
            memset(out, 0, length);
            memcpy(out, rom.data(), rom.size() < length ? rom.size() : length);
            r = 0;
        }
        break;
    }
    case G7_DIAG_99:
        r = Get<ULONG>(block, 0x08) >= kDiag99Selectors
                ? kBusEINVAL
                : Pattern(GetPtr(block, 0x30), VBD_DIAG99_ANSWER_SIZE, code, Get<ULONG>(block, 0x08) << 16);
        break;
    case G7_GET_LINK_CFG:
        r = GetLinkConfig(s, block);
        break;
    case G7_SET_LINK_CFG:
        r = SetLinkConfig(s, block);
        break;
    default:
        return false;
    }
    *result = r;
    return true;
}

void BusDiagnosticReset(BusChild::State& s)
{
    s.pause_tx = (s.config.pause_bits & VBD_PAUSE_BIT_TX) != 0 ? 1 : 0;
    s.pause_rx = (s.config.pause_bits & VBD_PAUSE_BIT_RX) != 0 ? 1 : 0;
    s.pause_autoneg = 0;
    s.link_advertised = s.config.link_supported;
    s.link_autoneg = s.config.link_autoneg;
    s.link_config_set.fill(0);
    for (auto& m : s.mirrors) {
        m.config.fill(0);
        m.enabled = false;
    }
}

}  // namespace g7
