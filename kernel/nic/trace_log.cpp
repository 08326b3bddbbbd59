// Trace print and event log.
#include "nic/trace_log.h"

#include <ntstrsafe.h>

#include "nic/config.h"

ULONG WindbgTraceLevel = TRACE_LEVEL_INFORMATION;
ULONG WindbgTraceFlags = 0x2189;
ULONG EventlogTraceFlags = 0x181;
ULONG EventlogTraceLevel = TRACE_LEVEL_INFORMATION;

const ULONG DefaultWindbgTraceLevel = TRACE_LEVEL_INFORMATION;
const ULONG DefaultWindbgTraceFlags = 0x2189;
const ULONG DefaultEventlogTraceFlags = 0x181;
const ULONG DefaultEventlogTraceLevel = TRACE_LEVEL_INFORMATION;

ULONG RegistryEventlogFlags = 0xFFFFFFFF;
ULONG RegistryEventlogLevel = 0xFFFFFFFF;

PVOID EventLogIoObject = NULL;

namespace {

constexpr ULONG kLogRecordTag = 'LogE';

// The error-log packet: its header, then the one insertion string.
constexpr ULONG kErrorLogStringOffset = sizeof(IO_ERROR_LOG_PACKET);
static_assert(kErrorLogStringOffset == 48);
static_assert(ERROR_LOG_MAXIMUM_SIZE == 240);

struct LogRecord {
    PVOID IoObject;
    CHAR Text[LogMessageTextSize];
    ULONG EventCode;
    PIO_WORKITEM WorkItem;  // freed by the worker together with the record
};
static_assert(offsetof(LogRecord, Text) == 8);
static_assert(offsetof(LogRecord, EventCode) == 520);

constexpr const char* kFlagNames[16] = {"INIT", "OID",  "TOE", "NDK_CM", "NDK_CQ", "NDK_QP", "NDK_MR", "PFVF",
                                        "VMQ",  "TX",   "RX",  "PD",     "DCBX",   "FUNC",   NULL,     "DEBUG"};

}  // namespace

const char* TraceFlagName(ULONG Flag)
{
    if (Flag == 0 || (Flag & (Flag - 1)) != 0) return NULL;
    ULONG bit = (ULONG)__builtin_ctz(Flag);
    return bit < 16 ? kFlagNames[bit] : NULL;
}

void TracePrint(ULONG Level, ULONG Flag, const char* Format, ...)
{
    // A message with no WPP message of its own (no single named flag, or a level past
    // VERBOSE) is dropped before anything is formatted.
    if (TraceFlagName(Flag) == NULL || Level > TRACE_LEVEL_VERBOSE) return;

    // WPP gets the format with its arguments and formats the message itself: the
    // driver's formats use WPP's own conversions (%!STATUS!), which the kernel's string
    // formatter does not know, and no caller waits on a shared buffer.
    va_list args;
    va_start(args, Format);
    g7_wpp_trace_v(Flag, (UCHAR)Level, __func__, __LINE__, Format, args);
    va_end(args);
}

NTSTATUS G7Nic_LogMessage(PVOID IoObject, ULONG EventCode, const char* Format, ...)
{
    // Sites may run before DriverEntry has stored the driver object; there is nothing
    // to write such an entry for.
    if (IoObject == NULL) return STATUS_INVALID_PARAMETER;
    // Above DISPATCH_LEVEL (a bug check's shutdown) nothing may be allocated or queued:
    // the entry is not written, the trace has the line.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) return STATUS_INVALID_DEVICE_STATE;

    auto* record = (LogRecord*)ExAllocatePoolWithTag(NonPagedPool, sizeof(LogRecord), kLogRecordTag);
    if (record == NULL) {
        // Straight to the trace: a report through the event log would ask for pool again.
        TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nicxx] %s() Allocate memory for log entry failed\n",
                   __func__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(record, sizeof(*record));
    record->IoObject = IoObject;
    record->EventCode = EventCode;

    va_list args;
    va_start(args, Format);
    NTSTATUS status = RtlStringCbVPrintfA(record->Text, sizeof(record->Text), Format, args);
    va_end(args);
    // An over-long text keeps what fits; only a text that could not be formatted at all
    // is left empty.
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW) record->Text[0] = '\0';

    record->WorkItem = IoAllocateWorkItem((PDEVICE_OBJECT)IoObject);
    if (record->WorkItem == NULL) {
        ExFreePoolWithTag(record, kLogRecordTag);
        TracePrint(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "[nicxx] %s() Allocate workitem for log entry failed\n",
                   __func__);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoQueueWorkItem(record->WorkItem, LogMessageWorker, DelayedWorkQueue, record);
    return STATUS_SUCCESS;
}

void LogMessageWorker(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto* record = (LogRecord*)Context;

    size_t length = strnlen(record->Text, sizeof(record->Text));
    size_t size = 2 * length + 50;
    if (size > ERROR_LOG_MAXIMUM_SIZE) size = ERROR_LOG_MAXIMUM_SIZE;

    // Under load the error log may have no entry to give; the message is then lost.
    auto* entry = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(record->IoObject, (UCHAR)size);
    if (entry != NULL) {
        RtlZeroMemory(entry, size);
        entry->MajorFunctionCode = 0;
        entry->RetryCount = 0;
        entry->DumpDataSize = 0;
        entry->NumberOfStrings = 1;
        entry->StringOffset = (USHORT)kErrorLogStringOffset;
        entry->EventCategory = 0;
        entry->ErrorCode = (NTSTATUS)record->EventCode;
        entry->UniqueErrorValue = 0;
        entry->FinalStatus = 0;
        entry->SequenceNumber = 0;
        entry->IoControlCode = 0;
        entry->DeviceOffset.QuadPart = 0;

        // Room for (size - 48) / 2 characters, the last of them the NUL that zeroing left.
        auto* string = (PWCHAR)((PUCHAR)entry + kErrorLogStringOffset);
        size_t maxChars = (size - kErrorLogStringOffset) / sizeof(WCHAR) - 1;
        for (size_t i = 0; i < maxChars && record->Text[i] != '\0'; i++) string[i] = (WCHAR)(UCHAR)record->Text[i];
        IoWriteErrorLogEntry(entry);
    }

    IoFreeWorkItem(record->WorkItem);
    ExFreePoolWithTag(record, kLogRecordTag);
}

namespace {

NDIS_STRING EventlogFlagsKeyword = RTL_CONSTANT_STRING(u"EventlogFlags");
NDIS_STRING EventlogLevelKeyword = RTL_CONSTANT_STRING(u"EventlogLevel");

ULONG ReadIntegerOrUnread(NDIS_HANDLE Config, PNDIS_STRING Keyword)
{
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER value = NULL;
    NdisReadConfiguration(&status, &value, Config, Keyword, NdisParameterInteger);
    return status == NDIS_STATUS_SUCCESS && value != NULL ? value->ParameterData.IntegerData : 0xFFFFFFFF;
}

void WriteInteger(NDIS_HANDLE Config, PNDIS_STRING Keyword, ULONG Value)
{
    NDIS_STATUS status;
    NDIS_CONFIGURATION_PARAMETER parameter;
    RtlZeroMemory(&parameter, sizeof(parameter));
    parameter.ParameterType = NdisParameterInteger;
    parameter.ParameterData.IntegerData = Value;
    NdisWriteConfiguration(&status, Config, Keyword, &parameter);
}

}  // namespace

NDIS_STATUS G7Nic_ReadEventlogRegistryKeys(NDIS_HANDLE MiniportAdapterHandle, PULONG Flags, PULONG Level)
{
    NDIS_HANDLE config = NULL;
    _OpenRegistryKey(MiniportAdapterHandle, &config);
    if (config == NULL) return NDIS_STATUS_SUCCESS;

    *Flags = ReadIntegerOrUnread(config, &EventlogFlagsKeyword);
    *Level = ReadIntegerOrUnread(config, &EventlogLevelKeyword);
    // Only a complete pair replaces the gates: one value alone would pair a new flag set
    // with a level nobody chose for it.
    if (*Flags != 0xFFFFFFFF && *Level != 0xFFFFFFFF) {
        EventlogTraceFlags = *Flags;
        EventlogTraceLevel = *Level;
    }
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
             "[nicx] Updating eventlog related registry keys. Flag:%#x Level:%u\n", *Flags, *Level);
    NdisCloseConfiguration(config);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS G7Nic_WriteEventlogRegistryKeys(NDIS_HANDLE MiniportAdapterHandle, ULONG Flags, ULONG Level)
{
    G7_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
             "[nicx] Writing new eventlog related registry keys. Flag:%#x Level:%u\n", Flags, Level);
    NDIS_HANDLE config = NULL;
    _OpenRegistryKey(MiniportAdapterHandle, &config);
    if (config == NULL) return NDIS_STATUS_SUCCESS;
    WriteInteger(config, &EventlogFlagsKeyword, Flags);
    WriteInteger(config, &EventlogLevelKeyword, Level);
    NdisCloseConfiguration(config);
    return NDIS_STATUS_SUCCESS;
}
