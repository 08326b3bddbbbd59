// Cost of one work request through a kernel RC QP of the iWARP provider: post_send (the
// request built in the send ring, its doorbell rung) and poll_cq taking its completion,
// per request form: SEND of 64 bytes inline, SEND of one SGE, WRITE of four SGEs, READ,
// FAST_REG of 32 pages. The simulated adapter runs in its instant-completion mode (each
// request completes as the adapter takes it; no data moves), so the figure is the
// driver's with the adapter's model of the doorbell and the CQE write in it. qvg7ndis
// runs from its library on a G9 adapter with NetworkDirect on; the QP goes to RTS on an
// endpoint as the connection manager leaves it.
//
// Counters:
//   ns_per_wr   - wall nanoseconds per request posted and its completion polled
//   reference_ns - one pass of the shared reference loop (reference_loop.h)
//   ratio        - ns_per_wr / reference_ns
//   pool_per_wr  - pool allocations per request (driver and platform): none
//   heap_per_wr  - C++ heap allocations of any thread per request: none
#include "callgrind_region.h"
#include "heap_count.h"
#include "loaded_adapter.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include <g7_rdma_formats.h>

#include "../tests/kernel/iwarp/device_fixture.h"
#include "g7/adapter.h"
#include "g7/machine.h"
#include "iwarp/cm/endpoint.h"
#include "iwarp/cq.h"
#include "iwarp/device.h"
#include "iwarp/device_lookup.h"
#include "iwarp/qp.h"
#include "iwarp/qp_state.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/err.h"
#include "rdma/ndk_provider_seams.h"

namespace {

enum class Form { SendInline, SendSge, Write4, Read, FastReg32 };

// The benchmark's name of a form, for the callgrind region.
const char* FormName(Form form)
{
    switch (form) {
    case Form::SendInline: return "BM_PostPoll/send_inline_64";
    case Form::SendSge: return "BM_PostPoll/send_1_sge";
    case Form::Write4: return "BM_PostPoll/write_4_sges";
    case Form::Read: return "BM_PostPoll/read";
    case Form::FastReg32: return "BM_PostPoll/fast_reg_32_pages";
    }
    return "BM_PostPoll";
}

// One G9 adapter with its iWARP device, a PD, one CQ and an RC QP in RTS.
class PostPollRig {
public:
    PostPollRig() : lib_(iwarptest::ChipConfig(0), /*restart=*/false, {iwarptest::StartDevice, iwarptest::StopDevice})
    {
        dev_ = lib_.nic() != nullptr ? xriw_adapter_to_dev(lib_.nic()) : nullptr;
        if (dev_ == nullptr) return;
        ib_device* ib = &dev_->ibdev;
        pd_ = ib->alloc_pd(ib, nullptr, nullptr);
        if (IS_ERR_OR_NULL(pd_)) return;
        pd_->device = ib;
        cq_ = ib->create_cq(ib, 255, 0, nullptr, nullptr);
        lib_.machine().Drain();
        if (IS_ERR_OR_NULL(cq_)) return;
        cq_->device = ib;
        ib_qp_init_attr attrs{};
        attrs.send_cq = cq_;
        attrs.recv_cq = cq_;
        attrs.cap.max_send_wr = 127;
        attrs.cap.max_recv_wr = 15;
        attrs.cap.max_send_sge = 4;
        attrs.cap.max_recv_sge = 4;
        attrs.qp_type = IB_QPT_RC;
        ib_qp* qp = ib->create_qp(pd_, &attrs, nullptr);
        lib_.machine().Drain();
        if (IS_ERR_OR_NULL(qp)) return;
        qp_ = to_xriw_qp(qp);
        // The endpoint as the connection manager leaves it once MPA is negotiated.
        ep_.com.dev = dev_;
        ep_.hwtid = 77;
        ep_.txq_idx = 3;
        ep_.snd_seq = 1;
        ep_.rcv_seq = 1;
        ep_.com.kref.refcount = 1;
        xriw_init_wait_record(&ep_.com.wr_wait);
        ep_.com.spare_skb = lib_.nic()->IwarpModeOps->alloc_skb(nullptr, G7NIC_FW_RI_WR_SIZE, 'bcep');
        sim().SetRdmaInstantCompletion(true);
        xriw_qp_attributes a = {};
        a.next_state = XRIW_QP_STATE_RTS;
        a.llp_stream_handle = &ep_;
        a.ord = 8;
        a.ird = 1;
        a.crc_enabled = 1;
        a.initiator = 1;
        a.p2p_type = 2;  // no ready-to-receive exchange
        const ULONG mask = XRIW_QP_ATTR_NEXT_STATE | XRIW_QP_ATTR_LLP_STREAM_HANDLE | XRIW_QP_ATTR_MPA_ATTR |
                           XRIW_QP_ATTR_MAX_ORD | XRIW_QP_ATTR_MAX_IRD;
        dev_->ird_budget = 64;
        ready_ = xriw_modify_rc_qp(qp_, mask, &a, 1) == 0;
        lib_.machine().Drain();
        fr_list_ = ib->alloc_fast_reg_page_list(ib, 32);
        fr_mr_ = ib->alloc_fast_reg_mr(pd_, 32);
        lib_.machine().Drain();
        if (IS_ERR_OR_NULL(fr_list_) || IS_ERR_OR_NULL(fr_mr_)) ready_ = false;
        else
            for (int i = 0; i < 32; i++) fr_list_->page_list[i] = 0x100000ull + 4096ull * i;
    }
    ~PostPollRig()
    {
        if (dev_ == nullptr) return;
        ib_device* ib = &dev_->ibdev;
        if (!IS_ERR_OR_NULL(fr_list_)) ib->free_fast_reg_page_list(fr_list_);
        if (!IS_ERR_OR_NULL(fr_mr_)) ib->dereg_mr(fr_mr_);
        if (qp_ != nullptr) {
            if (qp_->ep != nullptr) {
                xriw_qp_attributes a = {};
                a.next_state = XRIW_QP_STATE_ERROR;
                xriw_modify_rc_qp(qp_, XRIW_QP_ATTR_NEXT_STATE, &a, 1);
                lib_.machine().Drain();
            }
            ib->destroy_qp(&qp_->ibqp);
        }
        lib_.machine().Drain();
        if (ep_.com.spare_skb != nullptr) lib_.nic()->IwarpModeOps->free_skb(nullptr, ep_.com.spare_skb);
        if (!IS_ERR_OR_NULL(cq_)) ib->destroy_cq(cq_);
        if (!IS_ERR_OR_NULL(pd_)) ib->dealloc_pd(pd_);
        lib_.machine().Drain();
    }

    bool ready() const { return ready_; }
    // Machine time for the adapter's doorbell FIFO to drain what a batch of requests
    // rang (it drains in machine time, which a tight loop does not move): 100 µs, ample
    // for a batch below the FIFO's threshold.
    void LetTheFifoDrain() { lib_.machine().Advance(1000); }
    g7::Machine& machine() { return lib_.machine(); }
    g7::SimAdapter& sim() { return lib_.sim(); }

    // The request of one form, built once.
    void Build(Form form, ib_send_wr& wr)
    {
        std::memset(&wr, 0, sizeof(wr));
        wr.sg_list = sge_;
        wr.send_flags = IB_SEND_SIGNALED;
        for (int i = 0; i < 4; i++) sge_[i] = ib_sge{0x200000ull + 0x1000ull * i, 256, 0x1100};
        switch (form) {
        case Form::SendInline:
            inline_sge_ = ib_sge{(ULONG64)(ULONG_PTR)inline_data_, 64, 0};
            wr.sg_list = &inline_sge_;
            wr.num_sge = 1;
            wr.opcode = IB_WR_SEND;
            wr.send_flags |= IB_SEND_INLINE;
            break;
        case Form::SendSge:
            wr.num_sge = 1;
            wr.opcode = IB_WR_SEND;
            break;
        case Form::Write4:
            wr.num_sge = 4;
            wr.opcode = IB_WR_RDMA_WRITE;
            wr.wr.rdma.remote_addr = 0x300000;
            wr.wr.rdma.rkey = 0x2200;
            break;
        case Form::Read:
            wr.num_sge = 1;
            wr.opcode = IB_WR_RDMA_READ;
            wr.wr.rdma.remote_addr = 0x300000;
            wr.wr.rdma.rkey = 0x2200;
            break;
        case Form::FastReg32:
            wr.num_sge = 0;
            wr.sg_list = nullptr;
            wr.opcode = IB_WR_FAST_REG_MR;
            wr.wr.fast_reg.iova_start = 0x100000;
            wr.wr.fast_reg.page_list = fr_list_;
            wr.wr.fast_reg.page_shift = 12;
            wr.wr.fast_reg.page_list_len = 32;
            wr.wr.fast_reg.length = 32 * 4096;
            wr.wr.fast_reg.access_flags = IB_ACCESS_LOCAL_WRITE | IB_ACCESS_REMOTE_READ;
            wr.wr.fast_reg.rkey = fr_mr_->rkey;
            break;
        }
    }
    // Posts one request and polls its completion: true when it completed with success.
    bool PostPoll(ib_send_wr& wr)
    {
        ib_send_wr* bad = nullptr;
        if (xriw_post_send(&qp_->ibqp, &wr, &bad) != 0) return false;
        ib_wc wc;
        const int r = xriw_poll_cq(cq_, 1, &wc);
        return r == 1 && wc.status == IB_WC_SUCCESS;
    }

private:
    LibraryAdapter lib_;
    xriw_dev* dev_ = nullptr;
    ib_pd* pd_ = nullptr;
    ib_cq* cq_ = nullptr;
    xriw_qp* qp_ = nullptr;
    xriw_ep ep_ = {};
    ib_fast_reg_page_list* fr_list_ = nullptr;
    ib_mr* fr_mr_ = nullptr;
    ib_sge sge_[4] = {};
    ib_sge inline_sge_ = {};
    UCHAR inline_data_[64] = {};
    bool ready_ = false;
};

// Requests between two drains of the doorbell FIFO: below its threshold of 1024.
constexpr uint64_t kBatch = 512;

void BM_PostPoll(benchmark::State& state, Form form)
{
    const double reference = g7bench::ReferenceLoopNs();
    PostPollRig rig;
    if (!rig.ready()) {
        state.SkipWithError("the QP did not reach RTS");
        return;
    }
    ib_send_wr wr;
    rig.Build(form, wr);
    // Warm-up: the adapter's logs and scratch reach their size.
    for (int i = 0; i < 20000; i++) {
        if (i % kBatch == 0) rig.LetTheFifoDrain();
        if (!rig.PostPoll(wr)) {
            state.SkipWithError("a request did not complete");
            return;
        }
    }
    // The drains between batches are left out of the figures.
    double ns = 0;
    uint64_t pool = 0, heap = 0, n = 0;
    bool ok = true;
    uint64_t pool_mark = g7bench::PoolAllocations(rig.machine());
    uint64_t heap_mark = g7bench::HeapAllocations();
    auto mark = std::chrono::steady_clock::now();
    g7bench::CallgrindRegionBegin();
    for (auto _ : state) {
        ok &= rig.PostPoll(wr);
        if (++n % kBatch == 0) {
            ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - mark).count();
            g7bench::CallgrindPause();
            // The heap first: reading the pool's statistics allocates.
            heap += g7bench::HeapAllocations() - heap_mark;
            pool += g7bench::PoolAllocations(rig.machine()) - pool_mark;
            rig.LetTheFifoDrain();
            pool_mark = g7bench::PoolAllocations(rig.machine());
            heap_mark = g7bench::HeapAllocations();
            mark = std::chrono::steady_clock::now();
            g7bench::CallgrindResume();
        }
    }
    ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - mark).count();
    heap += g7bench::HeapAllocations() - heap_mark;
    pool += g7bench::PoolAllocations(rig.machine()) - pool_mark;
    g7bench::CallgrindRegionEnd(FormName(form), n);
    if (!ok) state.SkipWithError("a request did not complete");
    if (!rig.sim().Faults().empty()) state.SkipWithError(rig.sim().Faults().front().c_str());
    const double count = n == 0 ? 1.0 : static_cast<double>(n);
    state.counters["ns_per_wr"] = ns / count;
    state.counters["reference_ns"] = reference;
    state.counters["ratio"] = ns / count / reference;
    state.counters["pool_per_wr"] = static_cast<double>(pool) / count;
    state.counters["heap_per_wr"] = static_cast<double>(heap) / count;
    state.SetItemsProcessed(static_cast<int64_t>(n));
}
BENCHMARK_CAPTURE(BM_PostPoll, send_inline_64, Form::SendInline)->UseRealTime();
BENCHMARK_CAPTURE(BM_PostPoll, send_1_sge, Form::SendSge)->UseRealTime();
BENCHMARK_CAPTURE(BM_PostPoll, write_4_sges, Form::Write4)->UseRealTime();
BENCHMARK_CAPTURE(BM_PostPoll, read, Form::Read)->UseRealTime();
BENCHMARK_CAPTURE(BM_PostPoll, fast_reg_32_pages, Form::FastReg32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
