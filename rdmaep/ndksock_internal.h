// The endpoint library's internal routines, shared by its files and its tests.
#pragma once

#include "ndksock.h"

// Pool tags, one per kind of block (the four bytes as stored in memory).
#define NDKSOCK_TAG_ADAPTER 'pada'       // "adap"
#define NDKSOCK_TAG_ADAPTER_INFO 'iada'  // "adai"
#define NDKSOCK_TAG_ALIAS 'ftni'         // "intf"
#define NDKSOCK_TAG_SOCKET 'kcos'        // "sock"
#define NDKSOCK_TAG_LOCAL_ADDRESS '0dal'   // "lad0"
#define NDKSOCK_TAG_REMOTE_ADDRESS '0dar'  // "rad0"
#define NDKSOCK_TAG_RECEIVE_RESULTS 'qcer'  // "recq"
#define NDKSOCK_TAG_SEND_RESULTS 'rqcs'     // "scqr"
#define NDKSOCK_TAG_REQUEST 'rwdr'          // "rdwr"
#define NDKSOCK_TAG_SGE_COPY '0lgs'         // "sgl0"
#define NDKSOCK_TAG_OPERATION 'repo'        // "oper"
#define NDKSOCK_TAG_RECV_BUFFER 'bmal'      // "lamb"
#define NDKSOCK_TAG_RECV_SGES 'smal'        // "lams"
#define NDKSOCK_TAG_MR_ENTRY 'bkdn'         // "ndkb"
#define NDKSOCK_TAG_MAPPING '0mal'          // "lam0"
#define NDKSOCK_TAG_PAGES '1mal'            // "lam1"
#define NDKSOCK_TAG_SGE_LIST 'lgsn'         // "nsgl"
#define NDKSOCK_TAG_SGE_ARRAY 'egsn'        // "nsge"
#define NDKSOCK_TAG_REGISTER_HOLDER 'xtcr'   // "rctx"
#define NDKSOCK_TAG_INVALIDATE_HOLDER '0xtc' // "ctx0"
#define NDKSOCK_TAG_WORK_ITEM 'kwdn'        // "ndwk"

// Pages a cached page buffer holds: a 256 KiB buffer at any offset.
#define NDKSOCK_CACHED_PAGES 65u

// ---- Provider access (provider_access.cpp) ----
PVOID NdkSockAlloc(SIZE_T Size, ULONG Tag);
void NdkSockFreePool(PVOID Block);
PIO_WORKITEM NdkSockAllocWorkItem(void);
void NdkSockQueueWorkItem(PIO_WORKITEM WorkItem, PIO_WORKITEM_ROUTINE Routine, NdkSocket* Endpoint);
void NdkSockFreeWorkItem(PIO_WORKITEM WorkItem);

NTSTATUS NdkSockOpenAdapter(ULONG InterfaceIndex, NdkSockAdapter* Adapter);
NTSTATUS NdkSockCloseAdapter(NDK_ADAPTER* Adapter);
NTSTATUS NdkSockQueryAdapterInfo(NDK_ADAPTER* Adapter, NDK_ADAPTER_INFO* Info);
// Derives the limits of an adapter record from its information (step 3 of the attach).
void NdkSockDeriveLimits(const NDK_ADAPTER_INFO* Info, NdkSockAdapter* Adapter);
NTSTATUS NdkSockAttachAdapter(ULONG InterfaceIndex, NdkSocket* Endpoint);
void NdkSockFreeAdapter(NdkSockAdapter* Adapter);
ULONG NdkSockAddressLength(const SOCKADDR* Address);

NTSTATUS NdkSockCreatePd(NDK_ADAPTER* Adapter, NDK_PD** Pd);
NTSTATUS NdkSockCreateConnector(NDK_ADAPTER* Adapter, NDK_CONNECTOR** Connector);
NTSTATUS NdkSockCreateCq(NDK_ADAPTER* Adapter, ULONG Depth, NDK_FN_CQ_NOTIFICATION_CALLBACK* Notify, PVOID Context,
                         GROUP_AFFINITY* Affinity, NDK_CQ** Cq);
NTSTATUS NdkSockCreateMr(NDK_PD* Pd, NDK_MR** Mr);
NTSTATUS NdkSockCreateQp(NDK_PD* Pd, NDK_CQ* ReceiveCq, NDK_CQ* SendCq, PVOID Context, ULONG ReceiveDepth,
                         ULONG SendDepth, ULONG ReceiveSge, ULONG SendSge, NDK_QP** Qp);
NTSTATUS NdkSockInitFastRegisterMr(NDK_MR* Mr, ULONG PageCount);
NTSTATUS NdkSockConnectQp(NdkSocket* Endpoint, ULONG LocalLength, ULONG RemoteLength);
NTSTATUS NdkSockCompleteConnect(NdkSocket* Endpoint);
// What the provider owes the endpoint (a create's or request's answer, a close's end,
// the connector's disconnect) has no bound here: what was handed over stays the
// provider's until it answers. A wait that lasts minutes is a hang, and a line at error
// level each NdkSockWaitTraceSeconds names what it waits for, so that a hang found later
// names itself. The wait itself is unchanged: giving up would free what is still in use.
constexpr ULONG NdkSockWaitTraceSeconds = 60;
void NdkSockWaitForProvider(PKEVENT Event, const char* What, const void* Object);
// Starts the object's close; Done runs once with Context when it has ended, at once when
// the close did not pend. Returns the close's own status.
NTSTATUS NdkSockStartClose(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Done, PVOID Context);
// Closes the object and waits for the close to end.
NTSTATUS NdkSockCloseObject(NDK_OBJECT_HEADER* Object);
void NdkSockCloseObjectAsync(NDK_OBJECT_HEADER* Object);

template <typename T>
inline NDK_OBJECT_HEADER* NdkSockHeader(T* Object)
{
    return reinterpret_cast<NDK_OBJECT_HEADER*>(Object);
}

// ---- Endpoint lifecycle (endpoint_lifecycle.cpp) ----
LONG NdkSockGetState(const NdkSocket* Endpoint);
void NdkSockDisconnect(NdkSocket* Endpoint, BOOLEAN Wait);
void NdkSockDisconnectAndWait(NdkSocket* Endpoint);
NTSTATUS NdkSockCheckConnected(const NdkSocket* Endpoint);
NTSTATUS NdkSockCheckConnecting(const NdkSocket* Endpoint);
void NdkSockSetAdapterPauseCallback(NdkSocket* Endpoint, NDKSOCK_ON_ADAPTER_PAUSE* Callback);

// ---- Caches (buffer_registration.cpp) ----
void NdkSockInitCaches(NdkSockCaches* Caches, ULONG SgeCapacity);
void NdkSockDeleteCaches(NdkSockCaches* Caches);
// A block of the list's size from the list, or of Size bytes from the pool when there
// are no caches; *Cached tells which. Inline: the I/O path takes two per send.
inline PVOID NdkSockCacheTake(NdkSockCaches* Caches, LOOKASIDE_LIST_EX NdkSockCaches::*List, SIZE_T Size, ULONG Tag,
                              BOOLEAN* Cached)
{
    *Cached = Caches != nullptr && Caches->Ready;
    if (*Cached) return ExAllocateFromLookasideListEx(&(Caches->*List));
    return NdkSockAlloc(Size, Tag);
}
inline void NdkSockCacheGive(NdkSockCaches* Caches, LOOKASIDE_LIST_EX NdkSockCaches::*List, PVOID Block,
                             BOOLEAN Cached)
{
    if (Block == nullptr) return;
    if (Cached)
        ExFreeToLookasideListEx(&(Caches->*List), Block);
    else
        NdkSockFreePool(Block);
}
// Where the array a record owns starts inside the record's cached block.
template <typename T>
inline PVOID NdkSockInlineArray(T* Record)
{
    return reinterpret_cast<PUCHAR>(Record) + ((sizeof(T) + 15) & ~(SIZE_T)15);
}
// Zeroes an I/O path record (a request, an operation, a mapping, an SGE list) in runs of
// 32 bytes, which the compiler writes as plain vector stores: a record past 64 bytes
// zeroed in one call becomes a string store, whose start-up costs more than the record.
template <typename T>
inline void NdkSockZeroRecord(T* Record)
{
    auto* p = reinterpret_cast<PUCHAR>(Record);
    constexpr SIZE_T run = 32;
    SIZE_T at = 0;
    for (; at + run <= sizeof(T); at += run) RtlZeroMemory(p + at, run);
    if constexpr (sizeof(T) % run != 0) RtlZeroMemory(p + at, sizeof(T) % run);
}
template <typename T>
constexpr SIZE_T NdkSockInlineBlock(SIZE_T ArrayBytes)
{
    return ((sizeof(T) + 15) & ~(SIZE_T)15) + ArrayBytes;
}

// ---- Data path (data_path.cpp) ----
NdkSockRequest* NdkSockAllocRequest(NdkSocket* Endpoint);
void NdkSockFreeRequest(NdkSocket* Endpoint, NdkSockRequest* Request);
void NdkSockSubmit(NdkSocket* Endpoint, NdkSockRequest* Chain);
NTSTATUS NdkSockPostOperation(NdkSocket* Endpoint, NdkSockRequest* Request, ULONG Flags);
NTSTATUS NdkSockPostInitialReceives(NdkSocket* Endpoint);
void NdkSockArmCq(NDK_CQ* Cq, ULONG Trigger);
NDK_FN_CQ_NOTIFICATION_CALLBACK NdkSockRecvCqNotify;
NDK_FN_CQ_NOTIFICATION_CALLBACK NdkSockSendCqNotify;
void NdkSockFreeRecvBuffer(NdkSockRecvBuffer* Buffer);
PUCHAR NdkSockRecvBufferData(NdkSockRecvBuffer* Buffer);
void NdkSockFreeOperation(NdkSockOperation* Operation);
ULONG NdkSockDrainSendCq(NdkSocket* Endpoint, NDK_RESULT* Results, ULONG Capacity);

// ---- Buffer registration and mapping (buffer_registration.cpp) ----
NTSTATUS NdkSockAddMrEntry(NdkSocket* Endpoint);
void NdkSockFreeMrEntry(NdkSocket* Endpoint, NdkSockMrEntry* Entry);
void NdkSockRecycleMr(NdkSocket* Endpoint, NdkSockMrEntry* Entry, UCHAR Invalidate);
// Storage, when given, is room for one mapping block of the caches (NdkSockMappingBlock)
// inside a block of its owner: a buffer of at most the cached pages is mapped there
// instead of in a block of its own. A chain gives it to its first buffer.
NTSTATUS NdkSockMapBuffer(NDK_ADAPTER* Adapter, NdkSockCaches* Caches, PMDL Mdl, ULONG Length,
                          NdkSockMapping** Mapping, PVOID Storage = nullptr);
NTSTATUS NdkSockMapMdlChain(NDK_ADAPTER* Adapter, NdkSockCaches* Caches, PMDL Chain, ULONG Length,
                            NdkSockMapping** Mappings, PVOID Storage = nullptr);
// Bytes of a cached mapping block: the record and a page buffer of the cached pages.
SIZE_T NdkSockMappingBlock(const NdkSockCaches* Caches);
void NdkSockUnmapBuffer(NdkSockMapping* Mapping);
void NdkSockUnmapMdlChain(NdkSockMapping* Chain);
ULONG64 NdkSockLamPage(const NdkSockMapping* Mapping, ULONG Index);
NdkSockSgeList* NdkSockAllocSgeList(NdkSockCaches* Caches, ULONG Capacity);
// First, when given, is the caller's list of room for SgeLimit SGEs, taken as the first
// list of the chain instead of a block of the caches.
NTSTATUS NdkSockBuildSgeLists(NdkSockCaches* Caches, const NdkSockMapping* Chain, ULONG Token, ULONG ListLimit,
                              ULONG SgeLimit, ULONG ByteLimit, NdkSockSgeList** Lists,
                              NdkSockSgeList* First = nullptr);
void NdkSockFreeSgeList(NdkSockSgeList* List);
void NdkSockFreeSgeListChain(NdkSockSgeList* Chain);
void NdkSockInternalRequestDone(NTSTATUS Status, PVOID Holder);
// The routine NdkBuildLam is given: the library does not wait for it.
extern NDK_FN_REQUEST_COMPLETION* const NdkSockLamCompletion;
