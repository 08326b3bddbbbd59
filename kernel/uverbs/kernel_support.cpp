// Small kernel routines of the user-mode RDMA interface.
#include "uverbs/kernel_support.h"

#include "nic/adapter.h"

ULONG xriw_get_fidx_base(NicCtx* Adapter)
{
    const tid_tables* tids = Adapter != NULL ? Adapter->Common.TidTables : NULL;
    return tids != NULL ? tids->ftid_base : 0;
}
