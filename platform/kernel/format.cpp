// The platform's printf engine (see g7/format.h for the conversions it knows).
#include "g7/format.h"

#include <limits.h>
#include <stdio.h>

#include <algorithm>
#include <type_traits>

namespace g7 {

namespace {

// 0x80..0x9F of Windows-1252. The five bytes the code page leaves undefined (0) map to
// the C1 control of the same number, as Windows maps them, so they survive a round trip.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Brings one narrow character to the format's own width. A char format keeps the byte; a wide one
// decodes it, so byte 0x80 becomes U+20AC and not U+0080.
template <class C>
C FromNarrow(char c)
{
    if constexpr (std::is_same_v<C, char>) {
        return c;
    } else {
        return AnsiCharToWide(c);
    }
}

// The opposite direction: for a char format, a wide character with no Windows-1252 byte comes out
// as '?'.
template <class C>
C FromWide(WCHAR c)
{
    if constexpr (std::is_same_v<C, WCHAR>) {
        return c;
    } else {
        return WideCharToAnsi(c);
    }
}

// Writes into the caller's buffer and goes on counting after it is full. stored never exceeds
// room, while total grows by what the whole output would take, which is how FormatBounded reports
// the needed size. With room 0 the buffer is not written at all.
template <class C>
struct BoundedSink {
    C* buffer;
    size_t room;
    size_t stored = 0;
    size_t total = 0;

    void Put(C c)
    {
        if (stored < room) buffer[stored++] = c;
        ++total;
    }
    // Widths come from the caller's arguments; padding costs no time beyond what fits.
    void Repeat(C c, size_t n)
    {
        // The subtraction cannot wrap, because stored stays at or below room. With room 10, stored
        // 7 and n 100, three characters are written and total still grows by 100.
        size_t k = std::min(n, room - stored);
        std::fill_n(buffer + stored, k, c);
        stored += k;
        total += n;
    }
};

// Offers the same Put and Repeat as BoundedSink, so Engine compiles against either one; here
// nothing is cut off.
template <class C>
struct StringSink {
    std::basic_string<C> text;

    void Put(C c) { text.push_back(c); }
    void Repeat(C c, size_t n) { text.append(n, c); }
};

enum class Length { kNone, kHH, kH, kL, kLL, kI, kI32, kI64, kZ, kJ, kT, kLongDouble, kW };

// One parsed conversion. The defaults are what an absent field means, so ParseDirective only sets
// what it finds.
struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alt = false;
    bool zero = false;
    size_t width = 0;
    // Absent and 0 must stay distinct: %d prints a zero value as "0", while %.0d prints it as
    // nothing.
    int precision = -1;  // -1: none given
    Length length = Length::kNone;
    char conversion = 0;
};

// Which argument types each conversion may take; anything else is a bad format, decided
// before an argument is read.
bool ValidCombination(Length length, char conversion)
{
    switch (conversion) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
        return length != Length::kLongDouble && length != Length::kW;
    case 'c': case 'C': case 's': case 'S': case 'Z':
        return length == Length::kNone || length == Length::kH || length == Length::kL || length == Length::kW;
    case 'p':
        return length == Length::kNone;
    case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        return length == Length::kNone || length == Length::kL || length == Length::kLongDouble;
    // Any other letter ends here, %n among them, and is refused as a bad format.
    default:
        return false;
    }
}

// Walks the format once, taking arguments from args_ in order and sending output to the sink.
// ParseDirective turns the text after '%' into a Directive, Conversion picks the reader and
// emitter for it, and Extension handles named conversions. The sink and the options are held by
// reference, so both must outlive the engine.
template <class C, class Sink>
class Engine {
public:
    Engine(Sink& sink, const FormatOptions& options, va_list* args) : sink_(sink), options_(options), args_(args) {}

    // False when an unknown or refused conversion stopped it; the rest of the format,
    // from that conversion's '%', has then been copied literally.
    bool Run(const C* format)
    {
        const C* f = format;
        while (*f) {
            if (*f != C('%')) {
                sink_.Put(*f++);
                continue;
            }
            // Remembers the '%', since a failed parse may leave f anywhere inside the conversion.
            const C* start = f++;
            if (*f == C('%')) {
                sink_.Put(C('%'));
                ++f;
                continue;
            }
            // Both calls leave f just after the conversion when they succeed. When they fail they
            // have put nothing into the sink, so the literal copy below repeats no output:
            // "a%qb%d" comes out unchanged, and the %d takes no argument.
            bool done = (*f == C('!')) ? Extension(f) : Conversion(f);
            if (!done) {
                for (const C* p = start; *p; ++p) sink_.Put(*p);
                return false;
            }
        }
        return true;
    }

private:
    // Decides what plain %s and %c read; see WideArgument.
    static constexpr bool kWideFormat = std::is_same_v<C, WCHAR>;

    // Reads a decimal count; false when it does not fit an int.
    static bool ParseCount(const C*& f, size_t* value)
    {
        // With no digits at all the count is 0 and the parse succeeds, so "%.f" means precision 0.
        size_t v = 0;
        while (*f >= C('0') && *f <= C('9')) {
            v = v * 10 + size_t(*f - C('0'));
            // Checking after each digit keeps v small enough that the next multiplication cannot
            // overflow. 2147483647 passes and 2147483648 is refused.
            if (v > size_t(INT_MAX)) return false;
            ++f;
        }
        *value = v;
        return true;
    }

    // Reads flags, width, precision, length and conversion letter in that order. The only
    // arguments it takes are the ints for '*', and these come before the converted value in the
    // argument list.
    bool ParseDirective(const C*& f, Directive& s)
    {
        // A '0' here is a flag, so a width starts at the first other digit: "%-08d" sets left and
        // zero and then reads width 8.
        for (;; ++f) {
            if (*f == C('-')) s.left = true;
            else if (*f == C('+')) s.plus = true;
            else if (*f == C(' ')) s.space = true;
            else if (*f == C('#')) s.alt = true;
            else if (*f == C('0')) s.zero = true;
            else break;
        }
        if (*f == C('*')) {
            ++f;
            // Held in a long long so that negating INT_MIN below does not overflow. A negative
            // width means left justification: -6 acts like the flag '-' with width 6.
            long long w = va_arg(*args_, int);
            if (w < 0) {
                s.left = true;
                w = -w;
            }
            s.width = size_t(w);
        } else if (!ParseCount(f, &s.width)) {
            return false;
        }
        if (*f == C('.')) {
            ++f;
            if (*f == C('*')) {
                ++f;
                int p = va_arg(*args_, int);
                // A negative '*' precision counts as none given.
                s.precision = p < 0 ? -1 : p;
            } else {
                size_t p;
                if (!ParseCount(f, &p)) return false;
                s.precision = int(p);
            }
        }
        // At most one length is taken here. A second, unrelated length letter is then read as the
        // conversion and refused by ValidCombination.
        switch (*f) {
        case C('h'):
            ++f;
            if (*f == C('h')) {
                ++f;
                s.length = Length::kHH;
            } else {
                s.length = Length::kH;
            }
            break;
        case C('l'):
            ++f;
            if (*f == C('l')) {
                ++f;
                s.length = Length::kLL;
            } else {
                s.length = Length::kL;
            }
            break;
        case C('I'):
            ++f;
            if (f[0] == C('6') && f[1] == C('4')) {
                f += 2;
                s.length = Length::kI64;
            } else if (f[0] == C('3') && f[1] == C('2')) {
                f += 2;
                s.length = Length::kI32;
            } else {
                s.length = Length::kI;
            }
            break;
        case C('z'): ++f; s.length = Length::kZ; break;
        case C('j'): ++f; s.length = Length::kJ; break;
        case C('t'): ++f; s.length = Length::kT; break;
        case C('L'): ++f; s.length = Length::kLongDouble; break;
        case C('w'): ++f; s.length = Length::kW; break;
        default: break;
        }
        // The range check comes before the cast to char. Without it a wide U+0164 would be cut to
        // 0x64 and pass for 'd'. A format that ends inside a conversion is refused here too.
        if (*f == 0 || *f > C(0x7f)) return false;
        s.conversion = char(*f);
        if (!ValidCombination(s.length, s.conversion)) return false;
        ++f;
        return true;
    }

    // Consumes one conversion and its argument. False comes only from ParseDirective, before
    // anything is emitted.
    bool Conversion(const C*& f)
    {
        Directive s;
        if (!ParseDirective(f, s)) return false;
        switch (s.conversion) {
        case 'd': case 'i': {
            long long v = ReadSigned(s.length);
            bool negative = v < 0;
            // Negates in unsigned arithmetic, because the most negative 64-bit value has no
            // positive signed counterpart; it correctly becomes 2 to the 63rd.
            uint64_t magnitude = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
            // A '+' flag wins over a space flag, and 0 tells EmitInteger to print no sign.
            EmitInteger(s, magnitude, negative ? '-' : s.plus ? '+' : s.space ? ' ' : 0, 10);
            break;
        }
        case 'u': EmitInteger(s, ReadUnsigned(s.length), 0, 10); break;
        case 'o': EmitInteger(s, ReadUnsigned(s.length), 0, 8); break;
        case 'x': case 'X': EmitInteger(s, ReadUnsigned(s.length), 0, 16); break;
        case 'p': EmitPointer(s, va_arg(*args_, void*)); break;
        case 'c': case 'C': EmitCharacter(s); break;
        case 's': case 'S': EmitString(s); break;
        case 'Z': EmitCountedString(s); break;
        // ValidCombination has refused unknown letters, so only the floating-point conversions get
        // here.
        default: EmitFloat(s); break;
        }
        return true;
    }

    // The va_arg type must match what the caller's argument became after promotion. The cast back
    // to the short type then restores the sign: %hhd with 255 prints -1.
    long long ReadSigned(Length length)
    {
        switch (length) {
        case Length::kHH: return static_cast<signed char>(va_arg(*args_, int));
        case Length::kH: return static_cast<short>(va_arg(*args_, int));
        // Windows is LLP64: %ld is a LONG, 32 bits.
        case Length::kNone: case Length::kL: case Length::kI32: return va_arg(*args_, int);
        // The 64-bit lengths: ll, I, I64, z, j and t. L and w cannot come here with an integer
        // conversion.
        default: return va_arg(*args_, long long);
        }
    }

    // Returns the value zero-extended from its own width, so %x with -1 prints eight f's and %hhu
    // with -1 prints 255.
    uint64_t ReadUnsigned(Length length)
    {
        switch (length) {
        case Length::kHH: return static_cast<unsigned char>(va_arg(*args_, unsigned int));
        case Length::kH: return static_cast<unsigned short>(va_arg(*args_, unsigned int));
        case Length::kNone: case Length::kL: case Length::kI32: return va_arg(*args_, unsigned int);
        default: return va_arg(*args_, unsigned long long);
        }
    }

    // Emits space padding, sign or base prefix, zeros, digits and right padding, in that order.
    // For %#08x with 255 there are 2 digits and a 2-character prefix, so pad is 4; it turns into
    // zeros and gives 0x0000ff.
    void EmitInteger(const Directive& s, uint64_t value, char sign, unsigned base)
    {
        const char* digit_set = s.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        // The longest case is a 64-bit value in octal, which takes 22 digits.
        char digits[24];  // least significant first
        size_t n = 0;
        // A zero value with precision 0 has no digits. Otherwise the do-while produces at least
        // one, so 0 prints as "0".
        if (value != 0 || s.precision != 0) {
            uint64_t v = value;
            do {
                digits[n++] = digit_set[v % base];
                v /= base;
            } while (v != 0);
        }
        // Precision is the least number of digits: %.5d with 42 adds three zeros.
        size_t zeros = s.precision > 0 && size_t(s.precision) > n ? size_t(s.precision) - n : 0;
        // The '#' flag makes an octal number begin with 0 but adds no second one: 8 prints as 010
        // and 0 as a single 0. With %#.0o a zero value has no digits, and this puts its 0 back.
        if (s.conversion == 'o' && s.alt && zeros == 0 && (n == 0 || digits[n - 1] != '0')) zeros = 1;

        char prefix[3];
        size_t prefix_length = 0;
        if (sign) prefix[prefix_length++] = sign;
        // Zero gets no 0x, and the case of the x follows the conversion letter.
        if ((s.conversion == 'x' || s.conversion == 'X') && s.alt && value != 0) {
            prefix[prefix_length++] = '0';
            prefix[prefix_length++] = s.conversion;
        }
        size_t body = prefix_length + zeros + n;
        size_t pad = s.width > body ? s.width - body : 0;
        // The '0' flag gives way to '-' and to an explicit precision, so %08.3d with 5 prints five
        // spaces and 005.
        if (!s.left && !(s.zero && s.precision < 0)) sink_.Repeat(C(' '), pad);
        for (size_t i = 0; i < prefix_length; ++i) sink_.Put(C(prefix[i]));
        // Zero padding goes after the prefix, which keeps the sign in front: %05d with -42 prints
        // -0042.
        if (!s.left && s.zero && s.precision < 0) zeros += pad;
        sink_.Repeat(C('0'), zeros);
        while (n > 0) sink_.Put(C(digits[--n]));
        if (s.left) sink_.Repeat(C(' '), pad);
    }

    // Text of `count` characters from `text` (either width), justified in the field.
    template <class T>
    void EmitText(const Directive& s, const T* text, size_t count)
    {
        // count is already cut to the precision by the callers; only the width is applied here.
        size_t pad = s.width > count ? s.width - count : 0;
        // The '0' flag also holds for text, so %05s with "ab" prints 000ab. Padding on the right
        // uses spaces whatever the flag.
        if (!s.left) sink_.Repeat(s.zero ? C('0') : C(' '), pad);
        for (size_t i = 0; i < count; ++i) {
            if constexpr (std::is_same_v<T, WCHAR>) {
                sink_.Put(FromWide<C>(text[i]));
            } else {
                sink_.Put(FromNarrow<C>(text[i]));
            }
        }
        if (s.left) sink_.Repeat(C(' '), pad);
    }

    // Stands in for a null string argument. Width and precision still apply, so %.3s prints "(nu".
    void EmitNull(const Directive& s)
    {
        static const char kNull[] = "(null)";
        size_t count = sizeof(kNull) - 1;
        if (s.precision >= 0) count = std::min(count, size_t(s.precision));
        EmitText(s, kNull, count);
    }

    // %s and %C read "the other width" relative to the format; h and l/w override.
    bool WideArgument(const Directive& s) const
    {
        if (s.length == Length::kH) return false;
        if (s.length == Length::kL || s.length == Length::kW) return true;
        // Lower-case letters read the format's own width and capitals the other one. In a char
        // format %s reads char text and %S wide text; in a wide format it is the reverse.
        bool own = s.conversion == 's' || s.conversion == 'c';
        return own == kWideFormat;
    }

    // With a precision, no more than that many characters are read, so the text then needs no
    // terminator. The count is tested before the character for that reason.
    template <class T>
    static size_t BoundedLength(const T* p, int precision)
    {
        size_t n = 0;
        if (precision < 0) {
            while (p[n]) ++n;
        } else {
            while (n < size_t(precision) && p[n]) ++n;
        }
        return n;
    }

    // The pointer is taken from the list before the null test, so later conversions stay in step
    // with their arguments.
    void EmitString(Directive& s)
    {
        if (WideArgument(s)) {
            const WCHAR* p = va_arg(*args_, const WCHAR*);
            if (!p) return EmitNull(s);
            EmitText(s, p, BoundedLength(p, s.precision));
        } else {
            const char* p = va_arg(*args_, const char*);
            if (!p) return EmitNull(s);
            EmitText(s, p, BoundedLength(p, s.precision));
        }
    }

    // The length comes from the counted string and no terminator is looked for, so zero characters
    // inside it are copied. Unlike %s, plain %Z reads an ANSI_STRING in wide formats too; only l
    // or w selects UNICODE_STRING.
    void EmitCountedString(Directive& s)
    {
        size_t limit = s.precision >= 0 ? size_t(s.precision) : SIZE_MAX;
        if (s.length == Length::kL || s.length == Length::kW) {
            const UNICODE_STRING* u = va_arg(*args_, const UNICODE_STRING*);
            if (!u || !u->Buffer) return EmitNull(s);
            // Length is in bytes, so 10 stands for five characters. The precision is in
            // characters.
            EmitText(s, u->Buffer, std::min(size_t(u->Length / sizeof(WCHAR)), limit));
        } else {
            const ANSI_STRING* a = va_arg(*args_, const ANSI_STRING*);
            if (!a || !a->Buffer) return EmitNull(s);
            EmitText(s, a->Buffer, std::min(size_t(a->Length), limit));
        }
    }

    // Emits exactly one character, even a zero one, and ignores the precision.
    void EmitCharacter(Directive& s)
    {
        // Characters travel through "..." promoted to int.
        int v = va_arg(*args_, int);
        if (WideArgument(s)) {
            WCHAR c = WCHAR(v);
            EmitText(s, &c, 1);
        } else {
            char c = char(v);
            EmitText(s, &c, 1);
        }
    }

    // Prints 16 upper-case digits with no 0x: 0x1234 becomes 0000000000001234. The text array has
    // no terminator, so its size is passed as the count.
    void EmitPointer(const Directive& s, void* p)
    {
        static const char kHex[] = "0123456789ABCDEF";
        uint64_t v = uint64_t(uintptr_t(p));
        char text[16];
        for (int i = 15; i >= 0; --i, v >>= 4) text[i] = kHex[v & 0xF];
        EmitText(s, text, sizeof(text));
    }

    // Rebuilds the directive as a narrow format and leaves the digits to snprintf, then widens the
    // result for wide formats. An l length is dropped, since it changes nothing for a double.
    void EmitFloat(const Directive& s)
    {
        // Large enough for '%', five flags, a ten-digit width, '.', a ten-digit precision, 'L',
        // the letter and the terminator, 30 characters in all.
        char glibc_format[48];
        size_t n = 0;
        glibc_format[n++] = '%';
        if (s.left) glibc_format[n++] = '-';
        if (s.plus) glibc_format[n++] = '+';
        if (s.space) glibc_format[n++] = ' ';
        if (s.alt) glibc_format[n++] = '#';
        if (s.zero) glibc_format[n++] = '0';
        // With no width this writes "0", which snprintf reads as the zero flag; without a width
        // the flag has no effect.
        n += size_t(snprintf(glibc_format + n, sizeof(glibc_format) - n, "%zu", s.width));
        if (s.precision >= 0) n += size_t(snprintf(glibc_format + n, sizeof(glibc_format) - n, ".%d", s.precision));
        if (s.length == Length::kLongDouble) glibc_format[n++] = 'L';
        glibc_format[n++] = s.conversion;
        glibc_format[n] = 0;

        long double ld = 0;
        double d = 0;
        bool is_long = s.length == Length::kLongDouble;
        // The argument is read once, with its exact type, before printing, because print may run
        // twice.
        if (is_long) {
            ld = va_arg(*args_, long double);
        } else {
            d = va_arg(*args_, double);
        }
        auto print = [&](char* out, size_t size) {
            return is_long ? snprintf(out, size, glibc_format, ld) : snprintf(out, size, glibc_format, d);
        };
        char text[128];
        int length = print(text, sizeof(text));
        // A failed snprintf prints nothing, but the argument has been taken and the rest of the
        // format goes on.
        if (length < 0) return;
        // snprintf returns the full length without the terminator, so a length of 128 already does
        // not fit. For example, %f with 1e300 needs 308 characters and takes the second pass.
        if (size_t(length) < sizeof(text)) {
            for (int i = 0; i < length; ++i) sink_.Put(C(text[i]));
            return;
        }
        std::string big(size_t(length) + 1, '\0');
        print(big.data(), big.size());
        for (int i = 0; i < length; ++i) sink_.Put(C(big[size_t(i)]));
    }

    // %!NAME!: f is on the '!' after the '%'.
    bool Extension(const C*& f)
    {
        const C* name_start = ++f;
        while (*f && *f != C('!')) {
            // Only printable ASCII may form a name, so the narrowing copy into the string below
            // loses nothing.
            if (*f > C(0x7e) || *f < C(0x20)) return false;
            ++f;
        }
        // A name without its closing '!' or an empty one, as in "%!!", makes the format bad.
        if (*f != C('!') || f == name_start) return false;
        std::string name(name_start, f);
        ++f;
        std::string text;
        // convert takes its arguments through the same args_ pointer. If it returns false it must
        // not have taken any, or the fallback would read the wrong one. The fallback takes one
        // unsigned int: %!STATUS! with 0xC0000005 prints STATUS(0xC0000005).
        if (!(options_.extension && options_.extension->convert &&
              options_.extension->convert(options_.extension->context, name, args_, &text))) {
            unsigned int v = va_arg(*args_, unsigned int);
            char hex[16];
            snprintf(hex, sizeof(hex), "%X", v);
            text = name + "(0x" + hex + ")";
        }
        for (char c : text) sink_.Put(FromNarrow<C>(c));
        return true;
    }

    Sink& sink_;
    const FormatOptions& options_;
    // A pointer, so that the engine and convert advance the same list.
    va_list* args_;
};

// Shared body of the buffer versions. A null format gives empty output with bad_format set.
template <class C>
FormatResult FormatBounded(C* buffer, size_t capacity, const C* format, va_list args, const FormatOptions& options)
{
    size_t room = capacity;
    // Holds one place back for the terminator, so the sink cannot use it up.
    if (options.terminate && room > 0) --room;
    BoundedSink<C> sink{buffer, room};
    bool ok = false;
    if (format) {
        va_list ap;
        // The engine works on a copy, so the caller can use args again. The copy is also a true
        // local va_list: where va_list is an array type, the parameter has decayed to a pointer
        // and its address would have the wrong type.
        va_copy(ap, args);
        Engine<C, BoundedSink<C>> engine(sink, options, &ap);
        ok = engine.Run(format);
        va_end(ap);
    }
    // stored is at most capacity - 1 here, so the terminator lands inside the buffer.
    if (options.terminate && capacity > 0) buffer[sink.stored] = 0;
    FormatResult result;
    result.length = sink.stored;
    result.needed = sink.total;
    // needed leaves out the terminator. "hello" with capacity 5 and terminate has room 4, so it
    // stores 4, needs 5 and is truncated. With capacity 0 even an empty result is truncated, as
    // its terminator has no place.
    result.truncated = sink.total > room || (options.terminate && capacity == 0);
    result.bad_format = !ok;
    return result;
}

// Drops what Run returns: after a bad format the caller sees only the literally copied rest. A
// null format gives an empty string.
template <class C>
std::basic_string<C> FormatUnbounded(const C* format, va_list args, const FormatOptions& options)
{
    StringSink<C> sink;
    if (format) {
        va_list ap;
        va_copy(ap, args);
        Engine<C, StringSink<C>> engine(sink, options, &ap);
        engine.Run(format);
        va_end(ap);
    }
    return std::move(sink.text);
}

}  // namespace

FormatResult FormatV(char* buffer, size_t capacity, const char* format, va_list args, const FormatOptions& options)
{
    return FormatBounded(buffer, capacity, format, args, options);
}

FormatResult FormatV(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list args, const FormatOptions& options)
{
    return FormatBounded(buffer, capacity, format, args, options);
}

FormatResult Format(char* buffer, size_t capacity, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The temporary options live until the end of this statement, which covers the engine's
    // reference to them.
    FormatResult result = FormatBounded(buffer, capacity, format, args, FormatOptions{});
    va_end(args);
    return result;
}

FormatResult Format(WCHAR* buffer, size_t capacity, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    FormatResult result = FormatBounded(buffer, capacity, format, args, FormatOptions{});
    va_end(args);
    return result;
}

std::string FormatToString(const char* format, va_list args, const FormatOptions& options)
{
    return FormatUnbounded(format, args, options);
}

std::u16string FormatToString(const WCHAR* format, va_list args, const FormatOptions& options)
{
    return FormatUnbounded(format, args, options);
}

WCHAR AnsiCharToWide(char c)
{
    // Made unsigned first, as a plain char of 0x80 or more may be negative and would miss the
    // table. 0x80 gives U+20AC, 0x81 gives U+0081 and 0xE9 gives U+00E9.
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x80 && b < 0xA0 && kCp1252High[b - 0x80] != 0) return kCp1252High[b - 0x80];
    return b;
}

// Undoes AnsiCharToWide; a character that no byte decodes to becomes '?'.
char WideCharToAnsi(WCHAR c)
{
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return char(c);
    // Only the undefined bytes map back to themselves here: U+0081 gives 0x81, but U+0080 gives
    // '?', because byte 0x80 already stands for U+20AC.
    if (c < 0xA0) return kCp1252High[c - 0x80] == 0 ? char(c) : '?';
    // c is at least 0x100 by now, so the table's 0 entries cannot match.
    for (size_t i = 0; i < 32; ++i) {
        if (kCp1252High[i] == c) return char(0x80 + i);
    }
    return '?';
}

}  // namespace g7
