// Fault injection: any platform call can be made to fail. A fault point is named by
// the call ("ExAllocatePoolWithTag", "IoAllocateWorkItem", "ZwOpenKey", ...); pool
// allocations also answer to "pool:" followed by the four tag letters as the kernel
// debugger shows them (so 'abcd' in code is "pool:dcba"), and to "pool" for any tag.
// A second kind of rule fails the Nth call of a kind (see CallFaultRule), for sweeps
// that fail each call of a sequence in turn. Rules belong to the current machine.
#pragma once

#include <atomic>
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
// Clears the named rules and the call-kind rule below.
void ClearFaults(Machine& machine);
// Calls seen at a point since its rule was injected (only points with a rule count).
uint64_t FaultPointCalls(Machine& machine, std::string_view point);

// The kinds of call that can fail, counted apart: pool allocations (every tag), the
// other platform calls that can fail (each named fault point), commands to a g7bus
// child, and firmware mailbox commands of a simulated adapter.
enum class FaultKind { Allocation, PlatformCall, BusCommand, MailboxCommand };
constexpr int kFaultKinds = 4;
const char* FaultKindName(FaultKind kind);

// Counts the machine's calls of every kind from now on, and fails the `nth` call
// (1-based) of `kind`; nth 0 only counts. A failed platform call answers `status`, a
// failed allocation NULL, a failed bus or mailbox command `command_result`. One such
// rule per machine; injecting again starts the counts afresh.
struct CallFaultRule {
    FaultKind kind = FaultKind::Allocation;
    uint64_t nth = 0;
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    int command_result = -5;
};
void InjectCallFault(Machine& machine, CallFaultRule rule);
// Calls of `kind` counted since the call-kind rule was injected.
uint64_t FaultKindCalls(Machine& machine, FaultKind kind);
// Whether the rule's call has come and failed.
bool CallFaultFired(Machine& machine);

// The rules of every machine: while there are none, the checks below return at once
// (inline, so that a hot call pays no more than this load).
extern std::atomic<int> g_fault_rule_count;
bool ShouldFailRuled(std::string_view point, NTSTATUS* status);
bool ShouldFailAlsoRuled(std::string_view point, NTSTATUS* status);
bool ShouldFailKindRuled(FaultKind kind, NTSTATUS* status, int* command_result);

// Platform side: true when this call at `point` must fail; *status gets the status.
// Counts as one platform call for the call-kind rule.
inline bool ShouldFail(std::string_view point, NTSTATUS* status = nullptr)
{
    return g_fault_rule_count.load(std::memory_order_relaxed) != 0 && ShouldFailRuled(point, status);
}
// A further name of a call that ShouldFail or ShouldFailKind already counted (the
// pool's tag points, a call's narrower variants): named rules only.
inline bool ShouldFailAlso(std::string_view point, NTSTATUS* status = nullptr)
{
    return g_fault_rule_count.load(std::memory_order_relaxed) != 0 && ShouldFailAlsoRuled(point, status);
}
// True when this call of `kind` must fail under the call-kind rule. *status gets the
// rule's status, *command_result its command result.
inline bool ShouldFailKind(FaultKind kind, NTSTATUS* status = nullptr, int* command_result = nullptr)
{
    return g_fault_rule_count.load(std::memory_order_relaxed) != 0 && ShouldFailKindRuled(kind, status, command_result);
}

// The four letters of a pool tag as the kernel debugger prints them.
std::string TagText(ULONG tag);

}  // namespace g7
