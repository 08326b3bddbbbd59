// Every call that adapter initialisation and power-up (D3 -> D0) make, failed in turn:
// allocations, other platform calls, bus commands and firmware mailbox commands. A
// failure must unwind to exactly where the adapter stood (adapter table, NDK count,
// driver mutex, bus attachment, VIs, SG DMA, devices, pool), and the adapter must then
// come up. A kind with many calls is sampled (the first and last calls and a stride
// between); G7_FAULT_SWEEP=all fails every one of them.
#include "adapter_fixture.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "g7/ndis_oid.h"
#include "nic/queue_accounting.h"

namespace nictest {
namespace {

// Which calls of `calls` to fail (1-based).
std::vector<uint64_t> SweepPoints(uint64_t calls)
{
    constexpr uint64_t kEnds = 6;     // the first and last calls, always
    constexpr uint64_t kBetween = 12;  // calls in between, evenly strided
    const char* whole = std::getenv("G7_FAULT_SWEEP");
    std::vector<uint64_t> points;
    if ((whole != nullptr && std::strcmp(whole, "all") == 0) || calls <= 2 * kEnds + kBetween) {
        for (uint64_t n = 1; n <= calls; n++) points.push_back(n);
        return points;
    }
    for (uint64_t n = 1; n <= kEnds; n++) points.push_back(n);
    const uint64_t stride = (calls - 2 * kEnds) / (kBetween + 1);
    for (uint64_t i = 1; i <= kBetween; i++) points.push_back(kEnds + i * stride);
    for (uint64_t n = calls - kEnds + 1; n <= calls; n++) points.push_back(n);
    return points;
}

uint64_t LivePoolBlocks(g7::Machine& machine)
{
    uint64_t n = 0;
    for (const g7::PoolTagStats& s : g7::PoolStats(machine)) n += s.live_allocations;
    return n;
}

// Tags whose live count differs between two snapshots, for the failure message.
std::string PoolDifference(const std::vector<g7::PoolTagStats>& before, const std::vector<g7::PoolTagStats>& after)
{
    std::string out;
    for (const g7::PoolTagStats& a : after) {
        uint64_t was = 0;
        for (const g7::PoolTagStats& b : before)
            if (b.tag == a.tag) was = b.live_allocations;
        if (was != a.live_allocations)
            out += "'" + g7::TagText(a.tag) + "' " + std::to_string(was) + " -> " + std::to_string(a.live_allocations) + " ";
    }
    return out;
}

class FaultSweepTest : public NicAdapterTest, public testing::WithParamInterface<g7::FaultKind> {
protected:
    void TearDown() override
    {
        g7::ClearFaults(machine());
        NicAdapterTest::TearDown();
    }

    BOOLEAN DriverMutexFree() { return KeReadStateMutex(&g_DrvCtx.DriverMutex) == 1; }

    // What an adapter that failed to come up must not hold, whatever call failed.
    void ExpectNothingHeld(size_t a, const std::string& where)
    {
        SCOPED_TRACE(where);
        EXPECT_TRUE(DriverMutexFree());
        EXPECT_FALSE(bus(a).attached());
        EXPECT_TRUE(bus(a).AllocatedVis().empty());
        EXPECT_EQ(g7::NdisAdapterDeviceCount(ndis(a)), 0u);
        EXPECT_TRUE(sim(a).Faults().empty());
    }

    // Runs `attempt` once per sampled call of the parameter's kind; `count` is one run
    // of the same sequence that counts its calls.
    void Sweep(const std::function<uint64_t()>& count, const std::function<void(uint64_t nth)>& attempt)
    {
        const uint64_t calls = count();
        if (calls == 0) GTEST_SKIP() << "no " << g7::FaultKindName(GetParam()) << " in the sequence";
        for (uint64_t nth : SweepPoints(calls)) {
            SCOPED_TRACE(std::string(g7::FaultKindName(GetParam())) + " " + std::to_string(nth) + " of " +
                         std::to_string(calls));
            attempt(nth);
            if (HasFailure()) break;
        }
    }

    uint64_t CallsOf(g7::FaultKind kind) { return g7::FaultKindCalls(machine(), kind); }

    // Removes the adapters and their bus children, and starts the next attempt from the
    // queue-counter table as a fresh machine has it (the driver keeps a bus's row for
    // good).
    void DropAll()
    {
        DropAdapters();
        memset(NicQCounterTable, 0, sizeof(NicQCounterTable));
    }

    // The error lines of the trace, to say why a step failed.
    std::string ErrorLines()
    {
        std::string out;
        for (const g7::TraceRecord& r : g7::TraceRecords(machine()))
            if (r.level <= TRACE_LEVEL_ERROR) out += r.text + "\n";
        return out;
    }
};

// ---------------------------------------------------------------------------
// Initialisation.

TEST_P(FaultSweepTest, InitialisationUnwindsEveryFailedCallAndThenInitialises)
{
    const g7::FaultKind kind = GetParam();
    EnsureDriverLoaded();
    Sweep(
        [&] {
            size_t a = AddBusAdapter();
            g7::InjectCallFault(machine(), {kind, 0});
            EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
            machine().Drain();
            const uint64_t calls = CallsOf(kind);
            g7::ClearFaults(machine());
            DropAll();
            return calls;
        },
        [&](uint64_t nth) {
            const auto poolBefore = g7::PoolStats(machine());
            const uint64_t poolAtStart = LivePoolBlocks(machine());
            size_t a = AddBusAdapter();
            const ULONG number = addContext(a)->AdapterNumber;
            const LONG ndkCount = g_DrvCtx.NdkAdapterCount;
            const uint64_t live = LivePoolBlocks(machine());
            g7::InjectCallFault(machine(), {kind, nth});
            const NDIS_STATUS status = InitializeAdapter(a);
            machine().Drain();
            const bool fired = g7::CallFaultFired(machine());
            g7::ClearFaults(machine());
            if (status != NDIS_STATUS_SUCCESS) {
                EXPECT_TRUE(fired) << "initialisation failed without the injected failure";
                ExpectNothingHeld(a, "after the failed initialisation");
                EXPECT_EQ(NicCtxTable[number & 15], nullptr);
                EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkCount);
                EXPECT_FALSE(g7::NdisAdapterHasScatterGatherDma(ndis(a)));
                EXPECT_EQ(LivePoolBlocks(machine()), live) << PoolDifference(poolBefore, g7::PoolStats(machine()));
                EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << "after the unwind";
            }
            if (nic(a) != nullptr) {
                EXPECT_EQ(nic(a)->DeviceState, G7NIC_DEV_STATE_FULLINIT);
                EXPECT_EQ(NicCtxTable[number & 15], nic(a));
            }
            DropAll();
            EXPECT_EQ(LivePoolBlocks(machine()), poolAtStart) << PoolDifference(poolBefore, g7::PoolStats(machine()));
        });
}

// ---------------------------------------------------------------------------
// Power-up.

TEST_P(FaultSweepTest, PowerUpUnwindsEveryFailedCallAndThenPowersUp)
{
    const g7::FaultKind kind = GetParam();
    EnsureDriverLoaded();
    // A running adapter, paused and put in D3 as NDIS does it.
    auto poweredDown = [&] {
        size_t a = AddBusAdapter();
        const NDIS_STATUS initialised = InitializeAdapter(a);
        if (initialised != NDIS_STATUS_SUCCESS) {
            ADD_FAILURE() << "initialisation " << std::hex << initialised << "\n" << ErrorLines();
            return a;
        }
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
        machine().Drain();
        return a;
    };
    Sweep(
        [&] {
            size_t a = poweredDown();
            g7::InjectCallFault(machine(), {kind, 0});
            EXPECT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
            machine().Drain();
            const uint64_t calls = CallsOf(kind);
            g7::ClearFaults(machine());
            DropAll();
            return calls;
        },
        [&](uint64_t nth) {
            const auto poolBefore = g7::PoolStats(machine());
            const uint64_t poolAtStart = LivePoolBlocks(machine());
            size_t a = poweredDown();
            if (HasFailure()) return;
            NicCtx* n = nic(a);
            const LONG ndkCount = g_DrvCtx.NdkAdapterCount;
            const uint64_t live = LivePoolBlocks(machine());
            g7::InjectCallFault(machine(), {kind, nth});
            const NDIS_STATUS status = g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD0);
            machine().Drain();
            const bool fired = g7::CallFaultFired(machine());
            g7::ClearFaults(machine());
            if (status != NDIS_STATUS_SUCCESS) {
                EXPECT_TRUE(fired) << "power-up failed without the injected failure";
                EXPECT_EQ(status, NDIS_STATUS_NOT_ACCEPTED);
                ExpectNothingHeld(a, "after the failed power-up");
                EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_NONE);
                EXPECT_EQ(n->DefragNbPool, nullptr);
                EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkCount);
                EXPECT_EQ(LivePoolBlocks(machine()), live) << PoolDifference(poolBefore, g7::PoolStats(machine()));
                EXPECT_EQ(g7::NdisSetDevicePower(ndis(a), NdisDeviceStateD0), NDIS_STATUS_SUCCESS)
                    << "after the unwind";
            }
            EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_FULLINIT);
            EXPECT_TRUE(bus(a).attached());
            DropAll();
            EXPECT_EQ(LivePoolBlocks(machine()), poolAtStart) << PoolDifference(poolBefore, g7::PoolStats(machine()));
        });
}

INSTANTIATE_TEST_SUITE_P(Kinds, FaultSweepTest,
                         testing::Values(g7::FaultKind::Allocation, g7::FaultKind::PlatformCall,
                                         g7::FaultKind::BusCommand, g7::FaultKind::MailboxCommand),
                         [](const testing::TestParamInfo<g7::FaultKind>& i) {
                             std::string name;
                             for (const char* p = g7::FaultKindName(i.param); *p != '\0'; ++p)
                                 if (*p != ' ') name += *p;
                             return name;
                         });

}  // namespace
}  // namespace nictest
