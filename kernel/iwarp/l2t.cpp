// The L2T: the host's hash of next hops with their adapter indexes and reference counts,
// the L2T write request that programs an entry, the text dump of the table and the trace
// of an entry the adapter read back.
#include "nic/trace_log.h"

#include "iwarp/l2t.h"

#include <g7_formats.h>
#include <g7_rdma_formats.h>
#include <ntstrsafe.h>

#include "iwarp/adapter_access.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/lower_layer.h"
#include "iwarp/pkt_ctx_pool.h"
#include "iwarp/route.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/tx_wr.h"
#include "rdma/mem.h"
#include "rdma/skb.h"

namespace {

constexpr ULONG kL2tTag = RDMA_TAG("l2t_");
constexpr ULONG kSlotTag = RDMA_TAG("pfx_");
constexpr ULONG kRequestTag = RDMA_TAG("l2t2");
// The write request travels right behind the pkt_ctx header.
constexpr ULONG kRequestBlockSize = PKT_CTX_HEADER_SIZE + G7NIC_L2T_WRITE_REQ_SIZE;

// A dump line is written only while this much of the output is left, which also holds
// the longest line whole.
constexpr ULONG kDumpLineRoom = 128;

constexpr ULONG kGoldenRatio = 0x9E3779B9;
constexpr int kExists = 17;
constexpr int kNoMemory = 12;

// The function key of the entries the table's own driver adds: the physical function's
// on the host, the virtual function's own in a guest's table.
constexpr ULONG kOwnEntries = 0;

// L2T_READ_RPL as the adapter sends it.
constexpr ULONG kReadReplySize = 16;
constexpr ULONG kReadReplyIndexMask = 0x3FF;

}  // namespace

// One hash slot (pool tag "pfx_"): the key and the entry it finds.
struct l2t_hash_slot {
    l2t_entry* entry;
    USHORT family;
    UCHAR ipv4[4];
    UCHAR ipv6[16];
    ULONG channel;
    USHORT vlan;
    ULONG function;  // kOwnEntries, or the virtual function the entry was added for + 1
};

namespace {

bool _KnownFamily(const SOCKADDR* Destination)
{
    return Destination->sa_family == AF_INET || Destination->sa_family == AF_INET6;
}

const UCHAR* _AddressOf(const SOCKADDR* Destination)
{
    if (Destination->sa_family == AF_INET) return (const UCHAR*)&((const SOCKADDR_IN*)Destination)->sin_addr;
    return ((const SOCKADDR_IN6*)Destination)->sin6_addr.u.Byte;
}

ULONG _AddressLength(USHORT Family) { return Family == AF_INET ? 4 : 16; }

// One round of Bob Jenkins' lookup2 mix; the hash is c.
ULONG _Lookup2Mix(ULONG a, ULONG b, ULONG c)
{
    a -= b; a -= c; a ^= c >> 13;
    b -= c; b -= a; b ^= a << 8;
    c -= a; c -= b; c ^= b >> 13;
    a -= b; a -= c; a ^= c >> 12;
    b -= c; b -= a; b ^= a << 16;
    c -= a; c -= b; c ^= b >> 5;
    a -= b; a -= c; a ^= c >> 3;
    b -= c; b -= a; b ^= a << 10;
    c -= a; c -= b; c ^= b >> 15;
    return c;
}

bool _SlotMatches(const l2t_hash_slot* Slot, const SOCKADDR* Destination, ULONG Channel, USHORT VlanId,
                  ULONG Function)
{
    if (Slot->family != Destination->sa_family || Slot->channel != Channel || Slot->vlan != VlanId ||
        Slot->function != Function)
        return false;
    const UCHAR* mine = Slot->family == AF_INET ? Slot->ipv4 : Slot->ipv6;
    return memcmp(mine, _AddressOf(Destination), _AddressLength(Slot->family)) == 0;
}

void _FreeEntry(l2t_entry* Entry)
{
    // A virtual function's entries are longer records of its own tag.
    ExFreePool(Entry);
}

// The write request of an entry as it stands (table lock held), at Request.
void _BuildWriteRequest(PUCHAR Request, const l2t_entry* Entry)
{
    G7PutTpWrHeader(Request, G7NIC_L2T_WRITE_REQ_SIZE, 0);
    Request[G7NIC_L2T_WRITE_CPL] = G7NIC_CPL_L2T_WRITE_REQ;
    Request[G7NIC_L2T_WRITE_CHANNEL] = (UCHAR)Entry->channel;
    G7PutBe16(Request + G7NIC_L2T_WRITE_INDEX, Entry->hw_index);
    const ULONG priority = Entry->priority == L2T_NO_PRIORITY ? 0 : Entry->priority;
    G7PutBe16(Request + G7NIC_L2T_WRITE_VLAN,
              (USHORT)(priority << G7NIC_L2T_PRIO_SHIFT | (Entry->vlan & G7NIC_L2T_VLAN_MASK)));
    RtlCopyMemory(Request + G7NIC_L2T_WRITE_MAC, Entry->mac, sizeof(Entry->mac));
}

// Home slots are the upper half: an adapter that reports fewer than two entries has
// none, and such a table never holds an entry.
bool _HasHomeSlots(const l2t_table* Table) { return Table->size >= 2; }

l2t_table* _TableOfDevice(NicCtx* Adapter)
{
    xriw_dev* dev = xriw_adapter_to_dev(Adapter);
    if (dev == NULL || dev->rdev.slot == NULL) return NULL;
    return dev->rdev.slot->l2t;
}

}  // namespace

ULONG l2t_home_slot(const l2t_table* Table, const SOCKADDR* Destination, ULONG Channel, USHORT VlanId)
{
    const UCHAR* address = _AddressOf(Destination);
    const UCHAR* last4 = Destination->sa_family == AF_INET ? address : address + 12;
    const ULONG x = (ULONG)(LONG)(CHAR)(last4[0] ^ last4[1] ^ last4[2] ^ last4[3]);
    const ULONG h = _Lookup2Mix(x + kGoldenRatio, Channel + kGoldenRatio, VlanId);
    const ULONG half = Table->size / 2;
    return half != 0 ? half + h % half : 0;
}

namespace {

// The hash with the function key: an entry a virtual function added through the channel
// is its own (see xriw_l2t_add_for_vf).
l2t_entry* _Lookup(l2t_table* Table, const SOCKADDR* Destination, ULONG Channel, USHORT VlanId, ULONG Function)
{
    if (!_HasHomeSlots(Table)) return NULL;
    // Bounded by the table's size: a full table has no empty slot to end the search.
    ULONG i = l2t_home_slot(Table, Destination, Channel, VlanId);
    for (ULONG probed = 0; probed < Table->size; probed++, i = (i + 1) % Table->size) {
        const l2t_hash_slot* slot = Table->slots[i];
        if (slot == NULL) return NULL;
        if (_SlotMatches(slot, Destination, Channel, VlanId, Function)) return slot->entry;
    }
    return NULL;
}

int _Insert(l2t_table* Table, const SOCKADDR* Destination, ULONG Channel, l2t_entry* Entry, USHORT VlanId,
            ULONG Function)
{
    if (!_HasHomeSlots(Table)) return kNoMemory;
    if (_Lookup(Table, Destination, Channel, VlanId, Function) != NULL) return kExists;
    auto* slot = (l2t_hash_slot*)rdma_zalloc(sizeof(l2t_hash_slot), kSlotTag);
    if (slot == NULL) return kNoMemory;
    slot->entry = Entry;
    slot->family = Destination->sa_family;
    RtlCopyMemory(slot->family == AF_INET ? slot->ipv4 : slot->ipv6, _AddressOf(Destination),
                  _AddressLength(slot->family));
    slot->channel = Channel;
    slot->vlan = VlanId;
    slot->function = Function;
    ULONG i = l2t_home_slot(Table, Destination, Channel, VlanId);
    for (ULONG probed = 0; probed < Table->size; probed++, i = (i + 1) % Table->size) {
        if (Table->slots[i] == NULL) {
            Table->slots[i] = slot;
            return 0;
        }
    }
    rdma_free(slot, kSlotTag);
    return kNoMemory;
}

// The home slot of the key a slot holds.
ULONG _HomeOfSlot(const l2t_table* Table, const l2t_hash_slot* Slot)
{
    SOCKADDR_INET key;
    RtlZeroMemory(&key, sizeof(key));
    key.si_family = Slot->family;
    if (Slot->family == AF_INET) RtlCopyMemory(&key.Ipv4.sin_addr, Slot->ipv4, sizeof(Slot->ipv4));
    else RtlCopyMemory(&key.Ipv6.sin6_addr, Slot->ipv6, sizeof(Slot->ipv6));
    return l2t_home_slot(Table, (const SOCKADDR*)&key, Slot->channel, Slot->vlan);
}

// Takes the slot at Index out of the table and moves each slot after it in the same run
// back into the gap when its home slot allows, so that no search for an entry beyond the
// emptied slot ends there (which would leave that entry unreachable for good, its index
// with it). The table's lock held.
void _RemoveSlotAt(l2t_table* Table, ULONG Index)
{
    l2t_hash_slot* removed = Table->slots[Index];
    Table->slots[Index] = NULL;
    ULONG gap = Index;
    ULONG j = (Index + 1) % Table->size;
    for (ULONG step = 1; step < Table->size && Table->slots[j] != NULL; step++, j = (j + 1) % Table->size) {
        const ULONG home = _HomeOfSlot(Table, Table->slots[j]);
        // A slot whose home lies cyclically in (gap, j] is found before the gap: it stays.
        const bool stays = gap < j ? home > gap && home <= j : home > gap || home <= j;
        if (stays) continue;
        Table->slots[gap] = Table->slots[j];
        Table->slots[j] = NULL;
        gap = j;
    }
    rdma_free(removed, kSlotTag);
}

int _Delete(l2t_table* Table, ULONG Channel, const SOCKADDR* Destination, USHORT VlanId, ULONG Function)
{
    if (!_HasHomeSlots(Table)) return 1;
    ULONG i = l2t_home_slot(Table, Destination, Channel, VlanId);
    for (ULONG probed = 0; probed < Table->size; probed++, i = (i + 1) % Table->size) {
        const l2t_hash_slot* slot = Table->slots[i];
        if (slot == NULL) return 1;
        if (!_SlotMatches(slot, Destination, Channel, VlanId, Function)) continue;
        _RemoveSlotAt(Table, i);
        return 0;
    }
    return 1;
}

}  // namespace

l2t_entry* l2t_hash_lookup(l2t_table* Table, const SOCKADDR* Destination, ULONG Channel, USHORT VlanId)
{
    return _Lookup(Table, Destination, Channel, VlanId, kOwnEntries);
}

int l2t_hash_insert(l2t_table* Table, const SOCKADDR* Destination, ULONG Channel, l2t_entry* Entry, USHORT VlanId)
{
    return _Insert(Table, Destination, Channel, Entry, VlanId, kOwnEntries);
}

int l2t_hash_del(l2t_table* Table, ULONG Channel, const SOCKADDR* Destination, USHORT VlanId)
{
    return _Delete(Table, Channel, Destination, VlanId, kOwnEntries);
}

l2t_table* xriw_l2t_init(ULONG Size)
{
    auto* table = (l2t_table*)rdma_zalloc(sizeof(l2t_table), kL2tTag);
    if (table == NULL) return NULL;
    table->slots = (l2t_hash_slot**)rdma_zalloc((SIZE_T)(Size != 0 ? Size : 1) * sizeof(l2t_hash_slot*), kL2tTag);
    if (table->slots == NULL || id_table_init(&table->hw_indexes, 0, Size, 0, 0) != 0) {
        rdma_free(table->slots, kL2tTag);
        rdma_free(table, kL2tTag);
        return NULL;
    }
    KeInitializeSpinLock(&table->lock);
    table->size = Size;
    return table;
}

void l2t_free_table(l2t_table* Table)
{
    if (Table == NULL) return;
    // Each entry sits in exactly one slot (an insert refuses a second one of its key).
    for (ULONG i = 0; i < Table->size; i++) {
        l2t_hash_slot* slot = Table->slots[i];
        if (slot == NULL) continue;
        Table->slots[i] = NULL;
        if (slot->entry != NULL) {
            // A virtual function's entry (it has an owner) carries the physical
            // function's index, which its own allocator never handed out.
            if (slot->entry->owner == NULL && slot->entry->hw_index < Table->size)
                id_table_free(&Table->hw_indexes, slot->entry->hw_index);
            _FreeEntry(slot->entry);
        }
        rdma_free(slot, kSlotTag);
    }
    id_table_destroy(&Table->hw_indexes);
    rdma_free(Table->slots, kL2tTag);
    rdma_free(Table, kL2tTag);
}

namespace {

// Room for one more entry of a virtual function, which may hold Limit of them (in use or
// not): past it, one of its unused entries leaves the table, its index free again, and
// is handed back in *Evicted for the caller to free. The host's entries
// stay at no reference for its next connection; a guest's could otherwise pile up until
// every index is taken, each new destination it names taking another. FALSE when every
// entry of the function is in use. The table's lock held.
bool _RoomForFunction(l2t_table* Table, ULONG Function, ULONG Limit, l2t_entry** Evicted)
{
    *Evicted = NULL;
    ULONG held = 0;
    LONG unused = -1;
    for (ULONG i = 0; i < Table->size; i++) {
        const l2t_hash_slot* slot = Table->slots[i];
        if (slot == NULL || slot->function != Function) continue;
        held++;
        if (unused < 0 && slot->entry->refcount == 0 && slot->entry->writes_unsent == 0) unused = (LONG)i;
    }
    if (held < Limit) return true;
    if (unused < 0) return false;
    *Evicted = Table->slots[unused]->entry;
    id_table_free(&Table->hw_indexes, (*Evicted)->hw_index);
    _RemoveSlotAt(Table, (ULONG)unused);
    return true;
}

l2t_entry* _Add(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac, ULONG Mtu,
                ULONG VPortIndex, ULONG Function, ULONG Limit)
{
    l2t_table* table = tarnet_get_l2t_table(Adapter);
    if (table == NULL || Destination == NULL || !_KnownFamily(Destination)) return NULL;
    lld_port* port = tarnet_get_port(Adapter);
    const USHORT vlan = G7Iwarp_GetPortVlanId(port, VPortIndex);
    const ULONG channel = G7Nic_GetTxChan(port);
    const LONG dcb = G7Iwarp_GetIwarpPriority(port);
    const USHORT priority = dcb < 0 ? L2T_NO_PRIORITY : (USHORT)dcb;

    auto* block = (pkt_ctx*)rdma_zalloc(kRequestBlockSize, kRequestTag);
    if (block == NULL) return NULL;

    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    l2t_entry* entry = _Lookup(table, Destination, channel, vlan, Function);
    const bool created = entry == NULL;
    UCHAR old_mac[6] = {};
    if (!created) {
        entry->refcount++;
        // Read without the table's lock by the connections that use the entry.
        WriteNoFence((LONG volatile*)&entry->mtu, (LONG)Mtu);
        if (memcmp(entry->mac, Mac, sizeof(entry->mac)) == 0 && entry->priority == priority &&
            entry->writes_unsent == 0) {
            // The adapter already holds this next hop. (While a write of the entry is
            // still on its way, this caller sends the same write itself below: the
            // connection request it sends next must not reach the adapter before the
            // entry it names.)
            KeReleaseSpinLock(&table->lock, irql);
            rdma_free(block, kRequestTag);
            return entry;
        }
        RtlCopyMemory(old_mac, entry->mac, sizeof(old_mac));
        RtlCopyMemory(entry->mac, Mac, sizeof(entry->mac));
        entry->priority = priority;
    } else {
        l2t_entry* evicted = NULL;
        if (Function != kOwnEntries && !_RoomForFunction(table, Function, Limit, &evicted)) {
            KeReleaseSpinLock(&table->lock, irql);
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "function %u uses all %u L2T entries it may hold\n",
                     Function - 1, Limit);
            rdma_free(block, kRequestTag);
            return NULL;
        }
        // Nothing can reach an evicted entry: it had no reference and left the table.
        if (evicted != NULL) rdma_free(evicted, kL2tTag);
        entry = (l2t_entry*)rdma_zalloc(sizeof(l2t_entry), kL2tTag);
        const LONG index = entry != NULL ? id_table_alloc(&table->hw_indexes) : -1;
        if (index < 0) {
            KeReleaseSpinLock(&table->lock, irql);
            if (entry != NULL) {
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "no free L2T index for %u entries\n", table->size);
                rdma_free(entry, kL2tTag);
            }
            rdma_free(block, kRequestTag);
            return NULL;
        }
        RtlCopyMemory(entry->mac, Mac, sizeof(entry->mac));
        entry->priority = priority;
        entry->destination.si_family = Destination->sa_family;
        if (Destination->sa_family == AF_INET)
            entry->destination.Ipv4.sin_addr = ((const SOCKADDR_IN*)Destination)->sin_addr;
        else
            entry->destination.Ipv6.sin6_addr = ((const SOCKADDR_IN6*)Destination)->sin6_addr;
        entry->hw_index = (USHORT)index;
        // Read without the table's lock by the connections that use the entry.
        WriteNoFence((LONG volatile*)&entry->mtu, (LONG)Mtu);
        entry->refcount = 1;
        entry->table = table;
        entry->channel = channel;
        entry->vlan = vlan;
        if (_Insert(table, Destination, channel, entry, vlan, Function) != 0) {
            id_table_free(&table->hw_indexes, index);
            KeReleaseSpinLock(&table->lock, irql);
            rdma_free(entry, kL2tTag);
            rdma_free(block, kRequestTag);
            return NULL;
        }
    }
    _BuildWriteRequest(block->Inline, entry);
    entry->writes_unsent++;
    KeReleaseSpinLock(&table->lock, irql);

    block->Data = block->Inline;
    block->DataLength = G7NIC_L2T_WRITE_REQ_SIZE;
    block->ControlQueue = 1;
    const bool sent = Adapter->IwarpModeOps->ofld_send(port, block) >= 0;
    KeAcquireSpinLock(&table->lock, &irql);
    entry->writes_unsent--;
    KeReleaseSpinLock(&table->lock, irql);
    if (sent) return entry;

    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "L2T write of index %u failed\n", (ULONG)entry->hw_index);
    rdma_free(block, kRequestTag);
    if (created) {
        KeAcquireSpinLock(&table->lock, &irql);
        // A caller that found the new entry meanwhile holds it: it stays for that caller.
        const bool last = --entry->refcount == 0;
        if (last) {
            _Delete(table, channel, Destination, vlan, Function);
            id_table_free(&table->hw_indexes, entry->hw_index);
        }
        KeReleaseSpinLock(&table->lock, irql);
        if (last) rdma_free(entry, kL2tTag);
        return NULL;
    }
    KeAcquireSpinLock(&table->lock, &irql);
    RtlCopyMemory(entry->mac, old_mac, sizeof(entry->mac));
    KeReleaseSpinLock(&table->lock, irql);
    xriw_l2t_unref(Rdev, entry);
    return NULL;
}

l2t_entry* _FindRef(l2t_table* Table, const SOCKADDR* Destination, ULONG Channel, USHORT VlanId, ULONG Function)
{
    if (Table == NULL || Destination == NULL || !_KnownFamily(Destination)) return NULL;
    KIRQL irql;
    KeAcquireSpinLock(&Table->lock, &irql);
    l2t_entry* entry = _Lookup(Table, Destination, Channel, VlanId, Function);
    if (entry != NULL) entry->refcount++;
    KeReleaseSpinLock(&Table->lock, irql);
    return entry;
}

}  // namespace

l2t_entry* xriw_l2t_add(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac,
                        ULONG Mtu, ULONG VPortIndex)
{
    return _Add(Rdev, Adapter, Destination, Mac, Mtu, VPortIndex, kOwnEntries, 0);
}

l2t_entry* xriw_l2t_add_for_vf(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac,
                               ULONG Mtu, ULONG VPortIndex, USHORT VfNumber, ULONG Limit)
{
    return _Add(Rdev, Adapter, Destination, Mac, Mtu, VPortIndex, (ULONG)VfNumber + 1, Limit);
}

l2t_entry* xriw_l2t_find_ref(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                             USHORT VlanId)
{
    UNREFERENCED_PARAMETER(Rdev);
    return _FindRef(Table, Destination, Channel, VlanId, kOwnEntries);
}

l2t_entry* xriw_l2t_find_ref_for_vf(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                                    USHORT VlanId, USHORT VfNumber)
{
    UNREFERENCED_PARAMETER(Rdev);
    return _FindRef(Table, Destination, Channel, VlanId, (ULONG)VfNumber + 1);
}

l2t_entry* xriw_l2t_ref(xriw_rdev* Rdev, l2t_entry* Entry)
{
    UNREFERENCED_PARAMETER(Rdev);
    KIRQL irql;
    KeAcquireSpinLock(&Entry->table->lock, &irql);
    Entry->refcount++;
    KeReleaseSpinLock(&Entry->table->lock, irql);
    return Entry;
}

void xriw_l2t_unref(xriw_rdev* Rdev, l2t_entry* Entry)
{
    UNREFERENCED_PARAMETER(Rdev);
    KIRQL irql;
    KeAcquireSpinLock(&Entry->table->lock, &irql);
    const bool underflow = Entry->refcount == 0;
    if (!underflow) Entry->refcount--;
    KeReleaseSpinLock(&Entry->table->lock, irql);
    if (underflow)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "L2T index %u released with no reference\n",
                 (ULONG)Entry->hw_index);
}

void xriw_l2t_dump(xriw_dev* Dev, skb* Buffer)
{
    const UCHAR* m = Buffer->data;
    if (Buffer->len < kReadReplySize) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_CM, "L2T_READ_RPL of %u bytes dropped\n", Buffer->len);
    } else {
        const ULONG id = (ULONG)m[1] << 16 | (ULONG)m[2] << 8 | m[3];
        char mac[XRIW_MAC_TEXT_SIZE];
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "L2T[%d]\n", (int)(id & kReadReplyIndexMask));
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "   status  %d\n", (int)m[4]);
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "   iff     %d\n", (int)(m[5] >> 4));
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "   vlan    %d\n", (int)G7GetBe16(m + 6));
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "   info    %d\n", (int)G7GetBe16(m + 8));
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_CM, "   ethaddr %s\n",
                 xriw_print_mac(m + 10, mac, sizeof(mac)));
    }
    Dev->rdev.lli.adapter->IwarpModeOps->free_skb(Dev->rdev.lli.adapter, Buffer);
}

ULONG xriw_l2t_dump_bytes(NicCtx* Adapter)
{
    l2t_table* table = Adapter != NULL ? _TableOfDevice(Adapter) : NULL;
    const ULONG slots = table != NULL ? table->size : 0;
    return (slots + 1) * kDumpLineRoom + 1;
}

ULONG64 xriw_l2t_dump_table(NicCtx* Adapter, PCHAR Buffer, ULONG Length)
{
    if (Buffer == NULL || Length == 0) return 0;
    PSTR end = Buffer;
    if (!NT_SUCCESS(RtlStringCbPrintfExA(Buffer, Length, &end, NULL, 0, "%-5s %-10s %-5s %-40s %-18s %-5s %-6s\n",
                                         "IDX", "REF_COUNT", "MTU", "DEST_ADDR", "DEST_MAC", "PORT", "VLAN"))) {
        // Only whole lines: a header cut short is no answer.
        Buffer[0] = '\0';
        return 0;
    }
    l2t_table* table = Adapter != NULL ? _TableOfDevice(Adapter) : NULL;
    if (table == NULL) return (ULONG64)(end - Buffer);

    KIRQL irql;
    KeAcquireSpinLock(&table->lock, &irql);
    for (ULONG i = 0; i < table->size; i++) {
        const l2t_hash_slot* slot = table->slots[i];
        if (slot == NULL || slot->entry == NULL) continue;
        const ULONG left = Length - (ULONG)(end - Buffer);
        if (left < kDumpLineRoom) break;
        const l2t_entry* e = slot->entry;
        char address[XRIW_ADDR_TEXT_SIZE];
        char mac[XRIW_MAC_TEXT_SIZE];
        PSTR line = end;
        if (!NT_SUCCESS(RtlStringCbPrintfExA(line, left, &end, NULL, 0, "%-5u %-10u %-5u %-40s %-18s %-5u %-6u\n",
                                             (ULONG)e->hw_index, e->refcount, e->mtu,
                                             xriw_print_addr((const SOCKADDR*)&e->destination, address,
                                                             sizeof(address)),
                                             xriw_print_mac(e->mac, mac, sizeof(mac)), e->channel,
                                             (ULONG)(e->vlan == L2T_NO_VLAN ? 0 : e->vlan)))) {
            *line = '\0';
            end = line;
            break;
        }
    }
    KeReleaseSpinLock(&table->lock, irql);
    return (ULONG64)(end - Buffer);
}
