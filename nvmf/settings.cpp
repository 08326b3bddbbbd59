// The driver's settings: six values under the service's Parameters\Device key, read
// as REG_DWORD and kept only within their ranges, and three caps of the RDMA endpoint
// library written as text in the device's driver key.
#include "trace.h"

#include "frame.h"

namespace {

struct SettingRow {
    const char* name;
    ULONG NvmeDeviceExtension::*field;
    ULONG minimum;
    ULONG maximum;
};

constexpr SettingRow kSettings[] = {
    {"Namespaces", &NvmeDeviceExtension::Namespaces, 1, 128},
    {"MaxTXSize", &NvmeDeviceExtension::MaxTXSize, 4096, 0x100000},
    {"AdQEntries", &NvmeDeviceExtension::AdQEntries, 2, 4096},
    {"IoQEntries", &NvmeDeviceExtension::IoQEntries, 2, 4096},
    {"IntCoalescingTime", &NvmeDeviceExtension::IntCoalescingTime, 0, 255},
    {"IntCoalescingEntries", &NvmeDeviceExtension::IntCoalescingEntries, 0, 255},
};

struct DeviceValueRow {
    PCWSTR name;
    ULONG NvmeDeviceExtension::*field;
    const char* trace;
    // The endpoint library keeps the two depth caps as 16-bit values, so a depth cap
    // must lie in 1 to 0xFFFF; a value outside leaves the field unset (the default).
    bool depth;
};

constexpr DeviceValueRow kDeviceValues[] = {
    {u"MaxRqDepth", &NvmeDeviceExtension::MaxRqDepth, "NVMeReadAllRegistryKeys: MaxRqDepth:%u\n", true},
    {u"MaxSqDepth", &NvmeDeviceExtension::MaxSqDepth, "NVMeReadAllRegistryKeys: MaxSqDepth:%u\n", true},
    {u"MaxRegBuffers", &NvmeDeviceExtension::MaxRegBuffers, "NVMeReadAllRegistryKeys: MaxRegisteredBuffers:%u\n",
     false},
};

constexpr ULONG kMaximumDepthCap = 0xFFFF;

}  // namespace

BOOLEAN NVMeReadRegistryDword(NvmeDeviceExtension* extension, PUCHAR buffer, const char* name, ULONG* value)
{
    ULONG length = sizeof(ULONG);
    const BOOLEAN read = StorPortRegistryRead(extension, reinterpret_cast<PUCHAR>(const_cast<char*>(name)), TRUE,
                                              REG_DWORD, buffer, &length);
    if (!read || length == 0) {
        // A setting nobody set reads as a failed read: the default stays and nothing went
        // wrong, so it is neither an error nor worth the event log.
        NVME_TRACE(TRACE_LEVEL_INFORMATION, NVME_TRACE_DRIVER, "Read registry %s: not set, the default stays (ret:%#x)\n",
                   name, read);
        return FALSE;
    }
    ULONG v;
    RtlCopyMemory(&v, buffer, sizeof(v));
    if (v == 0xFFFFFFFF) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "Read registry %s failed, not found\n", name);
        NVMeWriteEventLog(extension->BusInfoDevice, NVME_EVENT_ERROR, "Read registry %s failed, not found\n", name);
        return FALSE;
    }
    *value = v;
    return TRUE;
}

void NVMeReadRegistryParameters(NvmeDeviceExtension* extension)
{
    ULONG length = sizeof(ULONG);
    PUCHAR buffer = StorPortAllocateRegistryBuffer(extension, &length);
    if (buffer == NULL) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "no registry buffer: the settings keep their defaults");
        return;
    }
    for (const SettingRow& row : kSettings) {
        ULONG value = 0;
        if (!NVMeReadRegistryDword(extension, buffer, row.name, &value)) continue;
        if (value >= row.minimum && value <= row.maximum) extension->*row.field = value;
    }
    StorPortFreeRegistryBuffer(extension, buffer);
}

ULONG NVMeQueryDeviceRegistryValue(NvmeDeviceExtension* extension, PCWSTR name, PUCHAR buffer, ULONG size)
{
    HANDLE key = NULL;
    NTSTATUS status = IoOpenDeviceRegistryKey(extension->HwContextDevice, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key);
    if (!NT_SUCCESS(status)) {
        NVME_TRACE(TRACE_LEVEL_VERBOSE, NVME_TRACE_DRIVER, "no driver key: %#x", static_cast<unsigned>(status));
        return 0;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    RtlZeroMemory(buffer, size);
    ULONG returned = 0;
    status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, buffer, size, &returned);
    ZwClose(key);
    // Only a whole answer counts: a value too long for the buffer is not one of ours.
    if (!NT_SUCCESS(status)) return 0;
    return returned < size ? returned : size;
}

BOOLEAN NVMeParseDeviceRegistryNumber(const UCHAR* buffer, ULONG returned, ULONG* value)
{
    *value = 0;
    const ULONG header = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
    if (returned < header || returned > NVME_DEVICE_VALUE_BUFFER) return FALSE;
    KEY_VALUE_FULL_INFORMATION info;
    RtlCopyMemory(&info, buffer, header);
    // Text only, and only what the answer holds: the data's place and length come from
    // the record and must lie inside the bytes returned.
    if (info.Type != REG_SZ) return FALSE;
    if (info.DataOffset < header || ULONG64{info.DataOffset} + info.DataLength > returned) return FALSE;
    const UCHAR* data = buffer + info.DataOffset;
    USHORT characters = 0;
    WCHAR text[NVME_DEVICE_VALUE_BUFFER / sizeof(WCHAR)];
    for (ULONG i = 0; i + 1 < info.DataLength && characters < ARRAYSIZE(text); i += sizeof(WCHAR)) {
        WCHAR c;
        RtlCopyMemory(&c, data + i, sizeof(c));
        if (c == 0) break;
        text[characters++] = c;
    }
    UNICODE_STRING string;
    string.Buffer = text;
    string.Length = static_cast<USHORT>(characters * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    ULONG number = 0;
    if (characters == 0 || !NT_SUCCESS(RtlUnicodeStringToInteger(&string, 0, &number))) return FALSE;
    *value = number;
    return TRUE;
}

void NVMeReadAllRegistryKeys(NvmeDeviceExtension* extension)
{
    auto* buffer = static_cast<PUCHAR>(
        ExAllocatePoolWithTag(NonPagedPoolNx, NVME_DEVICE_VALUE_BUFFER, NVME_TAG_REGISTRY));
    if (buffer == NULL) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "no buffer for the device values");
        return;
    }
    for (const DeviceValueRow& row : kDeviceValues) {
        const ULONG returned = NVMeQueryDeviceRegistryValue(extension, row.name, buffer, NVME_DEVICE_VALUE_BUFFER);
        if (returned == 0) continue;
        ULONG value = 0;
        if (NVMeParseDeviceRegistryNumber(buffer, returned, &value)) {
            if (row.depth && (value == 0 || value > kMaximumDepthCap)) {
                NVME_TRACE(TRACE_LEVEL_WARNING, NVME_TRACE_DRIVER, "depth cap %u is not 1 to 65535: not set", value);
                value = 0;
            }
            extension->*row.field = value;
        }
        NVME_TRACE(TRACE_LEVEL_VERBOSE, NVME_TRACE_DRIVER, row.trace, extension->*row.field);
    }
    ExFreePoolWithTag(buffer, NVME_TAG_REGISTRY);
}
