// Receive-side scaling parameters as the protocol sets them: the classic record of
// OID_GEN_RECEIVE_SCALE_PARAMETERS, the RSSv2 record of OID_GEN_RECEIVE_SCALE_PARAMETERS_V2
// and the per-entry moves of OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES.
#pragma once

#include "ndis/types.h"

// ---------------------------------------------------------------------------
// OID_GEN_RECEIVE_SCALE_PARAMETERS. The indirection table (PROCESSOR_NUMBER entries) and
// the secret key follow the record at the offsets it names, from its start.

// Flags: what the request leaves as it is, or that it turns RSS off.
#define NDIS_RSS_PARAM_FLAG_BASE_CPU_UNCHANGED 0x0001
#define NDIS_RSS_PARAM_FLAG_HASH_INFO_UNCHANGED 0x0002
#define NDIS_RSS_PARAM_FLAG_ITABLE_UNCHANGED 0x0004
#define NDIS_RSS_PARAM_FLAG_HASH_KEY_UNCHANGED 0x0008
#define NDIS_RSS_PARAM_FLAG_DISABLE_RSS 0x0010
#define NDIS_RSS_PARAM_FLAG_DEFAULT_PROCESSOR_UNCHANGED 0x0020

// The largest key NDIS hands a miniport.
#define NDIS_RSS_HASH_SECRET_KEY_MAX_SIZE_REVISION_1 40

typedef struct _NDIS_RECEIVE_SCALE_PARAMETERS {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_RSS_PARAMETERS
    USHORT Flags;
    USHORT BaseCpuNumber;
    ULONG HashInformation;
    USHORT IndirectionTableSize;  // bytes
    ULONG IndirectionTableOffset;
    USHORT HashSecretKeySize;  // bytes
    ULONG HashSecretKeyOffset;
    // Revision 2.
    ULONG ProcessorMasksOffset;
    ULONG NumberOfProcessorMasks;
    ULONG ProcessorMasksEntrySize;
    // Revision 3.
    ULONG DefaultProcessorNumber;
} NDIS_RECEIVE_SCALE_PARAMETERS, *PNDIS_RECEIVE_SCALE_PARAMETERS;

#define NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_1 1
#define NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_2 2
#define NDIS_RECEIVE_SCALE_PARAMETERS_REVISION_3 3
#define NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_SCALE_PARAMETERS, HashSecretKeyOffset)
#define NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_2 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_SCALE_PARAMETERS, ProcessorMasksEntrySize)
#define NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_3 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_SCALE_PARAMETERS, DefaultProcessorNumber)

static_assert(NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_1 == 28);
static_assert(NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_2 == 40);
static_assert(NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_REVISION_3 == 44);
static_assert(sizeof(NDIS_RECEIVE_SCALE_PARAMETERS) == 44);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS, Flags) == 4);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS, BaseCpuNumber) == 6);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS, HashInformation) == 8);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS, IndirectionTableSize) == 12);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS, IndirectionTableOffset) == 16);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS, HashSecretKeySize) == 20);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS, HashSecretKeyOffset) == 24);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS, ProcessorMasksOffset) == 28);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS, DefaultProcessorNumber) == 40);

// ---------------------------------------------------------------------------
// OID_GEN_RECEIVE_SCALE_PARAMETERS_V2. The key follows at HashSecretKeyOffset; the
// table itself moves entry by entry (OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES).

// Flags: RSS on, and which of the other fields the request changes.
#define NDIS_RECEIVE_SCALE_PARAM_ENABLE_RSS 0x00000001
#define NDIS_RECEIVE_SCALE_PARAM_HASH_INFO_CHANGED 0x00000002
#define NDIS_RECEIVE_SCALE_PARAM_HASH_KEY_CHANGED 0x00000004
#define NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_QUEUES_CHANGED 0x00000008
#define NDIS_RECEIVE_SCALE_PARAM_NUMBER_OF_ENTRIES_CHANGED 0x00000010

typedef struct _NDIS_RECEIVE_SCALE_PARAMETERS_V2 {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_RSS_PARAMETERS_V2 (or _RSS_PARAMETERS)
    ULONG Flags;
    ULONG HashInformation;
    USHORT HashSecretKeySize;
    ULONG HashSecretKeyOffset;
    ULONG NumberOfQueues;
    ULONG NumberOfIndirectionTableEntries;
} NDIS_RECEIVE_SCALE_PARAMETERS_V2, *PNDIS_RECEIVE_SCALE_PARAMETERS_V2;

#define NDIS_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1 1
#define NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RECEIVE_SCALE_PARAMETERS_V2, NumberOfIndirectionTableEntries)

static_assert(NDIS_SIZEOF_RECEIVE_SCALE_PARAMETERS_V2_REVISION_1 == 28);
static_assert(sizeof(NDIS_RECEIVE_SCALE_PARAMETERS_V2) == 28);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS_V2, Flags) == 4);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS_V2, HashInformation) == 8);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS_V2, HashSecretKeySize) == 12);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS_V2, HashSecretKeyOffset) == 16);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS_V2, NumberOfQueues) == 20);
static_assert(offsetof(NDIS_RECEIVE_SCALE_PARAMETERS_V2, NumberOfIndirectionTableEntries) == 24);

// ---------------------------------------------------------------------------
// OID_GEN_RSS_SET_INDIRECTION_TABLE_ENTRIES (method): a head and an array of entries,
// each moved on its own and answered in its own EntryStatus.

// Entry flags: the entry moves the VPort's primary or default processor instead of a
// table slot.
#define NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_PRIMARY_PROCESSOR 0x00000001
#define NDIS_RSS_SET_INDIRECTION_ENTRY_FLAG_DEFAULT_PROCESSOR 0x00000002

typedef struct _NDIS_RSS_SET_INDIRECTION_ENTRY {
    ULONG SwitchId;
    ULONG VPortId;
    ULONG Flags;
    USHORT IndirectionTableIndex;
    PROCESSOR_NUMBER TargetProcessorNumber;
    NDIS_STATUS EntryStatus;  // NDIS_STATUS_PENDING in, the result out
} NDIS_RSS_SET_INDIRECTION_ENTRY, *PNDIS_RSS_SET_INDIRECTION_ENTRY;

static_assert(sizeof(NDIS_RSS_SET_INDIRECTION_ENTRY) == 24);
static_assert(offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, VPortId) == 4);
static_assert(offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, Flags) == 8);
static_assert(offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, IndirectionTableIndex) == 12);
static_assert(offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, TargetProcessorNumber) == 14);
static_assert(offsetof(NDIS_RSS_SET_INDIRECTION_ENTRY, EntryStatus) == 20);

typedef struct _NDIS_RSS_SET_INDIRECTION_ENTRIES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_RSS_SET_INDIRECTION_ENTRIES (or _DEFAULT)
    ULONG Flags;
    ULONG RssEntrySize;
    ULONG RssEntryTableOffset;  // from the start of this record
    ULONG NumberOfRssEntries;
} NDIS_RSS_SET_INDIRECTION_ENTRIES, *PNDIS_RSS_SET_INDIRECTION_ENTRIES;

#define NDIS_RSS_SET_INDIRECTION_ENTRIES_REVISION_1 1
#define NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RSS_SET_INDIRECTION_ENTRIES, NumberOfRssEntries)

static_assert(NDIS_SIZEOF_RSS_SET_INDIRECTION_ENTRIES_REVISION_1 == 20);
static_assert(offsetof(NDIS_RSS_SET_INDIRECTION_ENTRIES, Flags) == 4);
static_assert(offsetof(NDIS_RSS_SET_INDIRECTION_ENTRIES, RssEntryTableOffset) == 12);
static_assert(offsetof(NDIS_RSS_SET_INDIRECTION_ENTRIES, NumberOfRssEntries) == 16);
