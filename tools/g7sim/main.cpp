// g7sim: boots simulated machines with the adapters and drivers of this tree and runs
// scenarios on them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scenarios.h"

namespace {

void PrintHelp(const char* program)
{
    printf("usage: %s [scenario] [options]\n"
           "       %s [scenario] --help\n\n"
           "Boots simulated machines and runs a scenario on them. With no scenario, runs '%s'.\n"
           "Exit status: 0 when the scenario passes, 1 when it fails or the platform's verifier finds\n"
           "a fault (the last line of the output gives the reason), 2 for a usage error, 130 when\n"
           "Ctrl-C stopped it (the machines are shut down and the summary so far is printed).\n"
           "A run that takes more than a few seconds shows its progress on stderr.\n\n"
           "scenarios:\n",
           program, program, g7sim::DefaultScenario());
    for (const auto& s : g7sim::Scenarios()) printf("  %-12s %s\n%s\n", s.name, s.summary, g7sim::OptionUsage(s.options).c_str());
    printf("environment:\n"
           "  G7_TRACE=N   print the drivers' trace messages of level N and more severe on stderr:\n"
           "               1 critical only, 2 errors too (a failed initialisation names its step),\n"
           "               3 warnings, 4 information (the steps of initialisation, pause, power\n"
           "               changes and teardown), 5 everything: the lines before a failure show why\n"
           "               it failed. The names critical, error, warning, info and verbose work too;\n"
           "               anything else is a usage error. Some messages are errors by the drivers'\n"
           "               design, though a clean run prints them: the ping test's \"rdma_bind_addr ...\n"
           "               successful!\", a connection's \"misaligned mtu\", an NVMe queue's \"is full\"\n"
           "               while it waits for room.\n");
}

bool IsHelp(const char* word) { return strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0 || strcmp(word, "help") == 0; }

}  // namespace

int main(int argc, char** argv)
{
    // Lines reach a pipe as they are printed, in order with what goes to stderr.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string program = g7sim::ProgramName(argc > 0 ? argv[0] : nullptr);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && IsHelp(args[0].c_str())) {
        PrintHelp(program.c_str());
        return 0;
    }
    std::string why;
    if (!g7sim::TraceSettingValid(getenv("G7_TRACE"), &why)) {
        fprintf(stderr, "g7sim: %s\n", why.c_str());
        return 2;
    }
    std::string name = g7sim::DefaultScenario();
    if (!args.empty() && args[0].rfind("-", 0) != 0) {
        name = args[0];
        args.erase(args.begin());
    }
    const g7sim::Scenario* s = g7sim::FindScenario(name);
    if (s == nullptr) {
        fprintf(stderr, "g7sim: unknown scenario '%s' (%s --help lists them)\n", name.c_str(), program.c_str());
        return 2;
    }
    g7sim::Options options;
    std::string error;
    if (!options.Parse(args, s->options, &error))
        return g7sim::ExitCode(g7sim::UsageError(name, error + " (" + program + " " + name + " --help lists its options)"));
    if (options.help()) {
        printf("usage: %s %s [options]\n\n%s", program.c_str(), s->name, g7sim::ScenarioUsage(*s).c_str());
        return 0;
    }
    g7sim::InstallInterruptHandler();
    return g7sim::ExitCode(s->run(options));
}
