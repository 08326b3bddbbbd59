// The platform's one printf engine: ntstrsafe, the WPP stand-in and the debug prints
// of NDIS and Storport all format through it, so every driver message is laid out
// the way the Windows kernel's formatter lays it out, not the way glibc does.
//
// Beyond the standard conversions it knows the Windows ones:
//   %p            16 upper-case hex digits, zero-padded, no "0x"
//   %ld %lu %lx   32 bits (LONG/ULONG); %lld %I64d %I64x 64 bits; %Id %Ix %zu pointer-sized
//   %I32d         32 bits
//   %ws %ls       a WCHAR string, in either format width
//   %S            the other width's string (WCHAR* in a narrow format, char* in a wide one)
//   %hs           a narrow string, in either format width
//   %wc %lc %C    a WCHAR character (%C: the other width's character)
//   %Z %wZ        PANSI_STRING, PUNICODE_STRING (counted, need not be NUL-terminated)
//   %!NAME!       a trace conversion, formatted by the extension callback
// A NULL string (or counted string with a NULL Buffer) prints "(null)". The '0' flag
// pads strings and characters with zeros, as the Windows formatter does.
//
// A conversion the engine does not know, and %n (a format never writes memory), stop
// the conversion of arguments: the rest of the format, from the bad '%', is copied
// literally, so no argument is ever read at the wrong width.
//
// Narrow text is in the system's ANSI code page, Windows-1252; a WCHAR with no
// character there becomes '?', one per UTF-16 code unit.
#pragma once

#include <stdarg.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "nt/types.h"

namespace g7 {

// Formats one %!NAME! conversion (the WPP stand-in's trace types: STATUS, IPADDR, ...).
// It reads the argument(s) the conversion takes from *args and appends the text to
// *text. It returns false when it does not know NAME; the engine then prints NAME's
// argument as a hex ULONG.
struct FormatExtension {
    bool (*convert)(void* context, std::string_view name, va_list* args, std::string* text);
    void* context;
};

struct FormatOptions {
    const FormatExtension* extension = nullptr;
    // false for counted strings (UNICODE_STRING): all of the capacity may hold text
    // and no terminator is written.
    bool terminate = true;
};

struct FormatResult {
    size_t length;    // characters stored, not counting the terminator
    size_t needed;    // characters the whole text takes
    bool truncated;   // the text, with its terminator when one is wanted, did not fit
    bool bad_format;  // an unknown or refused conversion stopped argument conversion
};

// Formats into buffer[0..capacity) (capacity in characters). With `terminate`, a
// non-zero capacity always ends in a NUL and at most capacity-1 characters of text are
// stored. Truncation cuts at a character boundary of the output; the arguments after
// the cut are still read, so `needed` tells the size the whole text needs.
FormatResult FormatV(char* buffer, size_t capacity, const char* format, va_list args,
                     const FormatOptions& options = {});
FormatResult FormatV(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list args,
                     const FormatOptions& options = {});
FormatResult Format(char* buffer, size_t capacity, const char* format, ...);
FormatResult Format(WCHAR* buffer, size_t capacity, const WCHAR* format, ...);

// Unbounded forms for the platform's own messages (DbgPrint, verifier reports).
std::string FormatToString(const char* format, va_list args, const FormatOptions& options = {});
std::u16string FormatToString(const WCHAR* format, va_list args, const FormatOptions& options = {});

// The ANSI code page (Windows-1252), one character at a time.
WCHAR AnsiCharToWide(char c);
char WideCharToAnsi(WCHAR c);

}  // namespace g7
