// Kernel verbs: use counts that refuse a busy destroy, ownership set only on objects
// (never on an error carried in the pointer), the port check and the optional slots.
#include <gtest/gtest.h>

#include <functional>

#include "fake_provider.h"
#include "g7/machine.h"
#include "g7/pool.h"
#include "rdma/err.h"

namespace {

// Drives the kernel verbs against a fake provider device and checks what each call leaves behind.
// A child object raises the use count of its PD, CQs or SRQ, its successful destroy lowers it
// again, and a parent still in use answers -RDMA_EBUSY, so the tests destroy children before
// parents. They steer the provider through create_status and destroy_status, or by setting and
// clearing the device's function slots. Such changes end with the test, because SetUp makes a new
// device each time.
const fake::Mac kMac = {0x00, 0x07, 0x43, 0x10, 0x20, 0x30};

class RdmaVerbsTest : public ::testing::Test {
public:  // the case tables reach into the fixture
    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
    fake::Adapter adapter_{0, 12, kMac};
    fake::Device* dev_ = nullptr;
    // Points into *dev_, so it is valid only from SetUp until TearDown deletes the device.
    ib_device* ib_ = nullptr;

    void SetUp() override
    {
        dev_ = fake::NewDevice(adapter_.ctx(), kMac);
        ib_ = &dev_->ibdev;
    }

    void TearDown() override
    {
        // The device goes while the machine still runs; only then does Shutdown report its
        // findings.
        fake::DeleteDevice(dev_);
        for (auto& f : machine_.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // Builds a QP from the given queues with every other attribute zero. The result is passed on
    // as it came, so it may be an error pointer, and the fixture is the context that a test can
    // compare with.
    ib_qp* NewQp(ib_pd* pd, ib_cq* send_cq, ib_cq* recv_cq, ib_srq* srq = nullptr, ULONG type = IB_QPT_RC)
    {
        ib_qp_init_attr attr{};
        attr.send_cq = send_cq;
        attr.recv_cq = recv_cq;
        attr.srq = srq;
        attr.qp_type = type;
        attr.qp_context = this;
        return ib_create_qp(pd, &attr);
    }
};

// A parent with one child: destroying the parent is refused (-16) until the child goes.
struct UseCase {
    const char* what;
    std::function<PVOID(RdmaVerbsTest&, ib_pd*, ib_cq*)> make_child;  // returns the child
    // Returns the status of the child's own destroy, and also removes any helper CQ that
    // make_child created.
    std::function<int(PVOID)> destroy_child;
    // Chooses the parent whose destroy must be refused: the CQ when true, the PD when false.
    bool parent_is_cq;
};

TEST_F(RdmaVerbsTest, ABusyObjectCannotBeDestroyed)
{
    auto new_cq = [this] { return ib_create_cq(ib_, nullptr, nullptr, nullptr, 64); };
    const UseCase cases[] = {
        {"QP on the PD", [](RdmaVerbsTest& t, ib_pd* pd, ib_cq*) -> PVOID {
             // The QP gets a CQ of its own, so the case's CQ stays unused and the PD is the parent
             // under test.
             ib_cq* cq = ib_create_cq(t.ib_, nullptr, nullptr, nullptr, 8);
             ib_qp* qp = t.NewQp(pd, cq, cq);
             return qp;
         },
         [](PVOID c) {
             auto* qp = (ib_qp*)c;
             // Read before the destroy, since the QP must not be touched afterwards. The CQ can go
             // only after the QP that uses it.
             ib_cq* cq = qp->send_cq;
             int ret = ib_destroy_qp(qp);
             EXPECT_EQ(ib_destroy_cq(cq), 0);
             return ret;
         },
         false},
        {"QP on the CQ (send and receive)",
         [](RdmaVerbsTest& t, ib_pd* pd, ib_cq* cq) -> PVOID { return t.NewQp(pd, cq, cq); },
         [](PVOID c) { return ib_destroy_qp((ib_qp*)c); }, true},
        {"QP sending on the CQ", [](RdmaVerbsTest& t, ib_pd* pd, ib_cq* cq) -> PVOID {
             // Receives go to a second CQ, so the use of the tested CQ comes from the send side
             // alone.
             ib_cq* other = ib_create_cq(t.ib_, nullptr, nullptr, nullptr, 8);
             return t.NewQp(pd, cq, other);
         },
         [](PVOID c) {
             auto* qp = (ib_qp*)c;
             ib_cq* other = qp->recv_cq;
             int ret = ib_destroy_qp(qp);
             EXPECT_EQ(ib_destroy_cq(other), 0);
             return ret;
         },
         true},
        {"DMA MR on the PD", [](RdmaVerbsTest&, ib_pd* pd, ib_cq*) -> PVOID { return ib_get_dma_mr(pd, 1); },
         [](PVOID c) { return ib_dereg_mr((ib_mr*)c); }, false},
        {"physical MR on the PD", [](RdmaVerbsTest&, ib_pd* pd, ib_cq*) -> PVOID {
             ib_phys_buf buf = {0x10000, 4096};
             ULONG64 iova = 0x10000;
             return ib_reg_phys_mr(pd, &buf, 1, 0, &iova);
         },
         [](PVOID c) { return ib_dereg_mr((ib_mr*)c); }, false},
        {"fast-register MR on the PD",
         [](RdmaVerbsTest&, ib_pd* pd, ib_cq*) -> PVOID { return ib_alloc_fast_reg_mr(pd, 32); },
         [](PVOID c) { return ib_dereg_mr((ib_mr*)c); }, false},
        {"MW on the PD", [](RdmaVerbsTest&, ib_pd* pd, ib_cq*) -> PVOID { return ib_alloc_mw(pd); },
         [](PVOID c) { return ib_dealloc_mw((ib_mw*)c); }, false},
        {"SRQ on the PD", [](RdmaVerbsTest& t, ib_pd* pd, ib_cq*) -> PVOID {
             ib_srq_init_attr attr{};
             // Made through the device's own slot, so the PD must already count the SRQ when this
             // call returns.
             return t.ib_->create_srq(pd, &attr, nullptr);
         },
         [](PVOID c) { return ib_destroy_srq((ib_srq*)c); }, false},
    };
    for (const UseCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh PD and CQ, so no count carries over from the case before.
        ib_pd* pd = ib_alloc_pd(ib_);
        ib_cq* cq = new_cq();
        ASSERT_FALSE(IS_ERR_OR_NULL(pd));
        ASSERT_FALSE(IS_ERR_OR_NULL(cq));
        PVOID child = c.make_child(*this, pd, cq);
        ASSERT_FALSE(IS_ERR_OR_NULL(child));
        // A refused destroy must leave the parent whole: the same pointer is destroyed for real
        // once the child is gone.
        if (c.parent_is_cq)
            EXPECT_EQ(ib_destroy_cq(cq), -RDMA_EBUSY);
        else
            EXPECT_EQ(ib_dealloc_pd(pd), -RDMA_EBUSY);
        EXPECT_EQ(c.destroy_child(child), 0);
        EXPECT_EQ(ib_destroy_cq(cq), 0);
        EXPECT_EQ(ib_dealloc_pd(pd), 0);
    }
    // Catches objects that a refused or repeated destroy left allocated, over all the cases
    // together.
    EXPECT_EQ(g7::PoolLiveCount(machine_, fake::kObjectTag), 0u);
}

// The provider cannot destroy address handles: the destroy reports the device's answer,
// and the handle it left keeps its PD in use.
TEST_F(RdmaVerbsTest, AnAddressHandleTheDeviceCannotDestroyKeepsItsPd)
{
    ib_pd* pd = ib_alloc_pd(ib_);
    ASSERT_FALSE(IS_ERR_OR_NULL(pd));
    ib_ah_attr attr{};
    ib_ah* ah = ib_create_ah(pd, &attr);
    ASSERT_FALSE(IS_ERR_OR_NULL(ah));
    EXPECT_EQ(pd->usecnt, 1);
    // The failed destroy leaves the count at 1, which is why the PD is refused below.
    EXPECT_EQ(ib_destroy_ah(ah), -RDMA_ENOSYS);
    EXPECT_EQ(pd->usecnt, 1);
    EXPECT_EQ(ib_dealloc_pd(pd), -RDMA_EBUSY);
    // The fake provider's AH object is pool memory the device never frees.
    ExFreePoolWithTag(ah, fake::kObjectTag);
    // Freeing the memory directly goes round ib_destroy_ah, so the count it would have lowered is
    // taken from 1 to 0 by hand. Without this the PD could not be deallocated.
    InterlockedDecrement(&pd->usecnt);
    EXPECT_EQ(ib_dealloc_pd(pd), 0);
}

TEST_F(RdmaVerbsTest, CreatedObjectsCarryTheirOwnersAndCounts)
{
    ib_pd* pd = ib_alloc_pd(ib_);
    ASSERT_FALSE(IS_ERR_OR_NULL(pd));
    EXPECT_EQ(pd->device, ib_);
    EXPECT_EQ(pd->uobject, nullptr);
    EXPECT_EQ(pd->usecnt, 0);

    int handled = 0;
    // One CQ has a handler and a context and the other has neither. Two CQs also let the send and
    // receive counts be checked apart.
    ib_cq* scq = ib_create_cq(ib_, [](ib_cq*, PVOID) {}, nullptr, &handled, 128);
    ib_cq* rcq = ib_create_cq(ib_, nullptr, nullptr, nullptr, 128);
    EXPECT_EQ(scq->cq_context, &handled);
    EXPECT_NE(scq->comp_handler, nullptr);
    EXPECT_EQ(scq->cqe, 128u);

    ib_srq_init_attr srq_attr{};
    ib_srq* srq = ib_->create_srq(pd, &srq_attr, nullptr);
    ib_qp* qp = NewQp(pd, scq, rcq, srq);
    ASSERT_FALSE(IS_ERR_OR_NULL(qp));
    EXPECT_EQ(qp->device, ib_);
    EXPECT_EQ(qp->pd, pd);
    EXPECT_EQ(qp->send_cq, scq);
    EXPECT_EQ(qp->recv_cq, rcq);
    EXPECT_EQ(qp->srq, srq);
    EXPECT_EQ(qp->qp_context, this);
    EXPECT_EQ(qp->qp_type, IB_QPT_RC);
    EXPECT_EQ(qp->qp_num, 1024u) << "the provider's";
    EXPECT_EQ(pd->usecnt, 2) << "the SRQ and the QP";
    EXPECT_EQ(scq->usecnt, 1);
    EXPECT_EQ(rcq->usecnt, 1);
    EXPECT_EQ(srq->usecnt, 1);
    EXPECT_EQ(ib_destroy_srq(srq), -RDMA_EBUSY);

    // A failed destroy changes no count.
    dev_->destroy_status = -RDMA_EIO;
    EXPECT_EQ(ib_destroy_qp(qp), -RDMA_EIO);
    EXPECT_EQ(pd->usecnt, 2);
    EXPECT_EQ(scq->usecnt, 1);
    EXPECT_EQ(srq->usecnt, 1);

    // destroy_status was not cleared, yet this call succeeds: the fake applies it to one destroy
    // only. The success takes one use from each parent, the PD going from 2 to 1 and both CQs and
    // the SRQ from 1 to 0.
    EXPECT_EQ(ib_destroy_qp(qp), 0);
    EXPECT_EQ(pd->usecnt, 1);
    EXPECT_EQ(scq->usecnt, 0);
    EXPECT_EQ(rcq->usecnt, 0);
    EXPECT_EQ(srq->usecnt, 0);
    EXPECT_EQ(ib_destroy_srq(srq), 0);
    EXPECT_EQ(pd->usecnt, 0);

    // A region in use (bound windows, say) is not deregistered.
    ib_mr* mr = ib_get_dma_mr(pd, IB_ACCESS_LOCAL_WRITE);
    EXPECT_EQ(mr->pd, pd);
    EXPECT_EQ(mr->usecnt, 0);
    InterlockedIncrement(&mr->usecnt);
    EXPECT_EQ(ib_dereg_mr(mr), -RDMA_EBUSY);
    InterlockedDecrement(&mr->usecnt);
    dev_->destroy_status = -RDMA_EINVAL;
    EXPECT_EQ(ib_dereg_mr(mr), -RDMA_EINVAL);
    EXPECT_EQ(pd->usecnt, 1) << "a failed deregistration keeps the PD in use";
    // The failure status is spent, so the same region now goes and the PD's count returns to 0.
    EXPECT_EQ(ib_dereg_mr(mr), 0);

    // A page list is made from the device and names no PD.
    ib_fast_reg_page_list* list = ib_alloc_fast_reg_page_list(ib_, 16);
    ASSERT_FALSE(IS_ERR_OR_NULL(list));
    EXPECT_EQ(list->device, ib_);
    EXPECT_EQ(list->max_page_list_len, 16u);
    ib_free_fast_reg_page_list(list);

    EXPECT_EQ(ib_destroy_cq(scq), 0);
    EXPECT_EQ(ib_destroy_cq(rcq), 0);
    EXPECT_EQ(ib_dealloc_pd(pd), 0);
}

TEST_F(RdmaVerbsTest, AFailedCreationPassesTheErrorAndTouchesNothing)
{
    ib_pd* pd = ib_alloc_pd(ib_);
    ib_cq* cq = ib_create_cq(ib_, nullptr, nullptr, nullptr, 8);
    // Unlike destroy_status, this stays in force for every creation until it is set back to 0, so
    // the parents are made before it.
    dev_->create_status = -RDMA_ENOMEM;
    EXPECT_EQ(PTR_ERR(ib_alloc_pd(ib_)), -RDMA_ENOMEM);
    EXPECT_EQ(PTR_ERR(ib_create_cq(ib_, nullptr, nullptr, nullptr, 8)), -RDMA_ENOMEM);
    EXPECT_EQ(PTR_ERR(NewQp(pd, cq, cq)), -RDMA_ENOMEM);
    ib_ah_attr ah_attr{};
    EXPECT_EQ(PTR_ERR(ib_create_ah(pd, &ah_attr)), -RDMA_ENOMEM);
    EXPECT_EQ(PTR_ERR(ib_get_dma_mr(pd, 0)), -RDMA_ENOMEM);
    EXPECT_EQ(PTR_ERR(ib_alloc_mw(pd)), -RDMA_ENOMEM);
    EXPECT_EQ(PTR_ERR(ib_alloc_fast_reg_page_list(ib_, 4)), -RDMA_ENOMEM);
    // Four of the failed calls named this PD (QP, address handle, DMA region and window), and the
    // QP also named the CQ. A count raised before the result was checked would show here and make
    // the destroys below answer -RDMA_EBUSY.
    EXPECT_EQ(pd->usecnt, 0);
    EXPECT_EQ(cq->usecnt, 0);
    dev_->create_status = 0;
    EXPECT_EQ(ib_destroy_cq(cq), 0);
    EXPECT_EQ(ib_dealloc_pd(pd), 0);
}

TEST_F(RdmaVerbsTest, QueryPortChecksThePortNumber)
{
    ib_port_attr attr{};
    // A switch accepts port 0 alone, even with four ports. The other node types accept 1 up to
    // their port count: port 2 is refused with one port and accepted with two, and with no ports
    // even port 1 is refused.
    struct {
        UCHAR node_type;
        UCHAR ports;
        UCHAR port;
        int ret;
    } cases[] = {
        {RDMA_NODE_RNIC, 1, 0, -RDMA_EINVAL},  {RDMA_NODE_RNIC, 1, 1, 0},
        {RDMA_NODE_RNIC, 1, 2, -RDMA_EINVAL},  {RDMA_NODE_RNIC, 2, 2, 0},
        {RDMA_NODE_IB_SWITCH, 4, 0, 0},        {RDMA_NODE_IB_SWITCH, 4, 1, -RDMA_EINVAL},
        {RDMA_NODE_IB_CA, 0, 1, -RDMA_EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "node " << int(c.node_type) << ", " << int(c.ports) << " port(s), port "
                                        << int(c.port));
        ib_->node_type = c.node_type;
        ib_->phys_port_cnt = c.ports;
        // The counter runs on over all the cases, so each one compares the difference.
        const int calls = dev_->query_port_calls;
        EXPECT_EQ(ib_query_port(ib_, c.port, &attr), c.ret);
        EXPECT_EQ(dev_->query_port_calls - calls, c.ret == 0 ? 1 : 0) << "a refused port never reaches the device";
    }
}

// Fills both the attach and the detach slot, so attach_mcast_calls counts the two together.
int AttachMcast(ib_qp* qp, ib_gid*, USHORT)
{
    fake::Of(qp->device)->attach_mcast_calls++;
    return 0;
}

TEST_F(RdmaVerbsTest, OptionalSlotsAnswerNotSupported)
{
    ib_pd* pd = ib_alloc_pd(ib_);
    ib_cq* cq = ib_create_cq(ib_, nullptr, nullptr, nullptr, 8);
    ib_qp* rc = NewQp(pd, cq, cq);
    ib_qp* ud = NewQp(pd, cq, cq, nullptr, IB_QPT_UD);
    ib_gid multicast{};
    // A first byte of 0xff makes a GID multicast; 0xfe does not.
    multicast.raw[0] = 0xff;
    ib_gid unicast{};
    unicast.raw[0] = 0xfe;

    // This provider leaves the multicast slots unset.
    EXPECT_EQ(ib_attach_mcast(ud, &multicast, 0), -RDMA_ENOSYS);
    EXPECT_EQ(ib_detach_mcast(ud, &multicast, 0), -RDMA_ENOSYS);
    ib_->attach_mcast = AttachMcast;
    ib_->detach_mcast = AttachMcast;
    EXPECT_EQ(ib_attach_mcast(rc, &multicast, 0), -RDMA_EINVAL) << "only unreliable-datagram QPs";
    EXPECT_EQ(ib_attach_mcast(ud, &unicast, 0), -RDMA_EINVAL) << "only multicast GIDs";
    EXPECT_EQ(ib_attach_mcast(ud, &multicast, 0), 0);
    EXPECT_EQ(ib_detach_mcast(ud, &multicast, 0), 0);
    // One attach and one detach. The attaches refused for the RC QP and the unicast GID never
    // reached the slot.
    EXPECT_EQ(dev_->attach_mcast_calls, 2);

    EXPECT_EQ(ib_resize_cq(cq, 16), -RDMA_ENOSYS) << "the provider's not-supported routine";
    // An empty slot must give the caller the same answer as a provider routine that reports no
    // support.
    ib_->resize_cq = nullptr;
    EXPECT_EQ(ib_resize_cq(cq, 16), -RDMA_ENOSYS);

    ib_srq_attr srq_attr{};
    ib_srq_init_attr srq_init{};
    ib_srq* srq = ib_->create_srq(pd, &srq_init, nullptr);
    EXPECT_EQ(ib_query_srq(srq, &srq_attr), -RDMA_ENOSYS);
    ib_qp_attr qp_attr{};
    ib_qp_init_attr qp_init{};
    // The provider does fill this slot, so the query first succeeds; clearing the slot then turns
    // the same call into -RDMA_ENOSYS.
    EXPECT_EQ(ib_query_qp(rc, &qp_attr, IB_QP_STATE, &qp_init), 0);
    EXPECT_EQ(qp_attr.qp_state, IB_QPS_INIT);
    ib_->query_qp = nullptr;
    EXPECT_EQ(ib_query_qp(rc, &qp_attr, IB_QP_STATE, &qp_init), -RDMA_ENOSYS);
    ib_->alloc_mw = nullptr;
    // This verb returns a pointer, so the missing slot is reported as an error pointer and not as
    // null.
    EXPECT_EQ(PTR_ERR(ib_alloc_mw(pd)), -RDMA_ENOSYS);
    ib_->alloc_fast_reg_mr = nullptr;
    EXPECT_EQ(PTR_ERR(ib_alloc_fast_reg_mr(pd, 8)), -RDMA_ENOSYS);
    EXPECT_EQ(pd->usecnt, 3) << "two QPs and the SRQ";

    EXPECT_EQ(ib_destroy_srq(srq), 0);
    EXPECT_EQ(ib_destroy_qp(rc), 0);
    EXPECT_EQ(ib_destroy_qp(ud), 0);
    // The CQ serves both QPs and can go only after both are destroyed.
    EXPECT_EQ(ib_destroy_cq(cq), 0);
    EXPECT_EQ(ib_dealloc_pd(pd), 0);
}

}  // namespace
