// The text of a redirecting Login Response as qviserx64 reads it: the TargetAddress value
// is captured from NUL-separated items (bounded: a longer value is refused), and its
// address part is read as IPv4 dotted decimal or IPv6 groups, the port as a number.
// After each: a captured value is NUL-terminated within its bound; a parsed address
// leaves its outputs zero on failure.
//
// Input: the Login Response's data segment, as the target sent it.
#include <cstring>
#include <vector>

#include "driver/redirection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The library hands over the text with two NULs behind it.
    std::vector<char> text(size + 2, '\0');
    if (size != 0) std::memcpy(text.data(), data, size);
    char value[REDIRECT_VALUE_MAX + 1];
    std::memset(value, 0x5A, sizeof(value));
    if (CaptureKeyValue(text.data(), "TargetAddress=", value, 14) == 1) {
        const size_t length = strnlen(value, sizeof(value));
        if (length > REDIRECT_VALUE_MAX) __builtin_trap();
        ULONG64 high = 0, low = 0;
        ULONG ipv4 = 0;
        const char* close = value[0] == '[' ? strchr(value, ']') : nullptr;
        if (close != nullptr &&
            !ConvertIpv6TextToAddress(value + 1, static_cast<ULONG>(close - value - 1), &high, &low) &&
            (high != 0 || low != 0))
            __builtin_trap();
        const size_t addressLength = strcspn(value, ":,");
        if (!ConvertIpv4TextToAddress(value, static_cast<ULONG>(addressLength), &ipv4) && ipv4 != 0) __builtin_trap();
        if (value[addressLength] == ':') (void)ConvertAsciiToInt(value + addressLength + 1);
    }
    return 0;
}
