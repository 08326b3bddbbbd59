// SR-IOV across machines: a network function makes virtual functions and stores their
// VLANs; a guest machine's virtual-function child carries its configuration blocks to
// the host's adapter as OIDs; the host driver's notice of changed blocks reaches the
// guest's adapter later, from the guest's worker, and not while it is stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "counted_string.h"
#include "g7/bus.h"
#include "g7/iomgr.h"
#include "g7/machine.h"
#include "g7/ndis.h"
#include "g7/ndis_sriov.h"

namespace {

using g7test::Counted;
using Bytes = std::vector<uint8_t>;

// A miniport of one machine: its OID handler runs what the test sets. Driver and
// adapter context are this record.
struct Miniport {
    // Declared first so that it is already built when the constructor body makes DriverName from
    // it.
    std::u16string name;
    DRIVER_EXTENSION extension{};
    DRIVER_OBJECT object{};
    NDIS_HANDLE driver = nullptr;
    NDIS_HANDLE adapter = nullptr;
    // While this is empty, MiniOid answers every request with NDIS_STATUS_NOT_SUPPORTED.
    std::function<NDIS_STATUS(PNDIS_OID_REQUEST)> on_oid;
    std::atomic<int> oids{0};

    // The driver object and its extension point at each other, so the record must stay where it
    // was built. The atomic member already makes it non-copyable.
    explicit Miniport(std::u16string driver_name) : name(std::move(driver_name))
    {
        object.Type = IO_TYPE_DRIVER;
        object.Size = sizeof(DRIVER_OBJECT);
        object.DriverName = Counted(name);
        object.DriverExtension = &extension;
        extension.DriverObject = &object;
        g7::InitializeDriverDispatch(&object);
    }
};

// The context is the Miniport that StartAdapter passed at registration. Keeping the adapter handle
// here is what lets the tests call NdisMInvalidateConfigBlock later, and naming the same record as
// adapter context is what lets MiniOid find it again.
NDIS_STATUS MiniInitialize(NDIS_HANDLE adapter, NDIS_HANDLE context, PNDIS_MINIPORT_INIT_PARAMETERS)
{
    auto* m = static_cast<Miniport*>(context);
    m->adapter = adapter;
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES r{};
    // NDIS reads the type, revision and size to tell which attribute structure it was given, so
    // all three must agree with the structure declared above.
    r.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
                NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2,
                NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_2};
    r.MiniportAdapterContext = m;
    return NdisMSetMiniportAttributes(adapter, reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&r));
}
NDIS_STATUS MiniSetOptions(NDIS_HANDLE, NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }
VOID MiniHalt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
VOID MiniUnload(PDRIVER_OBJECT) {}
// Completes at once: this miniport keeps no outstanding work that a pause would have to wait for.
NDIS_STATUS MiniPause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS MiniRestart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) { return NDIS_STATUS_SUCCESS; }
// Counts the request before running the test's hook, so refused requests are counted too. The
// hook's status becomes the answer to the request.
NDIS_STATUS MiniOid(NDIS_HANDLE context, PNDIS_OID_REQUEST request)
{
    auto* m = static_cast<Miniport*>(context);
    m->oids++;
    return m->on_oid ? m->on_oid(request) : NDIS_STATUS_NOT_SUPPORTED;
}
VOID MiniSend(NDIS_HANDLE, PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG) {}
VOID MiniReturn(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
VOID MiniCancelSend(NDIS_HANDLE, PVOID) {}
VOID MiniPnp(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
VOID MiniShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
VOID MiniCancelOid(NDIS_HANDLE, PVOID) {}
// FALSE tells NDIS that the adapter is not hung, so the periodic check asks for no reset.
BOOLEAN MiniHang(NDIS_HANDLE) { return FALSE; }
NDIS_STATUS MiniReset(NDIS_HANDLE, PBOOLEAN) { return NDIS_STATUS_SUCCESS; }

// Registers the miniport on the calling machine and adds and starts one adapter.
g7::NdisAdapter* StartAdapter(g7::Machine& machine, Miniport& m, PDEVICE_OBJECT pdo)
{
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
    c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2,
                NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2};
    c.MajorNdisVersion = 6;
    c.MinorNdisVersion = 50;
    c.SetOptionsHandler = MiniSetOptions;
    c.InitializeHandlerEx = MiniInitialize;
    c.HaltHandlerEx = MiniHalt;
    c.UnloadHandler = MiniUnload;
    c.PauseHandler = MiniPause;
    c.RestartHandler = MiniRestart;
    c.OidRequestHandler = MiniOid;
    c.SendNetBufferListsHandler = MiniSend;
    c.ReturnNetBufferListsHandler = MiniReturn;
    c.CancelSendHandler = MiniCancelSend;
    c.CheckForHangHandlerEx = MiniHang;
    c.ResetHandlerEx = MiniReset;
    c.DevicePnPEventNotifyHandler = MiniPnp;
    c.ShutdownHandlerEx = MiniShutdown;
    c.CancelOidRequestHandler = MiniCancelOid;
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + m.name;
    UNICODE_STRING registry_path = Counted(path);
    // The record goes in as driver context and comes back in MiniInitialize. The handle stored in
    // m.driver is what TearDown deregisters.
    EXPECT_EQ(NdisMRegisterMiniportDriver(&m.object, &registry_path, &m, &c, &m.driver), NDIS_STATUS_SUCCESS);
    // The steps build on each other: adding makes the adapter, initializing runs MiniInitialize
    // and leaves it paused, and restarting sets it running. The checks are EXPECT because ASSERT
    // cannot be used in a function that returns a value.
    g7::NdisAdapter* adapter = nullptr;
    EXPECT_EQ(g7::NdisAddDevice(machine, &m.object, pdo, &adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::NdisInitializeAdapter(adapter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(g7::NdisRestartAdapter(adapter), NDIS_STATUS_SUCCESS);
    return adapter;
}

// What the host's adapter saw of one configuration-block OID.
struct SeenBlock {
    NDIS_REQUEST_TYPE type;
    NDIS_OID oid;
    NDIS_SRIOV_WRITE_VF_CONFIG_BLOCK_PARAMETERS params;
    Bytes area;  // the data area as the miniport got it
    // Whether the handler ran with the host as current machine, although the command was sent from
    // the guest.
    bool on_host;
};

// Holds two machines: the host with the network function's child and adapter, the guest with the
// child of virtual function 0. Calls act on the machine whose MachineScope is innermost, so every
// helper either opens a scope or relies on its caller's. The guest's adapter is started only by
// tests that call StartGuest.
class SriovTest : public ::testing::Test {
protected:
    // The host side must be complete first, because the guest's child is configured with a pointer
    // to the host's bus child and with the id of a function that has to exist by then.
    void SetUp() override
    {
        {
            g7::MachineScope scope(host_);
            g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
            // Room for ids 0 and 1. SetUp takes the first, so a test can make one more before the
            // command fails.
            config.vf_count = 2;
            pf_bus_ = std::make_unique<g7::BusChild>(config);
            AttachRecord(*pf_bus_, &pf_record_);
            pf_ = StartAdapter(host_, pf_mini_, pf_bus_->pdo());
            // Set only after the adapter has started, so requests made during the start are not
            // recorded in seen_.
            pf_mini_.on_oid = [this](PNDIS_OID_REQUEST r) { return PfOid(r); };
            // Names the adapter that receives the guest's block commands. With none set, those
            // commands fail with kBusENODEV.
            pf_bus_->SetSriovHost(pf_);
        }
        ASSERT_EQ(PfCommand(G7_ALLOC_VFS, Vf0Outputs()), 0);
        g7::MachineScope scope(guest_);
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
        // These two fields tie the guest's child to the function just made: the host's bus child
        // and the id within it.
        config.sriov_pf = pf_bus_.get();
        config.vf_id = 0;
        config.firmware_version = 0x01020304;
        config.boot_version = 0x05060708;
        // The first and the last counter get different values, so a test can tell that the whole
        // range is copied out.
        config.vf_stats[0] = 11;
        config.vf_stats[15] = 99;
        vf_bus_ = std::make_unique<g7::BusChild>(config);
        AttachRecord(*vf_bus_, &vf_record_);
    }
    // Takes things down in the reverse order of SetUp. The guest goes first because its child
    // refers to the host's bus child and its machine runs on the host's clock.
    void TearDown() override
    {
        {
            g7::MachineScope scope(guest_);
            // Null unless the test called StartGuest; then there is no link, adapter or
            // registration to undo.
            if (guest_adapter_ != nullptr) {
                // Unlinked before it is removed, so the host's adapter no longer refers to a guest
                // adapter that is about to go.
                g7::NdisUnlinkVirtualFunction(pf_, 0);
                g7::NdisRemoveDevice(guest_adapter_);
                NdisMDeregisterMiniportDriver(guest_mini_.driver);
            }
            // The command entry came from the bus child, so the resources must be freed before
            // that child is destroyed.
            ASSERT_EQ(vf_record_.CommandEntry(G7_FREE_CHILD_RESOURCES, &vf_record_), 0);
            vf_bus_.reset();
        }
        // Anything the machine reports at shutdown fails the test, even when all of its own checks
        // passed.
        for (const auto& f : guest_.Shutdown()) ADD_FAILURE() << "guest " << f.kind << ": " << f.text;
        {
            g7::MachineScope scope(host_);
            g7::NdisRemoveDevice(pf_);
            NdisMDeregisterMiniportDriver(pf_mini_.driver);
            ASSERT_EQ(pf_record_.CommandEntry(G7_FREE_CHILD_RESOURCES, &pf_record_), 0);
            pf_bus_.reset();
        }
        for (const auto& f : host_.Shutdown()) ADD_FAILURE() << "host " << f.kind << ": " << f.text;
    }

    // Fills in the record's header and then has the child allocate its resources. This command
    // takes the record itself, not a command block. It must precede any Send, which copies
    // ChildHandle out of the record.
    static void AttachRecord(g7::BusChild& child, VbdChildRecord* r)
    {
        memset(r, 0, sizeof(*r));
        r->Kind = VBD_CHILD_KIND_ADAPTER;
        r->Version = VBD_CHILD_RECORD_VERSION;
        r->Size = VBD_CHILD_RECORD_SIZE_FIELD;
        r->CommandEntry = child.command_entry();
        ASSERT_EQ(r->CommandEntry(G7_ALLOC_CHILD_RESOURCES, r), 0);
    }
    // Takes the block by value, so the handle goes into a copy and a test can reuse its own block
    // for several commands. Results come back through pointers held in the block or as the return
    // value.
    static int Send(VbdChildRecord& r, ULONG code, VbdCmdBlock b)
    {
        b.ChildHandle = r.ChildHandle;
        return r.CommandEntry(code, &b);
    }
    // Opens the host's scope itself, so a test may call it while in the guest's scope and is back
    // in the guest afterwards.
    int PfCommand(ULONG code, VbdCmdBlock b)
    {
        g7::MachineScope scope(host_);
        return Send(pf_record_, code, b);
    }
    // The block carries four output pointers, eight bytes apart from offset 0x30. They all lead
    // into vf_outputs_, so each allocation overwrites the outputs of the one before.
    VbdCmdBlock Vf0Outputs()
    {
        VbdCmdBlock b{};
        VbdCmdPutPtr(&b, 0x30, &vf_outputs_[0]);
        VbdCmdPutPtr(&b, 0x38, &vf_outputs_[1]);
        VbdCmdPutPtr(&b, 0x40, &vf_outputs_[2]);
        VbdCmdPutPtr(&b, 0x48, &vf_outputs_[3]);
        return b;
    }
    // A virtual function's block command on the guest, as its driver sends it.
    int VfBlock(ULONG code, ULONG block, ULONG length, void* data)
    {
        VbdCmdBlock b{};
        // The block id goes at offset 8, the length at 12 and the data pointer at 0x30.
        VbdCmdPut32(&b, 8, block);
        VbdCmdPut32(&b, 12, length);
        VbdCmdPutPtr(&b, 0x30, data);
        // No scope is opened here: the caller must already be on the guest, as the tests and the
        // guest's own OID handler are.
        return Send(vf_record_, code, b);
    }

    // Stands in for the host's driver. It finds the buffer for the request type, checks that the
    // parameters and data area lie inside it, records what arrived, and only then writes an
    // answer, sends a notice if one is armed, and returns the chosen status.
    NDIS_STATUS PfOid(PNDIS_OID_REQUEST r)
    {
        SeenBlock seen{};
        seen.type = r->RequestType;
        seen.on_host = g7::CurrentMachine() == &host_;
        PUCHAR buffer;
        ULONG length;
        if (r->RequestType == NdisRequestSetInformation) {
            seen.oid = r->DATA.SET_INFORMATION.Oid;
            buffer = static_cast<PUCHAR>(r->DATA.SET_INFORMATION.InformationBuffer);
            length = r->DATA.SET_INFORMATION.InformationBufferLength;
        } else if (r->RequestType == NdisRequestMethod) {
            seen.oid = r->DATA.METHOD_INFORMATION.Oid;
            buffer = static_cast<PUCHAR>(r->DATA.METHOD_INFORMATION.InformationBuffer);
            // A method request is measured by its output length, because the area is written back
            // as well as read.
            length = r->DATA.METHOD_INFORMATION.OutputBufferLength;
        } else {
            // Other request types leave before anything is recorded, so seen_ holds only set and
            // method requests.
            return NDIS_STATUS_NOT_SUPPORTED;
        }
        if (length < sizeof(seen.params)) return NDIS_STATUS_INVALID_LENGTH;
        memcpy(&seen.params, buffer, sizeof(seen.params));
        // The offset counts from the start of the parameters. A 100-byte write with offset 20
        // therefore needs a buffer of at least 120 bytes.
        if (seen.params.BufferOffset + seen.params.Length > length) return NDIS_STATUS_INVALID_PARAMETER;
        PUCHAR area = buffer + seen.params.BufferOffset;
        // Copied before the answer is written below, so a test sees the area as it arrived.
        seen.area.assign(area, area + seen.params.Length);
        {
            // The handler also runs for read-backs made by the guest's worker, while the test's
            // thread may be using the list.
            std::lock_guard<std::mutex> g(lock_);
            seen_.push_back(seen);
        }
        // Fills a read's area with a rising pattern: with answer_ 0x40 and 56 bytes it runs from
        // 0x40 to 0x77.
        if (r->RequestType == NdisRequestMethod)
            for (ULONG i = 0; i < seen.params.Length && answer_; i++) area[i] = (UCHAR)(answer_ + i);
        // The exchange disarms the notice as it takes it. Without that, the guest's read-back
        // after a notice would come through here and send another, without end.
        if (ULONG64 mask = notice_in_handler_.exchange(0)) {
            EXPECT_EQ(NdisMInvalidateConfigBlock(pf_mini_.adapter, 0, mask), NDIS_STATUS_SUCCESS);
        }
        // Returned after recording, so a block that the host refuses still shows up in Seen.
        return pf_status_;
    }
    // Empties the list as it copies it, so each call returns only the blocks recorded since the
    // previous one.
    std::vector<SeenBlock> Seen()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<SeenBlock> s = seen_;
        seen_.clear();
        return s;
    }

    // Starts the guest's adapter over the virtual function's child and links it.
    void StartGuest()
    {
        g7::MachineScope scope(guest_);
        guest_adapter_ = StartAdapter(guest_, guest_mini_, vf_bus_->pdo());
        // The 0 is the vf_id that the guest's child was configured with. From here on, notices for
        // that function have an adapter to go to.
        g7::NdisLinkVirtualFunction(pf_, 0, guest_adapter_);
    }
    // Sends a notice for function 0 from the host at the given IRQL, and lowers the IRQL again
    // before the scope ends.
    NDIS_STATUS Invalidate(ULONG64 mask, KIRQL irql = PASSIVE_LEVEL)
    {
        g7::MachineScope scope(host_);
        KIRQL old;
        KeRaiseIrql(irql, &old);
        NDIS_STATUS s = NdisMInvalidateConfigBlock(pf_mini_.adapter, 0, mask);
        KeLowerIrql(old);
        return s;
    }

    static g7::MachineConfig Config(const char* name, std::shared_ptr<g7::Clock> clock = nullptr)
    {
        g7::MachineConfig c;
        c.name = name;
        c.processors_per_group = {2};
        c.clock = std::move(clock);
        return c;
    }
    // Declared before guest_, whose initializer takes this machine's clock. Members are destroyed
    // in reverse, so the guest also goes first.
    g7::Machine host_{Config("host")};
    // The guest runs on the host's clock, as a virtual machine does.
    g7::Machine guest_{Config("guest", host_.shared_clock())};
    Miniport pf_mini_{u"pfmini"};
    Miniport guest_mini_{u"vfmini"};
    std::unique_ptr<g7::BusChild> pf_bus_, vf_bus_;
    VbdChildRecord pf_record_{}, vf_record_{};
    g7::NdisAdapter* pf_ = nullptr;
    g7::NdisAdapter* guest_adapter_ = nullptr;
    // Starts with all bits set, so an output that a command left unwritten does not pass for a 0.
    ULONG vf_outputs_[4] = {~0u, ~0u, ~0u, ~0u};
    // Guards seen_ only.
    std::mutex lock_;
    std::vector<SeenBlock> seen_;
    UCHAR answer_ = 0;  // 0: the host's miniport writes nothing into a read's area
    NDIS_STATUS pf_status_ = NDIS_STATUS_SUCCESS;
    std::atomic<ULONG64> notice_in_handler_{0};  // the host's handler sends this notice once
};

TEST_F(SriovTest, VirtualFunctionsAreMadeRemovedAndCarryTheirVlan)
{
    // These outputs were written by the allocation in SetUp, which made function 0.
    EXPECT_EQ(vf_outputs_[0], 0u);
    EXPECT_EQ(vf_outputs_[1], 0u);
    EXPECT_EQ(vf_outputs_[3], 8u);
    EXPECT_EQ(PfCommand(G7_ALLOC_VFS, Vf0Outputs()), 0);
    EXPECT_EQ(vf_outputs_[0], 1u);
    EXPECT_EQ(PfCommand(G7_ALLOC_VFS, Vf0Outputs()), g7::kBusENOSPC);  // vf_count 2
    EXPECT_EQ(pf_bus_->VirtualFunctions(), (std::vector<ULONG>{0, 1}));

    VbdCmdBlock vlan{};
    // This command takes the function id plus one, so 1 means function 0.
    VbdCmdPut32(&vlan, 12, 0 + 1);
    VbdCmdPut32(&vlan, 16, 0x123);
    EXPECT_EQ(PfCommand(G7_SET_VF_PORT_INFO, vlan), 0);
    VbdCmdPut32(&vlan, 12, 0);  // no function 0 - 1
    EXPECT_EQ(PfCommand(G7_SET_VF_PORT_INFO, vlan), g7::kBusEINVAL);
    // Function 3 was never made, and is beyond the configured two.
    VbdCmdPut32(&vlan, 12, 3 + 1);
    EXPECT_EQ(PfCommand(G7_SET_VF_PORT_INFO, vlan), g7::kBusEINVAL);

    g7::MachineScope scope(guest_);
    // The VLAN was stored through the host's child and is read here through the guest's, so the
    // two must share the function's state.
    USHORT got = 0;
    VbdCmdBlock ask{};
    VbdCmdPutPtr(&ask, 0x30, &got);
    EXPECT_EQ(Send(vf_record_, G7_VF_GET_VLAN_ID, ask), 0);
    EXPECT_EQ(got, 0x123);

    VbdCmdBlock free1{};
    // Here the id is sent as it is, without the plus one of the VLAN command.
    VbdCmdPut32(&free1, 8, 1);
    EXPECT_EQ(PfCommand(G7_FREE_VF, free1), 0);
    // The id is no longer in use, so a second free is refused.
    EXPECT_EQ(PfCommand(G7_FREE_VF, free1), g7::kBusEINVAL);
    EXPECT_EQ(pf_bus_->VirtualFunctions(), (std::vector<ULONG>{0}));
    // The lowest free id is made again.
    EXPECT_EQ(PfCommand(G7_ALLOC_VFS, Vf0Outputs()), 0);
    EXPECT_EQ(vf_outputs_[0], 1u);
}

TEST_F(SriovTest, BlocksCrossToTheHostAdapterAsOids)
{
    g7::MachineScope scope(guest_);
    // A write: a set OID on the host's adapter, run on the host, the chunk's bytes and
    // block id with its flag bits as the function sent them.
    Bytes chunk(100);
    // Multiples of 7 cut to a byte do not repeat within 100 entries, so a shifted or reordered
    // copy would not compare equal.
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = (uint8_t)(7 * i);
    ASSERT_EQ(VfBlock(G7_VF_WRITE_CFG_BLOCK, 5 | 0x80000000u, 100, chunk.data()), 0);
    std::vector<SeenBlock> seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, NdisRequestSetInformation);
    EXPECT_EQ(seen[0].oid, (NDIS_OID)OID_SRIOV_WRITE_VF_CONFIG_BLOCK);
    EXPECT_TRUE(seen[0].on_host);
    EXPECT_EQ(seen[0].params.Header.Revision, 1);
    EXPECT_EQ(seen[0].params.Header.Size, 20);
    EXPECT_EQ(seen[0].params.VFId, 0u);
    EXPECT_EQ(seen[0].params.BlockId, 5 | 0x80000000u);
    // The data area begins right after the 20 bytes of parameters.
    EXPECT_EQ(seen[0].params.BufferOffset, 20u);
    EXPECT_EQ(seen[0].area, chunk);

    // A read: a method OID whose data area the miniport finds zero-filled; what it
    // writes there comes back. When it writes nothing, the function's buffer reads
    // zeros, not what it held before.
    Bytes buffer(128, 0xA5);
    answer_ = 0x40;
    ASSERT_EQ(VfBlock(G7_VF_READ_CFG_BLOCK, 1, 56, buffer.data()), 0);
    seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, NdisRequestMethod);
    EXPECT_EQ(seen[0].oid, (NDIS_OID)OID_SRIOV_READ_VF_CONFIG_BLOCK);
    // All zeros although the guest's buffer held 0xA5: the old contents of a read buffer do not
    // travel to the host.
    EXPECT_EQ(seen[0].area, Bytes(56, 0));
    for (ULONG i = 0; i < 56; i++) ASSERT_EQ(buffer[i], (uint8_t)(0x40 + i)) << i;
    EXPECT_EQ(buffer[56], 0xA5);  // nothing past the length
    answer_ = 0;
    std::fill(buffer.begin(), buffer.end(), 0xA5);
    // 128 bytes is the longest block accepted; the next test shows 129 refused.
    ASSERT_EQ(VfBlock(G7_VF_READ_CFG_BLOCK, 7, 128, buffer.data()), 0);
    EXPECT_EQ(buffer, Bytes(128, 0));
}

TEST_F(SriovTest, BlockCommandsAreRefusedWithoutAFunctionAHostOrABoundedLength)
{
    g7::MachineScope scope(guest_);
    // Larger than any length used below, so the 129-byte case is refused for its length and not
    // for want of memory.
    Bytes buffer(256);
    // One refused command. The arrange steps are not undone between cases, so their order matters:
    // the first two run while the host still answers success, which shows that their kBusEINVAL
    // does not come from the host's status.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        ULONG code, length;
        void* data;
        int expected;
    };
    const Case cases[] = {
        {"over 128 bytes", [] {}, G7_VF_WRITE_CFG_BLOCK, 129, buffer.data(), g7::kBusEINVAL},
        {"no buffer", [] {}, G7_VF_READ_CFG_BLOCK, 16, nullptr, g7::kBusEINVAL},
        {"the host refuses", [this] { pf_status_ = NDIS_STATUS_INVALID_PARAMETER; }, G7_VF_WRITE_CFG_BLOCK, 16,
         buffer.data(), g7::kBusEINVAL},
        {"the host cannot take it", [this] { pf_status_ = NDIS_STATUS_ADAPTER_NOT_READY; }, G7_VF_READ_CFG_BLOCK,
         16, buffer.data(), g7::kBusEBUSY},
        {"no host adapter", [this] { pf_bus_->SetSriovHost(nullptr); }, G7_VF_READ_CFG_BLOCK, 16, buffer.data(),
         g7::kBusENODEV},
        {"the function was removed", [this] {
             // An empty block names id 0, the function that the guest's child stands for.
             VbdCmdBlock b{};
             ASSERT_EQ(PfCommand(G7_FREE_VF, b), 0);
         },
         G7_VF_WRITE_CFG_BLOCK, 16, buffer.data(), g7::kBusENODEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(VfBlock(c.code, 3, c.length, c.data), c.expected);
    }
    // The network function's own child is no virtual function.
    g7::MachineScope host(host_);
    // Built by hand because VfBlock sends only through the guest's record.
    VbdCmdBlock b{};
    VbdCmdPut32(&b, 12, 16);
    VbdCmdPutPtr(&b, 0x30, buffer.data());
    EXPECT_EQ(Send(pf_record_, G7_VF_READ_CFG_BLOCK, b), g7::kBusEOPNOTSUPP);
    // Puts back the adapter that one of the cases above took away.
    pf_bus_->SetSriovHost(pf_);
}

TEST_F(SriovTest, AVirtualFunctionsOwnCommandsAnswerFromItsChildAndNoOtherChild)
{
    g7::MachineScope scope(guest_);
    VbdCmdBlock b{};
    // The answer is the command's return value, not a status with an output pointer.
    EXPECT_EQ(Send(vf_record_, G7_VF_GET_QUEUE_PARAM, b), 2);  // the adapter's packet shift
    // The packet-count threshold closest to the count asked (thresholds 1, 4, 8, 16).
    const std::pair<ULONG, int> counts[] = {{0, 0}, {5, 1}, {6, 1}, {12, 2}, {100, 3}};
    // Ties go to the lower threshold: 6 lies as far from 4 as from 8 and gives index 1, and 12
    // gives index 2. Counts past 16 stay at the last index, 3.
    for (const auto& [wanted, index] : counts) {
        VbdCmdPut32(&b, 8, wanted);
        EXPECT_EQ(Send(vf_record_, G7_VF_GET_PKTCNT_IDX, b), index) << wanted;
    }
    ULONG versions[2] = {};
    VbdCmdPutPtr(&b, 0x30, &versions[0]);
    VbdCmdPutPtr(&b, 0x38, &versions[1]);
    EXPECT_EQ(Send(vf_record_, G7_VF_GET_ADAPTER_INFO, b), 0);
    EXPECT_EQ(versions[0], 0x01020304u);
    EXPECT_EQ(versions[1], 0x05060708u);
    UCHAR mac[6] = {};
    VbdCmdPutPtr(&b, 0x30, mac);
    EXPECT_EQ(Send(vf_record_, G7_VF_GET_MAC_ADDR, b), 0);
    EXPECT_EQ(0, memcmp(mac, vf_bus_->config().mac_address, 6));
    // The statistics block is the handle and 16 counters: longer than a command block.
    struct {
        ULONG64 handle;
        ULONG64 counters[16];
    } stats{vf_record_.ChildHandle, {}};
    // Calls the entry directly, since Send can pass only a VbdCmdBlock. That is why the handle was
    // put into the structure by hand.
    EXPECT_EQ(vf_record_.CommandEntry(G7_VF_GET_STATS, &stats), 0);
    EXPECT_EQ(stats.counters[0], 11u);
    EXPECT_EQ(stats.counters[15], 99u);
    VbdCmdBlock db{};
    EXPECT_EQ(Send(vf_record_, G7_VF_MAP_QUEUE_DB, db), g7::kBusEINVAL);  // nowhere to answer
    // The network function's child is no virtual function.
    g7::MachineScope host(host_);
    // The blocks are empty, yet the answer is kBusEOPNOTSUPP even for G7_VF_MAP_QUEUE_DB, which
    // gave kBusEINVAL on the guest's child. The kind of child is thus decided before the
    // arguments.
    for (ULONG code : {G7_VF_GET_QUEUE_PARAM, G7_VF_MAP_QUEUE_DB, G7_VF_GET_PKTCNT_IDX, G7_VF_GET_STATS,
                       G7_VF_GET_ADAPTER_INFO, G7_VF_GET_MAC_ADDR, G7_VF_GET_VLAN_ID}) {
        VbdCmdBlock any{};
        EXPECT_EQ(Send(pf_record_, code, any), g7::kBusEOPNOTSUPP) << code;
    }
}

TEST_F(SriovTest, InvalidationReachesTheGuestLaterAndReadsBackThroughTheHost)
{
    StartGuest();
    // The guest's handler waits (a bounded real time) for the notice's call to have
    // returned, so a delivery inside the call fails here rather than passes; then it reads
    // a block back through the host, as a virtual function's driver does.
    std::atomic<bool> returned{false};
    std::mutex masks_lock;
    std::vector<ULONG64> masks;
    // Captures locals by reference, so the guest must be drained before the test returns.
    guest_mini_.on_oid = [&](PNDIS_OID_REQUEST r) {
        // Waits for about five seconds at least before giving up, so a delivery inside the call
        // ends in a failed check and not in a hang.
        for (int i = 0; i < 5000 && !returned.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(returned.load()) << "the notice was delivered inside NdisMInvalidateConfigBlock";
        EXPECT_EQ(r->RequestType, NdisRequestMethod);
        EXPECT_EQ(r->DATA.METHOD_INFORMATION.Oid, (NDIS_OID)OID_SRIOV_VF_INVALIDATE_CONFIG_BLOCK);
        NDIS_SRIOV_VF_INVALIDATE_CONFIG_BLOCK_INFO info;
        memcpy(&info, r->DATA.METHOD_INFORMATION.InformationBuffer, sizeof(info));
        {
            std::lock_guard<std::mutex> g(masks_lock);
            masks.push_back(info.BlockMask);
        }
        EXPECT_EQ(g7::CurrentMachine(), &guest_);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        Bytes buffer(128);
        // This read reaches PfOid on the host. The armed notice was already taken by then, so it
        // sets off no further one.
        EXPECT_EQ(VfBlock(G7_VF_READ_CFG_BLOCK, 4, 128, buffer.data()), 0);
        return NDIS_STATUS_SUCCESS;
    };
    // From inside the host's own OID handler, then from DISPATCH_LEVEL.
    notice_in_handler_ = 1;
    {
        g7::MachineScope scope(guest_);
        Bytes chunk(16);
        // The write runs PfOid, which sends the notice with mask 1 while the write is still in
        // progress.
        ASSERT_EQ(VfBlock(G7_VF_WRITE_CFG_BLOCK, 3, 16, chunk.data()), 0);
    }
    returned = true;
    // The notice is sent at DISPATCH_LEVEL, yet the guest's handler still expects PASSIVE_LEVEL.
    EXPECT_EQ(Invalidate(2, DISPATCH_LEVEL), NDIS_STATUS_SUCCESS);
    // Lets the guest's queued deliveries finish, which is why masks can be read below without its
    // lock.
    guest_.Drain();
    // Every bit reached the guest, in one notice or two (two taken before the delivery
    // starts become one).
    ULONG64 all = 0;
    // The masks are 1 and 2, or a single 3 if the notices were merged; either way they combine to
    // 3.
    for (ULONG64 m : masks) all |= m;
    EXPECT_EQ(all, 3u);
    ASSERT_GE(masks.size(), 1u);
    g7::NdisVfNoticeCounts counts = g7::NdisVirtualFunctionNotices(pf_, 0);
    EXPECT_EQ(counts.delivered, masks.size());
    EXPECT_EQ(counts.last_mask, masks.back());
    EXPECT_EQ(counts.dropped, 0u);
    EXPECT_EQ(Seen().size(), 1 + masks.size());  // the write and each handler's read-back
    const size_t heard = masks.size();

    // A stopped guest adapter hears nothing; the notice is dropped, not kept for later.
    {
        g7::MachineScope scope(guest_);
        // NDIS halts an adapter only from the paused state, so the pause comes first. The link to
        // the function stays in place.
        ASSERT_EQ(g7::NdisPauseAdapter(guest_adapter_), NDIS_STATUS_SUCCESS);
        g7::NdisHaltAdapter(guest_adapter_, NdisHaltDeviceDisabled);
    }
    // The host is told success even though the notice is dropped; only the dropped count shows it.
    EXPECT_EQ(Invalidate(3), NDIS_STATUS_SUCCESS);
    guest_.Drain();
    EXPECT_EQ(masks.size(), heard);
    counts = g7::NdisVirtualFunctionNotices(pf_, 0);
    EXPECT_EQ(counts.delivered, heard);
    EXPECT_EQ(counts.dropped, 1u);
    {
        g7::MachineScope scope(guest_);
        // Initializing the adapter again would bring out a notice kept from the stop. The drain
        // and the unchanged count show that there was none.
        ASSERT_EQ(g7::NdisInitializeAdapter(guest_adapter_), NDIS_STATUS_SUCCESS);
    }
    guest_.Drain();
    EXPECT_EQ(masks.size(), heard);
    // A function nobody drives: taken, nothing to deliver.
    g7::MachineScope scope(host_);
    EXPECT_EQ(NdisMInvalidateConfigBlock(pf_mini_.adapter, 1, 3), NDIS_STATUS_SUCCESS);
}

}  // namespace
