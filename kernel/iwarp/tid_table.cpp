// Connection id tables.
#include "nic/trace_log.h"

#include "iwarp/tid_table.h"

#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"

namespace {

// The first clear bit of each byte value (8 for 0xff).
struct FirstZeroTable {
    UCHAR bit[256];
};
constexpr FirstZeroTable MakeFirstZeroTable()
{
    FirstZeroTable t{};
    for (ULONG v = 0; v < 256; v++) {
        UCHAR b = 0;
        while (b < 8 && (v >> b & 1) != 0) b++;
        t.bit[v] = b;
    }
    return t;
}
constexpr FirstZeroTable kFirstZero = MakeFirstZeroTable();
static_assert(kFirstZero.bit[0x00] == 0 && kFirstZero.bit[0x07] == 3 && kFirstZero.bit[0xff] == 8);

constexpr ULONG kServerPairOrder = 1;      // a non-IPv4 server: two ids
constexpr ULONG kFilterBlockOrder = 2;     // a non-IPv4 filter or server filter: four ids

// The first free aligned region of 2^Order bits in [Start, End), now set, or -1.
LONG FindBlockIn(ULONG* Bitmap, ULONG Start, ULONG End, ULONG Order)
{
    const ULONG size = 1u << Order;
    for (ULONG p = (Start + size - 1) & ~(size - 1); p + size <= End; p += size) {
        if (tarnet_bitmap_block_op(Bitmap, p, Order, TARNET_BITMAP_TEST) != 0) {
            tarnet_bitmap_block_op(Bitmap, p, Order, TARNET_BITMAP_SET);
            return (LONG)p;
        }
    }
    return -1;
}

NicCtx* AdapterOf(xriw_rdev* Rdev) { return Rdev != NULL ? Rdev->lli.adapter : NULL; }

int SendAtidCommand(NicCtx* Adapter, ULONG Command, ULONG Atid)
{
    VbdCmdBlock block = {};
    if (Command == G7_FREE_ATID) VbdCmdPut32(&block, VBD_ATID, Atid);
    return G7Nic_VbdSendCommand(&Adapter->ChildRecord, Command, &block);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bitmaps.

ULONG bitmap_first_zero(const ULONG* Bitmap, ULONG N)
{
    const ULONG words = (N + 31) / 32;
    for (ULONG w = 0; w < words; w++) {
        const ULONG word = Bitmap[w];
        if (word == 0xFFFFFFFF) continue;
        for (ULONG byte = 0; byte < 4; byte++) {
            const UCHAR b = (UCHAR)(word >> (8 * byte));
            if (b == 0xFF) continue;
            const ULONG bit = w * 32 + byte * 8 + kFirstZero.bit[b];
            return bit < N ? bit : N;
        }
    }
    return N;
}

ULONG tarnet_bitmap_next_clear(const ULONG* Bitmap, ULONG N, ULONG Start)
{
    for (ULONG pos = Start; pos < N;) {
        // The clear bits of the word at or after pos, a whole word at a time.
        const ULONG clear = ~Bitmap[pos / 32] & (0xFFFFFFFFu << (pos % 32));
        if (clear != 0) {
            const ULONG found = (pos & ~31u) + (ULONG)__builtin_ctz(clear);
            return found < N ? found : N;
        }
        pos = (pos & ~31u) + 32;
    }
    return N;
}

int tarnet_bitmap_block_op(ULONG* Bitmap, ULONG Position, ULONG Order, int Operation)
{
    const ULONG size = 1u << Order;
    // A region of up to 32 bits lies in one word (it is aligned); a larger one spans
    // whole words.
    const ULONG words = size >= 32 ? size / 32 : 1;
    const ULONG mask = size >= 32 ? 0xFFFFFFFF : ((1u << size) - 1) << (Position % 32);
    for (ULONG i = 0; i < words; i++) {
        ULONG& word = Bitmap[Position / 32 + i];
        switch (Operation) {
        case TARNET_BITMAP_TEST:
            if ((word & mask) != 0) return 0;
            break;
        case TARNET_BITMAP_SET:
            word |= mask;
            break;
        default:
            word &= ~mask;
            break;
        }
    }
    return Operation == TARNET_BITMAP_TEST ? 1 : 0;
}

int tarnet_bitmap_find_block(ULONG* Bitmap, ULONG N, ULONG Order)
{
    const LONG position = FindBlockIn(Bitmap, 0, N, Order);
    return position >= 0 ? (int)position : -12;
}

// ---------------------------------------------------------------------------
// Active-open tids.

int G7Iwarp_AllocAtid(xriw_rdev* Rdev, tid_tables* Tids, PVOID Owner)
{
    NicCtx* adapter = AdapterOf(Rdev);
    if (adapter == NULL || Tids == NULL) return -1;
    const int atid = SendAtidCommand(adapter, G7_ALLOC_ATID, 0);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tids->atid_lock);
    const bool usable = atid >= 0 && (ULONG)atid < Tids->natids;
    if (usable) {
        Tids->atid_tab[atid] = Owner;
        Tids->atids_in_use++;
    }
    KeReleaseSpinLock(&Tids->atid_lock, irql);
    if (usable) return atid;
    if (atid >= 0) {
        // The bus handed out an id the table has no room for: it would stay taken at the
        // bus for good unless it goes back.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u] atid %d from the bus is beyond the %u atids",
                 G7Nic_AdapterNumber(adapter), atid, Tids->natids);
        SendAtidCommand(adapter, G7_FREE_ATID, (ULONG)atid);
    }
    return -1;
}

void G7Iwarp_FreeAtid(xriw_rdev* Rdev, tid_tables* Tids, int Atid)
{
    NicCtx* adapter = AdapterOf(Rdev);
    if (adapter == NULL || Tids == NULL || Atid < 0 || (ULONG)Atid >= Tids->natids) return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tids->atid_lock);
    // An id with no owner was never handed out, or went back already: the bus must not
    // get it twice (it may have handed it to another open meanwhile).
    const bool taken = Tids->atid_tab[Atid] != NULL;
    if (taken) {
        Tids->atid_tab[Atid] = NULL;
        Tids->atids_in_use--;
    }
    KeReleaseSpinLock(&Tids->atid_lock, irql);
    if (!taken) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "[nic%u] free of atid %d, which is not taken",
                 G7Nic_AdapterNumber(adapter), Atid);
        return;
    }
    SendAtidCommand(adapter, G7_FREE_ATID, (ULONG)Atid);
}

// ---------------------------------------------------------------------------
// Server and server-filter tids.

int G7Iwarp_AllocStid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner)
{
    UNREFERENCED_PARAMETER(Rdev);
    if (Tids == NULL) return -1;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tids->stid_lock);
    LONG position;
    if (Family == TID_FAMILY_IPV4) {
        position = (LONG)bitmap_first_zero(Tids->stid_bmap, Tids->nstids);
        if ((ULONG)position >= Tids->nstids) {
            position = -1;
        } else {
            tarnet_bitmap_block_op(Tids->stid_bmap, (ULONG)position, 0, TARNET_BITMAP_SET);
            Tids->stids_in_use++;
        }
    } else {
        position = FindBlockIn(Tids->stid_bmap, 0, Tids->nstids, kServerPairOrder);
        if (position >= 0) Tids->stids_in_use += 2;
    }
    if (position >= 0) Tids->stid_tab[position] = Owner;
    KeReleaseSpinLock(&Tids->stid_lock, irql);
    return position >= 0 ? Tids->stid_base + position : -1;
}

int G7Iwarp_AllocSftid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner)
{
    UNREFERENCED_PARAMETER(Rdev);
    if (Tids == NULL) return -1;
    const ULONG first = Tids->nstids;
    const ULONG end = Tids->nstids + Tids->nsftids;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tids->stid_lock);
    LONG position;
    if (Family == TID_FAMILY_IPV4) {
        position = (LONG)tarnet_bitmap_next_clear(Tids->stid_bmap, end, first);
        if ((ULONG)position >= end) position = -1;
        else tarnet_bitmap_block_op(Tids->stid_bmap, (ULONG)position, 0, TARNET_BITMAP_SET);
    } else {
        // Within the server-filter range, not from the start of the server tids: the
        // free tells the two kinds apart by position alone.
        position = FindBlockIn(Tids->stid_bmap, first, end, kFilterBlockOrder);
    }
    if (position >= 0) {
        Tids->stid_tab[position] = Owner;
        Tids->sftids_in_use++;
    }
    KeReleaseSpinLock(&Tids->stid_lock, irql);
    return position >= 0 ? Tids->stid_base + position : -1;
}

ULONG G7Iwarp_StidSpan(int Family, BOOLEAN Filter)
{
    return Family == TID_FAMILY_IPV4 ? 1u : 1u << (Filter ? kFilterBlockOrder : kServerPairOrder);
}

void G7Iwarp_FreeStid(xriw_rdev* Rdev, tid_tables* Tids, int Stid, int Family)
{
    UNREFERENCED_PARAMETER(Rdev);
    if (Tids == NULL) return;
    const ULONG position = (ULONG)(Stid - Tids->stid_base);
    const bool filter = position >= Tids->nstids;
    const ULONG order = Family == TID_FAMILY_IPV4 ? 0 : filter ? kFilterBlockOrder : kServerPairOrder;
    const ULONG size = 1u << order;
    // An id outside the range (or not the start of its block) names no allocation.
    if (position >= Tids->nstids + Tids->nsftids || position % size != 0 ||
        position + size > (filter ? Tids->nstids + Tids->nsftids : Tids->nstids))
        return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tids->stid_lock);
    // A block not wholly taken was never handed out in this form, or went back already.
    bool taken = true;
    for (ULONG i = 0; i < size; i++) taken = taken && (Tids->stid_bmap[(position + i) / 32] >> ((position + i) % 32) & 1) != 0;
    if (taken) {
        tarnet_bitmap_block_op(Tids->stid_bmap, position, order, TARNET_BITMAP_CLEAR);
        Tids->stid_tab[position] = NULL;
        if (filter) Tids->sftids_in_use--;
        else Tids->stids_in_use -= (LONG)size;
    }
    KeReleaseSpinLock(&Tids->stid_lock, irql);
    if (!taken) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "free of server tid %d, which is not taken", Stid);
}

void G7Iwarp_DisownStid(tid_tables* Tids, int Stid)
{
    if (Tids == NULL) return;
    const ULONG position = (ULONG)(Stid - Tids->stid_base);
    if (position >= Tids->nstids + Tids->nsftids) return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tids->stid_lock);
    Tids->stid_tab[position] = NULL;
    KeReleaseSpinLock(&Tids->stid_lock, irql);
}

// The owner a disowned active-open tid keeps: taken, but no record.
static UCHAR DisownedAtidMark;

void G7Iwarp_DisownAtid(tid_tables* Tids, ULONG Atid)
{
    if (Tids == NULL || Atid >= Tids->natids) return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tids->atid_lock);
    if (Tids->atid_tab[Atid] != NULL) Tids->atid_tab[Atid] = &DisownedAtidMark;
    KeReleaseSpinLock(&Tids->atid_lock, irql);
}

BOOLEAN G7Iwarp_AtidDisowned(tid_tables* Tids, ULONG Atid)
{
    return Tids != NULL && Atid < Tids->natids && Tids->atid_tab[Atid] == &DisownedAtidMark;
}

// ---------------------------------------------------------------------------
// Connection tids and look-ups. Ids come from adapter messages: each is compared
// unsigned against its range, so one below a base is out of range too.

void G7Iwarp_InsertTid(tid_tables* Tids, PVOID Owner, ULONG Tid)
{
    if (Tids == NULL || Tid >= Tids->ntids) return;
    PVOID const held = Tids->tid_tab[Tid];
    if (held == Owner) return;
    if (held != NULL) {
        // The adapter named an id a live connection holds: its owner keeps it, or that
        // connection's messages would reach the newcomer and it could never be found.
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "tid %u is held by %p: not given to %p", Tid, held, Owner);
        return;
    }
    Tids->tid_tab[Tid] = Owner;
    InterlockedIncrement(&Tids->tids_in_use);
}

void G7Iwarp_ClearTid(tid_tables* Tids, ULONG Tid)
{
    if (Tids == NULL || Tid >= Tids->ntids) return;
    Tids->tid_tab[Tid] = NULL;
    InterlockedDecrement(&Tids->tids_in_use);
}

PVOID G7Iwarp_LookupTid(tid_tables* Tids, ULONG Tid)
{
    return Tids != NULL && Tid < Tids->ntids ? Tids->tid_tab[Tid] : NULL;
}

PVOID G7Iwarp_LookupStid(tid_tables* Tids, ULONG Stid)
{
    if (Tids == NULL) return NULL;
    const ULONG position = Stid - (ULONG)Tids->stid_base;
    return position < Tids->nstids + Tids->nsftids ? Tids->stid_tab[position] : NULL;
}

PVOID G7Iwarp_LookupAtid(tid_tables* Tids, ULONG Atid)
{
    if (Tids == NULL || Atid >= Tids->natids) return NULL;
    PVOID const owner = Tids->atid_tab[Atid];
    return owner != &DisownedAtidMark ? owner : NULL;
}

// ---------------------------------------------------------------------------
// Filter ids.

int G7Nic_AllocFtid(tid_tables* Tids, ULONG Family)
{
    if (Tids == NULL) return -1;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tids->ftid_lock);
    LONG index;
    if (Family == (ULONG)TID_FAMILY_IPV4) {
        index = (LONG)bitmap_first_zero(Tids->ftid_bmap, Tids->nftids);
        if ((ULONG)index >= Tids->nftids) index = -1;
        else tarnet_bitmap_block_op(Tids->ftid_bmap, (ULONG)index, 0, TARNET_BITMAP_SET);
    } else {
        index = FindBlockIn(Tids->ftid_bmap, 0, Tids->nftids, kFilterBlockOrder);
    }
    KeReleaseSpinLock(&Tids->ftid_lock, irql);
    return (int)index;
}

void G7Nic_FreeFtid(tid_tables* Tids, int Index, int Family)
{
    if (Tids == NULL || Index < 0) return;
    const ULONG order = Family == TID_FAMILY_IPV4 ? 0 : kFilterBlockOrder;
    const ULONG size = 1u << order;
    if ((ULONG)Index % size != 0 || (ULONG)Index + size > Tids->nftids) return;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&Tids->ftid_lock);
    tarnet_bitmap_block_op(Tids->ftid_bmap, (ULONG)Index, order, TARNET_BITMAP_CLEAR);
    KeReleaseSpinLock(&Tids->ftid_lock, irql);
}
