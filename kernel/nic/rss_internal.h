// What the receive-side-scaling sources share: the target of an operation (the adapter
// or a VPort), the Ethernet receive queues RSS may use and the command-16 hash flags.
#pragma once

#include "nic/adapter.h"
#include "nic/rss.h"
#include "virt/vport.h"
#include "virt/vswitch.h"

// VPort ids below this name a VPort of the NIC switch; any other id the adapter.
inline bool G7Nic_RssIsVPort(ULONG VPortId) { return VPortId < G7NIC_MAX_VPORTS; }

// The RSS settings an operation works on: the adapter's, or the VPort record's; NULL
// for a VPort that does not exist.
inline RssState* G7Nic_RssTarget(NicCtx* Adapter, ULONG VPortId)
{
    if (!G7Nic_RssIsVPort(VPortId)) return &Adapter->Rss;
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAt(Adapter, VPortId);
    return vport != NULL ? &vport->Rss : NULL;
}

// The VI an RSS operation programs and the receive queues it spreads over.
struct RssVi {
    G7NIC_VPORT_CTX* VPort;  // NULL: the adapter's own VI
    USHORT ViId;
    ULONG KeySlot;  // as command 16 and 17 take it
    ULONG Slots;    // RSS slots of the VI, at most 128
    ULONG Queues;   // receive queues RSS may use (a VPort's queue pairs)
    // The VI is there to program: the adapter's, VPort 0's (the port's) or a host
    // VPort's own, with its pairs running. Otherwise only the settings are kept.
    bool Programmable;
};

// The VI and queues of the adapter (VPortId above 63) or of an existing VPort.
bool G7Nic_RssViOf(NicCtx* Adapter, ULONG VPortId, RssVi* Out);
// Receive queue I of the VI, and the id its RSS slots name: a VPort whose queue pairs
// PacketDirect took over names the PacketDirect ingress queues instead.
NicRespQue* G7Nic_RssQueue(NicCtx* Adapter, const RssVi& Vi, ULONG I);
USHORT G7Nic_RssQueueId(NicCtx* Adapter, const RssVi& Vi, ULONG I);
// A VPort's RSS key index as the VI takes it: reduced modulo the adapter's key-slot
// count when the adapter has one.
ULONG G7Nic_RssKeySlotOf(NicCtx* Adapter, LONG KeyIndex);

// The adapter's Ethernet receive queues (at most the 16 records NicCtx has for them).
inline ULONG G7Nic_RssEthRxQueueCount(const NicCtx* Adapter)
{
    const ULONG count = Adapter->QueueCounts.RxEth;
    return count < G7NIC_MAX_ETH_QUES ? count : G7NIC_MAX_ETH_QUES;
}

// Command-16 hash flags for an NDIS hash information word.
inline ULONG G7Nic_RssHashFlags(ULONG HashInformation)
{
    ULONG flags = G7NIC_RSS_HASH_BASE;
    if (HashInformation & NDIS_HASH_IPV4) flags |= G7NIC_RSS_HASH_IPV4;
    if (HashInformation & (NDIS_HASH_TCP_IPV4 | NDIS_HASH_UDP_IPV4)) flags |= G7NIC_RSS_HASH_IPV4_PORTS;
    if (HashInformation & NDIS_HASH_IPV6) flags |= G7NIC_RSS_HASH_IPV6;
    if (HashInformation & (NDIS_HASH_TCP_IPV6 | NDIS_HASH_UDP_IPV6)) flags |= G7NIC_RSS_HASH_IPV6_PORTS;
    return flags;
}

// A processor as _VerifyRssProcessor takes it: group in bits 0-15, number in bits 16-23.
inline ULONG G7Nic_RssPackProcessor(const PROCESSOR_NUMBER& Processor)
{
    return (ULONG)Processor.Group | ((ULONG)Processor.Number << 16);
}

inline bool G7Nic_RssSameProcessor(const PROCESSOR_NUMBER& A, const PROCESSOR_NUMBER& B)
{
    return A.Group == B.Group && A.Number == B.Number;
}

// The most RSSv2 entries a table may have: the entries request's overlay and the slot
// table are 128 long.
inline constexpr ULONG G7NIC_MAX_RSS_TABLE_ENTRIES = 128;
