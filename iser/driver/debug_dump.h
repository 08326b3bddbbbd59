// The iSER driver's debug-detail dump, callback kind 6 of the bus: a text picture of
// one adapter, written with the same bounded append as the NIC's dumps.
#pragma once

#include "ctl/dump_text.h"
#include "driver/hba.h"

// (ignored, the extension, the bus's buffer) -> 0, always.
int Dump_DbgDetailsHandler(ULONG kind, PVOID context, PVOID data);

NTSTATUS Dump_AdapterSrbQueue(iSCSIHBAExtension* extension, dump_cursor* cursor);
NTSTATUS Dump_AdapterLoginQueue(LoginQueue* queue, const char* name, dump_cursor* cursor);
