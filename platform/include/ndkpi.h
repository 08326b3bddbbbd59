// The kernel RDMA interface (NDK): the object header every NDK object begins with, the
// adapter information, scatter entries, results, logical address mappings, the
// dispatch records of each object kind and the consumer's callback types. Providers
// fill the dispatch records; consumers call through them.
#pragma once

#include "wdm.h"
#include "ws2def.h"

// An NDK version, passed by value as one 32-bit word.
typedef struct _NDK_VERSION {
    // Major comes first and so lies in the low half of the word on a little-endian machine.
    // Version 2.0 reads as 0x00000002 and 1.2 as 0x00020001, so comparing whole words orders
    // versions wrongly. Compare Major, then Minor.
    USHORT Major;
    USHORT Minor;
} NDK_VERSION;
static_assert(sizeof(NDK_VERSION) == 4);

// The braces build a temporary value, which is C++ syntax and does not compile as C.
#define NDK_VERSION_2_0 NDK_VERSION{2, 0}

// Numbering starts at 1, so a zeroed header matches no object kind.
typedef enum _NDK_OBJECT_TYPE {
    NdkAdapter = 1,
    NdkQueuePair = 2,
    NdkCompletionQueue = 3,
    NdkMemoryRegion = 4,
    NdkMemoryWindow = 5,
    NdkProtectionDomain = 6,
    NdkSharedEndpoint = 7,
    NdkConnector = 8,
    NdkListener = 9,
} NDK_OBJECT_TYPE;

// 48 bytes: the version, the type, reserved space and the kind's dispatch record at 40.
typedef struct _NDK_OBJECT_HEADER {
    NDK_VERSION Version;
    // Holds an NDK_OBJECT_TYPE value, but is declared ULONG so that its width is fixed at 4 bytes.
    ULONG ObjectType;
    PVOID Reserved[4];
    // Untyped here because code that handles objects of any kind does not know the table's type.
    // The structs declared near the end have the same pointer, typed, at the same offset 40, so an
    // object pointer can be cast to this header.
    const VOID* Dispatch;
} NDK_OBJECT_HEADER;
static_assert(sizeof(NDK_OBJECT_HEADER) == 48);
static_assert(offsetof(NDK_OBJECT_HEADER, ObjectType) == 4);
static_assert(offsetof(NDK_OBJECT_HEADER, Dispatch) == 40);

// The names come first because of a cycle: the dispatch records take pointers to these objects,
// and the objects hold pointers to the dispatch records. NDK_SRQ and NDK_SHARED_ENDPOINT are used
// through pointers only in this header.
typedef struct _NDK_ADAPTER NDK_ADAPTER;
typedef struct _NDK_PD NDK_PD;
typedef struct _NDK_CQ NDK_CQ;
typedef struct _NDK_MR NDK_MR;
typedef struct _NDK_MW NDK_MW;
typedef struct _NDK_QP NDK_QP;
typedef struct _NDK_SRQ NDK_SRQ;
typedef struct _NDK_CONNECTOR NDK_CONNECTOR;
typedef struct _NDK_LISTENER NDK_LISTENER;
typedef struct _NDK_SHARED_ENDPOINT NDK_SHARED_ENDPOINT;

// What an adapter offers (96 bytes for NDK 1.x, 104 for 2.x).
typedef struct _NDK_ADAPTER_INFO {
    NDK_VERSION Version;
    ULONG VendorId;
    ULONG DeviceId;
    // Fills bytes 12 to 15, so that the SIZE_T fields start aligned at 16.
    ULONG Reserved0;
    SIZE_T MaxRegistrationSize;
    SIZE_T MaxWindowSize;
    ULONG FRMRPageCount;
    ULONG MaxInitiatorRequestSge;
    ULONG MaxReceiveRequestSge;
    ULONG MaxReadRequestSge;
    ULONG MaxTransferLength;
    ULONG MaxInlineDataSize;
    ULONG MaxInboundReadLimit;
    ULONG MaxOutboundReadLimit;
    ULONG MaxReceiveQueueDepth;
    ULONG MaxInitiatorQueueDepth;
    ULONG MaxSrqDepth;
    ULONG MaxCqDepth;
    ULONG LargeRequestThreshold;
    ULONG MaxCallerData;
    ULONG MaxCalleeData;
    ULONG AdapterFlags;
    // NDK 2.x only.
    ULONG RdmaReadSinkFlags;
    // Rounds the 2.x record up to 104 bytes, as the SIZE_T members require 8-byte alignment.
    ULONG Reserved1;
} NDK_ADAPTER_INFO;
static_assert(offsetof(NDK_ADAPTER_INFO, MaxRegistrationSize) == 16);
static_assert(offsetof(NDK_ADAPTER_INFO, FRMRPageCount) == 32);
static_assert(offsetof(NDK_ADAPTER_INFO, MaxTransferLength) == 48);
static_assert(offsetof(NDK_ADAPTER_INFO, MaxReceiveQueueDepth) == 64);
static_assert(offsetof(NDK_ADAPTER_INFO, MaxCqDepth) == 76);
static_assert(offsetof(NDK_ADAPTER_INFO, AdapterFlags) == 92);
static_assert(offsetof(NDK_ADAPTER_INFO, RdmaReadSinkFlags) == 96);
static_assert(sizeof(NDK_ADAPTER_INFO) == 104);
// Version 1 stops right after AdapterFlags, at 92 + 4 = 96. Since sizeof gives 104, copying the
// whole struct into a 96-byte buffer would write 8 bytes past its end. Choose the size by the NDK
// version in use.
#define NDK_ADAPTER_INFO_SIZE_V1 96u
#define NDK_ADAPTER_INFO_SIZE_V2 104u

// AdapterFlags.
#define NDK_ADAPTER_FLAG_IN_ORDER_DMA_SUPPORTED 0x1
// The values skip 0x2, so the flags can't be numbered by their order in this list.
#define NDK_ADAPTER_FLAG_CQ_INTERRUPT_MODERATION_SUPPORTED 0x4
#define NDK_ADAPTER_FLAG_MULTI_ENGINE_SUPPORTED 0x8
#define NDK_ADAPTER_FLAG_CQ_RESIZE_SUPPORTED 0x10

typedef ULONG64 NDK_LOGICAL_ADDRESS;

// One scatter entry: laid out as the RDMA core's, so a provider passes arrays through.
typedef struct _NDK_SGE {
    // Nothing in the entry records which member was set. The meaning of the address follows from
    // MemoryRegionToken: a region's local token goes with a virtual address, the privileged token
    // of NdkGetPrivilegedMemoryRegionToken with a logical one.
    union {
        PVOID VirtualAddress;
        NDK_LOGICAL_ADDRESS LogicalAddress;
    };
    ULONG Length;
    ULONG MemoryRegionToken;
} NDK_SGE;
static_assert(sizeof(NDK_SGE) == 16 && offsetof(NDK_SGE, Length) == 8 && offsetof(NDK_SGE, MemoryRegionToken) == 12);

// One finished request as NdkGetCqResults reports it. Several QPs can share a CQ, so QPContext,
// given when the QP was created, tells which one it belongs to, and RequestContext is the value
// passed when the request was posted.
typedef struct _NDK_RESULT {
    NTSTATUS Status;
    ULONG BytesTransferred;
    PVOID QPContext;
    PVOID RequestContext;
} NDK_RESULT;
static_assert(sizeof(NDK_RESULT) == 24 && offsetof(NDK_RESULT, QPContext) == 8 &&
              offsetof(NDK_RESULT, RequestContext) == 16);

// The first 24 bytes match NDK_RESULT, but the stride is 40 instead of 24. An array of one kind
// can't be passed where the other is expected, even though a single entry starts the same way.
typedef struct _NDK_RESULT_EX {
    NTSTATUS Status;
    ULONG BytesTransferred;
    PVOID QPContext;
    PVOID RequestContext;
    // Read this before TypeSpecificCompletionOutput, whose meaning depends on the kind of
    // operation.
    ULONG Type;
    ULONG Reserved;
    ULONG64 TypeSpecificCompletionOutput;
} NDK_RESULT_EX;
static_assert(sizeof(NDK_RESULT_EX) == 40 && offsetof(NDK_RESULT_EX, Type) == 24 &&
              offsetof(NDK_RESULT_EX, TypeSpecificCompletionOutput) == 32);

// NDK_RESULT_EX.Type.
#define NDK_OP_TYPE_RECEIVE 0x1
#define NDK_OP_TYPE_SEND 0x2
#define NDK_OP_TYPE_FAST_REGISTER 0x4
#define NDK_OP_TYPE_BIND 0x8
#define NDK_OP_TYPE_INVALIDATE 0x10
#define NDK_OP_TYPE_READ 0x20
#define NDK_OP_TYPE_WRITE 0x40
// This value contains the bit of NDK_OP_TYPE_RECEIVE: 0x8001 & 0x1 is 1. A bit test for a receive
// therefore matches both kinds, while a comparison with NDK_OP_TYPE_RECEIVE misses this one. To
// tell them apart, compare the full value.
#define NDK_OP_TYPE_RECEIVE_AND_INVALIDATE 0x8001

// The pages of a buffer as the adapter reaches them: a 16-byte head, then one address per page.
typedef struct _NDK_LOGICAL_ADDRESS_MAPPING {
    // The size depends on the page count: 16 + 8 * pages, so five pages need 56 bytes. The
    // declared struct has room for one address only.
    ULONG64 Reserved;
    ULONG AdapterPageCount;
    ULONG Reserved2;
    NDK_LOGICAL_ADDRESS AdapterPageAddress[1];
} NDK_LOGICAL_ADDRESS_MAPPING;
static_assert(offsetof(NDK_LOGICAL_ADDRESS_MAPPING, AdapterPageCount) == 8 &&
              offsetof(NDK_LOGICAL_ADDRESS_MAPPING, AdapterPageAddress) == 16);
// The fixed part to which 8 bytes per page are added when a mapping buffer is sized.
#define NDK_LAM_HEAD_SIZE 16u

// CQ notification triggers.
#define NDK_CQ_NOTIFY_ERRORS 0
// The triggers are alternatives, not bits to combine. The error trigger is 0, so a zeroed argument
// still means a valid request.
#define NDK_CQ_NOTIFY_ANY 1
#define NDK_CQ_NOTIFY_SOLICITED 2

// Operation flags of the QP's requests.
#define NDK_OP_FLAG_SILENT_SUCCESS 0x1
// With this flag a successful request leaves no result in the CQ. A consumer that frees resources
// or counts free queue slots on results must learn of the success in another way, such as from a
// later request that does report.
#define NDK_OP_FLAG_READ_FENCE 0x2
#define NDK_OP_FLAG_SEND_AND_SOLICIT_EVENT 0x4
// The access rights have different bits here than in the NDK_MR_FLAG set: remote read is 0x8 here
// and 0x2 there. The sets must not be mixed, for NDK_MR_FLAG_ALLOW_LOCAL_WRITE passed as an
// operation flag would read as NDK_OP_FLAG_SILENT_SUCCESS.
#define NDK_OP_FLAG_ALLOW_REMOTE_READ 0x8
#define NDK_OP_FLAG_ALLOW_REMOTE_WRITE 0x10
#define NDK_OP_FLAG_ALLOW_LOCAL_WRITE 0x20
#define NDK_OP_FLAG_INLINE 0x40
#define NDK_OP_FLAG_RDMA_READ_LOCAL_INVALIDATE 0x100
#define NDK_OP_FLAG_DEFER 0x200

// Registration flags of a memory region.
#define NDK_MR_FLAG_ALLOW_LOCAL_WRITE 0x1
// These are for NdkRegisterMr. Fast registration and window binding go through the QP and take the
// NDK_OP_FLAG rights instead.
#define NDK_MR_FLAG_ALLOW_REMOTE_READ 0x2
#define NDK_MR_FLAG_ALLOW_REMOTE_WRITE 0x4

// Consumer callbacks. Create completions, request completions and close completions run
// at PASSIVE_LEVEL in the provider's work items; CQ notifications at DISPATCH_LEVEL on
// the CQ's processor.
typedef void(NDK_FN_CREATE_COMPLETION)(PVOID Context, NTSTATUS Status, NDK_OBJECT_HEADER* Object);
// These typedefs name function types, not pointers, so parameters and fields add the asterisk
// themselves.
typedef void(NDK_FN_REQUEST_COMPLETION)(PVOID Context, NTSTATUS Status);
// There is no status argument: once this runs the close is done, and the consumer may drop what
// the object's callbacks were using.
typedef void(NDK_FN_CLOSE_COMPLETION)(PVOID Context);
typedef void(NDK_FN_CQ_NOTIFICATION_CALLBACK)(PVOID Context, NTSTATUS Status);
// Brings a new connector for an incoming request. The consumer answers it through that connector,
// with NdkAccept or NdkReject.
typedef void(NDK_FN_CONNECT_EVENT_CALLBACK)(PVOID Context, NDK_CONNECTOR* Connector);
typedef void(NDK_FN_DISCONNECT_EVENT_CALLBACK)(PVOID Context);

// Calls that take a completion follow one pattern. STATUS_PENDING means the completion will report
// the outcome later; with any other status the call has already finished and the completion is not
// called. The caller must handle both paths, and keep Context valid while a call is pending.
typedef NTSTATUS(NDK_FN_CLOSE_OBJECT)(NDK_OBJECT_HEADER* Object, NDK_FN_CLOSE_COMPLETION* Completion, PVOID Context);
typedef NTSTATUS(NDK_FN_QUERY_EXTENSION_INTERFACE)(NDK_OBJECT_HEADER* Object, const GUID* InterfaceId,
                                                   ULONG InterfaceVersion, PVOID* Interface);

// Unlike the other dispatch records, this one has no close entry and starts with the extension
// query. Code that closes any object through slot 0 must therefore leave adapters out.
typedef struct _NDK_ADAPTER_DISPATCH {
    NDK_FN_QUERY_EXTENSION_INTERFACE* NdkQueryExtensionInterface;
    NTSTATUS (*NdkQueryAdapterInfo)(NDK_ADAPTER* Adapter, NDK_ADAPTER_INFO* Info, ULONG* Size);
    // The notification callback and its context are fixed at creation, yet no notification comes
    // until NdkArmCq asks for one.
    NTSTATUS (*NdkCreateCq)(NDK_ADAPTER* Adapter, ULONG CqDepth, NDK_FN_CQ_NOTIFICATION_CALLBACK* Notification,
                            PVOID NotificationContext, GROUP_AFFINITY* Affinity, NDK_FN_CREATE_COMPLETION* Completion,
                            PVOID RequestContext, NDK_CQ** Cq);
    NTSTATUS (*NdkCreatePd)(NDK_ADAPTER* Adapter, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext,
                            NDK_PD** Pd);
    NTSTATUS (*NdkCreateSharedEndpoint)(NDK_ADAPTER* Adapter, NDK_FN_CREATE_COMPLETION* Completion,
                                        PVOID RequestContext, NDK_SHARED_ENDPOINT** Endpoint);
    NTSTATUS (*NdkCreateConnector)(NDK_ADAPTER* Adapter, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext,
                                   NDK_CONNECTOR** Connector);
    NTSTATUS (*NdkCreateListener)(NDK_ADAPTER* Adapter, NDK_FN_CONNECT_EVENT_CALLBACK* ConnectEvent,
                                  PVOID ConnectEventContext, NDK_FN_CREATE_COMPLETION* Completion,
                                  PVOID RequestContext, NDK_LISTENER** Listener);
    // Translates a buffer described by an MDL into page addresses for the adapter.
    // FirstBytesOffset tells where the data starts in the first page. With 4096-byte pages, an
    // offset of 0x200 and a length of 0x2000 touch three pages, so the mapping takes 16 + 3 * 8 =
    // 40 bytes.
    NTSTATUS (*NdkBuildLam)(NDK_ADAPTER* Adapter, MDL* Mdl, SIZE_T Length, NDK_FN_REQUEST_COMPLETION* Completion,
                            PVOID RequestContext, NDK_LOGICAL_ADDRESS_MAPPING* Lam, ULONG* LamSize,
                            ULONG* FirstBytesOffset);
    // Call this only once no request or registration uses the page addresses any more, since the
    // adapter may still reach memory through them until then.
    void (*NdkReleaseLam)(NDK_ADAPTER* Adapter, NDK_LOGICAL_ADDRESS_MAPPING* Lam);
} NDK_ADAPTER_DISPATCH;
// The check catches an added or removed entry but not two swapped ones. Provider and consumer
// agree on slots by position, so keep the order as it is.
static_assert(sizeof(NDK_ADAPTER_DISPATCH) == 9 * sizeof(PVOID));

typedef struct _NDK_PD_DISPATCH {
    NDK_FN_CLOSE_OBJECT* NdkClosePd;
    NDK_FN_QUERY_EXTENSION_INTERFACE* NdkQueryExtensionInterface;
    // FastRegister decides how the region is used later. If true, NdkInitializeFastRegisterMr
    // prepares it and NdkFastRegister on a QP maps pages; if false, NdkRegisterMr maps an MDL
    // directly.
    NTSTATUS (*NdkCreateMr)(NDK_PD* Pd, BOOLEAN FastRegister, NDK_FN_CREATE_COMPLETION* Completion,
                            PVOID RequestContext, NDK_MR** Mr);
    NTSTATUS (*NdkCreateMw)(NDK_PD* Pd, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext, NDK_MW** Mw);
    // Notification is a bare PVOID here, so the compiler does not check the signature of the
    // callback passed in.
    NTSTATUS (*NdkCreateSrq)(NDK_PD* Pd, ULONG SrqDepth, ULONG MaxReceiveRequestSge, ULONG NotifyThreshold,
                             PVOID Notification, PVOID NotificationContext, GROUP_AFFINITY* Affinity,
                             NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext, NDK_SRQ** Srq);
    // Receives report to ReceiveCq and all other requests to InitiatorCq. Both CQs must outlive
    // the QP. The depths and entry counts are bounded by the limits in NDK_ADAPTER_INFO.
    NTSTATUS (*NdkCreateQp)(NDK_PD* Pd, NDK_CQ* ReceiveCq, NDK_CQ* InitiatorCq, PVOID QPContext,
                            ULONG ReceiveQueueDepth, ULONG InitiatorQueueDepth, ULONG MaxReceiveRequestSge,
                            ULONG MaxInitiatorRequestSge, ULONG InlineDataSize, NDK_FN_CREATE_COMPLETION* Completion,
                            PVOID RequestContext, NDK_QP** Qp);
    // Has no receive depth or receive entry count, because receives come from the shared queue,
    // which got both when it was created.
    NTSTATUS (*NdkCreateQpWithSrq)(NDK_PD* Pd, NDK_CQ* ReceiveCq, NDK_CQ* InitiatorCq, NDK_SRQ* Srq,
                                   PVOID QPContext, ULONG InitiatorQueueDepth, ULONG MaxInitiatorRequestSge,
                                   ULONG InlineDataSize, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext,
                                   NDK_QP** Qp);
    // The token goes into the MemoryRegionToken of entries that carry logical addresses, as those
    // taken from a mapping built by NdkBuildLam.
    NTSTATUS (*NdkGetPrivilegedMemoryRegionToken)(NDK_PD* Pd, ULONG* Token);
} NDK_PD_DISPATCH;
static_assert(sizeof(NDK_PD_DISPATCH) == 8 * sizeof(PVOID));

typedef struct _NDK_CQ_DISPATCH {
    NDK_FN_CLOSE_OBJECT* NdkCloseCq;
    NDK_FN_QUERY_EXTENSION_INTERFACE* NdkQueryExtensionInterface;
    // Depends on NDK_ADAPTER_FLAG_CQ_RESIZE_SUPPORTED in the adapter's flags, so check that before
    // relying on it.
    NTSTATUS (*NdkResizeCq)(NDK_CQ* Cq, ULONG CqDepth, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext);
    // Each arming asks for one notification. A consumer that wants to hear of later results has to
    // arm the CQ again after the callback.
    void (*NdkArmCq)(NDK_CQ* Cq, ULONG TriggerType);
    // Removes up to Count results and returns how many it wrote; 0 means the CQ was empty. Only
    // that many entries of the array are valid, so loop on the return value.
    ULONG (*NdkGetCqResults)(NDK_CQ* Cq, NDK_RESULT* Results, ULONG Count);
    NTSTATUS (*NdkControlCqInterruptModeration)(NDK_CQ* Cq, ULONG ModerationInterval, ULONG ModerationCount);
    ULONG (*NdkGetCqResultsEx)(NDK_CQ* Cq, NDK_RESULT_EX* Results, ULONG Count);
} NDK_CQ_DISPATCH;
static_assert(sizeof(NDK_CQ_DISPATCH) == 7 * sizeof(PVOID));

typedef struct _NDK_MR_DISPATCH {
    NDK_FN_CLOSE_OBJECT* NdkCloseMr;
    NDK_FN_QUERY_EXTENSION_INTERFACE* NdkQueryExtensionInterface;
    // The region covers Length bytes of the MDL. The tokens are of use only after the registration
    // has succeeded, which may be reported through the completion.
    NTSTATUS (*NdkRegisterMr)(NDK_MR* Mr, MDL* Mdl, SIZE_T Length, ULONG Flags, NDK_FN_REQUEST_COMPLETION* Completion,
                              PVOID RequestContext);
    NTSTATUS (*NdkDeregisterMr)(NDK_MR* Mr, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext);
    // AdapterPageCount sets the most pages a later NdkFastRegister can map with this region. It is
    // bounded by FRMRPageCount in the adapter information.
    NTSTATUS (*NdkInitializeFastRegisterMr)(NDK_MR* Mr, ULONG AdapterPageCount, BOOLEAN RemoteAccess,
                                            NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext);
    // The remote token is sent to the peer, who names it in reads and writes. The local token
    // stays here and goes into NDK_SGE.MemoryRegionToken.
    ULONG (*NdkGetRemoteTokenFromMr)(NDK_MR* Mr);
    ULONG (*NdkGetLocalTokenFromMr)(NDK_MR* Mr);
} NDK_MR_DISPATCH;
static_assert(sizeof(NDK_MR_DISPATCH) == 7 * sizeof(PVOID));

typedef struct _NDK_MW_DISPATCH {
    NDK_FN_CLOSE_OBJECT* NdkCloseMw;
    NDK_FN_QUERY_EXTENSION_INTERFACE* NdkQueryExtensionInterface;
    ULONG (*NdkGetRemoteTokenFromMw)(NDK_MW* Mw);
} NDK_MW_DISPATCH;
static_assert(sizeof(NDK_MW_DISPATCH) == 3 * sizeof(PVOID));

typedef struct _NDK_QP_DISPATCH {
    NDK_FN_CLOSE_OBJECT* NdkCloseQp;
    NDK_FN_QUERY_EXTENSION_INTERFACE* NdkQueryExtensionInterface;
    // Cancels the requests still outstanding on the QP. Their results still arrive through the
    // CQs, so the consumer keeps its buffers and contexts until it has collected them.
    void (*NdkFlush)(NDK_QP* Qp);
    // A successful return means only that the request was queued. The outcome comes later as a
    // result in the initiator CQ, and the buffers must stay untouched and mapped until then.
    NTSTATUS (*NdkSend)(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG Flags);
    // Takes no flags and reports to the receive CQ. A receive must be posted before the peer's
    // send arrives, because the incoming data needs a buffer to land in.
    NTSTATUS (*NdkReceive)(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge);
    NTSTATUS (*NdkBind)(NDK_QP* Qp, PVOID RequestContext, NDK_MR* Mr, NDK_MW* Mw, const VOID* VirtualAddress,
                        SIZE_T Length, ULONG Flags);
    // The page count and array come from a mapping built by NdkBuildLam, as does FirstBytesOffset.
    // BaseVirtualAddress is the address by which the region will be named in later requests.
    NTSTATUS (*NdkFastRegister)(NDK_QP* Qp, PVOID RequestContext, NDK_MR* Mr, ULONG AdapterPageCount,
                                const NDK_LOGICAL_ADDRESS* AdapterPageArray, ULONG FirstBytesOffset, SIZE_T Length,
                                const VOID* BaseVirtualAddress, ULONG Flags);
    // Takes a region or a window through the common header, so the caller casts, and ObjectType
    // tells which of the two it is.
    NTSTATUS (*NdkInvalidate)(NDK_QP* Qp, PVOID RequestContext, NDK_OBJECT_HEADER* MrOrMw, ULONG Flags);
    // RemoteAddress and RemoteToken describe the peer's memory and must have been received from it
    // beforehand. The local entries are the destination of a read and the source of a write.
    NTSTATUS (*NdkRead)(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG64 RemoteAddress,
                        ULONG RemoteToken, ULONG Flags);
    NTSTATUS (*NdkWrite)(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG64 RemoteAddress,
                         ULONG RemoteToken, ULONG Flags);
    // Flags comes before RemoteToken here, the reverse of NdkRead and NdkWrite. Both are ULONG, so
    // swapped arguments compile without complaint.
    NTSTATUS (*NdkSendAndInvalidate)(NDK_QP* Qp, PVOID RequestContext, const NDK_SGE* Sge, ULONG NumSge, ULONG Flags,
                                     ULONG RemoteToken);
} NDK_QP_DISPATCH;
static_assert(sizeof(NDK_QP_DISPATCH) == 11 * sizeof(PVOID));

typedef struct _NDK_CONNECTOR_DISPATCH {
    NDK_FN_CLOSE_OBJECT* NdkCloseConnector;
    NDK_FN_QUERY_EXTENSION_INTERFACE* NdkQueryExtensionInterface;
    // The first of two steps on the connecting side. When it completes, the consumer can look at
    // the peer's data and then finishes with NdkCompleteConnect.
    NTSTATUS (*NdkConnect)(NDK_CONNECTOR* Connector, NDK_QP* Qp, const SOCKADDR* Src, ULONG SrcLength,
                           const SOCKADDR* Dest, ULONG DestLength, ULONG InboundReadLimit, ULONG OutboundReadLimit,
                           const VOID* PrivateData, ULONG PrivateDataLength, NDK_FN_REQUEST_COMPLETION* Completion,
                           PVOID RequestContext);
    // Takes the local address from the shared endpoint instead of a Src argument, so several
    // connections can use the same one.
    NTSTATUS (*NdkConnectWithSharedEndpoint)(NDK_CONNECTOR* Connector, NDK_QP* Qp,
                                             NDK_SHARED_ENDPOINT* SharedEndpoint, const SOCKADDR* Dest,
                                             ULONG DestLength, ULONG InboundReadLimit, ULONG OutboundReadLimit,
                                             const VOID* PrivateData, ULONG PrivateDataLength,
                                             NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext);
    // Finishes what NdkConnect began, and is where the connecting side registers its disconnect
    // callback.
    NTSTATUS (*NdkCompleteConnect)(NDK_CONNECTOR* Connector, NDK_FN_DISCONNECT_EVENT_CALLBACK* DisconnectEvent,
                                   PVOID DisconnectEventContext, NDK_FN_REQUEST_COMPLETION* Completion,
                                   PVOID RequestContext);
    // The accepting side needs one call only, so the disconnect callback is passed here rather
    // than in a separate step.
    NTSTATUS (*NdkAccept)(NDK_CONNECTOR* Connector, NDK_QP* Qp, ULONG InboundReadLimit, ULONG OutboundReadLimit,
                          const VOID* PrivateData, ULONG PrivateDataLength,
                          NDK_FN_DISCONNECT_EVENT_CALLBACK* DisconnectEvent, PVOID DisconnectEventContext,
                          NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext);
    NTSTATUS (*NdkReject)(NDK_CONNECTOR* Connector, const VOID* PrivateData, ULONG PrivateDataLength);
    // PrivateDataLength is passed by pointer so that the caller can give its buffer size and learn
    // the real length. The peer chooses the contents, so check the length before parsing them.
    NTSTATUS (*NdkGetConnectionData)(NDK_CONNECTOR* Connector, ULONG* InboundReadLimit, ULONG* OutboundReadLimit,
                                     VOID* PrivateData, ULONG* PrivateDataLength);
    NTSTATUS (*NdkGetLocalAddress)(NDK_CONNECTOR* Connector, SOCKADDR* Address, ULONG* AddressLength);
    NTSTATUS (*NdkGetPeerAddress)(NDK_CONNECTOR* Connector, SOCKADDR* Address, ULONG* AddressLength);
    NTSTATUS (*NdkDisconnect)(NDK_CONNECTOR* Connector, NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext);
} NDK_CONNECTOR_DISPATCH;
static_assert(sizeof(NDK_CONNECTOR_DISPATCH) == 11 * sizeof(PVOID));

typedef struct _NDK_LISTENER_DISPATCH {
    NDK_FN_CLOSE_OBJECT* NdkCloseListener;
    NDK_FN_QUERY_EXTENSION_INTERFACE* NdkQueryExtensionInterface;
    // Connect events go to the callback given to NdkCreateListener, so that callback's context
    // must be ready before this call is made.
    NTSTATUS (*NdkListen)(NDK_LISTENER* Listener, const SOCKADDR* Address, ULONG AddressLength,
                          NDK_FN_REQUEST_COMPLETION* Completion, PVOID RequestContext);
    NTSTATUS (*NdkGetListenerLocalAddress)(NDK_LISTENER* Listener, SOCKADDR* Address, ULONG* AddressLength);
    // TRUE holds back connect events and FALSE lets them through again; the listener itself stays
    // in place.
    void (*NdkControlConnectEvents)(NDK_LISTENER* Listener, BOOLEAN Pause);
} NDK_LISTENER_DISPATCH;
static_assert(sizeof(NDK_LISTENER_DISPATCH) == 5 * sizeof(PVOID));

// Each object kind: the header with its dispatch record typed.
#define NDK_DECLARE_OBJECT(Name, DispatchType) \
    struct Name {                              \
        NDK_VERSION Version;                   \
        ULONG ObjectType;                      \
        PVOID Reserved[4];                     \
        const DispatchType* Dispatch;          \
    }
// The macro repeats the header fields instead of embedding NDK_OBJECT_HEADER, so calls can go
// through Object->Dispatch with the right table type. A change to the header must be made in the
// macro as well.
NDK_DECLARE_OBJECT(_NDK_ADAPTER, NDK_ADAPTER_DISPATCH);
NDK_DECLARE_OBJECT(_NDK_PD, NDK_PD_DISPATCH);
NDK_DECLARE_OBJECT(_NDK_CQ, NDK_CQ_DISPATCH);
NDK_DECLARE_OBJECT(_NDK_MR, NDK_MR_DISPATCH);
NDK_DECLARE_OBJECT(_NDK_MW, NDK_MW_DISPATCH);
NDK_DECLARE_OBJECT(_NDK_QP, NDK_QP_DISPATCH);
NDK_DECLARE_OBJECT(_NDK_CONNECTOR, NDK_CONNECTOR_DISPATCH);
NDK_DECLARE_OBJECT(_NDK_LISTENER, NDK_LISTENER_DISPATCH);
#undef NDK_DECLARE_OBJECT
// Two kinds are enough for the check: they all come from one macro and differ only in the type a
// pointer points to, which does not change its size.
static_assert(sizeof(NDK_ADAPTER) == sizeof(NDK_OBJECT_HEADER) && offsetof(NDK_ADAPTER, Dispatch) == 40);
static_assert(sizeof(NDK_QP) == sizeof(NDK_OBJECT_HEADER) && offsetof(NDK_QP, Dispatch) == 40);

// The adapter's one extension interface: the adapter-pause callback.
typedef struct _NDK_ADAPTER_PAUSE_REGISTRATION {
    // Gets nothing but the registered context, so that must lead the consumer to whatever it has
    // to stop using.
    void (*Callback)(PVOID Context);
    PVOID Context;
} NDK_ADAPTER_PAUSE_REGISTRATION;

// Obtained by interface GUID and version through the adapter's NdkQueryExtensionInterface, not
// from the dispatch record itself.
typedef struct _NDK_EXTENSION_INTERFACE_ADAPTER_PAUSE {
    NTSTATUS (*SetNdkPauseCallback)(NDK_ADAPTER* Adapter, NDK_ADAPTER_PAUSE_REGISTRATION* Registration);
} NDK_EXTENSION_INTERFACE_ADAPTER_PAUSE;
