// The bus attachment: the commands of attach and detach, the link and the pairing it
// starts, address changes, a pairing that yields nothing, and surprise removal.
#include <algorithm>

#include "nvmf_fixture.h"

namespace nvmf_test {
namespace {

std::vector<ULONG> Codes(const std::vector<g7::BusCommand>& commands)
{
    std::vector<ULONG> codes;
    for (const auto& c : commands) codes.push_back(c.code);
    return codes;
}

TEST_F(NvmfDriverTest, AttachQueriesTheAdapterAndRegistersForSurpriseRemoval)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    machine_.Drain();
    const auto commands = bus_->Commands();
    ASSERT_GE(commands.size(), 6u);
    // Attach, adapter information, surprise-removal callback; then the link state, and
    // the link callback beside the pairing that the link-up queued as a work item.
    std::vector<ULONG> codes = Codes(commands);
    ASSERT_EQ(codes.size(), 6u);
    EXPECT_EQ(std::vector<ULONG>(codes.begin(), codes.begin() + 4),
              (std::vector<ULONG>{G7_ALLOC_CHILD_RESOURCES, G7_QUERY_INFO, G7_REGISTER_CALLBACK, G7_GET_PORT_STATUS}));
    std::sort(codes.begin() + 4, codes.end());
    EXPECT_EQ(codes[4], static_cast<ULONG>(G7_REGISTER_LINK_CALLBACK));
    EXPECT_EQ(codes[5], static_cast<ULONG>(G7_PAIR_WITH_NIC));
    EXPECT_EQ(commands[1].U32(VBD_QINFO_SELECTOR), NVME_ADAPTER_INFO_BYTES);
    EXPECT_EQ(commands[1].Ptr(VBD_QINFO_OUTPUT), ext_->Bus.AdapterInfo);
    EXPECT_EQ(commands[2].U32(VBD_REGCB_KIND), static_cast<ULONG>(VbdCallbackSurpriseRemoval));
    EXPECT_EQ(commands[2].Ptr(VBD_REGCB_CONTEXT), &ext_->Bus.Child);
    EXPECT_EQ(ext_->Bus.Attached, 1);
    EXPECT_EQ(ext_->Bus.LinkChangeContext, ext_);
    EXPECT_EQ(ext_->Self, ext_);
    EXPECT_EQ(ext_->LinkUp, 1);
    EXPECT_EQ(ext_->LinkInfoValid, 1);
    EXPECT_EQ(ext_->LinkSpeed, 100000u);
    EXPECT_EQ(ext_->NdkInterfaceIndex, if_index_);
    ASSERT_TRUE(bus_->EventCallback(VbdCallbackSurpriseRemoval));

    // The removal stops and detaches, withdrawing the callbacks first.
    bus_->ClearCommands();
    Remove();
    EXPECT_EQ(Codes(bus_->Commands()), (std::vector<ULONG>{G7_STOP_CHILD, G7_REGISTER_CALLBACK,
                                                            G7_REGISTER_LINK_CALLBACK, G7_FREE_CHILD_RESOURCES}));
    EXPECT_FALSE(bus_->attached());
}

TEST_F(NvmfDriverTest, LinkDownUnpairsAndLinkUpPairsAgain)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    machine_.Drain();
    ASSERT_EQ(ext_->NdkInterfaceIndex, if_index_);
    bus_->SetPortLink(false, 0, 0);
    machine_.Drain();
    EXPECT_EQ(ext_->LinkUp, 0);
    EXPECT_EQ(ext_->NdkInterfaceIndex, 0u);

    // An address change while the link is down pairs nothing.
    const size_t pairings = bus_->CommandCount(G7_PAIR_WITH_NIC);
    g7::AddUnicastAddress(machine_, if_index_, g7::InetAddress("10.1.0.5"), 24);
    machine_.Drain();
    EXPECT_EQ(bus_->CommandCount(G7_PAIR_WITH_NIC), pairings);
    EXPECT_EQ(ext_->NdkInterfaceIndex, 0u);

    bus_->SetPortLink(true, 25000, 0);
    machine_.Drain();
    EXPECT_EQ(bus_->CommandCount(G7_PAIR_WITH_NIC), pairings + 1);
    EXPECT_EQ(ext_->NdkInterfaceIndex, if_index_);
    EXPECT_EQ(ext_->LinkSpeed, 25000u);

    // With the link up, an address change pairs again.
    g7::AddUnicastAddress(machine_, if_index_, g7::InetAddress("10.1.0.6"), 24);
    machine_.Drain();
    EXPECT_EQ(bus_->CommandCount(G7_PAIR_WITH_NIC), pairings + 2);
    EXPECT_FALSE(Contains(TakeEvents(), "RDMA: Unable to pair up with nic function\n"));
}

TEST_F(NvmfDriverTest, APairingThatYieldsNoInterfaceIsAWarning)
{
    bus_->PairWithNetInterface(0);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    machine_.Drain();
    EXPECT_EQ(ext_->NdkInterfaceIndex, 0u);
    auto events = TakeEvents();
    ASSERT_TRUE(Contains(events, "RDMA: Unable to pair up with nic function\n"));
    for (const auto& r : g7::ErrorLogRecords(machine_)) EXPECT_NE(r.error_code, 0);
    // A failing command is the same.
    bus_->PairWithNetInterface(if_index_);
    bus_->SetCommandResult(G7_PAIR_WITH_NIC, -5);
    bus_->SetPortLink(true, 100000, 0);
    machine_.Drain();
    EXPECT_EQ(ext_->NdkInterfaceIndex, 0u);
    EXPECT_TRUE(Contains(TakeEvents(), "RDMA: Unable to pair up with nic function\n"));
}

TEST_F(NvmfDriverTest, AfterSurpriseRemovalEveryBusCommandFailsAndTheRemovalStillRuns)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    machine_.Drain();
    ASSERT_EQ(bus_->FireEvent(VbdCallbackSurpriseRemoval, nullptr, DISPATCH_LEVEL), 0);
    EXPECT_TRUE(Contains(TakeEvents(), "G7BUS_SURPRISE_REMOVAL received\n"));
    // Other kinds are not ours to act on.
    EXPECT_EQ(g7_callback_handler(VbdCallbackFatalError, &ext_->Bus.Child, nullptr), 0);
    bus_->ClearCommands();
    EXPECT_EQ(NVMeVbdNotifyStop(ext_), -22);
    EXPECT_EQ(ext_->Bus.Child.CommandEntry, &dummy_g7_bus_export);
    Remove();
    // Nothing reached the bus: the stop and the detach failed harmlessly.
    EXPECT_TRUE(bus_->Commands().empty());
}

// The adapter's release leaves nothing registered with the bus: a real bus would go on
// calling a link callback on an extension Storport has freed.
TEST_F(NvmfDriverTest, TheReleaseLeavesNoCallbackRegisteredWithTheBus)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    machine_.Drain();
    ASSERT_TRUE(bus_->LinkCallback().has_value());
    Remove();
    EXPECT_FALSE(bus_->attached());
    const std::vector<std::string> left = bus_->RegisteredAtDetach();
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(NvmfDriverTest, ALinkCallbackAtDispatchLevelOnlyStoresAndQueues)
{
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    machine_.Drain();
    ASSERT_EQ(bus_->FireLink(40000, 0, 0, DISPATCH_LEVEL), 0);
    EXPECT_EQ(ext_->LinkUp, 0);
    EXPECT_EQ(ext_->NdkInterfaceIndex, 0u);
    ASSERT_EQ(bus_->FireLink(40000, 1, 0, DISPATCH_LEVEL), 0);
    machine_.Drain();
    EXPECT_EQ(ext_->NdkInterfaceIndex, if_index_);
}

}  // namespace
}  // namespace nvmf_test
