// Registry configuration of an adapter: the keyword table and the configuration
// record it fills, the administered MAC address, the values derived from them, the
// processor-topology queries, the receive-coalescing writer and the header measurer of
// the transmit path.
#pragma once

#include <ndis.h>

struct NicCtx;

// ---------------------------------------------------------------------------
// The configuration record (inside NicCtx, zeroed with it). Every field is a u32 that
// one keyword row fills, except those marked as derived or set elsewhere.

struct NicConfig {
    ULONG Jumbo;                    // "*JumboPacket": frame size with the 14-byte header
    ULONG EncapOverhead;            // "*EncapOverhead"
    ULONG FlowControl;              // "*FlowControl"
    ULONG ChecksumIPv4;             // "*IPChecksumOffloadIPv4": bit 0 transmit, bit 1 receive
    ULONG ChecksumIPv6;             // "*IPChecksumOffloadIPv6"
    ULONG ChecksumTCPv4;            // "*TCPChecksumOffloadIPv4"
    ULONG ChecksumTCPv6;            // "*TCPChecksumOffloadIPv6"
    ULONG ChecksumUDPv4;            // "*UDPChecksumOffloadIPv4"
    ULONG ChecksumUDPv6;            // "*UDPChecksumOffloadIPv6"
    ULONG LsoV2IPv4;                // "*LsoV2IPv4"
    ULONG LsoV2IPv6;                // "*LsoV2IPv6"
    ULONG RssEnable;                // "*RSS"
    ULONG NumRssQueues;             // "*NumRSSQueues"
    ULONG RscIPv4;                  // "*RSCIPv4"
    ULONG RscIPv6;                  // "*RSCIPv6"
    ULONG VmqEnable;                // "*VMQ"
    ULONG LookAheadSplitEnable;     // "*VMQLookaheadSplit"
    ULONG VlanFilterEnable;         // "*VMQVlanFiltering"
    ULONG NetworkDirect;            // "*NetworkDirect"
    ULONG RssOrVmqPreference;       // "*RssOrVmqPreference"
    ULONG IntrModeration;           // "*InterruptModeration"
    ULONG SriovEnable;              // "*SRIOV"
    ULONG SriovPreferred;           // "*SriovPreferred"
    ULONG RssOnHostVPorts;          // "*RssOnHostVPorts"
    ULONG QOSEnable;                // "*QOS"
    ULONG TxTunnelQueSize;          // "*TransmitBuffers"
    ULONG FreeListSize;             // derived: ResponseQueSize
    ULONG ResponseQueSize;          // "*ReceiveBuffers"
    ULONG FwEventQueSize;           // "G7NicFwEvtQueSizeKey"
    ULONG TxOfldQueSize;            // "G7NicTxOfldQueSize"
    ULONG RxOfldQueSize;            // "G7NicRxOfldQueSize"
    ULONG OfldFreeListSize;         // derived: RxOfldQueSize
    ULONG ChmFlEntries;             // "G7NicChmFlEntries"
    ULONG VlanID;                   // "VlanID"
    ULONG MaxTxIndicate;            // "MaxTxIndicate"
    ULONG MaxRxIndicate;            // "MaxRxIndicate"
    ULONG MaxFwEvtQueMsgs;          // "MaxFwEvtQueMsgs"
    ULONG MaxRxToeQueMsgs;          // "MaxRxToeQueMsgs"
    ULONG MaxRxRdmaQueMsgs;         // "MaxRxRdmaQueMsgs"
    ULONG MaxOfldTcpConnections;    // set at initialisation from the TCP-offload probe
    ULONG TxBufSpace;               // "TxBufSpace"
    ULONG RxBufSpace;               // "RxBufSpace"
    ULONG OffloadEncapType;         // 0 after G7Nic_ConfigRead
    ULONG MaxRxToeQues;             // "MaxRxToeQues"
    ULONG MaxRxRdmaQues;            // "MaxRxRdmaQues"
    ULONG MaxRxNvgreQues;           // "MaxRxNvgreQues"
    ULONG fEnableChimney;           // "G7NicTCPOffload"
    ULONG fEnableTO;                // "*EncapsulatedPacketTaskOffload"
    ULONG fEnableNvgre;             // "*EncapsulatedPacketTaskOffloadNvgre"
    ULONG fEnableVxLan;             // "*EncapsulatedPacketTaskOffloadVxlan"
    ULONG VxLanPort;                // "*VxlanUDPPortNumber"
    ULONG fEnablePD;                // "*PacketDirect"
    ULONG DpcWatchdogThreshold;     // "DpcWatchdogThreshold": percent of the watchdog limit
    ULONG RxCoalesceTime;           // "RxCoalesceTime"
    ULONG RxCoalesceThreshold;      // "RxCoalesceThreshold"
    ULONG fNdkIntrModeration;       // "NDKIntrModeration"
    ULONG NdkIntrModerationTimer1;  // "NDKInterruptModerationTimer1"
    ULONG NdkIntrModerationTimer2;  // "NDKInterruptModerationTimer2"
    ULONG fUserModeNetworkDirect;   // "UserModeNetworkDirect"
    ULONG fAdminMacAddr;            // 1 when an administered MAC address was accepted
    ULONG OffloadCaps;              // derived: G7NIC_OFFLOAD_* bits the configuration allows
    ULONG MaxOrdIrd;                // "MaxOrdIrd"
    ULONG MPARevision;              // "MPARevision"
    ULONG OutstandingEqus;          // "OutstandingEqus"
    ULONG EPTimeout;                // "EPTimeout"
    ULONG TcpSendWindow;            // "TCPSendWindow"
    ULONG TcpRecvWindow;            // "TCPRecvWindow"
    ULONG TcpWinAutoAdjust;         // "TCPWinAutoAdjust"
    ULONG TcpSack;                  // "TCPSack"
    ULONG TcpTimestamps;            // "TCPTimestamps"
    ULONG TcpWindowScaling;         // "TCPWindowScaling"
    ULONG DelayedAckMode;           // "DelayedAckMode"
    ULONG NoCongControl;            // "NoCongControl"
    ULONG EnableEcn;                // "EnableECN"
    ULONG LinkAlwaysON;             // "LinkUp"
    UCHAR AdminMacAddr[6];          // valid when fAdminMacAddr is 1
    ULONG MirrorIface;              // "Mirror"
    ULONG HwTimestampCaps;          // "*PtpHardwareTimestamp"
    ULONG SwTimestampCaps;          // "*SoftwareTimestamp"
};

// OffloadCaps and the adapter's current offload word: one layout.
inline constexpr ULONG G7NIC_OFFLOAD_IPV4_CHECKSUM_TX = 0x200;
inline constexpr ULONG G7NIC_OFFLOAD_IPV4_CHECKSUM_RX = 0x400;
inline constexpr ULONG G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX = 0x800;
inline constexpr ULONG G7NIC_OFFLOAD_TCPV4_CHECKSUM_RX = 0x1000;
inline constexpr ULONG G7NIC_OFFLOAD_UDPV4_CHECKSUM_TX = 0x2000;
inline constexpr ULONG G7NIC_OFFLOAD_UDPV4_CHECKSUM_RX = 0x4000;
inline constexpr ULONG G7NIC_OFFLOAD_TCPV6_CHECKSUM_TX = 0x8000;
inline constexpr ULONG G7NIC_OFFLOAD_TCPV6_CHECKSUM_RX = 0x10000;
inline constexpr ULONG G7NIC_OFFLOAD_UDPV6_CHECKSUM_TX = 0x20000;
inline constexpr ULONG G7NIC_OFFLOAD_UDPV6_CHECKSUM_RX = 0x40000;
inline constexpr ULONG G7NIC_OFFLOAD_LSO = 0x100000;
inline constexpr ULONG G7NIC_OFFLOAD_RSC_IPV4 = 0x400000;
inline constexpr ULONG G7NIC_OFFLOAD_RSC_IPV6 = 0x800000;
inline constexpr ULONG G7NIC_OFFLOAD_TCP_OFFLOAD = 0x1000000;
inline constexpr ULONG G7NIC_OFFLOAD_NVGRE_RUNNING = 0x2000000;  // current offload word only
inline constexpr ULONG G7NIC_OFFLOAD_VXLAN_RUNNING = 0x4000000;  // current offload word only

// ---------------------------------------------------------------------------
// The keyword table.

// One keyword: where its value goes in the configuration record and the range it
// must fall in (unsigned compares).
struct ConfigKeyword {
    NDIS_STRING Keyword;
    NDIS_PARAMETER_TYPE ParameterType;
    ULONG RecordOffset;
    ULONG FieldOffset;
    ULONG FieldSize;  // 1, 2 or 4
    ULONG Default;
    ULONG Minimum;
    ULONG Maximum;
    ULONG Reserved;
};

inline constexpr ULONG G7NIC_CONFIG_KEYWORD_COUNT = 72;
extern const ConfigKeyword G7NicConfigKeywords[G7NIC_CONFIG_KEYWORD_COUNT];

// Reads every row into Record (at RecordOffset + FieldOffset). A row that cannot be read
// (no configuration handle, or the keyword is missing) or whose value is out of range
// gets its default. Returns the number of rows whose value came from the registry.
ULONG _CfgReadRegistry(PVOID Record, NDIS_HANDLE ConfigurationHandle, const ConfigKeyword* Table, ULONG RowCount);

// Opens the adapter's configuration. Always success: *ConfigurationHandle is NULL when
// it could not be opened, which callers treat as a configuration with nothing in it
// (and do not close).
NDIS_STATUS _OpenRegistryKey(NDIS_HANDLE MiniportAdapterHandle, PNDIS_HANDLE ConfigurationHandle);

// Fills the adapter's configuration record, its administered MAC address, the sizes
// derived from the frame size, OffloadCaps and the current offload word. Always success.
NDIS_STATUS G7Nic_ConfigRead(NicCtx* Adapter);

// Stores the receive-coalescing time and threshold in the adapter's configuration;
// silent on any failure.
void G7Nic_WriteCoalesceRegistryKeys(NicCtx* Adapter, ULONG Time, ULONG Threshold);

// ---------------------------------------------------------------------------
// Processor topology.

// The extended system processor information in a new block (tag 'sypi') that the
// caller frees; *Size is its size in bytes.
NDIS_STATUS G7Nic_GetSystemProcessorInfo(NDIS_HANDLE NdisHandle, PNDIS_SYSTEM_PROCESSOR_INFO_EX* Info, PULONG Size);

// True when every processor reports NUMA node 0; false also when the information
// cannot be read.
BOOLEAN G7Nic_IsNodeInterleavingEnabled(NDIS_HANDLE NdisHandle);

// The processors RSS may use, in a new block (tag 'cpui') that the caller frees, with
// its size and the address of its first processor entry.
NDIS_STATUS G7Nic_GetRssProcessorInfo(NDIS_HANDLE NdisHandle, PNDIS_RSS_PROCESSOR_INFO* Info, PSIZE_T Size,
                                      PNDIS_RSS_PROCESSOR* FirstProcessor);

// The group affinity of the processor core that holds the processor.
NTSTATUS G7Nic_GetProcessorCoreAffinity(PPROCESSOR_NUMBER ProcessorNumber, PGROUP_AFFINITY Affinity);

// ---------------------------------------------------------------------------
// Frame headers of the transmit path.

// The IP and TCP header lengths of the untagged Ethernet frame in NetBuffer, whose TCP
// header starts at TcpOffset, read from the frame's first bytes: in place when the
// current MDL holds them through byte 13 of the TCP header, else from a copy of the
// first TcpOffset + 20 bytes, at most 256. Both lengths are 0 for what is not IPv4 or
// IPv6, the TCP length also for what is not TCP. STATUS_UNSUCCESSFUL when the bytes
// cannot be had. Any IRQL up to DISPATCH_LEVEL.
NDIS_STATUS G7Nic_GetTcpIpHeaderLengths(PNET_BUFFER NetBuffer, ULONG TcpOffset, PULONG IpHeaderLength,
                                        PULONG TcpHeaderLength);

// The largest number of frame bytes the header measurer copies.
inline constexpr ULONG G7NIC_HEADER_COPY_LIMIT = 256;
