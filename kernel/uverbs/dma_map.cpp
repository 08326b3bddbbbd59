// One-shot bus mappings for the adapter.
#include "nic/trace_log.h"

#include "uverbs/dma_map.h"

#include "nic/adapter.h"

namespace {

// DMA_TO_DEVICE and friends: the adapter reads the buffer unless told it writes it.
constexpr int kDmaFromDevice = 2;

// Direction 2 gives FALSE, the adapter writes the buffer; any other value gives TRUE.
BOOLEAN _WriteToDevice(int direction) { return direction != kDmaFromDevice; }

BOOLEAN _Usable(vbd_dma_adapter_handle* device) { return device != NULL && device->DmaAdapter != NULL; }

}  // namespace

// Runs for one entry of qviwarp_map_sg, which passes the entry as context. When it returns early,
// the entry's sg_list stays NULL, and the mapping loop takes that as a failure.
void AdapterListControl(PDEVICE_OBJECT device_object, PIRP irp, PSCATTER_GATHER_LIST list, PVOID context)
{
    UNREFERENCED_PARAMETER(device_object);
    UNREFERENCED_PARAMETER(irp);
    auto* sg = (qviwarp_sge*)context;
    if (list == NULL || sg == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "AdapterListControl failed: invalid parameters\n");
        return;
    }
    if (list->NumberOfElements > 1)
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "AdapterListControl : sg size; %d elements \n",
                 (int)list->NumberOfElements);
    // A difference is just traced. For 8192 bytes on two pages that are not adjacent, the first
    // element has 4096, and dma_addr covers that first run; the rest must be read from sg_list.
    if (list->Elements[0].Length != sg->length)
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "AdapterListControl : buffer size %#x (expected %#x) \n",
                 (ULONG)list->Elements[0].Length, (ULONG)sg->length);
    sg->dma_addr = (ULONG64)list->Elements[0].Address.QuadPart;
    sg->sg_list = list;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "SG 0x%p PHYS_DMA addr: %#llx\n", list,
             (unsigned long long)sg->dma_addr);
}

int qviwarp_map_sg(vbd_dma_adapter_handle* device, qviwarp_sge* sg, int count, int direction)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_MR, "sglist count = %d\n", count);
    if (!_Usable(device)) return 0;
    PDMA_ADAPTER dma = device->DmaAdapter;
    KIRQL irql = KeGetCurrentIrql();
    const BOOLEAN raised = irql < DISPATCH_LEVEL;
    // GetScatterGatherList must be called at DISPATCH_LEVEL. The old level is kept in irql and
    // restored only if it was raised here.
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &irql);
    int mapped = 0;
    for (; mapped < count; mapped++) {
        qviwarp_sge* e = &sg[mapped];
        // Cleared first, so that a list found after the call is known to come from this request
        // and not from an earlier mapping.
        e->sg_list = NULL;
        const NTSTATUS status = dma->DmaOperations->GetScatterGatherList(
            dma, device->PhysicalDeviceObject, e->mdl, MmGetMdlVirtualAddress(e->mdl), e->length, AdapterListControl,
            e, _WriteToDevice(direction));
        if (!NT_SUCCESS(status) || e->sg_list == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_MR, "GetScatterGatherList failed %#x\n", (ULONG)status);
            break;
        }
    }
    if (raised) KeLowerIrql(irql);
    // Entries mapped before a failure stay mapped: if the second of three fails, the result is 1
    // and the caller still has to unmap the first.
    return mapped;
}

int qviwarp_unmap_sg(vbd_dma_adapter_handle* device, qviwarp_sge* sg, int count, int direction)
{
    // All entries are checked before one is released, so -22 leaves the whole array as it was.
    for (int i = 0; i < count; i++)
        if (sg[i].sg_list == NULL) return -22;
    KIRQL irql = KeGetCurrentIrql();
    const BOOLEAN raised = irql < DISPATCH_LEVEL;
    if (raised) KeRaiseIrql(DISPATCH_LEVEL, &irql);
    for (int i = 0; i < count; i++) {
        device->DmaAdapter->DmaOperations->PutScatterGatherList(device->DmaAdapter, sg[i].sg_list,
                                                                _WriteToDevice(direction));
        // Marks the entry as released: unmapping it again gives -22 instead of returning the same
        // list twice.
        sg[i].sg_list = NULL;
    }
    if (raised) KeLowerIrql(irql);
    return count;
}

ULONG64 qviwarp_dma_map_buffer(vbd_dma_adapter_handle* device, PVOID address, ULONG size, int direction,
                               qviwarp_sge* sg)
{
    // Zeroed before anything can fail, so that qviwarp_dma_unmap_buffer finds no list and no MDL
    // after an early return.
    RtlZeroMemory(sg, sizeof(*sg));
    if (!_Usable(device)) return 0;
    sg->mdl = IoAllocateMdl(address, size, FALSE, FALSE, NULL);
    if (sg->mdl == NULL) return 0;
    MmBuildMdlForNonPagedPool(sg->mdl);
    sg->kva = address;
    // With 4 KB pages, an address ending in 0x1234 gives the offset 0x234.
    sg->offset = (ULONG)((ULONG_PTR)address & (PAGE_SIZE - 1));
    sg->length = size;
    if (qviwarp_map_sg(device, sg, 1, direction) != 1) {
        IoFreeMdl(sg->mdl);
        sg->mdl = NULL;
        return 0;
    }
    return sg->dma_addr;
}

// Accepts an entry that was never mapped, as both pointers are tested. The list goes back before
// the MDL it was built from is freed. The direction must be the one used for mapping.
void qviwarp_dma_unmap_buffer(vbd_dma_adapter_handle* device, qviwarp_sge* sg, int direction)
{
    if (sg->sg_list != NULL) qviwarp_unmap_sg(device, sg, 1, direction);
    if (sg->mdl != NULL) IoFreeMdl(sg->mdl);
    sg->mdl = NULL;
}
