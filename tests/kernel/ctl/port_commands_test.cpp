// The port's requests: link modes and media codes of each port type, the link
// configuration and link mode through the bus, pause, port mirroring with its
// registers, and the firmware port command.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "ctl/ioctl.h"
#include "ctl_fixture.h"
#include "nic/adapter.h"

namespace {

using namespace ctltest;

TEST(PortCapsToLinkModes, EachPortTypeHasItsModes)
{
    struct Case {
        UCHAR type;
        ULONG caps;
        ULONG64 modes;
    };
    const Case cases[] = {
        {2, 0x7, 0x2128},         {16, 0x58, 0x205000800},  {6, 0x1C0000, 0xC080},
        {0, 0x6, 0x2820},         {13, 0x0, 0x800},         {5, 0x6, 0x30040},
        {8, 0x0, 0x50000},        {10, 0x0, 0xD0040},       {11, 0x0, 0xF0040},
        {14, 0x0, 0x1000800},     {17, 0x20, 0x20000800},   {18, 0x8, 0x4000800},
        {19, 0x0, 0x800000800},   {21, 0xE, 0x8050020},     {22, 0xFFFFFFFF, 0xC080},
        {16, 0x100058, 0x205000880},
    };
    for (const Case& c : cases) EXPECT_EQ(_PortCapsToLinkModes(c.type, c.caps), c.modes) << int(c.type) << " " << c.caps;
}

TEST(PortMediaCode, FollowsPortAndModuleType)
{
    struct Case {
        UCHAR type, module, code;
    };
    const Case cases[] = {{2, 1, 0},    {4, 9, 0},      {0, 7, 3},    {1, 0, 3},    {9, 1, 3},
                          {12, 6, 3},   {14, 4, 5},     {20, 5, 5},   {9, 7, 0xFF}, {19, 0, 0xFF},
                          {16, 1, 0xEF}, {21, 4, 0xEF}, {6, 1, 0xFF}, {22, 1, 0xFF}};
    for (const Case& c : cases) EXPECT_EQ(G7Nic_PortMediaCode(c.type, c.module), c.code) << int(c.type) << " " << int(c.module);
}

class PortCommandsTest : public ControlDeviceTest {
protected:
    ULONG Reg(size_t a, ULONG offset)
    {
        return READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(bus(a).register_window() + offset));
    }
    void SetReg(size_t a, ULONG offset, ULONG value)
    {
        WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(bus(a).register_window() + offset), value);
    }
    // A mirror request: the slot with the enable bit, a configuration, the queue byte.
    static std::vector<uint8_t> Mirror(UCHAR slotAndEnable, UCHAR queue)
    {
        std::vector<uint8_t> b(G7NIC_MIRROR_SIZE);
        for (size_t i = 1; i < b.size(); i++) b[i] = UCHAR(i * 7);
        b[0] = slotAndEnable;
        b[G7NIC_MIRROR_SIZE - 1] = queue;
        return b;
    }
};

TEST_F(PortCommandsTest, LinkConfigurationReadsAndWritesThroughTheBus)
{
    size_t a = Up();
    Answer r = Ioctl(a, G7NIC_IOCTL_LINK_CFG, Bytes(32, {{0, 1}}), 32);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.bytes, 32u);
    EXPECT_EQ(r.U64(8), 0x205000880ull);  // port type 16 with 0x100058
    EXPECT_EQ(r.U64(16), 0x205000880ull);
    EXPECT_EQ(r.out[29], 0xEF);
    EXPECT_EQ(r.out[30], 0);
    EXPECT_EQ(r.out[31], 1);
    EXPECT_EQ(r.U32(0), 0u) << "the answer replaces the request";
    EXPECT_GE(Traced("LinkCfg: supported:100058, advertised:100058, autoneg:0, link_ok:1"), 1u);

    // With auto-negotiation, the write advertises what is supported.
    std::vector<uint8_t> write = Bytes(32, {{0, 2}, {8, 0x2000}, {16, 0x20}});
    write[30] = 1;
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_LINK_CFG, write, 32).status, STATUS_SUCCESS);
    std::vector<uint8_t> sent = bus(a).LinkConfigSet();
    ULONG64 advertised;
    memcpy(&advertised, sent.data() + 16, 8);
    EXPECT_EQ(advertised, 0x2000u);

    bus(a).InjectCommandFailure(G7_GET_LINK_CFG, -5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_LINK_CFG, Bytes(32, {{0, 1}}), 32).status, STATUS_UNSUCCESSFUL);
    EXPECT_GE(Traced("G7_GET_LINK_CFG Failed -ret:-5"), 1u);
    bus(a).InjectCommandFailure(G7_SET_LINK_CFG, -5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_LINK_CFG, Bytes(32, {{0, 2}}), 32).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_LINK_CFG, Bytes(32, {{0, 3}}), 32).status, STATUS_INVALID_PARAMETER);
}

TEST_F(PortCommandsTest, LinkModeSetsTheRequestedModeAndAnswersTheConfiguration)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.link_supported = 0x1900058;  // bits 23 and 24
    config.link_supported2 = 1u << 23;
    config.link_modes[0] = 0x6;
    config.link_modes[1] = 0;
    size_t a = Up(config);
    VbdLinkBlock& link = nic(a)->Common.LldPort.Link;
    struct Case {
        ULONG flags;
        NTSTATUS status;
        UCHAR mode;  // 0: unchanged
    };
    for (const Case& c : {Case{0x3, STATUS_INVALID_PARAMETER, 0}, Case{0x5, STATUS_INVALID_PARAMETER, 0},
                          Case{0x6, STATUS_INVALID_PARAMETER, 0}, Case{0x10, STATUS_INVALID_PARAMETER, 0},
                          Case{0xc, STATUS_SUCCESS, 0xE}, Case{0x2, STATUS_SUCCESS, 0x8},
                          Case{0x1, STATUS_SUCCESS, 0x9}, Case{0x0, STATUS_SUCCESS, 0x8}}) {
        SCOPED_TRACE(c.flags);
        link.RequestedMode = 0x55;
        bus(a).ClearCommands();
        Answer r = Ioctl(a, G7NIC_IOCTL_LINK_MODE, Bytes(20, {{0, 2}, {12, c.flags}}), 20);
        EXPECT_EQ(r.status, c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(link.RequestedMode, 0x55);
            EXPECT_EQ(bus(a).CommandCount(G7_SET_LINK_PARAMS), 0u);
            continue;
        }
        EXPECT_EQ(link.RequestedMode, c.mode);
        EXPECT_EQ(bus(a).CommandCount(G7_SET_LINK_PARAMS), 1u);
        EXPECT_EQ(r.bytes, 20u);
        EXPECT_EQ(r.U32(4), 13u);  // 8 for bit 23, 4 for bit 24, | 1
        EXPECT_EQ(r.U32(8), 8u);
        EXPECT_EQ(r.U32(12), 12u);  // mode byte 0x6
        EXPECT_EQ(r.U32(16), 2u);   // mode byte 0
    }
    // A write the bus refuses puts the link block back and fails, still reading the
    // configuration back for its answer (which the I/O manager keeps from the tool, as it
    // does every failed request's).
    link.RequestedMode = 0x8;
    bus(a).ClearCommands();
    bus(a).InjectCommandFailure(G7_SET_LINK_PARAMS, -5);
    Answer r = Ioctl(a, G7NIC_IOCTL_LINK_MODE, Bytes(20, {{0, 2}, {12, 0xc}}), 20);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.bytes, 20u);
    EXPECT_EQ(bus(a).CommandCount(G7_GET_LINK_CFG), 1u);
    EXPECT_EQ(link.RequestedMode, 0x8);
    // A configuration the bus cannot read is no answer.
    bus(a).InjectCommandFailure(G7_GET_LINK_CFG, -5);
    r = Ioctl(a, G7NIC_IOCTL_LINK_MODE, Bytes(20, {{0, 1}}), 20);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.bytes, 0u);
}

// The port's link state reaches its record from the bus's link callback, under the link
// lock. A link-mode write the bus refuses puts back only what it changed: a link event
// that came meanwhile stays in the record.
TEST_F(PortCommandsTest, ARefusedLinkModeWriteKeepsALinkEventThatCameMeanwhile)
{
    size_t a = Up();
    VbdLinkBlock& link = nic(a)->Common.LldPort.Link;
    ASSERT_EQ(bus(a).FireLink(10000, 1, 0), std::optional<int>(0));
    bus(a).SetCommandHandler(G7_SET_LINK_PARAMS, [&](g7::BusChild& child, ULONG, void*) {
        // The link goes down while the bus works on the write, which it then refuses.
        EXPECT_EQ(child.FireLink(0, 0, 0), std::optional<int>(0));
        return -5;
    });
    Answer r = Ioctl(a, G7NIC_IOCTL_LINK_MODE, Bytes(20, {{0, 2}, {12, 0xc}}), 20);
    bus(a).SetCommandHandler(G7_SET_LINK_PARAMS, {});
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(link.LinkUp, 0);
    EXPECT_EQ(link.SpeedMbps, 0u);
    EXPECT_EQ(nic(a)->MediaConnectState, (ULONG)MediaConnectStateDisconnected);
}

TEST_F(PortCommandsTest, LinkModeWithNeitherSpeedBitAnswersTwo)
{
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G9);
    config.link_supported = 0x58;
    config.link_supported2 = 0;
    size_t a = Up(config);
    Answer r = Ioctl(a, G7NIC_IOCTL_LINK_MODE, Bytes(20, {{0, 1}}), 20);
    EXPECT_EQ(r.U32(4), 2u);
    EXPECT_EQ(r.U32(8), 0u);
}

TEST_F(PortCommandsTest, PauseIsSetAndReadBack)
{
    size_t a = Up();
    bus(a).ClearCommands();
    Answer r = Ioctl(a, G7NIC_IOCTL_PAUSE, {2, 1, 0, 1}, 4);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ((std::vector<uint8_t>(r.out.begin(), r.out.begin() + 4)), (std::vector<uint8_t>{2, 1, 0, 1}));
    EXPECT_EQ(bus(a).PauseSettings(), (std::array<USHORT, 3>{1, 0, 1}));
    EXPECT_EQ(bus(a).CommandCount(G7_GET_PORT_STATUS), 1u) << "the port status is refreshed";
    EXPECT_EQ(nic(a)->Common.LldPort.Link.PauseBits, VBD_PAUSE_BIT_TX);
    // What the port reports, as 0 or 1.
    bus(a).SetCommandHandler(G7_GET_PAUSE, [](g7::BusChild&, ULONG, void* block) {
        const USHORT values[3] = {0, 5, 0};
        for (ULONG i = 0; i < 3; i++) {
            USHORT* out;
            memcpy(&out, static_cast<UCHAR*>(block) + 0x30 + 8 * i, sizeof(out));
            *out = values[i];
        }
        return 0;
    });
    r = Ioctl(a, G7NIC_IOCTL_PAUSE, {1, 9, 9, 9}, 4);
    EXPECT_EQ((std::vector<uint8_t>(r.out.begin(), r.out.begin() + 4)), (std::vector<uint8_t>{1, 0, 1, 0}));
    bus(a).SetCommandResult(G7_GET_PAUSE, -5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_PAUSE, {1, 0, 0, 0}, 4).status, STATUS_UNSUCCESSFUL);
    bus(a).InjectCommandFailure(G7_SET_PAUSE, -5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_PAUSE, {2, 0, 0, 0}, 4).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_PAUSE, {3, 0, 0, 0}, 4).status, STATUS_INVALID_PARAMETER);
}

TEST_F(PortCommandsTest, MirroringNeedsTheMirrorKeyword)
{
    size_t a = Up();
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80, 0), G7NIC_MIRROR_SIZE).status, (NTSTATUS)0xC00002B9);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Bytes(4), 4).status, (NTSTATUS)0xC00002B9);
    EXPECT_EQ(bus(a).CommandCount(G7_DIAG_71), 0u);
}

TEST_F(PortCommandsTest, MirrorSlotsProgramTheRegistersOnceAndRestoreThemWhenTheLastGoes)
{
    size_t a = Up(g7::ChipGeneration::G9, {{"Mirror", 1}});
    ASSERT_EQ(nic(a)->QueueCounts.RxEth, 2u);
    SetReg(a, 0x9800, 0x10);
    SetReg(a, 0xa00c, 0x77);
    const ULONG mirrorSize = G7NIC_MIRROR_SIZE;

    // The first enabled slot programs the mirror registers.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 0, 1), mirrorSize).status, STATUS_SUCCESS);
    EXPECT_EQ(Reg(a, 0x9800), 3u);
    EXPECT_EQ(Reg(a, 0xa00c), nic(a)->RespQue[1].Header.AbsQueueId);
    EXPECT_EQ(Reg(a, 0x7e40), 0x244u);
    EXPECT_EQ(Reg(a, 0x7e44), 1u);
    EXPECT_TRUE(bus(a).MirrorSlotEnabled(0));
    std::vector<uint8_t> request = Mirror(0x80, 1);
    EXPECT_EQ(bus(a).MirrorSlotConfig(0), std::vector<uint8_t>(request.begin() + 1, request.end()));
    // An enabled slot cannot be enabled again.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 0, 0), mirrorSize).status, (NTSTATUS)0xC000012B);
    // A queue the adapter lacks is refused before anything changes.
    bus(a).ClearCommands();
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 1, 2), mirrorSize).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bus(a).CommandCount(G7_DIAG_72), 0u);
    // A second slot leaves the registers as they are.
    SetReg(a, 0x7e44, 0);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 2, 0), mirrorSize).status, STATUS_SUCCESS);
    EXPECT_EQ(Reg(a, 0x7e44), 0u);
    // A query answers the slot and its configuration.
    Answer q = Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 2, 0xFF), mirrorSize);
    EXPECT_EQ(q.status, STATUS_SUCCESS);
    EXPECT_EQ(q.bytes, mirrorSize);
    EXPECT_EQ(q.out[0], 0x82);
    EXPECT_EQ(q.out[1], request[1]);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 3, 0xFF), mirrorSize).out[0], 0x03);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 4, 0xFF), mirrorSize).status, STATUS_INVALID_PARAMETER);
    // Disabling one of two keeps them; the last one puts them back.
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(2, 0), mirrorSize).status, STATUS_SUCCESS);
    EXPECT_EQ(Reg(a, 0x9800), 3u);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0, 0), mirrorSize).status, STATUS_SUCCESS);
    EXPECT_EQ(Reg(a, 0x9800), 0x10u);
    EXPECT_EQ(Reg(a, 0xa00c), 0x77u);
    EXPECT_FALSE(bus(a).MirrorSlotEnabled(0));
    // A disable with nothing saved writes nothing the adapter never held.
    SetReg(a, 0x9800, 0x5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(1, 0), mirrorSize).status, STATUS_SUCCESS);
    EXPECT_EQ(Reg(a, 0x9800), 0x5u);
}

// A register window that ends before the mirror registers (a smaller BAR) cannot steer
// the mirrored traffic: the request is refused and nothing is read or written past it.
TEST_F(PortCommandsTest, MirroringNeedsItsRegistersInsideTheRegisterWindow)
{
    size_t a = Up(g7::ChipGeneration::G9, {{"Mirror", 1}});
    SetReg(a, 0x9800, 0x10);
    CommonCtx* common = &nic(a)->Common;
    const ULONG length = common->RegisterWindowLength;
    common->RegisterWindowLength = 0x9800;
    bus(a).ClearCommands();
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 0, 1), G7NIC_MIRROR_SIZE).status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0, 0), G7NIC_MIRROR_SIZE).status, STATUS_NOT_SUPPORTED);
    common->RegisterWindowLength = length;
    EXPECT_EQ(Reg(a, 0x9800), 0x10u);
    EXPECT_EQ(bus(a).CommandCount(G7_DIAG_72), 0u);
    EXPECT_FALSE(nic(a)->MirrorRegistersSaved);
}

TEST_F(PortCommandsTest, AMirrorCountThatFailsSavesAndProgramsNothing)
{
    size_t a = Up(g7::ChipGeneration::G9, {{"Mirror", 1}});
    SetReg(a, 0x9800, 0x10);
    // The slot's own read passes; the count's read of slot 0 fails.
    bus(a).InjectCommandFailure(G7_DIAG_71, -5, 1);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 0, 0), G7NIC_MIRROR_SIZE).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Reg(a, 0x9800), 0x10u);
    EXPECT_EQ(bus(a).CommandCount(G7_DIAG_72), 0u);
    EXPECT_FALSE(nic(a)->MirrorRegistersSaved);
    // A slot that cannot be read at all fails as well; a write the bus refuses too.
    bus(a).InjectCommandFailure(G7_DIAG_71, -5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 0, 0), G7NIC_MIRROR_SIZE).status, STATUS_UNSUCCESSFUL);
    bus(a).InjectCommandFailure(G7_DIAG_72, -5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 0, 0), G7NIC_MIRROR_SIZE).status, STATUS_UNSUCCESSFUL);
}

// An enable whose slot write the bus refused leaves the mirror registers programmed and
// no slot enabled. The next enable must not take the programmed values for the
// adapter's own: the last disable puts back what the adapter held before any mirroring.
TEST_F(PortCommandsTest, ARefusedMirrorEnableDoesNotLoseTheRegistersTheAdapterHeld)
{
    size_t a = Up(g7::ChipGeneration::G9, {{"Mirror", 1}});
    SetReg(a, 0x9800, 0x10);
    SetReg(a, 0xa00c, 0x77);
    bus(a).InjectCommandFailure(G7_DIAG_72, -5);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 0, 1), G7NIC_MIRROR_SIZE).status, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(bus(a).MirrorSlotEnabled(0));
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0x80 | 0, 1), G7NIC_MIRROR_SIZE).status, STATUS_SUCCESS);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_MIRROR, Mirror(0, 0), G7NIC_MIRROR_SIZE).status, STATUS_SUCCESS);
    EXPECT_FALSE(bus(a).MirrorSlotEnabled(0));
    EXPECT_EQ(Reg(a, 0x9800), 0x10u);
    EXPECT_EQ(Reg(a, 0xa00c), 0x77u);
}

TEST_F(PortCommandsTest, TheFirmwarePortCommandCarriesPortAndAction)
{
    size_t a = Up();
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_FW_PORT_CMD, {0x02, 0x01}, 0).status, STATUS_SUCCESS);
    const std::vector<std::vector<uint8_t>> log = sim(a).MailboxLog();
    ASSERT_FALSE(log.empty());
    std::vector<uint8_t> expected(32, 0);
    expected[0] = 0x1B;
    expected[1] = 0x90;
    expected[3] = (UCHAR)nic(a)->PortIndex;
    expected[4] = 0x01;
    expected[5] = 0x02;
    expected[7] = 0x02;
    EXPECT_EQ(log.back(), expected);
    ASSERT_EQ(sim(a).PortActions().size(), 1u);
    EXPECT_EQ(sim(a).PortActions()[0].action, 0x0102u);
    sim(a).InjectMailboxFailure(-110);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_FW_PORT_CMD, {0x02, 0x01}, 0).status, STATUS_UNSUCCESSFUL);
    EXPECT_GE(Traced("ET FW PORT ACTION FAILED -110"), 1u);
    EXPECT_EQ(Ioctl(a, G7NIC_IOCTL_FW_PORT_CMD, {0x02}, 0).status, STATUS_INVALID_PARAMETER);
}

}  // namespace
