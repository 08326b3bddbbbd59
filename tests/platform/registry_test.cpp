// The registry: keys and values through the Zw calls with the configuration
// manager's buffer protocol, the Rtl helpers, handles, and the test text form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "g7/faults.h"
#include "g7/handles.h"
#include "g7/machine.h"
#include "g7/registry.h"

#include "counted_string.h"

namespace {

// The test interface spells this key HKLM\System\CurrentControlSet\Services, and the Rtl calls
// reach it through RTL_REGISTRY_SERVICES. Tests create keys directly below it, which works because
// a fresh machine already has it.
constexpr const char16_t* kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";

using g7test::Counted;

std::vector<uint8_t> Bytes(const void* p, size_t n)
{
    auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// Gives the UTF-16 bytes without adding a terminator. Value data that needs one appends u'\0'
// itself, while key and value names are compared without it.
std::vector<uint8_t> Wide(const std::u16string& s) { return Bytes(s.data(), s.size() * sizeof(WCHAR)); }

class RegistryTest : public ::testing::Test {
protected:
    g7::Machine machine_;
    // Must stay below machine_: members are built in declaration order and destroyed in reverse,
    // so the scope begins after the machine exists and ends before it goes.
    g7::MachineScope scope_{machine_};

    // With a root handle the path is relative and has no leading backslash. An empty key_class is
    // passed as a null pointer, so the key is created without a class.
    NTSTATUS Create(const std::u16string& path, HANDLE* key, ULONG* disposition = nullptr, HANDLE root = nullptr,
                    ULONG options = REG_OPTION_NON_VOLATILE, const std::u16string& key_class = u"")
    {
        UNICODE_STRING name = Counted(path);
        UNICODE_STRING cls = Counted(key_class);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwCreateKey(key, KEY_ALL_ACCESS, &oa, 0, key_class.empty() ? nullptr : &cls, options, disposition);
    }

    NTSTATUS Open(const std::u16string& path, HANDLE* key, HANDLE root = nullptr)
    {
        UNICODE_STRING name = Counted(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwOpenKey(key, KEY_READ, &oa);
    }

    // Despite its name, a failure here is recorded and the test goes on with whatever handle was
    // set, null if none. ASSERT cannot be used in a function that returns a value.
    HANDLE CreateOrDie(const std::u16string& path, HANDLE root = nullptr)
    {
        HANDLE key = nullptr;
        EXPECT_EQ(Create(path, &key, nullptr, root), STATUS_SUCCESS) << g7::Utf16ToUtf8(path);
        return key;
    }

    NTSTATUS Set(HANDLE key, const std::u16string& name, ULONG type, const std::vector<uint8_t>& data)
    {
        UNICODE_STRING n = Counted(name);
        // The cast is needed because the call takes a non-const pointer. Empty data goes in with
        // size 0, which stores a value that has a type and no bytes.
        return ZwSetValueKey(key, &n, 0, type, const_cast<uint8_t*>(data.data()), static_cast<ULONG>(data.size()));
    }

    NTSTATUS Query(HANDLE key, const std::u16string& name, KEY_VALUE_INFORMATION_CLASS cls, std::vector<uint8_t>* out,
                   ULONG length, ULONG* result)
    {
        UNICODE_STRING n = Counted(name);
        // The buffer is resized to length and filled with 0xCC before each call, so that a test
        // can tell bytes the call wrote from bytes it left alone. Earlier contents are lost, also
        // when the query fails.
        out->assign(length, 0xCC);
        return ZwQueryValueKey(key, &n, cls, out->data(), length, result);
    }
};

// ---------------------------------------------------------------------------
// Values and the buffer protocol

struct ValueCase {
    const char* what;
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
};

std::vector<ValueCase> ValueCases()
{
    ULONG dword = 0x12345678;
    ULONG64 qword = 0x1122334455667788ULL;
    // The multi-string is built with an explicit length of 9, because the constructor without one
    // would stop at the first NUL: 3 + 1 + 3 + 1 characters for the two strings and 1 for the
    // final terminator, 18 bytes in all.
    return {
        {"REG_SZ", u"Name", REG_SZ, Wide(std::u16string(u"qvg7ndis") + u'\0')},
        {"REG_EXPAND_SZ", u"Path", REG_EXPAND_SZ, Wide(std::u16string(u"%SystemRoot%\\x") + u'\0')},
        {"REG_MULTI_SZ", u"List", REG_MULTI_SZ, Wide(std::u16string(u"one\0two\0\0", 9))},
        {"REG_DWORD, one-letter name (padding before the data)", u"D", REG_DWORD, Bytes(&dword, 4)},
        {"REG_QWORD, two-letter name (no padding)", u"Qw", REG_QWORD, Bytes(&qword, 8)},
        {"REG_BINARY, odd length", u"Blob", REG_BINARY, {1, 2, 3, 4, 5}},
        {"REG_NONE without data", u"Nothing", REG_NONE, {}},
        {"default value", u"", REG_SZ, Wide(std::u16string(u"dflt") + u'\0')},
    };
}

TEST_F(RegistryTest, ValuesRoundTripByTypeInEveryInformationClass)
{
    HANDLE key = CreateOrDie(std::u16string(kServices) + u"\\qvg7ndis");
    for (auto& c : ValueCases()) {
        SCOPED_TRACE(c.what);
        // The values pile up on one key, so each query must also pick its own value out of those
        // set before it.
        ASSERT_EQ(Set(key, c.name, c.type, c.data), STATUS_SUCCESS);
        ULONG name_length = static_cast<ULONG>(c.name.size() * 2);
        ULONG data_length = static_cast<ULONG>(c.data.size());
        std::vector<uint8_t> buf;
        ULONG result = 0;

        // Basic: the name.
        ULONG basic = 12 + name_length;
        // The fixed part is three ULONGs, 12 bytes. For "Name" the total is 12 + 8 = 20. Passing
        // exactly that length shows that the call does not ask for more than it needs.
        ASSERT_EQ(Query(key, c.name, KeyValueBasicInformation, &buf, basic, &result), STATUS_SUCCESS);
        EXPECT_EQ(result, basic);
        auto* b = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buf.data());
        EXPECT_EQ(b->Type, c.type);
        EXPECT_EQ(b->NameLength, name_length);
        EXPECT_EQ(Bytes(b->Name, name_length), Wide(c.name));

        // Partial: the data.
        ULONG partial = 12 + data_length;
        // Again 12 fixed bytes, now followed by data in place of the name. The one-letter DWORD
        // needs 12 + 4 = 16, whatever the length of its name.
        ASSERT_EQ(Query(key, c.name, KeyValuePartialInformation, &buf, partial, &result), STATUS_SUCCESS);
        EXPECT_EQ(result, partial);
        auto* p = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf.data());
        EXPECT_EQ(p->Type, c.type);
        EXPECT_EQ(p->DataLength, data_length);
        EXPECT_EQ(Bytes(p->Data, data_length), c.data);

        // Full: name, then the data at a ULONG-aligned offset (none without data).
        ULONG data_offset = data_length != 0 ? ((20 + name_length + 3) & ~3U) : 20 + name_length;
        // Worked through: "D" ends at 20 + 2 = 22, so its data starts at 24 and the record is 28
        // bytes. "Qw" ends at 24, already aligned, and takes 32. "Nothing" has no data, so its 20
        // + 14 = 34 is not rounded up.
        ULONG full = data_offset + data_length;
        ASSERT_EQ(Query(key, c.name, KeyValueFullInformation, &buf, full, &result), STATUS_SUCCESS);
        EXPECT_EQ(result, full);
        auto* f = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buf.data());
        EXPECT_EQ(f->Type, c.type);
        EXPECT_EQ(f->NameLength, name_length);
        EXPECT_EQ(f->DataLength, data_length);
        EXPECT_EQ(Bytes(f->Name, name_length), Wide(c.name));
        if (data_length != 0) {
            EXPECT_EQ(f->DataOffset, data_offset);
            EXPECT_EQ(Bytes(buf.data() + f->DataOffset, data_length), c.data);
        } else {
            // Without data there is no place to point to, and MAXULONG says so. Code that uses
            // DataOffset has to look at DataLength first.
            EXPECT_EQ(f->DataOffset, MAXULONG);
        }

        // Reads the stored value through the test interface, under another spelling of the path,
        // so a mistake shared by the set and the query calls would still show.
        auto stored = g7::RegistryGetValue(machine_, "HKLM\\System\\CurrentControlSet\\Services\\qvg7ndis",
                                           g7::Utf16ToUtf8(c.name));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->type, c.type);
        EXPECT_EQ(stored->data, c.data);
    }
    ZwClose(key);
}

// A REG_DWORD "Count" = 7 (name 10 bytes, data 4): the three classes need 22, 16 and
// 36 bytes (Full: 20 + 10 = 30, data at 32).
struct ProtocolCase {
    KEY_VALUE_INFORMATION_CLASS cls;
    ULONG length;
    // The status follows from the length alone: too small when the fixed part does not fit,
    // overflow when it fits but the name or data does not, success when the whole record fits.
    NTSTATUS status;
    // True also for an overflow: that status still delivers the fixed part, so a caller can read
    // the type from a short buffer.
    bool header_written;
};

TEST_F(RegistryTest, QueryValueBufferProtocol)
{
    HANDLE key = CreateOrDie(std::u16string(kServices) + u"\\proto");
    ULONG seven = 7;
    ASSERT_EQ(Set(key, u"Count", REG_DWORD, Bytes(&seven, 4)), STATUS_SUCCESS);
    // The lengths sit on both sides of each limit. For the basic class, 11 misses the 12-byte
    // fixed part, 12 and 21 hold it but not the full name, and 22 holds everything. The value 100
    // shows that a larger buffer does no harm.
    const ProtocolCase cases[] = {
        {KeyValueBasicInformation, 0, STATUS_BUFFER_TOO_SMALL, false},
        {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, false},
        {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, true},
        {KeyValueBasicInformation, 21, STATUS_BUFFER_OVERFLOW, true},
        {KeyValueBasicInformation, 22, STATUS_SUCCESS, true},
        {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, false},
        {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, true},
        {KeyValuePartialInformation, 15, STATUS_BUFFER_OVERFLOW, true},
        {KeyValuePartialInformation, 16, STATUS_SUCCESS, true},
        {KeyValuePartialInformation, 100, STATUS_SUCCESS, true},
        {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, false},
        {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, true},
        {KeyValueFullInformation, 32, STATUS_BUFFER_OVERFLOW, true},
        {KeyValueFullInformation, 35, STATUS_BUFFER_OVERFLOW, true},
        {KeyValueFullInformation, 36, STATUS_SUCCESS, true},
    };
    // Indexed by the enum's numbers, where basic is 0, full is 1 and partial is 2. That is why 36
    // stands in the middle.
    const ULONG required[] = {22, 36, 16};  // by class
    for (auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "class " << c.cls << " length " << c.length);
        std::vector<uint8_t> buf;
        ULONG result = 0;
        EXPECT_EQ(Query(key, u"Count", c.cls, &buf, c.length, &result), c.status);
        // The needed length is reported with each status, failures included, and a caller relies
        // on that to size its second try.
        EXPECT_EQ(result, required[c.cls]);
        if (!c.header_written) {
            // With a buffer that is too small nothing may be written, so the fill pattern must be
            // intact. For length 0 the loop has nothing to check.
            for (uint8_t byte : buf) ASSERT_EQ(byte, 0xCC);
            continue;
        }
        ULONG type;
        // The type is the second ULONG in all three records, so one read at offset 4 serves each
        // class without a cast to its own structure.
        memcpy(&type, buf.data() + 4, sizeof(type));
        EXPECT_EQ(type, static_cast<ULONG>(REG_DWORD));
    }
    // A value of the asked length or more is the whole record: the data is there.
    std::vector<uint8_t> buf;
    ULONG result;
    ASSERT_EQ(Query(key, u"Count", KeyValuePartialInformation, &buf, 16, &result), STATUS_SUCCESS);
    // The number is stored little-endian, so the 7 is in the first data byte.
    EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf.data())->Data[0], 7);
    ZwClose(key);
}

TEST_F(RegistryTest, ValueNamesIgnoreCaseAndASetReplacesInPlace)
{
    HANDLE key = CreateOrDie(std::u16string(kServices) + u"\\names");
    ULONG one = 1, two = 2;
    ASSERT_EQ(Set(key, u"First", REG_DWORD, Bytes(&one, 4)), STATUS_SUCCESS);
    ASSERT_EQ(Set(key, u"Second", REG_DWORD, Bytes(&one, 4)), STATUS_SUCCESS);
    // The same name in capitals must hit the first value. The new type and data then show that it
    // was replaced, and the enumeration below that no third value was added.
    ASSERT_EQ(Set(key, u"FIRST", REG_BINARY, Bytes(&two, 4)), STATUS_SUCCESS);

    std::vector<uint8_t> buf(64);
    ULONG result;
    ASSERT_EQ(ZwEnumerateValueKey(key, 0, KeyValueBasicInformation, buf.data(), 64, &result), STATUS_SUCCESS);
    auto* b = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buf.data());
    EXPECT_EQ(std::u16string(b->Name, b->NameLength / 2), u"First") << "the name keeps its first spelling";
    EXPECT_EQ(b->Type, static_cast<ULONG>(REG_BINARY));
    // Index 2 is already past the end, so the three sets left two values.
    EXPECT_EQ(ZwEnumerateValueKey(key, 2, KeyValueBasicInformation, buf.data(), 64, &result), STATUS_NO_MORE_ENTRIES);

    std::u16string second_name = u"sECOND";
    UNICODE_STRING second = Counted(second_name);
    EXPECT_EQ(ZwDeleteValueKey(key, &second), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, &second), STATUS_OBJECT_NAME_NOT_FOUND);
    // The lookup uses the original spelling although the delete used another, so the value is gone
    // under either.
    EXPECT_EQ(Query(key, u"Second", KeyValuePartialInformation, &buf, 64, &result), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

// ---------------------------------------------------------------------------
// Keys

TEST_F(RegistryTest, CreateTellsNewFromExistingAndOpensRelativeToARoot)
{
    std::u16string path = std::u16string(kServices) + u"\\qvg7ndis";
    HANDLE key, again, params, reopened;
    ULONG disposition = 0;
    ASSERT_EQ(Create(path, &key, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    // The whole path differs in case from the one used at creation, and the disposition must still
    // report the existing key.
    ASSERT_EQ(Create(u"\\REGISTRY\\machine\\system\\currentcontrolset\\services\\QVG7NDIS", &again, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_OPENED_EXISTING_KEY));

    // A relative name starts without a backslash and is resolved below the key given as root.
    ASSERT_EQ(Create(u"Parameters", &params, &disposition, key), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));
    ASSERT_EQ(Open(path + u"\\parameters", &reopened), STATUS_SUCCESS);

    std::vector<uint8_t> buf(512);
    ULONG result;
    ASSERT_EQ(ZwQueryKey(reopened, KeyNameInformation, buf.data(), 512, &result), STATUS_SUCCESS);
    auto* name = reinterpret_cast<KEY_NAME_INFORMATION*>(buf.data());
    // The key was opened as "parameters", yet the name that comes back has the capital P from its
    // creation. Names are stored as first written, and an open does not change them.
    EXPECT_EQ(std::u16string(name->Name, name->NameLength / 2), path + u"\\Parameters");
    ASSERT_EQ(ZwQueryKey(again, KeyBasicInformation, buf.data(), 512, &result), STATUS_SUCCESS);
    auto* basic = reinterpret_cast<KEY_BASIC_INFORMATION*>(buf.data());
    EXPECT_EQ(std::u16string(basic->Name, basic->NameLength / 2), u"qvg7ndis");

    // Two of the handles refer to the service key and two to its Parameters key. Each has to be
    // closed on its own.
    for (HANDLE h : {key, again, params, reopened}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

struct BadPathCase {
    std::u16string path;
    // True when the path is to be resolved below the Services handle instead of from the root of
    // the namespace.
    bool relative;
    NTSTATUS open_status;
};

TEST_F(RegistryTest, PathsThatLeadNowhereFailAsTheObjectManagerFailsThem)
{
    HANDLE services = CreateOrDie(kServices);
    // A key missing inside the registry gives name-not-found, even when a middle level is the one
    // missing. A path outside the registry gives path-not-found. The syntax errors are an absolute
    // path without a leading backslash and a relative path with one, while an empty component
    // makes the name invalid.
    const BadPathCase cases[] = {
        {std::u16string(kServices) + u"\\Missing", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {std::u16string(kServices) + u"\\Missing\\Deeper", false, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"Registry\\Machine", false, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"\\Nowhere\\Key", false, STATUS_OBJECT_PATH_NOT_FOUND},
        {u"\\Registry\\Machine\\\\System", false, STATUS_OBJECT_NAME_INVALID},
        {u"\\Services", true, STATUS_OBJECT_PATH_SYNTAX_BAD},
        {u"Missing", true, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(g7::Utf16ToUtf8(c.path));
        // A recognisable value that is not a real handle. It must still be there after the failed
        // open.
        HANDLE key = reinterpret_cast<HANDLE>(0x1234);
        EXPECT_EQ(Open(c.path, &key, c.relative ? services : nullptr), c.open_status);
        EXPECT_EQ(key, reinterpret_cast<HANDLE>(0x1234)) << "no handle on failure";
    }
    // Creation makes only the last key: a missing parent is an error too.
    HANDLE key;
    EXPECT_EQ(Create(std::u16string(kServices) + u"\\Missing\\Deeper", &key), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(services);
}

TEST_F(RegistryTest, SubkeysEnumerateByNameAndFullInformationCountsThem)
{
    HANDLE root = CreateOrDie(std::u16string(kServices) + u"\\enum");
    // The names are created out of order on purpose, so that a listing in creation order would not
    // pass. Closing the handles leaves the keys in place.
    for (const char16_t* name : {u"gamma", u"Alpha", u"beta"}) ZwClose(CreateOrDie(name, root));
    HANDLE with_class;
    ASSERT_EQ(Create(u"delta", &with_class, nullptr, root, REG_OPTION_NON_VOLATILE, u"NetClass"), STATUS_SUCCESS);
    std::vector<uint8_t> big(300, 0);
    ASSERT_EQ(Set(root, u"LongestValueName", REG_BINARY, big), STATUS_SUCCESS);
    ASSERT_EQ(Set(root, u"v", REG_BINARY, {1}), STATUS_SUCCESS);

    std::vector<std::u16string> names;
    std::vector<uint8_t> buf(256);
    ULONG result;
    for (ULONG i = 0;; i++) {
        NTSTATUS s = ZwEnumerateKey(root, i, KeyBasicInformation, buf.data(), 256, &result);
        // The normal end of the loop. The ASSERT that follows leaves the test on a different
        // failure, so an unexpected status cannot make it spin forever.
        if (s == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(s, STATUS_SUCCESS);
        auto* b = reinterpret_cast<KEY_BASIC_INFORMATION*>(buf.data());
        names.emplace_back(b->Name, b->NameLength / 2);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"delta", u"gamma"}));

    // Index 2 is "delta", the one subkey with a class. The record has 24 fixed bytes, the name
    // ends at 34, the class starts at 36 and its 16 bytes bring the total to 52.
    ASSERT_EQ(ZwEnumerateKey(root, 2, KeyNodeInformation, buf.data(), 256, &result), STATUS_SUCCESS);
    auto* node = reinterpret_cast<KEY_NODE_INFORMATION*>(buf.data());
    EXPECT_EQ(node->ClassLength, 16u);
    EXPECT_EQ(node->ClassOffset, 36u) << "after the 10-byte name, ULONG-aligned";
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf.data() + node->ClassOffset), 8), u"NetClass");
    EXPECT_EQ(result, 52u);

    ASSERT_EQ(ZwQueryKey(root, KeyFullInformation, buf.data(), 256, &result), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buf.data());
    EXPECT_EQ(full->SubKeys, 4u);
    // The lengths are in bytes, not characters: 10 for the five-letter names, 16 for "NetClass"
    // and 32 for the 16 letters of "LongestValueName".
    EXPECT_EQ(full->MaxNameLen, 10u);
    EXPECT_EQ(full->MaxClassLen, 16u);
    EXPECT_EQ(full->Values, 2u);
    EXPECT_EQ(full->MaxValueNameLen, 32u);
    EXPECT_EQ(full->MaxValueDataLen, 300u);
    // The class fields of this record describe the key itself, which has none, while MaxClassLen
    // above describes its subkeys.
    EXPECT_EQ(full->ClassOffset, MAXULONG);
    // The fixed part is an 8-byte time and nine ULONGs, 44 bytes. It ends where the class text
    // would begin, so it is less than sizeof, which includes padding. One byte under it is refused
    // below.
    EXPECT_EQ(result, 44u);
    EXPECT_EQ(ZwQueryKey(root, KeyFullInformation, buf.data(), 43, &result), STATUS_BUFFER_TOO_SMALL);
    // ZwQueryKey accepts this class, as an earlier test shows, but an enumeration refuses it.
    EXPECT_EQ(ZwEnumerateKey(root, 0, KeyNameInformation, buf.data(), 256, &result), STATUS_INVALID_PARAMETER);
    ZwClose(with_class);
    ZwClose(root);
}

TEST_F(RegistryTest, DeletedKeyLeavesTheNamespaceAndItsHandlesSeeKeyDeleted)
{
    HANDLE parent = CreateOrDie(std::u16string(kServices) + u"\\del");
    HANDLE child = CreateOrDie(u"child", parent);
    HANDLE second;
    // A second handle to the same key. The delete goes through the other one, so this handle shows
    // what a holder sees when the key disappears under it.
    ASSERT_EQ(Open(u"child", &second, parent), STATUS_SUCCESS);

    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE) << "a key with subkeys stays";
    ASSERT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    HANDLE gone;
    EXPECT_EQ(Open(u"child", &gone, parent), STATUS_OBJECT_NAME_NOT_FOUND);

    std::vector<uint8_t> buf(64);
    ULONG result;
    // The handle itself stays valid, and therefore these calls report a deleted key and not an
    // invalid handle.
    EXPECT_EQ(Set(second, u"v", REG_DWORD, {1, 0, 0, 0}), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwQueryKey(second, KeyBasicInformation, buf.data(), 64, &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(second), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwFlushKey(second), STATUS_KEY_DELETED);
    // The same call on the parent succeeds, so the refusals above are due to the deletion and not
    // to the call.
    EXPECT_EQ(ZwFlushKey(parent), STATUS_SUCCESS);

    // The name is free again for a new key.
    ULONG disposition;
    HANDLE fresh;
    ASSERT_EQ(Create(u"child", &fresh, &disposition, parent), STATUS_SUCCESS);
    EXPECT_EQ(disposition, static_cast<ULONG>(REG_CREATED_NEW_KEY));

    HANDLE hive;
    ASSERT_EQ(Open(u"\\Registry\\Machine\\System", &hive), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(hive), STATUS_CANNOT_DELETE);
    // Closing works for child and second too, although their key is deleted. A driver still has to
    // close such handles.
    for (HANDLE h : {parent, child, second, fresh, hive}) EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(RegistryTest, VolatileKeysTakeOnlyVolatileChildren)
{
    HANDLE v, child;
    ASSERT_EQ(Create(std::u16string(kServices) + u"\\vol", &v, nullptr, nullptr, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    // The default option asks for a key that is kept, which cannot live below one that is not. The
    // refused create gives no handle, so child is free for the next call.
    EXPECT_EQ(Create(u"stable", &child, nullptr, v), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(Create(u"fleeting", &child, nullptr, v, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    ZwClose(child);
    ZwClose(v);
}

// ---------------------------------------------------------------------------
// Handles

TEST_F(RegistryTest, ClosedOrForeignHandlesAreRefused)
{
    HANDLE key = CreateOrDie(std::u16string(kServices) + u"\\h");
    EXPECT_EQ(g7::OpenHandleCount(machine_), 1u);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    // A closed handle value is not valid again, so a double close is reported instead of being
    // ignored.
    EXPECT_EQ(ZwClose(key), STATUS_INVALID_HANDLE);
    EXPECT_EQ(g7::OpenHandleCount(machine_), 0u);
    std::vector<uint8_t> buf(64);
    ULONG result;
    EXPECT_EQ(ZwQueryKey(key, KeyBasicInformation, buf.data(), 64, &result), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
}

// Uses its own machine instead of the fixture's, because the test must shut it down itself to read
// the findings.
TEST(RegistryVerifierTest, KeyHandleLeftOpenIsAFindingAtShutdown)
{
    g7::Machine machine;
    {
        g7::MachineScope scope(machine);
        std::u16string path = u"\\Registry\\Machine\\System";
        UNICODE_STRING name = Counted(path);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE key;
        ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);
        // Confirms that the handle is open before the scope ends. It is left open on purpose, as
        // the leak that Shutdown has to report.
        ASSERT_EQ(g7::OpenHandleDescriptions(machine).size(), 1u);
    }
    auto findings = machine.Shutdown();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].kind, "handle");
    // The finding names the key by its path, so a developer can see which open was not matched by
    // a close.
    EXPECT_NE(findings[0].text.find("key \\Registry\\Machine\\System"), std::string::npos) << findings[0].text;
}

TEST(RegistryDeathTest, KeyCallsAtDispatchLevelStopTheMachine)
{
    g7::Machine machine;
    g7::MachineScope scope(machine);
    // The statement runs in a child process, so the raised IRQL and the stop do not reach the
    // other tests. The attributes carry no name: the expected stop is about the level, not about
    // the path.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            HANDLE key;
            OBJECT_ATTRIBUTES oa;
            InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
            ZwOpenKey(&key, KEY_READ, &oa);
        },
        "BUGCHECK 0x0000000A.*ZwOpenKey called at DISPATCH_LEVEL");
}

// ---------------------------------------------------------------------------
// Fault injection

TEST_F(RegistryTest, EveryCallFailsWhenToldAndRtlCallsFailWithTheirZwCalls)
{
    HANDLE key = CreateOrDie(std::u16string(kServices) + u"\\faults");
    // The first number is how many calls pass before the fault and the second how many then fail.
    // With {0, 1} the next open fails and the one after it works.
    g7::InjectFault(machine_, "ZwOpenKey", {0, 1, STATUS_ACCESS_DENIED});
    HANDLE other = reinterpret_cast<HANDLE>(0x77);
    EXPECT_EQ(Open(std::u16string(kServices) + u"\\faults", &other), STATUS_ACCESS_DENIED);
    EXPECT_EQ(other, reinterpret_cast<HANDLE>(0x77));
    ASSERT_EQ(Open(std::u16string(kServices) + u"\\faults", &other), STATUS_SUCCESS) << "one failure only";
    ZwClose(other);

    // Here {1, 1} lets the set of "a" through and fails the set of "b".
    g7::InjectFault(machine_, "ZwSetValueKey", {1, 1, STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(Set(key, u"a", REG_DWORD, {1, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(Set(key, u"b", REG_DWORD, {1, 0, 0, 0}), STATUS_INSUFFICIENT_RESOURCES);
    // The failed call must have had no effect: the value was not stored and then reported as an
    // error.
    EXPECT_FALSE(g7::RegistryGetValue(machine_, "HKLM\\System\\CurrentControlSet\\Services\\faults", "b"));

    // The fault is set on the Zw call, but it is the Rtl call that fails, since it opens the key
    // through ZwOpenKey and passes the status on.
    g7::InjectFault(machine_, "ZwOpenKey", {0, 1, STATUS_INSUFFICIENT_RESOURCES});
    ULONG value = 0;
    // The table ends at an entry that is entirely zero, so the array has one element more than it
    // has queries.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"a");
    table[0].EntryContext = &value;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"faults", table, nullptr, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"faults", table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);
    // The one handle left is key, opened at the start of the test.
    EXPECT_EQ(g7::OpenHandleCount(machine_), 1u) << "the Rtl call closed what it opened";
    ZwClose(key);
}

// ---------------------------------------------------------------------------
// Rtl helpers

class RtlRegistryTest : public RegistryTest {
protected:
    void SetUp() override
    {
        // In this text form a backslash inside quotes is doubled, while one in a key path is not,
        // so Path holds single backslashes. The order of the values matters: a later test expects
        // them to be enumerated just as they stand here.
        ASSERT_EQ(g7::RegistryLoad(machine_, R"(
[HKLM\System\CurrentControlSet\Services\qvg7ndis\Parameters]
"MaxQueues"=dword:0x00000008
"Name"=sz:"qvg7ndis adapter"
"Path"=expand_sz:"%SystemRoot%\\drivers\\%Unknown%"
"Modes"=multi_sz:"ethernet","rdma","iwarp"
"Key"=hex:01,02,03,04,05,06
"Big"=qword:0x0000000100000002
[HKLM\System\CurrentControlSet\Services\qvg7ndis\Parameters\Sub]
"Inner"=dword:0x00000002
)"),
                  "");
    }
};

TEST_F(RtlRegistryTest, DirectFormStoresEachTypeInItsShape)
{
    // The value 0xFFFF is neither the default nor zero, so it shows whether missing was written at
    // all.
    ULONG queues = 0, missing = 0xFFFF, fallback = 42;
    UNICODE_STRING name{};  // NULL buffer: allocated for the caller
    // Four characters, 8 bytes, against a 16-character name that needs 32 bytes before its
    // terminator.
    WCHAR small_buffer[4];
    UNICODE_STRING small{0, sizeof(small_buffer), small_buffer};
    // The first LONG is read as the room available before the data overwrites it: -16 offers 16
    // bytes for the bare 6.
    LONG key_bare[4] = {-16, 0, 0, 0};  // negative size: the bare data
    // Here 24 covers the whole array. The result is the length 6, the type, and then the 6 data
    // bytes from the third LONG on.
    LONG key_tagged[6] = {24, 0, 0, 0, 0, 0};  // positive size: length, type, data
    RTL_QUERY_REGISTRY_TABLE table[8] = {};
    // Each entry lists routine, flags, name, destination, default type, default data and default
    // length. REG_NONE as the default type means there is no default.
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"MaxQueues"), &queues, REG_NONE, nullptr, 0};
    table[1] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Name"), &name, REG_NONE, nullptr, 0};
    table[2] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Missing"), &missing, REG_DWORD, &fallback, 4};
    table[3] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Key"), key_bare, REG_NONE, nullptr, 0};
    table[4] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Key"), key_tagged, REG_NONE, nullptr, 0};
    // Shares its destination with the Missing entry. Entries are handled in order, so that one has
    // stored 42 by now, and this one, without a default, must leave the 42 alone.
    table[5] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Absent"), &missing, REG_NONE, nullptr, 0};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(queues, 8u);
    EXPECT_EQ(std::u16string(name.Buffer, name.Length / 2), u"qvg7ndis adapter");
    EXPECT_EQ(name.Buffer[name.Length / 2], 0) << "terminated";
    EXPECT_EQ(missing, 42u) << "the default, and no write for a missing value without one";
    EXPECT_EQ(memcmp(key_bare, "\x01\x02\x03\x04\x05\x06", 6), 0);
    EXPECT_EQ(key_tagged[0], 6);
    EXPECT_EQ(key_tagged[1], REG_BINARY);
    EXPECT_EQ(memcmp(&key_tagged[2], "\x01\x02\x03\x04\x05\x06", 6), 0);
    // The query allocated this buffer because the string came in with a null one, and the caller
    // has to free it.
    RtlFreeUnicodeString(&name);

    RTL_QUERY_REGISTRY_TABLE too_small[2] = {};
    too_small[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Name"), &small, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", too_small, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);
    // Offers 4 bytes for a value of 6. Bare data has no length field, so a status is the way to
    // learn that it did not fit.
    LONG short_bare[2] = {-4, 0};
    too_small[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"Key"), short_bare, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", too_small, nullptr, nullptr),
              STATUS_BUFFER_TOO_SMALL);

    RTL_QUERY_REGISTRY_TABLE required[2] = {};
    // A default is supplied and still not used: the required flag turns a missing value into an
    // error.
    required[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(u"Absent"),
                   &missing, REG_DWORD, &fallback, 4};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", required, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);

    RTL_QUERY_REGISTRY_TABLE typed[2] = {};
    // With the type check the expected type sits in the upper bits of the default type. The entry
    // asks for a DWORD and "Name" is a string, so the query fails instead of writing text into
    // queues.
    typed[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK, const_cast<PWSTR>(u"Name"), &queues,
                (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", typed, nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);

    RTL_QUERY_REGISTRY_TABLE nowhere[2] = {};
    nowhere[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(u"MaxQueues"), &queues, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"absent", nowhere, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The optional flag belongs to the path argument, not to the table. It turns a missing key
    // into success.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, u"absent", nowhere, nullptr,
                                     nullptr),
              STATUS_SUCCESS);
    // Covers the whole test, including the queries that failed part way: each must have closed the
    // key it opened.
    EXPECT_EQ(g7::OpenHandleCount(machine_), 0u);
}

struct SeenValue {
    // The name and data are copies, so they can be examined after the query has returned.
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
};

// The fourth argument of RtlQueryRegistryValues arrives here as Context, the vector to append to.
// Returning success lets the query go on to the next value.
NTSTATUS Record(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID Context,
                PVOID EntryContext)
{
    UNREFERENCED_PARAMETER(EntryContext);
    auto* seen = static_cast<std::vector<SeenValue>*>(Context);
    seen->push_back({ValueName ? ValueName : u"(null)", ValueType, Bytes(ValueData, ValueLength)});
    return STATUS_SUCCESS;
}

NTSTATUS Refuse(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) { return STATUS_INVALID_PARAMETER_2; }

TEST_F(RtlRegistryTest, CallbackFormSplitsMultiStringsExpandsAndWalksSubkeys)
{
    std::vector<SeenValue> seen;
    // An environment block is a run of NAME=value strings, each ended by a NUL, with one more NUL
    // at the end. The literal's implicit terminator supplies the last one. Unknown is not defined,
    // so that reference must come through unchanged.
    const char16_t environment[] = u"SystemRoot=C:\\Windows\0OTHER=x\0";
    RTL_QUERY_REGISTRY_TABLE table[6] = {};
    table[0] = {Record, 0, const_cast<PWSTR>(u"Modes"), nullptr, REG_NONE, nullptr, 0};
    table[1] = {Record, 0, const_cast<PWSTR>(u"Path"), nullptr, REG_NONE, nullptr, 0};
    table[2] = {Record, RTL_QUERY_REGISTRY_NOEXPAND, const_cast<PWSTR>(u"Path"), nullptr, REG_NONE, nullptr, 0};
    // The subkey entry also moves the later entries to Sub, where there is no MaxQueues. The next
    // entry needs the top-key flag to find it.
    table[3] = {Record, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(u"Sub"), nullptr, REG_NONE, nullptr, 0};
    table[4] = {Record, RTL_QUERY_REGISTRY_TOPKEY, const_cast<PWSTR>(u"MaxQueues"), nullptr, REG_NONE, nullptr, 0};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE,
                                     u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvg7ndis\\Parameters",
                                     table, &seen, const_cast<char16_t*>(environment)),
              STATUS_SUCCESS);
    auto sz = [](const std::u16string& s) { return Wide(s + u'\0'); };
    // Three calls for the strings of Modes, one for Path expanded, one for Path as stored, one for
    // Inner in the subkey and one for MaxQueues.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(seen[0].data, sz(u"ethernet"));
    EXPECT_EQ(seen[1].data, sz(u"rdma"));
    EXPECT_EQ(seen[2].data, sz(u"iwarp"));
    EXPECT_EQ(seen[3].type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(seen[3].data, sz(u"C:\\Windows\\drivers\\%Unknown%"));
    // Without expansion the type stays REG_EXPAND_SZ. The expanded text above came as REG_SZ,
    // since nothing is left for the receiver to expand.
    EXPECT_EQ(seen[4].type, static_cast<ULONG>(REG_EXPAND_SZ));
    EXPECT_EQ(seen[4].data, sz(u"%SystemRoot%\\drivers\\%Unknown%"));
    EXPECT_EQ(seen[5].name, u"Inner") << "a subkey entry with a routine is called for each of its values";
    EXPECT_EQ(seen[6].name, u"MaxQueues") << "TOPKEY went back to the key of the call";

    // An entry without a name enumerates every value of the key, in order.
    seen.clear();
    RTL_QUERY_REGISTRY_TABLE all[2] = {};
    all[0].QueryRoutine = Record;
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", all, &seen, nullptr),
              STATUS_SUCCESS);
    std::vector<std::u16string> names;
    for (auto& s : seen) names.push_back(s.name);
    // Modes appears three times because it is split here too. Inner is absent, since values of a
    // subkey do not belong to the listing.
    EXPECT_EQ(names, (std::vector<std::u16string>{u"MaxQueues", u"Name", u"Path", u"Modes", u"Modes", u"Modes",
                                                  u"Key", u"Big"}));

    // A failing routine ends the query with its status.
    RTL_QUERY_REGISTRY_TABLE refused[2] = {};
    refused[0] = {Refuse, 0, const_cast<PWSTR>(u"Name"), nullptr, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", refused, nullptr, nullptr),
              STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(g7::OpenHandleCount(machine_), 0u);
}

TEST_F(RtlRegistryTest, DeleteFlagRemovesTheValueOnceRead)
{
    ULONG value = 0;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // The number must reach the caller before the value goes, so both are checked: 8 in the
    // variable, and nothing left in the registry.
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_DELETE, const_cast<PWSTR>(u"MaxQueues"),
                &value, REG_NONE, nullptr, 0};
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 8u);
    EXPECT_FALSE(g7::RegistryGetValue(machine_, "HKLM\\System\\CurrentControlSet\\Services\\qvg7ndis\\Parameters",
                                      "MaxQueues"));
}

TEST_F(RtlRegistryTest, WriteNeedsTheKeyAndCreateMakesOnlyTheLastKey)
{
    ULONG mtu = 9000;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", u"Mtu", REG_DWORD, &mtu, 4),
              STATUS_SUCCESS);
    // Looked up in lower case although it was written as "Mtu"; the test interface ignores case as
    // the Zw calls do.
    auto v = g7::RegistryGetValue(machine_, "HKLM\\System\\CurrentControlSet\\Services\\qvg7ndis\\Parameters", "mtu");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->Dword(), 9000u);

    // Writing to a key that does not exist fails and does not create it, which the check below
    // confirms.
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Absent", u"Mtu", REG_DWORD, &mtu, 4),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"qvg7ndis\\Absent")),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"qvg7ndis\\Absent")), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"qvg7ndis\\Absent")), STATUS_SUCCESS);
    // The parent x is missing, and like ZwCreateKey this helper adds one level only.
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"x\\y")), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", u"Mtu"), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"qvg7ndis\\Parameters", u"Mtu"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(g7::OpenHandleCount(machine_), 0u);
}

// ---------------------------------------------------------------------------
// The test interface

TEST(RegistryTextTest, DumpWritesWhatLoadReads)
{
    g7::Machine machine;
    // The text has to match the dump to the character: full key paths, padded lower-case numbers,
    // an empty line after each key, and subkeys in order of name. Values keep the order in which
    // they were loaded.
    const std::string text =
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\t]\n"
        "@=sz:\"default\"\n"
        "\"Quote\"=sz:\"say \\\"hi\\\" \\\\ there\"\n"
        "\"Exp\"=expand_sz:\"%SystemRoot%\"\n"
        "\"Multi\"=multi_sz:\"a\",\"b c\"\n"
        "\"NoList\"=multi_sz:\n"
        "\"D\"=dword:0x0000002a\n"
        "\"Q\"=qword:0xffffffff00000001\n"
        "\"Bin\"=hex:00,ff\n"
        "\"Odd\"=hex(1):41,00\n"
        "\"Other\"=hex(8):01\n"
        "\"None\"=none:\n"
        "\n"
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\t\\A]\n"
        "\n"
        "[\\Registry\\Machine\\System\\CurrentControlSet\\Services\\t\\b]\n"
        "\"x\"=dword:0x00000001\n"
        "\n";
    ASSERT_EQ(g7::RegistryLoad(machine, text), "");
    // The short HKLM form is accepted as input, while the dump writes the full path.
    EXPECT_EQ(g7::RegistryDump(machine, "HKLM\\System\\CurrentControlSet\\Services\\t"), text);
    EXPECT_EQ(g7::RegistryGetValue(machine, "HKLM\\System\\CurrentControlSet\\Services\\t", "Multi")->MultiString(),
              (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(g7::RegistryGetValue(machine, "HKLM\\System\\CurrentControlSet\\Services\\t", "Odd")->data,
              (std::vector<uint8_t>{0x41, 0x00}))
        << "a string without its terminator stays bytes";
}

TEST(RegistryTextTest, LoadErrorsNameTheLine)
{
    const std::pair<const char*, const char*> cases[] = {
        {"\"v\"=dword:1\n", "line 1: a value before any [key] line"},
        {"[\\Registry\\Machine]\n\"v\"=dword:0x100000000\n", "line 2: expected a 32-bit number"},
        {"[HKLM\\x]\n; fine\n\"v\"=blob:1\n", "line 3: unknown value type"},
        {"[\\Elsewhere\\x]\n", "line 1: '\\Elsewhere\\x' is not a registry key path"},
        {"[HKLM\\x]\n\"v\"=sz:\"open\n", "line 2: expected a quoted string"},
        {"[HKLM\\x]\n\"v\"=hex:1,2\n", "line 2: expected bytes"},
    };
    for (auto& [text, error] : cases) {
        // A new machine for each text, so that keys left by one failed load cannot affect the
        // next.
        g7::Machine machine;
        std::string got = g7::RegistryLoad(machine, text);
        // The expected text is compared as a prefix, so a message may go on with more detail.
        EXPECT_EQ(got.rfind(error, 0), 0u) << text << " gave: " << got;
    }
}

TEST(RegistryMachinesTest, EachMachineHasItsOwnRegistry)
{
    g7::Machine a, b;
    // Setting the value also creates the key, which is why no create call comes first.
    g7::RegistrySetDword(a, "HKLM\\System\\CurrentControlSet\\Services\\only_a", "v", 1);
    EXPECT_TRUE(g7::RegistryKeyExists(a, "HKLM\\System\\CurrentControlSet\\Services\\only_a"));
    EXPECT_FALSE(g7::RegistryKeyExists(b, "HKLM\\System\\CurrentControlSet\\Services\\only_a"));
    // This key was not made by the test: a new machine starts with it.
    EXPECT_TRUE(g7::RegistryKeyExists(b, "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"));
    EXPECT_TRUE(g7::RegistryDeleteTree(a, "HKLM\\System\\CurrentControlSet\\Services\\only_a"));
    EXPECT_FALSE(g7::RegistryKeyExists(a, "HKLM\\System\\CurrentControlSet\\Services\\only_a"));
}

}  // namespace
