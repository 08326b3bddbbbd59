// The L2T.
#include "nic/trace_log.h"

#include "iwarp/l2t.h"

#include <ntstrsafe.h>

#include "iwarp/device.h"
#include "nic/adapter.h"
#include "nic/mode_ops.h"
#include "rdma/mem.h"
#include "rdma/skb.h"

namespace {
constexpr ULONG kL2tTag = RDMA_TAG("l2t0");
}

// TODO(L2T: the entries, their hash chains and lock; the table is its size alone until
// entries are made)
struct l2t_table {
    ULONG size;
};

l2t_table* xriw_l2t_init(ULONG Size)
{
    auto* table = (l2t_table*)rdma_zalloc(sizeof(l2t_table), kL2tTag);
    if (table != NULL) table->size = Size;
    return table;
}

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
    // TODO(L2T: free every entry and its hardware index before the table)
    rdma_free(Table, kL2tTag);
}

void xriw_l2t_dump(xriw_dev* Dev, skb* Buffer)
{
    // TODO(L2T: trace the entry the reply carries)
    G7_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_NDK_CM, "L2T_READ_RPL of %u bytes", Buffer->len);
    Dev->rdev.lli.adapter->IwarpModeOps->free_skb(NULL, Buffer);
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
