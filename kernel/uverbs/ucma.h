// The user-mode RDMA connection manager's start and stop with the provider.
#pragma once

#include <wdm.h>

// 0 or a negative errno.
int ucma_init(void);
void ucma_cleanup(void);

#include "uverbs/ib_file.h"

// The operations of UCMA files.
extern const ib_file_ops ucma_fops;

int ucma_open(ib_file* file);
LONG ucma_write(ib_file* file, const void* user_in, ULONG in_length, void* user_out);
// Wakes the callers blocked on a UCMA file; `closing` tells them the file is going.
// The number of callers blocked, or -1 when the file has no UCMA record.
int ucma_wake_block_threads(ib_file* file, int closing);
struct rdma_cm_id;
struct rdma_cm_event;
// The RDMA CM's event callback of every user CM id: 0, 1 (a connection request that
// could not be queued: the CM destroys its new id) or -122 (beyond the backlog).
int ucma_event_handler(rdma_cm_id* cm_id, rdma_cm_event* event);
// Delivers a disconnect notice (290 bytes) to the file's connection with those addresses:
// 0, or -11 when the file has none.
int ucma_dreq_notify(ib_file* file, const void* notice);
// Debug print of the file's CM ids. PASSIVE_LEVEL.
void dump_ucma_ctx(ib_file* file);
