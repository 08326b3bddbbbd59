// Diagnostics of qvg7ndis: WPP tracing through TracePrint and the system event log
// through G7Nic_LogMessage, each behind its own level gate and flag gate.
//
// Every diagnostic of the driver goes through G7_TRACE(level, flag, format, ...):
//   G7_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "[nic%u] Vbd_AllocateVi failed %d", Nic->AdapterNumber, rc);
// Messages about one adapter begin "[nic%u]" with the adapter number, driver-wide ones
// "[nicx]". A site whose gates are closed costs two compares and formats nothing; its
// arguments are evaluated once for each sink that passes, so they carry no side effects.
//
// DriverEntry stores its driver object in EventLogIoObject before the first site runs;
// every gated event-log entry is written for that object.
//
// Include this header before anything that includes <wppstub.h>: it defines the
// driver's WPP control GUID, which WPP_INIT_TRACING needs.
#pragma once

#ifdef WPP_G7_CONTROL_GUID_POINTER
#error "include nic/trace_log.h before <wppstub.h>: the driver's WPP control GUID must be defined first"
#endif

// One bit per trace area, in flag order; bit 0x4000 has no name of its own.
#define WPP_CONTROL_GUIDS                                                                                  \
    WPP_DEFINE_CONTROL_GUID(QvG7NdisTraceGuid, (3B0C5DD6, C053, 444E, 8FA0, CA69DB583B19),                 \
                            WPP_DEFINE_BIT(INIT) WPP_DEFINE_BIT(OID) WPP_DEFINE_BIT(TOE)                   \
                                WPP_DEFINE_BIT(NDK_CM) WPP_DEFINE_BIT(NDK_CQ) WPP_DEFINE_BIT(NDK_QP)       \
                                    WPP_DEFINE_BIT(NDK_MR) WPP_DEFINE_BIT(PFVF) WPP_DEFINE_BIT(VMQ)        \
                                        WPP_DEFINE_BIT(TX) WPP_DEFINE_BIT(RX) WPP_DEFINE_BIT(PD)           \
                                            WPP_DEFINE_BIT(DCBX) WPP_DEFINE_BIT(FUNC)                      \
                                                WPP_DEFINE_BIT(UNNAMED_4000) WPP_DEFINE_BIT(DEBUG))

#include <stdarg.h>

#include <ndis.h>
#include <ntddk.h>
#include <wppstub.h>

// ---------------------------------------------------------------------------
// Levels (TRACE_LEVEL_NONE .. TRACE_LEVEL_VERBOSE, 0..5, come from <wppstub.h>): a
// message passes a gate whose level is at least the message's level.

// Level names in level order, as the trace-settings text prints them after "TRACE_LEVEL_".
inline constexpr const char* TraceLevelNames[] = {"NONE", "CRITICAL", "ERROR", "WARNING", "INFORMATION", "VERBOSE"};
inline constexpr ULONG TraceLevelCount = sizeof(TraceLevelNames) / sizeof(TraceLevelNames[0]);

// ---------------------------------------------------------------------------
// Flags: one bit per area.

inline constexpr ULONG TRACE_FLAG_INIT = WPP_BIT_INIT;  // 0x1
inline constexpr ULONG TRACE_FLAG_OID = WPP_BIT_OID;
inline constexpr ULONG TRACE_FLAG_TOE = WPP_BIT_TOE;
inline constexpr ULONG TRACE_FLAG_NDK_CM = WPP_BIT_NDK_CM;
inline constexpr ULONG TRACE_FLAG_NDK_CQ = WPP_BIT_NDK_CQ;
inline constexpr ULONG TRACE_FLAG_NDK_QP = WPP_BIT_NDK_QP;
inline constexpr ULONG TRACE_FLAG_NDK_MR = WPP_BIT_NDK_MR;
inline constexpr ULONG TRACE_FLAG_PFVF = WPP_BIT_PFVF;
inline constexpr ULONG TRACE_FLAG_VMQ = WPP_BIT_VMQ;
inline constexpr ULONG TRACE_FLAG_TX = WPP_BIT_TX;
inline constexpr ULONG TRACE_FLAG_RX = WPP_BIT_RX;
inline constexpr ULONG TRACE_FLAG_PD = WPP_BIT_PD;
inline constexpr ULONG TRACE_FLAG_DCBX = WPP_BIT_DCBX;
inline constexpr ULONG TRACE_FLAG_FUNC = WPP_BIT_FUNC;  // ENTER and EXIT lines of handlers
inline constexpr ULONG TRACE_FLAG_DEBUG = WPP_BIT_DEBUG;  // 0x8000
inline constexpr ULONG TRACE_FLAGS_NAMED = 0xBFFF;        // every flag with a name

static_assert(TRACE_FLAG_INIT == 0x1 && TRACE_FLAG_NDK_CM == 0x8 && TRACE_FLAG_PFVF == 0x80 &&
              TRACE_FLAG_VMQ == 0x100 && TRACE_FLAG_DCBX == 0x1000 && TRACE_FLAG_FUNC == 0x2000 &&
              TRACE_FLAG_DEBUG == 0x8000);

// The name of a single named flag bit as the trace-settings text prints it after
// "TRACE_FLAG_", or NULL for any other value.
const char* TraceFlagName(ULONG Flag);

// ---------------------------------------------------------------------------
// Event codes: the four entries of the driver's message table, each "%1 %2\r\n".

inline constexpr NTSTATUS G7NIC_EVENT_SUCCESS = 0x00000000;
inline constexpr NTSTATUS G7NIC_EVENT_INFORMATIONAL = 0x40000001;
inline constexpr NTSTATUS G7NIC_EVENT_WARNING = (NTSTATUS)0x80000002;
inline constexpr NTSTATUS G7NIC_EVENT_ERROR = (NTSTATUS)0xC0000003;

// The event code that goes with a message level.
constexpr ULONG EventCodeForLevel(ULONG Level)
{
    switch (Level) {
    case TRACE_LEVEL_NONE:
        return (ULONG)G7NIC_EVENT_SUCCESS;
    case TRACE_LEVEL_CRITICAL:
    case TRACE_LEVEL_WARNING:
        return (ULONG)G7NIC_EVENT_WARNING;
    case TRACE_LEVEL_ERROR:
        return (ULONG)G7NIC_EVENT_ERROR;
    default:
        return (ULONG)G7NIC_EVENT_INFORMATIONAL;
    }
}

// ---------------------------------------------------------------------------
// Gates: driver-wide, read without a lock at every site; a change takes effect at the
// next site. They change only through G7Nic_ReadEventlogRegistryKeys and the
// trace-parameters control.

extern ULONG WindbgTraceLevel;    // highest level that goes to TracePrint
extern ULONG WindbgTraceFlags;    // flags that go to TracePrint
extern ULONG EventlogTraceFlags;  // flags that go to the event log
extern ULONG EventlogTraceLevel;  // highest level that goes to the event log

// The gates' values at load, never changed: the trace-parameters control copies them
// back when it is asked for the defaults.
extern const ULONG DefaultWindbgTraceLevel;    // 4
extern const ULONG DefaultWindbgTraceFlags;    // 0x2189: INIT, NDK_CM, PFVF, VMQ, FUNC
extern const ULONG DefaultEventlogTraceFlags;  // 0x181: INIT, PFVF, VMQ
extern const ULONG DefaultEventlogTraceLevel;  // 4

// What the registry last gave for "EventlogFlags" and "EventlogLevel"; 0xFFFFFFFF
// until read (and for a value that could not be read).
extern ULONG RegistryEventlogFlags;
extern ULONG RegistryEventlogLevel;

// The I/O object that gated event-log entries are written for: the driver object.
extern PVOID EventLogIoObject;

// ---------------------------------------------------------------------------
// Sinks. Both may be called at any IRQL up to DISPATCH_LEVEL.

// The text of one event-log record, in characters with the NUL.
inline constexpr ULONG LogMessageTextSize = 511;

// Emits one WPP message of (Flag, Level) with the formatted text (WPP's conversions such
// as %!STATUS! included). Nothing is emitted unless Flag is exactly one named flag and
// Level is at most TRACE_LEVEL_VERBOSE.
void TracePrint(ULONG Level, ULONG Flag, const char* Format, ...);

// Formats the text and queues its event-log entry for IoObject on a work item.
// STATUS_SUCCESS once queued; STATUS_INSUFFICIENT_RESOURCES when the record or the work
// item cannot be had (one trace line says which, and nothing is left allocated).
// A text longer than the record holds is cut; the event log shows at most its first
// 95 characters. STATUS_INVALID_PARAMETER, and nothing queued, without an I/O object.
NTSTATUS G7Nic_LogMessage(PVOID IoObject, ULONG EventCode, const char* Format, ...);

// The work item routine behind G7Nic_LogMessage; Context is the log record.
void LogMessageWorker(PDEVICE_OBJECT DeviceObject, PVOID Context);

// ---------------------------------------------------------------------------
// The diagnostic site. The event log gets the bare text with the event code of the
// level; the trace gets it prefixed with the source line and the function's name.

#define G7_TRACE(Level, Flag, Format, ...)                                                                   \
    do {                                                                                                     \
        if (EventlogTraceLevel >= (ULONG)(Level) && (EventlogTraceFlags & (ULONG)(Flag)) != 0)               \
            G7Nic_LogMessage(EventLogIoObject, EventCodeForLevel(Level), Format __VA_OPT__(, ) __VA_ARGS__); \
        if (WindbgTraceLevel >= (ULONG)(Level) && (WindbgTraceFlags & (ULONG)(Flag)) != 0)                   \
            TracePrint((Level), (Flag), "[%d:%s] - " Format, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// ---------------------------------------------------------------------------
// The event-log gates in the adapter's configuration ("EventlogFlags", "EventlogLevel").

// Reads both values into *Flags and *Level (0xFFFFFFFF for one that cannot be read) and,
// when both were read, makes them the event-log gates. Success, also when the
// configuration cannot be opened (then nothing changes).
NDIS_STATUS G7Nic_ReadEventlogRegistryKeys(NDIS_HANDLE MiniportAdapterHandle, PULONG Flags, PULONG Level);
// Stores both values; the caller sets the gates themselves.
NDIS_STATUS G7Nic_WriteEventlogRegistryKeys(NDIS_HANDLE MiniportAdapterHandle, ULONG Flags, ULONG Level);
