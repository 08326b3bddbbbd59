// Base types of the Windows x64 kernel with their Windows widths (LLP64).
// `long` is never used: on Linux it is 64 bits, on Windows 32.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define NTHALAPI
#define FASTCALL
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
#define FORCEINLINE inline __attribute__((always_inline))
#define UNREFERENCED_PARAMETER(p) ((void)(p))
// The expression's own text becomes the message, so a failed assertion shows the condition that
// broke.
#define C_ASSERT(e) static_assert(e, #e)

#define IN
#define OUT
#define OPTIONAL
#define VOID void

// The few source annotations driver code writes; they carry no meaning here.
#define _In_
#define _In_opt_
#define _Out_
#define _Out_opt_
#define _Inout_
#define _Inout_opt_
// The argument is dropped during preprocessing, so an expression written inside an annotation is
// never compiled or evaluated.
#define _In_reads_bytes_(n)
#define _Out_writes_bytes_(n)
#define _Out_writes_bytes_to_(n, m)
#define _IRQL_requires_(x)
#define _IRQL_requires_max_(x)
#define _IRQL_requires_min_(x)
#define _IRQL_raises_(x)
#define _IRQL_saves_
#define _IRQL_restores_
#define _Use_decl_annotations_
#define _Function_class_(x)
#define _Must_inspect_result_
#define _Requires_lock_held_(x)
#define _Acquires_lock_(x)
#define _Releases_lock_(x)
#define _When_(c, a)
#define _Success_(x)

typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* PCSZ;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef int16_t SHORT;
typedef SHORT* PSHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef LONGLONG* PLONGLONG;
typedef uint64_t ULONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef int64_t LONG64;
typedef LONG64* PLONG64;
typedef uint64_t ULONG64;
typedef ULONG64* PULONG64;
typedef uint64_t DWORD64;
typedef uint32_t DWORD;
typedef DWORD* PDWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef BYTE* PBYTE;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
// One byte wide: assigning a wider masked value keeps only the low 8 bits, so 0x100 would be
// stored as 0.
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef int32_t BOOL;
typedef uintptr_t ULONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef intptr_t LONG_PTR;
typedef LONG_PTR* PLONG_PTR;
typedef size_t SIZE_T;
typedef SIZE_T* PSIZE_T;
typedef intptr_t SSIZE_T;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef ULONG_PTR KAFFINITY;
typedef KAFFINITY* PKAFFINITY;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;
typedef LONG KPRIORITY;
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CHAR KPROCESSOR_MODE;
typedef ULONG CLONG;

// Wide characters are 16 bits as on Windows; driver code writes wide literals as u"...".
typedef char16_t WCHAR;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* PCWCH;

// Signed, so a code with its top bit set is negative and a sign test can tell it apart.
typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;

#define TRUE 1
#define FALSE 0
#ifndef NULL
#define NULL nullptr
#endif

#define MAXUCHAR 0xff
#define MAXUSHORT 0xffff
#define MAXULONG 0xffffffffU
#define MAXLONG 0x7fffffff
// Built by subtraction because 2147483648 does not fit a 32-bit int, so it cannot be negated as an
// int literal.
#define MINLONG (-MAXLONG - 1)
// The cast comes before the complement, so all 64 bits are set.
#define MAXULONG64 (~(ULONG64)0)
#define MAXLONGLONG ((LONGLONG)0x7fffffffffffffffLL)

// The halves overlay QuadPart, low half first as x64 stores it: 0x100000002 reads as LowPart 2 and
// HighPart 1. HighPart carries the sign, so -1 reads as 0xFFFFFFFF and -1. The unnamed struct and
// u name the same bytes.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8);

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID, *LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;
static_assert(sizeof(GUID) == 16);

// A bytewise comparison is enough because the fields fill all 16 bytes (4 + 2 + 2 + 8), leaving no
// padding that could differ.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

// An inline constant may be defined in a header that several sources include; they all share one
// object.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// Embedded in a larger record; CONTAINING_RECORD turns a link's address back into the record's.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;
static_assert(sizeof(LIST_ENTRY) == 16);

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
static_assert(sizeof(UNICODE_STRING) == 16);

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING, OEM_STRING, *POEM_STRING;
typedef const STRING* PCANSI_STRING;
static_assert(sizeof(ANSI_STRING) == 16);

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
// sizeof does not evaluate its operand, so the null pointer is never dereferenced.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Size of a record up to and including the field: for MaximumLength of UNICODE_STRING, offset 2
// plus size 2 gives 4.
#define RTL_SIZEOF_THROUGH_FIELD(type, field) (FIELD_OFFSET(type, field) + RTL_FIELD_SIZE(type, field))
// Needs a real array. A pointer compiles too but gives the pointer's size over the element's, 8 /
// 4 = 2 for a PULONG.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
// Steps back from a member's address by its offset, counted in bytes through PCHAR. The address
// must really point at that member of a `type`.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)offsetof(type, field)))
// The alignment must be a power of two, so that subtracting 1 yields a mask of the low bits:
// 0x1234 by 0x1000 gives 0x1000. It is widened before the complement to keep the upper half of an
// address.
#define ALIGN_DOWN_BY(length, alignment) ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment) - 1))
// Adds alignment - 1, then rounds down: 0x1234 by 0x1000 becomes 0x2233, then 0x2000. An aligned
// value stays as it is; one within alignment - 1 of the 64-bit limit wraps to 0. The alignment is
// evaluated twice.
#define ALIGN_UP_BY(length, alignment) ALIGN_DOWN_BY(((ULONG_PTR)(length) + (alignment) - 1), alignment)
#define ALIGN_DOWN_POINTER_BY(address, alignment) ((PVOID)ALIGN_DOWN_BY(address, alignment))
#define ALIGN_UP_POINTER_BY(address, alignment) ((PVOID)ALIGN_UP_BY(address, alignment))

// Yields the masked bits rather than 0 or 1; use BooleanFlagOn where the result goes into a
// BOOLEAN.
#define FlagOn(flags, single_flag) ((flags) & (single_flag))
#define BooleanFlagOn(flags, single_flag) ((BOOLEAN)(((flags) & (single_flag)) != 0))
#define SetFlag(flags, single_flag) ((flags) |= (single_flag))
// The complement is taken in the flag's own type, so an unsigned 32-bit flag applied to 64-bit
// flags would clear the upper half as well.
#define ClearFlag(flags, single_flag) ((flags) &= ~(single_flag))


#define RtlZeroMemory(d, n) memset((d), 0, (n))
// Takes the length before the fill byte, the reverse of memset.
#define RtlFillMemory(d, n, f) memset((d), (f), (n))
// The ranges must not overlap; RtlMoveMemory handles those that do.
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (memcmp((a), (b), (n)) == 0)
#define RtlSecureZeroMemory(d, n) g7_secure_zero((d), (n))
#define NdisZeroMemory(d, n) RtlZeroMemory(d, n)
#define NdisMoveMemory(d, s, n) RtlCopyMemory(d, s, n)
#define NdisFillMemory(d, n, f) RtlFillMemory(d, n, f)

// Clears a buffer even when nothing reads it afterwards, and returns its address.
inline PVOID g7_secure_zero(PVOID d, SIZE_T n)
{
    // Stores through a volatile pointer must be carried out; a plain memset just before the buffer
    // dies could be dropped as dead.
    volatile UCHAR* p = (volatile UCHAR*)d;
    while (n--) *p++ = 0;
    return d;
}

// Number of bytes that match, as RtlCompareMemory returns it.
inline SIZE_T RtlCompareMemory(const void* a, const void* b, SIZE_T n)
{
    const UCHAR* x = (const UCHAR*)a;
    const UCHAR* y = (const UCHAR*)b;
    // Ends as the index of the first mismatch, or n when all bytes match: "abcd" against "abXd"
    // gives 2. The bound is tested before the bytes, so n = 0 reads nothing.
    SIZE_T i = 0;
    while (i < n && x[i] == y[i]) i++;
    return i;
}
