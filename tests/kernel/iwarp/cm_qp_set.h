// The verbs objects a connection test's QPs stand on, on one iWARP device: a PD, one CQ
// for sends and receives, and the RC QPs made on them, destroyed QPs first. What the
// active-open and passive-open tests share.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "g7/machine.h"
#include "iwarp/device.h"
#include "rdma/err.h"
#include "rdma/verbs.h"

namespace iwarptest {

struct CmQpSet {
    ib_device* ib = nullptr;
    ib_pd* pd = nullptr;
    ib_cq* cq = nullptr;
    std::vector<ib_qp*> qps;

    // The PD and the CQ (the CQ's firmware request is answered during the drain).
    void Open(xriw_dev* dev, g7::Machine& machine)
    {
        ib = &dev->ibdev;
        pd = ib->alloc_pd(ib, nullptr, nullptr);
        ASSERT_FALSE(IS_ERR_OR_NULL(pd));
        pd->device = ib;
        cq = ib->create_cq(ib, 64, 0, nullptr, nullptr);
        machine.Drain();
        ASSERT_FALSE(IS_ERR_OR_NULL(cq));
        cq->device = ib;
    }

    ib_qp* CreateQp(g7::Machine& machine)
    {
        ib_qp_init_attr attrs{};
        attrs.send_cq = cq;
        attrs.recv_cq = cq;
        attrs.cap.max_send_wr = 16;
        attrs.cap.max_recv_wr = 16;
        attrs.cap.max_send_sge = 4;
        attrs.cap.max_recv_sge = 4;
        attrs.qp_type = IB_QPT_RC;
        ib_qp* qp = ib->create_qp(pd, &attrs, nullptr);
        machine.Drain();
        EXPECT_FALSE(IS_ERR_OR_NULL(qp));
        if (IS_ERR_OR_NULL(qp)) return nullptr;
        qp->device = ib;
        qps.push_back(qp);
        return qp;
    }

    // Destroys the QPs (each must go when `expect_destroyed`), the CQ and the PD.
    void Close(bool expect_destroyed)
    {
        if (ib == nullptr) return;
        for (ib_qp* qp : qps) {
            const int ret = ib->destroy_qp(qp);
            if (expect_destroyed) {
                EXPECT_EQ(ret, 0);
            }
        }
        qps.clear();
        if (cq != nullptr && !IS_ERR(cq)) ib->destroy_cq(cq);
        if (pd != nullptr && !IS_ERR(pd)) ib->dealloc_pd(pd);
        cq = nullptr;
        pd = nullptr;
    }
};

}  // namespace iwarptest
