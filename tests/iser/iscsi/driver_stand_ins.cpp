// Stand-ins for the iSER driver services the iSCSI library calls.
#include "driver_stand_ins.h"

#include <cstdarg>
#include <cstdio>

#include "iscsi/os.h"

namespace iscsi_test {

std::vector<EventLogEntry>& EventLog()
{
    static std::vector<EventLogEntry> entries;
    return entries;
}

}  // namespace iscsi_test

// The driver's writer cuts the text at 95 characters.
void qviscsi_write_event_log(PVOID io_object, ULONG message_id, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    text[95] = '\0';
    iscsi_test::EventLog().push_back({io_object, message_id, text});
}
