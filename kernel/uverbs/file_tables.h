// The per-adapter table of user-verbs files and the driver-wide I/O-map table.
#pragma once

#include <wdm.h>

struct NicCtx;
struct ib_file_tables;

// The adapter's file table (a hash of its user-verbs files), or NULL when it cannot be made.
ib_file_tables* ib_file_tables_init(void);
// Destroys the table and its entries.
void ib_file_tables_destroy(ib_file_tables* Table);

// Counts one more user of the I/O-map table, creating it for the first: non-zero on
// success.
int io_map_hash_table_init(void);
// Releases the adapter's I/O maps and one use of the table; the last use destroys it.
void io_map_hash_table_release(NicCtx* Adapter);
