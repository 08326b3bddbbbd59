// The walk every receive DPC makes over its response ring: the DPC-watchdog check, the
// entry at the cursor once the adapter has written it, and the cursor's advance.
#pragma once

#include <ndis.h>

#include <g7_formats.h>

#include "nic/adapter.h"
#include "nic/doorbell.h"
#include "nic/freelist.h"
#include "nic/mode_ops.h"

// The consumed count of one re-arm write has 12 bits.
inline constexpr ULONG G7NIC_MAX_ENTRIES_PER_PASS = 4095;

// Re-arm parameters of the special cases: no work done while the DPC watchdog runs low
// (holdoff timer 5, no count trigger) is G7NIC_HOLDOFF_WATCHDOG_THROTTLE (doorbell.h).
// A recipient that cannot take a message now is asked again when holdoff timer 5 runs
// out. With the count trigger too, the entry still waiting would fire the queue again at
// once and the DPC would spin for as long as the recipient stays busy.
inline constexpr ULONG G7NIC_HOLDOFF_RECIPIENT_BUSY = 10;
inline constexpr ULONG G7NIC_HOLDOFF_CONSUMER_ONLY = 14;   // timer 7: credit return, not armed

// Whether the DPC watchdog leaves less than DpcWatchdogThreshold percent of its limit.
inline BOOLEAN G7Nic_DpcWatchdogLow(NicCtx* Adapter)
{
    KDPC_WATCHDOG_INFORMATION watchdog = {};
    if (!NT_SUCCESS(KeQueryDpcWatchdogInformation(&watchdog))) return FALSE;
    ULONG limit = (ULONG)(watchdog.DpcWatchdogLimit * Adapter->Config.DpcWatchdogThreshold) / 100;
    return watchdog.DpcWatchdogCount < limit;
}

// The entry at the queue's cursor when the adapter has written it (its generation bit
// matches the queue's), else NULL.
inline const UCHAR* G7Nic_NextRespEntry(const NicQueHeader* H)
{
    const UCHAR* entry = (const UCHAR*)H->CurHwEntry;
    ULONG generation = (__atomic_load_n(&entry[G7NIC_RSP_GEN_BYTE], __ATOMIC_ACQUIRE) & G7NIC_RSP_GEN_BIT) ? 1 : 0;
    return generation == H->GenerationBit ? entry : NULL;
}

// Moves the cursor past one entry; at the ring's end back to the start with the
// expected generation flipped.
inline void G7Nic_AdvanceRespQue(NicQueHeader* H)
{
    H->ConsumerIndex++;
    if (H->ConsumerIndex >= H->ElementCount) {
        H->ConsumerIndex = 0;
        H->CurHwEntry = H->HwRingBase;
        H->CurSwEntry = H->SwRingBase;
        H->GenerationBit ^= 1;
    } else {
        H->CurHwEntry = (PUCHAR)H->CurHwEntry + H->HwElementSize;
        if (H->CurSwEntry != NULL) H->CurSwEntry = (PUCHAR)H->CurSwEntry + H->SwElementSize;
    }
}

// The entry's type (G7NIC_RSP_TYPE_*) and, for free-list entries, whether it starts a
// new buffer and the payload length.
inline UCHAR G7Nic_RespEntryType(const UCHAR* Entry) { return Entry[G7NIC_RSP_GEN_BYTE] & G7NIC_RSP_TYPE_MASK; }
inline BOOLEAN G7Nic_RespNewBuffer(const UCHAR* Entry)
{
    return (G7GetBe32(Entry + G7NIC_RSP_FL_LENGTH) & G7NIC_RSP_FL_NEW_BUFFER) != 0;
}
inline ULONG G7Nic_RespPayloadLength(const UCHAR* Entry)
{
    return G7GetBe32(Entry + G7NIC_RSP_FL_LENGTH) & G7NIC_RSP_FL_LENGTH_MASK;
}

// A buffer a receive DPC gives back at once rather than through the refill DPC.
inline void G7Nic_RepostRxBufferNow(NicRespQue* Queue, NicRxCtx* Context)
{
    G7Nic_RepostFlBufferLocked(Context);
    Queue->Counters.FlBuffersReposted++;
}

// A pass the DPC watchdog does not allow: nothing is processed, the queue is re-armed to
// try again after holdoff timer 5. TRUE when the DPC must return at once.
inline BOOLEAN G7Nic_RxPassThrottled(NicRespQue* Queue)
{
    if (!G7Nic_DpcWatchdogLow(Queue->Header.Adapter)) return FALSE;
    Queue->Counters.WatchdogSkips++;
    Queue->Header.Adapter->NicModeOps->RearmIngressQueue(Queue, 0, G7NIC_HOLDOFF_WATCHDOG_THROTTLE);
    return TRUE;
}

// Whether the adapter has an iWARP device (the provider's upper-layer context).
inline BOOLEAN G7Nic_HasIwarpDevice(const NicCtx* Adapter) { return Adapter->UldContext != NULL; }
