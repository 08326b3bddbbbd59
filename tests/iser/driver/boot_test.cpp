// Boot targets: iBFT fixtures built here from the table's published layout (with its
// checksum), parsed into the boot login and its key text, and the boot-receive ticks.
#include <cstring>
#include <string>

#include "driver/boot_targets.h"
#include "driver/login.h"
#include "driver/routes.h"
#include "iscsi/driver_services.h"
#include "g7/firmware.h"
#include "g7/netio.h"
#include "iscsi/node.h"
#include "iser/ibft_fixture.h"
#include "iser_fixture.h"

namespace iser_test {
namespace {

// Splits a run of NUL-terminated strings closed by an empty one: "a\0b\0\0" gives {"a", "b"}, and
// a leading NUL gives an empty list. The text must have that closing empty string, as nothing else
// stops the walk.
std::vector<std::string> TextItems(const char* text)
{
    std::vector<std::string> items;
    while (*text != '\0') {
        items.emplace_back(text);
        // The extra one steps over the item's terminator; without it the loop would stop after the
        // first item.
        text += items.back().size() + 1;
    }
    return items;
}

class IserBootTest : public IserDriverTest {
protected:
    void SetUp() override
    {
        IserDriverTest::SetUp();
        Start();
    }
    void TearDown() override
    {
        // The boot login is freed while the extension is still there, before the base class tears
        // down. The pointer is cleared first so that nothing finds the freed record through it.
        if (ext_ != nullptr && ext_->bootLogin != nullptr) {
            plogin* login = ext_->bootLogin;
            ext_->bootLogin = nullptr;
            FreeTargetLoginInfo(ext_, login);
        }
        IserDriverTest::TearDown();
    }

    // Runs the parser on the fixture's bytes without putting them in the machine's memory. 0 means
    // taken, with the record in ext_->bootLogin for TearDown to free; -1 means refused.
    int Parse(const IbftFixture& f)
    {
        // A buffer full of 'x' holds no NUL, so the terminators TextItems relies on can only come
        // from the parser.
        text_.assign(IBFT_KEY_TEXT_SIZE, 'x');
        return iscsi_ibft1(f.table.data(), static_cast<ULONG>(f.table.size()), text_.data(), IBFT_KEY_TEXT_SIZE, ext_);
    }

    std::vector<char> text_;
};

TEST_F(IserBootTest, TableChecks)
{
    IbftTarget t;
    IbftFixture good(ext_->PermanentMACAddress, "iqn.2024-01.com.example:host", &t, nullptr);
    EXPECT_TRUE(IbftCheckTable(good.table.data(), 1024, 0x9F000));
    struct Case {
        const char* what;
        void (*edit)(IbftFixture&);
        ULONG64 address;
    };
    // The edits that change a byte or the length end in Seal(), except the first, so only the
    // named fault is left to refuse the table. The range case is a border: 1024 bytes from 0xFFC00
    // end at 0x100000, and that is already too far.
    const Case cases[] = {
        {"bad checksum", [](IbftFixture& f) { f.table[600] ^= 1; }, 0x9F000},
        {"revision 2", [](IbftFixture& f) { f.table[8] = 2; f.Seal(); }, 0x9F000},
        {"reaching past the scanned range", [](IbftFixture&) {}, 0xFFFFF - 1023},
        {"longer than a page", [](IbftFixture& f) { f.table.resize(4097); f.Seal(); }, 0x80000},
        {"bad signature", [](IbftFixture& f) { f.table[0] = 'j'; f.Seal(); }, 0x9F000},
    };
    for (const Case& c : cases) {
        // Each case edits its own copy, so faults do not add up from one case to the next.
        IbftFixture f = good;
        c.edit(f);
        EXPECT_FALSE(IbftCheckTable(f.table.data(), static_cast<ULONG>(f.table.size()), c.address)) << c.what;
    }
    // The caller's length is a limit on the length the table states for itself: 1000 copied bytes
    // cannot hold this one.
    EXPECT_FALSE(IbftCheckTable(good.table.data(), 1000, 0)) << "longer than what was copied";
    EXPECT_FALSE(IsIbftPresent());
}

// Where firmware leaves the table: the scan of low memory comes first, the ACPI table
// is asked for only when the scan finds nothing, and either copy must pass the checks.
TEST_F(IserBootTest, TheTableIsFoundInLowMemoryOrAsTheAcpiTable)
{
    IbftTarget t;
    const IbftFixture good(ext_->PermanentMACAddress, "iqn.2024-01.com.example:host", &t, nullptr);
    IbftFixture bad = good;
    // The signature at offset 0 stays intact, so the scan still stops at this copy; only the later
    // check can refuse it.
    bad.table[600] ^= 1;
    const std::vector<UCHAR> big(4097, 0);
    struct Case {
        const char* what;
        ULONG64 memory;  // 0: nothing in memory
        const std::vector<UCHAR>* inMemory;
        const std::vector<UCHAR>* acpi;
        // The scan's result and the final verdict are expected separately. At 0xFFC00 the scan
        // reports a hit, yet the table is not accepted; with the ACPI table alone the scan gives 0
        // and the table is accepted.
        ULONG64 hit;
        bool found;
    } const cases[] = {
        {"in memory", 0x9F000, &good.table, nullptr, 0x9F000, true},
        {"in memory off a page boundary", 0x9EF80, &good.table, nullptr, 0x9EF80, true},
        {"in the video hole, not scanned", 0xA4000, &good.table, nullptr, 0, false},
        {"reaching past the scanned range", 0xFFC00, &good.table, nullptr, 0xFFC00, false},
        {"in ACPI only", 0, nullptr, &good.table, 0, true},
        {"a bad copy in memory wins over a good ACPI table", 0x9F000, &bad.table, &good.table, 0x9F000, false},
        {"an ACPI table longer than a page", 0, nullptr, &big, 0, false},
    };
    for (const Case& c : cases) {
        // Clears what the case before left. Otherwise the table at 0x9EF80 would still be hit in
        // the video hole case, which expects 0.
        g7::SetLowMemory(machine_, 0, std::vector<uint8_t>(g7::kLowMemorySize, 0));
        if (c.inMemory != nullptr) g7::SetLowMemory(machine_, c.memory, {c.inMemory->begin(), c.inMemory->end()});
        g7::SetFirmwareTable(machine_, 'ACPI', IBFT_SIGNATURE,
                             c.acpi != nullptr ? std::vector<uint8_t>(c.acpi->begin(), c.acpi->end())
                                               : std::vector<uint8_t>());
        EXPECT_EQ(IbftScanMemory(), c.hit) << c.what;
        EXPECT_EQ(IsIbftPresent(), c.found) << c.what;
    }
}

// The adapter's start-up with the table: the boot login, the node's configuration and
// the adapter's boot address come from it.
TEST_F(IserBootTest, InitialisationFromTheTableConfiguresTheBootLoginNodeAndAddress)
{
    IbftTarget t;
    const IbftFixture f(ext_->PermanentMACAddress, "iqn.2024-01.com.example:bootinit", &t, nullptr);
    g7::SetLowMemory(machine_, 0x9A000, {f.table.begin(), f.table.end()});
    ASSERT_EQ(QviscsiIbftInit(ext_), STATUS_SUCCESS);
    ASSERT_NE(ext_->bootLogin, nullptr);
    EXPECT_STREQ(ext_->bootLogin->TargetName, "iqn.2024-01.com.example:boot");
    EXPECT_STREQ(ext_->defaultInitiator->name, "iqn.2024-01.com.example:bootinit");
    EXPECT_EQ(ext_->IpV4Address[0].address, 0x0500010Au);
    EXPECT_EQ(ext_->IpV4Address[0].netmask, 0xFFFFFF00u);
    EXPECT_GE(ext_->NumV4Address, 1u);
    EXPECT_EQ(ext_->vlanEnabled, 1u);
    EXPECT_EQ(ext_->vlanId, 7u);

    // Without a table nothing is set up.
    plogin* login = ext_->bootLogin;
    // Detached before it is freed, so the check after the second initialisation sees only what
    // that call set, and TearDown does not free the record again.
    ext_->bootLogin = nullptr;
    FreeTargetLoginInfo(ext_, login);
    g7::SetLowMemory(machine_, 0x9A000, std::vector<uint8_t>(f.table.size(), 0));
    EXPECT_EQ(QviscsiIbftInit(ext_), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ext_->bootLogin, nullptr);
}

TEST_F(IserBootTest, OnlyTargetOneSelectedGivesTheBootLoginItsValues)
{
    // Target zero is present but not marked for boot, so a parser that simply took the first
    // target would give the wrong name, address and port.
    IbftTarget t0;
    t0.boot = false;
    t0.name = "iqn.2024-01.com.example:other";
    IbftTarget t1;
    t1.name = "iqn.2024-01.com.example:boot1";
    t1.ip[3] = 12;
    t1.port = 3261;
    t1.chap = 2;
    t1.chap_name = "boot-user";
    t1.secret = "boot-secret-1";
    t1.reverse_secret = "reverse-secret";
    IbftFixture f(ext_->PermanentMACAddress, "iqn.2024-01.com.example:host", &t0, &t1);
    ASSERT_EQ(Parse(f), 0);
    plogin* login = ext_->bootLogin;
    ASSERT_NE(login, nullptr);
    EXPECT_STREQ(login->TargetName, "iqn.2024-01.com.example:boot1");
    EXPECT_EQ(login->TargetIPAddr, 0x0C00010Au);
    EXPECT_EQ(login->TargetPort, 3261u);
    EXPECT_EQ(login->AuthType, 2u);
    EXPECT_STREQ(login->Username, "boot-user");
    EXPECT_STREQ(login->Password, "boot-secret-1");
    EXPECT_STREQ(login->Ckey, "reverse-secret");
    EXPECT_EQ(login->LoginType, 1u);
    EXPECT_EQ(login->SessionType, 2u);
    EXPECT_STREQ(login->InitiatorAlias, "iscsi_ibft1");
    // The whole list is compared, so a missing, additional or reordered item fails as well as a
    // wrong value.
    const std::vector<std::string> expected = {
        "InitiatorName=iqn.2024-01.com.example:host", "InitiatorAlias=iscsi_ibft1",
        "Target=\"iqn.2024-01.com.example:boot1\":\"10.1.0.12:3261\"", "AuthMethod=CHAP",
        "Auth_CHAP_Policy=Mutual"};
    EXPECT_EQ(TextItems(text_.data()), expected);
    // Searches the entire buffer, not just the items, so a secret left behind the closing empty
    // string is found too. Both CHAP secrets contain the searched word.
    const std::string whole(text_.begin(), text_.end());
    EXPECT_EQ(whole.find("secret"), std::string::npos) << "no secret in the key text";
    EXPECT_EQ(IbftGetBootNic()->netmask, 0xFFFFFF00u);
    EXPECT_EQ(IbftGetBootNic()->vlan, 7);
}

TEST_F(IserBootTest, MalformedTablesAndOtherAdaptersLeaveNoBootLogin)
{
    IbftTarget t;
    struct Case {
        const char* what;
        void (*edit)(IbftFixture&);
    };
    // The offsets start inside the table but what they point at does not fit: a 28-character
    // target name at 1020 would end at 1048, past 1024. A check of the start alone would let it
    // through.
    const Case cases[] = {
        {"NIC offset past the table", [](IbftFixture& f) { f.Put16(48 + 10, 1000); }},
        {"target name past the table", [](IbftFixture& f) { f.Put16(272 + 36, 1020); }},
        {"initiator name longer than its field", [](IbftFixture& f) { f.Put16(80 + 70, 300); }},
        {"another adapter's NIC", [](IbftFixture& f) { f.table[160 + 95] ^= 0xFF; }},
        {"key text past 512 bytes",
         [](IbftFixture& f) {
             // Two 255-character names.
             f.names = 600;
             // Names placed from 600 on need 510 bytes and end beyond 1024, so the table grows to
             // hold them. They then lie within it, and the key text is what overflows: the two
             // names alone take 510 of its 512 bytes, before any key is written.
             f.table.resize(1200);
             f.Name(80 + 70, "iqn." + std::string(251, 'a'));
             f.Name(272 + 34, "iqn." + std::string(251, 'b'));
         }},
    };
    for (const Case& c : cases) {
        IbftFixture f(ext_->PermanentMACAddress, "iqn.2024-01.com.example:host", &t, nullptr);
        c.edit(f);
        // Sealed again after the edit, so a stale checksum cannot be what refuses the table.
        f.Seal();
        EXPECT_EQ(Parse(f), -1) << c.what;
        EXPECT_EQ(ext_->bootLogin, nullptr) << c.what;
        // A refused table must not leave a target id taken either, so every slot is checked.
        for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) ASSERT_EQ(ext_->targetIdSlots[id].flags, 0) << c.what;
    }
}

// The NIC a table names must be this adapter: its address is the one the network
// function it pairs with reports, learnt by the first pairing and kept.
TEST_F(IserBootTest, OnlyATableNamingTheAdaptersOwnAddressIsTaken)
{
    const UCHAR kOwn[6] = {0x02, 0x47, 0x37, 0x10, 0x20, 0x30};
    // Differs from kOwn in the last byte only, so a comparison that stops short of six bytes would
    // take it.
    const UCHAR kOther[6] = {0x02, 0x47, 0x37, 0x10, 0x20, 0x31};
    const UCHAR kNone[6] = {};
    // Pairs the bus with a new network function and then reports a link change. The drain lets the
    // work this starts finish before the caller reads the address.
    auto pair = [&](const UCHAR mac[6]) {
        g7::NetInterfaceConfig itf;
        std::memcpy(itf.mac.data(), mac, 6);
        bus_->PairWithNetInterface(g7::AddNetInterface(machine_, itf));
        iscsi_intr_link_change(ext_, 1, 25000, 1, 0);
        machine_.Drain();
    };
    // Tells whether a table naming this address gives a boot login. It frees that login again, so
    // each call starts with none, and checks that the returned status agrees with the outcome.
    auto boot = [&](const UCHAR mac[6]) {
        IbftTarget t;
        const IbftFixture f(mac, "iqn.2024-01.com.example:host", &t, nullptr);
        g7::SetLowMemory(machine_, 0x9A000, {f.table.begin(), f.table.end()});
        const NTSTATUS status = QviscsiIbftInit(ext_);
        const bool taken = ext_->bootLogin != nullptr;
        if (taken) {
            plogin* login = ext_->bootLogin;
            ext_->bootLogin = nullptr;
            FreeTargetLoginInfo(ext_, login);
        }
        EXPECT_EQ(taken, NT_SUCCESS(status));
        return taken;
    };

    EXPECT_EQ(std::memcmp(ext_->PermanentMACAddress, kNone, 6), 0) << "no network function paired yet";
    EXPECT_FALSE(boot(kOwn)) << "an unknown address matches no table";

    pair(kOwn);
    EXPECT_EQ(std::memcmp(ext_->PermanentMACAddress, kOwn, 6), 0);
    EXPECT_FALSE(boot(kOther)) << "another adapter's NIC";
    EXPECT_FALSE(boot(kNone));
    EXPECT_TRUE(boot(kOwn));

    pair(kOther);
    EXPECT_EQ(std::memcmp(ext_->PermanentMACAddress, kOwn, 6), 0) << "the address is kept once known";
}

TEST_F(IserBootTest, BootReceiveResumesTheDisksOnTheTwentySeventhCountedTick)
{
    IbftTarget t;
    IbftFixture f(ext_->PermanentMACAddress, "iqn.2024-01.com.example:host", &t, nullptr);
    ASSERT_EQ(Parse(f), 0);
    SetBootTargetLoginInfo(ext_, ext_->bootLogin);
    EXPECT_EQ(ext_->bootRecvState, BOOT_RECV_INITIALISED);
    KickBootRecv(ext_);
    EXPECT_EQ(ext_->bootRecvState, BOOT_RECV_INITIALISED) << "nothing to count before a loss";

    ext_->bootRecvState = BOOT_RECV_CONNECTION_LOST;
    // This call only moves the state from lost to counting and is not itself a counted tick.
    KickBootRecv(ext_);
    EXPECT_EQ(ext_->bootRecvState, BOOT_RECV_COUNTING);
    const uint64_t before = g7::StorportCountersOf(adapter_).bus_changes;
    // Covers ticks 1 to 26, none of which may announce a bus change; the call after the loop is
    // the 27th.
    for (ULONG tick = 1; tick < BOOT_RECV_RESUME_TICK; tick++) {
        KickBootRecv(ext_);
        ASSERT_EQ(g7::StorportCountersOf(adapter_).bus_changes, before) << "tick " << tick;
    }
    EXPECT_EQ(ext_->bootRecvState, BOOT_RECV_WAITING);
    KickBootRecv(ext_);
    EXPECT_EQ(g7::StorportCountersOf(adapter_).bus_changes, before + 1) << "tick 27";
    // The announcement is not repeated: a further tick leaves the counter at one above its
    // starting value.
    KickBootRecv(ext_);
    EXPECT_EQ(g7::StorportCountersOf(adapter_).bus_changes, before + 1) << "once";
}

}  // namespace
}  // namespace iser_test
