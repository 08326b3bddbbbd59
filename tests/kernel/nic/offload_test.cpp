// Task offload configuration: the offload-parameters request against what the
// configuration allows, the offload records by NDIS version and builder, their
// registration, and the NVGRE and VXLAN steering filters with their replies.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "adapter_fixture.h"
#include "iwarp/filter.h"
#include "g7/ndis_oid.h"
#include "nic/offload.h"
#include "nic/teardown.h"
#include <g7_formats.h>

#include "g7/trace.h"
#include "sim_adapter_fixture.h"

namespace nictest {
namespace {

// Tests how the driver turns its offload bits into the records NDIS sees, and how it steers NVGRE
// and VXLAN frames with filters. The first fixture calls the request handlers and record builders
// on a bare adapter context, with the allowed bits in Config.OffloadCaps and the active ones in
// CurrentOffloadCaps. The steering fixture runs whole adapters against a simulated device whose
// filter replies can be refused or held back, and compares the device's filters, the driver's
// filter entries and the trace. The last tests look at what is registered with NDIS during
// initialisation.
constexpr ULONG kAllChecksums = 0x7FE00;

// No adapter is started here: a test sets the version, the chip and the offload words by hand and
// calls the routine under test directly.
class OffloadTest : public NicMachineTest {
protected:
    void SetUp() override
    {
        NicMachineTest::SetUp();
        RtlZeroMemory(&driver_, sizeof(driver_));
        driver_.NdisVersion = G7NIC_NDIS_VERSION_685;
        // The adapter context points at a member of the fixture, so a test can change
        // driver_.NdisVersion and the next builder call sees it.
        nic()->DriverContext = &driver_;
        SetChip(G7NIC_CHIP_G8);
        // The trace flags are global to the driver, so the old value is kept here and put back in
        // TearDown.
        savedTraceFlags_ = WindbgTraceFlags;
        WindbgTraceFlags |= TRACE_FLAG_INIT;
    }
    void TearDown() override
    {
        WindbgTraceFlags = savedTraceFlags_;
        NicMachineTest::TearDown();
    }

    // The generation is stored above the low four bits, which stay zero here; a generation of 8
    // would be stored as 0x80.
    void SetChip(ULONG generation) { nic()->Common.ChipIdentity = generation << 4; }
    // Every field is left at zero, which NDIS defines as no change, so a case asks only for what
    // its own function sets.
    static NDIS_OFFLOAD_PARAMETERS Parameters()
    {
        NDIS_OFFLOAD_PARAMETERS p = {};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = NDIS_OFFLOAD_PARAMETERS_REVISION_4;
        p.Header.Size = NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_4;
        return p;
    }

    DrvCtx driver_;
    ULONG savedTraceFlags_ = 0;
};

TEST_F(OffloadTest, OffloadParametersChangeOnlyTheirOwnBitsAndOnlyWhenAllowed)
{
    struct Case {
        const char* name;
        // The allowed word goes into Config.OffloadCaps and the before and after words are
        // CurrentOffloadCaps. A refused case therefore has the same value in before and after.
        ULONG allowed;
        ULONG before;
        void (*set)(NDIS_OFFLOAD_PARAMETERS&);
        NTSTATUS status;
        ULONG after;
    };
    // Transmit and receive bits are 0x200 and 0x400 for the IPv4 header, 0x800 and 0x1000 for
    // TCP/IPv4, 0x2000 and 0x4000 for UDP/IPv4, 0x8000 and 0x10000 for TCP/IPv6, 0x20000 and
    // 0x40000 for UDP/IPv6; together they make kAllChecksums. In the first case 0xA00 loses 0x800
    // and gains 0x1000, and 0x200 is left alone, which gives 0x1200.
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
             // Two fields in one request, each with its own bit: 0x400000 is cleared for IPv4 and
             // 0x800000 is set for IPv6.
             p.RscIPv4 = NDIS_OFFLOAD_PARAMETERS_RSC_DISABLED;
             p.RscIPv6 = NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED;
         },
         STATUS_SUCCESS, 0x800000},
        {"a refused field refuses the whole request", kAllChecksums & ~0x200u, 0x1000,
         [](NDIS_OFFLOAD_PARAMETERS& p) {
             // This is the field that is refused, because 0x200 is missing from the allowed word,
             // even though the request is to turn the checksum off. The TCP field after it is
             // allowed but must not take effect either, so the word stays 0x1000.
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
             // The header now describes the shorter record while the coalescing field behind it is
             // still filled in. Nothing is allowed in this case, so reading that field would
             // refuse the request; success shows that it was ignored.
             p.Header.Revision = NDIS_OFFLOAD_PARAMETERS_REVISION_1;
             p.Header.Size = NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_1;
             p.RscIPv4 = NDIS_OFFLOAD_PARAMETERS_RSC_ENABLED;
         },
         STATUS_SUCCESS, 0},
    };
    // Both encapsulations are off in the configuration for the whole table, and this is what makes
    // the encapsulation case come back as not supported.
    nic()->Config.fEnableNvgre = nic()->Config.fEnableVxLan = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both words are set again for each case, so no case depends on the result of the one
        // before.
        nic()->Config.OffloadCaps = c.allowed;
        nic()->CurrentOffloadCaps = c.before;
        NDIS_OFFLOAD_PARAMETERS p = Parameters();
        c.set(p);
        EXPECT_EQ(G7Nic_NicSetOffloadParameters(nic(), &p), c.status);
        EXPECT_EQ(nic()->CurrentOffloadCaps, c.after);
        // These requests change the current word only; what the configuration allows must stay as
        // it was.
        EXPECT_EQ(nic()->Config.OffloadCaps, c.allowed);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(nic()->CurrentOffloadConfig.Header.Type, NDIS_OBJECT_TYPE_OFFLOAD);  // rebuilt
        }
    }
    NDIS_OFFLOAD_PARAMETERS p = Parameters();
    // A null adapter and a null request are each refused with the same status, before any bits
    // matter.
    EXPECT_EQ(G7Nic_NicSetOffloadParameters(nic(), NULL), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7Nic_NicSetOffloadParameters(NULL, &p), STATUS_INVALID_PARAMETER);
}

// The revision is chosen by ranges of the version, not by exact matches: 0x650 and 0x684 both give
// revision 4, and 0x685 and 0x686 both give revision 7. All three builders must agree on the
// header.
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
    // Deliberately above the 1024 connections that the current configuration reports further down.
    cfg.MaxOfldTcpConnections = 5000;
    struct Case {
        const char* name;
        ULONG caps;
        ULONG chip;
        // The expected checksum masks, first as the default record shows them and then as the
        // current record does.
        ULONG defaultRx, currentRx, defaultTx, currentTx;
    };
    // The receive bits that count are 0x400, 0x1000 and 0x10000, together 0x11400; the transmit
    // bits are 0x200, 0x800 and 0x8000, together 0x8A00. The first row has one of each, so the
    // default record offers 0xF and 7 while the current one offers nothing. The last row has only
    // the UDP/IPv4 bits, which count for neither. A full transmit mask is 7 on G8 and 15 on G9.
    const Case cases[] = {
        {"one receive and one transmit bit, G8", 0x400 | 0x800, G7NIC_CHIP_G8, 0xF, 0, 7, 0},
        {"all receive and transmit bits, G8", 0x11400 | 0x8A00, G7NIC_CHIP_G8, 0xF, 0xF, 7, 7},
        {"all bits, G9", 0x11400 | 0x8A00, G7NIC_CHIP_G9, 0xF, 0xF, 15, 15},
        {"none", 0x2000 | 0x4000, G7NIC_CHIP_G8, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetChip(c.chip);
        // Both words get the same value, so any difference between the two records comes from the
        // builders and not from their input. The connection offload bit is added so that the TCP
        // record is filled in.
        cfg.OffloadCaps = nic()->CurrentOffloadCaps = c.caps | G7NIC_OFFLOAD_TCP_OFFLOAD;
        _NicOffloadSetDefaultCfg(nic());
        const NDIS_OFFLOAD& d = nic()->DefaultOffloadConfig;
        EXPECT_EQ(d.EncapsulatedPacketTaskOffloadGre.ReceiveChecksumOffloadSupported, c.defaultRx);
        EXPECT_EQ(d.EncapsulatedPacketTaskOffloadGre.TransmitChecksumOffloadSupported, c.defaultTx);
        // Has to be read before the current configuration is built: both builders write this same
        // TCP record, and the second leaves 2 where the first left 14.
        EXPECT_EQ(nic()->DefaultTcpConnectionOffload.Encapsulation, 14u);
        _NicOffloadSetCurrentCfg(nic());
        const NDIS_OFFLOAD& cur = nic()->CurrentOffloadConfig;
        EXPECT_EQ(cur.EncapsulatedPacketTaskOffloadGre.ReceiveChecksumOffloadSupported, c.currentRx);
        EXPECT_EQ(cur.EncapsulatedPacketTaskOffloadGre.TransmitChecksumOffloadSupported, c.currentTx);
        EXPECT_EQ(cur.EncapsulatedPacketTaskOffloadVxlan.TransmitChecksumOffloadSupported, c.currentTx);
        EXPECT_EQ(nic()->DefaultTcpConnectionOffload.Encapsulation, 2u);
        // The 5000 connections configured above are cut to 1024.
        EXPECT_EQ(nic()->DefaultTcpConnectionOffload.TcpConnectionOffloadCapacity, 1024u);
        EXPECT_EQ(cur.EncapsulatedPacketTaskOffloadVxlan.VxlanUDPPortNumber, 4790);
        EXPECT_EQ(cur.EncapsulatedPacketTaskOffloadVxlan.MaxHeaderSizeSupported, 256u);
        EXPECT_EQ(cur.EncapsulationTypes, 0);  // neither encapsulation is running
    }
    // The word's bits 12-19 (RSS and VMQ): 0xFF for NVGRE; 7 each for VXLAN on G8.
    SetChip(G7NIC_CHIP_G8);
    _NicOffloadSetCurrentCfg(nic());
    ULONG nvgreWord, vxlanWord;
    // Copies out the first four bytes of the record, since the bits wanted lie in bit-fields that
    // have to be looked at together as one word.
    memcpy(&nvgreWord, &nic()->CurrentOffloadConfig.EncapsulatedPacketTaskOffloadGre, 4);
    memcpy(&vxlanWord, &nic()->CurrentOffloadConfig.EncapsulatedPacketTaskOffloadVxlan, 4);
    EXPECT_EQ((nvgreWord >> 12) & 0xFF, 0xFFu);
    // Two four-bit fields of 7 each read as 0x77.
    EXPECT_EQ((vxlanWord >> 12) & 0xFF, 0x77u);

    // Running encapsulations show among the enabled types; the TCP record is empty
    // without connection offload.
    nic()->CurrentOffloadCaps = G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING;
    _NicOffloadSetCurrentCfg(nic());
    // One bit for NVGRE and one for VXLAN, so 3 means that both are running.
    EXPECT_EQ(nic()->CurrentOffloadConfig.EncapsulationTypes, 3);
    EXPECT_EQ(nic()->DefaultTcpConnectionOffload.SupportIPv4, 0u);
    // The header is still written when the rest of the record is empty.
    EXPECT_EQ(nic()->DefaultTcpConnectionOffload.Header.Size, 20);
}

TEST_F(OffloadTest, TheHardwareCapabilitiesOfferEncapsulationFromG8On)
{
    // Only one checksum bit is on, yet the record below reports UDP and IPv6 receive checksums as
    // well: the hardware record does not follow the current checksum bits.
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
        // G7 reports no encapsulation at all, and its VXLAN receive mask is 0; G8 gives 7 and G9
        // gives 15.
        EXPECT_EQ(hw.EncapsulationTypes, chip == G7NIC_CHIP_G7 ? 0 : 3);
        EXPECT_EQ(hw.EncapsulatedPacketTaskOffloadVxlan.ReceiveChecksumOffloadSupported,
                  chip == G7NIC_CHIP_G7 ? 0u : chip == G7NIC_CHIP_G8 ? 7u : 15u);
        EXPECT_EQ(nic()->HwTcpConnectionOffload.Encapsulation, 2u);
        // A count of 100 is reported unchanged.
        EXPECT_EQ(nic()->HwTcpConnectionOffload.TcpConnectionOffloadCapacity, 100u);
    }
}

TEST_F(OffloadTest, TheEncapsulationRequestSetsTheEncapsulationOfWhatIsOn)
{
    // The hardware record is the source of the 14 that the request copies into the current
    // configuration; without it there would be nothing to tell apart from the off state.
    nic()->HwEncapOffload.IPv4.EncapsulationType = nic()->HwEncapOffload.IPv6.EncapsulationType = 14;
    nic()->CurrentOffloadCaps = 0x800 | G7NIC_OFFLOAD_LSO;  // IPv4 checksum and large send
    NDIS_OFFLOAD_ENCAPSULATION e = {};
    e.IPv4.Enabled = NDIS_OFFLOAD_SET_ON;
    e.IPv6.Enabled = NDIS_OFFLOAD_SET_ON;
    EXPECT_EQ(G7Nic_NicSetPacketEncapsulation(nic(), &e), STATUS_SUCCESS);
    // A reference into the adapter's own record, so the checks after the second request see the
    // updated values without fetching it again.
    const NDIS_OFFLOAD& cur = nic()->CurrentOffloadConfig;
    EXPECT_EQ(cur.Checksum.IPv4Transmit.Encapsulation, 14u);
    // The receive side gets the encapsulation too, although the only checksum bit that is on is
    // the transmit bit 0x800.
    EXPECT_EQ(cur.Checksum.IPv4Receive.Encapsulation, 14u);
    EXPECT_EQ(cur.Checksum.IPv6Transmit.Encapsulation, 0u);  // no IPv6 checksum is on
    EXPECT_EQ(cur.LsoV2.IPv4.Encapsulation, 14u);
    EXPECT_EQ(cur.LsoV2.IPv6.Encapsulation, 14u);

    // Only IPv4 is switched off; the IPv6 member of the same request still says on, so IPv6 large
    // send keeps its 14.
    e.IPv4.Enabled = NDIS_OFFLOAD_SET_OFF;
    EXPECT_EQ(G7Nic_NicSetPacketEncapsulation(nic(), &e), STATUS_SUCCESS);
    EXPECT_EQ(cur.Checksum.IPv4Transmit.Encapsulation, 0u);
    EXPECT_EQ(cur.LsoV2.IPv4.Encapsulation, 0u);
    EXPECT_EQ(cur.LsoV2.IPv6.Encapsulation, 14u);
}

// The NVGRE and VXLAN steering filters of a running adapter, programmed through the
// control ring and answered by the simulated adapter on the firmware event queue.
class EncapsulationSteeringTest : public NicAdapterTest {
protected:
    void SetUp() override
    {
        NicAdapterTest::SetUp();
        savedTraceFlags_ = WindbgTraceFlags;
        // The tests count lines of the driver's trace, so the flags for initialisation and VMQ
        // messages are added for the length of each test.
        WindbgTraceFlags |= TRACE_FLAG_INIT | TRACE_FLAG_VMQ;
    }
    void TearDown() override
    {
        // The adapters go first, while the extra trace flags are still on and before the base
        // fixture is taken down.
        DropAdapters();
        WindbgTraceFlags = savedTraceFlags_;
        NicAdapterTest::TearDown();
    }

    // A running adapter with NVGRE and VXLAN offload allowed, so that its NVGRE receive
    // queue takes its steering filter ids at set-up (on G7 and G8).
    size_t Start(g7::BusChildConfig config)
    {
        size_t a = AddBusAdapter(std::move(config));
        // The keywords are written after the adapter is added and before it is initialised, so
        // that they are there when initialisation sets up the queues.
        SetAdapterDword(a, "*EncapsulatedPacketTaskOffload", 1);
        SetAdapterDword(a, "*EncapsulatedPacketTaskOffloadNvgre", 1);
        SetAdapterDword(a, "*EncapsulatedPacketTaskOffloadVxlan", 1);
        // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(g7::NdisRestartAdapter(ndis(a)), NDIS_STATUS_SUCCESS);
        return a;
    }
    size_t Start(g7::ChipGeneration chip = g7::ChipGeneration::G8) { return Start(g7::DefaultBusChildConfig(chip)); }

    // One request for both encapsulations, to be handed straight to the driver's routine;
    // RequestEncapsulation goes through NDIS instead.
    static NDIS_OFFLOAD_PARAMETERS Encapsulation(UCHAR OnOff)
    {
        NDIS_OFFLOAD_PARAMETERS p = {};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = NDIS_OFFLOAD_PARAMETERS_REVISION_4;
        p.Header.Size = NDIS_SIZEOF_OFFLOAD_PARAMETERS_REVISION_4;
        p.EncapsulatedPacketTaskOffload = OnOff;
        p.EncapsulationTypes = NDIS_ENCAPSULATION_TYPE_GRE_MAC | NDIS_ENCAPSULATION_TYPE_VXLAN;
        return p;
    }
    // VXLAN has no queue of its own in these tests: its filter id is kept in this queue beside the
    // two NVGRE ids.
    NicRespQue* NvgreQueue(size_t a) { return &nic(a)->RespQue[G7NIC_RX_NVGRE]; }
    size_t Traced(const std::string& needle) { return g7::TraceCount(machine(), needle); }
    // The filters the adapter holds, by their index in the filter table.
    std::vector<ULONG> AdapterFilters(size_t a)
    {
        // The device numbers its filters from ftid_base, while the driver's ids start at zero.
        // Subtracting the base makes the two comparable.
        std::vector<ULONG> out;
        for (const g7::SimFilter& f : sim(a).Filters()) out.push_back(f.tid - sim(a).config().ftid_base);
        return out;
    }

    // OID_TCP_OFFLOAD_PARAMETERS turning both encapsulations on, in the newest revision
    // the request takes (34 bytes); the configuration NDIS is told in answer.
    NDIS_OFFLOAD RequestEncapsulation(size_t a)
    {
        NDIS_OFFLOAD_PARAMETERS p = {};
        p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
        p.Header.Revision = 5;
        p.Header.Size = 34;
        p.EncapsulatedPacketTaskOffload = NDIS_OFFLOAD_SET_ON;
        p.EncapsulationTypes = NDIS_ENCAPSULATION_TYPE_GRE_MAC | NDIS_ENCAPSULATION_TYPE_VXLAN;
        // The buffer is at least as large as the structure, so the copy below fits even if the
        // structure is longer than the 34 bytes the header declares; whatever is not copied stays
        // zero.
        std::vector<uint8_t> buffer(std::max<size_t>(sizeof(p), 34));
        // Indications that are already waiting are thrown away next, so the one found afterwards
        // belongs to this request.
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
            // Other status codes may be waiting as well and are skipped; exactly one configuration
            // report must remain.
            if (r.code != NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG) continue;
            count++;
            EXPECT_EQ(r.buffer.size(), sizeof(indicated));
            // The copy is limited to the smaller size, so a report of the wrong length fails the
            // check above without overrunning the local record.
            memcpy(&indicated, r.buffer.data(), std::min(r.buffer.size(), sizeof(indicated)));
        }
        EXPECT_EQ(count, 1u);
        return indicated;
    }

    ULONG savedTraceFlags_ = 0;
};

TEST_F(EncapsulationSteeringTest, EnablingEncapsulationProgramsTheSteeringOnlyWhereTheAdapterNeedsIt)
{
    size_t g9 = Start(g7::ChipGeneration::G9);
    size_t g8 = Start(g7::ChipGeneration::G8);
    // Compared as a mask, so both bits must be set, not just one of them.
    const ULONG running = G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING;
    NDIS_OFFLOAD_PARAMETERS on = Encapsulation(NDIS_OFFLOAD_SET_ON);
    on.VxlanUDPPortNumber = 8472;

    // G9 handles tunnelled frames itself: the bits, and no filter.
    EXPECT_EQ(G7Nic_NicSetOffloadParameters(nic(g9), &on), STATUS_SUCCESS);
    EXPECT_EQ(nic(g9)->CurrentOffloadCaps & running, running);
    EXPECT_TRUE(sim(g9).Filters().empty());
    EXPECT_EQ(nic(g9)->CurrentOffloadConfig.EncapsulationTypes, 3);

    NicCtx* n = nic(g8);
    NicRespQue* q = NvgreQueue(g8);
    EXPECT_EQ(G7Nic_NicSetOffloadParameters(n, &on), STATUS_SUCCESS);
    EXPECT_EQ(n->CurrentOffloadCaps & running, running);
    // Unlike the checksum requests, turning encapsulation on also changes the allowed word, and
    // the port from the request becomes the configured one.
    EXPECT_EQ(n->Config.OffloadCaps & running, running);
    EXPECT_EQ(n->Config.VxLanPort, 8472u);
    // The adapter holds the three filters, each steering to the queue by its absolute id.
    const ULONG base = sim(g8).config().ftid_base;
    const std::vector<g7::SimFilter> filters = sim(g8).Filters();
    // Stops the test on a wrong count, because the second filter is read by index below.
    ASSERT_EQ(filters.size(), 3u);
    std::vector<ULONG> tids;
    for (const g7::SimFilter& f : filters) {
        tids.push_back(f.tid - base);
        EXPECT_EQ(f.queue, q->Header.AbsQueueId);
    }
    // The device lists its filters by index, not in the order they were made: VXLAN's id lies
    // between the IPv4 id and the IPv6 id.
    EXPECT_EQ(tids, (std::vector<ULONG>{q->NvgreIpv4FilterId, q->VxlanFilterId, q->NvgreIpv6FilterId}));
    // The second filter is the VXLAN one and matches on the UDP port from the request.
    EXPECT_EQ(filters[1].value.local_port, 8472);
    for (ULONG id : {q->NvgreIpv4FilterId, q->NvgreIpv6FilterId, q->VxlanFilterId}) {
        const filter_entry* e = G7Nic_FilterEntry(&n->Common, id);
        ASSERT_NE(e, nullptr);
        // PENDING is part of the mask but not of the expected value, so this also checks that no
        // reply is still awaited.
        EXPECT_EQ(e->State & (FILTER_STATE_VALID | FILTER_STATE_LOCKED | FILTER_STATE_PENDING),
                  (LONG)(FILTER_STATE_VALID | FILTER_STATE_LOCKED));
    }
    EXPECT_EQ(Traced("Filter:" + std::to_string(q->NvgreIpv4FilterId) + " started on NvgreQ:"), 1u);
    EXPECT_EQ(Traced("Filter:" + std::to_string(q->VxlanFilterId) + " started on VxlanQ:"), 1u);

    // Off: the filters go at the adapter and in the table, then both bits in both words;
    // the ids stay with the queue.
    NDIS_OFFLOAD_PARAMETERS off = Encapsulation(NDIS_OFFLOAD_SET_OFF);
    EXPECT_EQ(G7Nic_NicSetOffloadParameters(n, &off), STATUS_SUCCESS);
    // The replies to the deletes have to be handled before the filters and their entries can be
    // seen as gone.
    machine().Drain();
    EXPECT_TRUE(sim(g8).Filters().empty());
    EXPECT_EQ(G7Nic_FilterEntry(&n->Common, q->NvgreIpv4FilterId)->State, 0);
    EXPECT_EQ(n->CurrentOffloadCaps & running, 0u);
    EXPECT_EQ(n->Config.OffloadCaps & running, 0u);
    // Switching off gives up the filters but not their ids, so a later request can use the same
    // ones again.
    EXPECT_NE(q->NvgreIpv4FilterId, G7NIC_IP_FILTER_UNUSED);
}

// Each case calls the NVGRE set-up routine directly. In the held-entry case the IPv4 filter is
// sent and accepted, and the routine still reports failure because of IPv6.
TEST_F(EncapsulationSteeringTest, SteeringFailuresAreReportedAndTheIpv6ResultWins)
{
    struct Case {
        const char* name;
        std::optional<UCHAR> status;  // the adapter's answer to both filters
        bool lock_ipv6;               // another owner holds the IPv6 entry
        ULONG filter_mode;
        NTSTATUS result;
        size_t requests;  // filter requests sent
        const char* message;
    };
    // The default mode, used as it is by three cases and with the protocol bits taken out by the
    // fourth.
    const ULONG all = g7::DefaultBusChildConfig(g7::ChipGeneration::G8).adapter.filter_mode;
    const Case cases[] = {
        {"both programmed", std::nullopt, false, all, STATUS_SUCCESS, 2, nullptr},
        {"both refused by the adapter", UCHAR{5}, false, all, STATUS_UNSUCCESSFUL, 2, "G7Iwarp_FilterRpl returned error"},
        {"IPv6 entry held by another owner", std::nullopt, true, all, STATUS_UNSUCCESSFUL, 1,
         "G7Nic_CreateNvgreFilter failed -1"},
        {"IP protocol outside the filter mode", std::nullopt, false, all & ~G7NIC_FILTER_MODE_PROTO,
         STATUS_UNSUCCESSFUL, 0, "G7Nic_CreateNvgreFilter failed -95"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G8);
        // Must be set before the start, since the configuration is handed over when the adapter is
        // added.
        config.adapter.filter_mode = c.filter_mode;
        size_t a = Start(config);
        NicCtx* n = nic(a);
        NicRespQue* q = NvgreQueue(a);
        // Set only after the start, so the chosen answer affects the filters of this call and not
        // the start itself.
        sim(a).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, c.status);
        filter_entry* v6 = G7Nic_FilterEntry(&n->Common, q->NvgreIpv6FilterId);
        // Marks the entry as another owner would. The driver must leave it alone, so one request
        // is sent instead of two.
        if (c.lock_ipv6) InterlockedOr(&v6->State, FILTER_STATE_LOCKED);
        // All cases run on one machine and its trace keeps growing, so counts are compared with
        // their value before the call.
        const size_t before = c.message ? Traced(c.message) : 0;
        const size_t sent = sim(a).OffloadRequests().size();
        EXPECT_EQ(G7Nic_NicSetupNvgre(n, q), c.result);
        EXPECT_EQ(sim(a).OffloadRequests().size() - sent, c.requests);
        if (c.message) {
            // At least one new line and not exactly one, because a refusal by the adapter can be
            // logged for each of the two filters.
            EXPECT_GE(Traced(c.message), before + 1);
        }
        // The borrowed lock is given back before the adapter is dropped, so that removal finds the
        // entry as the driver left it.
        if (c.lock_ipv6) InterlockedAnd(&v6->State, ~(LONG)FILTER_STATE_LOCKED);
        DropAdapters();
    }
}

TEST_F(EncapsulationSteeringTest, AFilterReplyThatNeverComesEndsTheWaitAfterASecond)
{
    size_t a = Start();
    NicRespQue* q = NvgreQueue(a);
    // The device accepts the request but keeps its reply, so the only way out of the wait is the
    // time limit.
    sim(a).WithholdOffloadReplies(true);
    g7::Ticks start = machine().Now();
    EXPECT_EQ(G7Nic_NicSetupVxlan(nic(a), q), STATUS_UNSUCCESSFUL);
    g7::Ticks waited = machine().Now() - start;
    // Measured on the machine's own clock: the wait lasts at least the full second and ends within
    // 100 ms after it.
    EXPECT_GE(waited, g7::Seconds(1));
    EXPECT_LT(waited, g7::Seconds(1) + g7::Milliseconds(100));
    const std::string id = std::to_string(q->VxlanFilterId);
    EXPECT_EQ(Traced("Filter:" + id + " still pending after 1000000 us"), 1u);
    EXPECT_EQ(Traced("G7Iwarp_FilterRpl returned error"), 1u);
    // The late reply still makes the entry valid.
    EXPECT_EQ(sim(a).ReleaseOffloadReplies(), 1u);
    machine().Drain();
    // Giving up the wait does not give up the entry, so a reply that comes late is still applied
    // to it.
    EXPECT_NE(G7Nic_FilterEntry(&nic(a)->Common, q->VxlanFilterId)->State & FILTER_STATE_VALID, 0);
}

TEST_F(EncapsulationSteeringTest, StoppingRemovesEachQueuesFiltersAndStopsAtTheFirstFailure)
{
    size_t a = Start();
    NicCtx* n = nic(a);
    NicRespQue* q = NvgreQueue(a);
    ASSERT_EQ(G7Nic_NicSetupNvgre(n, q), STATUS_SUCCESS);
    ASSERT_EQ(G7Nic_NicSetupVxlan(n, q), STATUS_SUCCESS);
    EXPECT_EQ(G7Nic_NicStopNvgre(n), STATUS_SUCCESS);
    EXPECT_EQ(G7Nic_NicStopVxlan(n), STATUS_SUCCESS);
    machine().Drain();
    EXPECT_TRUE(sim(a).Filters().empty());

    // A stop while the entries' creates are still unanswered is not refused: each entry is
    // given up with its delete behind the create, and the answers leave no filter.
    sim(a).WithholdOffloadReplies(true);
    // Fails because neither reply arrives in time, which leaves both entries with a create still
    // unanswered.
    EXPECT_EQ(G7Nic_NicSetupNvgre(n, q), STATUS_UNSUCCESSFUL);
    const size_t sent = sim(a).OffloadRequests().size();
    EXPECT_EQ(G7Nic_NicStopNvgre(n), STATUS_SUCCESS);
    // One delete for the IPv4 entry and one for the IPv6 entry, sent without waiting for the
    // creates to be answered.
    EXPECT_EQ(sim(a).OffloadRequests().size(), sent + 2);
    EXPECT_EQ(Traced("G7Nic_RemoveFilter returned -16"), 0u);
    // Holding back is switched off before the stored replies are let go, so that nothing further
    // is held while the machine drains.
    sim(a).WithholdOffloadReplies(false);
    sim(a).ReleaseOffloadReplies();
    machine().Drain();
    EXPECT_TRUE(sim(a).Filters().empty());
}

TEST_F(EncapsulationSteeringTest, FilterIdsComeInPairsForNvgreAndGoBackWhenAPairCannotBeHad)
{
    // Eight filter ids: NVGRE takes 0 and the block 4-7, VXLAN takes 1.
    g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G8);
    // Few enough ids that the whole allocation can be read from one word of the bitmap.
    config.adapter.nftids = 8;
    size_t a = Start(config);
    NicRespQue* q = NvgreQueue(a);
    EXPECT_EQ(q->NvgreIpv4FilterId, 0u);
    EXPECT_EQ(q->NvgreIpv6FilterId, 4u);
    EXPECT_EQ(q->VxlanFilterId, 1u);
    // Bits 0 and 1 for the two single ids and bits 4 to 7 for the block: 0x01 + 0x02 + 0xF0 =
    // 0xF3. Ids 2 and 3 stay free because the block of four does not start at 2.
    EXPECT_EQ(bus(a).tids()->ftid_bmap[0], 0xF3u);
    DropAdapters();

    // Four ids: no block of four is left once the IPv4 id is taken, so the IPv4 id goes
    // back rather than half a pair staying, and VXLAN takes it.
    config.adapter.nftids = 4;
    a = Start(config);
    q = NvgreQueue(a);
    EXPECT_EQ(Traced("[nic0] - Failed to allocate Nvgre ftid"), 1u);
    EXPECT_EQ(q->NvgreIpv4FilterId, G7NIC_IP_FILTER_UNUSED);
    EXPECT_EQ(q->NvgreIpv6FilterId, G7NIC_IP_FILTER_UNUSED);
    EXPECT_EQ(q->VxlanFilterId, 0u);
    // Only VXLAN's id 0 is taken; a leaked IPv4 id would have pushed VXLAN to id 1 and left 0x3.
    EXPECT_EQ(bus(a).tids()->ftid_bmap[0], 0x1u);
    // Fetched before the halt and used after it, since the id table belongs to the bus child and
    // outlasts the adapter's halt.
    g7::BusChild* child = &bus(a);
    Halt(a);
    // Halt gives every id back.
    EXPECT_EQ(child->tids()->ftid_bmap[0], 0u);
}

// Encapsulation asked for through NDIS: every chip runs it; G7 and G8 by the three
// filters that steer tunnelled frames to the NVGRE queue, G9 by itself.
TEST_F(EncapsulationSteeringTest, EveryChipRunsTheEncapsulationAskedForThroughTheOid)
{
    for (g7::ChipGeneration chip : {g7::ChipGeneration::G7, g7::ChipGeneration::G8, g7::ChipGeneration::G9}) {
        SCOPED_TRACE(g7::ChipGenerationName(chip));
        const size_t a = Start(chip);
        // The three chips share one machine and one trace, so a failure on an earlier chip would
        // still be in the count.
        const size_t failed = Traced("steering filters of NvgreQ");
        EXPECT_EQ(RequestEncapsulation(a).EncapsulationTypes, 3);
        const ULONG bits = G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING;
        EXPECT_EQ(nic(a)->CurrentOffloadCaps & bits, bits);
        EXPECT_EQ(Traced("steering filters of NvgreQ"), failed);
        if (chip == g7::ChipGeneration::G9) {
            EXPECT_TRUE(sim(a).Filters().empty());
        } else {
            const NicRespQue* q = NvgreQueue(a);
            // Listed by index again, which puts VXLAN between the two NVGRE filters.
            EXPECT_EQ(AdapterFilters(a), (std::vector<ULONG>{q->NvgreIpv4FilterId, q->VxlanFilterId,
                                                               q->NvgreIpv6FilterId}));
            for (const g7::SimFilter& f : sim(a).Filters()) EXPECT_EQ(f.queue, q->Header.AbsQueueId);
        }
        DropAdapters();
    }
}

// An encapsulation whose steering cannot be made on G7/G8 stays as asked: the failure
// is logged, the offload's bits stay in both words, the filters that started stay at
// the adapter, and the halt takes down only those.
TEST_F(EncapsulationSteeringTest, ASteeringFailureIsLoggedAndTheEncapsulationStaysOn)
{
    const ULONG nvgre = G7NIC_OFFLOAD_NVGRE_RUNNING, vxlan = G7NIC_OFFLOAD_VXLAN_RUNNING;
    // Names a filter both as the entry to block and as one expected to exist afterwards; idOf
    // turns a name into the id the queue really got.
    enum Held { None, NvgreIpv4, NvgreIpv6, Vxlan };
    struct Case {
        const char* name;
        Held held;                    // an entry another owner holds
        std::optional<UCHAR> status;  // the adapter's answer to every filter
        bool proto_in_mode;           // the filter mode matches the IP protocol
        // Written in index order, IPv4, VXLAN, IPv6, because it is compared with the device's list
        // as it stands.
        std::vector<Held> made;       // the filters the adapter holds afterwards
        bool nvgreFails, vxlanFails;
    };
    // The two halves of NVGRE are not alike: with the IPv6 entry held the IPv4 filter stays, but
    // with the IPv4 entry held the IPv6 filter is not made either. VXLAN succeeds or fails
    // separately from both.
    const Case cases[] = {
        {"every filter made", None, std::nullopt, true, {NvgreIpv4, Vxlan, NvgreIpv6}, false, false},
        {"NVGRE's IPv6 filter not made", NvgreIpv6, std::nullopt, true, {NvgreIpv4, Vxlan}, true, false},
        {"NVGRE's IPv4 filter not made", NvgreIpv4, std::nullopt, true, {Vxlan}, true, false},
        {"the VXLAN filter not made", Vxlan, std::nullopt, true, {NvgreIpv4, NvgreIpv6}, false, true},
        {"every filter refused by the adapter", None, UCHAR{5}, true, {}, true, true},
        {"no filter the filter mode can match", None, std::nullopt, false, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g7::BusChildConfig config = g7::DefaultBusChildConfig(g7::ChipGeneration::G8);
        if (!c.proto_in_mode) config.adapter.filter_mode &= ~G7NIC_FILTER_MODE_PROTO;
        const size_t a = Start(config);
        NicCtx* n = nic(a);
        const NicRespQue* q = NvgreQueue(a);
        // Starting with the keywords set only reserves the ids; no filter reaches the device until
        // the request is made.
        ASSERT_TRUE(sim(a).Filters().empty());
        sim(a).SetOffloadReplyStatus(g7::SimOffloadReply::Filter, c.status);
        // Any name that is not an NVGRE one gives the VXLAN id, None included, so the caller below
        // checks for None before asking.
        auto idOf = [q](Held h) {
            return h == NvgreIpv4 ? q->NvgreIpv4FilterId : h == NvgreIpv6 ? q->NvgreIpv6FilterId : q->VxlanFilterId;
        };
        filter_entry* held = c.held == None ? nullptr : G7Nic_FilterEntry(&n->Common, idOf(c.held));
        if (held != nullptr) InterlockedOr(&held->State, FILTER_STATE_LOCKED);
        const size_t nvgreFailed = Traced("NVGRE steering filters of NvgreQ");
        const size_t vxlanFailed = Traced("VXLAN steering filters of NvgreQ");

        // NDIS is told that both types are on in every case, also when no filter could be made.
        EXPECT_EQ(RequestEncapsulation(a).EncapsulationTypes, 3);
        machine().Drain();
        EXPECT_EQ(n->CurrentOffloadCaps & (nvgre | vxlan), nvgre | vxlan);
        EXPECT_EQ(n->Config.OffloadCaps & (nvgre | vxlan), nvgre | vxlan);
        std::vector<ULONG> made;
        for (Held h : c.made) made.push_back(idOf(h));
        EXPECT_EQ(AdapterFilters(a), made);
        // One line for each encapsulation that failed, however many of its filters were refused.
        EXPECT_EQ(Traced("NVGRE steering filters of NvgreQ"), nvgreFailed + (c.nvgreFails ? 1 : 0));
        EXPECT_EQ(Traced("VXLAN steering filters of NvgreQ"), vxlanFailed + (c.vxlanFails ? 1 : 0));
        // Unlocked before the halt, so the halt meets the same table it would meet without the
        // test's interference.
        if (held != nullptr) InterlockedAnd(&held->State, ~(LONG)FILTER_STATE_LOCKED);
        const size_t removeFailures = Traced("G7Nic_RemoveFilter returned");
        Halt(a);
        EXPECT_TRUE(sim(a).Filters().empty());
        // No new removal errors: the halt must not try to remove filters that were never made.
        EXPECT_EQ(Traced("G7Nic_RemoveFilter returned"), removeFailures);
        DropAdapters();
    }
}

// A G8 adapter whose NVGRE steering cannot be made again after a power cycle: the
// failure is logged, both encapsulations stay on (NDIS is told nothing new), and the halt
// stops what runs.
TEST_F(EncapsulationSteeringTest, ASteeringThatFailsAtPowerUpIsLoggedAndTheOffloadStays)
{
    const size_t a = Start(g7::ChipGeneration::G8);
    EXPECT_EQ(RequestEncapsulation(a).EncapsulationTypes, 3);
    NicCtx* n = nic(a);
    ASSERT_EQ(G7Nic_PowerDown(n), STATUS_SUCCESS);
    // Powering down takes the filters off the device, so whatever is there after power-up was made
    // again.
    EXPECT_TRUE(sim(a).Filters().empty());
    (void)g7::NdisTakeStatusIndications(ndis(a));

    // Power-up steers NVGRE (IPv4, then IPv6), then VXLAN: the IPv6 request cannot be had.
    g7::InjectFault(machine(), "pool:st02", {1, 1});
    // Power-up still succeeds: losing a steering filter is not a reason to keep the adapter down.
    ASSERT_EQ(G7Nic_PowerUp(n), STATUS_SUCCESS);
    machine().Drain();
    const ULONG bits = G7NIC_OFFLOAD_NVGRE_RUNNING | G7NIC_OFFLOAD_VXLAN_RUNNING;
    EXPECT_EQ(n->CurrentOffloadCaps & bits, bits);
    const NicRespQue* q = NvgreQueue(a);
    // The IPv6 id is missing, while VXLAN, which is steered after the failure, is there.
    EXPECT_EQ(AdapterFilters(a), (std::vector<ULONG>{q->NvgreIpv4FilterId, q->VxlanFilterId}));
    for (const g7::NdisStatusRecord& r : g7::NdisTakeStatusIndications(ndis(a)))
        EXPECT_NE(r.code, (NDIS_STATUS)NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG);
    EXPECT_EQ(Traced("NVGRE steering filters of NvgreQ"), 1u);

    Halt(a);
    EXPECT_TRUE(sim(a).Filters().empty());
    // The halt has to cope with an NVGRE pair of which only the IPv4 half exists.
    EXPECT_EQ(Traced("G7Nic_RemoveFilter returned"), 0u);
}

// Registration through NDIS at initialisation.
class OffloadAttributesTest : public NicAdapterTest {};

TEST_F(OffloadAttributesTest, InitialisationRegistersTheDefaultAndHardwareRecords)
{
    size_t a = AddBusAdapter(g7::ChipGeneration::G8);
    // Set before initialisation so that no connection offload record is registered, which the null
    // pointer below confirms.
    SetAdapterDword(a, "G7NicTCPOffload", 0);
    ASSERT_EQ(InitializeAdapter(a), NDIS_STATUS_SUCCESS);
    auto attr = g7::NdisAdapterAttributesAs<NDIS_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES>(
        ndis(a), NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_OFFLOAD_ATTRIBUTES);
    // Stops here if nothing was registered, since the following lines read through the optional.
    ASSERT_TRUE(attr.has_value());
    EXPECT_EQ(attr->Header.Revision, 1);
    // A header padded to 8 bytes and four 8-byte pointers make 40.
    EXPECT_EQ(attr->Header.Size, 40);
    NicCtx* n = nic(a);
    // Compares addresses, not contents: NDIS is given pointers to the records inside the adapter
    // context, so those records must stay in place there.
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
    // The name ends in the attribute type, 0xA0 for the offload attributes, so other attribute
    // registrations during initialisation still succeed and only this one is refused.
    g7::InjectFault(machine(), "NdisMSetMiniportAttributes:0xA0", g7::FaultRule{0, 1, NDIS_STATUS_RESOURCES});
    // The status NDIS gave comes back unchanged instead of being replaced by a general failure
    // code.
    EXPECT_EQ(InitializeAdapter(a), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(g7::TraceCount(machine(), "NdisMSetMiniportAttributes(offload) failed 0xc000009a"), 1u);
}

}  // namespace
}  // namespace nictest
