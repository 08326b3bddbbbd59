// The platform's side of the stress modes (g7/stress.h): the checks its calls make.
// While no machine perturbs and none runs low on resources each check is one relaxed
// load of a global count and a branch not taken.
#pragma once

#include <atomic>
#include <cstdint>

#include "g7/faults.h"
#include "g7/stress.h"

struct _KTHREAD;

namespace g7 {

struct MachineState;

// Machines that perturb now.
extern std::atomic<int> g_perturbing_machines;

// One visit's choice: whether it is perturbed, and the bits that say how.
struct PerturbDraw {
    bool perturbed = false;
    uint64_t bits = 0;
};

// Draws the calling thread's next choice at `point` and counts the visit (no yield).
PerturbDraw PerturbDrawSlow(_KTHREAD* t, PerturbPoint point);
// Yields as a drawn choice says.
void PerturbYield(_KTHREAD* t, const PerturbDraw& draw);
// A visit that only yields.
[[gnu::cold, gnu::noinline]] void PerturbVisitSlow(_KTHREAD* t, PerturbPoint point);
// The lateness of the next timer armed on machine `m` (clock lock held).
Ticks PerturbTimerLatenessSlow(MachineState& m);
// The same for the calling thread, whatever it is (none: no perturbation).
PerturbDraw PerturbDrawHere(PerturbPoint point);
void PerturbYieldHere(const PerturbDraw& draw);

inline bool Perturbing() { return __builtin_expect(g_perturbing_machines.load(std::memory_order_relaxed) != 0, 0); }

inline void PerturbVisit(_KTHREAD* t, PerturbPoint point)
{
    if (Perturbing() && t != nullptr) PerturbVisitSlow(t, point);
}

inline PerturbDraw PerturbDrawAt(_KTHREAD* t, PerturbPoint point)
{
    if (!Perturbing() || t == nullptr) return {};
    return PerturbDrawSlow(t, point);
}

inline Ticks PerturbTimerLateness(MachineState& m) { return Perturbing() ? PerturbTimerLatenessSlow(m) : 0; }

// --- Low resources. A machine that runs low counts as a fault rule (g_fault_rule_count),
// so the fault checks of the calls below open only then.

// Whether this call of `kind` on machine `m`, made from code at `caller`, fails (and is
// counted); `bits` gets further bits of the draw, to choose how it fails.
bool LowResourceFailsOn(MachineState& m, LowResource kind, const void* caller, uint64_t* bits = nullptr);
// The same on the calling thread's machine.
bool LowResourceFailsSlow(LowResource kind, const void* caller, uint64_t* bits);
inline bool LowResourceFails(LowResource kind, const void* caller, uint64_t* bits = nullptr)
{
    return g_fault_rule_count.load(std::memory_order_relaxed) != 0 && LowResourceFailsSlow(kind, caller, bits);
}

// An adapter of machine `m` withheld a firmware answer (low resources, silent firmware).
void NoteFirmwareAnswerWithheld(MachineState& m);
uint64_t FirmwareAnswersWithheldOn(MachineState& m);
uint64_t FirmwareAnswersWithheldSinceOn(MachineState& m, Ticks since);

// Per machine: the stress state is made on first use and goes with the machine.
void StressMachineGone(MachineState& m);

}  // namespace g7
