// Registry configuration: every keyword at its default, at its limits and beyond them;
// the values derived from them; the administered MAC address; the table reader's
// field sizes; the coalescing writer; the processor-topology queries; and the header
// measurer of the transmit path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nic_driver_fixture.h"

namespace nictest {
namespace {

// Every keyword with the field it fills and its default and limits, as the adapter's
// documentation gives them.
struct KeywordCase {
    const char* keyword;
    // A pointer to member lets one loop check each keyword against its own field, as
    // config.*k.field, in whichever NicConfig it is given.
    ULONG NicConfig::*field;
    // Both limits are inclusive. The default lies within them and is also the result for a value
    // outside them.
    ULONG def, min, max;
};

// A row with a minimum of 0 has no value below its range, so the low-side test skips it. The
// largest maximum is 10485760, so adding 1 to a maximum does not wrap a ULONG.
const KeywordCase kKeywords[] = {
    {"*JumboPacket", &NicConfig::Jumbo, 1514, 512, 9600},
    {"*EncapOverhead", &NicConfig::EncapOverhead, 0, 0, 256},
    {"*FlowControl", &NicConfig::FlowControl, 3, 0, 4},
    {"*IPChecksumOffloadIPv4", &NicConfig::ChecksumIPv4, 3, 0, 3},
    {"*IPChecksumOffloadIPv6", &NicConfig::ChecksumIPv6, 3, 0, 3},
    {"*TCPChecksumOffloadIPv4", &NicConfig::ChecksumTCPv4, 3, 0, 3},
    {"*TCPChecksumOffloadIPv6", &NicConfig::ChecksumTCPv6, 3, 0, 3},
    {"*UDPChecksumOffloadIPv4", &NicConfig::ChecksumUDPv4, 3, 0, 3},
    {"*UDPChecksumOffloadIPv6", &NicConfig::ChecksumUDPv6, 3, 0, 3},
    {"*LsoV2IPv4", &NicConfig::LsoV2IPv4, 1, 0, 1},
    {"*LsoV2IPv6", &NicConfig::LsoV2IPv6, 1, 0, 1},
    {"*RSS", &NicConfig::RssEnable, 1, 0, 1},
    {"*NumRSSQueues", &NicConfig::NumRssQueues, 1, 1, 16},
    {"*RSCIPv4", &NicConfig::RscIPv4, 0, 0, 1},
    {"*RSCIPv6", &NicConfig::RscIPv6, 0, 0, 1},
    {"*VMQ", &NicConfig::VmqEnable, 0, 0, 1},
    {"*VMQLookaheadSplit", &NicConfig::LookAheadSplitEnable, 0, 0, 1},
    {"*VMQVlanFiltering", &NicConfig::VlanFilterEnable, 0, 0, 1},
    {"*NetworkDirect", &NicConfig::NetworkDirect, 0, 0, 1},
    {"*RssOrVmqPreference", &NicConfig::RssOrVmqPreference, 0, 0, 1},
    {"*InterruptModeration", &NicConfig::IntrModeration, 0, 0, 1},
    {"*SRIOV", &NicConfig::SriovEnable, 0, 0, 1},
    {"*SriovPreferred", &NicConfig::SriovPreferred, 0, 0, 1},
    {"*RssOnHostVPorts", &NicConfig::RssOnHostVPorts, 0, 0, 1},
    {"*QOS", &NicConfig::QOSEnable, 0, 0, 1},
    {"*TransmitBuffers", &NicConfig::TxTunnelQueSize, 1024, 256, 4096},
    {"*ReceiveBuffers", &NicConfig::ResponseQueSize, 1024, 256, 4096},
    {"G7NicFwEvtQueSizeKey", &NicConfig::FwEventQueSize, 1024, 256, 2048},
    {"G7NicTxOfldQueSize", &NicConfig::TxOfldQueSize, 512, 256, 4096},
    {"G7NicRxOfldQueSize", &NicConfig::RxOfldQueSize, 512, 256, 4096},
    {"G7NicChmFlEntries", &NicConfig::ChmFlEntries, 16384, 1024, 16384},
    {"VlanID", &NicConfig::VlanID, 0, 0, 4095},
    {"MaxTxIndicate", &NicConfig::MaxTxIndicate, 64, 1, 512},
    {"MaxRxIndicate", &NicConfig::MaxRxIndicate, 64, 1, 512},
    {"MaxFwEvtQueMsgs", &NicConfig::MaxFwEvtQueMsgs, 128, 1, 1024},
    {"MaxRxToeQueMsgs", &NicConfig::MaxRxToeQueMsgs, 128, 1, 1024},
    {"MaxRxRdmaQueMsgs", &NicConfig::MaxRxRdmaQueMsgs, 128, 1, 1024},
    {"TxBufSpace", &NicConfig::TxBufSpace, 4194304, 524288, 10485760},
    {"RxBufSpace", &NicConfig::RxBufSpace, 4194304, 524288, 10485760},
    {"MaxRxToeQues", &NicConfig::MaxRxToeQues, 1, 1, 8},
    {"MaxRxRdmaQues", &NicConfig::MaxRxRdmaQues, 35, 1, 35},
    {"MaxRxNvgreQues", &NicConfig::MaxRxNvgreQues, 1, 1, 8},
    {"G7NicTCPOffload", &NicConfig::fEnableChimney, 0, 0, 1},
    {"*EncapsulatedPacketTaskOffload", &NicConfig::fEnableTO, 0, 0, 1},
    {"*EncapsulatedPacketTaskOffloadNvgre", &NicConfig::fEnableNvgre, 0, 0, 1},
    {"*EncapsulatedPacketTaskOffloadVxlan", &NicConfig::fEnableVxLan, 0, 0, 1},
    {"*VxlanUDPPortNumber", &NicConfig::VxLanPort, 4789, 1, 65535},
    {"*PacketDirect", &NicConfig::fEnablePD, 0, 0, 1},
    {"DpcWatchdogThreshold", &NicConfig::DpcWatchdogThreshold, 30, 1, 80},
    {"RxCoalesceTime", &NicConfig::RxCoalesceTime, 10, 5, 100},
    {"RxCoalesceThreshold", &NicConfig::RxCoalesceThreshold, 1, 1, 32},
    {"NDKIntrModeration", &NicConfig::fNdkIntrModeration, 0, 0, 1},
    {"NDKInterruptModerationTimer1", &NicConfig::NdkIntrModerationTimer1, 20, 5, 100},
    {"NDKInterruptModerationTimer2", &NicConfig::NdkIntrModerationTimer2, 50, 5, 100},
    {"UserModeNetworkDirect", &NicConfig::fUserModeNetworkDirect, 0, 0, 1},
    {"MaxOrdIrd", &NicConfig::MaxOrdIrd, 8, 8, 256},
    {"MPARevision", &NicConfig::MPARevision, 2, 1, 2},
    {"OutstandingEqus", &NicConfig::OutstandingEqus, 8, 0, 64},
    {"EPTimeout", &NicConfig::EPTimeout, 60, 1, 600},
    {"TCPSendWindow", &NicConfig::TcpSendWindow, 131072, 0, 10485760},
    {"TCPRecvWindow", &NicConfig::TcpRecvWindow, 262144, 0, 10485760},
    {"TCPWinAutoAdjust", &NicConfig::TcpWinAutoAdjust, 1, 0, 1},
    {"TCPSack", &NicConfig::TcpSack, 0, 0, 1},
    {"TCPTimestamps", &NicConfig::TcpTimestamps, 0, 0, 1},
    {"TCPWindowScaling", &NicConfig::TcpWindowScaling, 1, 0, 1},
    {"DelayedAckMode", &NicConfig::DelayedAckMode, 1, 0, 1},
    {"NoCongControl", &NicConfig::NoCongControl, 0, 0, 1},
    {"EnableECN", &NicConfig::EnableEcn, 0, 0, 1},
    {"LinkUp", &NicConfig::LinkAlwaysON, 0, 0, 1},
    {"Mirror", &NicConfig::MirrorIface, 0, 0, 1},
    {"*PtpHardwareTimestamp", &NicConfig::HwTimestampCaps, 0, 0, 1},
    {"*SoftwareTimestamp", &NicConfig::SwTimestampCaps, 0, 0, 5},
};
// Ties the table to the literal 72 that the out-of-range test expects as its trace count. A new
// row means changing both numbers.
static_assert(sizeof(kKeywords) / sizeof(kKeywords[0]) == 72);

// An adapter of the loaded driver with a context to configure.
class NicConfigRead : public NicDriverTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first because Start works on the machine and driver it provides.
        // A fatal failure inside Start makes gtest skip the test body but still run TearDown.
        NicDriverTest::SetUp();
        Start();
    }

    void TearDown() override
    {
        // The context goes before the base fixture tears down what it was allocated from. It is
        // null when Start failed before the allocation.
        if (nic_ != nullptr) G7Nic_NicFree(nic_);
        nic_ = nullptr;
        NicDriverTest::TearDown();
    }

    // Loads the driver, adds an adapter and allocates a separate context for the tests. The
    // adapter holds allocations of its own, which is why later pool counts expect 1 and not 0.
    // Tests that boot another machine call this again.
    void Start()
    {
        ASSERT_EQ(LoadDriver(), STATUS_SUCCESS);
        ASSERT_EQ(AddAdapter(&adapter_), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(G7Nic_NicAlloc(g7::NdisAdapterHandle(adapter_), AddContext(adapter_), &g_DrvCtx, &nic_),
                  STATUS_SUCCESS);
    }

    // A fresh context, as the next initialisation would have.
    NicConfig& Read()
    {
        // Freeing the old context ends the life of any reference an earlier call returned. A test
        // that reads twice and keeps using one variable therefore copies the NicConfig by value.
        G7Nic_NicFree(nic_);
        nic_ = nullptr;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and
        // cannot be used in a function that returns a reference.
        EXPECT_EQ(G7Nic_NicAlloc(g7::NdisAdapterHandle(adapter_), AddContext(adapter_), &g_DrvCtx, &nic_),
                  STATUS_SUCCESS);
        EXPECT_EQ(G7Nic_ConfigRead(nic_), NDIS_STATUS_SUCCESS);
        return nic_->Config;
    }

    // Keywords are REG_SZ decimal text, as the adapter's installation writes them.
    void Set(const std::string& keyword, ULONG value)
    {
        // The value is always written in decimal, even for a row that parses its text as
        // hexadecimal: 0x10 is stored as "16".
        g7::RegistrySetString(machine(), g7::NdisAdapterKeyPath(adapter_), keyword, std::to_string(value));
    }
    void Clear(const std::string& keyword)
    {
        g7::RegistryDeleteValue(machine(), g7::NdisAdapterKeyPath(adapter_), keyword);
    }
    void ClearAll()
    {
        for (const KeywordCase& k : kKeywords) Clear(k.keyword);
    }

    // Replaced by each Start, so registry paths must be taken from the current adapter.
    g7::NdisAdapter* adapter_ = nullptr;
    // Owned by the fixture. Whoever frees it sets it to null, so that TearDown does not free it a
    // second time.
    NicCtx* nic_ = nullptr;
};

// ---------------------------------------------------------------------------
// The keyword table

TEST_F(NicConfigRead, AbsentKeywordsTakeTheirDefaults)
{
    const NicConfig& config = Read();
    for (const KeywordCase& k : kKeywords) EXPECT_EQ(config.*k.field, k.def) << k.keyword;
    // With no NetworkAddress value set, no administered address is flagged.
    EXPECT_EQ(config.fAdminMacAddr, 0u);
}

TEST_F(NicConfigRead, KeywordsAtTheirLimitsAreTaken)
{
    for (const KeywordCase& k : kKeywords) Set(k.keyword, k.min);
    // A copy, since the second Read frees the context this one came from.
    NicConfig config = Read();
    for (const KeywordCase& k : kKeywords) EXPECT_EQ(config.*k.field, k.min) << k.keyword << " at its minimum";

    for (const KeywordCase& k : kKeywords) Set(k.keyword, k.max);
    config = Read();
    for (const KeywordCase& k : kKeywords) EXPECT_EQ(config.*k.field, k.max) << k.keyword << " at its maximum";
    // The trace covers both passes, so neither the minimum nor the maximum of any keyword was
    // treated as bad.
    EXPECT_EQ(Traced("A bad value"), 0u);
}

TEST_F(NicConfigRead, KeywordsOutOfRangeRevertToTheirDefaults)
{
    // Counts the rows really written, which is the number of rejections the trace must show.
    size_t below = 0;
    for (const KeywordCase& k : kKeywords) {
        // Subtracting 1 from a minimum of 0 would wrap to 0xFFFFFFFF and test the upper limit
        // instead. These keywords stay absent here.
        if (k.min == 0) continue;
        Set(k.keyword, k.min - 1);
        below++;
    }
    NicConfig config = Read();
    for (const KeywordCase& k : kKeywords) {
        if (k.min != 0) {
            EXPECT_EQ(config.*k.field, k.def) << k.keyword << " below its minimum";
        }
    }
    // An exact match also shows that absent keywords take their defaults without being reported as
    // bad values.
    EXPECT_EQ(Traced("A bad value"), below);

    // Drops the low-side messages so that the next count belongs to this pass alone.
    g7::ClearTrace(machine());
    for (const KeywordCase& k : kKeywords) Set(k.keyword, k.max + 1);
    config = Read();
    for (const KeywordCase& k : kKeywords) EXPECT_EQ(config.*k.field, k.def) << k.keyword << " above its maximum";
    // One message for each row of the table.
    EXPECT_EQ(Traced("A bad value"), 72u);
    // 9601 is the maximum 9600 plus 1. The message names the value, the keyword and the default
    // used in its place.
    EXPECT_EQ(Traced("A bad value 9601(name=*JumboPacket) read from registry. Reverting to default value 1514"), 1u);

    // Compares are unsigned: a negative number is far above every maximum.
    for (const KeywordCase& k : kKeywords)
        g7::RegistrySetDword(machine(), g7::NdisAdapterKeyPath(adapter_), k.keyword, 0xFFFFFFFF);
    // These values were stored as DWORDs over the earlier strings, so the reader meets a different
    // registry type here as well as the largest ULONG.
    config = Read();
    for (const KeywordCase& k : kKeywords) EXPECT_EQ(config.*k.field, k.def) << k.keyword << " at -1";
}

TEST_F(NicConfigRead, WithoutAConfigurationEverythingIsDefault)
{
    // The maxima are in the registry so that a default in the result can only mean that the
    // registry was not used.
    for (const KeywordCase& k : kKeywords) Set(k.keyword, k.max);
    // Armed before Read, so it hits the open made while the configuration is read. Read still
    // expects success: a failed open is not a failed configuration.
    g7::InjectFault(machine(), "NdisOpenConfigurationEx");
    const NicConfig& config = Read();
    for (const KeywordCase& k : kKeywords) EXPECT_EQ(config.*k.field, k.def) << k.keyword;
    // Derived values are computed from the defaults as well: 1514 less the 14-byte Ethernet header
    // is 1500.
    EXPECT_EQ(nic_->CurrentMtu, 1500u);
    EXPECT_EQ(Traced("[nic0] NdisOpenConfigurationEx failed 0xc000009a. Using defaults"), 1u);
}

// ---------------------------------------------------------------------------
// Derived values

struct SizeCase {
    // Written to *JumboPacket and *EncapOverhead. The jumbo value counts the Ethernet header, the
    // expected mtu does not.
    ULONG jumbo, encap;
    ULONG mtu;
};

TEST_F(NicConfigRead, SizesFollowTheFrameSize)
{
    // The rule is jumbo - 14 + encap: 9014 gives 9000, and 1514 with 256 gives 1500 + 256 = 1756.
    // 9601 and 511 lie just outside 512 to 9600, so they fall back to 1514 and give 1500.
    const SizeCase cases[] = {
        {1514, 0, 1500}, {9014, 0, 9000}, {9600, 0, 9586}, {1514, 256, 1756}, {9601, 0, 1500}, {511, 0, 1500},
    };
    for (const SizeCase& c : cases) {
        Set("*JumboPacket", c.jumbo);
        Set("*EncapOverhead", c.encap);
        // The returned Config is not needed, because the derived sizes are stored in the context
        // itself.
        Read();
        SCOPED_TRACE(std::to_string(c.jumbo) + "+" + std::to_string(c.encap));
        EXPECT_EQ(nic_->CurrentMtu, c.mtu);
        // Frame sizes and lookahead all equal the MTU here, so none of them includes the Ethernet
        // header.
        EXPECT_EQ(nic_->CurrentFrameSize, c.mtu);
        EXPECT_EQ(nic_->MaxFrameSize, c.mtu);
        EXPECT_EQ(nic_->MaxLookAhead, c.mtu);
        EXPECT_EQ(nic_->CurrentLookAhead, c.mtu);
        EXPECT_EQ(nic_->MinLookAhead, 0u);
        // Takes off 20 bytes of IPv4 header and 20 of TCP header without options: 1500 leaves
        // 1460. The result is not rounded, so 9586 gives 9546.
        EXPECT_EQ(nic_->RscMaxAlignedDataSize4, c.mtu - 40);
        // The IPv6 header is 40 bytes, so 1500 leaves 1440.
        EXPECT_EQ(nic_->RscMaxAlignedDataSize6, c.mtu - 60);
    }
}

TEST_F(NicConfigRead, FreeListsFollowTheirQueues)
{
    Set("*ReceiveBuffers", 2048);
    // 300 is within 256 to 4096 but no power of two. It must reach the free list size unrounded.
    Set("G7NicRxOfldQueSize", 300);
    const NicConfig& config = Read();
    EXPECT_EQ(config.FreeListSize, 2048u);
    EXPECT_EQ(config.OfldFreeListSize, 300u);
    EXPECT_EQ(config.OffloadEncapType, 0u);
}

struct OffloadCase {
    const char* name;
    // Applied after the reset at the top of each pass, so a case lists only what it turns on.
    std::vector<std::pair<const char*, ULONG>> settings;  // on top of all checksums and LSO off
    ULONG caps;
};

TEST_F(NicConfigRead, OffloadCapsFollowTheOffloadKeywords)
{
    // In a checksum keyword 1 means transmit, 2 receive and 3 both, and each direction has its own
    // bit. TCPv4 transmit is 0x800 and receive 0x1000, so a value of 3 would give 0x1800. LSO has
    // one bit for both IP versions, while RSC has one for each.
    const OffloadCase cases[] = {
        {"nothing", {}, 0},
        {"IPv4 checksum both ways", {{"*IPChecksumOffloadIPv4", 3}}, 0x600},
        {"IPv6 IP checksum has no bit", {{"*IPChecksumOffloadIPv6", 3}}, 0},
        {"TCPv4 receive only", {{"*TCPChecksumOffloadIPv4", 2}}, 0x1000},
        {"TCPv4 transmit only", {{"*TCPChecksumOffloadIPv4", 1}}, 0x800},
        {"UDPv4", {{"*UDPChecksumOffloadIPv4", 3}}, 0x6000},
        {"TCPv6", {{"*TCPChecksumOffloadIPv6", 3}}, 0x18000},
        {"UDPv6 transmit", {{"*UDPChecksumOffloadIPv6", 1}}, 0x20000},
        {"UDPv6 receive", {{"*UDPChecksumOffloadIPv6", 2}}, 0x40000},
        {"LSO over IPv6 alone", {{"*LsoV2IPv6", 1}}, 0x100000},
        {"LSO over IPv4 alone", {{"*LsoV2IPv4", 1}}, 0x100000},
        {"RSC IPv4", {{"*RSCIPv4", 1}}, 0x400000},
        {"RSC IPv6", {{"*RSCIPv6", 1}}, 0x800000},
        {"TCP offload", {{"G7NicTCPOffload", 1}}, 0x1000000},
    };
    // These keywords default to on, so they must be written as 0. Removing them would bring their
    // bits back.
    const char* offloads[] = {"*IPChecksumOffloadIPv4",
                              "*IPChecksumOffloadIPv6",
                              "*TCPChecksumOffloadIPv4",
                              "*TCPChecksumOffloadIPv6",
                              "*UDPChecksumOffloadIPv4",
                              "*UDPChecksumOffloadIPv6",
                              "*LsoV2IPv4",
                              "*LsoV2IPv6"};
    for (const OffloadCase& c : cases) {
        for (const char* keyword : offloads) Set(keyword, 0);
        // The RSC and TCP offload keywords default to 0, so removing them is enough to undo an
        // earlier case.
        Clear("*RSCIPv4");
        Clear("*RSCIPv6");
        Clear("G7NicTCPOffload");
        for (const auto& [keyword, value] : c.settings) Set(keyword, value);
        const NicConfig& config = Read();
        EXPECT_EQ(config.OffloadCaps, c.caps) << c.name;
        // After a fresh read the capabilities in force equal the configured ones.
        EXPECT_EQ(nic_->CurrentOffloadCaps, c.caps) << c.name;
    }

    ClearAll();
    // The sum is 0x600 for IPv4, 0x1800 for TCPv4, 0x6000 for UDPv4, 0x18000 for TCPv6, 0x60000
    // for UDPv6 and 0x100000 for LSO, together 0x17FE00.
    EXPECT_EQ(Read().OffloadCaps, 0x17FE00u) << "the defaults: every checksum both ways, and LSO";
}

struct EncapCase {
    ULONG osMajor, osMinor;
    bool nvgre;
};

TEST_F(NicConfigRead, BeforeWindows10TheEncapsulationKeywordTurnsNvgreOn)
{
    // The cases sit on both sides of the boundary: 6.3 still turns NVGRE on, 6.4 no longer does.
    const EncapCase cases[] = {{6, 2, true}, {6, 3, true}, {6, 4, false}, {10, 0, false}};
    for (const EncapCase& c : cases) {
        // The context belongs to the machine that Boot is about to replace, so it is freed first.
        // The null pointer keeps TearDown from freeing it again if Start fails before it allocates
        // a new one.
        G7Nic_NicFree(nic_);
        nic_ = nullptr;
        g7::MachineConfig config;
        config.os_major = c.osMajor;
        config.os_minor = c.osMinor;
        Boot(config);
        Start();
        // Set after Start, because the value must go to the new machine under the new adapter's
        // key. The NVGRE keyword itself stays absent, so a result of 1 can only come from this
        // one.
        Set("*EncapsulatedPacketTaskOffload", 1);
        EXPECT_EQ(Read().fEnableNvgre, c.nvgre ? 1u : 0u) << c.osMajor << "." << c.osMinor;
    }
}

// ---------------------------------------------------------------------------
// The administered MAC address

struct MacCase {
    const char* text;  // nullptr: no override
    bool accepted;
    // Compared only for accepted cases; the refused ones leave it zero.
    UCHAR address[6];
    bool warned;  // an override that is not taken (refused or absent) is traced
};

TEST_F(NicConfigRead, NetworkAddressOverrideMustBeAStationAddress)
{
    // An accepted address has exactly six bytes, is not all zero and has the lowest bit of its
    // first byte clear, which marks it as unicast. 01005E000001 and FFFFFFFFFFFF have that bit
    // set, and the next two non-zero refusals are five and seven bytes long. Dashes are allowed,
    // and the locally administered bit is not required, as 00-1B-21-3A-4F-5C shows.
    const MacCase cases[] = {
        {"020000000001", true, {0x02, 0, 0, 0, 0, 0x01}, false},
        {"00-1B-21-3A-4F-5C", true, {0x00, 0x1B, 0x21, 0x3A, 0x4F, 0x5C}, false},
        {"01005E000001", false, {}, true},
        {"FFFFFFFFFFFF", false, {}, true},
        {"000000000000", false, {}, true},
        {"0200000001", false, {}, true},
        {"02000000000102", false, {}, true},
        {nullptr, false, {}, true},  // none: the permanent address, said so
    };
    for (const MacCase& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(none)");
        // The message is counted for each case, so those of earlier cases must go.
        g7::ClearTrace(machine());
        if (c.text != nullptr)
            g7::RegistrySetString(machine(), g7::NdisAdapterKeyPath(adapter_), "NetworkAddress", c.text);
        else
            Clear("NetworkAddress");
        const NicConfig& config = Read();
        EXPECT_EQ(config.fAdminMacAddr, c.accepted ? 1u : 0u);
        if (c.accepted) {
            EXPECT_EQ(memcmp(config.AdminMacAddr, c.address, 6), 0);
        }
        EXPECT_EQ(Traced("[nicx] invalid network address override defined"), c.warned ? 1u : 0u);
    }
}

// ---------------------------------------------------------------------------
// The table reader

struct SmallRecord {
    UCHAR byteField;
    // Directly behind the one-byte field, so a store wider than one byte would show here.
    UCHAR pad;
    USHORT wordField;
    ULONG longField;
    // Target of the rows that must store nothing.
    ULONG untouched;
};

// The name must be a UTF-16 literal, since sizeof has to see the array and not a pointer. The two
// lengths are in bytes, first without and then with the terminator: u"ByteKey" gives 14 and 16.
#define SMALL_ROW(name, type, field, size, def, min, max)                                                            \
    {                                                                                                                \
        {sizeof(name) - sizeof(WCHAR), sizeof(name), const_cast<PWCH>(name)}, type, 0, offsetof(SmallRecord, field), \
            size, def, min, max, 0                                                                                   \
    }

TEST_F(NicConfigRead, TableReaderStoresEachRowInItsFieldSize)
{
    // The limits are independent of the field size: 1000 does not fit the byte and 70000 does not
    // fit the word. A value can thus pass the range check and still be cut when it is stored.
    const ConfigKeyword rows[] = {
        SMALL_ROW(u"ByteKey", NdisParameterInteger, byteField, 1, 7, 0, 1000),
        SMALL_ROW(u"WordKey", NdisParameterHexInteger, wordField, 2, 9, 0, 70000),
        SMALL_ROW(u"LongKey", NdisParameterInteger, longField, 4, 11, 0, 0xFFFFFFF0),
        SMALL_ROW(u"OddKey", NdisParameterInteger, untouched, 3, 13, 0, 100),
        SMALL_ROW(u"TextKey", NdisParameterString, untouched, 4, 15, 0, 100),
    };
    // 0x1A5 is 421, below the maximum of 1000, so it is accepted and stored as 0xA5.
    Set("ByteKey", 0x1A5);  // wider than the field: the low byte is kept
    // Set writes the text "16", which read as hexadecimal is 0x16, or 22.
    Set("WordKey", 0x10);   // hex-integer rows read the text as hexadecimal
    Set("LongKey", 123456);
    Set("OddKey", 5);
    Set("TextKey", 5);
    SmallRecord record;
    // A known fill pattern makes each byte the reader did not write recognisable.
    memset(&record, 0xCC, sizeof(record));
    NDIS_HANDLE configuration = NULL;
    ASSERT_EQ(_OpenRegistryKey(g7::NdisAdapterHandle(adapter_), &configuration), NDIS_STATUS_SUCCESS);
    // The status alone does not prove the open worked, because a failed open also answers success.
    ASSERT_NE(configuration, nullptr);
    // The count includes the row of size 3: its value was read, though nothing was stored.
    EXPECT_EQ(_CfgReadRegistry(&record, configuration, rows, 5), 4u) << "the string row is skipped";
    // The caller closes the handle; the table reader leaves it open.
    NdisCloseConfiguration(configuration);
    EXPECT_EQ(record.byteField, 0xA5);
    EXPECT_EQ(record.wordField, 0x16);
    EXPECT_EQ(record.longField, 123456u);
    EXPECT_EQ(record.untouched, 0xCCCCCCCCu) << "neither the odd size nor the string row store anything";
    EXPECT_EQ(record.pad, 0xCC);
    // Counted before the second read, which goes through the same row again.
    EXPECT_EQ(Traced("Bogus field size 3"), 1u);

    // Without a configuration every integer row gets its default.
    memset(&record, 0xCC, sizeof(record));
    // A count of 0 means nothing came from the registry, even though three fields are filled with
    // defaults.
    EXPECT_EQ(_CfgReadRegistry(&record, NULL, rows, 5), 0u);
    EXPECT_EQ(record.byteField, 7);
    EXPECT_EQ(record.wordField, 9);
    EXPECT_EQ(record.longField, 11u);
    // The defaults 13 and 15 are not stored either: the size and type of a row matter here just as
    // with a configuration.
    EXPECT_EQ(record.untouched, 0xCCCCCCCCu);
}

TEST_F(NicConfigRead, OpenRegistryKeyAnswersSuccessWithoutAHandleWhenTheOpenFails)
{
    g7::InjectFault(machine(), "NdisOpenConfigurationEx");
    // A non-null start value shows that the function itself clears the handle. Callers must test
    // the handle, not the status, to learn whether a configuration is open.
    NDIS_HANDLE configuration = (NDIS_HANDLE)1;
    EXPECT_EQ(_OpenRegistryKey(g7::NdisAdapterHandle(adapter_), &configuration), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(configuration, nullptr);
    EXPECT_EQ(Traced("[nicx] NdisOpenConfigurationEx failed 0xc000009a. Using defaults"), 1u);
}

TEST_F(NicConfigRead, CoalescingSettingsAreStoredForTheNextStart)
{
    // Both values are inside their keywords' limits, 5 to 100 and 1 to 32. Read builds a new
    // context, so they can only reach it through the registry.
    G7Nic_WriteCoalesceRegistryKeys(nic_, 40, 8);
    const NicConfig& config = Read();
    EXPECT_EQ(config.RxCoalesceTime, 40u);
    EXPECT_EQ(config.RxCoalesceThreshold, 8u);

    g7::InjectFault(machine(), "NdisOpenConfigurationEx");
    // The open fails, so these values are dropped and the stored 40 and 8 remain.
    G7Nic_WriteCoalesceRegistryKeys(nic_, 50, 9);
    // Without this the fault could also hit the open inside Read, which would then show the
    // default of 10.
    g7::ClearFaults(machine());
    EXPECT_EQ(Read().RxCoalesceTime, 40u);
}

// ---------------------------------------------------------------------------
// Processor topology

TEST_F(NicConfigRead, SystemProcessorInformationIsHandedToTheCaller)
{
    PNDIS_SYSTEM_PROCESSOR_INFO_EX info = NULL;
    ULONG size = 0;
    ASSERT_EQ(G7Nic_GetSystemProcessorInfo(g7::NdisAdapterHandle(adapter_), &info, &size), NDIS_STATUS_SUCCESS);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->NumberOfProcessors, (ULONG)machine().processor_count());
    // The entries start at ProcessorInfoOffset, so the buffer must cover that offset plus one
    // entry for each processor.
    EXPECT_GE(size, info->ProcessorInfoOffset + info->NumberOfProcessors * info->ProcessorInfoEntrySize);
    // On success the buffer belongs to the caller, who frees it with the tag it was allocated
    // under.
    G7Nic_FreePool(info, 'sypi');

    // The first number is how many calls pass before the failure. With 0 the size query itself
    // fails, before there is a buffer.
    g7::InjectFault(machine(), "NdisGetProcessorInformationEx", {0, 1, NDIS_STATUS_RESOURCES});
    EXPECT_EQ(G7Nic_GetSystemProcessorInfo(g7::NdisAdapterHandle(adapter_), &info, &size), NDIS_STATUS_RESOURCES);
    // The variable still held the buffer freed above, so null shows that the function clears it on
    // failure.
    EXPECT_EQ(info, nullptr);
    // The second query fails: the buffer goes back.
    g7::InjectFault(machine(), "NdisGetProcessorInformationEx", {1, 1, NDIS_STATUS_RESOURCES});
    EXPECT_EQ(G7Nic_GetSystemProcessorInfo(g7::NdisAdapterHandle(adapter_), &info, &size), NDIS_STATUS_RESOURCES);
    // The trace was not cleared in between, so only one of the two failures is reported.
    EXPECT_EQ(Traced("NdisGetProcessorInformationEx() failed 0xc000009a"), 1u);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'sypi'), 1u) << "only the adapter's own";
}

struct NumaCase {
    int nodes;
    bool interleaved;
};

TEST_F(NicConfigRead, NodeInterleavingMeansEveryProcessorOnNodeZero)
{
    const NumaCase cases[] = {{1, true}, {2, false}};
    for (const NumaCase& c : cases) {
        // As with the Windows versions, the old context goes before its machine does.
        G7Nic_NicFree(nic_);
        nic_ = nullptr;
        g7::MachineConfig config;
        // Four processors in one group in both cases, so only the number of nodes differs.
        config.processors_per_group = {4};
        config.numa_nodes = c.nodes;
        Boot(config);
        Start();
        // With a single node all processors report node 0, which counts as interleaved. With two
        // nodes at least one reports another node.
        EXPECT_EQ(G7Nic_IsNodeInterleavingEnabled(g7::NdisAdapterHandle(adapter_)), c.interleaved ? TRUE : FALSE)
            << c.nodes << " nodes";
        EXPECT_EQ(Traced("[nicx] Node interleaving enabled"), c.interleaved ? 1u : 0u);
    }
    g7::InjectFault(machine(), "NdisGetProcessorInformationEx");
    // A failed query counts as not interleaved, and the caller gets no separate error.
    EXPECT_EQ(G7Nic_IsNodeInterleavingEnabled(g7::NdisAdapterHandle(adapter_)), FALSE);
}

TEST_F(NicConfigRead, RssProcessorInformationNeedsAllItsOutputs)
{
    PNDIS_RSS_PROCESSOR_INFO info = NULL;
    SIZE_T size = 0;
    PNDIS_RSS_PROCESSOR first = NULL;
    NDIS_HANDLE handle = g7::NdisAdapterHandle(adapter_);
    // Each call leaves out one output in turn, and each is refused.
    EXPECT_EQ(G7Nic_GetRssProcessorInfo(handle, NULL, &size, &first), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7Nic_GetRssProcessorInfo(handle, &info, NULL, &first), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(G7Nic_GetRssProcessorInfo(handle, &info, &size, NULL), STATUS_INVALID_PARAMETER);

    // The size query fails: no buffer.
    g7::InjectFault(machine(), "NdisGetRssProcessorInformation", {0, 1, NDIS_STATUS_RESOURCES});
    // Every query failure comes back as STATUS_UNSUCCESSFUL, whereas the system processor query
    // above passes the NDIS status on.
    EXPECT_EQ(G7Nic_GetRssProcessorInfo(handle, &info, &size, &first), STATUS_UNSUCCESSFUL);
    // The second query fails: the buffer goes back.
    g7::InjectFault(machine(), "NdisGetRssProcessorInformation", {1, 1, NDIS_STATUS_RESOURCES});
    EXPECT_EQ(G7Nic_GetRssProcessorInfo(handle, &info, &size, &first), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'cpui'), 1u) << "only the adapter's own";
}

TEST_F(NicConfigRead, CoreAffinityIsReadOnlyFromAnAnsweredQuery)
{
    // Group 0, processor 1.
    PROCESSOR_NUMBER number{0, 1, 0};
    GROUP_AFFINITY affinity{};
    ASSERT_EQ(G7Nic_GetProcessorCoreAffinity(&number, &affinity), STATUS_SUCCESS);
    EXPECT_EQ(affinity.Group, 0);
    // Tests one bit instead of the whole mask, because a core may also hold other logical
    // processors.
    EXPECT_NE(affinity.Mask & (1ULL << 1), 0u) << "the core holds the processor";

    // A processor the system does not have: the query fails and the output stays as it was.
    PROCESSOR_NUMBER missing{7, 0, 0};
    GROUP_AFFINITY untouched;
    memset(&untouched, 0xAB, sizeof(untouched));
    EXPECT_EQ(G7Nic_GetProcessorCoreAffinity(&missing, &untouched), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(untouched.Mask, 0xABABABABABABABABull);
    // Covers both calls: the working buffer is released after the answered query and after the
    // failed one.
    EXPECT_EQ(g7::PoolLiveCount(machine(), 'Tag '), 0u);
}

// ---------------------------------------------------------------------------
// Header lengths

// An untagged Ethernet frame with the IP header at 14.
std::vector<UCHAR> Frame(UCHAR versionByte, ULONG ipLength, UCHAR protocol, ULONG tcpLength, ULONG payload = 16)
{
    // A tcpLength of 0 means no TCP header, and 8 bytes stand in its place. A plain IPv4 TCP frame
    // is 14 + 20 + 20 + 16 = 70 bytes.
    std::vector<UCHAR> f(14 + ipLength + (tcpLength != 0 ? tcpLength : 8) + payload, 0);
    // The high half of the version byte selects the EtherType: 0x86DD for 6, 0x0800 for anything
    // else.
    f[12] = (versionByte >> 4) == 6 ? 0x86 : 0x08;
    f[13] = (versionByte >> 4) == 6 ? 0xDD : 0x00;
    f[14] = versionByte;
    // The IPv4 protocol is byte 9 of its header, at 14 + 9 = 23. The IPv6 next header is byte 6,
    // at 20.
    if ((versionByte >> 4) == 4) f[23] = protocol;
    if ((versionByte >> 4) == 6) f[20] = protocol;
    // The upper four bits of byte 12 hold the TCP header length in 4-byte words: 20 becomes 0x50
    // and 60 becomes 0xF0. Lengths must be multiples of 4 and at most 60.
    if (tcpLength != 0) f[14 + ipLength + 12] = (UCHAR)((tcpLength / 4) << 4);
    return f;
}

// The frame as a net buffer over an MDL chain split at the given offsets, each segment
// in its own buffer of exactly its size (so a read past a segment is a read past its
// buffer). The used data starts DataOffset bytes into the chain and runs to its end
// unless a shorter length is given.
class NetBufferChain {
public:
    // The splits must be ascending offsets inside the frame. None gives one MDL, {14} gives two.
    // The frame is copied, so the caller may change or reuse it afterwards.
    NetBufferChain(const std::vector<UCHAR>& frame, std::vector<size_t> splits, ULONG dataOffset = 0,
                   ULONG dataLength = ~0u)
    {
        // The end of the frame closes the last segment.
        splits.push_back(frame.size());
        size_t start = 0;
        for (size_t end : splits) {
            segments_.emplace_back(new UCHAR[end - start]);
            memcpy(segments_.back().get(), frame.data() + start, end - start);
            PMDL mdl = IoAllocateMdl(segments_.back().get(), (ULONG)(end - start), FALSE, FALSE, NULL);
            MmBuildMdlForNonPagedPool(mdl);
            if (!mdls_.empty()) mdls_.back()->Next = mdl;
            mdls_.push_back(mdl);
            start = end;
        }
        memset(&nb_, 0, sizeof(nb_));
        NET_BUFFER_FIRST_MDL(&nb_) = mdls_.front();
        NET_BUFFER_DATA_OFFSET(&nb_) = dataOffset;
        // ~0u stands for "up to the end". An explicit length can end the data before the buffers
        // do.
        NET_BUFFER_DATA_LENGTH(&nb_) = dataLength != ~0u ? dataLength : (ULONG)frame.size() - dataOffset;
        // The current MDL is the one the data offset falls in.
        PMDL current = mdls_.front();
        ULONG offset = dataOffset;
        // Skips MDLs that lie wholly before the data. With segments of 6 and more bytes and an
        // offset of 10, it stops in the second with 4 left. The check on Next keeps it from
        // running off the chain.
        while (current->Next != NULL && offset >= current->ByteCount) {
            offset -= current->ByteCount;
            current = current->Next;
        }
        NET_BUFFER_CURRENT_MDL(&nb_) = current;
        NET_BUFFER_CURRENT_MDL_OFFSET(&nb_) = offset;
    }
    ~NetBufferChain()
    {
        // Only the MDLs need freeing by hand. The buffers they describe are released afterwards,
        // when segments_ is destroyed.
        for (PMDL mdl : mdls_) IoFreeMdl(mdl);
    }
    // Valid only as long as this chain exists.
    PNET_BUFFER nb() { return &nb_; }

private:
    std::vector<std::unique_ptr<UCHAR[]>> segments_;
    std::vector<PMDL> mdls_;
    NET_BUFFER nb_;
};

struct HeaderCase {
    const char* name;
    std::vector<UCHAR> frame;
    // Counted from the start of the frame data, so it is 14 plus the IP header length in the TCP
    // cases.
    ULONG tcpOffset;
    ULONG ip, tcp;
};

TEST_F(NicConfigRead, HeaderLengthsOfTcpIpFrames)
{
    std::vector<UCHAR> v4Fragment = Frame(0x45, 20, 17, 0);
    // Byte 20 is where an IPv6 header keeps its protocol. Reading it for an IPv4 frame would
    // wrongly find TCP.
    v4Fragment[20] = 6;  // the flags and fragment-offset byte, not the protocol
    std::vector<UCHAR> v6SourceByte = Frame(0x60, 40, 17, 0);
    // The reverse mix-up: byte 23 is where an IPv4 header keeps its protocol.
    v6SourceByte[23] = 6;  // a byte of the source address
    // The IP length comes from the version byte: 0x46 means 6 words, or 24 bytes, and IPv6 is
    // always 40. A protocol other than TCP gives a TCP length of 0, and a version that is neither
    // 4 nor 6 gives 0 for both, still with success.
    const HeaderCase cases[] = {
        {"IPv4 TCP", Frame(0x45, 20, 6, 20), 34, 20, 20},
        {"IPv4 options, TCP options", Frame(0x46, 24, 6, 32), 38, 24, 32},
        {"IPv4 and TCP at their longest", Frame(0x4F, 60, 6, 60), 74, 60, 60},
        {"IPv6 TCP", Frame(0x60, 40, 6, 20), 54, 40, 20},
        {"IPv6 TCP with options", Frame(0x60, 40, 6, 40), 54, 40, 40},
        {"IPv4 UDP", Frame(0x45, 20, 17, 0), 34, 20, 0},
        {"IPv6 UDP", Frame(0x60, 40, 17, 0), 54, 40, 0},
        {"IPv4 UDP with 6 in the fragment byte", v4Fragment, 34, 20, 0},
        {"IPv6 UDP with 6 in the source address", v6SourceByte, 54, 40, 0},
        {"ARP", Frame(0x00, 28, 0, 0), 34, 0, 0},
    };
    for (const HeaderCase& c : cases) {
        // Whole in the first MDL, split just behind the Ethernet header (the copy path)
        // and split in every byte of the headers.
        std::vector<std::vector<size_t>> layouts = {{}, {14}};
        std::vector<size_t> everyByte;
        // One-byte segments up to the end of a minimal TCP header: an offset of 34 gives splits 1
        // to 53 and so 54 MDLs. The size check keeps each split inside the frame.
        for (size_t i = 1; i < c.tcpOffset + 20 && i < c.frame.size(); i++) everyByte.push_back(i);
        layouts.push_back(everyByte);
        for (const auto& splits : layouts) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(splits.size() + 1) + " MDLs");
            NetBufferChain chain(c.frame, splits);
            // Neither is an expected length, so a 0 in the result was written by the function.
            ULONG ip = 99, tcp = 99;
            EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(chain.nb(), c.tcpOffset, &ip, &tcp), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(ip, c.ip);
            EXPECT_EQ(tcp, c.tcp);
        }
    }
}

TEST_F(NicConfigRead, HeaderLengthsStartAtTheDataOffset)
{
    std::vector<UCHAR> frame = Frame(0x45, 20, 6, 24);
    // The ten leading bytes are not part of the frame. Their 0xEE would give wrong lengths if the
    // data offset were ignored.
    std::vector<UCHAR> shifted(10 + frame.size(), 0xEE);
    memcpy(shifted.data() + 10, frame.data(), frame.size());
    NetBufferChain whole(shifted, {}, 10);
    ULONG ip = 0, tcp = 0;
    EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(whole.nb(), 34, &ip, &tcp), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ip, 20u);
    EXPECT_EQ(tcp, 24u);
    // Offset 30 of the buffer is byte 20 of the frame, so the cut falls inside the IP header and
    // the headers must be gathered from two MDLs.
    NetBufferChain split(shifted, {30}, 10);
    // The transmit path measures at DISPATCH_LEVEL.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(split.nb(), 34, &ip, &tcp), NDIS_STATUS_SUCCESS);
    KeLowerIrql(old);
    EXPECT_EQ(tcp, 24u);
    // The data starts in the second MDL: the first is not the frame's.
    NetBufferChain behind(shifted, {6}, 10);
    ASSERT_EQ(NET_BUFFER_CURRENT_MDL_OFFSET(behind.nb()), 4u);
    // Clears the results of the earlier calls, which were the same values and would hide a missing
    // write.
    ip = tcp = 0;
    EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(behind.nb(), 34, &ip, &tcp), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ip, 20u);
    EXPECT_EQ(tcp, 24u);
}

TEST_F(NicConfigRead, HeaderLengthsOfFramesThatCannotBeRead)
{
    // Headers beyond the copy limit in a split frame.
    std::vector<UCHAR> deep(400, 0);
    // IPv4 with TCP, so that only the position of the TCP header decides the outcome.
    deep[14] = 0x45;
    deep[23] = 6;
    NetBufferChain split(deep, {14});
    ULONG ip = 99, tcp = 99;
    // A minimal TCP header at 237 ends at 257, one byte more than the copy takes.
    EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(split.nb(), 237, &ip, &tcp), STATUS_UNSUCCESSFUL);
    // On this failure the outputs are set to 0 and do not keep the caller's values.
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(tcp, 0u);
    // At the limit the copy still serves.
    deep[236 + 12] = 0x50;
    NetBufferChain atLimit(deep, {14});
    EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(atLimit.nb(), 236, &ip, &tcp), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tcp, 20u);

    // A frame shorter than its headers.
    std::vector<UCHAR> shortFrame = Frame(0x45, 20, 6, 20, 0);
    // The headers need 34 + 20 = 54 bytes, and the MDLs now hold only 40.
    shortFrame.resize(40);
    NetBufferChain truncated(shortFrame, {14});
    EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(truncated.nb(), 34, &ip, &tcp), STATUS_UNSUCCESSFUL);
    // The buffers go on, but the net buffer's data ends before the TCP header does.
    std::vector<UCHAR> longer = Frame(0x45, 20, 6, 20);
    // All 70 bytes are in the buffers, but the net buffer declares 40. The declared length is the
    // one that counts.
    NetBufferChain shortData(longer, {14}, 0, 40);
    EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(shortData.nb(), 34, &ip, &tcp), STATUS_UNSUCCESSFUL);

    // The MDL cannot be mapped, in place or for the copy.
    std::vector<UCHAR> frame = Frame(0x45, 20, 6, 20);
    // One MDL is read in place, while the frame split at 14 below goes through the copy. A failed
    // mapping must end both in the same way.
    NetBufferChain whole(frame, {});
    g7::InjectFault(machine(), "MmGetSystemAddressForMdlSafe");
    EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(whole.nb(), 34, &ip, &tcp), STATUS_UNSUCCESSFUL);
    NetBufferChain splitFrame(frame, {14});
    g7::InjectFault(machine(), "MmGetSystemAddressForMdlSafe");
    EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(splitFrame.nb(), 34, &ip, &tcp), STATUS_UNSUCCESSFUL);
}

TEST_F(NicConfigRead, HeaderLengthsReadNoByteTheFrameDoesNotHave)
{
    // A TCP offset inside the IP header leaves the protocol byte outside the bytes the
    // measurer takes in place: it is not read (a read past the buffer would stop the
    // sanitizer build).
    std::vector<UCHAR> tiny = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 0x45, 0, 0, 0};
    NetBufferChain chain(tiny, {});
    ULONG ip = 99, tcp = 99;
    EXPECT_EQ(G7Nic_GetTcpIpHeaderLengths(chain.nb(), 4, &ip, &tcp), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(ip, 20u);
    // A protocol that cannot be read counts as not TCP, so the length is 0 and the call still
    // succeeds.
    EXPECT_EQ(tcp, 0u);
}

}  // namespace
}  // namespace nictest
