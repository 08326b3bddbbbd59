// Simulated machines: processors with their DPC threads, a worker pool, system
// threads, a clock, a registry and loaded driver images. Test code and g7sim use
// this interface; driver code never sees it.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wdm.h"

namespace g7 {

class Clock;
class Machine;
struct MachineState;

enum class ClockMode {
    // Time moves only when every thread of the clock's machines waits and one of
    // them is a thread bound by a MachineScope (a test waiting, Advance, Drain); it
    // then jumps to the next deadline, so timers and timed waits cost no real time.
    // A machine nobody waits on keeps still.
    Virtual,
    // Time follows the host's monotonic clock.
    Real,
};

// 100 ns units, the kernel's unit of time.
using Ticks = int64_t;
constexpr Ticks kTicksPerMicrosecond = 10;
constexpr Ticks kTicksPerMillisecond = 10'000;
constexpr Ticks kTicksPerSecond = 10'000'000;

constexpr Ticks Microseconds(int64_t n) { return n * kTicksPerMicrosecond; }
constexpr Ticks Milliseconds(int64_t n) { return n * kTicksPerMillisecond; }
constexpr Ticks Seconds(int64_t n) { return n * kTicksPerSecond; }

// One time line shared by one or more machines (machines that talk to each other
// over a wire share one, so neither runs ahead of the other).
std::shared_ptr<Clock> MakeClock(ClockMode mode);

struct MachineConfig {
    std::string name = "machine";
    // Logical processors in each group; NUMA nodes split the processors evenly.
    std::vector<int> processors_per_group = {4};
    int numa_nodes = 1;
    int worker_threads = 2;
    ClockMode clock_mode = ClockMode::Virtual;
    // When set, the machine joins this clock instead of making its own.
    std::shared_ptr<Clock> clock;
    // Windows version that RtlGetVersion reports.
    ULONG os_major = 10, os_minor = 0, os_build = 20348;
    UCHAR os_product_type = 3;  // VER_NT_SERVER
    // The largest cache line of the processors: what NdisGetSharedDataAlignment reports.
    ULONG shared_data_alignment = 64;

    void SetWindows(ULONG major, ULONG minor, ULONG build)
    {
        os_major = major;
        os_minor = minor;
        os_build = build;
    }

    // Windows 10 version 2004 (build 19041) brought ExAllocatePool2 and the kernel's
    // zeroing of every pool block (and the information class that reports it).
    bool HasPoolZeroing() const { return os_major > 10 || (os_major == 10 && os_build >= 19041); }
};

struct VerifierFinding {
    std::string kind;  // "pool leak", "work item", "thread", "dpc", "timer", ...
    std::string text;
};

class DriverImage;  // a loaded driver image (platform/machine/image.h)

class Machine {
public:
    explicit Machine(MachineConfig config = {});
    // Shuts the machine down if Shutdown() was not called; a verifier finding then
    // stops the process with the findings printed.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const MachineConfig& config() const;
    const std::string& name() const;
    Clock& clock();
    std::shared_ptr<Clock> shared_clock();
    int processor_count() const;

    // Waits (as a machine thread, so virtual time may move) until no DPC is queued
    // or running, no work item is queued or running and no timer is due.
    void Drain();
    // Lets `ticks` of machine time pass for the calling thread; everything due in
    // between runs in order. In real-time mode this sleeps.
    void Advance(Ticks ticks);
    Ticks Now() const;

    // Stops all platform threads and returns what the verifier found: leaked pool,
    // unfreed work items, running system threads, queued DPCs, armed timers. The
    // findings are handed over, so the destructor will not stop the process.
    std::vector<VerifierFinding> Shutdown();

    MachineState& state();

private:
    std::unique_ptr<MachineState> state_;
};

// Binds the calling thread to a machine for its lifetime (at PASSIVE_LEVEL, as a
// thread of that machine, processor 0 unless set). Scopes nest.
// A bound thread counts as running for its machine's clock until it waits through
// the kernel, so virtual time stands still while it blocks on anything else (a host
// thread join, a socket): leave the scope first, or take a ClockHold elsewhere.
class MachineScope {
public:
    explicit MachineScope(Machine& machine, int processor = 0);
    ~MachineScope();
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;

private:
    struct _KTHREAD* thread_;
    struct _KTHREAD* previous_;
};

// The machine the calling thread belongs to, or nullptr.
Machine* CurrentMachine();

// A machine as a crash leaves it to its dump stack, from the scope's construction on the
// thread that writes the dump (a thread of that machine) to its end. That thread is the one
// processor that runs: no interrupt of the machine's devices is delivered, no DPC (nor
// timer expiry) runs on any of its processors, no work item runs; and that thread may not
// wait (a wait that would block is a bug check: nothing would end it) nor take pool (a bug
// check too). A stall still lets time pass. The devices go on: what they raise, and the
// DPCs and work items queued meanwhile, are held, and run once the scope ends, so that a
// test can go on with the machine.
class CrashDumpScope {
public:
    explicit CrashDumpScope(Machine& machine);
    ~CrashDumpScope();
    CrashDumpScope(const CrashDumpScope&) = delete;
    CrashDumpScope& operator=(const CrashDumpScope&) = delete;

private:
    MachineState* state_;
};
// Interrupts held back while the machine was in its crash-dump mode.
uint64_t CrashDumpHeldInterrupts(Machine& machine);

// Keeps a clock from advancing by itself while work that the clock cannot see is in
// flight (a host socket about to deliver, a peer outside the simulation).
class ClockHold {
public:
    explicit ClockHold(Clock& clock);
    ~ClockHold();
    ClockHold(const ClockHold&) = delete;
    ClockHold& operator=(const ClockHold&) = delete;

private:
    Clock& clock_;
};

// For a run that has stopped moving: writes every live machine's state (its clock,
// pending DPCs and work, each thread's IRQL, locks and waits, the spin lock it spins on
// and that lock's owner). Reads what it can without the locks hung threads may hold.
void ReportMachines(FILE* out);
// Then where each of their host threads stands, and `also` (named `also_name`) when
// given: each writes its own stack from a signal.
void WriteHostStacks(FILE* out, pthread_t also = 0, const char* also_name = nullptr);

// Test settings of the kernel's DPC watchdog values, per processor.
void SetDpcWatchdogInformation(Machine& machine, int processor, const KDPC_WATCHDOG_INFORMATION& info);

// Runs fn on the given processor as if from a thread bound there, at PASSIVE_LEVEL,
// and returns when it is done.
void RunOnProcessor(Machine& machine, int processor, const std::function<void()>& fn);

}  // namespace g7
