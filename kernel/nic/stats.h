// Adapter statistics as the OID queries report them.
#pragma once

#include <ndis.h>

struct CommonCtx;

// One statistic by its OID code into *Value (the QueryStatistic operation of the
// physical function).
NDIS_STATUS G7Nic_GetStatistic(CommonCtx* Common, ULONG Code, PULONG64 Value);
