// The iser scenario: two G9 machines back to back with NDK on. B runs the iSER test
// target (two RAM LUNs, CHAP both ways); A loads qviserx64 on its adapter's iSER
// function, paired with the network function. As the system's iSCSI service does, A sets
// the initiator's CHAP secret and logs in to B's target through the driver's WMI methods
// (mutual CHAP), then uses the disks Storport finds as a disk class does: INQUIRY, READ
// CAPACITY, patterns of 4 to 128 KiB written and read back one at a time and 32 at once,
// each compared with what was written and with B's store; aborts a READ whose response
// B holds back and resets the LUN; pulls the cable for 20 s under a stream of writes
// (the lost session is held and recovered, every acknowledged write checked on B); then
// logs out through WMI.
// With --boot A's firmware holds instead an iBFT naming B's target (mutual CHAP, its
// secrets in the table): qviserx64's start logs in to it by itself before it returns,
// Storport's first scan finds the disks, the same patterns are written and read back, the
// watchdog writes the boot configuration into the advanced properties, and the adapter's
// removal ends the boot session.
// The run fails on a refused request, a login that does not end in a disk, data that do
// not match, a stuck SRB, a command the target refused, or anything left behind.
#include "back_to_back_run.h"
#include "iser_run.h"
#include "scenarios.h"

namespace g7sim {

using namespace iser;

Result RunIser(const Options& options)
{
    Outcome outcome("iser");
    // A boot session is the system's disk: there is no WMI login to make persistent.
    if (options.Has("--boot") && options.Has("--persistent"))
        return UsageError("iser", "--boot and --persistent do not go together");
    std::string pcap;
    if (options.Has("--pcap")) pcap = options.Value("--pcap");
    g7::BackToBackOptions pair_options;
    pair_options.chip = g7::ChipGeneration::G9;
    pair_options.keywords = {{"*NetworkDirect", 1}};
    // A connection's close runs in a work item that waits for the NDK connector's own
    // close work item: with Windows' handful of system workers both have a thread.
    pair_options.worker_threads = 4;
    return RunBackToBack(outcome, pair_options, pcap,
                         "two G9 machines back to back, NDK on; B runs the iSER test target, A qviserx64",
                         [&](g7::BackToBack& pair) {
                             IserRun run(pair, outcome, options.Has("--dump"), options.Has("--persistent"),
                                         options.Has("--boot"));
                             run.Run();
                             run.Finish();
                         });
}

}  // namespace g7sim
