// Offload message buffers and the lower-layer services the iWARP provider uses to send
// control and offload requests through the adapter.
#pragma once

#include <wdm.h>

struct lld_port;
typedef struct _pkt_ctx pkt_ctx;

// Sends a control or offload request on the port's queues: the submit path's result, or
// -22 when the port has no hardware-access record (the ofld_send operation of the
// physical function).
int G7Iwarp_OfldSend(lld_port* Port, pkt_ctx* Packet);

struct CommonCtx;

// Brings the adapter's producer index of an egress queue up to HostIndex after lost
// doorbells: reads the queue's egress context (bus command 65) and rings the kernel
// doorbell with the difference. 0, or the read error.
int tarnet_resync_txq_pidx(CommonCtx* Common, ULONG QueueId, ULONG HostIndex, ULONG QueueSize);

// The hardware port id of a port.
ULONG G7Nic_GetPortId(lld_port* Port);
