// The user-verbs file table.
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
