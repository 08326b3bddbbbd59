// PTP timestamps of the adapter: the NDIS timestamp capabilities and the firmware's PTP
// receive timestamping.
#pragma once

#include <ndis.h>

struct NicCtx;

// Fill the hardware and the current NDIS timestamp capabilities, the capability flag
// word (NicCtx.TimestampCapabilityFlags) and the configuration word of the data path.
void G7Nic_NicSetDefaultTimestampCaps(NicCtx* Adapter);
void G7Nic_NicSetCurrentTimestampCaps(NicCtx* Adapter);
// Enables (Disable 0) or disables (1) PTP receive timestamping with a firmware PTP
// command. Negative on failure.
NTSTATUS G7Nic_SetPtpRxTimestamping(NicCtx* Adapter, ULONG Disable);
// Steers PTP receive packets to an Ethernet receive queue (firmware PTP command).
NTSTATUS G7Nic_NicRdPtpRxPacket(NicCtx* Adapter);
// The adapter's PTP clock, read for the transmit timestamps of sent frames.
ULONG64 G7Nic_NicReadPtpTime(NicCtx* Adapter);
// Fills a 32-byte NDIS cross timestamp: the PTP clock paired with performance-counter
// readings.
NDIS_STATUS G7Nic_NicGetCrossTimstamp(NicCtx* Adapter, PVOID CrossTimestamp);
