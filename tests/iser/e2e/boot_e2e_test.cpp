// Boot from an iSER disk: A's firmware holds an iBFT naming B's target; qviserx64 logs in
// to it while the adapter starts, and Storport's first scan finds its disk.
#include "driver/boot_targets.h"
#include "g7/firmware.h"
#include "iser/ibft_fixture.h"
#include "iser_e2e_fixture.h"

namespace iser_e2e {
namespace {

class IserBootE2eTest : public IserE2eTest {
protected:
    IserBootE2eTest() { start_in_setup_ = false; }

    // A's iBFT: NIC 0 at A's address on the adapter with `mac` (A's own by default),
    // target 0 B's portal.
    void WriteFirmwareTable(std::array<uint8_t, 6> mac = {}, const iser_test::IbftTarget& chap = {})
    {
        if (mac == std::array<uint8_t, 6>{}) mac = pair_.a().mac();
        iser_test::IbftTarget target = chap;
        const UCHAR b[4] = {10, 9, 0, 2};
        std::memcpy(target.ip, b, 4);
        target.port = kPort;
        target.name = kTargetName;
        const UCHAR a[4] = {10, 9, 0, 1};
        iser_test::IbftFixture table(mac.data(), kInitiatorName, &target, nullptr, a);
        table.Vlan(0);
        g7::MachineScope scope(A());
        g7::SetLowMemory(A(), 0x9A000, {table.table.begin(), table.table.end()});
    }

    ULONG BootLoginState()
    {
        return static_cast<ULONG>(ReadAcquire(reinterpret_cast<volatile LONG*>(&ext_->bootLoginDone)));
    }
};

TEST_F(IserBootE2eTest, TheFirmwaresTargetIsLoggedInAtStartAndItsDiskIsFound)
{
    StartTarget();
    AddAdapter();
    WriteFirmwareTable();
    // The advanced properties are written into a driver key that has none yet.
    const std::string params = g7::StorportDriverKeyPath(adapter_) + "\\Ndi\\params";
    ASSERT_FALSE(g7::RegistryKeyExists(A(), g7::StorportDriverKeyPath(adapter_) + "\\Ndi"));
    StartAdapter(true);

    const auto mac = pair_.a().mac();
    EXPECT_EQ(std::memcmp(ext_->PermanentMACAddress, mac.data(), 6), 0) << "the address A's network function reports";
    EXPECT_EQ(ext_->BootEnabled, 1u);
    EXPECT_EQ(ext_->iBFTBooted, 1);
    ASSERT_EQ(BootLoginState(), BOOT_LOGIN_LOGGED_IN);
    ASSERT_EQ(Sessions(), 1u);
    ULONG targetId = 0;
    {
        g7::MachineScope scope(A());
        const plogin* boot = BootLoginOf(ext_);
        ASSERT_NE(boot, nullptr);
        EXPECT_STREQ(boot->TargetName, kTargetName);
        targetId = boot->TargetId;
        EXPECT_STREQ(ext_->defaultInitiator->name, kInitiatorName) << "the node takes the table's initiator name";
        EXPECT_STREQ(ext_->bootDetails.targetName, kTargetName);
        EXPECT_STREQ(ext_->bootDetails.initiatorName, kInitiatorName);
        EXPECT_EQ(ext_->bootDetails.targetIpv4, g7::InetAddress(kIpB).Ipv4.sin_addr.s_addr);
        EXPECT_EQ(ext_->bootDetails.targetPort, kPort);
    }

    const auto devices = g7::StorportDevices(adapter_);
    ASSERT_EQ(devices.size(), 1u) << "Storport's first scan finds the boot disk";
    EXPECT_EQ(devices[0].target_id, targetId);
    EXPECT_EQ(devices[0].lun, 0);
    EXPECT_EQ(devices[0].blocks, 2048u);
    EXPECT_EQ(devices[0].block_size, 512u);

    g7::StorportRequest read;
    read.target_id = static_cast<UCHAR>(targetId);
    read.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    read.srb_flags = SRB_FLAGS_DATA_IN;
    read.data.assign(4096, 0);
    g7::StorportTicket ticket = 0;
    {
        g7::MachineScope scope(A());
        ticket = g7::StorportSubmit(adapter_, read);
    }
    std::optional<g7::StorportResult> result;
    Until([&] { return g7::StorportEnded(adapter_, ticket); });
    {
        g7::MachineScope scope(A());
        result = g7::StorportWait(adapter_, ticket, g7::Seconds(1));
    }
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->srb_status, SRB_STATUS_SUCCESS);

    // The watchdog writes the boot address into the advanced properties.
    ASSERT_TRUE(Until([&] { return ReadUCharAcquire(&ext_->registryToBeUpdated) == 0; }, g7::Seconds(10)));
    Settle();
    const auto value = g7::RegistryGetValue(A(), params + "\\SourceIPAddress\\enum", "0");
    ASSERT_TRUE(value.has_value());
    // Written as its characters, without a terminator: the adapter's first address (the
    // interface's addresses once the link came up).
    const std::u16string text(reinterpret_cast<const char16_t*>(value->data.data()), value->data.size() / 2);
    const ULONG first = ext_->IpV4Address[0].address;
    const std::string dotted = std::to_string(first & 0xFF) + "." + std::to_string((first >> 8) & 0xFF) + "." +
                               std::to_string((first >> 16) & 0xFF) + "." + std::to_string(first >> 24);
    EXPECT_EQ(g7::Utf16ToUtf8(text), dotted);
}

// A boot target that refuses the login: the adapter still starts, without a boot session
// or record.
TEST_F(IserBootE2eTest, ARefusedBootLoginLeavesTheAdapterStartedWithoutASession)
{
    StartTarget();
    core().FailNextLogin(0x0201);
    AddAdapter();
    WriteFirmwareTable();
    StartAdapter(true);

    EXPECT_EQ(g7::StorportStateOf(adapter_), g7::StorportAdapterState::Started);
    EXPECT_EQ(BootLoginState(), BOOT_LOGIN_FAILED);
    EXPECT_EQ(BootLoginOf(ext_), nullptr) << "the failed record is freed";
    EXPECT_EQ(Sessions(), 0u);
    EXPECT_TRUE(g7::StorportDevices(adapter_).empty());
    EXPECT_EQ(ext_->loginProcessq.count, 0) << "the failed record left the attempts' queue";
}

// A boot target that asks for mutual CHAP: the table's CHAP type, names and secrets
// (the node configured from the table says CHAP too) make the login; a wrong secret in
// the table is refused by B and leaves no session.
class IserBootChapE2eTest : public IserBootE2eTest,
                            public ::testing::WithParamInterface<std::tuple<const char*, ULONG>> {
};

TEST_P(IserBootChapE2eTest, TheTablesChapSecretsMakeTheBootLogin)
{
    const auto [secret, state] = GetParam();
    config_.chap = true;
    config_.initiators = {{"boot-host-a", "boot-secret-a1"}};
    config_.target_chap_secret = "boot-target-b22";
    refusals_expected_ = state != BOOT_LOGIN_LOGGED_IN;
    StartTarget();
    AddAdapter();
    iser_test::IbftTarget t;
    t.chap = 2;
    t.chap_name = "boot-host-a";
    t.secret = secret;
    t.reverse_secret = "boot-target-b22";
    WriteFirmwareTable({}, t);
    StartAdapter(true);
    const size_t sessions = state == BOOT_LOGIN_LOGGED_IN ? 1 : 0;
    EXPECT_EQ(BootLoginState(), state);
    EXPECT_EQ(Sessions(), sessions);
    EXPECT_EQ(g7::StorportDevices(adapter_).size(), sessions);
    EXPECT_EQ(core().Refusals().empty(), !refusals_expected_);
    for (const isertgt::Refusal& r : core().Refusals())
        EXPECT_NE(r.kind, "chap-keys") << "the CHAP exchange itself is well formed: " << r.detail;
}

INSTANTIATE_TEST_SUITE_P(Secrets, IserBootChapE2eTest,
                         ::testing::Values(std::make_tuple("boot-secret-a1", BOOT_LOGIN_LOGGED_IN),
                                           std::make_tuple("boot-secret-a2", BOOT_LOGIN_FAILED)));

// A table whose NIC is B's adapter, not A's: A starts as an adapter that is not the boot
// adapter, without a boot login or disk.
TEST_F(IserBootE2eTest, ATableNamingAnotherAdaptersNicIsNotThisAdaptersBoot)
{
    StartTarget();
    AddAdapter();
    WriteFirmwareTable(pair_.b().mac());
    StartAdapter(true);

    EXPECT_EQ(g7::StorportStateOf(adapter_), g7::StorportAdapterState::Started);
    EXPECT_EQ(ext_->iBFTBooted, 0);
    EXPECT_EQ(BootLoginOf(ext_), nullptr);
    EXPECT_EQ(Sessions(), 0u);
    EXPECT_TRUE(g7::StorportDevices(adapter_).empty());
    EXPECT_EQ(core().FullFeatureLogins(), 0);
}

}  // namespace
}  // namespace iser_e2e
