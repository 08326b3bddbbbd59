// Emulated user processes: what a user-mode program is to the kernel's memory manager.
//
// A process owns ranges of user memory (its own allocations, and the views that drivers
// map into it). A host thread acts for a process while a UserProcessScope binds it:
// PsGetCurrentProcess then answers that process, ProbeForRead/ProbeForWrite,
// MmProbeAndLockPages(UserMode) and MmSecureVirtualMemory accept only its ranges (and
// only writable ones for writing, raising STATUS_ACCESS_VIOLATION otherwise), and
// MmMapLockedPagesSpecifyCache(UserMode) maps into it. Machine threads (DPCs, work items,
// system threads) run in the system process, which owns no user memory.
//
// A view into a process is a second host address of the same memory: a view of a
// common buffer aliases its pages (a write through either address shows through the
// other), and a view of device registers (MmMapIoSpace, or an MDL over such a mapping)
// is a register window that reaches the same device registers through
// READ_REGISTER_*/WRITE_REGISTER_*. Kernel address, user address and bus address stay
// three different numbers, so a driver handing out the wrong one is caught.
#pragma once

#include <cstddef>
#include <memory>

#include "g7/security.h"
#include "wdm.h"

namespace g7 {

class Machine;

// What a view of a process shows, for tests that check how a driver mapped it.
struct UserViewInfo {
    void* user = nullptr;          // the view's first byte in the process
    size_t length = 0;             // bytes, whole pages
    bool device = false;           // device registers (else memory)
    bool writable = true;          // false when mapped with MdlMappingNoWrite
    MEMORY_CACHING_TYPE cache = MmCached;
};

class UserProcess {
public:
    // A process runs as an account: its privileges follow from it (SeSinglePrivilegeCheck).
    explicit UserProcess(Account account = Account::User);
    // Every view and secured range must be gone (the drivers undo what they did), and no
    // MDL may still hold the process's pages locked: a verifier stop otherwise, as
    // PROCESS_HAS_LOCKED_PAGES is on Windows. The process's own memory goes with it.
    ~UserProcess();
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    PEPROCESS eprocess() const;
    Account account() const;
    // The process's id (what PsGetCurrentProcessId answers its threads). Ids are never given again, so what was recorded
    // under one (the pool's owner of an allocation) still names this process once it ended.
    ULONG id() const;

    // Page-aligned, zeroed, read-write user memory of `bytes` (rounded up to pages).
    void* Allocate(size_t bytes);
    // Changes the protection of whole pages of the process's own memory. False (nothing
    // changed) while a secured range asks for more than the new protection allows, as
    // MmSecureVirtualMemory promises its caller.
    bool Protect(void* address, size_t bytes, bool writable);
    // Gives back memory from Allocate. False while part of it is secured or locked.
    bool Free(void* address);

    // The view holding `address`, or false.
    bool FindView(const void* address, UserViewInfo* info) const;
    size_t ViewCount() const;
    size_t SecuredCount() const;
    size_t LockedCount() const;

    struct State;
    State* state() const { return state_.get(); }

private:
    std::unique_ptr<State> state_;
};

// Binds the calling host thread to a process while it lives (nesting restores the
// previous binding).
class UserProcessScope {
public:
    explicit UserProcessScope(UserProcess& process);
    ~UserProcessScope();
    UserProcessScope(const UserProcessScope&) = delete;
    UserProcessScope& operator=(const UserProcessScope&) = delete;

private:
    UserProcess::State* previous_;
};

}  // namespace g7
