// The Ethernet transmit path: the NDIS send handler, transmit-queue selection, the
// scatter-gather callback, the transmit service that writes pending NBLs into a ring,
// descriptor reservation and reclaim, and the other frames that share the Ethernet
// rings (control-device raw frames, the NVGRE loopback forward).
#pragma once

#include <ndis.h>

#include "nic/tx_ofld.h"

struct NicCtx;
struct NicTxQue;
struct NicQueHeader;
struct NicTxSwDesc;

// The send context of one net buffer in flight (from the queue's lookaside, whose
// entries are this header followed by the scatter-gather list buffer of
// NicCtx.SgListBufferSize bytes). The same shape serves the record of a control-device
// frame (112 bytes, no list buffer) and the forward context of the NVGRE hairpin.
struct NicTxNbCtx {
    NicTxQue* Queue;
    PNET_BUFFER_LIST Nbl;  // NULL for a control-device frame and a forward context
    PNET_BUFFER Nb;        // what is mapped and sent: the NBL's NB or its defragmented
                           // copy; a control-device frame: the request's context
    PNET_BUFFER OrigNb;    // the NBL's own NB
    PSCATTER_GATHER_LIST Sgl;
    PSCATTER_GATHER_ELEMENT FirstSge;  // after the skipped headers and MDL offset
    PVOID RxBuf;  // forward context: the receive context whose buffer is forwarded
    ULONG Flags;  // G7NIC_TXCTX_*
    ULONG Length;
    ULONG InnerTcpHdrLen;
    ULONG InnerIpHdrLen;
    ULONG Nsge;
    ULONG Flits;
    ULONG Descs;
    UCHAR Reserved[28];
    // UCHAR SgListBuffer[] follows.
};
static_assert(sizeof(NicTxNbCtx) == 112);
static_assert(offsetof(NicTxNbCtx, Flags) == 56 && offsetof(NicTxNbCtx, Descs) == 80);

inline PVOID G7Nic_TxCtxSgListBuffer(NicTxNbCtx* Ctx) { return (PUCHAR)Ctx + sizeof(NicTxNbCtx); }

inline constexpr ULONG G7NIC_TXCTX_LSO = 0x1;
inline constexpr ULONG G7NIC_TXCTX_ENCAP = 0x2;
inline constexpr ULONG G7NIC_TXCTX_IMMEDIATE = 0x4;
inline constexpr ULONG G7NIC_TXCTX_UPDATE = 0x8;   // ask for an egress update
inline constexpr ULONG G7NIC_TXCTX_DEFRAG = 0x10;  // Nb is a defragmented copy
inline constexpr ULONG G7NIC_TXCTX_SGL = 0x20;     // NDIS built a scatter-gather list
inline constexpr ULONG G7NIC_TXCTX_TIMESTAMP = 0x40;

// The NB's MiniportReserved slots: [3] its send context, [2] the "sent" mark.
inline constexpr ULONG_PTR G7NIC_NB_SENT_MARK = 255;
inline NicTxNbCtx*& G7Nic_NbTxCtx(PNET_BUFFER Nb) { return *(NicTxNbCtx**)&Nb->MiniportReserved[3]; }
inline PVOID& G7Nic_NbSentMark(PNET_BUFFER Nb) { return Nb->MiniportReserved[2]; }

MINIPORT_SEND_NET_BUFFER_LISTS G7Nic_MpSendNetBufferLists;
// NDIS calls it with the mapped scatter-gather list of a net buffer (Context: the NBL's
// NB) that the send handler asked to map.
MINIPORT_PROCESS_SG_LIST G7Nic_ProcessSGList;

// Transmit-queue selectors; NicCtx.GetTxQue holds the one in force.
NicTxQue* G7Nic_GetTxQue(NicCtx* Adapter, PNET_BUFFER_LIST Nbl);
NicTxQue* G7Nic_GetTxQueVmq(NicCtx* Adapter, PNET_BUFFER_LIST Nbl);
NicTxQue* G7Nic_GetTxQueVPort(NicCtx* Adapter, PNET_BUFFER_LIST Nbl);
NicTxQue* G7Nic_GetTxQueVPortRss(NicCtx* Adapter, PNET_BUFFER_LIST Nbl);

// Writes the queue's pending NBLs while it has credits. TRUE asks the caller to call
// again (work arrived while it let go). DISPATCH_LEVEL.
BOOLEAN G7Nic_TxService(NicTxQue* Queue);

// Reserves N descriptors from the producer index (zeroed, their software records
// marked in use, owner NULL). *HwWrap and *SwWrap are the ring bases when the
// reservation crosses the ring end, else NULL. The caller holds the transmit lock.
void G7Nic_ReserveTxDesc(NicTxQue* Queue, ULONG N, PUCHAR* FirstHw, PUCHAR* HwWrap, NicTxSwDesc** FirstSw,
                         NicTxSwDesc** SwWrap);

// Ends a net buffer whose work request failed after the reservation: the NBL takes
// Status, the descriptors go back (producer index rewound to the request's first),
// the list and the copy are freed and the NBL completes when nothing of it is left in
// the ring. The caller holds the transmit lock.
void G7Nic_FailTxNb(NicTxNbCtx* Ctx, NTSTATUS Status);

// Fails the NBLs still waiting on the queue's pending list (the queue is going away):
// their unsent NBs give back what they hold, and each NBL completes with Status once
// the NBs it still has in the ring are reclaimed (at once when it has none there).
void G7Nic_FailPendingNbls(NicTxQue* Queue, NDIS_STATUS Status);

// Reclaims the descriptors of an Ethernet, VMQ or vPort transmit ring up to the
// hardware consumer index HwCidxBe (the status page's big-endian u16, as stored),
// completing the NBLs whose last NB was sent. Returns CreditsAvail.
// Whether HwCidx, a consumer index the adapter reported, lies in (Cidx, Pidx] of the
// ring, that is, names only descriptors handed to the adapter; *Count: how many it
// reports consumed.
BOOLEAN G7Nic_TxConsumerIndexPlausible(NicQueHeader* H, ULONG HwCidx, PULONG Count);
LONG G7Nic_ReclaimTxEthDesc(NicTxQue* Queue, USHORT HwCidxBe, PVOID Reserved, ULONG SendCompleteFlags);
// Reclaims the forward contexts of the NVGRE transmit ring up to the consumer index of
// the egress update Message (or HwCidx when Message is NULL). Returns 0.
ULONG _NicReclaimDoneTxNvgreDesc(NicTxQue* Queue, const UCHAR* Message, USHORT HwCidx);

// A raw frame of the control device's transmit request (IoctlContext), mapped by Sgl.
NTSTATUS G7NIC_SendIoctlPkt(NicTxQue* Queue, PSCATTER_GATHER_LIST Sgl, PVOID IoctlContext, ULONG Length);
// Completes what an Ethernet ring of a dead adapter still holds unsent: NBLs go back to
// NDIS failed, the control device's frames complete with STATUS_CANCELLED, and their
// contexts, records and lists are freed; the credits come back. Any IRQL up to DISPATCH.
void G7Nic_CancelUnsentFrames(NicTxQue* Queue);
// The NVGRE hairpin: sends a received encapsulated frame back through the loopback
// channel as [inner frame][outer headers] (Sgl: those two elements).
NTSTATUS _TxNvgreFwdPkt(PSCATTER_GATHER_LIST Sgl, NicTxNbCtx* FwdCtx, USHORT VlanTci);

// A contiguous copy of a net buffer with too many pages for one work request.
PNET_BUFFER _AllocateDefragmentNb(NicCtx* Adapter, PNET_BUFFER Nb);
void G7Nic_FreeDefragNb(PNET_BUFFER Nb);

// The Internet checksum of Length bytes (16-bit words in memory order), complemented.
USHORT _ComputeChecksum(ULONG Length, const UCHAR* Bytes);
