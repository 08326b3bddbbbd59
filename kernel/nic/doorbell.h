// Doorbells, interrupts and re-arming: how the driver tells the adapter about new
// transmit descriptors, free-list buffers and consumed ingress entries, and the doorbell
// operations of the iWARP provider's queues.
#pragma once

#include <wdm.h>

#include <g7_formats.h>

struct NicCtx;
struct CommonCtx;
struct NicTxQue;
struct NicRespQue;
struct NicFreeList;
struct _NET_BUFFER;
typedef struct _xriw_rdev xriw_rdev;
typedef struct _xriw_qp xriw_qp;
typedef struct _xriw_cq xriw_cq;
typedef struct _skb skb;

// --- Physical-function forms of the network core's operations.

// Doorbell offset of an ingress (egress) queue within the user-doorbell window, 0 when
// the bus cannot tell.
ULONG64 G7Nic_GetIngressQueDbOffset(CommonCtx* Common, ULONG QueueId);
ULONG64 G7Nic_GetEgressQueDbOffset(CommonCtx* Common, ULONG QueueId);
// The function bits of the transmit control word.
ULONG G7Nic_GetTxCtrl0(CommonCtx* Common);
// Writes the 16-byte header of an Ethernet transmit work request (NetBuffer is not read).
NTSTATUS G7Nic_WriteTxWrHdr(PVOID Header, struct _NET_BUFFER* NetBuffer, ULONG Word0, ULONG Word1, ULONG64 Word2);
void G7Nic_RingTxDoorbell(NicCtx* Adapter, NicTxQue* Queue, ULONG Descriptors);
void G7Nic_RingFlDoorbell(NicCtx* Adapter, NicFreeList* FreeList);
// The index (0-3) of the packet-count threshold nearest to Count.
LONG G7Nic_ClosestPktCntIdx(CommonCtx* Common, ULONG Count);
void G7Nic_RearmIngressQue(NicRespQue* Queue, ULONG Consumed, ULONG HoldoffParams);

// --- Holdoff (interrupt moderation) of ingress queues.

// Holdoff parameters: timer index << 1 | packet-count enable. In an ingress update word
// they sit at bit 12, so the count enable is bit 12 and the timer index bits 13-15.
inline constexpr ULONG G7NIC_TIMER_INDEX_NONE = 6;     // arm without a timer
inline constexpr ULONG G7NIC_TIMER_INDEX_NO_ARM = 7;   // return entries without arming
inline constexpr ULONG G7Nic_HoldoffParams(ULONG TimerIndex, BOOLEAN CountEnable)
{
    return TimerIndex << 1 | (CountEnable ? 1u : 0u);
}
// The parameters a DPC re-arms with when the DPC watchdog budget runs low: timer 5, no
// packet counting.
inline constexpr ULONG G7NIC_HOLDOFF_WATCHDOG_THROTTLE = 10;

// The index (0-5) of the holdoff timer nearest to Microseconds; ties take the lower.
ULONG G7Nic_ClosestTimerIdx(CommonCtx* Common, ULONG Microseconds);
// Sets a queue's holdoff; when the queue already has its ring and the packet-count index
// changes, the firmware is told first (its failure is returned unchanged).
NTSTATUS G7Nic_SetQueHoldoff(NicRespQue* Queue, ULONG TimerMicroseconds, ULONG PacketCount);

// --- Doorbell flow control: the bus's command-67 callbacks (context: the adapter).
void G7Nic_DisableTxDoorbells(PVOID Context);
void G7Nic_EnableTxDoorbells(PVOID Context);
void G7Nic_RecoverTxDoorbells(PVOID Context);
void _NicHoldQueDoorbell(NicTxQue* Queue);
void _NicReleaseQueDoorbell(NicCtx* Adapter, NicTxQue* Queue);

// --- Doorbell operations of the iWARP provider's queues.

// The id at Index of the RDMA ingress-queue ids the adapter hands the provider.
USHORT pf_get_iq_id(xriw_rdev* Rdev, ULONG Index);
void pf_ring_sq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell);
void pf_ring_rq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell);
int pf_cq_arm(xriw_cq* Cq, xriw_rdev* Rdev, ULONG Solicited);
void pf_cq_consume(xriw_rdev* Rdev, xriw_cq* Cq);
// Message buffers: the physical function takes every one from the pool.
void pf_kfree_skb(NicCtx* Adapter, skb* Buffer);
skb* pf_alloc_skb(NicCtx* Adapter, ULONG Length, ULONG Tag);

// The virtual function's forms: the same words through the queue's mapped doorbell page.
// UserDoorbell is not read.
void vf_ring_sq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell);
void vf_ring_rq_db(xriw_qp* Qp, ULONG Increment, ULONG UserDoorbell);
int vf_cq_arm(xriw_cq* Cq, xriw_rdev* Rdev, ULONG Solicited);
void vf_cq_consume(xriw_rdev* Rdev, xriw_cq* Cq);
