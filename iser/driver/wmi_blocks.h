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
