// What qvnvmfx64 keeps of one NVMe controller beyond its target slot: the queue records
// with their command entries and RDMA connections, the processor tables, the wire
// formats it sends (connect private data, Connect data, submission entries), and the
// routines of the pass-through, the queue connections, the fabrics and admin commands,
// the start state machine and the command path.
#pragma once

#include "frame.h"
#include "ndksock.h"

// ---------------------------------------------------------------------------
// Wire formats.

// The private data of an NVMe/RDMA connection request (32 bytes, little-endian).
#pragma pack(push, 1)
struct NvmeRdmaPrivateData {
    USHORT Recfmt;
    USHORT Qid;
    USHORT Hrqsize;
    USHORT Hsqsize;
    UCHAR Reserved[24];
};
#pragma pack(pop)
static_assert(sizeof(NvmeRdmaPrivateData) == 32);
static_assert(offsetof(NvmeRdmaPrivateData, Hrqsize) == 4 && offsetof(NvmeRdmaPrivateData, Hsqsize) == 6);

inline constexpr ULONG NVME_CONNECT_DATA_BYTES = 1024;
inline constexpr ULONG NVME_CONNECT_HOSTID = 0;
inline constexpr ULONG NVME_CONNECT_CNTLID = 16;
inline constexpr ULONG NVME_CONNECT_SUBNQN = 256;
inline constexpr ULONG NVME_CONNECT_HOSTNQN = 512;
inline constexpr ULONG NVME_NQN_WIRE_CHARS = 223;

inline constexpr ULONG NVME_SQE_BYTES = 64;
inline constexpr ULONG NVME_CQE_BYTES = 16;
inline constexpr UCHAR NVME_OPC_FABRICS = 0x7F;
inline constexpr UCHAR NVME_FCTYPE_PROPERTY_SET = 0x00;
inline constexpr UCHAR NVME_FCTYPE_CONNECT = 0x01;
inline constexpr UCHAR NVME_FCTYPE_PROPERTY_GET = 0x04;
inline constexpr UCHAR NVME_ADMIN_IDENTIFY = 0x06;
inline constexpr UCHAR NVME_ADMIN_SET_FEATURES = 0x09;
inline constexpr UCHAR NVME_ADMIN_GET_FEATURES = 0x0A;
inline constexpr UCHAR NVME_ADMIN_ABORT = 0x08;
inline constexpr UCHAR NVME_ADMIN_ASYNC_EVENT = 0x0C;
inline constexpr UCHAR NVME_NVM_READ = 0x02;
inline constexpr UCHAR NVME_SGL_KEYED_INVALIDATE = 0x4F;
inline constexpr UCHAR NVME_SGL_NO_DATA = 0x40;
inline constexpr UCHAR NVME_PSDT_SGL = 0x40;

inline constexpr ULONG NVME_PROP_CAP = 0x00;
inline constexpr ULONG NVME_PROP_VS = 0x08;
inline constexpr ULONG NVME_PROP_CC = 0x14;
inline constexpr ULONG NVME_PROP_CSTS = 0x1C;
inline constexpr ULONG NVME_CC_ENABLE = 0x460001;

inline constexpr USHORT NVME_ADMIN_SQSIZE = 31;
inline constexpr USHORT NVME_IO_SQSIZE = 127;
inline constexpr USHORT NVME_ADMIN_HRQSIZE = 32;
inline constexpr USHORT NVME_IO_HRQSIZE = 128;

// Identify Controller and Namespace fields.
inline constexpr ULONG NVME_IDCTRL_CNTLID = 78;
inline constexpr ULONG NVME_IDCTRL_OACS = 256;
inline constexpr ULONG NVME_IDCTRL_AERL = 259;
inline constexpr ULONG NVME_IDCTRL_AVSCC = 529;
inline constexpr ULONG NVME_IDCTRL_NVSCC = 530;
inline constexpr ULONG NVME_IDNS_FLBAS = 26;
inline constexpr ULONG NVME_IDNS_LBAF = 128;

// Status field (bytes 14-15 of a completion): phase bit 0, SC bits 8:1, SCT bits 11:9.
inline UCHAR NVMeStatusCode(USHORT status) { return static_cast<UCHAR>((status >> 1) & 0xFF); }
inline UCHAR NVMeStatusType(USHORT status) { return static_cast<UCHAR>((status >> 9) & 0x7); }
// Success is SC 0 and SCT 0: the bits above (command retry delay, more, do not retry) say
// nothing of it, and a controller may set them on a success.
inline bool NVMeStatusIsSuccess(USHORT status) { return NVMeStatusCode(status) == 0 && NVMeStatusType(status) == 0; }

// The little-endian helpers of the NVMe layouts.
inline USHORT NVMeGet16(const void* p, ULONG at)
{
    const auto* b = static_cast<const UCHAR*>(p) + at;
    return static_cast<USHORT>(b[0] | (b[1] << 8));
}
inline ULONG NVMeGet32(const void* p, ULONG at)
{
    const auto* b = static_cast<const UCHAR*>(p) + at;
    return static_cast<ULONG>(b[0]) | (static_cast<ULONG>(b[1]) << 8) | (static_cast<ULONG>(b[2]) << 16) |
           (static_cast<ULONG>(b[3]) << 24);
}
inline ULONG64 NVMeGet64(const void* p, ULONG at)
{
    return static_cast<ULONG64>(NVMeGet32(p, at)) | (static_cast<ULONG64>(NVMeGet32(p, at + 4)) << 32);
}
inline void NVMePut16(void* p, ULONG at, USHORT v)
{
    auto* b = static_cast<UCHAR*>(p) + at;
    b[0] = static_cast<UCHAR>(v);
    b[1] = static_cast<UCHAR>(v >> 8);
}
inline void NVMePut32(void* p, ULONG at, ULONG v)
{
    NVMePut16(p, at, static_cast<USHORT>(v));
    NVMePut16(p, at + 2, static_cast<USHORT>(v >> 16));
}
inline void NVMePut64(void* p, ULONG at, ULONG64 v)
{
    NVMePut32(p, at, static_cast<ULONG>(v));
    NVMePut32(p, at + 4, static_cast<ULONG>(v >> 32));
}

// ---------------------------------------------------------------------------
// The pass-through request (the SRB's data buffer).

inline constexpr ULONG NVME_PT_SQE = 52;
inline constexpr ULONG NVME_PT_CQE = 116;
inline constexpr ULONG NVME_PT_DIRECTION = 132;
inline constexpr ULONG NVME_PT_QID = 136;
inline constexpr ULONG NVME_PT_DATA_LENGTH = 140;
inline constexpr ULONG NVME_PT_TARGET_INDEX = 148;
inline constexpr ULONG NVME_PT_RETURN_LENGTH = 152;
inline constexpr ULONG NVME_PT_DATA = 156;
inline constexpr ULONG NVME_PT_RETURN_CODE = 20;

inline constexpr ULONG NVME_IOCTL_PASS_THROUGH = 0xE0002000;
inline constexpr ULONG NVME_IOCTL_RESET = 0xE0002004;
inline constexpr ULONG NVME_IOCTL_CLEAR_NAMESPACES = 0xE0002008;
inline constexpr ULONG NVME_IOCTL_DETACH_NAMESPACES = 0xE000200C;
inline constexpr char NVME_IOCTL_SIGNATURE[] = "NvmeMini";
inline constexpr char NVME_DISCOVERY_NQN[] = "nqn.2014-08.org.nvmexpress.discovery";

// Return codes of the pass-through.
inline constexpr ULONG NVME_PT_SUCCESS = 0;
inline constexpr ULONG NVME_PT_TARGET_FAILED = 1;
inline constexpr ULONG NVME_PT_BAD_SIGNATURE = 3;
inline constexpr ULONG NVME_PT_DATA_TOO_SHORT = 4;
inline constexpr ULONG NVME_PT_RETURN_TOO_SHORT = 5;
inline constexpr ULONG NVME_PT_ADMIN_UNSUPPORTED = 6;
inline constexpr ULONG NVME_PT_READ_WRITE = 7;
inline constexpr ULONG NVME_PT_FORMAT_STATE = 8;
inline constexpr ULONG NVME_PT_BAD_ADMIN_OPCODE = 9;
inline constexpr ULONG NVME_PT_BAD_NVM_OPCODE = 10;
inline constexpr ULONG NVME_PT_NO_ADMIN_VENDOR = 11;
inline constexpr ULONG NVME_PT_NO_NVM_VENDOR = 12;
inline constexpr ULONG NVME_PT_BAD_DIRECTION = 13;
inline constexpr ULONG NVME_PT_NOT_DESCRIBED = 15;
inline constexpr ULONG NVME_PT_NOT_CONNECTED = 16;
inline constexpr ULONG NVME_PT_NO_VENDOR_LENGTH = 21;
inline constexpr ULONG NVME_PT_AER_LIMIT = 22;
inline constexpr ULONG NVME_PT_FORMAT_NOT_PENDING = 17;
inline constexpr ULONG NVME_PT_FORMAT_BUSY = 18;
inline constexpr ULONG NVME_PT_FORMAT_NSID = 19;
inline constexpr ULONG NVME_PT_ATTACH_REFUSED = 23;
inline constexpr ULONG NVME_FORMAT_REQUESTED = 0x90;

// ---------------------------------------------------------------------------
// Queues.

// One command slot of a queue; its index is the CID.
struct NvmeCommandEntry {
    LIST_ENTRY Link;
    UCHAR InUse;
    NvmeCommandContext* Context;  // null while in use: the command was given up, its CID waits
    ULONG Cid;
    ULONG CapsuleMdlSize;
    PMDL CapsuleMdl;
};

struct NvmeQueueInfo;

// The context of a queue's endpoint callbacks. Referenced by the queue while connected and
// by each adapter-pause work item in flight, so a disconnect cannot free it under one.
struct NvmeRdmaContext {
    NdkSocket* Endpoint;
    NvmeQueueInfo* Queue;
    NvmeDeviceExtension* DeviceExtension;
    volatile LONG References;
    ULONG TargetIndex;
    USHORT QueueId;
    // The data of a Connect given up while the controller could still read it through
    // the key its capsule carried: freed once the endpoint is closed.
    PVOID AbandonedConnectData;
};

struct NvmeQueueInfo {
    PUCHAR Ring;
    ULONG RingSize;
    PUCHAR CapsuleMdlArea;
    KDPC Dpc;
    ULONG CapsuleMdlAreaSize;
    USHORT QueueId;
    USHORT Depth;
    USHORT SqTail;
    USHORT SqHead;
    PUCHAR SlotBase;
    ULONG64 SlotBasePhysical;
    LIST_ENTRY FreeList;
    NvmeCommandEntry* Entries;  // Depth entries
    LONG64 Outstanding;  // under Lock
    NvmeRdmaContext* Rdma;
    LIST_ENTRY Pending;
    KSPIN_LOCK PendingLock;
    ULONG TargetIndex;
    USHORT Group;
    UCHAR Processor;
    UCHAR HasProcessor;
    // The driver's own: the lock of the ring and the command entries (per queue, so no
    // submission takes a lock another queue's processor holds), the most commands in
    // flight the connection can carry, and what the receive path refused.
    KSPIN_LOCK Lock;
    // Held by every submission while it calls into the queue's endpoint (send, register,
    // release): the endpoint closes only once none is inside, and none enters after.
    EX_RUNDOWN_REF EndpointRundown;
    // Taken by whoever closes the queue's connection, one at a time (see
    // NVMeRdmaDisconnectQueue).
    volatile LONG Closing;
    ULONG InFlightLimit;
    // Commands given up (of Outstanding, under Lock): each keeps its CID until its late
    // answer, so that answer is known and dropped, but neither a place in the ring nor a
    // share of InFlightLimit. AnswerLimit bounds what may still be answered, given up or not:
    // every answer needs a posted receive.
    LONG64 GivenUp;
    ULONG AnswerLimit;
    USHORT ConnectedSqSize;
    UCHAR DpcReady;
    volatile LONG64 DroppedResponses;
    volatile LONG64 ForeignInvalidations;
    volatile LONG64 PeerInvalidations;
};

struct NvmeGroupEntry {
    ULONG FirstCore;
    ULONG ProcessorCount;
    ULONG64 FreeMask;
    USHORT Group;
};
struct NvmeNodeEntry {
    ULONG Node;
    ULONG FirstCore;
    ULONG LastCore;
    ULONG ProcessorCount;
    ULONG64 Mask;
    USHORT Group;
};
struct NvmeCoreEntry {
    USHORT Node;
    USHORT Group;
    USHORT SqId;
    USHORT CqId;
    ULONG Mapped;
};


// ---------------------------------------------------------------------------
// Targets and the pass-through.

NvmeTargetSlot* NVMeAddTarget(NvmeDeviceExtension* extension, NvmeTargetDescriptor* descriptor);
void FreeTargetInfo(NvmeDeviceExtension* extension, NvmeTargetSlot* slot);
ULONG NVMeGetNamespaceStateById(NvmeDeviceExtension* extension, ULONG nsid, ULONG* index, ULONG targetIndex);
BOOLEAN NVMeLookupNamespaceSlot(NvmeCommandContext* context, ULONG nsid, ULONG* index);
ULONG NVMeFindFreeNamespaceSlot(NvmeDeviceExtension* extension, NvmeTargetSlot* slot);
// Serves an SRB_FUNCTION_IO_CONTROL request; completes it or leaves it pending.
void NVMeIoControl(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
// Vets a pass-through request: TRUE when it was answered here, FALSE when its command is
// to be sent (NVMeIoControlDispatch). A command for a target holds it (*held, for the
// caller to release once the command is sent).
BOOLEAN NVMePassThrough(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, NvmeTargetSlot** held);
void NVMeIoControlDispatch(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
BOOLEAN NVMeIoctlCompletion(NvmeDeviceExtension* extension, NvmeCommandContext* context);
// The add request's end: its return code written, the SRB completed.
void NVMeFinishAddRequest(NvmeDeviceExtension* extension, ULONG targetIndex, ULONG returnCode);
// The namespace's block size shift, 0 when its current format's is outside 9..16.
ULONG NVMeNamespaceLbads(const NvmeNamespaceRecord* record);
// Whether the record's Identify data describes a format the driver serves: the start, an
// attach and a format put a namespace in service only then.
BOOLEAN NVMeNamespaceServable(const NvmeNamespaceRecord* record);

// ---------------------------------------------------------------------------
// RDMA queue connections.

ULONG NVMeAllocateQueue(NvmeDeviceExtension* extension, ULONG queueId, ULONG depth, ULONG node, ULONG targetIndex);
ULONG NVMeInitSubmissionQueueInfo(NvmeDeviceExtension* extension, ULONG queueId, ULONG targetIndex);
ULONG NVMeInitCompletionQueueInfo(NvmeDeviceExtension* extension, ULONG queueId, ULONG targetIndex);
ULONG NVMeInitCommandEntries(NvmeDeviceExtension* extension, ULONG queueId, ULONG targetIndex);
NTSTATUS NVMeRdmaConnectQueue(NvmeDeviceExtension* extension, NvmeQueueInfo* queue, ULONG queueId,
                              const SOCKADDR_INET* local, GROUP_AFFINITY* affinity);
// Crash-dump mode: no interrupt or DPC brings the target's responses, so its queues'
// completions are taken here, by whoever waits for them (any IRQL up to DISPATCH_LEVEL).
void NVMePollCompletions(NvmeDeviceExtension* extension, ULONG targetIndex);
// Crash-dump mode: whether a command of the target's admin or first I/O queue is still
// unanswered, or its endpoint's work for one is not complete.
BOOLEAN NVMeDumpCommandsOut(NvmeDeviceExtension* extension, ULONG targetIndex);

// The queue's endpoint held against its close (EndpointRundown); NULL when it has none
// or it is closing. Every one held is given back with NVMeReleaseQueueEndpoint.
NdkSocket* NVMeHoldQueueEndpoint(NvmeQueueInfo* queue);
void NVMeReleaseQueueEndpoint(NvmeQueueInfo* queue);
void NVMeRdmaDisconnectQueue(NvmeDeviceExtension* extension, NvmeQueueInfo* queue);
BOOLEAN NVMeReconnectQueues(NvmeDeviceExtension* extension, ULONG targetIndex);
void NVMeFreeTargetResources(NvmeDeviceExtension* extension, ULONG targetIndex);
void NVMeFreeTargetTables(NvmeDeviceExtension* extension, ULONG targetIndex);
NDKSOCK_ON_DISCONNECT NVMeRdmaConnectionClosed;
NDKSOCK_ON_RECEIVE NVMeRdmaReceiveCallback;
NDKSOCK_ON_ADAPTER_PAUSE NVMeRdmaAdapterPauseCallback;
NDKSOCK_COMPLETION NVMeSendCompleteCallback;
// The private data of a queue's connection request.
void NVMeBuildPrivateData(ULONG queueId, NvmeRdmaPrivateData* data);

// ---------------------------------------------------------------------------
// Fabrics and admin commands.

ULONG NVMeFabricsConnectAdminQueue(NvmeDeviceExtension* extension, ULONG targetIndex);
ULONG NVMeFabricsConnectIoQueue(NvmeDeviceExtension* extension, ULONG queueId, ULONG targetIndex);
ULONG NVMePropertyGet4(NvmeDeviceExtension* extension, ULONG offset, ULONG* value, ULONG targetIndex);
ULONG NVMePropertyGet8(NvmeDeviceExtension* extension, ULONG offset, ULONG64* value, ULONG targetIndex);
ULONG NVMePropertySet(NvmeDeviceExtension* extension, ULONG offset, ULONG value, ULONG targetIndex);
BOOLEAN NVMeEnableController(NvmeDeviceExtension* extension, ULONG targetIndex);
BOOLEAN NVMeDisableController(NvmeDeviceExtension* extension, ULONG targetIndex);
BOOLEAN NVMeWaitForReadyState(NvmeDeviceExtension* extension, ULONG wanted, ULONG targetIndex);
ULONG NVMeConnectAdminQueue(NvmeDeviceExtension* extension, ULONG targetIndex);
BOOLEAN NVMeSetNumberOfQueues(NvmeDeviceExtension* extension, ULONG count, ULONG cns, ULONG targetIndex);
BOOLEAN NVMeLbaRangeFeature(NvmeDeviceExtension* extension, ULONG nsid, ULONG cns, ULONG targetIndex);
BOOLEAN NVMeIdentify(NvmeDeviceExtension* extension, ULONG nsid, ULONG cns, ULONG targetIndex);
BOOLEAN NVMeIssueAbort(NvmeCommandContext* context, USHORT sqid, USHORT cid);
BOOLEAN NVMeSyncCommandCallback(NvmeDeviceExtension* extension, NvmeCommandContext* context);
// The 1,024 bytes of Connect data for a queue of the target.
void NVMeBuildConnectData(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, USHORT cntlid, PUCHAR data);
// The 16-byte host identifier: stable for this host and its host NQN, distinct between hosts.
void NVMeHostId(NvmeDeviceExtension* extension, const NvmeTargetSlot* slot, UCHAR hostId[16]);
// Reads this machine's host identity from the service key, or makes and keeps one. PASSIVE_LEVEL.
void NVMeLoadHostIdentity(PUNICODE_STRING RegistryPath);

// ---------------------------------------------------------------------------
// The start state machine.

IO_WORKITEM_ROUTINE NVMeConnectTargetWorkItem;
BOOLEAN NVMeStartStateMachine(NvmeDeviceExtension* extension, UCHAR completeWhenReady, PSCSI_REQUEST_BLOCK srb,
                              ULONG targetIndex);
void NVMeRunStateMachine(NvmeDeviceExtension* extension, NvmeTargetSlot* slot);
void NVMeScheduleStateMachine(NvmeDeviceExtension* extension, ULONG targetIndex);
BOOLEAN NVMeStateMachineCallback(NvmeDeviceExtension* extension, NvmeCommandContext* context);
void NVMeStateMachineFailed(NvmeDeviceExtension* extension, ULONG code, ULONG targetIndex);
BOOLEAN NVMeBuildCoreTable(NvmeDeviceExtension* extension, ULONG targetIndex);
BOOLEAN NVMeAllocateIoQueues(NvmeDeviceExtension* extension, ULONG targetIndex);
// Runs ROUTINE on a thread of its own for the target's start, counted among the start's
// threads until the routine's entry goes back (NvmeTargetRuntime::StartThreads).
ULONG NVMeStartTargetThread(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, PIO_WORKITEM_ROUTINE routine);
// Cancels the target's timers, waits out their DPCs and the start's threads (PASSIVE_LEVEL).
void NVMeStopTargetTimers(NvmeDeviceExtension* extension, ULONG targetIndex);

inline constexpr UCHAR NVME_STATE_WAIT_READY = 0x20;
inline constexpr UCHAR NVME_STATE_IDENTIFY_CONTROLLER = 0x21;
inline constexpr UCHAR NVME_STATE_ACTIVE_LIST = 0x22;
inline constexpr UCHAR NVME_STATE_ALLOCATED_LIST = 0x23;
inline constexpr UCHAR NVME_STATE_IDENTIFY_NAMESPACE = 0x24;
inline constexpr UCHAR NVME_STATE_SET_FEATURES = 0x25;
inline constexpr UCHAR NVME_STATE_CREATE_QUEUES = 0x26;
inline constexpr UCHAR NVME_STATE_LEARNING = 0x28;
inline constexpr UCHAR NVME_STATE_PROBE = 0x29;
inline constexpr UCHAR NVME_STATE_FAILED = 0xFF;
inline constexpr ULONG NVME_STEP_INTERVAL_US = 5000;
// How long an add or remove may take beyond the ready time-out.
inline constexpr ULONG64 NVME_CONNECT_BOUND_EXTRA_US = 500000000ull;

// ---------------------------------------------------------------------------
// Command submission and completion.

void NVMeInitCommandContext(NvmeCommandContext* context, NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
// Sends the context's command; a refusal completes its request (BUSY when the queue or
// the target could take it later, ERROR otherwise). TRUE when sent.
BOOLEAN NVMeSubmitCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context, BOOLEAN byProcessor,
                          BOOLEAN takeLock);
// The same without the request's end: the outcome, and a refused request is still the
// caller's (for a caller that must finish its own work before the request ends).
inline constexpr ULONG NVME_SUBMIT_SENT = 0;
inline constexpr ULONG NVME_SUBMIT_BUSY = 1;
inline constexpr ULONG NVME_SUBMIT_ERROR = 2;
ULONG NVMeTrySubmitCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context, BOOLEAN byProcessor,
                           BOOLEAN takeLock);
// The same two for a command sent from another's completion (a request's next command):
// the target is held across the send as start I/O holds it, so a reset's or removal's
// flush either finds the command in its slot or it is never sent. Refused when the
// target's submissions have ended (BUS_RESET during a reset, NO_DEVICE otherwise; the
// Try form says ERROR).
BOOLEAN NVMeSubmitNextCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context, BOOLEAN byProcessor,
                              BOOLEAN takeLock);
ULONG NVMeTrySubmitNextCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context, BOOLEAN byProcessor,
                               BOOLEAN takeLock);
BOOLEAN NVMePrepareMDL(NvmeDeviceExtension* extension, NvmeCommandContext* context, PVOID buffer, ULONG length);
USHORT NVMeGetQueueForCurrentCpu(NvmeDeviceExtension* extension, NvmeCommandContext* context, BOOLEAN byProcessor);
ULONG NVMeMapCoreToQueue(NvmeDeviceExtension* extension, ULONG processor, USHORT* sqId, USHORT* cqId,
                         ULONG targetIndex);
ULONG NVMeAllocateCommandSlot(NvmeDeviceExtension* extension, ULONG queueId, NvmeCommandContext* context,
                              NvmeCommandEntry** entry, ULONG targetIndex);
BOOLEAN NVMeReleaseCommandSlot(NvmeDeviceExtension* extension, ULONG queueId, USHORT sqhd, USHORT cid,
                               NvmeCommandContext** context, ULONG targetIndex);
BOOLEAN NVMeLookupCommandById(NvmeQueueInfo* queue, USHORT sqhd, USHORT cid, NvmeCommandContext** context);
NTSTATUS NVMeBuildKeyedSgl(NvmeDeviceExtension* extension, ULONG queueId, NvmeCommandContext* context, PUCHAR entry);
ULONG NVMeSendCommandCapsule(NvmeDeviceExtension* extension, ULONG queueId, NvmeCommandEntry* entry,
                             const UCHAR* submissionEntry, ULONG targetIndex);
KDEFERRED_ROUTINE NVMeQueueDpcRoutine;
BOOLEAN NVMeFlushOutstandingCommands(NvmeDeviceExtension* extension, BOOLEAN complete, UCHAR srbStatus,
                                     ULONG targetIndex);
BOOLEAN NVMeIsReadWriteCdb(UCHAR function, UCHAR operationCode);
// Gives up a command whose response did not come: its CID stays taken until the late
// response arrives (and is dropped) or the queue goes. TRUE when the command was still
// outstanding; FALSE when its response is being completed right now.
BOOLEAN NVMeAbandonCommand(NvmeDeviceExtension* extension, NvmeCommandContext* context);
// Start I/O's hold on a target while it submits (see NvmeTargetRuntime::SubmitRundown):
// FALSE when the target's queues are being freed.
BOOLEAN NVMeHoldTarget(NvmeTargetSlot* slot);
void NVMeReleaseTarget(NvmeTargetSlot* slot);
// Before a target's queues are freed (PASSIVE_LEVEL): start I/O's submissions to it end
// and none starts again until the slot takes another target; its queues' DPCs run their
// course; what their pending lists still hold ends with `srbStatus`. Then the outstanding
// commands can be flushed knowing no other comes.
void NVMeEndTargetSubmissions(NvmeDeviceExtension* extension, ULONG targetIndex, UCHAR srbStatus);
// The slot takes another target: start I/O may submit to it again.
void NVMeReopenTargetSubmissions(NvmeTargetSlot* slot);
// Whether a command entry of the target holds the context: its command (or the follow-up
// its completion sent) is out. Reads nothing of the context, which may be an ended
// request's extension already.
BOOLEAN NVMeCommandHeld(NvmeDeviceExtension* extension, ULONG targetIndex, const NvmeCommandContext* context);
// Gives up the command an entry of the target holds for the context, as NVMeAbandonCommand
// does. TRUE when one was held: the request is the caller's to end; FALSE when none was
// (its answer ended it).
BOOLEAN NVMeGiveUpHeldCommand(NvmeDeviceExtension* extension, ULONG targetIndex, NvmeCommandContext* context);
// Which way the peer moves a command's data: NDKSOCK_PEER_WRITES / _READS.
ULONG NVMeDataDirection(const UCHAR* submissionEntry);

// ---------------------------------------------------------------------------
// Resets, restart, stop and shutdown.

// Without `noReconnect` (a lost connection, a response for a command not outstanding):
// a ready target is paused, Storport with it, and on a thread of the driver's every queue
// is connected anew and the controller started again; its outstanding requests end with
// SRB_STATUS_BUS_RESET, Storport resumes when the start ends. With `noReconnect` the
// target is removed (NVMeRemoveTarget).
// The RDMA adapter paused while this adapter is stopped (a system sleep): the target's
// requests end (to be sent again) and its connections close, for the restart to connect.
void NVMeCloseTargetForSleep(NvmeDeviceExtension* extension, ULONG targetIndex);
void NVMeResetController(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, UCHAR noReconnect,
                         ULONG targetIndex);
// Removes the target on a thread of the driver's: its commands end (a Storport reset's
// with ERROR, others with NO_DEVICE), its queues close, its slot is freed; then `srb`
// (a tool's removal, a Storport reset, or none) completes. A reset still reconnecting
// at the connect bound holds the free back until it ends: `srb` then ends at the bound,
// as failed.
void NVMeRemoveTarget(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb, ULONG targetIndex);
// Storport resumes if a reset or restart of the target paused it (the start's end).
void NVMeResumeAfterReset(NvmeDeviceExtension* extension, NvmeTargetSlot* slot);
// The same in two halves, for a path that releases the slot: what the reset or restart
// left waiting is taken off the slot before its release (an add may take the slot at
// once, and its own reset's fields are not this one's), and ended after it.
struct NvmeRestartWaiters {
    PSCSI_REQUEST_BLOCK ReadySrb;
    UCHAR ReadySrbStatus;
    bool Paused;  // the target held one of the adapter's pauses
};
NvmeRestartWaiters NVMeTakeRestartWaiters(NvmeTargetSlot* slot);
void NVMeEndRestartWaiters(NvmeDeviceExtension* extension, const NvmeRestartWaiters& waiters);
// The restart of one target after a power transition (PASSIVE_LEVEL): TRUE when it is
// starting again (or a reset already runs, or another claimed its free and frees it), FALSE
// when it failed and its queues are gone: the caller then releases its slot.
BOOLEAN NVMeReinitializeTarget(NvmeDeviceExtension* extension, ULONG targetIndex);
// The PnP stop or removal of the adapter: the SRB kept in slot 0 completes when every
// target is stopped and freed. FALSE when no thread could be started.
BOOLEAN NVMeQueuePnpStop(NvmeDeviceExtension* extension, PSCSI_REQUEST_BLOCK srb);
void NVMePnpStopWorkItem(NvmeDeviceExtension* extension);
// At the adapter's release (PASSIVE_LEVEL): first no target starts another step, then,
// once no work item runs, every target is freed and its pending requests completed.
void NVMeQuiesceTargets(NvmeDeviceExtension* extension);
void NVMeFreeAllTargets(NvmeDeviceExtension* extension);
// The quiesce's mark (TargetsQuiesced): set by NVMeQuiesceTargets, left as freed by the PnP
// stop once its free is done, cleared by the restart. A restart that comes while a stop
// has quiesced the targets but not freed them yet leaves the mark to that stop, which
// clears it at its end: no add slips in between the quiesce and the free.
// NVMeEndQuiesceAtRestart is TRUE for such a restart, which is then only noted (the mark
// says a restart is owed): the stop restarts the adapter after its free
// (NVMeTargetsFreedByStop is TRUE when it must).
inline constexpr LONG NVME_QUIESCE_NONE = 0;
inline constexpr LONG NVME_QUIESCE_STOPPING = 1;
inline constexpr LONG NVME_QUIESCE_FREED = 2;
inline constexpr LONG NVME_QUIESCE_RESTART_OWED = 3;  // stopping, and a restart came meanwhile
bool NVMeTargetsFreedByStop(NvmeDeviceExtension* extension);
bool NVMeEndQuiesceAtRestart(NvmeDeviceExtension* extension);
// Waits for a stop's or a shutdown's hold on the target (StopHolds) to end. Its holder
// always lets go, each of its steps bounded: past the connect bound the wait goes on, but
// says once, naming `waiter`, what it waits for.
void NVMeWaitForStopHold(NvmeDeviceExtension* extension, NvmeTargetSlot* slot, const char* waiter);
// Ends every request the targets hold (commands outstanding, pending add and reset
// requests) with SRB_STATUS_NO_DEVICE or return code 1.
void NVMeEndTargetRequests(NvmeDeviceExtension* extension);
// Logs a Storport error entry for the target.
void NVMeLogError(NvmeDeviceExtension* extension, ULONG uniqueValue);
// Records the target of slot 0, ready, as the boot target the crash-dump load brings up.
void NVMeRecordBootTarget(NvmeDeviceExtension* extension, const NvmeTargetSlot* slot);
