// Receive NBL return. No adapter initialises yet, so nothing is ever indicated.
#include "nic/receive.h"

VOID G7Nic_MpReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext, PNET_BUFFER_LIST NetBufferLists,
                                  ULONG ReturnFlags)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(NetBufferLists);
    UNREFERENCED_PARAMETER(ReturnFlags);
    // TODO(receive path: repost the buffers of returned NBLs)
}
