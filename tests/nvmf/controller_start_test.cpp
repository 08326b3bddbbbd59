// A controller added through the pass-through as a management tool adds one: the admin
// queue connects, Connect, CAP, the enable and the ready wait run synchronously at
// PASSIVE_LEVEL, the start state machine identifies the controller and ends the add
// request; the failures on the way (CAP unreadable, never ready, no response) end it with
// return code 1 and free the slot; a late response never completes the next command.
#include <optional>
#include <atomic>
#include <optional>
#include <thread>

#include "g7/faults.h"
#include "scripted_controller.h"
#include "scsi_translation.h"

namespace nvmf_test {
namespace {

constexpr char kHostNqn[] = "nqn.2014-08.org.nvmexpress:uuid:host-a";

TEST(NvmfWireFormats, PrivateDataOfAdminAndIoQueues)
{
    struct Case {
        ULONG qid;
        uint8_t bytes[8];
    };
    const Case cases[] = {
        {0, {0, 0, 0, 0, 32, 0, 31, 0}},
        {3, {0, 0, 3, 0, 128, 0, 127, 0}},
    };
    for (const Case& c : cases) {
        NvmeRdmaPrivateData pd;
        memset(&pd, 0xEE, sizeof(pd));
        NVMeBuildPrivateData(c.qid, &pd);
        const auto* b = reinterpret_cast<const uint8_t*>(&pd);
        EXPECT_EQ(std::vector<uint8_t>(b, b + 8), std::vector<uint8_t>(c.bytes, c.bytes + 8)) << c.qid;
        EXPECT_EQ(std::vector<uint8_t>(b + 8, b + 32), std::vector<uint8_t>(24, 0));
    }
}

TEST_F(NvmfControllerTest, DiscoveryControllerIsAddedAndReachesReady)
{
    // The discovery NQN is known whatever its case; a discovery subsystem has no namespaces.
    auto result = Run(AddRequest("NQN.2014-08.org.NVMEXPRESS.discovery", kHostNqn, 0));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ReturnCode(*result), 0u);
    EXPECT_EQ(Le32(&result->data[156 + 540]), 0u) << "the target index travels back at 540";
    NvmeTargetSlot* slot = &ext_->Targets[0];
    EXPECT_EQ(slot->State, NVME_TARGET_STATE_READY);
    EXPECT_EQ(slot->Ready, 1);
    EXPECT_EQ(slot->Discovery, 1);
    EXPECT_EQ(ext_->TargetInfo[0].Flags, 6);

    // What went over the admin queue, in order.
    ASSERT_GE(ctl.seen.size(), 5u);
    const Capsule& connect = ctl.seen[0];
    EXPECT_EQ(connect.opcode(), 0x7F);
    EXPECT_EQ(connect.fctype(), 0x01);
    EXPECT_EQ(Le16(&connect.sqe[42]), 0);   // QID
    EXPECT_EQ(Le16(&connect.sqe[44]), 31);  // SQSIZE
    EXPECT_EQ(connect.sgl_type, 0x4F);
    EXPECT_EQ(connect.length, 1024u);
    EXPECT_EQ(connect.sqe[1] & 0x40, 0x40);
    ASSERT_EQ(ctl.connect_data.size(), 1u);
    EXPECT_EQ(Le16(&ctl.connect_data[0][16]), 0xFFFF);
    EXPECT_STREQ(reinterpret_cast<const char*>(&ctl.connect_data[0][256]), "NQN.2014-08.org.NVMEXPRESS.discovery");
    EXPECT_STREQ(reinterpret_cast<const char*>(&ctl.connect_data[0][512]), kHostNqn);
    const Capsule& cap = ctl.seen[1];
    EXPECT_EQ(cap.fctype(), 0x04);
    EXPECT_EQ(cap.sqe[40], 1) << "CAP is read whole";
    EXPECT_EQ(cap.sgl_type, 0x40);
    EXPECT_EQ(std::vector<uint8_t>(cap.sqe.begin() + 24, cap.sqe.begin() + 39), std::vector<uint8_t>(15, 0));
    const Capsule& enable = ctl.seen[2];
    EXPECT_EQ(enable.fctype(), 0x00);
    EXPECT_EQ(Le32(&enable.sqe[44]), 0x14u);
    EXPECT_EQ(Le64(&enable.sqe[48]), 0x460001u);
    EXPECT_EQ(ctl.seen.back().opcode(), 0x06);
    EXPECT_EQ(ctl.seen.back().cdw(10), 1u);
    EXPECT_EQ(Le16(&slot->ControllerData[78]), ctl.cntlid) << "the Connect's controller id is kept";
    // Every CID answered: nothing outstanding on the admin queue.
    EXPECT_EQ(slot->Queues[0].Outstanding, 0);
}

TEST_F(NvmfControllerTest, AddsThatCannotStartEndWithCodeOneAndFreeTheSlot)
{
    struct Case {
        const char* what;
        std::function<void(ScriptedController&)> setup;
        ULONG queues = 2;
        std::optional<ULONG64> error_word = std::nullopt;  // the start's failure bits, where a step failed
    };
    const Case cases[] = {
        {"namespaces but no I/O queue asked", [](ScriptedController& c) { c.nn = 1; }, 0},
        // The enable's answer is not looked at: the ready wait finds the controller never ready.
        {"enable refused", [](ScriptedController& c) { c.enable_refused = true; }, 2, 1ull << 1},
        {"CAP unreadable", [](ScriptedController& c) { c.cap_fails = true; }},
        {"Connect refused", [](ScriptedController& c) { c.next_status[0x7F] = 0x0182; }},
        {"never ready", [](ScriptedController& c) { c.ready_after_polls = 1000000; }},
        {"no Identify Controller", [](ScriptedController& c) { c.next_status[0x06] = 0x0006; }},
        {"no namespaces outside discovery", [](ScriptedController& c) { c.nn = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctl = ScriptedController{};
        c.setup(ctl);
        auto result = Run(AddRequest("nqn.2026-01.test:subsystem", kHostNqn, c.queues));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ReturnCode(*result), 1u);
        machine_.Drain();
        if (c.error_word) {
            EXPECT_EQ(ext_->Targets[0].ErrorWord, *c.error_word);
        }
        EXPECT_EQ(ext_->TargetInfo[0].Flags, 0) << "the slot is free again";
        EXPECT_EQ(ext_->Targets[0].Queues, nullptr);
        EXPECT_EQ(fake_->Live(), 0);
    }
}

// A controller whose CAP.MQES reads 0 (no valid queue size) does not size the I/O queues of
// the adapter's every later target to one entry, where no command could ever be sent.
TEST_F(NvmfControllerTest, AnMqesOfZeroLeavesTheAdaptersQueueEntriesUsable)
{
    ctl.mqes = 0;
    auto result = Run(AddRequest("nqn.2014-08.org.nvmexpress.discovery", kHostNqn, 0));
    ASSERT_TRUE(result.has_value());
    EXPECT_GE(ext_->IoQEntries, 2u);
}

TEST_F(NvmfControllerTest, ALateResponseNeverCompletesTheNextCommand)
{
    ASSERT_EQ(ReturnCode(*Run(AddRequest("nqn.2014-08.org.nvmexpress.discovery", kHostNqn, 0))), 0u);
    // A Property Get of CSTS whose response is held past the one-second wait.
    ctl.withhold = true;
    std::atomic<ULONG> first_status{0xFFFF}, second_status{0xFFFF};
    std::atomic<ULONG> second_value{0};
    std::atomic<int> phase{0};
    std::thread host([&] {
        g7::MachineScope scope(machine_, 1);
        ULONG v = 0;
        first_status = NVMePropertyGet4(ext_, NVME_PROP_CSTS, &v, 0);
        phase = 1;
        ULONG64 vs = 0;
        second_status = NVMePropertyGet8(ext_, NVME_PROP_VS, &vs, 0);
        second_value = static_cast<ULONG>(vs);
        phase = 2;
    });
    // The host thread starts in real time: its command is out before time is counted.
    EXPECT_TRUE(PumpUntil([&] { return ctl.held.size() == 1; }, 1000000));
    EXPECT_TRUE(PumpUntil([&] { return phase.load() == 1; }, 20000));
    EXPECT_EQ(first_status.load(), NVME_STATUS_FAILURE);
    // The late response arrives while the next command is out: it must be dropped.
    EXPECT_TRUE(PumpUntil([&] { return ctl.held.size() == 2; }, 1000000));
    std::vector<uint8_t> late(16, 0);
    SetLe32(&late[0], 0xDEAD);
    SetLe16(&late[12], ctl.held[0].cid());
    Deliver(late);
    ctl.withhold = false;
    std::vector<uint8_t> ignored;
    Deliver(ctl.Answer(ctl.held[1], &ignored));
    EXPECT_TRUE(PumpUntil([&] { return phase.load() == 2; }));
    host.join();
    EXPECT_EQ(second_status.load(), 0u);
    EXPECT_EQ(second_value.load(), ctl.version);
    EXPECT_EQ(ext_->Targets[0].Queues[0].Outstanding, 0);
}

// A synchronous command whose wait ends just as its response is being completed (the
// receive path has taken it from its slot, its completion is about to set the event):
// it is not given up, or the late event would end the context's next command at once,
// with nothing read. The waiter takes the response instead.
TEST_F(NvmfControllerTest, ACommandWhoseResponseIsBeingCompletedIsNotGivenUp)
{
    ASSERT_EQ(ReturnCode(*Run(AddRequest(kDiscoveryNqn, kHostNqn, 0))), 0u);
    ctl.withhold = true;
    std::atomic<ULONG> status{0xFFFF};
    std::atomic<ULONG> value{0};
    std::thread host([&] {
        g7::MachineScope scope(machine_, 1);
        ULONG v = 0;
        status = NVMePropertyGet4(ext_, NVME_PROP_CSTS, &v, 0);
        value = v;
    });
    EXPECT_TRUE(PumpUntil([&] { return ctl.held.size() == 1; }, 1000000));
    NvmeTargetSlot* slot = &ext_->Targets[0];
    NvmeCommandContext* context = slot->AdminContext;
    // What the receive path does first: the command leaves its slot.
    NvmeCommandContext* taken = nullptr;
    ASSERT_TRUE(NVMeLookupCommandById(&slot->Queues[0], 0xFFFF, ctl.held[0].cid(), &taken));
    ASSERT_EQ(taken, context);
    context->SentQueueId = 0xFFFF;
    EXPECT_FALSE(NVMeAbandonCommand(ext_, context)) << "a command out of its slot was given up";
    // Its completion then ends the wait with the response.
    context->ResponseStatus = 0;
    context->ResponseDw0 = 1;
    KeSetEvent(&context->Event, IO_NO_INCREMENT, FALSE);
    ctl.withhold = false;
    ctl.held.clear();
    EXPECT_TRUE(PumpUntil([&] { return status.load() != 0xFFFF; }, 20000));
    host.join();
    EXPECT_EQ(status.load(), 0u);
    EXPECT_EQ(value.load(), 1u);
}

// A Connect given up after its one-second wait leaves its data registered until the
// connection closes: a late controller may still read it through the key the capsule
// carries, so the buffer stays what was sent until the close has flushed the queue pair.
TEST_F(NvmfControllerTest, AConnectGivenUpKeepsItsDataUntilTheConnectionCloses)
{
    ctl.withhold = true;
    const g7::StorportTicket add = Submit(AddRequest("nqn.2026-01.test:subsystem", kHostNqn, 2));
    ASSERT_TRUE(PumpUntil([&] { return ctl.held.size() == 1; }, 1000000));
    const Capsule connect = ctl.held[0];
    ASSERT_EQ(connect.opcode(), 0x7F);
    ASSERT_EQ(connect.fctype(), 0x01);
    ASSERT_EQ(connect.data.size(), 1024u);
    ASSERT_EQ(regions_.count(connect.key), 1u);
    const Region region = regions_[connect.key];
    // The controller reads the data as the close flushes the queue pair: the last moment
    // its key still works.
    std::vector<uint8_t> read_late;
    std::atomic<bool> read{false};
    fake_->on_call = [&](const std::string& call) {
        if (call != "Flush" || read.exchange(true)) return;
        read_late.assign(connect.length, 0);
        uint64_t offset = (connect.address - region.base) + (region.base & 0xFFF);
        for (uint32_t done = 0; done < connect.length;) {
            const uint32_t in_page = static_cast<uint32_t>(offset % 4096);
            const uint32_t n = std::min<uint32_t>(connect.length - done, 4096 - in_page);
            memcpy(&read_late[done], reinterpret_cast<const uint8_t*>(region.pages[offset / 4096] + in_page), n);
            done += n;
            offset += n;
        }
    };
    auto result = Finish(add, 40000);
    fake_->on_call = nullptr;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(ReturnCode(*result), 1u);
    machine_.Drain();
    ASSERT_TRUE(read.load()) << "the connection was never flushed";
    EXPECT_EQ(read_late, connect.data) << "the Connect data changed under its key before the connection closed";
    EXPECT_EQ(ext_->TargetInfo[0].Flags, 0);
    EXPECT_EQ(fake_->Live(), 0);
}

// CSTS all ones is no controller at all: the wait ends at once with FALSE whichever
// state it waits for, after one read.
TEST_F(NvmfControllerTest, AReadyWaitEndsAtOnceWhenStatusReadsAllOnes)
{
    ASSERT_EQ(ReturnCode(*Run(AddRequest(kDiscoveryNqn, kHostNqn, 0))), 0u);
    ctl.csts_all_ones = true;
    for (ULONG wanted : {0u, 1u}) {
        SCOPED_TRACE(wanted);
        const int polls = ctl.csts_polls;
        std::atomic<int> result{-1};
        std::thread host([&] {
            g7::MachineScope scope(machine_, 1);
            result = NVMeWaitForReadyState(ext_, wanted, 0);
        });
        EXPECT_TRUE(PumpUntil([&] { return result.load() != -1; }, 1000000));
        host.join();
        EXPECT_EQ(result.load(), FALSE);
        EXPECT_EQ(ctl.csts_polls, polls + 1) << "the wait polled on";
    }
}

// A start that runs past its bound is forced to 0x88 as failed and its add ends with 1;
// a step that was still due must not then make the failed target ready.
TEST_F(NvmfControllerTest, AStartEndedByItsBoundNeverBecomesReady)
{
    ctl.ready_after_polls = 1000000;
    const g7::StorportTicket t = Submit(AddRequest("nqn.2026-01.test:slow", kHostNqn, 2));
    NvmeTargetSlot* slot = &ext_->Targets[0];
    ASSERT_TRUE(PumpUntil([&] { return ctl.csts_polls >= 3; }, 100000));
    // The bound, brought forward: it fires between two steps of the ready wait.
    LARGE_INTEGER soon;
    soon.QuadPart = -1000;
    KeSetTimer(&slot->Runtime.BoundTimer, soon, &slot->Runtime.BoundDpc);
    auto r = Finish(t, 100000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ReturnCode(*r), 1u);
    PumpUntil([] { return false; }, 200);
    EXPECT_TRUE(NVMeTargetFailed(slot));
    EXPECT_EQ(slot->Ready, 0) << "a late step made the failed target ready";
    const std::vector<uint8_t> remove = RemoveRequest();
    auto removed = Run(remove);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(ReturnCode(*removed), 0u);
}

// A stop that meets a start which never ends (Identify unanswered) gives up on it at its
// bound: the target is forced to 0x88 as failed (it serves nothing), the event log says
// so, and the stop goes on to disable the controller.
TEST_F(NvmfControllerTest, AStopForcesAStartThatNeverEndsToReadyAndFailed)
{
    ctl.hold_opcode = 0x06;
    const g7::StorportTicket t = Submit(AddRequest("nqn.2026-01.test:stuck", kHostNqn, 2));
    NvmeTargetSlot* slot = &ext_->Targets[0];
    ASSERT_TRUE(PumpUntil([&] { return ctl.held.size() == 1; }, 100000));
    TakeEvents();
    std::atomic<bool> stopped{false};
    std::thread host([&] {
        g7::MachineScope scope(machine_, 1);
        NVMeStopAdapter(ext_);
        stopped = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return stopped.load(); }, 1000000));
    host.join();
    EXPECT_TRUE(NVMeTargetFailed(slot));
    EXPECT_EQ(slot->Ready, 0) << "the forced target serves";
    EXPECT_TRUE(Contains(TakeEvents(), "State machine timedout or device removed during shutdown\n"));
    EXPECT_EQ(ctl.cc & 1, 0u) << "the stop did not go on to disable the controller";
    // The add request ended with the start given up.
    auto r = Finish(t, 10);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ReturnCode(*r), 1u);
    ctl.held.clear();
    ctl.hold_opcode = -1;
}

// A removal that waited out a reconnect finds the slot freed by the failed reconnect and
// taken by a later add: it ends its own request and leaves the new target alone.
TEST_F(NvmfControllerTest, ARemovalLeavesATargetAddedAfterAFailedReconnectAlone)
{
    ASSERT_EQ(ReturnCode(*Run(AddRequest(kDiscoveryNqn, kHostNqn, 0))), 0u);
    NvmeTargetSlot* slot = &ext_->Targets[0];
    // A reconnect is running: the removal waits for it.
    InterlockedExchange(&slot->Runtime.Resetting, 1);
    const std::vector<uint8_t> remove = RemoveRequest();
    const g7::StorportTicket removal = Submit(remove);
    PumpUntil([] { return false; }, 20);
    ASSERT_FALSE(g7::StorportEnded(adapter_, removal));
    // The reconnect failed: it ended the target's requests, freed it and gave the slot back...
    FreeTargetAsItsThreadWould();
    // ...and a management tool added a controller before the reconnect's thread ended.
    ctl = ScriptedController{};
    auto added = Run(AddRequest(kDiscoveryNqn, kHostNqn, 0));
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(ReturnCode(*added), 0u);
    EXPECT_EQ(Le32(&added->data[156 + 540]), 0u) << "the add took the freed slot";
    InterlockedExchange(&slot->Runtime.Resetting, 0);
    auto r = Finish(removal, 100000);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ReturnCode(*r), 0u);
    machine_.Drain();
    EXPECT_EQ(ext_->TargetInfo[0].Flags, 6) << "the removal freed the target added after it";
    EXPECT_NE(slot->Queues, nullptr);
    EXPECT_EQ(slot->Ready, 1);
}

// A removal that comes while the add is still starting the target runs once the add has
// ended, as if it had come after it: the target goes, whichever way its start ended.
TEST_F(NvmfControllerTest, ARemovalDuringTheAddRemovesTheTargetOnceTheAddHasEnded)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedController&)> script;
        ULONG add;  // the add's return code
    };
    const Case cases[] = {
        {"the start reaches ready", [](ScriptedController& c) { c.ready_after_polls = 20; }, 0},
        // The failed start frees the slot itself: nothing is left to remove.
        {"the start fails", [](ScriptedController& c) { c.identify_status_by_cns[1] = 0x0006; }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl = ScriptedController{};
        c.script(ctl);
        const g7::StorportTicket add = Submit(AddRequest(kDiscoveryNqn, kHostNqn, 0));
        PumpUntil([] { return false; }, 20);
        ASSERT_FALSE(g7::StorportEnded(adapter_, add));
        const std::vector<uint8_t> remove = RemoveRequest();
        const g7::StorportTicket removal = Submit(remove);
        auto added = Finish(add, 100000);
        ASSERT_TRUE(added.has_value());
        EXPECT_EQ(ReturnCode(*added), c.add);
        auto removed = Finish(removal, 100000);
        ASSERT_TRUE(removed.has_value());
        EXPECT_EQ(ReturnCode(*removed), 0u);
        machine_.Drain();
        EXPECT_EQ(ext_->TargetInfo[0].Flags, 0);
        EXPECT_EQ(ext_->Targets[0].Queues, nullptr);
        EXPECT_EQ(fake_->Live(), 0);
    }
}

// A PnP stop while a removal waits for an add that never ends: the stop does not wait
// out the add's bound for the removal's thread; all three requests end.
TEST_F(NvmfControllerTest, APnpStopEndsARemovalWaitingForAnAdd)
{
    ctl.ready_after_polls = 1000000;
    const g7::StorportTicket add = Submit(AddRequest(kDiscoveryNqn, kHostNqn, 0));
    PumpUntil([] { return false; }, 20);
    const std::vector<uint8_t> remove = RemoveRequest();
    const g7::StorportTicket removal = Submit(remove);
    PumpUntil([] { return false; }, 20);
    ASSERT_FALSE(g7::StorportEnded(adapter_, removal));
    const g7::Ticks start = machine_.Now();
    const g7::StorportTicket stop = SubmitPnpStop();
    auto stopped = Finish(stop, 400000);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_LT(machine_.Now() - start, g7::Seconds(10)) << "the stop waited for the removal's thread";
    auto added = Finish(add, 1000);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(ReturnCode(*added), 1u);
    auto removed = Finish(removal, 1000);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(ReturnCode(*removed), 1u) << "the removal could not run";
    machine_.Drain();
    EXPECT_EQ(ext_->TargetInfo[0].Flags, 0);
}

TEST_F(NvmfControllerTest, AResetRequestEndsWithTheTargetItRemoves)
{
    ASSERT_EQ(ReturnCode(*Run(AddRequest("nqn.2014-08.org.nvmexpress.discovery", kHostNqn, 0))), 0u);
    // An adapter pause first: its work item holds the queue's context while the removal
    // closes the queue (the sanitizer builds see any use of a freed one).
    EXPECT_EQ(fake_->Pause(), 1);
    std::vector<uint8_t> reset(156, 0);
    Header(reset);
    SetLe32(&reset[16], NVME_IOCTL_RESET);
    auto r = Run(reset);
    ASSERT_TRUE(r.has_value()) << "the reset request is completed";
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ReturnCode(*r), 0u);
    machine_.Drain();
    EXPECT_EQ(ext_->TargetInfo[0].Flags, 0);
    EXPECT_EQ(fake_->Live(), 0);
}

// A reset request (a removal of target 0) while a step of the start waits for its
// synchronous command (the ready wait's Property Get, unanswered): the removal frees the
// admin context and the queue that step uses only once the step has given up on it.
TEST_F(NvmfControllerTest, ARemovalWaitsForAStepStillWaitingForItsCommand)
{
    ctl.ready_after_polls = 1000000;
    const g7::StorportTicket add = Submit(AddRequest("nqn.2026-01.test:slow", kHostNqn, 2));
    ASSERT_TRUE(PumpUntil([&] { return ctl.csts_polls >= 3; }, 100000));
    ctl.withhold = true;
    ASSERT_TRUE(PumpUntil([&] { return !ctl.held.empty(); }, 100000));
    std::vector<uint8_t> reset(156, 0);
    Header(reset);
    SetLe32(&reset[16], NVME_IOCTL_RESET);
    const g7::StorportTicket removal = Submit(reset);
    // Half of the command's one-second wait: the step still waits, and so does the removal.
    PumpUntil([] { return false; }, 2500);
    EXPECT_FALSE(g7::StorportEnded(adapter_, removal)) << "the removal went on under a step still waiting";
    ctl.withhold = false;
    ctl.held.clear();
    auto removed = Finish(removal, 100000);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(ReturnCode(*removed), 0u);
    auto added = Finish(add, 1000);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(ReturnCode(*added), 1u);
    machine_.Drain();
    EXPECT_EQ(ext_->TargetInfo[0].Flags, 0);
    EXPECT_EQ(fake_->Live(), 0);
}

// No thread can be made for the removal a reset request asks for: the request ends as
// refused at once, and the target serves on as it did (not failed, not being removed);
// a later removal still takes it away.
TEST_F(NvmfControllerTest, AResetRequestWithNoThreadForItsRemovalLeavesTheTargetServing)
{
    ASSERT_EQ(ReturnCode(*Run(AddRequest(kDiscoveryNqn, kHostNqn, 0))), 0u);
    machine_.Drain();
    std::vector<NvmeWorkItemEntry*> taken;
    for (NvmeWorkItemEntry* e = NVMeGetWorkItemEntry(ext_); e != nullptr; e = NVMeGetWorkItemEntry(ext_))
        taken.push_back(e);
    std::vector<uint8_t> reset(156, 0);
    Header(reset);
    SetLe32(&reset[16], NVME_IOCTL_RESET);
    auto r = Run(reset, 100);
    for (NvmeWorkItemEntry* e : taken) NVMePutWorkItemEntry(ext_, e);
    ASSERT_TRUE(r.has_value()) << "the reset request stays pending";
    EXPECT_EQ(ReturnCode(*r), 1u);
    NvmeTargetSlot* slot = &ext_->Targets[0];
    EXPECT_FALSE(NVMeTargetFailed(slot)) << "the target serves nothing for good";
    EXPECT_EQ(slot->Runtime.Removing, 0);
    EXPECT_EQ(slot->Runtime.ResetSrb, nullptr);
    EXPECT_EQ(slot->Ready, 1);
    auto removed = Run(RemoveRequest());
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(ReturnCode(*removed), 0u);
    machine_.Drain();
    EXPECT_EQ(ext_->TargetInfo[0].Flags, 0);
}

TEST(NvmfNamespaceFormat, BlockSizesOutsideFiveTwelveToSixtyFourKiBAreRefused)
{
    NvmeNamespaceRecord record{};
    struct Case {
        UCHAR flbas, lbads;
        ULONG shift;
    };
    for (const Case& c : {Case{0, 9, 9}, Case{0, 16, 16}, Case{0, 8, 0}, Case{0, 17, 0}, Case{0, 40, 0}, Case{2, 12, 12}}) {
        memset(&record, 0, sizeof(record));
        record.Identify[NVME_IDNS_FLBAS] = c.flbas;
        record.Identify[NVME_IDNS_LBAF + c.flbas * 4 + 2] = c.lbads;
        EXPECT_EQ(NVMeNamespaceLbads(&record), c.shift) << int(c.lbads);
    }
}

TEST_F(NvmfControllerTest, ConnectDataCutsLongNqns)
{
    NvmeTargetSlot slot{};
    std::string nqn(300, 'n');
    memcpy(slot.Descriptor.SubsystemNqn, nqn.data(), 255);
    memcpy(slot.Descriptor.HostNqn, kHostNqn, sizeof(kHostNqn));
    std::vector<uint8_t> data(1024, 0xEE);
    NVMeBuildConnectData(ext_, &slot, 7, data.data());
    EXPECT_EQ(Le16(&data[16]), 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[256])), std::string(223, 'n'));
    EXPECT_EQ(data[256 + 223], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&data[512])), kHostNqn);
}

// One host NQN on this machine has one host identifier, whatever carries it: another
// adapter (its information block: addresses, firmware, MTUs, filter mode, doorbells),
// another interface index, another start of the driver. Another host NQN, or another
// machine (another service key), has another.
TEST_F(NvmfControllerTest, TheHostIdIsOnePerHostNqnOnThisMachine)
{
    NvmeTargetSlot slot{};
    memcpy(slot.Descriptor.HostNqn, kHostNqn, sizeof(kHostNqn));
    auto hostid = [&](NvmeDeviceExtension* e, const NvmeTargetSlot& s) {
        std::vector<uint8_t> d(1024, 0);
        NVMeBuildConnectData(e, const_cast<NvmeTargetSlot*>(&s), 0xFFFF, d.data());
        return std::vector<uint8_t>(d.begin(), d.begin() + 16);
    };
    const std::vector<uint8_t> mine = hostid(ext_, slot);
    EXPECT_EQ(mine[6] >> 4, 4) << "a version 4 UUID";
    EXPECT_EQ(mine[8] >> 6, 2);

    auto* other = static_cast<NvmeDeviceExtension*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(*ext_), 'tsxT'));
    memcpy(other, ext_, sizeof(*ext_));
    other->NdkInterfaceIndex = ext_->NdkInterfaceIndex + 7;
    for (ULONG i = 0; i < NVME_ADAPTER_INFO_BYTES; i++) other->Bus.AdapterInfo[i] = static_cast<UCHAR>(i * 37 + 11);
    EXPECT_EQ(hostid(other, slot), mine) << "another adapter, firmware or setting";
    ExFreePoolWithTag(other, 'tsxT');

    // Another start of the driver reads back what the first one kept.
    RtlZeroMemory(NvmeDriver.HostIdentity, sizeof(NvmeDriver.HostIdentity));
    NVMeLoadHostIdentity(&driver_.registry_path);
    EXPECT_EQ(hostid(ext_, slot), mine) << "after a restart";

    NvmeTargetSlot second{};
    memcpy(second.Descriptor.HostNqn, "nqn.2014-08.org.nvmexpress:uuid:host-b", 39);
    EXPECT_NE(hostid(ext_, second), mine) << "another host NQN";
    // Two NQNs that differ only past what the Connect data carries are one NQN on the
    // wire: the subsystem sees one host, with one identifier.
    NvmeTargetSlot longer[2]{};
    for (int k = 0; k < 2; k++) {
        memset(longer[k].Descriptor.HostNqn, 'h', 250);
        memcpy(longer[k].Descriptor.HostNqn, "nqn.2014-08.org.example:", 24);
        longer[k].Descriptor.HostNqn[240] = static_cast<char>('a' + k);
    }
    EXPECT_EQ(hostid(ext_, longer[0]), hostid(ext_, longer[1])) << "host NQNs the wire cannot tell apart";

    // Another machine: a service key without the identity.
    const std::string parameters = "HKLM\\System\\CurrentControlSet\\Services\\qvnvmfx64\\Parameters";
    ASSERT_TRUE(g7::RegistryGetValue(machine_, parameters, "HostIdentity").has_value());
    ASSERT_TRUE(g7::RegistryDeleteValue(machine_, parameters, "HostIdentity"));
    NVMeLoadHostIdentity(&driver_.registry_path);
    EXPECT_NE(hostid(ext_, slot), mine) << "another machine";
}

}  // namespace
}  // namespace nvmf_test

namespace nvmf_test {
namespace {

// The machine has four processors in one group and two NUMA nodes: the core table lists
// them in node order, each node's first core is its group's, and the group's free mask
// holds every processor until I/O queues take them.
TEST_F(NvmfDriverTest, TheCoreTableFollowsTheProcessorModel)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const ULONG index = 7;
    ASSERT_TRUE(NVMeBuildCoreTable(ext_, index));
    NvmeTargetSlot* slot = &ext_->Targets[index];
    EXPECT_EQ(slot->ProcessorCount, 4u);
    EXPECT_EQ(slot->NodeCount, 2u);
    ASSERT_EQ(slot->GroupCount, 1);
    EXPECT_EQ(slot->Groups[0].FirstCore, 0u);
    EXPECT_EQ(slot->Groups[0].ProcessorCount, 4u);
    EXPECT_EQ(slot->Groups[0].FreeMask, 0xFull);
    std::vector<int> nodes;
    for (ULONG c = 0; c < slot->ProcessorCount; c++) nodes.push_back(slot->Cores[c].Node);
    EXPECT_EQ(nodes, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(slot->Nodes[1].ProcessorCount, 2u);
    EXPECT_EQ(slot->Nodes[1].LastCore, 3u);
    NVMeFreeTargetTables(ext_, index);
    EXPECT_EQ(slot->Cores, nullptr);
}

}  // namespace
}  // namespace nvmf_test

namespace nvmf_test {
namespace {

// The fake's first QP close waits until `release` is set, so whatever closes it stays under
// way meanwhile; `closes` counts every close the fake saw. The hook goes with it.
struct FirstQpCloseHeld {
    fakendk::FakeNdk& fake;
    KEVENT release;
    std::atomic<int> closes{0};
    explicit FirstQpCloseHeld(fakendk::FakeNdk& f) : fake(f)
    {
        KeInitializeEvent(&release, NotificationEvent, FALSE);
        fake.on_call = [this](const std::string& name) {
            if (name != "CloseQp" || closes.fetch_add(1) != 0) return;
            KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        };
    }
    ~FirstQpCloseHeld() { fake.on_call = nullptr; }
    FirstQpCloseHeld(const FirstQpCloseHeld&) = delete;
    FirstQpCloseHeld& operator=(const FirstQpCloseHeld&) = delete;
};

// The start state machine over the scripted controller, one row per script: up to queue
// creation (the fake carries the admin queue alone, so the rows are read as the machine
// enters 0x26) or to the failure the row expects, logged with its code.
TEST_F(NvmfControllerTest, TheStartIdentifiesNegotiatesAndFailsAsScripted)
{
    struct Expect {
        std::vector<uint32_t> usable;     // NSIDs of the usable records, in order
        std::vector<uint32_t> read_only;  // of those, the read-only ones
        ULONG sq = 0, cq = 0;             // granted
    };
    struct Case {
        const char* name;
        std::function<void(ScriptedController&)> script;
        ULONG failure;  // the code logged; 0: the start reaches queue creation
        Expect expect;
    };
    auto ns = [](std::initializer_list<uint32_t> nsids) {
        std::vector<ScriptedController::Ns> v;
        for (uint32_t n : nsids) v.push_back({n, 0x1000, 9, 0});
        return v;
    };
    const Case cases[] = {
        {"NSID 2 answers Invalid Namespace: 1 and 3 are used",
         [&](ScriptedController& c) {
             c.nn = 3;
             c.namespaces = ns({1, 3});
             c.nq_granted = 1;
         },
         0, {{1, 3}, {}, 2, 2}},
        {"a hidden range is dropped, a range not writable is read-only",
         [&](ScriptedController& c) {
             c.nn = 3;
             c.namespaces = ns({1, 2, 3});
             c.range_attributes = {{1, 0x1}, {2, 0x0}, {3, 0x3}};
             c.nq_granted = 1;
         },
         0, {{1, 2}, {2}, 2, 2}},
        {"3/7 granted zero-based, capped at the 4 processors asked for",
         [&](ScriptedController& c) {
             c.nn = 1;
             c.namespaces = ns({1});
             c.dw0_by_opcode[0x09] = 0x00070002;
         },
         0, {{1}, {}, 3, 4}},
        {"LBA Range Type refused with an error not tolerated", [&](ScriptedController& c) {
             c.nn = 1;
             c.namespaces = ns({1});
             c.next_status[0x0A] = 0x0006;
         },
         32, {}},
        {"active list refused", [&](ScriptedController& c) {
             c.nn = 2;
             c.oacs = 0x8;
             c.namespaces = ns({1, 2});
             c.identify_status_by_cns[2] = 0x0002;
         },
         128, {}},
        {"active list going down (NVMe lists are in increasing order)", [&](ScriptedController& c) {
             c.nn = 2;
             c.oacs = 0x8;
             c.namespaces = ns({2, 1});
         },
         128, {}},
        {"allocated list refused", [&](ScriptedController& c) {
             c.nn = 2;
             c.oacs = 0x8;
             c.namespaces = ns({1, 2});
             c.identify_status_by_cns[0x10] = 0x0002;
         },
         256, {}},
        {"Identify Namespace refused", [&](ScriptedController& c) {
             c.nn = 1;
             c.namespaces = ns({1});
             c.identify_status_by_cns[0] = 0x0002;
         },
         512, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl = ScriptedController{};
        c.script(ctl);
        g7::ClearErrorLog(machine_);
        NvmeTargetSlot* slot = &ext_->Targets[0];
        __atomic_store_n(&slot->State, (UCHAR)0, __ATOMIC_RELEASE);  // the last row's end
        const g7::StorportTicket t = Submit(AddRequest("nqn.2026-01.test:scripted", kHostNqn, 4));
        auto state = [&] { return __atomic_load_n(&slot->State, __ATOMIC_ACQUIRE); };
        if (c.failure == 0) {
            PumpUntil([&] { return state() == NVME_STATE_CREATE_QUEUES || state() == NVME_STATE_FAILED; }, 200000);
            ASSERT_EQ(state(), NVME_STATE_CREATE_QUEUES);
            std::vector<uint32_t> usable, read_only;
            for (ULONG i = 0; i < slot->UsableNamespaces; i++) {
                usable.push_back(slot->Namespaces[i]->Nsid);
                if (slot->Namespaces[i]->ReadOnly) read_only.push_back(slot->Namespaces[i]->Nsid);
            }
            EXPECT_EQ(usable, c.expect.usable);
            EXPECT_EQ(read_only, c.expect.read_only);
            EXPECT_EQ(slot->IoSqGranted, c.expect.sq);
            EXPECT_EQ(slot->IoCqGranted, c.expect.cq);
            // The fake carries one connection: the I/O queues' are refused, and the start ends.
            g7::InjectFault(machine_, "FakeNdk.CreateCq", {0, 0, STATUS_INSUFFICIENT_RESOURCES});
        }
        // Rows that fail end there; the others end when the fake refuses the I/O queues.
        auto r = Finish(t, 400000);
        g7::ClearFaults(machine_);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(ReturnCode(*r), 1u);
        machine_.Drain();
        if (c.failure != 0) {
            bool logged = false;
            for (const auto& e : g7::ErrorLogRecords(machine_)) logged = logged || e.unique_error_value == c.failure;
            EXPECT_TRUE(logged) << "failure " << c.failure << " not logged";
        }
        EXPECT_EQ(ext_->TargetInfo[0].Flags, 0);
    }
}

// The set-features step's command cannot be sent: the start fails with 16 and the slot
// is freed. The adapter refuses to map the number-of-queues capsule, or to register the
// range type's data buffer.
TEST_F(NvmfControllerTest, ASetFeaturesCommandThatCannotBeSentFailsTheStartWithSixteen)
{
    struct Case {
        const char* name;
        bool granted;       // the fault waits for the number of queues to be agreed
        const char* point;  // what the adapter then refuses
    };
    const Case cases[] = {
        {"Number of Queues", false, "FakeNdk.BuildLam"},
        {"LBA Range Type", true, "FakeNdk.FastRegister"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl = ScriptedController{};
        ctl.nn = 1;
        ctl.namespaces = {{1, 0x1000, 9, 0}};
        ctl.nq_granted = 1;
        g7::ClearErrorLog(machine_);
        NvmeTargetSlot* slot = &ext_->Targets[0];
        __atomic_store_n(&slot->State, (UCHAR)0, __ATOMIC_RELEASE);  // the last row's end
        const g7::StorportTicket t = Submit(AddRequest("nqn.2026-01.test:scripted", kHostNqn, 4));
        // The step runs on the timer after the completion that set the state: the fault is
        // in place before it.
        ASSERT_TRUE(PumpUntil(
            [&] {
                return __atomic_load_n(&slot->State, __ATOMIC_ACQUIRE) == NVME_STATE_SET_FEATURES &&
                       (slot->IoSqGranted != 0) == c.granted;
            },
            200000));
        g7::InjectFault(machine_, c.point, {0, 0, STATUS_INSUFFICIENT_RESOURCES});
        auto r = Finish(t, 400000);
        g7::ClearFaults(machine_);
        ASSERT_TRUE(r.has_value()) << "state " << int(slot->State) << " error word " << slot->ErrorWord;
        EXPECT_EQ(ReturnCode(*r), 1u);
        machine_.Drain();
        EXPECT_EQ(slot->ErrorWord, 1ull << 16);
        bool logged = false;
        for (const auto& e : g7::ErrorLogRecords(machine_)) logged = logged || e.unique_error_value == 16;
        EXPECT_TRUE(logged) << "failure 16 not logged";
        EXPECT_EQ(ext_->TargetInfo[0].Flags, 0);
    }
}

// A probe answered Namespace Not Ready reads the same namespace again; any other answer
// marks it probed and moves on, the last one to ready.
TEST_F(NvmfConnectedTest, AProbeAnsweredNamespaceNotReadyIsRepeated)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    slot->NamespaceCount = 2;
    slot->Namespaces[0]->Nsid = 1;
    slot->Namespaces[1]->Nsid = 2;
    __atomic_store_n(&slot->State, NVME_STATE_PROBE, __ATOMIC_RELEASE);
    slot->ProbeIndex = 0;
    NvmeCommandContext context{};
    context.TargetIndex = 0;
    struct Step {
        USHORT status;  // SCT << 8 | SC
        ULONG index;
        UCHAR probed0, probed1;
        UCHAR state;
    };
    const Step steps[] = {
        {0x0082, 0, 0, 0, NVME_STATE_PROBE},
        {0x0082, 0, 0, 0, NVME_STATE_PROBE},
        {0x0000, 1, 1, 0, NVME_STATE_PROBE},
        {0x0281, 2, 1, 1, NVME_TARGET_STATE_READY},  // a media error still ends the probe
    };
    for (const Step& s : steps) {
        context.ResponseStatus = static_cast<USHORT>(((s.status & 0xFF) << 1) | ((s.status >> 8) << 9));
        NVMeStateMachineCallback(ext_, &context);
        EXPECT_EQ(slot->ProbeIndex, s.index) << std::hex << s.status;
        EXPECT_EQ(slot->Namespaces[0]->Probed, s.probed0);
        EXPECT_EQ(slot->Namespaces[1]->Probed, s.probed1);
        EXPECT_EQ(slot->State, s.state);
    }
    slot->NamespaceCount = 0;
    slot->Namespaces[0]->Nsid = slot->Namespaces[1]->Nsid = 0;
}

// A disable of a controller whose CC.EN is already 0 sends no Property Set and succeeds.
TEST_F(NvmfConnectedTest, DisablingADisabledControllerSendsNoPropertySet)
{
    ctl.cc = 0;
    ctl.seen.clear();
    std::atomic<int> result{-1};
    std::thread host([&] {
        g7::MachineScope scope(machine_, 1);
        result = NVMeDisableController(ext_, 0);
    });
    EXPECT_TRUE(PumpUntil([&] { return result.load() != -1; }, 100000));
    host.join();
    EXPECT_EQ(result.load(), TRUE);
    EXPECT_EQ(ext_->Targets[0].State, NVME_STATE_WAIT_READY);
    for (const Capsule& c : ctl.seen) EXPECT_FALSE(c.opcode() == 0x7F && c.fctype() == 0x00) << "a Property Set went out";
    ASSERT_EQ(ctl.seen.size(), 1u);
    EXPECT_EQ(Le32(&ctl.seen[0].sqe[44]), 0x14u) << "CC read";
    __atomic_store_n(&ext_->Targets[0].State, NVME_TARGET_STATE_READY, __ATOMIC_RELEASE);
}

// A second reset asked while one runs changes nothing: one reset, the target back.
TEST_F(NvmfConnectedTest, ASecondResetWhileOneRunsOnlyPrints)
{
    const uint64_t resets = g7::StorportCountersOf(adapter_).resets_detected;
    NVMeResetController(ext_, NULL, 0, 0);
    NVMeResetController(ext_, NULL, 0, 0);
    NvmeTargetSlot* slot = &ext_->Targets[0];
    EXPECT_TRUE(PumpUntil([&] { return __atomic_load_n(&slot->Ready, __ATOMIC_ACQUIRE) != 0; }, 100000));
    machine_.Drain();
    EXPECT_EQ(g7::StorportCountersOf(adapter_).resets_detected, resets + 1);
    EXPECT_FALSE(NVMeTargetFailed(slot));
    EXPECT_EQ(slot->Runtime.Resetting, 0);
}

// A reset whose reconnect fails once a removal has claimed the target's free (the removal
// gave up waiting for the reconnect): the reset frees nothing of the target, whose rings
// and tables the removal is freeing, nor the slot a later add may take; it gives back its
// pause, and the removal's free is the only one.
TEST_F(NvmfConnectedTest, AFailedResetLeavesTheFreeToTheRemovalThatClaimedIt)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    // A sender is still inside start I/O: the reset's thread waits for it before it looks
    // for a removal, so the removal below comes first whenever that thread runs.
    ASSERT_TRUE(NVMeHoldTarget(slot));
    NVMeResetController(ext_, NULL, 0, 0);
    const LONG resetting = __atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_ACQUIRE);
    // The removal came meanwhile, and claimed the free.
    InterlockedExchange(&slot->Runtime.Removing, 1);
    InterlockedExchange(&slot->Runtime.Releasing, 1);
    NVMeReleaseTarget(slot);
    ASSERT_EQ(resetting, 1);
    ASSERT_TRUE(PumpUntil([&] { return __atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_ACQUIRE) == 0; }, 100000));
    EXPECT_NE(slot->Queues, nullptr) << "the reset freed the target the removal frees";
    EXPECT_NE(ext_->TargetInfo[0].Flags, 0) << "the reset gave the slot back under the removal";
    EXPECT_EQ(slot->Runtime.ResumeWhenReady, 0) << "the reset kept its pause";
    EXPECT_EQ(ext_->RestartPauses, 0);
    // The removal's free, as its thread would run it.
    FreeTargetAsItsThreadWould();
    machine_.Drain();
    EXPECT_EQ(slot->Queues, nullptr);
    EXPECT_EQ(fake_->Live(), 0);
}

// A target's pause is set by a reset on one thread (a connection's close, under the reset
// lock) and read by others that take no lock of the reset's: a restart, start I/O, the
// receive path. Each sees it whole, and with what the reset wrote before it (under TSan a
// plain flag is a data race here). A restart that finds the reset's pause leaves the
// target to it.
TEST_F(NvmfConnectedTest, AResetsPauseIsSeenByARestartOnAnotherThread)
{
    // The reset's reconnect is held at its first close, so its pause stays meanwhile.
    FirstQpCloseHeld held(*fake_);
    KEVENT& release = held.release;
    std::atomic<bool> in_scope{false}, go{false}, read{false};
    BOOLEAN restarting = FALSE;
    std::thread other([&] {
        g7::MachineScope scope(machine_, 1);
        in_scope.store(true, std::memory_order_release);
        // Told only by a relaxed flag: nothing else orders this thread after the reset.
        while (!go.load(std::memory_order_relaxed)) std::this_thread::yield();
        restarting = NVMeReinitializeTarget(ext_, 0);
        read.store(true, std::memory_order_release);
    });
    while (!in_scope.load(std::memory_order_acquire)) std::this_thread::yield();
    NVMeResetController(ext_, NULL, 0, 0);
    go.store(true, std::memory_order_relaxed);
    while (!read.load(std::memory_order_acquire)) std::this_thread::yield();
    other.join();
    EXPECT_TRUE(restarting) << "a restart during a reset is the reset's";
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    NvmeTargetSlot* slot = &ext_->Targets[0];
    EXPECT_TRUE(PumpUntil([&] { return __atomic_load_n(&slot->Ready, __ATOMIC_ACQUIRE) != 0; }, 100000));
    machine_.Drain();
    EXPECT_FALSE(NVMeTargetFailed(slot));
    EXPECT_EQ(__atomic_load_n(&slot->Paused, __ATOMIC_ACQUIRE), 0);
    fake_->on_call = nullptr;
}

// A stop that meets a reset's reconnect (which connects the admin queue and enables the
// controller on the admin context) waits for it before it disables the controller on
// that context; and once the stop has begun no reset starts.
TEST_F(NvmfConnectedTest, AStopWaitsForAResetUnderWayAndStartsNone)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    InterlockedExchange(&slot->Runtime.Resetting, 1);
    std::atomic<bool> stopped{false};
    std::thread host([&] {
        g7::MachineScope scope(machine_, 1);
        NVMeStopAdapter(ext_);
        stopped = true;
    });
    PumpUntil([] { return false; }, 500);
    EXPECT_FALSE(stopped.load()) << "the stop disabled the controller under a reconnect";
    EXPECT_EQ(ctl.cc & 1, 1u);
    InterlockedExchange(&slot->Runtime.Resetting, 0);
    EXPECT_TRUE(PumpUntil([&] { return stopped.load(); }, 1000000));
    host.join();
    EXPECT_EQ(ctl.cc & 1, 0u);
    NVMeResetController(ext_, NULL, 0, 0);
    EXPECT_EQ(slot->Runtime.Resetting, 0) << "a reset started on a stopping adapter";
    machine_.Drain();
}

// A restart that comes while a PnP stop still runs (as Storport's does once it gave up
// waiting for the stop's request) waits for the stop to end: it neither reconnects nor
// frees a target under the stop's free, or under a removal's free the stop waits for; so
// each endpoint is closed once, and the restart finds nothing left to start.
TEST_F(NvmfConnectedTest, ARestartWaitsForAPnpStopUnderWay)
{
    struct Case {
        const char* what;
        bool removal;  // a target removal is freeing the target when the stop comes
    };
    for (const Case& c : {Case{"held in the stop's free", false}, Case{"held in a removal's free", true}}) {
        SCOPED_TRACE(c.what);
        // The first case's stop freed the target: the second adds it again.
        if (ext_->TargetInfo[0].Flags == 0) {
            ASSERT_TRUE(AddTargetAndSettle(kDiscoveryNqn, kTestHostNqn));
        }
        FirstQpCloseHeld held(*fake_);
        KEVENT& release = held.release;
        std::atomic<int>& qp_closes = held.closes;
        std::optional<g7::StorportTicket> removal;
        if (c.removal) {
            removal = Submit(RemoveRequest());
            ASSERT_TRUE(PumpUntil([&] { return qp_closes.load() == 1; }, 400000)) << "the removal never closed";
        }
        const g7::StorportTicket stop = SubmitPnpStop();
        ASSERT_TRUE(PumpUntil([&] { return qp_closes.load() >= 1; }, 400000)) << "the stop never closed";
        PumpUntil([] { return false; }, 200);
        std::atomic<bool> restarted{false};
        std::thread storport([&] {
            g7::MachineScope scope(machine_, 1);
            NVMeRestartTargets(ext_);
            restarted = true;
        });
        PumpUntil([] { return false; }, 500);
        EXPECT_EQ(qp_closes.load(), 1) << "a second close of the endpoint being closed";
        EXPECT_FALSE(restarted.load()) << "the restart ran under the stop";
        KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
        auto stopped = Finish(stop, 400000);
        EXPECT_TRUE(PumpUntil([&] { return restarted.load(); }, 400000)) << "the restart never ended";
        storport.join();
        fake_->on_call = nullptr;
        ASSERT_TRUE(stopped.has_value());
        EXPECT_EQ(stopped->srb_status, SRB_STATUS_SUCCESS);
        if (removal) {
            auto removed = Finish(*removal, 1000);
            ASSERT_TRUE(removed.has_value());
            EXPECT_EQ(ReturnCode(*removed), 0u);
        }
        machine_.Drain();
        EXPECT_EQ(qp_closes.load(), 1);
        EXPECT_EQ(ext_->TargetInfo[0].Flags, 0) << "the restart brought back a target that was freed";
        EXPECT_EQ(ext_->Stopping, 0);
        EXPECT_EQ(fake_->Live(), 0);
    }
}

// Two paths that end one target's connections at once (a removal's free and a reset's
// reconnect, say, or the stop's free and the release's) close each endpoint once: the
// second waits for the close under way, finds the connection gone and closes nothing, and
// does not return before the first close has ended (its caller frees the ring next).
TEST_F(NvmfConnectedTest, TwoClosersOfOneQueueCloseItsEndpointOnce)
{
    FirstQpCloseHeld held(*fake_);
    KEVENT& release = held.release;
    std::atomic<int>& qp_closes = held.closes;
    NvmeQueueInfo* queue = &ext_->Targets[0].Queues[0];
    ASSERT_NE(queue->Rdma, nullptr);
    std::atomic<int> done{0};
    auto closer = [&] {
        g7::MachineScope scope(machine_, 1);
        NVMeRdmaDisconnectQueue(ext_, queue);
        done.fetch_add(1);
    };
    std::thread first(closer);
    ASSERT_TRUE(PumpUntil([&] { return qp_closes.load() >= 1; }, 400000)) << "the first closer never closed";
    // The controller's side of the connection closes too.
    PumpUntil([] { return false; }, 500);
    const int closes = qp_closes.load();
    std::thread second(closer);
    PumpUntil([] { return false; }, 500);
    EXPECT_EQ(qp_closes.load(), closes) << "the endpoint being closed was closed again";
    EXPECT_EQ(done.load(), 0) << "a closer returned under the close still under way";
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(PumpUntil([&] { return done.load() == 2; }, 400000)) << "a closer never returned";
    first.join();
    second.join();
    // The closed connection may start a reset, which connects the queue again and calls
    // the fake's hook meanwhile: the hook goes (with `held`) only once that has ended.
    machine_.Drain();
}

// A system sleep: the storage adapter stops first, and its network function then pauses
// the RDMA adapter on its way to D3 and waits for every connection on it to close. The
// stopped adapter closes them at the pause (it reconnects nothing then), and its restart
// at D0 connects them anew and serves again.
TEST_F(NvmfConnectedTest, AnRdmaPauseAfterTheSleepsStopClosesEveryConnection)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    std::atomic<bool> stopped{false};
    std::thread power([&] {
        g7::MachineScope scope(machine_, 1);
        NVMeStopAdapter(ext_);
        stopped = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return stopped.load(); }, 1000000)) << "the stop never ended";
    power.join();
    std::vector<NdkSocket*> endpoints;
    for (ULONG q = 0; q <= slot->ProcessorCount; q++)
        if (slot->Queues[q].Rdma != nullptr) endpoints.push_back(slot->Queues[q].Rdma->Endpoint);
    ASSERT_FALSE(endpoints.empty());
    for (NdkSocket* endpoint : endpoints) NVMeRdmaAdapterPauseCallback(endpoint);
    const auto open = [&] {
        int n = 0;
        for (ULONG q = 0; q <= slot->ProcessorCount; q++) n += __atomic_load_n(&slot->Queues[q].Rdma, __ATOMIC_ACQUIRE) != nullptr;
        return n;
    };
    EXPECT_TRUE(PumpUntilDrained([&] { return open() == 0 && __atomic_load_n(&slot->Runtime.Resetting, __ATOMIC_ACQUIRE) == 0; }, 400000))
        << open() << " connection(s) left open at the pause";
    machine_.Drain();
    EXPECT_TRUE(RestartTargets()) << "the restart never ended";
    EXPECT_TRUE(PumpUntil([&] { return __atomic_load_n(&slot->Ready, __ATOMIC_ACQUIRE) != 0; }, 400000));
    machine_.Drain();
    EXPECT_FALSE(NVMeTargetFailed(slot));
    EXPECT_EQ(open(), static_cast<int>(endpoints.size())) << "the restart did not connect every queue";
}

// A PnP stop that meets a reset still reconnecting past the stop's own bounds (a reset
// waits out each firmware answer the adapter withholds) leaves the target's queues to it:
// it frees them, and completes, only once the reset has ended.
TEST_F(NvmfConnectedTest, APnpStopFreesNoTargetUnderAResetPastItsBounds)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    InterlockedExchange(&slot->Runtime.Resetting, 1);
    const g7::StorportTicket stop = SubmitPnpStop();
    // Well past the stop's waits for the work items and for the reset.
    const g7::Ticks bound = g7::Microseconds(static_cast<int64_t>(2 * (static_cast<ULONG64>(ext_->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US)));
    for (g7::Ticks waited = 0; waited < bound + g7::Seconds(10); waited += g7::Seconds(1)) PumpOnce(g7::Seconds(1));
    EXPECT_NE(slot->Queues, nullptr) << "the stop freed the target under its reset";
    EXPECT_FALSE(g7::StorportEnded(adapter_, stop));
    InterlockedExchange(&slot->Runtime.Resetting, 0);
    auto stopped = Finish(stop, 400000);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(slot->Queues, nullptr);
    machine_.Drain();
}

// A removal that meets a reset still reconnecting past the removal's own bound (a reset
// waits out each firmware answer the adapter withholds, over every queue's close and
// connect) leaves the target's queues to it: it frees them only once the reset has ended.
TEST_F(NvmfConnectedTest, ARemovalFreesNoTargetUnderAResetPastItsBounds)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    InterlockedExchange(&slot->Runtime.Resetting, 1);
    NVMeResetController(ext_, nullptr, 1, 0);
    const g7::Ticks bound = g7::Microseconds(static_cast<int64_t>(2 * (static_cast<ULONG64>(ext_->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US)));
    for (g7::Ticks waited = 0; waited < bound + g7::Seconds(10); waited += g7::Seconds(1)) PumpOnce(g7::Seconds(1));
    EXPECT_NE(slot->Queues, nullptr) << "the removal freed the target under its reset";
    InterlockedExchange(&slot->Runtime.Resetting, 0);
    EXPECT_TRUE(PumpUntilDrained([&] { return ext_->TargetInfo[0].Flags == 0; }, 400000)) << "the removal never ended";
    EXPECT_EQ(slot->Queues, nullptr);
    machine_.Drain();
}

// A tool's removal that meets a reset still reconnecting past the request's bound ends
// there as failed (1), so no request is left pending, while the free still waits for the
// reset: a second removal meanwhile is refused, and the target goes once the reset ends,
// by the removal's free or, when the adapter's PnP stop came meanwhile, by the stop's.
class NvmfRemovalPastTheBoundTest : public NvmfConnectedTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NvmfRemovalPastTheBoundTest, ARemovalRequestEndsAtItsBoundWhileTheFreeWaitsForTheReset)
{
    const bool pnpStop = GetParam();
    {
        NvmeTargetSlot* slot = &ext_->Targets[0];
        InterlockedExchange(&slot->Runtime.Resetting, 1);
        const g7::StorportTicket removal = Submit(RemoveRequest());
        const g7::Ticks bound = g7::Microseconds(static_cast<int64_t>(static_cast<ULONG64>(ext_->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US));
        for (g7::Ticks waited = 0; waited < bound + g7::Seconds(10); waited += g7::Seconds(1)) PumpOnce(g7::Seconds(1));
        ASSERT_TRUE(g7::StorportEnded(adapter_, removal)) << "the removal's request outlived its bound";
        EXPECT_EQ(ReturnCode(*g7::StorportWait(adapter_, removal, 0)), 1u);
        EXPECT_NE(slot->Queues, nullptr) << "the removal freed the target under its reset";
        EXPECT_NE(ext_->TargetInfo[0].Flags, 0);
        auto again = Run(RemoveRequest());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(ReturnCode(*again), 1u) << "a second removal ran beside the first";
        std::optional<g7::StorportTicket> stop;
        if (pnpStop) {
            stop = SubmitPnpStop();
            for (g7::Ticks waited = 0; waited < bound + g7::Seconds(10); waited += g7::Seconds(1)) PumpOnce(g7::Seconds(1));
            EXPECT_NE(slot->Queues, nullptr) << "the stop freed the target under its reset";
        }
        InterlockedExchange(&slot->Runtime.Resetting, 0);
        if (stop) {
            auto stopped = Finish(*stop, 400000);
            ASSERT_TRUE(stopped.has_value()) << "the stop never ended";
            EXPECT_EQ(stopped->srb_status, SRB_STATUS_SUCCESS);
        }
        EXPECT_TRUE(PumpUntilDrained([&] { return ext_->TargetInfo[0].Flags == 0; }, 400000)) << "the removal never ended";
        machine_.Drain();
        EXPECT_EQ(slot->Queues, nullptr);
        EXPECT_EQ(slot->Runtime.RemoveSrb, nullptr);
        EXPECT_EQ(fake_->Live(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ByWhoFrees, NvmfRemovalPastTheBoundTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("APnpStopCameMeanwhile") : std::string("TheRemovalFrees");
                         });

// A restart whose reconnect fails once a removal has claimed the target's free leaves the
// target, and its slot, to the removal: it frees nothing and gives back its pause.
TEST_F(NvmfConnectedTest, AFailedRestartLeavesTheFreeToTheRemovalThatClaimedIt)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    // The removal's mark fails the restart's reconnect; the removal claimed the free.
    InterlockedExchange(&slot->Runtime.Removing, 1);
    InterlockedExchange(&slot->Runtime.Releasing, 1);
    std::atomic<bool> restarted{false};
    std::thread power([&] {
        g7::MachineScope scope(machine_, 1);
        NVMeRestartTargets(ext_);
        restarted = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return restarted.load(); }, 400000)) << "the restart never ended";
    power.join();
    EXPECT_NE(slot->Queues, nullptr) << "the restart freed the target the removal frees";
    EXPECT_NE(ext_->TargetInfo[0].Flags, 0) << "the restart gave the slot back under the removal";
    EXPECT_EQ(__atomic_load_n(&slot->Paused, __ATOMIC_ACQUIRE), 0);
    EXPECT_EQ(slot->Runtime.ResumeWhenReady, 0) << "the restart kept its pause";
    EXPECT_EQ(ext_->RestartPauses, 0);
    // The removal's free, as its thread would run it.
    FreeTargetAsItsThreadWould();
    machine_.Drain();
    EXPECT_EQ(slot->Queues, nullptr);
    EXPECT_EQ(fake_->Live(), 0);
}

// A removal that comes while a restart after a power transition is reconnecting the
// target's queues (past the restart's look for a removal) waits for the reconnect as for a
// reset's: it frees the queues only once the restart has handed them to its start.
TEST_F(NvmfConnectedTest, ARemovalFreesNoTargetUnderARestartStillReconnecting)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    // The restart's reconnect is held at its first connect, its old connections closed.
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    std::atomic<int> connects{0};
    fake_->on_call = [&](const std::string& name) {
        if (name != "Connect" || connects.fetch_add(1) != 0) return;
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
    };
    std::atomic<bool> restarted{false};
    std::thread power([&] {
        g7::MachineScope scope(machine_, 1);
        NVMeRestartTargets(ext_);
        restarted = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return connects.load() >= 1; }, 400000)) << "the restart never reconnected";
    NvmeQueueInfo* const queues = slot->Queues;
    const g7::StorportTicket removal = Submit(RemoveRequest());
    PumpUntil([] { return false; }, 2000);
    EXPECT_EQ(slot->Queues, queues) << "the removal freed the queues under the restart's reconnect";
    EXPECT_NE(ext_->TargetInfo[0].Flags, 0);
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(PumpUntil([&] { return restarted.load(); }, 1000000)) << "the restart never ended";
    power.join();
    fake_->on_call = nullptr;
    auto removed = Finish(removal, 1000000);
    ASSERT_TRUE(removed.has_value()) << "the removal never ended";
    EXPECT_EQ(ReturnCode(*removed), 0u);
    machine_.Drain();
    EXPECT_EQ(ext_->TargetInfo[0].Flags, 0);
    EXPECT_EQ(slot->Queues, nullptr);
    EXPECT_EQ(slot->Runtime.Resetting, 0);
    EXPECT_EQ(ext_->RestartPauses, 0);
    EXPECT_EQ(fake_->Live(), 0);
}

// A shutdown that meets a reset still reconnecting past the shutdown's wait for it leaves
// the target's queues to the reset: it notifies the controller and frees them only once
// the reset has ended.
TEST_F(NvmfConnectedTest, AShutdownFreesNoTargetUnderAResetPastItsBounds)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    InterlockedExchange(&slot->Runtime.Resetting, 1);
    std::atomic<bool> done{false};
    std::thread power([&] {
        g7::MachineScope scope(machine_, 1);
        NVMeShutdownControllers(ext_);
        done = true;
    });
    const g7::Ticks bound = g7::Microseconds(static_cast<int64_t>(2 * (static_cast<ULONG64>(ext_->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US)));
    for (g7::Ticks waited = 0; waited < bound + g7::Seconds(10) && !done.load(); waited += g7::Seconds(1))
        PumpOnce(g7::Seconds(1));
    EXPECT_FALSE(done.load()) << "the shutdown ended under the reset";
    EXPECT_NE(slot->Queues, nullptr) << "the shutdown freed the target under its reset";
    InterlockedExchange(&slot->Runtime.Resetting, 0);
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 1000000)) << "the shutdown never ended";
    power.join();
    machine_.Drain();
    EXPECT_EQ(ctl.cc & 0xC000, 0x4000u) << "the controller was not notified";
    EXPECT_EQ(slot->Queues, nullptr);
}

// A removal whose stop outlasts Storport's wait for it (each of its closes may wait out
// the firmware's answers) goes on to the release of the adapter's resources while the
// stop still closes the target's endpoints: the release waits for the stop to end rather
// than closing the same endpoints again and handing the extension back under it.
TEST_F(NvmfConnectedTest, TheReleaseWaitsForARemovalsStopStorportGaveUpOn)
{
    FirstQpCloseHeld held(*fake_);
    KEVENT& release = held.release;
    std::atomic<int>& qp_closes = held.closes;
    const int qps = fake_->live_qps;
    ASSERT_GT(qps, 0);
    // Storport says so when it gives up waiting.
    expected_findings_ = {"never completed the PnP removal request", "still with the miniport PnP removal"};
    std::atomic<bool> removed{false};
    std::thread storport([&] {
        g7::MachineScope scope(machine_, 1);
        g7::StorportRemoveDevice(adapter_);
        removed = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return qp_closes.load() == 1; }, 400000)) << "the stop never closed";
    // Past Storport's wait for the removal request and its drain (two minutes each), and
    // well past any short wait of the release's own.
    for (int s = 0; s < 300 && !removed.load(); s++) PumpOnce(g7::Seconds(1));
    EXPECT_FALSE(removed.load()) << "the adapter was released while its stop still closed an endpoint";
    EXPECT_EQ(qp_closes.load(), 1) << "an endpoint being closed was closed again";
    KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
    EXPECT_TRUE(PumpUntil([&] { return removed.load(); }, 400000)) << "the removal never ended";
    storport.join();
    fake_->on_call = nullptr;
    adapter_ = nullptr;
    ext_ = nullptr;
    EXPECT_EQ(qp_closes.load(), qps) << "each endpoint's QP is closed once";
}

// A logical unit's PnP removal (no adapter flag) concerns that unit alone: success, and
// the target stays.
TEST_F(NvmfConnectedTest, ALogicalUnitsPnpRemovalLeavesTheTarget)
{
    for (STOR_PNP_ACTION action : {StorRemoveDevice, StorSurpriseRemoval, StorStopDevice}) {
        g7::StorportRequest r;
        r.function = SRB_FUNCTION_PNP;
        r.pnp_action = action;
        r.srb_pnp_flags = 0;
        const g7::StorportTicket t = g7::StorportSubmit(adapter_, r);
        auto done = Finish(t, 1000);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(done->srb_status, SRB_STATUS_SUCCESS);
        machine_.Drain();
        EXPECT_EQ(ext_->TargetInfo[0].Flags, 6);
        EXPECT_EQ(ext_->Targets[0].Ready, 1);
        EXPECT_EQ(ext_->Stopping, 0);
    }
}

// The NDK interface query (0xC2) answers the paired interface, and return code 1 while
// the function is paired with none.
TEST_F(NvmfConnectedTest, TheInterfaceQueryAnswersOnlyWhenPaired)
{
    std::vector<uint8_t> query(160, 0);
    Header(query);
    query[52] = 0xC2;
    SetLe32(&query[152], 160);
    auto paired = Run(query);
    ASSERT_TRUE(paired.has_value());
    EXPECT_EQ(ReturnCode(*paired), 0u);
    EXPECT_EQ(Le32(&paired->data[156]), if_index_);
    bus_->SetPortLink(false, 0, 0);
    machine_.Drain();
    ASSERT_EQ(NVMePairedInterfaceIndex(ext_), 0u);
    auto unpaired = Run(query);
    ASSERT_TRUE(unpaired.has_value());
    EXPECT_EQ(ReturnCode(*unpaired), 1u);
    bus_->SetPortLink(true, 100000, 0);
    machine_.Drain();
}

// With namespace management the records are the NSID lists' order: a namespace the start
// drops (a hidden range, metadata) leaves its record empty, and the next namespace's range
// type must still be applied to that next namespace's own record, which then serves.
TEST_F(NvmfControllerTest, ANamespaceDroppedUnderNamespaceManagementLeavesTheNextServed)
{
    struct Case {
        const char* name;
        uint64_t first_blocks;
        uint16_t first_ms;
        int first_attributes;  // -1: its range type is answered "not supported"
    };
    const Case cases[] = {
        {"the first namespace's range is hidden", 0x1000, 0, 0x3},
        {"the first namespace has metadata", 0x1000, 8, 0x1},
        // An active namespace of no capacity is not served; the start goes on past it.
        {"the first namespace has no capacity and no range type", 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl = ScriptedController{};
        ctl.oacs = 0x8;
        ctl.nn = 2;
        ctl.namespaces = {{1, c.first_blocks, 9, c.first_ms}, {2, 0x1000, 9, 0}};
        ctl.range_attributes = {{2, 0x1}};
        if (c.first_attributes >= 0) ctl.range_attributes[1] = static_cast<uint8_t>(c.first_attributes);
        ctl.nq_granted = 1;
        NvmeTargetSlot* slot = &ext_->Targets[0];
        __atomic_store_n(&slot->State, (UCHAR)0, __ATOMIC_RELEASE);
        const g7::StorportTicket t = Submit(AddRequest("nqn.2026-01.test:managed", kHostNqn, 4));
        ASSERT_TRUE(StartReachesTheQueues());
        std::vector<uint32_t> usable;
        for (ULONG i = 0; i < NVME_MAX_NAMESPACES; i++)
            if (slot->Namespaces[i]->UsableState == 1) usable.push_back(slot->Namespaces[i]->Nsid);
        EXPECT_EQ(usable, std::vector<uint32_t>({2}));
        EXPECT_EQ(slot->UsableNamespaces, 1u);
        EndAtTheQueues(t);
    }
}

// A controller whose active namespace list names one NSID twice: one namespace, one record
// and one logical unit (two units over one namespace would be two disks writing the same
// blocks, with the same identifiers).
TEST_F(NvmfControllerTest, AnNsidListedTwiceIsOneNamespace)
{
    ctl.oacs = 0x8;
    ctl.nn = 2;
    ctl.namespaces = {{1, 0x1000, 9, 0}, {1, 0x1000, 9, 0}};
    ctl.nq_granted = 1;
    NvmeTargetSlot* slot = &ext_->Targets[0];
    const g7::StorportTicket t = Submit(AddRequest("nqn.2026-01.test:twice", kHostNqn, 4));
    ASSERT_TRUE(StartReachesTheQueues());
    ULONG records = 0;
    for (ULONG i = 0; i < NVME_MAX_NAMESPACES; i++) records += slot->Namespaces[i]->Nsid == 1 ? 1 : 0;
    EXPECT_EQ(records, 1u);
    EXPECT_EQ(slot->UsableNamespaces, 1u);
    EndAtTheQueues(t);
}

}  // namespace
}  // namespace nvmf_test

namespace nvmf_test {
namespace {

// A stop that meets a reset still reconnecting past the stop's wait for it (each firmware
// answer the adapter withholds costs the reset a whole wait) sends nothing on the admin
// context the reconnect uses: the controller is not disabled under the reconnect.
TEST_F(NvmfConnectedTest, AStopDisablesNoControllerUnderAResetPastItsBound)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    ASSERT_EQ(ctl.cc & 1, 1u);
    InterlockedExchange(&slot->Runtime.Resetting, 1);
    std::atomic<bool> stopped{false}, began{false};
    const size_t sent = ctl.seen.size();
    std::thread power([&] {
        g7::MachineScope scope(machine_, 1);
        began = true;
        NVMeStopAdapter(ext_);
        stopped = true;
    });
    const g7::Ticks bound = g7::Microseconds(static_cast<int64_t>(2 * (static_cast<ULONG64>(ext_->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US)));
    // Time moves only once the stop is on the machine: a thread not yet on it would find
    // the bounds already passed.
    while (!began.load()) std::this_thread::yield();
    for (g7::Ticks waited = 0; waited < bound + g7::Seconds(10) && !stopped.load(); waited += g7::Seconds(1))
        PumpOnce(g7::Seconds(1));
    EXPECT_EQ(ctl.seen.size(), sent) << "the stop sent commands on the admin queue under the reset's reconnect";
    EXPECT_EQ(ctl.cc & 1, 1u) << "the stop disabled the controller under the reset's reconnect";
    InterlockedExchange(&slot->Runtime.Resetting, 0);
    EXPECT_TRUE(PumpUntil([&] { return stopped.load(); }, 1000000)) << "the stop never ended";
    power.join();
    machine_.Drain();
}

// After a PnP stop and the restart that follows it, a target added anew is removed as any
// other: a removal that meets a reset past its bound frees the target once the reset ends.
TEST_F(NvmfConnectedTest, ALateRemovalAfterAPnpStopAndRestartStillFreesTheTarget)
{
    auto stopped = Finish(SubmitPnpStop(), 400000);
    ASSERT_TRUE(stopped.has_value());
    machine_.Drain();
    ASSERT_TRUE(RestartTargets()) << "the restart never ended";
    ASSERT_TRUE(AddTargetAndSettle(kDiscoveryNqn, kTestHostNqn));
    NvmeTargetSlot* slot = &ext_->Targets[0];
    ASSERT_NE(ext_->TargetInfo[0].Flags, 0);
    InterlockedExchange(&slot->Runtime.Resetting, 1);
    const g7::StorportTicket removal = Submit(RemoveRequest());
    const g7::Ticks bound = g7::Microseconds(static_cast<int64_t>(static_cast<ULONG64>(ext_->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US));
    for (g7::Ticks waited = 0; waited < bound + g7::Seconds(10); waited += g7::Seconds(1)) PumpOnce(g7::Seconds(1));
    ASSERT_TRUE(g7::StorportEnded(adapter_, removal));
    InterlockedExchange(&slot->Runtime.Resetting, 0);
    EXPECT_TRUE(PumpUntilDrained([&] { return ext_->TargetInfo[0].Flags == 0; }, 400000))
        << "the removal left the target in place after the reset ended";
    machine_.Drain();
    EXPECT_EQ(slot->Queues, nullptr);
}


// An add that comes while a PnP stop is under way (here the stop waits for a work item
// still out) is refused: the slot it would take keeps the stop's quiesce, so no start runs
// beside the stop and no request reaches the target before the restart. After the
// restart an add is taken again.
TEST_F(NvmfControllerTest, AnAddDuringAPnpStopIsRefusedUntilTheRestart)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    NvmeWorkItemEntry* out = nullptr;
    {
        g7::MachineScope scope(machine_, 0);
        out = NVMeGetWorkItemEntry(ext_);
    }
    ASSERT_NE(out, nullptr);
    const g7::StorportTicket stop = SubmitPnpStop();
    ASSERT_TRUE(PumpUntil([&] { return __atomic_load_n(&slot->Runtime.Quiesced, __ATOMIC_ACQUIRE) != 0; }));
    auto added = Run(AddRequest(kDiscoveryNqn, kTestHostNqn, 0));
    ASSERT_TRUE(added.has_value()) << "the add never ended";
    EXPECT_NE(ReturnCode(*added), NVME_PT_SUCCESS) << "a target was added during the stop";
    EXPECT_EQ(__atomic_load_n(&slot->Runtime.Quiesced, __ATOMIC_ACQUIRE), 1) << "the add cleared the stop's quiesce";
    EXPECT_EQ(__atomic_load_n(&slot->Ready, __ATOMIC_ACQUIRE), 0) << "the target serves during the stop";
    EXPECT_FALSE(g7::StorportEnded(adapter_, stop)) << "the stop ended before the add: nothing was shown";
    {
        g7::MachineScope scope(machine_, 0);
        NVMePutWorkItemEntry(ext_, out);
    }
    ASSERT_TRUE(Finish(stop, 400000).has_value()) << "the stop never ended";
    machine_.Drain();
    EXPECT_EQ(slot->Queues, nullptr);
    ASSERT_TRUE(RestartTargets()) << "the restart never ended";
    EXPECT_TRUE(AddTargetAndSettle(kDiscoveryNqn, kTestHostNqn)) << "an add after the restart was refused";
    EXPECT_EQ(__atomic_load_n(&slot->Ready, __ATOMIC_ACQUIRE), 1);
}

// A PnP stop that meets a removal still freeing the target it claimed (each close of the
// target's endpoints may wait out the firmware's answers, past the stop's wait for the
// driver's threads) leaves that target to the removal: it frees nothing the removal frees.
TEST_F(NvmfConnectedTest, APnpStopFreesNoTargetARemovalClaimedPastItsBound)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    // The removal's thread, as it stands once it claimed the free: its entry still out.
    InterlockedExchange(&slot->Runtime.Removing, 1);
    __atomic_store_n(&slot->NoReconnect, (UCHAR)1, __ATOMIC_RELEASE);
    InterlockedExchange(&slot->Runtime.Releasing, 1);
    NvmeWorkItemEntry* removal = nullptr;
    {
        g7::MachineScope scope(machine_, 0);
        removal = NVMeGetWorkItemEntry(ext_);
    }
    ASSERT_NE(removal, nullptr);
    const g7::StorportTicket stop = SubmitPnpStop();
    const g7::Ticks bound = g7::Microseconds(static_cast<int64_t>(2 * (static_cast<ULONG64>(ext_->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US)));
    for (g7::Ticks waited = 0; waited < bound + g7::Seconds(10); waited += g7::Seconds(1)) PumpOnce(g7::Seconds(1));
    EXPECT_NE(slot->Queues, nullptr) << "the stop freed the target the removal is freeing";
    {
        g7::MachineScope scope(machine_, 0);
        NVMePutWorkItemEntry(ext_, removal);
    }
    // The removal's free, as its thread would end it.
    {
        g7::MachineScope scope(machine_, 0);
        FreeTargetAsItsThreadWould();
    }
    auto stopped = Finish(stop, 400000);
    ASSERT_TRUE(stopped.has_value());
    machine_.Drain();
}
}  // namespace
}  // namespace nvmf_test

namespace nvmf_test {
// A stop or a shutdown waits on the target's admin context (its Property Get unanswered)
// while the target is to be freed: a tool's removal, or the release of a start that
// failed late (a step's answer after the stop's wait for the start). Neither frees the
// admin context nor the queues under the stop or the shutdown; the target is freed once
// the stop or the shutdown is done with it.
enum class FreedBy { Removal, FailedStart };
struct HoldCase {
    const char* what;
    void (*call)(NvmeDeviceExtension*);
    FreedBy by;
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.what << (c.by == FreedBy::Removal ? ", removal" : ", failed start"); }

class NvmfStopHoldTest : public NvmfConnectedTest, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(NvmfStopHoldTest, NothingTheStopUsesIsFreedUnderIt)
{
    const HoldCase& c = GetParam();
    NvmeTargetSlot* slot = &ext_->Targets[0];
    machine_.Drain();
    ctl.hold_opcode = 0x7F;  // the fabrics commands: the Property Get waits
    std::atomic<bool> done{false};
    std::thread power([&] {
        g7::MachineScope scope(machine_, 1);
        c.call(ext_);
        done = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return ctl.held.size() >= 1; }, 400000)) << c.what << " sent nothing";
    std::optional<g7::StorportTicket> removal;
    if (c.by == FreedBy::Removal) {
        removal = Submit(RemoveRequest());
    } else {
        g7::MachineScope scope(machine_, 0);
        NVMeStateMachineFailed(ext_, 4, 0);
        NVMeRunStateMachine(ext_, slot);
    }
    // Less than the command's one-second wait: the stop still waits on the context.
    PumpUntil([] { return false; }, 200);
    EXPECT_NE(slot->AdminContext, nullptr) << "the admin context " << c.what << " waits on was freed";
    EXPECT_NE(slot->Queues, nullptr) << "the queues were freed under " << c.what;
    ctl.hold_opcode = -1;
    ctl.held.clear();
    EXPECT_TRUE(PumpUntil([&] { return done.load(); }, 1000000)) << c.what << " never ended";
    power.join();
    if (removal) {
        auto removed = Finish(*removal, 1000000);
        ASSERT_TRUE(removed.has_value()) << "the removal never ended";
    } else {
        EXPECT_TRUE(PumpUntilDrained([&] { return ext_->TargetInfo[0].Flags == 0 && slot->Queues == nullptr; }, 1000000))
            << "the failed start's release never freed the target";
    }
    machine_.Drain();
    EXPECT_EQ(slot->Queues, nullptr);
    EXPECT_EQ(fake_->Live(), 0);
}

INSTANTIATE_TEST_SUITE_P(StopOrShutdown, NvmfStopHoldTest,
                         ::testing::Values(HoldCase{"the shutdown", NVMeShutdownControllers, FreedBy::Removal},
                                           HoldCase{"the stop", NVMeStopAdapter, FreedBy::Removal},
                                           HoldCase{"the shutdown", NVMeShutdownControllers, FreedBy::FailedStart},
                                           HoldCase{"the stop", NVMeStopAdapter, FreedBy::FailedStart}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                             const bool shutdown = info.param.call == NVMeShutdownControllers;
                             const bool removal = info.param.by == FreedBy::Removal;
                             return std::string(shutdown ? "Shutdown" : "Stop") + (removal ? "Removal" : "FailedStart");
                         });

// A stop or a shutdown that holds the target past the removal request's bound (each of its
// steps bounded, their sum not): the request ends at its bound as failed, while its free
// waits for the stop to let go and then frees the target.
TEST_F(NvmfConnectedTest, ARemovalEndsAtItsBoundWhileItsFreeWaitsForAStopsHold)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    machine_.Drain();
    InterlockedExchange(&slot->Runtime.StopHolds, 1);  // as a stop holds the target
    const g7::StorportTicket removal = Submit(RemoveRequest());
    const g7::Ticks bound = g7::Microseconds(static_cast<int64_t>(static_cast<ULONG64>(ext_->ReadyTimeoutUs) + NVME_CONNECT_BOUND_EXTRA_US));
    for (g7::Ticks waited = 0; waited < bound + g7::Seconds(10); waited += g7::Seconds(1)) PumpOnce(g7::Seconds(1));
    const auto ended = Finish(removal, 1);
    ASSERT_TRUE(ended.has_value()) << "the removal request outlived its bound";
    EXPECT_EQ(ReturnCode(*ended), NVME_PT_TARGET_FAILED);
    EXPECT_NE(slot->Queues, nullptr) << "the removal freed the target under the stop's hold";
    EXPECT_NE(ext_->TargetInfo[0].Flags, 0);
    InterlockedExchange(&slot->Runtime.StopHolds, 0);
    EXPECT_TRUE(PumpUntilDrained([&] { return ext_->TargetInfo[0].Flags == 0; }, 400000))
        << "the removal left the target in place after the stop let go";
    machine_.Drain();
    EXPECT_EQ(slot->Queues, nullptr);
    EXPECT_EQ(fake_->Live(), 0);
}

}  // namespace nvmf_test
