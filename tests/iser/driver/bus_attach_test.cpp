// The bus attachment: the commands of attach and detach as the bus saw them, surprise
// removal, the pairing with the network function, the option ROM and a restart's attach.
#include <cstring>

#include "driver/bus_attach.h"
#include "driver/debug_dump.h"
#include "g7/netio.h"
#include "iser_fixture.h"

namespace iser_test {
namespace {

TEST_F(IserDriverTest, AttachAndDetachSendTheirCommandsInOrder)
{
    Start();
    // The start pairs with the network function to learn the adapter's address (none is
    // paired here, so it stays unknown), and the link found up pairs again for its
    // addresses, in a work item of its own that runs beside the rest of the start.
    EXPECT_EQ(bus_->CommandCount(G7_PAIR_WITH_NIC), 2u);
    std::vector<g7::BusCommand> commands;
    std::vector<ULONG> codes;
    for (const g7::BusCommand& c : bus_->Commands()) {
        if (c.code == G7_PAIR_WITH_NIC) continue;
        commands.push_back(c);
        codes.push_back(c.code);
    }
    ASSERT_EQ(codes, (std::vector<ULONG>{G7_ALLOC_CHILD_RESOURCES, G7_QUERY_INFO, G7_REGISTER_CALLBACK,
                                         G7_REGISTER_CALLBACK, G7_GET_PORT_STATUS, G7_REGISTER_LINK_CALLBACK}));
    const ULONG64 handle = bus_->child_handle();
    EXPECT_EQ(commands[0].U32(offsetof(VbdChildRecord, VectorRequest)), 0x00060004u);
    EXPECT_EQ(ext_->bus.child.VectorsGranted, 6) << "the bus grants the six vectors asked for";
    EXPECT_EQ(commands[1].Handle(), handle);
    EXPECT_EQ(commands[1].U32(VBD_QINFO_SELECTOR), 516u);
    EXPECT_EQ(commands[1].Ptr(VBD_QINFO_OUTPUT), ext_->bus.adapterInfo);
    EXPECT_EQ(commands[2].U32(VBD_REGCB_KIND), static_cast<ULONG>(VbdCallbackSurpriseRemoval));
    EXPECT_EQ(commands[2].Ptr(VBD_REGCB_FN), reinterpret_cast<const void*>(&iser_g7_callback_handler));
    EXPECT_EQ(commands[2].Ptr(VBD_REGCB_CONTEXT), &ext_->bus);
    EXPECT_EQ(commands[3].U32(VBD_REGCB_KIND), static_cast<ULONG>(VbdCallbackIserDump));
    EXPECT_EQ(commands[3].Ptr(VBD_REGCB_FN), reinterpret_cast<const void*>(&Dump_DbgDetailsHandler));
    EXPECT_EQ(commands[3].Ptr(VBD_REGCB_CONTEXT), ext_);
    EXPECT_NE(commands[4].Ptr(0x30), nullptr);
    EXPECT_EQ(commands[5].Ptr(VBD_LINKCB_FN), reinterpret_cast<const void*>(&IserVbdLinkChangeCallback));
    EXPECT_EQ(commands[5].Ptr(VBD_LINKCB_CONTEXT), &ext_->bus);
    EXPECT_TRUE(ext_->bus.attached);
    EXPECT_EQ(ext_->bus.extension, ext_);
    EXPECT_EQ(ext_->VbdHandle, ext_);
    EXPECT_EQ(ext_->linkUp, 1) << "the link state read at start reached the link path";

    bus_->ClearCommands();
    Remove();
    commands = bus_->Commands();
    // Every callback is withdrawn before the detach.
    ASSERT_EQ(bus_->CommandCodes(), (std::vector<ULONG>{G7_STOP_CHILD, G7_REGISTER_LINK_CALLBACK, G7_REGISTER_CALLBACK,
                                                        G7_REGISTER_CALLBACK, G7_FREE_CHILD_RESOURCES}));
    EXPECT_EQ(commands[1].Ptr(VBD_LINKCB_FN), nullptr);
    EXPECT_EQ(commands[2].U32(VBD_REGCB_KIND), static_cast<ULONG>(VbdCallbackSurpriseRemoval));
    EXPECT_EQ(commands[2].Ptr(VBD_REGCB_FN), nullptr);
    EXPECT_EQ(commands[2].Ptr(VBD_REGCB_CONTEXT), nullptr);
    EXPECT_EQ(commands[3].U32(VBD_REGCB_KIND), static_cast<ULONG>(VbdCallbackIserDump));
    EXPECT_EQ(commands[3].Ptr(VBD_REGCB_FN), nullptr);
    // Detach carries the child record itself.
    EXPECT_EQ(commands[4].U64(offsetof(VbdChildRecord, ChildHandle)), handle);
    EXPECT_EQ(commands[4].U32(offsetof(VbdChildRecord, Version)), VBD_CHILD_RECORD_VERSION);
    EXPECT_FALSE(bus_->attached());
    EXPECT_TRUE(bus_->RegisteredAtDetach().empty());
}

TEST_F(IserDriverTest, AfterSurpriseRemovalEveryCommandFailsAndTheStopStillCompletes)
{
    Start();
    iSCSIHBAExtension* ext = ext_;
    ASSERT_EQ(bus_->FireEvent(VbdCallbackSurpriseRemoval, nullptr), 0);
    bus_->ClearCommands();
    ULONG index = 99;
    UCHAR mac[6] = {};
    ULONG result = 7;
    EXPECT_EQ(IserVbdPairWithNic(ext, &index, mac, &result), -22);
    UCHAR rom[ISER_OPTION_ROM_BYTES];
    EXPECT_EQ(IserVbdQueryOptionRom(ext, rom), -1);
    Remove();
    EXPECT_TRUE(bus_->CommandCodes().empty()) << "nothing reached the bus after the removal";
    // The bus child still holds the record the driver could not detach; the bus drops it
    // with the device.
}

TEST_F(IserDriverTest, PairingGivesTheNetworkFunctionsInterfaceIndexAndMac)
{
    Start();
    ULONG index = 99;
    UCHAR mac[6] = {1, 1, 1, 1, 1, 1};
    ULONG result = 7;
    EXPECT_EQ(IserVbdPairWithNic(ext_, &index, mac, &result), 0);
    EXPECT_EQ(index, 0u) << "not paired yet";
    EXPECT_EQ(result, 0u);

    g7::NetInterfaceConfig nic;
    nic.mac = {0x02, 0x47, 0x37, 0x00, 0x00, 0x05};
    const NET_IFINDEX nic_index = g7::AddNetInterface(machine_, nic);
    bus_->PairWithNetInterface(nic_index);
    EXPECT_EQ(IserVbdPairWithNic(ext_, &index, ext_->PermanentMACAddress, &result), 0);
    EXPECT_EQ(index, nic_index);
    EXPECT_EQ(memcmp(ext_->PermanentMACAddress, nic.mac.data(), 6), 0);
    g7::RemoveNetInterface(machine_, nic_index);
}

TEST_F(IserDriverTest, TheOptionRomVersionComesFromCommand82)
{
    Start();
    UCHAR rom[ISER_OPTION_ROM_BYTES];
    memset(rom, 0xEE, sizeof(rom));
    ASSERT_EQ(IserVbdQueryOptionRom(ext_, rom), 0);
    EXPECT_EQ(rom[16], 1);
    EXPECT_EQ(rom[17], 2);
    EXPECT_EQ(rom[18], 0);
    EXPECT_EQ(rom[19], 9);
    EXPECT_EQ(rom[255], 0) << "the whole buffer is the bus's answer";
    const g7::BusCommand last = bus_->Commands().back();
    EXPECT_EQ(last.code, static_cast<ULONG>(G7_DIAG_82));
    EXPECT_EQ(last.U32(0x08), 0u);
    EXPECT_EQ(last.U32(0x0c), 256u);
    EXPECT_EQ(last.U32(0x10), 0u);
}

TEST_F(IserDriverTest, ARestartKeepsTheAttachmentArea)
{
    Start();
    IserVbdDetach(ext_);
    ext_->bus.unused[0] = 0x5A;
    ext_->isRestarting = 1;
    ASSERT_EQ(IserVbdAttach(ext_), 0);
    EXPECT_EQ(ext_->bus.unused[0], 0x5A);
    IserVbdDetach(ext_);
    ext_->isRestarting = 0;
    ASSERT_EQ(IserVbdAttach(ext_), 0);
    EXPECT_EQ(ext_->bus.unused[0], 0) << "a first attach starts from a zeroed area";
}

}  // namespace
}  // namespace iser_test
