// The receive filters of the adapter's receive-filter slots (VMQ and VPort steering):
// the slot's IPv4 and IPv6 L2 filters programmed onto a queue, or its MAC address
// programmed onto a VPort's VI.
#pragma once

#include <wdm.h>

struct NicCtx;
struct NicRespQue;
typedef struct _G7NIC_VPORT_CTX G7NIC_VPORT_CTX;

// How a user of a slot's L2 filter pair is told apart in the trace ("PD " before
// "Filter", and its flag), and whether an entry the firmware never answered fails the
// start or stop with -110 or is let go (the start then counting it as refused).
struct G7NIC_L2_FILTER_USER {
    ULONG TraceFlag;
    const char* Label;
    bool UnansweredFails;
};

// Polls filter entry Index every 200 microseconds for at most a second while its
// request is outstanding: the entry's state once answered (0 for an index without an
// entry), or -1 when no answer came (a dead firmware, a lost reply). PASSIVE_LEVEL.
LONG G7Nic_WaitFilterNotPending(NicCtx* Adapter, ULONG Index, const G7NIC_L2_FILTER_USER& User);
// Programs the slot's IPv4 then IPv6 filter entries to steer its MAC entry to ingress
// queue IngressId and waits for each reply: 0 (the slot then started), the creation's
// error, -1 when a reply refused a filter, -110 when one never came and User says so.
// PASSIVE_LEVEL.
int G7Nic_StartL2FilterPair(NicCtx* Adapter, ULONG Slot, ULONG IngressId, const G7NIC_L2_FILTER_USER& User);
// Deletes both entries of the slot and waits for the replies: the last delete's result,
// or -110 when a reply never came and User says so. PASSIVE_LEVEL.
int G7Nic_StopL2FilterPair(NicCtx* Adapter, ULONG Slot, const G7NIC_L2_FILTER_USER& User);

// Programs the slot's IPv4 then IPv6 filter entries to steer its MAC entry to Queue and
// waits for each reply (at most a second each): 0 (the slot then started), the
// creation's error, -1 when a reply refused a filter, -110 when one never came.
// PASSIVE_LEVEL.
int G7Nic_StartFilter(NicCtx* Adapter, NicRespQue* Queue, ULONG Slot);
// Unlocks and deletes both entries and waits for the replies: the last delete's result,
// or -110 when a reply never came. PASSIVE_LEVEL.
int G7Nic_StopFilter(NicCtx* Adapter, ULONG Slot);
// Steers the slot's MAC to the VPort's VI (a raw inner-MAC entry on G9 for an inner-MAC
// filter, else the VI's MAC entry): 0 or the bus's error.
int G7Nic_StartViFilter(NicCtx* Adapter, ULONG Slot, G7NIC_VPORT_CTX* VPort);
// Gives back the slot's MAC entry of the VI: 0.
int G7Nic_StopViFilter(NicCtx* Adapter, ULONG Slot, USHORT ViId);
