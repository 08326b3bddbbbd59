// The run-time handlers on adapters initialised through NDIS: pause and restart, the
// fatal-error path of the hang check and reset, surprise removal, and the OID entry
// points' state checks.
#include "adapter_fixture.h"
#include "kernel/iwarp/device_fixture.h"

#include <algorithm>

#include "iwarp/tx_completion.h"

#include "nic/bus_commands.h"
#include "nic/oid.h"
#include "nic/queue_accounting.h"
#include "nic/runtime.h"
#include "rdma/ndk_connector.h"

namespace nictest {
namespace {

class RuntimeTest : public NicAdapterTest {
protected:
    static NDIS_OID_REQUEST Request(NDIS_REQUEST_TYPE type)
    {
        NDIS_OID_REQUEST request{};
        request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
        request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
        request.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
        request.RequestType = type;
        return request;
    }

    // Trace records with this flag whose text contains `needle`.
    size_t TracedWithFlag(ULONG flag, const std::string& needle)
    {
        size_t count = 0;
        for (const g7::TraceRecord& r : g7::TraceRecords(machine()))
            if (r.flag == flag && r.text.find(needle) != std::string::npos) count++;
        return count;
    }
};

// A timer that drops references at a virtual time, as completions would; given the
// adapter, it wakes the upper layer's wait for its transmits as their completions do.
struct DelayedRelease {
    KTIMER timer;
    KDPC dpc;
    volatile LONG* counter = nullptr;
    LONG amount = 0;
    NicCtx* notify = nullptr;
    bool armed = false;

    // A test that stops early must not leave the timer to fire into its frame.
    ~DelayedRelease()
    {
        if (!armed) return;
        KeCancelTimer(&timer);
        KeFlushQueuedDpcs();
    }

    static void Run(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<DelayedRelease*>(context);
        InterlockedAdd(self->counter, -self->amount);
        if (self->notify != nullptr) G7Iwarp_TxCompletionNotify(self->notify);
    }

    void Arm(volatile LONG* target, LONG drop, g7::Ticks after, NicCtx* wake = nullptr)
    {
        counter = target;
        amount = drop;
        notify = wake;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, &DelayedRelease::Run, this);
        LARGE_INTEGER due;
        due.QuadPart = -after;
        KeSetTimer(&timer, due, &dpc);
        armed = true;
    }
};

TEST_F(RuntimeTest, PauseAndRestartMoveTheMiniportState)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_RUNNING);
    EXPECT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_PAUSED);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_RUNNING);
}

TEST_F(RuntimeTest, PauseReturnsOnlyOnceControlTransmitsDrainAndSaysWhatItWaitsFor)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    // Two requests outstanding; the adapter completes them after 12 seconds.
    InterlockedExchange(&n->CtrlTxRefCount, 3);
    DelayedRelease release;
    release.Arm(&n->CtrlTxRefCount, 2, g7::Seconds(12));
    g7::Ticks start = machine().Now();
    EXPECT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    EXPECT_GE(machine().Now() - start, g7::Seconds(12));
    EXPECT_EQ(n->CtrlTxRefCount, 1);
    EXPECT_EQ(Traced("still waiting for control transmits, 2 references held"), 2u);
    EXPECT_EQ(Traced("Rx/Tx Completed"), 1u);
}

// NDIS pauses an adapter before halting it, also after a fatal error; what the adapter
// owed then never comes back, and the pause must still return.
TEST_F(RuntimeTest, PauseAfterAFatalErrorDoesNotWaitForeverOnControlTransmits)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    InterlockedExchange(&n->CtrlTxRefCount, 3);
    ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    g7::Ticks start = machine().Now();
    EXPECT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    EXPECT_LT(machine().Now() - start, g7::Seconds(5));
    EXPECT_EQ(Traced("gave up waiting for control transmits, 2 references held"), 1u);
    InterlockedExchange(&n->CtrlTxRefCount, 1);
}

// A fatal error leaves the adapter refusing requests until its halt; NDIS's pause and
// restart after it must not open it to requests again.
TEST_F(RuntimeTest, PauseAndRestartAfterAFatalErrorKeepRefusingRequests)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    NDIS_OID_REQUEST query = Request(NdisRequestQueryInformation);
    EXPECT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
    EXPECT_EQ(G7Nic_MpOidRequest(n, &query), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
    EXPECT_EQ(G7Nic_MpOidRequest(n, &query), NDIS_STATUS_NOT_ACCEPTED);
}

// Connectors on the adapter's list, each belonging to an NDK adapter object whose
// pause registration (or none) the hook reports.
int g_pauseCalls;
bool g_pauseAtDispatch;

void CountPause(PVOID context)
{
    g_pauseCalls += *static_cast<int*>(context);
    g_pauseAtDispatch = g_pauseAtDispatch && KeGetCurrentIrql() == DISPATCH_LEVEL;
}

TEST_F(RuntimeTest, PauseCallsTheNdkPauseCallbackOncePerConnectorOfARegisteredAdapter)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    int one = 1;
    NDK_ADAPTER_PAUSE_REGISTRATION registered = {CountPause, &one};
    NDK_ADAPTER_PAUSE_REGISTRATION withoutCallback = {NULL, &one};
    // NDK adapter objects: one registered, one whose registration has no callback, one
    // without a registration; three connectors of the first, one of each other.
    G7NDK_ADAPTER ndk[3] = {};
    ndk[0].PauseRegistration = &registered;
    ndk[1].PauseRegistration = &withoutCallback;
    G7NDK_CONNECTOR_CTX connectors[5] = {};
    const int owner[] = {0, 0, 1, 0, 2};
    for (int i = 0; i < 5; i++) {
        connectors[i].Adapter = &ndk[owner[i]];
        InsertTailList(&n->NdkConnectors, &connectors[i].Listed.Link);
    }
    g_pauseCalls = 0;
    g_pauseAtDispatch = true;

    EXPECT_EQ(g7::NdisPauseAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g_pauseCalls, 3);
    EXPECT_TRUE(g_pauseAtDispatch);

    InitializeListHead(&n->NdkConnectors);
}

TEST_F(RuntimeTest, FatalErrorMakesTheHangCheckTrueAndEveryResetAHardError)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    EXPECT_FALSE(g7::NdisCheckForHang(ndis(a)));
    EXPECT_EQ(g7::NdisResetAdapter(ndis(a)), NDIS_STATUS_SUCCESS);

    ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    EXPECT_TRUE(g7::NdisCheckForHang(ndis(a)));

    // NDIS still holds a receive list: the first reset waits for it, the second
    // answers at once.
    NicFreeList* fl = &n->RespQue[0].FreeList[0];
    InterlockedExchange((volatile LONG*)&fl->OutstandingNblCount, 1);
    DelayedRelease release;
    release.Arm((volatile LONG*)&fl->OutstandingNblCount, 1, g7::Seconds(1));
    BOOLEAN addressing = TRUE;
    g7::Ticks start = machine().Now();
    EXPECT_EQ(g7::NdisResetAdapter(ndis(a), &addressing), NDIS_STATUS_HARD_ERRORS);
    EXPECT_GE(machine().Now() - start, g7::Seconds(1));
    EXPECT_FALSE(addressing);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_HW_ERROR);

    InterlockedExchange((volatile LONG*)&fl->OutstandingNblCount, 1);
    start = machine().Now();
    EXPECT_EQ(g7::NdisResetAdapter(ndis(a)), NDIS_STATUS_HARD_ERRORS);
    EXPECT_EQ(machine().Now(), start);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_HW_ERROR);
    EXPECT_TRUE(g7::NdisCheckForHang(ndis(a)));
    InterlockedExchange((volatile LONG*)&fl->OutstandingNblCount, 0);
    EXPECT_EQ(Traced("returns NDIS_STATUS_HARD_ERRORS!"), 2u);
}

TEST_F(RuntimeTest, SurpriseRemovalTearsDownOnceThenEveryBusCommandFails)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    LONG ndkReferences = g_DrvCtx.NdkAdapterCount;
    bus(a).ClearCommands();

    g7::NdisDevicePnPEventNotify(ndis(a), NdisDevicePnPEventSurpriseRemoved);
    OnlyHaltFollows(a);
    // The teardown still reached the real bus: the child stopped, the VI freed and
    // the function detached.
    std::vector<ULONG> codes = bus(a).CommandCodes();
    for (ULONG code : {G7_STOP_CHILD, G7_FREE_VI, G7_FREE_CHILD_RESOURCES})
        EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_NONE);
    EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkReferences - 1);
    EXPECT_EQ(n->ChildRecord.CommandEntry, &DummyG7BusExport);

    bus(a).ClearCommands();
    VbdCmdBlock block = {};
    EXPECT_EQ(G7Nic_VbdSendCommand(&n->ChildRecord, G7_GET_PORT_STATUS, &block), -22);
    EXPECT_EQ(Traced(" command 63 failed"), 1u);

    // The halt that follows finds nothing left to tear down.
    HaltAdapter(a, NdisHaltDeviceSurpriseRemoved);
    EXPECT_TRUE(bus(a).CommandCodes().empty());
    EXPECT_EQ(Traced("Link Stopped"), 1u);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkReferences - 1);
}

TEST_F(RuntimeTest, SurpriseRemovalDoesNotWaitForeverOnControlTransmitsOfAGoneAdapter)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    // Requests the removed adapter will never complete.
    InterlockedExchange(&n->CtrlTxRefCount, 3);
    g7::Ticks start = machine().Now();
    g7::NdisDevicePnPEventNotify(ndis(a), NdisDevicePnPEventSurpriseRemoved);
    OnlyHaltFollows(a);
    EXPECT_LT(machine().Now() - start, g7::Seconds(5));
    EXPECT_EQ(Traced("gave up waiting for control transmits, 2 references held"), 1u);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_NONE);
    EXPECT_FALSE(bus(a).attached());
    InterlockedExchange(&n->CtrlTxRefCount, 1);
}

// The same with the upper layer running: its stop waits for the control transmits too,
// which the removed adapter will never complete either; nor will one whose fatal error
// comes during an orderly halt.
TEST_F(RuntimeTest, SurpriseRemovalWithNdkRunningDoesNotWaitForeverOnControlTransmitsOfAGoneAdapter)
{
    for (bool removal : {true, false}) {
        SCOPED_TRACE(removal ? "surprise removal" : "fatal error during the halt");
        size_t a = NdkAdapter();
        NicCtx* n = nic(a);
        ASSERT_NE(n->UldContext, nullptr);
        // Requests the gone adapter will never complete.
        InterlockedExchange(&n->CtrlTxRefCount, 3);
        // Lets a teardown that waits for them end after a minute (as if they completed).
        DelayedRelease late;
        late.Arm(&n->CtrlTxRefCount, 2, g7::Seconds(60), n);

        g7::Ticks start = machine().Now();
        if (removal) {
            g7::NdisDevicePnPEventNotify(ndis(a), NdisDevicePnPEventSurpriseRemoved);
            OnlyHaltFollows(a);
        } else {
            // The error comes as the halt withdraws the link callback, past its choice of path.
            volatile LONG once = 0;
            bus(a).SetCommandHandler(G7_REGISTER_LINK_CALLBACK, [&](g7::BusChild& child, ULONG code, void* block) {
                if (InterlockedExchange(&once, 1) == 0) {
                    EXPECT_EQ(child.FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
                }
                return child.DefaultAnswer(code, block);
            });
            HaltAdapter(a);
        }
        EXPECT_LT(machine().Now() - start, g7::Seconds(5));
        KeCancelTimer(&late.timer);
        KeFlushQueuedDpcs();
        if (removal) InterlockedExchange(&n->CtrlTxRefCount, 1);
        DropAdapters();
    }
}

// A fatal error that comes while the halt waits for the upper layer's RDMA transmits:
// the dead adapter completes none of them, so the wait must end without them.
TEST_F(RuntimeTest, AFatalErrorWhileTheHaltWaitsForRdmaTransmitsEndsTheWait)
{
    size_t a = NdkAdapter();
    NicCtx* n = nic(a);
    ASSERT_NE(n->UldContext, nullptr);
    // Two RDMA transmits in flight besides the provider's own count.
    InterlockedAdd(&n->RdmaTxRefCount, 2);
    // The error comes two seconds into the halt, once it waits for the transmits; the
    // transmits "complete" after ten minutes only so that a hung halt ends the test.
    struct TimedFatalError {
        KTIMER timer;
        KDPC dpc;
        g7::BusChild* child;
        static void Run(PKDPC, PVOID context, PVOID, PVOID)
        {
            (void)static_cast<TimedFatalError*>(context)->child->FireEvent(VbdCallbackFatalError, NULL,
                                                                          DISPATCH_LEVEL);
        }
    } fatal{};
    fatal.child = &bus(a);
    KeInitializeTimer(&fatal.timer);
    KeInitializeDpc(&fatal.dpc, &TimedFatalError::Run, &fatal);
    LARGE_INTEGER due;
    due.QuadPart = -g7::Seconds(2);
    KeSetTimer(&fatal.timer, due, &fatal.dpc);
    DelayedRelease late;
    late.Arm(&n->RdmaTxRefCount, 2, g7::Seconds(600), n);
    g7::Ticks start = machine().Now();
    HaltAdapter(a);
    EXPECT_EQ(Traced("fatal error received"), 1u);
    EXPECT_LT(machine().Now() - start, g7::Seconds(120));
    KeCancelTimer(&fatal.timer);
    KeFlushQueuedDpcs();
}

// Frames the removed adapter was sending never come back as credits; the bus entry still
// answers during this teardown, so nothing else tells the queue teardown the hardware is
// gone.
TEST_F(RuntimeTest, SurpriseRemovalDoesNotWaitForeverOnTransmitCreditsOfAGoneAdapter)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    InterlockedAdd(&n->TxQue[0].CreditsAvail, -3);
    g7::Ticks start = machine().Now();
    g7::NdisDevicePnPEventNotify(ndis(a), NdisDevicePnPEventSurpriseRemoved);
    OnlyHaltFollows(a);
    EXPECT_LT(machine().Now() - start, g7::Seconds(5));
    EXPECT_EQ(Traced("adapter gone"), 1u);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_NONE);
    EXPECT_FALSE(bus(a).attached());
}

TEST_F(RuntimeTest, OidsAfterShutdownAreRefusedWithOneTransmitTraceLine)
{
    WindbgTraceFlags |= TRACE_FLAG_TX;
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    g7::NdisShutdownAdapter(ndis(a), NdisShutdownPowerOff);
    OnlyHaltFollows(a);
    ASSERT_EQ(n->MiniportState, G7NIC_MP_STATE_SHUTDOWN);

    NDIS_OID_REQUEST query = Request(NdisRequestQueryInformation);
    EXPECT_EQ(G7Nic_MpOidRequest(n, &query), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(TracedWithFlag(TRACE_FLAG_TX, "in shutdown state, fail oid"), 1u);
    NDIS_OID_REQUEST method = Request(NdisRequestMethod);
    EXPECT_EQ(G7Nic_MpSynchronousOidRequest(n, &method), NDIS_STATUS_NOT_ACCEPTED);
    // Direct requests are not refused by state.
    EXPECT_EQ(G7Nic_MpDirectOidRequest(n, &query), G7Nic_DirectOidQueryInfo(n, &query));
    EXPECT_EQ(TracedWithFlag(TRACE_FLAG_TX, "in shutdown state, fail oid"), 2u);
}

TEST_F(RuntimeTest, RequestsOutsideTheServedTypesAreNotSupported)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    struct Case {
        const char* entry;
        NDIS_STATUS (*handler)(NDIS_HANDLE, PNDIS_OID_REQUEST);
        NDIS_REQUEST_TYPE type;
    };
    const Case cases[] = {
        {"direct set", G7Nic_MpDirectOidRequest, NdisRequestSetInformation},
        {"direct method", G7Nic_MpDirectOidRequest, NdisRequestMethod},
        {"synchronous query", G7Nic_MpSynchronousOidRequest, NdisRequestQueryInformation},
        {"synchronous set", G7Nic_MpSynchronousOidRequest, NdisRequestSetInformation},
        {"request open", G7Nic_MpOidRequest, NdisRequestOpen},
        {"request reset", G7Nic_MpOidRequest, NdisRequestReset},
    };
    for (const Case& c : cases) {
        NDIS_OID_REQUEST request = Request(c.type);
        EXPECT_EQ(c.handler(n, &request), NDIS_STATUS_NOT_SUPPORTED) << c.entry;
    }
    for (auto handler : {G7Nic_MpOidRequest, G7Nic_MpDirectOidRequest, G7Nic_MpSynchronousOidRequest})
        EXPECT_EQ(handler(n, NULL), NDIS_STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace nictest
