// What a benchmark counts besides time: instructions the calling thread retires (when
// the host lets a process read the counter) and the pool allocations a machine made.
#pragma once

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "g7/machine.h"
#include "heap_count.h"
#include "g7/pool.h"

namespace g7bench {

// Instructions retired in user space by the thread that opened it; absent when the host
// refuses the counter. Read from any thread once opened.
class InstructionCounter {
public:
    InstructionCounter() = default;
    ~InstructionCounter()
    {
        if (fd_ >= 0) close(fd_);
    }
    InstructionCounter(const InstructionCounter&) = delete;
    InstructionCounter& operator=(const InstructionCounter&) = delete;

    void OpenForCallingThread()
    {
        if (fd_ >= 0) return;
        perf_event_attr attr{};
        attr.type = PERF_TYPE_HARDWARE;
        attr.size = sizeof(attr);
        attr.config = PERF_COUNT_HW_INSTRUCTIONS;
        attr.exclude_kernel = 1;
        attr.exclude_hv = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
    }
    bool available() const { return fd_ >= 0; }
    uint64_t Read() const
    {
        uint64_t value = 0;
        if (fd_ < 0 || read(fd_, &value, sizeof(value)) != sizeof(value)) return 0;
        return value;
    }

private:
    int fd_ = -1;
};

// Pool allocations the machine has made so far, every tag together.
inline uint64_t PoolAllocations(g7::Machine& machine)
{
    uint64_t total = 0;
    for (const g7::PoolTagStats& s : g7::PoolStats(machine)) total += s.total_allocations;
    return total;
}

// What a timed region cost: wall time, the calling thread's instructions, and the pool
// and heap allocations made meanwhile. Start it just before the region, Stop it just
// after, then Report per operation as "<what>_per_<unit>" counters beside the reference
// loop's time and the ratio to it.
class OperationMeter {
public:
    explicit OperationMeter(g7::Machine& machine) : machine_(machine) { instructions_.OpenForCallingThread(); }

    void Start()
    {
        pool_ = PoolAllocations(machine_);
        heap_ = HeapAllocations();
        instr_ = instructions_.Read();
        begin_ = std::chrono::steady_clock::now();
    }
    void Stop()
    {
        ns_ = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin_).count();
        instr_ = instructions_.Read() - instr_;
        heap_ = HeapAllocations() - heap_;
        pool_ = PoolAllocations(machine_) - pool_;
    }
    void Report(benchmark::State& state, const std::string& unit, uint64_t operations, double reference_ns) const
    {
        const double n = operations == 0 ? 1.0 : static_cast<double>(operations);
        state.counters["ns_per_" + unit] = ns_ / n;
        if (instructions_.available()) state.counters["instr_per_" + unit] = static_cast<double>(instr_) / n;
        state.counters["reference_ns"] = reference_ns;
        state.counters["ratio"] = ns_ / n / reference_ns;
        state.counters["pool_per_" + unit] = static_cast<double>(pool_) / n;
        state.counters["heap_per_" + unit] = static_cast<double>(heap_) / n;
    }

private:
    g7::Machine& machine_;
    InstructionCounter instructions_;
    uint64_t pool_ = 0;
    uint64_t heap_ = 0;
    uint64_t instr_ = 0;
    double ns_ = 0;
    std::chrono::steady_clock::time_point begin_;
};

// Runs Op (a callable returning whether the operation succeeded) once per iteration of
// State between the meter's Start and Stop. Operations counts the runs; true when every
// run succeeded.
template <typename Op>
bool MeasureEach(benchmark::State& state, OperationMeter& meter, Op&& op, uint64_t* operations)
{
    bool ok = true;
    uint64_t n = 0;
    meter.Start();
    for (auto _ : state) {
        ok &= op();
        n++;
    }
    meter.Stop();
    *operations = n;
    return ok;
}

}  // namespace g7bench
