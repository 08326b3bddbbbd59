// Transmit work requests of the Ethernet path.
#include "nic/tx_wr.h"

BOOLEAN G7Nic_IsImmediateTx(ULONG Length) { return Length <= G7NIC_MAX_IMMEDIATE_TX_LENGTH; }
