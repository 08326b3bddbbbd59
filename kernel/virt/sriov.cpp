// SR-IOV on the physical function: the SR-IOV, NIC-switch and receive-filter
// capabilities, virtual functions made and freed through the bus, and the requests NDIS
// makes on a virtual function's behalf (configuration space, reset, BARs, ids, power).
// NDIS serialises these OIDs; the handlers take no lock of their own.
#include "nic/trace_log.h"

#include "virt/sriov.h"

#include <string.h>

#include "nic/adapter.h"
#include "nic/bus_commands.h"
#include "nic/driver.h"
#include "virt/pfvf_pf.h"
#include "virt/receive_filter.h"
#include "virt/sriov_records.h"
#include "virt/vswitch.h"

namespace {

constexpr ULONG kVfTag = 'fv7g';  // "g7vf"

// The PCI vendor id of the adapters' maker, put in place of the virtual function's own.
constexpr USHORT kMakerVendorId = G7NIC_PCI_VENDOR_ID;

// The longest capability list a 256-byte configuration header can hold (each capability
// takes at least 4 bytes above the 64-byte header): a longer walk has met a loop.
constexpr ULONG kMaxCapabilities = 48;
constexpr UCHAR kPciExpressCapability = 0x10;
// Bit 15 of the PCI Express Device Control register, the 16-bit word 8 bytes into the capability.
// Setting it starts a function-level reset.
constexpr USHORT kInitiateFlr = 0x8000;

ULONG Number(const NicCtx* Adapter) { return G7Nic_AdapterNumber(Adapter); }

// Get and Put copy bytes instead of casting, since a record can lie at an offset named by the
// request itself, with no alignment promised. They check no bounds: the caller must first have
// shown that the buffer reaches the field's end.
ULONG Get32(const void* Buffer, ULONG Offset)
{
    ULONG v;
    memcpy(&v, (const UCHAR*)Buffer + Offset, sizeof(v));
    return v;
}
USHORT Get16(const void* Buffer, ULONG Offset)
{
    USHORT v;
    memcpy(&v, (const UCHAR*)Buffer + Offset, sizeof(v));
    return v;
}
void Put32(void* Buffer, ULONG Offset, ULONG Value) { memcpy((UCHAR*)Buffer + Offset, &Value, sizeof(Value)); }
void Put16(void* Buffer, ULONG Offset, USHORT Value) { memcpy((UCHAR*)Buffer + Offset, &Value, sizeof(Value)); }

// The information buffer and its length, whatever the request's kind.
struct RequestBuffer {
    // Points into the request, so whatever a handler stores through Data is seen by NDIS when the
    // request completes.
    PUCHAR Data;
    ULONG Length;
};
RequestBuffer BufferOf(PNDIS_OID_REQUEST Request)
{
    switch (Request->RequestType) {
    case NdisRequestSetInformation:
        return {(PUCHAR)Request->DATA.SET_INFORMATION.InformationBuffer,
                Request->DATA.SET_INFORMATION.InformationBufferLength};
    // A method request has one buffer and two lengths. This is the input length; handlers that
    // place their answer at an offset named in the request replace it with the output length
    // before checking anything.
    case NdisRequestMethod:
        return {(PUCHAR)Request->DATA.METHOD_INFORMATION.InformationBuffer,
                Request->DATA.METHOD_INFORMATION.InputBufferLength};
    default:
        return {(PUCHAR)Request->DATA.QUERY_INFORMATION.InformationBuffer,
                Request->DATA.QUERY_INFORMATION.InformationBufferLength};
    }
}

// The object header every handler checks first: revision 0 is not supported, a buffer
// or a declared size below the minimum is too short.
NDIS_STATUS CheckHeader(const RequestBuffer& B, ULONG MinimumSize)
{
    // The header is read only once its bytes are known to be there, so an empty or missing buffer
    // ends here.
    if (B.Data == NULL || B.Length < sizeof(NDIS_OBJECT_HEADER)) return NDIS_STATUS_INVALID_LENGTH;
    NDIS_OBJECT_HEADER header;
    memcpy(&header, B.Data, sizeof(header));
    if (header.Revision == 0) return NDIS_STATUS_NOT_SUPPORTED;
    // Both lengths count: Size is what the sender claims, Length what the buffer really holds.
    // With a minimum of 20, a header saying 20 in a 16-byte buffer is refused, as is one saying 16
    // in a 20-byte buffer. After success the caller may use offsets 0 to MinimumSize - 1 without
    // further tests.
    if (header.Size < MinimumSize || B.Length < MinimumSize) return NDIS_STATUS_INVALID_LENGTH;
    return NDIS_STATUS_SUCCESS;
}

// A query has no BytesRead field, so it is left untouched here, just as SetBytesWritten leaves a
// set request alone. A handler can therefore call both without looking at the request's kind.
void SetBytesRead(PNDIS_OID_REQUEST Request, ULONG Count)
{
    if (Request->RequestType == NdisRequestSetInformation)
        Request->DATA.SET_INFORMATION.BytesRead = Count;
    else if (Request->RequestType == NdisRequestMethod)
        Request->DATA.METHOD_INFORMATION.BytesRead = Count;
}
void SetBytesWritten(PNDIS_OID_REQUEST Request, ULONG Count)
{
    if (Request->RequestType == NdisRequestMethod)
        Request->DATA.METHOD_INFORMATION.BytesWritten = Count;
    else if (Request->RequestType == NdisRequestQueryInformation)
        Request->DATA.QUERY_INFORMATION.BytesWritten = Count;
}

// NULL stands for three cases alike: no switch, an id beyond the table and an entry not in use.
// Callers answer each with an invalid-parameter status. The table is read without the switch's
// lock, relying on the OIDs being serialised; the record stays valid until ServeFreeVF takes it
// out.
G7NIC_VF_CTX* LookupVf(NicCtx* Adapter, ULONG VfId)
{
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (sw == NULL || VfId >= G7NIC_MAX_VFS) return NULL;
    return sw->VfTable[VfId];
}

int SendBus(NicCtx* Adapter, ULONG Command, VbdCmdBlock* Block)
{
    return G7Nic_VbdSendCommand(&Adapter->ChildRecord, Command, Block);
}

// Bus command 90 or 91 on the virtual function's configuration space.
int VfConfigAccess(NicCtx* Adapter, ULONG Command, ULONG VfId, ULONG Offset, ULONG Length, PVOID Data)
{
    // The block starts zeroed and takes its arguments at fixed byte offsets. Data must hold at
    // least Length bytes, as a read fills it and a write takes its bytes from it.
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, VfId);
    VbdCmdPut32(&block, 0x0C, Offset);
    VbdCmdPut32(&block, 0x10, Length);
    VbdCmdPutPtr(&block, 0x30, Data);
    return SendBus(Adapter, Command, &block);
}

// Used both to undo an allocation that failed halfway and as the last step of a free. The bus's
// answer is dropped because neither caller has anything left to undo.
void GiveVfBack(NicCtx* Adapter, ULONG VfId)
{
    VbdCmdBlock block = {};
    VbdCmdPut32(&block, 0x08, VfId);
    (void)SendBus(Adapter, G7_FREE_VF, &block);
}

// The switch capabilities; their VPort limit also goes to the bus record.
void _NicInitSwitchCaps(NicCtx* Adapter)
{
    // The NDIS record is laid over a generic block of the adapter, so it must fit. The whole block
    // is cleared, which leaves fields not set below at zero.
    static_assert(sizeof(NDIS_NIC_SWITCH_CAPABILITIES) <= sizeof(NicNdisBlock));
    const ULONG version = Adapter->DriverContext->NdisVersion;
    const NicConfig& cfg = Adapter->Config;
    auto* hw = (NDIS_NIC_SWITCH_CAPABILITIES*)&Adapter->HwNicSwitchCapabilities;
    RtlZeroMemory(&Adapter->HwNicSwitchCapabilities, sizeof(NicNdisBlock));
    hw->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    // Revision and size must agree, as NDIS reads the record by them: from 6.60 it is revision 3
    // with 132 bytes, before that revision 2 with 116. The fields that only revision 3 has are
    // filled only in that case.
    const bool rev3 = version >= G7NIC_NDIS_VERSION_660;
    hw->Header.Revision = rev3 ? 3 : 2;
    hw->Header.Size = rev3 ? G7NIC_SWITCH_CAPS_SIZE_REV3 : G7NIC_SWITCH_CAPS_SIZE_REV2;
    ULONG caps = version >= G7NIC_NDIS_VERSION_650 ? 0x55 : 0x15;
    if (rev3 && cfg.RssOnHostVPorts == 1) {
        caps |= 0x180;
        // The slot is compared as a signed number, so a value such as 0xFFFFFFFF counts as -1 and
        // leaves these bits off.
        if ((LONG)Adapter->Common.LldPort.RssKeySlot >= 0) caps |= 0xF00;
    }
    hw->NicSwitchCapabilities = caps;
    // One number limits VPorts and MAC addresses alike: 33 when host VPorts use RSS and SR-IOV is
    // enabled too, 60 in the other cases. G7Nic_SetupSriov reads it back from the record for the
    // receive-filter queues.
    const ULONG limit = cfg.RssOnHostVPorts == 1 && cfg.SriovEnable == 1 ? 33 : 60;
    hw->MaxNumVPorts = limit;
    hw->MaxNumMacAddresses = limit;
    Adapter->ChildRecord.VPortLimit = limit;
    hw->MaxNumSwitches = 1;
    hw->MaxNumVFs = Adapter->ChildRecord.VfCount;
    hw->MaxNumQueuePairs = G7Nic_VirtualQueueLimit(Adapter);
    if (cfg.RssOnHostVPorts == 1) {
        hw->MaxNumQueuePairsPerNonDefaultVPort = 4;
        if (rev3) {
            const ULONG rssVPorts = Adapter->ChildRecord.RssVPortCount;
            // One of the RSS-capable VPorts is left for the default VPort, so a count of 5 is
            // reported as 4. Zero is tested first because 0 - 1 would wrap to 0xFFFFFFFF.
            hw->MaxNumRssCapableNonDefaultPFVPorts = rssVPorts != 0 ? rssVPorts - 1 : 0;
            hw->NumberOfIndirectionTableEntriesForDefaultVPort = Adapter->Common.LldPort.RssSize;
            hw->NumberOfIndirectionTableEntriesPerNonDefaultPFVPort = Adapter->Common.LldPort.RssSize;
            hw->MaxNumQueuePairsForDefaultVPort = 16;
        }
    } else {
        hw->MaxNumQueuePairsPerNonDefaultVPort = 1;
    }
    RtlZeroMemory(&Adapter->CurrentNicSwitchCapabilities, sizeof(NicNdisBlock));
    // The hardware block tells what the adapter can do, the current block what is switched on.
    // Before 6.50 with SR-IOV off, the current block stays all zero, header included.
    if (version >= G7NIC_NDIS_VERSION_650 || cfg.SriovEnable == 1)
        memcpy(&Adapter->CurrentNicSwitchCapabilities, hw, sizeof(NDIS_NIC_SWITCH_CAPABILITIES));
}

}  // namespace

// Fills three pairs of capability blocks, hardware and current, in an order that matters: the
// receive-filter part takes its queue count from the switch part. Before NDIS 6.30, or when the
// bus does not report SR-IOV, it returns success and leaves the blocks as they were.
NDIS_STATUS G7Nic_SetupSriov(NicCtx* Adapter)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", Number(Adapter));
    const NicConfig& cfg = Adapter->Config;
    if (Adapter->DriverContext->NdisVersion < G7NIC_NDIS_VERSION_630 ||
        (Adapter->ChildRecord.CapabilityFlags & VBD_CAP_SRIOV) == 0)
        return NDIS_STATUS_SUCCESS;
    static_assert(sizeof(NDIS_SRIOV_CAPABILITIES) == 12);
    auto* hwSriov = (NDIS_SRIOV_CAPABILITIES*)&Adapter->HwSriovCapabilities;
    RtlZeroMemory(&Adapter->HwSriovCapabilities, sizeof(NicNdisBlock));
    hwSriov->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    hwSriov->Header.Revision = 1;
    hwSriov->Header.Size = sizeof(NDIS_SRIOV_CAPABILITIES);
    hwSriov->SriovCapabilities = G7NIC_SRIOV_SUPPORTED | G7NIC_SRIOV_PF_MINIPORT;
    RtlZeroMemory(&Adapter->CurrentSriovCapabilities, sizeof(NicNdisBlock));
    // Both settings must be 1. The result also decides, further down, which receive-filter
    // capabilities become current.
    const bool sriov = cfg.SriovPreferred == 1 && cfg.SriovEnable == 1;
    if (sriov) memcpy(&Adapter->CurrentSriovCapabilities, hwSriov, sizeof(NDIS_SRIOV_CAPABILITIES));

    // Must run before the next line, which reads the VPort limit this call stores.
    _NicInitSwitchCaps(Adapter);
    const ULONG limit = ((NDIS_NIC_SWITCH_CAPABILITIES*)&Adapter->HwNicSwitchCapabilities)->MaxNumVPorts;
    // The adapter has 64 filter slots, so no more queues than that may be reported. The limit set
    // above is 33 or 60, and passes through unchanged.
    const ULONG n = limit < 64 ? limit : 64;

    auto* hw = (NDIS_RECEIVE_FILTER_CAPABILITIES*)&Adapter->HwReceiveFilterCapabilities;
    RtlZeroMemory(&Adapter->HwReceiveFilterCapabilities, sizeof(NicNdisBlock));
    hw->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    hw->Header.Revision = NDIS_RECEIVE_FILTER_CAPABILITIES_REVISION_2;
    hw->Header.Size = NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_2;
    hw->EnabledFilterTypes = NDIS_RECEIVE_FILTER_VMQ_FILTERS_ENABLED;
    hw->EnabledQueueTypes = NDIS_RECEIVE_FILTER_VM_QUEUES_ENABLED;
    hw->NumQueues = n;
    hw->SupportedQueueProperties = 0x3B;
    hw->SupportedFilterTests = NDIS_RECEIVE_FILTER_TEST_HEADER_FIELD_EQUAL_SUPPORTED;
    hw->SupportedHeaders = NDIS_RECEIVE_FILTER_MAC_HEADER_SUPPORTED;
    // VLAN tests are offered only when VLAN filtering is configured; otherwise NDIS is told that
    // filters can match the destination address alone.
    hw->SupportedMacHeaderFields =
        cfg.VlanFilterEnable == 1
            ? NDIS_RECEIVE_FILTER_MAC_HEADER_DEST_ADDR_SUPPORTED | NDIS_RECEIVE_FILTER_MAC_HEADER_VLAN_ID_SUPPORTED
            : NDIS_RECEIVE_FILTER_MAC_HEADER_DEST_ADDR_SUPPORTED;
    hw->MaxMacHeaderFilters = n;
    auto* current = (NDIS_RECEIVE_FILTER_CAPABILITIES*)&Adapter->CurrentReceiveFilterCapabilities;
    RtlZeroMemory(&Adapter->CurrentReceiveFilterCapabilities, sizeof(NicNdisBlock));
    // SR-IOV takes precedence over VMQ, even when VMQ is enabled too. The filter abilities are
    // still reported, since VPorts use the same filter slots, but the queue count becomes 0 so
    // that no VMQ queues are on offer.
    if (sriov) {
        memcpy(current, hw, NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_2);
        current->NumQueues = 0;
    } else if (cfg.VmqEnable == 1 && cfg.RssOrVmqPreference == 1) {
        memcpy(current, hw, NDIS_SIZEOF_RECEIVE_FILTER_CAPABILITIES_REVISION_2);
    } else {
        // With neither in use, the block keeps a valid header and zeroes after it, so it can be
        // read but offers nothing.
        current->Header = hw->Header;
    }
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", Number(Adapter));
    return NDIS_STATUS_SUCCESS;
}

// Takes a VF from the bus, has the firmware set its MAC address, makes the record and only then
// enters it in the table. A failure after the bus has granted a new, usable id gives the VF back,
// so a refused request leaves nothing allocated.
static NDIS_STATUS ServeAllocateVF(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    RequestBuffer b = BufferOf(Request);
    // This also covers the writes further down: the requestor id at 1628 ends exactly at byte
    // 1632, the size asked for here.
    NDIS_STATUS status = CheckHeader(b, G7NIC_VF_PARAMS_SIZE);
    if (status != NDIS_STATUS_SUCCESS) return status;
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    // The capabilities announce a single switch, so 0 is the only id accepted.
    const ULONG switchId = Get32(b.Data, 8);
    if (switchId != 0 || sw == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] SwitchId: %d is invalid or not created\n", (int)n,
                 (int)switchId);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The bus stores its answers through these pointers, so the variables must live until the
    // command is done. They are used only after rc has been checked.
    ULONG vfId = 0, segment = 0, bus = 0, function = 0;
    VbdCmdBlock block = {};
    VbdCmdPutPtr(&block, 0x30, &vfId);
    VbdCmdPutPtr(&block, 0x38, &segment);
    VbdCmdPutPtr(&block, 0x40, &bus);
    VbdCmdPutPtr(&block, 0x48, &function);
    int rc = SendBus(Adapter, G7_ALLOC_VFS, &block);
    if (rc < 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] AllocateVF returned %d\n", (int)n, rc);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // The table has 32 entries: an id beyond it cannot be kept track of, and is given
    // back. An id the table holds already is a live VF's: giving it back would free that
    // VF's allocation.
    if (vfId >= G7NIC_MAX_VFS || sw->VfTable[vfId] != NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VfId: %d is invalid\n", (int)n, (int)vfId);
        if (vfId >= G7NIC_MAX_VFS) GiveVfBack(Adapter, vfId);
        return NDIS_STATUS_FAILURE;
    }
    // The address comes from the request and is set before the record exists, so a VF whose
    // address could not be written never shows up in the table. Any result other than 0 is a
    // failure here, while the bus command above fails only below 0.
    UCHAR acl[G7NIC_VF_MAC_ACL_SIZE];
    G7Nic_BuildVfMacAcl(acl, Adapter->ChildRecord.PfNumber, vfId, Adapter->PortIndex, b.Data + G7NIC_VF_PARAMS_PERM_MAC);
    rc = G7Nic_VbdFwMailbox(&Adapter->Common, Adapter->MailboxNumber, acl, sizeof(acl), acl);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VFId: %d writing mac address failed\n", (int)n,
                 (int)vfId);
        GiveVfBack(Adapter, vfId);
        return NDIS_STATUS_FAILURE;
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] VF allocated. VFId: %u Seg: %u Bus: %u Func: %u\n",
             (int)n, vfId, segment, bus, function);
    auto* vf = (G7NIC_VF_CTX*)NdisAllocateMemoryWithTagPriority(Adapter->AdapterHandle, sizeof(G7NIC_VF_CTX), kVfTag,
                                                                NormalPoolPriority);
    if (vf == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VFId: %d memory allocation failed\n", (int)n, (int)vfId);
        GiveVfBack(Adapter, vfId);
        return NDIS_STATUS_FAILURE;
    }
    // G7Nic_FreeVfRecord frees the parked filter whenever its pointer is not NULL, so a new record
    // must start with that pointer cleared.
    RtlZeroMemory(vf, sizeof(*vf));
    // The id and the requestor id go into the request before it is copied, so that NDIS and the
    // saved parameters hold the same values.
    Put16(b.Data, G7NIC_VF_PARAMS_VF_ID, (USHORT)vfId);
    // Segment in the upper 16 bits, then bus, then function, 8 bits each: segment 1, bus 3,
    // function 0x11 gives 0x00010311. The masks keep a larger bus or function value out of its
    // neighbour's bits.
    Put32(b.Data, G7NIC_VF_PARAMS_REQUESTOR_ID, (segment << 16) | ((bus & 0xFF) << 8) | (function & 0xFF));
    memcpy(&vf->Params, b.Data, G7NIC_VF_PARAMS_SIZE);
    vf->VfId = vfId;
    // The value is one past the last valid index. The zero left by the clearing would not do, as
    // it is an index itself.
    vf->VPortIndex = G7NIC_MAX_VPORTS;  // none yet
    KIRQL irql;
    // The record is complete by now, so whoever looks under this lock finds either no VF or a
    // finished one. The lock raises the IRQL, so just the store is done under it.
    KeAcquireSpinLock(&sw->Lock, &irql);
    sw->VfTable[vfId] = vf;
    KeReleaseSpinLock(&sw->Lock, irql);
    SetBytesRead(Request, G7NIC_VF_PARAMS_SIZE);
    SetBytesWritten(Request, G7NIC_VF_PARAMS_SIZE);
    return NDIS_STATUS_SUCCESS;
}

// Logs entry and exit around the worker, so each early return in the worker still reaches the exit
// trace. The other handlers below are built the same way.
NDIS_STATUS G7Nic_AllocateVF(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeAllocateVF(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < s\n", n);
    return status;
}

// Frees memory only: the caller must already have taken the record out of the table, and must give
// the id back to the bus itself. The parked filter goes first, because its pointer lies inside the
// record.
void G7Nic_FreeVfRecord(NicCtx* Adapter, G7NIC_VF_CTX* Vf)
{
    if (Vf->VfFilterParams != NULL) NicFreePool(Vf->VfFilterParams);
    NdisFreeMemory(Vf, 0, 0);
    UNREFERENCED_PARAMETER(Adapter);
}

// Tears down in a fixed order: the VF's channel and resources, the table entry, the record, and
// last the bus's VF. Were the record freed before its entry is cleared, the table would point at
// freed memory; were the id returned first, the bus could grant it again while the table still
// holds it, and ServeAllocateVF would refuse it.
static NDIS_STATUS ServeFreeVF(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    RequestBuffer b = BufferOf(Request);
    // Its header is not looked at, but its VF id is read: a buffer too short to hold it
    // is refused.
    if (b.Data == NULL || b.Length < G7NIC_FREE_VF_PARAMS_SIZE) return NDIS_STATUS_INVALID_LENGTH;
    const ULONG vfId = Get16(b.Data, 8);
    G7NIC_VSWITCH_CTX* sw = Adapter->VSwitch;
    if (vfId >= G7NIC_MAX_VFS || sw == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VfId: %d is invalid\n", (int)n, (int)vfId);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    G7NIC_VF_CTX* vf = sw->VfTable[vfId];
    if (vf == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%d] VFId: %d is deleted already\n", (int)n, (int)vfId);
        return NDIS_STATUS_INVALID_PARAMETER;
    }
    // The channel's end gives back every resource of every kind the function held.
    PfVf_Pf_Iwarp_Deinit(Adapter, vfId);
    KIRQL irql;
    KeAcquireSpinLock(&sw->Lock, &irql);
    sw->VfTable[vfId] = NULL;
    // The VLAN id is kept by VF id outside the record. Without this, the next VF given the same id
    // would inherit it.
    sw->VfVlanIds[vfId] = 0;
    KeReleaseSpinLock(&sw->Lock, irql);
    G7Nic_FreeVfRecord(Adapter, vf);
    GiveVfBack(Adapter, vfId);
    SetBytesRead(Request, G7NIC_FREE_VF_PARAMS_SIZE);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%d] VFId: %u freed\n", (int)n, vfId);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_FreeVF(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeFreeVF(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

namespace {

// The read and write configuration-space requests: the data lies in the information
// buffer at the request's buffer offset.
NDIS_STATUS ConfigSpace(NicCtx* Adapter, PNDIS_OID_REQUEST Request, bool Write)
{
    const ULONG n = Number(Adapter);
    RequestBuffer b = BufferOf(Request);
    // The data of a read is placed by its offset in the answer, so the output length is the bound
    // that counts. A write comes as a set request and keeps the length it has.
    if (Request->RequestType == NdisRequestMethod)
        b.Length = Request->DATA.METHOD_INFORMATION.OutputBufferLength;
    // The fixed part ends with the buffer offset, bytes 16 to 19.
    NDIS_STATUS status = CheckHeader(b, 20);
    if (status != NDIS_STATUS_SUCCESS) return status;
    const ULONG vfId = Get16(b.Data, 4);
    const ULONG offset = Get32(b.Data, 8);
    const ULONG length = Get32(b.Data, 12);
    const ULONG bufferOffset = Get32(b.Data, 16);
    if (LookupVf(Adapter, vfId) == NULL) return NDIS_STATUS_INVALID_PARAMETER;
    // Subtracting after the first test avoids an overflow. With offset 20 and length 0xFFFFFFF0,
    // the sum would wrap to 4 and seem to fit; here the length is compared with the room left, 44
    // bytes in a 64-byte buffer.
    if (bufferOffset > b.Length || length > b.Length - bufferOffset) return NDIS_STATUS_INVALID_PARAMETER;
    PUCHAR data = b.Data + bufferOffset;
    int rc = VfConfigAccess(Adapter, Write ? G7_WRITE_VF_CONFIG : G7_READ_VF_CONFIG, vfId, offset, length, data);
    if (rc < 0) return NDIS_STATUS_FAILURE;
    // PCI has a virtual function's own vendor id read as 0xFFFF, so the adapter maker's id is put
    // in its place. The length test keeps this two-byte store inside the data area.
    if (!Write && offset == 0 && length >= 2) Put16(data, 0, kMakerVendorId);
    if (Write)
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Write PCI Config VFId:%u Offset:%#x Length:%u\n", n,
                 vfId, offset, length);
    else
        G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Read PCI Config VFId:%u Offset:%#x Length:%u\n", n,
                 vfId, offset, length);
    // A write has consumed the whole buffer. A read has consumed its 20 fixed bytes and filled the
    // buffer up to the end of the data: with offset 20 and length 64, 84 bytes are reported as
    // written.
    if (Write) {
        SetBytesRead(Request, b.Length);
    } else {
        SetBytesRead(Request, 20);
        SetBytesWritten(Request, bufferOffset + length);
    }
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

NDIS_STATUS G7Nic_VFReadConfigSpace(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ConfigSpace(Adapter, Request, false);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

NDIS_STATUS G7Nic_VFWriteConfigSpace(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ConfigSpace(Adapter, Request, true);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

// Frees what the VF holds on the physical function, then finds its PCI Express capability and
// starts a function-level reset there. The VF's record and table entry stay, so its id remains
// valid afterwards.
static NDIS_STATUS ServeVFReset(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    RequestBuffer b = BufferOf(Request);
    NDIS_STATUS status = CheckHeader(b, 6);
    if (status != NDIS_STATUS_SUCCESS) return status;
    const ULONG vfId = Get16(b.Data, 4);
    if (LookupVf(Adapter, vfId) == NULL) return NDIS_STATUS_INVALID_PARAMETER;
    // Counted before the device is touched, so the request reports 6 bytes read even when a
    // configuration access fails later.
    SetBytesRead(Request, 6);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Reset Received for VFId:%u \n", n, vfId);
    // A VF without a channel is no error; the reset goes on without this step.
    PFVF_VF_CHANNEL* channel = PfVf_Pf_FindChannel(Adapter, vfId);
    if (channel != NULL) PfVf_Pf_FreeAllResources(Adapter, channel);

    UCHAR pointer = 0;
    // Offset 0x34 of a PCI configuration header holds the offset of the first capability.
    if (VfConfigAccess(Adapter, G7_READ_VF_CONFIG, vfId, 0x34, 1, &pointer) < 0) return NDIS_STATUS_FAILURE;
    // A pointer of 0 ends the list. If the list is empty, or ends before a PCI Express capability
    // is met, the loop is left with no reset bit written and the request still succeeds.
    for (ULONG walked = 0; pointer != 0; walked++) {
        if (walked == kMaxCapabilities) {
            G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] VFId:%u capability list does not end\n", n, vfId);
            break;
        }
        // Each capability starts with its id byte, followed by the offset of the next one.
        UCHAR capability[2] = {};
        if (VfConfigAccess(Adapter, G7_READ_VF_CONFIG, vfId, pointer, 2, capability) < 0) return NDIS_STATUS_FAILURE;
        if (capability[0] == kPciExpressCapability) {
            USHORT control = 0;
            // With the capability at 0x70, the control register is at 0x78. It is read first and
            // written back with one bit added, so the VF's other settings in that register are
            // kept.
            const ULONG at = (ULONG)pointer + 8;
            if (VfConfigAccess(Adapter, G7_READ_VF_CONFIG, vfId, at, 2, &control) < 0) return NDIS_STATUS_FAILURE;
            control |= kInitiateFlr;
            if (VfConfigAccess(Adapter, G7_WRITE_VF_CONFIG, vfId, at, 2, &control) < 0) return NDIS_STATUS_FAILURE;
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Write PCI Config VFId:%u Offset:%#x Length:%u \n",
                     n, vfId, at, 2u);
            G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Reset Completed for VFId:%u \n", n, vfId);
            break;
        }
        pointer = capability[1];
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_VFReset(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeVFReset(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

// Nothing is sent to the device: a well-formed request for a VF in the table is answered with
// success and its 13 bytes counted as read.
static NDIS_STATUS ServeVFSetPowerState(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    RequestBuffer b = BufferOf(Request);
    NDIS_STATUS status = CheckHeader(b, 13);
    if (status != NDIS_STATUS_SUCCESS) return status;
    if (LookupVf(Adapter, Get16(b.Data, 4)) == NULL) return NDIS_STATUS_INVALID_PARAMETER;
    SetBytesRead(Request, 13);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_VFSetPowerState(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeVFSetPowerState(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

static NDIS_STATUS ServeVFVendorDeviceId(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    RequestBuffer b = BufferOf(Request);
    NDIS_STATUS status = CheckHeader(b, 10);
    if (status != NDIS_STATUS_SUCCESS) return status;
    const ULONG vfId = Get16(b.Data, 4);
    if (LookupVf(Adapter, vfId) == NULL) return NDIS_STATUS_INVALID_PARAMETER;
    // The command carries no VF id; the id in the request only decides whether the request is
    // accepted.
    VbdCmdBlock block = {};
    if (SendBus(Adapter, G7_GET_VF_DEVICE_ID, &block) < 0) return NDIS_STATUS_FAILURE;
    // Takes the upper half of the bus's word, clears bits 8 to 10 and sets bit 11: 0x5410 becomes
    // 0x5010 and then 0x5810.
    const USHORT deviceId = (USHORT)(((VbdCmdGet32(&block, 0x10) >> 16) & 0xF8FF) | 0x0800);
    Put16(b.Data, 6, kMakerVendorId);
    Put16(b.Data, 8, deviceId);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] VF%u VendorId:%#x DeviceId:%#x\n", Number(Adapter),
             vfId, (ULONG)kMakerVendorId, (ULONG)deviceId);
    SetBytesRead(Request, 10);
    SetBytesWritten(Request, 10);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_VFVendorDeviceId(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeVFVendorDeviceId(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

static NDIS_STATUS ServeVFBarResources(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    RequestBuffer b = BufferOf(Request);
    // The descriptor is written at an offset in the answer, so every check below must use the
    // output length. This reads the method fields directly and so needs a method request.
    b.Length = Request->DATA.METHOD_INFORMATION.OutputBufferLength;
    NDIS_STATUS status = CheckHeader(b, 12);
    if (status != NDIS_STATUS_SUCCESS) return status;
    const ULONG vfId = Get16(b.Data, 4);
    const ULONG index = Get16(b.Data, 6);
    const ULONG at = Get32(b.Data, 8);
    // A PCI function has at most six BARs, so the index must be 0 to 5 before it is used on the
    // two arrays.
    if (LookupVf(Adapter, vfId) == NULL || index >= 6) return NDIS_STATUS_INVALID_PARAMETER;
    if (at > b.Length || b.Length - at < G7NIC_PARTIAL_RESOURCE_SIZE) return NDIS_STATUS_INVALID_PARAMETER;
    const ULONG size = Adapter->ChildRecord.VfBarSize[index];
    // The low four bits of a memory BAR are flags, not address, and are cleared. The VFs' areas
    // follow one another in equal sizes: base 0xF000000C, size 0x4000 and VF 3 give 0xF0000000 +
    // 0xC000 = 0xF000C000. The product is formed in 64 bits so that it cannot overflow.
    const ULONG64 start = (ULONG64)(Adapter->ChildRecord.VfBarBase[index] & ~0xFu) + (ULONG64)vfId * size;
    UCHAR* d = b.Data + at;
    Put32(d, 0, G7NIC_PARTIAL_RESOURCE_MEMORY);
    memcpy(d + 4, &start, sizeof(start));
    Put32(d, 12, size);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] VFId:%u Bar index:%u Start:%#llx Length:%u\n",
             Number(Adapter), vfId, index, (unsigned long long)start, size);
    SetBytesRead(Request, 12);
    // Counts up to the end of the descriptor: placed at offset 12, it makes 28 bytes.
    SetBytesWritten(Request, at + G7NIC_PARTIAL_RESOURCE_SIZE);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_VFBarResources(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeVFBarResources(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

static NDIS_STATUS ServeVFProbedBars(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = Number(Adapter);
    // Uses the query fields directly, so the request must be a query. Both counts are cleared
    // first, so a refusal reports nothing written and names a needed size only when the buffer is
    // too short.
    auto& q = Request->DATA.QUERY_INFORMATION;
    q.BytesWritten = 0;
    q.BytesNeeded = 0;
    RequestBuffer b = BufferOf(Request);
    // Comes before the header check so that a short buffer learns the size it needs, 32 bytes: 8
    // for the header and offset word and 24 for six BAR values. CheckHeader would refuse it
    // without that answer.
    if (b.Length < G7NIC_PROBED_BARS_SIZE) {
        q.BytesNeeded = G7NIC_PROBED_BARS_SIZE;
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] BufSize=%u SizeNeeded=%u\n", n, b.Length,
                 G7NIC_PROBED_BARS_SIZE);
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NDIS_STATUS status = CheckHeader(b, 8);
    if (status != NDIS_STATUS_SUCCESS) return status;
    const ULONG at = Get32(b.Data, 4);
    // In a 32-byte buffer, offset 8 leaves exactly the 24 bytes needed and offset 9 is refused.
    if (at > b.Length || b.Length - at < 6 * sizeof(ULONG)) return NDIS_STATUS_INVALID_PARAMETER;
    VbdCmdBlock block = {};
    // The bus writes the BAR values straight into the request's buffer, which is why the room was
    // checked first.
    VbdCmdPutPtr(&block, 0x30, b.Data + at);
    int rc = SendBus(Adapter, G7_GET_PROBED_BARS, &block);
    if (rc != 0) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_VMQ, "[nic%u] Vbd_GetProbedBars returned %d\n", n, rc);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    q.BytesWritten = G7NIC_PROBED_BARS_SIZE;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_VFProbedBars(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeVFProbedBars(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}

static NDIS_STATUS ServeVFAdapterIndex(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    RequestBuffer b = BufferOf(Request);
    NDIS_STATUS status = CheckHeader(b, 20);
    if (status != NDIS_STATUS_SUCCESS) return status;
    // No VF is looked up, as the value belongs to the adapter as a whole. A later request replaces
    // it.
    Adapter->SyntheticIfIndex = Get32(b.Data, 8);
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_VMQ, "[nic%u] Vuvizored Adapter Index = %u\n", Number(Adapter),
             Adapter->SyntheticIfIndex);
    SetBytesRead(Request, 20);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7NIC_VFAdapterIndex(NicCtx* Adapter, PNDIS_OID_REQUEST Request)
{
    const ULONG n = G7Nic_AdapterNumber(Adapter);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] > \n", n);
    const NDIS_STATUS status = ServeVFAdapterIndex(Adapter, Request);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_VMQ, "[nic%u] < \n", n);
    return status;
}
