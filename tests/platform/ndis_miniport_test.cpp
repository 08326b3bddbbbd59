// The NDIS miniport host: driver registration (versions, characteristics, SetOptions and
// optional handlers), routine look-up, adapters (AddDevice, RemoveDevice, device
// properties), adapter attributes, NDIS memory and delays.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/pool.h"

#include "counted_string.h"

namespace {

using g7test::Counted;

// ---------------------------------------------------------------------------
// A tiny miniport: its driver context is this record, and each handler does what the
// test set up and counts its calls.

struct TinyMiniport {
    std::u16string name = u"\\Driver\\tiny";
    DRIVER_EXTENSION extension{};
    DRIVER_OBJECT object{};
    NDIS_HANDLE handle = nullptr;

    // SetOptions
    int set_options_calls = 0;
    // Kept to compare with the handle the registration returns: SetOptions must already be given
    // the final driver handle.
    NDIS_HANDLE set_options_handle = nullptr;
    NDIS_STATUS set_options_status = NDIS_STATUS_SUCCESS;
    // This status and `ndk_status` start as failures, so a later success proves that SetOptions
    // made the call and that NDIS accepted it.
    NDIS_STATUS pnp_status = NDIS_STATUS_FAILURE;
    bool with_ndk = true;
    NDIS_STATUS ndk_status = NDIS_STATUS_FAILURE;

    // AddDevice / RemoveDevice
    int add_calls = 0, remove_calls = 0, unload_calls = 0;
    NDIS_HANDLE add_handle = nullptr;
    NDIS_HANDLE removed_context = nullptr;
    NDIS_STATUS add_status = NDIS_STATUS_SUCCESS;
    // Runs inside MiniportAddDevice instead of registering the usual attributes.
    std::function<NDIS_STATUS(NDIS_HANDLE adapter)> in_add_device;
    // Runs as MiniportInitializeEx (which fails without it).
    std::function<NDIS_STATUS(NDIS_HANDLE adapter)> in_initialize;

    // Sets up a driver object and extension that refer to each other and to this record, then
    // enters the record in the look-up table, since some callbacks get nothing but the driver
    // object.
    TinyMiniport()
    {
        object.Type = IO_TYPE_DRIVER;
        object.Size = sizeof(DRIVER_OBJECT);
        object.DriverName = Counted(name);
        object.DriverExtension = &extension;
        extension.DriverObject = &object;
        g7::InitializeDriverDispatch(&object);
        Objects()[&object] = this;
    }
    // Removes the table entry, so a later driver object that happens to lie at the same address is
    // not taken for this one.
    ~TinyMiniport() { Objects().erase(&object); }
    TinyMiniport(const TinyMiniport&) = delete;
    TinyMiniport& operator=(const TinyMiniport&) = delete;

    // Two ways from a callback back to its record. NDIS handlers receive the record itself as
    // their context, so a cast is enough; the unload routine receives a driver object and has to
    // go through the table, where `at` throws if the object is not entered.
    static TinyMiniport* From(NDIS_HANDLE context) { return static_cast<TinyMiniport*>(context); }
    static TinyMiniport* From(PDRIVER_OBJECT driver) { return Objects().at(driver); }
    static std::map<PDRIVER_OBJECT, TinyMiniport*>& Objects()
    {
        // A static inside the function is created at its first use, so the table exists before the
        // first constructor needs it, whatever the order of other statics.
        static std::map<PDRIVER_OBJECT, TinyMiniport*> objects;
        return objects;
    }
};

// Counts the call and keeps the handle before anything can fail, so tests can also see attempts
// that NDIS later undoes. A test's own hook replaces the whole default registration, including
// `add_status`.
NDIS_STATUS TinyAddDevice(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext)
{
    TinyMiniport* t = TinyMiniport::From(MiniportDriverContext);
    t->add_calls++;
    t->add_handle = NdisMiniportHandle;
    if (t->in_add_device) return t->in_add_device(NdisMiniportHandle);
    NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES attributes{};
    attributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES,
                         NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1,
                         NDIS_SIZEOF_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1};
    attributes.MiniportAddDeviceContext = t;  // the add-device context is the miniport too
    NDIS_STATUS status =
        NdisMSetMiniportAttributes(NdisMiniportHandle, reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&attributes));
    // A refusal by NDIS goes out first. Otherwise `add_status` decides, so a test can make the
    // handler fail after the context was accepted, which leaves NDIS more to undo than an early
    // failure.
    return status != NDIS_STATUS_SUCCESS ? status : t->add_status;
}

VOID TinyRemoveDevice(NDIS_HANDLE MiniportAddDeviceContext)
{
    TinyMiniport* t = TinyMiniport::From(MiniportAddDeviceContext);
    if (t == nullptr) return;  // AddDevice registered no context
    // The counter is reached through the add-device context, so it goes up only if NDIS kept that
    // context from AddDevice and passes it back here.
    t->remove_calls++;
    t->removed_context = MiniportAddDeviceContext;
}

NDIS_STATUS TinyOpenNdk(NDIS_HANDLE, PNDIS_OPEN_NDK_ADAPTER_PARAMETERS, struct _NDK_ADAPTER**)
{
    return NDIS_STATUS_NOT_SUPPORTED;
}
NDIS_STATUS TinyCloseNdk(NDIS_HANDLE, struct _NDK_ADAPTER*) { return NDIS_STATUS_SUCCESS; }

// Sets the optional handlers of both kinds, with one call for each. Their results are stored and
// not returned: a refusal alone does not fail the registration, and a test that wants that has to
// wrap this function, as InjectedFailuresRegisterNothing does.
NDIS_STATUS TinySetOptions(NDIS_HANDLE NdisDriverHandle, NDIS_HANDLE DriverContext)
{
    TinyMiniport* t = TinyMiniport::From(DriverContext);
    t->set_options_calls++;
    t->set_options_handle = NdisDriverHandle;
    NDIS_DRIVER_OPTIONAL_HANDLERS pnp{};
    pnp.MiniportPnPCharacteristics.Header = {NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS,
                                             NDIS_MINIPORT_PNP_CHARACTERISTICS_REVISION_1,
                                             NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1};
    pnp.MiniportPnPCharacteristics.MiniportAddDeviceHandler = TinyAddDevice;
    pnp.MiniportPnPCharacteristics.MiniportRemoveDeviceHandler = TinyRemoveDevice;
    t->pnp_status = NdisSetOptionalHandlers(NdisDriverHandle, &pnp);
    if (t->with_ndk) {
        NDIS_DRIVER_OPTIONAL_HANDLERS ndk{};
        ndk.NdkProviderCharacteristics.Header = {NDIS_OBJECT_TYPE_NDK_PROVIDER_CHARACTERISTICS,
                                                 NDIS_NDK_PROVIDER_CHARACTERISTICS_REVISION_1,
                                                 NDIS_SIZEOF_NDK_PROVIDER_CHARACTERISTICS_REVISION_1};
        ndk.NdkProviderCharacteristics.OpenNDKAdapterHandler = TinyOpenNdk;
        ndk.NdkProviderCharacteristics.CloseNDKAdapterHandler = TinyCloseNdk;
        t->ndk_status = NdisSetOptionalHandlers(NdisDriverHandle, &ndk);
    }
    return t->set_options_status;
}

// Finds the record by the driver object, deregisters, and clears the handle so that the fixture's
// TearDown does not deregister a second time.
VOID TinyUnload(PDRIVER_OBJECT DriverObject)
{
    TinyMiniport* t = TinyMiniport::From(DriverObject);
    t->unload_calls++;
    NdisMDeregisterMiniportDriver(t->handle);
    t->handle = nullptr;
}

NDIS_STATUS TinyInitialize(NDIS_HANDLE NdisMiniportHandle, NDIS_HANDLE MiniportDriverContext,
                           PNDIS_MINIPORT_INIT_PARAMETERS)
{
    // The context passed here is the driver's, not yet an adapter context, and both are this
    // record in these tests. Without a hook the initialisation fails, so a test that needs a
    // running adapter has to supply one.
    TinyMiniport* t = TinyMiniport::From(MiniportDriverContext);
    return t->in_initialize ? t->in_initialize(NdisMiniportHandle) : NDIS_STATUS_FAILURE;
}
VOID TinyHalt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
NDIS_STATUS TinyPause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS TinyRestart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS TinyOid(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
VOID TinySend(NDIS_HANDLE, PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG) {}
VOID TinyReturn(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
VOID TinyCancelSend(NDIS_HANDLE, PVOID) {}
VOID TinyPnpEvent(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
VOID TinyShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
VOID TinyCancelOid(NDIS_HANDLE, PVOID) {}

// The characteristics as a driver fills them for one NDIS 6 minor version: revision 2
// below 6.80, revision 3 from 6.80.
NDIS_MINIPORT_DRIVER_CHARACTERISTICS Characteristics(UCHAR minor)
{
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
    // For 6.70 this is false and the header says revision 2 with its shorter size; for 6.80 and
    // 6.85 it is true and the record covers the revision 3 fields as well.
    bool rev3 = minor >= 80;
    // The casts are needed because the conditional expression yields an int, and braces do not
    // allow an int that is not a constant to be narrowed to the header's small fields.
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
                UCHAR(rev3 ? NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3
                           : NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2),
                USHORT(rev3 ? NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3
                            : NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2)};
    c.MajorNdisVersion = 6;
    c.MinorNdisVersion = minor;
    c.MajorDriverVersion = 6;
    c.MinorDriverVersion = 16;
    c.Flags = NDIS_WDM_DRIVER;
    c.SetOptionsHandler = TinySetOptions;
    c.InitializeHandlerEx = TinyInitialize;
    c.HaltHandlerEx = TinyHalt;
    c.UnloadHandler = TinyUnload;
    c.PauseHandler = TinyPause;
    c.RestartHandler = TinyRestart;
    c.OidRequestHandler = TinyOid;
    c.SendNetBufferListsHandler = TinySend;
    c.ReturnNetBufferListsHandler = TinyReturn;
    c.CancelSendHandler = TinyCancelSend;
    c.DevicePnPEventNotifyHandler = TinyPnpEvent;
    c.ShutdownHandlerEx = TinyShutdown;
    c.CancelOidRequestHandler = TinyCancelOid;
    c.DirectOidRequestHandler = TinyOid;
    c.CancelDirectOidRequestHandler = TinyCancelOid;
    // Set for every version, although a revision 2 header does not cover this field. That lets a
    // test prove that NDIS goes by the header's size: for such a record the handler it keeps must
    // be null.
    c.SynchronousOidRequestHandler = TinyOid;
    return c;
}

// Takes the characteristics by value, so a caller can pass a temporary or go on changing its own
// copy. The record serves as the driver context, and NDIS writes the driver handle straight into
// it.
NDIS_STATUS Register(TinyMiniport& t, NDIS_MINIPORT_DRIVER_CHARACTERISTICS c)
{
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tiny";
    UNICODE_STRING registry_path = Counted(path);
    return NdisMRegisterMiniportDriver(&t.object, &registry_path, &t, &c, &t.handle);
}

// Base of the fixtures for the small miniport. It registers nothing itself; a test does that
// through Register and may leave the driver registered, since TearDown goes by the handle.
class NdisTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (tiny.handle != nullptr) {
            g7::MachineScope scope(machine);
            NdisMDeregisterMiniportDriver(tiny.handle);
        }
        // Runs after the machine scope above has closed. No finding is expected in these tests, so
        // any that turns up is a failure.
        auto findings = machine.Shutdown();
        for (auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    g7::Machine machine;
    TinyMiniport tiny;
};

// ---------------------------------------------------------------------------
// Registration

using NdisRegistrationTest = NdisTest;

// The driver's own fallback: newest version first, down to 6.20 (6.40 is not tried).
TEST_F(NdisRegistrationTest, AcceptsNoVersionNewerThanTheMachinesNdis)
{
    // Ordered from newest to oldest, because the loop stops at the first version accepted and the
    // result should be the newest one possible.
    static const UCHAR kTried[] = {85, 82, 80, 70, 60, 50, 30, 20};
    struct Case {
        int highest_minor;  // -1: no version accepted
        int accepted_minor;  // -1: none
    };
    // With 6.84 as the highest, 85 is refused and 82 accepted. With 6.40, all down to 50 are
    // refused and 30 is the next one tried. With 6.1, even 20 is too new, so all eight attempts
    // fail. A machine newer than anything tried, 6.89, takes 85 at once.
    static const Case kCases[] = {{85, 85}, {89, 85}, {84, 82}, {50, 50}, {40, 30}, {30, 30}, {20, 20}, {1, -1},
                                  {-1, -1}};
    for (const Case& k : kCases) {
        SCOPED_TRACE("highest 6." + std::to_string(k.highest_minor));
        // Each case has its own machine and miniport, apart from the fixture's, so the version
        // limit and the call counts do not carry over from the case before.
        g7::Machine m;
        TinyMiniport t;
        {
            g7::MachineScope scope(m);
            if (k.highest_minor < 0)
                g7::NdisSetNoVersionAccepted(m);
            else
                g7::NdisSetHighestVersion(m, 6, UCHAR(k.highest_minor));
            int accepted = -1;
            int failures = 0;
            for (UCHAR minor : kTried) {
                NDIS_STATUS status = Register(t, Characteristics(minor));
                if (status == NDIS_STATUS_SUCCESS) {
                    accepted = minor;
                    break;
                }
                // The fallback depends on this exact status: it means that an older version may
                // still work. The handle must stay null, and the next attempt uses the same driver
                // object, so a refused one may not leave it registered.
                EXPECT_EQ(status, NDIS_STATUS_BAD_VERSION);
                EXPECT_EQ(t.handle, nullptr);
                failures++;
            }
            EXPECT_EQ(accepted, k.accepted_minor);
            // SetOptions ran for the accepted attempt only.
            EXPECT_EQ(t.set_options_calls, accepted < 0 ? 0 : 1);
            // Refused attempts must not add up: after, say, two refusals and one success there is
            // still one registered driver.
            EXPECT_EQ(g7::NdisRegisteredDriverCount(m), accepted < 0 ? 0u : 1u);
            if (accepted >= 0) {
                auto info = g7::NdisRegisteredDriver(m, &t.object);
                ASSERT_TRUE(info.has_value());
                EXPECT_EQ(info->characteristics.MinorNdisVersion, accepted);
                NdisMDeregisterMiniportDriver(t.handle);
            } else {
                EXPECT_EQ(failures, 8);
            }
        }
        // Asked for after the scope has closed and the driver is deregistered, so even the refused
        // attempts must have left nothing to report.
        EXPECT_TRUE(m.Shutdown().empty());
    }
}

// The header must have the right object type, a revision of at least 1, and a size that covers
// that revision: 136, 152 and 160 bytes for revisions 1, 2 and 3. A later revision, 4, passes with
// the size of revision 3. A bad version and bad characteristics have different statuses.
TEST_F(NdisRegistrationTest, ValidatesTheCharacteristicsHeaderAndVersion)
{
    struct Case {
        const char* what;
        UCHAR type, revision;
        USHORT size;
        UCHAR major, minor;
        bool drop_handler;
        NDIS_STATUS expected;
    };
    static const Case kCases[] = {
        {"revision 1, 136 bytes", 0x8A, 1, 136, 6, 30, false, NDIS_STATUS_SUCCESS},
        {"revision 1, 135 bytes", 0x8A, 1, 135, 6, 30, false, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"revision 2, 152 bytes", 0x8A, 2, 152, 6, 30, false, NDIS_STATUS_SUCCESS},
        {"revision 2, 136 bytes", 0x8A, 2, 136, 6, 30, false, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"revision 3, 160 bytes", 0x8A, 3, 160, 6, 85, false, NDIS_STATUS_SUCCESS},
        {"revision 3, 152 bytes", 0x8A, 3, 152, 6, 85, false, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"revision 4, 160 bytes", 0x8A, 4, 160, 6, 85, false, NDIS_STATUS_SUCCESS},
        {"revision 0", 0x8A, 0, 160, 6, 85, false, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"wrong object type", 0x80, 3, 160, 6, 85, false, NDIS_STATUS_BAD_CHARACTERISTICS},
        {"NDIS 5.1", 0x8A, 2, 152, 5, 1, false, NDIS_STATUS_BAD_VERSION},
        {"NDIS 6.21", 0x8A, 2, 152, 6, 21, false, NDIS_STATUS_BAD_VERSION},
        {"NDIS 7.0", 0x8A, 3, 160, 7, 0, false, NDIS_STATUS_BAD_VERSION},
        {"no pause handler", 0x8A, 2, 152, 6, 30, true, NDIS_STATUS_BAD_CHARACTERISTICS},
    };
    g7::MachineScope scope(machine);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS c = Characteristics(k.minor);
        // Replaces the header that Characteristics chose from the version, so revision and size
        // can be set against each other freely while the handlers stay valid.
        c.Header = {k.type, k.revision, k.size};
        c.MajorNdisVersion = k.major;
        if (k.drop_handler) c.PauseHandler = nullptr;
        EXPECT_EQ(Register(tiny, c), k.expected);
        bool registered = g7::NdisRegisteredDriver(machine, &tiny.object).has_value();
        EXPECT_EQ(registered, k.expected == NDIS_STATUS_SUCCESS);
        // This holds for the failing cases because a successful one clears the handle at its end;
        // a stale handle would make the next refusal look like a registration.
        EXPECT_EQ(tiny.handle != nullptr, registered);
        if (registered) {
            NdisMDeregisterMiniportDriver(tiny.handle);
            tiny.handle = nullptr;
        }
    }
}

// Reads back what NDIS stored for the driver, to show that SetOptions ran inside the registration
// call and that the stored characteristics stop where the header's size says.
TEST_F(NdisRegistrationTest, RunsSetOptionsBeforeReturningAndKeepsTheOptionalHandlers)
{
    g7::MachineScope scope(machine);
    // A revision-2 record: NDIS must not read the synchronous OID handler behind it.
    ASSERT_EQ(Register(tiny, Characteristics(70)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tiny.set_options_calls, 1);
    // SetOptions was called before the registration returned, yet it got the same handle that the
    // caller now holds.
    EXPECT_EQ(tiny.set_options_handle, tiny.handle);
    EXPECT_EQ(tiny.pnp_status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tiny.ndk_status, NDIS_STATUS_SUCCESS);

    auto info = g7::NdisRegisteredDriver(machine, &tiny.object);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->driver_handle, tiny.handle);
    EXPECT_EQ(info->driver_context, &tiny);
    EXPECT_EQ(info->characteristics.Header.Size, NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2);
    EXPECT_EQ(info->characteristics.CancelDirectOidRequestHandler, TinyCancelOid);
    // The driver did fill this in, but it lies beyond the revision 2 size. The stored copy must
    // show null there and not the driver's value. The direct OID cancel handler just above is
    // inside the size and is kept.
    EXPECT_EQ(info->characteristics.SynchronousOidRequestHandler, nullptr);
    ASSERT_TRUE(info->pnp.has_value());
    EXPECT_EQ(info->pnp->MiniportAddDeviceHandler, TinyAddDevice);
    EXPECT_EQ(info->pnp->MiniportRemoveDeviceHandler, TinyRemoveDevice);
    ASSERT_TRUE(info->ndk.has_value());
    EXPECT_EQ(info->ndk->OpenNDKAdapterHandler, TinyOpenNdk);

    // Outside SetOptions the optional handlers cannot change.
    NDIS_DRIVER_OPTIONAL_HANDLERS late{};
    // The same type, revision and size that ValidatesTheOptionalHandlers finds acceptable, with
    // both handlers set. The refusal can therefore only be about the time of the call, and its
    // status is a plain failure and not an invalid parameter.
    late.MiniportPnPCharacteristics.Header = {NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS, 1, 44};
    late.MiniportPnPCharacteristics.MiniportAddDeviceHandler = TinyAddDevice;
    late.MiniportPnPCharacteristics.MiniportRemoveDeviceHandler = TinyRemoveDevice;
    EXPECT_EQ(NdisSetOptionalHandlers(tiny.handle, &late), NDIS_STATUS_FAILURE);
}

TEST_F(NdisRegistrationTest, FailedSetOptionsFailsTheRegistration)
{
    g7::MachineScope scope(machine);
    // TinySetOptions returns this after NDIS has accepted both kinds of optional handlers, so the
    // failure comes at the latest point, and NDIS has a nearly complete registration to take back.
    tiny.set_options_status = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(Register(tiny, Characteristics(85)), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(tiny.handle, nullptr);
    EXPECT_FALSE(g7::NdisRegisteredDriver(machine, &tiny.object).has_value());
    EXPECT_EQ(tiny.object.DriverUnload, nullptr);
    // The driver may try again, as its version fallback does.
    tiny.set_options_status = NDIS_STATUS_SUCCESS;
    EXPECT_EQ(Register(tiny, Characteristics(82)), NDIS_STATUS_SUCCESS);
    // One call for the failed attempt and one for the second, so the retry went through SetOptions
    // again and did not reuse what the first had set.
    EXPECT_EQ(tiny.set_options_calls, 2);
}

// Passes optional handlers of different kinds with good and bad headers. As with the
// characteristics, the size must cover the revision, and the handlers of the kind must be there. A
// kind that NDIS does not know is refused even with handlers set.
TEST_F(NdisRegistrationTest, ValidatesTheOptionalHandlers)
{
    struct Case {
        const char* what;
        UCHAR type, revision;
        USHORT size;
        bool with_handlers;
        NDIS_STATUS expected;
    };
    static const Case kCases[] = {
        {"PnP", 0x92, 1, 44, true, NDIS_STATUS_SUCCESS},
        {"PnP, 40 bytes", 0x92, 1, 40, true, NDIS_STATUS_INVALID_PARAMETER},
        {"PnP, revision 0", 0x92, 0, 44, true, NDIS_STATUS_INVALID_PARAMETER},
        {"PnP without add and remove", 0x92, 1, 44, false, NDIS_STATUS_INVALID_PARAMETER},
        {"NDK", 0xB2, 1, 24, true, NDIS_STATUS_SUCCESS},
        {"NDK, 16 bytes", 0xB2, 1, 16, true, NDIS_STATUS_INVALID_PARAMETER},
        {"NDK without open and close", 0xB2, 1, 24, false, NDIS_STATUS_INVALID_PARAMETER},
        {"unknown kind", 0x93, 1, 44, true, NDIS_STATUS_INVALID_PARAMETER},
    };
    // The handler below has to convert to a plain function pointer and so cannot capture anything.
    // It gets its case and returns its result through these two statics, which must be set before
    // Register is called.
    static const Case* current = nullptr;
    static NDIS_STATUS seen = NDIS_STATUS_PENDING;
    g7::MachineScope scope(machine);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        current = &k;
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS c = Characteristics(85);
        c.SetOptionsHandler = [](NDIS_HANDLE handle, NDIS_HANDLE) -> NDIS_STATUS {
            NDIS_DRIVER_OPTIONAL_HANDLERS h{};
            h.Header = {current->type, current->revision, current->size};
            if (current->with_handlers) {
                // The two kinds share the storage of one union, so only the handlers of the kind
                // under test may be written. Anything else writes its handlers as the PnP kind.
                if (current->type == 0xB2) {
                    h.NdkProviderCharacteristics.OpenNDKAdapterHandler = TinyOpenNdk;
                    h.NdkProviderCharacteristics.CloseNDKAdapterHandler = TinyCloseNdk;
                } else {
                    h.MiniportPnPCharacteristics.MiniportAddDeviceHandler = TinyAddDevice;
                    h.MiniportPnPCharacteristics.MiniportRemoveDeviceHandler = TinyRemoveDevice;
                }
            }
            seen = NdisSetOptionalHandlers(handle, &h);
            // Succeeds whatever NDIS said to the optional handlers, so that the driver is
            // registered and its stored record can be looked at in the refused cases too.
            return NDIS_STATUS_SUCCESS;
        };
        ASSERT_EQ(Register(tiny, c), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(seen, k.expected);
        auto info = g7::NdisRegisteredDriver(machine, &tiny.object);
        // A refused record must not be kept, and an accepted one must be kept under its own kind
        // only: a good NDK record leaves `pnp` empty.
        EXPECT_EQ(info->pnp.has_value(), k.type == 0x92 && k.expected == NDIS_STATUS_SUCCESS);
        EXPECT_EQ(info->ndk.has_value(), k.type == 0xB2 && k.expected == NDIS_STATUS_SUCCESS);
        NdisMDeregisterMiniportDriver(tiny.handle);
        tiny.handle = nullptr;
    }
}

// NDIS puts its own unload and add-device routines into the driver object when the driver
// registers. Calling the unload routine, as the system would, must reach the miniport's handler
// once, and the deregistration made in there must clear both entries again.
TEST_F(NdisRegistrationTest, UnloadRunsTheMiniportUnloadWhichDeregisters)
{
    g7::MachineScope scope(machine);
    ASSERT_EQ(Register(tiny, Characteristics(85)), NDIS_STATUS_SUCCESS);
    ASSERT_NE(tiny.object.DriverUnload, nullptr);
    ASSERT_NE(tiny.extension.AddDevice, nullptr);
    tiny.object.DriverUnload(&tiny.object);
    EXPECT_EQ(tiny.unload_calls, 1);
    EXPECT_EQ(g7::NdisRegisteredDriverCount(machine), 0u);
    EXPECT_EQ(tiny.object.DriverUnload, nullptr);
    EXPECT_EQ(tiny.extension.AddDevice, nullptr);
}

TEST_F(NdisRegistrationTest, InjectedFailuresRegisterNothing)
{
    struct Case {
        const char* point;
        NDIS_STATUS injected;
        NDIS_STATUS registration;
    };
    // A failed optional-handler call fails SetOptions in this driver, as it does in
    // the real one.
    static const Case kCases[] = {
        {"NdisMRegisterMiniportDriver", NDIS_STATUS_RESOURCES, NDIS_STATUS_RESOURCES},
        {"NdisSetOptionalHandlers", NDIS_STATUS_RESOURCES, NDIS_STATUS_RESOURCES},
    };
    g7::MachineScope scope(machine);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.point);
        // The fault strikes the first call of the named routine and no more. In the second case
        // that is the PnP call in TinySetOptions, so the NDK call after it goes through normally.
        g7::InjectFault(machine, k.point, {0, 1, k.injected});
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS c = Characteristics(85);
        // TinySetOptions only notes a refused PnP registration, so this wrapper turns it into the
        // returned status. Without it the second case would register the driver in spite of the
        // fault.
        c.SetOptionsHandler = [](NDIS_HANDLE handle, NDIS_HANDLE context) -> NDIS_STATUS {
            NDIS_STATUS status = TinySetOptions(handle, context);
            TinyMiniport* t = TinyMiniport::From(context);
            return t->pnp_status != NDIS_STATUS_SUCCESS ? t->pnp_status : status;
        };
        EXPECT_EQ(Register(tiny, c), k.registration);
        EXPECT_EQ(g7::NdisRegisteredDriverCount(machine), 0u);
        g7::ClearFaults(machine);
    }
}

// ---------------------------------------------------------------------------
// Routine look-up

using NdisRoutineTest = NdisTest;

// Checks for each routine the default answer and then the opposite one: a routine present by
// default is hidden, as NdisMQueueDpcEx is, and one absent by default, such as
// NdisAllocateSharedMemory, is made to appear at its real address.
TEST_F(NdisRoutineTest, FindsTheRoutinesTheMachineHas)
{
    struct Case {
        std::u16string name;
        void* address;  // when present
        bool present_by_default;
    };
    const Case kCases[] = {
        {u"NdisMQueueDpcEx", reinterpret_cast<void*>(&NdisMQueueDpcEx), true},
        {u"NdisGetRssProcessorInformation", reinterpret_cast<void*>(&NdisGetRssProcessorInformation), true},
        {u"NdisMSetMiniportAttributes", reinterpret_cast<void*>(&NdisMSetMiniportAttributes), true},
        {u"NdisAllocateSharedMemory", reinterpret_cast<void*>(&NdisAllocateSharedMemory), false},
        {u"NdisFreeSharedMemory", reinterpret_cast<void*>(&NdisFreeSharedMemory), false},
        {u"NdisMInvalidateConfigBlock", reinterpret_cast<void*>(&NdisMInvalidateConfigBlock), false},
        {u"NdisMTriggerPDDrainNotification", reinterpret_cast<void*>(&NdisMTriggerPDDrainNotification), false},
    };
    g7::MachineScope scope(machine);
    for (const Case& k : kCases) {
        // Drops each character to one byte for the functions that take a narrow name. This loses
        // nothing, because the names in the table are plain ASCII.
        std::string name(k.name.begin(), k.name.end());
        SCOPED_TRACE(name);
        UNICODE_STRING u = Counted(k.name);
        EXPECT_EQ(NdisGetRoutineAddress(&u), k.present_by_default ? k.address : nullptr);
        g7::NdisSetRoutinePresent(machine, name, !k.present_by_default);
        EXPECT_EQ(NdisGetRoutineAddress(&u), k.present_by_default ? nullptr : k.address);
    }
    // Names compare exactly; an unknown or non-ASCII name finds nothing.
    for (std::u16string name : {u"ndismqueuedpcex", u"NdisMQueueDpcEx2", u"", u"NdisMQueueDpc\u00e9x"}) {
        // Made anew for each name, because the counted string points into the loop's own copy,
        // which lasts for one round.
        UNICODE_STRING u = Counted(name);
        EXPECT_EQ(NdisGetRoutineAddress(&u), nullptr);
    }
    // The look-up itself can fail.
    std::u16string sleep = u"NdisMSleep";
    UNICODE_STRING u = Counted(sleep);
    // The fault is used up by one look-up, so the first call finds nothing although the routine
    // exists, and the second one finds it. No clean-up is needed afterwards.
    g7::InjectFault(machine, "NdisGetRoutineAddress");
    EXPECT_EQ(NdisGetRoutineAddress(&u), nullptr);
    EXPECT_EQ(NdisGetRoutineAddress(&u), reinterpret_cast<void*>(&NdisMSleep));
}

// Making a routine absent by a misspelt name would otherwise change nothing and let a test pass
// for the wrong reason, so it stops the machine. The test needs no fixture, because the machine is
// made in the child process.
TEST(NdisRoutineDeathTest, AbsenceOfAnUnknownRoutineIsAMisuse)
{
    EXPECT_DEATH(
        {
            g7::Machine m;
            g7::NdisSetRoutinePresent(m, "NdisNoSuchRoutine", false);
        },
        "not an NDIS routine");
}

// ---------------------------------------------------------------------------
// Adapters

class NdisAdapterTest : public NdisTest {
protected:
    // Two bus devices, so a test can have two adapters at once, and a registered driver. No
    // adapter is added here; each test adds its own and has to remove it again.
    void SetUp() override
    {
        g7::MachineScope scope(machine);
        pdo = std::make_unique<g7::PlatformDevice>("\\Device\\g7bus0");
        pdo2 = std::make_unique<g7::PlatformDevice>("\\Device\\g7bus1");
        ASSERT_EQ(Register(tiny, Characteristics(85)), NDIS_STATUS_SUCCESS);
    }
    // The bus devices go first, inside a scope of their own, since the base class deregisters the
    // driver and then shuts the machine down. Devices released after that would come too late for
    // its check of the findings.
    void TearDown() override
    {
        {
            g7::MachineScope scope(machine);
            pdo.reset();
            pdo2.reset();
        }
        NdisTest::TearDown();
    }

    std::unique_ptr<g7::PlatformDevice> pdo, pdo2;
};

// Adds two adapters of one driver and checks the device stack, the registry key and the counts of
// each, then removes the first and adds it again to see which instance number it gets.
TEST_F(NdisAdapterTest, AddDeviceBuildsTheStackAndRemoveDeviceTakesItDown)
{
    g7::MachineScope scope(machine);
    g7::NdisAdapter* first = nullptr;
    g7::NdisAdapter* second = nullptr;
    ASSERT_EQ(g7::NdisAddDevice(machine, &tiny.object, pdo->device(), &first), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(g7::NdisAddDevice(machine, &tiny.object, pdo2->device(), &second), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tiny.add_calls, 2);
    // The record keeps the handle of the latest call only, so it must match the second adapter.
    EXPECT_EQ(tiny.add_handle, g7::NdisAdapterHandle(second));
    EXPECT_EQ(g7::NdisAddDeviceContext(first), &tiny);
    EXPECT_EQ(g7::NdisAdapterKeyPath(first), g7::NdisClassKeyPath(0));
    EXPECT_EQ(g7::NdisAdapterKeyPath(second), g7::NdisClassKeyPath(1));
    EXPECT_EQ(g7::NdisAdapterKeyPath(second),
              "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
              "{4d36e972-e325-11ce-bfc1-08002be10318}\\0001");

    // The FDO is the miniport's device, on top of the bus PDO.
    PDEVICE_OBJECT fdo = g7::NdisAdapterFdo(first);
    EXPECT_EQ(fdo->DriverObject, &tiny.object);
    // The FDO being the topmost device above the PDO shows that it was attached and not merely
    // created.
    EXPECT_EQ(IoGetAttachedDevice(pdo->device()), fdo);
    EXPECT_EQ(fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    PDEVICE_OBJECT p = nullptr, f = nullptr, n = nullptr;
    // The last two outputs are not wanted and are passed as null. With no filter between them, the
    // next device below the FDO is the PDO itself, so the first and third results are equal.
    NdisMGetDeviceProperty(g7::NdisAdapterHandle(first), &p, &f, &n, nullptr, nullptr);
    EXPECT_EQ(p, pdo->device());
    EXPECT_EQ(f, fdo);
    EXPECT_EQ(n, pdo->device());
    EXPECT_EQ(g7::NdisRegisteredDriver(machine, &tiny.object)->adapters, 2u);

    // The removed adapter's instance is the next one taken.
    g7::NdisRemoveDevice(first);
    EXPECT_EQ(tiny.remove_calls, 1);
    EXPECT_EQ(tiny.removed_context, &tiny);
    // The PDO is the top of its own stack once more, so the FDO was detached and the bus device
    // can take a new one.
    EXPECT_EQ(IoGetAttachedDevice(pdo->device()), pdo->device());
    ASSERT_EQ(g7::NdisAddDevice(machine, &tiny.object, pdo->device(), &first), NDIS_STATUS_SUCCESS);
    // Instance 1 is still held by the second adapter, so the new one must get the freed 0 and not
    // go on to 2.
    EXPECT_EQ(g7::NdisAdapterKeyPath(first), g7::NdisClassKeyPath(0));
    g7::NdisRemoveDevice(first);
    g7::NdisRemoveDevice(second);
    EXPECT_EQ(g7::NdisAdapterCount(machine), 0u);
}

// Makes the adding fail before the driver is called and after it. In each case there must be no
// adapter, nothing attached to the PDO, and no device object left in the driver.
TEST_F(NdisAdapterTest, FailedAddDeviceLeavesNothingBehind)
{
    struct Case {
        const char* what;
        const char* fault;  // or the driver fails
        NDIS_STATUS expected;
        // Tells how far NDIS got: 0 when it fails before calling the miniport's AddDevice, 1 when
        // the failure comes from inside that call.
        int driver_calls;
    };
    // The last case names a fault for one kind of attributes, with the kind after the colon.
    // TinyAddDevice passes the refusal on, so NDIS sees the driver fail with the injected status.
    static const Case kCases[] = {
        {"driver fails", nullptr, NDIS_STATUS_RESOURCES, 1},
        {"NDIS fails first", "NdisAddDevice", NDIS_STATUS_RESOURCES, 0},
        {"no device object", "IoCreateDevice", STATUS_INSUFFICIENT_RESOURCES, 0},
        {"attributes refused", "NdisMSetMiniportAttributes:0xA4", NDIS_STATUS_RESOURCES, 1},
    };
    g7::MachineScope scope(machine);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        tiny.add_calls = 0;
        tiny.add_status = k.fault == nullptr ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS;
        if (k.fault != nullptr) g7::InjectFault(machine, k.fault);
        // A non-null start value, so that the failing call has to set the pointer to null itself.
        g7::NdisAdapter* adapter = reinterpret_cast<g7::NdisAdapter*>(1);
        EXPECT_EQ(g7::NdisAddDevice(machine, &tiny.object, pdo->device(), &adapter), k.expected);
        EXPECT_EQ(adapter, nullptr);
        EXPECT_EQ(tiny.add_calls, k.driver_calls);
        EXPECT_EQ(g7::NdisAdapterCount(machine), 0u);
        EXPECT_EQ(IoGetAttachedDevice(pdo->device()), pdo->device());
        EXPECT_EQ(tiny.object.DeviceObject, nullptr);
        g7::ClearFaults(machine);
    }
    // A success code other than NDIS_STATUS_SUCCESS is no success.
    tiny.add_status = NDIS_STATUS_PENDING;
    g7::NdisAdapter* adapter = nullptr;
    // Pending is not an error code, so NDIS cannot pass it on as the reason. It takes the call as
    // failed and gives the general failure status in its place.
    EXPECT_EQ(g7::NdisAddDevice(machine, &tiny.object, pdo->device(), &adapter), NDIS_STATUS_FAILURE);
    EXPECT_EQ(g7::NdisAdapterCount(machine), 0u);
}

// Takes the path of the system and not of the host's own function: the routine in the driver
// extension returns an NTSTATUS and no adapter, so the adapter has to be looked up by its PDO
// afterwards.
TEST_F(NdisAdapterTest, PnpManagerAddsThroughTheDriverObject)
{
    g7::MachineScope scope(machine);
    ASSERT_NE(tiny.extension.AddDevice, nullptr);
    EXPECT_EQ(tiny.extension.AddDevice(&tiny.object, pdo->device()), STATUS_SUCCESS);
    EXPECT_EQ(tiny.add_calls, 1);
    ASSERT_EQ(g7::NdisAdapterCount(machine), 1u);
    g7::NdisAdapter* adapter = g7::NdisFindAdapterByPdo(machine, pdo->device());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(IoGetAttachedDevice(pdo->device()), g7::NdisAdapterFdo(adapter));
    g7::NdisRemoveDevice(adapter);
}

// ---------------------------------------------------------------------------
// Attributes

using NdisAttributesTest = NdisAdapterTest;

// Room for any kind of attributes with a chosen header; the rest is zero.
struct AttributeRecord {
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES a;
    // A union's `{}` zeroes only its first member; every kind must start from zeros.
    AttributeRecord(UCHAR type, UCHAR revision, USHORT size)
    {
        memset(&a, 0, sizeof(a));
        // All kinds begin with the same header at the same place in the union, so writing it
        // through the general attributes sets it for whichever kind the type names.
        a.GeneralAttributes.Header = {type, revision, size};
    }
    PNDIS_MINIPORT_ADAPTER_ATTRIBUTES get() { return &a; }
};

// Inside AddDevice NDIS accepts the add-device kind and refuses the others, even with a revision
// and size that pass later in MiniportInitializeEx. After AddDevice has returned it is the other
// way round for the add-device kind.
TEST_F(NdisAttributesTest, AddDeviceAttributesBelongToAddDevice)
{
    struct Case {
        const char* what;
        UCHAR type, revision;
        USHORT size;
        NDIS_STATUS expected;
    };
    static const Case kCases[] = {
        {"add-device 1/20", 0xA4, 1, 20, NDIS_STATUS_SUCCESS},
        {"add-device 1/16", 0xA4, 1, 16, NDIS_STATUS_INVALID_PARAMETER},
        {"add-device 0/20", 0xA4, 0, 20, NDIS_STATUS_INVALID_PARAMETER},
        {"registration inside AddDevice", 0x9E, 2, 28, NDIS_STATUS_INVALID_PARAMETER},
        {"general inside AddDevice", 0x9F, 2, 224, NDIS_STATUS_INVALID_PARAMETER},
    };
    g7::MachineScope scope(machine);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        NDIS_STATUS seen = NDIS_STATUS_PENDING;
        tiny.in_add_device = [&](NDIS_HANDLE adapter) {
            AttributeRecord r(k.type, k.revision, k.size);
            // Sets the context for both the add-device and the registration kind, which share the
            // union's storage. The registration record then cannot be refused for want of a
            // context, so its refusal is due to the moment of the call.
            r.a.AddDeviceRegistrationAttributes.MiniportAddDeviceContext = &tiny;
            r.a.RegistrationAttributes.MiniportAdapterContext = &tiny;
            seen = NdisMSetMiniportAttributes(adapter, r.get());
            // Always succeeds, so an adapter exists even where the attributes were refused. It
            // then has no add-device context, and TinyRemoveDevice is called with null when it is
            // removed.
            return NDIS_STATUS_SUCCESS;
        };
        g7::NdisAdapter* adapter = nullptr;
        ASSERT_EQ(g7::NdisAddDevice(machine, &tiny.object, pdo->device(), &adapter), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(seen, k.expected);
        EXPECT_EQ(g7::NdisAddDeviceContext(adapter),
                  k.expected == NDIS_STATUS_SUCCESS ? &tiny : nullptr);
        EXPECT_EQ(g7::NdisAdapterAttributes(adapter, k.type).has_value(), k.expected == NDIS_STATUS_SUCCESS);
        g7::NdisRemoveDevice(adapter);
    }
    // After AddDevice the add-device attributes are refused.
    tiny.in_add_device = nullptr;
    g7::NdisAdapter* adapter = nullptr;
    ASSERT_EQ(g7::NdisAddDevice(machine, &tiny.object, pdo->device(), &adapter), NDIS_STATUS_SUCCESS);
    // The same header as the accepted "add-device 1/20" case, so the refusal comes from the time
    // of the call and not from the record.
    AttributeRecord late(0xA4, 1, 20);
    EXPECT_EQ(NdisMSetMiniportAttributes(g7::NdisAdapterHandle(adapter), late.get()), NDIS_STATUS_INVALID_PARAMETER);
    g7::NdisRemoveDevice(adapter);
}

TEST_F(NdisAttributesTest, AdapterAttributesAreValidatedByKindRevisionAndSize)
{
    // These records are static so that the lambdas in the table can name them without capturing.
    // Each pair has a good record and one that differs in a single header field: `rss_short` is
    // two bytes smaller, `ndk_bad` has another type, and `pm_rev2_short` claims revision 2 with
    // the size that passes for revision 1.
    static NDIS_RECEIVE_SCALE_CAPABILITIES rss_ok = {{0x88, 2, 18}, 0x29000301, 8, 4, 128};
    static NDIS_RECEIVE_SCALE_CAPABILITIES rss_short = {{0x88, 2, 16}, 0x29000301, 8, 4, 128};
    static NDIS_NDK_CAPABILITIES ndk_ok = {{0x80, 1, 56}, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, nullptr};
    static NDIS_NDK_CAPABILITIES ndk_bad = {{0x85, 1, 56}, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, nullptr};
    static NDIS_PM_CAPABILITIES pm_rev1 = {{0x80, 1, 52}, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}, 0, 0};
    static NDIS_PM_CAPABILITIES pm_rev2_short = {{0x80, 2, 52}, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}, 0, 0};
    static NDIS_OFFLOAD offload_block = [] {
        NDIS_OFFLOAD o{};
        o.Header = {NDIS_OBJECT_TYPE_OFFLOAD, NDIS_OFFLOAD_REVISION_1, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_1};
        return o;
    }();
    struct Case {
        const char* what;
        UCHAR type, revision;
        USHORT size;
        // Runs last, after the context has been set, so it can add what a kind needs or take the
        // context away again. An empty one means that the bare record is tested.
        std::function<void(NDIS_MINIPORT_ADAPTER_ATTRIBUTES&)> fill;
        NDIS_STATUS expected;
    };
    // The order matters: an accepted registration record has to come first, because before it NDIS
    // refuses the other kinds. Later records of a kind may follow earlier ones, as the two
    // registration and two general successes show.
    const Case kCases[] = {
        {"registration 2/28", 0x9E, 2, 28, {}, NDIS_STATUS_SUCCESS},
        {"registration 1/28", 0x9E, 1, 28, {}, NDIS_STATUS_SUCCESS},
        {"registration 2/24", 0x9E, 2, 24, {}, NDIS_STATUS_INVALID_PARAMETER},
        {"registration without context", 0x9E, 2, 28,
         [](auto& a) { a.RegistrationAttributes.MiniportAdapterContext = nullptr; }, NDIS_STATUS_INVALID_PARAMETER},
        {"general 2/224", 0x9F, 2, 224, {}, NDIS_STATUS_SUCCESS},
        {"general 1/216", 0x9F, 1, 216, {}, NDIS_STATUS_SUCCESS},
        {"general 2/216", 0x9F, 2, 216, {}, NDIS_STATUS_INVALID_PARAMETER},
        {"general with RSS capabilities", 0x9F, 2, 224,
         [](auto& a) { a.GeneralAttributes.RecvScaleCapabilities = &rss_ok; }, NDIS_STATUS_SUCCESS},
        {"general with short RSS capabilities", 0x9F, 2, 224,
         [](auto& a) { a.GeneralAttributes.RecvScaleCapabilities = &rss_short; }, NDIS_STATUS_INVALID_PARAMETER},
        {"general with PM capabilities 1/52", 0x9F, 2, 224,
         [](auto& a) { a.GeneralAttributes.PowerManagementCapabilitiesEx = &pm_rev1; },
         NDIS_STATUS_SUCCESS},
        {"general with PM capabilities 2/52", 0x9F, 2, 224,
         [](auto& a) { a.GeneralAttributes.PowerManagementCapabilitiesEx = &pm_rev2_short; },
         NDIS_STATUS_INVALID_PARAMETER},
        {"general with a 33-byte MAC address", 0x9F, 2, 224,
         [](auto& a) { a.GeneralAttributes.MacAddressLength = 33; }, NDIS_STATUS_INVALID_PARAMETER},
        {"offload 1/40", 0xA0, 1, 40,
         [](auto& a) {
             // The record is refused without these blocks, as the next case shows, so the
             // accepting case has to set them.
             a.OffloadAttributes.DefaultOffloadConfiguration = &offload_block;
             a.OffloadAttributes.HardwareOffloadCapabilities = &offload_block;
         },
         NDIS_STATUS_SUCCESS},
        {"offload without records", 0xA0, 1, 40, {}, NDIS_STATUS_INVALID_PARAMETER},
        {"hardware assist 2/48", 0xAF, 2, 48, {}, NDIS_STATUS_SUCCESS},
        {"hardware assist 3/80", 0xAF, 3, 80, {}, NDIS_STATUS_SUCCESS},
        {"hardware assist 3/48", 0xAF, 3, 48, {}, NDIS_STATUS_INVALID_PARAMETER},
        {"hardware assist 2/40", 0xAF, 2, 40, {}, NDIS_STATUS_INVALID_PARAMETER},
        {"NDK 1/16", 0xB3, 1, 16, [](auto& a) { a.NDKAttributes.Capabilities = &ndk_ok; }, NDIS_STATUS_SUCCESS},
        {"NDK without capabilities", 0xB3, 1, 16, {}, NDIS_STATUS_INVALID_PARAMETER},
        {"NDK with bad capabilities", 0xB3, 1, 16, [](auto& a) { a.NDKAttributes.Capabilities = &ndk_bad; },
         NDIS_STATUS_INVALID_PARAMETER},
        {"PacketDirect 1/9", 0xC5, 1, 9, {}, NDIS_STATUS_SUCCESS},
        {"PacketDirect 1/8", 0xC5, 1, 8, {}, NDIS_STATUS_INVALID_PARAMETER},
        {"unknown kind", 0xA1, 1, 224, {}, NDIS_STATUS_INVALID_PARAMETER},
    };
    g7::MachineScope scope(machine);
    g7::NdisAdapter* adapter = nullptr;
    ASSERT_EQ(g7::NdisAddDevice(machine, &tiny.object, pdo->device(), &adapter), NDIS_STATUS_SUCCESS);

    // The initialisation-time kinds are registered from MiniportInitializeEx.
    tiny.in_initialize = [&](NDIS_HANDLE handle) {
        // Before the registration attributes nothing else is accepted.
        AttributeRecord early(0xAF, 3, 80);
        // The header is the one that "hardware assist 3/80" passes with further down. Here it
        // fails for the single reason that no registration attributes have been set yet.
        EXPECT_EQ(NdisMSetMiniportAttributes(handle, early.get()), NDIS_STATUS_INVALID_PARAMETER);

        for (const Case& k : kCases) {
            SCOPED_TRACE(k.what);
            AttributeRecord r(k.type, k.revision, k.size);
            if (k.type == 0x9E) {
                r.a.RegistrationAttributes.MiniportAdapterContext = &tiny;
                // A value to look for in the typed read-back below. It lies behind the context in
                // the record, so finding it there shows that more than the header was stored.
                r.a.RegistrationAttributes.AttributeFlags = 0x46;
            }
            if (k.fill) k.fill(r.a);
            EXPECT_EQ(NdisMSetMiniportAttributes(handle, r.get()), k.expected);
            // Checked for the accepted cases only. After a refusal NDIS may still hold an earlier
            // good record of the same kind: "registration 2/24" follows two that were accepted.
            auto kept = g7::NdisAdapterAttributes(adapter, k.type);
            if (k.expected == NDIS_STATUS_SUCCESS) {
                // What NDIS keeps is the record as the header's size covers it.
                EXPECT_TRUE(kept.has_value());
                // A fatal assertion cannot be used in this lambda, since it returns from the
                // function without a value and the lambda has to return a status. The check is
                // therefore repeated by hand before the value is used.
                if (!kept.has_value()) continue;
                EXPECT_EQ(kept->size(), k.size);
                // Guards the comparison below: with a shorter kept record, memcmp would read past
                // its end.
                if (kept->size() == k.size) {
                    EXPECT_EQ(memcmp(kept->data(), &r.a, k.size), 0);
                }
            }
            if (k.type == 0x9E && k.expected == NDIS_STATUS_SUCCESS) {
                auto registration = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES>(
                    adapter, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES);
                EXPECT_EQ(registration->AttributeFlags, 0x46u);
            }
        }
        return NDIS_STATUS_SUCCESS;
    };
    EXPECT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    g7::NdisRemoveDevice(adapter);
}

// Registers, from inside MiniportInitializeEx, PacketDirect attributes and others with
// faults injected per kind.
void RegisterPacketDirectAndFaultedKinds(g7::Machine& machine, TinyMiniport& tiny, g7::NdisAdapter* adapter,
                                         NDIS_HANDLE handle)
{
    // The registration attributes open the way for the other kinds. Being in a void function of
    // its own, this code can use a fatal assertion and stop at once if they are refused, which
    // would make all that follows meaningless.
    AttributeRecord registration(0x9E, 2, 28);
    registration.a.RegistrationAttributes.MiniportAdapterContext = &tiny;
    ASSERT_EQ(NdisMSetMiniportAttributes(handle, registration.get()), NDIS_STATUS_SUCCESS);

    // The same record is sent twice and only the machine's setting changes in between. The first
    // answer must be "not supported", which differs from the invalid parameter given for a
    // malformed record, and nothing may be kept from it.
    g7::NdisSetPacketDirectSupported(machine, false);
    AttributeRecord pd(0xC5, 1, 9);
    EXPECT_EQ(NdisMSetMiniportAttributes(handle, pd.get()), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(g7::NdisAdapterAttributes(adapter, 0xC5).has_value());
    g7::NdisSetPacketDirectSupported(machine, true);
    EXPECT_EQ(NdisMSetMiniportAttributes(handle, pd.get()), NDIS_STATUS_SUCCESS);

    // A fault for one kind leaves the others alone.
    g7::InjectFault(machine, "NdisMSetMiniportAttributes:0x9F", {0, 0, NDIS_STATUS_RESOURCES});
    // The general record is valid and hits the fault; the hardware-assist record goes through the
    // same routine and must pass, so the fault is tied to the kind in its name.
    AttributeRecord general(0x9F, 2, 224);
    AttributeRecord assist(0xAF, 3, 80);
    EXPECT_EQ(NdisMSetMiniportAttributes(handle, general.get()), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(NdisMSetMiniportAttributes(handle, assist.get()), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(g7::NdisAdapterAttributes(adapter, 0x9F).has_value());
    g7::ClearFaults(machine);
    // Named without a kind and set to let one call pass before it fails one. The same general
    // record is therefore accepted the first time and refused the second, with the injected
    // status.
    g7::InjectFault(machine, "NdisMSetMiniportAttributes", {1, 1, NDIS_STATUS_FAILURE});
    EXPECT_EQ(NdisMSetMiniportAttributes(handle, general.get()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(NdisMSetMiniportAttributes(handle, general.get()), NDIS_STATUS_FAILURE);
    g7::ClearFaults(machine);
}

TEST_F(NdisAttributesTest, PacketDirectAndInjectedFailuresAreAnsweredPerKind)
{
    g7::MachineScope scope(machine);
    g7::NdisAdapter* adapter = nullptr;
    ASSERT_EQ(g7::NdisAddDevice(machine, &tiny.object, pdo->device(), &adapter), NDIS_STATUS_SUCCESS);
    // NDIS takes these kinds only during the initialisation, so the checks run from the handler.
    // It reports success in any case; a failed check is recorded by the test framework and not
    // through the status.
    tiny.in_initialize = [&](NDIS_HANDLE handle) {
        RegisterPacketDirectAndFaultedKinds(machine, tiny, adapter, handle);
        return NDIS_STATUS_SUCCESS;
    };
    EXPECT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    g7::NdisRemoveDevice(adapter);
}

// The record is well formed, so the pointer to an unrelated integer is the one thing wrong. NDIS
// has to notice that before it treats the memory as an adapter.
TEST_F(NdisAttributesTest, AHandleNdisNeverGaveOutStopsTheMachine)
{
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            AttributeRecord r(0x9E, 2, 28);
            int not_an_adapter = 0;
            NdisMSetMiniportAttributes(&not_an_adapter, r.get());
        },
        "not a miniport adapter handle");
}

// A handle's check remembers the adapter it found live, per thread; removing the
// adapter ends that, on the thread that used the handle last as on any other.
TEST_F(NdisAttributesTest, AHandleOfARemovedAdapterStopsTheMachineWhereItWasJustUsed)
{
    // The first alignment call is there to make the thread remember the handle as live; the
    // second, after the removal, must not be answered from that memory. If the first gives 0, the
    // statement returns without dying and the test fails.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            g7::NdisAdapter* adapter = nullptr;
            g7::NdisAddDevice(machine, &tiny.object, pdo->device(), &adapter);
            // The adapter is the miniport's handle of it.
            if (NdisMGetDmaAlignment(adapter) == 0) return;
            g7::NdisRemoveDevice(adapter);
            NdisMGetDmaAlignment(adapter);
        },
        "not a miniport adapter handle of this machine");
    // The same sequence through one of the host's own query functions, which takes the adapter and
    // not a miniport handle and stops with a different text. Its first call likewise makes the
    // adapter the last one found live.
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            g7::NdisAdapter* adapter = nullptr;
            g7::NdisAddDevice(machine, &tiny.object, pdo->device(), &adapter);
            g7::NdisAdapterHasScatterGatherDma(adapter);
            g7::NdisRemoveDevice(adapter);
            g7::NdisAdapterHasScatterGatherDma(adapter);
        },
        "is not a live NDIS adapter");
}

// ---------------------------------------------------------------------------
// Memory and delays

using NdisServicesTest = NdisTest;

TEST_F(NdisServicesTest, MemoryIsPoolUnderTheCallersTag)
{
    // On a little-endian machine the bytes of this constant lie in memory as "nicx", which is the
    // spelling a pool tag is shown in and the one used in the fault name below.
    constexpr ULONG kTag = 'xcin';
    g7::MachineScope scope(machine);
    PVOID a = NdisAllocateMemoryWithTagPriority(nullptr, 100, kTag, NormalPoolPriority);
    PVOID b = NdisAllocateMemoryWithTagPriority(nullptr, 4000, kTag, LowPoolPriority);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine, kTag), 2u);
    // The sizes as requested, 100 + 4000, with no rounding or header counted.
    EXPECT_EQ(g7::PoolLiveBytes(machine, kTag), 4100u);
    // Each block is freed by a different routine, one that takes no tag and one that does. Both
    // must return the memory to the same account, so the count falls to 0.
    NdisFreeMemory(a, 0, 0);
    NdisFreeMemoryWithTagPriority(nullptr, b, kTag);
    EXPECT_EQ(g7::PoolLiveCount(machine, kTag), 0u);

    // Three names that reach the same allocation: the NDIS routine, the pool under this one tag,
    // and the pool as a whole. Each must make the call return null, and the count after the loop
    // shows that no block was charged for a failed attempt.
    for (const char* point : {"NdisAllocateMemoryWithTagPriority", "pool:nicx", "pool"}) {
        SCOPED_TRACE(point);
        g7::InjectFault(machine, point);
        EXPECT_EQ(NdisAllocateMemoryWithTagPriority(nullptr, 64, kTag, NormalPoolPriority), nullptr);
        g7::ClearFaults(machine);
    }
    EXPECT_EQ(g7::PoolLiveCount(machine, kTag), 0u);
}

TEST_F(NdisServicesTest, SleepWaitsOnTheMachinesClock)
{
    g7::MachineScope scope(machine);
    g7::Ticks before = machine.Now();
    NdisMSleep(3'000'000);  // three seconds, in no real time
    // At least three seconds, not exactly three, because the machine's clock may move on by more
    // than the sleep asked for. The argument of NdisMSleep is in microseconds.
    EXPECT_GE(machine.Now() - before, g7::Seconds(3));
}

}  // namespace
