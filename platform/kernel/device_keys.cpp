// The PnP manager's registry keys of a device: IoOpenDeviceRegistryKey opens the
// hardware or driver key of a physical device object, as PnP bound it. The bindings
// live per machine, keyed by the device object.
#include <map>
#include <mutex>
#include <tuple>

#include "core.h"
#include "g7/faults.h"
#include "g7/machine.h"
#include "g7/registry.h"

namespace g7 {

namespace {

struct DeviceKeyBook {
    std::mutex mu;
    // (machine, device, key type) -> key path.
    std::map<std::tuple<MachineState*, PDEVICE_OBJECT, ULONG>, std::string> keys;
};

DeviceKeyBook& Book()
{
    static DeviceKeyBook book;
    return book;
}

bool KnownKeyType(ULONG type) { return type == PLUGPLAY_REGKEY_DEVICE || type == PLUGPLAY_REGKEY_DRIVER; }

}  // namespace

void RegistryBindDeviceKey(Machine& machine, PDEVICE_OBJECT device, ULONG key_type, std::string_view path)
{
    if (device == nullptr || !KnownKeyType(key_type))
        BugCheck(kPlatformMisuse, "RegistryBindDeviceKey: device %p, key type %u", static_cast<void*>(device), key_type);
    if (!path.empty()) RegistryCreateKey(machine, path);
    DeviceKeyBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto key = std::make_tuple(&machine.state(), device, key_type);
    if (path.empty())
        book.keys.erase(key);
    else
        book.keys[key] = std::string(path);
}

std::string RegistryDeviceKeyPath(Machine& machine, PDEVICE_OBJECT device, ULONG key_type)
{
    DeviceKeyBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.keys.find(std::make_tuple(&machine.state(), device, key_type));
    return it == book.keys.end() ? std::string() : it->second;
}

}  // namespace g7

using namespace g7;

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    NTSTATUS status;
    if (ShouldFail("IoOpenDeviceRegistryKey", &status)) return status;
    if (DeviceObject == nullptr || DeviceRegKey == nullptr) return STATUS_INVALID_PARAMETER;
    *DeviceRegKey = nullptr;
    // The hardware-profile form is only a modifier of the two keys.
    const ULONG type = DevInstKeyType & ~ULONG{PLUGPLAY_REGKEY_CURRENT_HWPROFILE};
    if (!KnownKeyType(type)) return STATUS_INVALID_PARAMETER;
    std::string path;
    {
        DeviceKeyBook& book = Book();
        std::lock_guard<std::mutex> lk(book.mu);
        auto it = book.keys.find(std::make_tuple(&CurrentState(), DeviceObject, type));
        // Only a physical device object PnP enumerated has keys.
        if (it == book.keys.end()) return STATUS_INVALID_DEVICE_REQUEST;
        path = it->second;
    }
    std::u16string wide = Utf8ToUtf16(path);
    UNICODE_STRING name;
    name.Buffer = wide.data();
    name.Length = static_cast<USHORT>(wide.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    return ZwOpenKey(DeviceRegKey, DesiredAccess, &attributes);
}
