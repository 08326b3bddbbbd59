// Registry work: the service's start type.
//
// TODO(registry, persistent targets and registry backup): the driver-key helpers, the
// PersistentTargets entries and their target ids, and the backup copy come with that
// work; until then no target id is reserved and no backup is taken.
#include "driver/registry.h"

NTSTATUS SetServiceDemandStart(PCUNICODE_STRING serviceKeyPath)
{
    if (serviceKeyPath == NULL || serviceKeyPath->Buffer == NULL) return STATUS_INVALID_PARAMETER;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, const_cast<PUNICODE_STRING>(serviceKeyPath),
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key = NULL;
    NTSTATUS status = ZwOpenKey(&key, KEY_SET_VALUE, &attributes);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"Start");
    ULONG demandStart = 3;
    status = ZwSetValueKey(key, &name, 0, REG_DWORD, &demandStart, sizeof(demandStart));
    ZwClose(key);
    return status;
}

NTSTATUS ReserveTargetIdForPersistentTargets(iSCSIHBAExtension* extension)
{
    UNREFERENCED_PARAMETER(extension);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS QviscsiTakeRegistryBackup(iSCSIHBAExtension* extension)
{
    UNREFERENCED_PARAMETER(extension);
    return STATUS_NOT_IMPLEMENTED;
}
