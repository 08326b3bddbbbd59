// The receive path's NDIS entry: NBLs that NDIS hands back.
#pragma once

#include <ndis.h>

MINIPORT_RETURN_NET_BUFFER_LISTS G7Nic_MpReturnNetBufferLists;
