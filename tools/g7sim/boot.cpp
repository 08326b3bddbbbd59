// The boot scenario: a machine comes up, shows its processors and clock, passes a
// little time and shuts down through the verifier.
#include <cstdio>

#include "g7/machine.h"
#include "scenarios.h"

namespace g7sim {

int RunBoot(const std::vector<std::string>& args_in)
{
    std::vector<std::string> args = args_in;
    int processors = 4, groups = 1, nodes = 1;
    std::string value;
    if (TakeOption(args, "--processors", &value) && !ParseInt(value, 1, 64, &processors)) {
        fprintf(stderr, "g7sim boot: --processors takes 1 to 64\n");
        return 2;
    }
    if (TakeOption(args, "--groups", &value) && !ParseInt(value, 1, 4, &groups)) {
        fprintf(stderr, "g7sim boot: --groups takes 1 to 4\n");
        return 2;
    }
    if (TakeOption(args, "--numa-nodes", &value) && !ParseInt(value, 1, processors * groups, &nodes)) {
        fprintf(stderr, "g7sim boot: --numa-nodes takes 1 to the number of processors\n");
        return 2;
    }
    bool real_time = TakeFlag(args, "--real-time");
    if (!args.empty()) {
        fprintf(stderr, "g7sim boot: unexpected argument '%s'\n", args[0].c_str());
        return 2;
    }

    g7::MachineConfig config;
    config.name = "host-a";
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
            g7::RunOnProcessor(machine, static_cast<int>(i), [&] {
                printf("  processor %u: group %u number %u, NUMA node %u\n", i, n.Group, n.Number,
                       KeGetCurrentNodeNumber());
            });
        }
        machine.Advance(g7::Milliseconds(real_time ? 10 : 1000));
        printf("  uptime %.3f s\n", static_cast<double>(KeQueryInterruptTime()) / g7::kTicksPerSecond);
    }
    findings = machine.Shutdown();
    for (const auto& f : findings) fprintf(stderr, "verifier: %s: %s\n", f.kind.c_str(), f.text.c_str());
    printf("machine %s shut down %s\n", machine.name().c_str(), findings.empty() ? "cleanly" : "with findings");
    return findings.empty() ? 0 : 1;
}

}  // namespace g7sim
