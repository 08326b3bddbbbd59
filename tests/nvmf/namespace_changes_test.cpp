// Namespace Management, Namespace Attachment and Format NVM passed through to the scripted
// controller on a connected target with two attached namespaces: the commands that go out,
// the namespace records afterwards, what is held while a command runs, and that Storport
// serves again when each ends.
#include "g7/pool.h"
#include "scripted_controller.h"
#include "scsi_translation.h"

namespace nvmf_test {
namespace {

constexpr uint16_t kCntlid = 0x21;  // the scripted controller's

class NvmfNamespaceChangeTest : public NvmfConnectedTest {
protected:
    void SetUp() override
    {
        NvmfConnectedTest::SetUp();
        if (HasFatalFailure()) return;
        slot_ = &ext_->Targets[0];
        // Namespace management and Format NVM, NN 8: as the controller's Identify says
        // when a format identifies it again.
        ctl.oacs = 0x8 | 0x2;
        ctl.nn = 8;
        slot_->ControllerData[NVME_IDCTRL_OACS] = ctl.oacs;
        SetLe32(&slot_->ControllerData[NVME_IDCTRL_NN], ctl.nn);
        ASSERT_EQ(Le16(&slot_->ControllerData[NVME_IDCTRL_CNTLID]), kCntlid);
        for (uint32_t i = 0; i < 2; i++) {
            NvmeNamespaceRecord* ns = slot_->Namespaces[i];
            ns->Nsid = i + 1;
            ns->State = 2;
            ns->UsableState = 1;
            SetLe64(ns->Identify, 0x1000);
            ns->Identify[NVME_IDNS_LBAF + 2] = 9;
            ctl.namespaces.push_back({i + 1, 0x800, 9, 0});
        }
        slot_->NamespaceCount = 2;
        slot_->UsableNamespaces = 2;
        // Storport learns of both logical units.
        g7::StorportScan(adapter_);
        g7::StorportWaitForScans(adapter_);
        ASSERT_EQ(g7::StorportDevices(adapter_).size(), 2u);
        ctl.seen.clear();
    }

    // A pass-through admin command with `data` after the header.
    static std::vector<uint8_t> Admin(uint8_t opcode, uint32_t nsid, uint32_t cdw10, std::vector<uint8_t> data = {})
    {
        std::vector<uint8_t> r(156 + data.size(), 0);
        Header(r);
        r[52] = opcode;
        SetLe32(&r[56], nsid);
        SetLe32(&r[92], cdw10);
        SetLe32(&r[132], data.empty() ? 0 : 1);
        SetLe32(&r[140], static_cast<uint32_t>(data.size()));
        SetLe32(&r[152], static_cast<uint32_t>(r.size()));
        std::copy(data.begin(), data.end(), r.begin() + 156);
        return r;
    }
    static std::vector<uint8_t> ControllerList(uint16_t cntlid)
    {
        std::vector<uint8_t> l(4, 0);
        SetLe16(&l[0], 1);
        SetLe16(&l[2], cntlid);
        return l;
    }
    // Each capsule the controller saw: opcode, NSID and CDW10.
    std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> Seen() const
    {
        std::vector<std::tuple<uint8_t, uint32_t, uint32_t>> s;
        for (const Capsule& c : ctl.seen) s.emplace_back(c.opcode(), c.nsid(), c.cdw(10));
        return s;
    }
    uint64_t BusChanges() { return g7::StorportCountersOf(adapter_).bus_changes; }
    // Storport serves the adapter: a request passes through to the controller.
    void ExpectStorportServes()
    {
        auto r = Run(Admin(0x06, 0, 1, std::vector<uint8_t>(4096 + 100, 0)));
        ASSERT_TRUE(r) << "Storport held the request";
        EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    }

    // Answers the capsules the controller held (none of them moves data).
    void ReleaseHeld()
    {
        while (!ctl.held.empty()) {
            const Capsule c = ctl.held.front();
            ctl.held.pop_front();
            std::vector<uint8_t> to_host;
            Deliver(ctl.Answer(c, &to_host));
        }
    }

    NvmeTargetSlot* slot_ = nullptr;
};

using Capsules = std::vector<std::tuple<uint8_t, uint32_t, uint32_t>>;

TEST_F(NvmfNamespaceChangeTest, FormatHoldsTheNamespacesReidentifiesThemAndReleasesThem)
{
    struct Case {
        const char* name;
        uint32_t nsid;
        Capsules capsules;   // after the Format NVM
        bool held[2];        // while the Format NVM waits for its answer
    };
    const Case cases[] = {
        {"all namespaces", 0xFFFFFFFF, {{0x06, 0, 1}, {0x06, 1, 0}, {0x06, 2, 0}}, {true, true}},
        {"namespace 2", 2, {{0x06, 0, 1}, {0x06, 2, 0}}, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl.seen.clear();
        ctl.withhold = true;
        const uint64_t changes = BusChanges();
        const g7::StorportTicket t = Submit(Admin(0x80, c.nsid, 0));
        ASSERT_TRUE(PumpUntil([&] { return !ctl.held.empty(); }));
        for (int i = 0; i < 2; i++) EXPECT_EQ(slot_->Namespaces[i]->UsableState, c.held[i] ? 2u : 1u) << i;
        EXPECT_EQ(ext_->FormatState, 0x92u);
        EXPECT_GT(BusChanges(), changes) << "the held namespaces are reported gone";
        ctl.withhold = false;
        ReleaseHeld();
        ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, t); }));
        auto r = g7::StorportWait(adapter_, t, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ReturnCode(*r), 0u);
        Capsules expected = {{0x80, c.nsid, 0}};
        expected.insert(expected.end(), c.capsules.begin(), c.capsules.end());
        EXPECT_EQ(Seen(), expected);
        for (int i = 0; i < 2; i++) EXPECT_EQ(slot_->Namespaces[i]->UsableState, 1u) << i;
        EXPECT_EQ(ext_->FormatState, 0u);
        ExpectStorportServes();
    }
}

// The connection goes while the Format NVM waits for its answer: the request ends with the
// reset, nothing stays held and the adapter is not left busy.
TEST_F(NvmfNamespaceChangeTest, AFormatEndedByAResetLeavesNothingHeldOrBusy)
{
    ctl.withhold = true;
    const g7::StorportTicket t = Submit(Admin(0x80, 0xFFFFFFFF, 0));
    ASSERT_TRUE(PumpUntil([&] { return !ctl.held.empty(); }));
    ASSERT_EQ(ext_->FormatState, 0x92u);
    ctl.held.clear();
    ctl.withhold = false;
    fake_->PeerDisconnect();
    ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, t); }, 40000));
    auto r = g7::StorportWait(adapter_, t, 0);
    ASSERT_TRUE(r);
    EXPECT_NE(r->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ext_->FormatState, 0u);
    const g7::StorportTicket next = Submit(Admin(0x06, 0, 1, std::vector<uint8_t>(4096 + 100, 0)));
    EXPECT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, next); }, 40000)) << "the adapter stayed busy";
    if (slot_->Namespaces[0] != nullptr) {
        for (int i = 0; i < 2; i++) EXPECT_EQ(slot_->Namespaces[i]->UsableState, 1u) << i;
    }
}

// The connection goes while the detach a delete of an attached namespace sends first waits
// for its answer: the request ends with the reset, the namespace is not held for good, its
// unit takes requests and the delete's controller list does not outlive it.
TEST_F(NvmfNamespaceChangeTest, ADeleteEndedByAResetLeavesNothingHeld)
{
    ctl.withhold = true;
    const g7::StorportTicket t = Submit(Admin(0x0D, 1, 1));
    ASSERT_TRUE(PumpUntil([&] { return !ctl.held.empty(); }));
    ASSERT_EQ(ctl.held.front().opcode(), 0x15);
    ASSERT_TRUE(g7::StorportUnitStateOf(adapter_, 0, 0, 0).busy);
    ctl.held.clear();
    ctl.withhold = false;
    fake_->PeerDisconnect();
    ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, t); }, 40000));
    auto r = g7::StorportWait(adapter_, t, 0);
    ASSERT_TRUE(r);
    EXPECT_NE(r->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r->data[52], 0x0D) << "the request came back rewritten";
    EXPECT_FALSE(g7::StorportUnitStateOf(adapter_, 0, 0, 0).busy) << "the unit's requests are held for good";
    if (slot_->Namespaces[0] != nullptr) {
        EXPECT_NE(slot_->Namespaces[0]->UsableState, 2u) << "the namespace stays held";
    }
    EXPECT_EQ(g7::PoolLiveCount(machine_, 'lcvN'), 0u) << "the controller list outlived the request";
}

// The controller's Identify after the format cannot go out: its registration is refused
// (which ends the connection too), or the admin queue is full. The request ends once,
// with an error (a BUSY would have Storport send the whole Format NVM again), what the
// format held serves again, and the driver reads nothing of the ended request's extension.
TEST_F(NvmfNamespaceChangeTest, AReidentifyThatCannotGoOutEndsTheFormatOnce)
{
    // The refused registration ends the connection: it comes last.
    for (const bool registrationRefused : {false, true}) {
        SCOPED_TRACE(registrationRefused ? "registration refused" : "admin queue full");
        ctl.seen.clear();
        ctl.withhold = true;
        const g7::StorportTicket t = Submit(Admin(0x80, 0xFFFFFFFF, 0));
        ASSERT_TRUE(PumpUntil([&] { return !ctl.held.empty(); }));
        ASSERT_EQ(ext_->FormatState, 0x92u);
        ctl.withhold = false;
        NvmeQueueInfo* admin = &slot_->Queues[0];
        const ULONG limit = admin->InFlightLimit;
        if (registrationRefused)
            g7::InjectFault(machine_, "FakeNdk.BuildLam", {.skip = 0, .count = 0, .status = STATUS_INSUFFICIENT_RESOURCES});
        else
            admin->InFlightLimit = 0;
        ReleaseHeld();
        ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, t); }));
        g7::ClearFaults(machine_);
        admin->InFlightLimit = limit;
        auto r = g7::StorportWait(adapter_, t, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->srb_status, SRB_STATUS_ERROR);
        EXPECT_EQ(Seen(), (Capsules{{0x80, 0xFFFFFFFF, 0}})) << "one Format NVM, no Identify";
        EXPECT_EQ(ext_->FormatState, 0u);
        for (int i = 0; i < 2; i++) EXPECT_EQ(slot_->Namespaces[i]->UsableState, 1u) << i;
        // The ended connection leaves the target to its reset: no more of it here.
        if (!registrationRefused) ExpectStorportServes();
    }
}

// A format that leaves a namespace in a format the driver does not serve (a block size
// outside 512 B to 64 KiB, or metadata with each block) takes it out of service, as the
// start would have: its reads and writes could not be sized or described.
TEST_F(NvmfNamespaceChangeTest, AFormatToAnUnservedBlockFormatTakesTheNamespaceOutOfService)
{
    struct Case {
        const char* name;
        uint8_t lbads;
        uint16_t ms;
    };
    const Case cases[] = {{"2^40-byte blocks", 40, 0}, {"metadata", 9, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteRelease(&slot_->Namespaces[1]->UsableState, 1);  // a scan may still be reading it
        ctl.namespaces[1].lbads = c.lbads;
        ctl.namespaces[1].ms = c.ms;
        auto r = Run(Admin(0x80, 2, 0));
        ASSERT_TRUE(r);
        EXPECT_EQ(ReturnCode(*r), 0u);
        EXPECT_NE(slot_->Namespaces[1]->UsableState, 1u) << "served in a format the start refuses";
        ctl.namespaces[1].lbads = 9;
        ctl.namespaces[1].ms = 0;
    }
}

TEST_F(NvmfNamespaceChangeTest, FormatRefusals)
{
    struct Case {
        const char* name;
        uint32_t nsid;
        uint8_t oacs;
        uint32_t code;
    };
    const Case cases[] = {
        {"NSID 0", 0, 0xA, 19},
        {"NSID past NN", 9, 0xA, 19},
        {"no Format NVM in OACS", 1, 0x8, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        slot_->ControllerData[NVME_IDCTRL_OACS] = c.oacs;
        auto r = Run(Admin(0x80, c.nsid, 0));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ReturnCode(*r), c.code);
        EXPECT_EQ(ext_->FormatState, 0u) << "a refused format leaves nothing pending";
        EXPECT_TRUE(ctl.seen.empty());
    }
    slot_->ControllerData[NVME_IDCTRL_OACS] = 0xA;
    // The controller refuses the format: the namespaces serve again, the request carries its status.
    ctl.next_status[0x80] = 0x0A;
    auto r = Run(Admin(0x80, 0xFFFFFFFF, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(ReturnCode(*r), 0u);
    EXPECT_EQ((Le16(&r->data[116 + 14]) >> 1) & 0xFF, 0x0A);
    for (int i = 0; i < 2; i++) EXPECT_EQ(slot_->Namespaces[i]->UsableState, 1u) << i;
    EXPECT_FALSE(g7::StorportAdapterHoldOf(adapter_).busy) << "the logical units' requests are held for good";
    ExpectStorportServes();
}

TEST_F(NvmfNamespaceChangeTest, DeletingAnAttachedNamespaceDetachesItFirst)
{
    auto r = Run(Admin(0x0D, 2, 1));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(ReturnCode(*r), 0u);
    EXPECT_EQ(Seen(), (Capsules{{0x15, 2, 1}, {0x0D, 2, 1}}));
    ASSERT_EQ(ctl.seen.size(), 2u);
    EXPECT_EQ(ctl.seen[0].data, ControllerList(kCntlid)) << "this controller detached";
    EXPECT_EQ(slot_->Namespaces[1]->Nsid, 0u) << "the record is cleared";
    EXPECT_EQ(slot_->NamespaceCount, 1u);
    EXPECT_EQ(slot_->UsableNamespaces, 1u);
    EXPECT_EQ(slot_->Namespaces[0]->UsableState, 1u);
    ExpectStorportServes();
}

TEST_F(NvmfNamespaceChangeTest, AFailedDetachLeavesTheNamespaceServing)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> request;
    };
    const Case cases[] = {
        {"delete", Admin(0x0D, 2, 1)},
        {"detach", Admin(0x15, 2, 1, ControllerList(kCntlid))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl.seen.clear();
        ctl.next_status[0x15] = 0x0002;
        auto r = Run(c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(ReturnCode(*r), 1u);
        EXPECT_EQ(Seen(), (Capsules{{0x15, 2, 1}})) << "no delete after a failed detach";
        EXPECT_EQ(slot_->Namespaces[1]->UsableState, 1u);
        EXPECT_EQ(slot_->Namespaces[1]->PendingChange, 0u);
        EXPECT_EQ(slot_->Namespaces[1]->State, 2u);
        ExpectStorportServes();
    }
}

TEST_F(NvmfNamespaceChangeTest, ACreatedNamespaceServesOnlyOnceAttachedAndIdentified)
{
    // Too little create data: refused before anything goes out.
    auto short_create = Run(Admin(0x0D, 0, 0, std::vector<uint8_t>(4095, 0)));
    ASSERT_TRUE(short_create);
    EXPECT_EQ(ReturnCode(*short_create), 4u);
    EXPECT_TRUE(ctl.seen.empty());

    std::vector<uint8_t> create(4096, 0);
    SetLe64(&create[0], 0x400);
    ctl.dw0_by_opcode[0x0D] = 5;
    auto created = Run(Admin(0x0D, 0, 0, create));
    ASSERT_TRUE(created);
    EXPECT_EQ(ReturnCode(*created), 0u);
    NvmeNamespaceRecord* ns = slot_->Namespaces[2];
    EXPECT_EQ(ns->Nsid, 5u);
    EXPECT_EQ(ns->State, 1u);
    EXPECT_EQ(ns->UsableState, 0u) << "allocated, not attached";
    EXPECT_EQ(Le64(ns->Identify), 0x400u);
    EXPECT_EQ(slot_->NamespaceCount, 3u);

    ctl.seen.clear();
    ctl.namespaces.push_back({5, 0x400, 12, 0});
    const uint64_t changes = BusChanges();
    auto attached = Run(Admin(0x15, 5, 0, ControllerList(kCntlid)));
    ASSERT_TRUE(attached);
    EXPECT_EQ(ReturnCode(*attached), 0u);
    EXPECT_EQ(Seen(), (Capsules{{0x15, 5, 0}, {0x06, 5, 0}}));
    EXPECT_EQ(ns->State, 2u);
    EXPECT_EQ(ns->UsableState, 1u);
    EXPECT_EQ(ns->Identify[130], 12) << "the Identify data the controller answered";
    EXPECT_EQ(slot_->UsableNamespaces, 3u);
    EXPECT_GT(BusChanges(), changes);

    // A namespace attached in a format the driver does not serve (metadata with each
    // block) stays out of service, as the start would have left it.
    ctl.dw0_by_opcode[0x0D] = 6;
    ASSERT_EQ(ReturnCode(*Run(Admin(0x0D, 0, 0, create))), 0u);
    ctl.namespaces.push_back({6, 0x400, 9, 8});
    auto attached6 = Run(Admin(0x15, 6, 0, ControllerList(kCntlid)));
    ASSERT_TRUE(attached6);
    EXPECT_EQ(ReturnCode(*attached6), 0u);
    EXPECT_EQ(slot_->Namespaces[3]->Nsid, 6u);
    EXPECT_EQ(slot_->Namespaces[3]->State, 2u);
    EXPECT_EQ(slot_->Namespaces[3]->UsableState, 0u) << "served in a format the start refuses";
    EXPECT_EQ(slot_->UsableNamespaces, 3u);

    // Attach of an NSID the target has no record of.
    auto unknown = Run(Admin(0x15, 9, 0, ControllerList(kCntlid)));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(ReturnCode(*unknown), 23u);
}

}  // namespace
}  // namespace nvmf_test

namespace nvmf_test {
namespace {

// An attachment command whose controller list names only other controllers changes
// nothing of this controller's namespaces: a detach leaves the disk serving, an attach
// sends no Identify and leaves the namespace unattached.
TEST_F(NvmfNamespaceChangeTest, AttachmentsForOtherControllersLeaveThisOnesNamespacesAlone)
{
    NvmeNamespaceRecord* created = slot_->Namespaces[2];
    created->Nsid = 5;
    created->State = 1;
    slot_->NamespaceCount = 3;
    ctl.namespaces.push_back({5, 0x400, 12, 0});
    // Two entries, neither this controller (0x21), padded to whole words.
    const std::vector<uint8_t> both = {2, 0, 0x99, 0, 0x20, 0, 0, 0};
    struct Case {
        const char* name;
        uint32_t nsid, sel;
        std::vector<uint8_t> list;
        uint32_t state, usable;
    };
    const Case cases[] = {
        {"detach, one other", 2, 1, ControllerList(0x99), 2, 1},
        {"detach, two others", 2, 1, both, 2, 1},
        {"attach, one other", 5, 0, ControllerList(0x99), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctl.seen.clear();
        auto r = Run(Admin(0x15, c.nsid, c.sel, c.list));
        ASSERT_TRUE(r);
        EXPECT_EQ(ReturnCode(*r), 0u);
        EXPECT_EQ(Seen(), (Capsules{{0x15, c.nsid, c.sel}})) << "nothing after the attachment";
        uint32_t index = 0;
        while (index < 3 && slot_->Namespaces[index]->Nsid != c.nsid) index++;
        ASSERT_LT(index, 3u);
        EXPECT_EQ(slot_->Namespaces[index]->State, c.state);
        EXPECT_EQ(slot_->Namespaces[index]->UsableState, c.usable);
        EXPECT_EQ(slot_->Namespaces[index]->PendingChange, 0u);
    }
    EXPECT_EQ(slot_->UsableNamespaces, 2u);
    ExpectStorportServes();
}

// A hold by hand (0xE000200C) on a target that is then removed leaves nothing held: the
// next hold and the next Format NVM of another target are taken.
TEST_F(NvmfNamespaceChangeTest, AHoldDiesWithItsTarget)
{
    std::vector<uint8_t> hold(156, 0);
    Header(hold);
    SetLe32(&hold[16], NVME_IOCTL_DETACH_NAMESPACES);
    SetLe32(&hold[56], 0xFFFFFFFF);
    auto held = Run(hold);
    ASSERT_TRUE(held);
    ASSERT_EQ(ReturnCode(*held), 0u);
    ASSERT_EQ(ext_->FormatState, 0x91u);
    const std::vector<uint8_t> remove = RemoveRequest();
    auto removed = Run(remove);
    ASSERT_TRUE(removed);
    ASSERT_EQ(ReturnCode(*removed), 0u);
    machine_.Drain();
    EXPECT_EQ(ext_->FormatState, 0u) << "the hold outlived its target";
    // Another target takes the slot; its Format NVM is sent.
    ctl = ScriptedController{};
    ASSERT_TRUE(AddTargetAndSettle(kDiscoveryNqn, kTestHostNqn));
    ctl.oacs = 0x8 | 0x2;
    ctl.nn = 8;
    slot_->ControllerData[NVME_IDCTRL_OACS] = ctl.oacs;
    SetLe32(&slot_->ControllerData[NVME_IDCTRL_NN], ctl.nn);
    ctl.seen.clear();
    auto format = Run(Admin(0x80, 0xFFFFFFFF, 0));
    ASSERT_TRUE(format);
    EXPECT_NE(ReturnCode(*format), 8u) << "refused for a state the removed target left";
    ASSERT_FALSE(ctl.seen.empty());
    EXPECT_EQ(ctl.seen[0].opcode(), 0x80);
}

// A hold (0xE000200C) or a release (0xE0002008) by hand that meets a target whose
// submissions have ended (a removal frees its namespace records next) writes none of its
// records: each is refused, and the removal ends the hold with the target.
TEST_F(NvmfNamespaceChangeTest, AHoldOrReleaseByHandLeavesAGoingTargetsRecordsAlone)
{
    auto byHand = [&](ULONG code) {
        std::vector<uint8_t> r(156, 0);
        Header(r);
        SetLe32(&r[16], code);
        SetLe32(&r[56], 0xFFFFFFFF);
        return Run(r);
    };
    auto usable = [&] {
        return std::vector<ULONG>{ULONG(ReadAcquire(&slot_->Namespaces[0]->UsableState)),
                                  ULONG(ReadAcquire(&slot_->Namespaces[1]->UsableState))};
    };
    NVMeEndTargetSubmissions(ext_, 0, SRB_STATUS_NO_DEVICE);
    auto refused = byHand(NVME_IOCTL_DETACH_NAMESPACES);
    ASSERT_TRUE(refused);
    EXPECT_EQ(ReturnCode(*refused), NVME_PT_NOT_CONNECTED);
    EXPECT_EQ(ext_->FormatState, 0u);
    EXPECT_EQ(usable(), (std::vector<ULONG>{1, 1})) << "a going target's records were held";
    NVMeReopenTargetSubmissions(slot_);
    auto held = byHand(NVME_IOCTL_DETACH_NAMESPACES);
    ASSERT_TRUE(held);
    ASSERT_EQ(ReturnCode(*held), 0u);
    ASSERT_EQ(usable(), (std::vector<ULONG>{2, 2}));
    NVMeEndTargetSubmissions(ext_, 0, SRB_STATUS_NO_DEVICE);
    auto release = byHand(NVME_IOCTL_CLEAR_NAMESPACES);
    ASSERT_TRUE(release);
    EXPECT_EQ(ReturnCode(*release), NVME_PT_NOT_CONNECTED);
    EXPECT_EQ(usable(), (std::vector<ULONG>{2, 2})) << "a going target's records were released";
    NVMeReopenTargetSubmissions(slot_);
    auto released = byHand(NVME_IOCTL_CLEAR_NAMESPACES);
    ASSERT_TRUE(released);
    EXPECT_EQ(ReturnCode(*released), 0u);
    EXPECT_EQ(usable(), (std::vector<ULONG>{1, 1}));
    EXPECT_EQ(ext_->FormatState, 0u);
}

// A Format NVM whose own capsule cannot go out (the admin queue is full): the request ends
// as BUSY, so nothing of the format may stay behind: no namespace held, the format state
// idle (a retry is not told "a format runs"), and the adapter not left busy.
TEST_F(NvmfNamespaceChangeTest, AFormatThatCannotGoOutLeavesNothingHeldOrBusy)
{
    NvmeQueueInfo* admin = &slot_->Queues[0];
    const ULONG limit = admin->InFlightLimit;
    admin->InFlightLimit = 0;
    const g7::StorportTicket t = Submit(Admin(0x80, 0xFFFFFFFF, 0));
    PumpUntil([&] { return g7::StorportEnded(adapter_, t); }, 20);
    admin->InFlightLimit = limit;
    ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, t); }, 40000));
    EXPECT_EQ(ext_->FormatState, 0u) << "the refused format stays 'running'";
    for (int i = 0; i < 2; i++) EXPECT_EQ(slot_->Namespaces[i]->UsableState, 1u) << i;
    EXPECT_FALSE(g7::StorportAdapterHoldOf(adapter_).busy) << "the logical units' requests are held for good";
    ExpectStorportServes();
}

// A detach whose capsule cannot go out at once (the admin queue is full: Storport is told
// BUSY and sends the request again): the first try must leave nothing behind, so that the
// second detaches the namespace: not held for good, its unit not left busy. A delete of
// an attached namespace (a detach first) likewise, and leaves no controller list behind.
TEST_F(NvmfNamespaceChangeTest, ADetachThatCannotGoOutAtOnceIsNotHeldForGood)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> request;
    };
    const Case cases[] = {
        {"detach", Admin(0x15, 2, 1, ControllerList(kCntlid))},
        {"delete of an attached namespace", Admin(0x0D, 1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NvmeQueueInfo* admin = &slot_->Queues[0];
        const ULONG limit = admin->InFlightLimit;
        admin->InFlightLimit = 0;
        const g7::StorportTicket t = Submit(c.request);
        PumpUntil([] { return false; }, 20);
        admin->InFlightLimit = limit;
        ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, t); }, 40000));
        auto r = g7::StorportWait(adapter_, t, 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(ReturnCode(*r), 0u);
        const UCHAR lun = c.request[52] == 0x15 ? 1 : 0;
        EXPECT_FALSE(g7::StorportUnitStateOf(adapter_, 0, 0, lun).busy) << "the unit's requests are held for good";
        EXPECT_NE(slot_->Namespaces[lun]->UsableState, 2u) << "the namespace stays held";
    }
}

}  // namespace
}  // namespace nvmf_test
