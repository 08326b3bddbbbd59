// User verbs' start and stop with the provider.
#pragma once

#include <wdm.h>

// 0 or a negative errno.
int ib_uverbs_init(void);
void ib_uverbs_cleanup(void);
