// Statistics records a miniport answers: the general statistics (OID_GEN_STATISTICS),
// receive-segment-coalescing statistics (OID_TCP_RSC_STATISTICS), and the NDK
// performance counters, connections and local endpoints (OID_NDK_STATISTICS,
// OID_NDK_CONNECTIONS, OID_NDK_LOCAL_ENDPOINTS).
#pragma once

#include "ndis/types.h"
#include "ws2ipdef.h"

// --- General statistics --------------------------------------------------------------

#define NDIS_STATISTICS_INFO_REVISION_1 1

// NDIS_STATISTICS_INFO.SupportedStatistics: which counters the record carries.
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV 0x00000001
// The bit order is not the field order of NDIS_STATISTICS_INFO. The flags begin with the directed
// frames received, while the record begins with ifInDiscards, whose bit is 0x10. Pair each bit
// with its counter by name, never by position.
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_RCV 0x00000002
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_RCV 0x00000004
#define NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV 0x00000008
#define NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS 0x00000010
#define NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR 0x00000020
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_XMIT 0x00000040
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_XMIT 0x00000080
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_XMIT 0x00000100
#define NDIS_STATISTICS_FLAGS_VALID_BYTES_XMIT 0x00000200
#define NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR 0x00000400
// The value jumps from 0x400 to 0x8000, so code that builds these masks by shifting one place per
// counter would get this bit and the ones after it wrong.
#define NDIS_STATISTICS_FLAGS_VALID_XMIT_DISCARDS 0x00008000
// From here the bits cover bytes split by kind of address, and belong to the six octet counters at
// the end of the record. The totals ifHCInOctets and ifHCOutOctets have their own bits, 0x8 and
// 0x200, so a record can carry totals without the split.
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_BYTES_RCV 0x00010000
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_BYTES_RCV 0x00020000
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_BYTES_RCV 0x00040000
#define NDIS_STATISTICS_FLAGS_VALID_DIRECTED_BYTES_XMIT 0x00080000
#define NDIS_STATISTICS_FLAGS_VALID_MULTICAST_BYTES_XMIT 0x00100000
#define NDIS_STATISTICS_FLAGS_VALID_BROADCAST_BYTES_XMIT 0x00200000

// The 4-byte header and the 4-byte mask fill the first 8 bytes, so the 64-bit counters start
// aligned with no gap. Eighteen counters take 144 bytes, which gives 8 + 144 = 152.
typedef struct _NDIS_STATISTICS_INFO {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1, size 152
    // A counter whose bit is clear carries no information, even if it reads as zero. Whoever fills
    // the record sets a bit only for a counter it really keeps.
    ULONG SupportedStatistics;
    ULONG64 ifInDiscards;
    ULONG64 ifInErrors;
    ULONG64 ifHCInOctets;
    ULONG64 ifHCInUcastPkts;
    ULONG64 ifHCInMulticastPkts;
    ULONG64 ifHCInBroadcastPkts;
    ULONG64 ifHCOutOctets;
    ULONG64 ifHCOutUcastPkts;
    ULONG64 ifHCOutMulticastPkts;
    ULONG64 ifHCOutBroadcastPkts;
    // Errors come before discards here, the reverse of the receive side at the top of the record.
    // Copying the receive order would swap the two counters without a compile error, since both
    // are ULONG64.
    ULONG64 ifOutErrors;
    ULONG64 ifOutDiscards;
    ULONG64 ifHCInUcastOctets;
    ULONG64 ifHCInMulticastOctets;
    ULONG64 ifHCInBroadcastOctets;
    ULONG64 ifHCOutUcastOctets;
    ULONG64 ifHCOutMulticastOctets;
    ULONG64 ifHCOutBroadcastOctets;
} NDIS_STATISTICS_INFO, *PNDIS_STATISTICS_INFO;
// Plain sizeof serves here because the last counter ends on an 8-byte boundary and leaves no tail
// padding. A field added to the struct would also change the size announced for revision 1.
#define NDIS_SIZEOF_STATISTICS_INFO_REVISION_1 sizeof(NDIS_STATISTICS_INFO)
static_assert(sizeof(NDIS_STATISTICS_INFO) == 152);
static_assert(offsetof(NDIS_STATISTICS_INFO, SupportedStatistics) == 4);
static_assert(offsetof(NDIS_STATISTICS_INFO, ifInDiscards) == 8);
static_assert(offsetof(NDIS_STATISTICS_INFO, ifHCInOctets) == 24);
static_assert(offsetof(NDIS_STATISTICS_INFO, ifHCOutOctets) == 56);
static_assert(offsetof(NDIS_STATISTICS_INFO, ifOutErrors) == 88);
static_assert(offsetof(NDIS_STATISTICS_INFO, ifOutDiscards) == 96);
static_assert(offsetof(NDIS_STATISTICS_INFO, ifHCInUcastOctets) == 104);
static_assert(offsetof(NDIS_STATISTICS_INFO, ifHCOutBroadcastOctets) == 144);

// Four unnamed bytes lie between the header and the first counter, because ULONG64 needs 8-byte
// alignment. Assigning the fields does not set them, so zero the whole record before filling it.
// The size is 8 + 4 * 8 = 40.
typedef struct _NDIS_RSC_STATISTICS_INFO {
    NDIS_OBJECT_HEADER Header;
    ULONG64 CoalescedPkts;
    ULONG64 CoalescedOctets;
    ULONG64 CoalescingEvents;
    ULONG64 Aborts;
} NDIS_RSC_STATISTICS_INFO, *PNDIS_RSC_STATISTICS_INFO;
static_assert(sizeof(NDIS_RSC_STATISTICS_INFO) == 40);
static_assert(offsetof(NDIS_RSC_STATISTICS_INFO, CoalescedPkts) == 8);
static_assert(offsetof(NDIS_RSC_STATISTICS_INFO, Aborts) == 32);

// --- NDK ----------------------------------------------------------------------------

#define NDIS_NDK_STATISTICS_INFO_REVISION_1 1
#define NDIS_NDK_CONNECTIONS_REVISION_1 1
#define NDIS_NDK_LOCAL_ENDPOINTS_REVISION_1 1

// The block has no header of its own and is embedded in NDIS_NDK_STATISTICS_INFO. It holds 5
// counters, 20 reserved slots and 5 more counters, which makes the 30 the size check counts.
typedef struct _NDIS_NDK_PERFORMANCE_COUNTERS {
    ULONG64 Connect;
    ULONG64 Accept;
    ULONG64 ConnectFailure;
    ULONG64 ConnectionError;
    ULONG64 ActiveConnection;
    // The reserved slots, indexes 5 to 24, keep the later counters in place. Removing one would
    // move cbCQError from byte 200 to byte 192.
    ULONG64 Reserved01;
    ULONG64 Reserved02;
    ULONG64 Reserved03;
    ULONG64 Reserved04;
    ULONG64 Reserved05;
    ULONG64 Reserved06;
    ULONG64 Reserved07;
    ULONG64 Reserved08;
    ULONG64 Reserved09;
    ULONG64 Reserved10;
    ULONG64 Reserved11;
    ULONG64 Reserved12;
    ULONG64 Reserved13;
    ULONG64 Reserved14;
    ULONG64 Reserved15;
    ULONG64 Reserved16;
    ULONG64 Reserved17;
    ULONG64 Reserved18;
    ULONG64 Reserved19;
    ULONG64 Reserved20;
    ULONG64 cbCQError;
    ULONG64 cbRDMAInOctets;
    ULONG64 cbRDMAOutOctets;
    ULONG64 cbRDMAInFrames;
    ULONG64 cbRDMAOutFrames;
} NDIS_NDK_PERFORMANCE_COUNTERS, *PNDIS_NDK_PERFORMANCE_COUNTERS;
static_assert(sizeof(NDIS_NDK_PERFORMANCE_COUNTERS) == 30 * 8);
static_assert(offsetof(NDIS_NDK_PERFORMANCE_COUNTERS, ActiveConnection) == 4 * 8);
static_assert(offsetof(NDIS_NDK_PERFORMANCE_COUNTERS, cbCQError) == 25 * 8);

// The counters need 8-byte alignment, so 4 padding bytes follow the header: 4 + 4 + 240 = 248.
// Readers find CounterSet at offset 8, not directly behind the header.
typedef struct _NDIS_NDK_STATISTICS_INFO {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1, size 248
    NDIS_NDK_PERFORMANCE_COUNTERS CounterSet;
} NDIS_NDK_STATISTICS_INFO, *PNDIS_NDK_STATISTICS_INFO;
#define NDIS_SIZEOF_NDK_STATISTICS_INFO_REVISION_1 sizeof(NDIS_NDK_STATISTICS_INFO)
static_assert(sizeof(NDIS_NDK_STATISTICS_INFO) == 248);
static_assert(offsetof(NDIS_NDK_STATISTICS_INFO, CounterSet) == 8);

// Each SOCKADDR_INET takes 28 bytes, enough for its IPv6 form, so the two addresses end at 56.
// Three padding bytes after UserModeOwner bring OwnerPid to 60 and the entry to 64 bytes, the
// stride of the Connections array.
typedef struct _NDIS_NDK_CONNECTION_ENTRY {
    // The address is a union of the IPv4 and IPv6 forms. Read its family field first to know which
    // form is set.
    SOCKADDR_INET Local;
    SOCKADDR_INET Remote;
    BOOLEAN UserModeOwner;
    ULONG OwnerPid;
} NDIS_NDK_CONNECTION_ENTRY, *PNDIS_NDK_CONNECTION_ENTRY;
static_assert(sizeof(NDIS_NDK_CONNECTION_ENTRY) == 64);
static_assert(offsetof(NDIS_NDK_CONNECTION_ENTRY, Remote) == 28);
static_assert(offsetof(NDIS_NDK_CONNECTION_ENTRY, UserModeOwner) == 56);
static_assert(offsetof(NDIS_NDK_CONNECTION_ENTRY, OwnerPid) == 60);

// The record has a variable length: 16 bytes of head plus 64 per entry, so three connections need
// 16 + 3 * 64 = 208 bytes. Its sizeof already includes one entry, so adding Count * 64 to sizeof
// would ask for one entry too many.
typedef struct _NDIS_NDK_CONNECTIONS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    ULONG Count;
    BOOLEAN NDConnectionsMappedtoTCPConnections;
    NDIS_NDK_CONNECTION_ENTRY Connections[1];  // Count entries
} NDIS_NDK_CONNECTIONS, *PNDIS_NDK_CONNECTIONS;
static_assert(offsetof(NDIS_NDK_CONNECTIONS, Flags) == 4);
static_assert(offsetof(NDIS_NDK_CONNECTIONS, Count) == 8);
static_assert(offsetof(NDIS_NDK_CONNECTIONS, NDConnectionsMappedtoTCPConnections) == 12);
static_assert(offsetof(NDIS_NDK_CONNECTIONS, Connections) == 16);
// This is the size of an answer with no entries, and the base to which Count times the entry size
// is added.
#define NDIS_NDK_CONNECTIONS_HEAD_SIZE FIELD_OFFSET(NDIS_NDK_CONNECTIONS, Connections)

// Two flag bytes follow the 28-byte address, then 2 padding bytes align OwnerPid to 32. The stride
// is 36 bytes, not the 64 of a connection entry, so the two arrays need separate size arithmetic.
typedef struct _NDIS_NDK_LOCAL_ENDPOINT_ENTRY {
    SOCKADDR_INET Local;
    BOOLEAN UserModeOwner;
    BOOLEAN Listener;
    ULONG OwnerPid;
} NDIS_NDK_LOCAL_ENDPOINT_ENTRY, *PNDIS_NDK_LOCAL_ENDPOINT_ENTRY;
static_assert(sizeof(NDIS_NDK_LOCAL_ENDPOINT_ENTRY) == 36);
static_assert(offsetof(NDIS_NDK_LOCAL_ENDPOINT_ENTRY, UserModeOwner) == 28);
static_assert(offsetof(NDIS_NDK_LOCAL_ENDPOINT_ENTRY, Listener) == 29);
static_assert(offsetof(NDIS_NDK_LOCAL_ENDPOINT_ENTRY, OwnerPid) == 32);

// The head has the same shape as that of NDIS_NDK_CONNECTIONS, but three entries need only 16 + 3
// * 36 = 124 bytes.
typedef struct _NDIS_NDK_LOCAL_ENDPOINTS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    ULONG Count;
    BOOLEAN NDLocalEndpointsMappedtoTCPLocalEndpoints;
    NDIS_NDK_LOCAL_ENDPOINT_ENTRY LocalEndpoints[1];  // Count entries
} NDIS_NDK_LOCAL_ENDPOINTS, *PNDIS_NDK_LOCAL_ENDPOINTS;
static_assert(offsetof(NDIS_NDK_LOCAL_ENDPOINTS, Count) == 8);
static_assert(offsetof(NDIS_NDK_LOCAL_ENDPOINTS, NDLocalEndpointsMappedtoTCPLocalEndpoints) == 12);
static_assert(offsetof(NDIS_NDK_LOCAL_ENDPOINTS, LocalEndpoints) == 16);
#define NDIS_NDK_LOCAL_ENDPOINTS_HEAD_SIZE FIELD_OFFSET(NDIS_NDK_LOCAL_ENDPOINTS, LocalEndpoints)
