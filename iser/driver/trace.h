// qviserx64's WPP tracing. Every trace site goes through QVISER_TRACE(level, flag,
// format, ...); lasting messages go to the event log through qviscsi_write_event_log.
//
// Include this header before anything that includes <wppstub.h>: it defines the
// driver's WPP control GUID, which WPP_INIT_TRACING needs.
#pragma once

#ifdef WPP_G7_CONTROL_GUID_POINTER
#error "include driver/trace.h before <wppstub.h>: the driver's WPP control GUID must be defined first"
#endif

#define WPP_CONTROL_GUIDS                                                                                  \
    WPP_DEFINE_CONTROL_GUID(QviserTraceGuid, (99541233, 6E8F, 43D6, 90D2, 5D973F58D123),                   \
                            WPP_DEFINE_BIT(DRIVER) WPP_DEFINE_BIT(IO) WPP_DEFINE_BIT(WMI) WPP_DEFINE_BIT(BUS))

#include <wppstub.h>

inline constexpr ULONG QVISER_TRACE_DRIVER = WPP_BIT_DRIVER;
inline constexpr ULONG QVISER_TRACE_IO = WPP_BIT_IO;
inline constexpr ULONG QVISER_TRACE_WMI = WPP_BIT_WMI;
inline constexpr ULONG QVISER_TRACE_BUS = WPP_BIT_BUS;

#define QVISER_TRACE(level, flag, ...)                                                  \
    do {                                                                                \
        if (g7_wpp_enabled((flag), (level))) g7_wpp_trace((flag), (level), __func__, __LINE__, __VA_ARGS__); \
    } while (0)
