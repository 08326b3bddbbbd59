// Adapter initialisation: the InitializeEx handler, the attribute registrations that go
// with it, and the set-up steps that power-up repeats.
#pragma once

#include <ndis.h>

struct NicCtx;

MINIPORT_INITIALIZE G7Nic_MpInitializeEx;

// The physical-function RegisterGenAttributes operation of the mode table: chooses the
// current MAC (G7Nic_SetCurrentMac) and registers the general attributes.
NTSTATUS RegisterDeviceGenAttributes(NicCtx* Adapter);
// Registers the NDK attributes with the capabilities block (tag 'ndkc') that NicCtx
// keeps. Always STATUS_SUCCESS: an adapter whose NDK attributes cannot be registered
// runs without them.
NTSTATUS RegisterDeviceNDKAttributes(NicCtx* Adapter);
// Prepares the capability blocks and registers the hardware-assist attributes.
// STATUS_INVALID_PARAMETER for NULL.
NTSTATUS _RegisterDeviceHardwareAssistAttributes(NicCtx* Adapter);

// --- Set-up steps that power-up shares with initialisation.

// The interrupt-moderation parameters NicCtx keeps (from IntrModeration).
void G7Nic_FillInterruptModeration(NicCtx* Adapter);
// The defragmentation NET_BUFFER pool (tag 'Dfrg'); STATUS_INSUFFICIENT_RESOURCES with
// "Defrag pool allocation failed\n" when NDIS gives none. Freeing clears the handle and
// does nothing without a pool.
NTSTATUS G7Nic_AllocDefragPool(NicCtx* Adapter);
void G7Nic_FreeDefragPool(NicCtx* Adapter);
// Creates the control device; a name collision is logged to the bus log and answered
// with STATUS_SUCCESS (the adapter runs without the device). Other failures returned.
NTSTATUS G7Nic_StartControlDevice(NicCtx* Adapter);
// G7Nic_NicSetupQues over the RSS processors of the add-device context.
NTSTATUS G7Nic_SetupQueuesOnRssProcessors(NicCtx* Adapter);
// The current MAC of lld_port: the administered address, written to the adapter, when
// fAdminMacAddr is set (STATUS_UNSUCCESSFUL with "[nic%u] Set admin mac address
// failed\n" when the write fails), else the permanent address.
NTSTATUS G7Nic_SetCurrentMac(NicCtx* Adapter);
// Bus command 110 (RDMA queues) with the interface index, the port number and the MAC
// (NULL sends none). The bus's result.
int G7Nic_SetRdmaQueues(NicCtx* Adapter, ULONG IfIndex, UCHAR PortNumber, const UCHAR* MacAddress);
// RSS without the transmit queue map: the indirection list over the Ethernet receive
// queues, command 110 when the NDK provider runs with *NetworkDirect, and
// G7Nic_NicSetupRSS. Its status.
NTSTATUS G7Nic_ProgramRss(NicCtx* Adapter);
// Starts the adapter's NDK side (G7Ndk_AdapterInit) when the NDK provider runs and
// *NetworkDirect or fUserModeNetworkDirect is set. Any failure leaves the adapter
// without NDK (NdkEnabled 0, no upper-layer context); success copies *NetworkDirect
// into NdkEnabled. The result of G7Ndk_AdapterInit, or STATUS_NOT_SUPPORTED when it
// was not called. PowerUp: the lines are worded as power-up reports them.
NTSTATUS G7Nic_StartNdk(NicCtx* Adapter, BOOLEAN PowerUp);
// The unwind of G7Nic_StartNdk: G7Ndk_AdapterExit and the upper-layer context pointer
// cleared, when there is a context to remove.
void G7Nic_StopNdk(NicCtx* Adapter);
// Connects and re-arms the interrupt of every firmware-event, NVGRE, Ethernet, TOE and
// RDMA receive queue, in that order. With SetupEncapSteering (power-up), the NVGRE and
// VXLAN steering of the current offload word is set up on the NVGRE queue as it is
// connected. The first failing status; queues connected before it stay connected (the
// queue teardown disconnects them).
NTSTATUS G7Nic_ConnectQueueInterrupts(NicCtx* Adapter, BOOLEAN SetupEncapSteering);
// Port status, flow control and the first link report (or the VF's link-up), the link
// callback, G7Nic_NicLinkStart and the port information. The status of the link start.
NTSTATUS G7Nic_StartLink(NicCtx* Adapter);
// Writes the G9 VXLAN port register (physical function only).
void G7Nic_WriteVxlanPortRegister(NicCtx* Adapter);
// Marks the 128 rows of the IP-filter table not in use.
void G7Nic_MarkIpFiltersUnused(NicCtx* Adapter);
// PTP receive timestamping from NDIS 6.82 when the bus offers hardware timestamps; PTP
// stays off when anything fails. Stopping turns receive timestamping off when it is on.
void G7Nic_StartTimestamps(NicCtx* Adapter);
void G7Nic_StopTimestamps(NicCtx* Adapter);
// The queue counters of a running adapter (acquire and add its queue counts), with the
// failure line of initialisation.
NTSTATUS G7Nic_AcquireQueueCounters(NicCtx* Adapter);
