// NIC queues: how many queues of each kind an adapter gets, and their set-up.
#pragma once

#include <wdm.h>

struct NicCtx;

// Decides the adapter's queue counts from the configuration and the RSS processor count
// (the InitializeQueueCount operation of the physical function).
NTSTATUS InitializeQueueCount(NicCtx* Adapter, ULONG RssProcessorCount);
