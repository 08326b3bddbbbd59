// The kernel verbs: calls of the device's operation slots with the bookkeeping of
// object ownership and use counts.
#include "rdma/verbs.h"

#include "rdma/device.h"

namespace {

// A creation slot answers the object or an error in the pointer; only an object gets
// the core's fields.
template <typename T>
bool _Created(T* object)
{
    // Both tests are needed: NULL is not an error pointer, and storing the core's fields through
    // it would fault. The verbs return the slot's answer unchanged either way, so a caller may see
    // NULL as well as an error pointer.
    return !IS_ERR(object) && object != NULL;
}

}  // namespace

int rdma_node_get_transport(UCHAR node_type)
{
    return node_type == RDMA_NODE_RNIC ? RDMA_TRANSPORT_IWARP : RDMA_TRANSPORT_IB;
}

int ib_query_device(ib_device* device, ib_device_attr* attr) { return device->query_device(device, attr); }

int ib_query_port(ib_device* device, UCHAR port, ib_port_attr* attr)
{
    // Both bounds are inclusive: on a device with ports 1 to 2, ports 0 and 3 are refused before
    // the slot runs.
    if (port < ib_device_first_port(device) || port > ib_device_last_port(device)) return -RDMA_EINVAL;
    return device->query_port(device, port, attr);
}

int ib_query_gid(ib_device* device, UCHAR port, int index, ib_gid* gid)
{
    // Port and index go to the slot unchecked, unlike the port in ib_query_port.
    return device->query_gid(device, port, index, gid);
}

int ib_query_pkey(ib_device* device, UCHAR port, USHORT index, USHORT* pkey)
{
    return device->query_pkey(device, port, index, pkey);
}

ib_pd* ib_alloc_pd(ib_device* device)
{
    ib_pd* pd = device->alloc_pd(device, NULL, NULL);
    if (_Created(pd)) {
        pd->device = device;
        pd->uobject = NULL;
        InterlockedExchange(&pd->usecnt, 0);
    }
    return pd;
}

int ib_dealloc_pd(ib_pd* pd)
{
    // The count is read without a lock, so the caller must not let another thread create an object
    // on this PD while it is being deallocated.
    if (pd->usecnt != 0) return -RDMA_EBUSY;
    return pd->device->dealloc_pd(pd);
}

ib_ah* ib_create_ah(ib_pd* pd, ib_ah_attr* attr)
{
    ib_ah* ah = pd->device->create_ah(pd, attr);
    if (_Created(ah)) {
        ah->device = pd->device;
        ah->pd = pd;
        ah->uobject = NULL;
        // Counted only for a real object, so a failed creation leaves nothing to undo.
        // ib_destroy_ah takes this count back.
        InterlockedIncrement(&pd->usecnt);
    }
    return ah;
}

int ib_destroy_ah(ib_ah* ah)
{
    // Both pointers are read before the slot runs, because the handle may no longer exist once it
    // has been destroyed.
    ib_pd* pd = ah->pd;
    ib_device* device = ah->device;
    // The device's answer stands: an address handle it did not destroy still holds its PD.
    const int ret = device->destroy_ah != NULL ? device->destroy_ah(ah) : -RDMA_ENOSYS;
    if (ret == 0) InterlockedDecrement(&pd->usecnt);
    return ret;
}

ib_cq* ib_create_cq(ib_device* device, ib_comp_handler comp_handler, ib_async_handler event_handler,
                    PVOID cq_context, int cqe)
{
    ib_cq* cq = device->create_cq(device, cqe, 0, NULL, NULL);
    if (_Created(cq)) {
        cq->device = device;
        cq->uobject = NULL;
        cq->comp_handler = comp_handler;
        cq->event_handler = event_handler;
        cq->cq_context = cq_context;
        InterlockedExchange(&cq->usecnt, 0);
    }
    return cq;
}

int ib_destroy_cq(ib_cq* cq)
{
    // Refused before the device is called, so a CQ in use stays fully working.
    if (cq->usecnt != 0) return -RDMA_EBUSY;
    return cq->device->destroy_cq(cq);
}

int ib_resize_cq(ib_cq* cq, int cqe)
{
    if (cq->device->resize_cq == NULL) return -RDMA_ENOSYS;
    return cq->device->resize_cq(cq, cqe, NULL);
}

int ib_modify_cq(ib_cq* cq, ULONG count, ULONG value, PVOID context)
{
    // Called without a NULL test, unlike the resize slot, so the device must supply this one.
    return cq->device->modify_cq(cq, count, value, context);
}

ib_qp* ib_create_qp(ib_pd* pd, ib_qp_init_attr* init_attr)
{
    ib_device* device = pd->device;
    ib_qp* qp = device->create_qp(pd, init_attr, NULL);
    if (_Created(qp)) {
        qp->device = device;
        qp->pd = pd;
        qp->send_cq = init_attr->send_cq;
        qp->recv_cq = init_attr->recv_cq;
        qp->srq = init_attr->srq;
        qp->uobject = NULL;
        qp->event_handler = init_attr->event_handler;
        qp->qp_context = init_attr->qp_context;
        qp->qp_type = init_attr->qp_type;
        // These counts must mirror the decrements in ib_destroy_qp exactly; a missed one would
        // leave the PD or a CQ busy for good.
        InterlockedIncrement(&pd->usecnt);
        // Send and receive are counted separately: a QP that uses one CQ for both raises its count
        // from 0 to 2, and destroying the QP takes both off. Both CQs must be given, as neither
        // pointer is tested; only the SRQ is optional.
        InterlockedIncrement(&init_attr->send_cq->usecnt);
        InterlockedIncrement(&init_attr->recv_cq->usecnt);
        if (init_attr->srq != NULL) InterlockedIncrement(&init_attr->srq->usecnt);
    }
    return qp;
}

int ib_modify_qp(ib_qp* qp, ib_qp_attr* attr, int mask) { return qp->device->modify_qp(qp, attr, mask, NULL); }

int ib_query_qp(ib_qp* qp, ib_qp_attr* attr, int mask, ib_qp_init_attr* init_attr)
{
    if (qp->device->query_qp == NULL) return -RDMA_ENOSYS;
    return qp->device->query_qp(qp, attr, mask, init_attr);
}

int ib_destroy_qp(ib_qp* qp)
{
    // The provider frees the QP: keep what the counts need first.
    ib_pd* pd = qp->pd;
    ib_cq* send_cq = qp->send_cq;
    ib_cq* recv_cq = qp->recv_cq;
    ib_srq* srq = qp->srq;
    int ret = qp->device->destroy_qp(qp);
    // On failure the counts stay, so the PD, CQs and SRQ that the QP still refers to cannot be
    // destroyed under it.
    if (ret == 0) {
        InterlockedDecrement(&pd->usecnt);
        InterlockedDecrement(&send_cq->usecnt);
        InterlockedDecrement(&recv_cq->usecnt);
        if (srq != NULL) InterlockedDecrement(&srq->usecnt);
    }
    return ret;
}

int ib_query_srq(ib_srq* srq, ib_srq_attr* attr)
{
    if (srq->device->query_srq == NULL) return -RDMA_ENOSYS;
    return srq->device->query_srq(srq, attr);
}

int ib_destroy_srq(ib_srq* srq)
{
    if (srq->usecnt != 0) return -RDMA_EBUSY;
    // Saved first because the SRQ record may be gone after a successful destroy.
    ib_pd* pd = srq->pd;
    int ret = srq->device->destroy_srq(srq);
    if (ret == 0) InterlockedDecrement(&pd->usecnt);
    return ret;
}

namespace {

// Common last step of the three verbs that make regions: it takes the slot's answer, fills in the
// core's fields and counts the region on its PD. Errors and NULL pass through without touching the
// PD.
ib_mr* _AdoptMr(ib_pd* pd, ib_mr* mr)
{
    if (_Created(mr)) {
        mr->device = pd->device;
        mr->pd = pd;
        mr->uobject = NULL;
        InterlockedExchange(&mr->usecnt, 0);
        InterlockedIncrement(&pd->usecnt);
    }
    return mr;
}

}  // namespace

ib_mr* ib_get_dma_mr(ib_pd* pd, int access) { return _AdoptMr(pd, pd->device->get_dma_mr(pd, access)); }

ib_mr* ib_reg_phys_mr(ib_pd* pd, ib_phys_buf* buffers, int count, int access, ULONG64* iova)
{
    return _AdoptMr(pd, pd->device->reg_phys_mr(pd, buffers, count, access, iova));
}

ib_mr* ib_alloc_fast_reg_mr(ib_pd* pd, int max_pages)
{
    // Returns the error as a pointer, so callers test this verb with IS_ERR just as when the slot
    // itself fails.
    if (pd->device->alloc_fast_reg_mr == NULL) return (ib_mr*)ERR_PTR(-RDMA_ENOSYS);
    return _AdoptMr(pd, pd->device->alloc_fast_reg_mr(pd, max_pages));
}

int ib_dereg_mr(ib_mr* mr)
{
    if (mr->usecnt != 0) return -RDMA_EBUSY;
    ib_pd* pd = mr->pd;
    int ret = mr->device->dereg_mr(mr);
    // A region the device did not release keeps its PD busy until a later call succeeds or
    // ib_abandon_mr gives it up.
    if (ret == 0) InterlockedDecrement(&pd->usecnt);
    return ret;
}

// Only the PD's count changes; the device is not called. Use it once, after ib_dereg_mr has
// failed, and do not deregister the region afterwards: a second decrement would hide another
// object still on the PD.
void ib_abandon_mr(ib_mr* mr) { InterlockedDecrement(&mr->pd->usecnt); }

ib_fast_reg_page_list* ib_alloc_fast_reg_page_list(ib_device* device, int page_list_len)
{
    if (device->alloc_fast_reg_page_list == NULL) return (ib_fast_reg_page_list*)ERR_PTR(-RDMA_ENOSYS);
    ib_fast_reg_page_list* list = device->alloc_fast_reg_page_list(device, page_list_len);
    if (_Created(list)) {
        // The list is tied to the device alone, which the free verb reads back from here. No PD
        // counts it, so a PD can be deallocated while lists remain.
        list->device = device;
        list->max_page_list_len = (ULONG)page_list_len;
    }
    return list;
}

void ib_free_fast_reg_page_list(ib_fast_reg_page_list* page_list)
{
    page_list->device->free_fast_reg_page_list(page_list);
}

ib_mw* ib_alloc_mw(ib_pd* pd)
{
    if (pd->device->alloc_mw == NULL) return (ib_mw*)ERR_PTR(-RDMA_ENOSYS);
    ib_mw* mw = pd->device->alloc_mw(pd);
    if (_Created(mw)) {
        mw->device = pd->device;
        mw->pd = pd;
        mw->uobject = NULL;
        // Windows have no use count of their own; they only hold their PD.
        InterlockedIncrement(&pd->usecnt);
    }
    return mw;
}

int ib_dealloc_mw(ib_mw* mw)
{
    ib_pd* pd = mw->pd;
    int ret = mw->device->dealloc_mw(mw);
    // As with regions, a failed deallocation keeps the PD's count, which ib_abandon_mw can then
    // drop.
    if (ret == 0) InterlockedDecrement(&pd->usecnt);
    return ret;
}

void ib_abandon_mw(ib_mw* mw) { InterlockedDecrement(&mw->pd->usecnt); }

namespace {

int _CheckMcast(ib_qp* qp, const ib_gid* gid)
{
    // The conditional applies to the whole test, so both parts must hold for 0: a GID starting
    // with 0xff on an IB_QPT_RC queue pair still gives -22.
    return gid->raw[0] == 0xff && qp->qp_type == IB_QPT_UD ? 0 : -RDMA_EINVAL;
}

}  // namespace

int ib_attach_mcast(ib_qp* qp, ib_gid* gid, USHORT lid)
{
    // Support is tested before the arguments, so a device without the slot answers -RDMA_ENOSYS
    // even for a GID that is not multicast.
    if (qp->device->attach_mcast == NULL) return -RDMA_ENOSYS;
    int ret = _CheckMcast(qp, gid);
    return ret != 0 ? ret : qp->device->attach_mcast(qp, gid, lid);
}

int ib_detach_mcast(ib_qp* qp, ib_gid* gid, USHORT lid)
{
    if (qp->device->detach_mcast == NULL) return -RDMA_ENOSYS;
    int ret = _CheckMcast(qp, gid);
    // The same check as on attach: the slot runs only for a pair that attach would also have
    // accepted.
    return ret != 0 ? ret : qp->device->detach_mcast(qp, gid, lid);
}
