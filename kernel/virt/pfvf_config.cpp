// The virtual functions' configuration blocks.
#include "virt/pfvf_config.h"

NDIS_STATUS PfVf_Pf_WriteConfigBlock(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(PF-VF channel: writing a virtual function's configuration block)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS PfVf_Pf_OidReadConfigBlock(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(PF-VF channel: reading a virtual function's configuration block)
    return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS PfVf_Vf_ConfigBlockInvalidated(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Request);
    // TODO(PF-VF channel: re-reading the invalidated configuration blocks)
    return NDIS_STATUS_NOT_SUPPORTED;
}
