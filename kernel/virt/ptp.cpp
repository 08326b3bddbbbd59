// PTP timestamps: the timestamp capability records and their indications, the
// firmware's PTP command, the PTP clock registers and the cross timestamp.
#include "virt/ptp.h"

#include "g7_dcb_ptp.h"
#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/runtime.h"
#include "nic/trace_log.h"

namespace {

// Gives the network stack two capability records, one for what the adapter supports and one for
// what is switched on, both kept in the adapter context and sent as status indications. Receive
// stamping, steering of PTP frames to a queue and the clock query are firmware commands, built in
// a zeroed buffer and sent through one mailbox helper. The clock can also be read straight from a
// pair of per-port registers. The cross timestamp takes the firmware path and brackets it with two
// system counter readings.
static_assert(G7NIC_PTP_CLOCK_FREQUENCY_HZ == G7NIC_PTP_CLOCK_HZ);

// Flag bytes of NDIS_TIMESTAMP_CAPABILITY_FLAGS.
constexpr ULONG kFlagIpv4EventReceiveHw = 0;
// These numbers are byte offsets into the flag structure and also bit positions in the summary
// mask, so they must follow the order of the structure's one-byte fields.
constexpr ULONG kFlagIpv6EventReceiveHw = 4;
constexpr ULONG kFlagTaggedTransmitHw = 10;
constexpr ULONG kFlagAllReceiveSw = 11;
constexpr ULONG kFlagAllTransmitSw = 12;
constexpr ULONG kFlagTaggedTransmitSw = 13;
constexpr ULONG kFlagCount = 14;
// Every received frame stamped in hardware: all-messages receive over IPv4 and IPv6,
// all receive.
constexpr ULONG kAllReceiveHwMask = 0x122;
// PTP event messages stamped in hardware on receive.
constexpr ULONG kEventReceiveHwMask = 0x11;
// A carry between the reads of the two halves shows as a changed high half; a second
// one within the next reads cannot happen at this clock rate, so the retries are few.
constexpr ULONG kClockReadTries = 3;

ULONG _Number(const NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// Views the flag structure as a byte array, so that flags can be set by index and scanned in a
// loop.
PUCHAR _Flags(NDIS_TIMESTAMP_CAPABILITIES* Caps) { return (PUCHAR)&Caps->TimestampFlags; }

// Zeroing comes first because the callers only ever set flags to TRUE; a flag they leave alone
// must read as FALSE, also when the record is filled again.
void _StartRecord(NDIS_TIMESTAMP_CAPABILITIES* Caps)
{
    RtlZeroMemory(Caps, sizeof(*Caps));
    Caps->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    Caps->Header.Revision = NDIS_TIMESTAMP_CAPABILITIES_REVISION_1;
    Caps->Header.Size = NDIS_SIZEOF_TIMESTAMP_CAPABILITIES_REVISION_1;
}

// With Reply set, the answer overwrites the command in the same buffer, so the caller reads
// results from the bytes it sent. Without it, no reply buffer is passed. Zero means success.
int _Mailbox(NicCtx* Adapter, PUCHAR Command, BOOLEAN Reply)
{
    return G7Nic_VbdFwMailbox(&Adapter->Common, Adapter->MailboxNumber, Command, G7NIC_PTP_CMD_SIZE,
                              Reply ? Command : NULL);
}

// Each port has its own copy of the clock registers, one stride apart; port 0 uses Offset
// unchanged.
volatile ULONG* _Register(NicCtx* Adapter, ULONG Offset)
{
    return (volatile ULONG*)(Adapter->Common.RegisterWindow + Offset + Adapter->PortIndex * G7NIC_REG_PTP_PORT_STRIDE);
}

}  // namespace

// Announces what the adapter can do, independent of the configuration. The record built by
// G7Nic_NicSetCurrentTimestampCaps tells which of it is in use.
NTSTATUS G7Nic_NicSetDefaultTimestampCaps(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG n = _Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] > \n", n);
    NDIS_TIMESTAMP_CAPABILITIES& caps = Adapter->DefaultTimestampCaps;
    _StartRecord(&caps);
    caps.HardwareClockFrequencyHz = G7NIC_PTP_CLOCK_FREQUENCY_HZ;
    caps.CrossTimestamp = TRUE;
    caps.TimestampFlags.PtpV2OverUdpIPv4EventMsgReceiveHw = TRUE;
    caps.TimestampFlags.PtpV2OverUdpIPv6EventMsgReceiveHw = TRUE;
    caps.TimestampFlags.TaggedTransmitHw = TRUE;
    caps.TimestampFlags.AllReceiveSw = TRUE;
    caps.TimestampFlags.TaggedTransmitSw = TRUE;
    G7Nic_IndicateStatus(Adapter, NDIS_STATUS_TIMESTAMP_CAPABILITY, &caps, sizeof(caps), NULL);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] < \n", n);
    return STATUS_SUCCESS;
}

NTSTATUS G7Nic_NicSetCurrentTimestampCaps(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    const ULONG n = _Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] > \n", n);
    NDIS_TIMESTAMP_CAPABILITIES& caps = Adapter->CurrentTimestampCaps;
    _StartRecord(&caps);
    PUCHAR flags = _Flags(&caps);
    NicConfig& config = Adapter->Config;
    if (config.HwTimestampCaps == 1) {
        flags[kFlagIpv4EventReceiveHw] = TRUE;
        flags[kFlagIpv6EventReceiveHw] = TRUE;
        flags[kFlagTaggedTransmitHw] = TRUE;
    }
    // Hardware stamping wins, also for later power-ups.
    if (config.HwTimestampCaps != 0 && config.SwTimestampCaps != 0) config.SwTimestampCaps = 0;
    // The setting is a choice of combinations, not a bit mask: 3 means all receive plus all
    // transmit, 5 means all receive plus tagged transmit. Other values, 0 included, set no
    // software flag.
    switch (config.SwTimestampCaps) {
    case 1: flags[kFlagAllReceiveSw] = TRUE; break;
    case 2: flags[kFlagAllTransmitSw] = TRUE; break;
    case 3:
        flags[kFlagAllReceiveSw] = TRUE;
        flags[kFlagAllTransmitSw] = TRUE;
        break;
    case 4: flags[kFlagTaggedTransmitSw] = TRUE; break;
    case 5:
        flags[kFlagAllReceiveSw] = TRUE;
        flags[kFlagTaggedTransmitSw] = TRUE;
        break;
    default: break;
    }
    // Folds the flag bytes into one word, byte i becoming bit i. With HwTimestampCaps at 1, bytes
    // 0, 4 and 10 give 0x411; that misses 0x122 but meets 0x11, so PtpEnabled is set. Software
    // setting 5 alone gives 0x2800, which meets neither mask.
    ULONG mask = 0;
    for (ULONG i = 0; i < kFlagCount; i++)
        if (flags[i] != 0) mask |= 1u << i;
    Adapter->CurrTimestampFlags = mask;
    if ((mask & kAllReceiveHwMask) != 0)
        Adapter->HwTimestampEnabled = 1;
    else if ((mask & kEventReceiveHwMask) != 0)
        Adapter->PtpEnabled = 1;
    caps.HardwareClockFrequencyHz = G7NIC_PTP_CLOCK_FREQUENCY_HZ;
    // Cross timestamps are reported as on only together with hardware stamping, while the default
    // record always lists them as supported.
    caps.CrossTimestamp = config.HwTimestampCaps == 1;
    G7Nic_IndicateStatus(Adapter, NDIS_STATUS_TIMESTAMP_CURRENT_CONFIG, &caps, sizeof(caps), NULL);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] < \n", n);
    return STATUS_SUCCESS;
}

// The argument is inverted: nonzero turns receive stamping off, zero turns it on. The mode field
// is filled in both cases.
NTSTATUS G7Nic_SetPtpRxTimestamping(NicCtx* Adapter, UCHAR Disable)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] > \n", _Number(Adapter));
    UCHAR cmd[G7NIC_PTP_CMD_SIZE] = {};
    G7NIC_PtpPutHeader(cmd, G7NIC_DCB_WRITE_REQUEST, (UCHAR)Adapter->PortIndex, G7NIC_PTP_SUB_RX_TIMESTAMPING);
    G7PutBe16(cmd + G7NIC_PTP_RX_MODE, G7NIC_PTP_RX_MODE_VALUE);
    G7PutBe16(cmd + G7NIC_PTP_RX_SWITCH, Disable != 0 ? G7NIC_PTP_RX_OFF : 0);
    const int rc = _Mailbox(Adapter, cmd, FALSE);
    if (rc != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] PTP: %s error %d\n", _Number(Adapter), __func__, rc);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] < \n", _Number(Adapter));
    // The mailbox result is passed on unchanged, with zero doubling as STATUS_SUCCESS.
    return (NTSTATUS)rc;
}

// Directs the port's PTP receive packets to the first response queue. RespQue[0] must already hold
// its queue id, since the id is copied into the command here.
NTSTATUS G7Nic_NicRdPtpRxPacket(NicCtx* Adapter)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] > \n", _Number(Adapter));
    const ULONG queue = Adapter->RespQue[0].Header.RelQueueId;
    UCHAR cmd[G7NIC_PTP_CMD_SIZE] = {};
    G7NIC_PtpPutHeader(cmd, G7NIC_DCB_WRITE_REQUEST, (UCHAR)Adapter->PortIndex, G7NIC_PTP_SUB_STEER_RX);
    // The port's second index byte: the copy of the port index the VI record keeps
    // beside the first.
    cmd[G7NIC_PTP_STEER_PORT_INDEX] = Adapter->Common.LldPort.PortChannel[4];
    G7PutBe16(cmd + G7NIC_PTP_STEER_QUEUE, (USHORT)queue);
    const int rc = _Mailbox(Adapter, cmd, FALSE);
    if (rc != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] PTP: %s error %d\n", _Number(Adapter), __func__, rc);
    else
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                 "[nic%u] PTP: PTP RX packets redirecting to Eth Rx Queue %u succcess\n", _Number(Adapter), queue);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] < \n", _Number(Adapter));
    return (NTSTATUS)rc;
}

// Asks the firmware for the time. *Time is written only on success, so on failure the caller's
// value stays as it was.
NTSTATUS G7Nic_NicGetPtpTime(NicCtx* Adapter, PULONG64 Time)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] > \n", _Number(Adapter));
    UCHAR cmd[G7NIC_PTP_CMD_SIZE] = {};
    G7NIC_PtpPutHeader(cmd, G7NIC_DCB_READ_REQUEST, 0, G7NIC_PTP_SUB_GET_TIME);
    // The reply is requested into cmd, which is why the time is then taken from the command
    // buffer, as a big-endian 64-bit value.
    const int rc = _Mailbox(Adapter, cmd, TRUE);
    if (rc != 0)
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] PTP: %s error %d\n", _Number(Adapter), __func__, rc);
    else
        *Time = G7GetBe64(cmd + G7NIC_PTP_TIME);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] < \n", _Number(Adapter));
    return (NTSTATUS)rc;
}

ULONG64 G7Nic_NicReadPtpTime(NicCtx* Adapter)
{
    volatile ULONG* low = _Register(Adapter, G7NIC_REG_PTP_TIME_LOW);
    volatile ULONG* high = _Register(Adapter, G7NIC_REG_PTP_TIME_HIGH);
    // High, low, high: a low half that wrapped between the reads shows as a new high
    // half, and the pair is read again.
    ULONG top = READ_REGISTER_ULONG(high);
    ULONG bottom = 0;
    // Say high reads 5, then low wraps and reads 0x10, and high now reads 6. Joining 5 with 0x10
    // would be 2^32 too small, so 6 is kept and low is read again; once high repeats as 6, the
    // halves belong together.
    for (ULONG i = 0; i < kClockReadTries; i++) {
        bottom = READ_REGISTER_ULONG(low);
        const ULONG again = READ_REGISTER_ULONG(high);
        if (again == top) break;
        // The newer high half becomes the reference for the next round, which saves reading it
        // again before low.
        top = again;
    }
    return (ULONG64)top << 32 | bottom;
}

// CrossTimestamp must point to a writable NDIS_HARDWARE_CROSSTIMESTAMP. On failure its header and
// both system timestamps are already filled in, so the caller has to go by the returned status.
NDIS_STATUS G7Nic_NicGetCrossTimstamp(NicCtx* Adapter, PVOID CrossTimestamp)
{
    const ULONG n = _Number(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] >\n", n);
    auto* cross = (PNDIS_HARDWARE_CROSSTIMESTAMP)CrossTimestamp;
    cross->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    cross->Header.Revision = NDIS_HARDWARE_CROSSTIMESTAMP_REVISION_1;
    cross->Header.Size = NDIS_SIZEOF_HARDWARE_CROSSTIMESTAMP_REVISION_1;
    // The two counter readings must enclose the clock query: the hardware time was taken somewhere
    // between them, and their distance bounds the uncertainty. Moving either one to the other side
    // of the query would lose that bound.
    cross->SystemTimestamp1 = (ULONG64)KeQueryPerformanceCounter(NULL).QuadPart;
    ULONG64 hardware = 0;
    const NTSTATUS rc = G7Nic_NicGetPtpTime(Adapter, &hardware);
    cross->SystemTimestamp2 = (ULONG64)KeQueryPerformanceCounter(NULL).QuadPart;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] <\n", n);
    // Without the firmware's time the pair means nothing: the request fails.
    if (rc != STATUS_SUCCESS) return NDIS_STATUS_FAILURE;
    cross->HardwareClockTimestamp = hardware;
    return NDIS_STATUS_SUCCESS;
}
