// qvnvmfx64's records: the device extension NvmeDeviceExtension with its 64 target
// slots, the lock record and work-item entries every part of the driver uses, the SRB
// extension NvmeCommandContext, and the driver's own status values.
#pragma once

#include <ntddk.h>
#include <storport.h>

#include "g7bus.h"

// ---------------------------------------------------------------------------
// Constants.

inline constexpr ULONG NVME_SIGNATURE = 0x15151515;
inline constexpr ULONG NVME_VERSION[4] = {6, 16, 9, 0};

// The driver's own status values (its routines return these; NTSTATUS at the
// platform boundary).
inline constexpr ULONG NVME_STATUS_SUCCESS = 0;
inline constexpr ULONG NVME_STATUS_FAILURE = 0xC1000001;
inline constexpr ULONG NVME_STATUS_RESOURCES = 0xC1000003;  // also a full or missing queue
inline constexpr ULONG NVME_STATUS_OUT_OF_RANGE = 0xC1000006;

// Event-log message codes.
inline constexpr ULONG NVME_EVENT_INFORMATIONAL = 0x40000001;
inline constexpr ULONG NVME_EVENT_WARNING = 0x80000002;
inline constexpr ULONG NVME_EVENT_ERROR = 0xC0000003;

inline constexpr ULONG NVME_MAX_TARGETS = 64;
inline constexpr ULONG NVME_MAX_NAMESPACES = 128;
inline constexpr ULONG NVME_WORK_ITEMS = 4096;
inline constexpr ULONG NVME_DUMP_BUFFER_SIZE = 0xD0C00;  // 855,040 bytes
inline constexpr ULONG NVME_READY_TIMEOUT_US = 500000;
inline constexpr ULONG NVME_CAPSULE_MDL_STORAGE = 256;
inline constexpr ULONG NVME_ADAPTER_INFO_BYTES = 516;
inline constexpr ULONG NVME_IDENTIFY_BYTES = 4096;
inline constexpr ULONG NVME_DEFAULT_REGISTERED_BUFFERS = 128;
inline constexpr UCHAR NVME_TARGET_STATE_READY = 0x88;
// What VbdGetBusInterface answers here when the interface query fails.
inline constexpr int NVME_VBD_QUERY_FAILED = -38;

// Pool tags, as the four bytes read in memory.
inline constexpr ULONG NVME_TAG_POOL = 'eMVN';       // "NVMe"
inline constexpr ULONG NVME_TAG_ZEROED = 'bvis';     // "sivb"
inline constexpr ULONG NVME_TAG_REGISTRY = 'gRvN';   // "NvRg"
inline constexpr ULONG NVME_TAG_RDMA_CTX = 'xtcr';   // "rctx"

// Settings and their defaults.
inline constexpr ULONG NVME_DEFAULT_NAMESPACES = 16;
inline constexpr ULONG NVME_DEFAULT_MAX_TX_SIZE = 0x20000;
inline constexpr ULONG NVME_DEFAULT_ADQ_ENTRIES = 32;
inline constexpr ULONG NVME_DEFAULT_IOQ_ENTRIES = 128;
inline constexpr ULONG NVME_DEFAULT_COALESCING_TIME = 80;
inline constexpr ULONG NVME_DEFAULT_COALESCING_ENTRIES = 16;

// Identify Controller and Identify Namespace fields the frame reads.
inline constexpr ULONG NVME_IDCTRL_VID = 0;
inline constexpr ULONG NVME_IDCTRL_SSVID = 2;
inline constexpr ULONG NVME_IDCTRL_NN = 516;
inline constexpr ULONG NVME_IDNS_NSZE = 0;
inline constexpr ULONG NVME_IDNS_NCAP = 8;

// ---------------------------------------------------------------------------
// Records shared by every part of the driver.

// A spin lock and the IRQL its holder saved; NVME_LOCK_AT_DPC means it was taken at
// DISPATCH_LEVEL without raising.
struct NvmeLockRecord {
    KSPIN_LOCK Lock;
    KIRQL SavedIrql;
};
inline constexpr KIRQL NVME_LOCK_AT_DPC = 2;

struct NvmeDeviceExtension;

// One entry of the adapter's work-item pool (tag "sivb").
struct NvmeWorkItemEntry {
    NvmeWorkItemEntry* Next;
    PVOID Context1;
    PVOID Context2;
    NvmeDeviceExtension* DeviceExtension;
    PIO_WORKITEM WorkItem;
    PIO_WORKITEM_ROUTINE ThreadRoutine;  // an entry run on its own system thread
    // The last thread that ran on this entry, referenced by the thread itself before the
    // routine hands the entry back: whoever takes the entry next, or the adapter's
    // release, waits for that thread to have ended.
    PVOID ThreadObject;
};

struct NvmeWorkItemPool {
    NvmeLockRecord Lock;
    ULONG Count;
    NvmeWorkItemEntry* Head;
    NvmeWorkItemEntry* Tail;
};

// One namespace of a target: its Identify Namespace data and the driver's state of it.
struct NvmeNamespaceRecord {
    UCHAR Identify[NVME_IDENTIFY_BYTES];
    ULONG Nsid;
    ULONG State;        // 0 none, 1 allocated, 2 active
    UCHAR ReadOnly;
    UCHAR Probed;
    LONG volatile UsableState;  // 0 not usable, 1 usable, 2 held; read by the I/O path without a lock
    ULONG PendingChange;  // 0 none, 1 format, 2 detach, 3 delete
};

// The target descriptor of the pass-through interface (548 bytes, little-endian).
#pragma pack(push, 4)
struct NvmeTargetDescriptor {
    UCHAR Address[28];  // SOCKADDR_IN or SOCKADDR_IN6
    char SubsystemNqn[256];
    char HostNqn[256];
    ULONG TargetIndex;
    ULONG RequestedIoQueues;
};
#pragma pack(pop)
static_assert(sizeof(NvmeTargetDescriptor) == 548);
static_assert(offsetof(NvmeTargetDescriptor, SubsystemNqn) == 28);
static_assert(offsetof(NvmeTargetDescriptor, HostNqn) == 284);
static_assert(offsetof(NvmeTargetDescriptor, TargetIndex) == 540);
static_assert(offsetof(NvmeTargetDescriptor, RequestedIoQueues) == 544);

// Records that the queue connections and the start state machine define; the frame
// keeps only pointers to them.
struct NvmeQueueInfo;
struct NvmeCoreEntry;
struct NvmeNodeEntry;
struct NvmeGroupEntry;
struct NvmeCommandContext;

// What the crash-dump load needs of the boot target (the target in slot 0), recorded by
// the normal load each time that target becomes ready and handed to the dump load as the
// private data of the dump pointers: the dump load has no management tool to add it.
struct NvmeDumpContext {
    ULONG Signature;       // NVME_DUMP_CONTEXT_SIGNATURE once a target is recorded
    ULONG InterfaceIndex;  // the paired network function's NDK interface
    NvmeTargetDescriptor Descriptor;
    UCHAR HostId[16];  // the host identifier the target knows this host by
};
inline constexpr ULONG NVME_DUMP_CONTEXT_SIGNATURE = 0x504D4456;  // "VDMP"

// The target slot's timers and the SRBs the pass-through leaves pending, beside the slot.
struct NvmeTargetRuntime {
    KTIMER StepTimer;
    KDPC StepDpc;
    KTIMER BoundTimer;
    KDPC BoundDpc;
    UCHAR TimersReady;
    PSCSI_REQUEST_BLOCK AddSrb;     // completed when the start ends
    PSCSI_REQUEST_BLOCK RemoveSrb;  // completed when the slot is freed
    PSCSI_REQUEST_BLOCK ResetSrb;   // 0xE0002004, completed when the reset ends
    volatile LONG Removing;
    volatile LONG StepWorkQueued;
    // The threads and work items of a start (the connect, each step work item from its
    // queueing to its end, queue creation, a failed target's release): a removal or a
    // stop waits for them before it frees what they use.
    volatile LONG StartThreads;
    // Set by whoever frees the target (a removal, a failed start's release): the other
    // leaves it alone.
    volatile LONG Releasing;
    volatile LONG Resetting;        // a reset's or a restart's reconnect holds the queues
    // A stop or a shutdown is using the target (its admin context's synchronous commands,
    // the shutdown's free): a removal frees nothing of it until the stop lets go.
    volatile LONG StopHolds;
    // The target holds one of the adapter's pauses: from its reset's (or its restart's)
    // pause until its start ends. Its requests meanwhile are busy, not gone.
    volatile LONG ResumeWhenReady;
    // Which target the slot holds (one more at every add, under the target lock), and the
    // one a removal was asked for: a removal that waited out a failed reconnect finds the
    // slot freed, or held by a later add, and leaves it alone.
    ULONG Generation;
    ULONG RemoveGeneration;
    // A removal asked for while the target's add was still starting: it waits on a thread
    // of its own for the add to end, then runs as if it had come after it.
    PSCSI_REQUEST_BLOCK RemoveAfterAddSrb;
    ULONG RemoveAfterAddGeneration;
    // The adapter is going away (PnP stop, release): no start runs on, nothing waits for one.
    volatile LONG Quiesced;
    // NSIDs the identification skipped (Invalid Namespace): part of the namespace count
    // that no range query answers.
    ULONG SkippedNamespaces;
    // Held by start I/O from its check that the target serves to the command's send (or its
    // place on a queue's pending list): what frees the target's queues runs it down first
    // (SubmissionsEnded then set, until the slot takes another target).
    EX_RUNDOWN_REF SubmitRundown;
    volatile LONG SubmissionsEnded;
};
// One target (NVMe controller); the slot index is the SCSI target id of its disks.
struct NvmeTargetSlot {
    ULONG IoSqGranted;
    ULONG IoCqGranted;
    ULONG IoQueuesCreated;
    ULONG IoCompletionRecordsCreated;
    ULONG NextQueueToLearn;
    USHORT IoQueueDepth;
    USHORT AdminQueueDepth;
    NvmeQueueInfo* Queues;       // one per queue id, 0 to the processor count
    PUCHAR CompletionRecords;    // 48 bytes per queue
    UCHAR IoQueuesAllocated;
    ULONG ProcessorCount;
    NvmeCoreEntry* Cores;
    ULONG NodeCount;
    NvmeNodeEntry* Nodes;
    USHORT GroupCount;
    NvmeGroupEntry* Groups;
    NvmeNamespaceRecord* Namespaces[NVME_MAX_NAMESPACES];  // [0] is the base of the block
    ULONG UsableNamespaces;
    UCHAR ControllerData[NVME_IDENTIFY_BYTES];  // Identify Controller
    NvmeTargetDescriptor Descriptor;
    ULONG64 ErrorWord;
    ULONG StepIntervalUs;
    UCHAR State;  // NVME_TARGET_STATE_READY once started
    ULONG ElapsedUs;
    ULONG ReadyWaitUs;
    NvmeCommandContext* AdminContext;
    PVOID AdminBuffer;  // 4,096 contiguous bytes
    UCHAR CompleteWhenReady;
    PSCSI_REQUEST_BLOCK ReadySrb;
    PSCSI_REQUEST_BLOCK PnpSrb;
    ULONG IdentifiedNamespaceIndex;
    UCHAR AllProbed;
    ULONG ProbeIndex;
    ULONG LbaRangeProgress;
    UCHAR AsyncEventsPassedThrough;
    ULONG NamespaceIndex;
    ULONG CurrentNsid;
    ULONG NamespaceCount;
    ULONG LearnedQueues;
    UCHAR Ready;
    UCHAR Paused;
    UCHAR Failed;
    UCHAR QueuePerDpc;
    UCHAR Discovery;
    ULONG TargetIndex;
    UCHAR NoReconnect;
    // The driver's own beside the recorded fields.
    NvmeTargetRuntime Runtime;
    ULONG RequestedIoQueues;
};

// A target's failure is set by the reset and start work items and read by start I/O on
// any processor without the target lock.
inline UCHAR NVMeTargetFailed(const NvmeTargetSlot* slot) { return __atomic_load_n(&slot->Failed, __ATOMIC_ACQUIRE); }
// Written by the start, a reset, a removal and a stop on threads of their own: read beside
// them, never as a plain byte.
inline UCHAR NVMeTargetReady(const NvmeTargetSlot* slot) { return __atomic_load_n(&slot->Ready, __ATOMIC_ACQUIRE); }
inline void NVMeSetTargetFailed(NvmeTargetSlot* slot, UCHAR failed)
{
    __atomic_store_n(&slot->Failed, failed, __ATOMIC_RELEASE);
}

// The Format NVM record (state, target, namespace) is changed by pass-through requests and
// their completions and read by start I/O on any processor, which holds a read or write
// of the namespace being formatted back: every access is atomic.
template <typename T>
inline T NVMeFormatLoad(const T* field)
{
    return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
template <typename T, typename V>
inline void NVMeFormatStore(T* field, V value)
{
    __atomic_store_n(field, static_cast<T>(value), __ATOMIC_RELEASE);
}
// Moves the state from `from` to `to` when it still holds `from`: one Format NVM at a time
// claims it from idle, and a refused one gives back only its own claim.
inline bool NVMeFormatMove(ULONG* state, ULONG from, ULONG to)
{
    return __atomic_compare_exchange_n(state, &from, to, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// The subsystem NQN of each target index and whether it is allocated and connected.
struct NvmeTargetInfo {
    USHORT Flags;  // NVME_TARGET_INFO_*; 0: the slot is free
    UCHAR Reserved[6];
    char SubsystemNqn[256];
};
static_assert(sizeof(NvmeTargetInfo) == 264);
inline constexpr USHORT NVME_TARGET_INFO_CONNECTED = 0x2;
inline constexpr USHORT NVME_TARGET_INFO_ALLOCATED = 0x4;

// The bus attachment (880 bytes): the child record, the link-change context, the
// attached flag and the adapter information of bus command 51.
struct NvmeBusArea {
    VbdChildRecord Child;
    PVOID LinkChangeContext;  // the device extension while attached
    UCHAR Attached;
    UCHAR AdapterInfo[NVME_ADAPTER_INFO_BYTES];
    UCHAR Reserved[3];
};
static_assert(sizeof(NvmeBusArea) == 880);
static_assert(offsetof(NvmeBusArea, LinkChangeContext) == 352);
static_assert(offsetof(NvmeBusArea, Attached) == 360);
static_assert(offsetof(NvmeBusArea, AdapterInfo) == 361);

// The command path sizes MDLs as (pages + 6) x 8 bytes: the header is six words.
static_assert(sizeof(MDL) == 48);

// The SRB extension: one NVMe command.
inline constexpr ULONG NVME_RESERVATION_DATA_BYTES = 3096;

struct NvmeCommandContext {
    NvmeDeviceExtension* DeviceExtension;
    PSCSI_REQUEST_BLOCK Srb;
    UCHAR OwnQueue;
    USHORT QueueId;
    ULONG TargetIndex;
    UCHAR SubmissionEntry[64];
    PVOID Response;
    ULONG ResponseDw0;
    ULONG ResponseDw1;
    USHORT ResponseStatus;
    BOOLEAN (*Completion)(NvmeDeviceExtension* DeviceExtension, NvmeCommandContext* Context);
    union {
        SCSIWMI_REQUEST_CONTEXT Wmi;  // a WMI request's library context
        UCHAR Translation[128];       // the SCSI translation's area
    } Area;
    ULONG HasData;
    alignas(MDL) UCHAR InlineMdl[sizeof(MDL) + 26 * sizeof(PFN_NUMBER)];
    PMDL DataMdl;
    KEVENT Event;
    PVOID Registration;  // the keyed SGL's buffer registration
    PVOID OwnedBuffer;
    LIST_ENTRY PendingEntry;
    ULONG AbortsIssued;
    ULONG AbortsRequested;
    UCHAR AbortRequested;
    // The queue the command went out on (0xFFFF: not sent), and which way the peer
    // moves the data (NDKSOCK_PEER_*; 0: as the opcode says).
    USHORT SentQueueId;
    ULONG PeerAccess;
    // The data of Reservation Report and of the reservation commands. Last, and left out
    // of the context's set-up for each request: only those commands use it.
    alignas(4) UCHAR ReservationData[NVME_RESERVATION_DATA_BYTES];
};

// The Storport device extension, zeroed by NVMeFindAdapter.
struct NvmeDeviceExtension {
    PPORT_CONFIGURATION_INFORMATION PortConfiguration;
    // Settings.
    ULONG Namespaces;
    ULONG MaxTXSize;
    ULONG AdQEntries;
    ULONG IoQEntries;
    ULONG IntCoalescingTime;
    ULONG IntCoalescingEntries;
    ULONG SystemIoBusNumber;
    ULONG SlotNumber;
    ULONG NamespaceBlockSize;
    SCSI_WMILIB_CONTEXT WmiLibContext;
    // Crash-dump mode.
    UCHAR CrashDump;
    ULONG DumpBufferOffset;
    PUCHAR DumpBuffer;
    ULONG ReadyTimeoutUs;
    STOR_DPC AdapterDpc;
    UCHAR Stopping;  // atomic: endpoint close callbacks read it while the adapter stops
    ULONG LastPowerAction;
    // Format NVM.
    ULONG FormatState;
    ULONG FormatNamespaceIndex;
    ULONG FormatNsid;
    ULONG FormatPosition;
    UCHAR FormatAllNamespaces;
    UCHAR FormatRefreshNeeded;
    UCHAR Initialized;
    ULONG CapsuleMdlStorageSize;
    ULONG CapsuleMdlStorageStride;
    NvmeTargetSlot Targets[NVME_MAX_TARGETS];
    NvmeLockRecord TargetLock;
    NvmeTargetInfo TargetInfo[NVME_MAX_TARGETS];
    NvmeWorkItemPool WorkItems;
    ULONG ControllerVersion;
    ULONG Signature;
    // The device objects HwFindAdapter received.
    PDEVICE_OBJECT BusInfoDevice;   // owns the event-log entries
    PDEVICE_OBJECT HwContextDevice;  // the PDO: registry key, work items, bus child
    PDEVICE_OBJECT LowerDevice;      // target of the bus-interface query
    NvmeBusArea Bus;
    NvmeDeviceExtension* Self;
    NvmeLockRecord LinkLockStorage;
    NvmeLockRecord* LinkLock;
    NvmeLockRecord ResetLockStorage;
    NvmeLockRecord* ResetLock;
    UCHAR LinkUp;
    UCHAR LinkInfoValid;
    ULONG LinkSpeed;
    ULONG PairingWord;
    ULONG NdkInterfaceIndex;  // of the paired network function; 0: none
    ULONG MaxRqDepth;
    ULONG MaxSqDepth;
    ULONG MaxRegBuffers;
    HANDLE AddressChangeHandle;
    // The driver's own bookkeeping beside the recorded fields: the work items made,
    // and whether this adapter counts among those holding the endpoint library.
    ULONG WorkItemsMade;
    UCHAR CountedAdapter;
    // The target whose namespaces a Format NVM or a hold names: the kept index is one of
    // its namespace records, not another target's.
    ULONG FormatTargetIndex;
    // A stop under way: a second stop (the power request's and Storport's own) waits
    // for it instead of returning while targets are still being stopped.
    volatile LONG StopRunning;
    // The boot target's record for the crash-dump load: the normal load's own, or in
    // crash-dump mode the one the dump pointers carried.
    NvmeDumpContext* DumpContext;
    // The translation buffers the adapter DPC frees, each linked through its own first
    // bytes (a request's context goes back to Storport with its completion); the DPC is
    // set up once, at initialisation, so a queued one is never set up again.
    SINGLE_LIST_ENTRY FreedBuffers;
    KSPIN_LOCK FreedBuffersLock;
    UCHAR AdapterDpcReady;
    // How many targets' resets and restarts hold the adapter paused (Storport keeps no
    // count): it resumes when the last of them ends.
    ULONG RestartPauses;
    KSPIN_LOCK RestartPauseLock;
    // Set (under the target lock) when a PnP stop or the adapter's free quiesces the
    // targets (NVME_QUIESCE_*), cleared by the restart: an add meanwhile is refused, since
    // the stop frees every target and a start beside it would serve requests through the
    // stop. A restart that comes before the stop's free leaves the mark, and the restart
    // itself, to the stop, which clears it and restarts the adapter once its free is done.
    volatile LONG TargetsQuiesced;
};

// ---------------------------------------------------------------------------
// Driver-wide state of one load.

struct NvmeDriverGlobals {
    BOOLEAN PoolZeroedBySystem;
    PDRIVER_OBJECT DriverObject;
    volatile LONG AdapterCount;  // adapters holding the endpoint library
    // This machine's identity, the source of every host identifier (see NVMeHostId).
    UCHAR HostIdentity[16];
    BOOLEAN HostIdentityKept;
};
extern NvmeDriverGlobals NvmeDriver;
