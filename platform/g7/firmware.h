// What a machine's firmware leaves for the operating system: the contents of low
// physical memory (seen through \Device\PhysicalMemory) and the system firmware tables
// (AuxKlibGetSystemFirmwareTable). A test places them before the drivers look.
#pragma once

#include <cstdint>
#include <vector>

#include "nt/types.h"

namespace g7 {

class Machine;

// Low physical memory: the first megabyte, zero until written.
constexpr ULONG64 kLowMemorySize = 0x100000;
// Writes `bytes` at `physical`; the range must lie within low memory.
void SetLowMemory(Machine& machine, ULONG64 physical, const std::vector<uint8_t>& bytes);
// Sets (or, with no bytes, removes) a firmware table. `provider` and `id` as the
// drivers ask for them: e.g. 'ACPI' and the table's signature read as a little-endian
// word ('TFBi' for "iBFT").
void SetFirmwareTable(Machine& machine, ULONG provider, ULONG id, const std::vector<uint8_t>& bytes);

}  // namespace g7
