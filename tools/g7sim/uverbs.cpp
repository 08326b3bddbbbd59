// The uverbs scenario: two G9 machines back to back with NDK and user-mode NetworkDirect
// on. A user process on each opens its adapter's NetworkDirect device through the test
// user library: its context, PD, CQ and RC QP with every ring and doorbell page mapped
// into it. B's process listens through the user RDMA CM; A's resolves, connects with
// private data and learns from B's accept where B's buffers are. Each round A SENDs its
// buffer's address and stag, RDMA WRITEs into B's buffer and RDMA READs B's other one,
// all through the mapped rings (no request to the driver per operation); both compare
// the bytes. A disconnects, then B; each process closes everything it opened and the
// run checks that it left no handle, mapping, pinned page or pool allocation behind.
#include "uverbs_run.h"

namespace g7sim {

using uverbs::UverbsRun;

Result RunUverbs(const Options& options)
{
    uint64_t size = 4096;
    int count = 4;
    std::string error;
    if (!options.Size("--size", 1, 1 << 20, &size, &error)) return UsageError("uverbs", error);
    if (!options.Int("--count", 1, 1000000, &count, &error)) return UsageError("uverbs", error);
    Outcome outcome("uverbs");
    std::string pcap;
    if (options.Has("--pcap")) pcap = options.Value("--pcap");
    g7::BackToBackOptions pair_options;
    pair_options.chip = g7::ChipGeneration::G9;
    pair_options.keywords = {{"*NetworkDirect", 1}, {"UserModeNetworkDirect", 1}};
    return RunBackToBack(outcome, pair_options, pcap,
                         "two G9 machines back to back, NDK and user-mode NetworkDirect on",
                         [&](g7::BackToBack& pair) {
                             UverbsRun run(pair, outcome, (ULONG)size, count);
                             run.Run();
                             run.Close();
                         });
}

}  // namespace g7sim
