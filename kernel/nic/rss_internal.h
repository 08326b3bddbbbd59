// What the receive-side-scaling sources share: the target of an operation (the adapter
// or a VPort), the Ethernet receive queues RSS may use and the command-16 hash flags.
#pragma once

#include "nic/adapter.h"
#include "nic/rss.h"
#include "virt/vswitch.h"

// VPort ids below this name a VPort of the NIC switch; any other id the adapter.
inline bool G7Nic_RssIsVPort(ULONG VPortId) { return VPortId < G7NIC_MAX_VPORTS; }

// The RSS settings an operation works on, or NULL when the target has none.
// TODO(virtualization: the VPort record and its RssState, queue pairs, alternate ids and
// transmit map; until it exists every VPort target is reported as missing.)
inline RssState* G7Nic_RssTarget(NicCtx* Adapter, ULONG VPortId)
{
    return G7Nic_RssIsVPort(VPortId) ? NULL : &Adapter->Rss;
}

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
