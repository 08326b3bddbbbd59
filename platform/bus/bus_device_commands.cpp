// The bus's answers to the commands that reach a function's virtual interfaces, MAC
// filters, link, queues and interrupts, and the ones it forwards to the device.
#include <array>
#include <cstring>
#include <initializer_list>

#include "bus_state.h"
#include "g7/hw.h"
#include "g7/verifier.h"
#include "g7_formats.h"

namespace g7 {

namespace {

// The index command 13 hands back for an address that got no exact-match entry.
constexpr ULONG kNoMacEntry = 0xFFFFFFFF;

// The offset is not checked against the size of the block, so each caller must name one the
// command's layout really has. memcpy lets the value lie at any alignment and avoids reading the
// bytes through a pointer of the wrong type.
template <typename T>
T Get(const void* block, ULONG offset)
{
    T v;
    memcpy(&v, static_cast<const UCHAR*>(block) + offset, sizeof(v));
    return v;
}

PVOID GetPtr(const void* block, ULONG offset) { return Get<PVOID>(block, offset); }

// T decides how many bytes are written, so callers name it where the width matters: PutAt<USHORT>
// stores two bytes even when the value passed is wider, and leaves the neighbouring fields alone.
template <typename T>
void PutAt(void* out, ULONG offset, T value)
{
    memcpy(static_cast<UCHAR*>(out) + offset, &value, sizeof(value));
}

// --- Virtual interfaces.

int AllocVi(BusChild::State& s, void* block)
{
    USHORT wanted = Get<USHORT>(block, 0x0e);
    auto* mac = static_cast<UCHAR*>(GetPtr(block, 0x10));
    // The count only has to be nonzero: one VI is made per call, whatever the number.
    if (wanted == 0) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    const BusChildConfig& c = s.config;
    if (s.vis.size() >= c.max_vis) return kBusENOSPC;
    // Id 0 means failure to the function, so it is never handed out.
    const USHORT first = c.first_vi_id != 0 ? c.first_vi_id : 1;
    // Searches upward from the first id for the lowest free one. With a first id of 8 and VIs 8
    // and 10 taken, index ends at 1 and the new VI is 9. The index also feeds the MAC address
    // below, so a freed id comes back with the same address.
    USHORT index = 0;
    while (s.vis.count(static_cast<USHORT>(first + index)) != 0) index++;
    auto vi = static_cast<USHORT>(first + index);
    s.vis[vi] = {};
    // The VI receives on the function's port, its RSS slots as many as the bus grants.
    s.adapter->CreateVi(vi, c.port_ids[VBD_PORT_ID_PORT_INDEX], c.rss_table_size);
    if (mac != nullptr) {
        // The output is a 64-bit word: the MAC in its first six bytes, then zeros.
        UCHAR word[8] = {};
        memcpy(word, c.mac_address, sizeof(c.mac_address));
        // Each VI gets its own address: the index is added to byte 4 and the function number to
        // byte 5. A configured address ending 10:20 (hex) becomes 11:22 for index 1 on function 2.
        // Each sum wraps within its byte and carries nothing into the next.
        word[4] = static_cast<UCHAR>(word[4] + index);
        word[5] = static_cast<UCHAR>(word[5] + c.pf_number);
        memcpy(mac, word, sizeof(word));
    }
    // The answers go back into the command block itself, so the inputs had to be read before this
    // point.
    PutAt<UCHAR>(block, 0x0c, 0);  // not a virtual function
    PutAt<UCHAR>(block, 0x0d, 0);
    PutAt<USHORT>(block, 0x18, c.rss_table_size);
    return vi;
}

// Takes the bus lock itself. The mutex is not recursive, so a handler must call this before it
// locks s.mu, never while holding it.
bool HasVi(BusChild::State& s, ULONG vi)
{
    std::lock_guard<std::mutex> lk(s.mu);
    // The range test comes before the narrowing cast; without it 0x10005 would pass as VI 5.
    return vi <= 0xffff && s.vis.count(static_cast<USHORT>(vi)) != 0;
}

int FreeVi(BusChild::State& s, void* block)
{
    ULONG vi = Get<ULONG>(block, 0x08);
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = vi <= 0xffff ? s.vis.find(static_cast<USHORT>(vi)) : s.vis.end();
    if (it == s.vis.end()) return kBusEINVAL;
    s.vis.erase(it);
    // The adapter must drop the VI before its MAC entries are listed: the loop below recognises an
    // entry that nobody uses any more by its empty VI list.
    s.adapter->FreeVi(static_cast<USHORT>(vi));
    // The exact-match entries only this VI used go with it; others keep theirs.
    for (const SimMacEntry& entry : s.adapter->MacEntries()) {
        // The erase is part of the test. It returns 0 for an entry this function does not hold,
        // and such an entry is left as it is; for one it does hold, the index becomes free here
        // and the adapter's entry is cleared next.
        if (!entry.vis.empty() || s.mac_entries.erase(entry.index) == 0) continue;
        s.adapter->ClearMacEntry(entry.index);
    }
    return 0;
}

int EnableVi(BusChild::State& s, void* block)
{
    ULONG vi = Get<ULONG>(block, 0x08);
    const bool rx = Get<UCHAR>(block, 0x1b) != 0;
    // Receiving implies enabled: a block with only the byte at 0x1b set still marks the VI
    // enabled. The adapter call below is given the receive flag alone.
    bool on = Get<UCHAR>(block, 0x1a) != 0 || rx;
    const bool dcb = Get<UCHAR>(block, 0x1c) != 0;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        auto it = vi <= 0xffff ? s.vis.find(static_cast<USHORT>(vi)) : s.vis.end();
        if (it == s.vis.end()) return kBusEINVAL;
        it->second.enabled = on;
        s.adapter->EnableViReceive(static_cast<USHORT>(vi), rx);
    }
    // Outside the bus lock: the DCBX agent may send to the link partner at once.
    s.adapter->SetViDcb(static_cast<USHORT>(vi), dcb);
    return 0;
}

int SetRxMode(BusChild::State& s, void* block)
{
    const ULONG vi = Get<ULONG>(block, 0x08);
    // An unknown VI is refused before the id is narrowed to 16 bits. The five mode values are then
    // passed on as signed numbers, without a check here.
    if (!HasVi(s, vi)) return kBusEINVAL;
    s.adapter->SetRxMode(static_cast<USHORT>(vi), Get<LONG>(block, 0x0c), Get<LONG>(block, 0x10),
                         Get<LONG>(block, 0x14), Get<LONG>(block, 0x18), Get<LONG>(block, 0x1c));
    return 0;
}

// --- Exact-match MAC entries.

// A free entry, or -1 (the caller holds the lock).
LONG TakeMacEntry(BusChild::State& s)
{
    for (ULONG i = 0; i < s.config.mac_entries; i++) {
        // insert reports false for an index already held, so the loop stops at the lowest free one
        // and reserves it in the same step. With 0 and 1 held it returns 2. The caller still has
        // to program the adapter's entry.
        if (s.mac_entries.insert(i).second) return static_cast<LONG>(i);
    }
    return -1;
}

// Places a list of addresses for one VI. Each address joins an entry the function already has for
// it, or takes a free one, or, when the caller gave a hash output, falls back to a bit in that
// hash. The lists are checked and, without a hash, the room is counted before anything changes.
int AllocMacFilters(BusChild::State& s, void* block)
{
    const ULONG vi = Get<ULONG>(block, 0x08);
    if (!HasVi(s, vi)) return kBusEINVAL;
    ULONG count = Get<ULONG>(block, 0x10);
    auto* addresses = static_cast<const UCHAR* const*>(GetPtr(block, 0x30));
    auto* indexes = static_cast<ULONG*>(GetPtr(block, 0x38));
    auto* hash = static_cast<ULONG64*>(GetPtr(block, 0x40));
    if (count != 0 && (addresses == nullptr || indexes == nullptr)) return kBusEINVAL;
    // A bad list takes no entry at all.
    for (ULONG i = 0; i < count; i++)
        if (addresses[i] == nullptr) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    // An address another VI of the function filters already shares that entry.
    const std::vector<SimMacEntry> held = s.adapter->MacEntries();
    // An entry counts as shared only if the function itself holds its index; the same address in
    // another function's entry is passed over. The search uses the list as it stood before this
    // call, so an address given twice and not yet held takes two entries.
    auto shared = [&](const UCHAR* address) -> LONG {
        for (const SimMacEntry& h : held)
            if (memcmp(h.address.data(), address, 6) == 0 && s.mac_entries.count(h.index) != 0)
                return static_cast<LONG>(h.index);
        return -1;
    };
    // Without a hash to fall back on, a list that does not fit takes no entry at all.
    if (hash == nullptr) {
        size_t needed = 0;
        for (ULONG i = 0; i < count; i++)
            if (shared(addresses[i]) < 0) needed++;
        // Counts only the addresses that need a new entry. With 4 entries of which 2 are held, a
        // list of three with one shared address needs 2 and fits; with none shared it needs 3 and
        // is refused.
        if (needed > s.config.mac_entries - s.mac_entries.size()) return kBusENOSPC;
    }
    ULONG64 overflow = 0;
    int placed = 0;
    for (ULONG i = 0; i < count; i++) {
        LONG entry = shared(addresses[i]);
        if (entry < 0) entry = TakeMacEntry(s);
        // A failed TakeMacEntry gives -1, which becomes 0xFFFFFFFF in the output, the same value
        // as kNoMacEntry. FreeMacFilters relies on this to skip the address later.
        indexes[i] = static_cast<ULONG>(entry);
        if (entry >= 0) {
            // Called for a shared entry too, so that this VI is added to the users the entry
            // already has.
            s.adapter->SetMacEntry(static_cast<ULONG>(entry), static_cast<USHORT>(vi), addresses[i]);
            placed++;
        } else {
            // Addresses beyond the exact-match entries fall back to the hash filter,
            // with the bit the receive filter tests.
            overflow |= 1ull << MacAddressHashBit(addresses[i]);
        }
    }
    // The output names this list's hash only: 0 when every address got an entry.
    if (hash != nullptr) *hash = overflow;
    // The number of exact-match entries placed: 0 when every address went to the hash.
    return placed;
}

// Gives a VI's address a new value and returns the index of the entry that now holds it. The
// caller has to keep that index, since it may differ from the one passed in.
int ChangeMac(BusChild::State& s, void* block)
{
    const ULONG vi = Get<ULONG>(block, 0x08);
    if (!HasVi(s, vi)) return kBusEINVAL;
    auto current = Get<LONG>(block, 0x0c);
    auto* address = static_cast<const UCHAR*>(GetPtr(block, 0x30));
    if (address == nullptr) return kBusEINVAL;
    auto* output = static_cast<UCHAR*>(GetPtr(block, 0x38));
    std::lock_guard<std::mutex> lk(s.mu);
    // An index the function holds is programmed again in place. Anything else, such as -1 for a VI
    // that has no entry yet or an index already freed, takes the lowest free entry, and the
    // command fails only if there is none.
    LONG entry = current >= 0 && s.mac_entries.count(static_cast<ULONG>(current)) != 0 ? current : TakeMacEntry(s);
    if (entry < 0) return kBusENOSPC;
    s.adapter->SetMacEntry(static_cast<ULONG>(entry), static_cast<USHORT>(vi), address);
    if (output != nullptr) *output = 0;
    return entry;
}

// The VI lets go of an entry; the entry is free once no VI uses it.
void ReleaseMacEntry(BusChild::State& s, ULONG index, USHORT vi)
{
    std::vector<USHORT> others;
    std::array<UCHAR, 6> address{};
    // The address and the other users have to be read out before the entry is cleared, because the
    // adapter is the only place that records them.
    for (const SimMacEntry& entry : s.adapter->MacEntries()) {
        if (entry.index != index) continue;
        address = entry.address;
        for (USHORT v : entry.vis)
            if (v != vi) others.push_back(v);
    }
    // Clearing removes the entry for all its VIs at once, so the remaining ones are put back
    // afterwards. If VIs 8 and 9 share an entry and 8 lets go, it is cleared and then set again
    // for 9 with the same address, and its index stays reserved.
    s.adapter->ClearMacEntry(index);
    if (others.empty()) {
        s.mac_entries.erase(index);
        return;
    }
    for (USHORT v : others) s.adapter->SetMacEntry(index, v, address.data());
}

int FreeMacFilters(BusChild::State& s, void* block)
{
    const ULONG vi = Get<ULONG>(block, 0x08);
    if (!HasVi(s, vi)) return kBusEINVAL;
    ULONG count = Get<ULONG>(block, 0x0c);
    auto* indexes = static_cast<const ULONG*>(GetPtr(block, 0x38));
    if (count != 0 && indexes == nullptr) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    int result = 0;
    for (ULONG i = 0; i < count; i++) {
        // An address that went to the hash has no entry to free.
        if (indexes[i] == kNoMacEntry) continue;
        // A bad index does not stop the loop: the remaining entries are still freed and the error
        // is returned at the end. An index listed twice also counts as bad the second time, if the
        // first freed the entry.
        if (s.mac_entries.count(indexes[i]) == 0) {
            result = kBusEINVAL;
        } else {
            // An entry the VI does not use (another VI's) is left to its users.
            ReleaseMacEntry(s, indexes[i], static_cast<USHORT>(vi));
        }
    }
    return result;
}

// Unlike AllocMacFilters, this looks for no shared entry and has no hash to fall back on: each
// call reserves an entry of its own, even for an address already held, and fails when none is
// free.
int AllocRawMacFilter(BusChild::State& s, void* block)
{
    const ULONG vi = Get<ULONG>(block, 0x08);
    if (!HasVi(s, vi)) return kBusEINVAL;
    auto* address = static_cast<const UCHAR*>(GetPtr(block, 0x30));
    if (address == nullptr) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    LONG entry = TakeMacEntry(s);
    if (entry < 0) return kBusENOSPC;
    s.adapter->SetMacEntry(static_cast<ULONG>(entry), static_cast<USHORT>(vi), address);
    return entry;
}

int FreeRawMacFilter(BusChild::State& s, void* block)
{
    ULONG entry = Get<ULONG>(block, 0x0c);
    std::lock_guard<std::mutex> lk(s.mu);
    // The erase doubles as the ownership check: an index this function does not hold removes
    // nothing, and the adapter is not touched.
    if (s.mac_entries.erase(entry) == 0) return kBusEINVAL;
    s.adapter->ClearMacEntry(entry);
    return 0;
}

int SetAddressHash(BusChild::State& s, void* block)
{
    const ULONG vi = Get<ULONG>(block, 0x08);
    if (!HasVi(s, vi)) return kBusEINVAL;
    // The 64-bit hash is the caller's to build, for instance from the overflow word
    // AllocMacFilters returns. The byte at 0x0c counts as set for any nonzero value.
    s.adapter->SetAddressHash(static_cast<USHORT>(vi), Get<UCHAR>(block, 0x0c) != 0, Get<ULONG64>(block, 0x30));
    return 0;
}

// --- RSS.

int SetRssTable(BusChild::State& s, void* block)
{
    const ULONG vi = Get<ULONG>(block, 0x08);
    if (!HasVi(s, vi)) return kBusEINVAL;
    ULONG first = Get<ULONG>(block, 0x0c);
    ULONG slots = Get<ULONG>(block, 0x10);
    ULONG ids = Get<ULONG>(block, 0x14);
    auto* list = static_cast<const USHORT*>(GetPtr(block, 0x30));
    // Written as a subtraction because first + slots could wrap around in 32 bits. In a table of
    // 128, first 64 with 64 slots passes and with 65 is refused; the test on first comes first so
    // that the subtraction cannot go below zero.
    if (first >= s.config.rss_table_size || slots > s.config.rss_table_size - first) return kBusEINVAL;
    // The number of queue ids is separate from the number of slots and is handed on as it is, but
    // an empty list could fill no slot.
    if (ids == 0 || list == nullptr) return kBusEINVAL;
    s.adapter->SetRssTable(static_cast<USHORT>(vi), first, slots, list, ids);
    return 0;
}

int ConfigRss(BusChild::State& s, void* block)
{
    const ULONG vi = Get<ULONG>(block, 0x08);
    if (!HasVi(s, vi)) return kBusEINVAL;
    // The key slot is kept as given: a function without key slots names -1, and then
    // hashes with no key programmed.
    s.adapter->ConfigureRss(static_cast<USHORT>(vi), Get<ULONG>(block, 0x0c), Get<ULONG>(block, 0x10),
                            Get<ULONG>(block, 0x14));
    return 0;
}

int SetRssKey(BusChild::State& s, void* block)
{
    ULONG index = Get<ULONG>(block, 0x08);
    auto* words = static_cast<const ULONG*>(GetPtr(block, 0x30));
    if (words == nullptr) return kBusEINVAL;
    // A function configured without key slots has no range to check against, so its index goes
    // through as given.
    if (s.config.rss_key_slots != 0 && index >= s.config.rss_key_slots) return kBusEINVAL;
    // Ten words, the last holding key bytes 0-3 as a big-endian value.
    constexpr ULONG kWords = kSimRssKeyBytes / 4;
    uint8_t key[kSimRssKeyBytes];
    // The words arrive in the reverse of key order: words[9] fills bytes 0-3 and words[0] fills
    // bytes 36-39. Within a word the high byte comes first, so 0x11223344 is stored as 11 22 33
    // 44.
    for (ULONG j = 0; j < kWords; j++) G7PutBe32(key + 4 * j, words[kWords - 1 - j]);
    s.adapter->SetRssKey(index, key);
    return 0;
}

// --- Registers of the function's register window (commands 18 and 19). The bus
// reads and writes them for the function at any IRQL up to DISPATCH_LEVEL.

// The register's address in the window, or nullptr for an offset outside it.
volatile ULONG* RegisterAt(BusChild::State& s, const void* block)
{
    const ULONG offset = Get<ULONG>(block, VBD_REG_OFFSET);
    // Registers are four bytes wide, so an offset must be a multiple of four and start inside the
    // window. The pointer is volatile and is used through the register macros, which keep the
    // access whole and in order.
    if ((offset & 3) != 0 || offset >= s.adapter->register_window_size()) return nullptr;
    return reinterpret_cast<volatile ULONG*>(s.adapter->register_window() + offset);
}

int ReadRegister(BusChild::State& s, void* block)
{
    // No bus lock is taken for register access: waiting on a mutex is not allowed to a caller that
    // already holds a spin lock at DISPATCH_LEVEL.
    volatile ULONG* reg = RegisterAt(s, block);
    if (reg == nullptr) return kBusEINVAL;
    PutAt<ULONG>(block, VBD_REG_VALUE, READ_REGISTER_ULONG(reg));
    return 0;
}

int WriteRegister(BusChild::State& s, void* block)
{
    volatile ULONG* reg = RegisterAt(s, block);
    if (reg == nullptr) return kBusEINVAL;
    WRITE_REGISTER_ULONG(reg, Get<ULONG>(block, VBD_REG_VALUE));
    return 0;
}

// --- Link.

int GetPortStatus(BusChild::State& s, void* block)
{
    auto* link = static_cast<VbdLinkBlock*>(GetPtr(block, 0x30));
    if (link == nullptr) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    // A link that is down reports speed 0 whatever speed is configured, while the pause bits are
    // reported either way.
    link->SpeedMbps = s.config.link_up ? s.config.link_speed_mbps : 0;
    link->LinkUp = s.config.link_up ? 1 : 0;
    link->PauseBits = s.config.pause_bits;
    return 0;
}

int SetLinkParams(BusChild::State& s, void* block)
{
    auto* link = static_cast<const VbdLinkBlock*>(GetPtr(block, 0x30));
    if (link == nullptr) return kBusEINVAL;
    std::lock_guard<std::mutex> lk(s.mu);
    // The request is copied whole into the bus state and replaces the one before. GetPortStatus
    // answers from the configuration, so it does not show these values.
    s.link_block = *link;
    return 0;
}

// Each output is optional: the function passes null for what it does not want, and the command
// still succeeds.
int GetPortInfo(BusChild::State& s, void* block)
{
    const BusChildConfig& c = s.config;
    if (auto* mac = static_cast<UCHAR*>(GetPtr(block, 0x30))) {
        memcpy(mac, c.mac_address, sizeof(c.mac_address));
        // Gives the same address AllocVi hands out for index 0, so the port's address and that of
        // the function's first VI agree. Six bytes are written here, where AllocVi writes eight.
        mac[5] = static_cast<UCHAR>(mac[5] + c.pf_number);
    }
    if (auto* p = static_cast<USHORT*>(GetPtr(block, 0x38))) *p = c.second_vi_id;
    if (auto* p = static_cast<USHORT*>(GetPtr(block, 0x40))) *p = c.port_info_words[0];
    if (auto* p = static_cast<USHORT*>(GetPtr(block, 0x48))) *p = c.port_info_words[1];
    if (auto* p = static_cast<UCHAR*>(GetPtr(block, 0x50))) *p = c.port_info_bytes[0];
    if (auto* p = static_cast<UCHAR*>(GetPtr(block, 0x58))) *p = c.port_info_bytes[1];
    return 0;
}

// --- Records the function keeps.

int GetTidInfo(BusChild::State& s, void* block)
{
    auto** tids = static_cast<void**>(GetPtr(block, 0x30));
    auto* ranges = static_cast<ULONG*>(GetPtr(block, 0x38));
    // A virtual function asks for the ranges alone: it builds its own tid tables.
    if (ranges == nullptr || (tids == nullptr && s.config.sriov_pf == nullptr)) return kBusEINVAL;
    // The function receives a pointer to the bus's own tables, not a copy. They must outlive its
    // use of them, and BusResetTidTables refills the structure at this same address.
    if (tids != nullptr) *tids = &s.tids;
    memcpy(ranges, s.config.resource_ranges, sizeof(s.config.resource_ranges));
    return 0;
}

int AllocAtid(BusChild::State& s)
{
    std::lock_guard<std::mutex> lk(s.mu);
    for (ULONG atid = 0; atid < s.config.adapter.natids; atid++) {
        // Returns the lowest free atid, and 0 is a valid one: a caller must not take it for a
        // plain success code without a value.
        if (s.atids.insert(atid).second) return static_cast<int>(atid);
    }
    return kBusENOSPC;
}

int FreeAtid(BusChild::State& s, void* block)
{
    std::lock_guard<std::mutex> lk(s.mu);
    return s.atids.erase(Get<ULONG>(block, VBD_ATID)) != 0 ? 0 : kBusEINVAL;
}

int GetChildParams(BusChild::State& s, void* block)
{
    auto* out = static_cast<UCHAR*>(GetPtr(block, 0x30));
    if (out == nullptr) return kBusEINVAL;
    const SimAdapterConfig& a = s.config.adapter;
    // Cleared first, so that any field not filled below reads as zero instead of what the caller's
    // buffer held before.
    memset(out, 0, VBD_QPARAM_BLOCK_SIZE);
    for (ULONG i = 0; i < 6; i++) PutAt<USHORT>(out, VBD_QPARAM_HOLDOFF_TIMERS + 2 * i, a.holdoff_timer_us[i]);
    for (ULONG i = 0; i < 4; i++) out[VBD_QPARAM_PKT_COUNTS + i] = a.holdoff_count[i];
    PutAt<ULONG>(out, VBD_QPARAM_EGRESS_STATUS_PAGE, a.egress_status_page_size);
    PutAt<ULONG>(out, VBD_QPARAM_PKT_SHIFT, a.packet_shift);
    PutAt<ULONG>(out, VBD_QPARAM_INGRESS_PAD, a.ingress_padding_boundary);
    // A G7 chip reports three memory windows, other generations four. On G7 the fourth slot keeps
    // the zero from the memset.
    const ULONG windows = s.config.chip == ChipGeneration::G7 ? 3 : 4;
    for (ULONG i = 0; i < windows; i++) PutAt<ULONG>(out, VBD_QPARAM_MEM_WINDOW_MB + 4 * i, a.memory_window_mb[i]);
    PutAt<ULONG>(out, VBD_QPARAM_RSS_KEY_SLOT, s.config.rss_key_slot);
    PutAt<ULONG>(out, VBD_QPARAM_RSS_KEY_SLOTS, s.config.rss_key_slots);
    return 0;
}

// --- Interrupts.

int GetQueueVector(BusChild::State& s, void* block)
{
    auto* desired = static_cast<const GROUP_AFFINITY*>(GetPtr(block, 0x38));
    auto* out = static_cast<UCHAR*>(GetPtr(block, 0x40));
    if (out == nullptr || GetPtr(block, 0x30) == nullptr) return kBusEINVAL;
    PDEVICE_OBJECT device = s.device->device();
    ULONG granted;
    ULONG index;
    {
        std::lock_guard<std::mutex> lk(s.mu);
        if (s.record == nullptr || !s.config.own_interrupts) return kBusEINVAL;
        granted = s.record->VectorsGranted;
        ULONG lines = InterruptLineCount(device);
        // Both the recorded grant and the lines the device has limit the choice, so that an index
        // never points past either one.
        if (lines < granted) granted = lines;
        if (granted == 0) return kBusENOSPC;
        // Vectors go round the grant: queues beyond it share.
        index = s.vectors_handed_out++ % granted;
    }
    USHORT group = 0;
    // The fallback is every active processor of group 0. The caller's wish replaces it only if its
    // group exists and at least one processor it names is active there.
    KAFFINITY mask = KeQueryGroupAffinity(0);
    if (desired != nullptr && desired->Mask != 0 && desired->Group < KeQueryActiveGroupCount() &&
        (desired->Mask & KeQueryGroupAffinity(desired->Group)) != 0) {
        group = desired->Group;
        // Inactive processors are dropped from the mask. With 0x0F active, a wish for 0x3C becomes
        // 0x0C, while 0x30 shares no bit and leaves the fallback in place.
        mask = desired->Mask & KeQueryGroupAffinity(group);
    }
    PutAt<ULONG64>(out, 0x00, mask);
    PutAt<ULONG>(out, 0x08, InterruptVector(device, index));
    PutAt<USHORT>(out, 0x0c, static_cast<USHORT>(index));
    PutAt<USHORT>(out, 0x0e, group);
    PutAt<UCHAR>(out, 0x10, InterruptIrql(device, index));
    return 0;
}

int ConnectInterrupt(BusChild::State& s, void* block)
{
    auto routine = reinterpret_cast<PKSERVICE_ROUTINE>(GetPtr(block, 0x08));
    // Only the routine is required. The context pointer at 0x10 is handed on as it is.
    if (routine == nullptr) return kBusEINVAL;
    s.adapter->ConnectBusInterrupt(Get<USHORT>(block, 0x18), routine, GetPtr(block, 0x10));
    return 0;
}

int DisconnectInterrupt(BusChild::State& s, void* block)
{
    s.adapter->DisconnectBusInterrupt(Get<USHORT>(block, 0x18));
    return 0;
}

// --- Forwarded to the device.

int FirmwareMailbox(BusChild::State& s, void* block)
{
    void* command = GetPtr(block, 0x08);
    ULONG length = Get<ULONG>(block, 0x10);
    if (command == nullptr || length == 0) return kBusEINVAL;
    // The reply pointer is not checked here, and the adapter's own result goes back to the
    // function. The bus lock stays untaken because callers may hold spin locks.
    return s.adapter->FirmwareMailbox(command, length, GetPtr(block, 0x18));
}

int FirmwareParams(BusChild::State& s, ULONG code, void* block)
{
    ULONG count = Get<ULONG>(block, 0x08);
    auto* ids = static_cast<const ULONG*>(GetPtr(block, 0x30));
    auto* values = static_cast<ULONG*>(GetPtr(block, 0x38));
    if (count == 0 || ids == nullptr || values == nullptr) return kBusEINVAL;
    // Both firmware parameter commands share one block layout, so the code alone decides the
    // direction: a query fills the values array, a set reads it.
    return code == G7_QUERY_FW_PARAMS ? s.adapter->QueryFirmwareParams(count, ids, values)
                                      : s.adapter->SetFirmwareParams(count, ids, values);
}

int ReadMemory(BusChild::State& s, void* block)
{
    void* buffer = GetPtr(block, 0x30);
    if (buffer == nullptr) return kBusEINVAL;
    return s.adapter->ReadMemory(Get<ULONG>(block, 0x08), Get<ULONG>(block, 0x0c), buffer);
}

// Command 104: the storage functions of the port learn the iSCSI priority.
int DcbConfig(BusChild::State& s, void* block)
{
    std::lock_guard<std::mutex> lk(s.mu);
    // Kept in the bus state and not passed to the adapter. Port and priority are replaced together
    // under the lock, so a reader that holds it never sees a mix of two requests.
    s.dcb_config = BusDcbConfig{Get<ULONG>(block, VBD_DCBCFG_PORT), Get<ULONG>(block, VBD_DCBCFG_ISCSI_PRIORITY)};
    return 0;
}

int QueueDoorbellAddress(BusChild::State& s, void* block)
{
    auto* offset = static_cast<ULONG64*>(GetPtr(block, 0x30));
    auto* id = static_cast<ULONG*>(GetPtr(block, 0x38));
    if (offset == nullptr || id == nullptr) return kBusEINVAL;
    // Any nonzero word at 0x0c counts as true. Both outputs are required, as the adapter answers
    // with an offset and an id together.
    return s.adapter->QueueDoorbellOffset(Get<ULONG>(block, 0x08), Get<ULONG>(block, 0x0c) != 0, offset, id);
}

}  // namespace

bool BusDeviceAnswer(BusChild::State& s, ULONG code, void* block, int* result)
{
    // The firmware mailbox and the registers serve callers that hold spin locks, and
    // no caller above DISPATCH_LEVEL.
    if ((code == G7_FW_MAILBOX || code == G7_READ_REG || code == G7_WRITE_REG) && KeGetCurrentIrql() > DISPATCH_LEVEL)
        BugCheck(kIrqlNotLessOrEqual, "g7bus command %u at IRQL %u", code, KeGetCurrentIrql());
    switch (code) {
    case G7_FW_MAILBOX:
        *result = FirmwareMailbox(s, block);
        return true;
    case G7_ALLOC_VI:
        *result = AllocVi(s, block);
        return true;
    case G7_FREE_VI:
        *result = FreeVi(s, block);
        return true;
    case G7_ENABLE_VI:
        *result = EnableVi(s, block);
        return true;
    case G7_CONNECT_INTERRUPT:
        *result = ConnectInterrupt(s, block);
        return true;
    case G7_DISCONNECT_INTERRUPT:
        *result = DisconnectInterrupt(s, block);
        return true;
    case G7_STOP_CHILD:
        s.adapter->StopFunction();
        *result = 0;
        return true;
    case G7_SET_RX_MODE:
        *result = SetRxMode(s, block);
        return true;
    case G7_CONFIG_RSS:
        *result = ConfigRss(s, block);
        return true;
    case G7_SET_ADDR_HASH:
        *result = SetAddressHash(s, block);
        return true;
    case G7_ALLOC_MAC_FILT:
        *result = AllocMacFilters(s, block);
        return true;
    case G7_CHANGE_MAC:
        *result = ChangeMac(s, block);
        return true;
    case G7_FREE_MAC_FILT:
        *result = FreeMacFilters(s, block);
        return true;
    case G7_ALLOC_RAW_MAC_FILT:
        *result = AllocRawMacFilter(s, block);
        return true;
    case G7_FREE_RAW_MAC_FILT:
        *result = FreeRawMacFilter(s, block);
        return true;
    case G7_SET_RSS_TABLE:
        *result = SetRssTable(s, block);
        return true;
    case G7_SET_RSS_KEY:
        *result = SetRssKey(s, block);
        return true;
    case G7_READ_REG:
        *result = ReadRegister(s, block);
        return true;
    case G7_WRITE_REG:
        *result = WriteRegister(s, block);
        return true;
    // These two are accepted with success and change nothing.
    case G7_FLUSH_FILTERS:
    case G7_SET_RDMA_QUEUES:
        *result = 0;
        return true;
    case G7_GET_PORT_STATUS:
        *result = GetPortStatus(s, block);
        return true;
    case G7_SET_LINK_PARAMS:
        *result = SetLinkParams(s, block);
        return true;
    case G7_GET_PORT_INFO:
        *result = GetPortInfo(s, block);
        return true;
    case G7_GET_TID_INFO:
        *result = GetTidInfo(s, block);
        return true;
    case G7_ALLOC_ATID:
        *result = AllocAtid(s);
        return true;
    case G7_FREE_ATID:
        *result = FreeAtid(s, block);
        return true;
    case G7_GET_CHILD_PARAMS:
        *result = GetChildParams(s, block);
        return true;
    case G7_GET_QUEUE_VECTOR:
        *result = GetQueueVector(s, block);
        return true;
    case G7_QUERY_FW_PARAMS:
    case G7_SET_FW_PARAMS:
        *result = FirmwareParams(s, code, block);
        return true;
    case G7_READ_MEMORY:
        *result = ReadMemory(s, block);
        return true;
    case G7_GET_QUEUE_DB_ADDR:
        *result = QueueDoorbellAddress(s, block);
        return true;
    case G7_DCB_CONFIG:
        *result = DcbConfig(s, block);
        return true;
    default:
        // Codes not listed above are offered to the diagnostic commands, whose return value then
        // tells whether anyone answered.
        return BusDiagnosticAnswer(s, code, block, result);
    }
}

// Sizes the tid tables from the adapter's configuration and empties them. It frees the old arrays
// and sets up the spin locks anew without taking the bus lock, so nothing may be using the tables
// while it runs.
void BusResetTidTables(BusChild::State& s)
{
    const SimAdapterConfig& a = s.config.adapter;
    const ULONG servers = a.nstids + a.nsftids;
    const ULONG filters = a.nftids + a.nsftids;
    s.tid_owners.assign(a.ntids, nullptr);
    s.stid_owners.assign(servers, nullptr);
    s.atid_owners.assign(a.natids, nullptr);
    // Rounds up to whole 32-bit words: 100 servers need (100 + 31) / 32 = 4 words, where plain
    // division would give 3 and leave the last four without a bit.
    s.stid_bitmap.assign((servers + 31) / 32, 0);
    s.ftid_bitmap.assign((a.nftids + 31) / 32, 0);
    constexpr size_t kEntryWords = VBD_FILTER_ENTRY_SIZE / sizeof(uint64_t);
    // Entries are stored as 64-bit words, which keeps the table aligned for them. A size that is
    // not a multiple of eight would be cut short by the division and make the entries overlap the
    // end of the table.
    static_assert(VBD_FILTER_ENTRY_SIZE % sizeof(uint64_t) == 0);
    s.filter_table.assign(size_t{filters} * kEntryWords, 0);
    s.atids.clear();
    tid_tables& t = s.tids;
    t = tid_tables{};
    // The pointers may be taken only now, after the vectors have their final sizes: a later assign
    // could move the storage and leave the function with stale addresses.
    t.tid_tab = s.tid_owners.data();
    t.ntids = a.ntids;
    t.stid_tab = s.stid_owners.data();
    t.stid_bmap = s.stid_bitmap.data();
    t.nstids = a.nstids;
    t.stid_base = static_cast<LONG>(a.stid_base);
    t.atid_tab = s.atid_owners.data();
    t.natids = a.natids;
    t.ftid_tab = reinterpret_cast<struct _filter_entry*>(s.filter_table.data());
    t.ftid_bmap = s.ftid_bitmap.data();
    t.nftids = a.nftids;
    t.ftid_base = a.ftid_base;
    t.nsftids = a.nsftids;
    // The locks are set up after the structure has been cleared above, since that assignment would
    // wipe them.
    KeInitializeSpinLock(&t.atid_lock);
    KeInitializeSpinLock(&t.stid_lock);
    KeInitializeSpinLock(&t.ftid_lock);
}

void BusDeviceDetached(BusChild::State& s)
{
    std::lock_guard<std::mutex> lk(s.mu);
    // The adapter is told first, while the sets still list what this function holds. Clearing them
    // earlier would lose the only record of which VIs and entries to release.
    for (const auto& [vi, state] : s.vis) s.adapter->FreeVi(vi);
    for (ULONG entry : s.mac_entries) s.adapter->ClearMacEntry(entry);
    s.vis.clear();
    s.mac_entries.clear();
    s.vm_resources.clear();
}

}  // namespace g7
