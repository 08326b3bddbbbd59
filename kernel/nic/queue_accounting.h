// Per-bus queue accounting: the adapters of one bus driver share its limits of ingress
// and egress queues; a driver-wide table keeps one row per bus driver.
#pragma once

#include <wdm.h>

struct NicCtx;

// Rows of the per-bus table.
inline constexpr ULONG G7NIC_QCOUNTER_ROWS = 8;
// The limits initialisation passes for each bus.
inline constexpr ULONG G7NIC_QCOUNTER_DEFAULT_MAX = 213;

struct NicQCounterRow {
    PDRIVER_OBJECT BusDriver;  // the key: the driver of the adapter's PDO; NULL when free
    volatile LONG64 RefCount;  // 1 from the first adapter on, never released
    ULONG MaxIngress;
    volatile LONG IngressAllocated;
    ULONG MaxEgress;
    volatile LONG EgressAllocated;
};

extern NicQCounterRow NicQCounterTable[G7NIC_QCOUNTER_ROWS];

// Acquires (Release FALSE) or releases a reference on the row of the adapter's bus
// driver. The first acquire creates the row with the maxima and a count that is never
// released. STATUS_UNSUCCESSFUL when the table is full; releasing without a row is
// logged and succeeds.
NTSTATUS G7Nic_InitializeQCounter(NicCtx* Adapter, ULONG MaxIngress, ULONG MaxEgress, BOOLEAN Release);
// Adds (Add TRUE) or subtracts the counts. STATUS_INVALID_PARAMETER without a row.
NTSTATUS G7Nic_UpdateQCounter(NicCtx* Adapter, ULONG Ingress, ULONG Egress, BOOLEAN Add);
// STATUS_SUCCESS when the counts fit under the bus's limits, STATUS_UNSUCCESSFUL when
// not (nothing changes either way), STATUS_INVALID_PARAMETER without a row.
NTSTATUS G7Nic_CheckQCounter(NicCtx* Adapter, ULONG Ingress, ULONG Egress);

// The queues the adapter counts against its bus: the firmware event, RxNvgre, RxRdma and
// RxEth queues (ingress); TxRdma, TxFwd, TxCtrl, TxNvgre and TxEth (egress). Offload
// (TOE) queues are not counted.
ULONG G7Nic_IngressQueueCount(NicCtx* Adapter);
ULONG G7Nic_EgressQueueCount(NicCtx* Adapter);
