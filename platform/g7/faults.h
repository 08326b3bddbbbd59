// Fault injection: any platform call can be made to fail. A fault point is named by
// the call ("ExAllocatePoolWithTag", "IoAllocateWorkItem", "ZwOpenKey", ...); pool
// allocations also answer to "pool:" followed by the four tag letters as the kernel
// debugger shows them (so 'abcd' in code is "pool:dcba"), and to "pool" for any tag.
// Rules belong to the current machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "nt/status.h"

namespace g7 {

class Machine;

struct FaultRule {
    uint64_t skip = 0;   // calls that pass before the first failure
    uint64_t count = 1;  // failures after that; 0 fails every later call
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
};

void InjectFault(Machine& machine, std::string_view point, FaultRule rule = {});
void ClearFaults(Machine& machine);
// Calls seen at a point since its rule was injected (only points with a rule count).
uint64_t FaultPointCalls(Machine& machine, std::string_view point);

// Platform side: true when this call at `point` must fail; *status gets the status.
bool ShouldFail(std::string_view point, NTSTATUS* status = nullptr);

// The four letters of a pool tag as the kernel debugger prints them.
std::string TagText(ULONG tag);

}  // namespace g7
