// The system event log as far as drivers write to it: every IoWriteErrorLogEntry of
// a machine is kept, decoded, for tests and for g7sim to show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wdm.h"

namespace g7 {

class Machine;

struct ErrorLogRecord {
    std::string source;   // the driver's service name, as the event's source
    std::string object;   // the name of the device (or driver) the entry was logged for: insertion string %1
    LONGLONG time = 0;    // system time of the write
    UCHAR major_function_code = 0;
    UCHAR retry_count = 0;
    USHORT event_category = 0;
    NTSTATUS error_code = 0;
    ULONG unique_error_value = 0;
    NTSTATUS final_status = 0;
    ULONG sequence_number = 0;
    ULONG io_control_code = 0;
    LONGLONG device_offset = 0;
    std::vector<std::string> strings;  // the driver's insertion strings, %2 onwards, as UTF-8
    std::vector<uint8_t> dump_data;    // DumpDataSize bytes of DumpData
    std::vector<uint8_t> packet;       // the packet as written, all EntrySize bytes
};

// The entries written on a machine, oldest first.
std::vector<ErrorLogRecord> ErrorLogRecords(Machine& machine);
void ClearErrorLog(Machine& machine);

// The entry as an event viewer shows one whose message file is not at hand: source,
// event id (the low 16 bits of the error code), level (from the code's severity),
// category, the insertion strings, and the packet as data words.
std::string ErrorLogText(const ErrorLogRecord& record);

}  // namespace g7
