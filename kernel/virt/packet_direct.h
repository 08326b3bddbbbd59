// PacketDirect.
#pragma once

#include <wdm.h>

struct NicCtx;

// Indicates the PacketDirect capabilities to NDIS (from NDIS 6.50); a failure fails the
// initialisation step that asked.
NTSTATUS G7Nic_PDIndicateCapabilities(NicCtx* Adapter);
