// The lower layer the iWARP provider uses on a physical function: the offload send of
// its control and RDMA requests, and the small questions it asks of the adapter (port,
// channels, VLAN, SMT and VI ids, MTU table, doorbell FIFO, egress-context cache,
// firmware parameters).
#pragma once

#include <wdm.h>

struct NicCtx;
struct CommonCtx;
struct lld_port;
typedef struct _pkt_ctx pkt_ctx;

// Sends a control or offload request on the port's adapter: the control ring when
// Packet->ControlQueue is set, else the RDMA ring. The result of G7Nic_TrySendTxOfldPkt,
// or -22 when the port has no hardware-access record. Does not wait; the request is
// the adapter core's until its completion (the ofld_send operation of the physical
// function). IRQL <= DISPATCH_LEVEL.
int G7Iwarp_OfldSend(lld_port* Port, pkt_ctx* Packet);

// The adapter's MTU table: 16 ascending values.
inline constexpr ULONG G7IWARP_MTU_TABLE_SIZE = 16;

// The MTU a connection of HeaderSize + DataSize bytes per segment should use: the
// largest table entry not above that size, or the one below it when that one leaves a
// payload that is a multiple of Alignment (a power of two); the last entry when every
// entry fits. *Index (optional) gets the entry's index.
USHORT G7Iwarp_BestMtu(const USHORT* Mtus, ULONG HeaderSize, ULONG DataSize, ULONG Alignment, ULONG* Index);

// The adapter's number (names the device's work queue) and its mailbox (PCI function)
// number for firmware commands.
ULONG G7Iwarp_AdapterNumber(NicCtx* Adapter);
ULONG G7Iwarp_MboxNumber(NicCtx* Adapter);

// The VLAN id connections of the port (or of VPort VPortIndex) use; 4095 for none.
USHORT G7Iwarp_GetPortVlanId(lld_port* Port, ULONG VPortIndex);
// The adapter's DCB priority for iWARP traffic while "*QOS" is on, else -1.
LONG G7Iwarp_GetIwarpPriority(lld_port* Port);
// The port's index within the adapter.
ULONG G7Iwarp_GetPortIdx(lld_port* Port);
// The SMT (source MAC) index and the VI id connections use: those of VPort VPortIndex
// when the adapter has VPorts, the index is at most 63 and the VPort has a VI; else the
// port's.
ULONG G7Iwarp_GetSmtIdx(lld_port* Port, ULONG VPortIndex);
ULONG G7Iwarp_GetViid(lld_port* Port, ULONG VPortIndex);
// The port's receive channel and hardware port id.
ULONG G7Nic_GetRxChan(lld_port* Port);
ULONG G7Nic_GetPortId(lld_port* Port);

// The doorbell FIFO's occupancy: bits 0-17 of register 0x10A4 when Selector is not 0,
// else bits 0-9 of register 0x1118.
ULONG tarnet_db_fifo_level(CommonCtx* Common, ULONG Selector);
// Flushes the adapter's egress-context cache (a firmware mailbox command): 0, or the
// mailbox's error (traced).
int tarnet_flush_eq_cache(CommonCtx* Common);
// Brings the adapter's producer index of an egress queue up to HostIndex after lost
// doorbells: reads the queue's egress context (bus command 65) and rings the kernel
// doorbell with the difference. 0, or the read error.
int tarnet_resync_txq_pidx(CommonCtx* Common, ULONG QueueId, ULONG HostIndex, ULONG QueueSize);
// Sets Count firmware parameters of the adapter's function (bus command 61): 0 or the
// bus's error.
int G7Iwarp_SetFwParams(NicCtx* Adapter, ULONG Count, const ULONG* Ids, const ULONG* Values);
// The interrupt packet-count threshold nearest to Count for RDMA ingress queue
// RdmaQueueIndex (0 and *Index), or -1 when that queue keeps its own moderation:
// queue 1, and the last RDMA queue for a count below "NDKInterruptModerationTimer2".
int G7Iwarp_CqPktCntIdx(NicCtx* Adapter, ULONG Count, ULONG RdmaQueueIndex, ULONG* Index);
