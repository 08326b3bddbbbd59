// Adapter initialisation: the InitializeEx handler and the attribute registrations
// that go with it.
#pragma once

#include <ndis.h>

struct NicCtx;

MINIPORT_INITIALIZE G7Nic_MpInitializeEx;

// The physical-function RegisterGenAttributes operation of the mode table.
NTSTATUS RegisterDeviceGenAttributes(NicCtx* Adapter);
