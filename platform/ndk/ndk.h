// The operating system's NDK side, shared by the platform parts that hand it out
// (Winsock Kernel's control request).
#pragma once

#include <wsk.h>

namespace g7 {

// The routines WSK_GET_NDK_ROUTINES returns.
NTSTATUS NdkOpenAdapterForClient(PWSK_CLIENT Client, NDK_VERSION Version, NET_IFINDEX IfIndex, NDK_ADAPTER** Adapter);
NTSTATUS NdkCloseAdapterForClient(PWSK_CLIENT Client, NDK_ADAPTER* Adapter);

}  // namespace g7
