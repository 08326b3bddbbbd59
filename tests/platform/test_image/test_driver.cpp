// A minimal driver image for the platform's loader tests. Its global counts the
// DriverEntry calls this copy of the image has seen; the service name picks a
// behaviour: "leaky" leaves a pool block behind, "failing" fails DriverEntry,
// "stray-timer" leaves a timer armed with a DPC in the image.
#include "wdm.h"

namespace {

LONG g_entries = 0;
PVOID g_block = nullptr;
bool g_leaky = false;
KTIMER g_timer;
KDPC g_dpc;

void TimerDpc(PKDPC, PVOID, PVOID, PVOID) {}

bool ServiceIs(PUNICODE_STRING path, const char* name)
{
    size_t n = strlen(name);
    size_t chars = path->Length / sizeof(WCHAR);
    if (chars < n) return false;
    for (size_t i = 0; i < n; i++)
        if (path->Buffer[chars - n + i] != static_cast<WCHAR>(name[i])) return false;
    return true;
}

void Unload(PDRIVER_OBJECT)
{
    if (!g_leaky) ExFreePoolWithTag(g_block, 'rDsT');
}

}  // namespace

// The test reads the count back through the driver object's extension field.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    if (ServiceIs(RegistryPath, "failing")) return STATUS_DEVICE_DOES_NOT_EXIST;
    // The service key exists when a driver starts, as the loader made it.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, RegistryPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) return status;
    ZwClose(key);
    g_leaky = ServiceIs(RegistryPath, "leaky");
    if (ServiceIs(RegistryPath, "stray-timer")) {
        KeInitializeTimer(&g_timer);
        KeInitializeDpc(&g_dpc, TimerDpc, nullptr);
        LARGE_INTEGER due;
        due.QuadPart = -600LL * 10'000'000;
        KeSetTimer(&g_timer, due, &g_dpc);
    }
    g_entries++;
    g_block = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, 'rDsT');
    if (g_block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    DriverObject->DriverUnload = Unload;
    DriverObject->DriverSection = &g_entries;
    return STATUS_SUCCESS;
}
