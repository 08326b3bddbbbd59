// The platform NDIS's side of PacketDirect that tests read: the drain notifications a
// miniport triggered for each queue.
#pragma once

#include <cstdint>

// Counted from the queue's first notification, or from NdisForgetPDQueue; a client
// forgets a queue it frees, since its address may come back.
uint64_t NdisPDDrainNotifications(const void* Queue);
void NdisForgetPDQueue(const void* Queue);
