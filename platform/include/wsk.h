// Winsock Kernel, as far as a kernel RDMA consumer needs it: registering a WSK client,
// capturing the provider's NPI, and the control request that hands out the operating
// system's NDK open-adapter and close-adapter routines. No socket is served.
#pragma once

#include "ndkpi.h"
#include "netioapi.h"
#include "wdm.h"

#define MAKE_WSK_VERSION(Mj, Mn) ((USHORT)((Mj) << 8) | (USHORT)((Mn)&0xff))
#define WSK_MAJOR_VERSION(V) ((UCHAR)((V) >> 8))
#define WSK_MINOR_VERSION(V) ((UCHAR)(V))

// WskCaptureProviderNPI: return at once when the provider is not ready, or wait.
#define WSK_NO_WAIT 0
#define WSK_INFINITE_WAIT 0xFFFFFFFF

// WskControlClient: the NDK routines, as 16 bytes {open-adapter, close-adapter}.
#define WSK_GET_NDK_ROUTINES 0x4E444B44

typedef struct _WSK_CLIENT WSK_CLIENT, *PWSK_CLIENT;

typedef NTSTATUS (*PFN_WSK_CLIENT_EVENT)(PVOID ClientContext, ULONG EventType, PVOID Information,
                                        SIZE_T InformationLength);

typedef struct _WSK_CLIENT_DISPATCH {
    USHORT Version;
    USHORT Reserved;
    PFN_WSK_CLIENT_EVENT WskClientEvent;
} WSK_CLIENT_DISPATCH, *PWSK_CLIENT_DISPATCH;

typedef struct _WSK_CLIENT_NPI {
    PVOID ClientContext;
    const WSK_CLIENT_DISPATCH* Dispatch;
} WSK_CLIENT_NPI, *PWSK_CLIENT_NPI;

// The client's registration record; what it holds is WSK's.
typedef struct _WSK_REGISTRATION {
    ULONGLONG ReservedRegistrationState;
    PVOID ReservedRegistrationContext;
    KSPIN_LOCK ReservedRegistrationLock;
} WSK_REGISTRATION, *PWSK_REGISTRATION;
static_assert(sizeof(WSK_REGISTRATION) == 24);

typedef NTSTATUS (*PFN_WSK_CONTROL_CLIENT)(PWSK_CLIENT Client, ULONG ControlCode, SIZE_T InputSize, PVOID InputBuffer,
                                          SIZE_T OutputSize, PVOID OutputBuffer, SIZE_T* OutputSizeReturned,
                                          PIRP Irp);

typedef struct _WSK_PROVIDER_DISPATCH {
    USHORT Version;
    USHORT Reserved;
    PVOID WskSocket;
    PVOID WskSocketConnect;
    PFN_WSK_CONTROL_CLIENT WskControlClient;
    PVOID WskGetAddressInfo;
    PVOID WskFreeAddressInfo;
    PVOID WskGetNameInfo;
} WSK_PROVIDER_DISPATCH, *PWSK_PROVIDER_DISPATCH;

typedef struct _WSK_PROVIDER_NPI {
    PWSK_CLIENT Client;
    const WSK_PROVIDER_DISPATCH* Dispatch;
} WSK_PROVIDER_NPI, *PWSK_PROVIDER_NPI;

// The operating system's NDK routines that WSK_GET_NDK_ROUTINES returns: open the NDK
// adapter of an IP interface at a version, and close it again.
typedef NTSTATUS (*PFN_WSK_OPEN_NDK_ADAPTER)(PWSK_CLIENT Client, NDK_VERSION Version, NET_IFINDEX IfIndex,
                                            NDK_ADAPTER** Adapter);
typedef NTSTATUS (*PFN_WSK_CLOSE_NDK_ADAPTER)(PWSK_CLIENT Client, NDK_ADAPTER* Adapter);

typedef struct _WSK_NDK_ROUTINES {
    PFN_WSK_OPEN_NDK_ADAPTER OpenAdapter;
    PFN_WSK_CLOSE_NDK_ADAPTER CloseAdapter;
} WSK_NDK_ROUTINES;
static_assert(sizeof(WSK_NDK_ROUTINES) == 16);

NTKERNELAPI NTSTATUS WskRegister(PWSK_CLIENT_NPI WskClientNpi, PWSK_REGISTRATION WskRegistration);
NTKERNELAPI NTSTATUS WskCaptureProviderNPI(PWSK_REGISTRATION WskRegistration, ULONG WaitTimeout,
                                           PWSK_PROVIDER_NPI WskProviderNpi);
NTKERNELAPI VOID WskReleaseProviderNPI(PWSK_REGISTRATION WskRegistration);
NTKERNELAPI VOID WskDeregister(PWSK_REGISTRATION WskRegistration);
