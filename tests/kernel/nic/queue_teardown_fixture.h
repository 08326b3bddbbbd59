// Fixture for the queue teardown tests: the simulated-adapter fixture with the adapter's
// queues built, and, for tests that need NDIS to take completions, an NDIS adapter
// of a stand-in miniport over the bus child's PDO whose handle becomes the adapter's.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "g7/iomgr.h"
#include "g7/ndis.h"
#include "nic/interrupt.h"
#include "nic/queues.h"
#include "sim_adapter_fixture.h"

namespace nictest {

// A miniport that only lets NDIS create adapters: the NDIS adapter's handle is what the
// teardown completes sends to.
struct StandInMiniport {
    // The handle NDIS passes in is registered as the add-device context too, so no per-adapter
    // state is allocated here and RemoveDevice has nothing to free.
    static NDIS_STATUS AddDevice(NDIS_HANDLE handle, NDIS_HANDLE)
    {
        NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES attributes{};
        attributes.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES,
                             NDIS_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1,
                             NDIS_SIZEOF_MINIPORT_ADD_DEVICE_REGISTRATION_ATTRIBUTES_REVISION_1};
        attributes.MiniportAddDeviceContext = handle;
        return NdisMSetMiniportAttributes(handle, reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&attributes));
    }
    static VOID RemoveDevice(NDIS_HANDLE) {}
    static NDIS_STATUS SetOptions(NDIS_HANDLE driver, NDIS_HANDLE)
    {
        // Zeroed first, so optional handlers other than the add and remove pair stay null.
        NDIS_DRIVER_OPTIONAL_HANDLERS pnp{};
        pnp.MiniportPnPCharacteristics.Header = {NDIS_OBJECT_TYPE_MINIPORT_PNP_CHARACTERISTICS,
                                                 NDIS_MINIPORT_PNP_CHARACTERISTICS_REVISION_1,
                                                 NDIS_SIZEOF_MINIPORT_PNP_CHARACTERISTICS_REVISION_1};
        pnp.MiniportPnPCharacteristics.MiniportAddDeviceHandler = AddDevice;
        pnp.MiniportPnPCharacteristics.MiniportRemoveDeviceHandler = RemoveDevice;
        return NdisSetOptionalHandlers(driver, &pnp);
    }
    // Refuses, so an adapter of this miniport is added but does not come up. AddNdisAdapter needs
    // no more than the added device and its handle.
    static NDIS_STATUS Initialize(NDIS_HANDLE, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS)
    {
        return NDIS_STATUS_FAILURE;
    }
    static VOID Halt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
    static VOID Unload(PDRIVER_OBJECT) {}
    static NDIS_STATUS Pause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
    static NDIS_STATUS Restart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
    static NDIS_STATUS Oid(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
    static VOID Send(NDIS_HANDLE, PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG) {}
    static VOID Return(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
    static VOID Cancel(NDIS_HANDLE, PVOID) {}
    static VOID PnpEvent(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
    static VOID Shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}

    // Builds the table for NdisMRegisterMiniportDriver. The header's revision and size have to
    // agree with the NDIS version declared below it, because NDIS checks them together at
    // registration.
    static NDIS_MINIPORT_DRIVER_CHARACTERISTICS Characteristics()
    {
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
        c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3,
                    NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_3};
        c.MajorNdisVersion = 6;
        c.MinorNdisVersion = 85;
        c.MajorDriverVersion = 1;
        c.Flags = NDIS_WDM_DRIVER;
        // NDIS calls this back during registration, which is how AddDevice is in place before
        // NdisAddDevice runs.
        c.SetOptionsHandler = SetOptions;
        c.InitializeHandlerEx = Initialize;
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
        // The three cancel slots take the same arguments, a handle and a pointer, so one empty
        // function fills them all; likewise Oid fills the three request slots.
        c.CancelOidRequestHandler = Cancel;
        c.DirectOidRequestHandler = Oid;
        c.CancelDirectOidRequestHandler = Cancel;
        c.SynchronousOidRequestHandler = Oid;
        return c;
    }
};

// One queue firmware command of the mailbox log, as teardown sends it.
struct QueueCommand {
    UCHAR opcode;
    ULONG action;  // G7NIC_FW_ACT_*
    // The relative id, which tests compare with RelQueueId in the queue headers, not with
    // AbsQueueId.
    ULONG queueId;

    // Lets EXPECT_EQ compare whole command vectors, so a wrong order, a missing command and an
    // extra one all fail.
    bool operator==(const QueueCommand&) const = default;
};

// GoogleTest prints commands through this when a comparison fails. The opcode is cast because a
// UCHAR would print as a character. Opcode and action are in hex, the id in decimal: {0x12, 1, 20}
// prints as "{op 12 act 1 id 20}".
inline std::ostream& operator<<(std::ostream& os, const QueueCommand& c)
{
    return os << "{op " << std::hex << (int)c.opcode << " act " << c.action << " id " << std::dec << c.queueId << "}";
}

// A test calls WithNdisAdapter first if it needs one, then Build, then the teardown under test. To
// build again in the same test, the cases that loop call Detach in between.
class QueueTeardownTest : public SimAdapterTest {
protected:
    // Small rings keep the DMA and pool use of a test low.
    static void Shrink(NicConfig& c)
    {
        c.ResponseQueSize = c.FreeListSize = 256;  // the NVGRE transmit ring is 128 shorter
        c.RxOfldQueSize = c.OfldFreeListSize = 128;
        c.TxTunnelQueSize = 128;
        c.TxOfldQueSize = 128;
        c.FwEventQueSize = 128;
        c.ChmFlEntries = 128;
    }

    // Attaches to a bus child of `chip` and builds the queues for `rssProcessors`.
    void Build(g7::ChipGeneration chip, ULONG rssProcessors,
               const std::function<void(NicConfig&, g7::BusChildConfig&)>& configure = {})
    {
        // Runs before `configure`, so a test can still override a ring size, and both are done
        // before Attach.
        Shrink(nic()->Config);
        g7::BusChildConfig bus = g7::DefaultBusChildConfig(chip);
        if (configure) configure(nic()->Config, bus);
        Attach(bus);
        // A fatal assertion inside Attach leaves Attach alone; without this check Build would go
        // on with an adapter that is not attached.
        if (HasFatalFailure()) return;
        // The local `bus` hides the fixture's method of that name, hence the explicit `this`.
        nic()->PhysicalDeviceObject = this->bus().pdo();
        if (withNdis_) AddNdisAdapter();
        std::vector<PROCESSOR_NUMBER> rss;
        // Spreads the queues over processors 0 to 3 of group 0: six entries give 0, 1, 2, 3, 0, 1.
        for (ULONG i = 0; i < rssProcessors; i++) rss.push_back(PROCESSOR_NUMBER{0, (UCHAR)(i % 4), 0});
        ASSERT_EQ(G7Nic_NicSetupQues(nic(), (ULONG)rss.size(), rss.data()), STATUS_SUCCESS);
        // Remembers where set-up ended in the mailbox log; CommandsSinceBuild starts reading
        // there.
        setupCommands_ = sim().MailboxLog().size();
    }

    // Call before Build: the adapter gets a real NDIS adapter handle.
    void WithNdisAdapter() { withNdis_ = true; }

    // The queue commands sent since the queues were built.
    std::vector<QueueCommand> CommandsSinceBuild()
    {
        std::vector<QueueCommand> out;
        std::vector<std::vector<uint8_t>> log = sim().MailboxLog();
        for (size_t i = setupCommands_; i < log.size(); i++) {
            const UCHAR* c = log[i].data();
            // Ingress commands carry a 16-bit id at an offset of their own. The others carry it in
            // a 32-bit word with further bits, which the mask removes.
            ULONG id = c[0] == G7NIC_FW_OP_INGRESS ? G7GetBe16(c + G7NIC_FW_IQ_ID)
                                                   : G7GetBe32(c + G7NIC_FW_EQ_ID) & G7NIC_FW_QUEUE_ID_MASK;
            out.push_back({G7FwCmdOpcode(c), G7FwCmdAction(c), id});
        }
        return out;
    }

    // Connects every ingress queue's interrupt, as initialisation does.
    void ConnectInterrupts()
    {
        // A null Header.Adapter marks a queue that this configuration did not build, and it is
        // skipped. The assertion returns from the lambda alone, so the remaining queues are still
        // tried.
        auto connect = [this](NicRespQue* q) {
            if (q->Header.Adapter != nullptr) {
                ASSERT_EQ(G7Nic_RegisterWdmInterrupt(nic(), q), STATUS_SUCCESS);
            }
        };
        connect(&nic()->FwEventQue);
        for (NicRespQue& q : nic()->RespQue) connect(&q);
    }

    // Undoes AddNdisAdapter in reverse: the adapter goes before the driver registration it was
    // added under, and both before the base class shuts down. Each handle is tested separately, so
    // a set-up that stopped halfway is cleaned up as far as it got.
    void BeforeShutdown() override
    {
        if (ndisAdapter_ != nullptr) {
            g7::NdisRemoveDevice(ndisAdapter_);
            ndisAdapter_ = nullptr;
        }
        if (ndisDriver_ != nullptr) {
            NdisMDeregisterMiniportDriver(ndisDriver_);
            ndisDriver_ = nullptr;
        }
        SimAdapterTest::BeforeShutdown();
    }

    g7::NdisAdapter* ndisAdapter() { return ndisAdapter_; }

private:
    void AddNdisAdapter()
    {
        // There is no loader to create the driver object, so the fields are filled by hand, with
        // object and extension pointing at each other.
        miniport_.Type = IO_TYPE_DRIVER;
        miniport_.Size = sizeof(DRIVER_OBJECT);
        miniport_.DriverExtension = &miniportExtension_;
        miniportExtension_.DriverObject = &miniport_;
        miniportName_.Buffer = const_cast<char16_t*>(kMiniportName);
        // UNICODE_STRING lengths are in bytes and leave out the terminator: 15 characters make 30.
        USHORT bytes = (USHORT)(std::char_traits<char16_t>::length(kMiniportName) * sizeof(char16_t));
        miniportName_.Length = miniportName_.MaximumLength = bytes;
        miniport_.DriverName = miniportName_;
        g7::InitializeDriverDispatch(&miniport_);
        NDIS_MINIPORT_DRIVER_CHARACTERISTICS c = StandInMiniport::Characteristics();
        // A writable local, since UNICODE_STRING takes a non-const buffer.
        std::u16string text = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\standin";
        UNICODE_STRING path;
        path.Buffer = text.data();
        path.Length = path.MaximumLength = (USHORT)(text.size() * 2);
        ASSERT_EQ(NdisMRegisterMiniportDriver(&miniport_, &path, nullptr, &c, &ndisDriver_), NDIS_STATUS_SUCCESS);
        // Stacks the NDIS adapter on the PDO of the bus child that Build has just attached to, so
        // Attach has to come first.
        ASSERT_EQ(g7::NdisAddDevice(machine(), &miniport_, bus().pdo(), &ndisAdapter_), NDIS_STATUS_SUCCESS);
        nic()->AdapterHandle = g7::NdisAdapterHandle(ndisAdapter_);
    }

    static constexpr char16_t kMiniportName[] = u"\\Driver\\standin";
    // Members rather than locals, because NDIS refers to the driver object until BeforeShutdown
    // deregisters it.
    DRIVER_OBJECT miniport_{};
    DRIVER_EXTENSION miniportExtension_{};
    UNICODE_STRING miniportName_{};
    NDIS_HANDLE ndisDriver_ = nullptr;
    g7::NdisAdapter* ndisAdapter_ = nullptr;
    // Stays set once WithNdisAdapter is called, so it holds for each later Build of the same test.
    bool withNdis_ = false;
    size_t setupCommands_ = 0;
};

}  // namespace nictest
