// Adapter memory and what the RDMA engine keeps in it: the TPT (one 32-byte entry per
// stag) and the PBL (big-endian page addresses), written by ULPTX_WR requests inline or
// by DMA descriptor, read back by the engine to check and translate every stag a work
// request or a peer's message names, and changed by fast registration and
// invalidation. The RQT region only has to exist: the engine keeps its receive queues
// itself.
#include <cstring>

#include "adapter/sim_adapter_state.h"

namespace g7 {

namespace {

// UlptxWrite returns these as positive numbers: kEinval for a malformed request, kEfault for an
// adapter or host address that cannot be reached. Success is 0.
constexpr int kEinval = 22;
constexpr int kEfault = 14;

struct Region {
    ULONG start;
    ULONG size;
};

// A region of the TPT whose length is all ones and whose address is 0 is a DMA region:
// the tagged offset is the bus address itself (the driver's DMA memory region).
bool IsDmaRegion(const RdmaRegion& r) { return r.length == ~0ull && r.va == 0; }

}  // namespace

// --- Adapter memory.

bool AdapterMemory::Contains(ULONG64 address, ULONG64 length) const
{
    // A span has to lie wholly inside one region; one that runs from a region into its neighbour
    // is refused even if the two touch.
    const Region regions[] = {{ranges_.stag_start, ranges_.stag_size},
                              {ranges_.rqt_start, ranges_.rqt_size},
                              {ranges_.pbl_start, ranges_.pbl_size}};
    for (const Region& r : regions) {
        if (r.size == 0 || address < r.start) continue;
        const ULONG64 offset = address - r.start;
        // Comparing against the room left avoids an addition that could overflow. For a region of
        // 0x100 bytes and an offset of 0xF0, a length of 0x10 passes and 0x11 does not. A zero
        // length passes even at the region's very end.
        if (offset <= r.size && length <= r.size - offset) return true;
    }
    return false;
}

// A null data pointer means "write zeros". The range is checked as a whole before the first byte
// is stored, so a refused write changes nothing.
bool AdapterMemory::Write(ULONG64 address, const uint8_t* data, size_t length)
{
    if (!Contains(address, length)) return false;
    while (length != 0) {
        // Pages are keyed by absolute adapter address, not by region. A write starting 16 bytes
        // before a page's end stores 16 bytes there and goes on at offset 0 of the next page.
        const ULONG64 page = address / kPage;
        const size_t within = static_cast<size_t>(address % kPage);
        const size_t chunk = std::min<size_t>(length, kPage - within);
        // Storage appears on first write. The new page is zeroed because the write may cover only
        // part of it, and the rest must read the same as a page that was never made.
        std::unique_ptr<uint8_t[]>& p = pages_[page];
        if (!p) {
            p = std::make_unique<uint8_t[]>(kPage);
            std::memset(p.get(), 0, kPage);
        }
        if (data)
            std::memcpy(p.get() + within, data, chunk);
        else
            std::memset(p.get() + within, 0, chunk);
        address += chunk;
        // Advanced only when there is data: a null pointer has to stay null to keep the later
        // chunks on the zero-fill path.
        if (data) data += chunk;
        length -= chunk;
    }
    return true;
}

// The checked form of Peek, used wherever an address derives from a stag or a page list. On
// failure the output is left untouched.
bool AdapterMemory::Read(ULONG64 address, uint8_t* out, size_t length) const
{
    if (!Contains(address, length)) return false;
    Peek(address, out, length);
    return true;
}

// Makes no range check and allocates nothing, so it stays const: an address without a page, even
// one outside the three regions, reads as zeros.
void AdapterMemory::Peek(ULONG64 address, uint8_t* out, size_t length) const
{
    while (length != 0) {
        const ULONG64 page = address / kPage;
        const size_t within = static_cast<size_t>(address % kPage);
        const size_t chunk = std::min<size_t>(length, kPage - within);
        auto it = pages_.find(page);
        if (it == pages_.end())
            std::memset(out, 0, chunk);
        else
            std::memcpy(out, it->second.get() + within, chunk);
        address += chunk;
        out += chunk;
        length -= chunk;
    }
}

// --- ULPTX_WR: writes of adapter memory.

int SimAdapter::State::UlptxWrite(const uint8_t* wr, ULONG length, ULONG* dsgl_iq)
{
    *dsgl_iq = 0;
    // Guarantees that the header words read below, up to and including the data length, lie inside
    // the request.
    if (length < G7NIC_ULPTX_DATA_LEN + 4) {
        Fault(FormatText("ULPTX_WR of %u bytes", length));
        return kEinval;
    }
    const ULONG cmd = G7GetBe32(wr + G7NIC_ULPTX_CMD);
    const ULONG cmd_len16 = G7GetBe32(wr + G7NIC_ULPTX_CMD_LEN16);
    const ULONG len32 = G7GetBe32(wr + G7NIC_ULPTX_LEN32);
    // The address word counts memory units, and is widened before the multiplication so the
    // product cannot be cut to 32 bits. With 32-byte units, 0x100 names byte 0x2000.
    const ULONG64 address = ULONG64{G7GetBe32(wr + G7NIC_ULPTX_ADDR) & G7NIC_ULPTX_ADDR_MASK} * G7NIC_ADAPTER_MEM_UNIT;
    const ULONG subcmd = G7GetBe32(wr + G7NIC_ULPTX_SUBCMD);
    const ULONG data_length = G7GetBe32(wr + G7NIC_ULPTX_DATA_LEN);
    const ULONG bytes = len32 * G7NIC_ADAPTER_MEM_UNIT;
    const ULONG function = G7UlptxFunction(G7GetBe32(wr));
    // The DMA form carries a queue id inside the command word, so those bits are masked out before
    // the comparison. The inline form has to match exactly.
    const bool dsgl = (cmd & ~(G7NIC_ULPTX_DSGL_IQ_MASK << G7NIC_ULPTX_DSGL_IQ_SHIFT)) == G7NIC_ULPTX_MEM_WRITE_DSGL;
    // The length word counts the 16-byte units after the first, so a 96-byte request has to state
    // 5. The data length must equal the units written, and an empty write is refused.
    if (cmd == G7NIC_ULPTX_MEM_WRITE_INLINE) {
        // The data bytes follow the header; the rest of the 32-byte units the write
        // covers (the chunk's padding, and the trailer) reads as zeros.
        if (subcmd != G7NIC_ULPTX_IMMEDIATE || data_length != bytes || cmd_len16 != length / 16 - 1 || bytes == 0) {
            Fault(FormatText("ULPTX_WR inline write: command words %#x %#x %#x %#x in %u bytes", cmd_len16, len32,
                             subcmd, data_length, length));
            return kEinval;
        }
        if (!rdma.memory.Contains(address, bytes)) {
            Fault(FormatText("ULPTX_WR writes %u bytes at adapter address %#llx, outside the TPT, PBL and RQT", bytes,
                             static_cast<unsigned long long>(address)));
            return kEfault;
        }
        uint8_t chunk[G7NIC_ULPTX_INLINE_CHUNK + G7NIC_ADAPTER_MEM_UNIT] = {};
        const ULONG available = length - G7NIC_ULPTX_INLINE_DATA;
        // The size comes from the request while the chunk is a fixed array on the stack, so this
        // has to precede the copy.
        if (bytes > sizeof(chunk)) {
            Fault(FormatText("ULPTX_WR inline write of %u bytes, more than one chunk", bytes));
            return kEinval;
        }
        std::memcpy(chunk, wr + G7NIC_ULPTX_INLINE_DATA, std::min(available, bytes));
        rdma.memory.Write(address, chunk, bytes);
    } else if (dsgl) {
        *dsgl_iq = cmd >> G7NIC_ULPTX_DSGL_IQ_SHIFT & G7NIC_ULPTX_DSGL_IQ_MASK;
        // Only a single descriptor in a request of the fixed size is accepted. The queue id has
        // been stored by now, so the caller gets it even when the request fails.
        if (length != G7NIC_ULPTX_DSGL_SIZE || cmd_len16 != 2 || subcmd != G7NIC_ULPTX_DSGL_ONE ||
            data_length != bytes || bytes == 0) {
            Fault(FormatText("ULPTX_WR DMA write: command words %#x %#x %#x %#x in %u bytes", cmd_len16, len32, subcmd,
                             data_length, length));
            return kEinval;
        }
        // Checked before the host memory is looked up, and the reason the result of the Write
        // below needs no test.
        if (!rdma.memory.Contains(address, bytes)) {
            Fault(FormatText("ULPTX_WR writes %u bytes at adapter address %#llx, outside the TPT, PBL and RQT", bytes,
                             static_cast<unsigned long long>(address)));
            return kEfault;
        }
        const ULONG64 bus = G7GetBe64(wr + G7NIC_ULPTX_DSGL_ADDR);
        // A virtual function's data is in its guest's memory, reached through what the
        // guest registered alone.
        const uint8_t* host = FunctionDma(function, bus, bytes, "ULPTX_WR DMA write of %u bytes", bytes);
        if (!host) return kEfault;
        rdma.memory.Write(address, host, bytes);
    } else {
        Fault(FormatText("ULPTX_WR with command %#x", cmd));
        return kEinval;
    }
    // Reached by both forms only after the data is stored, so a failed request never changes the
    // recorded owner of an entry.
    NoteTptFunction(address, bytes, function);
    rdma.counters.memory_writes++;
    return 0;
}

// Records which function last wrote each TPT entry; ReadRegion and FastRegister consult this. The
// range is clipped to the TPT, so a write to the PBL or RQT records nothing.
void SimAdapter::State::NoteTptFunction(ULONG64 address, ULONG64 length, ULONG function)
{
    const ULONG64 start = config.rdma_ranges.stag_start;
    const ULONG64 end = start + config.rdma_ranges.stag_size;
    const ULONG64 from = std::max(address, start);
    const ULONG64 to = std::min(address + length, end);
    if (from >= to) return;
    // An entry touched even in part changes owner. A 64-byte write 32 bytes into the TPT covers
    // entries 1 and 2 and stops at 3, whose start equals the end of the write.
    for (ULONG64 index = (from - start) / G7NIC_TPT_ENTRY_SIZE; index * G7NIC_TPT_ENTRY_SIZE + start < to; index++) {
        // Function 0 is stored as the absence of a record, so its writes have to erase what
        // another function left behind.
        if (function == 0)
            rdma.tpt_functions.erase(static_cast<ULONG>(index));
        else
            rdma.tpt_functions[static_cast<ULONG>(index)] = function;
    }
}

// --- Stags.

UCHAR SimAdapter::State::ReadRegion(ULONG stag, RdmaRegion* region)
{
    // Set before any check, so that the region names its stag whatever the outcome.
    region->stag = stag;
    // The upper bits of a stag are the entry's index and the low bits its key: index 3 lies 96
    // bytes into the TPT. An index past the table's end makes the Read below fail.
    const ULONG64 address = ULONG64{config.rdma_ranges.stag_start} + ULONG64{stag >> G7NIC_STAG_INDEX_SHIFT} *
                                                                         G7NIC_TPT_ENTRY_SIZE;
    uint8_t e[G7NIC_TPT_ENTRY_SIZE];
    if (!rdma.memory.Read(address, e, sizeof(e))) return G7NIC_CQE_STATUS_INVALID_STAG;
    region->w0 = G7GetBe32(e + G7NIC_TPT_W0);
    region->w1 = G7GetBe32(e + G7NIC_TPT_W1);
    region->pbl = G7GetBe32(e + G7NIC_TPT_PBL);
    region->length = ULONG64{G7GetBe32(e + G7NIC_TPT_LEN_HI)} << 32 | G7GetBe32(e + G7NIC_TPT_LEN_LO);
    region->va = ULONG64{G7GetBe32(e + G7NIC_TPT_VA_HI)} << 32 | G7GetBe32(e + G7NIC_TPT_VA_LO);
    auto owner = rdma.tpt_functions.find(stag >> G7NIC_STAG_INDEX_SHIFT);
    region->function = owner == rdma.tpt_functions.end() ? 0 : owner->second;
    // Only the entry's valid bit and the key are tested here. The separate state bit is left to
    // CheckRegion, so InvalidateStag also succeeds on a stag that is already invalid.
    if ((region->w0 & G7NIC_TPT_VALID) == 0) return G7NIC_CQE_STATUS_INVALID_STAG;
    // The key tells successive uses of one entry apart: a stag kept from before the entry got a
    // new key no longer matches.
    if ((region->w0 >> G7NIC_TPT_KEY_SHIFT & G7NIC_TPT_KEY_MASK) != (stag & G7NIC_STAG_KEY_MASK))
        return G7NIC_CQE_STATUS_INVALID_STAG;
    return 0;
}

UCHAR SimAdapter::State::CheckRegion(const RdmaRegion& r, ULONG function, ULONG pd, ULONG perm, ULONG64 to,
                                     ULONG64 length) const
{
    // In the order of RFC 5040's protection checks: the stag, its stream (PD), the
    // rights, then the offset. A stag of another function's memory is none of this
    // QP's, whatever its PD says.
    if ((r.w0 & G7NIC_TPT_STATE_VALID) == 0 || r.function != function) return G7NIC_CQE_STATUS_INVALID_STAG;
    if ((r.w0 & G7NIC_TPT_PD_MASK) != (pd & G7NIC_TPT_PD_MASK)) return G7NIC_CQE_STATUS_PD_MISMATCH;
    const ULONG perms = r.w1 >> G7NIC_TPT_PERMS_SHIFT;
    // Every right asked for must be granted; holding one of two is not enough.
    if ((perms & perm) != perm) return G7NIC_CQE_STATUS_ACCESS;
    // Has to precede the bounds test, so that an offset range wrapping past 2^64 is reported as a
    // wrap and not as a bounds error.
    if (to + length < to) return G7NIC_CQE_STATUS_TO_WRAP;
    const bool zero_based = (r.w1 & G7NIC_TPT_NOT_ZERO_BASED) == 0;
    const ULONG64 base = zero_based ? 0 : r.va;
    // Written with subtractions so nothing can overflow. For a region at 0x1000 of 0x200 bytes, an
    // access at 0x1180 has 0x80 bytes left: a length of 0x80 passes, 0x81 fails.
    if (to < base || to - base > r.length || length > r.length - (to - base)) return G7NIC_CQE_STATUS_BOUNDS;
    return 0;
}

// Expects the range to have passed CheckRegion, since it subtracts the region's address without
// testing it again. to_host selects the direction of the copy. A page that cannot be reached ends
// the move with an error, but the chunks before it have already been copied.
UCHAR SimAdapter::State::MoveRegion(const RdmaRegion& r, ULONG64 to, uint8_t* data, size_t length, bool to_host)
{
    if (length == 0) return 0;
    // Taken first because a DMA region is reached without a page list; its PBL field is not
    // consulted.
    if (IsDmaRegion(r)) {
        uint8_t* host =
            FunctionDma(r.function, to, length, "stag %#x: DMA region of %u bytes", r.stag, static_cast<ULONG>(length));
        if (!host) return G7NIC_CQE_STATUS_PBL_BOUND;
        if (to_host)
            std::memcpy(host, data, length);
        else
            std::memcpy(data, host, length);
        return 0;
    }
    const ULONG code = r.w1 >> G7NIC_TPT_PAGE_SHIFT & G7NIC_TPT_PAGE_MASK;
    // Code 0 is a 4 KB page and each step doubles it, so 15, the largest accepted, is 128 MB.
    if (code > 15) return G7NIC_CQE_STATUS_PBL_BOUND;
    const ULONG shift = 12 + code;
    const ULONG64 page_size = 1ull << shift;
    const bool zero_based = (r.w1 & G7NIC_TPT_NOT_ZERO_BASED) == 0;
    // The first page list entry holds the page of the region's first byte, which lies
    // at the region address's offset within its page.
    ULONG64 offset = zero_based ? to : to - r.va + (r.va & (page_size - 1));
    const ULONG64 pbl = ULONG64{config.rdma_ranges.pbl_start} + ULONG64{r.pbl} * G7NIC_PBL_ENTRY_SIZE;
    // With 4 KB pages and a region at 0x12345, tagged offset 0x13010 gives 0xCCB + 0x345 = 0x1010:
    // list entry 1, byte 0x10 of that page.
    while (length != 0) {
        uint8_t entry[G7NIC_PBL_ENTRY_SIZE];
        if (!rdma.memory.Read(pbl + (offset >> shift) * G7NIC_PBL_ENTRY_SIZE, entry, sizeof(entry)))
            return G7NIC_CQE_STATUS_PBL_BOUND;
        const ULONG64 within = offset & (page_size - 1);
        const size_t chunk = static_cast<size_t>(std::min<ULONG64>(length, page_size - within));
        const ULONG64 bus = G7GetBe64(entry) + within;
        // Looked up chunk by chunk, because consecutive list entries need not be neighbours on the
        // bus; a chunk never crosses a page.
        uint8_t* host = FunctionDma(r.function, bus, chunk, "stag %#x: page %u of its page list", r.stag,
                                    static_cast<ULONG>(offset >> shift));
        if (!host) return G7NIC_CQE_STATUS_PBL_BOUND;
        if (to_host)
            std::memcpy(host, data, chunk);
        else
            std::memcpy(data, host, chunk);
        data += chunk;
        length -= chunk;
        offset += chunk;
    }
    return 0;
}

// The one path from a stag to memory: read the entry, check it, move the data. Each step runs only
// if the one before returned 0, and the first failing status is the result. No data moves unless
// the whole range passed its checks.
UCHAR SimAdapter::State::AccessStag(ULONG stag, ULONG function, ULONG pd, ULONG perm, ULONG64 to, uint8_t* data,
                                    size_t length, bool to_host)
{
    // A zero-length access reaches no memory, so RFC 5040 checks nothing for it.
    if (length == 0) return 0;
    RdmaRegion r;
    UCHAR status = ReadRegion(stag, &r);
    if (status == 0) status = CheckRegion(r, function, pd, perm, to, length);
    if (status == 0) status = MoveRegion(r, to, data, length, to_host);
    return status;
}

// Needs no access right, only a matching key, function and PD. The other fields of the entry
// survive, which is what lets FastRegister use it again.
UCHAR SimAdapter::State::InvalidateStag(ULONG stag, ULONG function, ULONG pd)
{
    RdmaRegion r;
    const UCHAR status = ReadRegion(stag, &r);
    if (status != 0) return status;
    if (r.function != function) return G7NIC_CQE_STATUS_INVALID_STAG;
    if ((r.w0 & G7NIC_TPT_PD_MASK) != (pd & G7NIC_TPT_PD_MASK)) return G7NIC_CQE_STATUS_PD_MISMATCH;
    uint8_t w0[4];
    // Only the state bit is cleared. The valid bit has to stay, since FastRegister demands an
    // entry with that bit set and the state bit clear.
    G7PutBe32(w0, r.w0 & ~G7NIC_TPT_STATE_VALID);
    const ULONG64 address = ULONG64{config.rdma_ranges.stag_start} + ULONG64{stag >> G7NIC_STAG_INDEX_SHIFT} *
                                                                         G7NIC_TPT_ENTRY_SIZE;
    // Rewrites just the first word, at an address ReadRegion has already found to be in range. The
    // owning function stays as recorded.
    rdma.memory.Write(address + G7NIC_TPT_W0, w0, sizeof(w0));
    return 0;
}

// Order matters: all checks come first, then the page list is written, and the TPT entry goes
// last. Until that final write the stag stays invalid, so a failure on the way never leaves it
// usable with a half-made mapping.
UCHAR SimAdapter::State::FastRegister(ULONG function, ULONG pd, const uint8_t* wr, ULONG length)
{
    const ULONG stag = G7GetBe32(wr + G7NIC_FAST_REG_STAG);
    const ULONG64 stag_address = ULONG64{config.rdma_ranges.stag_start} + ULONG64{stag >> G7NIC_STAG_INDEX_SHIFT} *
                                                                               G7NIC_TPT_ENTRY_SIZE;
    uint8_t e[G7NIC_TPT_ENTRY_SIZE];
    if (!rdma.memory.Read(stag_address, e, sizeof(e))) return G7NIC_CQE_STATUS_INVALID_STAG;
    // The key in this word is not compared with the stag's, because a registration may bring a new
    // key; the one in the stag is stored further down.
    const ULONG w0 = G7GetBe32(e + G7NIC_TPT_W0);
    // Only an allocated region whose stag is invalid may be registered anew.
    if ((w0 & G7NIC_TPT_VALID) == 0 || (w0 & G7NIC_TPT_STATE_VALID) != 0 ||
        (w0 >> G7NIC_TPT_TYPE_SHIFT & G7NIC_TPT_TYPE_MASK) != G7NIC_TPT_TYPE_REGION)
        return G7NIC_CQE_STATUS_INVALID_STAG;
    if ((w0 & G7NIC_TPT_PD_MASK) != (pd & G7NIC_TPT_PD_MASK)) return G7NIC_CQE_STATUS_PD_MISMATCH;
    // An entry without a record belongs to function 0, as in ReadRegion.
    auto owner = rdma.tpt_functions.find(stag >> G7NIC_STAG_INDEX_SHIFT);
    if ((owner == rdma.tpt_functions.end() ? 0 : owner->second) != function) return G7NIC_CQE_STATUS_INVALID_STAG;

    // The page list: inline after an immediate header, or fetched from host memory.
    const uint8_t* desc = wr + G7NIC_FAST_REG_PAGE_LIST;
    const ULONG list_bytes = G7GetBe32(desc + G7NIC_DESC_LENGTH);
    const uint8_t* list = nullptr;
    if (desc[0] == G7NIC_DESC_IMMEDIATE) {
        // Summed in 64 bits, so a huge list length cannot wrap round and appear to fit in the
        // request.
        if (G7NIC_FAST_REG_PAGE_LIST + G7NIC_DESC_HEADER_SIZE + ULONG64{list_bytes} > length)
            return G7NIC_CQE_STATUS_BAD_OPCODE;
        list = desc + G7NIC_DESC_HEADER_SIZE;
    } else if (desc[0] == G7NIC_DESC_DSGL && G7GetBe16(desc + G7NIC_DESC_COUNT) == 1 &&
               G7NIC_FAST_REG_PAGE_LIST + 16 <= length) {
        // The list is fetched on behalf of the QP's own function, so it has to lie in memory which
        // that function can reach.
        list = FunctionDma(function, G7GetBe64(desc + G7NIC_DESC_DSGL_ADDR), list_bytes,
                           "FAST_REG page list of %u bytes", list_bytes);
        if (!list) return G7NIC_CQE_STATUS_PBL_BOUND;
    } else {
        return G7NIC_CQE_STATUS_BAD_OPCODE;
    }
    // The list must be made of whole entries: 16 bytes are two of them, 20 bytes are refused.
    if (list_bytes % G7NIC_PBL_ENTRY_SIZE != 0) return G7NIC_CQE_STATUS_BAD_OPCODE;
    // The place of the list comes from the existing TPT entry, not from the request: registration
    // fills the PBL space the region already has.
    const ULONG64 pbl = ULONG64{config.rdma_ranges.pbl_start} + ULONG64{G7GetBe32(e + G7NIC_TPT_PBL)} *
                                                                    G7NIC_PBL_ENTRY_SIZE;
    if (!rdma.memory.Write(pbl, list, list_bytes)) return G7NIC_CQE_STATUS_PBL_BOUND;

    const UCHAR perms = wr[G7NIC_FAST_REG_PERMS];
    const ULONG w1 = G7GetBe32(e + G7NIC_TPT_W1);
    G7PutBe32(e + G7NIC_TPT_W0, G7TptWord0(stag & G7NIC_STAG_KEY_MASK, TRUE, G7NIC_TPT_TYPE_REGION, w0));
    // Rights and page size code come from the request, while the bind bit is carried over from the
    // old entry and would be lost if not passed on.
    G7PutBe32(e + G7NIC_TPT_W1, G7TptWord1(G7FastRegPermsToTpt(perms), FALSE, (w1 & G7NIC_TPT_BIND) != 0,
                                           wr[G7NIC_FAST_REG_PAGE_CODE]));
    // The request's length is 32 bits wide, so the high word has to be cleared; a value left there
    // would make the region far larger than asked for.
    G7PutBe32(e + G7NIC_TPT_LEN_LO, G7GetBe32(wr + G7NIC_FAST_REG_LEN));
    G7PutBe32(e + G7NIC_TPT_LEN_HI, 0);
    // Both sides hold the address big-endian, so the eight bytes are copied as they are, filling
    // the high and low words in one go.
    std::memcpy(e + G7NIC_TPT_VA_HI, wr + G7NIC_FAST_REG_VA, 8);
    rdma.memory.Write(stag_address, e, sizeof(e));
    // The pages the list names are the registering QP's function's.
    NoteTptFunction(stag_address, sizeof(e), function);
    return 0;
}

// --- Harness.

std::vector<uint8_t> SimAdapter::ReadAdapterMemory(ULONG64 address, ULONG length) const
{
    // The lock keeps the copy consistent with writes made under it. Peek is used, so a range
    // outside the regions gives zeros, not a failure.
    AdapterLock lk(state_->mu);
    std::vector<uint8_t> out(length);
    state_->rdma.memory.Peek(address, out.data(), length);
    return out;
}

std::array<uint8_t, 32> SimAdapter::ReadTptEntry(ULONG stag) const
{
    // Returns the raw entry: the stag's key is ignored and an invalid entry is returned like any
    // other, so a caller can look at a stag after its invalidation.
    AdapterLock lk(state_->mu);
    std::array<uint8_t, 32> out{};
    state_->rdma.memory.Peek(ULONG64{state_->config.rdma_ranges.stag_start} +
                                 ULONG64{stag >> G7NIC_STAG_INDEX_SHIFT} * G7NIC_TPT_ENTRY_SIZE,
                             out.data(), out.size());
    return out;
}

// Takes an absolute adapter address in bytes, unlike the TPT's PBL field, which counts entries
// from the start of the PBL. The lock is held across the loop, so all the entries come from one
// moment.
std::vector<ULONG64> SimAdapter::ReadPbl(ULONG64 address, ULONG entries) const
{
    AdapterLock lk(state_->mu);
    std::vector<ULONG64> out(entries);
    for (ULONG i = 0; i < entries; i++) {
        uint8_t e[8];
        state_->rdma.memory.Peek(address + ULONG64{i} * 8, e, sizeof(e));
        // Entries are stored big-endian and returned in host order, as the bus addresses
        // MoveRegion would use.
        out[i] = G7GetBe64(e);
    }
    return out;
}

}  // namespace g7
