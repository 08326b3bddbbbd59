// Raw frames that a management tool sends through the control device (0x937): one
// Ethernet frame on the adapter's first Ethernet transmit queue, the request pending
// until the adapter has sent it.
#pragma once

#include <ndis.h>

struct NicCtx;

// The request's context from the IOCTL to its completion (non-paged, tag 'ioct').
typedef struct _IoctlTxFrameContext {
    NicCtx* Adapter;
    PIRP Irp;
    ULONG64 Reserved;
    PMDL Mdl;
    ULONG Length;
    ULONG Reserved2;
} IoctlTxFrameContext;
static_assert(sizeof(IoctlTxFrameContext) == 40);

// Ends one raw frame: gives back its scatter-gather list and MDL, completes the request
// with Status and frees the request's context. IRQL <= DISPATCH_LEVEL.
void G7Nic_CompleteIoctlTxFrame(PVOID RequestContext, PSCATTER_GATHER_LIST Sgl, NTSTATUS Status);
