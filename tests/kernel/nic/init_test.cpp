// Adapter initialisation through NDIS over a simulated bus child: the steps, their
// unwind after a failure at each of them, and the attribute payloads NDIS receives.
#include "adapter_fixture.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "ctl/control_device.h"
#include "g7/errlog.h"
#include "g7/hw.h"
#include "g7/iomgr.h"
#include "nic/init.h"
#include "nic/mode_ops.h"
#include "nic/queue_accounting.h"
#include "uverbs/nd_device_seams.h"

namespace nictest {
namespace {

// The bus commands that show the adapter's life on the bus, in the order sent, as
// names: attach, VI allocated, VI enabled or disabled, filters flushed, child
// stopped, VI freed, detach. Failed commands are left out.
std::vector<std::string> Milestones(g7::BusChild& bus)
{
    std::vector<std::string> out;
    for (const g7::BusCommand& c : bus.Commands()) {
        // A negative result means the command had no effect. A refused G7_ALLOC_VI therefore
        // leaves no "vi" in the list, and no "free-vi" is expected to match it.
        if (c.result < 0) continue;
        switch (c.code) {
        case G7_ALLOC_CHILD_RESOURCES:
            out.push_back("attach");
            break;
        case G7_ALLOC_VI:
            out.push_back("vi");
            break;
        case G7_ENABLE_VI:
            // One command code serves both directions; the byte at 0x1b of its block tells
            // enabling from disabling.
            out.push_back(c.U8(0x1b) != 0 ? "vi-on" : "vi-off");
            break;
        case G7_FLUSH_FILTERS:
            out.push_back("flush");
            break;
        case G7_STOP_CHILD:
            out.push_back("stop");
            break;
        case G7_FREE_VI:
            out.push_back("free-vi");
            break;
        case G7_FREE_CHILD_RESOURCES:
            out.push_back("detach");
            break;
        default:
            break;
        }
    }
    return out;
}

class InitTest : public NicAdapterTest {
protected:
    // Whether an event-log entry holds `needle` (entries are written by a work item).
    bool EventLogged(const std::string& needle)
    {
        // The work item must have run before the records are read, or an entry still queued would
        // be missed.
        machine().Drain();
        for (const g7::ErrorLogRecord& r : g7::ErrorLogRecords(machine()))
            for (const std::string& s : r.strings)
                if (s.find(needle) != std::string::npos) return true;
        return false;
    }
    bool BusLogged(size_t a, ULONG level, const std::string& needle)
    {
        // The level must match exactly, while the text only has to contain the needle.
        for (const g7::BusLogLine& line : bus(a).LogLines())
            if (line.level == level && line.text.find(needle) != std::string::npos) return true;
        return false;
    }
    // KeReadStateMutex returns 1 when nobody owns the mutex, so this catches a path that returned
    // while still holding it.
    BOOLEAN DriverMutexFree() { return KeReadStateMutex(&g_DrvCtx.DriverMutex) == 1; }
    // The error lines of the trace, to say why an initialisation failed.
    std::string ErrorLines()
    {
        std::string out;
        for (const g7::TraceRecord& r : g7::TraceRecords(machine()))
            if (r.level <= TRACE_LEVEL_ERROR) out += r.text + "\n";
        return out;
    }
};

// ---------------------------------------------------------------------------
// A failure at each numbered step.

// The whole per-bus queue counter table, full of other buses, so that the adapter's
// bus finds no row.
NicQCounterRow g_savedQCounters[G7NIC_QCOUNTER_ROWS];
// A made-up address used only as a key and as the mark of a filled table; it must not be
// dereferenced. Adding i moves it by whole DRIVER_OBJECTs, so each row gets a different bus.
PDRIVER_OBJECT const kOtherBus = reinterpret_cast<PDRIVER_OBJECT>(static_cast<uintptr_t>(0x1000));

// Saves the real table before overwriting it. There is one save area, so a second fill without a
// restore in between would save the made-up rows and lose the real ones.
void FillQCounterTable()
{
    memcpy(g_savedQCounters, NicQCounterTable, sizeof(NicQCounterTable));
    for (ULONG i = 0; i < G7NIC_QCOUNTER_ROWS; i++) {
        NicQCounterTable[i] = NicQCounterRow{};
        NicQCounterTable[i].BusDriver = kOtherBus + i;
        NicQCounterTable[i].RefCount = 1;
    }
}
void RestoreQCounterTable()
{
    // Row 0 shows whether the table is filled. Without this check, a restore in a test that never
    // filled the table would copy a stale save area over live rows. After one restore the mark is
    // gone, so calling again does nothing.
    bool filled = NicQCounterTable[0].BusDriver == kOtherBus;
    if (filled) memcpy(NicQCounterTable, g_savedQCounters, sizeof(NicQCounterTable));
}

// One row of the failure table: what to break, and how the failure must look from NDIS, from the
// trace and from the bus.
struct StepFailure {
    const char* name;
    ULONG step;  // the unwind number the failure is reported at
    NDIS_STATUS status;
    // A plain function pointer, so the lambdas in the table cannot capture. All they need comes in
    // through the machine and the bus child.
    void (*inject)(g7::Machine& machine, g7::BusChild& bus);
    std::vector<std::string> milestones;  // the bus's view of set-up and unwind
    bool ownInterrupts = false;
    // Values set before initialisation ("NetworkAddress" as text, the others as numbers).
    std::vector<std::pair<const char*, ULONG>> registry = {};
};

// GoogleTest finds this overload by argument type and prints the row's name; without it a failing
// parameter would be dumped as raw bytes.
void PrintTo(const StepFailure& f, std::ostream* os) { *os << f.name; }

// The step is the number in the trace line, not the position in time: BusInterfaceQuery reports 4
// before anything is attached, while DefragPool reports 3 after the attach. The milestones show
// the real order. Set-up runs forwards and the unwind backwards, so "free-vi" comes before
// "detach". A "stop" is expected for a failed queue set-up and again from LinkStart on.
const StepFailure kStepFailures[] = {
    {"RegistrationAttributes", 1, NDIS_STATUS_RESOURCES,
     [](g7::Machine& m, g7::BusChild&) {
         // The number after the colon selects one attribute type, so only this call to
         // NdisMSetMiniportAttributes is refused and those for other types go through.
         g7::InjectFault(m, "NdisMSetMiniportAttributes:0x9E", {0, 1, NDIS_STATUS_RESOURCES});
     },
     {}},
    {"BusInterfaceQuery", 4, STATUS_UNSUCCESSFUL,
     [](g7::Machine&, g7::BusChild& bus) { bus.FailQueryInterface(STATUS_NOT_SUPPORTED); }, {}},
    {"DefragPool", 3, STATUS_INSUFFICIENT_RESOURCES,
     [](g7::Machine& m, g7::BusChild&) { g7::InjectFault(m, "NdisAllocateNetBufferPool"); }, {"attach", "detach"}},
    {"ControlDevice", 5, STATUS_INSUFFICIENT_RESOURCES,
     [](g7::Machine& m, g7::BusChild&) { g7::InjectFault(m, "NdisRegisterDeviceEx"); }, {"attach", "detach"}},
    {"NetworkDirectDevice", 6, STATUS_INSUFFICIENT_RESOURCES,
     [](g7::Machine& m, g7::BusChild&) { g7::InjectFault(m, "NdisRegisterDeviceEx", {1, 1}); }, {"attach", "detach"},
     false, {{"UserModeNetworkDirect", 1}}},
    {"VirtualInterface", 7, STATUS_UNSUCCESSFUL,
     [](g7::Machine&, g7::BusChild& bus) { bus.InjectCommandFailure(G7_ALLOC_VI, -12); }, {"attach", "detach"}},
    {"ScatterGatherDma", 8, NDIS_STATUS_RESOURCES,
     [](g7::Machine& m, g7::BusChild&) {
         // The virtual interface already exists when the DMA registration is refused, so it must
         // be freed before the bus is detached.
         g7::InjectFault(m, "NdisMRegisterScatterGatherDma", {0, 1, NDIS_STATUS_RESOURCES});
     },
     {"attach", "vi", "free-vi", "detach"}},
    {"OffloadConnectionLimit", 8, STATUS_UNSUCCESSFUL,
     [](g7::Machine&, g7::BusChild& bus) { bus.InjectCommandFailure(G7_QUERY_FW_PARAMS, -5); },
     {"attach", "vi", "free-vi", "detach"}, false, {{"G7NicTCPOffload", 1}}},
    {"QueueSetUp", 9, STATUS_INSUFFICIENT_RESOURCES,
     [](g7::Machine&, g7::BusChild& bus) { bus.adapter().InjectMailboxFailure(-5); },
     {"attach", "vi", "stop", "free-vi", "detach"}},
    {"GeneralAttributes", 10, NDIS_STATUS_RESOURCES,
     [](g7::Machine& m, g7::BusChild&) {
         // By now the registration attributes have been accepted by the same NDIS function. The
         // fault is tied to the general attributes, which puts the failure at step 10 instead of
         // step 1.
         g7::InjectFault(m, "NdisMSetMiniportAttributes:0x9F", {0, 1, NDIS_STATUS_RESOURCES});
     },
     {"attach", "vi", "free-vi", "detach"}},
    {"AdministeredMacAddress", 10, STATUS_UNSUCCESSFUL,
     [](g7::Machine&, g7::BusChild& bus) { bus.InjectCommandFailure(G7_CHANGE_MAC, -5); },
     {"attach", "vi", "free-vi", "detach"}, false, {{"NetworkAddress", 0}}},
    {"RssTable", 11, NDIS_STATUS_FAILURE,
     [](g7::Machine&, g7::BusChild& bus) { bus.InjectCommandFailure(G7_SET_RSS_TABLE, -5); },
     {"attach", "vi", "free-vi", "detach"}},
    {"OffloadAttributes", 12, NDIS_STATUS_RESOURCES,
     [](g7::Machine& m, g7::BusChild&) {
         g7::InjectFault(m, "NdisMSetMiniportAttributes:0xA0", {0, 1, NDIS_STATUS_RESOURCES});
     },
     {"attach", "vi", "free-vi", "detach"}},
    {"HardwareAssistAttributes", 13, NDIS_STATUS_RESOURCES,
     [](g7::Machine& m, g7::BusChild&) {
         g7::InjectFault(m, "NdisMSetMiniportAttributes:0xAF", {0, 1, NDIS_STATUS_RESOURCES});
     },
     {"attach", "vi", "free-vi", "detach"}},
    {"FirmwareEventInterrupt", 17, STATUS_INSUFFICIENT_RESOURCES,
     [](g7::Machine& m, g7::BusChild&) { g7::InjectFault(m, "IoConnectInterruptEx"); },
     {"attach", "vi", "free-vi", "detach"}, true},
    {"ReceiveQueueInterrupt", 17, STATUS_INSUFFICIENT_RESOURCES,
     [](g7::Machine& m, g7::BusChild&) { g7::InjectFault(m, "IoConnectInterruptEx", {1, 1}); },
     {"attach", "vi", "free-vi", "detach"}, true},
    {"PortStatus", 20, NDIS_STATUS_FAILURE,
     [](g7::Machine&, g7::BusChild& bus) { bus.InjectCommandFailure(G7_GET_PORT_STATUS, -5); },
     {"attach", "vi", "free-vi", "detach"}},
    {"LinkStart", 21, NDIS_STATUS_FAILURE,
     [](g7::Machine&, g7::BusChild& bus) { bus.InjectCommandFailure(G7_SET_RX_MODE, -5); },
     {"attach", "vi", "stop", "free-vi", "detach"}},
    {"PortInformation", 21, NDIS_STATUS_FAILURE,
     [](g7::Machine&, g7::BusChild& bus) { bus.InjectCommandFailure(G7_GET_PORT_INFO, -5); },
     {"attach", "vi", "vi-on", "stop", "free-vi", "detach"}},
    {"QueueCounters", 22, STATUS_UNSUCCESSFUL, [](g7::Machine&, g7::BusChild&) { FillQCounterTable(); },
     {"attach", "vi", "vi-on", "flush", "vi-off", "stop", "free-vi", "detach"}},
};

// Runs the whole cycle once for each table row: inject one failure, check that nothing is left
// held, then initialise the same adapter again.
class InitStepFailureTest : public InitTest, public testing::WithParamInterface<StepFailure> {
protected:
    void TearDown() override
    {
        // Done here as well as in the test body, because a failed ASSERT leaves the body early and
        // the global table would stay full of made-up buses for later tests.
        RestoreQCounterTable();
        G7Nd_RegisterDeviceTestHook = NULL;
        InitTest::TearDown();
    }
};

// The second initialisation is part of the check: it uses the same bus child and NDIS adapter, so
// anything the unwind left in a bad state can make it fail.
TEST_P(InitStepFailureTest, UnwindsWhatTheEarlierStepsDidAndCanInitialiseAgain)
{
    const StepFailure& f = GetParam();
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.own_interrupts = f.ownInterrupts;
    size_t a = AddBusAdapter(config);
    for (const auto& [name, value] : f.registry) {
        // "NetworkAddress" is the one value stored as text. The number in its table row is ignored
        // and a fixed address is written in its place.
        if (std::string(name) == "NetworkAddress")
            SetAdapterString(a, name, "02AABBCCDDEE");
        else
            SetAdapterDword(a, name, value);
    }
    // Read before initialisation and kept, because after a failure there is no adapter context to
    // ask. Its low four bits select the NicCtxTable slot; number 17, for example, would use slot
    // 1.
    const ULONG number = addContext(a)->AdapterNumber;
    const LONG ndkCount = g_DrvCtx.NdkAdapterCount;
    // Injected last, after the adapter and its registry values are in place, so that the fault
    // meets initialisation and not the preparation.
    f.inject(machine(), bus(a));

    EXPECT_EQ(InitializeAdapter(a), f.status);
    // Put back at once, since the second initialisation below needs a free row. For rows that did
    // not fill the table this changes nothing.
    RestoreQCounterTable();

    // The colon closes the number, so a search for step 1 does not also match steps 10 to 17.
    EXPECT_EQ(Traced("Initialization failed at step " + std::to_string(f.step) + ":"), 1u);
    EXPECT_EQ(Milestones(bus(a)), f.milestones);
    EXPECT_EQ(NicCtxTable[number & 15], nullptr);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkCount);
    EXPECT_TRUE(DriverMutexFree());
    EXPECT_FALSE(bus(a).attached());
    EXPECT_TRUE(bus(a).AllocatedVis().empty());
    EXPECT_FALSE(g7::NdisAdapterHasScatterGatherDma(ndis(a)));
    EXPECT_EQ(g7::NdisAdapterDeviceCount(ndis(a)), 0u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'nicx'), 0u) << "adapter context";
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'Dfrg'), 0u) << "defragmentation pool";
    // Every interrupt a step connected is disconnected again: on the adapter's own lines
    // and through the bus.
    for (ULONG m = 0; m < config.vectors_granted; m++) EXPECT_FALSE(g7::InterruptConnected(bus(a).pdo(), m)) << m;
    // Replays the bus commands: a connect adds the queue id found at offset 0x18 and a disconnect
    // takes it out. Whatever remains was connected and never released.
    std::set<USHORT> busConnected;
    for (const g7::BusCommand& c : bus(a).Commands()) {
        if (c.code == G7_CONNECT_INTERRUPT) busConnected.insert(c.U16(0x18));
        if (c.code == G7_DISCONNECT_INTERRUPT) busConnected.erase(c.U16(0x18));
    }
    // The message reads the first element of the set. That holds because GoogleTest evaluates it
    // only when the expectation fails, which means the set is not empty.
    EXPECT_TRUE(busConnected.empty()) << "queue " << *busConnected.begin() << " still connected through the bus";

    // What the unwind left is good enough to start over from.
    g7::ClearFaults(machine());
    // The failing interface query is a setting of the bus child, apart from the machine's faults
    // cleared above, so it is reset on its own.
    bus(a).FailQueryInterface(STATUS_SUCCESS);
    G7Nd_RegisterDeviceTestHook = NULL;
    // Some steps are reached only because of these values. Deleting them lets the second run use
    // the defaults.
    for (const auto& entry : f.registry)
        g7::RegistryDeleteValue(machine(), g7::NdisAdapterKeyPath(ndis(a)), entry.first);
    // An ASSERT, because the lines below dereference the adapter context, which exists only after
    // success.
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
    EXPECT_EQ(nic(a)->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    EXPECT_EQ(NicCtxTable[number & 15], nic(a));
    // Without interrupts of its own the adapter connects through the bus, so its own lines are
    // looked at only for the rows that ask for them.
    if (f.ownInterrupts) {
        bool any = false;
        for (ULONG m = 0; m < config.vectors_granted; m++) any |= g7::InterruptConnected(bus(a).pdo(), m);
        EXPECT_TRUE(any) << "the interrupts are connected again";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, InitStepFailureTest, testing::ValuesIn(kStepFailures),
                         [](const testing::TestParamInfo<StepFailure>& i) { return std::string(i.param.name); });

// Each case spoils one header field and keeps the other two valid, so a missing check cannot hide
// behind another. The refusal comes after the NDK reference is taken, which is why the count and
// the provider state are checked as well as the status.
TEST_F(InitTest, InvalidParametersLeaveTheNdkReferenceAsItWas)
{
    struct Case {
        const char* name;
        UCHAR type;
        UCHAR revision;
        USHORT size;
    };
    const Case cases[] = {
        {"type", NDIS_OBJECT_TYPE_DEFAULT, NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1,
         NDIS_SIZEOF_MINIPORT_INIT_PARAMETERS_REVISION_1},
        {"revision", NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, 2, NDIS_SIZEOF_MINIPORT_INIT_PARAMETERS_REVISION_1},
        {"size", NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1, 63},
    };
    // One adapter serves all three cases, because a refused attempt must leave it as it was,
    // without a single bus command sent.
    size_t a = AddBusAdapter();
    const LONG ndkCount = g_DrvCtx.NdkAdapterCount;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g7::NdisInitializeOptions options;
        options.header_type = c.type;
        options.header_revision = c.revision;
        options.header_size = c.size;
        EXPECT_EQ(InitializeAdapter(a, options), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkCount);
        EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_STOPPED) << "the last reference stopped it again";
        EXPECT_TRUE(DriverMutexFree());
        EXPECT_TRUE(bus(a).Commands().empty());
    }
    // One line for each refused case, counted over the whole test.
    EXPECT_EQ(Traced("Invalid Init Params"), 3u);
}

TEST_F(InitTest, ABadAddDeviceSignatureIsRefusedBeforeAnythingIsBuilt)
{
    size_t a = AddBusAdapter();
    const LONG ndkCount = g_DrvCtx.NdkAdapterCount;
    ADD_DEVICE_CONTEXT* context = addContext(a);
    // The signature is checked before the bus is touched, so the command list must stay empty. The
    // right value is put back after the attempt, and later clean-up finds the context as it was.
    context->Signature = 0xcafebab0;
    EXPECT_EQ(InitializeAdapter(a), STATUS_UNSUCCESSFUL);
    context->Signature = G7NIC_ADD_DEVICE_CTX_SIGNATURE;
    EXPECT_EQ(Traced("Invalid Add Device Context"), 1u);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkCount);
    EXPECT_TRUE(bus(a).Commands().empty());
}

// The adapter context is the first thing the driver needs memory for here. When that fails, the
// NDK reference taken earlier must still be dropped and the driver mutex released.
TEST_F(InitTest, ContextAllocationFailureDropsTheNdkReference)
{
    size_t a = AddBusAdapter();
    const LONG ndkCount = g_DrvCtx.NdkAdapterCount;
    // A fault point of the form "pool:" plus the tag fails allocations with that tag, so other
    // pool users are not disturbed.
    g7::InjectFault(machine(), "pool:" + g7::TagText('nicx'));
    EXPECT_EQ(InitializeAdapter(a), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Traced("Nic Alloc failed"), 1u);
    EXPECT_EQ(g_DrvCtx.NdkAdapterCount, ndkCount);
    EXPECT_TRUE(DriverMutexFree());
}

// ---------------------------------------------------------------------------
// The queue-counter step comes after the device state says "running".

TEST_F(InitTest, AQueueCounterFailureTakesTheRunningStateBackBeforeTheUnwind)
{
    size_t a = AddBusAdapter();
    const ULONG number = addContext(a)->AdapterNumber;
    // Starts at -1, so a flush that never happens cannot pass for a state the handler read.
    LONG stateAtUnwind = -1;
    // The filter flush belongs to the unwind and is sent while the adapter is still in
    // NicCtxTable, which makes it a good moment to sample the state. The handler then gives the
    // default answer, so the unwind goes on as usual.
    bus(a).SetCommandHandler(G7_FLUSH_FILTERS, [&](g7::BusChild& b, ULONG code, void* block) {
        NicCtx* n = NicCtxTable[number & 15];
        if (n != nullptr) stateAtUnwind = n->DeviceState;
        return b.DefaultAnswer(code, block);
    });
    FillQCounterTable();
    EXPECT_EQ(InitializeAdapter(a), STATUS_UNSUCCESSFUL);
    RestoreQCounterTable();
    EXPECT_EQ(stateAtUnwind, G7NIC_DEV_STATE_NONE);
    EXPECT_EQ(Traced("G7Nic_InitializeQCounter() failed"), 1u);
}

// ---------------------------------------------------------------------------
// A successful initialisation and what NDIS was told.

struct VersionPayload {
    // The minor version in decimal, 20 for NDIS 6.20. The test turns it into the hexadecimal form
    // the driver stores.
    UCHAR minor;
    ULONG registrationFlags;
    ULONG rssFlags;
    UCHAR pmRevision;
    USHORT pmSize;
    UCHAR hwAssistRevision;
    USHORT hwAssistSize;
    // A number of OIDs, whereas NDIS is given the list length in bytes: 57 OIDs of 4 bytes make
    // 228.
    ULONG supportedOids;
};

class InitPayloadTest : public InitTest, public testing::WithParamInterface<VersionPayload> {};

TEST_P(InitPayloadTest, TheAttributesMatchTheRegisteredNdisVersion)
{
    const VersionPayload& v = GetParam();
    // Set before the adapter is added and initialised, because the attribute revisions and sizes
    // checked below depend on the registered version.
    SetNdisVersion(6, v.minor);
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.link_speed_mbps = 25000;
    size_t a = AddBusAdapter(config);
    SetAdapterDword(a, "*NumRSSQueues", 4);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
    NicCtx* n = nic(a);
    ASSERT_NE(n, nullptr);
    // Each decimal digit gets its own four bits: 20 gives 0x600 | 2 << 4 | 0, which is 0x620, and
    // 80 gives 0x680.
    EXPECT_EQ(g_DrvCtx.NdisVersion, 0x600u | (v.minor / 10) << 4 | (v.minor % 10));
    EXPECT_EQ(n->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    EXPECT_EQ(NicCtxTable[addContext(a)->AdapterNumber & 15], n);

    auto reg = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES>(
        ndis(a), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES);
    // The attributes come back as an optional. This must be an ASSERT, since the next lines read
    // through it and NDIS may never have been given the block.
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->Header.Revision, 2);
    EXPECT_EQ(reg->Header.Size, 28);
    EXPECT_EQ(reg->MiniportAdapterContext, n);
    EXPECT_EQ(reg->AttributeFlags, v.registrationFlags);
    EXPECT_EQ(reg->CheckForHangTimeInSeconds, 2u);
    EXPECT_EQ(reg->InterfaceType, NdisInterfacePci);

    auto gen = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES>(
        ndis(a), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
    ASSERT_TRUE(gen.has_value());
    EXPECT_EQ(gen->Header.Revision, 2);
    EXPECT_EQ(gen->Header.Size, 224);
    EXPECT_EQ(gen->MediaType, NdisMedium802_3);
    EXPECT_EQ(gen->PhysicalMediumType, NdisPhysicalMedium802_3);
    EXPECT_EQ(gen->MtuSize, n->CurrentMtu);
    // The bus child reports Mbit/s and NDIS expects bit/s, so 25000 becomes 25,000,000,000. The
    // factors are 64-bit because that product does not fit in 32 bits.
    EXPECT_EQ(gen->MaxXmitLinkSpeed, 25000ull * 1000000ull);
    EXPECT_EQ(gen->MaxRcvLinkSpeed, 25000ull * 1000000ull);
    EXPECT_EQ(gen->MacOptions, 0x24Du);
    EXPECT_EQ(gen->SupportedPacketFilters, 0x2Fu);
    EXPECT_EQ(gen->MaxMulticastListSize, 32u);
    EXPECT_EQ(gen->MacAddressLength, 6);
    EXPECT_EQ(memcmp(gen->PermanentMacAddress, n->Common.LldPort.PermanentMacAddress, 6), 0);
    EXPECT_EQ(memcmp(gen->CurrentMacAddress, n->Common.LldPort.PermanentMacAddress, 6), 0)
        << "no administered address: the permanent one is current";
    EXPECT_EQ(gen->AccessType, NET_IF_ACCESS_BROADCAST);
    EXPECT_EQ(gen->DirectionType, NET_IF_DIRECTION_SENDRECEIVE);
    EXPECT_EQ(gen->ConnectionType, NET_IF_CONNECTION_DEDICATED);
    EXPECT_EQ(gen->IfType, (NET_IFTYPE)IF_TYPE_ETHERNET_CSMACD);
    EXPECT_TRUE(gen->IfConnectorPresent);
    EXPECT_EQ(gen->SupportedStatistics, 0x7FFFFFu);
    EXPECT_EQ(gen->SupportedOidListLength, v.supportedOids * sizeof(NDIS_OID));
    // The capabilities are optional in the general attributes and the pointer is NULL when RSS is
    // off, so it is checked before use.
    ASSERT_NE(gen->RecvScaleCapabilities, nullptr);
    EXPECT_EQ(gen->RecvScaleCapabilities->CapabilitiesFlags, v.rssFlags);
    EXPECT_EQ(gen->RecvScaleCapabilities->NumberOfReceiveQueues, 4u);
    // The receive queues and 64 more messages: 4 + 64 = 68, the same figure the trace line below
    // must show.
    EXPECT_EQ(gen->RecvScaleCapabilities->NumberOfInterruptMessages, 4u + 64u);
    EXPECT_EQ(gen->RecvScaleCapabilities->NumberOfIndirectionTableEntries, 128);
    ASSERT_NE(gen->PowerManagementCapabilitiesEx, nullptr);
    // Read through the versioned capabilities structure, whose revision and size differ between
    // 6.20 (1 and 52) and the later versions (2 and 60).
    const auto* pm = reinterpret_cast<const NDIS_PM_CAPABILITIES*>(gen->PowerManagementCapabilitiesEx);
    EXPECT_EQ(pm->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
    EXPECT_EQ(pm->Header.Revision, v.pmRevision);
    EXPECT_EQ(pm->Header.Size, v.pmSize);
    EXPECT_EQ(pm->Flags, 0u);

    // Fetched as raw bytes because the block's size varies with the version, 48 or 80. Only the
    // common header is copied out and compared.
    auto hw = g7::NdisAdapterAttributes(ndis(a), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_HARDWARE_ASSIST_ATTRIBUTES);
    ASSERT_TRUE(hw.has_value());
    NDIS_OBJECT_HEADER header;
    memcpy(&header, hw->data(), sizeof(header));
    EXPECT_EQ(header.Revision, v.hwAssistRevision);
    EXPECT_EQ(header.Size, v.hwAssistSize);

    EXPECT_EQ(Traced("Rss enabled NumberOfInterruptMessages:68 NumberOfReceiveQueues:4"), 1u);
    EXPECT_TRUE(g7::NdisAdapterHasScatterGatherDma(ndis(a)));
    // User-mode network direct is not switched on here, so no second device may appear.
    EXPECT_EQ(g7::NdisAdapterDeviceCount(ndis(a)), 1u) << "the control device";
    EXPECT_TRUE(DriverMutexFree());
}

// 6.20 gets the shorter structures and 57 OIDs. 6.30 and 6.80 share all sizes and the 91 OIDs, and
// differ only in the RSS capability flags.
INSTANTIATE_TEST_SUITE_P(
    Versions, InitPayloadTest,
    testing::Values(VersionPayload{20, 0x46, 0x29000301, 1, 52, 2, 48, 57},
                    VersionPayload{30, 0x146, 0x29000301, 2, 60, 3, 80, 91},
                    VersionPayload{80, 0x146, 0x69001B01, 2, 60, 3, 80, 91}),
    [](const testing::TestParamInfo<VersionPayload>& i) { return "Ndis6_" + std::to_string(i.param.minor); });

// With RSS off NDIS must get a NULL capabilities pointer. A structure filled with zeros would
// still announce RSS.
TEST_F(InitTest, WithoutRssTheGeneralAttributesCarryNoRssCapabilities)
{
    size_t a = AddBusAdapter();
    SetAdapterDword(a, "*RSS", 0);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
    auto gen = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES>(
        ndis(a), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
    ASSERT_TRUE(gen.has_value());
    EXPECT_EQ(gen->RecvScaleCapabilities, nullptr);
    EXPECT_EQ(Traced("Rss disabled"), 1u);
}

// The driver keeps what the registry last gave for the event-log gates, a value that
// is not there as 0xFFFFFFFF; only a complete pair becomes the gates.
TEST_F(InitTest, TheEventlogValuesTheRegistryGaveAreKeptDriverWide)
{
    struct Case {
        const char* what;
        // An empty optional means that the value is not written to the registry at all, which is
        // different from writing 0.
        std::optional<ULONG> flags, level;
        ULONG gate_flags, gate_level;
    };
    // With flags alone, the stored pair becomes 0x1 and 0xFFFFFFFF and the gates keep their
    // defaults. With both present, 0x181 and 2 become the gates.
    const Case cases[] = {
        {"flags only", 0x1, std::nullopt, DefaultEventlogTraceFlags, DefaultEventlogTraceLevel},
        {"both", 0x181, 2, 0x181, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The gates are driver-wide and outlive an adapter, so each case starts from the defaults.
        // Otherwise the result of one case could pass for that of the next.
        EventlogTraceFlags = DefaultEventlogTraceFlags;
        EventlogTraceLevel = DefaultEventlogTraceLevel;
        // A new adapter for each case has its own registry key, so a value written for an earlier
        // case is not read again.
        size_t a = AddBusAdapter();
        if (c.flags) SetAdapterDword(a, "EventlogFlags", *c.flags);
        if (c.level) SetAdapterDword(a, "EventlogLevel", *c.level);
        ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
        EXPECT_EQ(RegistryEventlogFlags, c.flags.value_or(0xFFFFFFFF));
        EXPECT_EQ(RegistryEventlogLevel, c.level.value_or(0xFFFFFFFF));
        EXPECT_EQ(EventlogTraceFlags, c.gate_flags);
        EXPECT_EQ(EventlogTraceLevel, c.gate_level);
    }
    // Later tests share these globals, and the last case leaves them at 0x181 and 2.
    EventlogTraceFlags = DefaultEventlogTraceFlags;
    EventlogTraceLevel = DefaultEventlogTraceLevel;
}

// The text holds twelve hex digits, two for each byte. The address must become current both in
// what NDIS is told and on the adapter, while the permanent address stays what it was.
TEST_F(InitTest, AnAdministeredAddressBecomesTheCurrentOne)
{
    size_t a = AddBusAdapter();
    SetAdapterString(a, "NetworkAddress", "02AABBCCDDEE");
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
    const UCHAR expected[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    auto gen = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES>(
        ndis(a), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES);
    ASSERT_TRUE(gen.has_value());
    EXPECT_EQ(memcmp(gen->CurrentMacAddress, expected, 6), 0);
    EXPECT_NE(memcmp(gen->PermanentMacAddress, expected, 6), 0);
    bool written = false;
    // Only a command that succeeded counts, because a refused one would leave the hardware with
    // its old address.
    for (const g7::BusCommand& c : bus(a).Commands())
        if (c.code == G7_CHANGE_MAC && c.result >= 0) written = true;
    EXPECT_TRUE(written) << "the address is written to the adapter";
}

TEST_F(InitTest, EveryIngressQueueIsConnectedAndTheFirstLinkIsReported)
{
    size_t a = AddBusAdapter();
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
    NicCtx* n = nic(a);
    const NicQueueCounts& c = n->QueueCounts;
    // All kinds of ingress queue are summed from the driver's own counts, so the check holds
    // whatever numbers the configuration produces. A queue connected twice or left out makes the
    // totals differ.
    const size_t ingress = c.FwEvt + c.RxNvgre + c.RxEth + c.RxToe + c.RxRdma;
    EXPECT_EQ(bus(a).CommandCount(G7_CONNECT_INTERRUPT), ingress);
    EXPECT_EQ(bus(a).CommandCount(G7_REGISTER_LINK_CALLBACK), 1u);
    EXPECT_TRUE(bus(a).LinkCallback().has_value());
    EXPECT_EQ(bus(a).CommandCount(G7_GET_PORT_INFO), 1u);
    for (const NicIpFilterRow& row : n->IpFilters) {
        EXPECT_EQ(row.Ipv4FilterId, G7NIC_IP_FILTER_UNUSED);
        EXPECT_EQ(row.Ipv6FilterId, G7NIC_IP_FILTER_UNUSED);
        EXPECT_EQ(row.MacEntryIndex, G7NIC_IP_FILTER_UNUSED);
    }
    // The first RSS processor is taken from the add-device context and must reach the adapter
    // unchanged, both group and number.
    PNDIS_RSS_PROCESSOR first = addContext(a)->FirstRssProcessor;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(n->RssFirstProcessorGroup, first->ProcNum.Group);
    EXPECT_EQ(n->RssFirstProcessorNumber, first->ProcNum.Number);
    EXPECT_EQ(n->InterruptModeration.Header.Size, 12);
    EXPECT_EQ(n->InterruptModeration.Flags, 2u);
}

// The three chip generations are told apart by one register. On G9 it holds the configured port
// with bit 16 set, so a port of 0x12B5 would read back as 0x112B5; on G8 and G7 it must still read
// 0.
TEST_F(InitTest, OnlyAG9PhysicalFunctionProgramsTheVxlanPort)
{
    struct Case {
        g7::ChipGeneration chip;
        bool written;
    };
    const Case cases[] = {
        {g7::ChipGeneration::G9, true}, {g7::ChipGeneration::G8, false}, {g7::ChipGeneration::G7, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(g7::ChipGenerationName(c.chip));
        size_t a = AddBusAdapter(c.chip);
        ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
        ULONG value = READ_REGISTER_ULONG((volatile ULONG*)(nic(a)->Common.RegisterWindow + 0x11234));
        EXPECT_EQ(value, c.written ? (nic(a)->Config.VxLanPort | 0x10000) : 0u);
        // Each round removes its adapter before the next chip generation is added, so only one is
        // present at a time.
        DropAdapters();
    }
}

// ---------------------------------------------------------------------------
// NDK.

NTSTATUS g_ndkStartAnswer = STATUS_SUCCESS;
// Only the address of this variable matters. It gives the adapter a context pointer that is not
// NULL and must not be dereferenced as a real one.
int g_uldContextMark;
// Answers the adapter's NDK start with whatever the test chose. The context is set only on
// success, so a refused start leaves UldContext untouched.
NTSTATUS AnswerNdkStart(NicCtx* Adapter)
{
    if (NT_SUCCESS(g_ndkStartAnswer)) Adapter->UldContext = reinterpret_cast<xriw_uld_context*>(&g_uldContextMark);
    return g_ndkStartAnswer;
}
// Hooks for the provider itself, as opposed to one adapter. They do no work, so the provider
// reaches its running state and the outcome depends on the adapter's start alone.
NTSTATUS ProviderStarts() { return STATUS_SUCCESS; }
void ProviderStops() {}

struct NdkCase {
    const char* name;
    bool hooked;  // without the hook the adapter's NDK start answers STATUS_NOT_SUPPORTED
    NTSTATUS answer;
    const char* fault;  // a fault point injected before initialisation, or NULL
    ULONG poolTag;      // a pool tag whose allocation fails, or 0
    // Separate from the attributes member below, because the NDK can be started on the adapter and
    // still not be offered to NDIS. That is the result when the capabilities block cannot be
    // allocated or NDIS refuses the attributes.
    UCHAR enabled;
    bool attributes;
    const char* traced;  // NULL: neither refusal line
};

class InitNdkTest : public InitTest, public testing::WithParamInterface<NdkCase> {};

// An NDK problem must not cost the adapter its networking: initialisation succeeds in all five
// cases. What varies is NdkEnabled, the trace line and whether NDIS receives the NDK attributes.
TEST_P(InitNdkTest, TheNdkStartDecidesWhetherNdkIsOfferedToNdis)
{
    const NdkCase& c = GetParam();
    G7Ndk_InitTestHook = ProviderStarts;
    G7Ndk_ExitTestHook = ProviderStops;
    g_ndkStartAnswer = c.answer;
    if (c.hooked) G7Ndk_AdapterInitTestHook = AnswerNdkStart;
    size_t a = AddBusAdapter();
    // Faults are set after the adapter has been added, so they strike during initialisation.
    if (c.fault != nullptr) g7::InjectFault(machine(), c.fault);
    if (c.poolTag != 0) g7::InjectFault(machine(), "pool:" + g7::TagText(c.poolTag));
    SetAdapterDword(a, "*NetworkDirect", 1);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
    NicCtx* n = nic(a);
    // The provider is driver-wide and runs even when this adapter's own NDK start is refused.
    EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_RUNNING);
    EXPECT_EQ(n->NdkEnabled, c.enabled);
    if (c.traced != nullptr) {
        EXPECT_EQ(Traced(c.traced), 1u);
    } else {
        EXPECT_EQ(Traced("NDK feature is not supported"), 0u);
        EXPECT_EQ(Traced("NDK start failed"), 0u);
    }

    auto ndk = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADAPTER_NDK_ATTRIBUTES>(
        ndis(a), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_NDK_ATTRIBUTES);
    EXPECT_EQ(ndk.has_value(), c.attributes);
    if (ndk.has_value()) {
        EXPECT_EQ(ndk->Header.Size, 16);
        EXPECT_TRUE(ndk->Enabled);
        // NDIS was handed the driver's own block, so the pointers must be equal and the block has
        // to stay allocated as long as the adapter offers the NDK.
        ASSERT_EQ((PVOID)ndk->Capabilities, n->NdkCapabilities);
        EXPECT_EQ(ndk->Capabilities->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
        EXPECT_EQ(ndk->Capabilities->Header.Revision, 1);
        EXPECT_EQ(ndk->Capabilities->Header.Size, 56);
        // One allocation holds both parts: the 56-byte capabilities structure and, directly behind
        // it, the adapter information that NdkInfo points to.
        EXPECT_EQ((PUCHAR)ndk->Capabilities->NdkInfo, (PUCHAR)n->NdkCapabilities + 56);
    } else {
        // When nothing is offered, no block may be left. If NDIS refuses the attributes, the block
        // already allocated has to be freed and the pointer cleared.
        EXPECT_EQ(n->NdkCapabilities, nullptr);
    }

    // The RDMA queues follow *NetworkDirect once the provider runs, NDK start or not.
    ASSERT_EQ(bus(a).CommandCount(G7_SET_RDMA_QUEUES), 1u);
    for (const g7::BusCommand& cmd : bus(a).Commands()) {
        if (cmd.code != G7_SET_RDMA_QUEUES) continue;
        EXPECT_EQ(cmd.U32(0x08), n->NetIfIndex);
        // The command carries the address of the current MAC field in the adapter context, so the
        // pointer itself is compared and not the six bytes.
        EXPECT_EQ(cmd.Ptr(0x30), (const void*)n->Common.LldPort.CurrentMacAddress);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, InitNdkTest,
    testing::Values(NdkCase{"NotSupported", false, STATUS_NOT_SUPPORTED, nullptr, 0, 0, false,
                            "NDK feature is not supported on this adapter"},
                    NdkCase{"Failed", true, STATUS_INSUFFICIENT_RESOURCES, nullptr, 0, 0, false, "NDK start failed"},
                    NdkCase{"Started", true, STATUS_SUCCESS, nullptr, 0, 1, true, nullptr},
                    NdkCase{"CapabilitiesBlockMissing", true, STATUS_SUCCESS, nullptr, 'ndkc', 1, false,
                            "Memory allocation for NDK_ADAPTER_INFO failed"},
                    NdkCase{"AttributesRefused", true, STATUS_SUCCESS, "NdisMSetMiniportAttributes:0xB3", 0, 1, false,
                            "NdisMSetMiniportAttributes for NDK caps failed"}),
    [](const testing::TestParamInfo<NdkCase>& i) { return std::string(i.param.name); });

int g_ndkExits;
void CountNdkExit(NicCtx*) { g_ndkExits++; }

// The port status query comes after the NDK start, so its failure must undo a start that
// succeeded. The exit has to run exactly once: zero would leave the adapter registered, and two
// would stop it twice.
TEST_F(InitTest, AStartedNdkIsStoppedWhenALaterStepFails)
{
    G7Ndk_InitTestHook = ProviderStarts;
    G7Ndk_ExitTestHook = ProviderStops;
    g_ndkStartAnswer = STATUS_SUCCESS;
    G7Ndk_AdapterInitTestHook = AnswerNdkStart;
    G7Ndk_AdapterExitTestHook = CountNdkExit;
    g_ndkExits = 0;
    size_t a = AddBusAdapter();
    SetAdapterDword(a, "*NetworkDirect", 1);
    bus(a).InjectCommandFailure(G7_GET_PORT_STATUS, -5);
    EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_FAILURE);
    EXPECT_EQ(g_ndkExits, 1);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'ndkc'), 0u) << "the capabilities block goes with the context";
    // This adapter held the last reference, so the unwind must stop the provider as well.
    EXPECT_EQ(g_DrvCtx.NdkProviderState, G7NIC_NDK_PROVIDER_STOPPED);
}

// ---------------------------------------------------------------------------
// QoS.

struct QosCase {
    const char* name;
    int processors;
    ULONG rssQueues;
    const char* line;
};

class InitQosTest : public InitTest, public testing::WithParamInterface<QosCase> {};

// A shortfall turns QoS off but does not fail initialisation. The same sentence must reach three
// places: the trace, the event log and the bus driver's log at level 2.
TEST_P(InitQosTest, QosNeedsEightRssProcessorsAndQueues)
{
    const QosCase& c = GetParam();
    g7::MachineConfig config;
    config.processors_per_group = {c.processors};
    // The processor count is fixed when the machine boots, so the machine is booted with it before
    // any adapter is added.
    Boot(config);
    size_t a = AddBusAdapter();
    SetAdapterDword(a, "*QOS", 1);
    SetAdapterDword(a, "*NumRSSQueues", c.rssQueues);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
    EXPECT_EQ(nic(a)->Config.QOSEnable, 0u);
    EXPECT_EQ(Traced(c.line), 1u);
    EXPECT_TRUE(EventLogged(c.line));
    EXPECT_TRUE(BusLogged(a, 2, c.line));
}

// Each row gives one quantity the required 8 and the other only 4, so exactly one of the two
// checks can be responsible. The brackets differ between the messages and are matched as they are.
INSTANTIATE_TEST_SUITE_P(
    Shortfalls, InitQosTest,
    testing::Values(QosCase{"RssQueues", 8, 4, "*QoS Cannot be enabled. NumRssQueues[4] is less than required(8)"},
                    QosCase{"RssProcessors", 4, 8,
                            "*QoS Cannot be enabled. RssProcessorCount(4) is less than required(8)"}),
    [](const testing::TestParamInfo<QosCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The control device.

TEST_F(InitTest, ATakenControlDeviceNameLeavesTheAdapterWithoutOne)
{
    // A name that is already taken is tolerated: initialisation succeeds without a control device
    // and a warning goes to the bus log. Other registration errors are fatal, as the ControlDevice
    // row of the failure table shows.
    size_t a = AddBusAdapter();
    const ULONG number = addContext(a)->AdapterNumber;
    std::u16string text = u"\\Device\\G7NIC" + g7::Utf8ToUtf16(std::to_string(number));
    // A UNICODE_STRING only points at its characters, so the text above must live until the device
    // has been created.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text.c_str());
    PDEVICE_OBJECT squatter = nullptr;
    ASSERT_EQ(IoCreateDevice(driver(), 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &squatter), STATUS_SUCCESS);

    EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::NdisAdapterDeviceCount(ndis(a)), 0u);
    EXPECT_EQ(nic(a)->ControlDeviceHandle, nullptr);
    EXPECT_TRUE(BusLogged(a, 2, "Symbolic name collision happened during device registration of adapter"));
    EXPECT_EQ(nic(a)->DeviceState, G7NIC_DEV_STATE_FULLINIT);
    // The adapter goes first, while the name is still taken, and the device that blocked it is
    // deleted afterwards.
    DropAdapters();
    IoDeleteDevice(squatter);
}

// Two adapters at once show that the number keeps their names apart. The DosDevices link must lead
// to the same device object as the adapter's own pointer.
TEST_F(InitTest, TheControlDeviceIsNamedAfterTheAdapterNumber)
{
    size_t first = AddBusAdapter();
    size_t second = AddBusAdapter();
    ASSERT_EQ(InitializeAdapter(first), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(InitializeAdapter(second), NDIS_STATUS_SUCCESS);
    for (size_t a : {first, second}) {
        const std::string number = std::to_string(addContext(a)->AdapterNumber);
        PDEVICE_OBJECT device = nic(a)->ControlDeviceObject;
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(g7::DeviceName(device), "\\Device\\G7NIC" + number);
        EXPECT_EQ(g7::FindDevice("\\DosDevices\\G7NIC" + number), device);
    }
}

// Sends an IRP of `major` straight to the control device's dispatch routine, as the
// I/O manager would once NDIS handed it on.
struct DirectIrp {
    // The request holds the addresses of the event and the status block, so this object must stay
    // in place and outlive the request. Do not copy or move it.
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;

    DirectIrp(PDEVICE_OBJECT device, UCHAR major)
    {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        irp = g7::BuildSynchronousIrp(major, device, &event, &iosb);
        // IoCallDriver normally advances the stack location and fills in the device. The dispatch
        // routine is called directly here, so both are done by hand; otherwise it would read the
        // wrong stack location.
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
    }
    // Completion signals the event, so reading its state tells whether the request is finished
    // without waiting for it.
    bool Completed() { return KeReadStateEvent(&event) != 0; }
};

NTSTATUS PendingIoctl(PVOID, PIRP Irp, PIO_STACK_LOCATION, PULONG BytesReturned)
{
    *BytesReturned = 8;
    // Returning STATUS_PENDING requires the request to be marked pending. From then on the handler
    // owns it, and the dispatch routine must not complete it.
    IoMarkIrpPending(Irp);
    return STATUS_PENDING;
}

TEST_F(InitTest, TheControlDeviceServesItsFourRequestsAndCompletesEveryOther)
{
    size_t a = AddBusAdapter();
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
    PDEVICE_OBJECT device = nic(a)->ControlDeviceObject;
    ASSERT_NE(device, nullptr);
    auto* extension = static_cast<NicDeviceExtension*>(NdisGetDeviceReservedExtension(device));
    ASSERT_NE(extension, nullptr);
    EXPECT_EQ(extension->Signature, G7NIC_DEVICE_EXT_SIGNATURE);
    EXPECT_EQ(extension->Adapter, nic(a));
    EXPECT_EQ(extension->DriverContext, &g_DrvCtx);

    // Opens are counted for the whole driver, so the test compares with the count at the start.
    // Create adds one, and after cleanup and close it must be back.
    const LONG opened = g_DrvCtx.CtlOpenCount;
    EXPECT_EQ(g7::SendIrp(device, IRP_MJ_CREATE, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(g_DrvCtx.CtlOpenCount, opened + 1);
    EXPECT_EQ(g7::SendIrp(device, IRP_MJ_CLEANUP, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(g7::SendIrp(device, IRP_MJ_CLOSE, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(g_DrvCtx.CtlOpenCount, opened);

    struct Case {
        const char* name;
        UCHAR major;
        bool badSignature;
        NTSTATUS status;
    };
    // The read has a good signature and is refused for its request type. The other two are
    // supported types refused only because the extension's signature is wrong. Each must still be
    // completed, or its sender would wait for ever.
    const Case cases[] = {
        {"read", IRP_MJ_READ, false, STATUS_NOT_SUPPORTED},
        {"create on a foreign extension", IRP_MJ_CREATE, true, STATUS_UNSUCCESSFUL},
        {"control on a foreign extension", IRP_MJ_DEVICE_CONTROL, true, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.badSignature) extension->Signature = 0xcafebab2;
        DirectIrp request(device, c.major);
        EXPECT_EQ(_NicDeviceDispatch(device, request.irp), c.status);
        EXPECT_TRUE(request.Completed());
        EXPECT_EQ(request.iosb.Status, c.status);
        // Restored after each case, because the extension belongs to the live device and the next
        // requests need a valid signature.
        extension->Signature = G7NIC_DEVICE_EXT_SIGNATURE;
    }
    EXPECT_EQ(g_DrvCtx.CtlOpenCount, opened) << "a foreign extension counts no open";

    // A handler that keeps the request: the dispatch leaves it alone.
    NIC_MODE_OPS pendingOps = *nic(a)->NicModeOps;
    // Changed in a local copy, not in the table shared by other adapters. The adapter must be
    // pointed back at the shared table before this function returns, as the copy ends with it.
    pendingOps.DeviceIoctl = PendingIoctl;
    nic(a)->NicModeOps = &pendingOps;
    DirectIrp pending(device, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(_NicDeviceDispatch(device, pending.irp), STATUS_PENDING);
    nic(a)->NicModeOps = SelectNicModeOps(0);
    EXPECT_FALSE(pending.Completed());
    // The dispatch left the request open, so the test completes it in the handler's place. Only
    // then may the event be signalled.
    pending.irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(pending.irp, IO_NO_INCREMENT);
    EXPECT_TRUE(pending.Completed());
}

// The first removal clears the handle, and the second sees that and returns 0 without touching
// NDIS again. A NULL adapter is accepted too, both when removing and when registering.
TEST_F(InitTest, RemovingTheControlDeviceTwiceRemovesItOnce)
{
    size_t a = AddBusAdapter();
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS) << ErrorLines();
    const std::string name = "\\Device\\G7NIC" + std::to_string(addContext(a)->AdapterNumber);
    ASSERT_NE(g7::FindDevice(name), nullptr);
    EXPECT_EQ(G7Nic_DeRegisterDevice(nic(a)), 0);
    EXPECT_EQ(nic(a)->ControlDeviceHandle, nullptr);
    EXPECT_EQ(g7::FindDevice(name), nullptr);
    EXPECT_EQ(g7::NdisAdapterDeviceCount(ndis(a)), 0u);
    EXPECT_EQ(G7Nic_DeRegisterDevice(nic(a)), 0);
    EXPECT_EQ(G7Nic_DeRegisterDevice(nullptr), 0);
    EXPECT_EQ(G7Nic_RegisterDevice(nullptr), NDIS_STATUS_SUCCESS);
}

}  // namespace
}  // namespace nictest
