// The iSCSI management classes the system's iSCSI service exchanges with an iSCSI
// initiator miniport through WMI, as this platform lays them out: little-endian
// records, 4-byte packing unless a member needs 8, counted strings of a u16 byte count
// and fixed UTF-16 room. Only the records the miniports of this system answer are here.
#pragma once

#include <wdm.h>

#include <stddef.h>

#pragma pack(push, 4)

// A counted UTF-16 string of at most 255 characters and its terminator.
typedef struct _ISCSI_WMI_STRING256 {
    USHORT Length;  // bytes
    WCHAR Buffer[255];
} ISCSI_WMI_STRING256;
static_assert(sizeof(ISCSI_WMI_STRING256) == 512);

// A counted iSCSI name: 223 characters and a terminator.
typedef struct _ISCSI_WMI_NAME {
    USHORT Length;  // bytes
    WCHAR Buffer[223];
} ISCSI_WMI_NAME;
static_assert(sizeof(ISCSI_WMI_NAME) == 448);

// The adapter's description (4,152 bytes).
typedef struct _ISCSI_HBA_INFORMATION {
    ULONG64 UniqueAdapterId;
    UCHAR IntegratedTCPIP;
    UCHAR RequiresBinaryIpAddresses;
    UCHAR Reserved10[2];
    USHORT VersionWord;  // 1
    UCHAR Reserved14[2];
    ULONG NumberOfPorts;
    UCHAR Reserved20[24];
    ULONG MaxCDBLength;
    UCHAR BiDiScsiCommands;
    UCHAR Reserved49[7];
    ISCSI_WMI_STRING256 VendorID;
    ISCSI_WMI_STRING256 VendorModel;
    ISCSI_WMI_STRING256 VendorVersion;
    ISCSI_WMI_STRING256 FirmwareVersion;
    ISCSI_WMI_STRING256 AsicVersion;
    ISCSI_WMI_STRING256 OptionRomVersion;
    ISCSI_WMI_STRING256 SerialNumber;
    ISCSI_WMI_STRING256 DriverName;
} ISCSI_HBA_INFORMATION;
static_assert(sizeof(ISCSI_HBA_INFORMATION) == 4152);
static_assert(offsetof(ISCSI_HBA_INFORMATION, NumberOfPorts) == 16);
static_assert(offsetof(ISCSI_HBA_INFORMATION, MaxCDBLength) == 44);
static_assert(offsetof(ISCSI_HBA_INFORMATION, VendorID) == 56);

typedef struct _ISCSI_INSTANCE_STATISTICS {
    ULONG64 UniqueAdapterId;
    ULONG Reserved;
    ULONG SessionConnectionTimeoutErrorCount;
    ULONG64 Zero;
} ISCSI_INSTANCE_STATISTICS;
static_assert(sizeof(ISCSI_INSTANCE_STATISTICS) == 24);

typedef struct _ISCSI_LOGIN_STATISTICS {
    ULONG64 UniqueAdapterId;
    ULONG LoginAcceptRsps;
    ULONG LoginOtherFailRsps;
    ULONG LoginRedirectRsps;
    ULONG LoginAuthFailRsps;
    ULONG LoginAuthenticateFails;
    ULONG LoginNegotiateFails;
    ULONG LogoutNormals;
    ULONG LogoutOtherCodes;
    ULONG LoginFailures;
    ULONG Reserved;
} ISCSI_LOGIN_STATISTICS;
static_assert(sizeof(ISCSI_LOGIN_STATISTICS) == 48);

// One session's traffic: the connection form with the CID of its first connection
// (504 bytes), and the session form with three error counts instead (520 bytes).
typedef struct _ISCSI_CONNECTION_STATISTICS {
    ISCSI_WMI_NAME TargetName;
    USHORT CID;
    UCHAR Reserved450[6];
    ULONG64 SessionIdentity;
    ULONG64 UniqueAdapterId;
    ULONG64 BytesSent;
    ULONG64 BytesReceived;
    ULONG64 PDUsSent;
    ULONG64 PDUsReceived;
} ISCSI_CONNECTION_STATISTICS;
static_assert(sizeof(ISCSI_CONNECTION_STATISTICS) == 504);

typedef struct _ISCSI_SESSION_STATISTICS {
    ISCSI_WMI_NAME TargetName;
    ULONG64 SessionIdentity;
    ULONG64 UniqueAdapterId;
    ULONG64 BytesSent;
    ULONG64 BytesReceived;
    ULONG64 PDUsSent;
    ULONG64 PDUsReceived;
    ULONG64 DigestErrors;
    ULONG64 ConnectionTimeoutErrors;
    ULONG64 FormatErrors;
} ISCSI_SESSION_STATISTICS;
static_assert(sizeof(ISCSI_SESSION_STATISTICS) == 520);

// The initiator's name and CHAP secret record (483 bytes, byte-packed).
#pragma pack(push, 1)
typedef struct _ISCSI_INITIATOR_NAME_SECRET {
    char NodeName[224];
    ULONG SecretLength;
    UCHAR Secret[255];
} ISCSI_INITIATOR_NAME_SECRET;
#pragma pack(pop)
static_assert(sizeof(ISCSI_INITIATOR_NAME_SECRET) == 483);

// An address of the iSCSI classes: type 1 IPv4, 2 IPv6, the text form's length, and
// the binary forms (554 bytes).
#pragma pack(push, 1)
typedef struct _ISCSI_WMI_ADDRESS {
    ULONG Type;
    ULONG IpV4Address;  // network order
    UCHAR IpV6Address[16];
    ULONG IpV6FlowInfo;
    ULONG IpV6ScopeId;
    USHORT TextAddressLength;  // bytes; 512
    WCHAR TextAddress[256];
} ISCSI_WMI_ADDRESS;
#pragma pack(pop)
static_assert(sizeof(ISCSI_WMI_ADDRESS) == 546);

// One portal of the adapter (564 bytes).
typedef struct _ISCSI_PORTAL_INFO {
    ULONG Index;
    UCHAR PortalType;
    UCHAR Protocol;  // 6: TCP
    UCHAR Reserved6[2];
    ISCSI_WMI_ADDRESS Address;
    UCHAR Reserved554[6];
    ULONG IndexAgain;
} ISCSI_PORTAL_INFO;
static_assert(sizeof(ISCSI_PORTAL_INFO) == 564);
static_assert(offsetof(ISCSI_PORTAL_INFO, IndexAgain) == 560);

// The adapter's TCP/IP configuration (2,748 bytes): address, netmask and gateway
// entries followed by room the miniports leave zero.
typedef struct _ISCSI_TCPIP_CONFIG {
    ULONG Reserved0;
    ISCSI_WMI_ADDRESS Address;
    UCHAR Reserved550[2];
    ISCSI_WMI_ADDRESS NetMask;
    UCHAR Reserved1098[2];
    ISCSI_WMI_ADDRESS Gateway;
    UCHAR Reserved1646[2];
    UCHAR Remaining[2748 - 1648];
} ISCSI_TCPIP_CONFIG;
static_assert(sizeof(ISCSI_TCPIP_CONFIG) == 2748);

typedef struct _ISCSI_NIC_CONFIG {
    ULONG LinkSpeed;
    ULONG MaxLinkSpeed;
    ULONG LinkState;
    ULONG MaxFrameSize;
    UCHAR MacAddress[6];
    UCHAR Reserved[2];
} ISCSI_NIC_CONFIG;
static_assert(sizeof(ISCSI_NIC_CONFIG) == 24);

// One connection of a session, as the session information and redirected portal
// records carry it.
typedef struct _ISCSI_CONNECTION_INFO {
    ULONG64 UniqueConnectionId;
    USHORT CID;
    UCHAR State;     // 1: logged in
    UCHAR Protocol;  // 6: TCP
    UCHAR HeaderDigest;
    UCHAR DataDigest;
    UCHAR Reserved14[2];
    ULONG MaxRecvDataSegmentLength;
    ULONG AuthType;
    ISCSI_WMI_ADDRESS LocalAddress;
    USHORT LocalPort;
    ISCSI_WMI_ADDRESS RemoteAddress;
    USHORT RemotePort;  // host order
    ULONG64 EstimatedThroughput;
    ULONG MaxDatagramSize;
    UCHAR Reserved1132[4];
} ISCSI_CONNECTION_INFO;
static_assert(sizeof(ISCSI_CONNECTION_INFO) == 1136);
static_assert(offsetof(ISCSI_CONNECTION_INFO, LocalAddress) == 24);
static_assert(offsetof(ISCSI_CONNECTION_INFO, RemoteAddress) == 572);
static_assert(offsetof(ISCSI_CONNECTION_INFO, EstimatedThroughput) == 1120);

// The header of a block that lists records: the adapter and how many records follow
// (sessions, or targets each followed by its logical units).
typedef struct _ISCSI_WMI_LIST_HEADER {
    ULONG64 UniqueAdapterId;
    ULONG Count;
    ULONG Reserved;
} ISCSI_WMI_LIST_HEADER;
static_assert(sizeof(ISCSI_WMI_LIST_HEADER) == 16);

// Sessions (GUID index 6): a header, then one record per session or queued login.
typedef ISCSI_WMI_LIST_HEADER ISCSI_SESSION_INFO_HEADER;

typedef struct _ISCSI_SESSION_INFO {
    ULONG64 UniqueSessionId;
    ISCSI_WMI_NAME InitiatorName;
    ISCSI_WMI_NAME TargetName;
    USHORT TSID;
    UCHAR ISID[6];
    UCHAR InitialR2t;
    UCHAR ImmediateData;
    UCHAR Type;
    UCHAR DataSequenceInOrder;
    UCHAR DataPduInOrder;
    UCHAR ErrorRecoveryLevel;
    UCHAR Reserved918[2];
    ULONG MaxOutstandingR2t;
    ULONG FirstBurstLength;
    ULONG MaxBurstLength;
    ULONG MaximumConnections;
    ULONG ConnectionCount;
    UCHAR Reserved940[4];
    ISCSI_CONNECTION_INFO Connection;  // the record has room for one
    UCHAR Reserved2080[8];
} ISCSI_SESSION_INFO;
static_assert(sizeof(ISCSI_SESSION_INFO) == 2088);
static_assert(offsetof(ISCSI_SESSION_INFO, TSID) == 904);
static_assert(offsetof(ISCSI_SESSION_INFO, MaxOutstandingR2t) == 920);
static_assert(offsetof(ISCSI_SESSION_INFO, Connection) == 944);

// Target mappings (GUID index 11): a header, then per target a record followed by its
// logical units.
typedef ISCSI_WMI_LIST_HEADER ISCSI_TARGET_MAPPINGS_HEADER;

typedef struct _ISCSI_TARGET_MAPPING {
    ULONG OSBus;
    ULONG OSTarget;
    ULONG64 UniqueSessionId;
    ISCSI_WMI_NAME TargetName;
    ULONG LUNCount;
    ULONG Flags;
    UCHAR Reserved472[8];
} ISCSI_TARGET_MAPPING;
static_assert(sizeof(ISCSI_TARGET_MAPPING) == 30 * 16);
static_assert(offsetof(ISCSI_TARGET_MAPPING, LUNCount) == 464);

typedef struct _ISCSI_LUN_MAPPING {
    ULONG OSTarget;
    ULONG OSLUN;
    ULONG64 TargetLUN;
} ISCSI_LUN_MAPPING;
static_assert(sizeof(ISCSI_LUN_MAPPING) == 16);

// Redirected portals (GUID index 16): a header, then one record per session.
typedef ISCSI_WMI_LIST_HEADER ISCSI_REDIRECT_PORTAL_HEADER;

typedef struct _ISCSI_REDIRECT_PORTAL {
    ULONG64 UniqueSessionId;
    ULONG Redirected;  // the session's redirection word
    ULONG ConnectionCount;
    ULONG64 UniqueConnectionId;
    ISCSI_WMI_ADDRESS Address;
    USHORT Port;
    UCHAR Reserved572[1136 - 572];
} ISCSI_REDIRECT_PORTAL;
static_assert(sizeof(ISCSI_REDIRECT_PORTAL) == 1136);
static_assert(offsetof(ISCSI_REDIRECT_PORTAL, Address) == 24);

#pragma pack(pop)
