// The virtual function's end of the PF-VF channel.
#include "nic/trace_log.h"

#include "virt/pfvf_vf.h"

NDIS_STATUS PfVf_Vf_BlocksInvalidated(NicCtx* Adapter, ULONG64 BlockMask)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(BlockMask);
    return NDIS_STATUS_NOT_SUPPORTED;
}
