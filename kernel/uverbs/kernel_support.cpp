// Small kernel routines of the user-mode RDMA interface.
#include "uverbs/kernel_support.h"

ULONG xriw_get_fidx_base(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(user-mode RDMA interface: the filter base of the lower-layer resource record)
    return 0;
}
