// The provider's registration with the RDMA core.
#include "nic/trace_log.h"

#include "iwarp/provider.h"
#include "iwarp/raw_qp.h"

#include <string.h>

#include "iwarp/cq.h"
#include "iwarp/mem.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/device.h"
#include "nic/adapter.h"
#include "iwarp/provider_verbs.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "rdma/err.h"
#include "rdma/iwcm.h"
#include "iwarp/cm/passive.h"
#include "rdma/mem.h"

#ifdef G7_TEST_SEAMS
#include "iwarp/provider_seams.h"
// Fills the device's ib_device with its identity, limits and operation slots, attaches a
// separately allocated table of connection-manager callbacks, and hands the whole to the RDMA
// core. Everything is in place before ib_register_device, because the core may call into the
// device from then on. The callback table belongs to this code: it is freed when registration
// fails, or after the core has let go of the device at unregistration.
void (*xriw_register_deviceTestHook)(ib_device* device) = NULL;
#endif

namespace {

constexpr ULONG kCmVerbsTag = RDMA_TAG("prv2");

// An iWARP device has no address handles: -40.
ib_ah* _CreateAh(ib_pd*, ib_ah_attr*) { return (ib_ah*)ERR_PTR(-RDMA_ENOSYS); }

// The slots this provider leaves unsupported, in their own types.
int _AbsentDestroyAh(ib_ah*) { return xriw_absent_op(); }
int _AbsentResizeCq(ib_cq*, int, ib_udata*) { return xriw_absent_op(); }

}  // namespace

int xriw_register_device(xriw_dev* dev)
{
    ib_device* ib = &dev->ibdev;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "%s xriw_dev %p", __func__, (PVOID)dev);
    strcpy(ib->name, "tarnet_%d");
    // Cleared first because the MAC address supplies just six bytes: the remaining bytes stay
    // zero, and without a port the whole GUID is zero.
    ib->node_guid = 0;
    lld_port* port = dev->rdev.lli.port;
    if (port != NULL) memcpy(&ib->node_guid, port->CurrentMacAddress, 6);
    dev->device_cap_flags = XRIW_DEVICE_CAP_FLAGS;
    ib->node_type = RDMA_NODE_RNIC;
    ib->uverbs_cmd_mask = XRIW_UVERBS_CMD_MASK;
    ib->uverbs_abi_ver = 5;
    strcpy(ib->node_desc, "tarnet Quorvix Ruzezidezorero");
    // The port count sits above the low four bits: a value of 0x42 gives 4.
    ib->phys_port_cnt = (UCHAR)(dev->rdev.lli.nchan_nports >> 4);
    ib->dma_device = dev->rdev.lli.adapter;

    // The operation slots, by name.
    ib->query_device = xriw_query_device;
    ib->query_port = xriw_query_port;
    ib->query_gid = xriw_query_gid;
    ib->query_pkey = xriw_query_pkey;
    // The shared stub takes no arguments, so it enters this slot through a cast; destroy_ah and
    // resize_cq get stubs with their exact signatures instead.
    ib->slot_5 = (PVOID)xriw_absent_op;
    ib->alloc_ucontext = xriw_alloc_ucontext;
    ib->dealloc_ucontext = xriw_dealloc_ucontext;
    ib->mmap = xriw_mmap;
    ib->alloc_pd = xriw_allocate_pd;
    ib->dealloc_pd = xriw_deallocate_pd;
    ib->create_ah = _CreateAh;
    ib->destroy_ah = _AbsentDestroyAh;
    ib->create_qp = xriw_create_qp;
    ib->modify_qp = xriw_ib_modify_qp;
    ib->query_qp = xriw_ib_query_qp;
    ib->destroy_qp = xriw_destroy_qp;
    ib->post_send = xriw_post_send;
    ib->post_recv = xriw_rq_post;
    ib->create_cq = xriw_create_cq;
    ib->destroy_cq = xriw_destroy_cq;
    ib->resize_cq = _AbsentResizeCq;
    ib->poll_cq = xriw_poll_cq;
    ib->modify_cq = xriw_modify_cq;
    ib->req_notify_cq = xriw_arm_cq;
    ib->get_dma_mr = xriw_get_dma_mr;
    ib->reg_phys_mr = xriw_register_phys_mem;
    ib->reg_user_mr = xriw_reg_user_mr;
    ib->dereg_mr = xriw_dereg_mr;
    ib->alloc_fast_reg_mr = xriw_alloc_fast_reg_mr;
    ib->alloc_fast_reg_page_list = xriw_alloc_fastreg_pbl;
    ib->free_fast_reg_page_list = xriw_free_fastreg_pbl;
    ib->slot_42 = NULL;
    ib->alloc_mw = xriw_alloc_mw;
    ib->bind_mw = (PVOID)xriw_absent_op;
    ib->dealloc_mw = xriw_dealloc_mw;
    ib->slot_52 = (PVOID)xriw_absent_op;
    ib->create_srq = xriw_create_srq;
    ib->modify_srq = xriw_modify_srq;
    ib->destroy_srq = destroy_raw_srq;

    // Nothing is registered yet, so a failed allocation can return without undoing anything.
    auto* cm = (iw_cm_verbs*)rdma_zalloc(sizeof(iw_cm_verbs), kCmVerbsTag);
    if (cm == NULL) return -RDMA_ENOMEM;
    cm->add_ref = xriw_qp_add_ref;
    cm->rem_ref = xriw_qp_rem_ref;
    cm->get_qp = xriw_get_qp;
    cm->connect = xriw_connect;
    cm->accept = xriw_accept_cr;
    cm->reject = xriw_reject_cr;
    cm->create_listen = xriw_create_listen;
    cm->destroy_listen = xriw_destroy_listen;
    ib->iwcm = cm;
#ifdef G7_TEST_SEAMS
    if (xriw_register_deviceTestHook != NULL) xriw_register_deviceTestHook(ib);
#endif
    const int err = ib_register_device(ib);
    // A refused device never reaches xriw_unregister_device, so the table is released here, under
    // the tag it was allocated with.
    if (err != 0) {
        rdma_free(ib->iwcm, kCmVerbsTag);
        ib->iwcm = NULL;
    }
    return err;
}

void xriw_unregister_device(xriw_dev* dev)
{
    // The core goes first: until this returns it may still call through iwcm, and freeing the
    // table earlier would leave it calling through freed memory.
    ib_unregister_device(&dev->ibdev);
    rdma_free(dev->ibdev.iwcm, kCmVerbsTag);
    dev->ibdev.iwcm = NULL;
}
