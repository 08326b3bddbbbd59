// The command path on a connected admin queue: responses that name no outstanding
// command (short, CID past the depth, CID not in use) are dropped without moving the ring;
// a registration is invalidated locally unless the peer's Send with Invalidate named its
// own key; commands in flight stop at what the connection carries, the rest are busy and
// retried; the MDL of a pass-through buffer rounds its length up to four bytes.
#include <atomic>
#include <chrono>
#include <thread>

#include "scripted_controller.h"

namespace nvmf_test {
namespace {

class NvmfCommandPathTest : public NvmfControllerTest {
protected:
    void SetUp() override
    {
        NvmfControllerTest::SetUp();
        if (HasFatalFailure()) return;
        auto added = Run(AddRequest(kDiscoveryNqn, kTestHostNqn, 0));
        ASSERT_TRUE(added.has_value());
        ASSERT_EQ(ReturnCode(*added), 0u);
        queue_ = &ext_->Targets[0].Queues[0];
    }
    // A Get Features (no data) or Identify Controller (4 KiB to the host) pass-through.
    static std::vector<uint8_t> GetFeatures()
    {
        std::vector<uint8_t> r(156, 0);
        Header(r);
        r[52] = 0x0A;
        SetLe32(&r[92], 4);
        SetLe32(&r[152], 156);
        return r;
    }
    static std::vector<uint8_t> Identify()
    {
        std::vector<uint8_t> r(156 + 4096, 0);
        Header(r);
        r[52] = 0x06;
        SetLe32(&r[92], 1);
        SetLe32(&r[132], 2);
        SetLe32(&r[152], static_cast<uint32_t>(r.size()));
        return r;
    }
    std::vector<uint8_t> Response(uint16_t cid, uint16_t sqhd = 1)
    {
        std::vector<uint8_t> r(16, 0);
        SetLe16(&r[8], sqhd);
        SetLe16(&r[12], cid);
        return r;
    }
    NvmeQueueInfo* queue_ = nullptr;
};

TEST_F(NvmfCommandPathTest, ResponsesNamingNoOutstandingCommandAreDroppedAndTheRingStaysUsable)
{
    ctl.withhold = true;
    const g7::StorportTicket held = Submit(GetFeatures());
    ASSERT_TRUE(PumpUntil([&] { return ctl.held.size() == 1; }));
    const uint16_t cid = ctl.held[0].cid();
    const USHORT head = queue_->SqHead;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> shorter = Response(cid);
    shorter.resize(15);
    const Case cases[] = {
        {"15 bytes naming the outstanding CID", shorter},
        {"CID equal to the depth", Response(static_cast<uint16_t>(queue_->Depth))},
        {"CID 0xFFFF", Response(0xFFFF)},
        {"CID of a free entry", Response(static_cast<uint16_t>((cid + 1) % queue_->Depth))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LONG64 dropped = queue_->DroppedResponses;
        Deliver(c.bytes);
        machine_.Drain();
        EXPECT_EQ(queue_->DroppedResponses, dropped + 1);
        EXPECT_EQ(queue_->SqHead, head) << "only a matching response frees a ring slot";
        EXPECT_EQ(queue_->Outstanding, 1);
        EXPECT_FALSE(g7::StorportEnded(adapter_, held));
    }
    // The real response completes the command; the queue then serves the next one.
    Deliver(Response(cid));
    ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, held); }));
    ctl.withhold = false;
    auto next = Run(GetFeatures());
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(ReturnCode(*next), 0u);
    EXPECT_EQ(queue_->Outstanding, 0);
    EXPECT_NE(queue_->Rdma, nullptr);
    EXPECT_EQ(fake_->live_qps, 1) << "the connection stays up";
}

TEST_F(NvmfCommandPathTest, ARegistrationIsInvalidatedUnlessThePeerInvalidatedItsOwnKey)
{
    struct Case {
        const char* what;
        bool send_with_invalidate;
        bool own_key;
        int local_invalidates;
        LONG64 foreign;
    };
    const Case cases[] = {
        {"plain Send", false, false, 1, 0},
        {"Send with Invalidate of its key", true, true, 0, 0},
        {"Send with Invalidate of another key", true, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ctl.withhold = true;
        ctl.held.clear();
        const g7::StorportTicket t = Submit(Identify());
        ASSERT_TRUE(PumpUntil([&] { return ctl.held.size() == 1; }));
        const Capsule capsule = ctl.held[0];
        ASSERT_EQ(capsule.sgl_type, 0x4F);
        const size_t invalidates = fake_->Count("Invalidate");
        const LONG64 foreign = queue_->ForeignInvalidations;
        const uint32_t key = c.own_key ? capsule.key : capsule.key ^ 0x5A5A00;
        Deliver(Response(capsule.cid()), c.send_with_invalidate ? NDK_OP_TYPE_RECEIVE_AND_INVALIDATE : NDK_OP_TYPE_RECEIVE,
                key);
        ctl.withhold = false;
        ASSERT_TRUE(PumpUntil([&] { return g7::StorportEnded(adapter_, t); }));
        machine_.Drain();
        EXPECT_EQ(fake_->Count("Invalidate"), invalidates + static_cast<size_t>(c.local_invalidates));
        EXPECT_EQ(queue_->ForeignInvalidations, foreign + c.foreign);
    }
}

TEST_F(NvmfCommandPathTest, CommandsInFlightStopAtWhatTheConnectionCarries)
{
    // The admin queue: depth 32, so at most 31 capsules; the connection's 32 receives
    // and registrations allow as many.
    EXPECT_EQ(queue_->InFlightLimit, 31u);
    ctl.withhold = true;
    std::vector<g7::StorportTicket> tickets;
    for (int i = 0; i < 40; i++) tickets.push_back(Submit(GetFeatures()));
    PumpUntil([&] { return ctl.held.size() >= 31; }, 200);
    for (int i = 0; i < 50; i++) PumpOnce();
    EXPECT_EQ(ctl.held.size(), 31u) << "no more than the limit on the wire";
    EXPECT_EQ(queue_->Outstanding, 31);
    // Answered, the rest go out as slots free (Storport retries the busy ones).
    ctl.withhold = false;
    std::vector<uint8_t> ignored;
    for (const Capsule& c : ctl.held) Deliver(ctl.Answer(c, &ignored));
    ctl.held.clear();
    ASSERT_TRUE(PumpUntil([&] {
        for (auto t : tickets)
            if (!g7::StorportEnded(adapter_, t)) return false;
        return true;
    }, 20000));
    for (auto t : tickets) {
        auto r = g7::StorportWait(adapter_, t, 0);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(ReturnCode(*r), 0u);
    }
    EXPECT_EQ(queue_->Outstanding, 0);
}

// A queue closed while a command is being sent on it: the close waits for the sender to
// leave the endpoint, so the endpoint is never freed under it. The sender is held inside
// the endpoint library (while it maps the capsule) for as long as a close that does not
// wait would take to run to its end.
TEST_F(NvmfCommandPathTest, AQueueClosesOnlyOnceNoSenderIsInsideItsEndpoint)
{
    NvmeTargetSlot* slot = &ext_->Targets[0];
    slot->Runtime.Removing = 1;  // the close asks for no reset
    struct Race {
        NvmeDeviceExtension* extension;
        NvmeQueueInfo* queue;
        std::atomic<bool> armed{true}, in_send{false}, closed{false};
    } race{ext_, queue_};
    bool closed_under_sender = false;
    fake_->on_call = [&](const std::string& name) {
        if (name != "BuildLam" || !race.armed.exchange(false)) return;
        race.in_send = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (!race.closed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        closed_under_sender = race.closed;
    };
    auto closer = [](PVOID context) {
        auto* r = static_cast<Race*>(context);
        while (!r->in_send) std::this_thread::yield();
        NVMeRdmaDisconnectQueue(r->extension, r->queue);
        r->closed = true;
        PsTerminateSystemThread(STATUS_SUCCESS);
    };
    HANDLE handle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, closer, &race), STATUS_SUCCESS);
    PVOID thread = nullptr;
    ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr);
    ZwClose(handle);

    // A Get Features on the admin context, sent from here.
    NvmeCommandContext* context = slot->AdminContext;
    RtlZeroMemory(context, offsetof(NvmeCommandContext, ReservationData));
    context->DeviceExtension = ext_;
    context->OwnQueue = 1;
    context->SentQueueId = 0xFFFF;
    context->Completion = NVMeSyncCommandCallback;
    KeInitializeEvent(&context->Event, SynchronizationEvent, FALSE);
    context->SubmissionEntry[0] = 0x0A;
    SetLe32(&context->SubmissionEntry[40], 4);
    NVMeSubmitCommand(ext_, context, FALSE, FALSE);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    fake_->on_call = nullptr;
    EXPECT_TRUE(race.closed);
    EXPECT_FALSE(closed_under_sender) << "the endpoint closed while a send was inside it";
    EXPECT_EQ(queue_->Rdma, nullptr);
    // The command the closed queue carried ends as a flushed one.
    NVMeFlushOutstandingCommands(ext_, TRUE, SRB_STATUS_ERROR, 0);
}

TEST(NvmfPrepareMdl, LengthsRoundUpAndBuffersPastTwentySixPagesAreRefused)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    auto* context = static_cast<NvmeCommandContext*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(NvmeCommandContext), 'tsxT'));
    auto* buffer = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 28 * PAGE_SIZE, 'tsxT'));
    PUCHAR aligned = reinterpret_cast<PUCHAR>((reinterpret_cast<ULONG_PTR>(buffer) + PAGE_SIZE - 1) & ~ULONG_PTR{PAGE_SIZE - 1});
    struct Case {
        ULONG offset, length;
        bool ok;
        ULONG bytes;
        CSHORT size;
    };
    const Case cases[] = {
        {0, 6, true, 8, 56},
        {PAGE_SIZE - 4, 8, true, 8, 64},  // two pages
        {0, 26 * PAGE_SIZE, true, 26 * PAGE_SIZE, (26 + 6) * 8},
        {1, 26 * PAGE_SIZE, false, 0, 0},
        {0, 0, false, 0, 0},
    };
    for (const Case& c : cases) {
        memset(context, 0, sizeof(*context));
        EXPECT_EQ(NVMePrepareMDL(nullptr, context, aligned + c.offset, c.length) != FALSE, c.ok) << c.length;
        if (!c.ok) continue;
        EXPECT_EQ(MmGetMdlByteCount(context->DataMdl), c.bytes);
        EXPECT_EQ(context->DataMdl->Size, c.size);
        EXPECT_EQ(context->HasData, 1u);
    }
    EXPECT_EQ(NVMePrepareMDL(nullptr, context, nullptr, 8), FALSE);
    ExFreePoolWithTag(buffer, 'tsxT');
    ExFreePoolWithTag(context, 'tsxT');
    for (const auto& f : machine.Shutdown()) ADD_FAILURE() << f.kind << ": " << f.text;
}

}  // namespace
}  // namespace nvmf_test
