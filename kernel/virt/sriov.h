// SR-IOV and NIC-switch capabilities of the physical function.
#pragma once

#include <ndis.h>

struct NicCtx;

// Fills the SR-IOV and NIC-switch capabilities (from NDIS 6.30, with *SRIOV enabled):
// the SetupSriov operation of the physical function.
NDIS_STATUS G7Nic_SetupSriov(NicCtx* Adapter);

// The SR-IOV OID handlers. Each sets the request's byte counts and returns an NDIS status.
// OID_NIC_SWITCH_ALLOCATE_VF (method) and OID_NIC_SWITCH_FREE_VF (set).
NDIS_STATUS G7Nic_AllocateVF(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS G7Nic_FreeVF(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_SRIOV_READ_VF_CONFIG_SPACE, OID_SRIOV_VF_VENDOR_DEVICE_ID, OID_SRIOV_BAR_RESOURCES
// (methods).
NDIS_STATUS G7Nic_VFReadConfigSpace(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS G7Nic_VFVendorDeviceId(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS G7Nic_VFBarResources(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_SRIOV_WRITE_VF_CONFIG_SPACE, OID_SRIOV_RESET_VF, OID_SRIOV_SET_VF_POWER_STATE,
// OID_SRIOV_OVERLYING_ADAPTER_INFO (sets).
NDIS_STATUS G7Nic_VFWriteConfigSpace(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS G7Nic_VFReset(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS G7Nic_VFSetPowerState(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS G7NIC_VFAdapterIndex(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_SRIOV_PROBED_BARS (query): answers in the request's buffer; BytesWritten on
// success, BytesNeeded on failure.
NDIS_STATUS G7Nic_VFProbedBars(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
