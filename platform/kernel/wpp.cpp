// The WPP stand-in, the in-flight recorder and DbgPrint: one trace sink per machine.
//
// Messages are formatted before the sink's lock is taken, so a %!NAME! conversion may
// do what it likes; under the lock only the ring is touched. The lock is a host mutex
// even though tracing runs at any IRQL: nothing that holds it can be interrupted by
// other kernel code on the same host thread, and it is never held across a call out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <strings.h>

#include "core.h"
#include "g7/faults.h"
#include "g7/format.h"
#include "g7/pool.h"
#include "g7/trace.h"
#include "wppstub.h"

using namespace g7;

namespace {

// Keeps a bounded trace log for each simulated machine and the bookkeeping for WPP drivers and
// recorder logs. WPP messages pass the flag and level gate in Enabled and then reach Record; debug
// prints go to Record directly. Record formats the text, finds the machine's TraceSink through
// SinkOf, numbers and stores the record under the sink's lock, and echoes it to stderr if G7_TRACE
// asks for that. The simulation interface reads and adjusts the same sink. A sink is created on
// first use and destroyed by a hook when its machine goes.
constexpr ULONG kRecorderLogTag = 'RppW';
constexpr ULONG kRecorderLogMagic = 0x4C524657;  // "WFRL"

}  // namespace

// A recorder log lives in pool memory so that an undeleted one is a leak of its tag.
struct RECORDER_LOG__ {
    ULONG magic;
    ULONG total_buffer_size;
    ULONG error_partition_size;
    CHAR identifier[RECORDER_LOG_IDENTIFIER_MAX_CHARS];
};

namespace {

// State of one machine. Everything except the two atomics is guarded by mu.
struct TraceSink {
    std::mutex mu;
    std::deque<TraceRecord> ring;
    size_t capacity = kDefaultTraceCapacity;
    // Advances for each record, including those refused at capacity zero, so a gap in the stored
    // numbers shows that records were lost.
    uint64_t next_sequence = 0;
    uint64_t dropped = 0;
    std::vector<WppDriver> drivers;
    // Holds pointers only: destroying the sink does not free the logs, which belong to the pool.
    std::vector<RECORDER_LOG> logs;
    RECORDER_LOG__ default_log{};
    // Read on every gate check without the lock.
    std::atomic<ULONG> enabled_flags{0xffffffffu};
    std::atomic<UCHAR> enabled_level{TRACE_LEVEL_VERBOSE};
};

// Maps each machine to its sink. The sinks sit behind unique_ptr, so their addresses survive a
// rehash of the map; the per-thread caches and the default log pointers handed to drivers depend
// on that.
struct SinkBook {
    std::mutex mu;
    std::unordered_map<MachineState*, std::unique_ptr<TraceSink>> sinks;
    // Moves on whenever a machine goes, so a thread's cached sink is looked up again.
    std::atomic<uint64_t> generation{0};
};

SinkBook& Book()
{
    // Built on first use, so registration during static initialization works in whatever order the
    // files are set up. It is never deleted, so it also outlives static destructors.
    static auto* book = new SinkBook();
    return *book;
}

// Destroys the sink, its ring and its mutex. No thread may still be tracing for this machine,
// because the cached path in SinkOf uses the sink without holding the book's lock.
void SinkMachineGone(MachineState& m)
{
    SinkBook& book = Book();
    std::lock_guard<std::mutex> lk(book.mu);
    book.sinks.erase(&m);
    book.generation.fetch_add(1);
}

// Declared ahead because the static registration object below needs its address.
std::vector<VerifierFinding> TracingLeftOn(MachineState& m);

struct RegisterHooks {
    RegisterHooks()
    {
        RegisterMachineGoneHook(SinkMachineGone);
        RegisterShutdownCheck(TracingLeftOn);
    }
} register_hooks;

// Finds or creates the sink of a machine. Each thread remembers the last one it used, so repeated
// traces for one machine skip the book's lock; a thread that alternates between machines takes the
// lock at each switch.
TraceSink& SinkOf(MachineState& m)
{
    struct Cached {
        MachineState* machine = nullptr;
        uint64_t generation = 0;
        TraceSink* sink = nullptr;
    };
    thread_local Cached cached;
    SinkBook& book = Book();
    // Read before the map lookup on purpose. If a machine goes in between, the cache is stored
    // with the older number and the next call merely looks the sink up again.
    uint64_t generation = book.generation.load(std::memory_order_acquire);
    // The address alone is not enough: a new machine may be allocated where a destroyed one was,
    // and the cached sink would then dangle.
    if (cached.machine == &m && cached.generation == generation) return *cached.sink;
    std::lock_guard<std::mutex> lk(book.mu);
    auto& sink = book.sinks[&m];
    if (!sink) {
        sink = std::make_unique<TraceSink>();
        // The default log is part of the sink and never comes from the pool, so it is set up here
        // by hand. Its error partition size stays zero.
        sink->default_log.magic = kRecorderLogMagic;
        sink->default_log.total_buffer_size = RECORDER_LOG_DEFAULT_TOTAL_BUFFER_SIZE;
        memcpy(sink->default_log.identifier, "WppDefault", sizeof("WppDefault"));
    }
    cached = {&m, generation, sink.get()};
    return *sink;
}

// Shutdown check that yields one finding for each driver still registered. The list is emptied
// afterwards, so a second check does not report the same drivers again.
std::vector<VerifierFinding> TracingLeftOn(MachineState& m)
{
    std::vector<VerifierFinding> findings;
    TraceSink& sink = SinkOf(m);
    std::lock_guard<std::mutex> lk(sink.mu);
    for (const WppDriver& d : sink.drivers) {
        char text[160];
        snprintf(text, sizeof(text), "driver object %p initialized WPP tracing and never called WPP_CLEANUP",
                 d.driver_object);
        findings.push_back({"wpp", text});
    }
    sink.drivers.clear();
    return findings;
}

// ---------------------------------------------------------------------------
// stderr echo

// -1: no echo; else the highest level echoed.
int EchoLevel()
{
    static const int level = [] {
        const char* v = getenv("G7_TRACE");
        if (v == nullptr) return -1;
        static const struct {
            const char* name;
            int level;
        } names[] = {{"critical", 1}, {"fatal", 1}, {"error", 2},   {"warning", 3},
                     {"info", 4},     {"information", 4}, {"verbose", 5}};
        for (auto& n : names)
            if (strcasecmp(v, n.name) == 0) return n.level;
        // Only a single digit counts as a number: \"3\" gives 3, while \"12\" falls through to
        // 255.
        if (v[0] >= '0' && v[0] <= '9' && v[1] == '\0') return v[0] - '0';
        // A value that is set but not recognized echoes everything, since no UCHAR level exceeds
        // 255.
        return 255;
    }();
    return level;
}

const char* LevelName(UCHAR level)
{
    switch (level) {
    case TRACE_LEVEL_NONE: return "NONE";
    case TRACE_LEVEL_CRITICAL: return "CRITICAL";
    case TRACE_LEVEL_ERROR: return "ERROR";
    case TRACE_LEVEL_WARNING: return "WARNING";
    case TRACE_LEVEL_INFORMATION: return "INFO";
    case TRACE_LEVEL_VERBOSE: return "VERBOSE";
    default: return "LEVEL?";
    }
}

void Echo(const MachineState& m, const TraceRecord& r)
{
    // Lower numbers are more severe. With G7_TRACE=warning the limit is 3, so an error at 2 is
    // shown and an information record at 4 is not.
    if (r.level > EchoLevel()) return;
    double seconds = static_cast<double>(r.time) / kTicksPerSecond;
    // Most messages end in their own newline: one line each on the terminal.
    size_t length = r.text.size();
    while (length > 0 && (r.text[length - 1] == '\n' || r.text[length - 1] == '\r')) length--;
    // The precision argument of %.*s must be an int. Only the echo is trimmed; the stored text
    // keeps its newline.
    const int shown = static_cast<int>(length);
    // Debug prints are recorded without a function, and so without a useful flag or line; they get
    // the shorter form.
    if (r.function.empty()) {
        fprintf(stderr, "[%s %.6f cpu%d] %s %.*s\n", m.config.name.c_str(), seconds, r.processor, LevelName(r.level),
                shown, r.text.c_str());
    } else {
        fprintf(stderr, "[%s %.6f cpu%d] %s 0x%08X %s:%d %.*s\n", m.config.name.c_str(), seconds, r.processor,
                LevelName(r.level), r.flag, r.function.c_str(), r.line, shown, r.text.c_str());
    }
}

// ---------------------------------------------------------------------------
// %!NAME! conversions

struct Conversion {
    // Room for 31 characters and the terminator; RegisterTraceConversion enforces this.
    char name[32];
    TraceConversion convert;
};

// The table is a fixed array so that entries never move while a formatter is reading them.
constexpr size_t kMaxConversions = 64;

// Published entries never change, so the formatter reads them without a lock.
struct ConversionTable {
    std::mutex mu;
    Conversion entries[kMaxConversions];
    // Number of published entries. It is stored with release after an entry is filled in and
    // loaded with acquire by readers, so a reader that sees the new count also sees the whole
    // entry.
    std::atomic<size_t> count{0};
};

ConversionTable& Conversions()
{
    static auto* table = new ConversionTable();
    return *table;
}

// Looks up a conversion by name for the formatter. The argument list comes by pointer so that what
// the conversion consumes is also consumed for the rest of the format. An unknown name returns
// false with no argument taken.
bool ConvertTraceType(void*, std::string_view name, va_list* args, std::string* text)
{
    ConversionTable& table = Conversions();
    size_t n = table.count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; i++) {
        if (name == table.entries[i].name) {
            table.entries[i].convert(args, text);
            return true;
        }
    }
    return false;
}

const FormatExtension kTraceExtension{ConvertTraceType, nullptr};

// Takes exactly one LONG from the list; a converter that read another type or number of arguments
// would misalign the conversions after it.
void ConvertStatus(va_list* args, std::string* text) { *text += NtStatusText(va_arg(*args, LONG)); }
void ConvertHresult(va_list* args, std::string* text) { *text += HresultText(va_arg(*args, LONG)); }

// Registers the built-in conversions during static initialization. A later registration under
// either name is a bug check.
struct RegisterConversions {
    RegisterConversions()
    {
        RegisterTraceConversion("STATUS", ConvertStatus);
        RegisterTraceConversion("HRESULT", ConvertHresult);
    }
} register_conversions;

// ---------------------------------------------------------------------------
// Recording

void Record(ULONG flag, UCHAR level, const char* function, int line, const char* format, va_list args)
{
    _KTHREAD* t = CurrentThread();
    MachineState& m = *t->machine;
    char text[kTraceTextLimit + 1];
    FormatOptions options;
    options.extension = &kTraceExtension;
    FormatV(text, sizeof(text), format, args, options);

    // Flag, level and position are fixed here, but the sequence is a placeholder until the lock is
    // held. The time is taken before the lock, so records of two threads may be stored in an order
    // that differs from their times.
    TraceRecord r{0, m.clock->Now(), t->processor, flag, level, function ? function : "", line, text};
    TraceSink& sink = SinkOf(m);
    // The record moves into the ring unless it is echoed after.
    const bool echo = EchoLevel() >= 0;
    {
        std::lock_guard<std::mutex> lk(sink.mu);
        // Numbered under the same lock that appends the record, so ring order and sequence order
        // agree.
        r.sequence = sink.next_sequence++;
        // Capacity zero needs its own branch: the loop below would otherwise go on popping an
        // empty ring. Such a record counts as dropped but can still be echoed.
        if (sink.capacity == 0) {
            sink.dropped++;
        } else {
            // Makes room before the push. At a capacity of 3 with 3 stored, the oldest goes,
            // dropped rises by one and the new record brings the size back to 3.
            while (sink.ring.size() >= sink.capacity) {
                sink.ring.pop_front();
                sink.dropped++;
            }
            if (echo)
                sink.ring.push_back(r);
            else
                sink.ring.push_back(std::move(r));
        }
    }
    // Done after the lock is released, so slow terminal output does not hold up other tracing
    // threads. Their lines may therefore appear out of sequence.
    if (echo) Echo(m, r);
}

// One shared bit is enough. With enabled flags 0x5, a message with flag 0x4 or 0x6 passes and one
// with 0x2 does not. Flag zero is held back by the level alone.
bool Enabled(TraceSink& sink, ULONG flag, UCHAR level)
{
    if (level > sink.enabled_level.load(std::memory_order_relaxed)) return false;
    return flag == 0 || (flag & sink.enabled_flags.load(std::memory_order_relaxed)) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver-facing calls

void g7_wpp_init_tracing(PVOID DriverObject, PCUNICODE_STRING RegistryPath, const GUID* ControlGuid)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "WPP_INIT_TRACING");
    WppDriver d{DriverObject, ControlGuid != NULL ? *ControlGuid : GUID{}, {}};
    if (RegistryPath != NULL && RegistryPath->Buffer != NULL)
        d.registry_path.assign(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    TraceSink& sink = SinkOf(CurrentState());
    std::lock_guard<std::mutex> lk(sink.mu);
    for (WppDriver& existing : sink.drivers) {
        if (existing.driver_object == DriverObject) {
            existing = d;
            return;
        }
    }
    sink.drivers.push_back(d);
}

// Removes the entry that the shutdown check would report. A driver object that was never
// registered is ignored. Removing the last one also makes the default recorder log unavailable.
void g7_wpp_cleanup(PVOID DriverObject)
{
    CheckIrqlAtMost(PASSIVE_LEVEL, "WPP_CLEANUP");
    TraceSink& sink = SinkOf(CurrentState());
    std::lock_guard<std::mutex> lk(sink.mu);
    for (auto it = sink.drivers.begin(); it != sink.drivers.end(); ++it) {
        if (it->driver_object == DriverObject) {
            sink.drivers.erase(it);
            // The erase invalidated the iterator, so the loop must not go on; init keeps at most
            // one entry per driver object.
            return;
        }
    }
}

BOOLEAN g7_wpp_enabled(ULONG Flag, UCHAR Level) { return Enabled(SinkOf(CurrentState()), Flag, Level); }

void g7_wpp_trace_v(ULONG Flag, UCHAR Level, const char* Function, int Line, const char* Format, va_list Args)
{
    // Checked before any formatting, so a disabled message costs no conversion calls and reads
    // none of its arguments.
    if (!Enabled(SinkOf(CurrentState()), Flag, Level)) return;
    Record(Flag, Level, Function, Line, Format, Args);
}

void g7_wpp_trace(ULONG Flag, UCHAR Level, const char* Function, int Line, const char* Format, ...)
{
    va_list args;
    va_start(args, Format);
    g7_wpp_trace_v(Flag, Level, Function, Line, Format, args);
    va_end(args);
}

// ---------------------------------------------------------------------------
// Debug prints: DbgPrint is the default component at the information level, as on
// Windows; DbgPrintEx levels 0-3 map onto error, warning, verbose and information.

namespace {

// Accepts a level number or a bit mask. Numbers from 4 to 31 have no case of their own and become
// information.
UCHAR DbgPrintTraceLevel(ULONG level)
{
    if (level > 31) {
        // A mask: its lowest bit gives the level.
        level = static_cast<ULONG>(__builtin_ctz(level));
    }
    switch (level) {
    case DPFLTR_ERROR_LEVEL: return TRACE_LEVEL_ERROR;
    case DPFLTR_WARNING_LEVEL: return TRACE_LEVEL_WARNING;
    case DPFLTR_TRACE_LEVEL: return TRACE_LEVEL_VERBOSE;
    default: return TRACE_LEVEL_INFORMATION;
    }
}

}  // namespace

// Goes straight to Record, so SetTraceEnabled does not silence it. The null function marks it as a
// debug print for Echo.
ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    Record(0, TRACE_LEVEL_INFORMATION, nullptr, 0, Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    UNREFERENCED_PARAMETER(ComponentId);
    va_list args;
    va_start(args, Format);
    Record(0, DbgPrintTraceLevel(Level), nullptr, 0, Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

// Uses up the caller's argument list; the caller still has to call va_end.
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list Args)
{
    UNREFERENCED_PARAMETER(ComponentId);
    Record(0, DbgPrintTraceLevel(Level), nullptr, 0, Format, Args);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// In-flight recorder

NTSTATUS WppRecorderLogCreate(const RECORDER_LOG_CREATE_PARAMS* CreateParams, RECORDER_LOG* RecorderLog)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "WppRecorderLogCreate");
    *RecorderLog = NULL;
    // An error partition as large as the whole buffer is accepted, a larger one is not. The output
    // handle is already null at this point, so each failing return leaves it null.
    if (CreateParams->Size != sizeof(RECORDER_LOG_CREATE_PARAMS) || CreateParams->TotalBufferSize == 0 ||
        CreateParams->ErrorPartitionSize > CreateParams->TotalBufferSize)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    // Injected failures come after the parameter check, so a malformed request reports
    // STATUS_INVALID_PARAMETER either way.
    if (ShouldFail("WppRecorderLogCreate", &status)) return status;
    auto* log = static_cast<RECORDER_LOG__*>(
        PoolAllocate(false, sizeof(RECORDER_LOG__), kRecorderLogTag, true, nullptr, __builtin_return_address(0)));
    if (log == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    log->magic = kRecorderLogMagic;
    log->total_buffer_size = CreateParams->TotalBufferSize;
    log->error_partition_size = CreateParams->ErrorPartitionSize;
    memcpy(log->identifier, CreateParams->LogIdentifier, sizeof(log->identifier));
    // The copy takes the whole array, which may have no terminator; readers treat the identifier
    // as a string, so the last character is given up for one.
    log->identifier[RECORDER_LOG_IDENTIFIER_MAX_CHARS - 1] = '\0';
    TraceSink& sink = SinkOf(CurrentState());
    {
        std::lock_guard<std::mutex> lk(sink.mu);
        // The log is complete before it is listed, because RecorderLogs may read its fields as
        // soon as the lock is free.
        sink.logs.push_back(log);
    }
    *RecorderLog = log;
    return STATUS_SUCCESS;
}

// Unlinks the log under the sink's lock and only then frees it, so RecorderLogs cannot find a log
// whose memory is gone. A log must be deleted on the machine that created it, as only that
// machine's list is searched.
void WppRecorderLogDelete(RECORDER_LOG RecorderLog)
{
    CheckIrqlAtMost(DISPATCH_LEVEL, "WppRecorderLogDelete");
    TraceSink& sink = SinkOf(CurrentState());
    {
        std::lock_guard<std::mutex> lk(sink.mu);
        // Compares the pointer without reading through it, so a stale or foreign handle is
        // reported instead of dereferenced. The default log is never in this list, so deleting it
        // always ends in the bug check.
        auto it = std::find(sink.logs.begin(), sink.logs.end(), RecorderLog);
        if (it == sink.logs.end()) {
            BugCheck(kDriverVerifierDetectedViolation, "WppRecorderLogDelete of %p, which is not a live recorder log%s",
                     static_cast<void*>(RecorderLog),
                     RecorderLog == &sink.default_log ? " (it is the default log)" : "");
        }
        sink.logs.erase(it);
    }
    RecorderLog->magic = 0;
    PoolFree(RecorderLog, kRecorderLogTag, __builtin_return_address(0));
}

// Null until a driver has initialized tracing, and null again once the last one has cleaned up.
// The log itself lives as long as the sink, so the pointer is not to be freed by the caller.
RECORDER_LOG WppRecorderLogGetDefault(void)
{
    TraceSink& sink = SinkOf(CurrentState());
    std::lock_guard<std::mutex> lk(sink.mu);
    return sink.drivers.empty() ? NULL : &sink.default_log;
}

BOOLEAN WppRecorderIsDefaultLogAvailable(void) { return WppRecorderLogGetDefault() != NULL; }

// ---------------------------------------------------------------------------
// Status names

namespace {

struct ValueName {
    ULONG value;
    const char* name;
};

// The # operator takes the argument as it is spelled, before macro expansion, so the table holds
// the symbolic name next to its value.
#define G7_STATUS_NAME(s) {static_cast<ULONG>(s), #s}
// Where two names share a value the first one listed is printed.
const ValueName kStatusNames[] = {
    G7_STATUS_NAME(STATUS_SUCCESS),
    G7_STATUS_NAME(STATUS_WAIT_1),
    G7_STATUS_NAME(STATUS_WAIT_63),
    G7_STATUS_NAME(STATUS_ABANDONED_WAIT_0),
    G7_STATUS_NAME(STATUS_USER_APC),
    G7_STATUS_NAME(STATUS_ALERTED),
    G7_STATUS_NAME(STATUS_TIMEOUT),
    G7_STATUS_NAME(STATUS_PENDING),
    G7_STATUS_NAME(STATUS_REPARSE),
    G7_STATUS_NAME(STATUS_MORE_ENTRIES),
    G7_STATUS_NAME(STATUS_NOT_ALL_ASSIGNED),
    G7_STATUS_NAME(STATUS_SOME_NOT_MAPPED),
    G7_STATUS_NAME(STATUS_BUFFER_ALL_ZEROS),
    G7_STATUS_NAME(STATUS_OBJECT_NAME_EXISTS),
    G7_STATUS_NAME(STATUS_EVENT_DONE),
    G7_STATUS_NAME(STATUS_GUARD_PAGE_VIOLATION),
    G7_STATUS_NAME(STATUS_DATATYPE_MISALIGNMENT),
    G7_STATUS_NAME(STATUS_BREAKPOINT),
    G7_STATUS_NAME(STATUS_BUFFER_OVERFLOW),
    G7_STATUS_NAME(STATUS_NO_MORE_FILES),
    G7_STATUS_NAME(STATUS_NO_MORE_ENTRIES),
    G7_STATUS_NAME(STATUS_DEVICE_BUSY),
    G7_STATUS_NAME(STATUS_UNSUCCESSFUL),
    G7_STATUS_NAME(STATUS_NOT_IMPLEMENTED),
    G7_STATUS_NAME(STATUS_INVALID_INFO_CLASS),
    G7_STATUS_NAME(STATUS_INFO_LENGTH_MISMATCH),
    G7_STATUS_NAME(STATUS_ACCESS_VIOLATION),
    G7_STATUS_NAME(STATUS_INVALID_HANDLE),
    G7_STATUS_NAME(STATUS_INVALID_PARAMETER),
    G7_STATUS_NAME(STATUS_NO_SUCH_DEVICE),
    G7_STATUS_NAME(STATUS_INVALID_DEVICE_REQUEST),
    G7_STATUS_NAME(STATUS_END_OF_FILE),
    G7_STATUS_NAME(STATUS_NO_MEMORY),
    G7_STATUS_NAME(STATUS_ACCESS_DENIED),
    G7_STATUS_NAME(STATUS_BUFFER_TOO_SMALL),
    G7_STATUS_NAME(STATUS_OBJECT_TYPE_MISMATCH),
    G7_STATUS_NAME(STATUS_OBJECT_NAME_INVALID),
    G7_STATUS_NAME(STATUS_OBJECT_NAME_NOT_FOUND),
    G7_STATUS_NAME(STATUS_OBJECT_NAME_COLLISION),
    G7_STATUS_NAME(STATUS_OBJECT_PATH_NOT_FOUND),
    G7_STATUS_NAME(STATUS_DATA_OVERRUN),
    G7_STATUS_NAME(STATUS_MUTANT_NOT_OWNED),
    G7_STATUS_NAME(STATUS_SEMAPHORE_LIMIT_EXCEEDED),
    G7_STATUS_NAME(STATUS_DELETE_PENDING),
    G7_STATUS_NAME(STATUS_INSUFFICIENT_RESOURCES),
    G7_STATUS_NAME(STATUS_DEVICE_NOT_READY),
    G7_STATUS_NAME(STATUS_INVALID_PARAMETER_MIX),
    G7_STATUS_NAME(STATUS_IO_TIMEOUT),
    G7_STATUS_NAME(STATUS_NOT_SUPPORTED),
    G7_STATUS_NAME(STATUS_REMOTE_RESOURCES),
    G7_STATUS_NAME(STATUS_DUPLICATE_NAME),
    G7_STATUS_NAME(STATUS_INVALID_NETWORK_RESPONSE),
    G7_STATUS_NAME(STATUS_UNEXPECTED_NETWORK_ERROR),
    G7_STATUS_NAME(STATUS_REQUEST_NOT_ACCEPTED),
    G7_STATUS_NAME(STATUS_INTERNAL_ERROR),
    G7_STATUS_NAME(STATUS_INVALID_PARAMETER_1),
    G7_STATUS_NAME(STATUS_INVALID_PARAMETER_2),
    G7_STATUS_NAME(STATUS_INVALID_PARAMETER_3),
    G7_STATUS_NAME(STATUS_INVALID_PARAMETER_4),
    G7_STATUS_NAME(STATUS_CANCELLED),
    G7_STATUS_NAME(STATUS_DEVICE_DOES_NOT_EXIST),
    G7_STATUS_NAME(STATUS_INVALID_BUFFER_SIZE),
    G7_STATUS_NAME(STATUS_LOCAL_DISCONNECT),
    G7_STATUS_NAME(STATUS_REMOTE_DISCONNECT),
    G7_STATUS_NAME(STATUS_CONNECTION_INVALID),
    G7_STATUS_NAME(STATUS_CONNECTION_REFUSED),
    G7_STATUS_NAME(STATUS_CONNECTION_RESET),
    G7_STATUS_NAME(STATUS_CONNECTION_ABORTED),
    G7_STATUS_NAME(STATUS_CONNECTION_DISCONNECTED),
    G7_STATUS_NAME(STATUS_CONNECTION_ACTIVE),
    G7_STATUS_NAME(STATUS_ADDRESS_ALREADY_EXISTS),
    G7_STATUS_NAME(STATUS_NETWORK_UNREACHABLE),
    G7_STATUS_NAME(STATUS_HOST_UNREACHABLE),
    G7_STATUS_NAME(STATUS_NOT_FOUND),
    G7_STATUS_NAME(STATUS_DRIVER_INTERNAL_ERROR),
    G7_STATUS_NAME(STATUS_INVALID_DEVICE_STATE),
    G7_STATUS_NAME(STATUS_DEVICE_REMOVED),
    G7_STATUS_NAME(STATUS_INTEGER_OVERFLOW),
    G7_STATUS_NAME(STATUS_NO_MATCH),
    G7_STATUS_NAME(STATUS_INVALID_ADDRESS),
    G7_STATUS_NAME(STATUS_RETRY),
    G7_STATUS_NAME(STATUS_TOO_MANY_COMMANDS),
    G7_STATUS_NAME(STATUS_PROCEDURE_NOT_FOUND),
    G7_STATUS_NAME(STATUS_REVISION_MISMATCH),
    G7_STATUS_NAME(STATUS_IO_DEVICE_ERROR),
    G7_STATUS_NAME(STATUS_DEVICE_HARDWARE_ERROR),
    G7_STATUS_NAME(STATUS_FILE_CLOSED),
    G7_STATUS_NAME(STATUS_TOO_MANY_ADDRESSES),
    G7_STATUS_NAME(STATUS_HEAP_CORRUPTION),
    G7_STATUS_NAME(STATUS_INVALID_PARAMETER_5),
};
#undef G7_STATUS_NAME

// Values are written as unsigned; HresultText converts its signed argument to match.
const ValueName kHresultNames[] = {
    {0x00000000, "S_OK"},          {0x00000001, "S_FALSE"},        {0x80004001, "E_NOTIMPL"},
    {0x80004002, "E_NOINTERFACE"}, {0x80004003, "E_POINTER"},      {0x80004004, "E_ABORT"},
    {0x80004005, "E_FAIL"},        {0x8000FFFF, "E_UNEXPECTED"},   {0x80070005, "E_ACCESSDENIED"},
    {0x80070006, "E_HANDLE"},      {0x8007000E, "E_OUTOFMEMORY"},  {0x80070057, "E_INVALIDARG"},
};

// Scans linearly and returns the first match. A value without a name becomes eight hex digits with
// leading zeros, so 0x1234 gives \"0x00001234\"; that is 11 bytes with the terminator and fits the
// buffer.
std::string NameOrHex(const ValueName* table, size_t n, ULONG value)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].value == value) return table[i].name;
    char text[16];
    snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

}  // namespace

namespace g7 {

std::string NtStatusText(NTSTATUS status)
{
    // Error statuses are negative as NTSTATUS; the cast gives the unsigned form that the table
    // stores.
    return NameOrHex(kStatusNames, RTL_NUMBER_OF(kStatusNames), static_cast<ULONG>(status));
}

std::string HresultText(LONG hresult)
{
    // For example, -2147467259 becomes 0x80004005 and is printed as E_FAIL.
    return NameOrHex(kHresultNames, RTL_NUMBER_OF(kHresultNames), static_cast<ULONG>(hresult));
}

}  // namespace g7

// ---------------------------------------------------------------------------
// Simulation interface

namespace g7 {

// Returns a copy, oldest record first, so the caller can walk it while the machine goes on
// tracing.
std::vector<TraceRecord> TraceRecords(Machine& machine)
{
    TraceSink& sink = SinkOf(machine.state());
    std::lock_guard<std::mutex> lk(sink.mu);
    return {sink.ring.begin(), sink.ring.end()};
}

// Counts records that contain the needle, not occurrences: a text that has it twice adds one.
// Records already pushed out of the ring are not seen.
size_t TraceCount(Machine& machine, std::string_view needle)
{
    TraceSink& sink = SinkOf(machine.state());
    std::lock_guard<std::mutex> lk(sink.mu);
    size_t n = 0;
    for (const TraceRecord& r : sink.ring)
        if (r.text.find(needle) != std::string::npos) n++;
    return n;
}

// Neither the sequence nor the dropped count is reset, and the records removed here do not count
// as dropped.
void ClearTrace(Machine& machine)
{
    TraceSink& sink = SinkOf(machine.state());
    std::lock_guard<std::mutex> lk(sink.mu);
    sink.ring.clear();
}

// Takes effect at once: shrinking from 5 stored records to 2 discards the oldest 3 and adds 3 to
// the dropped count. Zero empties the ring and stops storing.
void SetTraceCapacity(Machine& machine, size_t records)
{
    TraceSink& sink = SinkOf(machine.state());
    std::lock_guard<std::mutex> lk(sink.mu);
    sink.capacity = records;
    while (sink.ring.size() > sink.capacity) {
        sink.ring.pop_front();
        sink.dropped++;
    }
}

// Total over the life of the sink of records evicted or refused for lack of capacity. Messages
// stopped by the gate never reach Record and are not included.
uint64_t TraceDropped(Machine& machine)
{
    TraceSink& sink = SinkOf(machine.state());
    std::lock_guard<std::mutex> lk(sink.mu);
    return sink.dropped;
}

// Affects later WPP messages only; what is already in the ring stays. No lock is needed because
// the gate reads these two atomics without one.
void SetTraceEnabled(Machine& machine, ULONG flags, UCHAR level)
{
    TraceSink& sink = SinkOf(machine.state());
    sink.enabled_flags.store(flags, std::memory_order_relaxed);
    sink.enabled_level.store(level, std::memory_order_relaxed);
}

std::vector<WppDriver> WppDrivers(Machine& machine)
{
    TraceSink& sink = SinkOf(machine.state());
    std::lock_guard<std::mutex> lk(sink.mu);
    return sink.drivers;
}

// Lists the default log first, under the same condition as WppRecorderLogGetDefault, then the
// created ones in order of creation. The lock keeps WppRecorderLogDelete from freeing a log while
// its fields are read.
std::vector<RecorderLogInfo> RecorderLogs(Machine& machine)
{
    TraceSink& sink = SinkOf(machine.state());
    std::lock_guard<std::mutex> lk(sink.mu);
    std::vector<RecorderLogInfo> logs;
    if (!sink.drivers.empty()) {
        logs.push_back({&sink.default_log, sink.default_log.identifier, sink.default_log.total_buffer_size,
                        sink.default_log.error_partition_size, true});
    }
    for (RECORDER_LOG log : sink.logs)
        logs.push_back({log, log->identifier, log->total_buffer_size, log->error_partition_size, false});
    return logs;
}

// Adds a named conversion for the whole process, not for one machine. The converter runs on
// whichever thread is tracing, possibly on several at once, and there is no call to remove it.
void RegisterTraceConversion(std::string_view name, TraceConversion convert)
{
    ConversionTable& table = Conversions();
    std::lock_guard<std::mutex> lk(table.mu);
    // Relaxed is enough here, since the count changes only under the mutex held by this function.
    size_t n = table.count.load(std::memory_order_relaxed);
    for (size_t i = 0; i < n; i++) {
        if (name == table.entries[i].name) {
            BugCheck(kPlatformMisuse, "trace conversion %%!%.*s! registered twice", static_cast<int>(name.size()),
                     name.data());
        }
    }
    // One byte is kept for the terminator: a name of 31 characters fits and one of 32 does not.
    if (n == kMaxConversions || name.size() >= sizeof(table.entries[0].name))
        BugCheck(kPlatformMisuse, "trace conversion %%!%.*s! does not fit the table", static_cast<int>(name.size()),
                 name.data());
    Conversion& c = table.entries[n];
    // A string_view need not be terminated, so the terminator is added separately; the lookup
    // compares against a C string.
    memcpy(c.name, name.data(), name.size());
    c.name[name.size()] = '\0';
    c.convert = convert;
    // Must stay last: storing the count publishes the entry, and a reader could otherwise call a
    // converter that is not yet set.
    table.count.store(n + 1, std::memory_order_release);
}

}  // namespace g7
