// What the adapter writes into an iWARP device's completion rings, as the poller takes it
// to work completions: any 64-byte CQE in the send or the receive CQ of a kernel RC QP,
// between posted sends, READs and receives, polls and a flush. A completion the poller
// reports twice, a read past a ring or a software queue, a leak or a verifier finding is
// a finding. One adapter serves many inputs: each input's PD, CQs and QP are made and
// destroyed on it, and leaks are counted when its machine shuts down.
//
// Input: records of a kind byte and its operands. Kind & 7: 0/1 a CQE (64 bytes) into the
// send/receive CQ, with bit 3 naming the QP's own send-queue id in its header; 2 a send
// request (a byte: opcode, signalled); 3 a receive; 4/5 a poll of the send/receive CQ
// (a byte: how many); 6 the QP to ERROR (its flush); 7 a poll with n = 0.
#include "iwarp_fuzz_harness.h"

#include <g7_rdma_formats.h>

#include "iwarp/cq.h"
#include "iwarp/qp.h"
#include "rdma/err.h"

#include <memory>

namespace {

class IwarpCqeHarness : public g7_fuzz::IwarpFuzzHarness {
public:
    void Begin()
    {
        IwarpFuzzHarness::Begin();
        if (!::testing::Test::HasFailure()) dev_ = BringUpIwarpAdapter(&a_);
    }
    void Feed(g7_fuzz::FuzzInput& in)
    {
        if (dev_ == nullptr) return;
        ib_device* ib = &dev_->ibdev;
        ib_pd* pd = ib->alloc_pd(ib, nullptr, nullptr);
        if (IS_ERR_OR_NULL(pd)) {
            ADD_FAILURE() << "no PD";
            return;
        }
        pd->device = ib;
        // Small rings, so that the input reaches their wrap.
        ib_cq* cqs[2] = {ib->create_cq(ib, 15, 0, nullptr, nullptr), ib->create_cq(ib, 15, 0, nullptr, nullptr)};
        machine().Drain();
        ib_qp* qp = nullptr;
        if (!IS_ERR_OR_NULL(cqs[0]) && !IS_ERR_OR_NULL(cqs[1])) {
            cqs[0]->device = cqs[1]->device = ib;
            ib_qp_init_attr attrs{};
            attrs.send_cq = cqs[0];
            attrs.recv_cq = cqs[1];
            attrs.cap.max_send_wr = 15;
            attrs.cap.max_recv_wr = 15;
            attrs.cap.max_send_sge = 4;
            attrs.cap.max_recv_sge = 4;
            attrs.qp_type = IB_QPT_RC;
            qp = ib->create_qp(pd, &attrs, nullptr);
            machine().Drain();
        }
        if (!IS_ERR_OR_NULL(qp)) Run(in, ib, cqs, to_xriw_qp(qp));
        else ADD_FAILURE() << "no CQs or QP";
        if (!IS_ERR_OR_NULL(qp)) ib->destroy_qp(qp);
        machine().Drain();
        for (ib_cq* cq : cqs)
            if (!IS_ERR_OR_NULL(cq)) ib->destroy_cq(cq);
        ib->dealloc_pd(pd);
        machine().Drain();
    }

private:
    size_t a_ = 0;
    xriw_dev* dev_ = nullptr;

    void Run(g7_fuzz::FuzzInput& in, ib_device* ib, ib_cq* (&cqs)[2], xriw_qp* qp)
    {
        static ib_sge sge{0x10000, 256, 0x100};
        ULONG64 next_id = 1;
        std::vector<ib_wc> wc(16);
        for (int records = 0; !in.Empty() && records < 96; records++) {
            const uint8_t kind = in.Byte();
            switch (kind & 7) {
            case 0:
            case 1: {
                uint8_t cqe[64];
                in.Fill(cqe, sizeof(cqe));
                if (kind & 8) {
                    const ULONG header = G7GetBe32(cqe + G7NIC_CQE_HEADER);
                    const ULONG low = header & ((1u << G7NIC_CQE_QPID_SHIFT) - 1);
                    G7PutBe32(cqe + G7NIC_CQE_HEADER, qp->wq.sq.qid << G7NIC_CQE_QPID_SHIFT | low);
                }
                (void)sim(a_).InjectRdmaCqe(to_xriw_cq(cqs[kind & 1])->cq.cqid, cqe, false);
                machine().Drain();
                break;
            }
            case 2: {
                static const ULONG kOpcodes[4] = {IB_WR_SEND, IB_WR_RDMA_WRITE, IB_WR_RDMA_READ, IB_WR_SEND_WITH_INV};
                const uint8_t b = in.Byte();
                ib_send_wr wr{};
                wr.wr_id = next_id++;
                wr.sg_list = &sge;
                wr.num_sge = 1;
                wr.opcode = kOpcodes[b & 3];
                wr.send_flags = (b & 4) ? (ULONG)IB_SEND_SIGNALED : 0u;
                wr.wr.rdma.remote_addr = 0x2000;
                wr.wr.rdma.rkey = 0x200;
                wr.invalidate_rkey = 0x300;
                ib_send_wr* bad = nullptr;
                (void)ib->post_send(&qp->ibqp, &wr, &bad);
                machine().Drain();
                break;
            }
            case 3: {
                ib_recv_wr wr{};
                wr.wr_id = next_id++;
                wr.sg_list = &sge;
                wr.num_sge = 1;
                ib_recv_wr* bad = nullptr;
                (void)ib->post_recv(&qp->ibqp, &wr, &bad);
                machine().Drain();
                break;
            }
            case 4:
            case 5:
                (void)ib->poll_cq(cqs[kind & 1], in.Byte() % 16 + 1, wc.data());
                break;
            case 6: {
                ib_qp_attr attr{};
                attr.qp_state = IB_QPS_ERR;
                (void)ib->modify_qp(&qp->ibqp, &attr, IB_QP_STATE, nullptr);
                machine().Drain();
                break;
            }
            default:
                (void)ib->poll_cq(cqs[kind & 8 ? 1 : 0], 0, wc.data());
                break;
            }
        }
        // Whatever is left is taken, each ring at most a few laps.
        for (ib_cq* cq : cqs)
            for (int i = 0; i < 8 && ib->poll_cq(cq, 16, wc.data()) > 0; i++) {
            }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g7_fuzz::FuzzRunKept<g7_fuzz::RenewedEvery1000Inputs<IwarpCqeHarness>>(data, size);
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    g7_fuzz::KeptMachineFlags(argc, argv);
    return 0;
}
