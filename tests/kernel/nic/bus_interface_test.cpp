// The g7bus interface as the drivers use it: getting the interface and attaching,
// the bus log, the entry of a removed function, and callback registration through the
// command blocks.
#include "g7bus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "g7/bus.h"
#include "g7/faults.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/trace.h"

namespace {

// Each test plays the driver against a simulated bus child and checks both sides: the result and
// record the driver gets back, and the commands, log lines and callbacks the bus kept. Attaching
// fills a zeroed record with the command entry and child handle. Later commands go through that
// entry, either with the record itself or with a zeroed block carrying its handle, so an attach
// has to come first. The machine, its scope and the bus child are shared by all steps of one test,
// and teardown turns whatever the machine still reports into test failures.
class BusInterface : public ::testing::Test {
protected:
    // The order matters: the bus child goes first, then the scope, and only then is the machine
    // asked for findings, so nothing the child held is still alive when they are gathered. Leaving
    // this to the member destructors would be too late, as they run after TearDown.
    void TearDown() override
    {
        bus_.reset();
        scope_.reset();
        auto findings = machine_.Shutdown();
        for (const auto& f : findings) ADD_FAILURE() << f.kind << ": " << f.text;
    }

    // The record as the driver prepares it before attaching: zeroed, vector request set.
    VbdChildRecord FreshRecord(ULONG wanted = 20, ULONG minimum = 6)
    {
        VbdChildRecord r;
        // Clearing the whole record covers any padding too, which the bytewise comparison in the
        // failed-query test relies on.
        memset(&r, 0, sizeof(r));
        // The wanted count sits in the upper 16 bits and the minimum in the lower 16: 20 and 6
        // give 0x00140006. A minimum above 0xFFFF would spill into the wanted count.
        r.VectorRequest = wanted << 16 | minimum;
        return r;
    }

    // Leaves the query-failed value at its default, which is why the tests using this helper
    // expect -40 when the query fails.
    int Attach(VbdChildRecord* r) { return VbdGetBusInterface(bus_->pdo(), fdo_, r); }

    // Call this only after an attach, since the handle comes from the record the bus filled.
    // Fields the caller does not set stay zero, and the withdrawals further down depend on that.
    VbdCmdBlock Block(const VbdChildRecord& r)
    {
        VbdCmdBlock b;
        memset(&b, 0, sizeof(b));
        b.ChildHandle = r.ChildHandle;
        return b;
    }

    // Members are built in declaration order, so the machine exists before its scope, and the bus
    // child is created inside that scope. The two optionals let TearDown destroy them early.
    g7::Machine machine_;
    std::optional<g7::MachineScope> scope_{std::in_place, machine_};
    std::optional<g7::BusChild> bus_{std::in_place, g7::DefaultBusChildConfig(g7::ChipGeneration::G8)};
    // The device the driver names itself by; the bus only keeps it.
    PDEVICE_OBJECT fdo_ = reinterpret_cast<PDEVICE_OBJECT>(0x1000);
};

TEST_F(BusInterface, AFailedQueryGivesTheDriversOwnValueAndSendsNothing)
{
    struct Case {
        const char* what;
        NTSTATUS answer;
        int query_failed;
        int expected;
    };
    // The first and third rows differ only in status yet expect the same -40, and the second
    // changes only the value passed in. Together they show that the caller's value decides the
    // result, not the status.
    const Case cases[] = {
        {"network driver", STATUS_NOT_SUPPORTED, VBD_QUERY_FAILED_NIC, -40},
        {"storage driver", STATUS_NOT_SUPPORTED, -38, -38},
        {"any failure status", STATUS_INSUFFICIENT_RESOURCES, VBD_QUERY_FAILED_NIC, -40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bus_->FailQueryInterface(c.answer);
        VbdChildRecord r = FreshRecord();
        // Compared after the call to show that a failed query leaves the record untouched, header
        // fields included.
        VbdChildRecord before = r;
        EXPECT_EQ(VbdGetBusInterface(bus_->pdo(), fdo_, &r, c.query_failed), c.expected);
        EXPECT_EQ(memcmp(&r, &before, sizeof(r)), 0);
        EXPECT_TRUE(bus_->Commands().empty());
    }
}

TEST_F(BusInterface, NoIrpNoInterface)
{
    // With no IRP to send, the caller gets the same -40 as for a refused query; the zero query
    // count is what tells the two apart.
    g7::InjectFault(machine_, "IoBuildSynchronousFsdRequest");
    VbdChildRecord r = FreshRecord();
    EXPECT_EQ(Attach(&r), -40);
    EXPECT_EQ(bus_->QueryInterfaceCount(), 0u);
}

TEST_F(BusInterface, SuccessFillsTheRequestAndTheBusFillsTheGrant)
{
    VbdChildRecord r = FreshRecord(20, 6);
    ASSERT_EQ(Attach(&r), 0);

    // What the driver sets.
    EXPECT_EQ(r.Kind, 1);
    EXPECT_EQ(r.Version, 0x61009000u);
    EXPECT_EQ(r.Size, 348u);
    EXPECT_EQ(r.PhysicalDeviceObject, fdo_);
    EXPECT_EQ(r.CommandEntry, bus_->command_entry());
    // The one command is the attach, with the record as its block, as it was sent.
    auto commands = bus_->Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].code, (ULONG)G7_ALLOC_CHILD_RESOURCES);
    // The captured block is read at raw offsets, so these checks pin the record's layout as well
    // as its values: the vector request at 0x20 must read 0x00140006, and the command entry must
    // sit at 0x130.
    ASSERT_EQ(commands[0].block.size(), sizeof(VbdChildRecord));
    EXPECT_EQ(commands[0].U16(0x00), 1);
    EXPECT_EQ(commands[0].U32(0x04), 0x61009000u);
    EXPECT_EQ(commands[0].U32(0x08), 348u);
    EXPECT_EQ(commands[0].Ptr(0x10), fdo_);
    EXPECT_EQ(commands[0].U32(0x20), 20u << 16 | 6u);
    EXPECT_EQ(commands[0].Ptr(0x130), reinterpret_cast<const void*>(bus_->command_entry()));

    // What the bus grants: the G8 function's identity and windows.
    const g7::BusChildConfig& c = bus_->config();
    EXPECT_EQ(r.ChildHandle, bus_->child_handle());
    EXPECT_NE(r.ChildHandle, 0u);
    EXPECT_EQ(r.PciDeviceId, c.pci_device_id);
    EXPECT_EQ(r.PciDeviceId >> 12, 5u);
    EXPECT_EQ(r.ChipIdentity & 0xF0, 0x50u);
    EXPECT_EQ(r.IngressQueuesGranted, c.ingress_queues_granted);
    EXPECT_EQ(r.VectorsGranted, 20);  // no more than asked for
    EXPECT_EQ(r.RegisterMapping, bus_->register_window());
    EXPECT_EQ(r.RegisterLength, c.register_window_size);
    EXPECT_EQ(r.DoorbellMapping, bus_->doorbell_window());
    EXPECT_EQ(r.InterruptDevice, bus_->pdo());
    EXPECT_TRUE(bus_->attached());
    // The bus refers to the caller's own record, so the record has to stay in place until the
    // detach.
    EXPECT_EQ(bus_->attached_record(), &r);

    // Detach (command 1) with the record.
    EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
    EXPECT_FALSE(bus_->attached());
}

TEST_F(BusInterface, AnAttachFailureIsTheResult)
{
    // Only the attach command fails here; the query still succeeds. The result is therefore the
    // bus's -12, passed through unchanged, and not the -40 of a failed query.
    bus_->InjectCommandFailure(G7_ALLOC_CHILD_RESOURCES, -12);
    VbdChildRecord r = FreshRecord();
    EXPECT_EQ(Attach(&r), -12);
    EXPECT_FALSE(bus_->attached());
    // The header was still filled, so the driver can detach with the record.
    EXPECT_EQ(r.CommandEntry, bus_->command_entry());
}

TEST_F(BusInterface, APendingQueryIsWaitedFor)
{
    bus_->AnswerQueryInterfacePending(true);
    VbdChildRecord r = FreshRecord();
    EXPECT_EQ(Attach(&r), 0);
    EXPECT_TRUE(bus_->attached());

    // Pending answers are not switched off before this, and the earlier record is still attached.
    // The refusal must come out as -40.
    bus_->FailQueryInterface(STATUS_NOT_SUPPORTED);
    VbdChildRecord other = FreshRecord();
    EXPECT_EQ(Attach(&other), -40);
}

TEST_F(BusInterface, TheRemovedFunctionsEntryFailsEveryCommand)
{
    VbdCmdBlock b;
    memset(&b, 0, sizeof(b));
    for (ULONG code : {0u, 11u, 78u, 109u}) {
        // Cleared on each pass so that the count of 1 belongs to this code alone.
        g7::ClearTrace(machine_);
        EXPECT_EQ(DummyG7BusExport(code, &b), -22);
        EXPECT_EQ(g7::TraceCount(machine_, " command " + std::to_string(code) + " failed"), 1u) << code;
    }
    // Installed in the record, it answers in place of the bus, which sees nothing.
    VbdChildRecord r = FreshRecord();
    ASSERT_EQ(Attach(&r), 0);
    bus_->ClearCommands();
    // Only the pointer in the record changes; the bus still considers the child attached. The real
    // entry has to be put back before the detach, or that command would get -22 as well.
    r.CommandEntry = DummyG7BusExport;
    b = Block(r);
    EXPECT_EQ(r.CommandEntry(G7_STOP_CHILD, &b), -22);
    EXPECT_TRUE(bus_->Commands().empty());
    r.CommandEntry = bus_->command_entry();
    EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
}

TEST_F(BusInterface, LogEventCarriesLevelDeviceAndTheFormattedLine)
{
    VbdChildRecord r = FreshRecord();
    ASSERT_EQ(Attach(&r), 0);
    EXPECT_EQ(VbdLogEvent(&r, fdo_, 2, "[nic%u] *QoS Cannot be enabled. NumRssQueues[%d] is less than required(%d)\n",
                          3u, 4, 8),
              0);
    EXPECT_EQ(VbdLogEvent(&r, fdo_, 3, "plain"), 0);
    auto lines = bus_->LogLines();
    // Two lines mean one per call. The text is kept as given: the first keeps its newline, and
    // "plain" gains none.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 2u);
    EXPECT_EQ(lines[0].device, fdo_);
    EXPECT_EQ(lines[0].text, "[nic3] *QoS Cannot be enabled. NumRssQueues[4] is less than required(8)\n");
    EXPECT_EQ(lines[1].level, 3u);
    EXPECT_EQ(lines[1].text, "plain");
    auto commands = bus_->Commands();
    ASSERT_EQ(commands.back().code, (ULONG)G7_LOG_EVENT);
    EXPECT_EQ(commands.back().Handle(), r.ChildHandle);
    EXPECT_EQ(commands.back().U32(VBD_LOGEV_LEVEL), 3u);
    EXPECT_EQ(commands.back().Ptr(VBD_LOGEV_DEVICE), fdo_);
    EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
}

// What the driver's callbacks saw.
struct Seen {
    // One struct serves every callback, and each callback writes only the fields it has values
    // for. The rest keep these defaults, so a zero call count means nothing counted a call.
    int calls = 0;
    ULONG kind = 0;
    PVOID data = nullptr;
    ULONG speed = 0;
    UCHAR up = 0, pause = 0;
    int command = 0;
    KIRQL irql = PASSIVE_LEVEL;
};

// The context is the Seen given at registration. The 0 returned here is what the firing call hands
// back to the test.
int OnEvent(ULONG kind, PVOID context, PVOID data)
{
    auto* s = static_cast<Seen*>(context);
    s->calls++;
    s->kind = kind;
    s->data = data;
    s->irql = KeGetCurrentIrql();
    return 0;
}

int OnLink(PVOID context, ULONG speed, UCHAR up, UCHAR pause)
{
    auto* s = static_cast<Seen*>(context);
    s->calls++;
    s->speed = speed;
    s->up = up;
    s->pause = pause;
    return 0;
}

// Each of the three stores a different number, so functions registered in the wrong slots would
// show up as a wrong value.
void OnHold(PVOID context) { static_cast<Seen*>(context)->command = 100; }
void OnResume(PVOID context) { static_cast<Seen*>(context)->command = 200; }
void OnResync(PVOID context) { static_cast<Seen*>(context)->command = 300; }

int OnUldControl(PVOID context, int command)
{
    auto* s = static_cast<Seen*>(context);
    s->calls++;
    s->command = command;
    s->irql = KeGetCurrentIrql();
    return 0;
}

TEST_F(BusInterface, RegisteredCallbacksShowInTheBusAndFire)
{
    VbdChildRecord r = FreshRecord();
    ASSERT_EQ(Attach(&r), 0);
    // Each registration gets its own Seen, so a callback delivered with the wrong context is
    // noticed. The bus holds their addresses until withdrawal or detach, so they must live through
    // the whole test.
    Seen fatal, dump, link, doorbell, uld;

    // Command 78, one kind at a time.
    struct Registration {
        ULONG kind;
        Seen* seen;
    };
    // Both kinds register the same function and differ only in context. One fatal event must then
    // leave dump.calls at 0, which shows that the bus picks the registration by kind.
    for (Registration reg : {Registration{VbdCallbackFatalError, &fatal}, Registration{VbdCallbackNicDump, &dump}}) {
        VbdCmdBlock b = Block(r);
        VbdCmdPut32(&b, VBD_REGCB_KIND, reg.kind);
        VbdCmdPutPtr(&b, VBD_REGCB_FN, reinterpret_cast<const void*>(&OnEvent));
        VbdCmdPutPtr(&b, VBD_REGCB_CONTEXT, reg.seen);
        ASSERT_EQ(r.CommandEntry(G7_REGISTER_CALLBACK, &b), 0);
    }
    auto registered = bus_->EventCallback(VbdCallbackFatalError);
    ASSERT_TRUE(registered.has_value());
    EXPECT_EQ(registered->fn, &OnEvent);
    EXPECT_EQ(registered->context, &fatal);
    EXPECT_FALSE(bus_->EventCallback(VbdCallbackDcbMessage).has_value());

    int payload = 7;
    EXPECT_EQ(bus_->FireEvent(VbdCallbackFatalError, &payload), std::optional<int>(0));
    EXPECT_EQ(fatal.calls, 1);
    EXPECT_EQ(fatal.kind, (ULONG)VbdCallbackFatalError);
    EXPECT_EQ(fatal.data, &payload);
    EXPECT_EQ(dump.calls, 0);
    // An empty result means no callback is registered for the kind, as distinct from a callback
    // that ran and returned 0.
    EXPECT_EQ(bus_->FireEvent(VbdCallbackDcbMessage, nullptr), std::nullopt);

    // Command 10.
    VbdCmdBlock b = Block(r);
    VbdCmdPutPtr(&b, VBD_LINKCB_FN, reinterpret_cast<const void*>(&OnLink));
    VbdCmdPutPtr(&b, VBD_LINKCB_CONTEXT, &link);
    ASSERT_EQ(r.CommandEntry(G7_REGISTER_LINK_CALLBACK, &b), 0);
    EXPECT_EQ(bus_->FireLink(25000, 1, 3), std::optional<int>(0));
    EXPECT_EQ(link.speed, 25000u);
    EXPECT_EQ(link.up, 1);
    EXPECT_EQ(link.pause, 3);

    // Command 67.
    b = Block(r);
    VbdCmdPutPtr(&b, VBD_DBCB_RESUME, reinterpret_cast<const void*>(&OnResume));
    VbdCmdPutPtr(&b, VBD_DBCB_HOLD, reinterpret_cast<const void*>(&OnHold));
    VbdCmdPutPtr(&b, VBD_DBCB_RESYNC, reinterpret_cast<const void*>(&OnResync));
    VbdCmdPutPtr(&b, VBD_DBCB_CONTEXT, &doorbell);
    ASSERT_EQ(r.CommandEntry(G7_REGISTER_DB_CALLBACKS, &b), 0);
    struct Fire {
        g7::DoorbellEvent event;
        int expected;
    };
    for (Fire f : {Fire{g7::DoorbellEvent::Hold, 100}, Fire{g7::DoorbellEvent::Resume, 200},
                   Fire{g7::DoorbellEvent::Resync, 300}}) {
        EXPECT_TRUE(bus_->FireDoorbell(f.event));
        EXPECT_EQ(doorbell.command, f.expected);
    }

    // Command 68, fired at DISPATCH_LEVEL as the bus does.
    b = Block(r);
    VbdCmdPutPtr(&b, VBD_ULDCTL_FN, reinterpret_cast<const void*>(&OnUldControl));
    VbdCmdPutPtr(&b, VBD_ULDCTL_CONTEXT, &uld);
    ASSERT_EQ(r.CommandEntry(G7_REGISTER_ULD_CONTROL, &b), 0);
    for (int command : {VBD_ULD_CONTROL_DB_FULL, VBD_ULD_CONTROL_DB_EMPTY, VBD_ULD_CONTROL_DB_DROPPED}) {
        EXPECT_EQ(bus_->FireUldControl(command), std::optional<int>(0));
        EXPECT_EQ(uld.command, command);
        // Seen starts at PASSIVE_LEVEL, so this value can only have come from the callback.
        EXPECT_EQ(uld.irql, DISPATCH_LEVEL);
    }

    // Withdrawals: a NULL function (78, 10), all three NULL (67), all zero (68).
    b = Block(r);
    VbdCmdPut32(&b, VBD_REGCB_KIND, VbdCallbackFatalError);
    // The block names the kind but leaves the function NULL. Only that kind is withdrawn; the dump
    // callback must survive.
    ASSERT_EQ(r.CommandEntry(G7_REGISTER_CALLBACK, &b), 0);
    EXPECT_FALSE(bus_->EventCallback(VbdCallbackFatalError).has_value());
    EXPECT_TRUE(bus_->EventCallback(VbdCallbackNicDump).has_value());
    b = Block(r);
    ASSERT_EQ(r.CommandEntry(G7_REGISTER_LINK_CALLBACK, &b), 0);
    EXPECT_FALSE(bus_->LinkCallback().has_value());
    b = Block(r);
    VbdCmdPutPtr(&b, VBD_DBCB_CONTEXT, &doorbell);  // the context stays the adapter
    ASSERT_EQ(r.CommandEntry(G7_REGISTER_DB_CALLBACKS, &b), 0);
    // A context on its own does not keep the registration alive once the three functions are NULL.
    EXPECT_FALSE(bus_->DoorbellCallbacks().has_value());
    b = Block(r);
    ASSERT_EQ(r.CommandEntry(G7_REGISTER_ULD_CONTROL, &b), 0);
    EXPECT_FALSE(bus_->UldControlCallback().has_value());

    // Detach drops whatever is left.
    EXPECT_EQ(r.CommandEntry(G7_FREE_CHILD_RESOURCES, &r), 0);
    // The dump callback is the one registration not withdrawn above, so its absence here is the
    // work of the detach.
    EXPECT_FALSE(bus_->EventCallback(VbdCallbackNicDump).has_value());
}

}  // namespace
