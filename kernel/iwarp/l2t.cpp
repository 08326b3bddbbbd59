// The L2T.
#include "iwarp/l2t.h"

#include <ntstrsafe.h>

l2t_entry* xriw_l2t_add(xriw_rdev* Rdev, NicCtx* Adapter, const SOCKADDR* Destination, const UCHAR* Mac,
                        ULONG Mtu, ULONG VPortIndex)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Adapter);
    UNREFERENCED_PARAMETER(Destination);
    UNREFERENCED_PARAMETER(Mac);
    UNREFERENCED_PARAMETER(Mtu);
    UNREFERENCED_PARAMETER(VPortIndex);
    // TODO(L2T: entry lookup or creation and the L2T write request)
    return NULL;
}

l2t_entry* xriw_l2t_find_ref(xriw_rdev* Rdev, l2t_table* Table, const SOCKADDR* Destination, ULONG Channel,
                             USHORT VlanId)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Table);
    UNREFERENCED_PARAMETER(Destination);
    UNREFERENCED_PARAMETER(Channel);
    UNREFERENCED_PARAMETER(VlanId);
    // TODO(L2T: hash lookup under the table lock)
    return NULL;
}

l2t_entry* xriw_l2t_ref(xriw_rdev* Rdev, l2t_entry* Entry)
{
    UNREFERENCED_PARAMETER(Rdev);
    // TODO(L2T: entry reference count); no entry is ever made yet.
    return Entry;
}

void xriw_l2t_unref(xriw_rdev* Rdev, l2t_entry* Entry)
{
    UNREFERENCED_PARAMETER(Rdev);
    UNREFERENCED_PARAMETER(Entry);
    // TODO(L2T: entry reference count)
}

void l2t_free_table(l2t_table* Table)
{
    // No table is ever made yet, so there is none to free.
    UNREFERENCED_PARAMETER(Table);
    // TODO(L2T: free every entry and its hardware index, then the table)
}

ULONG64 xriw_l2t_dump_table(NicCtx* Adapter, PCHAR Buffer, ULONG Length)
{
    if (Buffer == NULL || Length == 0) return 0;
    PSTR end = Buffer;
    if (!NT_SUCCESS(RtlStringCbPrintfExA(Buffer, Length, &end, NULL, 0, "%-5s %-10s %-5s %-40s %-18s %-5s %-6s\n",
                                         "IDX", "REF_COUNT", "MTU", "DEST_ADDR", "DEST_MAC", "PORT", "VLAN")))
        return 0;
    // TODO(L2T: one line per entry of the adapter's device's table, under its lock, while
    // 128 bytes remain; no adapter has a device, and so no table, yet)
    UNREFERENCED_PARAMETER(Adapter);
    return (ULONG64)(end - Buffer);
}
