// The Ethernet transmit path: from the NBLs NDIS hands to the send handler, through
// their scatter-gather lists and the transmit service, to the reclaim that completes
// them once the adapter has consumed their work requests.
//
// An NBL's Scratch field (ours while we own the NBL) counts what still keeps the NBL
// from completing, in two stages. While its NBs are being mapped it counts the
// ProcessSGList calls still to come plus one for the send handler itself, so that an
// NBL whose lists arrive late (NDIS may call ProcessSGList after the allocation call
// returned) is neither queued before every NB is mapped nor released under a callback
// that has yet to run. Whoever brings that count to 0 either queues the NBL for the
// transmit service, restarting the count at its number of NBs, or releases it after a
// failure. In the ring stage each NB that is reclaimed or fails takes one off, and the
// NBL completes exactly once, when the last one does.
#include "nic/send.h"

#include <string.h>

#include "ctl/ioctl_frame.h"
#include "nic/adapter.h"
#include "nic/freelist.h"
#include "nic/mode_ops.h"
#include "nic/queues.h"
#include "nic/trace_log.h"
#include "nic/tx_wr.h"
#include "virt/ptp.h"
#include "virt/vmq.h"
#include "virt/vswitch.h"

inline constexpr ULONG G7NIC_DEFRAG_TAG = 'fdbn';       // "nbdf"
inline constexpr ULONG G7NIC_IOCTL_FRAME_TAG = 'tcoi';  // "ioct"

inline constexpr ULONG G7NIC_MINIPORT_STATE_PAUSED = 4;
inline constexpr ULONG G7NIC_MINIPORT_STATE_SHUTDOWN = 11;

inline constexpr ULONG G7NIC_ETH_HEADER_LENGTH = 14;
// Scatter-gather entries that an encapsulated frame leaves for the headers copied
// into its work request.
inline constexpr ULONG G7NIC_ENCAP_SG_RESERVE = 14;
inline constexpr ULONG G7NIC_LSO_COMPLETE_INFO = 0x40000000;
// Software transmit-timestamp modes of the data path's timestamp configuration word.
inline constexpr ULONG G7NIC_TIMESTAMP_TX_SW_ALL = 0x1000;
inline constexpr ULONG G7NIC_TIMESTAMP_TX_SW_ON_REQUEST = 0x2000;

static inline LONG64 volatile* _NblPendingCount(PNET_BUFFER_LIST Nbl) { return (LONG64 volatile*)&Nbl->Scratch; }
static inline PLIST_ENTRY _NblLink(PNET_BUFFER_LIST Nbl) { return (PLIST_ENTRY)NET_BUFFER_LIST_MINIPORT_RESERVED(Nbl); }
static inline PNET_BUFFER_LIST _NblFromLink(PLIST_ENTRY Link)
{
    return CONTAINING_RECORD(Link, NET_BUFFER_LIST, MiniportReserved);
}

// Queue counters are bumped from several processors without the transmit lock.
static inline void _Count(ULONG64& Counter, ULONG64 Amount = 1)
{
    InterlockedExchangeAdd64((LONG64 volatile*)&Counter, (LONG64)Amount);
}

static inline BOOLEAN _IsG9(NicCtx* Adapter) { return G7Nic_ChipGeneration(&Adapter->Common) == G7NIC_CHIP_G9; }

static ULONG _NbCount(PNET_BUFFER_LIST Nbl)
{
    ULONG count = 0;
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(Nbl); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb)) count++;
    return count;
}

// Where the inner TCP header of an encapsulated frame starts in the frame.
static ULONG _InnerTcpHeaderOffset(PNET_BUFFER_LIST Nbl)
{
    NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO encap;
    encap.Value = NET_BUFFER_LIST_INFO(Nbl, TcpSendOffloadsSupplementalNetBufferListInfo);
    return encap.EncapsulatedPacketOffsets.TcpHeaderRelativeOffset + encap.EncapsulatedPacketOffsets.InnerFrameOffset +
           encap.EncapsulatedPacketOffsets.TransportIpHeaderRelativeOffset;
}

// Copies Length bytes of the NB's used data from Offset; FALSE when the data is shorter
// or an MDL cannot be mapped.
static BOOLEAN _NbReadBytes(PNET_BUFFER Nb, ULONG Offset, PUCHAR Out, ULONG Length)
{
    if (Offset > NET_BUFFER_DATA_LENGTH(Nb) || Length > NET_BUFFER_DATA_LENGTH(Nb) - Offset) return FALSE;
    ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(Nb) + Offset;
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(Nb); mdl != NULL && Length != 0; mdl = mdl->Next) {
        ULONG count = MmGetMdlByteCount(mdl);
        if (skip >= count) {
            skip -= count;
            continue;
        }
        const UCHAR* va = (const UCHAR*)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
        if (va == NULL) return FALSE;
        ULONG take = count - skip < Length ? count - skip : Length;
        memcpy(Out, va + skip, take);
        Out += take;
        Length -= take;
        skip = 0;
    }
    return Length == 0;
}

// Pages spanned by the MDLs from the current one on; an empty MDL still takes an entry.
static ULONG _NbPageCount(PNET_BUFFER Nb)
{
    ULONG pages = 0;
    for (PMDL mdl = NET_BUFFER_CURRENT_MDL(Nb); mdl != NULL; mdl = mdl->Next) {
        ULONG count = MmGetMdlByteCount(mdl);
        pages += count == 0 ? 1 : (ULONG)ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), count);
    }
    return pages;
}

// ---------------------------------------------------------------------------
// Releasing and completing.

// Gives back what one NB holds (its list, its copy, its context slot) but not the
// context itself.
static void _ReleaseNbResources(NicCtx* Adapter, NicTxNbCtx* Ctx)
{
    if ((Ctx->Flags & G7NIC_TXCTX_SGL) != 0 && Ctx->Sgl != NULL)
        NdisMFreeNetBufferSGList(Adapter->SgDmaHandle, Ctx->Sgl, Ctx->Nb);
    if ((Ctx->Flags & G7NIC_TXCTX_DEFRAG) != 0 && Ctx->Nb != NULL) G7Nic_FreeDefragNb(Ctx->Nb);
    Ctx->Sgl = NULL;
    Ctx->Flags &= ~(G7NIC_TXCTX_SGL | G7NIC_TXCTX_DEFRAG);
    if (Ctx->OrigNb != NULL) G7Nic_NbTxCtx(Ctx->OrigNb) = NULL;
}

static void _SetLsoCompletion(PNET_BUFFER_LIST Nbl)
{
    NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lso;
    lso.Value = NET_BUFFER_LIST_INFO(Nbl, TcpLargeSendNetBufferListInfo);
    if (lso.LsoV2Transmit.MSS == 0) return;
    ULONG_PTR value = (ULONG_PTR)lso.Value;
    value = (value & ~(ULONG_PTR)0xFFFFFFFF) | G7NIC_LSO_COMPLETE_INFO;
    NET_BUFFER_LIST_INFO(Nbl, TcpLargeSendNetBufferListInfo) = (PVOID)value;
}

// An NBL that failed before reaching the ring: every NB that got a context gives it
// back. Only called once no ProcessSGList call for it is outstanding.
static void _FailUnsentNbl(NicCtx* Adapter, PNET_BUFFER_LIST Nbl, ULONG CompleteFlags)
{
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(Nbl); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb)) {
        NicTxNbCtx* ctx = G7Nic_NbTxCtx(nb);
        if (ctx == NULL) continue;
        NicTxQue* queue = ctx->Queue;
        _ReleaseNbResources(Adapter, ctx);
        ExFreeToLookasideListEx(&queue->SendContexts, ctx);
    }
    NdisMSendNetBufferListsComplete(Adapter->AdapterHandle, Nbl, CompleteFlags);
}

// Takes Count off the mapping stage of an NBL; the last one queues it (or fails it).
static void _NblMappingDone(NicCtx* Adapter, PNET_BUFFER_LIST Nbl, LONG64 Count, ULONG CompleteFlags)
{
    if (InterlockedAdd64(_NblPendingCount(Nbl), -Count) != 0) return;
    if (NET_BUFFER_LIST_STATUS(Nbl) != NDIS_STATUS_SUCCESS) {
        _FailUnsentNbl(Adapter, Nbl, CompleteFlags);
        return;
    }
    NicTxQue* queue = G7Nic_NbTxCtx(NET_BUFFER_LIST_FIRST_NB(Nbl))->Queue;
    // The ring stage starts before anyone can see the NBL on the pending list.
    InterlockedExchange64(_NblPendingCount(Nbl), (LONG64)_NbCount(Nbl));
    ExInterlockedInsertTailList(&queue->PendingSends, _NblLink(Nbl), &queue->PendingLock);
    while (G7Nic_TxService(queue)) {
    }
}

// ---------------------------------------------------------------------------
// The send handler.

// Makes the outer headers of an encapsulated frame ready for the adapter: checksum and
// (for large sends) length fields cleared, the outer IPv4 checksum recomputed, and the
// inner header lengths noted in the context.
static NDIS_STATUS _PrepareOuterHeaders(NicCtx* Adapter, NicTxNbCtx* Ctx, BOOLEAN Lso)
{
    PNET_BUFFER nb = Ctx->Nb;
    PNET_BUFFER_LIST nbl = Ctx->Nbl;
    PMDL mdl = NET_BUFFER_CURRENT_MDL(nb);
    ULONG offset = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    PUCHAR va = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    if (va == NULL) return NDIS_STATUS_RESOURCES;

    // The outer headers are changed in place, so they must lie in the first MDL; a
    // frame that does not have them there is refused rather than written past.
    ULONG inMdl = MmGetMdlByteCount(mdl) > offset ? MmGetMdlByteCount(mdl) - offset : 0;
    if (inMdl > NET_BUFFER_DATA_LENGTH(nb)) inMdl = NET_BUFFER_DATA_LENGTH(nb);
    if (inMdl < G7NIC_ETH_HEADER_LENGTH + 1) return NDIS_STATUS_INVALID_PACKET;
    PUCHAR ip = va + offset + G7NIC_ETH_HEADER_LENGTH;
    ULONG version = ip[0] >> 4;
    ULONG ipLength = version == 4 ? (ip[0] & 0xFu) * 4 : version == 6 ? 40 : 0;
    if ((version == 4 && ipLength < 20) || inMdl < G7NIC_ETH_HEADER_LENGTH + ipLength)
        return NDIS_STATUS_INVALID_PACKET;

    if (version == 4) ip[10] = ip[11] = 0;
    if (Lso) {
        if (version == 6) ip[4] = ip[5] = 0;
        else if (version == 4) ip[2] = ip[3] = 0;
        UCHAR dataOffset;
        if (!_NbReadBytes(nb, _InnerTcpHeaderOffset(nbl) + 12, &dataOffset, 1)) return NDIS_STATUS_INVALID_PACKET;
        Ctx->InnerTcpHdrLen = (ULONG)(dataOffset >> 4) * 4;
    }
    if (version == 4) {
        USHORT checksum = _ComputeChecksum(ipLength, ip);
        // The G9 adapter finishes a large send's outer checksum itself from the sum.
        if (_IsG9(Adapter) && Lso) checksum = (USHORT)~checksum;
        memcpy(ip + 10, &checksum, sizeof(checksum));
    }

    NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO encap;
    encap.Value = NET_BUFFER_LIST_INFO(nbl, TcpSendOffloadsSupplementalNetBufferListInfo);
    ULONG relative = encap.EncapsulatedPacketOffsets.TcpHeaderRelativeOffset;
    if (relative != 0) {
        Ctx->InnerIpHdrLen = relative;
    } else {
        UCHAR first = 0;
        ULONG innerIp = encap.EncapsulatedPacketOffsets.InnerFrameOffset +
                        encap.EncapsulatedPacketOffsets.TransportIpHeaderRelativeOffset;
        ULONG innerLength = 0;
        if (_NbReadBytes(nb, innerIp, &first, 1)) {
            if ((first >> 4) == 4) innerLength = (first & 0xFu) * 4;
            else if ((first >> 4) == 6) innerLength = 40;
        }
        Ctx->InnerIpHdrLen = innerLength;
    }
    return NDIS_STATUS_SUCCESS;
}

// Maps every NB of one NBL; the NBL then waits on its queue (or fails) as described at
// the top of the file.
static void _SendNbl(NicCtx* Adapter, PNET_BUFFER_LIST Nbl, ULONG CompleteFlags)
{
    ULONG n = G7Nic_AdapterNumber(Adapter);
    NicTxQue* queue = Adapter->GetTxQue(Adapter, Nbl);

    NDIS_TCP_LARGE_SEND_OFFLOAD_NET_BUFFER_LIST_INFO lsoInfo;
    lsoInfo.Value = NET_BUFFER_LIST_INFO(Nbl, TcpLargeSendNetBufferListInfo);
    BOOLEAN lso = (Adapter->Config.OffloadCaps & G7NIC_OFFLOAD_LSO) != 0 && lsoInfo.LsoV2Transmit.MSS != 0;
    NDIS_TCP_SEND_OFFLOADS_SUPPLEMENTAL_NET_BUFFER_LIST_INFO encapInfo;
    encapInfo.Value = NET_BUFFER_LIST_INFO(Nbl, TcpSendOffloadsSupplementalNetBufferListInfo);
    BOOLEAN encap = Adapter->Config.fEnableTO != 0 && encapInfo.EncapsulatedPacketOffsets.IsEncapsulatedPacket != 0;
    ULONG maxSgEntries = Adapter->MaxTxSgEntries;
    if (encap) maxSgEntries = maxSgEntries > G7NIC_ENCAP_SG_RESERVE ? maxSgEntries - G7NIC_ENCAP_SG_RESERVE : 0;

    NET_BUFFER_LIST_STATUS(Nbl) = NDIS_STATUS_SUCCESS;
    // NDIS leaves MiniportReserved as the last owner left it: the failure unwind tells
    // mapped NBs from untouched ones by their context slot.
    ULONG nbCount = 0;
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(Nbl); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb)) {
        G7Nic_NbTxCtx(nb) = NULL;
        nbCount++;
    }
    if (nbCount == 0) {
        NdisMSendNetBufferListsComplete(Adapter->AdapterHandle, Nbl, CompleteFlags);
        return;
    }
    InterlockedExchange64(_NblPendingCount(Nbl), (LONG64)nbCount + 1);

    NDIS_STATUS failure = NDIS_STATUS_SUCCESS;
    ULONG mapped = 0;
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(Nbl); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb)) {
        NicTxNbCtx* ctx = (NicTxNbCtx*)ExAllocateFromLookasideListEx(&queue->SendContexts);
        if (ctx == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] allocate nb context failed\n", n);
            failure = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        RtlZeroMemory(ctx, sizeof(*ctx));
        G7Nic_NbSentMark(nb) = NULL;
        G7Nic_NbTxCtx(nb) = ctx;
        ctx->Queue = queue;
        ctx->Nbl = Nbl;
        ctx->OrigNb = nb;
        ctx->Nb = nb;
        ULONG flags = G7NIC_TXCTX_UPDATE | (lso ? G7NIC_TXCTX_LSO : 0) | (encap ? G7NIC_TXCTX_ENCAP : 0);
        if (_NbPageCount(nb) > maxSgEntries) {
            ctx->Nb = _AllocateDefragmentNb(Adapter, nb);
            if (ctx->Nb == NULL) {
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] allocate defrag nb failed\n", n);
                ctx->Flags = flags;
                failure = STATUS_INSUFFICIENT_RESOURCES;
                break;
            }
            flags |= G7NIC_TXCTX_DEFRAG;
        }
        ctx->Flags = flags;
        if (encap) {
            NDIS_STATUS status = _PrepareOuterHeaders(Adapter, ctx, lso);
            if (status != NDIS_STATUS_SUCCESS) {
                G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] encapsulated frame headers unusable %#x\n", n,
                         status);
                failure = status;
                break;
            }
        }
        ctx->Flags |= G7NIC_TXCTX_SGL;
        NDIS_STATUS status = NdisMAllocateNetBufferSGList(Adapter->SgDmaHandle, ctx->Nb, nb,
                                                          NDIS_SG_LIST_WRITE_TO_DEVICE, G7Nic_TxCtxSgListBuffer(ctx),
                                                          Adapter->SgListBufferSize);
        if (status != NDIS_STATUS_SUCCESS) {
            // No list was built, so there is none to free in the unwind.
            ctx->Flags &= ~G7NIC_TXCTX_SGL;
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] allocate SG list failed %#x\n", n,
                     STATUS_INSUFFICIENT_RESOURCES);
            failure = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        mapped++;
    }

    LONG64 noCallback = 0;
    if (failure != NDIS_STATUS_SUCCESS) {
        NET_BUFFER_LIST_STATUS(Nbl) = failure;
        _Count(queue->Counters.NbsDropped);
        noCallback = (LONG64)(nbCount - mapped);
    }
    _NblMappingDone(Adapter, Nbl, noCallback + 1, CompleteFlags);
}

VOID G7Nic_MpSendNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferList,
                                NDIS_PORT_NUMBER PortNumber, ULONG SendFlags)
{
    UNREFERENCED_PARAMETER(PortNumber);
    NicCtx* adapter = (NicCtx*)MiniportAdapterContext;
    ULONG n = G7Nic_AdapterNumber(adapter);
    KIRQL oldIrql = DISPATCH_LEVEL;
    BOOLEAN raised = (SendFlags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) == 0;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    // Completions made here run at DISPATCH_LEVEL whatever the caller's flags said.
    ULONG completeFlags = (SendFlags & NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL) | NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL;

    PNET_BUFFER_LIST next;
    for (PNET_BUFFER_LIST nbl = NetBufferList; nbl != NULL; nbl = next) {
        next = NET_BUFFER_LIST_NEXT_NBL(nbl);
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        LONG state = ReadAcquire(&adapter->MiniportState);
        if (state == (LONG)G7NIC_MINIPORT_STATE_SHUTDOWN) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] Driver shutdown, fail send\n", n);
            NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_RESET_IN_PROGRESS;
            NdisMSendNetBufferListsComplete(adapter->AdapterHandle, nbl, completeFlags);
        } else if (state == (LONG)G7NIC_MINIPORT_STATE_PAUSED) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] Driver paused, fail send\n", n);
            NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_PAUSED;
            NdisMSendNetBufferListsComplete(adapter->AdapterHandle, nbl, completeFlags);
        } else {
            _SendNbl(adapter, nbl, completeFlags);
        }
    }
    if (raised) KeLowerIrql(oldIrql);
}

// ---------------------------------------------------------------------------
// Transmit-queue selection.

// Whether the operational QoS set has more than one traffic class or a classification
// element; the DCB code keeps the answer as the set changes, so no frame reads the set.
static BOOLEAN _QosClassifies(NicCtx* Adapter) { return ReadNoFence(&Adapter->QosClassifies) != 0; }

NicTxQue* G7Nic_GetTxQue(NicCtx* Adapter, PNET_BUFFER_LIST Nbl)
{
    ULONG hash = (ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(Nbl, NetBufferListHashValue);
    ULONG index = Adapter->TxQueueMap[hash & Adapter->TxQueueMapMask];
    if (Adapter->Config.QOSEnable == 1 && _QosClassifies(Adapter)) {
        NDIS_NET_BUFFER_LIST_8021Q_INFO tag;
        tag.Value = NET_BUFFER_LIST_INFO(Nbl, Ieee8021QNetBufferListInfo);
        // With QoS on an adapter may have fewer Ethernet transmit queues than
        // priorities; a priority past the last queue shares one instead of selecting a
        // queue that was never built.
        ULONG queues = Adapter->QueueCounts.TxEth != 0 ? Adapter->QueueCounts.TxEth : 1;
        index = tag.TagHeader.UserPriority % queues;
    }
    return &Adapter->TxQue[index];
}

NicTxQue* G7Nic_GetTxQueVmq(NicCtx* Adapter, PNET_BUFFER_LIST Nbl)
{
    NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering;
    filtering.Value = NET_BUFFER_LIST_INFO(Nbl, NetBufferListFilteringInfo);
    // NDIS stops sending on a queue before it frees it; a queue whose filters do not run
    // sends on the default queue.
    G7NIC_VMQ_CTX* vmq = G7Nic_GetVmqCtx(Adapter, filtering.FilteringInfo.QueueId);
    if (vmq != NULL && InterlockedCompareExchange(&vmq->QueueState, 0, 0) == G7NIC_VMQ_STATE_READY)
        return &vmq->TxQueue;
    return &Adapter->TxQue[0];
}

static G7NIC_VPORT_CTX* _VPortOf(NicCtx* Adapter, PNET_BUFFER_LIST Nbl)
{
    NDIS_NET_BUFFER_LIST_FILTERING_INFO filtering;
    filtering.Value = NET_BUFFER_LIST_INFO(Nbl, NetBufferListFilteringInfo);
    ULONG id = filtering.FilteringInfo.QueueId;
    if (id >= G7NIC_MAX_VPORTS) id = 0;
    // The OID path installs and removes records while frames are sent.
    return Adapter->VSwitch != NULL ? (G7NIC_VPORT_CTX*)InterlockedCompareExchangePointer(
                                          (PVOID volatile*)&Adapter->VSwitch->VPorts[id], NULL, NULL)
                                    : NULL;
}

// A VPort's queues are used only while its pairs run (the flag is set after the last
// pair runs and cleared before the first goes); otherwise the adapter's first queue.
static BOOLEAN _VPortSends(G7NIC_VPORT_CTX* VPort)
{
    return VPort != NULL && VPort->pVF == NULL && InterlockedCompareExchange(&VPort->fQPairEnabled, 0, 0) != 0;
}

NicTxQue* G7Nic_GetTxQueVPort(NicCtx* Adapter, PNET_BUFFER_LIST Nbl)
{
    G7NIC_VPORT_CTX* vport = _VPortOf(Adapter, Nbl);
    return _VPortSends(vport) ? &vport->QPairs[0].TxQueue : &Adapter->TxQue[0];
}

NicTxQue* G7Nic_GetTxQueVPortRss(NicCtx* Adapter, PNET_BUFFER_LIST Nbl)
{
    G7NIC_VPORT_CTX* vport = _VPortOf(Adapter, Nbl);
    if (!_VPortSends(vport)) return &Adapter->TxQue[0];
    const ULONG hash = NET_BUFFER_LIST_GET_HASH_VALUE(Nbl);
    ULONG pair = vport->TxIndirection[hash & 127];
    if (pair >= vport->Params.NumQueuePairs) pair = 0;
    return &vport->QPairs[pair].TxQueue;
}

// ---------------------------------------------------------------------------
// The scatter-gather callback.

VOID G7Nic_ProcessSGList(PDEVICE_OBJECT DeviceObject, PVOID Reserved, PSCATTER_GATHER_LIST ScatterGatherList,
                         PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Reserved);
    PNET_BUFFER origNb = (PNET_BUFFER)Context;
    NicTxNbCtx* ctx = G7Nic_NbTxCtx(origNb);
    NicTxQue* queue = ctx->Queue;
    NicCtx* adapter = queue->Header.Adapter;
    PNET_BUFFER nb = ctx->Nb;
    BOOLEAN lso = (ctx->Flags & G7NIC_TXCTX_LSO) != 0;
    BOOLEAN encap = (ctx->Flags & G7NIC_TXCTX_ENCAP) != 0;
    BOOLEAN g9 = _IsG9(adapter);

    // The list starts where NDIS began mapping: at the start of the current MDL, so the
    // CurrentMdlOffset bytes before the used data come first. A list that starts at the
    // used data itself has nothing of them to drop.
    ULONG64 listed = 0;
    for (ULONG i = 0; i < ScatterGatherList->NumberOfElements; i++) listed += ScatterGatherList->Elements[i].Length;
    ULONG length = NET_BUFFER_DATA_LENGTH(nb);
    ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(nb);
    if (listed < (ULONG64)length + skip) skip = listed > length ? (ULONG)(listed - length) : 0;
    // G7 and G8 take the headers of an encapsulated large send as immediate data.
    ULONG immediateHeaders = 0;
    if (!g9 && adapter->Config.fEnableTO != 0 && encap && lso)
        immediateHeaders = _InnerTcpHeaderOffset(ctx->Nbl) + ctx->InnerTcpHdrLen;
    skip += immediateHeaders;
    ULONG first = 0;
    while (first < ScatterGatherList->NumberOfElements && ScatterGatherList->Elements[first].Length <= skip) {
        skip -= ScatterGatherList->Elements[first].Length;
        first++;
    }
    ULONG nsge = ScatterGatherList->NumberOfElements - first;
    PSCATTER_GATHER_ELEMENT firstSge = NULL;
    if (nsge != 0) {
        firstSge = &ScatterGatherList->Elements[first];
        firstSge->Address.QuadPart += skip;
        firstSge->Length -= skip;
    }

    // A large send always carries its data by list (its request has room only for the
    // large-send header), so it is never sized as immediate data, however short.
    BOOLEAN immediate = !lso && adapter->NicModeOps->CanSendImmediate(length);
    ULONG flits;
    if (g9) {
        if (immediate) flits = (length + 39) / 8;
        else flits = adapter->NicModeOps->TxPktWrHdrLen / 8 + G7Nic_SglFlits(nsge) + (lso ? 4 + (encap ? 2 : 0) : 2);
    } else {
        _NicNumTxFlits(adapter, nsge, length, lso, &flits, encap);
        if (immediateHeaders != 0) flits += 2 * ((immediateHeaders + 15) / 16);
    }
    ctx->Sgl = ScatterGatherList;
    ctx->FirstSge = firstSge;
    ctx->Nsge = nsge;
    ctx->Length = length;
    ctx->Flits = flits;
    ctx->Descs = (flits + 7) / 8;
    if (immediate) ctx->Flags |= G7NIC_TXCTX_IMMEDIATE;

    _NblMappingDone(adapter, ctx->Nbl, 1, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
}

// ---------------------------------------------------------------------------
// The transmit service.

static BOOLEAN _PendingNotEmpty(NicTxQue* Queue)
{
    KeAcquireSpinLockAtDpcLevel(&Queue->PendingLock);
    BOOLEAN notEmpty = !IsListEmpty(&Queue->PendingSends);
    KeReleaseSpinLockFromDpcLevel(&Queue->PendingLock);
    return notEmpty;
}

static void _CountDestination(NicTxQue* Queue, PNET_BUFFER Nb, ULONG Length)
{
    NicTxCounters& c = Queue->Counters;
    const UCHAR* header = (const UCHAR*)NdisGetDataBuffer(Nb, G7NIC_ETH_HEADER_LENGTH, NULL, 1, 0);
    if (header != NULL && header[0] == 0xFF && header[1] == 0xFF && header[2] == 0xFF && header[3] == 0xFF &&
        header[4] == 0xFF && header[5] == 0xFF) {
        c.BroadcastBytes += Length;
        c.BroadcastFrames++;
    } else if (header != NULL && (header[0] & 1) != 0) {
        c.MulticastBytes += Length;
        c.MulticastFrames++;
    } else {
        c.UnicastBytes += Length;
        c.UnicastFrames++;
    }
}

BOOLEAN G7Nic_TxService(NicTxQue* Queue)
{
    // A processor that finds the ring taken leaves its NBL on the pending list for the
    // holder, which drains the list before it lets go.
    if (!KeTryToAcquireSpinLockAtDpcLevel(&Queue->Lock)) return FALSE;
    NicCtx* adapter = Queue->Header.Adapter;
    BOOLEAN g9 = _IsG9(adapter);
    for (;;) {
        LONG blocked = ReadAcquire(&Queue->Blocked);
        if ((blocked & 1) != 0 && ReadAcquire(&Queue->CreditsAvail) < (blocked >> 1)) {
            KeReleaseSpinLockFromDpcLevel(&Queue->Lock);
            return FALSE;
        }
        PLIST_ENTRY link = ExInterlockedRemoveHeadList(&Queue->PendingSends, &Queue->PendingLock);
        if (link == NULL) {
            KeReleaseSpinLockFromDpcLevel(&Queue->Lock);
            return _PendingNotEmpty(Queue);
        }
        PNET_BUFFER_LIST nbl = _NblFromLink(link);
        PNET_BUFFER next;
        for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != NULL; nb = next) {
            next = NET_BUFFER_NEXT_NB(nb);
            if (G7Nic_NbSentMark(nb) == (PVOID)G7NIC_NB_SENT_MARK) continue;
            NicTxNbCtx* ctx = G7Nic_NbTxCtx(nb);
            LONG descs = (LONG)ctx->Descs;
            if (descs >= ReadAcquire(&Queue->CreditsAvail)) {
                ExInterlockedInsertHeadList(&Queue->PendingSends, link, &Queue->PendingLock);
                InterlockedExchange(&Queue->Blocked, descs * 2 + 1);
                KeReleaseSpinLockFromDpcLevel(&Queue->Lock);
                // A reclaim that returned credits before the blocked word was set did
                // not see it and will not restart the service: look once more, or the
                // queue could stay blocked with nothing left in the ring to reclaim.
                return descs < ReadAcquire(&Queue->CreditsAvail);
            }
            InterlockedAnd(&Queue->Blocked, ~1);
            _CountDestination(Queue, nb, ctx->Length);
            if ((ctx->Flags & G7NIC_TXCTX_DEFRAG) != 0) Queue->Counters.NbsDefragmented++;
            if (next == NULL) Queue->Counters.NblsStarted++;
            if ((ctx->Flags & G7NIC_TXCTX_LSO) != 0) Queue->Counters.LsoFrames++;
            G7Nic_NbSentMark(nb) = (PVOID)G7NIC_NB_SENT_MARK;
            // From here the NB (and, after its last NB, the NBL) may complete on another
            // processor: nothing of it is read after the builder.
            if ((ctx->Flags & G7NIC_TXCTX_ENCAP) == 0) {
                (void)_NicSendPktEth(ctx);
            } else if (g9) {
                Queue->Counters.EncapBytes += ctx->Length;
                Queue->Counters.EncapFrames++;
                (void)_NicSendPktEncapG9(ctx);
            } else {
                (void)_NicSendPktEncap(ctx);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Descriptors.

void G7Nic_ReserveTxDesc(NicTxQue* Queue, ULONG N, PUCHAR* FirstHw, PUCHAR* HwWrap, NicTxSwDesc** FirstSw,
                         NicTxSwDesc** SwWrap)
{
    NicQueHeader* h = &Queue->Header;
    InterlockedAdd(&Queue->CreditsAvail, -(LONG)N);
    ULONG pidx = h->ProducerIndex;
    ULONG count = h->ElementCount;
    PUCHAR hwBase = (PUCHAR)h->HwRingBase;
    PUCHAR swBase = (PUCHAR)h->SwRingBase;
    *FirstHw = hwBase + (ULONG64)pidx * h->HwElementSize;
    *FirstSw = (NicTxSwDesc*)(swBase + (ULONG64)pidx * h->SwElementSize);
    *HwWrap = NULL;
    *SwWrap = NULL;
    ULONG newPidx = pidx + N;
    if (newPidx == count) {
        newPidx = 0;
    } else if (newPidx > count) {
        newPidx -= count;
        *HwWrap = hwBase;
        *SwWrap = (NicTxSwDesc*)swBase;
    }
    for (ULONG i = 0, index = pidx; i < N; i++) {
        RtlZeroMemory(hwBase + (ULONG64)index * h->HwElementSize, h->HwElementSize);
        NicTxSwDesc* sw = (NicTxSwDesc*)(swBase + (ULONG64)index * h->SwElementSize);
        sw->Owner = NULL;
        sw->Index = 1;
        index = index + 1 == count ? 0 : index + 1;
    }
    __atomic_store_n(&h->ProducerIndex, newPidx, __ATOMIC_RELEASE);
}

// Gives back the N descriptors reserved last (Pidx goes back to the first of them).
static void _UnreserveTxDesc(NicTxQue* Queue, ULONG N)
{
    NicQueHeader* h = &Queue->Header;
    ULONG count = h->ElementCount;
    ULONG pidx = (h->ProducerIndex + count - N % count) % count;
    for (ULONG i = 0, index = pidx; i < N; i++) {
        NicTxSwDesc* sw = (NicTxSwDesc*)((PUCHAR)h->SwRingBase + (ULONG64)index * h->SwElementSize);
        sw->Owner = NULL;
        sw->Index = 0;
        index = index + 1 == count ? 0 : index + 1;
    }
    __atomic_store_n(&h->ProducerIndex, pidx, __ATOMIC_RELEASE);
    InterlockedAdd(&Queue->CreditsAvail, (LONG)N);
}

void G7Nic_FailTxNb(NicTxNbCtx* Ctx, NTSTATUS Status)
{
    NicTxQue* queue = Ctx->Queue;
    NicCtx* adapter = queue->Header.Adapter;
    PNET_BUFFER_LIST nbl = Ctx->Nbl;
    NET_BUFFER_LIST_STATUS(nbl) = Status;
    _Count(queue->Counters.NbsDropped);
    _UnreserveTxDesc(queue, Ctx->Descs);
    _ReleaseNbResources(adapter, Ctx);
    ExFreeToLookasideListEx(&queue->SendContexts, Ctx);
    // Earlier NBs of the NBL may still be in the ring: the NBL completes with the last.
    if (InterlockedDecrement64(_NblPendingCount(nbl)) == 0) {
        _SetLsoCompletion(nbl);
        _Count(queue->Counters.NblsCompleted);
        NdisMSendNetBufferListsComplete(adapter->AdapterHandle, nbl, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    }
}

// Moves the queue's pending list whole into List.
static void _TakePendingNbls(NicTxQue* Queue, PLIST_ENTRY List)
{
    InitializeListHead(List);
    KeAcquireSpinLockAtDpcLevel(&Queue->PendingLock);
    if (!IsListEmpty(&Queue->PendingSends)) {
        List->Flink = Queue->PendingSends.Flink;
        List->Blink = Queue->PendingSends.Blink;
        List->Flink->Blink = List;
        List->Blink->Flink = List;
        InitializeListHead(&Queue->PendingSends);
    }
    KeReleaseSpinLockFromDpcLevel(&Queue->PendingLock);
}

// Fails the NBLs of List (taken off the pending list), at DISPATCH_LEVEL. The net
// buffers of an NBL that are in the ring are counted off by their reclaim; the NBL
// completes with whichever comes last.
static void _FailNbls(NicTxQue* Queue, PLIST_ENTRY List, NDIS_STATUS Status)
{
    NicCtx* adapter = Queue->Header.Adapter;
    while (!IsListEmpty(List)) {
        PNET_BUFFER_LIST nbl = _NblFromLink(RemoveHeadList(List));
        NET_BUFFER_LIST_STATUS(nbl) = Status;
        LONG64 unsent = 0;
        for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != NULL; nb = NET_BUFFER_NEXT_NB(nb)) {
            if (G7Nic_NbSentMark(nb) == (PVOID)G7NIC_NB_SENT_MARK) continue;
            NicTxNbCtx* ctx = G7Nic_NbTxCtx(nb);
            if (ctx != NULL) {
                _ReleaseNbResources(adapter, ctx);
                ExFreeToLookasideListEx(&Queue->SendContexts, ctx);
            }
            _Count(Queue->Counters.NbsDropped);
            unsent++;
        }
        if (InterlockedAdd64(_NblPendingCount(nbl), -unsent) == 0) {
            _Count(Queue->Counters.NblsCompleted);
            NdisMSendNetBufferListsComplete(adapter->AdapterHandle, nbl, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
        }
    }
}

void G7Nic_FailPendingNbls(NicTxQue* Queue, NDIS_STATUS Status)
{
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    LIST_ENTRY pending;
    _TakePendingNbls(Queue, &pending);
    _FailNbls(Queue, &pending, Status);
    KeLowerIrql(irql);
}

BOOLEAN G7Nic_TxConsumerIndexPlausible(NicQueHeader* H, ULONG HwCidx, PULONG Count)
{
    ULONG elements = H->ElementCount;
    if (HwCidx >= elements) return FALSE;
    ULONG pidx = __atomic_load_n(&H->ProducerIndex, __ATOMIC_ACQUIRE);
    ULONG cidx = H->ConsumerIndex;
    ULONG outstanding = (pidx + elements - cidx) % elements;
    *Count = (HwCidx + elements - cidx) % elements;
    return *Count <= outstanding;
}

// Whether a sent NB's NBL takes the performance counter as its transmit timestamp.
static BOOLEAN _SoftwareTxTimestamp(NicCtx* Adapter, PNET_BUFFER_LIST Nbl)
{
    ULONG mode = Adapter->CurrTimestampFlags;
    if ((mode & G7NIC_TIMESTAMP_TX_SW_ALL) != 0) return TRUE;
    return (mode & G7NIC_TIMESTAMP_TX_SW_ON_REQUEST) != 0 &&
           (NET_BUFFER_LIST_NBL_FLAGS(Nbl) & NDIS_NBL_FLAGS_CAPTURE_TIMESTAMP_ON_TRANSMIT) != 0;
}

// Takes the Count descriptors from Cidx back from the ring, under the reclaim lock:
// each frame's resources and context are released, its request completed, and the NBLs
// whose last NB this was are returned as a chain. Frames the adapter sent complete as
// sent; those of a dead adapter that it never took (Sent false) fail.
static PNET_BUFFER_LIST _TakeBackTxEthDescs(NicTxQue* Queue, ULONG Count, BOOLEAN Sent)
{
    NicQueHeader* h = &Queue->Header;
    NicCtx* adapter = h->Adapter;
    PNET_BUFFER_LIST chain = NULL;
    PNET_BUFFER_LIST* tail = &chain;
    ULONG cidx = h->ConsumerIndex;
    for (ULONG i = 0; i < Count; i++) {
        NicTxSwDesc* sw = (NicTxSwDesc*)((PUCHAR)h->SwRingBase + (ULONG64)cidx * h->SwElementSize);
        NicTxNbCtx* ctx = (NicTxNbCtx*)sw->Owner;
        if (ctx != NULL) {
            if (Sent) {
                _Count(Queue->Counters.NbsCompleted);
                LONG interrupts = ReadAcquire(&Queue->OutstandingUpdateInterrupts);
                while (interrupts > 0) {
                    LONG seen =
                        InterlockedCompareExchange(&Queue->OutstandingUpdateInterrupts, interrupts - 1, interrupts);
                    if (seen == interrupts) break;
                    interrupts = seen;
                }
            }
            PNET_BUFFER_LIST nbl = ctx->Nbl;
            if (nbl != NULL) {
                if (!Sent) {
                    _Count(Queue->Counters.NbsDropped);
                    NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_FAILURE;
                } else if ((ctx->Flags & G7NIC_TXCTX_TIMESTAMP) != 0) {
                    NET_BUFFER_LIST_INFO(nbl, NetBufferListTimestamp) = (PVOID)G7Nic_NicReadPtpTime(adapter);
                } else if (_SoftwareTxTimestamp(adapter, nbl)) {
                    NET_BUFFER_LIST_INFO(nbl, NetBufferListTimestamp) =
                        (PVOID)KeQueryPerformanceCounter(NULL).QuadPart;
                }
                _ReleaseNbResources(adapter, ctx);
                if (InterlockedDecrement64(_NblPendingCount(nbl)) == 0) {
                    _SetLsoCompletion(nbl);
                    *tail = nbl;
                    tail = &NET_BUFFER_LIST_NEXT_NBL(nbl);
                    _Count(Queue->Counters.NblsCompleted);
                }
                ExFreeToLookasideListEx(&Queue->SendContexts, ctx);
            } else {
                G7Nic_CompleteIoctlTxFrame(ctx->Nb, ctx->Sgl, Sent ? STATUS_SUCCESS : STATUS_CANCELLED);
                ExFreePoolWithTag(ctx, G7NIC_IOCTL_FRAME_TAG);
            }
        }
        sw->Owner = NULL;
        sw->Index = 0;
        cidx = cidx + 1 == h->ElementCount ? 0 : cidx + 1;
    }
    h->ConsumerIndex = cidx;
    return chain;
}

LONG G7Nic_ReclaimTxEthDesc(NicTxQue* Queue, USHORT HwCidxBe, PVOID Reserved, ULONG SendCompleteFlags)
{
    UNREFERENCED_PARAMETER(Reserved);
    NicQueHeader* h = &Queue->Header;
    NicCtx* adapter = h->Adapter;
    ULONG hwCidx = G7GetBe16((const UCHAR*)&HwCidxBe);
    ULONG count = 0;

    KIRQL oldIrql = KeGetCurrentIrql();
    BOOLEAN raised = oldIrql < DISPATCH_LEVEL;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    KeAcquireSpinLockAtDpcLevel(&Queue->ReclaimLock);
    // Descriptors never handed out still carry their set-up owner mark, so a consumer
    // index outside what was given to the adapter must not be walked.
    if (!G7Nic_TxConsumerIndexPlausible(h, hwCidx, &count)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] TxQ:%u consumer index %u outside Cidx %u Pidx %u\n",
                 G7Nic_AdapterNumber(adapter), h->RelQueueId, hwCidx, h->ConsumerIndex,
                 __atomic_load_n(&h->ProducerIndex, __ATOMIC_ACQUIRE));
        KeReleaseSpinLockFromDpcLevel(&Queue->ReclaimLock);
        if (raised) KeLowerIrql(oldIrql);
        return ReadAcquire(&Queue->CreditsAvail);
    }
    PNET_BUFFER_LIST chain = _TakeBackTxEthDescs(Queue, count, TRUE);
    KeReleaseSpinLockFromDpcLevel(&Queue->ReclaimLock);
    // The walk runs at DISPATCH_LEVEL even for a caller below it.
    if (chain != NULL)
        NdisMSendNetBufferListsComplete(adapter->AdapterHandle, chain,
                                        SendCompleteFlags | NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    LONG credits = InterlockedAdd(&Queue->CreditsAvail, (LONG)count);
    if ((ReadAcquire(&Queue->Blocked) & 1) != 0 && credits > (LONG)(h->ElementCount / 2)) {
        while (G7Nic_TxService(Queue)) {
        }
    }
    if (raised) KeLowerIrql(oldIrql);
    return ReadAcquire(&Queue->CreditsAvail);
}

void G7Nic_CancelUnsentFrames(NicTxQue* Queue)
{
    NicQueHeader* h = &Queue->Header;
    if (h->SwRingBase == NULL || h->ElementCount == 0) return;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    // Under the transmit lock: no builder is between publishing the producer index and
    // naming the descriptor's owner, and the service moves nothing more from the
    // pending list into the ring.
    KeAcquireSpinLockAtDpcLevel(&Queue->Lock);
    KeAcquireSpinLockAtDpcLevel(&Queue->ReclaimLock);
    ULONG pidx = __atomic_load_n(&h->ProducerIndex, __ATOMIC_ACQUIRE);
    ULONG count = (pidx + h->ElementCount - h->ConsumerIndex) % h->ElementCount;
    PNET_BUFFER_LIST chain = _TakeBackTxEthDescs(Queue, count, FALSE);
    KeReleaseSpinLockFromDpcLevel(&Queue->ReclaimLock);
    InterlockedAdd(&Queue->CreditsAvail, (LONG)count);
    // What waits for the ring (the rest of a list whose first net buffers went in among
    // it) is never sent either.
    LIST_ENTRY pending;
    _TakePendingNbls(Queue, &pending);
    InterlockedExchange(&Queue->Blocked, 0);
    KeReleaseSpinLockFromDpcLevel(&Queue->Lock);
    if (chain != NULL)
        NdisMSendNetBufferListsComplete(h->Adapter->AdapterHandle, chain, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    _FailNbls(Queue, &pending, NDIS_STATUS_FAILURE);
    KeLowerIrql(oldIrql);
}

ULONG _NicReclaimDoneTxNvgreDesc(NicTxQue* Queue, const UCHAR* Message, USHORT HwCidx)
{
    NicQueHeader* h = &Queue->Header;
    NicCtx* adapter = h->Adapter;
    ULONG hwCidx = Message != NULL ? G7GetBe16(Message + G7NIC_EGR_UPDATE_CIDX) : HwCidx;
    ULONG count = 0;
    if (!G7Nic_TxConsumerIndexPlausible(h, hwCidx, &count)) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u] TxQ:%u consumer index %u outside Cidx %u Pidx %u\n",
                 G7Nic_AdapterNumber(adapter), h->RelQueueId, hwCidx, h->ConsumerIndex,
                 __atomic_load_n(&h->ProducerIndex, __ATOMIC_ACQUIRE));
        return 0;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TX, "[nic%d]  Reclaimable=%u\n", G7Nic_AdapterNumber(adapter), count);
    ULONG cidx = h->ConsumerIndex;
    for (ULONG i = 0; i < count; i++) {
        NicTxSwDesc* sw = (NicTxSwDesc*)((PUCHAR)h->SwRingBase + (ULONG64)cidx * h->SwElementSize);
        if (sw->Owner != NULL) G7Nic_FreeFwdTxCtx((NicTxNbCtx*)sw->Owner, NULL, FALSE);
        sw->Owner = NULL;
        sw->Index = 0;
        cidx = cidx + 1 == h->ElementCount ? 0 : cidx + 1;
    }
    h->ConsumerIndex = cidx;
    InterlockedAdd(&Queue->CreditsAvail, (LONG)count);
    return 0;
}

// ---------------------------------------------------------------------------
// The other frames of the Ethernet rings.

inline constexpr ULONG G7NIC_TX_PKT_WR_OPCODE = 8;
inline constexpr ULONG G7NIC_CPL_TX_PKT_XT = 0xEE;
inline constexpr ULONG64 G7NIC_TX_CSUM_NONE = 0xC000000000000000ULL;  // no L4 and no IP checksum

// Writes a control-device frame under the queue's transmit lock.
static NTSTATUS _SendIoctlPktLocked(NicTxQue* Queue, NicTxNbCtx* Record)
{
    NicCtx* adapter = Queue->Header.Adapter;
    ULONG length = Record->Length;
    if (ReadAcquire(&Queue->CreditsAvail) <= (LONG)Record->Descs) return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR first, hwWrap;
    NicTxSwDesc *sw, *swWrap;
    G7Nic_ReserveTxDesc(Queue, Record->Descs, &first, &hwWrap, &sw, &swWrap);
    sw->Owner = Record;
    PUCHAR ringEnd = (PUCHAR)Queue->Header.HwRingBase + (ULONG64)Queue->Header.ElementCount * Queue->Header.HwElementSize;
    // The 32 bytes of header and TX_PKT_XT always lie in the first descriptor.
    // Nothing may follow the frame to bring its descriptors back: it asks for its own
    // egress update, or its request would wait for the next send.
    BOOLEAN counted;
    G7PutBe32(first, G7NIC_TX_PKT_WR_OPCODE << 24 | 16);
    G7PutBe32(first + 4, (Record->Flits + 1) / 2 | G7Nic_TxUpdateBits(Queue, &counted));
    G7PutBe64(first + 8, 0);
    ULONG control = G7NIC_CPL_TX_PKT_XT << 24 | (G7Nic_GetTxChan(&adapter->Common.LldPort) & 0xF) << 16 |
                    adapter->NicModeOps->TxCtrl0FuncBits(&adapter->Common);
    G7PutBe32(first + 16, control);
    G7PutBe16(first + 20, 0);
    G7PutBe16(first + 22, (USHORT)length);
    G7PutBe64(first + 24, G7NIC_TX_CSUM_NONE);
    NTSTATUS status = _NicWriteSgl(adapter, Record->FirstSge, length, Record->Nsge, ringEnd, first + 32,
                                   first + (ULONG64)Record->Flits * 8, hwWrap);
    if (!NT_SUCCESS(status)) {
        if (counted) InterlockedDecrement(&Queue->OutstandingUpdateInterrupts);
        _UnreserveTxDesc(Queue, Record->Descs);
        return status;
    }
    adapter->NicModeOps->RingTxDb(adapter, Queue, Record->Descs);
    return STATUS_SUCCESS;
}

NTSTATUS G7NIC_SendIoctlPkt(NicTxQue* Queue, PSCATTER_GATHER_LIST Sgl, PVOID IoctlContext, ULONG Length)
{
    NicTxNbCtx* record = (NicTxNbCtx*)ExAllocatePoolWithTag(NonPagedPool, sizeof(NicTxNbCtx), G7NIC_IOCTL_FRAME_TAG);
    if (record == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(record, sizeof(*record));
    record->Queue = Queue;
    record->Sgl = Sgl;
    record->FirstSge = &Sgl->Elements[0];
    record->Nb = (PNET_BUFFER)IoctlContext;
    record->Length = Length;
    record->Nsge = Sgl->NumberOfElements;
    record->Flits = Queue->Header.Adapter->NicModeOps->TxPktWrHdrLen / 8 + 2 + G7Nic_SglFlits(record->Nsge);
    record->Descs = (record->Flits + 7) / 8;

    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    // The ordinary form, as the transmit service's try-acquire takes this lock.
    KeAcquireSpinLockAtDpcLevel(&Queue->Lock);
    NTSTATUS status = _SendIoctlPktLocked(Queue, record);
    KeReleaseSpinLockFromDpcLevel(&Queue->Lock);
    if (!NT_SUCCESS(status)) ExFreePoolWithTag(record, G7NIC_IOCTL_FRAME_TAG);
    // A send that found the lock taken by this frame left its NBL on the pending list
    // for the holder: drain it, or it waits for the next send on this queue.
    while (G7Nic_TxService(Queue)) {
    }
    KeLowerIrql(oldIrql);
    return status;
}

NTSTATUS _TxNvgreFwdPkt(PSCATTER_GATHER_LIST Sgl, NicTxNbCtx* FwdCtx, USHORT VlanTci)
{
    NicTxQue* queue = FwdCtx->Queue;
    FwdCtx->Flits = 8;
    FwdCtx->Descs = 1;
    FwdCtx->Flags &= ~G7NIC_TXCTX_SGL;
    if (ReadAcquire(&queue->CreditsAvail) < 2) {
        _Count(queue->Counters.QFull);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = G7NIC_SendNvgreFwdPkt(FwdCtx, Sgl, VlanTci);
    if (NT_SUCCESS(status)) {
        queue->Counters.UnicastFrames++;
        queue->Counters.UnicastBytes += FwdCtx->Length;
    }
    return status;
}

// ---------------------------------------------------------------------------
// Defragmentation and the header checksum.

PNET_BUFFER _AllocateDefragmentNb(NicCtx* Adapter, PNET_BUFFER Nb)
{
    ULONG n = G7Nic_AdapterNumber(Adapter);
    ULONG length = NET_BUFFER_DATA_LENGTH(Nb);
    PVOID buffer = NdisAllocateMemoryWithTagPriority(Adapter->AdapterHandle, length, G7NIC_DEFRAG_TAG,
                                                     NormalPoolPriority);
    if (buffer == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u]  memory allocation failed\n", n);
        return NULL;
    }
    PMDL mdl = NdisAllocateMdl(Adapter->AdapterHandle, buffer, length);
    if (mdl == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u]  NdisAllocateMdl failed\n", n);
        NdisFreeMemory(buffer, length, 0);
        return NULL;
    }
    PNET_BUFFER copy = NdisAllocateNetBuffer(Adapter->DefragNbPool, mdl, 0, length);
    if (copy == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u]  NdisAllocateNetBuffer failed\n", n);
        NdisFreeMdl(mdl);
        NdisFreeMemory(buffer, length, 0);
        return NULL;
    }
    ULONG copied = 0;
    NDIS_STATUS status = NdisCopyFromNetBufferToNetBuffer(copy, 0, length, Nb, 0, &copied);
    if (status != NDIS_STATUS_SUCCESS || copied != length) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_TX, "[nic%u]  NdisCopyFromNetBufferToNetBuffer failed %#x\n", n,
                 status);
        NdisFreeNetBuffer(copy);
        NdisFreeMdl(mdl);
        NdisFreeMemory(buffer, length, 0);
        return NULL;
    }
    return copy;
}

void G7Nic_FreeDefragNb(PNET_BUFFER Nb)
{
    PMDL mdl = NET_BUFFER_FIRST_MDL(Nb);
    PVOID buffer = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
    ULONG length = MmGetMdlByteCount(mdl);
    NdisFreeNetBuffer(Nb);
    NdisFreeMdl(mdl);
    if (buffer != NULL) NdisFreeMemory(buffer, length, 0);
}

USHORT _ComputeChecksum(ULONG Length, const UCHAR* Bytes)
{
    ULONG sum = 0;
    for (ULONG i = 0; i < Length / 2; i++) {
        USHORT word;
        memcpy(&word, Bytes + 2 * i, sizeof(word));
        sum += word;
        if ((sum & 0x80000000) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    }
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return (USHORT)~sum;
}
