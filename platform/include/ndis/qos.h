// Data center bridging (QoS) and packet timestamping as NDIS sees them: the QoS
// capabilities a miniport reports, the QoS parameter sets of OID_QOS_PARAMETERS and its
// operational and remote indications with their classification elements, and the
// timestamp capabilities and cross timestamp of the timestamp OIDs.
#pragma once

#include "ndis/types.h"

// ---------------------------------------------------------------------------
// QoS capabilities (OID_QOS_HARDWARE_CAPABILITIES, OID_QOS_CURRENT_CAPABILITIES).

#define NDIS_QOS_CAPABILITIES_REVISION_1 1
// Single bits for NDIS_QOS_CAPABILITIES.Flags, combined with OR: strict TSA plus IEEE DCBX is 0x9.
#define NDIS_QOS_CAPABILITIES_STRICT_TSA_SUPPORTED 0x00000001
#define NDIS_QOS_CAPABILITIES_MACSEC_BYPASS_SUPPORTED 0x00000002
#define NDIS_QOS_CAPABILITIES_CEE_DCBX_SUPPORTED 0x00000004
#define NDIS_QOS_CAPABILITIES_IEEE_DCBX_SUPPORTED 0x00000008

// The counts are limits on traffic classes, with separate figures for those that can run ETS and
// those that can have PFC enabled. A 4-byte header and four ULONGs leave no padding, so the
// revision 1 size equals sizeof, 20.
typedef struct _NDIS_QOS_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_QOS_CAPABILITIES
    ULONG Flags;
    ULONG MaxNumTrafficClasses;
    ULONG MaxNumEtsCapableTrafficClasses;
    ULONG MaxNumPfcEnabledTrafficClasses;
} NDIS_QOS_CAPABILITIES, *PNDIS_QOS_CAPABILITIES;
#define NDIS_SIZEOF_QOS_CAPABILITIES_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_QOS_CAPABILITIES, MaxNumPfcEnabledTrafficClasses)
static_assert(sizeof(NDIS_QOS_CAPABILITIES) == 20);

// ---------------------------------------------------------------------------
// QoS parameters. The classification elements follow the record at
// FirstClassificationElementOffset, ClassificationElementSize bytes apart; Header.Size
// covers them.

#define NDIS_QOS_MAXIMUM_PRIORITIES 8
#define NDIS_QOS_MAXIMUM_TRAFFIC_CLASSES 8
#define NDIS_QOS_PARAMETERS_REVISION_1 1

// Each feature has a CHANGED bit and, one place higher, a CONFIGURED bit: ETS in bits 0 and 1, PFC
// in bits 8 and 9, classification in bits 16 and 17. ETS that is both configured and changed gives
// 0x3.
#define NDIS_QOS_PARAMETERS_ETS_CHANGED 0x00000001
#define NDIS_QOS_PARAMETERS_ETS_CONFIGURED 0x00000002
#define NDIS_QOS_PARAMETERS_PFC_CHANGED 0x00000100
#define NDIS_QOS_PARAMETERS_PFC_CONFIGURED 0x00000200
#define NDIS_QOS_PARAMETERS_CLASSIFICATION_CHANGED 0x00010000
#define NDIS_QOS_PARAMETERS_CLASSIFICATION_CONFIGURED 0x00020000
#define NDIS_QOS_PARAMETERS_WILLING 0x80000000

// Transmission selection algorithms.
#define NDIS_QOS_TSA_STRICT 0
#define NDIS_QOS_TSA_CBS 1
#define NDIS_QOS_TSA_ETS 2

typedef struct _NDIS_QOS_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_QOS_PARAMETERS
    ULONG Flags;
    ULONG NumTrafficClasses;
    // Indexed by priority, and the entry is a traffic class: a 1 at index 3 puts priority 3 in
    // class 1. The two tables after it are indexed by traffic class instead.
    UCHAR PriorityAssignmentTable[NDIS_QOS_MAXIMUM_PRIORITIES];
    // Bandwidth shares matter for classes whose TSA is ETS; IEEE 802.1Qaz expresses them in
    // percent.
    UCHAR TcBandwidthAssignmentTable[NDIS_QOS_MAXIMUM_TRAFFIC_CLASSES];
    // Each entry holds one of the NDIS_QOS_TSA values. As strict is 0, a zeroed table selects
    // strict priority for every class.
    UCHAR TsaAssignmentTable[NDIS_QOS_MAXIMUM_TRAFFIC_CLASSES];
    // Only the low eight bits name a priority; 0x08 turns PFC on for priority 3 alone.
    ULONG PfcEnable;  // bit i: priority i
    ULONG NumClassificationElements;
    // Step through the elements by this value and not by sizeof, so that elements longer than the
    // structure known here are still found.
    ULONG ClassificationElementSize;
    // With three 16-byte elements at offset 52, element 2 starts at 52 + 2 * 16 = 84 and the set
    // ends at 100, which Header.Size must cover.
    ULONG FirstClassificationElementOffset;
} NDIS_QOS_PARAMETERS, *PNDIS_QOS_PARAMETERS;
#define NDIS_SIZEOF_QOS_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_QOS_PARAMETERS, FirstClassificationElementOffset)
static_assert(sizeof(NDIS_QOS_PARAMETERS) == 52);
// The three 8-byte tables fill bytes 12 to 36, so PfcEnable lands on a 4-byte boundary without
// padding. Changing either maximum above would move every field behind them.
static_assert(offsetof(NDIS_QOS_PARAMETERS, PriorityAssignmentTable) == 12);
static_assert(offsetof(NDIS_QOS_PARAMETERS, TcBandwidthAssignmentTable) == 20);
static_assert(offsetof(NDIS_QOS_PARAMETERS, TsaAssignmentTable) == 28);
static_assert(offsetof(NDIS_QOS_PARAMETERS, PfcEnable) == 36);
static_assert(offsetof(NDIS_QOS_PARAMETERS, NumClassificationElements) == 40);
static_assert(offsetof(NDIS_QOS_PARAMETERS, ClassificationElementSize) == 44);
static_assert(offsetof(NDIS_QOS_PARAMETERS, FirstClassificationElementOffset) == 48);

#define NDIS_QOS_CLASSIFICATION_ELEMENT_REVISION_1 1
#define NDIS_OBJECT_TYPE_QOS_CLASSIFICATION_ELEMENT 0xB7

// Condition and action selectors.
#define NDIS_QOS_CONDITION_DEFAULT 1
// The selector decides how ConditionField is read: as a port number for the port conditions, as an
// EtherType for NDIS_QOS_CONDITION_ETHERTYPE.
#define NDIS_QOS_CONDITION_TCP_PORT 2
#define NDIS_QOS_CONDITION_UDP_PORT 3
#define NDIS_QOS_CONDITION_TCP_OR_UDP_PORT 4
#define NDIS_QOS_CONDITION_ETHERTYPE 5
#define NDIS_QOS_CONDITION_NETDIRECT_PORT 6
#define NDIS_QOS_ACTION_PRIORITY 0

// One rule: traffic that meets the condition gets the action. Selector 5 with field 0x8906, the
// FCoE EtherType, and action 0 with field 3 sends FCoE frames at priority 3.
typedef struct _NDIS_QOS_CLASSIFICATION_ELEMENT {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_QOS_CLASSIFICATION_ELEMENT
    ULONG Flags;
    USHORT ConditionSelector;
    USHORT ConditionField;
    USHORT ActionSelector;
    USHORT ActionField;
} NDIS_QOS_CLASSIFICATION_ELEMENT, *PNDIS_QOS_CLASSIFICATION_ELEMENT;
#define NDIS_SIZEOF_QOS_CLASSIFICATION_ELEMENT_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_QOS_CLASSIFICATION_ELEMENT, ActionField)
static_assert(sizeof(NDIS_QOS_CLASSIFICATION_ELEMENT) == 16);

// Status indications carrying a parameter set.
#define NDIS_STATUS_QOS_OPERATIONAL_PARAMETERS_CHANGE ((NDIS_STATUS)0x400200A0L)
// The top two bits of both codes are 01, the informational severity, so neither reports a failure.
#define NDIS_STATUS_QOS_REMOTE_PARAMETERS_CHANGE ((NDIS_STATUS)0x400200A1L)

// ---------------------------------------------------------------------------
// Timestamps (NDIS 6.82).

#define NDIS_TIMESTAMP_CAPABILITIES_REVISION_1 1
#define NDIS_HARDWARE_CROSSTIMESTAMP_REVISION_1 1

// One byte per capability, in this order.
typedef struct _NDIS_TIMESTAMP_CAPABILITY_FLAGS {
    // The PTP flags vary by IP version, by event or all messages, and by direction, so a miniport
    // states each combination separately.
    BOOLEAN PtpV2OverUdpIPv4EventMsgReceiveHw;
    BOOLEAN PtpV2OverUdpIPv4AllMsgReceiveHw;
    BOOLEAN PtpV2OverUdpIPv4EventMsgTransmitHw;
    BOOLEAN PtpV2OverUdpIPv4AllMsgTransmitHw;
    BOOLEAN PtpV2OverUdpIPv6EventMsgReceiveHw;
    BOOLEAN PtpV2OverUdpIPv6AllMsgReceiveHw;
    BOOLEAN PtpV2OverUdpIPv6EventMsgTransmitHw;
    BOOLEAN PtpV2OverUdpIPv6AllMsgTransmitHw;
    // From here on the flags are no longer tied to PTP messages. The Tagged ones stand for
    // timestamps on packets picked out individually, the All ones for every packet in that
    // direction.
    BOOLEAN AllReceiveHw;
    BOOLEAN AllTransmitHw;
    BOOLEAN TaggedTransmitHw;
    BOOLEAN AllReceiveSw;
    BOOLEAN AllTransmitSw;
    BOOLEAN TaggedTransmitSw;
} NDIS_TIMESTAMP_CAPABILITY_FLAGS;
static_assert(sizeof(NDIS_TIMESTAMP_CAPABILITY_FLAGS) == 14);

// CrossTimestamp takes one byte at 16 and the next ULONG64 starts at 24, leaving 7 bytes of
// padding; clear the whole record before filling it so that these carry no stale data.
typedef struct _NDIS_TIMESTAMP_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG64 HardwareClockFrequencyHz;
    BOOLEAN CrossTimestamp;
    ULONG64 Reserved1;
    ULONG64 Reserved2;
    NDIS_TIMESTAMP_CAPABILITY_FLAGS TimestampFlags;
} NDIS_TIMESTAMP_CAPABILITIES, *PNDIS_TIMESTAMP_CAPABILITIES;
// 40 + 14 = 54, two bytes less than sizeof, which is rounded up to 8. A length check against
// sizeof would refuse a valid 54-byte record.
#define NDIS_SIZEOF_TIMESTAMP_CAPABILITIES_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_TIMESTAMP_CAPABILITIES, TimestampFlags)
static_assert(sizeof(NDIS_TIMESTAMP_CAPABILITIES) == 56);
static_assert(offsetof(NDIS_TIMESTAMP_CAPABILITIES, HardwareClockFrequencyHz) == 8);
static_assert(offsetof(NDIS_TIMESTAMP_CAPABILITIES, CrossTimestamp) == 16);
static_assert(offsetof(NDIS_TIMESTAMP_CAPABILITIES, TimestampFlags) == 40);
static_assert(NDIS_SIZEOF_TIMESTAMP_CAPABILITIES_REVISION_1 == 54);

// The hardware clock reading is bracketed by two system clock readings, which bounds the error
// when relating the clocks. With system readings of 1000 and 1040, the hardware value belongs to
// about 1020, give or take 20.
typedef struct _NDIS_HARDWARE_CROSSTIMESTAMP {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    ULONG64 SystemTimestamp1;
    ULONG64 HardwareClockTimestamp;
    ULONG64 SystemTimestamp2;
} NDIS_HARDWARE_CROSSTIMESTAMP, *PNDIS_HARDWARE_CROSSTIMESTAMP;
#define NDIS_SIZEOF_HARDWARE_CROSSTIMESTAMP_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_HARDWARE_CROSSTIMESTAMP, SystemTimestamp2)
static_assert(sizeof(NDIS_HARDWARE_CROSSTIMESTAMP) == 32);
static_assert(offsetof(NDIS_HARDWARE_CROSSTIMESTAMP, HardwareClockTimestamp) == 16);

#define NDIS_STATUS_TIMESTAMP_CAPABILITY ((NDIS_STATUS)0x40051000L)
#define NDIS_STATUS_TIMESTAMP_CURRENT_CONFIG ((NDIS_STATUS)0x40051001L)
