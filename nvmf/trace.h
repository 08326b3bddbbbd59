// qvnvmfx64's WPP tracing. Every trace site goes through NVME_TRACE(level, flag,
// format, ...); lasting messages go to the event log through NVMeWriteEventLog.
//
// Include this header before anything that includes <wppstub.h>: it defines the
// driver's WPP control GUID, which WPP_INIT_TRACING needs.
#pragma once

#ifdef WPP_G7_CONTROL_GUID_POINTER
#error "include trace.h before <wppstub.h>: the driver's WPP control GUID must be defined first"
#endif

#define WPP_CONTROL_GUIDS                                                                                  \
    WPP_DEFINE_CONTROL_GUID(NvmeTraceGuid, (4B1E6A52, 93C0, 4D27, 8E61, 2F0A7C9D3B18),                     \
                            WPP_DEFINE_BIT(DRIVER) WPP_DEFINE_BIT(IO) WPP_DEFINE_BIT(WMI) WPP_DEFINE_BIT(BUS))

#include <wppstub.h>

inline constexpr ULONG NVME_TRACE_DRIVER = WPP_BIT_DRIVER;
inline constexpr ULONG NVME_TRACE_IO = WPP_BIT_IO;
inline constexpr ULONG NVME_TRACE_WMI = WPP_BIT_WMI;
inline constexpr ULONG NVME_TRACE_BUS = WPP_BIT_BUS;

#define NVME_TRACE(level, flag, ...)                                                    \
    do {                                                                                \
        if (g7_wpp_enabled((flag), (level))) g7_wpp_trace((flag), (level), __func__, __LINE__, __VA_ARGS__); \
    } while (0)
