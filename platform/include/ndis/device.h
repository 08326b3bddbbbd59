// A miniport's own device objects (control and user-mode interfaces), created through
// NDIS so that NDIS routes their IRPs to the dispatch table given.
#pragma once

#include "ndis/types.h"

#define NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 1

typedef struct _NDIS_DEVICE_OBJECT_ATTRIBUTES {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES
    PNDIS_STRING DeviceName;
    PNDIS_STRING SymbolicName;
    PDRIVER_DISPATCH* MajorFunctions;  // IRP_MJ_MAXIMUM_FUNCTION + 1 slots; NULL slots fail
    ULONG ExtensionSize;
    PCUNICODE_STRING DefaultSDDLString;
    LPCGUID DeviceClassGuid;
} NDIS_DEVICE_OBJECT_ATTRIBUTES, *PNDIS_DEVICE_OBJECT_ATTRIBUTES;
#define NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 \
    NDIS_SIZEOF_OBJECT_THROUGH(NDIS_DEVICE_OBJECT_ATTRIBUTES, DeviceClassGuid)
static_assert(NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 == 56);

// PASSIVE_LEVEL. Creates the named device with a reserved extension of ExtensionSize
// bytes (zeroed) and its symbolic link. STATUS_OBJECT_NAME_COLLISION when the name is
// taken; nothing is left on failure.
NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE NdisObjectHandle, PNDIS_DEVICE_OBJECT_ATTRIBUTES DeviceObjectAttributes,
                                 PDEVICE_OBJECT* pDeviceObject, PNDIS_HANDLE NdisDeviceHandle);
// Removes the link and the device.
VOID NdisDeregisterDeviceEx(NDIS_HANDLE NdisDeviceHandle);
// The reserved extension of a device NdisRegisterDeviceEx created; NULL for any other.
PVOID NdisGetDeviceReservedExtension(PDEVICE_OBJECT DeviceObject);
