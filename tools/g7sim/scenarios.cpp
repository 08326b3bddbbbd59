#include "scenarios.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "g7/bus.h"

namespace g7sim {

const std::vector<Scenario>& Scenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"boot", "boot a simulated machine, show what it has and shut it down",
         "      --processors N     logical processors per group (1-64, default 4)\n"
         "      --groups N         processor groups (1-4, default 1)\n"
         "      --numa-nodes N     NUMA nodes (default 1)\n"
         "      --real-time        follow the host clock instead of virtual time\n",
         RunBoot},
        {"bringup", "load qvg7ndis, bring adapters up, pause, restart, power-cycle and halt them",
         "      --adapters N       adapters on the simulated bus (1-16, default 1)\n"
         "      --chip G7|G8|G9    their chip generation (default G9)\n"
         "      --processors N     logical processors (1-64, default 4)\n",
         RunBringup},
        {"traffic",
         "two machines back to back: A sends a mix of frames, the wire and B's NDIS check them",
         "      --chip G7|G8|G9    the adapters' chip generation (default G9)\n"
         "      --count N          lists to send (default 10000)\n"
         "      --seconds S        send for S seconds of virtual time instead\n"
         "      --rsc on|off       receive segment coalescing on B (default off: frames compare one for one)\n"
         "      --rss on|off       B sets receive-side scaling through its OID and shows the receive queues\n"
         "                         each flow landed on (default on)\n"
         "      --pcap FILE        capture the wire to a pcap file\n",
         RunTraffic},
        {"link",
         "flap an adapter's link, change its speed and pause bits; show what NDIS was told",
         "      --chip G7|G8|G9    the adapter's chip generation (default G9)\n"
         "      --flaps N          link down and up N times before the speed and pause changes (default 2)\n",
         RunLink},
        {"default",
         "bringup, then traffic between two G9 adapters (B's RSS on; its coalescing off, then on)",
         "      --count N          lists each traffic run sends (default 2000)\n",
         RunDefault},
    };
    return scenarios;
}

const Scenario* FindScenario(const std::string& name)
{
    for (const Scenario& s : Scenarios())
        if (name == s.name) return &s;
    return nullptr;
}

const char* DefaultScenario() { return "default"; }

int RunDefault(const std::vector<std::string>& args_in)
{
    std::vector<std::string> args = args_in;
    int count = 2000;
    std::string value;
    if (TakeOption(args, "--count", &value) && !ParseInt(value, 1, 1000000000, &count)) {
        fprintf(stderr, "g7sim: --count takes 1 to 1000000000\n");
        return 2;
    }
    if (!args.empty()) {
        fprintf(stderr, "g7sim: unexpected argument '%s'\n", args[0].c_str());
        return 2;
    }
    struct Step {
        const char* title;
        int (*run)(const std::vector<std::string>&);
        std::vector<std::string> args;
    };
    const std::string lists = std::to_string(count);
    const Step steps[] = {
        {"bring-up", RunBringup, {"--chip", "G9"}},
        {"traffic, receive coalescing off", RunTraffic, {"--chip", "G9", "--count", lists, "--rsc", "off"}},
        {"traffic, receive coalescing on", RunTraffic, {"--chip", "G9", "--count", lists, "--rsc", "on"}},
    };
    int failed = 0;
    for (const Step& step : steps) {
        printf("== %s\n", step.title);
        fflush(stdout);
        if (step.run(step.args) != 0) {
            failed++;
            printf("== %s FAILED\n", step.title);
        }
        printf("\n");
    }
    printf("g7sim: %d of %zu steps passed\n", static_cast<int>(std::size(steps)) - failed, std::size(steps));
    return failed == 0 ? 0 : 1;
}

bool TakeOption(std::vector<std::string>& args, const std::string& name, std::string* value)
{
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == name && i + 1 < args.size()) {
            *value = args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
            return true;
        }
        if (args[i].rfind(name + "=", 0) == 0) {
            *value = args[i].substr(name.size() + 1);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

bool TakeFlag(std::vector<std::string>& args, const std::string& name)
{
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == name) {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
    }
    return false;
}

bool ParseInt(const std::string& text, int min, int max, int* out)
{
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < min || v > max) return false;
    *out = static_cast<int>(v);
    return true;
}

bool ParseChip(const std::string& text, g7::ChipGeneration* chip)
{
    if (text == "G7" || text == "g7") *chip = g7::ChipGeneration::G7;
    else if (text == "G8" || text == "g8") *chip = g7::ChipGeneration::G8;
    else if (text == "G9" || text == "g9") *chip = g7::ChipGeneration::G9;
    else return false;
    return true;
}

}  // namespace g7sim
