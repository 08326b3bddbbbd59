// The driver-wide start and stop of the iWARP provider.
#include "nic/trace_log.h"

#include "iwarp/driver_start.h"

#include "iwarp/device.h"
#include "iwarp/l2t.h"
#include "rdma/addr.h"
#include "rdma/cma.h"
#include "rdma/device.h"
#include "rdma/iwcm.h"
#include "rdma/sync.h"
#include "uverbs/ucma.h"
#include "uverbs/uverbs.h"

xriw_shared_resources xriw_shared_resource_slots[XRIW_SHARED_RESOURCE_SLOTS];
LIST_ENTRY xriw_uld_list;
KMUTEX xriw_dev_mutex;

int xriw_driver_init(void)
{
    for (xriw_shared_resources& slot : xriw_shared_resource_slots) mutex_init(&slot.stats.lock);
    // A part that fails takes down the ones started before it: their threads would
    // otherwise outlive the driver, since no stop follows a failed start.
    int ret = ib_core_init();
    if (ret != 0) goto failed;
    ret = addr_init();
    if (ret != 0) goto core;
    ret = cma_init();
    if (ret != 0) goto core;
    ret = ucma_init();
    if (ret != 0) goto cma;
    ret = iw_cm_init();
    if (ret != 0) goto ucma;
    ret = ib_uverbs_init();
    if (ret != 0) goto iwcm;
    InitializeListHead(&xriw_uld_list);
    mutex_init(&xriw_dev_mutex);
    return 0;

iwcm:
    iw_cm_cleanup();
ucma:
    ucma_cleanup();
cma:
    cma_cleanup();
core:
    ib_core_cleanup();
failed:
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%s failed %d", __func__, ret);
    return ret;
}

void xriw_driver_exit(void)
{
    ib_uverbs_cleanup();
    iw_cm_cleanup();
    cma_cleanup();
    ucma_cleanup();
    ib_core_cleanup();
    for (xriw_shared_resources& slot : xriw_shared_resource_slots) {
        if (slot.pools_ready) xriw_slot_pools_free(&slot);
        if (slot.tables_ready) xriw_slot_tables_free(&slot);
        if (slot.l2t != NULL) {
            // No adapter is left to name its personality; both free a table alike.
            l2t_free_table(slot.l2t);
            slot.l2t = NULL;
        }
    }
}
