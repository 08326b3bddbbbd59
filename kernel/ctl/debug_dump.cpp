// The bus's debug-dump callbacks.
#include "ctl/debug_dump.h"

int NicDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request)
{
    UNREFERENCED_PARAMETER(Kind);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Request);
    // TODO(control device: dump the adapter's queues into the request)
    return 0;
}

int IwarpDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request)
{
    UNREFERENCED_PARAMETER(Kind);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Request);
    // TODO(control device: dump the iWARP provider's state into the request)
    return 0;
}

int VswitchDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request)
{
    UNREFERENCED_PARAMETER(Kind);
    UNREFERENCED_PARAMETER(Context);
    UNREFERENCED_PARAMETER(Request);
    // TODO(control device: dump the virtual switch into the request)
    return 0;
}
