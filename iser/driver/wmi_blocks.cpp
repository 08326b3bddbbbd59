// The iSCSI WMI registration: the GUID tables of both SCSI WMI library contexts and the
// callbacks the library calls.
//
// The data blocks themselves are built in wmi_data_blocks.cpp, the methods in
// wmi_methods.cpp.
#include "driver/wmi_blocks.h"

#include "driver/trace.h"
#include "driver/work_items.h"
#include "iscsi/driver_services.h"
#include "iscsi/node.h"
#include "iscsi/session.h"

namespace {

// Ties the driver to the SCSI WMI library through two contexts in the adapter extension, one for
// the adapter and one for its devices, each pointing at a GUID table and at callbacks.
// iSCSIWmiInitialize has to run before the library is handed either context. From then on a GUID's
// position in its table comes back as guidIndex, and the callbacks choose the block by that
// number. Data queries and block sets end in IserWmiAnswer, which completes the SRB found in the
// request's UserContext, so a failure travels as an SRB status and a length, not as the callback's
// return value.
constexpr ULONG kEventOnly = WMIREG_FLAG_EVENT_ONLY_GUID;

// The order is a contract: a position here is the guidIndex that IserBuildWmiDataBlock switches
// on, that iSCSISetWmiDataBlock tests and that _FillGuidLists uses to choose flags. An entry put
// in the middle would shift the later ones onto the wrong blocks, so a new GUID belongs at the
// end, with ISER_WMI_ADAPTER_GUIDS raised. Positions 3 and 8 hold the same GUID.
constexpr GUID kAdapterGuids[ISER_WMI_ADAPTER_GUIDS] = {
    {0xEA4D82BF, 0x29DA, 0x4E12, {0x80, 0x0A, 0xE5, 0x43, 0x79, 0x64, 0x46, 0x2C}},
    {0x58515BF3, 0x2F59, 0x4F37, {0xB7, 0x4F, 0x85, 0xAE, 0xEC, 0x65, 0x2A, 0xD6}},
    {0xFA30C290, 0x68DB, 0x430A, {0xAF, 0x76, 0x91, 0xA2, 0xE1, 0xC4, 0x91, 0x54}},
    {0xE67E1BDB, 0xD130, 0x4143, {0x9E, 0xB2, 0x8B, 0xEE, 0x18, 0x99, 0xFD, 0x52}},
    {0x4AE27CD9, 0x8DFA, 0x4C37, {0xA4, 0x2C, 0xB8, 0x8A, 0x93, 0xE3, 0xE5, 0x21}},
    {0xC827993C, 0x6D1F, 0x4194, {0x9B, 0x5C, 0xD7, 0xC0, 0xA5, 0xF1, 0xCF, 0xB7}},
    {0xD7931411, 0x0376, 0x4869, {0xA4, 0x91, 0x8D, 0x67, 0x9B, 0xFC, 0x00, 0x4A}},
    {0xF022F413, 0x3BF5, 0x47EC, {0xA9, 0x42, 0x33, 0xB8, 0x1C, 0xF8, 0xE7, 0xFF}},
    {0xE67E1BDB, 0xD130, 0x4143, {0x9E, 0xB2, 0x8B, 0xEE, 0x18, 0x99, 0xFD, 0x52}},
    {0x46B122C0, 0x3767, 0x4069, {0x91, 0x6E, 0x3A, 0x43, 0x70, 0x2F, 0x05, 0xCE}},
    {0x84CA6FD6, 0xB152, 0x4E6A, {0x88, 0x69, 0xFD, 0xE5, 0xE3, 0x7B, 0x61, 0x57}},
    {0x41646815, 0x7524, 0x4BC0, {0x90, 0x4A, 0xCD, 0x7D, 0x51, 0x0E, 0xAC, 0x02}},
    {0x420512D9, 0x0537, 0x4C67, {0xA7, 0x79, 0x84, 0xBA, 0x7B, 0x29, 0xCE, 0x9F}},
    {0xA7DFE761, 0xB6BC, 0x4490, {0x91, 0xB0, 0xD9, 0xCF, 0x4A, 0x24, 0xD3, 0x7C}},
    {0xE0AECAEE, 0xB311, 0x426F, {0xB6, 0x7A, 0x18, 0xD5, 0xE5, 0x5D, 0x09, 0x96}},
    {0xE6B8552B, 0x7C62, 0x4C6E, {0x99, 0xEB, 0x67, 0xCE, 0x60, 0x87, 0x89, 0x4C}},
    {0xDAF7F63A, 0xF9EA, 0x4869, {0x87, 0xE1, 0xAE, 0x8A, 0x7C, 0x22, 0x61, 0xE2}},
    {0xE0B40AA8, 0x544B, 0x4D5E, {0xBA, 0x60, 0xA0, 0x3F, 0x13, 0x6D, 0xA8, 0x3D}},
    {0xEE5A2356, 0xC703, 0x489B, {0xB1, 0x36, 0x69, 0xC9, 0x94, 0xAE, 0x3A, 0x20}},
    {0x45755098, 0x4291, 0x43DF, {0x97, 0x20, 0xB5, 0x86, 0x42, 0xDD, 0x63, 0xDF}},
    {0x556BC0B0, 0x0FB5, 0x40F2, {0x92, 0x55, 0xB7, 0xD9, 0xA6, 0x69, 0xDA, 0xEC}},
    {0x225B9D64, 0x47A9, 0x41C8, {0x81, 0xCD, 0x69, 0xBC, 0x02, 0x65, 0x2D, 0x87}},
    {0x391F3325, 0x0BA3, 0x4083, {0xA8, 0x61, 0xCF, 0x4F, 0x6F, 0x97, 0xA5, 0x27}},
    {0x7A2C6C2B, 0xE5A5, 0x49AD, {0xAD, 0x68, 0x13, 0x30, 0x89, 0xAC, 0xD7, 0x4D}},
    {0xC75258E9, 0xBE79, 0x4A48, {0xA2, 0x3D, 0xEE, 0xB6, 0xF8, 0xFB, 0x94, 0x0C}},
    {0x5C59FD61, 0xE919, 0x4687, {0x84, 0xE2, 0x72, 0x00, 0xAB, 0xE2, 0x20, 0x9B}},
    {0xB8D765F0, 0x2D93, 0x4DA2, {0x81, 0x86, 0xA1, 0x87, 0x62, 0x2B, 0x43, 0x02}},
    {0xDE5051A7, 0xBF27, 0x48F1, {0xBD, 0x12, 0x07, 0xCA, 0xDE, 0x92, 0xAE, 0xFD}},
    {0x3081F2A5, 0x95F5, 0x4D2A, {0x81, 0x3D, 0xEE, 0x59, 0x86, 0x4C, 0x6F, 0xC5}},
    {0x4FB9130E, 0x1FEF, 0x4AE6, {0x9E, 0x48, 0x77, 0x83, 0x92, 0x04, 0xD4, 0x13}},
};

constexpr GUID kDeviceGuid = {0x7BB02370, 0xB8AE, 0x4D29, {0x88, 0xDE, 0x76, 0x95, 0x1D, 0x32, 0x45, 0xBA}};

// One pair of tables serves every adapter extension, because a context keeps only a pointer to
// them; initializing another adapter writes the same values again.
SCSIWMIGUIDREGINFO AdapterGuidList[ISER_WMI_ADAPTER_GUIDS];
SCSIWMIGUIDREGINFO DeviceGuidList[ISER_WMI_DEVICE_GUIDS];

void _FillGuidLists()
{
    for (ULONG i = 0; i < ISER_WMI_ADAPTER_GUIDS; i++) {
        AdapterGuidList[i].Guid = &kAdapterGuids[i];
        // 0xFFFFFFFF is the library's mark for a GUID with dynamic instance names; the others have
        // exactly one instance, which is why the query callbacks can ignore the instance index.
        AdapterGuidList[i].InstanceCount = i == 17 ? 0xFFFFFFFF : 1;
        // An event-only GUID is raised by the driver rather than read. Positions 3, 8 and 9
        // accordingly have no case in IserBuildWmiDataBlock, which answers ERROR for them.
        AdapterGuidList[i].Flags = (i == 3 || i == 8 || i == 9) ? kEventOnly : 0;
    }
    DeviceGuidList[0] = {&kDeviceGuid, 1, 0};
}

}  // namespace

// Ends a request the callback keeps, through the WMI completion.
BOOLEAN IserWmiAnswer(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, UCHAR status, ULONG size)
{
    auto* extension = static_cast<iSCSIHBAExtension*>(context);
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(requestContext->UserContext);
    // Answered within the callback, while its SRB is this request's.
    CompleteWMICommand(extension, srb, requestContext, WmiRequestTicket(requestContext), TRUE, status, size);
    // A constant, not the outcome: the status has already gone out with the completion, and the
    // SRB must not be touched after it.
    return FALSE;
}

// Takes no ticket, unlike IserWmiAnswer: the claim already settled that this caller owns the
// request, so there is nothing left to match against the SRB.
void IserWmiAnswerClaimed(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, UCHAR status, ULONG size)
{
    auto* extension = static_cast<iSCSIHBAExtension*>(context);
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(requestContext->UserContext);
    CompleteClaimedWMICommand(extension, srb, requestContext, TRUE, status, size);
}

void iSCSIWmiInitialize(iSCSIHBAExtension* extension)
{
    _FillGuidLists();
    SCSI_WMILIB_CONTEXT* adapter = &extension->WmiLibContext;
    adapter->GuidCount = ISER_WMI_ADAPTER_GUIDS;
    adapter->GuidList = AdapterGuidList;
    adapter->QueryWmiRegInfo = iSCSIQueryWmiRegInfo;
    adapter->QueryWmiDataBlock = iSCSIQueryWmiDataBlock;
    adapter->SetWmiDataBlock = iSCSISetWmiDataBlock;
    adapter->SetWmiDataItem = iSCSISetWmiDataItem;
    adapter->ExecuteWmiMethod = iSCSIExecuteWmiMethod;
    adapter->WmiFunctionControl = iSCSIWmiFunctionControl;
    SCSI_WMILIB_CONTEXT* device = &extension->WmiDeviceLibContext;
    // The zeroing leaves the set, method and function control callbacks of the device context
    // null, since only the two query callbacks are filled in below.
    RtlZeroMemory(device, sizeof(*device));
    device->GuidCount = ISER_WMI_DEVICE_GUIDS;
    device->GuidList = DeviceGuidList;
    device->QueryWmiRegInfo = iSCSIQueryWmiRegInfo;
    // The device context needs its own query callback because indexes are per table: guidIndex 0
    // means kDeviceGuid here, but the first entry of kAdapterGuids in the adapter context.
    device->QueryWmiDataBlock = iSCSIQueryPrivateWmiDataBlock;
}

BOOLEAN iSCSIQueryWmiRegInfo(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, PWCHAR* mofResourceName)
{
    UNREFERENCED_PARAMETER(requestContext);
    // The extension arrives as the callback's context; the count is interlocked so that calls on
    // several processors lose none.
    InterlockedIncrement(&static_cast<iSCSIHBAExtension*>(context)->wmiRegInfoCalls);
    // The classes are the platform's own: no MOF resource.
    *mofResourceName = NULL;
    return TRUE;
}

BOOLEAN iSCSIQueryWmiDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                               ULONG instanceIndex, ULONG instanceCount, PULONG instanceLengthArray, ULONG bufferAvail,
                               PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(instanceIndex);
    UNREFERENCED_PARAMETER(instanceCount);
    UNREFERENCED_PARAMETER(instanceLengthArray);
    auto* extension = static_cast<iSCSIHBAExtension*>(context);
    ULONG size = 0;
    // On DATA_OVERRUN the size is the length the block needs, and it is passed on with the status
    // so that the requester can come back with a large enough buffer. On ERROR it is 0.
    const UCHAR status = IserBuildWmiDataBlock(extension, guidIndex, buffer, bufferAvail, &size);
    return IserWmiAnswer(context, requestContext, status, size);
}

// The buffer is never read, so a set that succeeds changes nothing a later query returns: index
// 23, for one, is still built from the adapter's address tables.
BOOLEAN iSCSISetWmiDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                             ULONG instanceIndex, ULONG bufferSize, PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(instanceIndex);
    UNREFERENCED_PARAMETER(bufferSize);
    UNREFERENCED_PARAMETER(buffer);
    // Two blocks accept a set (and store nothing); every other refuses it.
    return IserWmiAnswer(context, requestContext, guidIndex == 19 || guidIndex == 23 ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR,
                   0);
}

BOOLEAN iSCSISetWmiDataItem(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                            ULONG instanceIndex, ULONG dataItemId, ULONG bufferSize, PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(requestContext);
    // Counting is the only effect: the item's bytes are dropped and no block changes.
    InterlockedIncrement(&static_cast<iSCSIHBAExtension*>(context)->wmiSetItemCalls);
    UNREFERENCED_PARAMETER(guidIndex);
    UNREFERENCED_PARAMETER(instanceIndex);
    UNREFERENCED_PARAMETER(dataItemId);
    UNREFERENCED_PARAMETER(bufferSize);
    UNREFERENCED_PARAMETER(buffer);
    return TRUE;
}

BOOLEAN iSCSIWmiFunctionControl(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                                SCSIWMI_ENABLE_DISABLE_CONTROL function, BOOLEAN enable)
{
    UNREFERENCED_PARAMETER(requestContext);
    // Enabling or disabling a GUID is counted but not remembered, so no state here tells whether
    // events are wanted.
    InterlockedIncrement(&static_cast<iSCSIHBAExtension*>(context)->wmiFunctionControlCalls);
    UNREFERENCED_PARAMETER(guidIndex);
    UNREFERENCED_PARAMETER(function);
    UNREFERENCED_PARAMETER(enable);
    return TRUE;
}

BOOLEAN iSCSIQueryPrivateWmiDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                                      ULONG instanceIndex, ULONG instanceCount, PULONG instanceLengthArray,
                                      ULONG bufferAvail, PUCHAR buffer)
{
    UNREFERENCED_PARAMETER(guidIndex);
    UNREFERENCED_PARAMETER(instanceIndex);
    UNREFERENCED_PARAMETER(instanceCount);
    UNREFERENCED_PARAMETER(instanceLengthArray);
    auto* extension = static_cast<iSCSIHBAExtension*>(context);
    auto* srb = static_cast<PSCSI_REQUEST_BLOCK>(requestContext->UserContext);
    // The device is named by the SRB's address, not by an instance index. The range check comes
    // before the lookup, so SessionOfTarget is asked only about ids below ISER_MAX_TARGETS.
    const UCHAR target = srb->TargetId;
    if (target >= ISER_MAX_TARGETS) return IserWmiAnswer(context, requestContext, SRB_STATUS_NO_DEVICE, 0);
    // The session's login record identifies it, as in the iSCSI blocks; read under the node
    // lock, which the release of a session takes.
    iscsi_node* node = extension->defaultInitiator;
    os_lock(__func__, node->lock);
    iscsi_session* session = SessionOfTarget(extension, target);
    iscsi_connection* leading = session != NULL ? session->leading_connection : NULL;
    // Only the record's address is taken, as a number that serves as an identifier. After the
    // unlock neither the session nor the record is dereferenced, so their release at that point
    // does no harm.
    const ULONG64 login = reinterpret_cast<ULONG64>(leading != NULL ? leading->osock.login : NULL);
    os_unlock(__func__, node->lock);
    // Answered after the unlock, so the completion does not run under the node lock. A session
    // without a leading connection is still reported, with a login value of 0.
    if (session == NULL) return IserWmiAnswer(context, requestContext, SRB_STATUS_NO_DEVICE, 0);
    if (bufferAvail < ISER_PRIVATE_DEVICE_BLOCK_SIZE)
        return IserWmiAnswer(context, requestContext, SRB_STATUS_DATA_OVERRUN, ISER_PRIVATE_DEVICE_BLOCK_SIZE);
    // Layout: the extension's address at 0, the login record's at 8, then path, target and LUN as
    // three ULONGs from 16. Bytes 28 to 31 carry nothing and stay zero from this call.
    RtlZeroMemory(buffer, ISER_PRIVATE_DEVICE_BLOCK_SIZE);
    const ULONG64 adapter = reinterpret_cast<ULONG64>(extension);
    // The SRB's byte-wide address is widened to ULONGs: path 0, target 3, LUN 1 becomes the 12
    // bytes of 0, 3, 1.
    const ULONG address[3] = {srb->PathId, srb->TargetId, srb->Lun};
    RtlCopyMemory(buffer, &adapter, sizeof(adapter));
    RtlCopyMemory(buffer + 8, &login, sizeof(login));
    RtlCopyMemory(buffer + 16, address, sizeof(address));
    return IserWmiAnswer(context, requestContext, SRB_STATUS_SUCCESS, ISER_PRIVATE_DEVICE_BLOCK_SIZE);
}
