// Persistent targets: recorded through WMI LoginToTarget, listed and removed through
// WMI, and read back from the registry within the size that was stored.
#include <algorithm>
#include <cstring>
#include <string>

#include "driver/registry.h"
#include "driver/wmi_blocks.h"
#include "driver/wmi_methods.h"
#include "iscsi/driver_services.h"
#include "g7/faults.h"
#include "g7/netio.h"
#include "iser_fixture.h"
#include "login_fixture.h"

namespace iser_test {
namespace {

constexpr char kTargetName[] = "iqn.2024-01.com.example:disk1";

// Copies the value as it lies in memory, so on this little-endian platform 3260 becomes BC 0C 00
// 00. There is no bounds check: `offset + 4` must lie within the vector, which is why LoginInput
// sizes the buffer before its first call.
void Put32(std::vector<UCHAR>& in, ULONG offset, ULONG v) { std::memcpy(in.data() + offset, &v, 4); }

// Writes a counted UTF-16 string: a 2-byte length in bytes, not characters, then the text without
// a terminator. kTargetName has 29 characters, so its length field is 58. Just the low byte of
// each character is written, so the text must be ASCII and the buffer already zero there.
void PutCounted(std::vector<UCHAR>& in, ULONG offset, const char* text)
{
    const USHORT bytes = static_cast<USHORT>(2 * std::strlen(text));
    std::memcpy(in.data() + offset, &bytes, 2);
    for (size_t i = 0; text[i] != 0; i++) in[offset + 2 + 2 * i] = static_cast<UCHAR>(text[i]);
}

// A LoginToTarget input: IPv4 portal, `portals` portal entries, key text, then the
// CHAP user name and password in the variable part.
std::vector<UCHAR> LoginInput(const char* target, bool persistent, bool multipath, ULONG portals = 1,
                              const std::string& user = "", const std::string& password = "", ULONG keyText = 0)
{
    // The parts after the fixed block are packed in this order: 16 bytes per portal, the key text,
    // the user name, the password. The size has to count all of them, since the copies at the end
    // write right up to it.
    std::vector<UCHAR> in(ISER_LOGIN_VARIABLE_PART + 16 * portals + keyText + user.size() + password.size(), 0);
    // An input with few portals and short credentials is padded with zeros up to the minimum; a
    // longer one keeps its exact size, so its last byte is the last byte of the password.
    if (in.size() < ISER_LOGIN_INPUT_MINIMUM) in.resize(ISER_LOGIN_INPUT_MINIMUM);
    Put32(in, 28, multipath ? 2 : 0);
    // Giving a user name is what turns authentication on; with the default empty name the type
    // stays 0 and both lengths are 0.
    Put32(in, ISER_LOGIN_AUTH_TYPE, user.empty() ? 0 : 1);
    Put32(in, ISER_LOGIN_SESSION_TYPE, 2);
    Put32(in, 48, 1);
    Put32(in, 52, 0x0900010A);
    Put32(in, 600, 3260);
    Put32(in, ISER_LOGIN_USERNAME_LENGTH, static_cast<ULONG>(user.size()));
    Put32(in, ISER_LOGIN_PASSWORD_LENGTH, static_cast<ULONG>(password.size()));
    Put32(in, ISER_LOGIN_KEY_TEXT_LENGTH, keyText);
    in[ISER_LOGIN_IS_PERSISTENT] = persistent ? 1 : 0;
    PutCounted(in, 620, "iqn.2024-01.com.example:host1");
    PutCounted(in, 1580, target);
    Put32(in, 2032, 0xFFFFFFFF);
    Put32(in, 2036, 0xFFFFFFFF);
    Put32(in, ISER_LOGIN_PORTAL_COUNT, portals);
    // The first word of each portal entry is a recognisable number (0xA0, 0xA1, ...), so a test
    // can tell whether the entries were copied to the right place and in order.
    for (ULONG i = 0; i < portals; i++) Put32(in, ISER_LOGIN_VARIABLE_PART + 16 * i, 0xA0 + i);
    // The key text itself stays zero; it is there to push the credentials back. With 3 portals and
    // 7 bytes of key text the user name starts 48 + 7 = 55 bytes into the variable part, and a
    // 9-character name puts the password at 64. Neither has a terminator, so a reader depends on
    // the two length fields.
    const size_t at = ISER_LOGIN_VARIABLE_PART + 16 * portals + keyText;
    std::memcpy(in.data() + at, user.data(), user.size());
    std::memcpy(in.data() + at + user.size(), password.data(), password.size());
    return in;
}

// Runs WMI requests against a started adapter and looks at what they leave in the registry under
// its driver key. Method and Query return the whole storport result; Status takes the driver's own
// answer out of its data. The two are separate: a refused login still completes with
// SRB_STATUS_SUCCESS and carries its error in the data.
class IserRegistryTest : public IserDriverTest {
protected:
    void SetUp() override
    {
        IserDriverTest::SetUp();
        // The portals are on the network function's subnet: a persistent login's portal
        // must be reachable to be recorded.
        const NET_IFINDEX index = g7::AddNetInterface(machine_);
        g7::AddUnicastAddress(machine_, index, g7::InetAddress("10.1.0.5"), 24);
        g7::AddUnicastAddress(machine_, index, g7::InetAddress("fd00::5"), 64);
        bus_->PairWithNetInterface(index);
        Start();
        driver_key_ = g7::RegistryDeviceKeyPath(machine_, bus_->pdo(), PLUGPLAY_REGKEY_DRIVER);
        ASSERT_FALSE(driver_key_.empty());
    }

    // `buffer` is the room offered for the answer, not the size of the input. The machine is
    // drained before returning, so that work the method left behind is done when the test looks at
    // the registry or the queues. If the request doesn't end in time the test fails, but goes on
    // with a default result.
    g7::StorportResult Method(ULONG method, const std::vector<UCHAR>& input, ULONG buffer)
    {
        auto result = g7::StorportExecute(adapter_, AdapterWmiRequest(ext_, IRP_MN_EXECUTE_METHOD, 0, buffer, input, method),
                                          g7::Seconds(120));
        EXPECT_TRUE(result.has_value());
        machine_.Drain();
        return result.value_or(g7::StorportResult{});
    }
    // `index` selects the WMI data block to read. `buffer` matters here: the tests use it to find
    // the smallest size the driver accepts.
    g7::StorportResult Query(ULONG index, ULONG buffer)
    {
        auto result = g7::StorportExecute(adapter_, AdapterWmiRequest(ext_, IRP_MN_QUERY_SINGLE_INSTANCE, index, buffer),
                                          g7::Seconds(120));
        EXPECT_TRUE(result.has_value());
        return result.value_or(g7::StorportResult{});
    }
    std::string Key(const std::string& name) const { return driver_key_ + "\\PersistentTargets\\" + name; }
    bool Exists(const std::string& name) { return g7::RegistryKeyExists(machine_, Key(name)); }
    // The first 4 bytes of an answer are its status for a method, or the number of records for the
    // persistent login block. An answer too short to hold them gives 0xDEAD, so that a check for 0
    // fails instead of passing on missing data.
    ULONG Status(const g7::StorportResult& r) const
    {
        ULONG v = 0xDEAD;
        if (r.data.size() >= 4) std::memcpy(&v, r.data.data(), 4);
        return v;
    }
    // Builds the input for removing an entry: 4 bytes left zero, then the counted name at offset
    // 4. A caller that needs the bare counted name, such as IsPersistentTarget, skips those 4
    // bytes.
    std::vector<UCHAR> Name(const char* target)
    {
        std::vector<UCHAR> in(4 + ISER_WMI_COUNTED_NAME_SIZE, 0);
        PutCounted(in, 4, target);
        return in;
    }

    std::string driver_key_;
};

// Follows one entry through its whole life in the registry: the secret set beforehand, the login
// that stores it, the access rights on its key, the reserved target id, the block read back into a
// login record, and the listing through WMI.
TEST_F(IserRegistryTest, APersistentLoginIsRecordedWholeWithTheSecretAndATargetId)
{
    // The secret's input is a 4-byte length followed by the bytes. The vector is filled with 'k'
    // throughout and Put32 then overwrites the first 4, leaving a length of 12 and twelve 'k's. It
    // must be set before the login, since the entry takes its Ckey from it.
    std::vector<UCHAR> secret(4 + 12, 'k');
    Put32(secret, 0, 12);
    ASSERT_EQ(Status(Method(ISCSI_WMI_SET_SECRET, secret, 4)), 0u);

    // Three portals and key text: the stored block is the input as given.
    const std::vector<UCHAR> in = LoginInput(kTargetName, true, false, 3, "chap-user", "chap-password", 7);
    auto r = Method(ISCSI_WMI_LOGIN_TO_TARGET, in, 24);
    ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(r.data_transfer_length, 24u);
    EXPECT_EQ(Status(r), 0u);
    EXPECT_EQ(ext_->loginProcessq.count + ext_->loginPendingq.count, 0) << "no login now";

    ASSERT_TRUE(Exists(kTargetName));
    auto stored = g7::RegistryGetValue(machine_, Key(kTargetName), "LoginTargetsIn");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, ULONG(REG_BINARY));
    // Byte equality holds because nothing in this input needs filling in: the initiator port at
    // offset 0 is 0, not the "any" value 0xFFFFFFFF, and the portal is IPv4, so no scope is added.
    EXPECT_EQ(stored->data, std::vector<uint8_t>(in.begin(), in.end()));
    auto ckey = g7::RegistryGetValue(machine_, Key(kTargetName), "Ckey");
    ASSERT_TRUE(ckey.has_value());
    // Ckey holds the 12 secret bytes alone, without the length that came before them in the
    // request.
    EXPECT_EQ(ckey->data, std::vector<uint8_t>(12, 'k'));
    // The entry holds secrets: only the operating system may open it.
    const std::pair<g7::Account, bool> access[] = {
        {g7::Account::LocalSystem, true}, {g7::Account::Administrator, false}, {g7::Account::User, false}};
    for (const auto& [account, granted] : access)
        EXPECT_EQ(g7::RegistryKeyGrants(machine_, Key(kTargetName), account, KEY_READ), granted)
            << g7::AccountName(account);
    auto id = g7::RegistryGetValue(machine_, Key(kTargetName), "TargetId");
    ASSERT_TRUE(id && id->Dword());
    // The range is asserted, not just expected, because the id indexes targetIdSlots on the next
    // line.
    ASSERT_LT(*id->Dword(), ISER_MAX_TARGETS);
    EXPECT_NE(ext_->targetIdSlots[*id->Dword()].flags, 0) << "reserved for the entry";

    // Read back, the user name and password are the ones given.
    plogin login{};
    ASSERT_TRUE(FillLoginFromPersistent(&login, stored->data.data(), static_cast<ULONG>(stored->data.size())));
    EXPECT_STREQ(login.Username, "chap-user");
    EXPECT_STREQ(login.Password, "chap-password");
    EXPECT_STREQ(login.TargetName, kTargetName);
    // The alias is built from the initiator name that LoginInput puts at offset 620, behind a
    // fixed prefix.
    EXPECT_STREQ(login.InitiatorAlias, "quorvix:iqn.2024-01.com.example:host1");
    EXPECT_EQ(login.TargetIPAddr, 0x0900010Au);
    EXPECT_EQ(login.IpType, 1u);

    // A buffer of exactly the size an answer uses is enough; one byte less is not.
    auto block = Query(12, 8 + ISER_PERSISTENT_LOGIN_RECORD);
    ASSERT_EQ(block.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(Status(block), 1u);
    EXPECT_EQ(block.data_transfer_length, 8u + ISER_PERSISTENT_LOGIN_RECORD);
    EXPECT_EQ(block.data[8 + 2], 'i') << "the record starts with the counted target name";
    auto short_ = Query(12, 8 + ISER_PERSISTENT_LOGIN_RECORD - 1);
    EXPECT_EQ(short_.srb_status, SRB_STATUS_DATA_OVERRUN);
    // On an overrun the transfer length is the size needed, not the size given, so a caller can
    // ask again with a buffer that fits.
    EXPECT_EQ(short_.data_transfer_length, 8u + ISER_PERSISTENT_LOGIN_RECORD) << "the size it needs";
}

// A persistent login is recorded only for a portal the adapter can reach (the route
// lookup's failure is the answer), and an initiator port of "any" (0xFFFFFFFF) is
// recorded as the index of the adapter address the portal is reached from.
TEST_F(IserRegistryTest, APersistentLoginsPortalMustBeReachableAndAnyPortIsChosen)
{
    struct Case {
        const char* name;
        ULONG portal;
        ULONG port;
        bool recorded;
        ULONG storedPort;
    } const cases[] = {{"reachable, port given", 0x0900010A, 2, true, 2},
                       {"reachable, any port", 0x0900010A, 0xFFFFFFFF, true, 0},
                       {"no route", 0x070200C0, 0xFFFFFFFF, false, 0}};
    ASSERT_GE(ext_->NumV4Address, 1u);
    ASSERT_EQ(ext_->IpV4Address[0].address, 0x0500010Au) << "10.1.0.5 is the adapter's first address";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> in = LoginInput(kTargetName, true, false);
        Put32(in, 52, c.portal);
        Put32(in, 0, c.port);
        auto r = Method(ISCSI_WMI_LOGIN_TO_TARGET, in, 24);
        // The request itself succeeds even for the unreachable portal; the refusal shows in the
        // status inside the answer.
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(Exists(kTargetName), c.recorded);
        if (!c.recorded) {
            EXPECT_NE(Status(r), 0u) << "the route lookup's failure";
            continue;
        }
        EXPECT_EQ(Status(r), 0u);
        auto stored = g7::RegistryGetValue(machine_, Key(kTargetName), "LoginTargetsIn");
        ASSERT_TRUE(stored.has_value());
        ULONG port = 0;
        std::memcpy(&port, stored->data.data(), 4);
        EXPECT_EQ(port, c.storedPort);
        // Every case uses the same target name, so the entry has to go before the next one. If it
        // stayed, the "no route" case would find the key of an earlier login and seem to have been
        // recorded.
        ASSERT_EQ(Status(Method(ISCSI_WMI_REMOVE_PERSISTENT, Name(kTargetName), 4)), 0u);
        ASSERT_FALSE(Exists(kTargetName));
    }
}

// An IPv6 portal (its two halves at +56 and +64, where the login reads them back) given
// without a scope is recorded with scope 64, the scope its login will use; one given with
// a scope keeps it. Its reachability and the initiator port "any" are decided from that
// address: the port becomes the index of the adapter's IPv6 address the portal is
// reached from, counted after the IPv4 ones.
TEST_F(IserRegistryTest, AnIpv6PortalWithoutAScopeIsRecordedWithScope64)
{
    ASSERT_EQ(ext_->NumV6Address, 1u) << "fd00::5";
    const struct {
        ULONG scope;
        ULONG port;
        // Addresses are numbered with the IPv4 ones first, so the adapter's single IPv6 address
        // has the index NumV4Address + 0: with one IPv4 address that is 1. A port given as 2 is
        // stored as it is.
        ULONG storedPort;
    } cases[] = {{0, 2, 2}, {7, 0xFFFFFFFF, ext_->NumV4Address}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        std::vector<UCHAR> in = LoginInput(kTargetName, true, false);
        // Type 2 turns the default input into an IPv6 one. The IPv4 address is cleared so that it
        // can't be what the reachability check goes by.
        Put32(in, 48, 2);
        Put32(in, 52, 0);
        Put32(in, 0, c.port);
        // fd00::9 is on the same /64 as the adapter's fd00::5. Copied to offset 56, its upper half
        // fills +56 to +63 and its lower half +64 to +71, leaving the scope at +76 alone.
        const UCHAR portal[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
        std::memcpy(in.data() + 56, portal, sizeof(portal));
        Put32(in, 76, c.scope);
        auto r = Method(ISCSI_WMI_LOGIN_TO_TARGET, in, 24);
        ASSERT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        ASSERT_EQ(Status(r), 0u);
        auto stored = g7::RegistryGetValue(machine_, Key(kTargetName), "LoginTargetsIn");
        ASSERT_TRUE(stored.has_value());
        ULONG recorded = 0;
        std::memcpy(&recorded, stored->data.data() + 76, 4);
        EXPECT_EQ(recorded, c.scope == 0 ? 64u : c.scope);
        ULONG port = 0;
        std::memcpy(&port, stored->data.data(), 4);
        EXPECT_EQ(port, c.storedPort);
        plogin login{};
        ASSERT_TRUE(FillLoginFromPersistent(&login, stored->data.data(), static_cast<ULONG>(stored->data.size())));
        EXPECT_EQ(login.IpType, 2u);
        // The login record holds the two halves as numbers, not as address bytes: FD 00 ... 00
        // becomes 0xfd00000000000000, and the lower half, whose last byte is 9, becomes 9.
        EXPECT_EQ(login.TargetIpv6AddrHi, 0xfd00000000000000ull);
        EXPECT_EQ(login.TargetIpv6AddrLo, 9ull);
        ASSERT_EQ(Status(Method(ISCSI_WMI_REMOVE_PERSISTENT, Name(kTargetName), 4)), 0u);
    }
}

// A plain login uses the target name itself as its key, while each multipath login adds the next
// free suffix, so several paths to one target can be stored side by side. All three removals are
// asked for by the plain name; the driver chooses which entry goes.
TEST_F(IserRegistryTest, MultipathEntriesTakeTheNextSuffixAndRemovalPrefersThem)
{
    ASSERT_EQ(Status(Method(ISCSI_WMI_LOGIN_TO_TARGET, LoginInput(kTargetName, true, false), 24)), 0u);
    ASSERT_EQ(Status(Method(ISCSI_WMI_LOGIN_TO_TARGET, LoginInput(kTargetName, true, true), 24)), 0u);
    ASSERT_EQ(Status(Method(ISCSI_WMI_LOGIN_TO_TARGET, LoginInput(kTargetName, true, true), 24)), 0u);
    const std::string plain = kTargetName;
    EXPECT_TRUE(Exists(plain));
    EXPECT_TRUE(Exists(plain + "#00"));
    EXPECT_TRUE(Exists(plain + "#01"));
    // The vector returned by Name() is a temporary that lives until the end of this full
    // expression, so the pointer into it stays valid during the call.
    EXPECT_TRUE(IsPersistentTarget(ext_, Name(kTargetName).data() + 4, ISER_WMI_COUNTED_NAME_SIZE));

    // The keys expected to remain after each removal: "#00" goes first, then "#01", and the plain
    // entry last.
    const std::vector<std::vector<std::string>> after = {
        {plain, plain + "#01"}, {plain}, {}};
    for (const auto& left : after) {
        auto r = Method(ISCSI_WMI_REMOVE_PERSISTENT, Name(kTargetName), 4);
        EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(Status(r), 0u);
        for (const std::string& k : {plain, plain + "#00", plain + "#01"})
            EXPECT_EQ(Exists(k), std::find(left.begin(), left.end(), k) != left.end()) << k;
    }
    // Discards the events logged so far, so that the single event counted below belongs to the
    // removal that finds nothing.
    TakeEvents();
    // Nothing left: still answered 0, with the warning in the event log.
    EXPECT_EQ(Status(Method(ISCSI_WMI_REMOVE_PERSISTENT, Name(kTargetName), 4)), 0u);
    const auto events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "persistent login not removed from registry");
}

// Checks both directions of the conversion without going through WMI: writing a listing record
// from a login input that is too big for it, and reading a login back from blocks whose lengths
// don't add up or don't fit.
TEST_F(IserRegistryTest, AStoredRecordStaysWithinItsRoomAndItsInput)
{
    // Twenty portals and a long user name: the record keeps what fits its 217 bytes.
    const std::string user(200, 'u');
    const std::vector<UCHAR> in = LoginInput(kTargetName, false, false, 20, user, "password1");
    // The 64 bytes of 0xEE behind the record are a guard: if the fill writes past
    // ISER_PERSISTENT_LOGIN_RECORD, one of them changes and the loop below names its offset.
    std::vector<UCHAR> record(ISER_PERSISTENT_LOGIN_RECORD + 64, 0xEE);
    FillPersistentLoginInfo(record.data(), in.data(), static_cast<ULONG>(in.size()));
    for (size_t i = ISER_PERSISTENT_LOGIN_RECORD; i < record.size(); i++) ASSERT_EQ(record[i], 0xEE) << i;
    ULONG first = 0;
    std::memcpy(&first, record.data() + 1536, 4);
    // The portal entries start at offset 1536 of the record, so its first word there is the 0xA0
    // that LoginInput gave portal 0.
    EXPECT_EQ(first, 0xA0u);

    // A stored block shorter than its own lengths, and a user name longer than the
    // record's field, are refused.
    struct Case {
        const char* what;
        std::vector<UCHAR> input;
        // How many bytes to take off the length passed in. The vector keeps its full size, so the
        // lengths inside the block claim more than the caller says is there.
        size_t cut;
    };
    const Case cases[] = {
        {"cut short", LoginInput(kTargetName, false, false, 1, "user", "password1"), 5},
        {"user name of 300", LoginInput(kTargetName, false, false, 1, std::string(300, 'u'), "password1"), 0},
        {"password of 256", LoginInput(kTargetName, false, false, 1, "user", std::string(256, 'p')), 0},
    };
    for (const Case& c : cases) {
        plogin login{};
        EXPECT_FALSE(FillLoginFromPersistent(&login, c.input.data(), static_cast<ULONG>(c.input.size() - c.cut)))
            << c.what;
        // A refusal leaves no partial credentials behind: the user name is empty even in the case
        // where only the password is too long.
        EXPECT_EQ(login.Username[0], 0) << c.what;
    }
}

// A backslash separates keys in a registry path, so this name, if appended as it is and with ".."
// resolved, would lead to PersistentTargets\b instead of a key named after the target. The driver
// must answer with an error and store nothing, under that key or in its list.
TEST_F(IserRegistryTest, ATargetNameThatWouldNameAnotherKeyIsNotRecorded)
{
    const std::vector<UCHAR> in = LoginInput("iqn.2024-01.com.example:a\\..\\b", true, false);
    auto r = Method(ISCSI_WMI_LOGIN_TO_TARGET, in, 24);
    EXPECT_EQ(r.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_NE(Status(r), 0u);
    EXPECT_FALSE(g7::RegistryKeyExists(machine_, driver_key_ + "\\PersistentTargets\\b"));
    EXPECT_EQ(GetTargetLoginInfo(ext_, nullptr, 0), 0u);
}

}  // namespace
}  // namespace iser_test

namespace iser_test {
namespace {

// Backups are kept outside the driver key, in one subkey per adapter named by its permanent MAC
// address.
constexpr char kBackupRoot[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7iscsi";

TEST_F(IserRegistryTest, TheBackupCopiesTheDriverKeyWithEveryKeysProtection)
{
    char macText[24];
    const UCHAR* m = ext_->PermanentMACAddress;
    snprintf(macText, sizeof(macText), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    const std::string backup = std::string(kBackupRoot) + "\\" + macText;
    // The root exists before the first call, so the missing backup checked below comes from the
    // missing SourceIPAddress and not from a missing parent key.
    g7::RegistryCreateKey(machine_, kBackupRoot);

    // Without the boot address nothing is copied, and that is no failure.
    EXPECT_EQ(QviscsiTakeRegistryBackup(ext_), STATUS_SUCCESS);
    EXPECT_FALSE(g7::RegistryKeyExists(machine_, backup));

    g7::RegistrySetString(machine_, driver_key_, "SourceIPAddress", "0");
    g7::RegistrySetString(machine_, driver_key_ + "\\Ndi\\params\\TCPAck", "ParamDesc", "TCP ACKs to iSCSI target");
    g7::RegistrySetBinary(machine_, driver_key_ + "\\Ndi\\params\\TCPAck\\enum", "1", {'R', 0});
    const std::vector<UCHAR> in = LoginInput(kTargetName, true, false);
    ASSERT_EQ(AddPersistentKey(ext_, in.data(), static_cast<ULONG>(in.size())), STATUS_SUCCESS);
    g7::RegistrySetBinary(machine_, Key(kTargetName), "Ckey", {'s', 'e', 'c', 'r', 'e', 't', '1'});
    // Planted in the backup, not in the source: a copy that merely wrote over the old backup would
    // leave this key behind.
    g7::RegistrySetString(machine_, backup + "\\Stale", "Old", "x");

    ASSERT_EQ(QviscsiTakeRegistryBackup(ext_), STATUS_SUCCESS);
    EXPECT_FALSE(g7::RegistryKeyExists(machine_, backup + "\\Stale")) << "the old backup is replaced";
    auto source = g7::RegistryGetValue(machine_, backup, "SourceIPAddress");
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ(source->String(), "0");
    auto desc = g7::RegistryGetValue(machine_, backup + "\\Ndi\\params\\TCPAck", "ParamDesc");
    ASSERT_TRUE(desc.has_value());
    EXPECT_EQ(desc->String(), "TCP ACKs to iSCSI target");
    EXPECT_TRUE(g7::RegistryGetValue(machine_, backup + "\\Ndi\\params\\TCPAck\\enum", "1").has_value());
    // The entry is copied whole, and its copy is as closed as the entry itself.
    const std::string copied = backup + "\\PersistentTargets\\" + kTargetName;
    auto ckey = g7::RegistryGetValue(machine_, copied, "Ckey");
    ASSERT_TRUE(ckey.has_value());
    EXPECT_EQ(ckey->data, std::vector<uint8_t>({'s', 'e', 'c', 'r', 'e', 't', '1'}));
    // Checked first, because two keys without any security descriptor would also compare equal on
    // the next line.
    EXPECT_FALSE(g7::RegistryKeySecurity(machine_, Key(kTargetName)).empty());
    EXPECT_EQ(g7::RegistryKeySecurity(machine_, copied), g7::RegistryKeySecurity(machine_, Key(kTargetName)));
    EXPECT_FALSE(g7::RegistryKeyGrants(machine_, copied, g7::Account::User, KEY_READ));
    EXPECT_FALSE(g7::RegistryKeyGrants(machine_, copied, g7::Account::Administrator, KEY_READ));
    // Protection is copied key by key. The closed entry below must not make the whole backup
    // unreadable, just as the open root must not open the entry.
    EXPECT_TRUE(g7::RegistryKeyGrants(machine_, backup, g7::Account::User, KEY_READ)) << "what was open stays open";
    EXPECT_TRUE(g7::RegistryKeyExists(machine_, Key(kTargetName))) << "the source is left as it was";
    // AddPersistentKey gave the entry a target id, and the entry is not removed through WMI here,
    // so its slot is cleared by hand.
    ext_->targetIdSlots[*g7::RegistryGetValue(machine_, Key(kTargetName), "TargetId")->Dword()] = TargetIdSlot{};
}

}  // namespace
}  // namespace iser_test

namespace iser_test {
namespace {

// The advanced properties are rebuilt whatever the driver key holds: an earlier set,
// or no "Ndi" key at all (an adapter installed without them), or "Ndi" alone. Creating
// a key does not create the keys above it, so each level must be made in turn.
TEST_F(IserRegistryTest, TheAdvancedPropertiesShowTheBootConfiguration)
{
    struct Case {
        const char* what;
        const char* existing;  // a key made under the driver key first, or null
    } const cases[] = {
        {"an earlier set", "\\Ndi\\params\\Old"},
        {"no Ndi key", nullptr},
        {"Ndi without params", "\\Ndi"},
    };
    auto text = [&](const std::string& key, const char* name) {
        auto v = g7::RegistryGetValue(machine_, driver_key_ + key, name);
        if (!v || v->type != REG_SZ) return std::string("<none>");
        std::string s;
        for (size_t i = 0; i + 1 < v->data.size(); i += 2) s += static_cast<char>(v->data[i]);
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the Ndi tree, since the previous one left a complete set
        // behind.
        g7::RegistryDeleteTree(machine_, driver_key_ + "\\Ndi");
        if (c.existing != nullptr) g7::RegistrySetString(machine_, driver_key_ + c.existing, "default", "x");
        ext_->IpV4Address[0] = {0x0500010A, 0xFFFFFF00, 0x0100010A};
        ext_->vlanEnabled = 1;
        ext_->vlanId = 12;
        ext_->reducedACKEnabled = 1;
        ext_->registryToBeUpdated = 1;
        ASSERT_EQ(UpdateNdiParams(ext_), STATUS_SUCCESS);
        // The flag is set before the call and has to be cleared by a successful rebuild.
        EXPECT_EQ(ext_->registryToBeUpdated, 0);
        EXPECT_FALSE(g7::RegistryKeyExists(machine_, driver_key_ + "\\Ndi\\params\\Old"));
        EXPECT_EQ(text("\\Ndi\\params\\SourceIPAddress\\enum", "0"), "10.1.0.5");
        EXPECT_EQ(text("\\Ndi\\params\\NetMask\\enum", "0"), "255.255.255.0");
        EXPECT_EQ(text("\\Ndi\\params\\GatewayIPAddress\\enum", "0"), "10.1.0.1");
        EXPECT_EQ(text("\\Ndi\\params\\Vlan\\enum", "0"), "Enabled");
        EXPECT_EQ(text("\\Ndi\\params\\vlanID\\enum", "0"), "12");
        EXPECT_EQ(text("\\Ndi\\params\\TCPAck\\enum", "1"), "Reduced");
        EXPECT_EQ(text("\\Ndi\\params\\NetMask", "ParamDesc"), " Sub netmask (Boot)");
        EXPECT_EQ(text("", "TCPAck"), "1");
        EXPECT_EQ(text("", "SourceIPAddress"), "0");
        auto raw = g7::RegistryGetValue(machine_, driver_key_ + "\\Ndi\\params\\Vlan", "type");
        ASSERT_TRUE(raw.has_value());
        // Four characters at 2 bytes each; a terminator would make it 10.
        EXPECT_EQ(raw->data.size(), 8u) << "\"enum\" without a terminator";
    }
}

}  // namespace
}  // namespace iser_test

namespace iser_test {
namespace {

// Writes two entries straight into the registry, one with a usable target id and one with an id
// beyond the slots, and reserves from them. The bad entry must neither take a slot nor make the
// whole pass fail.
TEST_F(IserRegistryTest, StoredEntriesReserveTheirTargetIdsAndOutOfRangeOnesAreSkipped)
{
    const std::vector<UCHAR> in = LoginInput(kTargetName, true, false);
    const std::vector<UCHAR> other = LoginInput("iqn.2024-01.com.example:disk2", true, false);
    g7::RegistrySetBinary(machine_, Key(kTargetName), "LoginTargetsIn", {in.begin(), in.end()});
    g7::RegistrySetDword(machine_, Key(kTargetName), "TargetId", 5);
    g7::RegistrySetBinary(machine_, Key("iqn.2024-01.com.example:disk2"), "LoginTargetsIn", {other.begin(), other.end()});
    g7::RegistrySetDword(machine_, Key("iqn.2024-01.com.example:disk2"), "TargetId", 66);
    // All slots are free beforehand, so a slot found taken afterwards was taken by the
    // reservation.
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++) ASSERT_EQ(ext_->targetIdSlots[id].flags, 0);
    EXPECT_EQ(ReserveTargetIdForPersistentTargets(ext_), STATUS_SUCCESS);
    EXPECT_EQ(ext_->targetIdSlots[5].flags, TARGET_ID_PERSISTENT);
    EXPECT_STREQ(ext_->targetIdSlots[5].name, kTargetName);
    for (ULONG id = 0; id < ISER_MAX_TARGETS; id++)
        if (id != 5) {
            EXPECT_EQ(ext_->targetIdSlots[id].flags, 0) << id;
        }
    ext_->targetIdSlots[5] = TargetIdSlot{};
}

}  // namespace
}  // namespace iser_test

namespace iser_test {
namespace {

// Stored entries are logged into as the adapter's start does it, against the scripted
// target.
class IserPersistentLoginTest : public IserLoginTest {
protected:
    // Writes the three values of an entry directly, without a WMI login, so the test chooses the
    // target id and no check of the portal's reachability is involved.
    void Store(const char* target, ULONG targetId, const std::string& secret)
    {
        const std::string key = g7::RegistryDeviceKeyPath(machine_, bus_->pdo(), PLUGPLAY_REGKEY_DRIVER) +
                                "\\PersistentTargets\\" + target;
        const std::vector<UCHAR> in = LoginInput(target, true, false);
        g7::RegistrySetBinary(machine_, key, "LoginTargetsIn", {in.begin(), in.end()});
        g7::RegistrySetBinary(machine_, key, "Ckey", {secret.begin(), secret.end()});
        g7::RegistrySetDword(machine_, key, "TargetId", targetId);
    }

    // What a start does once the adapter is initialised.
    void StartUpLogins()
    {
        // The stored ids are reserved before the logins are scheduled, in the order a start uses,
        // so that each login finds its slot already set aside for its target.
        ASSERT_EQ(ReserveTargetIdForPersistentTargets(ext_), STATUS_SUCCESS);
        ScheduleLoginToPersistentTargets(ext_);
    }
};

// Takes a stored entry from the registry to a working session: the login goes out with the stored
// name, id and secret, and the answered session is found under id 64. The second entry, with id
// 65, is turned down with an event and doesn't keep the first from logging in.
TEST_F(IserPersistentLoginTest, AStartLogsIntoStoredEntriesUnderTheirTargetIdsWithTheStoredSecret)
{
    Store(kTarget, 64, "stored-secret");
    Store("iqn.2024-01.com.example:last", 65, "other-secret");
    StartUpLogins();
    const bool sent = WaitForSends(1);
    ASSERT_TRUE(sent) << "no Login Request for the stored entry";
    const SentMessage request = Sends().back();
    EXPECT_EQ(ValueOf(request.data(), "TargetName"), kTarget);
    // While the response is outstanding the login's record sits in loginProcessq, which is the
    // moment to look at it; the test expects both queues to be empty later on.
    plogin* record = ext_->loginProcessq.head;
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->TargetId, 64u);
    EXPECT_EQ(record->LoginType, 4u);
    EXPECT_STREQ(record->Ckey, "stored-secret");
    EXPECT_EQ(ext_->loginProcessq.count + ext_->loginPendingq.count, 1) << "id 65 is not logged into";
    CompletePosted();
    Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
    // The session appears some time after the response is delivered, so simulated time is moved on
    // in 1 ms steps, up to 100, until it is there.
    for (int t = 0; t < 100 && SessionOfTarget(ext_, 64) == nullptr; t++) machine_.Advance(g7::Milliseconds(1));
    ASSERT_NE(SessionOfTarget(ext_, 64), nullptr) << "the session is bound to the stored target id";
    EXPECT_EQ(SessionOfTarget(ext_, 64)->leading_connection, OnlyConnection());
    bool outOfRange = false;
    for (const std::string& text : TakeEvents()) outOfRange |= text.find("target id out of range") != std::string::npos;
    EXPECT_TRUE(outOfRange);

    // A second pass over the entries while the slot is marked logging in leaves it alone.
    CompletePosted();
    ScheduleLoginToPersistentTargets(ext_);
    // The walk needs time to run; without this wait the checks below would pass before a second
    // login could have been sent.
    machine_.Advance(g7::Milliseconds(50));
    for (const SentMessage& m : Sends()) EXPECT_NE(m.opcode(), 0x03) << "a second Login Request";
    EXPECT_EQ(ext_->loginProcessq.count + ext_->loginPendingq.count, 0);
    PeerDisconnects();
}

// The walk over the stored entries keeps the status it ended with; one that finds no
// memory for an entry's input says so in the event log and stops there.
TEST_F(IserPersistentLoginTest, TheWalkKeepsItsLastStatusAndReportsAMissingBuffer)
{
    Store(kTarget, 64, "stored-secret");
    TakeEvents();
    // Makes the allocation for the entry's input fail. The walk runs while the time advances
    // below, so the fault has to stay in place until then and is cleared before the second walk.
    g7::InjectFault(machine_, "pool:GERC", {0, 1});
    ScheduleLoginToPersistentTargets(ext_);
    machine_.Advance(g7::Milliseconds(50));
    g7::ClearFaults(machine_);
    const auto events = TakeEvents();
    EXPECT_NE(std::find(events.begin(), events.end(), "LoginToPersistentTargets failed: Memory allocation error"),
              events.end());
    // The status stays in the extension after the walk has ended, and the next walk replaces it:
    // the successful one below leaves STATUS_SUCCESS.
    EXPECT_EQ(ext_->persistentLoginStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ext_->loginProcessq.count + ext_->loginPendingq.count, 0) << "nothing logged into";

    // A walk that handles every entry ends with success.
    StartUpLogins();
    ASSERT_TRUE(WaitForSends(1)) << "no Login Request for the stored entry";
    EXPECT_EQ(ext_->persistentLoginStatus, STATUS_SUCCESS);
    const SentMessage request = Sends().back();
    CompletePosted();
    Deliver(LoginResponse(request, 0x87, OperationalAnswer()));
    for (int t = 0; t < 100 && SessionOfTarget(ext_, 64) == nullptr; t++) machine_.Advance(g7::Milliseconds(1));
    ASSERT_NE(SessionOfTarget(ext_, 64), nullptr);
    PeerDisconnects();
}

}  // namespace
}  // namespace iser_test
