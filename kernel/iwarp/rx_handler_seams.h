// Test seam of the provider's receive entry, for tests of the adapter core and the lower
// layer that catch the messages themselves. It is built into the driver library the tests link (G7_TEST_SEAMS), never
// into a loadable image.
#pragma once

#include "iwarp/rx_handler.h"

// When set, it answers in place of xriw_uld_rx_handler.
extern int (*xriw_uld_rx_handlerTestHook)(xriw_uld_context* Context, const UCHAR* Entry, NicRxBufList* BufList);
