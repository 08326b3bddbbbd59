// ntstrsafe: bounded string operations. Every public form is a thin shell over one
// worker per operation, written once for both character widths in character counts;
// the Cb shells convert byte sizes on the way in and out.
#include "ntstrsafe.h"

#include <string.h>

#include "g7/faults.h"
#include "g7/format.h"

namespace {

// Upper limit in characters for both widths. Shells that must signal an oversized W byte count
// pass kMaxCch + 1, so the workers' range checks must keep refusing anything above this value.
constexpr size_t kMaxCch = NTSTRSAFE_MAX_CCH;

// Stands in for a NULL source or format under STRSAFE_IGNORE_NULLS, so the Ex workers can read the
// first character without a separate null case.
template <class C>
constexpr C kEmpty[1] = {0};

// Cb sizes: the largest byte count is the largest character count in bytes, and a W
// size rounds down to whole characters.
template <class C>
bool CbToCch(size_t cb, size_t* cch)
{
    *cch = cb / sizeof(C);
    // The limit is tested on the bytes, not on the rounded count: kMaxCch * 2 + 1 bytes of WCHAR
    // would round down to kMaxCch and pass. *cch is written even when the result is false.
    return cb <= kMaxCch * sizeof(C);
}

// Zero is refused because even empty text needs one character for its terminator. The workers rely
// on this when they write dest[0] unconditionally.
bool ValidDestSize(size_t cch) { return cch != 0 && cch <= kMaxCch; }

// A call made to fail by a test leaves what a real failure leaves: an empty string in
// a destination that can hold one.
template <class C>
bool InjectedFailure(const char* call, C* dest, size_t cch, NTSTATUS* status)
{
    // Callers read status only after a true result, so it may stay unset when no failure is
    // injected.
    if (!g7::ShouldFail(call, status)) return false;
    // Copy and Printf have already checked the size by the time they call this, so for them the
    // null test is the one that decides.
    if (dest && ValidDestSize(cch)) dest[0] = 0;
    return true;
}

// Copies at most max_copy characters of src, as many as fit with the terminator.
template <class C>
NTSTATUS CopyWorker(C* dest, size_t cch, const C* src, size_t max_copy, size_t* copied)
{
    // Requires cch of at least 1, since the terminator is written whatever happens. With cch 4 and
    // source "abcdef" the loop stores "abc", stops because 3 + 1 is not below 4, and puts the
    // terminator at index 3.
    size_t n = 0;
    // The count is tested before src[n] is read, so a source without a terminator is not read past
    // max_copy characters.
    while (n < max_copy && src[n] != 0 && n + 1 < cch) {
        dest[n] = src[n];
        ++n;
    }
    dest[n] = 0;
    *copied = n;
    // Stopping at max_copy is success, while stopping for lack of room is overflow. "abcdef" with
    // max_copy 3 and cch 8 gives "abc" and STATUS_SUCCESS; with cch 3 it gives "ab" and
    // STATUS_BUFFER_OVERFLOW. The count is again tested first to keep the read in bounds.
    bool more = n < max_copy && src[n] != 0;
    return more ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Counts characters before the terminator, reading no more than cch_max of them. Without a
// terminator in that range it returns false and *length equals cch_max, so callers must look at
// the result before using the length.
template <class C>
bool StringLength(const C* s, size_t cch_max, size_t* length)
{
    size_t n = 0;
    while (n < cch_max && s[n] != 0) ++n;
    *length = n;
    return n < cch_max;
}

template <class C>
NTSTATUS FormatWorker(C* dest, size_t cch, const C* format, va_list args, size_t* length)
{
    // The length is handed back for every outcome, because PrintfEx needs it to place the end
    // pointer even after truncation.
    g7::FormatResult r = g7::FormatV(dest, cch, format, args);
    *length = r.length;
    // A bad format takes precedence over truncation when both are reported.
    if (r.bad_format) return STATUS_INVALID_PARAMETER;
    return r.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Shared by the plain and the counted copies; the plain ones pass kMaxCch as max_copy, which sets
// no tighter limit than the destination does. A bad destination size leaves the destination
// untouched, whereas a bad count empties it.
template <class C>
NTSTATUS Copy(const char* call, C* dest, size_t cch, const C* src, size_t max_copy)
{
    NTSTATUS status;
    // The size check comes before the injection check, so a call with a bad size never reaches
    // ShouldFail, and both later writes to dest[0] have room.
    if (!ValidDestSize(cch)) return STATUS_INVALID_PARAMETER;
    if (InjectedFailure(call, dest, cch, &status)) return status;
    // Counts above kMaxCch arrive here either directly from the caller or as the kMaxCch + 1
    // marker from RtlStringCbCopyNW.
    if (max_copy > kMaxCch) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t copied;
    return CopyWorker(dest, cch, src, max_copy, &copied);
}

// Appends by finding the existing terminator and running CopyWorker from there. Unlike Copy, the
// refusals and injected failures leave the existing text in place; only truncation changes it, by
// appending what fits.
template <class C>
NTSTATUS Cat(const char* call, C* dest, size_t cch, const C* src, size_t max_append)
{
    NTSTATUS status;
    if (!ValidDestSize(cch)) return STATUS_INVALID_PARAMETER;
    if (!g7::ShouldFail(call, &status)) {
        size_t length;
        // The destination must already hold a terminator within cch. That makes length smaller
        // than cch, so the room passed on is at least 1, as CopyWorker requires.
        if (!StringLength(dest, cch, &length) || max_append > kMaxCch) return STATUS_INVALID_PARAMETER;
        size_t copied;
        // The room includes the old terminator's place. With "ab" in a buffer of 5, appending
        // "xyz" has room 3, so the result is "abxy" with STATUS_BUFFER_OVERFLOW.
        status = CopyWorker(dest + length, cch - length, src, max_append, &copied);
    }
    return status;
}

// Runs the same checks as Copy before formatting. The argument list belongs to the caller, which
// must also end it.
template <class C>
NTSTATUS Printf(const char* call, C* dest, size_t cch, const C* format, va_list args)
{
    NTSTATUS status;
    if (!ValidDestSize(cch)) return STATUS_INVALID_PARAMETER;
    if (InjectedFailure(call, dest, cch, &status)) return status;
    size_t length;
    return FormatWorker(dest, cch, format, args, &length);
}

// Has no injection check, so the length functions cannot be made to fail by a test. The length
// pointer may be null when the caller wants only the status.
template <class C>
NTSTATUS Length(const C* s, size_t cch_max, size_t* length)
{
    size_t n = 0;
    // The tests run left to right, so a null string or an oversized limit is refused before any
    // character is read. A limit of 0 also fails, since no terminator can be found in it.
    bool ok = s != nullptr && cch_max <= kMaxCch && StringLength(s, cch_max, &n);
    // StringLength stores a count even when it finds no terminator, so the output is forced to 0
    // on failure instead of passing n through.
    if (length) *length = ok ? n : 0;
    return ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------
// Ex forms.

bool ValidExDest(const void* dest, size_t cch, ULONG flags)
{
    // An unknown flag bit fails the whole call before the destination is touched, so no fill or
    // emptying takes place.
    if (flags & ~ULONG(STRSAFE_VALID_FLAGS)) return false;
    // This is the only path that lets size 0 through. A NULL destination must have size 0, while a
    // non-NULL one may have either 0 or a normal size.
    if (flags & STRSAFE_IGNORE_NULLS) return (dest != nullptr || cch == 0) && cch <= kMaxCch;
    return ValidDestSize(cch);
}

// What an Ex call leaves behind once its operation has a status: the fill and failure
// treatments its flags ask for, and the end pointer and room for the caller.
template <class C>
NTSTATUS FinishEx(NTSTATUS status, C* dest, size_t cch, size_t length, ULONG flags, C** end_out,
                  size_t* remaining_out)
{
    // The remaining room counts the terminator's own place. "ab" in a buffer of 10 gives an end
    // pointer at index 2 and 8 remaining.
    C* end = dest + length;
    size_t remaining = cch - length;
    int fill = STRSAFE_GET_FILL_PATTERN(flags);
    // STATUS_BUFFER_OVERFLOW is a warning code, for which NT_SUCCESS is false, so truncation goes
    // through the failure branch and gets the failure treatments.
    if (NT_SUCCESS(status)) {
        // Filling starts after the terminator: with "ab" in 10 characters, the 7 at indexes 3 to 9
        // are filled. The test for more than 1 also keeps the subtraction from wrapping when the
        // destination has size 0. memset works on bytes, so a WCHAR gets the pattern in both
        // halves.
        if ((flags & STRSAFE_FILL_BEHIND_NULL) && remaining > 1) memset(end + 1, fill, (remaining - 1) * sizeof(C));
    } else if (dest && cch != 0) {
        if (flags & STRSAFE_FILL_ON_FAILURE) {
            memset(dest, fill, cch * sizeof(C));
            // A zero pattern already makes the buffer an empty string with all its room free. Any
            // other pattern needs a terminator in the last place, which leaves the end pointer
            // there and a remaining count of 1.
            if (fill == 0) {
                end = dest;
                remaining = cch;
            } else {
                end = dest + cch - 1;
                remaining = 1;
                *end = 0;
            }
        }
        // This comes after the fill so that it wins when both are requested: the buffer keeps the
        // pattern from index 1 on, but reads as an empty string. STRSAFE_NO_TRUNCATION acts here
        // on any failure, not just on truncation.
        if (flags & (STRSAFE_NULL_ON_FAILURE | STRSAFE_NO_TRUNCATION)) {
            dest[0] = 0;
            end = dest;
            remaining = cch;
        }
    }
    // On other failures the caller's end pointer and count stay as they were. The Cb Ex shells
    // repeat this test and must stay in step with it.
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
        if (end_out) *end_out = end;
        if (remaining_out) *remaining_out = remaining;
    }
    return status;
}

// With STRSAFE_IGNORE_NULLS a NULL destination of size 0 can take only empty text.
template <class C>
NTSTATUS NothingFits(const C* dest, bool text_is_empty)
{
    if (text_is_empty) return STATUS_SUCCESS;
    // A real pointer with size 0 is treated as a buffer that was too small; a NULL pointer is
    // treated as a bad argument.
    return dest ? STATUS_BUFFER_OVERFLOW : STATUS_INVALID_PARAMETER;
}

// Validates, then copies, then lets FinishEx apply the flags and outputs. A call refused by
// ValidExDest returns before FinishEx, so the failure flags have no effect on it.
template <class C>
NTSTATUS CopyEx(const char* call, C* dest, size_t cch, const C* src, C** end, size_t* remaining, ULONG flags)
{
    if (!ValidExDest(dest, cch, flags)) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    size_t length = 0;
    if (g7::ShouldFail(call, &status)) {
        // Adding this flag makes FinishEx empty the destination, matching what InjectedFailure
        // does for the plain forms, whichever flags the caller passed.
        flags |= STRSAFE_NULL_ON_FAILURE;
    } else {
        // Must come before src[0] is read below. Without the flag a NULL source is not replaced.
        if (!src && (flags & STRSAFE_IGNORE_NULLS)) src = kEmpty<C>;
        // CopyWorker needs room for a terminator, so size 0 is answered without calling it.
        // ValidExDest allows size 0 only under STRSAFE_IGNORE_NULLS.
        if (cch == 0) {
            status = NothingFits(dest, src[0] == 0);
        } else {
            status = CopyWorker(dest, cch, src, kMaxCch, &length);
        }
    }
    return FinishEx(status, dest, cch, length, flags, end, remaining);
}

// Follows the same path as CopyEx with FormatWorker doing the writing. A bad format also passes
// through FinishEx, so the failure flags still apply to it, but the end pointer and room are not
// reported.
template <class C>
NTSTATUS PrintfEx(const char* call, C* dest, size_t cch, C** end, size_t* remaining, ULONG flags,
                  const C* format, va_list args)
{
    if (!ValidExDest(dest, cch, flags)) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    size_t length = 0;
    if (g7::ShouldFail(call, &status)) {
        flags |= STRSAFE_NULL_ON_FAILURE;
    } else {
        if (!format && (flags & STRSAFE_IGNORE_NULLS)) format = kEmpty<C>;
        if (cch == 0) {
            // Emptiness is judged on the format text itself, not on what it would expand to, so
            // "%s" counts as non-empty here.
            status = NothingFits(dest, format[0] == 0);
        } else {
            status = FormatWorker(dest, cch, format, args, &length);
        }
    }
    return FinishEx(status, dest, cch, length, flags, end, remaining);
}

// The Cb Ex shells: sizes in bytes in, end pointer and room in bytes out.
template <class C>
NTSTATUS CbCopyEx(const char* call, C* dest, size_t cb, const C* src, C** end, size_t* cb_remaining, ULONG flags)
{
    size_t cch;
    if (!CbToCch<C>(cb, &cch)) return STATUS_INVALID_PARAMETER;
    // CopyEx reports room in characters, so it goes to a local first and the caller's variable
    // never holds a value in the wrong unit. The end pointer needs no conversion and is passed
    // straight through.
    size_t remaining = 0;
    NTSTATUS status = CopyEx(call, dest, cch, src, end, cb_remaining ? &remaining : nullptr, flags);
    // Written under the same condition as in FinishEx. Odd bytes are lost in the conversion: L"ab"
    // in 11 bytes is 5 characters, leaving 3, reported as 6 bytes.
    if (cb_remaining && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)) *cb_remaining = remaining * sizeof(C);
    return status;
}

template <class C>
NTSTATUS CbPrintfEx(const char* call, C* dest, size_t cb, C** end, size_t* cb_remaining, ULONG flags,
                    const C* format, va_list args)
{
    size_t cch;
    if (!CbToCch<C>(cb, &cch)) return STATUS_INVALID_PARAMETER;
    size_t remaining = 0;
    // The room is converted as in CbCopyEx: characters into a local, then bytes for the caller on
    // success or truncation.
    NTSTATUS status = PrintfEx(call, dest, cch, end, cb_remaining ? &remaining : nullptr, flags, format, args);
    if (cb_remaining && (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)) *cb_remaining = remaining * sizeof(C);
    return status;
}

// ---------------------------------------------------------------------------
// Counted strings.

bool ValidUnicodeString(PCUNICODE_STRING s)
{
    if (!s) return false;
    // Both lengths are in bytes and must cover whole characters, which lets the code below divide
    // by sizeof(WCHAR) without losing anything.
    if ((s->Length % sizeof(WCHAR)) != 0 || (s->MaximumLength % sizeof(WCHAR)) != 0) return false;
    if (s->Length > s->MaximumLength) return false;
    // A null buffer is accepted only with no capacity; the check above then forces Length to 0 as
    // well, giving a valid empty string.
    return s->Buffer != nullptr || s->MaximumLength == 0;
}

// Places src_chars characters at character offset `at` of dest, as many as fit.
NTSTATUS UnicodePlace(PUNICODE_STRING dest, size_t at, const WCHAR* src, size_t src_chars)
{
    // The offset must not exceed the capacity or this subtraction wraps. Callers pass 0 or the
    // current length, which ValidUnicodeString has checked. With MaximumLength 10 and offset 3 the
    // room is 2 characters.
    size_t room = dest->MaximumLength / sizeof(WCHAR) - at;
    size_t n = src_chars < room ? src_chars : room;
    // memmove allows the source to overlap the destination, as when a string is appended to
    // itself. The test on n avoids passing a null buffer for empty strings.
    if (n) memmove(dest->Buffer + at, src, n * sizeof(WCHAR));
    // The new length cannot exceed MaximumLength, so it fits in a USHORT. No terminator is
    // written, and truncated text stays in the destination.
    dest->Length = USHORT((at + n) * sizeof(WCHAR));
    return n < src_chars ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Characters of a NUL-terminated source that matter: no destination holds more than
// NTSTRSAFE_UNICODE_STRING_MAX_CCH, so counting stops one beyond.
size_t UnicodeSourceChars(const WCHAR* src)
{
    size_t n = 0;
    while (n <= NTSTRSAFE_UNICODE_STRING_MAX_CCH && src[n] != 0) ++n;
    // The one extra character is enough to exceed any destination's room, so UnicodePlace reports
    // overflow for an overlong source without its whole length being counted.
    return n;
}

// The caller must have validated dest, because even the injected failure path may write to it. A
// failed copy leaves an empty string by resetting Length alone; a failed append keeps the old
// text.
NTSTATUS UnicodeCopyOrCat(const char* call, PUNICODE_STRING dest, const WCHAR* src, size_t src_chars, bool append)
{
    NTSTATUS status;
    if (g7::ShouldFail(call, &status)) {
        if (!append) dest->Length = 0;
        return status;
    }
    return UnicodePlace(dest, append ? dest->Length / sizeof(WCHAR) : 0, src, src_chars);
}

}  // namespace

// ---------------------------------------------------------------------------
// Formatting.

NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    // The literal is the name ShouldFail is asked about, so it has to match the function it stands
    // in. The variadic forms for terminated strings call the worker directly and pass their own
    // names.
    return Printf("RtlStringCchVPrintfA", pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    return Printf("RtlStringCchVPrintfW", pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    size_t cch;
    // An oversized byte count is refused here, before the worker is entered, so the destination is
    // untouched and ShouldFail is not consulted.
    if (!CbToCch<CHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    return Printf("RtlStringCbVPrintfA", pszDest, cch, pszFormat, argList);
}

NTSTATUS RtlStringCbVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    size_t cch;
    if (!CbToCch<WCHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    return Printf("RtlStringCbVPrintfW", pszDest, cch, pszFormat, argList);
}

NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = Printf("RtlStringCchPrintfA", pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = Printf("RtlStringCchPrintfW", pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    size_t cch;
    // Returning before va_start keeps every started argument list paired with its va_end.
    if (!CbToCch<CHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = Printf("RtlStringCbPrintfA", pszDest, cch, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    size_t cch;
    if (!CbToCch<WCHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = Printf("RtlStringCbPrintfW", pszDest, cch, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchVPrintfExA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PSTR* ppszDestEnd,
                                size_t* pcchRemaining, ULONG dwFlags, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    return PrintfEx("RtlStringCchVPrintfExA", pszDest, cchDest, ppszDestEnd, pcchRemaining, dwFlags, pszFormat,
                    argList);
}

NTSTATUS RtlStringCchVPrintfExW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PWSTR* ppszDestEnd,
                                size_t* pcchRemaining, ULONG dwFlags, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    return PrintfEx("RtlStringCchVPrintfExW", pszDest, cchDest, ppszDestEnd, pcchRemaining, dwFlags, pszFormat,
                    argList);
}

NTSTATUS RtlStringCbVPrintfExA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PSTR* ppszDestEnd,
                               size_t* pcbRemaining, ULONG dwFlags, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    return CbPrintfEx("RtlStringCbVPrintfExA", pszDest, cbDest, ppszDestEnd, pcbRemaining, dwFlags, pszFormat,
                      argList);
}

NTSTATUS RtlStringCbVPrintfExW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PWSTR* ppszDestEnd,
                               size_t* pcbRemaining, ULONG dwFlags, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    return CbPrintfEx("RtlStringCbVPrintfExW", pszDest, cbDest, ppszDestEnd, pcbRemaining, dwFlags, pszFormat,
                      argList);
}

NTSTATUS RtlStringCchPrintfExA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PSTR* ppszDestEnd,
                               size_t* pcchRemaining, ULONG dwFlags, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // The status is held in a local so that va_end runs before the return.
    NTSTATUS status =
        PrintfEx("RtlStringCchPrintfExA", pszDest, cchDest, ppszDestEnd, pcchRemaining, dwFlags, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfExW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PWSTR* ppszDestEnd,
                               size_t* pcchRemaining, ULONG dwFlags, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status =
        PrintfEx("RtlStringCchPrintfExW", pszDest, cchDest, ppszDestEnd, pcchRemaining, dwFlags, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfExA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PSTR* ppszDestEnd,
                              size_t* pcbRemaining, ULONG dwFlags, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status =
        CbPrintfEx("RtlStringCbPrintfExA", pszDest, cbDest, ppszDestEnd, pcbRemaining, dwFlags, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfExW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PWSTR* ppszDestEnd,
                              size_t* pcbRemaining, ULONG dwFlags, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status =
        CbPrintfEx("RtlStringCbPrintfExW", pszDest, cbDest, ppszDestEnd, pcbRemaining, dwFlags, pszFormat, args);
    va_end(args);
    return status;
}

// ---------------------------------------------------------------------------
// Copying.

NTSTATUS RtlStringCchCopyA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc)
{
    return Copy("RtlStringCchCopyA", pszDest, cchDest, pszSrc, kMaxCch);
}

NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Copy("RtlStringCchCopyW", pszDest, cchDest, pszSrc, kMaxCch);
}

NTSTATUS RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc)
{
    size_t cch;
    if (!CbToCch<CHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    return Copy("RtlStringCbCopyA", pszDest, cch, pszSrc, kMaxCch);
}

NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    size_t cch;
    if (!CbToCch<WCHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    return Copy("RtlStringCbCopyW", pszDest, cch, pszSrc, kMaxCch);
}

NTSTATUS RtlStringCchCopyNA(NTSTRSAFE_PSTR pszDest, size_t cchDest, STRSAFE_PCNZCH pszSrc, size_t cchToCopy)
{
    // The source needs no terminator if it holds at least cchToCopy characters, since CopyWorker
    // stops at the count before reading further.
    return Copy("RtlStringCchCopyNA", pszDest, cchDest, pszSrc, cchToCopy);
}

NTSTATUS RtlStringCchCopyNW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, STRSAFE_PCNZWCH pszSrc, size_t cchToCopy)
{
    return Copy("RtlStringCchCopyNW", pszDest, cchDest, pszSrc, cchToCopy);
}

NTSTATUS RtlStringCbCopyNA(NTSTRSAFE_PSTR pszDest, size_t cbDest, STRSAFE_PCNZCH pszSrc, size_t cbToCopy)
{
    size_t cch;
    if (!CbToCch<CHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    // For CHAR a byte count is already a character count, so it goes on unconverted and Copy does
    // the range check.
    return Copy("RtlStringCbCopyNA", pszDest, cch, pszSrc, cbToCopy);
}

NTSTATUS RtlStringCbCopyNW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, STRSAFE_PCNZWCH pszSrc, size_t cbToCopy)
{
    size_t cch;
    if (!CbToCch<WCHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    // An odd last byte is dropped, so 7 bytes allow 3 characters.
    size_t cch_to_copy = cbToCopy / sizeof(WCHAR);
    // A byte count beyond the largest string is refused, not rounded into range.
    if (cbToCopy > kMaxCch * sizeof(WCHAR)) cch_to_copy = kMaxCch + 1;
    // When the marker kMaxCch + 1 is passed, Copy refuses it and empties the destination, just as
    // it does for an oversized count from the Cch form.
    return Copy("RtlStringCbCopyNW", pszDest, cch, pszSrc, cch_to_copy);
}

NTSTATUS RtlStringCchCopyExA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc,
                             NTSTRSAFE_PSTR* ppszDestEnd, size_t* pcchRemaining, ULONG dwFlags)
{
    return CopyEx("RtlStringCchCopyExA", pszDest, cchDest, pszSrc, ppszDestEnd, pcchRemaining, dwFlags);
}

NTSTATUS RtlStringCchCopyExW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc,
                             NTSTRSAFE_PWSTR* ppszDestEnd, size_t* pcchRemaining, ULONG dwFlags)
{
    return CopyEx("RtlStringCchCopyExW", pszDest, cchDest, pszSrc, ppszDestEnd, pcchRemaining, dwFlags);
}

NTSTATUS RtlStringCbCopyExA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc,
                            NTSTRSAFE_PSTR* ppszDestEnd, size_t* pcbRemaining, ULONG dwFlags)
{
    return CbCopyEx("RtlStringCbCopyExA", pszDest, cbDest, pszSrc, ppszDestEnd, pcbRemaining, dwFlags);
}

NTSTATUS RtlStringCbCopyExW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc,
                            NTSTRSAFE_PWSTR* ppszDestEnd, size_t* pcbRemaining, ULONG dwFlags)
{
    return CbCopyEx("RtlStringCbCopyExW", pszDest, cbDest, pszSrc, ppszDestEnd, pcbRemaining, dwFlags);
}

// ---------------------------------------------------------------------------
// Concatenation.

NTSTATUS RtlStringCchCatA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc)
{
    return Cat("RtlStringCchCatA", pszDest, cchDest, pszSrc, kMaxCch);
}

NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Cat("RtlStringCchCatW", pszDest, cchDest, pszSrc, kMaxCch);
}

NTSTATUS RtlStringCbCatA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc)
{
    size_t cch;
    if (!CbToCch<CHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    return Cat("RtlStringCbCatA", pszDest, cch, pszSrc, kMaxCch);
}

NTSTATUS RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    size_t cch;
    if (!CbToCch<WCHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    return Cat("RtlStringCbCatW", pszDest, cch, pszSrc, kMaxCch);
}

NTSTATUS RtlStringCchCatNA(NTSTRSAFE_PSTR pszDest, size_t cchDest, STRSAFE_PCNZCH pszSrc, size_t cchToAppend)
{
    return Cat("RtlStringCchCatNA", pszDest, cchDest, pszSrc, cchToAppend);
}

NTSTATUS RtlStringCchCatNW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, STRSAFE_PCNZWCH pszSrc, size_t cchToAppend)
{
    return Cat("RtlStringCchCatNW", pszDest, cchDest, pszSrc, cchToAppend);
}

NTSTATUS RtlStringCbCatNA(NTSTRSAFE_PSTR pszDest, size_t cbDest, STRSAFE_PCNZCH pszSrc, size_t cbToAppend)
{
    size_t cch;
    if (!CbToCch<CHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    return Cat("RtlStringCbCatNA", pszDest, cch, pszSrc, cbToAppend);
}

NTSTATUS RtlStringCbCatNW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, STRSAFE_PCNZWCH pszSrc, size_t cbToAppend)
{
    size_t cch;
    if (!CbToCch<WCHAR>(cbDest, &cch)) return STATUS_INVALID_PARAMETER;
    size_t cch_to_append = cbToAppend / sizeof(WCHAR);
    // Keeps an oversized byte count out of range after the division, so that Cat refuses it and
    // leaves the destination as it was.
    if (cbToAppend > kMaxCch * sizeof(WCHAR)) cch_to_append = kMaxCch + 1;
    return Cat("RtlStringCbCatNW", pszDest, cch, pszSrc, cch_to_append);
}

// ---------------------------------------------------------------------------
// Length.

NTSTATUS RtlStringCchLengthA(STRSAFE_PCNZCH psz, size_t cchMax, size_t* pcchLength)
{
    // The limit includes the terminator: "abc" needs cchMax of at least 4 to succeed, and the
    // reported length is 3.
    return Length(psz, cchMax, pcchLength);
}

NTSTATUS RtlStringCchLengthW(STRSAFE_PCNZWCH psz, size_t cchMax, size_t* pcchLength)
{
    return Length(psz, cchMax, pcchLength);
}

NTSTATUS RtlStringCbLengthA(STRSAFE_PCNZCH psz, size_t cbMax, size_t* pcbLength)
{
    return Length(psz, cbMax, pcbLength);
}

NTSTATUS RtlStringCbLengthW(STRSAFE_PCNZWCH psz, size_t cbMax, size_t* pcbLength)
{
    size_t cch;
    bool in_range = CbToCch<WCHAR>(cbMax, &cch);
    // Passing an out-of-range limit instead of returning early lets Length do the refusing, which
    // also sets the caller's count to 0.
    NTSTATUS status = Length(psz, in_range ? cch : kMaxCch + 1, pcbLength);
    // Converts the count in place from characters to bytes; a failure's 0 stays 0. L"abc" with
    // cbMax 8 is scanned over 4 characters, counted as 3 and reported as 6.
    if (pcbLength) *pcbLength *= sizeof(WCHAR);
    return status;
}

// ---------------------------------------------------------------------------
// Counted strings.

NTSTATUS RtlUnicodeStringVPrintf(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    // The destination is validated before the injection check, because that path writes its
    // Length.
    if (!ValidUnicodeString(DestinationString) || !pszFormat) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (g7::ShouldFail("RtlUnicodeStringVPrintf", &status)) {
        DestinationString->Length = 0;
        return status;
    }
    g7::FormatOptions options;
    // A counted string carries its length separately, so the whole of MaximumLength is available
    // for text.
    options.terminate = false;
    g7::FormatResult r = g7::FormatV(DestinationString->Buffer, DestinationString->MaximumLength / sizeof(WCHAR),
                                     pszFormat, argList, options);
    // Length is stored before the outcome is judged, so truncated output or output cut short by a
    // bad format is still described by it. FormatV counts characters and Length is in bytes, hence
    // the multiplication.
    DestinationString->Length = USHORT(r.length * sizeof(WCHAR));
    if (r.bad_format) return STATUS_INVALID_PARAMETER;
    return r.truncated ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // Goes through the public V form, so an injected failure is looked up under
    // "RtlUnicodeStringVPrintf", not under this function's name.
    NTSTATUS status = RtlUnicodeStringVPrintf(DestinationString, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    // The source gets the same checks as the destination, so a source with a null buffer and zero
    // capacity is accepted and copies as empty.
    if (!ValidUnicodeString(DestinationString) || !ValidUnicodeString(SourceString)) return STATUS_INVALID_PARAMETER;
    return UnicodeCopyOrCat("RtlUnicodeStringCopy", DestinationString, SourceString->Buffer,
                            SourceString->Length / sizeof(WCHAR), false);
}

NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!ValidUnicodeString(DestinationString) || !ValidUnicodeString(SourceString)) return STATUS_INVALID_PARAMETER;
    // The source length is read before the destination changes, so passing the same string twice
    // doubles its text as far as the room allows.
    return UnicodeCopyOrCat("RtlUnicodeStringCat", DestinationString, SourceString->Buffer,
                            SourceString->Length / sizeof(WCHAR), true);
}

NTSTATUS RtlUnicodeStringCopyString(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszSrc)
{
    // A null pointer is refused here, since there is no length to mark it as empty the way a
    // counted source can. The check must precede UnicodeSourceChars, which reads the source at
    // once.
    if (!ValidUnicodeString(DestinationString) || !pszSrc) return STATUS_INVALID_PARAMETER;
    return UnicodeCopyOrCat("RtlUnicodeStringCopyString", DestinationString, pszSrc, UnicodeSourceChars(pszSrc),
                            false);
}

NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszSrc)
{
    if (!ValidUnicodeString(DestinationString) || !pszSrc) return STATUS_INVALID_PARAMETER;
    // The source is counted before the injection check runs, so it must be readable even in a call
    // that a test makes fail.
    return UnicodeCopyOrCat("RtlUnicodeStringCatString", DestinationString, pszSrc, UnicodeSourceChars(pszSrc),
                            true);
}
