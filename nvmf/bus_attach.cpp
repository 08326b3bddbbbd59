// The adapter as a child function of g7bus: attach and detach, the surprise-removal
// callback, the link state and its callback, and the pairing with the network function
// whose NDK provider carries the RDMA traffic.
#include "trace.h"

#include "frame.h"

namespace {

// The pairing block carries only the scratch buffer's address and no length, so the bus command
// cannot tell if this size changes.
constexpr ULONG kPairScratchBytes = 64;

// Steps outward twice, from the child record to its bus area and from there to the extension. This
// works only for the record embedded in an extension: the arithmetic checks nothing, so a NULL
// would come back as a bad non-NULL pointer.
NvmeDeviceExtension* _ExtensionOfChild(PVOID child)
{
    NvmeBusArea* area = CONTAINING_RECORD(static_cast<VbdChildRecord*>(child), NvmeBusArea, Child);
    return CONTAINING_RECORD(area, NvmeDeviceExtension, Bus);
}

// Must run before the parameters are put in, since it clears the whole block; a parameter not set
// afterwards reaches the bus as zero.
void _NewBlock(NvmeDeviceExtension* extension, VbdCmdBlock* block)
{
    RtlZeroMemory(block, sizeof(*block));
    block->ChildHandle = extension->Bus.Child.ChildHandle;
}

// The entry pointer is read from the child record on each call, which is how g7_callback_handler
// can redirect later commands by replacing it.
int _Command(NvmeDeviceExtension* extension, ULONG code, VbdCmdBlock* block)
{
    return extension->Bus.Child.CommandEntry(code, block);
}

// Registers and withdraws with the same command: a NULL callback also sends a NULL context, so the
// bus is left with no pointer into the extension.
int _RegisterSurpriseRemoval(NvmeDeviceExtension* extension, VbdEventCallback callback)
{
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPut32(&block, VBD_REGCB_KIND, VbdCallbackSurpriseRemoval);
    VbdCmdPutPtr(&block, VBD_REGCB_FN, reinterpret_cast<const void*>(callback));
    VbdCmdPutPtr(&block, VBD_REGCB_CONTEXT, callback != NULL ? &extension->Bus.Child : NULL);
    return _Command(extension, G7_REGISTER_CALLBACK, &block);
}

}  // namespace

int NVMeVbdAttach(NvmeDeviceExtension* extension)
{
    NvmeBusArea* area = &extension->Bus;
    extension->Self = extension;
    // Clears the child record and Attached before the bus fills anything in; after a failed attach
    // Attached is still 0 and NVMeLeaveBus sends no stop or detach.
    RtlZeroMemory(area, sizeof(*area));
    area->Attached = 0;
    const int rc = VbdGetBusInterface(extension->LowerDevice, extension->HwContextDevice, &area->Child,
                                      NVME_VBD_QUERY_FAILED);
    if (rc < 0) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_BUS, "VBD child resource allocation failed\n");
        NVMeWriteEventLog(extension->BusInfoDevice, NVME_EVENT_ERROR, "VBD child resource allocation failed\n");
        return 1;
    }
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPut32(&block, VBD_QINFO_SELECTOR, NVME_ADAPTER_INFO_BYTES);
    VbdCmdPutPtr(&block, VBD_QINFO_OUTPUT, area->AdapterInfo);
    _Command(extension, G7_QUERY_INFO, &block);
    _RegisterSurpriseRemoval(extension, g7_callback_handler);
    // Set only once the child record can carry commands, because NVMeLeaveBus takes this flag as
    // leave to stop and detach.
    area->Attached = 1;
    area->LinkChangeContext = extension;
    return 0;
}

// Withdraws both callbacks while the child handle is still valid, and only then frees the child's
// resources. After a surprise removal these commands end in dummy_g7_bus_export, and their results
// are not looked at.
void NVMeVbdDetach(NvmeDeviceExtension* extension)
{
    NvmeBusArea* area = &extension->Bus;
    _RegisterSurpriseRemoval(extension, NULL);
    // The link callback goes too: the bus would go on calling it with a child record that
    // lies in an extension Storport frees after the release.
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPutPtr(&block, VBD_LINKCB_FN, NULL);
    VbdCmdPutPtr(&block, VBD_LINKCB_CONTEXT, NULL);
    _Command(extension, G7_REGISTER_LINK_CALLBACK, &block);
    // This command takes the child record itself rather than a command block, so it does not go
    // through _Command.
    area->Child.CommandEntry(G7_FREE_CHILD_RESOURCES, &area->Child);
    area->LinkChangeContext = NULL;
    area->Attached = 0;
}

void NVMeVbdStop(NvmeDeviceExtension* extension) { NVMeVbdNotifyStop(extension); }

int NVMeVbdNotifyStop(NvmeDeviceExtension* extension)
{
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    return _Command(extension, G7_STOP_CHILD, &block);
}

void NVMeVbdQueryLinkState(NvmeDeviceExtension* extension)
{
    VbdLinkBlock status;
    // If the command fails without writing a status, as it does after a surprise removal, the
    // zeros read as link down at speed 0.
    RtlZeroMemory(&status, sizeof(status));
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPutPtr(&block, 0x30, &status);
    _Command(extension, G7_GET_PORT_STATUS, &block);
    // The queried state is applied before the callback is registered below, so on a first query it
    // cannot overwrite a newer state the callback brought.
    NVMeHandleLinkChange(extension, status.LinkUp, status.SpeedMbps, 1);
    NVMeVbdRegisterLinkCallback(&extension->Bus.Child);
}

void NVMeVbdRegisterLinkCallback(VbdChildRecord* child)
{
    VbdCmdBlock block;
    RtlZeroMemory(&block, sizeof(block));
    block.ChildHandle = child->ChildHandle;
    VbdCmdPutPtr(&block, VBD_LINKCB_FN, reinterpret_cast<const void*>(&NVMeVbdLinkChangeCallback));
    // The context is the child record, not the extension: NVMeVbdLinkChangeCallback finds the
    // extension from it.
    VbdCmdPutPtr(&block, VBD_LINKCB_CONTEXT, child);
    child->CommandEntry(G7_REGISTER_LINK_CALLBACK, &block);
}

int NVMeVbdLinkChangeCallback(PVOID context, ULONG speed, UCHAR state, UCHAR pauseBits)
{
    UNREFERENCED_PARAMETER(pauseBits);
    // The bus passes speed before state, while the handler takes state before speed.
    NVMeHandleLinkChange(_ExtensionOfChild(context), state, speed, 1);
    return 0;
}

// Publishes the link fields together under LinkLock, then leaves pairing to a work item queued
// after the lock is dropped. Each report of link up queues another pairing, even if the link was
// up already.
void NVMeHandleLinkChange(NvmeDeviceExtension* extension, UCHAR linkUp, ULONG speed, UCHAR valid)
{
    NVMeAcquireSpinLock(extension->LinkLock);
    extension->LinkUp = linkUp != 0 ? 1 : 0;
    extension->LinkInfoValid = valid;
    extension->LinkSpeed = speed;
    // Endpoints are made on the paired interface: none while the link is down.
    if (!linkUp) extension->NdkInterfaceIndex = 0;
    NVMeReleaseSpinLock(extension->LinkLock);
    NVME_TRACE(TRACE_LEVEL_INFORMATION, NVME_TRACE_BUS, "link %s, %u Mb/s", linkUp ? "up" : "down", speed);
    if (linkUp && NVMeAllocateAndQueueWorkItem(extension, NvmeHandleLinkUp, NULL, NULL) != NVME_STATUS_SUCCESS)
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_BUS, "no work item to pair after the link came up");
}

// Results come back through the caller's pointers, which must stay valid during the command; 0
// means success.
int NVMeVbdPairWithNic(NvmeDeviceExtension* extension, ULONG* interfaceIndex, ULONG* secondWord, PVOID scratch)
{
    VbdCmdBlock block;
    _NewBlock(extension, &block);
    VbdCmdPutPtr(&block, VBD_PAIR_IFINDEX, interfaceIndex);
    VbdCmdPutPtr(&block, VBD_PAIR_NVMF_SECOND_WORD, secondWord);
    VbdCmdPutPtr(&block, VBD_PAIR_NVMF_SCRATCH, scratch);
    return _Command(extension, G7_PAIR_WITH_NIC, &block);
}

// Sends the pairing command without LinkLock and takes the lock only to publish the result. The
// work item entry goes back at the end on success and failure alike.
void NvmeHandleLinkUp(PDEVICE_OBJECT deviceObject, PVOID context)
{
    UNREFERENCED_PARAMETER(deviceObject);
    auto* entry = static_cast<NvmeWorkItemEntry*>(context);
    NvmeDeviceExtension* extension = entry->DeviceExtension;
    UCHAR scratch[kPairScratchBytes];
    RtlZeroMemory(scratch, sizeof(scratch));
    ULONG index = 0;
    ULONG second = 0;
    const int rc = NVMeVbdPairWithNic(extension, &index, &second, scratch);
    NVMeAcquireSpinLock(extension->LinkLock);
    // A failed command keeps the earlier index: with 5 stored and rc -22, paired is 5, yet the
    // warning is still logged because rc is tested too. Success with index 0 also counts as
    // unpaired.
    if (rc == 0) {
        extension->NdkInterfaceIndex = index;
        extension->PairingWord = second;
    }
    // Copied under the lock so that the test and the trace use one value, even if a link loss
    // clears the field meanwhile.
    const ULONG paired = extension->NdkInterfaceIndex;
    NVMeReleaseSpinLock(extension->LinkLock);
    if (rc != 0 || paired == 0) {
        NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_BUS, "RDMA: Unable to pair up with nic function\n");
        NVMeWriteEventLog(extension->BusInfoDevice, NVME_EVENT_WARNING, "RDMA: Unable to pair up with nic function\n");
    } else {
        NVME_TRACE(TRACE_LEVEL_INFORMATION, NVME_TRACE_BUS, "paired with interface %u", paired);
    }
    NVMePutWorkItemEntry(extension, entry);
}

// Returns 0 while unpaired; the value is a snapshot that a link change can outdate at once.
ULONG NVMePairedInterfaceIndex(NvmeDeviceExtension* extension)
{
    NVMeAcquireSpinLock(extension->LinkLock);
    const ULONG index = extension->NdkInterfaceIndex;
    NVMeReleaseSpinLock(extension->LinkLock);
    return index;
}

void NotifyIpChangeCallback(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type)
{
    UNREFERENCED_PARAMETER(type);
    auto* extension = static_cast<NvmeDeviceExtension*>(context);
    // The initial notification carries no address.
    if (row == NULL) return;
    NVMeAcquireSpinLock(extension->LinkLock);
    const UCHAR up = extension->LinkUp;
    NVMeReleaseSpinLock(extension->LinkLock);
    // With the link down nothing is queued, since the next link-up report starts a pairing itself.
    if (up && NVMeAllocateAndQueueWorkItem(extension, NvmeHandleLinkUp, NULL, NULL) != NVME_STATUS_SUCCESS)
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_BUS, "no work item to pair after an address change");
}

// Handles surprise removal alone and answers 0 to other kinds. The context is the child record
// given at registration.
int g7_callback_handler(ULONG kind, PVOID context, PVOID data)
{
    UNREFERENCED_PARAMETER(data);
    if (kind != VbdCallbackSurpriseRemoval) return 0;
    auto* child = static_cast<VbdChildRecord*>(context);
    NvmeDeviceExtension* extension = _ExtensionOfChild(child);
    NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_BUS, "G7BUS_SURPRISE_REMOVAL received\n");
    NVMeWriteEventLog(extension->BusInfoDevice, NVME_EVENT_WARNING, "G7BUS_SURPRISE_REMOVAL received\n");
    // The adapter is gone: every later command fails here instead of reaching it.
    child->CommandEntry = dummy_g7_bus_export;
    return 0;
}

// Has the signature of the bus's command entry so it can stand in its place. It leaves the block
// and the caller's output buffers untouched, and its negative result reads as failure in
// NvmeHandleLinkUp.
int dummy_g7_bus_export(ULONG command, PVOID block)
{
    UNREFERENCED_PARAMETER(block);
    NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_BUS, "dummy_g7_bus_export: bus command %u after surprise removal",
               command);
    return -22;
}

void NVMeLeaveBus(NvmeDeviceExtension* extension)
{
    // A stop, a shutdown and the adapter's release may each come here, on different
    // threads: whoever takes the handle cancels it, whoever takes the attachment detaches.
    HANDLE handle = InterlockedExchangePointer(&extension->AddressChangeHandle, NULL);
    if (handle != NULL) CancelMibChangeNotify2(handle);
    // The exchange lets one caller through: the first reads 1 and leaves 0, a second reads 0 and
    // skips the stop and detach.
    if (__atomic_exchange_n(&extension->Bus.Attached, (UCHAR)0, __ATOMIC_ACQ_REL) != 0) {
        // The stop names the child by its handle, so it must precede the detach, which frees the
        // child's resources.
        NVMeVbdStop(extension);
        NVMeVbdDetach(extension);
    }
}
