// The hardware resources that every function of one chip shares through its
// xriw_shared_resources slot: the id tables (memory-registration tags, QP/CQ ids, PD
// ids), the QP/CQ id caches that keep the ids of one doorbell page together, and the
// adapter-memory pools for page lists (PBL), receive-queue tables (RQT) and on-chip
// queues, with their statistics.
#pragma once

#include <wdm.h>

#include "iwarp/id_table.h"
#include "rdma/gen_pool.h"

struct _xriw_rdev;
struct l2t_table;

// One resource's figures in the statistics.
typedef struct _xriw_resource_counts {
    ULONG64 total;
    ULONG64 cur;
    ULONG64 max;
    ULONG64 fail;
} xriw_resource_counts;

// Guarded by its mutex (PASSIVE_LEVEL).
typedef struct _xriw_resource_stats {
    KMUTEX lock;
    xriw_resource_counts qid;   // QP ids
    xriw_resource_counts pd;    // PD ids
    xriw_resource_counts stag;  // memory-registration tags, in bytes of TPT
    xriw_resource_counts pbl;   // page-list bytes
    xriw_resource_counts rqt;   // receive-queue-table bytes
    xriw_resource_counts ocqp;  // on-chip-queue bytes
    ULONG64 db_full;
    ULONG64 db_empty;
    ULONG64 db_drop;
    ULONG64 db_state_transitions;
    ULONG64 db_fc_interruptions;
    ULONG64 act_open_rpl_status3;
    ULONG64 act_ofld_conn_fails;
    ULONG64 pas_ofld_conn_fails;
} xriw_resource_stats;
static_assert(offsetof(xriw_resource_stats, qid) == 56);
static_assert(offsetof(xriw_resource_stats, db_full) == 248);
static_assert(sizeof(xriw_resource_stats) == 312);

typedef struct _xriw_shared_resources {
    ULONG tables_ready;
    id_table tpt_table;   // memory-registration tags
    id_table qid_table;   // QP/CQ ids: only the first id of each doorbell block is handed out
    id_table pdid_table;  // PD ids
    struct l2t_table* l2t;
    ib_gen_pool* pbl_pool;
    ib_gen_pool* rqt_pool;
    ib_gen_pool* ocqp_pool;  // never created by this provider
    ULONG pools_ready;
    xriw_resource_stats stats;
    LONG refcount;  // functions that have the slot open
} xriw_shared_resources;

// Cached QP and CQ ids of one user context (or of the device's kernel consumers).
typedef struct _xriw_id_cache {
    LIST_ENTRY qpids;
    LIST_ENTRY cqids;
    KMUTEX lock;
} xriw_id_cache;

// One cached id.
typedef struct _xriw_qid_entry {
    LIST_ENTRY entry;
    ULONG qid;
    ULONG pool_tag;
} xriw_qid_entry;
static_assert(sizeof(xriw_qid_entry) == 24);

// Granularity of the pools: 32-byte PBL chunks, 1,024-byte RQT chunks; an RQT entry is
// 64 bytes.
constexpr int XRIW_PBL_SHIFT = 5;
constexpr int XRIW_RQT_SHIFT = 10;
constexpr ULONG XRIW_RQT_ENTRY_SIZE = 64;

// The slot's three id tables, made once for the chip: tags (base 0, stag_count, id 0
// reserved, random), QP/CQ ids (qpid_start.., only ids with (id & qpmask) == 0, never id
// 0), PD ids (base 0, pd_count, id 0 reserved). 0 or -RDMA_ENOMEM (nothing left made).
int xriw_slot_tables_init(xriw_shared_resources* slot, ULONG qpid_start, ULONG qpid_count, ULONG qpmask,
                          ULONG stag_count, ULONG pd_count);
void xriw_slot_tables_free(xriw_shared_resources* slot);

// Creates the slot's PBL and RQT pools from the rdev's ranges, or lends the rdev the
// slot's pools when they exist. 0 or -RDMA_ENOMEM.
int xriw_slot_pools_init(xriw_shared_resources* slot, struct _xriw_rdev* rdev);
void xriw_slot_pools_free(xriw_shared_resources* slot);
int xriw_pbl_pool_new(struct _xriw_rdev* rdev);
int xriw_rqt_pool_new(struct _xriw_rdev* rdev);

// An id of the table, or 0 when it is full.
ULONG xriw_alloc_resource_id(struct _xriw_rdev* rdev, id_table* table);
void xriw_put_resource(struct _xriw_rdev* rdev, id_table* table, ULONG id);

// QP and CQ ids through a cache (PASSIVE_LEVEL). 0 when the QP/CQ table is full.
ULONG xriw_get_qpid(struct _xriw_rdev* rdev, xriw_id_cache* cache);
ULONG xriw_get_cqid(struct _xriw_rdev* rdev, xriw_id_cache* cache);
// Back to the cache; the ids reach the table when the cache is released.
void xriw_put_qpid(struct _xriw_rdev* rdev, ULONG qid, xriw_id_cache* cache);
void xriw_put_cqid(struct _xriw_rdev* rdev, ULONG qid, xriw_id_cache* cache);

// Prepares the id cache of a user context (or the rdev's own, for kernel consumers).
void xriw_init_dev_ucontext(struct _xriw_rdev* rdev, xriw_id_cache* cache);
// Returns each cached doorbell block to the QP/CQ table and frees every entry.
void xriw_release_dev_ucontext(struct _xriw_rdev* rdev, xriw_id_cache* cache);

// Adapter addresses, 0 when the pool has no room.
ULONG xriw_pblpool_alloc(struct _xriw_rdev* rdev, ULONG size);
void xriw_pblpool_free(struct _xriw_rdev* rdev, ULONG addr, ULONG size);
ULONG xriw_rqtpool_alloc(struct _xriw_rdev* rdev, ULONG entries);
void xriw_rqtpool_free(struct _xriw_rdev* rdev, ULONG addr, ULONG entries);
ULONG xriw_ocqp_pool_alloc(struct _xriw_rdev* rdev, ULONG size);
void xriw_ocqp_pool_free(struct _xriw_rdev* rdev, ULONG addr, ULONG size);
