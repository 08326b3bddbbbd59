// PTP timestamps of the adapter: the NDIS timestamp capabilities, the firmware's PTP
// commands (time, receive timestamping, steering of PTP receive packets), the PTP clock
// registers and the cross timestamp.
#pragma once

#include <ndis.h>

struct NicCtx;

// The adapter's PTP clock runs at this rate.
inline constexpr ULONG64 G7NIC_PTP_CLOCK_FREQUENCY_HZ = 343750000;

// Fill DefaultTimestampCaps (what the hardware can do) or CurrentTimestampCaps (what
// "*PtpHardwareTimestamp" and "*SoftwareTimestamp" switch on, with CurrTimestampFlags,
// PtpEnabled and HwTimestampEnabled) and indicate the record. A NULL adapter gets
// STATUS_INVALID_PARAMETER.
NTSTATUS G7Nic_NicSetDefaultTimestampCaps(NicCtx* Adapter);
NTSTATUS G7Nic_NicSetCurrentTimestampCaps(NicCtx* Adapter);
// Switches PTP receive timestamping on (Disable 0) or off (1) for the adapter's port.
// The mailbox's result: 0 or negative.
NTSTATUS G7Nic_SetPtpRxTimestamping(NicCtx* Adapter, UCHAR Disable);
// Steers PTP receive packets to Ethernet receive queue 0. The mailbox's result.
NTSTATUS G7Nic_NicRdPtpRxPacket(NicCtx* Adapter);
// The PTP time from the firmware; *Time is left as it was when the firmware does not
// answer. The mailbox's result.
NTSTATUS G7Nic_NicGetPtpTime(NicCtx* Adapter, PULONG64 Time);
// The PTP time from the port's clock registers, read so that a carry between its two
// halves cannot tear it. No firmware traffic.
ULONG64 G7Nic_NicReadPtpTime(NicCtx* Adapter);
// Fills a 32-byte NDIS cross timestamp: the PTP time between two performance-counter
// readings. Fails when the firmware did not give the time.
NDIS_STATUS G7Nic_NicGetCrossTimstamp(NicCtx* Adapter, PVOID CrossTimestamp);
