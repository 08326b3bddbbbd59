// What every fuzz target shares: a reader that takes an input apart front to back,
// and the check that turns a failed expectation of a test fixture into a finding.
//
// A fuzz target is one file with LLVMFuzzerTestOneInput, added in CMakeLists.txt with
// g7_add_fuzz_target and given a seed corpus in corpus/<target>/. It may use the
// ordinary test fixtures: their EXPECTs and the verifier's findings at shut-down count,
// and FuzzRun below stops the run at the first one.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "g7/machine.h"
#include "g7/pool.h"

namespace g7_fuzz {

// Past the end every read answers zeros and Empty() turns true.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    // Whether the whole input holds a run of bytes that looks like pool memory nobody
    // wrote (see HasUnwrittenRun): what it says may come back to it.
    bool HasUnwrittenRun() const;
    size_t Remaining() const { return Empty() ? 0 : size_ - pos_; }

    uint8_t Byte() { return Empty() ? 0 : data_[pos_++]; }
    uint16_t U16()
    {
        uint16_t lo = Byte();
        return static_cast<uint16_t>(lo | (Byte() << 8));
    }
    uint32_t U32()
    {
        uint32_t lo = U16();
        return lo | (static_cast<uint32_t>(U16()) << 16);
    }
    // Up to `n` bytes (fewer at the end).
    std::vector<uint8_t> Bytes(size_t n)
    {
        if (n > Remaining()) n = Remaining();
        std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }
    // Exactly `n` bytes into `out`, zero-filled past the end.
    void Fill(uint8_t* out, size_t n)
    {
        if (n == 0) return;
        std::memset(out, 0, n);
        const size_t take = n < Remaining() ? n : Remaining();
        if (take != 0) std::memcpy(out, data_ + pos_, take);
        pos_ += take;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// One machine for every input of the process, for targets whose code keeps nothing in
// the machine from one input to the next (each input then checks the pool it leaves):
// booting a machine per input costs more than most inputs. It shuts down when the
// process ends, and a verifier finding then stops the process.
inline g7::Machine& ProcessMachine()
{
    static g7::Machine machine;
    return machine;
}

// Runs one input through a harness: a class derived from a test fixture whose public
// Begin, Feed(FuzzInput&) and End call the fixture's SetUp, the target's work and its
// TearDown. Any failed expectation (the fixture's own checks, the verifier's findings
// at machine shut-down) stops the process, so that libFuzzer keeps the input.
template <class Harness>
void FuzzRun(const uint8_t* data, size_t size)
{
    {
        Harness harness;
        harness.Begin();
        if (!::testing::Test::HasFatalFailure()) {
            FuzzInput input(data, size);
            harness.Feed(input);
        }
        harness.End();
    }
    if (::testing::UnitTest::GetInstance()->Failed()) {
        std::fprintf(stderr, "fuzz: a check failed for this input (see above)\n");
        std::abort();
    }
}

// Lets a machine come to rest: Drain waits for DPCs, work items and due timers, not
// for the drivers' own system threads (a connection manager's work queue, say), which
// a DPC's last act may have just woken. Virtual time moves only once every thread of
// the clock waits, so a tick's advance is a point where those threads are done too;
// a second drain runs what that tick made due.
inline void SettleMachine(g7::Machine& machine)
{
    machine.Drain();
    machine.Advance(1);
    machine.Drain();
}

// Live pool blocks and bytes per tag of a machine.
struct PoolSnapshot {
    std::map<ULONG, std::pair<uint64_t, uint64_t>> tags;
};

inline PoolSnapshot TakePoolSnapshot(g7::Machine& machine)
{
    PoolSnapshot s;
    for (const g7::PoolTagStats& t : g7::PoolStats(machine))
        if (t.live_allocations != 0) s.tags[t.tag] = {t.live_allocations, t.live_bytes};
    return s;
}

inline std::string PoolTagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; i++) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xff);
        text += (c >= 0x20 && c < 0x7f) ? c : '.';
    }
    return text;
}

// Every tag holds no more blocks and no more bytes in `after` than in `before`.
inline void ExpectNoPoolGrowth(const PoolSnapshot& before, const PoolSnapshot& after)
{
    for (const auto& [tag, live] : after.tags) {
        const auto it = before.tags.find(tag);
        const std::pair<uint64_t, uint64_t> was = it == before.tags.end() ? std::pair<uint64_t, uint64_t>{0, 0} : it->second;
        if (live.first > was.first || live.second > was.second)
            ADD_FAILURE() << "pool tag '" << PoolTagText(tag) << "' grew from " << was.first << " blocks (" << was.second
                          << " bytes) to " << live.first << " (" << live.second
                          << ") as the same input ran a third time: the driver keeps memory per input";
    }
}

// The machine a kept harness serves its inputs on (KeptMachine()), and a number that
// changes whenever it brings a new one up (KeptGeneration()); a harness without them
// is not checked for growth.
template <class Harness>
g7::Machine* KeptMachineOf(Harness& h)
{
    if constexpr (requires { h.KeptMachine(); })
        return h.KeptMachine();
    else
        return nullptr;
}
template <class Harness>
uint64_t KeptGenerationOf(Harness& h)
{
    if constexpr (requires { h.KeptGeneration(); })
        return h.KeptGeneration();
    else
        return 0;
}
constexpr unsigned kGrowthCheckEvery = 16;

// Memory nobody wrote, as the platform's pool hands it out (every byte 0x5A): a run of
// kUnwrittenRun such bytes in what goes to a peer or back to a process is memory of the
// host that was never meant for it. An input that itself holds such a run may have it
// echoed (a ping's data, a handle the caller chose), so callers check it only for
// inputs without one (InputHasUnwrittenRun). Not instrumented: the fuzzer must not learn
// the pattern from the comparisons and feed it in.
#if defined(__clang__)
#define G7_FUZZ_UNINSTRUMENTED __attribute__((no_sanitize("coverage")))
#else
#define G7_FUZZ_UNINSTRUMENTED
#endif

constexpr uint8_t kUnwrittenPoolByte = 0x5A;
constexpr size_t kUnwrittenRun = 8;

G7_FUZZ_UNINSTRUMENTED inline bool HasUnwrittenRun(const uint8_t* p, size_t n)
{
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        run = p[i] == kUnwrittenPoolByte ? run + 1 : 0;
        if (run >= kUnwrittenRun) return true;
    }
    return false;
}

inline bool FuzzInput::HasUnwrittenRun() const { return g7_fuzz::HasUnwrittenRun(data_, size_); }

// The offset of the first `pattern` of `length` bytes in p[0..n), or n. Not instrumented,
// for the same reason.
G7_FUZZ_UNINSTRUMENTED inline size_t FindBytes(const uint8_t* p, size_t n, const uint8_t* pattern,
                                                                 size_t length)
{
    for (size_t i = 0; i + length <= n; i++) {
        size_t k = 0;
        while (k < length && p[i + k] == pattern[k]) k++;
        if (k == length) return i;
    }
    return n;
}

// Runs inputs through one harness kept for the whole process, for targets whose
// fixture (a machine booted, a driver loaded, an adapter brought up) costs many times
// what an input does: Begin once, then per input Feed and Reset, which undoes what the
// input made (its process ended, its VFs and objects gone) so that the next one starts
// as this one did; End, with the machine's shut-down and its verifier, as the process
// exits. Leaks are counted there, not per input: the driver's own caches (identifier
// maps, lookaside lists) keep blocks from one input to the next. Any failed expectation
// stops the process, so that libFuzzer keeps the input.
template <class Harness>
void FuzzRunKept(const uint8_t* data, size_t size)
{
    static Harness* harness = nullptr;
    auto stop_on_failure = [] {
        if (::testing::UnitTest::GetInstance()->Failed()) {
            std::fprintf(stderr, "fuzz: a check failed for this input (see above)\n");
            std::abort();
        }
    };
    if (harness == nullptr) {
        harness = new Harness;
        harness->Begin();
        stop_on_failure();
        std::atexit([] {
            harness->End();
            delete harness;
            if (::testing::UnitTest::GetInstance()->Failed()) {
                std::fprintf(stderr,
                             "fuzz: a check failed as the kept machine shut down after the last input (see above)\n");
                std::abort();
            }
        });
    }
    {
        FuzzInput input(data, size);
        harness->Feed(input);
    }
    harness->Reset();
    stop_on_failure();
    // Every so many inputs (the first among them, so that one input replayed alone is
    // checked too) the input runs twice more on the machine it warmed: what the driver
    // keeps must not grow with the number of inputs, so the third run may leave no more
    // pool behind than the second did. The second run lets the driver's caches fill up
    // to what the input needs of them (a spare layer an identifier map tops up before
    // each insertion, say); a leak or a list that grows with the inputs grows in each.
    static unsigned inputs = 0;
    if (inputs++ % kGrowthCheckEvery != 0) return;
    g7::Machine* machine = KeptMachineOf(*harness);
    if (machine == nullptr) return;
    const uint64_t generation = KeptGenerationOf(*harness);
    PoolSnapshot before;
    for (int run = 2; run <= 3; run++) {
        SettleMachine(*machine);
        before = TakePoolSnapshot(*machine);
        {
            FuzzInput input(data, size);
            harness->Feed(input);
        }
        harness->Reset();
        stop_on_failure();
        // A harness that brought a new machine up since has nothing to compare.
        if (KeptMachineOf(*harness) != machine || KeptGenerationOf(*harness) != generation) return;
    }
    SettleMachine(*machine);
    ExpectNoPoolGrowth(before, TakePoolSnapshot(*machine));
    stop_on_failure();
}

// A kept harness brought up afresh on a new machine every so many inputs, for harnesses
// whose machine would otherwise grow without bound (it keeps a record of every thread it
// ran until it shuts down, and a device's identifier maps grow with what it made). A
// harness with Reset() has it called after each input; one with Clean() is renewed at
// once after an input that left something behind, so every input starts on an adapter
// as the first one found it. The old machine shuts down through its checks first.
//
// A harness whose inputs begin with what its adapter takes only as it comes up (a chip,
// registry values, the NDIS version the driver registers) declares that as `Setup` (a
// record with ==), reads it with `static Setup ReadSetup(FuzzInput&)` and comes up with
// `Begin(const Setup&)`: it is brought up for the first input and renewed for an input
// of another set-up, and the input's Feed reads what follows the set-up.
template <class Harness>
struct SetupOf {
    struct type {};
};
template <class Harness>
    requires requires { typename Harness::Setup; }
struct SetupOf<Harness> {
    using type = typename Harness::Setup;
};

template <class Harness>
class RenewedEvery1000Inputs {
    static constexpr bool kHasSetup = requires { typename Harness::Setup; };
    using Setup = typename SetupOf<Harness>::type;

public:
    void Begin()
    {
        if constexpr (!kHasSetup) BeginKept({});
    }
    void Feed(FuzzInput& in)
    {
        if constexpr (kHasSetup) {
            const Setup setup = Harness::ReadSetup(in);
            if (kept_ == nullptr || !(setup == setup_)) {
                End();
                if (::testing::Test::HasFailure()) return;
                BeginKept(setup);
                if (::testing::Test::HasFailure()) return;
            }
        }
        if (kept_ != nullptr) kept_->Feed(in);
    }
    void Reset()
    {
        if (kept_ == nullptr) return;
        if constexpr (requires(Harness& h) { h.Reset(); }) kept_->Reset();
        if (::testing::Test::HasFailure()) return;
        bool clean = true;
        if constexpr (requires(Harness& h) { h.Clean(); }) clean = kept_->Clean();
        if (++inputs_ < kInputsPerMachine && clean) return;
        End();
        if constexpr (!kHasSetup) {
            if (!::testing::Test::HasFailure()) BeginKept({});
        }
    }
    g7::Machine* KeptMachine() { return kept_ != nullptr ? KeptMachineOf(*kept_) : nullptr; }
    uint64_t KeptGeneration() const { return generation_; }

    void End()
    {
        if (kept_ == nullptr) return;
        const bool failed = ::testing::Test::HasFailure();
        kept_->End();
        kept_.reset();
        // A leak or verifier finding of the shut-down belongs to the machine's inputs, not
        // to the one that happens to run now.
        if (!failed && ::testing::Test::HasFailure())
            std::fprintf(stderr,
                         "fuzz: the kept machine's shut-down failed after the %d inputs it served since it came "
                         "up; any of them may have caused it\n",
                         inputs_);
    }

private:
    void BeginKept(const Setup& setup)
    {
        kept_ = std::make_unique<Harness>();
        generation_++;
        if constexpr (kHasSetup) {
            setup_ = setup;
            kept_->Begin(setup);
        } else {
            kept_->Begin();
        }
        inputs_ = 0;
    }

    static constexpr int kInputsPerMachine = 1000;
    std::unique_ptr<Harness> kept_;
    Setup setup_{};
    int inputs_ = 0;
    uint64_t generation_ = 0;
};

// libFuzzer's settings for the targets that keep their machine (FuzzRunKept), given by
// their LLVMFuzzerInitialize; a setting given on the command line still wins (it comes
// later).
//  - No hunt for a leak after each input that allocated more than it freed: a kept
//    machine holds what an input made until its Reset or the machine's shut-down, so
//    almost every input looks like a leak, and libFuzzer runs it a second time and scans
//    the whole heap, several times the input's own cost, until it gives up after a
//    thousand inputs. Leaks are found where they can be: by the verifier as each machine
//    shuts down and by LeakSanitizer as the process exits.
//  - A feature counts as rare below 16 hits, not 255: an input of a machine reaches tens
//    of thousands of features (the platform's and the driver's), and the entropic
//    schedule keeps every feature below the threshold in the list it searches for each
//    feature of each input; with 255 that search costs two to four times the input for
//    the first thousands of inputs (nic_rx_fuzz ran 1.4k inputs in 12 s, 5-6k with 16).
inline void KeptMachineFlags(int* argc, char*** argv)
{
    static char leaks[] = "-detect_leaks=0";
    static char rare[] = "-entropic_feature_frequency_threshold=16";
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (args.empty() ? 0 : 1), {leaks, rare});
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size() - 1);
    *argv = args.data();
}

}  // namespace g7_fuzz
