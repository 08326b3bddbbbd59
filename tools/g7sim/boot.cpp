// The boot scenario: a machine comes up, shows its processors and clock, passes a
// little time and shuts down through the verifier.
#include <cstdio>

#include "g7/machine.h"
#include "scenarios.h"

namespace g7sim {

// Boots one machine of the requested shape, prints a line from each of its processors, lets some
// time pass and shuts it down, turning each finding into a failure. Bad options return before the
// machine exists. The kernel calls run inside a machine scope, which closes before the shutdown.
Result RunBoot(const Options& options)
{
    int processors = 4, groups = 1, nodes = 1;
    std::string error;
    // The order matters: the node limit is the product of the two values read before it. With 8
    // processors and 2 groups, 1 to 16 nodes are accepted.
    if (!options.Int("--processors", 1, 64, &processors, &error) || !options.Int("--groups", 1, 4, &groups, &error) ||
        !options.Int("--numa-nodes", 1, processors * groups, &nodes, &error))
        return UsageError("boot", error);
    const bool real_time = options.Has("--real-time");
    Outcome outcome("boot");

    g7::MachineConfig config;
    config.name = "host-a";
    // One entry per group, each with the full count: 8 processors and 2 groups give {8, 8}, 16 in
    // all.
    config.processors_per_group.assign(static_cast<size_t>(groups), processors);
    config.numa_nodes = nodes;
    config.clock_mode = real_time ? g7::ClockMode::Real : g7::ClockMode::Virtual;
    g7::Machine machine(config);
    std::vector<g7::VerifierFinding> findings;
    {
        g7::MachineScope scope(machine);
        printf("machine %s: %u processor(s) in %u group(s), %u NUMA node(s), %s clock\n", machine.name().c_str(),
               KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS), KeQueryActiveGroupCount(),
               KeQueryHighestNodeNumber() + 1U, real_time ? "real-time" : "virtual");
        for (ULONG i = 0; i < KeQueryActiveProcessorCountEx(ALL_PROCESSOR_GROUPS); i++) {
            PROCESSOR_NUMBER n;
            KeGetProcessorNumberFromIndex(i, &n);
            // The node number is that of the processor running the call, so the line is printed
            // from there.
            g7::RunOnProcessor(machine, static_cast<int>(i), [&] {
                printf("  processor %u: group %u number %u, NUMA node %u\n", i, n.Group, n.Number,
                       KeGetCurrentNodeNumber());
            });
        }
        machine.Advance(g7::Milliseconds(real_time ? 10 : 1000));
        printf("  uptime %.3f s\n", static_cast<double>(KeQueryInterruptTime()) / g7::kTicksPerSecond);
    }
    findings = machine.Shutdown();
    printf("machine %s shut down %s\n", machine.name().c_str(), findings.empty() ? "cleanly" : "with findings");
    for (const auto& f : findings) outcome.Fail("verifier: " + f.kind + ": " + f.text);
    return outcome.Finish();
}

}  // namespace g7sim
