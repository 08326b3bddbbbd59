// The driver-wide state of one load, and the driver's pool allocation with the
// runtime's choices.
#include "driver/hba.h"

QviserGlobals QviserDriver;

PVOID QviserAllocatePool(SIZE_T size, ULONG tag)
{
    if (QviserDriver.nativeZeroing) return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, tag);
    PVOID p = ExAllocatePoolWithTag(QviserDriver.poolType, size, tag);
    if (p != NULL) RtlZeroMemory(p, size);
    return p;
}

void QviserFreePool(PVOID p, ULONG tag)
{
    if (p != NULL) ExFreePoolWithTag(p, tag);
}
