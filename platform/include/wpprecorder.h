// The WPP in-flight recorder: per-driver logs that keep the latest trace messages in
// memory. Logs are created from the non-paged pool, so one never deleted shows as a
// leak of its tag when the machine shuts down.
#pragma once

#include "wdm.h"

#define RECORDER_LOG_IDENTIFIER_MAX_CHARS 16
#define RECORDER_LOG_DEFAULT_TOTAL_BUFFER_SIZE 4096

typedef struct RECORDER_LOG__* RECORDER_LOG;

typedef struct _RECORDER_LOG_CREATE_PARAMS {
    ULONG Size;
    ULONG TotalBufferSize;
    ULONG ErrorPartitionSize;  // bytes of TotalBufferSize kept for error-level messages
    CHAR LogIdentifier[RECORDER_LOG_IDENTIFIER_MAX_CHARS];
} RECORDER_LOG_CREATE_PARAMS, *PRECORDER_LOG_CREATE_PARAMS;

// Sets the defaults and the identifier (cut to 15 characters; NULL leaves it empty).
FORCEINLINE void RECORDER_LOG_CREATE_PARAMS_INIT(PRECORDER_LOG_CREATE_PARAMS Params, PCSTR LogIdentifier)
{
    memset(Params, 0, sizeof(*Params));
    Params->Size = sizeof(*Params);
    Params->TotalBufferSize = RECORDER_LOG_DEFAULT_TOTAL_BUFFER_SIZE;
    if (LogIdentifier != NULL) {
        for (ULONG i = 0; i + 1 < RECORDER_LOG_IDENTIFIER_MAX_CHARS && LogIdentifier[i] != '\0'; i++)
            Params->LogIdentifier[i] = LogIdentifier[i];
    }
}

// STATUS_INVALID_PARAMETER for a wrong Size, a zero TotalBufferSize or an error
// partition larger than the log; STATUS_INSUFFICIENT_RESOURCES without pool.
NTKERNELAPI NTSTATUS WppRecorderLogCreate(const RECORDER_LOG_CREATE_PARAMS* CreateParams, RECORDER_LOG* RecorderLog);
NTKERNELAPI void WppRecorderLogDelete(RECORDER_LOG RecorderLog);
// The log WPP_INIT_TRACING opens for the machine's drivers; NULL while no driver has
// tracing initialized.
NTKERNELAPI RECORDER_LOG WppRecorderLogGetDefault(void);
NTKERNELAPI BOOLEAN WppRecorderIsDefaultLogAvailable(void);
