// The VI of a vPort: the queues of a vPort name its VI in their firmware commands.
#pragma once

#include <wdm.h>

struct NicCtx;

// The VI id of the adapter's vPort VPortIndex, or 0 when the vPort has none.
USHORT G7Nic_GetVPortViId(NicCtx* Adapter, ULONG VPortIndex);
