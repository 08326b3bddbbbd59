// The add-device context, the adapter context and the table of adapters by number.
#include "nic/adapter.h"

#include "nic/mode_ops.h"

#include "virt/pfvf_pf.h"
#include "virt/vswitch.h"

// Creates and frees the two records that stand for a network adapter in the driver. Adding a
// device takes a number from the driver's bitmap under the driver mutex, registers the add-device
// context with NDIS and collects processor information; removing the device gives the number back.
// G7Nic_NicAlloc builds the larger adapter context, which points to the add-device context without
// owning it, and G7Nic_NicFree releases it. The table and its lock are defined here, but none of
// these functions fills or clears an entry.
NicCtx* NicCtxTable[G7NIC_MAX_ADAPTERS];
KSPIN_LOCK NicCtxTableLock;

namespace {

constexpr ULONG kAddDeviceContextTag = 'adcx';
constexpr ULONG kNicCtxTag = 'nicx';
constexpr ULONG kVSwitchTag = 'vswh';
constexpr ULONG kSystemProcessorInfoTag = 'sypi';
constexpr ULONG kRssProcessorInfoTag = 'cpui';

// Interrupt vectors an adapter asks for beyond one per RSS processor.
constexpr ULONG kExtraVectors = 2;

// The lowest adapter number not taken. Numbers stop at the size of NicCtxTable, whose
// entries are indexed by number: a 17th adapter would share an entry with another and
// make look-ups by number find the wrong one.
bool _TakeAdapterNumber(DrvCtx* DriverContext, PULONG Number)
{
    // The caller holds the driver mutex, since the test and the set of a bit are separate steps.
    // With bits 0, 1 and 3 taken (0xB), n stops at 2 and the bitmap becomes 0xF. When all 16 are
    // taken, Number is left unwritten.
    for (ULONG n = 0; n < G7NIC_MAX_ADAPTERS; n++) {
        if ((DriverContext->AdapterSlotBitmap & (1U << n)) == 0) {
            DriverContext->AdapterSlotBitmap |= 1U << n;
            *Number = n;
            return true;
        }
    }
    return false;
}

// Also frees a half-built context, so either processor block may still be NULL. FirstRssProcessor
// points into RssProcessorInfo and goes with it.
void _FreeAddDeviceContext(ADD_DEVICE_CONTEXT* Context)
{
    if (Context->SystemProcessorInfo != NULL) G7Nic_FreePool(Context->SystemProcessorInfo, kSystemProcessorInfoTag);
    if (Context->RssProcessorInfo != NULL) G7Nic_FreePool(Context->RssProcessorInfo, kRssProcessorInfoTag);
    G7Nic_FreePool(Context, kAddDeviceContextTag);
}

void _FreeNdisBlock(PVOID Block)
{
    if (Block != NULL) NdisFreeMemory(Block, 0, 0);
}

}  // namespace

BOOLEAN G7Nic_IsValidSignature(const void* Record, ULONG Signature)
{
    if (Record == NULL) return FALSE;
    ULONG first;
    RtlCopyMemory(&first, Record, sizeof(first));
    return first == Signature;
}

NDIS_STATUS G7Nic_MpAddDevice(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nicx] ENTER\n");
    if (!G7Nic_IsValidSignature(MiniportDriverContext, G7NIC_DRV_CTX_SIGNATURE)) return STATUS_UNSUCCESSFUL;
    auto* driver = (DrvCtx*)MiniportDriverContext;

    G7Nic_AcquireDriverMutex(driver);
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // Tells the failure path whether AdapterNumber really belongs to this context. Without it,
    // running out of numbers would clear the bit of a number that another adapter holds.
    bool numbered = false;
    auto* context = (ADD_DEVICE_CONTEXT*)G7Nic_AllocatePool(sizeof(ADD_DEVICE_CONTEXT), kAddDeviceContextTag);
    if (context == NULL) {
        G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "ADD_DEVICE_CONTEXT allocation failed\n");
        G7Nic_ReleaseDriverMutex(driver);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    context->Signature = G7NIC_ADD_DEVICE_CTX_SIGNATURE;
    context->DriverContext = driver;
    context->AdapterHandle = NdisMiniportHandle;

    do {
        if (!_TakeAdapterNumber(driver, &context->AdapterNumber)) {
            G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "[nicx] No adapter number left: at most %u adapters\n",
                     G7NIC_MAX_ADAPTERS);
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        numbered = true;

        NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes;
        RtlZeroMemory(&attributes, sizeof(attributes));
        NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES& add = attributes.AddDeviceRegistrationAttributes;
        add.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES;
        add.Header.Revision = NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1;
        add.Header.Size = NDIS_SIZEOF_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1;
        // NDIS hands this pointer back in later calls, among them G7Nic_MpRemoveDevice, so the
        // signature, driver and number are filled in before the registration.
        add.MiniportAddDeviceContext = context;
        add.Flags = 0;
        status = NdisMSetMiniportAttributes(NdisMiniportHandle, &attributes);
        if (status != NDIS_STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "NdisMSetMiniportAttributes failed %#x\n", status);
            break;
        }

        SIZE_T rssSize = 0;
        status = G7Nic_GetRssProcessorInfo(NdisMiniportHandle, &context->RssProcessorInfo, &rssSize,
                                           &context->FirstRssProcessor);
        if (status != NDIS_STATUS_SUCCESS) {
            G7_TRACE(TRACE_LEVEL_CRITICAL, TRACE_FLAG_INIT, "Get rss information failed %#x\n", status);
            break;
        }
        context->RssProcessorInfoSize = rssSize;
        // With 8 RSS processors the budget is 10 vectors.
        context->VectorBudget = context->RssProcessorInfo->RssProcessorCount + kExtraVectors;

        // The last step needs no break: its status falls out of the loop, and a failure here is
        // undone below like the earlier ones.
        status = G7Nic_GetSystemProcessorInfo(NdisMiniportHandle, &context->SystemProcessorInfo,
                                              &context->SystemProcessorInfoSize);
    } while (0);

    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_FUNC, "[nicx] EXIT\n");
    if (status != NDIS_STATUS_SUCCESS) {
        if (numbered) driver->AdapterSlotBitmap &= ~(1U << context->AdapterNumber);
        _FreeAddDeviceContext(context);
    }
    G7Nic_ReleaseDriverMutex(driver);
    return status;
}

VOID G7Nic_MpRemoveDevice(NDIS_HANDLE MiniportAddDeviceContext)
{
    auto* context = (ADD_DEVICE_CONTEXT*)MiniportAddDeviceContext;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic%u] > \n", context->AdapterNumber);
    DrvCtx* driver = context->DriverContext;
    G7Nic_AcquireDriverMutex(driver);
    // The mask keeps the shift below the 32 bits of the bitmap and leaves the numbers 0 to 15
    // unchanged. The driver pointer was read beforehand because the mutex is still needed here,
    // and the context itself is freed only after the number is returned.
    driver->AdapterSlotBitmap &= ~(1U << (context->AdapterNumber & 31));
    G7Nic_ReleaseDriverMutex(driver);
    _FreeAddDeviceContext(context);
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nic] < \n");
}

// Builds an adapter context with its locks, lists and default vSwitch record ready for use.
// AddDeviceContext may be NULL, in which case traces show number 0. *Adapter is written only on
// success, and the caller then releases the context with G7Nic_NicFree.
NTSTATUS G7Nic_NicAlloc(NDIS_HANDLE AdapterHandle, ADD_DEVICE_CONTEXT* AddDeviceContext, DrvCtx* DriverContext,
                        NicCtx** Adapter)
{
    const ULONG number = AddDeviceContext != NULL ? AddDeviceContext->AdapterNumber : 0;
    if (Adapter == NULL || DriverContext == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u]  invalid parameters sts: %#x\n", number,
                 STATUS_INVALID_PARAMETER);
        return STATUS_INVALID_PARAMETER;
    }
    auto* nic =
        (NicCtx*)NdisAllocateMemoryWithTagPriority(AdapterHandle, sizeof(NicCtx), kNicCtxTag, NormalPoolPriority);
    if (nic == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u]  alloc adapter context failed %#x\n", number,
                 STATUS_INSUFFICIENT_RESOURCES);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // NDIS does not clear this memory. G7Nic_NicFree relies on unset block pointers being NULL,
    // and a zero DeviceState means not initialised.
    RtlZeroMemory(nic, sizeof(*nic));

    nic->DriverContext = DriverContext;
    nic->Signature = G7NIC_NIC_CTX_SIGNATURE;
    nic->AdapterHandle = AdapterHandle;
    nic->AddDeviceContext = AddDeviceContext;
    nic->NicModeOps = SelectNicModeOps(0);
    nic->IwarpModeOps = SelectIwarpModeOps(0);
    KeInitializeSpinLock(&nic->NdkLock);
    InitializeListHead(&nic->NdkConnectors);
    KeInitializeSpinLock(&nic->NdkListenerLock);
    InitializeListHead(&nic->NdkListeners);
    KeInitializeSpinLock(&nic->NdkAdapterLock);
    InitializeListHead(&nic->NdkAdapters);
    ExInitializeRundownProtection(&nic->AddressLookups);
    KeInitializeSpinLock(&nic->ClipLock);
    KeInitializeSpinLock(&nic->PktCtxPoolLock);
    KeInitializeSpinLock(&nic->Rss.Lock);
    KeInitializeSpinLock(&nic->QosLock);
    // Starts signalled, which means free. A successful wait resets it, so one thread holds it
    // until it sets the event again; unlike a spin lock, it lets the holder stay at PASSIVE_LEVEL.
    KeInitializeEvent(&nic->RxFilterLock, SynchronizationEvent, TRUE);
    InterlockedExchange(&nic->HardwareState, 0);
    nic->MediumType = NdisMedium802_3;
    nic->PhysicalMediumType = NdisPhysicalMedium802_3;
    nic->MacOptions = G7NIC_MAC_OPTIONS;

    NDIS_OBJECT_HEADER& rss = nic->RssCapabilities.Header;
    rss.Type = NDIS_OBJECT_TYPE_RSS_CAPABILITIES;
    // Tested from the newest version down, so a version between the two constants gets revision 2.
    // Revision and size must change together, as NDIS reads the record by its header.
    if (DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_660) {
        rss.Revision = NDIS_RECEIVE_SCALE_CAPABILITIES_REVISION_3;
        rss.Size = NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES_REVISION_3;
    } else if (DriverContext->NdisVersion >= G7NIC_NDIS_VERSION_630) {
        rss.Revision = NDIS_RECEIVE_SCALE_CAPABILITIES_REVISION_2;
        rss.Size = NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES_REVISION_2;
    } else {
        rss.Revision = NDIS_RECEIVE_SCALE_CAPABILITIES_REVISION_1;
        rss.Size = NDIS_SIZEOF_RECEIVE_SCALE_CAPABILITIES_REVISION_1;
    }

    // A zeroed row would name filter 0 and entry 0: removing the filters before
    // initialisation marks the rows would then remove filters the adapter never set.
    for (NicIpFilterRow& row : nic->IpFilters) {
        row.Ipv4FilterId = G7NIC_IP_FILTER_UNUSED;
        row.Ipv6FilterId = G7NIC_IP_FILTER_UNUSED;
        row.MacEntryIndex = G7NIC_IP_FILTER_UNUSED;
    }

    nic->VSwitch = (G7NIC_VSWITCH_CTX*)NdisAllocateMemoryWithTagPriority(AdapterHandle, sizeof(G7NIC_VSWITCH_CTX),
                                                                         kVSwitchTag, NormalPoolPriority);
    if (nic->VSwitch == NULL) {
        G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u]  default vswitch allocation failed\n", number);
        // No other block hangs on the context yet, so freeing it alone undoes everything.
        NdisFreeMemory(nic, 0, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(nic->VSwitch, sizeof(G7NIC_VSWITCH_CTX));

    *Adapter = nic;
    return STATUS_SUCCESS;
}

// Frees blocks that may never have been allocated, so it also serves a partly initialised adapter.
// Any NicCtxTable entry must be cleared and address look-ups must have ended before the call, or
// they would reach freed memory. The add-device context is left alone, as it lasts until the
// device is removed.
NTSTATUS G7Nic_NicFree(NicCtx* Adapter)
{
    if (Adapter == NULL) return STATUS_INVALID_PARAMETER;
    _FreeNdisBlock(Adapter->NdkCapabilities);
    _FreeNdisBlock(Adapter->Rss.HashKey);
    _FreeNdisBlock(Adapter->Rss.IndirectionTable);
    _FreeNdisBlock(Adapter->Rss.EntryTable);
    // Takes the whole adapter, so it has to run while the context still exists.
    PfVf_Pf_FreeArea(Adapter);
    _FreeNdisBlock(Adapter->VSwitch);
    NdisFreeMemory(Adapter, 0, 0);
    return STATUS_SUCCESS;
}
