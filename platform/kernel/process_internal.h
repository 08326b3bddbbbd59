// What the memory manager's other parts (mdl.cpp) and the register windows share with
// the emulated processes (process.cpp).
#pragma once

#include <cstddef>

#include "g7/security.h"
#include "wdm.h"

namespace g7 {

// Register views (registers.cpp): a new reservation that reaches the same device
// registers as [address, address + length) of a mapped window, or as the physical
// (BAR) range; nullptr when no window decodes the whole range. UnmapRegisterView
// is false for an address that is no view.
PUCHAR MapRegisterView(const volatile void* address, size_t length);
PUCHAR MapRegisterPhysical(ULONG64 physical, size_t length);
bool UnmapRegisterView(PUCHAR base);
size_t RegisterViewLength(const volatile void* base);

// Processes (process.cpp).
// UserMode MmProbeAndLockPages and its MmUnlockPages.
void LockUserPages(PMDL mdl, LOCK_OPERATION operation);
void UnlockUserPages(PMDL mdl);
// UserMode MmMapLockedPagesSpecifyCache and its MmUnmapLockedPages; the unmap is false
// when `address` is no user view.
PVOID MapIntoCurrentProcess(PMDL mdl, MEMORY_CACHING_TYPE cache, ULONG priority);
bool UnmapFromProcess(PVOID address, PMDL mdl);
// Whether a process still has a view of any page of the system range [start, start +
// length): the process's id and the view's user address when it has. A driver that
// gives such pages back leaves a process with access to memory the system reuses.
bool FindUserViewOfSystemRange(const void* start, size_t length, ULONG* process_id, void** user);
// KernelMode mapping of a process's locked pages: a system-space view at its own
// address (nullptr when the pages cannot be shown); ending it is false when the MDL has
// no such view.
PVOID MapUserPagesIntoSystem(PMDL mdl);
bool UnmapUserPagesFromSystem(PMDL mdl);

// The account of the process the calling thread acts for: the system process (machine
// threads, and host threads bound to no process) runs as LocalSystem.
Account CurrentAccount();

// The id of a process (the system process's for nullptr).
ULONG ProcessIdOf(PEPROCESS process);

// Runs first when a UserProcess ends (the I/O manager's user side: cancel the process's
// requests, close its handles).
class UserProcess;
void SetProcessExitHandler(void (*handler)(UserProcess& process));

}  // namespace g7
