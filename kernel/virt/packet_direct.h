// PacketDirect.
#pragma once

#include <ndis.h>

struct NicCtx;

// Indicates the PacketDirect capabilities to NDIS (from NDIS 6.50); a failure fails the
// initialisation step that asked.
NTSTATUS G7Nic_PDIndicateCapabilities(NicCtx* Adapter);

// OID_PD_OPEN_PROVIDER (method) and OID_PD_CLOSE_PROVIDER (set).
NDIS_STATUS G7Nic_PDOpenProvider(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS G7Nic_PDCloseProvider(NicCtx* Adapter, PNDIS_OID_REQUEST Request);
