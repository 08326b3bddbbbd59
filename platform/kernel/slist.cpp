// Sequenced singly linked lists.
//
// Windows pops lock-free with a 16-byte compare-exchange and, when the entry it read was
// popped and freed by another processor in between, survives the read of that entry's
// Next field through a fault handler. Here that read would be a use-after-free under
// AddressSanitizer, a data race under ThreadSanitizer and a crash if the pool gave the
// block back to the host. So each header is guarded by one of a small set of spin locks
// chosen by the header's address. They are bare atomic flags, neither kernel spin locks
// (no IRQL change, so the calls stay usable at any IRQL) nor host mutexes, and nothing
// is called while one is held, so they cannot deadlock. The header keeps Windows's
// layout, depth and sequence count; readers that take no lock (QueryDepthSList) load
// it atomically.
#include <atomic>
#include <thread>

#include "g7/verifier.h"
#include "wdm.h"

namespace {

constexpr ULONGLONG kDepthMask = 0xffff;
constexpr ULONGLONG kSequenceOne = 0x10000;
constexpr size_t kStripeCount = 64;

struct alignas(64) Stripe {
    std::atomic<bool> held{false};
};

Stripe g_stripes[kStripeCount];

class HeaderLock {
public:
    explicit HeaderLock(const SLIST_HEADER* header) : stripe_(g_stripes[StripeOf(header)])
    {
        int spins = 0;
        while (stripe_.held.exchange(true, std::memory_order_acquire)) {
            while (stripe_.held.load(std::memory_order_relaxed)) {
                // The holder runs a handful of instructions; yield only when the host
                // has descheduled it.
                if (++spins < 128)
                    __builtin_ia32_pause();
                else
                    std::this_thread::yield();
            }
        }
    }
    ~HeaderLock() { stripe_.held.store(false, std::memory_order_release); }
    HeaderLock(const HeaderLock&) = delete;
    HeaderLock& operator=(const HeaderLock&) = delete;

private:
    static size_t StripeOf(const SLIST_HEADER* header)
    {
        uintptr_t a = reinterpret_cast<uintptr_t>(header) >> 4;
        return (a ^ (a >> 6) ^ (a >> 12)) % kStripeCount;
    }
    Stripe& stripe_;
};

ULONGLONG LoadWord(const ULONGLONG* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void StoreWord(ULONGLONG* p, ULONGLONG v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

PSLIST_ENTRY FirstOf(const SLIST_HEADER* h) { return reinterpret_cast<PSLIST_ENTRY>(LoadWord(&h->Region)); }

}  // namespace

void InitializeSListHead(PSLIST_HEADER SListHead)
{
    if ((reinterpret_cast<uintptr_t>(SListHead) & 15) != 0) {
        // RtlInitializeSListHead raises STATUS_DATATYPE_MISALIGNMENT; nothing in the
        // kernel handles it.
        g7::BugCheck(0x1E, "KMODE_EXCEPTION_NOT_HANDLED: SLIST_HEADER at %p is not 16-byte aligned (0x%08X)",
                     static_cast<void*>(SListHead), static_cast<ULONG>(STATUS_DATATYPE_MISALIGNMENT));
    }
    StoreWord(&SListHead->Alignment, 0);
    StoreWord(&SListHead->Region, 0);
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry)
{
    if ((reinterpret_cast<uintptr_t>(ListEntry) & 15) != 0) {
        g7::BugCheck(g7::kDriverVerifierDetectedViolation,
                     "SLIST_ENTRY at %p pushed on SLIST_HEADER %p is not 16-byte aligned",
                     static_cast<void*>(ListEntry), static_cast<void*>(ListHead));
    }
    HeaderLock lock(ListHead);
    ULONGLONG word = LoadWord(&ListHead->Alignment);
    PSLIST_ENTRY first = FirstOf(ListHead);
    ListEntry->Next = first;
    StoreWord(&ListHead->Alignment, ((word & ~kDepthMask) + kSequenceOne) | ((word + 1) & kDepthMask));
    StoreWord(&ListHead->Region, reinterpret_cast<ULONGLONG>(ListEntry));
    return first;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead)
{
    HeaderLock lock(ListHead);
    PSLIST_ENTRY first = FirstOf(ListHead);
    if (first == NULL) return NULL;
    ULONGLONG word = LoadWord(&ListHead->Alignment);
    StoreWord(&ListHead->Alignment, ((word & ~kDepthMask) + kSequenceOne) | ((word - 1) & kDepthMask));
    StoreWord(&ListHead->Region, reinterpret_cast<ULONGLONG>(first->Next));
    return first;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead)
{
    HeaderLock lock(ListHead);
    PSLIST_ENTRY first = FirstOf(ListHead);
    if (first == NULL) return NULL;
    StoreWord(&ListHead->Alignment, LoadWord(&ListHead->Alignment) & ~kDepthMask);
    StoreWord(&ListHead->Region, 0);
    return first;
}

USHORT QueryDepthSList(PSLIST_HEADER ListHead)
{
    return static_cast<USHORT>(LoadWord(&ListHead->Alignment) & kDepthMask);
}

PSLIST_ENTRY FirstEntrySList(const SLIST_HEADER* ListHead) { return FirstOf(ListHead); }
