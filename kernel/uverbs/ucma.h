// The user-mode RDMA connection manager's start and stop with the provider.
#pragma once

#include <wdm.h>

// 0 or a negative errno.
int ucma_init(void);
void ucma_cleanup(void);
