// The control device across the adapter's end: a request in progress when a halt or a
// shutdown begins finishes before anything of the adapter is taken down, and requests
// after it are refused.
#include "ctl_fixture.h"

#include <functional>

#include "g7/ndis_oid.h"
#include "nic/teardown.h"
#include "system_threads.h"

namespace ctltest {
namespace {

class ControlDeviceEnd : public ControlDeviceTest {
public:
    Answer Diag50(size_t a) { return Ioctl(a, G7NIC_IOCTL_DIAG_50, {}, 3072); }
    Answer Request(size_t a, ULONG code, const std::vector<uint8_t>& in, ULONG outLength)
    {
        return Ioctl(a, code, in, outLength);
    }
};

// A control-device request held at one of its bus commands until a timer lets it go,
// 20 ms of machine time later, on a system thread of its own: by default the
// diagnostic request 0x910 at command 50.
struct HeldRequest {
    ControlDeviceEnd* test = nullptr;
    size_t adapter = 0;
    g7::BusChild* bus = nullptr;
    ULONG command = G7_DIAG_50;
    ULONG ioctl = G7NIC_IOCTL_DIAG_50;
    std::vector<uint8_t> input;
    ULONG outputLength = 3072;
    KEVENT entered;
    KTIMER timer;
    KEVENT release;
    KDPC dpc;
    size_t commandsWhenEntered = 0;
    size_t commandsWhenReleased = 0;
    Answer answer{};

    void Start(ControlDeviceEnd* t, size_t a, g7::BusChild* b)
    {
        test = t;
        adapter = a;
        bus = b;
        KeInitializeEvent(&entered, NotificationEvent, FALSE);
        KeInitializeEvent(&release, NotificationEvent, FALSE);
        KeInitializeTimer(&timer);
        KeInitializeDpc(
            &dpc, [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE); },
            &release);
        bus->SetCommandHandler(command, [this](g7::BusChild& child, ULONG code, void* block) {
            if (InterlockedExchange(&held_, 1) != 0) return child.DefaultAnswer(code, block);
            commandsWhenEntered = child.CommandCodes().size();
            KeSetEvent(&entered, IO_NO_INCREMENT, FALSE);
            LARGE_INTEGER due;
            due.QuadPart = -g7::Milliseconds(20);
            KeSetTimer(&timer, due, &dpc);
            KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
            commandsWhenReleased = child.CommandCodes().size();
            return child.DefaultAnswer(code, block);
        });
        thread_ = g7_test::StartSystemThread(&HeldRequest::Run, this);
        KeWaitForSingleObject(&entered, Executive, KernelMode, FALSE, nullptr);
    }
    void Join()
    {
        g7_test::JoinSystemThread(thread_);
        bus->SetCommandHandler(command, {});
    }

private:
    static void Run(PVOID context)
    {
        auto* self = static_cast<HeldRequest*>(context);
        self->answer = self->test->Request(self->adapter, self->ioctl, self->input, self->outputLength);
        PsTerminateSystemThread(STATUS_SUCCESS);
    }
    PKTHREAD thread_ = nullptr;
    volatile LONG held_ = 0;
};

TEST_F(ControlDeviceEnd, ARequestInProgressFinishesBeforeTheAdapterIsTakenDown)
{
    enum class End { Halt, FatalErrorHalt, Shutdown };
    const struct {
        const char* what;
        End end;
    } cases[] = {
        {"halt", End::Halt},
        {"halt after a fatal error", End::FatalErrorHalt},
        {"shutdown", End::Shutdown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t a = Up();
        if (c.end == End::FatalErrorHalt) {
            ASSERT_EQ(bus(a).FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), std::optional<int>(0));
        }
        PauseIfRunning(a);
        HeldRequest held;
        held.Start(this, a, &bus(a));
        const g7::Ticks start = machine().Now();
        if (c.end == End::Shutdown) {
            g7::NdisShutdownAdapter(ndis(a), NdisShutdownPowerOff);
            OnlyHaltFollows(a);
        } else {
            HaltAdapter(a);
        }
        held.Join();
        EXPECT_GE(machine().Now() - start, g7::Milliseconds(20));
        EXPECT_EQ(held.answer.status, STATUS_SUCCESS);
        // Nothing of the teardown reached the bus while the request ran.
        EXPECT_EQ(held.commandsWhenReleased, held.commandsWhenEntered);
        // The handle stays open; what it asks now is refused.
        EXPECT_EQ(Diag50(a).status, STATUS_NO_SUCH_DEVICE);
        DropAdapters();
    }
}

// The control device exists from early in the initialisation: a request in progress
// when a late step fails finishes before the unwind takes the adapter down too.
TEST_F(ControlDeviceEnd, ARequestInProgressFinishesBeforeTheInitialisationUnwind)
{
    size_t a = AddBusAdapter(g7::ChipGeneration::G9);
    HeldRequest held;
    bool started = false;
    // The link start (late, after the queues) opens the device, starts the request and fails.
    bus(a).SetCommandHandler(G7_ENABLE_VI, [&](g7::BusChild&, ULONG, void*) {
        if (!started) {
            started = true;
            Open(a);
            held.Start(this, a, &bus(a));
        }
        return -5;
    });
    EXPECT_NE(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    bus(a).SetCommandHandler(G7_ENABLE_VI, {});
    ASSERT_TRUE(started);
    held.Join();
    EXPECT_EQ(held.answer.status, STATUS_SUCCESS);
    // Nothing of the unwind reached the bus while the request ran.
    EXPECT_EQ(held.commandsWhenReleased, held.commandsWhenEntered);
    Close(a);
}

// NDIS's multicast-list request frees and takes the exact-match entries the control
// device's packet filter (0x94c) programs: one waits for the other.
TEST_F(ControlDeviceEnd, APacketFilterRequestAndNdissMulticastListTakeTurns)
{
    size_t a = Up();
    HeldRequest held;
    held.command = G7_SET_RX_MODE;
    held.ioctl = G7NIC_IOCTL_PACKET_FILTER;
    held.input = Bytes(4, {{0, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS}});
    held.outputLength = 4;
    held.Start(this, a, &bus(a));
    std::vector<uint8_t> list = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};
    EXPECT_EQ(g7::NdisOidRequest(ndis(a), NdisRequestSetInformation, OID_802_3_MULTICAST_LIST, &list).status,
              NDIS_STATUS_SUCCESS);
    held.Join();
    EXPECT_EQ(held.answer.status, STATUS_SUCCESS);
    EXPECT_EQ(held.commandsWhenReleased, held.commandsWhenEntered);
    EXPECT_EQ(nic(a)->MulticastCount, 2u);
}

// The control device comes up part-way through the initialisation, which holds the
// driver mutex throughout. A request that needs that mutex (0x952 for the event-log
// gate walks the adapter table under it) and arrives in that window waits for it while
// holding the device; when a later step then fails, the unwind removes the device and
// waits for that request. The initialisation must still end, and the request with it.
TEST_F(ControlDeviceEnd, AnInitialisationFailingAfterItsDeviceCameUpEndsWithARequestWaitingInIt)
{
    size_t a = AddBusAdapter(g7::DefaultBusChildConfig(g7::ChipGeneration::G9));
    struct Waiting {
        ControlDeviceEnd* test = nullptr;
        std::unique_ptr<g7::ToolHandle> tool;
        g7::ToolResult result{};
        PKTHREAD thread = nullptr;
        KEVENT release;
        KTIMER timer;
        KDPC dpc;
        static void Run(PVOID context)
        {
            auto* self = static_cast<Waiting*>(context);
            // Target 1 (the event-log gate): level 4, flags 0x181.
            std::vector<uint8_t> in = Bytes(12, {{0, 1}, {4, 4}, {8, 0x181}});
            self->result = self->tool->DeviceIoControl(G7NIC_IOCTL_SET_TRACE_PARAMS, in.data(), (ULONG)in.size(),
                                                       nullptr, 0);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
    } waiting;
    waiting.test = this;
    KeInitializeEvent(&waiting.release, NotificationEvent, FALSE);
    KeInitializeTimer(&waiting.timer);
    KeInitializeDpc(
        &waiting.dpc,
        [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE); },
        &waiting.release);
    volatile LONG once = 0;
    // The step after the device's: the VI. While it runs, a tool sends its request; the
    // VI then fails.
    bus(a).SetCommandHandler(G7_ALLOC_VI, [&](g7::BusChild& child, ULONG code, void* block) {
        if (InterlockedExchange(&once, 1) != 0) return child.DefaultAnswer(code, block);
        EXPECT_EQ(g7::ToolHandle::Open(DeviceName(a), g7::Account::LocalSystem, &waiting.tool), STATUS_SUCCESS);
        if (waiting.tool != nullptr) waiting.thread = g7_test::StartSystemThread(&Waiting::Run, &waiting);
        LARGE_INTEGER due;
        due.QuadPart = -g7::Milliseconds(20);
        KeSetTimer(&waiting.timer, due, &waiting.dpc);
        KeWaitForSingleObject(&waiting.release, Executive, KernelMode, FALSE, nullptr);
        return -5;
    });
    EXPECT_NE(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    if (waiting.thread != nullptr) g7_test::JoinSystemThread(waiting.thread);
    bus(a).SetCommandHandler(G7_ALLOC_VI, {});
    EXPECT_TRUE(waiting.result.status == STATUS_SUCCESS || waiting.result.status == STATUS_NO_SUCH_DEVICE)
        << std::hex << waiting.result.status;
    waiting.tool.reset();
}

}  // namespace
}  // namespace ctltest
