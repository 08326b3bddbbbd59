// The data path over the fake NDK objects: sends and their completions, the posting
// order and doorbell deferral, receives (extended results, errors), buffer registration
// (mapping, access, the region pool, invalidation) and the SGE lists of mapped pages.
#include <chrono>
#include <thread>

#include "endpoint_fixture.h"

namespace {

using namespace eptest;

// Drives an NDK endpoint against a fake provider in which the test decides when completions and
// notifications happen. A test connects an endpoint, submits a send or a registration and looks at
// what reached the fake. It then puts results in a CQ with CompleteSends or CompleteReceive and
// has them handled through NotifySend or NotifyReceive. Hooks such as on_call and after_post run
// inside the provider's calls and hold a race open at a chosen point. Disconnects finish on a
// worker, so tests call Settle before they check the outcome.
class DataPathTest : public EndpointTest {
protected:
    // Pages at these adapter addresses are handed out by the next mappings.
    void ScriptPages(std::vector<ULONG64> pages)
    {
        fake_->scripted_pages = std::move(pages);
        // The cursor goes back to the start, so the next mapping takes the first scripted page
        // whatever earlier mappings used up.
        fake_->page_cursor = 0;
    }
    // Pages 0x3000 apart cannot be merged, so each needs an SGE of its own. For n = 3 the
    // addresses are 0x10000000, 0x10003000 and 0x10006000; with a limit of one SGE a request, that
    // makes three requests.
    static std::vector<ULONG64> ApartPages(int n)
    {
        std::vector<ULONG64> p;
        for (int i = 0; i < n; i++) p.push_back(0x10000000ull + (ULONG64)i * 0x3000);
        return p;
    }
    // Picks the outstanding requests of one kind. They stay with the fake, so a test can still
    // complete them afterwards.
    std::vector<fakendk::Posted> Posted(ULONG kind)
    {
        std::vector<fakendk::Posted> out;
        for (auto& p : fake_->TakeSends())
            if (p.kind == kind) out.push_back(p);
        return out;
    }

    // The rows of a test run on each CQ: a connected endpoint with a first completion in
    // the CQ (of two sends posted, or a received "a"); a second one comes as the test
    // says, and both must reach the consumer.
    struct CqRow {
        explicit CqRow(bool on_send) : name(on_send ? "send CQ" : "receive CQ"), send(on_send) {}
        const char* name;
        bool send;
        Buffer b{1};
        NdkSocket* s = nullptr;
        // Used by the send row alone; the receive row is judged by the data the consumer got.
        SendDone first, second;
        // Valid once StartRow has set the endpoint.
        NDK_CQ* Cq() const { return send ? s->SendCq : s->ReceiveCq; }
    };
    // Leaves one completion in the CQ without a notification. For sends both requests are posted
    // here, so that the second completion can come later without a new post. A failed ASSERT
    // leaves just this helper, which is why callers look at HasFatalFailure afterwards.
    void StartRow(CqRow& r)
    {
        r.s = Connected();
        ASSERT_NE(r.s, nullptr);
        if (r.send) {
            ASSERT_EQ(NdkSockSend(r.s, r.b.Mdl(0, 64), 64, 0, 0, &r.first, SendDone::Routine), STATUS_PENDING);
            ASSERT_EQ(NdkSockSend(r.s, r.b.Mdl(64, 64), 64, 0, 0, &r.second, SendDone::Routine), STATUS_PENDING);
            fake_->CompleteSends(1);
        } else {
            fake_->CompleteReceive("a", 1);
        }
    }
    // Adds the second completion without notifying: whether and when the endpoint hears of it is
    // what the callers test.
    void CompleteSecond(const CqRow& r)
    {
        if (r.send)
            fake_->CompleteSends(1);
        else
            fake_->CompleteReceive("b", 1);
    }
    void Notify(const CqRow& r)
    {
        if (r.send)
            fake_->NotifySend();
        else
            fake_->NotifyReceive();
    }
    // Checks that both completions arrived once. For receives the payloads are joined, so "ab"
    // also proves their order; a lost or repeated one would give "a" or "abb".
    void ExpectBothTold(const CqRow& r, const char* otherwise)
    {
        if (r.send) {
            EXPECT_EQ(r.first.calls, 1);
            EXPECT_EQ(r.second.calls, 1) << otherwise;
            EXPECT_TRUE(IsListEmpty(&r.s->InFlight));
        } else {
            std::string got;
            for (auto& m : consumer_.received) got.append(m.data.begin(), m.data.end());
            EXPECT_EQ(got, "ab") << otherwise;
            EXPECT_EQ(fake_->Receives().size(), 32u) << "both buffers are posted again";
        }
    }
    // The endpoint is closed and its late work settled before the records are cleared, so nothing
    // of this row is counted in the next.
    void EndRow(CqRow& r)
    {
        NdkSockClose(r.s);
        Settle();
        consumer_.received.clear();
        fake_->ClearCalls();
    }
};

TEST_F(DataPathTest, SendsNeedAConnectedEndpointAndSomeBytes)
{
    Buffer b(1);
    NdkSocket* s = CreateOk();
    SendDone d;
    EXPECT_EQ(NdkSockSend(s, b.Mdl(0, 64), 64, 0, 0, &d, SendDone::Routine), STATUS_INVALID_DEVICE_STATE);
    // This hook runs while the connect is still under way, so the send meets an endpoint that is
    // no longer idle but not yet connected.
    fake_->on_connect = [&] {
        EXPECT_EQ(NdkSockSend(s, b.Mdl(0, 64), 64, 0, 0, &d, SendDone::Routine), STATUS_INVALID_DEVICE_STATE);
    };
    ASSERT_EQ(Connect(s), STATUS_SUCCESS);
    EXPECT_EQ(NdkSockSend(s, b.Mdl(0, 64), 0, 0, 0, &d, SendDone::Routine), STATUS_INVALID_PARAMETER);
    // A send refused at the call does not run its completion routine; the caller learns of it from
    // the return value alone.
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(fake_->Count("Send"), 0u);
    NdkSockClose(s);
}

TEST_F(DataPathTest, ASendIsPostedWithThePrivilegedTokenAndCompletesOnceAtDispatch)
{
    Buffer b(2);
    NdkSocket* s = Connected();
    SendDone d;
    // The slice starts at 0x100 and ends at 256 + 5000 = 5256, past the first 4096 bytes, so it
    // touches two pages.
    ASSERT_EQ(NdkSockSend(s, b.Mdl(0x100, 5000), 5000, 0, 0, &d, SendDone::Routine), STATUS_PENDING);
    auto sends = Posted(NdkSockRequestSend);
    ASSERT_EQ(sends.size(), 1u);
    ASSERT_EQ(sends[0].sges.size(), 1u) << "two contiguous pages are one SGE";
    EXPECT_EQ(sends[0].sges[0].LogicalAddress, (ULONG64)(ULONG_PTR)(b.base() + 0x100));
    EXPECT_EQ(sends[0].sges[0].Length, 5000u);
    EXPECT_EQ(sends[0].sges[0].MemoryRegionToken, 0xABu);
    EXPECT_EQ(d.calls, 0);
    fake_->CompleteSends(1);
    fake_->NotifySend();
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, STATUS_SUCCESS);
    // Completion routines run at DISPATCH_LEVEL, so they must not wait or touch paged memory.
    EXPECT_EQ(d.irql, DISPATCH_LEVEL);
    EXPECT_TRUE(IsListEmpty(&s->InFlight));
    EXPECT_EQ(s->Submitted[NdkSockRequestSend], 1);
    EXPECT_EQ(s->Completed[NdkSockRequestSend], 1);

    SendDone d2;
    // The 1 and the 0x1234 after the length turn this into a send that also invalidates that token
    // at the peer. It is left outstanding for the close to flush.
    ASSERT_EQ(NdkSockSend(s, b.Mdl(0, 64), 64, 1, 0x1234, &d2, SendDone::Routine), STATUS_PENDING);
    const auto inv = fake_->Calls("SendAndInvalidate");
    ASSERT_EQ(inv.size(), 1u);
    EXPECT_EQ(fake_->TakeSends().back().token, 0x1234u);
    NdkSockClose(s);
    EXPECT_EQ(d2.calls, 1) << "a send flushed by the close still completes";
    EXPECT_EQ(d2.status, STATUS_CANCELLED);
}

TEST_F(DataPathTest, DeferredPostingRingsTheDoorbellEvery17thAndOnTheLastRequest)
{
    for (bool deferred : {true, false}) {
        // Version 2.0 stands for an adapter that can defer the doorbell and 1.1 for one that
        // cannot, where the flags must all be 0.
        fake_->info.Version = deferred ? NDK_VERSION{2, 0} : NDK_VERSION{1, 1};
        // With one SGE a request, twenty pages apart turn one send into a chain of twenty
        // requests.
        fake_->info.MaxInitiatorRequestSge = 1;
        NdkSocket* s = Connected();
        ScriptPages(ApartPages(20));
        Buffer b(20);
        SendDone d;
        fake_->ClearCalls();
        ASSERT_EQ(NdkSockSend(s, b.Mdl(0, 20 * 4096), 20 * 4096, 0, 0, &d, SendDone::Routine), STATUS_PENDING);
        const auto sends = fake_->Calls("Send");
        ASSERT_EQ(sends.size(), 20u);
        for (size_t i = 0; i < sends.size(); i++) {
            const size_t n = i + 1;
            // Requests 1 to 16 are deferred, 17 rings the doorbell for them, 18 and 19 are
            // deferred again and 20 rings because it is the last. If the last were deferred, the
            // provider could hold the tail of the chain until some later post.
            const bool defer = deferred && n != 17 && n != 20;
            EXPECT_EQ(sends[i].flags, defer ? (ULONG)NDK_OP_FLAG_DEFER : 0u) << "request " << n << " deferred " << deferred;
        }
        fake_->CompleteSends(20);
        fake_->NotifySend();
        // Twenty completions make one call: the routine belongs to the send, not to its requests.
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.status, STATUS_SUCCESS);
        NdkSockClose(s);
    }
}

TEST_F(DataPathTest, AChainReachingADisconnectedEndpointCompletesEachRequestAndTheSendOnce)
{
    fake_->info.MaxInitiatorRequestSge = 1;
    NdkSocket* s = Connected();
    ScriptPages(ApartPages(3));
    Buffer b(3);
    SendDone d;
    bool once = false;
    fake_->on_call = [&](const std::string& name) {
        // The buffer is mapped after the send has found the endpoint connected and before anything
        // is posted, so the disconnect lands exactly between the two.
        if (name == "BuildLam" && !once) {
            once = true;
            NdkSockDisconnect(s, FALSE);
        }
    };
    EXPECT_EQ(NdkSockSend(s, b.Mdl(0, 3 * 4096), 3 * 4096, 0, 0, &d, SendDone::Routine), STATUS_PENDING);
    // The send had already been accepted, so the failure comes through the routine and the call
    // still returns STATUS_PENDING. The three requests count as completed although none reached
    // the provider.
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, STATUS_CONNECTION_DISCONNECTED);
    EXPECT_EQ(s->Completed[NdkSockRequestSend], 3);
    EXPECT_EQ(fake_->Count("Send"), 0u);
    Settle();  // the disconnect worker calls into the fake too
    // The hook refers to locals of this test, so it is removed before they go.
    fake_->on_call = nullptr;
    EXPECT_EQ(consumer_.disconnects, 1);
    NdkSockClose(s);
}

TEST_F(DataPathTest, TheFirstRealFailureIsReportedAndDisconnects)
{
    fake_->info.MaxInitiatorRequestSge = 1;
    NdkSocket* s = Connected();
    ScriptPages(ApartPages(3));
    Buffer b(3);
    SendDone d;
    ASSERT_EQ(NdkSockSend(s, b.Mdl(0, 3 * 4096), 3 * 4096, 0, 0, &d, SendDone::Routine), STATUS_PENDING);
    fake_->CompleteSends(1, STATUS_SUCCESS);
    // The cancellation comes before the device error on purpose: an endpoint that kept the first
    // status other than success would report STATUS_CANCELLED and hide the cause.
    fake_->CompleteSends(1, STATUS_CANCELLED);
    fake_->CompleteSends(1, STATUS_IO_DEVICE_ERROR);
    fake_->NotifySend();
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, STATUS_IO_DEVICE_ERROR) << "a cancellation gives way to the cause";
    Settle();
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockClosed);
    EXPECT_EQ(consumer_.disconnects, 1);
    NdkSockClose(s);
}

TEST_F(DataPathTest, AFailedPostFailsTheRestAndDisconnects)
{
    fake_->info.MaxInitiatorRequestSge = 1;
    NdkSocket* s = Connected();
    ScriptPages(ApartPages(3));
    Buffer b(3);
    SendDone d;
    // One call is let through and the next fails, so the first request is with the provider, the
    // second fails at the post and the third is not tried.
    g7::InjectFault(machine_, "FakeNdk.Send", {1, 1, STATUS_DEVICE_HARDWARE_ERROR});
    ASSERT_EQ(NdkSockSend(s, b.Mdl(0, 3 * 4096), 3 * 4096, 0, 0, &d, SendDone::Routine), STATUS_PENDING);
    EXPECT_EQ(fake_->Count("Send"), 2u) << "the third request is not posted after the failure";
    Settle();  // the disconnect flushes the first
    // The routine waits for the whole chain, including the first request, which ends when the
    // disconnect flushes it. The status is that of the failed post and not that of the flush.
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.status, STATUS_DEVICE_HARDWARE_ERROR);
    EXPECT_EQ(s->Completed[NdkSockRequestSend], 3);
    NdkSockClose(s);
}

TEST_F(DataPathTest, ExtendedReceivesGiveTheInvalidatedTokenPerResult)
{
    NdkSocket* s = Connected();
    ASSERT_TRUE(s->Adapter->Flags & NDKSOCK_ADAPTER_EXTENDED_RESULTS);
    // The token is wider than 32 bits here: of 0x5500000777 the consumer gets the low 32 bits,
    // 0x777.
    fake_->CompleteReceive("abc", 3, STATUS_SUCCESS, NDK_OP_TYPE_RECEIVE_AND_INVALIDATE, 0x5500000777ull);
    fake_->CompleteReceive("hello", 5);
    fake_->NotifyReceive();
    ASSERT_EQ(consumer_.received.size(), 2u);
    EXPECT_EQ(std::string(consumer_.received[0].data.begin(), consumer_.received[0].data.end()), "abc");
    EXPECT_EQ(consumer_.received[0].invalidated, 1);
    EXPECT_EQ(consumer_.received[0].token, 0x777u);
    EXPECT_EQ(consumer_.received[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(std::string(consumer_.received[1].data.begin(), consumer_.received[1].data.end()), "hello");
    EXPECT_EQ(consumer_.received[1].invalidated, 0);
    EXPECT_EQ(consumer_.received[1].token, 0u);
    EXPECT_EQ(fake_->Receives().size(), 32u) << "both buffers are posted again";
    // The notification used up the arm, so the last arm call has to be for the receive CQ again.
    EXPECT_EQ(fake_->Calls("ArmCq").back().context, (PVOID)s->ReceiveCq);
    NdkSockClose(s);
}

TEST_F(DataPathTest, PlainReceivesOnAnOlderAdapter)
{
    fake_->info.Version = NDK_VERSION{1, 1};
    NdkSocket* s = Connected();
    // The fake is told of an invalidated token, but results on a version 1.1 adapter are read
    // through the plain call, which has no place for it.
    fake_->CompleteReceive("xy", 2, STATUS_SUCCESS, NDK_OP_TYPE_RECEIVE_AND_INVALIDATE, 9);
    fake_->NotifyReceive();
    ASSERT_EQ(consumer_.received.size(), 1u);
    EXPECT_EQ(consumer_.received[0].invalidated, 0) << "plain results carry no invalidation";
    EXPECT_EQ(fake_->Count("GetCqResultsEx"), 0u);
    NdkSockClose(s);
}

// A provider whose arm fires only for completions made after it: a completion that lands
// between a notification's last poll and its arm gives no further notification, so the
// notification must poll once more after arming or the completion waits for ever.
TEST_F(DataPathTest, ACompletionBetweenTheLastPollAndTheArmIsNotLeftInTheCq)
{
    for (bool send : {true, false}) {
        CqRow r(send);
        SCOPED_TRACE(r.name);
        // Makes the fake behave like the strict provider described above; with a lenient one the
        // late completion would be notified and the mistake would not show.
        fake_->arm_fires_on_new_only = true;
        StartRow(r);
        if (HasFatalFailure()) return;
        bool landed = false;
        fake_->on_call = [&](const std::string& name) {
            // Acts once, on the first arm of the CQ under test. The endpoint has two CQs, so an
            // arm of the other one is passed over by comparing the context.
            if (name != "ArmCq" || landed || fake_->Calls("ArmCq").back().context != (PVOID)r.Cq()) return;
            landed = true;
            CompleteSecond(r);
        };
        Notify(r);
        // Removed before the next notification, so that its polls and arms run without
        // interference.
        fake_->on_call = nullptr;
        ASSERT_TRUE(landed);
        // The provider has nothing new to notify of; a second notification changes nothing.
        Notify(r);
        ExpectBothTold(r, "the second completion stayed in the CQ");
        EXPECT_EQ(fake_->Calls("ArmCq").back().context, (PVOID)r.Cq()) << "the CQ is left armed";
        EndRow(r);
    }
}

// A poll of the completions that only drains (NdkSockTakeCompletions) keeps the turn when
// a notification comes meanwhile: the notification consumed the CQ's arm, so the round
// must arm for it, or later completions are never told of and a close waits for them.
TEST_F(DataPathTest, ANotificationThatLeftItsTurnToADrainingPollStillGetsItsCqArmed)
{
    for (bool send : {true, false}) {
        CqRow r(send);
        SCOPED_TRACE(r.name);
        StartRow(r);
        if (HasFatalFailure()) return;
        // The notification comes while the poll drains: it finds the round running.
        bool notified = false;
        fake_->on_call = [&](const std::string& name) {
            // The prefix matches both GetCqResults and GetCqResultsEx, so the hook works whichever
            // way results are read. It acts once and just for the CQ under test.
            if (notified || name.rfind("GetCqResults", 0) != 0 || fake_->Calls(name).back().context != (PVOID)r.Cq())
                return;
            notified = true;
            // This runs inside the poll of NdkSockTakeCompletions, so the notification finds the
            // turn taken and returns, leaving the arming to that poll.
            Notify(r);
        };
        {
            KIRQL old;
            // The poll can run completion routines, which expect DISPATCH_LEVEL, so the level is
            // raised around it as it is during a notification.
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            NdkSockTakeCompletions(r.s);
            KeLowerIrql(old);
        }
        fake_->on_call = nullptr;
        ASSERT_TRUE(notified);
        // A later completion is told of: the CQ was armed again.
        CompleteSecond(r);
        Notify(r);
        ExpectBothTold(r, "the CQ was left unarmed");
        EndRow(r);
    }
}

TEST_F(DataPathTest, AFailedReceiveStopsDeliveryAndFreesTheDrainedBuffers)
{
    NdkSocket* s = Connected();
    fake_->CompleteReceive("a", 1);
    // The failure stands between two good receives: "a" comes before it and is delivered, "c"
    // comes after it and is not.
    fake_->CompleteReceive(nullptr, 0, STATUS_IO_DEVICE_ERROR);
    fake_->CompleteReceive("c", 1);
    fake_->NotifyReceive();
    ASSERT_EQ(consumer_.received.size(), 1u);
    EXPECT_EQ(consumer_.received[0].data[0], 'a');
    // The 32 calls are those made for the connect. A buffer posted again now would have to be
    // flushed by the disconnect that the failure starts.
    EXPECT_EQ(fake_->Count("Receive"), 32u) << "no drained buffer is posted again";
    Settle();
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockClosed);
    EXPECT_EQ(PoolLiveCountOfReceiveBuffers(), 0u);
    NdkSockClose(s);
}

TEST_F(DataPathTest, ARegistrationMapsTheBufferAndAdvertisesAnOffsetPreservingBase)
{
    NdkSocket* s = Connected();
    Buffer b(5);
    NdkSockMrEntry* r = nullptr;
    // From the start of the first page the slice ends at 0x234 + 0x3000 = 0x3234, so it covers
    // four pages although its length is exactly three.
    PMDL mdl = b.Mdl(0x234, 0x3000);
    ASSERT_EQ(NdkSockRegisterBuffer(s, mdl, 0x3000, NDKSOCK_PEER_WRITES, &r), STATUS_SUCCESS);
    const auto fr = Posted(NdkSockRequestFastRegister);
    ASSERT_EQ(fr.size(), 1u);
    EXPECT_EQ(fr[0].page_count, 4u);
    EXPECT_EQ(fr[0].length, 0x3000u);
    EXPECT_EQ(fr[0].base, r->BaseAddress);
    // The low 12 bits of the advertised address must match the buffer's offset in its first page,
    // or the peer's addresses would not line up with the registered pages.
    EXPECT_EQ(r->BaseAddress & 0xFFF, 0x234u);
    EXPECT_NE(r->BaseAddress, (ULONG64)(ULONG_PTR)(b.base() + 0x234)) << "the kernel address is not given away";
    EXPECT_EQ(r->Length, 0x3000u);
    // The token handed to the peer is the remote token of the very region that was posted, read
    // after the registration.
    EXPECT_EQ(r->Token, fr[0].mr->Dispatch->NdkGetRemoteTokenFromMr(fr[0].mr));
    NdkSockReleaseBuffer(s, r, 1);
    NdkSockClose(s);
}

// A buffer whose pages fill the region's page list registers; one page more (a buffer
// off a page boundary) is refused at once, never posted for the provider to refuse after
// the caller advertised its token.
TEST_F(DataPathTest, ABufferOfMorePagesThanARegionHoldsIsRefusedBeforeItIsPosted)
{
    fake_->info.FRMRPageCount = 4;
    NdkSocket* s = Connected();
    Buffer b(6);
    NdkSockMrEntry* r = nullptr;
    // Starting on a page boundary, four pages of data touch four pages, which is exactly the
    // limit.
    ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 4 * PAGE_SIZE), 4 * PAGE_SIZE, NDKSOCK_PEER_WRITES, &r), STATUS_SUCCESS);
    NdkSockReleaseBuffer(s, r, 1);
    fake_->ClearCalls();
    // A non-null start value, so that the check below proves the refusal cleared it.
    r = reinterpret_cast<NdkSockMrEntry*>(1);
    // The same length from offset 0x200 ends at 0x4200 and touches a fifth page, one more than the
    // region holds.
    EXPECT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0x200, 4 * PAGE_SIZE), 4 * PAGE_SIZE, NDKSOCK_PEER_WRITES, &r),
              STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(fake_->Count("FastRegister"), 0u);
    // The refusal also starts a disconnect, which is left to finish before the close.
    Settle();
    NdkSockClose(s);
}

TEST_F(DataPathTest, ARegistrationGrantsOnlyTheAccessThePeerNeeds)
{
    NdkSocket* s = Connected();
    Buffer b(1);
    // All rows share 0x20; peer writes add 0x10 and peer reads add 0x08, so both together give
    // 0x38. A row with more bits than its access asks for would let the peer do more to the buffer
    // than the caller agreed to.
    const struct {
        ULONG access;
        ULONG flags;
    } rows[] = {
        {NDKSOCK_PEER_WRITES, 0x30},
        {NDKSOCK_PEER_READS, 0x28},
        {NDKSOCK_PEER_READS | NDKSOCK_PEER_WRITES, 0x38},
        {0, 0x20},
    };
    for (const auto& row : rows) {
        fake_->ClearCalls();
        NdkSockMrEntry* r = nullptr;
        ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 512), 512, row.access, &r), STATUS_SUCCESS);
        const auto fr = fake_->Calls("FastRegister");
        ASSERT_EQ(fr.size(), 1u);
        EXPECT_EQ(fr[0].flags, row.flags) << row.access;
        // Released without an invalidate, so the region is free at once for the next row.
        NdkSockReleaseBuffer(s, r, 0);
    }
    NdkSockClose(s);
}

TEST_F(DataPathTest, AnEmptyPoolFailsAndDisconnectsAndADisconnectingEndpointRefuses)
{
    // The third limit is the number of regions an endpoint gets: two here, so the third
    // registration finds the pool empty.
    const NdkSockLimits caps = {0xFFFFFFFF, 0xFFFFFFFF, 2};
    NdkSockSetLimits(&caps, sizeof(caps));
    NdkSocket* s = Connected();
    Buffer b(1);
    NdkSockMrEntry* r1 = nullptr;
    NdkSockMrEntry* r2 = nullptr;
    NdkSockMrEntry* r3 = reinterpret_cast<NdkSockMrEntry*>(1);
    ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_WRITES, &r1), STATUS_SUCCESS);
    ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_WRITES, &r2), STATUS_SUCCESS);
    EXPECT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_WRITES, &r3), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(r3, nullptr);
    // Compared with "at least" because the disconnect worker may already have moved the endpoint
    // beyond the disconnecting state.
    EXPECT_GE(NdkSockGetState(s), (LONG)NdkSockDisconnecting);
    // The pool is still empty, yet the status differs: the state of the endpoint is checked before
    // a region is looked for.
    EXPECT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_WRITES, &r3), STATUS_CONNECTION_DISCONNECTED);
    Settle();
    EXPECT_EQ(fake_->Count("Flush"), 1u) << "one disconnect worker";
    EXPECT_EQ(consumer_.disconnects, 1);
    // Releasing with an invalidate after the disconnect must be harmless. The second region is not
    // released at all and is still registered when the endpoint closes.
    NdkSockReleaseBuffer(s, r1, 1);
    NdkSockClose(s);
}

TEST_F(DataPathTest, ReleaseInvalidatesBeforeTheRegionIsRegisteredAgain)
{
    // With a single region, the second registration has to reuse the one just released, which is
    // what makes the order visible.
    const NdkSockLimits caps = {0xFFFFFFFF, 0xFFFFFFFF, 1};
    NdkSockSetLimits(&caps, sizeof(caps));
    NdkSocket* s = Connected();
    Buffer b(2);
    NdkSockMrEntry* r = nullptr;
    ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_READS, &r), STATUS_SUCCESS);
    NdkSockReleaseBuffer(s, r, 1);
    EXPECT_EQ(r->BaseAddress, 0u);
    // Nothing has been completed yet, so the region is reused while its invalidate is still
    // outstanding. What keeps this correct is the order on the send queue: the invalidate must be
    // posted before the new registration.
    ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(4096, 100), 100, NDKSOCK_PEER_READS, &r), STATUS_SUCCESS);
    const auto posted = fake_->TakeSends();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].kind, (ULONG)NdkSockRequestFastRegister);
    EXPECT_EQ(posted[1].kind, (ULONG)NdkSockRequestInvalidate);
    EXPECT_EQ(posted[2].kind, (ULONG)NdkSockRequestFastRegister);
    EXPECT_EQ(posted[0].mr, posted[1].mr);
    EXPECT_EQ(posted[1].mr, posted[2].mr);
    // Without invalidation nothing is posted and the region is free at once.
    NdkSockReleaseBuffer(s, r, 0);
    // Still the same three requests, as looking at the list does not consume it; a fourth would
    // mean that this release had posted something.
    EXPECT_EQ(fake_->TakeSends().size(), 3u);
    ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_READS, &r), STATUS_SUCCESS);
    // Three registrations and one invalidate are outstanding by now.
    fake_->CompleteSends(4);
    fake_->NotifySend();
    EXPECT_EQ(s->Completed[NdkSockRequestFastRegister], 3);
    EXPECT_EQ(s->Completed[NdkSockRequestInvalidate], 1);
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockConnected);
    NdkSockReleaseBuffer(s, r, 1);
    NdkSockClose(s);
}

// A request completes at once elsewhere as soon as it is posted (here its completion and
// the endpoint's close run on another thread then) while the call that posted it is still
// on its way out: that call holds the endpoint, so the close waits for it instead of
// freeing the endpoint the call still locks and writes. A send and a release's
// invalidate.
TEST_F(DataPathTest, TheEndpointIsNotFreedUnderTheCallThatPostedItsLastRequest)
{
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "a release's invalidate" : "a send");
        // Completions now go into the CQ during the post itself, before the posting call has
        // returned.
        fake_->complete_on_post = true;
        NdkSocket* s = Connected();
        ASSERT_NE(s, nullptr);
        Buffer b(1);
        NdkSockMrEntry* r = nullptr;
        if (release) {
            ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_READS, &r), STATUS_SUCCESS);
            // Takes the registration's own completion out first, so that the invalidate is the
            // last request left when the release is tested.
            fake_->NotifySend();
        }
        const uint64_t sockets = g7::PoolLiveCount(machine_, NDKSOCK_TAG_SOCKET);
        SendDone done;
        std::thread closer;
        bool fired = false;
        fake_->after_post = [&] {
            // The hook may be entered again by later posts; a second closer would overwrite a
            // running thread.
            if (fired) return;
            fired = true;
            closer = std::thread([&] {
                // A new thread has no current machine until it opens a scope; this one runs as
                // processor 1.
                g7::MachineScope scope(machine_, 1);
                fake_->NotifySend();
                NdkSockClose(s);
            });
            // Until the endpoint is gone, or long enough for a close that waits for this call.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            // Holds the posting call inside the provider while the other thread closes. If the
            // close waits as it should, the endpoint stays counted and the loop runs out its 100
            // ms; it ends early if the endpoint has been freed too soon.
            while (g7::PoolLiveCount(machine_, NDKSOCK_TAG_SOCKET) == sockets &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        };
        if (release) {
            NdkSockReleaseBuffer(s, r, 1);
        } else {
            ASSERT_EQ(NdkSockSend(s, b.Mdl(0, 64), 64, 0, 0, &done, SendDone::Routine), STATUS_PENDING);
        }
        ASSERT_TRUE(fired);
        // The close can finish once the posting call has let go of the endpoint, so the counts are
        // read after the join.
        closer.join();
        fake_->after_post = nullptr;
        fake_->complete_on_post = false;
        if (!release) {
            EXPECT_EQ(done.calls.load(), 1);
        }
        // One less than before: the endpoint must be gone, not merely closed, once both calls have
        // returned.
        EXPECT_EQ(g7::PoolLiveCount(machine_, NDKSOCK_TAG_SOCKET), sockets - 1);
        Settle();
    }
}

// A drained receive buffer that cannot be posted again is freed with its hold on the
// endpoint, and the endpoint disconnects: the close then waits for nothing.
TEST_F(DataPathTest, AReceiveBufferThatCannotBePostedAgainIsFreedAndDisconnects)
{
    NdkSocket* s = Connected();
    ASSERT_NE(s, nullptr);
    fake_->CompleteReceive("a", 1);
    fake_->CompleteReceive("b", 1);
    // Injected after the connect, so the 32 first posts are through and the failing call is the
    // first repost.
    g7::InjectFault(machine_, "FakeNdk.Receive", {0, 1, STATUS_INSUFFICIENT_RESOURCES});
    fake_->NotifyReceive();
    g7::ClearFaults(machine_);
    ASSERT_EQ(consumer_.received.size(), 2u) << "both are delivered before the repost fails";
    // 32 posts from the connect and the one that failed.
    EXPECT_EQ(fake_->Count("Receive"), 33u) << "the first repost failed and no other was tried";
    Settle();
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockClosed);
    NdkSockClose(s);
    EXPECT_EQ(PoolLiveCountOfReceiveBuffers(), 0u);
}

TEST_F(DataPathTest, ARegistrationWhoseBaseIsZeroStillLeavesTheRegisteredList)
{
    // The base address is the buffer's address scrambled with a request's: 0 is a value
    // it can take. Release must not take 0 for "never registered".
    const NdkSockLimits caps = {0xFFFFFFFF, 0xFFFFFFFF, 1};
    NdkSockSetLimits(&caps, sizeof(caps));
    NdkSocket* s = Connected();
    Buffer b(1);
    NdkSockMrEntry* r = nullptr;
    ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_WRITES, &r), STATUS_SUCCESS);
    // Zero is forced here because the scrambled value cannot be steered from outside.
    r->BaseAddress = 0;
    NdkSockReleaseBuffer(s, r, 0);
    // Leaving the entry on this list while it also goes back to the free list would tie the two
    // lists together.
    EXPECT_TRUE(IsListEmpty(&s->RegisteredMrEntries));
    ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_WRITES, &r), STATUS_SUCCESS)
        << "the region is free again, and on one list only";
    NdkSockReleaseBuffer(s, r, 1);
    NdkSockClose(s);
}

TEST_F(DataPathTest, AnInvalidateThatCannotBeMadeDisconnectsTheEndpoint)
{
    NdkSocket* s = Connected();
    Buffer b(1);
    NdkSockMrEntry* r = nullptr;
    ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_WRITES, &r), STATUS_SUCCESS);
    // The block for the invalidate request comes from a lookaside list, so this failure stops the
    // request before it can be posted.
    g7::InjectFault(machine_, "ExAllocateFromLookasideListEx", {0, 1});
    NdkSockReleaseBuffer(s, r, 1);
    g7::ClearFaults(machine_);
    EXPECT_EQ(fake_->Count("Invalidate"), 0u);
    // The peer may still use the token, so the region must not return to the free list, where
    // another buffer could be registered in it.
    EXPECT_FALSE(IsListEmpty(&s->RegisteredMrEntries)) << "the region stays with the peer's token until close";
    Settle();
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockClosed);
    EXPECT_EQ(consumer_.disconnects, 1);
    NdkSockClose(s);
}

TEST_F(DataPathTest, AFailedRegistrationOrFastRegisterDisconnects)
{
    NdkSocket* s = Connected();
    Buffer b(1);
    NdkSockMrEntry* r = nullptr;
    // First case: mapping the buffer fails inside the call, so the caller gets the mapping's own
    // status and no region.
    g7::InjectFault(machine_, "FakeNdk.BuildLam", {0, 1, STATUS_INVALID_ADDRESS});
    EXPECT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_WRITES, &r), STATUS_INVALID_ADDRESS);
    EXPECT_EQ(r, nullptr);
    Settle();
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockClosed);
    NdkSockClose(s);

    // Second case: the call succeeds and the provider rejects the registration later. The caller
    // already has the token by then, so the disconnect is what tells it of the failure.
    s = Connected();
    ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0, 100), 100, NDKSOCK_PEER_WRITES, &r), STATUS_SUCCESS);
    fake_->CompleteSends(1, STATUS_ACCESS_VIOLATION);
    fake_->NotifySend();
    Settle();
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockClosed);
    NdkSockClose(s);
    // One disconnect for each of the two endpoints.
    EXPECT_EQ(consumer_.disconnects, 2);
}

// A failed registration starts the disconnect before it gives its region back: the
// consumer, told of the disconnect, closes the endpoint, which must still wait for the
// registering call (it writes the region back onto the endpoint's free list).
TEST_F(DataPathTest, AFailedRegistrationKeepsTheEndpointUntilItReturns)
{
    // Four pages at most, so the buffer at offset 0x200 below needs five and fails after it has
    // been mapped.
    fake_->info.FRMRPageCount = 4;
    NdkSocket* s = Connected();
    ASSERT_NE(s, nullptr);
    Buffer b(6);
    const uint64_t sockets = g7::PoolLiveCount(machine_, NDKSOCK_TAG_SOCKET);
    const auto registering = std::this_thread::get_id();
    std::atomic<bool> fired{false};
    std::thread closer;
    fake_->on_call = [&](const std::string& name) {
        // The registering call giving its region's mapping back, after its disconnect began.
        if (name != "ReleaseLam" || std::this_thread::get_id() != registering || fired.exchange(true)) return;
        closer = std::thread([&] {
            g7::MachineScope scope(machine_, 1);
            NdkSockClose(s);
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        // Keeps the registering call in place while the other thread closes the endpoint. Correct
        // code runs out the 200 ms here with the endpoint still counted, which the check after the
        // loop requires.
        while (g7::PoolLiveCount(machine_, NDKSOCK_TAG_SOCKET) == sockets && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_EQ(g7::PoolLiveCount(machine_, NDKSOCK_TAG_SOCKET), sockets)
            << "the endpoint was freed under the registering call";
    };
    NdkSockMrEntry* r = nullptr;
    EXPECT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0x200, 4 * PAGE_SIZE), 4 * PAGE_SIZE, NDKSOCK_PEER_WRITES, &r),
              STATUS_INVALID_BUFFER_SIZE);
    ASSERT_TRUE(fired.load());
    closer.join();
    fake_->on_call = nullptr;
    EXPECT_EQ(g7::PoolLiveCount(machine_, NDKSOCK_TAG_SOCKET), sockets - 1);
    // The region was on its way back to the free list while the close ran; one that arrived after
    // the close had emptied the list would be left over here.
    EXPECT_EQ(g7::PoolLiveCount(machine_, NDKSOCK_TAG_MR_ENTRY), 0u) << "a region left out of the close";
    Settle();
}

// The endpoint's block caches are all or none: with any of them refused, every block of
// the I/O path comes from the pool and goes back there, and nothing is taken from a
// cache that was never made.
TEST_F(DataPathTest, AnEndpointWhoseCachesCannotBeMadeWorksFromThePool)
{
    Buffer b(4);
    // Refuses each of the six caches in turn, so the clean-up of those already made is run for
    // every possible number of them, from none to five.
    for (uint64_t refused = 0; refused < 6; refused++) {
        SCOPED_TRACE(refused);
        g7::InjectFault(machine_, "ExInitializeLookasideListEx", {refused, 1, STATUS_INSUFFICIENT_RESOURCES});
        NdkSocket* s = Connected();
        ASSERT_NE(s, nullptr);
        // Setup stops at the first refusal: with refused = 2, two caches are made, the third fails
        // and no fourth is tried.
        EXPECT_EQ(g7::FaultPointCalls(machine_, "ExInitializeLookasideListEx"), refused + 1);
        EXPECT_FALSE(s->Caches.Ready);
        SendDone d;
        // A send, its completion and a registration with its release take the blocks of the I/O
        // path, which must now come from the pool and go back to it.
        ASSERT_EQ(NdkSockSend(s, b.Mdl(0x100, 5000), 5000, 0, 0, &d, SendDone::Routine), STATUS_PENDING);
        fake_->CompleteSends(1);
        fake_->NotifySend();
        EXPECT_EQ(d.status, STATUS_SUCCESS);
        NdkSockMrEntry* r = nullptr;
        ASSERT_EQ(NdkSockRegisterBuffer(s, b.Mdl(0x200, 0x2000), 0x2000, NDKSOCK_PEER_READS, &r), STATUS_SUCCESS);
        NdkSockReleaseBuffer(s, r, 1);
        NdkSockClose(s);
        Settle();
        // Resets the fault point, so that the calls counted in the next round start from zero.
        g7::ClearFaults(machine_);
        fake_->TakeSends();
    }
}

// ---- SGE lists of mapped pages ----

struct Lam {
    // Elements of 64 bits give the mapping its alignment, and the two extra ones leave room for
    // the fields ahead of the page addresses.
    std::vector<ULONG64> storage;
    NdkSockMapping mapping{};
    // Builds a mapping by hand, so that SGE lists can be tested without mapping a real buffer. The
    // mapping points into this object's own storage, so a copy would still refer to the original
    // and must not outlive it.
    Lam(std::vector<ULONG64> pages, ULONG fbo, ULONG length) : storage(2 + pages.size())
    {
        auto* lam = reinterpret_cast<NDK_LOGICAL_ADDRESS_MAPPING*>(storage.data());
        lam->AdapterPageCount = (ULONG)pages.size();
        for (size_t i = 0; i < pages.size(); i++) lam->AdapterPageAddress[i] = pages[i];
        mapping.Pages = lam;
        mapping.FirstByteOffset = fbo;
        mapping.Length = length;
    }
};

// The default step gives contiguous pages, which can share an SGE; a larger step leaves gaps,
// which force a new one.
std::vector<ULONG64> PageRun(ULONG64 first, int n, ULONG64 step = 0x1000)
{
    std::vector<ULONG64> p;
    for (int i = 0; i < n; i++) p.push_back(first + (ULONG64)i * step);
    return p;
}

TEST_F(EndpointTest, MappedPagesBecomeSgeListsWithinTheirLimits)
{
    using Sge = std::pair<ULONG64, ULONG>;
    const ULONG64 P = 0x40000000;
    struct Row {
        const char* what;
        std::vector<ULONG64> pages;
        // fbo is the offset into the first page. lists limits the number of lists, with 0 for no
        // limit; sges and bytes limit a single list.
        ULONG fbo, length, lists, sges, bytes;
        NTSTATUS status;
        // The outer vector holds the lists, the inner ones their SGEs. In the byte limit row, 8192
        // bytes with at most 6000 a list give 6000 and 2192, the second list starting in the
        // middle of a page. In the 2 MB row, 600 contiguous pages are 2457600 bytes, which are
        // split into 2097152 and 360448.
        std::vector<std::vector<Sge>> want;
    } rows[] = {
        {"contiguous pages", PageRun(P, 2), 0, 8192, 0, 4, 1u << 30, STATUS_SUCCESS, {{{P, 8192}}}},
        {"a break", {P, P + 0x3000}, 0, 8192, 0, 4, 1u << 30, STATUS_SUCCESS, {{{P, 4096}, {P + 0x3000, 4096}}}},
        {"offset into the first page", PageRun(P, 4), 0x234, 0x3000, 0, 4, 1u << 30, STATUS_SUCCESS, {{{P + 0x234, 0x3000}}}},
        {"SGE limit 2", PageRun(P, 3, 0x2000), 0, 3 * 4096, 0, 2, 1u << 30, STATUS_SUCCESS,
         {{{P, 4096}, {P + 0x2000, 4096}}, {{P + 0x4000, 4096}}}},
        {"2 MB per SGE", PageRun(P, 600), 0, 600 * 4096, 0, 4, 1u << 30, STATUS_SUCCESS,
         {{{P, 0x200000}, {P + 0x200000, 600 * 4096 - 0x200000}}}},
        {"byte limit", PageRun(P, 2), 0, 8192, 0, 4, 6000, STATUS_SUCCESS, {{{P, 6000}}, {{P + 6000, 2192}}}},
        {"list limit", PageRun(P, 3, 0x2000), 0, 3 * 4096, 1, 2, 1u << 30, STATUS_INSUFFICIENT_RESOURCES, {}},
        {"no SGE room", PageRun(P, 1), 0, 4096, 0, 0, 1u << 30, STATUS_INSUFFICIENT_RESOURCES, {}},
        {"no byte room", PageRun(P, 1), 0, 4096, 0, 4, 0, STATUS_INSUFFICIENT_RESOURCES, {}},
        {"short mapping", PageRun(P, 2), 0x800, 100, 0, 4, 1u << 30, STATUS_SUCCESS, {{{P + 0x800, 100}}}},
    };
    for (const Row& r : rows) {
        Lam lam(r.pages, r.fbo, r.length);
        NdkSockSgeList* lists = nullptr;
        ASSERT_EQ(NdkSockBuildSgeLists(nullptr, &lam.mapping, 0x77, r.lists, r.sges, r.bytes, &lists), r.status) << r.what;
        std::vector<std::vector<Sge>> got;
        // On a failing row this loop must find nothing: the wanted result is empty, so a partly
        // built chain handed back to the caller would show up as a difference.
        for (NdkSockSgeList* l = lists; l != nullptr; l = l->Next) {
            got.emplace_back();
            ULONG total = 0;
            for (USHORT i = 0; i < l->SgeCount; i++) {
                got.back().push_back({l->Sges[i].LogicalAddress, l->Sges[i].Length});
                EXPECT_EQ(l->Sges[i].MemoryRegionToken, 0x77u);
                total += l->Sges[i].Length;
            }
            EXPECT_EQ(l->Bytes, total) << r.what;
        }
        EXPECT_EQ(got, r.want) << r.what;
        NdkSockFreeSgeListChain(lists);
    }
    // Two mappings whose pages meet continue one SGE.
    Lam first(PageRun(P, 1), 0, 4096);
    Lam second(PageRun(P + 0x1000, 1), 0, 4096);
    // The second mapping starts at P + 0x1000, right where the first one ends, so the SGE grows to
    // 8192 bytes across the border of the two.
    first.mapping.Next = &second.mapping;
    NdkSockSgeList* lists = nullptr;
    ASSERT_EQ(NdkSockBuildSgeLists(nullptr, &first.mapping, 1, 0, 4, 1u << 30, &lists), STATUS_SUCCESS);
    ASSERT_EQ(lists->SgeCount, 1u);
    EXPECT_EQ(lists->Sges[0].Length, 8192u);
    NdkSockFreeSgeListChain(lists);
}

// ---- Concurrency ----

TEST_F(DataPathTest, ManyThreadsSendingPostOneAtATimeInSubmitOrderAndCompleteOnce)
{
    constexpr int kThreads = 4;
    constexpr int kSends = 150;
    NdkSocket* s = Connected();
    std::vector<std::unique_ptr<Buffer>> buffers;
    for (int t = 0; t < kThreads; t++) buffers.push_back(std::make_unique<Buffer>(1));
    // Sized once, because outstanding sends hold pointers to these elements and a growing vector
    // would move them.
    std::vector<SendDone> done(kThreads * kSends);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            g7::MachineScope scope(machine_, t);
            std::vector<PMDL> mdls;
            for (int i = 0; i < kSends; i++) {
                // The length doubles as a sequence number: a thread's sends are 1, 2, up to 150
                // bytes long. All of them start at the base of its buffer, so the address tells
                // the thread and the length its order.
                PMDL m = IoAllocateMdl(buffers[t]->base(), i + 1, FALSE, FALSE, nullptr);
                MmBuildMdlForNonPagedPool(m);
                mdls.push_back(m);
                KIRQL old = PASSIVE_LEVEL;
                // Half of the sends come at DISPATCH_LEVEL, so callers at both levels compete for
                // the turn to post.
                if (i % 2) KeRaiseIrql(DISPATCH_LEVEL, &old);
                EXPECT_EQ(NdkSockSend(s, m, i + 1, 0, 0, &done[t * kSends + i], SendDone::Routine), STATUS_PENDING);
                if (i % 2) KeLowerIrql(old);
            }
            // The MDLs go while the sends are still outstanding, so the endpoint must not need
            // them once NdkSockSend has returned. The memory they describe stays in the buffers.
            for (PMDL m : mdls) IoFreeMdl(m);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(fake_->most_posting, 1) << "two threads posted at once";
    const auto sends = fake_->TakeSends();
    ASSERT_EQ(sends.size(), (size_t)kThreads * kSends);
    std::vector<ULONG> last(kThreads, 0);
    for (const auto& p : sends) {
        int t = 0;
        while (t < kThreads && p.sges[0].LogicalAddress != (ULONG64)(ULONG_PTR)buffers[t]->base()) t++;
        ASSERT_LT(t, kThreads);
        // Sends of different threads may mix freely, but within a thread the lengths must rise by
        // one; a gap or a step back means that a request overtook another.
        EXPECT_EQ(p.sges[0].Length, last[t] + 1) << "thread " << t << " out of order";
        last[t] = p.sges[0].Length;
    }
    fake_->CompleteSends(sends.size());
    fake_->NotifySend();
    for (auto& d : done) {
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.status, STATUS_SUCCESS);
    }
    NdkSockClose(s);
}


// Once its caches are warm a send and its completion take nothing from the pool, however
// its buffer is laid out: the first buffer's mapping in the operation's block, the first
// SGE list in the first request's copy, the rest from the caches.
TEST_F(DataPathTest, AWarmSendTakesNothingFromThePool)
{
    struct Slice {
        ULONG offset, length;
    };
    struct Case {
        const char* what;
        // Together with the gaps between the slices this decides the number of requests: three
        // separate slices make three requests at a limit of 1, while two fit in one request at a
        // limit of 4.
        ULONG sge_limit;
        std::vector<Slice> mdls;  // chained in order
        size_t requests;
    };
    const Case cases[] = {
        {"one MDL, one SGE", 4, {{0x100, 300}}, 1},
        {"two MDLs apart, two SGEs of one request", 4, {{0, 4096}, {2 * 4096, 100}}, 1},
        {"three MDLs apart, a request each", 1, {{0, 4096}, {2 * 4096, 4096}, {4 * 4096, 10}}, 3},
    };
    for (const Case& c : cases) {
        fake_->info.MaxInitiatorRequestSge = c.sge_limit;
        NdkSocket* s = Connected();
        Buffer b(6);
        PMDL chain = nullptr;
        PMDL* tail = &chain;
        ULONG length = 0;
        for (const Slice& m : c.mdls) {
            *tail = b.Mdl(m.offset, m.length);
            // The tail always points at the link to be filled next, so the first MDL goes into
            // chain itself and needs no special case.
            tail = &(*tail)->Next;
            length += m.length;
        }
        uint64_t pool_before = 0;
        for (int i = 0; i < 16; i++) {
            // The first eight rounds fill the caches; the count taken here must still hold after
            // the other eight. Each round completes its send before the next starts, so the blocks
            // are back in their caches when they are needed again.
            if (i == 8) pool_before = PoolAllocations();
            SendDone d;
            ASSERT_EQ(NdkSockSend(s, chain, length, 0, 0, &d, SendDone::Routine), STATUS_PENDING) << c.what;
            const auto sends = Posted(NdkSockRequestSend);
            ASSERT_EQ(sends.size(), c.requests) << c.what;
            ULONG bytes = 0;
            for (const auto& p : sends)
                for (const NDK_SGE& sge : p.sges) bytes += sge.Length;
            ASSERT_FALSE(sends[0].sges.empty()) << c.what;
            EXPECT_EQ(sends[0].sges[0].LogicalAddress, (ULONG64)(ULONG_PTR)(b.base() + c.mdls[0].offset)) << c.what;
            EXPECT_EQ(bytes, length) << c.what;
            fake_->CompleteSends(sends.size());
            fake_->NotifySend();
            ASSERT_EQ(d.calls, 1) << c.what;
            EXPECT_EQ(d.status, STATUS_SUCCESS) << c.what;
        }
        EXPECT_EQ(PoolAllocations(), pool_before) << c.what << ": a warm send allocated";
        // Unlinks the MDLs while the buffer they came from still exists, reading each link before
        // it is cleared, so that none refers to another when the buffer goes.
        for (PMDL m = chain; m != nullptr;) {
            PMDL next = m->Next;
            m->Next = nullptr;
            m = next;
        }
        NdkSockClose(s);
    }
}

}  // namespace
