// Stand-ins for the iSER driver services the iSCSI library calls, until the driver
// exists: event-log entries are kept for the tests to read.
#pragma once

#include <string>
#include <vector>

#include <ntddk.h>

namespace iscsi_test {

struct EventLogEntry {
    PVOID object;
    ULONG id;
    std::string text;
};

std::vector<EventLogEntry>& EventLog();

}  // namespace iscsi_test
