// The virtual-function personality: detection, and the virtual function's forms of the
// network core's mode operations (same arguments and results as the physical
// function's forms).
#pragma once

#include <ndis.h>

struct NicCtx;
struct CommonCtx;
struct NicTxQue;
struct NicRespQue;
struct NicFreeList;
struct NicQueHeader;
struct clipm_table;
struct clipm_entry;
struct _NET_BUFFER;
typedef struct _xriw_uld_context xriw_uld_context;

// Whether the adapter runs as a virtual function: its configuration has an integer
// "VF", whatever its value. FALSE when the configuration cannot be opened or has none.
BOOLEAN Vf_IsVfMode(NDIS_HANDLE MiniportAdapterHandle);

// Refreshes what the adapter information block tells the function (its VLAN id).
void Vf_FillAdapterInfo(NicCtx* Adapter);
NTSTATUS Vf_DeviceIoctl(PVOID DeviceExtension, PIRP Irp, PIO_STACK_LOCATION Stack, PULONG BytesReturned);
void Vf_StopChannelThread(NicCtx* Adapter);
// The function's tid tables (owners of tids, server tids and atids) in
// Common.TidTables: 0, -12 or -22 for counts no adapter has.
int Vf_TidTableAlloc(NicCtx* Adapter, ULONG Ntids, ULONG Nstids, ULONG Natids, ULONG StidBase);
void Vf_TidTableFree(NicCtx* Adapter);
void Vf_UldDeinit(NicCtx* Adapter);
xriw_uld_context* Vf_UldInit(NicCtx* Adapter);
void Vf_clipm_entry_free(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key);
int Vf_clipm_entry_alloc(NicCtx* Adapter, clipm_table* Table, const clipm_entry* Key);
void Vf_EnableNdk(NicCtx* Adapter);
void Vf_DisableNdk(NicCtx* Adapter);
NTSTATUS Vf_GetVlanId(NicCtx* Adapter);
// Maps a NIC queue's doorbell page (bus command 93) into its header; a failure leaves
// the queue without one, and its doorbells are then not rung.
void Vf_MapQueueDb(NicCtx* Adapter, NicQueHeader* Queue, BOOLEAN Ingress);
// The same command for any queue id and kind (1 ingress, else 0): the bus result.
int Vf_MapRdmaQueueDb(CommonCtx* Common, ULONG QueueId, ULONG Kind, PULONG PageQueueId, PULONG64 Page);
// The receive packet offset (bus command 92), stored as the adapter's packet shift.
ULONG Vf_GetRxPacketOffset(NicCtx* Adapter);
NTSTATUS Vf_WriteTxWrHdr(PVOID Header, struct _NET_BUFFER* NetBuffer, ULONG Word0, ULONG Word1, ULONG64 Word2);
NTSTATUS Vf_InitializeQueueCount(NicCtx* Adapter, ULONG RssProcessorCount);
void Vf_os_link_changed(CommonCtx* Common, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits);
NTSTATUS Vf_RegisterDeviceGenAttributes(NicCtx* Adapter);
NDIS_STATUS Vf_GetStatistic(CommonCtx* Common, ULONG Code, PULONG64 Value);
NDIS_STATUS Vf_SetupSriov(NicCtx* Adapter);
void Vf_RingTxDoorbell(NicCtx* Adapter, NicTxQue* Queue, ULONG Descriptors);
void Vf_RingFlDoorbell(NicCtx* Adapter, NicFreeList* FreeList);
LONG Vf_ClosestPktCntIdx(CommonCtx* Common, ULONG Count);
LONG Vf_FindTimerIndex(CommonCtx* Common, ULONG Size);
void Vf_RearmIngressQue(NicRespQue* Queue, ULONG Consumed, ULONG HoldoffParams);
NTSTATUS VfNic_SetupVbdAccess(NicCtx* Adapter);
// A firmware mailbox command through the function's own bus child (command 4): the
// bus result. The mailbox number is the function's, which the bus knows.
int Vf_VbdFwMailbox(CommonCtx* Common, ULONG Mailbox, PVOID Command, ULONG Length, PVOID Reply);

// The virtual function's link start at initialisation and power-up.
void Vf_LinkUp(NicCtx* Adapter);
