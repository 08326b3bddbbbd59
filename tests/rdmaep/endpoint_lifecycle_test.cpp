// Endpoints over the fake NDK objects: the limits an adapter's information gives, the
// caps, creation failing at each step, connect (private data, addresses, a disconnect
// while connecting, a second connect), the peer's disconnect, close and adapter pause.
#include "endpoint_fixture.h"

#include <atomic>
#include <thread>

#include "g7/trace.h"

namespace {

using namespace eptest;

// Each row takes the ample 2.0 adapter, changes one aspect of it and derives the limits into a
// zeroed NdkSockAdapter, so a result that differs from the first row's comes from that change
// alone. A second table then checks the byte limits of send and read requests.
TEST(NdkSockLimitsTest, AdapterInformationGivesTheEndpointLimits)
{
    struct Row {
        const char* what;
        void (*tweak)(NDK_ADAPTER_INFO&);
        USHORT rx_depth, tx_depth, tx_sge, rx_sge;
        // Capped at 8268, and lowered further by the transfer and registration limits: 4096 and
        // 1000 each win in their row. With no receive SGE there is nothing to describe a buffer
        // with, so the size is 0.
        ULONG rx_buffer;
        // Bit 0 follows the adapter's moderation flag, bits 1 and 2 its version: 1.1 with
        // moderation gives 1, 2.0 without it gives 6, and 1.2 is already enough for all three, 7.
        UCHAR flags;
    } rows[] = {
        {"ample 2.0", [](NDK_ADAPTER_INFO&) {}, 256, 256, 4, 4, 8268, 7},
        {"deep queues", [](NDK_ADAPTER_INFO& i) {
             // All three depths exceed what a USHORT holds, so both results must stop at 0xFFFF.
             // Plain truncation would turn 70000 into 4464.
             i.MaxCqDepth = 100000;
             i.MaxReceiveQueueDepth = 200000;
             i.MaxInitiatorQueueDepth = 70000;
         }, 0xFFFF, 0xFFFF, 4, 4, 8268, 7},
        {"CQ depth bounds both", [](NDK_ADAPTER_INFO& i) { i.MaxCqDepth = 64; }, 64, 64, 4, 4, 8268, 7},
        {"300 SGEs", [](NDK_ADAPTER_INFO& i) { i.MaxInitiatorRequestSge = i.MaxReceiveRequestSge = 300; }, 256, 256,
         128, 128, 8268, 7},
        {"no receive SGE", [](NDK_ADAPTER_INFO& i) { i.MaxReceiveRequestSge = 0; }, 256, 256, 4, 0, 0, 7},
        {"one receive SGE", [](NDK_ADAPTER_INFO& i) { i.MaxReceiveRequestSge = 1; }, 256, 256, 4, 1, 8268, 7},
        {"short transfers", [](NDK_ADAPTER_INFO& i) { i.MaxTransferLength = 4096; }, 256, 256, 4, 4, 4096, 7},
        {"small registrations", [](NDK_ADAPTER_INFO& i) { i.MaxRegistrationSize = 1000; }, 256, 256, 4, 4, 1000, 7},
        {"version 1.1", [](NDK_ADAPTER_INFO& i) { i.Version = NDK_VERSION{1, 1}; }, 256, 256, 4, 4, 8268, 1},
        {"version 1.2", [](NDK_ADAPTER_INFO& i) { i.Version = NDK_VERSION{1, 2}; }, 256, 256, 4, 4, 8268, 7},
        {"no moderation", [](NDK_ADAPTER_INFO& i) { i.AdapterFlags = 0; }, 256, 256, 4, 4, 8268, 6},
    };
    for (const Row& r : rows) {
        NDK_ADAPTER_INFO info = fakendk::AmpleInfo();
        r.tweak(info);
        NdkSockAdapter a{};
        NdkSockDeriveLimits(&info, &a);
        EXPECT_EQ(a.ReceiveDepth, r.rx_depth) << r.what;
        EXPECT_EQ(a.SendDepth, r.tx_depth) << r.what;
        EXPECT_EQ(a.SendSgeLimit, r.tx_sge) << r.what;
        EXPECT_EQ(a.ReceiveSgeLimit, r.rx_sge) << r.what;
        EXPECT_EQ(a.ReceiveBufferSize, r.rx_buffer) << r.what;
        EXPECT_EQ(a.Flags, r.flags) << r.what;
    }
    // A request's byte limit is the least of its SGEs' 2 MB each, the transfer and the
    // registration limits.
    const struct {
        ULONG sge;
        ULONG transfer;
        ULONG64 registration;
        // Row by row: 128 SGEs of 2 MB make 256 MB, under both other limits; 4 SGEs allow 8 MB but
        // the transfer limit of 1 MB wins; 2 SGEs allow 4 MB, which is the least; and 8 MB yields
        // to a registration limit of 0x3000.
        ULONG bytes;
    } limits[] = {
        {128, 0xFFFFFFFF, 1ull << 40, 0x10000000}, {4, 0x100000, 1ull << 40, 0x100000}, {2, 1u << 30, 1ull << 40, 0x400000},
        {4, 1u << 30, 0x3000, 0x3000},
    };
    for (const auto& l : limits) {
        NDK_ADAPTER_INFO info = fakendk::AmpleInfo();
        // Sends and reads have separate SGE limits in the adapter's information. Both are set
        // alike here so that one expected value serves both results.
        info.MaxInitiatorRequestSge = info.MaxReadRequestSge = l.sge;
        info.MaxTransferLength = l.transfer;
        info.MaxRegistrationSize = l.registration;
        NdkSockAdapter a{};
        NdkSockDeriveLimits(&info, &a);
        EXPECT_EQ(a.SendRequestByteLimit, l.bytes) << l.sge << " SGEs";
        EXPECT_EQ(a.ReadRequestByteLimit, l.bytes) << l.sge << " SGEs";
    }
}

// The caps are set before each endpoint is made and its resulting sizes read back. A cap only
// lowers what the adapter gives (256 and 256 here) and what the endpoint takes by default, 32
// buffers and 512 regions.
TEST_F(EndpointTest, CapsBoundDepthsAndRegionsAndACapOf0x10000MeansNoCap)
{
    struct Row {
        NdkSockLimits caps;
        // The buffer count also follows the receive depth: a depth capped at 16 leaves 16 buffers
        // instead of 32, since no more than that could be posted at once. The row of 0x10010
        // guards against cutting a cap to 16 bits, which would make it 16 rather than no cap.
        USHORT rx, tx, buffers;
        ULONG regions;
    } rows[] = {
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, 256, 256, 32, 512},
        {{16, 64, 128}, 16, 64, 16, 128},
        {{0x10000, 0x10000, 0x10000}, 256, 256, 32, 512},
        {{0x10010, 0x20000, 3}, 256, 256, 32, 3},
    };
    for (const Row& r : rows) {
        NdkSockSetLimits(&r.caps, sizeof(r.caps));
        NdkSocket* s = CreateOk();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->ReceiveDepth, r.rx);
        EXPECT_EQ(s->SendDepth, r.tx);
        EXPECT_EQ(s->ReceiveBufferCount, r.buffers);
        EXPECT_EQ(s->MrEntryCount, r.regions);
        NdkSockClose(s);
    }
}

// Fails one creation step at a time and checks that the fake's live objects and the pool are back
// where they started. Closing something that was never made is caught too, because the fake's
// close reports a live count that falls below zero.
TEST_F(EndpointTest, CreationFailingAtAnyStepLeavesNothingAndClosesOnlyWhatItMade)
{
    const struct {
        const char* point;
        // How many calls of the point succeed before the one that fails. With regions capped at 8,
        // CreateMr with a skip of 7 fails on the last region, so seven finished ones must be
        // undone; CreateCq with 1 fails on the second CQ.
        uint64_t skip;
    } steps[] = {
        {"FakeNdk.OpenAdapter", 0},
        {"FakeNdk.QueryAdapterInfo", 0},
        {"ConvertInterfaceIndexToLuid", 0},
        {"ConvertInterfaceLuidToAlias", 0},
        {"FakeNdk.QueryExtensionInterface", 0},
        {"FakeNdk.CreatePd", 0},
        {"FakeNdk.GetPrivilegedMemoryRegionToken", 0},
        {"FakeNdk.CreateMr", 0},
        {"FakeNdk.CreateMr", 7},
        {"FakeNdk.InitializeFastRegisterMr", 3},
        {"FakeNdk.CreateCq", 0},
        {"FakeNdk.CreateCq", 1},
        {"FakeNdk.ControlCqInterruptModeration", 1},
        {"FakeNdk.CreateQp", 0},
        {"FakeNdk.CreateConnector", 0},
    };
    const NdkSockLimits caps = {0xFFFFFFFF, 0xFFFFFFFF, 8};
    NdkSockSetLimits(&caps, sizeof(caps));
    // Without pend the fake returns each object at once; with it, creations return STATUS_PENDING
    // and complete from a work item, so the cleanup is tried on both paths.
    for (bool pend : {false, true}) {
        fake_->pend = pend;
        for (const auto& step : steps) {
            g7::InjectFault(machine_, step.point, {step.skip, 1, STATUS_DEVICE_NOT_READY});
            // A value that is neither null nor a real endpoint, so the check below proves that a
            // failed creation writes null to its output.
            NdkSocket* s = reinterpret_cast<NdkSocket*>(1);
            EXPECT_EQ(Create(&s), STATUS_DEVICE_NOT_READY) << step.point << " " << step.skip;
            EXPECT_EQ(s, nullptr);
            // With pend, completions run on worker threads; they have to finish before live
            // objects and pool are counted.
            machine_.Drain();
            EXPECT_EQ(fake_->Live(), 0) << step.point;
            EXPECT_EQ(LivePool(), baseline_) << step.point;
            g7::ClearFaults(machine_);
        }
        // And a retry works.
        NdkSocket* s = CreateOk();
        ASSERT_NE(s, nullptr);
        NdkSockClose(s);
    }
    // The endpoints here never connected, so neither a failed creation nor the close after the
    // retry has posted work to flush.
    EXPECT_EQ(fake_->Count("Flush"), 0u);
}

// Fails the first allocation, then the second, and so on, until a creation runs through without
// meeting the fault. New allocations in the creation path are thus covered without a change here.
TEST_F(EndpointTest, EveryAllocationOfCreationCanFail)
{
    const NdkSockLimits caps = {0xFFFFFFFF, 0xFFFFFFFF, 4};
    NdkSockSetLimits(&caps, sizeof(caps));
    int failures = 0;
    for (uint64_t nth = 1; nth < 200; nth++) {
        g7::InjectCallFault(machine_, {g7::FaultKind::Allocation, nth});
        NdkSocket* s = nullptr;
        const NTSTATUS status = Create(&s);
        // Read before the faults are cleared, as it decides whether this creation was meant to
        // fail. A fault that did not fire means nth is past the last allocation, and the loop ends
        // with a plain success.
        const bool fired = g7::CallFaultFired(machine_);
        g7::ClearFaults(machine_);
        if (!fired) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            NdkSockClose(s);
            break;
        }
        failures++;
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << nth;
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(fake_->Live(), 0) << nth;
        EXPECT_EQ(LivePool(), baseline_) << nth;
    }
    // Guards the test itself: if the injection stopped reaching the creation's allocations, the
    // first pass would succeed and nothing would have been tested.
    EXPECT_GE(failures, 6);
}

TEST_F(EndpointTest, ConnectAndCloseWithCompletionsInlineOrFromAnotherThread)
{
    for (bool pend : {false, true}) {
        fake_->pend = pend;
        // The calls are counted per pass, so those of the previous pass must go first.
        fake_->ClearCalls();
        NdkSocket* s = CreateOk();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockIdle);
        ASSERT_EQ(Connect(s), STATUS_SUCCESS);
        EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockConnected);
        EXPECT_EQ(s->InboundReadLimit, 8);
        // The fake's GetLocalAddress writes this port, so finding it here shows that the endpoint
        // asked for the address after connecting instead of keeping the one it was given.
        EXPECT_EQ(reinterpret_cast<SOCKADDR_IN*>(s->LocalAddress)->sin_port, 0x3412) << "the actual local address";
        EXPECT_EQ(fake_->Receives().size(), 32u);
        EXPECT_EQ(fake_->Count("ArmCq"), 2u);
        for (const auto& c : fake_->Calls()) {
            // The log holds names without their "FakeNdk." prefix, and rfind from position 0
            // matches only at the start, so this takes in CreateCq, CreateQp and the other
            // creations.
            if (c.name.rfind("Create", 0) == 0 || c.name == "Connect" || c.name == "CompleteConnect") {
                EXPECT_EQ(c.irql, PASSIVE_LEVEL) << c.name;
            }
        }
        NdkSockClose(s);
        EXPECT_EQ(consumer_.disconnects, 1);
        EXPECT_EQ(consumer_.disconnect_irql, PASSIVE_LEVEL);
        // The consumer is shared by both passes, and each expects exactly one disconnect.
        consumer_.disconnects = 0;
    }
}

// The connect arms both CQs the way every notification does: a receive that lands just
// before the first arm of a provider whose arm fires only for later completions is
// found by the poll after it and delivered, not left in the CQ.
TEST_F(EndpointTest, AReceiveThatLandsBeforeTheConnectsArmIsDelivered)
{
    fake_->arm_fires_on_new_only = true;
    NdkSocket* s = CreateOk();
    ASSERT_NE(s, nullptr);
    bool landed = false;
    fake_->on_call = [&](const std::string& name) {
        // The fake logs a call before it runs the hook, so the last ArmCq in the log is the one in
        // progress. The name is tested first, and landed keeps later arms from completing a second
        // receive.
        if (name != "ArmCq" || landed || fake_->Calls("ArmCq").back().context != (PVOID)s->ReceiveCq) return;
        landed = true;
        // The hook runs before the fake notes how many results the CQ has had, so this one counts
        // as old and the arm gives no notification for it. It also needs a posted receive to
        // complete, hence buffers must be posted before the receive CQ is armed.
        fake_->CompleteReceive("early", 5);
    };
    ASSERT_EQ(Connect(s), STATUS_SUCCESS);
    // The hook refers to this test's locals and must not outlive them.
    fake_->on_call = nullptr;
    ASSERT_TRUE(landed);
    ASSERT_EQ(consumer_.received.size(), 1u) << "the receive stayed in the CQ";
    EXPECT_EQ(std::string(consumer_.received[0].data.begin(), consumer_.received[0].data.end()), "early");
    EXPECT_EQ(fake_->Receives().size(), 32u) << "its buffer is posted again";
    NdkSockClose(s);
}

// An endpoint that never connected has no posted work and a consumer that was never told of a
// connection, so its close only frees objects.
TEST_F(EndpointTest, CloseOnIdleRunsNoWorkerAndNoCallback)
{
    NdkSocket* s = CreateOk();
    ASSERT_NE(s, nullptr);
    NdkSockClose(s);
    EXPECT_EQ(fake_->Count("Flush"), 0u);
    EXPECT_EQ(consumer_.disconnects, 0);
    EXPECT_EQ(fake_->Count("CloseConnector"), 1u) << "the connector of an endpoint never connected";
}

TEST_F(EndpointTest, APeerDisconnectFlushesAndTellsTheConsumerOnceAtPassive)
{
    NdkSocket* s = Connected();
    ASSERT_NE(s, nullptr);
    // The fake raises the event at DISPATCH_LEVEL, while the consumer is to be told at
    // PASSIVE_LEVEL, so the endpoint has to hand the teardown on; Settle comes before the checks
    // for that reason.
    fake_->PeerDisconnect();
    fake_->PeerDisconnect();  // a second event changes nothing
    Settle();
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockClosed);
    EXPECT_EQ(fake_->Count("Flush"), 1u);
    EXPECT_EQ(consumer_.disconnects, 1);
    EXPECT_EQ(consumer_.disconnect_irql, PASSIVE_LEVEL);
    EXPECT_TRUE(fake_->Receives().empty());
    EXPECT_EQ(PoolLiveCountOfReceiveBuffers(), 0u) << "flushed receive buffers are freed, not reposted";
    NdkSockClose(s);
    // The close finds the disconnect already reported and must not report it again.
    EXPECT_EQ(consumer_.disconnects, 1);
}

// A close whose posted send the provider never completes waits on (the request's buffers
// are still the provider's) and says each minute what it waits for; the completion, late
// as it is, ends the close.
TEST_F(EndpointTest, ACloseWaitingForASendNeverFlushedSaysSoEachMinuteAndEndsOnceItCompletes)
{
    Buffer b(1);
    NdkSocket* s = Connected();
    ASSERT_NE(s, nullptr);
    SendDone d;
    ASSERT_EQ(NdkSockSend(s, b.Mdl(0, 64), 64, 0, 0, &d, SendDone::Routine), STATUS_PENDING);
    // The fake's flush now cancels the receives but leaves this send posted, which holds the close
    // in its send rundown.
    fake_->flush_keeps_sends = true;
    std::atomic<bool> closed{false};
    // NdkSockClose blocks until the send completes, so it needs a thread of its own. Until the
    // join the checks are EXPECTs: an ASSERT would return and destroy a thread still joinable,
    // which ends the process.
    std::thread closer([&] {
        g7::MachineScope scope(machine_, 1);
        NdkSockClose(s);
        closed = true;
    });
    // No machine time passes before the close has begun: it would pass for nothing.
    while (NdkSockGetState(s) == NdkSockConnected) std::this_thread::yield();
    machine_.Advance(g7::Seconds(59));
    EXPECT_EQ(g7::TraceCount(machine_, "still waits for its send rundown"), 0u);
    // Brings the wait to 59 + 62 = 121 s, past both the 60 s and the 120 s message, each of which
    // must appear once.
    machine_.Advance(g7::Seconds(62));
    EXPECT_FALSE(closed.load()) << "the close gave up on a send the provider still holds";
    EXPECT_EQ(d.calls, 0);
    EXPECT_EQ(g7::TraceCount(machine_, "still waits for its send rundown (requests posted, not completed) after 60 s: 1 held"),
              1u);
    EXPECT_EQ(g7::TraceCount(machine_, "still waits for its send rundown (requests posted, not completed) after 120 s"),
              1u);
    fake_->CompleteSends(1, STATUS_CANCELLED);
    // Completing the send only puts its result in the CQ; this runs the notification that lets the
    // endpoint find it and release the rundown.
    fake_->NotifySend();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(d.calls, 1);
    fake_->flush_keeps_sends = false;
    const size_t traced = g7::TraceCount(machine_, "still waits for");
    machine_.Advance(g7::Seconds(120));
    EXPECT_EQ(g7::TraceCount(machine_, "still waits for"), traced) << "the watch outlived the wait";
}

// Covers a length above the limit, at the limit, and zero, and a null pointer with a length, which
// counts as no data.
TEST_F(EndpointTest, PrivateDataIsCutTo256Bytes)
{
    std::vector<UCHAR> data(300, 0x5A);
    const struct {
        const void* data;
        ULONG length;
        ULONG sent;
    } rows[] = {{data.data(), 300, 256}, {data.data(), 256, 256}, {data.data(), 0, 0}, {nullptr, 40, 0}};
    for (const auto& r : rows) {
        fake_->ClearCalls();
        NdkSocket* s = CreateOk();
        ASSERT_EQ(Connect(s, r.data, r.length), STATUS_SUCCESS);
        const auto c = fake_->Calls("Connect");
        ASSERT_EQ(c.size(), 1u);
        // The fake logs the private data's length as the call's flags and its pointer as the
        // context.
        EXPECT_EQ(c[0].flags, r.sent);
        // The provider is given the endpoint's own copy, not the caller's buffer, since a pending
        // connect may still read it after the call has returned. With nothing to send the pointer
        // is null.
        EXPECT_EQ(c[0].context, r.sent != 0 ? static_cast<PVOID>(s->PrivateData) : nullptr);
        NdkSockClose(s);
    }
}

// Bad addresses are refused before the endpoint leaves the idle state, so unlike a connect step
// that fails, they do not use it up: the same endpoint connects afterwards.
TEST_F(EndpointTest, AnAddressOfAnotherFamilyIsRefusedAndTheEndpointStaysIdle)
{
    NdkSocket* s = CreateOk();
    SOCKADDR_IN local = Ipv4(0x0100000A, 0);
    SOCKADDR_IN remote = Ipv4(0x0200000A, 0xBC0C);
    remote.sin_family = 17;
    EXPECT_EQ(NdkSockConnect(s, reinterpret_cast<SOCKADDR*>(&local), reinterpret_cast<SOCKADDR*>(&remote), nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // A missing local address is refused in the same way.
    EXPECT_EQ(NdkSockConnect(s, nullptr, reinterpret_cast<SOCKADDR*>(&remote), nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockIdle);
    EXPECT_EQ(fake_->Count("Connect"), 0u);
    EXPECT_EQ(Connect(s), STATUS_SUCCESS);
    NdkSockClose(s);
}

TEST_F(EndpointTest, ADisconnectWhileConnectingFailsTheConnectWithoutOnDisconnect)
{
    NdkSocket* s = CreateOk();
    // Runs inside the fake's Connect, on the connecting thread. That call still returns success,
    // so the failure below can only come from the endpoint noticing the disconnect before it goes
    // on to CompleteConnect.
    fake_->on_connect = [s] { NdkSockDisconnect(s, FALSE); };
    EXPECT_EQ(Connect(s), STATUS_CONNECTION_DISCONNECTED);
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockClosed);
    EXPECT_EQ(fake_->Count("CompleteConnect"), 0u);
    // The connect's own status has already told the caller, so OnDisconnect stays silent, now and
    // at the close.
    EXPECT_EQ(consumer_.disconnects, 0);
    fake_->on_connect = nullptr;
    NdkSockClose(s);
    EXPECT_EQ(consumer_.disconnects, 0);
}

TEST_F(EndpointTest, AFailingConnectStepLeavesTheEndpointClosed)
{
    for (const char* point : {"FakeNdk.Connect", "FakeNdk.CompleteConnect", "FakeNdk.GetConnectionData",
                              "FakeNdk.GetLocalAddress", "FakeNdk.Receive"}) {
        NdkSocket* s = CreateOk();
        // Receive fails on the sixth post, with five buffers already handed to the QP that have to
        // be taken back. The std::string makes this a comparison of text, not of pointers.
        g7::InjectFault(machine_, point, {point == std::string("FakeNdk.Receive") ? 5u : 0u, 1, STATUS_IO_TIMEOUT});
        EXPECT_EQ(Connect(s), STATUS_IO_TIMEOUT) << point;
        g7::ClearFaults(machine_);
        EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockClosed) << point;
        // The fault is cleared by now, so this refusal comes from the endpoint's closed state.
        EXPECT_EQ(Connect(s), STATUS_INVALID_DEVICE_STATE) << "an endpoint is never reconnected";
        NdkSockClose(s);
    }
    EXPECT_EQ(consumer_.disconnects, 0);
}

// A second connect is not harmlessly refused: it fails and also tears down the working connection,
// and the consumer hears of it once.
TEST_F(EndpointTest, ASecondConnectOnAConnectedEndpointDisconnectsIt)
{
    NdkSocket* s = Connected();
    EXPECT_EQ(Connect(s), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(NdkSockGetState(s), (LONG)NdkSockClosed);
    EXPECT_EQ(consumer_.disconnects, 1);
    NdkSockClose(s);
    EXPECT_EQ(consumer_.disconnects, 1);
}

TEST_F(EndpointTest, PauseReachesTheConsumerAtDispatchUntilClose)
{
    NdkSocket* s = Connected();
    // Returns 1 if a registered callback ran and 0 if none is registered, which is how the check
    // after the close sees that the registration is gone.
    EXPECT_EQ(fake_->Pause(), 1);
    EXPECT_EQ(consumer_.pauses, 1);
    EXPECT_EQ(consumer_.pause_irql, DISPATCH_LEVEL);
    EXPECT_EQ(consumer_.paused_endpoint, s);
    NdkSockClose(s);
    EXPECT_EQ(fake_->Pause(), 0) << "the registration is cleared at close";
    EXPECT_EQ(consumer_.pauses, 1);
    const auto sets = fake_->Calls("SetNdkPauseCallback");
    ASSERT_EQ(sets.size(), 2u);
    // The fake logs 1 for a registration with a callback and 0 for one without: set once, then
    // cleared once by the close.
    EXPECT_EQ(sets[0].flags, 1u);
    EXPECT_EQ(sets[1].flags, 0u);
}

}  // namespace
