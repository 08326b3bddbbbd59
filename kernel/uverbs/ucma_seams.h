// Test seams of the user RDMA connection manager (built with G7_TEST_SEAMS).
#pragma once

#include <wdm.h>

struct ib_file;
struct rdma_cm_id;

// The CM id behind a UCMA file's context id, or NULL.
rdma_cm_id* ucma_test_cm_id(ib_file* file, ULONG id);
// The callers blocked on a UCMA file.
LONG ucma_test_waiters(ib_file* file);
