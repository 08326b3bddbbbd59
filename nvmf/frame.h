// The Storport frame of qvnvmfx64 and the routines every part of the driver uses:
// handlers, settings, memory, delays, locks, the work-item pool, WMI, the bus
// attachment with link and pairing, routes and the event log.
#pragma once

#include <netioapi.h>

#include "nvme.h"

extern "C" DRIVER_INITIALIZE DriverEntry;

// Storport handlers.
VIRTUAL_HW_FIND_ADAPTER NVMeFindAdapter;
HW_INITIALIZE NVMeInitialize;
HW_STARTIO NVMeStartIo;
HW_RESET_BUS NVMeResetBus;
HW_ADAPTER_CONTROL NVMeAdapterControl;
HW_FREE_ADAPTER_RESOURCES NVMeFreeAdapterResources;
HW_CLEANUP_TRACING NVMeCleanupTracing;

// Stop and restart of every target (adapter control).
void NVMeStopAdapter(NvmeDeviceExtension* extension);
BOOLEAN NVMeRestartTargets(NvmeDeviceExtension* extension);
// The crash-dump bring-up of target slot 0, in two halves. The connection of its queues
// needs the network driver's connection set-up (its DPCs, work items, waits and pool),
// which has no polled form: it is made at the adapter's find, ahead of the rest. TRUE when
// both queues are connected.
BOOLEAN NVMeConnectCrashDumpTarget(NvmeDeviceExtension* extension);
// The rest at the initialisation, where the dump runs as on a crashed machine (one
// processor, no interrupt, DPC or work item, no wait, no pool): Fabrics Connect, CAP, the
// enable and the start to ready, every answer polled. TRUE when it reached the ready state.
BOOLEAN NVMeStartCrashDumpTarget(NvmeDeviceExtension* extension);

// Settings.
void NVMeReadRegistryParameters(NvmeDeviceExtension* extension);
BOOLEAN NVMeReadRegistryDword(NvmeDeviceExtension* extension, PUCHAR buffer, const char* name, ULONG* value);
void NVMeReadAllRegistryKeys(NvmeDeviceExtension* extension);
// Queries a value of the device's driver key into `buffer` (full-information form);
// the length returned, 0 when there is none.
ULONG NVMeQueryDeviceRegistryValue(NvmeDeviceExtension* extension, PCWSTR name, PUCHAR buffer, ULONG size);
// A device value's number: REG_SZ text within the `returned` bytes of the query,
// converted with automatic base. FALSE when it is not one.
BOOLEAN NVMeParseDeviceRegistryNumber(const UCHAR* buffer, ULONG returned, ULONG* value);
inline constexpr ULONG NVME_DEVICE_VALUE_BUFFER = 274;

// Memory, delays and locks.
PVOID NVMeAllocatePool(NvmeDeviceExtension* extension, ULONG size);
void NVMeFreePool(NvmeDeviceExtension* extension, PVOID p);
PVOID NVMeAllocateContiguousMemory(NvmeDeviceExtension* extension, ULONG size, ULONG node);
void NVMeFreeContiguousMemory(NvmeDeviceExtension* extension, PVOID p, ULONG size);
PVOID NVMeAllocateZeroedPool(SIZE_T size);
void NVMeFreeZeroedPool(PVOID p);
// A zeroed block for a target's records and commands: zeroed pool, or in crash-dump mode
// (where the pool is not to be used) a slice of the dump buffer, which its free leaves.
PVOID NVMeAllocateZeroedBlock(NvmeDeviceExtension* extension, ULONG size);
void NVMeFreeZeroedBlock(NvmeDeviceExtension* extension, PVOID p);
ULONG64 NVMeGetPhysicalAddress(NvmeDeviceExtension* extension, PVOID virtualAddress);
void NVMeDelay(NvmeDeviceExtension* extension, ULONG microseconds);
// Waits off the processor where the caller may sleep (PASSIVE_LEVEL, outside crash-dump
// mode), for waits on another thread's work that may last minutes; stalls elsewhere.
void NVMeSleep(NvmeDeviceExtension* extension, ULONG microseconds);
void NVMeBusyWait(ULONG microseconds, UCHAR crashDump);
void NVMeInitializeSpinLock(NvmeLockRecord* lock);
void NVMeAcquireSpinLock(NvmeLockRecord* lock);
void NVMeReleaseSpinLock(NvmeLockRecord* lock);

// The work-item pool. An entry may also run its routine on a system thread of its own:
// the teardown of a target waits for the endpoint library's own work items, which must
// not queue behind it.
NTSTATUS NVMeCreateAndInitializeWorkItems(NvmeDeviceExtension* extension);
void NVMeFreeAllWorkItems(NvmeDeviceExtension* extension);
NvmeWorkItemEntry* NVMeGetWorkItemEntry(NvmeDeviceExtension* extension);
void NVMePutWorkItemEntry(NvmeDeviceExtension* extension, NvmeWorkItemEntry* entry);
// NVME_STATUS_SUCCESS, or NVME_STATUS_RESOURCES when every entry is in use.
ULONG NVMeAllocateAndQueueWorkItem(NvmeDeviceExtension* extension, PIO_WORKITEM_ROUTINE routine, PVOID context1,
                                   PVOID context2);
ULONG NVMeAllocateAndStartThread(NvmeDeviceExtension* extension, PIO_WORKITEM_ROUTINE routine, PVOID context1,
                                 PVOID context2);

// WMI.
void NVMeInitWmiContext(NvmeDeviceExtension* extension);
void NVMeWmiSrb(NvmeDeviceExtension* extension, PSCSI_WMI_REQUEST_BLOCK srb);
BOOLEAN NVMeQueryWmiRegInfo(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, PWCHAR* mofResourceName);
BOOLEAN NVMeQueryWmiDataBlock(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                              ULONG instanceIndex, ULONG instanceCount, PULONG instanceLengthArray, ULONG bufferAvail,
                              PUCHAR buffer);
BOOLEAN NVMeExecuteWmiMethod(PVOID context, PSCSIWMI_REQUEST_CONTEXT requestContext, ULONG guidIndex,
                             ULONG instanceIndex, ULONG methodId, ULONG inBufferSize, ULONG outBufferSize,
                             PUCHAR buffer);
void NVMeWmiPostProcess(PSCSIWMI_REQUEST_CONTEXT requestContext, UCHAR srbStatus, ULONG size);
// The MOF text the image carries as resource "MofResource".
extern const char NvmeMofResource[];
extern const GUID NvmeQueryDevInfoGuid;
extern const GUID NvmeMethodGuid;
inline constexpr ULONG NVME_QUERY_DEV_INFO_BYTES = 24;

// Bus attachment, link and pairing.
int NVMeVbdAttach(NvmeDeviceExtension* extension);
void NVMeVbdDetach(NvmeDeviceExtension* extension);
// Cancels the address-change notification and stops and detaches the bus child, once.
void NVMeLeaveBus(NvmeDeviceExtension* extension);
void NVMeVbdStop(NvmeDeviceExtension* extension);
int NVMeVbdNotifyStop(NvmeDeviceExtension* extension);
void NVMeVbdQueryLinkState(NvmeDeviceExtension* extension);
void NVMeVbdRegisterLinkCallback(VbdChildRecord* child);
int NVMeVbdLinkChangeCallback(PVOID context, ULONG speed, UCHAR state, UCHAR pauseBits);
void NVMeHandleLinkChange(NvmeDeviceExtension* extension, UCHAR linkUp, ULONG speed, UCHAR valid);
int NVMeVbdPairWithNic(NvmeDeviceExtension* extension, ULONG* interfaceIndex, ULONG* secondWord, PVOID scratch);
int g7_callback_handler(ULONG kind, PVOID context, PVOID data);
int dummy_g7_bus_export(ULONG command, PVOID block);
void NotifyIpChangeCallback(PVOID context, PMIB_UNICASTIPADDRESS_ROW row, MIB_NOTIFICATION_TYPE type);
IO_WORKITEM_ROUTINE NvmeHandleLinkUp;
// The NIC function's interface index the link-up pairing found, 0 while unpaired; read under the link lock
// because the pairing work item writes it while connects and pass-through requests read it.
ULONG NVMePairedInterfaceIndex(NvmeDeviceExtension* extension);

// Routes: 0 or the IP helper's error.
NTSTATUS NVMeResolveRoute4(ULONG interfaceIndex, ULONG address, SOCKADDR_INET* source, UCHAR* linkLayerAddress);
NTSTATUS NVMeResolveRoute6(ULONG interfaceIndex, const ULONG64 address[2], SOCKADDR_INET* source,
                           UCHAR* linkLayerAddress);

// The event log: at most 95 characters of the formatted text. Returns 0.
int NVMeWriteEventLog(PDEVICE_OBJECT deviceObject, ULONG messageCode, const char* format, ...);
