// WPP software tracing as drivers see it, without the WPP preprocessor: the driver's
// own diagnostic-site macro checks g7_wpp_enabled and calls g7_wpp_trace, whose text is
// formatted by the kernel's formatter (with the WPP conversions %!STATUS!, %!HRESULT!
// and any the platform registers) and kept per machine for tests.
//
// The control GUID comes from WPP_CONTROL_GUIDS, written as for the WPP preprocessor
// and defined (on one logical line) before this header is included:
//
//   #define WPP_CONTROL_GUIDS WPP_DEFINE_CONTROL_GUID(MyTraceGuid,
//       (3B0C5DD6,C053,444E,8FA0,CA69DB583B19), WPP_DEFINE_BIT(TRACE_INIT) WPP_DEFINE_BIT(TRACE_IO))
//
// which gives WPP_G7_CONTROL_GUID and a mask WPP_BIT_<name> per bit (the first 0x1).
// One control GUID per driver.
#pragma once

#include <stdarg.h>

#include "wdm.h"

#define TRACE_LEVEL_NONE 0
#define TRACE_LEVEL_CRITICAL 1
#define TRACE_LEVEL_FATAL 1
#define TRACE_LEVEL_ERROR 2
#define TRACE_LEVEL_WARNING 3
#define TRACE_LEVEL_INFORMATION 4
#define TRACE_LEVEL_VERBOSE 5

// Records the driver object, its registry path and control GUID on the machine.
NTKERNELAPI void g7_wpp_init_tracing(PVOID DriverObject, PCUNICODE_STRING RegistryPath, const GUID* ControlGuid);
NTKERNELAPI void g7_wpp_cleanup(PVOID DriverObject);

// Whether the machine's trace controller has the flag (a mask; 0 is not gated by flags)
// and the level enabled.
NTKERNELAPI BOOLEAN g7_wpp_enabled(ULONG Flag, UCHAR Level);
// Emits one trace message when g7_wpp_enabled(Flag, Level).
NTKERNELAPI void g7_wpp_trace(ULONG Flag, UCHAR Level, const char* Function, int Line, const char* Format, ...);
NTKERNELAPI void g7_wpp_trace_v(ULONG Flag, UCHAR Level, const char* Function, int Line, const char* Format,
                                va_list Args);

// (xxxxxxxx,xxxx,xxxx,xxxx,xxxxxxxxxxxx) as WPP writes a GUID, to a GUID.
#define WPP_G7_GUID(l, w1, w2, w3, w4)                                                                      \
    GUID                                                                                                    \
    {                                                                                                       \
        (ULONG)0x##l, (USHORT)0x##w1, (USHORT)0x##w2,                                                       \
        {                                                                                                   \
            (UCHAR)(0x##w3 >> 8), (UCHAR)0x##w3, (UCHAR)(0x##w4##ULL >> 40), (UCHAR)(0x##w4##ULL >> 32),    \
                (UCHAR)(0x##w4##ULL >> 24), (UCHAR)(0x##w4##ULL >> 16), (UCHAR)(0x##w4##ULL >> 8),          \
                (UCHAR)0x##w4##ULL                                                                          \
        }                                                                                                   \
    }

#ifdef WPP_CONTROL_GUIDS
#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) inline constexpr GUID WPP_G7_CONTROL_GUID = WPP_G7_GUID Guid;
#define WPP_DEFINE_BIT(Name)
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_CONTROL_GUID
#undef WPP_DEFINE_BIT

#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) enum WPP_G7_BIT_INDEXES : ULONG { Bits };
#define WPP_DEFINE_BIT(Name) WPP_G7_BIT_INDEX_##Name,
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_CONTROL_GUID
#undef WPP_DEFINE_BIT

#define WPP_DEFINE_CONTROL_GUID(Name, Guid, Bits) Bits
#define WPP_DEFINE_BIT(Name) inline constexpr ULONG WPP_BIT_##Name = 1U << WPP_G7_BIT_INDEX_##Name;
WPP_CONTROL_GUIDS
#undef WPP_DEFINE_CONTROL_GUID
#undef WPP_DEFINE_BIT

#define WPP_G7_CONTROL_GUID_POINTER (&WPP_G7_CONTROL_GUID)
#else
#define WPP_G7_CONTROL_GUID_POINTER ((const GUID*)NULL)
#endif

#define WPP_INIT_TRACING(DriverObject, RegistryPath) \
    g7_wpp_init_tracing((PVOID)(DriverObject), (RegistryPath), WPP_G7_CONTROL_GUID_POINTER)
#define WPP_CLEANUP(DriverObject) g7_wpp_cleanup((PVOID)(DriverObject))
#define WPP_LEVEL_FLAGS_ENABLED(Level, Flags) g7_wpp_enabled((Flags), (Level))
