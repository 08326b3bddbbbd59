// NIC queue teardown: queues disabled in the firmware and their memory returned.
#pragma once

#include <wdm.h>

struct NicCtx;
struct NicQueHeader;

// Disables and frees every queue of the adapter. STATUS_INVALID_PARAMETER for NULL.
NTSTATUS G7Nic_NicFreeQues(NicCtx* Adapter);
// Frees one queue's receive contexts and buffers, software ring and DMA ring, and zeroes
// its header.
void _NicFreeQue(NicQueHeader* Queue, NicCtx* Adapter);
