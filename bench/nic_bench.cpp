// Costs on the adapter core's per-frame paths: measuring a large-send frame's headers
// and a diagnostic site whose gates are closed (every traced line of a hot path pays it).
#include <benchmark/benchmark.h>

#include <cstring>

#include "g7/machine.h"
#include "nic/config.h"
#include "nic/trace_log.h"

namespace {

// An untagged Ethernet + IPv4 + TCP frame in one buffer, or split after the Ethernet
// header so that the measurer has to copy.
class Frame {
public:
    explicit Frame(bool split)
    {
        memset(bytes_, 0, sizeof(bytes_));
        bytes_[12] = 0x08;
        bytes_[14] = 0x45;  // IPv4, 20-byte header
        bytes_[23] = 6;     // TCP
        bytes_[14 + 20 + 12] = 5 << 4;
        ULONG first = split ? 14 : sizeof(bytes_);
        mdl_[0] = IoAllocateMdl(bytes_, first, FALSE, FALSE, NULL);
        MmBuildMdlForNonPagedPool(mdl_[0]);
        if (split) {
            mdl_[1] = IoAllocateMdl(bytes_ + first, sizeof(bytes_) - first, FALSE, FALSE, NULL);
            MmBuildMdlForNonPagedPool(mdl_[1]);
            mdl_[0]->Next = mdl_[1];
        }
        memset(&nb_, 0, sizeof(nb_));
        NET_BUFFER_FIRST_MDL(&nb_) = mdl_[0];
        NET_BUFFER_CURRENT_MDL(&nb_) = mdl_[0];
        NET_BUFFER_DATA_LENGTH(&nb_) = sizeof(bytes_);
    }
    ~Frame()
    {
        for (PMDL mdl : mdl_)
            if (mdl != NULL) IoFreeMdl(mdl);
    }
    PNET_BUFFER nb() { return &nb_; }

private:
    UCHAR bytes_[1514];
    PMDL mdl_[2] = {};
    NET_BUFFER nb_;
};

void BM_TcpIpHeaderLengths(benchmark::State& state)
{
    g7::Machine m;
    g7::MachineScope s(m);
    Frame frame(state.range(0) != 0);
    ULONG ip = 0, tcp = 0;
    for (auto _ : state) {
        G7Nic_GetTcpIpHeaderLengths(frame.nb(), 34, &ip, &tcp);
        benchmark::DoNotOptimize(ip + tcp);
    }
    if (ip != 20 || tcp != 20) state.SkipWithError("wrong header lengths");
}
BENCHMARK(BM_TcpIpHeaderLengths)->Arg(0)->Arg(1)->ArgName("split");

// A per-frame diagnostic at the default gates (verbose transmit lines are off).
void BM_DiagnosticSiteGatedOff(benchmark::State& state)
{
    g7::Machine m;
    g7::MachineScope s(m);
    ULONG frames = 0;
    for (auto _ : state) {
        G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_TX, "frame %u queued", frames);
        benchmark::DoNotOptimize(++frames);
    }
}
BENCHMARK(BM_DiagnosticSiteGatedOff);

}  // namespace

BENCHMARK_MAIN();
