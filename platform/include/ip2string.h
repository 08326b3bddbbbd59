// The kernel's address-to-text routines (ntdll and ntoskrnl export them alike).
// IPv4 addresses print as four decimal bytes; IPv6 addresses in lower-case hex with the
// longest run of two or more zero groups (the first of equal runs) written "::", and an
// IPv4-mapped or IPv4-translated address with its last 32 bits as an IPv4 address.
#pragma once

#include "ws2ipdef.h"

// Room for the longest text of each, with its NUL.
#define INET_ADDRSTRLEN 22
#define INET6_ADDRSTRLEN 65

// Writes the address's text and its NUL at S (at least 16 characters for IPv4, 46 for
// IPv6) and returns the address of the NUL.
NTSYSAPI PSTR NTAPI RtlIpv4AddressToStringA(const IN_ADDR* Addr, PSTR S);
NTSYSAPI PSTR NTAPI RtlIpv6AddressToStringA(const IN6_ADDR* Addr, PSTR S);

// The same with a port (network byte order, 0 for none) and, for IPv6, a scope id (0 for
// none): "a.b.c.d:port", "[addr%scope]:port". *AddressStringLength holds the room in
// characters and receives the length with the NUL; STATUS_INVALID_PARAMETER (with the
// needed length) when the room is too small or an argument is missing.
NTSYSAPI NTSTATUS NTAPI RtlIpv4AddressToStringExA(const IN_ADDR* Address, USHORT Port, PSTR AddressString,
                                                  PULONG AddressStringLength);
NTSYSAPI NTSTATUS NTAPI RtlIpv6AddressToStringExA(const IN6_ADDR* Address, ULONG ScopeId, USHORT Port,
                                                  PSTR AddressString, PULONG AddressStringLength);
