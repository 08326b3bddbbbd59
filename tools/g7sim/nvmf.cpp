// The nvmf scenario: two G9 machines back to back with NDK on. B runs the NVMe over
// Fabrics test controller of the chosen profile; A runs qvnvmfx64 on its adapter's NVMe
// function, paired with the network function. As a management tool does, A adds B's
// controller through the driver's pass-through (IOCTL_SCSI_MINIPORT, "NvmeMini"), prints
// the target, its queues and its namespaces, checks data both ways (Identify Controller
// read back against B's model; Compare of a block with B's pattern passes, with a changed
// copy fails), lists the namespaces as disks as a disk class does (REPORT LUNS, INQUIRY,
// READ CAPACITY), writes blocks to each and reads them back through the driver's SCSI
// translation, removes the target and unloads the driver. The run fails on a refused
// request, a return code other than the one expected, data that does not match, or
// anything left behind.
#include "back_to_back_run.h"
#include "nvmf_run.h"
#include "scenarios.h"

namespace g7sim {

using namespace nvmf;

Result RunNvmf(const Options& options)
{
    Outcome outcome("nvmf");
    std::string pcap;
    if (options.Has("--pcap")) pcap = options.Value("--pcap");
    const std::string profile_name = options.Has("--profile") ? options.Value("--profile") : "rich";
    nvmfctl::Profile profile;
    if (!nvmfctl::ProfileByName(profile_name, &profile))
        return UsageError("nvmf", "--profile takes rich, nvmet, discovery, slow-ready or mqes63, not '" + profile_name +
                                      "'");
    g7::BackToBackOptions pair_options;
    pair_options.chip = g7::ChipGeneration::G9;
    pair_options.keywords = {{"*NetworkDirect", 1}};
    return RunBackToBack(outcome, pair_options, pcap,
                         "two G9 machines back to back, NDK on; B's controller profile " + profile.name,
                         [&](g7::BackToBack& pair) {
                             NvmfRun run(pair, outcome, profile);
                             run.Run();
                             run.Finish();
                         });
}

}  // namespace g7sim
