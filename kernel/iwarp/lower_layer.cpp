// Offload message buffers and lower-layer services.
#include "iwarp/lower_layer.h"

int G7Iwarp_OfldSend(lld_port* Port, pkt_ctx* Packet)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Packet);
    // TODO(lower-layer services: G7Nic_TrySendTxOfldPkt on the port's queues)
    return -5;
}
