// The pass-through's checks, each return code at its boundary, on a connected controller;
// lengths the caller states past the SRB's own buffer are refused before anything is
// registered, and the length an answer claims stays within it; asynchronous event requests are counted while outstanding; targets are
// added once per subsystem NQN (case-sensitive) and at most 64; remove of a bad or free
// index.
#include <atomic>
#include <thread>

#include "scripted_controller.h"

namespace nvmf_test {
namespace {

struct Req {
    uint8_t opcode;
    uint32_t qid = 0;
    uint32_t size = 156;        // the SRB's buffer
    uint32_t return_length = 0;  // 0: the buffer's size
    uint32_t data_length = 0;
    uint32_t direction = 0;
    uint32_t cdw10 = 0, cdw11 = 0, cdw12 = 0;
    uint32_t nsid = 0;
};

std::vector<uint8_t> Build(const Req& q)
{
    std::vector<uint8_t> r(q.size, 0);
    SetLe32(&r[0], 28);
    memcpy(&r[4], "NvmeMini", 8);
    SetLe32(&r[16], NVME_IOCTL_PASS_THROUGH);
    SetLe32(&r[24], q.size - 28);
    r[52] = q.opcode;
    SetLe32(&r[56], q.nsid);
    SetLe32(&r[92], q.cdw10);
    SetLe32(&r[96], q.cdw11);
    SetLe32(&r[100], q.cdw12);
    SetLe32(&r[132], q.direction);
    SetLe32(&r[136], q.qid);
    SetLe32(&r[140], q.data_length);
    SetLe32(&r[148], 0);
    if (q.size >= 156) SetLe32(&r[152], q.return_length != 0 ? q.return_length : q.size);
    return r;
}

class NvmfPassThroughTest : public NvmfConnectedTest {
protected:
    void SetUp() override
    {
        NvmfConnectedTest::SetUp();
        if (HasFatalFailure()) return;
        slot_ = &ext_->Targets[0];
    }
    void Capabilities(uint8_t oacs, uint8_t avscc, uint8_t nvscc, uint8_t aerl = 3)
    {
        slot_->ControllerData[NVME_IDCTRL_OACS] = oacs;
        slot_->ControllerData[NVME_IDCTRL_AVSCC] = avscc;
        slot_->ControllerData[NVME_IDCTRL_NVSCC] = nvscc;
        slot_->ControllerData[NVME_IDCTRL_AERL] = aerl;
    }
    NvmeTargetSlot* slot_ = nullptr;
};

TEST_F(NvmfPassThroughTest, EachReturnCodeAtItsBoundary)
{
    // A namespace of 512-byte blocks behind LUN 0 for Compare.
    NvmeNamespaceRecord* ns = slot_->Namespaces[0];
    ns->Nsid = 1;
    ns->State = 2;
    ns->UsableState = 1;
    ns->Identify[NVME_IDNS_LBAF + 2] = 9;
    struct Case {
        const char* what;
        Req req;
        uint8_t oacs, avscc, nvscc;
        uint32_t code;
    };
    const Case cases[] = {
        {"155 bytes", {0x00, 1, 155}, 0, 0, 0, 4},
        {"156 bytes, Flush", {0x00, 1, 156}, 0, 0, 0, 0},
        {"Read is not passed", {0x02, 1, 156}, 0, 0, 0, 7},
        {"Write is not passed", {0x01, 1, 156}, 0, 0, 0, 7},
        {"NVM opcode 0x03", {0x03, 1, 156}, 0, 0, 0, 10},
        {"NVM vendor without NVSCC", {0x81, 1, 156}, 0, 0, 0, 12},
        {"Compare short data", {0x05, 1, 156 + 512, 0, 511, 0, 0, 0, 0, 1}, 0, 0, 0, 4},
        {"Compare one block", {0x05, 1, 156 + 512, 0, 512, 0, 0, 0, 0, 1}, 0, 0, 0, 0},
        {"Compare unknown namespace", {0x05, 1, 156 + 512, 0, 512, 0, 0, 0, 0, 9}, 0, 0, 0, 16},
        {"Dataset Management", {0x09, 1, 156 + 16, 0, 15}, 0, 0, 0, 4},
        {"queue creation", {0x01, 0, 156}, 0, 0, 0, 6},
        {"Abort", {0x08, 0, 156}, 0, 0, 0, 6},
        {"Get Log Page NUMD 0, 159", {0x02, 0, 160, 159}, 0, 0, 0, 5},
        {"Get Log Page NUMD 0, 160", {0x02, 0, 160, 160}, 0, 0, 0, 0},
        {"Get Log Page, largest NUMD", {0x02, 0, 160, 160, 0, 0, 0xFFFF0000, 0xFFFF}, 0, 0, 0, 5},
        {"Identify 4251", {0x06, 0, 4252, 4251}, 0, 0, 0, 5},
        {"Identify 4252", {0x06, 0, 4252, 4252}, 0, 0, 0, 0},
        {"Set Features Number of Queues", {0x09, 0, 156, 0, 0, 0, 7}, 0, 0, 0, 6},
        {"Set Features LBA Range 63", {0x09, 0, 220, 0, 63, 0, 3}, 0, 0, 0, 4},
        {"Get Features LBA Range 219", {0x0A, 0, 220, 219, 0, 0, 3}, 0, 0, 0, 5},
        {"Get Features other", {0x0A, 0, 156, 0, 0, 0, 4}, 0, 0, 0, 0},
        {"Namespace Management without OACS", {0x0D, 0, 156}, 0x7, 0, 0, 6},
        {"Firmware Commit without OACS", {0x10, 0, 156}, 0xB, 0, 0, 6},
        {"Firmware Commit", {0x10, 0, 156}, 0x4, 0, 0, 0},
        {"Firmware Download short", {0x11, 0, 164, 0, 7, 0, 1}, 0x4, 0, 0, 4},
        {"Format NVM without OACS", {0x80, 0, 156}, 0xD, 0, 0, 6},
        {"Security Send without OACS", {0x81, 0, 156}, 0xE, 0, 0, 6},
        {"Security Receive short", {0x82, 0, 200, 0, 0, 0, 0, 45}, 0x1, 0, 0, 5},
        {"admin opcode 0x03", {0x03, 0, 156}, 0, 0, 0, 9},
        {"admin vendor without AVSCC", {0xC0, 0, 156}, 0, 0, 0, 11},
        {"vendor, no length", {0xC5, 0, 156, 0, 0, 1, 0}, 0, 1, 0, 21},
        {"vendor, bad direction", {0xC5, 0, 156, 0, 0, 3, 1}, 0, 1, 0, 13},
        {"vendor in, short data", {0xC5, 0, 172, 0, 15, 1, 4}, 0, 1, 0, 4},
        {"vendor out, short return", {0xC5, 0, 172, 171, 0, 2, 4}, 0, 1, 0, 5},
        {"vendor out", {0xC5, 0, 172, 172, 0, 2, 4}, 0, 1, 0, 0},
        {"NVM vendor in", {0x81, 1, 160, 0, 4, 1, 1}, 0, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Capabilities(c.oacs, c.avscc, c.nvscc);
        auto r = Run(Build(c.req));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(ReturnCode(*r), c.code);
    }
    // Nothing left behind on the admin queue.
    EXPECT_EQ(slot_->Queues[0].Outstanding, 0);
}

TEST_F(NvmfPassThroughTest, LengthsPastTheSrbAreRefusedAndNothingIsRegisteredForThem)
{
    Capabilities(0x5 | 0x1, 1, 0);
    struct Case {
        const char* what;
        Req req;
        uint32_t code;
    };
    const Case cases[] = {
        // The request claims a return buffer larger than the SRB's.
        {"Get Log Page, claimed 1 MiB", {0x02, 0, 200, 0x100000, 0, 0, 0xFFFF0000 & (0x3FFFFu << 16)}, 5},
        {"vendor out, claimed 4 KiB", {0xC5, 0, 200, 4252, 0, 2, 1024}, 5},
        // The data length is claimed past the SRB: not described.
        {"vendor in, 4 KiB in 200 bytes", {0xC5, 0, 200, 0, 4096, 1, 1024}, 15},
        // Five bytes are described as eight: three would lie past a 161-byte SRB.
        {"Security Send of 5 bytes in 161", {0x81, 0, 161, 0, 5, 0, 0, 5}, 15},
        {"Firmware Download, 4 KiB in 200 bytes", {0x11, 0, 200, 0, 4096, 0, 1023}, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t registrations = fake_->Count("FastRegister");
        auto r = Run(Build(c.req));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(ReturnCode(*r), c.code);
        EXPECT_EQ(fake_->Count("FastRegister"), registrations) << "a region was registered";
    }
    // Every region the controller was given lies within its request's buffer.
    const size_t before = fake_->Count("FastRegister");
    auto ok = Run(Build({0xC5, 0, 172, 172, 0, 2, 4}));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ReturnCode(*ok), 0u);
    EXPECT_EQ(fake_->Count("FastRegister"), before + 1);
    EXPECT_EQ(ctl.seen.back().length, 16u);
}

// The length a passed command answers with is never past the SRB's own buffer: a write
// (direction 1) answers the header and one byte more, which a 156-byte SRB does not have.
TEST_F(NvmfPassThroughTest, TheAnsweredLengthStaysWithinTheSrb)
{
    struct Case {
        const char* what;
        Req req;
        uint32_t length;
    };
    const Case cases[] = {
        {"Flush, direction 1, 156 bytes", {0x00, 1, 156, 0, 0, 1}, 156},
        {"Flush, direction 1, 200 bytes", {0x00, 1, 200, 0, 0, 1}, 157},
        {"Flush, direction 2, 180 of 200 bytes", {0x00, 1, 200, 180, 0, 2}, 180},
        {"Flush, no direction, 156 bytes", {0x00, 1, 156, 0, 0, 0}, 156},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = Run(Build(c.req));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(ReturnCode(*r), 0u);
        EXPECT_EQ(r->data_transfer_length, c.length);
    }
}

TEST_F(NvmfPassThroughTest, AsynchronousEventRequestsCountWhileOutstanding)
{
    Capabilities(0, 0, 0, /*aerl=*/1);
    ctl.withhold = true;
    std::vector<g7::StorportTicket> tickets;
    for (int i = 0; i < 2; i++) tickets.push_back(Submit(Build({0x0C, 0, 156})));
    PumpUntil([&] { return ctl.held.size() == 2; });
    // AERL 1 allows two outstanding: the third is refused.
    auto refused = Run(Build({0x0C, 0, 156}));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(ReturnCode(*refused), 22u);
    // One completes: one more may go.
    std::vector<uint8_t> ignored;
    Deliver(ctl.Answer(ctl.held[0], &ignored));
    ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, tickets[0]); }));
    Submit(Build({0x0C, 0, 156}));
    PumpUntil([&] { return ctl.held.size() == 3; });
    EXPECT_EQ(ctl.held.size(), 3u);
    // The removal ends the outstanding ones.
    Remove();
}

// An AER whose capsule cannot go out (Storport sends it again after the BUSY) gives its
// count back: the limit counts only requests the controller holds.
TEST_F(NvmfPassThroughTest, AnAsynchronousEventRequestThatCannotGoOutGivesItsCountBack)
{
    Capabilities(0, 0, 0, /*aerl=*/0);
    ctl.withhold = true;
    g7::InjectFault(machine_, "FakeNdk.BuildLam", {.skip = 0, .count = 1, .status = STATUS_INSUFFICIENT_RESOURCES});
    const g7::StorportTicket t = Submit(Build({0x0C, 0, 156}));
    ASSERT_TRUE(PumpUntil([&] { return ctl.held.size() == 1 || g7::StorportEnded(adapter_, t); }));
    g7::ClearFaults(machine_);
    EXPECT_EQ(ctl.held.size(), 1u) << "the AER sent again was refused by a count its first try kept";
    EXPECT_EQ(slot_->AsyncEventsPassedThrough, 1u);
    Remove();
}

// A reset taken on another processor clears the target's ready mark while a pass-through
// request reads it: nothing but the driver's own locks orders the two (the test's hand-offs
// are relaxed on purpose, and the resetting thread stays on its processor until the
// request has been answered), so the mark is read as the reset writes it. Whether the
// platform's own scheduling happens to order them varies: a few rounds show it.
TEST_F(NvmfPassThroughTest, APassThroughBesideAResetOnAnotherProcessor)
{
    for (int round = 0; round < 4; round++) {
        machine_.Drain();
        std::atomic<bool> reset{false}, ended{false};
        std::thread resetter([&] {
            g7::MachineScope scope(machine_, 1);
            NVMeResetController(ext_, nullptr, 0, 0);
            reset.store(true, std::memory_order_relaxed);
            while (!ended.load(std::memory_order_relaxed)) std::this_thread::yield();
        });
        while (!reset.load(std::memory_order_relaxed)) std::this_thread::yield();
        const g7::StorportTicket request = Submit(Build({0x00, 1, 156}));
        // The target is not ready: the port's DPC refuses the request at once, with no
        // time passing (the resetting thread still counts as running, so time would not).
        for (int spins = 0; spins < 1000000 && !g7::StorportEnded(adapter_, request); spins++)
            std::this_thread::yield();
        ended.store(true, std::memory_order_relaxed);
        resetter.join();
        const auto done = Finish(request, 400000);
        ASSERT_TRUE(done.has_value()) << "the pass-through never ended";
        const uint32_t code = ReturnCode(*done);
        EXPECT_TRUE(code == NVME_PT_SUCCESS || code == NVME_PT_NOT_CONNECTED) << code;
        ASSERT_TRUE(PumpUntil([&] { return __atomic_load_n(&slot_->Ready, __ATOMIC_ACQUIRE) != 0; }, 400000))
            << "the target does not serve after the reset";
    }
}

TEST_F(NvmfPassThroughTest, SignatureAndControlCodes)
{
    auto bad = Build({0x00, 1, 156});
    memcpy(&bad[4], "NvmeMinj", 8);
    auto r = Run(bad);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(ReturnCode(*r), 3u);
    auto unknown = Build({0x00, 1, 156});
    SetLe32(&unknown[16], 0xE0002010);
    r = Run(unknown);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->srb_status, SRB_STATUS_INVALID_REQUEST);
    // The header's length past the SRB.
    auto longer = Build({0x00, 1, 156});
    SetLe32(&longer[24], 200);
    r = Run(longer);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->srb_status, SRB_STATUS_ERROR);
}

TEST_F(NvmfPassThroughTest, RemoveOfBadFreeAndConnectedIndexes)
{
    struct Case {
        uint32_t index;
        uint32_t code;
    };
    for (const Case& c : {Case{64, 1}, Case{5, 0}}) {
        auto q = AddRequest(kDiscoveryNqn, kTestHostNqn, 0);
        q[52] = 0xC3;
        SetLe32(&q[156 + 540], c.index);
        auto r = Run(q);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(ReturnCode(*r), c.code) << c.index;
    }
    EXPECT_EQ(ext_->TargetInfo[0].Flags, 6) << "the others are untouched";
    auto q = AddRequest("", kTestHostNqn, 0);
    q[52] = 0xC3;
    SetLe32(&q[156 + 540], 0);
    auto r = Run(q);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(ReturnCode(*r), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&r->data[156 + 28]), kDiscoveryNqn);
    EXPECT_EQ(ext_->TargetInfo[0].Flags, 0);
    EXPECT_EQ(ext_->Targets[0].Queues, nullptr);
    EXPECT_EQ(fake_->Live(), 0) << "the admin queue's endpoint is closed";
}

TEST_F(NvmfDriverTest, TargetSlotsAreTakenOncePerNqnAndAtMost64)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    NvmeTargetDescriptor d{};
    strcpy(d.SubsystemNqn, "nqn.2026-01.test:a");
    NvmeTargetSlot* first = NVMeAddTarget(ext_, &d);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(d.TargetIndex, 0u);
    EXPECT_EQ(first->State, 0x20);
    EXPECT_EQ(NVMeAddTarget(ext_, &d), nullptr) << "duplicate";
    strcpy(d.SubsystemNqn, "NQN.2026-01.TEST:A");
    NvmeTargetSlot* other_case = NVMeAddTarget(ext_, &d);
    ASSERT_NE(other_case, nullptr) << "the comparison is case-sensitive";
    EXPECT_EQ(d.TargetIndex, 1u);
    for (int i = 2; i < 64; i++) {
        snprintf(d.SubsystemNqn, sizeof(d.SubsystemNqn), "nqn.2026-01.test:%d", i);
        ASSERT_NE(NVMeAddTarget(ext_, &d), nullptr) << i;
    }
    strcpy(d.SubsystemNqn, "nqn.2026-01.test:65th");
    EXPECT_EQ(NVMeAddTarget(ext_, &d), nullptr) << "65th";
    // A freed slot is taken again, the lowest first.
    FreeTargetInfo(ext_, other_case);
    EXPECT_EQ(NVMeAddTarget(ext_, &d), other_case);
    for (ULONG i = 0; i < 64; i++) FreeTargetInfo(ext_, &ext_->Targets[i]);
}

}  // namespace
}  // namespace nvmf_test
