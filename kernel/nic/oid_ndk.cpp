// The NDK rows of the OID table.
#include "nic/oid_ndk.h"

#include "nic/adapter.h"

// TODO(OID requests: the NDK adapter-state report)
NTSTATUS G7Nic_QueueNdkAdapterStateChange(NicCtx*, UCHAR, ULONG) { return STATUS_NOT_SUPPORTED; }
