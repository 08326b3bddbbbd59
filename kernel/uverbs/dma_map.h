// One-shot bus mappings of non-paged or locked buffers for the adapter: a buffer's MDL
// mapped through the adapter's DMA adapter into a scatter/gather list that the entry
// keeps, one element per physically contiguous run.
#pragma once

#include <wdm.h>

struct vbd_dma_adapter_handle;

// The state of one bus mapping.
typedef struct _qviwarp_sge {
    ULONG64 dma_addr;  // bus address of the first byte (the first element's)
    PVOID kva;
    PMDL mdl;
    PSCATTER_GATHER_LIST sg_list;  // every element, kept to walk and to release it
    ULONG offset;  // of kva in its page
    ULONG length;
} qviwarp_sge;
static_assert(sizeof(qviwarp_sge) == 40);

// Maps `count` entries (their MDLs, from each MDL's own address, for their lengths) for
// the device: the number mapped; the first failure stops. Any IRQL up to
// DISPATCH_LEVEL (the requests are made at DISPATCH_LEVEL).
int qviwarp_map_sg(vbd_dma_adapter_handle* device, qviwarp_sge* sg, int count, int direction);
// Gives the entries' lists back: the count, or -22 for an entry that has none.
int qviwarp_unmap_sg(vbd_dma_adapter_handle* device, qviwarp_sge* sg, int count, int direction);
// The system's execution routine of a scatter/gather request: keeps the list in the
// entry (`context`).
void AdapterListControl(PDEVICE_OBJECT device_object, PIRP irp, PSCATTER_GATHER_LIST list, PVOID context);

// Maps a non-paged buffer: the bus address of its first byte, or 0. The whole list stays
// in `sg` until qviwarp_dma_unmap_buffer.
ULONG64 qviwarp_dma_map_buffer(vbd_dma_adapter_handle* device, PVOID address, ULONG size, int direction,
                               qviwarp_sge* sg);
void qviwarp_dma_unmap_buffer(vbd_dma_adapter_handle* device, qviwarp_sge* sg, int direction);
