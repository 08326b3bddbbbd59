// Receive filtering and VM queues (VMQ): the records of the receive-filter OIDs, the
// capabilities a miniport reports for them and the queue-state indication.
#pragma once

#include "ndis/types.h"

// Defines the records by which receive filters and VM queues are set up, completed and torn down,
// and those in which a miniport reports its abilities and queue states. A filter names a queue by
// QueueId and carries an array of field tests, each comparing one header field with a value;
// clearing it later takes the same queue and filter ids. Queue allocation is finished by a
// separate array request in which each queue receives its own status. Variable-length records give
// offset, count and element size, so readers must walk them by those fields. Records that grew
// keep one size per revision, and the assertions hold these layouts fixed.
typedef ULONG NDIS_RECEIVE_FILTER_ID;

// The enumerations the filter records carry are LONG-wide: a caller's value outside
// the list is read as itself and refused.

typedef enum _NDIS_RECEIVE_FILTER_TYPE : LONG {
    // Zero is kept for undefined in all four enumerations, so a field left cleared does not pass
    // for a real choice.
    NdisReceiveFilterTypeUndefined = 0,
    NdisReceiveFilterTypeVMQueue = 1,
    NdisReceiveFilterTypePacketCoalescing = 2,
} NDIS_RECEIVE_FILTER_TYPE;

// The fixed LONG type lets the enumeration hold any 32-bit value with defined behaviour, so a
// check on caller data cannot be dropped by the compiler as impossible.
typedef enum _NDIS_FRAME_HEADER : LONG {
    NdisFrameHeaderUndefined = 0,
    NdisFrameHeaderMac = 1,
    NdisFrameHeaderArp = 2,
    NdisFrameHeaderIPv4 = 3,
    NdisFrameHeaderIPv6 = 4,
    NdisFrameHeaderUdp = 5,
} NDIS_FRAME_HEADER;

// MaskEqual needs both a mask and a value to compare with, and the two value unions of a field
// test give room for them.
typedef enum _NDIS_RECEIVE_FILTER_TEST : LONG {
    NdisReceiveFilterTestUndefined = 0,
    NdisReceiveFilterTestEqual = 1,
    NdisReceiveFilterTestMaskEqual = 2,
    NdisReceiveFilterTestNotEqual = 3,
} NDIS_RECEIVE_FILTER_TEST;

// The matching capability bits are 1 << (value - 1): DestinationAddress, 1, is 0x1 in
// SupportedMacHeaderFields, and VlanId, 4, is 0x8.
typedef enum _NDIS_MAC_HEADER_FIELD : LONG {
    NdisMacHeaderFieldUndefined = 0,
    NdisMacHeaderFieldDestinationAddress = 1,
    NdisMacHeaderFieldSourceAddress = 2,
    NdisMacHeaderFieldProtocol = 3,
    NdisMacHeaderFieldVlanId = 4,
    NdisMacHeaderFieldPriority = 5,
    NdisMacHeaderFieldPacketType = 6,
} NDIS_MAC_HEADER_FIELD;

// ---------------------------------------------------------------------------
// OID_RECEIVE_FILTER_SET_FILTER: the filter, then an array of field tests at
// FieldParametersArrayOffset from its start.

#define NDIS_RECEIVE_FILTER_FIELD_MAC_HEADER_VLAN_UNTAGGED_OR_ZERO 0x00000001

// One test on one header field. FrameHeader picks the header, HeaderField the field within it, and
// ReceiveFilterTest the comparison.
typedef struct _NDIS_RECEIVE_FILTER_FIELD_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1 or 2
    ULONG Flags;
    NDIS_FRAME_HEADER FrameHeader;
    NDIS_RECEIVE_FILTER_TEST ReceiveFilterTest;
    // FrameHeader tells which member is valid: MacHeaderField for NdisFrameHeaderMac,
    // HeaderFieldValue for the others. Both are 4 bytes, so an unexpected value can be read
    // through either.
    union {
        NDIS_MAC_HEADER_FIELD MacHeaderField;
        ULONG HeaderFieldValue;  // the field of the other frame headers
    } HeaderField;
    // The field under test decides the width and so the member to use; a MAC address takes the
    // first six bytes of FieldByteArrayValue. The ULONG64 member forces 8-byte alignment, which is
    // why the union starts at 24 although HeaderField ends at 20.
    union {
        UCHAR FieldByteValue;
        USHORT FieldShortValue;
        ULONG FieldLongValue;
        ULONG64 FieldLong64Value;
        UCHAR FieldByteArrayValue[16];
    } FieldValue;
    union {
        UCHAR ResultByteValue;
        USHORT ResultShortValue;
        ULONG ResultLongValue;
        ULONG64 ResultLong64Value;
        UCHAR ResultByteArrayValue[16];
    } ResultValue;
} NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, *PNDIS_RECEIVE_FILTER_FIELD_PARAMETERS;
#define NDIS_RECEIVE_FILTER_FIELD_PARAMETERS_REVISION_1 1
// Revision 2 adds no member to this structure, so the revision 1 size of 56 covers both.
#define NDIS_RECEIVE_FILTER_FIELD_PARAMETERS_REVISION_2 2
#define NDIS_SIZEOF_RECEIVE_FILTER_FIELD_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, ResultValue)
static_assert(offsetof(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, HeaderField) == 16);
static_assert(offsetof(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, FieldValue) == 24);
static_assert(offsetof(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS, ResultValue) == 40);
static_assert(sizeof(NDIS_RECEIVE_FILTER_FIELD_PARAMETERS) == 56);

// Flags of the filter: the test applies to the inner MAC header of an encapsulated
// frame.
#define NDIS_RECEIVE_FILTER_PACKET_ENCAPSULATION 0x00000002

// The record and its field tests share one buffer. Two 56-byte tests at offset 48 lie at 48 and
// 104, and the buffer must hold at least 160 bytes.
typedef struct _NDIS_RECEIVE_FILTER_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    NDIS_RECEIVE_FILTER_TYPE FilterType;
    ULONG QueueId;
    NDIS_RECEIVE_FILTER_ID FilterId;  // NDIS's, 1 and up
    // Offset, count and element size come from the caller and must be checked together against the
    // buffer length. Do the multiplication in 64 bits: 0x10000 elements of 0x10000 bytes wrap to 0
    // in a ULONG.
    ULONG FieldParametersArrayOffset;
    ULONG FieldParametersArrayNumElements;
    ULONG FieldParametersArrayElementSize;
    ULONG RequestedFilterIdBitCount;
    // Revision 2 (NDIS 6.30).
    ULONG MaxCoalescingDelay;
    // Present only in a revision 2 record; check the revision and size first, as a revision 1
    // record ends at byte 36 and this field lies at 40.
    ULONG VPortId;
} NDIS_RECEIVE_FILTER_PARAMETERS, *PNDIS_RECEIVE_FILTER_PARAMETERS;
#define NDIS_RECEIVE_FILTER_PARAMETERS_REVISION_1 1
#define NDIS_RECEIVE_FILTER_PARAMETERS_REVISION_2 2
#define NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_FILTER_PARAMETERS, RequestedFilterIdBitCount)
#define NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_2 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_FILTER_PARAMETERS, VPortId)
static_assert(offsetof(NDIS_RECEIVE_FILTER_PARAMETERS, FilterId) == 16);
static_assert(offsetof(NDIS_RECEIVE_FILTER_PARAMETERS, FieldParametersArrayOffset) == 20);
static_assert(NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_1 == 36);
static_assert(NDIS_SIZEOF_RECEIVE_FILTER_PARAMETERS_REVISION_2 == 44);

// OID_RECEIVE_FILTER_CLEAR_FILTER.
typedef struct _NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    ULONG QueueId;
    // The id the filter was set with; it is matched together with QueueId.
    NDIS_RECEIVE_FILTER_ID FilterId;
} NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS, *PNDIS_RECEIVE_FILTER_CLEAR_PARAMETERS;
#define NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_FILTER_CLEAR_PARAMETERS, FilterId)
static_assert(NDIS_SIZEOF_RECEIVE_FILTER_CLEAR_PARAMETERS_REVISION_1 == 16);

// ---------------------------------------------------------------------------
// Queues: OID_RECEIVE_FILTER_FREE_QUEUE and OID_RECEIVE_FILTER_QUEUE_ALLOCATION_COMPLETE
// (an array header with NumElements elements of ElementSize bytes from
// FirstElementOffset, each completed in place). The allocation's own record is
// NDIS_RECEIVE_QUEUE_PARAMETERS (oid_records.h).

typedef struct _NDIS_RECEIVE_QUEUE_FREE_PARAMETERS {
    // Carries only the queue's id, so the receiver must find the queue's state by looking it up.
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    ULONG QueueId;
} NDIS_RECEIVE_QUEUE_FREE_PARAMETERS, *PNDIS_RECEIVE_QUEUE_FREE_PARAMETERS;
#define NDIS_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_QUEUE_FREE_PARAMETERS, QueueId)
static_assert(NDIS_SIZEOF_RECEIVE_QUEUE_FREE_PARAMETERS_REVISION_1 == 12);

// One queue's element in the completion array. The caller fills in QueueId and reads
// CompletionStatus back from the same memory, so one queue can fail while others succeed.
typedef struct _NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    ULONG QueueId;
    NDIS_STATUS CompletionStatus;  // written by the miniport
} NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS, *PNDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS;
#define NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS, CompletionStatus)
static_assert(NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_PARAMETERS_REVISION_1 == 16);

// Two 16-byte elements placed straight after this 20-byte header start at 20 and 36 and end at 52;
// the second CompletionStatus is then at 36 + 12 = 48. Every member involved is 4 bytes wide or
// less, so offset 20 is aligned well enough.
typedef struct _NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    ULONG NumElements;
    ULONG FirstElementOffset;
    ULONG ElementSize;
} NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY, *PNDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY;
#define NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1 1
#define NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY, ElementSize)
static_assert(NDIS_SIZEOF_RECEIVE_QUEUE_ALLOCATION_COMPLETE_ARRAY_REVISION_1 == 20);

// NDIS_STATUS_RECEIVE_QUEUE_STATE: a queue's operational state changed (values of
// NDIS_RECEIVE_QUEUE_OPERATIONAL_STATE).
#define NDIS_STATUS_RECEIVE_QUEUE_STATE ((NDIS_STATUS)0x4002000DL)

typedef struct _NDIS_RECEIVE_QUEUE_STATE {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    ULONG QueueId;
    // A plain ULONG here, so a value of the state enumeration must be converted on the way in and
    // out.
    ULONG QueueState;
} NDIS_RECEIVE_QUEUE_STATE, *PNDIS_RECEIVE_QUEUE_STATE;
#define NDIS_RECEIVE_QUEUE_STATE_REVISION_1 1
#define NDIS_SIZEOF_NDIS_RECEIVE_QUEUE_STATE_REVISION_1 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_QUEUE_STATE, QueueState)
static_assert(NDIS_SIZEOF_NDIS_RECEIVE_QUEUE_STATE_REVISION_1 == 16);

// ---------------------------------------------------------------------------
// Capabilities (hardware-assist attributes).

#define NDIS_RECEIVE_FILTER_VMQ_FILTERS_ENABLED 0x00000001
#define NDIS_RECEIVE_FILTER_PACKET_COALESCING_FILTERS_ENABLED 0x00000002
// Goes into EnabledQueueTypes, while the two bits above go into EnabledFilterTypes. It has the
// same value as the VMQ filter bit, so a mix-up compiles and goes unnoticed.
#define NDIS_RECEIVE_FILTER_VM_QUEUES_ENABLED 0x00000001

// SupportedQueueProperties.
#define NDIS_RECEIVE_FILTER_MSI_X_SUPPORTED 0x00000001
// Independent bits, combined with OR: MSI-X with VM queues is 0x3. Bit 0x20 has no name in this
// list.
#define NDIS_RECEIVE_FILTER_VM_QUEUE_SUPPORTED 0x00000002
#define NDIS_RECEIVE_FILTER_LOOKAHEAD_SPLIT_SUPPORTED 0x00000004
#define NDIS_RECEIVE_FILTER_DYNAMIC_PROCESSOR_AFFINITY_CHANGE_SUPPORTED 0x00000008
#define NDIS_RECEIVE_FILTER_INTERRUPT_VECTOR_COALESCING_SUPPORTED 0x00000010
#define NDIS_RECEIVE_FILTER_IMPLAT_MIN_OF_QUEUES_MODE 0x00000040

// SupportedFilterTests, SupportedHeaders, SupportedMacHeaderFields.
#define NDIS_RECEIVE_FILTER_TEST_HEADER_FIELD_EQUAL_SUPPORTED 0x00000001
// The next values repeat 0x1 because each belongs to a different capability field: tests, headers,
// then MAC header fields.
#define NDIS_RECEIVE_FILTER_MAC_HEADER_SUPPORTED 0x00000001
#define NDIS_RECEIVE_FILTER_MAC_HEADER_DEST_ADDR_SUPPORTED 0x00000001
#define NDIS_RECEIVE_FILTER_MAC_HEADER_VLAN_ID_SUPPORTED 0x00000008

// The header and thirteen ULONGs make up revision 1, 4 + 13 * 4 = 56 bytes; seven more bring
// revision 2 to 84. With no padding, each limit can be checked against the record's size by its
// plain offset.
typedef struct _NDIS_RECEIVE_FILTER_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    ULONG EnabledFilterTypes;
    ULONG EnabledQueueTypes;
    ULONG NumQueues;
    ULONG SupportedQueueProperties;
    ULONG SupportedFilterTests;
    ULONG SupportedHeaders;
    ULONG SupportedMacHeaderFields;
    ULONG MaxMacHeaderFilters;
    ULONG MaxQueueGroups;
    ULONG MaxQueuesPerQueueGroup;
    // The two split sizes have meaning only along with
    // NDIS_RECEIVE_FILTER_LOOKAHEAD_SPLIT_SUPPORTED.
    ULONG MinLookaheadSplitSize;
    ULONG MaxLookaheadSplitSize;
    // Revision 2 (NDIS 6.30).
    ULONG SupportedARPHeaderFields;
    ULONG SupportedIPv4HeaderFields;
    ULONG SupportedIPv6HeaderFields;
    ULONG SupportedUdpHeaderFields;
    // This limit and the next concern packet coalescing filters, not the VM queue filters that
    // MaxMacHeaderFilters relates to.
    ULONG MaxFieldTestsPerPacketCoalescingFilter;
    ULONG MaxPacketCoalescingFilters;
    ULONG NdisReserved;
} NDIS_RECEIVE_FILTER_CAPABILITIES, *PNDIS_RECEIVE_FILTER_CAPABILITIES;
#define NDIS_RECEIVE_FILTER_CAPABILITIES_REVISION_1 1
#define NDIS_RECEIVE_FILTER_CAPABILITIES_REVISION_2 2
#define NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_FILTER_CAPABILITIES, MaxLookaheadSplitSize)
// Includes NdisReserved, so a revision 2 record must have room for it even though it carries no
// capability.
#define NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_2 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_FILTER_CAPABILITIES, NdisReserved)
static_assert(NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_1 == 56);
static_assert(NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_2 == 84);
