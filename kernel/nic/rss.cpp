// Receive-side scaling: the VI's RSS slots and configuration, and the transmit map.
#include "nic/trace_log.h"

#include "nic/rss.h"

#include "nic/adapter.h"
#include "nic/bus_commands.h"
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

void G7Nic_ComputeTxQueMap(NicCtx* Adapter, lld_port* Port, const USHORT* SlotQueueIds, ULONG VPortId)
{
    if (VPortId < G7NIC_MAX_VPORTS) {
        // TODO(virtualization: the VPort record's queue pairs, alternate ids and transmit
        // map; a VPort's map is left as it is until the record exists.)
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
