// The address-to-text routines.
#include <ip2string.h>
#include <ntstatus.h>

#include <cstdio>
#include <cstring>

namespace {

// Writes at most 16 characters with the NUL.
char* Ipv4Text(const UCHAR* b, char* s) { return s + sprintf(s, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]); }

// Writes at most 46 characters with the NUL.
char* Ipv6Text(const IN6_ADDR* a, char* s)
{
    // The eight groups are built from bytes in network order, high byte first, so the result does
    // not depend on the byte order of the host.
    USHORT group[8];
    for (int i = 0; i < 8; i++) group[i] = static_cast<USHORT>(a->u.Byte[2 * i] << 8 | a->u.Byte[2 * i + 1]);
    // IPv4-mapped (::ffff:a.b.c.d) and IPv4-translated (::ffff:0:a.b.c.d) addresses keep
    // their IPv4 part readable.
    const bool mapped = group[0] == 0 && group[1] == 0 && group[2] == 0 && group[3] == 0 && group[4] == 0 &&
                        group[5] == 0xFFFF;
    const bool translated = group[0] == 0 && group[1] == 0 && group[2] == 0 && group[3] == 0 &&
                            group[4] == 0xFFFF && group[5] == 0;
    if (mapped || translated) {
        s += sprintf(s, mapped ? "::ffff:" : "::ffff:0:");
        return Ipv4Text(&a->u.Byte[12], s);
    }
    // The longest run of two or more zero groups, the first of equal ones.
    int best = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (group[i] != 0) {
            i++;
            continue;
        }
        int j = i;
        while (j < 8 && group[j] == 0) j++;
        // Since bestLength starts at 1, a lone zero group is never compressed, and the strict
        // comparison keeps the first of two equal runs.
        if (j - i > bestLength) {
            best = i;
            bestLength = j - i;
        }
        i = j;
    }
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            s += sprintf(s, "::");
            // Skips the rest of the run; the loop's own increment supplies the last step. For
            // 2001:db8::1 the run has best 2 and length 5, so i goes from 2 to 6 and then to 7.
            i += bestLength - 1;
            continue;
        }
        // No colon follows the run, because "::" already ends in one. Without a run, best +
        // bestLength is 0, which the first test excludes anyway.
        if (i != 0 && i != best + bestLength) *s++ = ':';
        s += sprintf(s, "%x", group[i]);
    }
    *s = '\0';
    return s;
}

NTSTATUS Deliver(const char* text, PSTR out, PULONG room)
{
    if (out == nullptr || room == nullptr) return STATUS_INVALID_PARAMETER;
    const ULONG needed = static_cast<ULONG>(strlen(text) + 1);
    if (*room < needed) {
        *room = needed;
        return STATUS_INVALID_PARAMETER;
    }
    memcpy(out, text, needed);
    *room = needed;
    return STATUS_SUCCESS;
}

}  // namespace

PSTR RtlIpv4AddressToStringA(const IN_ADDR* Addr, PSTR S)
{
    return Ipv4Text(reinterpret_cast<const UCHAR*>(&Addr->s_addr), S);
}

PSTR RtlIpv6AddressToStringA(const IN6_ADDR* Addr, PSTR S) { return Ipv6Text(Addr, S); }

NTSTATUS RtlIpv4AddressToStringExA(const IN_ADDR* Address, USHORT Port, PSTR AddressString,
                                   PULONG AddressStringLength)
{
    if (Address == nullptr) return STATUS_INVALID_PARAMETER;
    char text[INET_ADDRSTRLEN];
    char* end = Ipv4Text(reinterpret_cast<const UCHAR*>(&Address->s_addr), text);
    // The port arrives in network byte order, so port 80 is the value 0x5000 on a little-endian
    // host until swapped. Port 0 means no port and adds no text.
    if (Port != 0) sprintf(end, ":%u", static_cast<unsigned>(__builtin_bswap16(Port)));
    return Deliver(text, AddressString, AddressStringLength);
}

NTSTATUS RtlIpv6AddressToStringExA(const IN6_ADDR* Address, ULONG ScopeId, USHORT Port, PSTR AddressString,
                                   PULONG AddressStringLength)
{
    if (Address == nullptr) return STATUS_INVALID_PARAMETER;
    char text[INET6_ADDRSTRLEN];
    char* p = text;
    // The brackets appear only with a port, whose colon could otherwise be read as part of the
    // address.
    if (Port != 0) *p++ = '[';
    p = Ipv6Text(Address, p);
    if (ScopeId != 0) p += sprintf(p, "%%%u", ScopeId);
    if (Port != 0) sprintf(p, "]:%u", static_cast<unsigned>(__builtin_bswap16(Port)));
    return Deliver(text, AddressString, AddressStringLength);
}
