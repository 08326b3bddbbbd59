// Scenarios of the command-line front end. Each parses its own options and returns
// the process exit status.
#pragma once

#include <string>
#include <vector>

namespace g7 {
enum class ChipGeneration;
}

namespace g7sim {

struct Scenario {
    const char* name;
    const char* summary;
    const char* usage;  // options, one per line
    int (*run)(const std::vector<std::string>& args);
};

const std::vector<Scenario>& Scenarios();
const Scenario* FindScenario(const std::string& name);
// The scenario `g7sim` runs when given no arguments.
const char* DefaultScenario();

// Shared option parsing: "--name value" or "--name=value".
bool TakeOption(std::vector<std::string>& args, const std::string& name, std::string* value);
bool TakeFlag(std::vector<std::string>& args, const std::string& name);
bool ParseInt(const std::string& text, int min, int max, int* out);
// "G7", "G8" or "G9" (either case).
bool ParseChip(const std::string& text, g7::ChipGeneration* chip);

int RunBoot(const std::vector<std::string>& args);
int RunBringup(const std::vector<std::string>& args);
int RunTraffic(const std::vector<std::string>& args);
int RunLink(const std::vector<std::string>& args);
// Bring-up, then traffic with receive coalescing off and on.
int RunDefault(const std::vector<std::string>& args);

}  // namespace g7sim
