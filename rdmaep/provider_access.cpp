// NDK provider access: the library's global state, and obtaining the operating
// system's NDK open-adapter and close-adapter routines through Winsock Kernel.
#include "ndksock.h"

NdkSockGlobals NdkSockGlobalState = {{}, {}, nullptr, nullptr, 0, 0, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}};

namespace {

// WSK keeps the client's NPI for as long as the client is registered.
const WSK_CLIENT_DISPATCH NdkSockClientDispatch = {MAKE_WSK_VERSION(1, 0), 0, nullptr};
WSK_CLIENT_NPI NdkSockClientNpi = {nullptr, &NdkSockClientDispatch};

}  // namespace

NTSTATUS NdkSockInitialize(void)
{
    NdkSockGlobals* g = &NdkSockGlobalState;
    NTSTATUS status = WskRegister(&NdkSockClientNpi, &g->Registration);
    if (NT_SUCCESS(status)) {
        g->Registered = 1;
        status = WskCaptureProviderNPI(&g->Registration, WSK_NO_WAIT, &g->ProviderNpi);
    }
    if (NT_SUCCESS(status)) {
        g->Captured = 1;
        WSK_NDK_ROUTINES routines = {};
        status = g->ProviderNpi.Dispatch->WskControlClient(g->ProviderNpi.Client, WSK_GET_NDK_ROUTINES, 0, NULL,
                                                           sizeof(routines), &routines, NULL, NULL);
        if (NT_SUCCESS(status)) {
            g->OpenAdapter = routines.OpenAdapter;
            g->CloseAdapter = routines.CloseAdapter;
        }
    }
    if (!NT_SUCCESS(status)) NdkSockCleanup();
    return status;
}

void NdkSockCleanup(void)
{
    NdkSockGlobals* g = &NdkSockGlobalState;
    if (g->Captured) {
        WskReleaseProviderNPI(&g->Registration);
        g->Captured = 0;
    }
    if (g->Registered) {
        WskDeregister(&g->Registration);
        g->Registered = 0;
    }
    g->OpenAdapter = NULL;
    g->CloseAdapter = NULL;
}

void NdkSockSetLimits(const NdkSockLimits* Limits, ULONG Size)
{
    if (Limits == NULL || Size < sizeof(NdkSockLimits)) return;
    NdkSockGlobalState.Limits = *Limits;
}
