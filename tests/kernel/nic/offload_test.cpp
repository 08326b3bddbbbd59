// Task offload configuration: the offload-parameters request against what the
// configuration allows, the offload records by NDIS version and builder, their
// registration, and the NVGRE and VXLAN steering filters with their replies.
#include <algorithm>
#include <cstring>
#include <vector>

#include "adapter_fixture.h"
#include "iwarp/filter.h"
#include "g7/ndis_oid.h"
#include "nic/offload.h"
#include "nic/teardown.h"
#include "sim_adapter_fixture.h"

namespace nictest {
namespace {

constexpr ULONG kAllChecksums = 0x7FE00;

struct FilterScript {
    filter_entry entries[16];
    // The state each created filter takes once the adapter "replies" (by id).
    ULONG reply[16];
    int createResult[16];
    std::vector<std::vector<ULONG>> created;  // {id, queue, nvgre, vxlan, ipv6}
    std::vector<ULONG> removed;
    int removeResult = 0;
};
FilterScript* g_filters;

int ScriptedCreate(CommonCtx*, ULONG Index, ULONG IngressQueue, ULONG, int Nvgre, int Vxlan, int Ipv6)
{
    g_filters->created.push_back({Index, IngressQueue, (ULONG)Nvgre, (ULONG)Vxlan, (ULONG)Ipv6});
    if (g_filters->createResult[Index] != 0) return g_filters->createResult[Index];
    g_filters->entries[Index].State = g_filters->reply[Index];
    return 0;
}
filter_entry* ScriptedEntry(CommonCtx*, ULONG Index) { return Index < 16 ? &g_filters->entries[Index] : NULL; }
int ScriptedRemove(CommonCtx*, ULONG Index)
{
    g_filters->removed.push_back(Index);
    if (g_filters->removeResult == 0 && Index < 16) g_filters->entries[Index].State = 0;
    return g_filters->removeResult;
}

class OffloadTest : public NicMachineTest {
protected:
    void SetUp() override
    {
        NicMachineTest::SetUp();
        RtlZeroMemory(&driver_, sizeof(driver_));
        driver_.NdisVersion = G7NIC_NDIS_VERSION_685;
        nic()->DriverContext = &driver_;
        SetChip(G7NIC_CHIP_G8);
        g_filters = &filters_;
        G7Nic_CreateL2FilterTestHook = ScriptedCreate;
        G7Nic_FilterEntryTestHook = ScriptedEntry;
        G7Nic_RemoveFilterTestHook = ScriptedRemove;
        savedTraceFlags_ = WindbgTraceFlags;
        WindbgTraceFlags |= TRACE_FLAG_INIT;
    }
    void TearDown() override
    {
        WindbgTraceFlags = savedTraceFlags_;
        G7Nic_CreateL2FilterTestHook = NULL;
        G7Nic_FilterEntryTestHook = NULL;
        G7Nic_RemoveFilterTestHook = NULL;
        NicMachineTest::TearDown();
    }

    void SetChip(ULONG generation) { nic()->Common.ChipIdentity = generation << 4; }
    // One NVGRE receive queue holding filter ids 4 (NVGRE IPv4), 8 (NVGRE IPv6), 5 (VXLAN).
    NicRespQue* NvgreQueue()
    {
        nic()->QueueCounts.RxNvgre = 1;
        NicRespQue* q = &nic()->RespQue[G7NIC_RX_NVGRE];
        q->Header.AbsQueueId = 40;
        q->NvgreIpv4FilterId = 4;
        q->NvgreIpv6FilterId = 8;
        q->VxlanFilterId = 5;
        return q;
    }
    static NDIS_OFFLOAD_PARAMETERS Parameters()
    {
        NDIS_OFFLOAD_PARAMETERS p = {};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = NDIS_OFFLOAD_PARAMETERS_REVISION_4;
        p.Header.Size = NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_4;
        return p;
    }

    DrvCtx driver_;
    FilterScript filters_{};
    ULONG savedTraceFlags_ = 0;
};

TEST_F(OffloadTest, OffloadParametersChangeOnlyTheirOwnBitsAndOnlyWhenAllowed)
{
    struct Case {
        const char* name;
        ULONG allowed;
        ULONG before;
        void (*set)(NDIS_OFFLOAD_PARAMETERS&);
        NTSTATUS status;
        ULONG after;
    };
    const Case cases[] = {
        {"TCP/IPv4 receive only keeps the IPv4 header bits", kAllChecksums, 0x200 | 0x800,
         [](NDIS_OFFLOAD_PARAMETERS& p) { p.TCPIPv4Checksum = NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED; },
         STATUS_SUCCESS, 0x200 | 0x1000},
        {"IPv4 header checksum off clears both directions", kAllChecksums, 0x200 | 0x400 | 0x800,
         [](NDIS_OFFLOAD_PARAMETERS& p) { p.IPv4Checksum = NDIS_OFFLOAD_PARAMETERS_TX_RX_DISABLED; },
         STATUS_SUCCESS, 0x800},
        {"UDP/IPv6 both ways", kAllChecksums, 0,
         [](NDIS_OFFLOAD_PARAMETERS& p) { p.UDPIPv6Checksum = NDIS_OFFLOAD_PARAMETERS_TX_RX_ENABLED; },
         STATUS_SUCCESS, 0x20000 | 0x40000},
        {"UDP/IPv4 transmit only", kAllChecksums, 0x4000,
         [](NDIS_OFFLOAD_PARAMETERS& p) { p.UDPIPv4Checksum = NDIS_OFFLOAD_PARAMETERS_TX_ENABLED_RX_DISABLED; },
         STATUS_SUCCESS, 0x2000},
        {"large send on for IPv6 alone turns it on for both", G7NIC_OFFLOAD_LSO, 0,
         [](NDIS_OFFLOAD_PARAMETERS& p) { p.LsoV2IPv6 = NDIS_OFFLOAD_PARAMETERS_LSOV2_ENABLED; }, STATUS_SUCCESS,
         G7NIC_OFFLOAD_LSO},
        {"large send off for IPv4 turns it off", G7NIC_OFFLOAD_LSO, G7NIC_OFFLOAD_LSO,
         [](NDIS_OFFLOAD_PARAMETERS& p) { p.LsoV2IPv4 = NDIS_OFFLOAD_PARAMETERS_LSOV2_DISABLED; }, STATUS_SUCCESS, 0},
        {"receive coalescing IPv4 off, IPv6 on", 0xC00000, 0x400000,
         [](NDIS_OFFLOAD_PARAMETERS& p) {
             p.RscIPv4 = NDIS_OFFLOAD_PARAMETERS_RSC_DISABLED;
             p.RscIPv6 = NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED;
         },
         STATUS_SUCCESS, 0x800000},
        {"a refused field refuses the whole request", kAllChecksums & ~0x200u, 0x1000,
         [](NDIS_OFFLOAD_PARAMETERS& p) {
             p.IPv4Checksum = NDIS_OFFLOAD_PARAMETERS_TX_RX_DISABLED;
             p.TCPIPv4Checksum = NDIS_OFFLOAD_PARAMETERS_TX_RX_ENABLED;
         },
         STATUS_NOT_SUPPORTED, 0x1000},
        {"IPv6 receive needs its bit", 0x8000, 0,
         [](NDIS_OFFLOAD_PARAMETERS& p) { p.TCPIPv6Checksum = NDIS_OFFLOAD_PARAMETERS_RX_ENABLED_TX_DISABLED; },
         STATUS_NOT_SUPPORTED, 0},
        {"large send version 1 is never allowed", kAllChecksums | G7NIC_OFFLOAD_LSO, 0,
         [](NDIS_OFFLOAD_PARAMETERS& p) { p.LsoV1 = NDIS_OFFLOAD_PARAMETERS_LSOV1_ENABLED; }, STATUS_NOT_SUPPORTED,
         0},
        {"encapsulated offload without its keywords", kAllChecksums, 0x200,
         [](NDIS_OFFLOAD_PARAMETERS& p) {
             p.EncapsulatedPacketTaskOffload = NDIS_OFFLOAD_SET_ON;
             p.EncapsulationTypes = NDIS_ENCAPSULATION_TYPE_GRE_MAC;
         },
         STATUS_NOT_SUPPORTED, 0x200},
        {"coalescing fields past a revision-1 record are not read", 0, 0,
         [](NDIS_OFFLOAD_PARAMETERS& p) {
             p.Header.Revision = NDIS_OFFLOAD_PARAMETERS_REVISION_1;
             p.Header.Size = NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_1;
             p.RscIPv4 = NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED;
         },
         STATUS_SUCCESS, 0},
    };
    nic()->Config.fEnableNvgre = nic()->Config.fEnableVxLan = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nic()->Config.OffloadCaps = c.allowed;
        nic()->CurrentOffloadCaps = c.before;
        NDIS_OFFLOAD_PARAMETERS p = Parameters();
        c.set(p);
        EXPECT_EQ(G7Nic_NicSetOffloadParameters(nic(), &p), c.status);
        EXPECT_EQ(nic()->CurrentOffloadCaps, c.after);
        EXPECT_EQ(nic()->Config.OffloadCaps, c.allowed);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(nic()->CurrentOffloadConfig.Header.Type, NDIS_OBJECT_TYPE_OFFLOAD);  // rebuilt
        }
    }
    NDIS_OFFLOAD_PARAMETERS p = Parameters();
    EXPECT_EQ(G7Nic_NicSetOffloadParameters(nic(), NULL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7Nic_NicSetOffloadParameters(NULL, &p), STATUS_INVALID_PARAMETER);
}

TEST_F(OffloadTest, TheOffloadRecordHeaderFollowsTheRegisteredNdisVersion)
{
    struct Case {
        ULONG version;
        UCHAR revision;
        USHORT size;
    };
    for (Case c : {Case{0x685, 7, 216}, Case{0x686, 7, 216}, Case{0x684, 4, 177}, Case{0x650, 4, 177},
                   Case{0x640, 3, 156}, Case{0x630, 3, 156}, Case{0x620, 1, 112}}) {
        SCOPED_TRACE(c.version);
        driver_.NdisVersion = c.version;
        _NicOffloadSetDefaultCfg(nic());
        _NicOffloadSetCurrentCfg(nic());
        _NicOffloadSetHwCaps(nic());
        for (const NDIS_OFFLOAD* o : {&nic()->DefaultOffloadConfig, &nic()->CurrentOffloadConfig,
                                      &nic()->HwOffloadCapabilities}) {
            EXPECT_EQ(o->Header.Type, NDIS_OBJECT_TYPE_OFFLOAD);
            EXPECT_EQ(o->Header.Revision, c.revision);
            EXPECT_EQ(o->Header.Size, c.size);
        }
    }
}

TEST_F(OffloadTest, TheDefaultConfigurationOffersWhatAnyBitAllowsTheCurrentOneOnlyWhatAllBitsHold)
{
    NicConfig& cfg = nic()->Config;
    cfg.fEnableNvgre = cfg.fEnableVxLan = 1;
    cfg.VxLanPort = 4790;
    cfg.MaxOfldTcpConnections = 5000;
    struct Case {
        const char* name;
        ULONG caps;
        ULONG chip;
        ULONG defaultRx, currentRx, defaultTx, currentTx;
    };
    const Case cases[] = {
        {"one receive and one transmit bit, G8", 0x400 | 0x800, G7NIC_CHIP_G8, 0xF, 0, 7, 0},
        {"all receive and transmit bits, G8", 0x11400 | 0x8A00, G7NIC_CHIP_G8, 0xF, 0xF, 7, 7},
        {"all bits, G9", 0x11400 | 0x8A00, G7NIC_CHIP_G9, 0xF, 0xF, 15, 15},
        {"none", 0x2000 | 0x4000, G7NIC_CHIP_G8, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetChip(c.chip);
        cfg.OffloadCaps = nic()->CurrentOffloadCaps = c.caps | G7NIC_OFFLOAD_TCP_OFFLOAD;
        _NicOffloadSetDefaultCfg(nic());
        const NDIS_OFFLOAD& d = nic()->DefaultOffloadConfig;
        EXPECT_EQ(d.EncapsulatedPacketTaskOffloadGre.ReceiveChecksumOffloadSupported, c.defaultRx);
        EXPECT_EQ(d.EncapsulatedPacketTaskOffloadGre.TransmitChecksumOffloadSupported, c.defaultTx);
        EXPECT_EQ(nic()->DefaultTcpConnectionOffload.Encapsulation, 14u);
        _NicOffloadSetCurrentCfg(nic());
        const NDIS_OFFLOAD& cur = nic()->CurrentOffloadConfig;
        EXPECT_EQ(cur.EncapsulatedPacketTaskOffloadGre.ReceiveChecksumOffloadSupported, c.currentRx);
        EXPECT_EQ(cur.EncapsulatedPacketTaskOffloadGre.TransmitChecksumOffloadSupported, c.currentTx);
        EXPECT_EQ(cur.EncapsulatedPacketTaskOffloadVxlan.TransmitChecksumOffloadSupported, c.currentTx);
        EXPECT_EQ(nic()->DefaultTcpConnectionOffload.Encapsulation, 2u);
        EXPECT_EQ(nic()->DefaultTcpConnectionOffload.TcpConnectionOffloadCapacity, 1024u);
        EXPECT_EQ(cur.EncapsulatedPacketTaskOffloadVxlan.VxlanUDPPortNumber, 4790);
        EXPECT_EQ(cur.EncapsulatedPacketTaskOffloadVxlan.MaxHeaderSizeSupported, 256u);
        EXPECT_EQ(cur.EncapsulationTypes, 0);  // neither encapsulation is running
    }
    // The word's bits 12-19 (RSS and VMQ): 0xFF for NVGRE; 7 each for VXLAN on G8.
    SetChip(G7NIC_CHIP_G8);
    _NicOffloadSetCurrentCfg(nic());
    ULONG nvgreWord, vxlanWord;
    memcpy(&nvgreWord, &nic()->CurrentOffloadConfig.EncapsulatedPacketTaskOffloadGre, 4);
    memcpy(&vxlanWord, &nic()->CurrentOffloadConfig.EncapsulatedPacketTaskOffloadVxlan, 4);
    EXPECT_EQ((nvgreWord >> 12) & 0xFF, 0xFFu);
    EXPECT_EQ((vxlanWord >> 12) & 0xFF, 0x77u);

    // Running encapsulations show among the enabled types; the TCP record is empty
    // without connection offload.
    nic()->CurrentOffloadCaps = G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING;
    _NicOffloadSetCurrentCfg(nic());
    EXPECT_EQ(nic()->CurrentOffloadConfig.EncapsulationTypes, 3);
    EXPECT_EQ(nic()->DefaultTcpConnectionOffload.SupportIPv4, 0u);
    EXPECT_EQ(nic()->DefaultTcpConnectionOffload.Header.Size, 20);
}

TEST_F(OffloadTest, TheHardwareCapabilitiesOfferEncapsulationFromG8On)
{
    nic()->CurrentOffloadCaps = 0x200 | G7NIC_OFFLOAD_LSO | G7NIC_OFFLOAD_TCP_OFFLOAD;
    nic()->Config.MaxOfldTcpConnections = 100;
    for (ULONG chip : {G7NIC_CHIP_G7, G7NIC_CHIP_G8, G7NIC_CHIP_G9}) {
        SCOPED_TRACE(chip);
        SetChip(chip);
        _NicOffloadSetHwCaps(nic());
        const NDIS_OFFLOAD& hw = nic()->HwOffloadCapabilities;
        EXPECT_EQ(hw.Checksum.IPv6Receive.Encapsulation, 14u);
        EXPECT_EQ(hw.Checksum.IPv4Receive.UdpChecksum, 1u);
        EXPECT_EQ(hw.LsoV2.IPv6.MaxOffLoadSize, 63000u);
        EXPECT_EQ(hw.LsoV2.IPv4.MinSegmentCount, 2u);
        EXPECT_EQ(hw.EncapsulationTypes, chip == G7NIC_CHIP_G7 ? 0 : 3);
        EXPECT_EQ(hw.EncapsulatedPacketTaskOffloadVxlan.ReceiveChecksumOffloadSupported,
                  chip == G7NIC_CHIP_G7 ? 0u : chip == G7NIC_CHIP_G8 ? 7u : 15u);
        EXPECT_EQ(nic()->HwTcpConnectionOffload.Encapsulation, 2u);
        EXPECT_EQ(nic()->HwTcpConnectionOffload.TcpConnectionOffloadCapacity, 100u);
    }
}

TEST_F(OffloadTest, TheEncapsulationRequestSetsTheEncapsulationOfWhatIsOn)
{
    nic()->HwEncapOffload.IPv4.EncapsulationType = nic()->HwEncapOffload.IPv6.EncapsulationType = 14;
    nic()->CurrentOffloadCaps = 0x800 | G7NIC_OFFLOAD_LSO;  // IPv4 checksum and large send
    NDIS_OFFLOAD_ENCAPSULATION e = {};
    e.IPv4.Enabled = NDIS_OFFLOAD_SET_ON;
    e.IPv6.Enabled = NDIS_OFFLOAD_SET_ON;
    EXPECT_EQ(G7Nic_NicSetPacketEncapsulation(nic(), &e), STATUS_SUCCESS);
    const NDIS_OFFLOAD& cur = nic()->CurrentOffloadConfig;
    EXPECT_EQ(cur.Checksum.IPv4Transmit.Encapsulation, 14u);
    EXPECT_EQ(cur.Checksum.IPv4Receive.Encapsulation, 14u);
    EXPECT_EQ(cur.Checksum.IPv6Transmit.Encapsulation, 0u);  // no IPv6 checksum is on
    EXPECT_EQ(cur.LsoV2.IPv4.Encapsulation, 14u);
    EXPECT_EQ(cur.LsoV2.IPv6.Encapsulation, 14u);

    e.IPv4.Enabled = NDIS_OFFLOAD_SET_OFF;
    EXPECT_EQ(G7Nic_NicSetPacketEncapsulation(nic(), &e), STATUS_SUCCESS);
    EXPECT_EQ(cur.Checksum.IPv4Transmit.Encapsulation, 0u);
    EXPECT_EQ(cur.LsoV2.IPv4.Encapsulation, 0u);
    EXPECT_EQ(cur.LsoV2.IPv6.Encapsulation, 14u);
}

TEST_F(OffloadTest, EnablingEncapsulationProgramsTheSteeringOnlyWhereTheAdapterNeedsIt)
{
    NicConfig& cfg = nic()->Config;
    cfg.fEnableNvgre = cfg.fEnableVxLan = 1;
    cfg.VxLanPort = 4789;
    NicRespQue* q = NvgreQueue();
    for (ULONG id : {4u, 5u, 8u}) filters_.reply[id] = FILTER_STATE_VALID;
    NDIS_OFFLOAD_PARAMETERS p = Parameters();
    p.EncapsulatedPacketTaskOffload = NDIS_OFFLOAD_SET_ON;
    p.EncapsulationTypes = NDIS_ENCAPSULATION_TYPE_GRE_MAC | NDIS_ENCAPSULATION_TYPE_VXLAN;
    p.VxlanUDPPortNumber = 8472;

    SetChip(G7NIC_CHIP_G9);
    EXPECT_EQ(G7Nic_NicSetOffloadParameters(nic(), &p), STATUS_SUCCESS);
    const ULONG running = G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING;
    EXPECT_EQ(nic()->CurrentOffloadCaps & running, running);
    EXPECT_EQ(cfg.OffloadCaps & running, running);
    EXPECT_EQ(cfg.VxLanPort, 8472u);
    EXPECT_TRUE(filters_.created.empty());
    EXPECT_EQ(nic()->CurrentOffloadConfig.EncapsulationTypes, 3);

    SetChip(G7NIC_CHIP_G8);
    EXPECT_EQ(G7Nic_NicSetOffloadParameters(nic(), &p), STATUS_SUCCESS);
    EXPECT_EQ(filters_.created, (std::vector<std::vector<ULONG>>{{4, 40, 1, 0, 0}, {8, 40, 1, 0, 1}, {5, 40, 0, 1, 0}}));
    EXPECT_EQ(Traced("[nic0] Filter:4 started on NvgreQ:40"), 1u);
    EXPECT_EQ(Traced("[nic0] Filter:5 started on VxlanQ:40"), 1u);

    // Off: the filters go, then both bits in both words.
    p.EncapsulatedPacketTaskOffload = NDIS_OFFLOAD_SET_OFF;
    EXPECT_EQ(G7Nic_NicSetOffloadParameters(nic(), &p), STATUS_SUCCESS);
    EXPECT_EQ(filters_.removed, (std::vector<ULONG>{4, 8, 5}));
    EXPECT_EQ(nic()->CurrentOffloadCaps & running, 0u);
    EXPECT_EQ(cfg.OffloadCaps & running, 0u);
    EXPECT_EQ(q->NvgreIpv4FilterId, 4u);  // the ids stay with the queue
}

TEST_F(OffloadTest, SteeringFailuresAreReportedAndTheIpv6ResultWins)
{
    struct Case {
        const char* name;
        ULONG reply4, reply6;
        int create4, create6;
        NTSTATUS status;
        size_t created;
        const char* message;
    };
    const Case cases[] = {
        {"both valid", FILTER_STATE_VALID, FILTER_STATE_VALID, 0, 0, STATUS_SUCCESS, 2, nullptr},
        {"IPv4 reply error", 0, FILTER_STATE_VALID, 0, 0, STATUS_UNSUCCESSFUL, 2, "G7Iwarp_FilterRpl returned error"},
        {"IPv6 reply error", FILTER_STATE_VALID, 0, 0, 0, STATUS_UNSUCCESSFUL, 2, "G7Iwarp_FilterRpl returned error"},
        {"IPv4 not created", FILTER_STATE_VALID, FILTER_STATE_VALID, -95, 0, STATUS_UNSUCCESSFUL, 1,
         "[nic0] G7Nic_CreateNvgreFilter failed -95"},
        {"IPv6 not created", FILTER_STATE_VALID, FILTER_STATE_VALID, 0, -16, STATUS_UNSUCCESSFUL, 2,
         "[nic0] G7Nic_CreateNvgreFilter failed -16"},
    };
    NicRespQue* q = NvgreQueue();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        filters_ = FilterScript{};
        filters_.reply[4] = c.reply4;
        filters_.reply[8] = c.reply6;
        filters_.createResult[4] = c.create4;
        filters_.createResult[8] = c.create6;
        size_t before = c.message ? Traced(c.message) : 0;
        EXPECT_EQ(G7Nic_NicSetupNvgre(nic(), q), c.status);
        EXPECT_EQ(filters_.created.size(), c.created);
        if (c.message) {
            EXPECT_EQ(Traced(c.message), before + 1);
        }
    }
    filters_ = FilterScript{};
    filters_.createResult[5] = -95;
    EXPECT_EQ(G7Nic_NicSetupVxlan(nic(), q), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Traced("[nic0] G7Nic_NicSetupVxlan failed -95"), 1u);

    // A queue without ids (none could be had at set-up) programs nothing.
    q->NvgreIpv4FilterId = q->NvgreIpv6FilterId = G7NIC_IP_FILTER_UNUSED;
    filters_ = FilterScript{};
    EXPECT_EQ(G7Nic_NicSetupNvgre(nic(), q), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(filters_.created.empty());
}

// An encapsulation whose steering cannot be made on G7/G8 is off, whatever the request
// asked: the filters that did start are taken down and its bit leaves both offload words,
// so the configuration indicated in answer says what the adapter does.
TEST_F(OffloadTest, AnEncapsulationThatCannotBeSteeredIsOff)
{
    const ULONG nvgre = G7NIC_OFFLOAD_NVGRE_RUNNING, vxlan = G7NIC_OFFLOAD_VXLAN_RUNNING;
    struct Case {
        const char* name;
        int create4, create6, createVxlan;  // 0: made, valid once the adapter replies
        ULONG reply6;
        ULONG running;
        std::vector<ULONG> removed;  // taken down again, by id
        UCHAR types;                 // the current configuration's encapsulation types
    };
    const Case cases[] = {
        {"every filter made", 0, 0, 0, FILTER_STATE_VALID, nvgre | vxlan, {}, 3},
        {"NVGRE's IPv6 filter not made", 0, -16, 0, FILTER_STATE_VALID, vxlan, {4}, 2},
        {"NVGRE's IPv6 filter refused", 0, 0, 0, 0, vxlan, {4}, 2},
        {"no NVGRE filter made", -95, 0, 0, FILTER_STATE_VALID, vxlan, {}, 2},
        {"the VXLAN filter not made", 0, 0, -95, FILTER_STATE_VALID, nvgre, {}, 1},
        {"no filter can be made", -95, -95, -95, FILTER_STATE_VALID, 0, {}, 0},
    };
    NicConfig& cfg = nic()->Config;
    cfg.fEnableNvgre = cfg.fEnableVxLan = 1;
    NvgreQueue();
    NDIS_OFFLOAD_PARAMETERS p = Parameters();
    p.EncapsulatedPacketTaskOffload = NDIS_OFFLOAD_SET_ON;
    p.EncapsulationTypes = NDIS_ENCAPSULATION_TYPE_GRE_MAC | NDIS_ENCAPSULATION_TYPE_VXLAN;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        filters_ = FilterScript{};
        filters_.reply[4] = filters_.reply[5] = FILTER_STATE_VALID;
        filters_.reply[8] = c.reply6;
        filters_.createResult[4] = c.create4;
        filters_.createResult[8] = c.create6;
        filters_.createResult[5] = c.createVxlan;
        cfg.OffloadCaps = nic()->CurrentOffloadCaps = 0;
        const size_t nvgreOff = Traced("[nic0] NVGRE offload off: its steering filters could not be made");
        const size_t vxlanOff = Traced("[nic0] VXLAN offload off: its steering filters could not be made");

        EXPECT_EQ(G7Nic_NicSetOffloadParameters(nic(), &p), STATUS_SUCCESS);
        EXPECT_EQ(nic()->CurrentOffloadCaps & (nvgre | vxlan), c.running);
        EXPECT_EQ(cfg.OffloadCaps & (nvgre | vxlan), c.running);
        EXPECT_EQ(filters_.removed, c.removed);
        EXPECT_EQ(nic()->CurrentOffloadConfig.EncapsulationTypes, c.types);
        EXPECT_EQ(Traced("[nic0] NVGRE offload off: its steering filters could not be made"),
                  nvgreOff + ((c.running & nvgre) == 0 ? 1 : 0));
        EXPECT_EQ(Traced("[nic0] VXLAN offload off: its steering filters could not be made"),
                  vxlanOff + ((c.running & vxlan) == 0 ? 1 : 0));
    }
}

TEST_F(OffloadTest, AFilterReplyThatNeverComesEndsTheWaitAfterASecond)
{
    NicRespQue* q = NvgreQueue();
    filters_.reply[5] = FILTER_STATE_PENDING;
    g7::Ticks start = machine().Now();
    EXPECT_EQ(G7Nic_NicSetupVxlan(nic(), q), STATUS_UNSUCCESSFUL);
    g7::Ticks waited = machine().Now() - start;
    EXPECT_GE(waited, g7::Seconds(1));
    EXPECT_LT(waited, g7::Seconds(1) + g7::Milliseconds(100));
    EXPECT_EQ(Traced("[nic0] Filter:5 still pending after 1000000 us"), 1u);
    EXPECT_EQ(Traced("G7Iwarp_FilterRpl returned error"), 1u);
}

TEST_F(OffloadTest, StoppingRemovesEachQueuesFiltersAndStopsAtTheFirstFailure)
{
    NvgreQueue();
    EXPECT_EQ(G7Nic_NicStopNvgre(nic()), STATUS_SUCCESS);
    EXPECT_EQ(G7Nic_NicStopVxlan(nic()), STATUS_SUCCESS);
    EXPECT_EQ(filters_.removed, (std::vector<ULONG>{4, 8, 5}));
    filters_.removed.clear();
    filters_.removeResult = -16;
    EXPECT_EQ(G7Nic_NicStopNvgre(nic()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(filters_.removed, (std::vector<ULONG>{4}));
    EXPECT_EQ(Traced("[nic0] G7Nic_RemoveFilter returned -16"), 1u);
}

std::vector<std::pair<int, int>>* g_freed;
int g_nextFtid;
int ScriptedAllocFtid(tid_tables*, ULONG Family)
{
    if (g_nextFtid < 0) return -1;
    int id = g_nextFtid;
    g_nextFtid = Family == FILTER_FAMILY_IPV6 ? -1 : g_nextFtid + 4;  // one IPv6 block, then none
    return id;
}
void ScriptedFreeFtid(tid_tables*, int Index, int Family) { g_freed->push_back({Index, Family}); }

TEST_F(OffloadTest, FilterIdsComeInPairsForNvgreAndGoBackWhenAPairCannotBeHad)
{
    std::vector<std::pair<int, int>> freed;
    g_freed = &freed;
    G7Nic_AllocFtidTestHook = ScriptedAllocFtid;
    G7Nic_FreeFtidTestHook = ScriptedFreeFtid;
    NicRespQue* q = NvgreQueue();
    g_nextFtid = 0;
    EXPECT_EQ(G7Nic_NicAllocNvgreFilt(nic(), q), STATUS_SUCCESS);
    EXPECT_EQ(q->NvgreIpv4FilterId, 0u);
    EXPECT_EQ(q->NvgreIpv6FilterId, 4u);
    EXPECT_EQ(G7Nic_NicAllocVxlanFilt(nic(), q), STATUS_UNSUCCESSFUL);  // none left
    EXPECT_EQ(q->VxlanFilterId, G7NIC_IP_FILTER_UNUSED);
    EXPECT_EQ(Traced("[nic0] - Failed to allocate Vxlan ftid"), 1u);
    G7Nic_NicFreeNvgreFilt(nic(), q);
    G7Nic_NicFreeVxlanFilt(nic(), q);
    EXPECT_EQ(freed, (std::vector<std::pair<int, int>>{{0, 2}, {4, 23}}));
    EXPECT_EQ(q->NvgreIpv4FilterId, G7NIC_IP_FILTER_UNUSED);

    // Only an IPv4 id: it goes back rather than half a pair staying.
    freed.clear();
    g_nextFtid = 12;
    G7Nic_AllocFtidTestHook = [](tid_tables*, ULONG Family) { return Family == FILTER_FAMILY_IPV4 ? 12 : -1; };
    EXPECT_EQ(G7Nic_NicAllocNvgreFilt(nic(), q), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Traced("[nic0] - Failed to allocate Nvgre ftid"), 1u);
    EXPECT_EQ(freed, (std::vector<std::pair<int, int>>{{12, 2}}));
    G7Nic_AllocFtidTestHook = NULL;
    G7Nic_FreeFtidTestHook = NULL;
}

// Registration through NDIS at initialisation.
class OffloadAttributesTest : public NicAdapterTest {};

TEST_F(OffloadAttributesTest, InitialisationRegistersTheDefaultAndHardwareRecords)
{
    size_t a = AddBusAdapter(g7::ChipGeneration::G8);
    SetAdapterDword(a, "G7NicTCPOffload", 0);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    auto attr = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES>(
        ndis(a), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES);
    ASSERT_TRUE(attr.has_value());
    EXPECT_EQ(attr->Header.Revision, 1);
    EXPECT_EQ(attr->Header.Size, 40);
    NicCtx* n = nic(a);
    EXPECT_EQ(attr->DefaultOffloadConfiguration, &n->DefaultOffloadConfig);
    EXPECT_EQ(attr->HardwareOffloadCapabilities, &n->HwOffloadCapabilities);
    EXPECT_EQ(attr->DefaultTcpConnectionOffloadConfiguration, nullptr);  // connection offload is off
    EXPECT_EQ(n->HwEncapOffload.Header.Type, NDIS_OBJECT_TYPE_OFFLOAD_ENCAPSULATION);
    EXPECT_EQ(n->HwEncapOffload.Header.Size, 28);
    EXPECT_EQ(n->HwEncapOffload.IPv4.EncapsulationType, 14u);
    EXPECT_EQ(n->DefaultOffloadConfig.Header.Size, NDIS_SIZEOF_NDIS_OFFLOAD_REVISION_7);
}

TEST_F(OffloadAttributesTest, ARefusedRegistrationFailsInitialisationWithItsStatus)
{
    size_t a = AddBusAdapter(g7::ChipGeneration::G9);
    g7::InjectFault(machine(), "NdisMSetMiniportAttributes:0xA0", g7::FaultRule{0, 1, NDIS_STATUS_RESOURCES});
    EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(g7::TraceCount(machine(), "NdisMSetMiniportAttributes(offload) failed 0xc000009a"), 1u);
}

// Encapsulation requested through NDIS on adapters whose filter table cannot make a
// filter yet: G7 and G8 need the filters to steer and answer with the offload off; G9
// steers by itself and runs it.
class EncapsulationRequestTest : public NicAdapterTest {
protected:
    size_t Running(g7::ChipGeneration chip)
    {
        const size_t a = AddBusAdapter(chip);
        for (const char* keyword : {"*EncapsulatedPacketTaskOffload", "*EncapsulatedPacketTaskOffloadNvgre",
                                    "*EncapsulatedPacketTaskOffloadVxlan"})
            SetAdapterDword(a, keyword, 1);
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        return a;
    }

    // OID_TCP_OFFLOAD_PARAMETERS turning both encapsulations on; the configuration NDIS is
    // told in answer.
    NDIS_OFFLOAD RequestEncapsulation(size_t a)
    {
        NDIS_OFFLOAD_PARAMETERS p = {};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        // The newest revision the request takes (34 bytes).
        p.Header.Revision = 5;
        p.Header.Size = 34;
        p.EncapsulatedPacketTaskOffload = NDIS_OFFLOAD_SET_ON;
        p.EncapsulationTypes = NDIS_ENCAPSULATION_TYPE_GRE_MAC | NDIS_ENCAPSULATION_TYPE_VXLAN;
        std::vector<uint8_t> buffer(std::max<size_t>(sizeof(p), 34));
        memcpy(buffer.data(), &p, sizeof(p));
        (void)g7::NdisTakeStatusIndications(ndis(a));
        g7::NdisOidResult r = g7::NdisOidRequest(ndis(a), NdisRequestSetInformation, OID_TCP_OFFLOAD_PARAMETERS, &buffer);
        EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
        return IndicatedConfiguration(a);
    }

    NDIS_OFFLOAD IndicatedConfiguration(size_t a)
    {
        NDIS_OFFLOAD indicated = {};
        size_t count = 0;
        for (const g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(ndis(a))) {
            if (r.code != NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG) continue;
            count++;
            EXPECT_EQ(r.buffer.size(), sizeof(indicated));
            memcpy(&indicated, r.buffer.data(), std::min(r.buffer.size(), sizeof(indicated)));
        }
        EXPECT_EQ(count, 1u);
        return indicated;
    }
};

TEST_F(EncapsulationRequestTest, G7AndG8WithoutSteeringFiltersAnswerWithTheOffloadOff)
{
    const struct {
        g7::ChipGeneration chip;
        bool running;
    } cases[] = {{g7::ChipGeneration::G7, false}, {g7::ChipGeneration::G8, false}, {g7::ChipGeneration::G9, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(g7::ChipGenerationName(c.chip));
        const size_t a = Running(c.chip);
        const size_t offLines = g7::TraceCount(machine(), "offload off: its steering filters could not be made");
        const NDIS_OFFLOAD indicated = RequestEncapsulation(a);
        const ULONG bits = G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING;
        EXPECT_EQ(nic(a)->CurrentOffloadCaps & bits, c.running ? bits : 0u);
        EXPECT_EQ(indicated.EncapsulationTypes, c.running ? 3 : 0);
        EXPECT_EQ(g7::TraceCount(machine(), "offload off: its steering filters could not be made"),
                  offLines + (c.running ? 0 : 2));
        DropAdapters();
    }
}

// A G8 adapter whose NVGRE steering cannot be made again after a power cycle: NVGRE goes
// off, its filter that did start is taken down, NDIS is told, and VXLAN runs on.
int g_ipv4Allocations;
TEST_F(EncapsulationRequestTest, ASteeringThatFailsAtPowerUpTurnsItsOffloadOffAndSaysSo)
{
    FilterScript filters{};
    g_filters = &filters;
    for (ULONG id : {4u, 5u, 8u}) filters.reply[id] = FILTER_STATE_VALID;
    g_ipv4Allocations = 0;
    // The queue takes NVGRE's IPv4 (4) and IPv6 (8) ids, then VXLAN's (5).
    G7Nic_AllocFtidTestHook = [](tid_tables*, ULONG Family) {
        return Family == FILTER_FAMILY_IPV6 ? 8 : (g_ipv4Allocations++ % 2 == 0 ? 4 : 5);
    };
    G7Nic_FreeFtidTestHook = [](tid_tables*, int, int) {};
    G7Nic_CreateL2FilterTestHook = ScriptedCreate;
    G7Nic_FilterEntryTestHook = ScriptedEntry;
    G7Nic_RemoveFilterTestHook = ScriptedRemove;

    const size_t a = Running(g7::ChipGeneration::G8);
    EXPECT_EQ(RequestEncapsulation(a).EncapsulationTypes, 3);
    NicCtx* n = nic(a);
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    filters.removed.clear();
    filters.createResult[8] = -16;
    (void)g7::NdisTakeStatusIndications(ndis(a));

    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    EXPECT_EQ(n->CurrentOffloadCaps & (G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING),
              G7NIC_OFFLOAD_VXLAN_RUNNING);
    EXPECT_EQ(filters.removed, (std::vector<ULONG>{4}));
    EXPECT_EQ(IndicatedConfiguration(a).EncapsulationTypes, 2);
    EXPECT_EQ(g7::TraceCount(machine(), "[nic0] NVGRE offload off: its steering filters could not be made"), 1u);

    filters.removed.clear();
    DropAdapters();
    // The halt stops what runs, and only that.
    EXPECT_FALSE(filters.removed.empty());
    for (ULONG id : filters.removed) EXPECT_EQ(id, 5u);
    G7Nic_AllocFtidTestHook = NULL;
    G7Nic_FreeFtidTestHook = NULL;
    G7Nic_CreateL2FilterTestHook = NULL;
    G7Nic_FilterEntryTestHook = NULL;
    G7Nic_RemoveFilterTestHook = NULL;
}

}  // namespace
}  // namespace nictest
