// Firmware DCB messages that the bus hands the adapter.
#pragma once

#include <wdm.h>

struct NicCtx;

// Takes one 32-byte firmware DCB message (bus event kind 1, *QOS on). The caller
// ignores the result.
NTSTATUS G7NIC_DcbCallBackHandler(NicCtx* Adapter, PVOID Message);
