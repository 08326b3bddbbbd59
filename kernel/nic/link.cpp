// Link state and flow control.
#include "nic/link.h"

void g7_os_link_changed(CommonCtx* Common, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(PortIndex);
    UNREFERENCED_PARAMETER(LinkUp);
    UNREFERENCED_PARAMETER(PauseBits);
    // TODO(link state: the link-state indication to NDIS)
}
