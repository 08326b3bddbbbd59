// The g7bus interface: how the function drivers of an adapter (qvg7ndis, qviserx64,
// qvnvmfx64) reach the bus driver that owns it. A driver queries the interface from
// the device below it, attaches its function with command 0 and then sends every
// request through the one command entry: a command code and a 128-byte block that
// starts with the child handle. Results are 0 or a negative errno.
//
// Records here are host memory shared with the bus driver on the same machine, so
// they are in host byte order (unlike the adapter's big-endian formats).
#pragma once

#include <stdarg.h>
#include <string.h>

#include <wdm.h>

// ---------------------------------------------------------------------------
// The interface.

// {EC27E101-855C-4C31-98DF-AF38F235543D}
inline constexpr GUID GUID_G7BUS_INTERFACE = {0xEC27E101, 0x855C, 0x4C31,
                                              {0x98, 0xDF, 0xAF, 0x38, 0xF2, 0x35, 0x54, 0x3D}};
inline constexpr USHORT G7BUS_INTERFACE_SIZE = 40;
inline constexpr USHORT G7BUS_INTERFACE_VERSION = 2;

// Sends one command; Block is the command's 128-byte block (the child record itself for
// commands 0 and 1). Returns 0 or a negative errno; a few commands return a value.
typedef int (*VbdCommandEntry)(ULONG Command, PVOID Block);

typedef struct _VbdBusInterface {
    INTERFACE Header;
    VbdCommandEntry CommandEntry;
} VbdBusInterface;
static_assert(sizeof(VbdBusInterface) == 40);
static_assert(offsetof(VbdBusInterface, CommandEntry) == 32);

// ---------------------------------------------------------------------------
// Command codes.

enum VbdCommandCode : ULONG {
    G7_ALLOC_CHILD_RESOURCES = 0,  // attach; block: the child record
    G7_FREE_CHILD_RESOURCES = 1,   // detach; block: the child record
    G7_ALLOC_VM_RESOURCE = 2,
    G7_FREE_VM_RESOURCE = 3,
    G7_FW_MAILBOX = 4,
    G7_ALLOC_VI = 5,  // returns the VI id
    G7_FREE_VI = 6,
    G7_ENABLE_VI = 7,
    G7_CONNECT_INTERRUPT = 8,
    G7_DISCONNECT_INTERRUPT = 9,
    G7_REGISTER_LINK_CALLBACK = 10,
    G7_STOP_CHILD = 11,
    G7_SET_RX_MODE = 12,
    G7_ALLOC_MAC_FILT = 13,
    G7_CHANGE_MAC = 14,  // returns the new entry index
    G7_SET_RSS_TABLE = 15,
    G7_CONFIG_RSS = 16,
    G7_SET_RSS_KEY = 17,
    G7_READ_REG = 18,   // one 32-bit register of the function's register window
    G7_WRITE_REG = 19,
    G7_READ_INDIRECT_REGS = 22,
    G7_GET_VF_DEVICE_ID = 28,
    G7_DIAG_30 = 30,
    G7_DIAG_31 = 31,
    G7_DIAG_32 = 32,
    G7_DIAG_33 = 33,
    G7_DIAG_34 = 34,
    G7_DIAG_35 = 35,
    G7_DIAG_36 = 36,
    G7_DIAG_38 = 38,
    G7_DIAG_39 = 39,
    G7_DIAG_40 = 40,
    G7_DIAG_42 = 42,
    G7_ALLOC_ATID = 47,  // returns an active-open tid
    G7_FREE_ATID = 48,
    G7_READ_HW_CONTEXT = 49,
    G7_DIAG_50 = 50,
    G7_QUERY_INFO = 51,
    G7_GET_TID_INFO = 52,
    G7_SET_PAUSE = 53,
    G7_DIAG_54 = 54,
    G7_DIAG_55 = 55,
    G7_DIAG_56 = 56,
    G7_DIAG_57 = 57,
    G7_DIAG_58 = 58,
    G7_DIAG_59 = 59,
    G7_QUERY_FW_PARAMS = 60,
    G7_SET_FW_PARAMS = 61,
    G7_READ_MEM_WINDOW = 62,
    G7_GET_PORT_STATUS = 63,
    G7_READ_MEMORY = 65,
    G7_REGISTER_DB_CALLBACKS = 67,
    G7_REGISTER_ULD_CONTROL = 68,
    G7_READ_MEMTYPE = 69,
    G7_GET_CHILD_PARAMS = 70,
    G7_DIAG_71 = 71,  // reads a port-mirror slot
    G7_DIAG_72 = 72,  // writes a port-mirror slot
    G7_DIAG_73 = 73,
    G7_DIAG_74 = 74,
    G7_DIAG_75 = 75,
    G7_DIAG_76 = 76,
    G7_DIAG_77 = 77,
    G7_REGISTER_CALLBACK = 78,
    G7_MDIO_ACCESS = 79,
    G7_LOG_EVENT = 80,
    G7_DIAG_81 = 81,
    G7_DIAG_82 = 82,
    G7_DIAG_84 = 84,
    G7_FREE_MAC_FILT = 85,
    G7_GET_QUEUE_DB_ADDR = 86,
    G7_ALLOC_VFS = 87,
    G7_FREE_VF = 88,
    G7_GET_PROBED_BARS = 89,
    G7_READ_VF_CONFIG = 90,
    G7_WRITE_VF_CONFIG = 91,
    G7_VF_GET_QUEUE_PARAM = 92,
    G7_VF_MAP_QUEUE_DB = 93,
    G7_VF_GET_PKTCNT_IDX = 94,
    G7_VF_GET_STATS = 95,
    G7_VF_READ_CFG_BLOCK = 96,
    G7_VF_WRITE_CFG_BLOCK = 97,
    G7_VF_GET_ADAPTER_INFO = 98,
    G7_DIAG_99 = 99,
    G7_GET_QUEUE_VECTOR = 100,
    G7_ALLOC_RSS_KEY_IDX = 101,
    G7_FREE_RSS_KEY_IDX = 102,
    G7_DCB_CONFIG = 104,
    G7_SET_LINK_PARAMS = 105,
    G7_GET_LINK_CFG = 106,
    G7_SET_LINK_CFG = 107,
    G7_GET_PORT_INFO = 108,
    G7_FLUSH_FILTERS = 109,
    G7_SET_RDMA_QUEUES = 110,
    G7_PAIR_WITH_NIC = 111,  // a storage function learns its network function
    G7_VF_GET_MAC_ADDR = 112,
    G7_VF_GET_VLAN_ID = 113,
    G7_SET_VF_PORT_INFO = 114,
    G7_SET_ADDR_HASH = 115,
    G7_ALLOC_RAW_MAC_FILT = 116,
    G7_FREE_RAW_MAC_FILT = 117,
    G7_GET_PAUSE = 118,  // the port's three pause settings, as command 53 sets them
};

// ---------------------------------------------------------------------------
// The command block: the child handle, scalars from +0x08, pointers from +0x30 (with
// the exceptions each command's offsets below show). Built on the caller's stack,
// zeroed, for every command.

typedef struct DECLSPEC_ALIGN(8) _VbdCmdBlock {
    ULONG64 ChildHandle;
    UCHAR Args[120];
} VbdCmdBlock;
static_assert(sizeof(VbdCmdBlock) == 128);

inline constexpr ULONG VBD_CMD_BLOCK_SIZE = sizeof(VbdCmdBlock);

// Field access by block offset (from the block's start, so +0x08 is the first argument).
inline void VbdCmdPut(VbdCmdBlock* Block, ULONG Offset, const void* Value, ULONG Size)
{
    NT_ASSERT(Offset >= 8 && Offset + Size <= VBD_CMD_BLOCK_SIZE);
    memcpy((PUCHAR)Block + Offset, Value, Size);
}
inline void VbdCmdGet(const VbdCmdBlock* Block, ULONG Offset, void* Value, ULONG Size)
{
    NT_ASSERT(Offset >= 8 && Offset + Size <= VBD_CMD_BLOCK_SIZE);
    memcpy(Value, (const UCHAR*)Block + Offset, Size);
}
inline void VbdCmdPut8(VbdCmdBlock* Block, ULONG Offset, UCHAR Value) { VbdCmdPut(Block, Offset, &Value, 1); }
inline void VbdCmdPut16(VbdCmdBlock* Block, ULONG Offset, USHORT Value) { VbdCmdPut(Block, Offset, &Value, 2); }
inline void VbdCmdPut32(VbdCmdBlock* Block, ULONG Offset, ULONG Value) { VbdCmdPut(Block, Offset, &Value, 4); }
inline void VbdCmdPut64(VbdCmdBlock* Block, ULONG Offset, ULONG64 Value) { VbdCmdPut(Block, Offset, &Value, 8); }
inline void VbdCmdPutPtr(VbdCmdBlock* Block, ULONG Offset, const void* Value)
{
    VbdCmdPut(Block, Offset, &Value, sizeof(Value));
}
inline UCHAR VbdCmdGet8(const VbdCmdBlock* Block, ULONG Offset)
{
    UCHAR v;
    VbdCmdGet(Block, Offset, &v, 1);
    return v;
}
inline USHORT VbdCmdGet16(const VbdCmdBlock* Block, ULONG Offset)
{
    USHORT v;
    VbdCmdGet(Block, Offset, &v, 2);
    return v;
}
inline ULONG VbdCmdGet32(const VbdCmdBlock* Block, ULONG Offset)
{
    ULONG v;
    VbdCmdGet(Block, Offset, &v, 4);
    return v;
}
inline ULONG64 VbdCmdGet64(const VbdCmdBlock* Block, ULONG Offset)
{
    ULONG64 v;
    VbdCmdGet(Block, Offset, &v, 8);
    return v;
}
inline PVOID VbdCmdGetPtr(const VbdCmdBlock* Block, ULONG Offset)
{
    PVOID v;
    VbdCmdGet(Block, Offset, &v, sizeof(v));
    return v;
}

// ---------------------------------------------------------------------------
// The child record: the block of commands 0 (attach) and 1 (detach). The driver zeroes
// it and sets its request fields; the bus fills the rest at attach.

inline constexpr USHORT VBD_CHILD_KIND_ADAPTER = 1;
inline constexpr USHORT VBD_CHILD_KIND_VM_RESOURCE = 2;
inline constexpr ULONG VBD_CHILD_RECORD_VERSION = 0x61009000;
inline constexpr ULONG VBD_CHILD_RECORD_SIZE_FIELD = 348;

typedef struct DECLSPEC_ALIGN(8) _VbdChildRecord {
    USHORT Kind;  // set by the driver: VBD_CHILD_KIND_*
    USHORT Reserved02;
    ULONG Version;  // set by the driver: VBD_CHILD_RECORD_VERSION
    ULONG Size;     // set by the driver: VBD_CHILD_RECORD_SIZE_FIELD
    ULONG Reserved0C;
    PDEVICE_OBJECT PhysicalDeviceObject;  // set by the driver
    ULONG64 ChildHandle;                  // first field of every command block
    ULONG VectorRequest;                  // set by the driver: wanted << 16 | minimum
    ULONG PciDeviceId;
    USHORT PortIds[6];  // +0x28 adapter number, +0x2a port index, ..., +0x32 port module type
    ULONG Reserved34;
    ULONG LinkSpeed;  // Mb/s
    UCHAR Reserved3C[8];
    USHORT IngressQueuesGranted;
    UCHAR Reserved46[6];
    UCHAR PfNumber;
    UCHAR Reserved4D;
    USHORT InterruptForwardQueueId;
    UCHAR OwnInterrupts;  // non-zero: the driver connects its own interrupts
    UCHAR Reserved51;
    USHORT VectorsGranted;
    ULONG Reserved54;
    PDEVICE_OBJECT InterruptDevice;  // the device for interrupt connection
    ULONG InterruptMode;
    UCHAR Reserved64[20];
    ULONG64 RegisterBase;
    PVOID RegisterMapping;
    ULONG RegisterLength;
    ULONG Reserved8C;
    ULONG64 DoorbellBase;
    PVOID DoorbellMapping;
    ULONG DoorbellLength;
    ULONG ReservedA4;
    ULONG CapabilityFlags;  // VBD_CAP_*
    ULONG VfCount;
    ULONG VPortLimit;  // written by the physical function
    ULONG RssVPortCount;
    PVOID DmaAdapter;  // PDMA_ADAPTER
    // A 16-bit node in a 32-bit word: the storage drivers read the word.
    USHORT NumaNode;
    USHORT ReservedC2;
    ULONG ProcessorCount;
    ULONG ProcessorDivisor;
    ULONG ReservedCC;
    ULONG ChipIdentity;         // +0xd0, copied into the adapter's common context
    ULONG SharedResourceSlot;   // +0xd4
    ULONG VfBarBase[6];         // +0xd8
    ULONG VfBarSize[6];         // +0xf0
    UCHAR Reserved108[0x20];
    UCHAR PtpCapable;  // +0x128: the bus offers hardware timestamps
    UCHAR Reserved129[7];
    VbdCommandEntry CommandEntry;  // +0x130, set by the driver from the interface
    UCHAR Reserved138[0x28];
} VbdChildRecord;
static_assert(sizeof(VbdChildRecord) == 352);
static_assert(offsetof(VbdChildRecord, Kind) == 0x00);
static_assert(offsetof(VbdChildRecord, Version) == 0x04);
static_assert(offsetof(VbdChildRecord, Size) == 0x08);
static_assert(offsetof(VbdChildRecord, PhysicalDeviceObject) == 0x10);
static_assert(offsetof(VbdChildRecord, ChildHandle) == 0x18);
static_assert(offsetof(VbdChildRecord, VectorRequest) == 0x20);
static_assert(offsetof(VbdChildRecord, PciDeviceId) == 0x24);
static_assert(offsetof(VbdChildRecord, PortIds) == 0x28);
static_assert(offsetof(VbdChildRecord, PortIds) + 5 * sizeof(USHORT) == 0x32);
static_assert(offsetof(VbdChildRecord, LinkSpeed) == 0x38);
static_assert(offsetof(VbdChildRecord, IngressQueuesGranted) == 0x44);
static_assert(offsetof(VbdChildRecord, PfNumber) == 0x4c);
static_assert(offsetof(VbdChildRecord, InterruptForwardQueueId) == 0x4e);
static_assert(offsetof(VbdChildRecord, OwnInterrupts) == 0x50);
static_assert(offsetof(VbdChildRecord, VectorsGranted) == 0x52);
static_assert(offsetof(VbdChildRecord, InterruptDevice) == 0x58);
static_assert(offsetof(VbdChildRecord, InterruptMode) == 0x60);
static_assert(offsetof(VbdChildRecord, RegisterBase) == 0x78);
static_assert(offsetof(VbdChildRecord, RegisterMapping) == 0x80);
static_assert(offsetof(VbdChildRecord, RegisterLength) == 0x88);
static_assert(offsetof(VbdChildRecord, DoorbellBase) == 0x90);
static_assert(offsetof(VbdChildRecord, DoorbellMapping) == 0x98);
static_assert(offsetof(VbdChildRecord, DoorbellLength) == 0xa0);
static_assert(offsetof(VbdChildRecord, CapabilityFlags) == 0xa8);
static_assert(offsetof(VbdChildRecord, VfCount) == 0xac);
static_assert(offsetof(VbdChildRecord, VPortLimit) == 0xb0);
static_assert(offsetof(VbdChildRecord, RssVPortCount) == 0xb4);
static_assert(offsetof(VbdChildRecord, DmaAdapter) == 0xb8);
static_assert(offsetof(VbdChildRecord, NumaNode) == 0xc0);
static_assert(offsetof(VbdChildRecord, ProcessorCount) == 0xc4);
static_assert(offsetof(VbdChildRecord, ProcessorDivisor) == 0xc8);
static_assert(offsetof(VbdChildRecord, ChipIdentity) == 0xd0);
static_assert(offsetof(VbdChildRecord, SharedResourceSlot) == 0xd4);
static_assert(offsetof(VbdChildRecord, VfBarBase) == 0xd8);
static_assert(offsetof(VbdChildRecord, VfBarSize) == 0xf0);
static_assert(offsetof(VbdChildRecord, PtpCapable) == 0x128);
static_assert(offsetof(VbdChildRecord, CommandEntry) == 0x130);

// Indexes into PortIds.
inline constexpr ULONG VBD_PORT_ID_ADAPTER_NUMBER = 0;  // +0x28
inline constexpr ULONG VBD_PORT_ID_PORT_INDEX = 1;      // +0x2a
inline constexpr ULONG VBD_PORT_ID_MODULE_TYPE = 5;     // +0x32

// CapabilityFlags.
inline constexpr ULONG VBD_CAP_SRIOV = 0x10;
inline constexpr ULONG VBD_CAP_DCB = 0x20;

// ---------------------------------------------------------------------------
// Callbacks the bus calls.

// Command 78 kinds.
enum VbdCallbackKind : ULONG {
    VbdCallbackSurpriseRemoval = 0,
    VbdCallbackDcbMessage = 1,
    VbdCallbackFatalError = 2,
    VbdCallbackNicDump = 3,
    VbdCallbackIwarpDump = 4,
    VbdCallbackVswitchDump = 5,
    VbdCallbackIserDump = 6,
};
inline constexpr ULONG VBD_CALLBACK_KIND_COUNT = 7;

// An event or dump callback (command 78): (kind, context, data) -> 0.
typedef int (*VbdEventCallback)(ULONG Kind, PVOID Context, PVOID Data);
// The link callback (command 10): (context, speed in Mb/s, link up, pause bits).
typedef int (*VbdLinkCallback)(PVOID Context, ULONG SpeedMbps, UCHAR LinkUp, UCHAR PauseBits);
// The doorbell callbacks (command 67): resume, hold, resynchronise.
typedef void (*VbdDoorbellCallback)(PVOID Context);
// The RDMA provider's control callback (command 68), with VBD_ULD_CONTROL_*.
typedef int (*VbdUldControlCallback)(PVOID Context, int Command);

inline constexpr int VBD_ULD_CONTROL_DB_FULL = 1;     // the doorbell FIFO is full
inline constexpr int VBD_ULD_CONTROL_DB_EMPTY = 2;    // it has drained
inline constexpr int VBD_ULD_CONTROL_DB_DROPPED = 3;  // doorbells were dropped

// Command 78 (G7_REGISTER_CALLBACK): a NULL function withdraws the kind.
inline constexpr ULONG VBD_REGCB_KIND = 0x08;     // u32
inline constexpr ULONG VBD_REGCB_FN = 0x10;       // VbdEventCallback
inline constexpr ULONG VBD_REGCB_CONTEXT = 0x18;  // pointer

// Command 10 (G7_REGISTER_LINK_CALLBACK): a NULL function withdraws it.
inline constexpr ULONG VBD_LINKCB_FN = 0x08;       // VbdLinkCallback
inline constexpr ULONG VBD_LINKCB_CONTEXT = 0x10;  // pointer

// Command 67 (G7_REGISTER_DB_CALLBACKS): all three NULL withdraw them.
inline constexpr ULONG VBD_DBCB_RESUME = 0x10;   // VbdDoorbellCallback
inline constexpr ULONG VBD_DBCB_HOLD = 0x18;     // VbdDoorbellCallback
inline constexpr ULONG VBD_DBCB_RESYNC = 0x20;   // VbdDoorbellCallback
inline constexpr ULONG VBD_DBCB_CONTEXT = 0x28;  // pointer

// Command 68 (G7_REGISTER_ULD_CONTROL): all zero withdraws it.
inline constexpr ULONG VBD_ULDCTL_FN = 0x08;       // VbdUldControlCallback
inline constexpr ULONG VBD_ULDCTL_CONTEXT = 0x28;  // pointer

// Command 80 (G7_LOG_EVENT). The argument list travels as the address of a va_list,
// which is what a Windows x64 va_list is.
inline constexpr ULONG VBD_LOGEV_LEVEL = 0x08;    // u32
inline constexpr ULONG VBD_LOGEV_DEVICE = 0x20;   // PDEVICE_OBJECT
inline constexpr ULONG VBD_LOGEV_FORMAT = 0x28;   // const char*
inline constexpr ULONG VBD_LOGEV_ARGS = 0x48;     // va_list*

// Commands 18 (G7_READ_REG) and 19 (G7_WRITE_REG): one 32-bit register of the
// register window, by its offset. The bus serves both at any IRQL up to DISPATCH_LEVEL.
inline constexpr ULONG VBD_REG_OFFSET = 0x08;  // u32
inline constexpr ULONG VBD_REG_VALUE = 0x10;   // u32: read, the bus's answer; write, the value

// Command 104 (G7_DCB_CONFIG): the storage functions of the port learn the 802.1p
// priority of iSCSI traffic (TCP port 3260) from it.
inline constexpr ULONG VBD_DCBCFG_PORT = 0x08;            // u32
inline constexpr ULONG VBD_DCBCFG_ISCSI_PRIORITY = 0x0c;  // u32, 0 = none

// Command 111 (G7_PAIR_WITH_NIC): the network function's interface index (u32) and,
// for the iSER function, its 6-byte MAC address, as the IP helper knows them; the bus
// writes 0 to the caller's result word. Index 0: no network function is paired.
inline constexpr ULONG VBD_PAIR_IFINDEX = 0x30;  // ULONG*
inline constexpr ULONG VBD_PAIR_MAC = 0x38;      // UCHAR[6]*
inline constexpr ULONG VBD_PAIR_RESULT = 0x40;   // ULONG*
// The NVMe function's form: +0x38 the address of a second u32 the bus fills, +0x40 a
// scratch buffer.
inline constexpr ULONG VBD_PAIR_NVMF_SECOND_WORD = 0x38;  // ULONG*
inline constexpr ULONG VBD_PAIR_NVMF_SCRATCH = 0x40;      // pointer

// Command 82 (G7_DIAG_82): the function's option ROM information; +0x0c the buffer's
// length, +0x30 the buffer. Bytes 16 to 19 are the option ROM's version, 0xFF in byte
// 16 when there is none.
inline constexpr ULONG VBD_OPTROM_LENGTH = 0x0c;  // u32
inline constexpr ULONG VBD_OPTROM_OUTPUT = 0x30;  // pointer
inline constexpr ULONG VBD_OPTROM_VERSION = 16;

// The request word (VectorRequest) the iSER function writes before its attach:
// (queues + 2) << 16 | 4.
inline constexpr ULONG VBD_ISER_VECTOR_MINIMUM = 4;

// Command 51 (G7_QUERY_INFO).
inline constexpr ULONG VBD_QINFO_SELECTOR = 0x08;  // u32
inline constexpr ULONG VBD_QINFO_OUTPUT = 0x30;    // pointer
inline constexpr ULONG VBD_QINFO_SELECTOR_IDENTITY = 2;  // the physical function's identity block
inline constexpr ULONG VBD_QINFO_SELECTOR_ID_RECORD = 1;  // the identity record (VBD_ID_RECORD_*)

// ---------------------------------------------------------------------------
// Records the bus fills through commands.

// The identity block (command 51, selector 2).
inline constexpr ULONG VBD_IDENTITY_BLOCK_SIZE = 0x204;
inline constexpr ULONG VBD_IDENTITY_CONG_CHANNEL_SHIFT = 0xc7;  // u8
inline constexpr ULONG VBD_IDENTITY_FL_DB_MASK = 0xc8;          // u32
inline constexpr ULONG VBD_IDENTITY_CHIP_VERSION = 0x194;       // u32; bits 4-7: 4 G7, 5 G8, 6 G9
inline constexpr ULONG VBD_IDENTITY_BYTE_1A2 = 0x1a2;           // u8, copied into the adapter
inline constexpr ULONG VBD_IDENTITY_BYTE_1A3 = 0x1a3;           // u8, copied into the adapter
// The adapter's filter tuple configuration: which tuple fields its filters may match
// (G7NIC_FILTER_MODE_* of g7_formats.h), and the ingress configuration word whose
// bit 11 gives the mode-0x4 field to the function match instead of the outer VLAN.
inline constexpr ULONG VBD_IDENTITY_FILTER_MODE = 0x1a4;     // u32
inline constexpr ULONG VBD_IDENTITY_INGRESS_CONFIG = 0x1a8;  // u32
// The firmware version as the adapter information record carries it (bytes 3..0: major,
// minor, micro, build), for the functions that read only this block.
inline constexpr ULONG VBD_IDENTITY_FW_VERSION = 0x1ac;  // u32
// The offload engine as the firmware set it up: its MTU table (16 ascending u16, which
// a connection's MTU index selects), the transmit modulation queue of each channel (16
// u16), the adapter's port count (each port its own channel) and whether the firmware
// makes offloaded connections for server filters and its own connection requests
// (filter mode, bit 0).
inline constexpr ULONG VBD_IDENTITY_MTU_TABLE = 0x100;     // 16 x u16
inline constexpr ULONG VBD_IDENTITY_TX_MODQ = 0x120;       // 16 x u16
inline constexpr ULONG VBD_IDENTITY_PORT_COUNT = 0x140;    // u8
inline constexpr ULONG VBD_IDENTITY_OFLD_CONN_MODE = 0x144;  // u32
inline constexpr ULONG VBD_IDENTITY_TABLE_ENTRIES = 16;
// The bytes of the function's information that command 82 answers: the control device
// asks for exactly this many.
inline constexpr ULONG VBD_IDENTITY_DUMP_SIZE = 0x18c;  // u32
static_assert(VBD_IDENTITY_DUMP_SIZE + 4 <= VBD_IDENTITY_CHIP_VERSION);
static_assert(VBD_IDENTITY_MTU_TABLE + 2 * VBD_IDENTITY_TABLE_ENTRIES == VBD_IDENTITY_TX_MODQ &&
              VBD_IDENTITY_TX_MODQ + 2 * VBD_IDENTITY_TABLE_ENTRIES == VBD_IDENTITY_PORT_COUNT &&
              VBD_IDENTITY_OFLD_CONN_MODE + 4 <= VBD_IDENTITY_CHIP_VERSION);

// The identity record (command 51, selector 1): the adapter's core clock and five
// NUL-padded texts. Its bytes are the identity block's first ones.
inline constexpr ULONG VBD_ID_RECORD_SIZE = 93;
inline constexpr ULONG VBD_ID_RECORD_CLOCK = 0;         // u32, kHz; never 0 on a working adapter
inline constexpr ULONG VBD_ID_RECORD_SERIAL = 4;        // 17 bytes
inline constexpr ULONG VBD_ID_RECORD_DESCRIPTION = 21;  // 25 bytes
inline constexpr ULONG VBD_ID_RECORD_PART = 46;         // 17 bytes
inline constexpr ULONG VBD_ID_RECORD_MODEL = 63;        // 17 bytes
inline constexpr ULONG VBD_ID_RECORD_REVISION = 80;     // 13 bytes

// The adapter information record (command 38, into +0x30): version words and two
// 32-byte blocks that command 73's answer leaves for the function to fill in.
inline constexpr ULONG VBD_ADAPTER_INFO_SIZE = 160;
inline constexpr ULONG VBD_ADAPTER_INFO_FW_VERSION = 0;     // u32, bytes 3..0: major, minor, micro, build
inline constexpr ULONG VBD_ADAPTER_INFO_BOOT_VERSION = 8;   // u32, the same form
inline constexpr ULONG VBD_ADAPTER_INFO_WORD4 = 16;         // u32
inline constexpr ULONG VBD_ADAPTER_INFO_WORD5 = 20;         // u32
inline constexpr ULONG VBD_ADAPTER_INFO_BLOCK_A = 56;       // 32 bytes
inline constexpr ULONG VBD_ADAPTER_INFO_BLOCK_B = 120;      // 32 bytes

// Fixed answer sizes of the diagnostic commands whose block names no length.
inline constexpr ULONG VBD_DIAG42_ANSWER_SIZE = 1024;
inline constexpr ULONG VBD_DIAG54_ANSWER_SIZE = 8192;
inline constexpr ULONG VBD_DIAG55_ANSWER_SIZE = 8192;
inline constexpr ULONG VBD_DIAG73_ANSWER_SIZE = 1152;
inline constexpr ULONG VBD_DIAG74_AREA_SIZE = 32;  // +0x30 scratch, +0x38 answer
inline constexpr ULONG VBD_DIAG75_ANSWER_SIZE = 136;
inline constexpr ULONG VBD_DIAG76_ANSWER_SIZE = 128;
inline constexpr ULONG VBD_DIAG77_ANSWER_SIZE = 64;
inline constexpr ULONG VBD_DIAG99_ANSWER_SIZE = 128;  // +0x08 the selector, +0x30 the answer

// Commands 71 and 72: the adapter's port-mirror slots.
inline constexpr ULONG VBD_MIRROR_SLOTS = 4;
inline constexpr ULONG VBD_MIRROR_CONFIG_SIZE = 232;
inline constexpr ULONG VBD_MIRROR_SLOT = 0x08;        // u32
inline constexpr ULONG VBD_MIRROR_ENABLE = 0x0c;      // u32, command 72: 1 enable, 0 disable
inline constexpr ULONG VBD_MIRROR_CONFIG = 0x30;      // the slot's configuration (read: filled)
inline constexpr ULONG VBD_MIRROR_ENABLED_OUT = 0x38;  // command 71: u32 output, nonzero when enabled

// Commands 53 (G7_SET_PAUSE) and 118 (G7_GET_PAUSE): transmit pause, receive pause and
// pause auto-negotiation; set takes them as u32 values, get writes three u16 outputs.
inline constexpr ULONG VBD_PAUSE_TX = 0x08;
inline constexpr ULONG VBD_PAUSE_RX = 0x0c;
inline constexpr ULONG VBD_PAUSE_AUTONEG = 0x10;
inline constexpr ULONG VBD_GET_PAUSE_TX_OUT = 0x30;
inline constexpr ULONG VBD_GET_PAUSE_RX_OUT = 0x38;
inline constexpr ULONG VBD_GET_PAUSE_AUTONEG_OUT = 0x40;
// Bits of the link block's pause byte (command 63 and the link callback).
inline constexpr UCHAR VBD_PAUSE_BIT_RX = 0x1;
inline constexpr UCHAR VBD_PAUSE_BIT_TX = 0x2;

// The link configuration record (commands 106 and 107, +0x30).
inline constexpr ULONG VBD_LINK_CFG_SIZE = 32;
inline constexpr ULONG VBD_LINK_CFG_SUPPORTED = 0;   // u32 capability bits
inline constexpr ULONG VBD_LINK_CFG_SUPPORTED2 = 4;  // u32, the second capability word
inline constexpr ULONG VBD_LINK_CFG_ADVERTISED = 8;  // u32 capability bits
inline constexpr ULONG VBD_LINK_CFG_WORD20 = 20;     // u32, passed on to tools
inline constexpr ULONG VBD_LINK_CFG_MODE_A = 27;     // u8
inline constexpr ULONG VBD_LINK_CFG_MODE_B = 28;     // u8
inline constexpr ULONG VBD_LINK_CFG_AUTONEG = 30;    // u8
inline constexpr ULONG VBD_LINK_CFG_LINK_UP = 31;    // u8

// The queue parameter block (command 70).
inline constexpr ULONG VBD_QPARAM_BLOCK_SIZE = 0x120;
inline constexpr ULONG VBD_QPARAM_HOLDOFF_TIMERS = 0x00;  // six u16, microseconds
inline constexpr ULONG VBD_QPARAM_PKT_COUNTS = 0x0c;      // four u8
inline constexpr ULONG VBD_QPARAM_EGRESS_STATUS_PAGE = 0x14;  // u32
inline constexpr ULONG VBD_QPARAM_PKT_SHIFT = 0x18;           // u32
inline constexpr ULONG VBD_QPARAM_INGRESS_PAD = 0x1c;         // u32
// The sizes in MiB of the adapter's memory windows 0..3 (window 3 0 on G7), which
// command 63 reads through one after another from adapter address 0.
inline constexpr ULONG VBD_QPARAM_MEM_WINDOW_MB = 0x20;  // four u32
inline constexpr ULONG VBD_QPARAM_RSS_KEY_SLOT = 0x118;       // u32
inline constexpr ULONG VBD_QPARAM_RSS_KEY_SLOTS = 0x11c;      // u32, 0 when none

// Commands 47 (G7_ALLOC_ATID) and 48 (G7_FREE_ATID). An allocation's block holds only
// the child handle and the result is the atid or a negative errno; a free names the
// atid.
inline constexpr ULONG VBD_ATID = 0x08;  // u32

// Command 52 (G7_GET_TID_INFO).
inline constexpr ULONG VBD_TIDINFO_TABLES = 0x30;  // tid_tables** to set
inline constexpr ULONG VBD_TIDINFO_RANGES = 0x38;  // the resource-ranges record to fill

// The connection-id tables a physical function shares with the bus (command 52): the
// owners of connection, server and active-open tids, the filter table and the bitmaps
// of server and filter ids, with the counts and bases of each range. The bus sets the
// pointers, counts and bases at attach and zeroes the rest; the function owns what
// they point to until it detaches. Server-filter tids follow the server tids in
// stid_tab and stid_bmap, and their filter entries follow the F filter entries.
struct _filter_entry;
inline constexpr ULONG VBD_FILTER_ENTRY_SIZE = 144;

typedef struct _tid_tables {
    PVOID* tid_tab;  // ntids connection-tid owners
    ULONG ntids;
    ULONG Reserved0C;
    PVOID* stid_tab;   // nstids + nsftids owners, by (stid - stid_base)
    ULONG* stid_bmap;  // one bit per stid_tab entry, set = used
    ULONG nstids;
    LONG stid_base;
    PVOID* atid_tab;  // natids owners
    ULONG natids;
    ULONG Reserved34;
    struct _filter_entry* ftid_tab;  // nftids + nsftids entries of VBD_FILTER_ENTRY_SIZE bytes
    ULONG* ftid_bmap;                // one bit per filter id (nftids), set = used
    ULONG nftids;
    ULONG ftid_base;  // the filter tid of entry 0
    ULONG nsftids;
    ULONG Reserved54;
    KSPIN_LOCK atid_lock;
    LONG atids_in_use;
    ULONG Reserved64;
    KSPIN_LOCK stid_lock;
    LONG stids_in_use;   // server-tid slots, a pair for each non-IPv4 server
    LONG sftids_in_use;  // server-filter tids
    volatile LONG tids_in_use;  // connection tids with an owner
    ULONG Reserved7C;
    KSPIN_LOCK ftid_lock;
    UCHAR Reserved88[40];
} tid_tables;
static_assert(sizeof(tid_tables) == 176);
static_assert(offsetof(tid_tables, stid_tab) == 0x10 && offsetof(tid_tables, nstids) == 0x20);
static_assert(offsetof(tid_tables, atid_tab) == 0x28 && offsetof(tid_tables, ftid_tab) == 0x38);
static_assert(offsetof(tid_tables, nftids) == 0x48 && offsetof(tid_tables, nsftids) == 0x50);
static_assert(offsetof(tid_tables, atid_lock) == 0x58 && offsetof(tid_tables, stid_lock) == 0x68);
static_assert(offsetof(tid_tables, tids_in_use) == 0x78 && offsetof(tid_tables, ftid_lock) == 0x80);

// The link block (commands 63 and 105, and the link callback's target).
typedef struct _VbdLinkBlock {
    UCHAR Reserved00[0x14];
    ULONG SpeedMbps;
    UCHAR RequestedMode;  // the link mode the function asks for (command 105)
    UCHAR PauseBits;
    UCHAR Reserved1A[5];
    UCHAR LinkUp;
} VbdLinkBlock;
static_assert(sizeof(VbdLinkBlock) == 32);
static_assert(offsetof(VbdLinkBlock, SpeedMbps) == 0x14);
static_assert(offsetof(VbdLinkBlock, RequestedMode) == 0x18 && offsetof(VbdLinkBlock, PauseBits) == 0x19);
static_assert(offsetof(VbdLinkBlock, LinkUp) == 0x1f);

// ---------------------------------------------------------------------------
// The client side, shared by the three drivers (g7_common).

// The result of VbdGetBusInterface when the interface query fails, in qvg7ndis; the
// storage drivers pass their own.
inline constexpr int VBD_QUERY_FAILED_NIC = -40;

// Queries the interface from LowerDevice (synchronous IRP_MN_QUERY_INTERFACE), fills
// the record's request header (kind 1, version, size, DeviceObject, command entry)
// and attaches with command 0. Returns QueryFailed when the query fails, else the
// result of command 0. Other request fields (the vector request) are the caller's,
// set before the call. PASSIVE_LEVEL.
int VbdGetBusInterface(PDEVICE_OBJECT LowerDevice, PDEVICE_OBJECT DeviceObject, VbdChildRecord* Record,
                       int QueryFailed = VBD_QUERY_FAILED_NIC);

// Sends a line to the bus driver's log (command 80) for Device, at Level (2 or 3).
int VbdLogEvent(VbdChildRecord* Record, PDEVICE_OBJECT Device, ULONG Level, const char* Format, ...);

// The command entry of a function whose adapter is gone: every command fails with -22.
int DummyG7BusExport(ULONG Command, PVOID Block);
