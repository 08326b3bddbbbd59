// Link state and flow control.
#include "nic/trace_log.h"

#include "nic/link.h"

#include "nic/adapter.h"

void g7_os_link_changed(CommonCtx* Common, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(PortIndex);
    UNREFERENCED_PARAMETER(LinkUp);
    UNREFERENCED_PARAMETER(PauseBits);
    // TODO(link state: the link-state indication to NDIS)
}

void g7_os_portmod_changed(CommonCtx* Common, ULONG PortIndex)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_RX, "[nic%u] port mode changed for port %u\n",
             G7Nic_AdapterNumber(Common->Adapter), PortIndex);
}
