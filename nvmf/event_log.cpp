// The event-log writer: one insertion string at offset 48, the formatted text cut at
// 95 characters, widened one character per byte, in an entry of 2 x length + 50 bytes.
#include <ntstrsafe.h>

#include "frame.h"

namespace {

constexpr size_t kFormatBuffer = 256;
constexpr size_t kMaximumCharacters = 95;
constexpr ULONG kStringOffset = 48;
// The insertion string follows the fixed packet (no dump data).
static_assert(sizeof(IO_ERROR_LOG_PACKET) == kStringOffset);

}  // namespace

int NVMeWriteEventLog(PDEVICE_OBJECT deviceObject, ULONG messageCode, const char* format, ...)
{
    char text[kFormatBuffer];
    RtlZeroMemory(text, sizeof(text));
    va_list args;
    va_start(args, format);
    // A longer text is cut and terminated by the formatter at 255 characters.
    RtlStringCbVPrintfA(text, sizeof(text), format, args);
    va_end(args);
    text[kFormatBuffer - 1] = '\0';
    if (strlen(text) > kMaximumCharacters) text[kMaximumCharacters] = '\0';
    const size_t length = strlen(text);
    const size_t size = 2 * length + 50;
    if (size > ERROR_LOG_MAXIMUM_SIZE || deviceObject == NULL) return 0;
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(deviceObject, static_cast<UCHAR>(size)));
    if (entry == NULL) return 0;
    RtlZeroMemory(entry, size);
    entry->ErrorCode = static_cast<NTSTATUS>(messageCode);
    entry->NumberOfStrings = 1;
    entry->StringOffset = kStringOffset;
    entry->FinalStatus = 0;
    auto* wide = reinterpret_cast<PUCHAR>(entry) + kStringOffset;
    for (size_t i = 0; i <= length; i++) {
        WCHAR c = static_cast<UCHAR>(text[i]);
        RtlCopyMemory(wide + 2 * i, &c, sizeof(c));
    }
    IoWriteErrorLogEntry(entry);
    return 0;
}
