// The PF-VF channel's resource list.
#include "virt/pfvf_resources.h"

int PfVf_Pf_DumpResources(NicCtx* Adapter, PVOID Buffer, PULONG Length)
{
    UNREFERENCED_PARAMETER(Adapter);
    if (Buffer == NULL || Length == NULL || *Length < sizeof(ULONG)) {
        if (Length != NULL) *Length = 0;
        return 0;
    }
    // TODO(PF-VF channel: walk each channel's 19 resource lists under their locks; no
    // channel is open until the channel exists, so no virtual function holds anything)
    const ULONG total = 0;
    memcpy(Buffer, &total, sizeof(total));
    *Length = sizeof(ULONG);
    return 0;
}
