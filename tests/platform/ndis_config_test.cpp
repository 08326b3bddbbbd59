// NDIS adapter configuration over the registry (keywords of each type, writes, the
// administered network address) and the processor information NDIS reports.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "g7/faults.h"
#include "g7/handles.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/pool.h"
#include "g7/registry.h"

#include "counted_string.h"

namespace {

// The literal reads backwards because its lowest byte comes first in memory, so pool tools show it
// as Ndcf. The fault points named "pool:Ndcf" below mean this same tag.
constexpr ULONG kConfigTag = 'fcdN';

using g7test::Counted;

// ---------------------------------------------------------------------------
// The least miniport that gets an adapter: AddDevice accepts every device.

NDIS_STATUS AcceptDevice(NDIS_HANDLE, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
VOID ForgetDevice(NDIS_HANDLE) {}
// NDIS calls this while the driver registers, which is the time to add the PnP handlers. The
// status goes back to the registration, so a failure here fails SetUp too.
NDIS_STATUS SetPnpHandlers(NDIS_HANDLE handle, NDIS_HANDLE)
{
    NDIS_DRIVER_OPTIONAL_HANDLERS h{};
    h.MiniportPnPCharacteristics.Header = {NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS, 1, 44};
    h.MiniportPnPCharacteristics.MiniportAddDeviceHandler = AcceptDevice;
    h.MiniportPnPCharacteristics.MiniportRemoveDeviceHandler = ForgetDevice;
    return NdisSetOptionalHandlers(handle, &h);
}
// No test here initialises the adapter. Adding it is enough to get an adapter handle and a
// registry key, so this handler and the stubs after it just fill the characteristics.
NDIS_STATUS RefuseInitialize(NDIS_HANDLE, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS) { return NDIS_STATUS_FAILURE; }
VOID Halt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
VOID Unload(PDRIVER_OBJECT) {}
NDIS_STATUS Pause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Restart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Oid(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
VOID Send(NDIS_HANDLE, PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG) {}
VOID Return(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
VOID Cancel(NDIS_HANDLE, PVOID) {}
VOID PnpEvent(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
VOID Shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}

// Gives each test a machine with one registered driver and one added adapter whose configuration
// key is known. The tests put values straight into the registry under that key and read them
// through NDIS, or the other way round.
class NdisConfigTest : public ::testing::Test {
protected:
    // The order matters: the driver object is prepared, then the driver registered, then the
    // device added, and just then does the adapter have a key path to ask for.
    void SetUp() override
    {
        object.Type = IO_TYPE_DRIVER;
        object.Size = sizeof(DRIVER_OBJECT);
        // The extension is a member too, so the pointer stays good for as long as the driver
        // object does.
        object.DriverExtension = &extension;
        g7::InitializeDriverDispatch(&object);
        g7::MachineScope scope(machine);
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
        c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 3, 160};
        c.MajorNdisVersion = 6;
        c.MinorNdisVersion = 85;
        c.SetOptionsHandler = SetPnpHandlers;
        c.InitializeHandlerEx = RefuseInitialize;
        c.HaltHandlerEx = Halt;
        c.UnloadHandler = Unload;
        c.PauseHandler = Pause;
        c.RestartHandler = Restart;
        c.OidRequestHandler = Oid;
        c.SendNetBufferListsHandler = Send;
        c.ReturnNetBufferListsHandler = Return;
        c.CancelSendHandler = Cancel;
        c.DevicePnPEventNotifyHandler = PnpEvent;
        c.ShutdownHandlerEx = Shutdown;
        // One stub serves both cancel handlers, since they take the same parameters: a handle and
        // a pointer.
        c.CancelOidRequestHandler = Cancel;
        ASSERT_EQ(NdisMRegisterMiniportDriver(&object, nullptr, this, &c, &driver), NDIS_STATUS_SUCCESS);
        pdo = std::make_unique<g7::PlatformDevice>();
        // The 7 is the instance number, which ends up as \0007 at the end of the adapter's key.
        ASSERT_EQ(g7::NdisAddDevice(machine, &object, pdo->device(), &adapter, 7), NDIS_STATUS_SUCCESS);
        key = g7::NdisAdapterKeyPath(adapter);
    }

    // Googletest calls this even when an assertion in SetUp failed, so the adapter and the driver
    // may still be null and are checked first.
    void TearDown() override
    {
        {
            // The scope closes before the machine is shut down. Inside it the teardown mirrors
            // SetUp: adapter, device, driver.
            g7::MachineScope scope(machine);
            if (adapter != nullptr) g7::NdisRemoveDevice(adapter);
            pdo.reset();
            if (driver != nullptr) NdisMDeregisterMiniportDriver(driver);
        }
        // Whatever the machine still finds at shutdown fails the test, so each test must close the
        // configurations it opens.
        auto findings = machine.Shutdown();
        for (auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // The caller owns the handle and must pass it to NdisCloseConfiguration. The local object
    // hides the fixture's driver object of the same name.
    NDIS_HANDLE Open()
    {
        NDIS_CONFIGURATION_OBJECT object{};
        object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                         NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
        object.NdisHandle = g7::NdisAdapterHandle(adapter);
        NDIS_HANDLE handle = nullptr;
        // This must be an EXPECT, because the ASSERT macros return without a value and can't be
        // used in a function that returns one.
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &handle), NDIS_STATUS_SUCCESS);
        return handle;
    }

    // Reads a keyword: the status, and the parameter when it succeeded.
    NDIS_STATUS Read(NDIS_HANDLE config, const std::u16string& keyword, NDIS_PARAMETER_TYPE type,
                     PNDIS_CONFIGURATION_PARAMETER* parameter)
    {
        UNICODE_STRING name = Counted(keyword);
        // The call reports through this variable and not through a return value. Starting from
        // NDIS_STATUS_PENDING makes a call that never writes it stand out.
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        NdisReadConfiguration(&status, parameter, config, &name, type);
        return status;
    }

    // Declared first and so destroyed last, after the device object that was created for it.
    g7::Machine machine;
    DRIVER_EXTENSION extension{};
    DRIVER_OBJECT object{};
    NDIS_HANDLE driver = nullptr;
    std::unique_ptr<g7::PlatformDevice> pdo;
    g7::NdisAdapter* adapter = nullptr;
    std::string key;
};

// Length counts bytes, so it is divided by the size of a character. The text is taken by length
// and not up to the first null, which keeps the embedded nulls of a multi-string.
std::u16string Text(const NDIS_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

// The GUID is the setup class of network adapters, and the instance number 7 given in SetUp is
// written with four digits.
TEST_F(NdisConfigTest, AdapterKeyIsItsNetClassInstance)
{
    EXPECT_EQ(key,
              "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
              "{4d36e972-e325-11ce-bfc1-08002be10318}\\0007");
}

TEST_F(NdisConfigTest, IntegerKeywordsReadFromNumbersAndText)
{
    g7::RegistrySetDword(machine, key, "*JumboPacket", 9014);
    g7::RegistrySetString(machine, key, "*NumRSSQueues", "8");
    g7::RegistrySetString(machine, key, "Mask", "1f");
    g7::RegistrySetString(machine, key, "VlanID", "-1");
    g7::RegistrySetBinary(machine, key, "Blob", {1, 2, 3});
    g7::RegistrySetMultiString(machine, key, "List", {"a", "b"});
    // The type asked for and the type answered are kept apart because they can differ. For the
    // failing rows the last two fields are placeholders that are not compared.
    struct Case {
        std::u16string keyword;
        NDIS_PARAMETER_TYPE asked;
        NDIS_STATUS status;
        NDIS_PARAMETER_TYPE answered;
        ULONG value;
    };
    // Text is parsed in the base asked for and stops at the first character that doesn't fit: "1f"
    // is 0x1f as hex but 1 as decimal. "-1" wraps round to 0xFFFFFFFF. Keywords match whatever
    // their case, while binary and multi-string values are not turned into integers.
    const Case kCases[] = {
        {u"*JumboPacket", NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 9014},
        {u"*jumbopacket", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 9014},
        // A stored number is a number whatever type is asked for.
        {u"*JumboPacket", NdisParameterString, NDIS_STATUS_SUCCESS, NdisParameterInteger, 9014},
        {u"*NumRSSQueues", NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 8},
        {u"Mask", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, NdisParameterHexInteger, 0x1f},
        {u"Mask", NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 1},
        {u"VlanID", NdisParameterInteger, NDIS_STATUS_SUCCESS, NdisParameterInteger, 0xFFFFFFFF},
        {u"Absent", NdisParameterInteger, NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
        {u"Blob", NdisParameterInteger, NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
        {u"List", NdisParameterInteger, NDIS_STATUS_FAILURE, NdisParameterInteger, 0},
    };
    g7::MachineScope scope(machine);
    NDIS_HANDLE config = Open();
    for (const Case& k : kCases) {
        SCOPED_TRACE(std::string(k.keyword.begin(), k.keyword.end()) + " as type " + std::to_string(k.asked));
        // Starts as a pointer that is not null, so a failed read has to clear it to pass.
        PNDIS_CONFIGURATION_PARAMETER p = reinterpret_cast<PNDIS_CONFIGURATION_PARAMETER>(1);
        EXPECT_EQ(Read(config, k.keyword, k.asked, &p), k.status);
        if (k.status != NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(p, nullptr);
            // A failed read has no parameter to look at, so the comparisons below would go through
            // a null pointer.
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->ParameterType, k.answered);
        EXPECT_EQ(p->ParameterData.IntegerData, k.value);
    }
    NdisCloseConfiguration(config);
}

// Several answers are held at once from one open handle, then the close must free them all
// together. Callers free nothing themselves.
TEST_F(NdisConfigTest, StringsMultiStringsAndBinaryLiveUntilClose)
{
    g7::RegistrySetString(machine, key, "DriverDesc", "Quorvix Network Adapter");
    g7::RegistrySetMultiString(machine, key, "UpperBind", {"ms_tcpip", "ms_tcpip6"});
    g7::RegistrySetBinary(machine, key, "Blob", {0xde, 0xad, 0xbe, 0xef});
    g7::MachineScope scope(machine);
    NDIS_HANDLE config = Open();
    PNDIS_CONFIGURATION_PARAMETER s = nullptr, m = nullptr, b = nullptr, wrong = nullptr;
    ASSERT_EQ(Read(config, u"DriverDesc", NdisParameterString, &s), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Read(config, u"UpperBind", NdisParameterMultiString, &m), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(Read(config, u"Blob", NdisParameterBinary, &b), NDIS_STATUS_SUCCESS);
    // The stored type is not converted between text and binary. Both failing reads happen before
    // the earlier answers are looked at, so they must not disturb them.
    EXPECT_EQ(Read(config, u"Blob", NdisParameterString, &wrong), NDIS_STATUS_FAILURE);
    EXPECT_EQ(Read(config, u"DriverDesc", NdisParameterBinary, &wrong), NDIS_STATUS_FAILURE);

    // Each answer stays valid while the handle is open, however many follow it.
    EXPECT_EQ(s->ParameterType, NdisParameterString);
    EXPECT_EQ(Text(s->ParameterData.StringData), u"Quorvix Network Adapter");
    // The terminator lies just past the counted text: 23 characters make a Length of 46, and 46 /
    // 2 is the index of the null.
    EXPECT_EQ(s->ParameterData.StringData.Buffer[s->ParameterData.StringData.Length / 2], u'\0');
    EXPECT_EQ(m->ParameterType, NdisParameterMultiString);
    // The count is given because the literal contains nulls. It is 8 + 1 + 9 + 1 = 19: both
    // strings with their own terminators, but without the extra null that ends the list.
    EXPECT_EQ(Text(m->ParameterData.StringData), std::u16string(u"ms_tcpip\0ms_tcpip6\0", 19));
    EXPECT_EQ(b->ParameterType, NdisParameterBinary);
    // Must hold before the memcmp, which reads four bytes whatever the length says.
    ASSERT_EQ(b->ParameterData.BinaryData.Length, 4);
    EXPECT_EQ(memcmp(b->ParameterData.BinaryData.Buffer, "\xde\xad\xbe\xef", 4), 0);
    // Shows that the answers do live in pool under this tag. Without it the count of zero after
    // the close would prove nothing.
    EXPECT_GT(g7::PoolLiveCount(machine, kConfigTag), 0u);
    // NDIS closes its own key whatever the kernel's close calls are made to do.
    g7::InjectFault(machine, "ZwClose", {0, 0});
    NdisCloseConfiguration(config);
    // The faults are lifted before the counts are taken, so those describe what the close itself
    // left behind.
    g7::ClearFaults(machine);
    EXPECT_EQ(g7::PoolLiveCount(machine, kConfigTag), 0u);
    EXPECT_EQ(g7::OpenHandleCount(machine), 0u);
}

TEST_F(NdisConfigTest, WritesReadBackAsWritten)
{
    g7::MachineScope scope(machine);
    NDIS_HANDLE config = Open();
    // The parameter is passed by value, so the call gets the address of a copy and the caller's
    // structure can be written again under another keyword.
    auto write = [&](const std::u16string& keyword, NDIS_CONFIGURATION_PARAMETER p) {
        UNICODE_STRING name = Counted(keyword);
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        NdisWriteConfiguration(&status, config, &name, &p);
        return status;
    };
    NDIS_CONFIGURATION_PARAMETER flags{};
    flags.ParameterType = NdisParameterInteger;
    flags.ParameterData.IntegerData = 0x181;
    EXPECT_EQ(write(u"EventlogFlags", flags), NDIS_STATUS_SUCCESS);
    // Kept in a variable of its own, because the counted string points at characters it doesn't
    // own.
    std::u16string text = u"hello";
    NDIS_CONFIGURATION_PARAMETER str{};
    str.ParameterType = NdisParameterString;
    str.ParameterData.StringData = Counted(text);
    EXPECT_EQ(write(u"Greeting", str), NDIS_STATUS_SUCCESS);
    UCHAR bytes[3] = {7, 8, 9};
    NDIS_CONFIGURATION_PARAMETER bin{};
    bin.ParameterType = NdisParameterBinary;
    bin.ParameterData.BinaryData = {3, bytes};
    EXPECT_EQ(write(u"Bytes", bin), NDIS_STATUS_SUCCESS);
    NDIS_CONFIGURATION_PARAMETER bad{};
    const ULONG unknown_type = 9;
    // The value 9 is no parameter type, so it is copied in as raw bytes and not assigned to the
    // enumeration.
    memcpy(&bad.ParameterType, &unknown_type, sizeof(unknown_type));
    EXPECT_EQ(write(u"Bad", bad), NDIS_STATUS_INVALID_PARAMETER);
    // The same flags were written successfully above, so the refusal of this write can come from
    // the injected fault alone.
    g7::InjectFault(machine, "NdisWriteConfiguration", {0, 1, NDIS_STATUS_RESOURCES});
    EXPECT_EQ(write(u"Lost", flags), NDIS_STATUS_RESOURCES);

    PNDIS_CONFIGURATION_PARAMETER p = nullptr;
    // Read through the handle that wrote them, so a write is visible before the configuration is
    // closed.
    ASSERT_EQ(Read(config, u"EventlogFlags", NdisParameterInteger, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(p->ParameterData.IntegerData, 0x181u);
    ASSERT_EQ(Read(config, u"Greeting", NdisParameterString, &p), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Text(p->ParameterData.StringData), u"hello");
    NdisCloseConfiguration(config);

    // These look at the registry directly, after the close, to show that the values were stored
    // with the right type and not merely remembered by the handle.
    EXPECT_EQ(g7::RegistryGetValue(machine, key, "EventlogFlags")->Dword(), 0x181u);
    EXPECT_EQ(g7::RegistryGetValue(machine, key, "Greeting")->String(), "hello");
    EXPECT_EQ(g7::RegistryGetValue(machine, key, "Bytes")->data, (std::vector<uint8_t>{7, 8, 9}));
    // A refused write must leave no value behind, neither for the bad type nor for the injected
    // fault.
    EXPECT_FALSE(g7::RegistryGetValue(machine, key, "Bad").has_value());
    EXPECT_FALSE(g7::RegistryGetValue(machine, key, "Lost").has_value());
}

TEST_F(NdisConfigTest, NetworkAddressIsHexTextReadAsBytes)
{
    struct Case {
        const char* text;  // nullptr: no value; "#": a REG_DWORD
        NDIS_STATUS status;
        std::vector<uint8_t> bytes;
    };
    // Two hex digits make a byte, in either case, with an optional dash or colon between bytes.
    // Ten digits are accepted as five bytes, while eleven leave half a byte and fail. A separator
    // at either end, a space, a letter beyond f or an empty text fails the whole read.
    const Case kCases[] = {
        {"020000000001", NDIS_STATUS_SUCCESS, {0x02, 0, 0, 0, 0, 0x01}},
        {"02-00-5E-0a-Bc-FF", NDIS_STATUS_SUCCESS, {0x02, 0, 0x5e, 0x0a, 0xbc, 0xff}},
        {"02:00:00:00:00:01", NDIS_STATUS_SUCCESS, {0x02, 0, 0, 0, 0, 0x01}},
        // The length is the caller's to judge.
        {"0200000001", NDIS_STATUS_SUCCESS, {0x02, 0, 0, 0, 0x01}},
        {"02000000000", NDIS_STATUS_FAILURE, {}},
        {"02-00-00-00-00-", NDIS_STATUS_FAILURE, {}},
        {"-02-00-00-00-00", NDIS_STATUS_FAILURE, {}},
        {"0200000000zz", NDIS_STATUS_FAILURE, {}},
        {"02 00 00 00 00 01", NDIS_STATUS_FAILURE, {}},
        {"", NDIS_STATUS_FAILURE, {}},
        {nullptr, NDIS_STATUS_FAILURE, {}},
        {"#", NDIS_STATUS_FAILURE, {}},
    };
    g7::MachineScope scope(machine);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.text == nullptr ? "(none)" : k.text);
        // The registry keeps the previous case's value, so it is deleted first. Otherwise the case
        // without a value would read the address of the case before it.
        g7::RegistryDeleteValue(machine, key, "NetworkAddress");
        if (k.text != nullptr && std::string(k.text) == "#")
            g7::RegistrySetDword(machine, key, "NetworkAddress", 2);
        else if (k.text != nullptr)
            g7::RegistrySetString(machine, key, "NetworkAddress", k.text);
        NDIS_HANDLE config = Open();
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        // Both results start with values that are neither null nor zero, so the failing cases show
        // that NDIS resets them.
        PVOID address = reinterpret_cast<PVOID>(1);
        UINT length = 99;
        NdisReadNetworkAddress(&status, &address, &length, config);
        EXPECT_EQ(status, k.status);
        if (k.status == NDIS_STATUS_SUCCESS) {
            // Has to stop the test on a mismatch, because the next line reads length bytes from
            // the address.
            ASSERT_EQ(length, k.bytes.size());
            EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(address), static_cast<uint8_t*>(address) + length),
                      k.bytes);
        } else {
            EXPECT_EQ(address, nullptr);
            EXPECT_EQ(length, 0u);
        }
        // The close comes after the comparison, since what a configuration hands out is valid just
        // while its handle is open.
        NdisCloseConfiguration(config);
    }
}

// Goes through the failures in order: bad objects, then an open that runs out of something midway,
// then a read that does. The counts at the end cover them all.
TEST_F(NdisConfigTest, OpenIsValidatedAndItsFailuresLeakNothing)
{
    g7::MachineScope scope(machine);
    struct Case {
        const char* what;
        UCHAR type, revision;
        USHORT size;
        ULONG flags;
        NDIS_STATUS expected;
    };
    // A valid object is {0xA9, 1, 20} with no flags, as used further down. Each row departs from
    // it in a single field, so the refusal can be put down to that field.
    static const Case kCases[] = {
        {"wrong object type", 0x80, 1, 20, 0, NDIS_STATUS_INVALID_PARAMETER},
        {"revision 0", 0xA9, 0, 20, 0, NDIS_STATUS_INVALID_PARAMETER},
        {"16 bytes", 0xA9, 1, 16, 0, NDIS_STATUS_INVALID_PARAMETER},
        {"filter instance", 0xA9, 1, 20, NDIS_CONFIG_FLAG_FILTER_INSTANCE_CONFIGURATION,
         NDIS_STATUS_INVALID_PARAMETER},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        NDIS_CONFIGURATION_OBJECT object{{k.type, k.revision, k.size}, g7::NdisAdapterHandle(adapter), k.flags};
        // Starts out not null, so a refused open has to clear the handle as well as return its
        // status.
        NDIS_HANDLE handle = reinterpret_cast<NDIS_HANDLE>(1);
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &handle), k.expected);
        EXPECT_EQ(handle, nullptr);
    }
    // The open is made to fail at three points: the call itself, the opening of the key, and the
    // allocation. Whatever had been acquired by then must be given back.
    for (const char* point : {"NdisOpenConfigurationEx", "ZwCreateKey", "pool:Ndcf"}) {
        SCOPED_TRACE(point);
        g7::InjectFault(machine, point);
        NDIS_CONFIGURATION_OBJECT object{{0xA9, 1, 20}, g7::NdisAdapterHandle(adapter), 0};
        NDIS_HANDLE handle = nullptr;
        EXPECT_NE(NdisOpenConfigurationEx(&object, &handle), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(handle, nullptr);
        // Cleared on each round, so a fault that has not been used up can't spill into the next
        // case.
        g7::ClearFaults(machine);
    }
    // A read whose answer cannot be allocated fails without leaking the rest.
    g7::RegistrySetString(machine, key, "DriverDesc", "x");
    // Opened after the last fault was cleared, so the failures below belong to the reads and not
    // to the open.
    NDIS_HANDLE config = Open();
    for (const char* point : {"NdisReadConfiguration", "pool:Ndcf"}) {
        SCOPED_TRACE(point);
        g7::InjectFault(machine, point);
        PNDIS_CONFIGURATION_PARAMETER p = nullptr;
        // Any failure will do here. What counts is that no parameter is returned and that the
        // handle can still be closed afterwards.
        EXPECT_NE(Read(config, u"DriverDesc", NdisParameterString, &p), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(p, nullptr);
        g7::ClearFaults(machine);
    }
    // NDIS closes its own key whatever the kernel's close calls are made to do.
    g7::InjectFault(machine, "ZwClose", {0, 0});
    NdisCloseConfiguration(config);
    g7::ClearFaults(machine);
    // Besides the leak checks in TearDown, this shows that the close already freed everything and
    // nothing had to wait for the adapter's removal.
    EXPECT_EQ(g7::PoolLiveCount(machine, kConfigTag), 0u);
    EXPECT_EQ(g7::OpenHandleCount(machine), 0u);
}

// Using a closed handle is a driver's mistake, so it stops the machine and is not reported as a
// status the driver might ignore.
TEST_F(NdisConfigTest, AClosedHandleIsNoLongerAConfiguration)
{
    EXPECT_DEATH(
        {
            g7::MachineScope scope(machine);
            NDIS_HANDLE config = Open();
            NdisCloseConfiguration(config);
            PNDIS_CONFIGURATION_PARAMETER p = nullptr;
            Read(config, u"x", NdisParameterInteger, &p);
        },
        "not an open configuration handle");
}

// ---------------------------------------------------------------------------
// Processor information

class NdisProcessorTest : public NdisConfigTest {};

TEST(NdisProcessorInfo, ExtendedInformationFollowsTheSizeProtocol)
{
    g7::MachineConfig config;
    // Two groups of four and two processors, six in all, so the index over the machine and the
    // number within a group come apart.
    config.processors_per_group = {4, 2};
    config.numa_nodes = 2;
    g7::Machine m(config);
    {
        g7::MachineScope scope(m);
        SIZE_T needed = 0;
        // Asking without a buffer is how a caller learns the size: the call fails, but needed is
        // filled in.
        EXPECT_EQ(NdisGetProcessorInformationEx(nullptr, nullptr, 0, &needed), NDIS_STATUS_BUFFER_TOO_SHORT);
        // A fixed part of 40 bytes and one entry of 24 bytes for each of the six processors, 184
        // bytes in all.
        ASSERT_EQ(needed, 40u + 6 * 24);
        // Eight bytes more than needed, all set to 0xCC, so a write past the answer would show.
        std::vector<uint8_t> buffer(needed + 8, 0xCC);
        auto* info = reinterpret_cast<PNDIS_SYSTEM_PROCESSOR_INFO_EX>(buffer.data());
        SIZE_T again = 0;
        // One byte too few is refused like no buffer at all, and the full size is reported again.
        EXPECT_EQ(NdisGetProcessorInformationEx(nullptr, info, needed - 1, &again), NDIS_STATUS_BUFFER_TOO_SHORT);
        EXPECT_EQ(again, needed);
        ASSERT_EQ(NdisGetProcessorInformationEx(nullptr, info, needed, &again), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(buffer[needed], 0xCC);  // nothing written past the answer
        EXPECT_EQ(info->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
        EXPECT_EQ(info->Header.Revision, 1);
        // The header counts the fixed part alone, not the entries that follow it.
        EXPECT_EQ(info->Header.Size, 40);
        EXPECT_EQ(info->NumberOfProcessors, 6u);
        EXPECT_EQ(info->NumSockets, 2u);
        ASSERT_EQ(info->ProcessorInfoEntrySize, sizeof(NDIS_PROCESSOR_INFO_EX));
        // The entries are found through the reported offset, as a driver should do, and not by
        // assuming they follow the structure directly.
        auto* entries = reinterpret_cast<PNDIS_PROCESSOR_INFO_EX>(buffer.data() + info->ProcessorInfoOffset);
        const USHORT kGroups[] = {0, 0, 0, 0, 1, 1};
        const UCHAR kNumbers[] = {0, 1, 2, 3, 0, 1};
        // ProcessorIndex runs on across the groups while Number starts over in each: entry 4 is
        // processor 0 of group 1.
        for (ULONG i = 0; i < 6; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(entries[i].ProcessorIndex, i);
            EXPECT_EQ(entries[i].ProcNum.Group, kGroups[i]);
            EXPECT_EQ(entries[i].ProcNum.Number, kNumbers[i]);
        }
        // Two nodes over six processors: the first node holds the first half.
        EXPECT_EQ(entries[0].NodeId, 0);
        EXPECT_EQ(entries[5].NodeId, 1);

        g7::InjectFault(m, "NdisGetProcessorInformationEx", {0, 1, NDIS_STATUS_FAILURE});
        // The same query gave NDIS_STATUS_BUFFER_TOO_SHORT above, so the different status shows
        // the fault taking effect.
        EXPECT_EQ(NdisGetProcessorInformationEx(nullptr, nullptr, 0, &needed), NDIS_STATUS_FAILURE);
    }
    // Checked outside the scope above, as in the fixture's TearDown. This test has no fixture to
    // do it.
    EXPECT_TRUE(m.Shutdown().empty());
}

// The older record has no notion of groups, so on a machine of three and two processors it reports
// the three of group 0.
TEST(NdisProcessorInfo, LegacyRecordCoversGroupZero)
{
    g7::MachineConfig config;
    config.processors_per_group = {3, 2};
    g7::Machine m(config);
    {
        g7::MachineScope scope(m);
        auto info = std::make_unique<NDIS_SYSTEM_PROCESSOR_INFO>();
        UCHAR list[MAXIMUM_PROC_PER_GROUP];
        // The filler marks the entries NDIS didn't write: with three processors, list[3] must
        // still be 0xEE.
        memset(list, 0xEE, sizeof(list));
        info->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 1000};
        // A header size too small for the record is refused, so the caller has to state it
        // correctly before the call.
        EXPECT_EQ(NdisGetProcessorInformation(info.get()), NDIS_STATUS_INVALID_PARAMETER);
        info->Header = {NDIS_OBJECT_TYPE_DEFAULT, 1, 1072};
        // The list is the caller's own memory. NDIS fills it in and must leave the pointer in
        // place, as checked below.
        info->RssProcessors = list;
        ASSERT_EQ(NdisGetProcessorInformation(info.get()), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(info->Header.Size, 1072);
        EXPECT_EQ(info->RssProcessors, list);
        EXPECT_EQ(info->RssCpuCount, 3u);
        EXPECT_EQ(info->RssBaseCpu, 0u);
        EXPECT_EQ(list[0], 0);
        EXPECT_EQ(list[2], 2);
        EXPECT_EQ(list[3], 0xEE);
        EXPECT_EQ(info->CpuInfo[2].CpuNumber, 2u);
    }
    EXPECT_TRUE(m.Shutdown().empty());
}

TEST_F(NdisProcessorTest, RssProcessorsFollowTheSizeProtocol)
{
    g7::MachineScope scope(machine);
    NDIS_HANDLE handle = g7::NdisAdapterHandle(adapter);
    // The count is taken from the machine and not written out, so the expected sizes follow its
    // default configuration.
    ULONG n = static_cast<ULONG>(machine.processor_count());
    SIZE_T size = 0;
    // Here the size is both input and output: it says how much room there is and comes back as
    // what is needed.
    EXPECT_EQ(NdisGetRssProcessorInformation(handle, nullptr, &size), NDIS_STATUS_BUFFER_TOO_SHORT);
    // A fixed part of 40 bytes and 8 bytes for each processor, so four processors would need 72.
    ASSERT_EQ(size, 40u + 8 * n);
    std::vector<uint8_t> buffer(size, 0xCC);
    auto* info = reinterpret_cast<PNDIS_RSS_PROCESSOR_INFO>(buffer.data());
    SIZE_T short_size = size - 1;
    EXPECT_EQ(NdisGetRssProcessorInformation(handle, info, &short_size), NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(short_size, size);
    SIZE_T exact = size;
    // Enough room but no buffer is a wrong parameter, not a question about the size. The size is
    // left as it was, and the next call uses it again.
    EXPECT_EQ(NdisGetRssProcessorInformation(handle, nullptr, &exact), NDIS_STATUS_INVALID_PARAMETER);
    ASSERT_EQ(NdisGetRssProcessorInformation(handle, info, &exact), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(exact, size);
    EXPECT_EQ(info->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(info->Header.Revision, 1);
    // The header's size is smaller than the array's offset of 40, so the offset field has to be
    // used to find the entries.
    EXPECT_EQ(info->Header.Size, 32);
    EXPECT_EQ(info->RssProcessorArrayOffset, 40u);
    EXPECT_EQ(info->RssProcessorEntrySize, 8u);
    EXPECT_EQ(info->RssProcessorCount, n);
    EXPECT_EQ(info->MaxNumRssProcessors, n);
    auto* entries = reinterpret_cast<PNDIS_RSS_PROCESSOR>(buffer.data() + info->RssProcessorArrayOffset);
    for (ULONG i = 0; i < n; i++) EXPECT_EQ(entries[i].ProcNum.Number, i);

    g7::InjectFault(machine, "NdisGetRssProcessorInformation", {0, 1, NDIS_STATUS_RESOURCES});
    // With a size of 0 the call would normally answer that the buffer is too short, so
    // NDIS_STATUS_RESOURCES must come from the fault.
    size = 0;
    EXPECT_EQ(NdisGetRssProcessorInformation(handle, nullptr, &size), NDIS_STATUS_RESOURCES);
}

}  // namespace
