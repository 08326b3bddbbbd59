// Firmware mailbox services of the iWARP provider: local IPv6 addresses in the
// adapter's CLIP table, caller-built mailbox commands, and register reads and writes.
#pragma once

#include <wdm.h>

#include "ws2ipdef.h"

struct NicCtx;
struct CommonCtx;
struct clipm_entry;

// Adds the entry's 16-byte IPv6 address to the adapter's CLIP table: sets bit 17 of
// register 0x19C04, then sends the firmware's allocate command. The bus result (0 or a
// negative errno, traced). Any IRQL up to DISPATCH_LEVEL: the CLIP lock may be held.
int G7Iwarp_Get_Clip(NicCtx* Adapter, const clipm_entry* Entry);
// Removes the entry's address from the adapter's CLIP table (the firmware's free
// command). The bus result, as above.
int G7Iwarp_Release_Clip(NicCtx* Adapter, const clipm_entry* Entry);
// Sends a caller-built firmware command of Length bytes through the adapter's mailbox;
// the reply lands in the same buffer. The bus result (a negative one is traced).
int G7Iwarp_Write_Mbox(NicCtx* Adapter, PVOID Command, ULONG Length);

// Adds or removes an IPv6 address of the adapter's CLIP table through the personality's
// CLIP operations (the user-mode interface's way to them): 0 or the operation's error,
// -22 without an adapter or table.
int tarnet_clip_entry_add(NicCtx* Adapter, const SOCKADDR_IN6* Address);
int tarnet_clip_entry_del(NicCtx* Adapter, const SOCKADDR_IN6* Address);

// One 32-bit register of the function's register window (bus commands 18 and 19); a
// read the bus refuses answers 0.
ULONG G7Iwarp_ReadReg(CommonCtx* Common, ULONG Register);
void G7Iwarp_WriteReg(CommonCtx* Common, ULONG Register, ULONG Value);
