// The iSCSI WMI registration: the adapter's and the device's SCSI WMI library contexts.
#pragma once

#include "driver/hba.h"

constexpr ULONG ISER_WMI_ADAPTER_GUIDS = 30;
constexpr ULONG ISER_WMI_DEVICE_GUIDS = 1;

void iSCSIWmiInitialize(iSCSIHBAExtension* extension);

BOOLEAN iSCSIQueryWmiRegInfo(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, PWCHAR* mofResourceName);
BOOLEAN iSCSIQueryWmiDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                               ULONG instanceIndex, ULONG instanceCount, PULONG instanceLengthArray, ULONG bufferAvail,
                               PUCHAR buffer);
BOOLEAN iSCSISetWmiDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                             ULONG instanceIndex, ULONG bufferSize, PUCHAR buffer);
BOOLEAN iSCSISetWmiDataItem(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                            ULONG instanceIndex, ULONG dataItemId, ULONG bufferSize, PUCHAR buffer);
BOOLEAN iSCSIExecuteWmiMethod(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                              ULONG instanceIndex, ULONG methodId, ULONG inBufferSize, ULONG outBufferSize,
                              PUCHAR buffer);
BOOLEAN iSCSIWmiFunctionControl(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                                SCSIWMI_ENABLE_DISABLE_CONTROL function, BOOLEAN enable);
BOOLEAN iSCSIQueryPrivateWmiDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                                      ULONG instanceIndex, ULONG instanceCount, PULONG instanceLengthArray,
                                      ULONG bufferAvail, PUCHAR buffer);

// The 32-byte answer of the device context's one GUID.
constexpr ULONG ISER_PRIVATE_DEVICE_BLOCK_SIZE = 32;

// Ends a request the callback keeps, through the WMI completion; FALSE for the library.
BOOLEAN IserWmiAnswer(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, UCHAR status, ULONG size);
// The same for a request its answerer claimed (ClaimWMICommand) before writing its buffer.
void IserWmiAnswerClaimed(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, UCHAR status, ULONG size);

// Builds the adapter context's data block of `guidIndex` into `buffer` (`bufferAvail`
// bytes): SUCCESS with *size the block's length, DATA_OVERRUN with *size the length it
// needs, or ERROR with 0 for a GUID that has no block.
UCHAR IserBuildWmiDataBlock(iSCSIHBAExtension* extension, ULONG guidIndex, PUCHAR buffer, ULONG bufferAvail,
                            PULONG size);

// What the driver keeps in the default initiator node's driver area: the initiator's
// CHAP secret as set through WMI (never traced, never answered).
constexpr ULONG ISER_CHAP_SECRET_SIZE = 256;
struct IserNodeArea {
    ULONG chapSecretLength;
    UCHAR chapSecret[ISER_CHAP_SECRET_SIZE];  // terminated after its length
};
// The adapter's node area, or null before the node exists.
IserNodeArea* IserNodeAreaOf(iSCSIHBAExtension* extension);

// Index of the device's WMI blocks by GUID index of the adapter context.
constexpr ULONG ISER_WMI_OPERATIONS = 0;
constexpr ULONG ISER_WMI_HBA_INFORMATION = 1;
constexpr ULONG ISER_WMI_INITIATOR_NAME_SECRET = 18;
