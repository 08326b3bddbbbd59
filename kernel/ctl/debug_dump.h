// The bus's debug-dump callbacks (event kinds 3, 4 and 5): the bus calls them with
// (kind, adapter, request buffer); each returns 0.
#pragma once

#include <wdm.h>

int NicDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request);
int IwarpDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request);
int VswitchDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request);
