// Privilege checks of the security reference monitor (included by the drivers that make
// them, beside wdm.h): whether the caller's token holds
// a privilege. A user-mode caller is the process its thread acts for (see g7/process.h:
// a process runs as an account, and only administrators and LocalSystem hold the
// administrative privileges); kernel-mode callers hold every privilege.
#pragma once

#include "nt/types.h"

typedef struct _LUID {
    ULONG LowPart;
    LONG HighPart;
} LUID, *PLUID;

inline LUID RtlConvertLongToLuid(LONG Long)
{
    LUID luid;
    luid.LowPart = (ULONG)Long;
    luid.HighPart = Long < 0 ? -1 : 0;
    return luid;
}

// Privilege values (the low part of the privilege's LUID).
#define SE_TCB_PRIVILEGE (7L)
#define SE_LOAD_DRIVER_PRIVILEGE (10L)
#define SE_DEBUG_PRIVILEGE (20L)

NTKERNELAPI BOOLEAN SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode);
