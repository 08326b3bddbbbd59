// Adapter teardown and shutdown. No adapter initialises yet, so there is nothing to
// tear down.
#include "nic/teardown.h"

VOID G7Nic_MpHaltEx(NDIS_HANDLE MiniportAdapterContext, NDIS_HALT_ACTION HaltAction)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(HaltAction);
    // TODO(teardown: orderly uninit or the release without bus commands, then the context)
}

VOID G7Nic_MpShutdownEx(NDIS_HANDLE MiniportAdapterContext, NDIS_SHUTDOWN_ACTION ShutdownAction)
{
    UNREFERENCED_PARAMETER(MiniportAdapterContext);
    UNREFERENCED_PARAMETER(ShutdownAction);
    // TODO(teardown: quiesce the adapter at system shutdown)
}
