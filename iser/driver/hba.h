// qviserx64's shared records: the Storport device extension iSCSIHBAExtension that every
// part of the driver works on, the SRB extension, the work-item pool and queue records,
// and the driver-wide state of one load.
#pragma once

#include <g7bus.h>
#include <storport.h>

#include "iscsi/pdu.h"

struct iscsi_node;
struct iscsi_session;
struct iscsi_scsi_command;
struct plogin;
struct LuExt;
struct srbExt;
struct iSCSIHBAExtension;

// ---------------------------------------------------------------------------
// Constants of the frame.

constexpr ULONG ISER_HBA_SIGNATURE = 0x15151515;
constexpr ULONG ISER_BAD_SIGNATURE_BUGCHECK = 0xFFFF0002;
constexpr ULONG ISER_MAX_TARGETS = 66;
constexpr ULONG ISER_MAX_LUNS = 255;
constexpr ULONG ISER_NUM_ISCSI_QUEUES = 4;
constexpr ULONG ISER_DUMP_CONTEXT_SIZE = 0x8000;
constexpr ULONG ISER_WORK_ITEMS = 140;
constexpr ULONG ISER_MAX_ADAPTERS = 8;
constexpr ULONG ISER_SAVED_POINTER_SLOTS = 8;
constexpr ULONG ISER_MAX_CMD_TIMEOUT_AGE = 75;
constexpr ULONG ISER_WATCHDOG_INTERVAL_US = 4'000'000;
constexpr ULONG ISER_MAX_V4_ADDRESSES = 5;
constexpr ULONG ISER_MAX_V6_ADDRESSES = 5;
constexpr ULONG ISER_BUS_AREA_SIZE = 56'872;
constexpr ULONG ISER_ADAPTER_INFO_SIZE = 516;  // what bus command 51 with selector 516 fills
constexpr ULONG ISER_ADAPTER_INFO_SELECTOR = 516;
constexpr ULONG ISER_SRB_SIGNATURE = 0x12345678;

// The driver's constant parameter row: maximum transfer length, physical breaks, and six
// further values (the fifth is used by session establishment).
constexpr ULONG ISER_PARAMETER_ROW[8] = {0x20000, 0x80, 0x20000, 0x1000, 0x1000, 0x80, 0, 4000};

// ---------------------------------------------------------------------------
// Records the extension embeds.

struct IpV4Entry {
    ULONG address;  // network byte order
    ULONG netmask;  // host byte order
    ULONG gateway;  // network byte order
};
static_assert(sizeof(IpV4Entry) == 12);

#pragma pack(push, 4)
struct IpV6Entry {
    ULONG64 addressHigh;
    ULONG64 addressLow;
    ULONG prefixLength;
    UCHAR gateway[16];
};
#pragma pack(pop)
static_assert(sizeof(IpV6Entry) == 36);

// A pooled work item (40 bytes): the routine receives the device object and the entry,
// and gives the entry back with PutWorkItemEntry when it is done.
struct WorkItemEntry {
    WorkItemEntry* next;
    PVOID parameter1;
    PVOID parameter2;
    iSCSIHBAExtension* extension;
    PIO_WORKITEM workItem;
};
static_assert(sizeof(WorkItemEntry) == 40);

// The queue records of the driver: {lock pointer, count, head, tail} with the lock's
// storage beside them, shaped as the iSCSI library's PDU queue.
struct WorkItemQueue {
    os_spinlock* lock;
    LONG count;
    WorkItemEntry* head;
    WorkItemEntry* tail;
    os_spinlock lockStorage;
};
static_assert(sizeof(WorkItemQueue) == sizeof(iscsi_pdu_queue));

struct SrbExtQueue {
    os_spinlock* lock;
    LONG count;
    srbExt* head;
    srbExt* tail;
    os_spinlock lockStorage;
};
static_assert(sizeof(SrbExtQueue) == sizeof(iscsi_pdu_queue));

struct LoginQueue {
    os_spinlock* lock;
    LONG count;
    plogin* head;
    plogin* tail;
    os_spinlock lockStorage;
};
static_assert(sizeof(LoginQueue) == sizeof(iscsi_pdu_queue));

struct SessionList {
    os_spinlock* lock;
    LONG count;
    iscsi_session* head;
    iscsi_session* tail;
    os_spinlock lockStorage;
};
static_assert(sizeof(SessionList) == sizeof(iscsi_pdu_queue));

// A target id slot: the reservation flags in its first u16.
constexpr USHORT TARGET_ID_PERSISTENT = 1;
constexpr USHORT TARGET_ID_HELD = 2;
constexpr USHORT TARGET_ID_LOGIN_ACTIVE = 4;
constexpr USHORT TARGET_ID_TEMPORARY = 8;

struct TargetIdSlot {
    USHORT flags;
    char name[256];
    ULONG generation;
};
static_assert(offsetof(TargetIdSlot, name) == 2);

// The bus attachment area: the child record, the back pointer,
// the attached flag and the adapter information of command 51.
struct IserBusArea {
    VbdChildRecord child;
    iSCSIHBAExtension* extension;  // set while attached
    UCHAR attached;
    UCHAR reserved[7];
    UCHAR adapterInfo[ISER_ADAPTER_INFO_SIZE];
    UCHAR unused[ISER_BUS_AREA_SIZE - 368 - ISER_ADAPTER_INFO_SIZE];
};
static_assert(sizeof(IserBusArea) == ISER_BUS_AREA_SIZE);
static_assert(offsetof(IserBusArea, extension) == 352);
static_assert(offsetof(IserBusArea, adapterInfo) == 368);

// What the boot login recorded of its session, for the crash-dump context. The boot
// CHAP secret is not kept here: the dump context takes it from the boot login record,
// so that it has no further copy.
struct BootSessionDetails {
    ULONG targetPort;
    ULONG targetIpv4;  // network byte order
    ULONG adapterIndex;
    ULONG AuthType;
    UCHAR headerDigest;
    UCHAR dataDigest;
    ULONG vlanEnabled;
    ULONG vlanId;
    char chapName[256];
    char chapSecret[256];  // for the dump-time login; cleared with the adapter's resources
    char targetName[256];
    char initiatorName[256];
    UCHAR nextHopMac[6];
};

// One entry of the ring of closed sessions, in this order: the session's CmdSN, the
// socket flags, the close reason, the target id, the transport's largest send, the source
// port, the target IPv4 address, a socket word, the SRBs returned, the close type, the sum
// of the LU busy counters and rwNoDevice.
constexpr ULONG ISER_CLOSED_SESSION_WORDS = 12;
struct ClosedSessionRecord {
    ULONG words[ISER_CLOSED_SESSION_WORDS];
};
static_assert(sizeof(ClosedSessionRecord) == 48);
constexpr ULONG ISER_CLOSED_SESSION_RECORDS = 32;

// ---------------------------------------------------------------------------
// The device extension.

struct iSCSIHBAExtension {
    // 1-3: identity and the device objects HwFindAdapter received.
    ULONG signature;
    ULONG AdapterFlags;
    PDEVICE_OBJECT FDO;
    PDEVICE_OBJECT PDO;
    PDEVICE_OBJECT LowerDO;
    // 4-8.
    ULONG AdapterIndex;
    ULONG systemIoBusNo;
    PUCHAR dumpContext;  // ISER_DUMP_CONTEXT_SIZE bytes for the crash-dump driver
    UCHAR PermanentMACAddress[6];
    PVOID restartPointer;
    PVOID VbdHandle;
    // 9: the SCSI WMI library contexts (adapter: 30 GUIDs; device: 1 GUID).
    SCSI_WMILIB_CONTEXT WmiLibContext;
    SCSI_WMILIB_CONTEXT WmiDeviceLibContext;
    // 10: the default initiator node.
    iscsi_node* defaultInitiator;
    const char* n_name;
    // 11-14: addresses and link parameters.
    ULONG NumV4Address;
    IpV4Entry IpV4Address[ISER_MAX_V4_ADDRESSES];
    ULONG NumV6Address;
    IpV6Entry IpV6Address[ISER_MAX_V6_ADDRESSES];
    ULONG mtu;
    ULONG mss_idx;
    ULONG NumIscsiQues;
    HANDLE addressChangeHandle;
    ULONG vlanEnabled;
    ULONG vlanId;
    // 15-16.
    UCHAR activeSessions;
    PVOID DmaAdapter;
    ULONG MapRegisters;
    ULONG NoOfConnections;
    // 17: the adapter SRB queue.
    LIST_ENTRY srbq;
    os_spinlock srbqLock;
    LONG pendingSRBs;
    // 18-19: sessions and targets by target id.
    iscsi_session* sessions[ISER_MAX_TARGETS];
    ULONG busChangePending[ISER_MAX_TARGETS];
    os_spinlock targetLocks[ISER_MAX_TARGETS];
    UCHAR targetBusy[ISER_MAX_TARGETS];
    os_spinlock adapterLock;
    TargetIdSlot targetIdSlots[ISER_MAX_TARGETS];
    os_spinlock targetIdLock;
    ULONG targetIdGeneration;
    // 20-21: the boot login and the login queues.
    plogin* bootLogin;
    LoginQueue loginq;
    LoginQueue loginPendingq;
    LoginQueue loginProcessq;
    LoginQueue recovery_loginq;
    LoginQueue hiberLoginq;
    ULONG hiberLogins;
    // 22: the work-item pool and resource pointers kept for a restart.
    WorkItemQueue workItems;
    // Connection closes that found the pool empty, oldest first, under the pool's lock:
    // each runs on the next entry given back.
    os_socket* waitingClosesHead;
    os_socket* waitingClosesTail;
    LONG waitingCloses;
    // Connection closes run one after another on one work item of their own. A close
    // waits for its endpoint's disconnect, which system work items carry out: closes run
    // each on a work item of its own (with the stop that waits for them) could hold every
    // worker and wait for ever. Entries queued to it carry their routine in parameter2;
    // the list and the flag are under the pool's lock.
    PIO_WORKITEM closeRunner;
    WorkItemEntry* closesHead;
    WorkItemEntry* closesTail;
    LONG closeRunnerBusy;
    // Under the pool's lock: the pool's free found the runner still running and left the
    // pool (its lock, its entries, the runner's work item) to the runner's end.
    LONG closeRunnerFreesPool;
    PVOID workPointer;
    PVOID resourcePointer1;
    PVOID resourcePointer2;
    PVOID lastResourcePointer;
    // 23-28.
    UCHAR isInitialized;
    UCHAR isRestarting;
    UCHAR isHibernating;
    ULONG bootLoginDone;
    KEVENT adapterEvent;
    ULONG maxCmdTimeoutAge;
    PSCSI_REQUEST_BLOCK powerRequest;
    UCHAR iBFTBooted;
    UCHAR registryToBeUpdated;
    ULONG linkDownCounter;
    ULONG linkUpCounter;
    // 29.
    ULONG BootEnabled;
    ULONG reducedACKEnabled;
    ULONG TCPWindowScale;
    ULONG TCPReceiveBuffer;
    ULONG MaxRequestHoldTime;
    ULONG iSCSIMaxRecvDataSegment;
    ULONG watchDogCounter;
    ULONG recoveryCounter;
    UCHAR stopAdapter;
    ULONG nextFindIndex;
    UCHAR reset;
    ULONG resetAge;
    ULONG ConnectionsInEstablishingState;
    // 30: WMI request serialisation.
    LONG pendingWMI;
    SrbExtQueue wmiQueue;
    PSCSIWMI_REQUEST_CONTEXT wmiRequestContext;  // of the WMI request running now
    LONG srbTickets;                             // the last ticket an SRB got
    // 31-34.
    IserBusArea bus;
    ULONG NetIfIdx;
    ULONG64 firstProcessorsMask;
    USHORT firstProcessorsPad;  // kept zero
    ULONG64 nodeProcessorMask;
    USHORT processorGroup;
    ULONG bootRecvState;
    os_spinlock bootRecvLock;
    plogin* bootRecvLogin;
    ULONG bootRecvKicks;
    // 35: the parameter row.
    ULONG params[8];
    // 36: StartIo outcomes, incremented atomically.
    LONG startIoCalls;
    LONG startIoNotInitialized;
    LONG startIoNoSession;
    LONG startIoScsiRefused;
    LONG startIoRestarting;
    LONG startIoShutdown;
    LONG startIoFlush;
    LONG startIoIoControl;
    LONG startIoLunResetRefused;
    LONG startIoTargetResetRefused;
    LONG startIoBusResetError;
    LONG startIoAbortRefused;
    LONG startIoPowerOther;
    LONG startIoStopped;
    LONG startIoPnpOther;
    LONG startIoDumpPointers;
    LONG startIoInvalidFunction;
    // 37: WMI completions.
    LONG wmiCompletedDirect;
    LONG wmiCompletedSrbPath;
    // 38: counters the debug dump shows, and the iSCSI library's.
    LONG SessionConnectionTimeoutErrorCount;
    LONG LoginAcceptRsps;
    LONG LoginOtherFailRsps;
    LONG LoginRedirectRsps;
    LONG LoginAuthFailRsps;
    LONG LoginAuthenticateFails;
    LONG LogoutNormals;
    LONG LoginFailures;
    LONG wmiSPNotifications;
    LONG wmiNoSPNotifications;
    LONG scsiFnSPNotifications;
    LONG wmiCommands;
    LONG statusBusy;
    LONG arwNoDevice;
    LONG rwNoDevice;
    LONG persistentLoginFailure;
    LONG persistentLoginSuccess;
    LONG noSCInPool;
    LONG abortConn;
    LONG closeConn;
    LONG sendAbortRpl;
    LONG defaultAbort;
    LONG noCMDSNWindow;
    LONG ignoredR2Ts;
    LONG gracefulLogOut;
    LONG sglistBufferRequests;
    LONG wmiBusyNoWorkItem;
    // The status the last walk of the persistent targets ended with.
    NTSTATUS persistentLoginStatus;
    // Calls of the WMI library's registration, set-item and function-control callbacks.
    LONG wmiRegInfoCalls;
    LONG wmiSetItemCalls;
    LONG wmiFunctionControlCalls;
    UCHAR debugPpod;
    UCHAR ddp;
    UCHAR ppodInvalid;
    UCHAR max1ppod;
    UCHAR rwPattern;
    UCHAR persistentLogin;

    // Session resources: the stale sessions, the source ports, the locks of the
    // watchdog, the link, establishment and the source ports, the adapter's PDU pool.
    SessionList staleSessions;
    UCHAR sourcePorts[512];
    os_spinlock sourcePortLock;
    os_spinlock watchdogLock;
    os_spinlock linkLock;
    os_spinlock establishLock;
    iscsi_pdu_queue global_pdu_pool;
    UCHAR linkUp;
    UCHAR linkEventFlag;
    ULONG linkSpeed;
    BootSessionDetails bootDetails;
    // Bookkeeping of this build: whether this adapter took a reference on the
    // driver-wide adapter count (so only it gives one back).
    UCHAR countedAdapter;
    // A stop sequence is running: a second one (two shutdown SRBs) leaves it to the first.
    LONG stopRunning;
    // Login data segments that went out padded to a multiple of 4 bytes.
    volatile LONG padCount;
    // Connections closed because the adapter lost its link, and the link-down tear-downs.
    LONG tearDown;

    // The SCSI path, task management, teardown and recovery.
    LONG noDev1;  // SRBs that found no session and reported a bus change
    LONG noDev2;  // ... found a closing session
    LONG noDev3;  // bus changes reported when a connection closed
    LONG iscsiErrors;
    LONG underflow;
    LONG overflow;
    LONG sglFailures;
    LONG systemAddrFailures;
    LONG discardedSc;
    LONG busyClearDDP;
    LONG nullSC;
    LONG busySRB;
    ULONG maxAge;
    LONG closeReasons[16];
    ULONG sessDebugIndex;
    ClosedSessionRecord closedSessions[ISER_CLOSED_SESSION_RECORDS];
    LONG recoveryLoginSuccess;
    LONG recoveryLoginFailure;
    LONG recoveryLoginGiveUp;
    LONG asyncGiveUp;
    LONG logoutMrelconn;
    LONG logoutMtimeout;
    LONG lunResetsInProgress;
    // WMI LogoutFromTarget, by where the session id was found.
    LONG logoutMlive;
    LONG logoutMinvidsess;
    LONG logoutMrecq;
    LONG logoutMproq;
    LONG logoutMpendq;
    LONG logoutMinvid;
};

// The session bound to a target id. Start I/O reads the table without the locks its
// writers (binding, teardown) hold, so both sides go through these.
inline iscsi_session* SessionOfTarget(iSCSIHBAExtension* adapter, ULONG targetId)
{
    auto* slot = reinterpret_cast<PVOID volatile*>(&adapter->sessions[targetId]);
    return static_cast<iscsi_session*>(ReadPointerAcquire(slot));
}
inline void SetSessionOfTarget(iSCSIHBAExtension* adapter, ULONG targetId, iscsi_session* session)
{
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&adapter->sessions[targetId]), session);
}

// ---------------------------------------------------------------------------
// The SRB extension (200 bytes).

struct srbExt {
    SCSIWMI_REQUEST_CONTEXT WmiRequestContext;
    ULONG Signature;
    ULONG flag;
    struct iSCSIHBAExtension* iSCSIHBAExtension;
    struct LuExt* LuExt;
    plogin* tlogin;
    PSCSI_REQUEST_BLOCK pSrb;
    LIST_ENTRY link;
    iscsi_session* sess;
    ULONG Age;
    ULONG Age1;
    ULONG AgeLimit;
    // The ticket a WMI request's one answer may still be claimed under; 0 once claimed. A
    // claim names the request's ticket, so that one holding a request its time-out ended
    // cannot claim the later request the port handed the same SRB out as.
    LONG wmiOpen;
    iscsi_scsi_command* command;
    UCHAR dequeued;
    // Under srbqLock: StartIo still handles the request. A reset's clean-up of srbq and the
    // watchdog leave it to StartIo, which reads the SRB until it returns (it lies in what
    // was padding).
    UCHAR startIoHolds;
    // The request's ticket, new for each request StartIo takes: whoever keeps the SRB for
    // later (a TMF's completion, an abort, the shutdown work item, a WMI request's work
    // item) keeps its ticket too, and acts on it only while the driver's queue still holds
    // that request, not a later one the port handed the same SRB out as.
    LONG ticket;
    srbExt* next;  // link of the WMI wait queue
    // A pending WMI method: what its completion answers, and the input it was given
    // (the output size is the request context's buffer size).
    USHORT wmiGuidIndex;
    USHORT wmiMethodId;
    ULONG wmiInSize;
};
static_assert(sizeof(srbExt) == 200);
static_assert(offsetof(srbExt, WmiRequestContext) == 0);
static_assert(offsetof(srbExt, Signature) == 88);
static_assert(offsetof(srbExt, next) == 184, "the ticket lies in what was padding");

// ---------------------------------------------------------------------------
// Driver-wide state of one load.

// A slot of the saved-pointer table; free while owner is null.
struct SavedPointerSlot {
    PVOID restartPointer;
    iscsi_node* defaultInitiator;
    PVOID workPointer;
    PVOID resourcePointer1;
    PVOID resourcePointer2;
    PVOID VbdHandle;
    PVOID DmaAdapter;
    PVOID lastResourcePointer;
    PUCHAR dumpContext;
    iSCSIHBAExtension* owner;
};
static_assert(sizeof(SavedPointerSlot) == 80);

constexpr ULONG ISER_ISID_TABLE_SIZE = 512;

struct QviserGlobals {
    PDRIVER_OBJECT DriverObject;
    UNICODE_STRING RegistryPath;  // a copy; the buffer holds the path and 2 bytes more
    os_spinlock adapterListLock;
    iSCSIHBAExtension* adapters[ISER_MAX_ADAPTERS];
    os_spinlock isidLock;
    ULONG64 isidTable[ISER_ISID_TABLE_SIZE];
    LONG adapterCount;
    SavedPointerSlot savedPointers[ISER_SAVED_POINTER_SLOTS];
    // The kernel's driver-runtime choices.
    POOL_TYPE poolType;
    ULONG mdlPriorityFlags;
    BOOLEAN nativeZeroing;
    // The boot target's name, kept when its login completes: a later login of that name
    // is the boot target's (under its lock).
    os_spinlock bootTargetLock;
    char bootTargetName[256];
};

extern QviserGlobals QviserDriver;

// Zeroed non-paged allocation with the driver-runtime pool choice; null on failure.
PVOID QviserAllocatePool(SIZE_T size, ULONG tag);
void QviserFreePool(PVOID p, ULONG tag);

constexpr ULONG ISER_TAG_GERC = 'CREG';  // "GERC"
constexpr ULONG ISER_TAG_LOCL = 'lcol';  // "locl"
