// NIC queues.
#include "nic/queues.h"

NTSTATUS InitializeQueueCount(NicCtx* Adapter, ULONG RssProcessorCount)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(RssProcessorCount);
    // TODO(NIC queues: queue counts from the configuration and the processors)
    return STATUS_NOT_IMPLEMENTED;
}
