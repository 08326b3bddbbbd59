// The configuration manager: one registry tree per machine, the Zw key and value
// calls, the Rtl registry helpers, and the registry's test interface.
#include "g7/registry.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>

#include "core.h"
#include "g7/security.h"
#include "kernel/process_internal.h"
#include "kernel/security_descriptor.h"
#include "g7/faults.h"
#include "g7/handles.h"
#include "g7/pool.h"

namespace g7 {

namespace {

// Direct queries allocate string buffers as the Rtl string routines do, so that
// RtlFreeUnicodeString frees them. 'SltR' shows as "RtlS".
constexpr ULONG kRtlStringTag = 'SltR';

constexpr char16_t kSeparator = u'\\';

// Maps one UTF-16 unit to upper case by fixed ranges: ASCII, Latin-1, Greek and Cyrillic. Anything
// else comes back unchanged, so names that differ only in the case of other letters count as
// different. Each unit maps to exactly one unit, and lengths stay the same.
WCHAR Upcase(WCHAR c)
{
    if (c >= u'a' && c <= u'z') return static_cast<WCHAR>(c - 0x20);
    if (c < 0x80) return c;
    // These blocks keep capital and small letters 0x20 apart: 0xE9 becomes 0xC9. The two
    // exceptions sit inside the ranges without such a partner: 0xF7 is the division sign, which
    // would turn into the multiplication sign 0xD7, and 0x3C2 is the Greek final sigma, with no
    // capital at 0x3A2.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F))
        return static_cast<WCHAR>(c - 0x20);
    // This Cyrillic block lies 0x50 above its capitals: 0x451 becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) return static_cast<WCHAR>(c - 0x50);
    // The capital of this letter lies outside Latin-1, so the 0x20 rule cannot reach it.
    if (c == 0xFF) return 0x178;
    return c;
}

// Builds the form under which a subkey is stored in its parent's map. Insertion, lookup and
// removal must all go through it, or an entry can no longer be found.
std::u16string Upper(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out) c = Upcase(c);
    return out;
}

// Compares names without building upper-cased copies. It folds with the same Upcase as Upper, so
// value names, compared here, and subkey names, compared as map keys, follow one rule of case.
bool SameName(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (Upcase(a[i]) != Upcase(b[i])) return false;
    return true;
}

// Copies a counted string, so the result does not depend on the caller's buffer. Length is in
// bytes: 6 gives three characters, and an odd last byte is dropped. A null string or buffer gives
// an empty name, which for a value means the key's default value.
std::u16string FromCounted(const UNICODE_STRING* s)
{
    if (s == nullptr || s->Buffer == nullptr) return {};
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// A value is a type number and raw bytes. The two are stored independently, so code that reads the
// data by type has to check its size first.
struct Value {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// A node of the tree. The parent's map owns its children through shared_ptr and an open handle
// shares that ownership, so a key can outlive its removal from the tree. The link upward is a
// plain pointer, which MarkDeleted clears before the parent can go away.
struct Key {
    std::u16string name;
    std::u16string class_name;
    Key* parent = nullptr;  // nullptr for \Registry and for a deleted key
    // By upper-cased name: the order ZwEnumerateKey reports.
    std::map<std::u16string, std::shared_ptr<Key>> subkeys;
    std::vector<Value> values;  // in the order they were first set
    // Moves when a subkey is added or removed and when a value is set or deleted.
    LONGLONG last_write = 0;
    // Passed down the tree: ZwCreateKey refuses a non-volatile key below a volatile one, and the
    // test interface lets a new key inherit the setting.
    bool is_volatile = false;
    bool permanent = false;  // a hive root: cannot be deleted
    // Set together with a null parent and emptied maps. Handles may still point here, so each Zw
    // call tests this under the lock before it uses the key.
    bool deleted = false;
    // The key's descriptor, self-relative, DACL only; empty: none was given, and every
    // caller may open the key.
    std::vector<uint8_t> security;

    // Linear search in the order of setting. The pointer goes into the vector, so it is good only
    // until a value is added or removed, and only while the registry lock is held.
    Value* FindValue(std::u16string_view value_name)
    {
        for (auto& v : values)
            if (SameName(v.name, value_name)) return &v;
        return nullptr;
    }

    // Climbs to the root and puts each name in front of what it has, giving for example
    // \Registry\Machine\System. A deleted key has lost its parent and would yield its own name
    // alone, so callers test for deletion first.
    std::u16string Path() const
    {
        std::u16string path;
        for (const Key* k = this; k != nullptr; k = k->parent) path = u"\\" + k->name + path;
        return path;
    }
};

struct Registry {
    // Guards the whole tree below root, including names, values and descriptors. It is not
    // recursive: code that holds it must not call a Zw routine or a test function that locks the
    // same registry.
    std::mutex mu;
    std::shared_ptr<Key> root;
    std::shared_ptr<Clock> clock;

    // The machine's boot time plus the time its clock has run since, so timestamps follow the
    // machine's clock and not the host's.
    LONGLONG Now() const { return clock->boot_system_time() + clock->Now(); }
};

// Finds a machine's registry by the address of its state. The entry has to go when the machine
// does, or a later machine at the same address would inherit the old tree.
struct RegistryBook {
    // Covers the map alone. The trees have their own locks, so work in one machine's registry does
    // not hold up another's.
    std::mutex mu;
    std::map<MachineState*, std::shared_ptr<Registry>> registries;
};

// Allocated on first use and never freed, so it still exists if a machine is torn down while other
// static objects are being destroyed at exit.
RegistryBook& Book()
{
    static auto* book = new RegistryBook();
    return *book;
}

// Links a new key under its parent and stamps both with the same time. The caller holds the lock,
// or owns a tree nobody else can see yet, and has already found that the name is free.
std::shared_ptr<Key> AddSubkey(Key& parent, std::u16string_view name, LONGLONG now, bool is_volatile)
{
    auto key = std::make_shared<Key>();
    key->name = name;
    key->parent = &parent;
    key->last_write = now;
    key->is_volatile = is_volatile;
    // emplace leaves an existing entry alone. With a name already in use, the new key would be
    // returned but stay outside the tree, which is why callers look the name up first.
    parent.subkeys.emplace(Upper(name), key);
    parent.last_write = now;
    return key;
}

// The raw pointer is enough for walking while the lock is held. Code that keeps the key after
// unlocking takes SharedSubkey instead, which adds a reference.
Key* FindSubkey(Key& parent, std::u16string_view name)
{
    auto it = parent.subkeys.find(Upper(name));
    return it == parent.subkeys.end() ? nullptr : it->second.get();
}

std::shared_ptr<Key> SharedSubkey(Key& parent, std::u16string_view name)
{
    auto it = parent.subkeys.find(Upper(name));
    return it == parent.subkeys.end() ? nullptr : it->second;
}

// Builds the tree a new machine starts with. No lock of its own is needed: the registry is not
// published until RegistryOf stores the result.
std::shared_ptr<Registry> MakeRegistry(MachineState& m)
{
    auto reg = std::make_shared<Registry>();
    reg->clock = m.clock;
    LONGLONG now = reg->Now();
    reg->root = std::make_shared<Key>();
    reg->root->name = u"Registry";
    reg->root->permanent = true;
    reg->root->last_write = now;
    static const char16_t* const kStandardKeys[] = {
        u"Machine\\System\\CurrentControlSet\\Services",
        u"Machine\\System\\CurrentControlSet\\Control",
        u"Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
        u"Machine\\Hardware\\DeviceMap",
        u"User\\.Default",
    };
    // Each path is walked from the root, and missing keys are added on the way. The paths share
    // prefixes, so the second one finds Machine, System and CurrentControlSet in place and adds
    // just Control.
    for (const char16_t* path : kStandardKeys) {
        Key* k = reg->root.get();
        std::u16string_view rest(path);
        while (!rest.empty()) {
            size_t cut = rest.find(kSeparator);
            // When no separator is left, cut is npos and substr takes all that remains, so the
            // last name needs no case of its own.
            std::u16string_view part = rest.substr(0, cut);
            Key* next = FindSubkey(*k, part);
            if (next == nullptr) next = AddSubkey(*k, part, now, false).get();
            k = next;
            rest = cut == std::u16string_view::npos ? std::u16string_view() : rest.substr(cut + 1);
        }
    }
    // The hive roots and the roots of the hives' standard trees.
    for (const char16_t* hive : {u"Machine", u"User"}) FindSubkey(*reg->root, hive)->permanent = true;
    // These marks rest on the loop above having created the keys: the lookups are dereferenced
    // without a test. Removing a hive from the list of standard paths would make them fail.
    Key* machine = FindSubkey(*reg->root, u"Machine");
    for (const char16_t* hive : {u"System", u"Software", u"Hardware"}) FindSubkey(*machine, hive)->permanent = true;
    return reg;
}

// Returns the machine's registry, made on first use. Creation happens under the book's lock, so
// two threads that ask at once get the same tree. The shared_ptr keeps it alive for the caller
// even if the machine's entry is dropped meanwhile.
std::shared_ptr<Registry> RegistryOf(MachineState& m)
{
    RegistryBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& reg = book.registries[&m];
    if (reg == nullptr) reg = MakeRegistry(m);
    return reg;
}

void ForgetRegistry(MachineState& m)
{
    // Declared before the lock guard and so destroyed after it: the tree, if this was the last
    // reference, is taken down once the book is unlocked.
    std::shared_ptr<Registry> gone;
    RegistryBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto it = book.registries.find(&m);
    if (it == book.registries.end()) return;
    gone = std::move(it->second);
    book.registries.erase(it);
}

// A static object whose constructor registers the cleanup during static initialization, so nothing
// has to be called before the first machine is used.
struct RegisterHooks {
    RegisterHooks() { RegisterMachineGoneHook(ForgetRegistry); }
} register_hooks;

// Splits a path into its names. An empty name (a doubled or trailing separator) makes
// the path invalid.
bool SplitPath(std::u16string_view path, std::vector<std::u16string_view>* parts)
{
    // The parts are views into the caller's text, which must outlive them. When the split fails,
    // the names found so far stay in the list, so it is to be used only after a true result.
    parts->clear();
    // An empty path is valid and names the starting key itself.
    if (path.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t cut = path.find(kSeparator, start);
        std::u16string_view part = path.substr(start, cut == std::u16string_view::npos ? path.npos : cut - start);
        if (part.empty()) return false;
        parts->push_back(part);
        if (cut == std::u16string_view::npos) return true;
        start = cut + 1;
    }
}

// ---------------------------------------------------------------------------
// Key handles

class KeyObject : public HandleObject {
public:
    // Shares ownership of both the registry and the key. The key alone would not do: its parent
    // pointers and its lock belong to the registry, which must live as long as a handle does.
    KeyObject(std::shared_ptr<Registry> registry, std::shared_ptr<Key> key, ACCESS_MASK access, std::u16string path)
        : registry_(std::move(registry)), key_(std::move(key)), access_(access), path_(std::move(path))
    {
    }
    void* Object() override { return key_.get(); }
    const char* Kind() const override { return "key"; }
    std::string Describe() const override
    {
        char access[32];
        snprintf(access, sizeof(access), " (access 0x%X)", access_);
        return "key " + Utf16ToUtf8(path_) + access;
    }

    Registry& registry() { return *registry_; }
    const std::shared_ptr<Registry>& shared_registry() const { return registry_; }
    Key& key() { return *key_; }
    const std::shared_ptr<Key>& shared_key() const { return key_; }

private:
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<Key> key_;
    ACCESS_MASK access_;
    // The path as it was at opening. Describe can use it without the registry lock, and it still
    // reads in full after the key has been deleted and has lost its parent.
    std::u16string path_;
};

// The key behind a handle, held alive for the call. Returns the failure a Zw call
// gives for a bad handle.
NTSTATUS ReferenceKey(HANDLE handle, std::shared_ptr<HandleObject>* holder, KeyObject** key)
{
    *holder = HandleReference(handle);
    // The two failures are told apart: a handle that resolves to nothing is invalid, while one
    // that names another kind of object is a type mismatch. The holder keeps its reference in the
    // second case too, until the caller drops it.
    if (*holder == nullptr) return STATUS_INVALID_HANDLE;
    *key = dynamic_cast<KeyObject*>(holder->get());
    if (*key == nullptr) return STATUS_OBJECT_TYPE_MISMATCH;
    return STATUS_SUCCESS;
}

// Resolves ObjectAttributes to the key to start from and the names below it.
struct KeyLocation {
    std::shared_ptr<Registry> registry;
    // Holds the RootDirectory handle's object for the length of the call, so closing that handle
    // on another thread cannot free it. Empty for an absolute path.
    std::shared_ptr<HandleObject> root_holder;
    std::shared_ptr<Key> start;
    // Owns the characters that the parts point into.
    std::u16string name;
    // Views into name. A KeyLocation must therefore stay where Locate filled it: copying or moving
    // it can leave the views pointing at the old object, above all for short strings stored inside
    // it.
    std::vector<std::u16string_view> parts;
};

// Checks the attributes and splits the name, but looks up no key below the start. It takes no
// registry lock, so the caller must lock and test the start key for deletion before it walks the
// parts.
NTSTATUS Locate(POBJECT_ATTRIBUTES attributes, KeyLocation* where)
{
    if (attributes == nullptr || attributes->Length != sizeof(OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
    const UNICODE_STRING* name = attributes->ObjectName;
    // Length counts bytes, so an odd value cannot be a UTF-16 name. A null buffer is accepted only
    // with a length of zero.
    if (name != nullptr && (name->Length % sizeof(WCHAR) != 0 || (name->Length != 0 && name->Buffer == nullptr)))
        return STATUS_OBJECT_NAME_INVALID;
    where->name = FromCounted(name);
    std::u16string_view path(where->name);
    if (attributes->RootDirectory != nullptr) {
        KeyObject* root;
        NTSTATUS status = ReferenceKey(attributes->RootDirectory, &where->root_holder, &root);
        if (!NT_SUCCESS(status)) return status;
        // A name under RootDirectory has to be relative. An empty one is fine and leads back to
        // the root key itself, which yields a second handle to the same key.
        if (!path.empty() && path.front() == kSeparator) return STATUS_OBJECT_PATH_SYNTAX_BAD;
        where->registry = root->shared_registry();
        where->start = root->shared_key();
    } else {
        // Without a root handle the name must be absolute, so here an empty name is an error.
        if (path.empty() || path.front() != kSeparator) return STATUS_OBJECT_PATH_SYNTAX_BAD;
        path.remove_prefix(1);
        size_t cut = path.find(kSeparator);
        if (!SameName(path.substr(0, cut), u"Registry")) return STATUS_OBJECT_PATH_NOT_FOUND;
        path = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
        if (cut != std::u16string_view::npos && path.empty()) return STATUS_OBJECT_NAME_INVALID;
        where->registry = RegistryOf(CurrentState());
        where->start = where->registry->root;
    }
    if (!SplitPath(path, &where->parts)) return STATUS_OBJECT_NAME_INVALID;
    return STATUS_SUCCESS;
}

// Called after the registry lock is released, which is why the path is passed in: it had to be
// computed from the tree while the lock was held.
HANDLE InsertKeyHandle(const KeyLocation& where, std::shared_ptr<Key> key, ACCESS_MASK access, std::u16string path)
{
    return HandleInsert(std::make_unique<KeyObject>(where.registry, std::move(key), access, std::move(path)));
}

// ---------------------------------------------------------------------------
// Information records. Each follows the configuration manager's protocol: the
// required size always goes to *ResultLength; a buffer shorter than the fixed part
// gets nothing and STATUS_BUFFER_TOO_SMALL; otherwise the fixed part is written and
// each variable part gets as much as fits, with STATUS_BUFFER_OVERFLOW when one did
// not fit whole.

ULONG AlignUlong(ULONG offset) { return (offset + 3) & ~3U; }

// Writes into the caller's buffer at byte offsets. It copies with memcpy, so the buffer need not
// be aligned for the record's type.
class RecordWriter {
public:
    RecordWriter(PVOID buffer, ULONG length) : buffer_(static_cast<uint8_t*>(buffer)), length_(length) {}

    // Does not check the length. Callers first make sure that the buffer holds the whole fixed
    // part, and every offset they pass lies inside it.
    template <typename T>
    void Put(size_t offset, T value)
    {
        memcpy(buffer_ + offset, &value, sizeof(T));
    }
    // Copies as much of the bytes as fits at `offset`; false when not all did.
    bool PutPart(size_t offset, const void* bytes, size_t size)
    {
        // An offset past the end leaves no room. Testing it before subtracting keeps the unsigned
        // difference from wrapping round to a huge size, which matters for data that starts behind
        // a name that was itself cut off.
        size_t room = offset < length_ ? length_ - offset : 0;
        size_t n = std::min(room, size);
        if (n != 0) memcpy(buffer_ + offset, bytes, n);
        return n == size;
    }

private:
    uint8_t* buffer_;
    ULONG length_;
};

// Byte length without a terminator, the unit in which the information records count names.
ULONG Bytes(const std::u16string& s) { return static_cast<ULONG>(s.size() * sizeof(WCHAR)); }

// Fills one of three layouts for a value; ZwQueryValueKey and ZwEnumerateValueKey share it. The
// caller holds the lock, since the name and data are read straight from the tree. For a class it
// does not serve, nothing is written, not even the result length.
NTSTATUS QueryValueRecord(const Value& v, KEY_VALUE_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                          PULONG result_length)
{
    ULONG name_length = Bytes(v.name);
    ULONG data_length = static_cast<ULONG>(v.data.size());
    RecordWriter out(buffer, length);
    bool whole = true;
    switch (cls) {
    case KeyValueBasicInformation: {
        const ULONG fixed = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        *result_length = fixed + name_length;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        out.Put<ULONG>(offsetof(KEY_VALUE_BASIC_INFORMATION, TitleIndex), 0);
        out.Put<ULONG>(offsetof(KEY_VALUE_BASIC_INFORMATION, Type), v.type);
        out.Put<ULONG>(offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength), name_length);
        whole = out.PutPart(fixed, v.name.data(), name_length);
        break;
    }
    case KeyValueFullInformation: {
        const ULONG fixed = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        // Data starts on a ULONG boundary after the name. A three-character name takes 6 bytes
        // after the 20 fixed ones and ends at 26, so the data starts at 28, and 4 bytes of it make
        // a required size of 32. Without data no padding is counted.
        ULONG data_offset = data_length != 0 ? AlignUlong(fixed + name_length) : fixed + name_length;
        *result_length = data_offset + data_length;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, TitleIndex), 0);
        out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, Type), v.type);
        out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, DataLength), data_length);
        out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength), name_length);
        whole = out.PutPart(fixed, v.name.data(), name_length);
        if (data_length != 0) {
            out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), data_offset);
            // PutPart stands before `&& whole` so that it always runs. The other way round, a name
            // that was cut short would skip the copying of data.
            whole = out.PutPart(data_offset, v.data.data(), data_length) && whole;
        } else {
            // With no data there is no offset to give, and this value marks that.
            out.Put<ULONG>(offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset), MAXULONG);
        }
        break;
    }
    case KeyValuePartialInformation: {
        const ULONG fixed = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        *result_length = fixed + data_length;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        out.Put<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, TitleIndex), 0);
        out.Put<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type), v.type);
        out.Put<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength), data_length);
        whole = out.PutPart(fixed, v.data.data(), data_length);
        break;
    }
    case KeyValueFullInformationAlign64:
    case KeyValuePartialInformationAlign64:
    case KeyValueLayerInformation:
        return STATUS_NOT_IMPLEMENTED;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Totals for the key records. The maxima are byte lengths without terminators, and all stay 0 for
// an empty key.
struct KeyCounts {
    ULONG subkeys = 0, max_name = 0, max_class = 0, values = 0, max_value_name = 0, max_value_data = 0;
};

// Walks the direct subkeys and the values on each call; nothing is cached, so the numbers match
// the tree as long as the caller holds the lock.
KeyCounts CountKey(const Key& k)
{
    KeyCounts c;
    c.subkeys = static_cast<ULONG>(k.subkeys.size());
    for (auto& [upper, sub] : k.subkeys) {
        c.max_name = std::max(c.max_name, Bytes(sub->name));
        c.max_class = std::max(c.max_class, Bytes(sub->class_name));
    }
    c.values = static_cast<ULONG>(k.values.size());
    for (auto& v : k.values) {
        c.max_value_name = std::max(c.max_value_name, Bytes(v.name));
        c.max_value_data = std::max(c.max_value_data, static_cast<ULONG>(v.data.size()));
    }
    return c;
}

// Fills one key record for ZwQueryKey or ZwEnumerateKey under the caller's lock. With
// `enumerating`, k is the subkey found by index, and the classes that make sense only for a
// handle's own key are refused.
NTSTATUS QueryKeyRecord(const Key& k, KEY_INFORMATION_CLASS cls, bool enumerating, PVOID buffer, ULONG length,
                        PULONG result_length)
{
    ULONG name_length = Bytes(k.name);
    ULONG class_length = Bytes(k.class_name);
    RecordWriter out(buffer, length);
    bool whole = true;
    LARGE_INTEGER last_write;
    last_write.QuadPart = k.last_write;
    switch (cls) {
    case KeyBasicInformation: {
        const ULONG fixed = FIELD_OFFSET(KEY_BASIC_INFORMATION, Name);
        *result_length = fixed + name_length;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        out.Put(offsetof(KEY_BASIC_INFORMATION, LastWriteTime), last_write);
        out.Put<ULONG>(offsetof(KEY_BASIC_INFORMATION, TitleIndex), 0);
        out.Put<ULONG>(offsetof(KEY_BASIC_INFORMATION, NameLength), name_length);
        whole = out.PutPart(fixed, k.name.data(), name_length);
        break;
    }
    case KeyNodeInformation: {
        const ULONG fixed = FIELD_OFFSET(KEY_NODE_INFORMATION, Name);
        // The class starts ULONG-aligned after the name; the size asked for counts the
        // padding, so that a buffer of the size returned always holds the record.
        ULONG class_offset = AlignUlong(fixed + name_length);
        *result_length = class_length != 0 ? class_offset + class_length : fixed + name_length;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        out.Put(offsetof(KEY_NODE_INFORMATION, LastWriteTime), last_write);
        out.Put<ULONG>(offsetof(KEY_NODE_INFORMATION, TitleIndex), 0);
        out.Put<ULONG>(offsetof(KEY_NODE_INFORMATION, ClassLength), class_length);
        out.Put<ULONG>(offsetof(KEY_NODE_INFORMATION, NameLength), name_length);
        whole = out.PutPart(fixed, k.name.data(), name_length);
        if (class_length != 0) {
            out.Put<ULONG>(offsetof(KEY_NODE_INFORMATION, ClassOffset), class_offset);
            whole = out.PutPart(class_offset, k.class_name.data(), class_length) && whole;
        } else {
            out.Put<ULONG>(offsetof(KEY_NODE_INFORMATION, ClassOffset), MAXULONG);
        }
        break;
    }
    case KeyFullInformation: {
        const ULONG fixed = FIELD_OFFSET(KEY_FULL_INFORMATION, Class);
        *result_length = fixed + class_length;
        if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
        KeyCounts c = CountKey(k);
        out.Put(offsetof(KEY_FULL_INFORMATION, LastWriteTime), last_write);
        out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, TitleIndex), 0);
        // The class is the variable part here and follows the fixed fields directly, so its offset
        // is the fixed size, or the no-offset mark when there is none.
        out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, ClassOffset), class_length != 0 ? fixed : MAXULONG);
        out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, ClassLength), class_length);
        out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, SubKeys), c.subkeys);
        out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, MaxNameLen), c.max_name);
        out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, MaxClassLen), c.max_class);
        out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, Values), c.values);
        out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, MaxValueNameLen), c.max_value_name);
        out.Put<ULONG>(offsetof(KEY_FULL_INFORMATION, MaxValueDataLen), c.max_value_data);
        whole = out.PutPart(fixed, k.class_name.data(), class_length);
        break;
    }
    case KeyNameInformation:
    case KeyCachedInformation: {
        // Refused before anything is written, so an enumeration with such a class leaves
        // *result_length as it was.
        if (enumerating) return STATUS_INVALID_PARAMETER;
        if (cls == KeyNameInformation) {
            std::u16string path = k.Path();
            const ULONG fixed = FIELD_OFFSET(KEY_NAME_INFORMATION, Name);
            *result_length = fixed + Bytes(path);
            if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
            out.Put<ULONG>(offsetof(KEY_NAME_INFORMATION, NameLength), Bytes(path));
            whole = out.PutPart(fixed, path.data(), Bytes(path));
            break;
        }
        *result_length = sizeof(KEY_CACHED_INFORMATION);
        if (length < sizeof(KEY_CACHED_INFORMATION)) return STATUS_BUFFER_TOO_SMALL;
        KeyCounts c = CountKey(k);
        // This record has no variable part. It is built locally from zeroes and copied in one
        // piece, so fields not set here reach the caller as 0. It gives the length of the name but
        // not the name.
        KEY_CACHED_INFORMATION info{};
        info.LastWriteTime = last_write;
        info.SubKeys = c.subkeys;
        info.MaxNameLen = c.max_name;
        info.Values = c.values;
        info.MaxValueNameLen = c.max_value_name;
        info.MaxValueDataLen = c.max_value_data;
        info.NameLength = name_length;
        memcpy(buffer, &info, sizeof(info));
        break;
    }
    case KeyFlagsInformation:
    case KeyVirtualizationInformation:
    case KeyHandleTagsInformation:
    case KeyTrustInformation:
    case KeyLayerInformation:
        return enumerating ? STATUS_INVALID_PARAMETER : STATUS_NOT_IMPLEMENTED;
    default:
        return STATUS_INVALID_PARAMETER;
    }
    return whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// Common entry of the registry calls: IRQL rule, then the injected failure.
bool CallEntry(const char* call, NTSTATUS* status)
{
    // Comes before the injected failure, so a call made at too high an IRQL is caught even in a
    // test that makes the call fail.
    CheckIrqlAtMost(PASSIVE_LEVEL, call);
    // True means that the call must return *status at once, before it touches its arguments. The
    // Rtl routines below work through Zw calls, so a failure injected into one of those shows up
    // in them as well.
    return ShouldFail(call, status);
}

// ---------------------------------------------------------------------------
// Rtl helpers

size_t WideLength(PCWSTR s) { return std::char_traits<char16_t>::length(s); }

// The fixed key behind each RelativeTo number. The absolute case gives an empty base, so that the
// caller's path is used as it is; nullptr marks a number that is not known. Option flags must be
// masked off before the call.
const char16_t* RelativeRoot(ULONG relative_to)
{
    switch (relative_to) {
    case RTL_REGISTRY_ABSOLUTE: return u"";
    case RTL_REGISTRY_SERVICES: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
    case RTL_REGISTRY_CONTROL: return u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
    case RTL_REGISTRY_WINDOWS_NT: return u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
    case RTL_REGISTRY_DEVICEMAP: return u"\\Registry\\Machine\\Hardware\\DeviceMap";
    case RTL_REGISTRY_USER: return u"\\Registry\\User\\.Default";
    default: return nullptr;
    }
}

NTSTATUS OpenKeyPath(std::u16string_view path, HANDLE root, ACCESS_MASK access, PHANDLE handle)
{
    // A counted string keeps its byte length in 16 bits. A longer path is refused here, since the
    // cast below would cut it down to some other name.
    if (path.size() * sizeof(WCHAR) > MAXUSHORT) return STATUS_OBJECT_NAME_INVALID;
    UNICODE_STRING name;
    name.Buffer = const_cast<PWCH>(path.data());
    name.Length = static_cast<USHORT>(path.size() * sizeof(WCHAR));
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(handle, access, &attributes);
}

// The key that an Rtl call's RelativeTo and Path name. *owned tells whether the
// caller must close it (a key given as RTL_REGISTRY_HANDLE stays open).
NTSTATUS OpenRelative(ULONG relative_to, PCWSTR path, ACCESS_MASK access, PHANDLE handle, bool* owned)
{
    // The option flags share the number with the root. They are removed so that, say,
    // RTL_REGISTRY_SERVICES with RTL_REGISTRY_OPTIONAL still selects the services key.
    ULONG root = relative_to & ~(RTL_REGISTRY_OPTIONAL | RTL_REGISTRY_HANDLE);
    // With this flag the path argument is in fact a handle. Nothing is opened or checked at this
    // point; a bad handle shows up in the first Zw call that uses it.
    if (relative_to & RTL_REGISTRY_HANDLE) {
        *handle = const_cast<PWSTR>(path);
        *owned = false;
        return STATUS_SUCCESS;
    }
    const char16_t* base = RelativeRoot(root);
    if (base == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string full(base);
    // A null or empty path means the base key itself. The separator is left out for an absolute
    // path, which brings its own leading one.
    if (path != nullptr && *path != 0) {
        if (!full.empty()) full += kSeparator;
        full += path;
    }
    *owned = true;
    return OpenKeyPath(full, nullptr, access, handle);
}

// Replaces each %NAME% with its value from an environment block: NUL-terminated NAME=value
// strings, ended by an empty one. Names match without regard to case. Inserted values are not
// scanned again, so a value that contains % signs cannot cause endless expansion.
std::u16string ExpandEnvironment(std::u16string_view text, const WCHAR* environment)
{
    auto lookup = [environment](std::u16string_view name, std::u16string* value) {
        if (environment == nullptr) return false;
        for (const WCHAR* e = environment; *e != 0; e += WideLength(e) + 1) {
            std::u16string_view entry(e);
            // The search starts at the second character because an entry's name may itself begin
            // with '=', as the per-drive entries of Windows do.
            size_t eq = entry.find(u'=', 1);
            if (eq != std::u16string_view::npos && SameName(entry.substr(0, eq), name)) {
                *value = entry.substr(eq + 1);
                return true;
            }
        }
        return false;
    };
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find(u'%', i);
        // A single '%' without a partner gives npos here, and the rest of the text is copied as it
        // is.
        size_t close = open == std::u16string_view::npos ? open : text.find(u'%', open + 1);
        if (close == std::u16string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, open - i);
        std::u16string value;
        // An empty name, as in %%, is not looked up, and both signs stay. With A unknown and B set
        // to x, "%A%B%" becomes "%Ax": the first sign is kept, and the second then opens %B%.
        if (close > open + 1 && lookup(text.substr(open + 1, close - open - 1), &value)) {
            out += value;
            i = close + 1;
        } else {
            // Not a known name: the first '%' stays, and the second may open a name.
            out += u'%';
            i = open + 1;
        }
    }
    return out;
}

// A string value's text: the data up to its first NUL.
std::u16string_view ValueText(const void* data, ULONG length)
{
    // An odd last byte is left out by the division. Data without a terminator is used up to its
    // end, so the scan does not run past the buffer.
    std::u16string_view all(static_cast<const char16_t*>(data), length / sizeof(WCHAR));
    size_t nul = all.find(u'\0');
    return nul == std::u16string_view::npos ? all : all.substr(0, nul);
}

bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// What one RtlQueryRegistryValues call passes to every entry.
struct QueryRun {
    PVOID context;
    const WCHAR* environment;
    const void* caller;  // the driver code that called, for pool accounting
};

// Writes a value straight into the memory at EntryContext. Strings go to a UNICODE_STRING there;
// other data of up to four bytes is copied as it is, and longer data needs a size in the caller's
// buffer. The type of the value, not of the entry, picks the form.
NTSTATUS StoreDirect(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const void* data, ULONG length,
                     const QueryRun& run)
{
    if (IsStringType(type) && !(entry.Flags & RTL_QUERY_REGISTRY_NOSTRING)) {
        // Declared outside the next block because data may point into it until the copy further
        // down.
        std::u16string expanded;
        if (type == REG_EXPAND_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
            expanded = ExpandEnvironment(ValueText(data, length), run.environment);
            expanded += u'\0';
            data = expanded.data();
            length = Bytes(expanded);
        }
        auto* target = static_cast<PUNICODE_STRING>(entry.EntryContext);
        // The text is stored with its terminator; Length leaves the terminator out.
        ULONG text_length = length;
        // Takes off one terminator if there is one. For "ab" stored with its NUL, 6 bytes become
        // 4. A multi-string loses just the last of its two, so the NUL that ends its final string
        // still counts in Length.
        if (text_length >= sizeof(WCHAR) && static_cast<const WCHAR*>(data)[text_length / sizeof(WCHAR) - 1] == 0)
            text_length -= sizeof(WCHAR);
        // Room for one terminator is counted whether or not the data had one, since one is written
        // in every case. The size must also fit the 16-bit fields of the UNICODE_STRING.
        ULONG stored = text_length + sizeof(WCHAR);
        if (stored > MAXUSHORT) return STATUS_BUFFER_TOO_SMALL;
        // A null buffer asks for an allocation, which the caller then owns and must free. A buffer
        // that is present is the caller's own, and MaximumLength says how much fits.
        if (target->Buffer == nullptr) {
            target->Buffer = static_cast<PWCH>(PoolAllocate(true, stored, kRtlStringTag, false, nullptr, run.caller));
            if (target->Buffer == nullptr) return STATUS_NO_MEMORY;
            target->MaximumLength = static_cast<USHORT>(stored);
        } else if (stored > target->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        memcpy(target->Buffer, data, text_length);
        target->Length = static_cast<USHORT>(text_length);
        target->Buffer[text_length / sizeof(WCHAR)] = 0;
        return STATUS_SUCCESS;
    }
    auto* target = static_cast<uint8_t*>(entry.EntryContext);
    // Short data is copied without any header and without its type. Data of fewer than four bytes
    // leaves the remaining bytes of the target as they were, so callers should set the target
    // beforehand.
    if (length <= sizeof(ULONG)) {
        if (length != 0) memcpy(target, data, length);
        return STATUS_SUCCESS;
    }
    // For longer data, the first LONG of the target is read as its size before it is overwritten.
    // The caller must have set it.
    LONG size;
    memcpy(&size, target, sizeof(size));
    // A negative size gives the capacity as its magnitude and asks for the bare data: -16 takes up
    // to 16 bytes. The widening to 64 bits lets even the smallest LONG be negated without
    // overflow.
    if (size < 0) {
        if (static_cast<ULONG>(-static_cast<LONGLONG>(size)) < length) return STATUS_BUFFER_TOO_SMALL;
        memcpy(target, data, length);
    } else {
        // A positive size asks for two ULONGs, length and type, ahead of the data. A size of 24
        // thus holds at most 16 bytes of data.
        if (static_cast<ULONG>(size) < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
        ULONG header[2] = {length, type};
        memcpy(target, header, sizeof(header));
        memcpy(target + sizeof(header), data, length);
    }
    return STATUS_SUCCESS;
}

// Delivers one value, read or default, either to memory or to the entry's routine. A failure from
// the routine is passed up and ends the whole query.
NTSTATUS ProcessValue(const RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type, const void* data, ULONG length,
                      const QueryRun& run)
{
    if (entry.QueryRoutine == nullptr || (entry.Flags & RTL_QUERY_REGISTRY_DIRECT))
        return StoreDirect(entry, type, data, length, run);
    bool expand = !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND);
    if (type == REG_MULTI_SZ && expand) {
        // One call per string, each as a REG_SZ with its terminator.
        std::u16string_view all(static_cast<const char16_t*>(data), length / sizeof(WCHAR));
        size_t at = 0;
        // An empty string ends the list, so an empty multi-string makes no call at all. A last
        // string without its terminator is still delivered.
        while (at < all.size() && all[at] != 0) {
            size_t nul = all.find(u'\0', at);
            // A copy per string: the routine gets writable, terminated text that lives just for
            // the call.
            std::u16string one(all.substr(at, nul == std::u16string_view::npos ? nul : nul - at));
            one += u'\0';
            NTSTATUS status =
                entry.QueryRoutine(name, REG_SZ, one.data(), Bytes(one), run.context, entry.EntryContext);
            if (!NT_SUCCESS(status)) return status;
            if (nul == std::u16string_view::npos) break;
            at = nul + 1;
        }
        return STATUS_SUCCESS;
    }
    // The routine sees an expanded string as REG_SZ, because nothing is left in it to expand.
    if (type == REG_EXPAND_SZ && expand) {
        std::u16string expanded = ExpandEnvironment(ValueText(data, length), run.environment);
        expanded += u'\0';
        return entry.QueryRoutine(name, REG_SZ, expanded.data(), Bytes(expanded), run.context, entry.EntryContext);
    }
    // All other values go through with their own type and bytes. With RTL_QUERY_REGISTRY_NOEXPAND
    // this includes multi-strings, handed over in one call.
    return entry.QueryRoutine(name, type, const_cast<void*>(data), length, run.context, entry.EntryContext);
}

// The length of default data given as 0: the string's own, for the string types.
ULONG DefaultLength(ULONG type, PVOID data)
{
    if (data == nullptr) return 0;
    const WCHAR* s = static_cast<const WCHAR*>(data);
    // The terminator counts as part of the data, as it does in stored strings. The default must be
    // NUL-terminated when its length is given as 0.
    if (type == REG_SZ || type == REG_EXPAND_SZ) return static_cast<ULONG>((WideLength(s) + 1) * sizeof(WCHAR));
    if (type == REG_MULTI_SZ) {
        size_t n = 0;
        while (s[n] != 0) n += WideLength(s + n) + 1;
        return static_cast<ULONG>((n + 1) * sizeof(WCHAR));
    }
    return 0;
}

// A value copied out of the registry, so that callbacks run without the lock and are free to make
// registry calls of their own.
struct QueriedValue {
    std::u16string name;  // NUL-terminated copy for the callback
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
};

// Reads a value by name through the public Zw call, and so with its checks and injected failures.
// The handle may come straight from an Rtl caller.
NTSTATUS ReadValue(HANDLE key, std::u16string_view name, QueriedValue* v)
{
    UNICODE_STRING counted;
    counted.Buffer = const_cast<PWCH>(name.data());
    counted.Length = counted.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    std::vector<uint8_t> buffer(sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 64);
    ULONG needed = 0;
    NTSTATUS status;
    // Loops instead of trying twice: the lock is released between calls, so another thread may
    // have made the value larger after its size was reported.
    while (true) {
        status = ZwQueryValueKey(key, &counted, KeyValuePartialInformation, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), &needed);
        if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) break;
        buffer.resize(needed);
    }
    if (!NT_SUCCESS(status)) return status;
    // The fixed fields are copied out because a byte vector promises no alignment for the record
    // type. The part from Data onward is read separately, with the length given in the record.
    KEY_VALUE_PARTIAL_INFORMATION info;
    memcpy(&info, buffer.data(), FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data));
    v->name.assign(name);
    v->type = info.Type;
    const uint8_t* data = buffer.data() + FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
    v->data.assign(data, data + info.DataLength);
    return STATUS_SUCCESS;
}

// The same pattern as ReadValue, by position. It asks for the full record because here the name is
// not known beforehand.
NTSTATUS ReadValueAt(HANDLE key, ULONG index, QueriedValue* v)
{
    std::vector<uint8_t> buffer(sizeof(KEY_VALUE_FULL_INFORMATION) + 128);
    ULONG needed = 0;
    NTSTATUS status;
    while (true) {
        status = ZwEnumerateValueKey(key, index, KeyValueFullInformation, buffer.data(),
                                     static_cast<ULONG>(buffer.size()), &needed);
        if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL) break;
        buffer.resize(needed);
    }
    if (!NT_SUCCESS(status)) return status;
    KEY_VALUE_FULL_INFORMATION info;
    memcpy(&info, buffer.data(), FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name));
    const uint8_t* name = buffer.data() + FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
    v->name.assign(reinterpret_cast<const char16_t*>(name), info.NameLength / sizeof(WCHAR));
    v->type = info.Type;
    // Without data, DataOffset holds the no-offset mark and must not be added to the buffer's
    // address.
    if (info.DataLength != 0)
        v->data.assign(buffer.data() + info.DataOffset, buffer.data() + info.DataOffset + info.DataLength);
    else
        v->data.clear();
    return STATUS_SUCCESS;
}

// Calls the entry for every value of the key.
NTSTATUS QueryAllValues(HANDLE key, const RTL_QUERY_REGISTRY_TABLE& entry, const QueryRun& run)
{
    // Each step reads one value and then calls the routine with no lock held. The index goes by
    // position, so if the routine deletes a value, those after it move down and the next one is
    // passed over.
    for (ULONG index = 0;; index++) {
        QueriedValue v;
        NTSTATUS status = ReadValueAt(key, index, &v);
        if (status == STATUS_NO_MORE_ENTRIES) return STATUS_SUCCESS;
        if (!NT_SUCCESS(status)) return status;
        status = ProcessValue(entry, v.name.data(), v.type, v.data.data(), static_cast<ULONG>(v.data.size()), run);
        if (!NT_SUCCESS(status)) return status;
    }
}

// Handles an entry that names a value: reads it, falls back to the default when it is absent,
// checks the type if asked, and deletes it last if asked.
NTSTATUS QueryOneValue(HANDLE key, const RTL_QUERY_REGISTRY_TABLE& entry, const QueryRun& run)
{
    QueriedValue v;
    NTSTATUS status = ReadValue(key, entry.Name, &v);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return status;
        // The default type has two uses. With type checking, its upper part holds the type
        // expected and its lower part the type of the default, so the upper part is masked off
        // before the default is used. REG_NONE in the lower part means no default, and an absent
        // value is then skipped with success.
        ULONG default_type = entry.DefaultType;
        if (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) default_type &= ~RTL_QUERY_REGISTRY_TYPECHECK_MASK;
        if (default_type == REG_NONE) return STATUS_SUCCESS;
        // A length of 0 asks for it to be measured. For non-string types that measure is also 0,
        // so such defaults need an explicit length.
        ULONG length = entry.DefaultLength != 0 ? entry.DefaultLength : DefaultLength(default_type, entry.DefaultData);
        return ProcessValue(entry, entry.Name, default_type, entry.DefaultData, length, run);
    }
    if (!NT_SUCCESS(status)) return status;
    // Runs for values that were found, not for defaults, and comes before delivery, so a value of
    // the wrong type reaches neither the routine nor the caller's memory.
    if ((entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) &&
        v.type != (entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT))
        return STATUS_OBJECT_TYPE_MISMATCH;
    status = ProcessValue(entry, entry.Name, v.type, v.data.data(), static_cast<ULONG>(v.data.size()), run);
    if (!NT_SUCCESS(status)) return status;
    // Deletion waits until delivery has succeeded. If the target buffer is too small, the value is
    // still there for another try.
    if (entry.Flags & RTL_QUERY_REGISTRY_DELETE) {
        UNICODE_STRING name;
        name.Buffer = entry.Name;
        name.Length = name.MaximumLength = static_cast<USHORT>(WideLength(entry.Name) * sizeof(WCHAR));
        status = ZwDeleteValueKey(key, &name);
    }
    return status;
}

// The table has no count and ends with an entry that has neither routine nor name. The flags are
// tested too, because entries that change the current key, or ask for a direct query, may have
// both fields null and still not be the end.
bool EndOfTable(const RTL_QUERY_REGISTRY_TABLE& entry)
{
    return entry.QueryRoutine == nullptr && entry.Name == nullptr &&
           !(entry.Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_DIRECT));
}

// ---------------------------------------------------------------------------
// Test interface helpers

std::u16string HostPath(std::string_view path)
{
    // Host paths are UTF-8 and may start with the short names HKLM or HKU, which are replaced by
    // the full path in any letter case. HKLM\Software becomes \Registry\Machine\Software.
    std::u16string wide = Utf8ToUtf16(path);
    auto replace_prefix = [&wide](std::u16string_view alias, std::u16string_view full) {
        if (wide.size() >= alias.size() && SameName(std::u16string_view(wide).substr(0, alias.size()), alias)) {
            wide = std::u16string(full) + wide.substr(alias.size());
            return true;
        }
        return false;
    };
    // The aliases are matched with their separator, so that a longer name which merely begins with
    // HKLM is left alone. The bare names are then compared whole.
    if (!replace_prefix(u"HKLM\\", u"\\Registry\\Machine\\") && !replace_prefix(u"HKU\\", u"\\Registry\\User\\")) {
        if (SameName(wide, u"HKLM")) wide = u"\\Registry\\Machine";
        if (SameName(wide, u"HKU")) wide = u"\\Registry\\User";
    }
    return wide;
}

// Names below \Registry of a host path; false when the path is not in the registry.
bool HostKeyNames(const std::u16string& path, std::vector<std::u16string_view>* parts)
{
    // The parts are views into the path passed in, so the caller must keep the converted string in
    // a variable for as long as it uses them.
    std::u16string_view p(path);
    if (p.empty() || p.front() != kSeparator) return false;
    p.remove_prefix(1);
    size_t cut = p.find(kSeparator);
    if (!SameName(p.substr(0, cut), u"Registry")) return false;
    p = cut == std::u16string_view::npos ? std::u16string_view() : p.substr(cut + 1);
    return SplitPath(p, parts);
}

// Does not return: a malformed path is an error in the test, unlike a missing key, which is an
// ordinary result.
[[noreturn]] void BadPath(const char* call, std::string_view path)
{
    BugCheck(kPlatformMisuse, "%s: '%.*s' is not a registry key path", call, static_cast<int>(path.size()),
             path.data());
}

// The key at a host path, created with the keys above it when `create`.
Key* HostKey(Registry& reg, std::string_view path, bool create, const char* call)
{
    std::u16string wide = HostPath(path);
    std::vector<std::u16string_view> parts;
    if (!HostKeyNames(wide, &parts)) BadPath(call, path);
    Key* k = reg.root.get();
    // With no parts the loop does not run, and the result is \Registry itself.
    for (auto part : parts) {
        Key* next = FindSubkey(*k, part);
        if (next == nullptr) {
            if (!create) return nullptr;
            // The new key takes over its parent's volatility, which keeps the rule that nothing
            // permanent lies below a volatile key. The temporary shared_ptr may go at once, since
            // the parent's map now owns the key.
            next = AddSubkey(*k, part, reg.Now(), k->is_volatile).get();
        }
        k = next;
    }
    return k;
}

// Works through the subtree from the bottom up, so keys still held by handles below a removed one
// are marked as well. The caller must hold the lock and its own reference to k, and has to unlink
// k from its parent itself.
void MarkDeleted(Key& k)
{
    for (auto& [upper, sub] : k.subkeys) MarkDeleted(*sub);
    k.subkeys.clear();
    k.values.clear();
    k.deleted = true;
    k.parent = nullptr;
}

// All the typed setters of the test interface end here. It creates the key and those above it if
// needed and takes the lock itself. The data is stored without checking that it suits the type, so
// tests can plant malformed values.
void SetHostValue(Machine& machine, std::string_view path, std::string_view name, ULONG type, const void* data,
                  size_t size)
{
    auto reg = RegistryOf(machine.state());
    std::lock_guard<std::mutex> lk(reg->mu);
    Key* k = HostKey(*reg, path, true, "RegistrySetValue");
    std::u16string wide_name = Utf8ToUtf16(name);
    Value* v = k->FindValue(wide_name);
    if (v == nullptr) {
        // A new value goes to the end; an existing one is changed in place and keeps its position
        // and the spelling of its name.
        k->values.push_back(Value{wide_name, REG_NONE, {}});
        v = &k->values.back();
    }
    v->type = type;
    auto* bytes = static_cast<const uint8_t*>(data);
    v->data.assign(bytes, bytes + size);
    k->last_write = reg->Now();
}

// The characters in memory order, with just those terminators the string itself holds. Callers
// append the NULs before the conversion.
std::vector<uint8_t> WideBytes(const std::u16string& s)
{
    std::vector<uint8_t> out(s.size() * sizeof(WCHAR));
    if (!out.empty()) memcpy(out.data(), s.data(), out.size());
    return out;
}

// --- text form ---

std::string Quote(std::string_view text)
{
    // The escapes written here are the ones that TextReader::Quoted accepts. A new escape has to
    // be added in both places, or a dump can no longer be loaded.
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out + "\"";
}

// Two lower-case digits per byte with commas between, such as 01,ff. Empty data gives an empty
// string, which the reader takes as no bytes.
std::string HexBytes(const std::vector<uint8_t>& data)
{
    std::string out;
    char byte[4];
    for (size_t i = 0; i < data.size(); i++) {
        snprintf(byte, sizeof(byte), i == 0 ? "%02x" : ",%02x", data[i]);
        out += byte;
    }
    return out;
}

// A string value is written as text only when reading the text back gives the same
// bytes: even length, one terminator at the very end, no NUL inside.
std::optional<std::u16string> CleanString(const std::vector<uint8_t>& data)
{
    if (data.size() < sizeof(WCHAR) || data.size() % sizeof(WCHAR) != 0) return std::nullopt;
    std::u16string s(data.size() / sizeof(WCHAR), u'\0');
    memcpy(s.data(), data.data(), data.size());
    // After the even-length test, the last unit must be the terminator. It is removed before the
    // search for other NULs, so that any NUL found then lies inside the text.
    if (s.back() != 0) return std::nullopt;
    s.pop_back();
    if (s.find(u'\0') != std::u16string::npos) return std::nullopt;
    return s;
}

// The same test for lists: it succeeds only for non-empty strings, each with its NUL, followed by
// one more NUL. Other layouts are refused, and the value is then written as bytes.
std::optional<std::vector<std::u16string>> CleanMultiString(const std::vector<uint8_t>& data)
{
    if (data.size() < sizeof(WCHAR) || data.size() % sizeof(WCHAR) != 0) return std::nullopt;
    std::u16string s(data.size() / sizeof(WCHAR), u'\0');
    memcpy(s.data(), data.data(), data.size());
    std::vector<std::u16string> out;
    // A lone NUL is the empty list, the same form that the loader and RegistrySetMultiString
    // produce for one.
    if (s.size() == 1) return s[0] == 0 ? std::optional(out) : std::nullopt;
    if (s.size() < 3 || s[s.size() - 1] != 0 || s[s.size() - 2] != 0) return std::nullopt;
    size_t at = 0;
    // Stops in front of the final NUL. For "a" with two NULs, size is 3: the first pass takes "a"
    // and moves to 2, which ends the loop. The last unit is known to be NUL, so find always
    // succeeds.
    while (at < s.size() - 1) {
        size_t nul = s.find(u'\0', at);
        if (nul == at) return std::nullopt;  // an empty string inside the list
        out.push_back(s.substr(at, nul - at));
        at = nul + 1;
    }
    return out;
}

// Chooses the most readable form that fits the data. When the bytes do not suit the type, the case
// breaks out to the numbered hex form below, which keeps both type and bytes.
std::string ValueLine(const Value& v)
{
    std::string line = v.name.empty() ? "@" : Quote(Utf16ToUtf8(v.name));
    line += "=";
    char number[32];
    switch (v.type) {
    case REG_NONE:
        // Data under REG_NONE falls through to the hex form and is written as hex(0): with its
        // bytes.
        if (v.data.empty()) return line + "none:";
        break;
    case REG_SZ:
    case REG_EXPAND_SZ:
        if (auto s = CleanString(v.data))
            return line + (v.type == REG_SZ ? "sz:" : "expand_sz:") + Quote(Utf16ToUtf8(*s));
        break;
    case REG_MULTI_SZ:
        if (auto list = CleanMultiString(v.data)) {
            line += "multi_sz:";
            for (size_t i = 0; i < list->size(); i++) line += (i ? "," : "") + Quote(Utf16ToUtf8((*list)[i]));
            return line;
        }
        break;
    case REG_DWORD:
        // Only the normal size is written as a number. A REG_DWORD of three bytes, for instance,
        // becomes hex(4): and three bytes.
        if (v.data.size() == 4) {
            ULONG d;
            memcpy(&d, v.data.data(), 4);
            snprintf(number, sizeof(number), "dword:0x%08x", d);
            return line + number;
        }
        break;
    case REG_QWORD:
        if (v.data.size() == 8) {
            ULONG64 q;
            memcpy(&q, v.data.data(), 8);
            snprintf(number, sizeof(number), "qword:0x%016" PRIx64, static_cast<uint64_t>(q));
            return line + number;
        }
        break;
    case REG_BINARY:
        return line + "hex:" + HexBytes(v.data);
    default:
        break;
    }
    snprintf(number, sizeof(number), "hex(%u):", v.type);
    return line + number + HexBytes(v.data);
}

void DumpKey(const Key& k, std::string* out)
{
    *out += "[" + Utf16ToUtf8(k.Path()) + "]\n";
    // The key's own protection travels with it (a key of secrets stays closed when the
    // text is loaded again); the SDDL line before it is for the reader.
    if (!k.security.empty()) {
        *out += "; " + Utf16ToUtf8(SecurityDescriptorSddl(k.security)) + "\n";
        *out += "security=hex:" + HexBytes(k.security) + "\n";
    }
    for (auto& v : k.values) *out += ValueLine(v) + "\n";
    *out += "\n";
    // A key is written before its subkeys, in the map's upper-cased order, so the same tree gives
    // the same text whatever order its keys were created in.
    for (auto& [upper, sub] : k.subkeys) DumpKey(*sub, out);
}

// A cursor over one line. The methods skip blanks first and then consume what they match; the view
// must stay valid while the reader is in use.
class TextReader {
public:
    explicit TextReader(std::string_view line) : s_(line) {}

    void SkipSpace()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) i_++;
    }
    bool AtEnd()
    {
        SkipSpace();
        return i_ >= s_.size();
    }
    bool Take(char c)
    {
        SkipSpace();
        if (i_ < s_.size() && s_[i_] == c) {
            i_++;
            return true;
        }
        return false;
    }
    // Matches a prefix, not a whole word. Callers include the ':' or '(' in the word to mark where
    // it ends.
    bool TakeWord(std::string_view word)
    {
        SkipSpace();
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    // Reads text in the form Quote writes. False means no opening quote, an unknown escape or a
    // missing closing quote; *text may then hold a partial result.
    bool Quoted(std::string* text)
    {
        if (!Take('"')) return false;
        text->clear();
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"') return true;
            if (c == '\\') {
                if (i_ >= s_.size()) return false;
                char e = s_[i_++];
                switch (e) {
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                case '"':
                case '\\': c = e; break;
                default: return false;
                }
            }
            *text += c;
        }
        return false;
    }
    // Reads decimal, or hexadecimal after 0x, up to the first character that is no digit; what
    // follows is left for the caller to judge.
    bool Number(uint64_t* value, uint64_t max)
    {
        SkipSpace();
        size_t start = i_;
        int base = 10;
        if (s_.substr(i_, 2) == "0x" || s_.substr(i_, 2) == "0X") {
            base = 16;
            i_ += 2;
            start = i_;
        }
        uint64_t v = 0;
        while (i_ < s_.size()) {
            char c = s_[i_];
            int d = c >= '0' && c <= '9' ? c - '0'
                    : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                         : -1;
            if (d < 0) break;
            // Tests before multiplying, so v never overflows. With a 32-bit maximum in base 16,
            // 0x0FFFFFFF may still take one more f to become 0xFFFFFFFF, but a ninth digit is
            // refused.
            if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            i_++;
        }
        *value = v;
        // At least one digit is required, which rejects an empty number and a bare 0x.
        return i_ > start;
    }
    bool Bytes(std::vector<uint8_t>* out)
    {
        out->clear();
        // Nothing after the colon is valid and means empty data, matching what HexBytes writes for
        // it.
        if (AtEnd()) return true;
        do {
            SkipSpace();
            // Exactly two digits per byte. The loop returns here after each comma, so a trailing
            // comma fails for want of digits.
            if (i_ + 2 > s_.size() || !isxdigit(static_cast<unsigned char>(s_[i_])) ||
                !isxdigit(static_cast<unsigned char>(s_[i_ + 1])))
                return false;
            out->push_back(static_cast<uint8_t>(std::stoul(std::string(s_.substr(i_, 2)), nullptr, 16)));
            i_ += 2;
        } while (Take(','));
        return true;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
};

// One value line of the text form. Returns an error text, or "" with *name, *type
// and *data set.
std::string ParseValueLine(std::string_view line, std::string* name, ULONG* type, std::vector<uint8_t>* data)
{
    TextReader r(line);
    // @ stands for the value with the empty name, the key's default value.
    if (r.Take('@')) {
        name->clear();
    } else if (!r.Quoted(name)) {
        return "expected a quoted value name or @";
    }
    if (!r.Take('=')) return "expected '=' after the value name";
    data->clear();
    if (r.TakeWord("none:")) {
        *type = REG_NONE;
    } else if (bool expand = false; r.TakeWord("sz:") || (expand = r.TakeWord("expand_sz:"))) {
        // In the condition above, expand is set only when the first word did not match, so one
        // branch serves both string types.
        std::string text;
        if (!r.Quoted(&text)) return "expected a quoted string";
        *type = expand ? REG_EXPAND_SZ : REG_SZ;
        *data = WideBytes(Utf8ToUtf16(text) + u'\0');
    } else if (r.TakeWord("multi_sz:")) {
        *type = REG_MULTI_SZ;
        std::u16string all;
        if (!r.AtEnd()) {
            do {
                std::string text;
                if (!r.Quoted(&text)) return "expected a quoted string in the list";
                // An empty string would look like the end of the list in the stored form, and what
                // follows it would be lost to readers.
                if (text.empty()) return "a multi_sz list cannot hold an empty string";
                all += Utf8ToUtf16(text) + u'\0';
            } while (r.Take(','));
        }
        // The NUL that closes the list. For an empty list it is the whole data.
        all += u'\0';
        *data = WideBytes(all);
    } else if (r.TakeWord("dword:")) {
        uint64_t v;
        if (!r.Number(&v, MAXULONG)) return "expected a 32-bit number";
        *type = REG_DWORD;
        ULONG d = static_cast<ULONG>(v);
        // Copies the number's bytes in memory order, just as ValueLine reads them back.
        data->assign(reinterpret_cast<uint8_t*>(&d), reinterpret_cast<uint8_t*>(&d) + 4);
    } else if (r.TakeWord("qword:")) {
        uint64_t v;
        if (!r.Number(&v, UINT64_MAX)) return "expected a 64-bit number";
        *type = REG_QWORD;
        data->assign(reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
    } else if (r.TakeWord("hex(")) {
        // Gives any type number with raw bytes, the form used for values that do not fit their
        // type. The number in the brackets may be decimal or hexadecimal.
        uint64_t t;
        if (!r.Number(&t, MAXULONG) || !r.Take(')') || !r.Take(':')) return "expected hex(<type>):";
        *type = static_cast<ULONG>(t);
        if (!r.Bytes(data)) return "expected bytes as two hex digits separated by commas";
    } else if (r.TakeWord("hex:")) {
        *type = REG_BINARY;
        if (!r.Bytes(data)) return "expected bytes as two hex digits separated by commas";
    } else {
        return "unknown value type (none, sz, expand_sz, multi_sz, dword, qword, hex, hex(N))";
    }
    // Without this check, extra text after a complete value would be dropped silently.
    if (!r.AtEnd()) return "unexpected text after the value";
    return "";
}

}  // namespace

// ---------------------------------------------------------------------------
// UTF-8 and UTF-16

std::u16string Utf8ToUtf16(std::string_view text)
{
    // The result is always well-formed UTF-16. Where a sequence is bad, one replacement character
    // is written and the scan moves on by a single byte, so valid text after it is still read.
    std::u16string out;
    size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
        unsigned char c = byte(i);
        uint32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c, n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, n = 4;
        } else {
            // A byte that cannot start a sequence: a continuation byte on its own, or one above
            // 0xF7.
            out += u'\xFFFD';
            i++;
            continue;
        }
        // The length test comes first, so that a sequence cut off at the end of the text is not
        // read past it.
        bool ok = i + n <= text.size();
        for (size_t k = 1; ok && k < n; k++) {
            if ((byte(i + k) & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        // The smallest code point for each sequence length, indexed by n; the first entry is
        // unused. It rejects overlong forms: C0 80 decodes to 0, below 0x80, and so yields
        // replacement characters instead of a hidden NUL.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (!ok || cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += u'\xFFFD';
            i++;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits a code point above 0xFFFF into a surrogate pair. 0x1F600 leaves 0xF600, whose
            // upper ten bits 0x3D give 0xD83D and lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

// The counterpart of Utf8ToUtf16. Surrogate pairs are joined and written as one four-byte
// sequence: D83D DE00 becomes F0 9F 98 80.
std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Half of a pair on its own has no UTF-8 form, so it becomes the replacement
            // character. Such a name or text does not come back the same from a round trip.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Test interface

std::optional<ULONG> RegistryValue::Dword() const
{
    // Both the type and the size must fit. A value of the right type with odd-sized data gives no
    // result, so a test can tell it from a real number.
    if (type != REG_DWORD || data.size() != sizeof(ULONG)) return std::nullopt;
    ULONG v;
    memcpy(&v, data.data(), sizeof(v));
    return v;
}

std::optional<ULONG64> RegistryValue::Qword() const
{
    if (type != REG_QWORD || data.size() != sizeof(ULONG64)) return std::nullopt;
    ULONG64 v;
    memcpy(&v, data.data(), sizeof(v));
    return v;
}

// Gives a result only for data that is exactly one terminated string. REG_EXPAND_SZ text comes
// back as stored, with its variables not expanded.
std::optional<std::string> RegistryValue::String() const
{
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    auto s = CleanString(data);
    if (!s) return std::nullopt;
    return Utf16ToUtf8(*s);
}

// A list without strings gives an empty vector, while a malformed one gives no result at all.
std::optional<std::vector<std::string>> RegistryValue::MultiString() const
{
    if (type != REG_MULTI_SZ) return std::nullopt;
    auto list = CleanMultiString(data);
    if (!list) return std::nullopt;
    std::vector<std::string> out;
    for (auto& s : *list) out.push_back(Utf16ToUtf8(s));
    return out;
}

// Creates missing keys along the whole path, unlike ZwCreateKey, which adds just the last one. An
// existing key is left as it is.
void RegistryCreateKey(Machine& machine, std::string_view path)
{
    auto reg = RegistryOf(machine.state());
    std::lock_guard<std::mutex> lk(reg->mu);
    HostKey(*reg, path, true, "RegistryCreateKey");
}

// False means that the key is missing. A text that is no registry path stops the test with a bug
// check, as in the other functions of this interface.
bool RegistryKeyExists(Machine& machine, std::string_view path)
{
    auto reg = RegistryOf(machine.state());
    std::lock_guard<std::mutex> lk(reg->mu);
    return HostKey(*reg, path, false, "RegistryKeyExists") != nullptr;
}

std::string RegistryKeySecurity(Machine& machine, std::string_view path)
{
    auto reg = RegistryOf(machine.state());
    std::lock_guard<std::mutex> lk(reg->mu);
    Key* k = HostKey(*reg, path, false, "RegistryKeySecurity");
    return k != nullptr ? Utf16ToUtf8(SecurityDescriptorSddl(k->security)) : std::string();
}

// Asks whether the key's descriptor would grant the access to the account, without opening
// anything. A missing key grants nothing.
bool RegistryKeyGrants(Machine& machine, std::string_view path, Account account, ACCESS_MASK desired)
{
    auto reg = RegistryOf(machine.state());
    std::lock_guard<std::mutex> lk(reg->mu);
    Key* k = HostKey(*reg, path, false, "RegistryKeyGrants");
    return k != nullptr && SddlGrants(SecurityDescriptorSddl(k->security), account, desired);
}

// Removes a key with everything below it. Unlike ZwDeleteKey it asks for no empty key, and it does
// not look at the permanent mark.
bool RegistryDeleteTree(Machine& machine, std::string_view path)
{
    auto reg = RegistryOf(machine.state());
    std::lock_guard<std::mutex> lk(reg->mu);
    Key* k = HostKey(*reg, path, false, "RegistryDeleteTree");
    if (k == nullptr) return false;
    if (k->parent == nullptr) BugCheck(kPlatformMisuse, "RegistryDeleteTree of \\Registry itself");
    Key* parent = k->parent;
    auto it = parent->subkeys.find(Upper(k->name));
    // Taken before the erase, which drops the tree's reference. Without it the key could be
    // destroyed there, and MarkDeleted would work on freed memory.
    std::shared_ptr<Key> keep = it->second;
    parent->subkeys.erase(it);
    parent->last_write = reg->Now();
    MarkDeleted(*keep);
    return true;
}

void RegistrySetValue(Machine& machine, std::string_view path, std::string_view name, ULONG type, const void* data,
                      size_t size)
{
    SetHostValue(machine, path, name, type, data, size);
}

void RegistrySetDword(Machine& machine, std::string_view path, std::string_view name, ULONG value)
{
    SetHostValue(machine, path, name, REG_DWORD, &value, sizeof(value));
}

void RegistrySetQword(Machine& machine, std::string_view path, std::string_view name, ULONG64 value)
{
    SetHostValue(machine, path, name, REG_QWORD, &value, sizeof(value));
}

// Adds the terminator that a stored string carries. The type is the caller's, so the same function
// writes plain and expandable strings.
void RegistrySetString(Machine& machine, std::string_view path, std::string_view name, std::string_view value,
                       ULONG type)
{
    auto bytes = WideBytes(Utf8ToUtf16(value) + u'\0');
    SetHostValue(machine, path, name, type, bytes.data(), bytes.size());
}

// Each string gets its NUL, and one more closes the list. An empty vector is stored as a single
// NUL.
void RegistrySetMultiString(Machine& machine, std::string_view path, std::string_view name,
                            const std::vector<std::string>& values)
{
    std::u16string all;
    for (auto& v : values) all += Utf8ToUtf16(v) + u'\0';
    all += u'\0';
    auto bytes = WideBytes(all);
    SetHostValue(machine, path, name, REG_MULTI_SZ, bytes.data(), bytes.size());
}

void RegistrySetBinary(Machine& machine, std::string_view path, std::string_view name,
                       const std::vector<uint8_t>& data)
{
    SetHostValue(machine, path, name, REG_BINARY, data.data(), data.size());
}

// Returns a copy, which later changes to the registry do not affect. No result means that the key
// or the value is missing.
std::optional<RegistryValue> RegistryGetValue(Machine& machine, std::string_view path, std::string_view name)
{
    auto reg = RegistryOf(machine.state());
    std::lock_guard<std::mutex> lk(reg->mu);
    Key* k = HostKey(*reg, path, false, "RegistryGetValue");
    if (k == nullptr) return std::nullopt;
    Value* v = k->FindValue(Utf8ToUtf16(name));
    if (v == nullptr) return std::nullopt;
    return RegistryValue{v->type, v->data};
}

bool RegistryDeleteValue(Machine& machine, std::string_view path, std::string_view name)
{
    auto reg = RegistryOf(machine.state());
    std::lock_guard<std::mutex> lk(reg->mu);
    Key* k = HostKey(*reg, path, false, "RegistryDeleteValue");
    if (k == nullptr) return false;
    std::u16string wide = Utf8ToUtf16(name);
    auto it = std::find_if(k->values.begin(), k->values.end(), [&](const Value& v) { return SameName(v.name, wide); });
    if (it == k->values.end()) return false;
    k->values.erase(it);
    k->last_write = reg->Now();
    return true;
}

// The text of the key and all below it, in the form RegistryLoad reads. A missing key gives an
// empty string, not an error.
std::string RegistryDump(Machine& machine, std::string_view path)
{
    auto reg = RegistryOf(machine.state());
    std::lock_guard<std::mutex> lk(reg->mu);
    Key* k = HostKey(*reg, path, false, "RegistryDump");
    std::string out;
    if (k != nullptr) DumpKey(*k, &out);
    return out;
}

// Applies the text line by line and returns "" or a message with the line number. It stops at the
// first error, and lines before it stay applied. The lock is taken per line, not for the whole
// text, so other threads can see a partly loaded tree.
std::string RegistryLoad(Machine& machine, std::string_view text)
{
    std::string current;  // the key of the last [key] line
    size_t line_number = 0;
    while (!text.empty()) {
        line_number++;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Moves on before the line is examined, so that each `continue` below already has the next
        // line waiting.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        line.remove_prefix(first);
        auto error = [line_number](const std::string& what) {
            return "line " + std::to_string(line_number) + ": " + what;
        };
        if (line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // The last bracket closes the line, so a key name may contain ']' itself. After it,
            // blanks alone are allowed.
            size_t close = line.rfind(']');
            if (close == std::string_view::npos || line.find_first_not_of(" \t", close + 1) != std::string_view::npos)
                return error("a key line is [path]");
            current = std::string(line.substr(1, close - 1));
            std::vector<std::u16string_view> parts;
            std::u16string wide = HostPath(current);
            // Checked here so that a bad path in the text becomes an error message.
            // RegistryCreateKey would stop the machine with a bug check for it.
            if (!HostKeyNames(wide, &parts)) return error("'" + current + "' is not a registry key path");
            RegistryCreateKey(machine, current);
            continue;
        }
        if (current.empty()) return error("a value before any [key] line");
        if (line.substr(0, 9) == "security=") {
            std::string name;
            ULONG type = REG_NONE;
            std::vector<uint8_t> data;
            // Puts a default-value name in front, so that the value parser can read the bytes
            // without a grammar of their own for security lines.
            std::string what = ParseValueLine(std::string("@=") + std::string(line.substr(9)), &name, &type, &data);
            if (!what.empty()) return error(what);
            std::vector<uint8_t> security;
            if (type != REG_BINARY || !SecurityDescriptorFromSelfRelative(data.data(), data.size(), &security))
                return error("security is hex: of a self-relative security descriptor");
            // The lock lasts for this block alone. SetHostValue and RegistryCreateKey lock for
            // themselves, so holding it across lines would deadlock.
            auto reg = RegistryOf(machine.state());
            std::lock_guard<std::mutex> lk(reg->mu);
            HostKey(*reg, current, true, "RegistryLoad")->security = std::move(security);
            continue;
        }
        std::string name;
        ULONG type = REG_NONE;
        std::vector<uint8_t> data;
        std::string what = ParseValueLine(line, &name, &type, &data);
        if (!what.empty()) return error(what);
        SetHostValue(machine, current, name, type, data.data(), data.size());
    }
    return "";
}

}  // namespace g7

// ---------------------------------------------------------------------------
// Zw calls

using namespace g7;

namespace {

// A kernel-mode open is not checked against the key's descriptor, as on Windows, unless
// the caller forces the check: then the descriptor must grant the access asked to the
// account the calling thread acts for. Called with the registry lock held.
bool AccessDenied(const Key& key, ACCESS_MASK desired, const OBJECT_ATTRIBUTES* attributes)
{
    // Attributes are read without a null test: Locate has already refused a null pointer by the
    // time this is called.
    if ((attributes->Attributes & OBJ_FORCE_ACCESS_CHECK) == 0) return false;
    return !SddlGrants(SecurityDescriptorSddl(key.security), CurrentAccount(), desired);
}

}  // namespace

// Opens the named key, or creates it if just its last name is missing. Lookup and insertion happen
// under one hold of the lock, so of two threads creating the same key, one creates it and the
// other opens it. Outputs are written only on success.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    NTSTATUS status;
    if (CallEntry("ZwCreateKey", &status)) return status;
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    if (CreateOptions & ~(REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE |
                          REG_OPTION_OPEN_LINK))
        return STATUS_INVALID_PARAMETER;
    // TODO(registry links): REG_OPTION_CREATE_LINK and REG_LINK values are not followed.
    if (CreateOptions & REG_OPTION_CREATE_LINK) return STATUS_NOT_IMPLEMENTED;
    KeyLocation where;
    status = Locate(ObjectAttributes, &where);
    if (!NT_SUCCESS(status)) return status;
    // The descriptor given for a new key; an existing key keeps its own.
    std::vector<uint8_t> security;
    // Converted before the lock and before the lookup, so a malformed descriptor fails the call
    // even when the key already exists and its own descriptor would be kept.
    if (ObjectAttributes->SecurityDescriptor != nullptr &&
        !SecurityDescriptorBytes(ObjectAttributes->SecurityDescriptor, &security))
        return STATUS_INVALID_SECURITY_DESCR;
    std::shared_ptr<Key> key;
    ULONG disposition;
    std::u16string path;
    {
        std::lock_guard<std::mutex> lk(where.registry->mu);
        Key* k = where.start.get();
        // Tested under the lock, since the key behind RootDirectory may have been deleted at any
        // moment before. Keys reached below it are in the tree and so not deleted.
        if (k->deleted) return STATUS_KEY_DELETED;
        if (where.parts.empty()) {
            key = where.start;
            disposition = REG_OPENED_EXISTING_KEY;
        } else {
            // Walks every name but the last. A gap on the way is an error, so callers create
            // nested keys one level at a time.
            for (size_t i = 0; i + 1 < where.parts.size(); i++) {
                k = FindSubkey(*k, where.parts[i]);
                if (k == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
            }
            key = SharedSubkey(*k, where.parts.back());
            if (key != nullptr) {
                disposition = REG_OPENED_EXISTING_KEY;
            } else {
                // Creating is a matter for the parent's descriptor. The new key's own is not
                // consulted, so the creator gets its handle whatever that descriptor says.
                if (AccessDenied(*k, KEY_CREATE_SUB_KEY, ObjectAttributes)) return STATUS_ACCESS_DENIED;
                bool is_volatile = (CreateOptions & REG_OPTION_VOLATILE) != 0;
                // A volatile key does not outlast the boot, so a key below it cannot claim to.
                if (k->is_volatile && !is_volatile) return STATUS_CHILD_MUST_BE_VOLATILE;
                key = AddSubkey(*k, where.parts.back(), where.registry->Now(), is_volatile);
                key->class_name = FromCounted(Class);
                key->security = std::move(security);
                disposition = REG_CREATED_NEW_KEY;
            }
        }
        // Here the existing key's own descriptor decides, including the case where the name was
        // empty and the start key is opened again.
        if (disposition == REG_OPENED_EXISTING_KEY && AccessDenied(*key, DesiredAccess, ObjectAttributes))
            return STATUS_ACCESS_DENIED;
        path = key->Path();
    }
    *KeyHandle = InsertKeyHandle(where, key, DesiredAccess, std::move(path));
    if (Disposition != nullptr) *Disposition = disposition;
    return STATUS_SUCCESS;
}

// Follows the names one by one from the start key and creates nothing. Only the key reached is
// checked for access; those passed on the way are not.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    NTSTATUS status;
    if (CallEntry("ZwOpenKey", &status)) return status;
    if (KeyHandle == nullptr) return STATUS_INVALID_PARAMETER;
    KeyLocation where;
    status = Locate(ObjectAttributes, &where);
    if (!NT_SUCCESS(status)) return status;
    std::shared_ptr<Key> key = where.start;
    std::u16string path;
    {
        std::lock_guard<std::mutex> lk(where.registry->mu);
        if (key->deleted) return STATUS_KEY_DELETED;
        for (auto part : where.parts) {
            // Assigning to key drops the reference to the key just left. That is harmless under
            // the lock, because the tree still owns it.
            key = SharedSubkey(*key, part);
            if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (AccessDenied(*key, DesiredAccess, ObjectAttributes)) return STATUS_ACCESS_DENIED;
        path = key->Path();
    }
    *KeyHandle = InsertKeyHandle(where, key, DesiredAccess, std::move(path));
    return STATUS_SUCCESS;
}

// Removes a key that has no subkeys. The handle stays open and must still be closed; calls through
// it then report STATUS_KEY_DELETED.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle)
{
    NTSTATUS status;
    if (CallEntry("ZwDeleteKey", &status)) return status;
    // Declared before the lock guard, so it is released after the unlock. If it is the last
    // reference, it may take the registry and its mutex with it, which must not happen while the
    // mutex is held. The other handle calls keep the same order.
    std::shared_ptr<HandleObject> holder;
    KeyObject* h;
    status = ReferenceKey(KeyHandle, &holder, &h);
    if (!NT_SUCCESS(status)) return status;
    Registry& reg = h->registry();
    std::lock_guard<std::mutex> lk(reg.mu);
    Key& k = h->key();
    if (k.deleted) return STATUS_KEY_DELETED;
    // The permanent mark also protects the code below: \Registry carries it and has no parent, so
    // parent can be used without a test.
    if (k.permanent || !k.subkeys.empty()) return STATUS_CANNOT_DELETE;
    Key* parent = k.parent;
    // The map drops its reference here, but the handle object still holds one, so k stays valid
    // for MarkDeleted.
    parent->subkeys.erase(Upper(k.name));
    parent->last_write = reg.Now();
    MarkDeleted(k);
    return STATUS_SUCCESS;
}

// Replaces the DACL of a key. Handles that are already open are not touched; the new descriptor
// counts for later opens that ask for an access check.
NTSTATUS ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                             PSECURITY_DESCRIPTOR SecurityDescriptor)
{
    NTSTATUS status;
    if (CallEntry("ZwSetSecurityObject", &status)) return status;
    std::shared_ptr<HandleObject> holder;
    KeyObject* h;
    status = ReferenceKey(Handle, &holder, &h);
    if (!NT_SUCCESS(status)) return status;
    // The key stores a DACL and nothing else, so a request for other parts succeeds without effect
    // and without looking at the descriptor.
    if ((SecurityInformation & DACL_SECURITY_INFORMATION) == 0) return STATUS_SUCCESS;
    std::vector<uint8_t> security;
    if (!SecurityDescriptorBytes(SecurityDescriptor, &security)) return STATUS_INVALID_SECURITY_DESCR;
    std::lock_guard<std::mutex> lk(h->registry().mu);
    if (h->key().deleted) return STATUS_KEY_DELETED;
    h->key().security = std::move(security);
    return STATUS_SUCCESS;
}

NTSTATUS ZwQuerySecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                               PSECURITY_DESCRIPTOR SecurityDescriptor, ULONG Length, PULONG LengthNeeded)
{
    NTSTATUS status;
    if (CallEntry("ZwQuerySecurityObject", &status)) return status;
    // A null buffer with length 0 is the usual way to ask for the size. The result is never empty,
    // so such a call ends at the size test before the copy.
    if (LengthNeeded == nullptr || (SecurityDescriptor == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<HandleObject> holder;
    KeyObject* h;
    status = ReferenceKey(Handle, &holder, &h);
    if (!NT_SUCCESS(status)) return status;
    // A copy made under the lock, so the caller's memory is written after the lock is released.
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lk(h->registry().mu);
        if (h->key().deleted) return STATUS_KEY_DELETED;
        bytes = h->key().security;
    }
    if (bytes.empty() || (SecurityInformation & DACL_SECURITY_INFORMATION) == 0) {
        // No DACL to give: a descriptor that refuses nobody.
        SECURITY_DESCRIPTOR_RELATIVE none = {};
        // All offsets stay 0, and the flag for a DACL is not set. In Windows an absent DACL allows
        // everyone, while one that is present but empty allows no one, so the flag must stay off.
        none.Revision = SECURITY_DESCRIPTOR_REVISION;
        none.Control = SE_SELF_RELATIVE;
        bytes.assign(reinterpret_cast<const uint8_t*>(&none), reinterpret_cast<const uint8_t*>(&none) + sizeof(none));
    }
    *LengthNeeded = static_cast<ULONG>(bytes.size());
    // Unlike the key and value records, a descriptor is copied whole or not at all.
    if (Length < bytes.size()) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(SecurityDescriptor, bytes.data(), bytes.size());
    return STATUS_SUCCESS;
}

NTSTATUS ZwFlushKey(HANDLE KeyHandle)
{
    NTSTATUS status;
    if (CallEntry("ZwFlushKey", &status)) return status;
    std::shared_ptr<HandleObject> holder;
    KeyObject* h;
    status = ReferenceKey(KeyHandle, &holder, &h);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> lk(h->registry().mu);
    // Nothing is ever written to disk: a flushed key is one that still exists.
    return h->key().deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                    PULONG ResultLength)
{
    NTSTATUS status;
    if (CallEntry("ZwQueryKey", &status)) return status;
    if (ResultLength == nullptr || (KeyInformation == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<HandleObject> holder;
    KeyObject* h;
    status = ReferenceKey(KeyHandle, &holder, &h);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> lk(h->registry().mu);
    if (h->key().deleted) return STATUS_KEY_DELETED;
    return QueryKeyRecord(h->key(), KeyInformationClass, false, KeyInformation, Length, ResultLength);
}

// Index counts in upper-cased name order, not in order of creation. Deleting a subkey moves the
// later ones down, so a loop that deletes as it goes should keep asking for index 0.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength)
{
    NTSTATUS status;
    if (CallEntry("ZwEnumerateKey", &status)) return status;
    if (ResultLength == nullptr || (KeyInformation == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<HandleObject> holder;
    KeyObject* h;
    status = ReferenceKey(KeyHandle, &holder, &h);
    if (!NT_SUCCESS(status)) return status;
    // Tested before the key's state and the index, so a wrong class is reported even when there
    // are no more entries.
    if (KeyInformationClass != KeyBasicInformation && KeyInformationClass != KeyNodeInformation &&
        KeyInformationClass != KeyFullInformation)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lk(h->registry().mu);
    Key& k = h->key();
    if (k.deleted) return STATUS_KEY_DELETED;
    if (Index >= k.subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    // A map has no direct access by position, so each call steps from the start. Index is known to
    // be in range here.
    auto it = std::next(k.subkeys.begin(), Index);
    return QueryKeyRecord(*it->second, KeyInformationClass, true, KeyInformation, Length, ResultLength);
}

// An empty name reads the default value. Sizes are reported as the record helper describes, so a
// caller can ask first with a short buffer and then again with the length returned.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength)
{
    NTSTATUS status;
    if (CallEntry("ZwQueryValueKey", &status)) return status;
    if (ValueName == nullptr || ResultLength == nullptr || (KeyValueInformation == nullptr && Length != 0))
        return STATUS_INVALID_PARAMETER;
    std::shared_ptr<HandleObject> holder;
    KeyObject* h;
    status = ReferenceKey(KeyHandle, &holder, &h);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> lk(h->registry().mu);
    Key& k = h->key();
    if (k.deleted) return STATUS_KEY_DELETED;
    Value* v = k.FindValue(FromCounted(ValueName));
    if (v == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    return QueryValueRecord(*v, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

// Index counts in the order in which the values were first set. Setting an existing value again
// does not move it; deleting one shifts those after it down.
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength)
{
    NTSTATUS status;
    if (CallEntry("ZwEnumerateValueKey", &status)) return status;
    if (ResultLength == nullptr || (KeyValueInformation == nullptr && Length != 0)) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<HandleObject> holder;
    KeyObject* h;
    status = ReferenceKey(KeyHandle, &holder, &h);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> lk(h->registry().mu);
    Key& k = h->key();
    if (k.deleted) return STATUS_KEY_DELETED;
    if (Index >= k.values.size()) return STATUS_NO_MORE_ENTRIES;
    return QueryValueRecord(k.values[Index], KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

// Creates a value or replaces its type and data together. The bytes are stored as given: no
// terminator is added, and the size is not compared with the type.
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize)
{
    UNREFERENCED_PARAMETER(TitleIndex);
    NTSTATUS status;
    if (CallEntry("ZwSetValueKey", &status)) return status;
    if (ValueName == nullptr || (Data == nullptr && DataSize != 0)) return STATUS_INVALID_PARAMETER;
    if (ValueName->Length % sizeof(WCHAR) != 0) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<HandleObject> holder;
    KeyObject* h;
    status = ReferenceKey(KeyHandle, &holder, &h);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> lk(h->registry().mu);
    Key& k = h->key();
    if (k.deleted) return STATUS_KEY_DELETED;
    std::u16string name = FromCounted(ValueName);
    Value* v = k.FindValue(name);
    if (v == nullptr) {
        k.values.push_back(Value{name, REG_NONE, {}});
        v = &k.values.back();
    }
    v->type = Type;
    auto* bytes = static_cast<const uint8_t*>(Data);
    // assign replaces the old contents and their size, so a shorter value leaves nothing of the
    // longer one behind. A null Data can reach this line only with a size of 0.
    v->data.assign(bytes, bytes + DataSize);
    k.last_write = h->registry().Now();
    return STATUS_SUCCESS;
}

// Searches by iterator instead of FindValue, because erase needs the position. The order of the
// remaining values is kept.
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    NTSTATUS status;
    if (CallEntry("ZwDeleteValueKey", &status)) return status;
    if (ValueName == nullptr) return STATUS_INVALID_PARAMETER;
    std::shared_ptr<HandleObject> holder;
    KeyObject* h;
    status = ReferenceKey(KeyHandle, &holder, &h);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard<std::mutex> lk(h->registry().mu);
    Key& k = h->key();
    if (k.deleted) return STATUS_KEY_DELETED;
    std::u16string name = FromCounted(ValueName);
    auto it = std::find_if(k.values.begin(), k.values.end(), [&](const Value& v) { return SameName(v.name, name); });
    if (it == k.values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    k.values.erase(it);
    k.last_write = h->registry().Now();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Rtl calls

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment)
{
    NTSTATUS status;
    if (CallEntry("RtlQueryRegistryValues", &status)) return status;
    if (QueryTable == nullptr) return STATUS_INVALID_PARAMETER;
    bool deletes = false;
    // A first pass over the whole table, so a malformed direct entry is refused before any key is
    // opened, any routine called or any memory filled.
    for (auto* e = QueryTable; !EndOfTable(*e); e++) {
        if ((e->Flags & RTL_QUERY_REGISTRY_DIRECT) && (e->Name == nullptr || e->EntryContext == nullptr))
            return STATUS_INVALID_PARAMETER;
        // One deleting entry widens the access asked for all keys of the run, since they are
        // opened before it is known which entry will use them.
        if (e->Flags & RTL_QUERY_REGISTRY_DELETE) deletes = true;
    }
    HANDLE top;
    bool owned;
    status = OpenRelative(RelativeTo, Path, deletes ? KEY_READ | KEY_SET_VALUE : KEY_READ, &top, &owned);
    if (!NT_SUCCESS(status)) {
        // The optional flag forgives a missing key and nothing else. No routine is called then,
        // and no defaults are delivered.
        if ((RelativeTo & RTL_REGISTRY_OPTIONAL) && status == STATUS_OBJECT_NAME_NOT_FOUND) return STATUS_SUCCESS;
        return status;
    }
    // The return address has to be taken in this function: in a helper it would name this code,
    // and not the driver, as the owner of pool allocated for strings.
    QueryRun run{Context, static_cast<const WCHAR*>(Environment), __builtin_return_address(0)};
    // The key that named values are read from. It is either the top key or the one open subkey;
    // entries later in the table go on using it until one changes it.
    HANDLE current = top;
    HANDLE subkey = nullptr;
    auto close_subkey = [&subkey]() {
        // Clearing the variable makes a second call harmless, which the final cleanup relies on.
        // The top key is never closed here.
        if (subkey != nullptr) ZwClose(subkey);
        subkey = nullptr;
    };
    status = STATUS_SUCCESS;
    for (auto* e = QueryTable; NT_SUCCESS(status) && !EndOfTable(*e); e++) {
        if (e->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
            close_subkey();
            current = top;
        }
        if (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            // The subkey is named relative to the top key, whatever was current.
            close_subkey();
            current = top;
            // Without a name the entry goes back to the top key, and a routine in it then runs for
            // the top key's own values.
            if (e->Name != nullptr) {
                status = OpenKeyPath(e->Name, top, deletes ? KEY_READ | KEY_SET_VALUE : KEY_READ, &subkey);
                if (!NT_SUCCESS(status)) break;
                current = subkey;
            }
            // A subkey entry with a routine is called for every value of the subkey.
            if (e->QueryRoutine != nullptr && !(e->Flags & RTL_QUERY_REGISTRY_DIRECT))
                status = QueryAllValues(current, *e, run);
            continue;
        }
        if (e->Name == nullptr) {
            // Reached for an entry that has a flag to change the key but no name and no routine,
            // such as a plain RTL_QUERY_REGISTRY_TOPKEY. Its work is already done.
            if (e->QueryRoutine == nullptr) continue;
            // Calls the routine once with no value at all, for a table that wants a step of its
            // own between the reads.
            if (e->Flags & RTL_QUERY_REGISTRY_NOVALUE)
                status = e->QueryRoutine(nullptr, REG_NONE, nullptr, 0, Context, e->EntryContext);
            else
                status = QueryAllValues(current, *e, run);
            continue;
        }
        status = QueryOneValue(current, *e, run);
    }
    close_subkey();
    // Reached on success and on failure alike, so an error in a routine leaks no handle. A key
    // handed in by the caller stays open.
    if (owned) ZwClose(top);
    return status;
}

// Opens the key, sets the value and closes the key again. The key must already exist; unlike the
// value, it is not created.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength)
{
    NTSTATUS status;
    if (CallEntry("RtlWriteRegistryValue", &status)) return status;
    if (ValueName == nullptr) return STATUS_INVALID_PARAMETER;
    HANDLE key;
    bool owned;
    status = OpenRelative(RelativeTo, Path, KEY_SET_VALUE, &key, &owned);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(ValueName);
    name.Length = name.MaximumLength = static_cast<USHORT>(WideLength(ValueName) * sizeof(WCHAR));
    status = ZwSetValueKey(key, &name, 0, ValueType, ValueData, ValueLength);
    if (owned) ZwClose(key);
    return status;
}

// The counterpart of RtlWriteRegistryValue, with the same rules for the key. A value that is not
// there is reported as STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    NTSTATUS status;
    if (CallEntry("RtlDeleteRegistryValue", &status)) return status;
    if (ValueName == nullptr) return STATUS_INVALID_PARAMETER;
    HANDLE key;
    bool owned;
    status = OpenRelative(RelativeTo, Path, KEY_SET_VALUE, &key, &owned);
    if (!NT_SUCCESS(status)) return status;
    UNICODE_STRING name;
    name.Buffer = const_cast<PWSTR>(ValueName);
    name.Length = name.MaximumLength = static_cast<USHORT>(WideLength(ValueName) * sizeof(WCHAR));
    status = ZwDeleteValueKey(key, &name);
    if (owned) ZwClose(key);
    return status;
}

// Builds the full path itself instead of using OpenRelative, which can only open. The work is done
// by ZwCreateKey, so an existing key counts as success and missing keys above the last name are an
// error.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    NTSTATUS status;
    if (CallEntry("RtlCreateRegistryKey", &status)) return status;
    // With a handle, the path argument would be that handle and no name would be left for the key
    // to create.
    if (RelativeTo & RTL_REGISTRY_HANDLE) return STATUS_INVALID_PARAMETER;
    const char16_t* base = RelativeRoot(RelativeTo & ~RTL_REGISTRY_OPTIONAL);
    if (base == nullptr || Path == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string full(base);
    if (!full.empty()) full += kSeparator;
    full += Path;
    UNICODE_STRING name;
    name.Buffer = full.data();
    name.Length = name.MaximumLength = static_cast<USHORT>(full.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    // No place is given for the disposition, so the caller cannot tell a new key from one that was
    // there. The handle served only to create the key and is closed at once.
    status = ZwCreateKey(&key, KEY_WRITE, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    if (NT_SUCCESS(status)) ZwClose(key);
    return status;
}

// Tests for a key by opening and closing it, so the status is that of the open: a missing key
// gives STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    NTSTATUS status;
    if (CallEntry("RtlCheckRegistryKey", &status)) return status;
    HANDLE key;
    bool owned;
    status = OpenRelative(RelativeTo, Path, KEY_READ, &key, &owned);
    if (NT_SUCCESS(status) && owned) ZwClose(key);
    return status;
}
