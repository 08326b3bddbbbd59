// The adapter: the add-device context that fixes an adapter's number, the adapter
// context NicCtx with its groups (configuration, state words, capability blocks, the
// hardware-access part CommonCtx, the queue records, the bus child record, the NDK,
// vSwitch, IP-filter, PF-VF and timestamp areas) and the table that finds an adapter
// by number.
//
// Records that later units of the driver fill are declared here with the fields they
// use, so that NicCtx has its whole shape from the start.
#pragma once

#include <g7bus.h>

#include "nic/config.h"
#include "nic/driver.h"
#include "virt/dcb_records.h"

struct NicCtx;
struct CommonCtx;
struct _KINTERRUPT;
struct _DMA_ADAPTER;
struct _G7NIC_VSWITCH_CTX;                          // the NIC switch record (virtualization)
struct _G7NIC_VMQ_CTX;                              // one VMQ (virtualization)
struct _G7NIC_VPORT_CTX;                            // one VPort of the NIC switch (virtualization)
typedef struct _xriw_uld_context xriw_uld_context;  // the adapter's upper-layer context (iWARP provider)
typedef struct _tid_tables tid_tables;              // connection-id bookkeeping (iWARP provider)
struct clipm_table;                                 // local IPv6 addresses programmed into the adapter
struct ib_file_tables;                              // the adapter's ib file tables (user-mode RDMA interface)
struct ToeClientHandlers;                           // an offload client's handler table
typedef struct _NIC_MODE_OPS NIC_MODE_OPS;          // a personality's operation tables (mode_ops.h)
typedef struct _IWARP_MODE_OPS IWARP_MODE_OPS;

// ---------------------------------------------------------------------------
// State words: written by atomic exchange, read by atomic read; the signals between
// handlers, DPCs and bus callbacks.

// Device state.
inline constexpr LONG G7NIC_DEV_STATE_NONE = 0;       // not initialised, or torn down
inline constexpr LONG G7NIC_DEV_STATE_FULLINIT = 2;   // fully initialised
inline constexpr LONG G7NIC_DEV_STATE_FATAL = 98;     // the bus reported a fatal error
inline constexpr LONG G7NIC_DEV_STATE_HW_ERROR = 99;  // a reset was answered with a hardware error

// Miniport state.
inline constexpr LONG G7NIC_MP_STATE_RUNNING = 2;
inline constexpr LONG G7NIC_MP_STATE_PAUSED = 4;
inline constexpr LONG G7NIC_MP_STATE_POWER_QUERY = 9;
inline constexpr LONG G7NIC_MP_STATE_D3 = 10;
inline constexpr LONG G7NIC_MP_STATE_SHUTDOWN = 11;

// Firmware state.
inline constexpr LONG G7NIC_FW_STATE_OK = 0;
inline constexpr LONG G7NIC_FW_STATE_ERROR = 2;  // a queue command was answered -110 or -5

// MAC options reported to NDIS: copy look-ahead data, transfers do not pend, no
// loopback, 802.1p priority, 802.1Q VLAN.
inline constexpr ULONG G7NIC_MAC_OPTIONS = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_TRANSFERS_NOT_PEND |
                                           NDIS_MAC_OPTION_NO_LOOPBACK | NDIS_MAC_OPTION_8021P_PRIORITY |
                                           NDIS_MAC_OPTION_8021Q_VLAN;
static_assert(G7NIC_MAC_OPTIONS == 0x24D);

// ---------------------------------------------------------------------------
// The add-device context (AddDevice to RemoveDevice; outlives any number of
// initialise and halt cycles).

// Adapter numbers run from 0 to 15, one entry of NicCtxTable each.
inline constexpr ULONG G7NIC_MAX_ADAPTERS = 16;
// Multicast addresses the adapter keeps (OID_802_3_MAXIMUM_LIST_SIZE).
inline constexpr ULONG G7NIC_MAX_MULTICAST = 32;
// NDK performance counters (NDIS's NDK performance-counter record).
inline constexpr ULONG G7NIC_NDK_COUNTER_COUNT = 30;

typedef struct _ADD_DEVICE_CONTEXT {
    ULONG Signature;  // G7NIC_ADD_DEVICE_CTX_SIGNATURE
    DrvCtx* DriverContext;
    NDIS_HANDLE AdapterHandle;
    ULONG VectorBudget;  // RSS processors + 2 at add; the bus attachment lowers it to the vectors granted
    ULONG AdapterNumber;
    PNDIS_RSS_PROCESSOR_INFO RssProcessorInfo;  // tag 'cpui'
    ULONG64 RssProcessorInfoSize;
    PNDIS_RSS_PROCESSOR FirstRssProcessor;               // inside RssProcessorInfo
    PNDIS_SYSTEM_PROCESSOR_INFO_EX SystemProcessorInfo;  // tag 'sypi'
    ULONG SystemProcessorInfoSize;
} ADD_DEVICE_CONTEXT, *PADD_DEVICE_CONTEXT;

// ---------------------------------------------------------------------------
// Queue records.

// Queue-kind bits of NicQueHeader.Flags (also the queue classes of an offload packet).
inline constexpr ULONG G7NIC_QUE_ALLOCATED = 0x1;
inline constexpr ULONG G7NIC_QUE_ACTIVE = 0x2;
inline constexpr ULONG G7NIC_QUE_TX_VPORT = 0x800;
inline constexpr ULONG G7NIC_QUE_RX_VPORT = 0x1000;
inline constexpr ULONG G7NIC_QUE_TX_VMQ = 0x2000;
inline constexpr ULONG G7NIC_QUE_RX_NVGRE = 0x4000;
inline constexpr ULONG G7NIC_QUE_TX_NVGRE = 0x8000;
inline constexpr ULONG G7NIC_QUE_INGRESS = 0x10000;
inline constexpr ULONG G7NIC_QUE_FWD_INT = 0x20000;
inline constexpr ULONG G7NIC_QUE_FW_EVT = 0x40000;
inline constexpr ULONG G7NIC_QUE_FL0 = 0x80000;
inline constexpr ULONG G7NIC_QUE_FL1 = 0x100000;
inline constexpr ULONG G7NIC_QUE_TX_ETH = 0x200000;
inline constexpr ULONG G7NIC_QUE_TX_TOE = 0x400000;
inline constexpr ULONG G7NIC_QUE_TX_CTRL = 0x800000;
inline constexpr ULONG G7NIC_QUE_TX_FWD = 0x1000000;
inline constexpr ULONG G7NIC_QUE_TX_RDMA = 0x2000000;
inline constexpr ULONG G7NIC_QUE_RX_VMQ = 0x4000000;
inline constexpr ULONG G7NIC_QUE_RX_ETH = 0x8000000;
inline constexpr ULONG G7NIC_QUE_RX_TOE = 0x10000000;
inline constexpr ULONG G7NIC_QUE_RX_RDMA = 0x20000000;

// The header of every queue record and free list; teardown zeroes it.
struct NicQueHeader {
    ULONG ProducerIndex;  // a free list: the next slot to refill
    ULONG ConsumerIndex;
    PVOID CurHwEntry;
    PVOID CurSwEntry;
    PVOID HwRingBase;  // 64-byte aligned
    PVOID SwRingBase;
    PVOID StatusPage;  // egress queues: the 64 bytes behind the last ring entry
    ULONG AbsQueueId;
    ULONG RelQueueId;  // the id of doorbells, interrupts, CPL messages and firmware commands
    ULONG HwElementSize;
    ULONG SwElementSize;
    ULONG64 HwRingBusAddress;
    ULONG GenerationBit;
    ULONG Flags;
    ULONG ElementCount;
    ULONG AllocationSize;
    ULONG SwRingSize;
    LONG InterruptIndex;  // or the complement of the ingress queue id that takes its interrupts
    ULONG AlignmentOffset;
    ULONG64 UserDoorbellOffset;
    NicCtx* Adapter;
    // A virtual function's queue: the doorbell page the bus mapped for it and the
    // queue's id within that page (0 and NULL on a physical function).
    ULONG DoorbellPageQid;
    PUCHAR DoorbellPage;
};

// A block of NDIS shared memory behind a VMQ or VPort free list.
struct NicSharedMemoryBlock {
    PVOID VirtualAddress;
    PVOID SgListBuffer;
    NDIS_HANDLE AllocationHandle;
    NDIS_HANDLE SharedMemoryHandle;
    ULONG UnitSize;
    ULONG UnitCount;
    ULONG SgListBufferLength;
};

inline constexpr ULONG G7NIC_FL_SHARED_MEMORY_BLOCKS = 32;

// A free list: a ring of 8-byte buffer addresses feeding one ingress queue.
struct NicFreeList {
    NicQueHeader Header;
    KSPIN_LOCK Lock;  // in-stack queued; reposts made outside the refill DPC
    SLIST_HEADER ReturnedContexts;
    KDPC RefillDpc;
    ULONG UsableBufferLength;  // buffer size less the packet shift
    NDIS_HANDLE NblPool;
    LIST_ENTRY ContextList;  // every receive context not in the ring
    ULONG ContextTarget;
    ULONG InUseCount;
    ULONG ReturnedCount;
    ULONG OutstandingNblCount;
    LONG RefillQueued;
    ULONG PendingDoorbellCount;
    ULONG SharedMemoryUsage;  // VMQ and VPort queues
    NicSharedMemoryBlock SharedMemoryBlocks[G7NIC_FL_SHARED_MEMORY_BLOCKS];
};

// What command 100 fills for an ingress queue's interrupt.
struct NicInterruptDescription {
    ULONG64 AffinityMask;
    ULONG Vector;
    USHORT InterruptIndex;
    USHORT Group;
    UCHAR Irql;
};

// The context an ingress queue's service routine receives: the interrupt object with
// the queue's DPC right behind it.
struct NicInterruptBlock {
    struct _KINTERRUPT* InterruptObject;
    KDPC Dpc;
};
static_assert(offsetof(NicInterruptBlock, Dpc) == sizeof(PVOID));

struct NicRxCounters {
    ULONG64 UnicastBytes, UnicastFrames;
    ULONG64 MulticastBytes, MulticastFrames;
    ULONG64 BroadcastBytes, BroadcastFrames;
    ULONG64 DroppedFrames;
    ULONG64 IndicatedFrames;
    ULONG64 CoalescedSegments, CoalescedBytes, CoalescedFlows, CoalesceNotEligible, CoalesceTooSmall;
    ULONG64 RdmaBusy, RdmaNotifications, RdmaAborts;
    ULONG64 WatchdogSkips;
    ULONG64 VlanFrames;
    ULONG64 IpChecksumFailures, L4ChecksumFailures;
    ULONG64 OversizeFrames;
    ULONG64 LoopbackFrames, LoopbackBytes;
    ULONG64 OfldContextsIn, OfldContextsOut, OfldContextMisses;
    ULONG64 FlBuffersConsumed, FlBuffersReposted;
    // VMQ and VPort queues: frames whose MAC or VLAN matched none of the queue's filters.
    ULONG64 FilterMismatches;
};

// An ingress (response) queue. Ethernet 0-15, TOE 16-31, NVGRE 32, RDMA 33-67 in NicCtx;
// the firmware event queue, VMQ and VPort ingress queues use the same record.
struct NicRespQue {
    NicQueHeader Header;
    NicFreeList FreeList[2];
    NicInterruptBlock Interrupt;
    NicInterruptDescription InterruptDescription;
    GROUP_AFFINITY DesiredAffinity;  // the processor core holding the target processor
    PROCESSOR_NUMBER TargetProcessor;
    PKDEFERRED_ROUTINE DpcRoutine;
    // RxToeQ: the 152-byte offload receive contexts (tag "QVCX"). The cache-aligned list
    // form cannot live in a 16-byte aligned pool block, so the queue keeps the EX form.
    LOOKASIDE_LIST_EX OfldRxContexts;
    ULONG HoldoffParams;  // timer index << 1 | packet-count enable
    ULONG PktCntIndex;
    ULONG FreeList1InUse;
    ULONG VmqQueueId;
    ULONG VPortIndex;
    ULONG TxQueueBitmap;  // the Ethernet transmit queues whose egress updates arrive here
    // NVGRE receive queue: the filter ids of its IPv4 and IPv6 NVGRE filters and of its
    // VXLAN filter (G7NIC_IP_FILTER_UNUSED when none is held).
    ULONG NvgreIpv4FilterId;
    ULONG NvgreIpv6FilterId;
    ULONG VxlanFilterId;
    ULONG64 VmqMacFilterBitmap;
    NicRxCounters Counters;
};

struct NicTxCounters {
    ULONG64 UnicastBytes, UnicastFrames;
    ULONG64 MulticastBytes, MulticastFrames;
    ULONG64 BroadcastBytes, BroadcastFrames;
    ULONG64 NbsCompleted, NbsDropped, NbsDefragmented;
    ULONG64 QFull;
    ULONG64 NblsStarted, NblsCompleted;
    ULONG64 LsoFrames;
    ULONG64 HairpinUpdates;
    ULONG64 ChecksumFrames;
    ULONG64 VlanFrames;
    ULONG64 EncapBytes, EncapFrames;
};

// A transmit (egress) queue. Ethernet 0-15, TOE 16-31, NVGRE 32, control 33, forwarding
// 34, RDMA 35 in NicCtx; VMQ and VPort transmit queues use the same record.
struct NicTxQue {
    NicQueHeader Header;
    KSPIN_LOCK Lock;          // in-stack queued
    LIST_ENTRY PendingSends;  // NBLs waiting for credits
    KSPIN_LOCK PendingLock;
    volatile LONG CreditsAvail;  // free descriptors, from the element count
    LOOKASIDE_LIST_EX SendContexts;
    BOOLEAN SendContextsReady;
    NicRespQue* UpdateQueue;  // the ingress queue that receives its egress updates
    BOOLEAN DoorbellHeld;
    ULONG LastDoorbellPidx;
    ULONG HeldDoorbellCount;
    volatile LONG Blocked;  // bit 0 blocked; the rest twice the descriptors the blocked NB needs
    volatile LONG OutstandingUpdateInterrupts;
    // One reclaim at a time: the paired receive DPC and a pause or halt waiting for the
    // ring to drain may both reclaim it.
    KSPIN_LOCK ReclaimLock;
    NicTxCounters Counters;
};

inline constexpr ULONG G7NIC_MAX_ETH_QUES = 16;
inline constexpr ULONG G7NIC_RX_TOE_FIRST = 16;
inline constexpr ULONG G7NIC_RX_NVGRE = 32;
inline constexpr ULONG G7NIC_RX_RDMA_FIRST = 33;
inline constexpr ULONG G7NIC_RESP_QUE_COUNT = 68;
inline constexpr ULONG G7NIC_TX_TOE_FIRST = 16;
inline constexpr ULONG G7NIC_TX_NVGRE = 32;
inline constexpr ULONG G7NIC_TX_CTRL = 33;
inline constexpr ULONG G7NIC_TX_FWD = 34;
inline constexpr ULONG G7NIC_TX_RDMA = 35;
inline constexpr ULONG G7NIC_TX_QUE_COUNT = 36;

struct NicQueueCounts {
    USHORT TxEth, TxNvgre, TxToe, TxCtrl, TxFwd, TxRdma;
    USHORT RxEth, RxToe, RxRdma, RxNvgre;
    USHORT FwEvt;  // 1 once the firmware event queue exists
};

// ---------------------------------------------------------------------------
// Receive-side scaling settings (one in NicCtx, one in each VPort record). The three
// blocks are NDIS memory; releasing the adapter context frees them.

// An entry of the RSSv2 table: the layout of NDIS's set-indirection-entry record.
struct RssIndirectionEntryV2 {
    ULONG SwitchId;
    ULONG VPortId;
    ULONG Flags;
    USHORT IndirectionTableIndex;
    PROCESSOR_NUMBER TargetProcessorNumber;
    UCHAR Reserved[2];
    ULONG EntryStatus;
};
static_assert(sizeof(RssIndirectionEntryV2) == 24);
static_assert(offsetof(RssIndirectionEntryV2, IndirectionTableIndex) == 12);
static_assert(offsetof(RssIndirectionEntryV2, TargetProcessorNumber) == 14);
static_assert(offsetof(RssIndirectionEntryV2, EntryStatus) == 20);

struct RssState {
    ULONG HashInformation;  // hash function in bits 0-7, hash types in bits 8-23
    PUCHAR HashKey;         // tag "hsak"
    ULONG HashKeyLength;
    PPROCESSOR_NUMBER IndirectionTable;  // the classic table's copy, tag "indt"
    ULONG TableSize;                     // the classic copy's length in bytes, or the RSSv2 table's entries
    RssIndirectionEntryV2* EntryTable;   // tag "indt"
    PROCESSOR_NUMBER PrimaryProcessor;
    PROCESSOR_NUMBER DefaultProcessor;
    UCHAR Enabled;
    KSPIN_LOCK Lock;
    KIRQL OldIrql;
};

// ---------------------------------------------------------------------------
// The hardware-access part: what every bus command wrapper and the iWARP provider's
// lower layer receive.

// An adapter's virtual interface (VI), filled by the bus attachment.
struct lld_port {
    CommonCtx* Common;
    USHORT ViId;
    USHORT UnicastMacIndex;  // the VI's exact-match MAC entry; 0xffff (-1) for none yet
    USHORT RssSize;        // RSS slots of the VI, at most 128
    UCHAR PortChannel[7];  // [1] the port module type, [2] and [4] the port index
    ULONG RssKeySlot;      // 0xFFFFFFFF when none
    UCHAR ViMacAddress[6];
    UCHAR CurrentMacAddress[6];
    UCHAR PermanentMacAddress[6];
    UCHAR MacAddressCopy[6];
    VbdLinkBlock Link;
    UCHAR VfNumber;
    UCHAR VfValid;
    UCHAR PortNumber;  // from the port-information query
    UCHAR PortInfoByte;  // the port-information query's second byte output: the port type
};

// The virtual-resource ranges the bus writes beside the tid_tables pointer (command 52):
// a start and a size for each kind of RDMA resource the functions of a chip share.
struct NicResourceRange {
    ULONG Start;
    ULONG Size;
};
struct NicResourceRanges {
    NicResourceRange Stag;  // memory-registration tags
    NicResourceRange Rqt;   // receive-queue table
    NicResourceRange Pbl;   // page lists
    NicResourceRange QpId;
    NicResourceRange CqId;
    NicResourceRange Ocq;   // on-chip queues
    ULONG L2tSize;
};
static_assert(sizeof(NicResourceRanges) == 52);
static_assert(offsetof(NicResourceRanges, Ocq) == 40 && offsetof(NicResourceRanges, L2tSize) == 48);

struct CommonCtx {
    ULONG ChildValue;                              // the value at child record +0xd0
    lld_port* Port;                                // points at LldPort once the VI exists
    UCHAR QueueParameters[VBD_QPARAM_BLOCK_SIZE];  // command 70
    UCHAR Identity[VBD_IDENTITY_BLOCK_SIZE];       // command 51, selector 2
    ULONG PfId;
    ULONG PfNumber;
    PUCHAR RegisterWindow;
    ULONG RegisterWindowLength;
    PUCHAR DoorbellWindow;
    struct _DMA_ADAPTER* DmaAdapter;
    NicCtx* Adapter;
    NicResourceRanges ResourceRanges;
    tid_tables* TidTables;
    USHORT SecondViId;          // command 108; 0 when there is none
    ULONG ChipIdentity;         // the high nibble of the low byte: 4 G7, 5 G8, 6 G9
    UCHAR HwTimestampsOffered;  // the child record's byte at +0x128
    lld_port LldPort;
    // The identity record (command 51, selector 1) and the adapter information record
    // (command 38), as the control device last refreshed them.
    UCHAR IdentityRecord[VBD_ID_RECORD_SIZE];
    UCHAR AdapterInfo[VBD_ADAPTER_INFO_SIZE];
    // Hardware-access flags: G7NIC_HWACC_*.
    ULONG HwAccessFlags;
    ULONG DumpSize;  // the bytes command 82 answers, from the identity block
    // The tuple fields the adapter's filters may match (G7NIC_FILTER_MODE_*) and the
    // ingress configuration word (bit 11: VNIC mode), from the identity block.
    ULONG FilterMode;
    ULONG IngressConfig;
};

// Hardware contexts are read through the firmware mailbox rather than the bus's
// context reads.
inline constexpr ULONG G7NIC_HWACC_CONTEXT_MBOX = 0x10;

inline constexpr ULONG G7NIC_CHIP_G7 = 4;
inline constexpr ULONG G7NIC_CHIP_G8 = 5;
inline constexpr ULONG G7NIC_CHIP_G9 = 6;
inline ULONG G7Nic_ChipGeneration(const CommonCtx* Common) { return (Common->ChipIdentity >> 4) & 0xF; }

// ---------------------------------------------------------------------------
// Other groups of NicCtx.

// The offload client's area (zero at adapter creation; no part of this system fills it).
struct ToeClientArea {
    ToeClientHandlers* Handlers;
    PVOID* AtidTable;
    PVOID* TidTable;
    ULONG AtidCount;
    // Entries of TidTable when the client gives them; 0: as many as the adapter has tids.
    ULONG TidCount;
    // The driver's own: set once offload messages arrived with no client installed, so
    // that this is logged once per adapter.
    volatile LONG NoClientReported;
};

// The RDMA debug records of an adapter (control device dumps): a bounded singly linked
// list, each record starting with its link (tag "ibdg").
struct NicIbDebugList {
    KSPIN_LOCK Lock;
    ULONG Limit;
    ULONG Count;
    SINGLE_LIST_ENTRY Head;
};

// A receive-filter slot: what one NDIS receive filter steers (a destination MAC and
// optional VLAN) and the hardware behind it: the MAC lookup entry and the IPv4 and IPv6
// filter entries of the filter table. The VMQ and VPort code fills and starts it.
struct G7NIC_RX_FILTER {
    volatile LONG UsageCount;  // holders of the slot; 0 = free
    LONG DestIdx;              // the MAC lookup entry, -1 = none
    LONG Ftid;                 // the IPv4 filter entry, -1 = none
    LONG Ftid6;                // the IPv6 filter entry (a block of four), -1 = none
    USHORT VlanId;
    UCHAR Started;
    UCHAR Destination[6];
    struct _G7NIC_VPORT_CTX* OwnerVPort;
    PVOID SavedParams;  // the NDIS receive-filter parameters (Flags bit 1: an inner-MAC filter)
};
static_assert(sizeof(G7NIC_RX_FILTER) == 48);
static_assert(offsetof(G7NIC_RX_FILTER, Started) == 18 && offsetof(G7NIC_RX_FILTER, Destination) == 19);
static_assert(offsetof(G7NIC_RX_FILTER, OwnerVPort) == 32);
inline constexpr ULONG G7NIC_RX_FILTER_SLOTS = 64;

// VMQ ids index this table: 1..63 (0 is the default queue and stays empty).
inline constexpr ULONG G7NIC_VMQ_TABLE_SIZE = 64;

// A row of the IP-filter table; each id is 0xFFFFFFFF when not in use.
struct NicIpFilterRow {
    ULONG Ipv4FilterId;
    ULONG Ipv6FilterId;
    ULONG MacEntryIndex;
    UCHAR MacAddress[6];
};
static_assert(sizeof(NicIpFilterRow) == 20);
inline constexpr ULONG G7NIC_IP_FILTER_ROWS = 128;
inline constexpr ULONG G7NIC_IP_FILTER_UNUSED = 0xFFFFFFFF;

// The NDK area's DMA record handed to memory registration and the iWARP provider's DMA
// allocations (tag "dmah").
struct vbd_dma_adapter_handle {
    PDEVICE_OBJECT PhysicalDeviceObject;
    struct _DMA_ADAPTER* DmaAdapter;
    UCHAR Reserved[8];
    ULONG One;
};
static_assert(sizeof(vbd_dma_adapter_handle) == 32);

// The NDIS link-state record carried in indications.
struct NicLinkState {
    NDIS_OBJECT_HEADER Header;
    NDIS_MEDIA_CONNECT_STATE MediaConnectState;
    NDIS_MEDIA_DUPLEX_STATE MediaDuplexState;
    ULONG64 XmitLinkSpeed;
    ULONG64 RcvLinkSpeed;
    ULONG PauseFunctions;
    ULONG AutoNegotiationFlags;
};
static_assert(sizeof(NicLinkState) == 40);

// The interrupt-moderation parameters the OID layer answers with (NDIS layout).
struct NicInterruptModerationParameters {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1, size 12
    ULONG Flags;                // 2: a change needs a re-initialisation
    ULONG InterruptModeration;  // 2 enabled, 3 disabled
};
static_assert(sizeof(NicInterruptModerationParameters) == 12);

// Capability blocks that the offload, virtualization and timestamp code fill and the
// attributes point to (offload configuration, encapsulation offload, PM, receive
// filter, NIC switch and SR-IOV capabilities): each is an NDIS header and room for the
// largest of those records, aligned for their ULONG and ULONG64 fields; the code that
// fills one writes it as its NDIS record, whose size it checks against the block.
struct alignas(8) NicNdisBlock {
    NDIS_OBJECT_HEADER Header;
    UCHAR Body[252];
};

// ---------------------------------------------------------------------------
// The adapter context (tag 'nicx', NDIS memory of normal priority, zeroed): from
// G7Nic_MpInitializeEx to halt.

struct NicCtx {
    // 1. Identity.
    ULONG Signature;  // G7NIC_NIC_CTX_SIGNATURE
    NDIS_HANDLE AdapterHandle;
    NDIS_HANDLE DefragNbPool;  // tag 'Dfrg'
    DrvCtx* DriverContext;
    ULONG PfId;
    ULONG MailboxNumber;
    ULONG PortIndex;
    ULONG PciDeviceId;
    ADD_DEVICE_CONTEXT* AddDeviceContext;
    UCHAR IdentityBytes[2];  // the bus identity block's bytes at +0x1a2 and +0x1a3
    // A virtual function's adapter identity: the firmware and boot version words (bus
    // command 98) and the two texts of the adapter information block.
    ULONG VfFirmwareVersion;
    ULONG VfBootVersion;
    CHAR VfIdentityText1[25];
    CHAR VfIdentityText2[17];
    // The operation tables of the adapter's personality ("VF" keyword): the PF's from
    // the context's allocation, chosen again when initialisation reads the keyword.
    const NIC_MODE_OPS* NicModeOps;
    const IWARP_MODE_OPS* IwarpModeOps;

    // 2. Configuration.
    NicConfig Config;

    // 3. State words.
    volatile LONG DeviceState;
    volatile LONG MiniportState;
    // 1 between MiniportRestart and MiniportPause. The state word alone cannot tell
    // NDIS's pause from the stop a zero packet filter asks for.
    volatile LONG NdisRunning;
    volatile LONG HardwareState;
    volatile LONG FirmwareState;
    // 1 once a teardown (halt's or surprise removal's) began: it runs once. The miniport
    // state cannot tell, as a fatal error sets it to shut down as well.
    volatile LONG TeardownClaimed;
    // 1 once the teardown of a surprise removal began: the hardware is gone even while
    // its bus entry still answers (G7Nic_AdapterGone).
    volatile LONG HardwareRemoved;

    // 4. Link, guarded by LinkLock (fields and indications).
    KSPIN_LOCK LinkLock;
    KIRQL LinkOldIrql;
    ULONG MediumType;          // NdisMedium802_3
    ULONG PhysicalMediumType;  // NdisPhysicalMedium802_3
    ULONG MediaConnectState;
    ULONG MediaDuplexState;
    ULONG64 XmitLinkSpeed;  // bits per second
    ULONG64 RcvLinkSpeed;
    // 1 while link changes reach NDIS: from the first link report of initialisation or
    // power-up until the adapter starts going away (G7Nic_OpenLinkReports).
    volatile LONG LinkReportsOpen;

    // 5. DMA.
    ULONG SgListBufferSize;
    ULONG DmaAlignment;
    NDIS_HANDLE SgDmaHandle;
    ULONG MaxTxSgEntries;  // scatter-gather entries one transmit work request holds

    // 6. Sizes.
    ULONG CurrentMtu;
    ULONG CurrentFrameSize;
    ULONG MaxFrameSize;
    ULONG RscMaxAlignedDataSize4;  // MTU - 40
    ULONG RscMaxAlignedDataSize6;  // MTU - 60
    ULONG MaxLookAhead;
    ULONG MinLookAhead;
    ULONG CurrentLookAhead;

    // 7. MAC options, then the RSS settings whose three blocks go with the context.
    ULONG MacOptions;
    RssState Rss;
    UCHAR TxQueueMap[128];  // RSS slot -> receive queue index, for the transmit selector
    ULONG TxQueueMapMask;   // RSS size - 1

    // 8. The first RSS processor, copied from the add-device context at the end of
    // initialisation.
    USHORT RssFirstProcessorGroup;
    UCHAR RssFirstProcessorNumber;

    // 9. NDIS capability blocks.
    NDIS_RECEIVE_SCALE_CAPABILITIES RssCapabilities;
    NicInterruptModerationParameters InterruptModeration;
    NDIS_OFFLOAD_ENCAPSULATION HwEncapOffload;       // the encapsulation the adapter offers
    NDIS_OFFLOAD_ENCAPSULATION CurrentEncapOffload;  // the last one OID_OFFLOAD_ENCAPSULATION set
    NDIS_OFFLOAD DefaultOffloadConfig;
    NDIS_OFFLOAD CurrentOffloadConfig;
    NDIS_OFFLOAD HwOffloadCapabilities;
    NDIS_TCP_CONNECTION_OFFLOAD DefaultTcpConnectionOffload;
    NDIS_TCP_CONNECTION_OFFLOAD HwTcpConnectionOffload;
    ULONG CurrentOffloadCaps;  // G7NIC_OFFLOAD_* bits on now
    NicNdisBlock PmCapabilities;
    BOOLEAN IsVSwitch;
    NicNdisBlock HwReceiveFilterCapabilities;
    NicNdisBlock CurrentReceiveFilterCapabilities;
    NicNdisBlock HwNicSwitchCapabilities;
    NicNdisBlock CurrentNicSwitchCapabilities;
    NicNdisBlock HwSriovCapabilities;
    NicNdisBlock CurrentSriovCapabilities;
    NDIS_QOS_CAPABILITIES HwQosCaps;
    NDIS_QOS_CAPABILITIES CurrQosCaps;

    // 10. DCB: the local, remote and operational QoS parameter sets (192 bytes each,
    // tag 'qosp'), the DCB state and the records of the firmware's DCB messages, one
    // per view (LOCAL, PEER, OPER) so that no view's set is built from another's
    // parts. The OID, control-device, power and firmware-message paths meet in them:
    // QosLock guards their contents, so no path copies or indicates a half-written set.
    PVOID QosLocal;
    PVOID QosRemote;
    PVOID QosOperational;
    G7NIC_DCB_DATA dcb_data;
    G7NIC_DCB_INFO DcbFwInfo[3];
    KSPIN_LOCK QosLock;
    // Whether the operational set classifies traffic (more than one traffic class or a
    // classification element): the transmit-queue selector reads it per frame.
    volatile LONG QosClassifies;

    // 11. Hardware access.
    CommonCtx Common;

    // 12. Transmit reference counts.
    volatile LONG FwdTxPending;
    volatile LONG CtrlTxRefCount;  // 1 while idle
    volatile LONG RdmaTxRefCount;
    volatile LONG ToeTxPending;  // offload-ring requests in flight ("ToeTx Pend")
    // Offload receive contexts the offload client holds ("ToeRx Pend"), and free-list
    // buffers it holds ("ToeRxData Pend").
    volatile LONG ToeRxPending;
    volatile LONG ToeRxDataPending;

    // 13. The current packet filter and the multicast list (OID_802_3_MULTICAST_LIST):
    // the stored addresses, the exact-match entry each got from the bus, and the hash
    // of those that did not get one (0: no hash in use).
    // Held (a synchronization event, at PASSIVE_LEVEL) while the filter or the list is
    // programmed: NDIS's requests and the control device's change the same exact-match
    // entries.
    KEVENT RxFilterLock;
    ULONG PacketFilter;
    ULONG MulticastCount;  // never above G7NIC_MAX_MULTICAST
    UCHAR MulticastList[G7NIC_MAX_MULTICAST][6];
    USHORT MulticastFilterIndex[G7NIC_MAX_MULTICAST];
    ULONG64 MulticastHash;

    // 14. Queues.
    NicQueueCounts QueueCounts;
    NicRespQue FwEventQue;
    NicRespQue RespQue[G7NIC_RESP_QUE_COUNT];
    NicTxQue TxQue[G7NIC_TX_QUE_COUNT];
    // The transmit-queue selector in force (G7Nic_GetTxQue and its VMQ and vPort forms).
    NicTxQue* (*GetTxQue)(NicCtx* Adapter, PNET_BUFFER_LIST Nbl);

    // 15. The link-state indication block.
    NicLinkState LinkState;

    // 16. The bus child record and the device objects of the adapter's stack.
    VbdChildRecord ChildRecord;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT FunctionalDeviceObject;
    PDEVICE_OBJECT NextLowerDeviceObject;
    // The control device ("\Device\G7NIC<n>") and its NDIS handle while it exists.
    PDEVICE_OBJECT ControlDeviceObject;
    NDIS_HANDLE ControlDeviceHandle;
    // The NetworkDirect device ("\Device\G7ND<n>") while it exists, its open handles
    // and the lock that a request's look at its handle's context and the device's
    // loss of the adapter take (uverbs/nd_device.cpp).
    PDEVICE_OBJECT NdDeviceObject;
    NDIS_HANDLE NdDeviceHandle;
    volatile LONG NdOpenCount;
    KSPIN_LOCK NdHandleLock;

    // 17. The offload client area.
    ToeClientArea ToeClient;

    // 18. The NDIS interface index given to InitializeEx.
    ULONG NetIfIndex;

    // 19. NDK.
    struct ib_file_tables* IbFileTables;
    PVOID NdkCapabilities;  // tag 'ndkc': the capabilities and the adapter information behind them
    vbd_dma_adapter_handle* DmaAdapterHandle;
    xriw_uld_context* UldContext;
    // What a shutdown took out of UldContext (nothing reaches it any more) for the halt
    // to free.
    xriw_uld_context* ShutdownUldContext;
    // 1 while NDIS was told at a power-down that NDK is disabled (the open NDK adapters
    // had to close): the power-up that starts NDK again says it is enabled.
    volatile LONG NdkDisabledForPowerDown;
    // The hardware ids of the RDMA ingress queues, as the iWARP provider is given them.
    USHORT UldRxQueIds[G7NIC_RESP_QUE_COUNT - G7NIC_RX_RDMA_FIRST];
    KSPIN_LOCK NdkLock;
    KIRQL NdkOldIrql;
    LIST_ENTRY NdkConnectors;  // under NdkLock
    KSPIN_LOCK NdkListenerLock;
    LIST_ENTRY NdkListeners;
    KSPIN_LOCK NdkAdapterLock;
    LIST_ENTRY NdkAdapters;  // open NDK adapters
    // The NDK performance counters in NDIS's order ([4] is ActiveConnection), under
    // NdkLock with the connector list.
    ULONG64 NdkCounters[G7NIC_NDK_COUNTER_COUNT];
    struct clipm_table* ClipTable;
    KSPIN_LOCK ClipLock;  // the CLIP table's entries
    KIRQL ClipOldIrql;
    UCHAR NdkEnabled;  // *NetworkDirect, copied when the NDK start succeeds
    // The emulated network device that address resolution reads (the NDK start fills it):
    // its link-layer type and its 32-byte hardware address, the port's MAC then zeros.
    ULONG NdkNetDevType;
    UCHAR NdkNetDevAddr[32];
    // The iWARP provider's control and offload requests (pkt_ctx): a lookaside list,
    // its header a pool block of its own (tag "epll").
    PNPAGED_LOOKASIDE_LIST PktCtxPool;
    KSPIN_LOCK PktCtxPoolLock;  // the pointer above and its pool's holds
    NicIbDebugList IbDebugList;
    // Address resolution's holds on the adapter (tarnet_find_adapter_by_ip): the halt
    // waits for them before it frees the adapter.
    EX_RUNDOWN_REF AddressLookups;
    // NDK state reports queued and not finished: halt waits for them.
    volatile LONG NdkStateReportsPending;
    volatile LONG NdkOpenCount;
    volatile LONG NdkObjectCount;

    // 20. Virtualization.
    struct _G7NIC_VSWITCH_CTX* VSwitch;  // tag 'vswh', allocated with the context
    USHORT PreferredNumaNode;
    ULONG VPortQueuePairs;  // queue pairs each VPort of the NIC switch gets; 0 without one
    G7NIC_RX_FILTER RxFilters[G7NIC_RX_FILTER_SLOTS];
    // The VMQs NDIS allocated (tag 'vmqp'), by NDIS queue id; the OID path changes the
    // entries, the transmit selector and the receive path read them.
    struct _G7NIC_VMQ_CTX* VmqTable[G7NIC_VMQ_TABLE_SIZE];

    // 21. The IP-filter table.
    NicIpFilterRow IpFilters[G7NIC_IP_FILTER_ROWS];

    // 22. PF-VF and PTP.
    ULONG VfId;
    ULONG SyntheticIfIndex;
    UCHAR PortInfo[64];  // the port-information output of the bus attachment
    // The timestamp capability and current-configuration records the timestamp OIDs
    // answer. CurrTimestampFlags has bit i set when flag byte i of the current record
    // is: the data path reads its software and tagged-transmit bits (0x400 hardware
    // transmit on request, 0x800 software receive, 0x1000 software transmit, 0x2000
    // software transmit on request).
    ULONG CurrTimestampFlags;
    NDIS_TIMESTAMP_CAPABILITIES DefaultTimestampCaps;
    NDIS_TIMESTAMP_CAPABILITIES CurrentTimestampCaps;
    ULONG PtpEnabled;          // PTP receive timestamping is programmed in the firmware
    ULONG HwTimestampEnabled;  // every received frame is stamped from the PTP clock
    // The PF-VF channel while it is up (a physical function with virtual functions).
    struct PfVfChannel* PfVfChannel;
    // The virtual function's end of the PF-VF channel while it is open.
    struct PfVfVfChannel* VfChannel;

    // 23. The control device's port mirroring: registers 0x9800 and 0xa00c as they were
    // before the first mirror slot was enabled, while saved.
    ULONG MirrorSaved9800;
    ULONG MirrorSavedA00C;
    BOOLEAN MirrorRegistersSaved;

    // 24. Receive.
    // The adapter reports receive errors in the compressed error vector (G9): the
    // checksum error in bit 4, loopback and tunnel frames in bits 7-6.
    UCHAR RxCompressedErrorVector;
    ULONG PacketShift;  // bytes the adapter leaves in front of every received frame
};

// Adapters by number (entry = number AND 15): set by initialisation, cleared by its unwind
// and by halt.
extern NicCtx* NicCtxTable[G7NIC_MAX_ADAPTERS];
// Guards a look-up's reading of an entry and taking a hold on its adapter against the
// halt's clearing of it.
extern KSPIN_LOCK NicCtxTableLock;

// The adapter's number, as "[nic%u]" prints it.
inline ULONG G7Nic_AdapterNumber(const NicCtx* Adapter)
{
    return Adapter->AddDeviceContext != NULL ? Adapter->AddDeviceContext->AdapterNumber : 0;
}

// Whether the adapter asks for NDK (kernel or user-mode NetworkDirect), and whether the
// driver-wide NDK provider runs.
inline BOOLEAN G7Nic_NdkWanted(const NicCtx* Adapter)
{
    return Adapter->Config.NetworkDirect != 0 || Adapter->Config.fUserModeNetworkDirect != 0;
}
inline BOOLEAN G7Nic_NdkProviderRunning(const NicCtx* Adapter)
{
    return Adapter->DriverContext->NdkProviderState == G7NIC_NDK_PROVIDER_RUNNING;
}

// Moves the miniport state to State by compare-exchange unless it refuses requests (11:
// a fatal error, a surprise removal or a shutdown), which only a teardown ends. FALSE
// when it found 11.
inline BOOLEAN G7Nic_MoveMiniportState(NicCtx* Adapter, LONG State)
{
    for (LONG found = InterlockedCompareExchange(&Adapter->MiniportState, 0, 0); found != G7NIC_MP_STATE_SHUTDOWN;) {
        const LONG seen = InterlockedCompareExchange(&Adapter->MiniportState, State, found);
        if (seen == found) return TRUE;
        found = seen;
    }
    return FALSE;
}

// ---------------------------------------------------------------------------
// Interfaces.

MINIPORT_ADD_DEVICE G7Nic_MpAddDevice;
MINIPORT_REMOVE_DEVICE G7Nic_MpRemoveDevice;

NTSTATUS G7Nic_NicAlloc(NDIS_HANDLE AdapterHandle, ADD_DEVICE_CONTEXT* AddDeviceContext, DrvCtx* DriverContext,
                        NicCtx** Adapter);
// STATUS_INVALID_PARAMETER for NULL, else frees the context with what it holds.
NTSTATUS G7Nic_NicFree(NicCtx* Adapter);

// True when Record is not NULL and its first u32 is Signature.
BOOLEAN G7Nic_IsValidSignature(const void* Record, ULONG Signature);
