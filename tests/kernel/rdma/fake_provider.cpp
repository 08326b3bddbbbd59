// The fake provider of the RDMA core's tests.
#include "fake_provider.h"

#include "nic/mode_ops.h"

#include "rdma/err.h"

namespace fake {

namespace {

// Implements the verbs of an RDMA device on plain pool memory, with statuses and counters in
// Device that a test can set and read. NewDevice fills the slots of an ib_device; a verb called
// through them gets back to its Device with Of(). Create verbs allocate through NewObject and most
// destroy verbs release through FreeObject, which is where scripted failures come in. QPs are also
// kept in the device's table for lookup by number, and their state changes are passed to
// modify_qp_hook. Adapter supplies the network adapter context such a device refers to, listed in
// NicCtxTable for as long as it lives.
template <typename T>
T* NewObject(ib_device* device)
{
    Device* d = Of(device);
    // Stays in force until the test resets it, so each later create fails as well.
    if (d->create_status != 0) return (T*)ERR_PTR(d->create_status);
    // The pool returns zeroed memory, so fields not set by a verb start as zero. When the pool is
    // exhausted the result is null and not an error pointer.
    return (T*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(T), kObjectTag);
}

int FreeObject(ib_device* device, PVOID object)
{
    Device* d = Of(device);
    if (d->destroy_status != 0) {
        int status = d->destroy_status;
        // A scripted destroy failure works once. The object is still allocated, so the caller can
        // repeat the destroy and succeed.
        d->destroy_status = 0;
        return status;
    }
    ExFreePoolWithTag(object, kObjectTag);
    return 0;
}

// The provider's not-supported routine, in the forms of the slots it fills.
int AbsentOp() { return -RDMA_ENOSYS; }
int DestroyAhAbsent(ib_ah*) { return -RDMA_ENOSYS; }
int ResizeCqAbsent(ib_cq*, int, ib_udata*) { return -RDMA_ENOSYS; }

int QueryDevice(ib_device*, ib_device_attr* attr)
{
    memset(attr, 0, sizeof(*attr));
    return 0;
}

int QueryPort(ib_device* device, UCHAR, ib_port_attr* attr)
{
    Device* d = Of(device);
    // Counted before the scripted status is checked, so failed queries show up too.
    d->query_port_calls++;
    if (d->query_port_status != 0) return d->query_port_status;
    attr->state = IB_PORT_ACTIVE;
    attr->gid_tbl_len = d->gid_tbl_len;
    attr->pkey_tbl_len = d->pkey_tbl_len;
    attr->lmc = 0;
    return 0;
}

// GID i of port p: the MAC, then zeros; beyond index 0 the MAC's last byte carries the
// port and index, so that every entry of a larger table differs.
int QueryGid(ib_device* device, UCHAR port, int index, ib_gid* gid)
{
    Device* d = Of(device);
    d->query_gid_calls++;
    // A fail port of 0 stands for every port: with fail index 2 and port 0, entry 2 fails on each
    // port; with port 1, it fails only there.
    if (index == d->query_gid_fail_index && (d->query_gid_fail_port == 0 || d->query_gid_fail_port == port))
        return -RDMA_EIO;
    memset(gid, 0, sizeof(*gid));
    memcpy(gid->raw, d->mac.data(), 6);
    // Entry 0 of port 1 keeps the plain MAC. Port 1 index 2 ends in 0x12 and port 2 index 3 in
    // 0x23; the values stay distinct for indexes below 16.
    if (index != 0 || port != 1) gid->raw[5] = (UCHAR)(port << 4 | index);
    return 0;
}

int QueryPkey(ib_device*, UCHAR, USHORT, USHORT* pkey)
{
    *pkey = 0;
    return 0;
}

// Returns bare memory. The caller has to set the PD's device before DeallocPd, which reads it to
// find the Device.
ib_pd* AllocPd(ib_device* device, ib_ucontext*, ib_udata*) { return NewObject<ib_pd>(device); }
int DeallocPd(ib_pd* pd) { return FreeObject(pd->device, pd); }
ib_ah* CreateAh(ib_pd* pd, ib_ah_attr*) { return NewObject<ib_ah>(pd->device); }
ib_srq* CreateSrq(ib_pd* pd, ib_srq_init_attr*, ib_udata*)
{
    ib_srq* srq = NewObject<ib_srq>(pd->device);
    if (!IS_ERR(srq)) {
        // The provider makes SRQs whole: the core adds no bookkeeping of its own.
        srq->device = pd->device;
        srq->pd = pd;
        InterlockedIncrement(&pd->usecnt);
    }
    return srq;
}
int ModifySrq(ib_srq*, ib_srq_attr*, int, ib_udata*) { return 0; }
int DestroySrq(ib_srq* srq) { return FreeObject(srq->device, srq); }
ib_qp* CreateQp(ib_pd* pd, ib_qp_init_attr*, ib_udata*)
{
    Device* d = Of(pd->device);
    ib_qp* qp = NewObject<ib_qp>(pd->device);
    // Covers both ways NewObject fails, the scripted error and an exhausted pool, before the
    // object is touched.
    if (IS_ERR_OR_NULL(qp)) return qp;
    qp->device = pd->device;
    // The counter only goes up, so a destroyed QP's number is not handed out again: counter values
    // 0 and 1 give 1024 and 1025.
    qp->qp_num = 1024 + d->next_qp_num++;
    // Takes the first free slot. With a full table the QP is still returned, but a search of the
    // table by number will not find it.
    for (ib_qp*& slot : d->qps) {
        if (slot == nullptr) {
            slot = qp;
            break;
        }
    }
    return qp;
}
int ModifyQp(ib_qp* qp, ib_qp_attr* attr, int mask, ib_udata*)
{
    Device* d = Of(qp->device);
    d->modify_qp_calls++;
    if (mask & IB_QP_STATE) d->last_qp_state = attr->qp_state;
    // Runs on the caller's thread after the state was recorded; the iWARP provider uses it to turn
    // state changes into disconnects.
    if (d->modify_qp_hook != nullptr) d->modify_qp_hook(qp, attr, mask);
    return 0;
}
int QueryQp(ib_qp*, ib_qp_attr* attr, int, ib_qp_init_attr*)
{
    // The answer is fixed and does not follow ModifyQp; the last state set is in last_qp_state.
    attr->qp_state = IB_QPS_INIT;
    return 0;
}
int DestroyQp(ib_qp* qp)
{
    // Fetched before the QP is freed, since the table is updated afterwards.
    Device* d = Of(qp->device);
    int status = FreeObject(qp->device, qp);
    if (status == 0) {
        // Only the pointer value is compared, the freed QP is not read. After a failed destroy the
        // slot is kept, so the QP can still be found.
        for (ib_qp*& slot : d->qps)
            if (slot == qp) slot = nullptr;
    }
    return status;
}
// Accepts the work request and does nothing with it; no completion follows, and PollCq reports
// none.
int PostSend(ib_qp*, ib_send_wr*, ib_send_wr**) { return 0; }
int PostRecv(ib_qp*, ib_recv_wr*, ib_recv_wr**) { return 0; }
ib_cq* CreateCq(ib_device* device, int cqe, int, ib_ucontext*, ib_udata*)
{
    ib_cq* cq = NewObject<ib_cq>(device);
    if (!IS_ERR(cq)) cq->cqe = (ULONG)cqe;
    return cq;
}
int DestroyCq(ib_cq* cq) { return FreeObject(cq->device, cq); }
int PollCq(ib_cq*, int, ib_wc*) { return 0; }
int ModifyCq(ib_cq*, ULONG, ULONG, PVOID) { return 0; }
int ReqNotifyCq(ib_cq*, int) { return 0; }
ib_mr* GetDmaMr(ib_pd* pd, int) { return NewObject<ib_mr>(pd->device); }
ib_mr* RegPhysMr(ib_pd* pd, ib_phys_buf*, int, int, ULONG64*) { return NewObject<ib_mr>(pd->device); }
ib_mr* AllocFastRegMr(ib_pd* pd, int) { return NewObject<ib_mr>(pd->device); }
int DeregMr(ib_mr* mr) { return FreeObject(mr->device, mr); }
ib_fast_reg_page_list* AllocFastRegPageList(ib_device* device, int)
{
    return NewObject<ib_fast_reg_page_list>(device);
}
// Has no status to return, so it neither obeys nor uses up destroy_status.
void FreeFastRegPageList(ib_fast_reg_page_list* list) { ExFreePoolWithTag(list, kObjectTag); }
ib_mw* AllocMw(ib_pd* pd) { return NewObject<ib_mw>(pd->device); }
int DeallocMw(ib_mw* mw) { return FreeObject(mw->device, mw); }

}  // namespace

Adapter::Adapter(ULONG slot, ULONG if_index, Mac mac) : slot_(slot), ctx_(std::make_unique<NicCtx>())
{
    NicCtx* a = ctx_.get();
    a->NicModeOps = SelectNicModeOps(0);
    a->IwarpModeOps = SelectIwarpModeOps(0);
    a->MiniportState = 2;  // running
    a->NetIfIndex = if_index;
    a->Common.Adapter = a;
    // Points into the same context, so the context must not be copied or moved; the unique_ptr
    // keeps it in one place.
    a->Common.Port = &a->Common.LldPort;
    memcpy(a->Common.LldPort.CurrentMacAddress, mac.data(), 6);
    // The emulated network device as the NDK start leaves it.
    a->NdkNetDevType = 1;
    memcpy(a->NdkNetDevAddr, mac.data(), 6);
    dma_handle_.One = 1;
    a->DmaAdapterHandle = &dma_handle_;
    // Done last, so a search of the table finds only a filled-in context. Each live adapter needs
    // a slot of its own.
    NicCtxTable[slot_] = a;
}

// The body runs before the members are destroyed, so the table entry is gone before the context is
// freed.
Adapter::~Adapter() { NicCtxTable[slot_] = nullptr; }

Device* NewDevice(NicCtx* adapter, Mac mac)
{
    // One block holds the core's ib_device and the test fields; the cast needs ibdev at the start
    // of Device.
    auto* d = (Device*)ib_alloc_device(sizeof(Device));
    if (d == nullptr) return nullptr;
    ib_device* ib = &d->ibdev;
    strcpy(ib->name, "tarnet_%d");
    ib->dma_device = adapter;
    ib->node_type = RDMA_NODE_RNIC;
    ib->phys_port_cnt = 1;
    // Copies the six MAC bytes; the rest of the GUID stays as allocated.
    memcpy(&ib->node_guid, mac.data(), 6);
    ib->uverbs_cmd_mask = 0xbffb6221fULL;
    ib->uverbs_abi_ver = 5;
    strcpy(ib->node_desc, "fake provider");

    ib->query_device = QueryDevice;
    ib->query_port = QueryPort;
    ib->query_gid = QueryGid;
    ib->query_pkey = QueryPkey;
    ib->slot_5 = (PVOID)AbsentOp;
    ib->alloc_pd = AllocPd;
    ib->dealloc_pd = DeallocPd;
    ib->create_ah = CreateAh;
    ib->destroy_ah = DestroyAhAbsent;
    ib->create_srq = CreateSrq;
    ib->modify_srq = ModifySrq;
    ib->destroy_srq = DestroySrq;
    ib->create_qp = CreateQp;
    ib->modify_qp = ModifyQp;
    ib->query_qp = QueryQp;
    ib->destroy_qp = DestroyQp;
    ib->post_send = PostSend;
    ib->post_recv = PostRecv;
    ib->create_cq = CreateCq;
    ib->destroy_cq = DestroyCq;
    ib->resize_cq = ResizeCqAbsent;
    ib->poll_cq = PollCq;
    ib->modify_cq = ModifyCq;
    ib->req_notify_cq = ReqNotifyCq;
    ib->get_dma_mr = GetDmaMr;
    ib->reg_phys_mr = RegPhysMr;
    ib->dereg_mr = DeregMr;
    ib->alloc_fast_reg_mr = AllocFastRegMr;
    ib->alloc_fast_reg_page_list = AllocFastRegPageList;
    ib->free_fast_reg_page_list = FreeFastRegPageList;
    ib->alloc_mw = AllocMw;
    ib->bind_mw = (PVOID)AbsentOp;
    ib->dealloc_mw = DeallocMw;
    ib->slot_52 = (PVOID)AbsentOp;

    d->mac = mac;
    d->gid_tbl_len = 1;
    d->pkey_tbl_len = 1;
    // No entry has index -1, so no GID query fails by default. Leaving 0 here would fail entry 0
    // on every port.
    d->query_gid_fail_index = -1;
    return d;
}

// The memory came from ib_alloc_device and has to go back through its counterpart.
void DeleteDevice(Device* device) { ib_dealloc_device(&device->ibdev); }

}  // namespace fake
