// Registry keys that keep a security descriptor: the descriptor built with the Rtl
// calls, given at creation or set later, read back self-relative, and what it lets a
// user-mode program open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "g7/machine.h"
#include "g7/registry.h"

#include "counted_string.h"

namespace {

using g7test::Counted;

constexpr char kPath[] = "\\Registry\\Machine\\Software\\Secrets";

// An absolute descriptor whose DACL gives the listed SIDs all access, in one buffer.
struct SystemOnly {
    SECURITY_DESCRIPTOR sd;
    alignas(4) UCHAR acl[128];

    explicit SystemOnly(std::vector<PSID> sids)
    {
        EXPECT_EQ(RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
        auto* dacl = reinterpret_cast<PACL>(acl);
        EXPECT_EQ(RtlCreateAcl(dacl, sizeof(acl), ACL_REVISION), STATUS_SUCCESS);
        for (PSID sid : sids) EXPECT_EQ(RtlAddAccessAllowedAce(dacl, ACL_REVISION, KEY_ALL_ACCESS, sid), STATUS_SUCCESS);
        EXPECT_EQ(RtlSetDaclSecurityDescriptor(&sd, TRUE, dacl, FALSE), STATUS_SUCCESS);
    }
};

class RegistrySecurityTest : public ::testing::Test {
protected:
    NTSTATUS Create(const std::string& path, PSECURITY_DESCRIPTOR sd, HANDLE* key)
    {
        const std::u16string wide = g7::Utf8ToUtf16(path);
        UNICODE_STRING name = Counted(wide);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, sd);
        return ZwCreateKey(key, KEY_ALL_ACCESS, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    }

    g7::Machine machine_;
    g7::MachineScope scope_{machine_};
};

TEST_F(RegistrySecurityTest, AKeyCreatedWithASystemOnlyDescriptorRefusesEveryoneElse)
{
    g7::RegistryCreateKey(machine_, "\\Registry\\Machine\\Software");
    SystemOnly system({SeExports->SeLocalSystemSid});
    HANDLE key = nullptr;
    ASSERT_EQ(Create(kPath, &system.sd, &key), STATUS_SUCCESS);
    EXPECT_EQ(g7::RegistryKeySecurity(machine_, kPath), "D:(A;;0xF003F;;;SY)");
    struct Case {
        g7::Account account;
        bool granted;
    } const cases[] = {{g7::Account::LocalSystem, true}, {g7::Account::Administrator, false}, {g7::Account::User, false}};
    for (const Case& c : cases)
        EXPECT_EQ(g7::RegistryKeyGrants(machine_, kPath, c.account, KEY_READ), c.granted) << g7::AccountName(c.account);
    // Opening an existing key with another descriptor leaves its own.
    SystemOnly everyone({SeExports->SeWorldSid});
    HANDLE again = nullptr;
    ASSERT_EQ(Create(kPath, &everyone.sd, &again), STATUS_SUCCESS);
    EXPECT_FALSE(g7::RegistryKeyGrants(machine_, kPath, g7::Account::User, KEY_READ));
    ZwClose(again);
    ZwClose(key);
}

TEST_F(RegistrySecurityTest, TheDescriptorReadBackSetsTheSameProtectionOnAnotherKey)
{
    g7::RegistryCreateKey(machine_, "\\Registry\\Machine\\Software");
    SystemOnly system({SeExports->SeLocalSystemSid, SeExports->SeAliasAdminsSid});
    HANDLE source = nullptr;
    HANDLE copy = nullptr;
    ASSERT_EQ(Create(kPath, &system.sd, &source), STATUS_SUCCESS);
    ASSERT_EQ(Create(std::string(kPath) + "Copy", nullptr, &copy), STATUS_SUCCESS);
    EXPECT_TRUE(g7::RegistryKeyGrants(machine_, std::string(kPath) + "Copy", g7::Account::User, KEY_READ))
        << "a key created without a descriptor refuses nobody";

    ULONG needed = 0;
    EXPECT_EQ(ZwQuerySecurityObject(source, DACL_SECURITY_INFORMATION, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    std::vector<UCHAR> bytes(needed);
    ASSERT_EQ(ZwQuerySecurityObject(source, DACL_SECURITY_INFORMATION, bytes.data(), needed, &needed), STATUS_SUCCESS);
    EXPECT_EQ(RtlLengthSecurityDescriptor(bytes.data()), needed);
    ASSERT_EQ(ZwSetSecurityObject(copy, DACL_SECURITY_INFORMATION, bytes.data()), STATUS_SUCCESS);
    EXPECT_EQ(g7::RegistryKeySecurity(machine_, std::string(kPath) + "Copy"), "D:(A;;0xF003F;;;SY)(A;;0xF003F;;;BA)");
    EXPECT_FALSE(g7::RegistryKeyGrants(machine_, std::string(kPath) + "Copy", g7::Account::User, KEY_READ));
    EXPECT_TRUE(g7::RegistryKeyGrants(machine_, std::string(kPath) + "Copy", g7::Account::Administrator, KEY_READ));
    ZwClose(copy);
    ZwClose(source);
}

TEST_F(RegistrySecurityTest, MalformedDescriptorsAndAclsAreRefused)
{
    g7::RegistryCreateKey(machine_, "\\Registry\\Machine\\Software");
    alignas(4) UCHAR small[sizeof(ACL) + 8];
    auto* acl = reinterpret_cast<PACL>(small);
    ASSERT_EQ(RtlCreateAcl(acl, sizeof(small), ACL_REVISION), STATUS_SUCCESS);
    EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, SeExports->SeLocalSystemSid),
              STATUS_ALLOTTED_SPACE_EXCEEDED)
        << "an ACE that does not fit is not written past the list";
    EXPECT_EQ(acl->AceCount, 0);
    UCHAR badSid[8] = {2, 1};
    alignas(4) UCHAR room[64];
    auto* list = reinterpret_cast<PACL>(room);
    ASSERT_EQ(RtlCreateAcl(list, sizeof(room), ACL_REVISION), STATUS_SUCCESS);
    EXPECT_EQ(RtlAddAccessAllowedAce(list, ACL_REVISION, KEY_READ, badSid), STATUS_INVALID_SID);

    SECURITY_DESCRIPTOR sd;
    ASSERT_EQ(RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetDaclSecurityDescriptor(&sd, TRUE, list, FALSE), STATUS_SUCCESS);
    list->AceCount = 3;  // entries the list does not hold
    HANDLE key = nullptr;
    EXPECT_EQ(Create(kPath, &sd, &key), STATUS_INVALID_SECURITY_DESCR);
    EXPECT_FALSE(g7::RegistryKeyExists(machine_, kPath)) << "nothing created";
}

}  // namespace
