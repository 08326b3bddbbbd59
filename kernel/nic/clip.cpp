// The CLIP table.
#include "nic/trace_log.h"

#include "nic/clip.h"

#include "iwarp/clip_mbox.h"
#include "nic/adapter.h"

namespace {

const UCHAR* AddressOf(const clipm_entry* Entry) { return Entry->Address.sin6_addr.u.Byte; }

bool IsUnspecified(const clipm_entry* Key)
{
    const UCHAR* a = AddressOf(Key);
    for (ULONG i = 0; i < sizeof(IN6_ADDR); i++)
        if (a[i] != 0) return false;
    return true;
}

// The port as the traces show it: host order.
int PortOf(const clipm_entry* Key)
{
    const USHORT p = Key->Address.sin6_port;
    return (USHORT)(p >> 8 | p << 8);
}

clipm_entry* FirstEntry(clipm_table* Table) { return Table->Entries; }

}  // namespace

clipm_table* clipm_alloc(ULONG EntryCount)
{
    const SIZE_T bytes = sizeof(clipm_table) + (SIZE_T)EntryCount * sizeof(clipm_entry);
    auto* table = static_cast<clipm_table*>(ExAllocatePoolWithTag(NonPagedPool, bytes, G7NIC_CLIP_POOL_TAG));
    if (table == NULL) return NULL;
    RtlZeroMemory(table, bytes);
    table->EntryCount = EntryCount;
    table->Entries = reinterpret_cast<clipm_entry*>(table + 1);
    return table;
}

int clipm_free(clipm_table* Table)
{
    if (Table == NULL) return 0;
    for (ULONG i = 0; i < Table->EntryCount; i++)
        if (FirstEntry(Table)[i].RefCount != 0) return -16;
    ExFreePoolWithTag(Table, G7NIC_CLIP_POOL_TAG);
    return 0;
}

clipm_entry* clipm_entry_lookup(clipm_table* Table, const clipm_entry* Key)
{
    if (Table == NULL) return NULL;
    for (ULONG i = 0; i < Table->EntryCount; i++) {
        clipm_entry* entry = &FirstEntry(Table)[i];
        if (RtlEqualMemory(AddressOf(entry), AddressOf(Key), sizeof(IN6_ADDR))) return entry;
    }
    return NULL;
}

int clipm_entry_alloc(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key)
{
    // A free entry is one with the unspecified address, so that address can never be
    // held: it would look free and the next address would land on it unprogrammed. It
    // names no local address for the adapter to learn anyway.
    if (IsUnspecified(Key)) return 0;
    // An adapter without a table (no NetworkDirect, or its table gone) refuses, as the
    // mailbox path does: a virtual function's request reaches here on any adapter.
    if (Table == NULL) return -22;

    Adapter->ClipOldIrql = KeAcquireSpinLockRaiseToDpc(&Adapter->ClipLock);
    clipm_entry* entry = clipm_entry_lookup(Table, Key);
    if (entry == NULL) {
        const clipm_entry freeKey = {};
        entry = clipm_entry_lookup(Table, &freeKey);
        if (entry == NULL) {
            KeReleaseSpinLock(&Adapter->ClipLock, Adapter->ClipOldIrql);
            return -12;
        }
        RtlCopyMemory(&entry->Address, &Key->Address, sizeof(entry->Address));
    }
    if (entry->RefCount == 0xFFFFFFFF) {
        KeReleaseSpinLock(&Adapter->ClipLock, Adapter->ClipOldIrql);
        return -22;
    }
    entry->RefCount++;
    const UCHAR* a = AddressOf(Key);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nicx]  %02x%02x::%02x%02x:%d refcount=%d\n", a[0], a[1], a[14],
             a[15], PortOf(Key), (int)entry->RefCount);
    if (entry->RefCount == 1) {
        // What the firmware answers is not ours to act on: the entry stays taken.
        G7Iwarp_Get_Clip(Adapter, entry);
    } else {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u]  clipm already programmed\n",
                 G7Nic_AdapterNumber(Adapter));
    }
    KeReleaseSpinLock(&Adapter->ClipLock, Adapter->ClipOldIrql);
    return 0;
}

void clipm_entry_free(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key)
{
    // Never taken (see clipm_entry_alloc); looking it up would find a free entry.
    if (IsUnspecified(Key) || Table == NULL) return;

    const UCHAR* a = AddressOf(Key);
    Adapter->ClipOldIrql = KeAcquireSpinLockRaiseToDpc(&Adapter->ClipLock);
    clipm_entry* entry = clipm_entry_lookup(Table, Key);
    if (entry == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nicx]  %02x%02x::%02x%02x:%d addr not found\n", a[0], a[1],
                 a[14], a[15], PortOf(Key));
    } else if (entry->RefCount == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nicx]  %02x%02x::%02x%02x:%d zero refcnt\n", a[0], a[1],
                 a[14], a[15], PortOf(Key));
    } else {
        entry->RefCount--;
        if (entry->RefCount == 0) {
            RtlZeroMemory(&entry->Address.sin6_addr, sizeof(entry->Address.sin6_addr));
            G7Iwarp_Release_Clip(Adapter, Key);
        }
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nicx]  %02x%02x::%02x%02x:%d refcount=%d\n", a[0], a[1],
                 a[14], a[15], PortOf(Key), (int)entry->RefCount);
    }
    KeReleaseSpinLock(&Adapter->ClipLock, Adapter->ClipOldIrql);
}
