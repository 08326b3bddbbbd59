// Kernel core: IRQL, interlocked operations, spin locks, dispatcher objects (events,
// mutexes, semaphores, timers, threads), waits, DPCs, processors and time.
// Kernel objects keep their Windows x64 sizes because driver records embed them.
#pragma once

#include "nt/status.h"

// ---------------------------------------------------------------------------
// IRQL

#define PASSIVE_LEVEL 0
// Same value as PASSIVE_LEVEL, so a comparison cannot tell the two names apart.
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
// IPI_LEVEL, DRS_LEVEL and POWER_LEVEL all equal 14, so they cannot be separate cases of one
// switch. PROFILE_LEVEL and HIGH_LEVEL share 15 in the same way.
#define IPI_LEVEL 14
#define DRS_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
#define HIGH_LEVEL 15

typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

NTKERNELAPI KIRQL KeGetCurrentIrql(void);
NTKERNELAPI void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(void);
NTKERNELAPI void KeLowerIrql(KIRQL NewIrql);
#define KfRaiseIrql(n) g7_raise_irql_ret(n)
// Turns the out-parameter form of KeRaiseIrql into a return value, so KfRaiseIrql(n) can be used
// inside an expression. The result must be kept and later handed to KeLowerIrql.
inline KIRQL g7_raise_irql_ret(KIRQL n)
{
    KIRQL old;
    KeRaiseIrql(n, &old);
    return old;
}

// Holds off normal kernel APCs for the calling thread. Calls nest, so each enter needs its own
// leave on the same thread.
NTKERNELAPI void KeEnterCriticalRegion(void);
NTKERNELAPI void KeLeaveCriticalRegion(void);
NTKERNELAPI BOOLEAN KeAreApcsDisabled(void);

// ---------------------------------------------------------------------------
// Interlocked operations and barriers (full barriers, as on x64).

inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Increment and decrement return the new value. Dropping a reference count from 1 returns 0, and
// exactly one caller sees that 0, so that caller can do the cleanup.
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value before the addition, while InterlockedAdd returns the value after it. With *p
// at 5 and v at 3, this returns 5, InterlockedAdd returns 8, and both leave 8 in memory.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
// And, Or and Xor return the old value, not the result. With *p at 6 and v at 3, this returns 6
// and leaves 2.
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
// Stores exchange only if *p equals comparand, and returns what *p held before either way. The
// caller detects success by comparing the return value with the comparand it passed.
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand)
{
    // On a mismatch the builtin writes the value it found into the local comparand; on a match
    // comparand already equals the old value. Returning comparand is therefore right in both
    // cases: with *p at 7 and comparand 5, nothing is stored and 7 comes back. The false argument
    // asks for the strong form, which does not fail spuriously, so callers need no retry for that.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Works on exactly two bytes, so neighbouring fields in a packed record are untouched. The count
// wraps at 16 bits: 32767 becomes -32768.
inline SHORT InterlockedIncrement16(SHORT volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline SHORT InterlockedDecrement16(SHORT volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline SHORT InterlockedCompareExchange16(SHORT volatile* p, SHORT exchange, SHORT comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* p, LONG64 v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAdd64(LONG64 volatile* p, LONG64 v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAnd64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedOr64(LONG64 volatile* p, LONG64 v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
// Same contract as the 32-bit form. It suits read, compute and swap loops: if the return value
// differs from the comparand, recompute from the returned value and try again.
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* p, LONG64 exchange, LONG64 comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Compares addresses only, so it also succeeds if the pointer was changed and then changed back.
// Code that frees and reuses nodes needs its own protection against that.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// Returns the bit's previous state, so of several processors racing to set a clear bit, just one
// gets 0. The bit number must be 0 to 31, because the shift is not masked and reaches only this
// one LONG.
inline BOOLEAN InterlockedBitTestAndSet(LONG volatile* p, LONG bit)
{
    // The mask is built from 1U so that bit 31 is a valid shift. With *p at 0x10 and bit 3, the
    // old value shifted gives 2, the final & 1 gives 0, and memory becomes 0x18. The & 1 also
    // drops the copies of the sign bit that shifting a negative LONG brings in.
    return (BOOLEAN)((__atomic_fetch_or(p, (LONG)(1U << bit), __ATOMIC_SEQ_CST) >> bit) & 1);
}
inline BOOLEAN InterlockedBitTestAndReset(LONG volatile* p, LONG bit)
{
    // The inverted mask clears just the one bit. With *p at 0x18 and bit 3, the old value shifted
    // gives 3, the result is 1, and memory becomes 0x10.
    return (BOOLEAN)((__atomic_fetch_and(p, (LONG)~(1U << bit), __ATOMIC_SEQ_CST) >> bit) & 1);
}
// The load is atomic, so the value is never torn, but it does not order the accesses around it.
// Use ReadAcquire when the value tells the reader that other data is ready.
inline LONG ReadNoFence(LONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
inline void WriteNoFence(LONG volatile* p, LONG v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
inline LONG ReadAcquire(LONG const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// Pairs with ReadAcquire: a reader that sees the value stored here also sees the writes made
// before it. Fill in the data first and store the flag last.
inline void WriteRelease(LONG volatile* p, LONG v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline UCHAR ReadUCharAcquire(UCHAR const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteUCharRelease(UCHAR volatile* p, UCHAR v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
inline PVOID ReadPointerAcquire(PVOID const volatile* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
// Publishes a pointer to a finished object. Initialise the object before this call, and fetch the
// pointer with ReadPointerAcquire, so that the reader sees the initialised contents.
inline void WritePointerRelease(PVOID volatile* p, PVOID v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// GCC says it builds for ThreadSanitizer with __SANITIZE_THREAD__, clang through
// __has_feature.
#if defined(__SANITIZE_THREAD__)
#define NT_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// The __has_feature test sits in a nested #if because a preprocessor without that operator could
// not parse it in the same condition as the defined() check.
#define NT_THREAD_SANITIZER 1
#endif
#endif

#if defined(NT_THREAD_SANITIZER)
// ThreadSanitizer does not model stand-alone fences (GCC refuses them under -Werror);
// a sequentially consistent read-modify-write of one shared word orders memory the same
// way and is visible to it.
inline void KeFullBarrierForThreadSanitizer() {
    // A static inside an inline function with external linkage is one object shared by the
    // translation units linked together. That matters, because read-modify-writes order threads
    // against each other only when they touch the same word. Adding 0 leaves its value unchanged.
    static LONG word;
    __atomic_fetch_add(&word, 0, __ATOMIC_SEQ_CST);
}
#define KeMemoryBarrier() KeFullBarrierForThreadSanitizer()
#define MemoryBarrier() KeFullBarrierForThreadSanitizer()
#else
// A full fence also keeps an earlier store ahead of a later load, the one reordering that x64
// allows for ordinary memory. Patterns where two processors each set a flag and then read the
// other's flag depend on it.
#define KeMemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#endif
// Restrains only the compiler and emits no fence instruction, so the processor may still let a
// later load pass an earlier store. It is no substitute for KeMemoryBarrier.
#define KeMemoryBarrierWithoutFence() __atomic_signal_fence(__ATOMIC_SEQ_CST)
#define _ReadWriteBarrier() __atomic_signal_fence(__ATOMIC_SEQ_CST)
// The pause instruction for the body of a spin loop. It does not give up the processor to another
// thread.
#define YieldProcessor() __builtin_ia32_pause()

// ---------------------------------------------------------------------------
// Spin locks

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
static_assert(sizeof(KSPIN_LOCK) == 8);

// One waiter's node in a queued lock. The volatile applies to the pointers themselves, since
// another processor can change them while this one polls.
typedef struct _KSPIN_LOCK_QUEUE {
    struct _KSPIN_LOCK_QUEUE* volatile Next;
    PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// The caller supplies this, usually on its stack, and it must stay in place from acquire to
// release, because other waiters may link to it. Use a separate handle for each acquisition.
typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    // Release takes only the handle, so the IRQL to return to travels here. The byte is padded
    // out: 8 + 8 + 1 rounds up to 24.
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;
static_assert(sizeof(KLOCK_QUEUE_HANDLE) == 24);

NTKERNELAPI void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL before taking the lock, so the holder cannot be preempted on its
// processor. The returned IRQL goes to the matching KeReleaseSpinLock. The lock is not recursive:
// acquiring it again on the same processor spins forever.
NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
// old_irql is a pointer, and the old level is written through it. Use a local variable, as a
// shared one could be overwritten by the next holder.
#define KeAcquireSpinLock(lock, old_irql) (*(old_irql) = KeAcquireSpinLockRaiseToDpc(lock))
NTKERNELAPI void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL or above; it leaves the IRQL alone. Pair it with
// KeReleaseSpinLockFromDpcLevel, which does not lower the IRQL either.
NTKERNELAPI void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
// Makes one attempt and returns FALSE if the lock is held. Release only after TRUE.
NTKERNELAPI BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);
NTKERNELAPI void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
NTKERNELAPI void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// ---------------------------------------------------------------------------
// Dispatcher objects

typedef enum _KOBJECTS {
    // The first two values match EVENT_TYPE, and the two timer values are 8 plus TIMER_TYPE. Keep
    // these numbers in step if either enum changes.
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    GateObject = 7,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
} KOBJECTS;

// Embedded as the first member of events, mutexes, semaphores and timers, so a wait can take a
// bare PVOID and find the type and state at offset 0. Moving it inside any of those structures
// would break that.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;        // KOBJECTS
    UCHAR Signalling;
    // For example, a 24-byte KEVENT is 6 LONGs. Counting in LONGs lets larger objects fit in one
    // byte.
    UCHAR Size;        // in LONGs, as Windows keeps it
    UCHAR Inserted;    // timers: armed
    LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;
static_assert(sizeof(DISPATCHER_HEADER) == 24);

// A notification event stays signalled and releases all waiters until it is reset. A
// synchronization event releases one waiter and resets itself.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
// WaitAll is 0 and WaitAny is 1, so a zero passed by mistake means waiting for every object.
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;

// Values after the first are implicit, so inserting a name renumbers those below it. The Wr names
// repeat the first seven in order: Executive is 0 and WrExecutive is 7.
typedef enum _KWAIT_REASON {
    Executive = 0,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    WrEventPair,
    WrQueue,
} KWAIT_REASON;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
static_assert(sizeof(KEVENT) == 24);

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    // Ceiling for the count in Header.SignalState. The structure is 28 bytes of fields padded to
    // 32 by its 8-byte alignment.
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;
static_assert(sizeof(KSEMAPHORE) == 32);

struct _KTHREAD;
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PRKTHREAD;
// PETHREAD and PKTHREAD are the same pointer type here, so they mix without a cast.
typedef struct _KTHREAD* PETHREAD;
struct _EPROCESS;
typedef struct _EPROCESS* PEPROCESS;  // opaque to drivers

// Mutants and mutexes share this one structure. The state counts down as the owner re-enters: 1 is
// free, 0 is held once, -1 is held twice, and each acquisition needs its own release.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;  // SignalState 1 when free, <= 0 when owned (recursion depth)
    LIST_ENTRY MutantListEntry;
    struct _KTHREAD* OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;
static_assert(sizeof(KMUTEX) == 56);

struct _KDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // interrupt time (100 ns since boot) of the next expiry
    LIST_ENTRY TimerListEntry;
    struct _KDPC* Dpc;
    ULONG Processor;
    // Zero means the timer fires once.
    ULONG Period;  // milliseconds
} KTIMER, *PKTIMER, *PRKTIMER;
static_assert(sizeof(KTIMER) == 64);

// Ties one waiting thread to one object, so a wait on several objects needs one block for each.
// WaitListEntry is the link for the object's WaitListHead.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    UCHAR WaitType;
    UCHAR BlockState;
    USHORT WaitKey;
    LONG SpareLong;
    PVOID Thread;
    PVOID Object;
    PVOID SparePtr;
} KWAIT_BLOCK, *PKWAIT_BLOCK;
static_assert(sizeof(KWAIT_BLOCK) == 48);

// Waits on up to this many objects may pass NULL for WaitBlockArray. Beyond it, up to
// MAXIMUM_WAIT_OBJECTS, the caller supplies the array and keeps it valid until the wait ends.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

NTKERNELAPI void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state, non-zero if already signalled. Passing TRUE for Wait promises that a
// wait call follows at once.
NTKERNELAPI LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI LONG KeResetEvent(PRKEVENT Event);
NTKERNELAPI void KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(PRKEVENT Event);
// Sets and resets in one step, so a thread that is not waiting at that moment misses the signal.
NTKERNELAPI LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

NTKERNELAPI void KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Only the owning thread may release. The return value is the previous state: for a mutex held
// twice the first release returns -1 and the thread still owns it, and the second returns 0 and
// frees it.
NTKERNELAPI LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
NTKERNELAPI LONG KeReadStateMutex(PRKMUTEX Mutex);

NTKERNELAPI void KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
NTKERNELAPI LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
NTKERNELAPI LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Timeout: NULL waits forever, 0 polls, negative is relative and positive absolute
// system time, both in 100 ns units.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                           BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// With WaitAny, success is STATUS_WAIT_0 plus the index of the object that satisfied the wait.
// Timeout and alert statuses can also come back, and NT_SUCCESS accepts them, so compare against
// the exact value.
NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                              KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                              BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                              PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject
// Interval follows the same sign rule as a wait timeout: -10000 sleeps at least 1 ms.
NTKERNELAPI NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);

// Fast mutexes: acquiring raises to APC_LEVEL; not recursive.
typedef struct _FAST_MUTEX {
    LONG Count;
    PVOID Owner;
    ULONG Contention;
    KEVENT Event;
    // Release has no IRQL parameter, so the level from before the acquire is kept in the mutex
    // itself.
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX, KGUARDED_MUTEX, *PKGUARDED_MUTEX;
static_assert(sizeof(FAST_MUTEX) == 56);

NTKERNELAPI void ExInitializeFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI void ExAcquireFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI void ExReleaseFastMutex(PFAST_MUTEX FastMutex);
NTKERNELAPI BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);

// ---------------------------------------------------------------------------
// Processors

#define MAXIMUM_PROCESSORS 64
// Given as a GroupNumber to the processor count queries, it asks for the total over all groups.
#define ALL_PROCESSOR_GROUPS 0xffff
#define INVALID_PROCESSOR_INDEX 0xffffffff

// Names a processor by group and position in that group. This differs from the flat system-wide
// index, so convert with KeGetProcessorIndexFromNumber and KeGetProcessorNumberFromIndex.
typedef struct _PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
} PROCESSOR_NUMBER, *PPROCESSOR_NUMBER;
static_assert(sizeof(PROCESSOR_NUMBER) == 4);

// Bit n of Mask stands for processor n within Group, so 0x5 means processors 0 and 2. A mask
// without its group is ambiguous once there is more than one group.
typedef struct _GROUP_AFFINITY {
    KAFFINITY Mask;
    USHORT Group;
    USHORT Reserved[3];
} GROUP_AFFINITY, *PGROUP_AFFINITY;
static_assert(sizeof(GROUP_AFFINITY) == 16);

typedef enum _LOGICAL_PROCESSOR_RELATIONSHIP {
    RelationProcessorCore,
    RelationNumaNode,
    RelationCache,
    RelationProcessorPackage,
    RelationGroup,
    RelationProcessorDie,
    RelationNumaNodeEx,
    RelationProcessorModule,
    RelationAll = 0xffff
} LOGICAL_PROCESSOR_RELATIONSHIP;

typedef struct _PROCESSOR_RELATIONSHIP {
    UCHAR Flags;
    UCHAR EfficiencyClass;
    UCHAR Reserved[20];
    USHORT GroupCount;
    // Declared with one element, but GroupCount entries follow, so sizeof covers just the first.
    GROUP_AFFINITY GroupMask[1];
} PROCESSOR_RELATIONSHIP, *PPROCESSOR_RELATIONSHIP;

typedef struct _NUMA_NODE_RELATIONSHIP {
    ULONG NodeNumber;
    UCHAR Reserved[18];
    USHORT GroupCount;
    GROUP_AFFINITY GroupMask;
} NUMA_NODE_RELATIONSHIP, *PNUMA_NODE_RELATIONSHIP;

typedef struct _PROCESSOR_GROUP_INFO {
    UCHAR MaximumProcessorCount;
    UCHAR ActiveProcessorCount;
    UCHAR Reserved[38];
    KAFFINITY ActiveProcessorMask;
} PROCESSOR_GROUP_INFO, *PPROCESSOR_GROUP_INFO;

typedef struct _GROUP_RELATIONSHIP {
    USHORT MaximumGroupCount;
    USHORT ActiveGroupCount;
    UCHAR Reserved[20];
    PROCESSOR_GROUP_INFO GroupInfo[1];
} GROUP_RELATIONSHIP, *PGROUP_RELATIONSHIP;

// Records vary in length, so step through a buffer by adding Size to the record's address, not by
// array indexing. Relationship decides which union member is valid; read it first.
typedef struct _SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX {
    LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
    ULONG Size;
    union {
        PROCESSOR_RELATIONSHIP Processor;
        NUMA_NODE_RELATIONSHIP NumaNode;
        GROUP_RELATIONSHIP Group;
    };
} SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX, *PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX;

// The answer can be stale at once unless the thread cannot move, for instance at DISPATCH_LEVEL or
// with its affinity restricted to one processor.
NTKERNELAPI ULONG KeGetCurrentProcessorNumber(void);
NTKERNELAPI ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber);
NTKERNELAPI ULONG KeGetCurrentProcessorIndex(void);
NTKERNELAPI ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
NTKERNELAPI ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber);
NTKERNELAPI ULONG KeQueryMaximumProcessorCountEx(USHORT GroupNumber);
NTKERNELAPI USHORT KeQueryActiveGroupCount(void);
NTKERNELAPI USHORT KeQueryMaximumGroupCount(void);
NTKERNELAPI KAFFINITY KeQueryGroupAffinity(USHORT GroupNumber);
NTKERNELAPI ULONG KeGetProcessorIndexFromNumber(PPROCESSOR_NUMBER ProcNumber);
NTKERNELAPI NTSTATUS KeGetProcessorNumberFromIndex(ULONG ProcIndex, PPROCESSOR_NUMBER ProcNumber);
NTKERNELAPI USHORT KeQueryHighestNodeNumber(void);
NTKERNELAPI USHORT KeGetCurrentNodeNumber(void);
NTKERNELAPI void KeQueryNodeActiveAffinity(USHORT NodeNumber, PGROUP_AFFINITY Affinity, PUSHORT Count);
// Length is both input and output: the caller passes the buffer size and gets back the size
// needed. The usual pattern is one call to learn the size, an allocation, and a second call.
NTKERNELAPI NTSTATUS KeQueryLogicalProcessorRelationship(PPROCESSOR_NUMBER ProcessorNumber,
                                                         LOGICAL_PROCESSOR_RELATIONSHIP RelationshipType,
                                                         PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX Information,
                                                         PULONG Length);
// After it returns the thread runs on a processor of the affinity, so no DPC runs there.
NTKERNELAPI void KeSetSystemGroupAffinityThread(PGROUP_AFFINITY Affinity, PGROUP_AFFINITY PreviousAffinity);
// Pass the same value that KeSetSystemGroupAffinityThread stored in PreviousAffinity, and do so on
// the same thread.
NTKERNELAPI void KeRevertToUserGroupAffinityThread(PGROUP_AFFINITY PreviousAffinity);
NTKERNELAPI KAFFINITY KeSetSystemAffinityThreadEx(KAFFINITY Affinity);
NTKERNELAPI void KeRevertToUserAffinityThreadEx(KAFFINITY Affinity);

// ---------------------------------------------------------------------------
// DPCs

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance, MediumHighImportance } KDPC_IMPORTANCE;

// DeferredContext is fixed when the DPC is initialised, while the two system arguments come from
// each insertion. An ordinary DPC runs at DISPATCH_LEVEL, so the routine must not block or touch
// pageable memory.
typedef void KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

#define DPC_NORMAL 0
#define DPC_THREADED 1

typedef struct _KDPC {
    union {
        // Overlays the two bytes and the USHORT below, so a single 32-bit access covers all the
        // targeting fields.
        ULONG TargetInfoAsUlong;
        struct {
            UCHAR Type;
            UCHAR Importance;
            // For example, processor index 2 is stored as 3, which leaves 0 free to mean no fixed
            // target.
            volatile USHORT Number;  // 0: the inserting processor; else target index + 1
        };
    };
    SINGLE_LIST_ENTRY DpcListEntry;
    KAFFINITY ProcessorHistory;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;  // the processor queue while queued, else NULL
} KDPC, *PKDPC, *PRKDPC;
static_assert(sizeof(KDPC) == 64);

typedef struct _KDPC_WATCHDOG_INFORMATION {
    ULONG DpcTimeLimit;
    ULONG DpcTimeCount;
    ULONG DpcWatchdogLimit;
    ULONG DpcWatchdogCount;
    ULONG Reserved;
} KDPC_WATCHDOG_INFORMATION, *PKDPC_WATCHDOG_INFORMATION;
static_assert(sizeof(KDPC_WATCHDOG_INFORMATION) == 20);

NTKERNELAPI void KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
NTKERNELAPI void KeInitializeThreadedDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
NTKERNELAPI void KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
NTKERNELAPI void KeSetTargetProcessorDpc(PRKDPC Dpc, CHAR Number);
NTKERNELAPI NTSTATUS KeSetTargetProcessorDpcEx(PKDPC Dpc, PPROCESSOR_NUMBER ProcNumber);
// Returns FALSE if the DPC is already queued, and the new arguments are then dropped. Two quick
// insertions can lead to one run, so the routine should handle all pending work.
NTKERNELAPI BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// FALSE means it was not queued, but its routine may be running right now. Before freeing the KDPC
// or its context, wait for that with KeFlushQueuedDpcs.
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
NTKERNELAPI void KeFlushQueuedDpcs(void);
NTKERNELAPI NTSTATUS KeQueryDpcWatchdogInformation(PKDPC_WATCHDOG_INFORMATION WatchdogInformation);
NTKERNELAPI BOOLEAN KeShouldYieldProcessor(void);

// ---------------------------------------------------------------------------
// Timers

NTKERNELAPI void KeInitializeTimer(PKTIMER Timer);
NTKERNELAPI void KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime negative: relative, positive: absolute system time; 100 ns units. Period in ms.
NTKERNELAPI BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
// For a relative 5 ms delay DueTime is -50000, while the same Period is just 5. Returns TRUE if
// the timer was already armed; that earlier setting is replaced.
NTKERNELAPI BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Returns TRUE if the timer was still armed. A DPC it has already queued is not withdrawn, so
// cancelling alone does not make the timer's memory free to reuse.
NTKERNELAPI BOOLEAN KeCancelTimer(PKTIMER Timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---------------------------------------------------------------------------
// Threads

typedef void KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
// A count, not a usable priority: valid values run from 0 to HIGH_PRIORITY, which is 31.
#define MAXIMUM_PRIORITY 32

NTKERNELAPI PKTHREAD KeGetCurrentThread(void);
#define PsGetCurrentThread() KeGetCurrentThread()
NTKERNELAPI KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
NTKERNELAPI KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
NTKERNELAPI HANDLE PsGetCurrentThreadId(void);
NTKERNELAPI HANDLE PsGetCurrentProcessId(void);
NTKERNELAPI PEPROCESS PsGetCurrentProcess(void);
NTKERNELAPI HANDLE PsGetThreadId(PETHREAD Thread);
NTKERNELAPI BOOLEAN PsIsSystemThread(PETHREAD Thread);

// ---------------------------------------------------------------------------
// Time. Interrupt time counts 100 ns units from boot; system time 100 ns units from 1601.

NTKERNELAPI void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
NTKERNELAPI void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
// Not affected when the system clock is changed, so use it rather than system time to measure
// intervals.
NTKERNELAPI ULONGLONG KeQueryInterruptTime(void);
NTKERNELAPI ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp);
NTKERNELAPI ULONGLONG KeQueryUnbiasedInterruptTime(void);
NTKERNELAPI void KeQueryTickCount(PLARGE_INTEGER TickCount);
// The 100 ns units in each tick, which turns KeQueryTickCount into time. If it is 156250, a tick
// is 15.625 ms and 64 ticks make one second.
NTKERNELAPI ULONG KeQueryTimeIncrement(void);
// The counter is in its own units; divide a difference by the frequency to get seconds. At
// 10000000 per second, a difference of 25000 is 2.5 ms.
NTHALAPI LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// Busy-waits and keeps the processor for the whole time, so keep it to short delays.
NTHALAPI void KeStallExecutionProcessor(ULONG MicroSeconds);
NTKERNELAPI void ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);

// ---------------------------------------------------------------------------
// Bug checks

NTKERNELAPI [[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
NTKERNELAPI [[noreturn]] void KeBugCheck(ULONG BugCheckCode);

// Evaluates e exactly once, and no build setting in this header removes it, so side effects in e
// do happen. On failure the text of e and its location go to g7_assert_failed, which does not
// return, so code after an ASSERT may rely on the condition.
#define ASSERT(e) ((e) ? (void)0 : g7_assert_failed(#e, __FILE__, __LINE__))
#define NT_ASSERT(e) ASSERT(e)
#define NT_VERIFY(e) ASSERT(e)
NTKERNELAPI [[noreturn]] void g7_assert_failed(const char* expr, const char* file, int line);
