// The operating system's NDK side, shared by the platform parts that hand it out
// (Winsock Kernel's control request).
#pragma once

#include <wsk.h>

namespace g7 {

// The routines WSK_GET_NDK_ROUTINES returns.
NTSTATUS NdkOpenAdapterForClient(PWSK_CLIENT Client, NDK_VERSION Version, NET_IFINDEX IfIndex, NDK_ADAPTER** Adapter);
NTSTATUS NdkCloseAdapterForClient(PWSK_CLIENT Client, NDK_ADAPTER* Adapter);

// NDK disabled on an interface (a miniport's net PnP event 14) reaches the consumers of
// the current machine through these handlers, at PASSIVE_LEVEL: a consumer closes every
// NDK object it holds on that interface, as it must before the adapter can stop.
typedef void (*NdkDisabledHandler)(PVOID Context, NET_IFINDEX IfIndex);
void NdkRegisterDisabledHandler(NdkDisabledHandler Handler, PVOID Context);
void NdkUnregisterDisabledHandler(NdkDisabledHandler Handler, PVOID Context);
// Called by NDIS once it has taken a miniport's NDK-disabled event.
void NdkReportDisabled(NET_IFINDEX IfIndex);

}  // namespace g7
