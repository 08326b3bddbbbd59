// Task offload and encapsulation configuration.
#include "nic/offload.h"

#include "iwarp/filter.h"
#include "nic/adapter.h"
#include "nic/bus_attach.h"
#include "nic/mode_ops.h"
#include "nic/runtime.h"
#include "nic/trace_log.h"
#include "virt/dcb.h"

namespace {

// The encapsulation word of frames the adapter handles: IEEE 802.3, with priority and
// VLAN tags in band and out of band.
constexpr ULONG kEncap8023Tagged =
    NDIS_ENCAPSULATION_IEEE_802_3 | NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q | NDIS_ENCAPSULATION_IEEE_802_3_P_AND_Q_IN_OOB;
// 2 | 4 | 8 = 14. The word is handed to NDIS as it stands, so a change in its parts has to show up
// at build time.
static_assert(kEncap8023Tagged == 14);
// The encapsulation a configuration without offload encapsulation announces.
constexpr ULONG kEncapNone = 1;
// The TCP connection offload record of the current configuration and of the hardware
// names plain IEEE 802.3.
constexpr ULONG kTcpConnectionEncap = NDIS_ENCAPSULATION_IEEE_802_3;

// The UDP bits are left out of both masks, so turning UDP checksums off does not by itself take
// checksum offload away from encapsulated packets.
constexpr ULONG kRxChecksumBits =
    G7NIC_OFFLOAD_IPV4_CHECKSUM_RX | G7NIC_OFFLOAD_TCPV4_CHECKSUM_RX | G7NIC_OFFLOAD_TCPV6_CHECKSUM_RX;
constexpr ULONG kTxChecksumBits =
    G7NIC_OFFLOAD_IPV4_CHECKSUM_TX | G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX | G7NIC_OFFLOAD_TCPV6_CHECKSUM_TX;
// The two masks share no bit (bits 10, 12 and 16 against 9, 11 and 15), so receive and transmit
// can be judged separately.
static_assert(kRxChecksumBits == 0x11400 && kTxChecksumBits == 0x8A00);

ULONG _AdapterNumber(NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// Generations above G9 count as G9 here, and _SteersEncap leaves them out too.
BOOLEAN _IsG9(NicCtx* Adapter) { return G7Nic_ChipGeneration(&Adapter->Common) >= G7NIC_CHIP_G9; }
// G7 and G8 steer encapsulated frames to the NVGRE queue themselves; G9 parses them.
BOOLEAN _SteersEncap(NicCtx* Adapter) { return G7Nic_ChipGeneration(&Adapter->Common) <= G7NIC_CHIP_G8; }

// The 4-bit offload sets of the encapsulated-packet records: IPv4 and IPv6 with TCP
// (7) on G7/G8, UDP too (15) on G9.
ULONG _EncapSet(NicCtx* Adapter) { return _IsG9(Adapter) ? 15 : 7; }

// Which checksum bits a configuration builder asks for: the default configuration
// offers a direction when any of its bits is allowed, the current one when all are on.
BOOLEAN _Has(ULONG Caps, ULONG Bits, BOOLEAN All) { return All ? (Caps & Bits) == Bits : (Caps & Bits) != 0; }

// The NDIS_OFFLOAD header revision and size for the registered NDIS version.
void _NicOffloadHeader(NicCtx* Adapter, NDIS_OBJECT_HEADER* Header)
{
    // Without a driver context the version counts as 0, which ends in the oldest header, revision
    // 1.
    const ULONG version = Adapter->DriverContext != NULL ? Adapter->DriverContext->NdisVersion : 0;
    Header->Type = NDIS_OBJECT_TYPE_OFFLOAD;
    // The tests run from the newest version down because a newer version also passes the older
    // tests; with the order reversed, every version from 6.30 on would stop at revision 3.
    // Revision and Size must always be set as a pair, since together they tell NDIS how much of
    // the record is filled in.
    if (version >= G7NIC_NDIS_VERSION_685) {
        Header->Revision = NDIS_OFFLOAD_REVISION_7;
        Header->Size = NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_7;
    } else if (version >= G7NIC_NDIS_VERSION_650) {
        Header->Revision = NDIS_OFFLOAD_REVISION_4;
        Header->Size = NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_4;
    } else if (version >= G7NIC_NDIS_VERSION_630) {
        Header->Revision = NDIS_OFFLOAD_REVISION_3;
        Header->Size = NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_3;
    } else {
        Header->Revision = NDIS_OFFLOAD_REVISION_1;
        Header->Size = NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_1;
    }
}

// Fills the NVGRE record of a configuration or of the hardware capabilities. A field whose flag is
// FALSE is not written, so the caller must have zeroed the record first. Receive checksum is 0xF
// on every generation here, while transmit checksum and large send follow _EncapSet: 7 on G8, 15
// on G9.
void _FillNvgre(NicCtx* Adapter, NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD* Rec, BOOLEAN Rx, BOOLEAN Tx, BOOLEAN Lso)
{
    const ULONG set = _EncapSet(Adapter);
    if (Rx) Rec->ReceiveChecksumOffloadSupported = 0xF;
    Rec->RssSupported = 0xF;
    Rec->VmqSupported = 0xF;
    if (Tx) Rec->TransmitChecksumOffloadSupported = set;
    if (Lso) Rec->LsoV2Supported = set;
    Rec->MaxHeaderSizeSupported = G7NIC_ENCAP_MAX_HEADER_SIZE;
}

// The VXLAN counterpart of _FillNvgre, with the same need for a zeroed record. Here receive
// checksum, RSS and VMQ depend on the generation as well: a G8 reports 7 where its NVGRE record
// says 0xF.
void _FillVxlan(NicCtx* Adapter, NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_V2* Rec, BOOLEAN Rx, BOOLEAN Tx, BOOLEAN Lso)
{
    const ULONG set = _EncapSet(Adapter);
    if (Rx) Rec->ReceiveChecksumOffloadSupported = set;
    Rec->RssSupported = _IsG9(Adapter) ? 0xF : 7;
    Rec->VmqSupported = _IsG9(Adapter) ? 0xF : 7;
    if (Tx) Rec->TransmitChecksumOffloadSupported = set;
    if (Lso) Rec->LsoV2Supported = set;
    Rec->MaxHeaderSizeSupported = G7NIC_ENCAP_MAX_HEADER_SIZE;
    // The port is read when the record is built, so a change of Config.VxLanPort shows only after
    // the configuration is built again. It is copied without a byte swap and cut to 16 bits.
    Rec->VxlanUDPPortNumber = (USHORT)Adapter->Config.VxLanPort;
    Rec->Flags = NDIS_ENCAPSULATED_PACKET_TASK_OFFLOAD_VXLAN_UDP_PORT_CONFIGURABLE;
}

// Adds large send to a zeroed record; a version whose bit is off keeps its zeros, which announce
// no support. Version 1 covers IPv4 only, while the single G7NIC_OFFLOAD_LSO bit turns version 2
// on for IPv4 and IPv6 together. The encapsulation words are parameters because the configurations
// use the words in HwEncapOffload and the hardware capabilities use the tagged word.
void _FillLso(NDIS_OFFLOAD* Offload, ULONG Caps, ULONG EncapV4, ULONG EncapV6)
{
    if ((Caps & G7NIC_OFFLOAD_LSO_V1) != 0) {
        Offload->LsoV1.IPv4.Encapsulation = EncapV4;
        Offload->LsoV1.IPv4.MaxOffLoadSize = G7NIC_LSO_MAX_OFFLOAD_SIZE;
        Offload->LsoV1.IPv4.MinSegmentCount = G7NIC_LSO_MIN_SEGMENT_COUNT;
        Offload->LsoV1.IPv4.TcpOptions = NDIS_OFFLOAD_SUPPORTED;
        Offload->LsoV1.IPv4.IpOptions = NDIS_OFFLOAD_SUPPORTED;
    }
    if ((Caps & G7NIC_OFFLOAD_LSO) != 0) {
        Offload->LsoV2.IPv4.Encapsulation = EncapV4;
        Offload->LsoV2.IPv4.MaxOffLoadSize = G7NIC_LSO_MAX_OFFLOAD_SIZE;
        Offload->LsoV2.IPv4.MinSegmentCount = G7NIC_LSO_MIN_SEGMENT_COUNT;
        Offload->LsoV2.IPv6.Encapsulation = EncapV6;
        Offload->LsoV2.IPv6.MaxOffLoadSize = G7NIC_LSO_MAX_OFFLOAD_SIZE;
        Offload->LsoV2.IPv6.MinSegmentCount = G7NIC_LSO_MIN_SEGMENT_COUNT;
        Offload->LsoV2.IPv6.TcpOptionsSupported = NDIS_OFFLOAD_SUPPORTED;
        Offload->LsoV2.IPv6.IpExtensionHeadersSupported = NDIS_OFFLOAD_NOT_SUPPORTED;
    }
}

// The default (Current FALSE) or current configuration from Caps.
void _BuildConfig(NicCtx* Adapter, NDIS_OFFLOAD* Offload, ULONG Caps, BOOLEAN Current)
{
    // Both words come from HwEncapOffload, so G7Nic_NicSetupOffload has to fill that record before
    // a configuration is built. Otherwise they are 0, and NDIS reads an encapsulation of 0 as not
    // supported.
    const ULONG encapV4 = Adapter->HwEncapOffload.IPv4.EncapsulationType;
    const ULONG encapV6 = Adapter->HwEncapOffload.IPv6.EncapsulationType;
    // The code below mostly writes only what is on. Without the zeroing, an offload that was just
    // switched off would still be announced from the previous build.
    RtlZeroMemory(Offload, sizeof(*Offload));
    _NicOffloadHeader(Adapter, &Offload->Header);

    NDIS_TCP_IP_CHECKSUM_OFFLOAD& c = Offload->Checksum;
    if ((Caps & G7NIC_OFFLOAD_IPV4_CHECKSUMS) != 0) {
        c.IPv4Transmit.Encapsulation = encapV4;
        c.IPv4Receive.Encapsulation = encapV4;
    }
    if ((Caps & G7NIC_OFFLOAD_IPV6_CHECKSUMS) != 0) {
        c.IPv6Transmit.Encapsulation = encapV6;
        c.IPv6Receive.Encapsulation = encapV6;
        c.IPv6Transmit.IpExtensionHeadersSupported = NDIS_OFFLOAD_NOT_SUPPORTED;
        c.IPv6Receive.IpExtensionHeadersSupported = NDIS_OFFLOAD_NOT_SUPPORTED;
    }
    if ((Caps & (G7NIC_OFFLOAD_IPV4_CHECKSUM_TX | G7NIC_OFFLOAD_IPV4_CHECKSUM_RX)) != 0) {
        c.IPv4Transmit.IpOptionsSupported = c.IPv4Receive.IpOptionsSupported = NDIS_OFFLOAD_SUPPORTED;
        c.IPv4Transmit.IpChecksum = c.IPv4Receive.IpChecksum = NDIS_OFFLOAD_SUPPORTED;
    }
    if ((Caps & G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX) != 0) {
        c.IPv4Transmit.TcpOptionsSupported = NDIS_OFFLOAD_SUPPORTED;
        c.IPv4Transmit.TcpChecksum = NDIS_OFFLOAD_SUPPORTED;
    }
    if ((Caps & G7NIC_OFFLOAD_TCPV4_CHECKSUM_RX) != 0) {
        c.IPv4Receive.TcpOptionsSupported = NDIS_OFFLOAD_SUPPORTED;
        c.IPv4Receive.TcpChecksum = NDIS_OFFLOAD_SUPPORTED;
    }
    if ((Caps & G7NIC_OFFLOAD_UDPV4_CHECKSUM_TX) != 0) c.IPv4Transmit.UdpChecksum = NDIS_OFFLOAD_SUPPORTED;
    if ((Caps & G7NIC_OFFLOAD_UDPV4_CHECKSUM_RX) != 0) c.IPv4Receive.UdpChecksum = NDIS_OFFLOAD_SUPPORTED;
    if ((Caps & (G7NIC_OFFLOAD_TCPV6_CHECKSUM_TX | G7NIC_OFFLOAD_TCPV6_CHECKSUM_RX)) != 0) {
        c.IPv6Transmit.TcpOptionsSupported = c.IPv6Receive.TcpOptionsSupported = NDIS_OFFLOAD_SUPPORTED;
        c.IPv6Transmit.TcpChecksum = c.IPv6Receive.TcpChecksum = NDIS_OFFLOAD_SUPPORTED;
    }
    if ((Caps & G7NIC_OFFLOAD_UDPV6_CHECKSUM_TX) != 0) c.IPv6Transmit.UdpChecksum = NDIS_OFFLOAD_SUPPORTED;
    if ((Caps & G7NIC_OFFLOAD_UDPV6_CHECKSUM_RX) != 0) c.IPv6Receive.UdpChecksum = NDIS_OFFLOAD_SUPPORTED;

    _FillLso(Offload, Caps, encapV4, encapV6);
    // The comparison reduces the mask bit to 0 or 1. Enabled is a one-byte BOOLEAN, and storing
    // the masked value directly would lose a bit above bit 7.
    Offload->Rsc.IPv4.Enabled = (Caps & G7NIC_OFFLOAD_RSC_IPV4) != 0;
    Offload->Rsc.IPv6.Enabled = (Caps & G7NIC_OFFLOAD_RSC_IPV6) != 0;

    // Example: Caps holds 0x1400 of the receive mask 0x11400. The default configuration still
    // offers encapsulated receive checksums, as some of the bits are there; the current one does
    // not, as bit 16 is missing.
    const BOOLEAN rx = _Has(Caps, kRxChecksumBits, Current);
    const BOOLEAN tx = _Has(Caps, kTxChecksumBits, Current);
    const BOOLEAN lso = (Caps & G7NIC_OFFLOAD_LSO) != 0;
    if (Adapter->Config.fEnableNvgre != 0) {
        _FillNvgre(Adapter, &Offload->EncapsulatedPacketTaskOffloadGre, rx, tx, lso);
        // The record above says what is possible, EncapsulationTypes what is switched on. The
        // default configuration therefore leaves the type at 0 even when the running bit is set.
        if (Current && (Caps & G7NIC_OFFLOAD_NVGRE_RUNNING) != 0)
            Offload->EncapsulationTypes |= NDIS_ENCAPSULATION_TYPE_GRE_MAC;
    }
    if (Adapter->Config.fEnableVxLan != 0) {
        _FillVxlan(Adapter, &Offload->EncapsulatedPacketTaskOffloadVxlan, rx, tx, lso);
        // ORed in, so that a GRE type set above stays when both encapsulations run.
        if (Current && (Caps & G7NIC_OFFLOAD_VXLAN_RUNNING) != 0)
            Offload->EncapsulationTypes |= NDIS_ENCAPSULATION_TYPE_VXLAN;
    }

    // Both builders write the default TCP connection offload record, each with its own
    // encapsulation word.
    NDIS_TCP_CONNECTION_OFFLOAD& t = Adapter->DefaultTcpConnectionOffload;
    // Each build replaces this record, whichever configuration it was for, so the record always
    // belongs to the last build. When TCP offload is off only the header is filled, and the zeros
    // after it announce no connection offload.
    RtlZeroMemory(&t, sizeof(t));
    t.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    t.Header.Revision = NDIS_TCP_CONNECTION_OFFLOAD_REVISION_1;
    t.Header.Size = NDIS_SIZEOF_TCP_CONNECTION_OFFLOAD_REVISION_1;
    if ((Caps & G7NIC_OFFLOAD_TCP_OFFLOAD) != 0) {
        t.Encapsulation = Current ? kTcpConnectionEncap : kEncap8023Tagged;
        t.SupportIPv4 = NDIS_OFFLOAD_SUPPORTED;
        // The capacity is the smaller of the configured number and the reporting limit; a
        // configured 0 is reported as 0.
        ULONG max = Adapter->Config.MaxOfldTcpConnections;
        t.TcpConnectionOffloadCapacity = max < G7NIC_MAX_REPORTED_OFFLOAD_CONNECTIONS ? max
                                                                                     : G7NIC_MAX_REPORTED_OFFLOAD_CONNECTIONS;
    }
}

// Polls the filter entry at Index until the adapter has answered (or a second has
// passed): STATUS_SUCCESS when the filter is valid.
NTSTATUS _WaitFilterReply(NicCtx* Adapter, ULONG Index)
{
    for (ULONG polls = 0;; polls++) {
        // The entry is looked up again in each round, and the wait ends in failure as soon as
        // there is none for the index.
        filter_entry* entry = G7Nic_FilterEntry(&Adapter->Common, Index);
        if (entry == NULL) return STATUS_UNSUCCESSFUL;
        // Exchanging 0 for 0 leaves the state unchanged; it serves as an atomic read with a full
        // barrier, so that each round sees what the reply handling has written.
        ULONG state = InterlockedCompareExchange((volatile LONG*)&entry->State, 0, 0);
        if ((state & FILTER_STATE_PENDING) == 0) return (state & FILTER_STATE_VALID) != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        // The limit is tested after the state, so the last sleep is still followed by a look at
        // the entry. A limit of N means N sleeps and N + 1 looks, which makes the time in the
        // trace N times the interval.
        if (polls == G7NIC_FILTER_POLL_LIMIT) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Filter:%u still pending after %u us\n",
                     _AdapterNumber(Adapter), Index, polls * G7NIC_FILTER_POLL_INTERVAL_US);
            return STATUS_UNSUCCESSFUL;
        }
        // NdisMSleep needs PASSIVE_LEVEL, and so does every path that starts a steering filter.
        NdisMSleep(G7NIC_FILTER_POLL_INTERVAL_US);
    }
}

// NotCreated: there was no filter id, or the create call returned an error. Failed: the filter was
// requested, but the adapter refused it or did not answer in time. G7Nic_NicSetupNvgre gives up
// after the first and goes on after the second.
enum class FilterStart { Started, NotCreated, Failed };

// Creates one steering filter (NVGRE, or VXLAN when Vxlan) and waits for the adapter's
// reply to it.
FilterStart _StartSteeringFilter(NicCtx* Adapter, NicRespQue* Queue, ULONG FilterId, BOOLEAN Vxlan, int Ipv6)
{
    const ULONG n = _AdapterNumber(Adapter);
    const ULONG queueId = Queue->Header.AbsQueueId;
    // A queue whose id could not be had at set-up has nothing to program.
    int rc = FilterId == G7NIC_IP_FILTER_UNUSED
                 ? -2
                 : G7Nic_CreateL2Filter(&Adapter->Common, FilterId, queueId, Adapter->Common.LldPort.UnicastMacIndex,
                                        Vxlan ? 0 : 1, Vxlan ? 1 : 0, Ipv6);
    // The -2 for a missing id takes the same path as an error of the create call, so the trace
    // shows -2 when no id was available.
    if (rc != 0) {
        if (Vxlan) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7Nic_NicSetupVxlan failed %d\n", n, rc);
        else G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7Nic_CreateNvgreFilter failed %d\n", n, rc);
        return FilterStart::NotCreated;
    }
    // The create call only starts the request; the outcome is known when the entry leaves the
    // pending state. On failure the queue keeps its filter id, and a later stop decides from the
    // entry's state whether there is anything to remove.
    if (!NT_SUCCESS(_WaitFilterReply(Adapter, FilterId))) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7Iwarp_FilterRpl returned error\n", n);
        return FilterStart::Failed;
    }
    if (Vxlan)
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Filter:%u started on VxlanQ:%u\n", n, FilterId,
                 queueId);
    else
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "[nic%u] Filter:%u started on NvgreQ:%u\n", n, FilterId,
                 queueId);
    return FilterStart::Started;
}

// Removes a steering filter the adapter holds as valid; one that was never made, or that
// the adapter refused (a steering that failed), has nothing to remove.
NTSTATUS _RemoveSteeringFilter(NicCtx* Adapter, ULONG FilterId)
{
    if (FilterId == G7NIC_IP_FILTER_UNUSED) return STATUS_SUCCESS;
    filter_entry* entry = G7Nic_FilterEntry(&Adapter->Common, FilterId);
    const LONG made = FILTER_STATE_VALID | FILTER_STATE_PENDING;
    // Pending counts as made: a filter whose reply came too late for _WaitFilterReply may still be
    // in the adapter and has to be removed. An index without an entry is not skipped here;
    // G7Nic_RemoveFilter gives the answer for it.
    if (entry != NULL && (InterlockedCompareExchange((volatile LONG*)&entry->State, 0, 0) & made) == 0)
        return STATUS_SUCCESS;
    int rc = G7Nic_RemoveFilter(&Adapter->Common, FilterId);
    if (rc == 0) return STATUS_SUCCESS;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] G7Nic_RemoveFilter returned %d\n", _AdapterNumber(Adapter),
             rc);
    return STATUS_UNSUCCESSFUL;
}

// Turns any negative result into G7NIC_IP_FILTER_UNUSED, so the rest of the code tests for one
// value when it asks whether a queue has a filter id.
ULONG _TakeFtid(NicCtx* Adapter, int Family)
{
    int id = G7Nic_AllocFtid(Adapter->Common.TidTables, (ULONG)Family);
    return id < 0 ? G7NIC_IP_FILTER_UNUSED : (ULONG)id;
}

// Marks the slot unused after giving the id back, so a second call does nothing and the id is not
// freed twice. Family must be the one the id was taken with.
void _ReturnFtid(NicCtx* Adapter, ULONG* Id, int Family)
{
    if (*Id == G7NIC_IP_FILTER_UNUSED) return;
    G7Nic_FreeFtid(Adapter->Common.TidTables, (int)*Id, Family);
    *Id = G7NIC_IP_FILTER_UNUSED;
}

// The values of a checksum field of NDIS_OFFLOAD_PARAMETERS.
BOOLEAN _AsksTx(UCHAR Value)
{
    // The no-change value 0 and the value that disables both directions match neither this test
    // nor _AsksRx, so such a field needs no permission.
    return Value == NDIS_OFFLOAD_PARAMETERS_TX_ENABLED_RX_DISABLED || Value == NDIS_OFFLOAD_PARAMETERS_TX_RX_ENABLED;
}
BOOLEAN _AsksRx(UCHAR Value)
{
    return Value == NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED || Value == NDIS_OFFLOAD_PARAMETERS_TX_RX_ENABLED;
}

// Each known value settles both directions at once. Example with TxBit 2, RxBit 4 and caps 5:
// transmit only gives (5 | 2) & ~4 = 3, so transmit comes on, receive goes off and the unrelated
// bit 1 stays.
void _ApplyChecksum(ULONG* Caps, UCHAR Value, ULONG TxBit, ULONG RxBit)
{
    switch (Value) {
    case NDIS_OFFLOAD_PARAMETERS_TX_RX_DISABLED:
        *Caps &= ~(TxBit | RxBit);
        break;
    case NDIS_OFFLOAD_PARAMETERS_TX_ENABLED_RX_DISABLED:
        *Caps = (*Caps | TxBit) & ~RxBit;
        break;
    case NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED:
        *Caps = (*Caps | RxBit) & ~TxBit;
        break;
    case NDIS_OFFLOAD_PARAMETERS_TX_RX_ENABLED:
        *Caps |= TxBit | RxBit;
        break;
    // No change, and values that are not known, leave both bits as they were.
    default:
        break;
    }
}

// A value other than enabled or disabled keeps the bit. This is why the caller can pass 0 for a
// field that the request's record is too short to hold.
void _ApplyRsc(ULONG* Caps, UCHAR Value, ULONG Bit)
{
    if (Value == NDIS_OFFLOAD_PARAMETERS_RSC_DISABLED) *Caps &= ~Bit;
    else if (Value == NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED) *Caps |= Bit;
}

// The bits go into the configured capabilities as well as the current ones, so whoever clears them
// has to clear both, as the switch-off in G7Nic_NicSetOffloadParameters does.
void _SetCapsBits(NicCtx* Adapter, ULONG Bits)
{
    Adapter->CurrentOffloadCaps |= Bits;
    Adapter->Config.OffloadCaps |= Bits;
}

NicRespQue* _NvgreQueue(NicCtx* Adapter, ULONG I) { return &Adapter->RespQue[G7NIC_RX_NVGRE + I]; }

// Steers one encapsulation (Bit: its running bit) to every NVGRE receive queue. A queue
// whose filters cannot be made is logged and the rest go on; the offload stays as asked
// (its bits stay set), and the filters that started stay until the offload stops.
void _StartEncapSteering(NicCtx* Adapter, ULONG Bit)
{
    // Any bit other than the VXLAN one is handled as NVGRE, so pass exactly one running bit per
    // call.
    const BOOLEAN vxlan = Bit == G7NIC_OFFLOAD_VXLAN_RUNNING;
    for (ULONG i = 0; i < Adapter->QueueCounts.RxNvgre; i++) {
        NicRespQue* q = _NvgreQueue(Adapter, i);
        if (NT_SUCCESS(vxlan ? G7Nic_NicSetupVxlan(Adapter, q) : G7Nic_NicSetupNvgre(Adapter, q))) continue;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] %s steering filters of NvgreQ:%u could not be made\n",
                 _AdapterNumber(Adapter), vxlan ? "VXLAN" : "NVGRE", q->Header.RelQueueId);
    }
}

}  // namespace

// Announces what is on now. With TRUE, encapsulated checksums need all bits of a direction and the
// running encapsulations are listed. Call it after each change to CurrentOffloadCaps or the VXLAN
// port, and note that it also rewrites the default TCP connection record.
void _NicOffloadSetCurrentCfg(NicCtx* Adapter)
{
    _BuildConfig(Adapter, &Adapter->CurrentOffloadConfig, Adapter->CurrentOffloadCaps, TRUE);
}

// Built from the configured capabilities rather than the current ones, so what a request turns off
// at run time stays on offer here.
void _NicOffloadSetDefaultCfg(NicCtx* Adapter)
{
    _BuildConfig(Adapter, &Adapter->DefaultOffloadConfig, Adapter->Config.OffloadCaps, FALSE);
}

// Describes the adapter more widely than the configurations do. The capability bits still decide
// on checksums, large send and TCP connections, but receive coalescing and encapsulation are
// reported whatever the configuration says.
void _NicOffloadSetHwCaps(NicCtx* Adapter)
{
    const ULONG caps = Adapter->CurrentOffloadCaps;
    NDIS_OFFLOAD* hw = &Adapter->HwOffloadCapabilities;
    RtlZeroMemory(hw, sizeof(*hw));
    _NicOffloadHeader(Adapter, &hw->Header);

    // A single checksum bit is enough to report the full set for both directions and both IP
    // versions, because this record tells what can be done and not what is switched on.
    if ((caps & G7NIC_OFFLOAD_CHECKSUMS) != 0) {
        NDIS_TCP_IP_CHECKSUM_OFFLOAD& c = hw->Checksum;
        c.IPv4Transmit.Encapsulation = c.IPv4Receive.Encapsulation = kEncap8023Tagged;
        c.IPv6Transmit.Encapsulation = c.IPv6Receive.Encapsulation = kEncap8023Tagged;
        c.IPv4Transmit.IpOptionsSupported = c.IPv4Receive.IpOptionsSupported = NDIS_OFFLOAD_SUPPORTED;
        c.IPv4Transmit.TcpOptionsSupported = c.IPv4Receive.TcpOptionsSupported = NDIS_OFFLOAD_SUPPORTED;
        c.IPv4Transmit.TcpChecksum = c.IPv4Receive.TcpChecksum = NDIS_OFFLOAD_SUPPORTED;
        c.IPv4Transmit.UdpChecksum = c.IPv4Receive.UdpChecksum = NDIS_OFFLOAD_SUPPORTED;
        c.IPv4Transmit.IpChecksum = c.IPv4Receive.IpChecksum = NDIS_OFFLOAD_SUPPORTED;
        c.IPv6Transmit.TcpOptionsSupported = c.IPv6Receive.TcpOptionsSupported = NDIS_OFFLOAD_SUPPORTED;
        c.IPv6Transmit.TcpChecksum = c.IPv6Receive.TcpChecksum = NDIS_OFFLOAD_SUPPORTED;
        c.IPv6Transmit.UdpChecksum = c.IPv6Receive.UdpChecksum = NDIS_OFFLOAD_SUPPORTED;
    }
    _FillLso(hw, caps, kEncap8023Tagged, kEncap8023Tagged);
    // IPsec is never allowed by the configuration, and nothing says what the adapter
    // would offer: its fields stay 0.
    hw->Rsc.IPv4.Enabled = TRUE;
    hw->Rsc.IPv6.Enabled = TRUE;
    // Below G8 the encapsulation records and types stay 0 from the zeroing above.
    if (G7Nic_ChipGeneration(&Adapter->Common) >= G7NIC_CHIP_G8) {
        _FillNvgre(Adapter, &hw->EncapsulatedPacketTaskOffloadGre, TRUE, TRUE, TRUE);
        _FillVxlan(Adapter, &hw->EncapsulatedPacketTaskOffloadVxlan, TRUE, TRUE, TRUE);
        hw->EncapsulationTypes = NDIS_ENCAPSULATION_TYPE_GRE_MAC | NDIS_ENCAPSULATION_TYPE_VXLAN;
    }

    // A record of its own, apart from DefaultTcpConnectionOffload, so building a configuration
    // later does not disturb it.
    NDIS_TCP_CONNECTION_OFFLOAD& t = Adapter->HwTcpConnectionOffload;
    RtlZeroMemory(&t, sizeof(t));
    t.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    t.Header.Revision = NDIS_TCP_CONNECTION_OFFLOAD_REVISION_1;
    t.Header.Size = NDIS_SIZEOF_TCP_CONNECTION_OFFLOAD_REVISION_1;
    if ((caps & G7NIC_OFFLOAD_TCP_OFFLOAD) != 0) {
        t.Encapsulation = kTcpConnectionEncap;
        t.SupportIPv4 = NDIS_OFFLOAD_SUPPORTED;
        ULONG max = Adapter->Config.MaxOfldTcpConnections;
        t.TcpConnectionOffloadCapacity = max < G7NIC_MAX_REPORTED_OFFLOAD_CONNECTIONS ? max
                                                                                     : G7NIC_MAX_REPORTED_OFFLOAD_CONNECTIONS;
    }
}

// Prepares the offload records and registers them with NDIS. The order matters: the encapsulation
// words come first because the configuration builders read them, and the registration comes last
// because it passes pointers to the finished records. If NDIS refuses, its status is logged and
// returned, and the records stay filled.
NTSTATUS G7Nic_NicSetupOffload(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    NDIS_OFFLOAD_ENCAPSULATION& e = Adapter->HwEncapOffload;
    RtlZeroMemory(&e, sizeof(e));
    e.Header.Type = NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION;
    e.Header.Revision = NDIS_OFFLOAD_ENCAPSULATION_REVISION_1;
    e.Header.Size = NDIS_SIZEOF_OFFLOAD_ENCAPSULATION_REVISION_1;
    // Only the setting 1 selects the plain word 1; any other value, 0 included, gives the tagged
    // word 14.
    const ULONG type = Adapter->Config.OffloadEncapType == 1 ? kEncapNone : kEncap8023Tagged;
    e.IPv4.Enabled = e.IPv6.Enabled = NDIS_OFFLOAD_SET_ON;
    e.IPv4.EncapsulationType = e.IPv6.EncapsulationType = type;

    // The current configuration first: the default one then leaves its own TCP
    // connection record behind for the registration.
    _NicOffloadSetCurrentCfg(Adapter);
    _NicOffloadSetHwCaps(Adapter);
    _NicOffloadSetDefaultCfg(Adapter);

    NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES attributes;
    RtlZeroMemory(&attributes, sizeof(attributes));
    attributes.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES;
    attributes.Header.Revision = NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES_REVISION_1;
    attributes.Header.Size = NDIS_SIZEOF_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES_REVISION_1;
    attributes.DefaultOffloadConfiguration = &Adapter->DefaultOffloadConfig;
    attributes.HardwareOffloadCapabilities = &Adapter->HwOffloadCapabilities;
    // Without chimney the two TCP pointers stay NULL from the zeroing, so the registration carries
    // no connection offload even though both records have been built.
    if (Adapter->Config.fEnableChimney != 0) {
        attributes.DefaultTcpConnectionOffloadConfiguration = &Adapter->DefaultTcpConnectionOffload;
        attributes.TcpConnectionOffloadHardwareCapabilities = &Adapter->HwTcpConnectionOffload;
    }
    NDIS_STATUS status =
        NdisMSetMiniportAttributes(Adapter->AdapterHandle, (PNDIS_MINIPORT_ADAPTER_ATTRIBUTES)&attributes);
    if (status != NDIS_STATUS_SUCCESS)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%d] NdisMSetMiniportAttributes(offload) failed %#x\n",
                 (int)_AdapterNumber(Adapter), status);
    return status;
}

// Handles a request in three stages: check it against the configured capabilities, apply it to a
// copy of the current ones, then start or stop encapsulation and rebuild the current
// configuration. A refusal comes before the first change. After that the call succeeds even if a
// steering filter cannot be made.
NTSTATUS G7Nic_NicSetOffloadParameters(NicCtx* Adapter, PNDIS_OFFLOAD_PARAMETERS Parameters)
{
    if (Adapter == NULL || Parameters == NULL) return STATUS_INVALID_PARAMETER;
    const NDIS_OFFLOAD_PARAMETERS& p = *Parameters;
    const NicConfig& cfg = Adapter->Config;
    const ULONG allowed = cfg.OffloadCaps;
    // Fields past the record's revision are not there: they ask for no change.
    const BOOLEAN hasRev3 = p.Header.Size >= NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_3;
    const BOOLEAN hasRev4 = p.Header.Size >= NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_4;
    // 0 means no change for these fields, so a shorter record passes the checks and leaves the
    // matching offloads alone.
    const UCHAR rscV4 = hasRev3 ? p.RscIPv4 : 0;
    const UCHAR rscV6 = hasRev3 ? p.RscIPv6 : 0;
    const UCHAR encap = hasRev3 ? p.EncapsulatedPacketTaskOffload : 0;
    const UCHAR encapTypes = hasRev3 ? p.EncapsulationTypes : 0;
    const USHORT vxlanPort = hasRev4 ? p.VxlanUDPPortNumber : 0;

    // Only requests to enable something can clear this; turning an offload off needs no
    // permission. Nothing in the adapter has changed yet, so a refused request leaves all offloads
    // as they were.
    BOOLEAN ok = TRUE;
    const UCHAR v4Fields[] = {p.IPv4Checksum, p.TCPIPv4Checksum, p.UDPIPv4Checksum};
    const UCHAR v6Fields[] = {p.TCPIPv6Checksum, p.UDPIPv6Checksum};
    for (UCHAR v : v4Fields) {
        if (_AsksTx(v) && (allowed & G7NIC_OFFLOAD_IPV4_CHECKSUM_TX) == 0) ok = FALSE;
        if (_AsksRx(v) && (allowed & G7NIC_OFFLOAD_IPV4_CHECKSUM_RX) == 0) ok = FALSE;
    }
    for (UCHAR v : v6Fields) {
        if (_AsksTx(v) && (allowed & G7NIC_OFFLOAD_TCPV6_CHECKSUM_TX) == 0) ok = FALSE;
        if (_AsksRx(v) && (allowed & G7NIC_OFFLOAD_TCPV6_CHECKSUM_RX) == 0) ok = FALSE;
    }
    if (p.LsoV1 == NDIS_OFFLOAD_PARAMETERS_LSOV1_ENABLED && (allowed & G7NIC_OFFLOAD_LSO_V1) == 0) ok = FALSE;
    if ((p.LsoV2IPv4 == NDIS_OFFLOAD_PARAMETERS_LSOV2_ENABLED || p.LsoV2IPv6 == NDIS_OFFLOAD_PARAMETERS_LSOV2_ENABLED) &&
        (allowed & G7NIC_OFFLOAD_LSO) == 0)
        ok = FALSE;
    // One configured encapsulation is enough to pass. If the request also names the type that is
    // not configured, that type is skipped further down and the call still succeeds.
    if (encap == NDIS_OFFLOAD_SET_ON && cfg.fEnableNvgre == 0 && cfg.fEnableVxLan == 0) ok = FALSE;
    if (rscV4 == NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED && (allowed & G7NIC_OFFLOAD_RSC_IPV4) == 0) ok = FALSE;
    if (rscV6 == NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED && (allowed & G7NIC_OFFLOAD_RSC_IPV6) == 0) ok = FALSE;
    if (!ok) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_OID, "[nic%u] offload parameters ask for what is not allowed (%#x)\n",
                 _AdapterNumber(Adapter), allowed);
        return STATUS_NOT_SUPPORTED;
    }

    // The changes are collected in a local copy, so the adapter's word goes from the old set to
    // the new one in a single store.
    ULONG caps = Adapter->CurrentOffloadCaps;
    _ApplyChecksum(&caps, p.IPv4Checksum, G7NIC_OFFLOAD_IPV4_CHECKSUM_TX, G7NIC_OFFLOAD_IPV4_CHECKSUM_RX);
    _ApplyChecksum(&caps, p.TCPIPv4Checksum, G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX, G7NIC_OFFLOAD_TCPV4_CHECKSUM_RX);
    _ApplyChecksum(&caps, p.UDPIPv4Checksum, G7NIC_OFFLOAD_UDPV4_CHECKSUM_TX, G7NIC_OFFLOAD_UDPV4_CHECKSUM_RX);
    _ApplyChecksum(&caps, p.TCPIPv6Checksum, G7NIC_OFFLOAD_TCPV6_CHECKSUM_TX, G7NIC_OFFLOAD_TCPV6_CHECKSUM_RX);
    _ApplyChecksum(&caps, p.UDPIPv6Checksum, G7NIC_OFFLOAD_UDPV6_CHECKSUM_TX, G7NIC_OFFLOAD_UDPV6_CHECKSUM_RX);
    // One bit serves large send for both versions of IP.
    if (p.LsoV2IPv4 == NDIS_OFFLOAD_PARAMETERS_LSOV2_ENABLED || p.LsoV2IPv6 == NDIS_OFFLOAD_PARAMETERS_LSOV2_ENABLED)
        caps |= G7NIC_OFFLOAD_LSO;
    else if (p.LsoV2IPv4 == NDIS_OFFLOAD_PARAMETERS_LSOV2_DISABLED ||
             p.LsoV2IPv6 == NDIS_OFFLOAD_PARAMETERS_LSOV2_DISABLED)
        caps &= ~G7NIC_OFFLOAD_LSO;
    _ApplyRsc(&caps, rscV4, G7NIC_OFFLOAD_RSC_IPV4);
    _ApplyRsc(&caps, rscV6, G7NIC_OFFLOAD_RSC_IPV6);
    // Has to come before the encapsulation part, which changes CurrentOffloadCaps directly.
    // Storing the copy afterwards would put back the old running bits.
    Adapter->CurrentOffloadCaps = caps;

    if (encap == NDIS_OFFLOAD_SET_ON) {
        // The request itself succeeds; a steering failure on G7/G8 is logged.
        if ((encapTypes & NDIS_ENCAPSULATION_TYPE_GRE_MAC) != 0 && cfg.fEnableNvgre != 0) {
            // Set whether or not the steering works out, since G7Nic_NicRestartEncapSteering uses
            // this bit to find what it has to start again.
            _SetCapsBits(Adapter, G7NIC_OFFLOAD_NVGRE_RUNNING);
            if (_SteersEncap(Adapter)) _StartEncapSteering(Adapter, G7NIC_OFFLOAD_NVGRE_RUNNING);
        }
        if ((encapTypes & NDIS_ENCAPSULATION_TYPE_VXLAN) != 0 && cfg.fEnableVxLan != 0) {
            _SetCapsBits(Adapter, G7NIC_OFFLOAD_VXLAN_RUNNING);
            // A port of 0 keeps the one in use. The store comes before the rebuild at the end, so
            // the new configuration announces the new port.
            if (vxlanPort != 0) Adapter->Config.VxLanPort = vxlanPort;
            if (_SteersEncap(Adapter)) _StartEncapSteering(Adapter, G7NIC_OFFLOAD_VXLAN_RUNNING);
        }
    } else if (encap == NDIS_OFFLOAD_SET_OFF) {
        // The filters go first, while the running bit still says there may be some. The results
        // are dropped, and the bits are cleared below in either case.
        if ((Adapter->CurrentOffloadCaps & G7NIC_OFFLOAD_NVGRE_RUNNING) != 0) (void)G7Nic_NicStopNvgre(Adapter);
        if ((Adapter->CurrentOffloadCaps & G7NIC_OFFLOAD_VXLAN_RUNNING) != 0) (void)G7Nic_NicStopVxlan(Adapter);
        const ULONG bits = G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING;
        Adapter->CurrentOffloadCaps &= ~bits;
        Adapter->Config.OffloadCaps &= ~bits;
    }

    // Last, so that the configuration takes in the capability bits, the running encapsulations and
    // the port together.
    _NicOffloadSetCurrentCfg(Adapter);
    return STATUS_SUCCESS;
}

// Switches the encapsulation words of the current configuration on or off per IP version. Only the
// Enabled fields of the request are read; the word itself comes from HwEncapOffload. The effect
// lasts until the next _NicOffloadSetCurrentCfg, which writes the words again from the
// capabilities alone.
NTSTATUS G7Nic_NicSetPacketEncapsulation(NicCtx* Adapter, PNDIS_OFFLOAD_ENCAPSULATION Encapsulation)
{
    if (Adapter == NULL || Encapsulation == NULL) return STATUS_INVALID_PARAMETER;
    // Rebuilding first removes the zeros of an earlier call, so a version that was switched off
    // before can come back.
    _NicOffloadSetCurrentCfg(Adapter);
    const ULONG caps = Adapter->CurrentOffloadCaps;
    NDIS_OFFLOAD& cur = Adapter->CurrentOffloadConfig;
    // Any value other than NDIS_OFFLOAD_SET_ON counts as off, no change included.
    const BOOLEAN v4 = Encapsulation->IPv4.Enabled == NDIS_OFFLOAD_SET_ON;
    const BOOLEAN v6 = Encapsulation->IPv6.Enabled == NDIS_OFFLOAD_SET_ON;
    const ULONG typeV4 = Adapter->HwEncapOffload.IPv4.EncapsulationType;
    const ULONG typeV6 = Adapter->HwEncapOffload.IPv6.EncapsulationType;
    // The comparison and the && bind before the ?:, so the word is used only if the version is on
    // and one of its checksum bits is set. With IPv4 on, IPv6 off and the word 14, csumV4 is 14
    // and csumV6 is 0.
    const ULONG csumV4 = v4 && (caps & G7NIC_OFFLOAD_IPV4_CHECKSUMS) != 0 ? typeV4 : 0;
    const ULONG csumV6 = v6 && (caps & G7NIC_OFFLOAD_IPV6_CHECKSUMS) != 0 ? typeV6 : 0;
    cur.Checksum.IPv4Transmit.Encapsulation = cur.Checksum.IPv4Receive.Encapsulation = csumV4;
    cur.Checksum.IPv6Transmit.Encapsulation = cur.Checksum.IPv6Receive.Encapsulation = csumV6;
    cur.LsoV2.IPv4.Encapsulation = v4 && (caps & G7NIC_OFFLOAD_LSO) != 0 ? typeV4 : 0;
    cur.LsoV2.IPv6.Encapsulation = v6 && (caps & G7NIC_OFFLOAD_LSO) != 0 ? typeV6 : 0;
    return STATUS_SUCCESS;
}

// Collects the SR-IOV, receive filter and QoS capabilities through the adapter's own table, so
// DriverContext and NicModeOps must be set before the call. The results of the steps are dropped
// on purpose: a missing capability does not stop the adapter, and only a NULL adapter gives an
// error.
NTSTATUS G7Nic_NicSetupHwAssistCaps(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    if (Adapter->DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_630) {
        // An adapter without SR-IOV capabilities still runs: the blocks stay empty.
        (void)Adapter->NicModeOps->SetupSriov(Adapter);
        // A function the bus offers SR-IOV reports its receive filters with its VPorts.
        if ((Adapter->ChildRecord.CapabilityFlags & VBD_CAP_SRIOV) == 0)
            (void)Adapter->NicModeOps->SetupRxFilterCaps(Adapter);
        (void)G7NIC_SetupQosCapabilities(Adapter);
    } else {
        (void)Adapter->NicModeOps->SetupRxFilterCaps(Adapter);
    }
    return STATUS_SUCCESS;
}

// Gives the queue both NVGRE filter ids or neither. The fields are overwritten without a look at
// their old values, so ids from an earlier call must have been returned, or they are lost.
NTSTATUS G7Nic_NicAllocNvgreFilt(NicCtx* Adapter, NicRespQue* Queue)
{
    Queue->NvgreIpv4FilterId = _TakeFtid(Adapter, FILTER_FAMILY_IPV4);
    Queue->NvgreIpv6FilterId = _TakeFtid(Adapter, FILTER_FAMILY_IPV6);
    if (Queue->NvgreIpv4FilterId != G7NIC_IP_FILTER_UNUSED && Queue->NvgreIpv6FilterId != G7NIC_IP_FILTER_UNUSED)
        return STATUS_SUCCESS;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] - Failed to allocate Nvgre ftid\n", _AdapterNumber(Adapter));
    // Half a pair steers nothing: the id that was had goes back.
    G7Nic_NicFreeNvgreFilt(Adapter, Queue);
    return STATUS_UNSUCCESSFUL;
}

// One id of the IPv4 family is enough, as G7Nic_NicSetupVxlan makes a single filter per queue. On
// failure the field already holds the unused marker, so there is nothing to give back.
NTSTATUS G7Nic_NicAllocVxlanFilt(NicCtx* Adapter, NicRespQue* Queue)
{
    Queue->VxlanFilterId = _TakeFtid(Adapter, FILTER_FAMILY_IPV4);
    if (Queue->VxlanFilterId != G7NIC_IP_FILTER_UNUSED) return STATUS_SUCCESS;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] - Failed to allocate Vxlan ftid\n", _AdapterNumber(Adapter));
    return STATUS_UNSUCCESSFUL;
}

// Stop the steering before this call: G7Nic_NicStopNvgre finds the filters by these ids and passes
// over a slot that is marked unused. A queue that holds one id or none is accepted.
void G7Nic_NicFreeNvgreFilt(NicCtx* Adapter, NicRespQue* Queue)
{
    _ReturnFtid(Adapter, &Queue->NvgreIpv4FilterId, FILTER_FAMILY_IPV4);
    _ReturnFtid(Adapter, &Queue->NvgreIpv6FilterId, FILTER_FAMILY_IPV6);
}

// The same order holds as for NVGRE: G7Nic_NicStopVxlan needs the id to find its filter.
void G7Nic_NicFreeVxlanFilt(NicCtx* Adapter, NicRespQue* Queue)
{
    _ReturnFtid(Adapter, &Queue->VxlanFilterId, FILTER_FAMILY_IPV4);
}

// Success needs both filters. If the IPv4 filter could not be created, IPv6 is not tried; if it
// was created but refused or not answered, IPv6 is still started and the result is a failure all
// the same. A filter that did start is left in place.
NTSTATUS G7Nic_NicSetupNvgre(NicCtx* Adapter, NicRespQue* Queue)
{
    FilterStart v4 = _StartSteeringFilter(Adapter, Queue, Queue->NvgreIpv4FilterId, FALSE, 0);
    if (v4 == FilterStart::NotCreated) return STATUS_UNSUCCESSFUL;
    FilterStart v6 = _StartSteeringFilter(Adapter, Queue, Queue->NvgreIpv6FilterId, FALSE, 1);
    return v4 == FilterStart::Started && v6 == FilterStart::Started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS G7Nic_NicSetupVxlan(NicCtx* Adapter, NicRespQue* Queue)
{
    return _StartSteeringFilter(Adapter, Queue, Queue->VxlanFilterId, TRUE, 0) == FilterStart::Started
               ? STATUS_SUCCESS
               : STATUS_UNSUCCESSFUL;
}

// Makes the filters again for each encapsulation whose running bit is set, from the ids the queues
// still hold. It has no result: a queue that fails is only logged.
void G7Nic_NicRestartEncapSteering(NicCtx* Adapter)
{
    if (!_SteersEncap(Adapter)) return;
    static const ULONG kRunningBits[] = {G7NIC_OFFLOAD_NVGRE_RUNNING, G7NIC_OFFLOAD_VXLAN_RUNNING};
    for (ULONG bit : kRunningBits)
        if ((Adapter->CurrentOffloadCaps & bit) != 0) _StartEncapSteering(Adapter, bit);
}

// Ends at the first filter that cannot be removed, leaving the later queues untouched. The running
// bit and the filter ids are not changed here: the caller clears the bit, and the ids stay with
// the queues for the next start.
NTSTATUS G7Nic_NicStopNvgre(NicCtx* Adapter)
{
    for (ULONG i = 0; i < Adapter->QueueCounts.RxNvgre; i++) {
        NicRespQue* q = _NvgreQueue(Adapter, i);
        if (!NT_SUCCESS(_RemoveSteeringFilter(Adapter, q->NvgreIpv4FilterId))) return STATUS_UNSUCCESSFUL;
        if (!NT_SUCCESS(_RemoveSteeringFilter(Adapter, q->NvgreIpv6FilterId))) return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Walks the NVGRE queues because VXLAN shares them, and like the NVGRE stop it ends at the first
// failure.
NTSTATUS G7Nic_NicStopVxlan(NicCtx* Adapter)
{
    for (ULONG i = 0; i < Adapter->QueueCounts.RxNvgre; i++)
        if (!NT_SUCCESS(_RemoveSteeringFilter(Adapter, _NvgreQueue(Adapter, i)->VxlanFilterId)))
            return STATUS_UNSUCCESSFUL;
    return STATUS_SUCCESS;
}
