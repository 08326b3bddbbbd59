/*
 * Holds the table of scenarios, looks entries up by name, checks their options, builds the help
 * text from them and runs the default sequence. Each entry ties a name to a summary, option
 * definitions and a run function, so an entry added to the table appears in the help and can be
 * found by name. RunDefault chains other entries: it parses a fixed argument list against each
 * one's definitions and calls its function, one after another in this process. It shares the
 * Ctrl-C flag with them and starts no further step once that is set.
 */
#include "scenarios.h"

#include <cstdio>
#include <iterator>

#include "stress.h"

namespace g7sim {

namespace {

// The stress run's events, for its --help.
const char* StressEventsHelp()
{
    // Built once, on the first call, and kept for the life of the process, because the caller gets
    // a bare pointer into it. A plain local string would leave that pointer dangling in the
    // scenario table.
    static const std::string text = [] {
        std::string t = "the events, comma-separated, or all (default all):";
        std::string line;
        for (const StressEventName& e : StressEventNames()) {
            // The joining space is not counted, so a line can reach 61 characters: 50 already
            // there and a name of 10 pass the test, and the space makes 61.
            if (line.size() + e.name.size() > 60) {
                t += "\n" + line;
                // An empty line also tells the code below to put no space before the next name.
                line.clear();
            }
            line += (line.empty() ? "" : " ") + e.name;
        }
        // The loop adds a line only when the next name does not fit, so the last one is still
        // pending here.
        t += "\n" + line;
        // Peer modes go one to a line after the names, each with its own help text.
        for (const PeerMode& m : PeerModes()) t += "\n" + std::string(m.name) + ": " + m.help;
        return t;
    }();
    return text.c_str();
}

}  // namespace

const std::vector<Scenario>& Scenarios()
{
    // Built on the first call and const from then on, so the vector never reallocates and the
    // pointers FindScenario hands out stay valid. The order of the entries is the order the help
    // lists them in. In an option, nullptr in the second place stands where others name their
    // value, as with --real-time. Ranges and defaults in the help strings are only text: the run
    // functions hold the real ones, so a change there needs a change here.
    static const std::vector<Scenario> scenarios = {
        {"boot",
         "boot a simulated machine, show what it has and shut it down",
         {
             {"--processors", "N", "logical processors per group (1-64, default 4)"},
             {"--groups", "N", "processor groups (1-4, default 1)"},
             {"--numa-nodes", "N", "NUMA nodes (1 to the number of processors, default 1)"},
             {"--real-time", nullptr, "follow the host clock instead of virtual time"},
         },
         RunBoot},
        {"bringup",
         "load qvg7ndis, bring adapters up, pause, restart, power-cycle and halt them",
         {
             {"--adapters", "N",
              "adapters on the simulated bus (1-16, default 1), each a function the "
              "machine's one g7bus driver enumerates, as on Windows"},
             {"--chip", "G7|G8|G9", "their chip generation (default G9)"},
             {"--processors", "N", "logical processors (1-64, default 4)"},
             {"--iser", nullptr,
              "also load qviserx64: each adapter's iSER function is found and initialised "
              "under Storport, scanned, stopped and restarted, hibernated and resumed"},
             {"--nvmf", nullptr,
              "also load qvnvmfx64: each adapter's NVMe function is found and initialised "
              "under Storport, pairs with its network function, is stopped and restarted"},
         },
         RunBringup},
        {"traffic",
         "two machines back to back: A sends a mix of frames, the wire and B's NDIS check them",
         {
             {"--chip", "G7|G8|G9",
              "the adapters' chip generation (default G9); G8 and G9 offload VXLAN and "
              "NVGRE, so their mix has large sends through tunnels; G7's has only small "
              "tunnelled frames, their checksums filled by the sender"},
             {"--count", "N", "lists to send (1-1000000000, default 10000)"},
             {"--seconds", "S",
              "send for S seconds of virtual time instead (1-3600; not with --count); a simulated second at "
              "100 Gb/s takes tens of seconds of wall time"},
             {"--rsc", "on|off", "receive segment coalescing on B (default off: frames compare one for one)"},
             {"--rss", "on|off",
              "B sets receive-side scaling through its OID and shows the receive queues "
              "each flow landed on (default on)"},
             {"--vmq", "N",
              "B gives N virtual machines a VM queue with a filter for their address "
              "(1-63); A sends to those addresses too"},
             {"--pcap", "FILE", "capture the wire to FILE (pcap, nanosecond timestamps)"},
             {"--pcap-limit", "SIZE",
              "the capture's size bound: the run stops when the capture reaches it (at least 100K, default "
              "1G; bytes, or with K, M, G, T: powers of 1000). At 100 Gb/s the wire carries about 12.5 GB per "
              "simulated second"},
         },
         RunTraffic},
        {"link",
         "flap an adapter's link, change its speed and pause bits; show what NDIS was told",
         {
             {"--chip", "G7|G8|G9", "the adapter's chip generation (default G9)"},
             {"--flaps", "N", "link down and up N times before the speed and pause changes (1-100000, default 2)"},
         },
         RunLink},
        {"dcb",
         "two G9 machines with QoS: A sets DCB parameters, B's firmware takes them over LLDP; PTP stamps",
         {
             {"--ptp", "N", "Sync and Delay_Req messages A sends B, N of each (1-1000, default 4)"},
             {"--pcap", "FILE",
              "capture the wire to FILE (pcap, nanosecond timestamps): the LLDP frames "
              "from A's set on, then the PTP messages"},
         },
         RunDcb},
        {"ctl",
         "two machines back to back: A's control device used as a management tool uses it",
         {
             {"--chip", "G7|G8|G9", "the adapters' chip generation (default G9)"},
             {"--pcap", "FILE", "capture the wire to FILE (pcap, nanosecond timestamps)"},
             {"--dump", nullptr,
              "after the steps, print every section of both drivers' debug-detail dumps "
              "(adapter and queues, iWARP state, NIC switch) with its size"},
             {"--dump-dir", "DIR", "as --dump, each section into a file of its own in DIR"},
         },
         RunCtl},
        {"sriov",
         "a host's NIC switch makes virtual functions; each guest's qvg7ndis drives one, opens the PF-VF channel, "
         "trades frames with a peer and runs the kernel RDMA ping test against it",
         {
             {"--vfs", "N", "virtual functions, each on its own guest machine (1-4, default 2)"},
             {"--frames", "N", "frames each guest and the peer send each other (1-1000, default 8)"},
             {"--vlan", "V",
              "the VLAN the switch gives the first function, V+1 the next (0-4000: 0 none, "
              "default 100)"},
             {"--pcap", "FILE", "capture the host's wire (the guests' frames and the peer's)"},
         },
         RunSriov},
        {"rdma",
         "two G9 machines with NDK on: the kernel ping test (server on B, clients on A; --mode none leaves it "
         "out); then a consumer on B listens, one on A connects, they exchange a SEND, an RDMA WRITE and an RDMA "
         "READ and disconnect from each side",
         {
             {"--pcap", "FILE", "capture the wire to FILE (pcap, nanosecond timestamps)"},
             {"--mode", "1|3|both|none",
              "the kernel ping test's memory modes: user regions (1), fast registration (3), 1 then 3, or no ping "
              "test (default both)"},
             {"--clients", "N", "ping clients on A, each one connection to B (1-16, default 1)"},
             {"--size", "BYTES",
              "bytes of each ping buffer (default 8192): 1 to 524288\n"
              "when mode 3 runs (one fast registration maps at most 128 pages), to 1048576 with --mode 1; K and M "
              "are 1000 and 1000000 bytes"},
         },
         RunRdma},
        {"uverbs",
         "two G9 machines with NDK and user-mode NetworkDirect on: a process on B listens through the user RDMA "
         "CM, one on A connects; A SENDs, RDMA WRITEs and RDMA READs through its mapped rings, both check the bytes "
         "and disconnect, and each process leaves nothing behind",
         {
             {"--size", "BYTES",
              "bytes each WRITE and READ moves (1-1048576, default 4096; K and M are 1000 and 1000000 bytes)"},
             {"--count", "N", "rounds of SEND, WRITE and READ (1-1000000, default 4)"},
             {"--pcap", "FILE", "capture the wire to FILE (pcap, nanosecond timestamps)"},
         },
         RunUverbs},
        {"nvmf",
         "two G9 machines with NDK on: B runs an NVMe over Fabrics controller; A adds it through qvnvmfx64's "
         "pass-through as a tool does, prints its queues and namespaces, checks data both ways (Identify, "
         "Compare), uses its namespaces as disks (WRITE and READ through the SCSI translation), writes a crash dump "
         "through the driver's dump mode, rides out a dropped queue connection (a controller reset) and a pulled "
         "cable, creates, formats and deletes a namespace, and removes it",
         {
             {"--pcap", "FILE", "capture the wire to FILE (pcap, nanosecond timestamps)"},
             {"--profile", "NAME",
              "B's controller (default rich):\n"
              "rich: three namespaces, namespace management, a write cache, reservations\n"
              "nvmet: as Linux's target: 1024 namespace ids, one namespace, no namespace management\n"
              "discovery: a discovery controller: no namespaces, so no disk, dump, reset or namespace steps\n"
              "slow-ready: rich, ready 0.3 s after it is enabled\n"
              "mqes63: rich with queues of 64 entries (CAP.MQES 63)"},
         },
         RunNvmf},
        {"iser",
         "two G9 machines with NDK on: B runs the iSER test target (two RAM LUNs, mutual CHAP); A logs in through "
         "qviserx64's WMI methods as the iSCSI service does, lists the disks Storport finds, writes patterns of 4 "
         "to 128 KiB at depths 1 and 32, reads them back and compares them with B's store, aborts a held READ, "
         "resets the LUN, pulls the cable for 20 s under writes (the session is held and recovered; every "
         "acknowledged write is checked) and logs out",
         {
             {"--pcap", "FILE", "capture the wire to FILE (pcap, nanosecond timestamps)"},
             {"--dump", nullptr, "print qviserx64's debug-detail dump once the session is up"},
             {"--persistent", nullptr,
              "at the end, make the login persistent, restart A's driver with its registry and "
              "show the target back"},
             {"--boot", nullptr,
              "instead of the WMI login, start A from an iBFT naming B's target: the driver's "
              "start logs in to it, the disks are checked and the adapter's removal ends it"},
         },
         RunIser},
        {"stress",
         "rounds of one driver each: every kind of work it serves in flight, then one event (a halt,\n"
         "a surprise removal, a fatal error, D3 and D0, a PnP stop and start, a peer that goes or\n"
         "answers late, a silent firmware), on a perturbed schedule with resources running low; each\n"
         "round checks that every request ended exactly once and in time, that the adapter came back\n"
         "and carried work, and that nothing leaked. Each round runs in a child process; the summary\n"
         "names each failure's seed and event and the command that runs it again",
         {
             {"--driver", "NAME", "qvg7ndis, qviserx64, qvnvmfx64 or all (default all: they take turns)"},
             {"--events", "LIST", StressEventsHelp()},
             {"--seed", "N",
              "the first round's seed (default 1; decimal, or hex with 0x): round i\n"
              "has seed N+i, which draws its schedule, its failures and its work"},
             {"--duration", "S",
              "start rounds for S seconds of wall time (a soak; 1-604800); without\n"
              "it and --rounds each driver meets each event once"},
             {"--rounds", "N", "run N rounds (1-1000000), the drivers and then the events taking turns"},
             {"--perturb", "RATE",
              "of every 1024 visits of a scheduling point, how many yield or\n"
              "reorder (default 64)"},
             {"--low-resources", "RATE",
              "of every 1024 allocations, work items, bus and firmware commands\n"
              "and firmware answers of the machine under test's drivers, how\n"
              "many fail (default 4)"},
             {"--one", nullptr,
              "one round (one driver, one event) in this process: what each\n"
              "round's child runs, and what the summary says to run again"},
         },
         RunStress},
        {"default",
         "bringup, then traffic between two G9 adapters (B's RSS on; its coalescing off, then on), then rdma, "
         "then uverbs, then nvmf, then iser",
         {
             {"--count", "N", "lists each traffic run sends (1-1000000000, default 2000)"},
         },
         RunDefault},
    };
    return scenarios;
}

// Compares whole names, case included, in table order, so with a duplicate name the first entry
// would win. The pointer belongs to the table and must not be freed; it is null for an unknown
// name, which callers have to check.
const Scenario* FindScenario(const std::string& name)
{
    for (const Scenario& s : Scenarios())
        if (name == s.name) return &s;
    return nullptr;
}

// Has to name an entry of the table: the help text prints it as the scenario that runs when none
// is given.
const char* DefaultScenario() { return "default"; }

// Returns false with `error` set for an unknown name, before `options` is touched. A true result
// therefore also proves that the scenario exists, which RunDefault relies on when it looks the
// name up again.
bool OptionsFor(const std::string& name, const std::vector<std::string>& args, Options* options, std::string* error)
{
    const Scenario* s = FindScenario(name);
    if (s == nullptr) {
        *error = "no scenario '" + name + "'";
        return false;
    }
    // The definitions come from the table entry, so a list built in code has to use option names
    // the scenario declares.
    return options->Parse(args, s->options, error);
}

std::string ScenarioUsage(const Scenario& scenario)
{
    return Wrapped(scenario.summary, 0, 0) + "\n\noptions:\n" + OptionUsage(scenario.options);
}

std::string HelpText(const std::string& program)
{
    // Points into the caller's string, which outlives this call; it is used only for the usage
    // lines.
    const char* p = program.c_str();
    // Printf keeps at most 511 characters, and the program's name appears twice in these lines.
    // The longer texts below are joined as std::string and have no such limit.
    std::string text = Printf("usage: %s [scenario] [options]\n"
                              "       %s [scenario] --help\n\n",
                              p, p);
    // The first literal is made a std::string because DefaultScenario() returns a char pointer,
    // and two char pointers cannot be joined with +.
    text += Wrapped(std::string("Boots simulated machines and runs a scenario on them. With no scenario, runs '") +
                        DefaultScenario() +
                        "'.\nExit status: 0 when the scenario passes, 1 when it fails or the platform's verifier "
                        "finds a fault (the last line of the output gives the reason), 2 for a usage error, 130 when "
                        "Ctrl-C stopped it (the machines are shut down and the summary so far is printed).\n"
                        "A run that takes more than a few seconds shows its progress on stderr. Relative paths are "
                        "taken from the directory the command is run in.",
                    0, 0) +
            "\n\nscenarios:\n";
    for (const Scenario& s : Scenarios()) {
        // Two spaces, the name padded to 12 and one more space make 15 columns, for "boot" as for
        // "bringup". A name longer than 12 would widen its own entry only, since the width is
        // taken from the string itself.
        std::string left = Printf("  %-12s ", s.name);
        text += left + Wrapped(s.summary, left.size(), left.size()) + "\n" + OptionUsage(s.options) + "\n";
    }
    // The levels described here have to stay among those TraceSettingValid accepts, since that
    // function decides what is a usage error.
    const std::string environment =
        "print the drivers' trace messages of level N and more severe on stderr: 1 critical only, 2 errors too (a "
        "failed initialisation names its step), 3 warnings, 4 information (the steps of initialisation, pause, power "
        "changes and teardown), 5 everything: the lines before a failure show why it failed. The names critical, "
        "error, warning, info and verbose work too; anything else is a usage error. Some messages are errors or "
        "warnings by the drivers' design, though a clean run prints them (the README lists them): the ping test's "
        "\"rdma_bind_addr ... successful!\" and \"cq flushed\", a connection's \"misaligned mtu\", an NVMe queue's "
        "\"is full\" while it waits for room, an NVMe reset's \"already pending\".";
    // 15 is the length of the label before the text: two spaces, the 10 characters of G7_TRACE=N
    // and three spaces. Changing the label means changing both numbers.
    text += "environment:\n  G7_TRACE=N   " + Wrapped(environment, 15, 15) + "\n";
    return text;
}

// Runs its steps in order and goes on after a failed one, so that one run shows the state of every
// step; only an interruption ends the sequence early. The result carries the first failure's
// reason, with the title of its step in front.
Result RunDefault(const Options& options)
{
    int count = 2000;
    std::string error;
    // A bad --count returns here, before any machine boots, with the kind that ExitCode maps to 2.
    if (!options.Int("--count", 1, 1000000000, &count, &error)) return UsageError("default", error);
    struct Step {
        const char* title;
        const char* scenario;
        std::vector<std::string> args;
    };
    // The count goes back to text because the steps take their arguments as a command line would
    // give them. Only the two traffic steps receive it.
    const std::string lists = std::to_string(count);
    // An empty argument list leaves a scenario on its own defaults. The names must match table
    // entries; one that does not is counted as a failed step and does not stop the others.
    const Step steps[] = {
        {"bring-up", "bringup", {"--chip", "G9"}},
        {"traffic, receive coalescing off", "traffic", {"--chip", "G9", "--count", lists, "--rsc", "off"}},
        {"traffic, receive coalescing on", "traffic", {"--chip", "G9", "--count", lists, "--rsc", "on"}},
        {"rdma", "rdma", {}},
        {"uverbs", "uverbs", {}},
        {"nvmf", "nvmf", {}},
        {"iser", "iser", {}},
    };
    int passed = 0;
    std::string first_failure;
    for (const Step& step : steps) {
        printf("== %s\n", step.title);
        // A fresh object for each step, so no option of an earlier step, such as --rsc, carries
        // over into the next.
        Options step_options;
        Result r;
        if (!OptionsFor(step.scenario, step.args, &step_options, &error)) {
            // Failed and not Usage: the user's own command line was already accepted, so the exit
            // status should be 1. No scenario ran to report the error, hence the line on stderr.
            r = {Result::Kind::Failed, error};
            fprintf(stderr, "g7sim default: %s: %s\n", step.title, error.c_str());
        } else {
            // The lookup cannot return null here, because OptionsFor has just found the same name.
            r = FindScenario(step.scenario)->run(step_options);
        }
        printf("\n");
        if (r.kind == Result::Kind::Passed) {
            // Only a full pass counts. A step that returns Usage falls to the branch below and is
            // recorded as a failure like any other.
            passed++;
        } else if (first_failure.empty() && r.kind != Result::Kind::Interrupted) {
            first_failure = std::string(step.title) + ": " + r.reason;
        }
        // The flag is tested besides the result because a Ctrl-C may arrive after a step has
        // settled its result but before the next one starts.
        if (r.kind == Result::Kind::Interrupted || Interrupted()) break;
    }
    // Taken from the array, so adding a step corrects the totals in the messages; with the present
    // list it is 7.
    const int total = static_cast<int>(std::size(steps));
    // Comes before the pass check, so a Ctrl-C during the last step gives an interrupted result
    // even if all 7 passed. If the first traffic step fails and Ctrl-C stops rdma, the line says 2
    // of 7 steps passed (bring-up and the second traffic run) and names the first traffic step's
    // failure.
    if (Interrupted()) {
        printf("g7sim: interrupted (Ctrl-C) after %d of %d steps passed%s%s\n", passed, total,
               first_failure.empty() ? "" : "; FAILED so far: ", first_failure.c_str());
        return {Result::Kind::Interrupted, first_failure.empty() ? "interrupted (Ctrl-C)" : first_failure};
    }
    if (passed == total) {
        printf("g7sim: %d of %d steps passed\n", passed, total);
        // A default Result has the kind Passed and an empty reason, which gives exit status 0.
        return {};
    }
    // Printed after the steps' own closing lines, so the last line of stdout speaks for the whole
    // sequence. When nvmf alone fails it reads 6 of 7, followed by "nvmf: " and its reason; later
    // failures appear only in their own steps' output.
    printf("g7sim: %d of %d steps passed; FAILED: %s\n", passed, total, first_failure.c_str());
    return {Result::Kind::Failed, first_failure};
}

}  // namespace g7sim
