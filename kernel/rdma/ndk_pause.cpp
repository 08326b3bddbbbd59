// Pause registrations of connectors. No NDK connector is created yet, so no link ever
// reaches this.
#include "rdma/ndk_pause.h"

NDK_ADAPTER_PAUSE_REGISTRATION* (*G7Ndk_ConnectorPauseRegistrationTestHook)(PLIST_ENTRY ConnectorLink) = NULL;

NDK_ADAPTER_PAUSE_REGISTRATION* G7Ndk_ConnectorPauseRegistration(PLIST_ENTRY ConnectorLink)
{
    if (G7Ndk_ConnectorPauseRegistrationTestHook != NULL) return G7Ndk_ConnectorPauseRegistrationTestHook(ConnectorLink);
    // TODO(NDK connector: the connector's NDK adapter object and the registration it holds)
    return NULL;
}
