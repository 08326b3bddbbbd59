// The kernel RDMA endpoint library: NDK reached through Winsock Kernel, turned into
// reliable RDMA connection endpoints with sends, a ring of pre-posted receive buffers,
// completion processing and fast-register buffer registrations. One static library that
// both storage drivers link: each driver image has its own copy of the library's state.
#pragma once

#include <ndkpi.h>
#include <wdm.h>
#include <ws2def.h>
#include <wsk.h>

// Caps on what every endpoint creates, 0xFFFFFFFF each (no cap) until set.
struct NdkSockLimits {
    ULONG ReceiveDepthCap;      // receive queue and receive CQ depth
    ULONG SendDepthCap;         // send queue and send CQ depth
    ULONG RegisteredBufferCap;  // fast-register entries of an endpoint (never above 512)
};
static_assert(sizeof(NdkSockLimits) == 12);

struct NdkSockGlobals {
    WSK_REGISTRATION Registration;
    WSK_PROVIDER_NPI ProviderNpi;
    PFN_WSK_OPEN_NDK_ADAPTER OpenAdapter;    // first 8 bytes of the NDK routines
    PFN_WSK_CLOSE_NDK_ADAPTER CloseAdapter;  // second 8 bytes
    UCHAR Registered;  // the WSK client is registered
    UCHAR Captured;    // the provider NPI is captured
    NdkSockLimits Limits;
};

extern NdkSockGlobals NdkSockGlobalState;

// The driver object an endpoint's work item is made against; the driver's entry routine
// stores it. Null serves as well in this build.
extern PDRIVER_OBJECT NdkSockDriverObject;

// Largest receive buffer: an 8 KiB data segment and 76 bytes of the consumer's headers.
#define NDKSOCK_MAX_RECEIVE_BUFFER 8268u
#define NDKSOCK_MAX_SGE 128u
#define NDKSOCK_MAX_SGE_BYTES 0x200000u
#define NDKSOCK_MAX_MR_ENTRIES 512u
#define NDKSOCK_MAX_RECEIVE_BUFFERS 32u
#define NDKSOCK_SEND_RESULTS 128u
#define NDKSOCK_MAX_PRIVATE_DATA 256u
#define NDKSOCK_DEFER_RUN 16u
#define NDKSOCK_PAGE_SIZE 4096u
// Control code of the WSK request that returns the NDK routines ("NDKD").
#define NDKSOCK_WSK_NDK_CONTROL 0x4E444B44u

// NDK_ADAPTER_INFO as the library reads it: the offsets it relies on.
static_assert(NDK_ADAPTER_INFO_SIZE_V2 == 104 && sizeof(NDK_ADAPTER_INFO) == 104);
static_assert(offsetof(NDK_ADAPTER_INFO, Version) == 0 && offsetof(NDK_ADAPTER_INFO, MaxRegistrationSize) == 16);
static_assert(offsetof(NDK_ADAPTER_INFO, FRMRPageCount) == 32 && offsetof(NDK_ADAPTER_INFO, MaxInitiatorRequestSge) == 36);
static_assert(offsetof(NDK_ADAPTER_INFO, MaxReceiveRequestSge) == 40 && offsetof(NDK_ADAPTER_INFO, MaxReadRequestSge) == 44);
static_assert(offsetof(NDK_ADAPTER_INFO, MaxTransferLength) == 48 && offsetof(NDK_ADAPTER_INFO, MaxInboundReadLimit) == 56);
static_assert(offsetof(NDK_ADAPTER_INFO, MaxOutboundReadLimit) == 60 &&
              offsetof(NDK_ADAPTER_INFO, MaxReceiveQueueDepth) == 64);
static_assert(offsetof(NDK_ADAPTER_INFO, MaxInitiatorQueueDepth) == 68 && offsetof(NDK_ADAPTER_INFO, MaxCqDepth) == 76);
static_assert(offsetof(NDK_ADAPTER_INFO, AdapterFlags) == 92);
static_assert(sizeof(NDK_SGE) == 16 && sizeof(NDK_RESULT) == 24 && sizeof(NDK_RESULT_EX) == 40);
static_assert(offsetof(NDK_LOGICAL_ADDRESS_MAPPING, AdapterPageCount) == 8 &&
              offsetof(NDK_LOGICAL_ADDRESS_MAPPING, AdapterPageAddress) == 16);

// NdkSockAdapter.Flags.
#define NDKSOCK_ADAPTER_CQ_MODERATION 0x1
#define NDKSOCK_ADAPTER_EXTENDED_RESULTS 0x2
#define NDKSOCK_ADAPTER_DEFERRED_POSTING 0x4

// One endpoint's NDK adapter and the limits derived from its information.
struct NdkSockAdapter {
    NDK_ADAPTER* NdkAdapter;
    PWCHAR InterfaceAlias;  // 257 characters with the terminator
    ULONG InterfaceIndex;
    USHORT ReceiveDepth;
    USHORT SendDepth;
    USHORT InboundReadLimit;
    USHORT OutboundReadLimit;
    USHORT FastRegisterPageCount;
    USHORT SendSgeLimit;
    USHORT ReadSgeLimit;
    USHORT ReceiveSgeLimit;
    ULONG ReceiveBufferSize;
    ULONG SendRequestByteLimit;
    ULONG ReadRequestByteLimit;
    UCHAR Flags;
};

#define NDKSOCK_ALIAS_CHARS 257u

enum NdkSockState : ULONG {
    NdkSockAllocating = 0,
    NdkSockIdle = 1,
    NdkSockConnecting = 2,
    NdkSockConnected = 3,
    NdkSockDisconnecting = 4,
    NdkSockClosed = 5,
    NdkSockClosing = 6,
};

enum NdkSockRequestType : ULONG {
    NdkSockRequestSend = 1,
    NdkSockRequestRead = 2,
    NdkSockRequestWrite = 3,
    NdkSockRequestFastRegister = 4,
    NdkSockRequestInvalidate = 5,
};
#define NDKSOCK_REQUEST_KINDS 6

typedef void NDKSOCK_COMPLETION(NTSTATUS Status, PVOID Context);
typedef void NDKSOCK_ON_DISCONNECT(PVOID Context);
typedef void NDKSOCK_ON_RECEIVE(PVOID Context, PVOID Data, ULONG Bytes, UCHAR Invalidated, ULONG Token);
typedef void NDKSOCK_ON_ADAPTER_PAUSE(PVOID Endpoint);

struct NdkSocket;

struct NdkSockCallbacks {
    NDKSOCK_ON_DISCONNECT* OnDisconnect;
    NDKSOCK_ON_RECEIVE* OnReceive;
    NDKSOCK_ON_ADAPTER_PAUSE* OnAdapterPause;
    PVOID Context;
    GROUP_AFFINITY Affinity;
};

// One NDK work request of the library: a consumer's send, or the library's own
// fast-register and invalidate requests.
struct NdkSockRequest {
    LIST_ENTRY Link;  // in the endpoint's submit queue
    NdkSockRequest* Next;  // of the same chain
    NDKSOCK_COMPLETION* Completion;
    PVOID CompletionContext;
    ULONG Kind;
    UCHAR SgesInline;  // the SGE copy follows the record in its cached block
    UCHAR Counted;     // holds the endpoint's send rundown until it completes
    union {
        struct {
            NDK_SGE* Sges;  // private copy
            ULONG Bytes;
            ULONG InvalidateToken;
            USHORT SgeCount;
            UCHAR SendAndInvalidate;
        } Send;
        struct {
            NDK_SGE* Sges;
            USHORT SgeCount;
            ULONG Bytes;
            ULONG64 RemoteAddress;
            ULONG RemoteToken;
        } ReadWrite;
        struct {
            NDK_MR* Mr;
            const NDK_LOGICAL_ADDRESS* Pages;
            ULONG64 BaseAddress;
            ULONG64 Length;
            ULONG PageCount;
            ULONG Access;  // remote access flags of this registration
        } FastRegister;
        struct {
            NDK_MR* Mr;
        } Invalidate;
    };
};

// The adapter pages of one mapped buffer.
struct NdkSockCaches;
struct NdkSockMapping {
    NdkSockMapping* Next;
    NDK_ADAPTER* NdkAdapter;
    NDK_LOGICAL_ADDRESS_MAPPING* Pages;  // 16 + 8 x pages bytes
    ULONG PagesSize;
    ULONG FirstByteOffset;
    ULONG Length;
    NdkSockCaches* Caches;  // where the blocks go back to (null: the pool)
    UCHAR PagesInline;      // the page buffer follows the record in one cached block
    UCHAR Embedded;         // that block is inside its owner's (a send operation's): never freed
};

struct NdkSockSgeList {
    NdkSockSgeList* Next;
    NDK_SGE* Sges;
    USHORT SgeCount;
    USHORT Capacity;
    ULONG Bytes;
    NdkSockCaches* Caches;
    UCHAR SgesInline;  // the SGE array follows the record in one cached block
    UCHAR Borrowed;    // record and array are the caller's (a send's first list): never freed
};

// A fast-register region of an endpoint; also the registration handle a consumer holds
// and reads Token, Length and BaseAddress from.
struct NdkSockMrEntry {
    LIST_ENTRY Link;  // free or registered list
    NDK_MR* Mr;
    ULONG Token;
    ULONG Length;
    ULONG64 BaseAddress;
    NdkSockMapping* Mapping;
    NdkSockRequest* InvalidateRequest;
    UCHAR Registered;  // on the registered list: a base address of 0 is a valid one
    UCHAR RemoteAccess;  // NDK_OP_FLAG_ALLOW_REMOTE_READ and/or _WRITE of this registration
};

// Which way the peer moves data of a registered buffer.
#define NDKSOCK_PEER_WRITES 0x1  // the peer fills the buffer (RDMA Write into it)
#define NDKSOCK_PEER_READS 0x2   // the peer reads the buffer (RDMA Read from it)

struct NdkSockRequestHolder {
    NdkSockRequest* Request;
    NdkSocket* Endpoint;
    ULONG Tag;
};

struct NdkSockOperation {
    ULONG Kind;
    NdkSockRequest* Requests;
    NDKSOCK_COMPLETION* Completion;
    PVOID Context;
    NdkSocket* Endpoint;
    volatile LONG Status;
    volatile LONG Outstanding;
    NdkSockMapping* Mappings;
    ULONG Length;
    LIST_ENTRY Link;  // in-flight list
};

struct NdkSockRecvBuffer {
    SINGLE_LIST_ENTRY Link;
    NdkSockMapping* Mapping;
    NDK_SGE* Sges;
    ULONG Bytes;
    USHORT SgeCount;
    // The data area follows.
};

// Per-endpoint caches of the blocks the I/O path takes, so that a warm send or
// registration allocates nothing. A record and the array it owns share one cached block
// when the array fits (a mapping's page buffer, an SGE list's and a request's SGEs);
// larger ones come from the pool under their own tags.
struct NdkSockCaches {
    LOOKASIDE_LIST_EX Requests;     // "rdwr", with SgeCapacity SGEs
    LOOKASIDE_LIST_EX Operations;   // "oper"
    LOOKASIDE_LIST_EX RegisterHolders;    // "rctx"
    LOOKASIDE_LIST_EX InvalidateHolders;  // "ctx0"
    LOOKASIDE_LIST_EX Mappings;     // "lam0", with a page buffer of CachedPages pages
    LOOKASIDE_LIST_EX SgeLists;     // "nsgl", with SgeCapacity SGEs
    ULONG CachedPages;
    ULONG SgeCapacity;
    UCHAR Ready;
};

struct NdkSocket {
    NdkSockAdapter* Adapter;
    NDK_PD* Pd;
    SOCKADDR* LocalAddress;   // "lad0"
    SOCKADDR* RemoteAddress;  // "rad0"
    NDK_CONNECTOR* Connector;
    NDK_CQ* ReceiveCq;
    NDK_CQ* SendCq;
    NDK_QP* Qp;
    NDK_EXTENSION_INTERFACE_ADAPTER_PAUSE* AdapterExtension;
    NDK_ADAPTER_PAUSE_REGISTRATION PauseRegistration;
    NDKSOCK_ON_DISCONNECT* OnDisconnect;
    NDKSOCK_ON_RECEIVE* OnReceive;
    PVOID Context;
    EX_RUNDOWN_REF CallRundown;
    EX_RUNDOWN_REF ReceiveRundown;
    // Held by every request handed to the submit queue until its completion routine has
    // run: close waits for it before closing the QP, whose flushed completions no poll
    // can find once the QP is gone.
    EX_RUNDOWN_REF SendRundown;
    PIO_WORKITEM WorkItem;
    KSPIN_LOCK Lock;
    volatile LONG State;
    KEVENT ClosedEvent;
    LIST_ENTRY SubmitQueue;
    LIST_ENTRY FreeMrEntries;
    LIST_ENTRY RegisteredMrEntries;
    UCHAR Posting;
    UCHAR WasConnected;
    ULONG PrivilegedToken;
    USHORT ReceiveDepth;
    USHORT SendDepth;
    USHORT ReceiveBufferCount;
    USHORT FastRegisterPageCount;
    USHORT InboundReadLimit;
    USHORT OutboundReadLimit;
    USHORT ReceiveSgeLimit;
    USHORT SendSgeLimit;
    USHORT ReadSgeLimit;
    ULONG ReceiveBufferSize;
    ULONG SendRequestByteLimit;
    ULONG ReadRequestByteLimit;
    PVOID ReceiveResults;  // "recq": NDK_RESULT or NDK_RESULT_EX entries
    NDK_RESULT* SendResults;  // "scqr"
    KSPIN_LOCK OperationLock;
    LIST_ENTRY InFlight;
    volatile LONG64 Submitted[NDKSOCK_REQUEST_KINDS];
    volatile LONG64 Completed[NDKSOCK_REQUEST_KINDS];
    UCHAR PrivateData[NDKSOCK_MAX_PRIVATE_DATA];
    ULONG PrivateDataLength;
    // Library-own bookkeeping.
    ULONG MrEntryCount;
    // Notifications of each CQ running or waiting for the running one (see the notify routines).
    volatile LONG ReceiveNotifyRuns;
    volatile LONG SendNotifyRuns;
    // A round that arms is owed by a notification (or a poll) that left its turn to a
    // running round: that round arms before it ends, even one that only drains.
    volatile LONG ReceiveArmOwed;
    volatile LONG SendArmOwed;
    NdkSockCaches Caches;
};

// ---- Provider access ---------------------------------------------------------------

// Registers with WSK, captures the provider NPI and fetches the NDK routines. On a
// failure everything obtained is released again (so the call can be retried) and the
// failing status returned. PASSIVE_LEVEL.
NTSTATUS NdkSockInitialize(void);
// Releases what NdkSockInitialize obtained; nothing when it obtained nothing.
void NdkSockCleanup(void);
// Copies a limits record of at least 12 bytes; a shorter one changes nothing.
void NdkSockSetLimits(const NdkSockLimits* Limits, ULONG Size);

// ---- Endpoints -----------------------------------------------------------------------

// Builds an endpoint on an IP interface. PASSIVE_LEVEL. On failure *Endpoint is null and
// nothing is left behind.
NTSTATUS NdkSockCreate(ULONG InterfaceIndex, NDKSOCK_ON_DISCONNECT* OnDisconnect, NDKSOCK_ON_RECEIVE* OnReceive,
                       NDKSOCK_ON_ADAPTER_PAUSE* OnAdapterPause, PVOID Context, GROUP_AFFINITY* Affinity,
                       NdkSocket** Endpoint);
// Connects once, blocking; private data beyond 256 bytes is cut. PASSIVE_LEVEL.
NTSTATUS NdkSockConnect(NdkSocket* Endpoint, const SOCKADDR* Local, const SOCKADDR* Remote, const VOID* PrivateData,
                        ULONG PrivateDataLength);
// Disconnects if needed, waits for everything to come back and frees the endpoint.
void NdkSockClose(NdkSocket* Endpoint);

// Queues a send of Length bytes of the MDL chain; STATUS_PENDING, and Completion is later
// called exactly once. Up to DISPATCH_LEVEL.
NTSTATUS NdkSockSend(NdkSocket* Endpoint, PMDL Mdl, ULONG Length, UCHAR SendAndInvalidate, ULONG Token,
                     PVOID CompletionContext, NDKSOCK_COMPLETION* Completion);

// Takes every completion the endpoint's CQs hold and arms them again, as their
// notifications do. Up to DISPATCH_LEVEL.
void NdkSockPoll(NdkSocket* Endpoint);
// Takes every completion the endpoint's CQs hold and arms nothing: for a consumer whose
// notifications cannot come (a crash dump runs no interrupt and no DPC). An arm there would
// only post a notification per completion into an ingress queue no one serves until it
// overflows. Up to DISPATCH_LEVEL.
void NdkSockTakeCompletions(NdkSocket* Endpoint);

// How many blocks of each kind NdkSockPrimeCaches leaves in an endpoint's caches: the
// least a lookaside list keeps.
#define NDKSOCK_PRIMED_BLOCKS 4
// Fills the endpoint's caches with the blocks its sends, registrations and invalidations
// take: a consumer that may not use the pool later (a crash dump's) takes them from there,
// as long as it never has more than NDKSOCK_PRIMED_BLOCKS of a kind out at once (and its
// buffers stay within a cached mapping). STATUS_INSUFFICIENT_RESOURCES when the pool could
// not give them all. Up to DISPATCH_LEVEL.
NTSTATUS NdkSockPrimeCaches(NdkSocket* Endpoint);

// Registers a buffer for the peer's RDMA access in the direction(s) given
// (NDKSOCK_PEER_WRITES / NDKSOCK_PEER_READS). Up to DISPATCH_LEVEL.
NTSTATUS NdkSockRegisterBuffer(NdkSocket* Endpoint, PMDL Mdl, ULONG Length, ULONG PeerAccess,
                               NdkSockMrEntry** Registration);
// Returns a registration; with Invalidate the region is first invalidated locally,
// without it the caller states the peer invalidated the token already.
void NdkSockReleaseBuffer(NdkSocket* Endpoint, NdkSockMrEntry* Registration, UCHAR Invalidate);
