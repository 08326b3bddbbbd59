// OID query requests: the query table and the direct path.
#include "nic/oid.h"

#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "nic/oid_list.h"
#include "nic/oid_ndk.h"
#include "nic/stats.h"
#include "nic/teardown.h"
#include "nic/trace_log.h"
#include "virt/dcb.h"
#include "virt/ptp.h"
#include "virt/sriov.h"
#include "virt/vmq.h"

namespace {

// Answers NDIS OID queries from the adapter's state. A switch on the OID finds the value, and
// small helpers compare its size with the caller's buffer, copy it and set BytesWritten and
// BytesNeeded to match the returned status. Link state and NDK counters are shared with other
// code, so each is copied to the stack under its own spin lock before it is answered. QoS
// parameters, cross timestamps, NDK lists and probed BARs are left to routines that receive the
// buffer or the whole request. The direct path is a separate entry that serves one OID, the NDK
// statistics.
constexpr ULONG kMaximumSendPackets = 1024;
// Added to CurrentFrameSize for the block-size and total-size answers, so a frame size of 1500 is
// reported as 1514. A VLAN tag is not counted.
constexpr ULONG kEthernetHeaderLength = 14;
// Bytes answered for the vendor description, whatever the length of the text in DisplayName.
constexpr ULONG kVendorDescriptionLength = 24;
constexpr ULONG kQosCapabilitiesLength = sizeof(NDIS_QOS_CAPABILITIES);
constexpr ULONG kTimestampBlockLength = sizeof(NDIS_TIMESTAMP_CAPABILITIES);
constexpr ULONG kCrossTimestampLength = sizeof(NDIS_HARDWARE_CROSSTIMESTAMP);
// These lengths are what the queries copy out and ask for. If a different NDIS header changed one
// of the structures, the build would stop here instead of the answer silently changing size.
static_assert(kQosCapabilitiesLength == 20 && kTimestampBlockLength == 56 && kCrossTimestampLength == 32);
// The two selectors tell G7NIC_GetDCBQosParameters which parameter set to write;
// _QueryQosParameters passes them through unchanged.
constexpr UCHAR kQosSelectorRemote = 1;
constexpr UCHAR kQosSelectorOperational = 2;
// Length in bytes of the whole multicast table at 6 bytes per address, while
// OID_802_3_MAXIMUM_LIST_SIZE answers in addresses.
constexpr ULONG kMulticastListLength = G7NIC_MAX_MULTICAST * 6;
// The driver's own link state structure is copied out byte for byte as the answer to
// OID_GEN_LINK_STATE, so its size must not drift.
static_assert(sizeof(NicLinkState) == 40);
static_assert(sizeof(NDIS_OFFLOAD_ENCAPSULATION) == 28);

// The completion every fixed answer shares: a buffer too short for Length asks for
// Length and writes nothing (BytesWritten stays as NDIS gave it).
NDIS_STATUS _Answer(PNDIS_OID_REQUEST Request, const void* Source, ULONG Length)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    // A buffer longer than Length is accepted, and BytesWritten then tells the caller how much of
    // it is filled.
    if (query.InformationBufferLength < Length) {
        query.BytesNeeded = Length;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // A zero Length succeeds without touching either pointer, so an empty answer may come with a
    // NULL Source, as the supported list would if its lookup left table and length at their
    // initial values.
    if (Length != 0) RtlCopyMemory(query.InformationBuffer, Source, Length);
    query.BytesWritten = Length;
    query.BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

// Value is a by-value parameter whose address is passed on. That works because _Answer copies it
// before returning and keeps no pointer.
NDIS_STATUS _AnswerUlong(PNDIS_OID_REQUEST Request, ULONG Value) { return _Answer(Request, &Value, sizeof(Value)); }

// Clears both counts, so a refused OID reports no data and does not invite NDIS to retry with a
// larger buffer.
NDIS_STATUS _NotSupported(PNDIS_OID_REQUEST Request)
{
    Request->DATA.QUERY_INFORMATION.BytesWritten = 0;
    Request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
}

// How a 64-bit counter answers a buffer too short for all of it.
enum class CounterForm {
    Full,          // 8 bytes or BUFFER_TOO_SHORT
    LowHalf,       // 4 to 7 bytes: the low half, BytesNeeded still 8
    FourByteForm,  // exactly 4 bytes: a complete 4-byte answer
};

// A 64-bit counter. Where NDIS allows the 32-bit form, a buffer of at least 4 but
// under 8 bytes gets the low half and learns that 8 would hold all of it; the 802.3
// error counters (always 0) answer a 4-byte buffer in 4 bytes, and that is the whole
// answer.
NDIS_STATUS _AnswerCounter(PNDIS_OID_REQUEST Request, ULONG64 Value, CounterForm Form)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    // Just the exact length of 4 takes this branch. A buffer of 5 to 7 bytes falls through to the
    // 8-byte answer and gets BUFFER_TOO_SHORT, unlike LowHalf.
    if (Form == CounterForm::FourByteForm && query.InformationBufferLength == sizeof(ULONG)) {
        const ULONG low = (ULONG)Value;
        return _Answer(Request, &low, sizeof(low));
    }
    // With a value of 0x100000005 and a 4-byte buffer the caller gets 5, BytesWritten 4,
    // BytesNeeded 8 and success. A 2-byte buffer skips this branch and is refused by _Answer,
    // which also asks for 8.
    if (Form == CounterForm::LowHalf && query.InformationBufferLength >= sizeof(ULONG) &&
        query.InformationBufferLength < sizeof(ULONG64)) {
        const ULONG low = (ULONG)Value;
        // Copied here and not through _Answer, because _Answer would set BytesNeeded to 0 and hide
        // that the upper half was left out.
        RtlCopyMemory(query.InformationBuffer, &low, sizeof(low));
        query.BytesWritten = sizeof(ULONG);
        query.BytesNeeded = sizeof(ULONG64);
        return NDIS_STATUS_SUCCESS;
    }
    return _Answer(Request, &Value, sizeof(Value));
}

ULONG64 _Statistic(NicCtx* Adapter, ULONG Code)
{
    // Starts at 0 so that a code for which the mode's routine stores nothing reads as 0 and not as
    // stack contents.
    ULONG64 value = 0;
    Adapter->NicModeOps->QueryStatistic(&Adapter->Common, Code, &value);
    return value;
}

BOOLEAN _NdisAtLeast(const NicCtx* Adapter, ULONG Version)
{
    // Versions are compared as plain numbers, so Version must use the same encoding as
    // DriverContext->NdisVersion.
    return Adapter->DriverContext->NdisVersion >= Version;
}

// Name must be a string literal, because it is joined to the format string at compile time. Values
// that need printing use G7_TRACE directly.
#define G7_TRACE_GET(Adapter, Flag, Name)                                                                    \
    G7_TRACE(TRACE_LEVEL_INFORMATION, Flag, "[nic%u] Get " Name "\n", G7Nic_AdapterNumber(Adapter))

// OID_PNP_QUERY_POWER: NDIS asks whether the adapter can go to the state; D0 and D3
// are the two the adapter knows.
NDIS_STATUS _OidQueryPower(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    // The buffer carries input here: the caller puts the power state in it, so its length must be
    // checked before the read below.
    if (query.InformationBufferLength < sizeof(ULONG)) {
        query.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    ULONG state = *static_cast<const ULONG*>(query.InformationBuffer);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Get OID_PNP_QUERY_POWER %u\n",
             G7Nic_AdapterNumber(Adapter), state);
    // The answer is the status alone. Both counts are zeroed before the state is judged, so
    // acceptance and refusal report them alike.
    query.BytesWritten = 0;
    query.BytesNeeded = 0;
    // Refusing comes before the miniport state is moved, so a query for D1 or D2 has no effect on
    // it. A query for D0 moves it just as one for D3 does.
    if (state != NdisDeviceStateD0 && state != NdisDeviceStateD3) return NDIS_STATUS_NOT_SUPPORTED;
    (void)G7Nic_MoveMiniportState(Adapter, G7NIC_MP_STATE_POWER_QUERY);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS _QueryLinkState(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_LINK_STATE");
    // The copy is taken under LinkLock so that its fields belong to one moment. The caller's
    // buffer is then filled from the copy after the lock is released, which keeps the hold time
    // short.
    NicLinkState snapshot;
    const KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&Adapter->LinkLock);
    // The old IRQL goes into a local first and into the shared field once the lock is held.
    // Passing the field's value straight from a waiting processor could overwrite the one the
    // current holder needs for its release.
    Adapter->LinkOldIrql = oldIrql;
    snapshot = Adapter->LinkState;
    KeReleaseSpinLock(&Adapter->LinkLock, Adapter->LinkOldIrql);
    return _Answer(Request, &snapshot, sizeof(snapshot));
}

NDIS_STATUS _QueryVlanId(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_VLAN_ID");
    auto& query = Request->DATA.QUERY_INFORMATION;
    // The length must match exactly: an 8-byte buffer is refused as well as a short one, with
    // INVALID_LENGTH instead of BUFFER_TOO_SHORT. The length check in _Answer therefore always
    // passes afterwards.
    if (query.InformationBufferLength != sizeof(ULONG)) {
        query.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    return _AnswerUlong(Request, Adapter->Config.VlanID);
}

NDIS_STATUS _QueryCrossTimestamp(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    // Two conditions gate this OID: the NDIS version and the current timestamp configuration. The
    // same adapter can thus answer or refuse it depending on whether CrossTimestamp is on at the
    // moment.
    if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_682) || !Adapter->CurrentTimestampCaps.CrossTimestamp)
        return _NotSupported(Request);
    G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_TIMESTAMP_GET_CROSSTIMESTAMP");
    // The timestamp routine gets the bare pointer without a length, so this check is what
    // guarantees room for the 32 bytes.
    if (query.InformationBufferLength < kCrossTimestampLength) {
        query.BytesNeeded = kCrossTimestampLength;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    const NDIS_STATUS status = G7Nic_NicGetCrossTimstamp(Adapter, query.InformationBuffer);
    // On failure the routine's status goes back as it is and the byte counts keep the values they
    // had on entry.
    if (status == NDIS_STATUS_SUCCESS) {
        query.BytesWritten = kCrossTimestampLength;
        query.BytesNeeded = 0;
    }
    return status;
}

// The DCB code writes the parameter set into the buffer itself and says how long it is;
// a length beyond the buffer is the size NDIS must give.
NDIS_STATUS _QueryQosParameters(NicCtx* Adapter, PNDIS_OID_REQUEST Request, UCHAR Selector)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    // Passed in as the room available and read back as the size of the parameter set.
    ULONG length = query.InformationBufferLength;
    const NDIS_STATUS status = G7NIC_GetDCBQosParameters(Adapter, query.InformationBuffer, &length, Selector);
    // Tested before the status, so an oversized length wins whatever the routine returned. With a
    // 100-byte buffer and a returned length of 180, NDIS is told to give 180; a length of exactly
    // 100 is not too short.
    if (length > query.InformationBufferLength) {
        query.BytesWritten = 0;
        query.BytesNeeded = length;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    if (status == NDIS_STATUS_SUCCESS) {
        query.BytesWritten = length;
        query.BytesNeeded = 0;
    }
    return status;
}

}  // namespace

// Dispatches on the OID, and every case returns its own status. Cases for newer OIDs test the NDIS
// version before tracing or reading state, so on an older NDIS they look the same as an unknown
// OID. The reported list of supported OIDs comes from G7Nic_GetSupportedOidList and not from this
// switch, so adding a case here does not by itself advertise it.
NDIS_STATUS G7Nic_OidQueryInfo(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    const DrvCtx* driver = Adapter->DriverContext;

    switch (query.Oid) {
    case OID_GEN_SUPPORTED_LIST: {
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_SUPPORTED_LIST");
        const NDIS_OID* table = NULL;
        ULONG length = 0;
        // The lookup depends on the NDIS version, so the reported list can differ between systems.
        // Its length is in bytes, as _Answer expects.
        G7Nic_GetSupportedOidList(driver->NdisVersion, &table, &length);
        return _Answer(Request, table, length);
    }
    case OID_GEN_HARDWARE_STATUS:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_HARDWARE_STATUS");
        // Comparing with 0 and exchanging for 0 leaves the value as it was, which makes this an
        // atomic read with a full barrier.
        return _AnswerUlong(Request, (ULONG)InterlockedCompareExchange(&Adapter->HardwareState, 0, 0));
    case OID_GEN_MEDIA_SUPPORTED:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_MEDIA_SUPPORTED");
        return _AnswerUlong(Request, Adapter->MediumType);
    case OID_GEN_MEDIA_IN_USE:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_MEDIA_IN_USE");
        return _AnswerUlong(Request, Adapter->MediumType);
    case OID_GEN_PHYSICAL_MEDIUM:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_PHYSICAL_MEDIUM");
        return _AnswerUlong(Request, Adapter->MediumType);
    case OID_GEN_MAXIMUM_LOOKAHEAD:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Get OID_GEN_MAXIMUM_LOOKAHEAD %u\n", n,
                 Adapter->MaxLookAhead);
        return _AnswerUlong(Request, Adapter->MaxLookAhead);
    case OID_GEN_CURRENT_LOOKAHEAD:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Get OID_GEN_CURRENT_LOOKAHEAD %u\n", n,
                 Adapter->CurrentLookAhead);
        return _AnswerUlong(Request, Adapter->CurrentLookAhead);
    case OID_GEN_MAXIMUM_FRAME_SIZE:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Get OID_GEN_MAXIMUM_FRAME_SIZE %u\n", n,
                 Adapter->CurrentMtu);
        // Reports the payload size without the Ethernet header, unlike the block-size and
        // total-size answers below.
        return _AnswerUlong(Request, Adapter->CurrentMtu);
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_TRANSMIT_BLOCK_SIZE");
        return _AnswerUlong(Request, Adapter->CurrentFrameSize + kEthernetHeaderLength);
    case OID_GEN_RECEIVE_BLOCK_SIZE:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_RECEIVE_BLOCK_SIZE");
        return _AnswerUlong(Request, Adapter->CurrentFrameSize + kEthernetHeaderLength);
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_MAXIMUM_TOTAL_SIZE");
        return _AnswerUlong(Request, Adapter->CurrentFrameSize + kEthernetHeaderLength);
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_TRANSMIT_BUFFER_SPACE");
        return _AnswerUlong(Request, Adapter->Config.TxBufSpace);
    case OID_GEN_RECEIVE_BUFFER_SPACE:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_RECEIVE_BUFFER_SPACE");
        return _AnswerUlong(Request, Adapter->Config.RxBufSpace);
    case OID_GEN_VENDOR_ID: {
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_VENDOR_ID");
        ULONG vendor;
        // Takes the first four bytes of the permanent address in memory order. On a little-endian
        // machine an address starting 00 11 22 33 gives 0x33221100.
        RtlCopyMemory(&vendor, Adapter->Common.LldPort.PermanentMacAddress, sizeof(vendor));
        return _AnswerUlong(Request, vendor);
    }
    case OID_GEN_VENDOR_DESCRIPTION:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_VENDOR_DESCRIPTION");
        // The answer copies a fixed number of bytes, so a shorter DisplayName would make it read
        // past the array.
        static_assert(sizeof(driver->DisplayName) >= kVendorDescriptionLength);
        return _Answer(Request, driver->DisplayName, kVendorDescriptionLength);
    case OID_GEN_DRIVER_VERSION:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Get OID_GEN_DRIVER_VERSION %#x\n", n,
                 driver->NdisVersion);
        return _AnswerUlong(Request, driver->NdisVersion);
    case OID_GEN_VENDOR_DRIVER_VERSION:
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OID, "[nic%u] Get OID_GEN_VENDOR_DRIVER_VERSION %#x\n", n,
                 driver->DriverVersion);
        return _AnswerUlong(Request, driver->DriverVersion);
    case OID_GEN_MAC_OPTIONS:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_MAC_OPTIONS");
        return _AnswerUlong(Request, Adapter->MacOptions);
    case OID_GEN_MEDIA_CONNECT_STATUS:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_MEDIA_CONNECT_STATUS");
        return _AnswerUlong(Request, Adapter->MediaConnectState);
    case OID_GEN_MEDIA_CONNECT_STATUS_EX:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_MEDIA_CONNECT_STATUS_EX");
        return _AnswerUlong(Request, Adapter->MediaConnectState);
    case OID_GEN_MAXIMUM_SEND_PACKETS:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_MAXIMUM_SEND_PACKETS");
        return _AnswerUlong(Request, kMaximumSendPackets);
    case OID_GEN_LINK_STATE: return _QueryLinkState(Adapter, Request);
    case OID_GEN_INTERRUPT_MODERATION:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_INTERRUPT_MODERATION");
        return _Answer(Request, &Adapter->InterruptModeration, sizeof(Adapter->InterruptModeration));
    case OID_GEN_VLAN_ID: return _QueryVlanId(Adapter, Request);
    case OID_GEN_TRANSMIT_QUEUE_LENGTH:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_GEN_TRANSMIT_QUEUE_LENGTH");
        return _AnswerUlong(Request, Adapter->Config.TxTunnelQueSize);

    // Counters: no trace line, NDIS asks for them often.
    case OID_GEN_XMIT_OK:
    // The statistic is fetched before the buffer is measured, so the mode's routine runs even when
    // the answer turns out to be BUFFER_TOO_SHORT.
    case OID_GEN_RCV_OK: return _AnswerCounter(Request, _Statistic(Adapter, query.Oid), CounterForm::LowHalf);
    case OID_802_3_RCV_ERROR_ALIGNMENT:
    case OID_802_3_XMIT_ONE_COLLISION:
    case OID_802_3_XMIT_MORE_COLLISIONS:
        return _AnswerCounter(Request, _Statistic(Adapter, query.Oid), CounterForm::FourByteForm);
    case OID_GEN_XMIT_ERROR:
    case OID_GEN_RCV_ERROR:
    case OID_GEN_RCV_NO_BUFFER:
    case OID_802_3_XMIT_MAX_COLLISIONS:
        // These counters have no 32-bit form here: a 4-byte buffer is refused and BytesNeeded is
        // set to 8.
        return _AnswerCounter(Request, _Statistic(Adapter, query.Oid), CounterForm::Full);
    case OID_802_3_XMIT_DEFERRED:
    case OID_802_3_RCV_OVERRUN:
    case OID_802_3_XMIT_UNDERRUN:
    case OID_802_3_XMIT_HEARTBEAT_FAILURE:
    case OID_802_3_XMIT_TIMES_CRS_LOST:
    // Answered with a constant 0, without asking the mode's statistics routine.
    case OID_802_3_XMIT_LATE_COLLISIONS: return _AnswerCounter(Request, 0, CounterForm::Full);
    case OID_GEN_STATISTICS: {
        NDIS_STATISTICS_INFO info;
        // Filled on the stack first, so a buffer that is too short receives no partial statistics,
        // just the size to come back with.
        G7Nic_FillStatisticsInfo(Adapter, &info);
        return _Answer(Request, &info, sizeof(info));
    }
    case OID_TCP_RSC_STATISTICS: {
        if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_630)) return _NotSupported(Request);
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_TCP_RSC_STATISTICS");
        NDIS_RSC_STATISTICS_INFO info;
        G7Nic_FillRscStatisticsInfo(Adapter, &info);
        return _Answer(Request, &info, sizeof(info));
    }

    case OID_802_3_PERMANENT_ADDRESS:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_802_3_PERMANENT_ADDRESS");
        return _Answer(Request, Adapter->Common.LldPort.PermanentMacAddress, 6);
    case OID_802_3_CURRENT_ADDRESS:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_802_3_CURRENT_ADDRESS");
        return _Answer(Request, Adapter->Common.LldPort.CurrentMacAddress, 6);
    case OID_802_3_MULTICAST_LIST:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_802_3_MULTICAST_LIST");
        // The whole table is copied, so its declared size and the computed length must agree or
        // the copy would read too much or too little.
        static_assert(sizeof(Adapter->MulticastList) == kMulticastListLength);
        return _Answer(Request, Adapter->MulticastList, kMulticastListLength);
    case OID_802_3_MAXIMUM_LIST_SIZE:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_802_3_MAXIMUM_LIST_SIZE");
        return _AnswerUlong(Request, G7NIC_MAX_MULTICAST);
    case OID_OFFLOAD_ENCAPSULATION:
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_OFFLOAD_ENCAPSULATION");
        return _Answer(Request, &Adapter->CurrentEncapOffload, sizeof(Adapter->CurrentEncapOffload));

    case OID_NDK_CONNECTIONS:
        if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_630)) return _NotSupported(Request);
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_NDK_CONNECTIONS");
        // The NDK routines receive the request itself and not a finished value, so the buffer
        // check and byte counts for these two OIDs are theirs to handle.
        return G7Nic_QueryNdkConnections(Adapter, Request);
    case OID_NDK_LOCAL_ENDPOINTS:
        if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_630)) return _NotSupported(Request);
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_NDK_LOCAL_ENDPOINTS");
        return G7Nic_QueryNdkLocalEndpoints(Adapter, Request);

    case OID_QOS_HARDWARE_CAPABILITIES:
        if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_630)) return _NotSupported(Request);
        G7_TRACE_GET(Adapter, TRACE_FLAG_DCBX, "OID_QOS_HARDWARE_CAPABILITIES");
        return _Answer(Request, &Adapter->HwQosCaps, kQosCapabilitiesLength);
    case OID_QOS_CURRENT_CAPABILITIES:
        if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_630)) return _NotSupported(Request);
        G7_TRACE_GET(Adapter, TRACE_FLAG_DCBX, "OID_QOS_CURRENT_CAPABILITIES");
        return _Answer(Request, &Adapter->CurrQosCaps, kQosCapabilitiesLength);

    case OID_QOS_OPERATIONAL_PARAMETERS:
        if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_630)) return _NotSupported(Request);
        G7_TRACE_GET(Adapter, TRACE_FLAG_DCBX, "OID_QOS_OPERATIONAL_PARAMETERS");
        return _QueryQosParameters(Adapter, Request, kQosSelectorOperational);
    case OID_QOS_REMOTE_PARAMETERS:
        if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_630)) return _NotSupported(Request);
        G7_TRACE_GET(Adapter, TRACE_FLAG_DCBX, "OID_QOS_REMOTE_PARAMETERS");
        return _QueryQosParameters(Adapter, Request, kQosSelectorRemote);

    case OID_SRIOV_PROBED_BARS:
        if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_630)) return _NotSupported(Request);
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] Get OID_SRIOV_PROBED_BARS\n", n);
        return G7Nic_VFProbedBars(Adapter, Request);

    case OID_TIMESTAMP_CAPABILITY:
        if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_682)) return _NotSupported(Request);
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_TIMESTAMP_CAPABILITY");
        // Capabilities come from the default block and the current configuration below from
        // CurrentTimestampCaps, the block that also decides whether a cross timestamp is
        // available.
        return _Answer(Request, &Adapter->DefaultTimestampCaps, kTimestampBlockLength);
    case OID_TIMESTAMP_CURRENT_CONFIG:
        if (!_NdisAtLeast(Adapter, G7NIC_NDIS_VERSION_682)) return _NotSupported(Request);
        G7_TRACE_GET(Adapter, TRACE_FLAG_OID, "OID_TIMESTAMP_CURRENT_CONFIG");
        return _Answer(Request, &Adapter->CurrentTimestampCaps, kTimestampBlockLength);
    case OID_TIMESTAMP_GET_CROSSTIMESTAMP: return _QueryCrossTimestamp(Adapter, Request);

    case OID_PNP_QUERY_POWER: return _OidQueryPower(Adapter, Request);

    default: return _NotSupported(Request);
    }
}

// NDIS does not serialise direct OID requests with the ordinary ones, so this path can run
// alongside G7Nic_OidQueryInfo and relies on NdkLock for the counters it reads.
NDIS_STATUS G7Nic_DirectOidQueryInfo(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    auto& query = Request->DATA.QUERY_INFORMATION;
    if (query.Oid != OID_NDK_STATISTICS) return _NotSupported(Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_OID, "[nic%u] OID_NDK_STATISTICS\n", G7Nic_AdapterNumber(Adapter));
    // Checked before the structure is built and the lock is taken, so a caller that is just asking
    // for the size costs little. The _Answer at the end then cannot fail on length.
    if (query.InformationBufferLength < sizeof(NDIS_NDK_STATISTICS_INFO)) {
        query.BytesWritten = 0;
        query.BytesNeeded = sizeof(NDIS_NDK_STATISTICS_INFO);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    NDIS_NDK_STATISTICS_INFO info;
    // The whole structure is copied to the caller, so clearing it first keeps stack contents out
    // of the fields that are not set below.
    RtlZeroMemory(&info, sizeof(info));
    info.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    info.Header.Revision = NDIS_NDK_STATISTICS_INFO_REVISION_1;
    info.Header.Size = NDIS_SIZEOF_NDK_STATISTICS_INFO_REVISION_1;
    // The counters are copied as one raw block, so the adapter's array must stay the same size as
    // the NDIS counter set.
    static_assert(sizeof(info.CounterSet) == sizeof(Adapter->NdkCounters));
    const KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&Adapter->NdkLock);
    Adapter->NdkOldIrql = oldIrql;
    // Copying under the lock gives a consistent set of counters, and the caller's buffer is filled
    // after the release. NdkOldIrql follows the same rule as LinkOldIrql: it is written and read
    // while the lock is held.
    RtlCopyMemory(&info.CounterSet, Adapter->NdkCounters, sizeof(info.CounterSet));
    KeReleaseSpinLock(&Adapter->NdkLock, Adapter->NdkOldIrql);
    return _Answer(Request, &info, sizeof(info));
}
