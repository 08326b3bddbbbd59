// Hardware filters.
#include "nic/trace_log.h"

#include "iwarp/filter.h"

#include "iwarp/l2t.h"

#include <g7_formats.h>

#include "iwarp/lower_layer.h"
#include "iwarp/pkt_ctx_pool.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "rdma/mem.h"

namespace {

struct FieldPlace {
    UCHAR word;  // V0..V3 of the tuple
    UCHAR shift;
    UCHAR width;
};
constexpr FieldPlace kFields[FILTER_FIELD_COUNT] = {
    {0, 0, 16},  // A
    {0, 16, 1},  // B
    {0, 17, 1},  // VLAN valid
    {0, 18, 1},  // C
    {0, 19, 1},  // C2
    {0, 20, 9},  // MAC index
    {0, 29, 1},  // D
    {1, 0, 3},   // ingress port
    {1, 3, 3},   // E
    {1, 6, 8},   // IP protocol
    {1, 14, 8},  // F
    {1, 22, 8},  // H
    {2, 0, 8},   // VF
    {2, 8, 16},  // VLAN id
    {3, 0, 16},  // G
};

ULONG& Word(filter_tuple* Tuple, ULONG Index) { return (&Tuple->V0)[Index]; }
ULONG Word(const filter_tuple* Tuple, ULONG Index) { return (&Tuple->V0)[Index]; }
ULONG Mask(ULONG Width) { return Width >= 32 ? 0xFFFFFFFF : (1u << Width) - 1; }

// The tuple fields a filter uses (non-zero value or mask) and the filter-mode bit each
// needs; C and C2 are checked apart.
struct ModeGate {
    filter_field field;
    ULONG mode;
};
constexpr ModeGate kGates[] = {
    {FILTER_FIELD_D, G7NIC_FILTER_MODE_D},
    {FILTER_FIELD_INGRESS_PORT, G7NIC_FILTER_MODE_INGRESS_PORT},
    {FILTER_FIELD_VLAN_VALID, G7NIC_FILTER_MODE_VLAN_VALID},
    {FILTER_FIELD_F, G7NIC_FILTER_MODE_F},
    {FILTER_FIELD_PROTO, G7NIC_FILTER_MODE_PROTO},
    {FILTER_FIELD_A, G7NIC_FILTER_MODE_A},
    {FILTER_FIELD_MAC_INDEX, G7NIC_FILTER_MODE_MAC_INDEX},
    {FILTER_FIELD_E, G7NIC_FILTER_MODE_E},
    {FILTER_FIELD_B, G7NIC_FILTER_MODE_B},
};

constexpr ULONG kCreateBlockTag = RDMA_TAG("st02");
constexpr ULONG kDeleteBlockTag = RDMA_TAG("st04");
// A work-request block: the pkt_ctx header with the 128-byte request behind it.
constexpr ULONG kWrBlockSize = PKT_CTX_HEADER_SIZE + G7NIC_FILTER_WR_SIZE;
static_assert(kWrBlockSize == 304);

LONG StateOf(filter_entry* Entry) { return InterlockedCompareExchange(&Entry->State, 0, 0); }

ULONG TableEntries(const tid_tables* Tids) { return Tids->nftids + Tids->nsftids; }

// Reserves a free or valid entry for its creator: locked, neither valid nor pending.
// -1 when another owner holds it, -16 while a request on it is outstanding.
int TakeEntry(filter_entry* Entry)
{
    for (;;) {
        const LONG state = StateOf(Entry);
        if ((state & FILTER_STATE_LOCKED) != 0) return -1;
        // An abandoned entry is busy until the adapter's answers free it.
        if ((state & (FILTER_STATE_PENDING | FILTER_STATE_ABANDONED)) != 0) return -16;
        if (InterlockedCompareExchange(&Entry->State, FILTER_STATE_LOCKED, state) == state) break;
    }
    Entry->L2tEntry = NULL;
    RtlZeroMemory(&Entry->Match, sizeof(Entry->Match));
    return 0;
}

bool Used(const filter_match& Match, filter_field Field)
{
    return G7Nic_FilterGet(&Match.Value, Field) != 0 || G7Nic_FilterGet(&Match.Mask, Field) != 0;
}

// Whether the hardware's filter mode lets the filter use every field it uses: 0 or -95.
int CheckFilterMode(const CommonCtx* Common, const filter_match& Match)
{
    for (const ModeGate& g : kGates)
        if (Used(Match, g.field) && (Common->FilterMode & g.mode) == 0) return -95;
    const bool outerVlan = Used(Match, FILTER_FIELD_C);
    const bool function = Used(Match, FILTER_FIELD_C2);
    if (outerVlan && function) return -95;
    const bool vnic = (Common->IngressConfig & G7NIC_INGRESS_CONFIG_VNIC) != 0;
    if ((outerVlan || function) && (Common->FilterMode & G7NIC_FILTER_MODE_C) == 0) return -95;
    if ((outerVlan && vnic) || (function && !vnic)) return -95;
    return 0;
}

// The filter's tuple field as the request packs it: value << ValueShift | mask << MaskShift.
ULONG Pack(const filter_match& Match, filter_field Field, ULONG ValueShift, ULONG MaskShift)
{
    return G7Nic_FilterGet(&Match.Value, Field) << ValueShift | G7Nic_FilterGet(&Match.Mask, Field) << MaskShift;
}

// The flags word (offset 20) of a filter's control word.
ULONG ControlFlags(ULONG Control)
{
    ULONG w = 0;
    if ((Control & FILTER_CTRL_C0) != 0) w |= G7NIC_FILTER_WR_C0;
    if ((Control & FILTER_CTRL_C1) != 0) w |= G7NIC_FILTER_WR_C1;
    const ULONG action = Control >> FILTER_CTRL_ACTION_SHIFT & 3;
    if (action == FILTER_ACTION_DROP) w |= G7NIC_FILTER_WR_DROP;
    if (action == FILTER_ACTION_SWITCH) w |= G7NIC_FILTER_WR_SWITCH;
    if ((Control & FILTER_CTRL_STEER) != 0) w |= G7NIC_FILTER_WR_STEER;
    if ((Control & FILTER_CTRL_QUEUE_VALID) != 0) w |= G7NIC_FILTER_WR_QUEUE_VALID;
    if ((Control & FILTER_CTRL_C17) != 0) w |= G7NIC_FILTER_WR_C17;
    if ((Control & FILTER_CTRL_C18) != 0) w |= G7NIC_FILTER_WR_C18;
    w |= (Control >> FILTER_CTRL_EPORT_SHIFT & 3) << G7NIC_FILTER_WR_EPORT_SHIFT;
    if ((Control & FILTER_CTRL_C21) != 0) w |= G7NIC_FILTER_WR_C21;
    if ((Control & FILTER_CTRL_MAC_REWRITE) != 0) w |= G7NIC_FILTER_WR_MAC_REWRITE;
    w |= (Control >> FILTER_CTRL_C23_SHIFT & 3) << G7NIC_FILTER_WR_C23_SHIFT;
    return w;
}

void PutPair16(PUCHAR At, ULONG Value, ULONG Mask)
{
    G7PutBe16(At, (USHORT)Value);
    G7PutBe16(At + 2, (USHORT)Mask);
}

// The programming request of an entry whose filter tid is Tid.
void BuildFilterWr(const filter_entry* Entry, ULONG Tid, ULONG ReplyQueue, PUCHAR Wr)
{
    const filter_match& s = Entry->Match;
    const ULONG control = s.Control;
    Wr[G7NIC_WR_OPCODE] = G7NIC_WR_OP_FILTER;
    Wr[G7NIC_WR_LEN16] = G7NIC_FILTER_WR_SIZE / 16;
    ULONG w16 = Tid << G7NIC_FILTER_TID_SHIFT | (control >> FILTER_CTRL_QUEUE_SHIFT & FILTER_CTRL_QUEUE_MASK);
    if ((control & FILTER_CTRL_IPV6) != 0) w16 |= G7NIC_FILTER_WR_IPV6;
    G7PutBe32(Wr + G7NIC_FILTER_WR_TID, w16);
    // A switch filter rewrites through its L2T entry: the entry's index goes with the flags.
    const ULONG l2t = Entry->L2tEntry != NULL ? ((const l2t_entry*)Entry->L2tEntry)->hw_index & 0xFFFF : 0;
    G7PutBe32(Wr + G7NIC_FILTER_WR_FLAGS, ControlFlags(control) | l2t);
    PutPair16(Wr + G7NIC_FILTER_WR_FIELD_A, G7Nic_FilterGet(&s.Value, FILTER_FIELD_A),
              G7Nic_FilterGet(&s.Mask, FILTER_FIELD_A));
    const ULONG w28 = Pack(s, FILTER_FIELD_B, 31, 30) | Pack(s, FILTER_FIELD_VLAN_VALID, 29, 27) |
                      Pack(s, FILTER_FIELD_C, 28, 26) | (ReplyQueue & 0xFFFF);
    G7PutBe32(Wr + G7NIC_FILTER_WR_WORD28, w28);
    const ULONG w32 = Pack(s, FILTER_FIELD_MAC_INDEX, G7NIC_FILTER_WR_MAC_INDEX_SHIFT,
                           G7NIC_FILTER_WR_MAC_INDEX_MASK_SHIFT) |
                      Pack(s, FILTER_FIELD_D, 13, 12) |
                      Pack(s, FILTER_FIELD_INGRESS_PORT, G7NIC_FILTER_WR_INGRESS_PORT_SHIFT,
                           G7NIC_FILTER_WR_INGRESS_PORT_MASK_SHIFT) |
                      Pack(s, FILTER_FIELD_E, G7NIC_FILTER_WR_E_SHIFT, 0);
    G7PutBe32(Wr + G7NIC_FILTER_WR_WORD32, w32);
    G7PutBe32(Wr + G7NIC_FILTER_WR_PROTO, Pack(s, FILTER_FIELD_PROTO, 24, 16) | Pack(s, FILTER_FIELD_F, 8, 0));
    PutPair16(Wr + G7NIC_FILTER_WR_VLAN, G7Nic_FilterGet(&s.Value, FILTER_FIELD_VLAN),
              G7Nic_FilterGet(&s.Mask, FILTER_FIELD_VLAN));
    PutPair16(Wr + G7NIC_FILTER_WR_FIELD_G, G7Nic_FilterGet(&s.Value, FILTER_FIELD_G),
              G7Nic_FilterGet(&s.Mask, FILTER_FIELD_G));
    RtlCopyMemory(Wr + G7NIC_FILTER_WR_LOCAL_IP, s.Value.LocalIp, 16);
    RtlCopyMemory(Wr + G7NIC_FILTER_WR_LOCAL_IP + 16, s.Mask.LocalIp, 16);
    RtlCopyMemory(Wr + G7NIC_FILTER_WR_PEER_IP, s.Value.PeerIp, 16);
    RtlCopyMemory(Wr + G7NIC_FILTER_WR_PEER_IP + 16, s.Mask.PeerIp, 16);
    PutPair16(Wr + G7NIC_FILTER_WR_LOCAL_PORT, s.Value.LocalPort, s.Mask.LocalPort);
    PutPair16(Wr + G7NIC_FILTER_WR_PEER_PORT, s.Value.PeerPort, s.Mask.PeerPort);
    if ((control & FILTER_CTRL_MAC_REWRITE) != 0)
        RtlCopyMemory(Wr + G7NIC_FILTER_WR_MAC, s.Unsent + FILTER_MATCH_REWRITE_MAC, 6);
}

// The firmware event queue the replies go to, or -1 when the function has none.
LONG ReplyQueue(CommonCtx* Common)
{
    NicCtx* adapter = Common->Adapter;
    if (adapter == NULL || adapter->QueueCounts.FwEvt == 0) return -1;
    return (LONG)adapter->FwEventQue.Header.RelQueueId;
}

// A pool block with the pkt_ctx header and a zeroed request, sent on the control ring;
// the block is freed when the adapter has taken it.
pkt_ctx* AllocWrBlock(ULONG Tag)
{
    auto* block = (pkt_ctx*)rdma_zalloc(kWrBlockSize, Tag);
    if (block == NULL) return NULL;
    block->Data = block->Inline;
    block->DataLength = G7NIC_FILTER_WR_SIZE;
    block->ControlQueue = 1;
    return block;
}

int SendWrBlock(CommonCtx* Common, pkt_ctx* Block, ULONG Tag)
{
    int rc = G7Iwarp_OfldSend(&Common->LldPort, Block);
    if (rc != 0) ExFreePoolWithTag(Block, Tag);
    return rc;
}

// The filter-table entry of a server-filter tid: the server-filter tids follow the
// server tids, and their entries the F filter entries. -1 for a tid outside them.
LONG ServerFilterIndex(const tid_tables* Tids, int Sftid)
{
    const ULONG position = (ULONG)(Sftid - Tids->stid_base);
    if (position < Tids->nstids || position >= Tids->nstids + Tids->nsftids) return -1;
    return (LONG)(Tids->nftids + position - Tids->nstids);
}

// The delete request of the entry at Index, in Block (freed here when the send fails).
int SendDelete(CommonCtx* Common, ULONG Index, filter_entry* Entry, pkt_ctx* Block)
{
    PUCHAR wr = Block->Data;
    const LONG reply = ReplyQueue(Common);
    wr[G7NIC_WR_OPCODE] = G7NIC_WR_OP_FILTER;
    wr[G7NIC_WR_LEN16] = G7NIC_FILTER_WR_SIZE / 16;
    ULONG w16 = (Common->TidTables->ftid_base + Index) << G7NIC_FILTER_TID_SHIFT;
    if ((Entry->Match.Control & FILTER_CTRL_IPV6) != 0) w16 |= G7NIC_FILTER_WR_IPV6;
    if (reply < 0) w16 |= G7NIC_FILTER_WR_NO_REPLY;
    G7PutBe32(wr + G7NIC_FILTER_WR_TID, w16);
    G7PutBe32(wr + G7NIC_FILTER_WR_FLAGS, G7NIC_FILTER_WR_DELETE);
    if (reply >= 0) G7PutBe16(wr + G7NIC_FILTER_WR_REPLY_QUEUE, (USHORT)reply);
    return SendWrBlock(Common, Block, kDeleteBlockTag);
}

// Sends the delete of an abandoned entry, once: queued behind whatever request is out,
// its reply is the last the entry gets. When it cannot be sent the entry stays
// abandoned, and the next reply or take tries again.
void _QueueAbandonedDelete(CommonCtx* Common, ULONG Index, filter_entry* Entry)
{
    LONG was;
    for (;;) {
        was = StateOf(Entry);
        if ((was & FILTER_STATE_DELETE_QUEUED) != 0) return;
        // Pending and not programmed: the create is still out, and answers first.
        const BOOLEAN create_out = (was & FILTER_STATE_PENDING) != 0 && (was & FILTER_STATE_VALID) == 0;
        const LONG queued =
            was | FILTER_STATE_DELETE_QUEUED | FILTER_STATE_PENDING | (create_out ? FILTER_STATE_CREATE_OUT : 0);
        if (InterlockedCompareExchange(&Entry->State, queued, was) == was) break;
    }
    pkt_ctx* block = AllocWrBlock(kDeleteBlockTag);
    const int rc = block != NULL ? SendDelete(Common, Index, Entry, block) : -12;
    if (rc == 0) return;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "filter %u: the delete of an abandoned entry failed %d", Index, rc);
    // Pending only if the request it followed is still out.
    InterlockedAnd(&Entry->State, ~(LONG)(FILTER_STATE_DELETE_QUEUED | FILTER_STATE_CREATE_OUT |
                                          ((was & FILTER_STATE_PENDING) == 0 ? FILTER_STATE_PENDING : 0)));
}

// TakeEntry for a create at Index: an abandoned entry whose delete could not be sent
// (nothing is out for it) gets it sent now, and stays busy until it is answered.
int TakeEntryOf(CommonCtx* Common, ULONG Index, filter_entry* Entry)
{
    const int rc = TakeEntry(Entry);
    const LONG state = StateOf(Entry);
    if (rc == -16 && (state & FILTER_STATE_ABANDONED) != 0 && (state & FILTER_STATE_PENDING) == 0)
        _QueueAbandonedDelete(Common, Index, Entry);
    return rc;
}

int CompleteCreate(CommonCtx* Common, ULONG Index, filter_entry* Entry)
{
    int rc = tarnet_send_filter_wr(Common, Index);
    if (rc != 0) tarnet_clear_filter_entry(Common, Entry);
    return rc;
}

}  // namespace

ULONG G7Nic_FilterGet(const filter_tuple* Tuple, filter_field Field)
{
    const FieldPlace& p = kFields[Field];
    return Word(Tuple, p.word) >> p.shift & Mask(p.width);
}

void G7Nic_FilterSet(filter_tuple* Tuple, filter_field Field, ULONG Value)
{
    const FieldPlace& p = kFields[Field];
    const ULONG mask = Mask(p.width) << p.shift;
    ULONG& w = Word(Tuple, p.word);
    w = (w & ~mask) | (Value << p.shift & mask);
}

int tarnet_check_filter_match(const CommonCtx* Common, filter_match* Match)
{
    int rc = CheckFilterMode(Common, *Match);
    if (rc != 0) return rc;
    if (G7Nic_FilterGet(&Match->Value, FILTER_FIELD_H) > 7 || (G7Nic_FilterGet(&Match->Value, FILTER_FIELD_VF) & 0x80) != 0)
        return -34;
    // The function match's masks are 3 and 7 bits wide in the hardware.
    G7Nic_FilterSet(&Match->Mask, FILTER_FIELD_H, G7Nic_FilterGet(&Match->Mask, FILTER_FIELD_H) & 7);
    G7Nic_FilterSet(&Match->Mask, FILTER_FIELD_VF, G7Nic_FilterGet(&Match->Mask, FILTER_FIELD_VF) & 0x7F);
    return 0;
}

filter_entry* G7Nic_FilterEntry(CommonCtx* Common, ULONG Index)
{
    tid_tables* tids = Common != NULL ? Common->TidTables : NULL;
    if (tids == NULL || tids->ftid_tab == NULL || Index >= TableEntries(tids)) return NULL;
    return &tids->ftid_tab[Index];
}

int tarnet_filter_writable(filter_entry* Entry)
{
    const LONG state = StateOf(Entry);
    if ((state & FILTER_STATE_LOCKED) != 0) return -1;
    if ((state & FILTER_STATE_PENDING) != 0) return -16;
    return 0;
}

void tarnet_clear_filter_entry(CommonCtx* Common, filter_entry* Entry)
{
    UNREFERENCED_PARAMETER(Common);
    Entry->L2tEntry = NULL;
    RtlZeroMemory(&Entry->Match, sizeof(Entry->Match));
    // The state goes last: a reader that sees the entry free finds it empty.
    InterlockedExchange(&Entry->State, 0);
}

int tarnet_send_filter_wr(CommonCtx* Common, ULONG Index)
{
    filter_entry* entry = G7Nic_FilterEntry(Common, Index);
    if (entry == NULL) return -7;
    pkt_ctx* block = AllocWrBlock(kCreateBlockTag);
    if (block == NULL) return -12;
    const LONG reply = ReplyQueue(Common);
    // A create always asks for a reply; without an event queue it goes nowhere.
    BuildFilterWr(entry, Common->TidTables->ftid_base + Index, reply >= 0 ? (ULONG)reply : 0, block->Data);
    InterlockedOr(&entry->State, FILTER_STATE_PENDING);
    int rc = SendWrBlock(Common, block, kCreateBlockTag);
    if (rc != 0) InterlockedAnd(&entry->State, ~(LONG)FILTER_STATE_PENDING);
    return rc;
}

int tarnet_remove_filter_entry(CommonCtx* Common, ULONG Index)
{
    filter_entry* entry = G7Nic_FilterEntry(Common, Index);
    if (entry == NULL) return -7;
    pkt_ctx* block = NULL;
    for (;;) {
        const LONG state = StateOf(entry);
        int rc = (state & FILTER_STATE_LOCKED) != 0    ? -1
                 : (state & FILTER_STATE_PENDING) != 0 ? -16
                 : (state & FILTER_STATE_VALID) == 0   ? 1
                                                       : 0;
        if (rc != 0) {
            if (block != NULL) ExFreePoolWithTag(block, kDeleteBlockTag);
            return rc > 0 ? 0 : rc;  // an entry never programmed has nothing to delete
        }
        if (block == NULL) {
            block = AllocWrBlock(kDeleteBlockTag);
            if (block == NULL) return -12;
            continue;  // the state is looked at again with the block in hand
        }
        if (InterlockedCompareExchange(&entry->State, state | FILTER_STATE_PENDING, state) == state) break;
    }
    int rc = SendDelete(Common, Index, entry, block);
    if (rc != 0) InterlockedAnd(&entry->State, ~(LONG)FILTER_STATE_PENDING);
    return rc;
}

void G7Nic_AbandonFilter(CommonCtx* Common, ULONG Index)
{
    filter_entry* entry = G7Nic_FilterEntry(Common, Index);
    if (entry == NULL) return;
    LONG state;
    for (;;) {
        state = StateOf(entry);
        if ((state & FILTER_STATE_PENDING) == 0 || (state & FILTER_STATE_ABANDONED) != 0) return;
        // A programmed entry that is pending has its delete out already: that delete's
        // answer is the one that frees it.
        LONG abandoned = (state & ~(LONG)FILTER_STATE_LOCKED) | FILTER_STATE_ABANDONED;
        if ((state & FILTER_STATE_VALID) != 0) abandoned |= FILTER_STATE_DELETE_QUEUED;
        if (InterlockedCompareExchange(&entry->State, abandoned, state) == state) break;
    }
    if ((state & FILTER_STATE_VALID) == 0) _QueueAbandonedDelete(Common, Index, entry);
}

int G7Nic_RemoveFilter(CommonCtx* Common, ULONG Index)
{
    filter_entry* entry = G7Nic_FilterEntry(Common, Index);
    if (entry == NULL) return -7;
    InterlockedAnd(&entry->State, ~(LONG)FILTER_STATE_LOCKED);
    const int rc = tarnet_remove_filter_entry(Common, Index);
    if (rc != -16) return rc;
    // The create is still out: refused now, the delete would never be sent. The entry
    // is given up instead, and its delete follows the create.
    G7Nic_AbandonFilter(Common, Index);
    return 0;
}

int G7Nic_CreateL2Filter(CommonCtx* Common, ULONG Index, ULONG IngressQueue, ULONG MacIndex, int Nvgre, int Vxlan,
                         int Ipv6)
{
    tid_tables* tids = Common->TidTables;
    if (tids == NULL || tids->ftid_tab == NULL) return -7;
    // The filters proper, or the table's last entry (a server-filter slot kept for it).
    if (Index >= tids->nftids && Index != TableEntries(tids) - 1) return -7;
    filter_entry* entry = &tids->ftid_tab[Index];
    int rc = TakeEntryOf(Common, Index, entry);
    if (rc != 0) return rc;

    filter_match& s = entry->Match;
    const ULONG port = G7Nic_GetPortId(&Common->LldPort) & 7;
    if (Nvgre != 0 || Vxlan != 0) {
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_PROTO, Nvgre != 0 ? 47 : 17);
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_PROTO, 0xFF);
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_INGRESS_PORT, port);
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_INGRESS_PORT, 7);
        if (Nvgre == 0) {
            s.Value.LocalPort = (USHORT)Common->Adapter->Config.VxLanPort;
            s.Mask.LocalPort = 0xFFFF;
        }
    } else {
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_MAC_INDEX, MacIndex & 0x1FF);
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_MAC_INDEX, 0x1FF);
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_E, 0);
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_E, 7);
    }
    s.Control = (IngressQueue & FILTER_CTRL_QUEUE_MASK) << FILTER_CTRL_QUEUE_SHIFT | FILTER_CTRL_STEER |
                FILTER_CTRL_QUEUE_VALID | (Ipv6 != 0 ? FILTER_CTRL_IPV6 : 0);

    rc = tarnet_check_filter_match(Common, &s);
    if (rc != 0) {
        tarnet_clear_filter_entry(Common, entry);
        return rc;
    }
    s.Control |= FILTER_CTRL_C0;
    return CompleteCreate(Common, Index, entry);
}

int G7Iwarp_CreateServerFilter(lld_port* Port, int Sftid, const SOCKADDR* Address, USHORT VlanNetworkOrder,
                               ULONG SteerQueue, ULONG PortValue, ULONG PortMask)
{
    CommonCtx* common = Port != NULL ? Port->Common : NULL;
    tid_tables* tids = common != NULL ? common->TidTables : NULL;
    if (tids == NULL || tids->ftid_tab == NULL || Address == NULL) return -7;
    // A tid outside the server-filter range would name an entry beyond the table.
    const LONG index = ServerFilterIndex(tids, Sftid);
    if (index < 0) return -7;
    filter_entry* entry = &tids->ftid_tab[index];
    int rc = TakeEntryOf(common, (ULONG)index, entry);
    if (rc != 0) return rc;

    filter_match& s = entry->Match;
    const bool ipv6 = Address->sa_family == AF_INET6;
    if (ipv6) {
        const SOCKADDR_IN6* a = (const SOCKADDR_IN6*)Address;
        s.Value.LocalPort = RtlUshortByteSwap(a->sin6_port);
        RtlCopyMemory(s.Value.LocalIp, a->sin6_addr.u.Byte, 16);
        RtlFillMemory(s.Mask.LocalIp, 16, 0xFF);
    } else {
        const SOCKADDR_IN* a = (const SOCKADDR_IN*)Address;
        s.Value.LocalPort = RtlUshortByteSwap(a->sin_port);
        RtlCopyMemory(s.Value.LocalIp, &a->sin_addr, 4);
        RtlFillMemory(s.Mask.LocalIp, 4, 0xFF);
    }
    s.Mask.LocalPort = 0xFFFF;
    if ((common->FilterMode & G7NIC_FILTER_MODE_INGRESS_PORT) != 0) {
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_INGRESS_PORT, PortValue & 7);
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_INGRESS_PORT, PortMask & 7);
    }
    if (VlanNetworkOrder != 0 && (common->FilterMode & G7NIC_FILTER_MODE_VLAN_VALID) != 0) {
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_VLAN_VALID, 1);
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_VLAN_VALID, 1);
        G7Nic_FilterSet(&s.Value, FILTER_FIELD_VLAN, RtlUshortByteSwap(VlanNetworkOrder));
        G7Nic_FilterSet(&s.Mask, FILTER_FIELD_VLAN, 0xFFFF);
    }
    s.Control = (SteerQueue & FILTER_CTRL_QUEUE_MASK) << FILTER_CTRL_QUEUE_SHIFT | FILTER_CTRL_STEER |
                FILTER_CTRL_QUEUE_VALID | (ipv6 ? FILTER_CTRL_IPV6 : 0);
    return CompleteCreate(common, (ULONG)index, entry);
}

int G7Iwarp_RemoveServerFilter(lld_port* Port, int Sftid)
{
    CommonCtx* common = Port != NULL ? Port->Common : NULL;
    tid_tables* tids = common != NULL ? common->TidTables : NULL;
    if (tids == NULL) return -7;
    const LONG index = ServerFilterIndex(tids, Sftid);
    if (index < 0) return -7;
    return G7Nic_RemoveFilter(common, (ULONG)index);
}

int tarnet_get_filter_hits(CommonCtx* Common, ULONG Index, ULONG64* Hits)
{
    tid_tables* tids = Common->TidTables;
    if (tids == NULL || Index >= tids->nftids) return -7;
    if ((StateOf(&tids->ftid_tab[Index]) & FILTER_STATE_VALID) == 0) return -22;
    const ULONG base = READ_REGISTER_ULONG((volatile ULONG*)(Common->RegisterWindow + G7NIC_REG_TCB_BASE));
    UCHAR count[4];
    int rc = G7Nic_VbdReadMemType(Common, G7NIC_MEMTYPE_TCB,
                                  base + (Index + tids->ftid_base) * G7NIC_TCB_SIZE + G7NIC_TCB_FILTER_HITS,
                                  sizeof(count), count);
    if (rc != 0) return rc;
    *Hits = G7GetBe32(count);
    return 0;
}

void G7Iwarp_FilterRpl(CommonCtx* Common, const UCHAR* Reply)
{
    tid_tables* tids = Common->TidTables;
    if (tids == NULL || tids->ftid_tab == NULL) return;
    const ULONG tid = G7CplTid(Reply);
    // A tid outside the filters (one just below the base too) is no filter's reply.
    const ULONG index = tid - tids->ftid_base;
    if (tid < tids->ftid_base || index >= TableEntries(tids)) return;
    filter_entry* entry = &tids->ftid_tab[index];
    const ULONG status = Reply[G7NIC_SET_TCB_RPL_STATUS] >> G7NIC_SET_TCB_RPL_STATUS_SHIFT & 7;
    const LONG now = StateOf(entry);
    if ((now & FILTER_STATE_ABANDONED) != 0) {
        // Nobody owns the entry. The delete's answer frees it, deleted or refused (a
        // refused delete is the last word the entry gets: it must not stay busy for
        // ever); the create's, ahead of a queued delete, changes nothing. With no delete
        // out, a failed create's frees it and a filter programmed late is deleted.
        const BOOLEAN delete_out = (now & FILTER_STATE_DELETE_QUEUED) != 0;
        if (status == G7NIC_FILTER_RPL_DELETED) {
            tarnet_clear_filter_entry(Common, entry);
        } else if ((now & FILTER_STATE_CREATE_OUT) != 0) {
            InterlockedAnd(&entry->State, ~(LONG)FILTER_STATE_CREATE_OUT);
        } else if (status != G7NIC_FILTER_RPL_PROGRAMMED) {
            if (delete_out)
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "filter %u: delete of an abandoned entry refused (%u)",
                         index, status);
            tarnet_clear_filter_entry(Common, entry);
        } else if (!delete_out) {
            // The create's answer: nothing is out any more, and the filter is there.
            InterlockedAnd(&entry->State, ~(LONG)FILTER_STATE_PENDING);
            InterlockedOr(&entry->State, FILTER_STATE_VALID);
            _QueueAbandonedDelete(Common, index, entry);
        }
        return;
    }
    if (status == G7NIC_FILTER_RPL_PROGRAMMED) {
        const LONG smt = (LONG)Reply[G7NIC_SET_TCB_RPL_SMT_INDEX] << FILTER_STATE_SMT_SHIFT;
        for (;;) {
            const LONG state = StateOf(entry);
            const LONG programmed = (state & FILTER_STATE_LOCKED) | FILTER_STATE_VALID | smt;
            if (InterlockedCompareExchange(&entry->State, programmed, state) == state) break;
        }
        return;
    }
    if (status == G7NIC_FILTER_RPL_SMT_FULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "filter %u setup failed due to full SMT", index);
    } else if (status != G7NIC_FILTER_RPL_DELETED) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "filter %u setup failed with error %u", index, status);
    }
    tarnet_clear_filter_entry(Common, entry);
}
