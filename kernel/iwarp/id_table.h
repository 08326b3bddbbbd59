// id_table: a bitmap allocator of the ids of one kind (memory-registration tags, QP/CQ
// ids, PD ids), optionally starting and stepping at random so that ids are hard to
// guess.
#pragma once

#include <wdm.h>

enum : ULONG {
    ID_TABLE_F_RANDOM = 0x1,  // start the search, and move on after each id, by a random step below 16
    ID_TABLE_F_EMPTY = 0x2,   // reserve nothing at creation
};

typedef struct _id_table {
    ULONG flags;
    LONG base;    // the first id
    LONG last;    // where the next search starts
    ULONG count;  // number of ids
    KSPIN_LOCK lock;
    PULONG table;  // ceil(count / 32) words, one bit per id, set = in use
} id_table;
static_assert(offsetof(id_table, flags) == 0);
static_assert(offsetof(id_table, base) == 4);
static_assert(offsetof(id_table, last) == 8);
static_assert(offsetof(id_table, count) == 12);
static_assert(offsetof(id_table, lock) == 16);
static_assert(offsetof(id_table, table) == 24);
static_assert(sizeof(id_table) == 32);

// 0, or -RDMA_ENOMEM. Ids base..base + reserved - 1 start in use unless ID_TABLE_F_EMPTY.
int id_table_init(id_table* table, LONG base, ULONG count, ULONG reserved, ULONG flags);
void id_table_destroy(id_table* table);
// An id, or -1 when all are in use.
LONG id_table_alloc(id_table* table);
// Gives an id back; an id outside the table is refused with a trace.
void id_table_free(id_table* table, LONG id);
