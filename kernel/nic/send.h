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
