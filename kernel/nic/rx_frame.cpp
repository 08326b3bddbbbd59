// One received Ethernet frame: its NBL, coalescing of in-order TCP segments within a
// DPC pass, the outer headers of frames back from the loopback channel, oversize drops
// and the loopback forward of encapsulated frames.
#include "nic/rx_frame.h"

#include <string.h>

#include "nic/adapter.h"
#include "nic/freelist.h"
#include "nic/send.h"
#include "nic/trace_log.h"
#include "virt/ptp.h"
#include "virt/vmq.h"
#include "virt/vport.h"

namespace {

// Receive checksum bits of NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO.Receive.
constexpr ULONG kCsumTcpFailed = 0x01;
constexpr ULONG kCsumUdpFailed = 0x02;
constexpr ULONG kCsumIpFailed = 0x04;
constexpr ULONG kCsumTcpSucceeded = 0x08;
constexpr ULONG kCsumUdpSucceeded = 0x10;
constexpr ULONG kCsumIpSucceeded = 0x20;
constexpr ULONG kCsumIpBits = kCsumIpFailed | kCsumIpSucceeded;
constexpr ULONG kCsumTcpBits = kCsumTcpFailed | kCsumTcpSucceeded;
constexpr ULONG kCsumUdpBits = kCsumUdpFailed | kCsumUdpSucceeded;
constexpr ULONG kCsumSucceeded = kCsumTcpSucceeded | kCsumUdpSucceeded | kCsumIpSucceeded;
// A coalescing flow's held frame: IP and TCP succeeded, both checksum values invalid
// (the merge rewrites the headers without recomputing them).
constexpr ULONG kCsumRscFlow = 0x1A8;

// The current timestamp flags (NicCtx.CurrTimestampFlags): every received frame stamped
// from the performance counter.
constexpr ULONG kTimestampRxSw = 0x800;

constexpr ULONG kEthHeaderLength = 14;
constexpr ULONG kIpv4MinHeader = 20;
constexpr ULONG kIpv6FixedHeader = 40;
constexpr ULONG kTcpMinHeader = 20;
constexpr ULONG kTcpMaxHeader = 60;
constexpr USHORT kEtherTypeArp = 0x0806;
constexpr ULONG kArpBodyLength = 28;
// A looped-back frame carries the outer headers the forward moved behind it; anything
// shorter behind the declared end is padding.
constexpr ULONG kMinOuterHeaders = 34;
constexpr UCHAR kTcpFlagPush = 0x08;
// Outer headers of a forwarded frame beyond its IP header: Ethernet + UDP + VXLAN, or
// Ethernet + GRE with its key.
constexpr ULONG kVxlanOuterExtra = 30;
constexpr ULONG kNvgreOuterExtra = 22;
// Ingress interfaces 4 and up are the adapter's loopback channels.
constexpr UCHAR kLoopbackInterface = 4;

ULONG _L2LengthMask(NicCtx* Adapter)
{
    switch (G7Nic_ChipGeneration(&Adapter->Common)) {
    case G7NIC_CHIP_G7: return G7NIC_RX_L2_LENGTH_MASK_G7;
    case G7NIC_CHIP_G8: return G7NIC_RX_L2_LENGTH_MASK_G8;
    default: return G7NIC_RX_L2_LENGTH_MASK_G9;
    }
}

// Points an MDL at Length bytes from Va, a range inside the buffer it was built for.
void _SetMdlRange(PMDL Mdl, PUCHAR Va, ULONG Length)
{
    Mdl->StartVa = PAGE_ALIGN(Va);
    Mdl->ByteOffset = BYTE_OFFSET(Va);
    Mdl->MappedSystemVa = Va;
    Mdl->ByteCount = Length;
    Mdl->Next = NULL;
}

// The context's one segment of shared memory: Length bytes, Offset into its buffer.
NET_BUFFER_SHARED_MEMORY* _FillSharedSegment(NicRxCtx* Context, ULONG Offset, ULONG Length)
{
    NET_BUFFER_SHARED_MEMORY* segment = &Context->SharedMemory[0];
    segment->NextSharedMemorySegment = NULL;
    segment->SharedMemoryFlags = 0;
    segment->SharedMemoryOffset = Context->SharedMemoryBase + Offset;
    segment->SharedMemoryLength = Length;
    return segment;
}

ULONG _NblInfo(PNET_BUFFER_LIST Nbl, NDIS_NET_BUFFER_LIST_INFO Id)
{
    return (ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(Nbl, Id);
}

void _SetNblInfo(PNET_BUFFER_LIST Nbl, NDIS_NET_BUFFER_LIST_INFO Id, ULONG_PTR Value)
{
    NET_BUFFER_LIST_INFO(Nbl, Id) = (PVOID)Value;
}

BOOLEAN _IsIpv6(const NicRxCtx* Ctx) { return (Ctx->RscL2Info & G7NIC_RX_L2_IPV6) != 0; }

PUCHAR _IpHeader(const NicRxCtx* Ctx) { return (PUCHAR)Ctx->BufferVa + Ctx->RscIpOffset; }

// The IP length field a merge grows: IPv4 total length, IPv6 payload length.
ULONG _IpLengthField(const NicRxCtx* Ctx)
{
    const PUCHAR ip = _IpHeader(Ctx);
    return _IsIpv6(Ctx) ? G7GetBe16(ip + 4) : G7GetBe16(ip + 2);
}

// The IP packet's length from the IP header on, as its header declares it.
ULONG _IpPacketLength(const NicRxCtx* Ctx)
{
    return _IpLengthField(Ctx) + (_IsIpv6(Ctx) ? kIpv6FixedHeader : 0);
}

// The TCP payload of a frame that coalescing may touch, or -1 when its headers do not
// describe the bytes received: the header lengths must fit the frame and agree with the
// packet, and the IP length may not claim more than arrived (an inflated length would
// let a merge hand NDIS bytes past the buffer).
LONG _RscPayload(const NicRxCtx* Ctx)
{
    const ULONG a = Ctx->RscL2Length;
    const ULONG iphl = Ctx->RscIpHeaderLength;
    const ULONG tcphl = Ctx->RscTcpHeaderLength;
    const BOOLEAN ipv6 = _IsIpv6(Ctx);
    if (a < kEthHeaderLength || tcphl < kTcpMinHeader || tcphl > kTcpMaxHeader || (tcphl & 3) != 0) return -1;
    if (iphl < (ipv6 ? kIpv6FixedHeader : kIpv4MinHeader)) return -1;
    if (a + iphl + tcphl > Ctx->RscFrameLength) return -1;
    const PUCHAR ip = _IpHeader(Ctx);
    if (!ipv6 && (ULONG)(ip[0] & 0x0F) * 4 != iphl) return -1;
    const PUCHAR tcp = ip + iphl;
    if ((ULONG)(tcp[12] >> 4) * 4 != tcphl) return -1;
    const ULONG ipLength = _IpPacketLength(Ctx);
    if (ipLength < iphl + tcphl || a + ipLength > Ctx->RscFrameLength) return -1;
    return (LONG)(ipLength - iphl - tcphl);
}

void _CountByClass(NicRespQue* Queue, ULONG L2Info, ULONG Length)
{
    NicRxCounters* c = &Queue->Counters;
    switch ((L2Info >> G7NIC_RX_L2_CLASS_SHIFT) & G7NIC_RX_L2_CLASS_MASK) {
    case G7NIC_RX_CLASS_MULTICAST:
        c->MulticastBytes += Length;
        c->MulticastFrames++;
        break;
    case G7NIC_RX_CLASS_BROADCAST:
        c->BroadcastBytes += Length;
        c->BroadcastFrames++;
        break;
    default:
        c->UnicastBytes += Length;
        c->UnicastFrames++;
        break;
    }
}

// The NDIS hash type of the adapter's hash type (byte 1 of the entry), or 0.
ULONG _NdisHashType(UCHAR HashByte)
{
    const BOOLEAN ipv6 = (HashByte & G7NIC_RSP_HASH_IPV6) != 0;
    switch ((HashByte & G7NIC_RSP_HASH_TYPE_MASK) >> G7NIC_RSP_HASH_TYPE_SHIFT) {
    case G7NIC_RSS_HASH_IP: return ipv6 ? NDIS_HASH_IPV6 : NDIS_HASH_IPV4;
    case G7NIC_RSS_HASH_TCP: return ipv6 ? NDIS_HASH_TCP_IPV6 : NDIS_HASH_TCP_IPV4;
    case G7NIC_RSS_HASH_UDP: return ipv6 ? NDIS_HASH_UDP_IPV6 : NDIS_HASH_UDP_IPV4;
    default: return 0;
    }
}

// The receive checksum information of a frame whose checksums the adapter checked.
ULONG _ChecksumInfo(NicRespQue* Queue, ULONG Mask, ULONG L2Info, USHORT ErrorVector, BOOLEAN Compressed)
{
    const BOOLEAN tcp = (L2Info & G7NIC_RX_L2_TCP) != 0;
    const BOOLEAN udp = (L2Info & G7NIC_RX_L2_UDP) != 0;
    ULONG mask = Mask;
    if (tcp) mask &= kCsumIpBits | kCsumTcpBits;
    else if (udp) mask &= kCsumIpBits | kCsumUdpBits;
    else mask &= kCsumIpBits;  // no transport checksum to report on other protocols
    if ((L2Info & G7NIC_RX_L2_IPV6) != 0) mask &= ~kCsumIpBits;
    const BOOLEAN error = Compressed ? (ErrorVector & G7NIC_RX_ERR_COMPRESSED_CSUM) != 0
                                     : (ErrorVector & (G7NIC_RX_ERR_CSUM_L3 | G7NIC_RX_ERR_CSUM_L4)) != 0;
    if (!error) return mask & kCsumSucceeded;
    if (tcp || udp) {
        Queue->Counters.L4ChecksumFailures++;
        return mask & (kCsumTcpFailed | kCsumUdpFailed | kCsumIpSucceeded);
    }
    Queue->Counters.IpChecksumFailures++;
    return mask & (kCsumIpFailed | kCsumTcpSucceeded | kCsumUdpSucceeded);
}

}  // namespace

ULONG G7Nic_RxChecksumMask(NicCtx* Adapter)
{
    const ULONG caps = Adapter->CurrentOffloadCaps;
    ULONG mask = 0;
    if ((caps & G7NIC_OFFLOAD_IPV4_CHECKSUM_RX) != 0) mask |= kCsumIpSucceeded | kCsumIpFailed;
    if ((caps & (G7NIC_OFFLOAD_TCPV4_CHECKSUM_RX | G7NIC_OFFLOAD_TCPV6_CHECKSUM_RX)) != 0) mask |= kCsumTcpBits;
    if ((caps & (G7NIC_OFFLOAD_UDPV4_CHECKSUM_RX | G7NIC_OFFLOAD_UDPV6_CHECKSUM_RX)) != 0) mask |= kCsumUdpBits;
    return mask;
}

void _NicDropRxPkt(NicRespQue* Queue, ULONG FrameLength)
{
    NicFreeList* fl = &Queue->FreeList[0];
    const ULONG shift = Queue->Header.Adapter->PacketShift;
    // The adapter fills the first buffer from the packet shift and every further one from
    // its start, each up to the whole buffer.
    const ULONG unit = fl->UsableBufferLength + shift;
    const ULONG buffers = unit == 0 ? 1 : (shift + FrameLength + unit - 1) / unit;
    Queue->Counters.OversizeFrames++;
    for (ULONG i = 0; i < buffers; i++) {
        NicRxCtx* ctx = G7Nic_TakeFlBuffer(fl);
        if (ctx == NULL) break;
        G7Nic_ReturnFlBuffer(ctx, FALSE);
    }
}

// Whether a filter of the queue (a bitmap over the adapter's slots, lowest first) names
// the frame's destination address with the frame's VLAN (0: untagged).
BOOLEAN _NicVmqFilterMatches(NicCtx* Adapter, ULONG64 Bitmap, const UCHAR* Frame, USHORT VlanId)
{
    for (ULONG slot = 0; slot < G7NIC_RX_FILTER_SLOTS && Bitmap != 0; slot++, Bitmap >>= 1) {
        if ((Bitmap & 1) == 0) continue;
        const G7NIC_RX_FILTER* f = &Adapter->RxFilters[slot];
        if (memcmp(f->Destination, Frame, sizeof(f->Destination)) != 0) continue;
        return f->VlanId == VlanId;
    }
    return FALSE;
}

// A frame of a header-split queue: its first Split bytes in the second free list's
// buffer (whose NBL carries the frame), the rest from the first free list, each from the
// packet shift. On success *Context is the head buffer with the rest linked behind its
// MDL and in its merged contexts, and its shared-memory segments describe both parts.
NDIS_STATUS _NicTakeSplitFrame(NicRespQue* Queue, ULONG Length, ULONG Split, NicRxCtx** Context)
{
    NicFreeList* fl0 = &Queue->FreeList[0];
    NicFreeList* fl1 = &Queue->FreeList[1];
    const ULONG shift = Queue->Header.Adapter->PacketShift;
    const ULONG head = Length < Split ? Length : Split;
    const ULONG rest = Length - head;
    if (Split == 0 || rest > fl0->UsableBufferLength) {
        NicRxCtx* ctx = G7Nic_TakeFlBuffer(fl1);
        if (ctx != NULL) G7Nic_ReturnFlBuffer(ctx, FALSE);
        if (rest != 0) _NicDropRxPkt(Queue, rest);
        else Queue->Counters.OversizeFrames++;
        return G7NIC_RX_OVERSIZE;
    }
    NicRxCtx* ctx = G7Nic_TakeFlBuffer(fl1);
    NicRxCtx* data = rest != 0 ? G7Nic_TakeFlBuffer(fl0) : NULL;
    if (ctx == NULL || ctx->Nbl == NULL || (rest != 0 && (data == NULL || data->Mdl == NULL))) {
        Queue->Counters.DroppedFrames++;
        if (ctx != NULL) G7Nic_ReturnFlBuffer(ctx, FALSE);
        if (data != NULL) G7Nic_ReturnFlBuffer(data, FALSE);
        return G7NIC_RX_OVERSIZE;
    }
    _SetMdlRange(ctx->Mdl, (PUCHAR)ctx->BufferVa + shift, head);
    NET_BUFFER_SHARED_MEMORY* first = _FillSharedSegment(ctx, shift, head);
    if (data != NULL) {
        _SetMdlRange(data->Mdl, (PUCHAR)data->BufferVa + shift, rest);
        ctx->Mdl->Next = data->Mdl;
        InsertTailList(&ctx->MergedContexts, &data->MergedLink);
        first->NextSharedMemorySegment = _FillSharedSegment(data, shift, rest);
    }
    *Context = ctx;
    return NDIS_STATUS_SUCCESS;
}

void G7Nic_SetRxSharedMemory(NicRxCtx* Context, PNET_BUFFER Nb, ULONG Offset, ULONG Length)
{
    Nb->SharedMemoryInfo = Context->ChunkSize == 0 ? _FillSharedSegment(Context, Offset, Length) : NULL;
}

void G7Nic_SetRxQueueId(NicRespQue* Queue, PNET_BUFFER_LIST Nbl, const UCHAR* Frame, USHORT Tci, BOOLEAN Loopback,
                        ULONG* ReceiveFlags)
{
    ULONG queueId = (Queue->Header.Flags & G7NIC_QUE_RX_VMQ) != 0 ? Queue->VmqQueueId : Queue->VPortIndex;
    if (!Loopback && !_NicVmqFilterMatches(Queue->Header.Adapter, Queue->VmqMacFilterBitmap, Frame,
                                           (USHORT)(Tci & 0xFFF))) {
        *ReceiveFlags &= ~(ULONG)NDIS_RECEIVE_FLAGS_SINGLE_QUEUE;
        Queue->Counters.FilterMismatches++;
        queueId = 0;
    }
    NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering = {};
    filtering.FilteringInfo.QueueId = (USHORT)queueId;
    NET_BUFFER_LIST_INFO(Nbl, NetBufferListFilteringInfo) = filtering.Value;
}

NDIS_STATUS _NicProcessRxPkt(NicRespQue* Queue, NicRxCtx** Context, ULONG ChecksumMask, ULONG* ReceiveFlags)
{
    NicQueHeader* h = &Queue->Header;
    NicCtx* adapter = h->Adapter;
    NicFreeList* fl = &Queue->FreeList[0];
    const UCHAR* entry = (const UCHAR*)h->CurHwEntry;
    const UCHAR opcode = entry[G7NIC_RSP_PAYLOAD];
    const UCHAR rxFlags = entry[G7NIC_RX_PKT_FLAGS];
    const ULONG length = G7GetBe16(entry + G7NIC_RX_PKT_LENGTH);
    const ULONG l2Info = G7GetBe32(entry + G7NIC_RX_PKT_L2_INFO);
    const USHORT headerLengths = G7GetBe16(entry + G7NIC_RX_PKT_HDR_LENGTHS);
    const USHORT errorVector = G7GetBe16(entry + G7NIC_RX_PKT_ERROR_VECTOR);
    const BOOLEAN compressed = adapter->RxCompressedErrorVector != 0;
    const BOOLEAN vmqQueue = (h->Flags & G7NIC_QUE_RX_VMQ) != 0;
    *Context = NULL;

    // A VMQ whose filters do not run yet keeps its frames in the ring until they do.
    G7NIC_VMQ_CTX* vmq = vmqQueue ? G7Nic_GetVmqCtx(adapter, Queue->VmqQueueId) : NULL;
    if (vmq != NULL && InterlockedCompareExchange(&vmq->QueueState, 0, 0) != G7NIC_VMQ_STATE_READY)
        return G7NIC_RX_NOT_NOW;

    if (Queue->FreeList1InUse == 1) {
        NDIS_STATUS status = _NicTakeSplitFrame(Queue, length, vmq != NULL ? vmq->LookaheadSize : 0, Context);
        if (status != NDIS_STATUS_SUCCESS) return status;
    } else if (length > fl->UsableBufferLength) {
        // A frame that does not fit the usable part of one buffer has run into the
        // buffers behind it.
        _NicDropRxPkt(Queue, length);
        return G7NIC_RX_OVERSIZE;
    }

    NicRxCtx* ctx = *Context != NULL ? *Context : G7Nic_TakeFlBuffer(fl);
    if (ctx == NULL || ctx->Nbl == NULL) {
        // An empty slot: nothing to give back, so the entry is passed over like an
        // oversize frame whose buffers are already returned.
        Queue->Counters.DroppedFrames++;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_RX, "[nic%u] RxQ:%u free list %u has no buffer at %u\n",
                 G7Nic_AdapterNumber(adapter), h->RelQueueId, fl->Header.RelQueueId, fl->Header.ConsumerIndex);
        if (ctx != NULL) G7Nic_ReturnFlBuffer(ctx, FALSE);
        return G7NIC_RX_OVERSIZE;
    }
    *Context = ctx;

    // The NBL, its NB and MDL are reused from frame to frame: every slot a frame may set
    // starts clear.
    PNET_BUFFER_LIST nbl = ctx->Nbl;
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    nbl->Next = NULL;
    nbl->Status = NDIS_STATUS_SUCCESS;
    _SetNblInfo(nbl, TcpIpChecksumNetBufferListInfo, 0);
    _SetNblInfo(nbl, Ieee8021QNetBufferListInfo, 0);
    _SetNblInfo(nbl, NetBufferListHashValue, 0);
    _SetNblInfo(nbl, NetBufferListHashInfo, 0);
    _SetNblInfo(nbl, NetBufferListFilteringInfo, 0);
    _SetNblInfo(nbl, TcpRecvSegCoalesceInfo, 0);
    _SetNblInfo(nbl, NetBufferListTimestamp, 0);

    // The MDL always starts at the packet shift; a frame behind a timestamp header
    // starts further into it.
    const ULONG shift = adapter->PacketShift;
    PUCHAR frame = (PUCHAR)ctx->BufferVa + shift;
    ULONG frameLength = length;
    ULONG frameOffset = 0;
    BOOLEAN mpsHeader = FALSE;
    const BOOLEAN split = ctx->FreeList != fl;
    if (opcode == G7NIC_CPL_RX_MPS_PKT && adapter->PtpEnabled != 0 && !split) {
        // The buffer starts with the timestamp header; the frame follows it.
        const PUCHAR header = (PUCHAR)ctx->BufferVa;
        const ULONG mpsLength = G7GetBe16(header + G7NIC_RX_MPS_LENGTH);
        frame = header + G7NIC_RX_MPS_HEADER_SIZE;
        mpsHeader = TRUE;
        // The header's length counts 16 bytes besides the frame: anything up to them
        // names no frame at all.
        if ((G7GetBe32(header) & G7NIC_RX_MPS_VALID) == 0 || mpsLength <= 16 || shift > G7NIC_RX_MPS_HEADER_SIZE) {
            frame = (PUCHAR)ctx->BufferVa + shift;
            frameLength = 0;
        } else {
            frameOffset = G7NIC_RX_MPS_HEADER_SIZE - shift;
            frameLength = mpsLength - 16;
            const ULONG room = fl->UsableBufferLength - frameOffset;
            if (frameLength > room) frameLength = room;
            _SetNblInfo(nbl, NetBufferListTimestamp, (ULONG_PTR)G7GetBe64(header + G7NIC_RX_MPS_TIMESTAMP));
        }
    }
    if (!split) _SetMdlRange(ctx->Mdl, (PUCHAR)ctx->BufferVa + shift, frameOffset + frameLength);
    nb->MdlChain = ctx->Mdl;
    nb->CurrentMdl = ctx->Mdl;
    nb->CurrentMdlOffset = frameOffset;
    nb->DataOffset = frameOffset;
    nb->DataLength = frameLength;
    // A split frame's segments are its two buffers', set as it was taken.
    if (split)
        nb->SharedMemoryInfo = ctx->ChunkSize == 0 ? &ctx->SharedMemory[0] : NULL;
    else
        G7Nic_SetRxSharedMemory(ctx, nb, shift + frameOffset, frameLength);

    // A split frame's headers lie in two buffers: nothing here reads beyond its first
    // (Ethernet) header, and coalescing does not take it.
    ctx->RscL2Info = split ? l2Info & ~G7NIC_RX_L2_COALESCIBLE : l2Info;
    ctx->RscFrameLength = (USHORT)frameLength;
    ctx->RscL2Length = (USHORT)(l2Info & _L2LengthMask(adapter));
    ctx->RscIpHeaderLength = (USHORT)(headerLengths >> 6);
    ctx->RscTcpHeaderLength = (USHORT)(headerLengths & 0x3F);
    ctx->RscIpOffset = (USHORT)(frame - (PUCHAR)ctx->BufferVa + ctx->RscL2Length);
    ctx->RscTailMdl = ctx->Mdl;
    ctx->RscTailSegment = nb->SharedMemoryInfo;
    ctx->RscErrorVector = errorVector;
    ctx->RscRxFlags = rxFlags;
    ctx->RscKey = 0;
    ctx->RscTci = 0;

    if (mpsHeader && frameLength == 0) return G7NIC_RX_DROP;
    // Shorter than its Ethernet header, a frame names no destination or type: the stack
    // and the queue filters would read past it.
    if (frameLength < kEthHeaderLength) return G7NIC_RX_DROP;

    if (adapter->HwTimestampEnabled != 0) {
        // The firmware's time of the frame; when the firmware does not answer, the frame
        // keeps the stamp it came with (or none).
        ULONG64 stamp = (ULONG64)(ULONG_PTR)NET_BUFFER_LIST_INFO(nbl, NetBufferListTimestamp);
        G7Nic_NicGetPtpTime(adapter, &stamp);
        _SetNblInfo(nbl, NetBufferListTimestamp, (ULONG_PTR)stamp);
    } else if ((adapter->CurrTimestampFlags & kTimestampRxSw) != 0) {
        _SetNblInfo(nbl, NetBufferListTimestamp, (ULONG_PTR)KeQueryPerformanceCounter(NULL).QuadPart);
    }

    USHORT tci = 0;
    if ((rxFlags & G7NIC_RX_PKT_VLAN_EXTRACTED) != 0) {
        tci = G7GetBe16(entry + G7NIC_RX_PKT_VLAN_TCI);
        Queue->Counters.VlanFrames++;
    }
    ctx->RscTci = tci;

    ULONG enabledHashTypes = 0;
    const BOOLEAN vportQueue = (h->Flags & G7NIC_QUE_RX_VPORT) != 0;
    if (vmqQueue || vportQueue) {
        // Frames are indicated with the id of the VMQ or VPort whose queue took them while
        // one of its filters names them; anything else (a filter's VLAN differs, no filter
        // names the address) goes up as the default queue's, or the default VPort's.
        const BOOLEAN loopback = compressed ? (errorVector & G7NIC_RX_ERR_COMPRESSED_TUNNEL_MASK) != 0
                                            : (rxFlags & G7NIC_RX_PKT_INTERFACE_MASK) >= kLoopbackInterface;
        G7Nic_SetRxQueueId(Queue, nbl, frame, tci, loopback, ReceiveFlags);
        if (vportQueue) {
            // A VPort's frames carry the hash types the protocol enabled on that VPort.
            const G7NIC_VPORT_CTX* vport = G7Nic_VPortAt(adapter, Queue->VPortIndex);
            if (vport != NULL && vport->Rss.Enabled != 0)
                enabledHashTypes = vport->Rss.HashInformation & NDIS_HASH_TYPE_MASK;
        }
    } else {
        if (adapter->Config.VlanID != 0 && adapter->Config.VlanID != (ULONG)(tci & 0xFFF)) return G7NIC_RX_DROP;
        enabledHashTypes = adapter->Rss.Enabled != 0 ? adapter->Rss.HashInformation & NDIS_HASH_TYPE_MASK : 0;
    }

    const ULONG hashType = _NdisHashType(entry[G7NIC_RSP_HASH_TYPE]);
    if (hashType != 0 && (hashType & enabledHashTypes) != 0) {
        NET_BUFFER_LIST_SET_HASH_TYPE(nbl, hashType);
        NET_BUFFER_LIST_SET_HASH_FUNCTION(nbl, NDIS_HASH_FUNCTION_TOEPLITZ);
        NET_BUFFER_LIST_SET_HASH_VALUE(nbl, G7GetBe32(entry + G7NIC_RSP_HASH_VALUE));
    }

    if (tci != 0) {
        NDIS_NET_BUFFER_LIST_8021Q_INFO q = {};
        q.TagHeader.UserPriority = tci >> 13;
        q.TagHeader.CanonicalFormatId = (tci >> 12) & 1;
        q.TagHeader.VlanId = tci & 0xFFF;
        NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = q.Value;
    }

    ULONG nblFlags = NET_BUFFER_LIST_NBL_FLAGS(nbl) & ~(ULONG)(NDIS_NBL_FLAGS_IS_IPV4 | NDIS_NBL_FLAGS_IS_IPV6 |
                                                               NDIS_NBL_FLAGS_IS_TCP | NDIS_NBL_FLAGS_IS_UDP);
    if ((l2Info & G7NIC_RX_L2_IPV4) != 0) nblFlags |= NDIS_NBL_FLAGS_IS_IPV4;
    if ((l2Info & G7NIC_RX_L2_IPV6) != 0) nblFlags |= NDIS_NBL_FLAGS_IS_IPV6;
    if ((l2Info & G7NIC_RX_L2_TCP) != 0) nblFlags |= NDIS_NBL_FLAGS_IS_TCP;
    if ((l2Info & G7NIC_RX_L2_UDP) != 0) nblFlags |= NDIS_NBL_FLAGS_IS_UDP;
    NET_BUFFER_LIST_NBL_FLAGS(nbl) = nblFlags;

    if ((rxFlags & (G7NIC_RX_PKT_CSUM_CALCULATED | G7NIC_RX_PKT_IP_FRAGMENT)) == G7NIC_RX_PKT_CSUM_CALCULATED)
        _SetNblInfo(nbl, TcpIpChecksumNetBufferListInfo,
                    _ChecksumInfo(Queue, ChecksumMask, l2Info, errorVector, compressed));

    _CountByClass(Queue, l2Info, frameLength);
    if (compressed && (errorVector & G7NIC_RX_ERR_COMPRESSED_TUNNEL_MASK) != 0) {
        Queue->Counters.LoopbackFrames++;
        Queue->Counters.LoopbackBytes += frameLength;
    }
    return NDIS_STATUS_SUCCESS;
}

LONG _NicLookupRscFlow(NicCtx* Adapter, NicRespQue* Queue, NicRxCtx** Slots, NicRxCtx* Context)
{
    PNET_BUFFER_LIST nbl = Context->Nbl;
    const ULONG nblFlags = NET_BUFFER_LIST_NBL_FLAGS(nbl);
    const ULONG caps = Adapter->CurrentOffloadCaps;
    const BOOLEAN ipv6 = (nblFlags & NDIS_NBL_FLAGS_IS_IPV6) != 0;
    const BOOLEAN on = ((nblFlags & NDIS_NBL_FLAGS_IS_IPV4) != 0 && (caps & G7NIC_OFFLOAD_RSC_IPV4) != 0) ||
                       (ipv6 && (caps & G7NIC_OFFLOAD_RSC_IPV6) != 0);
    if (!on) return -1;
    // Merged segments go up with their checksums zeroed and reported good, so only
    // segments whose TCP checksum the adapter verified may be merged, and only those
    // whose headers describe what was received.
    if ((Context->RscL2Info & G7NIC_RX_L2_COALESCIBLE) == 0 ||
        (_NblInfo(nbl, TcpIpChecksumNetBufferListInfo) & kCsumTcpSucceeded) == 0 || _RscPayload(Context) < 0) {
        Queue->Counters.CoalesceNotEligible++;
        return -1;
    }

    const PUCHAR ip = _IpHeader(Context);
    const PUCHAR tcp = ip + Context->RscIpHeaderLength;
    const ULONG hash = NET_BUFFER_LIST_GET_HASH_VALUE(nbl);
    const BOOLEAN tagged = (Context->RscRxFlags & G7NIC_RX_PKT_VLAN_EXTRACTED) != 0;
    LONG firstEmpty = -1;
    for (ULONG i = 0; i < G7NIC_RSC_SLOTS; i++) {
        NicRxCtx* held = Slots[i];
        if (held == NULL) {
            if (firstEmpty < 0) firstEmpty = (LONG)i;
            continue;
        }
        if (NET_BUFFER_LIST_GET_HASH_VALUE(held->Nbl) != hash || _IsIpv6(held) != ipv6) continue;
        const PUCHAR heldIp = _IpHeader(held);
        const PUCHAR heldTcp = heldIp + held->RscIpHeaderLength;
        if (memcmp(heldTcp, tcp, 4) != 0) continue;
        if (tagged && (held->RscTci & 0xFFF) != (Context->RscTci & 0xFFF)) continue;
        if (ipv6 ? memcmp(heldIp + 8, ip + 8, 32) != 0 : memcmp(heldIp + 12, ip + 12, 8) != 0) continue;
        return (LONG)i;
    }
    return firstEmpty;
}

BOOLEAN _NicDoRsc(NicRespQue* Queue, NicRxCtx* Context, NicRxCtx** Slot)
{
    NicCtx* adapter = Queue->Header.Adapter;
    NicRxCounters* c = &Queue->Counters;
    const LONG payloadOrError = _RscPayload(Context);
    if (payloadOrError < 0) {
        c->CoalesceNotEligible++;
        return FALSE;
    }
    const ULONG payload = (ULONG)payloadOrError;
    const BOOLEAN ipv6 = _IsIpv6(Context);
    const PUCHAR ip = _IpHeader(Context);
    const PUCHAR tcp = ip + Context->RscIpHeaderLength;
    const ULONG tcphl = Context->RscTcpHeaderLength;

    if ((Queue->FreeList[0].Header.Flags & G7NIC_QUE_RX_VPORT) != 0 &&
        payload < (ipv6 ? adapter->RscMaxAlignedDataSize6 : adapter->RscMaxAlignedDataSize4)) {
        // Only full-size segments are merged on a vPort.
        *Slot = NULL;
        c->CoalesceTooSmall++;
        return FALSE;
    }

    NicRxCtx* held = *Slot;
    if (held != NULL) {
        const PUCHAR heldIp = _IpHeader(held);
        const PUCHAR heldTcp = heldIp + held->RscIpHeaderLength;
        if (held->RscTcpHeaderLength != tcphl ||
            (tcphl > kTcpMinHeader && memcmp(heldTcp + kTcpMinHeader, tcp + kTcpMinHeader, tcphl - kTcpMinHeader) != 0)) {
            *Slot = NULL;
            c->CoalesceNotEligible++;
            return FALSE;
        }
        const ULONG heldIpLength = _IpLengthField(held);
        const ULONG heldPayload = _IpPacketLength(held) - held->RscIpHeaderLength - held->RscTcpHeaderLength;
        const ULONG seq = G7GetBe32(tcp + 4);
        if (seq == G7GetBe32(heldTcp + 4) + heldPayload && heldIpLength + payload <= 0xFFFF) {
            PNET_BUFFER_LIST heldNbl = held->Nbl;
            PNET_BUFFER heldNb = NET_BUFFER_LIST_FIRST_NB(heldNbl);
            if (payload > 0) {
                // The held frame ends where its IP packet ends (a short frame's padding
                // would otherwise sit between the segments).
                const ULONG heldEnd = held->RscL2Length + _IpPacketLength(held);
                if (heldNb->DataLength > heldEnd) {
                    // Only a frame nothing joined yet is padded: its one segment is cut too.
                    if (held->RscTailSegment != NULL)
                        held->RscTailSegment->SharedMemoryLength -= heldNb->DataLength - heldEnd;
                    heldNb->DataLength = heldEnd;
                    held->Mdl->ByteCount = heldNb->CurrentMdlOffset + heldEnd;
                }
                _SetMdlRange(Context->Mdl, tcp + tcphl, payload);
                held->RscTailMdl->Next = Context->Mdl;
                held->RscTailMdl = Context->Mdl;
                if (held->RscTailSegment != NULL) {
                    // The payload where NDIS finds it in the queue's shared memory.
                    NET_BUFFER_SHARED_MEMORY* segment = &Context->SharedMemory[0];
                    segment->NextSharedMemorySegment = NULL;
                    segment->SharedMemoryFlags = 0;
                    segment->SharedMemoryOffset =
                        Context->SharedMemoryBase + (ULONG)(tcp + tcphl - (PUCHAR)Context->BufferVa);
                    segment->SharedMemoryLength = payload;
                    held->RscTailSegment->NextSharedMemorySegment = segment;
                    held->RscTailSegment = segment;
                }
                heldNb->DataLength += payload;
                G7PutBe16(heldIp + (ipv6 ? 4 : 2), (USHORT)(heldIpLength + payload));
                memcpy(heldTcp + 8, tcp + 8, 4);    // acknowledgement
                memcpy(heldTcp + 14, tcp + 14, 2);  // window
                NDIS_RSC_NBL_INFO rsc;
                rsc.Value = NET_BUFFER_LIST_INFO(heldNbl, TcpRecvSegCoalesceInfo);
                rsc.Info.CoalescedSegCount = rsc.Info.CoalescedSegCount == 0 ? 2 : rsc.Info.CoalescedSegCount + 1;
                NET_BUFFER_LIST_INFO(heldNbl, TcpRecvSegCoalesceInfo) = rsc.Value;
                if (!ipv6) G7PutBe16(heldIp + 10, 0);
                G7PutBe16(heldTcp + 16, 0);
                if ((Context->RscL2Info & G7NIC_RX_L2_PUSH) != 0) heldTcp[13] |= kTcpFlagPush;
                c->CoalescedSegments++;
                c->CoalescedBytes += payload;
                InsertTailList(&held->MergedContexts, &Context->MergedLink);
                return TRUE;
            }
            if (memcmp(heldTcp + 8, tcp + 8, 4) == 0 && memcmp(heldTcp + 14, tcp + 14, 2) != 0) {
                // A window update: the held frame carries it up.
                memcpy(heldTcp + 14, tcp + 14, 2);
                G7PutBe16(heldTcp + 16, 0);
                InsertTailList(&held->MergedContexts, &Context->MergedLink);
                return TRUE;
            }
        }
    }

    *Slot = Context;
    Context->RscKey = (Context->RscTci & 0xFFFu) | (ipv6 ? 0x1000u : 0) | (ULONG)tcp[13] << 16;
    NET_BUFFER_LIST_INFO(Context->Nbl, TcpRecvSegCoalesceInfo) = NULL;
    _SetNblInfo(Context->Nbl, TcpIpChecksumNetBufferListInfo,
                _NblInfo(Context->Nbl, TcpIpChecksumNetBufferListInfo) | kCsumRscFlow);
    c->CoalescedFlows++;
    return FALSE;
}

BOOLEAN _NicRxSplitEncapHdr(NicRespQue* Queue, NicRxCtx* Context)
{
    if ((ULONG)(Context->RscRxFlags & G7NIC_RX_PKT_INTERFACE_MASK) < G7NIC_RX_PKT_LOOPBACK_INTERFACE) return FALSE;
    // A split frame's outer headers are not where this looks for them: it goes up whole.
    if (Context->FreeList != &Queue->FreeList[0]) return TRUE;

    // The inner frame's end as its own headers declare it; what lies behind it are the
    // outer headers the forward moved there.
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(Context->Nbl);
    const PUCHAR frame = (PUCHAR)MmGetMdlVirtualAddress(Context->Mdl) + nb->CurrentMdlOffset;
    const ULONG frameLength = Context->RscFrameLength;
    const ULONG a = Context->RscL2Length;
    const ULONG l2Info = Context->RscL2Info;
    ULONG end = 0;
    if (a >= kEthHeaderLength && a <= frameLength) {
        const PUCHAR l3 = frame + a;
        if ((l2Info & G7NIC_RX_L2_IPV4) != 0 && a + 4 <= frameLength) {
            end = a + G7GetBe16(l3 + 2);
        } else if ((l2Info & G7NIC_RX_L2_IPV6) != 0 && a + 6 <= frameLength) {
            end = a + G7GetBe16(l3 + 4) + Context->RscIpHeaderLength;
        } else if ((l2Info & (G7NIC_RX_L2_IPV4 | G7NIC_RX_L2_IPV6)) == 0) {
            const USHORT type = G7GetBe16(frame + a - 2);
            end = a + (type == kEtherTypeArp ? kArpBodyLength : type);
        }
    }
    if (end == 0 || end > frameLength || frameLength - end < kMinOuterHeaders || Context->SecondMdl == NULL)
        return TRUE;

    PMDL outer = Context->SecondMdl;
    MmPrepareMdlForReuse(outer);
    IoBuildPartialMdl(Context->Mdl, outer, frame + end, frameLength - end);
    // The inner frame now follows another MDL, so its own has to start at the frame.
    _SetMdlRange(Context->Mdl, frame, end);
    outer->Next = Context->Mdl;
    nb->MdlChain = outer;
    nb->CurrentMdl = outer;
    nb->CurrentMdlOffset = 0;
    nb->DataOffset = 0;
    if (Context->ChunkSize == 0) {
        // In shared memory NDIS reads the same two parts: the outer headers first.
        const ULONG at = Context->SharedMemory[0].SharedMemoryOffset;
        NET_BUFFER_SHARED_MEMORY* outerSegment = &Context->SharedMemory[1];
        outerSegment->SharedMemoryFlags = 0;
        outerSegment->SharedMemoryOffset = at + end;
        outerSegment->SharedMemoryLength = frameLength - end;
        outerSegment->NextSharedMemorySegment = &Context->SharedMemory[0];
        Context->SharedMemory[0].SharedMemoryLength = end;
        nb->SharedMemoryInfo = outerSegment;
    }
    Queue->Counters.LoopbackFrames++;
    Queue->Counters.LoopbackBytes += frameLength;
    return TRUE;
}

NDIS_STATUS _NicProcessNvgreRxPkt(NicRespQue* Queue, NicRxCtx** Context, BOOLEAN LastOfPass)
{
    NicQueHeader* h = &Queue->Header;
    NicCtx* adapter = h->Adapter;
    NicFreeList* fl = &Queue->FreeList[0];
    const UCHAR* entry = (const UCHAR*)h->CurHwEntry;
    const UCHAR rxFlags = entry[G7NIC_RX_PKT_FLAGS];
    const ULONG length = G7GetBe16(entry + G7NIC_RX_PKT_LENGTH);
    const ULONG l2Info = G7GetBe32(entry + G7NIC_RX_PKT_L2_INFO);
    const ULONG iphl = G7GetBe16(entry + G7NIC_RX_PKT_HDR_LENGTHS) >> 6;
    const USHORT errorVector = G7GetBe16(entry + G7NIC_RX_PKT_ERROR_VECTOR);
    *Context = NULL;

    // The forward would hand the adapter bytes beyond the buffer.
    if (length > fl->UsableBufferLength) {
        _NicDropRxPkt(Queue, length);
        return G7NIC_RX_OVERSIZE;
    }
    NicRxCtx* ctx = G7Nic_TakeFlBuffer(fl);
    if (ctx == NULL) {
        Queue->Counters.DroppedFrames++;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_RX, "[nic%u] RxQ:%u free list %u has no buffer at %u\n",
                 G7Nic_AdapterNumber(adapter), h->RelQueueId, fl->Header.RelQueueId, fl->Header.ConsumerIndex);
        return G7NIC_RX_OVERSIZE;
    }
    Queue->Counters.FlBuffersConsumed++;
    *Context = ctx;

    USHORT tci = 0;
    if ((rxFlags & G7NIC_RX_PKT_VLAN_EXTRACTED) != 0) tci = G7GetBe16(entry + G7NIC_RX_PKT_VLAN_TCI);
    if (adapter->Config.VlanID != 0 && adapter->Config.VlanID != (ULONG)(tci & 0xFFF)) return G7NIC_RX_DROP;

    if ((rxFlags & (G7NIC_RX_PKT_CSUM_CALCULATED | G7NIC_RX_PKT_IP_FRAGMENT)) == G7NIC_RX_PKT_CSUM_CALCULATED &&
        (adapter->CurrentOffloadCaps & G7NIC_OFFLOAD_IPV4_CHECKSUM_RX) != 0 &&
        (errorVector & G7NIC_RX_ERR_CSUM_L3) != 0) {
        // Received normally instead, so the stack sees the failure.
        G7Nic_PutBackFlBuffer(fl, ctx);
        Queue->Counters.FlBuffersConsumed--;
        Queue->Counters.IpChecksumFailures++;
        *Context = NULL;
        return G7NIC_RX_CSUM_FAILED;
    }

    const ULONG outer = iphl + ((l2Info & G7NIC_RX_L2_UDP) != 0 ? kVxlanOuterExtra : kNvgreOuterExtra);
    if (outer >= length) return G7NIC_RX_DROP;

    NicTxQue* txQueue = &adapter->TxQue[G7NIC_TX_NVGRE];
    const BOOLEAN sglFits = adapter->SgListBufferSize >= FIELD_OFFSET(SCATTER_GATHER_LIST, Elements) + 2 * sizeof(SCATTER_GATHER_ELEMENT);
    NicTxNbCtx* fwd =
        txQueue->SendContextsReady && sglFits ? (NicTxNbCtx*)ExAllocateFromLookasideListEx(&txQueue->SendContexts) : NULL;
    if (fwd == NULL) return G7NIC_RX_DROP;
    RtlZeroMemory(fwd, sizeof(*fwd));
    fwd->Queue = txQueue;
    fwd->Length = length;
    // Sent on the loopback channel of the interface it came in on.
    fwd->Nsge = (rxFlags & G7NIC_RX_PKT_INTERFACE_MASK) + G7NIC_RX_PKT_LOOPBACK_INTERFACE;
    if (LastOfPass) fwd->Flags |= G7NIC_TXCTX_UPDATE;
    fwd->RxBuf = ctx;

    // [inner frame][outer headers], so that the adapter parses the inner frame.
    const ULONG64 frameBus = (ctx->BufferBusAddress & ~G7NIC_FL_SIZE_INDEX_MASK) + adapter->PacketShift;
    PSCATTER_GATHER_LIST sgl = (PSCATTER_GATHER_LIST)G7Nic_TxCtxSgListBuffer(fwd);
    sgl->NumberOfElements = 2;
    sgl->Reserved = 0;
    sgl->Elements[0].Address.QuadPart = (LONGLONG)(frameBus + outer);
    sgl->Elements[0].Length = length - outer;
    sgl->Elements[0].Reserved = 0;
    sgl->Elements[1].Address.QuadPart = (LONGLONG)frameBus;
    sgl->Elements[1].Length = outer;
    sgl->Elements[1].Reserved = 0;

    NTSTATUS status = _TxNvgreFwdPkt(sgl, fwd, tci);
    if (!NT_SUCCESS(status)) {
        // The release reposts the buffer and counts the drop.
        G7Nic_FreeFwdTxCtx(fwd, NULL, TRUE);
        *Context = NULL;
        return status;
    }
    _CountByClass(Queue, l2Info, length);
    return NDIS_STATUS_SUCCESS;
}
