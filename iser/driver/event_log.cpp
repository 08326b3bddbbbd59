// The event-log writer: one insertion string, cut at 95 characters, in an entry of at
// most 240 bytes; the message table reads "%1 %2" (the logging object, then the text).
#include <ntstrsafe.h>

#include "iscsi/os.h"

namespace {

constexpr size_t kFormatBuffer = 256;
constexpr size_t kMaximumCharacters = 95;
constexpr ULONG kStringOffset = 48;

}  // namespace

void qviscsi_write_event_log(PVOID io_object, ULONG message_id, const char* format, ...)
{
    char text[kFormatBuffer];
    va_list args;
    va_start(args, format);
    // A longer text is cut and terminated by the formatter.
    RtlStringCbVPrintfA(text, sizeof(text), format, args);
    va_end(args);
    text[kFormatBuffer - 1] = '\0';
    if (strlen(text) > kMaximumCharacters) text[kMaximumCharacters] = '\0';
    const size_t length = strlen(text);
    const size_t size = kStringOffset + 2 * (length + 1);
    static_assert(kStringOffset + 2 * (kMaximumCharacters + 1) <= ERROR_LOG_LIMIT_SIZE);
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(io_object, static_cast<UCHAR>(size)));
    if (entry == nullptr) return;
    RtlZeroMemory(entry, size);
    entry->DumpDataSize = 0;
    entry->NumberOfStrings = 1;
    entry->StringOffset = kStringOffset;
    entry->ErrorCode = static_cast<NTSTATUS>(message_id);
    entry->FinalStatus = 0;
    auto* wide = reinterpret_cast<PUCHAR>(entry) + kStringOffset;
    for (size_t i = 0; i <= length; i++) {
        WCHAR c = static_cast<UCHAR>(text[i]);
        RtlCopyMemory(wide + 2 * i, &c, sizeof(c));
    }
    IoWriteErrorLogEntry(entry);
}
