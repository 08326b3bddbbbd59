// User verbs' start and stop with the provider.
#pragma once

#include <wdm.h>

// 0 or a negative errno.
int ib_uverbs_init(void);
void ib_uverbs_cleanup(void);

#include "uverbs/ib_file.h"

struct NicCtx;

// The operations of VERBS and EVENT files.
extern const ib_file_ops ib_uverbs_fops;
extern const ib_file_ops ib_uverbs_nommap_fops;  // a device without an mmap operation
extern const ib_file_ops verbs_event_fops;

int ib_uverbs_open(ib_file* file);
int ib_uverbs_close(ib_file* file);
LONG ib_uverbs_write(ib_file* file, const void* user_in, ULONG in_length, void* user_out);
int ib_uverbs_mmap(ib_file* file, user_mmap_area* area);
// The adapter's user-verbs device number, or -1 when it has none.
int ib_uverbs_find_device_index(NicCtx* Adapter);
// Wakes the readers blocked on an EVENT file; `closing` tells them the file is going.
// The number of readers blocked, or -1 when the file has no event record.
int verbs_event_wake_block_threads(ib_file* file, int closing);
