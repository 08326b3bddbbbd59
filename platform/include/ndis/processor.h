// Processor topology as NDIS reports it: the extended system information, the legacy
// (single group) record, and the processors RSS may use.
#pragma once

#include "ndis/types.h"

#define MAXIMUM_PROC_PER_GROUP 64

typedef enum _NDIS_PROCESSOR_VENDOR {
    NdisProcessorVendorUnknown,
    NdisProcessorVendorGenuinIntel,
    NdisProcessorVendorGenuineIntel = NdisProcessorVendorGenuinIntel,
    NdisProcessorVendorAuthenticAMD
} NDIS_PROCESSOR_VENDOR, *PNDIS_PROCESSOR_VENDOR;

// ---------------------------------------------------------------------------
// NdisGetProcessorInformationEx: a header followed by one entry per processor.

typedef struct _NDIS_PROCESSOR_INFO_EX {
    ULONG ProcessorIndex;
    PROCESSOR_NUMBER ProcNum;
    ULONG SocketId;
    ULONG CoreId;
    ULONG HyperThreadID;
    USHORT NodeId;
    USHORT NodeDistance;
} NDIS_PROCESSOR_INFO_EX, *PNDIS_PROCESSOR_INFO_EX;
static_assert(sizeof(NDIS_PROCESSOR_INFO_EX) == 24);

typedef struct _NDIS_SYSTEM_PROCESSOR_INFO_EX {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    NDIS_PROCESSOR_VENDOR ProcessorVendor;
    ULONG NumSockets;
    ULONG NumCores;
    ULONG NumCoresPerSocket;
    ULONG MaxHyperThreadingProcsPerCore;
    ULONG ProcessorInfoOffset;  // from the start of this record
    ULONG NumberOfProcessors;
    ULONG ProcessorInfoEntrySize;
} NDIS_SYSTEM_PROCESSOR_INFO_EX, *PNDIS_SYSTEM_PROCESSOR_INFO_EX;
#define NDIS_SYSTEM_PROCESSOR_INFO_EX_REVISION_1 1
#define NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_EX_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_SYSTEM_PROCESSOR_INFO_EX, ProcessorInfoEntrySize)
static_assert(NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_EX_REVISION_1 == 40);

// With Size too small for the whole answer, returns NDIS_STATUS_BUFFER_TOO_SHORT and
// the size needed in *SizeNeeded; the buffer may then be NULL.
NDIS_STATUS NdisGetProcessorInformationEx(NDIS_HANDLE NdisHandle, PNDIS_SYSTEM_PROCESSOR_INFO_EX SystemProcessorInfo,
                                          SIZE_T Size, PSIZE_T SizeNeeded);

// ---------------------------------------------------------------------------
// NdisGetProcessorInformation: the processors of group 0 only.

typedef struct _NDIS_PROCESSOR_INFO {
    ULONG CpuNumber;
    ULONG PhysicalPackageId;
    ULONG CoreId;
    ULONG HyperThreadID;
} NDIS_PROCESSOR_INFO, *PNDIS_PROCESSOR_INFO;
static_assert(sizeof(NDIS_PROCESSOR_INFO) == 16);

typedef struct _NDIS_SYSTEM_PROCESSOR_INFO {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    NDIS_PROCESSOR_VENDOR ProcessorVendor;
    ULONG NumSockets;
    ULONG NumCores;
    ULONG NumCoresPerSocket;
    ULONG MaxHyperThreadingCpusPerCore;
    ULONG RssBaseCpu;
    ULONG RssCpuCount;
    // The caller's array of MAXIMUM_PROC_PER_GROUP bytes that receives the numbers of
    // the processors RSS may use (left alone when NULL).
    PUCHAR RssProcessors;
    NDIS_PROCESSOR_INFO CpuInfo[MAXIMUM_PROC_PER_GROUP];
} NDIS_SYSTEM_PROCESSOR_INFO, *PNDIS_SYSTEM_PROCESSOR_INFO;
#define NDIS_SYSTEM_PROCESSOR_INFO_REVISION_1 1
#define NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_SYSTEM_PROCESSOR_INFO, CpuInfo)
static_assert(NDIS_SIZEOF_SYSTEM_PROCESSOR_INFO_REVISION_1 == 1072);
static_assert(offsetof(NDIS_SYSTEM_PROCESSOR_INFO, RssProcessors) == 40);

// The caller sets the header (and RssProcessors, if it wants the list).
NDIS_STATUS NdisGetProcessorInformation(PNDIS_SYSTEM_PROCESSOR_INFO SystemProcessorInfo);

// ---------------------------------------------------------------------------
// NdisGetRssProcessorInformation: a header followed by one entry per RSS processor.

typedef struct _NDIS_RSS_PROCESSOR {
    PROCESSOR_NUMBER ProcNum;
    USHORT PreferenceIndex;
    USHORT Reserved;
} NDIS_RSS_PROCESSOR, *PNDIS_RSS_PROCESSOR;
static_assert(sizeof(NDIS_RSS_PROCESSOR) == 8);

typedef struct _NDIS_RSS_PROCESSOR_INFO {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    ULONG Flags;
    PROCESSOR_NUMBER RssBaseProcessor;
    ULONG MaxNumRssProcessors;
    USHORT PreferredNumaNode;
    ULONG RssProcessorArrayOffset;  // from the start of this record
    ULONG RssProcessorCount;
    ULONG RssProcessorEntrySize;
    ULONG Reserved2[2];  // revision 2 fields this NDIS leaves 0
} NDIS_RSS_PROCESSOR_INFO, *PNDIS_RSS_PROCESSOR_INFO;
#define NDIS_RSS_PROCESSOR_INFO_REVISION_1 1
#define NDIS_SIZEOF_RSS_PROCESSOR_INFO_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_RSS_PROCESSOR_INFO, RssProcessorEntrySize)
static_assert(NDIS_SIZEOF_RSS_PROCESSOR_INFO_REVISION_1 == 32);
static_assert(sizeof(NDIS_RSS_PROCESSOR_INFO) == 40);
static_assert(offsetof(NDIS_RSS_PROCESSOR_INFO, PreferredNumaNode) == 16);

// *Size in: the buffer's size; out: the size used, or needed with
// NDIS_STATUS_BUFFER_TOO_SHORT.
NDIS_STATUS NdisGetRssProcessorInformation(NDIS_HANDLE NdisHandle, PNDIS_RSS_PROCESSOR_INFO RssProcessorInfo,
                                           PSIZE_T Size);
