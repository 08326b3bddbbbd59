// The Ethernet transmit path's NDIS entry.
#pragma once

#include <ndis.h>

MINIPORT_SEND_NET_BUFFER_LISTS G7Nic_MpSendNetBufferLists;

struct NicTxQue;

// Reclaims the descriptors of a control, offload, forwarding or RDMA ring that the
// adapter has consumed, from the egress update Message (its hardware consumer index is
// the big-endian u16 at byte 4) or, when Message is NULL, from the ring's status page.
// Returns the number of descriptors reclaimed.
ULONG G7Nic_ReclaimTxOfldDesc(NicTxQue* Queue, const UCHAR* Message);

struct NicCtx;

// The head of a control or offload request: what the builder hands to the control and
// offload transmit rings (TxCtrl, TxFwd, TxRdma, TxToe). The builder owns the memory;
// the rings only link it (through Link, on a ring's PendingSends while it waits).
struct TxOfldPkt {
    ULONG Reserved0;
    ULONG WrLength;  // bytes of the work request in WrData
    ULONG Flags;     // bit 3: the completion is not reported to the iWARP provider's waiters
    ULONG Reserved1;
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

// Reclaims the descriptors of an Ethernet, VMQ or vPort transmit ring up to the
// hardware consumer index HwCidxBe (the status page's big-endian u16, as stored),
// completing the NBLs whose last NB was sent. Returns CreditsAvail.
LONG G7Nic_ReclaimTxEthDesc(NicTxQue* Queue, USHORT HwCidxBe, PVOID Reserved, ULONG SendCompleteFlags);
// Reclaims the forward contexts of the NVGRE transmit ring up to the consumer index of
// the egress update Message (or HwCidx when Message is NULL). Returns 0.
ULONG _NicReclaimDoneTxNvgreDesc(NicTxQue* Queue, const UCHAR* Message, USHORT HwCidx);
// Hands a control or offload request that will never be written back to its owner by
// its queue class, and drops the class's in-flight count.
void G7Nic_CompleteTxOfldPkt(NicCtx* Adapter, TxOfldPkt* Packet);
