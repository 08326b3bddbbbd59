// Transmit work requests of the Ethernet path: the bytes of each request, written into
// the descriptors the transmit service reserved, then the header, then the doorbell.
#include "nic/tx_wr.h"

#include <string.h>

#include <g7_formats.h>

#include "nic/adapter.h"
#include "nic/config.h"
#include "nic/mode_ops.h"
#include "nic/queues.h"
#include "nic/send.h"
#include "nic/trace_log.h"

namespace {

constexpr ULONG kFlitSize = 8;
constexpr ULONG kCplSize = 16;  // the large-send CPL and TX_PKT_XT

// Work-request header words.
constexpr ULONG kEthTxWrOpcode = 8;     // the fixed header of the G7/G8 encapsulated and forward requests
constexpr ULONG kEncapLsoWrOpcode = 0x1C;
constexpr ULONG kEncapLsoWrSize = 32;
constexpr ULONG kWrUpdateRequest = 0x40000000;
constexpr ULONG kWrUpdateInterrupt = 0x80000000;

// CPL opcodes and bits.
constexpr ULONG kCplLso = 0xED;
constexpr ULONG kCplTunnelLso = 0xEC;
constexpr ULONG kCplTunnelLsoSize = 32;
constexpr ULONG kCplTxPktXt = 0xEE;
constexpr ULONG kLsoFirstSlice = 1u << 23;
constexpr ULONG kLsoLastSlice = 1u << 22;
constexpr ULONG kLsoIpv6 = 1u << 20;
constexpr ULONG kTxPktTimestamp = 1u << 23;
constexpr ULONG kUlptxSgl = 0x82;

// Checksum control word.
constexpr ULONG64 kCsumL4Off = 1ull << 63;
constexpr ULONG64 kCsumIpOff = 1ull << 62;
constexpr ULONG64 kCsumVlanInsert = 1ull << 60;
constexpr ULONG kCsumTciShift = 44;
constexpr ULONG kCsumTypeTcpV4 = 8;
constexpr ULONG kCsumTypeUdpV4 = 9;
constexpr ULONG kCsumTypeTcpV6 = 10;
constexpr ULONG kCsumTypeUdpV6 = 11;
constexpr ULONG kCsumTypeIpOnly = 12;

// The checksum request bits of the NBL's TcpIpChecksum information.
constexpr ULONG kCsumReqIpv4 = 0x1;
constexpr ULONG kCsumReqIpv6 = 0x2;
constexpr ULONG kCsumReqTcp = 0x4;
constexpr ULONG kCsumReqUdp = 0x8;
constexpr ULONG kCsumReqIp = 0x10;
constexpr ULONG kCsumReqAny = kCsumReqTcp | kCsumReqUdp | kCsumReqIp;

// The data path's timestamp configuration: hardware transmit timestamps on request.
constexpr ULONG kTimestampTxHwOnRequest = 0x400;

constexpr ULONG kImmediateBufferSize = 256;
constexpr ULONG kSglStagingSize = 512;
// The most header bytes a G7/G8 encapsulated large send carries as immediate data: the
// header size the adapter reports to NDIS for encapsulated frames.
constexpr ULONG kMaxEncapHeaderBytes = 256;

struct CsumRow {
    ULONG Ipv6;
    ULONG Request;
    ULONG EnableBit;  // 0: needs none
    ULONG Type;
};
constexpr CsumRow kCsumRows[] = {
    {0, kCsumReqTcp, G7NIC_OFFLOAD_TCPV4_CHECKSUM_TX, kCsumTypeTcpV4},
    {0, kCsumReqUdp, G7NIC_OFFLOAD_UDPV4_CHECKSUM_TX, kCsumTypeUdpV4},
    {0, kCsumReqIp, G7NIC_OFFLOAD_IPV4_CHECKSUM_TX, kCsumTypeIpOnly},
    {1, kCsumReqTcp, G7NIC_OFFLOAD_TCPV6_CHECKSUM_TX, kCsumTypeTcpV6},
    {1, kCsumReqUdp, G7NIC_OFFLOAD_UDPV6_CHECKSUM_TX, kCsumTypeUdpV6},
    {1, kCsumReqIp, 0, kCsumTypeIpOnly},
};

// Where a descriptor reservation lies in its ring.
struct TxRing {
    PUCHAR First;  // the request's first descriptor
    PUCHAR End;    // the ring end (the status page)
    PUCHAR Wrap;   // the ring start when the request crosses the end, else NULL
};

// What a request adds to its queue's counters once it is rung.
struct TxWrCounts {
    BOOLEAN Checksum;
    BOOLEAN Vlan;
};

}  // namespace

BOOLEAN G7Nic_IsImmediateTx(ULONG Length) { return Length <= G7NIC_MAX_IMMEDIATE_TX_LENGTH; }

static ULONG _AdapterNumber(NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

static PUCHAR _RingEnd(NicTxQue* Queue)
{
    return (PUCHAR)Queue->Header.HwRingBase + (ULONG64)Queue->Header.ElementCount * Queue->Header.HwElementSize;
}

// A position past the ring end continues at the ring start.
static PUCHAR _Wrapped(PUCHAR Position, const TxRing& Ring)
{
    if (Position >= Ring.End && Ring.Wrap != NULL) return Ring.Wrap + (Position - Ring.End);
    return Position;
}

// Copies Length bytes to Dest, continuing at Wrap at End; returns the position after.
static PUCHAR _CopyToRing(PUCHAR Dest, const UCHAR* Source, ULONG Length, PUCHAR End, PUCHAR Wrap)
{
    if (Dest >= End && Wrap != NULL) Dest = Wrap + (Dest - End);
    ULONG first = Length;
    if (Wrap != NULL && Dest < End && (ULONG64)(End - Dest) < Length) first = (ULONG)(End - Dest);
    memcpy(Dest, Source, first);
    if (first == Length) return Dest + Length;
    memcpy(Wrap, Source + first, Length - first);
    return Wrap + (Length - first);
}

static ULONG _BeStored32(ULONG Value)
{
    // The header writers store their words as given: hand them in adapter byte order.
    UCHAR bytes[4];
    G7PutBe32(bytes, Value);
    ULONG stored;
    memcpy(&stored, bytes, sizeof(stored));
    return stored;
}

static ULONG _EthCodeShift(NicCtx* Adapter)
{
    return G7Nic_ChipGeneration(&Adapter->Common) == G7NIC_CHIP_G9 ? 32 : 34;
}

static ULONG64 _CsumWord(NicCtx* Adapter, ULONG Type, ULONG EthLenCode, ULONG IpHdrLen)
{
    ULONG64 word = ((ULONG64)Type << 20 | IpHdrLen) << 20 | (ULONG64)EthLenCode << _EthCodeShift(Adapter);
    if (Type == kCsumTypeIpOnly) word |= kCsumL4Off;
    return word;
}

// The first row of the family (IPv4 rows or IPv6 rows) that the request and the
// enabled offloads select; 0 for none.
static ULONG _CsumType(NicCtx* Adapter, ULONG ChecksumInfo, BOOLEAN UseIpv4, BOOLEAN UseIpv6)
{
    const ULONG enabled = Adapter->CurrentOffloadCaps;
    for (const CsumRow& row : kCsumRows) {
        if (!(row.Ipv6 ? UseIpv6 : UseIpv4)) continue;
        if ((ChecksumInfo & row.Request) == 0) continue;
        if (row.EnableBit != 0 && (enabled & row.EnableBit) == 0) continue;
        return row.Type;
    }
    return 0;
}

void _NicGetTxCsumCtrl(NicCtx* Adapter, ULONG ChecksumInfo, ULONG EthLenCode, ULONG IpHdrLen, ULONG Reserved,
                       PULONG64 CsumCtrl)
{
    UNREFERENCED_PARAMETER(Reserved);
    ULONG type = _CsumType(Adapter, ChecksumInfo, (ChecksumInfo & kCsumReqIpv4) != 0,
                           (ChecksumInfo & kCsumReqIpv6) != 0);
    *CsumCtrl = type == 0 ? kCsumL4Off : _CsumWord(Adapter, type, EthLenCode, IpHdrLen);
}

void _NicGetTxCsumCtrlEncap(NicCtx* Adapter, ULONG ChecksumInfo, ULONG EthLenCode, ULONG IpHdrLen, ULONG Reserved,
                            PULONG64 CsumCtrl, BOOLEAN InnerIpv6)
{
    UNREFERENCED_PARAMETER(Reserved);
    // The inner IP version alone picks the rows: an inner IPv4 frame given an IPv6
    // checksum type (when the IPv4 header offload is off) would leave with its TCP or UDP
    // checksum taken over the wrong pseudo-header.
    const BOOLEAN ipv4Rows = !InnerIpv6;
    ULONG type = _CsumType(Adapter, ChecksumInfo, ipv4Rows, !ipv4Rows);
    *CsumCtrl = type == 0 ? kCsumL4Off : _CsumWord(Adapter, type, EthLenCode, IpHdrLen);
}

void _NicNumTxFlits(const NicCtx* Adapter, ULONG Nsge, ULONG Length, BOOLEAN Lso, PULONG Flits, BOOLEAN Encapsulated)
{
    // A large send never travels as immediate data (its request carries the large-send
    // CPL and a list), so its size is never the immediate one, however short the frame.
    if (!Lso && Adapter->NicModeOps->CanSendImmediate(Length)) {
        *Flits = (Length + 39) / kFlitSize;
        return;
    }
    // The header bytes an encapsulated large send copies as immediate data are added by
    // the caller, which knows them.
    if (Lso && Encapsulated) {
        *Flits = G7Nic_SglFlits(Nsge) + 6;
        return;
    }
    *Flits = G7Nic_SglFlits(Nsge) + Adapter->NicModeOps->TxPktWrHdrLen / kFlitSize + 2 + (Lso ? 2 : 0);
}

ULONG G7Nic_GetTxChan(lld_port* Port)
{
    // The bus names the port's transmit channel in the first of the port's channel fields.
    return Port->PortChannel[0];
}

NTSTATUS _NicSendImmData(NicTxQue* Queue, ULONG Length, PNET_BUFFER Nb, PUCHAR Dest, PUCHAR WrapBase)
{
    if (Length > kImmediateBufferSize) return STATUS_INSUFFICIENT_RESOURCES;
    UCHAR local[kImmediateBufferSize];
    const UCHAR* data = (const UCHAR*)NdisGetDataBuffer(Nb, Length, local, 1, 0);
    if (data == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    _CopyToRing(Dest, data, Length, _RingEnd(Queue), WrapBase);
    return STATUS_SUCCESS;
}

static BOOLEAN _SgeValid(const SCATTER_GATHER_ELEMENT& Element)
{
    return Element.Length != 0 && Element.Address.QuadPart != 0;
}

static unsigned long long _SgeAddress(const SCATTER_GATHER_ELEMENT& Element)
{
    return (unsigned long long)Element.Address.QuadPart;
}

NTSTATUS _NicWriteSgl(NicCtx* Adapter, PSCATTER_GATHER_ELEMENT First, ULONG TotalLength, ULONG Nsge,
                      PUCHAR RingEnd, PUCHAR Dest, PUCHAR WrEnd, PUCHAR WrapBase)
{
    const int n = (int)_AdapterNumber(Adapter);
    if (Nsge == 0 || First == NULL) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_TX, "[nic%d] Invalid SG Entry. Len=%u Addr=%#llx\n", n, 0u, 0ull);
        return STATUS_UNSUCCESSFUL;
    }
    if (Dest >= RingEnd && WrapBase != NULL) Dest = WrapBase + (Dest - RingEnd);
    const ULONG bytes = G7Nic_SglFlits(Nsge) * kFlitSize;
    UCHAR staging[kSglStagingSize];
    const BOOLEAN staged = WrEnd > RingEnd;
    if (staged && (WrapBase == NULL || bytes > kSglStagingSize)) return STATUS_UNSUCCESSFUL;
    PUCHAR out = staged ? staging : Dest;

    const SCATTER_GATHER_ELEMENT& head = First[0];
    if (!_SgeValid(head)) {
        G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_TX, "[nic%d] Invalid SG Entry. Len=%u Addr=%#llx\n", n, head.Length,
                 _SgeAddress(head));
        return STATUS_UNSUCCESSFUL;
    }
    G7PutBe32(out, kUlptxSgl << 24 | Nsge);
    G7PutBe32(out + 4, head.Length);
    G7PutBe64(out + 8, (ULONG64)head.Address.QuadPart);
    ULONG64 sum = head.Length;
    PUCHAR pos = out + 16;
    ULONG i = 1;
    for (; i + 1 < Nsge; i += 2) {
        const SCATTER_GATHER_ELEMENT& a = First[i];
        const SCATTER_GATHER_ELEMENT& b = First[i + 1];
        if (!_SgeValid(a) || !_SgeValid(b)) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_TX,
                     "[nic%d] Invalid SG Entrycurelem.len: %u, curelem.addr: %#llxnextelem.len: %u, nextelem.addr: "
                     "%#llx\n",
                     n, a.Length, _SgeAddress(a), b.Length, _SgeAddress(b));
            return STATUS_UNSUCCESSFUL;
        }
        G7PutBe32(pos, a.Length);
        G7PutBe32(pos + 4, b.Length);
        G7PutBe64(pos + 8, (ULONG64)a.Address.QuadPart);
        G7PutBe64(pos + 16, (ULONG64)b.Address.QuadPart);
        pos += 24;
        sum += (ULONG64)a.Length + b.Length;
    }
    if (i < Nsge) {
        const SCATTER_GATHER_ELEMENT& last = First[i];
        if (!_SgeValid(last)) {
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_TX,
                     "[nic%d] Invalid SG Entry. curelem.len=%u curclem.addr=%#llx\n", n, last.Length,
                     _SgeAddress(last));
            return STATUS_UNSUCCESSFUL;
        }
        G7PutBe32(pos, last.Length);
        G7PutBe32(pos + 4, 0);
        G7PutBe64(pos + 8, (ULONG64)last.Address.QuadPart);
        pos += 16;
        sum += last.Length;
    }
    if (sum != TotalLength) {
        if (Nsge == 1)
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_TX, "[nic%d] Cur Len(%u) != Total Len(%u)\n", n, (ULONG)sum,
                     TotalLength);
        else
            G7_TRACE(TRACE_LEVEL_WARNING, TRACE_FLAG_TX, "[nic%d] CurPkt Len(%u) != Total Len(%u)\n", n, (ULONG)sum,
                     TotalLength);
        return STATUS_UNSUCCESSFUL;
    }
    if (staged) _CopyToRing(Dest, staging, bytes, RingEnd, WrapBase);
    return STATUS_SUCCESS;
}

// The VLAN tag of a frame: the NBL's own when it names a VLAN, else the VlanID keyword
// with the NBL's priority; 0 for none.
static USHORT _TxVlanTci(NicCtx* Adapter, PNET_BUFFER_LIST Nbl)
{
    NDIS_NET_BUFFER_LIST_8021Q_INFO tag;
    tag.Value = NET_BUFFER_LIST_INFO(Nbl, Ieee8021QNetBufferListInfo);
    const ULONG priority = tag.TagHeader.UserPriority;
    if (tag.TagHeader.VlanId != 0)
        return (USHORT)(priority << 13 | (ULONG)tag.TagHeader.CanonicalFormatId << 12 | tag.TagHeader.VlanId);
    if (Adapter->Config.VlanID != 0 || priority != 0)
        return (USHORT)(priority << 13 | (Adapter->Config.VlanID & 0xFFF));
    return 0;
}

static ULONG64 _WithVlan(ULONG64 CsumCtrl, USHORT Tci, TxWrCounts* Counts)
{
    if (Tci == 0) return CsumCtrl;
    Counts->Vlan = TRUE;
    return CsumCtrl | (ULONG64)Tci << kCsumTciShift | kCsumVlanInsert;
}

// The packet control word of TX_PKT_XT; Priority is the NBL's 802.1p priority, or -1
// for a request that carries none.
static ULONG _TxPktCtrl(NicCtx* Adapter, LONG Priority, BOOLEAN Timestamp)
{
    ULONG word = kCplTxPktXt << 24 | (G7Nic_GetTxChan(&Adapter->Common.LldPort) & 0xF) << 16 |
                 Adapter->NicModeOps->TxCtrl0FuncBits(&Adapter->Common);
    if (Timestamp) word |= kTxPktTimestamp;
    if (Priority >= 0 && Adapter->Config.QOSEnable == 1) word |= ((ULONG)Priority & 7) << 12;
    return word;
}

static void _PutTxPktXt(PUCHAR Cpl, ULONG Control, ULONG Length, ULONG64 CsumCtrl)
{
    G7PutBe32(Cpl, Control);
    G7PutBe16(Cpl + 4, 0);
    G7PutBe16(Cpl + 6, (USHORT)Length);
    G7PutBe64(Cpl + 8, CsumCtrl);
}

// The update bits of word 1. An update interrupt is asked for only while fewer than
// OutstandingEqus of the queue's are outstanding; *Counted says this request took one.
static ULONG _UpdateBits(NicTxQue* Queue, NicCtx* Adapter, ULONG Flags, BOOLEAN* Counted)
{
    *Counted = FALSE;
    if ((Flags & G7NIC_TXCTX_UPDATE) == 0) return 0;
    if (ReadAcquire(&Queue->OutstandingUpdateInterrupts) < (LONG)Adapter->Config.OutstandingEqus) {
        InterlockedIncrement(&Queue->OutstandingUpdateInterrupts);
        *Counted = TRUE;
        return kWrUpdateRequest | kWrUpdateInterrupt;
    }
    return kWrUpdateRequest;
}

ULONG G7Nic_TxUpdateBits(NicTxQue* Queue, BOOLEAN* Counted)
{
    return _UpdateBits(Queue, Queue->Header.Adapter, G7NIC_TXCTX_UPDATE, Counted);
}

static void _ReserveRing(NicTxNbCtx* Ctx, TxRing* Ring)
{
    NicTxQue* queue = Ctx->Queue;
    PUCHAR hwWrap = NULL;
    NicTxSwDesc* sw = NULL;
    NicTxSwDesc* swWrap = NULL;
    G7Nic_ReserveTxDesc(queue, Ctx->Descs, &Ring->First, &hwWrap, &sw, &swWrap);
    sw->Owner = Ctx;
    Ring->Wrap = hwWrap;
    Ring->End = _RingEnd(queue);
}

// A request whose layout does not fit the flits it was sized with would run into
// descriptors it does not own: it is refused before anything is written.
static BOOLEAN _LayoutFits(NicTxNbCtx* Ctx, ULONG Bytes)
{
    if (Bytes <= Ctx->Flits * kFlitSize && Ctx->Flits <= Ctx->Descs * 8) return TRUE;
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] work request of %u bytes exceeds its %u flits\n",
             _AdapterNumber(Ctx->Queue->Header.Adapter), Bytes, Ctx->Flits);
    return FALSE;
}

// The body is written: the header (through the personality's writer, or in place for
// the fixed headers of the G7/G8 encapsulated forms), the doorbell and the counters; on
// any failure the net buffer is unwound instead.
static NTSTATUS _FinishTxWr(NicTxNbCtx* Ctx, const TxRing& Ring, ULONG Word0, BOOLEAN FixedHeader,
                            const TxWrCounts& Counts)
{
    NicTxQue* queue = Ctx->Queue;
    NicCtx* adapter = queue->Header.Adapter;
    BOOLEAN counted;
    const ULONG word1 = (Ctx->Flits + 1) / 2 | _UpdateBits(queue, adapter, Ctx->Flags, &counted);
    NTSTATUS status = STATUS_SUCCESS;
    if (FixedHeader) {
        G7PutBe32(Ring.First, Word0);
        G7PutBe32(Ring.First + 4, word1);
        G7PutBe64(Ring.First + 8, 0);
    } else {
        status = adapter->NicModeOps->WriteTxWrHeader(Ring.First, Ctx->Nb, _BeStored32(Word0), _BeStored32(word1), 0);
    }
    if (!NT_SUCCESS(status)) {
        if (counted) InterlockedDecrement(&queue->OutstandingUpdateInterrupts);
        G7Nic_FailTxNb(Ctx, status);
        return status;
    }
    adapter->NicModeOps->RingTxDb(adapter, queue, Ctx->Descs);
    if (Counts.Checksum) queue->Counters.ChecksumFrames++;
    if (Counts.Vlan) queue->Counters.VlanFrames++;
    return STATUS_SUCCESS;
}

static NTSTATUS _Fail(NicTxNbCtx* Ctx, NTSTATUS Status)
{
    G7Nic_FailTxNb(Ctx, Status);
    return Status;
}

// The data after the CPLs at Dest: the frame as immediate data or its list.
static NTSTATUS _WriteTxData(NicTxNbCtx* Ctx, const TxRing& Ring, PUCHAR Dest, BOOLEAN Immediate)
{
    NicTxQue* queue = Ctx->Queue;
    if (Immediate) return _NicSendImmData(queue, Ctx->Length, Ctx->Nb, Dest, Ring.Wrap);
    return _NicWriteSgl(queue->Header.Adapter, Ctx->FirstSge, Ctx->Length, Ctx->Nsge, Ring.End, Dest,
                        Ring.First + (ULONG64)Ctx->Flits * kFlitSize, Ring.Wrap);
}

// The header lengths of a frame that G7Nic_GetTcpIpHeaderLengths could not read: one
// shorter than the transport offset + 20 bytes it copies (a UDP datagram of a few bytes)
// or whose transport header starts past what it copies. The IP header length still comes
// from the frame, or the adapter would offload the checksums over an IP header of 0
// bytes; a TCP data offset outside the copied bytes gives a TCP header length of 0.
static void _ShortFrameHeaderLengths(PNET_BUFFER Nb, ULONG TcpOffset, PULONG IpHdrLen, PULONG TcpHdrLen)
{
    *IpHdrLen = 0;
    *TcpHdrLen = 0;
    ULONG have = TcpOffset + 20;
    if (have > kImmediateBufferSize) have = kImmediateBufferSize;
    if (have > NET_BUFFER_DATA_LENGTH(Nb)) have = NET_BUFFER_DATA_LENGTH(Nb);
    constexpr ULONG kIpAt = 14;
    if (have <= kIpAt) return;
    UCHAR local[kImmediateBufferSize];
    const UCHAR* frame = (const UCHAR*)NdisGetDataBuffer(Nb, have, local, 1, 0);
    if (frame == NULL) return;
    ULONG protocolAt;
    switch (frame[kIpAt] >> 4) {
    case 4:
        *IpHdrLen = (frame[kIpAt] & 0xFu) * 4;
        protocolAt = kIpAt + 9;
        break;
    case 6:
        *IpHdrLen = 40;
        protocolAt = kIpAt + 6;
        break;
    default:
        return;
    }
    constexpr UCHAR kProtocolTcp = 6;
    if (protocolAt < have && frame[protocolAt] == kProtocolTcp && TcpOffset + 12 < have)
        *TcpHdrLen = (ULONG)(frame[TcpOffset + 12] >> 4) * 4;
}

NTSTATUS _NicSendPktEth(NicTxNbCtx* Ctx)
{
    NicTxQue* queue = Ctx->Queue;
    NicCtx* adapter = queue->Header.Adapter;
    PNET_BUFFER_LIST nbl = Ctx->Nbl;
    TxRing ring;
    _ReserveRing(Ctx, &ring);

    NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO csumInfo;
    csumInfo.Value = NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo);
    NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lsoInfo;
    lsoInfo.Value = NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo);
    NDIS_NET_BUFFER_LIST_8021Q_INFO tag;
    tag.Value = NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo);
    const ULONG checksumRequest = (ULONG)(ULONG_PTR)csumInfo.Value;
    const BOOLEAN lso = (Ctx->Flags & G7NIC_TXCTX_LSO) != 0;
    const BOOLEAN checksum = !lso && (checksumRequest & kCsumReqAny) != 0;
    const BOOLEAN immediate = !lso && (Ctx->Flags & G7NIC_TXCTX_IMMEDIATE) != 0;

    // The header lengths are read only for the requests that use them. A frame whose
    // headers cannot be read (the TCP header's data offset beyond the bytes the measurer
    // copies) gets lengths of 0 rather than bytes read past the copy.
    ULONG ipHdrLen = 0;
    ULONG tcpHdrLen = 0;
    if (lso || checksum) {
        const ULONG tcpOffset = lso ? lsoInfo.LsoV2Transmit.TcpHeaderOffset : csumInfo.Transmit.TcpHeaderOffset;
        if (G7Nic_GetTcpIpHeaderLengths(Ctx->Nb, tcpOffset, &ipHdrLen, &tcpHdrLen) != NDIS_STATUS_SUCCESS)
            _ShortFrameHeaderLengths(Ctx->Nb, tcpOffset, &ipHdrLen, &tcpHdrLen);
    }
    if ((adapter->CurrTimestampFlags & kTimestampTxHwOnRequest) != 0 &&
        (NET_BUFFER_LIST_NBL_FLAGS(nbl) & NDIS_NBL_FLAGS_CAPTURE_TIMESTAMP_ON_TRANSMIT) != 0)
        Ctx->Flags |= G7NIC_TXCTX_TIMESTAMP;

    const ULONG hdrLen = adapter->NicModeOps->TxPktWrHdrLen;
    const ULONG dataBytes = immediate ? Ctx->Length : G7Nic_SglFlits(Ctx->Nsge) * kFlitSize;
    if (!_LayoutFits(Ctx, hdrLen + (lso ? kCplSize : 0) + kCplSize + dataBytes))
        return _Fail(Ctx, STATUS_UNSUCCESSFUL);

    UCHAR cpl[2 * kCplSize];
    ULONG cplBytes = 0;
    TxWrCounts counts = {};
    ULONG64 csumCtrl = 0;
    if (lso) {
        const BOOLEAN ipv6 = lsoInfo.LsoV2Transmit.IPVersion == NDIS_TCP_LARGE_SEND_OFFLOAD_IPv6;
        G7PutBe32(cpl, kCplLso << 24 | kLsoFirstSlice | kLsoLastSlice | (ipv6 ? kLsoIpv6 : 0) |
                           ((ipHdrLen / 4) & 0xFFF) << 4 | ((tcpHdrLen / 4) & 0xF));
        G7PutBe16(cpl + 4, 0);
        G7PutBe16(cpl + 6, (USHORT)lsoInfo.LsoV2Transmit.MSS);
        G7PutBe32(cpl + 8, 0);
        G7PutBe32(cpl + 12, Ctx->Length);
        cplBytes = kCplSize;
        csumCtrl = _CsumWord(adapter, ipv6 ? kCsumTypeTcpV6 : kCsumTypeTcpV4, 0, ipHdrLen);
    } else if (checksum) {
        _NicGetTxCsumCtrl(adapter, checksumRequest, 0, ipHdrLen, 0, &csumCtrl);
        counts.Checksum = TRUE;
    } else {
        csumCtrl = kCsumL4Off | kCsumIpOff;
    }
    csumCtrl = _WithVlan(csumCtrl, _TxVlanTci(adapter, nbl), &counts);
    _PutTxPktXt(cpl + cplBytes,
                _TxPktCtrl(adapter, (LONG)tag.TagHeader.UserPriority, (Ctx->Flags & G7NIC_TXCTX_TIMESTAMP) != 0),
                Ctx->Length, csumCtrl);
    cplBytes += kCplSize;

    PUCHAR data = _CopyToRing(ring.First + hdrLen, cpl, cplBytes, ring.End, ring.Wrap);
    NTSTATUS status = _WriteTxData(Ctx, ring, _Wrapped(data, ring), immediate);
    if (!NT_SUCCESS(status)) return _Fail(Ctx, status);

    const ULONG immediateLength = lso ? 2 * kCplSize : kCplSize + (immediate ? Ctx->Length : 0);
    return _FinishTxWr(Ctx, ring, adapter->NicModeOps->TxPktWrOpcode << 24 | immediateLength, FALSE, counts);
}

// The offsets of an encapsulated frame's inner headers (the NBL's send-offloads
// supplemental information).
struct EncapOffsets {
    ULONG InnerFrame;
    ULONG InnerIp;
    ULONG InnerTcp;
    BOOLEAN InnerIpv6;
};

static EncapOffsets _EncapOffsets(PNET_BUFFER_LIST Nbl)
{
    NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO info;
    info.Value = NET_BUFFER_LIST_INFO(Nbl, TcpSendOffloadsSupplementalNetBufferListInfo);
    EncapOffsets o;
    o.InnerFrame = info.EncapsulatedPacketOffsets.InnerFrameOffset;
    o.InnerIp = o.InnerFrame + info.EncapsulatedPacketOffsets.TransportIpHeaderRelativeOffset;
    o.InnerTcp = o.InnerIp + info.EncapsulatedPacketOffsets.TcpHeaderRelativeOffset;
    o.InnerIpv6 = info.EncapsulatedPacketOffsets.IsInnerIPv6 != 0;
    return o;
}

// The checksum control word of an encapsulated frame without large send.
static ULONG64 _EncapCsumCtrl(NicTxNbCtx* Ctx, const EncapOffsets& Offsets, TxWrCounts* Counts)
{
    NicCtx* adapter = Ctx->Queue->Header.Adapter;
    const ULONG request = (ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(Ctx->Nbl, TcpIpChecksumNetBufferListInfo);
    if ((request & kCsumReqAny) == 0) return kCsumL4Off | kCsumIpOff;
    ULONG64 word;
    _NicGetTxCsumCtrlEncap(adapter, request, Offsets.InnerFrame, Ctx->InnerIpHdrLen, 0, &word, Offsets.InnerIpv6);
    Counts->Checksum = TRUE;
    return word;
}

NTSTATUS _NicSendPktEncap(NicTxNbCtx* Ctx)
{
    NicTxQue* queue = Ctx->Queue;
    NicCtx* adapter = queue->Header.Adapter;
    PNET_BUFFER_LIST nbl = Ctx->Nbl;
    TxRing ring;
    _ReserveRing(Ctx, &ring);

    const EncapOffsets offsets = _EncapOffsets(nbl);
    const BOOLEAN lso = (Ctx->Flags & G7NIC_TXCTX_LSO) != 0;
    const BOOLEAN immediate = !lso && (Ctx->Flags & G7NIC_TXCTX_IMMEDIATE) != 0;
    const USHORT tci = _TxVlanTci(adapter, nbl);
    const ULONG control = _TxPktCtrl(adapter, -1, FALSE);
    TxWrCounts counts = {};
    UCHAR cpl[kEncapLsoWrSize];
    NTSTATUS status;
    ULONG word0;
    // Counted as the transmit service counts G9's: the whole frame. Read now, as the
    // context may be completed once the request is written.
    const ULONG encapBytes = Ctx->Length;

    if (!lso) {
        const ULONG dataBytes = immediate ? Ctx->Length : G7Nic_SglFlits(Ctx->Nsge) * kFlitSize;
        if (!_LayoutFits(Ctx, 16 + kCplSize + dataBytes)) return _Fail(Ctx, STATUS_UNSUCCESSFUL);
        _PutTxPktXt(cpl, control, Ctx->Length, _WithVlan(_EncapCsumCtrl(Ctx, offsets, &counts), tci, &counts));
        PUCHAR data = _CopyToRing(ring.First + 16, cpl, kCplSize, ring.End, ring.Wrap);
        status = _WriteTxData(Ctx, ring, _Wrapped(data, ring), immediate);
        if (!NT_SUCCESS(status)) return _Fail(Ctx, status);
        word0 = kEthTxWrOpcode << 24 | (kCplSize + (immediate ? Ctx->Length : 0));
    } else {
        // The headers travel as immediate data in front of the payload's list. Their size
        // comes from the NBL's offsets, which could name up to about 1.3 KB: more than
        // the adapter takes for an encapsulated frame's headers fails the frame.
        const ULONG frameLength = Ctx->Length;
        NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lsoInfo;
        lsoInfo.Value = NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo);
        const ULONG headerBytes = offsets.InnerTcp + Ctx->InnerTcpHdrLen;
        if (headerBytes > kMaxEncapHeaderBytes || headerBytes > frameLength) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] encapsulated headers of %u bytes cannot be sent\n",
                     _AdapterNumber(adapter), headerBytes);
            return _Fail(Ctx, STATUS_UNSUCCESSFUL);
        }
        const ULONG paddedHeader = (headerBytes + 15) & ~15u;
        const ULONG payload = frameLength - headerBytes;
        if (!_LayoutFits(Ctx, kEncapLsoWrSize + kCplSize + paddedHeader + G7Nic_SglFlits(Ctx->Nsge) * kFlitSize))
            return _Fail(Ctx, STATUS_UNSUCCESSFUL);
        Ctx->Length = payload;

        const UCHAR tunnelType = offsets.InnerFrame > 42 ? 3 : 2;
        PUCHAR wr = ring.First;
        wr[16] = tunnelType;
        wr[17] = 14;
        wr[18] = tunnelType == 3 ? 42 : 34;
        wr[19] = 0;
        G7PutBe16(wr + 20, (USHORT)offsets.InnerIp);
        G7PutBe16(wr + 22, (USHORT)offsets.InnerTcp);
        G7PutBe16(wr + 24, (USHORT)lsoInfo.LsoV2Transmit.MSS);
        G7PutBe16(wr + 26, 0);
        G7PutBe32(wr + 28, payload);

        const ULONG64 csum = _CsumWord(adapter, offsets.InnerIpv6 ? kCsumTypeTcpV6 : kCsumTypeTcpV4,
                                       offsets.InnerFrame, Ctx->InnerIpHdrLen);
        _PutTxPktXt(cpl, control, frameLength, _WithVlan(csum, tci, &counts));
        PUCHAR headers = _CopyToRing(ring.First + kEncapLsoWrSize, cpl, kCplSize, ring.End, ring.Wrap);
        status = _NicSendImmData(queue, headerBytes, Ctx->Nb, headers, ring.Wrap);
        if (!NT_SUCCESS(status)) return _Fail(Ctx, status);
        status = _NicWriteSgl(adapter, Ctx->FirstSge, payload, Ctx->Nsge, ring.End,
                              _Wrapped(headers + paddedHeader, ring), ring.First + (ULONG64)Ctx->Flits * kFlitSize,
                              ring.Wrap);
        if (!NT_SUCCESS(status)) return _Fail(Ctx, status);
        word0 = kEncapLsoWrOpcode << 24 | (headerBytes + kCplSize);
    }
    status = _FinishTxWr(Ctx, ring, word0, TRUE, counts);
    if (NT_SUCCESS(status)) {
        queue->Counters.EncapFrames++;
        queue->Counters.EncapBytes += encapBytes;
    }
    return status;
}

NTSTATUS _NicSendPktEncapG9(NicTxNbCtx* Ctx)
{
    NicTxQue* queue = Ctx->Queue;
    NicCtx* adapter = queue->Header.Adapter;
    PNET_BUFFER_LIST nbl = Ctx->Nbl;
    TxRing ring;
    _ReserveRing(Ctx, &ring);

    const EncapOffsets offsets = _EncapOffsets(nbl);
    const BOOLEAN lso = (Ctx->Flags & G7NIC_TXCTX_LSO) != 0;
    const BOOLEAN immediate = !lso && (Ctx->Flags & G7NIC_TXCTX_IMMEDIATE) != 0;
    const ULONG hdrLen = adapter->NicModeOps->TxPktWrHdrLen;
    const ULONG dataBytes = immediate ? Ctx->Length : G7Nic_SglFlits(Ctx->Nsge) * kFlitSize;
    if (!_LayoutFits(Ctx, hdrLen + (lso ? kCplTunnelLsoSize : 0) + kCplSize + dataBytes))
        return _Fail(Ctx, STATUS_UNSUCCESSFUL);

    const USHORT tci = _TxVlanTci(adapter, nbl);
    TxWrCounts counts = {};
    UCHAR cpl[kCplTunnelLsoSize + kCplSize] = {};
    ULONG cplBytes = 0;
    ULONG64 csum;
    if (lso) {
        NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lsoInfo;
        lsoInfo.Value = NET_BUFFER_LIST_INFO(nbl, TcpLargeSendNetBufferListInfo);
        const BOOLEAN outerIpv6 = lsoInfo.LsoV2Transmit.IPVersion == NDIS_TCP_LARGE_SEND_OFFLOAD_IPv6;
        // Outer IP header length in 4-byte units and the outer fix-ups the adapter makes
        // per segment (IPv4: length, id and checksum; IPv6: payload length).
        const ULONG outer = outerIpv6 ? (10u << 4 | 0x4) : (5u << 4 | 0xE);
        G7PutBe32(cpl, kCplTunnelLso << 24 | kLsoFirstSlice | kLsoLastSlice | (outerIpv6 ? kLsoIpv6 : 0) | outer);
        const ULONG udpTunnelAfter = outerIpv6 ? 62 : 42;
        const ULONG tunnel = (offsets.InnerFrame > udpTunnelAfter ? 0xEu : 0x1u) << 12 | (offsets.InnerFrame & 0xFF);
        G7PutBe16(cpl + 6, (USHORT)tunnel);
        G7PutBe32(cpl + 16, (offsets.InnerIpv6 ? kLsoIpv6 : 0) | ((Ctx->InnerIpHdrLen / 4) & 0xFFF) << 4 |
                                ((Ctx->InnerTcpHdrLen / 4) & 0xF));
        G7PutBe16(cpl + 22, (USHORT)lsoInfo.LsoV2Transmit.MSS);
        G7PutBe32(cpl + 28, Ctx->Length);
        cplBytes = kCplTunnelLsoSize;
        csum = _CsumWord(adapter, offsets.InnerIpv6 ? kCsumTypeTcpV6 : kCsumTypeTcpV4, offsets.InnerFrame,
                         Ctx->InnerIpHdrLen);
    } else {
        csum = _EncapCsumCtrl(Ctx, offsets, &counts);
    }
    _PutTxPktXt(cpl + cplBytes, _TxPktCtrl(adapter, -1, FALSE), Ctx->Length, _WithVlan(csum, tci, &counts));
    cplBytes += kCplSize;

    PUCHAR data = _CopyToRing(ring.First + hdrLen, cpl, cplBytes, ring.End, ring.Wrap);
    NTSTATUS status = _WriteTxData(Ctx, ring, _Wrapped(data, ring), immediate);
    if (!NT_SUCCESS(status)) return _Fail(Ctx, status);

    const ULONG immediateLength = lso ? kCplTunnelLsoSize + kCplSize : kCplSize + (immediate ? Ctx->Length : 0);
    return _FinishTxWr(Ctx, ring, adapter->NicModeOps->TxPktWrOpcode << 24 | immediateLength, FALSE, counts);
}

NTSTATUS G7NIC_SendNvgreFwdPkt(NicTxNbCtx* FwdCtx, PSCATTER_GATHER_LIST Sgl, USHORT VlanTci)
{
    NicTxQue* queue = FwdCtx->Queue;
    NicCtx* adapter = queue->Header.Adapter;
    if (Sgl == NULL || Sgl->NumberOfElements < 2) return STATUS_UNSUCCESSFUL;
    // The forward context holds the ingress interface + 4 in its element count until the
    // request is written.
    const ULONG loopbackInterface = FwdCtx->Nsge & 0xFF;
    const ULONG firstIndex = queue->Header.ProducerIndex;
    PUCHAR first = NULL;
    PUCHAR hwWrap = NULL;
    NicTxSwDesc* sw = NULL;
    NicTxSwDesc* swWrap = NULL;
    G7Nic_ReserveTxDesc(queue, 1, &first, &hwWrap, &sw, &swWrap);
    sw->Owner = FwdCtx;

    ULONG64 csum = kCsumL4Off | kCsumIpOff;
    if (VlanTci != 0) csum |= (ULONG64)VlanTci << kCsumTciShift | kCsumVlanInsert;
    G7PutBe32(first + 16, kCplTxPktXt << 24 | loopbackInterface << 16 | (adapter->Common.PfNumber & 0xFF) << 8);
    G7PutBe16(first + 20, 0);
    G7PutBe16(first + 22, (USHORT)FwdCtx->Length);
    G7PutBe64(first + 24, csum);
    NTSTATUS status = _NicWriteSgl(adapter, Sgl->Elements, FwdCtx->Length, 2, _RingEnd(queue), first + 32,
                                   first + G7NIC_HW_ELEM_SIZE, NULL);
    if (!NT_SUCCESS(status)) {
        // No NBL to fail: the descriptor goes back and the caller keeps its context.
        sw->Owner = NULL;
        sw->Index = 0;
        __atomic_store_n(&queue->Header.ProducerIndex, firstIndex, __ATOMIC_RELEASE);
        InterlockedIncrement(&queue->CreditsAvail);
        return status;
    }
    FwdCtx->Nsge = 2;
    ULONG word1 = 4;
    if ((FwdCtx->Flags & G7NIC_TXCTX_UPDATE) != 0) {
        word1 |= kWrUpdateRequest | kWrUpdateInterrupt;
        queue->Counters.HairpinUpdates++;
    }
    G7PutBe32(first, kEthTxWrOpcode << 24 | kCplSize);
    G7PutBe32(first + 4, word1);
    G7PutBe64(first + 8, 0);
    adapter->NicModeOps->RingTxDb(adapter, queue, 1);
    if (VlanTci != 0) queue->Counters.VlanFrames++;
    return STATUS_SUCCESS;
}
