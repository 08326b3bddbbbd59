// Run-time library: counted strings (UNICODE_STRING, ANSI_STRING), conversions
// between them, integers and GUIDs as text, and UTF-8.
//
// Lengths are in bytes and a counted string's Buffer need not hold a terminator. A
// copy never writes past MaximumLength. Narrow strings are in the ANSI code page
// (Windows-1252); a character it lacks converts to '?'.
//
// Strings these calls allocate (AllocateDestinationString, RtlStringFromGUID) come
// from paged pool with the tag 'SltR' (shown as "RtlS") and are freed with
// RtlFreeUnicodeString / RtlFreeAnsiString.
#pragma once

#include "nt/status.h"
#include "nt/types.h"

typedef const CHAR* PCCH;

// Counted string initialised from a literal, u"..." or "...": Length excludes the
// terminator, MaximumLength includes it.
template <class T, size_t N>
constexpr T* g7_literal_buffer(const T (&literal)[N])
{
    return const_cast<T*>(literal);
}
#define RTL_CONSTANT_STRING(s) \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), g7_literal_buffer(s) }

#define DECLARE_CONST_UNICODE_STRING(_var, _string)       \
    const WCHAR _var##_buffer[] = _string;                \
    const UNICODE_STRING _var = {(USHORT)(sizeof(_string) - sizeof(WCHAR)), (USHORT)sizeof(_string), \
                                 (PWCH)_var##_buffer}

#define DECLARE_UNICODE_STRING_SIZE(_var, _size) \
    WCHAR _var##_buffer[_size];                   \
    UNICODE_STRING _var = {0, (USHORT)((_size) * sizeof(WCHAR)), _var##_buffer}

inline void RtlInitEmptyUnicodeString(PUNICODE_STRING UnicodeString, PWCHAR Buffer, USHORT BufferSize)
{
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = BufferSize;
    UnicodeString->Buffer = Buffer;
}

inline void RtlInitEmptyAnsiString(PANSI_STRING AnsiString, PCHAR Buffer, USHORT BufferSize)
{
    AnsiString->Length = 0;
    AnsiString->MaximumLength = BufferSize;
    AnsiString->Buffer = Buffer;
}

// Points the counted string at a NUL-terminated one (NULL gives an empty string with no
// buffer). A source too long for a USHORT length is cut to the longest that fits.
NTSYSAPI void NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
NTSYSAPI void NTAPI RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString);
NTSYSAPI void NTAPI RtlInitString(PSTRING DestinationString, PCSZ SourceString);

// Copies as much of the source as MaximumLength holds, NUL-terminated when room is left;
// a NULL source empties the destination.
NTSYSAPI void NTAPI RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
// STATUS_BUFFER_TOO_SMALL, with the destination unchanged, when the result would not fit.
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
NTSYSAPI NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);

// <0, 0, >0 as String1 sorts before, equal to, after String2; a string sorts before
// the longer strings it is a prefix of.
NTSYSAPI LONG NTAPI RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                            BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                             BOOLEAN CaseInSensitive);
// TRUE when String1 is a prefix of String2.
NTSYSAPI BOOLEAN NTAPI RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                                              BOOLEAN CaseInSensitive);
NTSYSAPI WCHAR NTAPI RtlUpcaseUnicodeChar(WCHAR SourceCharacter);

// Conversions between the code page and UTF-16. With AllocateDestinationString the
// destination gets a pool buffer that holds the text and a terminator
// (STATUS_NO_MEMORY when the pool has none); otherwise the text must fit with a
// terminator in the caller's MaximumLength: Unicode-to-ANSI then cuts the text and
// returns STATUS_BUFFER_OVERFLOW, ANSI-to-Unicode returns STATUS_BUFFER_OVERFLOW and
// writes nothing. A result longer than a USHORT length is STATUS_INVALID_PARAMETER_2.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
NTSYSAPI NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                                     BOOLEAN AllocateDestinationString);
NTSYSAPI void NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
NTSYSAPI void NTAPI RtlFreeAnsiString(PANSI_STRING AnsiString);

// Text to ULONG. Leading blanks, then an optional sign, then digits; reading stops at
// the first character that is not a digit of the base. Base 0 reads a prefix: 0x
// hexadecimal, 0o octal, 0b binary, none decimal. Bases other than 0, 2, 8, 10 and 16
// are STATUS_INVALID_PARAMETER. A minus sign negates the value modulo 2^32.
NTSYSAPI NTSTATUS NTAPI RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);
NTSYSAPI NTSTATUS NTAPI RtlCharToInteger(PCSZ String, ULONG Base, PULONG Value);
// ULONG to text in base 2, 8, 10 or 16 (0 means 10; hex digits upper case), with a
// terminator when room is left. STATUS_BUFFER_OVERFLOW when the digits and a terminator
// do not fit.
NTSYSAPI NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex, in a pool buffer.
NTSYSAPI NTSTATUS NTAPI RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString);
// Reads exactly that form (either case of hex); anything else is STATUS_INVALID_PARAMETER.
NTSYSAPI NTSTATUS NTAPI RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid);

// UTF-8 <-> UTF-16, byte counts, no terminators added. With a NULL destination only the
// size the result needs is returned. Ill-formed input becomes U+FFFD and the call
// returns STATUS_SOME_NOT_MAPPED; a destination too small takes the whole characters
// that fit and the call returns STATUS_BUFFER_TOO_SMALL.
NTSYSAPI NTSTATUS NTAPI RtlUTF8ToUnicodeN(PWSTR UnicodeStringDestination, ULONG UnicodeStringMaxByteCount,
                                          PULONG UnicodeStringActualByteCount, PCCH UTF8StringSource,
                                          ULONG UTF8StringByteCount);
NTSYSAPI NTSTATUS NTAPI RtlUnicodeToUTF8N(PCHAR UTF8StringDestination, ULONG UTF8StringMaxByteCount,
                                          PULONG UTF8StringActualByteCount, PCWCH UnicodeStringSource,
                                          ULONG UnicodeStringByteCount);
