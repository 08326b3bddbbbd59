// Control and offload transmit: prebuilt work requests of the iWARP provider, the PF-VF
// channel and an offload client, written to the control, forwarding, RDMA and offload
// rings, queued in arrival order while a ring is full, and handed back to their owners
// once the adapter has consumed them.
#pragma once

#include <ndis.h>

struct NicCtx;
struct NicTxQue;

// The head of a control or offload request: what the builder hands to the control and
// offload transmit rings (TxCtrl, TxFwd, TxRdma, TxToe). The builder owns the memory;
// the rings only link it (through Link, on a ring's PendingSends while it waits).
struct TxOfldPkt {
    ULONG Reserved0;
    ULONG WrLength;  // bytes of the work request in WrData
    ULONG Flags;     // bit 3: the completion is not reported to the iWARP provider's waiters
    ULONG Owner;     // the builder's: a virtual function's request names its function + 1
    PUCHAR WrData;
    USHORT IngressQid;  // offload class: the offload receive queue serving the connection
    UCHAR Reserved2[6];
    PVOID Sgl;  // SCATTER_GATHER_LIST of payload, or NULL
    LIST_ENTRY Link;
    ULONG QueueClass;  // a G7NIC_QUE_TX_* kind bit, or G7NIC_TXPKT_IWARP_CTRL
    ULONG Length;
};
static_assert(sizeof(TxOfldPkt) == 64);
static_assert(offsetof(TxOfldPkt, WrData) == 16 && offsetof(TxOfldPkt, IngressQid) == 24);
static_assert(offsetof(TxOfldPkt, Sgl) == 32 && offsetof(TxOfldPkt, Link) == 40);
static_assert(offsetof(TxOfldPkt, QueueClass) == 56 && offsetof(TxOfldPkt, Length) == 60);

// The queue class of the iWARP provider's control messages (sent on the control ring).
inline constexpr ULONG G7NIC_TXPKT_IWARP_CTRL = 0x40000000;
// TxOfldPkt.Flags bit 3.
inline constexpr ULONG G7NIC_TXPKT_NO_NOTIFY = 0x8;

// Submits a request: written at once when its ring has room and nothing waits before
// it, else queued behind what waits. Returns 0. IRQL <= DISPATCH_LEVEL.
int G7Nic_TrySendTxOfldPkt(NicCtx* Adapter, TxOfldPkt* Packet);
// Writes one request to Ring when it fits (one descriptor always stays free beyond
// it): STATUS_SUCCESS or STATUS_INSUFFICIENT_RESOURCES. The caller holds the ring's
// transmit lock.
NTSTATUS G7Nic_WriteTxOfldPkt(NicCtx* Adapter, NicTxQue* Ring, TxOfldPkt* Packet);

// Reclaims the descriptors of a control, offload, forwarding or RDMA ring that the
// adapter has consumed, from the egress update Message (its hardware consumer index is
// the big-endian u16 at byte 4) or, when Message is NULL, from the ring's status page.
// Returns the number of descriptors reclaimed.
ULONG G7Nic_ReclaimTxOfldDesc(NicTxQue* Queue, const UCHAR* Message);

// Hands a control or offload request that will never be written back to its owner by
// its queue class, and drops the class's in-flight count.
void G7Nic_CompleteTxOfldPkt(NicCtx* Adapter, TxOfldPkt* Packet);
