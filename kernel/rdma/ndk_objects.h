// The NDK provider's object records and what its object kinds share: the parent
// reference, the creation and close protocol, the provider's NDK version and the
// adapter's limits the creates check.
#pragma once

#include <ndis.h>
#include <ndkpi.h>

#include "rdma/verbs.h"

struct NicCtx;
typedef struct _xriw_dev xriw_dev;

// Pool tags of the records.
inline constexpr ULONG G7NDK_TAG_ADAPTER = 'rAdN';  // "NdAr"
inline constexpr ULONG G7NDK_TAG_QP = 'pQdN';       // "NdQp"
inline constexpr ULONG G7NDK_TAG_CQ = 'qCdN';       // "NdCq"
inline constexpr ULONG G7NDK_TAG_MR = 'rMdN';       // "NdMr"
inline constexpr ULONG G7NDK_TAG_MW = 'wMdN';       // "NdMw"
inline constexpr ULONG G7NDK_TAG_PD = 'dPdN';       // "NdPd"
inline constexpr ULONG G7NDK_TAG_UMEM = 'meme';     // "umem" as the tag reads backwards
inline constexpr ULONG G7NDK_TAG_CHUNK = 'kuhc';    // "chuk"
inline constexpr ULONG G7NDK_TAG_IOBUF = '2dpn';    // "npd2"
inline constexpr ULONG G7NDK_TAG_SEGMENT = '1dpn';  // "npd1"
inline constexpr ULONG G7NDK_TAG_PAGES = 'LgaP';    // "PagL"
inline constexpr ULONG G7NDK_TAG_DMA_HANDLE = 'hamd';  // "dmah"

// The child count of an object that can have children, and the event that is signalled
// exactly while it is zero. A parent's close waits on the event.
typedef struct _G7NDK_CHILDREN {
    volatile LONG Count;  // under Lock, with the event
    KSPIN_LOCK Lock;
    KEVENT NoChildren;    // set while Count is 0
} G7NDK_CHILDREN;

void G7Ndk_InitChildren(G7NDK_CHILDREN* Children);
void G7Ndk_AddChild(G7NDK_CHILDREN* Children);
void G7Ndk_DropChild(G7NDK_CHILDREN* Children);
// PASSIVE_LEVEL; no time limit: a parent is never freed under its children.
void G7Ndk_WaitForChildren(G7NDK_CHILDREN* Children);

// A wait of a close or connect path with no bound of its own lasts as long as what it
// waits for; one that lasts minutes is a hang, and says so at error level each
// G7NDK_WAIT_TRACE_SECONDS, naming what it waits for, so that a hang found later names
// itself. The interval, as a relative time for a wait.
inline constexpr ULONG G7NDK_WAIT_TRACE_SECONDS = 60;
inline LARGE_INTEGER G7Ndk_WaitTraceInterval()
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONG64>(G7NDK_WAIT_TRACE_SECONDS) * 10 * 1000 * 1000;
    return interval;
}

typedef struct _G7NDK_ADAPTER {
    NDK_ADAPTER Header;
    NicCtx* Nic;
    G7NDK_CHILDREN Children;  // PDs, CQs, connectors, listeners
    ULONG IfIndex;
    xriw_dev* Dev;
    NDK_ADAPTER_PAUSE_REGISTRATION* PauseRegistration;
    LIST_ENTRY Link;  // in Nic->NdkAdapters
    // The DMA mappings behind the logical address mappings handed out and not yet
    // released (G7NDK_LAM_RECORD), under LamLock; the adapter's close ends any left.
    LIST_ENTRY Lams;
    KSPIN_LOCK LamLock;
    // The records of those mappings: storage consumers build a mapping per I/O, so once
    // the list holds as many as are out at a time a mapping takes no pool allocation.
    LOOKASIDE_LIST_EX LamRecords;
    // Bytes after each record for its mapping's scatter/gather list: enough for the largest
    // mapping the adapter announces (FRMRPageCount pages); 0 when no list can be sized.
    ULONG LamListRoom;
} G7NDK_ADAPTER;

typedef struct _G7NDK_PD_CTX {
    NDK_PD Header;
    G7NDK_ADAPTER* Adapter;
    NDK_FN_CREATE_COMPLETION* CreateCompletion;
    PVOID CreateContext;
    NDK_FN_CLOSE_COMPLETION* CloseCompletion;
    PVOID CloseContext;
    G7NDK_CHILDREN Children;  // QPs, MRs, MWs
    ib_pd* Pd;
    ib_mr* DmaMr;  // the privileged region, made on first request
    NDIS_HANDLE WorkItem;
    // Regions closed while the device refused to take their registration back: their
    // pages stay pinned and mapped until the PD's close, after its other objects are
    // gone, gets the device to let them go (under RetiredLock).
    LIST_ENTRY RetiredMrs;
    // Windows closed while the adapter did not answer their deallocation: the PD's close
    // tries them again, and hands those still kept over to the device (under RetiredLock).
    LIST_ENTRY RetiredMws;
    KSPIN_LOCK RetiredLock;
} G7NDK_PD_CTX;

// Registration records (NdkUmem is the record the device's reg_user_mr reads).
typedef struct ib_umem NdkUmem;

typedef struct _NdkIobufSegment {
    LIST_ENTRY Link;
    PMDL Mdl;
    // The adapter reaches the segment's bytes through this mapping of the DMA adapter
    // (its elements, in order, cover the segment); NULL when none could be made.
    PSCATTER_GATHER_LIST SgList;
    ULONG64 Va;
    PVOID Kva;
    ULONG64 Length;
    ULONG PageCount;  // ((Va & 0xFFF) + Length + 4095) >> 12
    ULONG Flag;       // G7NDK_SEGMENT_*
} NdkIobufSegment;

// The segment's MDL is the registration's own (one MDL over a chain's whole range),
// freed with the segment.
inline constexpr ULONG G7NDK_SEGMENT_OWN_MDL = 0x1;

typedef struct _NdkIobuf {
    struct vbd_dma_adapter_handle* Dma;
    ULONG64 Va;
    ULONG64 Size;
    LIST_ENTRY Segments;
    ULONG SegmentCount;
    ULONG Flag;
    ULONG PageCount;
} NdkIobuf;

// Caller storage for the iobuf of a contiguous range, which maps as one segment: the
// iobuf, that segment and room for the MDL that spans a chain of several MDLs when the
// range's pages fit (a longer chain's spanning MDL comes from the pool).
inline constexpr ULONG G7NDK_IOBUF_BLOCK_MDL_PAGES = 64;
typedef struct _NdkIobufBlock {
    NdkIobuf Iobuf;
    NdkIobufSegment Segment;
    // Where the segment's scatter/gather list is built (ListRoomSize bytes, aligned for a
    // list; none when NULL): a list that fits takes nothing from the pool.
    PVOID ListRoom;
    ULONG ListRoomSize;
    union {
        MDL Mdl;
        UCHAR Room[sizeof(MDL) + G7NDK_IOBUF_BLOCK_MDL_PAGES * sizeof(PFN_NUMBER)];
    } SpanningMdl;
} NdkIobufBlock;

// DMA-mapped buffers: each MDL of the chain up to the size mapped through the DMA
// adapter; NULL when a mapping or an allocation failed (nothing is then left mapped).
// With a Block the records are laid out in it where they fit; the same Block is then
// given to the unmap, which frees only what came from the pool.
NdkIobuf* G7Ndk_IobufMap(struct vbd_dma_adapter_handle* Dma, ULONG64 Address, ULONG64 Size, PMDL Mdl,
                         NdkIobufBlock* Block);
void G7Ndk_IobufUnmap(NdkIobuf* Iobuf, NdkIobufBlock* Block);
// The bus address of each page of the buffer in order (a page two MDLs share once):
// the count written, at most Count.
ULONG G7Ndk_IobufPages(NdkIobuf* Iobuf, ULONG64* Out, ULONG Count);

// A mapping's state, one block of the adapter's LamRecords list; the adapter's
// LamListRoom bytes for the mapping's scatter/gather list follow it.
typedef struct _G7NDK_LAM_RECORD {
    LIST_ENTRY Link;
    const NDK_LOGICAL_ADDRESS_MAPPING* Lam;
    NdkIobuf* Iobuf;
    NdkIobufBlock Block;
} G7NDK_LAM_RECORD;
static_assert(sizeof(G7NDK_LAM_RECORD) % alignof(SCATTER_GATHER_LIST) == 0);
inline constexpr ULONG G7NDK_TAG_LAM = 'mLdN';  // "NdLm"

typedef struct _G7NDK_MR_CTX {
    NDK_MR Header;
    G7NDK_PD_CTX* Pd;
    BOOLEAN FastRegister;
    BOOLEAN RemoteAccess;
    ULONG Access;  // verbs access bits
    ULONG Length;
    ULONG FastRegisterPages;
    PMDL Mdl;
    NDK_FN_REQUEST_COMPLETION* RequestCompletion;
    PVOID RequestContext;
    NDK_FN_CLOSE_COMPLETION* CloseCompletion;
    PVOID CloseContext;
    NdkUmem* Umem;
    ib_mr* Mr;
    ib_fast_reg_page_list* PageList;
    NDIS_HANDLE WorkItem;
    LIST_ENTRY RetiredLink;  // in its PD's RetiredMrs once closed with its registration held
} G7NDK_MR_CTX;

typedef struct _G7NDK_MW_CTX {
    NDK_MW Header;
    G7NDK_PD_CTX* Pd;
    ib_mw* Mw;
    LIST_ENTRY RetiredLink;  // in its PD's RetiredMws once closed with its deallocation unanswered
} G7NDK_MW_CTX;

typedef struct _G7NDK_CQ_CTX {
    NDK_CQ Header;
    G7NDK_ADAPTER* Adapter;
    ULONG Depth;
    PVOID QpContext;  // of the most recent QP on the CQ; a completion without a QP reports it
    volatile LONG NotifyType;
    volatile LONG Armed;  // bit 0 while a notification request is outstanding
    volatile LONG OverrunTold;  // 1 once an overrun was notified
    NDK_FN_CQ_NOTIFICATION_CALLBACK* Notify;
    PVOID NotifyContext;
    NDK_FN_CREATE_COMPLETION* CreateCompletion;
    PVOID CreateContext;
    NDK_FN_CLOSE_COMPLETION* volatile CloseCompletion;  // non-null: closing
    PVOID CloseContext;
    ULONG ModerationInterval;
    ULONG ModerationCount;
    ULONG ModerationEnabled;
    G7NDK_CHILDREN Children;  // QPs using the CQ
    KDPC Dpc;
    PROCESSOR_NUMBER Processor;
    ib_cq* Cq;
    NDIS_HANDLE WorkItem;
} G7NDK_CQ_CTX;

typedef struct _G7NDK_QP_CTX {
    NDK_QP Header;
    G7NDK_PD_CTX* Pd;
    G7NDK_CQ_CTX* ReceiveCq;
    G7NDK_CQ_CTX* InitiatorCq;
    NDK_FN_CREATE_COMPLETION* CreateCompletion;
    PVOID CreateContext;
    KEVENT FlushDone;  // signalled while no flush is in progress
    // Under FlushLock. FlushPending: the flush work item is queued or running; the event
    // is set only when it ends with no flush asked meanwhile (FlushAgain), so a close after
    // two flushes waits for both.
    BOOLEAN FlushPending;
    BOOLEAN FlushAgain;
    KSPIN_LOCK FlushLock;
    // The QP's own item for its flush, taken with the QP: a flush, which its consumer
    // waits on for every posted request, cannot fail for want of one.
    NDIS_HANDLE FlushItem;
    NDK_FN_CLOSE_COMPLETION* CloseCompletion;
    PVOID CloseContext;
    G7NDK_CHILDREN Children;  // the connector holding the QP
    ib_qp_init_attr InitAttr;
    ib_qp* Qp;
    NDIS_HANDLE WorkItem;
} G7NDK_QP_CTX;

// The provider's NDK version, from the OS version code's low byte.
NDK_VERSION G7Ndk_Version(void);
// The adapter information as NdkQueryAdapterInfo reports it (all zero without a device).
void _SetNdkAdapterInfo(NicCtx* Nic, xriw_dev* Dev, NDK_ADAPTER_INFO* Info);
// Size of the adapter information for the provider's version (96 or 104).
ULONG G7Ndk_AdapterInfoSize(void);
// The adapter information of an open adapter's device, for the creates' limit checks.
void G7Ndk_Limits(G7NDK_ADAPTER* Adapter, NDK_ADAPTER_INFO* Info);

// What every create shares. Its two work items: the object's own (close and later
// requests) and a one-shot one for the create; both or neither (STATUS_INSUFFICIENT_RESOURCES).
NTSTATUS G7Ndk_AllocWorkItems(NicCtx* Nic, NDIS_HANDLE* Own, NDIS_HANDLE* Create);
// The end of a create work item: the consumer's completion with the status, then, when
// the create failed, the record freed through Free.
void G7Ndk_CompleteCreate(NDK_OBJECT_HEADER* Object, NDK_FN_CREATE_COMPLETION* Completion, PVOID Context,
                          NTSTATUS Status, void (*Free)(PVOID Record));

// Object records from the adapter's NDIS allocator, zero-filled.
PVOID G7Ndk_Alloc(NicCtx* Nic, ULONG Size, ULONG Tag);
void G7Ndk_Free(PVOID Record);

// Counters (under the NDK lock).
enum : ULONG {
    G7NDK_COUNTER_CQ_ERROR = 25,
    G7NDK_COUNTER_RDMA_IN_OCTETS = 26,
    G7NDK_COUNTER_RDMA_OUT_OCTETS = 27,
    G7NDK_COUNTER_RDMA_IN_FRAMES = 28,
    G7NDK_COUNTER_RDMA_OUT_FRAMES = 29,
};
void G7Ndk_Count(NicCtx* Nic, ULONG Octets, ULONG OctetCounter, ULONG FrameCounter);
void G7Ndk_CountOne(NicCtx* Nic, ULONG Counter);

// The shared query-extension slot and the refusals.
NTSTATUS NdkQueryExtensionInterface(NDK_OBJECT_HEADER* Object, const GUID* InterfaceId, ULONG InterfaceVersion,
                                    PVOID* Interface);

// Dispatch records, filled by _SetupNdkDispatchTables.
extern NDK_ADAPTER_DISPATCH G7NdkAdapterDispatch;
extern NDK_PD_DISPATCH G7NdkPdDispatch;
extern NDK_CQ_DISPATCH G7NdkCqDispatch;
extern NDK_MR_DISPATCH G7NdkMrDispatch;
extern NDK_MW_DISPATCH G7NdkMwDispatch;
extern NDK_QP_DISPATCH G7NdkQpDispatch;
extern NDK_CONNECTOR_DISPATCH G7NdkConnectorDispatch;
extern NDK_LISTENER_DISPATCH G7NdkListenerDispatch;
void _SetupNdkDispatchTables(void);

// Fills an object's header.
void G7Ndk_FillHeader(NDK_OBJECT_HEADER* Header, ULONG Type, const VOID* Dispatch);

// The operations of each kind (for the dispatch records).
NTSTATUS NdkCreatePd(NDK_ADAPTER* Adapter, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext, NDK_PD** Pd);
NTSTATUS NdkClosePd(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context);
NTSTATUS NdkCreateMr(NDK_PD* Pd, BOOLEAN FastRegister, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext,
                     NDK_MR** Mr);
NTSTATUS NdkCreateMw(NDK_PD* Pd, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext, NDK_MW** Mw);
NTSTATUS NdkGetPrivilegedMemoryRegionToken(NDK_PD* Pd, ULONG* Token);
NTSTATUS NdkCloseMr(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context);
NTSTATUS NdkRegisterMr(NDK_MR* Mr, MDL* Mdl, SIZE_T Length, ULONG Flags, NDK_FN_REQUEST_COMPLETION* Completion,
                       PVOID RequestContext);
NTSTATUS NdkDeregisterMr(NDK_MR* Mr, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext);
NTSTATUS NdkInitializeFastRegisterMr(NDK_MR* Mr, ULONG AdapterPageCount, BOOLEAN RemoteAccess,
                                     NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext);
ULONG NdkGetRemoteTokenFromMr(NDK_MR* Mr);
ULONG NdkGetLocalTokenFromMr(NDK_MR* Mr);
NTSTATUS NdkCloseMw(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context);
ULONG NdkGetRemoteTokenFromMw(NDK_MW* Mw);

NTSTATUS NdkCreateCq(NDK_ADAPTER* Adapter, ULONG CqDepth, NDK_FN_CQ_NOTIFICATION_CALLBACK* Notification,
                     PVOID NotificationContext, GROUP_AFFINITY* Affinity, NDK_FN_CREATE_COMPLETION* Completion,
                     PVOID RequestContext, NDK_CQ** Cq);
NTSTATUS NdkCloseCq(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context);
NTSTATUS NdkResizeCq(NDK_CQ* Cq, ULONG CqDepth, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext);
void NdkArmCq(NDK_CQ* Cq, ULONG TriggerType);
ULONG NdkGetCqResults(NDK_CQ* Cq, NDK_RESULT* Results, ULONG Count);
ULONG NdkGetCqResultsEx(NDK_CQ* Cq, NDK_RESULT_EX* Results, ULONG Count);
NTSTATUS NdkControlCqInterruptModeration(NDK_CQ* Cq, ULONG ModerationInterval, ULONG ModerationCount);
// NTSTATUS of a work completion's status; the operation type of its opcode.
NTSTATUS _ConvertWcStatus(ULONG Status);
ULONG _ConvertWcType(const ib_wc* Wc);

NTSTATUS NdkCreateQp(NDK_PD* Pd, NDK_CQ* ReceiveCq, NDK_CQ* InitiatorCq, PVOID QPContext, ULONG ReceiveQueueDepth,
                     ULONG InitiatorQueueDepth, ULONG MaxReceiveRequestSge, ULONG MaxInitiatorRequestSge,
                     ULONG InlineDataSize, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext, NDK_QP** Qp);
NTSTATUS NdkCloseQp(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context);
void NdkFlush(NDK_QP* Qp);
NTSTATUS NdkSend(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG Flags);
NTSTATUS NdkSendAndInvalidate(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG Flags,
                              ULONG RemoteToken);
NTSTATUS NdkReceive(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge);
NTSTATUS NdkRead(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG64 RemoteAddress,
                 ULONG RemoteToken, ULONG Flags);
NTSTATUS NdkWrite(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG64 RemoteAddress,
                  ULONG RemoteToken, ULONG Flags);
NTSTATUS NdkBind(NDK_QP* Qp, PVOID RequestContext, NDK_MR* Mr, NDK_MW* Mw, const VOID* VirtualAddress, SIZE_T Length,
                 ULONG Flags);
NTSTATUS NdkFastRegister(NDK_QP* Qp, PVOID RequestContext, NDK_MR* Mr, ULONG AdapterPageCount,
                         const NDK_LOGICAL_ADDRESS* AdapterPageArray, ULONG FirstBytesOffset, SIZE_T Length,
                         const VOID* BaseVirtualAddress, ULONG Flags);
NTSTATUS NdkInvalidate(NDK_QP* Qp, PVOID RequestContext, NDK_OBJECT_HEADER* MrOrMw, ULONG Flags);
// The verbs send flags and fast-register access bits of the NDK flags.
ULONG G7Ndk_SendFlags(ULONG Opcode, ULONG NdkFlags);
ULONG G7Ndk_FastRegisterAccess(ULONG NdkFlags);
// The verbs access bits of a registration's NDK flags.
ULONG G7Ndk_MrAccess(ULONG NdkFlags);
// Checks an MDL chain for a registration or mapping of Length bytes: every MDL up to
// the length starts where the one before ends, and the chain covers the length.
NTSTATUS G7Ndk_CheckMdlChain(PMDL Mdl, SIZE_T Length);

// A regular registration's record for the device: the pages of the MDL chain up to
// Length in chunks. 0, or -12 with nothing left allocated.
int G7Ndk_UmemGet(NicCtx* Nic, PMDL Mdl, ULONG Length, ULONG Access, NdkUmem** Out);
void G7Ndk_UmemRelease(NdkUmem* Umem);
