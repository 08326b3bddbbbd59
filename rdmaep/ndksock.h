// The kernel RDMA endpoint library: NDK reached through Winsock Kernel. One copy of the
// library's state per driver image.
//
// TODO(RDMA endpoint library: endpoint lifecycle, sends, receives and completions,
// buffer registration): only obtaining and releasing the NDK routines and the limits
// are here; NdkSockAdapter, the synchronous NDK wrappers and the endpoints come with
// that work.
#pragma once

#include <wdm.h>
#include <wsk.h>

// Caps on what every endpoint creates, 0xFFFFFFFF each (no cap) until set.
struct NdkSockLimits {
    ULONG ReceiveDepthCap;      // receive queue and receive CQ depth
    ULONG SendDepthCap;         // send queue and send CQ depth
    ULONG RegisteredBufferCap;  // fast-register entries of an endpoint (never above 512)
};
static_assert(sizeof(NdkSockLimits) == 12);

struct NdkSockGlobals {
    WSK_REGISTRATION Registration;
    WSK_PROVIDER_NPI ProviderNpi;
    PFN_WSK_OPEN_NDK_ADAPTER OpenAdapter;    // first 8 bytes of the NDK routines
    PFN_WSK_CLOSE_NDK_ADAPTER CloseAdapter;  // second 8 bytes
    UCHAR Registered;  // the WSK client is registered
    UCHAR Captured;    // the provider NPI is captured
    NdkSockLimits Limits;
};

extern NdkSockGlobals NdkSockGlobalState;

// Registers with WSK, captures the provider NPI and fetches the NDK routines. On a
// failure everything obtained is released again (so the call can be retried) and the
// failing status returned. PASSIVE_LEVEL.
NTSTATUS NdkSockInitialize(void);
// Releases what NdkSockInitialize obtained; nothing when it obtained nothing.
void NdkSockCleanup(void);
// Copies a limits record of at least 12 bytes; a shorter one changes nothing.
void NdkSockSetLimits(const NdkSockLimits* Limits, ULONG Size);
