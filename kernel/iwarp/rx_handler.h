// The iWARP provider's receive entry: every message of the adapter's RDMA ingress queues.
#pragma once

#include <wdm.h>

typedef struct _xriw_uld_context xriw_uld_context;
struct NicRxBufList;

// A buffer list argument that marks a notification entry (the response control block
// is passed in place of the entry).
#define G7NIC_RX_NOTIFICATION ((NicRxBufList*)1)

// Entry: the 64-byte response entry (or, for a notification, its last 16 bytes).
// BufList: the payload's buffers, NULL for a message inside the entry, or
// G7NIC_RX_NOTIFICATION. 0: taken; non-zero: the provider cannot take it now.
int xriw_uld_rx_handler(xriw_uld_context* Context, const UCHAR* Entry, NicRxBufList* BufList);
