// Run-time library: counted strings, code-page and UTF-8 conversions, integers and
// GUIDs as text.
#include "nt/rtl_string.h"

#include <string.h>

#include "g7/faults.h"
#include "g7/format.h"
#include "g7/pool.h"

namespace {

// 'SltR' shows as "RtlS" in pool listings and fault points ("pool:RtlS").
constexpr ULONG kRtlStringTag = 'SltR';

// The largest counted string whose terminator still fits a USHORT MaximumLength.
constexpr size_t kMaxUnicodeLengthWithRoomForNul = MAXUSHORT - 1 - sizeof(WCHAR);  // 0xFFFC
// One byte of terminator here instead of two, so the limit is 65535 - 1 = 65534.
constexpr size_t kMaxAnsiLengthWithRoomForNul = MAXUSHORT - 1;                       // 0xFFFE

// Buffers from here end up owned by the caller of the exported function. `caller` is taken with
// __builtin_return_address(0) in that exported function, because only there does it name the code
// that made the call. The result can be null, which each user turns into STATUS_NO_MEMORY.
PVOID AllocateString(size_t bytes, const void* caller)
{
    return g7::PoolAllocate(true, bytes, kRtlStringTag, false, nullptr, caller);
}

void FreeString(PVOID buffer, const void* caller)
{
    // Drivers also hand these calls buffers they allocated themselves; on Windows that
    // works whatever the tag, so any pool block is accepted.
    g7::PoolFree(buffer, 0, caller);
}

// Callers ask this before they touch any parameter, so an injected failure leaves all outputs as
// they were. `status` is meaningful to them only when the result is true.
bool Injected(const char* call, NTSTATUS* status) { return g7::ShouldFail(call, status); }

// Writes a terminator after `bytes` of text when a whole WCHAR of room is left.
void TerminateIfRoom(PUNICODE_STRING s)
{
    // With Length 8 and MaximumLength 10 the terminator goes to index 4. With MaximumLength 8 or 9
    // the text stays unterminated, which a counted string allows. Length never includes the
    // terminator.
    if (size_t(s->Length) + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// Maps a single UTF-16 unit by range arithmetic, without a table or locale. The tests run in
// ascending order and each relies on the lower ranges having returned already, so their order
// matters. Units outside the handled ranges, surrogate halves among them, come back unchanged.
WCHAR Upcase(WCHAR c)
{
    if (c < u'a') return c;
    if (c <= u'z') return WCHAR(c - 0x20);
    // Sharp s (0xDF) and the micro sign (0xB5) are in this stretch and keep their value.
    if (c < 0xE0) return c;
    if (c <= 0xFE) return c == 0xF7 ? c : WCHAR(c - 0x20);  // 0xF7 is the division sign
    // The capital of 0xFF lies outside Latin-1, so the 0x20 offset cannot reach it.
    if (c == 0xFF) return 0x178;
    if (c <= 0x17F) {
        // Latin Extended-A pairs: upper case first, except in the two runs that start
        // on an odd code point. Dotless i has no pair of its own here.
        if (c == 0x131) return c;
        // The odd code point is the lower-case one here: 0x101 becomes 0x100, and 0x100 stays.
        if (c <= 0x137 || (c >= 0x14A && c <= 0x177)) return (c & 1) ? WCHAR(c - 1) : c;
        // The parity is reversed here: 0x13A becomes 0x139. Code points between the runs, such as
        // 0x138, 0x149 and 0x178, fall through unchanged.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : WCHAR(c - 1);
        return c;
    }
    if (c >= 0x3AC && c <= 0x3CE) {  // Greek
        if (c == 0x3AC) return 0x386;
        // The accented vowels 0x3AD to 0x3AF map to 0x388 to 0x38A.
        if (c <= 0x3AF) return WCHAR(c - 0x25);
        if (c == 0x3B0) return c;
        // This must come before the general offset, which would give 0x3A2, an unassigned code
        // point.
        if (c == 0x3C2) return 0x3A3;  // final sigma
        if (c <= 0x3CB) return WCHAR(c - 0x20);
        if (c == 0x3CC) return 0x38C;
        // Only 0x3CD and 0x3CE get this far, and they become 0x38E and 0x38F.
        return WCHAR(c - 0x3F);
    }
    if (c >= 0x430 && c <= 0x44F) return WCHAR(c - 0x20);  // Cyrillic
    // These letters sit 0x50 above their capitals: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return WCHAR(c - 0x50);
    if (c >= 0xFF41 && c <= 0xFF5A) return WCHAR(c - 0x20);  // full-width Latin
    return c;
}

// Compares the first `chars` characters; the difference of the first pair that differs.
LONG CompareChars(const WCHAR* a, const WCHAR* b, size_t chars, bool case_insensitive)
{
    for (size_t i = 0; i < chars; ++i) {
        WCHAR x = a[i];
        WCHAR y = b[i];
        if (case_insensitive) {
            x = Upcase(x);
            y = Upcase(y);
        }
        // The order is by code value, not by any language's alphabet. 'a' against 'B' gives 0x61 -
        // 0x42 = 31 when case counts, and 0x41 - 0x42 = -1 when it does not.
        if (x != y) return LONG(x) - LONG(y);
    }
    return 0;
}

template <class C>
bool IsBlank(C c)
{
    return c == C(' ') || c == C('\t') || c == C('\n') || c == C('\r') || c == C('\v') || c == C('\f');
}

// The result is 0 to 15 whatever base is in use, so the caller must still reject digits too large
// for its base.
template <class C>
int DigitValue(C c)
{
    if (c >= C('0') && c <= C('9')) return int(c - C('0'));
    if (c >= C('a') && c <= C('f')) return int(c - C('a')) + 10;
    if (c >= C('A') && c <= C('F')) return int(c - C('A')) + 10;
    return -1;
}

bool ValidBase(ULONG base) { return base == 2 || base == 8 || base == 10 || base == 16; }

// Serves both wide and narrow text. It skips blanks, takes at most one sign, then reads digits
// until the first character that is not one in the chosen base; what follows is ignored. Text
// without digits gives 0 and success. An unsupported base fails before *value is written.
template <class C>
NTSTATUS ParseInteger(const C* s, size_t n, ULONG base, PULONG value)
{
    if (base != 0 && !ValidBase(base)) return STATUS_INVALID_PARAMETER;
    size_t i = 0;
    while (i < n && IsBlank(s[i])) ++i;
    bool negative = false;
    if (i < n && (s[i] == C('+') || s[i] == C('-'))) {
        negative = s[i] == C('-');
        ++i;
    }
    // A prefix is recognised only when the base is left open. "0x1F" gives 31 with base 0, but 0
    // with base 16, because parsing then stops at the 'x'.
    if (base == 0) {
        base = 10;
        if (i + 1 < n && s[i] == C('0')) {
            C p = s[i + 1];
            if (p == C('x') || p == C('X')) {
                base = 16;
            } else if (p == C('o') || p == C('O')) {
                base = 8;
            } else if (p == C('b') || p == C('B')) {
                base = 2;
            }
            // Without a known prefix the zero is left in place as an ordinary digit, so "017" is
            // 17 and not octal.
            if (base != 10) i += 2;
        }
    }
    ULONG v = 0;
    for (; i < n; ++i) {
        int d = DigitValue(s[i]);
        if (d < 0 || ULONG(d) >= base) break;
        // Overflow is not reported; the value wraps modulo 2^32, so "4294967297" gives 1. The sign
        // is applied afterwards in the same arithmetic, and "-1" gives 0xFFFFFFFF.
        v = v * base + ULONG(d);
    }
    *value = negative ? 0u - v : v;
    return STATUS_SUCCESS;
}

// Takes the place of input that cannot be converted, in both UTF directions. It costs one WCHAR in
// UTF-16 and three bytes in UTF-8.
constexpr WCHAR kReplacement = 0xFFFD;

}  // namespace

// ---------------------------------------------------------------------------
// Initialisation.

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    // Nothing is copied: the string refers to the caller's text, which must outlive it and must
    // not be written through Buffer if it is really constant.
    DestinationString->Buffer = const_cast<PWCH>(SourceString);
    if (!SourceString) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    size_t chars = 0;
    while (SourceString[chars] != 0) ++chars;
    size_t bytes = chars * sizeof(WCHAR);
    // Keeps the USHORT casts below from wrapping. A source of 40000 characters is 80000 bytes;
    // Length becomes 65532, or 32766 characters, and MaximumLength 65534.
    if (bytes > kMaxUnicodeLengthWithRoomForNul) bytes = kMaxUnicodeLengthWithRoomForNul;
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = USHORT(bytes + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString)
{
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (!SourceString) {
        DestinationString->Length = 0;
        DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = strlen(SourceString);
    // A source of 70000 bytes gets Length 65534 and MaximumLength 65535, where an unchecked cast
    // would have left 4464.
    if (bytes > kMaxAnsiLengthWithRoomForNul) bytes = kMaxAnsiLengthWithRoomForNul;
    DestinationString->Length = USHORT(bytes);
    DestinationString->MaximumLength = USHORT(bytes + 1);
}

void RtlInitString(PSTRING DestinationString, PCSZ SourceString) { RtlInitAnsiString(DestinationString, SourceString); }

// ---------------------------------------------------------------------------
// Copy and append.

void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    // A null source empties the destination without touching its buffer.
    if (!SourceString) {
        DestinationString->Length = 0;
        return;
    }
    // Whole characters only: an odd MaximumLength must not leave half a WCHAR behind.
    USHORT room = USHORT(DestinationString->MaximumLength & ~1u);
    // Text that does not fit is cut without notice, as there is no status to return. With
    // MaximumLength 7 the room is 6, so an 8-byte source arrives as three characters and no
    // terminator is added.
    USHORT bytes = SourceString->Length < room ? SourceString->Length : room;
    // The test lets an empty source have a null Buffer. memmove allows the two buffers to overlap.
    if (bytes) memmove(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    TerminateIfRoom(DestinationString);
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    NTSTATUS status;
    if (Injected("RtlAppendUnicodeStringToString", &status)) return status;
    if (Source->Length == 0) return STATUS_SUCCESS;
    // Added as size_t because two USHORT lengths can exceed 65535: 40000 + 40000 would wrap to
    // 14464 and pass the test below.
    size_t total = size_t(Destination->Length) + Source->Length;
    // Appending is all or nothing, unlike RtlCopyUnicodeString. An exact fit is accepted and left
    // without a terminator. Passing this test also proves that the total fits a USHORT.
    if (total > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    // Destination->Length is the byte offset of the new text, so it must be updated only after the
    // move. That order also lets a string be appended to itself.
    memmove(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source->Buffer, Source->Length);
    Destination->Length = USHORT(total);
    TerminateIfRoom(Destination);
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    NTSTATUS status;
    if (Injected("RtlAppendUnicodeToString", &status)) return status;
    if (!Source) return STATUS_SUCCESS;
    size_t chars = 0;
    while (Source[chars] != 0) ++chars;
    size_t bytes = chars * sizeof(WCHAR);
    // The source's terminator is not counted: four characters fit an empty string with
    // MaximumLength 8.
    if (size_t(Destination->Length) + bytes > Destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    memmove(reinterpret_cast<PUCHAR>(Destination->Buffer) + Destination->Length, Source, bytes);
    Destination->Length = USHORT(Destination->Length + bytes);
    TerminateIfRoom(Destination);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Comparison.

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    size_t chars = (String1->Length < String2->Length ? String1->Length : String2->Length) / sizeof(WCHAR);
    LONG d = CompareChars(String1->Buffer, String2->Buffer, chars, CaseInSensitive);
    if (d != 0) return d;
    // The strings agree over the shorter length, so the shorter one sorts first. The difference is
    // in bytes: "ab" against "abcd" gives -4.
    return LONG(String1->Length) - LONG(String2->Length);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Unequal lengths settle the answer even when case is ignored, because Upcase turns one unit
    // into exactly one unit.
    if (String1->Length != String2->Length) return FALSE;
    return CompareChars(String1->Buffer, String2->Buffer, String1->Length / sizeof(WCHAR), CaseInSensitive) == 0;
}

BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // String1 is the prefix looked for in String2. An empty String1 matches everything, since
    // comparing zero characters yields 0.
    if (String1->Length > String2->Length) return FALSE;
    return CompareChars(String1->Buffer, String2->Buffer, String1->Length / sizeof(WCHAR), CaseInSensitive) == 0;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return Upcase(SourceCharacter); }

// ---------------------------------------------------------------------------
// Code page conversions.

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    NTSTATUS status;
    if (Injected("RtlUnicodeStringToAnsiString", &status)) return status;
    size_t chars = SourceString->Length / sizeof(WCHAR);
    // Each UTF-16 unit becomes one byte, plus one for the terminator.
    size_t needed = chars + 1;
    if (needed > MAXUSHORT) return STATUS_INVALID_PARAMETER_2;
    status = STATUS_SUCCESS;
    if (AllocateDestinationString) {
        PVOID buffer = AllocateString(needed, __builtin_return_address(0));
        if (!buffer) return STATUS_NO_MEMORY;
        // The descriptor is changed only once the allocation has succeeded. The caller then owns
        // the buffer and releases it with RtlFreeAnsiString.
        DestinationString->Buffer = static_cast<PCHAR>(buffer);
        DestinationString->MaximumLength = USHORT(needed);
    } else if (needed > DestinationString->MaximumLength) {
        // There is no room even for a terminator, and the subtraction below would wrap.
        if (DestinationString->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
        // A short caller buffer still receives what fits. Five characters into MaximumLength 4
        // leave three characters, a terminator and Length 3, along with the overflow status.
        chars = DestinationString->MaximumLength - 1u;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i) DestinationString->Buffer[i] = g7::WideCharToAnsi(SourceString->Buffer[i]);
    DestinationString->Buffer[chars] = 0;
    DestinationString->Length = USHORT(chars);
    return status;
}

NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    NTSTATUS status;
    if (Injected("RtlAnsiStringToUnicodeString", &status)) return status;
    size_t chars = SourceString->Length;
    size_t needed = (chars + 1) * sizeof(WCHAR);
    // MaximumLength must hold the terminator too, so 32766 source bytes (65534 bytes of output) is
    // the most accepted; 32767 would need 65536.
    if (needed > MAXUSHORT) return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        PVOID buffer = AllocateString(needed, __builtin_return_address(0));
        if (!buffer) return STATUS_NO_MEMORY;
        DestinationString->Buffer = static_cast<PWCH>(buffer);
        DestinationString->MaximumLength = USHORT(needed);
    } else if (needed > DestinationString->MaximumLength) {
        // Unlike the opposite conversion, this one writes nothing when the buffer is short.
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i) DestinationString->Buffer[i] = g7::AnsiCharToWide(SourceString->Buffer[i]);
    DestinationString->Buffer[chars] = 0;
    DestinationString->Length = USHORT(chars * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (!UnicodeString->Buffer) return;
    FreeString(UnicodeString->Buffer, __builtin_return_address(0));
    // Clearing the descriptor makes a second call on it stop at the null test above. Other copies
    // of the descriptor still hold the freed pointer.
    memset(UnicodeString, 0, sizeof(*UnicodeString));
}

void RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    if (!AnsiString->Buffer) return;
    FreeString(AnsiString->Buffer, __builtin_return_address(0));
    memset(AnsiString, 0, sizeof(*AnsiString));
}

// ---------------------------------------------------------------------------
// Integers.

NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    NTSTATUS status;
    if (Injected("RtlUnicodeStringToInteger", &status)) return status;
    // The count comes from Length, so the text needs no terminator.
    return ParseInteger(String->Buffer, String->Length / sizeof(WCHAR), Base, Value);
}

NTSTATUS RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value)
{
    NTSTATUS status;
    if (Injected("RtlCharToInteger", &status)) return status;
    return ParseInteger(String, strlen(String), Base, Value);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    NTSTATUS status;
    if (Injected("RtlIntegerToUnicodeString", &status)) return status;
    if (Base == 0) Base = 10;
    if (!ValidBase(Base)) return STATUS_INVALID_PARAMETER;
    // Base 2 is the longest case: 0x80000000 takes all 32 digits.
    char digits[32];  // least significant first
    size_t n = 0;
    ULONG v = Value;
    // The body runs at least once, so 0 yields "0". For 26 in base 16 it stores 'A', then '1', and
    // the copy below reverses them to "1A".
    do {
        digits[n++] = "0123456789ABCDEF"[v % Base];
        v /= Base;
    } while (v != 0);
    // Room for the terminator is required here, so a ten-digit value needs 22 bytes. The test
    // precedes the first write, so a failure leaves String unchanged.
    if ((n + 1) * sizeof(WCHAR) > String->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; ++i) String->Buffer[i] = WCHAR(digits[n - 1 - i]);
    String->Buffer[n] = 0;
    String->Length = USHORT(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// GUIDs.

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    NTSTATUS status;
    if (Injected("RtlStringFromGUID", &status)) return status;
    constexpr size_t kChars = 38;  // {8-4-4-4-12}
    // The caller owns this buffer and frees it with RtlFreeUnicodeString. Whatever
    // GuidString->Buffer held before is replaced, not freed.
    PWCH buffer = static_cast<PWCH>(AllocateString((kChars + 1) * sizeof(WCHAR), __builtin_return_address(0)));
    if (!buffer) return STATUS_NO_MEMORY;
    g7::Format(buffer, kChars + 1, u"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
               Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
               Guid.Data4[6], Guid.Data4[7]);
    GuidString->Buffer = buffer;
    GuidString->Length = USHORT(kChars * sizeof(WCHAR));
    GuidString->MaximumLength = USHORT((kChars + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid)
{
    NTSTATUS status;
    if (Injected("RtlGUIDFromString", &status)) return status;
    // The exact length is checked first because the fixed positions below, up to index 37, depend
    // on it.
    if (!GuidString->Buffer || GuidString->Length != 38 * sizeof(WCHAR)) return STATUS_INVALID_PARAMETER;
    const WCHAR* text = GuidString->Buffer;
    if (text[0] != u'{' || text[37] != u'}' || text[9] != u'-' || text[14] != u'-' || text[19] != u'-' ||
        text[24] != u'-')
        return STATUS_INVALID_PARAMETER;
    bool ok = true;
    // A bad digit only clears `ok`, so a single test after all fields is enough. The mask keeps
    // the -1 of a bad digit from spilling over the other bits of a value that will be discarded
    // anyway.
    auto hex = [&](size_t at, size_t digits) {
        ULONG v = 0;
        for (size_t i = 0; i < digits; ++i) {
            int d = DigitValue(text[at + i]);
            if (d < 0) ok = false;
            v = (v << 4) | ULONG(d & 0xF);
        }
        return v;
    };
    // Built in a local so that the caller's GUID stays untouched when a digit is bad.
    GUID g;
    g.Data1 = hex(1, 8);
    g.Data2 = USHORT(hex(10, 4));
    g.Data3 = USHORT(hex(15, 4));
    g.Data4[0] = UCHAR(hex(20, 2));
    g.Data4[1] = UCHAR(hex(22, 2));
    // The last six bytes start after the dash at 24: i = 0 reads 25 and 26, i = 5 reads 35 and 36,
    // just before the brace.
    for (size_t i = 0; i < 6; ++i) g.Data4[2 + i] = UCHAR(hex(25 + 2 * i, 2));
    if (!ok) return STATUS_INVALID_PARAMETER;
    *Guid = g;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// UTF-8.

NTSTATUS RtlUTF8ToUnicodeN(PWSTR UnicodeStringDestination, ULONG UnicodeStringMaxByteCount,
                           PULONG UnicodeStringActualByteCount, PCCH UTF8StringSource, ULONG UTF8StringByteCount)
{
    NTSTATUS status;
    if (Injected("RtlUTF8ToUnicodeN", &status)) return status;
    // A null destination means that only the size is wanted, so there must be somewhere to put it.
    if (!UnicodeStringDestination && !UnicodeStringActualByteCount) return STATUS_INVALID_PARAMETER;
    if (!UTF8StringSource) return STATUS_INVALID_PARAMETER_4;

    const auto* in = reinterpret_cast<const UCHAR*>(UTF8StringSource);
    size_t in_length = UTF8StringByteCount;
    size_t room = UnicodeStringMaxByteCount / sizeof(WCHAR);
    size_t out = 0;
    bool some_not_mapped = false;
    bool too_small = false;
    size_t i = 0;
    while (i < in_length) {
        UCHAR b = in[i];
        uint32_t cp = 0;
        size_t used;
        if (b < 0x80) {
            cp = b;
            used = 1;
        } else {
            // Sequence length and the range its second byte must fall in; what lies
            // outside is an ill-formed subsequence that becomes one U+FFFD.
            size_t length = 0;
            UCHAR lo = 0x80, hi = 0xBF;
            // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII. They, stray
            // continuation bytes and 0xF5 upwards leave length at 0.
            if (b >= 0xC2 && b <= 0xDF) {
                length = 2;
            } else if (b >= 0xE0 && b <= 0xEF) {
                length = 3;
                // A smaller second byte would encode a value below 0x800, which belongs in two
                // bytes.
                if (b == 0xE0) lo = 0xA0;
                if (b == 0xED) hi = 0x9F;  // no encoded surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                length = 4;
                if (b == 0xF0) lo = 0x90;
                if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
            }
            used = 1;
            bool good = length != 0;
            if (good) {
                // Keeps the payload bits of the lead byte: mask 0x1F, 0x0F or 0x07 for two, three
                // or four bytes.
                cp = b & (0x7F >> length);
                for (; used < length; ++used) {
                    if (i + used >= in_length) {
                        good = false;
                        break;
                    }
                    UCHAR c = in[i + used];
                    UCHAR min = used == 1 ? lo : 0x80;
                    UCHAR max = used == 1 ? hi : 0xBF;
                    // The offending byte is not counted in `used`, so the next round reads it
                    // afresh. E2 82 41 gives one U+FFFD for the first two bytes and then 'A'.
                    if (c < min || c > max) {
                        good = false;
                        break;
                    }
                    cp = (cp << 6) | (c & 0x3F);
                }
            }
            if (!good) {
                cp = kReplacement;
                some_not_mapped = true;
            }
        }
        size_t units = cp >= 0x10000 ? 2 : 1;
        if (UnicodeStringDestination) {
            // A surrogate pair is written whole or not at all.
            if (out + units > room) {
                too_small = true;
                break;
            }
            if (units == 2) {
                // For U+1F600 the offset is 0xF600, whose upper ten bits give 0xD83D and lower ten
                // 0xDE00.
                UnicodeStringDestination[out] = WCHAR(0xD800 + ((cp - 0x10000) >> 10));
                UnicodeStringDestination[out + 1] = WCHAR(0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                UnicodeStringDestination[out] = WCHAR(cp);
            }
        }
        // Advances even without a destination, which is how the required size is measured.
        out += units;
        i += used;
    }
    if (UnicodeStringActualByteCount) *UnicodeStringActualByteCount = ULONG(out * sizeof(WCHAR));
    // A short buffer takes precedence over unmapped input. The count stored above is then what was
    // written, not what is needed.
    if (too_small) return STATUS_BUFFER_TOO_SMALL;
    return some_not_mapped ? STATUS_SOME_NOT_MAPPED : STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeToUTF8N(PCHAR UTF8StringDestination, ULONG UTF8StringMaxByteCount,
                           PULONG UTF8StringActualByteCount, PCWCH UnicodeStringSource, ULONG UnicodeStringByteCount)
{
    NTSTATUS status;
    if (Injected("RtlUnicodeToUTF8N", &status)) return status;
    if (!UTF8StringDestination && !UTF8StringActualByteCount) return STATUS_INVALID_PARAMETER;
    if (!UnicodeStringSource) return STATUS_INVALID_PARAMETER_4;

    // A trailing odd byte is not a character and is not read.
    size_t in_length = UnicodeStringByteCount / sizeof(WCHAR);
    size_t room = UTF8StringMaxByteCount;
    size_t out = 0;
    bool some_not_mapped = false;
    bool too_small = false;
    size_t i = 0;
    while (i < in_length) {
        uint32_t cp = UnicodeStringSource[i];
        size_t used = 1;
        // The bound is tested before the next unit is read. D83D DE00 combines as 0x10000 + 0xF400
        // + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in_length && UnicodeStringSource[i + 1] >= 0xDC00 &&
            UnicodeStringSource[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (UnicodeStringSource[i + 1] - 0xDC00u);
            used = 2;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone half uses up one unit only, so the unit after it is judged on its own.
            cp = kReplacement;
            some_not_mapped = true;
        }
        UCHAR bytes[4];
        size_t n;
        if (cp < 0x80) {
            bytes[0] = UCHAR(cp);
            n = 1;
        } else if (cp < 0x800) {
            bytes[0] = UCHAR(0xC0 | (cp >> 6));
            bytes[1] = UCHAR(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            // U+20AC, for example, becomes E2 82 AC.
            bytes[0] = UCHAR(0xE0 | (cp >> 12));
            bytes[1] = UCHAR(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = UCHAR(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            bytes[0] = UCHAR(0xF0 | (cp >> 18));
            bytes[1] = UCHAR(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = UCHAR(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = UCHAR(0x80 | (cp & 0x3F));
            n = 4;
        }
        if (UTF8StringDestination) {
            // The character is encoded in `bytes` first, so output that runs out of room ends on a
            // whole character.
            if (out + n > room) {
                too_small = true;
                break;
            }
            memcpy(UTF8StringDestination + out, bytes, n);
        }
        out += n;
        i += used;
    }
    // Counts text only, as no terminator is added. After STATUS_BUFFER_TOO_SMALL it covers just
    // the part written; a call with a null destination gives the full size.
    if (UTF8StringActualByteCount) *UTF8StringActualByteCount = ULONG(out);
    if (too_small) return STATUS_BUFFER_TOO_SMALL;
    return some_not_mapped ? STATUS_SOME_NOT_MAPPED : STATUS_SUCCESS;
}
