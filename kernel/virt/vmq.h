// VMQ: the queues NDIS allocates for virtual machines' receive filters.
#pragma once

#include <ndis.h>

struct NicCtx;

// Stops every allocated VMQ before the adapter powers down.
void G7Nic_VmqPowerDown(NicCtx* Adapter);
// Rebuilds every allocated VMQ after the adapter powered up.
void G7Nic_VmqPowerUp(NicCtx* Adapter);
