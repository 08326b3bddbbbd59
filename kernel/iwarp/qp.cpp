// RC queue pairs: finding a QP by number and counting its references.
#include "nic/trace_log.h"

#include "iwarp/qp.h"

#include "iwarp/device.h"
#include "rdma/err.h"
#include "rdma/idr.h"
#include "rdma/mem.h"
#include "rdma/sync.h"

ib_qp* xriw_get_qp(ib_device* device, int qpn)
{
    auto* dev = (xriw_dev*)device;
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ib_dev %p qpn 0x%x", __func__, device, (ULONG)qpn);
    if (qpn < 0 || (ULONG)qpn >= dev->qptab_count) return NULL;
    auto* qp = (xriw_qp*)dev->qptab[qpn];
    return qp != NULL ? &qp->ibqp : NULL;
}

void xriw_qp_add_ref(ib_qp* ibqp)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ib_qp %p", __func__, ibqp);
    if (ibqp->qp_type == IB_QPT_RC) InterlockedIncrement(&to_xriw_qp(ibqp)->refcnt);
    // TODO(raw Ethernet QPs: the reference count of a raw QP)
}

void xriw_qp_rem_ref(ib_qp* ibqp)
{
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_QP, "%s ib_qp %p", __func__, ibqp);
    if (ibqp->qp_type == IB_QPT_RC) {
        xriw_qp* qp = to_xriw_qp(ibqp);
        if (InterlockedDecrement(&qp->refcnt) == 0) KeSetEvent(&qp->wait.event, 0, FALSE);
    }
    // TODO(raw Ethernet QPs: the reference count of a raw QP)
}

int xriw_modify_rc_qp(xriw_qp* qp, ULONG mask, xriw_qp_attributes* attrs, int internal)
{
    UNREFERENCED_PARAMETER(internal);
    // TODO(QP state changes: the RC state machine with its firmware requests; nothing
    // moves yet)
    G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_NDK_QP, "%s qpid 0x%x mask 0x%x next state %u: not built yet", __func__,
             qp->wq.sq.qid, mask, (mask & XRIW_QP_ATTR_NEXT_STATE) != 0 ? attrs->next_state : qp->attr.state);
    return -RDMA_ENOSYS;
}

// ---------------------------------------------------------------------------
// Id maps of the device

namespace {
constexpr ULONG kIdrLayerTag = RDMA_TAG("trn1");
}  // namespace

int insert_handle(xriw_dev* dev, idr* map, PVOID handle, ULONG id)
{
    int err;
    int newid = -1;
    do {
        if (!idr_pre_get(map, kIdrLayerTag)) return -RDMA_ENOMEM;
        RDMA_LOCK_HANDLE h;
        rdma_spin_lock(&dev->lock, &h);
        err = idr_get_new_above(map, handle, (int)id, &newid);
        // The lowest free id at or above `id` is another one when `id` is taken.
        if (err == 0 && newid != (int)id) {
            idr_remove(map, newid);
            err = -RDMA_EINVAL;
        }
        rdma_spin_unlock(&h);
    } while (err == -RDMA_EAGAIN);
    return err;
}

void remove_handle(xriw_dev* dev, idr* map, ULONG id)
{
    RDMA_LOCK_HANDLE h;
    rdma_spin_lock(&dev->lock, &h);
    idr_remove(map, (int)id);
    rdma_spin_unlock(&h);
}

PVOID get_handle(xriw_dev* dev, idr* map, ULONG id)
{
    RDMA_LOCK_HANDLE h;
    rdma_spin_lock(&dev->lock, &h);
    PVOID p = idr_find(map, (int)id);
    rdma_spin_unlock(&h);
    return p;
}
