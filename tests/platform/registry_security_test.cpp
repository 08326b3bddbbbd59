// Registry keys that keep a security descriptor: the descriptor built with the Rtl
// calls, given at creation or set later, read back self-relative, and what it lets a
// user-mode program open.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "g7/machine.h"
#include "g7/process.h"
#include "g7/registry.h"

#include "counted_string.h"

namespace {

using g7test::Counted;

// Only the parent, Software, is made up front in the tests. ZwCreateKey adds just the last
// component of a path, so that parent has to exist before kPath can be created.
constexpr char kPath[] = "\\Registry\\Machine\\Software\\Secrets";

// An absolute descriptor whose DACL gives the listed SIDs all access, in one buffer.
struct SystemOnly {
    // After construction sd holds a pointer to acl in the same object. A copied SystemOnly would
    // still point into the original's buffer, so pass the address of sd and keep the object alive
    // for the call.
    SECURITY_DESCRIPTOR sd;
    // An ACL needs ULONG alignment. The two-SID case takes 8 bytes of header, 20 for the SYSTEM
    // entry and 24 for the Administrators entry, 52 in total, well within 128.
    alignas(4) UCHAR acl[128];

    explicit SystemOnly(std::vector<PSID> sids)
    {
        // This has to come first, since it resets the descriptor to one without a DACL. The checks
        // are EXPECT because ASSERT returns from the function, which a constructor cannot do.
        EXPECT_EQ(RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
        auto* dacl = reinterpret_cast<PACL>(acl);
        EXPECT_EQ(RtlCreateAcl(dacl, sizeof(acl), ACL_REVISION), STATUS_SUCCESS);
        for (PSID sid : sids) EXPECT_EQ(RtlAddAccessAllowedAce(dacl, ACL_REVISION, KEY_ALL_ACCESS, sid), STATUS_SUCCESS);
        // TRUE marks the DACL as present. Access that no entry in a present list grants is
        // refused, which is what shuts out the accounts not listed.
        EXPECT_EQ(RtlSetDaclSecurityDescriptor(&sd, TRUE, dacl, FALSE), STATUS_SUCCESS);
    }
};

class RegistrySecurityTest : public ::testing::Test {
protected:
    // A null sd creates the key without a descriptor of its own. The attributes are added to the
    // two fixed flags, which is how a test asks for a forced access check.
    NTSTATUS Create(const std::string& path, PSECURITY_DESCRIPTOR sd, HANDLE* key, ULONG attributes = 0,
                    ACCESS_MASK access = KEY_ALL_ACCESS)
    {
        const std::u16string wide = g7::Utf8ToUtf16(path);
        // A UNICODE_STRING does not own its characters, so wide is a named local that lives until
        // ZwCreateKey has returned.
        UNICODE_STRING name = Counted(wide);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | attributes, nullptr, sd);
        return ZwCreateKey(key, access, &oa, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    }
    NTSTATUS Open(const std::string& path, ACCESS_MASK access, ULONG attributes, HANDLE* key)
    {
        const std::u16string wide = g7::Utf8ToUtf16(path);
        UNICODE_STRING name = Counted(wide);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | attributes, nullptr, nullptr);
        return ZwOpenKey(key, access, &oa);
    }

    g7::Machine machine_;
    // The Zw calls take no machine argument; the scope makes them act on machine_. It is declared
    // after machine_ so that it is built later and destroyed earlier.
    g7::MachineScope scope_{machine_};
};

TEST_F(RegistrySecurityTest, AKeyCreatedWithASystemOnlyDescriptorRefusesEveryoneElse)
{
    g7::RegistryCreateKey(machine_, "\\Registry\\Machine\\Software");
    SystemOnly system({SeExports->SeLocalSystemSid});
    HANDLE key = nullptr;
    ASSERT_EQ(Create(kPath, &system.sd, &key), STATUS_SUCCESS);
    // The text is SDDL: one allow entry with mask 0xF003F, which is KEY_ALL_ACCESS, for SY, the
    // local system account.
    EXPECT_EQ(g7::RegistryKeySecurity(machine_, kPath), "D:(A;;0xF003F;;;SY)");
    struct Case {
        g7::Account account;
        bool granted;
    } const cases[] = {{g7::Account::LocalSystem, true}, {g7::Account::Administrator, false}, {g7::Account::User, false}};
    // Administrator is refused as well: the list names SYSTEM alone, and membership in the
    // administrators group brings no access by itself.
    for (const Case& c : cases)
        EXPECT_EQ(g7::RegistryKeyGrants(machine_, kPath, c.account, KEY_READ), c.granted) << g7::AccountName(c.account);
    // Opening an existing key with another descriptor leaves its own.
    SystemOnly everyone({SeExports->SeWorldSid});
    HANDLE again = nullptr;
    ASSERT_EQ(Create(kPath, &everyone.sd, &again), STATUS_SUCCESS);
    // The second descriptor grants Everyone full access, so a user could read the key here if the
    // second create had replaced the first descriptor.
    EXPECT_FALSE(g7::RegistryKeyGrants(machine_, kPath, g7::Account::User, KEY_READ));
    ZwClose(again);
    ZwClose(key);
}

TEST_F(RegistrySecurityTest, TheDescriptorReadBackSetsTheSameProtectionOnAnotherKey)
{
    g7::RegistryCreateKey(machine_, "\\Registry\\Machine\\Software");
    // The order of the SIDs is the order of the entries, and the SDDL text compared at the end
    // depends on it: SY, then BA.
    SystemOnly system({SeExports->SeLocalSystemSid, SeExports->SeAliasAdminsSid});
    HANDLE source = nullptr;
    HANDLE copy = nullptr;
    ASSERT_EQ(Create(kPath, &system.sd, &source), STATUS_SUCCESS);
    ASSERT_EQ(Create(std::string(kPath) + "Copy", nullptr, &copy), STATUS_SUCCESS);
    EXPECT_TRUE(g7::RegistryKeyGrants(machine_, std::string(kPath) + "Copy", g7::Account::User, KEY_READ))
        << "a key created without a descriptor refuses nobody";

    // Size first, then data: the call without a buffer fails but reports the length, and the
    // second call fills a buffer of exactly that length.
    ULONG needed = 0;
    EXPECT_EQ(ZwQuerySecurityObject(source, DACL_SECURITY_INFORMATION, nullptr, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    std::vector<UCHAR> bytes(needed);
    ASSERT_EQ(ZwQuerySecurityObject(source, DACL_SECURITY_INFORMATION, bytes.data(), needed, &needed), STATUS_SUCCESS);
    // The length computed from the descriptor's own contents equals the reported one, so the query
    // returned a whole descriptor with nothing left over.
    EXPECT_EQ(RtlLengthSecurityDescriptor(bytes.data()), needed);
    ASSERT_EQ(ZwSetSecurityObject(copy, DACL_SECURITY_INFORMATION, bytes.data()), STATUS_SUCCESS);
    EXPECT_EQ(g7::RegistryKeySecurity(machine_, std::string(kPath) + "Copy"), "D:(A;;0xF003F;;;SY)(A;;0xF003F;;;BA)");
    // The same user could read this key before the set, so the refusal comes from the descriptor
    // just applied.
    EXPECT_FALSE(g7::RegistryKeyGrants(machine_, std::string(kPath) + "Copy", g7::Account::User, KEY_READ));
    EXPECT_TRUE(g7::RegistryKeyGrants(machine_, std::string(kPath) + "Copy", g7::Account::Administrator, KEY_READ));
    ZwClose(copy);
    ZwClose(source);
}

TEST_F(RegistrySecurityTest, MalformedDescriptorsAndAclsAreRefused)
{
    g7::RegistryCreateKey(machine_, "\\Registry\\Machine\\Software");
    // Room for the 8-byte ACL header and 8 bytes more. The entry for the SYSTEM SID needs 20, so
    // it cannot fit.
    alignas(4) UCHAR small[sizeof(ACL) + 8];
    auto* acl = reinterpret_cast<PACL>(small);
    ASSERT_EQ(RtlCreateAcl(acl, sizeof(small), ACL_REVISION), STATUS_SUCCESS);
    EXPECT_EQ(RtlAddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, SeExports->SeLocalSystemSid),
              STATUS_ALLOTTED_SPACE_EXCEEDED)
        << "an ACE that does not fit is not written past the list";
    EXPECT_EQ(acl->AceCount, 0);
    // The first byte of a SID is its revision, and 1 is the valid one. The 64-byte list has space
    // for an entry, so the refusal below is about the SID and not about room.
    UCHAR badSid[8] = {2, 1};
    alignas(4) UCHAR room[64];
    auto* list = reinterpret_cast<PACL>(room);
    ASSERT_EQ(RtlCreateAcl(list, sizeof(room), ACL_REVISION), STATUS_SUCCESS);
    EXPECT_EQ(RtlAddAccessAllowedAce(list, ACL_REVISION, KEY_READ, badSid), STATUS_INVALID_SID);

    SECURITY_DESCRIPTOR sd;
    ASSERT_EQ(RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION), STATUS_SUCCESS);
    ASSERT_EQ(RtlSetDaclSecurityDescriptor(&sd, TRUE, list, FALSE), STATUS_SUCCESS);
    // The count is changed after the list was attached. The descriptor refers to the list by
    // pointer, so ZwCreateKey meets the false count although the Rtl calls accepted an empty list.
    list->AceCount = 3;  // entries the list does not hold
    HANDLE key = nullptr;
    EXPECT_EQ(Create(kPath, &sd, &key), STATUS_INVALID_SECURITY_DESCR);
    EXPECT_FALSE(g7::RegistryKeyExists(machine_, kPath)) << "nothing created";
}

// A dump carries each key's own descriptor, and loading it into another machine's
// registry restores the keys with the same protection: the text is the same again.
TEST_F(RegistrySecurityTest, TheDumpCarriesEachKeysDescriptorAndALoadRestoresIt)
{
    g7::RegistryCreateKey(machine_, "\\Registry\\Machine\\Software");
    SystemOnly system({SeExports->SeLocalSystemSid});
    SystemOnly admins({SeExports->SeLocalSystemSid, SeExports->SeAliasAdminsSid});
    HANDLE top = nullptr, entry = nullptr, open = nullptr;
    // Parent before children, because a create makes one level. The three keys cover a SYSTEM-only
    // list, a two-entry list and no descriptor.
    ASSERT_EQ(Create(kPath, &system.sd, &top), STATUS_SUCCESS);
    ASSERT_EQ(Create(std::string(kPath) + "\\Entry", &admins.sd, &entry), STATUS_SUCCESS);
    ASSERT_EQ(Create(std::string(kPath) + "\\Open", nullptr, &open), STATUS_SUCCESS);
    g7::RegistrySetString(machine_, std::string(kPath) + "\\Entry", "Password", "not for users");
    ZwClose(open);
    ZwClose(entry);
    ZwClose(top);

    const std::string text = g7::RegistryDump(machine_, kPath);
    // The SDDL text stands on a comment line for the reader, and the security line after it
    // carries the bytes that a load takes in.
    EXPECT_NE(text.find("; D:(A;;0xF003F;;;SY)(A;;0xF003F;;;BA)\nsecurity=hex:01,00,04,80"), std::string::npos) << text;

    // No MachineScope is needed for this machine, since the g7 registry functions are told which
    // machine to use.
    g7::Machine other;
    ASSERT_EQ(g7::RegistryLoad(other, text), "");
    EXPECT_EQ(g7::RegistryKeySecurity(other, kPath), "D:(A;;0xF003F;;;SY)");
    EXPECT_EQ(g7::RegistryKeySecurity(other, std::string(kPath) + "\\Entry"), "D:(A;;0xF003F;;;SY)(A;;0xF003F;;;BA)");
    // An empty text means the key has no descriptor. The load must not give it its parent's, or
    // the user check on Open below would fail.
    EXPECT_EQ(g7::RegistryKeySecurity(other, std::string(kPath) + "\\Open"), "");
    EXPECT_FALSE(g7::RegistryKeyGrants(other, std::string(kPath) + "\\Entry", g7::Account::User, KEY_READ));
    EXPECT_TRUE(g7::RegistryKeyGrants(other, std::string(kPath) + "\\Open", g7::Account::User, KEY_READ));
    EXPECT_EQ(g7::RegistryDump(other, kPath), text);
    other.Shutdown();
}

TEST_F(RegistrySecurityTest, ALoadRefusesASecurityLineThatIsNoSelfRelativeDescriptor)
{
    const std::string key = std::string("[") + kPath + "]\n";
    struct Case {
        const char* name;
        std::string line;
    } const cases[] = {
        {"too short", "security=hex:01,00,04,80"},
        {"not hex", "security=dword:0x00000001"},
        {"not self-relative", "security=hex:01,00,04,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00,00"},
        {"DACL past the end", "security=hex:01,00,04,80,00,00,00,00,00,00,00,00,00,00,00,00,40,00,00,00"},
        {"ACE the list does not hold",
         "security=hex:01,00,04,80,00,00,00,00,00,00,00,00,00,00,00,00,14,00,00,00,02,00,08,00,01,00,00,00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = g7::RegistryLoad(machine_, key + c.line + "\n");
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the rest of the message free.
        EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
        EXPECT_EQ(g7::RegistryKeySecurity(machine_, kPath), "") << "the key keeps no descriptor";
    }
    EXPECT_EQ(g7::RegistryLoad(machine_, "security=hex:01\n"), "line 1: a value before any [key] line");
}

// A kernel-mode open is not checked, as on Windows; a forced check opens only what the
// key's descriptor grants to the account the thread acts for.
TEST_F(RegistrySecurityTest, AForcedAccessCheckOpensOnlyWhatTheDescriptorGrants)
{
    g7::RegistryCreateKey(machine_, "\\Registry\\Machine\\Software");
    SystemOnly system({SeExports->SeLocalSystemSid});
    HANDLE key = nullptr;
    ASSERT_EQ(Create(kPath, &system.sd, &key), STATUS_SUCCESS);
    ZwClose(key);
    struct Case {
        const char* name;
        std::optional<g7::Account> process;  // none: the system process
        bool force;
        // One status serves three calls in the loop: opening the key, reaching it through
        // ZwCreateKey, and creating a child under it.
        NTSTATUS open;
    } const cases[] = {
        {"system, forced", std::nullopt, true, STATUS_SUCCESS},
        {"user program, unforced", g7::Account::User, false, STATUS_SUCCESS},
        {"user program, forced", g7::Account::User, true, STATUS_ACCESS_DENIED},
        {"administrator, forced", g7::Account::Administrator, true, STATUS_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are optional because the system case runs without a user process. The acting scope
        // is declared second, so it ends before its process on each pass.
        std::optional<g7::UserProcess> process;
        std::optional<g7::UserProcessScope> acting;
        if (c.process) {
            process.emplace(*c.process);
            acting.emplace(*process);
        }
        const ULONG attributes = c.force ? OBJ_FORCE_ACCESS_CHECK : 0;
        HANDLE h = nullptr;
        EXPECT_EQ(Open(kPath, KEY_READ, attributes, &h), c.open);
        // The handle starts as null and is reset after each call, so a refused call leaves nothing
        // to close and no handle is closed twice.
        if (h != nullptr) ZwClose(h);
        h = nullptr;
        EXPECT_EQ(Create(kPath, nullptr, &h, attributes, KEY_READ), c.open) << "an existing key through ZwCreateKey";
        if (h != nullptr) ZwClose(h);
        h = nullptr;
        const std::string child = std::string(kPath) + "\\Child";
        EXPECT_EQ(Create(child, nullptr, &h, attributes, KEY_READ), c.open) << "a new key under it";
        // A refusal must also leave no key behind, not merely return an error.
        EXPECT_EQ(g7::RegistryKeyExists(machine_, child), c.open == STATUS_SUCCESS);
        if (h != nullptr) ZwClose(h);
        // Removes the child so that the next case again tests creating a new key instead of
        // opening one left over.
        g7::RegistryDeleteTree(machine_, child);
    }
}

}  // namespace
