// Free lists, receive buffers and the firmware event queue.
#include "nic/freelist.h"

LONG G7Nic_FindFlBufSizeIndex(CommonCtx* Common, ULONG Size)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(Size);
    // TODO(free lists: the smallest buffer-size register not below Size)
    return -1;
}
