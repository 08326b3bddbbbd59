// Adapter statistics: the port's MAC counters, which the adapter keeps in the register
// window, and the per-queue counters the transmit and receive paths keep.
#include "nic/stats.h"

#include "iwarp/lower_layer.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"

namespace {

// Counter R of the adapter's port. A window too small to hold the port's counters (no
// register window at all, or a function that maps less) reads 0 rather than touching
// memory outside it.
ULONG64 _ReadPortCounter(CommonCtx* Common, ULONG Register)
{
    // The port number picks one block of counters. Blocks lie G7NIC_REG_PORT_STATS_STRIDE bytes
    // apart from G7NIC_REG_PORT_STATS, and Register is the byte offset inside the block.
    const ULONG port = G7Nic_GetPortId(&Common->LldPort);
    // Worked out in 64 bits, so that neither the product nor the sums can wrap in 32 bits and slip
    // a small offset past the length check below.
    const ULONG64 offset = ULONG64{G7NIC_REG_PORT_STATS} + ULONG64{G7NIC_REG_PORT_STATS_STRIDE} * port + Register;
    // The end of the eight-byte read is checked, not just its start: with a window of 0x1000
    // bytes, offset 0xFF8 ends exactly at 0x1000 and is read, while 0xFFC would end at 0x1004 and
    // gives 0.
    if (Common->RegisterWindow == NULL || offset + sizeof(ULONG64) > Common->RegisterWindowLength) return 0;
    return READ_REGISTER_ULONG64((volatile ULONG64*)(Common->RegisterWindow + offset));
}

// Which per-queue counter a sum adds up.
enum class RxSum { UnicastBytes, MulticastBytes, BroadcastBytes, Discards };
// Has no discard value, unlike RxSum: the transmit sums cover bytes only.
enum class TxSum { UnicastBytes, MulticastBytes, BroadcastBytes };

// Adds one counter over the Ethernet receive queues. It takes no lock, so queues still receiving
// may move on while the loop runs and the total is not a snapshot of one instant. Adapter must not
// be NULL; G7Nic_GetStatistic tests for that before calling.
ULONG64 _SumRxQueues(const NicCtx* Adapter, RxSum What)
{
    ULONG64 sum = 0;
    // The queue count is capped at G7NIC_MAX_ETH_QUES, so the index stays below that limit
    // whatever QueueCounts holds. With no queues the loop is skipped and the sum is 0.
    const ULONG count = Adapter->QueueCounts.RxEth < G7NIC_MAX_ETH_QUES ? Adapter->QueueCounts.RxEth : G7NIC_MAX_ETH_QUES;
    for (ULONG i = 0; i < count; i++) {
        const NicRxCounters& c = Adapter->RespQue[i].Counters;
        switch (What) {
        case RxSum::UnicastBytes: sum += c.UnicastBytes; break;
        case RxSum::MulticastBytes: sum += c.MulticastBytes; break;
        case RxSum::BroadcastBytes: sum += c.BroadcastBytes; break;
        // A count of frames, where the other three choices add up bytes.
        case RxSum::Discards: sum += c.DroppedFrames; break;
        }
    }
    return sum;
}

// The transmit counterpart of _SumRxQueues, with the same cap, the same lack of a lock and the
// same need for a non-NULL Adapter.
ULONG64 _SumTxQueues(const NicCtx* Adapter, TxSum What)
{
    ULONG64 sum = 0;
    const ULONG count = Adapter->QueueCounts.TxEth < G7NIC_MAX_ETH_QUES ? Adapter->QueueCounts.TxEth : G7NIC_MAX_ETH_QUES;
    for (ULONG i = 0; i < count; i++) {
        const NicTxCounters& c = Adapter->TxQue[i].Counters;
        switch (What) {
        case TxSum::UnicastBytes: sum += c.UnicastBytes; break;
        case TxSum::MulticastBytes: sum += c.MulticastBytes; break;
        case TxSum::BroadcastBytes: sum += c.BroadcastBytes; break;
        }
    }
    return sum;
}

// Asks through the operations table of the adapter's mode rather than reading the port registers
// directly, so the mode decides where the number comes from.
ULONG64 _Statistic(NicCtx* Adapter, ULONG Code)
{
    // Preset so that a query that stores nothing yields 0 instead of stack garbage.
    ULONG64 value = 0;
    Adapter->NicModeOps->QueryStatistic(&Adapter->Common, Code, &value);
    return value;
}

}  // namespace

// Code is either a G7NIC_PORT_STAT_* register offset or an NDIS OID. Frame and error counts come
// from the port registers, byte counts and discards from the queues, so bytes and frames read
// together need not describe the same moment.
NDIS_STATUS G7Nic_GetStatistic(CommonCtx* Common, ULONG Code, PULONG64 Value)
{
    // May be NULL: the queue sums below then report 0, while the port counters need only Common.
    const NicCtx* adapter = Common->Adapter;
    ULONG64 value = 0;
    switch (Code) {
    // These codes double as register offsets and are passed on unchanged; the OIDs further down
    // are translated to an offset first.
    case G7NIC_PORT_STAT_TX_OCTETS:
    case G7NIC_PORT_STAT_TX_DROP:
    case G7NIC_PORT_STAT_RX_OCTETS: value = _ReadPortCounter(Common, Code); break;
    case OID_GEN_XMIT_OK: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_TX_FRAMES); break;
    case OID_GEN_RCV_OK: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_RX_FRAMES); break;
    case OID_GEN_XMIT_ERROR: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_TX_ERROR); break;
    case OID_GEN_RCV_ERROR:
        // Four separate register reads make up one figure: counts of 2, 0, 1 and 3 report 6.
        value = _ReadPortCounter(Common, G7NIC_PORT_STAT_RX_MTU_ERROR) +
                _ReadPortCounter(Common, G7NIC_PORT_STAT_RX_MTU_CRC_ERROR) +
                _ReadPortCounter(Common, G7NIC_PORT_STAT_RX_LEN_ERROR) +
                _ReadPortCounter(Common, G7NIC_PORT_STAT_RX_SYM_ERROR);
        break;
    case OID_GEN_RCV_NO_BUFFER: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_RX_NO_BUFFER); break;
    case OID_GEN_DIRECTED_FRAMES_XMIT: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_TX_UCAST); break;
    case OID_GEN_MULTICAST_FRAMES_XMIT: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_TX_MCAST); break;
    case OID_GEN_BROADCAST_FRAMES_XMIT: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_TX_BCAST); break;
    case OID_GEN_DIRECTED_FRAMES_RCV: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_RX_UCAST); break;
    case OID_GEN_MULTICAST_FRAMES_RCV: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_RX_MCAST); break;
    case OID_GEN_BROADCAST_FRAMES_RCV: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_RX_BCAST); break;
    case OID_GEN_RCV_CRC_ERROR: value = _ReadPortCounter(Common, G7NIC_PORT_STAT_RX_CRC_ERROR); break;
    case OID_GEN_DIRECTED_BYTES_XMIT: value = adapter ? _SumTxQueues(adapter, TxSum::UnicastBytes) : 0; break;
    case OID_GEN_MULTICAST_BYTES_XMIT: value = adapter ? _SumTxQueues(adapter, TxSum::MulticastBytes) : 0; break;
    case OID_GEN_BROADCAST_BYTES_XMIT: value = adapter ? _SumTxQueues(adapter, TxSum::BroadcastBytes) : 0; break;
    case OID_GEN_DIRECTED_BYTES_RCV: value = adapter ? _SumRxQueues(adapter, RxSum::UnicastBytes) : 0; break;
    case OID_GEN_MULTICAST_BYTES_RCV: value = adapter ? _SumRxQueues(adapter, RxSum::MulticastBytes) : 0; break;
    case OID_GEN_BROADCAST_BYTES_RCV: value = adapter ? _SumRxQueues(adapter, RxSum::BroadcastBytes) : 0; break;
    case OID_GEN_RCV_DISCARDS: value = adapter ? _SumRxQueues(adapter, RxSum::Discards) : 0; break;
    // An unknown code is not an error: the caller gets 0 together with NDIS_STATUS_SUCCESS.
    default: break;
    }
    *Value = value;
    return NDIS_STATUS_SUCCESS;
}

// Combines both sources: the _Statistic calls go through the mode's table, while discards and
// octets by cast type are summed here from the queues. Adapter must not be NULL.
void G7Nic_FillStatisticsInfo(NicCtx* Adapter, PNDIS_STATISTICS_INFO Info)
{
    // Comes before the assignments, since it clears the whole structure; a field not set below
    // reads 0.
    RtlZeroMemory(Info, sizeof(*Info));
    Info->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Info->Header.Revision = NDIS_STATISTICS_INFO_REVISION_1;
    Info->Header.Size = NDIS_SIZEOF_STATISTICS_INFO_REVISION_1;
    // Tells NDIS which of the fields below carry valid values, so the mask and the assignments
    // must change together.
    Info->SupportedStatistics = G7NIC_SUPPORTED_STATISTICS;
    Info->ifInDiscards = _SumRxQueues(Adapter, RxSum::Discards);
    Info->ifInErrors = _Statistic(Adapter, OID_GEN_RCV_ERROR);
    Info->ifHCInOctets = _Statistic(Adapter, G7NIC_PORT_STAT_RX_OCTETS);
    Info->ifHCInUcastPkts = _Statistic(Adapter, OID_GEN_DIRECTED_FRAMES_RCV);
    Info->ifHCInMulticastPkts = _Statistic(Adapter, OID_GEN_MULTICAST_FRAMES_RCV);
    Info->ifHCInBroadcastPkts = _Statistic(Adapter, OID_GEN_BROADCAST_FRAMES_RCV);
    Info->ifHCOutOctets = _Statistic(Adapter, G7NIC_PORT_STAT_TX_OCTETS);
    Info->ifHCOutUcastPkts = _Statistic(Adapter, OID_GEN_DIRECTED_FRAMES_XMIT);
    Info->ifHCOutMulticastPkts = _Statistic(Adapter, OID_GEN_MULTICAST_FRAMES_XMIT);
    Info->ifHCOutBroadcastPkts = _Statistic(Adapter, OID_GEN_BROADCAST_FRAMES_XMIT);
    Info->ifOutErrors = _Statistic(Adapter, G7NIC_PORT_STAT_TX_DROP);
    Info->ifOutDiscards = 0;
    Info->ifHCInUcastOctets = _SumRxQueues(Adapter, RxSum::UnicastBytes);
    Info->ifHCInMulticastOctets = _SumRxQueues(Adapter, RxSum::MulticastBytes);
    Info->ifHCInBroadcastOctets = _SumRxQueues(Adapter, RxSum::BroadcastBytes);
    Info->ifHCOutUcastOctets = _SumTxQueues(Adapter, TxSum::UnicastBytes);
    Info->ifHCOutMulticastOctets = _SumTxQueues(Adapter, TxSum::MulticastBytes);
    Info->ifHCOutBroadcastOctets = _SumTxQueues(Adapter, TxSum::BroadcastBytes);
}

// Totals the receive queues' coalescing counters. Both kinds of refusal count as aborts: 3
// segments not eligible and 2 too small add 5.
void G7Nic_FillRscStatisticsInfo(NicCtx* Adapter, PNDIS_RSC_STATISTICS_INFO Info)
{
    // Also sets the starting value of the totals, because the loop adds straight into Info;
    // without it, old contents would be counted in.
    RtlZeroMemory(Info, sizeof(*Info));
    const ULONG count = Adapter->QueueCounts.RxEth < G7NIC_MAX_ETH_QUES ? Adapter->QueueCounts.RxEth : G7NIC_MAX_ETH_QUES;
    for (ULONG i = 0; i < count; i++) {
        const NicRxCounters& c = Adapter->RespQue[i].Counters;
        Info->CoalescedPkts += c.CoalescedSegments;
        Info->CoalescedOctets += c.CoalescedBytes;
        Info->CoalescingEvents += c.CoalescedFlows;
        // A frame coalescing turned away ends the flow it would have joined.
        Info->Aborts += c.CoalesceNotEligible + c.CoalesceTooSmall;
    }
}
