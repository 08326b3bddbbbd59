// Adapter teardown, shutdown and power transitions.
#pragma once

#include <ndis.h>

MINIPORT_HALT G7Nic_MpHaltEx;
MINIPORT_SHUTDOWN G7Nic_MpShutdownEx;
