// The user-verbs file table and the I/O-map table.
#include "uverbs/file_tables.h"

ib_file_tables* ib_file_tables_init(void)
{
    // TODO(user-mode RDMA interface: the adapter's file hash table)
    return NULL;
}

void ib_file_tables_destroy(ib_file_tables* Table)
{
    // No table is ever made yet, so there is none to destroy.
    UNREFERENCED_PARAMETER(Table);
    // TODO(user-mode RDMA interface: destroy the table and its entries)
}

int io_map_hash_table_init(void)
{
    // TODO(user-mode RDMA interface: the driver-wide I/O-map table and its use count)
    return 0;
}

void io_map_hash_table_release(NicCtx* Adapter)
{
    // No use is ever taken yet, so there is none to release.
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(user-mode RDMA interface: release the adapter's maps and one use)
}
