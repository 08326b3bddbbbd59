// The text of the bus's debug-detail dumps: a cursor over the bus's buffer with its
// bounded append, the truncation mark, indentation, and the three formatters every
// dump shares (record hex dump, ring dump, socket-address text). The NIC's dumps and
// the iSER driver's dump are both written with these, so nothing here depends on either
// driver's records.
#pragma once

#include <wdm.h>

#include <ws2def.h>

// The buffer the bus hands to every dump callback, and the request at its start.
inline constexpr ULONG DUMP_BUFFER_SIZE = 0xA00000;
inline constexpr ULONG DUMP_REQUEST_SIZE = 16;
// The request's words (little-endian u32).
inline constexpr ULONG DUMP_REQUEST_SELECTOR = 1;
inline constexpr ULONG DUMP_REQUEST_ARGUMENT = 2;

inline constexpr char DUMP_TRUNCATION_TEXT[] = "\n***Debug details truncated *** \n";
static_assert(sizeof(DUMP_TRUNCATION_TEXT) == 34);

// Pool tag of the zero patterns the hex and ring dumps compare with ("bufz").
inline constexpr ULONG DUMP_ZERO_PATTERN_TAG = 'zfub';
// Room of sockaddr_to_string's text.
inline constexpr ULONG DUMP_SOCKADDR_TEXT_SIZE = 65;

// The dump in progress: where the next byte goes (the byte under it is always the
// text's NUL) and the room left, the buffer's first byte (the truncation mark never goes
// before it), the indentation level and the zero-run flag of the hex or ring dump being
// written.
typedef struct _dump_cursor {
    PCHAR next;
    ULONG remaining;
    PCHAR start;
    ULONG level;
    BOOLEAN zero_run;
} dump_cursor;

// A cursor at the start of Buffer with Size bytes of room (at least 1), level 0.
void dump_cursor_init(dump_cursor* Cursor, PCHAR Buffer, ULONG Size);

// Bounded printf-style append: 0 and the cursor past the text; or, when the text does
// not fit, as much as fits, the cursor on the last byte (1 remaining) and
// STATUS_BUFFER_OVERFLOW.
NTSTATUS dump_text_append(dump_cursor* Cursor, const char* Format, ...);

// Writes the truncation mark over the last 33 characters before the cursor when Status
// is the overflow of a full buffer; any other failure (no memory) leaves the text as it
// is, since the cursor then does not sit at the buffer's end.
void dump_text_truncated(dump_cursor* Cursor, NTSTATUS Status);

// The record hex dump: a header line, then 32-byte lines with a space before every
// 8-byte group, runs of all-zero full lines shown as one "*" line. 0, the append's
// failure (the mark written), or STATUS_INSUFFICIENT_RESOURCES (nothing written).
NTSTATUS hex_dump(const void* Record, ULONG Size, dump_cursor* Cursor);
// The same of a copy: Size bytes at Bytes, headed with the address of the record it
// was copied from (Shown).
NTSTATUS hex_dump_as(const void* Bytes, ULONG Size, const void* Shown, dump_cursor* Cursor);

// How a dump reads memory that another path may free while the dump is written (the
// rings and buffers of a queue being rebuilt): Copy copies Length bytes at From into To
// while that memory is known to stand, and says whether it could (FALSE: nothing
// copied, the memory may be gone).
typedef struct _dump_reader {
    BOOLEAN (*Copy)(PVOID Context, PVOID To, const void* From, ULONG Length);
    PVOID Context;
} dump_reader;

// Copies through Reader, or straight from memory when Reader is NULL.
BOOLEAN dump_read(const dump_reader* Reader, PVOID To, const void* From, ULONG Length);

// The ring dump: each non-zero element by index, its 64-bit words in rows (shown
// big-endian), marked on its first row at Cidx and Pidx; runs of zero elements or rows
// as one "*" line. STATUS_INVALID_PARAMETER (nothing written) for a null ring or a zero
// count or element size; otherwise as hex_dump.
NTSTATUS hex_dump_ring(dump_cursor* Cursor, const void* Ring, ULONG Count, ULONG ElementSize, ULONG Cidx,
                       ULONG Pidx);
// The same, reading the ring through Reader a few elements at a time (NULL: straight
// from memory). A copy Reader refuses ends the ring with the line "(ring gone)".
NTSTATUS hex_dump_ring_read(dump_cursor* Cursor, const void* Ring, ULONG Count, ULONG ElementSize, ULONG Cidx,
                            ULONG Pidx, const dump_reader* Reader);

// The address's text in Text (65 bytes, cleared first): "a.b.c.d:port" for AF_INET,
// the kernel's IPv6 form with scope id and port for AF_INET6, empty for any other.
void sockaddr_to_string(const SOCKADDR* Address, PCHAR Text);
