// The Ethernet transmit path's NDIS entry.
#pragma once

#include <ndis.h>

MINIPORT_SEND_NET_BUFFER_LISTS G7Nic_MpSendNetBufferLists;
