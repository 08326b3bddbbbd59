// PTP timestamps.
#include "virt/ptp.h"

#include "nic/adapter.h"

void G7Nic_NicSetDefaultTimestampCaps(NicCtx* Adapter)
{
    // No capability is offered until the timestamp blocks exist, so initialisation
    // leaves PTP off.
    Adapter->TimestampCapabilityFlags = 0;
    // TODO(timestamps: the NDIS timestamp-capability block and the data path's word)
}

void G7Nic_NicSetCurrentTimestampCaps(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(timestamps: the current configuration from *PtpHardwareTimestamp and
    // *SoftwareTimestamp)
}

NTSTATUS G7Nic_SetPtpRxTimestamping(NicCtx* Adapter, ULONG Disable)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Disable);
    // TODO(timestamps: the firmware PTP command that switches receive timestamping)
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS G7Nic_NicRdPtpRxPacket(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(timestamps: the firmware PTP command that steers PTP receive packets)
    return STATUS_NOT_IMPLEMENTED;
}

ULONG64 G7Nic_NicReadPtpTime(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(timestamps: read the adapter's PTP clock registers; no capability is offered
    // yet, so no frame asks for a hardware transmit timestamp)
    return 0;
}

NDIS_STATUS G7Nic_NicGetCrossTimstamp(NicCtx* Adapter, PVOID CrossTimestamp)
{
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(CrossTimestamp);
    // TODO(timestamps: the PTP clock and the performance-counter readings around it)
    return NDIS_STATUS_NOT_SUPPORTED;
}
