// The auxiliary kernel library: the system firmware tables (ACPI and others) as the
// machine's firmware provides them.
#pragma once

#include "wdm.h"

NTSTATUS AuxKlibInitialize(void);
// The table `FirmwareTableID` of `FirmwareTableProviderSignature` (e.g. 'ACPI'):
// *ReturnLength is the table's size; STATUS_BUFFER_TOO_SMALL when the buffer is
// shorter (nothing copied); STATUS_NOT_FOUND when the firmware has no such table.
NTSTATUS AuxKlibGetSystemFirmwareTable(ULONG FirmwareTableProviderSignature, ULONG FirmwareTableID,
                                       PVOID FirmwareTableBuffer, ULONG BufferLength, PULONG ReturnLength);
