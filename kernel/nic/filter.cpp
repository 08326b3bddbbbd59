// The packet filter and the multicast list.
#include "nic/filter.h"

#include "nic/adapter.h"

// TODO(packet filter and multicast list)
NDIS_STATUS G7Nic_NicSetFilter(NicCtx*, ULONG) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS G7Nic_NicAllocMulticastList(NicCtx*) { return NDIS_STATUS_NOT_SUPPORTED; }
NDIS_STATUS G7Nic_NicFreeMulticastList(NicCtx*) { return NDIS_STATUS_NOT_SUPPORTED; }
