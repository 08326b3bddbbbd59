// Emulated user processes: their memory, the views drivers map into them, the probing,
// locking and securing of their ranges, and device registers in system space
// (MmMapIoSpace).
//
// A process's memory is shared anonymous memory, and so are common buffers (dma.cpp):
// a view is a second mapping of the same pages (mremap with an old size of 0), so a
// write through the view shows at the kernel address and the other way round.
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "core.h"
#include "g7/faults.h"
#include "g7/hw.h"
#include "g7/process.h"
#include "nt/se.h"
#include "process_internal.h"

// The process record drivers get from PsGetCurrentProcess and find in an MDL.
struct _EPROCESS {
    // 4 for the system process; user processes count up from 0x100 in steps of four, so the two do
    // not meet.
    ULONG id;
    g7::UserProcess::State* state;  // nullptr for the system process
};

G7_RAISED_EXCEPTION::~G7_RAISED_EXCEPTION() = default;

namespace g7 {

// Kept in bytes exactly as the driver gave it, not rounded to pages. With write set, Protect
// refuses to make the range read-only; Free refuses to release an overlapping allocation either
// way.
struct SecuredRange {
    uintptr_t start;
    size_t length;
    bool write;
};

// What one process owns, guarded by mu. Code that needs the view book's lock as well takes that
// one first, as Accessible does.
struct UserProcess::State {
    // Embedded, so the PEPROCESS drivers hold is valid exactly as long as this state is.
    _EPROCESS eprocess{};
    mutable std::mutex mu;
    // Changes together with pages: Allocate adds to both and Free removes from both under the same
    // lock.
    std::map<uintptr_t, size_t> allocations;  // base -> bytes (whole pages)
    std::map<uintptr_t, bool> pages;          // every page of the allocations -> writable
    std::map<ULONG_PTR, SecuredRange> secured;  // by handle
    // Free reads the address and size out of these MDLs, so an MDL has to be unlocked before its
    // own memory is released.
    std::set<PMDL> locked;
    Account account = Account::User;
};

namespace {

constexpr uintptr_t kPage = PAGE_SIZE;

// Both rely on the page size being a power of two. With 4 KiB pages 0x1234 goes down to 0x1000 and
// up to 0x2000, while 0x2000 stays where it is both ways.
uintptr_t PageDown(uintptr_t a) { return a & ~(kPage - 1); }
uintptr_t PageUp(uintptr_t a) { return (a + kPage - 1) & ~(kPage - 1); }

std::atomic<ULONG> g_next_process_id{0x100};
// Shared by all processes, so a handle from one process is not found in another and
// MmUnsecureVirtualMemory can tell them apart.
std::atomic<ULONG_PTR> g_next_secure_handle{0x5ec0};

// The process the current thread acts for; null stands for the system process. UserProcessScope
// and the attach calls change it for their own thread only.
thread_local UserProcess::State* t_process = nullptr;
void (*g_process_exit_handler)(UserProcess& process) = nullptr;

_EPROCESS& SystemProcess()
{
    static _EPROCESS system_process{4, nullptr};
    return system_process;
}

// A view in a process, by its user address.
struct View {
    UserProcess::State* process;
    size_t length;  // whole pages
    bool device;
    bool writable;
    MEMORY_CACHING_TYPE cache;
    // Has to be named again at the unmap, where a different MDL is a bug check.
    PMDL mdl;
    uintptr_t source;  // the first page of what it shows (system or process memory)
};

struct ViewBook {
    std::mutex mu;
    // One map serves all processes: their views live in the one host address space, so a base
    // address belongs to a single view.
    std::map<uintptr_t, View> views;
};

ViewBook& Views()
{
    static auto* book = new ViewBook();
    return *book;
}

// The view holding `a`, under the book's lock.
const View* FindViewLocked(ViewBook& book, uintptr_t a, uintptr_t* base)
{
    // Finds the last view that starts at or below the address, then checks its length. For a view
    // at 0x1000 of 0x2000 bytes, 0x2800 is 0x1800 in and hits, while 0x3000 misses.
    auto it = book.views.upper_bound(a);
    if (it == book.views.begin()) return nullptr;
    --it;
    if (a - it->first >= it->second.length) return nullptr;
    *base = it->first;
    return &it->second;
}

// Whether every byte of [a, a + length) is memory or a view of `p` (writable ones for
// writing).
bool Accessible(UserProcess::State* p, uintptr_t a, size_t length, bool write)
{
    // A zero length passes for a user process. Without a process the answer is false for any
    // length, which lets callers use the process pointer once this has returned true.
    if (p == nullptr || length == 0) return p != nullptr;
    // A range that wraps past the end of the address space is refused; the page loop below would
    // not handle it.
    if (a + length < a) return false;
    // For 0x1ff0 and 0x20 bytes the last byte is 0x200f, so pages 0x1000 and 0x2000 are checked.
    const uintptr_t last = PageDown(a + length - 1);
    ViewBook& book = Views();
    // The view book is locked before the process. Code that took the two in the other order could
    // deadlock with this.
    std::lock_guard<std::mutex> vlk(book.mu);
    std::lock_guard<std::mutex> lk(p->mu);
    for (uintptr_t page = PageDown(a);; page += kPage) {
        auto it = p->pages.find(page);
        if (it != p->pages.end()) {
            if (write && !it->second) return false;
        } else {
            uintptr_t base = 0;
            const View* v = FindViewLocked(book, page, &base);
            // A view of another process does not count, even though it is mapped in the same host
            // address space.
            if (v == nullptr || v->process != p || (write && !v->writable)) return false;
        }
        if (page == last) return true;
    }
}

[[noreturn]] void Raise(NTSTATUS status) { throw G7_RAISED_EXCEPTION(status); }

// A second mapping of the shared pages [first, first + length) at a new address, page
// by page (a range may span several host mappings); 0 when a page is not shareable.
uintptr_t AliasPages(uintptr_t first, size_t length)
{
    // Reserves one contiguous, inaccessible range first, so that the pages placed one by one below
    // end up next to each other.
    void* base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return 0;
    auto b = reinterpret_cast<uintptr_t>(base);
    for (size_t off = 0; off < length; off += kPage) {
        void* v = mremap(reinterpret_cast<void*>(first + off), 0, kPage, MREMAP_MAYMOVE | MREMAP_FIXED,
                         reinterpret_cast<void*>(b + off));
        if (v == MAP_FAILED) {
            // Removes the whole reservation, together with the pages already placed in it.
            munmap(base, length);
            return 0;
        }
    }
    return b;
}

// System-space views of locked user pages, by MDL.
struct SystemView {
    uintptr_t base;
    size_t length;
};

struct SystemViewBook {
    std::mutex mu;
    // One view for each MDL, so UnmapUserPagesFromSystem needs nothing but the MDL to find it.
    std::map<PMDL, SystemView> views;
};

SystemViewBook& SystemViews()
{
    static auto* book = new SystemViewBook();
    return *book;
}

UserProcess::State* StateOf(PEPROCESS process) { return process != nullptr ? process->state : nullptr; }

}  // namespace

// --- The process -------------------------------------------------------------------

UserProcess::UserProcess(Account account) : state_(std::make_unique<State>())
{
    state_->account = account;
    state_->eprocess.id = g_next_process_id.fetch_add(4);
    state_->eprocess.state = state_.get();
}

UserProcess::~UserProcess()
{
    // The I/O manager first cancels the process's requests and closes its handles, which
    // is where drivers undo what they did for it.
    if (g_process_exit_handler != nullptr) g_process_exit_handler(*this);
    // Counted before the process lock is taken, because ViewCount takes the view book's lock and
    // that one comes first.
    const size_t views = ViewCount();
    {
        std::lock_guard<std::mutex> lk(state_->mu);
        // Whatever is left after the exit handler ran is something drivers did not undo, and it
        // would refer to memory about to be unmapped.
        if (views != 0 || !state_->secured.empty() || !state_->locked.empty())
            BugCheck(0x76,
                     "PROCESS_HAS_LOCKED_PAGES: process %u ends with %zu views, %zu secured ranges and %zu locked MDLs "
                     "that drivers made",
                     state_->eprocess.id, views, state_->secured.size(), state_->locked.size());
        for (auto& [base, bytes] : state_->allocations) munmap(reinterpret_cast<void*>(base), bytes);
    }
    // Clears this thread's pointer only; another thread must not still be acting for the process.
    if (t_process == state_.get()) t_process = nullptr;
}

PEPROCESS UserProcess::eprocess() const { return &state_->eprocess; }

Account UserProcess::account() const { return state_->account; }

ULONG UserProcess::id() const { return state_->eprocess.id; }

ULONG ProcessIdOf(PEPROCESS process) { return (process != nullptr ? process : &SystemProcess())->id; }

Account CurrentAccount() { return t_process != nullptr ? t_process->account : Account::LocalSystem; }

void* UserProcess::Allocate(size_t bytes)
{
    // A zero-byte request still gets a page: 0 and 1 both become 0x1000, and 0x1001 becomes
    // 0x2000.
    const size_t length = PageUp(bytes == 0 ? 1 : bytes);
    // MAP_SHARED is what allows AliasPages to map the same pages a second time; with private
    // memory mremap would not give a shared view.
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) BugCheck(kPlatformMisuse, "UserProcess::Allocate: no host memory for %zu bytes", length);
    std::lock_guard<std::mutex> lk(state_->mu);
    auto a = reinterpret_cast<uintptr_t>(base);
    state_->allocations[a] = length;
    for (uintptr_t page = a; page < a + length; page += kPage) state_->pages[page] = true;
    return base;
}

bool UserProcess::Protect(void* address, size_t bytes, bool writable)
{
    auto a = PageDown(reinterpret_cast<uintptr_t>(address));
    const uintptr_t end = PageUp(reinterpret_cast<uintptr_t>(address) + bytes);
    std::lock_guard<std::mutex> lk(state_->mu);
    // Checks every page before changing one, so a range that runs out of the process's memory
    // leaves no partial change.
    for (uintptr_t page = a; page < end; page += kPage)
        if (state_->pages.count(page) == 0)
            BugCheck(kPlatformMisuse, "UserProcess::Protect of %p: not memory of the process", address);
    if (!writable)
        for (auto& [handle, r] : state_->secured)
            if (r.write && r.start < end && a < r.start + r.length) return false;
    // Affects this mapping alone. Views of the same pages are separate mappings and keep their own
    // protection.
    mprotect(reinterpret_cast<void*>(a), end - a, writable ? PROT_READ | PROT_WRITE : PROT_READ);
    for (uintptr_t page = a; page < end; page += kPage) state_->pages[page] = writable;
    return true;
}

// Takes exactly the address Allocate returned. Returns false and changes nothing while a secured
// range or a locked MDL overlaps the allocation.
bool UserProcess::Free(void* address)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> lk(state_->mu);
    auto it = state_->allocations.find(a);
    if (it == state_->allocations.end())
        BugCheck(kPlatformMisuse, "UserProcess::Free of %p, which Allocate did not return", address);
    const uintptr_t end = a + it->second;
    // Two half-open ranges overlap when each starts before the other ends; a range that begins
    // exactly at end does not block the free.
    for (auto& [handle, r] : state_->secured)
        if (r.start < end && a < r.start + r.length) return false;
    for (PMDL mdl : state_->locked) {
        auto m = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl));
        if (m < end && a < m + MmGetMdlByteCount(mdl)) return false;
    }
    munmap(address, it->second);
    for (uintptr_t page = a; page < end; page += kPage) state_->pages.erase(page);
    state_->allocations.erase(it);
    return true;
}

bool UserProcess::FindView(const void* address, UserViewInfo* info) const
{
    ViewBook& book = Views();
    std::lock_guard<std::mutex> lk(book.mu);
    uintptr_t base = 0;
    const View* v = FindViewLocked(book, reinterpret_cast<uintptr_t>(address), &base);
    // A view of another process is reported as none. info is left untouched when the answer is
    // false.
    if (v == nullptr || v->process != state_.get()) return false;
    if (info != nullptr)
        *info = UserViewInfo{reinterpret_cast<void*>(base), v->length, v->device, v->writable, v->cache};
    return true;
}

size_t UserProcess::ViewCount() const
{
    ViewBook& book = Views();
    std::lock_guard<std::mutex> lk(book.mu);
    size_t n = 0;
    for (auto& [base, v] : book.views) n += v.process == state_.get() ? 1 : 0;
    return n;
}

size_t UserProcess::SecuredCount() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->secured.size();
}

size_t UserProcess::LockedCount() const
{
    std::lock_guard<std::mutex> lk(state_->mu);
    return state_->locked.size();
}

// Saves the previous process so that scopes can nest. They have to end in reverse order on the
// thread that opened them, since the pointer is thread-local.
UserProcessScope::UserProcessScope(UserProcess& process) : previous_(t_process) { t_process = process.state(); }

UserProcessScope::~UserProcessScope() { t_process = previous_; }

// --- Locking and views (for mdl.cpp) ------------------------------------------------

void LockUserPages(PMDL mdl, LOCK_OPERATION operation)
{
    UserProcess::State* p = t_process;
    auto a = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl));
    // Anything but IoReadAccess means the device will write memory, so the pages have to be
    // writable. A refusal raises before the MDL is recorded, leaving nothing to unlock.
    if (!Accessible(p, a, MmGetMdlByteCount(mdl), operation != IoReadAccess)) Raise(STATUS_ACCESS_VIOLATION);
    std::lock_guard<std::mutex> lk(p->mu);
    p->locked.insert(mdl);
    // Recorded in the MDL so that UnlockUserPages finds the owner even when it runs on a thread of
    // another process.
    mdl->Process = &p->eprocess;
}

void UnlockUserPages(PMDL mdl)
{
    UserProcess::State* p = StateOf(mdl->Process);
    // No user process stands behind the MDL, so there is no entry to remove.
    if (p == nullptr) return;
    std::lock_guard<std::mutex> lk(p->mu);
    p->locked.erase(mdl);
}

// Finds the pages behind the MDL, maps them a second time, records the view and returns the
// address matching the MDL's first byte. Injected failures are raised as exceptions, not returned
// as null.
PVOID MapIntoCurrentProcess(PMDL mdl, MEMORY_CACHING_TYPE cache, ULONG priority)
{
    UserProcess::State* p = t_process;
    if (p == nullptr)
        BugCheck(kPlatformMisuse,
                 "MmMapLockedPagesSpecifyCache of MDL %p for UserMode from a thread of no user process (the system "
                 "process has no user space to map into)",
                 static_cast<void*>(mdl));
    if (ShouldFail("MmMapLockedPagesSpecifyCache")) Raise(STATUS_INSUFFICIENT_RESOURCES);
    // The source pages: the system-space address for non-paged and mapped MDLs, else the
    // locked pages where their process has them.
    const bool system = (mdl->MdlFlags & (MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA)) != 0;
    auto source = reinterpret_cast<uintptr_t>(system ? mdl->MappedSystemVa : MmGetMdlVirtualAddress(mdl));
    const uintptr_t first = PageDown(source);
    // Whole pages are mapped: a source at 0x1234 of 0x2000 bytes ends at 0x3234, so the view
    // covers 0x1000 to 0x4000, three pages.
    const size_t length = PageUp(source + MmGetMdlByteCount(mdl)) - first;
    const bool writable = (priority & MdlMappingNoWrite) == 0;
    const bool device = IsRegisterAddress(reinterpret_cast<void*>(first));
    uintptr_t view = 0;
    // Registers go through the hardware window's own mapping, and UnmapFromProcess later has to
    // pick the matching way to remove them. The first page decides for the whole range.
    if (device) {
        view = reinterpret_cast<uintptr_t>(MapRegisterView(reinterpret_cast<void*>(first), length));
        if (view == 0)
            BugCheck(kPlatformMisuse, "MmMapLockedPagesSpecifyCache: MDL %p spans device registers no window holds",
                     static_cast<void*>(mdl));
    } else {
        view = AliasPages(first, length);
        if (view == 0)
            BugCheck(kPlatformMisuse,
                     "MmMapLockedPagesSpecifyCache of MDL %p for UserMode: [%p, +%zu) is neither a common buffer, nor "
                     "memory of a process, nor device registers (errno %d)",
                     static_cast<void*>(mdl), reinterpret_cast<void*>(first), length, errno);
        if (!writable) mprotect(reinterpret_cast<void*>(view), length, PROT_READ);
    }
    {
        ViewBook& book = Views();
        std::lock_guard<std::mutex> lk(book.mu);
        book.views[view] = View{p, length, device, writable, cache, mdl, first};
    }
    // Adds back the offset within the first page, 0x234 for a source at 0x1234; UnmapFromProcess
    // expects this same address.
    return reinterpret_cast<PVOID>(view + (source - first));
}

// Returns false when the address lies in no user view, so the caller can treat it as something
// else. The record goes under the lock and the mapping after it.
bool UnmapFromProcess(PVOID address, PMDL mdl)
{
    auto a = reinterpret_cast<uintptr_t>(address);
    View v{};
    uintptr_t base = 0;
    {
        ViewBook& book = Views();
        std::lock_guard<std::mutex> lk(book.mu);
        const View* found = FindViewLocked(book, a, &base);
        if (found == nullptr) return false;
        // The base is page-aligned, so the two offsets agree only within the view's first page. An
        // address 0x1010 into the view has a page offset of 0x10 and is refused.
        if (found->mdl != mdl || a - base != BYTE_OFFSET(address))
            BugCheck(kDriverVerifierDetectedViolation, "MmUnmapLockedPages of %p with MDL %p: the view at %p is MDL %p's",
                     address, static_cast<void*>(mdl), reinterpret_cast<void*>(base), static_cast<void*>(found->mdl));
        if (found->process != t_process)
            BugCheck(kDriverVerifierDetectedViolation,
                     "MmUnmapLockedPages of user view %p of process %u from %s: a view is removed in the context of "
                     "the process that owns it",
                     address, found->process->eprocess.id,
                     t_process == nullptr ? "the system process" : "another process");
        // Copied, because found points into the map and dangles once the entry is erased.
        v = *found;
        book.views.erase(base);
    }
    if (v.device)
        UnmapRegisterView(reinterpret_cast<PUCHAR>(base));
    else
        munmap(reinterpret_cast<void*>(base), v.length);
    return true;
}

// Finds a non-device view that shows any page of the system range. With several, the one at the
// lowest user address is returned; user receives the view's page-aligned base, not the address
// matching start.
bool FindUserViewOfSystemRange(const void* start, size_t length, ULONG* process_id, void** user)
{
    const uintptr_t first = PageDown(reinterpret_cast<uintptr_t>(start));
    const uintptr_t end = PageUp(reinterpret_cast<uintptr_t>(start) + length);
    ViewBook& book = Views();
    std::lock_guard<std::mutex> lk(book.mu);
    for (auto& [base, v] : book.views) {
        // Skips views that start at or after the end, or end at or before the start, so ranges
        // that merely touch do not match.
        if (v.device || v.source >= end || v.source + v.length <= first) continue;
        *process_id = v.process->eprocess.id;
        *user = reinterpret_cast<void*>(base);
        return true;
    }
    return false;
}

PVOID MapUserPagesIntoSystem(PMDL mdl)
{
    auto va = reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl));
    const uintptr_t first = PageDown(va);
    const size_t length = PageUp(va + MmGetMdlByteCount(mdl)) - first;
    const uintptr_t view = AliasPages(first, length);
    // Null tells the caller that some page could not be shared; nothing is recorded then.
    if (view == 0) return nullptr;
    // The kernel writes what it locked for writing, whatever the process's protection.
    SystemViewBook& book = SystemViews();
    std::lock_guard<std::mutex> lk(book.mu);
    book.views[mdl] = SystemView{view, length};
    return reinterpret_cast<PVOID>(view + (va - first));
}

bool UnmapUserPagesFromSystem(PMDL mdl)
{
    SystemView v{};
    {
        SystemViewBook& book = SystemViews();
        std::lock_guard<std::mutex> lk(book.mu);
        auto it = book.views.find(mdl);
        // False means this MDL has no system view made here, which also covers a second unmap.
        if (it == book.views.end()) return false;
        v = it->second;
        book.views.erase(it);
    }
    munmap(reinterpret_cast<void*>(v.base), v.length);
    return true;
}

void SetProcessExitHandler(void (*handler)(UserProcess& process)) { g_process_exit_handler = handler; }

}  // namespace g7

using namespace g7;

// Each attach needs its own ApcState, detached in reverse order on the same thread, because the
// previous process is kept there. Attaching to the system process sets the pointer to null.
void KeStackAttachProcess(PEPROCESS Process, PRKAPC_STATE ApcState)
{
    ApcState->Previous = t_process;
    t_process = StateOf(Process);
}

void KeUnstackDetachProcess(PRKAPC_STATE ApcState) { t_process = static_cast<UserProcess::State*>(ApcState->Previous); }

// --- Kernel calls ----------------------------------------------------------------------

HANDLE PsGetCurrentProcessId(void)
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(PsGetCurrentProcess()->id));
}

PEPROCESS PsGetCurrentProcess(void) { return t_process != nullptr ? &t_process->eprocess : &SystemProcess(); }

BOOLEAN SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode)
{
    // The system process and kernel-mode callers hold every privilege; a user process
    // holds the administrative ones only when it runs as an administrator or LocalSystem.
    if (PreviousMode == KernelMode || t_process == nullptr) return TRUE;
    // The cases below look at the low half only, so a value with a high half must not reach them.
    if (PrivilegeValue.HighPart != 0) return FALSE;
    switch (PrivilegeValue.LowPart) {
    case SE_TCB_PRIVILEGE: return t_process->account == Account::LocalSystem;
    case SE_LOAD_DRIVER_PRIVILEGE:
    case SE_DEBUG_PRIVILEGE: return t_process->account != Account::User;
    default: return FALSE;
    }
}

void ExRaiseStatus(NTSTATUS Status) { Raise(Status); }

void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    // An empty range passes whatever its address or alignment, before the process is looked at.
    if (Length == 0) return;
    auto a = reinterpret_cast<uintptr_t>(Address);
    // An alignment of 0 or 1 asks for nothing and is kept away from the remainder. 0x1002 with
    // alignment 4 leaves 2 and raises.
    if (Alignment > 1 && a % Alignment != 0) Raise(STATUS_DATATYPE_MISALIGNMENT);
    // A thread of the system process has no user memory, so a probe of one byte or more raises
    // there.
    if (!Accessible(t_process, a, Length, false)) Raise(STATUS_ACCESS_VIOLATION);
}

void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    if (Length == 0) return;
    auto a = reinterpret_cast<uintptr_t>(Address);
    if (Alignment > 1 && a % Alignment != 0) Raise(STATUS_DATATYPE_MISALIGNMENT);
    if (!Accessible(t_process, a, Length, true)) Raise(STATUS_ACCESS_VIOLATION);
}

// Returns null, without raising, for an empty or inaccessible range. On success the range is held
// until MmUnsecureVirtualMemory is called with the handle in the same process.
HANDLE MmSecureVirtualMemory(PVOID Address, SIZE_T Size, ULONG ProbeMode)
{
    CheckIrqlAtMost(APC_LEVEL, "MmSecureVirtualMemory");
    UserProcess::State* p = t_process;
    const bool write = ProbeMode == PAGE_READWRITE;
    if (!write && ProbeMode != PAGE_READONLY)
        BugCheck(kPlatformMisuse, "MmSecureVirtualMemory with probe mode %#lx (PAGE_READONLY or PAGE_READWRITE)",
                 static_cast<unsigned long>(ProbeMode));
    auto a = reinterpret_cast<uintptr_t>(Address);
    if (Size == 0 || !Accessible(p, a, Size, write)) return nullptr;
    const ULONG_PTR handle = g_next_secure_handle.fetch_add(4);
    std::lock_guard<std::mutex> lk(p->mu);
    p->secured[handle] = SecuredRange{a, Size, write};
    return reinterpret_cast<HANDLE>(handle);
}

void MmUnsecureVirtualMemory(HANDLE SecureHandle)
{
    CheckIrqlAtMost(APC_LEVEL, "MmUnsecureVirtualMemory");
    UserProcess::State* p = t_process;
    const auto handle = reinterpret_cast<ULONG_PTR>(SecureHandle);
    if (p != nullptr) {
        std::lock_guard<std::mutex> lk(p->mu);
        // Erasing by key returns 1 only when the current process held the handle; every other case
        // falls through to the bug check.
        if (p->secured.erase(handle) == 1) return;
    }
    BugCheck(kDriverVerifierDetectedViolation,
             "MmUnsecureVirtualMemory of handle %p, which the current process does not hold (released twice, or in "
             "another process's context?)",
             SecureHandle);
}

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType)
{
    UNREFERENCED_PARAMETER(CacheType);
    CheckIrqlAtMost(DISPATCH_LEVEL, "MmMapIoSpace");
    // A zero size returns before the fault rule is asked, so such a call does not count towards
    // it.
    if (NumberOfBytes == 0 || ShouldFail("MmMapIoSpace")) return nullptr;
    return MapRegisterPhysical(static_cast<ULONG64>(PhysicalAddress.QuadPart), NumberOfBytes);
}

void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "MmUnmapIoSpace");
    {
        ViewBook& book = Views();
        std::lock_guard<std::mutex> lk(book.mu);
        // User views of registers are removed through UnmapRegisterView too. Letting one through
        // here would leave its record in the view book with no mapping behind it.
        if (book.views.count(reinterpret_cast<uintptr_t>(BaseAddress)) != 0)
            BugCheck(kDriverVerifierDetectedViolation,
                     "MmUnmapIoSpace of %p, which is a view in a user process (MmUnmapLockedPages removes it)",
                     BaseAddress);
    }
    const size_t length = RegisterViewLength(BaseAddress);
    // The size has to equal the one mapped, so a partial unmap is refused. The comparisons come
    // first, and the mapping is not touched when they fail.
    if (length == 0 || length != NumberOfBytes || !UnmapRegisterView(static_cast<PUCHAR>(BaseAddress)))
        BugCheck(kDriverVerifierDetectedViolation,
                 "MmUnmapIoSpace of %p for %zu bytes, which is no mapping of MmMapIoSpace of that size", BaseAddress,
                 static_cast<size_t>(NumberOfBytes));
}
