// g7sim: boots simulated machines with the adapters and drivers of this tree and runs
// scenarios on them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scenarios.h"

namespace {

bool IsHelp(const char* word) { return strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0 || strcmp(word, "help") == 0; }

}  // namespace

int main(int argc, char** argv)
{
    // Lines reach a pipe as they are printed, in order with what goes to stderr.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string program = g7sim::ProgramName(argc > 0 ? argv[0] : nullptr);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && IsHelp(args[0].c_str())) {
        printf("%s", g7sim::HelpText(program).c_str());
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
