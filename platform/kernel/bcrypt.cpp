// The system's strong random source, backed by the host's (or a test's seeded) stream.
#include <bcrypt.h>

#include "g7/faults.h"
#include "g7/system.h"
#include "kernel/core.h"

NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer, ULONG dwFlags)
{
    g7::CheckIrqlAtMost(DISPATCH_LEVEL, "BCryptGenRandom");
    NTSTATUS status;
    if (g7::ShouldFail("BCryptGenRandom", &status))
        return status;
    constexpr ULONG kKnownFlags = BCRYPT_USE_SYSTEM_PREFERRED_RNG | BCRYPT_RNG_USE_ENTROPY_IN_BUFFER;
    if ((dwFlags & ~kKnownFlags) != 0)
        return STATUS_INVALID_PARAMETER;
    // No algorithm provider can be opened here, so every handle is one nobody opened;
    // with the system-preferred flag a handle must not be given at all.
    if (hAlgorithm != NULL || (dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0)
        return STATUS_INVALID_HANDLE;
    if (pbBuffer == NULL && cbBuffer != 0)
        return STATUS_INVALID_PARAMETER;
    if (cbBuffer != 0)
        g7::StrongRandom(pbBuffer, cbBuffer);
    return STATUS_SUCCESS;
}
