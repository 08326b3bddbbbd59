// Stress modes of a machine, driven by a seed and off until switched on: schedule
// perturbation and low resources. The stress run (g7sim stress) and the tests of these
// modes use this interface; driver code never sees it.
//
// Perturbation. At the points below the platform inserts seeded host yields (a delay is
// a few of them; nothing sleeps, and virtual time is not touched) and takes orders the
// rules allow: a work item queued ahead of others (several workers take items in any
// order), a DPC that an interrupt left to the interrupted thread handed to its
// processor's own DPC thread, a timer that fires late (never early), the interrupts of
// one adapter batch raised in another order (each queue's entries stay in ring order).
// A DPC still runs at DISPATCH_LEVEL, one at a time per processor, on the processor it
// was queued for. Each thread draws its choices from the seed, its machine, its own id
// and its count of visits, so the same seed makes the same choices for the same
// sequence of calls on a thread; timers draw from their machine's count of arms.
//
// Low resources. After StartLowResources, calls of each kind (made by a driver image,
// unless the configuration says otherwise) fail at the kind's rate:
// pool allocations (NULL), work-item allocations (NULL), bus commands that take a
// resource or reach the firmware (-12), firmware mailbox commands (-110 as if the
// answer never came, or -12), and the firmware's asynchronous answers (RDMA work-request
// replies and offload replies) are withheld: they never come. Each kind draws from the
// seed and the machine's count of that kind's calls.
//
// SetFirmwareSilent (g7/adapter.h) is the whole firmware going quiet: every mailbox
// command times out and no asynchronous answer comes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "g7/machine.h"

namespace g7 {

enum class PerturbPoint {
    SpinLockRelease,  // a spin lock was let go: a thread spinning on it may take it first
    DpcQueue,         // a DPC was queued: its processor may run it before the caller goes on
    DpcRun,           // a DPC is about to run: another processor's may run first
    WorkItemQueue,    // a work item is queued, possibly ahead of others
    WorkItemRun,      // a work item is about to run
    EventSet,         // an event was set: a waiter may run before the setter goes on
    TimerFire,        // a timer is armed to fire late
    AdapterDelivery,  // an adapter raises a batch of interrupts, possibly in another order
};
constexpr int kPerturbPoints = 8;
const char* PerturbPointName(PerturbPoint point);

struct PerturbationConfig {
    uint64_t seed = 1;
    // Of every 1024 visits of a point, how many are perturbed.
    uint32_t rate = 128;
    // A delay is 1 to max_yields host yields.
    uint32_t max_yields = 16;
    // A timer fires up to this much machine time late.
    Ticks max_timer_lateness = Milliseconds(2);
    // Keeps every perturbed choice for PerturbationJournal (tests; bounded).
    bool journal = false;
};

// On a machine: from now on its threads perturb at every point. Starting again replaces
// the configuration; the counts go on.
void StartPerturbation(Machine& machine, const PerturbationConfig& config);
void StopPerturbation(Machine& machine);

struct PerturbationCounts {
    uint64_t visits[kPerturbPoints] = {};
    uint64_t perturbed[kPerturbPoints] = {};
};
PerturbationCounts PerturbationCountsOf(Machine& machine);

// One perturbed choice: the thread (its id; 0 for a timer's arm), its visit number, the
// point, and what was chosen (yields, the places a work item went ahead, the lateness in
// ticks, the order's seed).
struct PerturbChoice {
    ULONG thread = 0;
    uint64_t visit = 0;
    PerturbPoint point = PerturbPoint::SpinLockRelease;
    uint64_t action = 0;
    bool operator==(const PerturbChoice&) const = default;
};
std::vector<PerturbChoice> PerturbationJournal(Machine& machine);

enum class LowResource { Pool, WorkItem, BusCommand, FirmwareCommand, FirmwareAnswer };
constexpr int kLowResources = 5;
const char* LowResourceName(LowResource kind);

struct LowResourceConfig {
    uint64_t seed = 1;
    // Of every 1024 calls of each kind (by LowResource), how many fail.
    uint32_t rate[kLowResources] = {};
    // Only calls a loaded driver image makes fail (as the verifier's low-resources
    // simulation applies to the drivers verified): the platform's own roles, a tool's and a
    // test's calls never do. The firmware's answers are the adapter's, and always count.
    bool drivers_only = true;
    // The same rate for every kind.
    static LowResourceConfig Uniform(uint64_t seed, uint32_t rate)
    {
        LowResourceConfig c;
        c.seed = seed;
        for (uint32_t& r : c.rate) r = rate;
        return c;
    }
};
void StartLowResources(Machine& machine, const LowResourceConfig& config);
void StopLowResources(Machine& machine);

struct LowResourceCounts {
    uint64_t calls[kLowResources] = {};
    uint64_t failed[kLowResources] = {};
};
LowResourceCounts LowResourceCountsOf(Machine& machine);

// The firmware's asynchronous answers withheld on the machine so far: by low resources
// and by a silent firmware (SetFirmwareSilent).
uint64_t FirmwareAnswersWithheld(Machine& machine);
// Those withheld at or after machine time `since`.
uint64_t FirmwareAnswersWithheldSince(Machine& machine, Ticks since);
// What a driver is given to wait for one firmware answer before it gives the request up
// (three rounds of 30 s). Each answer withheld may cost a driver waiting for it that much
// machine time, so the bounds the platform and the stress run set on what a driver does
// grow by it for each answer withheld meanwhile, or within that wait before (a wait
// already under way may hold up what is bounded): the driver cannot tell a lost answer
// from a late one sooner.
constexpr Ticks kWithheldAnswerCost = Seconds(90);

// "pool 3/120, work item 0/4, ..." for a progress or summary line.
std::string LowResourceText(const LowResourceCounts& counts);
std::string PerturbationText(const PerturbationCounts& counts);

}  // namespace g7
