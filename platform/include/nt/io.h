// I/O manager: driver and device objects, IRPs, work items, error log.
#pragma once

#include "nt/ob.h"

// Defines the records and calls through which drivers are loaded, build device stacks and pass I/O
// requests along them. A request is an IRP followed by an array of stack locations, one for each
// driver level; sending it down moves to the location below, and completion walks back up through
// the completion routines stored there. The inline helpers only edit the IRP and its locations, so
// order matters: prepare the next location, set a completion routine, then call the lower driver.
// The size and offset assertions hold the records to their Windows x64 layouts.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
// The highest code, not a count: tables indexed by major function need one element more, 0x1b + 1
// = 28.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _IRP;
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT* PDRIVER_OBJECT;
typedef struct _IRP* PIRP;

typedef NTSTATUS DRIVER_INITIALIZE(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef void DRIVER_UNLOAD(struct _DRIVER_OBJECT* DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_ADD_DEVICE(struct _DRIVER_OBJECT* DriverObject, struct _DEVICE_OBJECT* PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef NTSTATUS DRIVER_DISPATCH(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef void DRIVER_STARTIO(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;

typedef struct _DRIVER_EXTENSION {
    struct _DRIVER_OBJECT* DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

#define IO_TYPE_DRIVER 0x00000004
#define IO_TYPE_DEVICE 0x00000003
#define IO_TYPE_IRP 0x00000006

typedef struct _DRIVER_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // Indexed directly by the major function code. The 28 pointers take 0xe0 bytes from offset
    // 0x70, which gives the asserted size of 0x150.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT;
static_assert(sizeof(DRIVER_OBJECT) == 0x150);

// ---------------------------------------------------------------------------
// Work items: run on the machine's worker pool at PASSIVE_LEVEL.

typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
    NormalWorkQueue,
    BackgroundWorkQueue,
    RealTimeWorkQueue,
    SuperCriticalWorkQueue,
    MaximumWorkQueue,
    // A base rather than a queue of its own: a caller adds a thread priority to it, so priority 12
    // is passed as 32 + 12 = 44.
    CustomPriorityWorkQueue = 32
} WORK_QUEUE_TYPE;

typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
typedef void IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
// Unlike the plain routine, this one receives the work item itself, so it can free the item
// without having it passed through Context.
typedef void IO_WORKITEM_ROUTINE_EX(PVOID IoObject, PVOID Context, PIO_WORKITEM IoWorkItem);
typedef IO_WORKITEM_ROUTINE_EX* PIO_WORKITEM_ROUTINE_EX;

// IoObject is a device object or a driver object.
NTKERNELAPI PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI void IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
NTKERNELAPI void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                 WORK_QUEUE_TYPE QueueType, PVOID Context);
NTKERNELAPI void IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine,
                                   WORK_QUEUE_TYPE QueueType, PVOID Context);
// The work item type is opaque here, so a driver that embeds one in its own memory must ask for
// the size at run time, then pair IoInitializeWorkItem with IoUninitializeWorkItem instead of
// allocating and freeing.
NTKERNELAPI ULONG IoSizeofWorkItem(void);
NTKERNELAPI void IoInitializeWorkItem(PVOID IoObject, PIO_WORKITEM IoWorkItem);
NTKERNELAPI void IoUninitializeWorkItem(PIO_WORKITEM IoWorkItem);

// ---------------------------------------------------------------------------
// Devices, files, IRPs and stack locations (Windows x64 layouts).

#include "nt/mm.h"


typedef char CCHAR;
typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;

#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
// Shares code 0x0f with internal device control, so one dispatch entry receives both and a switch
// cannot have a case for each name.
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL

// Minor functions of IRP_MJ_PNP.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_QUERY_REMOVE_DEVICE 0x01
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_CANCEL_REMOVE_DEVICE 0x03
#define IRP_MN_STOP_DEVICE 0x04
#define IRP_MN_QUERY_STOP_DEVICE 0x05
#define IRP_MN_CANCEL_STOP_DEVICE 0x06
#define IRP_MN_QUERY_DEVICE_RELATIONS 0x07
#define IRP_MN_QUERY_INTERFACE 0x08
#define IRP_MN_QUERY_CAPABILITIES 0x09
#define IRP_MN_QUERY_RESOURCES 0x0A
#define IRP_MN_QUERY_RESOURCE_REQUIREMENTS 0x0B
#define IRP_MN_QUERY_DEVICE_TEXT 0x0C
#define IRP_MN_FILTER_RESOURCE_REQUIREMENTS 0x0D
#define IRP_MN_READ_CONFIG 0x0F
// IRP_MN_READ_CONFIG and IRP_MN_WRITE_CONFIG: the function's PCI configuration space.
#define PCI_WHICHSPACE_CONFIG 0x0
#define IRP_MN_WRITE_CONFIG 0x10
#define IRP_MN_EJECT 0x11
#define IRP_MN_SET_LOCK 0x12
#define IRP_MN_QUERY_ID 0x13
#define IRP_MN_QUERY_PNP_DEVICE_STATE 0x14
#define IRP_MN_QUERY_BUS_INFORMATION 0x15
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17
#define IRP_MN_DEVICE_ENUMERATED 0x19

// Minor functions of IRP_MJ_POWER.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
// Minor codes start again for each major function: 0x02 is IRP_MN_REMOVE_DEVICE under IRP_MJ_PNP
// but a power change here. Check the major code before reading the minor one.
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

// Device types and characteristics.
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_NETWORK 0x00000012
#define FILE_DEVICE_PHYSICAL_NETCARD 0x00000017
#define FILE_DEVICE_TRANSPORT 0x00000021
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_MASS_STORAGE 0x0000002d
#define FILE_DEVICE_INFINIBAND 0x0000003b

#define FILE_REMOVABLE_MEDIA 0x00000001
#define FILE_READ_ONLY_DEVICE 0x00000002
#define FILE_FLOPPY_DISKETTE 0x00000004
#define FILE_WRITE_ONCE_MEDIA 0x00000008
#define FILE_REMOTE_DEVICE 0x00000010
#define FILE_DEVICE_IS_MOUNTED 0x00000020
#define FILE_VIRTUAL_VOLUME 0x00000040
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080
#define FILE_DEVICE_SECURE_OPEN 0x00000100

// DEVICE_OBJECT Flags.
#define DO_VERIFY_VOLUME 0x00000002
// Selects how read and write buffers reach the driver: through a system buffer with this flag,
// through an MDL with DO_DIRECT_IO, or as the raw UserBuffer pointer with neither. It does not
// affect control requests, whose code carries its own method.
#define DO_BUFFERED_IO 0x00000004
#define DO_EXCLUSIVE 0x00000008
#define DO_DIRECT_IO 0x00000010
#define DO_MAP_IO_BUFFER 0x00000020
#define DO_DEVICE_HAS_NAME 0x00000040
// The driver clears this at the end of its AddDevice routine; until then the device cannot be
// opened or attached to.
#define DO_DEVICE_INITIALIZING 0x00000080
#define DO_SYSTEM_BOOT_PARTITION 0x00000100
#define DO_LONG_TERM_REQUESTS 0x00000200
#define DO_NEVER_LAST_DEVICE 0x00000400
#define DO_SHUTDOWN_REGISTERED 0x00000800
#define DO_BUS_ENUMERATED_DEVICE 0x00001000
#define DO_POWER_PAGABLE 0x00002000
#define DO_POWER_INRUSH 0x00004000

#define FILE_BYTE_ALIGNMENT 0x00000000
// These values are masks, the alignment minus one: 64-byte alignment is 0x3f, and an address fits
// when address & mask is zero.
#define FILE_WORD_ALIGNMENT 0x00000001
#define FILE_LONG_ALIGNMENT 0x00000003
#define FILE_QUAD_ALIGNMENT 0x00000007
#define FILE_OCTA_ALIGNMENT 0x0000000f
#define FILE_64_BYTE_ALIGNMENT 0x0000003f

// I/O control codes.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
// Takes bits 16-31. For CTL_CODE(0x22, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), which is 0x220000
// | 0x2000 = 0x222000, the result is 0x22.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode) & 0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode) & 3))
// The function number sits in bits 2-13: 0x222000 >> 2 is 0x88800, and the mask leaves 0x800. A
// number above 0xFFF would spill into the access bits, as 0x1000 << 2 is 0x4000, bit 14.
#define IoGetFunctionCodeFromCtlCode(ControlCode) (((ULONG)(ControlCode) >> 2) & 0x00000FFF)
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
// No buffer is copied or locked for the driver: the caller's own addresses arrive in
// Type3InputBuffer and UserBuffer, so the driver must check them itself, in the context of the
// calling process.
#define METHOD_NEITHER 3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT
#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

// Priority boosts for IoCompleteRequest.
#define IO_NO_INCREMENT 0
#define IO_CD_ROM_INCREMENT 1
#define IO_DISK_INCREMENT 1
#define IO_KEYBOARD_INCREMENT 6
#define IO_MAILSLOT_INCREMENT 2
#define IO_MOUSE_INCREMENT 6
#define IO_NAMED_PIPE_INCREMENT 2
#define IO_NETWORK_INCREMENT 2
#define IO_PARALLEL_INCREMENT 1
#define IO_SERIAL_INCREMENT 2
#define IO_SOUND_INCREMENT 8
#define IO_VIDEO_INCREMENT 1

#define IO_TYPE_FILE 0x00000005
#define IO_TYPE_DEVICE_QUEUE 0x00000014
#define IO_TYPE_ERROR_LOG 0x0000000b

typedef struct _IO_STATUS_BLOCK {
    // Pointer widens the union to 8 bytes, which puts Information at offset 8 although a status
    // needs only 4.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;
static_assert(sizeof(IO_STATUS_BLOCK) == 16);

typedef void IO_APC_ROUTINE(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);
typedef IO_APC_ROUTINE* PIO_APC_ROUTINE;

// Asynchronous procedure call object; IRPs embed one.
typedef struct _KAPC {
    UCHAR Type;
    UCHAR SpareByte0;
    UCHAR Size;
    UCHAR SpareByte1;
    ULONG SpareLong0;
    PKTHREAD Thread;
    LIST_ENTRY ApcListEntry;
    PVOID Reserved[3];
    PVOID NormalContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    CCHAR ApcStateIndex;
    KPROCESSOR_MODE ApcMode;
    BOOLEAN Inserted;
} KAPC, *PKAPC, *PRKAPC;
static_assert(sizeof(KAPC) == 0x58);

typedef struct _KDEVICE_QUEUE_ENTRY {
    LIST_ENTRY DeviceListEntry;
    ULONG SortKey;
    BOOLEAN Inserted;
} KDEVICE_QUEUE_ENTRY, *PKDEVICE_QUEUE_ENTRY;
static_assert(sizeof(KDEVICE_QUEUE_ENTRY) == 24);

typedef struct _KDEVICE_QUEUE {
    CSHORT Type;
    CSHORT Size;
    LIST_ENTRY DeviceListHead;
    KSPIN_LOCK Lock;
    // Busy covers the low byte of the 64-bit word and Hint the upper 56 bits, so storing Busy
    // leaves Hint as it was. Both share one 8-byte slot, keeping the record at 40 bytes.
    union {
        BOOLEAN Busy;
        struct {
            LONG64 Reserved : 8;
            LONG64 Hint : 56;
        };
    };
} KDEVICE_QUEUE, *PKDEVICE_QUEUE;
static_assert(sizeof(KDEVICE_QUEUE) == 40);

// The answer of a DRIVER_CONTROL routine about what it was just granted. Numbering starts at 1, so
// zero is not a valid answer.
typedef enum _IO_ALLOCATION_ACTION {
    KeepObject = 1,
    DeallocateObject,
    // Gives back the adapter channel but keeps the map registers, for a transfer that is still
    // using them; they must be freed separately later.
    DeallocateObjectKeepRegisters
} IO_ALLOCATION_ACTION;

typedef IO_ALLOCATION_ACTION DRIVER_CONTROL(struct _DEVICE_OBJECT* DeviceObject, struct _IRP* Irp,
                                            PVOID MapRegisterBase, PVOID Context);
typedef DRIVER_CONTROL* PDRIVER_CONTROL;

typedef struct _WAIT_CONTEXT_BLOCK {
    // Both views take 24 bytes: a queue entry, or a list entry, a channel count and 32 bits of
    // flags and page count (1 + 1 + 1 + 9 + 20). Only one is meaningful at a time.
    union {
        KDEVICE_QUEUE_ENTRY WaitQueueEntry;
        struct {
            LIST_ENTRY DmaWaitEntry;
            ULONG NumberOfChannels;
            ULONG SyncCallback : 1;
            ULONG DmaContext : 1;
            ULONG ZeroMapRegisters : 1;
            ULONG Reserved : 9;
            ULONG NumberOfRemapPages : 20;
        };
    };
    PDRIVER_CONTROL DeviceRoutine;
    PVOID DeviceContext;
    ULONG NumberOfMapRegisters;
    PVOID DeviceObject;
    PVOID CurrentIrp;
    PKDPC BufferChainingDpc;
} WAIT_CONTEXT_BLOCK, *PWAIT_CONTEXT_BLOCK;
static_assert(sizeof(WAIT_CONTEXT_BLOCK) == 0x48);

struct _VPB;
struct _IO_TIMER;
struct _DEVOBJ_EXTENSION;  // the I/O manager's own; drivers do not look inside
typedef struct _DEVOBJ_EXTENSION* PDEVOBJ_EXTENSION;

typedef struct DECLSPEC_ALIGN(16) _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;  // of the device object and its extension
    LONG ReferenceCount;
    struct _DRIVER_OBJECT* DriverObject;
    // Heads from DRIVER_OBJECT.DeviceObject and links the devices one driver created. It is
    // unrelated to AttachedDevice, which links devices of different drivers in one stack.
    struct _DEVICE_OBJECT* NextDevice;      // the driver's next device
    struct _DEVICE_OBJECT* AttachedDevice;  // the device attached above this one
    // The request being handled by the driver's StartIo routine, for drivers that use the device
    // queue for serialising.
    struct _IRP* CurrentIrp;
    struct _IO_TIMER* Timer;
    ULONG Flags;
    ULONG Characteristics;
    struct _VPB* Vpb;
    // The driver's own per-device state, allocated together with the device object, so it
    // disappears with it and must not be freed on its own.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // Attaching sets this to the lower device's value plus one, so an IRP sized from the top
    // device has a location for each driver below. As a signed byte it cannot exceed 127.
    CCHAR StackSize;  // stack locations an IRP sent to this device needs
    // The wait block is the larger member: 0x50 + 0x48 = 0x98 is where AlignmentRequirement is
    // asserted to begin.
    union {
        LIST_ENTRY ListEntry;
        WAIT_CONTEXT_BLOCK Wcb;
    } Queue;
    // One of the FILE_*_ALIGNMENT masks, not a byte count.
    ULONG AlignmentRequirement;
    KDEVICE_QUEUE DeviceQueue;
    KDPC Dpc;
    ULONG ActiveThreadCount;
    PVOID SecurityDescriptor;
    KEVENT DeviceLock;
    USHORT SectorSize;
    USHORT Spare1;
    PDEVOBJ_EXTENSION DeviceObjectExtension;
    PVOID Reserved;
} DEVICE_OBJECT;
// The fields end at 0x148; the 16-byte alignment of the type rounds that up to 0x150.
static_assert(sizeof(DEVICE_OBJECT) == 0x150);
static_assert(offsetof(DEVICE_OBJECT, Flags) == 0x30);
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == 0x40);
static_assert(offsetof(DEVICE_OBJECT, StackSize) == 0x4c);
static_assert(offsetof(DEVICE_OBJECT, AlignmentRequirement) == 0x98);
static_assert(offsetof(DEVICE_OBJECT, Dpc) == 0xc8);
static_assert(offsetof(DEVICE_OBJECT, DeviceLock) == 0x118);
static_assert(offsetof(DEVICE_OBJECT, DeviceObjectExtension) == 0x138);

struct _SECTION_OBJECT_POINTERS;
struct _IO_COMPLETION_CONTEXT;

typedef struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    struct _VPB* Vpb;
    // Free for the driver that handles the open to keep per-open state. Set it during create and
    // release what it points to at close, when no more requests can arrive on this file object.
    PVOID FsContext;
    PVOID FsContext2;
    struct _SECTION_OBJECT_POINTERS* SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    // Dependable only while the create request is being handled, so a driver that needs the name
    // later must copy it.
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    struct _IO_COMPLETION_CONTEXT* CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID FileObjectExtension;
} FILE_OBJECT, *PFILE_OBJECT;
static_assert(sizeof(FILE_OBJECT) == 0xd8);
static_assert(offsetof(FILE_OBJECT, FsContext) == 0x18);
static_assert(offsetof(FILE_OBJECT, FileName) == 0x58);
static_assert(offsetof(FILE_OBJECT, IrpList) == 0xc0);

// The header every interface returned by IRP_MN_QUERY_INTERFACE begins with.
typedef void INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE* PINTERFACE_REFERENCE;
typedef void INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE* PINTERFACE_DEREFERENCE;

// A concrete interface repeats these members first and adds its own functions after them, which is
// why a pointer to it can be passed as PINTERFACE. The provider takes a reference before returning
// it, and the user calls InterfaceDereference with Context when done.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;
static_assert(sizeof(INTERFACE) == 32);

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE, *PSYSTEM_POWER_STATE;

// Zero means unspecified, so full power is 1 and D3 is 4. Zeroed memory therefore does not
// describe a working device.
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE, *PDEVICE_POWER_STATE;

// The union does not record which member is valid; a POWER_STATE_TYPE beside it has to. The value
// 4 reads as PowerSystemSleeping3 in one member and PowerDeviceD3 in the other.
typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE, *PPOWER_STATE;

typedef enum _POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState } POWER_STATE_TYPE, *PPOWER_STATE_TYPE;

typedef enum _POWER_ACTION {
    PowerActionNone = 0,
    PowerActionReserved,
    PowerActionSleep,
    PowerActionHibernate,
    PowerActionShutdown,
    PowerActionShutdownReset,
    PowerActionShutdownOff,
    PowerActionWarmEject,
    PowerActionDisplayOff
} POWER_ACTION, *PPOWER_ACTION;

typedef struct _SYSTEM_POWER_STATE_CONTEXT {
    // The fields add up to 32 bits, with the target state in bits 8-11. A target of
    // PowerSystemHibernate (5) alone gives ContextAsUlong 0x500.
    union {
        struct {
            ULONG Reserved1 : 8;
            ULONG TargetSystemState : 4;
            ULONG EffectiveSystemState : 4;
            ULONG CurrentSystemState : 4;
            ULONG IgnoreHibernationPath : 1;
            ULONG PseudoTransition : 1;
            ULONG KernelSoftReboot : 1;
            ULONG DirectedDripsTransition : 1;
            ULONG Reserved2 : 8;
        };
        ULONG ContextAsUlong;
    };
} SYSTEM_POWER_STATE_CONTEXT, *PSYSTEM_POWER_STATE_CONTEXT;
static_assert(sizeof(SYSTEM_POWER_STATE_CONTEXT) == 4);

typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations
} DEVICE_RELATION_TYPE, *PDEVICE_RELATION_TYPE;

// Variable length: the pointers start at offset 8, so the block needs 8 + Count * 8 bytes, or 32
// for three devices. The driver that answers the query takes a reference on each device it lists,
// and the PnP manager drops those references.
typedef struct _DEVICE_RELATIONS {
    ULONG Count;
    PDEVICE_OBJECT Objects[1];
} DEVICE_RELATIONS, *PDEVICE_RELATIONS;

typedef enum _BUS_QUERY_ID_TYPE {
    BusQueryDeviceID = 0,
    // Hardware and compatible IDs are answered with a list of strings ended by an extra NUL; the
    // device and instance IDs are single strings.
    BusQueryHardwareIDs = 1,
    BusQueryCompatibleIDs = 2,
    BusQueryInstanceID = 3,
    BusQueryDeviceSerialNumber = 4,
    BusQueryContainerID = 5
} BUS_QUERY_ID_TYPE, *PBUS_QUERY_ID_TYPE;

typedef enum _DEVICE_TEXT_TYPE { DeviceTextDescription = 0, DeviceTextLocationInformation = 1 } DEVICE_TEXT_TYPE;

typedef enum _DEVICE_USAGE_NOTIFICATION_TYPE {
    DeviceUsageTypeUndefined,
    DeviceUsageTypePaging,
    DeviceUsageTypeHibernation,
    DeviceUsageTypeDumpFile,
    DeviceUsageTypeBoot,
    DeviceUsageTypePostDisplay,
    DeviceUsageTypeGuestAssigned
} DEVICE_USAGE_NOTIFICATION_TYPE;

struct _IO_SECURITY_CONTEXT;
struct _DEVICE_CAPABILITIES;
struct _CM_RESOURCE_LIST;
struct _SCSI_REQUEST_BLOCK;

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion at this level and leaves the IRP with
// the driver, which must later complete or free it. With another status the walk up the stack
// continues.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, struct _IRP* Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;
// Entered with the cancel spin lock held. The routine must release it with the IRP's CancelIrql
// before completing the IRP.
typedef void DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, struct _IRP* Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;

// IO_STACK_LOCATION Control bits.
#define SL_PENDING_RETURNED 0x01
#define SL_ERROR_RETURNED 0x02
// The three invoke bits are written by IoSetCompletionRoutine and choose the outcomes for which
// the stored routine is called.
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

// Members that Windows marks POINTER_ALIGNMENT are written alignas(8).
typedef struct _IO_STACK_LOCATION {
    // Picks both the dispatch routine and the member of Parameters that is valid; reading another
    // member reinterprets the same bytes.
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            struct _IO_SECURITY_CONTEXT* SecurityContext;
            ULONG Options;
            alignas(8) USHORT FileAttributes;
            USHORT ShareAccess;
            alignas(8) ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            // The alignment moves Key from offset 4 to 8. Flags then follows at 12, and ByteOffset
            // lands at 16 as asserted below; without it the offsets would not match Windows.
            alignas(8) ULONG Key;
            ULONG Flags;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            alignas(8) ULONG Key;
            ULONG Flags;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            alignas(8) ULONG InputBufferLength;
            alignas(8) ULONG IoControlCode;
            // Filled for METHOD_NEITHER only, with the input address exactly as the caller gave
            // it. Probe it before use when the request comes from user mode.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            DEVICE_RELATION_TYPE Type;
        } QueryDeviceRelations;
        struct {
            const GUID* InterfaceType;
            USHORT Size;
            USHORT Version;
            PINTERFACE Interface;
            PVOID InterfaceSpecificData;
        } QueryInterface;
        struct {
            struct _DEVICE_CAPABILITIES* Capabilities;
        } DeviceCapabilities;
        struct {
            BUS_QUERY_ID_TYPE IdType;
        } QueryId;
        struct {
            DEVICE_TEXT_TYPE DeviceTextType;
            alignas(8) LCID LocaleId;
        } QueryDeviceText;
        struct {
            // TRUE when a file of this type is being placed on the device, FALSE when it is being
            // taken off.
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            alignas(8) DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            SYSTEM_POWER_STATE PowerState;
        } WaitWake;
        struct {
            union {
                ULONG SystemContext;
                SYSTEM_POWER_STATE_CONTEXT SystemPowerStateContext;
            };
            // Decides whether State is read as a system or a device state.
            alignas(8) POWER_STATE_TYPE Type;
            alignas(8) POWER_STATE State;
            alignas(8) POWER_ACTION ShutdownType;
        } Power;
        struct {
            // The raw list uses bus-relative addresses and interrupts, while the translated one
            // holds those the processor sees and is the one to map and connect from. Entries
            // correspond by position. Both pointers are NULL for a device that needs no resources.
            struct _CM_RESOURCE_LIST* AllocatedResources;
            struct _CM_RESOURCE_LIST* AllocatedResourcesTranslated;
        } StartDevice;
        struct {
            ULONG_PTR ProviderId;
            PVOID DataPath;
            ULONG BufferSize;
            PVOID Buffer;
        } WMI;
        struct {
            struct _SCSI_REQUEST_BLOCK* Srb;
        } Scsi;
        struct {
            ULONG WhichSpace;  // PCI_WHICHSPACE_*
            PVOID Buffer;
            ULONG Offset;
            alignas(8) ULONG Length;
        } ReadWriteConfig;
        // Four pointers make 32 bytes, which sets the room for every request: 8 + 32 = 0x28, the
        // asserted offset of DeviceObject. A larger member would shift all that follows.
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Belongs to the driver above, not to the one whose parameters are in this location: a driver
    // stores its routine in the next lower location. This is why a copy between locations must
    // leave it out.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;
static_assert(sizeof(IO_STACK_LOCATION) == 0x48);
static_assert(offsetof(IO_STACK_LOCATION, Parameters) == 8);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Read.ByteOffset) == 8 + 16);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 8 + 16);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 8 + 24);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.Version) == 8 + 10);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.QueryInterface.InterfaceSpecificData) == 8 + 24);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.Power.ShutdownType) == 8 + 24);
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 0x28);
static_assert(offsetof(IO_STACK_LOCATION, CompletionRoutine) == 0x38);

// IRP Flags.
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
#define IRP_MOUNT_COMPLETION 0x00000002
#define IRP_SYNCHRONOUS_API 0x00000004
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_READ_OPERATION 0x00000100
#define IRP_WRITE_OPERATION 0x00000200
#define IRP_CLOSE_OPERATION 0x00000400
#define IRP_DEFER_IO_COMPLETION 0x00000800

// An IRP is followed by its StackCount stack locations. CurrentLocation counts from
// StackCount + 1 (no current location: the IRP is with whoever built it) down to 1.
typedef struct DECLSPEC_ALIGN(16) _IRP {
    CSHORT Type;
    // Covers the stack locations too, as computed by IoSizeOfIrp.
    USHORT Size;
    USHORT AllocationProcessorNumber;
    USHORT Reserved;
    PMDL MdlAddress;
    ULONG Flags;
    // One slot with three uses: the system buffer of a buffered request, the master of an
    // associated IRP, or, in a master, the number of associated IRPs outstanding.
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    // Set Status and Information before completing the IRP. For buffered input, Information is
    // also the number of bytes copied back to the caller, so it must not exceed what was written.
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // Set during completion from SL_PENDING_RETURNED in the location just left. A completion
    // routine that lets completion continue must check it and call IoMarkIrpPending, or the
    // pending state is lost to the drivers above.
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    CCHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PIO_APC_ROUTINE UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    // Changed through IoSetCancelRoutine, because cancellation can take the routine on another
    // processor at the same moment.
    PDRIVER_CANCEL volatile CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            // DriverContext is scratch space for the driver that now holds the IRP. It covers the
            // device queue entry, so a driver cannot keep data in it while the IRP waits in a
            // device queue.
            union {
                KDEVICE_QUEUE_ENTRY DeviceQueueEntry;
                struct {
                    PVOID DriverContext[4];
                };
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            struct {
                // The driver holding the IRP may use this to keep it on its own queue; the entry
                // must be off that queue before the IRP is passed on or completed.
                LIST_ENTRY ListEntry;
                union {
                    struct _IO_STACK_LOCATION* CurrentStackLocation;
                    ULONG PacketType;
                };
            };
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
        // The largest member of the tail: 0x78 + 0x58 = 0xd0, the size of the IRP. It covers
        // CurrentStackLocation at 0xb8, so it can be used only when the stack locations are no
        // longer needed.
        KAPC Apc;
        PVOID CompletionKey;
    } Tail;
} IRP;
static_assert(sizeof(IRP) == 0xd0);
static_assert(offsetof(IRP, IoStatus) == 0x30);
static_assert(offsetof(IRP, PendingReturned) == 0x41);
static_assert(offsetof(IRP, UserIosb) == 0x48);
static_assert(offsetof(IRP, CancelRoutine) == 0x68);
static_assert(offsetof(IRP, UserBuffer) == 0x70);
static_assert(offsetof(IRP, Tail.Overlay.DriverContext) == 0x78);
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == 0xa8);
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 0xb8);

// For three locations this is 0xd0 + 3 * 0x48 = 0x1a8 bytes. The largest signed-byte count, 127,
// gives 9352, which still fits the USHORT.
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + ((StackSize) * (sizeof(IO_STACK_LOCATION)))))

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation; }
// Lower drivers use lower addresses, so the next location is one before the current one. Nothing
// is checked: when CurrentLocation is 1 there is no next location, and the result points into the
// IRP's own fields.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) { return Irp->Tail.Overlay.CurrentStackLocation - 1; }

// The next driver gets this driver's stack location as it is.
inline void IoSkipCurrentIrpStackLocation(PIRP Irp)
{
    ASSERT(Irp->CurrentLocation <= Irp->StackCount);
    // Steps back up so that the decrement in the coming IoCallDriver returns to this same
    // location, for instance 2 to 3 and back to 2. After this the next location is the caller's
    // own, so IoSetCompletionRoutine would overwrite the routine of the driver above.
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}

// For a driver that sends an IRP it allocated to itself.
inline void IoSetNextIrpStackLocation(PIRP Irp)
{
    ASSERT(Irp->CurrentLocation > 0);
    // The count and the pointer describe the same position and must move together. For a new IRP
    // with two locations the count goes from 3 to 2, and the pointer reaches the topmost real
    // location.
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
}

// Use this rather than skipping when the driver wants its own completion routine. Call it before
// IoSetCompletionRoutine, since it clears the Control bits which that function sets.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP Irp)
{
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    // Stops at offset 0x38, so CompletionRoutine and Context are not copied. Otherwise the routine
    // of the driver above would be stored at two levels and could run twice.
    RtlCopyMemory(next, current, FIELD_OFFSET(IO_STACK_LOCATION, CompletionRoutine));
    // The copy brought along this driver's Control byte; without the reset, its pending and invoke
    // bits would appear to belong to the lower level.
    next->Control = 0;
}

inline void IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                   BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError, BOOLEAN InvokeOnCancel)
{
    // A NULL routine is accepted only when all three conditions are FALSE, which amounts to
    // removing the routine.
    ASSERT((InvokeOnSuccess || InvokeOnError || InvokeOnCancel) ? CompletionRoutine != NULL : TRUE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->CompletionRoutine = CompletionRoutine;
    next->Context = Context;
    // Starts from zero so that bits from an earlier use do not survive. With all three conditions
    // TRUE the result is 0x40 | 0x80 | 0x20 = 0xe0.
    next->Control = 0;
    if (InvokeOnSuccess) next->Control = SL_INVOKE_ON_SUCCESS;
    if (InvokeOnError) next->Control |= SL_INVOKE_ON_ERROR;
    if (InvokeOnCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// A dispatch routine that calls this must return STATUS_PENDING. Call it before the IRP is queued
// or handed over, because another thread may complete and free it right after that.
inline void IoMarkIrpPending(PIRP Irp) { IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED; }

inline PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine)
{
    // The atomic exchange decides who owns the IRP. If a driver clears the routine it had set and
    // gets NULL back, cancellation has already taken it, and the cancel routine will complete the
    // IRP.
    return (PDRIVER_CANCEL)InterlockedExchangePointer((PVOID volatile*)&Irp->CancelRoutine, (PVOID)CancelRoutine);
}

// Devices. A device is created with DO_DEVICE_INITIALIZING set and a zeroed extension.
NTKERNELAPI NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                    PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                    ULONG DeviceCharacteristics, BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject);
// Detach from the lower device first. The memory goes away only when the last reference is
// dropped.
NTKERNELAPI void IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoCreateUnprotectedSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTKERNELAPI NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);
// Attaches to the top of TargetDevice's stack; returns the device attached to, or
// NULL when the target is being deleted.
NTKERNELAPI PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// Stores the lower device through the pointer as part of attaching, so a request arriving at once
// already finds it. With the plain form the driver can store the result only after the call
// returns.
NTKERNELAPI NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                                     PDEVICE_OBJECT* AttachedToDeviceObject);
// TargetDevice is the device that was attached to (the lower one).
NTKERNELAPI void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// Takes no reference, so the caller must know by other means that the stack stays in place.
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// With a reference the caller releases with ObDereferenceObject.
NTKERNELAPI PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
// Returns the next lower device with a reference that the caller must drop, or NULL at the bottom
// of the stack.
NTKERNELAPI PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);

// IRPs.
NTKERNELAPI PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI void IoFreeIrp(PIRP Irp);
// For memory the driver supplies, with PacketSize from IoSizeOfIrp. An IRP from IoAllocateIrp is
// already initialised and is prepared for another use with IoReuseIrp.
NTKERNELAPI void IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
NTKERNELAPI void IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
// Synchronous IRPs belong to the calling thread: at completion the I/O manager copies
// the status to IoStatusBlock, sets Event and frees the IRP (and its buffers and MDLs).
NTKERNELAPI PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                              ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                              PIO_STATUS_BLOCK IoStatusBlock);
// InternalDeviceIoControl selects major code 0x0f instead of 0x0e. The event and status block must
// stay valid until completion, so a caller that gets STATUS_PENDING waits on the event before
// leaving.
NTKERNELAPI PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                               ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                               BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                               PIO_STATUS_BLOCK IoStatusBlock);
// Moves to the next location before calling the driver's dispatch routine, so that location must
// be ready by then. The IRP may be complete and freed on return; do not touch it without a
// completion routine that keeps it.
NTKERNELAPI NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
#define IoCallDriver(DeviceObject, Irp) IofCallDriver(DeviceObject, Irp)
// Gives up the IRP: after this call the driver must not read or write it.
NTKERNELAPI void IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest(Irp, PriorityBoost)
// Also holds a reference on DeviceObject until the routine has run, so the driver cannot unload
// beneath it. This needs memory, so check the status.
NTKERNELAPI NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                              PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                              BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                              BOOLEAN InvokeOnCancel);
// TRUE means a cancel routine was found and called, not that the IRP has completed. With FALSE,
// only the Cancel flag was set.
NTKERNELAPI BOOLEAN IoCancelIrp(PIRP Irp);
NTKERNELAPI void IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI void IoReleaseCancelSpinLock(KIRQL Irql);

// MDLs. With an Irp the MDL becomes the IRP's MdlAddress, or with SecondaryBuffer is
// chained at the end of the IRP's MDL list.
NTKERNELAPI PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                               PIRP Irp);
// Frees this one MDL and does not follow a chain, so read its Next pointer first when freeing a
// list.
NTKERNELAPI void IoFreeMdl(PMDL Mdl);
// Length 0 describes the rest of the source buffer from VirtualAddress.
NTKERNELAPI void IoBuildPartialMdl(PMDL SourceMdl, PMDL TargetMdl, PVOID VirtualAddress, ULONG Length);

// ---------------------------------------------------------------------------
// Error log

typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;  // bytes of DumpData
    USHORT NumberOfStrings;
    // Strings follow the dump data. With two ULONGs of dump data they can begin at 40 + 8 = 48,
    // and everything must fit within EntrySize.
    USHORT StringOffset;  // of the first NUL-terminated WCHAR insertion string, from the packet start
    USHORT EventCategory;
    NTSTATUS ErrorCode;  // the message id in the driver's message file
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;
static_assert(offsetof(IO_ERROR_LOG_PACKET, ErrorCode) == 12);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DeviceOffset) == 32);
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48);

#define ERROR_LOG_LIMIT_SIZE (256 - 16)
// The same 240 as the limit above. Compare the computed size with it before narrowing to the UCHAR
// EntrySize: 296 would be cut to 40 and pass as a small packet.
#define ERROR_LOG_MAXIMUM_SIZE 240

// IoObject is a device or driver object. Returns a zeroed packet of EntrySize bytes,
// or NULL when EntrySize exceeds ERROR_LOG_MAXIMUM_SIZE or none is available.
NTKERNELAPI PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Hands the packet to the event log; the caller must not touch it afterwards.
NTKERNELAPI void IoWriteErrorLogEntry(PVOID ElEntry);
// For a packet that will not be written after all; a packet is either written or freed, not both.
NTKERNELAPI void IoFreeErrorLogEntry(PVOID ElEntry);

// The registry keys PnP keeps for a device: its hardware key, or its driver's
// (software) key. Only a physical device object has them.
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
// A modifier to combine with one of the two key types above, not a key type of its own.
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
// On success the caller owns the handle and must close it.
NTKERNELAPI NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                             ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey);
