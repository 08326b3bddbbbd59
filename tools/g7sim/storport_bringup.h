// What the bring-up of each storage driver shares: loading its image beside qvg7ndis,
// adding and starting one Storport adapter per bus function, printing the bus commands
// the driver sent, and the unload that must leave nothing behind.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "g7/bus.h"
#include "g7/image.h"
#include "g7/machine.h"
#include "g7/netio.h"
#include "g7/storport.h"
#include "scenarios.h"

namespace g7sim {

// Prints the bus commands the driver sent since the last call, and forgets them.
void PrintBusCommands(g7::BusChild& bus, const char* what = "bus commands");

// The storage function of adapter `index` (PF `index`, the adapter number `index`), paired
// with the IP stack's interface of the adapter's network function, which joins
// `interfaces` (the caller removes them when done).
std::unique_ptr<g7::BusChild> PairedStorageFunction(g7::Machine& machine, g7::ChipGeneration chip,
                                                    g7::BusFunction function, int index,
                                                    std::vector<NET_IFINDEX>& interfaces);

// Loads images/<driver>.sys.so; null (and the outcome failed) when it does not load.
std::unique_ptr<g7::DriverImage> LoadStorportImage(g7::Machine& machine, const char* driver, Outcome& outcome);

// Adds the Storport adapter of `bus` and starts it (find and initialise); the adapter
// joins `adapters` once added, so the removal covers it even when its start failed.
bool AddAndStartStorportAdapter(g7::Machine& machine, g7::DriverImage& image, g7::BusChild& bus, const std::string& label,
                                std::vector<g7::StorportAdapter*>& adapters, Outcome& outcome);

// Unloads the image and reports each verifier finding; true when nothing was found.
bool UnloadStorportImage(std::unique_ptr<g7::DriverImage>& image, const char* driver, Outcome& outcome);

}  // namespace g7sim
