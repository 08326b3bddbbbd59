// The host identifier (HOSTID) of the Connect data: one per host NQN on this machine.
//
// Subsystems key reservations, access lists and host tracking on it, so it must stay the
// same for a host whatever carries its connections: every adapter, any firmware, any
// setting, every start of the driver and the crash-dump load. It is made from a random
// identity the driver keeps in its service key (made once, on the first load that finds
// none) and the host NQN. The crash-dump load reads no registry: the normal load records
// the boot target's identifier in the dump context.
#include <bcrypt.h>

#include "trace.h"

#include "controller.h"

namespace {

constexpr WCHAR kIdentityValue[] = u"HostIdentity";
constexpr WCHAR kParametersKey[] = u"Parameters";
constexpr ULONG kIdentityBytes = sizeof(NvmeDriver.HostIdentity);

NTSTATUS _CreateKey(HANDLE root, PUNICODE_STRING name, HANDLE* key)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, root, NULL);
    ULONG disposition = 0;
    return ZwCreateKey(key, KEY_READ | KEY_WRITE, &attributes, 0, NULL, REG_OPTION_NON_VOLATILE, &disposition);
}

// The service key's Parameters subkey, made when missing.
NTSTATUS _OpenParameters(PUNICODE_STRING registryPath, HANDLE* key)
{
    *key = NULL;
    if (registryPath == NULL || registryPath->Buffer == NULL) return STATUS_INVALID_PARAMETER;
    HANDLE service = NULL;
    NTSTATUS status = _CreateKey(NULL, registryPath, &service);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING parameters = RTL_CONSTANT_STRING(kParametersKey);
    status = _CreateKey(service, &parameters, key);
    ZwClose(service);
    return status;
}

// The identity kept in the key: TRUE when a whole one was there.
bool _ReadIdentity(HANDLE key, UCHAR identity[kIdentityBytes])
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(kIdentityValue);
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + kIdentityBytes];
    ULONG returned = 0;
    const NTSTATUS status =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &returned);
    if (!NT_SUCCESS(status)) return false;
    const auto* value = reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    if (value->Type != REG_BINARY || value->DataLength != kIdentityBytes) return false;
    RtlCopyMemory(identity, value->Data, kIdentityBytes);
    return true;
}

void _Mix(ULONG64* hash, UCHAR byte)
{
    *hash ^= byte;
    *hash *= 0x100000001b3ull;
}

}  // namespace

void NVMeLoadHostIdentity(PUNICODE_STRING RegistryPath)
{
    HANDLE key = NULL;
    NTSTATUS status = _OpenParameters(RegistryPath, &key);
    if (NT_SUCCESS(status) && _ReadIdentity(key, NvmeDriver.HostIdentity)) {
        ZwClose(key);
        NvmeDriver.HostIdentityKept = TRUE;
        return;
    }
    // The first load on this machine (or the value was damaged): a new identity, kept for
    // every later one.
    UCHAR identity[kIdentityBytes];
    NTSTATUS made = BCryptGenRandom(NULL, identity, sizeof(identity), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!NT_SUCCESS(made)) {
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER, "no random host identity: %#x", static_cast<unsigned>(made));
        if (key != NULL) ZwClose(key);
        return;
    }
    RtlCopyMemory(NvmeDriver.HostIdentity, identity, sizeof(identity));
    NvmeDriver.HostIdentityKept = TRUE;
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name = RTL_CONSTANT_STRING(kIdentityValue);
        status = ZwSetValueKey(key, &name, 0, REG_BINARY, identity, sizeof(identity));
        ZwClose(key);
    }
    if (!NT_SUCCESS(status))
        NVME_TRACE(TRACE_LEVEL_ERROR, NVME_TRACE_DRIVER,
                   "host identity not kept (%#x): the host identifiers last only this load",
                   static_cast<unsigned>(status));
}

void NVMeHostId(NvmeDeviceExtension* extension, const NvmeTargetSlot* slot, UCHAR hostId[16])
{
    // The dump load takes the boot target's, as the normal load recorded it.
    const NvmeDumpContext* dump = extension->DumpContext;
    if (extension->CrashDump && dump != NULL && dump->Signature == NVME_DUMP_CONTEXT_SIGNATURE) {
        RtlCopyMemory(hostId, dump->HostId, sizeof(dump->HostId));
        return;
    }
    // Two 64-bit FNV-1a hashes over the machine's identity and the host NQN: one host NQN,
    // one identifier, and another host NQN of the same machine another one.
    ULONG64 h[2] = {0xcbf29ce484222325ull, 0x84222325cbf29ce4ull};
    for (int k = 0; k < 2; k++) {
        for (UCHAR byte : NvmeDriver.HostIdentity) _Mix(&h[k], byte);
        // The host NQN as the Connect data carries it: two NQNs the wire cannot tell apart
        // are one host to the subsystem.
        for (ULONG i = 0; i < NVME_NQN_WIRE_CHARS && slot->Descriptor.HostNqn[i] != '\0'; i++)
            _Mix(&h[k], static_cast<UCHAR>(slot->Descriptor.HostNqn[i]));
        _Mix(&h[k], static_cast<UCHAR>(k));
    }
    RtlCopyMemory(hostId, h, 16);
    // A version 4 / variant 1 UUID layout, as hosts present their identifiers.
    hostId[6] = static_cast<UCHAR>((hostId[6] & 0x0F) | 0x40);
    hostId[8] = static_cast<UCHAR>((hostId[8] & 0x3F) | 0x80);
}
