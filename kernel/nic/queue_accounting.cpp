// Per-bus queue accounting.
#include "nic/trace_log.h"

#include "nic/queue_accounting.h"

#include "nic/adapter.h"

NicQCounterRow NicQCounterTable[G7NIC_QCOUNTER_ROWS];

// Serialises the claim and the freeing of rows: two adapters of one bus starting
// together must find one row, and its limits must be in it before its key is. Lookups
// and count changes stay lock-free.
static KSPIN_LOCK NicQCounterClaimLock;

// The bus driver that owns the adapter's PDO: the key of its row.
static PDRIVER_OBJECT _BusDriver(NicCtx* Adapter)
{
    PDEVICE_OBJECT pdo = Adapter->PhysicalDeviceObject;
    return pdo != NULL ? pdo->DriverObject : NULL;
}

static NicQCounterRow* _FindRow(PDRIVER_OBJECT BusDriver)
{
    if (BusDriver == NULL) return NULL;
    for (NicQCounterRow& row : NicQCounterTable)
        if (InterlockedCompareExchangePointer((PVOID volatile*)&row.BusDriver, NULL, NULL) == BusDriver) return &row;
    return NULL;
}

NTSTATUS G7Nic_InitializeQCounter(NicCtx* Adapter, ULONG MaxIngress, ULONG MaxEgress, BOOLEAN Release)
{
    ULONG n = G7Nic_AdapterNumber(Adapter);
    PDRIVER_OBJECT bus = _BusDriver(Adapter);
    NicQCounterRow* row = _FindRow(bus);
    if (Release) {
        if (row == NULL) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Couldn't find FDO:%p in the array", n, bus);
            return STATUS_SUCCESS;
        }
        // The creator's reference keeps the count at 1 or more, so the row stays.
        if (InterlockedDecrement64(&row->RefCount) == 0) {
            KIRQL irql;
            KeAcquireSpinLock(&NicQCounterClaimLock, &irql);
            RtlZeroMemory((PVOID)row, sizeof(*row));
            KeReleaseSpinLock(&NicQCounterClaimLock, irql);
        }
        return STATUS_SUCCESS;
    }
    if (bus == NULL) return STATUS_UNSUCCESSFUL;
    if (row == NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&NicQCounterClaimLock, &irql);
        // Another adapter of the bus may have claimed the row since the look.
        row = _FindRow(bus);
        for (ULONG i = 0; row == NULL && i < G7NIC_QCOUNTER_ROWS; i++) {
            NicQCounterRow* candidate = &NicQCounterTable[i];
            if (InterlockedCompareExchangePointer((PVOID volatile*)&candidate->BusDriver, NULL, NULL) != NULL) continue;
            candidate->MaxIngress = MaxIngress;
            candidate->MaxEgress = MaxEgress;
            InterlockedExchange(&candidate->IngressAllocated, 0);
            InterlockedExchange(&candidate->EgressAllocated, 0);
            InterlockedExchange64(&candidate->RefCount, 1);
            // The key last: a lookup that finds it finds the limits.
            InterlockedExchangePointer((PVOID volatile*)&candidate->BusDriver, bus);
            row = candidate;
        }
        if (row != NULL) InterlockedIncrement64(&row->RefCount);
        KeReleaseSpinLock(&NicQCounterClaimLock, irql);
        return row != NULL ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
    InterlockedIncrement64(&row->RefCount);
    return STATUS_SUCCESS;
}

NTSTATUS G7Nic_UpdateQCounter(NicCtx* Adapter, ULONG Ingress, ULONG Egress, BOOLEAN Add)
{
    ULONG n = G7Nic_AdapterNumber(Adapter);
    PDRIVER_OBJECT bus = _BusDriver(Adapter);
    NicQCounterRow* row = _FindRow(bus);
    if (row == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u]: FDO:%p couldn't find it in the array", n, bus);
        return STATUS_INVALID_PARAMETER;
    }
    LONG ingress = Add ? (LONG)Ingress : -(LONG)Ingress;
    LONG egress = Add ? (LONG)Egress : -(LONG)Egress;
    LONG rx = InterlockedAdd(&row->IngressAllocated, ingress);
    LONG tx = InterlockedAdd(&row->EgressAllocated, egress);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
             "[nic%u: NumRxQueuesAllocated:%u NumTxQueuesAllocated:%u NumRxQueues:%u NumTxQueues:%u "
             "MaxNumRxQueues:%u MaxNumTxQueues:%u",
             n, (ULONG)rx, (ULONG)tx, Ingress, Egress, row->MaxIngress, row->MaxEgress);
    return STATUS_SUCCESS;
}

NTSTATUS G7Nic_CheckQCounter(NicCtx* Adapter, ULONG Ingress, ULONG Egress)
{
    ULONG n = G7Nic_AdapterNumber(Adapter);
    PDRIVER_OBJECT bus = _BusDriver(Adapter);
    NicQCounterRow* row = _FindRow(bus);
    if (row == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FDO:%p couldn't find it in the array", n, bus);
        return STATUS_INVALID_PARAMETER;
    }
    // 64-bit sums: a huge request must not wrap into the limit.
    ULONG64 rx = (ULONG64)(ULONG)InterlockedCompareExchange(&row->IngressAllocated, 0, 0) + Ingress;
    if (rx > row->MaxIngress) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] FDO:%p requested NumRxQueues:%u exeeding the limits", n,
                 bus, Ingress);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG64 tx = (ULONG64)(ULONG)InterlockedCompareExchange(&row->EgressAllocated, 0, 0) + Egress;
    if (tx > row->MaxEgress) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u FDO:%p requested NumTxQueues:%u exeeding the limits", n,
                 bus, Egress);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

ULONG G7Nic_IngressQueueCount(NicCtx* Adapter)
{
    const NicQueueCounts& c = Adapter->QueueCounts;
    return (ULONG)c.FwEvt + c.RxNvgre + c.RxRdma + c.RxEth;
}

ULONG G7Nic_EgressQueueCount(NicCtx* Adapter)
{
    const NicQueueCounts& c = Adapter->QueueCounts;
    return (ULONG)c.TxRdma + c.TxFwd + c.TxCtrl + c.TxNvgre + c.TxEth;
}
