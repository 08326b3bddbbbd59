// The transmit path's scatter-gather list handler, registered with scatter-gather DMA.
#pragma once

#include <ndis.h>

// NDIS calls it with the mapped scatter-gather list of a net buffer (Context) that the
// send path asked to map.
MINIPORT_PROCESS_SG_LIST G7Nic_ProcessSGList;
