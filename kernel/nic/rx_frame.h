// One received Ethernet frame: its NBL built from the free-list buffer (length,
// timestamp, VLAN, queue checks, hash, flags, checksum result, counters), coalescing of
// in-order TCP segments within one DPC pass, the outer headers of frames back from the
// loopback channel, oversize drops, and the loopback forward of encapsulated frames.
// Everything here runs in one ingress queue's DPC.
#pragma once

#include <ndis.h>

struct NicCtx;
struct NicRespQue;
struct NicRxCtx;

// Results of the per-frame routines.
inline constexpr NDIS_STATUS G7NIC_RX_DROP = NDIS_STATUS_INVALID_PACKET;           // drop, recycle the buffer
inline constexpr NDIS_STATUS G7NIC_RX_NOT_NOW = NDIS_STATUS_NOT_INDICATING;        // stop the pass, buffer stays
inline constexpr NDIS_STATUS G7NIC_RX_CSUM_FAILED = NDIS_STATUS_INVALID_DATA;      // receive it normally instead
inline constexpr NDIS_STATUS G7NIC_RX_OVERSIZE = NDIS_STATUS_BUFFER_TOO_SHORT;     // buffers already returned

// Coalescing keeps this many flows per DPC pass.
inline constexpr ULONG G7NIC_RSC_SLOTS = 8;

// The receive-checksum bits of NDIS_TCP_IP_CHECKSUM_NET_BUFFER_LIST_INFO.Receive that
// the current offload configuration lets the DPC report.
ULONG G7Nic_RxChecksumMask(NicCtx* Adapter);

// Builds the NBL of the RX_PKT or RX_MPS_PKT entry at the queue's cursor from the free
// list's current buffer, which it takes. *Context: the frame's receive context (its
// Nbl ready to indicate) on success and on G7NIC_RX_DROP.
NDIS_STATUS _NicProcessRxPkt(NicRespQue* Queue, NicRxCtx** Context, ULONG ChecksumMask, ULONG* ReceiveFlags);
// Points the NB at its bytes in the queue's shared memory, Offset into the context's
// buffer and Length long, when the buffer is carved from shared memory (a VMQ's or a
// VPort's free list); otherwise the NB has none.
void G7Nic_SetRxSharedMemory(NicRxCtx* Context, PNET_BUFFER Nb, ULONG Offset, ULONG Length);
// A VMQ's or VPort's frame goes up with the queue's id while one of the queue's filters
// names it (a loopback frame always); otherwise as the default queue's, and the chain
// it joins is no longer one queue's.
void G7Nic_SetRxQueueId(NicRespQue* Queue, PNET_BUFFER_LIST Nbl, const UCHAR* Frame, USHORT Tci, BOOLEAN Loopback,
                        ULONG* ReceiveFlags);
// Counts an oversize frame and returns every buffer it spans to the free list.
void _NicDropRxPkt(NicRespQue* Queue, ULONG FrameLength);

// The flow slot of the frame among the pass's G7NIC_RSC_SLOTS (the matching one, else
// the first empty one), or -1 when the frame is not coalesced.
LONG _NicLookupRscFlow(NicCtx* Adapter, NicRespQue* Queue, NicRxCtx** Slots, NicRxCtx* Context);
// Merges the frame into the slot's held frame (TRUE: not indicated on its own) or makes
// it the slot's held frame.
BOOLEAN _NicDoRsc(NicRespQue* Queue, NicRxCtx* Context, NicRxCtx** Slot);
// A frame back from the loopback channel: its outer headers are moved in front of it.
// TRUE when the frame is indicated without coalescing.
BOOLEAN _NicRxSplitEncapHdr(NicRespQue* Queue, NicRxCtx* Context);

// An encapsulated frame on the NVGRE/VXLAN queue is sent once more through the
// loopback channel so that the adapter parses the inner frame. LastOfPass: no further
// entry follows in this pass (the forward rings the doorbell).
NDIS_STATUS _NicProcessNvgreRxPkt(NicRespQue* Queue, NicRxCtx** Context, BOOLEAN LastOfPass);
