// The iWARP provider's receive entry.
#include "iwarp/rx_handler.h"

#ifdef G7_TEST_SEAMS
#include "iwarp/rx_handler_seams.h"

int (*xriw_uld_rx_handlerTestHook)(xriw_uld_context* Context, const UCHAR* Entry, NicRxBufList* BufList) = NULL;
#endif

int xriw_uld_rx_handler(xriw_uld_context* Context, const UCHAR* Entry, NicRxBufList* BufList)
{
#ifdef G7_TEST_SEAMS
    if (xriw_uld_rx_handlerTestHook != NULL) return xriw_uld_rx_handlerTestHook(Context, Entry, BufList);
#endif
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Entry);
    UNREFERENCED_PARAMETER(BufList);
    // TODO(iWARP provider: copy the message into a message buffer and handle it or queue
    // it for the connection manager; no RDMA queue carries messages before the provider
    // exists)
    return 0;
}
