// The platform's printf engine: glibc is the oracle for the standard conversions;
// the Windows conversions, truncation and bad formats have their own expectations.
#include "g7/format.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "nt/status.h"

namespace {

// Goes through unsigned char so that a byte such as 0xe9 becomes 0x00e9, not the sign-extended
// 0xffe9. This is a plain widening and not the platform's code page, where 0x80 is the euro sign,
// so it suits ASCII text.
std::u16string Widen(const std::string& s)
{
    std::u16string w;
    for (char c : s) w.push_back(char16_t(static_cast<unsigned char>(c)));
    return w;
}

// Builds the result from r.length and not from the terminator, so a wrong reported length shows up
// in the caller's comparison. The two checks are non-fatal, and the text is still returned when
// one fails. Output must stay under 512 characters, terminator included, or the truncation check
// fires.
template <class... A>
std::string FormatNarrow(const char* format, A... args)
{
    char buffer[512];
    g7::FormatResult r = g7::Format(buffer, sizeof(buffer), format, args...);
    EXPECT_FALSE(r.truncated) << format;
    EXPECT_FALSE(r.bad_format) << format;
    return std::string(buffer, r.length);
}

// The capacity counts char16_t units, hence the literal 512; sizeof(buffer) would give 1024, twice
// the real room.
template <class... A>
std::u16string FormatWide(const char16_t* format, A... args)
{
    char16_t buffer[512];
    g7::FormatResult r = g7::Format(buffer, 512, format, args...);
    EXPECT_FALSE(r.truncated);
    EXPECT_FALSE(r.bad_format);
    return std::u16string(buffer, r.length);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// The narrow result must be glibc's, byte for byte, including the length it reports.
template <class... A>
void ExpectNarrowMatchesGlibc(const char* format, A... args)
{
    char expected[512];
    int n = snprintf(expected, sizeof(expected), format, args...);
    // A negative return would turn into a huge size_t in the string built below. The assertion
    // leaves only this helper, not the test that called it.
    ASSERT_GE(n, 0) << format;
    char actual[512];
    g7::FormatResult r = g7::Format(actual, sizeof(actual), format, args...);
    EXPECT_EQ(std::string(actual, r.length), std::string(expected, size_t(n))) << "format: " << format;
    // Both counts leave out the terminator: "%d" with 42 gives 2 on either side.
    EXPECT_EQ(r.needed, size_t(n)) << format;
    EXPECT_FALSE(r.bad_format) << format;
}

// Conversions that read no string: the same format in a wide buffer gives the same text.
template <class... A>
void ExpectMatchesGlibc(const char* format, A... args)
{
    // The arguments are held by value, so the same ones can feed all four formatting calls.
    // Strings must stay out because %s in a wide format reads a wide string, while snprintf needs
    // a narrow one.
    ExpectNarrowMatchesGlibc(format, args...);
    char expected[512];
    int n = snprintf(expected, sizeof(expected), format, args...);
    std::u16string wide_format = Widen(format);
    char16_t actual[512];
    g7::FormatResult r = g7::Format(actual, 512, wide_format.c_str(), args...);
    EXPECT_EQ(std::u16string(actual, r.length), Widen(std::string(expected, size_t(n)))) << "wide format: " << format;
}

#pragma GCC diagnostic pop

TEST(FormatOracle, IntegersMatchGlibc)
{
    // INT_MIN has no positive counterpart in int, so a formatter that negates in the signed type
    // would overflow here.
    ExpectMatchesGlibc("%d|%i|%d|%d", 0, 42, -42, INT_MIN);
    ExpectMatchesGlibc("%u|%u|%o|%x|%X", 0u, 4000000000u, 0777u, 0xdeadbeefu, 0xdeadbeefu);
    // The sign counts towards the width and zeros go after it: %05d of -42 gives "-0042".
    ExpectMatchesGlibc("[%5d][%-5d][%05d][%+d][% d][%+d][% 5d]", 42, 42, -42, 42, 42, -42, 7);
    // A precision sets the least number of digits and cancels the zero flag: %08.3d of 5 gives
    // five blanks and "005". Precision zero with value zero prints no digit at all.
    ExpectMatchesGlibc("[%.3d][%.0d][%.0x][%5.3d][%-8.3x][%08.3d]", 7, 0, 0u, -7, 0xau, 5);
    // With '#', a zero in hex gets no prefix, while octal needs only a leading zero: %#.0o of 0
    // still prints "0", and %#.3o of 8 prints "010" because the precision has already supplied the
    // zero.
    ExpectMatchesGlibc("[%#x][%#X][%#o][%#x][%#o][%#.0o][%#.3o]", 255u, 255u, 8u, 0u, 0u, 0u, 8u);
    // The prefix is part of the width, so %#08x of 255 gives "0x0000ff". A '-' beats '0' in either
    // order, so 12 is followed by four blanks.
    ExpectMatchesGlibc("[%#08x][%-#8x][%#010X][%-06d][%0-6d]", 255u, 255u, 0xabcu, 12, 12);
    // A negative star width means left-justified: -6 with 3 gives "3" and five blanks. A negative
    // star precision counts as none, so -1 with 6 prints plain "6".
    ExpectMatchesGlibc("[%*d][%-*d][%*d][%.*d][%.*d]", 6, 1, 6, 2, -6, 3, 4, 5, -1, 6);
    // These arguments arrive as int and must be cut to the named width before printing: 70000
    // becomes 4464 for %hd, 300 becomes 44 for %hhd and 0x1ff becomes ff.
    ExpectMatchesGlibc("%hd|%hu|%hx|%hhd|%hhu|%hhx", 70000, 70000, 0x12345, 300, 300, 0x1ff);
    ExpectMatchesGlibc("%lld|%llu|%llx|%#llx|%llX", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefULL, 0xfULL, 0xabcULL);
    // 123456789012345 needs more than 32 bits, so a 'z' read at the wrong width changes the
    // digits.
    ExpectMatchesGlibc("%zu|%zx|%zd", size_t(123456789012345), size_t(0xffff), ptrdiff_t(-5));
    ExpectMatchesGlibc("%jd|%ju|%td", intmax_t(-9), uintmax_t(9), ptrdiff_t(-1));
    ExpectMatchesGlibc("100%% %d%%", 5);
    // Layouts the drivers' own messages use.
    ExpectMatchesGlibc("[nic%u] registering nd device %u. refCount=%u\n", 3u, 1u, 2u);
    // Runs in the narrow form only, because %*s takes a narrow string. Width 4 with an empty
    // string prints just four blanks, which is how such a message indents.
    ExpectNarrowMatchesGlibc("%*s %04x: %02x%02x %016llx", 4, "", 0x10u, 0xabu, 0x1u, 0x1122334455667788ULL);
    ExpectMatchesGlibc("[% -*u][%#x][%#x]", 5, 7u, 0u, 0x10u);
}

TEST(FormatOracle, StringsAndCharactersMatchGlibc)
{
    // Precision cuts the string before the width pads it: %10.2s of "abc" is eight blanks and
    // "ab".
    ExpectNarrowMatchesGlibc("[%s][%10s][%-10s][%.2s][%10.2s][%-6.3s]", "abc", "abc", "abc", "abc", "abc", "abcdef");
    // The '0' flag appears on strings only together with '-', where padding is blank anyway. A
    // lone '0' is where Windows and glibc differ, so it has its own test below.
    ExpectNarrowMatchesGlibc("[% -05s][%-06s][%*s][%-*s][%.*s]", "ab", "cd", 4, "e", 4, "f", 2, "ghij");
    ExpectNarrowMatchesGlibc("[%s][%.0s][%.10s]", "", "abc", "abc");
    // Character arguments are passed as int and these are ASCII, so one argument list serves both
    // the narrow and the wide format.
    ExpectMatchesGlibc("[%c][%3c][%-3c][%c%c]", 'a', 'b', 'c', 'd', 'e');
}

TEST(FormatOracle, FloatingPointMatchesGlibc)
{
    ExpectMatchesGlibc("[%f][%.2f][%10.3f][%-10.1f][%+e][%E][%g][%G]", 3.14159, 2.5, -1.0, 0.25, 12345.678, 1e-10,
                       0.0001, 1e20);
    // %Lf must fetch a long double and the next %lf a plain double, so a wrong fetch also spoils
    // the last field. %#.0f of 3.0 keeps its point as "3.", and %08.2f of -2.5 gives "-0002.50".
    ExpectMatchesGlibc("[%a][%#.0f][%08.2f][%Lf][%lf]", 1.0, 3.0, -2.5, (long double)1.5, 6.25);
    // 1e300 has 301 digits before the point, 308 characters in all with %f, which overruns a small
    // scratch buffer. Negative zero must keep its sign.
    ExpectMatchesGlibc("[%f][%f]", 1e300, -0.0);
}

// glibc cannot be the oracle here: it prints pointers with a 0x prefix and lower-case digits, and
// null as "(nil)".
TEST(FormatWindows, PointersPrintSixteenUpperCaseHexDigits)
{
    EXPECT_EQ(FormatNarrow("%p", reinterpret_cast<void*>(0x1234abcdULL)), "000000001234ABCD");
    EXPECT_EQ(FormatNarrow("%p", static_cast<void*>(nullptr)), "0000000000000000");
    EXPECT_EQ(FormatNarrow("%p", reinterpret_cast<void*>(~0ULL)), "FFFFFFFFFFFFFFFF");
    // The sixteen digits count as the field's text, so width 20 adds four blanks in front and
    // width 18 with '-' adds two behind.
    EXPECT_EQ(FormatNarrow("[%20p][%-18p]", reinterpret_cast<void*>(0xfULL), reinterpret_cast<void*>(0x1ULL)),
              "[    000000000000000F][0000000000000001  ]");
    EXPECT_EQ(FormatWide(u"%p", reinterpret_cast<void*>(0xabcULL)), u"0000000000000ABC");
}

// On Windows 'l' means 32 bits, while a 64-bit Linux printf reads 64 for it, so these results are
// spelled out instead of compared with glibc.
TEST(FormatWindows, LengthModifiersReadWindowsWidths)
{
    // A trailing %d after each shows the earlier conversion read exactly its own width.
    ULONG ulong_max = 0xffffffffu;
    LONG long_min = INT_MIN;
    EXPECT_EQ(FormatNarrow("%lx %d", ulong_max, 7), "ffffffff 7");
    EXPECT_EQ(FormatNarrow("%lu %d", ulong_max, 7), "4294967295 7");
    EXPECT_EQ(FormatNarrow("%ld %d", long_min, 7), "-2147483648 7");
    EXPECT_EQ(FormatNarrow("%ld %li %d", LONG(-1), LONG(-2), 7), "-1 -2 7");
    EXPECT_EQ(FormatNarrow("%I32x %d", ulong_max, 7), "ffffffff 7");
    EXPECT_EQ(FormatNarrow("%I64x %d", 0x123456789ULL, 7), "123456789 7");
    EXPECT_EQ(FormatNarrow("%I64u %d", ULLONG_MAX, 7), "18446744073709551615 7");
    EXPECT_EQ(FormatNarrow("%I64d %d", LLONG_MIN, 7), "-9223372036854775808 7");
    // The low 32 bits of 0x100000000 are all zero, so reading half the value would print "0"
    // without a prefix.
    EXPECT_EQ(FormatNarrow("%#llx %d", 0x100000000ULL, 7), "0x100000000 7");
    // A bare 'I' takes the pointer's width: 1 << 40 is 1099511627776, which 32 bits cannot hold.
    EXPECT_EQ(FormatNarrow("%Ix %Iu %d", ULONG_PTR(0xffffffffffULL), SIZE_T(1) << 40, 7), "ffffffffff 1099511627776 7");
    EXPECT_EQ(FormatNarrow("%zu %d", SIZE_T(1) << 33, 7), "8589934592 7");
    EXPECT_EQ(FormatNarrow("%Id %d", LONG_PTR(-3), 7), "-3 7");
}

TEST(FormatWindows, WideStringsInNarrowFormats)
{
    const WCHAR* wide = u"wide";
    // %S reads the opposite width to the format's own, so here it is wide like %ws and %ls, while
    // %hs stays narrow whatever the format is.
    EXPECT_EQ(FormatNarrow("[%ws][%ls][%S][%hs]", wide, wide, wide, "narrow"), "[wide][wide][wide][narrow]");
    EXPECT_EQ(FormatNarrow("[%8ws][%-6ls][%.2S]", wide, wide, wide), "[    wide][wide  ][wi]");
    EXPECT_EQ(FormatNarrow("Unable to read %ws from registry. Using default value: %d\n", u"MaxRqDepth", 128),
              "Unable to read MaxRqDepth from registry. Using default value: 128\n");
    // Wide characters travel through the variable arguments as int, so the casts match what the
    // engine fetches.
    EXPECT_EQ(FormatNarrow("[%wc][%lc][%C][%c][%hc]", int(u'x'), int(u'y'), int(u'z'), 'a', 'b'), "[x][y][z][a][b]");
    // Characters outside the code page become '?', one per UTF-16 unit.
    EXPECT_EQ(FormatNarrow("%ws", u"\u00e9\u20ac\u4e2d\U0001F600"), "\xe9\x80???");
}

TEST(FormatWindows, StringsInWideFormats)
{
    // In a wide format %s flips to a wide string and %S to a narrow one; %ws, %ls and %hs keep
    // their meaning.
    EXPECT_EQ(FormatWide(u"[%s][%ws][%ls][%S][%hs]", u"a", u"b", u"c", "d", "e"), u"[a][b][c][d][e]");
    EXPECT_EQ(FormatWide(u"[%c][%wc][%C][%hc]", int(u'\u4e2d'), int(u'w'), 'n', 'h'), u"[\u4e2d][w][n][h]");
    // Narrow bytes are decoded through the code page and not merely widened: 0x80 must come out as
    // U+20AC.
    EXPECT_EQ(FormatWide(u"%S", "\x80\xe9"), u"\u20ac\u00e9");
    EXPECT_EQ(FormatWide(u"%s%d", u"dev", 3), u"dev3");
}

TEST(FormatWindows, CountedStrings)
{
    // The counted strings are not NUL-terminated: only Length bytes may be read.
    WCHAR wide_text[] = {u'a', u'b', u'c', u'X', u'X'};
    // Length is 6 bytes, three characters, and MaximumLength is 10. Using the wrong one, or
    // looking for a terminator, would let the X characters into the output.
    UNICODE_STRING u = {3 * sizeof(WCHAR), sizeof(wide_text), wide_text};
    char narrow_text[] = {'d', 'e', 'Y', 'Y'};
    ANSI_STRING a = {2, sizeof(narrow_text), narrow_text};
    // Precision still applies within the counted length, so %.1wZ prints only "a". The arguments
    // are pointers to the counted strings, not the structures themselves.
    EXPECT_EQ(FormatNarrow("[%wZ][%Z][%5wZ][%-4Z][%.1wZ]", &u, &a, &u, &a, &u), "[abc][de][  abc][de  ][a]");
    EXPECT_EQ(FormatWide(u"[%wZ][%Z]", &u, &a), u"[abc][de]");
    UNICODE_STRING no_buffer = {0, 0, nullptr};
    // A null Buffer and a null pointer to the structure are separate cases, and both must give the
    // same text.
    EXPECT_EQ(FormatNarrow("[%wZ][%wZ][%Z]", &no_buffer, static_cast<UNICODE_STRING*>(nullptr),
                           static_cast<ANSI_STRING*>(nullptr)),
              "[(null)][(null)][(null)]");
}

TEST(FormatWindows, NullStringsPrintNull)
{
    const char* n = nullptr;
    const WCHAR* w = nullptr;
    // The substitute is padded and cut like a real string: its six characters get two blanks under
    // %8s, and %.3s leaves "(nu".
    EXPECT_EQ(FormatNarrow("[%s][%ws][%S][%8s][%.3s]", n, w, w, n, n), "[(null)][(null)][(null)][  (null)][(nu]");
    EXPECT_EQ(FormatWide(u"[%s][%S]", w, n), u"[(null)][(null)]");
}

TEST(FormatWindows, ZeroFlagPadsStringsWithZeros)
{
    // The Windows formatter honours '0' for strings and characters; glibc pads with blanks.
    EXPECT_EQ(FormatNarrow("[%05s][%03c][%-05s]", "ab", 'x', "ab"), "[000ab][00x][ab   ]");
}

TEST(FormatBadConversion, StopsReadingArgumentsAndCopiesTheRestLiterally)
{
    struct Case {
        const char* format;
        const char* expected;
    };
    // Each format is followed by an argument that would crash if read as a string: the
    // engine must stop before it.
    const Case cases[] = {
        {"a%d %y %s end", "a1 %y %s end"},
        {"a%d %n %s", "a1 %n %s"},
        {"a%d %5n", "a1 %5n"},
        {"a%d %wd %s", "a1 %wd %s"},
        {"a%d %Lx %s", "a1 %Lx %s"},
        {"a%d %lp %s", "a1 %lp %s"},
        {"a%d %hhs %s", "a1 %hhs %s"},
        {"a%d %!STATUS %s", "a1 %!STATUS %s"},
        {"a%d %!! %s", "a1 %!! %s"},
        {"a%d %", "a1 %"},
        {"a%d %99999999999d %s", "a1 %99999999999d %s"},
        {"a%d %.99999999999d %s", "a1 %.99999999999d %s"},
        {"a%d %\xe9 %s", "a1 %\xe9 %s"},
    };
    // Not null, since a null would just print "(null)". Any read or write through address 16
    // faults, so the %n rows also show that nothing is stored.
    const char* poison = reinterpret_cast<const char*>(16);
    for (const Case& c : cases) {
        char buffer[64];
        // The leading %d takes the 1, which shows that output made before the bad conversion is
        // kept. The two poison pointers are there for whatever the engine might wrongly read next.
        g7::FormatResult r = g7::Format(buffer, sizeof(buffer), c.format, 1, poison, poison);
        EXPECT_TRUE(r.bad_format) << c.format;
        EXPECT_STREQ(buffer, c.expected) << c.format;
        // The literally copied tail counts in the needed length as well.
        EXPECT_EQ(r.needed, strlen(c.expected)) << c.format;
    }
    char16_t wide[32];
    g7::FormatResult r = g7::Format(wide, 32, u"%d%q%s", 5, poison);
    EXPECT_TRUE(r.bad_format);
    EXPECT_EQ(std::u16string(wide), u"5%q%s");
}

TEST(FormatBadConversion, NullFormatIsRefused)
{
    // Filled with text beforehand, so the empty string expected below can only come from a
    // terminator written during the refusal.
    char buffer[8] = "xxxxxxx";
    g7::FormatResult r = g7::Format(buffer, sizeof(buffer), static_cast<const char*>(nullptr));
    EXPECT_TRUE(r.bad_format);
    EXPECT_STREQ(buffer, "");
}

TEST(FormatExtension, WithoutCallbackPrintsNameAndHexUlong)
{
    // The fallback consumes exactly one ULONG; the 9 printed by the following %d shows that the
    // argument list is still in step.
    EXPECT_EQ(FormatNarrow("WppRecorderLogCreate failed %!STATUS! then %d", 0xC0000001u, 9),
              "WppRecorderLogCreate failed STATUS(0xC0000001) then 9");
    EXPECT_EQ(FormatWide(u"%!LEVEL!%s", 5u, u"x"), u"LEVEL(0x5)x");
}

struct TraceContext {
    int calls = 0;
};

// The list is passed by pointer, so what is fetched here also advances the engine's position.
// Returning true means the arguments were consumed. False must be returned before any va_arg,
// because the engine then fetches one ULONG itself for its fallback text.
bool TraceConvert(void* context, std::string_view name, va_list* args, std::string* text)
{
    static_cast<TraceContext*>(context)->calls++;
    if (name == "STATUS") {
        NTSTATUS status = va_arg(*args, NTSTATUS);
        *text = status == STATUS_UNSUCCESSFUL ? "STATUS_UNSUCCESSFUL" : "other";
        return true;
    }
    if (name == "HEXDUMP") {  // takes two arguments
        // The length must be fetched before the pointer, in the order the caller passes them.
        ULONG length = va_arg(*args, ULONG);
        const UCHAR* bytes = va_arg(*args, const UCHAR*);
        for (ULONG i = 0; i < length; ++i) {
            // Holds two hex digits and the terminator.
            char hex[4];
            snprintf(hex, sizeof(hex), "%02x", bytes[i]);
            *text += hex;
        }
        return true;
    }
    return false;
}

// The options come first because va_start needs the last named parameter, which is the format
// here.
std::string FormatWithExtension(const g7::FormatOptions& options, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char buffer[128];
    g7::FormatResult r = g7::FormatV(buffer, sizeof(buffer), format, args, options);
    va_end(args);
    EXPECT_FALSE(r.bad_format);
    return std::string(buffer, r.length);
}

TEST(FormatExtension, CallbackFormatsAndConsumesItsArguments)
{
    TraceContext context;
    g7::FormatExtension extension{TraceConvert, &context};
    g7::FormatOptions options;
    options.extension = &extension;
    const UCHAR bytes[] = {0xde, 0xad, 0x01};
    // %!OTHER! is refused by the callback and falls back to printing 7 in hex. The 42 and "tail"
    // around it come out right only if the callback took exactly one argument and then two.
    EXPECT_EQ(FormatWithExtension(options, "%!STATUS! %!HEXDUMP! %d %!OTHER! %s", STATUS_UNSUCCESSFUL, 3u, bytes, 42,
                                  7u, "tail"),
              "STATUS_UNSUCCESSFUL dead01 42 OTHER(0x7) tail");
    // Two names handled and one refused; the plain %d and %s do not go through the callback.
    EXPECT_EQ(context.calls, 3);
}

// The capacity counts units of C, not bytes, so the same check can run over narrow and wide
// buffers.
template <class C>
g7::FormatResult FormatWithOptions(C* buffer, size_t capacity, const g7::FormatOptions& options, const C* format, ...)
{
    va_list args;
    va_start(args, format);
    g7::FormatResult r = g7::FormatV(buffer, capacity, format, args, options);
    va_end(args);
    return r;
}

// Every capacity up to the text's length and beyond: the stored text is the longest
// prefix that fits (with its terminator when one is wanted), nothing is written past
// the capacity, and the result says whether the text was cut and how long it is.
template <class C, class S>
void CheckTruncationAtEverySize(const C* format, const std::basic_string<C>& full, S string_argument)
{
    const C kCanary = C(0x5a);
    for (bool terminate : {true, false}) {
        g7::FormatOptions options;
        options.terminate = terminate;
        for (size_t capacity = 0; capacity <= full.size() + 2; ++capacity) {
            SCOPED_TRACE(testing::Message() << "capacity " << capacity << " terminate " << terminate);
            // Four units beyond the stated capacity stay owned by the vector, so an overrun
            // changes a canary instead of foreign memory.
            std::vector<C> buffer(capacity + 4, kCanary);
            g7::FormatResult r = FormatWithOptions(buffer.data(), capacity, options, format, 123, string_argument);
            // A wanted terminator takes one unit of the capacity. With capacity zero there is no
            // room even for that, so nothing may be written.
            size_t room = terminate ? (capacity ? capacity - 1 : 0) : capacity;
            size_t stored = std::min(full.size(), room);
            EXPECT_EQ(r.length, stored);
            EXPECT_EQ(r.needed, full.size());
            // For the 12-character text, capacity 12 is enough without a terminator but cuts the
            // text with one, hence <= against <.
            EXPECT_EQ(r.truncated, terminate ? capacity <= full.size() : capacity < full.size());
            EXPECT_EQ(std::basic_string<C>(buffer.data(), stored), full.substr(0, stored));
            size_t untouched_from = stored;
            if (terminate && capacity > 0) {
                EXPECT_EQ(buffer[stored], C(0));
                untouched_from = stored + 1;
            }
            for (size_t i = untouched_from; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], kCanary) << "index " << i;
        }
    }
}

TEST(FormatTruncation, NarrowAtEverySize)
{
    CheckTruncationAtEverySize("ab%dcd%sef", std::string("ab123cdXYZef"), "XYZ");
}

TEST(FormatTruncation, WideAtEverySize)
{
    CheckTruncationAtEverySize(u"ab%dcd%sef", std::u16string(u"ab123cdXYZef"), u"XYZ");
}

TEST(FormatTruncation, HugeWidthCostsNoTimeAndIsCounted)
{
    char buffer[8];
    g7::FormatResult r = g7::Format(buffer, sizeof(buffer), "%2147483647d|%d", 1, 2);
    EXPECT_TRUE(r.truncated);
    EXPECT_FALSE(r.bad_format);
    // The padded field is 2147483647 long and "|2" adds two more. The sum passes INT_MAX, so it is
    // computed as unsigned.
    EXPECT_EQ(r.needed, 2147483647u + 2u);
    // All seven stored characters are padding; the digit 1 lies far beyond the buffer.
    EXPECT_STREQ(buffer, "       ");
}

TEST(FormatTruncation, UnboundedFormMatchesBounded)
{
    auto narrow = [](const char* format, ...) {
        va_list args;
        va_start(args, format);
        std::string text = g7::FormatToString(format, args);
        va_end(args);
        return text;
    };
    // The 300-digit field makes the returned string grow well past a short message. A nullptr
    // passed through the ellipsis arrives as a void pointer, which is what %p fetches.
    EXPECT_EQ(narrow("%0300d|%ws|%p", 5, u"w", nullptr), std::string(299, '0') + "5|w|0000000000000000");
    auto wide = [](const WCHAR* format, ...) {
        va_list args;
        va_start(args, format);
        std::u16string text = g7::FormatToString(format, args);
        va_end(args);
        return text;
    };
    EXPECT_EQ(wide(u"%s=%I64x", u"k", 0xabcdef012ULL), u"k=abcdef012");
}

TEST(FormatCodePage, EveryByteSurvivesARoundTrip)
{
    for (int b = 0; b < 256; ++b) {
        char c = static_cast<char>(b);
        // The round trip requires each of the 256 bytes to have its own wide character, including
        // bytes the code page leaves undefined.
        EXPECT_EQ(g7::WideCharToAnsi(g7::AnsiCharToWide(c)), c) << "byte " << b;
    }
    EXPECT_EQ(g7::AnsiCharToWide('\x80'), u'\u20ac');
    EXPECT_EQ(g7::AnsiCharToWide('\x9f'), u'\u0178');
    EXPECT_EQ(g7::AnsiCharToWide('\x81'), u'\u0081');  // undefined in the code page
    EXPECT_EQ(g7::AnsiCharToWide('\xff'), u'\u00ff');
    EXPECT_EQ(g7::WideCharToAnsi(u'\u0080'), '?');     // its byte holds the euro sign
    EXPECT_EQ(g7::WideCharToAnsi(u'\u0100'), '?');
    EXPECT_EQ(g7::WideCharToAnsi(u'\u2122'), '\x99');
}

}  // namespace
