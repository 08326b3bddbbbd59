// Cryptography Next Generation primitives drivers use: the system's strong random
// number generator.
#pragma once

#include "nt/types.h"
#include "nt/status.h"

typedef PVOID BCRYPT_HANDLE;
typedef PVOID BCRYPT_ALG_HANDLE;

// Use the system's preferred generator; hAlgorithm must then be NULL.
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002
// Accepted and ignored, as on Windows 8 and later.
#define BCRYPT_RNG_USE_ENTROPY_IN_BUFFER 0x00000001

// Fills pbBuffer with cbBuffer random bytes. Kernel callers may be at PASSIVE_LEVEL or
// DISPATCH_LEVEL with the system-preferred generator. Results: STATUS_SUCCESS,
// STATUS_INVALID_HANDLE (no algorithm handle and no system-preferred flag, or a handle
// that no provider opened), STATUS_INVALID_PARAMETER (null buffer or unknown flags).
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags);
