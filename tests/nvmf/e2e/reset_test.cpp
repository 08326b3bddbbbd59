// Resets over the wire: a connection of the target lost (dropped by the controller, or
// ended by A's adapter when a response invalidates a key it does not know) reconnects
// every queue and restarts the controller, the reads that were out end at once with
// BUS_RESET, and the disk serves again; a refused reconnect and Storport's own resets
// remove the target; the shutdown notification; sleep and resume reconnect the target.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "e2e_fixture.h"

namespace nvmf_e2e {
namespace {

nvmfctl::FaultRule Rule(int opcode, nvmfctl::FaultAction action, int count, int qid = -1)
{
    nvmfctl::FaultRule r;
    r.qid = qid;
    r.opcode = opcode;
    r.action = action;
    r.count = count;
    return r;
}

class NvmfResetTest : public NvmfE2eTest {
protected:
    // A reconnect opens each queue's new connection while B may still hold the old
    // one's receives: room for both.
    TwoMachines::Options Topology() override
    {
        TwoMachines::Options o;
        o.b_rqt_bytes = 0x40000;
        return o;
    }

    // READ(10) or WRITE(10) of `blocks` from `lba` of logical unit 0 of the target.
    g7::StorportTicket Submit(uint32_t target, uint32_t lba, uint16_t blocks, bool write = false,
                              std::vector<uint8_t> data = {})
    {
        g7::MachineScope scope(m_.a_machine());
        g7::StorportRequest r;
        r.target_id = static_cast<UCHAR>(target);
        r.lun = 0;
        r.cdb = {static_cast<uint8_t>(write ? 0x2A : 0x28), 0, static_cast<uint8_t>(lba >> 24),
                 static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
                 static_cast<uint8_t>(blocks >> 8), static_cast<uint8_t>(blocks), 0};
        r.data = write ? std::move(data) : std::vector<uint8_t>(blocks * kBlock, 0);
        r.srb_flags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        r.timeout_seconds = 30;
        return g7::StorportSubmit(m_.adapter(), r);
    }
    // A request of Storport's own (reset, power, PnP) to the target.
    g7::StorportTicket SubmitFunction(UCHAR function, uint32_t target)
    {
        g7::MachineScope scope(m_.a_machine());
        g7::StorportRequest r;
        r.function = function;
        r.target_id = static_cast<UCHAR>(target);
        r.timeout_seconds = 0;
        return g7::StorportSubmit(m_.adapter(), r);
    }
    std::optional<g7::StorportResult> Wait(g7::StorportTicket ticket, g7::Ticks limit = g7::Seconds(3))
    {
        if (ticket == 0 || !m_.Until([&] { return g7::StorportEnded(m_.adapter(), ticket); }, limit)) return std::nullopt;
        g7::MachineScope scope(m_.a_machine());
        return g7::StorportWait(m_.adapter(), ticket, 0);
    }
    g7::StorportCounters Counters()
    {
        g7::MachineScope scope(m_.a_machine());
        return g7::StorportCountersOf(m_.adapter());
    }
    // The rich profile's first namespace has 512-byte blocks.
    static constexpr uint32_t kBlock = 512;

    // A read of 8 blocks at `lba` succeeds with B's bytes there.
    void ExpectReadServed(uint32_t target, uint32_t nsid, uint32_t lba)
    {
        auto r = Wait(Submit(target, lba, 8));
        ASSERT_TRUE(r) << "the read after the reset did not end";
        ASSERT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(r->data.size(), 8u * kBlock);
        for (uint32_t i = 0; i < r->data.size(); i++)
            ASSERT_EQ(r->data[i], nvmfctl::PatternByte(nsid, lba + i / kBlock, i % kBlock)) << "byte " << i;
    }

    int AddRich(nvmfctl::NvmfController** ctl, uint32_t queues = 2)
    {
        *ctl = &m_.AddController(nvmfctl::RichProfile(), 4420);
        const int index = Add(4420, (*ctl)->SubNqn(), queues);
        g7::MachineScope scope(m_.a_machine());
        if (index >= 0) g7::StorportWaitForScans(m_.adapter());
        return index;
    }

    // A target whose restart after its queue 2's link went is held making its I/O queues:
    // the creation's version read and its Connect of queue 1 are withheld (the namespaces'
    // range types are read in state 0x25, a step each: the hold starts from there on).
    void HoldTheRestartsQueueCreation(nvmfctl::NvmfController** ctl, uint32_t* target)
    {
        const int index = AddRich(ctl);
        ASSERT_GE(index, 0);
        *target = static_cast<uint32_t>(index);
        ASSERT_TRUE((*ctl)->DropQueue(2));
        const NvmeTargetSlot& slot = m_.slot(*target);
        ASSERT_TRUE(m_.Until([&] { return __atomic_load_n(&slot.State, __ATOMIC_ACQUIRE) == NVME_STATE_SET_FEATURES; },
                             g7::Seconds(10)));
        nvmfctl::FaultRule version = Rule(0x7F, nvmfctl::FaultAction::Withhold, 1, 0);
        version.fctype = 0x04;
        nvmfctl::FaultRule connect = Rule(0x7F, nvmfctl::FaultAction::Withhold, 1, 1);
        connect.fctype = 0x01;
        (*ctl)->AddFault(version);
        (*ctl)->AddFault(connect);
        ASSERT_TRUE(m_.Until([&] { return (*ctl)->Withheld() == 1; }, g7::Seconds(10))) << "the restart made no queue";
    }
};

struct LossCase {
    const char* name;
    uint32_t withheld;           // reads B holds without answering
    bool faulted_read;           // one more read, answered with `fault`
    nvmfctl::FaultAction fault;
    bool drop_admin;             // B ends the admin queue's connection
};

const LossCase kLosses[] = {
    // B ends an I/O queue's connection in place of an answer, four reads out.
    {"IoQueueDropped", 4, true, nvmfctl::FaultAction::DropQueue, false},
    // B ends the admin queue's connection while five reads wait on the I/O queues.
    {"AdminQueueDropped", 5, false, nvmfctl::FaultAction::Status, true},
    // B's answer invalidates a key A's adapter never gave out: the adapter ends the
    // connection. The read used to end only at Storport's time-out.
    {"UnknownKeyInvalidated", 0, true, nvmfctl::FaultAction::WrongKey, false},
};

class NvmfConnectionLossTest : public NvmfResetTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(NvmfConnectionLossTest, EveryQueueReconnectsTheReadsEndWithBusResetAndTheDiskServesAgain)
{
    const LossCase& c = GetParam();
    nvmfctl::NvmfController* ctl = nullptr;
    const int index = AddRich(&ctl);
    ASSERT_GE(index, 0);
    const uint32_t target = static_cast<uint32_t>(index);
    const uint32_t nsid = ctl->Namespaces()[0].nsid;
    const nvmfctl::ControllerStats before = ctl->stats();
    const g7::StorportCounters counters = Counters();

    if (c.withheld != 0) ctl->AddFault(Rule(0x02, nvmfctl::FaultAction::Withhold, static_cast<int>(c.withheld)));
    if (c.faulted_read) ctl->AddFault(Rule(0x02, c.fault, 1));
    std::vector<g7::StorportTicket> reads;
    const uint32_t count = c.withheld + (c.faulted_read ? 1 : 0);
    for (uint32_t i = 0; i < count; i++) reads.push_back(Submit(target, 64 * i, 8));
    ASSERT_TRUE(m_.Until([&] { return ctl->Withheld() >= c.withheld; }));
    if (c.drop_admin) {
        ASSERT_TRUE(ctl->DropQueue(0));
    }

    // Each read ends promptly, for the class driver to send again.
    for (g7::StorportTicket t : reads) {
        auto r = Wait(t, g7::Seconds(3));
        ASSERT_TRUE(r) << "a read out at the loss did not end within 3 s";
        EXPECT_EQ(r->srb_status, SRB_STATUS_BUS_RESET);
    }
    ctl->ClearFaults();
    const NvmeTargetSlot& slot = m_.slot(target);
    ASSERT_TRUE(m_.Until([&] { return __atomic_load_n(&slot.Ready, __ATOMIC_ACQUIRE) != 0; }, g7::Seconds(10)))
        << "the target did not come back";
    m_.Settle();
    EXPECT_FALSE(NVMeTargetFailed(&slot));
    EXPECT_FALSE(__atomic_load_n(&slot.Paused, __ATOMIC_ACQUIRE));
    EXPECT_EQ(Counters().resets_detected, counters.resets_detected + 1) << "one reset for the whole controller";
    // Every queue was connected anew (admin and both I/O queues).
    EXPECT_GE(ctl->stats().connections, before.connections + 3);
    EXPECT_EQ(slot.IoQueuesCreated, 2u);

    ExpectReadServed(target, nsid, 64);
    // A write after the reset reads back.
    std::vector<uint8_t> block(8 * kBlock);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 7 + 3);
    auto w = Wait(Submit(target, 512, 8, true, block));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->srb_status, SRB_STATUS_SUCCESS);
    std::vector<uint8_t> back(block.size());
    ASSERT_TRUE(ctl->ReadBlocks(nsid, 512, 8, back.data()));
    EXPECT_EQ(back, block);
    Remove(target);
}

INSTANTIATE_TEST_SUITE_P(Losses, NvmfConnectionLossTest, ::testing::ValuesIn(kLosses),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.name); });

// The reconnect or the restart after it fails: the target goes, the reads out end, the
// bus change tells Storport, and Storport serves on (a read now finds no device).
struct FailedRestartCase {
    const char* name;
    nvmfctl::FaultRule rule;
};

nvmfctl::FaultRule RefuseAdminConnection()
{
    nvmfctl::FaultRule r;
    r.qid = 0;
    r.action = nvmfctl::FaultAction::RejectConnection;
    r.status = nvmfctl::kRejectNoResources;
    r.count = -1;
    return r;
}

nvmfctl::FaultRule RefuseIdentify()
{
    nvmfctl::FaultRule r = Rule(NVME_ADMIN_IDENTIFY, nvmfctl::FaultAction::Status, -1);
    r.status = nvmfctl::kScInvalidField;
    return r;
}

const FailedRestartCase kFailedRestarts[] = {
    // B refuses the admin queue's new connection.
    {"ReconnectRefused", RefuseAdminConnection()},
    // The queues connect again but the controller refuses Identify: the restarted start fails.
    {"RestartFails", RefuseIdentify()},
};

class NvmfFailedRestartTest : public NvmfResetTest, public ::testing::WithParamInterface<FailedRestartCase> {};

TEST_P(NvmfFailedRestartTest, TheTargetGoesAndStorportServesOn)
{
    nvmfctl::NvmfController* ctl = nullptr;
    const int index = AddRich(&ctl);
    ASSERT_GE(index, 0);
    const uint32_t target = static_cast<uint32_t>(index);
    const g7::StorportCounters counters = Counters();
    ctl->AddFault(Rule(0x02, nvmfctl::FaultAction::Withhold, 2));
    const g7::StorportTicket a = Submit(target, 0, 8), b = Submit(target, 8, 8);
    ASSERT_TRUE(m_.Until([&] { return ctl->Withheld() == 2; }));
    ctl->AddFault(GetParam().rule);
    ASSERT_TRUE(ctl->DropQueue(1));

    for (g7::StorportTicket t : {a, b}) {
        auto r = Wait(t);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->srb_status, SRB_STATUS_BUS_RESET);
    }
    ASSERT_TRUE(m_.Until([&] { return m_.info(target).Flags == 0; }, g7::Seconds(30))) << "the target stayed";
    m_.Settle();
    EXPECT_EQ(m_.slot(target).Queues, nullptr);
    EXPECT_GT(Counters().bus_changes, counters.bus_changes);
    auto after = Wait(Submit(target, 0, 8));
    ASSERT_TRUE(after) << "Storport stayed paused";
    EXPECT_EQ(after->srb_status, SRB_STATUS_NO_DEVICE);
    EXPECT_TRUE(m_.Until([&] { return ctl->stats().disconnects == ctl->stats().connections; }));
}

INSTANTIATE_TEST_SUITE_P(FailedRestarts, NvmfFailedRestartTest, ::testing::ValuesIn(kFailedRestarts),
                         [](const ::testing::TestParamInfo<FailedRestartCase>& i) { return std::string(i.param.name); });

// Storport's resets (the class driver's after a request timed out) reconnect the
// target rather than remove it: the read still out ends with BUS_RESET, the request
// itself with success once the controller serves again, and the disk serves on.
TEST_F(NvmfResetTest, StorportResetsReconnectTheTarget)
{
    const UCHAR functions[] = {SRB_FUNCTION_RESET_LOGICAL_UNIT, SRB_FUNCTION_RESET_DEVICE, SRB_FUNCTION_RESET_BUS};
    nvmfctl::NvmfController* ctl = nullptr;
    const int index = AddRich(&ctl);
    ASSERT_GE(index, 0);
    const uint32_t target = static_cast<uint32_t>(index);
    const uint32_t nsid = ctl->Namespaces()[0].nsid;
    const NvmeTargetSlot& slot = m_.slot(target);
    for (UCHAR function : functions) {
        SCOPED_TRACE(static_cast<int>(function));
        const g7::StorportCounters counters = Counters();
        ctl->AddFault(Rule(0x02, nvmfctl::FaultAction::Withhold, 1));
        const g7::StorportTicket read = Submit(target, 0, 8);
        ASSERT_TRUE(m_.Until([&] { return ctl->Withheld() == 1; }));
        auto reset = Wait(SubmitFunction(function, target), g7::Seconds(10));
        ASSERT_TRUE(reset) << "the reset request did not end";
        EXPECT_EQ(reset->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(slot.Ready, 1) << "the reset request ended before the target served again";
        auto r = Wait(read);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->srb_status, SRB_STATUS_BUS_RESET);
        // The late answer finds nothing to complete.
        ctl->ReleaseWithheld();
        ctl->ClearFaults();
        m_.Settle();
        EXPECT_NE(m_.info(target).Flags, 0) << "the target was removed";
        EXPECT_FALSE(NVMeTargetFailed(&slot));
        EXPECT_EQ(Counters().resets_detected, counters.resets_detected + 1);
        ExpectReadServed(target, nsid, 64);
    }
    // A reset of a target that is not there has nothing to reset.
    auto none = Wait(SubmitFunction(SRB_FUNCTION_RESET_LOGICAL_UNIT, 9));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->srb_status, SRB_STATUS_NO_DEVICE);
}

// A removal while the restart after a reset makes the I/O queues. The creation's first
// command (Property Get of VS) is held: the removal's flush ends it, the creation goes on
// to the Connect of queue 1, which is held too. The removal waits for the creation to
// give up on it before it frees the queues and the admin context the creation uses.
TEST_F(NvmfResetTest, ARemovalDuringTheRestartsQueueCreationWaitsForIt)
{
    nvmfctl::NvmfController* ctl = nullptr;
    uint32_t target = 0;
    ASSERT_NO_FATAL_FAILURE(HoldTheRestartsQueueCreation(&ctl, &target));
    EXPECT_EQ(__atomic_load_n(&m_.slot(target).State, __ATOMIC_ACQUIRE), NVME_STATE_CREATE_QUEUES);
    Remove(target);
    ctl->ReleaseWithheld();
    ctl->ClearFaults();
    EXPECT_TRUE(m_.Until([&] { return ctl->stats().disconnects == ctl->stats().connections; }));
    // Time for a creation that outlived the removal to run into what it freed.
    m_.Until([] { return false; }, g7::Seconds(2));
    auto after = Wait(Submit(target, 0, 8));
    ASSERT_TRUE(after) << "Storport stayed paused";
    EXPECT_EQ(after->srb_status, SRB_STATUS_NO_DEVICE);
}

// A management tool's removal ends the reads out on the target with ERROR, as Storport's
// resets do.
TEST_F(NvmfResetTest, AToolsRemovalEndsTheReadsOutWithError)
{
    nvmfctl::NvmfController* ctl = nullptr;
    const int index = AddRich(&ctl);
    ASSERT_GE(index, 0);
    const uint32_t target = static_cast<uint32_t>(index);
    ctl->AddFault(Rule(0x02, nvmfctl::FaultAction::Withhold, 2));
    const g7::StorportTicket a = Submit(target, 0, 8), b = Submit(target, 8, 8);
    ASSERT_TRUE(m_.Until([&] { return ctl->Withheld() == 2; }));
    Remove(target);
    for (g7::StorportTicket t : {a, b}) {
        auto r = Wait(t);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->srb_status, SRB_STATUS_ERROR);
    }
    ctl->ReleaseWithheld();
    ctl->ClearFaults();
    EXPECT_TRUE(m_.Until([&] { return ctl->stats().disconnects == ctl->stats().connections; }));
}

// Shutdown: the controller is disabled, told to shut down (CC.SHN 01b) and polled until
// CSTS.SHST says it is complete; its queues go.
TEST_F(NvmfResetTest, ShutdownNotifiesTheControllerAndWaitsForItsShutdownStatus)
{
    nvmfctl::NvmfController* ctl = nullptr;
    const int index = AddRich(&ctl);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(RunPumped(m_, [&] { g7::StorportSetSystemPower(m_.adapter(), StorPowerActionShutdown); }));
    ASSERT_TRUE(m_.Until([&] {
        return __atomic_load_n(&m_.slot(static_cast<uint32_t>(index)).Queues, __ATOMIC_ACQUIRE) == nullptr;
    }));
    EXPECT_EQ(ctl->stats().shutdown_notifications, 1u);
    EXPECT_TRUE(m_.Until([&] { return ctl->stats().disconnects == ctl->stats().connections; }));
}

// Sleep and wake: the stop disables the controller; the restart connects every queue
// anew and starts the controller again, and the disk serves.
TEST_F(NvmfResetTest, SleepAndWakeReconnectTheTargetAndItServesAgain)
{
    nvmfctl::NvmfController* ctl = nullptr;
    const int index = AddRich(&ctl);
    ASSERT_GE(index, 0);
    const uint32_t target = static_cast<uint32_t>(index);
    const uint64_t connections = ctl->stats().connections;
    ASSERT_TRUE(RunPumped(m_, [&] { g7::StorportSetSystemPower(m_.adapter(), StorPowerActionSleep); }));
    // The power request completes at once and its stop runs in a work item after it.
    EXPECT_TRUE(m_.Until([&] { return (ctl->ControllerConfiguration() & 1u) == 0; }))
        << "the controller stayed enabled over the sleep";
    ASSERT_TRUE(RunPumped(m_, [&] { g7::StorportResumePower(m_.adapter(), false); }));
    const NvmeTargetSlot& slot = m_.slot(target);
    ASSERT_TRUE(m_.Until([&] { return __atomic_load_n(&slot.Ready, __ATOMIC_ACQUIRE) != 0; }, g7::Seconds(10)));
    m_.Settle();
    EXPECT_FALSE(NVMeTargetFailed(&slot));
    EXPECT_EQ(m_.extension()->Stopping, 0);
    EXPECT_GE(ctl->stats().connections, connections + 3);
    ExpectReadServed(target, ctl->Namespaces()[0].nsid, 100);
    Remove(target);
}

// A PnP stop of an adapter whose target is idle disables the controller (CC.EN 0) before
// its queues go, as a stop for sleep does. The stop's quiesce used to hide every target
// from it.
TEST_F(NvmfResetTest, APnpStopDisablesAnIdleController)
{
    nvmfctl::NvmfController* ctl = nullptr;
    const int index = AddRich(&ctl);
    ASSERT_GE(index, 0);
    const uint64_t disables = ctl->stats().disables;
    ASSERT_TRUE(RunPumped(m_, [&] { g7::StorportStopDevice(m_.adapter()); }));
    EXPECT_EQ(ctl->stats().disables, disables + 1) << "CC.EN=0 never reached the controller";
    EXPECT_EQ(m_.info(static_cast<uint32_t>(index)).Flags, 0);
    EXPECT_TRUE(m_.Until([&] { return ctl->stats().disconnects == ctl->stats().connections; }));
    ASSERT_TRUE(RunPumped(m_, [&] { g7::StorportRestartDevice(m_.adapter(), false); }));
}

// A PnP stop with a read out: the read ends (NO_DEVICE), every target is stopped and
// freed before the stop completes, and after the restart the adapter adds the target anew.
TEST_F(NvmfResetTest, APnpStopEndsWhatIsOutAndFreesEveryTarget)
{
    nvmfctl::NvmfController* ctl = nullptr;
    const int index = AddRich(&ctl);
    ASSERT_GE(index, 0);
    const uint32_t target = static_cast<uint32_t>(index);
    ctl->AddFault(Rule(0x02, nvmfctl::FaultAction::Withhold, 1));
    const g7::StorportTicket read = Submit(target, 0, 8);
    ASSERT_TRUE(m_.Until([&] { return ctl->Withheld() == 1; }));
    ASSERT_TRUE(RunPumped(m_, [&] { g7::StorportStopDevice(m_.adapter()); }));
    auto r = Wait(read);
    ASSERT_TRUE(r) << "the read out at the stop never ended";
    EXPECT_EQ(r->srb_status, SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(m_.info(target).Flags, 0);
    EXPECT_EQ(m_.slot(target).Queues, nullptr);
    EXPECT_TRUE(m_.Until([&] { return ctl->stats().disconnects == ctl->stats().connections; }));
    ctl->ClearFaults();
    ASSERT_TRUE(RunPumped(m_, [&] { g7::StorportRestartDevice(m_.adapter(), false); }));
    EXPECT_EQ(m_.extension()->Stopping, 0);
    const int again = Add(4420, ctl->SubNqn(), 2);
    ASSERT_GE(again, 0);
    {
        g7::MachineScope scope(m_.a_machine());
        g7::StorportWaitForScans(m_.adapter());
    }
    ExpectReadServed(static_cast<uint32_t>(again), ctl->Namespaces()[0].nsid, 8);
    Remove(static_cast<uint32_t>(again));
}


// A sleep's stop that gives up on a restart still making its I/O queues (its bound is
// shorter than the creation's synchronous commands) waits for the creation to end before
// it disables the controller on the admin context the creation's Connect still waits on.
TEST_F(NvmfResetTest, AStopThatGivesUpOnAStartLeavesItsAdminContextAlone)
{
    nvmfctl::NvmfController* ctl = nullptr;
    uint32_t target = 0;
    ASSERT_NO_FATAL_FAILURE(HoldTheRestartsQueueCreation(&ctl, &target));
    const uint64_t disables = ctl->stats().disables;
    ASSERT_TRUE(RunPumped(m_, [&] { g7::StorportSetSystemPower(m_.adapter(), StorPowerActionSleep); }));
    // The creation's two held commands take two seconds; the stop's bound is one.
    m_.Until([] { return false; }, g7::Seconds(4));
    ctl->ReleaseWithheld();
    ctl->ClearFaults();
    m_.Until([] { return false; }, g7::Seconds(2));
    EXPECT_EQ(ctl->stats().disables, disables + 1) << "the stop's disable never reached the controller";
    EXPECT_EQ(ctl->ControllerConfiguration() & 1u, 0u) << "the controller stayed enabled over the sleep";
    ASSERT_TRUE(RunPumped(m_, [&] { g7::StorportResumePower(m_.adapter(), false); }));
    m_.Until([] { return false; }, g7::Seconds(2));
}

// Two targets lose their links together, and the first comes back while the second's
// restart still runs: a read for the second meanwhile waits for it (or is retried).
class NvmfTwoTargetResetTest : public NvmfResetTest {
protected:
    TwoMachines::Options Topology() override
    {
        TwoMachines::Options o = NvmfResetTest::Topology();
        o.worker_threads = 4;
        return o;
    }

    // Adds two targets of the rich profile and waits for their scans; B's restart is then
    // held at the admin command `held` (a Fabrics command when `fctype` is set) once B's
    // link goes, and A's link goes after it. Returns when A serves again, with B's first
    // namespace in `nsid`.
    void RestartBothHoldingB(uint8_t held, int fctype, uint32_t* nsid)
    {
        nvmfctl::Profile p1 = nvmfctl::RichProfile(), p2 = nvmfctl::RichProfile();
        p1.subnqn = "nqn.2026-12.io.qv.test:subsystem-1";
        p2.subnqn = "nqn.2026-12.io.qv.test:subsystem-2";
        one_ = &m_.AddController(p1, 4420);
        two_ = &m_.AddController(p2, 4421);
        const int a = Add(4420, one_->SubNqn(), 2);
        const int b = Add(4421, two_->SubNqn(), 2);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        a_ = static_cast<uint32_t>(a);
        b_ = static_cast<uint32_t>(b);
        {
            g7::MachineScope scope(m_.a_machine());
            g7::StorportWaitForScans(m_.adapter());
        }
        *nsid = two_->Namespaces()[0].nsid;
        const g7::StorportCounters before = Counters();
        nvmfctl::FaultRule rule = Rule(held, nvmfctl::FaultAction::Withhold, 1, 0);
        rule.fctype = fctype;
        two_->AddFault(rule);
        ASSERT_TRUE(two_->DropQueue(1));
        ASSERT_TRUE(m_.Until([&] { return two_->Withheld() == 1; }, g7::Seconds(10))) << "B's restart never got there";
        ASSERT_TRUE(one_->DropQueue(1));
        ASSERT_TRUE(m_.Until([&] { return Counters().resets_detected >= before.resets_detected + 2; }, g7::Seconds(10)));
        const NvmeTargetSlot& sa = m_.slot(a_);
        ASSERT_TRUE(m_.Until([&] { return __atomic_load_n(&sa.Ready, __ATOMIC_ACQUIRE) != 0; }, g7::Seconds(10)));
    }

    // Lets B's restart go on, then expects the read `t` for B and a read after it served.
    void ExpectBServesAfterItsRestart(g7::StorportTicket t, uint32_t nsid)
    {
        two_->ReleaseWithheld();
        two_->ClearFaults();
        auto r = Wait(t, g7::Seconds(10));
        ASSERT_TRUE(r);
        EXPECT_NE(r->srb_status, SRB_STATUS_NO_DEVICE) << "a read for a restarting target ended as if it were gone";
        EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS) << "the read went out before B's restart";
        const NvmeTargetSlot& sb = m_.slot(b_);
        ASSERT_TRUE(m_.Until([&] { return __atomic_load_n(&sb.Ready, __ATOMIC_ACQUIRE) != 0; }, g7::Seconds(10)));
        ExpectReadServed(b_, nsid, 64);
    }

    nvmfctl::NvmfController* one_ = nullptr;
    nvmfctl::NvmfController* two_ = nullptr;
    uint32_t a_ = 0;
    uint32_t b_ = 0;
};

// B's restart is held at its Identify: A's restart ending leaves the adapter paused
// for B, and nothing reaches start I/O until B serves again.
TEST_F(NvmfTwoTargetResetTest, AReadForATargetStillRestartingDoesNotEndAsNoDevice)
{
    uint32_t nsid = 0;
    ASSERT_NO_FATAL_FAILURE(RestartBothHoldingB(NVME_ADMIN_IDENTIFY, -1, &nsid));
    const uint64_t started = Counters().start_io;
    const g7::StorportTicket t = Submit(b_, 64, 8);
    m_.Until([] { return false; }, g7::Seconds(1));
    EXPECT_EQ(Counters().start_io, started) << "A's resume let requests through while B restarts";
    ExpectBServesAfterItsRestart(t, nsid);
}

// B's restart is held at its admin queue's Connect, where B's state still reads ready
// from before the reset and its submissions are open: a read for B does not go out on
// an I/O queue its controller has not connected yet.
TEST_F(NvmfTwoTargetResetTest, AReadDuringTheReconnectsAdminConnectWaitsForTheRestart)
{
    uint32_t nsid = 0;
    ASSERT_NO_FATAL_FAILURE(RestartBothHoldingB(0x7F, 0x01, &nsid));
    const g7::StorportTicket t = Submit(b_, 64, 8);
    m_.Until([] { return false; }, g7::Milliseconds(300));
    ExpectBServesAfterItsRestart(t, nsid);
}

}  // namespace
}  // namespace nvmf_e2e
