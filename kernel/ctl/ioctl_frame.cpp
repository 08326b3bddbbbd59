// Raw frame transmit: the frame is the request's system buffer; its scatter-gather list
// is built by the adapter's DMA adapter and handed to the Ethernet transmit path, whose
// reclaim completes the request once the adapter has taken the descriptors. The start
// and the DMA callback may run in either order; one of them, or the reclaim, touches
// the context at a time. A pending frame cannot be cancelled.
#include "nic/trace_log.h"  // before anything that includes <wppstub.h>

#include "ctl/ioctl_frame.h"

#include "ctl/ioctl.h"
#include "nic/adapter.h"
#include "nic/send.h"

namespace {

constexpr ULONG kFrameContextTag = 'tcoi';  // "ioct"
// The longest frame the adapter sends: the MTU behind an Ethernet header with one
// 802.1Q tag.
constexpr ULONG kEthernetHeader = 14;
constexpr ULONG kVlanTag = 4;

VOID _IoctlSendFrameDmaCallback(PDEVICE_OBJECT DeviceObject, PIRP Reserved, PSCATTER_GATHER_LIST Sgl, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Reserved);
    auto* context = (IoctlTxFrameContext*)Context;
    NTSTATUS status = G7NIC_SendIoctlPkt(&context->Adapter->TxQue[0], Sgl, context, context->Length);
    if (!NT_SUCCESS(status)) G7Nic_CompleteIoctlTxFrame(context, Sgl, status);
}

}  // namespace

NTSTATUS _IoctlSendFrame(NicDeviceExtension* Extension, PIRP Irp, PVOID Buffer, ULONG InputLength)
{
    NicCtx* adapter = Extension->Adapter;
    // A frame shorter than its Ethernet header, or longer than the adapter sends, would
    // reach the wire malformed; the request is refused before anything is mapped.
    if (InputLength < G7NIC_RAW_FRAME_MIN || InputLength > adapter->MaxFrameSize + kEthernetHeader + kVlanTag)
        return STATUS_INVALID_PARAMETER;
    // The control device exists before the queues: a frame before them has no ring.
    if (adapter->TxQue[0].Header.HwRingBase == NULL) return STATUS_DEVICE_NOT_READY;

    PMDL mdl = IoAllocateMdl(Buffer, InputLength, FALSE, FALSE, NULL);
    if (mdl == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(mdl);
    auto* context = (IoctlTxFrameContext*)ExAllocatePoolWithTag(NonPagedPool, sizeof(IoctlTxFrameContext),
                                                                 kFrameContextTag);
    if (context == NULL) {
        IoFreeMdl(mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(context, sizeof(*context));
    context->Adapter = adapter;
    context->Irp = Irp;
    context->Mdl = mdl;
    context->Length = InputLength;

    IoMarkIrpPending(Irp);
    PDMA_ADAPTER dma = adapter->Common.DmaAdapter;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    KeFlushIoBuffers(mdl, FALSE, TRUE);
    NTSTATUS status = dma->DmaOperations->GetScatterGatherList(dma, adapter->PhysicalDeviceObject, mdl,
                                                               MmGetMdlVirtualAddress(mdl), InputLength,
                                                               _IoctlSendFrameDmaCallback, context, TRUE);
    KeLowerIrql(oldIrql);
    if (!NT_SUCCESS(status)) {
        IoFreeMdl(mdl);
        ExFreePoolWithTag(context, kFrameContextTag);
        Irp->IoStatus.Information = 0;
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

void G7Nic_CompleteIoctlTxFrame(PVOID RequestContext, PSCATTER_GATHER_LIST Sgl, NTSTATUS Status)
{
    auto* context = (IoctlTxFrameContext*)RequestContext;
    PDMA_ADAPTER dma = context->Adapter->Common.DmaAdapter;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    dma->DmaOperations->PutScatterGatherList(dma, Sgl, TRUE);
    KeLowerIrql(oldIrql);
    IoFreeMdl(context->Mdl);
    PIRP irp = context->Irp;
    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    ExFreePoolWithTag(context, kFrameContextTag);
}
