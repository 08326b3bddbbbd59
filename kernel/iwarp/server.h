// Listening servers and connection ids at the adapter: the CPL messages that open and
// close a server for a server tid (the adapter answers each on the reply queue named)
// and release a connection tid.
#pragma once

#include <wdm.h>

#include "iwarp/pkt_ctx_pool.h"

struct lld_port;
typedef struct _tid_tables tid_tables;

// Opens a server for Stid on an IPv4 address and port, both in network order as a
// socket address holds them; PASS_OPEN_RPL comes back on ReplyQueue. The request is a
// pool block the transmit completion frees. -12, or the send's result (the block freed
// when it fails).
int G7Iwarp_CreateServer(lld_port* Port, ULONG Stid, ULONG Address, USHORT PortNumber, ULONG ReplyQueue);
// The same for a 16-byte IPv6 address.
int G7Iwarp_CreateServer6(lld_port* Port, ULONG Stid, const UCHAR* Address, USHORT PortNumber, ULONG ReplyQueue);
// Closes the server of Stid with the caller's Packet (Completion gets it back);
// CLOSE_LISTSRV_RPL comes back on ReplyQueue. The send's result.
int G7Iwarp_RemoveServer(pkt_ctx* Packet, lld_port* Port, ULONG Stid, ULONG ReplyQueue, int Ipv6,
                         pkt_ctx_completion Completion);
// Clears the tid's owner in Tids (when given and it has one) and, with a Packet, sends
// TID_RELEASE for it, Completion and ChainLink set on the packet. The send's result, 0
// without a packet.
int G7Iwarp_RemoveTid(pkt_ctx* Packet, lld_port* Port, tid_tables* Tids, ULONG Tid, pkt_ctx_completion Completion,
                      pkt_ctx* ChainLink);
