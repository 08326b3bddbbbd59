// What the adapter's NDK lists link: the part of an NDK connector and of an NDK
// listener that the NDK enumeration OIDs read. The connector and listener records embed
// these and link them into the adapter's lists; the OIDs reach nothing else of them.
#pragma once

#include <ndis.h>

// An established NDK connection, in NicCtx.NdkConnectors under NdkLock.
struct NdkListedConnection {
    LIST_ENTRY Link;
    SOCKADDR_INET LocalAddress;  // as connected: port 445 already moved to 5445
    ULONG LocalAddressLength;    // bytes of LocalAddress in use
    SOCKADDR_INET RemoteAddress;
    ULONG RemoteAddressLength;
};

// A listening NDK endpoint, in NicCtx.NdkListeners under NdkListenerLock.
struct NdkListedEndpoint {
    LIST_ENTRY Link;
    SOCKADDR_INET LocalAddress;  // as listened on: port 445 already moved to 5445
    ULONG LocalAddressLength;
};
