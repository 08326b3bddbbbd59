// IPv6 addresses and socket addresses, and SOCKADDR_INET (either family in 28 bytes),
// with their Windows layouts. As in ws2def.h, the tags and member names stay clear of
// the C library's.
#pragma once

#include "ws2def.h"

typedef struct _IN6_ADDR {
    union {
        UCHAR Byte[16];
        USHORT Word[8];
    } u;
} IN6_ADDR, *PIN6_ADDR, *LPIN6_ADDR;

typedef struct _SOCKADDR_IN6_LH {
    ADDRESS_FAMILY sin6_family;
    USHORT sin6_port;       // network byte order
    ULONG sin6_flowinfo;
    IN6_ADDR sin6_addr;
    union {
        ULONG sin6_scope_id;
        SCOPE_ID sin6_scope_struct;
    };
} SOCKADDR_IN6_LH, *PSOCKADDR_IN6_LH;

typedef SOCKADDR_IN6_LH SOCKADDR_IN6, *PSOCKADDR_IN6;

typedef union _SOCKADDR_INET {
    SOCKADDR_IN Ipv4;
    SOCKADDR_IN6 Ipv6;
    ADDRESS_FAMILY si_family;
} SOCKADDR_INET, *PSOCKADDR_INET;

static_assert(sizeof(IN6_ADDR) == 16, "IN6_ADDR is 16 bytes");
static_assert(sizeof(SOCKADDR_IN6) == 28, "SOCKADDR_IN6 is 28 bytes");
static_assert(offsetof(SOCKADDR_IN6, sin6_addr) == 8, "sin6_addr at 8");
static_assert(offsetof(SOCKADDR_IN6, sin6_scope_id) == 24, "sin6_scope_id at 24");
static_assert(sizeof(SOCKADDR_INET) == 28, "SOCKADDR_INET is 28 bytes");
