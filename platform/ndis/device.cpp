// A miniport's own devices (NdisRegisterDeviceEx): named devices on the miniport's
// driver object with a symbolic link and a reserved extension, whose IRPs NDIS routes
// to the dispatch table the miniport gave for each.

#include <cstring>
#include <map>
#include <memory>

#include "g7/faults.h"
#include "g7/iomgr.h"
#include "host.h"

using namespace g7;

namespace {

constexpr ULONG kNdisDeviceMagic = 0x4E444556;  // "NDEV"
// The device extension starts with NDIS's own part; the reserved extension follows.
constexpr ULONG kReservedOffset = 16;

std::u16string FromCounted(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Devices deregistered while handles were still open on them: the device object lives
// until their last close, and until then NDIS still routes their IRPs and hands out their
// extension (under the NDIS lock).
std::map<std::pair<MachineState*, PDEVICE_OBJECT>, std::unique_ptr<NdisDeviceRecord>>& RetiredLocked()
{
    static auto* retired = new std::map<std::pair<MachineState*, PDEVICE_OBJECT>, std::unique_ptr<NdisDeviceRecord>>();
    return *retired;
}

NdisDeviceRecord* FindRecordLocked(MachineState& m, PDEVICE_OBJECT device)
{
    for (NdisDriverBlock* d : NdisStateLocked(m).drivers)
        for (NdisDeviceRecord* r : d->devices)
            if (r->device == device) return r;
    auto it = RetiredLocked().find({&m, device});
    if (it != RetiredLocked().end() && DeviceLive(device) == false) return it->second.get();
    return nullptr;
}

// The dispatch routine of every major function of a miniport's driver object once it
// has devices of its own: their IRPs go to their table, the others where they went.
NTSTATUS NdisDeviceDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    PDRIVER_DISPATCH dispatch = nullptr;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        MachineState& m = CurrentState();
        if (NdisDeviceRecord* r = FindRecordLocked(m, DeviceObject)) {
            dispatch = r->major_functions[major];
        } else {
            for (NdisDriverBlock* d : NdisStateLocked(m).drivers)
                if (d->driver_object == DeviceObject->DriverObject) dispatch = d->saved_major_functions[major];
        }
    }
    if (dispatch == nullptr || dispatch == NdisDeviceDispatch) dispatch = InvalidDeviceRequest;
    return dispatch(DeviceObject, Irp);
}

}  // namespace

namespace g7 {

// Takes a device NDIS made for a miniport down (link first). The record is the
// caller's to free; the NDIS lock is not held.
void NdisDeleteRegisteredDevice(NdisDeviceRecord* r)
{
    if (!r->link.empty()) {
        UNICODE_STRING link;
        link.Buffer = r->link.data();
        link.Length = link.MaximumLength = static_cast<USHORT>(r->link.size() * sizeof(WCHAR));
        IoDeleteSymbolicLink(&link);
    }
    IoDeleteDevice(r->device);
    r->magic = 0;
}

// Gives the miniport's driver object its saved dispatch table back.
void NdisRestoreDriverDispatchLocked(NdisDriverBlock* d)
{
    if (!d->dispatch_routed) return;
    for (size_t i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        d->driver_object->MajorFunction[i] = d->saved_major_functions[i];
    d->dispatch_routed = false;
}

size_t NdisAdapterDeviceCount(NdisAdapter* adapter)
{
    AdapterOrMisuse(adapter, "NdisAdapterDeviceCount");
    std::lock_guard<std::mutex> lk(NdisLock());
    size_t count = 0;
    for (NdisDeviceRecord* r : adapter->driver->devices)
        if (r->adapter == adapter) count++;
    return count;
}

}  // namespace g7

NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE NdisObjectHandle, PNDIS_DEVICE_OBJECT_ATTRIBUTES DeviceObjectAttributes,
                                 PDEVICE_OBJECT* pDeviceObject, PNDIS_HANDLE NdisDeviceHandle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisRegisterDeviceEx");
    NdisDriverBlock* d = NdisDriverFromHandle(NdisObjectHandle, "NdisRegisterDeviceEx");
    if (pDeviceObject == nullptr || NdisDeviceHandle == nullptr)
        BugCheck(kDriverVerifierDetectedViolation, "NdisRegisterDeviceEx: missing device object or handle output");
    *pDeviceObject = nullptr;
    *NdisDeviceHandle = nullptr;
    const NDIS_DEVICE_OBJECT_ATTRIBUTES* attributes = DeviceObjectAttributes;
    if (attributes == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    // Shipping miniports fill this header with the default object type as well, and
    // NDIS takes them: it goes by the revision and the size.
    const NDIS_OBJECT_HEADER& h = attributes->Header;
    bool type_taken = h.Type == NDIS_OBJECT_TYPE_DEVICE_OBJECT_ATTRIBUTES || h.Type == NDIS_OBJECT_TYPE_DEFAULT;
    if (!type_taken || h.Revision < NDIS_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 ||
        h.Size < NDIS_SIZEOF_DEVICE_OBJECT_ATTRIBUTES_REVISION_1 || attributes->DeviceName == nullptr ||
        attributes->DeviceName->Length == 0)
        return NDIS_STATUS_INVALID_PARAMETER;
    if (attributes->ExtensionSize > MAXULONG - kReservedOffset) return NDIS_STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    if (ShouldFail("NdisRegisterDeviceEx", &status)) return status;

    auto record = std::make_unique<NdisDeviceRecord>();
    record->magic = kNdisDeviceMagic;
    record->machine = d->machine;
    record->driver = d;
    record->adapter = NdisHandlerAdapter();
    if (attributes->MajorFunctions != nullptr)
        memcpy(record->major_functions, attributes->MajorFunctions, sizeof(record->major_functions));

    PDEVICE_OBJECT device = nullptr;
    status = IoCreateDevice(d->driver_object, kReservedOffset + attributes->ExtensionSize, attributes->DeviceName,
                            FILE_DEVICE_NETWORK, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    record->device = device;
    record->name = FromCounted(attributes->DeviceName);
    // Opens are checked against the descriptor the miniport gave, as NDIS creates the
    // device secure with it.
    if (attributes->DefaultSDDLString != nullptr) {
        status = SetDeviceSecurity(device, FromCounted(attributes->DefaultSDDLString));
        if (!NT_SUCCESS(status)) {
            IoDeleteDevice(device);
            return status;
        }
    }
    auto* extension = static_cast<PUCHAR>(device->DeviceExtension);
    memset(extension, 0, kReservedOffset + attributes->ExtensionSize);
    *reinterpret_cast<NdisDeviceRecord**>(extension) = record.get();
    record->extension = attributes->ExtensionSize != 0 ? extension + kReservedOffset : nullptr;

    if (attributes->SymbolicName != nullptr && attributes->SymbolicName->Length != 0) {
        status = IoCreateSymbolicLink(attributes->SymbolicName, attributes->DeviceName);
        if (!NT_SUCCESS(status)) {
            IoDeleteDevice(device);
            return status;
        }
        record->link = FromCounted(attributes->SymbolicName);
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;

    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // Outside the handlers NDIS runs, the device is counted for the driver's one
        // adapter when it has no other.
        if (record->adapter == nullptr && d->adapters.size() == 1) record->adapter = *d->adapters.begin();
        if (!d->dispatch_routed) {
            for (size_t i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++) {
                d->saved_major_functions[i] = d->driver_object->MajorFunction[i];
                d->driver_object->MajorFunction[i] = NdisDeviceDispatch;
            }
            d->dispatch_routed = true;
        }
        d->devices.insert(record.get());
    }
    *pDeviceObject = device;
    *NdisDeviceHandle = record.release();
    return NDIS_STATUS_SUCCESS;
}

VOID NdisDeregisterDeviceEx(NDIS_HANDLE NdisDeviceHandle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisDeregisterDeviceEx");
    MachineState& m = CurrentState();
    auto* r = static_cast<NdisDeviceRecord*>(NdisDeviceHandle);
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        bool found = false;
        for (NdisDriverBlock* d : NdisStateLocked(m).drivers)
            if (d->devices.erase(r) != 0) found = true;
        if (!found)
            BugCheck(kDriverVerifierDetectedViolation, "NdisDeregisterDeviceEx: %p is not an NDIS device handle",
                     NdisDeviceHandle);
    }
    PDEVICE_OBJECT device = r->device;
    NdisDeleteRegisteredDevice(r);
    std::lock_guard<std::mutex> lk(NdisLock());
    RetiredLocked()[{&m, device}].reset(r);
}

PVOID NdisGetDeviceReservedExtension(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::mutex> lk(NdisLock());
    NdisDeviceRecord* r = FindRecordLocked(CurrentState(), DeviceObject);
    return r != nullptr ? r->extension : nullptr;
}
