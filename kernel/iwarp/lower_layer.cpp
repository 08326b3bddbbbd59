// The iWARP provider's lower layer on a physical function: offload send and the
// adapter's answers to the provider's small questions.
#include "nic/trace_log.h"

#include "iwarp/lower_layer.h"

#include <g7_formats.h>

#include "iwarp/pkt_ctx_pool.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/mode_ops.h"
#include "nic/tx_ofld.h"
#include "virt/vport_vi.h"

namespace {

constexpr USHORT kNoVlan = 4095;
constexpr ULONG kMaxVPortIndex = 63;

NicCtx* _AdapterOf(lld_port* Port) { return Port->Common != NULL ? Port->Common->Adapter : NULL; }

// The VPort a per-VPort question names: VPorts exist, the index is at most 63 and the
// VPort is there.
BOOLEAN _HasVPort(NicCtx* Adapter, ULONG VPortIndex)
{
    // The order matters: the null test comes first, and an index above 63 never reaches
    // G7Nic_VPortExists. Callers may therefore pass the result of _AdapterOf unchecked.
    return Adapter != NULL && VPortIndex <= kMaxVPortIndex && G7Nic_VPortExists(Adapter, VPortIndex);
}

}  // namespace

// Builds the send header inside the packet itself and points it at the packet's data, so nothing
// is allocated or copied here. A missing port or common context returns -22 before the packet is
// touched; otherwise the result is that of G7Nic_TrySendTxOfldPkt.
int G7Iwarp_OfldSend(lld_port* Port, pkt_ctx* Packet)
{
    if (Port == NULL || Port->Common == NULL) return -22;
    TxOfldPkt* head = &Packet->Head;
    head->Reserved0 = 0;
    head->Flags = 0;
    head->Owner = 0;
    head->IngressQid = 0;
    RtlZeroMemory(head->Reserved2, sizeof(head->Reserved2));
    head->Sgl = NULL;
    head->QueueClass = Packet->ControlQueue != 0 ? G7NIC_TXPKT_IWARP_CTRL : G7NIC_QUE_TX_RDMA;
    // With no scatter list, the work request is the whole message, so both lengths are the
    // packet's data length.
    head->WrLength = Packet->DataLength;
    head->Length = Packet->DataLength;
    head->WrData = Packet->Data;
    InitializeListHead(&head->Link);
    return G7Nic_TrySendTxOfldPkt(Port->Common->Adapter, head);
}

// Walks Mtus, which must ascend, to the last entry that fits HeaderSize + DataSize, remembering
// the last one whose payload is a multiple of Alignment. With header 40, data 1460 and alignment
// 8, neighbours 1488 and 1500 both fit; 1500 leaves 1460, which is not a multiple of 8, while 1488
// leaves 1448, which is, so 1488 is chosen.
USHORT G7Iwarp_BestMtu(const USHORT* Mtus, ULONG HeaderSize, ULONG DataSize, ULONG Alignment, ULONG* Index)
{
    const ULONG max = HeaderSize + DataSize;
    // The mask works only for a power of two. Zero makes every entry count as aligned, so the
    // largest fit wins.
    const LONG mask = Alignment != 0 ? (LONG)Alignment - 1 : 0;
    LONG aligned = -1;
    ULONG i = 0;
    for (;; i++) {
        if ((((LONG)Mtus[i] - (LONG)HeaderSize) & mask) == 0) aligned = (LONG)i;
        // Entry 0 is never compared with max, so it is the answer even when it is too large.
        if (i + 1 >= G7IWARP_MTU_TABLE_SIZE || Mtus[i + 1] > max) break;
    }
    // An entry a little smaller whose payload is aligned beats the largest fit.
    const ULONG best = aligned >= 0 && i - (ULONG)aligned <= 1 ? (ULONG)aligned : i;
    if (Index != NULL) *Index = best;
    return Mtus[best];
}

ULONG G7Iwarp_AdapterNumber(NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

ULONG G7Iwarp_MboxNumber(NicCtx* Adapter) { return Adapter->MailboxNumber; }

// With QoS on, the configured VLAN is returned as it is, zero included. With QoS off, zero becomes
// 4095, except that a VLAN reported by G7Nic_GetVPortVfVlanId is passed on unchanged.
USHORT G7Iwarp_GetPortVlanId(lld_port* Port, ULONG VPortIndex)
{
    NicCtx* adapter = _AdapterOf(Port);
    if (adapter == NULL) return kNoVlan;
    const BOOLEAN qos = adapter->Config.QOSEnable != 0;
    if (_HasVPort(adapter, VPortIndex)) {
        const USHORT own = G7Nic_GetVPortVlanId(adapter, VPortIndex);
        if (qos) return own;
        USHORT vf = 0;
        if (G7Nic_GetVPortVfVlanId(adapter, VPortIndex, &vf)) return vf;
        return own != 0 ? own : kNoVlan;
    }
    const USHORT vlan = (USHORT)adapter->Config.VlanID;
    if (qos) return vlan;
    return vlan != 0 ? vlan : kNoVlan;
}

LONG G7Iwarp_GetIwarpPriority(lld_port* Port)
{
    NicCtx* adapter = _AdapterOf(Port);
    if (adapter == NULL || adapter->Config.QOSEnable == 0) return -1;
    // Exchanging 0 for 0 never changes the value, so this is an atomic read.
    return InterlockedCompareExchange(&adapter->dcb_data.iwarp_priority, 0, 0);
}

ULONG G7Iwarp_GetPortIdx(lld_port* Port) { return Port->PortChannel[4]; }

ULONG G7Iwarp_GetSmtIdx(lld_port* Port, ULONG VPortIndex)
{
    NicCtx* adapter = _AdapterOf(Port);
    // A VI id of zero counts as no VI and falls back to the port's own, as in G7Iwarp_GetViid, so
    // both answers describe the same interface.
    if (_HasVPort(adapter, VPortIndex) && G7Nic_GetVPortViId(adapter, VPortIndex) != 0)
        return G7Nic_GetVPortSmtIdx(adapter, VPortIndex);
    // The port's source MAC is its VI's: the SMT entry the VI was given at its creation.
    return Port->ViId & 0xFF;
}

ULONG G7Iwarp_GetViid(lld_port* Port, ULONG VPortIndex)
{
    NicCtx* adapter = _AdapterOf(Port);
    if (_HasVPort(adapter, VPortIndex)) {
        const USHORT vi = G7Nic_GetVPortViId(adapter, VPortIndex);
        if (vi != 0) return vi;
    }
    return Port->ViId;
}

ULONG G7Nic_GetRxChan(lld_port* Port) { return Port->PortChannel[3]; }

ULONG G7Nic_GetPortId(lld_port* Port)
{
    // The bus names a physical function's hardware port by its port index.
    return Port->PortChannel[2];
}

ULONG tarnet_db_fifo_level(CommonCtx* Common, ULONG Selector)
{
    if (Selector != 0)
        return READ_REGISTER_ULONG((volatile ULONG*)(Common->RegisterWindow + G7NIC_REG_DB_FIFO_STATUS)) &
               G7NIC_DB_FIFO_COUNT_MASK;
    return READ_REGISTER_ULONG((volatile ULONG*)(Common->RegisterWindow + G7NIC_REG_DB_FIFO_STATUS2)) &
           G7NIC_DB_FIFO_COUNT2_MASK;
}

int tarnet_flush_eq_cache(CommonCtx* Common)
{
    UCHAR command[G7NIC_FW_EQ_CACHE_FLUSH_SIZE] = {};
    command[0] = G7NIC_FW_OP_EQ_CACHE_FLUSH;
    command[1] = 0xC0;
    command[3] = 0x08;
    // The command's length is given in units of 16 bytes.
    command[7] = G7NIC_FW_EQ_CACHE_FLUSH_SIZE / 16;
    command[12] = 0x40;
    int rc = G7Nic_VbdFwMailbox(Common, Common->Adapter->MailboxNumber, command, sizeof(command), command);
    if (rc != 0) G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_NDK_QP, "[nicx] sge ctxt cache flush failed");
    return rc;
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
        // Both indexes must be below QueueSize. After a wrap the 16-bit difference is corrected by
        // the queue size: host 4, hardware 1020 and size 1024 give 8.
        USHORT delta = (USHORT)(host - hardware);
        if (host < hardware) delta = (USHORT)(delta + QueueSize);
        // Earlier descriptor writes must be visible before the doorbell tells the adapter to fetch
        // them.
        KeMemoryBarrier();
        WRITE_REGISTER_ULONG((volatile ULONG*)(Common->RegisterWindow + G7NIC_REG_KERNEL_DOORBELL),
                             G7KernelDoorbellWord(QueueId, delta));
        KeMemoryBarrier();
    }
    return 0;
}

int G7Iwarp_SetFwParams(NicCtx* Adapter, ULONG Count, const ULONG* Ids, const ULONG* Values)
{
    return G7Nic_VbdSetFwParams(&Adapter->Common, Adapter->MailboxNumber, Adapter->Common.PfNumber, 0, Count, Ids,
                                Values);
}

// Returns -1 and leaves Index unwritten for queue 1, and for the last RDMA queue when Count is
// below the configured threshold. With 8 queues and a threshold of 32, queue 7 is refused at 16
// and accepted at 32.
int G7Iwarp_CqPktCntIdx(NicCtx* Adapter, ULONG Count, ULONG RdmaQueueIndex, ULONG* Index)
{
    const ULONG queues = Adapter->QueueCounts.RxRdma;
    if (RdmaQueueIndex == 1) return -1;
    // Without the zero test, queues - 1 would wrap to the largest ULONG.
    if (queues != 0 && RdmaQueueIndex == queues - 1 && Count < Adapter->Config.NdkIntrModerationTimer2) return -1;
    *Index = (ULONG)Adapter->NicModeOps->FindPktCntIdx(&Adapter->Common, Count);
    return 0;
}
