// The iWARP provider's receive entry.
#include "iwarp/rx_handler.h"

int (*xriw_uld_rx_handlerTestHook)(xriw_uld_context* Context, const UCHAR* Entry, NicRxBufList* BufList) = NULL;

int xriw_uld_rx_handler(xriw_uld_context* Context, const UCHAR* Entry, NicRxBufList* BufList)
{
    if (xriw_uld_rx_handlerTestHook != NULL) return xriw_uld_rx_handlerTestHook(Context, Entry, BufList);
    // TODO(iWARP provider: copy the message into a message buffer and handle it or queue
    // it for the connection manager; no RDMA queue carries messages before the provider
    // exists)
    return 0;
}
