// Offload message buffers and lower-layer services.
#include "iwarp/lower_layer.h"

#include "g7_formats.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"

int G7Iwarp_OfldSend(lld_port* Port, pkt_ctx* Packet)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Packet);
    // TODO(lower-layer services: G7Nic_TrySendTxOfldPkt on the port's queues)
    return -5;
}

int tarnet_resync_txq_pidx(CommonCtx* Common, ULONG QueueId, ULONG HostIndex, ULONG QueueSize)
{
    // The egress contexts sit in adapter memory, 24 bytes each, from the base the
    // register at 0x1084 holds; the producer index is bits 9-24 of the big-endian word
    // at +8.
    ULONG base = READ_REGISTER_ULONG((volatile ULONG*)(Common->RegisterWindow + G7NIC_REG_EGRESS_CONTEXT_BASE));
    UCHAR word[8];
    int rc = G7Nic_VbdReadMemory(Common, base + G7NIC_EGRESS_CONTEXT_SIZE * QueueId + G7NIC_EGRESS_CONTEXT_PIDX_WORD,
                                 sizeof(word), word);
    if (rc != 0) return rc;
    USHORT hardware = (USHORT)(G7GetBe64(word) >> G7NIC_EGRESS_CONTEXT_PIDX_SHIFT);
    USHORT host = (USHORT)HostIndex;
    if (hardware != host) {
        USHORT delta = (USHORT)(host - hardware);
        if (host < hardware) delta = (USHORT)(delta + QueueSize);
        KeMemoryBarrier();
        WRITE_REGISTER_ULONG((volatile ULONG*)(Common->RegisterWindow + G7NIC_REG_KERNEL_DOORBELL),
                             G7KernelDoorbellWord(QueueId, delta));
        KeMemoryBarrier();
    }
    return 0;
}

ULONG G7Nic_GetPortId(lld_port* Port)
{
    // TODO(lower-layer services: the port accessors; the port index is the hardware port
    // id of a physical function's port until then)
    return Port->PortChannel[2];
}
