// PacketDirect.
#include "virt/packet_direct.h"

NTSTATUS G7Nic_PDIndicateCapabilities(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(PacketDirect: the capability indication)
    return STATUS_NOT_IMPLEMENTED;
}
