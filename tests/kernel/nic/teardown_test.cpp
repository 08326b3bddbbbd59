// Halt, shutdown, power-down and power-up of adapters initialised through NDIS over a
// simulated bus child.
#include "adapter_fixture.h"
#include "kernel/iwarp/device_fixture.h"
#include "kernel/virt/vmq_fixture.h"

#include <algorithm>
#include <set>

#include "g7/pool.h"
#include "g7/trace.h"
#include "iwarp/filter.h"
#include "nic/queue_accounting.h"
#include "nic/runtime.h"
#include "nic/teardown.h"

namespace nictest {
namespace {

class TeardownTest : public NicAdapterTest {
protected:
    void TearDown() override
    {
        g7::ClearFaults(machine());
        NicAdapterTest::TearDown();
    }

    static bool Has(const std::vector<ULONG>& codes, ULONG code)
    {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    }
    static size_t Position(const std::vector<ULONG>& codes, ULONG code)
    {
        return (size_t)(std::find(codes.begin(), codes.end(), code) - codes.begin());
    }

    // The link-state indications the adapter made since the last call.
    std::vector<NDIS_LINK_STATE> LinkIndications(size_t a)
    {
        std::vector<NDIS_LINK_STATE> out;
        for (const g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(ndis(a))) {
            if (r.code != NDIS_STATUS_LINK_STATE) continue;
            NDIS_LINK_STATE state{};
            EXPECT_EQ(r.buffer.size(), sizeof(state));
            memcpy(&state, r.buffer.data(), std::min(r.buffer.size(), sizeof(state)));
            out.push_back(state);
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// Halt.

TEST_F(TeardownTest, HaltTearsDownThroughTheBusOnlyAFullyInitialisedAdapter)
{
    enum class Before { PowerDown, Nothing, FatalError, FatalErrorAndReset };
    struct Case {
        const char* name;
        Before before;
        LONG deviceState;
        bool busCommands;
    };
    const Case cases[] = {
        {"powered down", Before::PowerDown, G7NIC_DEV_STATE_NONE, false},
        {"fully initialised", Before::Nothing, G7NIC_DEV_STATE_FULLINIT, true},
        {"fatal error", Before::FatalError, G7NIC_DEV_STATE_FATAL, false},
        {"fatal error, reset", Before::FatalErrorAndReset, G7NIC_DEV_STATE_HW_ERROR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t a = RunningAdapter();
        NicCtx* n = nic(a);
        ULONG number = G7Nic_AdapterNumber(n);
        LONG ndkReferences = g_DrvCtx.NdkAdapterCount;
        switch (c.before) {
        case Before::PowerDown:
            EXPECT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
            break;
        case Before::Nothing:
            break;
        case Before::FatalError:
            EXPECT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
            break;
        case Before::FatalErrorAndReset:
            EXPECT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
            EXPECT_EQ(g7::NdisResetAdapter(ndis(a)), NDIS_STATUS_HARD_ERRORS);
            break;
        }
        EXPECT_EQ(n->DeviceState, c.deviceState);
        EXPECT_EQ(NicCtxTable[number], n);
        bus(a).ClearCommands();

        Halt(a);
        std::vector<ULONG> codes = bus(a).CommandCodes();
        if (c.busCommands) {
            EXPECT_LT(Position(codes, G7_STOP_CHILD), Position(codes, G7_FREE_VI));
            EXPECT_LT(Position(codes, G7_FREE_VI), Position(codes, G7_FREE_CHILD_RESOURCES));
            EXPECT_TRUE(Has(codes, G7_FREE_CHILD_RESOURCES));
        } else if (c.before == Before::PowerDown) {
            // Power-down already gave everything back to the bus.
            EXPECT_TRUE(codes.empty());
        } else {
            // The adapter is not driven: what reaches the bus is the disconnection of the
            // queues' interrupts, which must not stay connected to queue memory that is
            // freed, the withdrawal of the callbacks, which must not run on the freed
            // context, and the detach, last.
            for (ULONG code : codes)
                EXPECT_TRUE(code == G7_DISCONNECT_INTERRUPT || code == G7_REGISTER_CALLBACK ||
                            code == G7_REGISTER_LINK_CALLBACK || code == G7_FREE_CHILD_RESOURCES)
                    << code;
            ASSERT_FALSE(codes.empty());
            EXPECT_EQ(codes.back(), (ULONG)G7_FREE_CHILD_RESOURCES);
        }
        // Whatever the path, the bus holds nothing of the freed context: no callback, no
        // attachment.
        EXPECT_FALSE(bus(a).attached());
        EXPECT_FALSE(bus(a).LinkCallback().has_value());
        for (ULONG kind : {VbdCallbackFatalError, VbdCallbackDcbMessage, VbdCallbackNicDump, VbdCallbackIwarpDump,
                           VbdCallbackVswitchDump}) {
            EXPECT_FALSE(bus(a).EventCallback(kind).has_value()) << kind;
            EXPECT_FALSE(bus(a).FireEvent(kind, NULL).has_value()) << kind;
        }
        EXPECT_FALSE(bus(a).FireLink(10000, 1, 0).has_value());
        EXPECT_EQ(NicCtxTable[number], nullptr);
        // Every path lets go of the NDK provider once: power-down itself, or the halt.
        EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkReferences - 1);
        // And gives its queues back to the bus's budget.
        for (const NicQCounterRow& row : NicQCounterTable) {
            EXPECT_EQ(row.IngressAllocated, 0);
            EXPECT_EQ(row.EgressAllocated, 0);
        }
        EXPECT_EQ(g7::NdisAdapterDeviceCount(ndis(a)), 0u);
        EXPECT_FALSE(g7::NdisAdapterHasScatterGatherDma(ndis(a)));

        // NDIS may initialise the function again, and the new context gets the bus's
        // callbacks.
        ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_TRUE(bus(a).attached());
        auto fatal = bus(a).EventCallback(VbdCallbackFatalError);
        ASSERT_TRUE(fatal.has_value());
        EXPECT_EQ(fatal->context, nic(a));
        EXPECT_EQ(nic(a)->DeviceState, G7NIC_DEV_STATE_FULLINIT);
        Halt(a);
    }
}

// What the bus holds of the adapter after its teardown: nothing, and the function can be
// initialised again.
#define EXPECT_BUS_LET_GO(a)                                                                                   \
    do {                                                                                                       \
        EXPECT_FALSE(bus(a).attached());                                                                       \
        EXPECT_FALSE(bus(a).LinkCallback().has_value());                                                       \
        EXPECT_FALSE(bus(a).DoorbellCallbacks().has_value());                                                  \
        EXPECT_FALSE(bus(a).UldControlCallback().has_value());                                                 \
        for (ULONG kind = 0; kind < VBD_CALLBACK_KIND_COUNT; kind++)                                           \
            EXPECT_FALSE(bus(a).EventCallback(kind).has_value()) << kind;                                      \
        EXPECT_TRUE(bus(a).RegisteredAtDetach().empty());                                                      \
    } while (0)

// Hardware that disappears reports a fatal error first and is then surprise-removed:
// the removal's teardown must still release the adapter through the real bus entry,
// which it swaps for the dummy only afterwards.
TEST_F(TeardownTest, AFatalErrorThenSurpriseRemovalReleasesTheAdapterThroughTheRealBus)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    LONG ndkReferences = g_DrvCtx.NdkAdapterCount;
    ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    g7::NdisDevicePnPEventNotify(ndis(a), NdisDevicePnPEventSurpriseRemoved);
    OnlyHaltFollows(a);
    EXPECT_EQ(n->ChildRecord.CommandEntry, &DummyG7BusExport);
    EXPECT_BUS_LET_GO(a);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkReferences - 1);

    bus(a).ClearCommands();
    HaltAdapter(a, NdisHaltDeviceSurpriseRemoved);
    EXPECT_TRUE(bus(a).CommandCodes().empty());
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkReferences - 1);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(nic(a)->DeviceState, G7NIC_DEV_STATE_FULLINIT);
}

// A fatal error that comes after the halt read the state (the orderly teardown was
// chosen) must not leave the teardown undone: the teardown finds it and takes the path
// that avoids the dead adapter.
TEST_F(TeardownTest, AFatalErrorAfterTheHaltChoseTheOrderlyTeardownStillReleasesEverything)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    LONG ndkReferences = g_DrvCtx.NdkAdapterCount;
    PauseIfRunning(a);
    ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    bus(a).ClearCommands();
    _Nic_Uninit(n);
    EXPECT_BUS_LET_GO(a);
    for (ULONG code : bus(a).CommandCodes())
        EXPECT_TRUE(code == G7_DISCONNECT_INTERRUPT || code == G7_REGISTER_CALLBACK || code == G7_REGISTER_LINK_CALLBACK ||
                    code == G7_FREE_CHILD_RESOURCES)
            << code;
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkReferences - 1);
    EXPECT_EQ(g7::NdisAdapterDeviceCount(ndis(a)), 0u);
    // The halt that follows frees only the context.
    bus(a).ClearCommands();
    HaltAdapter(a);
    EXPECT_TRUE(bus(a).CommandCodes().empty());
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkReferences - 1);
}

// A fatal error during initialisation or power-up, after the bus callbacks are in
// place, stays: the adapter is not reported fully initialised over it.
TEST_F(TeardownTest, AFatalErrorDuringInitialisationOrPowerUpIsNotOverwritten)
{
    for (bool powerUp : {false, true}) {
        SCOPED_TRACE(powerUp ? "power-up" : "initialisation");
        size_t a = AddBusAdapter(g7::ChipGeneration::G9);
        if (powerUp) {
            ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
            ASSERT_EQ(G7Nic_PowerDown(nic(a)), STATUS_SUCCESS);
        }
        // The port status is read once the link reports open, late in both.
        bool fired = false;
        bus(a).SetCommandHandler(G7_GET_PORT_STATUS, [&fired](g7::BusChild& child, ULONG code, void* block) {
            if (!fired) {
                fired = true;
                EXPECT_EQ(child.FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
            }
            return child.DefaultAnswer(code, block);
        });
        if (powerUp)
            EXPECT_EQ(G7Nic_PowerUp(nic(a)), STATUS_SUCCESS);
        else
            ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        bus(a).SetCommandHandler(G7_GET_PORT_STATUS, {});
        ASSERT_TRUE(fired);
        EXPECT_EQ(nic(a)->DeviceState, G7NIC_DEV_STATE_FATAL);
        EXPECT_EQ(nic(a)->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
        EXPECT_TRUE(G7Nic_MpCheckForHangEx(nic(a)));
        bus(a).ClearCommands();
        HaltAdapter(a);
        EXPECT_BUS_LET_GO(a);
    }
}

// The fatal callback marks the miniport state (refusing requests) before it moves the
// device state. A power-up that ends between the two must keep the mark: the adapter
// would otherwise take requests and sends with its device state fatal. The test makes
// the callback's first store by hand late in the power-up, and the rest of it after.
TEST_F(TeardownTest, APowerUpEndingInTheMiddleOfAFatalErrorKeepsRefusingRequests)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    n->PacketFilter = NDIS_PACKET_TYPE_DIRECTED;
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    bool marked = false;
    bus(a).SetCommandHandler(G7_GET_PORT_STATUS, [&](g7::BusChild& child, ULONG code, void* block) {
        if (!marked) {
            marked = true;
            InterlockedExchange(&n->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
        }
        return child.DefaultAnswer(code, block);
    });
    EXPECT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    bus(a).SetCommandHandler(G7_GET_PORT_STATUS, {});
    ASSERT_TRUE(marked);
    EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
    EXPECT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_FATAL);
    EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
    bus(a).ClearCommands();
    Halt(a);
    EXPECT_BUS_LET_GO(a);
}

// The halt after a fatal error withdraws the upper layer's doorbell and control
// callbacks before the upper layer's removal frees the context they name.
TEST_F(TeardownTest, AFatalErrorHaltWithdrawsTheUpperLayersCallbacks)
{
    size_t a = NdkAdapter();
    ASSERT_TRUE(bus(a).DoorbellCallbacks().has_value());
    ASSERT_TRUE(bus(a).UldControlCallback().has_value());

    ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    bus(a).ClearCommands();
    HaltAdapter(a);
    std::vector<ULONG> codes = bus(a).CommandCodes();
    EXPECT_TRUE(Has(codes, G7_REGISTER_DB_CALLBACKS));
    EXPECT_TRUE(Has(codes, G7_REGISTER_ULD_CONTROL));
    EXPECT_BUS_LET_GO(a);
}

// The debug dumps walk the queues and the QoS sets: every teardown that frees them
// withdraws the three dump callbacks (the bus waits for a dump in progress) before it
// stops the child and frees the queues. A queue set-up that fails part-way (at
// initialisation or power-up) frees the queues it built at once: the dumps go before
// any further command of it.
TEST_F(TeardownTest, EveryTeardownWithdrawsTheDumpsBeforeItStopsTheChild)
{
    enum class End {
        Halt,
        SurpriseRemoval,
        Shutdown,
        PowerDown,
        PowerUpUnwind,
        InitUnwind,
        PowerUpQueuesFail,
        InitQueuesFail
    };
    const struct {
        const char* what;
        End end;
    } cases[] = {
        {"halt", End::Halt},
        {"surprise removal", End::SurpriseRemoval},
        {"shutdown", End::Shutdown},
        {"power-down", End::PowerDown},
        {"failed power-up", End::PowerUpUnwind},
        {"failed initialisation", End::InitUnwind},
        {"queue set-up failing at power-up", End::PowerUpQueuesFail},
        {"queue set-up failing at initialisation", End::InitQueuesFail},
    };
    // The third queue command fails: the firmware event queue and a first queue stand.
    constexpr uint64_t kQueueCommandsBeforeTheFailure = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t a = AddBusAdapter(g7::ChipGeneration::G9);
        const bool failsAtInit = c.end == End::InitUnwind || c.end == End::InitQueuesFail;
        if (!failsAtInit) {
            ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
            ASSERT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        }
        switch (c.end) {
        case End::Halt:
            Halt(a);
            break;
        case End::SurpriseRemoval:
            g7::NdisDevicePnPEventNotify(ndis(a), NdisDevicePnPEventSurpriseRemoved);
            OnlyHaltFollows(a);
            break;
        case End::Shutdown:
            g7::NdisShutdownAdapter(ndis(a), NdisShutdownPowerOff);
            OnlyHaltFollows(a);
            break;
        case End::PowerDown:
            ASSERT_EQ(G7Nic_PowerDown(nic(a)), STATUS_SUCCESS);
            break;
        case End::PowerUpUnwind:
            ASSERT_EQ(G7Nic_PowerDown(nic(a)), STATUS_SUCCESS);
            bus(a).InjectCommandFailure(G7_ENABLE_VI, -5);
            EXPECT_FALSE(NT_SUCCESS(G7Nic_PowerUp(nic(a))));
            break;
        case End::InitUnwind:
            bus(a).InjectCommandFailure(G7_ENABLE_VI, -5);
            EXPECT_NE(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
            break;
        case End::PowerUpQueuesFail:
            ASSERT_EQ(G7Nic_PowerDown(nic(a)), STATUS_SUCCESS);
            bus(a).InjectCommandFailure(G7_FW_MAILBOX, -5, kQueueCommandsBeforeTheFailure);
            EXPECT_FALSE(NT_SUCCESS(G7Nic_PowerUp(nic(a))));
            break;
        case End::InitQueuesFail:
            bus(a).InjectCommandFailure(G7_FW_MAILBOX, -5, kQueueCommandsBeforeTheFailure);
            EXPECT_NE(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
            break;
        }
        const std::vector<g7::BusCommand> commands = bus(a).Commands();
        // From the last registration of the adapter's dumps to the first stop of the
        // child after it.
        size_t registered = commands.size();
        for (size_t i = 0; i < commands.size(); i++)
            if (commands[i].code == G7_REGISTER_CALLBACK && commands[i].U32(VBD_REGCB_KIND) == VbdCallbackNicDump &&
                commands[i].Ptr(VBD_REGCB_FN) != nullptr)
                registered = i;
        ASSERT_LT(registered, commands.size());
        size_t stop = registered;
        while (stop < commands.size() && commands[stop].code != G7_STOP_CHILD) stop++;
        ASSERT_LT(stop, commands.size());
        if (c.end == End::PowerUpQueuesFail || c.end == End::InitQueuesFail) {
            size_t failed = registered;
            while (failed < stop && !(commands[failed].code == G7_FW_MAILBOX && commands[failed].result != 0))
                failed++;
            ASSERT_LT(failed, stop);
            // The first command after the failure that is neither a withdrawal nor a log line.
            stop = failed + 1;
            while (stop < commands.size() && (commands[stop].code == G7_REGISTER_CALLBACK ||
                                              commands[stop].code == G7_LOG_EVENT))
                stop++;
        }
        for (ULONG kind : {VbdCallbackNicDump, VbdCallbackIwarpDump, VbdCallbackVswitchDump}) {
            bool withdrawn = false;
            for (size_t i = registered + 1; i < stop; i++)
                withdrawn |= commands[i].code == G7_REGISTER_CALLBACK && commands[i].U32(VBD_REGCB_KIND) == kind &&
                             commands[i].Ptr(VBD_REGCB_FN) == nullptr;
            EXPECT_TRUE(withdrawn) << kind;
        }
        DropAdapters();
    }
}

// An NDK consumer that keeps its adapter open for a while after the halt began.
struct LateNdkClose {
    KTIMER timer;
    KDPC dpc;
    LIST_ENTRY link;
    NicCtx* adapter = nullptr;
    bool armed = false;

    // A test that stops early must not leave the timer to fire into its frame.
    ~LateNdkClose()
    {
        if (!armed) return;
        KeCancelTimer(&timer);
        KeFlushQueuedDpcs();
    }

    // Opens an NDK adapter on `nicCtx` that closes `after` from now.
    void Open(NicCtx* nicCtx, g7::Ticks after)
    {
        adapter = nicCtx;
        KIRQL irql;
        KeAcquireSpinLock(&adapter->NdkAdapterLock, &irql);
        InsertTailList(&adapter->NdkAdapters, &link);
        KeReleaseSpinLock(&adapter->NdkAdapterLock, irql);
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, &LateNdkClose::Run, this);
        LARGE_INTEGER due;
        due.QuadPart = -after;
        KeSetTimer(&timer, due, &dpc);
        armed = true;
    }

    static void Run(PKDPC, PVOID context, PVOID, PVOID)
    {
        auto* self = static_cast<LateNdkClose*>(context);
        KeAcquireSpinLockAtDpcLevel(&self->adapter->NdkAdapterLock);
        RemoveEntryList(&self->link);
        KeReleaseSpinLockFromDpcLevel(&self->adapter->NdkAdapterLock);
    }
};

TEST_F(TeardownTest, HaltWaitsForOpenNdkAdaptersAndSaysSoEveryFiveSeconds)
{
    size_t a = RunningAdapter();
    LateNdkClose consumer;
    consumer.Open(nic(a), g7::Seconds(12));

    g7::Ticks start = machine().Now();
    Halt(a);
    EXPECT_GE(machine().Now() - start, g7::Seconds(12));
    EXPECT_EQ(Traced("still waiting for open NDK adapters to close"), 2u);
    EXPECT_EQ(Traced("Waiting for NdkAdapter to get close completed"), 1u);
}

TEST_F(TeardownTest, FatalErrorHaltWaitsForOpenNdkAdapters)
{
    size_t a = RunningAdapter();
    LateNdkClose consumer;
    consumer.Open(nic(a), g7::Seconds(7));

    ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    g7::Ticks start = machine().Now();
    Halt(a);
    EXPECT_GE(machine().Now() - start, g7::Seconds(7));
    EXPECT_EQ(Traced("still waiting for open NDK adapters to close"), 1u);
}

// A power-down frees the upper layer's device that open NDK adapters point into, and
// after it no NDK adapter could be closed: their consumers are told NDK is disabled and
// the power-down waits for them, as a halt does; the power-up says NDK is back.
TEST_F(TeardownTest, PowerDownClosesOpenNdkAdaptersFirstAndPowerUpEnablesNdkAgain)
{
    size_t a = NdkAdapter();
    NicCtx* n = nic(a);
    (void)g7::NdisTakeNetPnPEvents(ndis(a));
    auto events = [&] {
        std::vector<NET_PNP_EVENT_CODE> codes;
        for (const g7::NdisNetPnPEventRecord& e : g7::NdisTakeNetPnPEvents(ndis(a))) codes.push_back(e.event);
        return codes;
    };

    LateNdkClose consumer;
    consumer.Open(n, g7::Seconds(7));
    g7::Ticks start = machine().Now();
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    EXPECT_GE(machine().Now() - start, g7::Seconds(7));
    EXPECT_EQ(n->UldContext, nullptr);
    EXPECT_EQ(events(), std::vector<NET_PNP_EVENT_CODE>{NetEventNDKDisable});
    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    EXPECT_NE(n->UldContext, nullptr);
    EXPECT_EQ(events(), std::vector<NET_PNP_EVENT_CODE>{NetEventNDKEnable});
    // With no NDK adapter open the cycle tells NDIS nothing.
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    EXPECT_TRUE(events().empty());
    HaltAdapter(a);
}

TEST_F(TeardownTest, HaltAfterPowerDownFreesTheQosParameterSets)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    // The sets as the DCB set-up leaves them.
    for (PVOID* set : {&n->QosLocal, &n->QosOperational, &n->QosRemote})
        if (*set == NULL) *set = NdisAllocateMemoryWithTagPriority(n->AdapterHandle, 192, 'soQt', NormalPoolPriority);
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    Halt(a, NdisHaltDevicePoweredDown);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'soQt'), 0u);
}

// A D3 finds the adapter running or does nothing: after a failed power-up it holds no
// NDK provider reference to give back, and giving one back would stop the provider
// under the other adapter.
TEST_F(TeardownTest, ASecondPowerDownAfterAFailedPowerUpGivesBackNothing)
{
    size_t a = RunningAdapter();
    size_t b = RunningAdapter();
    const LONG references = g_DrvCtx.NdkAdapterCount;
    ASSERT_EQ(G7Nic_PowerDown(nic(a)), STATUS_SUCCESS);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, references - 1);
    bus(a).FailQueryInterface(STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(NT_SUCCESS(G7Nic_PowerUp(nic(a))));
    bus(a).FailQueryInterface(STATUS_SUCCESS);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, references - 1);

    bus(a).ClearCommands();
    EXPECT_EQ(G7Nic_PowerDown(nic(a)), STATUS_SUCCESS);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, references - 1);
    EXPECT_TRUE(bus(a).CommandCodes().empty());
    EXPECT_EQ(nic(b)->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    Halt(a, NdisHaltDevicePoweredDown);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, references - 1);
}

// ---------------------------------------------------------------------------
// Shutdown.

TEST_F(TeardownTest, ShutdownForABugCheckTouchesNothing)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    LONG ndkReferences = g_DrvCtx.NdkAdapterCount;
    bus(a).ClearCommands();
    g7::NdisShutdownAdapter(ndis(a), NdisShutdownBugCheck);
    OnlyHaltFollows(a);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_RUNNING);
    EXPECT_TRUE(bus(a).CommandCodes().empty());
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkReferences);
    EXPECT_EQ(Traced("NIC SHUTDOWN: Action[0x00000001]: NdisShutdownBugCheck"), 1u);
}

TEST_F(TeardownTest, ShutdownAtPowerOffStopsTheAdapterAndKeepsItsDevices)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    LONG ndkReferences = g_DrvCtx.NdkAdapterCount;
    size_t devices = g7::NdisAdapterDeviceCount(ndis(a));
    bus(a).ClearCommands();
    g7::NdisShutdownAdapter(ndis(a), NdisShutdownPowerOff);
    OnlyHaltFollows(a);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_NONE);
    EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
    std::vector<ULONG> codes = bus(a).CommandCodes();
    EXPECT_LT(Position(codes, G7_ENABLE_VI), Position(codes, G7_STOP_CHILD));
    EXPECT_LT(Position(codes, G7_STOP_CHILD), Position(codes, G7_FREE_VI));
    EXPECT_LT(Position(codes, G7_FREE_VI), Position(codes, G7_FREE_CHILD_RESOURCES));
    EXPECT_TRUE(Has(codes, G7_FREE_CHILD_RESOURCES));
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkReferences - 1);
    EXPECT_EQ(g7::NdisAdapterDeviceCount(ndis(a)), devices);
    EXPECT_EQ(Traced("NIC SHUTDOWN: VBD Resources freed"), 1u);

    // A halt after it sends nothing more and releases what shutdown left.
    bus(a).ClearCommands();
    Halt(a);
    EXPECT_TRUE(bus(a).CommandCodes().empty());
    EXPECT_EQ(g7::NdisAdapterDeviceCount(ndis(a)), 0u);
}

TEST_F(TeardownTest, ShutdownRefusesAContextWithoutTheSignature)
{
    EnsureDriverLoaded();
    NicCtx* fake = static_cast<NicCtx*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(NicCtx), 'ekaf'));
    ASSERT_NE(fake, nullptr);
    RtlZeroMemory(fake, sizeof(*fake));
    G7Nic_MpShutdownEx(fake, NdisShutdownPowerOff);
    EXPECT_EQ(Traced("INVALID NIC CONTEXT. STS = [0xC0000001]"), 1u);
    EXPECT_EQ(fake->MiniportState, 0);
    ExFreePoolWithTag(fake, 'ekaf');
}

// ---------------------------------------------------------------------------
// Power transitions.

TEST_F(TeardownTest, APowerCycleWithTheLinkUpIndicatesTheLinkAgain)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    (void)LinkIndications(a);

    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    std::vector<NDIS_LINK_STATE> down = LinkIndications(a);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].MediaConnectState, MediaConnectStateUnknown);
    EXPECT_EQ(down[0].XmitLinkSpeed, NDIS_LINK_SPEED_UNKNOWN);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_NONE);
    EXPECT_FALSE(bus(a).attached());
    // As a reset in D3 would leave the G9 VXLAN port register.
    volatile ULONG* vxlanPort = (volatile ULONG*)(sim(a).register_window() + 0x11234);
    WRITE_REGISTER_ULONG(vxlanPort, 0);

    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    EXPECT_EQ(READ_REGISTER_ULONG(vxlanPort), n->Config.VxLanPort | 0x10000);
    std::vector<NDIS_LINK_STATE> up = LinkIndications(a);
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].MediaConnectState, MediaConnectStateConnected);
    EXPECT_EQ(n->MediaConnectState, (ULONG)MediaConnectStateConnected);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    EXPECT_TRUE(bus(a).attached());
}

TEST_F(TeardownTest, PowerUpRunsOnlyWithAPacketFilter)
{
    const struct {
        ULONG filter;
        LONG state;
    } cases[] = {{0, G7NIC_MP_STATE_PAUSED}, {NDIS_PACKET_TYPE_DIRECTED, G7NIC_MP_STATE_RUNNING}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        size_t a = RunningAdapter();
        NicCtx* n = nic(a);
        n->PacketFilter = c.filter;
        ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
        EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
        ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
        EXPECT_EQ(n->MiniportState, c.state);
    }
}

TEST_F(TeardownTest, AFailedPowerUpStepUndoesTheStepsBeforeItInReverse)
{
    struct Case {
        const char* step;
        ULONG command;           // a bus command that fails, or 0
        const char* faultPoint;  // a platform call that fails, or NULL
        bool noInterface;        // the bus refuses its interface
    };
    const Case cases[] = {
        {"bus attachment", 0, NULL, true},
        {"defragmentation pool", 0, "NdisAllocateNetBufferPool", false},
        {"VI", G7_ALLOC_VI, NULL, false},
        {"offload connection limit", G7_QUERY_FW_PARAMS, NULL, false},
        {"queues", G7_FW_MAILBOX, NULL, false},
        {"RSS", G7_SET_RSS_TABLE, NULL, false},
        {"link start", G7_ENABLE_VI, NULL, false},
        {"control device", 0, "NdisRegisterDeviceEx", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        // With TCP offload on, power-up asks the firmware for its connection limit again.
        size_t a = AddBusAdapter(g7::ChipGeneration::G9);
        SetAdapterDword(a, "G7NicTCPOffload", 1);
        ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        NicCtx* n = nic(a);
        ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
        LONG ndkReferences = g_DrvCtx.NdkAdapterCount;
        bus(a).ClearCommands();
        if (c.noInterface) bus(a).FailQueryInterface(STATUS_NOT_SUPPORTED);
        if (c.command != 0) bus(a).InjectCommandFailure(c.command, -5);
        if (c.faultPoint != NULL) g7::InjectFault(machine(), c.faultPoint, {0, 1, STATUS_INSUFFICIENT_RESOURCES});

        EXPECT_FALSE(NT_SUCCESS(G7Nic_PowerUp(n)));
        g7::ClearFaults(machine());
        bus(a).FailQueryInterface(STATUS_SUCCESS);
        std::vector<ULONG> codes = bus(a).CommandCodes();
        EXPECT_FALSE(bus(a).attached());
        EXPECT_TRUE(bus(a).AllocatedVis().empty());
        if (!c.noInterface) {
            EXPECT_EQ(codes.back(), (ULONG)G7_FREE_CHILD_RESOURCES);
            if (Has(codes, G7_FREE_VI)) {
                EXPECT_LT(Position(codes, G7_FREE_VI), Position(codes, G7_FREE_CHILD_RESOURCES));
            }
            if (Has(codes, G7_STOP_CHILD) && Has(codes, G7_FREE_VI)) {
                EXPECT_LT(Position(codes, G7_STOP_CHILD), Position(codes, G7_FREE_VI));
            }
        }
        // Powered down, as the power-up found it.
        EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_NONE);
        EXPECT_EQ(n->MiniportState, G7NIC_MP_STATE_D3);
        EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkReferences);
        EXPECT_EQ(n->DefragNbPool, nullptr);
        EXPECT_EQ(g7::NdisAdapterDeviceCount(ndis(a)), 0u);
        Halt(a, NdisHaltDevicePoweredDown);
    }
}

// The adapter's NDK start: success leaves an upper-layer context; the answers come
// from a list, one per start.
std::vector<NTSTATUS> g_ndkStartAnswers;
size_t g_ndkStarts;
size_t g_ndkStops;
int g_uldContextMark;

NTSTATUS AnswerNdkStart(NicCtx* Adapter)
{
    NTSTATUS answer = g_ndkStarts < g_ndkStartAnswers.size() ? g_ndkStartAnswers[g_ndkStarts] : STATUS_NOT_SUPPORTED;
    g_ndkStarts++;
    if (NT_SUCCESS(answer)) Adapter->UldContext = reinterpret_cast<xriw_uld_context*>(&g_uldContextMark);
    return answer;
}
void CountNdkStop(NicCtx*) { g_ndkStops++; }

TEST_F(TeardownTest, NdkStopsAtPowerDownAndAPowerUpWithoutNdkRunsWithoutIt)
{
    G7Ndk_InitTestHook = []() -> NTSTATUS { return STATUS_SUCCESS; };
    G7Ndk_ExitTestHook = []() {};
    G7Ndk_AdapterInitTestHook = AnswerNdkStart;
    G7Ndk_AdapterExitTestHook = CountNdkStop;
    g_ndkStartAnswers = {STATUS_SUCCESS, STATUS_NOT_SUPPORTED};
    g_ndkStarts = g_ndkStops = 0;

    size_t a = AddBusAdapter(g7::ChipGeneration::G9);
    SetAdapterDword(a, "*NetworkDirect", 1);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    NicCtx* n = nic(a);
    ASSERT_NE(n->UldContext, nullptr);
    EXPECT_EQ(n->NdkEnabled, 1);

    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    EXPECT_EQ(g_ndkStops, 1u);
    EXPECT_EQ(n->UldContext, nullptr);

    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    EXPECT_EQ(g_ndkStarts, 2u);
    EXPECT_EQ(n->UldContext, nullptr);
    EXPECT_EQ(n->NdkEnabled, 0);
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    // Power-up's own line, not initialisation's "[nic%u] - NDK feature ...".
    EXPECT_EQ(Traced("] NDK feature is not supported on this adapter"), 1u);

    Halt(a);
    EXPECT_EQ(g_ndkStops, 1u);
    G7Ndk_AdapterInitTestHook = NULL;
    G7Ndk_AdapterExitTestHook = NULL;
}

// Filters of the IP-filter table, programmed at the adapter, go at power-down: each
// deleted and answered, each id back in the table as it was taken (an IPv6 filter's as
// the block of four, though the reply clears the entry that said so).
TEST_F(TeardownTest, PowerDownReturnsTheIdsOfInstalledIpFilters)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    CommonCtx* common = &n->Common;
    const ULONG queue = n->RespQue[0].Header.AbsQueueId;
    const int v4 = G7Nic_AllocFtid(common->TidTables, FILTER_FAMILY_IPV4);
    const int v6 = G7Nic_AllocFtid(common->TidTables, FILTER_FAMILY_IPV6);
    ASSERT_GE(v4, 0);
    ASSERT_GE(v6, 0);
    ASSERT_EQ(G7Nic_CreateL2Filter(common, (ULONG)v4, queue, 3, 0, 0, 0), 0);
    ASSERT_EQ(G7Nic_CreateL2Filter(common, (ULONG)v6, queue, 3, 0, 0, 1), 0);
    machine().Drain();
    ASSERT_EQ(sim(a).Filters().size(), 2u);
    n->IpFilters[3].Ipv4FilterId = (ULONG)v4;
    n->IpFilters[9].Ipv6FilterId = (ULONG)v6;
    g7::BusChild* child = &bus(a);

    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    EXPECT_EQ(n->IpFilters[3].Ipv4FilterId, G7NIC_IP_FILTER_UNUSED);
    EXPECT_EQ(n->IpFilters[9].Ipv6FilterId, G7NIC_IP_FILTER_UNUSED);
    EXPECT_TRUE(sim(a).Filters().empty());
    EXPECT_EQ(child->tids()->ftid_bmap[0], 0u);
    EXPECT_EQ(g7::TraceCount(machine(), "still pending"), 0u);
    Halt(a, NdisHaltDevicePoweredDown);
}

// A fatal error during a power-up that then fails: the power-up's unwind has given back
// the NDK provider reference and detached, so the halt that follows (which finds the
// fatal state) must not give them back a second time.
TEST_F(TeardownTest, AFatalErrorDuringAFailedPowerUpIsReleasedOnce)
{
    size_t a = RunningAdapter();
    size_t b = RunningAdapter();
    const LONG references = g_DrvCtx.NdkAdapterCount;
    ASSERT_EQ(G7Nic_PowerDown(nic(a)), STATUS_SUCCESS);
    ASSERT_EQ(g_DrvCtx.NdkAdapterCount, references - 1);
    // The fatal error comes once the bus callbacks are in; the VI allocation then fails.
    bus(a).SetCommandHandler(G7_ALLOC_VI, [](g7::BusChild& child, ULONG, void*) {
        EXPECT_EQ(child.FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
        return -5;
    });
    EXPECT_FALSE(NT_SUCCESS(G7Nic_PowerUp(nic(a))));
    bus(a).SetCommandHandler(G7_ALLOC_VI, {});
    EXPECT_FALSE(bus(a).attached());
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, references - 1);

    bus(a).ClearCommands();
    Halt(a, NdisHaltDevicePoweredDown);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, references - 1);
    EXPECT_TRUE(bus(a).CommandCodes().empty());
    EXPECT_EQ(nic(b)->DeviceState, G7NIC_DEV_STATE_FULLINIT);
}

// A fatal error during a shutdown, after it chose to tear the adapter down: the shutdown
// gives back the NDK provider reference and detaches, so the halt that follows must not
// give them back a second time; the upper layer the shutdown kept goes with the halt (the
// verifier finds it otherwise).
TEST_F(TeardownTest, AFatalErrorDuringAShutdownIsReleasedOnce)
{
    for (bool ndk : {false, true}) {
        SCOPED_TRACE(ndk ? "NDK running" : "no NDK");
        size_t a = ndk ? NdkAdapter() : RunningAdapter();
        size_t b = RunningAdapter();
        const LONG references = g_DrvCtx.NdkAdapterCount;
        // The error comes as the shutdown stops the function, before it withdraws the
        // callbacks.
        volatile LONG once = 0;
        bus(a).SetCommandHandler(G7_STOP_CHILD, [&](g7::BusChild& child, ULONG code, void* block) {
            if (InterlockedExchange(&once, 1) == 0) {
                EXPECT_EQ(child.FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
            }
            return child.DefaultAnswer(code, block);
        });
        g7::NdisShutdownAdapter(ndis(a), NdisShutdownPowerOff);
        bus(a).SetCommandHandler(G7_STOP_CHILD, {});
        EXPECT_EQ(once, 1);
        EXPECT_FALSE(bus(a).attached());
        EXPECT_EQ(g_DrvCtx.NdkAdapterCount, references - 1);
        EXPECT_EQ(nic(a)->ShutdownUldContext != nullptr, ndk);
        bus(a).ClearCommands();
        HaltAdapter(a);
        EXPECT_EQ(g_DrvCtx.NdkAdapterCount, references - 1);
        EXPECT_TRUE(bus(a).CommandCodes().empty());
        EXPECT_EQ(nic(b)->DeviceState, G7NIC_DEV_STATE_FULLINIT);
        DropAdapters();
    }
}

// A power-up whose queue set-up fails must leave the adapter able to come up at the
// next D0: the scatter-gather registration, which only initialisation makes, stays.
TEST_F(TeardownTest, APowerUpAfterOneWhoseQueuesFailedStillHasItsScatterGatherDma)
{
    size_t a = RunningAdapter();
    NicCtx* n = nic(a);
    ASSERT_NE(n->SgDmaHandle, nullptr);
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    bus(a).InjectCommandFailure(G7_FW_MAILBOX, -5);
    EXPECT_FALSE(NT_SUCCESS(G7Nic_PowerUp(n)));
    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    EXPECT_NE(n->SgDmaHandle, nullptr);
    Halt(a, NdisHaltDevicePoweredDown);
}

// Shutdown with the upper layer running: the bus is detached with nothing of the
// adapter left registered (the doorbell and upper-layer control callbacks included),
// and the halt that follows leaves nothing of the upper layer behind.
TEST_F(TeardownTest, ShutdownWithNdkRunningLeavesNothingRegisteredAtTheBus)
{
    size_t a = NdkAdapter();
    ASSERT_TRUE(bus(a).DoorbellCallbacks().has_value());
    g7::NdisShutdownAdapter(ndis(a), NdisShutdownPowerOff);
    OnlyHaltFollows(a);
    EXPECT_FALSE(bus(a).attached());
    EXPECT_TRUE(bus(a).RegisteredAtDetach().empty());
    for (const std::string& left : bus(a).RegisteredAtDetach()) ADD_FAILURE() << left;
    HaltAdapter(a);
}

}  // namespace
}  // namespace nictest

namespace virttest {
namespace {

class FatalErrorVmqTeardown : public VmqTest {};

// NDIS does not free its VM queues before the halt of a failed adapter: the halt after a
// fatal error frees them, their shared memory and their receive buffers with the rest.
TEST_F(FatalErrorVmqTeardown, TheHaltFreesEveryVmQueue)
{
    size_t a = VmqAdapter();
    ReadyQueue(a, 5, 3, kVmMac);
    ReadyQueue(a, 6, 4, kOtherVmMac);
    ASSERT_FALSE(g7::NdisSharedMemoryAllocations(ndis(a)).empty());
    ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
    PauseIfRunning(a);
    bus(a).ClearCommands();
    HaltAdapter(a);
    EXPECT_TRUE(g7::NdisSharedMemoryAllocations(ndis(a)).empty());
    for (ULONG tag : {'XCXR', 'lNxR', ' ldM'}) EXPECT_EQ(g7::PoolLiveCount(machine(), tag), 0u) << std::hex << tag;
    EXPECT_FALSE(bus(a).attached());
    // Nothing of it is a command to the dead adapter: no queue or filter is disabled.
    for (ULONG code : bus(a).CommandCodes())
        EXPECT_TRUE(code == G7_DISCONNECT_INTERRUPT || code == G7_REGISTER_CALLBACK ||
                    code == G7_REGISTER_LINK_CALLBACK || code == G7_FREE_CHILD_RESOURCES)
            << code;
}

// After a shutdown every OID is refused, NDIS's queue frees among them: the halt that
// follows frees the VM queues the shutdown left, their shared memory and buffers.
TEST_F(FatalErrorVmqTeardown, TheHaltAfterAShutdownFreesEveryVmQueue)
{
    size_t a = VmqAdapter();
    ReadyQueue(a, 5, 3, kVmMac);
    ASSERT_FALSE(g7::NdisSharedMemoryAllocations(ndis(a)).empty());
    g7::NdisShutdownAdapter(ndis(a), NdisShutdownPowerOff);
    OnlyHaltFollows(a);
    EXPECT_TRUE(bus(a).RegisteredAtDetach().empty());
    HaltAdapter(a);
    EXPECT_TRUE(g7::NdisSharedMemoryAllocations(ndis(a)).empty());
    for (ULONG tag : {'XCXR', 'lNxR', ' ldM'}) EXPECT_EQ(g7::PoolLiveCount(machine(), tag), 0u) << std::hex << tag;
}

}  // namespace
}  // namespace virttest
