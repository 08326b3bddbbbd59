// The error log: packets that drivers allocate, fill and write, captured per machine.
#include "g7/errlog.h"

#include <map>
#include <mutex>

#include "core.h"
#include "g7/faults.h"
#include "g7/iomgr.h"
#include "g7/pool.h"
#include "g7/registry.h"

namespace g7 {

namespace {

// 'rEoI' shows as "IoEr".
constexpr ULONG kErrorLogTag = 'rEoI';

// Windows keeps the entry's object referenced until the entry is written; the names
// are taken when it is allocated, so a device deleted meanwhile is never read.
struct LiveEntry {
    // The length asked for at allocation, which Decode later takes as the bound for every read of
    // the entry.
    UCHAR size;
    std::string source;
    std::string object;
};

// One book serves all machines, and mu guards both levels of maps. An entry's key sits in live
// from allocation until it is written or freed, and a write turns it into a record.
struct ErrorLogBook {
    std::mutex mu;
    struct PerMachine {
        std::map<PVOID, LiveEntry> live;  // allocated, not yet written or freed
        std::vector<ErrorLogRecord> records;
    };
    std::map<MachineState*, PerMachine> machines;
};

ErrorLogBook& Book()
{
    // Allocated and not deleted, so code that runs during process exit can still use the book.
    static auto* book = new ErrorLogBook();
    return *book;
}

// Map keys are machine addresses, so the slot has to go with the machine. Otherwise a later
// machine at the same address would inherit its records.
void ForgetErrorLog(MachineState& m)
{
    ErrorLogBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.machines.erase(&m);
}

// Constructing the object below registers the hook during static initialization.
struct RegisterHooks {
    RegisterHooks() { RegisterMachineGoneHook(ForgetErrorLog); }
} register_hooks;

// Finding and erasing happen under one lock, so of two calls racing to write or free the same
// entry, one gets it and the other stops the machine. The lock is released on return, which lets
// IoWriteErrorLogEntry take it again.
LiveEntry TakeLiveEntry(PVOID entry, const char* call)
{
    ErrorLogBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    auto& per = book.machines[&CurrentState()];
    auto it = per.live.find(entry);
    if (it == per.live.end())
        BugCheck(kDriverVerifierIomanagerViolation,
                 "%s of %p, which is not an error log entry from IoAllocateErrorLogEntry (written or freed already?)",
                 call, entry);
    LiveEntry live = it->second;
    per.live.erase(it);
    return live;
}

// Keeps the part of the driver's name after its last backslash: \Driver\foo gives foo, and a name
// without a backslash is kept whole. DriverName.Length counts bytes, hence the division.
std::string DriverServiceName(PDRIVER_OBJECT driver)
{
    std::u16string name(driver->DriverName.Buffer != nullptr ? driver->DriverName.Buffer : u"",
                        driver->DriverName.Length / sizeof(WCHAR));
    size_t cut = name.rfind(u'\\');
    return Utf16ToUtf8(cut == std::u16string::npos ? name : name.substr(cut + 1));
}

std::string DriverObjectName(PDRIVER_OBJECT driver)
{
    return Utf16ToUtf8(std::u16string_view(driver->DriverName.Buffer != nullptr ? driver->DriverName.Buffer : u"",
                                           driver->DriverName.Length / sizeof(WCHAR)));
}

// Turns the raw entry into a record. Source, object and time are left for IoWriteErrorLogEntry to
// fill in.
ErrorLogRecord Decode(const uint8_t* bytes, size_t size)
{
    ErrorLogRecord r;
    IO_ERROR_LOG_PACKET p{};
    // An entry may be shorter than the packet structure. Fields past its end keep the zeros from
    // p's initialization, so they read as no strings and no dump data.
    memcpy(&p, bytes, size < sizeof(p) ? size : sizeof(p));
    r.major_function_code = p.MajorFunctionCode;
    r.retry_count = p.RetryCount;
    r.event_category = p.EventCategory;
    r.error_code = p.ErrorCode;
    r.unique_error_value = p.UniqueErrorValue;
    r.final_status = p.FinalStatus;
    r.sequence_number = p.SequenceNumber;
    r.io_control_code = p.IoControlCode;
    r.device_offset = p.DeviceOffset.QuadPart;
    r.packet.assign(bytes, bytes + size);
    size_t dump_begin = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData);
    size_t dump_end = dump_begin + p.DumpDataSize;
    // DumpDataSize is the driver's own number, so it is held to the entry's size. If the entry
    // ends before DumpData begins, the next test fails and dump_data stays empty.
    if (dump_end > size) dump_end = size;
    if (dump_end > dump_begin) r.dump_data.assign(bytes + dump_begin, bytes + dump_end);
    // Strings are read only from within the entry; one that runs past its end is cut.
    size_t at = p.StringOffset;
    // With StringOffset 48 in a 54-byte entry holding "AB" and its terminator, the reads are at
    // 48, 50 and 52. A second string claimed by NumberOfStrings would start at 54, where no whole
    // character fits, so the loop ends with one string.
    for (USHORT i = 0; i < p.NumberOfStrings && at + sizeof(WCHAR) <= size; i++) {
        std::u16string s;
        WCHAR c;
        while (at + sizeof(WCHAR) <= size) {
            // Copied rather than read through a pointer because the offset may be odd.
            memcpy(&c, bytes + at, sizeof(c));
            at += sizeof(WCHAR);
            if (c == 0) break;
            s += c;
        }
        r.strings.push_back(Utf16ToUtf8(s));
    }
    return r;
}

LiveEntry Describe(PVOID io_object, CSHORT type, UCHAR size)
{
    LiveEntry live{size, {}, {}};
    if (type == IO_TYPE_DEVICE) {
        auto* device = static_cast<PDEVICE_OBJECT>(io_object);
        live.source = DriverServiceName(device->DriverObject);
        live.object = DeviceName(device);
        // A device without a name is reported under its driver's object name.
        if (live.object.empty()) live.object = DriverObjectName(device->DriverObject);
    } else {
        auto* driver = static_cast<PDRIVER_OBJECT>(io_object);
        live.source = DriverServiceName(driver);
        live.object = DriverObjectName(driver);
    }
    return live;
}

}  // namespace

// Returns a copy made under the lock, so later writes do not disturb the caller's list. A machine
// that has logged nothing gives an empty one.
std::vector<ErrorLogRecord> ErrorLogRecords(Machine& machine)
{
    ErrorLogBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    return book.machines[&machine.state()].records;
}

void ClearErrorLog(Machine& machine)
{
    // Only written records go. Entries still in live stay there and can be written or freed
    // afterwards.
    ErrorLogBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.machines[&machine.state()].records.clear();
}

std::string ErrorLogText(const ErrorLogRecord& record)
{
    // Indexed by the top two bits of the error code, the NTSTATUS severity, so four names cover
    // every value. Success and informational codes share a level. For example, 0xC0040001 gives
    // index 3, Error, and event ID 1 from its low 16 bits.
    static const char* const kLevels[] = {"Information", "Information", "Warning", "Error"};
    char line[160];
    std::string text;
    text += "Source: " + record.source + "\n";
    snprintf(line, sizeof(line), "Event ID: %u\nLevel: %s\nCategory: %u\n",
             static_cast<ULONG>(record.error_code) & 0xFFFF, kLevels[static_cast<ULONG>(record.error_code) >> 30],
             record.event_category);
    text += line;
    text += "Description: the following information was included with the event:\n";
    // Names and strings are appended directly, not through line, so their length is not limited by
    // that buffer.
    text += record.object + "\n";
    for (auto& s : record.strings) text += s + "\n";
    // The data an event viewer shows is the packet up to the end of its dump data.
    size_t data_size = FIELD_OFFSET(IO_ERROR_LOG_PACKET, DumpData) + record.dump_data.size();
    if (data_size > record.packet.size()) data_size = record.packet.size();
    text += "Data (words):\n";
    for (size_t offset = 0; offset < data_size; offset += 16) {
        snprintf(line, sizeof(line), "%04zx:", offset);
        text += line;
        // Four words to a row, and trailing bytes short of a word are not shown. A data size of 44
        // gives rows 0000, 0010 and 0020, the last with three words.
        for (size_t w = offset; w < offset + 16 && w + 4 <= data_size; w += 4) {
            ULONG word;
            memcpy(&word, record.packet.data() + w, sizeof(word));
            snprintf(line, sizeof(line), " %08x", word);
            text += line;
        }
        text += "\n";
    }
    return text;
}

}  // namespace g7

using namespace g7;

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
    if (IoObject == nullptr) return nullptr;
    // Both objects begin with their type; a driver object is not aligned as a device is.
    CSHORT type;
    memcpy(&type, IoObject, sizeof(type));
    // This comes before the size test, so a wrong object stops the machine even when the size
    // alone would have returned null.
    if (type != IO_TYPE_DEVICE && type != IO_TYPE_DRIVER)
        BugCheck(kDriverVerifierIomanagerViolation,
                 "IoAllocateErrorLogEntry for %p, which is neither a device nor a driver object", IoObject);
    if (EntrySize > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
    PVOID entry = PoolAllocate(false, EntrySize, kErrorLogTag, true, "IoAllocateErrorLogEntry",
                               __builtin_return_address(0));
    if (entry == nullptr) return nullptr;
    // Names are read before the lock is taken, and the entry is in live before the driver receives
    // its address, so a write straight after finds it.
    LiveEntry live = Describe(IoObject, type, EntrySize);
    ErrorLogBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.machines[&CurrentState()].live[entry] = std::move(live);
    return entry;
}

void IoWriteErrorLogEntry(PVOID ElEntry)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoWriteErrorLogEntry");
    // The entry leaves live first, so a repeated write stops here before the memory is touched.
    // Decoding has to come before PoolFree because it reads the entry itself.
    LiveEntry live = TakeLiveEntry(ElEntry, "IoWriteErrorLogEntry");
    ErrorLogRecord record = Decode(static_cast<const uint8_t*>(ElEntry), live.size);
    record.source = std::move(live.source);
    record.object = std::move(live.object);
    Clock& clock = *CurrentState().clock;
    // Boot time plus the machine clock's current reading, so the stamp is the time of the write,
    // not of the allocation.
    record.time = clock.boot_system_time() + clock.Now();
    PoolFree(ElEntry, kErrorLogTag, __builtin_return_address(0));
    ErrorLogBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.machines[&CurrentState()].records.push_back(std::move(record));
}

void IoFreeErrorLogEntry(PVOID ElEntry)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "IoFreeErrorLogEntry");
    // The names taken at allocation are discarded and no record is made. The call still matters
    // for its check that the entry is live.
    TakeLiveEntry(ElEntry, "IoFreeErrorLogEntry");
    PoolFree(ElEntry, kErrorLogTag, __builtin_return_address(0));
}
