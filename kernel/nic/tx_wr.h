// Transmit work requests of the Ethernet path.
#pragma once

#include <wdm.h>

// Largest frame that goes inline in the work request instead of by scatter list.
inline constexpr ULONG G7NIC_MAX_IMMEDIATE_TX_LENGTH = 96;

// Whether a frame of Length bytes is sent as immediate data (the CanSendImmediate
// operation of the physical function).
BOOLEAN G7Nic_IsImmediateTx(ULONG Length);
