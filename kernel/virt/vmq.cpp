// VMQ.
#include "virt/vmq.h"

void G7Nic_VmqPowerDown(NicCtx* Adapter)
{
    // No VMQ can be allocated yet, so there is none to stop.
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(VMQ: stop each allocated VMQ's queues)
}

void G7Nic_VmqPowerUp(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(VMQ: rebuild each allocated VMQ's queues and filters)
}
