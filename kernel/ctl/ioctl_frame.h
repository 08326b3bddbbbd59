// Raw frames that a management tool sends through the control device's frame-transmit
// request: their completion once the adapter has sent them.
#pragma once

#include <ndis.h>

// Ends one raw frame: gives back its scatter-gather list and MDL, completes the request
// with Status and frees the request's context. DISPATCH_LEVEL.
void G7Nic_CompleteIoctlTxFrame(PVOID RequestContext, PSCATTER_GATHER_LIST Sgl, NTSTATUS Status);
