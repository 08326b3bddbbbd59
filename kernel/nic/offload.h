// Task offload and encapsulation configuration of the adapter: the offload attributes
// NDIS reads at initialisation and the NVGRE and VXLAN steering on the NVGRE queue.
#pragma once

#include <ndis.h>

struct NicCtx;

// Fills and registers the adapter's offload attributes.
NTSTATUS G7Nic_NicSetupOffload(NicCtx* Adapter);
// Fills the capability blocks the hardware-assist attributes point to: from NDIS 6.30
// the SR-IOV (NicModeOps.SetupSriov), receive-filter and QoS capabilities, below it the
// receive-filter capabilities only. STATUS_INVALID_PARAMETER for NULL.
NTSTATUS G7Nic_NicSetupHwAssistCaps(NicCtx* Adapter);
// Sets up (stops) the steering of NVGRE and VXLAN frames to the NVGRE receive queue.
// Called only while the matching bit of the current offload word is on.
NTSTATUS G7Nic_NicSetupNvgre(NicCtx* Adapter);
NTSTATUS G7Nic_NicSetupVxlan(NicCtx* Adapter);
void G7Nic_NicStopNvgre(NicCtx* Adapter);
void G7Nic_NicStopVxlan(NicCtx* Adapter);
