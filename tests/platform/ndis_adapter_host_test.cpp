// NDIS driving an adapter through its life (initialise, restart, pause, PnP events,
// hang checks, resets, shutdown, halt, removal): the order and parameters of the
// handler calls, the states they lead to, the attributes the initialisation may
// register, and the calls NDIS would never make.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ndis_host_fixture.h"

namespace {

using namespace ndis_host_test;

using NdisAdapterLifeTest = NdisHostTest;

// One adapter goes through its whole life here. The fixture hands it over in the Added state, and
// each step relies on the state the previous step left, so the order of the calls can't be
// shuffled.
TEST_F(NdisAdapterLifeTest, NdisDrivesTheHandlersThroughTheStates)
{
    g7::MachineScope scope(machine);
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Added);
    EXPECT_EQ(g7::NdisAdapterContext(adapter), nullptr);
    // Starts as Added, so a handler that never ran would fail the check for Initializing below.
    g7::NdisAdapterRunState inside = g7::NdisAdapterRunState::Added;
    // The state has to be sampled from inside the handler, because by the time
    // NdisInitializeAdapter returns it has already moved on to Paused.
    mini.on_initialize = [&](NDIS_HANDLE h) {
        EXPECT_EQ(h, handle());
        inside = g7::NdisAdapterStateOf(adapter);
        return NDIS_STATUS_SUCCESS;
    };
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(inside, g7::NdisAdapterRunState::Initializing);
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Paused);
    // The context was null before the initialisation and is now the pointer the miniport
    // registered as its MiniportAdapterContext.
    EXPECT_EQ(g7::NdisAdapterContext(adapter), &mini);

    // The parameters carry the add-device context and a machine-chosen interface.
    const NDIS_MINIPORT_INIT_PARAMETERS& p = mini.init_parameters;
    EXPECT_EQ(p.Header.Type, NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS);
    EXPECT_EQ(p.Header.Revision, NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1);
    EXPECT_EQ(p.Header.Size, NDIS_SIZEOF_MINIPORT_INIT_PARAMETERS_REVISION_1);
    EXPECT_EQ(p.MiniportAddDeviceContext, &mini);
    // The index is the machine's choice, so the test asks just that it is not zero.
    EXPECT_NE(p.IfIndex, 0u);
    EXPECT_EQ(p.NetLuid.Info.IfType, IF_TYPE_ETHERNET_CSMACD);
    // p is a reference into mini and changes with the next initialisation, so the index is copied
    // out for the comparison after the halt.
    NET_IFINDEX first_index = p.IfIndex;

    EXPECT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Running);
    mini.hung = TRUE;
    EXPECT_TRUE(g7::NdisCheckForHang(adapter));
    // Starts FALSE, so the TRUE expected after the reset must have been written during the call.
    BOOLEAN addressing = FALSE;
    EXPECT_EQ(g7::NdisResetAdapter(adapter, &addressing), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(addressing);
    g7::NdisDevicePnPEventNotify(adapter, NdisDevicePnPEventPowerProfileChanged);
    EXPECT_EQ(mini.pnp_event.DevicePnPEvent, NdisDevicePnPEventPowerProfileChanged);
    EXPECT_EQ(mini.pnp_event.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(mini.pnp_event.InformationBuffer, nullptr);
    // The pause must come before the halt: halting an adapter that still runs stops the machine,
    // as CallsOutOfTurnStopTheMachine shows.
    EXPECT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Paused);
    g7::NdisHaltAdapter(adapter, NdisHaltDevicePoweredDown);
    EXPECT_EQ(mini.halt_action, NdisHaltDevicePoweredDown);
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Halted);
    // The halt undoes what the initialisation registered, context included, but keeps the
    // add-device attributes. Those belong to the device's presence and are still needed when the
    // adapter is initialised again.
    EXPECT_EQ(g7::NdisAdapterContext(adapter), nullptr);
    EXPECT_FALSE(g7::NdisAdapterAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES));
    EXPECT_TRUE(g7::NdisAdapterAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES));

    // A halted adapter comes back (as from a power-down) with a fresh interface index,
    // unless the test names one.
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_NE(mini.init_parameters.IfIndex, first_index);
    // No pause is needed here, since the adapter was initialised but not restarted and so is still
    // Paused.
    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
    g7::NdisInitializeOptions options;
    // A named index is passed through as it stands, so the handler must see exactly 77.
    options.if_index = 77;
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter, options), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(mini.init_parameters.IfIndex, 77u);
    EXPECT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);

    // Removing a running adapter pauses and halts it first.
    mini.log.clear();
    g7::NdisRemoveDevice(adapter);
    // The removal ends the adapter's life, so the pointer is cleared and nothing later can use it.
    adapter = nullptr;
    // The log was emptied just before the removal, so the comparison covers the removal's own
    // calls and their exact order.
    EXPECT_EQ(mini.log, (std::vector<std::string>{"pause", "halt", "remove"}));
    EXPECT_EQ(mini.halt_action, NdisHaltDeviceDisabled);
}

// A failed transition falls back to the state it started from: initialise to Added, restart to
// Paused, pause to Running. The same adapter is then tried again, which shows that a failure
// doesn't use it up.
TEST_F(NdisAdapterLifeTest, FailedHandlersLeaveTheStateWhereItWas)
{
    g7::MachineScope scope(machine);
    // Initialisation failure: NDIS forgets what was registered and may try again.
    mini.on_initialize = [&](NDIS_HANDLE h) {
        NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES assist{};
        assist.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES,
                         NDIS_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3,
                         NDIS_SIZEOF_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES_REVISION_3};
        // Something beyond the registration attributes is registered before the handler fails, so
        // the checks below can tell that both kinds are forgotten.
        EXPECT_EQ(SetAttributes(h, &assist), NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_RESOURCES;
    };
    // The miniport's own failure code reaches the caller unchanged.
    EXPECT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Added);
    EXPECT_EQ(g7::NdisAdapterContext(adapter), nullptr);
    EXPECT_FALSE(g7::NdisAdapterAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES));
    EXPECT_FALSE(g7::NdisAdapterAttributes(adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES));
    // A success code that is not NDIS_STATUS_SUCCESS is no success either.
    mini.on_initialize = [](NDIS_HANDLE) { return NDIS_STATUS_PENDING; };
    // NDIS_STATUS_PENDING would pass an NT_SUCCESS test because its value is not negative. The
    // initialisation has to finish synchronously, so the code is turned into NDIS_STATUS_FAILURE.
    EXPECT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_FAILURE);
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Added);

    // With no hook set the miniport initialises normally, so the retry succeeds on the adapter
    // that has failed twice.
    mini.on_initialize = nullptr;
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    mini.restart_status = NDIS_STATUS_RESOURCES;
    EXPECT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Paused);
    // The status stays set until it is changed, so it must go back to success before the retry.
    mini.restart_status = NDIS_STATUS_SUCCESS;
    ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    mini.pause_status = NDIS_STATUS_FAILURE;
    EXPECT_EQ(g7::NdisPauseAdapter(adapter), NDIS_STATUS_FAILURE);
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Running);
    // The adapter is left Running, and removing a running adapter pauses it first, so the pause
    // has to succeed again from here on.
    mini.pause_status = NDIS_STATUS_SUCCESS;
}

// A bug check's shutdown runs at HIGH_LEVEL, where nothing may be allocated or queued;
// a power-off's at PASSIVE_LEVEL.
TEST_F(NdisAdapterLifeTest, ABugCheckShutdownRunsAtHighLevel)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    g7::NdisShutdownAdapter(adapter, NdisShutdownBugCheck);
    // The handler recorded the IRQL it was called at. The next check makes sure the caller is back
    // at PASSIVE_LEVEL afterwards, so the raise lasts no longer than the call.
    EXPECT_EQ(mini.shutdown_irql, HIGH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // After a shutdown the adapter can be halted straight from Running but not restarted, so the
    // power-off case needs a halt and a new initialisation first.
    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    g7::NdisShutdownAdapter(adapter, NdisShutdownPowerOff);
    EXPECT_EQ(mini.shutdown_irql, PASSIVE_LEVEL);
}

using NdisAdapterLifeDeathTest = NdisAdapterLifeTest;

// The alias gives this test a suite name ending in DeathTest, and googletest runs such suites
// ahead of the others.
TEST_F(NdisAdapterLifeDeathTest, AnAllocationInABugCheckShutdownStopsTheMachine)
{
    // The body runs in a child process, so the bug check leaves this test's machine and miniport
    // untouched. The tag 'tsin' is printed in memory order, lowest byte first, which gives 'nist'.
    // The expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
            mini.on_shutdown = [](NDIS_SHUTDOWN_ACTION) { (void)ExAllocatePoolWithTag(NonPagedPoolNx, 16, 'tsin'); };
            g7::NdisShutdownAdapter(adapter, NdisShutdownBugCheck);
        },
        "BUGCHECK 0x0000000A.*pool allocation \\(tag 'nist'\\) at HIGH_LEVEL");
}

// There are two ways for a running adapter to reach its halt without a pause: the device was
// removed by surprise, or the system was shut down.
TEST_F(NdisAdapterLifeTest, SurpriseRemovalAndShutdownLeadOnlyToTheHalt)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    // This event is what makes the difference. Without it the removal below would log a pause
    // before the halt.
    g7::NdisDevicePnPEventNotify(adapter, NdisDevicePnPEventSurpriseRemoved);
    // NDIS halts a surprise-removed adapter without pausing it.
    mini.log.clear();
    g7::NdisRemoveDevice(adapter);
    adapter = nullptr;
    EXPECT_EQ(mini.log, (std::vector<std::string>{"halt", "remove"}));

    // The same device object is added again, which fills the cleared pointer with a new adapter
    // for the second half.
    ASSERT_EQ(g7::NdisAddDevice(machine, &mini.object, pdo->device(), &adapter), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    g7::NdisShutdownAdapter(adapter, NdisShutdownPowerOff);
    // The shutdown doesn't change the reported state, so Running alone doesn't tell whether a halt
    // is allowed. The halt below is accepted because the shutdown came first.
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Running);
    mini.log.clear();
    g7::NdisHaltAdapter(adapter, NdisHaltDeviceDisabled);
    EXPECT_EQ(mini.log, std::vector<std::string>{"halt"});
    EXPECT_EQ(g7::NdisAdapterStateOf(adapter), g7::NdisAdapterRunState::Halted);
}

TEST_F(NdisAdapterLifeTest, OptionalHandlersNdisDoesNotCall)
{
    g7::MachineScope scope(machine);
    // A second driver without hang check and reset.
    g7::NdisRemoveDevice(adapter);
    adapter = nullptr;
    // Handlers are fixed at registration, so leaving two out means registering the driver anew.
    // The adapter is removed before its driver is deregistered.
    NdisMDeregisterMiniportDriver(mini.handle);
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c = Characteristics();
    c.CheckForHangHandlerEx = nullptr;
    c.ResetHandlerEx = nullptr;
    // The new handle replaces the old one in mini.handle, which no longer names a registered
    // driver.
    ASSERT_EQ(NdisMRegisterMiniportDriver(&mini.object, nullptr, &mini, &c, &mini.handle), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisAddDevice(machine, &mini.object, pdo->device(), &adapter), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    // Drops the entries of the add and the initialisation, so an empty log at the end speaks for
    // the hang check and the reset alone.
    mini.log.clear();
    EXPECT_FALSE(g7::NdisCheckForHang(adapter));
    // Starts TRUE, so FALSE afterwards shows that the refused reset still writes its result.
    BOOLEAN addressing = TRUE;
    EXPECT_EQ(g7::NdisResetAdapter(adapter, &addressing), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(addressing);
    EXPECT_TRUE(mini.log.empty());
}

// Calls NDIS would never make, each from the state named.
TEST_F(NdisAdapterLifeTest, CallsOutOfTurnStopTheMachine)
{
    // An empty setup leaves the adapter in the Added state. The message is a pattern searched for
    // in what the dying process prints.
    struct Case {
        const char* what;
        std::function<void(g7::NdisAdapter*)> setup;
        std::function<void(g7::NdisAdapter*)> call;
        const char* message;
    };
    // A failing ASSERT_EQ returns from this lambda but not from the test around it.
    auto init = [](g7::NdisAdapter* a) { ASSERT_EQ(g7::NdisInitializeAdapter(a), NDIS_STATUS_SUCCESS); };
    auto run = [init](g7::NdisAdapter* a) {
        init(a);
        ASSERT_EQ(g7::NdisRestartAdapter(a), NDIS_STATUS_SUCCESS);
    };
    const Case kCases[] = {
        {"initialise twice", init, [](g7::NdisAdapter* a) { g7::NdisInitializeAdapter(a); }, "while it is paused"},
        {"pause what is paused", init, [](g7::NdisAdapter* a) { g7::NdisPauseAdapter(a); }, "while it is paused"},
        {"restart what was never initialised", {}, [](g7::NdisAdapter* a) { g7::NdisRestartAdapter(a); },
         "while it is added"},
        {"halt what runs", run, [](g7::NdisAdapter* a) { g7::NdisHaltAdapter(a, NdisHaltDeviceDisabled); },
         "while it is running"},
        {"halt what was never initialised", {},
         [](g7::NdisAdapter* a) { g7::NdisHaltAdapter(a, NdisHaltDeviceDisabled); }, "while it is added"},
        {"restart after the shutdown", init,
         [](g7::NdisAdapter* a) {
             // The shutdown leaves the state at Paused, so the expected message names the refused
             // call and not a state.
             g7::NdisShutdownAdapter(a, NdisShutdownPowerOff);
             g7::NdisRestartAdapter(a);
         },
         "NdisRestartAdapter"},
        {"hang check after the shutdown", run,
         [](g7::NdisAdapter* a) {
             g7::NdisShutdownAdapter(a, NdisShutdownPowerOff);
             g7::NdisCheckForHang(a);
         },
         "NdisCheckForHang"},
        {"PnP event before the initialisation", {},
         [](g7::NdisAdapter* a) { g7::NdisDevicePnPEventNotify(a, NdisDevicePnPEventQueryRemoved); },
         "while it is added"},
        {"pause from inside the restart", init,
         [](g7::NdisAdapter* a) {
             // The hook calls back into NDIS while the restart is still under way. The case
             // lambdas capture nothing, so they reach the miniport through Mini() and not through
             // the fixture's member.
             Mini().on_restart = [a] { g7::NdisPauseAdapter(a); };
             g7::NdisRestartAdapter(a);
         },
         "inside MiniportRestart"},
        {"a handler returning at DISPATCH_LEVEL", init,
         [](g7::NdisAdapter* a) {
             // The IRQL is raised and deliberately not lowered, so the handler returns at a level
             // other than the one it was called at.
             Mini().on_restart = [] {
                 KIRQL old;
                 KeRaiseIrql(DISPATCH_LEVEL, &old);
             };
             g7::NdisRestartAdapter(a);
         },
         "MiniportRestart returned at DISPATCH_LEVEL"},
        {"a miniport pausing asynchronously", run,
         [](g7::NdisAdapter* a) {
             // A pending pause is refused outright here, so miniports under this host must pause
             // synchronously.
             Mini().pause_status = NDIS_STATUS_PENDING;
             g7::NdisPauseAdapter(a);
         },
         "pended"},
        {"success without registration attributes", {},
         [](g7::NdisAdapter* a) {
             Mini().register_attributes = false;
             g7::NdisInitializeAdapter(a);
         },
         "without registering its registration attributes"},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        // Each case dies in its own child process, so all of them start from the same freshly
        // added adapter.
        EXPECT_DEATH(
            {
                g7::MachineScope scope(machine);
                if (k.setup) k.setup(adapter);
                k.call(adapter);
            },
            k.message);
    }
}

// ---------------------------------------------------------------------------
// Attributes belong to the initialisation

TEST_F(NdisAdapterLifeTest, InitialisationAttributesAreAcceptedOnlyWhileItRuns)
{
    g7::MachineScope scope(machine);
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES r{};
    r.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2,
                NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2};
    r.MiniportAdapterContext = &mini;
    EXPECT_EQ(SetAttributes(handle(), &r), NDIS_STATUS_INVALID_PARAMETER) << "before the initialisation";

    NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES add{};
    add.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES,
                  NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1,
                  NDIS_SIZEOF_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1};
    add.MiniportAddDeviceContext = &mini;
    // Even inside the initialisation the kind of attributes matters: those meant for add-device
    // are refused while the registration attributes are accepted.
    mini.on_initialize = [&](NDIS_HANDLE h) {
        EXPECT_EQ(SetAttributes(h, &add), NDIS_STATUS_INVALID_PARAMETER) << "add-device kind inside the initialisation";
        EXPECT_EQ(SetAttributes(h, &r), NDIS_STATUS_SUCCESS) << "registered again";
        return NDIS_STATUS_SUCCESS;
    };
    ASSERT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(SetAttributes(handle(), &r), NDIS_STATUS_INVALID_PARAMETER) << "after the initialisation";
    ASSERT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(SetAttributes(handle(), &r), NDIS_STATUS_INVALID_PARAMETER) << "while running";
}

}  // namespace
