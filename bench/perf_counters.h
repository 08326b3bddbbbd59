// What a benchmark counts besides time: instructions the calling thread retires (when
// the host lets a process read the counter) and the pool allocations a machine made.
#pragma once

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "g7/machine.h"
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

}  // namespace g7bench
