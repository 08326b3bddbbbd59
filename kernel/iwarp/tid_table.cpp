// Connection id tables.
#include "iwarp/tid_table.h"

int G7Iwarp_AllocAtid(xriw_rdev* Rdev, tid_tables* Tids, PVOID Owner)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Tids);
    UNREFERENCED_PARAMETER(Owner);
    // TODO(connection id tables: atid allocation through bus command 47)
    return -1;
}

void G7Iwarp_FreeAtid(xriw_rdev* Rdev, tid_tables* Tids, int Atid)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Tids);
    UNREFERENCED_PARAMETER(Atid);
    // TODO(connection id tables: clear the atid and free it through bus command 48)
}

int G7Iwarp_AllocStid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Tids);
    UNREFERENCED_PARAMETER(Family);
    UNREFERENCED_PARAMETER(Owner);
    // TODO(connection id tables: server tid allocation)
    return -1;
}

int G7Iwarp_AllocSftid(xriw_rdev* Rdev, tid_tables* Tids, int Family, PVOID Owner)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Tids);
    UNREFERENCED_PARAMETER(Family);
    UNREFERENCED_PARAMETER(Owner);
    // TODO(connection id tables: server-filter tid allocation)
    return -1;
}

void G7Iwarp_FreeStid(xriw_rdev* Rdev, tid_tables* Tids, int Stid, int Family)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Tids);
    UNREFERENCED_PARAMETER(Stid);
    UNREFERENCED_PARAMETER(Family);
    // TODO(connection id tables: free the tid and lower the in-use counts)
}
