// Adapter configuration: the keywords under the adapter's driver key.
#pragma once

#include "ndis/types.h"

typedef enum _NDIS_PARAMETER_TYPE {
    NdisParameterInteger,
    NdisParameterHexInteger,
    NdisParameterString,
    NdisParameterMultiString,
    NdisParameterBinary
} NDIS_PARAMETER_TYPE, *PNDIS_PARAMETER_TYPE;

typedef struct {
    USHORT Length;
    PVOID Buffer;
} BINARY_DATA;

typedef struct _NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
} NDIS_CONFIGURATION_PARAMETER, *PNDIS_CONFIGURATION_PARAMETER;
static_assert(sizeof(NDIS_CONFIGURATION_PARAMETER) == 24);
static_assert(offsetof(NDIS_CONFIGURATION_PARAMETER, ParameterData) == 8);

typedef struct _NDIS_CONFIGURATION_OBJECT {
    NDIS_OBJECT_HEADER Header;  // NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, revision 1
    NDIS_HANDLE NdisHandle;     // the miniport adapter handle
    ULONG Flags;
} NDIS_CONFIGURATION_OBJECT, *PNDIS_CONFIGURATION_OBJECT;
#define NDIS_CONFIGURATION_OBJECT_REVISION_1 1
#define NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 NDIS_SIZEOF_OBJECT_THROUGH(NDIS_CONFIGURATION_OBJECT, Flags)
static_assert(NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1 == 20);

#define NDIS_CONFIG_FLAG_FILTER_INSTANCE_CONFIGURATION 0x00000001

// Opens the configuration of the adapter named by the object's handle.
NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle);
// Reads a keyword. The parameter NDIS returns lives until the configuration is closed.
// Integer and hex-integer reads accept a REG_DWORD, or a REG_SZ holding the number in
// decimal (integer) or hexadecimal (hex-integer).
VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType);
// Integers (either kind) are written as REG_DWORD, strings as REG_SZ, multi-strings as
// REG_MULTI_SZ and binary data as REG_BINARY.
VOID NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                            PNDIS_CONFIGURATION_PARAMETER ParameterValue);
// The administered MAC address: the REG_SZ "NetworkAddress" read as hexadecimal digit
// pairs (separators '-' and ':' allowed). The bytes live until the configuration is
// closed.
VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle);
VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);
