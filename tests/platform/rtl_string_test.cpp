// String helpers: ntstrsafe's bounded operations and the run-time library's counted
// strings, conversions, integers, GUIDs and UTF-8.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "ntddk.h"
#include "ntstrsafe.h"

namespace {

// The first character of the constant sits in the high byte, so in little-endian memory the tag
// reads RtlS, the spelling used in the fault name pool:RtlS. The pool fixture counts live blocks
// under this tag.
constexpr ULONG kRtlStringTag = 'SltR';  // "RtlS"

// Length is in bytes, hence the division. Building from pointer and count matters because many
// strings here have no terminator, and it lets the checks see exactly what the counted string
// claims to hold.
std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }
std::string Text(const ANSI_STRING& s) { return std::string(s.Buffer, s.Length); }

// The V forms take a va_list, which a lambda in the table cannot make from plain arguments. This
// function collects its own variable arguments and passes them on, so those forms can be run with
// the same two parameters as the rest. va_end has to run before the return, which is why the
// status is kept in a variable.
NTSTATUS VPrintfA(NTSTATUS (*fn)(NTSTRSAFE_PSTR, size_t, NTSTRSAFE_PCSTR, va_list), char* d, size_t n,
                  const char* format, ...)
{
    va_list args;
    va_start(args, format);
    NTSTATUS status = fn(d, n, format, args);
    va_end(args);
    return status;
}

NTSTATUS VPrintfW(NTSTATUS (*fn)(NTSTRSAFE_PWSTR, size_t, NTSTRSAFE_PCWSTR, va_list), WCHAR* d, size_t n,
                  const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    NTSTATUS status = fn(d, n, format, args);
    va_end(args);
    return status;
}

// ---------------------------------------------------------------------------
// ntstrsafe: every operation that fills a destination, in both widths, produces the
// same text; the table runs each at every size around that text's length.

template <class C>
struct FillOperation {
    const char* name;
    // True for the forms whose size argument is in bytes. CheckFill and CheckInvalidSizes use it
    // to express the same room in the right unit; a wrong value would double or halve the room for
    // wide text.
    bool counts_bytes;
    // Each entry must leave the text "hello, world" when there is room, and must use the size it
    // is given unchanged. An entry may append, so the caller has to put a terminator at the start
    // of the destination first.
    std::function<NTSTATUS(C* dest, size_t size)> run;
};

// Each N form gets a 15-character source and a count of 12, so ignoring the count would leave the
// exclamation marks in the result. A char is one byte, so here a byte count and a character count
// are the same number.
std::vector<FillOperation<char>> NarrowOperations()
{
    return {
        {"RtlStringCchPrintfA", false, [](char* d, size_t n) { return RtlStringCchPrintfA(d, n, "%s, %s", "hello", "world"); }},
        {"RtlStringCbPrintfA", true, [](char* d, size_t n) { return RtlStringCbPrintfA(d, n, "%s, %s", "hello", "world"); }},
        {"RtlStringCchVPrintfA", false, [](char* d, size_t n) { return VPrintfA(RtlStringCchVPrintfA, d, n, "hello, %s", "world"); }},
        {"RtlStringCbVPrintfA", true, [](char* d, size_t n) { return VPrintfA(RtlStringCbVPrintfA, d, n, "%s, world", "hello"); }},
        {"RtlStringCchPrintfExA", false, [](char* d, size_t n) { return RtlStringCchPrintfExA(d, n, nullptr, nullptr, 0, "%s, world", "hello"); }},
        {"RtlStringCbPrintfExA", true, [](char* d, size_t n) { return RtlStringCbPrintfExA(d, n, nullptr, nullptr, 0, "%s, world", "hello"); }},
        {"RtlStringCchCopyA", false, [](char* d, size_t n) { return RtlStringCchCopyA(d, n, "hello, world"); }},
        {"RtlStringCbCopyA", true, [](char* d, size_t n) { return RtlStringCbCopyA(d, n, "hello, world"); }},
        {"RtlStringCchCopyNA", false, [](char* d, size_t n) { return RtlStringCchCopyNA(d, n, "hello, world!!!", 12); }},
        {"RtlStringCbCopyNA", true, [](char* d, size_t n) { return RtlStringCbCopyNA(d, n, "hello, world!!!", 12); }},
        {"RtlStringCchCopyExA", false, [](char* d, size_t n) { return RtlStringCchCopyExA(d, n, "hello, world", nullptr, nullptr, 0); }},
        {"RtlStringCbCopyExA", true, [](char* d, size_t n) { return RtlStringCbCopyExA(d, n, "hello, world", nullptr, nullptr, 0); }},
        {"RtlStringCchCatA", false, [](char* d, size_t n) { return RtlStringCchCatA(d, n, "hello, world"); }},
        {"RtlStringCbCatA", true, [](char* d, size_t n) { return RtlStringCbCatA(d, n, "hello, world"); }},
        {"RtlStringCchCatNA", false, [](char* d, size_t n) { return RtlStringCchCatNA(d, n, "hello, world!!!", 12); }},
        {"RtlStringCbCatNA", true, [](char* d, size_t n) { return RtlStringCbCatNA(d, n, "hello, world!!!", 12); }},
    };
}

// Byte counts differ from character counts here: the Cb copy and append with a limit pass 24 where
// their Cch partners pass 12. The formats also mix argument widths: in a wide format %s and %ws
// take wide text, while %hs and %S take narrow text.
std::vector<FillOperation<WCHAR>> WideOperations()
{
    return {
        {"RtlStringCchPrintfW", false, [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%s, %s", u"hello", u"world"); }},
        {"RtlStringCbPrintfW", true, [](WCHAR* d, size_t n) { return RtlStringCbPrintfW(d, n, u"%s, %hs", u"hello", "world"); }},
        {"RtlStringCchVPrintfW", false, [](WCHAR* d, size_t n) { return VPrintfW(RtlStringCchVPrintfW, d, n, u"hello, %ws", u"world"); }},
        {"RtlStringCbVPrintfW", true, [](WCHAR* d, size_t n) { return VPrintfW(RtlStringCbVPrintfW, d, n, u"%S, world", "hello"); }},
        {"RtlStringCchPrintfExW", false, [](WCHAR* d, size_t n) { return RtlStringCchPrintfExW(d, n, nullptr, nullptr, 0, u"%s, world", u"hello"); }},
        {"RtlStringCbPrintfExW", true, [](WCHAR* d, size_t n) { return RtlStringCbPrintfExW(d, n, nullptr, nullptr, 0, u"%s, world", u"hello"); }},
        {"RtlStringCchCopyW", false, [](WCHAR* d, size_t n) { return RtlStringCchCopyW(d, n, u"hello, world"); }},
        {"RtlStringCbCopyW", true, [](WCHAR* d, size_t n) { return RtlStringCbCopyW(d, n, u"hello, world"); }},
        {"RtlStringCchCopyNW", false, [](WCHAR* d, size_t n) { return RtlStringCchCopyNW(d, n, u"hello, world!!!", 12); }},
        {"RtlStringCbCopyNW", true, [](WCHAR* d, size_t n) { return RtlStringCbCopyNW(d, n, u"hello, world!!!", 24); }},
        {"RtlStringCchCopyExW", false, [](WCHAR* d, size_t n) { return RtlStringCchCopyExW(d, n, u"hello, world", nullptr, nullptr, 0); }},
        {"RtlStringCbCopyExW", true, [](WCHAR* d, size_t n) { return RtlStringCbCopyExW(d, n, u"hello, world", nullptr, nullptr, 0); }},
        {"RtlStringCchCatW", false, [](WCHAR* d, size_t n) { return RtlStringCchCatW(d, n, u"hello, world"); }},
        {"RtlStringCbCatW", true, [](WCHAR* d, size_t n) { return RtlStringCbCatW(d, n, u"hello, world"); }},
        {"RtlStringCchCatNW", false, [](WCHAR* d, size_t n) { return RtlStringCchCatNW(d, n, u"hello, world!!!", 12); }},
        {"RtlStringCbCatNW", true, [](WCHAR* d, size_t n) { return RtlStringCbCatNW(d, n, u"hello, world!!!", 24); }},
    };
}

// Runs one operation with room for `chars` characters (and, for a Cb size, `extra_bytes`
// more that do not make a whole character) and checks the cut, the terminator, the
// status and that nothing past the room changed.
template <class C>
void CheckFill(const FillOperation<C>& op, const std::basic_string<C>& full, size_t chars, size_t extra_bytes)
{
    SCOPED_TRACE(testing::Message() << op.name << " chars " << chars << " extra bytes " << extra_bytes);
    constexpr unsigned char kCanary = 0xA5;
    // The 16 extra bytes lie past the room in every run, so a write beyond the stated size hits
    // known values inside the vector and can be reported by its position.
    std::vector<unsigned char> bytes(chars * sizeof(C) + 16, kCanary);
    C* dest = reinterpret_cast<C*>(bytes.data());
    dest[0] = 0;  // the Cat forms append to an empty string
    // For wide text with 3 characters of room and one extra byte this gives 7. The routine must
    // treat it as 3 characters, and the seventh byte must keep its canary.
    size_t size = op.counts_bytes ? chars * sizeof(C) + extra_bytes : chars;
    NTSTATUS status = op.run(dest, size);
    // One character of the room goes to the terminator. With room for 5 the text is cut to "hell"
    // and the status is an overflow; with room for 13 all 12 characters fit. Room must be at least
    // 1, or the subtraction would wrap around.
    size_t kept = std::min(full.size(), chars - 1);
    EXPECT_EQ(status, kept < full.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS);
    EXPECT_EQ(std::basic_string<C>(dest, kept), full.substr(0, kept));
    EXPECT_EQ(dest[kept], C(0));
    // The check starts right after the terminator and not at the end of the room, so it also
    // proves that unused room is left as it was. A routine that pads the rest with zeros would
    // fail at sizes 14 and 15.
    for (size_t i = (kept + 1) * sizeof(C); i < bytes.size(); ++i) ASSERT_EQ(bytes[i], kCanary) << "byte " << i;
}

TEST(StrSafeTruncation, NarrowAtEverySize)
{
    const std::string full = "hello, world";
    for (const auto& op : NarrowOperations()) {
        // The range runs from room for the terminator alone up to 15 characters. It thus crosses
        // the two sizes where an off-by-one shows: 12, which loses the last letter, and 13, the
        // exact fit.
        for (size_t chars = 1; chars <= full.size() + 3; ++chars) CheckFill(op, full, chars, 0);
    }
}

TEST(StrSafeTruncation, WideAtEverySizeAndOddByteCounts)
{
    const std::u16string full = u"hello, world";
    for (const auto& op : WideOperations()) {
        // The same range as for narrow text, counted in characters; CheckFill turns it into bytes
        // for the Cb forms.
        for (size_t chars = 1; chars <= full.size() + 3; ++chars) {
            CheckFill(op, full, chars, 0);
            // An odd byte count rounds down: the spare byte is never written.
            if (op.counts_bytes) CheckFill(op, full, chars, 1);
        }
    }
}

template <class C>
void CheckInvalidSizes(const FillOperation<C>& op)
{
    // The limit is scaled to the unit of the operation. For a wide Cb form it is twice
    // NTSTRSAFE_MAX_CCH, and one more is the smallest size that must be refused.
    std::vector<size_t> sizes = {0, size_t(NTSTRSAFE_MAX_CCH) * (op.counts_bytes ? sizeof(C) : 1) + 1,
                                 size_t(-1)};
    if (op.counts_bytes && sizeof(C) > 1) sizes.push_back(1);  // less than one character
    for (size_t size : sizes) {
        // The buffer is far smaller than the huge sizes claimed, so the refusal has to come before
        // any write. It also holds no terminator, which an append must not go looking for once the
        // size is known to be bad.
        C buffer[4] = {C('x'), C('x'), C('x'), C('x')};
        EXPECT_EQ(op.run(buffer, size), STATUS_INVALID_PARAMETER) << op.name << " size " << size;
        EXPECT_EQ(buffer[0], C('x')) << op.name << " size " << size << ": the destination must be left alone";
    }
}

TEST(StrSafeInvalid, DestinationSizesOutOfRangeAreRefusedUntouched)
{
    for (const auto& op : NarrowOperations()) CheckInvalidSizes(op);
    for (const auto& op : WideOperations()) CheckInvalidSizes(op);
}

TEST(StrSafeInvalid, CountsToCopyBeyondTheMaximumEmptyTheDestination)
{
    // The destination itself is valid here and only the count is wrong. That case differs from a
    // bad destination size: the call still fails, but leaves an empty string and not the old
    // content.
    char narrow[8] = "xxxxxxx";
    EXPECT_EQ(RtlStringCchCopyNA(narrow, 8, "abc", size_t(NTSTRSAFE_MAX_CCH) + 1), STATUS_INVALID_PARAMETER);
    EXPECT_STREQ(narrow, "");
    WCHAR wide[8] = u"xxxxxxx";
    // The limit for a wide Cb count is in bytes, so one character too many is twice the maximum
    // plus 2.
    EXPECT_EQ(RtlStringCbCopyNW(wide, sizeof(wide), u"abc", size_t(NTSTRSAFE_MAX_CCH) * 2 + 2),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(wide[0], 0);
}

TEST(StrSafePrintf, WindowsConversionsAndBadFormats)
{
    char narrow[64];
    // In a narrow format %ws takes a wide argument, which the routine has to convert while it
    // prints.
    EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof(narrow), "A bad value %d(name=%ws) read", -1, u"MaxSqDepth"),
              STATUS_SUCCESS);
    EXPECT_STREQ(narrow, "A bad value -1(name=MaxSqDepth) read");
    WCHAR wide[64];
    // The %p conversion gives 16 upper-case hex digits with leading zeros and no prefix, so 0xab
    // becomes 00000000000000AB.
    EXPECT_EQ(RtlStringCbPrintfW(wide, sizeof(wide), u"\\Device\\nic%u_%p", 2u, reinterpret_cast<void*>(0xab)),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"\\Device\\nic2_00000000000000AB");
    // A refused conversion fails the call; the text before it is kept and terminated.
    EXPECT_EQ(RtlStringCbPrintfA(narrow, sizeof(narrow), "n=%d%n", 5, &narrow), STATUS_INVALID_PARAMETER);
    // The refused conversion stands in the buffer as plain text and was not carried out, so
    // nothing was stored through the pointer argument.
    EXPECT_STREQ(narrow, "n=5%n");
}

TEST(StrSafeCat, AppendsToTheExistingStringAndRefusesAnUnterminatedOne)
{
    char d[10] = "abc";
    EXPECT_EQ(RtlStringCchCatA(d, sizeof(d), "def"), STATUS_SUCCESS);
    EXPECT_STREQ(d, "abcdef");
    // Ten characters of room hold nine and a terminator. Six are in use, so "ghi" fits and "jk" is
    // dropped.
    EXPECT_EQ(RtlStringCchCatA(d, sizeof(d), "ghijk"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(d, "abcdefghi");
    EXPECT_EQ(RtlStringCchCatNA(d, sizeof(d), "zz", 1), STATUS_BUFFER_OVERFLOW);  // already full
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // An append has to find the end of the existing text first. With no terminator in the four
    // bytes there is no such place, so the call is refused and the bytes stay as they were.
    EXPECT_EQ(RtlStringCchCatA(unterminated, sizeof(unterminated), "e"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(memcmp(unterminated, "abcd", 4), 0);

    WCHAR w[8] = u"ab";
    // The count limits what is taken from the source, in bytes: 6 bytes are "cde", so "fgh" is
    // left out although one more character would fit.
    EXPECT_EQ(RtlStringCbCatNW(w, sizeof(w), u"cdefgh", 3 * sizeof(WCHAR)), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(w), u"abcde");
}

TEST(StrSafeCopy, CopyNReadsNoFurtherThanItsCount)
{
    // The source has no terminator within the count; AddressSanitizer sees any read past it.
    std::vector<char> source = {'a', 'b', 'c'};
    char d[8];
    // The count equals the number of characters the vector owns. Looking for a terminator after
    // the third one would already be a read past the allocation.
    EXPECT_EQ(RtlStringCchCopyNA(d, sizeof(d), source.data(), source.size()), STATUS_SUCCESS);
    EXPECT_STREQ(d, "abc");
    std::vector<WCHAR> wide_source = {u'x', u'y'};
    WCHAR w[8];
    EXPECT_EQ(RtlStringCbCopyNW(w, sizeof(w), wide_source.data(), 2 * sizeof(WCHAR)), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(w), u"xy");
}

TEST(StrSafeLength, CountsUpToTheBoundOnly)
{
    size_t length = 99;
    // The bound includes the terminator while the length does not: "abc" needs a bound of 4 and
    // reports 3. With a bound of 3, in the table below, the call fails.
    EXPECT_EQ(RtlStringCchLengthA("abc", 4, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    // The Cb form takes and reports bytes, so the same three characters need 8 and give 6.
    EXPECT_EQ(RtlStringCbLengthW(u"abc", 8, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 4, nullptr), STATUS_SUCCESS);

    // Every entry must fail and report a length of 0. The bound of 3 bytes for wide text holds one
    // whole character, the letter, so the terminator is out of reach.
    struct Case {
        const char* name;
        std::function<NTSTATUS(size_t*)> run;
    } failures[] = {
        {"no NUL within the bound", [](size_t* n) { return RtlStringCchLengthA("abc", 3, n); }},
        {"bound 0", [](size_t* n) { return RtlStringCbLengthA("abc", 0, n); }},
        {"NULL string", [](size_t* n) { return RtlStringCchLengthW(nullptr, 10, n); }},
        {"bound above the maximum", [](size_t* n) { return RtlStringCchLengthA("a", size_t(NTSTRSAFE_MAX_CCH) + 1, n); }},
        {"Cb bound above the maximum",
         [](size_t* n) { return RtlStringCbLengthW(u"a", size_t(NTSTRSAFE_MAX_CCH) * 2 + 1, n); }},
        {"Cb W bound of half a character", [](size_t* n) { return RtlStringCbLengthW(u"a", 3, n); }},
    };
    for (const Case& c : failures) {
        // The value is set again for each case. Otherwise the 0 left by one failure would hide a
        // later call that does not write its output.
        length = 99;
        EXPECT_EQ(c.run(&length), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(length, 0u) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Ex forms.

TEST(StrSafeEx, EndPointerAndRoomOnSuccessAndOnOverflow)
{
    char d[8];
    char* end = nullptr;
    size_t remaining = 0;
    // The end pointer stands on the terminator and the remaining room includes it: 8 - 3 = 5. A
    // caller can therefore pass both straight to the next call, which overwrites the terminator.
    EXPECT_EQ(RtlStringCchCopyExA(d, 8, "abc", &end, &remaining, 0), STATUS_SUCCESS);
    EXPECT_EQ(end, d + 3);
    EXPECT_EQ(remaining, 5u);
    EXPECT_EQ(RtlStringCbPrintfExA(d, 8, &end, &remaining, 0, "%s", "abcdefghij"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(d, "abcdefg");
    // After a cut the same rule holds: the end is on the terminator in the last place, and 1
    // remains.
    EXPECT_EQ(end, d + 7);
    EXPECT_EQ(remaining, 1u);

    // Cb forms report bytes; the cursor pattern of a dump buffer chains calls.
    WCHAR w[8];
    WCHAR* wend = nullptr;
    size_t cb_remaining = 0;
    EXPECT_EQ(RtlStringCbPrintfExW(w, sizeof(w), &wend, &cb_remaining, 0, u"%d", 12), STATUS_SUCCESS);
    EXPECT_EQ(wend, w + 2);
    EXPECT_EQ(cb_remaining, 12u);
    // Both variables are input and output of the same call, so the routine must take their old
    // values before it writes the new ones. The 12 bytes left hold six characters: "34567" and the
    // terminator, behind the "12" already there.
    EXPECT_EQ(RtlStringCbPrintfExW(wend, cb_remaining, &wend, &cb_remaining, 0, u"%s", u"345678"),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(w), u"1234567");
    EXPECT_EQ(wend, w + 7);
    EXPECT_EQ(cb_remaining, sizeof(WCHAR));
    EXPECT_EQ(RtlStringCbCopyExW(w, sizeof(w), u"ab", &wend, &cb_remaining, 0), STATUS_SUCCESS);
    EXPECT_EQ(cb_remaining, 12u);
}

TEST(StrSafeEx, VPrintfExKeepsTheDumpCursorContract)
{
    // The cursor and the room go in by pointer and are updated by the call itself, so a chain of
    // appends needs no arithmetic in the caller.
    auto append = [](char** cursor, size_t* remaining, const char* format, ...) {
        va_list args;
        va_start(args, format);
        NTSTATUS status = RtlStringCbVPrintfExA(*cursor, *remaining, cursor, remaining, 0, format, args);
        va_end(args);
        return status;
    };
    char buffer[16];
    char* cursor = buffer;
    size_t remaining = sizeof(buffer);
    EXPECT_EQ(append(&cursor, &remaining, "%04x: ", 0x10u), STATUS_SUCCESS);
    EXPECT_EQ(append(&cursor, &remaining, "%02x%02x", 0xabu, 0xcdu), STATUS_SUCCESS);
    // The first call wrote 6 characters and the second 4, so 16 - 10 = 6 remain, terminator
    // included.
    EXPECT_EQ(remaining, 6u);
    // Of the sixteen digits only five fit beside the terminator. The cursor still ends on that
    // terminator, so a further append would find a valid position with room for no more text.
    EXPECT_EQ(append(&cursor, &remaining, "%016llx", 0x1122334455667788ULL), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(cursor, buffer + 15);
    EXPECT_EQ(remaining, 1u);
    EXPECT_STREQ(buffer, "0010: abcd11223");
}

TEST(StrSafeEx, FillAndFailureFlags)
{
    struct Case {
        const char* name;
        ULONG flags;
        const char* source;
        NTSTATUS status;
        // These strings hold embedded zero bytes, so they are compared with an explicit length of
        // six. A '?' marks a byte the call must not have touched.
        const char* expected;       // bytes of the 6-byte destination after the call
        ptrdiff_t end;              // -1: not set
        size_t remaining;
    };
    // The rows with "\0bcde\0" show that truncated text was written and then emptied by clearing
    // its first character only. A failure byte other than 0 instead fills the whole destination
    // and keeps a terminator in the last place, so the end is at 5 with 1 remaining. Combined with
    // the null flag, the first of those fill bytes is cleared too.
    const Case cases[] = {
        {"fill behind", STRSAFE_FILL_BYTE('*'), "ab", STATUS_SUCCESS, "ab\0***", 2, 4},
        {"fill behind, exact fit", STRSAFE_FILL_BYTE('*'), "abcde", STATUS_SUCCESS, "abcde\0", 5, 1},
        {"fill on failure", STRSAFE_FAILURE_BYTE('#'), "abcdefgh", STATUS_BUFFER_OVERFLOW, "#####\0", 5, 1},
        {"fill on failure with 0", STRSAFE_FAILURE_BYTE(0), "abcdefgh", STATUS_BUFFER_OVERFLOW,
         "\0\0\0\0\0\0", 0, 6},
        {"fill on failure, success", STRSAFE_FAILURE_BYTE('#'), "ab", STATUS_SUCCESS, "ab\0???", 2, 4},
        {"null on failure", STRSAFE_NULL_ON_FAILURE, "abcdefgh", STATUS_BUFFER_OVERFLOW, "\0bcde\0", 0, 6},
        {"no truncation", STRSAFE_NO_TRUNCATION, "abcdefgh", STATUS_BUFFER_OVERFLOW, "\0bcde\0", 0, 6},
        {"no truncation, fits", STRSAFE_NO_TRUNCATION, "abc", STATUS_SUCCESS, "abc\0??", 3, 3},
        {"fill and null on failure", STRSAFE_FAILURE_BYTE('#') | STRSAFE_NULL_ON_FAILURE, "abcdefgh",
         STATUS_BUFFER_OVERFLOW, "\0####\0", 0, 6},
        {"undefined flag", 0x00010000, "ab", STATUS_INVALID_PARAMETER, "??????", -1, 0},
    };
    for (const Case& c : cases) {
        // Each row runs through a copy and through a formatted print, because both must treat the
        // flags in the same way.
        for (int form = 0; form < 2; ++form) {
            SCOPED_TRACE(testing::Message() << c.name << (form ? " (printf)" : " (copy)"));
            char d[6];
            memset(d, '?', sizeof(d));
            // The address of the variable itself cannot lie inside d, so finding it unchanged
            // proves that the call did not set the pointer.
            char* end = reinterpret_cast<char*>(&end);  // a value no call would report
            char* const unset = end;
            size_t remaining = 99;
            NTSTATUS status = form == 0 ? RtlStringCchCopyExA(d, sizeof(d), c.source, &end, &remaining, c.flags)
                                        : RtlStringCbPrintfExA(d, sizeof(d), &end, &remaining, c.flags, "%s", c.source);
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(std::string(d, sizeof(d)), std::string(c.expected, sizeof(d)));
            // A negative end marks the row where the flags themselves are refused. Neither output
            // may be written then, unlike after an overflow, which reports both.
            if (c.end < 0) {
                EXPECT_EQ(end, unset);
                EXPECT_EQ(remaining, 99u);
            } else {
                EXPECT_EQ(end, d + c.end);
                EXPECT_EQ(remaining, c.remaining);
            }
        }
    }
}

TEST(StrSafeEx, FillPatternCoversWideCharacters)
{
    WCHAR w[4];
    // The fill byte is repeated for each byte and not for each character, so 0x41 gives 0x4141 in
    // a wide buffer. The terminator at index 1 stays in front of the fill.
    EXPECT_EQ(RtlStringCchCopyExW(w, 4, u"a", nullptr, nullptr, STRSAFE_FILL_BYTE(0x41)), STATUS_SUCCESS);
    EXPECT_EQ(w[0], u'a');
    EXPECT_EQ(w[1], 0);
    EXPECT_EQ(w[2], 0x4141);
    EXPECT_EQ(w[3], 0x4141);
}

TEST(StrSafeEx, IgnoreNullsTreatsNullsAsEmpty)
{
    char d[4] = "xyz";
    char* end = nullptr;
    size_t remaining = 0;
    // With this flag a missing source counts as "". The old text is replaced by an empty string
    // and all 4 characters remain as room.
    EXPECT_EQ(RtlStringCchCopyExA(d, 4, nullptr, &end, &remaining, STRSAFE_IGNORE_NULLS), STATUS_SUCCESS);
    EXPECT_STREQ(d, "");
    EXPECT_EQ(remaining, 4u);
    EXPECT_EQ(RtlStringCbPrintfExA(d, 4, nullptr, nullptr, STRSAFE_IGNORE_NULLS, nullptr), STATUS_SUCCESS);
    // A null destination is accepted only together with size 0 and nothing to write. The next two
    // calls break one condition each: "a" does not fit in no room, and a size of 4 promises memory
    // that is not there. Both are invalid parameters and not overflows.
    EXPECT_EQ(RtlStringCchCopyExA(nullptr, 0, "", &end, &remaining, STRSAFE_IGNORE_NULLS), STATUS_SUCCESS);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(RtlStringCchCopyExA(nullptr, 0, "a", nullptr, nullptr, STRSAFE_IGNORE_NULLS), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchCopyExA(nullptr, 4, "", nullptr, nullptr, STRSAFE_IGNORE_NULLS), STATUS_INVALID_PARAMETER);
    // Without the flag, size 0 is refused even for an empty source, since not even a terminator
    // fits.
    EXPECT_EQ(RtlStringCchCopyExA(d, 0, "", nullptr, nullptr, 0), STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Counted strings.

TEST(StrSafeUnicodeString, PrintfFillsTheWholeBufferWithoutATerminator)
{
    WCHAR buffer[6];
    memset(buffer, 0xEE, sizeof(buffer));
    // MaximumLength covers four of the six characters, so the last two act as a guard. "ab12"
    // fills those four completely, which shows that no place is kept for a terminator.
    UNICODE_STRING s = {0, 4 * sizeof(WCHAR), buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"%s%d", u"ab", 12), STATUS_SUCCESS);
    EXPECT_EQ(Text(s), u"ab12");
    EXPECT_EQ(buffer[4], 0xEEEE);
    EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"%s", u"abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(s), u"abcd");
    EXPECT_EQ(buffer[4], 0xEEEE);
}

TEST(StrSafeUnicodeString, CopyAndCatAreBoundedByMaximumLength)
{
    WCHAR buffer[5];
    UNICODE_STRING d = {0, sizeof(buffer), buffer};
    UNICODE_STRING src = RTL_CONSTANT_STRING(u"abc");
    EXPECT_EQ(RtlUnicodeStringCopy(&d, &src), STATUS_SUCCESS);
    EXPECT_EQ(Text(d), u"abc");
    // Six characters would need 12 bytes and the buffer has 10. The append keeps what fits, "ab",
    // and reports the overflow, unlike RtlAppendUnicodeStringToString, which then adds nothing.
    EXPECT_EQ(RtlUnicodeStringCat(&d, &src), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(d), u"abcab");
    EXPECT_EQ(RtlUnicodeStringCopyString(&d, u"xy"), STATUS_SUCCESS);
    EXPECT_EQ(Text(d), u"xy");
    EXPECT_EQ(RtlUnicodeStringCatString(&d, u"z"), STATUS_SUCCESS);
    EXPECT_EQ(Text(d), u"xyz");
    EXPECT_EQ(RtlUnicodeStringCopyString(&d, u"0123456789"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(d), u"01234");
    // A null Buffer is valid as long as MaximumLength is 0. Copying an empty text into it
    // succeeds, while a single character is an overflow and not an invalid parameter.
    UNICODE_STRING empty_room = {0, 0, nullptr};
    EXPECT_EQ(RtlUnicodeStringCopyString(&empty_room, u""), STATUS_SUCCESS);
    EXPECT_EQ(RtlUnicodeStringCopyString(&empty_room, u"a"), STATUS_BUFFER_OVERFLOW);
}

TEST(StrSafeUnicodeString, MalformedStringsAreRefused)
{
    WCHAR buffer[8] = u"abcdefg";
    UNICODE_STRING good = {2, 8, buffer};
    // Each row breaks one rule: both lengths must be even, Length may not exceed MaximumLength,
    // and a buffer is needed wherever room is claimed.
    struct Case {
        const char* name;
        UNICODE_STRING s;
    } cases[] = {
        {"odd Length", {3, 8, buffer}},
        {"odd MaximumLength", {2, 7, buffer}},
        {"Length above MaximumLength", {10, 8, buffer}},
        {"NULL Buffer with room", {0, 8, nullptr}},
    };
    for (Case& c : cases) {
        UNICODE_STRING before = c.s;
        // The malformed string is tried as destination, then as source, then as the target of a
        // print. As every call must fail, the good string is still "a" at the end of the test.
        EXPECT_EQ(RtlUnicodeStringCopy(&c.s, &good), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(RtlUnicodeStringCat(&good, &c.s), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(RtlUnicodeStringPrintf(&c.s, u"x"), STATUS_INVALID_PARAMETER) << c.name;
        EXPECT_EQ(c.s.Length, before.Length) << c.name;
    }
    EXPECT_EQ(RtlUnicodeStringCopy(nullptr, &good), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringCopyString(&good, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Text(good), u"a");
}

TEST(StrSafeFaults, InjectedFailureLeavesAnEmptyString)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    g7::InjectFault(machine, "RtlStringCbPrintfA", {0, 1, STATUS_UNSUCCESSFUL});
    // The buffer holds text beforehand, so an empty string afterwards shows that the failing call
    // cleared it and did not merely return early.
    char d[8] = "xxxxxxx";
    EXPECT_EQ(RtlStringCbPrintfA(d, sizeof(d), "%d", 1), STATUS_UNSUCCESSFUL);
    EXPECT_STREQ(d, "");
    // The fault is used up by the first call, so the same call now works and writes its text.
    EXPECT_EQ(RtlStringCbPrintfA(d, sizeof(d), "%d", 2), STATUS_SUCCESS);
    EXPECT_STREQ(d, "2");
    g7::InjectFault(machine, "RtlStringCbCopyExW", {0, 1, STATUS_UNSUCCESSFUL});
    WCHAR w[4] = u"abc";
    EXPECT_EQ(RtlStringCbCopyExW(w, sizeof(w), u"z", nullptr, nullptr, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(w[0], 0);
}

// ---------------------------------------------------------------------------
// Run-time library: initialisation.

TEST(RtlStringInit, LengthsCountBytesWithoutTheTerminator)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"abc");
    EXPECT_EQ(u.Length, 6);
    EXPECT_EQ(u.MaximumLength, 8);
    // A null source is valid and clears all three members, so a later reader finds length 0 and no
    // buffer.
    RtlInitUnicodeString(&u, nullptr);
    EXPECT_EQ(u.Length, 0);
    EXPECT_EQ(u.MaximumLength, 0);
    EXPECT_EQ(u.Buffer, nullptr);
    ANSI_STRING a;
    RtlInitAnsiString(&a, "abcd");
    EXPECT_EQ(a.Length, 4);
    EXPECT_EQ(a.MaximumLength, 5);
    STRING s;
    // An empty text differs from a missing one: the terminator still counts, which gives
    // MaximumLength 1.
    RtlInitString(&s, "");
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 1);
}

TEST(RtlStringInit, OverlongSourcesAreCutToTheLongestCountedString)
{
    // 40,000 wide characters take 80,000 bytes, more than a USHORT can hold. The cut must leave an
    // even Length and room for a terminator, which gives 0xFFFC and 0xFFFE, or 32,766 characters.
    // Without the cut the length would wrap to a small number.
    std::u16string wide(40000, u'w');
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, wide.c_str());
    EXPECT_EQ(u.Length, 0xFFFC);
    EXPECT_EQ(u.MaximumLength, 0xFFFE);
    std::string narrow(70000, 'n');
    ANSI_STRING a;
    RtlInitAnsiString(&a, narrow.c_str());
    // Narrow text has no need for an even size, so MaximumLength reaches 0xFFFF and Length is one
    // less for the terminator.
    EXPECT_EQ(a.Length, 0xFFFE);
    EXPECT_EQ(a.MaximumLength, 0xFFFF);
}

DECLARE_CONST_UNICODE_STRING(kDeclaredName, u"Declared");

TEST(RtlStringInit, ConstantAndDeclaredStrings)
{
    UNICODE_STRING wide = RTL_CONSTANT_STRING(u"Wide");
    ANSI_STRING narrow = RTL_CONSTANT_STRING("Narrow");
    EXPECT_EQ(wide.Length, 8);
    EXPECT_EQ(wide.MaximumLength, 10);
    EXPECT_EQ(Text(wide), u"Wide");
    EXPECT_EQ(narrow.Length, 6);
    EXPECT_EQ(narrow.MaximumLength, 7);
    EXPECT_EQ(Text(narrow), "Narrow");
    EXPECT_EQ(Text(kDeclaredName), u"Declared");
    EXPECT_EQ(kDeclaredName.MaximumLength, 18);
    // The macro takes a number of characters and also declares the array sized_buffer. Twelve
    // characters make a MaximumLength of 24 bytes with no terminator added.
    DECLARE_UNICODE_STRING_SIZE(sized, 12);
    EXPECT_EQ(sized.Length, 0);
    EXPECT_EQ(sized.MaximumLength, 24);
    EXPECT_EQ(sized.Buffer, sized_buffer);
    UNICODE_STRING empty;
    WCHAR storage[3];
    // The size is in bytes here, so three characters give 6.
    RtlInitEmptyUnicodeString(&empty, storage, sizeof(storage));
    EXPECT_EQ(empty.Length, 0);
    EXPECT_EQ(empty.MaximumLength, 6);
    EXPECT_EQ(empty.Buffer, storage);
}

// ---------------------------------------------------------------------------
// Copy and append.

TEST(RtlStringCopy, BoundedByMaximumLengthAndTerminatedWhenRoomIsLeft)
{
    struct Case {
        USHORT maximum;  // bytes of the destination
        const char16_t* expected;
        bool terminated;
    } cases[] = {
        {10, u"abc", true}, {8, u"abc", true}, {6, u"abc", false}, {4, u"ab", false}, {5, u"ab", false},
        {0, u"", false},
    };
    UNICODE_STRING src = RTL_CONSTANT_STRING(u"abc");
    for (const Case& c : cases) {
        WCHAR buffer[6];
        for (WCHAR& w : buffer) w = u'#';
        // The starting Length of 7 is not even a valid value. A copy has to ignore it and set a
        // new one, so a leftover from it would show in the text.
        UNICODE_STRING d = {7, c.maximum, buffer};
        RtlCopyUnicodeString(&d, &src);
        EXPECT_EQ(Text(d), c.expected) << "maximum " << c.maximum;
        // This is the first character after the copied text. It is 0 if a terminator was written,
        // and otherwise still the marker, which also shows that nothing was written beyond the
        // maximum.
        WCHAR after = buffer[d.Length / 2];
        EXPECT_EQ(after, c.terminated ? 0 : u'#') << "maximum " << c.maximum;
    }
    WCHAR buffer[4] = u"xyz";
    UNICODE_STRING d = {6, 8, buffer};
    RtlCopyUnicodeString(&d, nullptr);
    EXPECT_EQ(d.Length, 0);
}

TEST(RtlStringAppend, AppendsWholeOrNothing)
{
    WCHAR buffer[6];
    for (WCHAR& w : buffer) w = u'#';
    // The string may use five of the six characters. The sixth keeps its marker and reveals a
    // terminator written past MaximumLength.
    UNICODE_STRING d = {0, 5 * sizeof(WCHAR), buffer};
    UNICODE_STRING ab = RTL_CONSTANT_STRING(u"ab");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &ab), STATUS_SUCCESS);
    EXPECT_EQ(Text(d), u"ab");
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"cd"), STATUS_SUCCESS);
    EXPECT_EQ(Text(d), u"abcd");
    // Four characters are in use and two more would make six, one too many. Nothing is added, not
    // even the "e" that would fit alone, as the later call with just "e" proves.
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"ef"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &ab), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(d), u"abcd");
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"e"), STATUS_SUCCESS);
    EXPECT_EQ(Text(d), u"abcde");
    EXPECT_EQ(buffer[5], u'#') << "a full string gets no terminator beyond MaximumLength";
    // A null source is treated as nothing to add, so this succeeds even though the string is full.
    EXPECT_EQ(RtlAppendUnicodeToString(&d, nullptr), STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Comparison.

int Sign(LONG v) { return (v > 0) - (v < 0); }

TEST(RtlStringCompare, OrderEqualityAndPrefix)
{
    struct Case {
        const char16_t* a;
        const char16_t* b;
        bool case_insensitive;
        int order;
        // The prefix test is not symmetric: "ab" is a prefix of "abc" but not the other way round,
        // and the empty string is a prefix of any string.
        bool prefix;  // a is a prefix of b
    } cases[] = {
        {u"abc", u"abc", false, 0, true},
        {u"abc", u"abd", false, -1, false},
        {u"abd", u"abc", false, 1, false},
        {u"ab", u"abc", false, -1, true},
        {u"abc", u"ab", false, 1, false},
        {u"ABC", u"abc", false, -1, false},
        {u"ABC", u"abc", true, 0, true},
        {u"aB", u"Abc", true, -1, true},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", true, 0, true},
        {u"", u"", false, 0, true},
        {u"", u"a", false, -1, true},
        {u"z", u"\u4e2d", true, -1, false},
    };
    for (const Case& c : cases) {
        UNICODE_STRING a;
        UNICODE_STRING b;
        RtlInitUnicodeString(&a, reinterpret_cast<PCWSTR>(c.a));
        RtlInitUnicodeString(&b, reinterpret_cast<PCWSTR>(c.b));
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&a, &b, c.case_insensitive)), c.order);
        // Swapping the arguments must reverse the order. This catches a comparison that gets one
        // direction right only, for example when the two lengths differ.
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&b, &a, c.case_insensitive)), -c.order);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.case_insensitive), c.order == 0);
        EXPECT_EQ(RtlPrefixUnicodeString(&a, &b, c.case_insensitive), c.prefix);
    }
}

TEST(RtlStringCompare, ReadsOnlyLengthCharacters)
{
    WCHAR x[] = {u'a', u'b', u'X'};
    WCHAR y[] = {u'a', u'b', u'Y'};
    // A Length of 4 covers "ab" in both strings. The third characters differ but are still within
    // MaximumLength, so a comparison that used the wrong member would find a difference.
    UNICODE_STRING a = {4, sizeof(x), x};
    UNICODE_STRING b = {4, sizeof(y), y};
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, FALSE), 0);
}

TEST(RtlStringCompare, UpcaseTable)
{
    // The rows include characters that stay as they are: the division sign 0xF7 sits among the
    // lower-case Latin letters but has no case, and 0xDF, 0xB5 and 0x131 keep their values. 0xFF
    // maps outside the Latin-1 range, to 0x178, so a fixed offset of 0x20 would not do. Both forms
    // of the small sigma give 0x3A3.
    struct Case {
        WCHAR in;
        WCHAR out;
    } cases[] = {
        {u'a', u'A'}, {u'z', u'Z'}, {u'A', u'A'}, {u'0', u'0'}, {u'{', u'{'},
        {0xE9, 0xC9}, {0xFE, 0xDE}, {0xF7, 0xF7}, {0xFF, 0x178}, {0xDF, 0xDF}, {0xB5, 0xB5},
        {0x101, 0x100}, {0x100, 0x100}, {0x13A, 0x139}, {0x17E, 0x17D}, {0x131, 0x131},
        {0x3B1, 0x391}, {0x3C2, 0x3A3}, {0x3C3, 0x3A3}, {0x3CE, 0x38F}, {0x3AC, 0x386},
        {0x430, 0x410}, {0x44F, 0x42F}, {0x451, 0x401},
        {0xFF41, 0xFF21}, {0x4E2D, 0x4E2D},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RtlUpcaseUnicodeChar(c.in), c.out) << std::hex << int(c.in);
    }
}

// ---------------------------------------------------------------------------
// Code page conversions.

TEST(RtlStringConvert, IntoCallerBuffers)
{
    UNICODE_STRING wide = RTL_CONSTANT_STRING(u"ab\u20ac\u4e2d");
    char narrow_buffer[8];
    memset(narrow_buffer, '#', sizeof(narrow_buffer));
    ANSI_STRING narrow = {0, sizeof(narrow_buffer), narrow_buffer};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide, FALSE), STATUS_SUCCESS);
    // The euro sign becomes the single byte 0x80, as in code page 1252. The Chinese character has
    // no place there and becomes a question mark, yet the call still reports success.
    EXPECT_EQ(Text(narrow), "ab\x80?");
    EXPECT_EQ(narrow_buffer[4], 0);

    // Unicode to ANSI cuts to fit with a terminator.
    ANSI_STRING small = {0, 3, narrow_buffer};
    // Three bytes hold "ab" and a terminator. The overflow status therefore comes with usable,
    // terminated text.
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&small, &wide, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(Text(small), "ab");
    EXPECT_EQ(narrow_buffer[2], 0);
    ANSI_STRING none = {0, 0, nullptr};
    // With no room at all there is not even a place for the terminator, and the null buffer must
    // not be written to.
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&none, &wide, FALSE), STATUS_BUFFER_OVERFLOW);

    // ANSI to Unicode needs room for the terminator too, and writes nothing without it.
    ANSI_STRING source = RTL_CONSTANT_STRING("xy\x80");
    WCHAR wide_buffer[4];
    for (WCHAR& w : wide_buffer) w = u'#';
    // The result needs four characters, three of text and a terminator, and this string offers
    // three. Unlike the other direction, the call does not cut the text: the buffer keeps its
    // marker and Length stays 0.
    UNICODE_STRING exact = {0, 3 * sizeof(WCHAR), wide_buffer};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&exact, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(wide_buffer[0], u'#');
    EXPECT_EQ(exact.Length, 0);
    UNICODE_STRING roomy = {0, sizeof(wide_buffer), wide_buffer};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&roomy, &source, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(Text(roomy), u"xy\u20ac");
    EXPECT_EQ(wide_buffer[3], 0);
}

TEST(RtlStringConvert, ResultsTooLongForACountedStringAreRefused)
{
    std::vector<WCHAR> text(0xFFFE / 2, u'a');  // 32767 characters
    UNICODE_STRING wide = {0xFFFE, 0xFFFE, text.data()};
    ANSI_STRING narrow = {0, 0, nullptr};
    // The result would need 32,768 bytes with its terminator, which a USHORT can express. The call
    // still cannot succeed into an empty string, so the test only rules out the status that means
    // the result is too long.
    EXPECT_NE(RtlUnicodeStringToAnsiString(&narrow, &wide, FALSE), STATUS_INVALID_PARAMETER_2)
        << "32767 characters and a terminator fit a USHORT";
    std::vector<char> long_narrow(0x8000, 'a');
    // 0x8000 characters need 65,536 bytes in wide form, which no USHORT can hold.
    ANSI_STRING source = {0x8000, 0x8000, long_narrow.data()};
    UNICODE_STRING out = {0, 0, nullptr};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&out, &source, TRUE), STATUS_INVALID_PARAMETER_2);
    // One character less gives 0xFFFE bytes of text, but the terminator brings the total to
    // 0x10000, still one too many. The destination has no room either, so this status shows that
    // the length limit is checked before the room.
    source.Length = 0x7FFF;
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&out, &source, FALSE), STATUS_INVALID_PARAMETER_2);
}

// Tests of routines that allocate use this fixture. Its TearDown runs while the machine still
// exists and requires that no block under the tag is left, so each test must free what it was
// given, and a routine that fails must not leave a block behind.
class RtlStringPool : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(g7::PoolLiveCount(machine_, kRtlStringTag), 0u); }

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

TEST_F(RtlStringPool, AllocatedConversionsRoundTripEveryByte)
{
    char bytes[255];
    // The bytes run from 1 to 255. Zero is left out, so the terminator checks at index 255 cannot
    // be met by a data byte.
    for (int i = 0; i < 255; ++i) bytes[i] = char(i + 1);
    ANSI_STRING source = {sizeof(bytes), sizeof(bytes), bytes};
    UNICODE_STRING wide;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(wide.Length, 2 * sizeof(bytes));
    // 255 characters take 510 bytes and the terminator adds 2, so the allocated size is reported
    // as 512.
    EXPECT_EQ(wide.MaximumLength, 2 * sizeof(bytes) + 2);
    EXPECT_EQ(wide.Buffer[255], 0);
    // One live block belongs to the wide result. The check shows that the allocation carries the
    // tag, without which the count in TearDown would prove nothing.
    EXPECT_EQ(g7::PoolLiveCount(machine_, kRtlStringTag), 1u);
    ANSI_STRING back;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(back), std::string(bytes, sizeof(bytes)));
    EXPECT_EQ(back.MaximumLength, sizeof(bytes) + 1);
    EXPECT_EQ(back.Buffer[255], 0);
    // Each buffer goes back through the routine for its own kind of string. The routine also
    // clears the members, which makes the second call on the same string possible.
    RtlFreeUnicodeString(&wide);
    RtlFreeAnsiString(&back);
    EXPECT_EQ(wide.Buffer, nullptr);
    EXPECT_EQ(wide.MaximumLength, 0);
    EXPECT_EQ(back.Buffer, nullptr);
    RtlFreeUnicodeString(&wide);  // freeing an emptied string is harmless
}

TEST_F(RtlStringPool, AllocationFailureIsNoMemoryAndLeavesTheDestination)
{
    g7::InjectFault(machine_, "pool:RtlS", {0, 1, STATUS_INSUFFICIENT_RESOURCES});
    UNICODE_STRING wide = RTL_CONSTANT_STRING(u"abc");
    ANSI_STRING narrow = {0, 0, nullptr};
    // The pool fault carries one status, but the conversion reports another: it sees only that no
    // memory came back and answers with STATUS_NO_MEMORY.
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&narrow, &wide, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(narrow.Buffer, nullptr);
    // This fault names the routine and not the pool, so its status reaches the caller as given.
    // Both ways must leave the buffer null, or a caller that frees on failure would release
    // something it does not own.
    g7::InjectFault(machine_, "RtlAnsiStringToUnicodeString", {0, 1, STATUS_INVALID_PARAMETER});
    ANSI_STRING source = RTL_CONSTANT_STRING("x");
    UNICODE_STRING out = {0, 0, nullptr};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&out, &source, TRUE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(out.Buffer, nullptr);
}

TEST_F(RtlStringPool, GuidTextIsBracedUpperCaseAndRoundTrips)
{
    const GUID guid = {0xEC27E101, 0x855C, 0x4C31, {0x98, 0xDF, 0xAF, 0x38, 0xF2, 0x35, 0x54, 0x3D}};
    UNICODE_STRING text;
    ASSERT_EQ(RtlStringFromGUID(guid, &text), STATUS_SUCCESS);
    EXPECT_EQ(Text(text), u"{EC27E101-855C-4C31-98DF-AF38F235543D}");
    EXPECT_EQ(text.MaximumLength, text.Length + 2);
    // The text has 38 characters: 32 digits, four dashes and two braces. Index 38 is thus the
    // terminator, and MaximumLength is 78 against a Length of 76.
    EXPECT_EQ(text.Buffer[38], 0);
    GUID parsed{};
    EXPECT_EQ(RtlGUIDFromString(&text, &parsed), STATUS_SUCCESS);
    EXPECT_TRUE(IsEqualGUID(parsed, guid));
    RtlFreeUnicodeString(&text);

    // Small values show that each field is padded with zeros to its full width. The last byte,
    // 0xff, also checks the upper-case letters.
    const GUID small = {0x1, 0x2, 0x3, {0, 1, 2, 3, 4, 5, 6, 0xff}};
    ASSERT_EQ(RtlStringFromGUID(small, &text), STATUS_SUCCESS);
    EXPECT_EQ(Text(text), u"{00000001-0002-0003-0001-0203040506FF}");
    RtlFreeUnicodeString(&text);

    // The fault is set after the earlier conversions, so it hits the next allocation. No free
    // follows, because a failed call hands over no buffer.
    g7::InjectFault(machine_, "pool:RtlS", {0, 1, STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(RtlStringFromGUID(guid, &text), STATUS_NO_MEMORY);
}

TEST(RtlStringGuid, ParsingAcceptsOnlyTheBracedForm)
{
    GUID g{};
    // The reader accepts lower-case digits although the writer produces upper-case ones, so the
    // round trip alone would not cover this.
    UNICODE_STRING lower = RTL_CONSTANT_STRING(u"{ec27e101-855c-4c31-98df-af38f235543d}");
    ASSERT_EQ(RtlGUIDFromString(&lower, &g), STATUS_SUCCESS);
    EXPECT_EQ(g.Data1, 0xEC27E101u);
    EXPECT_EQ(g.Data2, 0x855C);
    EXPECT_EQ(g.Data3, 0x4C31);
    EXPECT_EQ(g.Data4[0], 0x98);
    EXPECT_EQ(g.Data4[7], 0x3D);

    const char16_t* bad[] = {
        u"EC27E101-855C-4C31-98DF-AF38F235543D",     // no braces
        u"{EC27E101-855C-4C31-98DF-AF38F235543D",    // no closing brace
        u"{EC27E101-855C-4C31-98DF-AF38F235543D}x",  // trailing text
        u"{EC27E101-855C-4C31-98DFAAF38F235543D}",   // missing dash
        u"{EC27E10G-855C-4C31-98DF-AF38F235543D}",   // not hex
        u"{EC27E101-855C-4C31-98DF-AF38F235543 }",   // blank
        u"(EC27E101-855C-4C31-98DF-AF38F235543D)",   // wrong brackets
        u"",
    };
    for (const char16_t* text : bad) {
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, reinterpret_cast<PCWSTR>(text));
        // The known first member shows whether a refused text was partly stored. A parser that
        // writes fields as it goes would fail on the rows whose fault comes late, such as the one
        // with trailing text.
        GUID untouched = {1, 2, 3, {4}};
        EXPECT_EQ(RtlGUIDFromString(&s, &untouched), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(untouched.Data1, 1u);
    }
}

// ---------------------------------------------------------------------------
// Integers.

TEST(RtlStringInteger, ParsingTable)
{
    struct Case {
        const char* text;
        ULONG base;
        NTSTATUS status;
        ULONG value;
    } cases[] = {
        {"123", 0, STATUS_SUCCESS, 123},
        {"123", 10, STATUS_SUCCESS, 123},
        {"0x1F", 0, STATUS_SUCCESS, 31},
        {"0X1f", 0, STATUS_SUCCESS, 31},
        {"0o17", 0, STATUS_SUCCESS, 15},
        {"0b101", 0, STATUS_SUCCESS, 5},
        {"017", 0, STATUS_SUCCESS, 17},  // no C-style octal
        {"  \t42", 0, STATUS_SUCCESS, 42},
        {"-5", 10, STATUS_SUCCESS, 0xFFFFFFFBu},
        {"+7", 10, STATUS_SUCCESS, 7},
        {"-0x10", 0, STATUS_SUCCESS, 0xFFFFFFF0u},
        {"12ab", 10, STATUS_SUCCESS, 12},
        {"ff", 16, STATUS_SUCCESS, 255},
        {"FFFFFFFF", 16, STATUS_SUCCESS, 0xFFFFFFFFu},
        {"0x10", 16, STATUS_SUCCESS, 0},  // the prefix is read with base 0 only
        {"777", 8, STATUS_SUCCESS, 0777},
        {"1018", 8, STATUS_SUCCESS, 0101},
        {"1102", 2, STATUS_SUCCESS, 6},
        {"4294967295", 10, STATUS_SUCCESS, 0xFFFFFFFFu},
        {"", 10, STATUS_SUCCESS, 0},
        {"abc", 10, STATUS_SUCCESS, 0},
        {"12", 3, STATUS_INVALID_PARAMETER, 0xAAAAAAAA},
        {"12", 36, STATUS_INVALID_PARAMETER, 0xAAAAAAAA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
        ULONG value = 0xAAAAAAAA;
        EXPECT_EQ(RtlCharToInteger(c.text, c.base, &value), c.status);
        EXPECT_EQ(value, c.value);

        // The table texts are plain ASCII, so widening each character is enough. The variable has
        // to stay alive through the call, because the counted string only points to it.
        std::u16string wide(c.text, c.text + strlen(c.text));
        UNICODE_STRING s;
        RtlInitUnicodeString(&s, reinterpret_cast<PCWSTR>(wide.c_str()));
        // The marker is set again so that the result of the narrow routine cannot stand in for one
        // the wide routine failed to write.
        value = 0xAAAAAAAA;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), c.status);
        EXPECT_EQ(value, c.value);
    }
}

TEST(RtlStringInteger, CountedTextEndsAtLength)
{
    WCHAR digits[] = {u'1', u'2', u'3', u'4'};  // no terminator
    // Length covers two of the four digits. Reading on to MaximumLength would give 1234, and there
    // is no terminator to stop at.
    UNICODE_STRING s = {2 * sizeof(WCHAR), sizeof(digits), digits};
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 12u);
}

TEST(RtlStringInteger, ToTextTable)
{
    struct Case {
        ULONG value;
        ULONG base;
        // The size is in bytes and must cover the terminator: "123" needs 6 + 2 = 8, so 8 succeeds
        // and 6 fails.
        USHORT maximum;
        NTSTATUS status;
        const char16_t* text;
    } cases[] = {
        {0, 10, 16, STATUS_SUCCESS, u"0"},
        {4294967295u, 0, 32, STATUS_SUCCESS, u"4294967295"},
        {255, 16, 16, STATUS_SUCCESS, u"FF"},
        {8, 8, 16, STATUS_SUCCESS, u"10"},
        {5, 2, 16, STATUS_SUCCESS, u"101"},
        {123, 10, 8, STATUS_SUCCESS, u"123"},
        {123, 10, 6, STATUS_BUFFER_OVERFLOW, u""},  // digits fit, terminator does not
        {123, 7, 16, STATUS_INVALID_PARAMETER, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " base " << c.base << " maximum " << c.maximum);
        WCHAR buffer[16];
        for (WCHAR& w : buffer) w = u'#';
        UNICODE_STRING s = {0, c.maximum, buffer};
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &s), c.status);
        EXPECT_EQ(Text(s), c.text);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(buffer[s.Length / 2], 0);
        } else {
            // Failure must leave the buffer unwritten, so digits may not be stored before the room
            // is known to be enough. The empty text checked above comes from the Length of 0 set
            // beforehand.
            EXPECT_EQ(buffer[0], u'#');
        }
    }
}

// ---------------------------------------------------------------------------
// UTF-8.

TEST(RtlStringUtf8, RoundTripOfEveryEncodedLength)
{
    // The characters take 1, 2, 3, 4 and 1 bytes, 11 in all. In UTF-16 the fourth needs a
    // surrogate pair, which gives 6 units or 12 bytes.
    const std::string utf8 = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z";  // a é € 😀 z
    const std::u16string utf16 = u"a\u00e9\u20ac\U0001F600z";
    WCHAR wide[16];
    ULONG bytes = 0;
    EXPECT_EQ(RtlUTF8ToUnicodeN(wide, sizeof(wide), &bytes, utf8.data(), ULONG(utf8.size())), STATUS_SUCCESS);
    // The routine reports bytes and adds no terminator, so the text has to be built from the
    // count.
    EXPECT_EQ(std::u16string(wide, bytes / 2), utf16);
    char narrow[32];
    EXPECT_EQ(RtlUnicodeToUTF8N(narrow, sizeof(narrow), &bytes, utf16.data(), ULONG(utf16.size() * 2)),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(narrow, bytes), utf8);

    // A NULL destination asks for the size only.
    EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, &bytes, utf8.data(), ULONG(utf8.size())), STATUS_SUCCESS);
    // The size query must give the number the real conversion reports, so a caller can allocate
    // exactly that much.
    EXPECT_EQ(bytes, utf16.size() * 2);
    EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, &bytes, utf16.data(), ULONG(utf16.size() * 2)), STATUS_SUCCESS);
    EXPECT_EQ(bytes, utf8.size());
}

TEST(RtlStringUtf8, IllFormedInputBecomesReplacementCharacters)
{
    struct Case {
        const char* name;
        std::string in;
        std::u16string out;
    } cases[] = {
        {"overlong", "a\xc0\x80z", u"a\ufffd\ufffdz"},
        {"encoded surrogate", "\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
        {"invalid lead", "\xf5x", u"\ufffdx"},
        {"stray continuation", "\x80", u"\ufffd"},
        {"truncated at the end", "a\xe2\x82", u"a\ufffd"},
        {"truncated before ASCII", "\xe2\x82z", u"\ufffdz"},
        {"overlong three-byte", "\xe0\x80\x80", u"\ufffd\ufffd\ufffd"},
    };
    for (const Case& c : cases) {
        WCHAR wide[16];
        ULONG bytes = 0;
        // The status is neither a plain success nor a reason to stop: the whole output is still
        // produced and counted, as the next check relies on.
        EXPECT_EQ(RtlUTF8ToUnicodeN(wide, sizeof(wide), &bytes, c.in.data(), ULONG(c.in.size())),
                  STATUS_SOME_NOT_MAPPED)
            << c.name;
        EXPECT_EQ(std::u16string(wide, bytes / 2), c.out) << c.name;
    }
    // Neither surrogate has its partner, a high one before a letter and a low one at the end. Each
    // becomes the three bytes EF BF BD.
    const WCHAR lone[] = {u'a', 0xD800, u'b', 0xDC00};
    char narrow[16];
    ULONG bytes = 0;
    EXPECT_EQ(RtlUnicodeToUTF8N(narrow, sizeof(narrow), &bytes, lone, sizeof(lone)), STATUS_SOME_NOT_MAPPED);
    // The literal is split because a hex escape takes all hex digits that follow, so "\xbdb" would
    // be read as one escape.
    EXPECT_EQ(std::string(narrow, bytes), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(RtlStringUtf8, SmallDestinationsTakeWholeCharactersOnly)
{
    const std::string utf8 = "ab\xf0\x9f\x98\x80";
    WCHAR wide[4];
    ULONG bytes = 0;
    // Room for three units: the surrogate pair does not fit after "ab" and is not split.
    EXPECT_EQ(RtlUTF8ToUnicodeN(wide, 3 * sizeof(WCHAR) + 1, &bytes, utf8.data(), ULONG(utf8.size())),
              STATUS_BUFFER_TOO_SMALL);
    // The size of 7 bytes holds three units, and "ab" takes two of them. The count is therefore 4
    // and covers only what was written, not what would be needed.
    EXPECT_EQ(bytes, 4u);
    const std::u16string utf16 = u"a\u20ac";
    char narrow[4];
    EXPECT_EQ(RtlUnicodeToUTF8N(narrow, 3, &bytes, utf16.data(), ULONG(utf16.size() * 2)), STATUS_BUFFER_TOO_SMALL);
    // The letter takes one byte and the euro sign three, which makes 4 against a room of 3. The
    // count stays at 1, so no partial sequence is reported.
    EXPECT_EQ(bytes, 1u);
}

TEST(RtlStringUtf8, MissingArguments)
{
    ULONG bytes;
    WCHAR wide[2];
    // Without a destination and without a count the call has no way to report anything, so it is
    // refused. A missing source has its own status, which names the fourth parameter.
    EXPECT_EQ(RtlUTF8ToUnicodeN(nullptr, 0, nullptr, "a", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUTF8ToUnicodeN(wide, sizeof(wide), &bytes, nullptr, 1), STATUS_INVALID_PARAMETER_4);
    EXPECT_EQ(RtlUnicodeToUTF8N(nullptr, 0, nullptr, u"a", 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeToUTF8N(reinterpret_cast<char*>(wide), 4, &bytes, nullptr, 2), STATUS_INVALID_PARAMETER_4);
    // The destination's size alone is enough when the caller needs no count back.
    EXPECT_EQ(RtlUTF8ToUnicodeN(wide, sizeof(wide), nullptr, "ab", 2), STATUS_SUCCESS);
    // Two characters fill the buffer exactly. The conversion succeeds because it needs no place
    // for a terminator, and the text is read back with an explicit length for the same reason.
    EXPECT_EQ(std::u16string(wide, 2), u"ab");
}

}  // namespace
