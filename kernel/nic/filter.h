// The packet filter and the multicast list: the VI's receive mode, its exact-match MAC
// filters with the multicast address hash as fallback, and its enable state.
#pragma once

#include <ndis.h>

struct NicCtx;

// NDIS packet-filter bits the adapter takes (directed, multicast, all-multicast,
// broadcast, promiscuous); source routing and every higher bit are refused.
inline constexpr ULONG G7NIC_PACKET_FILTER_SUPPORTED = 0x2F;

// Applies an NDIS packet filter to the VI. NDIS_STATUS_NOT_SUPPORTED for a bit outside
// G7NIC_PACKET_FILTER_SUPPORTED, NDIS_STATUS_FAILURE when the bus refuses (the stored
// filter then stays as it was).
NDIS_STATUS G7Nic_NicSetFilter(NicCtx* Adapter, ULONG Filter);
// Programs the stored multicast list into the VI (exact entries, the hash for the rest).
NDIS_STATUS G7Nic_NicAllocMulticastList(NicCtx* Adapter);
// Removes the stored multicast list from the VI; the stored addresses stay.
NDIS_STATUS G7Nic_NicFreeMulticastList(NicCtx* Adapter);

// The adapter's receive-filter lock (PASSIVE_LEVEL): taken around every change of the
// packet filter and the multicast list.
void G7Nic_LockRxFilters(NicCtx* Adapter);
void G7Nic_UnlockRxFilters(NicCtx* Adapter);
