// The trace sink behind WPP, the in-flight recorder and DbgPrint: per machine, a bounded
// ring of messages that tests read and clear, the trace controller's enabled flags and
// level, and the drivers that initialized WPP. With the environment variable G7_TRACE
// set, messages are also printed to stderr: G7_TRACE=<level> (1-5, or critical, error,
// warning, info, verbose) prints that level and the more severe ones; any other value
// prints everything.
#pragma once

#include <stdarg.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "g7/machine.h"
#include "wpprecorder.h"

namespace g7 {

struct TraceRecord {
    uint64_t sequence;  // counts every message the machine ever recorded, from 0
    Ticks time;         // machine interrupt time
    int processor;
    ULONG flag;  // 0 for DbgPrint
    UCHAR level;
    std::string function;  // empty for DbgPrint
    int line;
    std::string text;
};

// The text kept of one message, in characters.
constexpr size_t kTraceTextLimit = 4095;
constexpr size_t kDefaultTraceCapacity = 4096;

std::vector<TraceRecord> TraceRecords(Machine& machine);
// Records whose text contains `needle`.
size_t TraceCount(Machine& machine, std::string_view needle);
void ClearTrace(Machine& machine);
// Ring size in records; the oldest records give way.
void SetTraceCapacity(Machine& machine, size_t records);
// Messages pushed out of the ring since the machine started.
uint64_t TraceDropped(Machine& machine);

// The trace controller: messages whose flag has no bit in `flags` or whose level is
// above `level` are not emitted. Default: every flag, TRACE_LEVEL_VERBOSE.
void SetTraceEnabled(Machine& machine, ULONG flags, UCHAR level);

struct WppDriver {
    const void* driver_object;
    GUID control_guid;  // zero when the driver defined no WPP_CONTROL_GUIDS
    std::u16string registry_path;
};
// Drivers between WPP_INIT_TRACING and WPP_CLEANUP.
std::vector<WppDriver> WppDrivers(Machine& machine);

struct RecorderLogInfo {
    RECORDER_LOG log;
    std::string identifier;
    ULONG total_buffer_size;
    ULONG error_partition_size;
    bool is_default;
};
// Recorder logs that exist on the machine.
std::vector<RecorderLogInfo> RecorderLogs(Machine& machine);

// A %!NAME! conversion: reads its argument(s) from *args and appends the text. The
// platform registers STATUS and HRESULT; other parts add theirs (process-wide).
using TraceConversion = void (*)(va_list* args, std::string* text);
void RegisterTraceConversion(std::string_view name, TraceConversion convert);

// "STATUS_SUCCESS", or "0x%08X" for a status without a known name (as %!STATUS! prints).
std::string NtStatusText(NTSTATUS status);
// "S_OK", "E_FAIL", ..., or "0x%08X".
std::string HresultText(LONG hresult);

}  // namespace g7
