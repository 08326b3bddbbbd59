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

int ucma_open(ib_file* file)
{
    UNREFERENCED_PARAMETER(file);
    // TODO(user-mode RDMA CM: the UCMA file's private record)
    return -38;
}

LONG ucma_write(ib_file* file, const void* user_in, ULONG in_length, void* user_out)
{
    UNREFERENCED_PARAMETER(file);
    UNREFERENCED_PARAMETER(user_in);
    UNREFERENCED_PARAMETER(in_length);
    UNREFERENCED_PARAMETER(user_out);
    // TODO(user-mode RDMA CM: the command table)
    return -38;
}

void ucma_wake_block_threads(ib_file* file, int closing)
{
    UNREFERENCED_PARAMETER(file);
    UNREFERENCED_PARAMETER(closing);
    // TODO(user-mode RDMA CM: the blocked event readers of the file)
}

int ucma_dreq_notify(ib_file* file, const void* notice)
{
    UNREFERENCED_PARAMETER(file);
    UNREFERENCED_PARAMETER(notice);
    // TODO(user-mode RDMA CM: find the file's connection with the notice's addresses and
    // deliver the disconnect)
    return -38;
}

const ib_file_ops ucma_fops = {NULL, ucma_open, NULL, NULL, ucma_write, NULL, NULL, NULL};
