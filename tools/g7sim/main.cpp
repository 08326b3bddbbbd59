// g7sim: boots simulated machines with the adapters and drivers of this tree and runs
// scenarios on them.
#include <cstdio>
#include <cstring>

#include "scenarios.h"

namespace {

void PrintHelp()
{
    printf("usage: g7sim [scenario] [options]\n\n"
           "Boots simulated machines and runs a scenario on them. With no scenario, runs '%s'.\n"
           "Exits non-zero when the scenario fails or the platform's verifier finds a fault.\n\n"
           "scenarios:\n",
           g7sim::DefaultScenario());
    for (const auto& s : g7sim::Scenarios()) printf("  %-12s %s\n%s\n", s.name, s.summary, s.usage);
    printf("environment:\n  G7_TRACE=1   print the drivers' trace messages\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args) {
        if (a == "--help" || a == "-h" || a == "help") {
            PrintHelp();
            return 0;
        }
    }
    std::string name = g7sim::DefaultScenario();
    if (!args.empty() && args[0].rfind("-", 0) != 0) {
        name = args[0];
        args.erase(args.begin());
    }
    const g7sim::Scenario* s = g7sim::FindScenario(name);
    if (s == nullptr) {
        fprintf(stderr, "g7sim: unknown scenario '%s' (g7sim --help lists them)\n", name.c_str());
        return 2;
    }
    return s->run(args);
}
