// The Storport frame of qviserx64: the handlers DriverEntry registers, and the start,
// stop, restart and shutdown sequences around them.
#pragma once

#include "driver/hba.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

VIRTUAL_HW_FIND_ADAPTER spFindAdapter;
HW_INITIALIZE spInitialize;
HW_STARTIO spStartIo;
HW_RESET_BUS spResetBus;
HW_ADAPTER_CONTROL spAdapterControl;
HW_FREE_ADAPTER_RESOURCES spFreeAdapterResoures;
HW_PROCESS_SERVICE_REQUEST spProcessServiceRequest;
HW_COMPLETE_SERVICE_IRP spCompleteServiceIrp;
HW_CLEANUP_TRACING spCleanupTracing;

BOOLEAN spRestart(iSCSIHBAExtension* extension);

// Resources of an adapter: the default initiator node, the crash-dump context and the
// work-item pool. AllocResources makes what the adapter does not hold yet.
bool AllocResources(iSCSIHBAExtension* extension);
// Frees the resources of every saved-pointer slot the extension owns (every occupied
// slot when null) and drops the adapter's reference on the driver-wide adapter count.
void FreeResources(SavedPointerSlot* table, iSCSIHBAExtension* extension);
void SavePointers(SavedPointerSlot* table, iSCSIHBAExtension* extension);
SavedPointerSlot* GetSavedPointerSlot(SavedPointerSlot* table, iSCSIHBAExtension* extension);

void StopAdapter(iSCSIHBAExtension* extension);
// Ends what a restart started (the address-change registration, the watchdog) when it
// cannot attach to the bus again: the stop skips an adapter not initialised.
void EndFailedRestart(iSCSIHBAExtension* extension);
IO_WORKITEM_ROUTINE RestartHandler;
IO_WORKITEM_ROUTINE ShutdownHandler;
void SetProcInfo(iSCSIHBAExtension* extension);
void DumpPointers(PSCSI_REQUEST_BLOCK srb, iSCSIHBAExtension* extension);

// Driver version, as the entry's event reports it.
constexpr ULONG QVISER_VERSION[4] = {6, 16, 9, 0};
