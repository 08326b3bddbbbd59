// Costs of the RDMA core's support structures on the paths that run per connection,
// per memory registration and per message: id look-up, adapter-memory allocation,
// id-table allocation and message buffers.
#include <benchmark/benchmark.h>

#include <vector>

#include "g7/machine.h"
#include "iwarp/id_table.h"
#include "rdma/gen_pool.h"
#include "rdma/idr.h"
#include "rdma/skb.h"

namespace {

constexpr ULONG kBenchTag = 'hcnB';

// Look-up of one of 4096 live ids (three levels of the tree).
void BM_IdrFind(benchmark::State& state)
{
    g7::Machine m;
    g7::MachineScope s(m);
    idr map;
    idr_init(&map);
    constexpr int kIds = 4096;
    for (int i = 0; i < kIds; ++i) {
        int id = 0;
        while (idr_get_new_above(&map, &map, 0, &id) != 0) idr_pre_get(&map, kBenchTag);
    }
    int next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(idr_find(&map, next));
        next = (next + 977) % kIds;
    }
    idr_remove_all(&map);
    idr_destroy(&map);
}
BENCHMARK(BM_IdrFind);

// A page-list allocation from a pool of 64 Ki chunks that is half used in a
// checkerboard of small runs: the search walks the bitmap from its start.
void BM_GenPoolAllocFreeFragmented(benchmark::State& state)
{
    g7::Machine m;
    g7::MachineScope s(m);
    constexpr int kOrder = 6;  // 64-byte chunks
    constexpr ULONG kChunks = 65536;
    ib_gen_pool* pool = ib_gen_pool_create(0x100000, kOrder, kChunks << kOrder);
    std::vector<ULONG> held;
    for (ULONG i = 0; i < kChunks / 4; ++i) {
        ULONG a = ib_gen_pool_alloc(pool, 2u << kOrder);
        if (a == 0) break;
        if (i % 2 == 0) held.push_back(a); else ib_gen_pool_free(pool, a, 2u << kOrder);
    }
    const ULONG size = static_cast<ULONG>(state.range(0)) << kOrder;
    for (auto _ : state) {
        ULONG a = ib_gen_pool_alloc(pool, size);
        benchmark::DoNotOptimize(a);
        if (a != 0) ib_gen_pool_free(pool, a, size);
    }
    for (ULONG a : held) ib_gen_pool_free(pool, a, 2u << kOrder);
    ib_gen_pool_destroy(pool);
}
BENCHMARK(BM_GenPoolAllocFreeFragmented)->Arg(1)->Arg(8)->Arg(64);

// Memory-registration tags from a random-start table that is 90% full.
void BM_IdTableAllocNearFull(benchmark::State& state)
{
    g7::Machine m;
    g7::MachineScope s(m);
    id_table table;
    constexpr ULONG kCount = 32768;
    id_table_init(&table, 0, kCount, 1, 1);
    for (ULONG i = 0; i < kCount * 9 / 10; ++i) id_table_alloc(&table);
    for (auto _ : state) {
        LONG id = id_table_alloc(&table);
        benchmark::DoNotOptimize(id);
        if (id >= 0) id_table_free(&table, id);
    }
    id_table_destroy(&table);
}
BENCHMARK(BM_IdTableAllocNearFull);

// One control message: a buffer allocated, queued to the work-queue thread's list,
// taken off and freed.
void BM_SkbQueueRoundTrip(benchmark::State& state)
{
    g7::Machine m;
    g7::MachineScope s(m);
    skb_queue_head q;
    skb_queue_head_init(&q);
    for (auto _ : state) {
        skb* buf = alloc_skb(256, kBenchTag);
        skb_put(buf, 128);
        skb_queue_tail(&q, buf);
        kfree_skb(skb_dequeue(&q));
    }
}
BENCHMARK(BM_SkbQueueRoundTrip);

}  // namespace

BENCHMARK_MAIN();
