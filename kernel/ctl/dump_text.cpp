// The shared text of the debug-detail dumps.
#include "ctl/dump_text.h"

#include <ip2string.h>
#include <ntstrsafe.h>
#include <stdarg.h>
#include <ws2ipdef.h>

namespace {

// One indented line's width argument pair: the level's spaces, at least one.
#define DUMP_INDENT(c) (int)(c)->level, " "

// RtlCompareMemory returns how many leading bytes match, so the range is zero only when that
// equals Length. Zero must point to at least Length zero bytes.
bool _AllZero(const UCHAR* Bytes, const UCHAR* Zero, ULONG Length)
{
    return RtlCompareMemory(Bytes, Zero, Length) == Length;
}

// A line of the zero-run rule: "*" once per run of zero lines.
NTSTATUS _ZeroLine(dump_cursor* c)
{
    // The flag lives in the cursor, so a run can span ring elements as well as rows within one.
    // Whoever prints a non-zero line must clear it, or the next zero run would go unmarked.
    if (c->zero_run) return STATUS_SUCCESS;
    c->zero_run = TRUE;
    return dump_text_append(c, "%*s *\n", DUMP_INDENT(c));
}

// Builds the value byte by byte, so it needs no alignment and does not depend on the host's byte
// order: 00 00 00 00 00 00 12 34 gives 0x1234.
ULONG64 _Be64(const UCHAR* p)
{
    ULONG64 v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

// Indexed by the number of words less one. The strings carry no newline, because _RingElement may
// still add the index marks to the line.
const char* const kRowFormats[8] = {
    "%016llx",
    "%016llx %016llx",
    "%016llx %016llx %016llx",
    "%016llx %016llx %016llx %016llx",
    "%016llx %016llx %016llx %016llx %016llx",
    "%016llx %016llx %016llx %016llx %016llx %016llx",
    "%016llx %016llx %016llx %016llx %016llx %016llx %016llx",
    "%016llx %016llx %016llx %016llx %016llx %016llx %016llx %016llx",
};

// Takes 1 to 8 words. Each count has its own call since a variadic call must supply as many
// arguments as its format names. The default branch reads eight words, so w must hold them all for
// any n outside 1 to 7.
NTSTATUS _Row(dump_cursor* c, const ULONG64* w, ULONG n)
{
    switch (n) {
    case 1: return dump_text_append(c, kRowFormats[0], w[0]);
    case 2: return dump_text_append(c, kRowFormats[1], w[0], w[1]);
    case 3: return dump_text_append(c, kRowFormats[2], w[0], w[1], w[2]);
    case 4: return dump_text_append(c, kRowFormats[3], w[0], w[1], w[2], w[3]);
    case 5: return dump_text_append(c, kRowFormats[4], w[0], w[1], w[2], w[3], w[4]);
    case 6: return dump_text_append(c, kRowFormats[5], w[0], w[1], w[2], w[3], w[4], w[5]);
    case 7: return dump_text_append(c, kRowFormats[6], w[0], w[1], w[2], w[3], w[4], w[5], w[6]);
    default: return dump_text_append(c, kRowFormats[7], w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7]);
    }
}

// One element of a ring dump that is not all zero.
NTSTATUS _RingElement(dump_cursor* c, const UCHAR* e, ULONG index, ULONG size, ULONG cidx, ULONG pidx)
{
    // A non-zero element ends the run of zero elements before it, so zero rows inside it start a
    // new "*" line.
    c->zero_run = FALSE;
    // The index label leaves the line open, and the first row, or its "*", continues it.
    NTSTATUS status = dump_text_append(c, "%*s %04x: ", DUMP_INDENT(c), index);
    if (!NT_SUCCESS(status)) return status;
    const ULONG words = size / 8;
    // Words per row, by element size: 8 from 64 bytes up, 4 from 32, 2 from 16, otherwise 1. A
    // 48-byte element has 6 words at 4 a row, so it prints a row of 4 and a row of 2.
    const ULONG k = size >= 64 ? 8 : size >= 32 ? 4 : size >= 16 ? 2 : 1;
    for (ULONG first = 0, row = 0; first < words; first += k, row++) {
        ULONG64 w[8];
        const ULONG n = words - first < k ? words - first : k;
        bool zero = true;
        for (ULONG i = 0; i < n; i++) {
            w[i] = _Be64(e + 8 * (first + i));
            zero = zero && w[i] == 0;
        }
        if (zero) {
            status = _ZeroLine(c);
            if (!NT_SUCCESS(status)) return status;
            continue;
        }
        c->zero_run = FALSE;
        // The continuation indent goes only before a row that is shown, so a zero row
        // leaves no dangling indent.
        if (row > 0) status = dump_text_append(c, "%*s %5s ", DUMP_INDENT(c), "");
        if (NT_SUCCESS(status)) status = _Row(c, w, n);
        // The marks belong to the first row only. When both indexes name this element, both are
        // put on the same line.
        if (NT_SUCCESS(status) && row == 0 && index == cidx)
            status = dump_text_append(c, "%*s <---cidx", DUMP_INDENT(c));
        if (NT_SUCCESS(status) && row == 0 && index == pidx)
            status = dump_text_append(c, "%*s <---pidx", DUMP_INDENT(c));
        if (NT_SUCCESS(status)) status = dump_text_append(c, "\n");
        if (!NT_SUCCESS(status)) return status;
    }
    // A 20-byte element prints two words above and then bytes 16 to 19 here as eight hex digits.
    // An element under 8 bytes has no whole word, so this text directly follows its label. At most
    // 7 bytes remain, which text has room for.
    if (size % 8 != 0) {
        // The bytes past the last whole word, on a line of their own.
        char text[8 * 2 + 1];
        ULONG n = 0;
        for (ULONG i = words * 8; i < size; i++, n += 2) {
            static const char hex[] = "0123456789abcdef";
            text[n] = hex[e[i] >> 4];
            text[n + 1] = hex[e[i] & 15];
        }
        text[n] = 0;
        status = dump_text_append(c, "%*s %s\n", DUMP_INDENT(c), text);
    }
    return status;
}

}  // namespace

// Writes nothing to Buffer itself; the terminating NUL first appears with the first append. Size
// must not be 0, since dump_text_append's overflow path steps back one byte from the end.
void dump_cursor_init(dump_cursor* Cursor, PCHAR Buffer, ULONG Size)
{
    Cursor->next = Buffer;
    Cursor->remaining = Size;
    Cursor->start = Buffer;
    Cursor->level = 0;
    Cursor->zero_run = FALSE;
}

NTSTATUS dump_text_append(dump_cursor* Cursor, const char* Format, ...)
{
    va_list args;
    va_start(args, Format);
    PCHAR end = Cursor->next;
    size_t left = Cursor->remaining;
    // With no flags set, the routine writes what fits and terminates it even on overflow. On
    // success end points at the new NUL and left counts that byte too: 3 characters into 10 bytes
    // leave next 3 further on and 7 remaining.
    NTSTATUS status = RtlStringCbVPrintfExA(Cursor->next, Cursor->remaining, &end, &left, 0, Format, args);
    va_end(args);
    if (status == STATUS_BUFFER_OVERFLOW) {
        // As much as fits is written: the cursor rests on the last byte, its NUL.
        end = Cursor->next + Cursor->remaining - 1;
        left = 1;
    } else if (!NT_SUCCESS(status)) {
        // Any other failure leaves the cursor where it was, so a later append starts at the same
        // place.
        return status;
    }
    // The cursor rests on the NUL, which the next append overwrites, so successive pieces join
    // into one string. After an overflow in 10 bytes it is 9 further on with 1 remaining, and
    // further text overflows again without moving it.
    Cursor->next = end;
    Cursor->remaining = (ULONG)left;
    return status == STATUS_BUFFER_OVERFLOW ? status : STATUS_SUCCESS;
}

void dump_text_truncated(dump_cursor* Cursor, NTSTATUS Status)
{
    // Only an overflow leaves the cursor on the buffer's last byte; after any other
    // failure the 34 bytes before it may be text still wanted, or before the buffer.
    if (Status != STATUS_BUFFER_OVERFLOW) return;
    // The size compared includes the mark's NUL, so 34 bytes of text must lie before the cursor. A
    // buffer too small for that keeps its cut text without a mark.
    if ((ULONG_PTR)(Cursor->next - Cursor->start) < sizeof(DUMP_TRUNCATION_TEXT)) return;
    // In a 100-byte buffer the cursor is at offset 99 after an overflow. The mark then takes
    // offsets 65 to 97 and its NUL offset 98, which ends the text there.
    RtlStringCbPrintfA(Cursor->next - sizeof(DUMP_TRUNCATION_TEXT), sizeof(DUMP_TRUNCATION_TEXT), "%s",
                       DUMP_TRUNCATION_TEXT);
}

NTSTATUS hex_dump(const void* Record, ULONG Size, dump_cursor* Cursor)
{
    return hex_dump_as(Record, Size, Record, Cursor);
}

NTSTATUS hex_dump_as(const void* Record, ULONG Size, const void* Shown, dump_cursor* Cursor)
{
    dump_cursor* c = Cursor;
    // The 32 zero bytes that full lines are compared with. They are obtained before any text is
    // written, so running out of memory leaves the cursor and buffer untouched.
    auto* zero = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, 32, DUMP_ZERO_PATTERN_TAG);
    if (zero == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(zero, 32);
    c->zero_run = FALSE;
    const auto* bytes = (const UCHAR*)Record;
    NTSTATUS status = dump_text_append(c, "%*s HEX DUMP buffer=%p size=%u\n", DUMP_INDENT(c), Shown, Size);
    for (ULONG offset = 0; NT_SUCCESS(status) && offset < Size; offset += 32) {
        const ULONG length = Size - offset < 32 ? Size - offset : 32;
        // Only full 32-byte lines are folded into "*". A shorter last line is printed even when it
        // is all zero, so the end of the record stays visible: 40 zero bytes give one "*" and one
        // line of 8 bytes.
        if (length == 32 && _AllZero(bytes + offset, zero, 32)) {
            status = _ZeroLine(c);
            continue;
        }
        c->zero_run = FALSE;
        // The line is built whole and appended once: the same text, one bounded call.
        char text[32 * 3 + 1];
        ULONG n = 0;
        for (ULONG i = 0; i < length; i++) {
            static const char hex[] = "0123456789abcdef";
            // Offsets are multiples of 32 here, so the space falls before bytes 0, 8, 16 and 24 of
            // each line. A full line needs 64 digits, 4 spaces and a NUL, well within text.
            if ((offset + i) % 8 == 0) text[n++] = ' ';
            text[n++] = hex[bytes[offset + i] >> 4];
            text[n++] = hex[bytes[offset + i] & 15];
        }
        text[n] = 0;
        status = dump_text_append(c, "%*s %04x: %s\n", DUMP_INDENT(c), offset, text);
    }
    // The mark is added but the failure is still returned, so the caller can stop writing further
    // sections.
    if (!NT_SUCCESS(status)) dump_text_truncated(c, status);
    ExFreePoolWithTag(zero, DUMP_ZERO_PATTERN_TAG);
    return status;
}

NTSTATUS hex_dump_ring(dump_cursor* Cursor, const void* Ring, ULONG Count, ULONG ElementSize, ULONG Cidx,
                       ULONG Pidx)
{
    return hex_dump_ring_read(Cursor, Ring, Count, ElementSize, Cidx, Pidx, NULL);
}

BOOLEAN dump_read(const dump_reader* Reader, PVOID To, const void* From, ULONG Length)
{
    if (Reader == NULL) {
        RtlCopyMemory(To, From, Length);
        return TRUE;
    }
    return Reader->Copy(Reader->Context, To, From, Length);
}

// Walks the ring in chunks, and each chunk element by element, sending zero elements to _ZeroLine
// and the others to _RingElement. Without a reader the whole ring is one chunk read in place, and
// no copy is allocated.
NTSTATUS hex_dump_ring_read(dump_cursor* Cursor, const void* Ring, ULONG Count, ULONG ElementSize, ULONG Cidx,
                            ULONG Pidx, const dump_reader* Reader)
{
    if (Ring == NULL || Count == 0 || ElementSize == 0) return STATUS_INVALID_PARAMETER;
    // Read through a reader, the elements come a few at a time into a copy of their own.
    constexpr ULONG kChunkBytes = 4096;
    // Elements of 64 bytes come 64 at a time. One of 4096 bytes or more comes alone, so the count
    // never becomes 0, which would keep the loop from advancing.
    const ULONG perChunk = Reader == NULL ? Count : ElementSize >= kChunkBytes ? 1 : kChunkBytes / ElementSize;
    auto* zero = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, ElementSize, DUMP_ZERO_PATTERN_TAG);
    PUCHAR chunk = Reader == NULL ? NULL
                                  : (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, perChunk * ElementSize,
                                                                  DUMP_ZERO_PATTERN_TAG);
    // Either allocation may have failed while the other succeeded, so each is released on its own
    // before leaving. No text has been written yet.
    if (zero == NULL || (Reader != NULL && chunk == NULL)) {
        if (zero != NULL) ExFreePoolWithTag(zero, DUMP_ZERO_PATTERN_TAG);
        if (chunk != NULL) ExFreePoolWithTag(chunk, DUMP_ZERO_PATTERN_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(zero, ElementSize);
    Cursor->zero_run = FALSE;
    const auto* ring = (const UCHAR*)Ring;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG first = 0; NT_SUCCESS(status) && first < Count; first += perChunk) {
        const ULONG n = Count - first < perChunk ? Count - first : perChunk;
        // The cast makes the product pointer-sized, so the offset into a large ring does not wrap
        // at 32 bits.
        const UCHAR* elements = ring + (SIZE_T)first * ElementSize;
        if (Reader != NULL) {
            // A refused copy ends the dump but is not an error: the elements already printed stay,
            // and the function returns the status of appending this note, normally success.
            if (!dump_read(Reader, chunk, elements, n * ElementSize)) {
                status = dump_text_append(Cursor, "%*s (ring gone)\n", DUMP_INDENT(Cursor));
                break;
            }
            elements = chunk;
        }
        // The index passed on is first + i, counted from the start of the ring and not of the
        // chunk. Labels and the comparison with Cidx and Pidx would otherwise restart with every
        // chunk.
        for (ULONG i = 0; NT_SUCCESS(status) && i < n; i++) {
            const UCHAR* element = elements + (SIZE_T)i * ElementSize;
            if (_AllZero(element, zero, ElementSize))
                status = _ZeroLine(Cursor);
            else
                status = _RingElement(Cursor, element, first + i, ElementSize, Cidx, Pidx);
        }
    }
    if (!NT_SUCCESS(status)) dump_text_truncated(Cursor, status);
    ExFreePoolWithTag(zero, DUMP_ZERO_PATTERN_TAG);
    if (chunk != NULL) ExFreePoolWithTag(chunk, DUMP_ZERO_PATTERN_TAG);
    return status;
}

void sockaddr_to_string(const SOCKADDR* Address, PCHAR Text)
{
    // Clearing first means that an unsupported family, or a conversion that fails, leaves an empty
    // string and not old contents.
    RtlZeroMemory(Text, DUMP_SOCKADDR_TEXT_SIZE);
    ULONG length = DUMP_SOCKADDR_TEXT_SIZE;
    if (Address->sa_family == AF_INET) {
        const auto* sin = (const SOCKADDR_IN*)Address;
        // The port is passed as stored, in network byte order, which is what the routine expects.
        // The length goes in as the room in Text, NUL included.
        RtlIpv4AddressToStringExA(&sin->sin_addr, sin->sin_port, Text, &length);
    } else if (Address->sa_family == AF_INET6) {
        const auto* sin6 = (const SOCKADDR_IN6*)Address;
        RtlIpv6AddressToStringExA(&sin6->sin6_addr, sin6->sin6_scope_id, sin6->sin6_port, Text, &length);
    }
}
