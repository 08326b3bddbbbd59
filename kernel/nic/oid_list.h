// The OIDs the adapter reports as supported, by the NDIS version it registered with.
#pragma once

#include <ndis.h>

// *Table receives the supported-OID table, *Length its length in bytes: 91 OIDs from
// NDIS 6.30 on, 57 on NDIS 6.20 exactly and 50 otherwise. NdisVersion is the registered version as
// its digits (6.30 -> 0x630).
void G7Nic_GetSupportedOidList(ULONG NdisVersion, const NDIS_OID** Table, PULONG Length);
