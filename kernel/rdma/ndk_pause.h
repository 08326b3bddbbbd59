// The adapter-pause registration an NDK consumer sets through the NDK adapter's
// extension interface (SetNdkPauseCallback), as the pause handling reads it.
#pragma once

#include <ndkpi.h>
#include <wdm.h>

// The consumer's pair (NDK_ADAPTER_PAUSE_REGISTRATION); the consumer owns it and keeps
// it while it is registered.

// The registration held by the NDK adapter object of the connector linked into an
// adapter's connector list at ConnectorLink; NULL when that adapter object holds none.
// Called under the adapter's NDK lock.
NDK_ADAPTER_PAUSE_REGISTRATION* G7Ndk_ConnectorPauseRegistration(PLIST_ENTRY ConnectorLink);
