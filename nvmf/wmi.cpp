// WMI: one data class with the transfer size and the namespace count, one method class
// with the controller's PCI vendor ids and a namespace's size and capacity, served
// through the SCSI WMI library. Every value comes from target slot 0 (the first target
// added) and the settings; the classes travel in the image as resource "MofResource".
#include "trace.h"

#include "controller.h"
#include "frame.h"

// The MOF text, in the image's resource section. clang's AddressSanitizer would put
// a redzone after it inside the section, and the resource would carry the padding.
#if defined(__clang__)
__attribute__((no_sanitize("address")))
#endif
__attribute__((section(".rsrc.MofResource"), used)) const char NvmeMofResource[] =
#include "mof_resource.inc"
    ;

const GUID NvmeQueryDevInfoGuid = {0x0F70DA81, 0xFD3F, 0x40CB, {0x8E, 0xF1, 0x52, 0x38, 0x5F, 0x31, 0xDB, 0x2F}};
const GUID NvmeMethodGuid = {0x3865DDFA, 0x7774, 0x4CF4, {0xB5, 0xCA, 0xB7, 0x56, 0x9A, 0x28, 0xFB, 0xB4}};

namespace {

// The values double as positions in NvmeGuidList and as the guidIndex that the two callbacks below
// switch on or compare, so the enum and the list have to be reordered together.
enum : ULONG { kGuidQueryDevInfo = 0, kGuidMethod = 1, kGuidCount = 2 };
enum : ULONG { kMethodGetControllerInfo = 1, kMethodGetNameSpaceInfo = 2 };

// These sizes follow the layouts written below: two 16-bit ids make the 4 bytes of controller
// info, two 64-bit counts make the 16 bytes of namespace info.
constexpr ULONG kMethodBlockBytes = 4;
constexpr ULONG kControllerInfoBytes = 4;
constexpr ULONG kNameSpaceInfoBytes = 16;
constexpr ULONG kDataTypeId = 1;
constexpr ULONG64 kDataTypeValue = 2;

// One instance per class, with no flags; that is why the callbacks can leave the instance index
// unread and fill only the first length slot.
SCSIWMIGUIDREGINFO NvmeGuidList[kGuidCount] = {
    {&NvmeQueryDevInfoGuid, 1, 0},
    {&NvmeMethodGuid, 1, 0},
};

// NVMeQueryWmiRegInfo hands out this array's address, so it needs static storage. The name has to
// match the suffix of the resource section above.
WCHAR NvmeMofResourceName[] = u"MofResource";

// Copying bytes puts no alignment demand on the WMI buffer or on the raw identify data. Values
// keep the host's byte order.
void _Put16(PUCHAR p, USHORT v) { RtlCopyMemory(p, &v, sizeof(v)); }
void _Put32(PUCHAR p, ULONG v) { RtlCopyMemory(p, &v, sizeof(v)); }
void _Put64(PUCHAR p, ULONG64 v) { RtlCopyMemory(p, &v, sizeof(v)); }
ULONG _Get32(const UCHAR* p)
{
    ULONG v;
    RtlCopyMemory(&v, p, sizeof(v));
    return v;
}

// Ends the request here; the library has nothing left to do with it.
BOOLEAN _Answer(PSCSIWMI_REQUEST_CONTEXT requestContext, UCHAR status, ULONG size)
{
    // The outcome travels in the request context, not in the return value, which is TRUE for
    // failures as well.
    NVMeWmiPostProcess(requestContext, status, size);
    return TRUE;
}

}  // namespace

void NVMeInitWmiContext(NvmeDeviceExtension* extension)
{
    // Has to run before the first NVMeWmiSrb, which dispatches through this context. The NULL
    // entries leave the classes without any set or function-control handler: they can be queried
    // and their methods run, nothing more.
    SCSI_WMILIB_CONTEXT* c = &extension->WmiLibContext;
    c->GuidCount = kGuidCount;
    c->GuidList = NvmeGuidList;
    c->QueryWmiRegInfo = NVMeQueryWmiRegInfo;
    c->QueryWmiDataBlock = NVMeQueryWmiDataBlock;
    c->SetWmiDataBlock = NULL;
    c->SetWmiDataItem = NULL;
    c->ExecuteWmiMethod = NVMeExecuteWmiMethod;
    c->WmiFunctionControl = NULL;
}

void NVMeWmiSrb(NvmeDeviceExtension* extension, PSCSI_WMI_REQUEST_BLOCK srb)
{
    auto* context = static_cast<NvmeCommandContext*>(srb->SrbExtension);
    PSCSIWMI_REQUEST_CONTEXT requestContext = &context->Area.Wmi;
    // Cleared because NVMeQueryWmiRegInfo posts no result of its own; a leftover status or size
    // from an earlier use of the SRB extension must not be read back after the dispatch.
    requestContext->ReturnStatus = 0;
    requestContext->ReturnSize = 0;
    requestContext->UserContext = srb;
    context->Srb = reinterpret_cast<PSCSI_REQUEST_BLOCK>(srb);
    UCHAR status;
    // Every answer is read from target slot 0: it is held as a SCSI request holds its
    // target, so a removal frees nothing of it before the answer is made; and only a
    // ready slot 0 is read.
    NvmeTargetSlot* slot = &extension->Targets[0];
    // The result is kept because only a successful hold may be released at the end; a slot that is
    // held but not ready still has to be released.
    const bool held = NVMeHoldTarget(slot) != FALSE;
    if (!held || !NVMeTargetReady(slot)) {
        srb->DataTransferLength = 0;
        status = SRB_STATUS_NO_DEVICE;
    } else if ((srb->WMIFlags & SRB_WMI_FLAGS_ADAPTER_REQUEST) == 0) {
        // The classes describe the adapter, so a request not flagged as an adapter request is
        // refused before it reaches the library.
        srb->DataTransferLength = 0;
        status = SRB_STATUS_ERROR;
    } else {
        // DataTransferLength goes in as the size of the caller's buffer and is overwritten below
        // with the number of bytes returned.
        const BOOLEAN pending = ScsiPortWmiDispatchFunction(&extension->WmiLibContext, srb->WMISubFunction, extension,
                                                            requestContext, srb->DataPath, srb->DataTransferLength,
                                                            srb->DataBuffer);
        // The SRB is completed below in every case, so a request reported as pending cannot be
        // left open and is ended as an error with no data.
        if (pending) {
            srb->DataTransferLength = 0;
            status = SRB_STATUS_ERROR;
        } else {
            status = ScsiPortWmiGetReturnStatus(requestContext);
            srb->DataTransferLength = ScsiPortWmiGetReturnSize(requestContext);
        }
    }
    // The hold spans the whole dispatch, since the callbacks read slot 0. Completion comes last:
    // after it the SRB and its extension, which holds the request context, belong to the port
    // driver again and must not be touched.
    if (held) NVMeReleaseTarget(slot);
    srb->SrbStatus = status;
    StorPortNotification(RequestComplete, extension, srb);
}

BOOLEAN NVMeQueryWmiRegInfo(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, PWCHAR* mofResourceName)
{
    UNREFERENCED_PARAMETER(context);
    UNREFERENCED_PARAMETER(requestContext);
    *mofResourceName = NvmeMofResourceName;
    return TRUE;
}

// A buffer that is too small is answered with SRB_STATUS_DATA_OVERRUN and the size needed, so the
// caller can retry with enough room. Nothing is stored through the instance length array until
// that check has passed.
BOOLEAN NVMeQueryWmiDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                              ULONG instanceIndex, ULONG instanceCount, PULONG instanceLengthArray, ULONG bufferAvail,
                              PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(instanceIndex);
    UNREFERENCED_PARAMETER(instanceCount);
    auto* extension = static_cast<NvmeDeviceExtension*>(context);
    // Needed for bytes no store below reaches: the gap at offsets 12 to 15 of the device info, and
    // the whole 4-byte block of the method class. Without it they would carry old buffer contents
    // to the caller.
    if (buffer != NULL && bufferAvail != 0) RtlZeroMemory(buffer, bufferAvail);
    switch (guidIndex) {
    case kGuidQueryDevInfo: {
        if (bufferAvail < NVME_QUERY_DEV_INFO_BYTES)
            return _Answer(requestContext, SRB_STATUS_DATA_OVERRUN, NVME_QUERY_DEV_INFO_BYTES);
        instanceLengthArray[0] = NVME_QUERY_DEV_INFO_BYTES;
        _Put32(buffer + 0, extension->MaxTXSize);
        _Put32(buffer + 4, _Get32(extension->Targets[0].ControllerData + NVME_IDCTRL_NN));
        _Put32(buffer + 8, kDataTypeId);
        // The 64-bit value sits at offset 16, not 12, to keep its natural alignment, so the block
        // must be at least 24 bytes long.
        _Put64(buffer + 16, kDataTypeValue);
        return _Answer(requestContext, SRB_STATUS_SUCCESS, NVME_QUERY_DEV_INFO_BYTES);
    }
    // The method class has no data of its own; a query of it succeeds with four zero bytes.
    case kGuidMethod:
        if (bufferAvail < kMethodBlockBytes) return _Answer(requestContext, SRB_STATUS_DATA_OVERRUN, kMethodBlockBytes);
        instanceLengthArray[0] = kMethodBlockBytes;
        return _Answer(requestContext, SRB_STATUS_SUCCESS, kMethodBlockBytes);
    default:
        return _Answer(requestContext, SRB_STATUS_ERROR, 0);
    }
}

// Input and output share the one buffer, so a method has to read its arguments before it stores
// results. Slot 0 is read without a hold here because NVMeWmiSrb already has one.
BOOLEAN NVMeExecuteWmiMethod(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                             ULONG instanceIndex, ULONG methodId, ULONG inBufferSize, ULONG outBufferSize,
                             PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(instanceIndex);
    auto* extension = static_cast<NvmeDeviceExtension*>(context);
    if (guidIndex != kGuidMethod) return _Answer(requestContext, SRB_STATUS_INVALID_REQUEST, 0);
    const NvmeTargetSlot* slot = &extension->Targets[0];
    switch (methodId) {
    case kMethodGetControllerInfo: {
        if (outBufferSize < kControllerInfoBytes)
            return _Answer(requestContext, SRB_STATUS_DATA_OVERRUN, kControllerInfoBytes);
        USHORT vid;
        USHORT ssvid;
        RtlCopyMemory(&vid, slot->ControllerData + NVME_IDCTRL_VID, sizeof(vid));
        RtlCopyMemory(&ssvid, slot->ControllerData + NVME_IDCTRL_SSVID, sizeof(ssvid));
        _Put16(buffer + 0, vid);
        _Put16(buffer + 2, ssvid);
        return _Answer(requestContext, SRB_STATUS_SUCCESS, kControllerInfoBytes);
    }
    case kMethodGetNameSpaceInfo: {
        if (inBufferSize < sizeof(ULONG)) return _Answer(requestContext, SRB_STATUS_INVALID_REQUEST, 0);
        const ULONG lunId = _Get32(buffer);
        // The namespace count is the controller's own figure, so the array bound is tested
        // separately. The id counts from 0: with a count of 2, ids 0 and 1 can pass and 2 is
        // refused.
        const ULONG nn = _Get32(slot->ControllerData + NVME_IDCTRL_NN);
        // A record that was never made answers as one out of range.
        if (lunId >= nn || lunId >= NVME_MAX_NAMESPACES || slot->Namespaces[lunId] == NULL)
            return _Answer(requestContext, SRB_STATUS_INVALID_REQUEST, 0);
        // Tested after the id, so a bad id gets SRB_STATUS_INVALID_REQUEST even when the output
        // buffer is also too small.
        if (outBufferSize < kNameSpaceInfoBytes)
            return _Answer(requestContext, SRB_STATUS_DATA_OVERRUN, kNameSpaceInfoBytes);
        const NvmeNamespaceRecord* record = slot->Namespaces[lunId];
        ULONG64 nsze;
        ULONG64 ncap;
        RtlCopyMemory(&nsze, record->Identify + NVME_IDNS_NSZE, sizeof(nsze));
        RtlCopyMemory(&ncap, record->Identify + NVME_IDNS_NCAP, sizeof(ncap));
        // This overwrites the namespace id that came in at offset 0. Both figures are in logical
        // blocks, as NVMe reports them, not in bytes.
        _Put64(buffer + 0, nsze);
        _Put64(buffer + 8, ncap);
        return _Answer(requestContext, SRB_STATUS_SUCCESS, kNameSpaceInfoBytes);
    }
    default:
        return _Answer(requestContext, SRB_STATUS_INVALID_REQUEST, 0);
    }
}

void NVMeWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT requestContext, UCHAR srbStatus, ULONG size)
{
    // A zero status posts nothing, which leaves the result fields of the context as they were.
    if (srbStatus != 0) ScsiPortWmiPostProcess(requestContext, srbStatus, size);
}
