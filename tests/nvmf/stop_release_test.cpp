// The adapter's stop and shutdown beside the paths that free a target: a free waiting for
// a stop's hold says so past its bound and frees nothing under it, the shutdown waits for
// the controller as long as the controller says it may take, a refused removal leaves the
// target alone, and a restart that overtakes a PnP stop does not open the adapter to adds
// before the stop has freed its targets.
#include <atomic>
#include <thread>

#include "g7/trace.h"
#include "scripted_controller.h"

namespace nvmf_test {
namespace {

g7::Ticks ConnectBound(const NvmeDeviceExtension* ext)
{
    return g7::Microseconds(static_cast<int64_t>(static_cast<ULONG64>(ext->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US));
}

// A stop or a shutdown holds the target past the connect bound (each of its steps is
// bounded, their sum is not) while a removal or a failed start's release is to free it:
// the free waits on, frees nothing under the hold, and says once what it waits for; once
// the hold ends the target is freed.
TEST_F(NvmfConnectedTest, AFreeWaitingForAStopsHoldPastItsBoundSaysWhatItWaitsFor)
{
    struct Case {
        const char* what;
        bool removal;
        const char* trace;
    };
    const Case cases[] = {
        {"the removal", true, "the removal's free waits past its bound for the stop's hold"},
        {"the failed start's release", false, "the failed start's release still waits for the stop's hold"},
    };
    NvmeTargetSlot* slot = &ext_->Targets[0];
    for (const Case& c : cases) {
        if (ext_->TargetInfo[0].Flags == 0) {
            ASSERT_TRUE(AddTargetAndSettle(kDiscoveryNqn, kTestHostNqn)) << c.what;
        }
        machine_.Drain();
        g7::ClearTrace(machine_);
        InterlockedExchange(&slot->Runtime.StopHolds, 1);  // as a stop holds the target
        if (c.removal) {
            Submit(RemoveRequest());
        } else {
            g7::MachineScope scope(machine_, 0);
            NVMeStateMachineFailed(ext_, 4, 0);
            NVMeRunStateMachine(ext_, slot);
        }
        const g7::Ticks bound = ConnectBound(ext_);
        for (g7::Ticks waited = 0; waited < bound + g7::Seconds(10); waited += g7::Seconds(1)) PumpOnce(g7::Seconds(1));
        EXPECT_EQ(g7::TraceCount(machine_, c.trace), 1u) << c.what << " waited past its bound without saying so";
        EXPECT_NE(slot->Queues, nullptr) << c.what << " freed the target under the stop's hold";
        EXPECT_NE(ext_->TargetInfo[0].Flags, 0) << c.what;
        InterlockedExchange(&slot->Runtime.StopHolds, 0);
        EXPECT_TRUE(PumpUntilDrained([&] { return ext_->TargetInfo[0].Flags == 0 && slot->Queues == nullptr; }, 400000))
            << c.what << " left the target in place after the stop let go";
        machine_.Drain();
        EXPECT_EQ(fake_->Live(), 0) << c.what;
    }
}

// The shutdown notification is waited for up to the ready time-out (500 ms), in time,
// however long each CSTS read takes: a controller that completes within it has its
// target freed, one that never does is given up on at that bound with a trace, its
// target left as it stands.
TEST_F(NvmfControllerTest, TheShutdownWaitsForTheControllerUpToTheReadyTimeOut)
{
    struct Case {
        const char* what;
        int shutdown_polls;  // CSTS reads still showing the shutdown under way; < 0: never ends
        bool complete;
    };
    const Case cases[] = {
        {"completes within the bound", 40, true},
        {"never completes", -1, false},
    };
    NvmeTargetSlot* slot = &ext_->Targets[0];
    for (const Case& c : cases) {
        // The shutdown before left the bus: the restart brings it back.
        if (&c != cases) {
            ASSERT_TRUE(RestartTargets()) << c.what;
        }
        ctl.shutdown_polls = c.shutdown_polls;
        ctl.shutdown_csts_polls = 0;
        ASSERT_TRUE(AddTargetAndSettle(kDiscoveryNqn, kTestHostNqn)) << c.what;
        machine_.Drain();
        g7::ClearTrace(machine_);
        std::atomic<bool> done{false}, began{false};
        g7::Ticks took = 0;
        std::thread power([&] {
            g7::MachineScope scope(machine_, 1);
            const g7::Ticks start = machine_.Now();
            began = true;
            NVMeShutdownControllers(ext_);
            took = machine_.Now() - start;
            done = true;
        });
        while (!began.load()) std::this_thread::yield();
        EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 1000000)) << c.what << ": the shutdown never ended";
        power.join();
        machine_.Drain();
        EXPECT_EQ(ctl.cc & 0xC000, 0x4000u) << c.what << ": the controller was not notified";
        const size_t gaveUp = g7::TraceCount(machine_, "shutdown not complete after");
        if (c.complete) {
            EXPECT_EQ(gaveUp, 0u) << c.what << ": given up on before its bound";
            EXPECT_EQ(slot->Queues, nullptr) << c.what << ": the target was not freed";
            // The slot stays the target's (its queues gone) until it is removed.
            FreeTargetInfo(ext_, slot);
        } else {
            EXPECT_EQ(gaveUp, 1u) << c.what << ": given up on without saying so";
            EXPECT_NE(slot->Queues, nullptr) << c.what << ": a controller not shut down had its target freed";
            EXPECT_GE(took, g7::Milliseconds(500)) << c.what << ": given up on before the ready time-out";
            EXPECT_LT(took, g7::Milliseconds(1000)) << c.what << ": waited well past the ready time-out";
        }
    }
}

// A removal refused because another path has the target already (here: its claim as a
// removal's) leaves the target as it was: not failed, still reconnecting on a reset.
TEST_F(NvmfConnectedTest, ARefusedRemovalLeavesTheTargetAsItWas)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    machine_.Drain();
    ASSERT_EQ(NVMeTargetFailed(slot), 0);
    InterlockedExchange(&slot->Runtime.Removing, 1);
    // The tool's removal, and a removal asked for without a request (the reset control code's).
    const auto tool = Run(RemoveRequest());
    ASSERT_TRUE(tool.has_value()) << "the removal never ended";
    EXPECT_EQ(ReturnCode(*tool), NVME_PT_TARGET_FAILED);
    {
        g7::MachineScope scope(machine_, 0);
        NVMeRemoveTarget(ext_, NULL, 0);
    }
    EXPECT_EQ(NVMeTargetFailed(slot), 0) << "a refused removal marked the target failed";
    EXPECT_EQ(__atomic_load_n(&slot->NoReconnect, __ATOMIC_ACQUIRE), 0) << "a refused removal kept the target from reconnecting";
    EXPECT_EQ(NVMeTargetReady(slot), 1);
    EXPECT_NE(ext_->TargetInfo[0].Flags, 0);
    InterlockedExchange(&slot->Runtime.Removing, 0);
}

// A restart that overtakes a PnP stop (Storport's, once it gave up waiting for the stop)
// while the stop's quiesce still waits for a start's thread: no add is taken before the
// stop has freed the targets, and the stop, having outlasted that restart, ends the
// quiesce itself.
TEST_F(NvmfControllerTest, ARestartOvertakingAPnpStopOpensNoAddBeforeTheStopsFree)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    InterlockedIncrement(&slot->Runtime.StartThreads);  // a start's thread still out
    const g7::StorportTicket stop = SubmitPnpStop();
    ASSERT_TRUE(PumpUntil([&] { return __atomic_load_n(&slot->Runtime.Quiesced, __ATOMIC_ACQUIRE) != 0; }));
    ASSERT_TRUE(RestartTargets()) << "the restart never ended";
    auto added = Run(AddRequest(kDiscoveryNqn, kTestHostNqn, 0));
    ASSERT_TRUE(added.has_value()) << "the add never ended";
    EXPECT_NE(ReturnCode(*added), NVME_PT_SUCCESS) << "a target was added between the stop's quiesce and its free";
    InterlockedDecrement(&slot->Runtime.StartThreads);
    ASSERT_TRUE(Finish(stop, 400000).has_value()) << "the stop never ended";
    machine_.Drain();
    EXPECT_EQ(slot->Queues, nullptr);
    EXPECT_EQ(__atomic_load_n(&ext_->TargetsQuiesced, __ATOMIC_ACQUIRE), NVME_QUIESCE_NONE)
        << "the stop kept the adapter closed to adds after the restart it outlasted";
    ASSERT_TRUE(RestartTargets()) << "the restart never ended";
    EXPECT_TRUE(AddTargetAndSettle(kDiscoveryNqn, kTestHostNqn)) << "an add after the stop and restart was refused";
}

// A restart that overtakes a PnP stop still waiting for a start's thread is not lost: once
// the stop ends, the adapter stands as after a stop and a restart in their order, back on
// the bus with its address notifications and open to adds and to targets' resets, with
// no further restart.
TEST_F(NvmfControllerTest, ARestartOvertakingAPnpStopLeavesTheAdapterAsAStopAndARestartDo)
{
    struct Case {
        const char* what;
        bool overtaking;
    };
    const Case cases[] = {
        {"a restart after the stop", false},
        {"a restart overtaking the stop", true},
    };
    NvmeTargetSlot* slot = &ext_->Targets[0];
    for (const Case& c : cases) {
        ASSERT_NE(ext_->Bus.Attached, 0) << c.what;
        if (c.overtaking) InterlockedIncrement(&slot->Runtime.StartThreads);  // a start's thread still out
        const g7::StorportTicket stop = SubmitPnpStop();
        if (c.overtaking) {
            ASSERT_TRUE(PumpUntil([&] { return __atomic_load_n(&slot->Runtime.Quiesced, __ATOMIC_ACQUIRE) != 0; }))
                << c.what;
            ASSERT_TRUE(RestartTargets()) << c.what << ": the restart never ended";
            InterlockedDecrement(&slot->Runtime.StartThreads);
        }
        ASSERT_TRUE(Finish(stop, 400000).has_value()) << c.what << ": the stop never ended";
        if (!c.overtaking) {
            ASSERT_TRUE(RestartTargets()) << c.what << ": the restart never ended";
        }
        machine_.Drain();
        EXPECT_NE(__atomic_load_n(&ext_->Bus.Attached, __ATOMIC_ACQUIRE), 0) << c.what << " left the adapter off the bus";
        EXPECT_NE(ext_->AddressChangeHandle, nullptr) << c.what << " left the address notifications off";
        EXPECT_EQ(__atomic_load_n(&ext_->Stopping, __ATOMIC_ACQUIRE), 0) << c.what << " left the adapter stopping";
        EXPECT_EQ(__atomic_load_n(&ext_->TargetsQuiesced, __ATOMIC_ACQUIRE), NVME_QUIESCE_NONE) << c.what;
        EXPECT_TRUE(AddTargetAndSettle(kDiscoveryNqn, kTestHostNqn)) << c.what << ": the add after it was refused";
        machine_.Drain();
        // The added target is reset as on any running adapter: its reconnect brings it back.
        const uint64_t resets = g7::StorportCountersOf(adapter_).resets_detected;
        NVMeResetController(ext_, NULL, 0, 0);
        EXPECT_TRUE(PumpUntil(
            [&] { return __atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_ACQUIRE) == 0 && NVMeTargetReady(slot) != 0; },
            100000))
            << c.what << ": the target did not come back from its reset";
        machine_.Drain();
        EXPECT_EQ(g7::StorportCountersOf(adapter_).resets_detected, resets + 1) << c.what << ": the target's reset was refused";
        EXPECT_EQ(NVMeTargetFailed(slot), 0) << c.what;
    }
}

}  // namespace
}  // namespace nvmf_test
