// List integrity failures and the spin-lock-guarded list calls.
#include "fast_locks.h"
#include "g7/verifier.h"
#include "wdm.h"

// Reads both links of the entry for the message, so entry itself must still be readable, even when
// its neighbours are not.
void g7_list_corrupted(const LIST_ENTRY* entry, const char* what)
{
    g7::BugCheck(g7::kKernelSecurityCheckFailure, "corrupt LIST_ENTRY at %p: %s (Flink %p, Blink %p; fail-fast code %d)",
                 static_cast<const void*>(entry), what, static_cast<const void*>(entry->Flink),
                 static_cast<const void*>(entry->Blink), FAST_FAIL_CORRUPT_LIST_ENTRY);
}

namespace {

// The Ex calls are usable above DISPATCH_LEVEL (Windows takes the lock with interrupts
// off); there the IRQL must not be lowered to DISPATCH_LEVEL by the acquire.
struct ListLockGuard {
    explicit ListLockGuard(PKSPIN_LOCK lock) : lock_(lock), thread_(g7::CurrentThread()), old_irql_(thread_->irql)
    {
        if (old_irql_ <= DISPATCH_LEVEL) {
            g7::AcquireSpinLock(lock_, thread_, "KeAcquireSpinLock");
            // The destructor picks its release by this flag. At PASSIVE_LEVEL the lock is taken by
            // the raising call and the release gets old_irql_ back; above DISPATCH_LEVEL neither
            // step touches the IRQL.
            raised_ = true;
        } else {
            g7::AcquireSpinLockAtDpc(lock_, thread_, "KeAcquireSpinLockAtDpcLevel");
        }
    }
    ~ListLockGuard()
    {
        if (raised_)
            g7::ReleaseSpinLock(lock_, thread_, old_irql_);
        else
            g7::ReleaseSpinLockFromDpc(lock_, thread_);
    }
    ListLockGuard(const ListLockGuard&) = delete;
    ListLockGuard& operator=(const ListLockGuard&) = delete;

private:
    PKSPIN_LOCK lock_;
    // Must stay declared before old_irql_, whose initialiser reads thread_->irql; members are
    // initialised in declaration order.
    _KTHREAD* thread_;
    KIRQL old_irql_;
    bool raised_ = false;
};

}  // namespace

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    ListLockGuard guard(Lock);
    // Read before the insert, after which Flink is ListEntry itself. In an empty list the head
    // points at itself, which is reported as NULL.
    PLIST_ENTRY first = ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    return first == ListHead ? NULL : first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    ListLockGuard guard(Lock);
    PLIST_ENTRY last = ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    return last == ListHead ? NULL : last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    ListLockGuard guard(Lock);
    // Tested under the lock, so no other holder can take the last entry between the test and the
    // removal.
    if (IsListEmpty(ListHead)) return NULL;
    return RemoveHeadList(ListHead);
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock)
{
    ListLockGuard guard(Lock);
    // An empty singly linked list has a NULL Next, so the old first entry can be returned without
    // a test against the head.
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    PushEntryList(ListHead, ListEntry);
    return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    ListLockGuard guard(Lock);
    return PopEntryList(ListHead);
}
