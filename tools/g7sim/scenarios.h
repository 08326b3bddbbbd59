// Scenarios of the command-line front end. Each declares its options (which --help
// lists and the command line is checked against), runs on the options given and ends
// with a result whose kind is the exit status (see run_control.h).
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "run_control.h"

namespace g7 {
enum class ChipGeneration;
class Machine;
}

namespace g7sim {

struct Scenario {
    const char* name;
    const char* summary;
    std::vector<OptionDef> options;
    Result (*run)(const Options& options);
};

const std::vector<Scenario>& Scenarios();
const Scenario* FindScenario(const std::string& name);
// The scenario `g7sim` runs when given no arguments.
const char* DefaultScenario();

// Reads `args` as scenario `name`'s options, for a scenario that runs another (a
// wrong list is a fault of the caller's, reported as a failure).
bool OptionsFor(const std::string& name, const std::vector<std::string>& args, Options* options, std::string* error);

// The scenario's lines of --help: its summary, then its options.
std::string ScenarioUsage(const Scenario& scenario);
// What `g7sim --help` prints: usage, exit status, every scenario with its options, the
// environment; no line wider than kHelpWidth. `program` is the command to type.
std::string HelpText(const std::string& program);

Result RunBoot(const Options& options);
Result RunBringup(const Options& options);
// qviserx64 beside qvg7ndis on `count` adapters: false, with the failure told to
// `outcome`, when a step fails.
bool RunIserBringup(g7::Machine& machine, int count, g7::ChipGeneration chip, Outcome& outcome);
// The same for qvnvmfx64: found, initialised, paired, stopped and restarted, removed.
bool RunNvmfBringup(g7::Machine& machine, int count, g7::ChipGeneration chip, Outcome& outcome);
Result RunTraffic(const Options& options);
Result RunLink(const Options& options);
Result RunDcb(const Options& options);
// A's control device: tables, statistics, link, pause, a raw frame and refused requests.
Result RunCtl(const Options& options);
// A host's network function and guest machines' virtual functions: configuration blocks
// as OIDs to the host's driver.
Result RunSriov(const Options& options);
// Two machines' NDK consumers connect, exchange a SEND, a WRITE and a READ, disconnect.
Result RunRdma(const Options& options);
// Two machines' user processes connect through the user RDMA CM and SEND, WRITE and READ
// through their mapped rings.
Result RunUverbs(const Options& options);
// B's NVMe over Fabrics controller added to A's qvnvmfx64, shown, checked, removed.
Result RunNvmf(const Options& options);
// B's iSER test target logged in to by A's qviserx64 through WMI; its disks used and
// checked; the session logged out.
Result RunIser(const Options& options);
// Bring-up, then traffic with receive coalescing off and on, then rdma, uverbs, nvmf and iser.
Result RunDefault(const Options& options);

}  // namespace g7sim
