// The NVMe over Fabrics part of the bring-up scenario: qvnvmfx64 loads beside qvg7ndis,
// each adapter's NVMe function is found and initialised under Storport, attaches to the
// bus and pairs with the adapter's network function (the interface its RDMA traffic
// will use); the bus scan finds no disks (no controller is added yet); then a PnP stop
// and restart, the removal and the unload, which must leave nothing behind.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/netio.h"
#include "g7/storport.h"
#include "scenarios.h"
#include "storport_bringup.h"

namespace g7sim {

namespace {

// What each NVMe function's pairing command answered last (the interface index).
struct Pairing {
    ULONG index = 0;
    int answers = 0;
};

}  // namespace

bool RunNvmfBringup(g7::Machine& machine, int count, g7::ChipGeneration chip, Outcome& outcome)
{
    auto fail = [&](const std::string& why) {
        outcome.Fail(why);
        return false;
    };
    std::vector<std::unique_ptr<g7::BusChild>> buses;
    std::vector<NET_IFINDEX> interfaces;
    std::vector<std::unique_ptr<Pairing>> pairings;
    for (int i = 0; i < count; i++) {
        buses.push_back(PairedStorageFunction(machine, chip, g7::BusFunction::Nvmf, i, interfaces));
        pairings.push_back(std::make_unique<Pairing>());
        Pairing* pairing = pairings.back().get();
        buses.back()->SetCommandHandler(G7_PAIR_WITH_NIC, [pairing](g7::BusChild& bus, ULONG code, void* block) {
            int rc = bus.DefaultAnswer(code, block);
            ULONG* index = nullptr;
            memcpy(&index, static_cast<UCHAR*>(block) + VBD_PAIR_IFINDEX, sizeof(index));
            pairing->index = rc == 0 && index != nullptr ? *index : 0;
            pairing->answers++;
            return rc;
        });
    }
    auto image = LoadStorportImage(machine, "qvnvmfx64", outcome);
    if (image == nullptr) return false;
    // WMI reads the driver's classes from the image's resource.
    auto registered = g7::StorportRegisteredDriver(machine, image->driver_object());
    auto mof = registered ? g7::ImageResource(reinterpret_cast<const void*>(registered->init.HwFindAdapter),
                                              "MofResource")
                          : std::nullopt;
    if (!mof) return fail("qvnvmfx64: the image carries no MofResource");
    printf("  its WMI classes: resource MofResource, %zu bytes of MOF text\n", mof->size());

    bool ok = true;
    std::vector<g7::StorportAdapter*> adapters;
    for (int i = 0; i < count && ok; i++) {
        g7::BusChild& bus = *buses[static_cast<size_t>(i)];
        ok = AddAndStartStorportAdapter(machine, *image, bus, "NVMe adapter " + std::to_string(i), adapters, outcome);
        if (!ok) break;
        g7::StorportAdapter* adapter = adapters.back();
        machine.Drain();
        const PORT_CONFIGURATION_INFORMATION config = g7::StorportPortConfiguration(adapter);
        printf("  NVMe adapter %d (%s): found and initialised; %u targets of %u namespaces, transfers up to %u KiB\n",
               i, g7::ChipGenerationName(chip), config.MaximumNumberOfTargets, config.MaximumNumberOfLogicalUnits,
               config.MaximumTransferLength / 1024);
        PrintBusCommands(bus, "bus commands");
        const Pairing& pairing = *pairings[static_cast<size_t>(i)];
        printf("    paired with the network function's interface %u\n", pairing.index);
        if (pairing.index != interfaces[static_cast<size_t>(i)])
            ok = fail("NVMe adapter " + std::to_string(i) + ": paired with interface " + std::to_string(pairing.index) +
                      ", not " + std::to_string(interfaces[static_cast<size_t>(i)]));
        const size_t devices = g7::StorportDevices(adapter).size();
        printf("    scan: %zu device(s)%s\n", devices, devices == 0 ? " (no controller added)" : "");
        if (devices != 0) ok = fail("NVMe adapter " + std::to_string(i) + ": a disk without a controller");
    }

    for (size_t i = 0; i < adapters.size() && ok; i++) {
        g7::BusChild& bus = *buses[i];
        if (!NT_SUCCESS(g7::StorportStopDevice(adapters[i]))) {
            ok = fail("NVMe adapter " + std::to_string(i) + ": the PnP stop failed");
            break;
        }
        // The bus commands of each half, as the iSER bring-up shows them.
        printf("  NVMe adapter %zu: PnP stop and restart (%s)\n", i,
               g7::StorportAdapterStateName(g7::StorportStateOf(adapters[i])));
        PrintBusCommands(bus, "stopped");
        if (!NT_SUCCESS(g7::StorportRestartDevice(adapters[i]))) {
            ok = fail("NVMe adapter " + std::to_string(i) + ": the restart failed");
            break;
        }
        machine.Drain();
        PrintBusCommands(bus, g7::StorportStateOf(adapters[i]) == g7::StorportAdapterState::Started ? "running again"
                                                                                                  : "not running");
        if (!bus.attached()) ok = fail("NVMe adapter " + std::to_string(i) + ": not attached to the bus again");
    }

    for (size_t i = 0; i < adapters.size(); i++) {
        g7::StorportRemoveDevice(adapters[i]);
        PrintBusCommands(*buses[i], ("NVMe adapter " + std::to_string(i) + " removed").c_str());
        if (ok && buses[i]->attached()) ok = fail("NVMe adapter " + std::to_string(i) + ": still attached after removal");
    }
    machine.Drain();
    if (!UnloadStorportImage(image, "qvnvmfx64", outcome)) ok = false;
    buses.clear();
    for (NET_IFINDEX index : interfaces) g7::RemoveNetInterface(machine, index);
    if (ok) printf("qvnvmfx64 unloaded; nothing left behind\n");
    return ok;
}

}  // namespace g7sim
