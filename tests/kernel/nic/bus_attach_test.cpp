// Bus attachment: the attach and release sequences, what the grant leaves in the
// adapter, the vector request, the VI, the callbacks and bus events, the IP-filter
// removal, and the block of every one-command wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ctl/debug_dump.h"
#include "g7/bus.h"
#include "g7/hw.h"
#include "iwarp/doorbell_control.h"
#include "iwarp/filter.h"
#include "nic/bus_attach.h"
#include "nic/bus_commands.h"
#include "nic/doorbell.h"
#include "nic/mode_ops.h"
#include "nic_driver_fixture.h"

namespace nictest {
namespace {

// The bus fills the ranges record word by word (command 52).
static_assert(sizeof(NicResourceRanges) == g7::kResourceRangeWords * sizeof(ULONG));

// The MAC address and VI id that the fixture's G7_ALLOC_VI answer hands out. The VI tests look for
// them in the port, and the filter tests use the id without allocating a VI.
constexpr UCHAR kViMac[6] = {0x00, 0x07, 0x43, 0x12, 0x34, 0x56};
constexpr int kViId = 3;

// Copies the four bytes in machine order, so p needs no alignment; the parameter blocks are plain
// byte arrays addressed by offset.
void PutU32(UCHAR* p, ULONG v) { memcpy(p, &v, sizeof(v)); }

// An adapter over a bus child: the driver loaded, the NDIS adapter added over the
// child's PDO and an adapter context allocated for it.
class BusAttachTest : public NicDriverTest {
protected:
    void SetUp() override
    {
        NicDriverTest::SetUp();
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // The bus keeps a pointer to the child record inside nic_, so the record must be detached
        // before the context is freed. A test that has already released the child skips the
        // detach.
        if (nic_ != nullptr) {
            if (bus_->attached()) {
                VbdChildRecord* record = bus_->attached_record();
                // The command goes through the bus's own entry and not the one in the record,
                // because a surprise removal replaces the record's entry and the bus would never
                // see the detach.
                bus_->command_entry()(G7_FREE_CHILD_RESOURCES, record);
            }
            G7Nic_NicFree(nic_);
        }
        // The NDIS adapter sits on the child's PDO, so it is removed while the child still exists.
        // The members nic_ and adapter_ keep their old values here; a test that calls TearDown
        // itself must set them to null, or the last TearDown would release them twice.
        if (adapter_ != nullptr) g7::NdisRemoveDevice(adapter_);
        bus_.reset();
        NicDriverTest::TearDown();
    }

    // Makes the child and the adapter, the child answering everything itself.
    void MakeOverBus(g7::BusChildConfig config)
    {
        bus_ = std::make_unique<g7::BusChild>(std::move(config));
        ASSERT_EQ(g7::NdisAddDevice(machine(), driver(), bus_->pdo(), &adapter_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(G7Nic_NicAlloc(g7::NdisAdapterHandle(adapter_), AddContext(adapter_), &g_DrvCtx, &nic_),
                  STATUS_SUCCESS);
        // The context comes straight from the allocator and not through MiniportInitializeEx, so
        // the fixture fills Config and prepares LinkLock itself. The link callback acquires that
        // lock.
        _CfgReadRegistry(&nic_->Config, NULL, G7NicConfigKeywords, G7NIC_CONFIG_KEYWORD_COUNT);
        KeInitializeSpinLock(&nic_->LinkLock);
    }

    // Makes the child and the adapter; the child answers 52, 70 and 5 as a bus does.
    void Make(g7::BusChildConfig config = Config())
    {
        MakeOverBus(std::move(config));
        // A failed ASSERT in MakeOverBus leaves only that function, so the failure has to be
        // tested here before bus_ and nic_ are used.
        if (HasFatalFailure()) return;
        // The block carries the addresses of the caller's outputs: the table pointer is stored
        // through +0x30, the ranges are written through +0x38. Only the Stag range and the L2T
        // size are set, which is what the attach test reads back.
        bus_->SetCommandHandler(G7_GET_TID_INFO, [this](g7::BusChild&, ULONG, void* block) {
            auto* b = static_cast<VbdCmdBlock*>(block);
            *static_cast<tid_tables**>(VbdCmdGetPtr(b, 0x30)) = tidTables();
            auto* ranges = static_cast<NicResourceRanges*>(VbdCmdGetPtr(b, 0x38));
            ranges->Stag = {0x100, 0x40};
            ranges->L2tSize = 4096;
            return 0;
        });
        // The six holdoff timers are 16-bit values from offset 0, so timer 5 lies at byte 10. The
        // key slot 9 and the slot count 16 are what G7Nic_InitializeVI later uses to choose the
        // port's RSS key slot.
        bus_->SetCommandHandler(G7_GET_CHILD_PARAMS, [](g7::BusChild&, ULONG, void* block) {
            auto* p = static_cast<UCHAR*>(VbdCmdGetPtr(static_cast<VbdCmdBlock*>(block), 0x30));
            USHORT timers[6] = {1, 5, 10, 50, 100, 200};
            memcpy(p, timers, sizeof(timers));
            PutU32(p + VBD_QPARAM_PKT_SHIFT, 2);
            PutU32(p + VBD_QPARAM_RSS_KEY_SLOT, 9);
            PutU32(p + VBD_QPARAM_RSS_KEY_SLOTS, 16);
            return 0;
        });
        // Part of the answer goes through the pointer at +0x10 and part into the block itself:
        // +0x0c is the VF valid flag, +0x0d the VF number and +0x18 the RSS size. The return value
        // is the VI id, or a negative error when a test sets viResult_.
        bus_->SetCommandHandler(G7_ALLOC_VI, [this](g7::BusChild&, ULONG, void* block) {
            auto* b = static_cast<VbdCmdBlock*>(block);
            // The MAC goes out as a 64-bit word, two bytes beyond the address itself.
            UCHAR output[8] = {};
            memcpy(output, kViMac, sizeof(kViMac));
            memcpy(VbdCmdGetPtr(b, 0x10), output, sizeof(output));
            VbdCmdPut8(b, 0x0c, 1);
            VbdCmdPut8(b, 0x0d, 7);
            VbdCmdPut16(b, 0x18, 64);
            return viResult_;
        });
    }

    static g7::BusChildConfig Config()
    {
        // The values differ from field to field, so one copied to the wrong place shows up in a
        // comparison. Port ids run from 0x10 to 0x15, which makes the index readable from the
        // value.
        g7::BusChildConfig c = g7::DefaultBusChildConfig(g7::ChipGeneration::G8);
        c.pf_number = 2;
        for (USHORT i = 0; i < 6; i++) c.port_ids[i] = (USHORT)(0x10 + i);
        c.pci_device_id = 0x5411;
        // Bits 4 to 7 carry the chip generation: 0x12345650 >> 4 & 0xF is 5, and the attach test
        // expects G7Nic_ChipGeneration to report a G8 for it.
        c.chip_identity = 0x1234'5650;
        c.ptp_capable = true;
        c.identity_block[VBD_IDENTITY_BYTE_1A2] = 0xa2;
        c.identity_block[VBD_IDENTITY_BYTE_1A3] = 0xa3;
        return c;
    }

    // Attaches and then empties the command log, so a test that starts here counts only the
    // commands it causes itself.
    void Attach()
    {
        Make();
        ASSERT_EQ(G7Nic_SetupVbdAccess(nic_), STATUS_SUCCESS);
        bus_->ClearCommands();
    }

    CommonCtx* common() { return &nic_->Common; }
    // Gives a distinct address for command 52 to hand out. The attach test compares the pointer
    // and does not look behind it; the filter tests, which need real tables, replace it with the
    // bus's own.
    tid_tables* tidTables() { return reinterpret_cast<tid_tables*>(&tidTablesStandIn_); }

    // The last command of `code` the bus received.
    g7::BusCommand Last(ULONG code)
    {
        // Commands() is copied into a local before the reverse search, and the match is returned
        // by value, so the result stays usable after the log is cleared.
        auto commands = bus_->Commands();
        for (auto it = commands.rbegin(); it != commands.rend(); ++it)
            if (it->code == code) return *it;
        ADD_FAILURE() << "no command " << code;
        return {};
    }

    std::unique_ptr<g7::BusChild> bus_;
    g7::NdisAdapter* adapter_ = nullptr;
    NicCtx* nic_ = nullptr;
    int viResult_ = kViId;
    ULONG64 tidTablesStandIn_ = 0;
};

// ---------------------------------------------------------------------------
// Attach and release.

TEST_F(BusAttachTest, AttachSendsItsSequenceAndKeepsTheGrant)
{
    Make();
    ASSERT_EQ(G7Nic_SetupVbdAccess(nic_), STATUS_SUCCESS);

    // The order is the grant (0), the identity query (51), the TID information (52), the child
    // parameters (70) and five callback registrations (78). The registrations come last, so no
    // event can reach the adapter before its parameters are in place.
    EXPECT_EQ(bus_->CommandCodes(), (std::vector<ULONG>{0, 51, 52, 70, 78, 78, 78, 78, 78}));
    std::vector<ULONG> kinds;
    for (const g7::BusCommand& c : bus_->Commands())
        if (c.code == G7_REGISTER_CALLBACK) {
            kinds.push_back(c.U32(0x08));
            EXPECT_EQ(c.Ptr(0x18), nic_);
        }
    // The order of registration is part of the check, kind 2 before kind 1. Each registration
    // passes the NicCtx as its context, at +0x18.
    EXPECT_EQ(kinds, (std::vector<ULONG>{2, 1, 3, 4, 5}));
    EXPECT_EQ(bus_->EventCallback(VbdCallbackFatalError)->fn, &VbdCallbackHandler);
    EXPECT_EQ(bus_->EventCallback(VbdCallbackDcbMessage)->fn, &VbdCallbackHandler);
    EXPECT_EQ(bus_->EventCallback(VbdCallbackNicDump)->fn, &NicDebugDumpCallback);
    EXPECT_EQ(bus_->EventCallback(VbdCallbackIwarpDump)->fn, &IwarpDebugDumpCallback);
    EXPECT_EQ(bus_->EventCallback(VbdCallbackVswitchDump)->fn, &VswitchDebugDumpCallback);
    // The surprise-removal kind is handled by VbdCallbackHandler but not registered at attach,
    // which is why the test of it calls the handler directly.
    EXPECT_FALSE(bus_->EventCallback(VbdCallbackSurpriseRemoval).has_value());
    EXPECT_EQ(Last(G7_QUERY_INFO).U32(0x08), VBD_QINFO_SELECTOR_IDENTITY);

    // The record, and what the adapter keeps of it.
    const VbdChildRecord& r = nic_->ChildRecord;
    // The bus holds the address of the record within the context and not a copy, so the context
    // must neither move nor be freed while the child is attached.
    EXPECT_EQ(bus_->attached_record(), &r);
    EXPECT_EQ(nic_->NextLowerDeviceObject, bus_->pdo());
    EXPECT_NE(nic_->FunctionalDeviceObject, nullptr);
    EXPECT_EQ(nic_->PfId, 2u);
    EXPECT_EQ(nic_->MailboxNumber, 2u);
    EXPECT_EQ(common()->PfId, 2u);
    EXPECT_EQ(common()->PfNumber, 2u);
    // The port index is the second port id of the configuration, 0x10 + 1.
    EXPECT_EQ(nic_->PortIndex, 0x11u);
    EXPECT_EQ(nic_->PciDeviceId, 0x5411u);
    EXPECT_EQ(common()->RegisterWindow, bus_->register_window());
    EXPECT_EQ(common()->RegisterWindowLength, r.RegisterLength);
    EXPECT_EQ(common()->DoorbellWindow, bus_->doorbell_window());
    EXPECT_EQ(common()->ChildValue, 0x1234'5650u);
    EXPECT_EQ(common()->HwTimestampsOffered, 1);
    EXPECT_EQ(G7Nic_ChipGeneration(common()), G7NIC_CHIP_G8);
    EXPECT_EQ(nic_->IdentityBytes[0], 0xa2);
    EXPECT_EQ(nic_->IdentityBytes[1], 0xa3);
    EXPECT_EQ(common()->Identity[VBD_IDENTITY_CONG_CHANNEL_SHIFT], 2);
    EXPECT_EQ(common()->TidTables, tidTables());
    EXPECT_EQ(common()->ResourceRanges.Stag.Start, 0x100u);
    EXPECT_EQ(common()->ResourceRanges.Stag.Size, 0x40u);
    EXPECT_EQ(common()->ResourceRanges.L2tSize, 4096u);
    USHORT timer5;
    // Timers take two bytes each, so byte 10 is timer 10 / 2 = 5, the last one, with the value
    // 200.
    memcpy(&timer5, common()->QueueParameters + 10, sizeof(timer5));
    EXPECT_EQ(timer5, 200);
}

// With nothing but the bus's own answers, each generation's child leaves in the adapter
// what the bus grants and the device reports, and gives everything back at release.
TEST_F(BusAttachTest, DefaultChildOfEachGenerationAttachesAndReleasesCleanly)
{
    struct Generation {
        g7::ChipGeneration chip;
        ULONG code;  // G7Nic_ChipGeneration
        ULONG pci_device_id;
        ULONG register_window_size;
        ULONG fl_doorbell_mask;
        ULONG link_speed_mbps;
    };
    // Each round makes a child, an adapter and a context of its own and takes them down at the
    // end. MakeOverBus is used and not Make, so no handler replaces the bus's answers.
    for (const Generation& gen :
         {Generation{g7::ChipGeneration::G7, G7NIC_CHIP_G7, 0x4401, 0x80000, 0, 10'000},
          Generation{g7::ChipGeneration::G8, G7NIC_CHIP_G8, 0x5401, 0x80000, 0, 40'000},
          Generation{g7::ChipGeneration::G9, G7NIC_CHIP_G9, 0x6401, 0x80000, 0x8000, 100'000}}) {
        SCOPED_TRACE(g7::ChipGenerationName(gen.chip));
        const g7::BusChildConfig config = g7::DefaultBusChildConfig(gen.chip);
        MakeOverBus(config);
        // Read before the attach, which may lower the budget to the vectors granted. Here the
        // value must come through unchanged.
        const ULONG budget = nic_->AddDeviceContext->VectorBudget;
        ASSERT_EQ(G7Nic_SetupVbdAccess(nic_), STATUS_SUCCESS);
        EXPECT_EQ(bus_->CommandCodes(), (std::vector<ULONG>{0, 51, 52, 70, 78, 78, 78, 78, 78}));

        // Identity and grant.
        const VbdChildRecord& r = nic_->ChildRecord;
        EXPECT_EQ(bus_->attached_record(), &r);
        EXPECT_EQ(nic_->PfId, 0u);
        EXPECT_EQ(common()->PfNumber, 0u);
        EXPECT_EQ(nic_->PciDeviceId, gen.pci_device_id);
        EXPECT_EQ(G7Nic_ChipGeneration(common()), gen.code);
        // The generation code is the second hex digit from the right of the chip identity, the
        // same digit G7Nic_ChipGeneration is checked against in the line above.
        EXPECT_EQ((common()->ChildValue >> 4) & 0xF, gen.code);
        EXPECT_EQ(common()->RegisterWindow, bus_->register_window());
        EXPECT_EQ(common()->RegisterWindowLength, gen.register_window_size);
        EXPECT_EQ(common()->DoorbellWindow, bus_->doorbell_window());
        EXPECT_NE(common()->DmaAdapter, nullptr);
        EXPECT_EQ(common()->DmaAdapter, r.DmaAdapter);
        EXPECT_EQ(nic_->AddDeviceContext->VectorBudget, budget) << "the bus connects the interrupts";
        EXPECT_EQ(common()->Identity[VBD_IDENTITY_CONG_CHANNEL_SHIFT], 2);
        ULONG mask;
        // The identity block is a byte array, so the 32-bit mask is copied out and not read
        // through a cast pointer. Only the G9 row expects it to be nonzero.
        memcpy(&mask, common()->Identity + VBD_IDENTITY_FL_DB_MASK, sizeof(mask));
        EXPECT_EQ(mask, gen.fl_doorbell_mask);
        EXPECT_EQ(nic_->IdentityBytes[0], 2);
        EXPECT_EQ(nic_->IdentityBytes[1], 4);

        // Ranges and queue parameters.
        EXPECT_EQ(common()->TidTables, bus_->tids());
        // The whole record can be compared at once because its size equals the word count of the
        // configuration's ranges, as the static_assert at the top makes sure. The single fields
        // that follow show that the words landed under the right names.
        EXPECT_EQ(memcmp(&common()->ResourceRanges, config.resource_ranges, sizeof(NicResourceRanges)), 0);
        EXPECT_EQ(common()->ResourceRanges.Rqt.Start, 0x01100000u);
        EXPECT_EQ(common()->ResourceRanges.QpId.Size, 1024u);
        EXPECT_EQ(common()->ResourceRanges.L2tSize, 4096u);
        USHORT timers[6];
        memcpy(timers, common()->QueueParameters + VBD_QPARAM_HOLDOFF_TIMERS, sizeof(timers));
        EXPECT_TRUE(std::equal(timers, timers + 6, config.adapter.holdoff_timer_us));
        EXPECT_EQ(memcmp(common()->QueueParameters + VBD_QPARAM_PKT_COUNTS, config.adapter.holdoff_count, 4), 0);
        ULONG shift;
        memcpy(&shift, common()->QueueParameters + VBD_QPARAM_PKT_SHIFT, sizeof(shift));
        EXPECT_EQ(shift, config.adapter.packet_shift);

        // VI, MAC and port.
        lld_port* port = &common()->LldPort;
        // The VI can be set up only after the attach: it is requested from the bus, and its key
        // slot and port ids come from the parameters and the record that the attach left behind.
        ASSERT_EQ(G7Nic_InitializeVI(nic_, port), STATUS_SUCCESS);
        EXPECT_EQ(port->ViId, config.first_vi_id);
        EXPECT_EQ(bus_->AllocatedVis(), (std::vector<USHORT>{config.first_vi_id}));
        EXPECT_EQ(port->RssSize, config.rss_table_size);
        EXPECT_EQ(port->RssKeySlot, config.rss_key_slot);
        EXPECT_EQ(memcmp(port->ViMacAddress, config.mac_address, 6), 0);
        EXPECT_EQ(memcmp(port->PermanentMacAddress, config.mac_address, 6), 0);
        EXPECT_EQ(port->PortChannel[1], config.port_ids[VBD_PORT_ID_MODULE_TYPE]);
        EXPECT_EQ(port->VfValid, 0);
        UCHAR mac[6] = {};
        EXPECT_EQ(G7Nic_VbdGetPortInfo(common(), 1500, mac), 0);
        EXPECT_EQ(memcmp(mac, config.mac_address, 6), 0);
        EXPECT_EQ(common()->SecondViId, 0);
        EXPECT_EQ(G7Nic_VbdGetPortStatus(common()), 0);
        EXPECT_EQ(port->Link.SpeedMbps, gen.link_speed_mbps);
        EXPECT_EQ(port->Link.LinkUp, 1);

        // Release: the VI back, no callback left, detached, nothing the device objected to.
        EXPECT_EQ(G7Nic_FreeVI(nic_, port), STATUS_SUCCESS);
        EXPECT_EQ(G7Nic_ReleaseVbdAccess(nic_), STATUS_SUCCESS);
        EXPECT_FALSE(bus_->attached());
        EXPECT_TRUE(bus_->AllocatedVis().empty());
        for (ULONG kind = 0; kind < VBD_CALLBACK_KIND_COUNT; kind++)
            EXPECT_FALSE(bus_->EventCallback(kind).has_value()) << kind;
        // The log still holds the commands since the attach, and none of them may have been
        // answered with an error, which the bus reports as a negative result.
        for (const auto& c : bus_->Commands()) EXPECT_GE(c.result, 0) << "command " << c.code;
        EXPECT_TRUE(bus_->adapter().Faults().empty());
        // The same order as in TearDown: context, NDIS adapter, bus child. The pointers are set to
        // null so that neither the next round nor TearDown touches the released objects.
        G7Nic_NicFree(nic_);
        nic_ = nullptr;
        g7::NdisRemoveDevice(adapter_);
        adapter_ = nullptr;
        bus_.reset();
    }
}

// The adapter's memory goes to the bus's node only when the machine has distinct nodes.
TEST_F(BusAttachTest, PreferredNodeIsTheRecordsUnlessNodesAreInterleaved)
{
    struct Case {
        int machine_nodes;
        USHORT record_node;
        ULONG expected;
    };
    // With two nodes the record's node is taken as it is, 1 or 0. With a single node, a record
    // naming node 1 must still give 0.
    for (const Case& c : {Case{2, 1, 1}, Case{2, 0, 0}, Case{1, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.machine_nodes << " nodes, record node " << c.record_node);
        // The number of nodes is set when the machine boots, so the machine made by SetUp is taken
        // down and another is booted for each case. Boot replaces SetUp here, so the driver has to
        // be loaded again by hand.
        TearDown();
        nic_ = nullptr;
        adapter_ = nullptr;
        g7::MachineConfig machineConfig;
        machineConfig.numa_nodes = c.machine_nodes;
        Boot(machineConfig);
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        g7::BusChildConfig config = Config();
        config.numa_node = c.record_node;
        Make(config);
        ASSERT_EQ(G7Nic_SetupVbdAccess(nic_), STATUS_SUCCESS);
        EXPECT_EQ(nic_->PreferredNumaNode, c.expected);
    }
}

TEST_F(BusAttachTest, VectorRequestAndBudget)
{
    struct Case {
        bool own_interrupts;
        USHORT granted;
        ULONG budget;
        ULONG expected_budget;
    };
    const Case cases[] = {
        {true, 3, 10, 3},    // fewer vectors than the budget: the budget follows the grant
        {true, 5, 4, 4},     // more: unchanged
        {false, 3, 10, 10},  // the bus owns the interrupts: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.own_interrupts << " " << c.granted);
        g7::BusChildConfig config = Config();
        config.own_interrupts = c.own_interrupts;
        config.vectors_granted = c.granted;
        Make(config);
        // Ask for more vectors than any grant below.
        nic_->Config.NetworkDirect = 1;
        nic_->Config.RssOrVmqPreference = 0;
        nic_->Config.MaxRxRdmaQues = 8;
        // The budget is set before the attach, which compares it with the grant: 3 vectors against
        // a budget of 10 leave 3, while 5 against 4 leave 4.
        nic_->AddDeviceContext->VectorBudget = c.budget;
        ULONG minimum = 0, wanted = 0;
        // The counts are worked out with the same function and configuration the attach uses, so
        // the next check is about how they are packed and not about their size.
        G7Nic_GetIntrVectorCounts(nic_, &minimum, &wanted);
        ASSERT_EQ(G7Nic_SetupVbdAccess(nic_), STATUS_SUCCESS);
        // One word carries both counts, the wanted one in the upper half and the minimum in the
        // lower: a minimum of 9 and 14 wanted would give 0x000E0009.
        EXPECT_EQ(bus_->Commands()[0].U32(0x20), wanted << 16 | minimum);
        EXPECT_EQ(nic_->AddDeviceContext->VectorBudget, c.expected_budget);
        G7Nic_ReleaseVbdAccess(nic_);
        TearDown();
        // TearDown has freed both objects but left the pointers. SetUp then prepares a machine
        // with the driver loaded, for the next round or, after the last one, for the closing
        // TearDown.
        nic_ = nullptr;
        adapter_ = nullptr;
        SetUp();
    }
}

TEST_F(BusAttachTest, VectorCountsFollowTheConfiguration)
{
    Make();
    PNDIS_SYSTEM_PROCESSOR_INFO_EX info = nic_->AddDeviceContext->SystemProcessorInfo;
    ASSERT_NE(info, nullptr);
    ULONG savedCores = info->NumCores;
    // Six cores are set so that the cap on RSS queues does not depend on the simulated machine;
    // without this the expected figures would change with its processor count.
    info->NumCores = 6;
    struct Case {
        const char* name;
        ULONG vmq, preference, rss, rssQueues, toe, maxToe, encap, maxNvgre, nd, umnd, maxRdma;
        ULONG minimum, wanted, rdma;
    };
    // RSS with 4 queues needs 4 + 1 = 5 vectors; 16 queues are cut to the 6 cores, giving 7; with
    // RSS off or VMQ preferred one queue counts, giving 2. Offload and encapsulation add their own
    // queues: 5 + 8 + 2 = 15. Network Direct adds 4 to the minimum, 5 + 4 = 9, and the RDMA queue
    // count to the wanted figure, 5 + 9 = 14. With only 2 RDMA queues the wanted 7 lies below the
    // minimum of 9.
    const Case cases[] = {
        {"rss 4", 0, 0, 1, 4, 0, 8, 0, 2, 0, 0, 9, 5, 5, 9},
        {"rss beyond the cores", 0, 0, 1, 16, 0, 8, 0, 2, 0, 0, 20, 7, 7, 9},
        {"rss off", 0, 0, 0, 4, 0, 8, 0, 2, 0, 0, 9, 2, 2, 9},
        {"vmq preferred", 1, 1, 1, 4, 0, 8, 0, 2, 0, 0, 9, 2, 2, 4},
        {"vmq without preference", 1, 0, 1, 4, 0, 8, 0, 2, 0, 0, 9, 5, 5, 9},
        {"toe and encapsulation", 0, 0, 1, 4, 1, 8, 1, 2, 0, 0, 9, 15, 15, 9},
        {"network direct", 0, 0, 1, 4, 0, 8, 0, 2, 1, 0, 20, 9, 14, 9},
        {"user-mode network direct, few rdma queues", 0, 0, 1, 4, 0, 8, 0, 2, 0, 1, 2, 9, 7, 2},
        {"network direct with vmq preference", 1, 1, 1, 4, 0, 8, 0, 2, 1, 0, 20, 6, 6, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NicConfig& cfg = nic_->Config;
        cfg.VmqEnable = c.vmq;
        cfg.RssOrVmqPreference = c.preference;
        cfg.RssEnable = c.rss;
        cfg.NumRssQueues = c.rssQueues;
        cfg.fEnableChimney = c.toe;
        cfg.MaxRxToeQues = c.maxToe;
        cfg.fEnableTO = c.encap;
        cfg.MaxRxNvgreQues = c.maxNvgre;
        cfg.NetworkDirect = c.nd;
        cfg.fUserModeNetworkDirect = c.umnd;
        cfg.MaxRxRdmaQues = c.maxRdma;
        ULONG minimum = 0, wanted = 0;
        G7Nic_GetIntrVectorCounts(nic_, &minimum, &wanted);
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(wanted, c.wanted);
        EXPECT_EQ(G7Nic_GetRdmaQueCount(nic_), c.rdma);
    }
    // The processor information belongs to the add-device context and not to the test, so its core
    // count is put back.
    info->NumCores = savedCores;
}

TEST_F(BusAttachTest, ReleaseWithdrawsTheCallbacksThenDetaches)
{
    Attach();
    EXPECT_EQ(G7Nic_ReleaseVbdAccess(nic_), STATUS_SUCCESS);
    // The five callbacks are withdrawn before the detach (1). In the opposite order the bus could
    // still hold a pointer into a context that is about to be freed.
    EXPECT_EQ(bus_->CommandCodes(), (std::vector<ULONG>{78, 78, 78, 78, 78, 1}));
    std::vector<ULONG> kinds;
    for (const g7::BusCommand& c : bus_->Commands())
        if (c.code == G7_REGISTER_CALLBACK) {
            kinds.push_back(c.U32(0x08));
            // A withdrawal is the same command as a registration, with the function at +0x10 and
            // the context at +0x18 both null.
            EXPECT_EQ(c.Ptr(0x10), nullptr);
            EXPECT_EQ(c.Ptr(0x18), nullptr);
        }
    EXPECT_EQ(kinds, (std::vector<ULONG>{2, 1, 3, 4, 5}));
    EXPECT_FALSE(bus_->attached());
    // The device object pointers are cleared with the detach, so the context keeps no reference to
    // a device stack it has left.
    EXPECT_EQ(nic_->PhysicalDeviceObject, nullptr);
    EXPECT_EQ(nic_->FunctionalDeviceObject, nullptr);
    EXPECT_EQ(nic_->NextLowerDeviceObject, nullptr);
    EXPECT_EQ(G7Nic_ReleaseVbdAccess(NULL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7Nic_SetupVbdAccess(NULL), STATUS_INVALID_PARAMETER);
}

TEST_F(BusAttachTest, AttachFailuresStopAndDetachAgain)
{
    struct Case {
        ULONG failing;  // command code; 0xFFFF: the interface query
        int result;
        const char* message;
        std::vector<ULONG> codes;
    };
    // The expected codes include the command that fails. A failed grant is followed by nothing,
    // since there is nothing to give back; each later failure is followed by command 1, which
    // detaches the child again. No callback (78) has been registered by then.
    const Case cases[] = {
        {0xFFFF, 0, "Vbd_AllocateResourcesForChild failed -40", {}},
        {G7_ALLOC_CHILD_RESOURCES, -16, "Vbd_AllocateResourcesForChild failed -16", {0}},
        {G7_QUERY_INFO, -22, "VBD and NDIS miniport version mismatch -22", {0, 51, 1}},
        {G7_GET_TID_INFO, -12, "G7_GET_TID_INFO failed -12", {0, 51, 52, 1}},
        {G7_GET_CHILD_PARAMS, -5, "G7_GET_CHILD_PARAMS failed -5", {0, 51, 52, 70, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Make();
        if (c.failing == 0xFFFF)
            bus_->FailQueryInterface(STATUS_NOT_SUPPORTED);
        else
            bus_->InjectCommandFailure(c.failing, c.result);
        // The caller sees the same status for each cause; the bus's own error appears only in the
        // trace message.
        EXPECT_EQ(G7Nic_SetupVbdAccess(nic_), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(bus_->CommandCodes(), c.codes);
        EXPECT_FALSE(bus_->attached());
        EXPECT_EQ(Traced(c.message), 1u);
        TearDown();
        nic_ = nullptr;
        adapter_ = nullptr;
        SetUp();
    }
}

TEST_F(BusAttachTest, ARefusedSecondAttachLeavesTheLiveRecordAsItWas)
{
    Attach();
    // A copy by value, taken while the child is attached, so that the whole record can be compared
    // after the second attempt.
    const VbdChildRecord before = nic_->ChildRecord;
    ASSERT_NE(before.DmaAdapter, nullptr);
    // The bus refuses a record that is already attached.
    EXPECT_EQ(G7Nic_SetupVbdAccess(nic_), STATUS_UNSUCCESSFUL);
    // The bus still works with this record, so a refused attach may not clear or refill it. A lost
    // command entry or DMA adapter would leave the first attachment without a way to be released,
    // which the release below puts to the test.
    EXPECT_EQ(memcmp(&nic_->ChildRecord, &before, sizeof(before)), 0);
    EXPECT_TRUE(bus_->attached());
    EXPECT_EQ(bus_->attached_record(), &nic_->ChildRecord);
    EXPECT_EQ(G7Nic_ReleaseVbdAccess(nic_), STATUS_SUCCESS);
    EXPECT_FALSE(bus_->attached());
}

// ---------------------------------------------------------------------------
// The VI.

TEST_F(BusAttachTest, InitializeViFillsThePortFromTheGrant)
{
    Attach();
    lld_port* port = &common()->LldPort;
    // A pattern in each byte shows which fields the function sets: a field it skipped would read
    // 0xEE and not zero. The link speed checked below must therefore have been cleared on purpose.
    memset(port, 0xEE, sizeof(*port));
    ASSERT_EQ(G7Nic_InitializeVI(nic_, port), STATUS_SUCCESS);
    g7::BusCommand c = Last(G7_ALLOC_VI);
    EXPECT_EQ(c.U16(0x0e), 1);
    EXPECT_NE(c.Ptr(0x10), nullptr);
    EXPECT_EQ(port->Common, common());
    EXPECT_EQ(common()->Port, port);
    EXPECT_EQ(port->ViId, kViId);
    EXPECT_EQ(port->UnicastMacIndex, 0xffff);
    EXPECT_EQ(port->RssSize, 64);
    // Record ids 0x10..0x15 at +0x28..+0x32, taken from +0x30, +0x32, +0x2a, +0x2e, +0x2a, +0x2c, +0x28.
    const UCHAR channels[7] = {0x14, 0x15, 0x11, 0x13, 0x11, 0x12, 0x10};
    // The ids take two bytes each, so +0x30 is entry (0x30 - 0x28) / 2 = 4, which is 0x14. The
    // port keeps only the low byte of each.
    EXPECT_EQ(memcmp(port->PortChannel, channels, 7), 0);
    EXPECT_EQ(port->RssKeySlot, 9u);
    EXPECT_EQ(memcmp(port->ViMacAddress, kViMac, 6), 0);
    EXPECT_EQ(memcmp(port->CurrentMacAddress, kViMac, 6), 0);
    EXPECT_EQ(memcmp(port->PermanentMacAddress, kViMac, 6), 0);
    EXPECT_EQ(port->VfNumber, 7);
    EXPECT_EQ(port->VfValid, 1);
    EXPECT_EQ(port->Link.SpeedMbps, 0u);

    // Without key slots the VI has none.
    PutU32(common()->QueueParameters + VBD_QPARAM_RSS_KEY_SLOTS, 0);
    // The slot number 9 is still in the parameters; it is the slot count of zero that makes the
    // key slot 0xFFFFFFFF.
    ASSERT_EQ(G7Nic_InitializeVI(nic_, port), STATUS_SUCCESS);
    EXPECT_EQ(port->RssKeySlot, 0xFFFFFFFFu);

    EXPECT_EQ(G7Nic_FreeVI(nic_, port), STATUS_SUCCESS);
    c = Last(G7_FREE_VI);
    EXPECT_EQ(c.U32(0x08), (ULONG)kViId);
    EXPECT_EQ(c.Ptr(0x20), &nic_->ChildRecord);
}

TEST_F(BusAttachTest, InitializeViFailsWithoutAnId)
{
    Attach();
    // Zero is refused as well as a negative error: only a positive result counts as a VI id.
    for (int result : {0, -22}) {
        SCOPED_TRACE(result);
        viResult_ = result;
        lld_port* port = &common()->LldPort;
        memset(port, 0xEE, sizeof(*port));
        EXPECT_EQ(G7Nic_InitializeVI(nic_, port), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Traced("Vbd_AllocateVi failed " + std::to_string(result)), 1u);
        // ViId is 16 bits wide, so the untouched pattern reads 0xEEEE; storing -22 would have left
        // 0xFFEA.
        EXPECT_EQ(port->ViId, 0xEEEE) << "an errno must not become the VI id";
    }
}

// ---------------------------------------------------------------------------
// Callbacks and bus events.

TEST_F(BusAttachTest, FatalErrorSetsTheStateWords)
{
    Attach();
    // Both words start from a working state, so the change to fatal and to shutdown can only come
    // from the event.
    nic_->DeviceState = G7NIC_DEV_STATE_FULLINIT;
    nic_->MiniportState = G7NIC_MP_STATE_RUNNING;
    // The event arrives at DISPATCH_LEVEL, so the handler may not wait or touch pageable memory.
    EXPECT_EQ(bus_->FireEvent(VbdCallbackFatalError, NULL, DISPATCH_LEVEL), 0);
    EXPECT_EQ(nic_->DeviceState, G7NIC_DEV_STATE_FATAL);
    EXPECT_EQ(nic_->MiniportState, G7NIC_MP_STATE_SHUTDOWN);
    EXPECT_EQ(Traced("fatal error received"), 1u);
}

TEST_F(BusAttachTest, SurpriseRemovalReplacesTheEntry)
{
    Attach();
    EXPECT_EQ(VbdCallbackHandler(VbdCallbackSurpriseRemoval, nic_, NULL), 0);
    // The record's command entry now points to a function of the driver itself. Wrappers call
    // through this entry, so commands sent later end there and no caller needs a check for a
    // removed device.
    EXPECT_EQ(nic_->ChildRecord.CommandEntry, &DummyG7BusExport);
    EXPECT_EQ(Traced("g7bus_surprise_removal received"), 1u);
    // Every later command fails without reaching the bus; teardown still goes through.
    EXPECT_EQ(G7Nic_VbdConfigRss(common(), 1, 2, 3, 4), -22);
    // Stopping the child reports success whatever the entry answers, and the release succeeds too,
    // so a halt after the removal can run to its end. The bus still counts the child as attached,
    // and TearDown detaches it through the bus's own entry.
    EXPECT_EQ(G7Nic_VbdStopChild(common()), 0);
    EXPECT_EQ(G7Nic_ReleaseVbdAccess(nic_), STATUS_SUCCESS);
    EXPECT_EQ(bus_->CommandCount(G7_CONFIG_RSS), 0u);
    // Kinds the adapter does not handle are ignored.
    EXPECT_EQ(VbdCallbackHandler(17, nic_, NULL), 0);
}

TEST_F(BusAttachTest, DcbMessagesAreLoggedWhateverQos)
{
    Attach();
    // The message belongs to the DCBX trace category, so that category is switched on before the
    // events are fired.
    WindbgTraceFlags |= TRACE_FLAG_DCBX;
    UCHAR message[32] = {};
    for (ULONG qos : {0u, 1u}) {
        nic_->Config.QOSEnable = qos;
        // The message is logged with QoS off and on alike, so two rounds give a count of two.
        EXPECT_EQ(bus_->FireEvent(VbdCallbackDcbMessage, message, DISPATCH_LEVEL), 0);
    }
    EXPECT_EQ(Traced("DCB Messages received"), 2u);
}

// The link hook is a plain function pointer without a context argument, so the recorder reaches
// the test through these globals.
NicCtx* g_linkAdapter;
std::vector<std::vector<ULONG>> g_linkChanges;
// Records one row per change: whether the CommonCtx is the one expected, the port index, the link
// state, the pause bits, and the speed as it stands in the link block at the time of the call.
void RecordLinkChange(CommonCtx* Common, ULONG PortIndex, UCHAR LinkUp, UCHAR PauseBits)
{
    // The block is written before the change is reported.
    g_linkChanges.push_back({Common == &g_linkAdapter->Common ? 1u : 0u, PortIndex, LinkUp, PauseBits,
                             Common->LldPort.Link.SpeedMbps});
}

TEST_F(BusAttachTest, LinkCallbackUpdatesTheBlockUnderTheLinkLock)
{
    Attach();
    ASSERT_EQ(G7Nic_VbdRegisterLinkCallback(common()), 0);
    g7::BusCommand c = Last(G7_REGISTER_LINK_CALLBACK);
    EXPECT_EQ(c.Ptr(0x08), reinterpret_cast<const void*>(&G7Nic_LinkStateCallback));
    EXPECT_EQ(c.Ptr(0x10), nic_);

    // Only LinkChanged is replaced; the other operations stay those of the adapter. The table is a
    // local variable, so NicModeOps must point elsewhere again before the test returns and
    // TearDown runs.
    NIC_MODE_OPS recording = *nic_->NicModeOps;
    recording.LinkChanged = &RecordLinkChange;
    nic_->NicModeOps = &recording;
    g_linkAdapter = nic_;
    // The list outlives a single test, so it is emptied before the events to keep the count of two
    // valid.
    g_linkChanges.clear();
    EXPECT_EQ(bus_->FireLink(25000, 1, 3, DISPATCH_LEVEL), 0);
    EXPECT_EQ(bus_->FireLink(0, 0, 0, PASSIVE_LEVEL), 0);
    nic_->NicModeOps = SelectNicModeOps(0);
    const VbdLinkBlock& link = common()->LldPort.Link;
    EXPECT_EQ(link.SpeedMbps, 0u);
    EXPECT_EQ(link.LinkUp, 0);
    ASSERT_EQ(g_linkChanges.size(), 2u);
    // The last value, 25000, is read from the link block inside the hook, which shows that the
    // block was updated before the hook was called. 0x11 is the port index from the second port
    // id.
    EXPECT_EQ(g_linkChanges[0], (std::vector<ULONG>{1, 0x11, 1, 3, 25000}));
    EXPECT_EQ(g_linkChanges[1], (std::vector<ULONG>{1, 0x11, 0, 0, 0}));
    EXPECT_EQ(G7Nic_LinkStateCallback(NULL, 1, 1, 1), -1);
}

TEST_F(BusAttachTest, LinkCallbackTakesTheLinkLock)
{
    // EXPECT_DEATH runs its block in a child process, so the lock taken there is not held in this
    // one and TearDown goes on as usual.
    Attach();
    // A reader holding the lock: the callback must wait for it (here: its owner
    // acquiring it again is caught).
    EXPECT_DEATH(
        {
            KIRQL irql;
            KeAcquireSpinLock(&nic_->LinkLock, &irql);
            G7Nic_LinkStateCallback(nic_, 1000, 1, 0);
        },
        "acquired again");
}

TEST_F(BusAttachTest, UldCallbacksRegisterAndWithdraw)
{
    Attach();
    // The callbacks are registered with this context but not called, so any address that is not
    // null will do for the comparison below.
    nic_->UldContext = reinterpret_cast<xriw_uld_context*>(&tidTablesStandIn_);
    G7Nic_RegisterUldCallbacks(nic_);
    EXPECT_EQ(bus_->CommandCodes(), (std::vector<ULONG>{67, 68}));
    auto doorbell = bus_->DoorbellCallbacks();
    ASSERT_TRUE(doorbell.has_value());
    EXPECT_EQ(doorbell->resume, &G7Nic_EnableTxDoorbells);
    EXPECT_EQ(doorbell->hold, &G7Nic_DisableTxDoorbells);
    EXPECT_EQ(doorbell->resync, &G7Nic_RecoverTxDoorbells);
    EXPECT_EQ(doorbell->context, nic_);
    auto control = bus_->UldControlCallback();
    ASSERT_TRUE(control.has_value());
    // The two function pointers are compared as plain addresses, so their declared types need not
    // agree.
    EXPECT_EQ(reinterpret_cast<void*>(control->fn), reinterpret_cast<void*>(&xriw_uld_control));
    EXPECT_EQ(control->context, nic_->UldContext);

    G7Nic_DeregisterUldCallbacks(nic_);
    EXPECT_FALSE(bus_->DoorbellCallbacks().has_value());
    EXPECT_FALSE(bus_->UldControlCallback().has_value());
    // The two withdrawals differ: the doorbell command still names the adapter at +0x28, while the
    // control command is zero after the eight bytes of the child handle.
    EXPECT_EQ(Last(G7_REGISTER_DB_CALLBACKS).Ptr(0x28), nic_);
    g7::BusCommand withdraw = Last(G7_REGISTER_ULD_CONTROL);
    EXPECT_TRUE(std::all_of(withdraw.block.begin() + 8, withdraw.block.end(), [](uint8_t b) { return b == 0; }));
}

// ---------------------------------------------------------------------------
// The IP-filter table.

// An adapter attached to its bus child, with the filter table the bus shares (no queues:
// a delete it sends goes nowhere, so the tests hold entries that need none, or answer
// the delete themselves).
class IpFilterTest : public BusAttachTest {
protected:
    void SetUp() override
    {
        BusAttachTest::SetUp();
        Attach();
        // The bus's own tables, not the stand-in this fixture's command 52 answers.
        common()->TidTables = bus_->tids();
        // No VI is allocated in these tests. The id is set by hand because the MAC filter command
        // carries it.
        common()->LldPort.ViId = kViId;
        // A row holds nothing when its three ids have the unused value; a test then fills just the
        // ids it needs.
        for (NicIpFilterRow& row : nic_->IpFilters) {
            row.Ipv4FilterId = row.Ipv6FilterId = row.MacEntryIndex = G7NIC_IP_FILTER_UNUSED;
        }
        ASSERT_NE(tids(), nullptr);
    }

    tid_tables* tids() { return common()->TidTables; }
    // Returns the driver's own entry for a filter id, so a test can set the state the removal will
    // find there.
    filter_entry* Entry(ULONG id) { return G7Nic_FilterEntry(common(), id); }
    // Marks filter ids taken as the control device's set would have.
    void Take(ULONG id, ULONG count) { tids()->ftid_bmap[0] |= ((1u << count) - 1) << id; }
};

// Timer DPC that plays the reply handler. Its context is the filter entry; it clears the pending
// bit alone and leaves the valid bit as it was.
void ClearPending(PKDPC, PVOID Context, PVOID, PVOID)
{
    // The reply handler runs on another processor while the driver polls.
    InterlockedAnd(&static_cast<filter_entry*>(Context)->State, ~static_cast<LONG>(FILTER_STATE_PENDING));
}

// A reply for the entry in `ms` milliseconds of machine time.
struct ReplyLater {
    // The timer and the DPC live in this object, so it must exist until the timer has fired. The
    // tests declare it before the removal that waits for it and in the same scope.
    KTIMER timer;
    KDPC dpc;
    ReplyLater(filter_entry* Entry, LONGLONG ms)
    {
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, &ClearPending, Entry);
        LARGE_INTEGER due;
        // A negative due time is relative and counts units of 100 ns: 1 ms is -10 * 1000 * 1 =
        // -10000.
        due.QuadPart = -10 * 1000 * ms;
        KeSetTimer(&timer, due, &dpc);
    }
};

TEST_F(IpFilterTest, EmptyTableSendsNothing)
{
    _RemoveIpFilters(nic_);
    EXPECT_EQ(tids()->ftid_bmap[0], 0u);
    EXPECT_EQ(bus_->CommandCount(G7_FREE_MAC_FILT), 0u);
    EXPECT_EQ(Traced("stopped"), 0u);
}

TEST_F(IpFilterTest, RowsAreRemovedFreedAndReset)
{
    // Row 7 has all three kinds of entry and row 100 only an IPv6 filter, so the removal must
    // handle each id separately and go on past unused rows.
    NicIpFilterRow& row = nic_->IpFilters[7];
    row.Ipv4FilterId = 5;
    row.Ipv6FilterId = 8;
    row.MacEntryIndex = 33;
    memcpy(row.MacAddress, kViMac, 6);
    nic_->IpFilters[100].Ipv6FilterId = 12;
    // An IPv4 filter takes one id and an IPv6 filter four in a row: bit 5 is 0x20, bits 8 to 11
    // are 0xF00 and bits 12 to 15 are 0xF000, so the map starts at 0xFF20.
    Take(5, 1);
    Take(8, 4);
    Take(12, 4);
    // Filter 5 still waits for a reply (its delete is out): the removal leaves the entry
    // to that reply and waits for it before the id goes back.
    Entry(5)->State = FILTER_STATE_VALID | FILTER_STATE_PENDING;
    ReplyLater reply(Entry(5), 1);
    const UCHAR* sentAddress = nullptr;
    bus_->SetCommandHandler(G7_FREE_MAC_FILT, [&](g7::BusChild&, ULONG, void* block) {
        auto* b = static_cast<VbdCmdBlock*>(block);
        // The pointer at +0x30 leads to an array of addresses, so one more step gives the first
        // address itself.
        sentAddress = *static_cast<const UCHAR* const*>(VbdCmdGetPtr(b, 0x30));
        // The index has to be checked inside the handler: by the time the removal returns, the row
        // has been reset and the same pointer leads to the unused value.
        EXPECT_EQ(*static_cast<ULONG*>(VbdCmdGetPtr(b, 0x38)), 33u);
        // The bus refuses the command, and the row must be reset all the same. The error shows
        // only in the trace.
        return -2;
    });

    _RemoveIpFilters(nic_);

    EXPECT_EQ(tids()->ftid_bmap[0], 0u);  // 5 alone, 8 and 12 as blocks of four
    ASSERT_EQ(bus_->CommandCount(G7_FREE_MAC_FILT), 1u);
    g7::BusCommand c = Last(G7_FREE_MAC_FILT);
    EXPECT_EQ(c.U32(0x08), (ULONG)kViId);
    EXPECT_EQ(c.U32(0x0c), 1u);
    // The bus was given the address of the row's own MAC field and not of a copy, so the row may
    // be cleared only after the command has returned.
    EXPECT_EQ(sentAddress, row.MacAddress);
    EXPECT_EQ(c.Ptr(0x38), &row.MacEntryIndex);
    EXPECT_EQ(row.Ipv4FilterId, G7NIC_IP_FILTER_UNUSED);
    EXPECT_EQ(row.Ipv6FilterId, G7NIC_IP_FILTER_UNUSED);
    EXPECT_EQ(row.MacEntryIndex, G7NIC_IP_FILTER_UNUSED);
    const UCHAR zero[6] = {};
    EXPECT_EQ(memcmp(row.MacAddress, zero, 6), 0);
    EXPECT_EQ(nic_->IpFilters[100].Ipv6FilterId, G7NIC_IP_FILTER_UNUSED);
    EXPECT_EQ(Traced("G7Nic_RemoveFilter returned -16"), 0u);
    EXPECT_EQ(Traced("G7_FREE_MAC_FILT returned -2"), 1u);
    EXPECT_EQ(Traced("Filter:5(ipv4) stopped"), 1u);
    EXPECT_EQ(Traced("Filter:8(ipv6) stopped"), 1u);
    EXPECT_EQ(Traced("Filter:12(ipv6) stopped"), 1u);
}

TEST_F(IpFilterTest, RemovalWaitsForThePendingReply)
{
    nic_->IpFilters[0].Ipv4FilterId = 4;
    Take(4, 1);
    Entry(4)->State = FILTER_STATE_VALID | FILTER_STATE_PENDING;
    ReplyLater reply(Entry(4), 1);
    ULONG64 start = machine().Now();
    _RemoveIpFilters(nic_);
    ULONG64 waited = machine().Now() - start;
    // The reply is due after 1 ms, or 10000 units of 100 ns. A shorter wait would mean the id was
    // freed before the reply; the upper bound of 2 ms shows that the polling notices it soon.
    EXPECT_GE(waited, 1000u * 10);  // 100 ns units
    EXPECT_LT(waited, 2000u * 10);
    EXPECT_EQ(tids()->ftid_bmap[0], 0u);
    EXPECT_EQ(Traced("still pending"), 0u);
}

TEST_F(IpFilterTest, RemovalGivesUpOnAReplyThatNeverComes)
{
    nic_->IpFilters[3].Ipv4FilterId = 6;
    Take(6, 1);
    // No reply is arranged, so the pending bit stays set and only the time limit can end the wait.
    Entry(6)->State = FILTER_STATE_VALID | FILTER_STATE_PENDING;
    ULONG64 start = machine().Now();
    _RemoveIpFilters(nic_);
    ULONG64 waited = machine().Now() - start;
    EXPECT_GE(waited, 10'000'000u);  // one second
    EXPECT_LT(waited, 11'000'000u);
    EXPECT_EQ(Traced("Filter:6 still pending after 1000000 us"), 1u);
    // After the limit the id is freed and the row reset as if the reply had come, so one lost
    // reply does not stop the rest of the removal.
    EXPECT_EQ(tids()->ftid_bmap[0], 0u);
    EXPECT_EQ(nic_->IpFilters[3].Ipv4FilterId, G7NIC_IP_FILTER_UNUSED);
}

TEST_F(IpFilterTest, FlushFiltersSendsItsCommandThenEmptiesTheTable)
{
    nic_->IpFilters[1].Ipv4FilterId = 2;
    // The flush fails on the bus. Its error is returned, yet the table is emptied just as after a
    // success.
    bus_->SetCommandResult(G7_FLUSH_FILTERS, -5);
    EXPECT_EQ(G7Nic_VbdFlushFilters(common()), -5);
    g7::BusCommand c = Last(G7_FLUSH_FILTERS);
    EXPECT_EQ(c.Handle(), bus_->child_handle());
    // Beyond the child handle in the first eight bytes the command carries nothing.
    EXPECT_TRUE(std::all_of(c.block.begin() + 8, c.block.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(nic_->IpFilters[1].Ipv4FilterId, G7NIC_IP_FILTER_UNUSED);
    EXPECT_EQ(Traced("Filter:2(ipv4) stopped"), 1u);
}

// ---------------------------------------------------------------------------
// QoS classification elements, the register block.

TEST(QosClassification, AppendsWhenTheElementFits)
{
    // NDIS's parameter record: the element count at 40, the element size at 44 and the
    // first element's offset at 48.
    alignas(8) UCHAR buffer[64 + 32] = {};
    // The record's own size, at byte 2, starts at 64, where the elements begin. The buffer has 32
    // bytes after that, room for exactly two elements of 16.
    USHORT size = 64;
    memcpy(buffer + 2, &size, 2);
    PutU32(buffer + 36, 0xA5);  // PfcEnable, which the append must leave alone
    PutU32(buffer + 44, 16);    // element size
    PutU32(buffer + 48, 64);    // first element offset
    _AppendQosClassificationElement(buffer, sizeof(buffer), 1, 0x8906, 2, 3);
    _AppendQosClassificationElement(buffer, sizeof(buffer), 4, 5, 6, 7);
    // Each element starts with a type byte, a revision byte and a 16-bit size of 0x0010. Four zero
    // bytes follow, then the four arguments as 16-bit values with the low byte first, so 0x8906
    // appears as 06 89 in the first element.
    const UCHAR second[16] = {0xB7, 0x01, 0x10, 0x00, 0, 0, 0, 0, 4, 0, 5, 0, 6, 0, 7, 0};
    EXPECT_EQ(memcmp(buffer + 80, second, 16), 0);
    const UCHAR first[16] = {0xB7, 0x01, 0x10, 0x00, 0, 0, 0, 0, 1, 0, 0x06, 0x89, 2, 0, 3, 0};
    EXPECT_EQ(memcmp(buffer + 64, first, 16), 0);
    memcpy(&size, buffer + 2, 2);
    // The record's size grows by 16 with each element, 64 + 2 * 16 = 96, and the count at byte 40
    // rises to 2.
    EXPECT_EQ(size, 64 + 32);
    EXPECT_EQ(buffer[40], 2);
    EXPECT_EQ(buffer[36], 0xA5);

    // Full: nothing changes.
    UCHAR before[sizeof(buffer)];
    memcpy(before, buffer, sizeof(buffer));
    // A third element would end at 96 + 16 = 112, beyond the 96 bytes of the buffer. The whole
    // buffer is compared, so a changed count or size would be seen as well.
    _AppendQosClassificationElement(buffer, sizeof(buffer), 9, 9, 9, 9);
    EXPECT_EQ(memcmp(before, buffer, sizeof(buffer)), 0);
}

class ReadLog : public g7::RegisterWindowHandler {
public:
    ULONG64 ReadRegister(ULONG offset, int) override
    {
        reads.push_back(offset);
        // The value depends on the offset and on the position in the sequence, so two reads of one
        // register differ: 0x7df8 gives 96744 + 3 as the third read and 96744 + 4 as the fourth.
        return offset * 3 + reads.size();
    }
    void WriteRegister(ULONG, ULONG64, int) override { ADD_FAILURE() << "unexpected register write"; }
    std::vector<ULONG> reads;
};

TEST_F(BusAttachTest, RegisterBlockReadsItsSevenWords)
{
    Make();
    ReadLog log;
    PUCHAR window = g7::MapRegisterWindow(machine(), 0x10000, &log);
    nic_->Common.RegisterWindow = window;
    ULONG out[7] = {};
    // A window that ends before the last register is read nowhere.
    nic_->Common.RegisterWindowLength = 0x7e04;
    EXPECT_EQ(G7Nic_ReadRegBlock(common(), out), -22);
    EXPECT_TRUE(log.reads.empty());
    nic_->Common.RegisterWindowLength = 0x10000;
    EXPECT_EQ(G7Nic_ReadRegBlock(common(), out), 0);
    g7::UnmapRegisterWindow(window);
    // 0x7df8 is read twice in a row, so seven words come from six registers. The order is checked
    // along with the offsets.
    const std::vector<ULONG> offsets = {0x7df0, 0x7df4, 0x7df8, 0x7df8, 0x7dfc, 0x7e00, 0x7e04};
    EXPECT_EQ(log.reads, offsets);
    for (ULONG i = 0; i < 7; i++) EXPECT_EQ(out[i], offsets[i] * 3 + i + 1);
}

// ---------------------------------------------------------------------------
// The one-command wrappers: each row's block, byte for byte.

struct Field {
    // One expected value in a command block. The lowest width bytes of value are copied to offset,
    // which relies on the low byte coming first in memory.
    ULONG offset;
    ULONG width;  // bytes
    ULONG64 value;
};

// A wrapper call, the command code it must send and the fields it must fill. Bytes that no field
// names must be zero.
struct WrapperCase {
    const char* name;
    std::function<int(CommonCtx*)> call;
    ULONG code;
    std::vector<Field> fields;
};

// The calls in the table capture nothing, so the objects they pass need static storage. The table
// also holds their addresses as expected field values.
UCHAR g_buffer[4][64];
const UCHAR* const g_addresses[2] = {g_buffer[0], g_buffer[1]};
ULONG g_indexes[2];
ULONG64 g_hash;
const USHORT g_queueIds[4] = {1, 2, 3, 4};
const ULONG g_key[10] = {};
ULONG g_fwIds[2] = {0x04010000, 0x04200000};
ULONG g_fwValues[2];
ULONG64 g_dbOffset;
ULONG g_dbQueue;
// The wrapper should take the words at 0 and 8, giving 1 and 2 in the block. The 0xAA bytes
// between them would show up if it copied the record as a whole.
UCHAR g_mdio[16] = {1, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 2, 0, 0, 0};

ULONG64 P(const void* p) { return reinterpret_cast<ULONG64>(p); }

TEST_F(BusAttachTest, EveryWrapperBuildsItsBlock)
{
    Attach();
    CommonCtx* cc = common();
    const ULONG64 record = P(&nic_->ChildRecord);
    const ULONG64 link = P(&cc->LldPort.Link);
    // Some arguments do not go out in the order they are passed: EnableVi puts 0x11 at +0x1b and
    // 0x22 at +0x1a. Others are not sent at all: of 1, 2, 3 and the count, QueryFwParams sends
    // only the count. Since unnamed bytes must be zero, an argument sent by mistake fails its row.
    const std::vector<WrapperCase> cases = {
        {"FwMailbox", [](CommonCtx* c) { return G7Nic_VbdFwMailbox(c, 9, g_buffer[0], 64, g_buffer[1]); },
         4, {{0x08, 8, P(g_buffer[0])}, {0x10, 4, 64}, {0x18, 8, P(g_buffer[1])}}},
        {"EnableVi", [](CommonCtx* c) { return G7Nic_VbdEnableVi(c, 0x1234, 0x11, 0x22, 0x33); },
         7, {{0x08, 4, 0x1234}, {0x1b, 1, 0x11}, {0x1a, 1, 0x22}, {0x1c, 1, 0x33}, {0x20, 8, record}}},
        {"StopChild", [](CommonCtx* c) { return G7Nic_VbdStopChild(c); }, 11, {}},
        {"SetRxMode", [](CommonCtx* c) { return G7Nic_VbdSetRxMode(c, 3, 1500, -1, 0, 1, 2, 1); },
         12, {{0x08, 4, 3}, {0x0c, 4, 1500}, {0x10, 4, 0xFFFFFFFF}, {0x14, 4, 0}, {0x18, 4, 1}, {0x1c, 4, 2},
              {0x20, 1, 1}}},
        {"AllocMacFilt",
         [](CommonCtx* c) { return G7Nic_VbdAllocMacFilt(c, 3, 1, 2, 1, g_addresses, g_indexes, &g_hash); },
         13, {{0x08, 4, 3}, {0x0c, 1, 1}, {0x10, 4, 2}, {0x14, 1, 1}, {0x30, 8, P(g_addresses)},
              {0x38, 8, P(g_indexes)}, {0x40, 8, P(&g_hash)}}},
        {"SetRssTable", [](CommonCtx* c) { return G7Nic_VbdSetRssTable(c, 3, 8, 64, 4, g_queueIds); },
         15, {{0x08, 4, 3}, {0x0c, 4, 8}, {0x10, 4, 64}, {0x14, 4, 4}, {0x30, 8, P(g_queueIds)}}},
        {"ConfigRss", [](CommonCtx* c) { return G7Nic_VbdConfigRss(c, 3, 0x1F, 17, 0x40); },
         16, {{0x08, 4, 3}, {0x0c, 4, 0x1F}, {0x10, 4, 17}, {0x14, 4, 0x40}}},
        {"SetRssKey", [](CommonCtx* c) { return G7Nic_VbdSetRssKey(c, 9, g_key); }, 17,
         {{0x08, 4, 9}, {0x30, 8, P(g_key)}}},
        {"ReadIndirectRegs",
         [](CommonCtx* c) { return G7Nic_VbdReadIndirectRegs(c, 0x7e50, 0x7e54, (PULONG)g_buffer[0], 4, 0x5c); },
         22, {{0x08, 4, 0x7e50}, {0x0c, 4, 0x7e54}, {0x10, 4, 4}, {0x14, 4, 0x5c}, {0x18, 8, P(g_buffer[0])}}},
        {"Diag30", [](CommonCtx* c) { return G7Nic_VbdDiag30(c, 0x1000, 8, g_buffer[0]); }, 30,
         {{0x08, 4, 0x1000}, {0x0c, 4, 8}, {0x30, 8, P(g_buffer[0])}}},
        {"Diag31", [](CommonCtx* c) { return G7Nic_VbdDiag31(c, g_buffer[0], NULL); }, 31,
         {{0x30, 8, P(g_buffer[0])}}},
        {"Diag32", [](CommonCtx* c) { return G7Nic_VbdDiag32(c, g_buffer[0], g_buffer[1]); }, 32,
         {{0x30, 8, P(g_buffer[0])}, {0x38, 8, P(g_buffer[1])}}},
        {"Diag33", [](CommonCtx* c) { return G7Nic_VbdDiag33(c, g_buffer[0], g_buffer[1], g_buffer[2]); }, 33,
         {{0x30, 8, P(g_buffer[0])}, {0x38, 8, P(g_buffer[1])}, {0x40, 8, P(g_buffer[2])}}},
        {"Diag34", [](CommonCtx* c) { return G7Nic_VbdDiag34(c, 5, g_buffer[0], 16); }, 34,
         {{0x08, 4, 5}, {0x0c, 4, 16}, {0x30, 8, P(g_buffer[0])}}},
        {"Diag35", [](CommonCtx* c) { return G7Nic_VbdDiag35(c, 6, g_buffer[0], 12); }, 35,
         {{0x08, 4, 6}, {0x0c, 4, 12}, {0x30, 8, P(g_buffer[0])}}},
        {"Diag36", [](CommonCtx* c) { return G7Nic_VbdDiag36(c, g_buffer[0]); }, 36, {{0x30, 8, P(g_buffer[0])}}},
        {"Diag38", [](CommonCtx* c) { return G7Nic_VbdDiag38(c, g_buffer[0]); }, 38, {{0x30, 8, P(g_buffer[0])}}},
        {"Diag39", [](CommonCtx* c) { return G7Nic_VbdDiag39(c, g_buffer[0], 40); }, 39,
         {{0x08, 4, 40}, {0x30, 8, P(g_buffer[0])}}},
        {"Diag40", [](CommonCtx* c) { return G7Nic_VbdDiag40(c, g_buffer[0], 44); }, 40,
         {{0x08, 4, 44}, {0x30, 8, P(g_buffer[0])}}},
        {"Diag42", [](CommonCtx* c) { return G7Nic_VbdDiag42(c, 2, g_buffer[0], 1024, g_buffer[1]); }, 42,
         {{0x30, 8, P(g_buffer[0])}, {0x38, 8, P(g_buffer[1])}}},
        {"ReadHwContext", [](CommonCtx* c) { return G7Nic_VbdReadHwContext(c, 77, 1, g_buffer[0]); }, 49,
         {{0x08, 4, 77}, {0x0c, 4, 1}, {0x30, 8, P(g_buffer[0])}}},
        {"ReadHwContextMbox", [](CommonCtx* c) { return G7Nic_VbdReadHwContextMbox(c, 4, 78, 0, g_buffer[0]); },
         49, {{0x08, 4, 78}, {0x0c, 4, 0}, {0x30, 8, P(g_buffer[0])}}},
        {"Diag50", [](CommonCtx* c) { return G7Nic_VbdDiag50(c, g_buffer[0], g_buffer[1], g_buffer[2], 0x55); },
         50, {{0x30, 8, P(g_buffer[0])}, {0x38, 8, P(g_buffer[1])}, {0x40, 8, P(g_buffer[2])}, {0x48, 8, 0x55}}},
        {"QueryInfo", [](CommonCtx* c) { return G7Nic_VbdQueryInfo(c, g_buffer[0], 1); }, 51,
         {{0x08, 4, 1}, {0x30, 8, P(g_buffer[0])}}},
        {"SetPause", [](CommonCtx* c) { return G7Nic_VbdSetPause(c, 0, 0, 0x21, 0x22, 0x23); }, 53,
         {{0x08, 1, 0x22}, {0x0c, 1, 0x21}, {0x10, 1, 0x23}}},
        {"Diag54", [](CommonCtx* c) { return G7Nic_VbdDiag54(c, g_buffer[0]); }, 54, {{0x30, 8, P(g_buffer[0])}}},
        {"Diag55", [](CommonCtx* c) { return G7Nic_VbdDiag55(c, g_buffer[0]); }, 55, {{0x30, 8, P(g_buffer[0])}}},
        {"QueryFwParams",
         [](CommonCtx* c) { return G7Nic_VbdQueryFwParams(c, 1, 2, 3, 2, g_fwIds, g_fwValues); }, 60,
         {{0x08, 4, 2}, {0x30, 8, P(g_fwIds)}, {0x38, 8, P(g_fwValues)}}},
        {"SetFwParams", [](CommonCtx* c) { return G7Nic_VbdSetFwParams(c, 1, 2, 3, 1, g_fwIds, g_fwValues); },
         61, {{0x08, 4, 1}, {0x30, 8, P(g_fwIds)}, {0x38, 8, P(g_fwValues)}}},
        {"ReadMemWindow", [](CommonCtx* c) { return G7Nic_VbdReadMemWindow(c, 2, 0x800, 64, g_buffer[0]); }, 62,
         {{0x08, 4, 2}, {0x0c, 4, 0x800}, {0x10, 4, 64}, {0x30, 8, P(g_buffer[0])}}},
        {"GetPortStatus", [](CommonCtx* c) { return G7Nic_VbdGetPortStatus(c); }, 63, {{0x30, 8, link}}},
        {"ReadMemory", [](CommonCtx* c) { return G7Nic_VbdReadMemory(c, 0x4000, 8, g_buffer[0]); }, 65,
         {{0x08, 4, 0x4000}, {0x0c, 4, 8}, {0x30, 8, P(g_buffer[0])}}},
        {"ReadMemType", [](CommonCtx* c) { return G7Nic_VbdReadMemType(c, 3, 0x100, 32, g_buffer[0]); }, 69,
         {{0x08, 4, 3}, {0x0c, 4, 0x100}, {0x10, 4, 32}, {0x30, 8, P(g_buffer[0])}}},
        {"MdioAccess", [](CommonCtx* c) { return G7Nic_VbdMdioAccess(c, g_mdio, g_buffer[0]); }, 79,
         {{0x08, 4, 1}, {0x0c, 4, 2}, {0x30, 8, P(g_buffer[0])}}},
        {"Diag81", [](CommonCtx* c) { return G7Nic_VbdDiag81(c, g_buffer[0], 0x123, 4); }, 81,
         {{0x08, 4, 0x123}, {0x0c, 4, 4}, {0x30, 8, P(g_buffer[0])}}},
        {"Diag82", [](CommonCtx* c) { return G7Nic_VbdDiag82(c, 0, 4096, g_buffer[0], 1); }, 82,
         {{0x08, 4, 0}, {0x0c, 4, 4096}, {0x10, 4, 1}, {0x30, 8, P(g_buffer[0])}}},
        {"Diag84", [](CommonCtx* c) { return G7Nic_VbdDiag84(c, NULL, 0); }, 84, {}},
        {"FreeMacFilt", [](CommonCtx* c) { return G7Nic_VbdFreeMacFilt(c, 3, 2, 1, g_addresses, g_indexes); }, 85,
         {{0x08, 4, 3}, {0x0c, 4, 2}, {0x10, 1, 1}, {0x30, 8, P(g_addresses)}, {0x38, 8, P(g_indexes)}}},
        {"GetQueueDbAddr", [](CommonCtx* c) { return G7Nic_VbdGetQueueDbAddr(c, 40, 1, &g_dbOffset, &g_dbQueue); },
         86, {{0x08, 4, 40}, {0x0c, 4, 1}, {0x30, 8, P(&g_dbOffset)}, {0x38, 8, P(&g_dbQueue)}}},
        {"SetLinkParams", [](CommonCtx* c) { return G7Nic_VbdSetLinkParams(c); }, 105, {{0x30, 8, link}}},
        {"GetLinkCfg", [](CommonCtx* c) { return G7Nic_VbdGetLinkCfg(c, g_buffer[0]); }, 106,
         {{0x30, 8, P(g_buffer[0])}}},
        {"SetLinkCfg", [](CommonCtx* c) { return G7Nic_VbdSetLinkCfg(c, g_buffer[1]); }, 107,
         {{0x30, 8, P(g_buffer[1])}}},
        {"SetAddrHash", [](CommonCtx* c) { return G7Nic_VbdSetAddrHash(c, 3, 1, 1, 0x8000'0000'0000'0001ULL); },
         115, {{0x08, 4, 3}, {0x0c, 1, 1}, {0x10, 1, 1}, {0x30, 8, 0x8000'0000'0000'0001ULL}}},
        {"AllocRawMacFilt",
         [](CommonCtx* c) { return G7Nic_VbdAllocRawMacFilt(c, 3, 0x11, 0x22, 1, 2, 3, g_buffer[0], g_buffer[1]); },
         116, {{0x08, 4, 3}, {0x0c, 4, 0x11}, {0x10, 4, 0x22}, {0x14, 1, 1}, {0x18, 1, 2}, {0x1c, 1, 3},
               {0x30, 8, P(g_buffer[0])}, {0x38, 8, P(g_buffer[1])}}},
        {"FreeRawMacFilt", [](CommonCtx* c) { return G7Nic_VbdFreeRawMacFilt(c, 3, 17, 1); }, 117,
         {{0x08, 4, 3}, {0x0c, 4, 17}, {0x10, 1, 1}}},
    };
    for (const WrapperCase& w : cases) {
        SCOPED_TRACE(w.name);
        bus_->ClearCommands();
        // The answer -7 is neither success nor a value the rows use elsewhere, so a result passed
        // through can be told from one the wrapper makes up.
        bus_->SetCommandResult(w.code, -7);
        int rc = w.call(cc);
        ASSERT_EQ(bus_->CommandCount(w.code), 1u);
        // Together with the count above this shows that the wrapper sent its own command and no
        // other.
        ASSERT_EQ(bus_->Commands().size(), 1u);
        std::vector<uint8_t> expected(128, 0);
        ULONG64 handle = bus_->child_handle();
        // The first eight bytes of each block are the child handle, which the rows therefore leave
        // out.
        memcpy(expected.data(), &handle, 8);
        for (const Field& f : w.fields) memcpy(expected.data() + f.offset, &f.value, f.width);
        const std::vector<uint8_t> block = bus_->Commands()[0].block;
        for (size_t i = 0; i < 128; i++)
            EXPECT_EQ(block[i], expected[i]) << "byte +0x" << std::hex << i;
        // Wrappers return the bus's result except those that always succeed.
        static const std::vector<ULONG> kAlwaysZero = {11, 22, 42, 54, 55};
        // For the codes in the list the wrapper must return 0 although the bus answered -7; for
        // the others the -7 must come back unchanged.
        int expectedRc = std::find(kAlwaysZero.begin(), kAlwaysZero.end(), w.code) != kAlwaysZero.end() ? 0 : -7;
        EXPECT_EQ(rc, expectedRc);
        // Takes the -7 answer away again, so that it does not outlast its row. Code 49 is used by
        // two rows.
        bus_->SetCommandHandler(w.code, {});
    }
}

TEST_F(BusAttachTest, ChangeMacReachesBothVisAndAnswersForTheFirst)
{
    Attach();
    UCHAR output = 0;
    // Without a second VI, one command.
    bus_->SetCommandResult(G7_CHANGE_MAC, 12);
    // SecondViId is still zero after the attach, so one command is sent, and its positive result,
    // 12, is returned as it is.
    EXPECT_EQ(G7Nic_VbdChangeMac(common(), 3, -1, kViMac, 1, &output), 12);
    ASSERT_EQ(bus_->CommandCount(G7_CHANGE_MAC), 1u);
    g7::BusCommand c = Last(G7_CHANGE_MAC);
    EXPECT_EQ(c.U32(0x08), 3u);
    EXPECT_EQ(c.U32(0x0c), 0xFFFFFFFFu);
    EXPECT_EQ(c.U8(0x10), 1);
    EXPECT_EQ(c.Ptr(0x30), kViMac);
    EXPECT_EQ(c.Ptr(0x38), &output);

    common()->SecondViId = 9;
    struct Case {
        int first, second, expected;
    };
    // Both commands are sent in each case, even when the first fails. The first result is
    // returned, except that an error of the second replaces a success of the first: 12 and -5 give
    // -5.
    for (const Case& k : {Case{12, 13, 12}, Case{-22, 13, -22}, Case{12, -5, -5}}) {
        SCOPED_TRACE(k.first);
        bus_->ClearCommands();
        int call = 0;
        bus_->SetCommandHandler(G7_CHANGE_MAC,
                                [&](g7::BusChild&, ULONG, void*) { return call++ == 0 ? k.first : k.second; });
        EXPECT_EQ(G7Nic_VbdChangeMac(common(), 3, 4, kViMac, 0, &output), k.expected);
        auto commands = bus_->Commands();
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0].U32(0x08), 3u);
        EXPECT_EQ(commands[1].U32(0x08), 9u);
        EXPECT_EQ(commands[1].U32(0x0c), 4u);
        EXPECT_EQ(commands[1].Ptr(0x30), kViMac);
        // The second command gets an output of its own, so its answer cannot overwrite the one the
        // caller receives for the first VI.
        EXPECT_NE(commands[1].Ptr(0x38), &output);
    }
}

TEST_F(BusAttachTest, PortInfoStoresItsOutputs)
{
    Attach();
    // The outputs go through pointers in the block and have different values, so a swapped pair
    // would be noticed. Those at +0x40 and +0x48 are written too, so the wrapper must supply valid
    // addresses there.
    bus_->SetCommandHandler(G7_GET_PORT_INFO, [](g7::BusChild&, ULONG, void* block) {
        auto* b = static_cast<VbdCmdBlock*>(block);
        *static_cast<USHORT*>(VbdCmdGetPtr(b, 0x38)) = 6;
        *static_cast<USHORT*>(VbdCmdGetPtr(b, 0x40)) = 0x4142;
        *static_cast<USHORT*>(VbdCmdGetPtr(b, 0x48)) = 0x4344;
        *static_cast<UCHAR*>(VbdCmdGetPtr(b, 0x50)) = 0x51;
        *static_cast<UCHAR*>(VbdCmdGetPtr(b, 0x58)) = 0x52;
        return 0;
    });
    UCHAR mac[6] = {};
    // Set to a known value first, so that the check below can tell whether the call wrote to it.
    common()->LldPort.UnicastMacIndex = 0xffff;
    EXPECT_EQ(G7Nic_VbdGetPortInfo(common(), 9000, mac), 0);
    g7::BusCommand c = Last(G7_GET_PORT_INFO);
    EXPECT_EQ(c.U32(0x08), 9000u);
    EXPECT_EQ(c.Ptr(0x30), mac);
    EXPECT_EQ(common()->SecondViId, 6);
    // The port's exact-match MAC entry is not the second VI's id.
    EXPECT_EQ(common()->LldPort.UnicastMacIndex, 0xffff);
    EXPECT_EQ(common()->LldPort.PortNumber, 0x51);
    EXPECT_EQ(common()->LldPort.PortInfoByte, 0x52);
}

TEST_F(BusAttachTest, DiagnosticSeriesWalkTheirIndexes)
{
    Attach();
    // Both handlers share this counter, so the first command answers 0x100 and the second 0x101,
    // which shows the order of the calls.
    ULONG value = 0x100;
    for (ULONG code : {G7_DIAG_56, G7_DIAG_57})
        bus_->SetCommandHandler(code, [&value](g7::BusChild&, ULONG, void* block) {
            // These commands return their value in the block itself, at +0x08, so the wrapper has
            // to read it from there after the call.
            VbdCmdPut32(static_cast<VbdCmdBlock*>(block), 0x08, value++);
            return 0;
        });
    // Two 32-bit words for the first two commands, then eight entries of 12 bytes: 8 + 96 = 104
    // bytes.
    alignas(8) UCHAR out[8 + 8 * 12] = {};
    EXPECT_EQ(G7Nic_VbdDiag56(common(), out), 0);
    ULONG first, second;
    memcpy(&first, out, 4);
    memcpy(&second, out + 4, 4);
    EXPECT_EQ(first, 0x100u);
    EXPECT_EQ(second, 0x101u);
    auto commands = bus_->Commands();
    // One command each for the two leading words and eight for the entries; the entry commands
    // therefore start at index 2.
    ASSERT_EQ(commands.size(), 10u);
    for (ULONG i = 0; i < 8; i++) {
        EXPECT_EQ(commands[2 + i].code, (ULONG)G7_DIAG_58);
        EXPECT_EQ(commands[2 + i].U32(0x08), i);
        // Entry i is written straight into the caller's buffer: entry 7 starts at 8 + 84 = 92 and
        // ends with the buffer at 104.
        EXPECT_EQ(commands[2 + i].Ptr(0x30), out + 8 + 12 * i);
    }

    bus_->ClearCommands();
    std::vector<UCHAR> out59(128 * 8);
    EXPECT_EQ(G7Nic_VbdDiag59(common(), out59.data()), 0);
    commands = bus_->Commands();
    ASSERT_EQ(commands.size(), 128u);
    EXPECT_EQ(commands[127].U32(0x08), 127u);
    // Each of the 128 entries has two 4-byte halves with a pointer each. The last entry starts at
    // 127 * 8 = 1016 and its second half at 1020, so the series ends exactly at the 1024 bytes of
    // the buffer.
    EXPECT_EQ(commands[127].Ptr(0x30), out59.data() + 127 * 8);
    EXPECT_EQ(commands[127].Ptr(0x38), out59.data() + 127 * 8 + 4);
}

}  // namespace
}  // namespace nictest
