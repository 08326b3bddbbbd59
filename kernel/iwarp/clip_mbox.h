// Firmware mailbox services of the iWARP provider: local IPv6 addresses in the
// adapter's CLIP table, and caller-built mailbox commands.
#pragma once

#include <wdm.h>

struct NicCtx;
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
