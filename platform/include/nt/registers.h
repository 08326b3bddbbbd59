// Memory-mapped register access. Device registers are reached only through these
// calls; the platform routes each access to the device that owns the address.
#pragma once

#include "nt/types.h"

NTKERNELAPI UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register);
NTKERNELAPI USHORT READ_REGISTER_USHORT(volatile USHORT* Register);
NTKERNELAPI ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
NTKERNELAPI ULONG64 READ_REGISTER_ULONG64(volatile ULONG64* Register);

NTKERNELAPI void WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value);
NTKERNELAPI void WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value);
NTKERNELAPI void WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
NTKERNELAPI void WRITE_REGISTER_ULONG64(volatile ULONG64* Register, ULONG64 Value);
