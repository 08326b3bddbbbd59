// NIC queue teardown: queues disabled in the firmware, the work the adapter and NDIS
// still hold waited for or given back, and their memory returned in a fixed order.
// PASSIVE_LEVEL; the callers (initialisation failure, pause, reset, halt, shutdown,
// power-down) serialise it.
#pragma once

#include <wdm.h>

struct NicCtx;
struct NicQueHeader;
struct NicRespQue;
struct NicTxQue;

// Disables an ingress queue in the firmware (a failure is logged and teardown goes on),
// then frees its offload-context lookaside, free lists and rings. Returns the disable
// result. The queue's interrupt must already be disconnected.
NTSTATUS G7NIC_NicTeardownResponseQue(NicRespQue* Queue, NicCtx* Adapter);
// Logs a packet transmit queue's counters, disables the queue in the firmware (a failure
// is logged and teardown goes on), then frees its sending contexts and rings. Returns
// the disable result.
NTSTATUS G7Nic_TeardownTxQue(NicTxQue* Queue, NicCtx* Adapter);
// Frees one queue: a free list's receive contexts, buffers and NBL pool; a transmit
// queue's pending sends (completed as failed) and what the adapter consumed; then the
// software ring and DMA ring, and zeroes the header. Sends no firmware command.
void _NicFreeQue(NicQueHeader* Queue, NicCtx* Adapter);

// Free one queue's memory, and what it holds, without a firmware command: for queues
// the adapter no longer runs (a fatal error, a stopped function). The ingress queue's
// offload contexts, free lists and ring; the transmit queue's pending and consumed
// sends, sending contexts and rings. Its interrupt must already be disconnected.
void G7Nic_FreeResponseQueMemory(NicRespQue* Queue, NicCtx* Adapter);
void G7Nic_FreeTxQueMemory(NicTxQue* Queue, NicCtx* Adapter);

// Disables and frees every queue of the adapter in order. STATUS_INVALID_PARAMETER for
// NULL, else STATUS_SUCCESS.
NTSTATUS G7Nic_NicFreeQues(NicCtx* Adapter);
// The same for a surprise-removed adapter, whose bus entry still answers while the
// hardware behind it is gone: the waits for the adapter end as for one known to be gone.
NTSTATUS G7Nic_NicFreeQuesRemoved(NicCtx* Adapter);
// Frees the same queues without firmware commands and without waits (the adapter may be
// gone). STATUS_INVALID_PARAMETER for NULL, else STATUS_SUCCESS.
NTSTATUS G7Nic_NicFreeQueMemory(NicCtx* Adapter);

// Waits until NDIS has returned every receive NBL of the ingress queue's free lists;
// the wait ends only then (the buffers are NDIS's until it gives them back) and says so
// every G7NIC_TEARDOWN_HELD_LOG_MS. PASSIVE_LEVEL.
void G7Nic_WaitRxNblsReturned(NicCtx* Adapter, NicRespQue* Queue);

// Sleeps Milliseconds (when not 0), reclaims what the transmit queues have consumed,
// then waits until NDIS has returned every receive NBL of the Ethernet queues.
void G7Nic_NicWaitTxRxFinish(NicCtx* Adapter, ULONG Milliseconds);

// Whether the adapter can no longer be expected to finish anything: the bus reported a
// fatal error, a reset found a hardware error, the function was surprise-removed (the
// bus entry now fails every command) or the firmware stopped answering queue commands.
BOOLEAN G7Nic_AdapterGone(NicCtx* Adapter);

// Resets a queue (or free list) for reuse: contexts back in the ring, indexes 0.
void G7Nic_ReInitQueueHeader(NicQueHeader* Queue);

// The waits of teardown poll once a millisecond. A wait for the adapter ends after
// G7NIC_TEARDOWN_GONE_WAIT_MS once the adapter is known to be gone (fatal error, hardware
// error on reset, surprise removal, firmware in error); a wait for what NDIS holds never
// ends early, since the memory behind it is still NDIS's, and says so every
// G7NIC_TEARDOWN_HELD_LOG_MS.
inline constexpr ULONG G7NIC_TEARDOWN_POLL_US = 1000;
inline constexpr ULONG G7NIC_TEARDOWN_GONE_WAIT_MS = 1000;
inline constexpr ULONG G7NIC_TEARDOWN_HELD_LOG_MS = 5000;
