// Cost of the physical function's receive handler while a virtual function has its
// PF-VF channel open: every RDMA ingress message passes `PfVf_Pf_uld_rx_handler` first.
// An own message (PEER_CLOSE of a tid no function holds) is only classified and left
// to the PF's own handler; a forwarded one (PEER_CLOSE of a tid the function's
// connection holds) is copied into a response and queued on the function's ring. The
// messages are handed over at DISPATCH_LEVEL as the RDMA ingress DPC does, in batches
// of 64; the function's reads that empty its ring run between batches, untimed.
// qvg7ndis runs from its library on a G9 adapter with NetworkDirect on, its NIC switch
// set up as the function's attach leaves it.
//
// Counters:
//   ns_per_message   - wall nanoseconds per message through the handler
//   reference_ns     - wall nanoseconds of one pass of the reference loop (reference_loop.h)
//   ratio            - ns_per_message / reference_ns
//   pool_per_message - pool allocations per message: none (a forwarded response is built
//                      in one of the channel's own buffers)
//   heap_per_message - C++ heap allocations of any thread per message: none
#include "callgrind_region.h"
#include "heap_count.h"
#include "loaded_adapter.h"
#include "perf_counters.h"
#include "reference_loop.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <g7_pfvf.h>

#include "../tests/kernel/iwarp/device_fixture.h"
#include "../tests/kernel/virt/pfvf_script.h"
#include "nic/adapter.h"
#include "virt/pfvf_config.h"
#include "virt/pfvf_pf.h"
#include "virt/pfvf_rx.h"
#include "virt/vswitch.h"

namespace {

using iwarptest::StartDevice;
using iwarptest::StopDevice;

constexpr int kBatch = 64;
constexpr ULONG kVf = 0;
constexpr ULONG kForwardedTid = 77;
constexpr ULONG kOwnTid = 78;

int g_vportMark;

using pfvftest::BlockOid;

// A PF with function 0 attached to VPort 1 of its NIC switch, its channel open and one
// passive connection of the function's on kForwardedTid.
class PfWithVf {
public:
    PfWithVf() : lib_(iwarptest::ChipConfig(1), /*restart=*/true, {StartDevice, StopDevice})
    {
        NicCtx* n = lib_.nic();
        if (n == nullptr || n->UldContext == nullptr || n->VSwitch == nullptr) return;
        n->IsVSwitch = TRUE;
        n->VSwitch->VPorts[1] = reinterpret_cast<G7NIC_VPORT_CTX*>(&g_vportMark);
        n->VSwitch->VPortNdkEnabled[1] = 1;
        vfCtx_.VPortIndex = 1;
        n->VSwitch->VfTable[kVf] = &vfCtx_;
        // The function's init, written as one direct chunk.
        UCHAR init[PFVF_IWARP_MSG_SIZE];
        PfVfBuildRequest(init, sizeof(init), PFVF_MSG_IWARP, 0, PFVF_OP_INIT, 0x1111);
        BlockOid write(true, kVf, PfVfChunkBlockId(PFVF_BLOCK_FIRST_SLOT, sizeof(init), TRUE),
                       pfvftest::Bytes(init, init + sizeof(init)), sizeof(init));
        if (PfVf_Pf_WriteConfigBlock(n, &write.request) != NDIS_STATUS_SUCCESS) return;
        channel_ = PfVf_Pf_FindChannel(n, kVf);
        if (channel_ == nullptr) return;
        Drain();
        PFVF_RES_REC* rec;
        if (PfVf_Pf_AllocSocketResources(n, channel_, PFVF_RES_PASS_CONN, kForwardedTid, 6, 0, &rec) != STATUS_SUCCESS)
            return;
        ready_ = true;
    }
    ~PfWithVf()
    {
        NicCtx* n = lib_.nic();
        if (n == nullptr || n->VSwitch == nullptr) return;
        if (channel_ != nullptr) {
            PfVf_Pf_FreeAllResources(n, channel_);
            PfVf_Pf_Iwarp_Deinit(n, kVf);
        }
        std::memset(n->VSwitch, 0, sizeof(*n->VSwitch));
        n->IsVSwitch = FALSE;
    }

    bool ready() const { return ready_; }
    g7::Machine& machine() { return lib_.machine(); }
    NicCtx* nic() { return lib_.nic(); }

    // Reads every answer waiting, as the function would: what the ring holds goes.
    void Drain()
    {
        for (int rounds = 0; rounds < 100000; rounds++) {
            const ULONG block = ((++readSeq_) & 31) + PFVF_BLOCK_FIRST_SLOT;
            BlockOid first(false, kVf, block, {}, PFVF_CHUNK_MAX);
            if (PfVf_Pf_OidReadConfigBlock(nic(), &first.request) != NDIS_STATUS_SUCCESS) return;
            const ULONG total = PfVfGet32(first.data());
            if (total == 0) return;
            for (ULONG at = PFVF_CHUNK_MAX; at < total + PFVF_ANSWER_HEADER; at += PFVF_CHUNK_MAX) {
                BlockOid more(false, kVf, block, {}, PFVF_CHUNK_MAX);
                (void)PfVf_Pf_OidReadConfigBlock(nic(), &more.request);
            }
        }
    }

private:
    LibraryAdapter lib_;
    G7NIC_VF_CTX vfCtx_{};
    PFVF_VF_CHANNEL* channel_ = nullptr;
    ULONG readSeq_ = 0;
    bool ready_ = false;
};

// Hands `entry` to the handler kBatch times at DISPATCH_LEVEL; false when the owner is
// not the one expected.
bool DeliverBatch(NicCtx* n, const UCHAR* entry, ULONG expectedOwner)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    bool ok = true;
    for (int i = 0; i < kBatch && ok; i++) {
        ULONG owner = 0;
        ok = PfVf_Pf_uld_rx_handler(n, entry, nullptr, &owner) == 0 && owner == expectedOwner;
    }
    KeLowerIrql(old);
    return ok;
}

void Run(benchmark::State& state, ULONG tid, ULONG expectedOwner)
{
    PfWithVf pf;
    if (!pf.ready()) {
        state.SkipWithError("qvg7ndis did not load, or the function's channel did not open");
        return;
    }
    // PEER_CLOSE inline in its response entry.
    UCHAR entry[64] = {};
    entry[0] = 0x26;
    entry[8] = 0x26;
    entry[9] = (UCHAR)(tid >> 16);
    entry[10] = (UCHAR)(tid >> 8);
    entry[11] = (UCHAR)tid;
    for (int i = 0; i < 20; i++) {
        if (!DeliverBatch(pf.nic(), entry, expectedOwner)) {
            state.SkipWithError("a message went to the wrong owner during warm-up");
            return;
        }
        pf.Drain();
    }
    uint64_t pool = 0, heap = 0;
    uint64_t messages = 0;
    double wall_ns = 0;
    // Callgrind counts the batches alone, not the counters read around them.
    g7bench::CallgrindRegionBegin();
    for (auto _ : state) {
        g7bench::CallgrindPause();
        const uint64_t pool_before = g7bench::PoolAllocations(pf.machine());
        const uint64_t heap_before = g7bench::HeapAllocations();
        const auto begin = std::chrono::steady_clock::now();
        g7bench::CallgrindResume();
        const bool ok = DeliverBatch(pf.nic(), entry, expectedOwner);
        g7bench::CallgrindPause();
        wall_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
        heap += g7bench::HeapAllocations() - heap_before;
        pool += g7bench::PoolAllocations(pf.machine()) - pool_before;
        if (!ok) {
            g7bench::CallgrindResume();
            state.SkipWithError("a message went to the wrong owner");
            break;
        }
        messages += kBatch;
        // The function's reads empty the ring (untimed and uncounted).
        if (expectedOwner != G7NIC_PFVF_NOT_A_VF && messages % (kBatch * 64) == 0) {
            state.PauseTiming();
            pf.Drain();
            state.ResumeTiming();
        }
        g7bench::CallgrindResume();
    }
    g7bench::CallgrindRegionEnd(expectedOwner == G7NIC_PFVF_NOT_A_VF ? "BM_OwnMessage" : "BM_ForwardedMessage",
                                messages);
    const double n = messages == 0 ? 1.0 : static_cast<double>(messages);
    const double reference = g7bench::ReferenceLoopNs();
    state.counters["ns_per_message"] = wall_ns / n;
    state.counters["reference_ns"] = reference;
    state.counters["ratio"] = wall_ns / n / reference;
    state.counters["pool_per_message"] = static_cast<double>(pool) / n;
    state.counters["heap_per_message"] = static_cast<double>(heap) / n;
    state.SetItemsProcessed(static_cast<int64_t>(messages));
}

void BM_OwnMessage(benchmark::State& state) { Run(state, kOwnTid, G7NIC_PFVF_NOT_A_VF); }
BENCHMARK(BM_OwnMessage)->UseRealTime();

void BM_ForwardedMessage(benchmark::State& state) { Run(state, kForwardedTid, kVf); }
BENCHMARK(BM_ForwardedMessage)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
