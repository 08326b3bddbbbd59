// Adapter configuration over the machine's registry: each configuration handle is an
// open key on the adapter's driver key, and owns every parameter and address NDIS
// returned through it until it is closed.

#include <cstdio>

#include "g7/faults.h"
#include "g7/handles.h"
#include "g7/pool.h"
#include "g7/verifier.h"
#include "host.h"

using namespace g7;

namespace {

// Gives miniports access to the registry values under their adapter's driver key. Opening makes a
// pool block that serves as the handle and puts it in the machine's set of open configurations;
// reads, writes and the close first look the handle up in that set under the NDIS lock. What a
// read returns is copied into pool memory chained to the block, so the driver's pointers stay good
// until the close frees the chain. Reads and writes answer through *Status, and a read that fails
// leaves its output pointer null. The entry points are for PASSIVE_LEVEL.
constexpr ULONG kConfigTag = 'fcdN';  // "Ndcf"

// One value NDIS handed out through a handle; its data follows it.
struct ConfigAllocation {
    // Newest first; NdisCloseConfiguration walks the chain to free it.
    ConfigAllocation* next;
    // The driver is given the address of this member, not of the allocation, and string or binary
    // buffers in it point just behind the struct. The allocation must therefore stay where it is
    // until the close.
    NDIS_CONFIGURATION_PARAMETER parameter;
};

// The block's own address is the handle the driver holds. Being in the configurations set is what
// makes it valid; the magic is set at open and cleared at close.
struct ConfigBlock {
    ULONG magic;
    HANDLE key;
    ConfigAllocation* allocations;
};

// The handle is looked up, never read, until it is known to be open.
ConfigBlock* BlockFromHandle(NDIS_HANDLE handle, const char* call)
{
    MachineState& m = CurrentState();
    std::lock_guard<std::mutex> lk(NdisLock());
    // The lock covers the lookup only, so a handle must not be closed while another call is still
    // using its block.
    if (NdisStateLocked(m).configurations.count(handle) == 0)
        BugCheck(kDriverVerifierDetectedViolation, "%s: %p is not an open configuration handle", call, handle);
    return static_cast<ConfigBlock*>(handle);
}

// A value of the block's lifetime with `data_bytes` of room behind the parameter.
ConfigAllocation* Allocate(ConfigBlock* block, size_t data_bytes, const void* caller)
{
    // Struct and data share one pool block, so a single PoolFree releases both. The caller is the
    // entry point's own return address, since one taken here would point back into this code.
    auto* a = static_cast<ConfigAllocation*>(
        PoolAllocate(false, sizeof(ConfigAllocation) + data_bytes, kConfigTag, true, nullptr, caller));
    // On failure the chain is untouched, and the callers turn the null into NDIS_STATUS_RESOURCES.
    if (a == nullptr) return nullptr;
    // Linked before it is filled, so the close frees it without the reader having to do more.
    a->next = block->allocations;
    block->allocations = a;
    return a;
}

void* DataOf(ConfigAllocation* a) { return a + 1; }

// Reads a value of the key: its type and bytes. False when there is none (or the
// registry refused).
bool QueryValue(HANDLE key, PNDIS_STRING name, ULONG* type, std::vector<uint8_t>* data)
{
    ULONG needed = 0;
    // The first query has no buffer and only asks for the size, so a "too small" status is the
    // good outcome here. Anything else, such as a missing value, ends the read.
    NTSTATUS status = ZwQueryValueKey(key, name, KeyValuePartialInformation, nullptr, 0, &needed);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) return false;
    std::vector<uint8_t> buffer(needed);
    // This can still fail although the size was just obtained, for example when the value was
    // deleted or grew in between.
    status = ZwQueryValueKey(key, name, KeyValuePartialInformation, buffer.data(), needed, &needed);
    if (!NT_SUCCESS(status)) return false;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    *type = info->Type;
    // DataLength counts the value's bytes without the information header, so a REG_DWORD arrives
    // as four bytes. They are copied out because info points into the local buffer.
    data->assign(info->Data, info->Data + info->DataLength);
    return true;
}

// The characters of a REG_SZ value without its terminator(s).
std::u16string StringOf(const std::vector<uint8_t>& data)
{
    // An odd last byte is dropped: 7 bytes give 3 characters.
    std::u16string s(data.size() / sizeof(WCHAR), u'\0');
    memcpy(s.data(), data.data(), s.size() * sizeof(WCHAR));
    while (!s.empty() && s.back() == u'\0') s.pop_back();
    return s;
}

// Returns -1 for anything but a hexadecimal digit, so callers test for a negative result.
int HexDigit(WCHAR c)
{
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

NDIS_STATUS SetValue(HANDLE key, PNDIS_STRING name, ULONG type, const void* data, size_t bytes)
{
    // The registry takes a ULONG length; a larger size is refused here because the cast below
    // would cut it.
    if (bytes > MAXULONG) return NDIS_STATUS_INVALID_PARAMETER;
    NTSTATUS status = ZwSetValueKey(key, name, 0, type, const_cast<void*>(data), static_cast<ULONG>(bytes));
    return NT_SUCCESS(status) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

}  // namespace

NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisOpenConfigurationEx");
    if (ConfigObject == nullptr || ConfigurationHandle == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
    *ConfigurationHandle = nullptr;
    if (!NdisHeaderValid(ConfigObject->Header, NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT,
                         {NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1}))
        return NDIS_STATUS_INVALID_PARAMETER;
    // Only adapters have a configuration here; filter-instance configuration is not a
    // miniport's to open.
    NdisAdapter* adapter = NdisAdapterFromHandle(ConfigObject->NdisHandle, "NdisOpenConfigurationEx");
    if (ConfigObject->Flags & NDIS_CONFIG_FLAG_FILTER_INSTANCE_CONFIGURATION) return NDIS_STATUS_INVALID_PARAMETER;
    NTSTATUS injected;
    // Comes before the key is opened, so an injected failure has nothing to undo.
    if (ShouldFail("NdisOpenConfigurationEx", &injected)) return injected;

    // A local copy, because UNICODE_STRING wants a writable buffer. Its lengths are in bytes and
    // count no terminator.
    std::u16string path = adapter->key_path;
    UNICODE_STRING name{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    // Made with the device; created again if a test deleted it.
    NTSTATUS status = ZwCreateKey(&key, KEY_READ | KEY_WRITE, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    if (!NT_SUCCESS(status)) return NDIS_STATUS_FAILURE;
    auto* block = static_cast<ConfigBlock*>(
        PoolAllocate(false, sizeof(ConfigBlock), kConfigTag, true, nullptr, __builtin_return_address(0)));
    // No block owns the key yet, so it has to be closed here.
    if (block == nullptr) {
        ZwClose(key);
        return NDIS_STATUS_RESOURCES;
    }
    block->magic = kNdisConfigMagic;
    block->key = key;
    block->allocations = nullptr;
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // Inserted only once every field is set, because from here on BlockFromHandle accepts the
        // handle.
        NdisStateLocked(CurrentState()).configurations.insert(block);
    }
    *ConfigurationHandle = block;
    return NDIS_STATUS_SUCCESS;
}

VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisCloseConfiguration");
    ConfigBlock* block = BlockFromHandle(ConfigurationHandle, "NdisCloseConfiguration");
    {
        std::lock_guard<std::mutex> lk(NdisLock());
        // Taken out of the set before anything is freed, so a later call with the closed handle
        // stops in BlockFromHandle instead of reading freed memory.
        NdisStateLocked(CurrentState()).configurations.erase(block);
    }
    // NDIS closes what it opened whatever happens: through ZwClose an injected
    // failure would leave the key open behind a handle nobody holds.
    HandleClose(block->key);
    for (ConfigAllocation* a = block->allocations; a != nullptr;) {
        // The link must be read before the free, since it lies in the memory being released.
        ConfigAllocation* next = a->next;
        PoolFree(a, kConfigTag, nullptr);
        a = next;
    }
    block->magic = 0;
    PoolFree(block, kConfigTag, nullptr);
}

VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword, NDIS_PARAMETER_TYPE ParameterType)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisReadConfiguration");
    ConfigBlock* block = BlockFromHandle(ConfigurationHandle, "NdisReadConfiguration");
    *ParameterValue = nullptr;
    NTSTATUS injected;
    if (ShouldFail("NdisReadConfiguration", &injected)) {
        *Status = injected;
        return;
    }
    *Status = NDIS_STATUS_FAILURE;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
    // From here a plain return means "failed": *Status is already NDIS_STATUS_FAILURE and
    // *ParameterValue null, and only a completed case overwrites both.
    if (Keyword == nullptr || !QueryValue(block->key, Keyword, &type, &data)) return;
    const void* caller = __builtin_return_address(0);
    bool wants_integer = ParameterType == NdisParameterInteger || ParameterType == NdisParameterHexInteger;

    switch (type) {
    case REG_DWORD: {
        // A number stored as a number is returned as one whatever type was asked for.
        if (data.size() != sizeof(ULONG) || ParameterType == NdisParameterBinary) return;
        ConfigAllocation* a = Allocate(block, 0, caller);
        if (a == nullptr) {
            *Status = NDIS_STATUS_RESOURCES;
            return;
        }
        // Reported as a plain integer even for a hex-integer read, unlike the text case below,
        // which echoes the requested type.
        a->parameter.ParameterType = NdisParameterInteger;
        memcpy(&a->parameter.ParameterData.IntegerData, data.data(), sizeof(ULONG));
        *ParameterValue = &a->parameter;
        *Status = NDIS_STATUS_SUCCESS;
        return;
    }
    case REG_SZ:
    case REG_EXPAND_SZ: {
        std::u16string text = StringOf(data);
        if (wants_integer) {
            // Advanced properties keep numbers as text: decimal, or hexadecimal for a
            // hex-integer read.
            UNICODE_STRING s{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                             static_cast<USHORT>(text.size() * sizeof(WCHAR)), text.data()};
            // The requested type picks the base: the text "10" reads as 10 for an integer and as
            // 16 for a hex integer.
            ULONG value = 0;
            if (text.empty() ||
                !NT_SUCCESS(RtlUnicodeStringToInteger(&s, ParameterType == NdisParameterHexInteger ? 16 : 10,
                                                      &value)))
                return;
            ConfigAllocation* a = Allocate(block, 0, caller);
            if (a == nullptr) {
                *Status = NDIS_STATUS_RESOURCES;
                return;
            }
            a->parameter.ParameterType = ParameterType;
            a->parameter.ParameterData.IntegerData = value;
            *ParameterValue = &a->parameter;
            *Status = NDIS_STATUS_SUCCESS;
            return;
        }
        if (ParameterType != NdisParameterString && ParameterType != NdisParameterMultiString) return;
        size_t bytes = text.size() * sizeof(WCHAR);
        // Length and MaximumLength are USHORTs and the latter includes one more character. 32766
        // characters need 65534 bytes and pass; 32767 need 65536 and fail.
        if (bytes + sizeof(WCHAR) > MAXUSHORT) return;
        ConfigAllocation* a = Allocate(block, bytes + sizeof(WCHAR), caller);
        if (a == nullptr) {
            *Status = NDIS_STATUS_RESOURCES;
            return;
        }
        memcpy(DataOf(a), text.data(), bytes);
        // A single string is reported as a string even when a multi-string was asked for.
        a->parameter.ParameterType = NdisParameterString;
        // Length leaves out the extra character and MaximumLength counts it: "abc" gives 6 and 8.
        a->parameter.ParameterData.StringData = {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + sizeof(WCHAR)),
                                                 static_cast<PWCH>(DataOf(a))};
        *ParameterValue = &a->parameter;
        *Status = NDIS_STATUS_SUCCESS;
        return;
    }
    case REG_MULTI_SZ: {
        if (ParameterType != NdisParameterString && ParameterType != NdisParameterMultiString) return;
        size_t chars = data.size() / sizeof(WCHAR);
        // The strings with their terminators; the list's own terminator is not counted.
        std::u16string list(chars, u'\0');
        memcpy(list.data(), data.data(), chars * sizeof(WCHAR));
        while (list.size() >= 2 && list[list.size() - 1] == u'\0' && list[list.size() - 2] == u'\0') list.pop_back();
        // For "a", "b" the registry holds five characters, a 0 b 0 0. The loop drops the last,
        // leaving four, so Length is 8 and MaximumLength 10.
        size_t bytes = list.size() * sizeof(WCHAR);
        if (bytes + sizeof(WCHAR) > MAXUSHORT) return;
        ConfigAllocation* a = Allocate(block, bytes + sizeof(WCHAR), caller);
        if (a == nullptr) {
            *Status = NDIS_STATUS_RESOURCES;
            return;
        }
        memcpy(DataOf(a), list.data(), bytes);
        a->parameter.ParameterType = NdisParameterMultiString;
        a->parameter.ParameterData.StringData = {static_cast<USHORT>(bytes), static_cast<USHORT>(bytes + sizeof(WCHAR)),
                                                 static_cast<PWCH>(DataOf(a))};
        *ParameterValue = &a->parameter;
        *Status = NDIS_STATUS_SUCCESS;
        return;
    }
    case REG_BINARY: {
        if (ParameterType != NdisParameterBinary || data.size() > MAXUSHORT) return;
        ConfigAllocation* a = Allocate(block, data.size(), caller);
        if (a == nullptr) {
            *Status = NDIS_STATUS_RESOURCES;
            return;
        }
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes. An empty value still succeeds, with length 0.
        if (!data.empty()) memcpy(DataOf(a), data.data(), data.size());
        a->parameter.ParameterType = NdisParameterBinary;
        a->parameter.ParameterData.BinaryData = {static_cast<USHORT>(data.size()), DataOf(a)};
        *ParameterValue = &a->parameter;
        *Status = NDIS_STATUS_SUCCESS;
        return;
    }
    // Other registry types, such as REG_QWORD, keep the failure status and null pointer set above.
    default:
        return;
    }
}

VOID NdisWriteConfiguration(PNDIS_STATUS Status, NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                            PNDIS_CONFIGURATION_PARAMETER ParameterValue)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisWriteConfiguration");
    ConfigBlock* block = BlockFromHandle(ConfigurationHandle, "NdisWriteConfiguration");
    if (Keyword == nullptr || ParameterValue == nullptr) {
        *Status = NDIS_STATUS_INVALID_PARAMETER;
        return;
    }
    NTSTATUS injected;
    if (ShouldFail("NdisWriteConfiguration", &injected)) {
        *Status = injected;
        return;
    }
    const NDIS_CONFIGURATION_PARAMETER& p = *ParameterValue;
    // Read as the 32-bit number it is: a driver may hand over any value there.
    ULONG type;
    memcpy(&type, &p.ParameterType, sizeof(type));
    switch (type) {
    case NdisParameterInteger:
    // Both integer kinds are stored as REG_DWORD, so a value written as a hex integer reads back
    // as NdisParameterInteger.
    case NdisParameterHexInteger:
        *Status = SetValue(block->key, Keyword, REG_DWORD, &p.ParameterData.IntegerData, sizeof(ULONG));
        return;
    case NdisParameterString: {
        // The driver's string is counted and need not be terminated. The copy supplies the
        // terminator REG_SZ should have: "abc" is stored as 8 bytes, and an empty string as 2.
        std::u16string text(p.ParameterData.StringData.Length / sizeof(WCHAR), u'\0');
        if (!text.empty()) memcpy(text.data(), p.ParameterData.StringData.Buffer, text.size() * sizeof(WCHAR));
        *Status = SetValue(block->key, Keyword, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        return;
    }
    case NdisParameterMultiString: {
        std::u16string list(p.ParameterData.StringData.Length / sizeof(WCHAR), u'\0');
        if (!list.empty()) memcpy(list.data(), p.ParameterData.StringData.Buffer, list.size() * sizeof(WCHAR));
        // Every string ends with its terminator and the list with an empty one.
        if (list.empty() || list.back() != u'\0') list.push_back(u'\0');
        // Added in every case, so an empty list is stored as two terminators. "a", 0, "b" gains
        // two characters here and "a", 0, "b", 0 gains one, both ending up as five.
        list.push_back(u'\0');
        *Status = SetValue(block->key, Keyword, REG_MULTI_SZ, list.data(), list.size() * sizeof(WCHAR));
        return;
    }
    case NdisParameterBinary:
        *Status = SetValue(block->key, Keyword, REG_BINARY, p.ParameterData.BinaryData.Buffer,
                           p.ParameterData.BinaryData.Length);
        return;
    // An unknown type is refused without touching the registry.
    default:
        *Status = NDIS_STATUS_INVALID_PARAMETER;
        return;
    }
}

VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "NdisReadNetworkAddress");
    ConfigBlock* block = BlockFromHandle(ConfigurationHandle, "NdisReadNetworkAddress");
    *NetworkAddress = nullptr;
    *NetworkAddressLength = 0;
    NTSTATUS injected;
    if (ShouldFail("NdisReadNetworkAddress", &injected)) {
        *Status = injected;
        return;
    }
    *Status = NDIS_STATUS_FAILURE;
    std::u16string keyword = u"NetworkAddress";
    UNICODE_STRING name{static_cast<USHORT>(keyword.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(keyword.size() * sizeof(WCHAR)), keyword.data()};
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
    // Only text is taken as an address; a binary or numeric value counts as a failure.
    if (!QueryValue(block->key, &name, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ)) return;

    // Pairs of hexadecimal digits, one per byte, optionally separated by '-' or ':'.
    std::u16string text = StringOf(data);
    // Parsed into a local buffer first, so malformed text leaves no allocation on the block.
    uint8_t bytes[NDIS_MAX_PHYS_ADDRESS_LENGTH];
    size_t count = 0;
    for (size_t i = 0; i < text.size();) {
        // One separator is skipped, and only after a byte. A leading or doubled one reaches
        // HexDigit and fails the read.
        if (count != 0 && (text[i] == u'-' || text[i] == u':')) i++;
        // Both digits must be there, which refuses a lone last digit ("001") and a trailing
        // separator ("00-").
        if (i + 1 >= text.size()) return;
        int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        // Text with more bytes than the longest address is refused, not cut short.
        if (high < 0 || low < 0 || count == sizeof(bytes)) return;
        // The first digit is the high half: 'A' and '5' give 10 << 4 | 5, which is 0xA5.
        bytes[count++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    // Reached with no bytes when the value is empty or holds only terminators.
    if (count == 0) return;
    ConfigAllocation* a = Allocate(block, count, __builtin_return_address(0));
    if (a == nullptr) {
        *Status = NDIS_STATUS_RESOURCES;
        return;
    }
    a->parameter.ParameterType = NdisParameterBinary;
    // The driver gets only the data pointer and length, not this parameter; the memory belongs to
    // the handle and goes when it is closed.
    a->parameter.ParameterData.BinaryData = {static_cast<USHORT>(count), DataOf(a)};
    memcpy(DataOf(a), bytes, count);
    *NetworkAddress = DataOf(a);
    *NetworkAddressLength = static_cast<UINT>(count);
    *Status = NDIS_STATUS_SUCCESS;
}
