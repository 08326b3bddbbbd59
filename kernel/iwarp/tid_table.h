// Connection id tables: the active-open, server and server-filter tids of an adapter.
#pragma once

#include <wdm.h>

typedef struct _xriw_rdev xriw_rdev;
typedef struct _tid_tables tid_tables;

// An active-open tid for Owner, or -1.
int G7Iwarp_AllocAtid(xriw_rdev* Rdev, tid_tables* Tids, PVOID Owner);
void G7Iwarp_FreeAtid(xriw_rdev* Rdev, tid_tables* Tids, int Atid);
// A server tid (Family 2: one entry, other families an aligned pair), or -1.
int G7Iwarp_AllocStid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner);
// A server-filter tid (Family 2: one entry, other families an aligned block of 4), or -1.
int G7Iwarp_AllocSftid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner);
// Frees a server or server-filter tid.
void G7Iwarp_FreeStid(xriw_rdev* Rdev, tid_tables* Tids, int Stid, int Family);
