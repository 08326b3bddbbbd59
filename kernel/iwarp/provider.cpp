// The provider's registration with the RDMA core.
#include "nic/trace_log.h"

#include "iwarp/provider.h"

#include <string.h>

#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "nic/adapter.h"
#include "rdma/err.h"

#ifdef G7_TEST_SEAMS
#include "iwarp/provider_seams.h"
void (*xriw_register_deviceTestHook)(ib_device* device) = NULL;
#endif

namespace {

xriw_dev* _DevOf(ib_device* device) { return CONTAINING_RECORD(device, xriw_dev, ibdev); }

const UCHAR* _Mac(ib_device* device)
{
    lld_port* port = _DevOf(device)->rdev.lli.port;
    return port != NULL ? port->CurrentMacAddress : NULL;
}

int _QueryDevice(ib_device* device, ib_device_attr* attr)
{
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(attr);
    // TODO(verbs registration: the device attributes from the rdev's limits and ranges)
    return -RDMA_ENOSYS;
}

int _QueryPort(ib_device* device, UCHAR port, ib_port_attr* attr)
{
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(port);
    RtlZeroMemory(attr, sizeof(*attr));
    attr->state = IB_PORT_ACTIVE;
    attr->gid_tbl_len = 1;
    attr->pkey_tbl_len = 1;
    // TODO(verbs registration: MTUs, capability flags and link figures of the port)
    return 0;
}

// The one GID of a port: the port's MAC address followed by ten zero bytes.
int _QueryGid(ib_device* device, UCHAR port, int index, ib_gid* gid)
{
    UNREFERENCED_PARAMETER(port);
    UNREFERENCED_PARAMETER(index);
    RtlZeroMemory(gid, sizeof(*gid));
    const UCHAR* mac = _Mac(device);
    if (mac != NULL) memcpy(gid, mac, 6);
    return 0;
}

int _QueryPkey(ib_device* device, UCHAR port, USHORT index, USHORT* pkey)
{
    UNREFERENCED_PARAMETER(device);
    UNREFERENCED_PARAMETER(port);
    UNREFERENCED_PARAMETER(index);
    *pkey = 0;
    return 0;
}

// The verbs of the queue-pair, completion-queue and memory-registration code, which this
// device does not offer yet: every one answers -40.
// TODO(verbs registration: the provider's PD, CQ, QP and MR operations)
ib_pd* _AllocPd(ib_device*, ib_ucontext*, ib_udata*) { return (ib_pd*)ERR_PTR(-RDMA_ENOSYS); }
int _DeallocPd(ib_pd*) { return -RDMA_ENOSYS; }
ib_ah* _CreateAh(ib_pd*, ib_ah_attr*) { return (ib_ah*)ERR_PTR(-RDMA_ENOSYS); }
int _DestroyAh(ib_ah*) { return -RDMA_ENOSYS; }
ib_qp* _CreateQp(ib_pd*, ib_qp_init_attr*, ib_udata*) { return (ib_qp*)ERR_PTR(-RDMA_ENOSYS); }
int _ModifyQp(ib_qp*, ib_qp_attr*, int, ib_udata*) { return -RDMA_ENOSYS; }
int _DestroyQp(ib_qp*) { return -RDMA_ENOSYS; }
int _PostSend(ib_qp*, ib_send_wr*, ib_send_wr**) { return -RDMA_ENOSYS; }
int _PostRecv(ib_qp*, ib_recv_wr*, ib_recv_wr**) { return -RDMA_ENOSYS; }
int _PollCq(ib_cq*, int, ib_wc*) { return -RDMA_ENOSYS; }
int _DeregMr(ib_mr*) { return -RDMA_ENOSYS; }

}  // namespace

int xriw_register_device(xriw_dev* dev)
{
    ib_device* ib = &dev->ibdev;
    strcpy(ib->name, "tarnet_%d");
    ib->dma_device = dev->rdev.lli.adapter;
    ib->node_type = RDMA_NODE_RNIC;
    const UCHAR ports = (UCHAR)(dev->rdev.lli.nchan_nports >> 4);
    ib->phys_port_cnt = ports != 0 ? ports : 1;
    const UCHAR* mac = _Mac(ib);
    if (mac != NULL) memcpy(&ib->node_guid, mac, 6);
    strcpy(ib->node_desc, "xriw");
    ib->query_device = _QueryDevice;
    ib->query_port = _QueryPort;
    ib->query_gid = _QueryGid;
    ib->query_pkey = _QueryPkey;
    ib->alloc_pd = _AllocPd;
    ib->dealloc_pd = _DeallocPd;
    ib->create_ah = _CreateAh;
    ib->destroy_ah = _DestroyAh;
    ib->create_qp = _CreateQp;
    ib->modify_qp = _ModifyQp;
    ib->destroy_qp = _DestroyQp;
    ib->post_send = _PostSend;
    ib->post_recv = _PostRecv;
    ib->create_cq = xriw_create_cq;
    ib->destroy_cq = xriw_destroy_cq;
    ib->poll_cq = _PollCq;
    ib->modify_cq = xriw_modify_cq;
    ib->req_notify_cq = xriw_arm_cq;
    ib->dereg_mr = _DeregMr;
    // TODO(verbs registration: the optional operations, the user-verbs command mask and
    // the iWARP connection-manager operations)
#ifdef G7_TEST_SEAMS
    if (xriw_register_deviceTestHook != NULL) xriw_register_deviceTestHook(ib);
#endif
    return ib_register_device(ib);
}

void xriw_unregister_device(xriw_dev* dev) { ib_unregister_device(&dev->ibdev); }
