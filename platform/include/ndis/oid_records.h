// Records of the set and method OIDs that have no header of their own: header-data
// split and the receive-queue parameters.
#pragma once

#include "ndis/types.h"

// ---------------------------------------------------------------------------
// OID_GEN_HD_SPLIT_PARAMETERS.

#define NDIS_HD_SPLIT_COMBINE_ALL_HEADERS 0x00000001

// The header takes 4 bytes and the flags word 4, which gives the size of 8 asserted below.
typedef struct _NDIS_HD_SPLIT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG HDSplitCombineFlags;
} NDIS_HD_SPLIT_PARAMETERS, *PNDIS_HD_SPLIT_PARAMETERS;
#define NDIS_HD_SPLIT_PARAMETERS_REVISION_1 1
#define NDIS_SIZEOF_HD_SPLIT_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_HD_SPLIT_PARAMETERS, HDSplitCombineFlags)
static_assert(NDIS_SIZEOF_HD_SPLIT_PARAMETERS_REVISION_1 == 8);

// ---------------------------------------------------------------------------
// OID_RECEIVE_FILTER_ALLOCATE_QUEUE and OID_RECEIVE_FILTER_QUEUE_PARAMETERS.

typedef ULONG NDIS_RECEIVE_QUEUE_ID;
// Both ids are plain ULONGs, so the compiler won't object when a queue id is passed where a group
// id belongs.
typedef ULONG NDIS_RECEIVE_QUEUE_GROUP_ID;

// Enumerations in records a caller fills hold whatever it wrote: each has the width of
// a LONG, so a value outside the list is read as itself and refused, not undefined.
typedef enum _NDIS_RECEIVE_QUEUE_TYPE : LONG {
    NdisReceiveQueueTypeUnspecified = 0,
    NdisReceiveQueueTypeVMQueue = 1,
} NDIS_RECEIVE_QUEUE_TYPE;

typedef enum _NDIS_RECEIVE_QUEUE_OPERATIONAL_STATE {
    NdisReceiveQueueOperationalStateUndefined = 0,
    NdisReceiveQueueOperationalStateRunning = 1,
    NdisReceiveQueueOperationalStatePaused = 2,
    NdisReceiveQueueOperationalStateDmaStopped = 3,
} NDIS_RECEIVE_QUEUE_OPERATIONAL_STATE;

#define NDIS_MAX_VM_NAME_LENGTH 256
#define NDIS_MAX_QUEUE_NAME_LENGTH 256

typedef struct _NDIS_VM_NAME {
    // Counts bytes, not characters: a name of 5 characters has length 10. The buffer holds 512
    // bytes, and a name that fills it leaves no room for a terminator, so readers must go by the
    // length and bound it by the buffer size.
    USHORT NameLength;  // bytes
    WCHAR NameBuffer[NDIS_MAX_VM_NAME_LENGTH];
} NDIS_VM_NAME;
typedef struct _NDIS_QUEUE_NAME {
    USHORT NameLength;  // bytes
    WCHAR NameBuffer[NDIS_MAX_QUEUE_NAME_LENGTH];
} NDIS_QUEUE_NAME;
static_assert(sizeof(NDIS_VM_NAME) == 514 && sizeof(NDIS_QUEUE_NAME) == 514);

// Flags: what a parameters request changes.
#define NDIS_RECEIVE_QUEUE_PARAMETERS_PER_QUEUE_RECEIVE_INDICATION 0x00000001
#define NDIS_RECEIVE_QUEUE_PARAMETERS_LOOKAHEAD_SPLIT_REQUIRED 0x00000002
// From this bit up, the flags mark which members of the record carry a change, while the two low
// bits above are settings of the queue itself. A request that changes the affinity and the name
// carries 0x00020000 | 0x00080000 = 0x000A0000.
#define NDIS_RECEIVE_QUEUE_PARAMETERS_FLAGS_CHANGED 0x00010000
#define NDIS_RECEIVE_QUEUE_PARAMETERS_PROCESSOR_AFFINITY_CHANGED 0x00020000
#define NDIS_RECEIVE_QUEUE_PARAMETERS_SUGGESTED_RECV_BUFFER_NUMBERS_CHANGED 0x00040000
#define NDIS_RECEIVE_QUEUE_PARAMETERS_NAME_CHANGED 0x00080000
#define NDIS_RECEIVE_QUEUE_PARAMETERS_INTERRUPT_COALESCING_DOMAIN_ID_CHANGED 0x00100000
#define NDIS_RECEIVE_QUEUE_PARAMETERS_QOS_SQ_ID_CHANGED 0x00200000

// Later revisions append after QueueName, so the offsets of older members stay put. The two names
// take 1028 bytes of the record, which is a lot for a kernel stack.
typedef struct _NDIS_RECEIVE_QUEUE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT
    ULONG Flags;
    NDIS_RECEIVE_QUEUE_TYPE QueueType;
    NDIS_RECEIVE_QUEUE_ID QueueId;
    NDIS_RECEIVE_QUEUE_GROUP_ID QueueGroupId;
    GROUP_AFFINITY ProcessorAffinity;
    ULONG NumSuggestedReceiveBuffers;
    ULONG MSIXTableEntry;
    ULONG LookaheadSize;
    NDIS_VM_NAME VmName;
    NDIS_QUEUE_NAME QueueName;
    // Revision 2.
    ULONG PortId;
    // Revision 3 (NDIS 6.30).
    ULONG InterruptCoalescingDomainId;
    NDIS_RECEIVE_QUEUE_OPERATIONAL_STATE QueueState;
} NDIS_RECEIVE_QUEUE_PARAMETERS, *PNDIS_RECEIVE_QUEUE_PARAMETERS;
#define NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_1 1
#define NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_2 2
#define NDIS_RECEIVE_QUEUE_PARAMETERS_REVISION_3 3
#define NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_2 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_QUEUE_PARAMETERS, PortId)
#define NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_QUEUE_PARAMETERS, QueueState)
static_assert(offsetof(NDIS_RECEIVE_QUEUE_PARAMETERS, Flags) == 4);
static_assert(offsetof(NDIS_RECEIVE_QUEUE_PARAMETERS, QueueId) == 12);
// QueueGroupId ends at 20, and the affinity mask needs 8-byte alignment, so four bytes of padding
// come first.
static_assert(offsetof(NDIS_RECEIVE_QUEUE_PARAMETERS, ProcessorAffinity) == 24);
// The affinity takes 16 bytes and the three ULONGs after it 12, so 24 + 16 + 12 = 52.
static_assert(offsetof(NDIS_RECEIVE_QUEUE_PARAMETERS, VmName) == 52);
// Two names of 514 bytes from offset 52 end at 1080, and PortId adds 4.
static_assert(NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_2 == 1084);
// Two more 4-byte members give 1092. sizeof the record is 1096 because of its 8-byte alignment, so
// use this macro and not sizeof when checking a buffer length.
static_assert(NDIS_SIZEOF_RECEIVE_QUEUE_PARAMETERS_REVISION_3 == 1092);
