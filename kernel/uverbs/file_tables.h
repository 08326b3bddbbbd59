// The per-adapter table of user-verbs files and the driver-wide I/O-map table.
#pragma once

#include <wdm.h>

#include "uverbs/user_map.h"  // the driver-wide I/O-map table

struct NicCtx;
struct ib_file_tables;

// The adapter's file table (a hash of its user-verbs files), or NULL when it cannot be made.
ib_file_tables* ib_file_tables_init(void);
// Destroys the table and its entries.
void ib_file_tables_destroy(ib_file_tables* Table);
