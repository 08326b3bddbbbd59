// The virtual functions' configuration blocks, exchanged between the physical function
// and its virtual functions through NDIS.
#pragma once

#include <ndis.h>

struct NicCtx;

// OID_SRIOV_WRITE_VF_CONFIG_BLOCK (set, physical function).
NDIS_STATUS PfVf_Pf_WriteConfigBlock(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_SRIOV_READ_VF_CONFIG_BLOCK (method, physical function).
NDIS_STATUS PfVf_Pf_OidReadConfigBlock(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// OID_SRIOV_VF_INVALIDATE_CONFIG_BLOCK (method, virtual function).
NDIS_STATUS PfVf_Vf_ConfigBlockInvalidated(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
