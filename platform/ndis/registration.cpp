// Miniport driver registration: NdisMRegisterMiniportDriver (with the SetOptions call
// NDIS makes before it returns), NdisSetOptionalHandlers, deregistration, and the unload
// and add-device routines NDIS installs in the miniport's driver object.

#include "host.h"

#include <cstdio>

#include "g7/faults.h"
#include "g7/registry.h"
#include "g7/verifier.h"

using namespace g7;

namespace {

// The NDIS 6 minor versions a miniport may name.
bool KnownMinorVersion(UCHAR minor)
{
    // A minor missing from this list is refused even below the machine's ceiling. With a highest
    // version of 6.50, minor 40 passes, 10 fails here, and 60 passes here but fails the comparison
    // in NdisMRegisterMiniportDriver.
    static const UCHAR kMinors[] = {0, 1, 20, 30, 40, 50, 51, 52, 60, 70, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89};
    for (UCHAR m : kMinors)
        if (m == minor) return true;
    return false;
}

// The caller holds NdisLock, since the set of drivers is scanned in place. Registration refuses a
// second block for the same driver object on a machine, so the first match is the only one; null
// means no miniport is registered for the object.
NdisDriverBlock* FindDriverLocked(MachineState& m, PDRIVER_OBJECT driver)
{
    for (NdisDriverBlock* d : NdisStateLocked(m).drivers)
        if (d->driver_object == driver) return d;
    return nullptr;
}

// The driver object's unload routine while a miniport is registered: the miniport's
// own unload handler, which deregisters.
void NdisUnloadMiniport(PDRIVER_OBJECT DriverObject)
{
    MINIPORT_DRIVER_UNLOAD unload = nullptr;
    {
        // The lock covers only the lookup. The handler is copied out and called once the lock is
        // dropped, because it is expected to call NdisMDeregisterMiniportDriver, which locks the
        // same non-recursive mutex.
        std::lock_guard<std::mutex> lk(NdisLock());
        NdisDriverBlock* d = FindDriverLocked(CurrentState(), DriverObject);
        if (d != nullptr) unload = d->characteristics.UnloadHandler;
    }
    // Deregistration deletes the block, so nothing after this call may read it.
    if (unload != nullptr) unload(DriverObject);
}

// The driver object's AddDevice routine while a miniport is registered, for the PnP
// manager: the adapter takes the lowest free class instance.
NTSTATUS NdisPnpAddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject)
{
    NdisAdapter* adapter = nullptr;
    return NdisAddDevice(*CurrentState().machine, DriverObject, PhysicalDeviceObject, &adapter, -1);
}

// Registration passes its own copy here, not the driver's structure, so a handler beyond the size
// stated in the header counts as missing. SetOptionsHandler is not required: registration skips a
// null one.
bool MandatoryHandlersPresent(const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c)
{
    return c.InitializeHandlerEx != nullptr && c.HaltHandlerEx != nullptr && c.UnloadHandler != nullptr &&
           c.PauseHandler != nullptr && c.RestartHandler != nullptr && c.OidRequestHandler != nullptr &&
           c.SendNetBufferListsHandler != nullptr && c.ReturnNetBufferListsHandler != nullptr &&
           c.CancelSendHandler != nullptr && c.DevicePnPEventNotifyHandler != nullptr &&
           c.ShutdownHandlerEx != nullptr && c.CancelOidRequestHandler != nullptr;
}

}  // namespace

// Works in three stages: it checks and lists the block under NdisLock, runs SetOptions with the
// lock released, then either removes the block or hooks the driver object. The handle is cleared
// early and filled in last, so a failure after the parameter check leaves the caller with null.
NDIS_STATUS NdisMRegisterMiniportDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                                        NDIS_HANDLE MiniportDriverContext,
                                        PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
                                        PNDIS_HANDLE NdisMiniportDriverHandle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMRegisterMiniportDriver");
    (void)RegistryPath;
    if (DriverObject == nullptr || MiniportDriverCharacteristics == nullptr || NdisMiniportDriverHandle == nullptr)
        return NDIS_STATUS_INVALID_PARAMETER;
    *NdisMiniportDriverHandle = nullptr;
    NTSTATUS injected;
    // An injected failure returns before anything is allocated or listed, so there is nothing to
    // undo.
    if (ShouldFail("NdisMRegisterMiniportDriver", &injected)) return injected;

    const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = *MiniportDriverCharacteristics;
    if (!NdisHeaderValid(c.Header, NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                         {NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_1,
                          NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2,
                          NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3}))
        return NDIS_STATUS_BAD_CHARACTERISTICS;

    MachineState& m = CurrentState();
    // The unique_ptr frees the block on the refusals below, until the release that follows the
    // insertion.
    auto block = std::make_unique<NdisDriverBlock>();
    block->machine = &m;
    block->driver_object = DriverObject;
    block->driver_context = MiniportDriverContext;
    // NDIS reads only what the header's size covers; later members read as absent.
    memcpy(&block->characteristics, &c,
           c.Header.Size < sizeof(c) ? static_cast<size_t>(c.Header.Size) : sizeof(c));
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        NdisMachine& n = NdisStateLocked(m);
        UCHAR major = c.MajorNdisVersion, minor = c.MinorNdisVersion;
        // A miniport may ask for less than the machine's highest version but not for more. The
        // minor is held to the ceiling only when the majors are equal.
        if (n.none_accepted || major != NDIS_MINIPORT_MAJOR_VERSION || !KnownMinorVersion(minor) ||
            major > n.highest_major || (major == n.highest_major && minor > n.highest_minor))
            return NDIS_STATUS_BAD_VERSION;
        if (!MandatoryHandlersPresent(block->characteristics)) return NDIS_STATUS_BAD_CHARACTERISTICS;
        // A second block for this object would save NDIS's own hooks as the routines to put back
        // later.
        if (FindDriverLocked(m, DriverObject) != nullptr) return NDIS_STATUS_FAILURE;
        // Set before the block is listed, so the handle is already accepted by
        // NdisSetOptionalHandlers when SetOptions receives it.
        block->in_set_options = true;
        n.drivers.insert(block.get());
    }
    // The set holds plain pointers, so from here the block must be deleted by hand: below if
    // SetOptions fails, otherwise in NdisMDeregisterMiniportDriver.
    NdisDriverBlock* d = block.release();

    // As NDIS does, SetOptions runs before the registration returns, with the driver
    // handle the registration will hand out.
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    // Runs without NdisLock, because the handler may call NdisSetOptionalHandlers, which takes it.
    if (d->characteristics.SetOptionsHandler != nullptr) {
        status = d->characteristics.SetOptionsHandler(d, MiniportDriverContext);
        if (CurrentThread()->irql != PASSIVE_LEVEL)
            BugCheck(kIrqlUnexpectedValue, "MiniportSetOptions returned at %s", IrqlName(CurrentThread()->irql));
    }
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // From here on optional handlers are refused and deregistration is allowed.
        d->in_set_options = false;
        if (status != NDIS_STATUS_SUCCESS) NdisStateLocked(m).drivers.erase(d);
    }
    if (status != NDIS_STATUS_SUCCESS) {
        delete d;
        // Anything but NDIS_STATUS_SUCCESS drops the registration. A success-class code such as
        // NDIS_STATUS_PENDING becomes NDIS_STATUS_FAILURE, so a caller testing with NT_SUCCESS
        // does not take the null handle for a good one.
        return NT_SUCCESS(status) ? NDIS_STATUS_FAILURE : status;
    }

    // The hooks go in only after SetOptions has succeeded, so a failed registration leaves these
    // routines as they were. The old ones must be read before they are overwritten.
    d->saved_unload = DriverObject->DriverUnload;
    if (DriverObject->DriverExtension != nullptr) d->saved_add_device = DriverObject->DriverExtension->AddDevice;
    DriverObject->DriverUnload = NdisUnloadMiniport;
    if (DriverObject->DriverExtension != nullptr) DriverObject->DriverExtension->AddDevice = NdisPnpAddDevice;
    *NdisMiniportDriverHandle = d;
    return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisMDeregisterMiniportDriver");
    NdisDriverBlock* d = NdisDriverFromHandle(NdisMiniportDriverHandle, "NdisMDeregisterMiniportDriver");
    PDRIVER_OBJECT driver = d->driver_object;
    std::set<NdisDeviceRecord*> devices;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // Both checks come before any change. During SetOptions the registering call still uses
        // the block after the handler returns, so it must not be deleted here.
        if (d->in_set_options)
            BugCheck(kDriverVerifierDetectedViolation, "NdisMDeregisterMiniportDriver called from MiniportSetOptions");
        if (!d->adapters.empty())
            BugCheck(kDriverVerifierDetectedViolation, "miniport driver %p deregistered with %zu adapter(s) present",
                     static_cast<void*>(d), d->adapters.size());
        // The block's own machine is used, the one whose set it was inserted into, whichever
        // machine is current now.
        NdisMachine& n = NdisStateLocked(*d->machine);
        n.drivers.erase(d);
        // The driver is going away: a device it left registered would dispatch into
        // unloaded code. NDIS takes it down and the verifier reports it.
        devices.swap(d->devices);
        for (NdisDeviceRecord* r : devices) {
            char text[200];
            snprintf(text, sizeof(text), "device %s of miniport driver %p still registered when the driver unloaded",
                     Utf16ToUtf8(r->name).c_str(),
                     static_cast<void*>(d));
            n.findings.push_back({"ndis", text});
        }
        // Undoes the hooks while the block, which holds the saved routines, still exists.
        NdisRestoreDriverDispatchLocked(d);
        driver->DriverUnload = d->saved_unload;
        if (driver->DriverExtension != nullptr) driver->DriverExtension->AddDevice = d->saved_add_device;
    }
    // The swap left these records owned by the local set alone, so they are taken down after the
    // lock is released. The findings above were written first because they need each record's
    // name.
    for (NdisDeviceRecord* r : devices) {
        NdisDeleteRegisteredDevice(r);
        delete r;
    }
    // The handle is dead from here on.
    delete d;
}

NDIS_STATUS NdisSetOptionalHandlers(NDIS_HANDLE NdisHandle, PNDIS_DRIVER_OPTIONAL_HANDLERS OptionalHandlers)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisSetOptionalHandlers");
    NdisDriverBlock* d = NdisDriverFromHandle(NdisHandle, "NdisSetOptionalHandlers");
    if (OptionalHandlers == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    NTSTATUS injected;
    if (ShouldFail("NdisSetOptionalHandlers", &injected)) return injected;

    // Held to the end of the function, so the flag cannot change between the test and the storing
    // of the handlers.
    std::lock_guard<std::mutex> lk(NdisLock());
    // A driver sets its optional handlers only while NDIS runs its SetOptions.
    if (!d->in_set_options) return NDIS_STATUS_FAILURE;
    const NDIS_OBJECT_HEADER& h = OptionalHandlers->Header;
    // The header's type selects which member of the argument is read. A repeated call with the
    // same type replaces the earlier handlers.
    switch (h.Type) {
    case NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS: {
        const NDIS_MINIPORT_PNP_CHARACTERISTICS& pnp = OptionalHandlers->MiniportPnPCharacteristics;
        if (!NdisHeaderValid(h, h.Type, {NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1}))
            return NDIS_STATUS_INVALID_PARAMETER;
        // NDIS can only remove what it let the driver add.
        if (pnp.MiniportAddDeviceHandler == nullptr || pnp.MiniportRemoveDeviceHandler == nullptr)
            return NDIS_STATUS_INVALID_PARAMETER;
        // Cleared first, then only the revision 1 bytes are copied, so members past that size read
        // as zero.
        d->pnp = NDIS_MINIPORT_PNP_CHARACTERISTICS{};
        memcpy(&d->pnp, &pnp, NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1);
        d->has_pnp = true;
        return NDIS_STATUS_SUCCESS;
    }
    case NDIS_OBJECT_TYPE_NDK_PROVIDER_CHARACTERISTICS: {
        const NDIS_NDK_PROVIDER_CHARACTERISTICS& ndk = OptionalHandlers->NdkProviderCharacteristics;
        if (!NdisHeaderValid(h, h.Type, {NDIS_SIZEOF_NDK_PROVIDER_CHARACTERISTICS_REVISION_1}))
            return NDIS_STATUS_INVALID_PARAMETER;
        if (ndk.OpenNDKAdapterHandler == nullptr || ndk.CloseNDKAdapterHandler == nullptr)
            return NDIS_STATUS_INVALID_PARAMETER;
        d->ndk = ndk;
        // Set after the handlers are stored and only on success, so a rejected structure leaves
        // the earlier state unchanged.
        d->has_ndk = true;
        return NDIS_STATUS_SUCCESS;
    }
    default:
        return NDIS_STATUS_INVALID_PARAMETER;
    }
}
