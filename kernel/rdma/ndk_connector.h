// The NDK connector and listener: their records, the values both use (the port
// rewrite, the connection manager's values, the error conversion, the event names) and
// the connection-manager operations they call.
#pragma once

#include <ndis.h>
#include <ndkpi.h>

#include "nic/ndk_lists.h"
#include "rdma/cma.h"
#include "rdma/ndk_objects.h"

#ifdef G7_TEST_SEAMS
#include "rdma/ndk_provider_seams.h"
#define G7NDK_CONNECTOR_POINT(Cn, Point)                                         \
    do {                                                                         \
        if (G7Ndk_ConnectorTestHook != NULL) G7Ndk_ConnectorTestHook(Cn, Point); \
    } while (0)
#else
#define G7NDK_CONNECTOR_POINT(Cn, Point) ((void)0)
#endif

#ifndef STATUS_SHARING_VIOLATION
#define STATUS_SHARING_VIOLATION G7_NTSTATUS(0xC0000043)
#endif

inline constexpr ULONG G7NDK_TAG_CONNECTOR = 'nCdN';  // "NdCn"
inline constexpr ULONG G7NDK_TAG_LISTENER = 'nLdN';   // "NdLn"

// Limits.
inline constexpr ULONG G7NDK_MAX_READ_LIMIT = 32;
inline constexpr ULONG G7NDK_ADDRESS_AREA = 128;
inline constexpr ULONG G7NDK_PRIVATE_DATA_AREA = 256;
inline constexpr ULONG G7NDK_MAX_PRIVATE_DATA = 255;
// Connection-manager values.
inline constexpr ULONG G7NDK_RESOLVE_TIMEOUT_MS = 2000;
inline constexpr UCHAR G7NDK_RETRY_COUNT = 10;
// A local disconnect waits this long for the connection's end.
inline constexpr LONG64 G7NDK_DISCONNECT_WAIT_100NS = 10LL * 10 * 1000 * 1000;

// NDK performance counters (index of the ULONG64 in NicCtx.NdkCounters).
enum : ULONG {
    G7NDK_COUNTER_CONNECT = 0,
    G7NDK_COUNTER_ACCEPT = 1,
    G7NDK_COUNTER_CONNECT_FAILURE = 2,
    G7NDK_COUNTER_CONNECTION_ERROR = 3,
    G7NDK_COUNTER_ACTIVE_CONNECTION = 4,
};

// Connector states (one value at a time, changed by atomic exchange).
enum : ULONG {
    G7NDK_CN_CREATED = 1,
    G7NDK_CN_REQUEST_RECEIVED = 4,
    G7NDK_CN_ADDR_RESOLVED = 8,
    G7NDK_CN_ROUTE_RESOLVED = 16,
    G7NDK_CN_ESTABLISHED = 32,
    G7NDK_CN_DISCONNECTED = 64,
    G7NDK_CN_UNREACHABLE = 128,
    G7NDK_CN_ROUTE_ERROR = 256,
    G7NDK_CN_ADDR_ERROR = 512,
    G7NDK_CN_CONNECT_ERROR = 1024,
    G7NDK_CN_DEVICE_GONE = 8192,
};

// Listener states.
enum : ULONG {
    G7NDK_LN_CREATED = 1,
    G7NDK_LN_LISTENING = 2,
    G7NDK_LN_BIND_FAILED = 512,
    G7NDK_LN_PAUSED = 2048,
    G7NDK_LN_CLOSING = 4096,
    G7NDK_LN_LISTEN_FAILED = 8192,
};

enum : ULONG { G7NDK_ROLE_CONNECT = 1, G7NDK_ROLE_ACCEPT = 2 };

typedef struct _G7NDK_LISTENER_CTX G7NDK_LISTENER_CTX;

typedef struct _G7NDK_CONNECTOR_CTX {
    NDK_CONNECTOR Header;
    G7NDK_ADAPTER* Adapter;
    G7NDK_QP_CTX* Qp;
    NDK_FN_DISCONNECT_EVENT_CALLBACK* DisconnectEvent;
    PVOID DisconnectContext;
    UCHAR LocalAddress[G7NDK_ADDRESS_AREA];
    ULONG LocalAddressLength;
    UCHAR PeerAddress[G7NDK_ADDRESS_AREA];
    ULONG PeerAddressLength;
    UCHAR PrivateData[G7NDK_PRIVATE_DATA_AREA];
    ULONG PrivateDataLength;
    ULONG InboundReadLimit;
    ULONG OutboundReadLimit;
    volatile LONG LocalDisconnect;  // set when this side ends the connection: no disconnect callback
    KEVENT RequestDone;             // signalled while no connect or accept runs
    KEVENT DisconnectProcessed;     // signalled while no disconnect event is being handled
    G7NDK_CHILDREN Disconnects;     // local disconnects queued or running: close waits for them
    NDK_FN_REQUEST_COMPLETION* ConnectCompletion;
    PVOID ConnectContext;
    NDK_FN_REQUEST_COMPLETION* AcceptCompletion;
    PVOID AcceptContext;
    NDK_FN_REQUEST_COMPLETION* DisconnectCompletion;
    PVOID DisconnectCompletionContext;
    NDK_FN_CLOSE_COMPLETION* volatile CloseCompletion;  // non-null: closing
    PVOID CloseContext;
    // In the adapter's connector list (under the NDK lock) through Listed.Link, self-linked
    // while not listed; the addresses the NDK OIDs read.
    NdkListedConnection Listed;
    G7NDK_CHILDREN* ListenerChildren;  // the listener's count to release at close
    ULONG Role;
    volatile LONG State;
    // The connection manager's status of an error event that ended a pending accept.
    volatile LONG FailStatus;
    // 1 while this connection is counted in ActiveConnection (taken back once).
    volatile LONG Counted;
    // 1 once this connection counted its ConnectFailure: a failure seen on several paths
    // (the event, the accept's end, the reject, the close) counts once.
    volatile LONG FailureCounted;
    // 1 while an IPv6 local address holds a CLIP entry (released once).
    volatile LONG ClipHeld;
    KEVENT CmWait;  // set at each state change; cleared by the last waiter to leave
    ULONG Waiters;
    KSPIN_LOCK WaitLock;
    rdma_cm_id* volatile Id;
    NDIS_HANDLE WorkItem;
} G7NDK_CONNECTOR_CTX;

typedef struct _G7NDK_LISTENER_CTX {
    NDK_LISTENER Header;
    G7NDK_ADAPTER* Adapter;
    NDK_FN_CONNECT_EVENT_CALLBACK* ConnectEvent;
    PVOID ConnectEventContext;
    UCHAR Address[G7NDK_ADDRESS_AREA];
    ULONG AddressLength;
    NDK_FN_REQUEST_COMPLETION* ListenCompletion;
    PVOID ListenContext;
    NDK_FN_CLOSE_COMPLETION* CloseCompletion;
    PVOID CloseContext;
    // In the adapter's listener list (under NdkListenerLock) through Listed.Link.
    NdkListedEndpoint Listed;
    G7NDK_CHILDREN Children;  // connectors made from this listener, not yet closed
    volatile LONG State;
    volatile LONG ClipHeld;
    KEVENT ConnectRequest;  // set after each request has been offered
    G7NDK_CHILDREN Listens;  // listens queued or running: close waits for them
    rdma_cm_id* Id;
    NDIS_HANDLE WorkItem;
} G7NDK_LISTENER_CTX;

// The connection manager's operations as the connector and listener call them.
typedef struct _G7NDK_CM_OPS {
    rdma_cm_id* (*CreateId)(rdma_cm_event_handler Handler, PVOID Context, int Ps, LONG IfSelector);
    void (*DestroyId)(rdma_cm_id* Id);
    int (*ResolveAddr)(rdma_cm_id* Id, const SOCKADDR* Src, const SOCKADDR* Dst, ULONG TimeoutMs);
    int (*ResolveRoute)(rdma_cm_id* Id, ULONG TimeoutMs);
    int (*Connect)(rdma_cm_id* Id, const rdma_connect_params* Params);
    int (*Accept)(rdma_cm_id* Id, const rdma_connect_params* Params);
    int (*Reject)(rdma_cm_id* Id, const void* PrivateData, UCHAR PrivateDataLength);
    int (*Disconnect)(rdma_cm_id* Id);
    int (*BindAddr)(rdma_cm_id* Id, const SOCKADDR* Address);
    int (*Listen)(rdma_cm_id* Id, int Backlog);
} G7NDK_CM_OPS;

// The RDMA connection manager's, unless a test put its own in place.
extern const G7NDK_CM_OPS* G7Ndk_Cm;
extern const G7NDK_CM_OPS G7Ndk_RdmaCm;

// Shared by the connector and the listener.
NTSTATUS _ErrnoToNtStatus(int Error);
const char* _GetCmEventName(ULONG Event);
// Port 445 becomes 5445 (the address is an IPv4 or IPv6 socket address).
void G7Ndk_RewritePort(PVOID Address);
// The trace of a connection-manager event: its name and the id's two addresses.
void G7Ndk_TraceCmEvent(NicCtx* Nic, const rdma_cm_id* Id, const rdma_cm_event* Event);
// Bytes of the id's address of this family (16 IPv4, 28 IPv6).
ULONG G7Ndk_SockaddrLength(const SOCKADDR_INET* Address);
// The address family word at the start of a socket address.
inline USHORT G7Ndk_Family(const VOID* Address) { return *(const USHORT*)Address; }
// A CLIP entry for an IPv6 address (none for ::): 0 or the table's error.
int G7Ndk_ClipTake(NicCtx* Nic, const SOCKADDR_IN6* Address);
void G7Ndk_ClipRelease(NicCtx* Nic, const SOCKADDR_IN6* Address);

// A connector record (the creation slot's work; also the listener's for a request).
NTSTATUS G7Ndk_CreateConnector(G7NDK_ADAPTER* Adapter, G7NDK_CONNECTOR_CTX** Out);
// Counts one in a connector's ActiveConnection once (under the NDK lock).
void G7Ndk_CountActive(G7NDK_CONNECTOR_CTX* Cn);
// Takes it back once, however many paths end the connection.
void G7Ndk_UncountActive(G7NDK_CONNECTOR_CTX* Cn);
// Counts the connection's ConnectFailure, once per connection.
void G7Ndk_CountFailure(G7NDK_CONNECTOR_CTX* Cn);
// Changes the state and wakes the connector's waiters.
void G7Ndk_CnSetStateAndWake(G7NDK_CONNECTOR_CTX* Cn, LONG State);
// Lists the connector in the adapter's connector list (idempotent), an active one with
// its ActiveConnection count; nothing when the peer's disconnect has already taken the
// id (the connection it would list is over).
void G7Ndk_ListConnector(G7NDK_CONNECTOR_CTX* Cn);
// The connector on the adapter's list whose id is this one, or NULL (under the NDK lock).
G7NDK_CONNECTOR_CTX* G7Ndk_FindConnector(NicCtx* Nic, rdma_cm_id* Id);

// The connection-manager handlers.
int _CnEventHandler(rdma_cm_id* Id, rdma_cm_event* Event);
int _LnEventHandler(rdma_cm_id* Id, rdma_cm_event* Event);

// The dispatch slots (for the adapter's records).
NTSTATUS NdkCreateConnector(NDK_ADAPTER* Adapter, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext,
                            NDK_CONNECTOR** Connector);
NTSTATUS NdkCreateListener(NDK_ADAPTER* Adapter, NDK_FN_CONNECT_EVENT_CALLBACK* ConnectEvent,
                           PVOID ConnectEventContext, NDK_FN_CREATE_COMPLETION* Completion, PVOID RequestContext,
                           NDK_LISTENER** Listener);
void G7Ndk_FillConnectorDispatch(NDK_CONNECTOR_DISPATCH* Dispatch);
void G7Ndk_FillListenerDispatch(NDK_LISTENER_DISPATCH* Dispatch);
