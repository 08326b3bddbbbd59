// Registry configuration.
#include "nic/config.h"

#include "nic/adapter.h"
#include "nic/driver.h"

namespace {

// A row of the keyword table: an integer keyword filling one u32 field of NicConfig.
#define G7NIC_KEYWORD(name, field, def, min, max)                                                      \
    {                                                                                                  \
        {sizeof(name) - sizeof(WCHAR), sizeof(name), const_cast<PWCH>(name)}, NdisParameterInteger, 0, \
            offsetof(NicConfig, field), sizeof(NicConfig::field), (def), (min), (max), 0               \
    }

// Bytes of destination address, source address and EtherType. The MTU arithmetic subtracts it, and
// the header parser uses it as the index of the first IP byte.
constexpr ULONG kEthernetHeaderLength = 14;
constexpr ULONG kIpv4TcpOverhead = 40;  // IPv4 and TCP headers without options
// The 40-byte fixed IPv6 header and a 20-byte TCP header, without extension headers or options.
constexpr ULONG kIpv6TcpOverhead = 60;
constexpr USHORT kMacAddressLength = 6;

// Operating-system code below which (before Windows 10) the encapsulation keyword alone
// turns NVGRE on.
constexpr ULONG kOsCodeWindows10 = 0x64;

}  // namespace

// Table order is read order only, since each row carries the offset of its own field.
// _CfgReadRegistry stores a default without a range check, so a default must lie inside its row's
// own minimum and maximum. Keep G7NIC_CONFIG_KEYWORD_COUNT equal to the number of rows: more rows
// than that do not compile, and fewer leave zero-filled rows at the end that the reader would
// still walk.
const ConfigKeyword G7NicConfigKeywords[G7NIC_CONFIG_KEYWORD_COUNT] = {
    G7NIC_KEYWORD(u"*JumboPacket", Jumbo, 1514, 512, 9600),
    G7NIC_KEYWORD(u"*EncapOverhead", EncapOverhead, 0, 0, 256),
    G7NIC_KEYWORD(u"*FlowControl", FlowControl, 3, 0, 4),
    G7NIC_KEYWORD(u"*IPChecksumOffloadIPv4", ChecksumIPv4, 3, 0, 3),
    G7NIC_KEYWORD(u"*IPChecksumOffloadIPv6", ChecksumIPv6, 3, 0, 3),
    G7NIC_KEYWORD(u"*TCPChecksumOffloadIPv4", ChecksumTCPv4, 3, 0, 3),
    G7NIC_KEYWORD(u"*TCPChecksumOffloadIPv6", ChecksumTCPv6, 3, 0, 3),
    G7NIC_KEYWORD(u"*UDPChecksumOffloadIPv4", ChecksumUDPv4, 3, 0, 3),
    G7NIC_KEYWORD(u"*UDPChecksumOffloadIPv6", ChecksumUDPv6, 3, 0, 3),
    G7NIC_KEYWORD(u"*LsoV2IPv4", LsoV2IPv4, 1, 0, 1),
    G7NIC_KEYWORD(u"*LsoV2IPv6", LsoV2IPv6, 1, 0, 1),
    G7NIC_KEYWORD(u"*RSS", RssEnable, 1, 0, 1),
    G7NIC_KEYWORD(u"*NumRSSQueues", NumRssQueues, 1, 1, 16),
    G7NIC_KEYWORD(u"*RSCIPv4", RscIPv4, 0, 0, 1),
    G7NIC_KEYWORD(u"*RSCIPv6", RscIPv6, 0, 0, 1),
    G7NIC_KEYWORD(u"*EncapsulatedPacketTaskOffload", fEnableTO, 0, 0, 1),
    G7NIC_KEYWORD(u"*EncapsulatedPacketTaskOffloadNvgre", fEnableNvgre, 0, 0, 1),
    G7NIC_KEYWORD(u"*EncapsulatedPacketTaskOffloadVxlan", fEnableVxLan, 0, 0, 1),
    G7NIC_KEYWORD(u"*VxlanUDPPortNumber", VxLanPort, 4789, 1, 65535),
    G7NIC_KEYWORD(u"*PacketDirect", fEnablePD, 0, 0, 1),
    G7NIC_KEYWORD(u"*VMQ", VmqEnable, 0, 0, 1),
    G7NIC_KEYWORD(u"*VMQLookaheadSplit", LookAheadSplitEnable, 0, 0, 1),
    G7NIC_KEYWORD(u"*VMQVlanFiltering", VlanFilterEnable, 0, 0, 1),
    G7NIC_KEYWORD(u"*NetworkDirect", NetworkDirect, 0, 0, 1),
    G7NIC_KEYWORD(u"*TransmitBuffers", TxTunnelQueSize, 1024, 256, 4096),
    G7NIC_KEYWORD(u"*ReceiveBuffers", ResponseQueSize, 1024, 256, 4096),
    G7NIC_KEYWORD(u"*RssOrVmqPreference", RssOrVmqPreference, 0, 0, 1),
    G7NIC_KEYWORD(u"*InterruptModeration", IntrModeration, 0, 0, 1),
    G7NIC_KEYWORD(u"*SRIOV", SriovEnable, 0, 0, 1),
    G7NIC_KEYWORD(u"*SriovPreferred", SriovPreferred, 0, 0, 1),
    G7NIC_KEYWORD(u"*RssOnHostVPorts", RssOnHostVPorts, 0, 0, 1),
    G7NIC_KEYWORD(u"G7NicFwEvtQueSizeKey", FwEventQueSize, 1024, 256, 2048),
    G7NIC_KEYWORD(u"G7NicTxOfldQueSize", TxOfldQueSize, 512, 256, 4096),
    G7NIC_KEYWORD(u"G7NicRxOfldQueSize", RxOfldQueSize, 512, 256, 4096),
    G7NIC_KEYWORD(u"G7NicTCPOffload", fEnableChimney, 0, 0, 1),
    G7NIC_KEYWORD(u"G7NicChmFlEntries", ChmFlEntries, 16384, 1024, 16384),
    G7NIC_KEYWORD(u"VlanID", VlanID, 0, 0, 4095),
    G7NIC_KEYWORD(u"*QOS", QOSEnable, 0, 0, 1),
    G7NIC_KEYWORD(u"RxCoalesceTime", RxCoalesceTime, 10, 5, 100),
    G7NIC_KEYWORD(u"RxCoalesceThreshold", RxCoalesceThreshold, 1, 1, 32),
    G7NIC_KEYWORD(u"MaxRxToeQues", MaxRxToeQues, 1, 1, 8),
    G7NIC_KEYWORD(u"MaxRxRdmaQues", MaxRxRdmaQues, 35, 1, 35),
    G7NIC_KEYWORD(u"MaxRxNvgreQues", MaxRxNvgreQues, 1, 1, 8),
    G7NIC_KEYWORD(u"MaxTxIndicate", MaxTxIndicate, 64, 1, 512),
    G7NIC_KEYWORD(u"MaxRxIndicate", MaxRxIndicate, 64, 1, 512),
    G7NIC_KEYWORD(u"MaxFwEvtQueMsgs", MaxFwEvtQueMsgs, 128, 1, 1024),
    G7NIC_KEYWORD(u"MaxRxToeQueMsgs", MaxRxToeQueMsgs, 128, 1, 1024),
    G7NIC_KEYWORD(u"MaxRxRdmaQueMsgs", MaxRxRdmaQueMsgs, 128, 1, 1024),
    G7NIC_KEYWORD(u"NDKIntrModeration", fNdkIntrModeration, 0, 0, 1),
    G7NIC_KEYWORD(u"NDKInterruptModerationTimer1", NdkIntrModerationTimer1, 20, 5, 100),
    G7NIC_KEYWORD(u"NDKInterruptModerationTimer2", NdkIntrModerationTimer2, 50, 5, 100),
    G7NIC_KEYWORD(u"DpcWatchdogThreshold", DpcWatchdogThreshold, 30, 1, 80),
    G7NIC_KEYWORD(u"TxBufSpace", TxBufSpace, 4194304, 524288, 10485760),
    G7NIC_KEYWORD(u"RxBufSpace", RxBufSpace, 4194304, 524288, 10485760),
    G7NIC_KEYWORD(u"UserModeNetworkDirect", fUserModeNetworkDirect, 0, 0, 1),
    G7NIC_KEYWORD(u"MaxOrdIrd", MaxOrdIrd, 8, 8, 256),
    G7NIC_KEYWORD(u"MPARevision", MPARevision, 2, 1, 2),
    G7NIC_KEYWORD(u"OutstandingEqus", OutstandingEqus, 8, 0, 64),
    G7NIC_KEYWORD(u"EPTimeout", EPTimeout, 60, 1, 600),
    G7NIC_KEYWORD(u"TCPSendWindow", TcpSendWindow, 131072, 0, 10485760),
    G7NIC_KEYWORD(u"TCPRecvWindow", TcpRecvWindow, 262144, 0, 10485760),
    G7NIC_KEYWORD(u"TCPWinAutoAdjust", TcpWinAutoAdjust, 1, 0, 1),
    G7NIC_KEYWORD(u"TCPSack", TcpSack, 0, 0, 1),
    G7NIC_KEYWORD(u"TCPTimestamps", TcpTimestamps, 0, 0, 1),
    G7NIC_KEYWORD(u"TCPWindowScaling", TcpWindowScaling, 1, 0, 1),
    G7NIC_KEYWORD(u"DelayedAckMode", DelayedAckMode, 1, 0, 1),
    G7NIC_KEYWORD(u"NoCongControl", NoCongControl, 0, 0, 1),
    G7NIC_KEYWORD(u"EnableECN", EnableEcn, 0, 0, 1),
    G7NIC_KEYWORD(u"LinkUp", LinkAlwaysON, 0, 0, 1),
    G7NIC_KEYWORD(u"Mirror", MirrorIface, 0, 0, 1),
    G7NIC_KEYWORD(u"*PtpHardwareTimestamp", HwTimestampCaps, 0, 0, 1),
    G7NIC_KEYWORD(u"*SoftwareTimestamp", SwTimestampCaps, 0, 0, 5),
};

namespace {

// Opens the adapter's configuration key. The handle is non-NULL only on success, so callers can
// use it alone to decide whether there is anything to read, write or close. A handle obtained here
// must be closed with NdisCloseConfiguration.
NDIS_STATUS _OpenConfiguration(NDIS_HANDLE MiniportAdapterHandle, PNDIS_HANDLE ConfigurationHandle)
{
    NDIS_CONFIGURATION_OBJECT object;
    RtlZeroMemory(&object, sizeof(object));
    object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    object.NdisHandle = MiniportAdapterHandle;
    object.Flags = 0;
    *ConfigurationHandle = NULL;
    NDIS_STATUS status = NdisOpenConfigurationEx(&object, ConfigurationHandle);
    if (status != NDIS_STATUS_SUCCESS) *ConfigurationHandle = NULL;
    return status;
}

// Writes one integer keyword under an open configuration handle. Keyword must be null-terminated,
// because its length is found by scanning for the terminator.
void _WriteInteger(NDIS_HANDLE ConfigurationHandle, PCWSTR Keyword, ULONG Value)
{
    NDIS_STRING name;
    name.Buffer = const_cast<PWCH>(Keyword);
    name.Length = 0;
    while (Keyword[name.Length / sizeof(WCHAR)] != 0) name.Length += sizeof(WCHAR);
    // Both lengths are in bytes, and only MaximumLength includes the terminator: "RxCoalesceTime"
    // has 14 characters, so Length is 28 and MaximumLength 30.
    name.MaximumLength = name.Length + sizeof(WCHAR);
    NDIS_CONFIGURATION_PARAMETER parameter;
    RtlZeroMemory(&parameter, sizeof(parameter));
    parameter.ParameterType = NdisParameterInteger;
    parameter.ParameterData.IntegerData = Value;
    NDIS_STATUS status;
    NdisWriteConfiguration(&status, ConfigurationHandle, &name, &parameter);
}

// A network-address override the adapter can take: six bytes of a unicast address. The
// multicast bit also covers broadcast; an all-zero address is no station's address.
bool _IsUsableAdminMac(NDIS_STATUS Status, const UCHAR* Address, UINT Length)
{
    // The length test comes before any byte is looked at, so the checks below stay within the six
    // bytes NDIS returned.
    if (Status != NDIS_STATUS_SUCCESS || Address == NULL || Length != kMacAddressLength) return false;
    // Only the lowest bit of the first byte is refused. A locally administered address such as one
    // starting with 0x02 passes, while one starting with 0x03 does not.
    if ((Address[0] & 0x01) != 0) return false;
    for (UINT i = 0; i < kMacAddressLength; i++)
        if (Address[i] != 0) return true;
    return false;
}

// Turns a checksum keyword into capability bits: bit 0 of the setting enables transmit and bit 1
// receive. So 0 gives neither, 1 only TransmitBit, 2 only ReceiveBit and 3, the table's default,
// both.
ULONG _ChecksumBits(ULONG Setting, ULONG TransmitBit, ULONG ReceiveBit)
{
    ULONG bits = 0;
    if ((Setting & 0x1) != 0) bits |= TransmitBit;
    if ((Setting & 0x2) != 0) bits |= ReceiveBit;
    return bits;
}

// Folds the separate offload keywords into one bit mask. It reads the finished configuration, so
// it must run after _CfgReadRegistry has filled the fields.
ULONG _BuildOffloadCaps(const NicConfig& Config)
{
    ULONG caps = 0;
    caps |= _ChecksumBits(Config.ChecksumIPv4, G7NIC_OFFLOAD_IPV4_CHECKSUM_TX, G7NIC_OFFLOAD_IPV4_CHECKSUM_RX);
    caps |= _ChecksumBits(Config.ChecksumTCPv4, G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX, G7NIC_OFFLOAD_TCPV4_CHECKSUM_RX);
    caps |= _ChecksumBits(Config.ChecksumUDPv4, G7NIC_OFFLOAD_UDPV4_CHECKSUM_TX, G7NIC_OFFLOAD_UDPV4_CHECKSUM_RX);
    caps |= _ChecksumBits(Config.ChecksumTCPv6, G7NIC_OFFLOAD_TCPV6_CHECKSUM_TX, G7NIC_OFFLOAD_TCPV6_CHECKSUM_RX);
    caps |= _ChecksumBits(Config.ChecksumUDPv6, G7NIC_OFFLOAD_UDPV6_CHECKSUM_TX, G7NIC_OFFLOAD_UDPV6_CHECKSUM_RX);
    // There is a single LSO bit for both IP versions, so either keyword sets it. Code that must
    // tell IPv4 from IPv6 has to look at LsoV2IPv4 and LsoV2IPv6 themselves.
    if (Config.LsoV2IPv4 == 1 || Config.LsoV2IPv6 == 1) caps |= G7NIC_OFFLOAD_LSO;
    if (Config.RscIPv4 == 1) caps |= G7NIC_OFFLOAD_RSC_IPV4;
    if (Config.RscIPv6 == 1) caps |= G7NIC_OFFLOAD_RSC_IPV6;
    if (Config.fEnableChimney == 1) caps |= G7NIC_OFFLOAD_TCP_OFFLOAD;
    return caps;
}

}  // namespace

// Fills the fields of Record that Table describes and returns how many values were accepted from
// the registry; defaults are not counted. A NULL ConfigurationHandle is allowed and gives every
// row of an integer type its default, which is how the driver still gets a complete configuration
// when the key cannot be opened.
ULONG _CfgReadRegistry(PVOID Record, NDIS_HANDLE ConfigurationHandle, const ConfigKeyword* Table, ULONG RowCount)
{
    ULONG fromRegistry = 0;
    for (ULONG i = 0; i < RowCount; i++) {
        const ConfigKeyword& row = Table[i];
        // Only the two integer types can be stored. A row of another type is skipped below and its
        // field keeps what it held before.
        const bool known = row.ParameterType == NdisParameterInteger || row.ParameterType == NdisParameterHexInteger;
        // Starting from failure makes the path without a handle look like a missing keyword, so
        // both take the default.
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
        if (ConfigurationHandle != NULL)
            NdisReadConfiguration(&status, &parameter, ConfigurationHandle, const_cast<PNDIS_STRING>(&row.Keyword),
                                  row.ParameterType);
        ULONG value;
        if (status != NDIS_STATUS_SUCCESS || parameter == NULL) {
            G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT,
                     "Unable to read %ws from registry. Using default value: %d\n", row.Keyword.Buffer, row.Default);
            if (!known) continue;
            value = row.Default;
        } else {
            if (!known) continue;
            value = parameter->ParameterData.IntegerData;
            // An out-of-range value is replaced by the default, not clamped to the nearest limit:
            // a *JumboPacket of 20000 becomes 1514, not 9600. Both limits themselves are accepted.
            if (value < row.Minimum || value > row.Maximum) {
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                         "A bad value %d(name=%ws) read from registry. Reverting to default value %d\n", value,
                         row.Keyword.Buffer, row.Default);
                value = row.Default;
            } else {
                fromRegistry++;
            }
        }
        // The field is addressed by byte offsets from Record, so the table's offsets must belong
        // to the structure that the caller passes.
        PUCHAR target = (PUCHAR)Record + row.RecordOffset + row.FieldOffset;
        // The value is narrowed to the field's width before the copy, so only FieldSize bytes are
        // written and neighbouring fields stay untouched. The row's maximum has to fit that width,
        // or the upper bits are lost.
        switch (row.FieldSize) {
            case 1: {
                UCHAR v = (UCHAR)value;
                RtlCopyMemory(target, &v, sizeof(v));
                break;
            }
            case 2: {
                USHORT v = (USHORT)value;
                RtlCopyMemory(target, &v, sizeof(v));
                break;
            }
            case 4:
                RtlCopyMemory(target, &value, sizeof(value));
                break;
            default:
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "Bogus field size %d\n", row.FieldSize);
                break;
        }
    }
    return fromRegistry;
}

// Logs a failed open but still reports success. The caller must test the handle, which is NULL
// after a failure.
NDIS_STATUS _OpenRegistryKey(NDIS_HANDLE MiniportAdapterHandle, PNDIS_HANDLE ConfigurationHandle)
{
    NDIS_STATUS status = _OpenConfiguration(MiniportAdapterHandle, ConfigurationHandle);
    if (status != NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nicx] NdisOpenConfigurationEx failed %#x. Using defaults\n",
                 status);
    return NDIS_STATUS_SUCCESS;
}

// Builds the adapter's configuration in order: keywords or defaults, then the network address
// override, then the sizes and capabilities derived from them. A registry that cannot be opened is
// not an error; the adapter runs on defaults and the result is still success.
NDIS_STATUS G7Nic_ConfigRead(NicCtx* Adapter)
{
    NicConfig& config = Adapter->Config;
    NDIS_HANDLE configuration = NULL;
    NDIS_STATUS status = _OpenConfiguration(Adapter->AdapterHandle, &configuration);
    if (status != NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] NdisOpenConfigurationEx failed %#x. Using defaults\n",
                 G7Nic_AdapterNumber(Adapter), status);

    _CfgReadRegistry(&config, configuration, G7NicConfigKeywords, G7NIC_CONFIG_KEYWORD_COUNT);

    // The override has no default, so without an open key the two address fields are left as they
    // were.
    if (configuration != NULL) {
        PVOID address = NULL;
        UINT length = 0;
        NdisReadNetworkAddress(&status, &address, &length, configuration);
        if (_IsUsableAdminMac(status, (const UCHAR*)address, length)) {
            // The bytes are copied out because the address buffer belongs to NDIS and lasts only
            // until the configuration is closed.
            RtlCopyMemory(config.AdminMacAddr, address, kMacAddressLength);
            config.fAdminMacAddr = 1;
        } else {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "[nicx] invalid network address override defined\n");
        }
        NdisCloseConfiguration(configuration);
    }

    // *JumboPacket counts the Ethernet header, so it is taken off here: 1514 with no encapsulation
    // overhead gives 1500. The smallest permitted setting, 512, still gives 498, so neither this
    // subtraction nor the two RSC ones below can wrap.
    const ULONG mtu = config.Jumbo + config.EncapOverhead - kEthernetHeaderLength;
    Adapter->CurrentMtu = mtu;
    Adapter->CurrentFrameSize = mtu;
    Adapter->MaxFrameSize = mtu;
    Adapter->MaxLookAhead = mtu;
    Adapter->CurrentLookAhead = mtu;
    // The TCP payload that fits one MTU-sized packet: 1500 gives 1460 for IPv4 and 1440 for IPv6.
    Adapter->RscMaxAlignedDataSize4 = mtu - kIpv4TcpOverhead;
    Adapter->RscMaxAlignedDataSize6 = mtu - kIpv6TcpOverhead;
    config.OffloadEncapType = 0;
    // The free lists have no keywords of their own; each takes the size of the matching receive
    // queue, so changing *ReceiveBuffers or G7NicRxOfldQueSize changes both.
    config.FreeListSize = config.ResponseQueSize;
    config.OfldFreeListSize = config.RxOfldQueSize;

    config.OffloadCaps = _BuildOffloadCaps(config);

    // Only the low byte of the code is compared. Below 0x64 the general encapsulation keyword
    // switches NVGRE on even if its own keyword is 0; from 0x64 up the NVGRE keyword alone
    // decides.
    if ((Adapter->DriverContext->OsCode & 0xFF) < kOsCodeWindows10 && config.fEnableTO == 1) config.fEnableNvgre = 1;

    // The active capabilities start out equal to the configured ones. This has to follow the
    // building of OffloadCaps.
    Adapter->CurrentOffloadCaps = config.OffloadCaps;
    return NDIS_STATUS_SUCCESS;
}

// Stores the two receive coalescing settings under the keywords that G7Nic_ConfigRead reads, so
// they survive a restart of the adapter. The values are not checked here: a time outside 5 to 100
// or a threshold outside 1 to 32 would be replaced by its default at the next read.
void G7Nic_WriteCoalesceRegistryKeys(NicCtx* Adapter, ULONG Time, ULONG Threshold)
{
    NDIS_HANDLE configuration = NULL;
    _OpenRegistryKey(Adapter->AdapterHandle, &configuration);
    // The handle, not the status, tells whether the open worked; see _OpenRegistryKey.
    if (configuration == NULL) return;
    _WriteInteger(configuration, u"RxCoalesceTime", Time);
    _WriteInteger(configuration, u"RxCoalesceThreshold", Threshold);
    NdisCloseConfiguration(configuration);
}

// ---------------------------------------------------------------------------
// Processor topology

NDIS_STATUS G7Nic_GetSystemProcessorInfo(NDIS_HANDLE NdisHandle, PNDIS_SYSTEM_PROCESSOR_INFO_EX* Info, PULONG Size)
{
    *Info = NULL;
    *Size = 0;
    // The first call passes no buffer and only asks for the size, so "buffer too short" is the one
    // answer that lets the function go on.
    SIZE_T needed = 0;
    NDIS_STATUS status = NdisGetProcessorInformationEx(NdisHandle, NULL, 0, &needed);
    if (status != NDIS_STATUS_BUFFER_TOO_SHORT) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nicx]  NdisGetProcessorInformationEx() failed %#x\n", status);
        return status;
    }
    // On success this block passes to the caller, who must free it with G7Nic_FreePool and the
    // same tag.
    auto* info = (PNDIS_SYSTEM_PROCESSOR_INFO_EX)G7Nic_AllocatePool(needed, 'sypi');
    if (info == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nicx]  G7NIC_MALLOC() failed\n");
        // The status still holds "buffer too short" from the size query, so the caller sees a
        // failure.
        return status;
    }
    status = NdisGetProcessorInformationEx(NdisHandle, info, needed, &needed);
    if (status != NDIS_STATUS_SUCCESS) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nicx]  NdisGetProcessorInformationEx() %#x failed %#x\n",
                 (ULONG)needed, status);
        G7Nic_FreePool(info, 'sypi');
        return status;
    }
    *Info = info;
    *Size = (ULONG)needed;
    return NDIS_STATUS_SUCCESS;
}

// Decides from the processors' NUMA node numbers: one processor on a node other than 0 is enough
// for FALSE, and TRUE means that every entry examined was on node 0. A machine with a single node
// therefore also gives TRUE. If the processor information cannot be had, the answer is FALSE.
BOOLEAN G7Nic_IsNodeInterleavingEnabled(NDIS_HANDLE NdisHandle)
{
    PNDIS_SYSTEM_PROCESSOR_INFO_EX info = NULL;
    ULONG size = 0;
    // The pointer is tested as well as the status, because the outputs are filled only when the
    // second query succeeds.
    if (G7Nic_GetSystemProcessorInfo(NdisHandle, &info, &size) != NDIS_STATUS_SUCCESS || info == NULL) return FALSE;
    BOOLEAN interleaved = TRUE;
    for (ULONG i = 0; i < info->NumberOfProcessors; i++) {
        // Entries are stepped by the size NDIS reports, which may be larger than the structure
        // this driver was built with. The 64-bit sum cannot wrap, so the bounds check below holds
        // for any offset and index.
        ULONG64 at = (ULONG64)info->ProcessorInfoOffset + (ULONG64)i * info->ProcessorInfoEntrySize;
        // An entry that would run past the returned buffer ends the scan, and the result rests on
        // the entries before it.
        if (at + sizeof(NDIS_PROCESSOR_INFO_EX) > size) break;
        NDIS_PROCESSOR_INFO_EX entry;
        RtlCopyMemory(&entry, (PUCHAR)info + at, sizeof(entry));
        if (entry.NodeId != 0) {
            interleaved = FALSE;
            break;
        }
    }
    G7Nic_FreePool(info, 'sypi');
    if (interleaved) G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nicx] Node interleaving enabled\n");
    return interleaved;
}

// Gets the RSS processor set with the same size-then-fill pair of queries. On success the caller
// owns Info and frees it with the 'cpui' tag. FirstProcessor points into that block, so it must
// not be freed and is invalid once Info is. On failure, once the arguments have passed their
// check, all three outputs are left cleared.
NDIS_STATUS G7Nic_GetRssProcessorInfo(NDIS_HANDLE NdisHandle, PNDIS_RSS_PROCESSOR_INFO* Info, PSIZE_T Size,
                                      PNDIS_RSS_PROCESSOR* FirstProcessor)
{
    if (Info == NULL || Size == NULL || FirstProcessor == NULL) return STATUS_INVALID_PARAMETER;
    *Info = NULL;
    *Size = 0;
    *FirstProcessor = NULL;
    SIZE_T size = 0;
    NDIS_STATUS status = pNdisGetRssProcessorInformation(NdisHandle, NULL, &size);
    // A zero size is refused too, so the allocation below is never empty. NDIS's own status is not
    // passed on; callers see STATUS_UNSUCCESSFUL.
    if (status != NDIS_STATUS_BUFFER_TOO_SHORT || size == 0) return STATUS_UNSUCCESSFUL;
    auto* info = (PNDIS_RSS_PROCESSOR_INFO)G7Nic_AllocatePool(size, 'cpui');
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    status = pNdisGetRssProcessorInformation(NdisHandle, info, &size);
    if (status != NDIS_STATUS_SUCCESS) {
        G7Nic_FreePool(info, 'cpui');
        return STATUS_UNSUCCESSFUL;
    }
    *Info = info;
    *Size = size;
    *FirstProcessor = (PNDIS_RSS_PROCESSOR)((PUCHAR)info + info->RssProcessorArrayOffset);
    return NDIS_STATUS_SUCCESS;
}

// Returns the group affinity of the core that holds the given processor; on a core with two
// logical processors the mask has two bits set. Affinity is written only on success. The paged
// allocation means it must be called at APC_LEVEL or below.
NTSTATUS G7Nic_GetProcessorCoreAffinity(PPROCESSOR_NUMBER ProcessorNumber, PGROUP_AFFINITY Affinity)
{
    ULONG length = 0;
    NTSTATUS status = KeQueryLogicalProcessorRelationship(ProcessorNumber, RelationProcessorCore, NULL, &length);
    auto* info = (PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX)ExAllocatePoolWithTag(PagedPool, length, 'Tag ');
    if (info == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(info, length);
    // A length mismatch is the expected answer to the query without a buffer. Any other status
    // skips the second query and is returned as it is, after the buffer is freed. A core record
    // has exactly one group mask, so element 0 is the whole answer.
    if (status == STATUS_INFO_LENGTH_MISMATCH) {
        status = KeQueryLogicalProcessorRelationship(ProcessorNumber, RelationProcessorCore, info, &length);
        // The record is read only when the query filled it.
        if (NT_SUCCESS(status)) *Affinity = info->Processor.GroupMask[0];
    }
    ExFreePoolWithTag(info, 'Tag ');
    return status;
}

// ---------------------------------------------------------------------------
// Frame headers

NDIS_STATUS G7Nic_GetTcpIpHeaderLengths(PNET_BUFFER NetBuffer, ULONG TcpOffset, PULONG IpHeaderLength,
                                        PULONG TcpHeaderLength)
{
    *IpHeaderLength = 0;
    *TcpHeaderLength = 0;

    // In place when the current MDL holds the frame through byte 13 of the TCP header.
    PMDL mdl = NET_BUFFER_CURRENT_MDL(NetBuffer);
    // The frame begins this many bytes into the current MDL, so they are taken off the MDL's byte
    // count to get what it holds of the frame.
    const ULONG mdlOffset = NET_BUFFER_CURRENT_MDL_OFFSET(NetBuffer);
    const ULONG dataLength = NET_BUFFER_DATA_LENGTH(NetBuffer);
    // The data offset field is at byte 12 of the TCP header, so 14 bytes cover it. With an IPv4
    // header of 20 bytes TcpOffset is 34, and 48 bytes must lie in the first MDL. The sum is
    // 64-bit so that a huge TcpOffset cannot wrap to a small one.
    const ULONG64 inPlaceNeeded = (ULONG64)TcpOffset + 14;
    const ULONG firstBytes = (mdl != NULL && mdl->ByteCount > mdlOffset) ? mdl->ByteCount - mdlOffset : 0;
    UCHAR copy[G7NIC_HEADER_COPY_LIMIT];
    const UCHAR* frame;
    ULONG64 have;
    if (firstBytes >= inPlaceNeeded && dataLength >= inPlaceNeeded) {
        auto* mapped = (const UCHAR*)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
        // Mapping can fail when system resources are low.
        if (mapped == NULL) return STATUS_UNSUCCESSFUL;
        frame = mapped + mdlOffset;
        // The MDL may describe more bytes than the frame uses, so the smaller count is the limit
        // for reading.
        have = firstBytes < dataLength ? firstBytes : dataLength;
    } else {
        // The fallback asks for the full 20-byte basic TCP header, so a frame that ends earlier
        // fails here. For TcpOffset 34 that is 54 bytes.
        const ULONG64 wanted = (ULONG64)TcpOffset + 20;
        if (wanted > G7NIC_HEADER_COPY_LIMIT) return STATUS_UNSUCCESSFUL;
        // NDIS returns a pointer into the frame if the bytes are contiguous and otherwise gathers
        // them in the local copy, so the pointer must not outlive this function. The limit check
        // above keeps the request within that buffer.
        frame = (const UCHAR*)NdisGetDataBuffer(NetBuffer, (ULONG)wanted, copy, 1, 0);
        if (frame == NULL) return STATUS_UNSUCCESSFUL;
        have = wanted;
    }

    // Only bytes the frame has are read, and each IP version's own protocol field.
    constexpr ULONG kVersionByte = kEthernetHeaderLength;
    constexpr ULONG kIpv4ProtocolByte = kEthernetHeaderLength + 9;
    constexpr ULONG kIpv6NextHeaderByte = kEthernetHeaderLength + 6;
    constexpr UCHAR kProtocolTcp = 6;
    // A frame too short to show an IP version, or one of neither version, is a success with both
    // lengths 0. Callers must treat 0 as "not found".
    if (have <= kVersionByte) return NDIS_STATUS_SUCCESS;
    ULONG protocolByte;
    // The high four bits are the IP version, and for IPv4 the low four count 32-bit words: 0x45 is
    // version 4 with 5 words, or 20 bytes.
    switch (frame[kVersionByte] >> 4) {
        case 4:
            *IpHeaderLength = (frame[kVersionByte] & 0x0F) * 4;
            protocolByte = kIpv4ProtocolByte;
            break;
        case 6:
            *IpHeaderLength = 40;
            // This is the next-header field of the fixed header. If an extension header comes
            // first, the field does not say TCP and the TCP length stays 0.
            protocolByte = kIpv6NextHeaderByte;
            break;
        default:
            return NDIS_STATUS_SUCCESS;
    }
    const ULONG64 tcpDataOffsetByte = (ULONG64)TcpOffset + 12;
    // Both bytes must lie within the readable part. The data offset is in the high four bits,
    // again in 32-bit words: 0x80 gives 8 words, or 32 bytes, which is a TCP header with 12 bytes
    // of options.
    if (protocolByte < have && frame[protocolByte] == kProtocolTcp && tcpDataOffsetByte < have)
        *TcpHeaderLength = (frame[tcpDataOffsetByte] >> 4) * 4;
    return NDIS_STATUS_SUCCESS;
}
