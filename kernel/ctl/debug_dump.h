// The bus's debug-dump callbacks (event kinds 3, 4 and 5): the bus calls them with
// (kind, adapter, request buffer); each returns 0.
#pragma once

#include <wdm.h>

int NicDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request);
int IwarpDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request);
int VswitchDebugDumpCallback(ULONG Kind, PVOID Context, PVOID Request);

struct NicCtx;
typedef struct _xriw_ep xriw_ep;

// Room of one freed endpoint's text in the adapter's endpoint history.
inline constexpr ULONG EP_HISTORY_TEXT_SIZE = 3072;

// Keeps the endpoint's dump text in the adapter's history of freed endpoints (the last
// TARNET_IB_DEBUG_LIMIT of them, oldest first). Called as the endpoint's last reference
// goes, before it is released; no memory or a released history leaves no snapshot.
void IwarpDebugDumpAddEpHistory(NicCtx* Adapter, xriw_ep* Ep);
