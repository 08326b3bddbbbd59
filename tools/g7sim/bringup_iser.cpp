// The iSER part of the bring-up scenario: qviserx64 loads beside qvg7ndis, each adapter's
// iSER function is found and initialised under Storport, the bus scan runs (no targets
// are configured), then a PnP stop and restart, a hibernation and resume, the removal
// and the unload, which must leave nothing behind.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "g7/bus.h"
#include "g7/errlog.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/storport.h"
#include "scenarios.h"
#include "storport_bringup.h"

namespace g7sim {

// Takes `count` adapters through one image's whole life and returns true when no step failed.
// `buses` and `adapters` run in parallel: index i in both is the same adapter. `ok` carries the
// first failure forward: it ends the bring-up and transition loops, while the removal, the unload
// and the interface cleanup still run for whatever was started. Only a failed image load returns
// early.
bool RunIserBringup(g7::Machine& machine, int count, g7::ChipGeneration chip, Outcome& outcome)
{
    // Returns false so that `ok = fail(...)` records the reason and clears the flag in one
    // statement.
    auto fail = [&](const std::string& why) {
        outcome.Fail(why);
        return false;
    };
    std::vector<std::unique_ptr<g7::BusChild>> buses;
    // Each iSER function pairs with its network function's interface, as on a machine
    // whose IP stack runs over qvg7ndis.
    std::vector<NET_IFINDEX> interfaces;
    for (int i = 0; i < count; i++)
        buses.push_back(PairedStorageFunction(machine, chip, g7::BusFunction::Iser, i, interfaces));
    auto image = LoadStorportImage(machine, "qviserx64", outcome);
    if (image == nullptr) return false;

    bool ok = true;
    std::vector<g7::StorportAdapter*> adapters;
    // Stopping at the first failure leaves no gap in `adapters`, which the later loops need to
    // pair `adapters[i]` with `buses[i]`.
    for (int i = 0; i < count && ok; i++) {
        g7::BusChild& bus = *buses[static_cast<size_t>(i)];
        ok = AddAndStartStorportAdapter(machine, *image, bus, "iSER adapter " + std::to_string(i), adapters, outcome);
        // Must come before `adapters.back()`, which is this adapter only if the start succeeded.
        if (!ok) break;
        g7::StorportAdapter* adapter = adapters.back();
        const PORT_CONFIGURATION_INFORMATION config = g7::StorportPortConfiguration(adapter);
        printf("  iSER adapter %d (%s): found and initialised; %u targets of %u LUNs, transfers up to %u KiB\n", i,
               g7::ChipGenerationName(chip), config.MaximumNumberOfTargets, config.MaximumNumberOfLogicalUnits,
               config.MaximumTransferLength / 1024);
        PrintBusCommands(bus);
        const auto counters = g7::StorportCountersOf(adapter);
        const size_t devices = g7::StorportDevices(adapter).size();
        printf("    scan: %llu requests to %u targets, %zu device(s)%s\n",
               static_cast<unsigned long long>(counters.start_io), config.MaximumNumberOfTargets, devices,
               devices == 0 ? " (no targets configured)" : "");
    }
    machine.Drain();

    // Plain function pointers suffice because the lambdas below capture nothing; a new down and up
    // pair needs just another row in the table.
    struct Transition {
        const char* title;
        NTSTATUS (*down)(g7::StorportAdapter*);
        NTSTATUS (*up)(g7::StorportAdapter*);
    };
    static const Transition transitions[] = {
        {"PnP stop and restart", [](g7::StorportAdapter* a) { return g7::StorportStopDevice(a); },
         [](g7::StorportAdapter* a) { return g7::StorportRestartDevice(a); }},
        {"hibernate and resume",
         [](g7::StorportAdapter* a) { return g7::StorportSetSystemPower(a, StorPowerActionHibernate); },
         [](g7::StorportAdapter* a) { return g7::StorportResumePower(a); }},
    };
    // Every adapter finishes one transition before any begins the next. With two adapters the
    // order is restart 0, restart 1, hibernate 0, hibernate 1. After a failure the inner condition
    // is false at once, so later transitions do nothing.
    for (const Transition& t : transitions) {
        for (size_t i = 0; i < adapters.size() && ok; i++) {
            g7::BusChild& bus = *buses[i];
            if (!NT_SUCCESS(t.down(adapters[i]))) {
                ok = fail(std::string("iSER adapter ") + std::to_string(i) + ": " + t.title + ": the stop failed");
                break;
            }
            // Printed between the two halves, so the state shown is the one that `down` left.
            printf("  iSER adapter %zu: %s (%s)\n", i, t.title,
                   g7::StorportAdapterStateName(g7::StorportStateOf(adapters[i])));
            PrintBusCommands(bus, "stopped");
            if (!NT_SUCCESS(t.up(adapters[i]))) {
                ok = fail(std::string("iSER adapter ") + std::to_string(i) + ": " + t.title + ": the restart failed");
                break;
            }
            machine.Drain();
            PrintBusCommands(bus, g7::StorportStateOf(adapters[i]) == g7::StorportAdapterState::Started
                                   ? "running again"
                                   : "not running");
            if (!bus.attached()) ok = fail("iSER adapter " + std::to_string(i) + ": not attached to the bus again");
        }
    }

    // Not conditional on `ok`, so a failed run also removes its adapters before the unload. The
    // attachment check is skipped then, which keeps a follow-on error from being reported.
    for (size_t i = 0; i < adapters.size(); i++) {
        g7::StorportRemoveDevice(adapters[i]);
        if (ok && buses[i]->attached()) ok = fail("iSER adapter " + std::to_string(i) + ": still attached after removal");
    }
    machine.Drain();
    printf("  removed %zu iSER adapter(s)\n", adapters.size());
    // Only ever clears `ok`; assigning the result directly would let a good unload hide an earlier
    // failure.
    if (!UnloadStorportImage(image, "qviserx64", outcome)) ok = false;
    // The bus objects go only after the removal and the unload, since the adapters were started on
    // references to them.
    buses.clear();
    for (NET_IFINDEX index : interfaces) g7::RemoveNetInterface(machine, index);
    if (ok) printf("qviserx64 unloaded; nothing left behind\n");
    return ok;
}

}  // namespace g7sim
