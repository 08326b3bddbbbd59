// Test seams of the user RDMA connection manager (built with G7_TEST_SEAMS).
#pragma once

#include <wdm.h>

struct ib_file;
struct rdma_cm_id;

// The CM id behind a UCMA file's context id, or NULL.
rdma_cm_id* ucma_test_cm_id(ib_file* file, ULONG id);
// The callers blocked on a UCMA file.
LONG ucma_test_waiters(ib_file* file);
// A context as create_id has it before it is whole (in the id table, no CM id yet): its
// id. ucma_test_abandon_ctx takes it back as a failed create_id does.
ULONG ucma_test_begin_ctx(ib_file* file);
void ucma_test_abandon_ctx(ib_file* file, ULONG id);
// Takes or releases the file's mut (the lock its context list is read under).
void ucma_test_lock_file(ib_file* file, bool lock);
