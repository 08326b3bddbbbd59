// Receive-side scaling: the VI's RSS slots and configuration, the mapping of a table of
// processors to receive queues, and the transmit map.
#include "nic/trace_log.h"

#include "nic/rss.h"

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/rss_internal.h"
#include "virt/vport.h"
#include "virt/vswitch.h"

// The VI's RSS slots as the transmit map and a slot table can hold them.
static ULONG _UsableRssSize(const lld_port* Port)
{
    return Port->RssSize < G7NIC_MAX_RSS_SLOTS ? Port->RssSize : G7NIC_MAX_RSS_SLOTS;
}

static ULONG _EthRxQueueCount(const NicCtx* Adapter)
{
    ULONG count = Adapter->QueueCounts.RxEth;
    return count < G7NIC_MAX_ETH_QUES ? count : G7NIC_MAX_ETH_QUES;
}

NDIS_STATUS G7Nic_NicSetupRSS(NicCtx* Adapter, USHORT ViId, ULONG KeySlot, ULONG SlotCount, const USHORT* QueueIds,
                              ULONG QueueCount)
{
    CommonCtx* common = &Adapter->Common;
    const ULONG number = G7Nic_AdapterNumber(Adapter);

    int rc = G7Nic_VbdSetRssTable(common, ViId, 0, SlotCount, QueueCount, QueueIds);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%d] config rss range failed %d\n", number, rc);
        return NDIS_STATUS_FAILURE;
    }

    ULONG keySlots = 0;
    RtlCopyMemory(&keySlots, common->QueueParameters + VBD_QPARAM_RSS_KEY_SLOTS, sizeof(keySlots));
    const ULONG keySlot = keySlots != 0 ? KeySlot % keySlots : KeySlot;
    rc = G7Nic_VbdConfigRss(common, ViId, G7NIC_RSS_HASH_ALL, QueueIds[0], keySlot);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%d] config vi rss failed %d\n", number, rc);
        return NDIS_STATUS_FAILURE;
    }
    return NDIS_STATUS_SUCCESS;
}

bool G7Nic_RssViOf(NicCtx* Adapter, ULONG VPortId, RssVi* Out)
{
    RtlZeroMemory(Out, sizeof(*Out));
    if (!G7Nic_RssIsVPort(VPortId)) {
        lld_port* port = &Adapter->Common.LldPort;
        Out->ViId = (USHORT)port->ViId;
        Out->KeySlot = port->RssKeySlot;
        Out->Slots = _UsableRssSize(port);
        Out->Queues = _EthRxQueueCount(Adapter);
        Out->Programmable = true;
        return true;
    }
    G7NIC_VPORT_CTX* vport = G7Nic_VPortAt(Adapter, VPortId);
    if (vport == NULL) return false;
    Out->VPort = vport;
    Out->ViId = (USHORT)vport->ViId;
    Out->KeySlot = G7Nic_RssKeySlotOf(Adapter, vport->RssKeyIdx);
    Out->Slots = vport->RssSize < G7NIC_MAX_RSS_SLOTS ? vport->RssSize : G7NIC_MAX_RSS_SLOTS;
    const ULONG pairs = vport->Params.NumQueuePairs;
    Out->Queues = pairs < G7NIC_VPORT_MAX_QUEUE_PAIRS ? pairs : G7NIC_VPORT_MAX_QUEUE_PAIRS;
    // A VF's VPort has no queues here, and a host VPort without RSS has no VI of its own.
    Out->Programmable = vport->pVF == NULL && (vport->fvRssEnabled != 0 || VPortId == 0) &&
                        InterlockedCompareExchange(&vport->fQPairEnabled, 0, 0) != 0 && Out->Queues != 0;
    return true;
}

NicRespQue* G7Nic_RssQueue(NicCtx* Adapter, const RssVi& Vi, ULONG I)
{
    return Vi.VPort != NULL ? &Vi.VPort->QPairs[I].RxQueue : &Adapter->RespQue[I];
}

USHORT G7Nic_RssQueueId(NicCtx* Adapter, const RssVi& Vi, ULONG I)
{
    if (Vi.VPort != NULL && Vi.VPort->fPDEnabled != 0) return Vi.VPort->QPairs[I].PdIngressQueueId;
    return (USHORT)G7Nic_RssQueue(Adapter, Vi, I)->Header.AbsQueueId;
}

ULONG G7Nic_RssKeySlotOf(NicCtx* Adapter, LONG KeyIndex)
{
    ULONG keySlots = 0;
    RtlCopyMemory(&keySlots, Adapter->Common.QueueParameters + VBD_QPARAM_RSS_KEY_SLOTS, sizeof(keySlots));
    return keySlots != 0 ? (ULONG)KeyIndex % keySlots : (ULONG)KeyIndex;
}

void G7Nic_ComputeTxQueMap(NicCtx* Adapter, lld_port* Port, const USHORT* SlotQueueIds, ULONG VPortId)
{
    if (G7Nic_RssIsVPort(VPortId)) {
        // A VPort's map picks one of its pairs by hash & 127 (the transmit selector).
        RssVi vi;
        if (!G7Nic_RssViOf(Adapter, VPortId, &vi)) return;
        for (ULONG s = 0; s < vi.Slots; s++) {
            for (ULONG q = 0; q < vi.Queues; q++) {
                if (G7Nic_RssQueueId(Adapter, vi, q) == SlotQueueIds[s]) {
                    vi.VPort->TxIndirection[s] = (UCHAR)q;
                    break;
                }
            }
        }
        // A VI's slot count is a power of two and the adapter takes a frame's slot from
        // the low bits of its hash: the map repeats the VI's slots over all 128 entries,
        // so that a reply leaves by the pair its flow arrived on (not pair 0 whenever a
        // hash bit above the slots is set).
        const ULONG entries = sizeof(vi.VPort->TxIndirection);
        for (ULONG s = vi.Slots; s < entries && vi.Slots != 0; s++)
            vi.VPort->TxIndirection[s] = vi.VPort->TxIndirection[s % vi.Slots];
        return;
    }
    const ULONG slots = _UsableRssSize(Port);
    const ULONG queues = _EthRxQueueCount(Adapter);
    for (ULONG s = 0; s < slots; s++) {
        for (ULONG q = 0; q < queues; q++) {
            if (Adapter->RespQue[q].Header.AbsQueueId == SlotQueueIds[s]) {
                Adapter->TxQueueMap[s] = (UCHAR)q;
                break;
            }
        }
    }
    // The transmit selector indexes the 128-byte map with hash AND mask: a VI without RSS
    // slots must not leave an all-ones mask behind.
    Adapter->TxQueueMapMask = slots != 0 ? slots - 1 : 0;
}

ULONG G7Nic_BuildRssQueueList(NicCtx* Adapter, USHORT* List)
{
    const ULONG queues = _EthRxQueueCount(Adapter);
    if (queues == 0) return 0;
    const ULONG slots = _UsableRssSize(&Adapter->Common.LldPort);
    for (ULONG i = 0; i < slots; i++) List[i] = (USHORT)Adapter->RespQue[i % queues].Header.AbsQueueId;
    return slots;
}

// ---------------------------------------------------------------------------
// Mapping a table of processors to receive queues.

namespace {

// Distinct processors of a table: each gets one receive queue whose DPCs run on it.
inline constexpr ULONG kMaxRssProcessors = 16;

struct RssTableView {
    const RssIndirectionEntryV2* Entries;  // the RSSv2 table, or NULL
    const PROCESSOR_NUMBER* Processors;    // the classic copy, or NULL
    ULONG Length;                          // entries of whichever is used

    const PROCESSOR_NUMBER& At(ULONG i) const
    {
        return Entries != NULL ? Entries[i].TargetProcessorNumber : Processors[i];
    }
};

// The RSSv2 table when there is one, else the classic copy. The shared size field counts
// RSSv2 entries while an RSSv2 table exists and classic bytes otherwise.
RssTableView _CurrentTable(const RssState* Rss)
{
    if (Rss->EntryTable != NULL) return {Rss->EntryTable, NULL, Rss->TableSize};
    if (Rss->IndirectionTable != NULL) return {NULL, Rss->IndirectionTable, Rss->TableSize / (ULONG)sizeof(PROCESSOR_NUMBER)};
    return {NULL, NULL, 0};
}

void _RetargetQueue(NicRespQue* Queue, const PROCESSOR_NUMBER& Processor)
{
    Queue->TargetProcessor = Processor;
    PROCESSOR_NUMBER target = Processor;
    pKeSetTargetProcessorDpcEx(&Queue->Interrupt.Dpc, &target);
    pKeSetTargetProcessorDpcEx(&Queue->FreeList[0].RefillDpc, &target);
}

}  // namespace

void G7Nic_SetIndirectionTable(NicCtx* Adapter, ULONG VPortId)
{
    const ULONG number = G7Nic_AdapterNumber(Adapter);
    RssState* rss = G7Nic_RssTarget(Adapter, VPortId);
    RssVi vi;
    if (rss == NULL || !G7Nic_RssViOf(Adapter, VPortId, &vi)) return;  // no VPort record to program

    const RssTableView table = _CurrentTable(rss);
    // A classic table under one entry long would leave nothing to walk the slots with.
    if (table.Length == 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d]  Indirection Table is NULL\n", number);
        return;
    }
    // The settings stay kept for a VI that cannot take them yet.
    if (!vi.Programmable) return;
    const ULONG queues = vi.Queues;
    if (queues == 0) return;

    PROCESSOR_NUMBER processors[kMaxRssProcessors];
    const ULONG limit = queues < kMaxRssProcessors ? queues : kMaxRssProcessors;
    ULONG distinct = 0;
    for (ULONG i = 0; i < table.Length && distinct < limit; i++) {
        ULONG k = 0;
        while (k < distinct && !G7Nic_RssSameProcessor(processors[k], table.At(i))) k++;
        if (k == distinct) processors[distinct++] = table.At(i);
    }

    // A queue whose DPCs already run on a processor keeps serving it; the others take
    // the lowest free queues.
    USHORT ids[kMaxRssProcessors];
    bool served[kMaxRssProcessors] = {};
    ULONG freeQueues = (1U << queues) - 1;
    for (ULONG k = 0; k < distinct; k++) {
        for (ULONG q = 0; q < queues; q++) {
            if ((freeQueues & (1U << q)) != 0 &&
                G7Nic_RssSameProcessor(G7Nic_RssQueue(Adapter, vi, q)->TargetProcessor, processors[k])) {
                ids[k] = G7Nic_RssQueueId(Adapter, vi, q);
                freeQueues &= ~(1U << q);
                served[k] = true;
                break;
            }
        }
    }
    for (ULONG k = 0; k < distinct; k++) {
        if (served[k]) continue;
        ULONG q = 0;
        while ((freeQueues & (1U << q)) == 0) q++;  // distinct <= queues: one is free
        freeQueues &= ~(1U << q);
        _RetargetQueue(G7Nic_RssQueue(Adapter, vi, q), processors[k]);
        ids[k] = G7Nic_RssQueueId(Adapter, vi, q);
    }

    const ULONG slots = vi.Slots;
    USHORT slotIds[G7NIC_MAX_RSS_SLOTS];
    for (ULONG s = 0; s < slots; s++) {
        const PROCESSOR_NUMBER& p = table.At(s % table.Length);
        ULONG k = 0;
        while (k < distinct && !G7Nic_RssSameProcessor(processors[k], p)) k++;
        slotIds[s] = k < distinct ? ids[k] : ids[0];
    }

    G7Nic_ComputeTxQueMap(Adapter, &Adapter->Common.LldPort, slotIds, VPortId);
    const int rc = G7Nic_VbdSetRssTable(&Adapter->Common, vi.ViId, 0, slots, slots, slotIds);
    if (rc != 0) G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_OID, "[nic%d] config rss range failed %d", number, rc);
}

NDIS_STATUS _VerifyRssProcessor(NicCtx* Adapter, ULONG VPortId, ULONG PackedProcessor)
{
    UNREFERENCED_PARAMETER(VPortId);
    const ADD_DEVICE_CONTEXT* context = Adapter->AddDeviceContext;
    if (context == NULL || context->RssProcessorInfo == NULL) return NDIS_STATUS_INVALID_DATA;
    const NDIS_RSS_PROCESSOR_INFO* info = context->RssProcessorInfo;
    const ULONG entrySize = info->RssProcessorEntrySize != 0 ? info->RssProcessorEntrySize : sizeof(NDIS_RSS_PROCESSOR);
    const PUCHAR first = (PUCHAR)info + info->RssProcessorArrayOffset;
    for (ULONG i = 0; i < info->RssProcessorCount; i++) {
        PROCESSOR_NUMBER listed;
        RtlCopyMemory(&listed, first + (SIZE_T)i * entrySize, sizeof(listed));
        if (listed.Group == (PackedProcessor & 0xFFFF) && listed.Number == ((PackedProcessor >> 16) & 0xFF))
            return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_INVALID_DATA;
}
