// Unlinking from the RDMA core's doubly linked lists. An entry unlinked and not linked
// again gets the removal values 0x100100 (next) and 0x200200 (previous) in its links, so
// that a second unlink of the same entry, or a walk through it, is recognised and stops
// the machine instead of writing through stale links.
#pragma once

#include <wdm.h>

#define RDMA_LIST_POISON_NEXT ((PLIST_ENTRY)(ULONG_PTR)0x100100)
#define RDMA_LIST_POISON_PREV ((PLIST_ENTRY)(ULONG_PTR)0x200200)

// The bug check for a list entry whose links are the removal values.
#define RDMA_BUGCHECK_LIST_REUSE 0x139  // KERNEL_SECURITY_CHECK_FAILURE
#define RDMA_FAST_FAIL_CORRUPT_LIST_ENTRY 3

inline bool rdma_list_is_poisoned(const LIST_ENTRY* entry)
{
    return entry->Flink == RDMA_LIST_POISON_NEXT || entry->Blink == RDMA_LIST_POISON_PREV;
}

inline void rdma_list_poison(PLIST_ENTRY entry)
{
    entry->Flink = RDMA_LIST_POISON_NEXT;
    entry->Blink = RDMA_LIST_POISON_PREV;
}

[[noreturn]] inline void rdma_list_reuse_failed(const LIST_ENTRY* entry)
{
    KeBugCheckEx(RDMA_BUGCHECK_LIST_REUSE, RDMA_FAST_FAIL_CORRUPT_LIST_ENTRY, (ULONG_PTR)entry,
                 (ULONG_PTR)entry->Flink, (ULONG_PTR)entry->Blink);
}

// Unlinks the entry and gives it the removal values. An entry that already has them was
// unlinked before: stop.
inline void rdma_list_del(PLIST_ENTRY entry)
{
    if (rdma_list_is_poisoned(entry)) rdma_list_reuse_failed(entry);
    RemoveEntryList(entry);
    rdma_list_poison(entry);
}

// Unlinks the entry and links it to itself, for records that test "on a list" by a
// self-link.
inline void rdma_list_del_init(PLIST_ENTRY entry)
{
    if (rdma_list_is_poisoned(entry)) rdma_list_reuse_failed(entry);
    RemoveEntryList(entry);
    InitializeListHead(entry);
}

// The first entry, unlinked and given the removal values, or NULL for an empty list.
inline PLIST_ENTRY rdma_list_remove_head(PLIST_ENTRY head)
{
    if (IsListEmpty(head)) return NULL;
    if (rdma_list_is_poisoned(head->Flink)) rdma_list_reuse_failed(head->Flink);
    PLIST_ENTRY entry = RemoveHeadList(head);
    rdma_list_poison(entry);
    return entry;
}
