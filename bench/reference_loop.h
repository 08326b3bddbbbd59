// A reference loop for wall-clock figures: what plain software spends on one small
// frame (a 64-byte copy into a ring slot and its Internet checksum), timed in the same
// run as a benchmark. The machine's load slows both alike, so a benchmark's time per
// operation divided by the loop's is a figure that holds from run to run where the
// nanoseconds alone do not.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>

namespace g7bench {

// Nanoseconds per pass of the reference loop: the best of many short timed rounds. A
// round of a few milliseconds on a loaded host is shared with other processes as often
// as not, and the best of five such came out at twice or three times the loop's cost;
// rounds of half a millisecond fit between preemptions.
inline double ReferenceLoopNs()
{
    constexpr int kSlots = 512;
    constexpr int kRounds = 40;
    constexpr int kPasses = 25000;
    alignas(64) static uint8_t ring[kSlots][64];
    alignas(64) uint8_t frame[64];
    for (int i = 0; i < 64; i++) frame[i] = static_cast<uint8_t>(i * 7 + 1);
    double best = 0;
    for (int round = 0; round < kRounds; round++) {
        uint32_t sums = 0;
        const auto begin = std::chrono::steady_clock::now();
        for (int pass = 0; pass < kPasses; pass++) {
            uint8_t* slot = ring[pass % kSlots];
            frame[0] = static_cast<uint8_t>(pass);
            std::memcpy(slot, frame, sizeof(frame));
            uint32_t sum = 0;
            for (int i = 0; i < 64; i += 2) sum += static_cast<uint32_t>(slot[i] << 8 | slot[i + 1]);
            while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
            sums += sum;
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count() / kPasses;
        // Keeps the work from being optimised away.
        asm volatile("" : : "r"(sums) : "memory");
        if (round == 0 || ns < best) best = ns;
    }
    return best;
}

}  // namespace g7bench
