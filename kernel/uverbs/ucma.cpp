// The user-mode RDMA connection manager's start and stop.
#include "uverbs/ucma.h"

int ucma_init(void)
{
    // TODO(user-mode RDMA CM: its file table and the "cma" consumers of user mode; until
    // the interface exists there is nothing to start and user mode reaches no CM)
    return 0;
}

void ucma_cleanup(void)
{
    // TODO(user-mode RDMA CM: close what ucma_init opened)
}
