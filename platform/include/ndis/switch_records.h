// NDIS NIC-switch and SR-IOV records: the NIC-switch and SR-IOV capabilities a miniport
// announces, and the VPort and VF parameters NDIS hands it when it creates them. Kept
// apart from ndis.h's own headers; include it where these records are read.
#pragma once

#include <ndis.h>

// These limits count characters and leave out the terminating NUL, which is why the buffers below
// are declared one element longer.
#define NDIS_MAX_VPORT_NAME_LENGTH 256
#define NDIS_MAX_VM_FRIENDLYNAME_LENGTH 256
#define NDIS_MAX_NIC_NAME_LENGTH 256

// Counted wide names (Length in bytes) with room for a terminating NUL.
typedef struct _NDIS_VPORT_NAME {
    // Divide this by sizeof(WCHAR) before using it as an index. A five-character name has the
    // length 10, and a full one 512.
    USHORT NameLength;
    WCHAR NameBuffer[NDIS_MAX_VPORT_NAME_LENGTH + 1];
} NDIS_VPORT_NAME;
typedef struct _NDIS_VM_FRIENDLYNAME {
    USHORT NameLength;
    WCHAR NameBuffer[NDIS_MAX_VM_FRIENDLYNAME_LENGTH + 1];
} NDIS_VM_FRIENDLYNAME;
typedef struct _NDIS_SWITCH_NIC_NAME {
    USHORT NameLength;
    WCHAR NameBuffer[NDIS_MAX_NIC_NAME_LENGTH + 1];
} NDIS_SWITCH_NIC_NAME;
// The VM name of a virtual function's parameters (the receive-queue records keep the
// shorter NDIS_VM_NAME).
typedef struct _NDIS_VF_VM_NAME {
    // This counts bytes too, so a reader must check it against the buffer's size in bytes, not
    // against the character limit.
    USHORT NameLength;
    WCHAR NameBuffer[NDIS_MAX_VM_NAME_LENGTH + 1];
} NDIS_VF_VM_NAME;
// 257 two-byte characters take 514 bytes, and the length field adds 2. For NDIS_VF_VM_NAME the
// check also pins NDIS_MAX_VM_NAME_LENGTH, defined outside this header, to 256. Another value
// there would shift every later field of the VF parameters.
static_assert(sizeof(NDIS_VPORT_NAME) == 516 && sizeof(NDIS_SWITCH_NIC_NAME) == 516 && sizeof(NDIS_VF_VM_NAME) == 516);

#define NDIS_MAX_SWITCH_FRIENDLYNAME_LENGTH 256
// This struct has no size check of its own, but the offset of NumVFs in NDIS_NIC_SWITCH_PARAMETERS
// covers it: 16 bytes before the name plus 516 gives 532.
typedef struct _NDIS_NIC_SWITCH_FRIENDLYNAME {
    USHORT NameLength;
    WCHAR NameBuffer[NDIS_MAX_SWITCH_FRIENDLYNAME_LENGTH + 1];
} NDIS_NIC_SWITCH_FRIENDLYNAME;

typedef enum _NDIS_NIC_SWITCH_TYPE {
    NdisNicSwitchTypeUnspecified,
    NdisNicSwitchTypeExternal,
    NdisNicSwitchTypeMax
} NDIS_NIC_SWITCH_TYPE;

// Both names are plain ULONG aliases, so the compiler does not notice when one kind of identifier
// is passed for the other.
typedef ULONG NDIS_SRIOV_FUNCTION_ID;
typedef ULONG NDIS_VF_RID;

// After the 4-byte header come 32 ULONGs, hence 4 + 128 = 132. The reserved fields sit between the
// meaningful ones and hold their offsets, so they can't be dropped or merged.
typedef struct _NDIS_NIC_SWITCH_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG NdisReserved1;
    ULONG NumTotalMacAddresses;
    ULONG NumMacAddressesPerPort;
    ULONG NumVlansPerPort;
    ULONG NdisReserved2;
    ULONG NdisReserved3;
    ULONG NicSwitchCapabilities;
    ULONG MaxNumSwitches;
    ULONG MaxNumVPorts;
    ULONG NdisReserved4;
    ULONG MaxNumVFs;
    ULONG MaxNumQueuePairs;
    ULONG NdisReserved5;
    ULONG NdisReserved6;
    ULONG NdisReserved7;
    // The limit for VPorts other than the default one. The default VPort has its own limit in
    // MaxNumQueuePairsForDefaultVPort at the end of the record, so a check of a requested count
    // must first know which kind of VPort it is for.
    ULONG MaxNumQueuePairsPerNonDefaultVPort;
    ULONG NdisReserved8;
    ULONG NdisReserved9;
    ULONG NdisReserved10;
    ULONG NdisReserved11;
    ULONG NdisReserved12;
    ULONG MaxNumMacAddresses;
    ULONG NdisReserved13;
    ULONG NdisReserved14;
    ULONG NdisReserved15;
    ULONG NdisReserved16;
    ULONG NdisReserved17;
    ULONG MaxNumRssCapableNonDefaultPFVPorts;
    ULONG NumberOfIndirectionTableEntriesForDefaultVPort;
    ULONG NumberOfIndirectionTableEntriesPerNonDefaultPFVPort;
    ULONG MaxNumQueuePairsForDefaultVPort;
} NDIS_NIC_SWITCH_CAPABILITIES, *PNDIS_NIC_SWITCH_CAPABILITIES;
static_assert(sizeof(NDIS_NIC_SWITCH_CAPABILITIES) == 132);

typedef struct _NDIS_SRIOV_CAPABILITIES {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    ULONG SriovCapabilities;
} NDIS_SRIOV_CAPABILITIES, *PNDIS_SRIOV_CAPABILITIES;
static_assert(sizeof(NDIS_SRIOV_CAPABILITIES) == 12);

// Revision 1 ends at byte 548, before NumQueuePairsForDefaultVPort. Check the header's revision
// and size before reading that last field, because a shorter record does not contain it.
typedef struct _NDIS_NIC_SWITCH_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    NDIS_NIC_SWITCH_TYPE SwitchType;
    NDIS_NIC_SWITCH_ID SwitchId;
    NDIS_NIC_SWITCH_FRIENDLYNAME SwitchFriendlyName;
    ULONG NumVFs;
    ULONG NdisReserved1;
    ULONG NdisReserved2;
    ULONG NdisReserved3;
    // Revision 2: the queue pairs NDIS asks for the default VPort.
    ULONG NumQueuePairsForDefaultVPort;
} NDIS_NIC_SWITCH_PARAMETERS, *PNDIS_NIC_SWITCH_PARAMETERS;
static_assert(offsetof(NDIS_NIC_SWITCH_PARAMETERS, NumVFs) == 532);
static_assert(offsetof(NDIS_NIC_SWITCH_PARAMETERS, NumQueuePairsForDefaultVPort) == 548);
static_assert(sizeof(NDIS_NIC_SWITCH_PARAMETERS) == 552);

typedef enum _NDIS_NIC_SWITCH_VPORT_STATE {
    NdisNicSwitchVPortStateUndefined,
    NdisNicSwitchVPortStateActivated,
    NdisNicSwitchVPortStateDeactivated,
    NdisNicSwitchVPortStateMaximum
} NDIS_NIC_SWITCH_VPORT_STATE;

// The values are not consecutive: they go from 2 to 100, 200 and 300. Map them with a switch, not
// by using them as an array index.
typedef enum _NDIS_NIC_SWITCH_VPORT_INTERRUPT_MODERATION {
    NdisNicSwitchVPortInterruptModerationUndefined = 0,
    NdisNicSwitchVPortInterruptModerationAdaptive = 1,
    NdisNicSwitchVPortInterruptModerationOff = 2,
    NdisNicSwitchVPortInterruptModerationLow = 100,
    NdisNicSwitchVPortInterruptModerationMedium = 200,
    NdisNicSwitchVPortInterruptModerationHigh = 300,
} NDIS_NIC_SWITCH_VPORT_INTERRUPT_MODERATION;

// Input and output share this record: NDIS fills the request, and the miniport writes NdkResult
// and NdkCapabilities back into the same buffer. Those two lie beyond byte 572, so they may be
// written only when the record is of revision 2 size.
typedef struct _NDIS_NIC_SWITCH_VPORT_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    NDIS_NIC_SWITCH_ID SwitchId;
    NDIS_NIC_SWITCH_VPORT_ID VPortId;
    NDIS_VPORT_NAME VPortName;
    NDIS_SRIOV_FUNCTION_ID AttachedFunctionId;
    ULONG NumQueuePairs;
    NDIS_NIC_SWITCH_VPORT_INTERRUPT_MODERATION InterruptModeration;
    NDIS_NIC_SWITCH_VPORT_STATE VPortState;
    // KAFFINITY inside needs 8-byte alignment, so 4 padding bytes separate this from VPortState,
    // which ends at 548.
    GROUP_AFFINITY ProcessorAffinity;
    ULONG LookaheadSize;
    // Revision 2 (NDIS 6.50): the port, the VPort's NDK block and its QoS queue.
    NDIS_PORT_NUMBER NdisPortNumber;
    UCHAR NdkRequest;  // 1: enable NDK on the VPort
    UCHAR NdkReserved1[3];
    ULONG NdkNetIfIndex;
    UCHAR NdkMacAddress[6];
    USHORT NdkVlanId;
    UCHAR NdkResult;  // written by the miniport: NDK enabled
    UCHAR NdkReserved2[3];
    UCHAR NdkCapabilities[56];  // written by the miniport
    UCHAR NdisReserved[92];
    ULONG QosSqId;
} NDIS_NIC_SWITCH_VPORT_PARAMETERS, *PNDIS_NIC_SWITCH_VPORT_PARAMETERS;
// The sizes are spelled out because sizeof is larger than either: revision 2 ends at 748, and
// 8-byte alignment rounds the struct up to 752. Requiring sizeof of a caller's record would turn
// down a valid revision 2 record.
#define NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_1 572
#define NDIS_SIZEOF_NIC_SWITCH_VPORT_PARAMETERS_REVISION_2 748
static_assert(offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, AttachedFunctionId) == 532);
static_assert(offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, ProcessorAffinity) == 552);
static_assert(offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, LookaheadSize) == 568);
static_assert(offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, NdkRequest) == 576);
static_assert(offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, NdkCapabilities) == 596);
static_assert(sizeof(NDIS_NIC_SWITCH_VPORT_PARAMETERS) == 752 &&
              offsetof(NDIS_NIC_SWITCH_VPORT_PARAMETERS, QosSqId) + 4 == 748);

typedef struct _NDIS_NIC_SWITCH_VF_PARAMETERS {
    NDIS_OBJECT_HEADER Header;
    ULONG Flags;
    NDIS_NIC_SWITCH_ID SwitchId;
    NDIS_VF_VM_NAME VMName;
    NDIS_VM_FRIENDLYNAME VMFriendlyName;
    NDIS_SWITCH_NIC_NAME NicName;
    // Tells how many of the 32 bytes in each address array below are in use, for example 6 for
    // Ethernet.
    USHORT MacAddressLength;
    UCHAR PermanentMacAddress[32];
    UCHAR CurrentMacAddress[32];
    // Only 16 bits wide here, while NDIS_SRIOV_FUNCTION_ID is 32 bits, so going the other way
    // narrows the value.
    USHORT VFId;
    NDIS_VF_RID RequestorId;
} NDIS_NIC_SWITCH_VF_PARAMETERS, *PNDIS_NIC_SWITCH_VF_PARAMETERS;

// OID_RECEIVE_FILTER_MOVE_FILTER: a filter moves from one VPort (and queue) to another.
typedef struct _NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS {
    // Source and destination are each named by a queue and a VPort. The header and five 32-bit
    // fields give 4 + 5 * 4 = 24 bytes.
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEFAULT, revision 1
    NDIS_RECEIVE_FILTER_ID FilterId;
    ULONG SourceQueueId;
    ULONG SourceVPortId;
    ULONG DestQueueId;
    ULONG DestVPortId;
} NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS, *PNDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS;
static_assert(sizeof(NDIS_RECEIVE_FILTER_MOVE_FILTER_PARAMETERS) == 24);
