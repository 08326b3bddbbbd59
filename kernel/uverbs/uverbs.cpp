// User verbs' start and stop.
#include "uverbs/uverbs.h"

int ib_uverbs_init(void)
{
    // TODO(user verbs: the "uverbs" client of the RDMA core and the IO-map hash table;
    // until the interface exists there is nothing to start and user mode reaches no device)
    return 0;
}

void ib_uverbs_cleanup(void)
{
    // TODO(user verbs: unregister the client)
}
