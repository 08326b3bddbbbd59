// The DCB records an adapter context holds: the DCB state (`dcb_data`) and the
// firmware-neutral DCB record G7NIC_DCB_INFO, whose parts mirror the firmware's DCB
// message (include/g7_dcb_ptp.h) field for field.
#pragma once

#include <wdm.h>

// `dcb_data`: the DCB state of an adapter.
typedef struct _G7NIC_DCB_DATA {
    ULONG support;     // 0 never initialised, 1 after G7NIC_DcbStateInit, 2 after G7NIC_DcbStateDeInit
    ULONG os_support;  // "*QOS" is 1
    ULONG state;       // 0 off, 1 running (the state machine's)
    UCHAR enabled;     // a copy of state: the transmit queues' priorities follow it
    volatile LONG iwarp_priority;  // 802.1p priority of NetworkDirect traffic
    UCHAR running_version;         // DCBX version the firmware runs; only 3 (IEEE) is served
    UCHAR tx_queues_going;         // a power-down frees the transmit queues: messages leave them
} G7NIC_DCB_DATA;

inline constexpr UCHAR G7NIC_DCB_SUPPORT_NONE = 0;
inline constexpr UCHAR G7NIC_DCB_SUPPORT_INIT = 1;
inline constexpr UCHAR G7NIC_DCB_SUPPORT_DEINIT = 2;
inline constexpr ULONG G7NIC_DCB_STATE_OFF = 0;
inline constexpr ULONG G7NIC_DCB_STATE_RUNNING = 1;

// The status flags every part carries: status bit 1, "Received", "CHANGED", and apply
// (set in a write to make the firmware apply the part).
typedef struct _G7NIC_DCB_PART_FLAGS {
    UCHAR status;
    UCHAR configured;
    UCHAR changed;
    UCHAR apply;
} G7NIC_DCB_PART_FLAGS;

typedef struct _G7NIC_DCB_PFC {
    G7NIC_DCB_PART_FLAGS flags;
    UCHAR extra;        // message byte 11 bit 0, kept as read
    UCHAR willing;
    UCHAR max_classes;  // PFC-capable traffic classes
    UCHAR enable_map;   // priority 0 in bit 7 ... priority 7 in bit 0
} G7NIC_DCB_PFC;

typedef struct _G7NIC_DCB_ETS {
    G7NIC_DCB_PART_FLAGS flags;
    UCHAR extra;  // message byte 9 bit 0, kept as read
    UCHAR willing;
    UCHAR classes;
    ULONG priority_map;  // 4 bits per priority, priority 0 in bits 31-28
    UCHAR bandwidth[8];
    UCHAR tsa[8];
} G7NIC_DCB_ETS;

typedef struct _G7NIC_DCB_APP_ENTRY {
    UCHAR priority;
    UCHAR selector;  // 0 Ethertype, 1 TCP port, 2 UDP port, 3 TCP or UDP port
    USHORT protocol;
} G7NIC_DCB_APP_ENTRY;

typedef struct _G7NIC_DCB_APP {
    G7NIC_DCB_PART_FLAGS flags;
    UCHAR count;
    G7NIC_DCB_APP_ENTRY entries[8];
} G7NIC_DCB_APP;

typedef struct _G7NIC_DCB_CONTROL {
    UCHAR running_version;
    UCHAR empty_sets;  // ConvertToNDIS empties the set it builds
} G7NIC_DCB_CONTROL;

typedef struct _G7NIC_DCB_INFO {
    UCHAR port;
    G7NIC_DCB_PFC pfc;
    G7NIC_DCB_ETS ets;
    G7NIC_DCB_APP app;
    G7NIC_DCB_CONTROL control;
} G7NIC_DCB_INFO;
