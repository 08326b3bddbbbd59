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

int ib_uverbs_open(ib_file* file)
{
    UNREFERENCED_PARAMETER(file);
    // TODO(user verbs: the VERBS file's private record and its user context)
    return -38;
}

LONG ib_uverbs_write(ib_file* file, const void* user_in, ULONG in_length, void* user_out)
{
    UNREFERENCED_PARAMETER(file);
    UNREFERENCED_PARAMETER(user_in);
    UNREFERENCED_PARAMETER(in_length);
    UNREFERENCED_PARAMETER(user_out);
    // TODO(user verbs: the command table)
    return -38;
}

int ib_uverbs_mmap(ib_file* file, user_mmap_area* area)
{
    UNREFERENCED_PARAMETER(file);
    UNREFERENCED_PARAMETER(area);
    // TODO(user verbs: the provider's mmap and add_address_mmap)
    return -38;
}

int ib_uverbs_find_device_index(NicCtx* Adapter)
{
    UNREFERENCED_PARAMETER(Adapter);
    // TODO(user verbs: the index of the adapter's device among the "uverbs" client's
    // devices; until they exist each adapter has the one device 0)
    return 0;
}

void verbs_event_wake_block_threads(ib_file* file, int closing)
{
    UNREFERENCED_PARAMETER(file);
    UNREFERENCED_PARAMETER(closing);
    // TODO(user verbs: EVENT files and their blocked readers)
}

const ib_file_ops ib_uverbs_fops = {ib_uverbs_mmap, ib_uverbs_open, NULL, NULL, ib_uverbs_write, NULL, NULL, NULL};
// TODO(user verbs: the EVENT file's read, poll and release)
const ib_file_ops verbs_event_fops = {NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL};
