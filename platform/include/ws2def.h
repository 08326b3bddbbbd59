// Winsock address definitions with their Windows values and layouts: address families
// (AF_INET6 is 23 here, not Linux's 10), IPv4 addresses and socket addresses.
//
// The record tags differ from the C library's (struct sockaddr_in and friends), and no
// member-name macros (s_addr, s6_addr) are defined, so a test may include this header
// and the Linux socket headers in one file. The AF_ constants are macros in both: in
// such a file whichever header comes last decides their values, so include the Linux
// headers first when the Windows values are meant.
#pragma once

#include "nt/types.h"

typedef USHORT ADDRESS_FAMILY;

#undef AF_UNSPEC
#undef AF_INET
#undef AF_INET6
#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

typedef struct _SOCKADDR {
    ADDRESS_FAMILY sa_family;
    CHAR sa_data[14];
} SOCKADDR, *PSOCKADDR, *LPSOCKADDR;

typedef enum _SCOPE_LEVEL {
    ScopeLevelInterface = 1,
    ScopeLevelLink = 2,
    ScopeLevelSubnet = 3,
    ScopeLevelAdmin = 4,
    ScopeLevelSite = 5,
    ScopeLevelOrganization = 8,
    ScopeLevelGlobal = 14,
    ScopeLevelCount = 16
} SCOPE_LEVEL;

typedef struct _SCOPE_ID {
    union {
        struct {
            ULONG Zone : 28;
            ULONG Level : 4;
        };
        ULONG Value;
    };
} SCOPE_ID, *PSCOPE_ID;

// IPv4 address in network byte order. `s_addr` and `S_un.S_addr` name the same word.
typedef struct _IN_ADDR {
    union {
        union {
            struct {
                UCHAR s_b1, s_b2, s_b3, s_b4;
            } S_un_b;
            struct {
                USHORT s_w1, s_w2;
            } S_un_w;
            ULONG S_addr;
        } S_un;
        ULONG s_addr;
    };
} IN_ADDR, *PIN_ADDR, *LPIN_ADDR;

typedef struct _SOCKADDR_IN {
    ADDRESS_FAMILY sin_family;
    USHORT sin_port;  // network byte order
    IN_ADDR sin_addr;
    CHAR sin_zero[8];
} SOCKADDR_IN, *PSOCKADDR_IN;

static_assert(sizeof(IN_ADDR) == 4, "IN_ADDR is 4 bytes");
static_assert(sizeof(SOCKADDR) == 16, "SOCKADDR is 16 bytes");
static_assert(sizeof(SOCKADDR_IN) == 16, "SOCKADDR_IN is 16 bytes");
static_assert(sizeof(SCOPE_ID) == 4, "SCOPE_ID is 4 bytes");
