// Adapter statistics.
#include "nic/stats.h"

NDIS_STATUS G7Nic_GetStatistic(CommonCtx* Common, ULONG Code, PULONG64 Value)
{
    UNREFERENCED_PARAMETER(Common);
    UNREFERENCED_PARAMETER(Code);
    *Value = 0;
    // TODO(OID requests: the statistic counters of the queues and the adapter)
    return NDIS_STATUS_NOT_SUPPORTED;
}
