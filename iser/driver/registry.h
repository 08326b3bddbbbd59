// The driver's registry work: the service's start type, the device's driver key and
// the persistent targets kept under it.
#pragma once

#include "driver/hba.h"

// "Start" := 3 (demand start) in the service key at the path.
NTSTATUS SetServiceDemandStart(PCUNICODE_STRING serviceKeyPath);
NTSTATUS ReserveTargetIdForPersistentTargets(iSCSIHBAExtension* extension);
NTSTATUS QviscsiTakeRegistryBackup(iSCSIHBAExtension* extension);

// Subkeys and values of the device's driver key; paths are relative to it, 8-bit text.
NTSTATUS CreateDeviceSubKey(iSCSIHBAExtension* extension, const char* path);
NTSTATUS DeleteDeviceSubKey(iSCSIHBAExtension* extension, const char* path);
NTSTATUS DoesSubKeyExist(iSCSIHBAExtension* extension, const char* path);
NTSTATUS SetDeviceSubKeyValue(iSCSIHBAExtension* extension, const char* path, ULONG type, const char* name,
                              const void* data, ULONG size);
// Reads a value into `buffer`; *resultLength its length. STATUS_BUFFER_OVERFLOW when it
// does not fit (nothing copied).
NTSTATUS QueryDeviceSubKeyValue(iSCSIHBAExtension* extension, const char* path, const char* name, PVOID buffer,
                                ULONG size, PULONG resultLength);

// The persistent targets. Each entry stores the whole LoginToTarget input as received
// ("LoginTargetsIn"), the initiator's CHAP secret ("Ckey") and the target id.
constexpr ULONG ISER_PERSISTENT_MAX_SUFFIX = 66;
// The largest LoginToTarget input an entry keeps.
constexpr ULONG ISER_PERSISTENT_INPUT_MAX = 0x10000;

NTSTATUS AddPersistentKey(iSCSIHBAExtension* extension, const UCHAR* input, ULONG inputSize);
// The first free "name#NN" (00 to 65) in `out` (at least 260 bytes); NN = 66 when all exist.
NTSTATUS GetUniqueTargetKeyName(iSCSIHBAExtension* extension, const char* targetName, char* out, ULONG outSize);
// The counted UTF-16 target name of the WMI classes (u16 byte count, then characters).
BOOLEAN IsPersistentTarget(iSCSIHBAExtension* extension, const UCHAR* countedName, ULONG available);
NTSTATUS RemovePersistentTarget(iSCSIHBAExtension* extension, const UCHAR* countedName, ULONG available);

// The persistent logins block: with a null buffer the number of entries; otherwise the
// records appended from offset 8 (each 1,753 bytes, 8-aligned) while they fit in
// `size`, answering the bytes used.
ULONG GetTargetLoginInfo(iSCSIHBAExtension* extension, PUCHAR buffer, ULONG size);
constexpr ULONG ISER_PERSISTENT_LOGIN_RECORD = 1753;
// One record from a stored input of `inputSize` bytes; every length is checked against
// the input and the record.
void FillPersistentLoginInfo(PUCHAR record, const UCHAR* input, ULONG inputSize);
// A login record's fields from a stored input; FALSE when a length does not fit the
// input or the record's fields.
BOOLEAN FillLoginFromPersistent(struct plogin* login, const UCHAR* input, ULONG inputSize);
// The target name of a LoginToTarget input, as FillLoginFromPersistent takes it; FALSE
// when it has none.
BOOLEAN LoginInputTargetName(const UCHAR* input, ULONG inputSize, char* out, ULONG outSize);
// The start-up logins of the stored entries, in index order (a work item queued at
// initialisation); an entry whose target id is marked logging in already is left alone.
IO_WORKITEM_ROUTINE LoginToPersistentTargets;
// Queues one stored entry's login (type 4, recovery completion, ten retries) under its
// target id; ids above 64 are refused with an event.
void DoPersistentLogin(iSCSIHBAExtension* extension, const UCHAR* input, ULONG inputSize, ULONG targetId,
                       const char* secret);

// The backup: the driver key copied (values and subkeys) under the offload driver's
// service key, in a subkey named by the permanent MAC address; only when the boot
// address is configured.
BOOLEAN IsSourceIPAddressConfigured(iSCSIHBAExtension* extension);
NTSTATUS CRegCopyKey(HANDLE source, HANDLE destination);
NTSTATUS CRegDeleteKey(HANDLE key);

// The advanced properties that show the boot configuration ("Ndi\params") and their
// keyword values; the work item runs UpdateNdiParams when the watchdog finds
// registryToBeUpdated set.
NTSTATUS SetDeviceKeyValue(iSCSIHBAExtension* extension, ULONG type, const char* name, const void* data, ULONG size);
// Deletes every subkey under the path, keeping the path itself.
NTSTATUS DeleteSubKeys(iSCSIHBAExtension* extension, const char* path);
NTSTATUS SetTcpAckParams(iSCSIHBAExtension* extension);
NTSTATUS UpdateNdiParams(iSCSIHBAExtension* extension);
IO_WORKITEM_ROUTINE UpdateNdiParamsWorkItem;
