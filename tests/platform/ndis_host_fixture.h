// A miniport written for the NDIS host tests and a fixture that boots a machine with
// it registered and one adapter added over a bus device.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/pool.h"

#include "counted_string.h"

namespace ndis_host_test {

using g7test::Counted;

// ---------------------------------------------------------------------------
// A miniport whose handlers log their calls and run what the test sets up. Its
// driver, add-device and adapter contexts are all this record.

struct HostMiniport {
    // The record the handlers work on, set by the constructor and cleared by the destructor. There
    // is one slot, so a second HostMiniport alive at the same time would take over the first one's
    // calls, and destroying either would leave it null.
    static inline HostMiniport* current = nullptr;

    std::u16string name = u"\\Driver\\hostmini";
    DRIVER_EXTENSION extension{};
    DRIVER_OBJECT object{};
    NDIS_HANDLE handle = nullptr;
    // One word for each logged call, in the order in which NDIS made them. A handler adds its word
    // before it runs the test's hook, so what a hook causes is logged after it.
    std::vector<std::string> log;

    // Inside MiniportInitializeEx, after the registration attributes (unless
    // `register_attributes` is false); its status is the handler's.
    std::function<NDIS_STATUS(NDIS_HANDLE adapter)> on_initialize;
    bool register_attributes = true;
    NDIS_MINIPORT_INIT_PARAMETERS init_parameters{};
    NDIS_HALT_ACTION halt_action = NdisHaltDeviceFailed;
    NET_DEVICE_PNP_EVENT pnp_event{};
    std::function<void()> on_halt;
    // Inside MiniportShutdownEx, at the IRQL NDIS called it at (shutdown_irql).
    std::function<void(NDIS_SHUTDOWN_ACTION)> on_shutdown;
    KIRQL shutdown_irql = PASSIVE_LEVEL;
    std::function<void()> on_restart;
    NDIS_STATUS pause_status = NDIS_STATUS_SUCCESS;
    NDIS_STATUS restart_status = NDIS_STATUS_SUCCESS;
    BOOLEAN hung = FALSE;

    // Builds by hand what the system would hand to a driver's entry routine: a driver object and
    // its extension pointing at each other, a name, and default dispatch routines. The object
    // refers to `name` and `extension` inside this record, which is why the record cannot be
    // copied.
    HostMiniport()
    {
        object.Type = IO_TYPE_DRIVER;
        object.Size = sizeof(DRIVER_OBJECT);
        object.DriverName = Counted(name);
        object.DriverExtension = &extension;
        extension.DriverObject = &object;
        g7::InitializeDriverDispatch(&object);
        current = this;
    }
    ~HostMiniport() { current = nullptr; }
    HostMiniport(const HostMiniport&) = delete;
    HostMiniport& operator=(const HostMiniport&) = delete;
};
// Dereferences without a check, so the handlers may run only while a HostMiniport exists.
inline HostMiniport& Mini() { return *HostMiniport::current; }

// Takes any kind of attribute record. The kinds are separate structures gathered in one union and
// all begin with a header, and it is the header's type, not the pointer's, that tells NDIS which
// one it was given.
inline NDIS_STATUS SetAttributes(NDIS_HANDLE adapter, void* record)
{
    return NdisMSetMiniportAttributes(adapter, static_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(record));
}

inline NDIS_STATUS RegisterRegistrationAttributes(NDIS_HANDLE adapter)
{
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES r{};
    r.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2,
                NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2};
    // The adapter context that NDIS hands back to the halt, pause, restart and other adapter
    // handlers, which compare it with this address.
    r.MiniportAdapterContext = &Mini();
    return SetAttributes(adapter, &r);
}

inline NDIS_STATUS HostAddDevice(NDIS_HANDLE adapter, NDIS_HANDLE)
{
    NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES a{};
    a.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES,
                NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1,
                NDIS_SIZEOF_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1};
    a.MiniportAddDeviceContext = &Mini();
    return SetAttributes(adapter, &a);
}
inline VOID HostRemoveDevice(NDIS_HANDLE) { Mini().log.push_back("remove"); }

// One call to NdisSetOptionalHandlers carries one kind of handler, chosen by the header. The
// status is passed on, so if NDIS refuses these handlers the driver's registration fails as well.
inline NDIS_STATUS HostSetOptions(NDIS_HANDLE driver, NDIS_HANDLE)
{
    NDIS_DRIVER_OPTIONAL_HANDLERS pnp{};
    pnp.MiniportPnPCharacteristics.Header = {NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS,
                                             NDIS_MINIPORT_PNP_CHARACTERISTICS_REVISION_1,
                                             NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1};
    pnp.MiniportPnPCharacteristics.MiniportAddDeviceHandler = HostAddDevice;
    pnp.MiniportPnPCharacteristics.MiniportRemoveDeviceHandler = HostRemoveDevice;
    return NdisSetOptionalHandlers(driver, &pnp);
}

// The context is still the driver's here, as given at registration. The registration attributes
// come first because NDIS takes no other initialisation-time kind before them, and because
// `on_initialize` may then use the adapter as a set-up one. If they are refused, the hook does not
// run.
inline NDIS_STATUS HostInitialize(NDIS_HANDLE adapter, NDIS_HANDLE context, PNDIS_MINIPORT_INIT_PARAMETERS parameters)
{
    HostMiniport& m = Mini();
    EXPECT_EQ(context, &m);
    m.log.push_back("initialize");
    // Copied because the parameters belong to the caller, and the test looks at them after the
    // handler has returned.
    m.init_parameters = *parameters;
    if (m.register_attributes) {
        NDIS_STATUS status = RegisterRegistrationAttributes(adapter);
        if (status != NDIS_STATUS_SUCCESS) return status;
    }
    return m.on_initialize ? m.on_initialize(adapter) : NDIS_STATUS_SUCCESS;
}
// Stores the action before running the hook, so a hook can already read why the adapter is being
// halted.
inline VOID HostHalt(NDIS_HANDLE context, NDIS_HALT_ACTION action)
{
    EXPECT_EQ(context, &Mini());
    Mini().log.push_back("halt");
    Mini().halt_action = action;
    if (Mini().on_halt) Mini().on_halt();
}
inline VOID HostUnload(PDRIVER_OBJECT)
{
    NdisMDeregisterMiniportDriver(Mini().handle);
    // Clears the handle so that TearDown does not deregister a driver that has already unloaded
    // itself.
    Mini().handle = nullptr;
}
inline NDIS_STATUS HostPause(NDIS_HANDLE context, PNDIS_MINIPORT_PAUSE_PARAMETERS parameters)
{
    EXPECT_EQ(context, &Mini());
    EXPECT_EQ(parameters->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    Mini().log.push_back("pause");
    return Mini().pause_status;
}
// The status is read after the hook has run, so `on_restart` may still set `restart_status` for
// the very restart it is called in.
inline NDIS_STATUS HostRestart(NDIS_HANDLE context, PNDIS_MINIPORT_RESTART_PARAMETERS parameters)
{
    EXPECT_EQ(context, &Mini());
    EXPECT_EQ(parameters->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    Mini().log.push_back("restart");
    if (Mini().on_restart) Mini().on_restart();
    return Mini().restart_status;
}
inline NDIS_STATUS HostOid(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
inline VOID HostSend(NDIS_HANDLE, PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG) {}
inline VOID HostReturn(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
inline VOID HostCancelSend(NDIS_HANDLE, PVOID) {}
// Keeps a copy of the last event. The copy is shallow: any buffer the event points to remains the
// caller's and may be gone when the test looks at it.
inline VOID HostPnpEvent(NDIS_HANDLE context, PNET_DEVICE_PNP_EVENT event)
{
    EXPECT_EQ(context, &Mini());
    Mini().log.push_back("pnp");
    Mini().pnp_event = *event;
}
inline VOID HostShutdown(NDIS_HANDLE context, NDIS_SHUTDOWN_ACTION action)
{
    EXPECT_EQ(context, &Mini());
    Mini().log.push_back("shutdown");
    // Recorded at the start, before the hook could change the IRQL, so it is the level at which
    // NDIS called.
    Mini().shutdown_irql = KeGetCurrentIrql();
    if (Mini().on_shutdown) Mini().on_shutdown(action);
}
inline VOID HostCancelOid(NDIS_HANDLE, PVOID) {}
// Returning a true `hung` tells NDIS that the adapter needs a reset, which then shows up as
// "reset" after "hang?" in the log if NDIS acts on it.
inline BOOLEAN HostCheckForHang(NDIS_HANDLE context)
{
    EXPECT_EQ(context, &Mini());
    Mini().log.push_back("hang?");
    return Mini().hung;
}
inline NDIS_STATUS HostReset(NDIS_HANDLE context, PBOOLEAN addressing_reset)
{
    EXPECT_EQ(context, &Mini());
    Mini().log.push_back("reset");
    *addressing_reset = TRUE;
    return NDIS_STATUS_SUCCESS;
}

// Describes an NDIS 6.50 miniport with a revision 2 record. SetUp passes the result through
// Customize before registering, so a derived fixture can replace single handlers and keep the
// rest.
inline NDIS_MINIPORT_DRIVER_CHARACTERISTICS Characteristics()
{
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2,
                NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2};
    c.MajorNdisVersion = 6;
    c.MinorNdisVersion = 50;
    c.SetOptionsHandler = HostSetOptions;
    c.InitializeHandlerEx = HostInitialize;
    c.HaltHandlerEx = HostHalt;
    c.UnloadHandler = HostUnload;
    c.PauseHandler = HostPause;
    c.RestartHandler = HostRestart;
    c.OidRequestHandler = HostOid;
    c.SendNetBufferListsHandler = HostSend;
    c.ReturnNetBufferListsHandler = HostReturn;
    c.CancelSendHandler = HostCancelSend;
    c.CheckForHangHandlerEx = HostCheckForHang;
    c.ResetHandlerEx = HostReset;
    c.DevicePnPEventNotifyHandler = HostPnpEvent;
    c.ShutdownHandlerEx = HostShutdown;
    c.CancelOidRequestHandler = HostCancelOid;
    return c;
}

// A machine with the miniport registered and one adapter added over a bus device.
// Findings the test expects (by a fragment of their text) are taken off at the end.
class NdisHostTest : public ::testing::Test {
protected:
    // Registers the driver before adding the adapter, as NDIS needs the driver's handlers to add a
    // device. The adapter is added but not initialised, so each test can set its hooks first and
    // then choose when MiniportInitializeEx runs.
    void SetUp() override
    {
        g7::MachineScope scope(machine);
        pdo = std::make_unique<g7::PlatformDevice>("\\Device\\g7bus0");
        // Has to be a named variable: the counted string below only points at these characters and
        // must find them alive during the registration.
        std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\hostmini";
        UNICODE_STRING registry_path = Counted(path);
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS c = Characteristics();
        Customize(c);
        ASSERT_EQ(NdisMRegisterMiniportDriver(&mini.object, &registry_path, &mini, &c, &mini.handle),
                  NDIS_STATUS_SUCCESS);
        ASSERT_EQ(g7::NdisAddDevice(machine, &mini.object, pdo->device(), &adapter), NDIS_STATUS_SUCCESS);
    }
    // A fixture whose miniport has handlers of its own sets them here.
    virtual void Customize(NDIS_MINIPORT_DRIVER_CHARACTERISTICS&) {}
    // Takes things down in the reverse order of their making: adapter, bus device, driver.
    // Whatever the test has already removed is recognised by its null pointer. The inner block
    // ends the machine scope before Shutdown collects the findings.
    void TearDown() override
    {
        {
            g7::MachineScope scope(machine);
            if (adapter != nullptr) g7::NdisRemoveDevice(adapter);
            pdo.reset();
            if (mini.handle != nullptr) NdisMDeregisterMiniportDriver(mini.handle);
        }
        for (auto& f : machine.Shutdown()) {
            bool expected = false;
            // A finding needs to match just one of the fragments, and one fragment may cover
            // several findings.
            for (auto& e : expected_findings) expected |= f.text.find(e) != std::string::npos;
            if (!expected) ADD_FAILURE() << f.kind << ": " << f.text;
            seen_findings.push_back(f.text);
        }
        // The other direction: an expected finding that never came is a failure too, so a test
        // cannot pass because NDIS kept quiet.
        for (auto& e : expected_findings) {
            bool seen = false;
            for (auto& s : seen_findings) seen |= s.find(e) != std::string::npos;
            EXPECT_TRUE(seen) << "no finding with: " << e;
        }
    }

    // The handle of the adapter, not to be mixed up with `mini.handle`, which is the driver's.
    // Some calls take the one and some the other, and NDIS stops the machine when it gets the
    // wrong one.
    NDIS_HANDLE handle() { return g7::NdisAdapterHandle(adapter); }

    // Declared first and so destroyed last, after the miniport and the bus device that were used
    // with it.
    g7::Machine machine;
    HostMiniport mini;
    std::unique_ptr<g7::PlatformDevice> pdo;
    g7::NdisAdapter* adapter = nullptr;
    std::vector<std::string> expected_findings, seen_findings;
};

}  // namespace ndis_host_test
