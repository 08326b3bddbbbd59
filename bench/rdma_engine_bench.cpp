// Cost of the simulated adapter's RDMA engine per work request in instant-completion
// mode: a 64-byte inline SEND written into the SQ ring, its kernel doorbell (the engine
// takes the request and writes its CQE), and the CQE polled; the CQ's entries go back
// every 16. What a driver-side post-and-poll figure pays for the adapter. Reports
//   ns_per_wr    - nanoseconds per request
//   wr_in_refs   - the same divided by the reference loop's time (reference_loop.h)
//   heap_per_wr  - C++ heap allocations per request after warm-up
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "g7/adapter.h"
#include "g7/bus.h"
#include "g7/machine.h"
#include "g7_rdma_formats.h"
#include "heap_count.h"
#include "reference_loop.h"
#include "wdm.h"

namespace {

// One common buffer with its CPU address, bus address and length kept together, because
// FreeCommonBuffer needs all three again.
struct Dma {
    uint8_t* va = nullptr;
    ULONG64 bus = 0;
    ULONG length = 0;
};

// Brings up one queue pair on a simulated adapter, then posts and polls on it from a single
// thread. The constructor's order matters: the interrupt queue's id goes into the control queue
// and the CQ, the control queue carries the CQ and QP requests, and the QP names the CQ. The
// constructor reports no failure, so callers check Ready() before posting.
class InstantQp {
public:
    static constexpr ULONG kCq = 1024, kSq = 1100, kRq = 1101;
    static constexpr ULONG kCqSlots = 1024, kSqUnits = 1025, kRqUnits = 64, kEntries = 256;

    explicit InstantQp(g7::Machine& machine)
    {
        g7::SimAdapterConfig config{};
        config.chip = g7::ChipGeneration::G9;
        adapter_ = std::make_unique<g7::SimAdapter>(machine, config);
        // PostAndPoll looks at the CQ just once per request without waiting, so it depends on this
        // mode.
        adapter_->SetRdmaInstantCompletion(true);
        doorbell_ = reinterpret_cast<volatile ULONG*>(adapter_->register_window() + G7NIC_REG_KERNEL_DOORBELL);
        gts_ = reinterpret_cast<volatile ULONG*>(adapter_->register_window() + G7NIC_REG_GTS);
        iq_ring_ = Alloc(kEntries * 64);
        uint8_t iq[64] = {};
        G7PutBe32(iq, 0x10B00000);
        G7PutBe32(iq + 4, 0x90000004);
        G7PutBe32(iq + 16, 5u << 16 | 0x1000);
        G7PutBe16(iq + 20, (1 | 4) << 12 | 2);
        G7PutBe16(iq + 22, kEntries);
        G7PutBe64(iq + 24, iq_ring_.bus);
        adapter_->FirmwareMailbox(iq, 64, iq);
        // The mailbox was given the same buffer for its reply, so this reads the id from the
        // answer, not from the request built above.
        iq_ = G7GetBe16(iq + 10);
        // Control cycles through 64 descriptors; the extra 64 bytes are a unit it never writes,
        // and the size of 65 passed below counts both.
        ctrl_ring_ = Alloc(64 * 64 + 64);
        uint8_t eq[32] = {};
        G7PutBe32(eq, 0x13B00000);
        G7PutBe32(eq + 4, 0x90000002);
        G7PutBe32(eq + 8, iq_ << 20);
        G7PutBe32(eq + 16, 0x00700000u | 1u << 16 | iq_);
        G7PutBe32(eq + 20, 0x013d0000u | 65);
        G7PutBe64(eq + 24, ctrl_ring_.bus);
        adapter_->FirmwareMailbox(eq, 32, nullptr);
        ctrl_ = G7GetBe32(eq + 8) & 0xFFFFF;

        cq_ring_ = Alloc(kCqSlots * 64);
        sq_ring_ = Alloc(kSqUnits * 64);
        rq_ring_ = Alloc(kRqUnits * 64);
        uint8_t cq[64] = {};
        G7PutBe32(cq, G7NIC_RI_RES_WR_CQ_WORD0);
        G7PutBe32(cq + 4, 4);
        cq[16] = G7NIC_RI_RES_TYPE_CQ;
        G7PutBe32(cq + 20, kCq);
        G7PutBe32(cq + 32, 0x9000 | iq_);
        G7PutBe16(cq + 36, 8 | 2);
        G7PutBe16(cq + 38, kCqSlots);
        G7PutBe64(cq + 40, cq_ring_.bus);
        Control(cq, sizeof(cq));
        uint8_t qp[112] = {};
        G7PutBe32(qp, G7NIC_FW_RI_RES_WR_QP_WORD0);
        G7PutBe32(qp + 4, 7);
        // The send and receive queues are described by records of the same layout, at bytes 16 and
        // 64 of the request, and both report to the one CQ.
        const struct {
            ULONG at, type, qid, units;
            ULONG64 ring;
        } res[] = {{16, 0, kSq, kSqUnits, sq_ring_.bus}, {64, 1, kRq, kRqUnits, rq_ring_.bus}};
        for (const auto& r : res) {
            qp[r.at] = static_cast<uint8_t>(r.type);
            G7PutBe32(qp + r.at + 4, r.qid);
            G7PutBe32(qp + r.at + 16, kCq | 1u << 22);
            G7PutBe32(qp + r.at + 20, 0x01300000 | r.units);
            G7PutBe64(qp + r.at + 24, r.ring);
        }
        Control(qp, sizeof(qp));
        uint8_t init[128] = {};
        G7PutBe32(init, G7NIC_FW_RI_WR_WORD0);
        G7PutBe32(init + 4, 1u << 8 | 8);
        init[17] = G7NIC_FW_RI_INITIATOR;
        G7PutBe32(init + 28, kSq);
        G7PutBe32(init + 32, kSq);
        G7PutBe32(init + 36, kRq);
        G7PutBe32(init + 40, kCq);
        G7PutBe32(init + 44, kCq);
        Control(init, sizeof(init));

        // The request every iteration posts: a signalled SEND of 64 inline bytes.
        std::memset(wr_, 0, sizeof(wr_));
        wr_[0] = G7NIC_SQWR_OP_SEND;
        wr_[1] = G7NIC_SQWR_SIGNALED;
        // The length is in 16-byte units: 112 / 16 = 7.
        wr_[7] = sizeof(wr_) / 16;
        G7PutBe32(wr_ + 8, G7NIC_CQE_OP_SEND);
        G7PutBe32(wr_ + 16, 64);
        wr_[32] = G7NIC_DESC_IMMEDIATE;
        G7PutBe32(wr_ + 36, 64);
    }

    ~InstantQp()
    {
        // The buffers go back through the adapter's own DMA operations, so they must be freed
        // before the adapter is destroyed.
        PDMA_ADAPTER dma = adapter_->dma_adapter();
        for (const Dma& b : buffers_) {
            PHYSICAL_ADDRESS pa;
            pa.QuadPart = static_cast<LONGLONG>(b.bus);
            dma->DmaOperations->FreeCommonBuffer(dma, b.length, pa, b.va, TRUE);
        }
        adapter_.reset();
    }

    bool Ready() const { return adapter_->RdmaQpInfo(kSq).has_value() && adapter_->Faults().empty(); }

    // One request posted and its CQE polled; false when no CQE came.
    bool PostAndPoll()
    {
        // The request takes two units of the 1024 before the status unit.
        std::memcpy(sq_ring_.va + size_t{sq_pidx_} * 64, wr_, sizeof(wr_));
        // The index stays even and wraps from 1022 to 0, so the two-unit copy above never runs
        // past unit 1023 into the status unit.
        sq_pidx_ = (sq_pidx_ + 2) % (kSqUnits - 1);
        WRITE_REGISTER_ULONG(doorbell_, kSq << G7NIC_KDB_QUEUE_SHIFT | 2);
        const uint8_t* slot = cq_ring_.va + size_t{cq_next_} * 64;
        // An entry is new when its top bit matches the current lap's generation. The ring starts
        // zeroed and the first lap expects a set bit, so an unwritten slot reads as empty.
        if (((slot[G7NIC_CQE_TS] & 0x80) != 0) != cq_gen_) return false;
        // The last of the 1024 slots is never polled: after slot 1022 the index returns to 0 and
        // the expected generation flips, so entries left from the previous lap don't pass as new.
        if (++cq_next_ == kCqSlots - 1) {
            cq_next_ = 0;
            cq_gen_ = !cq_gen_;
        }
        // The count carries over between calls, so one register write returns 16 entries and its
        // cost is spread over 16 requests.
        if (++unreturned_ == 16) {
            WRITE_REGISTER_ULONG(gts_, G7CqGtsWord(kCq, G7NIC_CQ_GTS_NO_ARM, FALSE, unreturned_));
            unreturned_ = 0;
        }
        return true;
    }

private:
    Dma Alloc(ULONG length)
    {
        PDMA_ADAPTER dma = adapter_->dma_adapter();
        PHYSICAL_ADDRESS pa{};
        auto* va = static_cast<uint8_t*>(dma->DmaOperations->AllocateCommonBuffer(dma, length, &pa, TRUE));
        // The CQ's generation check relies on this zeroing.
        std::memset(va, 0, length);
        buffers_.push_back(Dma{va, static_cast<ULONG64>(pa.QuadPart), length});
        return buffers_.back();
    }

    // Copies a request into the control ring in 64-byte descriptors and rings the doorbell once
    // for all of them. A 112-byte request takes (112 + 63) / 64 = 2, the second holding 48 bytes
    // and a zeroed tail. Free space isn't checked; set-up posts 1 + 2 + 2 = 5 of the 64.
    void Control(const uint8_t* wr, ULONG length)
    {
        const ULONG descriptors = (length + 63) / 64;
        for (ULONG d = 0; d < descriptors; d++) {
            uint8_t* desc = ctrl_ring_.va + ((ctrl_pidx_ + d) % 64) * 64;
            std::memset(desc, 0, 64);
            std::memcpy(desc, wr + d * 64, std::min<ULONG>(64, length - d * 64));
        }
        ctrl_pidx_ = (ctrl_pidx_ + descriptors) % 64;
        WRITE_REGISTER_ULONG(doorbell_, ctrl_ << G7NIC_KDB_QUEUE_SHIFT | descriptors);
    }

    std::unique_ptr<g7::SimAdapter> adapter_;
    std::vector<Dma> buffers_;
    Dma iq_ring_, ctrl_ring_, cq_ring_, sq_ring_, rq_ring_;
    ULONG iq_ = 0, ctrl_ = 0, ctrl_pidx_ = 0;
    uint8_t wr_[112];
    ULONG sq_pidx_ = 0, cq_next_ = 0, unreturned_ = 0;
    bool cq_gen_ = true;
    // Both registers point into the adapter's register window, so they are valid only while
    // adapter_ lives.
    volatile ULONG* doorbell_ = nullptr;
    volatile ULONG* gts_ = nullptr;
};

void BM_RdmaEngineInstantSend(benchmark::State& state)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    const double reference = g7bench::ReferenceLoopNs();
    {
        // The inner block destroys the QP, its buffers and the adapter before the machine is shut
        // down below.
        InstantQp qp(machine);
        if (!qp.Ready()) {
            state.SkipWithError("the QP did not come up");
            return;
        }
        // 4096 requests of two units take the send ring round 8 times, and the CQ past its wrap,
        // before anything is counted.
        for (int i = 0; i < 4096; i++) qp.PostAndPoll();  // warm-up
        uint64_t requests = 0;
        bool lost = false;
        const uint64_t heap_before = g7bench::HeapAllocations();
        const auto begin = std::chrono::steady_clock::now();
        for (auto _ : state) {
            // The call is on the right of |=, so it runs even after a loss, and one failure marks
            // the whole run.
            lost |= !qp.PostAndPoll();
            requests++;
        }
        // The clock stops before the heap counter is read, which keeps that read out of the time.
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
        const uint64_t heap = g7bench::HeapAllocations() - heap_before;
        if (lost) state.SkipWithError("a request completed nothing");
        // With no iterations the divisor is 1, which avoids dividing by zero.
        const double n = requests == 0 ? 1.0 : static_cast<double>(requests);
        state.counters["ns_per_wr"] = ns / n;
        state.counters["ref_ns"] = reference;
        state.counters["wr_in_refs"] = ns / n / reference;
        state.counters["heap_per_wr"] = static_cast<double>(heap) / n;
    }
    machine.Shutdown();
}
BENCHMARK(BM_RdmaEngineInstantSend);

}  // namespace

BENCHMARK_MAIN();
