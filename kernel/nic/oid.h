// OID requests: the three entry points NDIS calls (they live with the run-time handlers,
// which check the adapter's state first) and the handlers they pass requests to by type.
#pragma once

#include <ndis.h>

struct NicCtx;

MINIPORT_OID_REQUEST G7Nic_MpOidRequest;
MINIPORT_DIRECT_OID_REQUEST G7Nic_MpDirectOidRequest;
MINIPORT_SYNCHRONOUS_OID_REQUEST G7Nic_MpSynchronousOidRequest;

// Query information and query statistics requests.
NDIS_STATUS G7Nic_OidQueryInfo(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// Set information requests.
NDIS_STATUS G7Nic_OidSetInfo(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// Method requests.
NDIS_STATUS G7Nic_OidRequest(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
// Direct requests (only the two query types reach it).
NDIS_STATUS G7Nic_DirectOidQueryInfo(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
