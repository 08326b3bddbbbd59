// Free lists, receive buffers and the firmware event queue.
#pragma once

#include <wdm.h>

struct CommonCtx;

// The index (0-9) of the adapter's free-list buffer size for a buffer of Size bytes (the
// FindFlBufSizeIdx operation of the physical function).
LONG G7Nic_FindFlBufSizeIndex(CommonCtx* Common, ULONG Size);
