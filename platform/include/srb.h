// SCSI request blocks as a Storport miniport sees them: the request record the port
// hands to HwStartIo, its function and status codes, and the WMI, power and PnP forms
// that share its size. Written for this platform from the published x64 layout.
#pragma once

#include "wdm.h"

// ---------------------------------------------------------------------------
// Functions.

#define SRB_FUNCTION_EXECUTE_SCSI 0x00
// The codes are not contiguous: 0x09 to 0x0F, 0x1A to 0x1F and some others have no name here. A
// table indexed by Function therefore needs entries for the holes and a bound check, and a switch
// needs a default case.
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
// This code, like SRB_FUNCTION_POWER and SRB_FUNCTION_PNP, selects its own record type below. Test
// Function before reading the fields that differ between the forms.
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20
#define SRB_FUNCTION_SET_LINK_TIMEOUT 0x21
#define SRB_FUNCTION_LINK_TIMEOUT_OCCURRED 0x22
#define SRB_FUNCTION_LINK_TIMEOUT_COMPLETE 0x23
#define SRB_FUNCTION_POWER 0x24
#define SRB_FUNCTION_PNP 0x25
#define SRB_FUNCTION_DUMP_POINTERS 0x26

// ---------------------------------------------------------------------------
// Status (SrbStatus): the low six bits are the outcome, the two high bits flags.

#define SRB_STATUS_PENDING 0x00
// Success is 1, not 0: a zeroed block reads as SRB_STATUS_PENDING, so neither a test for zero nor
// one for nonzero tells success from failure.
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_LINK_DOWN 0x25
#define SRB_STATUS_INTERNAL_ERROR 0x30
// This value and SRB_STATUS_AUTOSENSE_VALID are bits ORed onto an outcome, so a raw SrbStatus must
// not be compared with an outcome code while either may be set.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80

// Clears bits 0x40 and 0x80 so that only the outcome is left: 0x84, an error with sense data,
// gives 0x04, which is SRB_STATUS_ERROR. The cast drops the high bits that the int complement
// brings in.
#define SRB_STATUS(Status) ((UCHAR)((Status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN)))

// ---------------------------------------------------------------------------
// Request flags (SrbFlags).

#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// This is zero, so it cannot be found with a bitwise AND. Mask SrbFlags with
// SRB_FLAGS_UNSPECIFIED_DIRECTION (0xC0) and compare the result with 0; a result of 0xC0 means
// that both direction bits are set.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200

#define SRB_SIMPLE_TAG_REQUEST 0x20

// The queue tag of a request that has none.
#define SP_UNTAGGED ((UCHAR)~0)
// Wildcards of StorPortCompleteRequest.
#define SP_UNTAGGED_PATH SP_UNTAGGED

// ---------------------------------------------------------------------------
// The request block. All four forms below have this size; the port tells them apart by
// Function.

typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length;  // sizeof(SCSI_REQUEST_BLOCK)
    // Function sits at offset 2 and SrbStatus at offset 3 in each of the four forms, so both can
    // be read or written through this type before the form is known. PathId, TargetId and Lun also
    // keep offsets 5 to 7 throughout.
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;  // seconds
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;  // the port's own record of the request
    PVOID SrbExtension;
    // The three names share the same four bytes at offset 64, so storing one overwrites the
    // others. The power form keeps PowerAction in this place and the PnP form SrbPnPFlags.
    union {
        ULONG InternalStatus;
        ULONG QueueSortKey;
        ULONG LinkTimeoutValue;
    };
    ULONG Reserved;
    // The command bytes are stored in the block itself, and CdbLength says how many of the 16
    // count. The array runs from offset 72 to 88, which is the 0x58 asserted below.
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;
// These checks stop the build when a changed field, packing or pointer size moves the layout. The
// members before SrbFlags fill exactly 12 bytes, and three ULONGs then bring DataBuffer to 24,
// already aligned for a 64-bit pointer.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 0x58);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24);
static_assert(offsetof(SCSI_REQUEST_BLOCK, NextSrb) == 40);
static_assert(offsetof(SCSI_REQUEST_BLOCK, OriginalRequest) == 48);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 56);
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72);

#define SCSI_REQUEST_BLOCK_SIZE sizeof(SCSI_REQUEST_BLOCK)

// A WMI request (SRB_FUNCTION_WMI).
#define SRB_WMI_FLAGS_ADAPTER_REQUEST 0x01

typedef struct _SCSI_WMI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_WMI
    UCHAR SrbStatus;
    // This byte lies where the general form has ScsiStatus, and WMIFlags lies where it has
    // QueueAction. Read through SCSI_REQUEST_BLOCK, a WMI request would show those values under
    // the wrong names.
    UCHAR WMISubFunction;  // the WMI minor function (IRP_MN_QUERY_ALL_DATA, ...)
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR Reserved1;
    UCHAR WMIFlags;  // SRB_WMI_FLAGS_*
    UCHAR Reserved2[2];
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    // It shares its offset with SenseInfoBuffer, so code that writes sense data must first rule
    // out a WMI request. Reserved3 after it holds the place of NextSrb and keeps OriginalRequest
    // at 48.
    PVOID DataPath;  // the data path the WMI library reads
    PVOID Reserved3;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG Reserved4;
    ULONG Reserved6;
    UCHAR Reserved5[16];
} SCSI_WMI_REQUEST_BLOCK, *PSCSI_WMI_REQUEST_BLOCK;
static_assert(sizeof(SCSI_WMI_REQUEST_BLOCK) == sizeof(SCSI_REQUEST_BLOCK));
static_assert(offsetof(SCSI_WMI_REQUEST_BLOCK, DataPath) == offsetof(SCSI_REQUEST_BLOCK, SenseInfoBuffer));
static_assert(offsetof(SCSI_WMI_REQUEST_BLOCK, OriginalRequest) == offsetof(SCSI_REQUEST_BLOCK, OriginalRequest));
static_assert(offsetof(SCSI_WMI_REQUEST_BLOCK, SrbExtension) == offsetof(SCSI_REQUEST_BLOCK, SrbExtension));

// Device power states and system power actions as the power request carries them.
typedef enum _STOR_DEVICE_POWER_STATE {
    StorPowerDeviceUnspecified = 0,
    // Numbering starts at 1 because 0 is the unspecified state, so the value is one more than the
    // digit in the name: D0 is 1 and D3 is 4.
    StorPowerDeviceD0,
    StorPowerDeviceD1,
    StorPowerDeviceD2,
    StorPowerDeviceD3,
    StorPowerDeviceMaximum
} STOR_DEVICE_POWER_STATE, *PSTOR_DEVICE_POWER_STATE;

typedef enum _STOR_POWER_ACTION {
    StorPowerActionNone = 0,
    StorPowerActionReserved,
    StorPowerActionSleep,
    StorPowerActionHibernate,
    StorPowerActionShutdown,
    StorPowerActionShutdownReset,
    StorPowerActionShutdownOff,
    StorPowerActionWarmEject
} STOR_POWER_ACTION, *PSTOR_POWER_ACTION;

// The request is for the adapter rather than one of its logical units.
#define SRB_POWER_FLAGS_ADAPTER_REQUEST 0x01

typedef struct _SCSI_POWER_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_POWER
    UCHAR SrbStatus;
    UCHAR SrbPowerFlags;  // SRB_POWER_FLAGS_*
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    // A four-byte enum at offset 8, covering what the general form uses for QueueTag, QueueAction,
    // CdbLength and SenseInfoBufferLength. Those fields have no meaning in a power request.
    // PnPAction takes the same place in the PnP form.
    STOR_DEVICE_POWER_STATE DevicePowerState;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    STOR_POWER_ACTION PowerAction;
    ULONG Reserved;
    UCHAR Reserved5[16];
} SCSI_POWER_REQUEST_BLOCK, *PSCSI_POWER_REQUEST_BLOCK;
static_assert(sizeof(SCSI_POWER_REQUEST_BLOCK) == sizeof(SCSI_REQUEST_BLOCK));
static_assert(offsetof(SCSI_POWER_REQUEST_BLOCK, OriginalRequest) == offsetof(SCSI_REQUEST_BLOCK, OriginalRequest));
static_assert(offsetof(SCSI_POWER_REQUEST_BLOCK, SrbExtension) == offsetof(SCSI_REQUEST_BLOCK, SrbExtension));

// The values are spelled out because they equal the minor codes of the matching PnP IRPs, such as
// 0x17 for surprise removal. The gaps must stay, and new entries need explicit values.
typedef enum _STOR_PNP_ACTION {
    StorStartDevice = 0x0,
    StorRemoveDevice = 0x2,
    StorStopDevice = 0x4,
    StorQueryCapabilities = 0x9,
    StorQueryResourceRequirements = 0xB,
    StorFilterResourceRequirements = 0xD,
    StorSurpriseRemoval = 0x17
} STOR_PNP_ACTION, *PSTOR_PNP_ACTION;

// Test this bit in SrbPnPFlags, a ULONG at offset 64. The WMI and power flags with the same value
// 0x01 live in one-byte fields near the start of their blocks, so the three tests are not
// interchangeable.
#define SRB_PNP_FLAGS_ADAPTER_REQUEST 0x01

typedef struct _SCSI_PNP_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_PNP
    UCHAR SrbStatus;
    UCHAR PnPSubFunction;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    STOR_PNP_ACTION PnPAction;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    ULONG SrbPnPFlags;  // SRB_PNP_FLAGS_*
    ULONG Reserved;
    UCHAR Reserved4[16];
} SCSI_PNP_REQUEST_BLOCK, *PSCSI_PNP_REQUEST_BLOCK;
static_assert(sizeof(SCSI_PNP_REQUEST_BLOCK) == sizeof(SCSI_REQUEST_BLOCK));
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, OriginalRequest) == offsetof(SCSI_REQUEST_BLOCK, OriginalRequest));

// The header of an SRB_FUNCTION_IO_CONTROL request's data buffer; the data follows it.
typedef struct _SRB_IO_CONTROL {
    ULONG HeaderLength;
    // Eight bytes with no room reserved for a terminator, so compare them by length rather than as
    // a C string.
    UCHAR Signature[8];
    ULONG Timeout;
    ULONG ControlCode;
    ULONG ReturnCode;
    ULONG Length;
} SRB_IO_CONTROL, *PSRB_IO_CONTROL;
// The size is 4 + 8 + 4 * 4 = 28, which is not a multiple of 8. Data placed directly behind the
// header in an 8-byte aligned buffer is therefore only 4-byte aligned, which matters for 64-bit
// fields in it.
static_assert(sizeof(SRB_IO_CONTROL) == 28);

// ---------------------------------------------------------------------------
// The crash-dump pointers a miniport reports for SRB_FUNCTION_DUMP_POINTERS.

#define DUMP_MINIPORT_VERSION_1 0x0100
#define DUMP_MINIPORT_NAME_LENGTH 15

typedef struct _MINIPORT_DUMP_POINTERS {
    USHORT Version;
    USHORT Size;
    // The 15 characters include any terminator. They take 30 bytes from offset 4 to 34, and six
    // bytes of padding follow to align AdapterObject at 0x28.
    WCHAR DriverName[DUMP_MINIPORT_NAME_LENGTH];
    struct _ADAPTER_OBJECT* AdapterObject;
    PVOID MappedRegisterBase;
    ULONG CommonBufferSize;
    PVOID MiniportPrivateDumpData;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    struct _ACCESS_RANGE* AccessRanges;
    ULONG NumberOfBuses;
    BOOLEAN Master;
    BOOLEAN MapBuffers;
    UCHAR MaximumNumberOfTargets;
} MINIPORT_DUMP_POINTERS, *PMINIPORT_DUMP_POINTERS;
static_assert(sizeof(MINIPORT_DUMP_POINTERS) == 0x70);
static_assert(offsetof(MINIPORT_DUMP_POINTERS, DriverName) == 4);
static_assert(offsetof(MINIPORT_DUMP_POINTERS, MappedRegisterBase) == 0x30);
static_assert(offsetof(MINIPORT_DUMP_POINTERS, MiniportPrivateDumpData) == 0x40);
static_assert(offsetof(MINIPORT_DUMP_POINTERS, NumberOfBuses) == 0x68);

// ---------------------------------------------------------------------------
// SCSI command bytes and data the port itself uses (bus scans) and miniports read.

#define SCSIOP_TEST_UNIT_READY 0x00
#define SCSIOP_REQUEST_SENSE 0x03
#define SCSIOP_INQUIRY 0x12
#define SCSIOP_READ_CAPACITY 0x25
#define SCSIOP_READ 0x28
#define SCSIOP_WRITE 0x2A
#define SCSIOP_READ_CAPACITY16 0x9E  // SERVICE ACTION IN (16)
#define SCSIOP_REPORT_LUNS 0xA0
// Opcode 0x9E is shared by several commands; this value in the low five bits of CDB byte 1 picks
// out READ CAPACITY (16), so check both.
#define SERVICE_ACTION_READ_CAPACITY16 0x10

// These belong in ScsiStatus and are numbered apart from SrbStatus: 0x02 is a check condition here
// but SRB_STATUS_ABORTED there, and good is 0 while SRB_STATUS_SUCCESS is 1.
#define SCSISTAT_GOOD 0x00
#define SCSISTAT_CHECK_CONDITION 0x02
#define SCSISTAT_BUSY 0x08
#define SCSISTAT_RESERVATION_CONFLICT 0x18

// INQUIRY data byte 0: peripheral qualifier (bits 5-7) and device type (bits 0-4).
#define INQUIRY_PERIPHERAL_QUALIFIER(Byte0) ((UCHAR)((Byte0) >> 5))
#define INQUIRY_DEVICE_TYPE(Byte0) ((UCHAR)((Byte0) & 0x1F))
#define DEVICE_QUALIFIER_ACTIVE 0
#define DEVICE_QUALIFIER_NOT_ACTIVE 1
#define DEVICE_QUALIFIER_NOT_SUPPORTED 3
#define DIRECT_ACCESS_DEVICE 0x00
// This is a whole INQUIRY byte 0, not a device type: 0x7F splits into qualifier 3 and type 0x1F.
// Compare it with the raw byte, since INQUIRY_DEVICE_TYPE can never return it.
#define LOGICAL_UNIT_NOT_PRESENT_DEVICE 0x7F
#define INQUIRYDATABUFFERSIZE 36
