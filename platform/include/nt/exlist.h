// Executive lists: sequenced singly linked lists (SList), lookaside lists and rundown
// protection. Records keep their Windows x64 sizes and layouts.
#pragma once

#include "nt/ex.h"
#include "nt/list.h"

// ---------------------------------------------------------------------------
// Sequenced singly linked lists. Usable at any IRQL. Entries must be 16-byte aligned
// (pool allocations are), since the header keeps the first entry's address without its
// low four bits.

typedef struct DECLSPEC_ALIGN(16) _SLIST_ENTRY {
    struct _SLIST_ENTRY* Next;
} SLIST_ENTRY, *PSLIST_ENTRY;
static_assert(sizeof(SLIST_ENTRY) == 16 && alignof(SLIST_ENTRY) == 16);

typedef union DECLSPEC_ALIGN(16) _SLIST_HEADER {
    struct {
        ULONGLONG Alignment;  // Depth in bits 0-15, Sequence in bits 16-63
        ULONGLONG Region;     // the first entry's address (its low four bits are zero)
    };
    struct {
        ULONGLONG Depth : 16;
        ULONGLONG Sequence : 48;
        ULONGLONG Reserved : 4;
        ULONGLONG NextEntry : 60;
    } HeaderX64;
} SLIST_HEADER, *PSLIST_HEADER;
static_assert(sizeof(SLIST_HEADER) == 16 && alignof(SLIST_HEADER) == 16);

NTKERNELAPI void InitializeSListHead(PSLIST_HEADER SListHead);
// Each returns the entry that was first before the call (NULL for an empty list).
NTKERNELAPI PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry);
NTKERNELAPI PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead);
// Empties the list and returns its former chain, linked through Next.
NTKERNELAPI PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead);
NTKERNELAPI USHORT QueryDepthSList(PSLIST_HEADER ListHead);
NTKERNELAPI PSLIST_ENTRY FirstEntrySList(const SLIST_HEADER* ListHead);

// On x64 the Ex forms take no lock: the lock argument is evaluated and ignored.
#define ExInterlockedPushEntrySList(ListHead, ListEntry, Lock) \
    ((void)(Lock), InterlockedPushEntrySList((ListHead), (ListEntry)))
#define ExInterlockedPopEntrySList(ListHead, Lock) ((void)(Lock), InterlockedPopEntrySList(ListHead))
#define ExInterlockedFlushSList(ListHead) InterlockedFlushSList(ListHead)
#define ExQueryDepthSList(ListHead) QueryDepthSList(ListHead)

// ---------------------------------------------------------------------------
// Lookaside lists: a cache of fixed-size blocks in front of the pool. Blocks come from
// the pool with the list's tag (or from the caller's Allocate routine), so blocks still
// out when a list is deleted stay pool allocations of that tag, as on Windows.

#define LOOKASIDE_MINIMUM_BLOCK_SIZE (RTL_SIZEOF_THROUGH_FIELD(SLIST_ENTRY, Next))

#define EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL 0x00000001
#define EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE 0x00000002

struct _LOOKASIDE_LIST_EX;

typedef PVOID ALLOCATE_FUNCTION(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef ALLOCATE_FUNCTION* PALLOCATE_FUNCTION;
typedef void FREE_FUNCTION(PVOID Buffer);
typedef FREE_FUNCTION* PFREE_FUNCTION;
typedef PVOID ALLOCATE_FUNCTION_EX(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                   struct _LOOKASIDE_LIST_EX* Lookaside);
typedef ALLOCATE_FUNCTION_EX* PALLOCATE_FUNCTION_EX;
typedef void FREE_FUNCTION_EX(PVOID Buffer, struct _LOOKASIDE_LIST_EX* Lookaside);
typedef FREE_FUNCTION_EX* PFREE_FUNCTION_EX;

// The fields every lookaside list has; the cache-aligned and the plain record share them.
#define G7_GENERAL_LOOKASIDE_FIELDS        \
    union {                                \
        SLIST_HEADER ListHead;             \
        SINGLE_LIST_ENTRY SingleListHead;  \
    };                                     \
    USHORT Depth;                          \
    USHORT MaximumDepth;                   \
    ULONG TotalAllocates;                  \
    union {                                \
        ULONG AllocateMisses;              \
        ULONG AllocateHits;                \
    };                                     \
    ULONG TotalFrees;                      \
    union {                                \
        ULONG FreeMisses;                  \
        ULONG FreeHits;                    \
    };                                     \
    POOL_TYPE Type;                        \
    ULONG Tag;                             \
    ULONG Size;                            \
    union {                                \
        PALLOCATE_FUNCTION_EX AllocateEx;  \
        PALLOCATE_FUNCTION Allocate;       \
    };                                     \
    union {                                \
        PFREE_FUNCTION_EX FreeEx;          \
        PFREE_FUNCTION Free;               \
    };                                     \
    LIST_ENTRY ListEntry;                  \
    ULONG LastTotalAllocates;              \
    union {                                \
        ULONG LastAllocateMisses;          \
        ULONG LastAllocateHits;            \
    };                                     \
    ULONG Future[2];

typedef struct DECLSPEC_ALIGN(64) _GENERAL_LOOKASIDE {
    G7_GENERAL_LOOKASIDE_FIELDS
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;

typedef struct _GENERAL_LOOKASIDE_POOL {
    G7_GENERAL_LOOKASIDE_FIELDS
} GENERAL_LOOKASIDE_POOL, *PGENERAL_LOOKASIDE_POOL;

static_assert(sizeof(GENERAL_LOOKASIDE_POOL) == 0x60);
static_assert(offsetof(GENERAL_LOOKASIDE_POOL, Depth) == 0x10);
static_assert(offsetof(GENERAL_LOOKASIDE_POOL, Type) == 0x24);
static_assert(offsetof(GENERAL_LOOKASIDE_POOL, Allocate) == 0x30);
static_assert(offsetof(GENERAL_LOOKASIDE_POOL, ListEntry) == 0x40);
static_assert(sizeof(GENERAL_LOOKASIDE) == 0x80 && alignof(GENERAL_LOOKASIDE) == 64);

typedef struct _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;
static_assert(sizeof(NPAGED_LOOKASIDE_LIST) == 128 && alignof(NPAGED_LOOKASIDE_LIST) == 64);

typedef struct _PAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;
static_assert(sizeof(PAGED_LOOKASIDE_LIST) == 128);

typedef struct _LOOKASIDE_LIST_EX {
    GENERAL_LOOKASIDE_POOL L;
} LOOKASIDE_LIST_EX, *PLOOKASIDE_LIST_EX;
static_assert(sizeof(LOOKASIDE_LIST_EX) == 0x60);

// Depth is reserved (pass 0): the system tunes each list's depth between 4 and 256
// from how often allocations miss. Flags: POOL_NX_ALLOCATION,
// POOL_RAISE_IF_ALLOCATION_FAILURE. Allocate and Free may be NULL for the pool.
NTKERNELAPI void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                 PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                 USHORT Depth);
NTKERNELAPI void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

NTKERNELAPI void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                USHORT Depth);
NTKERNELAPI void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
NTKERNELAPI void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);


// Flags: at most one of EX_LOOKASIDE_LIST_EX_FLAGS_*; anything else fails with
// STATUS_INVALID_PARAMETER_5.
NTKERNELAPI NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PALLOCATE_FUNCTION_EX Allocate,
                                                 PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags,
                                                 SIZE_T Size, ULONG Tag, USHORT Depth);
NTKERNELAPI void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
// Frees every block cached on the list.
NTKERNELAPI void ExFlushLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
NTKERNELAPI PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
NTKERNELAPI void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry);

// ---------------------------------------------------------------------------
// Rundown protection: references that can be refused once an object starts going away,
// and a wait for the last one to be dropped.

typedef struct _EX_RUNDOWN_REF {
    union {
        volatile ULONG_PTR Count;  // references times 2; bit 0 set once rundown started
        volatile PVOID Ptr;        // during the wait: the waiter's block, with bit 0 set
    };
} EX_RUNDOWN_REF, *PEX_RUNDOWN_REF;
static_assert(sizeof(EX_RUNDOWN_REF) == 8);

NTKERNELAPI void ExInitializeRundownProtection(PEX_RUNDOWN_REF RunRef);
// Only after ExRundownCompleted (or a finished wait); makes the object usable again.
NTKERNELAPI void ExReInitializeRundownProtection(PEX_RUNDOWN_REF RunRef);
// FALSE once rundown has started.
NTKERNELAPI BOOLEAN ExAcquireRundownProtection(PEX_RUNDOWN_REF RunRef);
NTKERNELAPI BOOLEAN ExAcquireRundownProtectionEx(PEX_RUNDOWN_REF RunRef, ULONG Count);
NTKERNELAPI void ExReleaseRundownProtection(PEX_RUNDOWN_REF RunRef);
NTKERNELAPI void ExReleaseRundownProtectionEx(PEX_RUNDOWN_REF RunRef, ULONG Count);
// Refuses new references and waits (IRQL <= APC_LEVEL) until the held ones are dropped.
NTKERNELAPI void ExWaitForRundownProtectionRelease(PEX_RUNDOWN_REF RunRef);
NTKERNELAPI void ExRundownCompleted(PEX_RUNDOWN_REF RunRef);
