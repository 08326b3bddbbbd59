// Test seam of the provider's transmit completions, until the iWARP device and its
// transmit-completion wait exist. It is built into the driver library the tests link
// (G7_TEST_SEAMS), never into a loadable image.
#pragma once

#include "iwarp/tx_completion.h"

// When set, it answers in place of G7Iwarp_TxCompletionNotify.
extern void (*G7Iwarp_TxCompletionNotifyTestHook)(NicCtx* Adapter);
